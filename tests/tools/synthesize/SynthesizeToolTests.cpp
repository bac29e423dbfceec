// The synthesis road of the docs, run as a person would: the test hub program serves the tiny Kokoro
// release, the synthesize tool speaks a text into a WAV file from it; and what the tool says when the
// hub cannot be reached or lacks a voice, the output cannot go where it is asked to, or its arguments
// are wrong.

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Foundation/FileIO.hpp"
#include "tests/Platform/Foundation/FoundationTestSupport.hpp"
#include "tests/Support/ChildProgram/BoundByFilePermissions.hpp"
#include "tests/Support/ChildProgram/ChildProgram.hpp"
#include "tests/Support/FakeHub/FakeHub.hpp"

namespace {

namespace fs = std::filesystem;
using foundation_test::ScopedEnvironment;

class SynthesizeTool : public ::testing::Test {
protected:
    // The tool's default folders go into the scratch folder.
    foundation_test::ScratchFolder scratch_;
    ScopedEnvironment home_{"HOME", (scratch_.path() / "home").string()};
    ScopedEnvironment cache_{"XDG_CACHE_HOME", (scratch_.path() / "cache").string()};

    static testsupport::ChildProgram synthesize(std::vector<std::string> arguments) {
        return testsupport::ChildProgram(SYNTHESIZE_TOOL, std::move(arguments));
    }
};

TEST_F(SynthesizeTool, SpeaksATextIntoAWavFileFromTheTestHubProgram) {
    testsupport::ChildProgram hubProgram(SYNTHESIS_TEST_HUB, {"--port", "0"});
    ASSERT_TRUE(hubProgram.waitForOutput("Ctrl-C stops.")) << hubProgram.output();
    const auto& said = hubProgram.output();
    const auto start = said.find("http://127.0.0.1:");
    ASSERT_NE(start, std::string::npos) << said;
    ScopedEnvironment registry("REGISTRY_URL", said.substr(start, said.find('\n', start) - start));

    // The command of docs/tts-start.md, with what it prints there.
    const fs::path wav = scratch_.path() / "hello.wav";
    auto tool = synthesize({"-o", wav.string(), "Hello, world."});
    ASSERT_EQ(tool.exitStatus(), 0) << tool.output();
    EXPECT_EQ(tool.output(), wav.string() + ": 8 samples at 24000 Hz (0.00 s)\n");
    const std::string bytes = platform::FileIO::readRegularFile(wav, 1 << 20);
    ASSERT_GT(bytes.size(), 44u);
    EXPECT_EQ(bytes.substr(0, 4), "RIFF");
    EXPECT_EQ(bytes.substr(8, 4), "WAVE");
    EXPECT_TRUE(fs::is_directory(scratch_.path() / "cache" / "sonaric" / "Models" / "kokoro-82m-coreml"));
    EXPECT_FALSE(fs::exists(scratch_.path() / "home" / ".cache")) << "the cache variable moves the models";

    // A voice the framework lists that this hub's release lacks: the failure says the hub has no
    // such file, naming it, and does not call the voice unavailable.
    const std::string hubURL = said.substr(start, said.find('\n', start) - start);
    auto lacking = synthesize({"--voice", "af_bella", "-o", (scratch_.path() / "bella.wav").string(), "hello"});
    EXPECT_EQ(lacking.exitStatus(), 1) << lacking.output();
    EXPECT_NE(lacking.output().find("voice pack 'af_bella' could not be fetched: the hub has no such voice file: " +
                                    hubURL + "/Kestrow/kokoro-82m-coreml/resolve/main/ANE/af_bella.bin"),
              std::string::npos)
        << lacking.output();
    EXPECT_EQ(lacking.output().find("is not available"), std::string::npos) << lacking.output();
    EXPECT_FALSE(fs::exists(scratch_.path() / "bella.wav"));

    // A second text needs no download: the hub may go.
    hubProgram.interrupt();
    EXPECT_EQ(hubProgram.exitStatus(), 0) << hubProgram.output();
    auto again =
        synthesize({"--output", wav.string(), "--speed", "1.5", "Hello, world. This is a test of speech synthesis."});
    EXPECT_EQ(again.exitStatus(), 0) << again.output();
}

TEST_F(SynthesizeTool, AnUnreachableHubIsNamedAndLeavesNoFolderBehind) {
    // The hub is named as the speech service names it: a final "/", which makes every path asked
    // of it begin with "//", gets the same note, and an empty address is said to be empty.
    const struct {
        std::string address;
        std::string named;
    } cases[] = {
        {"http://127.0.0.1:9", "http://127.0.0.1:9"},
        {"http://127.0.0.1:9/",
         R"(http://127.0.0.1:9/, whose final "/" makes every path it is asked for begin with "//")"},
        {"", "an empty address"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        ScopedEnvironment registry("REGISTRY_URL", c.address);
        auto tool = synthesize({"-o", (scratch_.path() / "x.wav").string(), "hello"});
        EXPECT_EQ(tool.exitStatus(), 1);
        EXPECT_NE(tool.output().find("cannot prepare the Kokoro models from the hub at " + c.named + ": "),
                  std::string::npos)
            << tool.output();
        EXPECT_EQ(tool.output().find("Error Domain="), std::string::npos)
            << "the message a person reads, without another platform's debugging text: " << tool.output();
        EXPECT_FALSE(fs::exists(scratch_.path() / "cache")) << "nothing is made for a download that failed";
        EXPECT_FALSE(fs::exists(scratch_.path() / "x.wav"));
    }
}

// Where the WAV file cannot go is said before the models are fetched: no request reaches the hub,
// and nothing is made in the cache. The reason is in words a person reads, without the domain and
// code another platform prints as a debugging aid: what is wrong with the place, beside the
// platform's text, which names only the file and its folder, as a failed write would give them.
TEST_F(SynthesizeTool, AnOutputThatCannotBeWrittenIsRefusedBeforeAnyRequestReachesTheHub) {
    fakehub::FakeHub hub;
    ScopedEnvironment registry("REGISTRY_URL", hub.baseURL());
    fs::create_directories(scratch_.path() / "folder");
    platform::FileIO::writeFile(scratch_.path() / "file", "x");
    fs::create_directories(scratch_.path() / "read-only");
    fs::permissions(scratch_.path() / "read-only", fs::perms::owner_read | fs::perms::owner_exec);
    const struct {
        fs::path output;
        std::string reason;
        std::string platformText = "The ";  // how the platform's text begins
    } cases[] = {
        {scratch_.path() / "folder", "it is a folder, not a regular file"},
        {scratch_.path() / "missing" / "deeper" / "v.wav", "no such folder: " + (scratch_.path() / "missing").string()},
        {scratch_.path() / "file" / "v.wav", (scratch_.path() / "file").string() + " is a file, not a folder"},
        // Folders that are there but take no file: seen only by trying one.
        {"/proc/v.wav", "the folder /proc takes no new files"},
        // Bound by the permissions, root included.
        {scratch_.path() / "read-only" / "v.wav", "permission denied", "You don\u2019t have permission to save"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.output.string());
        auto command = testsupport::boundByFilePermissions();
        command.insert(command.end(), {SYNTHESIZE_TOOL, "-o", c.output.string(), "hello"});
        testsupport::ChildProgram tool(command.front(), {command.begin() + 1, command.end()});
        EXPECT_EQ(tool.exitStatus(), 1) << tool.output();
        EXPECT_EQ(tool.output().find("synthesize: cannot write " + c.output.string() + ": " + c.reason + " (" + c.platformText), 0u)
            << tool.output();
        EXPECT_EQ(std::count(tool.output().begin(), tool.output().end(), '\n'), 1) << tool.output();
        EXPECT_EQ(tool.output().find("Error Domain="), std::string::npos) << tool.output();
        EXPECT_TRUE(hub.requests().empty()) << hub.requests().size() << " requests reached the hub";
        EXPECT_FALSE(fs::exists(scratch_.path() / "cache")) << "nothing is made before the output is known to go";
    }
    EXPECT_TRUE(fs::is_directory(scratch_.path() / "folder"));
    EXPECT_FALSE(fs::exists(scratch_.path() / "missing"));
}

TEST_F(SynthesizeTool, RefusesWrongArgumentsBeforeAnyDownload) {
    ScopedEnvironment registry("REGISTRY_URL", "http://127.0.0.1:9");
    const std::vector<std::vector<std::string>> cases{
        {"hello"},                                    // no output file
        {"-o", "x.wav"},                              // no text
        {"-o", "x.wav", "--speed", "0", "hello"},     // out of range
        {"-o", "x.wav", "--speed", "fast", "hello"},  // not a number
        {"-o", "x.wav", "--unknown", "hello"},
    };
    for (const auto& arguments : cases) {
        auto tool = synthesize(arguments);
        EXPECT_EQ(tool.exitStatus(), 2) << "a usage error, not a failed preparation: " << tool.output();
        EXPECT_EQ(tool.output().find("cannot prepare"), std::string::npos) << tool.output();
    }
    EXPECT_FALSE(fs::exists(scratch_.path() / "cache"));
}

}  // namespace
