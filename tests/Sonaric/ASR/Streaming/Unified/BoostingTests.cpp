// Vocabulary boosting in the live unified recogniser, with scripted unified models that speak chosen
// words on chosen global frames and scripted CTC models that hear a chosen term: when a pass runs,
// where it cuts, what it hands the rescoring, how the audio is trimmed, and what the caller sees.

#include <gtest/gtest.h>

#include <cmath>

#include "Platform/Logging/UnifiedLog.hpp"
#include "Sonaric/ASR/Streaming/Unified/StreamingUnifiedAsrManager.hpp"
#include "Sonaric/ASR/Streaming/Unified/UnifiedAsrManager.hpp"
#include "Sonaric/Core/AppLogger.hpp"
#include "Sonaric/Vocabulary/VocabularyBoostingSession.hpp"
#include "tests/Sonaric/ASR/Streaming/Unified/ScriptedUnified.hpp"
#include "tests/Sonaric/Vocabulary/CtcModelTestSupport.hpp"
#include "tests/Sonaric/Vocabulary/TokenizerTestSupport.hpp"

namespace sonaric {
namespace unified_boosting_test {

using namespace unifiedscript;
using Strings = std::vector<std::string>;

// 1 "▁the", 2 "▁dayta", 3 "▁ok", 4 "s".
std::shared_ptr<const Tokenizer> wordTokenizer() {
    return std::make_shared<const Tokenizer>(
        std::map<std::string, std::string>{{"1", "▁the"}, {"2", "▁dayta"}, {"3", "▁ok"}, {"4", "s"}});
}

// Speaks `script[f]` on global frame f: frames are decoded once each, in order, so the joint's calls
// walk through them (a frame ends at its blank).
Scripted::Rule scriptedSpeech(std::map<std::int64_t, std::int32_t> script) {
    struct State {
        std::int64_t frame = 0;
        bool spoken = false;
    };
    auto state = std::make_shared<State>();
    return [state, script](std::int64_t, std::int32_t) {
        const auto found = script.find(state->frame);
        if (!state->spoken && found != script.end()) {
            state->spoken = true;
            return found->second;
        }
        ++state->frame;
        state->spoken = false;
        return blank;
    };
}

std::vector<float> tone(std::size_t count) {
    std::vector<float> samples(count);
    for (std::size_t i = 0; i < count; ++i) samples[i] = 0.2f * std::sin(0.017f * static_cast<float>(i));
    return samples;
}

class UnifiedBoostingTest : public vocabtest::FolderTest {
protected:
    void SetUp() override {
        FolderTest::SetUp();
        AppLogger::setMirrorsToConsole(false);
        ctcFolder.emplace(directory);
    }
    void TearDown() override {
        ctcFolder.reset();
        FolderTest::TearDown();
    }

