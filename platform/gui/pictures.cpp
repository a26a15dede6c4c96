#include "platform/gui/pictures.h"

#include <unistd.h>
#include <QBuffer>
#include <QByteArray>
#include <algorithm>
#include <cstdint>
#include <system_error>

#include "platform/core/files.h"

namespace platform {
namespace {

QImage DecodePng(const QString& path) {
    QImageReader reader(path, "png");
    KnownFormat(reader);
    return reader.read();
}

// The preload ReadPng asks first; one at a time.
std::mutex g_preloadMutex;
PngPreload* g_preload = nullptr;

// The largest banner file that is read at all; the demo's is 20 KB.
constexpr std::int64_t kMaxBannerFileBytes = 16 << 20;
// A banner that would need more memory than this to decode is refused (a decompression bomb).
constexpr qint64 kMaxBannerPixelsBytes = 64LL << 20;

bool HasJpegExtension(const std::string& fileName) {
    const QString name = QString::fromStdString(fileName).toLower();
    return name.endsWith(QStringLiteral(".jpg")) || name.endsWith(QStringLiteral(".jpeg"));
}

}  // namespace

void KnownFormat(QImageReader& reader) {
    reader.setAutoDetectImageFormat(false);
    reader.setDecideFormatFromContent(false);
}

QImage ReadPng(const QString& path) {
    {
        std::lock_guard lock(g_preloadMutex);
        QImage picture;
        if (g_preload != nullptr && g_preload->Take(path, picture)) return picture;
    }
    return DecodePng(path);
}

PngPreload::PngPreload(const QStringList& paths) : pending_(paths) {
    try {
        thread_ = std::thread([this, paths] {
            for (const QString& path : paths) {
                QImage picture = DecodePng(path);
                std::lock_guard lock(mutex_);
                ready_[path] = std::move(picture);
                pending_.removeOne(path);
                decoded_.notify_all();
            }
        });
    } catch (const std::system_error&) {
        // Then nothing is pending, and each picture is decoded where it is read.
        pending_.clear();
    }
    std::lock_guard lock(g_preloadMutex);
    if (g_preload == nullptr) g_preload = this;
}

PngPreload::~PngPreload() {
    {
        std::lock_guard lock(g_preloadMutex);
        if (g_preload == this) g_preload = nullptr;
    }
    if (thread_.joinable()) thread_.join();
}

bool PngPreload::Take(const QString& path, QImage& picture) {
    std::unique_lock lock(mutex_);
    decoded_.wait(lock, [&] { return !pending_.contains(path); });
    const auto found = ready_.find(path);
    if (found == ready_.end()) return false;
    picture = std::move(found->second);
    ready_.erase(found);
    return true;
}

QImage ReadBannerPicture(const std::string& fileName, QSize keep) {
    // The format comes from the name alone, never from the content.
    if (!HasJpegExtension(fileName)) return {};
    SharedFile file = SharedFile::OpenForReading(fileName);
    if (!file.IsOpen()) return {};
    const std::int64_t size = file.SeekToEnd();
    if (size < 0 || size > kMaxBannerFileBytes) return {};
    QByteArray data(qsizetype(size), Qt::Uninitialized);
    if (::lseek(file.Descriptor(), 0, SEEK_SET) != 0) return {};
    std::int64_t got = 0;
    while (got < size) {
        const std::int64_t n = file.Read(data.data() + got, std::size_t(size - got));
        if (n <= 0) break;
        got += n;
    }
    data.truncate(qsizetype(got));
    // A JPEG starts with its start-of-image marker and the next marker.
    if (data.size() < 3 || quint8(data[0]) != 0xFF || quint8(data[1]) != 0xD8 ||
        quint8(data[2]) != 0xFF)
        return {};
    QBuffer buffer(&data);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer, "jpeg");
    KnownFormat(reader);
    const QSize declared = reader.size();
    if (!declared.isValid() ||
        qint64(declared.width()) * declared.height() * 4 > kMaxBannerPixelsBytes)
        return {};
    // Decoded here, on the UI thread, so that a picture that does not decode at all leaves
    // the previous one in place; decoder warnings are ignored, so a damaged picture shows as
    // far as it decodes. Only the part the box shows is kept: a large banner costs no more
    // memory than a small one.
    reader.setClipRect(QRect(0, 0, std::min(declared.width(), keep.width()),
                             std::min(declared.height(), keep.height())));
    QImage picture = reader.read();
    if (picture.isNull()) return {};
    return picture.convertToFormat(QImage::Format_RGB32);
}

}  // namespace platform
