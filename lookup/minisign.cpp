/*
 * Parses minisign keys and signature files strictly and checks a file's bytes against a list of
 * Ed25519 keys. Verify and VerifyFile both run through Check, which parses the signature file,
 * hashes the data if the form asks for it and tries the keys whose id matches. The parsers build
 * on DecodeBase64 for the fixed-size fields and on NextLine and CommentText for the lines.
 * Failures come back as an empty optional or a Verdict, except that a malformed built-in key list
 * ends the program.
 */
#include "lookup/minisign.h"

#include <sodium.h>

#include <cstdlib>
#include <cstring>

#include "lookup/build_settings.h"

namespace lookup::minisign {

namespace {

// The trailing space belongs to the prefix: a line that stops at the colon is refused, one that
// stops after the space gives an empty comment.
constexpr std::string_view kUntrustedPrefix = "untrusted comment: ";
constexpr std::string_view kTrustedPrefix = "trusted comment: ";
constexpr std::string_view kTimestampPrefix = "timestamp:";
constexpr std::string_view kFilePrefix = "file:";
constexpr std::string_view kHashedSuffix = "\thashed";
constexpr std::int64_t kSecondsPerDay = 24 * 60 * 60;
// Enough digits for any date the clock can show, few enough that the number fits.
constexpr std::size_t kMaxTimestampDigits = 18;

// Two algorithm letters, the key id and the key: 2 + 8 + 32 = 42 bytes, or 56 base64 characters
// without padding. The signature blob is 2 + 8 + 64 = 74 bytes, or 100 characters ending in one
// '='.
constexpr std::size_t kPublicKeyBytes = 2 + 8 + crypto_sign_PUBLICKEYBYTES;
constexpr std::size_t kSignatureBlobBytes = 2 + 8 + crypto_sign_BYTES;

// sodium_init gives 1 when the library was set up already, so only a negative result is a failure.
// The answer is kept, and a failed set-up is not tried again.
bool SodiumReady() {
    // Once, and safely from any thread: function-local statics are initialised that way.
    static const bool ready = sodium_init() >= 0;
    return ready;
}

bool IsBase64Character(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
           c == '/' || c == '=';
}

// Strict standard base64 with padding into exactly `size` bytes: libsodium refuses missing
// padding, misplaced '=' and bits left over in the last character; a longer text overflows
// `out`, a shorter one fails the size. The alphabet is checked here first: libsodium 1.0.18
// reads every byte over 0x7f as '/', which would give one signature many spellings.
bool DecodeBase64(std::string_view text, std::uint8_t* out, std::size_t size) {
    for (char c : text)
        if (!IsBase64Character(c)) return false;
    std::size_t decoded = 0;
    // The null ignore set lets no character be skipped, and the null end pointer makes libsodium
    // fail when it stops before the end of the text.
    if (sodium_base642bin(out, size, text.data(), text.size(), nullptr, &decoded, nullptr,
                          sodium_base64_VARIANT_ORIGINAL) != 0)
        return false;
    return decoded == size;
}

// The next line of `rest`, without its LF or CRLF; the last line may have no line end.
// None once nothing is left.
std::optional<std::string_view> NextLine(std::string_view& rest) {
    if (rest.empty()) return std::nullopt;
    const std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    // A final LF leaves `rest` empty, so "a\n" is one line and not two. A blank line still comes
    // back as an empty view, distinct from none.
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    // A CR is dropped only in front of an LF. One that ends the file stays in the line, where the
    // base64 alphabet check refuses it.
    if (end != std::string_view::npos && !line.empty() && line.back() == '\r')
        line.remove_suffix(1);
    return line;
}

// A comment line's text after its prefix. A CR left in it (a lone one, or CRCR before the
// LF) or a NUL would be read differently by minisign's C strings, so neither is taken.
std::optional<std::string> CommentText(std::string_view line, std::string_view prefix) {
    if (!line.starts_with(prefix)) return std::nullopt;
    line.remove_prefix(prefix.size());
    // The length is given because a plain literal would end at the NUL and leave only the CR in
    // the set.
    if (line.find_first_of(std::string_view("\r\0", 2)) != std::string_view::npos)
        return std::nullopt;
    return std::string(line);
}

// Takes a 64-byte signature and does not compare key ids; Check does that before calling.
bool VerifyEd25519(const std::uint8_t* signature, const std::uint8_t* message, std::size_t size,
                   const PublicKey& key) {
    return crypto_sign_verify_detached(signature, message, size, key.key.data()) == 0;
}

}  // namespace

std::optional<PublicKey> ParsePublicKey(std::string_view base64Line) {
    std::uint8_t bytes[kPublicKeyBytes];
    if (!DecodeBase64(base64Line, bytes, sizeof bytes)) return std::nullopt;
    // A key carries "Ed" whichever form its signatures take; "ED" is accepted in signature blobs
    // only.
    if (bytes[0] != 'E' || bytes[1] != 'd') return std::nullopt;
    PublicKey key;
    std::memcpy(key.keyId.data(), bytes + 2, key.keyId.size());
    std::memcpy(key.key.data(), bytes + 2 + key.keyId.size(), key.key.size());
    return key;
}

std::optional<std::vector<PublicKey>> ParsePublicKeys(std::string_view list) {
    std::vector<PublicKey> keys;
    // Without this, the loop would hand "" to ParsePublicKey and reject a build that has no keys.
    if (list.empty()) return keys;
    for (;;) {
        const std::size_t end = list.find(';');
        const std::optional<PublicKey> key = ParsePublicKey(list.substr(0, end));
        if (!key) return std::nullopt;
        keys.push_back(*key);
        if (end == std::string_view::npos) return keys;
        // After a ';' at the very end the list is empty here, and the next round's ParsePublicKey
        // refuses it.
        list.remove_prefix(end + 1);
    }
}

std::optional<Signature> ParseSignature(std::string_view file) {
    std::string_view rest = file;
    std::optional<std::string_view> lines[4];
    for (auto& line : lines) {
        line = NextLine(rest);
        if (!line) return std::nullopt;
    }
    // NextLine has consumed the fourth line's own line end, so anything left is a fifth line, even
    // a blank one.
    if (!rest.empty()) return std::nullopt;

    Signature parsed;
    std::optional<std::string> untrusted = CommentText(*lines[0], kUntrustedPrefix);
    std::optional<std::string> trusted = CommentText(*lines[2], kTrustedPrefix);
    if (!untrusted || !trusted) return std::nullopt;
    parsed.untrustedComment = std::move(*untrusted);
    parsed.trustedComment = std::move(*trusted);

    std::uint8_t blob[kSignatureBlobBytes];
    if (!DecodeBase64(*lines[1], blob, sizeof blob)) return std::nullopt;
    if (blob[0] != 'E') return std::nullopt;
    if (blob[1] == 'd')
        parsed.form = Signature::Form::Legacy;
    else if (blob[1] == 'D')
        parsed.form = Signature::Form::Prehashed;
    else
        return std::nullopt;
    std::memcpy(parsed.keyId.data(), blob + 2, parsed.keyId.size());
    std::memcpy(parsed.signature.data(), blob + 2 + parsed.keyId.size(), parsed.signature.size());

    if (!DecodeBase64(*lines[3], parsed.globalSignature.data(), parsed.globalSignature.size()))
        return std::nullopt;
    return parsed;
}

// Signs and white space are refused but leading zeros are not: "007" gives 7.
std::optional<std::int64_t> ParseSeconds(std::string_view digits) {
    if (digits.empty() || digits.size() > kMaxTimestampDigits) return std::nullopt;
    std::int64_t seconds = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        seconds = seconds * 10 + (c - '0');
    }
    return seconds;
}

