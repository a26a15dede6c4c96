#pragma once
// The application object: owns the toolkit, the main window and the rule by which an
// exception raised while an event is handled is shown without ending the program.
#include <QString>
#include <QWidget>
#include <exception>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

class QApplication;

namespace platform {

// The toolkit's own exception class; any other exception is shown with an empty message.
class Exception : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The text of the message box for an exception message: a full stop is appended unless the
// message is empty or already ends in a character at or below "." in code order.
QString ExceptionMessageText(const QString& message);

class Form;

class Application {
public:
    Application();
    // Destroys the forms, then the toolkit. On Wayland it ends the process with status 0
    // once the forms are gone instead of tearing the toolkit down (application.cpp says why).
    ~Application();
    Application(const Application&) = delete;
    Application& operator=(const Application&) = delete;

    void SetTitle(const QString& title);
    QString Title() const { return title_; }

    // Builds a window from the arguments given; the first one is the main window. The
    // application owns it and destroys it when the application object goes.
    template <class Window, class... Args>
    Window& CreateWindow(Args&&... args) {
        auto window = std::make_unique<Window>(std::forward<Args>(args)...);
        Window& made = *window;
        Adopt(std::move(window));
        return made;
    }

    // Shows the main window and runs the event loop until it has closed. When the process
    // exits from inside the loop (the X11 connection broke), the windows end as at a close.
    void Run();

    // Each form's close handling, for an ending that closes no window; from exit().
    static void EndFormsWithoutClose() noexcept;

    // The message box of an exception: its message by the full-stop rule, the title as
    // caption, an error icon and an OK button.
    void ShowException(const std::exception& error);
    void ShowException(const QString& message);

    // Runs an event handler; whatever it raises is shown by ShowException (after cancelling
    // a mouse capture) and goes no further. What is no std::exception shows an empty message.
    template <class Handler>
    static void Guard(Handler&& handler) noexcept {
        try {
            handler();
        } catch (const std::exception& error) {
            ShowGuarded(error);
        } catch (...) {
            ShowGuarded(Exception(""));
        }
    }

    // Replaces the message box in tests: receives the box's caption and text.
    using MessageSink = void (*)(const QString& caption, const QString& text);
    static void SetMessageSinkForTesting(MessageSink sink);

private:
    void Adopt(std::unique_ptr<Form> form);
    static void ShowGuarded(const std::exception& error) noexcept;

    static Application* instance_;
    std::unique_ptr<QApplication> qt_;
    QString title_;
    std::vector<std::unique_ptr<Form>> forms_;
};

}  // namespace platform
