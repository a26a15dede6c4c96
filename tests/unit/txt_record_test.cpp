// The address file and its signature as the strings of one TXT record, and back.
#include "lookup/txt_record.h"

#include "lookup/minisign.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using lookup::DecodeTxtRecord;
using lookup::EncodeTxtRecord;
using lookup::TxtEncodeError;

// Sets the encoder and decoder of the TXT record against each other: a file and signature must
// come back unchanged, and a table of damaged records must be refused. Bytes supplies repeatable
// binary input, and Container builds records by hand with lengths of the test's choosing. A record
// is the marker string followed by pieces, each a two-digit number and a run of base64. The bytes
// under the base64 are two big-endian lengths, then the file, then the signature.
std::string Bytes(std::size_t size, unsigned seed) {
    std::string bytes(size, '\0');
    // With seed 1 the bytes begin 7, 138, 13, 145: for i = 3 the sum is 393 + 7 + 1 = 401, and 401
    // & 0xFF is 145. Values above 0x7F occur, so the input is not plain text.
    for (std::size_t i = 0; i < size; ++i) bytes[i] = char((i * 131 + seed * 7 + i / 3) & 0xFF);
    return bytes;
}

const std::string kFile = "http://kelmora.example/\r\nm1\r\nm2\r\nm3\r\nhttp://b.example/\r\n";
// Only shaped like a signature file: its middle is raw bytes, which the codec has to carry as they
// are. It is 104 bytes long and ends in a line feed; the stray-bits row below works on that last
// byte.
const std::string kSignature =
    "untrusted comment: x\nRUQ" + Bytes(60, 1) + "\ntrusted comment: t\n";

TEST(TxtRecordTest, RoundTripsInPrintableStringsOfAtMost255Bytes) {
    struct Row {
        const char* name;
        std::string file, signature;
    };
    // The full-pieces row counts on the four length bytes: 4 + 185 + 189 = 378 bytes give 504
    // base64 characters without padding, so two pieces of 252. The largest record takes both
    // limits at once.
    const std::vector<Row> rows = {
        {"one byte each", "a", "b"},
        {"an address file and its signature", kFile, kSignature},
        {"every byte value", Bytes(256, 2), Bytes(300, 3)},
        {"two pieces exactly full", Bytes(185, 4), Bytes(189, 5)},
        {"the largest record", Bytes(lookup::kTxtMaxFileBytes, 6),
         Bytes(lookup::kTxtMaxSignatureBytes, 7)},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const lookup::TxtEncoding encoding = EncodeTxtRecord(row.file, row.signature);
        ASSERT_FALSE(encoding.error);
        // The marker and at least one piece. With exactly two strings the loop below makes no
        // turn, as the only piece is also the last.
        ASSERT_GE(encoding.strings.size(), 2u);
        // Every piece but the last is full, and the last holds something.
        for (std::size_t i = 1; i + 1 < encoding.strings.size(); ++i)
            EXPECT_EQ(encoding.strings[i].size(), lookup::kTxtPieceChars + 2);
        EXPECT_GT(encoding.strings.back().size(), 2u);
        EXPECT_EQ(encoding.strings[0], "vashelo1");
        for (const std::string& text : encoding.strings) {
            EXPECT_LE(text.size(), 255u);
            // A byte above 0x7E fails whether char is signed or not: it is either negative or too
            // large.
            for (char c : text) EXPECT_TRUE(c >= 0x20 && c <= 0x7E) << int(c);
        }
        const std::optional<lookup::TxtAddress> back = DecodeTxtRecord(encoding.strings);
        ASSERT_TRUE(back);
        EXPECT_EQ(back->file, row.file);
        EXPECT_EQ(back->signature, row.signature);
    }
}

TEST(TxtRecordTest, RefusesWhatTheFormatCannotCarry) {
    struct Row {
        const char* name;
        std::string file, signature;
        TxtEncodeError error;
    };
    // Both size rows go one byte past limits that the round trip above accepts, so together they
    // pin the exact bounds.
    const std::vector<Row> rows = {
        {"no file", "", kSignature, TxtEncodeError::EmptyFile},
        {"no signature", kFile, "", TxtEncodeError::EmptySignature},
        {"a file one byte too large", Bytes(lookup::kTxtMaxFileBytes + 1, 1), kSignature,
         TxtEncodeError::FileTooLarge},
        {"a signature one byte too large", kFile, Bytes(lookup::kTxtMaxSignatureBytes + 1, 1),
         TxtEncodeError::SignatureTooLarge},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const lookup::TxtEncoding encoding = EncodeTxtRecord(row.file, row.signature);
        EXPECT_EQ(encoding.error, row.error);
        // A refusal leaves no partial record that a caller could publish by mistake.
        EXPECT_TRUE(encoding.strings.empty());
    }
}

