#include "lookup/lookup_outcome.h"

#include <cerrno>

namespace lookup {
namespace {

std::string Seconds(std::chrono::milliseconds limit) {
    const auto seconds = std::chrono::duration<double>(limit).count();
    const long whole = static_cast<long>(seconds);
    if (static_cast<double>(whole) == seconds) return std::to_string(whole) + " s";
    return std::to_string(limit.count()) + " ms";
}

std::string ConnectPhrase(int osErrno) {
    switch (osErrno) {
        case ECONNREFUSED:
            return "connection refused";
        case ENETUNREACH:
            return "network unreachable";
        case EHOSTUNREACH:
            return "host unreachable";
        case ETIMEDOUT:
            return "connection timed out";
        default:
            return "connection failed";
    }
}

std::optional<std::string> DownloadPhrase(const ServerOutcome& server) {
    using platform::HttpError;
    switch (server.error) {
        case HttpError::None:
        case HttpError::Cancelled:
            return std::nullopt;
        case HttpError::Resolve:
            return "name not resolved";
        case HttpError::Resolver:
            return "DNS-over-HTTPS resolver failed";
        case HttpError::Proxy:
            return "proxy could not be reached";
        case HttpError::Connect:
            return ConnectPhrase(server.osErrno);
        case HttpError::Timeout:
            if (!server.connected) return "connection timed out (" + Seconds(server.limit) + ")";
            return "timed out (no data for " + Seconds(server.limit) + ")";
        case HttpError::BadReply:
            return "not an HTTP reply";
        case HttpError::Status:
            return "HTTP status " + std::to_string(server.status);
        case HttpError::Transfer:
            return "connection lost during the download";
        case HttpError::Sink:
            return "the file could not be written";
        case HttpError::Setup:
            return "download could not be set up";
        case HttpError::TotalTime:
            return "total time limit passed";
        case HttpError::TooLarge:
            return "file too large";
        case HttpError::Truncated:
            return "reply cut short";
        case HttpError::PinMismatch:
            return "TLS key does not match its pin";
        case HttpError::Certificate:
            return "certificate not trusted";
        case HttpError::Tls:
            return "TLS handshake failed";
    }
    return "download failed";
}

std::string VerdictPhrase(minisign::Verdict verdict) {
    using minisign::Verdict;
    switch (verdict) {
        case Verdict::Valid:
            return "valid";
        case Verdict::TooLarge:
            return "too large";
        case Verdict::Malformed:
            return "malformed";
        case Verdict::UnknownKey:
            return "unknown key";
        case Verdict::BadSignature:
        case Verdict::BadGlobalSignature:
            return "does not verify";
        case Verdict::NoTimestamp:
            return "no timestamp";
        case Verdict::TooOld:
            return "too old";
        case Verdict::FromTheFuture:
            return "from the future";
        case Verdict::NamesAnotherFile:
            return "names another file";
        case Verdict::LibraryUnavailable:
            return "cannot be checked";
    }
    return "does not hold";
}

std::string DnsPhrase(const ServerOutcome& server) {
    using Kind = platform::DnsTxtError::Kind;
    switch (server.dns) {
        case Kind::BadName:
            return "DNS: not a DNS name";
        case Kind::Transport:
            break;
        case Kind::Malformed:
            return "DNS: not a DNS answer";
        case Kind::NxDomain:
            return "DNS: name does not exist";
        case Kind::ServFail:
            return "DNS: server failure";
        case Kind::Rcode:
            return "DNS: error code " + std::to_string(server.status);
        case Kind::NoAnswer:
            return "DNS: no TXT record";
    }
    return "DNS: lookup failed";
}

}  // namespace

std::optional<std::string> FailurePhrase(const ServerOutcome& server) {
    switch (server.failure) {
        case ServerOutcome::Failure::None:
            return std::nullopt;
        case ServerOutcome::Failure::Download: {
            std::optional<std::string> phrase = DownloadPhrase(server);
            if (!phrase) return std::nullopt;
            // A signature that did not come is missing, whatever stopped it.
            if (server.download == ServerOutcome::Download::Signature)
                return "signature: missing (" + *phrase + ")";
            return phrase;
        }
        case ServerOutcome::Failure::Signature:
            return "signature: " +
                   VerdictPhrase(server.verdict.value_or(minisign::Verdict::Malformed));
        case ServerOutcome::Failure::CacheFile:
            if (server.file == ServerOutcome::FileProblem::NotOursAlone)
                return "cache file not ours alone";
            return "cache file could not be created";
        case ServerOutcome::Failure::UnreadableFile:
            return "cache file could not be read";
        case ServerOutcome::Failure::OlderThanSeen:
            return "signature: older than a file already seen";
        case ServerOutcome::Failure::Dns:
            return DnsPhrase(server);
        case ServerOutcome::Failure::TxtRecord:
            return "TXT record: not an address record";
    }
    return std::nullopt;
}

namespace {

std::optional<FailureReason> ReasonOfServer(const ServerOutcome& server) {
    using platform::HttpError;
    switch (server.failure) {
        case ServerOutcome::Failure::None:
            return std::nullopt;
        case ServerOutcome::Failure::OlderThanSeen:
            return FailureReason::OlderThanSeen;
        case ServerOutcome::Failure::Signature:
            switch (server.verdict.value_or(minisign::Verdict::Malformed)) {
                case minisign::Verdict::TooOld:
                    return FailureReason::TooOld;
                case minisign::Verdict::FromTheFuture:
                    return FailureReason::ClockOff;
                case minisign::Verdict::LibraryUnavailable:
                    return FailureReason::Unreachable;
                default:
                    return FailureReason::NotSigned;
            }
        case ServerOutcome::Failure::Download:
            // A file whose signature the server does not have is an unsigned file.
            if (server.download == ServerOutcome::Download::Signature &&
                server.error == HttpError::Status)
                return FailureReason::NotSigned;
            if (server.error == HttpError::Timeout || server.error == HttpError::TotalTime)
                return FailureReason::TooSlow;
            if (server.error == HttpError::Cancelled) return std::nullopt;
            // A key that is not the pinned one, or a certificate the CAs refuse, is likely
            // someone in between; but no file came from it, so it is told as an outage, not
            // as an unsigned file (the line on standard error names it).
            // A resolver or proxy that fails is an outage of the way there, not of the server.
            return FailureReason::Unreachable;
        // A record that is no address record is as good as an unsigned file: the name is
        // the site's, and only a forged answer or a wrong record puts other text there.
        case ServerOutcome::Failure::TxtRecord:
            return FailureReason::NotSigned;
        case ServerOutcome::Failure::Dns:
        case ServerOutcome::Failure::CacheFile:
        case ServerOutcome::Failure::UnreadableFile:
            return FailureReason::Unreachable;
    }
    return FailureReason::Unreachable;
}

}  // namespace

std::optional<FailureReason> ReasonOf(const LookupOutcome& outcome) {
    if (outcome.found) return std::nullopt;
    std::optional<FailureReason> told;
    for (const ServerOutcome& server : outcome.servers) {
        const std::optional<FailureReason> reason = ReasonOfServer(server);
        // The enumerators are in order of precedence, TooSlow only when every server was.
        if (!reason) continue;
        if (*reason == FailureReason::TooSlow) {
            if (!told) told = reason;
            continue;
        }
        if (!told || *told == FailureReason::TooSlow || *reason < *told) told = reason;
    }
    return told.value_or(FailureReason::Unreachable);
}

void NoteDownloadFailure(ServerOutcome& outcome, const platform::HttpResult& result,
                         std::chrono::milliseconds total, std::chrono::milliseconds connect,
                         std::chrono::milliseconds idle) {
    outcome.failure = ServerOutcome::Failure::Download;
    outcome.error = result.error;
    outcome.status = result.status;
    outcome.osErrno = result.osErrno;
    outcome.connected = result.connected;
    if (result.error == platform::HttpError::TotalTime) outcome.limit = total;
    if (result.error == platform::HttpError::Timeout)
        outcome.limit = result.connected ? idle : connect;
}

std::vector<std::string> FailureLines(const LookupOutcome& outcome) {
    std::vector<std::string> lines;
    for (const ServerOutcome& server : outcome.servers)
        if (std::optional<std::string> phrase = FailurePhrase(server))
            lines.push_back("vashelo: " + Printable(server.server.written) + ": " + *phrase);
    return lines;
}

std::optional<std::string> ChannelLine(const LookupOutcome& outcome) {
    if (!outcome.found || !outcome.foundThrough) return std::nullopt;
    return "vashelo: address from " + Printable(*outcome.foundThrough);
}

}  // namespace lookup
