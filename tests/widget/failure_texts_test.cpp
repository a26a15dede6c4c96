// What the window tells a user about a lookup that found nothing: the reason on the status
// line, the full sentence as the indicators' shown hint and accessible description, the
// marking of the last verified address, and all of it gone once a later run finds the
// address. Outcomes go straight into LookupFinished, as a run hands them over. The events
// that announce the changes need a live bridge, which this platform has not: tests/e2e.
#include <gtest/gtest.h>
#include <time.h>

#include <QApplication>
#include <QFontInfo>
#include <QFontMetrics>
#include <QTest>
#include <cerrno>
#include <memory>
#include <vector>

#include "platform/gui/accessibility.h"
#include "platform/gui/label_text.h"
#include "tests/support/environment_guard.h"
#include "tests/support/scratch_folder.h"
#include "tests/support/skip.h"
#include "ui/failure_texts.h"
#include "ui/layout.h"
#include "ui/main_window.h"

namespace {

using lookup::FailureReason;
using lookup::LookupOutcome;
using lookup::ServerOutcome;
using platform::Control;
using vashelo::MainWindow;
namespace layout = vashelo::layout;

ServerOutcome Download(platform::HttpError error,
                       ServerOutcome::Download what = ServerOutcome::Download::AddressFile) {
    ServerOutcome server;
    server.server.written = "127.0.0.1:1";
    server.failure = ServerOutcome::Failure::Download;
    server.download = what;
    server.error = error;
    if (error == platform::HttpError::Connect) server.osErrno = ECONNREFUSED;
    if (error == platform::HttpError::Status) server.status = 404;
    return server;
}

ServerOutcome Signature(lookup::minisign::Verdict verdict) {
    ServerOutcome server;
    server.server.written = "mirror.example";
    server.failure = ServerOutcome::Failure::Signature;
    server.verdict = verdict;
    return server;
}

ServerOutcome OlderThanSeen() {
    ServerOutcome server;
    server.server.written = "mirror.example";
    server.failure = ServerOutcome::Failure::OlderThanSeen;
    return server;
}

LookupOutcome Failed(std::vector<ServerOutcome> servers) {
    LookupOutcome outcome;
    outcome.servers = std::move(servers);
    return outcome;
}

LookupOutcome Found() {
    LookupOutcome outcome;
    outcome.servers.emplace_back().server.written = "127.0.0.1:8080";
    outcome.found = true;
    return outcome;
}

std::chrono::sys_seconds At(std::chrono::year_month_day day, std::chrono::hours hour) {
    return std::chrono::sys_days(day) + hour;
}

// A run's outcome for each reason and what the status line then says.
struct ReasonRow {
    const char* name;
    FailureReason reason;
    LookupOutcome outcome;
    const char16_t* status;
};

std::vector<ReasonRow> ReasonRows() {
    using lookup::minisign::Verdict;
    using platform::HttpError;
    return {
        {"not signed", FailureReason::NotSigned,
         Failed({Download(HttpError::Connect), Signature(Verdict::BadSignature)}),
         u"فایل آدرس امضای معتبر سایت را نداشت"},
        {"signature missing", FailureReason::NotSigned,
         Failed({Download(HttpError::Status, ServerOutcome::Download::Signature)}),
         u"فایل آدرس امضای معتبر سایت را نداشت"},
        {"older than seen", FailureReason::OlderThanSeen, Failed({OlderThanSeen()}),
         u"فایل آدرس قدیمی\u200cتر از آخرین فایل دیده\u200cشده بود"},
        {"too old", FailureReason::TooOld, Failed({Signature(Verdict::TooOld)}),
         u"فایل آدرس بیش از حد قدیمی بود"},
        {"clock off", FailureReason::ClockOff, Failed({Signature(Verdict::FromTheFuture)}),
         u"ساعت رایانه یا تاریخ فایل آدرس نادرست است"},
        {"too slow", FailureReason::TooSlow,
         Failed({Download(HttpError::Timeout), Download(HttpError::TotalTime)}),
         u"پاسخ سرورها بیش از حد طول کشید"},
        {"unreachable", FailureReason::Unreachable,
         Failed({Download(HttpError::Connect), Download(HttpError::Status)}),
         u"هیچ سروری در دسترس نبود"},
    };
}

class FailureTextsTest : public ::testing::Test {
protected:
    void SetUp() override {
        form = std::make_unique<MainWindow>(
            folder.Network(), [](std::string_view) { return true; }, lookup::DownloadLimits{},
            MainWindow::FirstRun::None);
        form->Show();
        // As a failed run leaves them: both indicators shown, saying so.
        for (platform::Label* indicator : Indicators()) {
            indicator->SetCaption(QStringLiteral("Erorr"));
            indicator->SetVisible(true);
        }
    }
    void TearDown() override { form.reset(); }

