// Draws the demo advertising banner the address server hands out with the site's address.
//
// Usage: vashelo_banner_generator <banner.jpg>
//
// The window shows the banner in a 473x65 white box and keys its shape on pure fuchsia, so the
// banner must have exactly that size and must not contain the key colour.

#include <QBuffer>
#include <QByteArray>
#include <QColor>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QFont>
#include <QFontDatabase>
#include <QFontMetricsF>
#include <QGuiApplication>
#include <QImage>
#include <QImageWriter>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QRadialGradient>
#include <QStringList>
#include <QTextOption>
#include <QTransform>

#include <cmath>
#include <cstdio>
#include <numbers>
#include <tuple>

#include "tools/artwork_text.h"

namespace {

constexpr int kWidth = 473;
constexpr int kHeight = 65;
constexpr int kQuality = 90;
constexpr qint64 kMaxBytes = 30 * 1024;  // the server sends it on every lookup

const QColor kDeep(0x1e, 0x10, 0x38);
const QColor kPlum(0x4a, 0x22, 0x72);
const QColor kViolet(0x6c, 0x3c, 0xb0);
const QColor kAmber(0xf6, 0xb1, 0x4a);
const QColor kAmberLight(0xff, 0xd5, 0x8a);
const QColor kCoral(0xee, 0x6a, 0x4a);
const QColor kLavender(0xd6, 0xca, 0xf6);

QString g_family;

void LoadFonts() { g_family = artwork::LoadTahoma(); }

QFont Font(int px, bool bold) {
    QFont f;
    f.setFamilies({g_family, QStringLiteral("Noto Sans Arabic"), QStringLiteral("DejaVu Sans")});
    f.setPixelSize(px);
    f.setBold(bold);
    f.setHintingPreference(QFont::PreferFullHinting);
    return f;
}

QPainterPath EighthNote(const QPointF& head, qreal s) {
    QPainterPath note;
    QPainterPath e;
    e.addEllipse(QPointF(0, 0), 4.6 * s, 3.3 * s);
    QTransform t;
    t.translate(head.x(), head.y());
    t.rotate(-22);
    note.addPath(t.map(e));
    const qreal sx = head.x() + 3.4 * s;
    note.addRect(QRectF(sx, head.y() - 16 * s, 1.6 * s, 16 * s));
    QPainterPath flag;
    flag.moveTo(sx + 1.5 * s, head.y() - 16 * s);
    flag.cubicTo(sx + 2 * s, head.y() - 11 * s, sx + 8 * s, head.y() - 10 * s, sx + 6.5 * s,
                 head.y() - 3 * s);
    flag.cubicTo(sx + 6 * s, head.y() - 7.5 * s, sx + 4 * s, head.y() - 8.5 * s, sx + 1.5 * s,
                 head.y() - 9.5 * s);
    flag.closeSubpath();
    note.addPath(flag);
    return note.simplified();
}

void PaintBackground(QPainter& p) {
    const QRectF all(0, 0, kWidth, kHeight);
    QLinearGradient g(0, 0, kWidth, 0);
    g.setColorAt(0, kDeep);
    g.setColorAt(0.45, kPlum);
    g.setColorAt(1, QColor(0x3a, 0x1a, 0x5e));
    p.fillRect(all, g);
    // A warm spotlight behind the headline.
    QRadialGradient spot(QPointF(360, 10), 190);
    spot.setColorAt(0, QColor(0xf6, 0x8a, 0x4a, 80));
    spot.setColorAt(1, QColor(0xf6, 0x8a, 0x4a, 0));
    p.fillRect(all, spot);
    // Light streaks give the flat gradient a stage-like sweep.
    p.setPen(Qt::NoPen);
    for (int i = 0; i < 3; ++i) {
        QPainterPath streak;
        const qreal x = 150 + i * 70;
        streak.moveTo(x, 0);
        streak.lineTo(x + 26, 0);
        streak.lineTo(x - 14, kHeight);
        streak.lineTo(x - 40, kHeight);
        streak.closeSubpath();
        p.setBrush(QColor(255, 255, 255, 8 + i * 2));
        p.drawPath(streak);
    }
}

void PaintRecord(QPainter& p) {
    const QPointF c(40, 33);
    const qreal r = 38;
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(0, 0, 0, 110));
    p.drawEllipse(c + QPointF(2, 2), r, r);
    QRadialGradient vinyl(c, r);
    vinyl.setColorAt(0, QColor(0x2a, 0x22, 0x38));
    vinyl.setColorAt(1, QColor(0x0c, 0x08, 0x14));
    p.setBrush(vinyl);
    p.drawEllipse(c, r, r);
    p.setBrush(Qt::NoBrush);
    for (qreal g = r - 3; g > 15; g -= 2.5) {
        p.setPen(QPen(QColor(255, 255, 255, 14), 0.8));
        p.drawEllipse(c, g, g);
    }
    // Reflections on the grooves.
    p.setPen(QPen(QColor(255, 255, 255, 45), 5, Qt::SolidLine, Qt::FlatCap));
    p.drawArc(QRectF(c.x() - r + 7, c.y() - r + 7, 2 * r - 14, 2 * r - 14), 110 * 16, 40 * 16);
    p.drawArc(QRectF(c.x() - r + 7, c.y() - r + 7, 2 * r - 14, 2 * r - 14), 290 * 16, 40 * 16);
    QLinearGradient label(c - QPointF(13, 13), c + QPointF(13, 13));
    label.setColorAt(0, kAmberLight);
    label.setColorAt(1, kCoral);
    p.setPen(Qt::NoPen);
    p.setBrush(label);
    p.drawEllipse(c, 13, 13);
    p.setBrush(kDeep);
    p.drawEllipse(c, 2.2, 2.2);
}

