// A test program run by TestMainTests, which picks its tests by name: what the test main does for a
// program that hangs, that runs slowly, that leaves files, a private bus or a tool behind, or that
// forks.

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/Support/ChildProgram/ChildProgram.hpp"
#include "tests/Support/DBus/PrivateBus.hpp"
#include "tests/Support/TestMain/ThreadStacks.hpp"

namespace fs = std::filesystem;

// Non-inline, with work after the wait, so that each shows as a frame of its own in the stacks.
std::mutex probeMutex;
std::condition_variable probeNever;

__attribute__((noinline)) void blockedHelperThreadWaitsForever() {
    std::unique_lock lock(probeMutex);
    probeNever.wait(lock, [] { return false; });
    asm volatile("" ::: "memory");
}

__attribute__((noinline)) void blockedTestThreadWaitsForever(std::thread& helper) {
    helper.join();
    asm volatile("" ::: "memory");
}

// A slow test still running at the deadline: it ends once the watchdog has started its debugger,
// which a thread left running reaches while the debugger starts.
__attribute__((noinline)) void slowTestRunsUntilTheDebuggerStarts() {
    while (sonaric::testing::descendants(::getpid()).empty())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    asm volatile("" ::: "memory");
}

__attribute__((noinline)) void nextTestWaitsForever() {
    std::unique_lock lock(probeMutex);
    probeNever.wait(lock, [] { return false; });
    asm volatile("" ::: "memory");
}

namespace {

std::string environment(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}

void say(const std::string& line) {
    const std::string text = line + "\n";
    ::write(STDOUT_FILENO, text.data(), text.size());
}

TEST(Probe, Passes) {
    SUCCEED();
}

TEST(Probe, HangsWithTwoThreadsBlocked) {
    say("probe folder: " + environment("TMPDIR"));
    std::thread helper(blockedHelperThreadWaitsForever);
    say("probe: both threads blocked");
    blockedTestThreadWaitsForever(helper);
}

TEST(Probe, IsStillRunningAtTheDeadline) {
    say("probe: running on");
    slowTestRunsUntilTheDebuggerStarts();
}

TEST(Probe, ComesNextAndWaitsForever) {
    nextTestWaitsForever();
}

// A private bus, and what the test that made it says of it; `waitsForever` leaves the bus to however
// the program ends.
void startABus(bool waitsForever) {
    say("probe folder: " + environment("TMPDIR"));
    dbustest::PrivateBus bus;
    say("probe bus group: " + std::to_string(bus.processGroup()));
    say("probe bus: " + bus.address());
    say("probe: bus started");
    if (!waitsForever) return;
    std::unique_lock lock(probeMutex);
    probeNever.wait(lock, [] { return false; });
}

TEST(Probe, StartsABus) {
    startABus(false);
}

TEST(Probe, StartsABusAndWaitsForever) {
    startABus(true);
}

// A tool as the tool tests start one, which like a client waiting on a service that never answers
// heeds neither SIGINT nor SIGTERM and waits for good: a sleep as long as PROBE_TOOL says, which no
// other process has, so that the test knows it by its command line. With PROBE_TOOL_SESSION=own it
// runs in a session (and process group) of its own, as a tool under a signal test may. Said started
// once its signals are ignored (the sleep it becomes keeps that); `then` ends the program.
void startATool(const std::function<void()>& then) {
    std::vector<std::string> arguments{
        "-c", "trap '' INT TERM; echo 'tool: ready'; exec /bin/sleep " + environment("PROBE_TOOL")};
    std::string program = "/bin/sh";
    if (environment("PROBE_TOOL_SESSION") == "own") {
        arguments.insert(arguments.begin(), program);
        program = "/usr/bin/setsid";
    }
    testsupport::ChildProgram tool(program, arguments);
    ASSERT_TRUE(tool.waitForOutput("tool: ready")) << "the tool did not start: " << tool.output();
    say("probe tool: " + std::to_string(tool.pid()));
    say("probe: tool started");
    then();
}

TEST(Probe, StartsAToolAndWaitsForever) {
    startATool([] {
        std::unique_lock lock(probeMutex);
        probeNever.wait(lock, [] { return false; });
    });
}

TEST(Probe, StartsAToolAndCrashes) {
    startATool([] {
        const rlimit noCore{0, 0};
        ::setrlimit(RLIMIT_CORE, &noCore);
        std::raise(SIGSEGV);
    });
}

TEST(Probe, LeavesFilesBehind) {
    const fs::path folder = environment("TMPDIR");
    say("probe folder: " + folder.string());
    say("probe home: " + environment("HOME"));
    for (const char* name : {"XDG_CACHE_HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_STATE_HOME", "TEST_TMPDIR"})
        EXPECT_EQ(std::getenv(name), nullptr) << name;
    fs::create_directories(folder / "made" / "deeper");
    std::ofstream(folder / "made" / "deeper" / "file") << "data";
    // Removed with the rest although the program left it closed to its owner.
    fs::create_directories(folder / "closed" / "inside");
    std::ofstream(folder / "closed" / "inside" / "file") << "data";
    ::chmod((folder / "closed" / "inside").c_str(), 0);
    ::chmod((folder / "closed").c_str(), S_IRUSR | S_IXUSR);
    // A link to a folder elsewhere goes, and what it points at stays.
    fs::create_directory_symlink(environment("PROBE_OUTSIDE"), folder / "link-to-outside");
    fs::create_symlink(environment("PROBE_OUTSIDE") + "/keep", folder / "link-to-a-file");
}

TEST(Probe, AForkedChildThatExitsLeavesTheFolder) {
    const fs::path folder = environment("TMPDIR");
    const pid_t child = ::fork();
    if (child == 0) std::exit(0);  // runs the exit handlers, as a child that is no test program would
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(fs::is_directory(folder));
}

}  // namespace
