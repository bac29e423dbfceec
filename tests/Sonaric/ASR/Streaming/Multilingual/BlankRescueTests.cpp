// The blank-span rescue on scripted models with one 80-ms window per chunk: which spans are
// re-decoded, the splice into the transcript, the restored stream, and a failing re-decode.

#include <gtest/gtest.h>

#include <cstdlib>

#include "Platform/Logging/UnifiedLog.hpp"
#include "Sonaric/ASR/Streaming/Multilingual/MultilingualEnvironment.hpp"
#include "Sonaric/ASRShared/ASRError.hpp"
#include "tests/Sonaric/ASR/Streaming/Multilingual/ScriptedMultilingual.hpp"

namespace sonaric {
namespace {

using namespace multilingual_testing;
using Manager = StreamingNemotronMultilingualAsrManager;

// Chunks are single windows; the encoder's n-th call is frame n of the scripts (the prefetch is
// off, so every chunk step is one call, live or re-decoded).
struct Rescue {
    explicit Rescue(std::vector<Emission> plan) : scripts(std::move(plan)) {
        ::setenv("SONARIC_DISABLE_TRIPLE_STAGE", "1", 1);
        ::unsetenv("SONARIC_DISABLE_BLANK_RESCUE");
        ::unsetenv("SONARIC_RESCUE_RMS_THRESHOLD");
        MultilingualEnvironment::rereadBlankRescue();
        encoder.numberFrames = true;
        manager.installModels({.encoder = encoder.model(), .decoderJoint = scripts.merged()}, chunkConfig(),
                              testTokenizer());
        manager.setPartialCallback([this](const std::string& text) { partials.push_back(text); });
    }
    ~Rescue() {
        ::unsetenv("SONARIC_DISABLE_TRIPLE_STAGE");
        MultilingualEnvironment::rereadBlankRescue();
    }
    // "s" speech (loud) and "." silence, one window each.
    void feed(const std::string& windows) {
        for (const char w : windows) manager.process(w == 's' ? chunkAudio(1) : std::vector<float>(chunkSamples, 0.0f));
    }

