// The main window on Qt's offscreen platform: its layout, dragging, hover help, hints and
// icon commands, driven by synthetic pointer input. The lookup it starts goes to a scripted
// loopback server.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <QApplication>
#include <QBuffer>
#include <QClipboard>
#include <QImageWriter>
#include <QLabel>
#include <QMenu>
#include <QPainter>
#include <QTest>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/scratch_folder.h"
#include "tests/support/scripted_server.h"
#include "tests/support/skip.h"
#include "ui/failure_texts.h"
#include "ui/layout.h"
#include "ui/main_window.h"

namespace {

using namespace std::chrono_literals;
using platform::Control;
using vashelo::MainWindow;
namespace layout = vashelo::layout;

using testsupport::HttpOk;

class MainWindowTest : public ::testing::Test {
protected:
    void TearDown() override { form.reset(); }

    void Make(MainWindow::FirstRun firstRun = MainWindow::FirstRun::Start) {
        form = std::make_unique<MainWindow>(
            folder.Network(),
            [this](std::string_view link) {
                opened.emplace_back(link);
                return openerStarts;
            },
            lookup::DownloadLimits{}, firstRun);
        form->Show();
    }
    void WaitIdle() {
        ASSERT_TRUE(QTest::qWaitFor([&] { return !form->Lookup().Busy(); }, 10000));
        QCoreApplication::processEvents();
    }
    QPoint Center(const Control& control) { return control.Bounds().center(); }
    void Click(QPoint point) {
        form->PointerMove(point, Qt::NoButton, Qt::NoModifier);
        form->PointerPress(point, Qt::LeftButton, Qt::LeftButton, Qt::NoModifier, false);
        form->PointerRelease(point, Qt::LeftButton, Qt::NoButton, Qt::NoModifier);
    }
    void Move(QPoint point) { form->PointerMove(point, Qt::NoButton, Qt::NoModifier); }
    // The window's control of a layout row: the one of its name.
    Control* ControlOf(const layout::ControlLayout& row) {
        for (Control* control : form->Controls())
            if (control->Name() == QLatin1String(row.name)) return control;
        return nullptr;
    }

