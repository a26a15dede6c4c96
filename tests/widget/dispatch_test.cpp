// The form's own hit-testing and mouse dispatch, driven by synthetic pointer input.
#include <gtest/gtest.h>

#include <QApplication>
#include <QPainter>
#include <string>
#include <vector>

#include "platform/gui/application.h"
#include "platform/gui/controls.h"
#include "platform/gui/label_text.h"

namespace {

using platform::Control;
using platform::Picture;
using Qt::MouseButton;

// Feeds made-up pointer input to a form and compares what its controls record with the exact
// sequence expected. TestForm gives its pictures handlers that write to one shared log, so a
// single comparison covers who was called, in what order and at which coordinates. The log grows
// over a whole test, and a test that cares only for the end clears it or looks at the last entry.
// The remaining tests check the text of exception messages, the region cut out by the key colour,
// and how captions are measured and drawn.
std::string ButtonName(Qt::MouseButton button) {
    switch (button) {
        case Qt::LeftButton:
            return "left";
        case Qt::RightButton:
            return "right";
        case Qt::MiddleButton:
            return "middle";
        default:
            return "other";
    }
}

// A skin with a hot spot, a disabled hot spot and a label-like control above it.
class TestForm : public platform::Form {
public:
    TestForm() {
        resize(200, 100);
        // The controls are declared further down but already exist here, since members are built
        // before the constructor's body runs.
        for (Control* control : {&skin, &disabled, &spotA, &spotB, &label}) {
            const std::string name = control->Name().toStdString();
            // The name is captured by value, because the local string is gone after each turn
            // while the handler stays.
            control->onMouseDown = [this, name](Control*, Qt::MouseButton b,
                                                platform::PointerState s, int x, int y) {
                // Coordinates count from the control's own corner: a press at (55, 12) on spotA,
                // which starts at (50, 10), is logged as 5,2.
                log.push_back(name + " down " + ButtonName(b) + " " + std::to_string(x) + "," +
                              std::to_string(y) + (s.doubleClick ? " double" : ""));
            };
            control->onMouseUp = [this, name](Control*, Qt::MouseButton b, platform::PointerState,
                                              int x, int y) {
                log.push_back(name + " up " + ButtonName(b) + " " + std::to_string(x) + "," +
                              std::to_string(y));
            };
            control->onMouseMove = [this, name](Control*, platform::PointerState, int x, int y) {
                log.push_back(name + " move " + std::to_string(x) + "," + std::to_string(y));
            };
            control->onMouseLeave = [this, name](Control*) { log.push_back(name + " leave"); };
            control->onClick = [this, name](Control*) { log.push_back(name + " click"); };
        }
        // It keeps its handlers, so a press or move that wrongly reached it would show up in the
        // log.
        disabled.SetEnabled(false);
        spotA.SetCursor(Qt::PointingHandCursor);
    }
    // The button goes in twice: as the one that changed and as the one now held. Release passes no
    // held button.
    void Press(QPoint p, Qt::MouseButton b = Qt::LeftButton, bool dbl = false) {
        PointerPress(p, b, b, Qt::NoModifier, dbl);
    }
    void Release(QPoint p, Qt::MouseButton b = Qt::LeftButton) {
        PointerRelease(p, b, Qt::NoButton, Qt::NoModifier);
    }
    // A move with no button held. Tests that drag call PointerMove themselves with the left
    // button.
    void Move(QPoint p) { PointerMove(p, Qt::NoButton, Qt::NoModifier); }

