#include "platform/core/codepage.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <utility>

namespace platform {
namespace {

// Bytes 0x80..0xFF of Windows-1256; the lower half is ASCII and maps to itself.
constexpr std::array<char16_t, 128> kUpperHalf = {
    0x20AC, 0x067E, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,  // 0x80
    0x02C6, 0x2030, 0x0679, 0x2039, 0x0152, 0x0686, 0x0698, 0x0688,  // 0x88
    0x06AF, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,  // 0x90
    0x06A9, 0x2122, 0x0691, 0x203A, 0x0153, 0x200C, 0x200D, 0x06BA,  // 0x98
    0x00A0, 0x060C, 0x00A2, 0x00A3, 0x00A4, 0x00A5, 0x00A6, 0x00A7,  // 0xA0
    0x00A8, 0x00A9, 0x06BE, 0x00AB, 0x00AC, 0x00AD, 0x00AE, 0x00AF,  // 0xA8
    0x00B0, 0x00B1, 0x00B2, 0x00B3, 0x00B4, 0x00B5, 0x00B6, 0x00B7,  // 0xB0
    0x00B8, 0x00B9, 0x061B, 0x00BB, 0x00BC, 0x00BD, 0x00BE, 0x061F,  // 0xB8
    0x06C1, 0x0621, 0x0622, 0x0623, 0x0624, 0x0625, 0x0626, 0x0627,  // 0xC0
    0x0628, 0x0629, 0x062A, 0x062B, 0x062C, 0x062D, 0x062E, 0x062F,  // 0xC8
    0x0630, 0x0631, 0x0632, 0x0633, 0x0634, 0x0635, 0x0636, 0x00D7,  // 0xD0
    0x0637, 0x0638, 0x0639, 0x063A, 0x0640, 0x0641, 0x0642, 0x0643,  // 0xD8
    0x00E0, 0x0644, 0x00E2, 0x0645, 0x0646, 0x0647, 0x0648, 0x00E7,  // 0xE0
    0x00E8, 0x00E9, 0x00EA, 0x00EB, 0x0649, 0x064A, 0x00EE, 0x00EF,  // 0xE8
    0x064B, 0x064C, 0x064D, 0x064E, 0x00F4, 0x064F, 0x0650, 0x00F7,  // 0xF0
    0x0651, 0x00F9, 0x0652, 0x00FB, 0x00FC, 0x200E, 0x200F, 0x06D2,  // 0xF8
};

using ReverseEntry = std::pair<char16_t, std::uint8_t>;

// The upper half sorted by character, for the way back.
constexpr std::array<ReverseEntry, 128> kReverse = [] {
    std::array<ReverseEntry, 128> reverse{};
    for (std::size_t i = 0; i < kUpperHalf.size(); ++i) {
        reverse[i] = {kUpperHalf[i], static_cast<std::uint8_t>(0x80 + i)};
    }
    std::sort(reverse.begin(), reverse.end());
    return reverse;
}();

// The way back is only unambiguous if no two bytes share a character and none of the upper
// half collides with ASCII.
static_assert([] {
    for (std::size_t i = 0; i < kReverse.size(); ++i) {
        if (kReverse[i].first < 0x80) return false;
        if (i > 0 && kReverse[i - 1].first == kReverse[i].first) return false;
    }
    return true;
}());

void AppendUtf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        // Every character of the table lies in the Basic Multilingual Plane.
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

char32_t FromAnsi(char ch) {
    const auto b = static_cast<unsigned char>(ch);
    return b < 0x80 ? char32_t{b} : char32_t{kUpperHalf[b - 0x80]};
}

char ToAnsi(char32_t c) {
    if (c < 0x80) return static_cast<char>(c);
    if (c > 0xFFFF) return '?';
    const auto it = std::lower_bound(
        kReverse.begin(), kReverse.end(), ReverseEntry{c, 0},
        [](const ReverseEntry& a, const ReverseEntry& b) { return a.first < b.first; });
    if (it == kReverse.end() || it->first != c) return '?';
    return static_cast<char>(it->second);
}

// Decodes one character at `pos` and moves past it. A malformed sequence yields nothing and
// is skipped by its longest valid-looking start (one '?' for each such piece, as the Unicode
// standard recommends for replacement), so one bad byte never swallows the good text after it.
bool DecodeUtf8(std::string_view s, std::size_t& pos, char32_t& out) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    const unsigned char lead = byte(pos);
    if (lead < 0x80) {
        out = lead;
        ++pos;
        return true;
    }
    std::size_t length = 0;
    unsigned char low = 0x80;   // bounds of the second byte; they exclude overlong forms,
    unsigned char high = 0xBF;  // surrogates and anything beyond U+10FFFF
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        ++pos;
        return false;
    }
    char32_t c = lead & (0xFF >> (length + 1));
    std::size_t i = pos + 1;
    for (std::size_t n = 1; n < length; ++n, ++i) {
        if (i >= s.size()) {
            pos = i;
            return false;
        }
        const unsigned char b = byte(i);
        const unsigned char lo = n == 1 ? low : 0x80;
        const unsigned char hi = n == 1 ? high : 0xBF;
        if (b < lo || b > hi) {
            pos = i;
            return false;
        }
        c = (c << 6) | (b & 0x3F);
    }
    pos = i;
    out = c;
    return true;
}

