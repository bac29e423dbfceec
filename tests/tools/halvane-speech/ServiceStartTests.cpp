// What the client does while the bus starts its service, and when the bus cannot: which answers it
// asks again after, the notice it gives while it waits, and the descriptors it starts with.

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "tests/Support/ChildProgram/ChildProgram.hpp"
#include "tests/Support/ChildProgram/ClosedStreamsProgram.hpp"
#include "tests/Support/DBus/ServiceThatNeverStarts.hpp"
#include "tools/UnreachableService.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::string_view serviceName = "com.ostrel.HalvaneSpeech";

// A connection that ended before the service answered is made again only where a fresh instance of
// the service could answer it: after a refusal by one on its way out. Every answer the bus gives
// when it cannot start the service stays as it is; the answers are spelt as dbus-daemon sends them.
TEST(ClientRetry, AsksAgainOnlyWhereAFreshInstanceCouldAnswer) {
    const struct {
        const char* what;
        bool reachedBus;
        std::string reason;
        bool askAgain;
    } cases[] = {
        {"no bus", false, "cannot connect to the message bus at \"unix:path=/nowhere\": No such file or directory",
         false},
        {"no service file", true,
         "org.freedesktop.DBus.Error.ServiceUnknown: The name com.ostrel.HalvaneSpeech was not provided by any "
         ".service files",
         false},
        {"program gone", true,
         "org.freedesktop.DBus.Error.Spawn.ExecFailed: Failed to execute program com.ostrel.HalvaneSpeech: No such "
         "file or directory",
         false},
        {"program exited", true,
         "org.freedesktop.DBus.Error.Spawn.ChildExited: Process com.ostrel.HalvaneSpeech exited with status 1", false},
        {"program killed", true,
         "org.freedesktop.DBus.Error.Spawn.ChildSignaled: Process com.ostrel.HalvaneSpeech received signal 9", false},
        {"no fork", true, "org.freedesktop.DBus.Error.Spawn.ForkFailed: Failed to fork (Cannot allocate memory)",
         false},
        {"service file invalid", true,
         "org.freedesktop.DBus.Error.Spawn.ServiceNotValid: The service file does not name an Exec line", false},
        {"service file unreadable", true, "org.freedesktop.DBus.Error.Spawn.FileInvalid: Cannot read the file", false},
        {"setup failed", true, "org.freedesktop.DBus.Error.Spawn.SetupFailed: Failed to set up the environment", false},
        {"spawn failed", true, "org.freedesktop.DBus.Error.Spawn.Failed: Failed to start the program", false},
        {"never took its name", true,
         "org.freedesktop.DBus.Error.TimedOut: Activation of com.ostrel.HalvaneSpeech timed out", false},
        {"refused on its way out", true, "com.ostrel.XPC.Error.ConnectionRefused: the service is no longer accepting",
         true},
        {"refused", true, "com.ostrel.XPC.Error.ConnectionRefused: the service refused the connection", true},
        {"closed without a reason", true, "", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(halvane::tools::worthAnotherAttempt(c.reachedBus, c.reason), c.askAgain) << c.reason;
    }
}

// A service program that never takes its name (it hangs) keeps the bus's answer back until the
// bus's start limit: meanwhile the client says, once, that it waits for the bus to start the
// service, and when the bus gives up the client says why and does not have the bus try again.
TEST(ClientRetry, SaysItWaitsForTheBusAndDoesNotAskAgainAfterATimeOut) {
    const auto scratch = fs::path(::testing::TempDir()) / ("speech-start-" + std::to_string(::getpid()));
    fs::remove_all(scratch);
    fs::create_directories(scratch);
    {
        // Well past the client's notice, which comes after a few seconds: the notice comes first.
        dbustest::ServiceThatNeverStarts broken(scratch, std::string(serviceName),
                                                dbustest::ServiceThatNeverStarts::Behaviour::hangs, 12s);
        testsupport::ChildProgram tool(HALVANE_SPEECH_TOOL, {"--address", broken.address(), "status"});
        EXPECT_EQ(tool.exitStatus(), 1) << tool.output();
        const auto& said = tool.output();
        const std::string notice = "halvane-speech: waiting for the bus to start com.ostrel.HalvaneSpeech\u2026\n";
        const auto noticed = said.find(notice);
        const auto answered = said.find("org.freedesktop.DBus.Error.TimedOut");
        ASSERT_NE(noticed, std::string::npos) << said;
        ASSERT_NE(answered, std::string::npos) << said;
        EXPECT_LT(noticed, answered) << said;
        EXPECT_EQ(said.find(notice, noticed + 1), std::string::npos) << "said once: " << said;
        EXPECT_NE(said.find("halvane-speech: cannot reach com.ostrel.HalvaneSpeech: "), std::string::npos) << said;
        EXPECT_EQ(broken.starts(), 1) << "the bus was asked to start the service again";
    }
    fs::remove_all(scratch);
}

// Started with its standard descriptors closed, the client opens /dev/null on each before anything
// else: its bus connection (or any file it opens) would otherwise take one of them, and its messages
// would be written into it.
TEST(ClientStart, StandardDescriptorsClosedAtStartAreDevNull) {
    const auto scratch = fs::path(::testing::TempDir()) / ("speech-streams-" + std::to_string(::getpid()));
    fs::remove_all(scratch);
    fs::create_directories(scratch);
    {
        dbustest::ServiceThatNeverStarts broken(scratch, std::string(serviceName),
                                                dbustest::ServiceThatNeverStarts::Behaviour::hangs, 120s);
        testsupport::ClosedStreamsProgram tool(HALVANE_SPEECH_TOOL, {"--address", broken.address(), "status"});
        // The bus started the service for it: the client is connected and waits for the answer.
        ASSERT_TRUE(broken.waitForStart());
        for (int descriptor = 0; descriptor <= 2; ++descriptor)
            EXPECT_EQ(tool.descriptorTarget(descriptor), "/dev/null") << "descriptor " << descriptor;
        tool.signal(SIGINT);
        EXPECT_EQ(tool.exitStatus(), 130);
    }
    fs::remove_all(scratch);
}

}  // namespace
