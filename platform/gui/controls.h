#pragma once
// The window and its controls. Pictures and labels are windowless, as in the toolkit the
// program was designed for: the form paints them in creation order and hit-tests them
// itself. That one dispatcher holds the rules of mouse capture, leave-before-move, disabled
// pass-through, cursors and hints. The push button is the only real, focusable child.
#include <QAccessible>
#include <QColor>
#include <QFont>
#include <QImage>
#include <QPushButton>
#include <QRect>
#include <QRegion>
#include <QString>
#include <QTimer>
#include <QWidget>
#include <functional>
#include <vector>

namespace platform {

// The buttons held and the keyboard modifiers at a pointer event, and whether a press is
// the second of a double click.
struct PointerState {
    Qt::MouseButtons buttons;
    Qt::KeyboardModifiers modifiers;
    bool doubleClick = false;
};

class Form;
class Control;

using ControlHandler = std::function<void(Control* sender)>;
using MouseButtonHandler =
    std::function<void(Control* sender, Qt::MouseButton button, PointerState shift, int x, int y)>;
using MouseMoveHandler = std::function<void(Control* sender, PointerState shift, int x, int y)>;

class Control {
public:
    // Registers the control with its form, above every control made before it.
    Control(Form& owner, QString name, QRect bounds);
    virtual ~Control();
    Control(const Control&) = delete;
    Control& operator=(const Control&) = delete;

    const QString& Name() const { return name_; }
    QRect Bounds() const { return bounds_; }
    int Left() const { return bounds_.left(); }
    int Top() const { return bounds_.top(); }
    int Width() const { return bounds_.width(); }
    int Height() const { return bounds_.height(); }
    void SetLeft(int left);
    void SetBounds(QRect bounds);

    bool Visible() const { return visible_; }
    void SetVisible(bool visible);
    bool Enabled() const { return enabled_; }
    void SetEnabled(bool enabled) { enabled_ = enabled; }
    Qt::CursorShape Cursor() const { return cursor_; }
    void SetCursor(Qt::CursorShape cursor) { cursor_ = cursor; }
    const QString& Hint() const { return hint_; }
    bool ShowHint() const { return showHint_; }
    void SetHint(const QString& hint, bool show) {
        hint_ = hint;
        showHint_ = show;
    }

    // What assistive technology is told of the control (accessibility.h). A control without a
    // role is not shown to it (the skin); the role is asked for each time, so it may change.
    // The name is the hint, or what a label's caption shows, unless accessibleName is set.
    std::function<QAccessible::Role()> accessibleRole;
    std::function<QString()> accessibleName;
    QString accessibleDescription;

    ControlHandler onClick;
    ControlHandler onMouseEnter;
    ControlHandler onMouseLeave;
    MouseButtonHandler onMouseDown;
    MouseButtonHandler onMouseUp;
    MouseMoveHandler onMouseMove;

    // Paints the control; the painter is in the form's client coordinates, clipped to the
    // control's box.
    virtual void Paint(QPainter& painter);
    // Whether the control's pixels are part of the face the colour key cuts the window from.
    virtual bool IsFace() const { return false; }

    Form& Owner() const { return owner_; }

protected:
    void Invalidate();
    Form& owner_;

private:
    friend QAccessibleInterface* AccessibleOf(Control& control);
    friend void ForgetAccessible(Control& control);
    friend void AnnounceText(Control& control, const QString& text);
    QString name_;
    QRect bounds_;
    bool visible_ = true;
    bool enabled_ = true;
    Qt::CursorShape cursor_ = Qt::ArrowCursor;
    QString hint_;
    bool showHint_ = false;
    // The control's interface in Qt's accessibility cache; 0 until assistive technology asks.
    QAccessible::Id accessibleId_ = 0;
    // The notification that speaks what the control has come to show (AnnounceText); 0 until
    // the first announcement.
    QAccessible::Id notificationId_ = 0;
};

// A picture shown at its own size with its top-left corner at the control's; what lies
// outside the control's box is cut off. Without a picture it draws nothing (a hot spot).
class Picture : public Control {
public:
    using Control::Control;

    void SetImage(QImage image);
    const QImage& Image() const { return picture_; }

    void Paint(QPainter& painter) override;
    bool IsFace() const override { return true; }

private:
    QImage picture_;
    bool shownTraced_ = false;  // this picture's first showing was traced (bench/)
};

// Text painted straight over what lies below: no background of its own.
class Label : public Control {
public:
    // A label sized to its text keeps its left edge (left-aligned) or its right edge
    // (right-aligned) when its caption changes; a fixed one keeps its box.
    Label(Form& owner, QString name, QRect bounds, QFont font, QColor color,
          Qt::AlignmentFlag alignment, bool autoSize);

