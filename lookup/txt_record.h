#pragma once
// The signed address file as one DNS TXT record: the file and its signature packed into an
// ordered list of character-strings that any DNS provider's form takes (each at most 255
// bytes of printable ASCII), and read back strictly. Trust comes from the signature alone:
// this only moves bytes.
//
// The record's strings, in order:
//   "vashelo1"                       the format and its version
//   "01" + base64, "02" + base64...  two decimal digits numbering the piece from 01, then
//                                    standard padded base64; every piece but the last holds
//                                    exactly kTxtPieceChars characters of it
// The base64 text, joined, is one container: the file's length and the signature's, each two
// bytes, most significant first, then the file, then the signature. Nothing else is read: a
// piece missing, out of order, doubled or extra, a stray bit or a length that does not add up
// refuses the whole record.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lookup {

inline constexpr std::string_view kTxtRecordMarker = "vashelo1";
// Base64 characters per piece: with its two digits a string stays under 255 bytes.
inline constexpr std::size_t kTxtPieceChars = 252;
// The most a record carries. The address file a run reads is five lines of at most 126 bytes
// and a minisign signature is some 300 bytes, so 4 KiB each leaves room to spare, while the
// record (some 11 KiB of text at most) stays well inside one DNS message over DNS-over-HTTPS
// (64 KiB) and the record sizes providers accept; a run reads no more of a signature anyway.
inline constexpr std::size_t kTxtMaxFileBytes = 4096;
inline constexpr std::size_t kTxtMaxSignatureBytes = 4096;

struct TxtAddress {
    std::string file;
    std::string signature;

    bool operator==(const TxtAddress&) const = default;
};

// Why a file and signature cannot become a record.
enum class TxtEncodeError { EmptyFile, EmptySignature, FileTooLarge, SignatureTooLarge };

struct TxtEncoding {
    std::vector<std::string> strings;  // empty when `error` is set
    std::optional<TxtEncodeError> error;
};

TxtEncoding EncodeTxtRecord(std::string_view file, std::string_view signature);

// The file and signature of a record's strings in the order the answer gave them; none for
// anything that is not exactly what EncodeTxtRecord writes.
std::optional<TxtAddress> DecodeTxtRecord(const std::vector<std::string>& strings);

}  // namespace lookup
