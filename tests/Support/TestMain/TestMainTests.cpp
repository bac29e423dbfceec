// The test main and sonaric-test-run: a program's temporary folder and home are its own and go with
// it, a program past its limit names what it was doing before it is ended, and the processes a test
// starts end with its program however it ends.

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cctype>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Platform/Foundation/Directories.hpp"
#include "Platform/Foundation/FileIO.hpp"
#include "Platform/Foundation/UUID.hpp"
#include "tests/Sonaric/Hub/Catalogue/ScopedEnvironment.hpp"
#include "tests/Support/ChildProgram/ChildProcess.hpp"
#include "tests/Support/ChildProgram/ChildProgram.hpp"
#include "tests/Support/TestMain/ProgramFolders.hpp"

namespace {

namespace fs = std::filesystem;

// The text after `label` up to the end of its line, on the first line holding it.
std::string valueAfter(const std::string& output, const std::string& label) {
    const auto at = output.find(label);
    if (at == std::string::npos) return {};
    const auto start = at + label.size();
    return output.substr(start, output.find('\n', start) - start);
}

struct Run {
    std::string output;
    int status = 0;
    double deadline = 0;
};

// Runs `command` under a watchdog deadline until a run reaches `reached` before the deadline: a
// loaded machine may take longer than the deadline to get there, and the next run gets twice as long.
Run runPastTheDeadline(const std::string& program, const std::vector<std::string>& arguments,
                       const std::string& reached) {
    Run run;
    for (double deadline = 1; deadline <= 64; deadline *= 2) {
        const ScopedEnvironment limit("SONARIC_TEST_DEADLINE", std::to_string(deadline));
        const ScopedEnvironment ctest("SONARIC_TEST_LIMIT", std::to_string(deadline + 30));
        testsupport::ChildProgram child(program, arguments);
        run.status = child.exitStatus();
        run.output = child.output();
        run.deadline = deadline;
        const auto there = run.output.find(reached);
        if (there != std::string::npos && there < run.output.find("TIMEOUT:")) return run;
    }
    ADD_FAILURE() << "no run reached \"" << reached << "\" before its deadline:\n" << run.output;
    return run;
}

std::string seconds(double value) {
    return std::to_string(static_cast<int>(value));
}

// Whether a process of the process group `group` still runs (a zombie has ended).
bool groupRuns(pid_t group) {
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const auto name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::string fields;
        try {
            fields = platform::FileIO::readKernelReport(entry.path() / "stat", platform::FileIO::kKernelReportBytes);
        } catch (const std::exception&) {
            continue;  // gone
        }
        // "... (<name>) <state> <parent> <group> ..."
        const auto end = fields.rfind(')');
        if (end == std::string::npos || end + 2 >= fields.size() || fields[end + 2] == 'Z') continue;
        long parent = 0;
        long itsGroup = 0;
        if (std::sscanf(fields.c_str() + end + 3, " %ld %ld", &parent, &itsGroup) == 2 && itsGroup == group)
            return true;
    }
    return false;
}

