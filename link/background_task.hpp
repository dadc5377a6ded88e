#pragma once
// One piece of work off the caller's loop (the GUI's frames, the console's
// wait): the loop starts it, polls ready() and takes the result once. Work
// that may call into a plugin can hang for good, so dropping an unfinished
// task does not wait: it logs once and lets its thread go; the work holds
// copies of what it needs and never the caller's state. The exit waits for the tasks within its one bound and ends
// the process without destructors when one still runs.
//
// Threads: start/ready/take on one thread; the work on its own thread.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "core/log.hpp"
#include "platform/thread_name.hpp"

namespace orvane_link {

template <typename T>
class BackgroundTask {
public:
    static std::shared_ptr<BackgroundTask> start(std::string name, std::function<T()> work) {
        auto task = std::shared_ptr<BackgroundTask>(new BackgroundTask(std::move(name)));
        task->thread_ = std::thread([shared = task->shared_, work = std::move(work), name = task->name_] {
            orvane::platform::setCurrentThreadName(name);
            T value{};
            try {
                value = work();
            } catch (...) {
                value = T{};
            }
            std::lock_guard lock(shared->mutex);
            shared->value = std::move(value);
            shared->done.notify_all();
        });
        return task;
    }

    ~BackgroundTask() {
        if (!thread_.joinable()) return;
        if (ready()) {
            thread_.join();
            return;
        }
        orvane::log::logError("[shutdown] " + name_ + " has not finished; it is left running");
        thread_.detach();
    }
    BackgroundTask(const BackgroundTask&) = delete;
    BackgroundTask& operator=(const BackgroundTask&) = delete;

    bool ready() const {
        std::lock_guard lock(shared_->mutex);
        return shared_->value.has_value();
    }
    // Waits (bounded) for the result; true when it is there.
    bool waitFor(std::chrono::milliseconds timeout) const {
        std::unique_lock lock(shared_->mutex);
        return shared_->done.wait_for(lock, timeout, [&] { return shared_->value.has_value(); });
    }
    // The result once ready (then the thread is collected); none before.
    std::optional<T> take() {
        std::optional<T> out;
        {
            std::lock_guard lock(shared_->mutex);
            if (!shared_->value) return std::nullopt;
            out = std::move(shared_->value);
        }
        if (thread_.joinable()) thread_.join();
        return out;
    }
    const std::string& name() const { return name_; }

private:
    explicit BackgroundTask(std::string name) : name_(std::move(name)), shared_(std::make_shared<Shared>()) {}

    struct Shared {
        std::mutex mutex;
        std::condition_variable done;
        std::optional<T> value;
    };
    std::string name_;
    std::shared_ptr<Shared> shared_;
    std::thread thread_;
};

}  // namespace orvane_link
