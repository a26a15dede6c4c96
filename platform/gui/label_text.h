#pragma once
// How label captions are laid out: CR, LF and the pair each end a line, a final line end
// shows as nothing, tabs go to the next tab stop, and "&" marks a mnemonic.
#include <QFont>
#include <QSize>
#include <QString>

namespace platform {

// Every CR LF, lone CR and lone LF becomes one LF; one final line end is dropped, since
// it starts no visible line.
QString NormalizeLineEnds(const QString& caption);

// Flags for QPainter::drawText and QFontMetrics::boundingRect for a label's caption.
int CaptionFlags(Qt::Alignment alignment);

// What a caption shows, as text: its line ends normalised and its mnemonic marks gone ("&&"
// shows one "&"; a final lone "&" shows nothing). A screen reader reads this.
QString ShownText(const QString& caption);

// The size a label sized to its text takes for caption; an empty caption measures as one
// space.
QSize MeasureCaption(const QFont& font, const QString& caption);

}  // namespace platform