    testsupport::ScriptedServer server;
    testsupport::ScratchFolder folder{server.port()};
    std::vector<std::string> opened;
    bool openerStarts = true;  // what the stand-in opener answers
    std::unique_ptr<MainWindow> form;
};

QColor ColourOf(layout::Colour colour) {
    const layout::Rgb rgb = layout::RgbOf(colour);
    return QColor(rgb.red, rgb.green, rgb.blue);
}

TEST_F(MainWindowTest, WindowAndControlsFollowTheLayout) {
    // Without a first run nothing has moved or hidden a label yet.
    Make(MainWindow::FirstRun::None);
    EXPECT_EQ(form->geometry(), layout::kWindow.geometry);
    EXPECT_EQ(form->windowTitle(), QString::fromUtf8(layout::kWindow.title));
    EXPECT_TRUE(form->windowFlags() & Qt::FramelessWindowHint);

    // Made in the table's order: later ones lie above earlier ones.
    std::vector<QString> order, rows;
    for (Control* control : form->Controls()) order.push_back(control->Name());
    for (const layout::ControlLayout& row : layout::kControls)
        if (row.kind != layout::Kind::Button) rows.push_back(QString::fromUtf8(row.name));
    EXPECT_EQ(order, rows);

    for (const layout::ControlLayout& row : layout::kControls) {
        SCOPED_TRACE(row.name);
        if (row.kind == layout::Kind::Button) {
            EXPECT_EQ(form->endingKeysButton->objectName(), QString::fromUtf8(row.name));
            EXPECT_EQ(form->endingKeysButton->geometry(), row.box);
            EXPECT_EQ(form->endingKeysButton->text(), QString::fromUtf8(row.caption));
            EXPECT_EQ(form->endingKeysButton->accessibleName(),
                      QString::fromUtf8(row.accessibleName));
            continue;
        }
        Control* c = ControlOf(row);
        ASSERT_NE(c, nullptr);
        EXPECT_EQ(c->Visible(), row.visible);
        EXPECT_EQ(c->Enabled(), row.enabled);
        EXPECT_EQ(c->Cursor(), row.cursor);
        EXPECT_EQ(c->Hint(), QString::fromUtf8(row.hint));
        EXPECT_EQ(c->ShowHint(), row.showHint);
        auto* label = dynamic_cast<platform::Label*>(c);
        EXPECT_EQ(label != nullptr, row.kind == layout::Kind::Label);
        if (!label) {
            EXPECT_EQ(c->Bounds(), row.box);
            continue;
        }
        EXPECT_EQ(label->Caption(), QString::fromUtf8(row.caption));
        EXPECT_EQ(label->Font().pixelSize(), row.fontSize);
        EXPECT_EQ(label->Font().bold(), row.bold);
        EXPECT_EQ(label->Color(), ColourOf(row.colour));
        // A label sized to its text keeps the edge it is aligned to and its top.
        EXPECT_EQ(c->Top(), row.box.top());
        if (!row.autoSize)
            EXPECT_EQ(c->Bounds(), row.box);
        else if (row.alignment == Qt::AlignRight)
            EXPECT_EQ(c->Left() + c->Width(), row.box.left() + row.box.width());
        else
            EXPECT_EQ(c->Left(), row.box.left());
    }
    // The skin is the face: corner pixels and the rows below it are cut out.
    const QRegion shape = form->mask();
    for (QPoint key : {QPoint(0, 0), QPoint(4, 0), QPoint(0, 4), QPoint(598, 0), QPoint(594, 0),
                       QPoint(0, 413), QPoint(598, 413), QPoint(0, 414), QPoint(300, 416)})
        EXPECT_FALSE(shape.contains(key)) << key.x() << "," << key.y();
    for (QPoint face : {QPoint(5, 0), QPoint(1, 4), QPoint(300, 200), QPoint(300, 413)})
        EXPECT_TRUE(shape.contains(face)) << face.x() << "," << face.y();
}

// What a press inside a control's box does, by control: every row of the layout has one.
struct Outcome {
    std::vector<std::string> links = {};  // opened, in this order
    bool drags = false;                   // the window follows the pointer
    bool runs = false;                    // a lookup run starts
    bool closes = false;                  // the window closes and its cache files go
    bool endsProgram = false;             // the ending keys' button: pressed by its keys
};

TEST_F(MainWindowTest, APressInEveryControlDoesWhatItsCommandDoes) {
    using layout::ControlId;
    // Each link as the opener gets it, without the line end that the label keeps.
    const std::string site = "http://new.example/", banner = "https://ads.example/x";
    const std::map<ControlId, Outcome> outcomes = {
        {ControlId::Skin, {.drags = true}},
        {ControlId::DownloadIcon, {.drags = true}},  // disabled: the press reaches the skin
        {ControlId::CloseIcon, {.closes = true}},
        {ControlId::MailIcon, {.links = {vashelo::AdminMailLink}}},
        {ControlId::SiteIcon, {.links = {site}}},
        {ControlId::RefreshIcon, {.links = {site}, .runs = true}},  // the run opens what it finds
        {ControlId::SocialIcon, {.links = {vashelo::FanPageLink, vashelo::TwitterLink}}},
        {ControlId::AboutIcon, {.links = {vashelo::DesignerChatLink, vashelo::DesignerSiteLink}}},
        {ControlId::ChatIcon, {.links = {vashelo::AdminChatLink}}},
        {ControlId::SearchIcon, {.links = {site}, .runs = true}},
        {ControlId::MessageLine1, {}},
        {ControlId::MessageLine2, {}},
        {ControlId::MessageLine3, {}},
        {ControlId::AddressLabel, {.links = {site}}},
        {ControlId::StatusLine, {}},
        {ControlId::MessageIndicator, {}},
        {ControlId::AddressIndicator, {}},
        {ControlId::Banner, {.links = {banner}}},
        {ControlId::EndingKeysButton, {.endsProgram = true}},
    };
    server.Handle([](const testsupport::Request& request) -> testsupport::Reply {
        if (request.Target() == "/vashelo/kelmora/1.fgp")
            return {
                testsupport::Send(HttpOk("http://new.example/\na\nb\nc\nhttps://ads.example/x\n"))};
        return {testsupport::Send("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n")};
    });
    for (const layout::ControlLayout& row : layout::kControls) {
        SCOPED_TRACE(row.name);
        const auto found = outcomes.find(row.id);
        ASSERT_NE(found, outcomes.end()) << "no outcome for this control";
        const Outcome& outcome = found->second;
        // A window of its own each, after the run that found the new address: the run opens it.
        opened.clear();
        Make();
        WaitIdle();
        ASSERT_EQ(opened, std::vector<std::string>{site});
        opened.clear();
        int ends = 0;
        form->SetEndProgramForTesting([&] { ++ends; });
        const std::size_t requests = server.Requests().size();

        if (row.kind == layout::Kind::Button) {
            // It takes no room: only its keys press it.
            EXPECT_TRUE(row.box.isEmpty());
            QTest::keyClick(form->endingKeysButton, Qt::Key_Space);
        } else {
            Control* control = ControlOf(row);
            ASSERT_NE(control, nullptr);
            // A label shows a text so that it has a box to press.
            if (auto* label = dynamic_cast<platform::Label*>(control)) {
                if (label->Caption().isEmpty()) label->SetCaption(QStringLiteral("a label"));
                label->SetVisible(true);
            }
            ASSERT_FALSE(control->Bounds().isEmpty());
            const QPoint inside = control->Bounds().center();
            form->PointerMove(inside, Qt::NoButton, Qt::NoModifier);
            form->PointerPress(inside, Qt::LeftButton, Qt::LeftButton, Qt::NoModifier, false);
            EXPECT_EQ(form->dragging, outcome.drags);
            form->PointerRelease(inside, Qt::LeftButton, Qt::NoButton, Qt::NoModifier);
        }
        EXPECT_EQ(form->Lookup().Busy(), outcome.runs);
        WaitIdle();
        EXPECT_EQ(server.Requests().size() > requests, outcome.runs);
        EXPECT_EQ(opened, outcome.links);
        EXPECT_EQ(!form->isVisible(), outcome.closes);
        EXPECT_EQ(std::filesystem::exists(lookup::AddressFileName), !outcome.closes);
        EXPECT_EQ(ends, outcome.endsProgram ? 1 : 0);
    }
}

// The command menu names each command in Persian and runs what the icon's click runs; the
// banner and the address have entries while they open something.
TEST_F(MainWindowTest, TheCommandMenuRunsEveryCommandByItsPersianName) {
    const std::string site = "http://new.example/", banner = "https://ads.example/x";
    const struct {
        QString name;
        Outcome outcome;
    } cases[] = {
        {QStringLiteral(u"خروج"), {.closes = true}},
        {QStringLiteral(u"ایمیل مدیر"), {.links = {vashelo::AdminMailLink}}},
        {QStringLiteral(u"رفتن به سایت"), {.links = {site}}},
        {QStringLiteral(u"تازه سازی"), {.links = {site}, .runs = true}},
        {QStringLiteral(u"فیسبوک"), {.links = {vashelo::FanPageLink, vashelo::TwitterLink}}},
        {QStringLiteral(u"درباره"),
         {.links = {vashelo::DesignerChatLink, vashelo::DesignerSiteLink}}},
        {QStringLiteral(u"چت با مدیر"), {.links = {vashelo::AdminChatLink}}},
        {QStringLiteral(u"جستوجو"), {.links = {site}, .runs = true}},
        {QStringLiteral(u"باز کردن پیوند آگهی"), {.links = {banner}}},
        {QStringLiteral(u"رفتن به نشانی ") + QChar(0x2066) + QString::fromStdString(site) +
             QChar(0x2069),
         {.links = {site}}},
    };
    server.Handle([](const testsupport::Request& request) -> testsupport::Reply {
        if (request.Target() == "/vashelo/kelmora/1.fgp")
            return {
                testsupport::Send(HttpOk("http://new.example/\na\nb\nc\nhttps://ads.example/x\n"))};
        return {testsupport::Send("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n")};
    });
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name.toStdString());
        opened.clear();
        Make();
        WaitIdle();
        opened.clear();
        int ends = 0;
        form->SetEndProgramForTesting([&] { ++ends; });
        const std::size_t requests = server.Requests().size();
        QTest::keyClick(form->endingKeysButton, Qt::Key_F10, Qt::ShiftModifier);
        QMenu& menu = form->CommandMenu();
        ASSERT_TRUE(menu.isVisible());
        EXPECT_EQ(menu.layoutDirection(), Qt::RightToLeft);
        QAction* entry = nullptr;
        for (QAction* action : menu.actions())
            if (action->isVisible() && action->text() == c.name) entry = action;
        ASSERT_NE(entry, nullptr) << "no entry of this name";
        entry->trigger();
        menu.close();
        EXPECT_EQ(form->Lookup().Busy(), c.outcome.runs);
        WaitIdle();
        EXPECT_EQ(server.Requests().size() > requests, c.outcome.runs);
        EXPECT_EQ(opened, c.outcome.links);
        EXPECT_EQ(!form->isVisible(), c.outcome.closes);
        EXPECT_EQ(ends, 0);
    }
}

