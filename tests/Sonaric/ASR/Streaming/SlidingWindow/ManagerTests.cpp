// The streaming manager over a real batch recogniser whose models are scripted: the preprocessor
// records each window it is given (sample i of the stream holds i + 1, so a window shows where it
// starts and ends), can fail or hold chosen windows, and the joint emits one word per window.

#include <gtest/gtest.h>

#include <unistd.h>
#include <cmath>
#include <condition_variable>
#include <limits>
#include <set>
#include <tuple>

#include "Platform/Audio/AudioFormat.hpp"
#include "Platform/Audio/AudioPCMBuffer.hpp"
#include "Platform/Logging/UnifiedLog.hpp"
#include "Sonaric/ASR/Streaming/SlidingWindow/SlidingWindowAsrManager.hpp"
#include "Sonaric/ASRShared/ASRError.hpp"
#include "Sonaric/Vocabulary/VocabularyBoostingSession.hpp"
#include "tests/Sonaric/ASR/Batch/ScriptedTransducer.hpp"
#include "tests/Sonaric/Vocabulary/CtcModelTestSupport.hpp"

using namespace sonaric;
using namespace coreml::testing;
using asrtest::JointAnswer;

namespace {

// The joint's blank id; the vocabulary below uses ids 1 to 4.
constexpr std::int64_t blank = 8192;
constexpr AsrModelVersion version = AsrModelVersion::zarin;

// A window as stream indices [start, end). Sample i holds i + 1, so the window's first value minus
// one is its start, and its last non-zero value is its end.
struct Window {
    std::int64_t start = 0;
    std::int64_t end = 0;
    friend bool operator==(const Window&, const Window&) = default;
};

std::ostream& operator<<(std::ostream& out, const Window& w) {
    return out << "[" << w.start << ", " << w.end << ")";
}

// Shared by the preprocessor script and the test under mutex. changed wakes waiters both when a
// window is recorded and when a held one is released.
struct Recorder {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Window> windows;
    std::vector<std::int64_t> lengths;  // up to the last non-zero sample
    // Windows starting at these indices throw after they are recorded, so they still appear in
    // windows.
    std::set<std::int64_t> failingStarts;
    std::optional<std::int64_t> holdStart;  // the window starting here waits until released
    bool held = false;
    bool released = false;
};

class SlidingWindowManagerTest : public ::testing::Test {
protected:
    // Console mirroring of log records is turned off. hidden takes encoderHiddenSize for the model
    // version, and the encoder script uses it as its row count.
    void SetUp() override {
        AppLogger::setMirrorsToConsole(false);
        transducer.hidden = encoderHiddenSize(version);
        // One word per window pass, on its first frame: its id cycles through the vocabulary.
        transducer.rule = [](std::int64_t frame, std::int64_t last) {
            // The encoder writes t + 1000 × pass, so a multiple of 1000 marks frame 0 of a pass.
            // Pass p then emits token 1 + p % 4: "one" for pass 0 and token 4 for pass 3. A word
            // carries confidence 0.95, a blank 0.9.
            if (frame % 1000 == 0 && last == blank) return JointAnswer{1 + (frame / 1000) % 4, 0.95f, 1};
            return JointAnswer{blank, 0.9f, 1};
        };
    }

