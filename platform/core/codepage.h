#pragma once
// The program's 8-bit text (status texts, the address file, links) is in the Windows-1256
// ANSI code page; the system speaks UTF-8.
#include <string>
#include <string_view>

namespace platform {

// Converts Windows-1256 bytes to UTF-8. Every byte maps; NUL bytes are kept.
std::string AnsiToUtf8(std::string_view ansi);

// Converts UTF-8 to Windows-1256; characters the code page lacks become '?'.
std::string Utf8ToAnsi(std::string_view utf8);

}  // namespace platform