std::optional<std::int64_t> TrustedTimestamp(std::string_view trustedComment) {
    if (!trustedComment.starts_with(kTimestampPrefix)) return std::nullopt;
    trustedComment.remove_prefix(kTimestampPrefix.size());
    // Without a tab, find gives npos and the whole remainder must be digits. "timestamp:\tfile:x"
    // leaves an empty text, which ParseSeconds refuses.
    return ParseSeconds(trustedComment.substr(0, trustedComment.find('\t')));
}

std::string EncodeBase64(std::string_view bytes) {
    // The encoded length counts a terminating NUL: 3 bytes need 4 characters + 1, and no bytes
    // need 1, so the pop_back below always has something to remove.
    std::string text(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(text.data(), text.size(),
                      reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    text.pop_back();  // the NUL
    return text;
}

std::optional<std::string> DecodeBase64Text(std::string_view text, std::size_t maxBytes) {
    if (text.size() % 4 != 0) return std::nullopt;
    const std::size_t padding = text.ends_with("==") ? 2 : text.ends_with("=") ? 1 : 0;
    // The size follows from length and padding before anything is allocated: "QUJDRA==" gives 8 /
    // 4 * 3 - 2 = 4 bytes. DecodeBase64 must then fill exactly that many, so misplaced padding
    // such as "====" still fails.
    const std::size_t size = text.size() / 4 * 3 - (text.empty() ? 0 : padding);
    if (size > maxBytes) return std::nullopt;
    // One byte more than needed, so that the buffer is never empty.
    std::string bytes(size + 1, '\0');
    if (!DecodeBase64(text, reinterpret_cast<std::uint8_t*>(bytes.data()), size))
        return std::nullopt;
    bytes.resize(size);
    return bytes;
}

std::optional<std::string> SignedFileName(std::string_view trustedComment, Signature::Form form) {
    std::size_t start = 0;
    // Looks for the prefix only where a tab-separated field starts, so "profile:" does not match.
    // In "timestamp:5\tfile:1.fgp\thashed" the tab is at 11, the second try starts at 12 and the
    // name begins as "1.fgp\thashed".
    while (!trustedComment.substr(start).starts_with(kFilePrefix)) {
        start = trustedComment.find('\t', start);
        if (start == std::string_view::npos) return std::nullopt;
        // After a trailing tab this equals the comment's size; substr then gives an empty view
        // instead of throwing, and the next find ends the search.
        ++start;
    }
    std::string_view name = trustedComment.substr(start + kFilePrefix.size());
    // In the legacy form a trailing "\thashed" is kept as part of the name.
    if (form == Signature::Form::Prehashed && name.ends_with(kHashedSuffix))
        name.remove_suffix(kHashedSuffix.size());
    return std::string(name);
}

std::string KeyIdText(const KeyId& keyId) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string text;
    // Walks from the last byte to the first, so the bytes E2 C9 F4 8C B8 C5 CD E0 read
    // "E0CDC5B88CF4C9E2".
    for (auto it = keyId.rbegin(); it != keyId.rend(); ++it) {
        text += kDigits[*it >> 4];
        text += kDigits[*it & 0xf];
    }
    return text;
}

std::optional<KeyId> ParseKeyIdText(std::string_view text) {
    KeyId keyId{};
    if (text.size() != 2 * keyId.size()) return std::nullopt;
    const auto digit = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        return -1;
    };
    for (std::size_t i = 0; i < keyId.size(); ++i) {
        const int high = digit(text[2 * i]);
        const int low = digit(text[2 * i + 1]);
        if (high < 0 || low < 0) return std::nullopt;
        // The first pair of digits fills the last byte, mirroring KeyIdText: for i = 0 the target
        // is keyId[7].
        keyId[keyId.size() - 1 - i] = std::uint8_t(high << 4 | low);
    }
    return keyId;
}