    // The order of declaration is the stacking order, so skin has to stay first and label last.
    // Skin is 97 high on a form of 100, which leaves the rows 97 to 99 without a control.
    Picture skin{*this, QStringLiteral("skin"), QRect(0, 0, 200, 97)};
    Picture disabled{*this, QStringLiteral("disabled"), QRect(10, 10, 20, 20)};
    Picture spotA{*this, QStringLiteral("spotA"), QRect(50, 10, 20, 20)};
    Picture spotB{*this, QStringLiteral("spotB"), QRect(70, 10, 20, 20)};
    Picture label{*this, QStringLiteral("label"), QRect(60, 20, 20, 20)};  // above both spots
    std::vector<std::string> log;
};

struct HitCase {
    QPoint point;
    bool allowDisabled;
    const char* expected;
};

TEST(Dispatch, HitTestingFindsTheTopmostControl) {
    TestForm form;
    // Point (65, 25) lies in both spotA (x 50 to 69, y 10 to 29) and label (x 60 to 79, y 20 to
    // 39), and label wins as the later one. At (75, 12) label has not begun, so spotB is hit. At
    // (15, 15) the flag decides between the disabled control and the skin under it.
    const HitCase cases[] = {
        {{0, 0}, false, "skin"},    {{15, 15}, false, "skin"},  {{15, 15}, true, "disabled"},
        {{55, 12}, false, "spotA"}, {{65, 25}, false, "label"}, {{75, 12}, false, "spotB"},
        {{75, 35}, false, "label"}, {{100, 98}, false, ""},     {{199, 96}, false, "skin"},
    };
    for (const HitCase& c : cases) {
        Control* hit = form.ControlAt(c.point, c.allowDisabled);
        // No control at all is written as an empty name, as at (100, 98) below the skin.
        EXPECT_EQ(hit ? hit->Name().toStdString() : std::string(), c.expected)
            << c.point.x() << "," << c.point.y();
    }
    form.label.SetVisible(false);
    // A hidden control no longer covers what lies under it.
    EXPECT_EQ(form.ControlAt({65, 25}, false)->Name(), QStringLiteral("spotA"));
}

TEST(Dispatch, PressOnADisabledControlGoesToTheControlBelow) {
    TestForm form;
    form.Press({15, 16});
    form.Release({15, 16});
    // Skin starts at the form's corner, so its coordinates equal the form's.
    EXPECT_EQ(form.log, (std::vector<std::string>{"skin down left 15,16", "skin up left 15,16",
                                                  "skin click"}));
}

TEST(Dispatch, ClickNeedsPressAndReleaseOnTheSameControl) {
    TestForm form;
    form.Press({55, 12});
    // The pointer is over spotB now, yet the move is given relative to spotA: 75 - 50 = 25, beyond
    // its width of 20.
    form.PointerMove({75, 12}, Qt::LeftButton, Qt::NoModifier);
    form.Release({75, 12});
    // The captured control gets the move and the release; nobody gets a click.
    EXPECT_EQ(form.log, (std::vector<std::string>{"spotA down left 5,2", "spotA move 25,2",
                                                  "spotA up left 25,2"}));
}

TEST(Dispatch, SecondClickOfADoubleClickDoesNotCountAgain) {
    TestForm form;
    form.Press({55, 12});
    form.Release({55, 12});
    form.Press({55, 12}, Qt::LeftButton, true);
    form.Release({55, 12});
    // Both presses and both releases arrive, the second press marked as double, but there is a
    // single click.
    EXPECT_EQ(form.log,
              (std::vector<std::string>{"spotA down left 5,2", "spotA up left 5,2", "spotA click",
                                        "spotA down left 5,2 double", "spotA up left 5,2"}));
}

TEST(Dispatch, CaptureSendsEveryMoveToThePressedControlWithoutEnterOrLeave) {
    TestForm form;
    form.Move({5, 5});
    form.Press({5, 5});
    form.PointerMove({55, 12}, Qt::LeftButton, Qt::NoModifier);
    form.PointerMove({-30, 500}, Qt::LeftButton, Qt::NoModifier);
    form.PointerLeave();
    // A release of the right button ends the capture as well.
    form.Release({-30, 500}, Qt::RightButton);
    form.log.clear();
    form.Move({55, 12});
    // That "skin leave" comes only now shows that neither the drag nor the PointerLeave during the
    // capture changed which control counts as the one under the pointer.
    EXPECT_EQ(form.log, (std::vector<std::string>{"skin leave", "spotA move 5,2"}));
}

TEST(Dispatch, LeaveRunsBeforeTheMoveOverTheNextControl) {
    TestForm form;
    form.Move({55, 12});
    form.Move({75, 12});
    form.Move({15, 15});  // the disabled control gets leave, never moves
    form.Move({150, 50});
    form.PointerLeave();
    // Two things are tracked here. Over the disabled control the moves go to skin below it, but
    // the pointer still counts as being over the disabled one, so that one gets the leave at the
    // next step. PointerLeave then does the same for the control that was last under the pointer.
    EXPECT_EQ(form.log,
              (std::vector<std::string>{"spotA move 5,2", "spotA leave", "spotB move 5,2",
                                        "spotB leave", "skin move 15,15", "disabled leave",
                                        "skin move 150,50", "skin leave"}));
}

TEST(Dispatch, CancelledCaptureReleasesAtMinusOne) {
    TestForm form;
    form.Press({5, 5});
    form.CancelCapture();
    EXPECT_EQ(form.CapturedControl(), nullptr);
    // As the last entry this also shows that no click follows: a cancelled press is released but
    // never counts.
    EXPECT_EQ(form.log.back(), "skin up left -1,-1");
}

TEST(Dispatch, ExceptionInAHandlerIsShownAndCancelsTheCapture) {
    // Static, so that the sink below can reach it without a capture.
    static std::vector<std::pair<QString, QString>> shown;
    platform::Application::SetMessageSinkForTesting(
        [](const QString& caption, const QString& text) { shown.emplace_back(caption, text); });
    TestForm form;
    // Replaces the logging handler, so the failing move itself leaves no entry in the log.
    form.spotA.onMouseMove = [](Control*, platform::PointerState, int, int) {
        throw platform::Exception("bad move");
    };
    form.Press({55, 12});
    form.PointerMove({56, 12}, Qt::LeftButton, Qt::NoModifier);
    // The sink is shared by the whole program. It is taken out before the first ASSERT, which
    // could otherwise leave the test early with the sink still in place.
    platform::Application::SetMessageSinkForTesting(nullptr);
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].first, QStringLiteral("Vashelo kelmora"));
    // The thrown text had no full stop; it is added by the rule that the next test spells out.
    EXPECT_EQ(shown[0].second, QStringLiteral("bad move."));
    EXPECT_EQ(form.CapturedControl(), nullptr);
    EXPECT_EQ(form.log.back(), "spotA up left -1,-1");
}

