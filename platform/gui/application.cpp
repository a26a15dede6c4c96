#include "platform/gui/application.h"

#include <unistd.h>
#include <QApplication>
#include <QMessageBox>
#include <QSocketNotifier>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "platform/gui/accessibility.h"
#include "platform/gui/controls.h"
#include "platform/gui/fonts.h"
#include "platform/gui/process_setup.h"

namespace platform {

Application* Application::instance_ = nullptr;

namespace {
Application::MessageSink g_messageSink = nullptr;

// The program reads no command line: Qt gets a fixed one, with the platform the session
// calls for. An argument, not QT_QPA_PLATFORM: the variable would reach every program the
// links open, a browser built on Qt among them.
int g_argc = 1;
char g_argv0[] = "vashelo";
char g_platformOption[] = "-platform";
std::string g_platform;
char* g_argv[] = {g_argv0, nullptr, nullptr, nullptr};

#if defined(__SANITIZE_ADDRESS__)
extern "C" void __lsan_do_leak_check();
#endif

// Qt 6.4's Wayland plugin can deadlock at teardown: its display joins its event thread,
// which may be waiting in wl_display_read_events for a read the main thread prepared and
// never does (seen 2 of 30 closes on a loaded machine). Once the windows are gone, the
// lookup joined and the cache files removed, nothing of the program is left to end, so on
// Wayland the process ends here, without tearing Qt down; exit status 0, as after any close.
[[noreturn]] void EndWithoutToolkitTeardown() {
    std::fflush(nullptr);
#if defined(__SANITIZE_ADDRESS__)
    // _exit skips the leak check that would have run at exit.
    __lsan_do_leak_check();
#endif
    _exit(0);
}

bool ToolkitTeardownMayHang() {
    return QGuiApplication::platformName().startsWith(QLatin1String("wayland"));
}

// Set while the event loop runs: an exit() then comes from inside it, not from main.
std::atomic<bool> g_loopRunning{false};

// Qt's xcb plugin ends the process with exit(1) when the X11 connection breaks ("The X11
// connection broke", QXcbConnection::processXcbEvents, on the GUI thread): the windows get
// no close event. Registered after the plugin is loaded, so it runs before what the plugin
// and Qt registered; the status stays 1. Not a signal handler: exit runs it as a plain call.
void EndFormsAtExit() {
    if (!g_loopRunning.exchange(false)) return;
    Application::EndFormsWithoutClose();
}

void ChoosePlatform() {
    g_platform = PlatformChosenForSession();
    if (g_platform.empty()) return;
    g_argv[1] = g_platformOption;
    g_argv[2] = g_platform.data();
    g_argc = 3;
}
}  // namespace

QString ExceptionMessageText(const QString& message) {
    if (!message.isEmpty() && message.back() > u'.') return message + u'.';
    return message;
}

Application::Application() {
    instance_ = this;
    FontconfigWarmup fontconfig;
    if (QApplication::instance() == nullptr) {
        ChoosePlatform();
        qt_ = std::make_unique<QApplication>(g_argc, g_argv);
    }
    fontconfig.Wait();
    RegisterFonts();
    InstallAccessibility();
}

Application::~Application() {
    // The forms go first: their shutdown joins the lookup worker before any control goes.
    forms_.clear();
    if (qt_ && ToolkitTeardownMayHang()) EndWithoutToolkitTeardown();
    qt_.reset();
    if (instance_ == this) instance_ = nullptr;
}

void Application::SetTitle(const QString& title) {
    title_ = title;
    // The window system shows "title — display name" unless the title ends with it.
    QApplication::setApplicationDisplayName(title);
}

void Application::Adopt(std::unique_ptr<Form> form) { forms_.push_back(std::move(form)); }

void Application::Run() {
    if (forms_.empty()) return;
    Form* main = forms_.front().get();
    // SIGTERM, SIGINT and SIGHUP (CatchEndingSignals) close the windows as a close request
    // does: the main window's close ends the lookup, removes the cache files and ends the
    // loop, and exec returns as after any close. A signal that came earlier is read at the
    // loop's first turn.
    std::unique_ptr<QSocketNotifier> endingSignals;
    if (EndingSignalDescriptor() >= 0) {
        endingSignals =
            std::make_unique<QSocketNotifier>(EndingSignalDescriptor(), QSocketNotifier::Read);
        QObject::connect(endingSignals.get(), &QSocketNotifier::activated, [] {
            if (TakeEndingSignals()) Guard([] { QApplication::closeAllWindows(); });
        });
    }
    main->Show();
    static const bool atExit = std::atexit(EndFormsAtExit) == 0;
    (void)atExit;
    g_loopRunning = true;
    QApplication::exec();
    // The close has removed the cache files (or kept them, on purpose); a watchdog that
    // fires during the teardown only ends the process.
    CacheFilesSettled();
    g_loopRunning = false;
}

void Application::EndFormsWithoutClose() noexcept {
    if (instance_ == nullptr) return;
    // As a close would: the main window's shuts the lookup down and removes the cache files.
    // No message box: there is no display to show it on.
    for (const std::unique_ptr<Form>& form : instance_->forms_) {
        try {
            form->WindowClosing();
        } catch (...) {
            // The next form still ends.
        }
    }
}

void Application::ShowException(const std::exception& error) {
    ShowException(QString::fromLocal8Bit(error.what()));
}

void Application::ShowException(const QString& message) {
    const QString text = ExceptionMessageText(message);
    if (g_messageSink != nullptr) {
        g_messageSink(title_, text);
        return;
    }
    QMessageBox box(QMessageBox::Critical, title_, text, QMessageBox::Ok);
    box.exec();
}

void Application::SetMessageSinkForTesting(MessageSink sink) { g_messageSink = sink; }

void Application::ShowGuarded(const std::exception& error) noexcept {
    try {
        if (instance_ == nullptr) return;
        Form::CancelAllCaptures();
        instance_->ShowException(error);
    } catch (...) {
        // Showing the message failed too; the event loop must go on.
    }
}

}  // namespace platform
