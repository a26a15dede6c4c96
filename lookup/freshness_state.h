#pragma once
// What runs remember of earlier runs in signed builds: the newest signature time each trusted
// key has been seen to sign, so that an older, validly signed address file played back by a
// mirror or a filter is told apart from a new one; the last verified address file, to show
// when every server fails; and the last good server, to ask first.
//
// The files live in one folder of the user's own (the caller passes it: StateFolder), each
// written whole or not at all. A file that is missing, damaged or not the user's costs only
// what it protects: the state starts empty and the load says why. No call throws.
//
// Every member may be called from any thread; one mutex inside orders them, writes included.
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "lookup/minisign.h"

namespace lookup {

// The folder runs keep their state in: "$XDG_STATE_HOME/vashelo" when XDG_STATE_HOME is an
// absolute path, else "$HOME/.local/state/vashelo" when HOME is one; none otherwise. The
// arguments are the variables' values as getenv gives them (null when unset), so that only
// the caller reads the environment.
std::optional<std::string> StateFolder(const char* xdgStateHome, const char* home);

// A file or folder of the state that cannot be used, and why: "Text()" is "<path>: <why>".
struct StateProblem {
    std::string path;
    std::string why;
    std::string Text() const { return path + ": " + why; }
};

// The line a run prints on standard error for a problem Load gave: "vashelo: <path>: <why>; "
// and what that costs this run (older address files are not refused, ...).
std::string LoadWarningLine(const StateProblem& problem);
// The same for a problem a Record call gave: what this run took is not remembered.
std::string WriteWarningLine(const StateProblem& problem);

// The last address file a run verified and showed.
struct VerifiedFile {
    std::string data;       // its bytes, at most kMaxVerifiedFileBytes
    std::string signature;  // its .minisig file
    minisign::KeyId keyId{};
    std::optional<std::int64_t> timestamp;  // the signature's trusted timestamp, when it has one
    std::string server;                     // the server entry it came from
};

// The first 64 KiB of an address file are all a run keeps.
inline constexpr std::size_t kMaxVerifiedFileBytes = 64 * 1024;
// The longest server entry remembered; entries hold no control characters.
inline constexpr std::size_t kMaxServerBytes = 1024;

class FreshnessState {
public:
    // Nothing is read or written yet. The keys are the ones the build trusts: what the files
    // hold for any other key (a retired one) counts for nothing and goes at the next write.
    FreshnessState(std::string folder, std::vector<minisign::PublicKey> trustedKeys);
    FreshnessState(const FreshnessState&) = delete;
    FreshnessState& operator=(const FreshnessState&) = delete;

    const std::string& Folder() const { return folder_; }

    // Reads the files into memory in place of what it held. A missing folder or file is no
    // problem (a first run); one that cannot be trusted or read leaves its part empty and is
    // one entry of the result. The last verified file is checked against its signature and
    // the trusted keys again; its signing time counts as seen for its key.
    std::vector<StateProblem> Load();

    // Whether a valid signature by keyId made at `timestamp` is older than one already
    // accepted from that key: a file played back. The same time again is no rollback. A
    // signature without a timestamp cannot show it is not, once a time has been seen.
    bool IsOlderThanSeen(const minisign::KeyId& keyId, std::optional<std::int64_t> timestamp) const;
    // The newest time accepted from keyId; none for a key not trusted or never seen.
    std::optional<std::int64_t> NewestSeen(const minisign::KeyId& keyId) const;

    // Each Record call changes the state in memory and writes its file at once, making the
    // folder (mode 0700) when missing; a write that fails is returned, and the state in
    // memory holds the change all the same for the rest of the run.

    // Moves the key's time forward only: an older or equal time, or an untrusted key,
    // changes and writes nothing. What another run wrote meanwhile is kept when newer.
    std::optional<StateProblem> RecordAccepted(const minisign::KeyId& keyId,
                                               std::int64_t timestamp);
    // The address file's bytes and signature as the run verified them, and where from. They
    // are verified here once more (trusted keys, served as 1.fgp, any age): a file that does
    // not verify, is over kMaxVerifiedFileBytes or names no usable server is refused.
    std::optional<StateProblem> RecordVerifiedFile(std::string data, std::string signature,
                                                   std::string server);
    std::optional<StateProblem> RecordGoodServer(std::string server);

    std::optional<VerifiedFile> LastVerifiedFile() const;
    std::optional<std::string> LastGoodServer() const;

    // The files' names in the folder.
    static constexpr const char* kSignaturesFile = "signatures";
    static constexpr const char* kVerifiedFile = "last-verified";
    static constexpr const char* kServerFile = "last-server";

private:
    bool Trusted(const minisign::KeyId& keyId) const;
    std::optional<VerifiedFile> Verified(std::string data, std::string signature,
                                         std::string server) const;
    std::optional<StateProblem> WriteSignatures();

    const std::string folder_;
    const std::vector<minisign::PublicKey> keys_;
    mutable std::mutex mutex_;
    std::map<minisign::KeyId, std::int64_t> newest_;
    std::optional<VerifiedFile> verified_;
    std::optional<std::string> server_;
};

}  // namespace lookup
