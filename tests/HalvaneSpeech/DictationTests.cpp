// Live dictation in process: the live input's counts and caps, the window reader, the preview
// stabiliser's rules, the watchdog (shortened), and the dictation job on the tiny release.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <condition_variable>
#include <fstream>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "HalvaneSpeech/DictationJob.hpp"
#include "HalvaneSpeech/LivePreviewStabiliser.hpp"
#include "HalvaneSpeech/OfflineSpeechError.hpp"
#include "HalvaneSpeech/OfflineSpeechLiveInput.hpp"
#include "Platform/Concurrency/Task.hpp"
#include "Sonaric/ASRShared/ASRError.hpp"
#include "Sonaric/ASRShared/ASRResult.hpp"
#include "Sonaric/Core/AppLogger.hpp"
#include "Sonaric/Hub/Transport/OfflineMode.hpp"
#include "tests/HalvaneSpeech/LocalHub.hpp"
#include "tests/Support/AudioFixtures/AudioFixtures.hpp"

namespace halvane::speech {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Case = OfflineSpeechError::Case;

// Runs `work` and returns the case of an OfflineSpeechError it throws, or nullopt if it returns;
// any other exception passes through.
template <typename Work>
std::optional<Case> failureOf(Work work) {
    try {
        work();
    } catch (const OfflineSpeechError& error) {
        return error.errorCase();
    }
    return std::nullopt;
}

// ---- live input ----

struct AppendCase {
    const char* name;
    // Each pair is a frame count and whether that append finishes the input.
    std::vector<std::pair<std::int64_t, bool>> appends;
    std::optional<Case> failure;
    std::vector<OfflineSpeechLiveUpdate> delivered;  // after all appends, read to the end
};

TEST(LiveInput, AcceptsCountsThatNeitherDecreaseNorPassTheCap) {
    // A repeated count delivers one update; a decrease fails and keeps the first update; 1,920,000
    // frames is accepted and one more is refused with nothing delivered; appends after a finishing
    // one are ignored.
    const std::vector<AppendCase> cases{
        {"repeat", {{16000, false}, {16000, false}}, std::nullopt, {{16000, false}}},
        {"decrease", {{16000, false}, {15999, false}}, Case::invalidAudio, {{16000, false}}},
        {"cap", {{1920000, true}}, std::nullopt, {{1920000, true}}},
        {"over cap", {{1920001, false}}, Case::invalidAudio, {}},
        {"after finish", {{100, true}, {50, false}, {200, false}}, std::nullopt, {{100, true}}},
    };
    for (const auto& c : cases) {
        OfflineSpeechLiveInput input;
        for (const auto& [frames, finished] : c.appends) input.append(frames, finished);
        input.interrupt();  // ends an input still open, so that reading terminates
        std::vector<OfflineSpeechLiveUpdate> delivered;
        while (auto update = input.updates().next()) delivered.push_back(*update);
        EXPECT_EQ(delivered, c.delivered) << c.name;
        // An input that neither finished nor failed is ended by interrupt() and reports
        // interrupted; "after finish" counts as ended because its first append finished it, though
        // its last does not.
        const bool endedByItself = c.failure || c.appends.back().second || c.name == std::string("after finish");
        EXPECT_EQ(input.failure() ? std::optional<Case>(input.failure()->errorCase()) : std::nullopt,
                  endedByItself ? c.failure : std::optional<Case>(Case::interrupted))
            << c.name;
    }
}

TEST(LiveInput, TheWatchdogInterruptsEvenAnEndedInputAndACancelledOneChangesNothing) {
    auto input = std::make_shared<OfflineSpeechLiveInput>();
    input->append(100, true);
    // A 1 ms watchdog marks even an input that has already finished as interrupted.
    runDictationWatchdog(*input, 1ms);
    ASSERT_TRUE(input->failure());
    EXPECT_EQ(input->failure()->errorCase(), Case::interrupted);

    auto quiet = std::make_shared<OfflineSpeechLiveInput>();
    // Cancelled long before its hour, the watchdog returns normally and leaves the input
    // untouched. The input still takes appends, and the next update seen is the latest, {20,
    // true}.
    auto watchdog = platform::Task<>::detached([quiet] { runDictationWatchdog(*quiet, 1h); });
    watchdog.cancel();
    watchdog.value();
    EXPECT_FALSE(quiet->failure());
    quiet->append(10, false);
    quiet->append(20, true);
    EXPECT_EQ(quiet->updates().next(), (OfflineSpeechLiveUpdate{20, true}));
}

// ---- window reader ----

class PreviewFile : public ::testing::Test {
protected:
    // Writes the samples as raw 4-byte floats, adds extraBytes zero bytes, and opens the file with
    // `flags`; the descriptor is kept for TearDown to close.
    int open(const std::vector<float>& samples, std::size_t extraBytes = 0, int flags = O_RDONLY) {
        const auto path = scratch.path() / ("preview-" + std::to_string(files++) + ".raw");
        std::ofstream out(path, std::ios::binary);
        out.write(reinterpret_cast<const char*>(samples.data()), static_cast<std::streamsize>(samples.size() * 4));
        out << std::string(extraBytes, '\0');
        out.close();
        const int fd = ::open(path.c_str(), flags | O_CLOEXEC);
        descriptors.push_back(fd);
        return fd;
    }
    void TearDown() override {
        for (int fd : descriptors) ::close(fd);
    }
    sonaric::testing::TemporaryDirectory scratch;
    std::vector<int> descriptors;
    int files = 0;
};

TEST_F(PreviewFile, TheWindowIsTheNewestEightSecondsAtMost) {
    std::vector<float> samples(200000);
    for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<float>(i) / 200000.0f;
    const int fd = open(samples);
    const auto early = readLiveWindow(fd, 100000);
    EXPECT_EQ(early.firstFrame, 0);
    ASSERT_EQ(early.samples.size(), 100000u);
    EXPECT_EQ(early.samples.back(), samples[99999]);
    const auto late = readLiveWindow(fd, 200000);
    // The window holds at most 128,000 frames: reading 200,000 frames starts at 200,000 - 128,000
    // = 72,000, while 100,000 frames start at 0.
    EXPECT_EQ(late.firstFrame, 72000);
    ASSERT_EQ(late.samples.size(), 128000u);
    EXPECT_EQ(late.samples.front(), samples[72000]);
    const auto none = readLiveWindow(fd, 0);
    EXPECT_EQ(none.firstFrame, 0);
    EXPECT_TRUE(none.samples.empty());
}

TEST_F(PreviewFile, RejectsFilesThatBreakTheExchange) {
    const std::vector<float> tone(1000, 0.25f);
    auto infinite = tone;
    infinite[500] = std::numeric_limits<float>::infinity();
    struct RejectCase {
        const char* name;
        int fd;
        std::int64_t frames;
        bool accepted;
    };
    const int exact = open(tone);
    // The exact file holds 4,000 bytes; 7,680,000 is 4 × 1,920,000, the byte size of the frame
    // cap, and the padded file is one byte more.
    const std::vector<RejectCase> cases{
        {"exactly 4 x frames bytes", exact, 1000, true},
        {"one byte short", exact, 1001, false},  // 4,004 bytes needed, 4,000 there
        {"negative count", exact, -1, false},
        {"count over the cap", exact, 1920001, false},
        {"file over 7,680,000 bytes", open(tone, 7680001 - 4000), 10, false},
        {"non-finite sample", open(infinite), 1000, false},
        {"opened for writing too", open(tone, 0, O_RDWR), 1000, false},
        {"a directory", ::open(scratch.path().c_str(), O_RDONLY | O_CLOEXEC), 0, false},
    };
    // The directory's descriptor does not come from open() here, so it is added for TearDown to
    // close.
    descriptors.push_back(cases.back().fd);
    for (const auto& c : cases) {
        const auto failure = failureOf([&] { readLiveWindow(c.fd, c.frames); });
        EXPECT_EQ(failure, c.accepted ? std::nullopt : std::optional<Case>(Case::invalidAudio)) << c.name;
    }
    // The one-byte-short case proper: a file of 4 x frames - 1 bytes.
    std::vector<float> shortFile(999, 0.25f);
    // 999 floats plus 3 zero bytes make 3,999 bytes, one short of the 4,000 that 1,000 frames
    // need.
    EXPECT_EQ(failureOf([&] { readLiveWindow(open(shortFile, 3), 1000); }), Case::invalidAudio);
}

// ---- stabiliser ----

OfflineSpeechLiveToken token(std::string text, double start, double end) {
    return {std::move(text), start, end};
}

TEST(PreviewStabiliser, TokenPreparationPlacesTokensInRecordingTime) {
    sonaric::ASRResult result;
    const double inf = std::numeric_limits<double>::infinity();
    result.tokenTimings = std::vector<sonaric::TokenTiming>{
        {"\u2581he", 1, 0.1, 0.3, 1}, {"llo", 2, 0.3, 0.5, 1},     {"<blank>", 3, 0.5, 0.6, 1},
        {"", 4, 0.6, 0.7, 1},         {"\u2581x", 5, inf, 0.8, 1}, {"\u2581wor", 6, -1, 9, 1},
    };
    // Times are shifted by the window start 2.0, e.g. 0.1 becomes 2.1. The word-start mark becomes
    // a space. The blank, the empty token and the one with an infinite start are dropped. The
    // token from -1 to 9 becomes 1 to 11 and is clamped to 2.0 to 4.0.
    const auto tokens = prepareLiveTokens(result, 2.0, 4.0);
    ASSERT_EQ(tokens.size(), 3u);
    EXPECT_EQ(tokens[0], token(" he", 2.1, 2.3));
    EXPECT_EQ(tokens[1], token("llo", 2.3, 2.5));
    EXPECT_EQ(tokens[2], token(" wor", 2.0, 4.0)) << "clamped to the window";
    EXPECT_TRUE(prepareLiveTokens(sonaric::ASRResult{}, 0, 1).empty());
}

TEST(PreviewStabiliser, FirstWindowsAreTakenWholeAndNothingIsCommitted) {
    PreviewState state;
    // The first window has nothing to anchor to: its tokens become the preview with the leading
    // space trimmed, and all stay pending.
    EXPECT_EQ(stabilisePreview({token(" hello", 0.5, 0.9), token(" world", 1.0, 1.4)}, 0, 2, state), "hello world");
    EXPECT_TRUE(state.committedText.empty());
    EXPECT_EQ(state.pending.size(), 2u);
    // A window without tokens commits what slid out before its start and keeps the rest.
    EXPECT_EQ(stabilisePreview({}, 1.0, 9.0, state), "hello world");
    EXPECT_EQ(state.committedText, " hello");
    EXPECT_EQ(state.committedEnd, 0.9);
    ASSERT_EQ(state.pending.size(), 1u);
    EXPECT_EQ(state.recent.size(), 1u);
}

TEST(PreviewStabiliser, AnchorsNeedARunOfTwoInsideTheWindowsEarlyPart) {
    // Known: pending " a"(1.0-1.2) " b"(1.4-1.6) " c"(1.8-2.0); a new window at S = 1.0.
    PreviewState base;
    base.committedText = "x";
    base.pending = {token(" a", 1.0, 1.2), token(" b", 1.4, 1.6), token(" c", 1.8, 2.0)};
    const std::vector<OfflineSpeechLiveToken> pending = base.pending;

    // A run of one never anchors.
    EXPECT_FALSE(findAnchor({token(" a", 1.0, 1.2), token(" z", 1.4, 1.6)}, pending, {}, 3.0, 1.0));
    // A run of two whose second new token's midpoint is at S + 0.4 does not anchor.
    EXPECT_FALSE(findAnchor({token(" a", 1.0, 1.2), token(" b", 1.3, 1.5)}, pending, {}, 3.0, 1.0));
    // Within [S + 0.5, S + 4.0] it does, at the run's second position.
    EXPECT_EQ(findAnchor({token(" a", 1.0, 1.2), token(" b", 1.4, 1.6), token(" q", 2.0, 2.2)}, pending, {}, 3.0, 0.9),
              (PreviewAnchor{1, 1}));
    // Letter case is ignored; the committed text keeps the known letters, the tail the new ones.
    PreviewState state = base;
    state.pending[0].text = " A";
    state.pending[1].text = " B";
    EXPECT_EQ(stabilisePreview({token(" a", 1.0, 1.2), token(" b", 1.4, 1.6), token(" d", 2.2, 2.4)}, 0.9, 8.9, state),
              "x A B d");
    EXPECT_EQ(state.committedText, "x A B");
    // committedEnd becomes the end of the anchor token " b", 1.6.
    EXPECT_EQ(state.committedEnd, 1.6);
    ASSERT_EQ(state.pending.size(), 1u);
    EXPECT_EQ(state.pending[0].text, " d");
}

TEST(PreviewStabiliser, AmongEqualCostsTheFirstFoundWins) {
    // Two identical runs: known " a b" twice, the new window " a b" once, all at the same times.
    const std::vector<OfflineSpeechLiveToken> known{token(" a", 1.0, 1.2), token(" b", 1.4, 1.6), token(" a", 1.0, 1.2),
                                                    token(" b", 1.4, 1.6)};
    // Both known runs fit equally well; the first one wins, at known position 1 rather than 3.
    const auto anchor = findAnchor({token(" a", 1.0, 1.2), token(" b", 1.4, 1.6)}, known, {}, 3.0, 0.9);
    EXPECT_EQ(anchor, (PreviewAnchor{1, 1}));
}

TEST(PreviewStabiliser, RejectsWindowsOverItsCapsAndKeepsRecentShort) {
    PreviewState state;
    // 2,049 tokens is refused. Two tokens of 16,384 and 16,385 characters are refused. A token
    // ending at 2.0 past the window's end of 1 is refused, as is a window that starts after it
    // ends.
    std::vector<OfflineSpeechLiveToken> many(2049, token("a", 0.0, 0.0));
    EXPECT_EQ(failureOf([&] { stabilisePreview(many, 0, 1, state); }), Case::invalidAudio);
    std::vector<OfflineSpeechLiveToken> heavy{token(std::string(16384, 'a'), 0, 0),
                                              token(std::string(16385, 'b'), 0, 0)};
    EXPECT_EQ(failureOf([&] { stabilisePreview(heavy, 0, 1, state); }), Case::invalidAudio);
    EXPECT_EQ(failureOf([&] { stabilisePreview({token("a", 0.5, 2.0)}, 0, 1, state); }), Case::invalidAudio);
    EXPECT_EQ(failureOf([&] { stabilisePreview({}, 2, 1, state); }), Case::invalidAudio);

    PreviewState sliding;
    // 100 tokens, 0.1 s apart, all end before the window start of 20, so all are committed; recent
    // keeps the last 64, tokens 36 to 99, the first starting at 3.6 s.
    for (int i = 0; i < 100; ++i) sliding.pending.push_back(token(" w", i * 0.1, i * 0.1 + 0.05));
    stabilisePreview({}, 20, 28, sliding);
    EXPECT_EQ(sliding.recent.size(), 64u);
    EXPECT_TRUE(sliding.pending.empty());
    EXPECT_DOUBLE_EQ(sliding.recent.front().start, 36 * 0.1);
}

// ---- the dictation job on the tiny release ----

class DictationJob : public testing::SharedInstallationTest {
protected:
    void TearDown() override {
        SharedInstallationTest::TearDown();
        for (int fd : descriptors) ::close(fd);
    }

