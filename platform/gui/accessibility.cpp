#include "platform/gui/accessibility.h"

#include <QAccessibleWidget>
#include <QPointer>
#include <QTimer>
#include <QWindow>
#include <algorithm>

#include "platform/gui/controls.h"
#include "platform/gui/label_text.h"

namespace platform {

namespace {

bool HasRole(const Control& control) {
    return control.accessibleRole && control.accessibleRole() != QAccessible::NoRole;
}

bool Pressable(QAccessible::Role role) {
    return role == QAccessible::Button || role == QAccessible::Link;
}

// A windowless control: no QObject of its own, so Qt knows it only by the id it was
// registered under, and the form's interface is its parent.
class ControlAccessible final : public QAccessibleInterface, public QAccessibleActionInterface {
public:
    explicit ControlAccessible(Control& control) : control_(control) {}

    bool isValid() const override { return true; }
    QObject* object() const override { return nullptr; }
    QWindow* window() const override { return form().windowHandle(); }
    QAccessibleInterface* parent() const override {
        return QAccessible::queryAccessibleInterface(&form());
    }
    QAccessibleInterface* child(int) const override { return nullptr; }
    int childCount() const override { return 0; }
    int indexOfChild(const QAccessibleInterface*) const override { return -1; }
    QAccessibleInterface* childAt(int, int) const override { return nullptr; }

    QString text(QAccessible::Text which) const override {
        switch (which) {
            case QAccessible::Name:
                if (control_.accessibleName) return control_.accessibleName();
                if (const auto* label = dynamic_cast<const Label*>(&control_))
                    return ShownText(label->Caption());
                return control_.Hint();
            case QAccessible::Description:
                return control_.accessibleDescription;
            default:
                return {};
        }
    }
    void setText(QAccessible::Text, const QString&) override {}

    // On the screen: screen readers' pointer review and magnifiers go by it.
    QRect rect() const override {
        const QRect box = control_.Bounds();
        return QRect(form().mapToGlobal(box.topLeft()), box.size());
    }
    QAccessible::Role role() const override {
        return control_.accessibleRole ? control_.accessibleRole() : QAccessible::NoRole;
    }
    QAccessible::State state() const override {
        QAccessible::State state;
        state.invisible = !control_.Visible() || !form().isVisible();
        state.disabled = !control_.Enabled();
        return state;
    }

    void* interface_cast(QAccessible::InterfaceType type) override {
        if (type == QAccessible::ActionInterface && Pressable(role()))
            return static_cast<QAccessibleActionInterface*>(this);
        return nullptr;
    }

    QStringList actionNames() const override {
        if (!control_.Enabled()) return {};
        return {pressAction()};
    }
    QStringList keyBindingsForAction(const QString&) const override { return {}; }
    // A press is a click. It runs from the event loop, as the pointer's click does: the call
    // from the screen reader returns at once, even when the click opens a message box.
    void doAction(const QString& name) override {
        if (name != pressAction() || !control_.Enabled()) return;
        Form* owner = &form();
        Control* control = &control_;
        QTimer::singleShot(0, owner, [owner, control] {
            const auto& controls = owner->Controls();
            if (std::find(controls.begin(), controls.end(), control) != controls.end())
                owner->Click(*control);
        });
    }

    Control& control() const { return control_; }

private:
    Form& form() const { return control_.Owner(); }
    Control& control_;
};

// A control's spoken announcement: a notification named by what the control has come to show,
// placed over it. Its parent is the form, which does not list it: readers that walk the window
// find only the control itself.
class NotificationAccessible final : public QAccessibleInterface {
public:
    explicit NotificationAccessible(Control& control) : control_(control) {}

    bool isValid() const override { return true; }
    QObject* object() const override { return nullptr; }
    QWindow* window() const override { return control_.Owner().windowHandle(); }
    QAccessibleInterface* parent() const override {
        return QAccessible::queryAccessibleInterface(&control_.Owner());
    }
    QAccessibleInterface* child(int) const override { return nullptr; }
    int childCount() const override { return 0; }
    int indexOfChild(const QAccessibleInterface*) const override { return -1; }
    QAccessibleInterface* childAt(int, int) const override { return nullptr; }
    QString text(QAccessible::Text which) const override {
        return which == QAccessible::Name ? text_ : QString();
    }
    void setText(QAccessible::Text, const QString&) override {}
    QRect rect() const override {
        const QRect box = control_.Bounds();
        return QRect(control_.Owner().mapToGlobal(box.topLeft()), box.size());
    }
    QAccessible::Role role() const override { return QAccessible::Notification; }
    QAccessible::State state() const override {
        QAccessible::State state;
        state.invisible = !control_.Owner().isVisible();
        return state;
    }

    void SetText(const QString& text) { text_ = text; }

private:
    Control& control_;
    QString text_;
};

// The form: a window whose children are its windowless controls in reading order, then its
// child widgets (the push button), as Qt lists them.
class FormAccessible final : public QAccessibleWidget {
public:
    explicit FormAccessible(Form* form) : QAccessibleWidget(form, QAccessible::Window) {}

