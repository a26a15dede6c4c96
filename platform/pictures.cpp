#include "platform/pictures.h"

namespace platform {

void KnownFormat(QImageReader& reader) {
    reader.setAutoDetectImageFormat(false);
    reader.setDecideFormatFromContent(false);
}

QImage ReadPng(const QString& path) {
    QImageReader reader(path, "png");
    KnownFormat(reader);
    return reader.read();
}

}  // namespace platform
