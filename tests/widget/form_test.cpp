// The main window on Qt's offscreen platform: its layout, dragging, hover help, hints and
// icon commands, driven by synthetic pointer input. The lookup it starts goes to a scripted
// loopback server.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <QApplication>
#include <QBuffer>
#include <QImageWriter>
#include <QLabel>
#include <QPainter>
#include <fstream>
#include <QTest>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/scratch_folder.h"
#include "tests/support/scripted_server.h"
#include "ui/Unit1.h"

namespace {

using namespace std::chrono_literals;
using platform::TControl;
using vashelo::TForm1;

using testsupport::HttpOk;

class FormTest : public ::testing::Test {
protected:
    void TearDown() override { form.reset(); }

    void Make() {
        form = std::make_unique<TForm1>([this](std::string_view link) {
            opened.emplace_back(link);
            return true;
        });
        form->Show();
    }
    void WaitIdle() {
        ASSERT_TRUE(QTest::qWaitFor([&] { return !form->Lookup().Busy(); }, 10000));
        QCoreApplication::processEvents();
    }
    QPoint Center(const TControl& control) { return control.BoundsRect().center(); }
    void Click(QPoint point) {
        form->PointerMove(point, Qt::NoButton, Qt::NoModifier);
        form->PointerPress(point, Qt::LeftButton, Qt::LeftButton, Qt::NoModifier, false);
        form->PointerRelease(point, Qt::LeftButton, Qt::NoButton, Qt::NoModifier);
    }
    void Move(QPoint point) { form->PointerMove(point, Qt::NoButton, Qt::NoModifier); }