// Waits for every process of the group to end; false when one still runs after the hang guard.
bool groupEnds(pid_t group) {
    const auto guard = std::chrono::steady_clock::now() + testsupport::ChildProgram::hangGuard;
    while (groupRuns(group)) {
        if (std::chrono::steady_clock::now() >= guard) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// The folders a probe that started a bus said it had: its own, and the bus's (from its address).
struct ProbeFolders {
    fs::path program;
    fs::path bus;
    pid_t busGroup = 0;
};

ProbeFolders probeFolders(const std::string& output) {
    ProbeFolders folders;
    folders.program = valueAfter(output, "probe folder: ");
    const auto address = valueAfter(output, "probe bus: ");
    const std::string scheme = "unix:path=";
    if (address.starts_with(scheme))
        folders.bus = fs::path(address.substr(scheme.size(), address.find(',') - scheme.size())).parent_path();
    const auto group = valueAfter(output, "probe bus group: ");
    if (!group.empty()) folders.busGroup = static_cast<pid_t>(std::stol(group));
    return folders;
}

// Runs the probe once more, making a bus of its own, which sweeps what a killed run left.
void runTheProbeAgain() {
    testsupport::ChildProgram next(TEST_MAIN_PROBE, {"--gtest_filter=Probe.StartsABus"});
    EXPECT_EQ(next.exitStatus(), 0) << next.output();
}

TEST(Watchdog, AProgramPastItsLimitNamesItsTestShowsEveryThreadsStackAndFails) {
    const auto run = runPastTheDeadline(
        TEST_MAIN_PROBE, {"--gtest_brief=1", "--gtest_filter=Probe.Passes:Probe.HangsWithTwoThreadsBlocked"},
        "probe: both threads blocked");
    const auto& output = run.output;
    EXPECT_NE(output.find("TIMEOUT: test-main-probe ran past its limit of " + seconds(run.deadline) +
                          " s (ctest ends it at " + seconds(run.deadline + 30) +
                          " s) in Probe.HangsWithTwoThreadsBlocked (running for "),
              std::string::npos)
        << output;
    // Both blocked threads, each in its own function.
    EXPECT_NE(output.find("blockedHelperThreadWaitsForever"), std::string::npos) << output;
    EXPECT_NE(output.find("blockedTestThreadWaitsForever"), std::string::npos) << output;
    EXPECT_NE(output.find("TIMEOUT: test-main-probe ended by its watchdog"), std::string::npos) << output;
    EXPECT_EQ(run.status, 1) << output;
    // Ended by its watchdog, it still removes its folder.
    const auto folder = valueAfter(output, "probe folder: ");
    ASSERT_FALSE(folder.empty()) << output;
    EXPECT_FALSE(fs::exists(folder)) << folder;
}

// A slow test, not a hung one: its thread would run on into the next test while gdb starts, and the
// stacks would then be another test's than the one named.
TEST(Watchdog, TheStacksShownAreThoseOfTheTestItNames) {
    const auto run = runPastTheDeadline(
        TEST_MAIN_PROBE,
        {"--gtest_brief=1", "--gtest_filter=Probe.IsStillRunningAtTheDeadline:Probe.ComesNextAndWaitsForever"},
        "probe: running on");
    const auto& output = run.output;
    EXPECT_NE(output.find(") in Probe.IsStillRunningAtTheDeadline (running for "), std::string::npos) << output;
    EXPECT_NE(output.find("slowTestRunsUntilTheDebuggerStarts"), std::string::npos) << output;
    EXPECT_EQ(output.find("nextTestWaitsForever"), std::string::npos) << output;
    EXPECT_EQ(output.find("did not stop"), std::string::npos) << output;
    EXPECT_EQ(run.status, 1) << output;
}

// Without gdb the program still names its test and says what each thread waits in.
TEST(Watchdog, WithoutADebuggerTheTestAndTheThreadsAreStillNamed) {
    const ScopedEnvironment path("PATH", (platform::Directories::temporaryDirectory() / "no-programs-here").string());
    const auto run =
        runPastTheDeadline(TEST_MAIN_PROBE, {"--gtest_brief=1", "--gtest_filter=Probe.HangsWithTwoThreadsBlocked"},
                           "probe: both threads blocked");
    const auto& output = run.output;
    EXPECT_NE(output.find("in Probe.HangsWithTwoThreadsBlocked (running for "), std::string::npos) << output;
    EXPECT_NE(output.find("gdb is not installed"), std::string::npos) << output;
    // The main thread, the blocked helper and the watchdog (and a sanitizer's own, in such a build).
    std::size_t threads = 0;
    for (auto at = output.find("  thread "); at != std::string::npos; at = output.find("  thread ", at + 1)) ++threads;
    EXPECT_GE(threads, 3u) << output;
    EXPECT_EQ(run.status, 1) << output;
}

// However the program ends, its private bus (the daemon and whatever it started) ends with it, and
// the folders it cannot remove itself are swept by its next run.
TEST(Watchdog, AProgramEndedByItsWatchdogTakesItsBusWithIt) {
    const auto run = runPastTheDeadline(
        TEST_MAIN_PROBE, {"--gtest_brief=1", "--gtest_filter=Probe.StartsABusAndWaitsForever"}, "probe: bus started");
    EXPECT_NE(run.output.find("TIMEOUT: test-main-probe ended by its watchdog"), std::string::npos) << run.output;
    const auto folders = probeFolders(run.output);
    ASSERT_GT(folders.busGroup, 0) << run.output;
    ASSERT_FALSE(folders.bus.empty()) << run.output;
    EXPECT_TRUE(groupEnds(folders.busGroup)) << "the bus's process group " << folders.busGroup << " still runs";
    EXPECT_FALSE(fs::exists(folders.program)) << folders.program;
    runTheProbeAgain();
    EXPECT_FALSE(fs::exists(fs::symlink_status(folders.bus))) << folders.bus;
}

// The processes whose command line holds `marker` and that still run (a zombie's is empty).
std::vector<pid_t> processesWith(const std::string& marker) {
    std::vector<pid_t> found;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const auto name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::string line;
        try {
            line = platform::FileIO::readKernelReport(entry.path() / "cmdline", platform::FileIO::kKernelReportBytes);
        } catch (const std::exception&) {
            continue;  // gone
        }
        if (line.find(marker) != std::string::npos) found.push_back(static_cast<pid_t>(std::stol(name)));
    }
    return found;
}

// Waits for every process with `marker` to end; false when one still runs after the hang guard,
// which is then killed, so that a failing run leaves nothing behind either. They are no children of
// this program: a descriptor of each (pidfd) tells when it has ended.
bool processesEnd(const std::string& marker) {
    const auto guard = std::chrono::steady_clock::now() + testsupport::ChildProgram::hangGuard;
    bool allEnded = true;
    for (const pid_t pid : processesWith(marker)) {
        const int ended = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
        if (ended < 0) continue;  // gone already
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(guard - std::chrono::steady_clock::now());
        pollfd end{ended, POLLIN, 0};
        if (::poll(&end, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0))) != 1) {
            ::kill(pid, SIGKILL);
            allEnded = false;
        }
        ::close(ended);
    }
    return allEnded && processesWith(marker).empty();
}

