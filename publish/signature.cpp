#include "publish/signature.h"

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "lookup/address_signing.h"
#include "lookup/cache_files.h"
#include "lookup/minisign.h"

namespace publish {

namespace {

std::string Days(std::int64_t seconds) {
    const std::int64_t days = seconds / (24 * 60 * 60);
    return std::to_string(days) + (days == 1 ? " day" : " days");
}

std::string KeyList(const std::vector<lookup::minisign::PublicKey>& keys) {
    std::string list;
    for (const auto& key : keys)
        list += (list.empty() ? "" : ", ") + lookup::minisign::KeyIdText(key.keyId);
    return list;
}

}  // namespace

// At most `limit` bytes of a file and whether there was more; none when it cannot be read.
std::string FailureReason() {
    return errno != 0 ? std::string(": ") + std::strerror(errno) : std::string();
}

std::optional<std::string> ReadUpTo(const std::string& path, std::size_t limit, bool& more) {
    errno = 0;
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::string bytes(limit + 1, '\0');
    in.read(bytes.data(), std::streamsize(bytes.size()));
    bytes.resize(std::size_t(in.gcount()));
    more = bytes.size() > limit;
    if (more) bytes.resize(limit);
    return bytes;
}

// The same keys, age and check the program's run uses, on the same bytes: the first 64 KiB
// of the file (all a run keeps) and a signature of at most 4 KiB, bound to the name the
// program asks for.
SignatureReport CheckSignature(const std::string& file) {
    namespace ms = lookup::minisign;
    using ms::Verdict;
    const lookup::AddressSigning signing = lookup::AddressSigning::BuiltIn();
    if (signing.keys.empty()) return {"not checked", std::nullopt};
    const std::string signatureName = file + ".minisig";
    const auto problem = [&](std::string status, int line, std::string message) {
        return SignatureReport{std::move(status),
                               SignatureReport::Problem{signatureName, line, std::move(message)}};
    };
    bool more = false;
    const std::optional<std::string> signature =
        ReadUpTo(signatureName, ms::kMaxSignatureFileBytes, more);
    if (!signature)
        return problem("missing", 1,
                       "missing: the program refuses the address file without it (make it with "
                       "minisign -S -s vashelo.key -m 1.fgp)");
    if (more)
        return problem("too large", 1,
                       "larger than the " + std::to_string(ms::kMaxSignatureFileBytes) +
                           " bytes the program reads of a signature");
    bool longer = false;
    const std::optional<std::string> data = ReadUpTo(file, lookup::AddressFileMaxBytes, longer);
    if (!data) return problem("cannot be checked", 1, "the address file cannot be read");
    const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
    const ms::Verification verification = ms::VerifyFile(
        ms::kAddressFileSignedName, *data, *signature, signing.keys, now, signing.maxAgeDays);
    const std::string signedAt =
        verification.timestamp ? " (timestamp " + std::to_string(*verification.timestamp) + ")"
                               : std::string();
    switch (verification.verdict) {
        case Verdict::Valid:
            return {"valid", std::nullopt};
        case Verdict::TooLarge:  // read no further than the limit, so never seen here
        case Verdict::Malformed:
            return problem("malformed", 1,
                           "not a signature file as minisign writes it (four lines: untrusted "
                           "comment, signature, trusted comment, global signature)");
        case Verdict::UnknownKey:
            return problem("unknown key", 2,
                           "signed by key " + ms::KeyIdText(verification.keyId) +
                               ", which this build does not trust (it trusts " +
                               KeyList(signing.keys) + ")");
        case Verdict::BadSignature:
            return problem("does not verify", 2,
                           longer ? "the address file is over 64 KiB: the program keeps only "
                                    "its first 64 KiB, which the signature does not cover"
                                  : "the signature does not match the address file: it was "
                                    "changed after signing, or signed by another key of the "
                                    "same id");
        case Verdict::BadGlobalSignature:
            return problem("does not verify", 3, "the trusted comment was changed after signing");
        case Verdict::NoTimestamp:
            return problem("no timestamp", 3,
                           "the trusted comment has no timestamp, which this build needs to "
                           "judge its age: sign without -t");
        case Verdict::TooOld:
            return problem(
                "too old", 3,
                "signed " +
                    Days(now.time_since_epoch().count() - verification.timestamp.value_or(0)) +
                    " ago" + signedAt + "; this build refuses signatures older than " +
                    std::to_string(signing.maxAgeDays) + " days: sign it again");
        case Verdict::FromTheFuture:
            return problem("from the future", 3,
                           "signed more than a day after this machine's time" + signedAt +
                               ": check the clock of the machine that signed it");
        case Verdict::NamesAnotherFile:
            return problem("names another file", 3,
                           "signed as \"" + verification.fileName.value_or("") +
                               "\", but the program asks for " +
                               std::string(ms::kAddressFileSignedName) +
                               " and refuses it: sign the file under that name (minisign -S -s "
                               "vashelo.key -m 1.fgp)");
        case Verdict::LibraryUnavailable:
            break;
    }
    return problem("cannot be checked", 1, "libsodium could not be set up");
}

}  // namespace publish