// The menu is the keyboard's: the context-menu key and Shift+F10 open it, arrows and Enter
// choose in it, and Escape closes only the menu. A right click on the skin opens it too,
// and starts no drag.
TEST_F(MainWindowTest, TheCommandMenuTakesTheKeysAndEscapeClosesOnlyIt) {
    server.Script({testsupport::Hold()});
    Make();
    int ends = 0;
    form->SetEndProgramForTesting([&] { ++ends; });
    QMenu& menu = form->CommandMenu();
    const struct {
        Qt::Key key;
        Qt::KeyboardModifiers modifiers;
        bool opens;
    } keys[] = {
        {Qt::Key_Menu, Qt::NoModifier, true},
        {Qt::Key_F10, Qt::ShiftModifier, true},
        {Qt::Key_F10, Qt::NoModifier, false},
        {Qt::Key_F10, Qt::ControlModifier, false},
    };
    for (const auto& c : keys) {
        SCOPED_TRACE(QKeySequence(c.key | c.modifiers).toString().toStdString());
        QTest::keyClick(form->endingKeysButton, c.key, c.modifiers);
        EXPECT_EQ(menu.isVisible(), c.opens);
        if (!menu.isVisible()) continue;
        // Above the window's icons' row, at the window.
        EXPECT_TRUE(form->geometry().intersects(menu.geometry()));
        QTest::keyClick(&menu, Qt::Key_Escape);
        EXPECT_FALSE(menu.isVisible());
        EXPECT_EQ(ends, 0);
        EXPECT_TRUE(form->isVisible());
    }
    // The first entry is the close icon's: Down then Enter chooses it.
    QTest::keyClick(form->endingKeysButton, Qt::Key_Menu);
    ASSERT_TRUE(menu.isVisible());
    QTest::keyClick(&menu, Qt::Key_Down);
    ASSERT_NE(menu.activeAction(), nullptr);
    EXPECT_EQ(menu.activeAction()->text(), QStringLiteral(u"خروج"));
    // A second entry down is the mail icon's.
    QTest::keyClick(&menu, Qt::Key_Down);
    QTest::keyClick(&menu, Qt::Key_Return);
    EXPECT_FALSE(menu.isVisible());
    EXPECT_EQ(opened, std::vector<std::string>{vashelo::AdminMailLink});
    EXPECT_EQ(ends, 0);

    const QPoint onSkin(200, 100);
    ASSERT_EQ(form->ControlAt(onSkin, false), form->skin.get());
    form->PointerMove(onSkin, Qt::NoButton, Qt::NoModifier);
    form->PointerPress(onSkin, Qt::RightButton, Qt::RightButton, Qt::NoModifier, false);
    EXPECT_FALSE(form->dragging);
    form->PointerRelease(onSkin, Qt::RightButton, Qt::NoButton, Qt::NoModifier);
    EXPECT_TRUE(menu.isVisible());
    menu.close();
    EXPECT_EQ(ends, 0);
}

