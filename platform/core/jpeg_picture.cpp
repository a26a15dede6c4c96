#include "platform/core/jpeg_picture.h"

#include <algorithm>
#include <climits>
#include <csetjmp>
#include <cstdio>
#include <cstring>

// jpeglib.h needs FILE and size_t declared first.
#include <jpeglib.h>

namespace platform {

namespace {

// libjpeg reports fatal errors through a callback that must not return: it jumps back to
// the decode's set-up point. Only C structures live between the two, so no destructor is
// skipped.
struct ErrorManager {
    jpeg_error_mgr base;
    std::jmp_buf jump;
    JpegError error = JpegError::Corrupt;
};

struct ProgressMonitor {
    jpeg_progress_mgr base;
    ErrorManager* errors = nullptr;
    int maxScans = 0;
    const std::atomic<bool>* stop = nullptr;
};

[[noreturn]] void Bail(j_common_ptr cinfo, JpegError error) {
    auto* errors = reinterpret_cast<ErrorManager*>(cinfo->err);
    errors->error = error;
    std::longjmp(errors->jump, 1);
}

[[noreturn]] void OnFatalError(j_common_ptr cinfo) {
    auto* errors = reinterpret_cast<ErrorManager*>(cinfo->err);
    Bail(cinfo, errors->error == JpegError::None ? JpegError::Corrupt : errors->error);
}

// Warnings (a damaged or cut-off picture) are neither shown nor fatal.
void IgnoreMessage(j_common_ptr, int) {}
void IgnoreOutput(j_common_ptr) {}

// Called by libjpeg while it consumes scans and rows: a scan bomb is refused at its first
// scan over the limit, and a stop request ends the work at once.
void OnProgress(j_common_ptr cinfo) {
    auto* monitor = reinterpret_cast<ProgressMonitor*>(cinfo->progress);
    if (monitor->stop != nullptr && monitor->stop->load()) Bail(cinfo, JpegError::Stopped);
    const auto* decompress = reinterpret_cast<j_decompress_ptr>(cinfo);
    if (decompress->input_scan_number > monitor->maxScans) Bail(cinfo, JpegError::TooManyScans);
}

std::uint64_t RoundUp(std::uint64_t value, std::uint64_t multiple) {
    return (value + multiple - 1) / multiple * multiple;
}

// What JpegBounds counts, from a header libjpeg has read.
std::uint64_t WorkingMemory(const jpeg_decompress_struct& cinfo) {
    std::uint64_t bytes = std::uint64_t(cinfo.image_width) * cinfo.image_height * 4;
    // One scan holding every component decodes row by row; otherwise libjpeg keeps every
    // block's coefficients until the last scan is in.
    if (cinfo.progressive_mode || cinfo.comps_in_scan < cinfo.num_components) {
        for (int i = 0; i < cinfo.num_components; ++i) {
            const jpeg_component_info& component = cinfo.comp_info[i];
            bytes += RoundUp(component.width_in_blocks, component.h_samp_factor) *
                     RoundUp(component.height_in_blocks, component.v_samp_factor) * sizeof(JBLOCK);
        }
    }
    return bytes;
}

bool HasJpegExtension(const std::string& fileName) {
    std::string lower = fileName;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return char(c >= 'A' && c <= 'Z' ? c + 32 : c); });
    const auto endsWith = [&](const char* suffix) {
        const std::size_t n = std::strlen(suffix);
        return lower.size() >= n && lower.compare(lower.size() - n, n, suffix) == 0;
    };
    return endsWith(".jpg") || endsWith(".jpeg");
}

