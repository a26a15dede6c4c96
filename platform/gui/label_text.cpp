#include "platform/gui/label_text.h"

#include <QFontMetrics>
#include <QRect>

namespace platform {

QString NormalizeLineEnds(const QString& caption) {
    QString text;
    text.reserve(caption.size());
    for (qsizetype i = 0; i < caption.size(); ++i) {
        const QChar c = caption.at(i);
        if (c == u'\r') {
            text.append(u'\n');
            if (i + 1 < caption.size() && caption.at(i + 1) == u'\n') ++i;
        } else {
            text.append(c);
        }
    }
    if (text.endsWith(u'\n')) text.chop(1);
    return text;
}

int CaptionFlags(Qt::Alignment alignment) {
    return int(alignment) | Qt::AlignTop | Qt::TextShowMnemonic | Qt::TextExpandTabs;
}

QString ShownText(const QString& caption) {
    const QString text = NormalizeLineEnds(caption);
    QString shown;
    shown.reserve(text.size());
    for (qsizetype i = 0; i < text.size(); ++i) {
        // A mark shows the character after it, whatever it is.
        if (text.at(i) == u'&' && ++i == text.size()) break;
        shown.append(text.at(i));
    }
    return shown;
}

QSize MeasureCaption(const QFont& font, const QString& caption) {
    QString text = NormalizeLineEnds(caption);
    if (text.isEmpty()) text = QStringLiteral(" ");
    const QFontMetrics metrics(font);
    const QRect box = metrics.boundingRect(QRect(0, 0, 0, 0), CaptionFlags(Qt::AlignLeft), text);
    // A caption whose last line is empty ("a\n\n") still takes that line's height.
    return QSize(box.width(), box.height());
}

}  // namespace platform
