#pragma once
// What both floors share: the bare window (the program's size and place, the skin painted on
// the colour key, dragged as Qt's shaped clock example drags its window) and the trace lines
// the benchmark reads, in the program's own format.
#include <QImage>
#include <QMouseEvent>
#include <QPainter>
#include <QString>
#include <QWidget>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <utility>

namespace bench {

// VASHELO_TRACE_PAINT=1, read once.
inline bool TracingPaint() {
    static const bool on = [] {
        const char* value = std::getenv("VASHELO_TRACE_PAINT");
        return value != nullptr && std::strcmp(value, "1") == 0;
    }();
    return on;
}

// "vashelo-trace <what> <CLOCK_MONOTONIC ns>" on standard error.
inline void Trace(const char* what) {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    std::fprintf(stderr, "vashelo-trace %s %lld\n", what,
                 static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec);
    std::fflush(stderr);
}

class FloorWindow : public QWidget {
public:
    FloorWindow(QImage skin, const QString& title)
        : QWidget(nullptr, Qt::Window | Qt::FramelessWindowHint), skin_(std::move(skin)) {
        setAttribute(Qt::WA_OpaquePaintEvent);
        setWindowTitle(title);
        setGeometry(327, 59, 599, 417);
        setFixedSize(599, 417);
    }

protected:
    // First in paintEvent, before the painter is made, as the program traces its first paint.
    void TraceFirstPaint() {
        if (tracedFirstPaint_ || !TracingPaint()) return;
        tracedFirstPaint_ = true;
        Trace("first-paint");
    }

    // The key colour, and the skin over it.
    void PaintSkin(QPainter& painter, const QRect& area) {
        painter.fillRect(area, QColor(255, 0, 255));
        painter.drawImage(QPoint(0, 0), skin_);
    }

    // By the pointer's place on the screen.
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
    bool tracedFirstPaint_ = false;
};

}  // namespace bench
