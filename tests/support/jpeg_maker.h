#pragma once
// JPEG pictures made in the test with libjpeg itself: baseline or progressive, colour with or
// without subsampling, grayscale or CMYK, and scan bombs made from them.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <jpeglib.h>

namespace testsupport {

struct JpegRecipe {
    int width = 64;
    int height = 32;
    bool progressive = false;
    J_COLOR_SPACE colours = JCS_RGB;  // JCS_RGB, JCS_GRAYSCALE or JCS_CMYK
    bool subsampled = true;           // 4:2:0 chroma for colour pictures
    int quality = 90;
};

// A picture with a pattern in it, so that a decoder that gets pixels wrong shows.
inline std::string MakeJpeg(const JpegRecipe& recipe) {
    jpeg_compress_struct cinfo;
    jpeg_error_mgr errors;
    cinfo.err = jpeg_std_error(&errors);
    jpeg_create_compress(&cinfo);
    unsigned char* buffer = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&cinfo, &buffer, &size);
    cinfo.image_width = JDIMENSION(recipe.width);
    cinfo.image_height = JDIMENSION(recipe.height);
    cinfo.in_color_space = recipe.colours;
    cinfo.input_components = recipe.colours == JCS_GRAYSCALE ? 1
                             : recipe.colours == JCS_CMYK    ? 4
                                                             : 3;
    jpeg_set_defaults(&cinfo);
    jpeg_set_quality(&cinfo, recipe.quality, TRUE);
    if (recipe.colours == JCS_RGB && !recipe.subsampled)
        for (int i = 0; i < cinfo.num_components; ++i)
            cinfo.comp_info[i].h_samp_factor = cinfo.comp_info[i].v_samp_factor = 1;
    if (recipe.progressive) jpeg_simple_progression(&cinfo);
    jpeg_start_compress(&cinfo, TRUE);
    std::vector<JSAMPLE> row(std::size_t(recipe.width) * cinfo.input_components);
    for (int y = 0; y < recipe.height; ++y) {
        for (int x = 0; x < recipe.width; ++x)
            for (int c = 0; c < cinfo.input_components; ++c)
                row[std::size_t(x) * cinfo.input_components + c] = JSAMPLE(
                    (x * (c + 1) * 7 + y * (3 - c) * 5 + (x / 16 + y / 16) % 2 * 90) & 0xff);
        JSAMPROW rows[1] = {row.data()};
        jpeg_write_scanlines(&cinfo, rows, 1);
    }
    jpeg_finish_compress(&cinfo);
    jpeg_destroy_compress(&cinfo);
    std::string bytes(reinterpret_cast<const char*>(buffer), size);
    std::free(buffer);
    return bytes;
}

// How many start-of-scan markers the picture has.
inline int CountScans(const std::string& jpeg) {
    int scans = 0;
    for (std::size_t i = 0; i + 1 < jpeg.size(); ++i)
        scans += jpeg[i] == '\xFF' && jpeg[i + 1] == '\xDA';
    return scans;
}

// The picture with its last scan repeated until it has `scans` in all: libjpeg takes each
// repeat as one more scan (warning about the progression, not failing).
inline std::string WithScans(const std::string& jpeg, int scans) {
    const std::size_t last = jpeg.rfind("\xFF\xDA");
    const std::size_t end = jpeg.rfind("\xFF\xD9");
    std::string out = jpeg.substr(0, end);
    const std::string scan = jpeg.substr(last, end - last);
    for (int n = CountScans(jpeg); n < scans; ++n) out += scan;
    out += "\xFF\xD9";
    return out;
}

// The picture with another size in its frame header: the header is all a size check reads.
inline std::string WithDeclaredSize(std::string jpeg, int width, int height) {
    for (std::size_t i = 2; i + 8 < jpeg.size(); ++i) {
        const unsigned char marker = static_cast<unsigned char>(jpeg[i + 1]);
        if (jpeg[i] == '\xFF' && (marker == 0xC0 || marker == 0xC1 || marker == 0xC2)) {
            jpeg[i + 5] = char(height >> 8);
            jpeg[i + 6] = char(height & 0xFF);
            jpeg[i + 7] = char(width >> 8);
            jpeg[i + 8] = char(width & 0xFF);
            return jpeg;
        }
    }
    return {};
}

}  // namespace testsupport
