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
        QApplication::setWindowIcon(QIcon(QStringLiteral(":/vashelo/vashelo.ico")));
        application->CreateForm(vashelo::Form1);
        application->Run();
    } catch (const std::exception& error) {
        if (application) application->ShowException(error);
    } catch (...) {
        if (application) application->ShowException(QString());
    }
    return 0;
}
