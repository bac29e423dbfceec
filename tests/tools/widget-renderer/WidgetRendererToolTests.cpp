/*
 * Runs the widget renderer tool as a child process against snapshot files in a fresh temporary
 * folder and checks its exit status, its messages and the files it leaves behind. SetUp makes the
 * folder and TearDown removes it with everything in it. Each test writes a snapshot with write and
 * starts the tool through run, which sends the tool's standard output and error to files and reads
 * them back. The tests cover rendering one presentation or all of them, rejected options and
 * inputs with statuses 2 and 1, paths that cannot be used, and outputs that must not be replaced.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "Platform/Widgets/RenderedImage.hpp"
#include "tests/Support/ChildProgram/ChildProcess.hpp"

namespace fs = std::filesystem;

// execve takes the environment explicitly, so the child inherits this process's environment
// through this declaration.
extern char** environ;

namespace {

// exitCode stays -1 when no child was started or it ended by a signal rather than by exiting.
struct Result {
    int exitCode = -1;
    std::string out;
    std::string err;
};

// A file that cannot be opened reads as an empty string, so a missing output or PNG compares as
// empty instead of throwing.
std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class WidgetRendererTool : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "widget-renderer-XXXXXX").string();
        // mkdtemp fills in the XXXXXX in place, which is why it is given the string's own writable
        // buffer.
        dir = ::mkdtemp(pattern.data());
    }
    // remove_all also takes away the FIFOs, symlinks and locked files that some tests leave in the
    // folder.
    void TearDown() override { fs::remove_all(dir); }

    fs::path write(const std::string& name, const std::string& text) const {
        const fs::path p = dir / name;
        std::ofstream(p) << text;
        return p;
    }

    // Runs the tool with `args` (no shell), standard output and error captured in files.
    Result run(const std::vector<std::string>& args, const std::string& input = "/dev/null") const {
        std::vector<std::string> argv{WIDGET_RENDERER_PATH};
        argv.insert(argv.end(), args.begin(), args.end());
        std::vector<char*> cargs;
        // argv must outlive the child's use of these pointers, and building everything before the
        // child starts keeps allocation out of the child.
        for (auto& a : argv) cargs.push_back(a.data());
        cargs.push_back(nullptr);
        const fs::path outFile = dir / "stdout.txt";
        const fs::path errFile = dir / "stderr.txt";
        // Only system calls in the child: this process has threads.
        const pid_t pid = testsupport::startProcess([&] {
            // open returns the lowest free descriptor, so it may already be the wanted one; dup2
            // and close happen only when it is not, and any failure exits with 127.
            const auto openAs = [](const char* path, int flags, int descriptor) {
                const int opened = ::open(path, flags, 0600);
                if (opened < 0 || (opened != descriptor && ::dup2(opened, descriptor) < 0)) ::_exit(127);
                if (opened != descriptor) ::close(opened);
            };
            // The descriptors are set up in the order 0, 1, 2, and the default input /dev/null
            // makes a tool reading "-" see empty input.
            openAs(input.c_str(), O_RDONLY, 0);
            openAs(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 1);
            openAs(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 2);
            ::execve(cargs[0], cargs.data(), environ);
        });
        Result result;
        if (pid > 0) {
            int status = 0;
            // The exit code is read only after the child has ended, so the output files are
            // complete when they are read below.
            waitpid(pid, &status, 0);
            result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }
        result.out = slurp(outFile);
        result.err = slurp(errFile);
        // Removing the capture files leaves only the tool's own files in dir, which
        // WritesTheLongestNameTheFolderTakes relies on when it lists the folder.
        fs::remove(outFile);
        fs::remove(errFile);
        return result;
    }

    // Per-test temporary folder holding snapshots, outputs and the captured standard output and
    // error.
    fs::path dir;
};

// A running focus timer snapshot; tests derive bad or oversized ones by replacing substrings in
// it.
const std::string runningFocus =
    R"({"timerID":"6F1C2A57-1B7E-4C0B-9E55-3D2C4B1A9E10","kind":"focus","state":"running","title":"Deep work",)"
    R"("status":"Focus","deadline":770461800,"remaining":600,"duration":1500})";

}  // namespace

// The tool reports the tap URL and an image size starting "384x" at scale 1, and the PNG carries
// that URL as its only text chunk.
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

// The longest name a folder takes, 255 bytes, is written as any other.
TEST_F(WidgetRendererTool, WritesTheLongestNameTheFolderTakes) {
    const fs::path snapshot = write("focus.json", runningFocus);
    const fs::path png = dir / (std::string(251, 'n') + ".png");
    ASSERT_EQ(png.filename().string().size(), 255u);
    // 770461200 is 600 before the snapshot's deadline of 770461800.
    const Result r = run({snapshot.string(), "--at", "770461200", "-s", "1", "-o", png.string()});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(slurp(png).substr(0, 4), "\x89PNG");
    std::vector<std::string> names;
    // Only the snapshot and the PNG may be left: no temporary file from the write may remain
    // beside a name this long.
    for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"focus.json", png.filename().string()}));
}

TEST_F(WidgetRendererTool, RendersEveryPresentationIntoAFolder) {
    const fs::path snapshot = write("focus.json", runningFocus);
    const fs::path out = dir / "all";
    fs::create_directory(out);
    // With -p all the -o path is a folder, and each presentation is written there as <name>.png.
    const Result r = run({snapshot.string(), "-p", "all", "--at", "770461200", "-o", out.string()});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    for (const char* name : {"lock-screen", "expanded", "compact-leading", "compact-trailing", "minimal", "compact"}) {
        EXPECT_TRUE(fs::is_regular_file(out / (std::string(name) + ".png"))) << name;
    }
}

TEST_F(WidgetRendererTool, ABadSnapshotWritesNothingAndSaysWhy) {
    std::string noStatus = runningFocus;
    // 17 is the length of "status":"Focus", with its comma: 8 for the quoted key, 1 colon, 7 for
    // the quoted value and 1 comma.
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
    // 2 for a command line wrong in itself, 1 for a snapshot that cannot be read.
    const struct {
        std::vector<std::string> args;
        int status;
    } cases[] = {
        {{snapshot.string(), "-p", "lockscreen", "-o", png.string()}, 2},
        {{snapshot.string(), "--at", "tomorrow", "-o", png.string()}, 2},
        {{snapshot.string(), "-s", "0", "-o", png.string()}, 2},
        {{snapshot.string(), "-s", "100", "-o", png.string()}, 2},
        {{snapshot.string(), "-s", "nan", "-o", png.string()}, 2},
        {{snapshot.string(), "-p", "all", "-o", png.string()}, 2},
        {{(dir / "missing.json").string(), "-o", png.string()}, 1},
        {{dir.string(), "-o", png.string()}, 1},
    };
    for (const auto& c : cases) {
        const Result r = run(c.args);
        // For the missing.json and folder rows args[1] is "-o", so the message shows the output
        // path instead of an option.
        EXPECT_EQ(r.exitCode, c.status) << c.args[1] << " " << c.args[2] << ": " << r.err;
        EXPECT_FALSE(r.err.empty());
        EXPECT_FALSE(fs::exists(png));
    }
}

TEST_F(WidgetRendererTool, HostileInputsEndQuicklyWithAClearError) {
    const fs::path snapshot = write("focus.json", runningFocus);
    const fs::path png = dir / "out.png";
    // Standard input that never ends is cut at the size limit.
    Result r = run({"-", "-o", png.string(), "--at", "now"}, "/dev/zero");
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find("larger than 1 MiB"), std::string::npos) << r.err;
    // A snapshot file that is a FIFO or a link to a device is refused without blocking.
    ASSERT_EQ(::mkfifo((dir / "fifo.json").c_str(), 0600), 0);
    fs::create_symlink("/dev/zero", dir / "zero.json");
    for (const char* name : {"fifo.json", "zero.json"}) {
        r = run({(dir / name).string(), "-o", png.string(), "--at", "now"});
        EXPECT_EQ(r.exitCode, 1) << name;
        EXPECT_NE(r.err.find("regular file"), std::string::npos) << r.err;
    }
    // Instants the calendar cannot name.
    for (const char* at : {"1e308", "-1e20"}) {
        r = run({snapshot.string(), "--at", at, "-o", png.string()});
        EXPECT_EQ(r.exitCode, 2) << at;
        EXPECT_NE(r.err.find("outside the calendar's range"), std::string::npos) << r.err;
    }
    EXPECT_FALSE(fs::exists(png));
}

TEST_F(WidgetRendererTool, OutputsThatAreNotRegularFilesAreLeftAlone) {
    const fs::path snapshot = write("focus.json", runningFocus);
    const fs::path target = write("target.png", "kept");
    ASSERT_EQ(::mkfifo((dir / "fifo.png").c_str(), 0600), 0);
    fs::create_symlink(target, dir / "link.png");
    for (const char* name : {"fifo.png", "link.png"}) {
        // The tool must refuse both paths rather than write through the link or replace the FIFO.
        const Result r = run({snapshot.string(), "--at", "770461200", "-o", (dir / name).string()});
        EXPECT_EQ(r.exitCode, 1) << name;
        EXPECT_FALSE(r.err.empty());
    }
    EXPECT_EQ(fs::symlink_status(dir / "fifo.png").type(), fs::file_type::fifo);
    EXPECT_EQ(fs::symlink_status(dir / "link.png").type(), fs::file_type::symlink);
    // The link's target keeps its text, so nothing was written through the link.
    EXPECT_EQ(slurp(target), "kept");
}

// A snapshot that cannot be read, or a PNG that cannot be written, says why beside the platform's
// text, which names only the file: a folder in its place, a folder on the way that is missing or is a
// file, a place no one can write in, no permission.
TEST_F(WidgetRendererTool, APathThatCannotBeUsedSaysWhy) {
    const fs::path snapshot = write("focus.json", runningFocus);
    fs::create_directory(dir / "folder");
    write("file", "x");
    const fs::path locked = write("locked.json", runningFocus);
    // With no permissions only a non-root reader is refused, hence rootMayDoIt on its row.
    fs::permissions(locked, fs::perms::none);
    fs::create_directory(dir / "read-only");
    fs::permissions(dir / "read-only", fs::perms::owner_read | fs::perms::owner_exec);
    const struct {
        bool output;  // else the snapshot
        fs::path path;
        std::string reason, platformText;
        // Set for rows whose failure comes from permissions, which root bypasses.
        bool rootMayDoIt = false;
    } cases[] = {
        {false, dir / "folder", "it is a folder, not a regular file", "couldn\u2019t be opened"},
        {false, dir / "no-such" / "focus.json", "no such folder: " + (dir / "no-such").string(),
         "couldn\u2019t be opened"},
        {false, dir / "file" / "focus.json", (dir / "file").string() + " is a file, not a folder",
         "couldn\u2019t be opened"},
        {true, dir / "folder", "it is a folder, not a regular file", "couldn\u2019t be saved"},
        {true, dir / "no-such" / "out.png", "no such folder: " + (dir / "no-such").string(), "doesn\u2019t exist"},
        {true, dir / "file" / "out.png", (dir / "file").string() + " is a file, not a folder", "doesn\u2019t exist"},
        {true, "/proc/widget-renderer.png", "the folder /proc takes no new files", "doesn\u2019t exist"},
        // Root reads and writes whatever the permissions: these rows hold only for other users.
        {false, locked, "permission denied", "permission", true},
        {true, dir / "read-only" / "out.png", "permission denied", "permission", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path.string());
        // Under an effective uid of 0 these rows would succeed, so they are skipped rather than
        // counted as failures.
        if (c.rootMayDoIt && ::geteuid() == 0) continue;
        const Result r = c.output ? run({snapshot.string(), "--at", "770461200", "-o", c.path.string()})
                                  : run({c.path.string(), "--at", "770461200", "-o", (dir / "out.png").string()});
        EXPECT_EQ(r.exitCode, 1) << r.err;
        const std::string said = c.output ? "widget-renderer: cannot write " + c.path.string() + ": "
                                          : "widget-renderer: cannot read the snapshot " + c.path.string() + ": ";
        // The reason must be followed directly by the platform's parenthesised text, which starts
        // with "The".
        EXPECT_NE(r.err.find(said + c.reason + " (The "), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(c.platformText), std::string::npos) << r.err;
    }
    // No failure may replace the folder given as a path, and rows failing on the snapshot never
    // create the output.
    EXPECT_TRUE(fs::is_directory(dir / "folder"));
    EXPECT_FALSE(fs::exists(dir / "out.png"));
}

TEST_F(WidgetRendererTool, AnEnormousTitleIsCutToWhatCanBeShown) {
    std::string huge = runningFocus;
    // 900,000 bytes replacing the 9-byte title keeps the file under the 1 MiB input limit, so the
    // tool must shorten the title itself.
    huge.replace(huge.find("Deep work"), 9, std::string(900'000, 'W'));
    const fs::path snapshot = write("huge.json", huge);
    const fs::path out = dir / "all";
    fs::create_directory(out);
    const Result r = run({snapshot.string(), "-p", "all", "--at", "770461200", "-o", out.string()});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(fs::is_regular_file(out / "lock-screen.png"));
}
