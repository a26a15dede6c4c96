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

}  // namespace platform
