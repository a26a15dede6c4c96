#include "ui/Unit1.h"

#include <QByteArray>
#include <QBuffer>
#include <QImageReader>
#include <QPainter>
#include <algorithm>
#include <cstdio>
#include <iostream>
#include <unistd.h>

#include "platform/application.h"
#include "platform/codepage.h"
#include "platform/files.h"
#include "platform/fonts.h"
#include "platform/pictures.h"
#include "platform/shell_open.h"

static void InitResources() { Q_INIT_RESOURCE(resources); }

namespace vashelo {

using platform::TAlignment;
using platform::TControl;
using platform::TImage;
using platform::TLabel;

TForm1* Form1 = nullptr;

const char AdminMailLink[] = "mailto:admin@kelmora.example";
const char AdminChatLink[] = "ymsgr:sendIM?kelmora_admin";
const char FanPageLink[] = "https://www.facebook.com/kelmora.music";
const char TwitterLink[] = "https://twitter.com/kelmora_music";
const char DesignerChatLink[] = "ymsgr:sendIM?vashelo_designer";
const char DesignerSiteLink[] = "http://vashelo-designer.example/";

namespace {

// The system colours the layout names, as the platform it was drawn for has them.
const QColor kHighlightText(255, 255, 255);
const QColor kButtonText(0, 0, 0);
const QColor kWindowText(0, 0, 0);

const QString kTahoma = QStringLiteral("Tahoma");

// The largest banner file that is read at all; the demo's is 20 KB.
constexpr std::int64_t kMaxBannerFileBytes = 16 << 20;
// A banner that would need more memory than this to decode is refused (a decompression bomb).
constexpr qint64 kMaxBannerPixelsBytes = 64LL << 20;

QString Ansi(const std::string& text) { return QString::fromStdString(platform::AnsiToUtf8(text)); }

// What the status line says while the pointer moves over an icon: Windows-1256 text, as
// the program keeps it. No entry: the line stays as it is.
const char* StatusTextOf(const QString& control) {
    static const std::pair<const char*, const char*> kTexts[] = {
        {"Image2", "\xce\xd1\xe6\xcc \xc7\xd2 \xc8\xd1\xe4\xc7\xe3\xe5 "},
        {"Image10", "\xcc\xd3\xca\xe6\xcc\xe6 \xc8\xd1\xc7\xed \xc2\xcf\xd1\xd3 \xcc\xcf\xed\xcf"},
        {"Image9", "\x8d\xca \xc8\xc7 \xe3\xcf\xed\xd1 \xd3\xc7\xed\xca \xc7\xd2 \xd8\xd1\xed\xde "
                   "\xed\xc7\xe5\xe6"},
        {"Image8", "\xcf\xd1\xc8\xc7\xd1\xe5 Vashelo"},
        {"Image6", "\xc8\xd1\xe6\xd2\xd1\xd3\xc7\xe4\xed \xe3\xcc\xcf\xcf \xc2\xcf\xd1\xd3 \xe6\xc8 "
                   "\xd3\xc7\xed\xca"},
        {"Image5", "\xd1\xdd\xca\xe4 \xc8\xe5 \xc2\xcf\xd1\xd3 \xcc\xcf\xed\xcf \xe6\xc8 \xd3\xc7\xed\xca"},
        {"Image4", "\xc7\xd1\xd3\xc7\xe1 \xc7\xed\xe3\xed\xe1 \xc8\xe5 \xe3\xcf\xed\xd1 \xd3\xc7\xed\xca"},
    };
    for (const auto& [name, text] : kTexts)
        if (control == QLatin1String(name)) return text;
    return nullptr;
}

bool HasJpegExtension(const std::string& fileName) {
    const QString name = QString::fromStdString(fileName).toLower();
    return name.endsWith(QStringLiteral(".jpg")) || name.endsWith(QStringLiteral(".jpeg"));
}

}  // namespace

TForm1::TForm1(Opener opener, platform::HttpLimits limits)
    : IdHTTP1(limits), opener_(std::move(opener)), handoff_(this) {
    InitResources();
    if (!opener_) opener_ = [](std::string_view link) { return platform::ShellOpen(link); };

    setWindowTitle(QStringLiteral("Vashelo kelmora"));
    setFont(platform::MakeFont(kTahoma, 11));
    setGeometry(327, 59, 599, 417);
    setFixedSize(599, 417);

    const auto hotSpot = [this](const char* name, QRect box, const QString& hint, bool show) {
        auto image = std::make_unique<TImage>(*this, QString::fromLatin1(name), box);
        image->SetCursor(Qt::PointingHandCursor);
        image->SetHint(hint, show);
        return image;
    };

    Image1 = std::make_unique<TImage>(*this, QStringLiteral("Image1"), QRect(0, 0, 599, 414));
    Image3 = hotSpot("Image3", QRect(344, 382, 25, 25), QString(), false);
    Image3->SetEnabled(false);
    Image2 = hotSpot("Image2", QRect(560, 24, 39, 43), QStringLiteral("خروج"), true);
    Image4 = hotSpot("Image4", QRect(384, 380, 25, 29), QStringLiteral("ایمیل مدیر"), true);
    Image5 = hotSpot("Image5", QRect(415, 375, 31, 32), QStringLiteral("رفتن به سایت"), true);
    Image6 = hotSpot("Image6", QRect(448, 375, 33, 34), QStringLiteral("تازه سازی"), true);
    Image7 = hotSpot("Image7", QRect(486, 375, 28, 34), QStringLiteral("فیسبوک"), false);
    Image8 = hotSpot("Image8", QRect(520, 375, 28, 34), QStringLiteral("درباره"), true);
    Image9 = hotSpot("Image9", QRect(554, 377, 29, 32), QStringLiteral("چت با مدیر"), true);
    Image10 = hotSpot("Image10", QRect(554, 337, 29, 32), QStringLiteral("جستوجو"), true);

    const QFont lineFont = platform::MakeFont(kTahoma, 12);
    const auto adminLine = [&](const char* name, int top) {
        return std::make_unique<TLabel>(*this, QString::fromLatin1(name), QRect(24, top, 272, 14),
                                        lineFont, kHighlightText, TAlignment::taCenter, false);
    };
    AdminLine1 = adminLine("AdminLine1", 255);
    AdminLine2 = adminLine("AdminLine2", 275);
    AdminLine3 = adminLine("AdminLine3", 295);
    Addres = std::make_unique<TLabel>(*this, QStringLiteral("Addres"), QRect(359, 348, 0, 0),
                                      platform::MakeFont(kTahoma, 12, true), kWindowText,
                                      TAlignment::taLeftJustify, true);
    Addres->SetCursor(Qt::PointingHandCursor);
    // Right-aligned and sized to its text: its right edge stays at x = 296.
    staticbar = std::make_unique<TLabel>(*this, QStringLiteral("staticbar"), QRect(292, 380, 4, 14),
                                         lineFont, kHighlightText, TAlignment::taRightJustify, true);
    const QFont indicatorFont = platform::MakeFont(kTahoma, 11, true);
    erorr1 = std::make_unique<TLabel>(*this, QStringLiteral("erorr1"), QRect(111, 295, 0, 0),
                                      indicatorFont, kHighlightText, TAlignment::taLeftJustify, true);
    erorr1->SetCaption(QStringLiteral("Are searching..."));
    erorr1->SetVisible(false);
    erorr2 = std::make_unique<TLabel>(*this, QStringLiteral("erorr2"), QRect(359, 349, 0, 0),
                                      indicatorFont, kButtonText, TAlignment::taLeftJustify, true);
    erorr2->SetCaption(QStringLiteral("Are searching..."));
    erorr2->SetVisible(false);
    Banner = std::make_unique<TImage>(*this, QStringLiteral("Banner"), QRect(97, 137, 473, 65));
    Banner->SetCursor(Qt::PointingHandCursor);
    Button1 = new platform::TButton(*this, QStringLiteral("Button1"), QRect(198, 80, 0, 0),
                                    QStringLiteral("Button1"));

    Image2->OnClick = [this](TControl* s) { Image2Click(s); };
    Image4->OnClick = [this](TControl* s) { Image4Click(s); };
    Image5->OnClick = [this](TControl* s) { Image5Click(s); };
    Addres->OnClick = [this](TControl* s) { AddresClick(s); };
    Image6->OnClick = [this](TControl* s) { Image6Click(s); };
    Image7->OnClick = [this](TControl* s) { Image7Click(s); };
    Image8->OnClick = [this](TControl* s) { Image8Click(s); };
    Image9->OnClick = [this](TControl* s) { Image9Click(s); };
    Image10->OnClick = [this](TControl* s) { Image10Click(s); };
    Banner->OnClick = [this](TControl* s) { BannerClick(s); };
    Button1->OnClick = [this] { Button1Click(); };

    Image1->OnMouseDown = [this](TControl* s, platform::TMouseButton b, platform::TShiftState sh,
                                 int x, int y) { Image1MouseDown(s, b, sh, x, y); };
    Image1->OnMouseMove = [this](TControl* s, platform::TShiftState sh, int x, int y) {
        Image1MouseMove(s, sh, x, y);
    };
    Image1->OnMouseUp = [this](TControl* s, platform::TMouseButton b, platform::TShiftState sh,
                               int x, int y) { Image1MouseUp(s, b, sh, x, y); };
    for (TImage* spot : {Image2.get(), Image3.get(), Image4.get(), Image5.get(), Image6.get(),
                         Image7.get(), Image8.get(), Image9.get(), Image10.get()}) {
        spot->OnMouseMove = [this](TControl* s, platform::TShiftState, int, int) {
            HotSpotMouseMove(s);
        };
        spot->OnMouseLeave = [this](TControl* s) { HotSpotMouseLeave(s); };
    }

    // The skin last: it may still be decoding on another thread while the rest is made.
    Image1->SetPicture(
        platform::ReadPng(QStringLiteral(":/vashelo/skin.png")).convertToFormat(QImage::Format_RGB32));

    lookup_ = std::make_unique<lookup::Lookup>(*this, handoff_, IdHTTP1, opener_);
    platform::Application::Guard([this] { FormCreate(nullptr); });
}

TForm1::~TForm1() {
    // Nothing of the window may go while a worker still uses it: drop its pending changes,
    // cut its download short and wait for it.
    handoff_.Close();
    lookup_->Shutdown();
    // A download still running at close held "3421.fgp", so the close handler could not
    // delete it; now nothing holds it.
    if (closed_) DeleteCacheFiles();
    lookup_.reset();
}

void TForm1::FormCreate(TControl*) { lookup_->StartLookup(); }

void TForm1::FormClose() {
    closed_ = true;
    DeleteCacheFiles();
}

void TForm1::DeleteCacheFiles() {
    platform::DeleteFileA(lookup::BannerFileName);
    platform::DeleteFileA(lookup::AddressFileName);
}

void TForm1::ShellOpen(const std::string& link) { opener_(link); }

void TForm1::Image2Click(TControl*) { close(); }
void TForm1::Image3Click(TControl*) {
    if (!lookup_->SiteAddress().empty() && lookup::IsWebLink(lookup_->SiteAddress()))
        ShellOpen(lookup_->SiteAddress());
}
void TForm1::Image4Click(TControl*) { ShellOpen(AdminMailLink); }
void TForm1::Image5Click(TControl*) {
    if (!lookup_->SiteAddress().empty() && lookup::IsWebLink(lookup_->SiteAddress()))
        ShellOpen(lookup_->SiteAddress());
}
void TForm1::AddresClick(TControl* sender) { Image5Click(sender); }
void TForm1::Image6Click(TControl*) { lookup_->StartLookup(); }
void TForm1::Image10Click(TControl*) { lookup_->StartLookup(); }
void TForm1::Image7Click(TControl*) {
    ShellOpen(FanPageLink);
    ShellOpen(TwitterLink);
}
void TForm1::Image8Click(TControl*) {
    ShellOpen(DesignerChatLink);
    ShellOpen(DesignerSiteLink);
}
void TForm1::Image9Click(TControl*) { ShellOpen(AdminChatLink); }
void TForm1::BannerClick(TControl*) {
    if (!lookup_->BannerLink().empty() && lookup::IsWebLink(lookup_->BannerLink()))
        ShellOpen(lookup_->BannerLink());
}
void TForm1::Button1Click() {
    if (endProgram_) {
        endProgram_();
        return;
    }
    EndProgramNow();
}

void TForm1::Image1MouseDown(TControl*, platform::TMouseButton button, platform::TShiftState,
                             int, int) {
    if (button != platform::TMouseButton::mbLeft) return;
    Dragging = true;
    DragOffset = CursorPos() - pos();
}

void TForm1::Image1MouseMove(TControl*, platform::TShiftState, int, int) {
    if (!Dragging) return;
    // The event's own coordinates are not used: they are relative to a window that moves.
    const QPoint cursor = CursorPos();
    LastDragCursor = cursor;
    move(cursor - DragOffset);
}

void TForm1::Image1MouseUp(TControl*, platform::TMouseButton, platform::TShiftState, int, int) {
    Dragging = false;
}

void TForm1::HotSpotMouseMove(TControl* sender) {
    if (const char* text = StatusTextOf(sender->Name())) staticbar->SetCaption(Ansi(text));
}

void TForm1::HotSpotMouseLeave(TControl*) { staticbar->SetCaption(QString()); }

platform::TLabel& TForm1::LabelOf(lookup::LabelId label) {
    switch (label) {
        case lookup::LabelId::erorr1: return *erorr1;
        case lookup::LabelId::erorr2: return *erorr2;
        case lookup::LabelId::AdminLine1: return *AdminLine1;
        case lookup::LabelId::AdminLine2: return *AdminLine2;
        case lookup::LabelId::AdminLine3: return *AdminLine3;
        case lookup::LabelId::Addres: break;
    }
    return *Addres;
}

void TForm1::SetLeft(lookup::LabelId label, int left) { LabelOf(label).SetLeft(left); }
void TForm1::SetVisible(lookup::LabelId label, bool visible) { LabelOf(label).SetVisible(visible); }
void TForm1::SetCaption(lookup::LabelId label, const std::string& ansiText) {
    LabelOf(label).SetCaption(Ansi(ansiText));
}

bool TForm1::LoadBannerPicture(const std::string& fileName) {
    // The format comes from the name alone, never from the content.
    if (!HasJpegExtension(fileName)) return false;
    platform::SharedFile file = platform::SharedFile::OpenForReading(fileName);
    if (!file.IsOpen()) return false;
    const std::int64_t size = file.SeekToEnd();
    if (size < 0 || size > kMaxBannerFileBytes) return false;
    QByteArray data(qsizetype(size), Qt::Uninitialized);
    if (::lseek(file.Descriptor(), 0, SEEK_SET) != 0) return false;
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
        return false;
    QBuffer buffer(&data);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer, "jpeg");
    platform::KnownFormat(reader);
    const QSize declared = reader.size();
    if (!declared.isValid() ||
        qint64(declared.width()) * declared.height() * 4 > kMaxBannerPixelsBytes)
        return false;
    // Decoded here, on the UI thread, so that a picture that does not decode at all leaves
    // the previous one in place; decoder warnings are ignored, so a damaged picture shows as
    // far as it decodes. Only the part the box shows is kept: a large banner costs no more
    // memory than a small one.
    reader.setClipRect(QRect(0, 0, std::min(declared.width(), Banner->Width()),
                             std::min(declared.height(), Banner->Height())));
    QImage picture = reader.read();
    if (picture.isNull()) return false;
    Banner->SetPicture(picture.convertToFormat(QImage::Format_RGB32));
    UpdateShape();
    return true;
}

[[noreturn]] void EndProgramNow() {
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
    ::_exit(1);
}

}  // namespace vashelo
