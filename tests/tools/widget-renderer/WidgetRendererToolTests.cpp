#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "Platform/Widgets/RenderedImage.hpp"

namespace fs = std::filesystem;

extern char** environ;

namespace {

struct Result {
    int exitCode = -1;
    std::string out;
    std::string err;
};

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class WidgetRendererTool : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "widget-renderer-XXXXXX").string();
        dir = ::mkdtemp(pattern.data());
    }
    void TearDown() override { fs::remove_all(dir); }

    fs::path write(const std::string& name, const std::string& text) const {
        const fs::path p = dir / name;
        std::ofstream(p) << text;
        return p;
    }

    // Runs the tool with `args` (no shell), standard output and error captured in files.
    Result run(const std::vector<std::string>& args) const {
        std::vector<std::string> argv{WIDGET_RENDERER_PATH};
        argv.insert(argv.end(), args.begin(), args.end());
        std::vector<char*> cargs;
        for (auto& a : argv) cargs.push_back(a.data());
        cargs.push_back(nullptr);
        const fs::path outFile = dir / "stdout.txt";
        const fs::path errFile = dir / "stderr.txt";
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&actions, 2, errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        pid_t pid = 0;
        Result result;
        if (posix_spawn(&pid, cargs[0], &actions, nullptr, cargs.data(), environ) == 0) {
            int status = 0;
            waitpid(pid, &status, 0);
            result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }
        posix_spawn_file_actions_destroy(&actions);
        result.out = slurp(outFile);
        result.err = slurp(errFile);
        fs::remove(outFile);
        fs::remove(errFile);
        return result;
    }

    fs::path dir;
};

const std::string runningFocus =
    R"({"timerID":"6F1C2A57-1B7E-4C0B-9E55-3D2C4B1A9E10","kind":"focus","state":"running","title":"Deep work",)"
    R"("status":"Focus","deadline":770461800,"remaining":600,"duration":1500})";

}  // namespace

TEST_F(WidgetRendererTool, RendersOnePresentationAndPrintsTheTapTarget) {
    const fs::path snapshot = write("focus.json", runningFocus);
    const fs::path png = dir / "lock.png";
    const Result r =
        run({snapshot.string(), "-p", "lock-screen", "--at", "2025-06-01T09:00:00Z", "-s", "1", "-o", png.string()});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.out.find("widget URL: halvane://timers"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("384x"), std::string::npos) << r.out;
    const std::string bytes = slurp(png);
    const auto chunks = platform::widgets::pngTextChunks(bytes);
    ASSERT_EQ(chunks.size(), 1u);
    EXPECT_EQ(chunks[0].second, "halvane://timers");
}

TEST_F(WidgetRendererTool, RendersEveryPresentationIntoAFolder) {
    const fs::path snapshot = write("focus.json", runningFocus);
    const fs::path out = dir / "all";
    fs::create_directory(out);
    const Result r = run({snapshot.string(), "-p", "all", "--at", "770461200", "-o", out.string()});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    for (const char* name : {"lock-screen", "expanded", "compact-leading", "compact-trailing", "minimal", "compact"}) {
        EXPECT_TRUE(fs::is_regular_file(out / (std::string(name) + ".png"))) << name;
    }
}

TEST_F(WidgetRendererTool, ABadSnapshotWritesNothingAndSaysWhy) {
    std::string noStatus = runningFocus;
    noStatus.replace(noStatus.find(R"("status":"Focus",)"), 17, "");
    const fs::path snapshot = write("bad.json", noStatus);
    const fs::path png = dir / "out.png";
    const Result r = run({snapshot.string(), "-o", png.string(), "--at", "now"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find("\"status\""), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(png));
}

TEST_F(WidgetRendererTool, RejectsBadOptionsBeforeWriting) {
    const fs::path snapshot = write("focus.json", runningFocus);
    const fs::path png = dir / "out.png";
    const std::vector<std::vector<std::string>> cases = {
        {snapshot.string(), "-p", "lockscreen", "-o", png.string()},
        {snapshot.string(), "--at", "tomorrow", "-o", png.string()},
        {snapshot.string(), "-s", "0", "-o", png.string()},
        {snapshot.string(), "-s", "100", "-o", png.string()},
        {(dir / "missing.json").string(), "-o", png.string()},
        {dir.string(), "-o", png.string()},
        {snapshot.string(), "-p", "all", "-o", png.string()},
    };
    for (const auto& args : cases) {
        const Result r = run(args);
        EXPECT_NE(r.exitCode, 0) << args[1] << " " << args[2];
        EXPECT_FALSE(r.err.empty());
        EXPECT_FALSE(fs::exists(png));
    }
}
