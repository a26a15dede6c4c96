// Draws the window skin of Vashelo kelmora and checks the result before it is written.
//
// Usage: vashelo_skin_generator <skin.png> [--preview <preview.png>] [--banner <banner.jpg>]
//
// The program places its own texts, buttons and the banner over fixed spots of this picture, so
// every coordinate below is tied to where the window draws or hit-tests something.

#include <QByteArray>
#include <QColor>
#include <QFile>
#include <QFont>
#include <QFontDatabase>
#include <QFontMetricsF>
#include <QGuiApplication>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QRadialGradient>
#include <QString>
#include <QStringList>
#include <QTextOption>
#include <QTransform>

#include <cmath>
#include <cstdio>
#include <numbers>
#include <vector>

#include "tools/artwork_text.h"
#include "ui/layout.h"

namespace {

using vashelo::layout::Box;
using vashelo::layout::ControlId;

// The canvas size comes from the Skin box in the layout. The loops over pixels, the corner
// mirroring and both checks use kWidth and kHeight, so a new layout size carries through them,
// while the coordinates written out in the paint functions stay where they are.
constexpr int kWidth = Box(ControlId::Skin).width();
constexpr int kHeight = Box(ControlId::Skin).height();
constexpr QRgb kKey = 0xffff00ffu;  // the window shape is cut out along this exact colour
// Key-coloured pixels per corner row, from the image edge inward: a small rounded corner.
constexpr int kCornerRuns[] = {5, 3, 2, 1, 1};
// The number of rows that hold key pixels at the top and again at the bottom. IsCornerKey uses it
// as the bound for indexing kCornerRuns.
constexpr int kCornerRows = static_cast<int>(std::size(kCornerRuns));
// This is the sum of kCornerRuns over four corners: 5 + 3 + 2 + 1 + 1 = 12, and 4 * 12 = 48. It is
// written out by hand, so a change to the runs must be matched here or CheckSkin rejects every
// image.
constexpr int kExpectedKeyPixels = 48;

// Places the program itself draws into or hit-tests (ui/layout.json).
constexpr QRect kCloseHot = Box(ControlId::CloseIcon);
// PaintBanner fills this rectangle with white and CheckSkin samples its top left and bottom right
// pixels, so nothing painted later may cover those two corners.
constexpr QRect kBannerArea = Box(ControlId::Banner);
// The three message lines, one below the other.
const QRect kAdminText = Box(ControlId::MessageLine1).united(Box(ControlId::MessageLine3));
// Where the status line's right-aligned text may reach: from the bar's inner edge to the
// label's right edge.
constexpr int kStatusRight = Box(ControlId::StatusLine).left() + Box(ControlId::StatusLine).width();
// QRect::right() is left + width - 1, which is why the width has a + 1: with kStatusRight at 300
// the width is 285 and right() is 16 + 285 - 1 = 300.
constexpr QRect kStatusText(QPoint(16, Box(ControlId::StatusLine).top()),
                            QSize(kStatusRight + 1 - 16, 15));
// PaintSearchButton derives the drawn button from this box and the preview outlines the same box,
// so moving it in the layout moves both.
constexpr QRect kSearchHot = Box(ControlId::SearchIcon);
constexpr QPoint kAddressOrigin = Box(ControlId::AddressLabel).topLeft();
constexpr QPoint kIndicatorOrigin = Box(ControlId::MessageIndicator).topLeft();

// The icons the skin draws on a tile, in the layout's order; the close and the search button
// have drawings of their own.
enum class Glyph { None, Download, Mail, Site, Refresh, Social, About, Chat };
// Maps a control to its toolbar drawing. None makes PaintIcons and the preview's outline loop skip
// the control, so a new tile needs a value in Glyph, a case here and a case in PaintIcons.
constexpr Glyph GlyphOf(ControlId id) {
    switch (id) {
        case ControlId::DownloadIcon:
            return Glyph::Download;
        case ControlId::MailIcon:
            return Glyph::Mail;
        case ControlId::SiteIcon:
            return Glyph::Site;
        case ControlId::RefreshIcon:
            return Glyph::Refresh;
        case ControlId::SocialIcon:
            return Glyph::Social;
        case ControlId::AboutIcon:
            return Glyph::About;
        case ControlId::ChatIcon:
            return Glyph::Chat;
        default:
            return Glyph::None;
    }
}

// One palette for the whole window: deep indigo/plum, a warm amber accent, green "go", red close.
namespace pal {
const QColor bgTop(0x30, 0x1c, 0x4e);
const QColor bgBottom(0x1a, 0x14, 0x31);
const QColor outline(0x0a, 0x06, 0x14);
const QColor rimLight(0x86, 0x6c, 0xc8);
const QColor rimDark(0x2c, 0x20, 0x4c);
const QColor panelTop(0x22, 0x17, 0x42);
const QColor panelBottom(0x15, 0x0f, 0x2a);
const QColor panelEdgeTop(0x6f, 0x5a, 0xad);
const QColor panelEdgeBottom(0x3b, 0x2d, 0x66);
const QColor well(0x0c, 0x08, 0x18);
const QColor lavender(0xc9, 0xbb, 0xf0);
const QColor muted(0x95, 0x86, 0xc4);
const QColor amber(0xf6, 0xb1, 0x4a);
const QColor amberLight(0xff, 0xd5, 0x8a);
const QColor coral(0xee, 0x6a, 0x4a);
const QColor tileTop(0x7c, 0x60, 0xc6);
const QColor tileBottom(0x46, 0x2d, 0x8a);
const QColor tileEdge(0x20, 0x13, 0x40);
const QColor glyphInk(0x3a, 0x24, 0x72);
const QColor greenTop(0x4c, 0xca, 0x6e);
const QColor greenBottom(0x1f, 0x8c, 0x45);
const QColor redTop(0xf2, 0x5c, 0x54);
const QColor redBottom(0xb8, 0x24, 0x2c);
}  // namespace pal

// Family name shared by UiFont and LatinFont. It is empty until LoadFonts has run, so fonts built
// or measured before that would not have the loaded family in their list.
QString g_family;

// Main calls this after the QGuiApplication exists and before RenderSkin, because panel tabs and
// the notice are sized from text measured with these fonts.
void LoadFonts() { g_family = artwork::LoadTahoma(); }

// The families are tried in order, glyph by glyph, so the later ones only fill in what the first
// lacks. The size is rounded because setPixelSize takes whole pixels: 11.5 becomes 12.
QFont UiFont(qreal px, bool bold = false) {
    QFont f;
    f.setFamilies({g_family, QStringLiteral("Noto Sans Arabic"), QStringLiteral("DejaVu Sans")});
    f.setPixelSize(qRound(px));
    f.setBold(bold);
    f.setHintingPreference(QFont::PreferFullHinting);
    f.setStyleStrategy(QFont::PreferAntialias);
    return f;
}

// Latin display text: wine's Tahoma Bold carries only thin, widely spaced Latin glyphs.
QFont LatinFont(qreal px, bool bold = false) {
    // The loaded family comes last here, the reverse of UiFont, so Latin letters are taken from it
    // only when neither of the other two families has them.
    QFont f;
    f.setFamilies({QStringLiteral("Noto Sans"), QStringLiteral("DejaVu Sans"), g_family});
    f.setPixelSize(qRound(px));
    f.setBold(bold);
    f.setStyleStrategy(QFont::PreferAntialias);
    return f;
}

// Returns the advance width, not the inked bounds. That includes leading and trailing spaces, so
// text drawn at x + TextWidth continues where the first piece ended, provided both use the font
// that was measured.
qreal TextWidth(const QString& text, const QFont& font) {
    return QFontMetricsF(font).horizontalAdvance(text);
}

// Traces the outline clockwise from the bottom left. Qt arc angles run counter-clockwise from
// three o'clock, so a start of 180 with a sweep of -90 turns from the left edge into the top edge.
// The bottom corners stay square, and the radius must not exceed half the width.
QPainterPath TopRoundedRect(const QRectF& r, qreal radius) {
    QPainterPath path;
    path.moveTo(r.left(), r.bottom());
    path.lineTo(r.left(), r.top() + radius);
    path.arcTo(QRectF(r.left(), r.top(), 2 * radius, 2 * radius), 180, -90);
    path.lineTo(r.right() - radius, r.top());
    path.arcTo(QRectF(r.right() - 2 * radius, r.top(), 2 * radius, 2 * radius), 90, -90);
    path.lineTo(r.right(), r.bottom());
    path.closeSubpath();
    return path;
}

// The gradient is tied to the coordinates of r, not to the shape later filled with it. Callers
// therefore pass the bounds of what they fill, or the colours would be stretched or cut off.
QLinearGradient Vertical(const QRectF& r, const QColor& top, const QColor& bottom) {
    QLinearGradient g(r.topLeft(), r.bottomLeft());
    g.setColorAt(0, top);
    g.setColorAt(1, bottom);
    return g;
}

// The colour is taken by value, so a palette constant passed in keeps its own alpha.
QColor WithAlpha(QColor c, int alpha) {
    c.setAlpha(alpha);
    return c;
}

// ---------------------------------------------------------------------------------------------
// Background, title and logo

void PaintBackground(QPainter& p) {
    // This must be painted first: the base gradient is opaque and covers the whole canvas, and the
    // glows and waves are blended onto it.
    const QRectF all(0, 0, kWidth, kHeight);
    p.fillRect(all, Vertical(all, pal::bgTop, pal::bgBottom));

    // A warm glow behind the logo and a cool one to the right give the flat fill some depth.
    QRadialGradient warm(QPointF(60, 40), 230);
    warm.setColorAt(0, QColor(0xf6, 0x9a, 0x4a, 70));
    // The outer stop repeats the same colour with alpha 0, so only the opacity fades. Past the
    // radius the last stop continues, so filling the whole canvas leaves the area outside the glow
    // unchanged.
    warm.setColorAt(1, QColor(0xf6, 0x9a, 0x4a, 0));
    p.fillRect(all, warm);
    QRadialGradient cool(QPointF(520, 300), 300);
    cool.setColorAt(0, QColor(0x6a, 0x4c, 0xc8, 45));
    cool.setColorAt(1, QColor(0x6a, 0x4c, 0xc8, 0));
    p.fillRect(all, cool);

    // Faint sound waves in the free band under the title: the site is about music.
    p.setBrush(Qt::NoBrush);
    // Each wave sits 4 pixels below the last, at 93, 97, 101 and 105, with a longer wavelength, a
    // shifted phase and less opacity: alpha 34, 28, 22 and 16. A fifth wave would get alpha 10,
    // and a seventh would go negative.
    for (int i = 0; i < 4; ++i) {
        QPainterPath wave;
        const qreal base = 93 + i * 4.0;
        for (int x = 96; x <= kWidth; x += 2) {
            // The envelope is 0 at x = 96 and again at x = 599, with its peak halfway, so each
            // wave starts flat, swells to at most 9 pixels from its base and flattens again. The
            // 503 is the span between those two ends and has to change with the start value.
            const qreal fade = std::sin((x - 96) / 503.0 * std::numbers::pi);
            const qreal y = base + fade * 9.0 * std::sin(x / (22.0 + i * 5) + i * 1.3);
            if (x == 96)
                wave.moveTo(x, y);
            else
                wave.lineTo(x, y);
        }
        p.setPen(QPen(QColor(0xb8, 0x9c, 0xff, 34 - i * 6), 1.2));
        p.drawPath(wave);
    }
}

// Two beamed eighth notes, the sign used for "music" throughout the artwork.
QPainterPath BeamedNotes(const QPointF& origin, qreal s) {
    // All offsets are multiples of s around origin, so one call at the same scale but a shifted
    // origin gives an exact shadow shape. PaintLogo relies on this and draws the notes twice.
    QPainterPath notes;
    auto head = [&](QPointF c) {
        QPainterPath e;
        // The ellipse is built around 0,0 so that it turns about its own centre. QTransform
        // applies the operation added last first, so the points are rotated and then moved to c;
        // with y pointing down, -22 lifts the right end.
        e.addEllipse(QPointF(0, 0), 5.2 * s, 3.7 * s);
        QTransform t;
        t.translate(c.x(), c.y());
        t.rotate(-22);
        notes.addPath(t.map(e));
    };
    const QPointF h1 = origin + QPointF(-8.5 * s, 10 * s);
    const QPointF h2 = origin + QPointF(8.5 * s, 7 * s);
    head(h1);
    head(h2);
    const qreal stem = 1.9 * s;
    const qreal x1 = h1.x() + 4.1 * s;
    const qreal x2 = h2.x() + 4.1 * s;
    // x1 and x2 are the right edges of the stems. Both stems come out equally long, 10 + 12 = 22
    // and 7 + 15 = 22 units of s, so the beam across their tops has the same slope as the line
    // between the heads.
    notes.addRect(QRectF(x1 - stem, origin.y() - 12 * s, stem, h1.y() - origin.y() + 12 * s));
    notes.addRect(QRectF(x2 - stem, origin.y() - 15 * s, stem, h2.y() - origin.y() + 15 * s));
    QPainterPath beam;
    beam.moveTo(x1 - stem, origin.y() - 12 * s);
    beam.lineTo(x2, origin.y() - 15 * s);
    beam.lineTo(x2, origin.y() - 10.5 * s);
    beam.lineTo(x1 - stem, origin.y() - 7.5 * s);
    beam.closeSubpath();
    notes.addPath(beam);
    return notes.simplified();
}

// Runs after PaintTitleBand because the badge reaches x = 86.5 and covers the band's left end,
// which starts at 56.5. The title text begins at 98, just clear of it.
void PaintLogo(QPainter& p) {
    const QPointF c(50.5, 45.5);
    const qreal r = 36;
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(0, 0, 0, 90));
    p.drawEllipse(c + QPointF(0, 2), r + 1, r + 1);