    // Bursts of tone, so that every second of audio has words in it.
    static std::vector<float> speech(double seconds) {
        std::vector<tinydiarizer::Turn> turns;
        // Speaker 0 speaks 0.4 s every 0.7 s from 0.2 s, each burst ending before the recording's
        // end.
        for (double t = 0.2; t + 0.4 < seconds; t += 0.7) turns.push_back({0, t, t + 0.4});
        return tinydiarizer::recording(turns, seconds);
    }
    int openPreview(const std::vector<float>& samples) {
        const auto path = scratch.path() / "preview.raw";
        std::ofstream out(path, std::ios::binary);
        out.write(reinterpret_cast<const char*>(samples.data()), static_cast<std::streamsize>(samples.size() * 4));
        out.close();
        descriptors.push_back(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
        return descriptors.back();
    }
    int openRecording(const std::vector<float>& samples) {
        const auto path = scratch.path() / "recording.wav";
        sonaric::testing::writeWav(path, samples, 1, 16000, sonaric::testing::WavSampleType::float32);
        descriptors.push_back(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
        return descriptors.back();
    }

    // Runs the dictation on a task; previews are collected.
    platform::Task<std::string> start(int recording, int preview, std::chrono::nanoseconds watchdog = 240s) {
        // The previews callback pushes under the mutex and notifies, so waitForPreviews sees each
        // new one.
        return platform::Task<std::string>::detached([=, this] {
            return dictationWork(
                recording, preview, input, *model,
                [this](const std::string& text) {
                    std::lock_guard lock(mutex);
                    previews.push_back(text);
                    changed.notify_all();
                },
                watchdog);
        });
    }
    bool waitForPreviews(std::size_t count) {
        std::unique_lock lock(mutex);
        // Returns false if the count is not reached within 60 s.
        return changed.wait_for(lock, 60s, [&] { return previews.size() >= count; });
    }

    sonaric::testing::TemporaryDirectory scratch;
    std::shared_ptr<OfflineSpeechLiveInput> input = std::make_shared<OfflineSpeechLiveInput>();
    std::vector<int> descriptors;
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> previews;
};

TEST_F(DictationJob, PreviewsComeEverySecondOfNewAudioAndTheReplyIsTheFinalPass) {
    const auto audio = speech(6);
    auto job = start(openRecording(audio), openPreview(audio));
    // 8,000 and 15,999 frames stay below one second (16,000 frames), so the first preview waits
    // for the third append.
    input->append(8000, false);
    input->append(15999, false);
    input->append(16000, false);
    ASSERT_TRUE(waitForPreviews(1));
    // Counts grow by one second up to 96,000, the full 6 s, and the repeated 96,000 only finishes
    // the input.
    for (std::int64_t frames = 32000; frames <= 96000; frames += 16000) input->append(frames, false);
    input->append(96000, true);
    const auto text = job.value();
    EXPECT_FALSE(text.empty());
    std::lock_guard lock(mutex);
    ASSERT_FALSE(previews.empty());
    // No preview repeats the one before it.
    for (std::size_t i = 1; i < previews.size(); ++i) EXPECT_NE(previews[i], previews[i - 1]) << i;
    EXPECT_EQ(model->resource, nullptr) << "no lease: unloaded after the job";
}

TEST_F(DictationJob, NoPreviewBeforeOneSecondAndAnEmptyRecordingGivesAnEmptyText) {
    const auto audio = speech(1);
    // The counts never reach 16,000 frames, so no preview is made, and the empty recording's final
    // pass gives empty text.
    auto job = start(openRecording({}), openPreview(audio));
    input->append(8000, false);
    input->append(15999, true);
    EXPECT_EQ(job.value(), "");
    EXPECT_TRUE(previews.empty());
}

// A recording holding a NaN or an infinity, first, in the middle or last, fails the dictation at its
// final pass instead of replying with words made of it. (Preview windows never hold one: the window
// reader refuses them.)
TEST_F(DictationJob, NonFiniteAudioInTheRecordingFailsTheFinalPass) {
    const auto audio = speech(3);
    // Each case gets a fresh input because the previous case finished its own.
    for (const auto& c : sonaric::testing::nonFiniteCases(audio)) {
        SCOPED_TRACE(c.name);
        input = std::make_shared<OfflineSpeechLiveInput>();
        auto job = start(openRecording(c.samples), openPreview(audio));
        input->append(16000, false);
        input->append(48000, true);
        try {
            job.value();
            ADD_FAILURE() << "dictated";
        } catch (const sonaric::ASRError& error) {
            // This failure comes from the recognizer as ASRError, not as OfflineSpeechError.
            EXPECT_EQ(error.errorCase(), sonaric::ASRError::Case::invalidAudioData);
        }
    }
    EXPECT_EQ(model->resource, nullptr);
}

TEST_F(DictationJob, FailuresEndTheDictation) {
    const auto audio = speech(2);
    {
        auto job = start(openRecording(audio), openPreview(audio));
        input->append(16000, false);
        // 8,000 after 16,000 is a decreasing count.
        input->append(8000, false);
        EXPECT_EQ(failureOf([&] { job.value(); }), Case::invalidAudio) << "a decreasing count";
    }
    {
        input = std::make_shared<OfflineSpeechLiveInput>();
        // With no appends at all, the 20 ms watchdog ends the job.
        auto job = start(openRecording(audio), openPreview(audio), 20ms);
        EXPECT_EQ(failureOf([&] { job.value(); }), Case::interrupted) << "never finished: the watchdog";
    }
    {
        input = std::make_shared<OfflineSpeechLiveInput>();
        // 121 s of samples at 16 kHz; the input finishes after 16 frames, and the final pass reads
        // the whole recording and refuses it as limit.
        const auto longRecording = openRecording(std::vector<float>(16000 * 121, 0.0f));
        auto job = start(longRecording, openPreview(audio));
        input->append(16, true);
        EXPECT_EQ(failureOf([&] { job.value(); }), Case::limit) << "a recording over 120.1 s";
    }
    {
        input = std::make_shared<OfflineSpeechLiveInput>();
        auto job = start(openRecording(audio), openPreview(audio));
        // speech(2) is 32,000 frames, 128,000 bytes, so 32,001 frames needs 4 bytes more than the
        // preview file has.
        input->append(32001, false);  // more than the preview file holds
        EXPECT_EQ(failureOf([&] { job.value(); }), Case::invalidAudio) << "a preview file too short";
    }
    EXPECT_EQ(model->resource, nullptr);
}

}  // namespace
}  // namespace halvane::speech
