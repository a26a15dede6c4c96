#pragma once
// Reading pictures whose format the program knows.
#include <QImage>
#include <QIODevice>
#include <QImageReader>
#include <QString>

namespace platform {

// A reader of one format, named ("png", "jpeg"): no guessing from the name or the contents.
// Qt otherwise loads every image plugin it has (webp, svg, tiff, mng... with their libraries,
// about 4 ms and 2 MiB) to ask each whether it reads that format better than its own handler.
void KnownFormat(QImageReader& reader);

// A PNG file (the skin, the icon's sizes); a null image when it is none.
QImage ReadPng(const QString& path);

}  // namespace platform
