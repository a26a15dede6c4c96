// What assistive technology gets from the main window through Qt's accessibility layer, on
// the offscreen platform: the form's children in reading order with their roles, names,
// descriptions, states and places; a press is a click; hidden labels are not among them. The
// events that announce changes need a live bridge, which this platform has not: tests/e2e.
#include <gtest/gtest.h>

#include <QAccessible>
#include <QApplication>
#include <QTest>
#include <memory>
#include <string>
#include <vector>

#include "platform/gui/accessibility.h"
#include "platform/gui/label_text.h"
#include "tests/support/scratch_folder.h"
#include "tests/support/scripted_server.h"
#include "ui/main_window.h"

namespace {

using platform::Control;
using vashelo::MainWindow;

class AccessibilityTest : public ::testing::Test {
protected:
    void SetUp() override {
        server.Script({testsupport::Hold()});
        form = std::make_unique<MainWindow>(folder.Network(), [this](std::string_view link) {
            opened.emplace_back(link);
            return true;
        });
        form->Show();
        // The lookup holds its download: the indicators say it searches.
        ASSERT_TRUE(QTest::qWaitFor([&] { return form->messageIndicator->Visible(); }, 10000));
        window = QAccessible::queryAccessibleInterface(form.get());
        ASSERT_NE(window, nullptr);
    }
    void TearDown() override { form.reset(); }

    // The form's children as controls; the push button's place holds nullptr.
    std::vector<const Control*> Children() {
        std::vector<const Control*> found;
        for (int i = 0; i < window->childCount(); ++i) {
            const Control* match = nullptr;
            for (Control* control : form->Controls())
                if (platform::AccessibleOf(*control) == window->child(i)) match = control;
            found.push_back(match);
        }
        return found;
    }

