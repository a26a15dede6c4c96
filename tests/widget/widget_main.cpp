// Widget tests run on Qt's offscreen platform with the program's application object.
#include <gtest/gtest.h>
#include <stdlib.h>

#include "platform/gui/application.h"

int main(int argc, char** argv) {
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    ::testing::InitGoogleTest(&argc, argv);
    platform::Application application;
    application.SetTitle(QStringLiteral("Vashelo kelmora"));
    return RUN_ALL_TESTS();
}