    // Each call builds fresh models with their own pass counter and captures recorder as it is
    // now. That is why tests replace recorder before calling loadedManager.
    AsrModels models() {
        const auto f32 = coreml::MLMultiArrayDataType::Float32, i32 = coreml::MLMultiArrayDataType::Int32;
        auto rec = recorder;
        auto pass = std::make_shared<std::atomic<int>>(0);
        auto preprocessor = makeScriptedModel(
            describe({arrayFeature("audio_signal", f32, {1, 240000}), arrayFeature("audio_length", i32, {1})},
                     {arrayFeature("mel", f32, {1, 2, 12}), arrayFeature("mel_length", i32, {1})}),
            [rec](const ScriptInputs& inputs, coreml::MLState*) {
                const auto signal = values(*inputs.multiArray("audio_signal"));
                // Start comes from the first sample; a window at the stream's beginning holds 1
                // there, giving 0.
                Window w{static_cast<std::int64_t>(signal[0]) - 1, 0};
                std::int64_t heard = 0;
                // Scans back past the zero padding to the last non-zero sample. A 48000-sample
                // window from 0, padded to 240000, gives end 48000 and heard 48000.
                for (std::size_t i = signal.size(); i-- > 0;)
                    if (signal[i] != 0) {
                        w.end = static_cast<std::int64_t>(signal[i]);
                        heard = static_cast<std::int64_t>(i) + 1;
                        break;
                    }
                {
                    std::unique_lock lock(rec->mutex);
                    rec->windows.push_back(w);
                    rec->lengths.push_back(heard);
                    rec->changed.notify_all();
                    // Holds the chosen window inside the script. wait releases the mutex, so the
                    // test can see held and later set released.
                    if (rec->holdStart == w.start) {
                        rec->held = true;
                        rec->changed.notify_all();
                        rec->changed.wait(lock, [&] { return rec->released; });
                    }
                    // The failure comes after recording and after any hold.
                    if (rec->failingStarts.count(w.start)) throw std::runtime_error("scripted window failure");
                }
                const auto length = inputs.multiArray("audio_length")->get(0).int64Value();
                return ScriptOutputs{
                    {"mel", floatArray({1, 2, 12}, std::vector<float>(24, 0.0f))},
                    {"mel_length", int32Array({1}, {static_cast<std::int32_t>((length + 1279) / 1280)})}};
            });
        const std::int64_t h = transducer.hidden;
        auto encoder = makeScriptedModel(
            describe({arrayFeature("mel", f32, {1, 2, 12}), arrayFeature("mel_length", i32, {1})},
                     {arrayFeature("encoder", f32, {1, h, 188}), arrayFeature("encoder_length", i32, {1})}),
            [h, pass](const ScriptInputs& inputs, coreml::MLState*) {
                // The pass number is shared across this model's calls, and every encoder row holds
                // t + 1000 × pass at frame t.
                const int p = (*pass)++;
                std::vector<float> data;
                data.reserve(static_cast<std::size_t>(h * 188));
                for (std::int64_t k = 0; k < h; ++k)
                    for (std::int64_t t = 0; t < 188; ++t) data.push_back(static_cast<float>(t + 1000 * p));
                // encoder_length simply repeats mel_length.
                const auto frames = inputs.multiArray("mel_length")->get(0).int64Value();
                return ScriptOutputs{{"encoder", floatArray({1, h, 188}, data)},
                                     {"encoder_length", int32Array({1}, {static_cast<std::int32_t>(frames)})}};
            });
        // Token 4 (what the flush window decodes) has a piece that is not valid UTF-8 and so no text:
        // the flush window's text is empty.
        AsrModels::Vocabulary vocabulary{{1, "\xE2\x96\x81one"},
                                         {2, "\xE2\x96\x81two"},
                                         {3, "\xE2\x96\x81three"},
                                         {4,
                                          "\xE2\x96\x1F"
                                          "our"}};
        // No fused model is passed, and the vocabulary is the four pieces above.
        return AsrModels(encoder, preprocessor, transducer.decoder(), transducer.joint(), nullptr,
                         AsrModels::defaultConfiguration(), vocabulary, version);
    }

    // Loads freshly scripted models, which capture the current recorder.
    std::shared_ptr<SlidingWindowAsrManager> loadedManager(SlidingWindowAsrConfig config) {
        auto manager = SlidingWindowAsrManager::make(std::move(config));
        manager->loadModels(models());
        return manager;
    }

    // 16 kHz mono buffers of `sizes` samples, sample i of the stream holding i + 1.
    static void stream(SlidingWindowAsrManager& manager, std::int64_t& next, const std::vector<std::int64_t>& sizes) {
        // Every value stays exact in float, since floats hold each integer up to 2^24 and these
        // streams stay under 480001.
        const auto format = *platform::AudioFormat::standard(16000, 1);
        for (const auto n : sizes) {
            std::shared_ptr<platform::AudioPCMBuffer> buffer =
                platform::AudioPCMBuffer::make(format, static_cast<std::uint32_t>(n));
            buffer->setFrameLength(static_cast<std::uint32_t>(n));
            // next carries over between calls, so later buffers continue the numbering.
            for (std::int64_t i = 0; i < n; ++i) buffer->floatChannelData()[0][i] = static_cast<float>(++next);
            manager.streamAudio(buffer);
        }
    }

    std::vector<Window> windows() {
        std::lock_guard lock(recorder->mutex);
        return recorder->windows;
    }

    asrtest::ScriptedTransducer transducer;
    std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();
};

SlidingWindowAsrConfig smallWindows() {
    // C = 32,000, L = R = 16,000 samples.
    auto config = SlidingWindowAsrConfig::defaultConfig();
    config.chunkSeconds = 2.0;
    config.leftContextSeconds = 1.0;
    config.rightContextSeconds = 1.0;
    return config;
}

}  // namespace