    QLinearGradient ring(c + QPointF(-r, -r), c + QPointF(r, r));
    ring.setColorAt(0, QColor(0xff, 0xcf, 0x6e));
    ring.setColorAt(0.55, pal::amber);
    ring.setColorAt(1, pal::coral);
    p.setBrush(ring);
    p.drawEllipse(c, r, r);

    // The dark disc is laid over the ring gradient and leaves a rim 5 pixels wide visible. Grooves
    // and sheen use the same inner radius and so stay off the rim.
    const qreal inner = r - 5;
    QRadialGradient disc(c + QPointF(-8, -10), inner * 1.4);
    disc.setColorAt(0, QColor(0x45, 0x2a, 0x70));
    disc.setColorAt(1, QColor(0x16, 0x0d, 0x2c));
    p.setBrush(disc);
    p.drawEllipse(c, inner, inner);

    // Record grooves, so the badge also reads as a spinning disc.
    p.setBrush(Qt::NoBrush);
    // With inner at 31 this draws six circles, with radii 27, 23.5, 20, 16.5, 13 and 9.5. The next
    // would be 6 and fails the test, so the centre stays plain under the notes.
    for (qreal g = inner - 4; g > 9; g -= 3.5) {
        p.setPen(QPen(QColor(255, 255, 255, 16), 1));
        p.drawEllipse(c, g, g);
    }
    // Sheen across the disc.
    QPainterPath sheen;
    sheen.moveTo(c);
    // Starting at the centre makes arcTo add a straight line to the start of the arc, which gives
    // a pie slice from 100 to 150 degrees, in the upper left of the disc.
    sheen.arcTo(QRectF(c.x() - inner, c.y() - inner, 2 * inner, 2 * inner), 100, 50);
    sheen.closeSubpath();
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(255, 255, 255, 20));
    p.drawPath(sheen);

    // Painter state carries over from call to call. The pen is still off here from the sheen, so
    // the notes are filled without an outline; the dark copy goes down first, shifted a little
    // right and down.
    p.setBrush(QColor(0, 0, 0, 80));
    p.drawPath(BeamedNotes(c + QPointF(0.8, 1.2), 1.25));
    QLinearGradient ink(c + QPointF(0, -18), c + QPointF(0, 18));
    ink.setColorAt(0, Qt::white);
    ink.setColorAt(1, QColor(0xff, 0xe2, 0xb0));
    p.setBrush(ink);
    p.drawPath(BeamedNotes(c, 1.25));

    // Wordmark of the site under the badge.
    const QString name = QStringLiteral("کلمورا");
    // The dark copy is placed one pixel lower and drawn first, which keeps the light name readable
    // over whatever waves run behind it.
    artwork::DrawRtl(p, QRectF(c.x() - 40, 84, 80, 18), name, UiFont(13, true),
                     QColor(0, 0, 0, 110), Qt::AlignHCenter);
    artwork::DrawRtl(p, QRectF(c.x() - 40, 83, 80, 18), name, UiFont(13, true), pal::amberLight,
                     Qt::AlignHCenter);
}

