#pragma once
// Signatures of the address file in minisign's format (Ed25519, legacy or prehashed with
// BLAKE2b-512), checked against keys built into the program. The format is parsed here,
// strictly; libsodium does the cryptography. Everything works on bytes in memory, with no
// files and no state beyond libsodium's one-time set-up.
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace lookup::minisign {

// The most a signature file may hold; the run reads no more than this from the server.
inline constexpr std::size_t kMaxSignatureFileBytes = 4096;

// The name the address file is served and signed under: the trusted comment of its
// signature names this file (VerifyFile).
inline constexpr std::string_view kAddressFileSignedName = "1.fgp";

using KeyId = std::array<std::uint8_t, 8>;

// A public key: the second line of a minisign.pub file decoded.
struct PublicKey {
    KeyId keyId;
    std::array<std::uint8_t, 32> key;
    friend bool operator==(const PublicKey&, const PublicKey&) = default;
};

// The base64 line of a minisign.pub file, and nothing else: exactly 56 characters of
// padded standard base64 (no white space, no line end, no bits left over) that decode to
// "Ed", the key id and the Ed25519 key.
std::optional<PublicKey> ParsePublicKey(std::string_view base64Line);

// Keys separated by ';', as the build setting holds them. One malformed entry (an empty
// one too: ";" at either end, ";;") rejects the whole list, so that a mistyped key is
// never dropped quietly. An empty string is the empty list. The same key id may appear
// twice; a signature is then tried against each key of that id.
std::optional<std::vector<PublicKey>> ParsePublicKeys(std::string_view list);

// A .minisig file, parsed.
struct Signature {
    enum class Form {
        Legacy,     // "Ed": the signature is over the bytes themselves
        Prehashed,  // "ED": the signature is over their BLAKE2b-512 hash
    };
    Form form = Form::Prehashed;
    KeyId keyId{};
    std::array<std::uint8_t, 64> signature{};
    std::string untrustedComment;  // after "untrusted comment: "; not covered by anything
    std::string trustedComment;    // after "trusted comment: "; covered by globalSignature
    std::array<std::uint8_t, 64> globalSignature{};  // over signature + trustedComment
    friend bool operator==(const Signature&, const Signature&) = default;
};

// Exactly the four lines minisign writes: "untrusted comment: ...", the base64 of the
// algorithm, key id and signature, "trusted comment: ...", the base64 of the global
// signature. Each line ends in LF or CRLF, the last one may end in neither, and nothing
// follows it. Comments hold no NUL, CR or LF; the base64 is padded, canonical and has no
// white space. minisign itself also takes lines after the fourth and base64 with stray
// bits; this does not, so that one signed content has one spelling.
std::optional<Signature> ParseSignature(std::string_view file);

// The seconds since 1970 at the start of a trusted comment as minisign writes it:
// "timestamp:<digits>", then a tab or the end. None for any other comment.
std::optional<std::int64_t> TrustedTimestamp(std::string_view trustedComment);

// Seconds since 1970 as minisign writes them: 1 to 18 decimal digits and nothing else.
std::optional<std::int64_t> ParseSeconds(std::string_view digits);

// Standard padded base64, as in the signature files; DecodeBase64Text takes only the one
// spelling EncodeBase64 gives (no white space, no stray bits) of at most maxBytes bytes.
std::string EncodeBase64(std::string_view bytes);
std::optional<std::string> DecodeBase64Text(std::string_view text, std::size_t maxBytes);

// The name of the file a trusted comment says was signed. minisign writes
// "timestamp:<n>\tfile:<name>", and "\thashed" after the name for a prehashed signature:
// the name is what follows a "file:" at the start of the comment or after a tab, up to the
// end, less that "\thashed" when `form` is Prehashed (a name may hold tabs). None when the
// comment names no file, as one given with minisign -t.
std::optional<std::string> SignedFileName(std::string_view trustedComment, Signature::Form form);

// A key id as minisign shows it ("minisign public key E0CDC5B88CF4C9E2"): the bytes, last
// first, as 16 upper-case hexadecimal digits.
std::string KeyIdText(const KeyId& keyId);
// The reverse: exactly 16 hexadecimal digits, of either case; none for anything else.
std::optional<KeyId> ParseKeyIdText(std::string_view text);

enum class Verdict {
    Valid,
    TooLarge,            // over kMaxSignatureFileBytes
    Malformed,           // not a signature file by ParseSignature (an empty one too)
    UnknownKey,          // its key id names none of the keys
    BadSignature,        // the signature over the data does not verify
    BadGlobalSignature,  // the signature over the signature and trusted comment does not
    NoTimestamp,         // a maximum age is set and the trusted comment has no timestamp
    TooOld,              // signed more than the maximum age before now
    FromTheFuture,       // signed more than a day after now
    LibraryUnavailable,  // libsodium could not be set up
    NamesAnotherFile,    // the trusted comment names a file other than the one served
};

// The enumerator's name, for logs and test reports.
const char* VerdictName(Verdict verdict);

// Whether signatureFile is a valid signature of data by one of keys. With maxAgeDays over
// 0 the trusted timestamp must lie at most that many days before now and at most one day
// after it (clocks drift); 0 or less sets no limit and the timestamp is not read. The age
// is checked only once both signatures verify, since only then is the timestamp the
// signer's. The file name in the trusted comment is not looked at (VerifyFile does).
Verdict Verify(std::string_view data, std::string_view signatureFile,
               std::span<const PublicKey> keys, std::chrono::sys_seconds now, int maxAgeDays);

// What VerifyFile found out, beyond the verdict.
struct Verification {
    Verdict verdict = Verdict::Malformed;
    // The key id the signature names, once the signature file parses; only a Valid verdict
    // (or TooOld, FromTheFuture, NoTimestamp, NamesAnotherFile) shows that key signed it.
    KeyId keyId{};
    // Read from the trusted comment once both signatures verify, whatever the maximum age:
    // only then are they the signer's.
    std::optional<std::int64_t> timestamp;
    std::optional<std::string> fileName;
};

// Verify for a file served under the name `servedName` ("1.fgp"), which the signature must
// be bound to: a trusted comment that names another file (a draft signed with the same key)
// gives NamesAnotherFile, checked before the age; one that names no file is taken.
Verification VerifyFile(std::string_view servedName, std::string_view data,
                        std::string_view signatureFile, std::span<const PublicKey> keys,
                        std::chrono::sys_seconds now, int maxAgeDays);

// The build settings VASHELO_ADDRESS_KEYS and VASHELO_ADDRESS_MAX_AGE_DAYS. The configure
// step refuses a malformed key list (cmake/AddressKeys.cmake); should one get through all
// the same, the program ends at the first call rather than run without the keys.
std::vector<PublicKey> BuiltInAddressKeys();
int AddressMaxAgeDays();

}  // namespace lookup::minisign
