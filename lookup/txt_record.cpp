#include "lookup/txt_record.h"

#include <cstdint>

#include "lookup/minisign.h"

namespace lookup {
namespace {

// The two digits number at most 99 pieces: more than the bounds above ever need.
constexpr std::size_t kMaxPieces = 99;
constexpr std::size_t kHeaderBytes = 4;

void PutLength(std::string& out, std::size_t length) {
    out.push_back(static_cast<char>((length >> 8) & 0xFF));
    out.push_back(static_cast<char>(length & 0xFF));
}

std::size_t GetLength(std::string_view bytes, std::size_t at) {
    return (std::size_t(std::uint8_t(bytes[at])) << 8) | std::uint8_t(bytes[at + 1]);
}

std::string PieceNumber(std::size_t number) {
    return {char('0' + number / 10), char('0' + number % 10)};
}

}  // namespace

TxtEncoding EncodeTxtRecord(std::string_view file, std::string_view signature) {
    TxtEncoding out;
    if (file.empty())
        out.error = TxtEncodeError::EmptyFile;
    else if (signature.empty())
        out.error = TxtEncodeError::EmptySignature;
    else if (file.size() > kTxtMaxFileBytes)
        out.error = TxtEncodeError::FileTooLarge;
    else if (signature.size() > kTxtMaxSignatureBytes)
        out.error = TxtEncodeError::SignatureTooLarge;
    if (out.error) return out;
    std::string container;
    PutLength(container, file.size());
    PutLength(container, signature.size());
    container.append(file).append(signature);
    const std::string text = minisign::EncodeBase64(container);
    out.strings.emplace_back(kTxtRecordMarker);
    for (std::size_t at = 0, number = 1; at < text.size(); at += kTxtPieceChars, ++number)
        out.strings.push_back(PieceNumber(number) + text.substr(at, kTxtPieceChars));
    return out;
}

std::optional<TxtAddress> DecodeTxtRecord(const std::vector<std::string>& strings) {
    if (strings.size() < 2 || strings.size() > kMaxPieces + 1 || strings[0] != kTxtRecordMarker)
        return std::nullopt;
    std::string text;
    for (std::size_t number = 1; number < strings.size(); ++number) {
        const std::string& piece = strings[number];
        const bool last = number + 1 == strings.size();
        if (piece.size() < 3 || piece.compare(0, 2, PieceNumber(number)) != 0) return std::nullopt;
        if (!last && piece.size() != kTxtPieceChars + 2) return std::nullopt;
        if (piece.size() > kTxtPieceChars + 2) return std::nullopt;
        text.append(piece, 2);
    }
    // Strict base64: one spelling, no white space, no stray bits.
    const std::optional<std::string> container =
        minisign::DecodeBase64Text(text, kHeaderBytes + kTxtMaxFileBytes + kTxtMaxSignatureBytes);
    if (!container || container->size() < kHeaderBytes) return std::nullopt;
    const std::size_t fileBytes = GetLength(*container, 0);
    const std::size_t signatureBytes = GetLength(*container, 2);
    if (fileBytes == 0 || signatureBytes == 0 || fileBytes > kTxtMaxFileBytes ||
        signatureBytes > kTxtMaxSignatureBytes ||
        container->size() != kHeaderBytes + fileBytes + signatureBytes)
        return std::nullopt;
    return TxtAddress{container->substr(kHeaderBytes, fileBytes),
                      container->substr(kHeaderBytes + fileBytes)};
}

}  // namespace lookup
