// A failed request's reply names only the kind of request ("offline-transcription-failed"); the
// client adds one line with what it can find out itself: what is wrong with the file it sent, that
// the models are not installed, or where the service's log is. The reply string stays as it was.

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tests/HalvaneSpeech/InstalledModels.hpp"
#include "tests/Support/AudioFixtures/AudioFixtures.hpp"
#include "tests/Support/ChildProgram/ChildProgram.hpp"
#include "tests/Support/DBus/PrivateBus.hpp"
#include "tests/tools/halvane-speech/ToolSupport.hpp"

namespace {

namespace fs = std::filesystem;

class FailureHint : public ::testing::Test {
protected:
    void SetUp() override {
        service_ = std::make_unique<halvane::speech::testing::ServiceScratch>("speech-hint", "http://127.0.0.1:9");
        scratch_ = service_->folder;
        bus_ = service_->bus.get();
    }
    void TearDown() override { service_.reset(); }
    void installModels() {
        halvane::speech::testing::installTinyModels(scratch_ / "data" / "HalvaneSpeech" / "Models");
    }
    // Runs the tool; its output, after checking that it failed with the reply string and then, on
    // the last line, the hint.
    void expectFailureWithHint(const std::vector<std::string>& request, const std::string& reply,
                               const std::vector<std::string>& hint) {
        std::vector<std::string> arguments{"--address", bus_->address()};
        arguments.insert(arguments.end(), request.begin(), request.end());
        testsupport::ChildProgram tool(HALVANE_SPEECH_TOOL, arguments);
        EXPECT_EQ(tool.exitStatus(), 1) << tool.output();
        // The notice of a slow service start may come before the reply or before the hint's own look
        // at the service.
        const std::string said = halvane::speech::testing::withoutStartNotice(tool.output());
        const auto replied = said.find("halvane-speech: " + reply + "\n");
        ASSERT_NE(replied, std::string::npos) << said;
        const auto hintLine = said.substr(replied + reply.size() + 17);
        EXPECT_TRUE(hintLine.starts_with("halvane-speech: ")) << said;
        EXPECT_EQ(std::count(hintLine.begin(), hintLine.end(), '\n'), 1) << "one line: " << said;
        for (const auto& part : hint) EXPECT_NE(hintLine.find(part), std::string::npos) << part << " in " << said;
    }

    std::unique_ptr<halvane::speech::testing::ServiceScratch> service_;
    fs::path scratch_;
    dbustest::PrivateBus* bus_ = nullptr;
};

TEST_F(FailureHint, ATranscriptionSaysWhatIsWrongWithTheFile) {
    installModels();
    const auto empty = scratch_ / "empty.wav";
    std::ofstream(empty).close();
    const auto text = scratch_ / "notes.wav";
    std::ofstream(text) << "these are notes, not audio\n";
    const auto slow = scratch_ / "slow.wav";
    sonaric::testing::writeWav(slow, std::vector<float>(4000, 0.0f), 1, 4000, sonaric::testing::WavSampleType::int16);
    // Four hours and a minute of silence: a few megabytes of FLAC, whose container says how long it is.
    const auto tooLong = scratch_ / "long.flac";
    ASSERT_EQ(
        sonaric::testing::runProgram({"ffmpeg", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                                      "anullsrc=r=8000:cl=mono", "-t", "14460", "-c:a", "flac", tooLong.string()}),
        0);
    const struct {
        fs::path file;
        std::vector<std::string> hint;
    } cases[] = {
        {empty, {empty.string() + " is empty"}},
        {text, {text.string() + " is not audio that can be read"}},
        {slow, {slow.string() + " is recorded at 4,000 Hz; a transcription takes 8,000 Hz to 192,000 Hz"}},
        {tooLong, {tooLong.string() + " lasts 4:01:00, longer than the 4 hours a transcription takes"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file.filename().string());
        expectFailureWithHint({"transcribe", c.file.string()}, "offline-transcription-failed", c.hint);
    }
}

// A file the client finds nothing wrong with fails for want of models: the client asks the service's
// status and says how to install them; the same for dictation and warming up.
TEST_F(FailureHint, ARequestWithoutModelsSaysHowToInstallThem) {
    const auto note = scratch_ / "note.wav";
    sonaric::testing::writeWav(note, std::vector<float>(16000, 0.0f), 1, 16000, sonaric::testing::WavSampleType::int16);
    const std::vector<std::string> hint{"the speech models are not installed", "halvane-speech install"};
    expectFailureWithHint({"transcribe", note.string()}, "offline-transcription-failed", hint);
    expectFailureWithHint({"dictate", note.string()}, "offline-dictation-failed", hint);
    expectFailureWithHint({"warm"}, "offline-model-warm-failed", hint);
}

// Where the client can tell nothing (an install from a hub that cannot be reached), it says where
// the service's log is.
TEST_F(FailureHint, OtherwiseItSaysWhereTheServiceLogsWhy) {
    expectFailureWithHint({"install"}, "offline-model-download-failed",
                          {"the service's log says why", "journalctl --user _COMM=HalvaneSpeech"});
}

}  // namespace
