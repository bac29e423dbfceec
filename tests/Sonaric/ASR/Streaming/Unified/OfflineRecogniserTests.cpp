// The offline unified recogniser with scripted models (ScriptedUnified.hpp; 188 encoder frames for
// the 15-second window): window placement over the recording, global frames, the merge at the seam,
// timings, errors, the streaming interface and vocabulary boosting of the whole text with scripted
// CTC models that hear a chosen term.

#include <gtest/gtest.h>

#include <cmath>

#include "Platform/Logging/UnifiedLog.hpp"
#include "Sonaric/ASR/Streaming/Unified/UnifiedAsrManager.hpp"
#include "Sonaric/ASRShared/ASRError.hpp"
#include "Sonaric/Core/AppLogger.hpp"
#include "Sonaric/Vocabulary/CtcTokenizer.hpp"
#include "Sonaric/Vocabulary/VocabularyBoostingSession.hpp"
#include "tests/Sonaric/ASR/Streaming/Unified/ScriptedUnified.hpp"
#include "tests/Sonaric/Vocabulary/CtcModelTestSupport.hpp"
#include "tests/Sonaric/Vocabulary/TokenizerTestSupport.hpp"

namespace sonaric {
namespace offline_recogniser_test {

using namespace unifiedscript;

// A low sine wave of exactly `count` samples, so each case differs only in length; a count of 0
// gives empty audio.
std::vector<float> tone(std::size_t count) {
    std::vector<float> samples(count);
    for (std::size_t i = 0; i < count; ++i) samples[i] = 0.2f * std::sin(0.013f * static_cast<float>(i));
    return samples;
}

// ids 1 ... 399 are "▁g1" ... "▁g399".
std::shared_ptr<const Tokenizer> frameTokenizer() {
    // Keys are decimal ids, and every piece starts with the word marker, so the decoded text is
    // "g1 g2 ..." with single spaces between pieces.
    std::map<std::string, std::string> vocab;
    for (int id = 1; id < 400; ++id) vocab[std::to_string(id)] = "▁g" + std::to_string(id);
    return std::make_shared<const Tokenizer>(std::move(vocab));
}

// One token a frame: the global frame + 1, knowing the window from the number of encoder runs.
Scripted::Rule globalFrameRule(const Scripted& s, std::int64_t strideFrames) {
    // The rule reads the shared encoder-call counter, so run k is window k - 1 and the global
    // frame is local + strideFrames * (k - 1). With stride 162, local 10 of the second run gives
    // token 173. Returning blank once the token equals the last one ends the frame after a single
    // emission.
    return [calls = s.encoderCalls, strideFrames](std::int64_t local, std::int32_t last) {
        const auto token = static_cast<std::int32_t>(local + strideFrames * (*calls - 1) + 1);
        return token == last ? blank : token;
    };
}

class UnifiedOfflineTest : public ::testing::Test {
protected:
    // Console mirroring is turned off once for the whole suite; records still reach the capture
    // sink.
    static void SetUpTestSuite() { AppLogger::setMirrorsToConsole(false); }

    // Each scripted window reports 188 encoder frames.
    void SetUp() override { s.frames = 188; }

