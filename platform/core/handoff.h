#pragma once
// How the lookup worker changes the window: each change is handed to the UI thread and the
// worker waits until it has run.
#include <functional>

namespace platform {

class Handoff {
public:
    virtual ~Handoff() = default;
    // Runs task on the UI thread and waits until it has run; on the UI thread itself, at once.
    // False when the task was dropped because the window is going away; a dropped task never
    // runs.
    virtual bool Run(std::function<void()> task) = 0;
    // UI thread: drops pending and later tasks and releases every waiting worker.
    virtual void Close() = 0;
};

}  // namespace platform
