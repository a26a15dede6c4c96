#pragma once
// The program's 8-bit text (status texts, the address file, links) is in the Windows-1256
// ANSI code page; the system speaks UTF-8.
#include <cstddef>
#include <string>
#include <string_view>

namespace platform {

// Converts Windows-1256 bytes to UTF-8. Every byte maps; NUL bytes are kept.
std::string AnsiToUtf8(std::string_view ansi);

// Converts Windows-1256 bytes to Unicode characters, one for each byte.
std::u32string AnsiToUtf32(std::string_view ansi);

// Converts UTF-8 to Windows-1256; characters the code page lacks become '?'.
std::string Utf8ToAnsi(std::string_view utf8);

// Text for a file the program reads (the address file), converted with nothing lost
// silently: a character Windows-1256 has only in another customary form (the Persian yeh as
// the Arabic one, Persian and Arabic-Indic digits as ASCII ones) takes that form; any other
// character it lacks, or a malformed UTF-8 sequence, stops the conversion.
struct AnsiConversion {
    std::string ansi;  // the converted text, when ok
    bool ok = true;
    std::size_t column = 0;  // where it stopped: characters from the start, from 1
    char32_t character = 0;  // the character without a form; 0 for malformed UTF-8
    std::size_t mapped = 0;  // how many characters took their customary form
};
AnsiConversion Utf8ToAnsiExact(std::string_view utf8);

}  // namespace platform