// A tool a test started goes with the test program, however the program ends: its watchdog, ctest's
// SIGKILL, a crash. The tool heeds neither SIGINT nor SIGTERM, as a client waiting on a service
// blocks them, and may run in a session of its own, as a tool under a signal test may.
TEST(ChildProcesses, AToolEndsWithTheProgramThatStartedItHoweverTheProgramEnds) {
    enum class Ending { watchdog, killed, crash };
    const struct {
        const char* what;
        Ending ending;
        bool ownSession;
    } cases[] = {
        {"ended by its watchdog", Ending::watchdog, false},
        {"ended by its watchdog, the tool in a session of its own", Ending::watchdog, true},
        {"killed", Ending::killed, false},
        {"killed, the tool in a session of its own", Ending::killed, true},
        {"crashed", Ending::crash, false},
    };
    int row = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A length of sleep no other process has, to know the tool by.
        const auto marker = "100000." + std::to_string(::getpid()) + std::to_string(++row) +
                            std::to_string(std::chrono::steady_clock::now().time_since_epoch().count() % 1000000);
        const ScopedEnvironment tool("PROBE_TOOL", marker);
        const ScopedEnvironment session("PROBE_TOOL_SESSION", c.ownSession ? "own" : "");
        std::string output;
        switch (c.ending) {
            case Ending::watchdog: {
                const auto run = runPastTheDeadline(
                    TEST_MAIN_PROBE, {"--gtest_brief=1", "--gtest_filter=Probe.StartsAToolAndWaitsForever"},
                    "probe: tool started");
                output = run.output;
                EXPECT_NE(output.find("TIMEOUT: test-main-probe ended by its watchdog"), std::string::npos) << output;
                break;
            }
            case Ending::killed: {
                testsupport::ChildProgram probe(TEST_MAIN_PROBE, {"--gtest_filter=Probe.StartsAToolAndWaitsForever"});
                EXPECT_TRUE(probe.waitForOutput("probe: tool started")) << probe.output();
                EXPECT_FALSE(processesWith(marker).empty()) << "the tool runs while its program does";
                probe.signal(SIGKILL);
                probe.exitStatus();
                output = probe.output();
                break;
            }
            case Ending::crash: {
                testsupport::ChildProgram probe(TEST_MAIN_PROBE, {"--gtest_filter=Probe.StartsAToolAndCrashes"});
                EXPECT_NE(probe.exitStatus(), 0) << probe.output();
                output = probe.output();
                break;
            }
        }
        EXPECT_NE(output.find("probe: tool started"), std::string::npos) << output;
        EXPECT_TRUE(processesEnd(marker))
            << "the tool (" << valueAfter(output, "probe tool: ") << ") still ran after its program ended:\n"
            << output;
    }
}