// Where the window goes on screens of each size: its place where it fits, else just enough
// within the screen's free area.
TEST(WindowPlacementTest, TheWindowMovesOnlyAsFarAsTheScreenNeeds) {
    const QRect wanted(327, 59, 599, 417);
    const struct {
        QRect available;
        QPoint at;
    } cases[] = {
        {QRect(0, 0, 1280, 1024), QPoint(327, 59)},
        {QRect(0, 0, 926, 476), QPoint(327, 59)},     // just fits
        {QRect(0, 0, 800, 600), QPoint(201, 59)},     // right edge moves in
        {QRect(0, 0, 910, 512), QPoint(311, 59)},     // 1366x768 at 1.5, logical
        {QRect(0, 0, 1024, 450), QPoint(327, 33)},    // bottom edge moves up
        {QRect(0, 0, 500, 300), QPoint(0, 0)},        // too small: the top-left corner shows
        {QRect(0, 30, 800, 570), QPoint(201, 59)},    // a panel above
        {QRect(0, 100, 800, 500), QPoint(201, 100)},  // a panel taller than the place's top
        {QRect(400, 0, 800, 600), QPoint(400, 59)},   // an area to the right of the origin
        {QRect(-1280, 0, 2560, 1024), QPoint(327, 59)},
    };
    for (const auto& c : cases) {
        const QRect placed = vashelo::FitInto(wanted, c.available);
        EXPECT_EQ(placed.topLeft(), c.at) << c.available.x() << "," << c.available.y() << " "
                                          << c.available.width() << "x" << c.available.height();
        EXPECT_EQ(placed.size(), wanted.size());
    }
}

TEST_F(MainWindowTest, StatusLineKeepsItsRightEdgeAndIndicatorsTheirLeftEdge) {
    server.Script({testsupport::Hold()});
    Make();
    const int right = layout::Box(layout::ControlId::StatusLine).right() + 1;
    EXPECT_EQ(form->statusLine->Left() + form->statusLine->Width(), right);
    EXPECT_GT(form->statusLine->Width(), 0);  // an empty caption measures as one space
    for (const char* caption : {"x", "a much longer caption", "خروج از برنامه "}) {
        form->statusLine->SetCaption(QString::fromUtf8(caption));
        EXPECT_EQ(form->statusLine->Left() + form->statusLine->Width(), right) << caption;
    }
    const int narrow = form->addressLabel->Width();
    form->addressLabel->SetCaption(QStringLiteral("http://kelmora.example/\n"));
    EXPECT_EQ(form->addressLabel->Left(), layout::Box(layout::ControlId::AddressLabel).left());
    EXPECT_GT(form->addressLabel->Width(), narrow);
    form->messageLine1->SetCaption(QString(300, u'w'));
    EXPECT_EQ(form->messageLine1->Bounds(), layout::Box(layout::ControlId::MessageLine1));
}

TEST_F(MainWindowTest, DragMovesTheWindowWithThePressedPointUnderThePointer) {
    server.Script({testsupport::Hold()});
    Make();
    const QPoint start = form->pos();
    const QPoint pressAt(100, 100);
    const QPoint pressGlobal = start + pressAt;
    form->PointerPress(pressAt, Qt::LeftButton, Qt::LeftButton, Qt::NoModifier, false,
                       &pressGlobal);
    EXPECT_TRUE(form->dragging);
    for (QPoint global : {QPoint(700, 500), QPoint(-50, -20), QPoint(1500, 900)}) {
        form->PointerMove(QPoint(-999, -999), Qt::LeftButton, Qt::NoModifier, &global);
        EXPECT_EQ(form->pos(), global - pressAt);
    }
    // A right-button release ends the drag too.
    const QPoint end(1500, 900);
    form->PointerRelease(QPoint(0, 0), Qt::RightButton, Qt::NoButton, Qt::NoModifier, &end);
    EXPECT_FALSE(form->dragging);
    const QPoint after(10, 10);
    form->PointerMove(QPoint(0, 0), Qt::NoButton, Qt::NoModifier, &after);
    EXPECT_EQ(form->pos(), end - pressAt);
}

TEST_F(MainWindowTest, OnlyLeftPressesOnTheSkinOrTheDownloadIconStartADrag) {
    server.Script({testsupport::Hold()});
    Make();
    form->addressLabel->SetCaption(QStringLiteral("http://a.example/"));
    form->addressLabel->SetVisible(true);
    const struct {
        QPoint point;
        Qt::MouseButton button;
        bool drags;
    } cases[] = {
        {{200, 100}, Qt::LeftButton, true},
        {{200, 100}, Qt::RightButton, false},
        {Center(*form->downloadIcon), Qt::LeftButton, true},  // disabled: the skin's
        {Center(*form->addressLabel), Qt::LeftButton, false},
        {Center(*form->closeIcon), Qt::LeftButton, false},
        {Center(*form->banner), Qt::LeftButton, false},
    };
    for (const auto& c : cases) {
        form->PointerPress(c.point, c.button, c.button, Qt::NoModifier, false);
        EXPECT_EQ(form->dragging, c.drags) << c.point.x() << "," << c.point.y();
        form->PointerRelease(c.point, c.button, Qt::NoButton, Qt::NoModifier);
        EXPECT_FALSE(form->dragging);
    }
}