    int childCount() const override {
        return int(ReadingOrder(form()).size()) + QAccessibleWidget::childCount();
    }
    QAccessibleInterface* child(int index) const override {
        if (index < 0) return nullptr;
        const std::vector<Control*> controls = ReadingOrder(form());
        if (index < int(controls.size())) return AccessibleOf(*controls[std::size_t(index)]);
        return QAccessibleWidget::child(index - int(controls.size()));
    }
    int indexOfChild(const QAccessibleInterface* child) const override {
        const std::vector<Control*> controls = ReadingOrder(form());
        if (const auto* of = dynamic_cast<const ControlAccessible*>(child)) {
            const auto it = std::find(controls.begin(), controls.end(), &of->control());
            return it == controls.end() ? -1 : int(it - controls.begin());
        }
        const int widget = QAccessibleWidget::indexOfChild(child);
        return widget < 0 ? -1 : int(controls.size()) + widget;
    }
    // The topmost control at a point of the screen, as the pointer would find it; a disabled
    // one too, since a reader asks what is there, not what takes clicks.
    QAccessibleInterface* childAt(int x, int y) const override {
        const QPoint point = form().mapFromGlobal(QPoint(x, y));
        const auto& controls = form().Controls();
        for (auto it = controls.rbegin(); it != controls.rend(); ++it) {
            Control* control = *it;
            if (control->Visible() && HasRole(*control) && control->Bounds().contains(point))
                return AccessibleOf(*control);
        }
        return QAccessibleWidget::childAt(x, y);
    }

private:
    Form& form() const { return *static_cast<Form*>(widget()); }
};

QAccessibleInterface* FormFactory(const QString&, QObject* object) {
    // Qt asks with each class name of the object's chain; the first answer is kept.
    if (auto* form = dynamic_cast<Form*>(object)) return new FormAccessible(form);
    return nullptr;
}

void Send(Control& control, QAccessible::Event type) {
    QAccessibleEvent event(AccessibleOf(control), type);
    QAccessible::updateAccessibility(&event);
}

}  // namespace

void InstallAccessibility() {
    static const bool installed = [] {
        QAccessible::installFactory(FormFactory);
        return true;
    }();
    (void)installed;
}

std::vector<Control*> ReadingOrder(const Form& form) {
    std::vector<Control*> shown;
    for (Control* control : form.Controls())
        if (control->Visible() && HasRole(*control)) shown.push_back(control);
    std::stable_sort(shown.begin(), shown.end(),
                     [](const Control* a, const Control* b) { return a->Top() < b->Top(); });
    // Each row in turn, right to left by the controls' centres.
    auto rowStart = shown.begin();
    while (rowStart != shown.end()) {
        int bottom = (*rowStart)->Top() + (*rowStart)->Height();
        auto rowEnd = rowStart + 1;
        for (; rowEnd != shown.end() && (*rowEnd)->Top() < bottom; ++rowEnd)
            bottom = std::max(bottom, (*rowEnd)->Top() + (*rowEnd)->Height());
        std::stable_sort(rowStart, rowEnd, [](const Control* a, const Control* b) {
            return a->Bounds().center().x() > b->Bounds().center().x();
        });
        rowStart = rowEnd;
    }
    return shown;
}

QAccessibleInterface* AccessibleOf(Control& control) {
    if (control.accessibleId_ != 0) return QAccessible::accessibleInterface(control.accessibleId_);
    auto* made = new ControlAccessible(control);
    control.accessibleId_ = QAccessible::registerAccessibleInterface(made);
    return made;
}

void ForgetAccessible(Control& control) {
    if (control.notificationId_ != 0) {
        QAccessible::deleteAccessibleInterface(control.notificationId_);
        control.notificationId_ = 0;
    }
    if (control.accessibleId_ == 0) return;
    QAccessible::deleteAccessibleInterface(control.accessibleId_);
    control.accessibleId_ = 0;
}

void AnnounceShown(Control& control) {
    if (!QAccessible::isActive() || !HasRole(control)) return;
    // Hidden controls are not among the form's children: it gains or loses one.
    if (control.Visible()) {
        Send(control, QAccessible::ObjectCreated);
        Send(control, QAccessible::ObjectShow);
    } else {
        Send(control, QAccessible::ObjectHide);
        Send(control, QAccessible::ObjectDestroyed);
    }
}

void AnnounceNameChange(Control& control) {
    if (!QAccessible::isActive() || !control.Visible() || !HasRole(control)) return;
    Send(control, QAccessible::NameChanged);
}

void AnnounceDescriptionChange(Control& control) {
    if (!QAccessible::isActive() || !control.Visible() || !HasRole(control)) return;
    Send(control, QAccessible::DescriptionChanged);
}

void AnnounceText(Control& control, const QString& text) {
    if (!QAccessible::isActive() || text.isEmpty()) return;
    NotificationAccessible* notification = nullptr;
    if (control.notificationId_ != 0) {
        notification = static_cast<NotificationAccessible*>(
            QAccessible::accessibleInterface(control.notificationId_));
    } else {
        notification = new NotificationAccessible(control);
        control.notificationId_ = QAccessible::registerAccessibleInterface(notification);
    }
    notification->SetText(text);
    // Qt's AT-SPI bridge sends object:state-changed:showing for it.
    QAccessibleEvent event(notification, QAccessible::ObjectShow);
    QAccessible::updateAccessibility(&event);
}

}  // namespace platform
