// Pictures read as the format they are, and the PNG preload that decodes them ahead.
#include "platform/pictures.h"

#include <gtest/gtest.h>

#include <QBuffer>
#include <QTemporaryDir>
#include <thread>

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

TEST_F(PicturesTest, ReadPngTakesOnlyPngAndMissingFilesGiveNothing) {
    const QString jpeg = Write("photo.png", Sample(16, 16, qRgb(0, 90, 0)), "JPEG");
    const QString missing = dir.filePath("missing.png");
    platform::PngPreload preload({missing, jpeg});
    EXPECT_TRUE(platform::ReadPng(missing).isNull());
    // A JPEG named .png is not guessed from its contents.
    EXPECT_TRUE(platform::ReadPng(jpeg).isNull());
}

TEST_F(PicturesTest, ReaderOfAKnownFormatDoesNotGuess) {
    QByteArray png;
    QBuffer buffer(&png);
    ASSERT_TRUE(buffer.open(QIODevice::WriteOnly));
    ASSERT_TRUE(Sample(5, 5, qRgb(9, 9, 9)).save(&buffer, "PNG"));
    buffer.close();
    ASSERT_TRUE(buffer.open(QIODevice::ReadOnly));
    QImageReader reader(&buffer, "jpeg");
    platform::KnownFormat(reader);
    EXPECT_TRUE(reader.read().isNull()) << "a PNG was read as the JPEG it was said to be";
}

}  // namespace