TEST_F(MainWindowTest, HoverHelpShowsTheIconsPersianText) {
    server.Script({testsupport::Hold()});
    Make();
    // The help by control, in UTF-8; a control not named here leaves the line as it is.
    using layout::ControlId;
    const std::map<ControlId, const char*> help = {
        {ControlId::CloseIcon, "خروج از برنامه "},
        {ControlId::SearchIcon, "جستوجو براي آدرس جديد"},
        {ControlId::ChatIcon, "چت با مدير سايت از طريق ياهو"},
        {ControlId::AboutIcon, "درباره Vashelo"},
        {ControlId::RefreshIcon, "بروزرساني مجدد آدرس وب سايت"},
        {ControlId::SiteIcon, "رفتن به آدرس جديد وب سايت"},
        {ControlId::MailIcon, "ارسال ايميل به مدير سايت"},
    };
    for (const layout::ControlLayout& row : layout::kControls) {
        if (row.box.isEmpty()) continue;  // nothing to move over
        SCOPED_TRACE(row.name);
        const auto text = help.find(row.id);
        Move(QPoint(200, 100));
        EXPECT_EQ(form->statusLine->Caption(), QString());
        Move(row.box.center());
        EXPECT_EQ(form->statusLine->Caption(),
                  text == help.end() ? QString() : QString::fromUtf8(text->second));
        EXPECT_EQ(form->statusLine->Left() + form->statusLine->Width(),
                  layout::Box(ControlId::StatusLine).right() + 1);
    }
    // Straight from the e-mail icon onto the go-to-site icon: leave runs first.
    Move(Center(*form->mailIcon));
    Move(Center(*form->siteIcon));
    EXPECT_EQ(form->statusLine->Caption(), QString::fromUtf8("رفتن به آدرس جديد وب سايت"));
    // The social page leaves a cleared line as it is; so does the download icon.
    Move(Center(*form->socialIcon));
    EXPECT_EQ(form->statusLine->Caption(), QString());
    Move(Center(*form->downloadIcon));
    EXPECT_EQ(form->statusLine->Caption(), QString());
    // Leaving the window clears the line.
    Move(Center(*form->refreshIcon));
    form->PointerLeave();
    EXPECT_EQ(form->statusLine->Caption(), QString());
}

TEST_F(MainWindowTest, NoHelpTextChangesDuringADrag) {
    server.Script({testsupport::Hold()});
    Make();
    Move(Center(*form->mailIcon));
    const QString before = form->statusLine->Caption();
    Move(QPoint(200, 100));
    form->PointerPress(QPoint(200, 100), Qt::LeftButton, Qt::LeftButton, Qt::NoModifier, false);
    for (Control* over : {form->mailIcon.get(), form->siteIcon.get(), form->closeIcon.get()})
        form->PointerMove(Center(*over), Qt::LeftButton, Qt::NoModifier);
    EXPECT_EQ(form->statusLine->Caption(), QString());
    EXPECT_FALSE(before.isEmpty());
    form->PointerRelease(QPoint(200, 100), Qt::LeftButton, Qt::NoButton, Qt::NoModifier);
}

TEST_F(MainWindowTest, IconCommandsOpenTheirLinks) {
    server.Script({testsupport::Hold()});
    Make();
    const struct {
        Control* control;
        std::vector<std::string> links;
    } cases[] = {
        {form->mailIcon.get(), {vashelo::AdminMailLink}},
        {form->chatIcon.get(), {vashelo::AdminChatLink}},
        {form->socialIcon.get(), {vashelo::FanPageLink, vashelo::TwitterLink}},
        {form->aboutIcon.get(), {vashelo::DesignerChatLink, vashelo::DesignerSiteLink}},
        // No address yet: the go-to-site icon, the address label and the banner do nothing.
        {form->siteIcon.get(), {}},
        {form->banner.get(), {}},
        {form->downloadIcon.get(), {}},
    };
    for (const auto& c : cases) {
        opened.clear();
        Click(Center(*c.control));
        EXPECT_EQ(opened, c.links) << c.control->Name().toStdString();
    }
    EXPECT_EQ(std::string(vashelo::AdminMailLink).rfind("mailto:", 0), 0u);
    EXPECT_EQ(std::string(vashelo::AdminChatLink).rfind("ymsgr:sendIM?", 0), 0u);
    EXPECT_EQ(std::string(vashelo::DesignerChatLink).rfind("ymsgr:sendIM?", 0), 0u);
    EXPECT_EQ(std::string(vashelo::FanPageLink).rfind("https://", 0), 0u);
    EXPECT_EQ(std::string(vashelo::TwitterLink).rfind("https://", 0), 0u);
    EXPECT_EQ(std::string(vashelo::DesignerSiteLink).rfind("http://", 0), 0u);
    EXPECT_EQ(std::string(vashelo::DesignerSiteLink).back(), '/');
}