// A record of a container with the given lengths and body, split into pieces as the
// encoder splits them, for lengths that do not add up.
std::vector<std::string> Container(std::size_t fileBytes, std::size_t signatureBytes,
                                   const std::string& body) {
    // High byte first: 300 becomes 0x01 0x2C. The braces pick the constructor that takes a list of
    // characters, so the header is exactly four bytes, zeros included.
    const std::string container =
        std::string{char(fileBytes >> 8), char(fileBytes & 0xFF), char(signatureBytes >> 8),
                    char(signatureBytes & 0xFF)} +
        body;
    const std::string text = lookup::minisign::EncodeBase64(container);
    std::vector<std::string> strings = {"vashelo1"};
    for (std::size_t at = 0; at < text.size(); at += lookup::kTxtPieceChars) {
        // Taken before the push, with the marker already at index 0, so the first piece is
        // numbered 01. Two digits last up to 99.
        const std::size_t number = strings.size();
        strings.push_back(std::string{char('0' + number / 10), char('0' + number % 10)} +
                          text.substr(at, lookup::kTxtPieceChars));
    }
    return strings;
}

TEST(TxtRecordTest, DecodesOnlyWhatItWrites) {
    // 4 + 700 + 104 = 808 bytes, one more than a multiple of three, so the base64 is 1080
    // characters ending in "==". That makes five pieces, enough for the edits that reach s[3].
    const std::vector<std::string> good = EncodeTxtRecord(Bytes(700, 1), kSignature).strings;
    ASSERT_GE(good.size(), 5u);
    ASSERT_NE(good.back().find('='), std::string::npos) << "the rows need a padded end";
    // The untouched record decodes, so a refused edit below is refused for the edit.
    ASSERT_TRUE(DecodeTxtRecord(good));
    // Each edit works on its own copy of the good record, so the rows do not depend on each other.
    const auto edited = [&](auto edit) {
        std::vector<std::string> strings = good;
        edit(strings);
        return strings;
    };
    struct Row {
        const char* name;
        std::vector<std::string> strings;
    };
    const std::vector<Row> rows = {
        {"nothing", {}},
        {"the marker alone", {"vashelo1"}},
        {"another version", edited([](auto& s) { s[0] = "vashelo2"; })},
        {"no marker", edited([](auto& s) { s.erase(s.begin()); })},
        {"the last piece missing", edited([](auto& s) { s.pop_back(); })},
        {"a middle piece missing", edited([](auto& s) { s.erase(s.begin() + 2); })},
        {"two pieces swapped", edited([](auto& s) { std::swap(s[1], s[2]); })},
        {"a piece doubled", edited([](auto& s) { s.insert(s.begin() + 2, s[2]); })},
        {"an extra piece after the last",
         edited([](auto& s) { s.push_back(std::to_string(s.size()) + "AAAA"); })},
        {"an empty string at the end", edited([](auto& s) { s.push_back(""); })},
        {"another TXT string at the end", edited([](auto& s) { s.push_back("v=spf1 -all"); })},
        {"a piece one character short", edited([](auto& s) { s[2].pop_back(); })},
        {"the last piece cut to its number", edited([](auto& s) { s.back().resize(2); })},
        {"a piece numbered from 00", edited([](auto& s) { s[1][1] = '0'; })},
        {"a space in the base64", edited([](auto& s) { s[3][10] = ' '; })},
        {"base64url in place of base64", edited([](auto& s) {
             // The good record does hold a character to swap: file byte 35 is 0xFB and lands at
             // offset 39 of the container, a multiple of three, so its top six bits, 62, are
             // written as '+'.
             for (std::string& piece : s)
                 for (char& c : piece) c = c == '+' ? '-' : c == '/' ? '_' : c;
         })},
        {"stray bits in the last character", edited([](auto& s) {
             static const std::string alphabet =
                 "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
             std::string& last = s.back();
             // The character before the padding has its lowest bits unused, and zero.
             const std::size_t at = last.find('=') - 1;
             // The last byte is a line feed, 0x0A, written "Cg==". Index 32 ('g') becomes 33
             // ('h'), and a lenient decoder would still read "Ch==" as the same byte. Refusing it
             // leaves one spelling for each record.
             last[at] = alphabet[alphabet.find(last[at]) | 1];
         })},
        {"lengths over the body", Container(2, 500, Bytes(400, 2))},
        {"lengths under the body", Container(1, 300, Bytes(400, 2))},
        {"a file of length zero", Container(0, 399, Bytes(400, 2))},
        {"a file over the bound", Container(5000, 1, Bytes(400, 2))},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_FALSE(DecodeTxtRecord(row.strings));
    }
    // The hand-made container decodes when its lengths add up: the rows above fail on them.
    const std::optional<lookup::TxtAddress> fits =
        DecodeTxtRecord(Container(1, 399, Bytes(400, 2)));
    // 1 + 399 is the 400 bytes of the body.
    ASSERT_TRUE(fits);
    EXPECT_EQ(fits->file, Bytes(400, 2).substr(0, 1));
}

}  // namespace
