#include "platform/core/text_reader.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/temp_folder.h"

namespace {

using platform::TextModeReader;
using testsupport::TempFolder;
using namespace std::string_literals;

bool WriteRaw(const std::string& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    return static_cast<bool>(out);
}

// Cuts text that holds no line feed before its end into pieces of `size` bytes.
std::vector<std::string> Pieces(const std::string& text, std::size_t size) {
    std::vector<std::string> pieces;
    for (std::size_t i = 0; i < text.size(); i += size) pieces.push_back(text.substr(i, size));
    return pieces;
}

std::vector<std::string> Concat(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Values joined by lone CRs, the way a broken address file may come.
std::string JoinedByCr(int count) {
    std::string s;
    for (int i = 0; i < count; ++i) s += "value" + std::to_string(i) + "\r";
    return s;
}

std::string WithoutCr(std::string s) {
    std::erase(s, '\r');
    return s;
}

struct ReadCase {
    const char* name;
    std::string content;
    std::size_t maxBytes;
    std::vector<std::string> lines;
};

std::vector<ReadCase> Cases() {
    const std::string a127(127, 'a');
    const std::string b200(200, 'b');
    const std::string x4095(4095, 'x');
    const std::string z5000(5000, 'z');
    return {
        {"empty file", "", 127, {}},
        {"five lines with LF",
         "one\ntwo\nthree\nfour\nfive\n",
         127,
         {"one\n", "two\n", "three\n", "four\n", "five\n"}},
        {"CRLF", "one\r\ntwo\r\nthree\r\n", 127, {"one\n", "two\n", "three\n"}},
        {"lone CRs separate nothing", JoinedByCr(40) + "\n", 127,
         Pieces(WithoutCr(JoinedByCr(40)) + "\n", 127)},
        {"127 bytes and LF", a127 + "\n", 127, {a127, "\n"}},
        {"200-byte line",
         b200 + "\nnext\n",
         127,
         {b200.substr(0, 127), b200.substr(127) + "\n", "next\n"}},
        {"last line without LF", "first\nlast", 127, {"first\n", "last"}},
        {"Ctrl-Z in the middle", "one\ntw\x1Ao\nthree\n", 127, {"one\n", "tw"}},
        {"Ctrl-Z at the start", "\x1Aone\n", 127, {}},
        {"Ctrl-Z after a CR", "a\r\x1A\nb\n", 127, {"a"}},
        {"Ctrl-Z after the first buffer", z5000 + "\n\x1Arest\n", 127, Pieces(z5000 + "\n", 127)},
        {"Ctrl-Z with more than a buffer behind it", "a\n\x1A" + z5000 + "\n", 127, {"a\n"}},
        {"NUL inside a line", "ab\0cd\nef\n"s, 127, {"ab\0cd\n"s, "ef\n"}},
        {"CR just before the buffer boundary", x4095 + "\r\nnext\n", 127,
         Concat(Pieces(x4095 + "\n", 127), {"next\n"})},
        {"lone CR just before the buffer boundary", x4095 + "\rjoined\n", 127,
         Pieces(x4095 + "joined\n", 127)},
        {"CR just after the buffer boundary", x4095 + "\n\rnext\n", 127,
         Concat(Pieces(x4095 + "\n", 127), {"next\n"})},
        {"buffers full of CRs", std::string(10000, '\r') + "a\r\nb", 127, {"a\n", "b"}},
        {"one byte at a time", "ab\n", 1, {"a", "b", "\n"}},
        {"small buffer", "abcdefgh\nij\n", 5, {"abcde", "fgh\n", "ij\n"}},
    };
}

class TextModeReaderTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_FALSE(dir_.Path().empty()) << "no temporary directory"; }
    TempFolder dir_{"vashelo-reader"};
};

