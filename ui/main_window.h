#pragma once
// The main window: its layout and skin, and the handlers of its controls.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "lookup/address_signing.h"
#include "lookup/freshness_state.h"
#include "lookup/given_file.h"
#include "lookup/lookup.h"
#include "platform/gui/controls.h"
#include "platform/gui/qt_handoff.h"
#include "ui/layout.h"

class QAction;
class QMenu;

namespace vashelo {

// The links built into the program (8-bit strings).
extern const char AdminMailLink[];
extern const char AdminChatLink[];
extern const char FanPageLink[];
extern const char TwitterLink[];
extern const char DesignerChatLink[];
extern const char DesignerSiteLink[];

class MainWindow : public platform::Form, public lookup::LookupWindow {
public:
    // Opens links and files; the desktop's opener unless a test puts its own.
    using Opener = lookup::Lookup::Opener;

    // Whether the window starts its first lookup run as it is made: the program's window
    // does; a window that only shows an address file (the publishing tool's) does not, and
    // then no run starts unless it is asked for.
    enum class FirstRun { Start, None };

    // The lookup downloads by `network`; `report` receives the outcome of each run that ends
    // (the program writes its lines to standard error); `signing` checks the address file
    // (the build's keys unless told).
    explicit MainWindow(lookup::NetworkSettings network, Opener opener = {},
                        lookup::DownloadLimits downloads = {}, FirstRun firstRun = FirstRun::Start,
                        lookup::OutcomeReporter report = {},
                        lookup::AddressSigning signing = lookup::AddressSigning::BuiltIn());
    ~MainWindow() override;

    // The controls, in the order they were made (the layout's, ui/layout.json): later ones
    // lie above earlier ones.
    std::unique_ptr<platform::Picture> skin;
    std::unique_ptr<platform::Picture> downloadIcon;
    std::unique_ptr<platform::Picture> closeIcon;
    std::unique_ptr<platform::Picture> mailIcon;
    std::unique_ptr<platform::Picture> siteIcon;
    std::unique_ptr<platform::Picture> refreshIcon;
    std::unique_ptr<platform::Picture> socialIcon;
    std::unique_ptr<platform::Picture> aboutIcon;
    std::unique_ptr<platform::Picture> chatIcon;
    std::unique_ptr<platform::Picture> searchIcon;
    std::unique_ptr<platform::Label> messageLine1;
    std::unique_ptr<platform::Label> messageLine2;
    std::unique_ptr<platform::Label> messageLine3;
    std::unique_ptr<platform::Label> addressLabel;
    std::unique_ptr<platform::Label> statusLine;
    std::unique_ptr<platform::Label> messageIndicator;
    std::unique_ptr<platform::Label> addressIndicator;
    std::unique_ptr<platform::Picture> banner;
    platform::PushButton* endingKeysButton = nullptr;  // a child widget, owned by the window

    lookup::Lookup& Lookup() { return *lookup_; }

    // What the icons, the address label, the banner and the ending keys do.
    void SearchAgain();      // the refresh and the search icon
    void OpenSiteAddress();  // the site icon and the address label
    void WriteToAdministrator();
    void ChatWithAdministrator();
    void OpenSocialPages();
    void ShowAbout();  // who made the program: the designer's chat and site
    void OpenBannerLink();
    void EndOnKey();  // Escape, Enter and Space
    // The keyboard's way to every command, apart from the ending keys: the context-menu key
    // and Shift+F10 (and a right click on the skin) open a menu of them, right to left.
    // `at` is the menu's top-right corner on the screen; none: below the icons' row.
    void OpenCommandMenu(std::optional<QPoint> at = std::nullopt);
    QMenu& CommandMenu() { return *commandMenu_; }
    // Moves the window just enough to lie within its screen's free area, where its place in
    // the layout does not fit there. The compositor places it on Wayland.
    void FitOnItsScreen();
    // dragging the window by its skin.
    void StartDrag(Qt::MouseButton button);
    void DragTo();
    void EndDrag();
    // Hover help: a move over an icon puts its text on the status line, leaving it clears it.
    void ShowStatusHelp(layout::ControlId icon);
    void ClearStatusHelp();

