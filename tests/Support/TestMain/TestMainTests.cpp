// The test main and sonaric-test-run: a program's temporary folder and home are its own and go with
// it, and a program past its limit names what it was doing before it is ended.

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Platform/Foundation/Directories.hpp"
#include "Platform/Foundation/FileIO.hpp"
#include "Platform/Foundation/UUID.hpp"
#include "tests/Sonaric/Hub/Catalogue/ScopedEnvironment.hpp"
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
