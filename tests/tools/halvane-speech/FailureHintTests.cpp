// A failed request's reply names only the kind of request ("offline-transcription-failed"); the
// client adds one line with what it can find out itself: what is wrong with the file it sent, that
// the models are not installed, or where the service's log is. The reply string stays as it was.

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tests/HalvaneSpeech/InstalledModels.hpp"
#include "tests/Sonaric/Hub/Catalogue/ScopedEnvironment.hpp"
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
    // The same audio whose container claims ten seconds: the total sample count of its STREAMINFO
    // block (36 bits from the low half of the file's 22nd byte) says 80,000 frames.
    const auto understated = scratch_ / "claims-ten-seconds.flac";
    fs::copy_file(tooLong, understated);
    {
        std::fstream flac(understated, std::ios::in | std::ios::out | std::ios::binary);
        char header[26];
        ASSERT_TRUE(flac.read(header, sizeof header));
        ASSERT_EQ(std::string(header, 4), "fLaC");
        const std::uint64_t frames = 80000;
        header[21] = static_cast<char>((static_cast<unsigned char>(header[21]) & 0xF0) | (frames >> 32 & 0x0F));
        for (int i = 0; i < 4; ++i) header[22 + i] = static_cast<char>(frames >> (24 - 8 * i) & 0xFF);
        flac.seekp(0);
        ASSERT_TRUE(flac.write(header, sizeof header));
    }
    const struct {
        fs::path file;
        std::vector<std::string> hint;
    } cases[] = {
        {empty, {empty.string() + " is empty"}},
        {text, {text.string() + " is not audio that can be read"}},
        {slow, {slow.string() + " is recorded at 4,000 Hz; a transcription takes 8,000 Hz to 192,000 Hz"}},
        {tooLong, {tooLong.string() + " lasts 4:01:00, longer than the 4 hours a transcription takes"}},
        // Its claim is less than was read before the limit: wrong, and the length is not said.
        {understated,
         {understated.string() + " is longer than the 4 hours a transcription takes (its container states less than "
                                 "it holds)"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file.filename().string());
        expectFailureWithHint({"transcribe", c.file.string()}, "offline-transcription-failed", c.hint);
    }
}

// Without models, what the file's size tells is said first (the service's reply is a failure
// either way); otherwise the client asks the service's status and says how to install the models,
// for a file it could decode as for one it could not, for dictation and warming up as well. Nothing
// is decoded: the test hook holds any decoding for good, and the client would never end.
TEST_F(FailureHint, WhatIsCheapIsAskedFirstAndAWantOfModelsNeedsNoDecoding) {
    ScopedEnvironment hold("HALVANE_SPEECH_TEST_HOLD_DECODING", "1");
    const auto note = scratch_ / "note.wav";
    sonaric::testing::writeWav(note, std::vector<float>(16000, 0.0f), 1, 16000, sonaric::testing::WavSampleType::int16);
    const auto text = scratch_ / "notes.wav";
    std::ofstream(text) << "these are notes, not audio\n";
    const auto empty = scratch_ / "empty.wav";
    std::ofstream(empty).close();
    // One byte over 512 MiB, with nothing written: a file of holes.
    const auto large = scratch_ / "large.wav";
    std::ofstream(large).close();
    fs::resize_file(large, 536870913);
    const std::vector<std::string> notInstalled{"the speech models are not installed", "halvane-speech install"};
    const struct {
        std::vector<std::string> request;
        std::string reply;
        std::vector<std::string> hint;
    } cases[] = {
        {{"transcribe", empty.string()}, "offline-transcription-failed", {empty.string() + " is empty"}},
        {{"transcribe", large.string()},
         "offline-transcription-failed",
         {large.string() + " is larger than the 512 MiB a transcription takes"}},
        {{"transcribe", note.string()}, "offline-transcription-failed", notInstalled},
        {{"transcribe", text.string()}, "offline-transcription-failed", notInstalled},
        {{"dictate", note.string()}, "offline-dictation-failed", notInstalled},
        {{"warm"}, "offline-model-warm-failed", notInstalled},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request.back());
        expectFailureWithHint(c.request, c.reply, c.hint);
    }
}

// Decoding a long compressed file takes seconds, minutes on a loaded machine: Ctrl-C or SIGTERM
// while the client decodes FILE for its hint (held there by the test hook) ends the client at once,
// with 128 plus the signal's number, as in its other waits.
TEST_F(FailureHint, ASignalEndsTheClientWhileItDecodesTheFile) {
    installModels();
    ScopedEnvironment hold("HALVANE_SPEECH_TEST_HOLD_DECODING", "1");
    const auto slow = scratch_ / "slow.wav";
    sonaric::testing::writeWav(slow, std::vector<float>(4000, 0.0f), 1, 4000, sonaric::testing::WavSampleType::int16);
    const struct {
        int signal;
        int status;
    } cases[] = {{SIGINT, 130}, {SIGTERM, 143}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.signal);
        testsupport::ChildProgram tool(HALVANE_SPEECH_TOOL,
                                       {"--address", bus_->address(), "transcribe", slow.string()});
        ASSERT_TRUE(tool.waitForOutput("halvane-speech: holding the decoding of " + slow.string()))
            << "the client never began to decode the file: " << tool.output();
        EXPECT_NE(tool.output().find("halvane-speech: offline-transcription-failed\n"), std::string::npos)
            << tool.output();
        tool.signal(c.signal);
        EXPECT_EQ(tool.exitStatus(), c.status) << "the client did not end on the signal: " << tool.output();
    }
}

// Where the client can tell nothing (an install from a hub that cannot be reached), it says where
// the service's log is.
TEST_F(FailureHint, OtherwiseItSaysWhereTheServiceLogsWhy) {
    expectFailureWithHint({"install"}, "offline-model-download-failed",
                          {"the service's log says why", "journalctl --user _COMM=HalvaneSpeech"});
}

}  // namespace
