/*
 * Tests the streaming end-of-utterance recogniser at its three chunk sizes, running over scripted
 * encoder, decoder and joint models that share one call log. Each test builds a Rig, whose rule
 * picks the joint's answer from the step's chunk, frame and last token. It then feeds audio that
 * is cut into chunks, and checks chunk counts, buffered samples, token times, partials,
 * end-of-utterance confirmation, finish, retry after a failed step, re-entrant callbacks and
 * reset. The encoder log (audio lengths, pre-cache frames, cache lengths, steps) shows which state
 * each chunk received from the one before.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <limits>

#include <nlohmann/json.hpp>

#include "Platform/Audio/AudioFormat.hpp"
#include "Platform/Audio/AudioPCMBuffer.hpp"
#include "Platform/Foundation/FileIO.hpp"
#include "Sonaric/ASR/Streaming/EOU/RnntDecoder.hpp"
#include "Sonaric/ASR/Streaming/EOU/StreamingEouAsrManager.hpp"
#include "Sonaric/ASR/Streaming/Tokenizer.hpp"
#include "Sonaric/ASRShared/ASRError.hpp"
#include "tests/Sonaric/ASR/Streaming/EOU/ScriptedEou.hpp"

namespace sonaric {
namespace {

using eoutest::Scripted;
using eoutest::Step;

// The shift is half the chunk at 160 ms, 5120 of 10080 samples at 320 ms, and the whole chunk at
// 1280 ms, so only the largest size has no overlap. The 320 ms size keeps the folder "320ms" but
// reports a 630 ms duration and display name.
TEST(StreamingChunkSize, PropertiesOfTheThreeSizes) {
    struct Row {
        StreamingChunkSize size;
        std::int64_t chunk, mel, duration, valid, shift, preCache;
        std::string_view folder;
        std::string name;
    };
    for (const Row& r :
         {Row{StreamingChunkSize::ms160, 2560, 17, 160, 2, 1280, 16, "160ms", "Parakeet EOU 120M (160ms)"},
          Row{StreamingChunkSize::ms320, 10080, 64, 630, 4, 5120, 9, "320ms", "Parakeet EOU 120M (630ms)"},
          Row{StreamingChunkSize::ms1280, 20480, 129, 1280, 16, 20480, 16, "1280ms", "Parakeet EOU 120M (1280ms)"}}) {
        const auto p = properties(r.size);
        EXPECT_EQ(p.chunkSamples, r.chunk);
        EXPECT_EQ(p.melFrames, r.mel);
        EXPECT_EQ(p.durationMs, r.duration);
        EXPECT_EQ(p.validOutputLen, r.valid);
        EXPECT_EQ(p.shiftSamples, r.shift);
        EXPECT_EQ(p.preCacheSize, r.preCache);
        EXPECT_EQ(p.modelSubdirectory, r.folder);
        // Every size gets the same 1280 ms debounce unless one is given.
        StreamingEouAsrManager asr({}, r.size);
        EXPECT_EQ(asr.displayName(), r.name);
        EXPECT_EQ(asr.eouDebounceMs(), 1280);
    }
}

// Without a base, the folder name appears twice under Models. With an explicit base it appears
// once, e.g. "/base" gives "/base/parakeet-eou-streaming/160ms".
TEST(StreamingEouAsrManager, DefaultModelDirectoryNamesTheFolderTwice) {
    StreamingEouAsrManager asr;
    const auto dir = asr.modelDirectory().generic_string();
    EXPECT_TRUE(dir.ends_with("Models/parakeet-eou-streaming/parakeet-eou-streaming/160ms")) << dir;
    EXPECT_EQ(asr.modelDirectory("/base").generic_string(), "/base/parakeet-eou-streaming/160ms");
}

// A recogniser over scripted models; the rule answers the joint.
struct Rig {
    // Owns the scripted models; s.log collects every encoder and joint call across chunks and is
    // what the tests inspect.
    Scripted s;
    std::shared_ptr<StreamingEouAsrManager> asr;
    std::vector<std::string> partials, eous;

    // The encoder script is given the mel frames, the pre-cache size and validOutputLen + 1 (3 for
    // ms160). Ids 5 to 7 map to pieces, and any other id prints as "<id:N>" in the raw strings.
    Rig(StreamingChunkSize size, Scripted::Rule rule, std::int64_t debounce = 1280, bool debug = false) {
        s.rule = std::move(rule);
        const auto p = properties(size);
        asr = std::make_shared<StreamingEouAsrManager>(coreml::MLModelConfiguration{}, size, debounce, debug);
        auto tokenizer = std::make_shared<const Tokenizer>(
            std::map<std::string, std::string>{{"5", "▁hi"}, {"6", "▁there"}, {"7", "s"}});
        asr->loadModels(s.encoder(p.melFrames, p.preCacheSize, p.validOutputLen + 1), s.decoder(), s.joint(),
                        tokenizer);
        asr->setPartialCallback([this](const std::string& t) { partials.push_back(t); });
        asr->setEouCallback([this](const std::string& t) { eous.push_back(t); });
    }
    // Appends a constant signal of 0.01 and then runs every whole chunk now buffered. A remainder
    // shorter than a chunk waits for the next feed.
    void feed(std::size_t samples) {
        std::vector<float> audio(samples, 0.01f);
        asr->appendSamples(audio);
        asr->processBufferedAudio();
    }
};

// Answers blank on every step, so chunks are encoded but never emit a token.
std::int32_t blank(const Step&) {
    return RnntDecoder::blankId;
}

// 2559 samples are one short of a 2560-sample chunk. The extra sample runs it, after which the
// shift of 1280 leaves 1280 buffered and counts 1280 as processed. At 1280 ms, 40960 samples make
// exactly two chunks with nothing left. At 320 ms, 10080 + 5120 makes two, because the first
// leaves 4960 samples and 5120 more complete the second.
TEST(StreamingEouAsrManager, CutsTheBufferIntoOverlappingChunks) {
    Rig small(StreamingChunkSize::ms160, blank);
    small.feed(2559);
    EXPECT_EQ(small.asr->processedChunks(), 0);
    small.feed(1);
    EXPECT_EQ(small.asr->processedChunks(), 1);
    EXPECT_EQ(small.asr->bufferedSampleCount(), 1280u);
    EXPECT_EQ(small.asr->totalSamplesProcessed(), 1280);
    EXPECT_EQ(small.s.log->audioLengths, (std::vector<std::int64_t>{17}));
    EXPECT_EQ(small.s.log->preCacheFrames, (std::vector<std::int64_t>{16}));

    Rig large(StreamingChunkSize::ms1280, blank);
    large.feed(40960);
    EXPECT_EQ(large.asr->processedChunks(), 2);
    EXPECT_EQ(large.asr->bufferedSampleCount(), 0u);
    EXPECT_EQ(large.s.log->audioLengths, (std::vector<std::int64_t>{129, 129}));

    Rig middle(StreamingChunkSize::ms320, blank);
    middle.feed(10080 + 5120);
    EXPECT_EQ(middle.asr->processedChunks(), 2);
    EXPECT_EQ(middle.s.log->preCacheFrames, (std::vector<std::int64_t>{9, 9}));
    EXPECT_EQ(middle.s.log->audioLengths, (std::vector<std::int64_t>{64, 64}));
    // Caches carried: each call saw the length cache of the one before.
    EXPECT_EQ(middle.s.log->encoderCacheLens, (std::vector<std::int64_t>{0, 1}));
}

// Token times follow (chunk × validOutputLen + frame) × frame length. At ms160 the frame length is
// 40 ms with 2 frames per chunk, so frame 1 of chunk 0 is 40 ms and frame 0 of chunk 2 is 160 ms.
// Id 17 has no piece, so it adds nothing to the partial text, which stays "hi".
TEST(StreamingEouAsrManager, TokensGetTimesPiecesAndOnePartialPerChunk) {
    // ms160: token 5 on frame 1 of chunk 0; chunk 1 silent; chunk 2 token 17 on frame 0.
    Rig small(StreamingChunkSize::ms160, [](const Step& st) -> std::int32_t {
        const std::int32_t token = st.chunk == 0 && st.frame == 1 ? 5 : st.chunk == 2 && st.frame == 0 ? 17 : 0;
        // After emitting a token the decoder asks again on the same frame with that token as last.
        // Comparing lastToken makes the second answer blank, so the frame advances instead of
        // repeating the token.
        return token != 0 && st.lastToken != token ? token : RnntDecoder::blankId;
    });
    small.feed(2560 + 2 * 1280);
    EXPECT_EQ(small.asr->processedChunks(), 3);
    EXPECT_EQ(small.asr->getTokenIds(), (std::vector<std::int64_t>{5, 17}));
    EXPECT_EQ(small.asr->getTokenTimestampsMs(), (std::vector<std::int64_t>{40, (2 * 2 + 0) * 40}));
    EXPECT_EQ(small.asr->getRawTokenStrings(), (std::vector<std::string>{"▁hi", "<id:17>"}));
    EXPECT_EQ(small.partials, (std::vector<std::string>{"hi", "hi"}));

    // ms320: a token on frame 0 of the third chunk is at (2 x 4 + 0) x 80 ms.
    Rig middle(StreamingChunkSize::ms320, [](const Step& st) -> std::int32_t {
        return st.chunk == 2 && st.frame == 0 && st.lastToken != 6 ? 6 : RnntDecoder::blankId;
    });
    middle.feed(10080 + 2 * 5120);
    EXPECT_EQ(middle.asr->getTokenTimestampsMs(), (std::vector<std::int64_t>{640}));
    EXPECT_EQ(middle.asr->getPartialTranscript(), "there");
}

// The end token on chunk `eouChunk` (and on every later chunk from `repeatFrom`), one real token on `tokenChunk`.
Scripted::Rule eouScript(std::int64_t eouChunk, std::int64_t tokenChunk = -1, std::int64_t repeatFrom = 1 << 30) {
    // Only frame 0 of a chunk ever answers non-blank; the default repeatFrom of 1 << 30 keeps the
    // repeat out of reach.
    return [=](const Step& st) -> std::int32_t {
        if (st.chunk == tokenChunk && st.frame == 0 && st.lastToken != 5) return 5;
        if (st.frame == 0 && (st.chunk == eouChunk || st.chunk >= repeatFrom)) return RnntDecoder::eouId;
        return RnntDecoder::blankId;
    };
}

// The end token on chunk 0 starts the debounce, and each later chunk adds one shift of 80 ms.
// After chunk 15, 15 shifts make 1200 ms, below 1280; chunk 16 brings 1280 and confirms. Because
// there are no tokens, the callback receives an empty transcript.
TEST(StreamingEouAsrManager, ConfirmsAnEndOfUtteranceAfterTheDebounceCountedInAudio) {
    Rig rig(StreamingChunkSize::ms160, eouScript(0, -1, 20));
    rig.feed(2560 + 15 * 1280);  // chunks 0..15
    EXPECT_FALSE(rig.asr->eouDetected());
    rig.feed(1280);  // chunk 16: 16 shifts = 1,280 ms after the first detection
    EXPECT_TRUE(rig.asr->eouDetected());
    // The time is the audio processed at confirmation: 17 chunks' shifts, 17 × 1280 samples, at 16
    // kHz gives 1360 ms.
    EXPECT_EQ(rig.asr->getEouTimestampsMs(), (std::vector<std::int64_t>{17 * 1280 * 1000 / 16000}));
    EXPECT_EQ(rig.eous, (std::vector<std::string>{""}));
    rig.feed(10 * 1280);  // later end tokens (from chunk 20) neither log nor call back
    EXPECT_EQ(rig.eous.size(), 1u);
    EXPECT_EQ(rig.asr->getEouTimestampsMs().size(), 1u);

    rig.asr->reset();
    EXPECT_FALSE(rig.asr->eouDetected());
    EXPECT_EQ(rig.asr->eouDebounceMs(), 1280);
}

// A debounce of zero confirms on chunk 1 itself. Two chunks have shifted 2560 samples, so the time
// is 160 ms and the callback carries the token from chunk 0.
TEST(StreamingEouAsrManager, ZeroDebounceConfirmsOnTheDetectingChunk) {
    Rig rig(StreamingChunkSize::ms160, eouScript(1, 0), 0);
    rig.feed(2560 + 1280);
    EXPECT_TRUE(rig.asr->eouDetected());
    EXPECT_EQ(rig.asr->getEouTimestampsMs(), (std::vector<std::int64_t>{160}));
    EXPECT_EQ(rig.eous, (std::vector<std::string>{"hi"}));
}

// A real token after the end token clears the pending detection, so the later silence never
// reaches the 1280 ms mark.
TEST(StreamingEouAsrManager, ATokenCancelsAPendingEndOfUtterance) {
    // End token on chunk 0, a real token on chunk 3, nothing after: the debounce never completes.
    Rig rig(StreamingChunkSize::ms160, eouScript(0, 3));
    rig.feed(2560 + 25 * 1280);
    EXPECT_FALSE(rig.asr->eouDetected());
    EXPECT_TRUE(rig.eous.empty());

    // Same, but with the end token again on chunk 5: confirmed 16 chunks after chunk 5.
    Rig again(StreamingChunkSize::ms160, [](const Step& st) -> std::int32_t {
        if (st.chunk == 3 && st.frame == 0 && st.lastToken != 5) return 5;
        if ((st.chunk == 0 || st.chunk == 5) && st.frame == 0) return RnntDecoder::eouId;
        return RnntDecoder::blankId;
    });
    // 2560 + 20 × 1280 samples make chunks 0 to 20, one short of chunk 21 = 5 + 16.
    again.feed(2560 + 20 * 1280);  // chunks 0..20
    EXPECT_FALSE(again.asr->eouDetected());
    again.feed(1280);  // chunk 21
    EXPECT_TRUE(again.asr->eouDetected());
    EXPECT_EQ(again.eous, (std::vector<std::string>{"hi"}));
}

// 100 samples are less than a chunk, so feed runs nothing. finish pads them into one chunk,
// decodes it, returns the text and clears the tokens and the buffer. A second finish has no tail
// and returns "". The next chunk's encoder still receives cache length 1, which shows the caches
// persisted.
TEST(StreamingEouAsrManager, FinishRunsThePaddedTailAndKeepsTheStream) {
    Rig rig(StreamingChunkSize::ms160, [](const Step& st) -> std::int32_t {
        return st.chunk == 0 && st.frame == 0 && st.lastToken != 5 ? 5 : RnntDecoder::blankId;
    });
    rig.feed(100);
    EXPECT_EQ(rig.asr->finish(), "hi");
    EXPECT_EQ(rig.asr->processedChunks(), 1);
    EXPECT_EQ(rig.asr->bufferedSampleCount(), 0u);
    EXPECT_TRUE(rig.asr->getTokenIds().empty());
    EXPECT_EQ(rig.asr->finish(), "");
    EXPECT_EQ(rig.asr->processedChunks(), 1);  // counters and caches survive finish
    rig.feed(2560);
    EXPECT_EQ(rig.s.log->encoderCacheLens.back(), 1);
}

// The rule emits token 5 + chunk once at frame 0, so a retried chunk 1 must still see 5 as its
// last token to produce 6.
TEST(StreamingEouAsrManager, FailedStepIsRetriedOverTheSameState) {
    Rig rig(StreamingChunkSize::ms160, [](const Step& st) -> std::int32_t {
        if (st.frame == 0 && st.lastToken != 5 + st.chunk) return std::int32_t(5 + st.chunk);
        return RnntDecoder::blankId;
    });
    rig.feed(2560);
    ASSERT_EQ(rig.asr->getTokenIds(), (std::vector<std::int64_t>{5}));
    std::vector<float> audio(1280, 0.01f);
    // 1280 left over plus 1280 new make the 2560 samples of chunk 1.
    rig.asr->appendSamples(audio);
    {
        // The script reads failJointCalls under this mutex, so the test sets it under the same
        // lock.
        std::lock_guard lock(rig.s.log->mutex);
        rig.s.log->failJointCalls = 1;
    }
    // The first joint call of chunk 1 fails.
    EXPECT_THROW(rig.asr->processBufferedAudio(), std::runtime_error);
    // The failed step commits nothing: no chunk is counted, no samples are trimmed and the
    // processed total stays 1280.
    EXPECT_EQ(rig.asr->processedChunks(), 1);
    EXPECT_EQ(rig.asr->bufferedSampleCount(), 2560u);
    EXPECT_EQ(rig.asr->totalSamplesProcessed(), 1280);
    rig.asr->processBufferedAudio();
    // The retry encoded over the same caches (length 1 twice) and decoded from token 5.
    EXPECT_EQ(rig.s.log->encoderCacheLens, (std::vector<std::int64_t>{0, 1, 1}));
    EXPECT_EQ(rig.asr->getTokenIds(), (std::vector<std::int64_t>{5, 6}));
    EXPECT_EQ(rig.s.log->steps.back().lastToken, 6);
    EXPECT_EQ(rig.asr->processedChunks(), 2);
}

// A debounce of zero with a token on chunk 0 and the end token on chunk 1. The fed audio holds
// three chunks, but the reset inside the end callback empties the buffer, so the third never runs.
TEST(StreamingEouAsrManager, CallbacksMayCallBackIntoTheRecogniser) {
    Rig rig(StreamingChunkSize::ms160, eouScript(1, 0), 0);
    std::vector<std::string> seen;
    rig.asr->setPartialCallback([&](const std::string&) { seen.push_back(rig.asr->getPartialTranscript()); });
    rig.asr->setEouCallback([&](const std::string&) {
        seen.push_back(rig.asr->eouDetected() ? "confirmed" : "pending");
        rig.asr->reset();  // a caller starting afresh from inside the callback
    });
    rig.feed(2560 + 2 * 1280);
    EXPECT_EQ(seen, (std::vector<std::string>{"hi", "confirmed"}));
    // The reset inside the step emptied the stream; the loop did not trim the new buffer.
    EXPECT_EQ(rig.asr->processedChunks(), 0);
    EXPECT_TRUE(rig.asr->getTokenIds().empty());
}

TEST(StreamingEouAsrManager, RefusesWorkWithoutModelsAndBadSilence) {
    // Without loadModels the recogniser has no models; audio may still be appended.
    StreamingEouAsrManager asr;
    std::vector<float> audio(2560, 0.0f);
    asr.appendSamples(audio);
    try {
        asr.processBufferedAudio();
        FAIL();
    } catch (const ASRError& error) {
        EXPECT_EQ(error.errorCase(), ASRError::Case::notInitialized);
    }
    // The refused step leaves the appended audio buffered.
    EXPECT_EQ(asr.bufferedSampleCount(), 2560u);
    EXPECT_EQ(asr.getPartialTranscript(), "");

    StreamingEouAsrManager silent;
    // 0.5 s at 16 kHz is 8000 zero samples.
    silent.injectSilence(0.5);
    EXPECT_EQ(silent.bufferedSampleCount(), 8000u);
    // Negative, NaN, infinite and very large durations throw Error and leave the buffer unchanged.
    for (double bad : {-0.1, std::nan(""), std::numeric_limits<double>::infinity(), 1e12})
        EXPECT_THROW(silent.injectSilence(bad), Error);
    EXPECT_EQ(silent.bufferedSampleCount(), 8000u);
    EXPECT_THROW(silent.finish(), ASRError);  // no models: the tail fails and stays buffered
    EXPECT_EQ(silent.bufferedSampleCount(), 8000u);
}

// The rule emits token 5 at frame 0 of every chunk, so each chunk fires one partial, one before
// the reset and one after.
TEST(StreamingEouAsrManager, ResetKeepsCallbacksAndDebounce) {
    Rig rig(StreamingChunkSize::ms160, [](const Step& st) -> std::int32_t {
        return st.frame == 0 && st.lastToken != 5 ? 5 : RnntDecoder::blankId;
    });
    rig.asr->setEouDebounceMs(320);
    rig.feed(2560);
    rig.asr->reset();
    EXPECT_EQ(rig.asr->eouDebounceMs(), 320);
    EXPECT_EQ(rig.asr->processedChunks(), 0);
    EXPECT_TRUE(rig.asr->getTokenIds().empty());
    rig.feed(2560);
    EXPECT_EQ(rig.partials.size(), 2u);
    // Both chunks start from cache length 0, so reset also restores the encoder caches.
    EXPECT_EQ(rig.s.log->encoderCacheLens, (std::vector<std::int64_t>{0, 0}));
    EXPECT_EQ(rig.s.log->steps.at(3).lastToken, RnntDecoder::blankId);  // decoder state reset too
}

// The debug flag makes the recogniser keep the mel features of processed chunks for
// saveDebugFeatures.
TEST(StreamingEouAsrManager, AppendsPlatformBuffersAndDumpsDebugFeatures) {
    Rig rig(StreamingChunkSize::ms160, blank, 1280, true);
    auto buffer = platform::AudioPCMBuffer::make(*platform::AudioFormat::standard(16000, 1), 2560);
    buffer->setFrameLength(2560);
    // A 2560-frame mono 16 kHz buffer is exactly one ms160 chunk.
    rig.asr->process(*buffer);
    EXPECT_EQ(rig.asr->processedChunks(), 1);

    // The random seed in the name keeps concurrent test runs from sharing one temporary file.
    const auto path = std::filesystem::temp_directory_path() /
                      ("eou-features-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + ".json");
    rig.asr->saveDebugFeatures(path);
    const auto json = nlohmann::json::parse(platform::FileIO::readRegularFile(path, 1 << 20));
    std::filesystem::remove(path);
    // One chunk's features are 128 mel bins × 17 frames = 2176 values.
    EXPECT_EQ(json["count"], 128 * 17);
    EXPECT_EQ(json["mel_features"].size(), 128u * 17u);
}

}  // namespace
}  // namespace sonaric