    ScriptedEncoder encoder;
    ScriptedLayouts scripts;
    Manager manager;
    std::vector<std::string> partials;
};

TEST(MultilingualBlankRescue, ABlankSpanIsDecodedAgainAndSpliced) {
    // Live: windows 0-7 (encoder calls 0-7) emit nothing. The span of windows 3-5 closes at window 7;
    // its re-decode (three windows of pre-roll, three of speech, two silent, one chunk of zeros) makes
    // calls 8-16 from fresh state, and the third of them finds token 7.
    Rescue r({{10, 7}});
    r.feed("...sss..");
    EXPECT_EQ(r.manager.detectedBlankSpanCount(), 1);
    EXPECT_EQ(r.manager.blankRescueCount(), 1);
    EXPECT_EQ(r.encoder.calls.size(), 17u);
    const auto state = r.manager.streamState();
    EXPECT_EQ(state.accumulatedTokenIds, (std::vector<std::int64_t>{7}));
    ASSERT_EQ(state.accumulatedTokenTimings.size(), 1u);
    EXPECT_DOUBLE_EQ(state.accumulatedTokenTimings[0].startTime, 2 * 0.08);  // the re-decode starts at frame 0
    EXPECT_EQ(r.partials, (std::vector<std::string>{"w7"}));
    // The live stream is as it was before the re-decode.
    EXPECT_EQ(state.absoluteFrameBase, 8);
    EXPECT_EQ(state.processedChunks, 8);
    EXPECT_EQ(r.manager.chunkCount(), 8);
    EXPECT_EQ(state.lastToken, blank);
    EXPECT_EQ(state.cacheLen->get(0).int64Value(), 9);  // eight live encoder passes
    EXPECT_FALSE(r.manager.rescueState().inBlankRescue);
    // The re-decoded chunks started from fresh caches.
    EXPECT_EQ(r.encoder.calls[8].cacheLen, 1);
}

TEST(MultilingualBlankRescue, SpansWithWordsOrTooShortAreLeftAlone) {
    {
        Rescue r({{4, 3}});  // a word inside the span
        r.feed("...sss..");
        EXPECT_EQ(r.manager.detectedBlankSpanCount(), 0);
        EXPECT_EQ(r.encoder.calls.size(), 8u);
    }
    {
        Rescue r({});  // one speech window: opened and closed, never examined
        r.feed(".s..");
        EXPECT_EQ(r.manager.detectedBlankSpanCount(), 0);
        EXPECT_FALSE(r.manager.rescueState().spanOpen);
        EXPECT_EQ(r.encoder.calls.size(), 4u);
    }
    {
        // A re-decode that finds nothing leaves the transcript as it was.
        Rescue r({});
        platform::logging::CaptureSink sink;
        r.feed("ss..");
        EXPECT_EQ(r.manager.detectedBlankSpanCount(), 1);
        EXPECT_EQ(r.manager.blankRescueCount(), 0);
        EXPECT_TRUE(r.manager.streamState().accumulatedTokenIds.empty());
        bool logged = false;
        for (const auto& record : sink.records()) {
            logged |= record.message == "Blank-span rescue found no lexical content in a 0.32s span at frame 0";
        }
        EXPECT_TRUE(logged);
    }
}

TEST(MultilingualBlankRescue, AWordFoundMidStreamIsInsertedInTimeOrder) {
    // Live: token 3 at window 0 (a one-window span, never examined), then a span of windows 4-5 with
    // one window of pre-roll whose only token is a piece without letters (id 18, window 6). The
    // re-decode starts at frame 3 and finds token 7 in its second chunk (frame 4), which goes between
    // the two. Emissions count from the predictor state: the live stream's second emission reads the
    // plan's second entry, the fresh re-decode's first emission its first.
    Rescue r({{0, 3}});
    r.feed("s...ss");
    r.scripts.setPlan({{9, 7}, {6, 18}});
    r.feed("..");
    EXPECT_EQ(r.manager.detectedBlankSpanCount(), 1);
    EXPECT_EQ(r.manager.blankRescueCount(), 1);
    const auto state = r.manager.streamState();
    EXPECT_EQ(state.accumulatedTokenIds, (std::vector<std::int64_t>{3, 7, 18}));
    ASSERT_EQ(state.accumulatedTokenTimings.size(), 3u);
    EXPECT_DOUBLE_EQ(state.accumulatedTokenTimings[1].startTime, 4 * 0.08);
    EXPECT_DOUBLE_EQ(state.accumulatedTokenTimings[2].startTime, 6 * 0.08);
    EXPECT_EQ(r.partials.back(), "w3 w7");
}

TEST(MultilingualBlankRescue, AFailingReDecodeRestoresTheStreamAndTheTranscript) {
    Rescue r({{10, 7}});
    r.encoder.failOnCall = 11;  // the re-decode's fourth chunk, after its token
    EXPECT_THROW(r.feed("...sss.."), ASRError);
    const auto state = r.manager.streamState();
    EXPECT_TRUE(state.accumulatedTokenIds.empty());  // the failed re-decode's token is cut back
    EXPECT_TRUE(state.accumulatedTokenTimings.empty());
    EXPECT_EQ(state.absoluteFrameBase, 8);
    EXPECT_EQ(state.processedChunks, 8);
    EXPECT_EQ(r.manager.chunkCount(), 8);
    EXPECT_EQ(state.cacheLen->get(0).int64Value(), 9);
    EXPECT_EQ(r.manager.detectedBlankSpanCount(), 1);
    EXPECT_EQ(r.manager.blankRescueCount(), 0);
    EXPECT_FALSE(r.manager.rescueState().inBlankRescue);
}

TEST(MultilingualBlankRescue, TheTrackerFollowsWindowsAndSettings) {
    {
        Rescue r({});
        r.feed("...");
        auto state = r.manager.rescueState();
        EXPECT_EQ(state.frameCursor, 3);
        EXPECT_EQ(state.preRollTailSamples, 3840u);
        r.feed("....");  // the pre-roll keeps its last three windows
        EXPECT_EQ(r.manager.rescueState().preRollTailSamples, 3840u);
        r.feed("s");
        state = r.manager.rescueState();
        EXPECT_TRUE(state.spanOpen);
        EXPECT_EQ(state.spanStartFrame, 7);
        EXPECT_EQ(state.spanPreRollFrames, 3);
        EXPECT_EQ(state.spanAudioSamples, 4u * 1280u);
        // finish closes the open span.
        r.manager.finish();
        EXPECT_FALSE(r.manager.rescueState().spanOpen);
        // A reset clears the rescue state.
        r.manager.reset();
        EXPECT_EQ(r.manager.rescueState().frameCursor, 0);
        EXPECT_EQ(r.manager.rescueState().preRollTailSamples, 0u);
    }
    {
        // Switched off, nothing is tracked.
        ::setenv("SONARIC_DISABLE_BLANK_RESCUE", "", 1);
        MultilingualEnvironment::rereadBlankRescue();
        ScriptedEncoder encoder;
        ScriptedLayouts scripts({});
        Manager manager;
        manager.installModels({.encoder = encoder.model(), .decoderJoint = scripts.merged()}, chunkConfig(),
                              testTokenizer());
        manager.process(chunkAudio(1));
        EXPECT_EQ(manager.rescueState().frameCursor, 0);
        ::unsetenv("SONARIC_DISABLE_BLANK_RESCUE");
        MultilingualEnvironment::rereadBlankRescue();
    }
}

TEST(MultilingualBlankRescue, SettingsParse) {
    namespace env = MultilingualEnvironment;
    for (const auto& [value, enabled] :
         std::vector<std::pair<std::optional<std::string_view>, bool>>{{std::nullopt, true},
                                                                       {"no", true},
                                                                       {"FALSE", true},
                                                                       {"0", true},
                                                                       {"", false},
                                                                       {"1", false},
                                                                       {"yes", false},
                                                                       {"true", false}}) {
        EXPECT_EQ(env::parseBlankRescueEnabled(value), enabled) << value.value_or("(absent)");
    }
    EXPECT_EQ(env::parseRescueRmsThreshold(std::nullopt), 0.0025f);
    EXPECT_EQ(env::parseRescueRmsThreshold("word"), 0.0025f);
    EXPECT_EQ(env::parseRescueRmsThreshold("0.01"), 0.01f);
    EXPECT_EQ(env::parseRescueRmsThreshold("-1"), -1.0f);  // taken as it is: tracking off
    EXPECT_EQ(env::parseRescueRmsThreshold("2"), 2.0f);
    EXPECT_TRUE(Manager::containsAlphanumeric("\u00e9"));
    EXPECT_TRUE(Manager::containsAlphanumeric("\u0663"));  // an Arabic-Indic digit
    EXPECT_FALSE(Manager::containsAlphanumeric(", ."));
    EXPECT_FALSE(Manager::containsAlphanumeric(""));
}

}  // namespace
}  // namespace sonaric
