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
#include <QTest>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/scratch_folder.h"
#include "tests/support/scripted_server.h"
#include "tests/support/skip.h"
#include "ui/main_window.h"

namespace {

using namespace std::chrono_literals;
using platform::Control;
using vashelo::MainWindow;

using testsupport::HttpOk;

class MainWindowTest : public ::testing::Test {
protected:
    void TearDown() override { form.reset(); }

    void Make() {
        form = std::make_unique<MainWindow>([this](std::string_view link) {
            opened.emplace_back(link);
            return true;
        });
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

    testsupport::ScriptedServer server;
    testsupport::ScratchFolder folder{server.port()};
    std::vector<std::string> opened;
    std::unique_ptr<MainWindow> form;
};

struct LayoutRow {
    const char* name;
    QRect box;
    bool visible, enabled;
    Qt::CursorShape cursor;
    const char* hint;
    bool showHint;
};

TEST_F(MainWindowTest, WindowAndControlsFollowTheLayout) {
    server.Script({testsupport::Hold()});
    Make();
    EXPECT_EQ(form->geometry(), QRect(327, 59, 599, 417));
    EXPECT_EQ(form->windowTitle(), QStringLiteral("Vashelo kelmora"));
    EXPECT_TRUE(form->windowFlags() & Qt::FramelessWindowHint);

    const Qt::CursorShape hand = Qt::PointingHandCursor, arrow = Qt::ArrowCursor;
    const LayoutRow rows[] = {
        {"skin", {0, 0, 599, 414}, true, true, arrow, "", false},
        {"downloadIcon", {344, 382, 25, 25}, true, false, hand, "", false},
        {"closeIcon", {560, 24, 39, 43}, true, true, hand, "خروج", true},
        {"mailIcon", {384, 380, 25, 29}, true, true, hand, "ایمیل مدیر", true},
        {"siteIcon", {415, 375, 31, 32}, true, true, hand, "رفتن به سایت", true},
        {"refreshIcon", {448, 375, 33, 34}, true, true, hand, "تازه سازی", true},
        {"socialIcon", {486, 375, 28, 34}, true, true, hand, "فیسبوک", false},
        {"aboutIcon", {520, 375, 28, 34}, true, true, hand, "درباره", true},
        {"chatIcon", {554, 377, 29, 32}, true, true, hand, "چت با مدیر", true},
        {"searchIcon", {554, 337, 29, 32}, true, true, hand, "جستوجو", true},
        {"messageLine1", {24, 255, 272, 14}, false, true, arrow, "", false},
        {"messageLine2", {24, 275, 272, 14}, false, true, arrow, "", false},
        {"messageLine3", {24, 295, 272, 14}, false, true, arrow, "", false},
    };
    const auto& controls = form->Controls();
    std::vector<QString> order;
    for (Control* control : controls) order.push_back(control->Name());
    EXPECT_EQ(order, (std::vector<QString>{"skin", "downloadIcon", "closeIcon", "mailIcon",
                                           "siteIcon", "refreshIcon", "socialIcon", "aboutIcon",
                                           "chatIcon", "searchIcon", "messageLine1", "messageLine2",
                                           "messageLine3", "address", "statusLine",
                                           "messageIndicator", "addressIndicator", "Banner"}));
    for (const LayoutRow& row : rows) {
        auto it = std::find_if(controls.begin(), controls.end(),
                               [&](Control* c) { return c->Name() == QLatin1String(row.name); });
        ASSERT_NE(it, controls.end()) << row.name;
        Control* c = *it;
        EXPECT_EQ(c->Bounds(), row.box) << row.name;
        EXPECT_EQ(c->Visible(), row.visible) << row.name;
        EXPECT_EQ(c->Enabled(), row.enabled) << row.name;
        EXPECT_EQ(c->Cursor(), row.cursor) << row.name;
        EXPECT_EQ(c->Hint(), QString::fromUtf8(row.hint)) << row.name;
        EXPECT_EQ(c->ShowHint(), row.showHint) << row.name;
    }
    EXPECT_EQ(form->Banner->Bounds(), QRect(97, 137, 473, 65));
    EXPECT_EQ(form->Banner->Cursor(), Qt::PointingHandCursor);
    EXPECT_EQ(form->AddressLabel->Cursor(), Qt::PointingHandCursor);
    EXPECT_EQ(form->AddressLabel->Font().pixelSize(), 12);
    EXPECT_TRUE(form->AddressLabel->Font().bold());
    EXPECT_EQ(form->MessageLine1->Font().pixelSize(), 12);
    EXPECT_EQ(form->MessageLine1->Color(), QColor(255, 255, 255));
    EXPECT_EQ(form->MessageIndicator->Font().pixelSize(), 11);
    EXPECT_TRUE(form->MessageIndicator->Font().bold());
    EXPECT_EQ(form->AddressIndicator->Color(), QColor(0, 0, 0));
    EXPECT_EQ(form->EndingKeysButton->geometry(), QRect(198, 80, 0, 0));
    EXPECT_EQ(form->EndingKeysButton->text(), QStringLiteral("Button1"));
    // The skin is the face: corner pixels and the three bottom rows are cut out.
    const QRegion shape = form->mask();
    for (QPoint key : {QPoint(0, 0), QPoint(4, 0), QPoint(0, 4), QPoint(598, 0), QPoint(594, 0),
                       QPoint(0, 413), QPoint(598, 413), QPoint(0, 414), QPoint(300, 416)})
        EXPECT_FALSE(shape.contains(key)) << key.x() << "," << key.y();
    for (QPoint face : {QPoint(5, 0), QPoint(1, 4), QPoint(300, 200), QPoint(300, 413)})
        EXPECT_TRUE(shape.contains(face)) << face.x() << "," << face.y();
}

TEST_F(MainWindowTest, StatusLineKeepsItsRightEdgeAndIndicatorsTheirLeftEdge) {
    server.Script({testsupport::Hold()});
    Make();
    EXPECT_EQ(form->StatusLine->Left() + form->StatusLine->Width(), 296);
    EXPECT_GT(form->StatusLine->Width(), 0);  // an empty caption measures as one space
    for (const char* caption : {"x", "a much longer caption", "خروج از برنامه "}) {
        form->StatusLine->SetCaption(QString::fromUtf8(caption));
        EXPECT_EQ(form->StatusLine->Left() + form->StatusLine->Width(), 296) << caption;
    }
    const int narrow = form->AddressLabel->Width();
    form->AddressLabel->SetCaption(QStringLiteral("http://kelmora.example/\n"));
    EXPECT_EQ(form->AddressLabel->Left(), 359);
    EXPECT_GT(form->AddressLabel->Width(), narrow);
    form->MessageLine1->SetCaption(QString(300, u'w'));
    EXPECT_EQ(form->MessageLine1->Bounds(), QRect(24, 255, 272, 14));
}

TEST_F(MainWindowTest, DragMovesTheWindowWithThePressedPointUnderThePointer) {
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
    }
    // A right-button release ends the drag too.
    const QPoint end(1500, 900);
    form->PointerRelease(QPoint(0, 0), Qt::RightButton, Qt::NoButton, Qt::NoModifier, &end);
    EXPECT_FALSE(form->Dragging);
    const QPoint after(10, 10);
    form->PointerMove(QPoint(0, 0), Qt::NoButton, Qt::NoModifier, &after);
    EXPECT_EQ(form->pos(), end - pressAt);
}

TEST_F(MainWindowTest, OnlyLeftPressesOnTheSkinOrTheDownloadIconStartADrag) {
    server.Script({testsupport::Hold()});
    Make();
    form->AddressLabel->SetCaption(QStringLiteral("http://a.example/"));
    form->AddressLabel->SetVisible(true);
    const struct {
        QPoint point;
        Qt::MouseButton button;
        bool drags;
    } cases[] = {
        {{200, 100}, Qt::LeftButton, true},  {{200, 100}, Qt::RightButton, false},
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

TEST_F(MainWindowTest, HoverHelpShowsTheIconsPersianText) {
    server.Script({testsupport::Hold()});
    Make();
    const struct {
        Control* control;
        const char* text;
    } cases[] = {
        {form->CloseIcon.get(), "خروج از برنامه "},
        {form->SearchIcon.get(), "جستوجو براي آدرس جديد"},
        {form->ChatIcon.get(), "چت با مدير سايت از طريق ياهو"},
        {form->AboutIcon.get(), "درباره Vashelo"},
        {form->RefreshIcon.get(), "بروزرساني مجدد آدرس وب سايت"},
        {form->SiteIcon.get(), "رفتن به آدرس جديد وب سايت"},
        {form->MailIcon.get(), "ارسال ايميل به مدير سايت"},
    };
    for (const auto& c : cases) {
        Move(QPoint(200, 100));
        EXPECT_EQ(form->StatusLine->Caption(), QString()) << c.text;
        Move(Center(*c.control));
        EXPECT_EQ(form->StatusLine->Caption(), QString::fromUtf8(c.text));
        EXPECT_EQ(form->StatusLine->Left() + form->StatusLine->Width(), 296);
    }
    // Straight from the e-mail icon onto the go-to-site icon: leave runs first.
    Move(Center(*form->MailIcon));
    Move(Center(*form->SiteIcon));
    EXPECT_EQ(form->StatusLine->Caption(), QString::fromUtf8("رفتن به آدرس جديد وب سايت"));
    // The social page leaves a cleared line as it is; so does the download icon.
    Move(Center(*form->SocialIcon));
    EXPECT_EQ(form->StatusLine->Caption(), QString());
    Move(QPoint(356, 394));
    EXPECT_EQ(form->StatusLine->Caption(), QString());
    // Leaving the window clears the line.
    Move(Center(*form->RefreshIcon));
    form->PointerLeave();
    EXPECT_EQ(form->StatusLine->Caption(), QString());
}

TEST_F(MainWindowTest, NoHelpTextChangesDuringADrag) {
    server.Script({testsupport::Hold()});
    Make();
    Move(Center(*form->MailIcon));
    const QString before = form->StatusLine->Caption();
    Move(QPoint(200, 100));
    form->PointerPress(QPoint(200, 100), Qt::LeftButton, Qt::LeftButton, Qt::NoModifier, false);
    for (Control* over : {form->MailIcon.get(), form->SiteIcon.get(), form->CloseIcon.get()})
        form->PointerMove(Center(*over), Qt::LeftButton, Qt::NoModifier);
    EXPECT_EQ(form->StatusLine->Caption(), QString());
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
        {form->MailIcon.get(), {vashelo::AdminMailLink}},
        {form->ChatIcon.get(), {vashelo::AdminChatLink}},
        {form->SocialIcon.get(), {vashelo::FanPageLink, vashelo::TwitterLink}},
        {form->AboutIcon.get(), {vashelo::DesignerChatLink, vashelo::DesignerSiteLink}},
        // No address yet: the go-to-site icon, the address label and the banner do nothing.
        {form->SiteIcon.get(), {}},
        {form->Banner.get(), {}},
        {form->DownloadIcon.get(), {}},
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

TEST_F(MainWindowTest, AddressAndBannerOpenWhatTheFileGave) {
    server.Handle([](const testsupport::Request& request) -> testsupport::Reply {
        if (request.Target() == "/vashelo/kelmora/1.fgp")
            return {
                testsupport::Send(HttpOk("http://new.example/\na\nb\nc\nhttps://ads.example/x\n"))};
        return {testsupport::Send("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n")};
    });
    Make();
    WaitIdle();
    // Each link without its line end, which the label keeps.
    EXPECT_EQ(opened, std::vector<std::string>{"http://new.example/"});
    EXPECT_EQ(form->AddressLabel->Caption(), QStringLiteral("http://new.example/\n"));
    for (Control* control : {static_cast<Control*>(form->SiteIcon.get()),
                             static_cast<Control*>(form->AddressLabel.get())}) {
        opened.clear();
        Click(Center(*control));
        EXPECT_EQ(opened, std::vector<std::string>{"http://new.example/"});
    }
    opened.clear();
    Click(Center(*form->Banner));
    EXPECT_EQ(opened, std::vector<std::string>{"https://ads.example/x"});
    // The unbound download icon opens nothing even now.
    opened.clear();
    Click(QPoint(356, 394));
    EXPECT_TRUE(opened.empty());
}

TEST_F(MainWindowTest, RefreshDuringARunHidesTheLabelsAndStartsNoSecondRun) {
    server.ScriptSequence({{testsupport::Send(HttpOk("http://a.example/\n"))},
                           {testsupport::Send("HTTP/1.1 404 Not Found\r\n\r\n")},
                           {testsupport::Hold()}});
    Make();
    ASSERT_TRUE(QTest::qWaitFor([&] { return server.Requests().size() >= 2; }, 10000));
    WaitIdle();
    ASSERT_TRUE(form->AddressLabel->Visible());
    Click(Center(*form->RefreshIcon));  // a new run, held by the server
    // The run hands its changes to this thread: wait with the event loop running.
    ASSERT_TRUE(QTest::qWaitFor([&] { return server.Requests().size() >= 3; }, 5000));
    ASSERT_TRUE(form->Lookup().Busy());
    QTest::qWait(20);
    Click(Center(*form->SearchIcon));
    QTest::qWait(100);
    EXPECT_EQ(server.Requests().size(), 3u);
    for (Control* label : {form->MessageLine1.get(), form->MessageLine2.get(),
                           form->MessageLine3.get(), form->AddressLabel.get()})
        EXPECT_FALSE(label->Visible());
    EXPECT_TRUE(form->MessageIndicator->Visible());
    EXPECT_EQ(form->MessageIndicator->Caption(), QStringLiteral("Are searching..."));
    EXPECT_EQ(form->MessageIndicator->Left(), 122);
    EXPECT_EQ(form->AddressIndicator->Left(), 410);
}

TEST_F(MainWindowTest, HintShowsAfterThePauseAndGoesAfterItsTime) {
    server.Script({testsupport::Hold()});
    Make();
    form->activateWindow();
    if (!QTest::qWaitForWindowActive(form.get(), 1000))
        VASHELO_SKIP_FOR_LACK_OF("an active window");
    Move(Center(*form->RefreshIcon));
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
    Move(Center(*form->AboutIcon));
    EXPECT_TRUE(form->HintShowing());
    EXPECT_EQ(tip->text(), QStringLiteral("درباره"));
    QTest::qWait(2300);
    EXPECT_TRUE(form->HintShowing());
    ASSERT_TRUE(QTest::qWaitFor([&] { return !form->HintShowing(); }, 600));
    EXPECT_FALSE(tip->isVisible());
    // The social page's hint never shows; a press hides a showing tip.
    Move(Center(*form->SocialIcon));
    QTest::qWait(700);
    EXPECT_FALSE(form->HintShowing());
    Move(Center(*form->MailIcon));
    ASSERT_TRUE(QTest::qWaitFor([&] { return form->HintShowing(); }, 1000));
    form->PointerPress(Center(*form->MailIcon), Qt::RightButton, Qt::RightButton, Qt::NoModifier,
                       false);
    EXPECT_FALSE(form->HintShowing());
    form->PointerRelease(Center(*form->MailIcon), Qt::RightButton, Qt::NoButton, Qt::NoModifier);
}

TEST_F(MainWindowTest, CloseDeletesBothCacheFiles) {
    server.Script({testsupport::Send(HttpOk("http://a.example/\n"))});
    Make();
    WaitIdle();
    ASSERT_TRUE(std::filesystem::exists("3421.fgp"));
    ASSERT_TRUE(std::filesystem::exists("ban5.jpg"));
    Click(Center(*form->CloseIcon));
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
    const struct { int width, height; } sizes[] = {{473, 65}, {800, 120}, {100, 30}};
    for (auto [width, height] : sizes) {
        const QByteArray jpeg = MakeJpeg(width, height);
        ASSERT_TRUE(Load(jpeg)) << width;
        const QImage face = Face();
        // Only the part the box shows is decoded.
        const QImage picture = form->Banner->Image();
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
                ASSERT_EQ(face.pixel(x, y), expected)
                    << width << "x" << height << " at " << x << "," << y;
            }
    }
}

TEST_F(BannerTest, PicturesThatFailToLoadKeepThePreviousBanner) {
    ASSERT_TRUE(Load(MakeJpeg(473, 65)));
    const QImage good = form->Banner->Image();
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
        EXPECT_EQ(form->Banner->Image(), good) << c.name;
    }
    EXPECT_FALSE(LoadFile("missing.jpg"));
    EXPECT_EQ(form->Banner->Image(), good);
}

TEST_F(BannerTest, DamagedAndProgressivePicturesShowAsFarAsTheyDecode) {
    const QByteArray jpeg = MakeJpeg(473, 65);
    ASSERT_TRUE(Load(jpeg.left(jpeg.size() / 2)));
    const QImage truncated = form->Banner->Image();
    ASSERT_EQ(truncated.size(), QSize(473, 65));
    // The top rows arrived intact.
    const QImage whole = QImage::fromData(jpeg, "jpeg").convertToFormat(QImage::Format_RGB32);
    int close = 0;
    for (int x = 0; x < 473; ++x)
        close += std::abs(qRed(truncated.pixel(x, 2)) - qRed(whole.pixel(x, 2))) < 8;
    EXPECT_GT(close, 460);

    ASSERT_TRUE(Load(MakeJpeg(300, 40, true)));
    EXPECT_EQ(form->Banner->Image().size(), QSize(300, 40));
}

TEST_F(BannerTest, KeyColouredBannerPixelsAreCutOutOfTheWindow) {
    // A YCbCr JPEG never decodes to the key exactly, so the key picture is put in directly;
    // the load afterwards must give the window its face back.
    QImage keyed(473, 65, QImage::Format_RGB32);
    keyed.fill(QColor(20, 30, 40));
    for (int y = 10; y < 30; ++y)
        for (int x = 50; x < 150; ++x) keyed.setPixel(x, y, 0xffff00ff);
    form->Banner->SetImage(keyed);
    form->UpdateShape();
    for (QPoint p : {QPoint(50, 10), QPoint(149, 29), QPoint(100, 20)})
        EXPECT_FALSE(form->mask().contains(QPoint(97, 137) + p)) << p.x() << "," << p.y();
    for (QPoint p : {QPoint(49, 10), QPoint(150, 29), QPoint(100, 30)})
        EXPECT_TRUE(form->mask().contains(QPoint(97, 137) + p)) << p.x() << "," << p.y();
    ASSERT_TRUE(Load(MakeJpeg(473, 65)));
    EXPECT_TRUE(form->mask().contains(QPoint(97 + 100, 137 + 20)));
}

TEST_F(MainWindowTest, PressAndReleaseOnDifferentIconsOrADoubleClickOpenNothingExtra) {
    server.Script({testsupport::Hold()});
    Make();
    const QPoint mail = Center(*form->MailIcon), chat = Center(*form->ChatIcon);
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
        QTest::keyClick(form->EndingKeysButton, c.key, c.modifiers);
        EXPECT_EQ(ends, c.ends ? 1 : 0)
            << QKeySequence(c.key | c.modifiers).toString().toStdString();
        EXPECT_TRUE(form->EndingKeysButton->hasFocus() || !form->isActiveWindow());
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
    form =
        std::make_unique<MainWindow>([](std::string_view) { return true; }, platform::HttpLimits{},
                                     lookup::DownloadLimits{}, MainWindow::FirstRun::None);
    form->Show();
    QTest::qWait(500);
    EXPECT_EQ(server.Connections(), 0);
    EXPECT_FALSE(form->Lookup().Busy());
    EXPECT_FALSE(std::filesystem::exists(folder.Path() / lookup::AddressFileName));
    form->SearchAgain();
    WaitIdle();
    EXPECT_TRUE(server.WaitForRequests(1, 0ms));
    EXPECT_EQ(form->AddressLabel->Caption(), QStringLiteral("http://kelmora.example/\n"));
}

}  // namespace
