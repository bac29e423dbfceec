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

#include "tests/Support/DBus/PrivateBus.hpp"

namespace {

struct Run {
    int status = -1;
    std::string output;
};

// Runs camera-client with `arguments`; the child is killed and reaped if it outlives the hang guard.
Run runClient(const std::vector<std::string>& arguments, const std::filesystem::path& scratch) {
    const auto outputPath = scratch / "output.txt";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, outputPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<std::string> argv{CAMERA_CLIENT_PATH};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    std::vector<char*> raw;
    for (auto& a : argv) raw.push_back(a.data());
    raw.push_back(nullptr);
    pid_t pid = -1;
    Run run;
    if (posix_spawn(&pid, CAMERA_CLIENT_PATH, &actions, nullptr, raw.data(), environ) != 0) {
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

}  // namespace
