#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "HalvaneCamera/CameraProtocols.hpp"
#include "Platform/XPC/Connection.hpp"
#include "Platform/XPC/ExportedObject.hpp"
#include "Platform/XPC/Listener.hpp"
#include "tests/Support/ChildProgram/ClosedStreamsProgram.hpp"
#include "tests/Support/DBus/PrivateBus.hpp"
#include "tests/Support/DBus/ServiceThatNeverStarts.hpp"
#include "tests/Support/DBus/UnreachableService.hpp"

namespace {

struct Run {
    int status = -1;
    std::string output;
};

// Runs camera-client with `arguments`, under `launcher` when one is given (a program and its
// arguments, such as env with a changed environment), with standard output and error in one file;
// the child is killed and reaped if it outlives the hang guard.
Run runClient(const std::vector<std::string>& arguments, const std::filesystem::path& scratch,
              const std::vector<std::string>& launcher = {}) {
    const auto outputPath = scratch / "output.txt";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, outputPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    std::vector<std::string> argv = launcher;
    argv.push_back(CAMERA_CLIENT_PATH);
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    std::vector<char*> raw;
    for (auto& a : argv) raw.push_back(a.data());
    raw.push_back(nullptr);
    pid_t pid = -1;
    Run run;
    if (posix_spawn(&pid, raw[0], &actions, nullptr, raw.data(), environ) != 0) {
        posix_spawn_file_actions_destroy(&actions);
        return run;
    }
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    bool ended = false;
    for (int i = 0; i < 6000 && !ended; ++i) {
        ended = waitpid(pid, &status, WNOHANG) == pid;
        if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!ended) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
    } else if (WIFEXITED(status)) {
        run.status = WEXITSTATUS(status);
    }
    std::ifstream in(outputPath);
    std::stringstream text;
    text << in.rdbuf();
    run.output = text.str();
    return run;
}

class CameraClientToolTest : public ::testing::Test {
protected:
    void SetUp() override {
        scratch = std::filesystem::temp_directory_path() / ("camera-client-" + std::to_string(getpid()));
        std::filesystem::create_directories(scratch);
    }
    void TearDown() override { std::filesystem::remove_all(scratch); }
    std::filesystem::path scratch;
};