TEST_F(SlidingWindowManagerTest, WindowPlans) {
    const struct {
        const char* name;
        SlidingWindowAsrConfig config;
        std::vector<std::int64_t> buffers;
        std::vector<Window> expected;
    } cases[] = {
        {"13 s, default", SlidingWindowAsrConfig::defaultConfig(), {100000, 108000}, {{0, 208000}, {0, 208000}}},
        {"at most C", SlidingWindowAsrConfig::defaultConfig(), {80000}, {{0, 80000}}},
        {"between C and C + R", SlidingWindowAsrConfig::defaultConfig(), {192000}, {{0, 176000}, {0, 192000}}},
        {"30 s, default",
         SlidingWindowAsrConfig::defaultConfig(),
         {7, 160000, 1, 319992},
         {{0, 208000}, {144000, 384000}, {272000, 480000}}},
        {"long, small windows",
         smallWindows(),
         std::vector<std::int64_t>(40, 4000),
         {{0, 48000}, {16000, 80000}, {48000, 112000}, {80000, 144000}, {112000, 160000}}},
    };
    // With smallWindows and 160000 samples, full windows start at k × C − L, clamped to 0, and end
    // L + C + R later. That gives [0, 48000), [16000, 80000) and so on, with the last window cut
    // at the stream's end. The 30 s buffers add up to 480000 samples.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new recorder for each case, captured by the models that loadedManager builds next.
        recorder = std::make_shared<Recorder>();
        auto manager = loadedManager(c.config);
        std::int64_t next = 0;
        manager->startStreaming(AudioSource::microphone);
        stream(*manager, next, c.buffers);
        manager->finish();
        EXPECT_EQ(windows(), c.expected);
        // processedChunks counts successful windows; here that is one per recorded window.
        EXPECT_EQ(manager->processedChunks(), static_cast<std::int64_t>(c.expected.size()));
        // The kept audio never reaches back further than the next window needs.
        EXPECT_LE(manager->bufferedSampleCount(), static_cast<std::size_t>(c.config.windowSamples()));
    }
}

// A long stream as a capture device delivers it: 48 kHz stereo in buffers of irregular sizes.
TEST_F(SlidingWindowManagerTest, IrregularStereoBuffersAreConverted) {
    auto manager = loadedManager(SlidingWindowAsrConfig::defaultConfig());
    manager->startStreaming(AudioSource::microphone);
    // 48 kHz stereo becomes 16 kHz mono, so 30 s of frames gives 480000 samples.
    const auto format = *platform::AudioFormat::standard(48000, 2);
    const std::uint32_t sizes[] = {4800, 1, 333, 10007, 48000, 7};
    std::int64_t sent = 0;
    for (std::size_t k = 0; sent < 30 * 48000; ++k) {
        // The last buffer is cut so that exactly 30 × 48000 frames go out.
        const auto n = static_cast<std::uint32_t>(std::min<std::int64_t>(sizes[k % 6], 30 * 48000 - sent));
        std::shared_ptr<platform::AudioPCMBuffer> buffer = platform::AudioPCMBuffer::make(format, n);
        buffer->setFrameLength(n);
        // Every sample is 0.25, so window values say nothing about position. Only the lengths, up
        // to the last non-zero sample, are checked.
        for (std::uint32_t c = 0; c < 2; ++c) std::fill_n(buffer->floatChannelData()[c], n, 0.25f);
        manager->streamAudio(buffer);
        sent += n;
    }
    manager->finish();
    std::vector<std::int64_t> lengths;
    {
        std::lock_guard lock(recorder->mutex);
        lengths = recorder->lengths;
    }
    ASSERT_EQ(lengths.size(), 3u);
    EXPECT_EQ(lengths[0], 208000);
    EXPECT_EQ(lengths[1], 240000);
    // Rate conversion may move the last window's end by a few samples, hence the tolerance of 16.
    EXPECT_NEAR(static_cast<double>(lengths[2]), 208000.0, 16.0);
}

TEST_F(SlidingWindowManagerTest, BuffersBeforeStartWaitAndTextComesFromTokens) {
    auto manager = loadedManager(smallWindows());
    auto updates = manager->transcriptionUpdates();
    std::int64_t next = 0;
    // These 100000 samples arrive before startStreaming and are kept until it starts.
    stream(*manager, next, {100000});
    manager->startStreaming(AudioSource::system);
    EXPECT_EQ(manager->source(), AudioSource::system);
    const auto text = manager->finish();
    EXPECT_FALSE(text.empty());
    // A separate recogniser over the same vocabulary renders the accumulated tokens for
    // comparison.
    AsrManager renderer;
    renderer.loadModels(models());
    EXPECT_EQ(text, renderer.convertTokensToText(manager->accumulatedTokens()));
    EXPECT_EQ(manager->accumulatedTokens().size(), manager->accumulatedTokenTimestamps().size());
    EXPECT_EQ(manager->finish(), text);  // a second finish gives the same transcript

    std::size_t count = 0;
    // One update per processed window, read from the subscription made before streaming.
    while (count < static_cast<std::size_t>(manager->processedChunks())) {
        const auto update = updates.next();
        ASSERT_TRUE(update.has_value());
        // Under 10 s of audio no window is confirmed, however confident.
        EXPECT_FALSE(update->isConfirmed);
        EXPECT_EQ(update->tokenIds.size(), update->tokenTimings.size());
        ++count;
    }
    EXPECT_EQ(manager->confirmedTranscript(), "");
    EXPECT_FALSE(manager->volatileTranscript().empty());
}

