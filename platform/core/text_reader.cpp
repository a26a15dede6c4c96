#include "platform/core/text_reader.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace platform {

TextModeReader TextModeReader::Open(const std::string& path) {
    TextModeReader reader;
    reader.file_ = SharedFile::OpenForReading(path);
    return reader;
}

TextModeReader TextModeReader::FromStart(SharedFile file) {
    TextModeReader reader;
    if (file.Rewind()) reader.file_ = std::move(file);
    return reader;
}

TextModeReader TextModeReader::FromBytes(std::string bytes) {
    TextModeReader reader;
    reader.bytes_ = std::move(bytes);
    return reader;
}

std::int64_t TextModeReader::ReadSource(char* buffer, std::size_t size) {
    if (!bytes_) return file_.Read(buffer, size);
    const std::size_t n = std::min(size, bytes_->size() - bytesRead_);
    std::memcpy(buffer, bytes_->data() + bytesRead_, n);
    bytesRead_ += n;
    return static_cast<std::int64_t>(n);
}

// Refills the buffer with the next bytes of the stream as the program sees it: CRs taken
// out, nothing from the first Ctrl-Z on. False when nothing is left.
bool TextModeReader::Fill() {
    begin_ = 0;
    end_ = 0;
    while (!atEnd_) {
        const std::int64_t n = ReadSource(buffer_, sizeof buffer_);
        if (n <= 0) {
            // A read error ends the stream the same way the end of the file does.
            atEnd_ = true;
            break;
        }
        char* last = buffer_ + n;
        if (char* eof = static_cast<char*>(std::memchr(buffer_, 0x1A, n))) {
            last = eof;
            atEnd_ = true;
        }
        last = std::remove(buffer_, last, '\r');
        end_ = static_cast<std::size_t>(last - buffer_);
        if (end_ > 0) return true;
    }
    return false;
}

std::optional<std::string> TextModeReader::ReadLine(std::size_t maxBytes) {
    if (!IsOpen()) return std::nullopt;
    std::string line;
    while (line.size() < maxBytes) {
        if (begin_ == end_ && !Fill()) break;
        const char* start = buffer_ + begin_;
        const std::size_t available = std::min(maxBytes - line.size(), end_ - begin_);
        const auto* lf = static_cast<const char*>(std::memchr(start, '\n', available));
        const std::size_t take = lf ? static_cast<std::size_t>(lf - start) + 1 : available;
        line.append(start, take);
        begin_ += take;
        if (lf) return line;
    }
    // A one-byte fgets buffer gives an empty string even at the end; otherwise no bytes
    // means the end.
    if (line.empty() && maxBytes > 0) return std::nullopt;
    return line;
}

}  // namespace platform
