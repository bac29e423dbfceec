#pragma once
// Helpers for the concurrency tests: a gate that threads wait on until it is opened, and a guard
// that turns a hang into a test failure instead of a stuck test run.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace concurrency_test {

// A hang of this length means a deadlock or a lost wake-up, never a slow machine.
inline constexpr auto hangLimit = std::chrono::seconds(60);

// The error the tests throw from tasks, distinct from anything the runtime throws itself.
struct Failed : std::runtime_error {
    using std::runtime_error::runtime_error;
};

class Gate {
public:
    void open() {
        {
            std::lock_guard lock(mutex_);
            open_ = true;
        }
        cv_.notify_all();
    }
    void wait() {
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [&] { return open_; });
    }
    bool isOpen() {
        std::lock_guard lock(mutex_);
        return open_;
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool open_ = false;
};

// Polls `condition` until it holds; false if it did not within the hang limit.
inline bool eventually(const std::function<bool()>& condition) {
    const auto deadline = std::chrono::steady_clock::now() + hangLimit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Runs `body` on a thread of its own; false if it did not return within the hang limit (the
// thread is then abandoned so that the failure is reported rather than the run hanging).
inline bool completes(std::function<void()> body) {
    auto done = std::make_shared<std::promise<void>>();
    auto finished = done->get_future();
    std::thread([body = std::move(body), done] {
        try {
            body();
        } catch (...) {
            done->set_exception(std::current_exception());
            return;
        }
        done->set_value();
    }).detach();
    if (finished.wait_for(hangLimit) != std::future_status::ready) return false;
    finished.get();  // rethrows a failure of the body
    return true;
}

}  // namespace concurrency_test