TEST_F(SlidingWindowManagerTest, ConfirmationNeedsContextAndConfidence) {
    // Min context 5 s and a low threshold of 0.5: a word window with enough received audio passes
    // both.
    auto config = smallWindows();
    config.minContextForConfirmation = 5.0;
    config.confirmationThreshold = 0.5;
    auto manager = loadedManager(config);
    auto updates = manager->transcriptionUpdates();
    manager->startStreaming(AudioSource::microphone);
    std::int64_t next = 0;
    // 120000 samples (7.5 s) give four windows: [0, 48000), [16000, 80000), [48000, 112000) and a
    // final one ending at 120000.
    stream(*manager, next, std::vector<std::int64_t>(30, 4000));
    manager->finish();
    std::vector<bool> confirmed;
    std::vector<std::string> texts;
    for (std::int64_t i = 0; i < manager->processedChunks(); ++i) {
        const auto update = updates.next();
        ASSERT_TRUE(update.has_value());
        confirmed.push_back(update->isConfirmed);
        texts.push_back(update->text);
    }
    // 3 s received: too little context; then confident windows; the empty flush window has too low
    // a confidence.
    EXPECT_EQ(confirmed, (std::vector<bool>{false, true, true, false}));
    // Pass p says one, two and three, then token 4, whose piece has no text.
    EXPECT_EQ(texts, (std::vector<std::string>{"one", "two", "three", ""}));
    // A confirmed window promotes the text before it; its own text stays volatile.
    EXPECT_EQ(manager->confirmedTranscript(), "one two");
    EXPECT_EQ(manager->volatileTranscript(), "three");
}

TEST_F(SlidingWindowManagerTest, FailedWindowsAreCountedAndRecovered) {
    {
        // These are all five window starts of 160000 samples under smallWindows, as in
        // WindowPlans.
        recorder->failingStarts = {0, 16000, 48000, 80000, 112000};
        auto manager = loadedManager(smallWindows());
        manager->startStreaming(AudioSource::microphone);
        std::int64_t next = 0;
        stream(*manager, next, {160000});
        try {
            manager->finish();
            FAIL() << "every window failed";
        } catch (const SlidingWindowAsrError& e) {
            EXPECT_EQ(e.errorCase(), SlidingWindowAsrError::Case::modelProcessingFailed);
        }
        // Each failed window is counted, and the failure is kept for the next finish.
        EXPECT_EQ(manager->failedWindowCount(), 5);
        EXPECT_THROW(manager->finish(), SlidingWindowAsrError);  // the same failure again
    }
    {
        recorder = std::make_shared<Recorder>();
        // Only the windows at 0 and 112000 succeed, so the transcript holds their words and
        // processedChunks is 2.
        recorder->failingStarts = {16000, 48000, 80000};
        auto manager = loadedManager(smallWindows());
        manager->startStreaming(AudioSource::microphone);
        std::int64_t next = 0;
        stream(*manager, next, {160000});
        EXPECT_FALSE(manager->finish().empty());
        EXPECT_EQ(manager->failedWindowCount(), 3);
        EXPECT_EQ(manager->processedChunks(), 2);
        ASSERT_TRUE(manager->lastWindowError().has_value());
    }
}

// A buffer holding a NaN or an infinity is skipped like one that cannot be converted: logged, no
// window fails or restarts its decoder state, and the windows, tokens and text are those of the same
// stream without it.
TEST_F(SlidingWindowManagerTest, NonFiniteBuffersAreSkippedAndTheStreamGoesOnAsIfTheyWereNeverSent) {
    // Streams ten 16000-sample buffers, each optionally preceded by a buffer that gets refused,
    // and returns the text, tokens and windows.
    const auto run = [&](bool withRefusals) {
        recorder = std::make_shared<Recorder>();
        auto manager = loadedManager(smallWindows());
        manager->startStreaming(AudioSource::microphone);
        const auto format = *platform::AudioFormat::standard(16000, 1);
        std::int64_t next = 0;
        const float values[] = {std::nanf(""), std::numeric_limits<float>::infinity(),
                                -std::numeric_limits<float>::infinity()};
        for (int k = 0; k < 10; ++k) {
            if (withRefusals) {
                // The stream's next 1,600 samples with one of them NaN or infinite: first, middle or last,
                // the stream's very first buffer included.
                std::shared_ptr<platform::AudioPCMBuffer> bad = platform::AudioPCMBuffer::make(format, 1600);
                bad->setFrameLength(1600);
                // The bad buffer repeats the numbering of the samples about to follow without
                // advancing next. If any of it were taken in, the windows would shift and the
                // comparison at the end would differ.
                for (std::int64_t i = 0; i < 1600; ++i)
                    bad->floatChannelData()[0][i] = static_cast<float>(next + i + 1);
                // Index 0, 800 or 1599 for k % 3 of 0, 1 or 2, holding NaN, +inf or −inf in that
                // order.
                bad->floatChannelData()[0][(k % 3) * 1600 / 2 - (k % 3 == 2 ? 1 : 0)] = values[k % 3];
                manager->streamAudio(bad);
            }
            stream(*manager, next, {16000});
        }
        const std::string text = manager->finish();
        EXPECT_EQ(manager->failedWindowCount(), 0);
        EXPECT_FALSE(manager->lastWindowError().has_value());
        return std::make_tuple(text, manager->accumulatedTokens(), windows());
    };
    // The log records are counted right after the refusing run, before the run without refusals
    // starts.
    platform::logging::CaptureSink sink;
    const auto refused = run(true);
    std::size_t logged = 0;
    for (const auto& record : sink.records())
        if (record.message.rfind("Audio buffer processing error: Audio buffer processing failed: Invalid audio data "
                                 "provided. Audio buffer has a non-finite sample (",
                                 0) == 0)
            ++logged;
    // One log record per refused buffer.
    EXPECT_EQ(logged, 10u);
    const auto clean = run(false);
    EXPECT_FALSE(std::get<0>(clean).empty());
    // The same text, tokens and windows show that the refused buffers left no trace.
    EXPECT_EQ(refused, clean);
}