void PaintCloseButton(QPainter& p) {
    const QRectF b = QRectF(kCloseHot).adjusted(3.5, 5.5, -3.5, -5.5);  // centred in the hot spot
    // The body is built from the hot spot, so the drawn button follows the layout. The half pixels
    // put the centre of the 1 pixel outline on pixel centres, which keeps it crisp under
    // antialiasing.
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(0, 0, 0, 90));
    p.drawRoundedRect(b.translated(0, 1.5), 7, 7);
    p.setBrush(Vertical(b, pal::redTop, pal::redBottom));
    p.setPen(QPen(QColor(0x5c, 0x0e, 0x16), 1));
    p.drawRoundedRect(b, 7, 7);
    p.setPen(QPen(QColor(255, 255, 255, 70), 1));
    p.setBrush(Qt::NoBrush);
    p.drawRoundedRect(b.adjusted(1, 1, -1, -1), 6, 6);

    const QPointF c = b.center();
    // Half the extent of the cross, so each stroke spans 13 pixels both ways. The dark pair of
    // lines is one pixel lower and must come before the white pair.
    const qreal k = 6.5;
    p.setPen(QPen(QColor(0x6a, 0x10, 0x18, 150), 3.2, Qt::SolidLine, Qt::RoundCap));
    p.drawLine(c + QPointF(-k, -k + 1), c + QPointF(k, k + 1));
    p.drawLine(c + QPointF(k, -k + 1), c + QPointF(-k, k + 1));
    p.setPen(QPen(Qt::white, 3.2, Qt::SolidLine, Qt::RoundCap));
    p.drawLine(c + QPointF(-k, -k), c + QPointF(k, k));
    p.drawLine(c + QPointF(k, -k), c + QPointF(-k, k));
}

// Draws the band, both title texts and finally the close button, which is called last so that the
// band cannot paint over it.
void PaintTitleBand(QPainter& p) {
    const QRectF band(56.5, 24.5, 560, 42);
    QPainterPath shape;
    // The corner radius is half the band's height of 42, so the ends are full half circles.
    shape.addRoundedRect(band, 21, 21);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(0, 0, 0, 70));
    p.drawPath(shape.translated(0, 2));
    QLinearGradient fill(band.topLeft(), band.bottomLeft());
    fill.setColorAt(0, QColor(0x4c, 0x31, 0x80));
    fill.setColorAt(0.5, QColor(0x33, 0x21, 0x5c));
    fill.setColorAt(1, QColor(0x26, 0x18, 0x46));
    p.setBrush(fill);
    p.setPen(QPen(pal::outline, 1));
    p.drawPath(shape);
    p.setPen(QPen(WithAlpha(pal::rimLight, 150), 1));
    p.drawLine(QPointF(74, 25.5), QPointF(598, 25.5));
    // A warm thread along the bottom edge ties the band to the logo.
    QLinearGradient thread(QPointF(80, 0), QPointF(560, 0));
    thread.setColorAt(0, WithAlpha(pal::amber, 230));
    thread.setColorAt(1, WithAlpha(pal::amber, 0));
    p.setPen(QPen(QBrush(thread), 1));
    p.drawLine(QPointF(80, 64.5), QPointF(560, 64.5));

    QFont title = LatinFont(22, true);
    const QString first = QStringLiteral("Vashelo");
    const QString second = QStringLiteral(" kelmora");
    const qreal x = 98;
    // With a point instead of a rectangle, drawText takes y as the baseline of the text, not its
    // top edge.
    const qreal baseline = 53;
    p.setFont(title);
    p.setPen(QColor(0, 0, 0, 120));
    p.drawText(QPointF(x + 1, baseline + 1), first);
    p.setPen(Qt::white);
    p.drawText(QPointF(x, baseline), first);
    // The second word starts where the bold first word ends, measured with the same bold font it
    // was drawn in. The gap between them is the leading space in the second string, set in the
    // lighter font.
    const qreal x2 = x + TextWidth(first, title);
    QFont light = LatinFont(22, false);
    p.setFont(light);
    p.setPen(QColor(0, 0, 0, 120));
    p.drawText(QPointF(x2 + 1, baseline + 1), second);
    p.setPen(pal::amber);
    p.drawText(QPointF(x2, baseline), second);

    artwork::DrawRtl(p, QRectF(300, 33, 250, 24), QStringLiteral("یابنده نشانی تازه کلمورا"),
                     UiFont(12), pal::lavender);

    PaintCloseButton(p);
}

// ---------------------------------------------------------------------------------------------
// Panels

// A panel body with a tab on its upper right edge, as used for every section of the window.
QPainterPath TabbedPanel(const QRectF& body, qreal tabWidth, qreal tabHeight) {
    QPainterPath b;
    b.addRoundedRect(body, 7, 7);
    // The tab reaches 10 pixels down into the body. That is more than the body's corner radius of
    // 7, so the union swallows the rounded top right corner and the right edge runs straight from
    // tab to body.
    const QRectF tab(body.right() - tabWidth, body.top() - tabHeight, tabWidth, tabHeight + 10);
    return b.united(TopRoundedRect(tab, 6)).simplified();
}

// The 26 is 13 pixels of padding on either side of the title. The font must stay the one
// PaintPanel draws the title with, or the text no longer fits its tab.
qreal TabWidthFor(const QString& title, qreal extra = 0) {
    return TextWidth(title, UiFont(12, true)) + 26 + extra;
}

// Draws the shadow, fill, outline, stripe and title in that order. The tab rises 18 pixels above
// body.top(), so callers must leave that room. tabExtra widens the tab and keeps that much free at
// its right end for something the caller draws itself.
void PaintPanel(QPainter& p, const QRectF& body, const QString& title, qreal tabExtra = 0) {
    const qreal tabH = 18;
    const qreal tabW = TabWidthFor(title, tabExtra);
    const QPainterPath shape = TabbedPanel(body, tabW, tabH);
    // The bounds include the tab, so fill and edge gradients run from the top of the tab to the
    // bottom of the body without a break where the two meet.
    const QRectF bounds = shape.boundingRect();

    p.setPen(Qt::NoPen);
    p.setBrush(QColor(0, 0, 0, 80));
    p.drawPath(shape.translated(0, 2));
    p.setBrush(Vertical(bounds, pal::panelTop, pal::panelBottom));
    p.drawPath(shape);
    QLinearGradient edge(bounds.topLeft(), bounds.bottomLeft());
    edge.setColorAt(0, pal::panelEdgeTop);
    edge.setColorAt(1, pal::panelEdgeBottom);
    p.setBrush(Qt::NoBrush);
    p.setPen(QPen(QBrush(edge), 1));
    p.drawPath(shape);

    // The amber stripe marks the tab as the section's title.
    const QRectF tab(body.right() - tabW, body.top() - tabH, tabW, tabH);
    p.setPen(QPen(pal::amber, 2, Qt::SolidLine, Qt::RoundCap));
    p.drawLine(QPointF(tab.left() + 7, tab.top() + 1.5), QPointF(tab.right() - 7, tab.top() + 1.5));
    // The text box ends 13 + tabExtra pixels before the tab's right edge. Since the tab is the
    // text width + 26 + tabExtra wide, that leaves the title its own width plus 13 pixels.
    artwork::DrawRtl(p, QRectF(tab.left(), tab.top() + 2, tab.width() - 13 - tabExtra, tabH - 1),
                     title, UiFont(12, true), pal::amberLight);
}