TEST(ExceptionText, FullStopUnlessTheMessageEndsAtOrBelowFullStop) {
    // What counts is the code of the last character against '.', 0x2E. '-' (0x2D) and ')' (0x29)
    // are not above it and stay as they are, while '/' (0x2F), '?' and letters get a full stop. An
    // empty message stays empty.
    const std::pair<QString, QString> cases[] = {
        {"Disk full", "Disk full."},
        {"Done.", "Done."},
        {"Why?", "Why?."},
        {"a-", "a-"},
        {"a)", "a)"},
        {"", ""},
        {"x/", "x/."},
        {"پیام", "پیام."},
    };
    for (const auto& [message, text] : cases)
        EXPECT_EQ(platform::ExceptionMessageText(message), text) << message.toStdString();
}

TEST(ColourKey, RegionLeavesOutExactlyTheKeyPixels) {
    QImage face(40, 20, QImage::Format_RGB32);
    face.fill(QColor(10, 20, 30));
    face.setPixel(0, 0, 0xffff00ff);
    face.setPixel(39, 19, 0xffff00ff);
    face.setPixel(5, 5, 0xfffe00ff);  // near the key is not the key
    // The whole bottom row, so that the region must handle a line without a single pixel to keep.
    // It includes the corner (39, 19) set above.
    for (int x = 0; x < 40; ++x) face.setPixel(x, 19, 0xffff00ff);
    const QRegion region = platform::Form::RegionOutsideKey(face);
    int inside = 0;
    for (int y = 0; y < 20; ++y)
        for (int x = 0; x < 40; ++x) {
            const bool key = face.pixel(x, y) == 0xffff00ff;
            EXPECT_EQ(region.contains(QPoint(x, y)), !key) << x << "," << y;
            inside += region.contains(QPoint(x, y));
        }
    // 41 key pixels: the 40 of the bottom row and the one at (0, 0). The corner (39, 19) is part
    // of that row and counts once.
    EXPECT_EQ(inside, 40 * 20 - 41);
}

