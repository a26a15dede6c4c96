#pragma once
// The hand-off to the UI thread over Qt's event loop. Unlike a blocking queued connection,
// it can be closed: a blocking queued call hangs forever once the event loop has quit.
#include <QObject>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "platform/core/handoff.h"

namespace platform {

class QtHandoff : public Handoff {
public:
    // The tasks run in the thread of context, which must be the UI thread.
    explicit QtHandoff(QObject* context);
    ~QtHandoff() override;

    bool Run(std::function<void()> task) override;

    void Close() override;

private:
    struct State {
        std::mutex mutex;
        std::condition_variable done;
        bool closed = false;
    };
    QObject* context_;
    std::shared_ptr<State> state_;
};

}  // namespace platform