// The kernel ends a child with the thread that forked it, and tests start programs from threads
// that end before the program (a task, a helper thread): the child lives on until the program ends.
TEST(ChildProcesses, AChildOutlivesTheThreadThatStartedIt) {
    const int waitLimit = static_cast<int>(std::chrono::milliseconds(testsupport::ChildProgram::hangGuard).count());
    // Sent to with MSG_NOSIGNAL: a child that is gone must fail the test, not end this program.
    int channel[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, channel), 0);
    pid_t child = -1;
    pid_t starter = 0;
    bool childRan = false;
    std::thread([&] {
        starter = ::gettid();
        // Only system calls in the child: this process has threads. It says it runs, and so that any
        // tie to its parent is in place, before the thread that started it may end.
        child = testsupport::startProcess([&] {
            char byte = 'r';
            if (::write(channel[1], &byte, 1) != 1 || ::read(channel[1], &byte, 1) != 1) ::_exit(2);
            ::_exit(::write(channel[1], &byte, 1) == 1 ? 0 : 3);
        });
        pollfd running{channel[0], POLLIN, 0};
        char byte = 0;
        childRan = child > 0 && ::poll(&running, 1, waitLimit) == 1 && ::read(channel[0], &byte, 1) == 1 && byte == 'r';
    }).join();
    ::close(channel[1]);
    ASSERT_GT(child, 0);
    EXPECT_TRUE(childRan);
    // The thread is gone once the kernel has let go of it, and it signals the children it forked
    // before that: from here on, a child tied to it would never answer.
    const auto task = "/proc/self/task/" + std::to_string(starter);
    const auto guard = std::chrono::steady_clock::now() + testsupport::ChildProgram::hangGuard;
    while (fs::exists(task) && std::chrono::steady_clock::now() < guard)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_FALSE(fs::exists(task)) << "the thread that started the child has not gone";

    const char ping = 'p';
    char pong = 0;
    pollfd answer{channel[0], POLLIN, 0};
    const bool answered = ::send(channel[0], &ping, 1, MSG_NOSIGNAL) == 1 && ::poll(&answer, 1, waitLimit) == 1 &&
                          ::read(channel[0], &pong, 1) == 1;
    EXPECT_TRUE(answered) << "the child ended with the thread that started it";
    EXPECT_EQ(pong, ping);
    ::close(channel[0]);
    if (!answered) ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
}

TEST(ProgramFolders, AKilledProgramsBusEndsAndItsFoldersAreSweptByItsNextRunWhileALiveOnesAreKept) {
    testsupport::ChildProgram killed(TEST_MAIN_PROBE, {"--gtest_filter=Probe.StartsABusAndWaitsForever"});
    ASSERT_TRUE(killed.waitForOutput("probe: bus started")) << killed.output();
    const auto folders = probeFolders(killed.output());
    ASSERT_GT(folders.busGroup, 0) << killed.output();
    ASSERT_FALSE(folders.bus.empty()) << killed.output();
    runTheProbeAgain();
    EXPECT_TRUE(fs::is_directory(folders.program)) << "a live program's folder was swept: " << folders.program;
    EXPECT_TRUE(fs::is_directory(folders.bus)) << "a live bus's folder was swept: " << folders.bus;

    killed.signal(SIGKILL);
    killed.exitStatus();
    EXPECT_TRUE(groupEnds(folders.busGroup)) << "the bus's process group " << folders.busGroup << " still runs";
    // Left by the killed program (only a run of the probe sweeps its kind here).
    ASSERT_TRUE(fs::is_directory(folders.program)) << folders.program;
    runTheProbeAgain();
    EXPECT_FALSE(fs::exists(fs::symlink_status(folders.program))) << folders.program;
    EXPECT_FALSE(fs::exists(fs::symlink_status(folders.bus))) << folders.bus;
}

