// Draws the application icon of Vashelo kelmora (a music note and a magnifier on a plum tile)
// and writes it as a Windows .ico and as PNGs for the freedesktop hicolor theme.
//
// Usage: vashelo_icon_generator <vashelo.ico> <hicolor-dir>
//
// The .ico is assembled by hand because Qt's writer stores a single 32-bit image only, while
// Windows wants the classic 16- and 256-colour variants next to the true-colour ones.

#include <QBuffer>
#include <QByteArray>
#include <QColor>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QImage>
#include <QImageReader>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QRadialGradient>
#include <QString>
#include <QStringList>
#include <QTransform>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <map>
#include <vector>

namespace {

// The palette of the window skin.
const QColor kTileTop(0x8a, 0x6a, 0xd6);
const QColor kTileBottom(0x34, 0x1f, 0x68);
const QColor kTileEdge(0x1a, 0x0e, 0x34);
const QColor kAmber(0xf6, 0xb1, 0x4a);
const QColor kAmberDark(0xd2, 0x7a, 0x2c);
const QColor kNoteTop(0xff, 0xff, 0xff);
const QColor kNoteBottom(0xff, 0xe4, 0xb8);

// The design is laid out on a 256-unit grid; strokes get a pixel minimum so that the small
// sizes keep solid lines instead of fading into grey.
QImage RenderIcon(int size) {
    QImage img(size, size, QImage::Format_ARGB32_Premultiplied);
    img.fill(Qt::transparent);
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing);
    const qreal s = size / 256.0;
    const bool tiny = size <= 24;
    auto px = [&](qreal units, qreal minPx) { return std::max(units * s, minPx) / s; };
    p.scale(s, s);

    // Tile.
    const qreal inset = tiny ? 0.5 / s : 10;
    const QRectF tile(inset, inset, 256 - 2 * inset, 256 - 2 * inset);
    const qreal radius = tiny ? 64 : 56;
    QLinearGradient fill(tile.topLeft(), tile.bottomLeft());
    fill.setColorAt(0, kTileTop);
    fill.setColorAt(1, kTileBottom);
    p.setBrush(fill);
    p.setPen(QPen(kTileEdge, px(6, 1.0)));
    p.drawRoundedRect(tile, radius, radius);
    if (!tiny) {
        // Soft gloss on the upper half, as on the skin's buttons.
        QLinearGradient gloss(tile.topLeft(), QPointF(tile.left(), tile.center().y()));
        gloss.setColorAt(0, QColor(255, 255, 255, 70));
        gloss.setColorAt(1, QColor(255, 255, 255, 0));
        p.setPen(Qt::NoPen);
        p.setBrush(gloss);
        const qreal g = px(8, 1.0);
        p.drawRoundedRect(tile.adjusted(g, g, -g, -tile.height() / 2), radius - g, radius - g);
    }

    // Eighth note.
    QPainterPath note;
    {
        QPainterPath head;
        head.addEllipse(QPointF(0, 0), tiny ? 46 : 40, tiny ? 34 : 30);
        QTransform t;
        t.translate(tiny ? 84 : 90, tiny ? 172 : 170);
        t.rotate(-24);
        note.addPath(t.map(head));
        const qreal stemW = px(20, 1.8);
        const qreal stemX = tiny ? 118 : 116;
        note.addRect(QRectF(stemX, tiny ? 36 : 42, stemW, 130));
        QPainterPath flag;
        const qreal fx = stemX + stemW;
        flag.moveTo(fx - 1, tiny ? 36 : 42);
        flag.cubicTo(fx + 4, 78, fx + 60, 88, fx + 50, 146);
        flag.cubicTo(fx + 44, 114, fx + 24, 104, fx - 1, tiny ? 110 : 100);
        flag.closeSubpath();
        note.addPath(flag);
        note = note.simplified();
    }
    p.setPen(Qt::NoPen);
    if (!tiny) {
        p.setBrush(QColor(0x14, 0x08, 0x2a, 110));
        p.drawPath(note.translated(0, 6));
    }
    QLinearGradient ink(QPointF(0, 40), QPointF(0, 210));
    ink.setColorAt(0, kNoteTop);
    ink.setColorAt(1, kNoteBottom);
    p.setBrush(ink);
    p.drawPath(note);

