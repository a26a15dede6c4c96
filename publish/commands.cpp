#include "publish/commands.h"

#include <QBuffer>
#include <QByteArray>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPainter>
#include <QSaveFile>
#include <QString>
#include <QtGlobal>
#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>

#include "lookup/address_file.h"
#include "lookup/link_safety.h"
#include "lookup/lookup.h"
#include "platform/core/codepage.h"
#include "platform/core/jpeg_picture.h"
#include "platform/core/text_reader.h"
#include "platform/gui/application.h"
#include "platform/gui/label_text.h"
#include "publish/rules.h"
#include "publish/signature.h"
#include "ui/main_window.h"

namespace publish {

namespace {

// Qt's offscreen platform, chosen before the application object exists: no display is
// needed, and the tool never shows a window on one.
struct OffscreenPlatform {
    OffscreenPlatform() {
        qputenv("QT_QPA_PLATFORM", "offscreen");
        qInstallMessageHandler([](QtMsgType type, const QMessageLogContext&, const QString& text) {
            // The platform's notes are not the user's business; real failures are.
            if (type == QtCriticalMsg || type == QtFatalMsg)
                std::fprintf(stderr, "%s\n", qPrintable(text));
        });
    }
};

// The program's window, made without its lookup run and without servers: it shows only what
// it is given and opens nothing; no run starts, so it makes no HTTP client and loads no
// libcurl.
class Stage {
public:
    vashelo::MainWindow& Window() { return window_; }

private:
    OffscreenPlatform platform_;
    platform::Application application_;
    vashelo::MainWindow window_{lookup::NetworkSettings{}, [](std::string_view) { return false; },
                                lookup::DownloadLimits{}, vashelo::MainWindow::FirstRun::None};
};

std::optional<std::string> ReadAll(std::istream& in) {
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad()) return std::nullopt;
    return text.str();
}

std::optional<std::string> ReadFile(const std::string& path) {
    errno = 0;
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    // An empty file leaves the stream's buffer unread, which is no failure.
    if (in.peek() == std::ifstream::traits_type::eof()) return std::string();
    return ReadAll(in);
}

void Report(const std::string& name, const std::vector<Problem>& problems) {
    for (const Problem& problem : problems)
        std::cerr << name << ":" << problem.line << ": "
                  << (problem.severity == Severity::Error ? "error" : "warning") << ": "
                  << problem.message << "\n";
}

bool HasError(const std::vector<Problem>& problems) {
    return std::any_of(problems.begin(), problems.end(),
                       [](const Problem& p) { return p.severity == Severity::Error; });
}

std::string CodePoint(char32_t c) {
    char name[16];
    std::snprintf(name, sizeof name, "U+%04X", unsigned(c));
    return name;
}

std::string Utf8Of(char32_t c) { return QString::fromUcs4(&c, 1).toStdString(); }

// Empty when `bytes` are written whole to `path`, else why not.
std::optional<std::string> WriteWhole(const std::string& path, const QByteArray& bytes) {
    // The old file stays until the new one is complete: QSaveFile writes beside it and
    // renames.
    QSaveFile file(QString::fromStdString(path));
    errno = 0;
    if (!file.open(QIODevice::WriteOnly)) return FailureReason();
    if (file.write(bytes) != bytes.size()) {
        const std::string why = FailureReason();
        file.cancelWriting();
        return why;
    }
    if (!file.commit()) return FailureReason();
    return std::nullopt;
}

// What a lookup run of a fresh window shows and opens for an address file (UTF-8).
struct Shown {
    std::optional<std::string> address;
    bool addressOpens = false;
    std::array<std::optional<std::string>, 3> messages;
    std::optional<std::string> bannerLink;
    bool bannerLinkOpens = false;
};

// The run's own reading and presentation, then what the labels hold as their paint draws it.
Shown Present(platform::TextModeReader& file, vashelo::MainWindow& window) {
    const lookup::AddressFileLines lines = lookup::ReadAddressLines(file);
    lookup::PresentAddressLines(lines, window);
    const auto caption = [](const platform::Label& label) {
        return platform::NormalizeLineEnds(label.Caption()).toStdString();
    };
    Shown shown;
    if (lines.address) {
        shown.address = caption(*window.addressLabel);
        shown.addressOpens = lookup::OpensSafely(*lines.address);
    }
    const std::array<const std::optional<std::string>*, 3> messages = {
        &lines.message1, &lines.message2, &lines.message3};
    const std::array<const platform::Label*, 3> labels = {
        window.messageLine1.get(), window.messageLine2.get(), window.messageLine3.get()};
    for (std::size_t i = 0; i < messages.size(); ++i)
        if (*messages[i]) shown.messages[i] = caption(*labels[i]);
    if (lines.bannerLink) {
        std::string link = platform::AnsiToUtf8(*lines.bannerLink);
        // The line end the run keeps on the value is no part of the link.
        if (!link.empty() && link.back() == '\n') link.pop_back();
        shown.bannerLink = link;
        shown.bannerLinkOpens = lookup::OpensSafely(*lines.bannerLink);
    }
    return shown;
}

QJsonValue JsonText(const std::optional<std::string>& text) {
    return text ? QJsonValue(QString::fromStdString(*text)) : QJsonValue(QJsonValue::Null);
}

void PrintJson(const Shown& shown, const std::vector<Problem>& problems,
               const SignatureReport& signature) {
    QJsonArray messages;
    for (const auto& message : shown.messages) messages.append(JsonText(message));
    QJsonArray list;
    for (const Problem& problem : problems)
        list.append(
            QJsonObject{{"line", problem.line},
                        {"severity", problem.severity == Severity::Error ? "error" : "warning"},
                        {"message", QString::fromStdString(problem.message)}});
    const QJsonObject report{
        {"address", JsonText(shown.address)},
        {"address_opens", shown.addressOpens},
        {"messages", messages},
        {"banner_link", JsonText(shown.bannerLink)},
        {"banner_link_opens", shown.bannerLinkOpens},
        {"problems", list},
        {"signature", QString::fromStdString(signature.status)},
        {"signature_problem",
         signature.problem ? QJsonValue(QJsonObject{
                                 {"file", QString::fromStdString(signature.problem->file)},
                                 {"line", signature.problem->line},
                                 {"severity", "error"},
                                 {"message", QString::fromStdString(signature.problem->message)}})
                           : QJsonValue(QJsonValue::Null)}};
    std::cout << QJsonDocument(report).toJson(QJsonDocument::Indented).toStdString();
}

void PrintText(const Shown& shown, const SignatureReport& signature) {
    const auto text = [](const std::optional<std::string>& value) {
        return value ? "\"" + *value + "\"" : std::string("(the file has no such line)");
    };
    std::cout << "address:     " << text(shown.address)
              << (shown.addressOpens ? ", opened in the browser" : ", not opened") << "\n";
    for (std::size_t i = 0; i < shown.messages.size(); ++i)
        std::cout << "message " << i + 1 << ":   " << text(shown.messages[i]) << "\n";
    std::cout << "banner link: " << text(shown.bannerLink)
              << (shown.bannerLinkOpens ? ", opened by a click on the banner" : ", not opened")
              << "\n"
              << "signature:   " << signature.status << "\n";
}

}  // namespace

