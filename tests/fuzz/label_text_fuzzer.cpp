// Label captions as the address file delivers them: any Windows-1256 bytes, turned into
// UTF-8 by the code page and laid out the way a label sizes itself to its text. Checked
// against the rules rather than only for crashes:
//   - the code page maps each byte to one character, ASCII to itself, and back again;
//   - NormalizeLineEnds equals a plain model (CR LF, lone CR and lone LF each one LF, one
//     final line end dropped), so no CR is left;
//   - MeasureCaption gives sizes that are non-negative and bounded by the text, and an
//     empty caption measures as one space.
// The first input byte picks one of the window's fonts; the rest is the caption.
#include <QFontMetrics>
#include <QGuiApplication>
#include <QString>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/core/codepage.h"
#include "platform/gui/fonts.h"
#include "platform/gui/label_text.h"

namespace {

[[noreturn]] void Fail(const char* what, const QString& detail = {}) {
    std::fprintf(stderr, "label text: %s %s\n", what, detail.toUtf8().constData());
    std::abort();
}

// The line-end rule on the 8-bit text, before any conversion.
std::string NormalizedModel(const std::string& ansi) {
    std::string text;
    for (std::size_t i = 0; i < ansi.size(); ++i) {
        if (ansi[i] == '\r') {
            text += '\n';
            if (i + 1 < ansi.size() && ansi[i + 1] == '\n') ++i;
        } else {
            text += ansi[i];
        }
    }
    if (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
}

// The window's label fonts: Tahoma 11 and 12 pixels, plain and bold.
QFont FontFor(std::uint8_t choice) {
    return platform::MakeFont(QStringLiteral("Tahoma"), (choice & 1) ? 12 : 11, (choice & 2) != 0);
}

QString Show(QSize size) { return QStringLiteral("%1x%2").arg(size.width()).arg(size.height()); }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Layout needs the GUI application object; no display is used.
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    static int argc = 1;
    static char name[] = "label_text_fuzzer";
    static char* argv[] = {name, nullptr};
    // Never destroyed: libFuzzer ends the process with exit() from inside its loop.
    new QGuiApplication(argc, argv);
    platform::RegisterFonts();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const QFont font = FontFor(data[0]);
    const std::string ansi(reinterpret_cast<const char*>(data) + 1, size - 1);

    // The code page: one character per byte, ASCII unchanged, and the way back is exact.
    const std::string utf8 = platform::AnsiToUtf8(ansi);
    const QString caption = QString::fromUtf8(utf8.data(), qsizetype(utf8.size()));
    if (caption.size() != qsizetype(ansi.size())) Fail("not one character per byte", caption);
    for (std::size_t i = 0; i < ansi.size(); ++i) {
        const auto byte = static_cast<unsigned char>(ansi[i]);
        if (byte < 0x80 && caption.at(qsizetype(i)).unicode() != byte) Fail("ASCII changed");
        if (byte >= 0x80 && caption.at(qsizetype(i)).unicode() < 0x80) Fail("upper half to ASCII");
    }
    if (platform::Utf8ToAnsi(utf8) != ansi) Fail("the way back differs");

    // Line ends.
    const QString normalized = platform::NormalizeLineEnds(caption);
    const std::string model = platform::AnsiToUtf8(NormalizedModel(ansi));
    if (normalized != QString::fromUtf8(model.data(), qsizetype(model.size())))
        Fail("NormalizeLineEnds differs from the model", normalized);
    if (normalized.contains(u'\r')) Fail("a CR is left", normalized);

    // Measuring.
    const QFontMetrics metrics(font);
    const QSize size_ = platform::MeasureCaption(font, caption);
    if (size_.width() < 0 || size_.height() < 0) Fail("negative size", Show(size_));
    const QSize space = platform::MeasureCaption(font, QStringLiteral(" "));
    if (normalized.isEmpty() && size_ != space)
        Fail("an empty caption does not measure as a space", Show(size_) + " " + Show(space));
    if (platform::MeasureCaption(font, QString()) != space)
        Fail("the empty caption does not measure as a space");
    // At least one line of the font high, and nothing larger than the text could make it:
    // a line, or a glyph of a fallback font (Persian comes from one) or a hex box, stays
    // well under four line heights of the font, and a tab adds at most one tab stop.
    const qsizetype lines = normalized.count(u'\n') + 1;
    const qsizetype tabs = normalized.count(u'\t');
    const int lineHeight = std::max(metrics.height(), metrics.lineSpacing());
    if (size_.height() < metrics.height()) Fail("lower than one line", Show(size_));
    if (size_.height() > lines * 4 * lineHeight) Fail("higher than its lines", Show(size_));
    const qint64 widest = qint64(normalized.size() + 1) * 4 * lineHeight +
                          qint64(tabs + 1) * qint64(metrics.horizontalAdvance(u'x')) * 8 * 2;
    if (size_.width() > widest) Fail("wider than its text", Show(size_));
    return 0;
}