    // "the" at 0.8 s, "dayta" at 4.0 s, "ok" at 12.0 s, "thes" at 13.6 s.
    void make(std::map<std::int64_t, std::int32_t> script = {{10, 1}, {50, 2}, {150, 3}, {170, 1}, {171, 4}}) {
        s.rule = scriptedSpeech(std::move(script));
        const auto config = smallDecoderConfig();
        asr = std::make_unique<StreamingUnifiedAsrManager>(std::nullopt, config, UnifiedEncoderPrecision::int8);
        asr->loadModels(StreamingUnifiedAsrManager::Models{s.encoder(config), s.decoder(), s.joint(), wordTokenizer()});
        asr->setPartialTranscriptCallback([this](const std::string& text) { partials.push_back(text); });
    }
    void boost(std::vector<std::pair<std::string, std::int64_t>> heard = {{"data", 50}}) {
        const CustomVocabularyContext vocabulary({CustomVocabularyTerm("data", std::nullopt, std::nullopt, std::nullopt,
                                                                       ctcFolder->tokenizer->encode("data"))},
                                                 0.5f, -12.0f, 0.52f, 0.54f, 3);
        scripted = std::make_unique<vocabtest::ScriptedCtcModels>();
        asr->configureVocabularyBoosting(vocabulary, vocabtest::hearingModels(*scripted, *ctcFolder->tokenizer, heard));
    }
    // Appends `count` samples in pieces of 16,000, processing after each.
    void stream(std::size_t count) {
        const auto audio = tone(count);
        for (std::size_t at = 0; at < count; at += 16'000) {
            asr->appendSamples(std::span<const float>(audio).subspan(at, std::min<std::size_t>(16'000, count - at)));
            asr->processBufferedAudio();
        }
    }
    Strings pending() const {
        Strings pieces;
        for (const auto& timing : asr->vocabTimings()) pieces.push_back(timing.token);
        return pieces;
    }

    Scripted s;
    std::optional<vocabtest::LetterCtcFolder> ctcFolder;
    std::unique_ptr<vocabtest::ScriptedCtcModels> scripted;
    std::unique_ptr<StreamingUnifiedAsrManager> asr;
    Strings partials;
    platform::logging::CaptureSink log;
};

TEST_F(UnifiedBoostingTest, APassWaitsForFifteenSecondsAndRescoresTheFinishedWords) {
    make();
    boost();
    EXPECT_EQ(asr->vocabAudioGlobalStart(), 0);
    stream(224'000);
    // Not yet 240,000 boosted samples: everything waits.
    EXPECT_EQ(asr->rescoredTranscript(), "");
    EXPECT_EQ(pending(), (Strings{" the", " dayta", " ok"}));
    EXPECT_EQ(asr->getPartialTranscript(), "the dayta ok");
    EXPECT_EQ(scripted->seenAudio, nullptr);

    partials.clear();
    stream(16'000);
    // The pass stops before the last word start; the restored leading space keeps words apart.
    EXPECT_EQ(asr->rescoredTranscript(), " the data");
    EXPECT_EQ(pending(), Strings{" ok"});
    EXPECT_EQ(partials, Strings{"the data ok"});  // the whole transcript, once
    // Audio before 11.0 s (1 s before "ok") is dropped.
    EXPECT_EQ(asr->vocabAudioGlobalStart(), 176'000);
    EXPECT_EQ(asr->vocabAudioSampleCount(), 64'000u);
    // The decoder's own timings are untouched.
    const auto timings = asr->consumeTokenTimings();
    ASSERT_EQ(timings.size(), 3u);
    EXPECT_EQ(timings[1].token, " dayta");

    // At the end everything pending goes, however little audio there is, and the audio is dropped.
    EXPECT_EQ(asr->finish(), "the data ok thes");
    EXPECT_TRUE(pending().empty());
    EXPECT_EQ(asr->vocabAudioSampleCount(), 0u);
    EXPECT_EQ(asr->vocabAudioGlobalStart(), 240'000);

    asr->reset();
    EXPECT_EQ(asr->rescoredTranscript(), "");
    EXPECT_EQ(asr->vocabAudioGlobalStart(), 0);
    EXPECT_NE(asr->vocabularyBoosting(), nullptr);  // boosting stays on
}

TEST_F(UnifiedBoostingTest, TextBeforeBoostingIsFinalAndBoostedAudioStartsThen) {
    make();
    stream(160'000);
    const std::string before = asr->getPartialTranscript();
    ASSERT_EQ(before, "the dayta");
    boost();
    EXPECT_EQ(asr->rescoredTranscript(), " the dayta");
    EXPECT_EQ(asr->vocabAudioGlobalStart(), 160'000);
    EXPECT_EQ(asr->vocabAudioSampleCount(), 0u);
    EXPECT_EQ(asr->getPartialTranscript(), before);
    bool logged = false;
    for (const auto& record : log.records())
        logged |=
            record.category == "UnifiedStreaming" && record.message == "Vocabulary boosting configured with 1 terms";
    EXPECT_TRUE(logged);
    EXPECT_EQ(asr->vocabularyBoosting()->rescorer().config(), VocabularyBoostingSession::itnDefaultConfig());
    stream(80'000);
    EXPECT_EQ(asr->vocabAudioSampleCount(), 80'000u);
    // "dayta" was final before boosting: the end of the stream leaves it alone.
    EXPECT_EQ(asr->finish(), "the dayta ok thes");
}

TEST_F(UnifiedBoostingTest, ASegmentOlderThanTheBoostedAudioGoesInUnrescored) {
    make({{10, 1}, {50, 2}});
    boost();
    stream(96'000);
    ASSERT_EQ(pending(), (Strings{" the", " dayta"}));
    boost();  // again: the boosted audio restarts at 6 s, after the pending words
    EXPECT_EQ(asr->vocabAudioGlobalStart(), 96'000);
    const auto before = partials.size();
    EXPECT_EQ(asr->finish(), "the dayta");
    EXPECT_EQ(scripted->seenAudio, nullptr);  // nothing was rescored
    EXPECT_EQ(partials.size(), before);       // nor changed
}

TEST_F(UnifiedBoostingTest, WithoutPendingTokensAtMostOneWindowOfAudioIsKept) {
    make({});
    boost();
    stream(200'000);
    EXPECT_EQ(asr->vocabAudioSampleCount(), static_cast<std::size_t>(smallDecoderConfig().windowSamples()));
    EXPECT_EQ(asr->vocabAudioGlobalStart(), 200'000 - smallDecoderConfig().windowSamples());
    EXPECT_EQ(asr->finish(), "");
}

TEST(UnifiedBoostingCut, ANewRecogniserHasNoBoosting) {
    EXPECT_EQ(StreamingUnifiedAsrManager::vocabSegmentSeconds, 15.0);
    EXPECT_EQ(StreamingUnifiedAsrManager::vocabPreRollSeconds, 1.0);
    const StreamingUnifiedAsrManager live(std::nullopt, UnifiedConfig{}, UnifiedEncoderPrecision::int8);
    EXPECT_EQ(live.vocabularyBoosting(), nullptr);
    EXPECT_EQ(live.rescoredTranscript(), "");
    EXPECT_TRUE(live.vocabTimings().empty());
    EXPECT_EQ(live.vocabAudioSampleCount(), 0u);
    EXPECT_EQ(live.vocabAudioGlobalStart(), 0);
    const UnifiedAsrManager offline(std::nullopt, UnifiedConfig{}, UnifiedEncoderPrecision::int8);
    EXPECT_EQ(offline.vocabularyBoosting(), nullptr);
    EXPECT_EQ(offline.bufferedSampleCount(), 0u);
    EXPECT_EQ(offline.getPartialTranscript(), "");
    EXPECT_EQ(offline.loadedModels().encoder, nullptr);
    EXPECT_EQ(offline.layout().windowSamples(), 239'360);
}

TEST(UnifiedBoostingCut, TheCutStopsBeforeTheLastWordStart) {
    const auto timings = [](std::initializer_list<const char*> pieces) {
        std::vector<TokenTiming> result;
        double t = 0;
        for (const char* piece : pieces) result.push_back(TokenTiming{piece, 0, t, t + 0.08, 1.0f}), t += 0.08;
        return result;
    };
    EXPECT_EQ(StreamingUnifiedAsrManager::rescoreCutIndex(timings({" a", "b", " c", "d"}), false), 2u);
    EXPECT_EQ(StreamingUnifiedAsrManager::rescoreCutIndex(timings({" a", "b", "c"}), false), 0u);  // one word
    EXPECT_EQ(StreamingUnifiedAsrManager::rescoreCutIndex(timings({"a", "b"}), false), 0u);
    EXPECT_EQ(StreamingUnifiedAsrManager::rescoreCutIndex(timings({" a", "b"}), true), 2u);
    EXPECT_EQ(StreamingUnifiedAsrManager::rescoreCutIndex({}, true), 0u);

    const auto relative = StreamingUnifiedAsrManager::segmentRelativeTimings(
        std::vector<TokenTiming>{{" a", 1, 9.9, 10.1, 1.0f}, {"b", 2, 10.0, 10.08, 1.0f}, {" c", 3, 12.5, 12.58, 1.0f}},
        10.0);
    ASSERT_EQ(relative.size(), 2u);  // the token before the segment start is left out
    EXPECT_EQ(relative[0].tokenId, 2);
    EXPECT_DOUBLE_EQ(relative[0].startTime, 0.0);
    EXPECT_NEAR(relative[1].startTime, 2.5, 1e-12);
}

}  // namespace unified_boosting_test
}  // namespace sonaric
