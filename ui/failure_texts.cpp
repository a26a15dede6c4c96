#include "ui/failure_texts.h"

#include <QCalendar>
#include <QDateTime>
#include <QLocale>

#include "platform/gui/label_text.h"
#include "ui/layout.h"

namespace vashelo {

namespace {

using lookup::FailureReason;

// Zero-width non-joiner (U+200C), written out where Persian keeps a word's parts unjoined
// ("قدیمی‌تر", "جست‌وجو"): invisible in an editor, and easily lost there.
#define ZWNJ "\u200c"

struct Row {
    FailureReason reason;
    const char16_t* status;
    const char16_t* sentence;
};

// One row per reason, in the enumeration's order.
constexpr Row kTexts[] = {
    // The file did not carry the site's valid signature; someone on the way may have
    // tampered with it. The address was not opened.
    {FailureReason::NotSigned, u"فایل آدرس امضای معتبر سایت را نداشت",
     u"سروری فایل آدرسی فرستاد که امضای معتبر سایت را نداشت؛ شاید کسی در مسیر آن را "
     u"دست" ZWNJ "کاری کرده باشد. این آدرس باز نشد."},
    // Older than a file the program has seen before: someone may be sending an old file
    // again.
    {FailureReason::OlderThanSeen, u"فایل آدرس قدیمی" ZWNJ "تر از آخرین فایل دیده" ZWNJ "شده بود",
     u"سروری فایل آدرسی فرستاد که قدیمی" ZWNJ "تر از فایلی است که برنامه پیش" ZWNJ
     "تر دیده است؛ شاید کسی فایلی کهنه را دوباره فرستاده باشد. این آدرس باز نشد."},
    // Signed too long ago to be accepted.
    {FailureReason::TooOld, u"فایل آدرس بیش از حد قدیمی بود",
     u"سروری فایل آدرسی فرستاد که خیلی وقت پیش امضا شده و دیگر پذیرفته نیست. این آدرس باز "
     u"نشد."},
    // Signed in the future: this computer's clock and date are wrong, or the file is.
    {FailureReason::ClockOff, u"ساعت رایانه یا تاریخ فایل آدرس نادرست است",
     u"سروری فایل آدرسی فرستاد که تاریخ امضایش در آینده است؛ یا ساعت و تاریخ این رایانه "
     u"نادرست است یا فایل. ساعت رایانه را بررسی کنید و دوباره جست" ZWNJ "وجو کنید."},
    // No server answered in time: the internet may be slow or the way to the servers
    // blocked; search again a little later.
    {FailureReason::TooSlow, u"پاسخ سرورها بیش از حد طول کشید",
     u"هیچ سروری در زمان مقرر پاسخ نداد؛ شاید اینترنت کند باشد یا راه سرورها بسته شده "
     u"باشد. کمی بعد دوباره جست" ZWNJ "وجو کنید."},
    // No server could be reached, or none sent the file: check the internet connection.
    {FailureReason::Unreachable, u"هیچ سروری در دسترس نبود",
     u"اتصال به هیچ" ZWNJ "یک از سرورها ممکن نشد یا هیچ" ZWNJ
     "یک فایل آدرس را نفرستاد. اینترنت خود را بررسی کنید و دوباره جست" ZWNJ "وجو کنید."},
};

constexpr bool RowsInReasonOrder() {
    for (std::size_t i = 0; i < std::size(kTexts); ++i)
        if (static_cast<std::size_t>(kTexts[i].reason) != i) return false;
    return true;
}
static_assert(RowsInReasonOrder(), "one row per reason, in the enumeration's order");
static_assert(std::size(kTexts) == std::size_t(FailureReason::Unreachable) + 1,
              "a text for every reason");

QString Text(const char16_t* text) { return QString::fromUtf16(text); }

}  // namespace

FailureText FailureTextOf(FailureReason reason) {
    const Row& row = kTexts[static_cast<std::size_t>(reason)];
    return {Text(row.status), Text(row.sentence)};
}

int StatusRoom() {
    const QRect status = layout::Box(layout::ControlId::StatusLine);
    return status.left() + status.width() - layout::Box(layout::ControlId::MessageLine1).left();
}

QDate LocalDayOf(std::chrono::sys_seconds time) {
    return QDateTime::fromSecsSinceEpoch(time.time_since_epoch().count()).date();
}

QString PersianDay(QDate day) {
    const QLocale persian(QLocale::Persian, QLocale::Iran);
    // A Qt built without the solar Hijri calendar still names the day in Persian.
    QCalendar calendar(QCalendar::System::Jalali);
    if (!calendar.isValid()) calendar = QCalendar(QCalendar::System::Gregorian);
    return persian.toString(day, QStringLiteral("d MMMM yyyy"), calendar);
}

QString LastVerifiedStatus(QDate signedOn, std::optional<FailureReason> reason, const QFont& font,
                           int room) {
    const QString marking =
        Text(u"آخرین آدرس تأییدشده (امضا: ") + PersianDay(signedOn) + QLatin1Char(')');
    if (!reason) return marking;
    const QString both = marking + Text(u"؛ ") + FailureTextOf(*reason).status;
    return platform::MeasureCaption(font, both).width() <= room ? both : marking;
}

QString LastVerifiedSentence(QDate signedOn) {
    return Text(u"این آخرین آدرس تأییدشده است که در ") + PersianDay(signedOn) +
           Text(u" امضا شده است. جست" ZWNJ
                "وجوی تازه آدرسی نیافت، برای همین این آدرس "
                u"خودبه" ZWNJ "خود باز نشد.");
}

QString FoundThroughSentence(const std::string& way) {
    // The way is Latin text (an address, a proxy) inside a right-to-left sentence: isolated, so
    // that its punctuation keeps its place.
    return QStringLiteral(u"آدرس از این راه رسید: ") + QChar(0x2068) + QString::fromStdString(way) +
           QChar(0x2069);
}

QString UnopenedLinkStatus() {
    return QStringLiteral(u"این پیوند باز نشد؛ نشانی آن در کلیپ\u200cبورد است");
}

}  // namespace vashelo