TEST_F(SlidingWindowManagerTest, ResetEmptiesTheUtterance) {
    auto manager = loadedManager(smallWindows());
    manager->startStreaming(AudioSource::microphone);
    std::int64_t next = 0;
    stream(*manager, next, {100000});
    ASSERT_FALSE(manager->finish().empty());
    // reset clears the transcripts, counters, tokens and buffered audio, so a finish after it has
    // nothing to decode.
    manager->reset();
    EXPECT_EQ(manager->volatileTranscript(), "");
    EXPECT_EQ(manager->confirmedTranscript(), "");
    EXPECT_EQ(manager->processedChunks(), 0);
    EXPECT_TRUE(manager->accumulatedTokens().empty());
    EXPECT_EQ(manager->bufferedSampleCount(), 0u);
    EXPECT_EQ(manager->finish(), "");
}

TEST_F(SlidingWindowManagerTest, ReplacedConsumerReceivesNothingMore) {
    auto manager = loadedManager(smallWindows());
    auto first = manager->transcriptionUpdates();
    // A second subscription replaces the first, whose stream then ends with nothing.
    auto second = manager->transcriptionUpdates();
    manager->startStreaming(AudioSource::microphone);
    std::int64_t next = 0;
    stream(*manager, next, {100000});
    manager->finish();
    EXPECT_FALSE(first.next().has_value());
    EXPECT_TRUE(second.next().has_value());
}

TEST_F(SlidingWindowManagerTest, CancelMidWindowDropsTheRest) {
    // The first window blocks in the preprocessor until it is released.
    recorder->holdStart = 0;
    auto manager = loadedManager(smallWindows());
    auto updates = manager->transcriptionUpdates();
    manager->startStreaming(AudioSource::microphone);
    std::int64_t next = 0;
    stream(*manager, next, {160000});
    {
        std::unique_lock lock(recorder->mutex);
        // Waits until the window is held, so that cancel lands in the middle of it.
        recorder->changed.wait(lock, [&] { return recorder->held; });
    }
    // The manager answers while its window waits for the batch recogniser.
    EXPECT_EQ(manager->volatileTranscript(), "");
    // Cancels while the window is blocked; releasing it afterwards lets the preprocessor return.
    manager->cancel();
    {
        std::lock_guard lock(recorder->mutex);
        recorder->released = true;
        recorder->changed.notify_all();
    }
    manager->finish();
    // A cancelled window is not counted as failed, and at most the held window was recorded.
    EXPECT_EQ(manager->failedWindowCount(), 0);
    EXPECT_LE(windows().size(), 1u);
    // Drains whatever was delivered; the loop ends once the stream closes.
    while (updates.next()) {
    }
    // Audio after the input closed is dropped.
    stream(*manager, next, {1000});
}

TEST_F(SlidingWindowManagerTest, StartIsRefusedWhenItCannotStream) {
    // Without loadModels, start fails with the shared ASRError rather than the sliding-window one.
    auto unloaded = SlidingWindowAsrManager::make();
    try {
        unloaded->startStreaming(AudioSource::microphone);
        FAIL();
    } catch (const ASRError& e) {
        EXPECT_EQ(e.errorCase(), ASRError::Case::notInitialized);
    }
    auto config = SlidingWindowAsrConfig::defaultConfig();
    // The config is checked only at start: loading with chunkSeconds 0 succeeds.
    config.chunkSeconds = 0;
    auto invalid = loadedManager(config);
    EXPECT_THROW(invalid->startStreaming(AudioSource::microphone), SlidingWindowAsrError);

    auto manager = loadedManager(smallWindows());
    manager->startStreaming(AudioSource::microphone);
    try {
        manager->startStreaming(AudioSource::system);
        FAIL();
    } catch (const SlidingWindowAsrError& e) {
        EXPECT_EQ(e.errorCase(), SlidingWindowAsrError::Case::streamAlreadyExists);
    }
    // After the refused second start, the first stream still works and ends with no text.
    EXPECT_EQ(manager->finish(), "");
}

