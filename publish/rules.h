#pragma once
// What can be wrong with the lines of an address file, judged in the window's own fonts and
// sizes: shared by make (before it writes) and check (on a file as it is).
#include <optional>
#include <string>
#include <vector>

namespace vashelo {
class MainWindow;
}

namespace publish {

// The longest line a single read takes whole, with its line end.
inline constexpr std::size_t kLongestLine = 126;

enum class Severity { Error, Warning };

struct Problem {
    int line;  // from 1
    Severity severity;
    std::string message;
};

// The problems of the file's lines (Windows-1256, each without its CR LF or LF), in line
// order. `window` gives the labels' fonts and sizes; it is not changed.
std::vector<Problem> LineProblems(const std::vector<std::string>& lines,
                                  const vashelo::MainWindow& window);

// A file written in another encoding than Windows-1256, the likeliest mistake: UTF-16 (a byte
// order mark, or NUL bytes every other byte) or UTF-8 (valid, with a multi-byte sequence).
// The problem names the encoding and the fix; `made` is for make's input, which must be UTF-8,
// and check's file otherwise.
std::optional<Problem> EncodingProblem(const std::string& bytes, bool made);

// The lines of a file as its author sees them: split at LF, one CR before each LF taken as
// part of the line end, no line after a final line end.
std::vector<std::string> SplitLines(const std::string& text);

}  // namespace publish