TEST(LabelText, LineEndsTabsAndMnemonics) {
    // "\r\n" and a lone "\r" both become "\n", and one line end at the very end is dropped. Only
    // one: "\n\n" keeps its first.
    EXPECT_EQ(platform::NormalizeLineEnds("a\r\nb\rc\nd\n"), QStringLiteral("a\nb\nc\nd"));
    EXPECT_EQ(platform::NormalizeLineEnds("a\r"), QStringLiteral("a"));
    EXPECT_EQ(platform::NormalizeLineEnds("\n\n"), QStringLiteral("\n"));
    const QFont font = QApplication::font();
    const QSize one = platform::MeasureCaption(font, "abc");
    EXPECT_EQ(platform::MeasureCaption(font, "abc\n"), one);
    // A lone "\r" breaks the line when measuring too, so the box is two lines high.
    EXPECT_EQ(platform::MeasureCaption(font, "a\rb").height(), 2 * one.height());
    EXPECT_EQ(platform::MeasureCaption(font, "a\r\nb"), platform::MeasureCaption(font, "a\nb"));
    // An empty caption is given the size of a space instead of nothing.
    EXPECT_EQ(platform::MeasureCaption(font, ""), platform::MeasureCaption(font, " "));
    EXPECT_GT(platform::MeasureCaption(font, " ").width(), 0);
    EXPECT_EQ(platform::MeasureCaption(font, "&abc"), one);
    // "&&" shows one "&"; "a&b" shows "ab".
    EXPECT_GT(platform::MeasureCaption(font, "a&&b").width(),
              platform::MeasureCaption(font, "a&b").width());
    EXPECT_EQ(platform::MeasureCaption(font, "a&b"), platform::MeasureCaption(font, "ab"));
    EXPECT_GT(platform::MeasureCaption(font, "a\tb").width(),
              platform::MeasureCaption(font, "a b").width());
}

TEST(LabelText, MnemonicIsUnderlinedAndTheAmpersandNotShown) {
    platform::Form form;
    form.resize(120, 30);
    platform::Label plain(form, "plain", QRect(0, 0, 0, 0), QApplication::font(), Qt::black,
                          Qt::AlignLeft, true);
    // The three captions show the same two letters, so differences between the images come from
    // the mark alone.
    plain.SetCaption("Ab");
    const QImage a = form.grab().toImage();
    plain.SetCaption("&Ab");
    const QImage b = form.grab().toImage();
    plain.SetCaption("A&b");
    const QImage c = form.grab().toImage();
    // The marked letter gets an underline; the text itself is the same.
    EXPECT_NE(a, b);
    // The mark sits under the other letter now, so the images differ though both have one.
    EXPECT_NE(b, c);
    // Counts the pixels that differ from the form's magenta ground in the three rows under the
    // baseline, from x0 up to but not including x1. The label starts at the top of the form, so
    // the font's ascent is also the baseline's row in the image.
    auto inkBelowBaseline = [&](const QImage& image, int x0, int x1) {
        int ink = 0;
        const int baseline = QFontMetrics(QApplication::font()).ascent();
        for (int y = baseline + 1; y < baseline + 4; ++y)
            for (int x = x0; x < x1; ++x) ink += image.pixelColor(x, y) != QColor(255, 0, 255);
        return ink;
    };
    // Limits the count to the first letter. 'A' does not reach below the baseline, so ink found
    // there is the underline.
    const int aWidth = QFontMetrics(QApplication::font()).horizontalAdvance("A");
    EXPECT_EQ(inkBelowBaseline(a, 0, aWidth), 0);
    EXPECT_GT(inkBelowBaseline(b, 0, aWidth), 0);
}

}  // namespace