    std::vector<platform::Label*> Indicators() {
        return {form->messageIndicator.get(), form->addressIndicator.get()};
    }
    static QString Description(Control& control) {
        return platform::AccessibleOf(control)->text(QAccessible::Description);
    }
    // The control's hint is shown, and read as its description.
    void ExpectExplained(Control& control, const QString& text) {
        SCOPED_TRACE(control.Name().toStdString());
        EXPECT_EQ(control.Hint(), text);
        EXPECT_TRUE(control.ShowHint());
        EXPECT_EQ(Description(control), text);
    }
    // As the layout made it: no hint shown, nothing described.
    void ExpectPlain(Control& control) {
        SCOPED_TRACE(control.Name().toStdString());
        EXPECT_TRUE(control.Hint().isEmpty());
        EXPECT_FALSE(control.ShowHint());
        EXPECT_TRUE(Description(control).isEmpty());
    }
    // The status line's text lies over the message panel: its right edge stays, its left
    // edge is not left of the panel's.
    void ExpectStatusFits() {
        const QString& text = form->statusLine->Caption();
        const int panelLeft = layout::Box(layout::ControlId::MessageLine1).left();
        const int right = layout::Box(layout::ControlId::StatusLine).right() + 1;
        EXPECT_LE(QFontMetrics(form->statusLine->Font()).horizontalAdvance(text),
                  vashelo::StatusRoom())
            << text.toStdString();
        EXPECT_EQ(form->statusLine->Left() + form->statusLine->Width(), right);
        EXPECT_GE(form->statusLine->Left(), panelLeft) << text.toStdString();
    }
    // The widths measured are Tahoma's, the font the window is drawn in.
    bool HasTahoma() {
        return QFontInfo(form->statusLine->Font()).family() == QStringLiteral("Tahoma");
    }

