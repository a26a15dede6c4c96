// The floor the program is measured against: a bare frameless Qt window of the program's
// size and place that paints the skin and nothing else, and moves when dragged.
//   vashelo_baseline [skin.png]    (without an argument: the skin compiled in)
// VASHELO_TRACE_PAINT=1 prints "vashelo-trace first-paint <CLOCK_MONOTONIC ns>" to stderr,
// as the program does.
#include <QApplication>
#include <QImage>
#include <QPainter>
#include <cstdio>

#include "bench/floor_window.h"

namespace {

class Window : public bench::FloorWindow {
public:
    explicit Window(QImage skin)
        : FloorWindow(std::move(skin), QStringLiteral("Vashelo baseline")) {}

protected:
    void paintEvent(QPaintEvent* event) override {
        TraceFirstPaint();
        QPainter painter(this);
        PaintSkin(painter, event->rect());
    }
};

}  // namespace

int main(int argc, char** argv) {
    QApplication application(argc, argv);
    const QString path =
        argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral(":/vashelo_baseline/skin.png");
    QImage skin(path);
    if (skin.isNull()) {
        std::fprintf(stderr, "vashelo_baseline: cannot read %s\n", qPrintable(path));
        return 2;
    }
    Window window(skin.convertToFormat(QImage::Format_RGB32));
    window.show();
    return QApplication::exec();
}
