// The client tool against the service, both started for real: the tool as a child process, the
// service by activation on a private bus.

#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/HalvaneSpeech/InstalledModels.hpp"
#include "tests/HalvaneSpeech/LocalHub.hpp"
#include "tests/Sonaric/Hub/Catalogue/ScopedEnvironment.hpp"
#include "tests/Support/ChildProgram/BoundByFilePermissions.hpp"
#include "tests/Support/ChildProgram/ChildProgram.hpp"
#include "tests/Support/DBus/PrivateBus.hpp"
#include "tests/Support/DBus/UnreachableService.hpp"
#include "tests/tools/halvane-speech/ToolSupport.hpp"
#include "tools/halvane-speech/LivePlayback.hpp"

namespace halvane::speech {
namespace {

namespace fs = std::filesystem;

// The client tool unless another program is named; its output without the notice of a slow
// service start (ToolSupport.hpp).
class Tool : public testsupport::ChildProgram {
public:
    explicit Tool(std::vector<std::string> arguments, std::string program = HALVANE_SPEECH_TOOL)
        : ChildProgram(std::move(program), std::move(arguments)) {}

    const std::string& output() {
        said_ = testing::withoutStartNotice(ChildProgram::output());
        return said_;
    }

private:
    std::string said_;
};

class HalvaneSpeechTool : public testing::LocalHubSuite {
protected:
    void SetUp() override {
        LocalHubSuite::SetUp();
        service_ = std::make_unique<halvane::speech::testing::ServiceScratch>("speech-tool", hub->baseURL());
        scratch_ = service_->folder;
        bus_ = service_->bus.get();
    }
    void TearDown() override { service_.reset(); }
    std::vector<std::string> command(const std::string& name) { return {"--address", bus_->address(), name}; }

