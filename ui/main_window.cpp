#include "ui/main_window.h"

#include <unistd.h>
#include <QBuffer>
#include <QByteArray>
#include <QImageReader>
#include <QPainter>
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iostream>

#include "lookup/link_safety.h"
#include "platform/core/codepage.h"
#include "platform/core/files.h"
#include "platform/core/shell_open.h"
#include "platform/gui/accessibility.h"
#include "platform/gui/application.h"
#include "platform/gui/fonts.h"
#include "platform/gui/label_text.h"
#include "platform/gui/pictures.h"

static void InitResources() { Q_INIT_RESOURCE(resources); }

namespace vashelo {

using platform::Control;
using platform::Label;
using platform::Picture;
using Qt::AlignmentFlag;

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

QString Ansi(const std::string& text) { return QString::fromStdString(platform::AnsiToUtf8(text)); }

// What the status line says while the pointer moves over an icon: Windows-1256 text, as
// the program keeps it. No entry: the line stays as it is.
const char* StatusTextOf(const QString& control) {
    static const std::pair<const char*, const char*> kTexts[] = {
        {"closeIcon", "\xce\xd1\xe6\xcc \xc7\xd2 \xc8\xd1\xe4\xc7\xe3\xe5 "},
        {"searchIcon",
         "\xcc\xd3\xca\xe6\xcc\xe6 \xc8\xd1\xc7\xed \xc2\xcf\xd1\xd3 \xcc\xcf\xed\xcf"},
        {"chatIcon",
         "\x8d\xca \xc8\xc7 \xe3\xcf\xed\xd1 \xd3\xc7\xed\xca \xc7\xd2 \xd8\xd1\xed\xde "
         "\xed\xc7\xe5\xe6"},
        {"aboutIcon", "\xcf\xd1\xc8\xc7\xd1\xe5 Vashelo"},
        {"refreshIcon",
         "\xc8\xd1\xe6\xd2\xd1\xd3\xc7\xe4\xed \xe3\xcc\xcf\xcf \xc2\xcf\xd1\xd3 \xe6\xc8 "
         "\xd3\xc7\xed\xca"},
        {"siteIcon",
         "\xd1\xdd\xca\xe4 \xc8\xe5 \xc2\xcf\xd1\xd3 \xcc\xcf\xed\xcf \xe6\xc8 \xd3\xc7\xed\xca"},
        {"mailIcon",
         "\xc7\xd1\xd3\xc7\xe1 \xc7\xed\xe3\xed\xe1 \xc8\xe5 \xe3\xcf\xed\xd1 \xd3\xc7\xed\xca"},
    };
    for (const auto& [name, text] : kTexts)
        if (control == QLatin1String(name)) return text;
    return nullptr;
}

}  // namespace

