#include "platform/gui/fonts.h"

#include <QFile>
#include <QFontDatabase>
#include <QStringList>
#include <system_error>

#include <fontconfig/fontconfig.h>

namespace platform {

FontconfigWarmup::FontconfigWarmup() {
    try {
        // fontconfig initialises itself thread-safely; Qt later finds the configuration made.
        thread_ = std::thread([] { FcInit(); });
    } catch (const std::system_error&) {
        // Without the thread, Qt loads the configuration itself when it first needs it.
    }
}

FontconfigWarmup::~FontconfigWarmup() { Wait(); }

void FontconfigWarmup::Wait() {
    if (thread_.joinable()) thread_.join();
}

void RegisterFonts() {
    static const char* const kTahomaFiles[] = {
        "/usr/share/wine/fonts/tahoma.ttf",
        "/usr/share/wine/fonts/tahomabd.ttf",
    };
    for (const char* path : kTahomaFiles) {
        if (QFile::exists(QString::fromLatin1(path)))
            QFontDatabase::addApplicationFont(QString::fromLatin1(path));
    }
    // fontconfig maps a missing Tahoma to a font without Arabic script; name ones that have it.
    QFont::insertSubstitutions(QStringLiteral("Tahoma"),
                               {QStringLiteral("DejaVu Sans"), QStringLiteral("Noto Sans Arabic"),
                                QStringLiteral("Noto Sans")});
}

QFont MakeFont(const QString& family, int pixelHeight, bool bold) {
    QFont font(family);
    font.setPixelSize(pixelHeight);
    font.setBold(bold);
    font.setStyleStrategy(QFont::PreferAntialias);
    return font;
}

}  // namespace platform
