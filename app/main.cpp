#include <QApplication>
#include <QIcon>
#include <QPixmap>
#include <QStringList>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "app/startup_settings.h"
#include "app/user_settings.h"
#include "lookup/address_signing.h"
#include "lookup/freshness_state.h"
#include "lookup/given_file.h"
#include "platform/gui/application.h"
#include "platform/gui/pictures.h"
#include "platform/gui/process_setup.h"
#include "ui/main_window.h"

namespace {
// Open files the program needs at once: Qt's X connection and its wake-up pipes, fontconfig,
// the lookup's sockets and files; below this it fails at start in ways that can hang.
constexpr rlim_t kFilesNeeded = 32;
// How long an ending signal's close may take before the watchdog ends the process; the
// close itself takes well under 100 ms while the UI thread runs.
constexpr unsigned kCloseGraceSeconds = 2;
constexpr int kIconSizes[] = {16, 24, 32, 48, 256};
QString IconFile(int size) { return QStringLiteral(":/vashelo/icon-%1.png").arg(size); }

constexpr char kUsage[] =
    "usage: vashelo [FILE]\n"
    "       vashelo --help | --version\n"
    "Finds the site's address and shows it; FILE is an address file to show at once\n"
    "(\"--\" before a name that starts with \"-\"). See vashelo(1).\n";

// The command line: nothing, or one address file the user was given ("--" before a name that
// starts with "-"), or --help or --version. Anything else is one line and status 2.
struct CommandLine {
    std::optional<std::string> givenFile;
    std::optional<std::string> problem;
    // Answered on standard output before any setting is read or window made.
    std::optional<std::string> answer;
};

CommandLine ReadCommandLine(int argc, char** argv) {
    CommandLine line;
    bool options = true;
    for (int i = 1; i < argc; ++i) {
        const std::string_view argument = argv[i];
        if (options && argument == "--") {
            options = false;
        } else if (options && (argument == "--help" || argument == "-h")) {
            line.answer = kUsage;
            return line;
        } else if (options && argument == "--version") {
            line.answer = "vashelo " VASHELO_VERSION "\n";
            return line;
        } else if (options && argument.size() > 1 && argument.front() == '-') {
            line.problem = "vashelo: unknown option: " + std::string(argument);
            return line;
        } else if (line.givenFile) {
            line.problem = "vashelo: one address file at most";
            return line;
        } else {
            line.givenFile = std::string(argument);
        }
    }
    return line;
}

// The ending signals are blocked before the shared libraries' constructors run, so one sent
// as the program starts waits for the handler instead of ending it by its default action.
void BlockEndingSignalsAtLoad() { platform::BlockEndingSignals(); }
}  // namespace

[[gnu::used,
  gnu::section(".preinit_array")]] static void (*const kBlockAtLoad)() = &BlockEndingSignalsAtLoad;

int main(int argc, char** argv) {
    // Again for a loader that runs no preinit functions; nothing has started a thread yet.
    platform::BlockEndingSignals();
    const CommandLine commandLine = ReadCommandLine(argc, argv);
    if (commandLine.problem) {
        std::fprintf(stderr, "%s\n", commandLine.problem->c_str());
        return 2;
    }
    if (commandLine.answer) {
        std::fputs(commandLine.answer->c_str(), stdout);
        return 0;
    }
    // Without the pipe the ending signals keep their default action; the program still runs.
    // An ending signal blocked until here is taken now.
    platform::CatchEndingSignals();
    // And when the UI thread is stuck and cannot close, they end it all the same.
    platform::EndAfterGrace(kCloseGraceSeconds);
    if (const auto problem = platform::RaiseFileLimit(kFilesNeeded)) {
        std::fprintf(stderr, "%s\n", problem->c_str());
        return 1;
    }
    // A malformed server list ends the program before any window, rather than have it ask
    // servers nobody named; any other wrong setting is told and left aside for the next.
    vashelo::StartupSettingsResult startup =
        vashelo::ReadStartupSettings(vashelo::ReadUserSettingsFromEnvironment());
    for (const std::string& warning : startup.warnings)
        std::fprintf(stderr, "%s\n", warning.c_str());
    if (startup.problem) {
        std::fprintf(stderr, "%s\n", startup.problem->c_str());
        return 1;
    }
    if (const auto problem = platform::NoDisplayMessage(platform::PlatformsQtWillTry())) {
        std::fprintf(stderr, "%s\n", problem->c_str());
        return 1;
    }
    std::unique_ptr<platform::Application> application;
    std::unique_ptr<platform::PngPreload> pictures;
    try {
        application = std::make_unique<platform::Application>();
        application->SetTitle(QStringLiteral("Vashelo kelmora"));
        // The skin and the icon decode on another thread while the window is made.
        QStringList files{QStringLiteral(":/vashelo/skin.png")};
        for (int size : kIconSizes) files.append(IconFile(size));
        pictures = std::make_unique<platform::PngPreload>(files);
        // In a build with keys, the state of what runs have taken (a signed file older than one
        // of those is refused), shared by the runs and the files the user gives.
        const lookup::AddressSigning signing = vashelo::ReadAddressSigning();
        vashelo::MainWindow& window = application->CreateWindow<vashelo::MainWindow>(
            std::move(startup.settings.network), vashelo::MainWindow::Opener{},
            lookup::DownloadLimits{}, vashelo::MainWindow::FirstRun::Start,
            &vashelo::ReportToStandardError, signing);
        // Files given on the command line or dropped are checked against what runs have
        // seen, in the same state the runs keep.
        window.SetGivenFileChecks(signing, std::nullopt);
        // A screen too small for the window's place moves it, so that all of it shows.
        window.FitOnItsScreen();
        // A given file shows at once; the lookup run that started with the window goes on,
        // and a file it finds takes the given one's place.
        if (commandLine.givenFile)
            window.OpenGivenFile(*commandLine.givenFile,
                                 lookup::GivenSignaturePath(*commandLine.givenFile));
        // The icon group's sizes as PNG: the .ico would make Qt try every image plugin on
        // its 256-pixel entry at every start.
        QIcon icon;
        for (int size : kIconSizes)
            icon.addPixmap(QPixmap::fromImage(platform::ReadPng(IconFile(size))));
        QApplication::setWindowIcon(icon);
        application->Run();
    } catch (const std::exception& error) {
        if (application) application->ShowException(error);
    } catch (...) {
        if (application) application->ShowException(QString());
    }
    return 0;
}
