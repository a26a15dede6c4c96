#pragma once
// Which links from the server may be handed to the opener. The address file comes over plain
// HTTP, so its links are judged as the window shows them, after conversion from Windows-1256
// to Unicode: only an http or https link (scheme in any case) that shows where it goes opens.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lookup {

// A character that hides what a link is: a control, a format character or a separator
// (Unicode's general categories Cc, Cf, Zs, Zl and Zp). On the label it draws as nothing or
// as a space, or moves the text around it, while the browser takes it for part of the link.
struct HiddenCharacter {
    std::size_t column = 0;      // in characters of the link, from 1
    char32_t codePoint = 0;      // as Windows-1256 gives it
    const char* name = nullptr;  // its Unicode name or name alias; none for most controls
};

// Why a link (Windows-1256, as a line of the address file gives it, its line feed included)
// opens or not.
struct LinkVerdict {
    bool webScheme = false;  // it starts with http:// or https://, in any case
    bool emptyAfterScheme = false;
    bool userInfo = false;  // user information before the host: "http://a@evil.example/"
    // Every character after the scheme that hides what the link is, the line feed that ends
    // the line excepted.
    std::vector<HiddenCharacter> hidden;

    bool Opens() const { return webScheme && !emptyAfterScheme && !userInfo && hidden.empty(); }
};

LinkVerdict JudgeLink(std::string_view link);

// Whether a link from the server may be handed to the opener.
bool OpensSafely(std::string_view link);

// The link to hand to the opener: the link as its line gives it, without the line end, when
// it opens safely; nothing otherwise. Its label and its stored value keep the line end.
std::optional<std::string> LinkToOpen(std::string_view link);

// Whether a character is of the categories Cc, Cf, Zs, Zl or Zp; exact for every character
// Windows-1256 has, which is all a link can hold.
bool IsControlFormatOrSeparator(char32_t c);

// Its Unicode name (or, for a control, its name alias) when it is one of those characters and
// has one; nullptr otherwise.
const char* HiddenCharacterName(char32_t c);

}  // namespace lookup