TEST_F(MainWindowTest, RefreshDuringARunHidesTheLabelsAndStartsNoSecondRun) {
    server.ScriptSequence({{testsupport::Send(HttpOk("http://a.example/\n"))},
                           {testsupport::Send("HTTP/1.1 404 Not Found\r\n\r\n")},
                           {testsupport::Hold()}});
    Make();
    ASSERT_TRUE(QTest::qWaitFor([&] { return server.Requests().size() >= 2; }, 10000));
    WaitIdle();
    ASSERT_TRUE(form->addressLabel->Visible());
    Click(Center(*form->refreshIcon));  // a new run, held by the server
    // The run hands its changes to this thread: wait with the event loop running.
    ASSERT_TRUE(QTest::qWaitFor([&] { return server.Requests().size() >= 3; }, 5000));
    ASSERT_TRUE(form->Lookup().Busy());
    QTest::qWait(20);
    Click(Center(*form->searchIcon));
    QTest::qWait(100);
    EXPECT_EQ(server.Requests().size(), 3u);
    for (Control* label : {form->messageLine1.get(), form->messageLine2.get(),
                           form->messageLine3.get(), form->addressLabel.get()})
        EXPECT_FALSE(label->Visible());
    EXPECT_TRUE(form->messageIndicator->Visible());
    EXPECT_EQ(form->messageIndicator->Caption(), QStringLiteral("Are searching..."));
    EXPECT_EQ(form->messageIndicator->Left(), 122);
    EXPECT_EQ(form->addressIndicator->Left(), 410);
}

TEST_F(MainWindowTest, HintShowsAfterThePauseAndGoesAfterItsTime) {
    server.Script({testsupport::Hold()});
    Make();
    form->activateWindow();
    if (!QTest::qWaitForWindowActive(form.get(), 1000))
        VASHELO_SKIP_FOR_LACK_OF("an active window");
    Move(Center(*form->refreshIcon));
    QTest::qWait(300);
    EXPECT_FALSE(form->HintShowing());
    ASSERT_TRUE(QTest::qWaitFor([&] { return form->HintShowing(); }, 600));
    auto* tip = qApp->findChild<QLabel*>(QStringLiteral("vashelo_hint"));
    for (QWidget* widget : QApplication::topLevelWidgets())
        if (widget->objectName() == QLatin1String("vashelo_hint"))
            tip = static_cast<QLabel*>(widget);
    ASSERT_NE(tip, nullptr);
    EXPECT_TRUE(tip->isVisible());
    EXPECT_EQ(tip->text(), QStringLiteral("تازه سازی"));
    // Straight onto another hinted icon: its hint at once.
    Move(Center(*form->aboutIcon));
    EXPECT_TRUE(form->HintShowing());
    EXPECT_EQ(tip->text(), QStringLiteral("درباره"));
    QTest::qWait(2300);
    EXPECT_TRUE(form->HintShowing());
    ASSERT_TRUE(QTest::qWaitFor([&] { return !form->HintShowing(); }, 600));
    EXPECT_FALSE(tip->isVisible());
    // The social page's hint never shows; a press hides a showing tip.
    Move(Center(*form->socialIcon));
    QTest::qWait(700);
    EXPECT_FALSE(form->HintShowing());
    Move(Center(*form->mailIcon));
    ASSERT_TRUE(QTest::qWaitFor([&] { return form->HintShowing(); }, 1000));
    form->PointerPress(Center(*form->mailIcon), Qt::RightButton, Qt::RightButton, Qt::NoModifier,
                       false);
    EXPECT_FALSE(form->HintShowing());
    form->PointerRelease(Center(*form->mailIcon), Qt::RightButton, Qt::NoButton, Qt::NoModifier);
}

TEST_F(MainWindowTest, CloseDeletesBothCacheFiles) {
    server.Script({testsupport::Send(HttpOk("http://a.example/\n"))});
    Make();
    WaitIdle();
    ASSERT_TRUE(std::filesystem::exists("3421.fgp"));
    ASSERT_TRUE(std::filesystem::exists("ban5.jpg"));
    Click(Center(*form->closeIcon));
    EXPECT_FALSE(form->isVisible());
    EXPECT_FALSE(std::filesystem::exists("3421.fgp"));
    EXPECT_FALSE(std::filesystem::exists("ban5.jpg"));
}

// A JPEG of the given size: a colour gradient, so that any part of it is recognisable.
QByteArray MakeJpeg(int width, int height, bool progressive = false, QColor fill = QColor()) {
    QImage image(width, height, QImage::Format_RGB32);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            image.setPixel(x, y, fill.isValid() ? fill.rgb() : qRgb(x % 256, y % 256, 128));
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, "jpeg");
    writer.setQuality(95);
    writer.setProgressiveScanWrite(progressive);
    EXPECT_TRUE(writer.write(image));
    return bytes;
}

// The same JPEG claiming another size in its frame header.
QByteArray WithDeclaredSize(QByteArray jpeg, int width, int height) {
    for (qsizetype i = 2; i + 8 < jpeg.size(); ++i) {
        const quint8 marker = quint8(jpeg[i + 1]);
        if (quint8(jpeg[i]) == 0xFF && (marker == 0xC0 || marker == 0xC2)) {
            jpeg[i + 5] = char(height >> 8);
            jpeg[i + 6] = char(height & 0xFF);
            jpeg[i + 7] = char(width >> 8);
            jpeg[i + 8] = char(width & 0xFF);
            return jpeg;
        }
    }
    ADD_FAILURE() << "no frame header";
    return jpeg;
}

void WriteFile(const std::string& name, const QByteArray& bytes) {
    std::ofstream(name, std::ios::binary).write(bytes.constData(), bytes.size());
}

