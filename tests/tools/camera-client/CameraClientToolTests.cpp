#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "HalvaneCamera/CameraProtocols.hpp"
#include "Platform/Foundation/FileIO.hpp"
#include "Platform/Foundation/PlatformError.hpp"
#include "Platform/XPC/Connection.hpp"
#include "Platform/XPC/ExportedObject.hpp"
#include "Platform/XPC/Listener.hpp"
#include "tests/Support/ChildProgram/BoundByFilePermissions.hpp"
#include "tests/Support/ChildProgram/ChildProcess.hpp"
#include "tests/Support/ChildProgram/ClosedStreamsProgram.hpp"
#include "tests/Support/DBus/PrivateBus.hpp"
#include "tests/Support/DBus/ServiceThatNeverStarts.hpp"
#include "tests/Support/DBus/UnreachableService.hpp"

namespace {

struct Run {
    int status = -1;
    std::string output;
};

// Starts camera-client with `arguments`, under `launcher` when one is given (a program and its
// arguments, such as env with a changed environment), with standard output and error in one file,
// and SIGINT and SIGTERM at their default actions and unblocked whatever this process inherited (a
// shell's background job ignores SIGINT). The process's id, or -1.
pid_t startClient(const std::vector<std::string>& arguments, const std::filesystem::path& outputPath,
                  const std::vector<std::string>& launcher = {}) {
    std::vector<std::string> argv = launcher;
    argv.push_back(CAMERA_CLIENT_PATH);
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    std::vector<char*> raw;
    for (auto& a : argv) raw.push_back(a.data());
    raw.push_back(nullptr);
    // Only system calls in the child: this process has threads.
    return testsupport::startProcess([&] {
        const int output = ::open(outputPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (output < 0 || (output != STDOUT_FILENO && ::dup2(output, STDOUT_FILENO) < 0) ||
            ::dup2(STDOUT_FILENO, STDERR_FILENO) < 0)
            ::_exit(127);
        if (output != STDOUT_FILENO) ::close(output);
        struct sigaction byDefault {};
        byDefault.sa_handler = SIG_DFL;
        ::sigaction(SIGINT, &byDefault, nullptr);
        ::sigaction(SIGTERM, &byDefault, nullptr);
        sigset_t none;
        ::sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::execve(raw[0], raw.data(), environ);
    });
}

// What the client wrote so far; on a failure to read it, that failure, which no comparison takes for
// the client's words.
std::string readOutput(const std::filesystem::path& outputPath) {
    try {
        return platform::FileIO::readRegularFile(outputPath, std::size_t{1} << 20);
    } catch (const platform::PlatformError& error) {
        return "(the output file cannot be read: " + error.errorDescription() + ")";
    }
}

// Runs camera-client as startClient does, to its end; the child is killed and reaped if it outlives
// the hang guard.
Run runClient(const std::vector<std::string>& arguments, const std::filesystem::path& scratch,
              const std::vector<std::string>& launcher = {}) {
    const auto outputPath = scratch / "output.txt";
    Run run;
    const pid_t pid = startClient(arguments, outputPath, launcher);
    if (pid < 0) return run;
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
    run.output = readOutput(outputPath);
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
    std::string bytes;
    ASSERT_NO_THROW(bytes = platform::FileIO::readRegularFile(png, std::size_t{1} << 24));
    EXPECT_EQ(bytes.substr(0, 4), "\x89PNG");
    EXPECT_FALSE(std::filesystem::exists(scratch / "frame.png.partial"));
}

TEST_F(CameraClientToolTest, ReportsTheFailureCodeInItsStatus) {
    dbustest::PrivateBus bus({CAMERA_SERVICE_DIR}, {{"HALVANE_CAMERA_DEVICE", "/dev/null"}});
    auto run = runClient({"--bus", bus.address(), "--seconds", "1"}, scratch);
    EXPECT_EQ(run.status, 12) << run.output;
    EXPECT_NE(run.output.find("start: 2"), std::string::npos) << run.output;
}

// A stand-in for the camera service that answers every start with one code, whatever it is, and
// sends no frames.
class StartCodeService : public xpc::ListenerDelegate {
public:
    explicit StartCodeService(std::int64_t code) : code_(code) {}
    bool shouldAcceptNewConnection(xpc::Listener&, const std::shared_ptr<xpc::Connection>& connection) override {
        {
            std::lock_guard lock(starts_->mutex);
            ++starts_->connections;
        }
        connection->setExportedInterface(halvane::camera::webcamCameraServiceProtocol());
        connection->setRemoteObjectInterface(halvane::camera::webcamCameraClientProtocol());
        auto methods = std::make_shared<xpc::ExportedMethods>();
        // The connection may outlive the stand-in: what it reaches is shared.
        methods->on("startWithReply:", [code = code_, starts = starts_](xpc::Invocation& call) {
            // Counted before the answer, which the client may outlive by no more than a moment.
            {
                std::lock_guard lock(starts->mutex);
                ++starts->count;
                starts->changed.notify_all();
            }
            call.reply({code});
        });
        methods->on("stop", [](xpc::Invocation&) {});
        connection->setExportedObject(methods);
        connection->resume();
        return true;
    }
    // Whether a client has been answered a start within the hang guard.
    bool waitForStart() {
        std::unique_lock lock(starts_->mutex);
        return starts_->changed.wait_for(lock, std::chrono::seconds(60), [&] { return starts_->count > 0; });
    }
    // The connections accepted and the starts answered so far.
    int connections() {
        std::lock_guard lock(starts_->mutex);
        return starts_->connections;
    }
    int starts() {
        std::lock_guard lock(starts_->mutex);
        return starts_->count;
    }

private:
    struct Starts {
        std::mutex mutex;
        std::condition_variable changed;
        int count = 0;
        int connections = 0;
    };
    std::int64_t code_;
    std::shared_ptr<Starts> starts_ = std::make_shared<Starts>();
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

// Ctrl-C and SIGTERM end a capture by the signal, as --help says (a shell shows 130 and 143): no
// handler prints the summary line or writes the PNG, and the lines printed before it, into a file,
// are kept.
TEST_F(CameraClientToolTest, CtrlCAndSIGTERMEndACaptureByTheSignal) {
    dbustest::PrivateBus bus({}, {});
    for (const int signal : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(strsignal(signal));
        auto delegate = std::make_shared<StartCodeService>(0);
        auto listener = xpc::Listener::make(std::string(halvane::camera::serviceName), bus.address());
        listener->setDelegate(delegate);
        listener->resume();
        const auto outputPath = scratch / "output.txt";
        const pid_t client = startClient(
            {"--bus", bus.address(), "--seconds", "600", "--png", (scratch / "frame.png").string()}, outputPath);
        ASSERT_GT(client, 0);
        const bool started = delegate->waitForStart();
        // The start's answer line is printed before the client waits for frames.
        bool said = false;
        for (int i = 0; i < 6000 && !said; ++i) {
            said = readOutput(outputPath).find("start: 0\n") != std::string::npos;
            if (!said) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ::kill(client, signal);
        int status = 0;
        bool ended = false;
        for (int i = 0; i < 6000 && !ended; ++i) {
            ended = ::waitpid(client, &status, WNOHANG) == client;
            if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (!ended) {
            ::kill(client, SIGKILL);
            ::waitpid(client, &status, 0);
        }
        ASSERT_TRUE(ended) << "the signal did not end the client within a minute: " << readOutput(outputPath);
        ASSERT_TRUE(started) << "the client never asked the stand-in to start: " << readOutput(outputPath);
        ASSERT_TRUE(WIFSIGNALED(status)) << "it ended with status " << WEXITSTATUS(status) << ": "
                                         << readOutput(outputPath);
        EXPECT_EQ(128 + WTERMSIG(status), signal == SIGINT ? 130 : 143);
        EXPECT_TRUE(said) << "the start's line was not in the output file within a minute: " << readOutput(outputPath);
        EXPECT_NE(readOutput(outputPath).find("start: 0\n"), std::string::npos) << readOutput(outputPath);
        EXPECT_EQ(readOutput(outputPath).find("frames in"), std::string::npos) << readOutput(outputPath);
        EXPECT_FALSE(std::filesystem::exists(scratch / "frame.png"));
        listener->invalidate();
    }
}

// A PNG that cannot be written says why beside the platform's text, which names only the file and
// its folder: a folder in its place, a folder on the way that is missing or is a file, a folder that
// takes no files, no permission, a symbolic link (never written through, whatever it points at).
TEST_F(CameraClientToolTest, APNGThatCannotBeWrittenSaysWhy) {
    dbustest::PrivateBus bus({CAMERA_SERVICE_DIR},
                             {{"HALVANE_CAMERA_TEST_SOURCE", "smptebars=size=320x240:rate=100,format=yuyv422"}});
    std::filesystem::create_directory(scratch / "folder");
    std::ofstream(scratch / "file") << "x";
    std::filesystem::create_directory(scratch / "read-only");
    std::filesystem::permissions(scratch / "read-only",
                                 std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
    std::ofstream(scratch / "target.png") << "kept";
    const struct {
        std::filesystem::path link, target;
    } links[] = {
        {scratch / "link-to-file.png", scratch / "target.png"},
        {scratch / "dangling-link.png", scratch / "nowhere.png"},
        {scratch / "link-to-folder.png", scratch / "folder"},
    };
    for (const auto& l : links) std::filesystem::create_symlink(l.target, l.link);
    const struct {
        std::filesystem::path png;
        std::string reason;
        // How the platform's text begins.
        std::string platformText = "The ";
    } cases[] = {
        {scratch / "folder", "it is a folder, not a regular file"},
        {scratch / "no-such" / "frame.png", "no such folder: " + (scratch / "no-such").string()},
        {scratch / "file" / "frame.png", (scratch / "file").string() + " is a file, not a folder"},
        {"/proc/camera-client.png", "the folder /proc takes no new files"},
        // Bound by the permissions, root included.
        {scratch / "read-only" / "frame.png", "permission denied", "You don\u2019t have permission to save"},
        {scratch / "link-to-file.png", "it is a symbolic link, not a regular file"},
        {scratch / "dangling-link.png", "it is a symbolic link, not a regular file"},
        {scratch / "link-to-folder.png", "it is a symbolic link, not a regular file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.png.string());
        const auto run = runClient({"--bus", bus.address(), "--frames", "1", "--seconds", "30", "--png", c.png.string()},
                                   scratch, testsupport::boundByFilePermissions());
        EXPECT_EQ(run.status, 1) << run.output;
        EXPECT_NE(run.output.find("camera-client: cannot write " + c.png.string() + ": " + c.reason + " (" + c.platformText),
                  std::string::npos)
            << run.output;
    }
    EXPECT_TRUE(std::filesystem::is_directory(scratch / "folder"));
    EXPECT_TRUE(std::filesystem::is_empty(scratch / "folder"));
    for (const auto& l : links) {
        EXPECT_TRUE(std::filesystem::is_symlink(l.link)) << l.link;
        EXPECT_EQ(std::filesystem::read_symlink(l.link), l.target) << l.link;
    }
    EXPECT_TRUE(readOutput(scratch / "target.png") == "kept") << "the link's target was written through";
    EXPECT_FALSE(std::filesystem::exists(scratch / "nowhere.png"));
}

// A PNG that cannot be written is found before the capture, which it would waste: the client ends
// without connecting to the service. An empty name is a wrong command line, not a request for no PNG.
TEST_F(CameraClientToolTest, APNGThatCannotBeWrittenEndsTheClientBeforeItConnects) {
    dbustest::PrivateBus bus({}, {});
    auto service = std::make_shared<StartCodeService>(0);
    auto listener = xpc::Listener::make(std::string(halvane::camera::serviceName), bus.address());
    listener->setDelegate(service);
    listener->resume();
    std::filesystem::create_directory(scratch / "folder");
    std::filesystem::create_symlink(scratch / "nowhere.png", scratch / "link.png");
    const struct {
        std::string png;
        int status;
        std::string said;
    } cases[] = {
        {(scratch / "folder").string(), 1,
         "camera-client: cannot write " + (scratch / "folder").string() + ": it is a folder, not a regular file (The "},
        {(scratch / "no-such" / "frame.png").string(), 1,
         "camera-client: cannot write " + (scratch / "no-such" / "frame.png").string() +
             ": no such folder: " + (scratch / "no-such").string() + " (The "},
        {(scratch / "link.png").string(), 1,
         "camera-client: cannot write " + (scratch / "link.png").string() +
             ": it is a symbolic link, not a regular file (The "},
        {(scratch / std::string(256, 'n')).string(), 1, ": file name too long (The file name \u201C"},
        {"", 2, "--png: expected a file name, not nothing"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.png);
        const auto run = runClient({"--bus", bus.address(), "--seconds", "1", "--png", c.png}, scratch);
        EXPECT_EQ(run.status, c.status) << run.output;
        EXPECT_NE(run.output.find(c.said), std::string::npos) << run.output;
        EXPECT_EQ(run.output.find("start:"), std::string::npos) << run.output;
    }
    EXPECT_EQ(service->connections(), 0);
    EXPECT_EQ(service->starts(), 0);
    EXPECT_TRUE(std::filesystem::is_empty(scratch / "folder"));
    EXPECT_FALSE(std::filesystem::exists(scratch / "nowhere.png"));
    EXPECT_FALSE(std::filesystem::exists(scratch / "no-such"));
    listener->invalidate();
}

// Each way of not reaching the service says why, as the bus said it, beside the platform's text, and,
// unless the address is no bus address at all, where README tells how the bus finds the services.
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
        // One pointer at most, to the section that bears on the way.
        const auto pointer = run.output.find("camera-client: see README, section \"");
        if (way.section.empty())
            EXPECT_EQ(pointer, std::string::npos) << run.output;
        else
            EXPECT_EQ(pointer, run.output.find("camera-client: see README, section \"" + way.section + "\"")) << run.output;
        EXPECT_EQ(run.output.rfind("see README"), pointer == std::string::npos ? pointer : run.output.find("see README", pointer)) << run.output;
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

// An address that is no bus reaches no service: an empty one is a wrong command line, where it was
// taken for the session bus, and one whose transport the bus does not speak is said to be no bus
// address, where it read "Connection refused". The session bus here is a private one whose service
// counts its connections; the client left to the session bus reaches it.
TEST_F(CameraClientToolTest, AnAddressThatIsNoBusReachesNoService) {
    dbustest::PrivateBus bus({}, {});
    auto service = std::make_shared<StartCodeService>(0);
    auto listener = xpc::Listener::make(std::string(halvane::camera::serviceName), bus.address());
    listener->setDelegate(service);
    listener->resume();
    ASSERT_TRUE(bus.address().starts_with("unix:"));
    const std::string misspelt = "unx:" + bus.address().substr(5);
    const std::string empty = "--bus: expected a D-Bus address (such as unix:path=/run/user/1000/bus), not nothing; "
                              "leave the option out for the session bus";
    const std::vector<std::string> session{"/usr/bin/env", "DBUS_SESSION_BUS_ADDRESS=" + bus.address()};
    const struct {
        std::vector<std::string> arguments;
        int status;
        std::string said;
    } cases[] = {
        {{"--bus", ""}, 2, empty},
        // The parser names the option by its first name, whichever was given.
        {{"--address", ""}, 2, empty},
        {{"--bus", misspelt},
         1,
         "(not a D-Bus address: \"" + misspelt + "\": \"unx\" is no transport the bus speaks"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arguments.front() + " \"" + c.arguments.back() + "\"");
        auto arguments = c.arguments;
        arguments.insert(arguments.end(), {"--seconds", "1"});
        const auto run = runClient(arguments, scratch, session);
        EXPECT_EQ(run.status, c.status) << run.output;
        EXPECT_NE(run.output.find(c.said), std::string::npos) << run.output;
        EXPECT_EQ(run.output.find("start:"), std::string::npos) << run.output;
    }
    EXPECT_EQ(service->connections(), 0);
    const auto reached = runClient({"--seconds", "1"}, scratch, session);
    EXPECT_EQ(reached.status, 0) << reached.output;
    EXPECT_EQ(service->connections(), 1) << "the client left to the session bus reaches its service";
    listener->invalidate();
}

}  // namespace
