// The floor the program is measured against: a bare frameless Qt window of the program's
// size and place that paints the skin and nothing else, and moves when dragged.
//   vashelo_baseline [skin.png]    (without an argument: the skin compiled in)
// VASHELO_TRACE_PAINT=1 prints "vashelo-trace first-paint <CLOCK_MONOTONIC ns>" to stderr,
// as the program does.
#include <QApplication>
#include <QImage>
#include <QMouseEvent>
#include <QPainter>
#include <QWidget>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {

bool TracingPaint() {
    static const bool on = [] {
        const char* value = std::getenv("VASHELO_TRACE_PAINT");
        return value != nullptr && std::strcmp(value, "1") == 0;
    }();
    return on;
}

class Window : public QWidget {
public:
    explicit Window(QImage skin)
        : QWidget(nullptr, Qt::Window | Qt::FramelessWindowHint), skin_(std::move(skin)) {
        setAttribute(Qt::WA_OpaquePaintEvent);
        setWindowTitle(QStringLiteral("Vashelo baseline"));
        setGeometry(327, 59, 599, 417);
        setFixedSize(599, 417);
    }

protected:
    void paintEvent(QPaintEvent* event) override {
        if (!traced_ && TracingPaint()) {
            traced_ = true;
            timespec now{};
            ::clock_gettime(CLOCK_MONOTONIC, &now);
            std::fprintf(stderr, "vashelo-trace first-paint %lld\n",
                         static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec);
            std::fflush(stderr);
        }
        QPainter painter(this);
        painter.fillRect(event->rect(), QColor(255, 0, 255));
        painter.drawImage(QPoint(0, 0), skin_);
    }

    // As Qt's shaped clock example drags its window: by the pointer's place on the screen.
    void mousePressEvent(QMouseEvent* event) override {
        if (event->button() != Qt::LeftButton) return;
        dragOffset_ = event->globalPosition().toPoint() - frameGeometry().topLeft();
        event->accept();
    }
    void mouseMoveEvent(QMouseEvent* event) override {
        if (!(event->buttons() & Qt::LeftButton)) return;
        move(event->globalPosition().toPoint() - dragOffset_);
        event->accept();
    }

private:
    QImage skin_;
    QPoint dragOffset_;
    bool traced_ = false;
};

}  // namespace

int main(int argc, char** argv) {
    QApplication application(argc, argv);
    const QString path = argc > 1 ? QString::fromLocal8Bit(argv[1])
                                  : QStringLiteral(":/vashelo_baseline/skin.png");
    QImage skin(path);
    if (skin.isNull()) {
        std::fprintf(stderr, "vashelo_baseline: cannot read %s\n", qPrintable(path));
        return 2;
    }
    Window window(skin.convertToFormat(QImage::Format_RGB32));
    window.show();
    return QApplication::exec();
}