class BannerTest : public MainWindowTest {
protected:
    void SetUp() override {
        MainWindowTest::SetUp();
        server.Script({testsupport::Hold()});
        Make();
    }
    // The banner's box: the program's banners are of its size.
    const QRect box = layout::Box(layout::ControlId::Banner);
    // The window as drawn, in client coordinates.
    QImage Face() { return form->grab().toImage().convertToFormat(QImage::Format_RGB32); }
    // What a run's banner step does with a downloaded file: decode it, and show it when it
    // decodes.
    bool Load(const QByteArray& bytes, const std::string& name = "ban5.jpg") {
        WriteFile(name, bytes);
        return LoadFile(name);
    }
    bool LoadFile(const std::string& name) {
        const platform::DecodedPicture picture =
            platform::ReadBannerPicture(name, lookup::kBannerWidth, lookup::kBannerHeight);
        if (picture.IsNull()) return false;
        form->ShowBanner(picture);
        return true;
    }
};

TEST_F(BannerTest, ShownAtItsOwnSizeFromTheBoxCornerAndClippedToTheBox) {
    const QImage skin = Face();
    const struct {
        int width, height;
    } sizes[] = {{box.width(), box.height()}, {800, 120}, {100, 30}};
    for (auto [width, height] : sizes) {
        const QByteArray jpeg = MakeJpeg(width, height);
        ASSERT_TRUE(Load(jpeg)) << width;
        const QImage face = Face();
        // Only the part the box shows is decoded.
        const QImage picture = form->banner->Image();
        ASSERT_EQ(picture.size(),
                  QSize(std::min(width, box.width()), std::min(height, box.height())));
        // Its top-left part, unscaled: the same pixels as a whole decode there.
        const QImage whole = QImage::fromData(jpeg, "jpeg");
        for (QPoint p : {QPoint(0, 0), QPoint(picture.width() - 1, picture.height() - 1),
                         QPoint(picture.width() / 2, picture.height() / 3)})
            EXPECT_LT(std::abs(qRed(picture.pixel(p)) - qRed(whole.pixel(p))) +
                          std::abs(qGreen(picture.pixel(p)) - qGreen(whole.pixel(p))),
                      12)
                << width << "x" << height << " at " << p.x() << "," << p.y();
        const QRect around = box.adjusted(-7, -7, 10, 8);
        for (int y = around.top(); y <= around.bottom(); ++y)
            for (int x = around.left(); x <= around.right(); ++x) {
                const QPoint at = QPoint(x, y) - box.topLeft();
                const bool inPicture = box.contains(x, y) && at.x() < width && at.y() < height;
                const QRgb expected = inPicture ? picture.pixel(at) : skin.pixel(x, y);
                ASSERT_EQ(face.pixel(x, y), expected)
                    << width << "x" << height << " at " << x << "," << y;
            }
    }
}

TEST_F(BannerTest, PicturesThatFailToLoadKeepThePreviousBanner) {
    ASSERT_TRUE(Load(MakeJpeg(box.width(), box.height())));
    const QImage good = form->banner->Image();
    const QByteArray jpeg = MakeJpeg(box.width(), box.height());
    const struct {
        const char* name;
        QByteArray bytes;
        std::string file;
    } cases[] = {
        {"error page", "<html><body>404 Not Found</body></html>", "ban5.jpg"},
        {"empty", "", "ban5.jpg"},
        {"two bytes", "\xFF\xD8", "ban5.jpg"},
        {"bomb", WithDeclaredSize(jpeg, 30000, 30000), "ban5.jpg"},
        {"JPEG under another extension", jpeg, "ban5.png"},
    };
    for (const auto& c : cases) {
        EXPECT_FALSE(Load(c.bytes, c.file)) << c.name;
        EXPECT_EQ(form->banner->Image(), good) << c.name;
    }
    EXPECT_FALSE(LoadFile("missing.jpg"));
    EXPECT_EQ(form->banner->Image(), good);
}

TEST_F(BannerTest, DamagedAndProgressivePicturesShowAsFarAsTheyDecode) {
    const QByteArray jpeg = MakeJpeg(box.width(), box.height());
    ASSERT_TRUE(Load(jpeg.left(jpeg.size() / 2)));
    const QImage truncated = form->banner->Image();
    ASSERT_EQ(truncated.size(), box.size());
    // The top rows arrived intact.
    const QImage whole = QImage::fromData(jpeg, "jpeg").convertToFormat(QImage::Format_RGB32);
    int close = 0;
    for (int x = 0; x < box.width(); ++x)
        close += std::abs(qRed(truncated.pixel(x, 2)) - qRed(whole.pixel(x, 2))) < 8;
    EXPECT_GT(close, box.width() - 13);

    ASSERT_TRUE(Load(MakeJpeg(300, 40, true)));
    EXPECT_EQ(form->banner->Image().size(), QSize(300, 40));
}

TEST_F(BannerTest, KeyColouredBannerPixelsAreCutOutOfTheWindow) {
    // A YCbCr JPEG never decodes to the key exactly, so the key picture is put in directly;
    // the load afterwards must give the window its face back.
    QImage keyed(box.size(), QImage::Format_RGB32);
    keyed.fill(QColor(20, 30, 40));
    for (int y = 10; y < 30; ++y)
        for (int x = 50; x < 150; ++x) keyed.setPixel(x, y, 0xffff00ff);
    form->banner->SetImage(keyed);
    form->UpdateShape();
    for (QPoint p : {QPoint(50, 10), QPoint(149, 29), QPoint(100, 20)})
        EXPECT_FALSE(form->mask().contains(box.topLeft() + p)) << p.x() << "," << p.y();
    for (QPoint p : {QPoint(49, 10), QPoint(150, 29), QPoint(100, 30)})
        EXPECT_TRUE(form->mask().contains(box.topLeft() + p)) << p.x() << "," << p.y();
    ASSERT_TRUE(Load(MakeJpeg(box.width(), box.height())));
    EXPECT_TRUE(form->mask().contains(box.topLeft() + QPoint(100, 20)));
}

