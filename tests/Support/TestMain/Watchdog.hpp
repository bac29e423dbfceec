#pragma once
// Ends a program that runs past its limit, after it has said where it was.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

namespace sonaric::testing {

// Calls `expired` on a thread of its own once `deadline` has passed, unless destroyed first.
// `expired` is expected to end the process; the destructor waits for it otherwise.
class Watchdog {
public:
    Watchdog(std::chrono::steady_clock::time_point deadline, std::function<void()> expired);
    ~Watchdog();
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;

private:
    std::mutex mutex_;
    std::condition_variable wake_;
    bool disarmed_ = false;
    std::thread thread_;
};

// The limits ctest's runs give a program: SONARIC_TEST_DEADLINE, the seconds after its start at which
// the watchdog ends it, and SONARIC_TEST_LIMIT, those at which ctest would end it without a word.
struct WatchdogLimits {
    double deadline = 0;
    std::optional<double> limit;
    // What is left for the debugger between the two (with a few seconds to spare), or a default.
    std::chrono::seconds debuggerTime() const;
};

// The limits from the environment; none when SONARIC_TEST_DEADLINE is not set. A value that is not a
// positive number of seconds is reported on standard error and leaves the program without a watchdog.
std::optional<WatchdogLimits> watchdogLimitsFromEnvironment();

}  // namespace sonaric::testing
