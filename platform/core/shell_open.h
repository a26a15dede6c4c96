#pragma once
// Opening a link or file with the desktop's default handler.
#include <string>
#include <string_view>

namespace platform {

// Hands an 8-bit (Windows-1256) link to the desktop's opener (xdg-open, found on PATH) as its
// one argument, converted to UTF-8: started directly, detached, never waited for, no zombie
// left. False when no opener could be started; callers ignore the result.
bool ShellOpen(std::string_view ansiLink);

}  // namespace platform