int Make(const std::string& input, const std::string& out) {
    const bool fromStdin = input == "-";
    const std::string name = fromStdin ? "<stdin>" : input;
    const std::optional<std::string> text = fromStdin ? ReadAll(std::cin) : ReadFile(input);
    if (!text) {
        std::cerr << name << ": cannot be read" << FailureReason() << "\n";
        return kUnreadable;
    }
    std::string utf8 = *text;
    if (const std::optional<Problem> encoding = EncodingProblem(utf8, true)) {
        Report(name, {*encoding});
        std::cerr << out << ": not written\n";
        return kProblems;
    }
    // Editors that mark UTF-8 put a byte order mark first; it is no part of the address.
    if (utf8.rfind("\xEF\xBB\xBF", 0) == 0) utf8.erase(0, 3);

    Stage stage;
    std::vector<Problem> problems;
    std::vector<std::string> lines;
    std::size_t mapped = 0;
    const std::vector<std::string> written = SplitLines(utf8);
    for (std::size_t i = 0; i < written.size(); ++i) {
        const platform::AnsiConversion ansi = platform::Utf8ToAnsiExact(written[i]);
        mapped += ansi.mapped;
        if (ansi.ok) {
            lines.push_back(ansi.ansi);
            continue;
        }
        const std::string where = "column " + std::to_string(ansi.column) + ": ";
        problems.push_back(
            {int(i) + 1, Severity::Error,
             ansi.character == 0
                 ? where + "not UTF-8 text"
                 : where + CodePoint(ansi.character) + " '" + Utf8Of(ansi.character) +
                       "' has no form in Windows-1256, the address file's code page"});
        // The rest of the line is still judged, with '?' in place of what has no form.
        lines.push_back(platform::Utf8ToAnsi(written[i]));
    }
    std::vector<Problem> rules = LineProblems(lines, stage.Window());
    problems.insert(problems.end(), rules.begin(), rules.end());
    std::stable_sort(problems.begin(), problems.end(),
                     [](const Problem& a, const Problem& b) { return a.line < b.line; });
    Report(name, problems);
    if (HasError(problems)) {
        std::cerr << out << ": not written\n";
        return kProblems;
    }
    QByteArray bytes;
    for (const std::string& line : lines)
        bytes.append(line.data(), qsizetype(line.size())).append("\r\n");
    if (const std::optional<std::string> why = WriteWhole(out, bytes)) {
        std::cerr << out << ": cannot be written" << *why << "\n";
        return kUnreadable;
    }
    if (mapped > 0)
        std::cerr << name << ": note: " << mapped << (mapped == 1 ? " character" : " characters")
                  << " written in the form Windows-1256 has for it (the Persian yeh as the "
                     "Arabic yeh, the heh with yeh above as heh, Persian and Arabic-Indic "
                     "digits as 0-9)\n";
    std::cout << out << ": written\n";
    return kClean;
}