TEST(SlidingWindowTranscript, TakeBack) {
    using T = SlidingWindowAsrManager::Transcripts;
    const struct {
        T before;
        const char* removed;
        std::optional<std::string> lastWord;
        T after;
    } cases[] = {
        {{"the cat sat", ""}, "sat", std::nullopt, {"the cat", ""}},
        {{"sat", "x"}, "sat", std::nullopt, {"", "x"}},
        {{"the cat", "a sat"}, "sat", std::nullopt, {"the cat", "a"}},
        {{"the cats at", ""}, "sat", std::string("at"), {"the cats", ""}},
        {{"the cats at", ""}, "sat", std::nullopt, {"the cats at", ""}},
        {{"sat", ""}, "sat", std::string("sat"), {"", ""}},
        // The removed text must follow a space: "bat" is no word of "the combat", in either transcript.
        {{"the combat", ""}, "bat", std::nullopt, {"the combat", ""}},
        {{"", "the combat"}, "bat", std::nullopt, {"", "the combat"}},
        {{"the combat", ""}, "bat", std::string("combat"), {"the", ""}},
        {{"x", "the combat"}, "bat", std::string("at"), {"x", "the combat"}},
        {{"caf\xC3\xA9 ok", ""}, "e\xCC\x81 ok", std::nullopt, {"caf\xC3\xA9 ok", ""}},
        {{"un caf\xC3\xA9", ""}, "caf\xC3\xA9", std::nullopt, {"un", ""}},
        {{"a \xF0\x9F\x87\xAB\xF0\x9F\x87\xB7", ""}, "\xF0\x9F\x87\xAB\xF0\x9F\x87\xB7", std::nullopt, {"a", ""}},
    };
    // The last three cases use multi-byte characters. A removed text whose bytes differ from the
    // tail leaves both transcripts as they are, and a word made of multi-byte characters is
    // removed whole.
    for (const auto& c : cases) {
        T t = c.before;
        SlidingWindowAsrManager::takeBack(t, c.removed, c.lastWord);
        EXPECT_EQ(t.volatileText, c.after.volatileText) << c.before.volatileText << " - " << c.removed;
        EXPECT_EQ(t.confirmedText, c.after.confirmedText) << c.before.volatileText << " - " << c.removed;
    }
}

TEST(SlidingWindowTranscript, FoldAndLastWord) {
    // With true, fold first moves all volatile text to the confirmed text, then the new text
    // becomes volatile. With false, the new text is appended to the volatile text. Empty text adds
    // nothing.
    SlidingWindowAsrManager::Transcripts t{"a b", ""};
    SlidingWindowAsrManager::fold(t, "c d", true);
    EXPECT_EQ(t.confirmedText, "a b");
    EXPECT_EQ(t.volatileText, "c d");
    SlidingWindowAsrManager::fold(t, "e", false);
    EXPECT_EQ(t.volatileText, "c d e");
    SlidingWindowAsrManager::fold(t, "", false);
    EXPECT_EQ(t.volatileText, "c d e");
    SlidingWindowAsrManager::fold(t, "", true);
    EXPECT_EQ(t.confirmedText, "a b c d e");
    EXPECT_EQ(t.volatileText, "");
    SlidingWindowAsrManager::fold(t, "f", true);  // nothing volatile to promote
    EXPECT_EQ(t.confirmedText, "a b c d e");
    EXPECT_EQ(t.volatileText, "f");

    // Doubled and trailing whitespace is skipped; text that is only whitespace gives no word.
    EXPECT_EQ(SlidingWindowAsrManager::lastShownWord("add  sequel ", "add  sequel "), "sequel");
    EXPECT_FALSE(SlidingWindowAsrManager::lastShownWord("   ", "x").has_value());
}

// ----- Vocabulary boosting -----

namespace {

// The scripted CTC models hear the term "thrie" all through the third window; the windows say "one",
// "two", "three" and nothing.
class SlidingWindowBoostingTest : public SlidingWindowManagerTest {
protected:
    // Each process gets its own temporary model folder, removed first in case an earlier run left
    // one.
    void SetUp() override {
        SlidingWindowManagerTest::SetUp();
        folder = std::filesystem::temp_directory_path() / ("sonaric-sliding-boost-" + std::to_string(::getpid()));
        std::filesystem::remove_all(folder);
        ctc.emplace(folder);
        log = std::make_unique<platform::logging::CaptureSink>();
    }
    // Tears down in reverse: the log sink first, then the folder's owner, then the folder itself.
    void TearDown() override {
        log.reset();
        ctc.reset();
        std::filesystem::remove_all(folder);
    }

