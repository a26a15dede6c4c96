#include "ui/main_window.h"

#include <unistd.h>
#include <QBuffer>
#include <QByteArray>
#include <QClipboard>
#include <QGuiApplication>
#include <QImageReader>
#include <QMenu>
#include <QPainter>
#include <QProxyStyle>
#include <QScreen>
#include <QStyleOption>
#include <algorithm>
#include <cmath>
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
#include "ui/failure_texts.h"
#include "ui/layout.h"

static void InitResources() { Q_INIT_RESOURCE(resources); }

namespace vashelo {

using platform::Control;
using platform::Label;
using platform::Picture;

const char AdminMailLink[] = "mailto:admin@kelmora.example";
const char AdminChatLink[] = "ymsgr:sendIM?kelmora_admin";
const char FanPageLink[] = "https://www.facebook.com/kelmora.music";
const char TwitterLink[] = "https://twitter.com/kelmora_music";
const char DesignerChatLink[] = "ymsgr:sendIM?vashelo_designer";
const char DesignerSiteLink[] = "http://vashelo-designer.example/";

namespace {

using layout::ControlId;
using layout::Kind;

QString Ansi(const std::string& text) { return QString::fromStdString(platform::AnsiToUtf8(text)); }

QColor ColourOf(layout::Colour colour) {
    const layout::Rgb rgb = layout::RgbOf(colour);
    return QColor(rgb.red, rgb.green, rgb.blue);
}

// What the status line says while the pointer moves over a control: Windows-1256 text, as
// the program keeps it. None: the line stays as it is. One entry per row of the layout.
constexpr std::pair<ControlId, const char*> kStatusHelp[] = {
    {ControlId::Skin, nullptr},
    {ControlId::DownloadIcon, nullptr},
    {ControlId::CloseIcon, "\xce\xd1\xe6\xcc \xc7\xd2 \xc8\xd1\xe4\xc7\xe3\xe5 "},
    {ControlId::MailIcon,
     "\xc7\xd1\xd3\xc7\xe1 \xc7\xed\xe3\xed\xe1 \xc8\xe5 \xe3\xcf\xed\xd1 \xd3\xc7\xed\xca"},
    {ControlId::SiteIcon,
     "\xd1\xdd\xca\xe4 \xc8\xe5 \xc2\xcf\xd1\xd3 \xcc\xcf\xed\xcf \xe6\xc8 \xd3\xc7\xed\xca"},
    {ControlId::RefreshIcon,
     "\xc8\xd1\xe6\xd2\xd1\xd3\xc7\xe4\xed \xe3\xcc\xcf\xcf \xc2\xcf\xd1\xd3 \xe6\xc8 "
     "\xd3\xc7\xed\xca"},
    {ControlId::SocialIcon, nullptr},
    {ControlId::AboutIcon, "\xcf\xd1\xc8\xc7\xd1\xe5 Vashelo"},
    {ControlId::ChatIcon,
     "\x8d\xca \xc8\xc7 \xe3\xcf\xed\xd1 \xd3\xc7\xed\xca \xc7\xd2 \xd8\xd1\xed\xde "
     "\xed\xc7\xe5\xe6"},
    {ControlId::SearchIcon,
     "\xcc\xd3\xca\xe6\xcc\xe6 \xc8\xd1\xc7\xed \xc2\xcf\xd1\xd3 \xcc\xcf\xed\xcf"},
    {ControlId::MessageLine1, nullptr},
    {ControlId::MessageLine2, nullptr},
    {ControlId::MessageLine3, nullptr},
    {ControlId::AddressLabel, nullptr},
    {ControlId::StatusLine, nullptr},
    {ControlId::MessageIndicator, nullptr},
    {ControlId::AddressIndicator, nullptr},
    {ControlId::Banner, nullptr},
    {ControlId::EndingKeysButton, nullptr},
};
static_assert(std::size(kStatusHelp) == layout::kControlCount, "hover help for every control");
constexpr bool HelpInRowOrder() {
    for (std::size_t i = 0; i < std::size(kStatusHelp); ++i)
        if (static_cast<std::size_t>(kStatusHelp[i].first) != i) return false;
    return true;
}
static_assert(HelpInRowOrder(), "hover help in the layout's order");

const char* StatusTextOf(ControlId control) {
    return kStatusHelp[static_cast<int>(control)].second;
}

// The command menu's entries beside the icons' hints.
QString BannerEntryText() { return QStringLiteral(u"باز کردن پیوند آگهی"); }
// The address read left to right inside the right-to-left entry.
QString AddressEntryText(const QString& address) {
    return QStringLiteral(u"رفتن به نشانی ") + QChar(0x2066) + address + QChar(0x2069);
}

// The style's menu items take their alignment from the item's direction but draw their text
// in the painter's, left to right: the painter gets the item's.
class ItemDirectionStyle : public QProxyStyle {
public:
    void drawControl(ControlElement element, const QStyleOption* option, QPainter* painter,
                     const QWidget* widget) const override {
        painter->setLayoutDirection(option->direction);
        QProxyStyle::drawControl(element, option, painter, widget);
    }
};

// The member that keeps a row's control: pictures and icons, labels; none for the button.
using PictureMember = std::unique_ptr<Picture> MainWindow::*;
using LabelMember = std::unique_ptr<Label> MainWindow::*;

constexpr PictureMember PictureSlot(ControlId id) {
    switch (id) {
        case ControlId::Skin:
            return &MainWindow::skin;
        case ControlId::DownloadIcon:
            return &MainWindow::downloadIcon;
        case ControlId::CloseIcon:
            return &MainWindow::closeIcon;
        case ControlId::MailIcon:
            return &MainWindow::mailIcon;
        case ControlId::SiteIcon:
            return &MainWindow::siteIcon;
        case ControlId::RefreshIcon:
            return &MainWindow::refreshIcon;
        case ControlId::SocialIcon:
            return &MainWindow::socialIcon;
        case ControlId::AboutIcon:
            return &MainWindow::aboutIcon;
        case ControlId::ChatIcon:
            return &MainWindow::chatIcon;
        case ControlId::SearchIcon:
            return &MainWindow::searchIcon;
        case ControlId::Banner:
            return &MainWindow::banner;
        default:
            return nullptr;
    }
}

constexpr LabelMember LabelSlot(ControlId id) {
    switch (id) {
        case ControlId::MessageLine1:
            return &MainWindow::messageLine1;
        case ControlId::MessageLine2:
            return &MainWindow::messageLine2;
        case ControlId::MessageLine3:
            return &MainWindow::messageLine3;
        case ControlId::AddressLabel:
            return &MainWindow::addressLabel;
        case ControlId::StatusLine:
            return &MainWindow::statusLine;
        case ControlId::MessageIndicator:
            return &MainWindow::messageIndicator;
        case ControlId::AddressIndicator:
            return &MainWindow::addressIndicator;
        default:
            return nullptr;
    }
}

constexpr bool EveryRowHasItsMember() {
    for (const layout::ControlLayout& row : layout::kControls) {
        const bool picture = row.kind == Kind::Picture || row.kind == Kind::Icon;
        if (picture != (PictureSlot(row.id) != nullptr)) return false;
        if ((row.kind == Kind::Label) != (LabelSlot(row.id) != nullptr)) return false;
    }
    return true;
}
static_assert(EveryRowHasItsMember(), "a member of the window for every picture and label");

}  // namespace

MainWindow::MainWindow(lookup::NetworkSettings network, Opener opener,
                       lookup::DownloadLimits downloads, FirstRun firstRun,
                       lookup::OutcomeReporter report, lookup::AddressSigning signing)
    : opener_(std::move(opener)),
      handoff_(this),
      report_(std::move(report)),
      lookup_(std::make_unique<lookup::Lookup>(
          *this, handoff_, std::move(network),
          [this](std::string_view link) { return opener_(link); }, downloads, std::move(signing))) {
    // The program's window makes its HTTP client first, so that libcurl loads beside the
    // window's own start; a window that waits to be asked makes none until it is.
    if (firstRun == FirstRun::Start) lookup_->Prepare();
    InitResources();
    if (!opener_) opener_ = [](std::string_view link) { return platform::ShellOpen(link); };

    setWindowTitle(QString::fromUtf8(layout::kWindow.title));
    setFont(platform::MakeFont(QString::fromUtf8(layout::kWindow.fontFamily),
                               layout::kWindow.fontSize));
    setGeometry(layout::kWindow.geometry);
    setFixedSize(layout::kWindow.geometry.size());

    BuildControls();
    BindCommands();
    DescribeForScreenReaders();
    BindDragAndHoverHelp();
    BuildCommandMenu();
    setAcceptDrops(true);

    // The skin last: it may still be decoding on another thread while the rest is made.
    skin->SetImage(platform::ReadPng(QStringLiteral(":/vashelo/skin.png"))
                       .convertToFormat(QImage::Format_RGB32));

    // The first lookup run starts with the window.
    if (firstRun == FirstRun::Start)
        platform::Application::Guard([this] { lookup_->StartLookup(); });
}

void MainWindow::BuildControls() {
    const QString family = QString::fromUtf8(layout::kWindow.fontFamily);
    for (const layout::ControlLayout& row : layout::kControls) {
        const QString name = QString::fromUtf8(row.name);
        Control* control = nullptr;
        switch (row.kind) {
            case Kind::Picture:
            case Kind::Icon:
                control =
                    (this->*PictureSlot(row.id) = std::make_unique<Picture>(*this, name, row.box))
                        .get();
                break;
            case Kind::Label: {
                auto label = std::make_unique<Label>(
                    *this, name, row.box, platform::MakeFont(family, row.fontSize, row.bold),
                    ColourOf(row.colour), row.alignment, row.autoSize);
                label->SetCaption(QString::fromUtf8(row.caption));
                control = (this->*LabelSlot(row.id) = std::move(label)).get();
                break;
            }
            case Kind::Button:
                endingKeysButton =
                    new platform::PushButton(*this, name, row.box, QString::fromUtf8(row.caption));
                break;
        }
        if (!control) continue;
        control->SetCursor(row.cursor);
        control->SetHint(QString::fromUtf8(row.hint), row.showHint);
        control->SetEnabled(row.enabled);
        control->SetVisible(row.visible);
    }
}

void MainWindow::BindCommands() {
    closeIcon->onClick = [this](Control*) { close(); };
    mailIcon->onClick = [this](Control*) { WriteToAdministrator(); };
    siteIcon->onClick = [this](Control*) { OpenSiteAddress(); };
    addressLabel->onClick = [this](Control*) { OpenSiteAddress(); };
    refreshIcon->onClick = [this](Control*) { SearchAgain(); };
    socialIcon->onClick = [this](Control*) { OpenSocialPages(); };
    aboutIcon->onClick = [this](Control*) { ShowAbout(); };
    chatIcon->onClick = [this](Control*) { ChatWithAdministrator(); };
    searchIcon->onClick = [this](Control*) { SearchAgain(); };
    banner->onClick = [this](Control*) { OpenBannerLink(); };
    endingKeysButton->onClick = [this] { EndOnKey(); };
    endingKeysButton->onMenuKey = [this] { OpenCommandMenu(); };
}

void MainWindow::DescribeForScreenReaders() {
    // The icons are buttons named by their hints, with their hover help as description; the
    // labels are texts, the address a link.
    for (const layout::ControlLayout& row : layout::kControls) {
        Control* control = nullptr;
        if (const PictureMember picture = PictureSlot(row.id)) control = (this->*picture).get();
        if (const LabelMember label = LabelSlot(row.id)) control = (this->*label).get();
        if (!control || row.role == layout::Role::None) continue;
        const QAccessible::Role role = row.role == layout::Role::Button ? QAccessible::Button
                                       : row.role == layout::Role::Link ? QAccessible::Link
                                                                        : QAccessible::StaticText;
        control->accessibleRole = [role] { return role; };
        if (row.kind != Kind::Icon) continue;
        if (const char* help = StatusTextOf(row.id)) control->accessibleDescription = Ansi(help);
        // Icons without a hint or hover help are named and described by the layout.
        if (*row.accessibleName)
            control->accessibleName = [name = QString::fromUtf8(row.accessibleName)] {
                return name;
            };
        if (*row.accessibleDescription)
            control->accessibleDescription = QString::fromUtf8(row.accessibleDescription);
    }
    // A link, named where it goes, while a click on it opens something.
    banner->accessibleRole = [this] {
        return BannerLinkOpens() ? QAccessible::Link : QAccessible::Graphic;
    };
    banner->accessibleName = [this] {
        // The link as the address file gave it, its line end kept, read without that.
        return BannerLinkOpens() ? platform::NormalizeLineEnds(Ansi(lookup_->BannerLink()))
                                 : QString();
    };
    const layout::ControlLayout& keys = layout::LayoutOf(ControlId::EndingKeysButton);
    endingKeysButton->setAccessibleName(QString::fromUtf8(keys.accessibleName));
    endingKeysButton->setAccessibleDescription(QString::fromUtf8(keys.accessibleDescription));
    // Enter presses it, as a default button.
    endingKeysButton->setDefault(true);
}

void MainWindow::BindDragAndHoverHelp() {
    skin->onMouseDown = [this](Control*, Qt::MouseButton button, platform::PointerState, int, int) {
        StartDrag(button);
    };
    skin->onMouseMove = [this](Control*, platform::PointerState, int, int) { DragTo(); };
    skin->onMouseUp = [this](Control*, Qt::MouseButton button, platform::PointerState, int, int) {
        EndDrag();
        if (button == Qt::RightButton) OpenCommandMenu(CursorPos());
    };
    for (const layout::ControlLayout& row : layout::kControls) {
        if (row.kind != Kind::Icon) continue;
        Picture& icon = *(this->*PictureSlot(row.id));
        icon.onMouseMove = [this, id = row.id](Control*, platform::PointerState, int, int) {
            ShowStatusHelp(id);
        };
        icon.onMouseLeave = [this](Control*) { ClearStatusHelp(); };
    }
}

void MainWindow::BuildCommandMenu() {
    commandMenu_ = new QMenu(this);
    commandMenu_->setLayoutDirection(Qt::RightToLeft);
    auto* style = new ItemDirectionStyle;
    style->setParent(commandMenu_);
    commandMenu_->setStyle(style);
    commandMenu_->setFont(font());
    // The icons in the layout's order, each named by its hint and running what its click
    // runs; the disabled download icon has neither.
    for (const layout::ControlLayout& row : layout::kControls) {
        if (row.kind != Kind::Icon || !row.enabled) continue;
        Picture* icon = (this->*PictureSlot(row.id)).get();
        QAction* entry = commandMenu_->addAction(QString::fromUtf8(row.hint));
        entry->setObjectName(QString::fromUtf8(row.name));
        connect(entry, &QAction::triggered, this, [this, icon] { Click(*icon); });
    }
    commandMenu_->addSeparator();
    addressEntry_ = commandMenu_->addAction(QString());
    addressEntry_->setObjectName(QString::fromUtf8(layout::LayoutOf(ControlId::AddressLabel).name));
    connect(addressEntry_, &QAction::triggered, this, [this] { Click(*addressLabel); });
    bannerEntry_ = commandMenu_->addAction(BannerEntryText());
    bannerEntry_->setObjectName(QString::fromUtf8(layout::LayoutOf(ControlId::Banner).name));
    connect(bannerEntry_, &QAction::triggered, this, [this] { Click(*banner); });
}

void MainWindow::OpenCommandMenu(std::optional<QPoint> at) {
    CancelHint();
    // The address as the label shows it, while it shows one; the banner while it opens a link.
    const QString address = platform::NormalizeLineEnds(addressLabel->Caption()).trimmed();
    addressEntry_->setText(AddressEntryText(address));
    addressEntry_->setVisible(addressLabel->Visible() && !address.isEmpty());
    bannerEntry_->setVisible(BannerLinkOpens());
    if (!at) {
        QRect icons;
        for (const layout::ControlLayout& row : layout::kControls)
            if (row.kind == Kind::Icon) icons |= row.box;
        at = mapToGlobal(icons.bottomRight());
    }
    // Right to left, the menu hangs from its top-right corner; it takes the keyboard while
    // open, and Escape closes only the menu.
    commandMenu_->popup(*at - QPoint(commandMenu_->sizeHint().width(), 0));
}

void MainWindow::FitOnItsScreen() {
    if (OnNativeWayland()) return;
    const QRect wanted = layout::kWindow.geometry;
    const QScreen* screen = QGuiApplication::screenAt(wanted.topLeft());
    if (screen == nullptr) screen = QGuiApplication::primaryScreen();
    if (screen == nullptr) return;
    QRect room = screen->availableGeometry();
    // At a fractional scale the free area's size in the window's pixels is rounded, up as
    // often as down: one pixel less keeps the window's last device pixels on the screen.
    const qreal ratio = screen->devicePixelRatio();
    if (ratio != std::floor(ratio)) room.adjust(0, 0, -1, -1);
    setGeometry(FitInto(wanted, room));
}

QRect FitInto(QRect wanted, QRect available) {
    const auto fit = [](int at, int size, int start, int room) {
        return std::max(start, std::min(at, start + room - size));
    };
    return QRect(QPoint(fit(wanted.x(), wanted.width(), available.x(), available.width()),
                        fit(wanted.y(), wanted.height(), available.y(), available.height())),
                 wanted.size());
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

void MainWindow::ShellOpen(const std::string& link) {
    if (opener_(link)) return;
    // No opener could be started (none on PATH): the user can still paste the link.
    QGuiApplication::clipboard()->setText(Ansi(link));
    statusLine->SetCaption(UnopenedLinkStatus());
    platform::AnnounceText(*statusLine, UnopenedLinkStatus());
}

void MainWindow::LookupFinished(const lookup::LookupOutcome& outcome) {
    if (report_) report_(outcome);
    TellOutcome(outcome);
}

void MainWindow::TellOutcome(const lookup::LookupOutcome& outcome) {
    // A run that found the address has no reason: what an earlier run told goes.
    const std::optional<lookup::FailureReason> reason = lookup::ReasonOf(outcome);
    const FailureText told = reason ? FailureTextOf(*reason) : FailureText{};
    Explain(*messageIndicator, ControlId::MessageIndicator, told.sentence);
    Explain(*addressIndicator, ControlId::AddressIndicator, told.sentence);
    // A failed run is read out once, with its reason, as the indicators show it.
    if (reason && messageIndicator->Visible())
        platform::AnnounceText(*messageIndicator, platform::ShownText(messageIndicator->Caption()) +
                                                      QStringLiteral(": ") + told.sentence);
    QString status = told.status;
    QString addressHelp;
    if (outcome.lastVerifiedSignedAt) {
        const QDate signedOn = LocalDayOf(*outcome.lastVerifiedSignedAt);
        status = LastVerifiedStatus(signedOn, reason, statusLine->Font(), StatusRoom());
        addressHelp = LastVerifiedSentence(signedOn);
    }
    Explain(*addressLabel, ControlId::AddressLabel, addressHelp);
    // How the address came, when by a way past a filter: the status line's hover text says it.
    Explain(*statusLine, ControlId::StatusLine,
            outcome.found && outcome.foundThrough ? FoundThroughSentence(*outcome.foundThrough)
                                                  : QString());
    if (status.isEmpty())
        ClearToldStatus();
    else
        statusLine->SetCaption(status);
    toldOnStatusLine_ = status;
}

void MainWindow::WithdrawReason() {
    Explain(*messageIndicator, ControlId::MessageIndicator, QString());
    Explain(*addressIndicator, ControlId::AddressIndicator, QString());
    ClearToldStatus();
    toldOnStatusLine_.clear();
}

void MainWindow::ClearToldStatus() {
    // Hover help may have taken the line since: that stays until the pointer leaves.
    if (!toldOnStatusLine_.isEmpty() && statusLine->Caption() == toldOnStatusLine_)
        statusLine->SetCaption(QString());
}

void MainWindow::Explain(Control& control, ControlId id, const QString& text) {
    // Without a text, the control's hint is the layout's again.
    const layout::ControlLayout& row = layout::LayoutOf(id);
    if (text.isEmpty())
        control.SetHint(QString::fromUtf8(row.hint), row.showHint);
    else
        control.SetHint(text, true);
    if (control.accessibleDescription == text) return;
    control.accessibleDescription = text;
    platform::AnnounceDescriptionChange(control);
}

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
    dragging = true;
    dragOffset = CursorPos() - pos();
}

void MainWindow::DragTo() {
    if (!dragging) return;
    // The event's own coordinates are not used: they are relative to a window that moves.
    const QPoint cursor = CursorPos();
    move(cursor - dragOffset);
}

void MainWindow::EndDrag() { dragging = false; }

void MainWindow::ShowStatusHelp(layout::ControlId control) {
    if (const char* text = StatusTextOf(control)) statusLine->SetCaption(Ansi(text));
}

void MainWindow::ClearStatusHelp() { statusLine->SetCaption(QString()); }

platform::Label& MainWindow::LabelOf(lookup::LabelId label) {
    switch (label) {
        case lookup::LabelId::MessageIndicator:
            return *messageIndicator;
        case lookup::LabelId::AddressIndicator:
            return *addressIndicator;
        case lookup::LabelId::MessageLine1:
            return *messageLine1;
        case lookup::LabelId::MessageLine2:
            return *messageLine2;
        case lookup::LabelId::MessageLine3:
            return *messageLine3;
        case lookup::LabelId::AddressLabel:
            break;
    }
    return *addressLabel;
}

void MainWindow::SetLeft(lookup::LabelId label, int left) { LabelOf(label).SetLeft(left); }
void MainWindow::SetVisible(lookup::LabelId label, bool visible) {
    platform::Label& shown = LabelOf(label);
    const bool appears = visible && !shown.Visible();
    shown.SetVisible(visible);
    if (appears) SpeakFound(label);
}
void MainWindow::SetCaption(lookup::LabelId label, const std::string& ansiText) {
    const QString before = LabelOf(label).Caption();
    LabelOf(label).SetCaption(Ansi(ansiText));
    if (LabelOf(label).Visible() && LabelOf(label).Caption() != before) SpeakFound(label);
    // The indicators say they search again, as they were made: why the last run found
    // nothing no longer holds. What the address label shows stays what it was.
    const bool indicator =
        label == lookup::LabelId::MessageIndicator || label == lookup::LabelId::AddressIndicator;
    const ControlId id = label == lookup::LabelId::MessageIndicator ? ControlId::MessageIndicator
                                                                    : ControlId::AddressIndicator;
    if (indicator && ansiText == layout::LayoutOf(id).caption) WithdrawReason();
}

// The address and the messages a run shows are read out as they appear: a screen reader
// whose focus is elsewhere would not read them (the indicators are told in TellOutcome).
void MainWindow::SpeakFound(lookup::LabelId label) {
    if (label == lookup::LabelId::MessageIndicator || label == lookup::LabelId::AddressIndicator)
        return;
    platform::Label& shown = LabelOf(label);
    platform::AnnounceText(shown, platform::ShownText(shown.Caption()));
}

void MainWindow::ShowBanner(const platform::DecodedPicture& picture) {
    QImage image(picture.width, picture.height, QImage::Format_RGB32);
    for (int y = 0; y < picture.height; ++y)
        std::memcpy(image.scanLine(y), picture.pixels.data() + std::size_t(y) * picture.width,
                    std::size_t(picture.width) * sizeof(std::uint32_t));
    banner->SetImage(std::move(image));
    UpdateShape();
}

// The banner's name is its link: a screen reader that keeps what it read hears of the change.
void MainWindow::BannerLinkChanged() { platform::AnnounceNameChange(*banner); }

[[noreturn]] void EndProgramNow() {
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
    ::_exit(1);
}

}  // namespace vashelo