    // Magnifier over the lower right: "finding" the music.
    const QPointF lens = tiny ? QPointF(178, 168) : QPointF(176, 166);
    const qreal lensR = tiny ? 44 : 40;
    const qreal ring = px(18, 2.0);
    const QPointF handleFrom = lens + QPointF(lensR * 0.72, lensR * 0.72);
    const QPointF handleTo(tiny ? 238 : 226, tiny ? 238 : 226);
    // A rim in the tile colour separates the magnifier from the note behind it.
    p.setBrush(Qt::NoBrush);
    p.setPen(QPen(kTileBottom, ring + px(14, 1.2)));
    p.drawEllipse(lens, lensR, lensR);
    p.setPen(QPen(kTileBottom, px(26, 2.6) + px(14, 1.2), Qt::SolidLine, Qt::RoundCap));
    p.drawLine(handleFrom, handleTo);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(0xd8, 0xe8, 0xff, tiny ? 60 : 70));
    p.drawEllipse(lens, lensR, lensR);
    p.setPen(QPen(kAmberDark, px(26, 2.6), Qt::SolidLine, Qt::RoundCap));
    p.drawLine(handleFrom, handleTo);
    QLinearGradient ringGrad(lens - QPointF(lensR, lensR), lens + QPointF(lensR, lensR));
    ringGrad.setColorAt(0, QColor(0xff, 0xd2, 0x7c));
    ringGrad.setColorAt(1, kAmber);
    p.setBrush(Qt::NoBrush);
    p.setPen(QPen(QBrush(ringGrad), ring));
    p.drawEllipse(lens, lensR, lensR);
    if (!tiny) {
        p.setPen(QPen(QColor(255, 255, 255, 150), px(7, 1.0), Qt::SolidLine, Qt::RoundCap));
        p.drawArc(QRectF(lens.x() - lensR * 0.6, lens.y() - lensR * 0.6, lensR * 1.2, lensR * 1.2),
                  100 * 16, 70 * 16);
    }
    p.end();
    return img.convertToFormat(QImage::Format_ARGB32);
}

// ---------------------------------------------------------------------------------------------
// Reduction to palettes

struct Indexed {
    QImage image;  // ARGB32: what the indexed image looks like once decoded
    std::vector<QRgb> palette;
    std::vector<uint8_t> index;  // row-major, top row first
    std::vector<bool> transparent;
};

// Paletted icons have only a 1-bit mask, so coverage is cut at half.
bool OpaqueEnough(QRgb c) { return qAlpha(c) >= 128; }

int Nearest(const std::vector<QRgb>& pal, QRgb c) {
    int best = 0;
    int bestD = std::numeric_limits<int>::max();
    for (int i = 0; i < int(pal.size()); ++i) {
        const int dr = qRed(pal[i]) - qRed(c), dg = qGreen(pal[i]) - qGreen(c),
                  db = qBlue(pal[i]) - qBlue(c);
        const int d = 3 * dr * dr + 4 * dg * dg + 2 * db * db;
        if (d < bestD) {
            bestD = d;
            best = i;
        }
    }
    return best;
}

// k-means over the visible pixels, seeded with the most frequent colours; a 16x16 icon has
// few enough pixels that this settles in a handful of rounds.
std::vector<QRgb> ChoosePalette(const std::vector<QRgb>& pixels, int colours) {
    std::map<QRgb, int> counts;
    for (QRgb c : pixels) ++counts[c];
    std::vector<std::pair<int, QRgb>> byCount;
    for (auto [c, n] : counts) byCount.push_back({n, c});
    std::sort(byCount.begin(), byCount.end(), [](auto& a, auto& b) { return a.first > b.first; });
    std::vector<QRgb> pal;
    for (auto& e : byCount) {
        if (int(pal.size()) == colours) break;
        pal.push_back(e.second);
    }
    if (int(counts.size()) <= colours) return pal;
    for (int round = 0; round < 30; ++round) {
        std::vector<std::array<long, 4>> sums(pal.size(), {0, 0, 0, 0});
        for (QRgb c : pixels) {
            auto& s = sums[Nearest(pal, c)];
            s[0] += qRed(c);
            s[1] += qGreen(c);
            s[2] += qBlue(c);
            ++s[3];
        }
        bool moved = false;
        for (size_t i = 0; i < pal.size(); ++i) {
            if (sums[i][3] == 0) continue;
            const QRgb m = qRgb(int(sums[i][0] / sums[i][3]), int(sums[i][1] / sums[i][3]),
                                int(sums[i][2] / sums[i][3]));
            moved |= m != pal[i];
            pal[i] = m;
        }
        if (!moved) break;
    }
    return pal;
}