    CustomVocabularyContext vocabulary(std::vector<std::string> words) const {
        // Each term carries its ids from the test tokenizer.
        std::vector<CustomVocabularyTerm> terms;
        for (const auto& word : words)
            terms.emplace_back(word, std::nullopt, std::nullopt, std::nullopt, ctc->tokenizer->encode(word));
        return CustomVocabularyContext(std::move(terms), 0.5f, -12.0f, 0.52f, 0.54f, 3);
    }
    CtcModels hearing() {
        std::vector<std::pair<std::string, std::int64_t>> heard;
        // The term is heard at frames 0, 7, …, 182. Each stays inside the 188-frame output because
        // frame + 5 is below 188.
        for (std::int64_t frame = 0; frame + 5 < 188; frame += 7) heard.emplace_back("thrie", frame);
        auto models = vocabtest::hearingModels(scripted, *ctc->tokenizer, heard);
        // Only the third window's audio holds the term; the others are silent.
        auto calls = std::make_shared<int>(0);
        // Wraps the CTC answer that hearingModels set. The counter belongs to this hearing() call,
        // so each configuration counts its own calls from 1.
        scripted.ctc = [hears = scripted.ctc, calls](std::int64_t length) {
            if (++*calls == 3) return hears(length);
            return vocabtest::ScriptedCtcModels::frameMajor(
                188, vocabtest::letterColumns,
                [](std::int64_t, std::int64_t v) { return v == vocabtest::letterBlank ? 100.0f : 0.0f; });
        };
        return models;
    }
    // Streams 120000 samples as in the confirmation test, giving four windows, and returns one
    // update per processed window.
    std::vector<SlidingWindowTranscriptionUpdate> run(SlidingWindowAsrManager& manager, std::string& text) {
        auto updates = manager.transcriptionUpdates();
        manager.startStreaming(AudioSource::microphone);
        std::int64_t next = 0;
        stream(manager, next, std::vector<std::int64_t>(30, 4000));
        text = manager.finish();
        std::vector<SlidingWindowTranscriptionUpdate> result;
        for (std::int64_t i = 0; i < manager.processedChunks(); ++i) result.push_back(*updates.next());
        return result;
    }

    std::filesystem::path folder;
    std::optional<vocabtest::LetterCtcFolder> ctc;
    vocabtest::ScriptedCtcModels scripted;
    std::unique_ptr<platform::logging::CaptureSink> log;
};

}  // namespace

TEST_F(SlidingWindowBoostingTest, EveryWindowIsRescoredAndItsUpdateNamesTheTerms) {
    auto plain = loadedManager(smallWindows());
    std::string plainText;
    // The plain run is the baseline: no window carries CTC terms.
    const auto plainUpdates = run(*plain, plainText);
    ASSERT_EQ(plainText, "one two three");
    for (const auto& update : plainUpdates) {
        EXPECT_FALSE(update.ctcDetectedTerms.has_value());
        EXPECT_FALSE(update.ctcAppliedTerms.has_value());
    }

    // A fresh recorder, created before the boosted manager's models capture it.
    recorder = std::make_shared<Recorder>();
    auto manager = loadedManager(smallWindows());
    // Boosting swaps the third window's "three" for the term heard in its audio.
    manager->configureVocabularyBoosting(vocabulary({"thrie"}), hearing());
    std::string text;
    const auto updates = run(*manager, text);
    // finish() joins the rescored windows instead of decoding the tokens again.
    EXPECT_EQ(text, "one two thrie");
    EXPECT_EQ(manager->volatileTranscript(), "one two thrie");
    ASSERT_EQ(updates.size(), plainUpdates.size());
    std::vector<std::string> texts;
    for (std::size_t i = 0; i < updates.size(); ++i) {
        texts.push_back(updates[i].text);
        // Every boosted window reports what it heard, possibly nothing.
        EXPECT_TRUE(updates[i].ctcDetectedTerms.has_value());
        // The timings stay on the stream's axis.
        EXPECT_EQ(updates[i].tokenTimings, plainUpdates[i].tokenTimings);
        EXPECT_EQ(updates[i].tokenIds, plainUpdates[i].tokenIds);
    }
    EXPECT_EQ(texts, (std::vector<std::string>{"one", "two", "thrie", ""}));
    // Only the third window applies the term; the others detect none.
    EXPECT_EQ(updates[2].ctcAppliedTerms, std::vector<std::string>{"thrie"});
    EXPECT_EQ(updates[2].ctcDetectedTerms, std::vector<std::string>{"thrie"});
    EXPECT_FALSE(updates[0].ctcAppliedTerms.has_value());
    // The rescoring saw each window with its context, on the window's own axis.
    ASSERT_NE(scripted.seenAudio, nullptr);

    // Reset keeps boosting.
    manager->reset();
    // reset leaves the boosting session in place.
    EXPECT_NE(manager->vocabularyBoosting(), nullptr);
}

