#pragma once
#include <string>
// What the window tells a user, in Persian, about a lookup that found no address: a short
// text for the status line and a full sentence for the indicators' tool tip and screen
// readers; and how it marks the last verified address shown instead. These are Unicode
// texts set as they are, not Windows-1256 captions.
#include <QDate>
#include <QFont>
#include <QString>
#include <chrono>
#include <optional>

#include "lookup/lookup_outcome.h"

namespace vashelo {

struct FailureText {
    QString status;    // the status line; fits the message panel's width (StatusRoom)
    QString sentence;  // the tool tip and accessible description: what happened, what to do
};

FailureText FailureTextOf(lookup::FailureReason reason);

// The widest the status line may grow, in pixels: it keeps its right edge and grows
// leftwards, and stays over the message panel.
int StatusRoom();

// The day a time falls on for this machine's user (its local time zone).
QDate LocalDayOf(std::chrono::sys_seconds time);

// A day as Persian readers read dates: the solar Hijri calendar, Persian digits and month
// names ("۲۹ آذر ۱۴۰۵"). The month's name keeps the numbers apart, so no bidirectional
// reordering can swap them as it does digits joined by hyphens in right-to-left text.
QString PersianDay(QDate day);

// The status line over the last verified address, "آخرین آدرس تأییدشده (امضا: <day>)",
// then the reason when both fit `room` pixels in `font`.
QString LastVerifiedStatus(QDate signedOn, std::optional<lookup::FailureReason> reason,
                           const QFont& font, int room);
// The address label's tool tip and accessible description while it shows that address.
QString LastVerifiedSentence(QDate signedOn);

// The status line's hover text when the address came by a way past a filter: which way, as
// the run names it (an entry, the TXT record, a proxy), in a Persian sentence.
QString FoundThroughSentence(const std::string& way);

// The status line when a link could not be handed to the desktop's opener: the link is on
// the clipboard instead.
QString UnopenedLinkStatus();

}  // namespace vashelo