// Index 0 is black and stands behind every masked-out pixel.
Indexed ToIndexed(const QImage& src, int colours) {
    Indexed out;
    const int w = src.width(), h = src.height();
    std::vector<QRgb> visible;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            if (OpaqueEnough(src.pixel(x, y))) visible.push_back(src.pixel(x, y) | 0xff000000u);
    out.palette = {qRgb(0, 0, 0)};
    for (QRgb c : ChoosePalette(visible, colours - 1)) out.palette.push_back(c);
    while (int(out.palette.size()) < colours) out.palette.push_back(qRgb(0, 0, 0));

    out.image = QImage(w, h, QImage::Format_ARGB32);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            const QRgb c = src.pixel(x, y);
            const bool clear = !OpaqueEnough(c);
            // Never let a visible pixel share the masked pixels' index, so mask and colour agree.
            int i = 0;
            if (!clear) {
                std::vector<QRgb> rest(out.palette.begin() + 1, out.palette.end());
                i = 1 + Nearest(rest, c | 0xff000000u);
            }
            out.index.push_back(uint8_t(i));
            out.transparent.push_back(clear);
            out.image.setPixel(x, y, clear ? 0u : out.palette[i]);
        }
    }
    return out;
}

// ---------------------------------------------------------------------------------------------
// ICO writing

void Put16(QByteArray& b, int v) {
    b.append(char(v & 0xff));
    b.append(char((v >> 8) & 0xff));
}
void Put32(QByteArray& b, uint32_t v) {
    for (int i = 0; i < 4; ++i) b.append(char((v >> (8 * i)) & 0xff));
}

int RowBytes(int width, int bpp) { return ((width * bpp + 31) / 32) * 4; }

QByteArray InfoHeader(int w, int h, int bpp, int colours, int dataBytes) {
    QByteArray b;
    Put32(b, 40);
    Put32(b, uint32_t(w));
    Put32(b, uint32_t(2 * h));  // colour rows followed by mask rows
    Put16(b, 1);
    Put16(b, bpp);
    Put32(b, 0);  // BI_RGB
    Put32(b, uint32_t(dataBytes));
    Put32(b, 0);
    Put32(b, 0);
    Put32(b, uint32_t(colours));
    Put32(b, 0);
    return b;
}

QByteArray AndMask(int w, int h, const std::vector<bool>& transparent) {
    const int stride = RowBytes(w, 1);
    QByteArray mask(stride * h, '\0');
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            if (transparent[y * w + x])
                mask[(h - 1 - y) * stride + x / 8] =
                    char(mask[(h - 1 - y) * stride + x / 8] | (0x80 >> (x % 8)));
    return mask;
}

QByteArray PaletteDib(const Indexed& ix, int bpp) {
    const int w = ix.image.width(), h = ix.image.height();
    const int stride = RowBytes(w, bpp);
    QByteArray bits(stride * h, '\0');
    for (int y = 0; y < h; ++y) {
        char* row = bits.data() + (h - 1 - y) * stride;  // DIB rows run bottom-up
        for (int x = 0; x < w; ++x) {
            const uint8_t i = ix.index[y * w + x];
            if (bpp == 8)
                row[x] = char(i);
            else
                row[x / 2] = char(row[x / 2] | (x % 2 == 0 ? i << 4 : i));
        }
    }
    const QByteArray mask = AndMask(w, h, ix.transparent);
    QByteArray dib = InfoHeader(w, h, bpp, int(ix.palette.size()), bits.size() + mask.size());
    for (QRgb c : ix.palette) {
        dib.append(char(qBlue(c)));
        dib.append(char(qGreen(c)));
        dib.append(char(qRed(c)));
        dib.append('\0');
    }
    return dib + bits + mask;
}

QByteArray TrueColourDib(const QImage& img) {
    const int w = img.width(), h = img.height();
    QByteArray bits;
    std::vector<bool> transparent(size_t(w) * h);
    for (int y = h - 1; y >= 0; --y) {
        for (int x = 0; x < w; ++x) {
            const QRgb c = img.pixel(x, y);
            bits.append(char(qBlue(c)));
            bits.append(char(qGreen(c)));
            bits.append(char(qRed(c)));
            bits.append(char(qAlpha(c)));
        }
    }
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) transparent[y * w + x] = !OpaqueEnough(img.pixel(x, y));
    const QByteArray mask = AndMask(w, h, transparent);
    return InfoHeader(w, h, 32, 0, bits.size() + mask.size()) + bits + mask;
}