const char* VerdictName(Verdict verdict) {
    switch (verdict) {
        case Verdict::Valid:
            return "Valid";
        case Verdict::TooLarge:
            return "TooLarge";
        case Verdict::Malformed:
            return "Malformed";
        case Verdict::UnknownKey:
            return "UnknownKey";
        case Verdict::BadSignature:
            return "BadSignature";
        case Verdict::BadGlobalSignature:
            return "BadGlobalSignature";
        case Verdict::NoTimestamp:
            return "NoTimestamp";
        case Verdict::TooOld:
            return "TooOld";
        case Verdict::FromTheFuture:
            return "FromTheFuture";
        case Verdict::LibraryUnavailable:
            return "LibraryUnavailable";
        case Verdict::NamesAnotherFile:
            return "NamesAnotherFile";
    }
    // Reached only by a value outside the enumerators. With no default label, a compiler that
    // checks switches can point out an enumerator left out.
    return "?";
}

namespace {

// Verify and VerifyFile: without a served name the comment's file name is not looked at.
Verification Check(std::optional<std::string_view> servedName, std::string_view data,
                   std::string_view signatureFile, std::span<const PublicKey> keys,
                   std::chrono::sys_seconds now, int maxAgeDays) {
    Verification result;
    // Returns a copy of `result` as filled so far, so a failing verdict still carries the key id,
    // timestamp or file name read before it.
    const auto verdict = [&result](Verdict v) {
        result.verdict = v;
        return result;
    };
    if (signatureFile.size() > kMaxSignatureFileBytes) return verdict(Verdict::TooLarge);
    const std::optional<Signature> parsed = ParseSignature(signatureFile);
    if (!parsed) return verdict(Verdict::Malformed);
    result.keyId = parsed->keyId;
    if (!SodiumReady()) return verdict(Verdict::LibraryUnavailable);

    std::uint8_t hash[crypto_generichash_BYTES_MAX];
    static_assert(sizeof hash == 64, "minisign prehashes with BLAKE2b-512");
    const std::uint8_t* message = reinterpret_cast<const std::uint8_t*>(data.data());
    std::size_t messageSize = data.size();
    if (parsed->form == Signature::Form::Prehashed) {
        if (crypto_generichash(hash, sizeof hash, message, messageSize, nullptr, 0) != 0)
            return verdict(Verdict::LibraryUnavailable);
        // From here both forms share one path: `message` is either the caller's data or this local
        // hash, which must outlive the loop below.
        message = hash;
        messageSize = sizeof hash;
    }

    // The global signature covers the signature bytes followed by the trusted comment.
    std::string global(reinterpret_cast<const char*>(parsed->signature.data()),
                       parsed->signature.size());
    global += parsed->trustedComment;

    // These two flags pick the verdict when no key passes both checks: no matching id, a matching
    // id whose key did not sign the data, or a good data signature with a bad global one. A
    // failing key leads to `continue`, since a later key may share its id.
    bool known = false;
    bool signedData = false;
    for (const PublicKey& key : keys) {
        if (key.keyId != parsed->keyId) continue;
        known = true;
        if (!VerifyEd25519(parsed->signature.data(), message, messageSize, key)) continue;
        signedData = true;
        if (!VerifyEd25519(parsed->globalSignature.data(),
                           reinterpret_cast<const std::uint8_t*>(global.data()), global.size(),
                           key))
            continue;

        result.timestamp = TrustedTimestamp(parsed->trustedComment);
        result.fileName = SignedFileName(parsed->trustedComment, parsed->form);
        // Skipped when either name is absent. Standing before the age check, it makes an old file
        // with the wrong name NamesAnotherFile, not TooOld.
        if (servedName && result.fileName && *result.fileName != *servedName)
            return verdict(Verdict::NamesAnotherFile);
        if (maxAgeDays <= 0) return verdict(Verdict::Valid);
        if (!result.timestamp) return verdict(Verdict::NoTimestamp);
        // Positive for the past, negative for the future. With maxAgeDays 30 the limit is
        // 2,592,000 seconds: an age of exactly that passes and one second more is TooOld. Likewise
        // -86,400 passes and -86,401 is FromTheFuture.
        const std::int64_t age = now.time_since_epoch().count() - *result.timestamp;
        if (age > std::int64_t{maxAgeDays} * kSecondsPerDay) return verdict(Verdict::TooOld);
        if (age < -kSecondsPerDay) return verdict(Verdict::FromTheFuture);
        return verdict(Verdict::Valid);
    }
    if (!known) return verdict(Verdict::UnknownKey);
    return verdict(signedData ? Verdict::BadGlobalSignature : Verdict::BadSignature);
}

}  // namespace

Verdict Verify(std::string_view data, std::string_view signatureFile,
               std::span<const PublicKey> keys, std::chrono::sys_seconds now, int maxAgeDays) {
    return Check(std::nullopt, data, signatureFile, keys, now, maxAgeDays).verdict;
}

Verification VerifyFile(std::string_view servedName, std::string_view data,
                        std::string_view signatureFile, std::span<const PublicKey> keys,
                        std::chrono::sys_seconds now, int maxAgeDays) {
    return Check(servedName, data, signatureFile, keys, now, maxAgeDays);
}

std::vector<PublicKey> BuiltInAddressKeys() {
    // Parsed once, on the first call; each caller gets its own copy. An empty setting gives no
    // keys, and Check then answers UnknownKey for any signature file that parses.
    static const std::vector<PublicKey> keys = [] {
        std::optional<std::vector<PublicKey>> parsed = ParsePublicKeys(VASHELO_ADDRESS_KEYS);
        // Running on without them would take unsigned or wrongly signed address files.
        if (!parsed) std::abort();
        return std::move(*parsed);
    }();
    return keys;
}

int AddressMaxAgeDays() { return VASHELO_ADDRESS_MAX_AGE_DAYS; }

}  // namespace lookup::minisign