TEST_F(MainWindowTest, PressAndReleaseOnDifferentIconsOrADoubleClickOpenNothingExtra) {
    server.Script({testsupport::Hold()});
    Make();
    const QPoint mail = Center(*form->mailIcon), chat = Center(*form->chatIcon);
    form->PointerPress(mail, Qt::LeftButton, Qt::LeftButton, Qt::NoModifier, false);
    form->PointerRelease(chat, Qt::LeftButton, Qt::NoButton, Qt::NoModifier);
    EXPECT_TRUE(opened.empty());
    form->PointerPress(mail, Qt::LeftButton, Qt::LeftButton, Qt::NoModifier, false);
    form->PointerRelease(mail, Qt::LeftButton, Qt::NoButton, Qt::NoModifier);
    form->PointerPress(mail, Qt::LeftButton, Qt::LeftButton, Qt::NoModifier, true);
    form->PointerRelease(mail, Qt::LeftButton, Qt::NoButton, Qt::NoModifier);
    EXPECT_EQ(opened, std::vector<std::string>{vashelo::AdminMailLink});
}

TEST_F(MainWindowTest, EscapeEnterAndSpaceEndTheProgramOtherKeysDoNothing) {
    server.Script({testsupport::Hold()});
    Make();
    int ends = 0;
    form->SetEndProgramForTesting([&] { ++ends; });
    const struct {
        Qt::Key key;
        Qt::KeyboardModifiers modifiers;
        bool ends;
    } cases[] = {
        {Qt::Key_Escape, Qt::NoModifier, true},       {Qt::Key_Return, Qt::NoModifier, true},
        {Qt::Key_Enter, Qt::KeypadModifier, true},    {Qt::Key_Space, Qt::NoModifier, true},
        {Qt::Key_Escape, Qt::ControlModifier, false}, {Qt::Key_Escape, Qt::ShiftModifier, false},
        {Qt::Key_Return, Qt::AltModifier, false},     {Qt::Key_Tab, Qt::NoModifier, false},
        {Qt::Key_Left, Qt::NoModifier, false},        {Qt::Key_Down, Qt::NoModifier, false},
        {Qt::Key_A, Qt::NoModifier, false},           {Qt::Key_F4, Qt::NoModifier, false},
    };
    for (const auto& c : cases) {
        ends = 0;
        QTest::keyClick(form->endingKeysButton, c.key, c.modifiers);
        EXPECT_EQ(ends, c.ends ? 1 : 0)
            << QKeySequence(c.key | c.modifiers).toString().toStdString();
        EXPECT_TRUE(form->endingKeysButton->hasFocus() || !form->isActiveWindow());
    }
    // Nothing closed the window.
    EXPECT_TRUE(form->isVisible());
}

}  // namespace

namespace {

// A window made without its first run (the publishing tool's) asks the server nothing and
// writes no cache file until a run is asked for; then it runs as the program's window does.
TEST_F(MainWindowTest, WindowWithoutFirstRunStaysOffTheNetwork) {
    server.Script({testsupport::Send(HttpOk("http://kelmora.example/\na\nb\nc\n"))});
    form = std::make_unique<MainWindow>(
        folder.Network(), [](std::string_view) { return true; }, lookup::DownloadLimits{},
        MainWindow::FirstRun::None);
    form->Show();
    QTest::qWait(500);
    EXPECT_EQ(server.Connections(), 0);
    // Until a run is asked for it has no HTTP client: libcurl is not even loaded for it.
    EXPECT_FALSE(form->Lookup().HasClient());
    EXPECT_FALSE(form->Lookup().Busy());
    EXPECT_FALSE(std::filesystem::exists(folder.Path() / lookup::AddressFileName));
    form->SearchAgain();
    EXPECT_TRUE(form->Lookup().HasClient());
    WaitIdle();
    EXPECT_TRUE(server.WaitForRequests(1, 0ms));
    EXPECT_EQ(form->addressLabel->Caption(), QStringLiteral("http://kelmora.example/\n"));
}

}  // namespace

// A link no opener could take is told on the status line and put on the clipboard.
TEST_F(MainWindowTest, ALinkTheOpenerCannotTakeGoesToTheClipboard) {
    const struct Case {
        bool starts;
        layout::ControlId icon;
        std::string link;
    } cases[] = {
        {false, layout::ControlId::MailIcon, vashelo::AdminMailLink},
        {false, layout::ControlId::ChatIcon, vashelo::AdminChatLink},
        {true, layout::ControlId::ChatIcon, ""},
    };
    Make(MainWindow::FirstRun::None);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.link);
        openerStarts = c.starts;
        QGuiApplication::clipboard()->setText(QStringLiteral("before"));
        Control* icon = ControlOf(layout::LayoutOf(c.icon));
        ASSERT_NE(icon, nullptr);
        Click(Center(*icon));
        EXPECT_EQ(form->statusLine->Caption() == vashelo::UnopenedLinkStatus(), !c.starts);
        EXPECT_EQ(QGuiApplication::clipboard()->text(),
                  c.starts ? QStringLiteral("before") : QString::fromStdString(c.link));
        Move(QPoint(300, 200));
    }
}