    testsupport::ScratchFolder folder{0};
    std::unique_ptr<MainWindow> form;
};

TEST_F(FailureTextsTest, EachReasonIsToldOnTheStatusLineAndByTheIndicatorsUntilAnAddressIsFound) {
    if (!HasTahoma()) VASHELO_SKIP_FOR_LACK_OF("Wine's Tahoma (fonts-wine)");
    EXPECT_EQ(vashelo::StatusRoom(), 272);
    std::vector<QString> sentences;
    for (const ReasonRow& row : ReasonRows()) {
        SCOPED_TRACE(row.name);
        // The table's outcome is one of this reason.
        ASSERT_EQ(lookup::ReasonOf(row.outcome), row.reason);
        const QString status = QString::fromUtf16(row.status);
        const QString sentence = vashelo::FailureTextOf(row.reason).sentence;
        EXPECT_EQ(vashelo::FailureTextOf(row.reason).status, status);
        EXPECT_GT(sentence.size(), status.size());

        form->LookupFinished(row.outcome);
        EXPECT_EQ(form->statusLine->Caption(), status);
        ExpectStatusFits();
        for (platform::Label* indicator : Indicators()) {
            ExpectExplained(*indicator, sentence);
            // What the indicators say stays as it was.
            EXPECT_EQ(indicator->Caption(), QStringLiteral("Erorr"));
        }
        ExpectPlain(*form->addressLabel);
        if (std::find(sentences.begin(), sentences.end(), sentence) == sentences.end())
            sentences.push_back(sentence);

        form->LookupFinished(Found());
        EXPECT_TRUE(form->statusLine->Caption().isEmpty());
        for (platform::Label* indicator : Indicators()) ExpectPlain(*indicator);
    }
    // One sentence for each reason, none told for another.
    EXPECT_EQ(sentences.size(), std::size_t(FailureReason::Unreachable) + 1);
}

TEST_F(FailureTextsTest, AReasonReplacesTheOneBeforeIt) {
    form->LookupFinished(ReasonRows().front().outcome);
    const LookupOutcome slow = Failed({Download(platform::HttpError::Timeout)});
    form->LookupFinished(slow);
    EXPECT_EQ(form->statusLine->Caption(), vashelo::FailureTextOf(FailureReason::TooSlow).status);
    for (platform::Label* indicator : Indicators())
        ExpectExplained(*indicator, vashelo::FailureTextOf(FailureReason::TooSlow).sentence);
}

TEST_F(FailureTextsTest, HoverHelpKeepsItsRulesAndAFoundAddressClearsOnlyAReason) {
    const QString unreachable = vashelo::FailureTextOf(FailureReason::Unreachable).status;
    const QPoint mail = form->mailIcon->Bounds().center();
    const QPoint bare(300, 100);
    const QString mailHelp = [&] {
        form->ShowStatusHelp(layout::ControlId::MailIcon);
        const QString help = form->statusLine->Caption();
        form->ClearStatusHelp();
        return help;
    }();
    ASSERT_FALSE(mailHelp.isEmpty());

    // A move over an icon shows its help in place of the reason; leaving clears the line.
    form->LookupFinished(ReasonRows().back().outcome);
    EXPECT_EQ(form->statusLine->Caption(), unreachable);
    form->PointerMove(mail, Qt::NoButton, Qt::NoModifier);
    EXPECT_EQ(form->statusLine->Caption(), mailHelp);
    form->PointerMove(bare, Qt::NoButton, Qt::NoModifier);
    EXPECT_TRUE(form->statusLine->Caption().isEmpty());

    // A run that finds the address while the pointer is on an icon leaves its help there.
    form->LookupFinished(ReasonRows().back().outcome);
    form->PointerMove(mail, Qt::NoButton, Qt::NoModifier);
    form->LookupFinished(Found());
    EXPECT_EQ(form->statusLine->Caption(), mailHelp);
    for (platform::Label* indicator : Indicators()) ExpectPlain(*indicator);
    form->PointerMove(bare, Qt::NoButton, Qt::NoModifier);
    EXPECT_TRUE(form->statusLine->Caption().isEmpty());

    // Neither does a found run clear what it did not put there.
    form->statusLine->SetCaption(mailHelp);
    form->LookupFinished(Found());
    EXPECT_EQ(form->statusLine->Caption(), mailHelp);
}

TEST_F(FailureTextsTest, TheLastVerifiedAddressIsMarkedWithItsSigningDay) {
    if (!HasTahoma()) VASHELO_SKIP_FOR_LACK_OF("Wine's Tahoma (fonts-wine)");
    // Noon in Greenwich: the same day in every time zone the test may run in.
    LookupOutcome outcome = ReasonRows().back().outcome;
    outcome.lastVerifiedSignedAt =
        At(std::chrono::year{2026} / std::chrono::December / 20, std::chrono::hours{12});
    const QString marking = QStringLiteral(u"آخرین آدرس تأییدشده (امضا: ۲۹ آذر ۱۴۰۵)");
    const QString both =
        marking + QStringLiteral(u"؛ ") + vashelo::FailureTextOf(FailureReason::Unreachable).status;
    const bool bothFit =
        QFontMetrics(form->statusLine->Font()).horizontalAdvance(both) <= vashelo::StatusRoom();

    form->LookupFinished(outcome);
    EXPECT_EQ(form->statusLine->Caption(), bothFit ? both : marking);
    ExpectStatusFits();
    const QString sentence = vashelo::LastVerifiedSentence(QDate(2026, 12, 20));
    EXPECT_TRUE(sentence.contains(QStringLiteral(u"آخرین آدرس تأییدشده")));
    EXPECT_TRUE(sentence.contains(QStringLiteral(u"۲۹ آذر ۱۴۰۵")));
    ExpectExplained(*form->addressLabel, sentence);
    // The indicators still say why no new address came.
    for (platform::Label* indicator : Indicators())
        ExpectExplained(*indicator, vashelo::FailureTextOf(FailureReason::Unreachable).sentence);

    form->LookupFinished(Found());
    EXPECT_TRUE(form->statusLine->Caption().isEmpty());
    ExpectPlain(*form->addressLabel);
    for (platform::Label* indicator : Indicators()) ExpectPlain(*indicator);
}

// An address found by a way past a filter says which on the status line's hover text; one
// found the plain way says nothing, and takes the earlier way's text back.
TEST_F(FailureTextsTest, TheStatusLinesHoverTextNamesTheWayTheAddressCame) {
    LookupOutcome past = Found();
    past.foundThrough = "https://mirror.example through proxy socks5h://127.0.0.1:9050";
    form->LookupFinished(past);
    const QString sentence = vashelo::FoundThroughSentence(*past.foundThrough);
    EXPECT_TRUE(sentence.contains(QStringLiteral("https://mirror.example")));
    ExpectExplained(*form->statusLine, sentence);
    form->LookupFinished(Found());
    ExpectPlain(*form->statusLine);
}

TEST_F(FailureTextsTest, ASearchAgainWithdrawsTheReasonButNotTheAddressMarking) {
    LookupOutcome outcome = ReasonRows().back().outcome;
    outcome.lastVerifiedSignedAt =
        At(std::chrono::year{2026} / std::chrono::December / 20, std::chrono::hours{12});
    const QString marking = vashelo::LastVerifiedSentence(QDate(2026, 12, 20));
    // The run's own changes, as a run that fails and then one that searches make them.
    const auto searchAgain = [&] {
        for (lookup::LabelId indicator :
             {lookup::LabelId::MessageIndicator, lookup::LabelId::AddressIndicator})
            form->SetCaption(indicator, "Are searching...");
    };
    form->LookupFinished(outcome);
    ASSERT_FALSE(form->statusLine->Caption().isEmpty());
    searchAgain();
    EXPECT_TRUE(form->statusLine->Caption().isEmpty());
    for (platform::Label* indicator : Indicators()) ExpectPlain(*indicator);
    // The address shown is still the last verified one until a run ends.
    ExpectExplained(*form->addressLabel, marking);

    // Hover help on the line stays; a caption of another kind withdraws nothing.
    form->LookupFinished(outcome);
    form->SetCaption(lookup::LabelId::MessageIndicator, "Erorr");
    form->SetCaption(lookup::LabelId::MessageLine1, "Are searching...");
    ExpectExplained(*form->messageIndicator,
                    vashelo::FailureTextOf(FailureReason::Unreachable).sentence);
    form->ShowStatusHelp(layout::ControlId::MailIcon);
    const QString help = form->statusLine->Caption();
    searchAgain();
    EXPECT_EQ(form->statusLine->Caption(), help);
    for (platform::Label* indicator : Indicators()) ExpectPlain(*indicator);
}

TEST_F(FailureTextsTest, TheReasonFollowsTheMarkingOnlyWhenBothFit) {
    const QFont& font = form->statusLine->Font();
    const QDate day(2026, 12, 20);
    const QString marking = vashelo::LastVerifiedStatus(day, std::nullopt, font, 10000);
    const QString reason = vashelo::FailureTextOf(FailureReason::TooSlow).status;
    const QString both = vashelo::LastVerifiedStatus(day, FailureReason::TooSlow, font, 10000);
    EXPECT_EQ(both, marking + QStringLiteral(u"؛ ") + reason);
    const int width = platform::MeasureCaption(font, both).width();
    EXPECT_EQ(vashelo::LastVerifiedStatus(day, FailureReason::TooSlow, font, width), both);
    EXPECT_EQ(vashelo::LastVerifiedStatus(day, FailureReason::TooSlow, font, width - 1), marking);
}

TEST_F(FailureTextsTest, EveryMarkingFitsTheStatusLine) {
    if (!HasTahoma()) VASHELO_SKIP_FOR_LACK_OF("Wine's Tahoma (fonts-wine)");
    // The widest day: a two-digit day of the month with the longest name (Ordibehesht).
    const QDate widest(2026, 5, 20);
    ASSERT_EQ(vashelo::PersianDay(widest), QStringLiteral(u"۳۰ اردیبهشت ۱۴۰۵"));
    for (std::optional<FailureReason> reason :
         {std::optional<FailureReason>(), std::optional(FailureReason::NotSigned),
          std::optional(FailureReason::ClockOff), std::optional(FailureReason::Unreachable)}) {
        const QString text = vashelo::LastVerifiedStatus(widest, reason, form->statusLine->Font(),
                                                         vashelo::StatusRoom());
        EXPECT_LE(QFontMetrics(form->statusLine->Font()).horizontalAdvance(text),
                  vashelo::StatusRoom())
            << text.toStdString();
    }
}

TEST(PersianDayTest, SolarHijriDaysInPersianDigitsAndMonthNames) {
    const struct {
        QDate day;
        const char16_t* persian;
    } rows[] = {
        {QDate(2026, 12, 20), u"۲۹ آذر ۱۴۰۵"},
        {QDate(2026, 3, 20), u"۲۹ اسفند ۱۴۰۴"},   // the last day of the year
        {QDate(2026, 3, 21), u"۱ فروردین ۱۴۰۵"},  // Nowruz
        {QDate(2025, 3, 20), u"۳۰ اسفند ۱۴۰۳"},   // a leap year's last day
        {QDate(2027, 1, 1), u"۱۱ دی ۱۴۰۵"},
    };
    for (const auto& row : rows)
        EXPECT_EQ(vashelo::PersianDay(row.day), QString::fromUtf16(row.persian))
            << row.day.toString(Qt::ISODate).toStdString();
}

TEST(PersianDayTest, ASigningTimeFallsOnTheUsersLocalDay) {
    // Tehran's time, written as POSIX rules so that no zone database is needed.
    testsupport::EnvironmentGuard zone("TZ", "<+0330>-03:30");
    ::tzset();
    using namespace std::chrono;
    const sys_seconds lateEvening = sys_days(year{2026} / December / 20) + hours{21};
    EXPECT_EQ(vashelo::LocalDayOf(lateEvening), QDate(2026, 12, 21));
    EXPECT_EQ(vashelo::LocalDayOf(lateEvening - hours{1}), QDate(2026, 12, 20));
}

// Persian letters, not their Arabic look-alikes; joins broken only inside words.
TEST(PersianTextTest, TextsAreWrittenInPersianLetters) {
    std::vector<QString> texts;
    for (int i = 0; i <= int(FailureReason::Unreachable); ++i) {
        const vashelo::FailureText told = vashelo::FailureTextOf(FailureReason(i));
        texts.push_back(told.status);
        texts.push_back(told.sentence);
    }
    texts.push_back(vashelo::LastVerifiedSentence(QDate(2026, 12, 20)));
    texts.push_back(vashelo::LastVerifiedStatus(QDate(2026, 12, 20), std::nullopt, QFont(), 0));
    const QChar zwnj(0x200c);
    for (const QString& text : texts) {
        SCOPED_TRACE(text.toStdString());
        EXPECT_FALSE(text.isEmpty());
        EXPECT_FALSE(text.contains(QChar(0x064a)));              // Arabic yeh: Persian writes ی
        EXPECT_FALSE(text.contains(QChar(0x0643)));              // Arabic kaf: Persian writes ک
        EXPECT_FALSE(text.contains(QChar(0x0649)));              // alef maksura
        for (char16_t digit = 0x0660; digit <= 0x0669; ++digit)  // Arabic-Indic digits
            EXPECT_FALSE(text.contains(QChar(digit)));
        EXPECT_FALSE(text.contains(QStringLiteral("  ")));
        EXPECT_EQ(text, text.trimmed());
        for (qsizetype at = text.indexOf(zwnj); at >= 0; at = text.indexOf(zwnj, at + 1)) {
            ASSERT_GT(at, 0);
            ASSERT_LT(at, text.size() - 1);
            EXPECT_TRUE(text[at - 1].isLetter() && text[at + 1].isLetter()) << at;
        }
        // Search is written apart, as Persian spells it.
        EXPECT_FALSE(text.contains(QStringLiteral(u"جستوجو")));
    }
}

}  // namespace
