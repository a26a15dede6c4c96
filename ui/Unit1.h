#pragma once
// The main window: its layout and skin, and the handlers of its controls.
#include <functional>
#include <memory>
#include <string>

#include "lookup/lookup.h"
#include "platform/controls.h"
#include "platform/http_client.h"
#include "platform/qt_handoff.h"

namespace vashelo {

// The links built into the program (8-bit strings).
extern const char AdminMailLink[];
extern const char AdminChatLink[];
extern const char FanPageLink[];
extern const char TwitterLink[];
extern const char DesignerChatLink[];
extern const char DesignerSiteLink[];

class TForm1 : public platform::TForm, public lookup::LookupWindow {
public:
    // Opens links and files; the desktop's opener unless a test puts its own.
    using Opener = lookup::Lookup::Opener;

    explicit TForm1(Opener opener = {}, platform::HttpLimits limits = {});
    ~TForm1() override;

    // The controls, in the order they were made: later ones lie above earlier ones.
    std::unique_ptr<platform::TImage> Image1;
    std::unique_ptr<platform::TImage> Image3;
    std::unique_ptr<platform::TImage> Image2;
    std::unique_ptr<platform::TImage> Image4;
    std::unique_ptr<platform::TImage> Image5;
    std::unique_ptr<platform::TImage> Image6;
    std::unique_ptr<platform::TImage> Image7;
    std::unique_ptr<platform::TImage> Image8;
    std::unique_ptr<platform::TImage> Image9;
    std::unique_ptr<platform::TImage> Image10;
    std::unique_ptr<platform::TLabel> AdminLine1;
    std::unique_ptr<platform::TLabel> AdminLine2;
    std::unique_ptr<platform::TLabel> AdminLine3;
    std::unique_ptr<platform::TLabel> Addres;
    std::unique_ptr<platform::TLabel> staticbar;
    std::unique_ptr<platform::TLabel> erorr1;
    std::unique_ptr<platform::TLabel> erorr2;
    std::unique_ptr<platform::TImage> Banner;
    platform::TButton* Button1 = nullptr;  // a child widget, owned by the window
    platform::HttpClient IdHTTP1;

    lookup::Lookup& Lookup() { return *lookup_; }

    // Handlers.
    void FormCreate(platform::TControl* sender);
    void FormClose() override;
    void Image2Click(platform::TControl* sender);
    void Image3Click(platform::TControl* sender);
    void Image4Click(platform::TControl* sender);
    void Image5Click(platform::TControl* sender);
    void AddresClick(platform::TControl* sender);
    void Image6Click(platform::TControl* sender);
    void Image7Click(platform::TControl* sender);
    void Image8Click(platform::TControl* sender);
    void Image9Click(platform::TControl* sender);
    void Image10Click(platform::TControl* sender);
    void BannerClick(platform::TControl* sender);
    void Button1Click();
    void Image1MouseDown(platform::TControl* sender, platform::TMouseButton button,
                         platform::TShiftState shift, int x, int y);
    void Image1MouseMove(platform::TControl* sender, platform::TShiftState shift, int x, int y);
    void Image1MouseUp(platform::TControl* sender, platform::TMouseButton button,
                       platform::TShiftState shift, int x, int y);
    // Hover help: a move over an icon puts its text on the status line, leaving it clears it.
    void HotSpotMouseMove(platform::TControl* sender);
    void HotSpotMouseLeave(platform::TControl* sender);

    // Window dragging state.
    bool Dragging = false;
    QPoint DragOffset;
    QPoint LastDragCursor;

    // lookup::LookupWindow
    void SetLeft(lookup::LabelId label, int left) override;
    void SetVisible(lookup::LabelId label, bool visible) override;
    void SetCaption(lookup::LabelId label, const std::string& ansiText) override;
    bool LoadBannerPicture(const std::string& fileName) override;

    platform::TLabel& LabelOf(lookup::LabelId label);

    // What Escape, Enter and Space do; tests put a recorder in place of ending the process.
    void SetEndProgramForTesting(std::function<void()> end) { endProgram_ = std::move(end); }

private:
    void ShellOpen(const std::string& link);
    void DeleteCacheFiles();

    Opener opener_;
    std::function<void()> endProgram_;
    platform::QtHandoff handoff_;
    std::unique_ptr<lookup::Lookup> lookup_;
    bool closed_ = false;
};

// The one main window, made by the application object.
extern TForm1* Form1;

// Ends the program at once with status 1, as Escape, Enter and Space do: standard streams
// are flushed; nothing is destroyed under a running worker and the close handler does not run.
[[noreturn]] void EndProgramNow();

}  // namespace vashelo
