#pragma once
// The main window's layout as the window and the skin generator read it: one row per control,
// in the order the controls are made. The rows come from ui/layout.json (layout_table.inc is
// made from it when the build is configured); the end-to-end tests read that file as well.
#include <QRect>
#include <Qt>
#include <cstddef>
#include <iterator>

namespace vashelo::layout {

enum class ControlId : int;  // one per row, named as the window's members (layout_table.inc)
enum class Colour : int;     // a system colour the layout names (layout_table.inc)

enum class Kind {
    Picture,  // a picture, or its box (the skin, the banner)
    Icon,     // a hot spot over the skin's drawing of an icon, with a hint and hover help
    Label,
    Button,  // the focusable button the ending keys press
};

// What assistive technology is told a control is; None leaves it to the window.
enum class Role { None, Button, StaticText, Link };

struct Rgb {
    int red, green, blue;
};

struct WindowLayout {
    const char* title;
    QRect geometry;  // on the screen
    const char* fontFamily;
    int fontSize;  // pixels
};

struct ControlLayout {
    ControlId id;
    const char* name;  // the object name
    Kind kind;
    QRect box;
    Qt::CursorShape cursor;
    bool enabled, visible;
    const char* hint;  // UTF-8
    bool showHint;
    Role role;
    // Labels: the font's size in pixels and weight (in the window's family), the colour, how
    // the text lies in the box and whether the box follows the text.
    int fontSize;
    bool bold;
    Colour colour;
    Qt::AlignmentFlag alignment;
    bool autoSize;
    const char* caption;  // a label's or the button's text as made
    const char* accessibleName;
    const char* accessibleDescription;
};

#include "ui/layout_table.inc"

inline constexpr std::size_t kControlCount = std::size(kControls);

constexpr bool RowsInIdOrder() {
    for (std::size_t i = 0; i < kControlCount; ++i)
        if (static_cast<std::size_t>(kControls[i].id) != i) return false;
    return true;
}
static_assert(RowsInIdOrder(), "a control's id is its row");

constexpr const ControlLayout& LayoutOf(ControlId id) { return kControls[static_cast<int>(id)]; }
constexpr QRect Box(ControlId id) { return LayoutOf(id).box; }
constexpr Rgb RgbOf(Colour colour) { return kColours[static_cast<int>(colour)]; }

}  // namespace vashelo::layout