int Check(const std::string& file, bool json) {
    const std::optional<std::string> bytes = ReadFile(file);
    if (!bytes) {
        std::cerr << file << ": cannot be read" << FailureReason() << "\n";
        return kUnreadable;
    }
    platform::TextModeReader reader = platform::TextModeReader::Open(file);
    if (!reader.IsOpen()) {
        std::cerr << file << ": cannot be read" << FailureReason() << "\n";
        return kUnreadable;
    }
    Stage stage;
    const Shown shown = Present(reader, stage.Window());
    reader.Close();
    // Lines read in the wrong encoding would each give their own false problems.
    const std::optional<Problem> encoding = EncodingProblem(*bytes, false);
    const std::vector<Problem> problems = encoding
                                              ? std::vector<Problem>{*encoding}
                                              : LineProblems(SplitLines(*bytes), stage.Window());
    const SignatureReport signature = CheckSignature(file);
    if (json) {
        PrintJson(shown, problems, signature);
    } else {
        PrintText(shown, signature);
        Report(file, problems);
        if (signature.problem)
            std::cerr << signature.problem->file << ":" << signature.problem->line
                      << ": error: " << signature.problem->message << "\n";
    }
    return problems.empty() && !signature.problem ? kClean : kProblems;
}

int Preview(const std::string& file, const std::optional<std::string>& banner,
            const std::string& png) {
    errno = 0;
    platform::TextModeReader reader = platform::TextModeReader::Open(file);
    if (!reader.IsOpen()) {
        std::cerr << file << ": cannot be read" << FailureReason() << "\n";
        return kUnreadable;
    }
    Stage stage;
    vashelo::MainWindow& window = stage.Window();
    Present(reader, window);
    reader.Close();
    if (banner) {
        const platform::DecodedPicture picture =
            platform::ReadBannerPicture(*banner, lookup::kBannerWidth, lookup::kBannerHeight);
        if (picture.IsNull()) {
            std::cerr << *banner
                      << ": the program would not show this banner (it shows JPEG files named "
                         ".jpg or .jpeg, of at most 16 MiB, that decode)\n";
            return kUnreadable;
        }
        window.ShowBanner(picture);
    }
    // The window's own paint, cut to the shape it takes on the screen.
    QImage painted(window.size(), QImage::Format_RGB32);
    window.render(&painted);
    QImage shaped(window.size(), QImage::Format_ARGB32);
    shaped.fill(Qt::transparent);
    {
        QPainter painter(&shaped);
        painter.setClipRegion(platform::Form::RegionOutsideKey(window.RenderFace()));
        painter.drawImage(0, 0, painted);
    }
    QByteArray bytes;
    {
        QBuffer buffer(&bytes);
        buffer.open(QIODevice::WriteOnly);
        if (!shaped.save(&buffer, "PNG")) {
            std::cerr << png << ": cannot be written\n";
            return kUnreadable;
        }
    }
    if (const std::optional<std::string> why = WriteWhole(png, bytes)) {
        std::cerr << png << ": cannot be written" << *why << "\n";
        return kUnreadable;
    }
    std::cout << png << ": written\n";
    return kClean;
}

}  // namespace publish