    std::unique_ptr<halvane::speech::testing::ServiceScratch> service_;
    fs::path scratch_;
    dbustest::PrivateBus* bus_ = nullptr;
};

TEST_F(HalvaneSpeechTool, ReportsStatusAndAFailedWarmUpWithoutModels) {
    Tool status(command("status"));
    EXPECT_EQ(status.exitStatus(), 0);
    EXPECT_EQ(status.output(), "not installed\n");

    Tool warm(command("warm"));
    EXPECT_EQ(warm.exitStatus(), 1);
    EXPECT_NE(warm.output().find("offline-model-warm-failed"), std::string::npos) << warm.output();
}

TEST_F(HalvaneSpeechTool, WarmsUpAndLetsGoOnCtrlC) {
    testing::installTinyModels(scratch_ / "data" / "HalvaneSpeech" / "Models");
    Tool status(command("status"));
    EXPECT_EQ(status.exitStatus(), 0);
    EXPECT_EQ(status.output(), "installed\n");

    Tool warm(command("warm"));
    ASSERT_TRUE(warm.waitForOutput("recogniser loaded")) << warm.output();
    warm.interrupt();
    EXPECT_EQ(warm.exitStatus(), 0) << warm.output();
}

TEST_F(HalvaneSpeechTool, InstallsFromALocalHubTranscribesDictatesAndRemoves) {
    Tool install(command("install"));
    EXPECT_EQ(install.exitStatus(), 0) << install.output();
    EXPECT_NE(install.output().find("installed\n"), std::string::npos) << install.output();
    EXPECT_NE(install.output().find("100.0%"), std::string::npos) << "the progress bar ends full: " << install.output();
    // Standard error is a pipe here, no terminal: the progress is a line for each change of phase,
    // the bar as it stands then, instead of the bar redrawn thousands of times. Its percentages
    // never go down, though the service's values do.
    EXPECT_EQ(install.output().find('\r'), std::string::npos) << install.output();
    std::vector<std::string> phases;
    double drawn = 0;
    std::istringstream lines(install.output());
    for (std::string line; std::getline(lines, line);) {
        const auto percent = line.find("% ");
        if (!line.starts_with("[") || percent == std::string::npos) continue;
        const double value = std::stod(line.substr(percent - 5, 5));
        EXPECT_GE(value, drawn) << install.output();
        drawn = value;
        phases.push_back(line.substr(percent + 2));
    }
    EXPECT_EQ(phases, (std::vector<std::string>{"downloading", "loading", "downloading", "loading", "done"}))
        << install.output();

    const auto file = scratch_ / "two.wav";
    sonaric::testing::writeWav(file, tinydiarizer::recording(tinydiarizer::twoSpeakerTurns(), 24), 1, 16000,
                               sonaric::testing::WavSampleType::float32);
    Tool transcribe({"--address", bus_->address(), "transcribe", file.string(), "--diarize"});
    EXPECT_EQ(transcribe.exitStatus(), 0) << transcribe.output();
    const auto json = nlohmann::json::parse(transcribe.output(), nullptr, false);
    ASSERT_TRUE(json.is_array()) << transcribe.output();
    bool speakers = false;
    for (const auto& segment : json) speakers = speakers || segment.contains("speaker");
    EXPECT_TRUE(speakers) << transcribe.output();

    // Dictation right after the last connection closed: the tool asks again if that instance refuses.
    std::vector<tinydiarizer::Turn> bursts;
    for (double t = 0.2; t + 0.4 < 3; t += 0.7) bursts.push_back({0, t, t + 0.4});
    const auto note = scratch_ / "note.wav";
    sonaric::testing::writeWav(note, tinydiarizer::recording(bursts, 3), 1, 16000,
                               sonaric::testing::WavSampleType::float32);
    Tool dictate({"--address", bus_->address(), "dictate", note.string()});
    EXPECT_EQ(dictate.exitStatus(), 0) << dictate.output();
    // The final text comes last, on a line of its own after the previews ("… text").
    const auto& said = dictate.output();
    ASSERT_TRUE(said.ends_with("\n")) << said;
    const auto lastLine = said.substr(said.rfind('\n', said.size() - 2) + 1);
    EXPECT_GT(lastLine.size(), 1u) << said;
    EXPECT_FALSE(lastLine.starts_with("…")) << said;
    EXPECT_EQ(said.find("left out"), std::string::npos) << "all of a short file is dictated: " << said;

    Tool remove(command("remove"));
    EXPECT_EQ(remove.exitStatus(), 0) << remove.output();
    EXPECT_EQ(remove.output(), "removed\n");
    EXPECT_FALSE(fs::exists(scratch_ / "data" / "HalvaneSpeech" / "Models"));
}

// The README's road for a new user: the test hub program serves the releases and the service, told
// of it through REGISTRY_URL, installs from it.
TEST_F(HalvaneSpeechTool, InstallsFromTheTestHubProgram) {
    Tool hubProgram({"--port", "0", "--staging", (scratch_ / "hub").string()}, SPEECH_TEST_HUB);
    ASSERT_TRUE(hubProgram.waitForOutput("Ctrl-C stops.")) << hubProgram.output();
    const auto& said = hubProgram.output();
    const auto start = said.find("http://127.0.0.1:");
    ASSERT_NE(start, std::string::npos) << said;
    const auto url = said.substr(start, said.find('\n', start) - start);

    const auto data = scratch_ / "program-data";
    dbustest::PrivateBus bus(
        std::vector<fs::path>{HALVANE_SPEECH_SERVICE_DIR},
        std::map<std::string, std::string>{
            {"XDG_DATA_HOME", data.string()}, {"TMPDIR", (scratch_ / "tmp").string()}, {"REGISTRY_URL", url}});
    Tool install({"--address", bus.address(), "install"});
    EXPECT_EQ(install.exitStatus(), 0) << install.output();
    EXPECT_NE(install.output().find("installed\n"), std::string::npos) << install.output();
    Tool status({"--address", bus.address(), "status"});
    EXPECT_EQ(status.exitStatus(), 0);
    EXPECT_EQ(status.output(), "installed\n");

    hubProgram.interrupt();
    EXPECT_EQ(hubProgram.exitStatus(), 0) << hubProgram.output();
    EXPECT_TRUE(fs::exists(scratch_ / "hub")) << "a folder the caller named stays";
}

// A dictation whose scratch files cannot be written, as with a full temporary folder: the tool runs
// with a file size limit (RLIMIT_FSIZE, set by prlimit, with SIGXFSZ ignored so that a write past
// the limit fails with EFBIG instead of killing the process), below what the preview file, or only
// the recording, takes. The tool fails at once naming the file, the service's request is cancelled
// (it would otherwise wait for audio until its four-minute limit) and nothing is left behind.
TEST_F(HalvaneSpeechTool, ADictationWhoseFilesCannotBeWrittenFailsAtOnceAndIsCancelled) {
    testing::installTinyModels(scratch_ / "data" / "HalvaneSpeech" / "Models");
    const std::int64_t frames = 8000;  // half a second at the service's 16 kHz: one file, all of it
    const auto note = scratch_ / "note.wav";
    sonaric::testing::writeWav(note, tinydiarizer::recording({{0, 0.1, 0.4}}, 0.5), 1, 16000,
                               sonaric::testing::WavSampleType::float32);
    const struct {
        const char* file;
        std::int64_t limit;
    } cases[] = {
        {"preview.raw", 1000},  // within the first 0.1 s step
        // The whole preview (4 bytes a frame) fits; the recording, 44 bytes of header more, does not.
        {"recording.wav", frames * 4 + 22},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        const auto clientTemporary = scratch_ / ("client-tmp-" + std::string(c.file));
        fs::create_directories(clientTemporary);
        Tool dictate(
            {"-c", "trap '' XFSZ; export TMPDIR=\"$1\"; limit=$2; shift 2; exec prlimit --fsize=$limit -- \"$@\"", "sh",
             clientTemporary.string(), std::to_string(c.limit), HALVANE_SPEECH_TOOL, "--address", bus_->address(),
             "dictate", note.string()},
            "/bin/sh");
        // Ends well before the service's limit: a hang fails here, at the guard.
        EXPECT_EQ(dictate.exitStatus(), 1) << dictate.output();
        const auto& said = dictate.output();
        EXPECT_NE(said.find("halvane-speech: cannot write "), std::string::npos) << said;
        EXPECT_NE(said.find(c.file), std::string::npos) << said;
        EXPECT_NE(said.find(std::strerror(EFBIG)), std::string::npos) << said;
        EXPECT_TRUE(fs::is_empty(clientTemporary)) << "the scratch folder goes with the command";

        // The service is free again (one work queue: a dictation still waiting for audio would hold
        // this answer back until its limit), and no dictation is left running in it.
        Tool status(command("status"));
        EXPECT_EQ(status.exitStatus(), 0) << status.output();
        EXPECT_EQ(status.output(), "installed\n");
    }
}

// A file longer than the two minutes a dictation takes is named on standard error, with how much of
// it is dictated, before the recording starts (a user who wanted all of it can stop there).
TEST_F(HalvaneSpeechTool, SaysHowMuchOfALongerFileItDictates) {
    testing::installTinyModels(scratch_ / "data" / "HalvaneSpeech" / "Models");
    const auto file = scratch_ / "long.wav";
    sonaric::testing::writeWav(file, std::vector<float>(8000 * 150, 0.0f), 1, 8000,
                               sonaric::testing::WavSampleType::int16);
    Tool dictate({"--address", bus_->address(), "dictate", file.string()});
    const std::string note = "halvane-speech: dictating the first 2:00 of 2:30 of " + file.string() +
                             "; the rest is left out (a dictation takes at most 2:00)\n";
    ASSERT_TRUE(dictate.waitForOutput(note)) << dictate.output();
    dictate.interrupt();
    EXPECT_EQ(dictate.exitStatus(), 130) << dictate.output();
}

// A dictation killed while it plays cannot remove its scratch folder (a recording and its preview):
// the next dictation removes it, and never the folder of a dictation still playing.
TEST_F(HalvaneSpeechTool, TheScratchFolderOfAKilledDictationGoesWithTheNextOne) {
    Tool install(command("install"));
    ASSERT_EQ(install.exitStatus(), 0) << install.output();
    const auto file = scratch_ / "long.wav";
    sonaric::testing::writeWav(file, std::vector<float>(8000 * 150, 0.0f), 1, 8000,
                               sonaric::testing::WavSampleType::int16);
    const auto clientTemporary = scratch_ / "client-tmp";
    fs::create_directories(clientTemporary);
    const auto scratchFolders = [&] {
        std::vector<fs::path> found;
        for (const auto& entry : fs::directory_iterator(clientTemporary))
            if (entry.path().filename().string().starts_with("halvane-dictate-")) found.push_back(entry.path());
        return found;
    };
    // The note on the longer file is said once its scratch folder is made.
    const std::string note = "halvane-speech: dictating the first 2:00 of 2:30 of " + file.string();
    const auto dictation = [&] {
        ScopedEnvironment temporary("TMPDIR", clientTemporary.string());
        return std::make_unique<Tool>(std::vector<std::string>{"--address", bus_->address(), "dictate", file.string()});
    };

    auto killed = dictation();
    ASSERT_TRUE(killed->waitForOutput(note)) << killed->output();
    const auto left = scratchFolders();
    ASSERT_EQ(left.size(), 1u);
    killed->signal(SIGKILL);
    EXPECT_EQ(killed->exitStatus(), -1) << "killed, not ended";
    ASSERT_TRUE(fs::exists(left[0] / "preview.raw")) << "nothing of a killed dictation removes its folder";

    auto next = dictation();
    ASSERT_TRUE(next->waitForOutput(note)) << next->output();
    EXPECT_FALSE(fs::exists(left[0])) << "left by a killed dictation";
    const auto playing = scratchFolders();
    ASSERT_EQ(playing.size(), 1u);
    {
        // Another dictation, in this process, made while that one plays.
        ScopedEnvironment temporary("TMPDIR", clientTemporary.string());
        const halvane::tools::LivePlayback another(file);
        EXPECT_TRUE(fs::exists(playing[0] / "preview.raw")) << "the folder of a dictation still playing";
        EXPECT_EQ(scratchFolders().size(), 2u);
    }
    next->interrupt();
    EXPECT_EQ(next->exitStatus(), 130) << next->output();
    EXPECT_TRUE(scratchFolders().empty());
}

// What is not a regular file is refused at once, as the service's reader would refuse it: a FIFO
// without a writer must neither block the open nor reach the service.
TEST_F(HalvaneSpeechTool, RefusesWhatIsNotARegularFileAtOnce) {
    const auto fifo = scratch_ / "pipe.wav";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const struct {
        const char* command;
        std::string file;
        const char* reason;
    } cases[] = {
        {"transcribe", fifo.string(), "it is a FIFO, not a regular file"},
        {"transcribe", "/dev/null", "it is a device, not a regular file"},
        {"dictate", fifo.string(), "it is a FIFO, not a regular file"},
        // A FILE that is there but cannot be used is a failed request, not a wrong command line.
        {"transcribe", scratch_.string(), "it is a folder, not a regular file"},
        {"dictate", scratch_.string(), "it is a folder, not a regular file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.command) + " " + c.file);
        Tool tool({"--address", bus_->address(), c.command, c.file});
        EXPECT_EQ(tool.exitStatus(), 1) << tool.output();
        EXPECT_NE(tool.output().find("halvane-speech: cannot open " + c.file + ": " + c.reason), std::string::npos)
            << tool.output();
    }
}

// A FILE that cannot be looked up is a failed request (status 1), said with its cause as the tools'
// path helper words it, where it was "Path does not exist" (status 2) as if it were not there: only
// a FILE that is not there is a wrong command line. The folder that may not be searched binds root
// too: the tool is started without the capabilities that let root pass file permissions.
TEST_F(HalvaneSpeechTool, AFileThatCannotBeLookedUpSaysWhy) {
    const auto loop = scratch_ / "loop.wav";
    fs::create_symlink(loop.filename(), loop);
    const auto file = scratch_ / "file.wav";
    std::ofstream(file) << "x";
    const auto locked = scratch_ / "locked";
    fs::create_directories(locked);
    std::ofstream(locked / "note.wav") << "x";
    fs::permissions(locked, fs::perms::none);
    const struct {
        std::string file;
        std::string reason;
    } cases[] = {
        {loop.string(), "too many levels of symbolic links"},
        {(file / "x.wav").string(), file.string() + " is a file, not a folder"},
        {(scratch_ / std::string(5000, 'n')).string(), "file name too long"},
        {(locked / "note.wav").string(), "permission denied"},
    };
    for (const auto& c : cases) {
        for (const char* command : {"transcribe", "dictate"}) {
            SCOPED_TRACE(std::string(command) + " " + c.file.substr(0, 200));
            auto arguments = testsupport::boundByFilePermissions();
            arguments.insert(arguments.end(), {HALVANE_SPEECH_TOOL, "--address", bus_->address(), command, c.file});
            const std::string program = arguments.front();
            arguments.erase(arguments.begin());
            Tool tool(arguments, program);
            EXPECT_EQ(tool.exitStatus(), 1) << tool.output();
            EXPECT_NE(tool.output().find("halvane-speech: cannot open " + c.file + ": " + c.reason + " ("),
                      std::string::npos)
                << tool.output();
            EXPECT_EQ(tool.output().find("Path does not exist"), std::string::npos) << tool.output();
        }
    }
    fs::permissions(locked, fs::perms::owner_all);
}

// An address that is no bus reaches no service: an empty one is a wrong command line, where it was
// taken for the session bus (whose service a `remove` then emptied of the user's models), and one
// whose transport the bus does not speak is said to be no bus address, where it read "Connection
// refused". The session bus here is the test's private one, with models installed, and they stay.
TEST_F(HalvaneSpeechTool, AnAddressThatIsNoBusReachesNoService) {
    const auto models = scratch_ / "data" / "HalvaneSpeech" / "Models";
    testing::installTinyModels(models);
    ASSERT_TRUE(bus_->address().starts_with("unix:"));
    const std::string misspelt = "unx:" + bus_->address().substr(5);
    const std::string empty = "expected a D-Bus address (such as unix:path=/run/user/1000/bus), not nothing; leave the "
                              "option out for the session bus";
    const struct {
        std::vector<std::string> arguments;
        int status;
        std::string said;
    } cases[] = {
        {{"--address", "", "remove"}, 2, "--address: " + empty},
        // The parser names the option by its first name, whichever was given.
        {{"--bus", "", "remove"}, 2, "--address: " + empty},
        {{"--address", "", "status"}, 2, "--address: " + empty},
        {{"--address", misspelt, "remove"},
         1,
         "(not a D-Bus address: \"" + misspelt + "\": \"unx\" is no transport the bus speaks"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> arguments{"DBUS_SESSION_BUS_ADDRESS=" + bus_->address(), HALVANE_SPEECH_TOOL};
        arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
        SCOPED_TRACE(c.arguments.front() + " \"" + c.arguments[1] + "\" " + c.arguments[2]);
        Tool tool(arguments, "/usr/bin/env");
        EXPECT_EQ(tool.exitStatus(), c.status) << tool.output();
        EXPECT_NE(tool.output().find(c.said), std::string::npos) << tool.output();
        EXPECT_EQ(tool.output().find("removed"), std::string::npos) << tool.output();
        EXPECT_TRUE(fs::exists(models / installMarkerName)) << "the session bus's service removed the models";
    }
    Tool status(command("status"));
    EXPECT_EQ(status.exitStatus(), 0) << status.output();
    EXPECT_EQ(status.output(), "installed\n");
}

// A signal ends the wait for a reply (here an install whose diarizer files the hub holds back):
// the tool exits with 128 plus the signal's number, its message starts a line of its own after the
// progress bar, and the install is cancelled in the service.
TEST_F(HalvaneSpeechTool, ASignalEndsTheWaitAndCancelsTheRequest) {
    std::vector<std::string> diarizerFiles;
    for (const auto& [path, file] : repositories->diarizer.files())
        diarizerFiles.push_back(
            fakehub::FakeHub::resolvePath(repositories->diarizer.id(), path, repositories->diarizer.revision()));
    const struct {
        int signal;
        int status;
    } cases[] = {{SIGINT, 130}, {SIGTERM, 143}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.signal);
        for (const auto& path : diarizerFiles) hub->setStandingAnswer(path, fakehub::Answer::held());
        Tool install(command("install"));
        ASSERT_TRUE(install.waitForOutput("%")) << install.output();
        ASSERT_TRUE(hub->waitForHeldRequests(1, testsupport::ChildProgram::hangGuard));
        install.signal(c.signal);
        EXPECT_EQ(install.exitStatus(), c.status) << install.output();
        const auto& said = install.output();
        const auto cancelled = said.find("cancelled\n");
        ASSERT_NE(cancelled, std::string::npos) << said;
        ASSERT_GT(cancelled, 0u);
        EXPECT_EQ(said[cancelled - 1], '\n') << "after the bar, on a line of its own: " << said;
        EXPECT_LT(said.rfind("% downloading\n", cancelled), cancelled) << "the progress came first: " << said;

        for (const auto& path : diarizerFiles) hub->setStandingAnswer(path, std::nullopt);
        hub->releaseAllHeld();
        Tool status(command("status"));
        EXPECT_EQ(status.exitStatus(), 0) << status.output();
        EXPECT_EQ(status.output(), "not installed\n") << "the install was cancelled";
    }
}

TEST_F(HalvaneSpeechTool, NamesItsExitStatusesAndAnswersAWrongCommandLineWithTwo) {
    Tool help({"--help"});
    EXPECT_EQ(help.exitStatus(), 0) << help.output();
    for (const char* status : {"Exit status:", "  0 ", "  1 ", "  2 ", "  130 ", "  143 "})
        EXPECT_NE(help.output().find(status), std::string::npos) << status << ": " << help.output();

    // Each with what the complaint names: the word the person got wrong, an unknown option before a
    // FILE that is not there either, wherever it stands.
    const auto missing = (scratch_ / "no-such.wav").string();
    const struct {
        std::vector<std::string> arguments;
        std::string named;
    } wrong[] = {
        {{}, "subcommand"},
        {{"frobnicate"}, "frobnicate"},
        {{"status", "--no-such-option"}, "--no-such-option"},
        {{"transcribe"}, "FILE"},
        {{"transcribe", missing}, "FILE: Path does not exist: " + missing},
        {{"dictate", missing}, "FILE: Path does not exist: " + missing},
        {{"transcribe", "--bogus", missing}, "The following argument was not expected: --bogus"},
        {{"transcribe", missing, "--bogus"}, "The following argument was not expected: --bogus"},
        {{"dictate", "--bogus", missing}, "The following argument was not expected: --bogus"},
    };
    for (const auto& c : wrong) {
        std::string line;
        for (const auto& argument : c.arguments) line += " " + argument;
        SCOPED_TRACE("halvane-speech" + line);
        Tool tool(c.arguments);
        EXPECT_EQ(tool.exitStatus(), 2) << tool.output();
        EXPECT_NE(tool.output().find(c.named), std::string::npos) << c.named << " in " << tool.output();
    }
}

// Each way of not reaching the service says why, as the bus said it, beside the platform's text, and,
// unless the address is no bus address at all, where README tells how the bus finds the services;
// dictation, which waits for the connection before it starts, says the same.
TEST_F(HalvaneSpeechTool, SaysWhyTheServiceCannotBeReached) {
    dbustest::UnreachableService unreachable(scratch_, "com.ostrel.HalvaneSpeech");
    const auto note = scratch_ / "note.wav";
    std::ofstream(note).close();
    for (const auto& way : unreachable.ways()) {
        for (const std::vector<std::string>& request :
             {std::vector<std::string>{"status"}, std::vector<std::string>{"dictate", note.string()}}) {
            SCOPED_TRACE(way.what + ": " + request.front());
            std::string program = HALVANE_SPEECH_TOOL;
            std::vector<std::string> arguments{"--address", way.address};
            if (way.address.empty()) {
                program = "/usr/bin/env";
                arguments = {"-u", "DBUS_SESSION_BUS_ADDRESS"};
                arguments.insert(arguments.end(), way.environment.begin(), way.environment.end());
                arguments.push_back(HALVANE_SPEECH_TOOL);
            }
            arguments.insert(arguments.end(), request.begin(), request.end());
            Tool tool(arguments, program);
            EXPECT_EQ(tool.exitStatus(), 1) << tool.output();
            const auto& said = tool.output();
            EXPECT_NE(said.find("halvane-speech: cannot reach com.ostrel.HalvaneSpeech: The connection to the service "
                                "was invalidated. ("),
                      std::string::npos)
                << said;
            for (const auto& part : way.reason) EXPECT_NE(said.find(part), std::string::npos) << part << " in " << said;
            // One pointer at most, to the section that bears on the way.
            const auto pointer = said.find("halvane-speech: see README, section \"");
            if (way.section.empty())
                EXPECT_EQ(pointer, std::string::npos) << said;
            else
                EXPECT_EQ(pointer, said.find("halvane-speech: see README, section \"" + way.section + "\"")) << said;
            EXPECT_EQ(said.rfind("see README"), pointer == std::string::npos ? pointer : said.find("see README", pointer)) << said;
        }
    }
}

}  // namespace
}  // namespace halvane::speech
