#include <QApplication>
#include <QIcon>
#include <QPixmap>
#include <memory>

#include "platform/application.h"
#include "platform/pictures.h"
#include "ui/Unit1.h"

int main() {
    std::unique_ptr<platform::Application> application;
    try {
        application = std::make_unique<platform::Application>();
        application->MainFormOnTaskBar = true;
        application->SetTitle(QStringLiteral("Vashelo kelmora"));
        // The icon group's sizes as PNG, read as such: the .ico would make Qt try every
        // image plugin on its 256-pixel entry at every start.
        QIcon icon;
        for (int size : {16, 24, 32, 48, 256}) {
            icon.addPixmap(QPixmap::fromImage(
                platform::ReadPng(QStringLiteral(":/vashelo/icon-%1.png").arg(size))));
        }
        QApplication::setWindowIcon(icon);
        application->CreateForm(vashelo::Form1);
        application->Run();
    } catch (const std::exception& error) {
        if (application) application->ShowException(error);
    } catch (...) {
        if (application) application->ShowException(QString());
    }
    return 0;
}
