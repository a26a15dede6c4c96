/*
 * Paints windowless controls onto one real window and turns that window's mouse events into
 * control events. Controls enter the form's list as they are built; painting walks it forwards and
 * hit-testing backwards, so the later control wins in both. The Qt mouse handlers feed the Pointer
 * methods, which share the captured, hovered and click-candidate pointers and run the control
 * handlers through Application::Guard. Pictures also decide the window's shape, but a changed
 * picture shows in the outline once UpdateShape runs. The forms share one tool tip window, and a
 * flag in each form tells whether that form is showing it.
 */
#include "platform/gui/controls.h"

#include <QApplication>
#include <QCloseEvent>
#include <QCursor>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QScreen>
#include <QToolTip>
#include <QWindow>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "platform/gui/accessibility.h"
#include "platform/gui/application.h"
#include "platform/gui/label_text.h"

namespace platform {

namespace {

// The buttons a control hears of: left, right and middle.
bool ControlButton(Qt::MouseButton button) {
    return button == Qt::LeftButton || button == Qt::RightButton || button == Qt::MiddleButton;
}

// Accepts null, so callers can pass the hovered control even when the pointer is over none.
bool Hinted(const Control* control) {
    return control != nullptr && control->ShowHint() && !control->Hint().isEmpty();
}

// The tool tip window; one for the process, made on first use.
QLabel& TipLabel() {
    static QLabel* tip = [] {
        auto* label = new QLabel(nullptr, Qt::ToolTip | Qt::BypassGraphicsProxyWidget);
        label->setObjectName(QStringLiteral("vashelo_hint"));
        label->setForegroundRole(QPalette::ToolTipText);
        label->setBackgroundRole(QPalette::ToolTipBase);
        label->setPalette(QToolTip::palette());
        label->setFont(QToolTip::font());
        label->setAutoFillBackground(true);
        label->setMargin(3);
        label->setFrameStyle(QFrame::Box | QFrame::Plain);
        // Plain text keeps a hint that contains angle brackets from being read as markup.
        label->setTextFormat(Qt::PlainText);
        QObject::connect(qApp, &QCoreApplication::aboutToQuit, label, &QObject::deleteLater);
        return label;
    }();
    return *tip;
}

// Raw pointers, not owned: the Form constructor adds itself and the destructor takes itself out,
// so an entry is valid while it is in the list.
std::vector<Form*>& LiveForms() {
    static std::vector<Form*> forms;
    return forms;
}

// VASHELO_TRACE_PAINT=1 makes the window's first paint and each picture's first showing
// print a CLOCK_MONOTONIC time to stderr, for bench/. Read once, so a paint costs one test.
bool TracingPaint() {
    static const bool on = [] {
        const char* value = std::getenv("VASHELO_TRACE_PAINT");
        return value != nullptr && std::strcmp(value, "1") == 0;
    }();
    return on;
}

void TracePaint(const QString& what) {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    // Prints one number in nanoseconds: 2 s and 5 ns come out as 2000000005. The widening to long
    // long comes before the multiplication, so the product does not depend on the width of time_t.
    std::fprintf(stderr, "vashelo-trace %s %lld\n", qPrintable(what),
                 static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec);
    std::fflush(stderr);
}

}  // namespace

// ---- Control -------------------------------------------------------------------------

Control::Control(Form& owner, QString name, QRect bounds)
    : owner_(owner), name_(std::move(name)), bounds_(bounds) {
    // The derived part of the control does not exist yet, so Register may store the pointer but
    // must not call virtual methods on it.
    owner_.Register(this);
}

Control::~Control() {
    // Clears the form's captured, hovered and click pointers to this control, so the form must
    // still be alive when its controls go.
    owner_.Unregister(this);
    ForgetAccessible(*this);
}

void Control::Invalidate() { owner_.update(bounds_); }

void Control::SetLeft(int left) {
    if (left == bounds_.left()) return;
    SetBounds(QRect(left, bounds_.top(), bounds_.width(), bounds_.height()));
}

void Control::SetBounds(QRect bounds) {
    if (bounds == bounds_) return;
    // Repaints the old box, and the call below the new one; without the first, the control's old
    // pixels would stay where it was.
    Invalidate();
    bounds_ = bounds;
    Invalidate();
}

// Repaints but does not touch the window's mask: when the control is part of the face, the caller
// must also run UpdateShape. The early return keeps a repeated call from being announced again.
void Control::SetVisible(bool visible) {
    if (visible == visible_) return;
    visible_ = visible;
    Invalidate();
    AnnounceShown(*this);
}

void Control::Paint(QPainter&) {}

// ---- Picture ---------------------------------------------------------------------------

void Picture::SetImage(QImage image) {
    picture_ = std::move(image);
    // The new picture counts as not yet shown, so its first paint is traced again.
    shownTraced_ = false;
    Invalidate();
}

void Picture::Paint(QPainter& painter) {
    const QImage& picture = picture_;
    if (picture.isNull()) return;
    // No scaling: a 100x50 picture in an 80x60 box is drawn as its top-left 80x50 pixels.
    const int width = std::min(picture.width(), Width());
    const int height = std::min(picture.height(), Height());
    painter.drawImage(QPoint(Left(), Top()), picture, QRect(0, 0, width, height));
    // Only a paint of the window itself counts: the shape's face is painted off screen.
    if (!shownTraced_ && TracingPaint() && painter.device() == &owner_) {
        shownTraced_ = true;
        TracePaint(QStringLiteral("picture:") + Name());
    }
}

// ---- Label ---------------------------------------------------------------------------

Label::Label(Form& owner, QString name, QRect bounds, QFont font, QColor color,
             Qt::AlignmentFlag alignment, bool autoSize)
    : Control(owner, std::move(name), bounds),
      font_(std::move(font)),
      color_(color),
      alignment_(alignment),
      autoSize_(autoSize) {
    // The caption is still empty here, so an auto-sized label starts at the measure of an empty
    // text; a right-aligned one takes its lasting right edge from the bounds passed in.
    AdjustSize();
}

void Label::SetCaption(const QString& caption) {
    if (caption == caption_) return;
    caption_ = caption;
    // Needed although AdjustSize may repaint too: a fixed label returns early there, and SetBounds
    // does nothing when the new text measures the same as the old.
    Invalidate();
    AdjustSize();
    AnnounceNameChange(*this);
}

void Label::AdjustSize() {
    if (!autoSize_) return;
    const QSize size = MeasureCaption(font_, caption_);
    QRect box = Bounds();
    if (alignment_ == Qt::AlignRight) {
        // One past the last pixel, not QRect::right(). A box at left 10 with width 50 gives 60; a
        // new text 30 wide then starts at 30 and still ends at 60.
        const int right = box.left() + box.width();
        box = QRect(right - size.width(), box.top(), size.width(), size.height());
    } else {
        box.setSize(size);
    }
    SetBounds(box);
}

void Label::Paint(QPainter& painter) {
    const Qt::Alignment alignment(alignment_);
    painter.setFont(font_);
    painter.setPen(color_);
    // AlignAbsolute stops Qt from swapping left and right when the layout direction is
    // right-to-left.
    painter.drawText(Bounds(), CaptionFlags(alignment | Qt::AlignAbsolute),
                     NormalizeLineEnds(caption_));
}

// ---- PushButton --------------------------------------------------------------------------

PushButton::PushButton(Form& owner, const QString& name, QRect bounds, const QString& caption)
    : QPushButton(caption, &owner), owner_(owner) {
    setObjectName(name);
    setGeometry(bounds);
    setFocusPolicy(Qt::StrongFocus);
    setAutoDefault(false);
    // Mouse clicks, the keys and click() calls all arrive here. onClick is looked up at the click,
    // so it may be set or replaced after construction, and the guard keeps its exceptions out of
    // Qt's event code.
    connect(this, &QPushButton::clicked, this, [this] {
        if (onClick) Application::Guard(onClick);
    });
}

bool PushButton::event(QEvent* event) {
    if (event->type() == QEvent::KeyPress) owner_.CancelHint();
    return QPushButton::event(event);
}

void PushButton::keyPressEvent(QKeyEvent* event) {
    // Other modifiers are masked out, the keypad one among them, so Enter on the numeric keypad
    // still counts as unmodified.
    const Qt::KeyboardModifiers held =
        event->modifiers() & (Qt::ShiftModifier | Qt::ControlModifier | Qt::AltModifier);
    switch (event->key()) {
        case Qt::Key_Escape:
        case Qt::Key_Return:
        case Qt::Key_Enter:
            // Accepted even when a modifier is held and nothing happens, so that the key does not
            // travel on to the form.
            event->accept();
            if (held == Qt::NoModifier) click();
            return;
        case Qt::Key_Space:
        case Qt::Key_Select:
            // The base class shows the button pressed now and clicks when the key is released,
            // unlike Enter and Escape, which click on the press.
            QPushButton::keyPressEvent(event);
            return;
        case Qt::Key_Menu:
        case Qt::Key_F10:
            event->accept();
            // The menu key works with any modifiers, while F10 needs Shift alone: plain F10 and
            // Ctrl+Shift+F10 are swallowed without effect.
            if ((event->key() == Qt::Key_Menu || held == Qt::ShiftModifier) && onMenuKey)
                Application::Guard(onMenuKey);
            return;
        default:
            // Tab and the arrows change nothing; no other key is handled.
            event->accept();
            return;
    }
}

// Returning true tells Qt that Tab has been dealt with, so the focus stays on this button.
bool PushButton::focusNextPrevChild(bool) { return true; }

// ---- Form ----------------------------------------------------------------------------

Form::Form() : QWidget(nullptr, Qt::Window | Qt::FramelessWindowHint) {
    // Qt no longer clears the background before a paint, so paintEvent must fill the whole dirty
    // area itself.
    setAttribute(Qt::WA_OpaquePaintEvent);
    // On Wayland only an alpha channel lets the key pixels show what lies below. X11 keeps
    // its opaque window: the shape cuts the pixels, with no compositing manager needed.
    keyTransparent_ = OnNativeWayland();
    if (keyTransparent_) setAttribute(Qt::WA_TranslucentBackground);
    // Without tracking, Qt sends moves only while a button is held, and hovering, cursors and
    // hints would not work.
    setMouseTracking(true);
    hintPause_.setSingleShot(true);
    hintHide_.setSingleShot(true);
    connect(&hintPause_, &QTimer::timeout, this, [this] { ShowPendingHint(); });
    connect(&hintHide_, &QTimer::timeout, this, [this] { CancelHint(); });
    LiveForms().push_back(this);
}

Form::~Form() {
    std::erase(LiveForms(), this);
    CancelHint();
}

void Form::CancelAllCaptures() {
    // Iterates over a copy, because a release handler run from CancelCapture may create a form and
    // so reallocate the list.
    const std::vector<Form*> forms = LiveForms();
    for (Form* form : forms) form->CancelCapture();
}

void Form::Register(Control* control) { controls_.push_back(control); }

void Form::Unregister(Control* control) {
    std::erase(controls_, control);
    if (captured_ == control) captured_ = nullptr;
    if (hovered_ == control) hovered_ = nullptr;
    if (clickCandidate_ == control) clickCandidate_ = nullptr;
}

void Form::Show() {
    // The mask is set before the window appears, so it does not flash up as an uncut rectangle.
    UpdateShape();
    show();
    raise();
    // Without a window manager a shown window is not active, and keys would be lost.
    activateWindow();
    if (auto* button = findChild<PushButton*>()) button->setFocus(Qt::ActiveWindowFocusReason);
}

bool Form::OnNativeWayland() {
    return QGuiApplication::platformName().startsWith(QLatin1String("wayland"));
}

bool Form::StartCompositorMove() {
    if (!OnNativeWayland()) return false;
    QWindow* window = windowHandle();
    // There is no window handle until the native window exists, and the platform may refuse the
    // move. In both cases the capture is left alone, so the caller can go on dragging by itself.
    if (window == nullptr || !window->startSystemMove()) return false;
    // The compositor keeps the press and its release for its move: the capture ends here.
    captured_ = nullptr;
    clickCandidate_ = nullptr;
    return true;
}

Control* Form::ControlAt(QPoint point, bool allowDisabled) const {
    for (auto it = controls_.rbegin(); it != controls_.rend(); ++it) {
        Control* control = *it;
        // A disabled control is passed over, not treated as a wall: with allowDisabled false, the
        // enabled control beneath it is found.
        if (!control->Visible() || (!allowDisabled && !control->Enabled())) continue;
        if (control->Bounds().contains(point)) return control;
    }
    return nullptr;
}

void Form::CancelCapture() {
    Control* control = captured_;
    if (control == nullptr) return;
    // Cleared before the handler runs. If the handler throws, ShowGuarded cancels all captures
    // again, and that nested call must find nothing to release or it would repeat without end.
    captured_ = nullptr;
    clickCandidate_ = nullptr;
    if (control->onMouseUp)
        Application::Guard(
            [&] { control->onMouseUp(control, Qt::LeftButton, PointerState{}, -1, -1); });
}

QImage Form::RenderFace() {
    QImage face(size(), QImage::Format_RGB32);
    face.fill(Color);
    QPainter painter(&face);
    for (Control* control : controls_) {
        // Labels are left out, so text reaching over key-coloured pixels does not add to the
        // window's shape.
        if (!control->Visible() || !control->IsFace()) continue;
        painter.save();
        painter.setClipRect(control->Bounds());
        control->Paint(painter);
        painter.restore();
    }
    return face;
}

// Scans row by row for runs of pixels that differ from the key, kept as start and length. In a
// six-pixel row where only pixels 2, 3 and 5 differ, the runs are (2,2) and (5,1). If the next row
// has the same runs, those two rectangles grow to height 2 instead of two more being added.
QRegion Form::RegionOutsideKey(const QImage& face) {
    const QImage image = face.convertToFormat(QImage::Format_RGB32);
    std::vector<QRect> rects;
    std::vector<std::pair<int, int>> runs, previous;
    std::size_t previousStart = 0;  // where the previous row's rectangles begin in rects
    for (int y = 0; y < image.height(); ++y) {
        const auto* row = reinterpret_cast<const QRgb*>(image.constScanLine(y));
        runs.clear();
        for (int x = 0; x < image.width();) {
            while (x < image.width() && (row[x] | 0xff000000u) == kColorKey) ++x;
            const int start = x;
            while (x < image.width() && (row[x] | 0xff000000u) != kColorKey) ++x;
            if (x > start) runs.emplace_back(start, x - start);
        }
        // Rows with the same runs as the row above extend its rectangles downward.
        if (y > 0 && runs == previous) {
            // From previousStart to the end lie just the rectangles of the band above, so earlier
            // bands keep their height. After a row entirely in the key colour that range is empty
            // and the loop does nothing.
            for (std::size_t i = previousStart; i < rects.size(); ++i)
                rects[i].setHeight(rects[i].height() + 1);
            continue;
        }
        previousStart = rects.size();
        for (auto [start, length] : runs) rects.emplace_back(start, y, length, 1);
        previous = runs;
    }
    QRegion region;
    // setRects expects rectangles sorted by top and then left, without overlap, and with equal
    // heights for equal tops. The scan order and growing a whole band at once provide that; keep
    // both when changing the loop.
    region.setRects(rects.data(), int(rects.size()));
    return region;
}

void Form::UpdateShape() { setMask(RegionOutsideKey(RenderFace())); }

void Form::paintEvent(QPaintEvent* event) {
    static bool firstPaintTraced = false;
    if (!firstPaintTraced && TracingPaint()) {
        firstPaintTraced = true;
        TracePaint(QStringLiteral("first-paint"));
    }
    QPainter painter(this);
    const QRect dirty = event->rect();
    painter.fillRect(dirty, Color);
    for (Control* control : controls_) {
        if (!control->Visible()) continue;
        const QRect box = control->Bounds() & dirty;
        if (box.isEmpty()) continue;
        painter.save();
        painter.setClipRect(box);
        // Guarded one by one, so a control that throws does not stop those above it from being
        // painted, and restore() still undoes the clip.
        Application::Guard([&] { control->Paint(painter); });
        painter.restore();
    }
    // An empty mask is skipped, since subtracting it would blank the entire dirty area. Source
    // mode replaces the pixels; ordinary blending of a transparent colour would leave them as they
    // were.
    if (keyTransparent_ && !mask().isEmpty()) {
        // What the mask leaves out is what the shape cuts away on X11, labels over it too.
        painter.setCompositionMode(QPainter::CompositionMode_Source);
        painter.setClipRegion(QRegion(dirty).subtracted(mask()));
        painter.fillRect(dirty, Qt::transparent);
    }
}

void Form::PointerPress(QPoint point, Qt::MouseButton button, Qt::MouseButtons buttons,
                        Qt::KeyboardModifiers modifiers, bool doubleClick, const QPoint* global) {
    // Comes first, so that handlers reading CursorPos() get the place of this event.
    NoteCursor(point, global);
    CancelHint();
    if (!ControlButton(button)) return;
    const Qt::MouseButton which = button;
    // While a control is captured, a second button pressed anywhere goes to it too, whatever lies
    // under the pointer.
    Control* target = captured_ != nullptr ? captured_ : ControlAt(point, false);
    if (target == nullptr) return;
    captured_ = target;
    // The second press of a double click leaves no candidate, so its release does not click: a
    // double click runs onClick once, from the first press and release.
    if (which == Qt::LeftButton) clickCandidate_ = doubleClick ? nullptr : target;
    if (target->onMouseDown)
        Application::Guard([&] {
            target->onMouseDown(target, which, PointerState{buttons, modifiers, doubleClick},
                                point.x() - target->Left(), point.y() - target->Top());
        });
}

void Form::PointerRelease(QPoint point, Qt::MouseButton button, Qt::MouseButtons buttons,
                          Qt::KeyboardModifiers modifiers, const QPoint* global) {
    NoteCursor(point, global);
    if (!ControlButton(button)) return;
    const Qt::MouseButton which = button;
    Control* target = captured_ != nullptr ? captured_ : ControlAt(point, false);
    // A release of any button ends the capture.
    captured_ = nullptr;
    // Decided before onMouseUp runs, because that handler may move the control away from under the
    // pointer.
    const bool click = which == Qt::LeftButton && target != nullptr && clickCandidate_ == target &&
                       target->Bounds().contains(point);
    // Other buttons leave the candidate alone: if the right button is released while the left is
    // held, the capture ends, yet a left release on the same control still clicks.
    if (which == Qt::LeftButton) clickCandidate_ = nullptr;
    if (target == nullptr) return;
    if (target->onMouseUp)
        Application::Guard([&] {
            target->onMouseUp(target, which, PointerState{buttons, modifiers, false},
                              point.x() - target->Left(), point.y() - target->Top());
        });
    if (click) Click(*target);
}

void Form::Click(Control& control) {
    // Checked at this moment, since the onMouseUp handler that ran just before may have hidden or
    // disabled the control.
    if (control.onClick && control.Visible() && control.Enabled())
        Application::Guard([&] { control.onClick(&control); });
}

void Form::PointerMove(QPoint point, Qt::MouseButtons buttons, Qt::KeyboardModifiers modifiers,
                       const QPoint* global) {
    NoteCursor(point, global);
    const PointerState shift = PointerState{buttons, modifiers, false};
    if (captured_ != nullptr) {
        // The captured control gets every move; nothing else gets moves, enter or leave.
        Control* target = captured_;
        if (target->onMouseMove)
            Application::Guard([&] {
                target->onMouseMove(target, shift, point.x() - target->Left(),
                                    point.y() - target->Top());
            });
        return;
    }
    // Hovering counts disabled controls, so they still get enter, leave and hints, while the
    // cursor and the move go to the topmost enabled one; the two may differ. Leave and enter run
    // before the move handler.
    SetHovered(ControlAt(point, true));
    Control* target = ControlAt(point, false);
    UpdateCursor(target);
    if (target != nullptr && target->onMouseMove)
        Application::Guard([&] {
            target->onMouseMove(target, shift, point.x() - target->Left(),
                                point.y() - target->Top());
        });
}

void Form::PointerLeave() {
    // During a capture the hovered control stays as it is; the next move after the release sets it
    // right.
    if (captured_ != nullptr) return;
    SetHovered(nullptr);
}

void Form::SetHovered(Control* control) {
    // Moves inside one control end here, so the hint pause runs from entering the control and is
    // not restarted by further movement.
    if (control == hovered_) return;
    Control* previous = hovered_;
    // Stored before the handlers run, so code they call already sees the new hovered control.
    hovered_ = control;
    if (previous != nullptr && previous->onMouseLeave)
        Application::Guard([&] { previous->onMouseLeave(previous); });
    if (control != nullptr && control->onMouseEnter)
        Application::Guard([&] { control->onMouseEnter(control); });
    if (hintShowing_ && Hinted(control)) {
        // Moving straight from one tip onto another control with a hint shows it at once.
        ShowPendingHint();
        return;
    }
    // Must come before the start below, as it stops the same pause timer.
    CancelHint();
    if (Hinted(control)) hintPause_.start(kHintPauseMs);
}

void Form::ShowPendingHint() {
    hintPause_.stop();
    // Asked again because the hint may have been cleared, or the window may have lost activation,
    // during the pause.
    if (!Hinted(hovered_) || !isActiveWindow()) {
        CancelHint();
        return;
    }
    QLabel& tip = TipLabel();
    tip.setText(hovered_->Hint());
    tip.adjustSize();
    // Just below the pointer, past the cursor's own picture; a tip wider than the room to the
    // screen's right edge moves left, so that a long one is read from its start.
    const QPoint pointer = QCursor::pos();
    QPoint at = pointer + QPoint(0, 20);
    // Null when the pointer is on no screen; the tip then keeps its place below the pointer,
    // unclamped.
    if (const QScreen* screen = QGuiApplication::screenAt(pointer)) {
        const QRect room = screen->availableGeometry();
        // The +1 is there because QRect::right() is the last pixel. On a screen from 0 to 1919, a
        // 300-wide tip with the pointer at 1800 moves to 1620 and ends at 1919. A 2000-wide one
        // would start at -80, and max puts it at 0.
        at.setX(std::max(room.left(), std::min(at.x(), room.right() + 1 - tip.width())));
    }
    tip.move(at);
    tip.show();
    tip.raise();
    hintShowing_ = true;
    // Starting a running timer restarts it, so a tip that moves to another control gets the full
    // display time again.
    hintHide_.start(kHintHideMs);
}

void Form::CancelHint() {
    hintPause_.stop();
    hintHide_.stop();
    // The tip window is shared, so a form hides it only if it put it up itself; otherwise this
    // would take away another form's tip.
    if (hintShowing_) {
        TipLabel().hide();
        hintShowing_ = false;
    }
}

void Form::UpdateCursor(Control* control) {
    const Qt::CursorShape shape = control != nullptr ? control->Cursor() : Qt::ArrowCursor;
    // Remembers the last shape so that moves over the same control do not set the cursor anew. The
    // initial arrow matches a fresh widget's cursor.
    if (shape == cursorShown_) return;
    cursorShown_ = shape;
    setCursor(shape);
}

void Form::mousePressEvent(QMouseEvent* event) {
    const QPoint global = event->globalPosition().toPoint();
    PointerPress(event->position().toPoint(), event->button(), event->buttons(), event->modifiers(),
                 false, &global);
}

void Form::mouseDoubleClickEvent(QMouseEvent* event) {
    const QPoint global = event->globalPosition().toPoint();
    // Qt sends this event in place of the second press, so it has to take the press path or that
    // press would be lost.
    PointerPress(event->position().toPoint(), event->button(), event->buttons(), event->modifiers(),
                 true, &global);
}

void Form::mouseReleaseEvent(QMouseEvent* event) {
    const QPoint global = event->globalPosition().toPoint();
    PointerRelease(event->position().toPoint(), event->button(), event->buttons(),
                   event->modifiers(), &global);
}

void Form::mouseMoveEvent(QMouseEvent* event) {
    const QPoint global = event->globalPosition().toPoint();
    PointerMove(event->position().toPoint(), event->buttons(), event->modifiers(), &global);
}

void Form::leaveEvent(QEvent*) { PointerLeave(); }

void Form::closeEvent(QCloseEvent* event) {
    CancelHint();
    // The guard shows what WindowClosing throws and returns normally, so the event is still
    // accepted and the window closes.
    Application::Guard([this] { WindowClosing(); });
    event->accept();
}

void Form::changeEvent(QEvent* event) {
    // The tip is a top-level window of its own and would stay on the screen above whichever window
    // becomes active.
    if (event->type() == QEvent::ActivationChange && !isActiveWindow()) CancelHint();
    QWidget::changeEvent(event);
}

}  // namespace platform
