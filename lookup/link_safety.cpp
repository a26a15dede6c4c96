#include "lookup/link_safety.h"

#include <algorithm>
#include <array>

#include "platform/core/codepage.h"

namespace lookup {

namespace {

struct NamedCharacter {
    char32_t codePoint;
    const char* name;
};

// The characters of Windows-1256 of the categories Zs and Cf, with their names; it has none
// of Zl or Zp, and its controls are those of ASCII. tests/widget/link_safety_test.cpp checks
// the table against Qt's character data.
constexpr std::array<NamedCharacter, 7> kSeparatorsAndFormats = {{
    {0x0020, "SPACE"},
    {0x00A0, "NO-BREAK SPACE"},
    {0x00AD, "SOFT HYPHEN"},
    {0x200C, "ZERO WIDTH NON-JOINER"},
    {0x200D, "ZERO WIDTH JOINER"},
    {0x200E, "LEFT-TO-RIGHT MARK"},
    {0x200F, "RIGHT-TO-LEFT MARK"},
}};

// The controls a line of text is likely to hold, by their name aliases: Unicode names no
// control itself.
constexpr std::array<NamedCharacter, 8> kControlNames = {{
    {0x0000, "NULL"},
    {0x0009, "CHARACTER TABULATION"},
    {0x000A, "LINE FEED"},
    {0x000B, "LINE TABULATION"},
    {0x000C, "FORM FEED"},
    {0x000D, "CARRIAGE RETURN"},
    {0x001B, "ESCAPE"},
    {0x007F, "DELETE"},
}};

bool IsControl(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

template <std::size_t N>
const NamedCharacter* Find(const std::array<NamedCharacter, N>& table, char32_t c) {
    const auto it = std::find_if(table.begin(), table.end(),
                                 [c](const NamedCharacter& entry) { return entry.codePoint == c; });
    return it == table.end() ? nullptr : &*it;
}

// The length of the link's scheme with its "//", 0 when it is neither http nor https.
std::size_t WebSchemeLength(std::string_view link) {
    for (std::string_view scheme : {std::string_view("http://"), std::string_view("https://")}) {
        if (link.size() < scheme.size()) continue;
        if (std::equal(scheme.begin(), scheme.end(), link.begin(), [](char want, char c) {
                return want == (c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c);
            }))
            return scheme.size();
    }
    return 0;
}

}  // namespace

bool IsControlFormatOrSeparator(char32_t c) {
    return IsControl(c) || Find(kSeparatorsAndFormats, c) != nullptr;
}

const char* HiddenCharacterName(char32_t c) {
    if (const NamedCharacter* entry = Find(kSeparatorsAndFormats, c)) return entry->name;
    if (const NamedCharacter* entry = Find(kControlNames, c)) return entry->name;
    return nullptr;
}

LinkVerdict JudgeLink(std::string_view link) {
    LinkVerdict verdict;
    const std::size_t scheme = WebSchemeLength(link);
    if (scheme == 0) return verdict;
    verdict.webScheme = true;
    std::string_view tail = link.substr(scheme);
    // The line feed that ends the address file's line is part of the value, not of the link.
    if (!tail.empty() && tail.back() == '\n') tail.remove_suffix(1);
    verdict.emptyAfterScheme = tail.empty();
    // One character for each byte: columns in characters are columns in bytes.
    const std::u32string characters = platform::AnsiToUtf32(tail);
    for (std::size_t i = 0; i < characters.size(); ++i) {
        const char32_t c = characters[i];
        if (IsControlFormatOrSeparator(c))
            verdict.hidden.push_back({scheme + i + 1, c, HiddenCharacterName(c)});
    }
    // The label shows "http://kelmora.example..." while the browser goes to the host after
    // the "@".
    const std::string_view authority = tail.substr(0, tail.find_first_of("/?#"));
    verdict.userInfo = authority.find('@') != std::string_view::npos;
    return verdict;
}

bool OpensSafely(std::string_view link) { return JudgeLink(link).Opens(); }

std::optional<std::string> LinkToOpen(std::string_view link) {
    if (!OpensSafely(link)) return std::nullopt;
    // A link that opens ends in at most the line feed: a CR, or a second line feed, is a
    // control inside it.
    if (!link.empty() && link.back() == '\n') link.remove_suffix(1);
    return std::string(link);
}

}  // namespace lookup