MainWindow::MainWindow(Opener opener, platform::HttpLimits limits, lookup::DownloadLimits downloads,
                       FirstRun firstRun)
    : Http(limits), opener_(std::move(opener)), handoff_(this), downloads_(downloads) {
    InitResources();
    if (!opener_) opener_ = [](std::string_view link) { return platform::ShellOpen(link); };

    setWindowTitle(QStringLiteral("Vashelo kelmora"));
    setFont(platform::MakeFont(kTahoma, 11));
    setGeometry(327, 59, 599, 417);
    setFixedSize(599, 417);

    const auto hotSpot = [this](const char* name, QRect box, const QString& hint, bool show) {
        auto image = std::make_unique<Picture>(*this, QString::fromLatin1(name), box);
        image->SetCursor(Qt::PointingHandCursor);
        image->SetHint(hint, show);
        return image;
    };

    Skin = std::make_unique<Picture>(*this, QStringLiteral("skin"), QRect(0, 0, 599, 414));
    DownloadIcon = hotSpot("downloadIcon", QRect(344, 382, 25, 25), QString(), false);
    DownloadIcon->SetEnabled(false);
    CloseIcon = hotSpot("closeIcon", QRect(560, 24, 39, 43), QStringLiteral("خروج"), true);
    MailIcon = hotSpot("mailIcon", QRect(384, 380, 25, 29), QStringLiteral("ایمیل مدیر"), true);
    SiteIcon = hotSpot("siteIcon", QRect(415, 375, 31, 32), QStringLiteral("رفتن به سایت"), true);
    RefreshIcon =
        hotSpot("refreshIcon", QRect(448, 375, 33, 34), QStringLiteral("تازه سازی"), true);
    SocialIcon = hotSpot("socialIcon", QRect(486, 375, 28, 34), QStringLiteral("فیسبوک"), false);
    AboutIcon = hotSpot("aboutIcon", QRect(520, 375, 28, 34), QStringLiteral("درباره"), true);
    ChatIcon = hotSpot("chatIcon", QRect(554, 377, 29, 32), QStringLiteral("چت با مدیر"), true);
    SearchIcon = hotSpot("searchIcon", QRect(554, 337, 29, 32), QStringLiteral("جستوجو"), true);

    const QFont lineFont = platform::MakeFont(kTahoma, 12);
    const auto adminLine = [&](const char* name, int top) {
        return std::make_unique<Label>(*this, QString::fromLatin1(name), QRect(24, top, 272, 14),
                                       lineFont, kHighlightText, Qt::AlignHCenter, false);
    };
    MessageLine1 = adminLine("messageLine1", 255);
    MessageLine2 = adminLine("messageLine2", 275);
    MessageLine3 = adminLine("messageLine3", 295);
    AddressLabel = std::make_unique<Label>(*this, QStringLiteral("address"), QRect(359, 348, 0, 0),
                                           platform::MakeFont(kTahoma, 12, true), kWindowText,
                                           Qt::AlignLeft, true);
    AddressLabel->SetCursor(Qt::PointingHandCursor);
    // Right-aligned and sized to its text: its right edge stays at x = 296.
    StatusLine =
        std::make_unique<Label>(*this, QStringLiteral("statusLine"), QRect(292, 380, 4, 14),
                                lineFont, kHighlightText, Qt::AlignRight, true);
    const QFont indicatorFont = platform::MakeFont(kTahoma, 11, true);
    MessageIndicator =
        std::make_unique<Label>(*this, QStringLiteral("messageIndicator"), QRect(111, 295, 0, 0),
                                indicatorFont, kHighlightText, Qt::AlignLeft, true);
    MessageIndicator->SetCaption(QStringLiteral("Are searching..."));
    MessageIndicator->SetVisible(false);
    AddressIndicator =
        std::make_unique<Label>(*this, QStringLiteral("addressIndicator"), QRect(359, 349, 0, 0),
                                indicatorFont, kButtonText, Qt::AlignLeft, true);
    AddressIndicator->SetCaption(QStringLiteral("Are searching..."));
    AddressIndicator->SetVisible(false);
    Banner = std::make_unique<Picture>(*this, QStringLiteral("Banner"), QRect(97, 137, 473, 65));
    Banner->SetCursor(Qt::PointingHandCursor);
    EndingKeysButton = new platform::PushButton(*this, QStringLiteral("endingKeysButton"),
                                                QRect(198, 80, 0, 0), QStringLiteral("Button1"));

    CloseIcon->OnClick = [this](Control*) { close(); };
    MailIcon->OnClick = [this](Control*) { WriteToAdministrator(); };
    SiteIcon->OnClick = [this](Control*) { OpenSiteAddress(); };
    AddressLabel->OnClick = [this](Control*) { OpenSiteAddress(); };
    RefreshIcon->OnClick = [this](Control*) { SearchAgain(); };
    SocialIcon->OnClick = [this](Control*) { OpenSocialPages(); };
    AboutIcon->OnClick = [this](Control*) { ShowAbout(); };
    ChatIcon->OnClick = [this](Control*) { ChatWithAdministrator(); };
    SearchIcon->OnClick = [this](Control*) { SearchAgain(); };
    Banner->OnClick = [this](Control*) { OpenBannerLink(); };
    EndingKeysButton->OnClick = [this] { EndOnKey(); };

    // What a screen reader hears: the icons are buttons named by their hints, with their
    // hover help as description; the labels are texts, the address a link.
    const auto role = [](QAccessible::Role of) { return [of] { return of; }; };
    for (Picture* icon :
         {CloseIcon.get(), DownloadIcon.get(), MailIcon.get(), SiteIcon.get(), RefreshIcon.get(),
          SocialIcon.get(), AboutIcon.get(), ChatIcon.get(), SearchIcon.get()}) {
        icon->AccessibleRole = role(QAccessible::Button);
        if (const char* help = StatusTextOf(icon->Name())) icon->AccessibleDescription = Ansi(help);
    }
    for (Label* label : {MessageLine1.get(), MessageLine2.get(), MessageLine3.get(),
                         StatusLine.get(), MessageIndicator.get(), AddressIndicator.get()})
        label->AccessibleRole = role(QAccessible::StaticText);
    AddressLabel->AccessibleRole = role(QAccessible::Link);
    // A link, named where it goes, while a click on it opens something.
    Banner->AccessibleRole = [this] {
        return BannerLinkOpens() ? QAccessible::Link : QAccessible::Graphic;
    };
    Banner->AccessibleName = [this] {
        // The link as the address file gave it, its line end kept, read without that.
        return BannerLinkOpens() ? platform::NormalizeLineEnds(Ansi(lookup_->BannerLink()))
                                 : QString();
    };
    // Named after what it does; its caption stays. Enter presses it, as a default button.
    EndingKeysButton->setAccessibleName(QStringLiteral("End the program"));
    EndingKeysButton->setAccessibleDescription(QStringLiteral("Escape, Enter or Space"));
    EndingKeysButton->setDefault(true);

    Skin->OnMouseDown = [this](Control*, Qt::MouseButton button, platform::PointerState, int, int) {
        StartDrag(button);
    };
    Skin->OnMouseMove = [this](Control*, platform::PointerState, int, int) { DragTo(); };
    Skin->OnMouseUp = [this](Control*, Qt::MouseButton, platform::PointerState, int, int) {
        EndDrag();
    };
    for (Picture* icon :
         {CloseIcon.get(), DownloadIcon.get(), MailIcon.get(), SiteIcon.get(), RefreshIcon.get(),
          SocialIcon.get(), AboutIcon.get(), ChatIcon.get(), SearchIcon.get()}) {
        icon->OnMouseMove = [this](Control* sender, platform::PointerState, int, int) {
            ShowStatusHelp(*sender);
        };
        icon->OnMouseLeave = [this](Control*) { ClearStatusHelp(); };
    }

    // The skin last: it may still be decoding on another thread while the rest is made.
    Skin->SetImage(platform::ReadPng(QStringLiteral(":/vashelo/skin.png"))
                       .convertToFormat(QImage::Format_RGB32));

    lookup_ = std::make_unique<lookup::Lookup>(*this, handoff_, Http, opener_, downloads_);
    // The first lookup run starts with the window.
    if (firstRun == FirstRun::Start)
        platform::Application::Guard([this] { lookup_->StartLookup(); });
}

