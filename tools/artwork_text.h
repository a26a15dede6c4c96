#pragma once
// Text for the artwork generators: Wine's Tahoma, which draws Persian well at small pixel
// sizes, and right-to-left paragraphs.
#include <QFontDatabase>
#include <QPainter>
#include <QRectF>
#include <QString>
#include <QStringList>
#include <QTextOption>
#include <cstdio>

namespace artwork {

// Registers Tahoma and gives its family; the fallback keeps the tools usable elsewhere.
inline QString LoadTahoma() {
    QString family;
    for (const char* path :
         {"/usr/share/wine/fonts/tahoma.ttf", "/usr/share/wine/fonts/tahomabd.ttf"}) {
        const int id = QFontDatabase::addApplicationFont(QString::fromUtf8(path));
        if (id >= 0 && family.isEmpty()) {
            const QStringList families = QFontDatabase::applicationFontFamilies(id);
            if (!families.isEmpty()) family = families.first();
        }
    }
    if (family.isEmpty()) {
        std::fprintf(stderr, "warning: Tahoma not found, falling back to Noto Sans Arabic\n");
        family = QStringLiteral("Noto Sans Arabic");
    }
    return family;
}

// Persian needs a right-to-left paragraph so punctuation lands at the correct end.
inline void DrawRtl(QPainter& p, const QRectF& box, const QString& text, const QFont& font,
                    const QColor& color, Qt::Alignment h = Qt::AlignRight) {
    QTextOption opt(h | Qt::AlignAbsolute | Qt::AlignVCenter);
    opt.setTextDirection(Qt::RightToLeft);
    opt.setWrapMode(QTextOption::NoWrap);
    p.save();
    p.setFont(font);
    p.setPen(color);
    p.drawText(box, text, opt);
    p.restore();
}

}  // namespace artwork