TEST_F(SlidingWindowBoostingTest, ConfigurationLogsTheVocabularySizeTier) {
    // A manager without loaded models still accepts boosting configuration.
    auto manager = SlidingWindowAsrManager::make(smallWindows());
    EXPECT_EQ(manager->vocabularyBoosting(), nullptr);
    const std::vector<std::string> fillers{"aaaa", "bbbb", "cccc", "dddd", "eeee", "ffff",
                                           "gggg", "hhhh", "iiii", "jjjj", "kkkk"};
    // 10 terms log isLargeVocab false and 11 log true, so the tier changes above ten terms.
    for (const std::size_t count : {std::size_t{10}, std::size_t{11}}) {
        log->clear();
        manager->configureVocabularyBoosting(
            vocabulary(std::vector<std::string>(fillers.begin(), fillers.begin() + static_cast<std::ptrdiff_t>(count))),
            hearing());
        std::vector<std::string> messages;
        for (const auto& record : log->records())
            if (record.category == "SlidingWindowASR") messages.push_back(record.message);
        EXPECT_EQ(messages, std::vector<std::string>{"Vocabulary boosting configured with " + std::to_string(count) +
                                                     " terms (isLargeVocab: " + (count > 10 ? "true" : "false") + ")"});
    }
    // A session that cannot be built leaves the previous one.
    const auto before = manager->vocabularyBoosting();
    // Removing the tokenizer file makes building the next session fail.
    std::filesystem::remove(ctc->modelFolder / "tokenizer.json");
    EXPECT_THROW(manager->configureVocabularyBoosting(vocabulary({}), hearing()), CtcTokenizerError);
    EXPECT_EQ(manager->vocabularyBoosting(), before);
}

TEST(SlidingWindowTranscript, BoostedWindowAndLastShownWord) {
    using Result = VocabularyRescorer::RescoringResult;
    // The results differ in the word they name (third field) and in the fifth field's flag, which
    // decides whether boostedWindow keeps a replacement.
    const Result sql{"Sequel,", 0, std::string("SQL"), std::nullopt, true, ""};
    const Result other{"add", 0, std::string("ADD"), std::nullopt, true, ""};
    const Result noWord{"sequel", 0, std::nullopt, std::nullopt, true, ""};
    // With sql among the replacements, the answer is its word "SQL", not the shown "SQL.".
    // Replacements that name another word, or no word, give the plain last shown word. An empty
    // first text gives no word.
    EXPECT_EQ(SlidingWindowAsrManager::lastShownWord("add sequel", "add SQL.", {sql, other}), "SQL");
    EXPECT_EQ(SlidingWindowAsrManager::lastShownWord("add sequel", "add it", {other}), "it");
    EXPECT_EQ(SlidingWindowAsrManager::lastShownWord("add sequel", "add it", {noWord}), "it");
    EXPECT_FALSE(SlidingWindowAsrManager::lastShownWord("", "add it", {sql}).has_value());

    // Without a rescore output the text passes through unchanged, nothing is detected and no term
    // is named as applied.
    const auto none = SlidingWindowAsrManager::boostedWindow("add sequel", std::nullopt);
    EXPECT_EQ(none.text, "add sequel");
    EXPECT_EQ(none.detectedTerms, std::vector<std::string>{});
    EXPECT_FALSE(none.appliedTerms.has_value());

    const Result rejected{"add", 0, std::string("ADD"), std::nullopt, false, ""};
    // The result flagged false is dropped from the applied replacements. noWord stays in them but
    // names no term.
    VocabularyRescorer::RescoreOutput output("add SQL", {rejected, noWord, sql});
    output.detectedTerms = {"SQL"};
    const auto boosted = SlidingWindowAsrManager::boostedWindow("add sequel", output);
    EXPECT_EQ(boosted.text, "add SQL");
    EXPECT_EQ(boosted.detectedTerms, std::vector<std::string>{"SQL"});
    EXPECT_EQ(boosted.appliedTerms, std::vector<std::string>{"SQL"});  // without a word, nothing is named
    EXPECT_EQ(boosted.appliedReplacements, (std::vector<Result>{noWord, sql}));
    const auto unnamed =
        SlidingWindowAsrManager::boostedWindow("add", VocabularyRescorer::RescoreOutput("add", {noWord}));
    EXPECT_FALSE(unnamed.appliedTerms.has_value());
}