void PaintBanner(QPainter& p) {
    const QRectF frame(92.5, 132.5, 481, 73);
    // The extra 14 pixels make room for the star: the title box ends at 573.5 - 13 - 14 = 546.5,
    // and the star, centred at x = 559 with a radius of 5.2, starts at 553.8.
    PaintPanel(p, frame, QStringLiteral("بنر تبلیغاتی"), 14);
    const QRectF tab(frame.right() - TabWidthFor(QStringLiteral("بنر تبلیغاتی"), 14),
                     frame.top() - 18, 0, 18);
    // A small star before the tab title: the banner is the "featured" spot.
    QPainterPath star;
    const QPointF sc(frame.right() - 14.5, tab.top() + 10.5);
    // Ten points, 36 degrees apart, alternate between the outer radius 5.2 and the inner 2.2,
    // which gives five spikes. The start angle of -90 degrees points up because y grows downward.
    for (int i = 0; i < 10; ++i) {
        const qreal a = -std::numbers::pi / 2 + i * std::numbers::pi / 5;
        const qreal rr = (i % 2 == 0) ? 5.2 : 2.2;
        const QPointF pt = sc + QPointF(std::cos(a) * rr, std::sin(a) * rr);
        if (i == 0)
            star.moveTo(pt);
        else
            star.lineTo(pt);
    }
    star.closeSubpath();
    p.setPen(Qt::NoPen);
    p.setBrush(pal::amber);
    p.drawPath(star);

    // Sunken well with the white area for the banner picture.
    const QRect white = kBannerArea;
    // Three nested fills, largest first, leave two 1 pixel frames around the white. The rectangles
    // are in whole pixels, so no edge is blended and the white corners stay exactly white for
    // CheckSkin.
    p.fillRect(white.adjusted(-2, -2, 2, 2), QColor(0x3a, 0x2d, 0x62));
    p.fillRect(white.adjusted(-1, -1, 1, 1), pal::well);
    p.fillRect(white, Qt::white);
}

void PaintNotice(QPainter& p) {
    const QString text =
        QStringLiteral("لطفا هنگام استفاده از برنامه، پروکسی و فیلترشکن خود را خاموش کنید");
    const QFont font = UiFont(12, true);
    const qreal tw = TextWidth(text, font);
    const qreal iconW = 15;
    const qreal gap = 7;
    const qreal total = tw + gap + iconW;
    // The whole group of text, gap and icon is centred, then rounded to a whole pixel. The pill's
    // left edge at left - 12.5 therefore falls on a half pixel, where its 1 pixel outline is
    // sharp.
    const qreal left = std::round(kWidth / 2.0 - total / 2.0);
    const QRectF pill(left - 12.5, 209.5, total + 25, 18);
    p.setPen(QPen(WithAlpha(pal::amber, 90), 1));
    p.setBrush(QColor(0x10, 0x0a, 0x20, 170));
    p.drawRoundedRect(pill, 9, 9);
    artwork::DrawRtl(p, QRectF(left, 209, tw + 2, 19), text, font, pal::amberLight);

    // Warning triangle at the start (right end) of the sentence.
    const QPointF top(left + tw + gap + iconW / 2, 212.5);
    QPainterPath tri;
    tri.moveTo(top);
    tri.lineTo(top + QPointF(7.5, 12.5));
    tri.lineTo(top + QPointF(-7.5, 12.5));
    tri.closeSubpath();
    p.setPen(QPen(pal::amber, 1.6, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.setBrush(pal::amber);
    p.drawPath(tri);
    p.setPen(QPen(QColor(0x2a, 0x14, 0x40), 1.8, Qt::SolidLine, Qt::RoundCap));
    // A short stroke with a separate dot below forms the exclamation mark; both are placed
    // relative to the tip, so they move with the triangle.
    p.drawLine(top + QPointF(0, 4.3), top + QPointF(0, 8));
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(0x2a, 0x14, 0x40));
    p.drawEllipse(top + QPointF(0, 10.4), 1.1, 1.1);
}

// A person wearing a headset: the administrator who writes the messages.
void PaintAdminFigure(QPainter& p, const QPointF& c, qreal r) {
    // The body parts scale with r, but pen widths, ear cups and the microphone tip are fixed pixel
    // sizes tuned to a small figure, so a much larger r would make the headset look thin.
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(0, 0, 0, 90));
    p.drawEllipse(c + QPointF(0, 1.5), r + 1, r + 1);
    QRadialGradient disc(c + QPointF(-r * 0.4, -r * 0.5), r * 1.6);
    disc.setColorAt(0, QColor(0x7a, 0x5c, 0xc6));
    disc.setColorAt(1, QColor(0x33, 0x22, 0x66));
    p.setBrush(disc);
    p.setPen(QPen(pal::amber, 1.5));
    p.drawEllipse(c, r, r);

    p.save();
    QPainterPath clip;
    // The disc's rim is 1.5 pixels wide and centred on r. Clipping at r - 0.75 stops the shoulders
    // at the rim's inner edge; the ellipse itself reaches well below the disc.
    clip.addEllipse(c, r - 0.75, r - 0.75);
    p.setClipPath(clip);
    const QColor skin(0xf4, 0xec, 0xff);
    p.setPen(Qt::NoPen);
    p.setBrush(skin);
    p.drawEllipse(QRectF(c.x() - r * 0.72, c.y() + r * 0.36, r * 1.44, r * 1.3));  // shoulders
    // Lifts the clip again so the headset is not cut. It also brings back the pen and brush from
    // before save(), which is why both are set anew for the head.
    p.restore();

    // The head gets a rim in the disc colour so it stands apart from the shoulders.
    const QPointF head = c + QPointF(0, -r * 0.16);
    const qreal hr = r * 0.34;
    p.setBrush(skin);
    p.setPen(QPen(QColor(0x4a, 0x33, 0x8a), 1.6));
    p.drawEllipse(head, hr, hr);
    // Headset band, ear cups and microphone.
    p.setBrush(Qt::NoBrush);
    p.setPen(QPen(pal::amber, 1.8, Qt::SolidLine, Qt::RoundCap));
    // drawArc counts in sixteenths of a degree: 10 * 16 starts at 10 degrees and 160 * 16 sweeps
    // counter-clockwise to 170, so the band passes over the top of the head.
    p.drawArc(QRectF(head.x() - hr - 2.2, head.y() - hr - 2.2, 2 * hr + 4.4, 2 * hr + 4.4), 10 * 16,
              160 * 16);
    p.setPen(Qt::NoPen);
    p.setBrush(pal::amber);
    p.drawRoundedRect(QRectF(head.x() - hr - 3.6, head.y() - 2.6, 3.6, 6.2), 1.4, 1.4);
    p.drawRoundedRect(QRectF(head.x() + hr, head.y() - 2.6, 3.6, 6.2), 1.4, 1.4);
    QPainterPath mic;
    // Starts in the middle of the left ear cup, which is 3.6 pixels wide outside the head, hence
    // -hr - 1.8, and curves round to just below the chin, where the dot is placed.
    mic.moveTo(head + QPointF(-hr - 1.8, 3.2));
    mic.quadTo(head + QPointF(-hr - 1, hr + 2.5), head + QPointF(-2.5, hr + 1.2));
    p.setBrush(Qt::NoBrush);
    p.setPen(QPen(pal::amber, 1.3, Qt::SolidLine, Qt::RoundCap));
    p.drawPath(mic);
    p.setPen(Qt::NoPen);
    p.setBrush(pal::amber);
    p.drawEllipse(head + QPointF(-2.3, hr + 1.2), 1.6, 1.6);
}

void PaintAdminPanel(QPainter& p) {
    const QRectF body(12.5, 249.5, 294, 117);
    PaintPanel(p, body, QStringLiteral("پیام مدیر"));

    // Ruled lines under the three message rows, like a note pad.
    p.setPen(QPen(QColor(255, 255, 255, 22), 1, Qt::DotLine));
    for (int row = 0; row < 3; ++row) {
        // The step of 20 is the same row step RenderPreview uses. A sample row is 14 pixels high,
        // so the line runs 2.5 pixels under it and 3.5 pixels above the next; change both places
        // together.
        const qreal y = kAdminText.top() + 16.5 + row * 20;
        p.drawLine(QPointF(kAdminText.left(), y), QPointF(kAdminText.right(), y));
    }

    // With a radius of 19 the disc spans x = 258.5 to 296.5. Both caption boxes end at x = 250, so
    // a larger figure would run into them.
    const QPointF fc(277.5, 338.5);
    PaintAdminFigure(p, fc, 19);
    artwork::DrawRtl(p, QRectF(90, 320, 160, 17), QStringLiteral("مدیریت کلمورا"), UiFont(12, true),
                     pal::lavender);
    artwork::DrawRtl(p, QRectF(60, 338, 190, 16),
                     QStringLiteral("اطلاع‌رسانی و پشتیبانی کاربران"),
                     UiFont(11), pal::muted);
}

