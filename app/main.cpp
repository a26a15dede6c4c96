#include <QApplication>
#include <QIcon>
#include <memory>

#include "platform/application.h"
#include "ui/Unit1.h"

int main() {
    std::unique_ptr<platform::Application> application;
    try {
        application = std::make_unique<platform::Application>();
        application->MainFormOnTaskBar = true;
        application->SetTitle(QStringLiteral("Vashelo kelmora"));
        // The icon group's sizes as PNG: Qt reads those without loading its image plugins,
        // which reading the .ico costs at every start.
        QIcon icon;
        for (int size : {16, 24, 32, 48, 256})
            icon.addFile(QStringLiteral(":/vashelo/icon-%1.png").arg(size), QSize(size, size));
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
