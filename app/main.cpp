#include <QApplication>
#include <QIcon>
#include <QPixmap>
#include <QStringList>
#include <cstdio>
#include <memory>
#include <string>
#include <utility>

#include "app/startup_settings.h"
#include "platform/gui/application.h"
#include "platform/gui/pictures.h"
#include "platform/gui/process_setup.h"
#include "ui/main_window.h"

namespace {
constexpr int kIconSizes[] = {16, 24, 32, 48, 256};
QString IconFile(int size) { return QStringLiteral(":/vashelo/icon-%1.png").arg(size); }
}  // namespace

int main() {
    // Without the pipe the ending signals keep their default action; the program still runs.
    platform::CatchEndingSignals();
    // A malformed server list ends the program before any window, rather than have it ask
    // servers nobody named.
    vashelo::StartupSettingsResult startup = vashelo::ReadStartupSettings();
    if (startup.problem) {
        std::fprintf(stderr, "%s\n", startup.problem->c_str());
        return 1;
    }
    // A wrong proxy or resolver setting is told and left aside: the program still has one.
    for (const std::string& warning : startup.warnings)
        std::fprintf(stderr, "%s\n", warning.c_str());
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
        application->CreateWindow<vashelo::MainWindow>(
            std::move(startup.settings.network), vashelo::MainWindow::Opener{},
            lookup::DownloadLimits{}, vashelo::MainWindow::FirstRun::Start,
            &vashelo::ReportToStandardError);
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