void PaintStatusBar(QPainter& p) {
    // Same left edge and width as the message panel above, which ends at y = 366.5. Only the empty
    // field is drawn; the status text is not part of the skin.
    const QRectF bar(12.5, 373.5, 294, 27);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(255, 255, 255, 18));
    p.drawRoundedRect(bar.translated(0, 1), 6, 6);  // lower lip reads as an engraved field
    p.setBrush(pal::well);
    p.setPen(QPen(QColor(0x3c, 0x2f, 0x66), 1));
    p.drawRoundedRect(bar, 6, 6);
    p.setPen(QPen(QColor(0, 0, 0, 160), 1));
    p.drawLine(QPointF(bar.left() + 5, bar.top() + 1), QPointF(bar.right() - 5, bar.top() + 1));
}

void PaintEqualizer(QPainter& p, const QRectF& area) {
    const int bars = 9;
    const qreal heights[bars] = {0.35, 0.62, 0.9, 0.55, 0.78, 1.0, 0.6, 0.42, 0.7};
    const qreal bw = 5;
    // Spreads the bars so that the first and the last touch the ends of the area: for a width of
    // 62 the gap is (62 - 45) / 8 = 2.125. Each bar's x is rounded when drawn, so gaps vary
    // between 2 and 3 pixels.
    const qreal gap = (area.width() - bars * bw) / (bars - 1);
    for (int i = 0; i < bars; ++i) {
        const qreal h = std::round(area.height() * heights[i]);
        const qreal x = area.left() + i * (bw + gap);
        // Dim segment tracks behind each bar, like a level meter.
        for (qreal y = area.bottom() - 3; y >= area.top(); y -= 4) {
            const bool lit = y >= area.bottom() - h;
            // The colour depends on the height in the area, not on the bar. For a height of 44, a
            // full bar gets 5 amber segments, then 3 orange from the test below, then 3 coral at
            // the top.
            QColor c = lit ? (y < area.bottom() - area.height() * 0.75 ? pal::coral : pal::amber)
                           : QColor(255, 255, 255, 14);
            // The comparison with amber keeps the coral segments as they are; without it
            // everything lit above 45 percent would turn orange.
            if (lit && y < area.bottom() - area.height() * 0.45 && c == pal::amber)
                c = QColor(0xf5, 0x94, 0x47);
            p.fillRect(QRectF(std::round(x), y, bw, 3), c);
        }
    }
}

void PaintSearchButton(QPainter& p) {
    const QRectF b = QRectF(kSearchHot).adjusted(1.5, 1.5, -0.5, -1.5);
    p.setPen(QPen(QColor(0x0f, 0x4d, 0x25), 1));
    p.setBrush(Vertical(b, pal::greenTop, pal::greenBottom));
    p.drawRoundedRect(b, 4.5, 4.5);
    p.setPen(QPen(QColor(255, 255, 255, 80), 1));
    p.setBrush(Qt::NoBrush);
    p.drawLine(QPointF(b.left() + 4, b.top() + 1), QPointF(b.right() - 4, b.top() + 1));

    // The lens sits a little up and left of the centre so that lens and handle together look
    // centred. The handle starts inside the ring's stroke, since 4.3 on both axes is about 6.1
    // from the middle of a circle of radius 5.6.
    const QPointF lens(b.center() + QPointF(-1.6, -1.8));
    p.setPen(QPen(QColor(0x0d, 0x45, 0x20, 140), 2.2));
    p.drawEllipse(lens + QPointF(0, 1), 5.6, 5.6);
    p.setPen(QPen(Qt::white, 2.2));
    p.drawEllipse(lens, 5.6, 5.6);
    p.setPen(QPen(Qt::white, 3.2, Qt::SolidLine, Qt::RoundCap));
    p.drawLine(lens + QPointF(4.3, 4.3), lens + QPointF(8.2, 8.2));
}

// The search button is painted at the very end so that it lies over the address box. The equalizer
// stays left of x = 396 and the texts begin at 400.
void PaintUserPanel(QPainter& p) {
    const QRectF body(322.5, 249.5, 268, 123);
    PaintPanel(p, body, QStringLiteral("جستجوی نشانی"));

    PaintEqualizer(p, QRectF(334, 262, 62, 44));
    artwork::DrawRtl(p, QRectF(400, 258, 178, 18), QStringLiteral("نشانی تازه کلمورا را بیابید"),
                     UiFont(12, true), Qt::white);
    artwork::DrawRtl(p, QRectF(400, 277, 178, 16), QStringLiteral("برای جستجو دکمه سبز را بزنید"),
                     UiFont(11), pal::muted);

    // Caption right above the address box, pointing down at it.
    artwork::DrawRtl(p, QRectF(400, 313, 166, 18), QStringLiteral("آدرس جدید سایت"),
                     UiFont(12, true), pal::amberLight);
    QPainterPath arrow;
    // The shaft stops at 325.5, above the tip at 328.5, so its round end does not poke through the
    // point. The tip stays 8 pixels above the address box.
    arrow.moveTo(575, 317.5);
    arrow.lineTo(575, 325.5);
    p.setPen(QPen(pal::amber, 1.8, Qt::SolidLine, Qt::RoundCap));
    p.setBrush(Qt::NoBrush);
    p.drawPath(arrow);
    QPainterPath head;
    head.moveTo(571, 323);
    head.lineTo(575, 328.5);
    head.lineTo(579, 323);
    p.setPen(QPen(pal::amber, 1.8, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.drawPath(head);

    // CheckSkin samples the pixel 360,350 as the white inside of this box. If the box moves, that
    // sample point must move too.
    const QRectF box(350.5, 336.5, 234, 32);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(0, 0, 0, 110));
    p.drawRoundedRect(box.translated(0, 1), 5, 5);
    p.setBrush(Qt::white);
    p.setPen(QPen(QColor(0x0c, 0x08, 0x18), 1));
    p.drawRoundedRect(box, 5, 5);
    p.setPen(QPen(QColor(0xd4, 0xcd, 0xe6), 1));  // inner shade makes the field look sunken
    p.drawLine(QPointF(box.left() + 3, box.top() + 1), QPointF(553, box.top() + 1));
    PaintSearchButton(p);
}

// ---------------------------------------------------------------------------------------------
// Toolbar icons

void PaintTile(QPainter& p, const QRectF& r) {
    // The bottom is pulled in by 1.5 pixels because the shadow is shifted down by the same amount,
    // so the shadow's fill ends at the bottom of the control's box.
    const QRectF t = r.adjusted(0.5, 0.5, -0.5, -1.5);
    // The radius follows the shorter side: a box of 30 by 31 gives a tile of 29 by 29 and a radius
    // of 29 * 0.26 = 7.54.
    const qreal rad = std::min(t.width(), t.height()) * 0.26;
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(0, 0, 0, 95));
    p.drawRoundedRect(t.translated(0, 1.5), rad, rad);
    p.setBrush(Vertical(t, pal::tileTop, pal::tileBottom));
    p.setPen(QPen(pal::tileEdge, 1));
    p.drawRoundedRect(t, rad, rad);
    // Glossy upper rim.
    QLinearGradient rim(t.topLeft(), t.bottomLeft());
    rim.setColorAt(0, QColor(255, 255, 255, 110));
    rim.setColorAt(0.5, QColor(255, 255, 255, 0));
    p.setPen(QPen(QBrush(rim), 1));
    p.setBrush(Qt::NoBrush);
    p.drawRoundedRect(t.adjusted(1, 1, -1, -1), rad - 1, rad - 1);
}

