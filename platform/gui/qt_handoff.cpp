#include "platform/gui/qt_handoff.h"

#include <QMetaObject>
#include <QThread>

#include "platform/gui/application.h"

namespace platform {

QtHandoff::QtHandoff(QObject* context) : context_(context), state_(std::make_shared<State>()) {}

QtHandoff::~QtHandoff() { Close(); }

bool QtHandoff::Run(std::function<void()> task) {
    if (QThread::currentThread() == context_->thread()) {
        {
            std::lock_guard lock(state_->mutex);
            if (state_->closed) return false;
        }
        Application::Guard(task);
        return true;
    }
    auto finished = std::make_shared<bool>(false);
    {
        std::lock_guard lock(state_->mutex);
        if (state_->closed) return false;
    }
    // The event holds only shared state, so it stays safe whenever Qt delivers or drops it.
    std::shared_ptr<State> state = state_;
    QMetaObject::invokeMethod(
        context_,
        [state, finished, task = std::move(task)] {
            {
                std::lock_guard lock(state->mutex);
                if (state->closed) return;
            }
            Application::Guard(task);
            std::lock_guard lock(state->mutex);
            *finished = true;
            state->done.notify_all();
        },
        Qt::QueuedConnection);
    std::unique_lock lock(state->mutex);
    state->done.wait(lock, [&] { return *finished || state->closed; });
    return *finished;
}

void QtHandoff::Close() {
    std::lock_guard lock(state_->mutex);
    state_->closed = true;
    state_->done.notify_all();
}

}  // namespace platform