// What the sweep must leave although it is named like a program's folder, or is not the program's.
TEST(ProgramFolders, TheSweepLeavesWhatIsNotAnAbandonedFolderOfTheProgram) {
    const auto here = platform::Directories::temporaryDirectory();
    // Owner-only, as a program's folder is: only the link itself tells them apart.
    const auto outside = here / ("outside-" + platform::UUID().uuidString());
    fs::create_directory(outside);
    fs::permissions(outside, fs::perms::owner_all);
    std::ofstream(outside / "keep") << "kept";
    const auto folderWith = [](fs::perms permissions) {
        return [permissions](const fs::path& path) {
            fs::create_directory(path);
            std::ofstream(path / "file") << "data";
            fs::permissions(path, permissions);
        };
    };
    auto lowerCase = platform::UUID().uuidString();
    for (auto& c : lowerCase) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const struct {
        const char* what;
        std::string name;
        std::function<void(const fs::path&)> make;
    } cases[] = {
        {"a link to a folder elsewhere", "test-main-probe-" + platform::UUID().uuidString(),
         [&](const fs::path& path) { fs::create_directory_symlink(outside, path); }},
        {"a folder others may enter", "test-main-probe-" + platform::UUID().uuidString(),
         folderWith(fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                    fs::perms::others_read | fs::perms::others_exec)},
        {"an identifier not as the program writes it", "test-main-probe-" + lowerCase, folderWith(fs::perms::owner_all)},
        {"another program's folder", "test-main-probe-other-" + platform::UUID().uuidString(),
         folderWith(fs::perms::owner_all)},
        {"a file", "test-main-probe-" + platform::UUID().uuidString(),
         [](const fs::path& path) {
             std::ofstream(path) << "data";
             fs::permissions(path, fs::perms::owner_all);
         }},
    };
    for (const auto& each : cases) each.make(here / each.name);
    runTheProbeAgain();
    for (const auto& each : cases) {
        EXPECT_TRUE(fs::exists(fs::symlink_status(here / each.name))) << each.what << " was swept";
        fs::remove_all(here / each.name);
    }
    EXPECT_TRUE(fs::exists(outside / "keep"));
    fs::remove_all(outside);
}

TEST(Watchdog, AProgramWithinItsLimitIsLeftAlone) {
    const ScopedEnvironment limit("SONARIC_TEST_DEADLINE", "600");
    testsupport::ChildProgram child(TEST_MAIN_PROBE, {"--gtest_filter=Probe.Passes"});
    EXPECT_EQ(child.exitStatus(), 0) << child.output();
    EXPECT_EQ(child.output().find("TIMEOUT"), std::string::npos) << child.output();
}

TEST(Watchdog, ALimitThatIsNoNumberOfSecondsIsReportedAndTheTestsStillRun) {
    for (const char* value : {"soon", "-5", "0", "12s"}) {
        const ScopedEnvironment limit("SONARIC_TEST_DEADLINE", value);
        testsupport::ChildProgram child(TEST_MAIN_PROBE, {"--gtest_filter=Probe.Passes"});
        EXPECT_EQ(child.exitStatus(), 0) << child.output();
        EXPECT_NE(child.output().find("SONARIC_TEST_DEADLINE=\"" + std::string(value) +
                                      "\" is not a positive number of seconds"),
                  std::string::npos)
            << child.output();
    }
}

