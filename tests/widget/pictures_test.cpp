// Pictures read as the format they are, and the PNG preload that decodes them ahead.
#include "platform/gui/pictures.h"

#include <gtest/gtest.h>

#include <QBuffer>
#include <QFile>
#include <QTemporaryDir>
#include <thread>

#include "platform/core/jpeg_picture.h"
#include "tests/support/jpeg_maker.h"

namespace {

QImage Sample(int width, int height, QRgb colour) {
    QImage image(width, height, QImage::Format_RGB32);
    image.fill(colour);
    image.setPixel(0, 0, qRgb(1, 2, 3));
    return image;
}

class PicturesTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(dir.isValid()); }
    QString Write(const QString& name, const QImage& image, const char* format = "PNG") {
        const QString path = dir.filePath(name);
        EXPECT_TRUE(image.save(path, format));
        return path;
    }
    QTemporaryDir dir;
};

TEST_F(PicturesTest, PreloadHandsOutEachPictureOnceThenReadsItAgain) {
    const QImage red = Sample(40, 30, qRgb(200, 0, 0));
    const QImage blue = Sample(7, 9, qRgb(0, 0, 200));
    const QString first = Write("first.png", red);
    const QString second = Write("second.png", blue);
    const QString other = Write("other.png", blue);
    platform::PngPreload preload({first, second});

    QImage taken;
    ASSERT_TRUE(preload.Take(second, taken));
    EXPECT_EQ(taken.convertToFormat(QImage::Format_RGB32), blue);
    EXPECT_FALSE(preload.Take(second, taken)) << "handed out twice";
    EXPECT_FALSE(preload.Take(other, taken)) << "never preloaded";

    // ReadPng takes from the running preload, and reads the file itself otherwise.
    EXPECT_EQ(platform::ReadPng(first).convertToFormat(QImage::Format_RGB32), red);
    EXPECT_EQ(platform::ReadPng(first).convertToFormat(QImage::Format_RGB32), red);
    EXPECT_EQ(platform::ReadPng(other).convertToFormat(QImage::Format_RGB32), blue);
}

// The image plugins this process has loaded, from its memory map.
QStringList LoadedImagePlugins() {
    QFile maps(QStringLiteral("/proc/self/maps"));
    if (!maps.open(QIODevice::ReadOnly)) return {QStringLiteral("unreadable")};
    QStringList plugins;
    for (const QByteArray& line : maps.readAll().split('\n')) {
        const int at = line.indexOf("/imageformats/");
        if (at >= 0) plugins.append(QString::fromLatin1(line.mid(at + 14)));
    }
    plugins.removeDuplicates();
    return plugins;
}

TEST_F(PicturesTest, KnownFormatsLoadNoImagePlugin) {
    // Nothing here may write a picture first: Qt's writer loads the plugins too.
    const QString missing = dir.filePath("missing.png");
    ASSERT_EQ(LoadedImagePlugins(), QStringList());
    platform::PngPreload preload({missing});
    EXPECT_TRUE(platform::ReadPng(missing).isNull());
    EXPECT_EQ(platform::ReadPng(QStringLiteral(VASHELO_SKIN_FILE)).size(), QSize(599, 414));
    // Qt would otherwise load webp, svg, tiff and the rest to ask each about the format.
    EXPECT_EQ(LoadedImagePlugins(), QStringList());
}

// The banner decoder against Qt's own JPEG reader, which showed the banner before: the same
// pixels, exactly, for the demo's banner and for every kind of picture.
TEST(BannerDecoderTest, ShowsExactlyWhatQtsReaderShowed) {
    QFile demo(QStringLiteral(VASHELO_DEMO_BANNER));
    ASSERT_TRUE(demo.open(QIODevice::ReadOnly));
    using testsupport::JpegRecipe;
    const struct {
        const char* name;
        QByteArray jpeg;
    } cases[] = {
        {"the demo's banner", demo.readAll()},
        {"baseline, wider and taller than the box",
         QByteArray::fromStdString(testsupport::MakeJpeg(JpegRecipe{.width = 800, .height = 120}))},
        {"progressive", QByteArray::fromStdString(testsupport::MakeJpeg(
                            JpegRecipe{.width = 300, .height = 40, .progressive = true}))},
        {"4:4:4", QByteArray::fromStdString(testsupport::MakeJpeg(
                      JpegRecipe{.width = 473, .height = 65, .subsampled = false}))},
        {"grayscale", QByteArray::fromStdString(testsupport::MakeJpeg(
                          JpegRecipe{.width = 90, .height = 90, .colours = JCS_GRAYSCALE}))},
        {"CMYK", QByteArray::fromStdString(testsupport::MakeJpeg(
                     JpegRecipe{.width = 500, .height = 50, .colours = JCS_CMYK}))},
    };
    for (const auto& c : cases) {
        QBuffer buffer;
        buffer.setData(c.jpeg);
        buffer.open(QIODevice::ReadOnly);
        QImageReader reader(&buffer, "jpeg");
        const QSize size = reader.size();
        ASSERT_TRUE(size.isValid()) << c.name;
        reader.setClipRect(QRect(0, 0, std::min(size.width(), 473), std::min(size.height(), 65)));
        const QImage qt = reader.read().convertToFormat(QImage::Format_RGB32);
        ASSERT_FALSE(qt.isNull()) << c.name;

        const platform::JpegResult ours =
            platform::DecodeJpeg(reinterpret_cast<const std::uint8_t*>(c.jpeg.constData()),
                                 std::size_t(c.jpeg.size()), 473, 65);
        ASSERT_EQ(ours.error, platform::JpegError::None) << c.name;
        ASSERT_EQ(QSize(ours.picture.width, ours.picture.height), qt.size()) << c.name;
        int differing = 0;
        for (int y = 0; y < qt.height(); ++y)
            for (int x = 0; x < qt.width(); ++x)
                differing += qt.pixel(x, y) != ours.picture.pixels[std::size_t(y) * qt.width() + x];
        EXPECT_EQ(differing, 0) << c.name;
    }
}

}  // namespace