    // Window dragging state.
    bool dragging = false;
    QPoint dragOffset;

    // The close request: removes the cache files.
    void WindowClosing() override;

    // lookup::LookupWindow
    void SetLeft(lookup::LabelId label, int left) override;
    void SetVisible(lookup::LabelId label, bool visible) override;
    void SetCaption(lookup::LabelId label, const std::string& ansiText) override;
    void ShowBanner(const platform::DecodedPicture& picture) override;
    void BannerLinkChanged() override;
    void LookupFinished(const lookup::LookupOutcome& outcome) override;

    platform::Label& LabelOf(lookup::LabelId label);
    void SpeakFound(lookup::LabelId label);

    // Files the user was given (on the command line, dropped onto the window): checked by
    // `signing` and, with a state folder (lookup::StateFolder), against what runs have seen
    // there, and remembered there once shown. By default the build's keys and no folder.
    void SetGivenFileChecks(lookup::AddressSigning signing, std::optional<std::string> stateFolder);
    // Shows a given file as a lookup shows its download, or refuses it: one line
    // "vashelo: FILE: <why>" on standard error and a sentence on the status line. True when
    // shown. (ui/given_file_window.cpp)
    bool OpenGivenFile(const std::string& filePath, const std::string& signaturePath);

    // What Escape, Enter and Space do; tests put a recorder in place of ending the process.
    void SetEndProgramForTesting(std::function<void()> end) { endProgram_ = std::move(end); }

protected:
    // A drop of a given file and its signature, or of the file alone with its signature
    // beside it.
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dropEvent(QDropEvent* event) override;

private:
    // The constructor's jobs, in the order it does them.
    void BuildControls();  // every row of the layout, in its order
    void BindCommands();   // what a click on a control or the ending keys do
    void DescribeForScreenReaders();
    void BindDragAndHoverHelp();  // the skin drags the window; the icons give hover help
    void BuildCommandMenu();

    // What a finished run tells beyond the indicators' caption: why it found nothing, on the
    // status line, and in full as the indicators' tool tip and description; the marking of
    // the last verified address shown instead.
    void TellOutcome(const lookup::LookupOutcome& outcome);
    // A new run searches: the reason of the last one goes from the indicators and the
    // status line.
    void WithdrawReason();
    // Clears the status line while it shows what the last run told.
    void ClearToldStatus();
    // Sets a control's shown hint and its accessible description to `text`; an empty text
    // puts back the layout's hint.
    void Explain(platform::Control& control, layout::ControlId id, const QString& text);

    void ShellOpen(const std::string& link);
    // Whether a click on the banner opens its link.
    bool BannerLinkOpens() const;
    void DeleteCacheFiles();

    Opener opener_;
    QMenu* commandMenu_ = nullptr;  // a child of the window
    QAction* bannerEntry_ = nullptr;
    QAction* addressEntry_ = nullptr;
    std::function<void()> endProgram_;
    platform::QtHandoff handoff_;
    lookup::OutcomeReporter report_;
    std::unique_ptr<lookup::Lookup> lookup_;
    // What the last finished run put on the status line; empty when it put nothing.
    QString toldOnStatusLine_;
    lookup::AddressSigning givenSigning_ = lookup::AddressSigning::BuiltIn();
    std::optional<std::string> givenStateFolder_;
    // Made at the first given file, in a build with keys.
    std::unique_ptr<lookup::FreshnessState> givenState_;
};

// The status line's sentence for a refused given file (Persian).
QString GivenFileRefusalText(lookup::GivenFileRefusal refusal);

// Where a window wanted at `wanted` lies on a screen whose free area is `available`: where it
// wanted when it fits; else moved just enough that its right and bottom edges fit, but never
// left of or above the area's corner.
QRect FitInto(QRect wanted, QRect available);

// Ends the program at once with status 1, as Escape, Enter and Space do: standard streams
// are flushed; nothing is destroyed under a running worker and the close handler does not run.
[[noreturn]] void EndProgramNow();

}  // namespace vashelo
