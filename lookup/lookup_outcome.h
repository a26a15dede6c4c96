#pragma once
// What a lookup run learnt of each server it tried, and the lines on standard error that tell
// the user about the servers that failed.
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "lookup/minisign.h"
#include "lookup/server_entry.h"
#include "platform/core/dns_txt.h"
#include "platform/core/http_client.h"

namespace lookup {

struct ServerOutcome {
    enum class Failure {
        None,            // the server gave the address file the run went on with
        Download,        // a download failed: `download` says which, `error` how
        Signature,       // the signature came but does not hold: `verdict` says why
        CacheFile,       // the address file could not be kept: `file` says why
        UnreadableFile,  // the download could not be read back
        OlderThanSeen,   // the signature holds, but a newer file of its key was seen before
        Dns,             // a DNS-over-HTTPS resolver answered, without the TXT record: `dns`
        TxtRecord,       // the TXT record is not an address record (lookup/txt_record.h)
    };
    enum class Download { AddressFile, Signature };
    enum class FileProblem {
        CannotCreate,  // "3421.fgp" could not be made anew (held, another user's, a folder)
        NotOursAlone,  // another name has come to reach the file downloaded
    };

    ServerEntry server;
    Failure failure = Failure::None;
    Download download = Download::AddressFile;
    platform::HttpError error = platform::HttpError::None;
    int status = 0;   // the reply's status code, 0 when none came
    int osErrno = 0;  // why the connection failed, as the system said (ECONNREFUSED...)
    // Whether the connection was made: a Timeout before it is the connect limit's.
    bool connected = false;
    // The limit that ran out, for a Timeout or TotalTime.
    std::chrono::milliseconds limit{0};
    std::optional<minisign::Verdict> verdict;
    FileProblem file = FileProblem::CannotCreate;
    // Dns: what the resolver's answer said (its RCODE in `status`).
    platform::DnsTxtError::Kind dns = platform::DnsTxtError::Kind::NoAnswer;
    // When the file's signature says it was signed, once the signature holds.
    std::optional<std::chrono::sys_seconds> signedAt;
};

struct LookupOutcome {
    // Each server tried, in order; the last is the one that gave the file when found.
    std::vector<ServerOutcome> servers;
    bool found = false;
    // Every server failed and the window shows the last file that passed every check
    // instead, signed at this time; it is not opened by itself.
    std::optional<std::chrono::sys_seconds> lastVerifiedSignedAt;
    // When found by a way past a filter (an https entry, the TXT record, a proxy, DNS over
    // HTTPS): which, as the user can tell it apart, e.g. "https://mirror.example through
    // proxy socks5h://127.0.0.1:9050". None for a plain entry asked directly.
    std::optional<std::string> foundThrough;
};

// Fills in a failed download (Failure::Download) from the client's result: its error, status,
// errno and whether it connected, and for a timeout the limit that ran out, of the download's
// total time or the client's connect and idle limits.
void NoteDownloadFailure(ServerOutcome& outcome, const platform::HttpResult& result,
                         std::chrono::milliseconds total, std::chrono::milliseconds connect,
                         std::chrono::milliseconds idle);

// Why a lookup found no address, in the few kinds a user is told of. The order is the
// order of precedence: a sign of tampering on any server is told before an outage.
enum class FailureReason {
    NotSigned,      // a server sent a file the site did not sign (or a broken signature)
    OlderThanSeen,  // a server sent a file older than one already seen: a replay
    TooOld,         // a server sent a file signed longer ago than the build allows
    ClockOff,       // a file signed in the future: the machine's clock or the file is wrong
    TooSlow,        // every server that failed ran out of time
    Unreachable,    // no server could be reached or gave the file
};

// The reason a user is told for a lookup that found nothing; none for one that found.
std::optional<FailureReason> ReasonOf(const LookupOutcome& outcome);

// Why a server failed, as a fixed English phrase ("connection refused", "HTTP status 404",
// "signature: does not verify"); none for a server that did not fail or whose download was
// cancelled by the close request.
std::optional<std::string> FailurePhrase(const ServerOutcome& server);

// One line a failed server: "vashelo: <entry as written>: <phrase>", without its line end;
// none for a good run.
std::vector<std::string> FailureLines(const LookupOutcome& outcome);

// The line that names the way the address came, "vashelo: address from <way>", for a run
// found by a way past a filter; none otherwise (a plain server asked directly).
std::optional<std::string> ChannelLine(const LookupOutcome& outcome);

// Where the lines of a run's outcome go: the program writes them to standard error.
using OutcomeReporter = std::function<void(const LookupOutcome& outcome)>;

}  // namespace lookup