MainWindow::~MainWindow() {
    // Nothing of the window may go while a worker still uses it.
    lookup_->Shutdown();
    lookup_.reset();
}

void MainWindow::WindowClosing() {
    // From the close request on, no run opens, downloads or changes anything; once its
    // worker has ended, nothing holds the cache files either.
    lookup_->Shutdown();
    DeleteCacheFiles();
}

void MainWindow::DeleteCacheFiles() {
    platform::RemoveFile(lookup::BannerFileName);
    platform::RemoveFile(lookup::AddressFileName);
}

void MainWindow::ShellOpen(const std::string& link) { opener_(link); }

void MainWindow::SearchAgain() { lookup_->StartLookup(); }
void MainWindow::OpenSiteAddress() {
    if (const auto link = lookup::LinkToOpen(lookup_->SiteAddress())) ShellOpen(*link);
}
void MainWindow::WriteToAdministrator() { ShellOpen(AdminMailLink); }
void MainWindow::ChatWithAdministrator() { ShellOpen(AdminChatLink); }
void MainWindow::OpenSocialPages() {
    ShellOpen(FanPageLink);
    ShellOpen(TwitterLink);
}
void MainWindow::ShowAbout() {
    ShellOpen(DesignerChatLink);
    ShellOpen(DesignerSiteLink);
}
bool MainWindow::BannerLinkOpens() const {
    // Asked for by assistive technology, also before the lookup is made.
    return lookup_ && lookup::OpensSafely(lookup_->BannerLink());
}
void MainWindow::OpenBannerLink() {
    if (!lookup_) return;
    if (const auto link = lookup::LinkToOpen(lookup_->BannerLink())) ShellOpen(*link);
}
void MainWindow::EndOnKey() {
    if (endProgram_) {
        endProgram_();
        return;
    }
    EndProgramNow();
}

