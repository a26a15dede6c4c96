#pragma once
// The tool's commands; each returns the process's exit status.
#include <optional>
#include <string>

namespace publish {

// Exit statuses: no problem; a problem in the text or the file; something could not be read
// or written.
inline constexpr int kClean = 0;
inline constexpr int kProblems = 1;
inline constexpr int kUnreadable = 2;

// make: the five lines of `input` ("-" for standard input) as the address file `out`.
int Make(const std::string& input, const std::string& out);
// check: what the window shows and opens for `file`, and what is wrong with it.
int Check(const std::string& file, bool json);
// preview: the window after a run has read `file`, with the banner when one is given.
int Preview(const std::string& file, const std::optional<std::string>& banner,
            const std::string& png);

}  // namespace publish
