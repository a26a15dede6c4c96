// Pictures read as the format they are, and the PNG preload that decodes them ahead.
#include "platform/gui/pictures.h"

#include <gtest/gtest.h>

#include <QFile>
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

}  // namespace
