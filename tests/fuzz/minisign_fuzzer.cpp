// Any bytes as a .minisig file of a fixed address file, and as a build setting's key list.
// The seeds (corpus/minisign) are minisign's own output for one key pair whose secret half
// was thrown away (make_minisign_corpus.sh), so every signature the check accepts is one of
// those; what is checked:
//   - a key list that parses is exactly its keys, base64 and ';', written back: one spelling;
//   - a signature file that parses is exactly minisign's four lines written back from its
//     fields (with LF or CRLF, the last line end optional), and the check calls Malformed
//     (or TooLarge) exactly what does not parse;
//   - UnknownKey exactly when the key id is not the key's;
//   - an accepted signature is refused once any signed byte changes: the file, the
//     signature, the trusted comment, the global signature, the form;
//   - with a maximum age, the verdict follows the trusted timestamp by a plain model.
#include <sodium.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lookup/minisign.h"
#include "tests/fuzz/minisign_fuzz_key.h"

namespace {

namespace ms = lookup::minisign;
using ms::Verdict;

[[noreturn]] void Fail(const char* what, Verdict got = Verdict::Valid) {
    std::fprintf(stderr, "minisign: %s (verdict %s)\n", what, ms::VerdictName(got));
    std::abort();
}

void Check(bool ok, const char* what, Verdict got = Verdict::Valid) {
    if (!ok) Fail(what, got);
}

std::string Base64(std::string_view bytes) {
    std::string text(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(text.data(), text.size(),
                      reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    text.pop_back();  // the NUL
    return text;
}

template <std::size_t N>
std::string_view Bytes(const std::array<std::uint8_t, N>& a) {
    return {reinterpret_cast<const char*>(a.data()), N};
}

std::string KeyLine(const ms::PublicKey& key) {
    return Base64("Ed" + std::string(Bytes(key.keyId)) + std::string(Bytes(key.key)));
}

// The file as minisign writes it, from the parsed fields.
std::string Written(const ms::Signature& s) {
    const char* form = s.form == ms::Signature::Form::Prehashed ? "ED" : "Ed";
    return "untrusted comment: " + s.untrustedComment + "\n" +
           Base64(form + std::string(Bytes(s.keyId)) + std::string(Bytes(s.signature))) + "\n" +
           "trusted comment: " + s.trustedComment + "\n" + Base64(Bytes(s.globalSignature)) + "\n";
}

// CRLF as LF and a last line end added: what a well-formed file becomes written back.
std::string Normalised(std::string_view file) {
    std::string out;
    for (std::size_t i = 0; i < file.size(); ++i)
        if (!(file[i] == '\r' && i + 1 < file.size() && file[i + 1] == '\n')) out += file[i];
    if (out.empty() || out.back() != '\n') out += '\n';
    return out;
}

const ms::PublicKey& Key() {
    static const ms::PublicKey key = [] {
        const std::optional<ms::PublicKey> parsed = ms::ParsePublicKey(kFuzzKey);
        Check(parsed.has_value(), "the fuzzer's own key does not parse");
        return *parsed;
    }();
    return key;
}

// Well past any timestamp in the seeds, so that age limits are crossed both ways.
const std::chrono::sys_seconds kNow{std::chrono::seconds{1'900'000'000}};

Verdict VerifyWritten(std::string_view data, const ms::Signature& s, int maxAgeDays = 0) {
    const ms::PublicKey keys[] = {Key()};
    return ms::Verify(data, Written(s), keys, kNow, maxAgeDays);
}

// "timestamp:", 1 to 18 digits, then a tab or the end, as minisign begins a trusted comment.
std::optional<std::int64_t> ModelTimestamp(const std::string& comment) {
    const std::string prefix = "timestamp:";
    if (comment.compare(0, prefix.size(), prefix) != 0) return std::nullopt;
    const std::size_t end = comment.find('\t', prefix.size());
    const std::string digits = comment.substr(prefix.size(), end - prefix.size());
    if (digits.empty() || digits.size() > 18) return std::nullopt;
    if (digits.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
    return std::stoll(digits);
}

void CheckKeyList(std::string_view input) {
    const std::optional<std::vector<ms::PublicKey>> keys = ms::ParsePublicKeys(input);
    if (!keys) return;
    std::string written;
    for (const ms::PublicKey& key : *keys) written += (written.empty() ? "" : ";") + KeyLine(key);
    Check(written == input, "a key list that parses is not its keys written back");
}

void CheckSignature(std::string_view input) {
    const std::string data = kData;
    const ms::PublicKey keys[] = {Key()};
    const Verdict verdict = ms::Verify(data, input, keys, kNow, 0);
    if (input.size() > ms::kMaxSignatureFileBytes) {
        Check(verdict == Verdict::TooLarge, "an oversized file was not refused as such", verdict);
        return;
    }
    const std::optional<ms::Signature> parsed = ms::ParseSignature(input);
    Check(parsed.has_value() == (verdict != Verdict::Malformed),
          "the check and the parser disagree on what is well formed", verdict);
    if (!parsed) return;
    const ms::Signature& s = *parsed;

    Check(Written(s) == Normalised(input), "a parsed file is not its fields written back");
    Check(ms::ParseSignature(Written(s)) == s, "a written-back file parses differently");
    Check((verdict == Verdict::UnknownKey) == (s.keyId != Key().keyId),
          "UnknownKey does not follow the key id", verdict);
    // VerifyFile agrees, but for refusing a valid signature made for a file of another name.
    const ms::Verification detailed =
        ms::VerifyFile(ms::kAddressFileSignedName, data, input, keys, kNow, 0);
    const std::optional<std::string> named = ms::SignedFileName(s.trustedComment, s.form);
    const bool elsewhere = named && *named != ms::kAddressFileSignedName;
    Check(detailed.verdict ==
              (verdict == Verdict::Valid && elsewhere ? Verdict::NamesAnotherFile : verdict),
          "VerifyFile and Verify disagree", detailed.verdict);
    Check(detailed.keyId == s.keyId, "VerifyFile gives another key id", detailed.verdict);
    if (verdict != Verdict::Valid) return;

    // Accepted: every signed byte counts.
    const std::size_t at = s.trustedComment.size() % data.size();
    std::string changedData = data;
    changedData[at] ^= 0x01;
    Check(ms::Verify(changedData, input, keys, kNow, 0) == Verdict::BadSignature,
          "a changed file was not refused");
    Check(ms::Verify(data + "x", input, keys, kNow, 0) == Verdict::BadSignature,
          "a longer file was not refused");
    ms::Signature changed = s;
    changed.signature[at % 64] ^= 0x01;
    Check(VerifyWritten(data, changed) == Verdict::BadSignature,
          "a changed signature was not refused");
    changed = s;
    changed.form = s.form == ms::Signature::Form::Prehashed ? ms::Signature::Form::Legacy
                                                            : ms::Signature::Form::Prehashed;
    Check(VerifyWritten(data, changed) == Verdict::BadSignature, "the other form was accepted");
    changed = s;
    changed.trustedComment += 'x';
    Check(VerifyWritten(data, changed) == Verdict::BadGlobalSignature,
          "a changed trusted comment was not refused");
    changed = s;
    changed.globalSignature[at % 64] ^= 0x01;
    Check(VerifyWritten(data, changed) == Verdict::BadGlobalSignature,
          "a changed global signature was not refused");
    changed = s;
    changed.untrustedComment = "anything";
    Check(VerifyWritten(data, changed) == Verdict::Valid,
          "the untrusted comment, which nothing covers, mattered");
    Check(ms::Verify(data, input, {}, kNow, 0) == Verdict::UnknownKey, "accepted without any key");

    // The age limit against a plain model of it.
    const std::optional<std::int64_t> stamp = ModelTimestamp(s.trustedComment);
    Check(ms::TrustedTimestamp(s.trustedComment) == stamp, "the timestamp is misread");
    const std::int64_t now = kNow.time_since_epoch().count();
    for (int days : {1, 365, 36500}) {
        Verdict expected = Verdict::Valid;
        if (!stamp)
            expected = Verdict::NoTimestamp;
        else if (now - *stamp > std::int64_t{days} * 86400)
            expected = Verdict::TooOld;
        else if (*stamp - now > 86400)
            expected = Verdict::FromTheFuture;
        const Verdict got = ms::Verify(data, input, keys, kNow, days);
        Check(got == expected, "the age limit does not follow the timestamp", got);
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Without an accepted signature the checks of what follows acceptance would never run.
    const ms::PublicKey keys[] = {Key()};
    for (const char* seed : {kPrehashedSeed, kLegacySeed}) {
        const Verdict verdict = ms::Verify(kData, seed, keys, kNow, 0);
        Check(verdict == Verdict::Valid, "a seed signed by minisign is refused", verdict);
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(bytes), size);
    CheckKeyList(input);
    CheckSignature(input);
    return 0;
}