    testsupport::ScriptedServer server;
    testsupport::ScratchFolder folder{server.port()};
    std::vector<std::string> opened;
    std::unique_ptr<TForm1> form;
};

struct LayoutRow {
    const char* name;
    QRect box;
    bool visible, enabled;
    Qt::CursorShape cursor;
    const char* hint;
    bool showHint;
};

TEST_F(FormTest, WindowAndControlsFollowTheLayout) {
    server.Script({testsupport::Hold()});
    Make();
    EXPECT_EQ(form->geometry(), QRect(327, 59, 599, 417));
    EXPECT_EQ(form->windowTitle(), QStringLiteral("Vashelo kelmora"));
    EXPECT_TRUE(form->windowFlags() & Qt::FramelessWindowHint);

    const Qt::CursorShape hand = Qt::PointingHandCursor, arrow = Qt::ArrowCursor;
    const LayoutRow rows[] = {
        {"Image1", {0, 0, 599, 414}, true, true, arrow, "", false},
        {"Image3", {344, 382, 25, 25}, true, false, hand, "", false},
        {"Image2", {560, 24, 39, 43}, true, true, hand, "خروج", true},
        {"Image4", {384, 380, 25, 29}, true, true, hand, "ایمیل مدیر", true},
        {"Image5", {415, 375, 31, 32}, true, true, hand, "رفتن به سایت", true},
        {"Image6", {448, 375, 33, 34}, true, true, hand, "تازه سازی", true},
        {"Image7", {486, 375, 28, 34}, true, true, hand, "فیسبوک", false},
        {"Image8", {520, 375, 28, 34}, true, true, hand, "درباره", true},
        {"Image9", {554, 377, 29, 32}, true, true, hand, "چت با مدیر", true},
        {"Image10", {554, 337, 29, 32}, true, true, hand, "جستوجو", true},
        {"AdminLine1", {24, 255, 272, 14}, false, true, arrow, "", false},
        {"AdminLine2", {24, 275, 272, 14}, false, true, arrow, "", false},
        {"AdminLine3", {24, 295, 272, 14}, false, true, arrow, "", false},
    };
    const auto& controls = form->Controls();
    std::vector<QString> order;
    for (TControl* control : controls) order.push_back(control->Name());
    EXPECT_EQ(order, (std::vector<QString>{"Image1", "Image3", "Image2", "Image4", "Image5",
                                           "Image6", "Image7", "Image8", "Image9", "Image10",
                                           "AdminLine1", "AdminLine2", "AdminLine3", "Addres",
                                           "staticbar", "erorr1", "erorr2", "Banner"}));
    for (const LayoutRow& row : rows) {
        auto it = std::find_if(controls.begin(), controls.end(),
                               [&](TControl* c) { return c->Name() == QLatin1String(row.name); });
        ASSERT_NE(it, controls.end()) << row.name;
        TControl* c = *it;
        EXPECT_EQ(c->BoundsRect(), row.box) << row.name;
        EXPECT_EQ(c->Visible(), row.visible) << row.name;
        EXPECT_EQ(c->Enabled(), row.enabled) << row.name;
        EXPECT_EQ(c->Cursor(), row.cursor) << row.name;
        EXPECT_EQ(c->Hint(), QString::fromUtf8(row.hint)) << row.name;
        EXPECT_EQ(c->ShowHint(), row.showHint) << row.name;
    }
    EXPECT_EQ(form->Banner->BoundsRect(), QRect(97, 137, 473, 65));
    EXPECT_EQ(form->Banner->Cursor(), Qt::PointingHandCursor);
    EXPECT_EQ(form->Addres->Cursor(), Qt::PointingHandCursor);
    EXPECT_EQ(form->Addres->Font().pixelSize(), 12);
    EXPECT_TRUE(form->Addres->Font().bold());
    EXPECT_EQ(form->AdminLine1->Font().pixelSize(), 12);
    EXPECT_EQ(form->AdminLine1->Color(), QColor(255, 255, 255));
    EXPECT_EQ(form->erorr1->Font().pixelSize(), 11);
    EXPECT_TRUE(form->erorr1->Font().bold());
    EXPECT_EQ(form->erorr2->Color(), QColor(0, 0, 0));
    EXPECT_EQ(form->Button1->geometry(), QRect(198, 80, 0, 0));
    EXPECT_EQ(form->Button1->text(), QStringLiteral("Button1"));
    // The skin is the face: corner pixels and the three bottom rows are cut out.
    const QRegion shape = form->mask();
    for (QPoint key : {QPoint(0, 0), QPoint(4, 0), QPoint(0, 4), QPoint(598, 0), QPoint(594, 0),
                       QPoint(0, 413), QPoint(598, 413), QPoint(0, 414), QPoint(300, 416)})
        EXPECT_FALSE(shape.contains(key)) << key.x() << "," << key.y();
    for (QPoint face : {QPoint(5, 0), QPoint(1, 4), QPoint(300, 200), QPoint(300, 413)})
        EXPECT_TRUE(shape.contains(face)) << face.x() << "," << face.y();
}

TEST_F(FormTest, StatusLineKeepsItsRightEdgeAndIndicatorsTheirLeftEdge) {
    server.Script({testsupport::Hold()});
    Make();
    EXPECT_EQ(form->staticbar->Left() + form->staticbar->Width(), 296);
    EXPECT_GT(form->staticbar->Width(), 0);  // an empty caption measures as one space
    for (const char* caption : {"x", "a much longer caption", "خروج از برنامه "}) {
        form->staticbar->SetCaption(QString::fromUtf8(caption));
        EXPECT_EQ(form->staticbar->Left() + form->staticbar->Width(), 296) << caption;
    }
    const int narrow = form->Addres->Width();
    form->Addres->SetCaption(QStringLiteral("http://kelmora.example/\n"));
    EXPECT_EQ(form->Addres->Left(), 359);
    EXPECT_GT(form->Addres->Width(), narrow);
    form->AdminLine1->SetCaption(QString(300, u'w'));
    EXPECT_EQ(form->AdminLine1->BoundsRect(), QRect(24, 255, 272, 14));
}

TEST_F(FormTest, DragMovesTheWindowWithThePressedPointUnderThePointer) {
    server.Script({testsupport::Hold()});
    Make();
    const QPoint start = form->pos();
    const QPoint pressAt(100, 100);
    const QPoint pressGlobal = start + pressAt;
    form->PointerPress(pressAt, Qt::LeftButton, Qt::LeftButton, Qt::NoModifier, false,
                       &pressGlobal);
    EXPECT_TRUE(form->Dragging);
    for (QPoint global : {QPoint(700, 500), QPoint(-50, -20), QPoint(1500, 900)}) {
        form->PointerMove(QPoint(-999, -999), Qt::LeftButton, Qt::NoModifier, &global);
        EXPECT_EQ(form->pos(), global - pressAt);
        EXPECT_EQ(form->LastDragCursor, global);
    }
    // A right-button release ends the drag too.
    const QPoint end(1500, 900);
    form->PointerRelease(QPoint(0, 0), Qt::RightButton, Qt::NoButton, Qt::NoModifier, &end);
    EXPECT_FALSE(form->Dragging);
    const QPoint after(10, 10);
    form->PointerMove(QPoint(0, 0), Qt::NoButton, Qt::NoModifier, &after);
    EXPECT_EQ(form->pos(), end - pressAt);
}

TEST_F(FormTest, OnlyLeftPressesOnTheSkinOrTheDownloadIconStartADrag) {
    server.Script({testsupport::Hold()});
    Make();
    form->Addres->SetCaption(QStringLiteral("http://a.example/"));
    form->Addres->SetVisible(true);
    const struct {
        QPoint point;
        Qt::MouseButton button;
        bool drags;
    } cases[] = {
        {{200, 100}, Qt::LeftButton, true},
        {{200, 100}, Qt::RightButton, false},
        {{356, 394}, Qt::LeftButton, true},   // the disabled download hot spot
        {{365, 352}, Qt::LeftButton, false},  // the address label
        {{578, 40}, Qt::LeftButton, false},   // the close button's hot spot
        {{300, 160}, Qt::LeftButton, false},  // the banner
    };
    for (const auto& c : cases) {
        form->PointerPress(c.point, c.button, c.button, Qt::NoModifier, false);
        EXPECT_EQ(form->Dragging, c.drags) << c.point.x() << "," << c.point.y();
        form->PointerRelease(c.point, c.button, Qt::NoButton, Qt::NoModifier);
        EXPECT_FALSE(form->Dragging);
    }
}

TEST_F(FormTest, HoverHelpShowsTheIconsPersianText) {
    server.Script({testsupport::Hold()});
    Make();
    const struct {
        TControl* control;
        const char* text;
    } cases[] = {
        {form->Image2.get(), "خروج از برنامه "},
        {form->Image10.get(), "جستوجو براي آدرس جديد"},
        {form->Image9.get(), "چت با مدير سايت از طريق ياهو"},
        {form->Image8.get(), "درباره Vashelo"},
        {form->Image6.get(), "بروزرساني مجدد آدرس وب سايت"},
        {form->Image5.get(), "رفتن به آدرس جديد وب سايت"},
        {form->Image4.get(), "ارسال ايميل به مدير سايت"},
    };
    for (const auto& c : cases) {
        Move(QPoint(200, 100));
        EXPECT_EQ(form->staticbar->Caption(), QString()) << c.text;
        Move(Center(*c.control));
        EXPECT_EQ(form->staticbar->Caption(), QString::fromUtf8(c.text));
        EXPECT_EQ(form->staticbar->Left() + form->staticbar->Width(), 296);
    }
    // Straight from the e-mail icon onto the go-to-site icon: leave runs first.
    Move(Center(*form->Image4));
    Move(Center(*form->Image5));
    EXPECT_EQ(form->staticbar->Caption(), QString::fromUtf8("رفتن به آدرس جديد وب سايت"));
    // The social page leaves a cleared line as it is; so does the download icon.
    Move(Center(*form->Image7));
    EXPECT_EQ(form->staticbar->Caption(), QString());
    Move(QPoint(356, 394));
    EXPECT_EQ(form->staticbar->Caption(), QString());
    // Leaving the window clears the line.
    Move(Center(*form->Image6));
    form->PointerLeave();
    EXPECT_EQ(form->staticbar->Caption(), QString());
}

TEST_F(FormTest, NoHelpTextChangesDuringADrag) {
    server.Script({testsupport::Hold()});
    Make();
    Move(Center(*form->Image4));
    const QString before = form->staticbar->Caption();
    Move(QPoint(200, 100));
    form->PointerPress(QPoint(200, 100), Qt::LeftButton, Qt::LeftButton, Qt::NoModifier, false);
    for (TControl* over : {form->Image4.get(), form->Image5.get(), form->Image2.get()})
        form->PointerMove(Center(*over), Qt::LeftButton, Qt::NoModifier);
    EXPECT_EQ(form->staticbar->Caption(), QString());
    EXPECT_FALSE(before.isEmpty());
    form->PointerRelease(QPoint(200, 100), Qt::LeftButton, Qt::NoButton, Qt::NoModifier);
}

TEST_F(FormTest, IconCommandsOpenTheirLinks) {
    server.Script({testsupport::Hold()});
    Make();
    const struct {
        TControl* control;
        std::vector<std::string> links;
    } cases[] = {
        {form->Image4.get(), {vashelo::AdminMailLink}},
        {form->Image9.get(), {vashelo::AdminChatLink}},
        {form->Image7.get(), {vashelo::FanPageLink, vashelo::TwitterLink}},
        {form->Image8.get(), {vashelo::DesignerChatLink, vashelo::DesignerSiteLink}},
        // No address yet: the go-to-site icon, the address label and the banner do nothing.
        {form->Image5.get(), {}},
        {form->Banner.get(), {}},
        {form->Image3.get(), {}},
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

TEST_F(FormTest, AddressAndBannerOpenWhatTheFileGave) {
    server.Handle([](const testsupport::Request& request) -> testsupport::Reply {
        if (request.Target() == "/vashelo/kelmora/1.fgp")
            return {testsupport::Send(HttpOk("http://new.example/\na\nb\nc\nhttps://ads.example/x\n"))};
        return {testsupport::Send("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n")};
    });
    Make();
    WaitIdle();
    EXPECT_EQ(opened, std::vector<std::string>{"http://new.example/\n"});
    for (TControl* control : {static_cast<TControl*>(form->Image5.get()),
                              static_cast<TControl*>(form->Addres.get())}) {
        opened.clear();
        Click(Center(*control));
        EXPECT_EQ(opened, std::vector<std::string>{"http://new.example/\n"});
    }
    opened.clear();
    Click(Center(*form->Banner));
    EXPECT_EQ(opened, std::vector<std::string>{"https://ads.example/x\n"});
    // The unbound download icon opens nothing even now.
    opened.clear();
    Click(QPoint(356, 394));
    EXPECT_TRUE(opened.empty());
}

TEST_F(FormTest, RefreshDuringARunHidesTheLabelsAndStartsNoSecondRun) {
    server.ScriptSequence({{testsupport::Send(HttpOk("http://a.example/\n"))},
                           {testsupport::Send("HTTP/1.1 404 Not Found\r\n\r\n")},
                           {testsupport::Hold()}});
    Make();
    ASSERT_TRUE(QTest::qWaitFor([&] { return server.Requests().size() >= 2; }, 10000));
    WaitIdle();
    ASSERT_TRUE(form->Addres->Visible());
    Click(Center(*form->Image6));  // a new run, held by the server
    // The run hands its changes to this thread: wait with the event loop running.
    ASSERT_TRUE(QTest::qWaitFor([&] { return server.Requests().size() >= 3; }, 5000));
    ASSERT_TRUE(form->Lookup().Busy());
    QTest::qWait(20);
    Click(Center(*form->Image10));
    QTest::qWait(100);
    EXPECT_EQ(server.Requests().size(), 3u);
    for (TControl* label : {form->AdminLine1.get(), form->AdminLine2.get(), form->AdminLine3.get(),
                            form->Addres.get()})
        EXPECT_FALSE(label->Visible());
    EXPECT_TRUE(form->erorr1->Visible());
    EXPECT_EQ(form->erorr1->Caption(), QStringLiteral("Are searching..."));
    EXPECT_EQ(form->erorr1->Left(), 122);
    EXPECT_EQ(form->erorr2->Left(), 410);
}

TEST_F(FormTest, HintShowsAfterThePauseAndGoesAfterItsTime) {
    server.Script({testsupport::Hold()});
    Make();
    form->activateWindow();
    if (!QTest::qWaitForWindowActive(form.get(), 1000)) GTEST_SKIP() << "no active window here";
    Move(Center(*form->Image6));
    QTest::qWait(300);
    EXPECT_FALSE(form->HintShowing());
    ASSERT_TRUE(QTest::qWaitFor([&] { return form->HintShowing(); }, 600));
    auto* tip = qApp->findChild<QLabel*>(QStringLiteral("vashelo_hint"));
    for (QWidget* widget : QApplication::topLevelWidgets())
        if (widget->objectName() == QLatin1String("vashelo_hint")) tip = static_cast<QLabel*>(widget);
    ASSERT_NE(tip, nullptr);
    EXPECT_TRUE(tip->isVisible());
    EXPECT_EQ(tip->text(), QStringLiteral("تازه سازی"));
    // Straight onto another hinted icon: its hint at once.
    Move(Center(*form->Image8));
    EXPECT_TRUE(form->HintShowing());
    EXPECT_EQ(tip->text(), QStringLiteral("درباره"));
    QTest::qWait(2300);
    EXPECT_TRUE(form->HintShowing());
    ASSERT_TRUE(QTest::qWaitFor([&] { return !form->HintShowing(); }, 600));
    EXPECT_FALSE(tip->isVisible());
    // The social page's hint never shows; a press hides a showing tip.
    Move(Center(*form->Image7));
    QTest::qWait(700);
    EXPECT_FALSE(form->HintShowing());
    Move(Center(*form->Image4));
    ASSERT_TRUE(QTest::qWaitFor([&] { return form->HintShowing(); }, 1000));
    form->PointerPress(Center(*form->Image4), Qt::RightButton, Qt::RightButton, Qt::NoModifier,
                       false);
    EXPECT_FALSE(form->HintShowing());
    form->PointerRelease(Center(*form->Image4), Qt::RightButton, Qt::NoButton, Qt::NoModifier);
}

TEST_F(FormTest, CloseDeletesBothCacheFiles) {
    server.Script({testsupport::Send(HttpOk("http://a.example/\n"))});
    Make();
    WaitIdle();
    ASSERT_TRUE(std::filesystem::exists("3421.fgp"));
    ASSERT_TRUE(std::filesystem::exists("ban5.jpg"));
    Click(Center(*form->Image2));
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

class BannerTest : public FormTest {
protected:
    void SetUp() override {
        FormTest::SetUp();
        server.Script({testsupport::Hold()});
        Make();
    }
    // The window as drawn, in client coordinates.
    QImage Face() { return form->grab().toImage().convertToFormat(QImage::Format_RGB32); }
    bool Load(const QByteArray& bytes, const std::string& name = "ban5.jpg") {
        WriteFile(name, bytes);
        return form->LoadBannerPicture(name);
    }
};

TEST_F(BannerTest, ShownAtItsOwnSizeFromTheBoxCornerAndClippedToTheBox) {
    const QImage skin = Face();
    const struct {
        int width, height;
    } sizes[] = {{473, 65}, {800, 120}, {100, 30}};
    for (auto [width, height] : sizes) {
        const QByteArray jpeg = MakeJpeg(width, height);
        ASSERT_TRUE(Load(jpeg)) << width;
        const QImage face = Face();
        // Only the part the box shows is decoded.
        const QImage picture = form->Banner->Picture();
        ASSERT_EQ(picture.size(), QSize(std::min(width, 473), std::min(height, 65)));
        // Its top-left part, unscaled: the same pixels as a whole decode there.
        const QImage whole = QImage::fromData(jpeg, "jpeg");
        for (QPoint p : {QPoint(0, 0), QPoint(picture.width() - 1, picture.height() - 1),
                         QPoint(picture.width() / 2, picture.height() / 3)})
            EXPECT_LT(std::abs(qRed(picture.pixel(p)) - qRed(whole.pixel(p))) +
                          std::abs(qGreen(picture.pixel(p)) - qGreen(whole.pixel(p))),
                      12)
                << width << "x" << height << " at " << p.x() << "," << p.y();
        for (int y = 130; y < 210; ++y)
            for (int x = 90; x < 580; ++x) {
                const bool inBox = x >= 97 && x < 97 + 473 && y >= 137 && y < 137 + 65;
                const bool inPicture = inBox && x - 97 < width && y - 137 < height;
                const QRgb expected = inPicture ? picture.pixel(x - 97, y - 137) : skin.pixel(x, y);
                ASSERT_EQ(face.pixel(x, y), expected) << width << "x" << height << " at " << x
                                                      << "," << y;
            }
    }
}

TEST_F(BannerTest, PicturesThatFailToLoadKeepThePreviousBanner) {
    ASSERT_TRUE(Load(MakeJpeg(473, 65)));
    const QImage good = form->Banner->Picture();
    const QByteArray jpeg = MakeJpeg(473, 65);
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
        EXPECT_EQ(form->Banner->Picture(), good) << c.name;
    }
    EXPECT_FALSE(form->LoadBannerPicture("missing.jpg"));
    EXPECT_EQ(form->Banner->Picture(), good);
}

TEST_F(BannerTest, DamagedAndProgressivePicturesShowAsFarAsTheyDecode) {
    const QByteArray jpeg = MakeJpeg(473, 65);
    ASSERT_TRUE(Load(jpeg.left(jpeg.size() / 2)));
    const QImage truncated = form->Banner->Picture();
    ASSERT_EQ(truncated.size(), QSize(473, 65));
    // The top rows arrived intact.
    const QImage whole = QImage::fromData(jpeg, "jpeg").convertToFormat(QImage::Format_RGB32);
    int close = 0;
    for (int x = 0; x < 473; ++x)
        close += std::abs(qRed(truncated.pixel(x, 2)) - qRed(whole.pixel(x, 2))) < 8;
    EXPECT_GT(close, 460);

    ASSERT_TRUE(Load(MakeJpeg(300, 40, true)));
    EXPECT_EQ(form->Banner->Picture().size(), QSize(300, 40));
}

TEST_F(BannerTest, KeyColouredBannerPixelsAreCutOutOfTheWindow) {
    // A YCbCr JPEG never decodes to the key exactly, so the key picture is put in directly;
    // the load afterwards must give the window its face back.
    QImage keyed(473, 65, QImage::Format_RGB32);
    keyed.fill(QColor(20, 30, 40));
    for (int y = 10; y < 30; ++y)
        for (int x = 50; x < 150; ++x) keyed.setPixel(x, y, 0xffff00ff);
    form->Banner->SetPicture(keyed);
    form->UpdateShape();
    for (QPoint p : {QPoint(50, 10), QPoint(149, 29), QPoint(100, 20)})
        EXPECT_FALSE(form->mask().contains(QPoint(97, 137) + p)) << p.x() << "," << p.y();
    for (QPoint p : {QPoint(49, 10), QPoint(150, 29), QPoint(100, 30)})
        EXPECT_TRUE(form->mask().contains(QPoint(97, 137) + p)) << p.x() << "," << p.y();
    ASSERT_TRUE(Load(MakeJpeg(473, 65)));
    EXPECT_TRUE(form->mask().contains(QPoint(97 + 100, 137 + 20)));
}

TEST_F(FormTest, PressAndReleaseOnDifferentIconsOrADoubleClickOpenNothingExtra) {
    server.Script({testsupport::Hold()});
    Make();
    const QPoint mail = Center(*form->Image4), chat = Center(*form->Image9);
    form->PointerPress(mail, Qt::LeftButton, Qt::LeftButton, Qt::NoModifier, false);
    form->PointerRelease(chat, Qt::LeftButton, Qt::NoButton, Qt::NoModifier);
    EXPECT_TRUE(opened.empty());
    form->PointerPress(mail, Qt::LeftButton, Qt::LeftButton, Qt::NoModifier, false);
    form->PointerRelease(mail, Qt::LeftButton, Qt::NoButton, Qt::NoModifier);
    form->PointerPress(mail, Qt::LeftButton, Qt::LeftButton, Qt::NoModifier, true);
    form->PointerRelease(mail, Qt::LeftButton, Qt::NoButton, Qt::NoModifier);
    EXPECT_EQ(opened, std::vector<std::string>{vashelo::AdminMailLink});
}

TEST_F(FormTest, EscapeEnterAndSpaceEndTheProgramOtherKeysDoNothing) {
    server.Script({testsupport::Hold()});
    Make();
    int ends = 0;
    form->SetEndProgramForTesting([&] { ++ends; });
    const struct {
        Qt::Key key;
        Qt::KeyboardModifiers modifiers;
        bool ends;
    } cases[] = {
        {Qt::Key_Escape, Qt::NoModifier, true},      {Qt::Key_Return, Qt::NoModifier, true},
        {Qt::Key_Enter, Qt::KeypadModifier, true},   {Qt::Key_Space, Qt::NoModifier, true},
        {Qt::Key_Escape, Qt::ControlModifier, false}, {Qt::Key_Escape, Qt::ShiftModifier, false},
        {Qt::Key_Return, Qt::AltModifier, false},    {Qt::Key_Tab, Qt::NoModifier, false},
        {Qt::Key_Left, Qt::NoModifier, false},       {Qt::Key_Down, Qt::NoModifier, false},
        {Qt::Key_A, Qt::NoModifier, false},          {Qt::Key_F4, Qt::NoModifier, false},
    };
    for (const auto& c : cases) {
        ends = 0;
        QTest::keyClick(form->Button1, c.key, c.modifiers);
        EXPECT_EQ(ends, c.ends ? 1 : 0) << QKeySequence(c.key | c.modifiers).toString().toStdString();
        EXPECT_TRUE(form->Button1->hasFocus() || !form->isActiveWindow());
    }
    // Nothing closed the window.
    EXPECT_TRUE(form->isVisible());
}

}  // namespace
