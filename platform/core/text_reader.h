#pragma once
// A reader with the text-mode rules the address file is read by (fopen "r" and fgets of the
// C runtime the program was made for): every CR byte is removed, the first Ctrl-Z ends the
// file, and one read returns at most a given number of bytes, up to and including the next
// line feed.
#include <optional>
#include <string>

#include "platform/core/files.h"

namespace platform {

class TextModeReader {
public:
    // Read only; shared for reading and writing but not for deletion.
    static TextModeReader Open(const std::string& path);
    // Reads a file already open from its start, keeping its sharing; closed when it cannot
    // be rewound.
    static TextModeReader FromStart(SharedFile file);
    // Reads bytes already in memory by the same rules: a file that was checked as a whole
    // (its signature) is read from those very bytes, not from a file that may have changed.
    static TextModeReader FromBytes(std::string bytes);

    bool IsOpen() const { return file_.IsOpen() || memory_.has_value(); }

    // One fgets with a buffer of maxBytes + 1: the bytes read, NULs included, or nothing at
    // the end of the file (or on a read error).
    std::optional<std::string> ReadLine(std::size_t maxBytes = 127);

    void Close() {
        file_.Close();
        memory_.reset();
    }

private:
    bool Fill();
    // Bytes of the source, as SharedFile::Read gives them.
    std::int64_t ReadSource(char* buffer, std::size_t size);
    SharedFile file_;
    std::optional<std::string> memory_;
    std::size_t memoryAt_ = 0;
    char buffer_[4096];
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
    bool atEnd_ = false;
};

}  // namespace platform