    // The vocabulary defaults to the shared test tokenizer. Passing nullptr loads the other models
    // without one, to reach the not-initialised error.
    std::unique_ptr<UnifiedAsrManager> make(std::shared_ptr<const Tokenizer> vocabulary = tokenizer()) {
        const auto config = smallDecoderConfig();
        auto asr = std::make_unique<UnifiedAsrManager>(std::nullopt, config, UnifiedEncoderPrecision::int8);
        asr->loadModels(UnifiedAsrManager::Models{s.encoder(config, 240'000), s.decoder(), s.joint(), vocabulary});
        return asr;
    }

    // Records keep their capture order, so back() on the result is the latest message of that
    // category.
    std::vector<std::string> messages(const std::string& category) const {
        std::vector<std::string> result;
        for (const auto& record : log.records())
            if (record.category == category) result.push_back(record.message);
        return result;
    }

    // These are the scripted models and their log. Rules capture pointers into it, so a test that
    // reassigns `s` must build its rule from the new value.
    Scripted s;
    platform::logging::CaptureSink log;
};

TEST_F(UnifiedOfflineTest, WindowsCoverTheRecordingWithTheirOverlap) {
    // 239,360 samples fit one window; 240,000 need a second holding the 2 s overlap and 640 new samples.
    const struct {
        std::size_t samples;
        std::vector<std::int32_t> melLengths;
    } cases[] = {{0, {}}, {100'000, {625}}, {239'360, {1496}}, {240'000, {1496, 204}}, {460'000, {1496, 1496, 283}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.samples);
        // Each case gets a fresh script so counts and logs don't carry over. Frames must then be
        // set again, because SetUp's value went with the old object.
        s = Scripted{};
        s.frames = 188;
        auto asr = make();
        const std::string text = asr->transcribe(tone(c.samples));
        EXPECT_EQ(s.log->melLengths, c.melLengths);
        // Only the empty recording's text is checked. The other cases test window placement alone.
        if (c.samples == 0) {
            EXPECT_EQ(text, "");
        }
    }
}

TEST_F(UnifiedOfflineTest, TokensCarryGlobalFramesAndTheSeamKeepsOneCopy) {
    {
        SCOPED_TRACE("a token on local frame 10 of the second window");
        // The rule fires only on the second encoder run. Local frame 10 there is global frame 162
        // + 10 = 172, which starts at 172 × 0.08 = 13.76 s and ends one frame later.
        s.rule = [calls = s.encoderCalls](std::int64_t local, std::int32_t last) {
            return *calls == 2 && local == 10 && last != 5 ? 5 : blank;
        };
        auto asr = make();
        const auto result = asr->transcribeWithTimings(tone(240'000));
        EXPECT_EQ(result.text, "w5");
        ASSERT_EQ(result.tokenTimings.size(), 1u);
        EXPECT_EQ(result.tokenTimings[0].tokenId, 5);
        EXPECT_NEAR(result.tokenTimings[0].startTime, 13.76, 1e-9);  // global frame 172
        EXPECT_NEAR(result.tokenTimings[0].endTime, 13.84, 1e-9);
    }
    {
        SCOPED_TRACE("the windows hear their overlaps alike");
        s = Scripted{};
        s.frames = 188;
        // 162 frames is the window step, 207,360 samples / 1,280 samples per encoder frame.
        s.rule = globalFrameRule(s, 162);
        auto asr = make(frameTokenizer());
        // Three windows: frames 0 ... 186, 162 ... 348 and 324 ... 358.
        const auto result = asr->transcribeWithTimings(tone(460'000));
        std::string expected;
        // The expected text holds each global frame 0 ... 358 exactly once, with no leading space.
        // A token repeated from the overlap or dropped at a seam would break it.
        for (int frame = 0; frame < 359; ++frame) expected += (frame ? " g" : "g") + std::to_string(frame + 1);
        EXPECT_EQ(result.text, expected);
        ASSERT_EQ(result.tokenTimings.size(), 359u);
        // Every start time rounds to its own index in frames, so the merged timings are gapless
        // and strictly ordered.
        for (std::size_t i = 0; i < result.tokenTimings.size(); ++i)
            EXPECT_EQ(std::llround(result.tokenTimings[i].startTime / 0.08), static_cast<long long>(i));
    }
}

TEST_F(UnifiedOfflineTest, TimingsEndWithTheAudioAndTextMatchesPlainTranscription) {
    // The encoder reports a frame more than the audio holds: the last token would end at 6.32 s.
    s.extraEncoderLength = 1;
    s.rule = onePerFrame();
    auto asr = make();
    const auto audio = tone(100'000);
    const auto result = asr->transcribeWithTimings(audio);
    // With one token per frame, the last token sits on frame 78 and starts at 6.24 s. Its end is
    // clamped to the audio length, 100,000 / 16,000 = 6.25 s.
    ASSERT_EQ(result.tokenTimings.size(), 79u);
    EXPECT_DOUBLE_EQ(result.tokenTimings.back().startTime, 78 * 0.08);
    EXPECT_DOUBLE_EQ(result.tokenTimings.back().endTime, 6.25);
    for (const auto& timing : result.tokenTimings) EXPECT_EQ(timing.confidence, s.prob);
    // A new rule and manager check that plain transcription gives the text of the timed path.
    s.rule = onePerFrame();
    auto again = make();
    EXPECT_EQ(again->transcribe(audio), result.text);

    const TokenVocabulary pieces{{1, "▁a"}, {2, "b"}};
    // Ids 1 and 2 share frame 3. The first token's end is therefore pulled back to the second's
    // start, which equals its own start.
    const std::vector<ChunkToken> records{{1, 3, 0.5f, 0}, {9, 4, 0.5f, 0}, {2, 3, 0.25f, 0}};
    const auto timings = UnifiedAsrManager::makeTokenTimings(records, pieces, 10.0, 0.08);
    ASSERT_EQ(timings.size(), 2u);  // id 9 has no piece
    EXPECT_EQ(timings[0].token, " a");
    EXPECT_DOUBLE_EQ(timings[0].endTime, timings[0].startTime);  // cut back to the next start, not below
    // The word marker becomes a space, and the leading one is dropped from the text but kept in
    // the timing's token. An empty vocabulary yields no text.
    EXPECT_EQ(UnifiedAsrManager::textOf(records, pieces), "ab");
    EXPECT_EQ(UnifiedAsrManager::textOf(records, {}), "");
}

TEST_F(UnifiedOfflineTest, FailuresAreReported) {
    {
        // Without loadModels, both the batch and the streaming entry points throw.
        UnifiedAsrManager asr(std::nullopt, smallDecoderConfig(), UnifiedEncoderPrecision::int8);
        EXPECT_THROW(asr.transcribe(tone(1'000)), ASRError);
        EXPECT_THROW(asr.finish(), ASRError);
    }
    {
        auto asr = make(nullptr);
        try {
            asr->transcribe(tone(1'000));
            FAIL() << "transcribed without a vocabulary";
        } catch (const ASRError& e) {
            EXPECT_EQ(e.errorCase(), ASRError::Case::notInitialized);
        }
    }
    {
        // Removing the length output from the encoder's results is reported as a processing
        // failure with this exact message.
        s.omitEncoderOutputs = {"encoder_length"};
        auto asr = make();
        try {
            asr->transcribe(tone(1'000));
            FAIL() << "no error for a missing output";
        } catch (const ASRError& e) {
            EXPECT_EQ(std::string(e.what()), "ASR processing failed: Unified encoder failed to produce output");
        }
    }
}

TEST_F(UnifiedOfflineTest, TheStreamingInterfaceTranscribesAtFinish) {
    // The first encoder run throws, so the first finish fails.
    s.failEncoderCalls = {1};
    auto asr = make();
    EXPECT_EQ(asr->displayName(), "Parakeet Unified 0.6B (offline 15s batch)");
    std::vector<std::string> partials;
    asr->setPartialTranscriptCallback([&](const std::string& text) { partials.push_back(text); });
    EXPECT_EQ(asr->getPartialTranscript(), "");
    asr->appendSamples(tone(50'000));
    asr->processBufferedAudio();
    // Buffered processing runs no encoder here; all work waits for finish.
    EXPECT_EQ(*s.encoderCalls, 0);

    // A failed finish keeps the audio for another attempt.
    EXPECT_ANY_THROW(asr->finish());
    EXPECT_EQ(asr->bufferedSampleCount(), 50'000u);
    EXPECT_EQ(asr->getPartialTranscript(), "");
    EXPECT_TRUE(partials.empty());

    // The retry is encoder run 2, which succeeds. The partial callback fires once, with the final
    // text, and the buffer empties.
    const std::string text = asr->finish();
    EXPECT_FALSE(text.empty());
    EXPECT_EQ(asr->getPartialTranscript(), text);
    EXPECT_EQ(partials, std::vector<std::string>{text});
    EXPECT_EQ(asr->bufferedSampleCount(), 0u);

    asr->appendSamples(tone(10));
    asr->reset();
    EXPECT_EQ(asr->bufferedSampleCount(), 0u);
    EXPECT_EQ(asr->getPartialTranscript(), "");

    // After cleanup the encoder is gone and transcription throws again.
    asr->cleanup();
    EXPECT_EQ(messages("UnifiedOffline").back(), "UnifiedAsrManager resources cleaned up");
    EXPECT_EQ(asr->loadedModels().encoder, nullptr);
    EXPECT_THROW(asr->transcribe(tone(1'000)), ASRError);
}

class UnifiedOfflineBoostingTest : public vocabtest::FolderTest {
protected:
    // The base fixture creates `directory` first, because the CTC folder is built inside it.
    // TearDown destroys the folder before the base teardown runs.
    void SetUp() override {
        FolderTest::SetUp();
        AppLogger::setMirrorsToConsole(false);
        ctcFolder.emplace(directory);
        s.frames = 188;
        // "the" on frame 40 (3.2 s), "dayta" on frame 50 (4.0 s).
        s.rule = [](std::int64_t local, std::int32_t last) {
            // The `last` guards give one token on each chosen frame, then blank.
            if (local == 40 && last != 1) return 1;
            if (local == 50 && last != 2) return 2;
            return static_cast<int>(blank);
        };
    }
    void TearDown() override {
        ctcFolder.reset();
        FolderTest::TearDown();
    }

    std::unique_ptr<UnifiedAsrManager> make() {
        const auto config = smallDecoderConfig();
        auto asr = std::make_unique<UnifiedAsrManager>(std::nullopt, config, UnifiedEncoderPrecision::int8);
        asr->loadModels(UnifiedAsrManager::Models{
            s.encoder(config, 240'000), s.decoder(), s.joint(),
            std::make_shared<const Tokenizer>(std::map<std::string, std::string>{{"1", "▁the"}, {"2", "▁dayta"}})});
        return asr;
    }
    CustomVocabularyContext vocabulary() const {
        // One term, "data", spelled with the CTC tokenizer's own ids for it.
        return CustomVocabularyContext({CustomVocabularyTerm("data", std::nullopt, std::nullopt, std::nullopt,
                                                             ctcFolder->tokenizer->encode("data"))},
                                       0.5f, -12.0f, 0.52f, 0.54f, 3);
    }

    Scripted s;
    std::optional<vocabtest::LetterCtcFolder> ctcFolder;
    vocabtest::ScriptedCtcModels scripted;
    platform::logging::CaptureSink log;
};

TEST_F(UnifiedOfflineBoostingTest, TheWholeTextIsRescoredTowardTheVocabulary) {
    auto asr = make();
    const auto audio = tone(100'000);
    // Without boosting, the decoder's spelling is returned as is.
    EXPECT_EQ(asr->transcribe(audio), "the dayta");

    // 100,000 samples give the CTC model 79 frames of 79 ms: 4.0 s is frame 50.
    asr->configureVocabularyBoosting(vocabulary(),
                                     vocabtest::hearingModels(scripted, *ctcFolder->tokenizer, {{"data", 50}}));
    ASSERT_NE(asr->vocabularyBoosting(), nullptr);
    EXPECT_EQ(asr->vocabularyBoosting()->rescorer().config(), VocabularyBoostingSession::itnDefaultConfig());
    // The manager logs the term count under its category once the session is built.
    bool configured = false;
    for (const auto& record : log.records())
        configured |=
            record.category == "UnifiedOffline" && record.message == "Vocabulary boosting configured with 1 terms";
    EXPECT_TRUE(configured);

    EXPECT_EQ(asr->transcribe(audio), "the data");
    const auto result = asr->transcribeWithTimings(audio);
    EXPECT_EQ(result.text, "the data");
    ASSERT_EQ(result.tokenTimings.size(), 2u);
    EXPECT_EQ(result.tokenTimings[1].token, " dayta");  // the decoder's timings, never rescored

    // A session that cannot be built leaves the one in place.
    const auto before = asr->vocabularyBoosting();
    // Without its tokenizer file, the CTC folder cannot build a session. The attempt throws, and
    // neither it nor cleanup replaces the session already in place.
    std::filesystem::remove(ctcFolder->modelFolder / "tokenizer.json");
    EXPECT_THROW(asr->configureVocabularyBoosting(vocabulary(), scripted.make()), CtcTokenizerError);
    EXPECT_EQ(asr->vocabularyBoosting(), before);
    asr->cleanup();
    EXPECT_EQ(asr->vocabularyBoosting(), before);
}

}  // namespace offline_recogniser_test
}  // namespace sonaric