QByteArray PngBytes(const QImage& img) {
    QByteArray data;
    QBuffer buf(&data);
    buf.open(QIODevice::WriteOnly);
    img.save(&buf, "PNG");
    return data;
}

struct Entry {
    int size;
    int bpp;
    int colourCount;  // as the directory states it: 16 for 4-bit, else 0
    QByteArray data;
    QImage expected;  // what a reader should decode
};

QByteArray IcoFile(const std::vector<Entry>& entries) {
    QByteArray b;
    Put16(b, 0);
    Put16(b, 1);  // icon, not cursor
    Put16(b, int(entries.size()));
    uint32_t offset = 6 + 16 * uint32_t(entries.size());
    for (const Entry& e : entries) {
        b.append(char(e.size >= 256 ? 0 : e.size));
        b.append(char(e.size >= 256 ? 0 : e.size));
        b.append(char(e.colourCount));
        b.append('\0');
        Put16(b, 1);
        Put16(b, e.bpp);
        Put32(b, uint32_t(e.data.size()));
        Put32(b, offset);
        offset += uint32_t(e.data.size());
    }
    for (const Entry& e : entries) b += e.data;
    return b;
}

// ---------------------------------------------------------------------------------------------
// Checks

// Reads the .ico back through Qt and compares every image with what was meant to be stored.
QString CheckIco(const QString& path, const std::vector<Entry>& entries) {
    QImageReader reader(path, "ico");
    if (!reader.canRead()) return QStringLiteral("Qt cannot read ") + path;
    if (reader.imageCount() != int(entries.size()))
        return QStringLiteral("Qt sees %1 images").arg(reader.imageCount());
    for (int i = 0; i < int(entries.size()); ++i) {
        if (!reader.jumpToImage(i)) return QStringLiteral("cannot seek to image %1").arg(i);
        const QImage got = reader.read().convertToFormat(QImage::Format_ARGB32);
        const Entry& e = entries[i];
        if (got.size() != QSize(e.size, e.size))
            return QStringLiteral("image %1 is %2x%3").arg(i).arg(got.width()).arg(got.height());
        for (int y = 0; y < e.size; ++y) {
            for (int x = 0; x < e.size; ++x) {
                const QRgb want = e.expected.pixel(x, y), have = got.pixel(x, y);
                const bool same = (qAlpha(want) == 0 && qAlpha(have) == 0) || want == have;
                if (!same)
                    return QStringLiteral("image %1 pixel %2,%3: %4 instead of %5")
                        .arg(i)
                        .arg(x)
                        .arg(y)
                        .arg(have, 8, 16)
                        .arg(want, 8, 16);
            }
        }
    }
    return {};
}

// Walks the directory as a strict reader would: readers differ in how much of the DIB header
// they trust, so the header fields Windows relies on are checked here directly.
QString CheckIcoStructure(const QByteArray& ico, const std::vector<Entry>& entries) {
    auto u16 = [&](qsizetype at) { return int(quint8(ico[at])) | (int(quint8(ico[at + 1])) << 8); };
    auto u32 = [&](qsizetype at) { return quint32(u16(at)) | (quint32(u16(at + 2)) << 16); };
    if (ico.size() < 6 || u16(0) != 0 || u16(2) != 1 || u16(4) != int(entries.size()))
        return QStringLiteral("bad icon directory");
    for (int i = 0; i < int(entries.size()); ++i) {
        const qsizetype at = 6 + 16 * i;
        const Entry& e = entries[i];
        const int dim = quint8(ico[at]) == 0 ? 256 : quint8(ico[at]);
        const quint32 bytes = u32(at + 8), offset = u32(at + 12);
        if (dim != e.size || quint8(ico[at + 1]) != quint8(ico[at]) ||
            quint8(ico[at + 2]) != e.colourCount || u16(at + 4) != 1 || u16(at + 6) != e.bpp)
            return QStringLiteral("directory entry %1 is wrong").arg(i);
        if (qsizetype(offset) + qsizetype(bytes) > ico.size())
            return QStringLiteral("image %1 runs past the end of the file").arg(i);
        const QByteArray data = ico.mid(offset, bytes);
        if (e.size == 256) {
            if (!data.startsWith("\x89PNG\r\n\x1a\n"))
                return QStringLiteral("image %1 is not PNG").arg(i);
            continue;
        }
        const qsizetype h = offset;
        const int colours = e.bpp <= 8 ? 1 << e.bpp : 0;
        const qsizetype expect = 40 + 4 * colours + qsizetype(RowBytes(e.size, e.bpp)) * e.size +
                                 qsizetype(RowBytes(e.size, 1)) * e.size;
        if (u32(h) != 40 || u32(h + 4) != quint32(e.size) || u32(h + 8) != quint32(2 * e.size) ||
            u16(h + 12) != 1 || u16(h + 14) != e.bpp || u32(h + 16) != 0 ||
            u32(h + 32) != quint32(colours) || qsizetype(bytes) != expect)
            return QStringLiteral("bitmap header of image %1 is wrong").arg(i);
    }
    return {};
}

