// The live unified recogniser with scripted models (ScriptedUnified.hpp) on the 2080 ms preset:
// windows, held-back look-ahead, timings, text, reset, failures and re-entrancy.

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <future>

#include "Platform/Logging/UnifiedLog.hpp"
#include "Sonaric/ASR/Streaming/Unified/StreamingUnifiedAsrManager.hpp"
#include "Sonaric/ASRShared/ASRError.hpp"
#include "Sonaric/Core/AppLogger.hpp"
#include "tests/Sonaric/ASR/Streaming/Unified/ScriptedUnified.hpp"

namespace sonaric {
namespace {

using namespace unifiedscript;

// Builds a sine of `count` samples; `phase` shifts the index so a later call can go on from where
// an earlier one ended, as in `audio(1, 33'279)`.
std::vector<float> audio(std::size_t count, std::size_t phase = 0) {
    std::vector<float> samples(count);
    for (std::size_t i = 0; i < count; ++i) samples[i] = 0.2f * std::sin(0.01f * static_cast<float>(i + phase));
    return samples;
}

// Encoder frames of the timings (80 ms each).
std::vector<std::int64_t> framesOf(const std::vector<TokenTiming>& timings) {
    std::vector<std::int64_t> frames;
    // Each encoder frame is 80 ms, so a start time divided by 0.08 gives the frame, for example
    // 2.0 s gives frame 25; `llround` keeps a value such as 24.9999 from being cut down to 24.
    for (const auto& timing : timings) frames.push_back(std::llround(timing.startTime / 0.08));
    return frames;
}

std::vector<std::int64_t> range(std::int64_t first, std::int64_t end) {
    std::vector<std::int64_t> values;
    for (std::int64_t i = first; i < end; ++i) values.push_back(i);
    return values;
}

// The default rule's text for frames [0, n): (t mod 5) + 1 on each.
std::string defaultText(std::int64_t n) {
    std::string text;
    // Frame t gets token (t mod 5) + 1, and the words are joined with single spaces and no leading
    // space, so n = 3 gives "w1 w2 w3" and frame 5 starts over at w1.
    for (std::int64_t t = 0; t < n; ++t) text += (t ? " w" : "w") + std::to_string(t % 5 + 1);
    return text;
}

class UnifiedRecogniserTest : public ::testing::Test {
protected:
    // Turns off console mirroring so the recogniser's log lines go only to the captured sink.
    static void SetUpTestSuite() { AppLogger::setMirrorsToConsole(false); }

    // Uses the small configuration (decoder hidden size 3) and int8 precision to match the
    // scripted models, and loads all four models at once; `withTokenizer = false` leaves the
    // tokenizer slot null.
    std::unique_ptr<StreamingUnifiedAsrManager> make(const Scripted& s, bool withTokenizer = true) {
        const auto config = smallDecoderConfig();
        auto asr = std::make_unique<StreamingUnifiedAsrManager>(std::nullopt, config, UnifiedEncoderPrecision::int8);
        asr->loadModels(StreamingUnifiedAsrManager::Models{s.encoder(config), s.decoder(), s.joint(),
                                                           withTokenizer ? tokenizer() : nullptr});
        return asr;
    }

    // True only for a record in the "UnifiedStreaming" category whose message matches exactly.
    bool warned(const std::string& message) const {
        for (const auto& record : log.records())
            if (record.category == "UnifiedStreaming" && record.message == message) return true;
        return false;
    }