TEST_F(CameraClientToolTest, StreamsFramesAndWritesOneAsPNG) {
    dbustest::PrivateBus bus({CAMERA_SERVICE_DIR},
                             {{"HALVANE_CAMERA_TEST_SOURCE", "smptebars=size=320x240:rate=100,format=yuyv422"}});
    const auto png = scratch / "frame.png";
    auto run = runClient({"--bus", bus.address(), "--frames", "5", "--seconds", "30", "--png", png.string()}, scratch);
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_NE(run.output.find("start: 0"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("wrote "), std::string::npos) << run.output;
    std::ifstream file(png, std::ios::binary);
    char signature[8] = {};
    file.read(signature, 8);
    EXPECT_EQ(std::string(signature + 1, 3), "PNG");
    EXPECT_FALSE(std::filesystem::exists(scratch / "frame.png.partial"));
}

TEST_F(CameraClientToolTest, ReportsTheFailureCodeInItsStatus) {
    dbustest::PrivateBus bus({CAMERA_SERVICE_DIR}, {{"HALVANE_CAMERA_DEVICE", "/dev/null"}});
    auto run = runClient({"--bus", bus.address(), "--seconds", "1"}, scratch);
    EXPECT_EQ(run.status, 12) << run.output;
    EXPECT_NE(run.output.find("start: 2"), std::string::npos) << run.output;
}

// A stand-in for the camera service that answers every start with one code, whatever it is.
class StartCodeService : public xpc::ListenerDelegate {
public:
    explicit StartCodeService(std::int64_t code) : code_(code) {}
    bool shouldAcceptNewConnection(xpc::Listener&, const std::shared_ptr<xpc::Connection>& connection) override {
        connection->setExportedInterface(halvane::camera::webcamCameraServiceProtocol());
        connection->setRemoteObjectInterface(halvane::camera::webcamCameraClientProtocol());
        auto methods = std::make_shared<xpc::ExportedMethods>();
        methods->on("startWithReply:", [code = code_](xpc::Invocation& call) { call.reply({code}); });
        methods->on("stop", [](xpc::Invocation&) {});
        connection->setExportedObject(methods);
        connection->resume();
        return true;
    }

private:
    std::int64_t code_;
};

// The status is 10 plus a code the service defines; a code it does not define (from a faulty or
// hostile peer) is a plain failure, never a status that 10 plus it would wrap or alias to, such as
// 0 for 246 or 2 (a wrong command line) for -8.
TEST_F(CameraClientToolTest, AFailureCodeTheServiceDoesNotDefineIsAPlainFailure) {
    dbustest::PrivateBus bus({}, {});
    const struct {
        std::int64_t code;
        int status;
    } cases[] = {{1, 11}, {4, 14}, {5, 1}, {246, 1}, {-8, 1}, {-10, 1}, {INT64_MAX, 1}, {INT64_MIN, 1}};
    for (const auto& c : cases) {
        auto delegate = std::make_shared<StartCodeService>(c.code);
        auto listener = xpc::Listener::make(std::string(halvane::camera::serviceName), bus.address());
        listener->setDelegate(delegate);
        listener->resume();
        auto run = runClient({"--bus", bus.address(), "--seconds", "1"}, scratch);
        EXPECT_EQ(run.status, c.status) << "code " << c.code << ": " << run.output;
        if (c.status == 1)
            EXPECT_NE(run.output.find("a failure code it does not define: " + std::to_string(c.code)),
                      std::string::npos)
                << run.output;
        listener->invalidate();
    }
}

// Each way of not reaching the service says why, as the bus said it, beside the platform's text, and
// where README tells how the bus finds the services.
TEST_F(CameraClientToolTest, SaysWhyTheServiceCannotBeReached) {
    dbustest::UnreachableService unreachable(scratch, "com.ostrel.HalvaneCamera");
    for (const auto& way : unreachable.ways()) {
        SCOPED_TRACE(way.what);
        std::vector<std::string> launcher;
        std::vector<std::string> arguments{"--seconds", "1"};
        if (way.address.empty()) {
            launcher = {"/usr/bin/env", "-u", "DBUS_SESSION_BUS_ADDRESS"};
            launcher.insert(launcher.end(), way.environment.begin(), way.environment.end());
        } else {
            arguments.insert(arguments.end(), {"--bus", way.address});
        }
        const auto run = runClient(arguments, scratch, launcher);
        EXPECT_EQ(run.status, 1) << run.output;
        EXPECT_NE(run.output.find("camera-client: cannot reach com.ostrel.HalvaneCamera: The connection to the service "
                                  "was invalidated. ("),
                  std::string::npos)
            << run.output;
        for (const auto& part : way.reason)
            EXPECT_NE(run.output.find(part), std::string::npos) << part << " in " << run.output;
        EXPECT_NE(run.output.find("camera-client: see README, section \"How the bus finds the services\""),
                  std::string::npos)
            << run.output;
    }
}

// A service program that exits at once without taking its name keeps the bus's answer back until
// the bus's start limit: meanwhile the client says, once, that it waits for the bus to start the
// service, and then why it could not reach it.
TEST_F(CameraClientToolTest, SaysItWaitsWhileTheBusStartsTheService) {
    using namespace std::chrono_literals;
    // Well past the client's notice, which comes after a few seconds: the notice comes first.
    dbustest::ServiceThatNeverStarts broken(scratch, "com.ostrel.HalvaneCamera",
                                            dbustest::ServiceThatNeverStarts::Behaviour::exitsAtOnce, 12s);
    const auto run = runClient({"--bus", broken.address(), "--seconds", "1"}, scratch);
    EXPECT_EQ(run.status, 1) << run.output;
    const std::string notice = "camera-client: waiting for the bus to start com.ostrel.HalvaneCamera\u2026\n";
    const auto noticed = run.output.find(notice);
    const auto answered = run.output.find("org.freedesktop.DBus.Error.TimedOut");
    ASSERT_NE(noticed, std::string::npos) << run.output;
    ASSERT_NE(answered, std::string::npos) << run.output;
    EXPECT_LT(noticed, answered) << run.output;
    EXPECT_EQ(run.output.find(notice, noticed + 1), std::string::npos) << "said once: " << run.output;
    EXPECT_EQ(broken.starts(), 1);
}

// Started with its standard descriptors closed, the client opens /dev/null on each before anything
// else, so that neither its bus connection nor a PNG it writes takes one of them.
TEST_F(CameraClientToolTest, StandardDescriptorsClosedAtStartAreDevNull) {
    using namespace std::chrono_literals;
    dbustest::ServiceThatNeverStarts broken(scratch, "com.ostrel.HalvaneCamera",
                                            dbustest::ServiceThatNeverStarts::Behaviour::hangs, 120s);
    testsupport::ClosedStreamsProgram client(CAMERA_CLIENT_PATH, {"--bus", broken.address()});
    ASSERT_TRUE(broken.waitForStart());
    for (int descriptor = 0; descriptor <= 2; ++descriptor)
        EXPECT_EQ(client.descriptorTarget(descriptor), "/dev/null") << "descriptor " << descriptor;
    client.signal(SIGTERM);
    EXPECT_EQ(client.exitStatus(), 143);
}

}  // namespace
