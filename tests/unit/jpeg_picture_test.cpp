// The banner's decoder: what it refuses before decoding (too many scans, more working memory
// than the budget), what it decodes, and that a stop request ends a decode at once.
#include "platform/core/jpeg_picture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>

#include "tests/support/jpeg_maker.h"

namespace {

using platform::JpegError;
using testsupport::JpegRecipe;
using testsupport::MakeJpeg;

platform::JpegResult Decode(const std::string& jpeg, const std::atomic<bool>* stop = nullptr) {
    return platform::DecodeJpeg(reinterpret_cast<const std::uint8_t*>(jpeg.data()), jpeg.size(),
                                473, 65, {}, stop);
}

std::uint64_t WorkingMemory(const std::string& jpeg) {
    return platform::JpegWorkingMemory(reinterpret_cast<const std::uint8_t*>(jpeg.data()),
                                       jpeg.size());
}

constexpr std::uint64_t kMiB = 1 << 20;

struct BoundCase {
    const char* name;
    std::string jpeg;
    JpegError expected;
};

// Big pictures are made small and given a big frame header: the bounds are checked on the
// header alone, before any pixel is decoded.
std::string Declared(JpegRecipe recipe, int width, int height) {
    return testsupport::WithDeclaredSize(MakeJpeg(recipe), width, height);
}

TEST(JpegPictureTest, BoundsAreCheckedBeforeAnyPixelIsDecoded) {
    const JpegRecipe progressive{.progressive = true};
    const JpegRecipe progressive444{.progressive = true, .subsampled = false};
    const JpegRecipe progressiveCmyk{.progressive = true, .colours = JCS_CMYK};
    const JpegRecipe baseline{};
    const std::string small = MakeJpeg(progressive);
    const BoundCase cases[] = {
        {"500 scans", testsupport::WithScans(small, 500), JpegError::None},
        {"501 scans", testsupport::WithScans(small, 501), JpegError::TooManyScans},
        {"20000 scans", testsupport::WithScans(small, 20000), JpegError::TooManyScans},
        // 4 bytes a pixel: 4096 x 4096 is the budget exactly.
        {"baseline at the budget", Declared(baseline, 4096, 4096), JpegError::None},
        {"baseline over the budget", Declared(baseline, 4096, 4097), JpegError::OverBudget},
        // Plus 128 bytes a block a component: 6 more bytes a pixel at 4:4:4, 3 at 4:2:0.
        {"progressive 4:4:4 at the budget", Declared(progressive444, 2560, 2560), JpegError::None},
        {"progressive 4:4:4 over the budget", Declared(progressive444, 2600, 2600),
         JpegError::OverBudget},
        {"progressive 4:2:0 under the budget", Declared(progressive, 3000, 3000), JpegError::None},
        {"progressive 4:2:0 over the budget", Declared(progressive, 3100, 3100),
         JpegError::OverBudget},
        {"progressive colour 4096 x 4096", Declared(progressive444, 4096, 4096),
         JpegError::OverBudget},
        {"progressive CMYK 4096 x 4096", Declared(progressiveCmyk, 4096, 4096),
         JpegError::OverBudget},
        {"progressive CMYK 16384 x 1024", Declared(progressiveCmyk, 16384, 1024),
         JpegError::OverBudget},
    };
    for (const BoundCase& c : cases) {
        ASSERT_FALSE(c.jpeg.empty()) << c.name;
        const auto begin = std::chrono::steady_clock::now();
        const platform::JpegResult result = Decode(c.jpeg);
        const auto took = std::chrono::steady_clock::now() - begin;
        EXPECT_EQ(result.error, c.expected) << c.name;
        EXPECT_EQ(result.picture.IsNull(), c.expected != JpegError::None) << c.name;
        if (c.expected != JpegError::None) {
            EXPECT_LT(took, std::chrono::milliseconds(500)) << c.name << ": refused late";
        }
    }
}

TEST(JpegPictureTest, WorkingMemoryCountsPixelsAndTheCoefficientBuffer) {
    // 4:4:4, 3 components of 64 x 64 blocks: 3 x 4096 x 128 bytes beside 4 bytes a pixel.
    const JpegRecipe progressive444{
        .width = 512, .height = 512, .progressive = true, .subsampled = false};
    EXPECT_EQ(WorkingMemory(MakeJpeg(progressive444)), 512u * 512 * 4 + 3u * 4096 * 128);
    const JpegRecipe baseline{.width = 512, .height = 512};
    EXPECT_EQ(WorkingMemory(MakeJpeg(baseline)), 512u * 512 * 4);
    EXPECT_EQ(WorkingMemory("not a picture"), 0u);
    // CMYK: four full-size components of 512 x 512 blocks.
    EXPECT_EQ(
        WorkingMemory(Declared(JpegRecipe{.progressive = true, .colours = JCS_CMYK}, 4096, 4096)),
        64 * kMiB + 4 * 512 * 512 * 128);
}

TEST(JpegPictureTest, KeepsOnlyTheTopLeftPartAndDecodesEveryKind) {
    const struct {
        const char* name;
        JpegRecipe recipe;
    } cases[] = {
        {"baseline", {.width = 800, .height = 120}},
        {"progressive", {.width = 300, .height = 40, .progressive = true}},
        {"grayscale", {.width = 100, .height = 100, .colours = JCS_GRAYSCALE}},
        {"CMYK", {.width = 500, .height = 70, .colours = JCS_CMYK}},
    };
    for (const auto& c : cases) {
        const platform::JpegResult result = Decode(MakeJpeg(c.recipe));
        ASSERT_EQ(result.error, JpegError::None) << c.name;
        EXPECT_EQ(result.picture.width, std::min(c.recipe.width, 473)) << c.name;
        EXPECT_EQ(result.picture.height, std::min(c.recipe.height, 65)) << c.name;
        ASSERT_EQ(result.picture.pixels.size(),
                  std::size_t(result.picture.width) * result.picture.height);
        for (std::uint32_t pixel : result.picture.pixels)
            ASSERT_EQ(pixel >> 24, 0xffu) << c.name << ": not opaque";
    }
}

TEST(JpegPictureTest, WhatIsNoPictureIsRefusedAndADamagedOneShowsAsFarAsItDecodes) {
    const std::string jpeg = MakeJpeg({.width = 473, .height = 65});
    const std::size_t frame = jpeg.find("\xFF\xC0");
    ASSERT_NE(frame, std::string::npos);
    const struct {
        const char* name;
        std::string bytes;
        JpegError expected;
    } cases[] = {
        {"a PNG", std::string("\x89PNG\r\n\x1a\n", 8) + std::string(100, 'x'), JpegError::NotJpeg},
        {"empty", "", JpegError::NotJpeg},
        {"two bytes", "\xFF\xD8", JpegError::NotJpeg},
        {"truncated before the frame header", jpeg.substr(0, frame), JpegError::Corrupt},
        {"truncated in its scan", jpeg.substr(0, jpeg.size() / 2), JpegError::None},
    };
    for (const auto& c : cases) EXPECT_EQ(Decode(c.bytes).error, c.expected) << c.name;
}

TEST(JpegPictureTest, AStopRequestEndsTheDecodeAtOnce) {
    std::atomic<bool> stop{true};
    const std::string bomb = testsupport::WithScans(MakeJpeg({.progressive = true}), 400);
    EXPECT_EQ(Decode(bomb, &stop).error, JpegError::Stopped);
    stop = false;
    EXPECT_EQ(Decode(bomb, &stop).error, JpegError::None);
}

}  // namespace