    // Holds the log records that `warned` and the cleanup test search.
    platform::logging::CaptureSink log;
};

TEST_F(UnifiedRecogniserTest, TheFirstWindowNeedsChunkPlusLookAheadAndDecodesOnlyItsChunk) {
    Scripted s;
    auto asr = make(s);
    std::vector<std::string> partials;
    asr->setPartialTranscriptCallback([&](const std::string& text) { partials.push_back(text); });
    // One sample short of 33,280 = 26 frames × 1,280 samples, which is the chunk plus the
    // look-ahead, so no window is cut yet.
    asr->appendSamples(audio(33'279));
    asr->processBufferedAudio();
    EXPECT_EQ(*s.encoderCalls, 0);
    EXPECT_EQ(asr->processedChunks(), 0);
    asr->appendSamples(audio(1, 33'279));
    asr->processBufferedAudio();
    // 33,280 / 160 = 208 mel frames; the scripted encoder then reports 208 / 8 = 26 valid frames.
    EXPECT_EQ(s.log->melLengths, (std::vector<std::int32_t>{208}));
    EXPECT_EQ(asr->decodedFrames(), 13);  // 26 valid frames, 13 held back as look-ahead
    EXPECT_EQ(asr->processedChunks(), 1);
    EXPECT_EQ(asr->getPartialTranscript(), defaultText(13));
    EXPECT_EQ(partials, (std::vector<std::string>{defaultText(13)}));

    // finish() with no new audio still decodes the 13 held-back frames.
    EXPECT_EQ(asr->finish(), defaultText(26));
    // The closing window is again 208 mel frames long, and it decodes frames 13 to 25.
    EXPECT_EQ(s.log->melLengths, (std::vector<std::int32_t>{208, 208}));
    EXPECT_EQ(asr->decodedFrames(), 26);
    const auto timings = asr->consumeTokenTimings();
    EXPECT_EQ(framesOf(timings), range(0, 26));
    // 0.75 is the scripted joint's default `token_prob`.
    for (const auto& timing : timings) EXPECT_EQ(timing.confidence, 0.75f);
    // The callback fires once for each window: once in `processBufferedAudio` and once in
    // `finish`.
    EXPECT_EQ(partials.size(), 2u);
    EXPECT_EQ(asr->accumulatedTokenIds().size(), 26u);

    // The stream has ended: nothing more is cut until reset.
    asr->appendSamples(audio(50'000));
    asr->processBufferedAudio();
    EXPECT_EQ(asr->finish(), defaultText(26));
    // Still only the two calls made earlier, so the 50,000 samples appended after `finish` were
    // never encoded.
    EXPECT_EQ(*s.encoderCalls, 2);
}

TEST_F(UnifiedRecogniserTest, FinishWithoutAudioIsEmpty) {
    Scripted s;
    auto asr = make(s);
    EXPECT_EQ(asr->finish(), "");
    EXPECT_EQ(*s.encoderCalls, 0);
    EXPECT_EQ(asr->processedChunks(), 0);
}

TEST_F(UnifiedRecogniserTest, TimingsAreClampedAndWordsAreTakenOnce) {
    Scripted s;
    // Frame 25 emits w1, then "ing" on the same frame.
    s.rule = [](std::int64_t t, std::int32_t last) -> std::int32_t {
        // On frame 25 the last token is w5, so the first call answers 1; with 1 as the last token
        // it answers 21 ("ing"); with 21 it answers blank, which ends the frame after three joint
        // calls.
        if (t == 25) return last == 1 ? 21 : last == 21 ? blank : 1;
        const auto candidate = static_cast<std::int32_t>(t % 5 + 1);
        return candidate == last ? blank : candidate;
    };
    auto asr = make(s);
    asr->appendSamples(audio(33'280));
    // "ing" has no word mark, so it attaches to w1 with no space between them.
    EXPECT_EQ(asr->finish(), defaultText(25) + " w1ing");
    auto timings = asr->consumeTokenTimings();
    // 25 tokens for frames 0 to 24, plus two on frame 25.
    ASSERT_EQ(timings.size(), 27u);
    EXPECT_EQ(timings[24].token, " w5");
    EXPECT_DOUBLE_EQ(timings[24].startTime, 1.92);
    EXPECT_DOUBLE_EQ(timings[24].endTime, 2.0);  // not after the next start: kept
    EXPECT_EQ(timings[25].token, " w1");
    EXPECT_DOUBLE_EQ(timings[25].startTime, 2.0);
    EXPECT_DOUBLE_EQ(timings[25].endTime, 2.0);  // cut back to the next token's start, its own start
    EXPECT_EQ(timings[26].token, "ing");
    EXPECT_DOUBLE_EQ(timings[26].startTime, 2.0);
    // The last token keeps its full 80 ms, 2.0 + 0.08.
    EXPECT_DOUBLE_EQ(timings[26].endTime, 2.08);
    // Consuming drains the timings, so a second call returns nothing.
    EXPECT_TRUE(asr->consumeTokenTimings().empty());

    // The same stream runs again after reset so the word timings can be read from a full set of
    // tokens.
    asr->reset();
    asr->appendSamples(audio(33'280));
    asr->finish();
    const auto words = asr->consumeWordTimings();
    // 26 words: one for each of frames 0 to 24, and "w1ing" joined from the two tokens on frame
    // 25.
    ASSERT_EQ(words.size(), 26u);
    EXPECT_EQ(words.back().word, "w1ing");
    EXPECT_DOUBLE_EQ(words.back().startTime, 2.0);
    EXPECT_DOUBLE_EQ(words.back().endTime, 2.08);
    EXPECT_TRUE(asr->consumeWordTimings().empty());
    EXPECT_TRUE(asr->consumeTokenTimings().empty());
}

TEST_F(UnifiedRecogniserTest, TheTextLosesSpacesAndTabsAtItsEndsButNotLineBreaks) {
    Scripted s;
    auto config = smallDecoderConfig();
    StreamingUnifiedAsrManager asr(std::nullopt, config, UnifiedEncoderPrecision::int8);
    // Token 2 is an ideographic space, token 3 ends in a line break and a tab, and token 5 starts
    // with a plain space in place of the word mark.
    auto vocab = std::make_shared<const Tokenizer>(std::map<std::string, std::string>{
        {"1", "▁hi"}, {"2", "\u3000"}, {"3", "there\n\t"}, {"4", "▁x"}, {"5", " y"}});
    asr.loadModels(StreamingUnifiedAsrManager::Models{s.encoder(config), s.decoder(), s.joint(), vocab});
    asr.appendSamples(audio(33'280));
    asr.processBufferedAudio();  // frames 0 ... 12: tokens 1 2 3 4 5 1 2 3 4 5 1 2 3
    // The leading word mark is removed and so is the final tab, but the trailing "\n" stays. The
    // ideographic space and the inner "\n\t" are kept, because only the ends are trimmed.
    EXPECT_EQ(asr.getPartialTranscript(), "hi\u3000there\n\t x y hi\u3000there\n\t x y hi\u3000there\n");
}

TEST_F(UnifiedRecogniserTest, ResetKeepsTheModelsAndStartsTheStreamOver) {
    Scripted s;
    auto asr = make(s);
    // Enough audio for at least one window, so there is state for reset to clear.
    asr->appendSamples(audio(60'000));
    asr->processBufferedAudio();
    ASSERT_GT(asr->processedChunks(), 0);
    asr->reset();
    EXPECT_EQ(asr->getPartialTranscript(), "");
    EXPECT_EQ(asr->processedChunks(), 0);
    EXPECT_EQ(asr->decodedFrames(), 0);
    EXPECT_EQ(asr->bufferedSampleCount(), 0u);
    EXPECT_EQ(asr->samplesGlobalStart(), 0);
    EXPECT_TRUE(asr->accumulatedTokenIds().empty());
    const int encoderCalls = *s.encoderCalls;
    // Cleared so that index 0 will be the first decoder call made after the reset.
    s.log->decoderCalls.clear();
    asr->appendSamples(audio(33'279));
    asr->processBufferedAudio();
    // The threshold counts again from an empty buffer: 33,279 samples are still one short.
    EXPECT_EQ(*s.encoderCalls, encoderCalls);
    asr->appendSamples(audio(1));
    asr->processBufferedAudio();
    EXPECT_EQ(*s.encoderCalls, encoderCalls + 1);
    EXPECT_EQ(asr->getPartialTranscript(), defaultText(13));
    ASSERT_FALSE(s.log->decoderCalls.empty());
    // The first prediction after reset is fed blank (1024) with a zeroed h, so the decoder state
    // started over.
    EXPECT_EQ(s.log->decoderCalls[0].token, 1024);
    EXPECT_EQ(s.log->decoderCalls[0].h0, 0.0f);
}

TEST_F(UnifiedRecogniserTest, AnEncoderFailureLeavesItsFramesToTheNextWindow) {
    Scripted s;
    // The second encoder call, which is the second window, throws.
    s.failEncoderCalls = {2};
    auto asr = make(s);
    // 49,920 = 39 frames: the first window (26 frames) plus the next 13-frame chunk, which is
    // enough for exactly two windows.
    asr->appendSamples(audio(49'920));
    EXPECT_THROW(asr->processBufferedAudio(), std::runtime_error);
    EXPECT_EQ(asr->decodedFrames(), 13);
    // 16,640 more samples is one more 13-frame chunk, bringing the total to 52 frames.
    asr->appendSamples(audio(16'640));
    asr->processBufferedAudio();
    // The next window decodes the failed window's frames 13 to 25 along with 26 to 38, and holds
    // back 39 to 51.
    EXPECT_EQ(asr->decodedFrames(), 39);
    EXPECT_EQ(framesOf(asr->consumeTokenTimings()), range(0, 39));
}

TEST_F(UnifiedRecogniserTest, ADecoderFailureLosesItsFramesAndKeepsTheDecoderState) {
    // Window 1 takes 26 joint calls (a token and a blank per frame); window 2 fails on its second.
    Scripted t;
    t.failJointCall = 28;
    auto asr = make(t);
    asr->appendSamples(audio(49'920));
    EXPECT_THROW(asr->processBufferedAudio(), std::runtime_error);
    // The failed window's frames still count as decoded: they are skipped, not retried.
    EXPECT_EQ(asr->decodedFrames(), 26);
    EXPECT_EQ(asr->getPartialTranscript(), defaultText(13));
    t.log->decoderCalls.clear();
    asr->appendSamples(audio(16'640));
    asr->processBufferedAudio();
    // The decoder went on from window 1's last token (w3 on frame 12), with its state.
    ASSERT_FALSE(t.log->decoderCalls.empty());
    // Token 3 is w3, which frame 12 emitted, since 12 mod 5 + 1 = 3.
    EXPECT_EQ(t.log->decoderCalls[0].token, 3);
    EXPECT_EQ(t.log->decoderCalls[0].h0, 13.0f);  // the state that goes with the 13th token
    auto frames = range(0, 13);
    // Frames 13 to 25 have no timings because the decoder failed on them.
    const auto rest = range(26, 39);
    frames.insert(frames.end(), rest.begin(), rest.end());
    EXPECT_EQ(framesOf(asr->consumeTokenTimings()), frames);
}

TEST_F(UnifiedRecogniserTest, AfterManyFailedWindowsDecodingGoesOnFromTheWindowStart) {
    Scripted s;
    // One token on every frame whatever local index the frame has, so the frames that are decoded
    // can be counted from the timings.
    s.rule = onePerFrame();
    // Encoder calls 2 to 7 fail, which is six windows in a row.
    s.failEncoderCalls = {2, 3, 4, 5, 6, 7};
    auto asr = make(s);
    // 149,760 samples = 117 frames.
    asr->appendSamples(audio(149'760));
    // Each call cuts one window, and each of those windows fails.
    for (int call = 0; call < 6; ++call) EXPECT_THROW(asr->processBufferedAudio(), std::runtime_error) << call;
    EXPECT_EQ(asr->decodedFrames(), 13);
    // 149,760 − 26,880 = 122,880 samples, the full 96-frame window, and 26,880 / 1,280 = frame 21.
    // By then frames 13 to 20 lie before the window's start.
    asr->processBufferedAudio();  // window 8: (26,880, 149,760), frame 21 on
    EXPECT_EQ(*s.encoderCalls, 8);
    EXPECT_TRUE(warned("Frames 13 to 20 were never decoded; decoding on from the window starting at frame 21"));
    // 117 frames minus the 13 held back as look-ahead.
    EXPECT_EQ(asr->decodedFrames(), 104);
    auto frames = range(0, 13);
    const auto rest = range(21, 104);
    frames.insert(frames.end(), rest.begin(), rest.end());
    EXPECT_EQ(framesOf(asr->consumeTokenTimings()), frames);
}

TEST_F(UnifiedRecogniserTest, AnEncoderAnswerWithoutItsOutputsFails) {
    // Each of the two outputs is left out in turn, from both the model's description and its
    // answer.
    for (const char* missing : {"encoder", "encoder_length"}) {
        SCOPED_TRACE(missing);
        Scripted s;
        s.omitEncoderOutputs = {missing};
        auto asr = make(s);
        asr->appendSamples(audio(33'280));
        try {
            asr->processBufferedAudio();
            ADD_FAILURE() << "processed";
        } catch (const ASRError& error) {
            // Either missing output gives the same error.
            EXPECT_EQ(error, ASRError::processingFailed("Unified encoder failed to produce output"));
        }
        // Nothing is decoded, so no frames are counted past.
        EXPECT_EQ(asr->decodedFrames(), 0);
    }
}

TEST_F(UnifiedRecogniserTest, ModelsAreRequiredAndReleasedByCleanup) {
    // No models are loaded at all.
    StreamingUnifiedAsrManager bare(std::nullopt, smallDecoderConfig(), UnifiedEncoderPrecision::int8);
    bare.appendSamples(audio(40'000));
    // Audio can still be buffered without models.
    EXPECT_EQ(bare.bufferedSampleCount(), 40'000u);
    // With no configuration given, the defaults are the CPU plus the Neural Engine, with
    // low-precision GPU accumulation allowed.
    EXPECT_EQ(bare.mlConfiguration().computeUnits, coreml::MLComputeUnits::cpuAndNeuralEngine);
    EXPECT_TRUE(bare.mlConfiguration().allowLowPrecisionAccumulationOnGPU);
    EXPECT_THROW(bare.processBufferedAudio(), ASRError);
    EXPECT_THROW(bare.finish(), ASRError);

    Scripted s;
    // Loads the encoder, decoder and joint, but no tokenizer.
    auto asr = make(s, false);
    asr->appendSamples(audio(33'280));
    asr->processBufferedAudio();  // decoding needs no tokenizer...
    // The first window's 13 frames give one token each.
    EXPECT_EQ(asr->accumulatedTokenIds().size(), 13u);
    // With no tokenizer, the partial transcript stays empty and no error is raised.
    EXPECT_EQ(asr->getPartialTranscript(), "");
    try {
        asr->finish();  // ...the transcript does
        ADD_FAILURE() << "finished";
    } catch (const ASRError& error) {
        EXPECT_EQ(error, ASRError::notInitialized());
    }

    // Reuses `s`, so its shared log and encoder counter carry on from the earlier manager.
    auto loaded = make(s);
    // After cleanup the models are gone, and processing throws as it does for the bare manager.
    loaded->cleanup();
    EXPECT_THROW(loaded->processBufferedAudio(), ASRError);
    bool logged = false;
    for (const auto& record : log.records())
        logged |= record.category == "UnifiedStreaming" &&
                  record.message == "StreamingUnifiedAsrManager resources cleaned up";
    EXPECT_TRUE(logged);
}

TEST_F(UnifiedRecogniserTest, AudioArrivesWhileAWindowWaitsAndTheCallbackMayCallBack) {
    Scripted s;
    // Filled in after `make`, because the encoder script captures it by reference.
    StreamingUnifiedAsrManager* target = nullptr;
    // Shared so that every copy of the script sees the same flag, and only the first encoder call
    // appends audio.
    auto appended = std::make_shared<bool>(false);
    s.duringEncoder = [&target, appended] {
        if (*appended) return;
        *appended = true;
        // From another thread, as a capture callback would: it must not wait for the window.
        auto other = std::async(std::launch::async, [&target] {
            target->appendSamples(audio(16'640));
            return target->getPartialTranscript();
        });
        // If `appendSamples` or `getPartialTranscript` waited for the running window, this wait
        // would time out after 10 s and the assertion would fail.
        ASSERT_EQ(other.wait_for(std::chrono::seconds(10)), std::future_status::ready);
        // The first window's text is not published while its encoder is still running.
        EXPECT_EQ(other.get(), "");
    };
    auto asr = make(s);
    target = asr.get();
    std::vector<std::size_t> timingsSeen;
    // Calls back into the recogniser from inside its own callback, draining the token timings each
    // time.
    asr->setPartialTranscriptCallback(
        [&](const std::string&) { timingsSeen.push_back(asr->consumeTokenTimings().size()); });
    asr->appendSamples(audio(33'280));
    asr->processBufferedAudio();
    // The audio appended during the first window made the second.
    EXPECT_EQ(asr->processedChunks(), 2);
    // Each callback sees only its own window's 13 timings, because the previous callback drained
    // the earlier ones.
    EXPECT_EQ(timingsSeen, (std::vector<std::size_t>{13, 13}));
    EXPECT_EQ(asr->getPartialTranscript(), defaultText(26));
}

TEST_F(UnifiedRecogniserTest, ALongStreamKeepsOneWindowOfAudioAndDecodesEveryFrameOnce) {
    Scripted s;
    s.rule = onePerFrame();
    auto asr = make(s);
    // 480,000 / 1,280 = 375 frames.
    const auto samples = audio(480'000);  // 30 s, 375 frames
    std::size_t mostBuffered = 0;
    // Feeds the audio in 1,600-sample pieces, 100 ms each at 16 kHz, and processes after every
    // piece.
    for (std::size_t at = 0; at < samples.size(); at += 1'600) {
        asr->appendSamples(std::span<const float>(samples).subspan(at, 1'600));
        asr->processBufferedAudio();
        mostBuffered = std::max(mostBuffered, asr->bufferedSampleCount());
    }
    // At most one 96-frame window (122,880 samples), plus one 13-frame chunk (16,640), plus the
    // piece just appended.
    EXPECT_LE(mostBuffered, 122'880u + 16'640u + 1'600u);
    // Audio older than the window has been dropped, so the buffer's global start has moved
    // forward.
    EXPECT_GT(asr->samplesGlobalStart(), 0);
    asr->finish();
    // `finish` decodes the last look-ahead, and every frame appears exactly once.
    EXPECT_EQ(framesOf(asr->consumeTokenTimings()), range(0, 375));
    EXPECT_EQ(asr->decodedFrames(), 375);
}

}  // namespace
}  // namespace sonaric
