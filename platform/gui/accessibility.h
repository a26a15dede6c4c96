#pragma once
// What assistive technology (a screen reader, a magnifier) sees of a form: Qt's accessibility
// layer asks the form's interface for its children, and gets the windowless controls that
// have a role, in the order a reader of the window takes them, then the real child widgets.
// Qt builds interfaces only when assistive technology asks for them; until then nothing here
// costs more than one test of QAccessible::isActive().
#include <QAccessible>
#include <vector>

namespace platform {

class Control;
class Form;

// Makes Qt ask us for the interface of every Form. Once per process, before the first form.
void InstallAccessibility();

// The form's controls that assistive technology sees: those with a role that are visible, top
// to bottom, and right to left within a row (as the window's Persian texts read). A control
// joins a row when its top lies above the bottom of the row's controls so far.
std::vector<Control*> ReadingOrder(const Form& form);

// The control's interface, made and registered with Qt on first use.
QAccessibleInterface* AccessibleOf(Control& control);
// Drops the control's interface, as the control goes.
void ForgetAccessible(Control& control);

// Tell assistive technology, when it listens, that the control has just been shown or hidden
// (it joins or leaves the form's children), or that its name or description has changed.
void AnnounceShown(Control& control);
void AnnounceNameChange(Control& control);
void AnnounceDescriptionChange(Control& control);

// Has a screen reader speak `text` for the control, now, without taking the focus: a text
// that appears in a window the reader does not look at is otherwise never read. The control
// gets a companion notification (not among the form's children) whose name is the text, and
// it shows: AT-SPI readers such as Orca speak a notification as it becomes showing. Each
// control has its own, so texts that arrive together are not taken for one repeated event.
void AnnounceText(Control& control, const QString& text);

}  // namespace platform