    const QString& Caption() const { return caption_; }
    void SetCaption(const QString& caption);
    const QFont& Font() const { return font_; }
    QColor Color() const { return color_; }

    void Paint(QPainter& painter) override;

private:
    void AdjustSize();
    QString caption_;
    QFont font_;
    QColor color_;
    Qt::AlignmentFlag alignment_;
    bool autoSize_;
};

// The one focusable control: Escape (as the cancel button) and Enter (as the focused
// button), with no Shift, Ctrl or Alt, and Space press it. The context-menu key and
// Shift+F10 run onMenuKey instead.
class PushButton : public QPushButton {
public:
    PushButton(Form& owner, const QString& name, QRect bounds, const QString& caption);
    std::function<void()> onClick;
    std::function<void()> onMenuKey;

protected:
    // Any key press hides a tool tip, also Tab, which Qt takes before keyPressEvent.
    bool event(QEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    bool focusNextPrevChild(bool next) override;

private:
    Form& owner_;
};

class Form : public QWidget {
public:
    Form();
    ~Form() override;

    // Shows the window at its place, cut to its colour key, and makes it the active window.
    void Show();

    // Qt's native Wayland platform: the compositor places windows and moves them when asked,
    // and a window's mask is only its input region, so the key pixels are drawn transparent.
    static bool OnNativeWayland();
    // Hands the move that a press on the window has begun to the compositor, where only the
    // compositor can move windows, and ends the press's capture: the release goes to the
    // compositor. False where the window moves itself.
    bool StartCompositorMove();

    QColor Color{255, 0, 255};
    static constexpr QRgb kColorKey = 0xffff00ff;

    const std::vector<Control*>& Controls() const { return controls_; }
    // The topmost visible control at a client point; disabled ones only if allowDisabled.
    Control* ControlAt(QPoint point, bool allowDisabled) const;
    Control* CapturedControl() const { return captured_; }
    // Ends a mouse capture as the system does when it takes the capture away: the control
    // gets a release of the left button at (-1, -1).
    void CancelCapture();
    // The same for every window of the process, as a message box opening does.
    static void CancelAllCaptures();

    // The face that the colour key cuts: the form's colour under every picture.
    QImage RenderFace();
    // Every client pixel whose face colour is not exactly the key.
    static QRegion RegionOutsideKey(const QImage& face);
    // Recomputes the window's shape from the face; call when a picture changes.
    void UpdateShape();
    // What a click on the control does: its click handler, when it is visible and enabled.
    // The pointer's clicks come here, and so do the presses of assistive technology.
    void Click(Control& control);

    // Hides a showing tool tip and forgets a pending one.
    void CancelHint();
    bool HintShowing() const { return hintShowing_; }

    // Pointer input in client coordinates; the Qt mouse events come through here and tests
    // can drive it directly. `global` is the pointer on the screen, when the caller knows it
    // better than the window's last known place does.
    void PointerPress(QPoint point, Qt::MouseButton button, Qt::MouseButtons buttons,
                      Qt::KeyboardModifiers modifiers, bool doubleClick,
                      const QPoint* global = nullptr);
    void PointerRelease(QPoint point, Qt::MouseButton button, Qt::MouseButtons buttons,
                        Qt::KeyboardModifiers modifiers, const QPoint* global = nullptr);
    void PointerMove(QPoint point, Qt::MouseButtons buttons, Qt::KeyboardModifiers modifiers,
                     const QPoint* global = nullptr);
    void PointerLeave();

    // The pointer's place on the screen at the latest pointer event: read from the event, so
    // that a drag costs no round trip to the display server per move.
    QPoint CursorPos() const { return cursorPos_; }

    // Hint timing: shown after the pointer rests this long, hidden after the second.
    static constexpr int kHintPauseMs = 500;
    static constexpr int kHintHideMs = 2500;

protected:
    // The close event's handler; the close goes on whatever it does.
    virtual void WindowClosing() {}

    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    friend class Control;
    // Ends the windows of a process that exits from inside the event loop (a lost display).
    friend class Application;
    void Register(Control* control);
    void Unregister(Control* control);
    void SetHovered(Control* control);
    void UpdateCursor(Control* control);
    void ShowPendingHint();

    void NoteCursor(QPoint point, const QPoint* global) {
        cursorPos_ = global != nullptr ? *global : mapToGlobal(point);
    }

    std::vector<Control*> controls_;
    QPoint cursorPos_;
    Control* captured_ = nullptr;
    Control* hovered_ = nullptr;
    Control* clickCandidate_ = nullptr;
    Qt::CursorShape cursorShown_ = Qt::ArrowCursor;
    QTimer hintPause_;
    QTimer hintHide_;
    bool hintShowing_ = false;
    bool keyTransparent_ = false;  // the key pixels are painted transparent (native Wayland)
};

}  // namespace platform