QPen GlyphPen(qreal w, const QColor& c = Qt::white) {
    return QPen(c, w, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
}

// Every glyph is drawn twice: a soft dark copy one pixel lower lifts it off the tile.
template <typename F>
void WithShadow(QPainter& p, F draw) {
    // The callable runs twice, so it must draw the same shape both times and set its own pen and
    // brush. save and restore keep the 1 pixel shift out of the second pass; whatever that pass
    // sets stays on the painter afterwards.
    p.save();
    p.translate(0, 1);
    draw(QColor(0x1a, 0x0c, 0x38, 150));
    p.restore();
    draw(QColor(Qt::white));
}

void GlyphDownload(QPainter& p, const QRectF& t) {
    const QPointF c = t.center();
    WithShadow(p, [&](const QColor& ink) {
        p.setBrush(Qt::NoBrush);
        p.setPen(GlyphPen(2.0, ink));
        QPainterPath tray;
        tray.moveTo(c + QPointF(-7, 1.5));
        tray.lineTo(c + QPointF(-7, 6));
        tray.lineTo(c + QPointF(7, 6));
        tray.lineTo(c + QPointF(7, 1.5));
        p.drawPath(tray);
        // White ink marks the second pass. Only then does the arrow turn amber; in the shadow pass
        // it stays as dark as the tray.
        const QColor arrow = ink == Qt::white ? pal::amberLight : ink;
        p.setPen(GlyphPen(2.2, arrow));
        p.drawLine(c + QPointF(0, -7.5), c + QPointF(0, 2));
        QPainterPath head;
        head.moveTo(c + QPointF(-4, -1.5));
        head.lineTo(c + QPointF(0, 2.8));
        head.lineTo(c + QPointF(4, -1.5));
        p.drawPath(head);
    });
}

void GlyphMail(QPainter& p, const QRectF& t) {
    // Rounding and then adding 0.5 puts the envelope on half pixels wherever the tile's centre
    // falls: a centre of 100.25 gives 91.75, then 92, then 92.5.
    const QRectF env(std::round(t.center().x() - 8.5) + 0.5, std::round(t.center().y() - 6) + 0.5,
                     17, 12);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(0x1a, 0x0c, 0x38, 150));
    // The shadow is drawn by hand instead of through WithShadow because only the envelope's
    // outline should cast one; the fold lines are dark ink on the white paper.
    p.drawRoundedRect(env.translated(0, 1), 1.5, 1.5);
    p.setBrush(Qt::white);
    p.drawRoundedRect(env, 1.5, 1.5);
    p.setBrush(Qt::NoBrush);
    p.setPen(GlyphPen(1.3, pal::glyphInk));
    QPainterPath flap;
    flap.moveTo(env.topLeft() + QPointF(1.2, 1.2));
    flap.lineTo(env.center() + QPointF(0, 1.4));
    flap.lineTo(env.topRight() + QPointF(-1.2, 1.2));
    p.drawPath(flap);
    p.setPen(GlyphPen(1.0, QColor(0x3a, 0x24, 0x72, 120)));
    p.drawLine(env.bottomLeft() + QPointF(1.5, -1.5), env.center() + QPointF(-3, 1.5));
    p.drawLine(env.bottomRight() + QPointF(-1.5, -1.5), env.center() + QPointF(3, 1.5));
}