QString CheckPngHeader(const QString& path, int size) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) return QStringLiteral("cannot reopen ") + path;
    const QByteArray h = f.read(26);
    if (h.size() < 26 || !h.startsWith("\x89PNG\r\n\x1a\n"))
        return path + QStringLiteral(": not PNG");
    auto be32 = [&](int at) {
        return (int(quint8(h[at])) << 24) | (int(quint8(h[at + 1])) << 16) |
               (int(quint8(h[at + 2])) << 8) | int(quint8(h[at + 3]));
    };
    if (be32(16) != size || be32(20) != size) return path + QStringLiteral(": wrong size");
    if (h[24] != 8 || h[25] != 6) return path + QStringLiteral(": not 8-bit RGBA");
    return {};
}

}  // namespace

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() != 3) {
        std::fprintf(stderr, "usage: vashelo_icon_generator <vashelo.ico> <hicolor-dir>\n");
        return 2;
    }
    const QString icoPath = args[1];
    const QString hicolor = args[2];

    const QImage small = RenderIcon(16);
    const Indexed sixteen = ToIndexed(small, 16);
    const Indexed twoFiftySix = ToIndexed(small, 256);
    const QImage large = RenderIcon(256);

    std::vector<Entry> entries;
    entries.push_back({16, 4, 16, PaletteDib(sixteen, 4), sixteen.image});
    entries.push_back({16, 8, 0, PaletteDib(twoFiftySix, 8), twoFiftySix.image});
    entries.push_back({256, 32, 0, PngBytes(large), large});
    for (int size : {48, 32, 24}) {
        const QImage img = RenderIcon(size);
        entries.push_back({size, 32, 0, TrueColourDib(img), img});
    }

    const QByteArray icoBytes = IcoFile(entries);
    if (const QString err = CheckIcoStructure(icoBytes, entries); !err.isEmpty()) {
        std::fprintf(stderr, "icon check failed: %s\n", qPrintable(err));
        return 1;
    }
    QFile ico(icoPath);
    if (!QDir().mkpath(QFileInfo(icoPath).absolutePath()) || !ico.open(QIODevice::WriteOnly) ||
        ico.write(icoBytes) != icoBytes.size()) {
        std::fprintf(stderr, "cannot write %s\n", qPrintable(icoPath));
        return 1;
    }
    ico.close();
    if (const QString err = CheckIco(icoPath, entries); !err.isEmpty()) {
        std::fprintf(stderr, "icon check failed: %s\n", qPrintable(err));
        return 1;
    }

    for (int size : {16, 24, 32, 48, 256}) {
        const QString dir = QStringLiteral("%1/%2x%2/apps").arg(hicolor).arg(size);
        const QString path = dir + QStringLiteral("/vashelo.png");
        const QImage img = size == 256 ? large : RenderIcon(size);
        if (!QDir().mkpath(dir) || !img.save(path, "PNG")) {
            std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
            return 1;
        }
        if (const QString err = CheckPngHeader(path, size); !err.isEmpty()) {
            std::fprintf(stderr, "icon check failed: %s\n", qPrintable(err));
            return 1;
        }
    }
    std::printf("wrote %s (6 images) and hicolor PNGs under %s\n", qPrintable(icoPath),
                qPrintable(hicolor));
    return 0;
}
