// sonaric-test-run <command> [arguments...]
//
// Runs a test that is not a GoogleTest program (a script, say) the way the test main runs one: in a
// temporary folder and home of its own, and, when ctest gave it a limit, under a watchdog that at the
// deadline prints every process the command started, with every thread's stack, then ends them all
// and fails. Exits with the command's status (128 + the signal that ended it).

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

#include "tests/Support/ChildProgram/ChildProcess.hpp"
#include "tests/Support/TestMain/ProgramFolders.hpp"
#include "tests/Support/TestMain/ThreadStacks.hpp"
#include "tests/Support/TestMain/Watchdog.hpp"

namespace {

std::string decimal(double value) {
    char text[64];
    std::snprintf(text, sizeof text, "%.0f", value);
    return text;
}

// At most this many processes get a debugger: the first ones started, which hold the test's own.
constexpr std::size_t processesDebugged = 16;

[[noreturn]] void endAfterTheLimit(const std::string& command, const sonaric::testing::WatchdogLimits& limits) {
    using sonaric::testing::writeError;
    std::string line = "TIMEOUT: " + command + " ran past its limit of " + decimal(limits.deadline) + " s";
    if (limits.limit) line += " (ctest ends it at " + decimal(*limits.limit) + " s)";
    writeError(line + "\n");
    const auto processes = sonaric::testing::descendants(::getpid());
    writeError("Processes it started:\n");
    for (const auto& process : processes)
        writeError("  " + std::to_string(process.pid) + " (parent " + std::to_string(process.parent) +
                   "): " + process.command + "\n");
    std::size_t debugged = 0;
    for (const auto& process : processes) {
        if (++debugged > processesDebugged) {
            writeError("(the other processes' stacks are left out)\n");
            break;
        }
        writeError("--- " + std::to_string(process.pid) + ": " + process.command + "\n");
        sonaric::testing::printThreadStacks(process.pid, limits.debuggerTime());
    }
    // Children first would let a parent start another; all of them at once instead.
    for (const auto& process : sonaric::testing::descendants(::getpid())) ::kill(process.pid, SIGKILL);
    writeError("TIMEOUT: " + command + " ended by its watchdog\n");
    sonaric::testing::removeProgramFolders();
    ::_exit(1);
}

}  // namespace

int main(int argc, char** argv) {
    const auto started = std::chrono::steady_clock::now();
    if (argc < 2) {
        std::fprintf(stderr, "usage: sonaric-test-run <command> [arguments...]\n");
        return 2;
    }
    std::string command = argv[1];
    if (const auto slash = command.rfind('/'); slash != std::string::npos) command.erase(0, slash + 1);
    try {
        sonaric::testing::makeProgramFolders(command);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "sonaric-test-run: %s\n", error.what());
        return 1;
    }
    const pid_t child = testsupport::startProcess([&] {
        ::execvp(argv[1], argv + 1);
        std::fprintf(stderr, "sonaric-test-run: cannot run %s: %s\n", argv[1], std::strerror(errno));
    });
    if (child < 0) {
        std::fprintf(stderr, "sonaric-test-run: cannot start %s: %s\n", argv[1], std::strerror(errno));
        return 1;
    }
    std::optional<sonaric::testing::Watchdog> watchdog;
    if (const auto limits = sonaric::testing::watchdogLimitsFromEnvironment()) {
        const auto deadline = started + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                            std::chrono::duration<double>(limits->deadline));
        watchdog.emplace(deadline, [command, limits = *limits] { endAfterTheLimit(command, limits); });
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0)
        if (errno != EINTR) return 1;
    watchdog.reset();
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    return 128 + WTERMSIG(status);
}