void PaintNotes(QPainter& p) {
    struct Note {
        QPointF head;
        qreal scale;
        int alpha;
    };
    const Note notes[] = {
        {QPointF(96, 30), 1.15, 235}, {QPointF(116, 50), 0.85, 170}, {QPointF(88, 56), 0.6, 110}};
    for (const Note& n : notes) {
        p.setPen(Qt::NoPen);
        p.setBrush(QColor(0, 0, 0, n.alpha / 3));
        p.drawPath(EighthNote(n.head + QPointF(1, 1), n.scale));
        p.setBrush(QColor(0xff, 0xe2, 0xb0, n.alpha));
        p.drawPath(EighthNote(n.head, n.scale));
    }
    // A rising sound wave from the record towards the text.
    QPainterPath wave;
    for (int x = 80; x <= 215; ++x) {
        const qreal fade = std::sin((x - 80) / 135.0 * std::numbers::pi);
        const qreal y = 44 + fade * 6 * std::sin(x / 5.0);
        if (x == 80)
            wave.moveTo(x, y);
        else
            wave.lineTo(x, y);
    }
    p.setBrush(Qt::NoBrush);
    p.setPen(QPen(QColor(0xff, 0xd5, 0x8a, 120), 1.2));
    p.drawPath(wave);
}

// Ends at `right`; returns where it starts so the caller can check it clears the artwork.
qreal PaintCallToAction(QPainter& p, qreal right) {
    const QString text = QStringLiteral("همین حالا گوش کنید");
    const QFont f = Font(11, true);
    const qreal w = std::round(QFontMetricsF(f).horizontalAdvance(text) + 30);
    const QRectF pill(std::round(right - w) + 0.5, 36.5, w, 21);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(0, 0, 0, 90));
    p.drawRoundedRect(pill.translated(0, 1.5), 10.5, 10.5);
    QLinearGradient g(pill.topLeft(), pill.bottomLeft());
    g.setColorAt(0, QColor(0xff, 0xc6, 0x62));
    g.setColorAt(1, QColor(0xee, 0x8a, 0x38));
    p.setBrush(g);
    p.setPen(QPen(QColor(0x8a, 0x42, 0x16), 1));
    p.drawRoundedRect(pill, 10.5, 10.5);
    // Play sign at the start of the right-to-left label; media symbols are not mirrored.
    const QPointF tri(pill.right() - 12.5, pill.center().y());
    QPainterPath play;
    play.moveTo(tri + QPointF(-3, -4.2));
    play.lineTo(tri + QPointF(-3, 4.2));
    play.lineTo(tri + QPointF(4, 0));
    play.closeSubpath();
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(0x3a, 0x16, 0x48));
    p.drawPath(play);
    artwork::DrawRtl(p, pill.adjusted(6, 0, -20, 0), text, f, QColor(0x3a, 0x16, 0x48));
    return pill.left();
}