void MainWindow::StartDrag(Qt::MouseButton button) {
    if (button != Qt::LeftButton) return;
    // On Wayland the compositor moves the window for as long as the button is held; the
    // release is the compositor's, so no drag state is kept here.
    if (StartCompositorMove()) return;
    Dragging = true;
    DragOffset = CursorPos() - pos();
}

void MainWindow::DragTo() {
    if (!Dragging) return;
    // The event's own coordinates are not used: they are relative to a window that moves.
    const QPoint cursor = CursorPos();
    move(cursor - DragOffset);
}

void MainWindow::EndDrag() { Dragging = false; }

void MainWindow::ShowStatusHelp(const Control& icon) {
    if (const char* text = StatusTextOf(icon.Name())) StatusLine->SetCaption(Ansi(text));
}

void MainWindow::ClearStatusHelp() { StatusLine->SetCaption(QString()); }

platform::Label& MainWindow::LabelOf(lookup::LabelId label) {
    switch (label) {
        case lookup::LabelId::MessageIndicator:
            return *MessageIndicator;
        case lookup::LabelId::AddressIndicator:
            return *AddressIndicator;
        case lookup::LabelId::MessageLine1:
            return *MessageLine1;
        case lookup::LabelId::MessageLine2:
            return *MessageLine2;
        case lookup::LabelId::MessageLine3:
            return *MessageLine3;
        case lookup::LabelId::AddressLabel:
            break;
    }
    return *AddressLabel;
}

void MainWindow::SetLeft(lookup::LabelId label, int left) { LabelOf(label).SetLeft(left); }
void MainWindow::SetVisible(lookup::LabelId label, bool visible) {
    LabelOf(label).SetVisible(visible);
}
void MainWindow::SetCaption(lookup::LabelId label, const std::string& ansiText) {
    LabelOf(label).SetCaption(Ansi(ansiText));
}

void MainWindow::ShowBanner(const platform::DecodedPicture& picture) {
    QImage image(picture.width, picture.height, QImage::Format_RGB32);
    for (int y = 0; y < picture.height; ++y)
        std::memcpy(image.scanLine(y), picture.pixels.data() + std::size_t(y) * picture.width,
                    std::size_t(picture.width) * sizeof(std::uint32_t));
    Banner->SetImage(std::move(image));
    UpdateShape();
}

// The banner's name is its link: a screen reader that keeps what it read hears of the change.
void MainWindow::BannerLinkChanged() { platform::AnnounceNameChange(*Banner); }

[[noreturn]] void EndProgramNow() {
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
    ::_exit(1);
}

}  // namespace vashelo
