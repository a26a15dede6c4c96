#pragma once
// Reading pictures whose format the program knows.
#include <QImage>
#include <QImageReader>
#include <QString>
#include <QStringList>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

namespace platform {

// A reader of one format, named ("png", "jpeg"): no guessing from the name or the contents.
// Qt otherwise loads every image plugin it has (webp, svg, tiff, mng... with their libraries,
// about 4 ms and 1.2 MiB) to ask each whether it reads that format better than its own handler.
void KnownFormat(QImageReader& reader);

// A PNG file (the skin, the icon's sizes); a null image when it is none. The running
// preload's picture when it has this file.
QImage ReadPng(const QString& path);

// PNG files decoded on a thread of their own while the window is being made: the skin alone
// takes about 4 ms to inflate. Only once the application object exists: Qt sets up its
// library paths there, and reading a picture on another thread before that races with it.
class PngPreload {
public:
    explicit PngPreload(const QStringList& paths);
    // Waits for the thread; pictures not taken are dropped.
    ~PngPreload();
    PngPreload(const PngPreload&) = delete;
    PngPreload& operator=(const PngPreload&) = delete;

    // The picture of one of the files, waiting for it if need be; each is handed out once.
    // False when the file is not among them or was taken already.
    bool Take(const QString& path, QImage& picture);

private:
    std::mutex mutex_;
    std::condition_variable decoded_;
    std::map<QString, QImage> ready_;
    QStringList pending_;
    std::thread thread_;
};

}  // namespace platform
