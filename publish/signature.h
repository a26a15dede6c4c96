#pragma once
// The signature beside an address file, as the program will judge it.
#include <cstddef>
#include <optional>
#include <string>

namespace publish {

struct SignatureReport {
    // What the program makes of FILE.minisig next to FILE: "valid", or in a build with keys
    // one of "missing", "unknown key", "does not verify", "too old", "from the future",
    // "names another file", "no timestamp", "malformed", "too large", "cannot be checked";
    // "not checked" in a build without signing keys, which asks for no signature.
    std::string status;
    // Anything but "valid" and "not checked" is a problem, since the program would show
    // "Erorr" for the file: where in FILE.minisig (line 1 for the file as a whole) and what
    // to do.
    struct Problem {
        std::string file;
        int line = 1;
        std::string message;
    };
    std::optional<Problem> problem;
};

SignatureReport CheckSignature(const std::string& file);
// ": " and why the last read or write failed (strerror of errno), or nothing when no reason
// is known: for "cannot be read" and "cannot be written".
std::string FailureReason();

// At most `limit` bytes of a file and whether there was more; none when it cannot be read.
std::optional<std::string> ReadUpTo(const std::string& path, std::size_t limit, bool& more);

}  // namespace publish