void PaintHeadline(QPainter& p) {
    const qreal right = 463;
    const QFont big = Font(17, true);
    const QString name = QStringLiteral("کلمورا");
    const QString rest =
        QStringLiteral(" — تازه‌ترین موسیقی‌ها را بشنوید");
    // The site's name leads (rightmost) in amber; the rest follows in white.
    const qreal nameW = QFontMetricsF(big).horizontalAdvance(name);
    const qreal restW = QFontMetricsF(big).horizontalAdvance(rest);
    const QRectF nameBox(right - nameW - 2, 6, nameW + 2, 26);
    const QRectF restBox(nameBox.left() - restW - 2, 6, restW + 2, 26);
    for (const auto& [box, text, colour] :
         {std::tuple{nameBox, name, kAmber}, std::tuple{restBox, rest, QColor(Qt::white)}}) {
        artwork::DrawRtl(p, box.translated(1, 1), text, big, QColor(0, 0, 0, 150));
        artwork::DrawRtl(p, box, text, big, colour);
    }

    const QString sub = QStringLiteral("هر روز، آهنگ‌های تازه");
    const QFont small = Font(12, false);
    const qreal subW = QFontMetricsF(small).horizontalAdvance(sub);
    artwork::DrawRtl(p, QRectF(right - subW - 2, 36, subW + 2, 22), sub, small,
                     kLavender);  // beside the pill
    if (PaintCallToAction(p, right - subW - 16) < 130)
        std::fprintf(stderr, "warning: the button runs into the notes\n");
}

QImage RenderBanner() {
    QImage img(kWidth, kHeight, QImage::Format_RGB32);
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::TextAntialiasing);
    PaintBackground(p);
    PaintRecord(p);
    PaintNotes(p);
    PaintHeadline(p);
    // Thin inner frame so the banner does not bleed into the white box around it.
    p.setBrush(Qt::NoBrush);
    p.setPen(QPen(QColor(0x0e, 0x08, 0x1c), 1));
    p.drawRect(QRectF(0.5, 0.5, kWidth - 1, kHeight - 1));
    p.end();
    return img;
}

int CountKey(const QImage& img) {
    int n = 0;
    for (int y = 0; y < img.height(); ++y)
        for (int x = 0; x < img.width(); ++x) n += (img.pixel(x, y) & 0xffffffu) == 0xff00ffu;
    return n;
}

// Baseline JPEG: a start-of-frame 0 marker and no progressive (SOF2) one.
bool IsBaseline(const QByteArray& jpeg) {
    for (int i = 2; i + 3 < jpeg.size();) {
        if (quint8(jpeg[i]) != 0xff) return false;
        const quint8 marker = quint8(jpeg[i + 1]);
        if (marker == 0xc0) return true;
        if (marker == 0xc2 || marker == 0xda) return false;
        const int len = (quint8(jpeg[i + 2]) << 8) | quint8(jpeg[i + 3]);
        i += 2 + len;
    }
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() != 2) {
        std::fprintf(stderr, "usage: vashelo_banner_generator <banner.jpg>\n");
        return 2;
    }
    const QString out = args[1];
    LoadFonts();

    const QImage banner = RenderBanner();
    QByteArray jpeg;
    {
        QBuffer buf(&jpeg);
        buf.open(QIODevice::WriteOnly);
        QImageWriter writer(&buf, "jpeg");
        writer.setQuality(kQuality);
        writer.setOptimizedWrite(false);
        writer.setProgressiveScanWrite(false);
        if (!writer.write(banner)) {
            std::fprintf(stderr, "JPEG encoding failed: %s\n", qPrintable(writer.errorString()));
            return 1;
        }
    }

    const QImage decoded = QImage::fromData(jpeg, "JPEG");
    QString err;
    if (decoded.size() != QSize(kWidth, kHeight))
        err = QStringLiteral("decoded banner is %1x%2").arg(decoded.width()).arg(decoded.height());
    else if (jpeg.size() > kMaxBytes)
        err = QStringLiteral("banner is %1 bytes").arg(jpeg.size());
    else if (!IsBaseline(jpeg))
        err = QStringLiteral("banner is not a baseline JPEG");
    else if (const int keys = CountKey(decoded); keys > 0)
        err = QStringLiteral("%1 pixels decode to the key colour").arg(keys);
    if (!err.isEmpty()) {
        std::fprintf(stderr, "banner check failed: %s\n", qPrintable(err));
        return 1;
    }

    QFile f(out);
    if (!QDir().mkpath(QFileInfo(out).absolutePath()) || !f.open(QIODevice::WriteOnly) ||
        f.write(jpeg) != jpeg.size()) {
        std::fprintf(stderr, "cannot write %s\n", qPrintable(out));
        return 1;
    }
    std::printf("wrote %s (%dx%d, %lld bytes)\n", qPrintable(out), kWidth, kHeight,
                static_cast<long long>(jpeg.size()));
    return 0;
}
