// The main of every test program. Before the tests run it gives the program a temporary folder and a
// home of its own (ProgramFolders.hpp), and, when ctest gave it a limit, a watchdog: a program still
// running at the deadline stops its other threads where they are, names the test it is in and prints
// every thread's stack, then ends with a failure, before ctest would end it with nothing but the time.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>

#include "tests/Support/TestMain/ProgramFolders.hpp"
#include "tests/Support/TestMain/ThreadStacks.hpp"
#include "tests/Support/TestMain/Watchdog.hpp"

namespace {

using Clock = std::chrono::steady_clock;

std::string decimal(double value, int digits) {
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", digits, value);
    return text;
}

// Where the program is: the test running (and since when), or the suite whose set-up or tear-down
// runs, or neither.
class RunningTest : public ::testing::EmptyTestEventListener {
public:
    void OnTestSuiteStart(const ::testing::TestSuite& suite) override {
        const std::lock_guard lock(mutex_);
        suite_ = suite.name();
    }
    void OnTestStart(const ::testing::TestInfo& test) override {
        const std::lock_guard lock(mutex_);
        test_ = std::string(test.test_suite_name()) + "." + test.name();
        started_ = Clock::now();
    }
    void OnTestEnd(const ::testing::TestInfo&) override {
        const std::lock_guard lock(mutex_);
        last_ = test_;
        test_.clear();
    }
    void OnTestSuiteEnd(const ::testing::TestSuite&) override {
        const std::lock_guard lock(mutex_);
        suite_.clear();
    }

    // Called with the other threads stopped: one of them may be stopped holding the lock, in the
    // moment between two tests.
    std::string describe() const {
        const std::unique_lock lock(mutex_, std::try_to_lock);
        if (!lock.owns_lock()) return "as one test ended and the next began";
        if (!test_.empty())
            return "in " + test_ + " (running for " +
                   decimal(std::chrono::duration<double>(Clock::now() - started_).count(), 1) + " s)";
        if (!suite_.empty()) return "in the set-up or tear-down of the suite " + suite_;
        return last_.empty() ? std::string("before any test started") : "outside any test (the last was " + last_ + ")";
    }

private:
    mutable std::mutex mutex_;
    std::string suite_;
    std::string test_;
    std::string last_;
    Clock::time_point started_;
};

// A signalled thread stops as soon as it is scheduled, on a loaded machine within milliseconds; one
// not stopped by then blocks the signal or is held in the kernel, and a longer wait would only take
// the debugger's time (this comes out of the seconds it leaves spare before ctest's limit).
constexpr std::chrono::seconds threadsStopWithin(2);

[[noreturn]] void endAfterTheLimit(const std::string& program, const sonaric::testing::WatchdogLimits& limits,
                                   const RunningTest& running) {
    using sonaric::testing::writeError;
    std::string line = "TIMEOUT: " + program + " ran past its limit of " + decimal(limits.deadline, 0) + " s";
    if (limits.limit) line += " (ctest ends it at " + decimal(*limits.limit, 0) + " s)";
    // The states are the threads' own waits, taken before the threads stop in the handler that holds
    // them; the test is named once they have stopped, so that the stacks are that test's and not
    // those of the next one, which a slow test's thread could reach while gdb starts.
    const auto states = sonaric::testing::threadStates(::getpid());
    const int runningOn = sonaric::testing::stopOtherThreads(threadsStopWithin);
    writeError(line + " " + running.describe() + "\n");
    if (runningOn != 0)
        writeError(runningOn < 0 ? std::string("  (the threads could not be stopped; the stacks may have moved on)\n")
                                  : "  (" + std::to_string(runningOn) +
                                        " threads did not stop; their stacks may have moved on)\n");
    // What the tests printed so far, unless a stopped thread holds the stream.
    if (::ftrylockfile(stdout) == 0) {
        std::fflush(stdout);
        ::funlockfile(stdout);
    }
    sonaric::testing::allowDebuggerToAttach();
    sonaric::testing::printThreadStacks(::getpid(), limits.debuggerTime(), states);
    writeError("TIMEOUT: " + program + " ended by its watchdog\n");
    sonaric::testing::removeProgramFolders();
    ::_exit(1);
}

}  // namespace

int main(int argc, char** argv) {
    const auto started = Clock::now();
    ::testing::InitGoogleMock(&argc, argv);
    // A death test's child runs in its parent's folders, under its parent's watchdog.
    if (!GTEST_FLAG_GET(internal_run_death_test).empty()) return RUN_ALL_TESTS();

    std::string program = argc > 0 ? argv[0] : "test";
    if (const auto slash = program.rfind('/'); slash != std::string::npos) program.erase(0, slash + 1);
    try {
        sonaric::testing::makeProgramFolders(program);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s: %s\n", program.c_str(), error.what());
        return 1;
    }

    // Owned by GoogleTest from here on; it outlives the watchdog.
    auto* running = new RunningTest;
    ::testing::UnitTest::GetInstance()->listeners().Append(running);
    std::optional<sonaric::testing::Watchdog> watchdog;
    if (const auto limits = sonaric::testing::watchdogLimitsFromEnvironment()) {
        const auto deadline =
            started + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(limits->deadline));
        watchdog.emplace(deadline,
                         [program, limits = *limits, running] { endAfterTheLimit(program, limits, *running); });
    }
    const int status = RUN_ALL_TESTS();
    watchdog.reset();
    return status;
}
