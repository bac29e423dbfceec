// The model-runner tool on a tiny bundle: description and timing, .npy and raw inputs, saved outputs,
// packages, and clear errors for bad arguments.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "Platform/CoreML/Bundle/BundleWriter.hpp"
#include "tests/Support/ChildProgram/BoundByFilePermissions.hpp"
#include "tests/Support/ChildProgram/ChildProcess.hpp"
#include "tests/Support/HostileFiles/HostileFiles.hpp"
#include "tools/model-runner/Npy.hpp"

namespace {

namespace fs = std::filesystem;
using coreml::BundleWriter;
using coreml::mil::DataType;

struct Result {
    int status = -1;
    std::string output;
};

// `launcher`, when given, starts the tool (its words joined by blanks, as the arguments are). The
// shell execs the command, so that the tool is the test's own child and ends with the test program.
Result runTool(const std::string& arguments, const std::vector<std::string>& launcher = {}) {
    std::string command = "exec ";
    for (const auto& word : launcher) command += word + " ";
    command += std::string(MODEL_RUNNER_PATH) + " " + arguments + " 2>&1";
    Result result;
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return result;
    const pid_t pid = testsupport::startProcess([&] {
        if (::dup2(ends[1], STDOUT_FILENO) < 0) ::_exit(127);
        ::execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
    });
    ::close(ends[1]);
    std::array<char, 4096> buffer{};
    while (pid > 0) {
        const auto got = ::read(ends[0], buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        result.output.append(buffer.data(), static_cast<std::size_t>(got));
    }
    ::close(ends[0]);
    int status = 0;
    while (pid > 0 && ::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    result.status = pid > 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

class ModelRunnerTool : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("model-runner-test-" + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        // y = x·Wᵀ + b with W = [[1, 0], [0, 2], [1, 1]], b = [0, 1, -1]
        auto& f = writer_.function();
        auto x = f.input("x", DataType::fp32, {1, 2});
        auto w = f.constant("w", BundleWriter::tensor(DataType::fp32, {3, 2}, {1, 0, 0, 2, 1, 1}));
        auto b = f.constant("b", BundleWriter::tensor(DataType::fp32, {3}, {0, 1, -1}));
        f.output(f.op("linear", {{"x", x}, {"weight", w}, {"bias", b}}, "y"));
        writer_.setUserMetadata("purpose", "tool test");
        bundle_ = writer_.writeCompiled(dir_ / "Tiny.mlmodelc");
    }
    void TearDown() override { fs::remove_all(dir_); }

    fs::path dir_, bundle_;
    BundleWriter writer_;
};

TEST_F(ModelRunnerTool, DescribesRunsAndTimesRandomInputs) {
    const auto r = runTool(bundle_.string() + " --runs 3");
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("x: MultiArray (Float32 1 × 2)"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("y: MultiArray (Float32 1 × 3)"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("purpose = tool test"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("3 predictions: median"), std::string::npos) << r.output;
}

// The README's example encoder: its output's time axis is known only once it has run, so the
// description shows it open, and the run shows the size it took.
TEST_F(ModelRunnerTool, AFlexibleOutputDimensionIsShownAsOpen) {
    const fs::path encoder = fs::path(std::getenv("SONARIC_SOURCE_DIR")) / "docs/examples/models/Encoder.mlmodelc";
    const auto r = runTool(encoder.string() + " --shape audio_signal=1,128,1500 --runs 1");
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("encoder_output: MultiArray (Float32 1 × ? × 64)"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("encoder_output: Float32 1 × 750 × 64"), std::string::npos) << r.output;
}

TEST_F(ModelRunnerTool, NpyAndRawInputsGiveTheExpectedSavedOutputs) {
    // x = [3, 4] -> y = [3, 9, 6]
    coreml::MLMultiArray x({1, 2}, coreml::MLMultiArrayDataType::Float32);
    x.set(0, coreml::Number(3.0));
    x.set(1, coreml::Number(4.0));
    modelrunner::writeNpy(dir_ / "x.npy", x);
    const float raw[2] = {3.0f, 4.0f};
    std::ofstream(dir_ / "x.raw", std::ios::binary).write(reinterpret_cast<const char*>(raw), sizeof raw);
    for (const char* input : {"x.npy", "x.raw"}) {
        SCOPED_TRACE(input);
        const fs::path out = dir_ / (std::string("out-") + input);
        const auto r =
            runTool(bundle_.string() + " -q -n 1 --input x=" + (dir_ / input).string() + " --save " + out.string());
        ASSERT_EQ(r.status, 0) << r.output;
        const auto y = modelrunner::readNpy(out / "y.npy");
        EXPECT_EQ(y->shape(), (std::vector<std::int64_t>{1, 3}));
        EXPECT_EQ(y->floatValues(), (std::vector<float>{3, 9, 6}));
    }
}

TEST_F(ModelRunnerTool, CompilesPackages) {
    const auto package = writer_.writePackage(dir_ / "Tiny.mlpackage");
    const auto r = runTool(package.string() + " -n 1");
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("compiled "), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("1 predictions"), std::string::npos) << r.output;
}

TEST_F(ModelRunnerTool, BadArgumentsFailWithAClearMessage) {
    std::ofstream(dir_ / "short.raw", std::ios::binary).write("abc", 3);
    // A FIFO with no writer would block a reader forever.
    ASSERT_EQ(::mkfifo((dir_ / "fifo.npy").c_str(), 0600), 0);
    ASSERT_EQ(::mkfifo((dir_ / "fifo.raw").c_str(), 0600), 0);
    std::ofstream(dir_ / "bad.npy", std::ios::binary).write("not numpy", 9);
    // Sparse files claiming more than an input may hold are refused before they are read.
    test_support::plantHostileFile(test_support::HostileFile::oversizedSparse, dir_ / "long.raw", 8);
    test_support::plantHostileFile(test_support::HostileFile::oversizedSparse, dir_ / "huge.npy", 4ull << 30);
    // 1 for what the model or a file makes wrong, 2 for a command line wrong in itself, which is
    // refused before the model is loaded.
    struct Case {
        std::string arguments, message;
        int status = 1;
    } cases[] = {
        {bundle_.string() + " --input z=" + (dir_ / "short.raw").string(), "no input 'z'"},
        {bundle_.string() + " --input x=" + (dir_ / "short.raw").string(), "holds 3 bytes"},
        {bundle_.string() + " --input x=" + (dir_ / "bad.npy").string(), "is not a .npy file"},
        {bundle_.string() + " --input x=" + (dir_ / "missing.npy").string(), "cannot be opened"},
        {bundle_.string() + " --input x=" + (dir_ / "fifo.npy").string(), "isn\u2019t a regular file"},
        {bundle_.string() + " --input x=" + (dir_ / "fifo.raw").string(), "isn\u2019t a regular file"},
        {bundle_.string() + " --input x=" + (dir_ / "long.raw").string(), "larger than 8 bytes"},
        {bundle_.string() + " --input x=" + (dir_ / "huge.npy").string(), "larger than 4294967296 bytes"},
        {bundle_.string() + " --shape x=1,a", "not a list of sizes", 2},
        {(dir_ / "Nothing.mlmodelc").string() + " --shape x=1,a", "not a list of sizes", 2},
        {bundle_.string() + " --input x", "must look like name=value", 2},
        {bundle_.string() + " --shape =1,3", "must look like name=value", 2},
        {bundle_.string() + " --shape x=1,3", "shape"},
        {(dir_ / "Nothing.mlmodelc").string(), "Nothing.mlmodelc"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arguments);
        const auto r = runTool(c.arguments);
        EXPECT_EQ(r.status, c.status) << r.output;
        EXPECT_NE(r.output.find(c.message), std::string::npos) << r.output;
    }
}

// An input that cannot be read says why beside the platform's text, which names only the file: a
// folder in its place, a folder on the way that is missing or is a file, no permission.
TEST_F(ModelRunnerTool, AnInputThatCannotBeReadSaysWhy) {
    fs::create_directories(dir_ / "folder");
    fs::create_directories(dir_ / "folder.npy");
    std::ofstream(dir_ / "file") << "x";
    std::ofstream(dir_ / "locked.raw") << "12345678";
    fs::permissions(dir_ / "locked.raw", fs::perms::none);
    const struct {
        std::string input, reason;
    } cases[] = {
        {(dir_ / "folder").string(), "it is a folder, not a regular file"},
        {(dir_ / "folder.npy").string(), "it is a folder, not a regular file"},
        {(dir_ / "no-such" / "x.npy").string(), "no such folder: " + (dir_ / "no-such").string()},
        {(dir_ / "no-such" / "deeper" / "x.raw").string(), "no such folder: " + (dir_ / "no-such").string()},
        {(dir_ / "file" / "x.raw").string(), (dir_ / "file").string() + " is a file, not a folder"},
        // Bound by the permissions, root included.
        {(dir_ / "locked.raw").string(), "permission denied"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        const auto r =
            runTool(bundle_.string() + " -q -n 1 --input x=" + c.input, testsupport::boundByFilePermissions());
        EXPECT_EQ(r.status, 1) << r.output;
        EXPECT_NE(r.output.find(c.input + ": "), std::string::npos) << r.output;
        EXPECT_NE(r.output.find(c.reason + " (The file \u201C"), std::string::npos) << r.output;
        EXPECT_NE(r.output.find("\u201D couldn\u2019t be opened"), std::string::npos) << r.output;
    }
}

// A --save folder that cannot be made or written in is refused before the model loads, saying why,
// where it was found only once every run was done, and then in the library's own words.
TEST_F(ModelRunnerTool, ASaveFolderThatCannotTakeTheOutputsIsRefusedBeforeAnyRun) {
    std::ofstream(dir_ / "file") << "x";
    fs::create_directories(dir_ / "read-only");
    fs::permissions(dir_ / "read-only", fs::perms::owner_read | fs::perms::owner_exec);
    const struct {
        std::string folder, reason;
    } cases[] = {
        {(dir_ / "file").string(), "it is a file, not a folder"},
        {(dir_ / "file" / "outputs").string(), (dir_ / "file").string() + " is a file, not a folder"},
        // A folder in which no one, root included, can make anything.
        {"/proc/model-runner-outputs", "the folder /proc takes no new files"},
        {"/proc", "the folder /proc takes no new files"},
        // Bound by the permissions, root included.
        {(dir_ / "read-only").string(), "permission denied"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.folder);
        const auto r = runTool(bundle_.string() + " --runs 2 --save " + c.folder, testsupport::boundByFilePermissions());
        EXPECT_EQ(r.status, 1) << r.output;
        EXPECT_NE(r.output.find("model-runner: --save " + c.folder +
                                ": the outputs cannot be written there: " + c.reason + "\n"),
                  std::string::npos)
            << r.output;
        EXPECT_EQ(r.output.find("loaded in"), std::string::npos) << "refused before the model loads: " << r.output;
        EXPECT_EQ(r.output.find("prediction"), std::string::npos) << r.output;
        EXPECT_EQ(r.output.find("filesystem error"), std::string::npos) << r.output;
    }
    EXPECT_FALSE(fs::exists("/proc/model-runner-outputs"));
    // A folder that can take them is made before the model loads and keeps only the outputs.
    const auto r = runTool(bundle_.string() + " -q -n 1 --save " + (dir_ / "made" / "outputs").string());
    ASSERT_EQ(r.status, 0) << r.output;
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir_ / "made" / "outputs"))
        names.push_back(entry.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"y.npy"});
}

// A run that fails before it saves anything takes away the --save folders it made, deepest first,
// and leaves those that were there before it, empty or not.
TEST_F(ModelRunnerTool, AFailedRunLeavesNoSaveFolderItMade) {
    fs::create_directories(dir_ / "there");
    fs::create_directories(dir_ / "filled");
    std::ofstream(dir_ / "filled" / "keep.txt") << "x";
    std::ofstream(dir_ / "short.raw", std::ios::binary).write("abc", 3);
    const std::string missingModel = (dir_ / "Nothing.mlmodelc").string();
    const std::string badInput = bundle_.string() + " -q -n 1 --input x=" + (dir_ / "short.raw").string();
    const struct {
        std::string arguments;
        fs::path save;
        std::vector<fs::path> kept;  // everything else under the save folder's top is gone
        fs::path top;
    } cases[] = {
        {missingModel, dir_ / "sv" / "b" / "c", {}, dir_ / "sv"},
        {missingModel, dir_ / "sv" / "b" / "c" / "", {}, dir_ / "sv"},
        {missingModel, dir_ / "there" / "b" / "c", {dir_ / "there"}, dir_ / "there" / "b"},
        {missingModel, dir_ / "there", {dir_ / "there"}, {}},
        {missingModel, dir_ / "filled" / "sub", {dir_ / "filled", dir_ / "filled" / "keep.txt"}, dir_ / "filled" / "sub"},
        // The model loads; an input fails.
        {badInput, dir_ / "sv" / "b" / "c", {}, dir_ / "sv"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arguments + " --save " + c.save.string());
        const auto r = runTool(c.arguments + " --save " + c.save.string());
        EXPECT_EQ(r.status, 1) << r.output;
        for (const auto& path : c.kept) EXPECT_TRUE(fs::exists(path)) << path;
        if (!c.top.empty()) {
            EXPECT_FALSE(fs::exists(c.top)) << c.top;
        }
    }
    // A run that saves keeps the folders it made.
    const auto r = runTool(bundle_.string() + " -q -n 1 --save " + (dir_ / "sv" / "b" / "c").string());
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_TRUE(fs::exists(dir_ / "sv" / "b" / "c" / "y.npy"));
}

// A .npy file with the given header fields and raw data.
void writeNpyFile(const fs::path& path, const std::string& descr, bool fortranOrder, const std::string& shape,
                  const void* data, std::size_t bytes) {
    std::string header = "{'descr': '" + descr + "', 'fortran_order': " + (fortranOrder ? "True" : "False") +
                         ", 'shape': " + shape + ", }";
    header.append((64 - (10 + header.size() + 1) % 64) % 64, ' ');
    header += '\n';
    std::ofstream out(path, std::ios::binary);
    out.write("\x93NUMPY\x01\x00", 8);
    out.put(static_cast<char>(header.size() & 0xFF)).put(static_cast<char>(header.size() >> 8));
    out << header;
    out.write(static_cast<const char*>(data), static_cast<std::streamsize>(bytes));
}

TEST_F(ModelRunnerTool, FortranOrderArraysAreReadIntoCOrder) {
    // numpy.asfortranarray of [[0, 1, 2], [3, 4, 5]]: the first index varies fastest in the file.
    const float f[6] = {0, 3, 1, 4, 2, 5};
    writeNpyFile(dir_ / "f.npy", "<f4", true, "(2, 3)", f, sizeof f);
    const auto a = modelrunner::readNpy(dir_ / "f.npy");
    EXPECT_EQ(a->shape(), (std::vector<std::int64_t>{2, 3}));
    EXPECT_EQ(a->floatValues(), (std::vector<float>{0, 1, 2, 3, 4, 5}));
    // Three dimensions of int16: element (i, j, k) holds 100i + 10j + k.
    std::vector<std::int16_t> ints;
    for (int k = 0; k < 2; ++k)
        for (int j = 0; j < 3; ++j)
            for (int i = 0; i < 2; ++i) ints.push_back(static_cast<std::int16_t>(100 * i + 10 * j + k));
    writeNpyFile(dir_ / "i.npy", "<i2", true, "(2, 3, 2)", ints.data(), ints.size() * 2);
    const auto b = modelrunner::readNpy(dir_ / "i.npy");
    ASSERT_EQ(b->shape(), (std::vector<std::int64_t>{2, 3, 2}));
    for (std::int64_t i = 0; i < 2; ++i)
        for (std::int64_t j = 0; j < 3; ++j)
            for (std::int64_t k = 0; k < 2; ++k)
                EXPECT_EQ(b->get(i * 6 + j * 2 + k).intValue(), 100 * i + 10 * j + k) << i << j << k;
    // The tool runs on it: x = [3, 4] as a Fortran-order (1, 2) array gives y = [3, 9, 6].
    const float x[2] = {3, 4};
    writeNpyFile(dir_ / "x.npy", "<f4", true, "(1, 2)", x, sizeof x);
    const auto r = runTool(bundle_.string() + " -q -n 1 --input x=" + (dir_ / "x.npy").string() + " --save " +
                           (dir_ / "out").string());
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(modelrunner::readNpy(dir_ / "out" / "y.npy")->floatValues(), (std::vector<float>{3, 9, 6}));
}

TEST_F(ModelRunnerTool, EmptyAndOversizedNpyArrays) {
    writeNpyFile(dir_ / "empty.npy", "<f4", false, "(0, 8)", nullptr, 0);
    const auto empty = modelrunner::readNpy(dir_ / "empty.npy");
    EXPECT_EQ(empty->shape(), (std::vector<std::int64_t>{0, 8}));
    EXPECT_EQ(empty->count(), 0);
    struct Case {
        const char* shape;
        std::size_t bytes;
        const char* message;
    } cases[] = {
        {"(1000000000, 1000000000)", 16, "holds fewer than the 1000000000000000000 elements"},
        {"(3000000000, 3000000000, 3000000000)", 16, "shape too large"},
        {"(2, 3)", 20, "holds fewer than the 6 elements"},
    };
    const std::vector<char> data(64, 0);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.shape);
        writeNpyFile(dir_ / "big.npy", "<f4", false, c.shape, data.data(), c.bytes);
        try {
            modelrunner::readNpy(dir_ / "big.npy");
            ADD_FAILURE() << "no error";
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
        }
    }
}

}  // namespace