void GlyphSite(QPainter& p, const QRectF& t) {
    // The globe is moved up and left to leave room for the pointer at its lower right.
    const QPointF c = t.center() + QPointF(-1.5, -1.5);
    const qreal r = 8.5;
    WithShadow(p, [&](const QColor& ink) {
        p.setBrush(Qt::NoBrush);
        p.setPen(GlyphPen(1.5, ink));
        p.drawEllipse(c, r, r);
        p.setPen(GlyphPen(1.2, ink));
        p.drawEllipse(c, r * 0.45, r);
        p.drawLine(c + QPointF(-r, 0), c + QPointF(r, 0));
        const qreal chord = r * 0.5;
        // Half the length of the circle's chord at that height, by Pythagoras: sqrt(8.5^2 -
        // 4.25^2) = 7.36. Taking off 0.6, half the pen width, keeps the round line ends from
        // sticking out past the circle.
        const qreal half = std::sqrt(r * r - chord * chord) - 0.6;
        p.drawLine(c + QPointF(-half, -chord), c + QPointF(half, -chord));
        p.drawLine(c + QPointF(-half, chord), c + QPointF(half, chord));
    });
    // Pointer arrow: "go there".
    QPainterPath ptr;
    // The tip of the pointer; the other points are offsets from it. It is drawn after the globe
    // and brings its own dark outline, so it stands out from the white lines without a shadow
    // copy.
    const QPointF a = c + QPointF(4.5, 4.0);
    ptr.moveTo(a);
    ptr.lineTo(a + QPointF(0, 11));
    ptr.lineTo(a + QPointF(2.7, 8.4));
    ptr.lineTo(a + QPointF(4.6, 12.2));
    ptr.lineTo(a + QPointF(6.4, 11.3));
    ptr.lineTo(a + QPointF(4.6, 7.7));
    ptr.lineTo(a + QPointF(8.2, 7.7));
    ptr.closeSubpath();
    p.setPen(QPen(QColor(0x24, 0x12, 0x40), 1.3, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.setBrush(pal::amber);
    p.drawPath(ptr);
}

void ArrowArc(QPainter& p, const QPointF& c, qreal r, qreal fromDeg, qreal spanDeg,
              const QColor& ink) {
    // The angles are degrees counter-clockwise from three o'clock. The arrow head is always turned
    // counter-clockwise, so spanDeg must be positive or the head would point back along the arc.
    p.setBrush(Qt::NoBrush);
    p.setPen(QPen(ink, 2.4, Qt::SolidLine, Qt::FlatCap));
    p.drawArc(QRectF(c.x() - r, c.y() - r, 2 * r, 2 * r), qRound(fromDeg * 16),
              qRound(spanDeg * 16));
    const qreal end = (fromDeg + spanDeg) * std::numbers::pi / 180.0;
    // The minus before the sine converts from counter-clockwise angles to a screen where y grows
    // downward. For an end at 160 degrees and r = 8.2 the point is about 7.7 left of and 2.8 above
    // the centre.
    const QPointF pt = c + QPointF(std::cos(end) * r, -std::sin(end) * r);
    const QPointF dir(-std::sin(end), -std::cos(end));  // counter-clockwise tangent on screen
    const QPointF nrm(std::cos(end), -std::sin(end));
    QPainterPath head;
    head.moveTo(pt + dir * 4.6);
    // The head's base lies 0.6 behind the end of the arc, so it overlaps the flat line end and no
    // gap shows between them.
    head.lineTo(pt + nrm * 4.2 - dir * 0.6);
    head.lineTo(pt - nrm * 4.2 - dir * 0.6);
    head.closeSubpath();
    p.setPen(Qt::NoPen);
    p.setBrush(ink);
    p.drawPath(head);
}

void GlyphRefresh(QPainter& p, const QRectF& t) {
    const QPointF c = t.center() + QPointF(0, -0.5);
    WithShadow(p, [&](const QColor& ink) {
        // The arcs run from 35 to 160 and from 215 to 340 degrees. They are half a turn apart and
        // leave two openings of 55 degrees, which the arrow heads point into.
        ArrowArc(p, c, 8.2, 35, 125, ink);
        ArrowArc(p, c, 8.2, 215, 125, ink == Qt::white ? pal::amberLight : ink);
    });
}

void GlyphSocial(QPainter& p, const QRectF& t) {
    // The sign is an ordinary letter, so its exact shape depends on which family LatinFont finds.
    // The rectangle is shifted slightly to balance the letter on the tile.
    QFont f = LatinFont(24, true);
    WithShadow(p, [&](const QColor& ink) {
        p.setFont(f);
        p.setPen(ink);
        p.drawText(t.adjusted(1, 1, 1, 0), Qt::AlignCenter, QStringLiteral("f"));
    });
}

void GlyphAbout(QPainter& p, const QRectF& t) {
    const QPointF c = t.center();
    WithShadow(p, [&](const QColor& ink) {
        p.setBrush(Qt::NoBrush);
        p.setPen(GlyphPen(1.8, ink));
        p.drawEllipse(c, 8.5, 8.5);
        p.setPen(Qt::NoPen);
        p.setBrush(ink);
        p.drawEllipse(c + QPointF(0, -4.3), 1.6, 1.6);
        // The dot above and this rounded bar form the letter i. Both are filled shapes without a
        // pen, so their sizes are exact and not widened by a stroke.
        p.drawRoundedRect(QRectF(c.x() - 1.3, c.y() - 1.6, 2.6, 7.2), 1, 1);
    });
}

void GlyphChat(QPainter& p, const QRectF& t) {
    const QPointF c = t.center() + QPointF(0, -1);
    QPainterPath bubble;
    const QRectF b(c.x() - 9, c.y() - 7, 18, 12.5);
    bubble.addRoundedRect(b, 4.5, 4.5);
    QPainterPath tail;
    // The tail starts 1 pixel inside the bubble so that the union has a real overlap. As one path,
    // body and tail have no seam and cast a single even shadow.
    tail.moveTo(b.left() + 4, b.bottom() - 1);
    tail.lineTo(b.left() + 3, b.bottom() + 5);
    tail.lineTo(b.left() + 9, b.bottom() - 1);
    tail.closeSubpath();
    bubble = bubble.united(tail);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(0x1a, 0x0c, 0x38, 150));
    p.drawPath(bubble.translated(0, 1));
    p.setBrush(Qt::white);
    p.drawPath(bubble);
    p.setBrush(pal::glyphInk);
    // The three dots are centred on b, the body of the bubble, and not on c or on the united
    // shape, whose bounds also include the tail.
    for (int i = -1; i <= 1; ++i) p.drawEllipse(b.center() + QPointF(i * 4.6, 0), 1.5, 1.5);
}

void PaintIcons(QPainter& p) {
    // Tile and glyph both come from the control's box in the layout, so the picture sits where the
    // control is. The None case in the switch is never reached because of the continue; it only
    // makes the switch complete.
    for (const vashelo::layout::ControlLayout& spot : vashelo::layout::kControls) {
        if (GlyphOf(spot.id) == Glyph::None) continue;
        const QRectF r(spot.box);
        PaintTile(p, r);
        const QRectF t = r.adjusted(0, 0, 0, -1);  // glyphs centre on the tile, not its shadow
        switch (GlyphOf(spot.id)) {
            case Glyph::Download:
                GlyphDownload(p, t);
                break;
            case Glyph::Mail:
                GlyphMail(p, t);
                break;
            case Glyph::Site:
                GlyphSite(p, t);
                break;
            case Glyph::Refresh:
                GlyphRefresh(p, t);
                break;
            case Glyph::Social:
                GlyphSocial(p, t);
                break;
            case Glyph::About:
                GlyphAbout(p, t);
                break;
            case Glyph::Chat:
                GlyphChat(p, t);
                break;
            case Glyph::None:
                break;
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Window edge, key colour and checks

bool IsCornerKey(int x, int y) {
    // Mirrors the point to its nearest edges so one table serves all four corners: 4,0 is keyed
    // and 5,0 is not, and the same holds at kWidth - 5 and kWidth - 6. The point must lie inside
    // the image, since y = -1 would index before the table.
    const int ry = std::min(y, kHeight - 1 - y);
    const int rx = std::min(x, kWidth - 1 - x);
    return ry < kCornerRows && rx < kCornerRuns[ry];
}

// Accepts any coordinates, which lets PaintWindowEdge ask about neighbours beyond the border. The
// range tests come first, so IsCornerKey is only reached for points inside the image.
bool OutsideWindow(int x, int y) {
    return x < 0 || y < 0 || x >= kWidth || y >= kHeight || IsCornerKey(x, y);
}

// Blends linearly, giving a at t = 0 and b at t = 1. The alpha of both inputs is ignored and the
// result is opaque; t has to stay within 0 to 1.
QColor Mix(const QColor& a, const QColor& b, qreal t) {
    return QColor::fromRgbF(a.redF() + (b.redF() - a.redF()) * t,
                            a.greenF() + (b.greenF() - a.greenF()) * t,
                            a.blueF() + (b.blueF() - a.blueF()) * t);
}

// Draws a dark outline and a bevel just inside the window shape, following the stepped
// corners pixel by pixel so the cut-out edge stays clean.
void PaintWindowEdge(QImage& img) {
    // One entry per pixel: 0 for untouched, 1 for the outline, 2 for the bevel. The rings are
    // worked out completely before any pixel changes; halfway down the left edge, x = 0 becomes 1
    // and x = 1 becomes 2.
    std::vector<int> ring(kWidth * kHeight, 0);
    auto touches = [&](int x, int y, auto pred) {
        return pred(x - 1, y) || pred(x + 1, y) || pred(x, y - 1) || pred(x, y + 1);
    };
    for (int y = 0; y < kHeight; ++y)
        for (int x = 0; x < kWidth; ++x)
            if (!OutsideWindow(x, y) && touches(x, y, OutsideWindow)) ring[y * kWidth + x] = 1;
    // Checks the range itself because it is asked about neighbours off the image. It accepts only
    // the value 1, so the 2s written during the same pass do not spread further inward.
    auto inRing1 = [&](int x, int y) {
        return x >= 0 && y >= 0 && x < kWidth && y < kHeight && ring[y * kWidth + x] == 1;
    };
    for (int y = 0; y < kHeight; ++y)
        for (int x = 0; x < kWidth; ++x)
            if (!OutsideWindow(x, y) && ring[y * kWidth + x] == 0 && touches(x, y, inRing1))
                ring[y * kWidth + x] = 2;

    for (int y = 0; y < kHeight; ++y) {
        // The bevel goes from light at the top to dark at y = 220 and stays dark below; y = 110 is
        // halfway. The min keeps the factor from passing 1.
        const QColor rim = Mix(pal::rimLight, pal::rimDark, std::min(1.0, y / 220.0));
        for (int x = 0; x < kWidth; ++x) {
            const int r = ring[y * kWidth + x];
            if (r == 1) {
                img.setPixelColor(x, y, pal::outline);
            } else if (r == 2) {
                const QColor under = img.pixelColor(x, y);
                // A quarter of the painted colour is kept, so the bevel takes on some of whatever
                // lies beneath it.
                img.setPixelColor(x, y, Mix(under, rim, 0.75));
            }
        }
    }
}

// Keys the corners and moves any pixel that happens to equal the key colour off it.
QImage Finish(const QImage& painted) {
    // This format stores no alpha, which CheckSkin and the PNG header test both require. Reading a
    // pixel from it gives full alpha, so the comparison with kKey below can match exactly.
    QImage img = painted.convertToFormat(QImage::Format_RGB888);
    int nudged = 0;
    for (int y = 0; y < kHeight; ++y) {
        for (int x = 0; x < kWidth; ++x) {
            if (IsCornerKey(x, y)) {
                img.setPixel(x, y, kKey);
            } else if (img.pixel(x, y) == kKey) {
                // One step less red is not visible, but it no longer equals the key colour. Such a
                // pixel would otherwise become a hole in the window shape and make CheckSkin fail.
                img.setPixel(x, y, qRgb(254, 0, 255));
                ++nudged;
            }
        }
    }
    if (nudged) std::fprintf(stderr, "note: moved %d pixel(s) off the key colour\n", nudged);
    return img;
}

// Returns an empty string when everything holds, otherwise the first problem found. The size is
// tested first because the loops below address pixels up to kWidth and kHeight.
QString CheckSkin(const QImage& img) {
    if (img.size() != QSize(kWidth, kHeight))
        return QStringLiteral("size is %1x%2").arg(img.width()).arg(img.height());
    if (img.hasAlphaChannel()) return QStringLiteral("image has an alpha channel");
    int keys = 0;
    for (int y = 0; y < kHeight; ++y) {
        for (int x = 0; x < kWidth; ++x) {
            const bool key = (img.pixel(x, y) & 0xffffffu) == (kKey & 0xffffffu);
            // Works both ways: it finds a key pixel outside the corners as well as a corner pixel
            // that is not keyed. Passing this for every pixel means the count below compares
            // kCornerRuns with kExpectedKeyPixels.
            if (key != IsCornerKey(x, y))
                return QStringLiteral("pixel %1,%2 is %3key-coloured")
                    .arg(x)
                    .arg(y)
                    .arg(key ? QString() : QStringLiteral("not "));
            keys += key;
        }
    }
    if (keys != kExpectedKeyPixels) return QStringLiteral("%1 key pixels").arg(keys);
    // White areas the program draws into must stay pure white.
    for (const QPoint pt : {kBannerArea.topLeft(), kBannerArea.bottomRight(), QPoint(360, 350)})
        if (img.pixelColor(pt) != Qt::white)
            return QStringLiteral("pixel %1,%2 should be white").arg(pt.x()).arg(pt.y());
    return {};
}

// Reads the PNG header back: the file must be 8-bit truecolour without alpha.
QString CheckPngFile(const QString& path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) return QStringLiteral("cannot reopen ") + path;
    // 33 bytes cover the 8 byte signature and the whole IHDR chunk: 4 for the length, 4 for the
    // type, 13 of data and 4 for the checksum. That puts width at 16, height at 20, bit depth at
    // 24 and colour type at 25.
    const QByteArray head = f.read(33);
    if (head.size() < 33 || !head.startsWith("\x89PNG\r\n\x1a\n") || head.mid(12, 4) != "IHDR")
        return QStringLiteral("not a PNG file");
    // PNG stores numbers with the highest byte first, so 00 00 01 02 is 258. Each byte goes
    // through quint8 first, because a char of 0x80 or more may be negative and would fill the
    // upper bits when widened.
    auto be32 = [&](int at) {
        return (quint32(quint8(head[at])) << 24) | (quint32(quint8(head[at + 1])) << 16) |
               (quint32(quint8(head[at + 2])) << 8) | quint32(quint8(head[at + 3]));
    };
    if (be32(16) != quint32(kWidth) || be32(20) != quint32(kHeight))
        return QStringLiteral("PNG header has the wrong size");
    // Colour type 2 is truecolour without alpha. This test is the one that catches an alpha
    // channel in the file, because the conversion before CheckSkin below removes it.
    if (head[24] != 8 || head[25] != 2)
        return QStringLiteral("PNG bit depth %1 colour type %2, expected 8/2")
            .arg(int(head[24]))
            .arg(int(head[25]));
    // Decodes the file again and repeats the pixel checks on what was really stored. If decoding
    // fails the image is null, and CheckSkin reports its size as 0x0.
    return CheckSkin(QImage(path).convertToFormat(QImage::Format_RGB888));
}

QImage RenderSkin() {
    QImage canvas(kWidth, kHeight, QImage::Format_ARGB32_Premultiplied);
    // A new QImage holds undefined pixels, so it is filled with an opaque colour before anything
    // is blended onto it.
    canvas.fill(pal::outline);
    {
        // The inner block ends the painter before PaintWindowEdge changes pixels directly. The
        // order of the calls is the stacking order, so the logo follows the title band and the
        // tiles come after the panels.
        QPainter p(&canvas);
        p.setRenderHint(QPainter::Antialiasing);
        p.setRenderHint(QPainter::TextAntialiasing);
        p.setRenderHint(QPainter::SmoothPixmapTransform);
        PaintBackground(p);
        PaintTitleBand(p);
        PaintLogo(p);
        PaintBanner(p);
        PaintNotice(p);
        PaintAdminPanel(p);
        PaintStatusBar(p);
        PaintUserPanel(p);
        PaintIcons(p);
    }
    PaintWindowEdge(canvas);
    return Finish(canvas);
}

// The font the window itself uses for its texts, with the toolkit's default hinting.
QFont ProgramFont(qreal px, bool bold = false) {
    QFont f = UiFont(px, bold);
    f.setHintingPreference(QFont::PreferDefaultHinting);
    return f;
}

// The skin with sample texts where the program puts its own, to judge contrast and fit.
QImage RenderPreview(const QImage& skin, const QString& bannerPath) {
    // Works on a converted copy, so the samples never reach the skin that was saved.
    QImage img = skin.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    QPainter p(&img);
    p.setRenderHint(QPainter::TextAntialiasing);
    if (!bannerPath.isEmpty()) {
        const QImage banner(bannerPath);
        // An unreadable banner is skipped without a message and the white area stays visible. The
        // picture is drawn at its own size, not scaled to the area, so a wrong size shows up in
        // the preview.
        if (!banner.isNull()) p.drawImage(kBannerArea.topLeft(), banner);
    }
    const QStringList lines = {
        QStringLiteral("به نسخه تازه واشلو کلمورا خوش آمدید."),
        QStringLiteral("آدرس جدید سایت هر روز به‌روز می‌شود."),
    };
    for (int i = 0; i < lines.size(); ++i)
        artwork::DrawRtl(
            p, QRectF(kAdminText.left(), kAdminText.top() + i * 20, kAdminText.width(), 14),
            lines[i], ProgramFont(12), Qt::white);
    p.setFont(ProgramFont(11, true));
    p.setPen(Qt::white);
    p.drawText(QRectF(kIndicatorOrigin, QSizeF(130, 14)), Qt::AlignLeft | Qt::AlignVCenter,
               QStringLiteral("Are searching..."));
    artwork::DrawRtl(p, kStatusText, QStringLiteral("آخرین بررسی: امروز، ساعت ۱۰:۳۰"),
                     ProgramFont(12), Qt::white);
    p.setFont(ProgramFont(12, true));
    p.setPen(Qt::black);
    p.drawText(QRectF(kAddressOrigin, QSizeF(190, 14)), Qt::AlignLeft | Qt::AlignVCenter,
               QStringLiteral("http://kelmora.example/"));
    // Hot spots outlined so they can be compared with the drawn buttons.
    p.setPen(QPen(QColor(0, 255, 255, 160), 1));
    p.setBrush(Qt::NoBrush);
    p.drawRect(QRectF(kCloseHot).adjusted(0.5, 0.5, -0.5, -0.5));
    p.drawRect(QRectF(kSearchHot).adjusted(0.5, 0.5, -0.5, -0.5));
    for (const vashelo::layout::ControlLayout& s : vashelo::layout::kControls)
        if (GlyphOf(s.id) != Glyph::None) p.drawRect(QRectF(s.box).adjusted(0.5, 0.5, -0.5, -0.5));
    // Painting has to be finished before the image is read for scaling.
    p.end();
    // Doubling without smoothing turns each pixel into a clean 2 by 2 block, so single pixel
    // offsets are easy to see.
    return img.scaled(img.size() * 2, Qt::IgnoreAspectRatio, Qt::FastTransformation);
}

}  // namespace

int main(int argc, char** argv) {
    // The platform is chosen when QGuiApplication is constructed, so this has to come before it.
    // It lets the tool run without a display, while a value already set by the user is kept.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    const QStringList args = app.arguments();
    QString out, preview, banner;
    // An option takes the argument after it. The first argument left over is the output path, and
    // further ones are ignored once it is set.
    for (int i = 1; i < args.size(); ++i) {
        if (args[i] == QLatin1String("--preview") && i + 1 < args.size())
            preview = args[++i];
        else if (args[i] == QLatin1String("--banner") && i + 1 < args.size())
            banner = args[++i];
        else if (out.isEmpty())
            out = args[i];
    }
    if (out.isEmpty()) {
        std::fprintf(stderr,
                     "usage: vashelo_skin_generator <skin.png> [--preview <file.png>] "
                     "[--banner <banner.jpg>]\n");
        // Exit code 2 stands for wrong usage; failed checks and failed writes return 1.
        return 2;
    }
    LoadFonts();

    const QImage skin = RenderSkin();
    // The image is checked in memory first, so a skin that breaks the rules is never written to
    // the output path.
    if (const QString err = CheckSkin(skin); !err.isEmpty()) {
        std::fprintf(stderr, "skin check failed: %s\n", qPrintable(err));
        return 1;
    }
    if (!skin.save(out, "PNG")) {
        std::fprintf(stderr, "cannot write %s\n", qPrintable(out));
        return 1;
    }
    // The saved file is checked separately because the PNG writer chooses how the pixels are
    // stored, and the header has to show 8-bit truecolour.
    if (const QString err = CheckPngFile(out); !err.isEmpty()) {
        std::fprintf(stderr, "written skin check failed: %s\n", qPrintable(err));
        return 1;
    }
    // The preview is rendered only when a path was given, so a banner without --preview has no
    // effect. By this point the skin is already written and checked, and a failure here concerns
    // only the preview.
    if (!preview.isEmpty() && !RenderPreview(skin, banner).save(preview, "PNG")) {
        std::fprintf(stderr, "cannot write %s\n", qPrintable(preview));
        return 1;
    }
    std::printf("wrote %s (%dx%d, RGB, %d key pixels)\n", qPrintable(out), kWidth, kHeight,
                kExpectedKeyPixels);
    return 0;
}
