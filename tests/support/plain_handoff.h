#pragma once
// A hand-off without Qt: tasks run one at a time on a thread of their own that stands in for
// the UI thread, and the worker waits for each. Close drops pending and later tasks.
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/core/handoff.h"

namespace testsupport {

class PlainHandoff : public platform::Handoff {
public:
    PlainHandoff() : ui_([this] { Loop(); }) {}
    ~PlainHandoff() override {
        Close();
        {
            std::lock_guard lock(mutex_);
            quit_ = true;
        }
        wake_.notify_all();
        ui_.join();
    }

    bool Run(std::function<void()> task) override {
        if (std::this_thread::get_id() == ui_.get_id()) {
            task();
            return true;
        }
        auto done = std::make_shared<bool>(false);
        auto started = std::make_shared<bool>(false);
        std::unique_lock lock(mutex_);
        if (closed_) return false;
        ++crossings_;
        queue_.push_back({std::move(task), done, false, started});
        wake_.notify_all();
        // A task that has begun is waited for even after Close: it may use the caller's locals.
        finished_.wait(lock, [&] { return *done || (closed_ && !*started); });
        return *done;
    }

    // Runs a task on the stand-in UI thread, as a click handler would, and waits for it.
    void RunOnUi(std::function<void()> task) {
        auto done = std::make_shared<bool>(false);
        std::unique_lock lock(mutex_);
        queue_.push_back({std::move(task), done, true});
        wake_.notify_all();
        finished_.wait(lock, [&] { return *done; });
    }

    // How many tasks other threads have handed over: each is a round trip between threads.
    int Crossings() {
        std::lock_guard lock(mutex_);
        return crossings_;
    }

    // Takes tasks again after a Close, for a test that makes a new lookup on the same hand-off.
    void Reopen() {
        std::lock_guard lock(mutex_);
        closed_ = false;
    }

    void Close() override {
        std::lock_guard lock(mutex_);
        closed_ = true;
        finished_.notify_all();
    }

private:
    struct Item {
        std::function<void()> task;
        std::shared_ptr<bool> done;
        bool always = false;  // runs even after Close (the UI's own work)
        std::shared_ptr<bool> started = std::make_shared<bool>(false);
    };

    void Loop() {
        std::unique_lock lock(mutex_);
        for (;;) {
            wake_.wait(lock, [&] { return quit_ || !queue_.empty(); });
            if (queue_.empty()) return;
            Item item = std::move(queue_.front());
            queue_.pop_front();
            if (closed_ && !item.always) continue;
            *item.started = true;
            lock.unlock();
            item.task();
            lock.lock();
            *item.done = true;
            finished_.notify_all();
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable finished_;
    std::deque<Item> queue_;
    bool closed_ = false;
    bool quit_ = false;
    int crossings_ = 0;
    std::thread ui_;
};

}  // namespace testsupport
