#include "platform/core/codepage.h"

#include <gtest/gtest.h>
#include <iconv.h>

#include <cerrno>
#include <optional>
#include <string>
#include <vector>

namespace {

// glibc's converter, as an independent account of what Windows-1256 is.
class Iconv {
public:
    Iconv(const char* to, const char* from) : cd_(iconv_open(to, from)) {}
    ~Iconv() {
        if (ok()) iconv_close(cd_);
    }
    Iconv(const Iconv&) = delete;
    Iconv& operator=(const Iconv&) = delete;
    bool ok() const { return cd_ != reinterpret_cast<iconv_t>(-1); }

    // The converted text, or nothing when the input has no equivalent.
    std::optional<std::string> Convert(const std::string& in) {
        iconv(cd_, nullptr, nullptr, nullptr, nullptr);
        std::string out(in.size() * 4 + 8, '\0');
        char* src = const_cast<char*>(in.data());
        std::size_t srcLeft = in.size();
        char* dst = out.data();
        std::size_t dstLeft = out.size();
        if (iconv(cd_, &src, &srcLeft, &dst, &dstLeft) == static_cast<std::size_t>(-1)) {
            return std::nullopt;
        }
        out.resize(out.size() - dstLeft);
        return out;
    }

private:
    iconv_t cd_;
};

std::string EncodeUtf8(char32_t c) {
    std::string s;
    if (c < 0x80) {
        s += static_cast<char>(c);
    } else if (c < 0x800) {
        s += static_cast<char>(0xC0 | (c >> 6));
        s += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        s += static_cast<char>(0xE0 | (c >> 12));
        s += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        s += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        s += static_cast<char>(0xF0 | (c >> 18));
        s += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        s += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        s += static_cast<char>(0x80 | (c & 0x3F));
    }
    return s;
}

TEST(Codepage, EveryByteMatchesIconv) {
    Iconv iconv("UTF-8", "CP1256");
    ASSERT_TRUE(iconv.ok());
    std::string all;
    for (int b = 0; b < 256; ++b) {
        const std::string one(1, static_cast<char>(b));
        all += one;
        const std::optional<std::string> expected = iconv.Convert(one);
        ASSERT_TRUE(expected.has_value()) << "iconv lacks byte " << b;
        EXPECT_EQ(platform::AnsiToUtf8(one), *expected) << "byte " << b;
    }
    // The whole range in one go, NUL first: nothing is cut or merged.
    EXPECT_EQ(platform::AnsiToUtf8(all), iconv.Convert(all).value());
}

TEST(Codepage, EveryByteMatchesIconvAsOneCharacter) {
    Iconv iconv("UTF-32LE", "CP1256");
    ASSERT_TRUE(iconv.ok());
    std::string all;
    for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
    const std::string expected = iconv.Convert(all).value();
    const std::u32string characters = platform::AnsiToUtf32(all);
    ASSERT_EQ(characters.size(), 256u);
    ASSERT_EQ(expected.size(), 4 * 256u);
    for (std::size_t i = 0; i < characters.size(); ++i) {
        char32_t want = 0;
        for (int k = 3; k >= 0; --k)
            want = (want << 8) | static_cast<unsigned char>(expected[4 * i + std::size_t(k)]);
        EXPECT_EQ(characters[i], want) << "byte " << i;
    }
}

TEST(Codepage, EveryCharacterMatchesIconvOnTheWayBack) {
    Iconv iconv("CP1256", "UTF-8");
    ASSERT_TRUE(iconv.ok());
    int mapped = 0;
    for (char32_t c = 0; c <= 0x10FFFF; ++c) {
        if (c >= 0xD800 && c <= 0xDFFF) continue;
        const std::string utf8 = EncodeUtf8(c);
        const std::optional<std::string> converted = iconv.Convert(utf8);
        // glibc drops the Unicode tag characters silently instead of refusing them.
        const bool inCodePage = converted.has_value() && !converted->empty();
        if (inCodePage) ++mapped;
        ASSERT_EQ(platform::Utf8ToAnsi(utf8), inCodePage ? *converted : std::string("?"))
            << "U+" << std::hex << static_cast<unsigned>(c);
    }
    // Each of the 256 bytes has exactly one character.
    EXPECT_EQ(mapped, 256);
}

TEST(Codepage, EveryByteSurvivesTheRoundTrip) {
    std::string all;
    for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
    EXPECT_EQ(platform::Utf8ToAnsi(platform::AnsiToUtf8(all)), all);
}

struct Utf8Case {
    const char* name;
    std::string utf8;
    std::string ansi;
};

TEST(Codepage, Utf8ToAnsiReplacesWhatItCannotKeep) {
    using namespace std::string_literals;
    const std::vector<Utf8Case> cases = {
        {"NUL kept", "a\0b"s, "a\0b"s},
        {"Arabic letters", "\u0627\u0644\u0633\u0644\u0627\u0645", "\xC7\xE1\xD3\xE1\xC7\xE3"},
        {"euro and e acute", "\u20AC\u00E9", "\x80\xE9"},
        {"letter not in the code page", "n\u00F1o", "n?o"},
        {"CJK", "x\u4E2Dy", "x?y"},
        {"outside the BMP is one character", "a\U0001F600b", "a?b"},
        {"stray continuation byte", "a\x80z", "a?z"},
        {"lead byte at the end", "a\xC3", "a?"},
        {"truncated sequence before ASCII", "\xE2\x82x", "?x"},
        {"overlong slash", "\xC0\xAF", "??"},
        {"overlong three-byte", "\xE0\x80\xAF", "???"},
        {"surrogate", "\xED\xA0\x80", "???"},
        {"beyond U+10FFFF", "\xF4\x90\x80\x80", "????"},
        {"bytes that never start UTF-8", "\xF5\xFF\xFE", "???"},
        {"valid letter then stray byte", "\xD8\xA7\x80", "\xC7?"},
    };
    for (const Utf8Case& c : cases) {
        EXPECT_EQ(platform::Utf8ToAnsi(c.utf8), c.ansi) << c.name;
    }
}

// The address file's conversion: the code page's own characters as Utf8ToAnsi has them, the
// few with a customary form as that form (each of them one the code page really lacks), and
// nothing else.
TEST(Codepage, ExactConversionKeepsTheCodePageAndMapsOnlyWhatItLacks) {
    Iconv iconv("CP1256", "UTF-8");
    ASSERT_TRUE(iconv.ok());
    // The characters with a customary form, and that form's byte.
    const auto customary = [](char32_t c) -> std::optional<char> {
        if (c == 0x06CC) return '\xED';  // Farsi yeh: Arabic yeh
        if (c == 0x06C0) return '\xE5';  // heh with yeh above: heh
        if (c >= 0x06F0 && c <= 0x06F9) return char('0' + (c - 0x06F0));
        if (c >= 0x0660 && c <= 0x0669) return char('0' + (c - 0x0660));
        return std::nullopt;
    };
    int kept = 0, taken = 0;
    for (char32_t c = 1; c <= 0x10FFFF; ++c) {
        if (c >= 0xD800 && c <= 0xDFFF) continue;
        const std::string utf8 = EncodeUtf8(c);
        const platform::AnsiConversion exact = platform::Utf8ToAnsiExact(utf8);
        const std::optional<std::string> converted = iconv.Convert(utf8);
        const bool inCodePage = converted.has_value() && !converted->empty();
        const std::optional<char> form = customary(c);
        ASSERT_FALSE(inCodePage && form) << "U+" << std::hex << static_cast<unsigned>(c);
        if (inCodePage) {
            ++kept;
            ASSERT_TRUE(exact.ok && exact.ansi == *converted && exact.mapped == 0)
                << "U+" << std::hex << static_cast<unsigned>(c);
        } else if (form) {
            ++taken;
            ASSERT_TRUE(exact.ok && exact.ansi == std::string(1, *form) && exact.mapped == 1)
                << "U+" << std::hex << static_cast<unsigned>(c);
        } else {
            ASSERT_FALSE(exact.ok);
            ASSERT_EQ(exact.character, c);
            ASSERT_EQ(exact.column, 1u);
        }
    }
    EXPECT_EQ(kept, 255);  // every byte but NUL
    EXPECT_EQ(taken, 22);  // the yeh, the heh with yeh above and twenty digits
}

struct ExactCase {
    const char* name;
    std::string utf8;
    bool ok;
    std::string ansi;
    std::size_t column;
    char32_t character;
};

TEST(Codepage, ExactConversionSaysWhereItStops) {
    const std::vector<ExactCase> cases = {
        {"Persian word with yeh and keheh", "\u06A9\u06CC", true, "\x98\xED", 0, 0},
        {"question mark stays", "a?b", true, "a?b", 0, 0},
        {"letter without a form", "ab\u00F1c", false, "", 3, 0x00F1},
        {"after Persian letters", "\u0633\u0644\u0627\u0645 \u4E2D", false, "", 6, 0x4E2D},
        {"malformed UTF-8", "ab\x80", false, "", 3, 0},
    };
    for (const ExactCase& c : cases) {
        const platform::AnsiConversion got = platform::Utf8ToAnsiExact(c.utf8);
        EXPECT_EQ(got.ok, c.ok) << c.name;
        EXPECT_EQ(got.ok ? got.ansi : "", c.ansi) << c.name;
        EXPECT_EQ(got.column, c.column) << c.name;
        EXPECT_EQ(got.character, c.character) << c.name;
    }
}

}  // namespace