TEST_F(TextModeReaderTest, ReadsLikeTextModeFgets) {
    for (const ReadCase& c : Cases()) {
        SCOPED_TRACE(c.name);
        const std::string path = dir_ / "address";
        ASSERT_TRUE(WriteRaw(path, c.content));
        // From the file and from the same bytes in memory, by the same rules.
        TextModeReader fromFile = TextModeReader::Open(path);
        TextModeReader fromMemory = TextModeReader::FromBytes(c.content);
        for (TextModeReader* reader : {&fromFile, &fromMemory}) {
            SCOPED_TRACE(reader == &fromFile ? "file" : "memory");
            ASSERT_TRUE(reader->IsOpen());
            std::vector<std::string> lines;
            while (std::optional<std::string> line = reader->ReadLine(c.maxBytes)) {
                lines.push_back(*line);
                ASSERT_LE(lines.size(), c.content.size() + 1) << "never reaches the end";
            }
            EXPECT_EQ(lines, c.lines);
            // The end stays the end.
            EXPECT_EQ(reader->ReadLine(c.maxBytes), std::nullopt);
        }
    }
}

TEST_F(TextModeReaderTest, MissingOrClosedFileGivesNothing) {
    TextModeReader missing = TextModeReader::Open(dir_ / "missing");
    EXPECT_FALSE(missing.IsOpen());
    EXPECT_EQ(missing.ReadLine(), std::nullopt);

    const std::string path = dir_ / "address";
    ASSERT_TRUE(WriteRaw(path, "one\ntwo\n"));
    TextModeReader reader = TextModeReader::Open(path);
    ASSERT_EQ(reader.ReadLine(), "one\n");
    reader.Close();
    EXPECT_FALSE(reader.IsOpen());
    EXPECT_EQ(reader.ReadLine(), std::nullopt);
}

// Bytes this process has read so far, from the kernel's own count.
std::optional<long long> BytesReadSoFar() {
    std::ifstream io("/proc/self/io");
    std::string key;
    long long value = 0;
    while (io >> key >> value) {
        if (key == "rchar:") return value;
    }
    return std::nullopt;
}

TEST_F(TextModeReaderTest, HugeFileCostsOnlyWhatIsRead) {
    const std::string path = dir_ / "huge";
    std::string head;
    for (int i = 1; i <= 6; ++i) head += "line " + std::to_string(i) + "\r\n";
    ASSERT_TRUE(WriteRaw(path, head));
    ASSERT_EQ(::truncate(path.c_str(), 100LL * 1024 * 1024), 0);

    const std::optional<long long> readBefore = BytesReadSoFar();
    ASSERT_TRUE(readBefore.has_value());
    const auto start = std::chrono::steady_clock::now();
    TextModeReader reader = TextModeReader::Open(path);
    ASSERT_TRUE(reader.IsOpen());
    for (int i = 1; i <= 6; ++i) {
        EXPECT_EQ(reader.ReadLine(), "line " + std::to_string(i) + "\n");
    }
    const auto elapsed = std::chrono::steady_clock::now() - start;
    // About one buffer came off the disk (the rest is reading /proc), not the whole file.
    const std::optional<long long> readAfter = BytesReadSoFar();
    ASSERT_TRUE(readAfter.has_value());
    EXPECT_LT(*readAfter - *readBefore, 64 * 1024);
    EXPECT_LT(elapsed, std::chrono::seconds(1));
}

TEST_F(TextModeReaderTest, OpenReaderBlocksDeletion) {
    const std::string path = dir_ / "address";
    ASSERT_TRUE(WriteRaw(path, "one\n"));
    TextModeReader reader = TextModeReader::Open(path);
    ASSERT_TRUE(reader.IsOpen());
    EXPECT_FALSE(platform::RemoveFile(path));
    EXPECT_TRUE(std::filesystem::exists(path));
    EXPECT_EQ(reader.ReadLine(), "one\n");
    reader.Close();
    EXPECT_TRUE(platform::RemoveFile(path));
    EXPECT_FALSE(std::filesystem::exists(path));
}

}  // namespace