// Characters Windows-1256 has no byte for, written the way text in it customarily writes
// them: Persian keyboards type U+06CC, which Windows-1256 text has always stored as the
// Arabic yeh (the two differ only in the dots of the initial and medial forms, which the
// label's font draws from the same letter); the heh with yeh above loses its small yeh,
// which Windows-1256 cannot place on a letter; digits are stored as ASCII digits.
char32_t CustomaryForm(char32_t c) {
    if (c == 0x06CC) return 0x064A;                              // Farsi yeh -> Arabic yeh
    if (c == 0x06C0) return 0x0647;                              // heh with yeh above -> heh
    if (c >= 0x06F0 && c <= 0x06F9) return U'0' + (c - 0x06F0);  // Persian digits
    if (c >= 0x0660 && c <= 0x0669) return U'0' + (c - 0x0660);  // Arabic-Indic digits
    return c;
}

}  // namespace

std::string AnsiToUtf8(std::string_view ansi) {
    std::string out;
    out.reserve(ansi.size() * 2);
    for (const char ch : ansi) AppendUtf8(out, FromAnsi(ch));
    return out;
}

std::u32string AnsiToUtf32(std::string_view ansi) {
    std::u32string out;
    out.reserve(ansi.size());
    for (const char ch : ansi) out += FromAnsi(ch);
    return out;
}

std::string Utf8ToAnsi(std::string_view utf8) {
    std::string out;
    out.reserve(utf8.size());
    std::size_t pos = 0;
    while (pos < utf8.size()) {
        char32_t c = 0;
        out += DecodeUtf8(utf8, pos, c) ? ToAnsi(c) : '?';
    }
    return out;
}

AnsiConversion Utf8ToAnsiExact(std::string_view utf8) {
    AnsiConversion result;
    result.ansi.reserve(utf8.size());
    std::size_t pos = 0;
    while (pos < utf8.size()) {
        ++result.column;
        char32_t c = 0;
        if (!DecodeUtf8(utf8, pos, c)) {
            result.ok = false;
            return result;
        }
        const char32_t form = CustomaryForm(c);
        const char byte = ToAnsi(form);
        // '?' stands for itself only when the text had one.
        if (byte == '?' && form != U'?') {
            result.ok = false;
            result.character = c;
            return result;
        }
        if (form != c) ++result.mapped;
        result.ansi += byte;
    }
    result.column = 0;
    return result;
}

}  // namespace platform
