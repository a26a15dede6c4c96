#include "publish/rules.h"

#include <QString>
#include <QStringDecoder>
#include <algorithm>
#include <array>
#include <cstdio>

#include "lookup/link_safety.h"
#include "platform/core/codepage.h"
#include "platform/gui/label_text.h"
#include "ui/main_window.h"

namespace publish {

namespace {

constexpr int kLines = 5;

std::string Plural(std::size_t n, const char* one, const char* many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

// The label a line of the file goes to, as the line's role.
const char* RoleOf(int line) {
    static constexpr std::array<const char*, kLines> kRoles = {
        "the address", "message line 1", "message line 2", "message line 3", "the banner link"};
    return kRoles[line - 1];
}

int WidthOf(const platform::Label& label, const std::string& ansi) {
    return platform::MeasureCaption(label.Font(),
                                    QString::fromStdString(platform::AnsiToUtf8(ansi)))
        .width();
}

void ByteProblems(int line, const std::string& text, std::vector<Problem>& out) {
    const auto at = [&](std::size_t pos) { return " at column " + std::to_string(pos + 1); };
    // The program sees the line with every CR gone and nothing from a Ctrl-Z on.
    const std::size_t ctrlZ = text.find('\x1A');
    const std::string seen = [&] {
        std::string kept = text.substr(0, ctrlZ);
        kept.erase(std::remove(kept.begin(), kept.end(), '\r'), kept.end());
        return kept;
    }();
    if (ctrlZ != std::string::npos)
        out.push_back({line, Severity::Error,
                       "Ctrl-Z" + at(ctrlZ) +
                           ": the program takes it for the end of the file and reads nothing "
                           "from there on"});
    if (const std::size_t cr = text.find('\r'); cr != std::string::npos && cr < ctrlZ)
        out.push_back({line, Severity::Error,
                       "CR" + at(cr) +
                           " inside the line: the program drops every CR, so it ends no line "
                           "and the text on both sides of it goes to one label"});
    if (const std::size_t nul = text.find('\0'); nul != std::string::npos && nul < ctrlZ)
        out.push_back({line, Severity::Error,
                       "NUL" + at(nul) + ": the program takes only what comes before it for " +
                           RoleOf(line)});
    if (seen.size() > kLongestLine) {
        std::string what = std::string(RoleOf(line)) + " is " +
                           Plural(seen.size(), "byte", "bytes") + " in Windows-1256, over " +
                           std::to_string(kLongestLine) +
                           ": the program reads at most 127 bytes at a time, line end included, ";
        what += line < kLines ? "so the rest of it spills into the next label and every later "
                                "line, the banner link included, moves one place down"
                              : "so it keeps only the first 127 bytes of the banner link";
        out.push_back({line, Severity::Error, what});
    }
}

// The value a run takes from a line: cut at its first NUL.
std::string ValueOf(const std::string& text) {
    std::string value = text.substr(0, text.find('\x1A'));
    value.erase(std::remove(value.begin(), value.end(), '\r'), value.end());
    return value.substr(0, value.find('\0'));
}

// A single '&' marks the next character as a mnemonic: the label underlines it, and shows
// no '&'. "&&" shows one.
std::size_t MnemonicMark(const std::string& text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '&') continue;
        if (i + 1 < text.size() && text[i + 1] == '&') {
            ++i;
            continue;
        }
        return i;
    }
    return std::string::npos;
}

// Where the character at `column` of a value (the line without its CRs) stands in the line.
std::size_t ColumnInLine(const std::string& text, std::size_t column) {
    std::size_t seen = 0;
    for (std::size_t i = 0; i < text.size(); ++i)
        if (text[i] != '\r' && ++seen == column) return i + 1;
    return column;
}

std::string Describe(const lookup::HiddenCharacter& hidden) {
    char code[16];
    std::snprintf(code, sizeof code, "U+%04X", unsigned(hidden.codePoint));
    return std::string(code) +
           (hidden.name ? std::string(" ") + hidden.name : std::string(" (a control character)"));
}

// What keeps the address (line 1, an error) or the banner link (line 5, a warning) from being
// opened: each character that hides what the link is, by its column, and any other reason.
void LinkProblems(int line, const std::string& text, const std::string& value,
                  std::vector<Problem>& out) {
    const lookup::LinkVerdict verdict = lookup::JudgeLink(value);
    if (verdict.Opens()) return;
    const bool address = line == 1;
    const Severity severity = address ? Severity::Error : Severity::Warning;
    // A space typed before or after the address is the likeliest reason, and easy to miss.
    if (address && !value.empty() && (value.front() == ' ' || value.back() == ' ')) {
        const std::size_t first = value.find_first_not_of(' ');
        if (value.front() == ' ')
            out.push_back({line, severity,
                           "address: a space at column " + std::to_string(ColumnInLine(text, 1)) +
                               " before the link: the link is not opened; remove it"});
        if (first != std::string::npos && value.back() == ' ')
            out.push_back({line, severity,
                           "address: a space at column " +
                               std::to_string(ColumnInLine(text, value.find_last_not_of(' ') + 2)) +
                               " after the link: the link is not opened; remove it"});
        const std::string trimmed =
            first == std::string::npos
                ? std::string()
                : value.substr(first, value.find_last_not_of(' ') - first + 1);
        if (!trimmed.empty() && lookup::JudgeLink(trimmed).Opens()) return;
    }
    for (const lookup::HiddenCharacter& hidden : verdict.hidden)
        out.push_back(
            {line, severity,
             std::string(address ? "address: " : "banner link: ") + Describe(hidden) +
                 " at column " + std::to_string(ColumnInLine(text, hidden.column)) +
                 (address ? ": the link is not opened" : ": a click on the banner opens nothing")});
    // Named characters are the whole story unless the link also hides its host.
    if (!verdict.hidden.empty() && !verdict.userInfo) return;
    if (address)
        out.push_back({line, severity,
                       "the address is not a link the program opens: it opens only "
                       "http:// and https:// links, with no space, control or invisible "
                       "character and no user name before the host"});
    else
        out.push_back({line, severity,
                       value.empty() ? "the banner link is empty: a click on the banner "
                                       "opens nothing"
                                     : "the banner link is not one the program opens: a "
                                       "click on the banner opens nothing"});
}

bool LooksUtf16(const std::string& bytes) {
    if (bytes.rfind("\xFF\xFE", 0) == 0 || bytes.rfind("\xFE\xFF", 0) == 0) return true;
    // ASCII in UTF-16 is a NUL beside every letter, all on the same side of the pairs; a NUL or
    // two in a Windows-1256 line are judged line by line instead.
    std::size_t nul[2] = {0, 0};
    for (std::size_t i = 0; i < bytes.size(); ++i)
        if (bytes[i] == '\0') ++nul[i % 2];
    const std::size_t pairs = bytes.size() / 2;
    return pairs >= 4 && std::min(nul[0], nul[1]) == 0 && std::max(nul[0], nul[1]) * 4 >= pairs;
}

// The line of the first multi-byte sequence when the whole of `bytes` is valid UTF-8 with at
// least one; Windows-1256 Persian text is almost never valid UTF-8.
std::optional<int> Utf8Line(const std::string& bytes) {
    const auto high = std::find_if(bytes.begin(), bytes.end(),
                                   [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
    if (high == bytes.end()) return std::nullopt;
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString decoded = decoder.decode(QByteArrayView(bytes.data(), qsizetype(bytes.size())));
    if (decoder.hasError()) return std::nullopt;
    return int(std::count(bytes.begin(), high, '\n')) + 1;
}

}  // namespace

std::optional<Problem> EncodingProblem(const std::string& bytes, bool made) {
    if (LooksUtf16(bytes))
        return Problem{1, Severity::Error,
                       made ? "this text is UTF-16, not UTF-8: save it as UTF-8 and run "
                              "'vashelo-publish make' again"
                            : "this file is UTF-16, not Windows-1256: save the lines as UTF-8 "
                              "and make the file with 'vashelo-publish make'"};
    if (made) return std::nullopt;
    if (const std::optional<int> line = Utf8Line(bytes))
        return Problem{*line, Severity::Error,
                       "this file is UTF-8, not Windows-1256: write the lines in UTF-8 and make "
                       "the file with 'vashelo-publish make'"};
    return std::nullopt;
}

std::vector<std::string> SplitLines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        const bool last = end == std::string::npos;
        if (last) end = text.size();
        std::string line = text.substr(start, end - start);
        if (!last && !line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(std::move(line));
        start = end + 1;
    }
    return lines;
}

std::vector<Problem> LineProblems(const std::vector<std::string>& lines,
                                  const vashelo::MainWindow& window) {
    std::vector<Problem> out;
    const std::size_t count = lines.size();
    for (std::size_t i = 0; i < std::min<std::size_t>(count, kLines); ++i) {
        const int line = int(i) + 1;
        const std::string& text = lines[i];
        ByteProblems(line, text, out);
        const std::string value = ValueOf(text);
        if (line == 1 || line == kLines) LinkProblems(line, text, value, out);
        if (line < kLines) {
            if (const std::size_t mark = MnemonicMark(value); mark != std::string::npos)
                out.push_back({line, Severity::Warning,
                               "'&' at column " + std::to_string(mark + 1) +
                                   ": the label shows no '&' but underlines the character "
                                   "after it; write \"&&\" for one '&'"});
        }
        if (line == 1) {
            const platform::Label& label = *window.addressLabel;
            const int room = window.searchIcon->Left() - label.Left();
            const int width = WidthOf(label, value);
            if (width > room)
                out.push_back({line, Severity::Warning,
                               "the address is " + std::to_string(width) +
                                   " pixels wide in the window's font; the skin gives it " +
                                   std::to_string(room) +
                                   " up to the search icon, and the rest covers the icon"});
        } else if (line < kLines) {
            const platform::Label* labels[] = {window.messageLine1.get(), window.messageLine2.get(),
                                               window.messageLine3.get()};
            const platform::Label& label = *labels[line - 2];
            const int width = WidthOf(label, value);
            if (width > label.Width())
                out.push_back({line, Severity::Warning,
                               std::string(RoleOf(line)) + " is " + std::to_string(width) +
                                   " pixels wide in the window's font, its label " +
                                   std::to_string(label.Width()) +
                                   ": the label cuts off what does not fit, at both ends"});
        }
    }
    if (count < kLines)
        out.push_back(
            {int(count) + 1, Severity::Error,
             "the file has " + Plural(count, "line", "lines") +
                 ", not five (the address, three message lines, the banner link): " + "from " +
                 RoleOf(int(count) + 1) + " on the window keeps what it showed before"});
    else if (count > kLines)
        out.push_back({kLines + 1, Severity::Error,
                       "the file has " + Plural(count, "line", "lines") +
                           ", not five: the program reads five and never sees line 6 on"});
    return out;
}

}  // namespace publish