    testsupport::ScriptedServer server;
    testsupport::ScratchFolder folder{server.port()};
    std::vector<std::string> opened;
    std::unique_ptr<MainWindow> form;
    QAccessibleInterface* window = nullptr;
};

TEST_F(AccessibilityTest, ChildrenReadTopToBottomAndRightToLeft) {
    EXPECT_EQ(window->role(), QAccessible::Window);
    EXPECT_EQ(window->text(QAccessible::Name), QStringLiteral("Vashelo kelmora"));
    MainWindow& w = *form;
    const std::vector<const Control*> expected = {
        w.closeIcon.get(),        w.banner.get(),   w.messageIndicator.get(), w.searchIcon.get(),
        w.addressIndicator.get(), w.chatIcon.get(), w.aboutIcon.get(),        w.socialIcon.get(),
        w.refreshIcon.get(),      w.siteIcon.get(), w.mailIcon.get(),         w.downloadIcon.get(),
        w.statusLine.get(),       nullptr};
    EXPECT_EQ(Children(), expected);

    for (int i = 0; i < window->childCount(); ++i) {
        QAccessibleInterface* child = window->child(i);
        ASSERT_NE(child, nullptr) << i;
        EXPECT_EQ(window->indexOfChild(child), i);
        EXPECT_EQ(child->parent(), window) << i;
        if (const Control* control = expected[std::size_t(i)]) {
            const QRect box = control->Bounds();
            EXPECT_EQ(child->rect(), QRect(form->mapToGlobal(box.topLeft()), box.size())) << i;
            // The point review of a screen reader finds the same child there.
            EXPECT_EQ(window->childAt(child->rect().center().x(), child->rect().center().y()),
                      child)
                << i;
        }
    }
    // The ending-keys button: named after what it does, its caption as it was.
    QAccessibleInterface* button = window->child(window->childCount() - 1);
    EXPECT_EQ(button->role(), QAccessible::Button);
    EXPECT_EQ(button->text(QAccessible::Name), QStringLiteral("پایان برنامه"));
    EXPECT_EQ(button->text(QAccessible::Description), QStringLiteral("اسکیپ، اینتر یا فاصله"));
    EXPECT_EQ(form->endingKeysButton->text(), QStringLiteral("Button1"));
    EXPECT_TRUE(button->state().defaultButton);
}

TEST_F(AccessibilityTest, RolesNamesDescriptionsAndStates) {
    MainWindow& w = *form;
    const struct {
        Control* control;
        QAccessible::Role role;
        QString name, description;
        bool disabled;
    } cases[] = {
        {w.closeIcon.get(), QAccessible::Button, QStringLiteral("خروج"),
         QStringLiteral("خروج از برنامه "), false},
        {w.refreshIcon.get(), QAccessible::Button, QStringLiteral("تازه سازی"),
         QStringLiteral("بروزرساني مجدد آدرس وب سايت"), false},
        // Its hint is never shown, and it has no help: read by its hint, described by the layout.
        {w.socialIcon.get(), QAccessible::Button, QStringLiteral("فیسبوک"),
         QStringLiteral("صفحه‌های سایت در فیسبوک و توییتر"), false},
        // No hint at all: named by the layout.
        {w.downloadIcon.get(), QAccessible::Button, QStringLiteral("دانلود"), QString(), true},
        {w.messageIndicator.get(), QAccessible::StaticText, QStringLiteral("Are searching..."),
         QString(), false},
        {w.statusLine.get(), QAccessible::StaticText, QString(), QString(), false},
        // No banner link yet: a picture.
        {w.banner.get(), QAccessible::Graphic, QString(), QString(), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.control->Name().toStdString());
        QAccessibleInterface* child = platform::AccessibleOf(*c.control);
        EXPECT_EQ(child->role(), c.role);
        EXPECT_EQ(child->text(QAccessible::Name), c.name);
        EXPECT_EQ(child->text(QAccessible::Description), c.description);
        EXPECT_EQ(bool(child->state().disabled), c.disabled);
        EXPECT_FALSE(child->state().invisible);
    }
    // The skin is no control a reader meets.
    EXPECT_EQ(window->childAt(form->mapToGlobal(QPoint(300, 100)).x(),
                              form->mapToGlobal(QPoint(300, 100)).y()),
              nullptr);
}

TEST_F(AccessibilityTest, PressIsTheClick) {
    MainWindow& w = *form;
    const struct {
        Control* control;
        std::vector<std::string> links;
    } cases[] = {
        {w.mailIcon.get(), {vashelo::AdminMailLink}},
        {w.chatIcon.get(), {vashelo::AdminChatLink}},
        {w.socialIcon.get(), {vashelo::FanPageLink, vashelo::TwitterLink}},
        {w.aboutIcon.get(), {vashelo::DesignerChatLink, vashelo::DesignerSiteLink}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.control->Name().toStdString());
        QAccessibleActionInterface* action = platform::AccessibleOf(*c.control)->actionInterface();
        ASSERT_NE(action, nullptr);
        EXPECT_EQ(action->actionNames(), QStringList{QAccessibleActionInterface::pressAction()});
        opened.clear();
        action->doAction(QAccessibleActionInterface::pressAction());
        // It comes from the event loop, as a click does.
        EXPECT_TRUE(opened.empty());
        QCoreApplication::processEvents();
        EXPECT_EQ(opened, c.links);
    }
    // Neither the disabled icon nor a text can be pressed.
    EXPECT_TRUE(
        platform::AccessibleOf(*w.downloadIcon)->actionInterface()->actionNames().isEmpty());
    EXPECT_EQ(platform::AccessibleOf(*w.statusLine)->actionInterface(), nullptr);
}

TEST_F(AccessibilityTest, HiddenLabelsAreNotAmongTheChildren) {
    const int before = window->childCount();
    QAccessibleInterface* indicator = platform::AccessibleOf(*form->messageIndicator);
    ASSERT_GE(window->indexOfChild(indicator), 0);
    form->messageIndicator->SetVisible(false);
    EXPECT_EQ(window->childCount(), before - 1);
    EXPECT_EQ(window->indexOfChild(indicator), -1);
    EXPECT_TRUE(indicator->state().invisible);
    form->messageIndicator->SetVisible(true);
    EXPECT_EQ(window->indexOfChild(indicator), 2);
}

TEST(ShownTextTest, MnemonicMarksAndLineEndsGo) {
    const struct {
        const char* caption;
        const char* shown;
    } cases[] = {
        {"http://a/?x=1&y=2", "http://a/?x=1y=2"},
        {"fish && chips", "fish & chips"},
        {"end&", "end"},
        {"a\r\nb\n", "a\nb"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(platform::ShownText(QString::fromUtf8(c.caption)), QString::fromUtf8(c.shown))
            << c.caption;
}

}  // namespace