// The decode proper. Plain locals only between setjmp and every longjmp: the C++ objects it
// fills (the picture, the row) are made before the jump point and survive it.
JpegError Decode(const std::uint8_t* data, std::size_t size, int keepWidth, int keepHeight,
                 const JpegBounds& bounds, const std::atomic<bool>* stop, DecodedPicture& picture,
                 std::vector<JSAMPLE>& row, bool headerOnly, std::uint64_t* workingMemory) {
    jpeg_decompress_struct cinfo;
    ErrorManager errors;
    ProgressMonitor monitor;
    cinfo.err = jpeg_std_error(&errors.base);
    errors.base.error_exit = OnFatalError;
    errors.base.emit_message = IgnoreMessage;
    errors.base.output_message = IgnoreOutput;
    errors.error = JpegError::None;
    jpeg_create_decompress(&cinfo);
    monitor.base.progress_monitor = OnProgress;
    monitor.errors = &errors;
    monitor.maxScans = bounds.maxScans;
    monitor.stop = stop;
    cinfo.progress = &monitor.base;
    // libjpeg's own allocator refuses more than the budget as well.
    cinfo.mem->max_memory_to_use = long(std::min<std::uint64_t>(bounds.memoryBudget, LONG_MAX));

    if (setjmp(errors.jump) != 0) {
        jpeg_destroy_decompress(&cinfo);
        return errors.error == JpegError::None ? JpegError::Corrupt : errors.error;
    }
    jpeg_mem_src(&cinfo, data, static_cast<unsigned long>(size));
    if (jpeg_read_header(&cinfo, TRUE) != JPEG_HEADER_OK)
        Bail((j_common_ptr)&cinfo, JpegError::NotJpeg);
    const std::uint64_t needed = WorkingMemory(cinfo);
    if (workingMemory != nullptr) *workingMemory = needed;
    if (headerOnly) {
        jpeg_destroy_decompress(&cinfo);
        return JpegError::None;
    }
    if (needed > bounds.memoryBudget) Bail((j_common_ptr)&cinfo, JpegError::OverBudget);

    // CMYK (as Adobe writes it, inverted) is turned into RGB below, as Qt's reader does.
    const bool cmyk = cinfo.jpeg_color_space == JCS_CMYK || cinfo.jpeg_color_space == JCS_YCCK;
    cinfo.out_color_space = cmyk ? JCS_CMYK : JCS_RGB;
    jpeg_start_decompress(&cinfo);
    const int width = std::min<int>(int(cinfo.output_width), keepWidth);
    const int height = std::min<int>(int(cinfo.output_height), keepHeight);
    const int channels = cinfo.output_components;
    row.resize(std::size_t(cinfo.output_width) * channels);
    picture.width = width;
    picture.height = height;
    picture.pixels.resize(std::size_t(width) * height);
    for (int y = 0; y < height; ++y) {
        JSAMPROW rows[1] = {row.data()};
        if (jpeg_read_scanlines(&cinfo, rows, 1) != 1)
            Bail((j_common_ptr)&cinfo, JpegError::Corrupt);
        std::uint32_t* out = picture.pixels.data() + std::size_t(y) * width;
        const JSAMPLE* in = row.data();
        for (int x = 0; x < width; ++x, in += channels) {
            std::uint32_t r, g, b;
            if (cmyk) {
                const std::uint32_t k = in[3];
                r = k * in[0] / 255;
                g = k * in[1] / 255;
                b = k * in[2] / 255;
            } else {
                r = in[0];
                g = in[1];
                b = in[2];
            }
            out[x] = 0xff000000u | r << 16 | g << 8 | b;
        }
    }
    // The rows below the kept part are never decoded.
    jpeg_destroy_decompress(&cinfo);
    return JpegError::None;
}

}  // namespace

std::uint64_t JpegWorkingMemory(const std::uint8_t* data, std::size_t size) {
    DecodedPicture picture;
    std::vector<JSAMPLE> row;
    std::uint64_t bytes = 0;
    if (Decode(data, size, 0, 0, {}, nullptr, picture, row, true, &bytes) != JpegError::None)
        return 0;
    return bytes;
}

JpegResult DecodeJpeg(const std::uint8_t* data, std::size_t size, int keepWidth, int keepHeight,
                      const JpegBounds& bounds, const std::atomic<bool>* stop) {
    JpegResult result;
    std::vector<JSAMPLE> row;
    // A JPEG starts with its start-of-image marker and the next marker.
    if (size < 3 || data[0] != 0xFF || data[1] != 0xD8 || data[2] != 0xFF) {
        result.error = JpegError::NotJpeg;
        return result;
    }
    result.error = Decode(data, size, keepWidth, keepHeight, bounds, stop, result.picture, row,
                          false, nullptr);
    if (result.error != JpegError::None) result.picture = {};
    return result;
}

DecodedPicture ReadBannerPicture(SharedFile& file, int keepWidth, int keepHeight,
                                 const std::atomic<bool>* stop) {
    const std::int64_t size = file.SeekToEnd();
    if (size < 0 || size > kMaxBannerFileBytes || !file.Rewind()) return {};
    std::vector<std::uint8_t> data(static_cast<std::size_t>(size));
    std::size_t got = 0;
    while (got < data.size()) {
        const std::int64_t n =
            file.Read(reinterpret_cast<char*>(data.data()) + got, data.size() - got);
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    return DecodeJpeg(data.data(), got, keepWidth, keepHeight, {}, stop).picture;
}

DecodedPicture ReadBannerPicture(const std::string& fileName, int keepWidth, int keepHeight,
                                 const std::atomic<bool>* stop) {
    if (!HasJpegExtension(fileName)) return {};
    SharedFile file = SharedFile::OpenForReading(fileName);
    if (!file.IsOpen()) return {};
    return ReadBannerPicture(file, keepWidth, keepHeight, stop);
}

}  // namespace platform
