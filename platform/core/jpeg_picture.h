#pragma once
// JPEG pictures decoded with libjpeg(-turbo) itself, off the UI thread and within bounds a
// hostile file cannot stretch: a number of progressive scans, a working-memory budget checked
// before any pixel is decoded, and a stop flag checked while it decodes.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/core/files.h"

namespace platform {

// Pixels as 0xffRRGGBB, row after row (the layout of QImage::Format_RGB32).
struct DecodedPicture {
    int width = 0;
    int height = 0;
    std::vector<std::uint32_t> pixels;

    bool IsNull() const { return pixels.empty(); }
};

struct JpegBounds {
    // libjpeg-turbo's own limit for progressive scans (TJFLAG_LIMITSCANS).
    int maxScans = 500;
    // What decoding may take: the whole picture's pixels at 4 bytes each and, where the
    // picture has more than one scan, the coefficient buffer libjpeg keeps for all of it
    // (128 bytes per 8 x 8 block of each component).
    std::uint64_t memoryBudget = 64ull << 20;
};

enum class JpegError { None, NotJpeg, Corrupt, TooManyScans, OverBudget, Stopped };

struct JpegResult {
    DecodedPicture picture;
    JpegError error = JpegError::None;
};

// The working memory a picture with this header needs, as JpegBounds counts it; 0 when the
// bytes hold no readable JPEG header.
std::uint64_t JpegWorkingMemory(const std::uint8_t* data, std::size_t size);

// Decodes the top-left part of a JPEG, at most keepWidth x keepHeight pixels. Decoder
// warnings are ignored, so a damaged picture comes as far as it decodes (libjpeg fills the
// rest); a fatal error, a bound or the stop flag refuses it. `stop` may be null.
JpegResult DecodeJpeg(const std::uint8_t* data, std::size_t size, int keepWidth, int keepHeight,
                      const JpegBounds& bounds = {}, const std::atomic<bool>* stop = nullptr);

// The largest banner file that is read at all; the demo's is 20 KB.
inline constexpr std::int64_t kMaxBannerFileBytes = 16 << 20;

// The banner file: a JPEG by its name (".jpg", ".jpeg", any case; the format is never taken
// from the content), at most kMaxBannerFileBytes, starting with the JPEG markers, decoded
// within the default bounds. A null picture when it is none of that.
DecodedPicture ReadBannerPicture(const std::string& fileName, int keepWidth, int keepHeight,
                                 const std::atomic<bool>* stop = nullptr);
// The same from a file already open (a download's own), read from its start.
DecodedPicture ReadBannerPicture(SharedFile& file, int keepWidth, int keepHeight,
                                 const std::atomic<bool>* stop = nullptr);

}  // namespace platform