// A script past its limit: every process it started is listed with its stacks, and ended.
TEST(TestRun, ACommandPastItsLimitShowsItsProcessesAndTheirStacksAndIsEnded) {
    // A length of sleep no other process has, to know it by.
    const auto marker = "100000." + std::to_string(::getpid()) +
                        std::to_string(std::chrono::steady_clock::now().time_since_epoch().count() % 1000000);
    const auto run =
        runPastTheDeadline(TEST_RUN, {"/bin/sh", "-c", "sleep " + marker + " & echo started; wait"}, "started");
    const auto& output = run.output;
    EXPECT_NE(output.find("TIMEOUT: sh ran past its limit of " + seconds(run.deadline) + " s"), std::string::npos)
        << output;
    const auto sleeper = output.find(": sleep " + marker);
    ASSERT_NE(sleeper, std::string::npos) << output;
    EXPECT_NE(output.find("Stacks of process", sleeper), std::string::npos) << output;
    EXPECT_NE(output.find("TIMEOUT: sh ended by its watchdog"), std::string::npos) << output;
    EXPECT_EQ(run.status, 1) << output;
    // The sleeper was ended with the script (a killed process may take a moment to go; the guard
    // only bounds the wait).
    const auto line = output.rfind('\n', sleeper) + 1;
    const auto sleeperPid = std::stol(output.substr(line, sleeper - line));
    const auto stat = "/proc/" + std::to_string(sleeperPid) + "/stat";
    const auto guard = std::chrono::steady_clock::now() + testsupport::ChildProgram::hangGuard;
    bool ended = false;
    while (!ended && std::chrono::steady_clock::now() < guard) {
        std::string fields;
        try {
            fields = platform::FileIO::readKernelReport(stat, platform::FileIO::kKernelReportBytes);
        } catch (const std::exception&) {
            ended = true;  // gone
            break;
        }
        const auto name = fields.rfind(')');
        ended = name != std::string::npos && fields.compare(name + 2, 1, "Z") == 0;
        if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(ended) << "process " << sleeperPid << " still runs";
}

TEST(TestRun, ACommandGetsAFolderOfItsOwnAndItsStatusComesBack) {
    const auto inherited = platform::Directories::temporaryDirectory();
    testsupport::ChildProgram child(TEST_RUN,
                                    {"/bin/sh", "-c", "echo \"folder: $TMPDIR\"; echo \"home: $HOME\"; exit 3"});
    EXPECT_EQ(child.exitStatus(), 3) << child.output();
    const fs::path folder = valueAfter(child.output(), "folder: ");
    EXPECT_EQ(folder.parent_path(), inherited) << child.output();
    EXPECT_EQ(fs::path(valueAfter(child.output(), "home: ")), folder / "home") << child.output();
    EXPECT_FALSE(fs::exists(folder));
}

// What this very program was given: its temporary folder and home are its own, inside the folder it
// was started with, and another program's files there are not in its own.
TEST(ProgramFolders, ThisProgramsTemporaryFolderAndHomeAreItsOwn) {
    const auto temporary = platform::Directories::temporaryDirectory();
    const auto inherited = sonaric::testing::inheritedTemporaryDirectory();
    EXPECT_NE(temporary, inherited);
    EXPECT_EQ(temporary.parent_path(), inherited);
    EXPECT_EQ(platform::Directories::homeDirectory(), temporary / "home");
    EXPECT_EQ(platform::Directories::cachesDirectory(), temporary / "home" / ".cache");
    EXPECT_EQ(platform::Directories::applicationSupportDirectory(), temporary / "home" / ".local" / "share");
    EXPECT_EQ(std::string(::testing::TempDir()), temporary.string() + "/");

    const auto others = inherited / ("another-program-" + platform::UUID().uuidString());
    fs::create_directory(others);
    bool seen = false;
    for (const auto& entry : fs::directory_iterator(temporary))
        seen = seen || entry.path().filename() == others.filename();
    fs::remove(others);
    EXPECT_FALSE(seen);
}

TEST(ProgramFolders, TheFolderGoesWithTheProgramAndNoLinkInItIsFollowed) {
    const auto outside = platform::Directories::temporaryDirectory() / ("outside-" + platform::UUID().uuidString());
    fs::create_directory(outside);
    std::ofstream(outside / "keep") << "kept";
    const ScopedEnvironment target("PROBE_OUTSIDE", outside.string());
    testsupport::ChildProgram child(
        TEST_MAIN_PROBE, {"--gtest_filter=Probe.LeavesFilesBehind:Probe.AForkedChildThatExitsLeavesTheFolder"});
    EXPECT_EQ(child.exitStatus(), 0) << child.output();
    const fs::path folder = valueAfter(child.output(), "probe folder: ");
    ASSERT_FALSE(folder.empty()) << child.output();
    EXPECT_EQ(folder.parent_path(), platform::Directories::temporaryDirectory());
    EXPECT_EQ(fs::path(valueAfter(child.output(), "probe home: ")), folder / "home");
    EXPECT_FALSE(fs::exists(fs::symlink_status(folder))) << folder;
    EXPECT_TRUE(fs::exists(outside / "keep"));
    fs::remove_all(outside);
}

}  // namespace
