#include "publish/signature.h"

#include <chrono>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include "lookup/address_signing.h"
#include "lookup/cache_files.h"
#include "lookup/minisign.h"

namespace publish {

namespace {

// At most `limit` bytes of a file and whether there was more; nothing when it cannot be read.
std::optional<std::string> ReadUpTo(const std::string& path, std::size_t limit, bool& more) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::string bytes(limit + 1, '\0');
    in.read(bytes.data(), std::streamsize(bytes.size()));
    bytes.resize(std::size_t(in.gcount()));
    more = bytes.size() > limit;
    if (more) bytes.resize(limit);
    return bytes;
}

}  // namespace

// The same keys, age and check the program's run uses, on the same bytes: the first 64 KiB
// of the file (all a run keeps) and a signature of at most 4 KiB.
std::string SignatureStatus(const std::string& file) {
    const lookup::AddressSigning signing = lookup::AddressSigning::BuiltIn();
    if (signing.keys.empty()) return "not checked";
    bool more = false;
    const std::optional<std::string> data = ReadUpTo(file, lookup::AddressFileMaxBytes, more);
    const std::optional<std::string> signature =
        ReadUpTo(file + ".minisig", lookup::minisign::kMaxSignatureFileBytes, more);
    if (!signature) return "missing";
    if (!data || more) return "invalid";
    const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
    return lookup::minisign::Verify(*data, *signature, signing.keys, now, signing.maxAgeDays) ==
                   lookup::minisign::Verdict::Valid
               ? "valid"
               : "invalid";
}

}  // namespace publish
