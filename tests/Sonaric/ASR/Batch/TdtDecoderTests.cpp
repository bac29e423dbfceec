// The greedy decoder driven by scripted predictor and joint models through the cases of its
// algorithm: start frame, blank runs, durations, the symbol and token limits, suppression, the
// final flush and what the state carries to the next window.

#include <gtest/gtest.h>

#include <cmath>
#include <thread>

#include "Platform/Concurrency/Task.hpp"
#include "Platform/Foundation/CancellationError.hpp"
#include "Sonaric/ASR/Batch/TdtDecoder.hpp"
#include "Sonaric/ASRShared/ASRError.hpp"
#include "tests/Sonaric/ASR/Batch/ScriptedTransducer.hpp"

using namespace sonaric;
using asrtest::JointAnswer;

namespace {

constexpr std::int64_t blank = 8192;

class TdtDecoderTest : public ::testing::Test {
protected:
    ASRConfig config() const {
        ASRConfig c;
        c.encoderHiddenSize = transducer.hidden;
        return c;
    }
    TdtHypothesis decode(std::int64_t frames, TdtDecodeArguments arguments, std::int64_t actualFrames = -1,
                         std::optional<ASRConfig> configuration = std::nullopt) {
        return TdtDecoderV3(configuration.value_or(config()))
            .decode(transducer.encoderOutput(frames), frames, actualFrames < 0 ? frames : actualFrames,
                    *transducer.decoder(), *transducer.joint(), state, arguments);
    }
    // Every frame blank with the given duration index.
    void allBlank(std::int64_t durationIndex = 1) {
        transducer.rule = [=](std::int64_t, std::int64_t) { return JointAnswer{blank, 0.9f, durationIndex}; };
    }

    asrtest::ScriptedTransducer transducer;
    TdtDecoderState state{2};
};

TEST_F(TdtDecoderTest, ASequenceLengthBelowTwoOrAStartPastTheEndRunsNoModel) {
    allBlank();
    auto hypothesis = TdtDecoderV3(config()).decode(transducer.encoderOutput(5), 1, 5, *transducer.decoder(),
                                                    *transducer.joint(), state, {});
    EXPECT_TRUE(hypothesis.ySequence.empty());
    ASSERT_TRUE(hypothesis.decState);
    EXPECT_TRUE(transducer.fedTokens().empty());

    TdtDecodeArguments arguments;
    arguments.startFrameOverride = 10;
    state.timeJump = 3;
    decode(10, arguments);
    EXPECT_TRUE(transducer.fedTokens().empty());
    EXPECT_TRUE(transducer.jointFrames().empty());
    EXPECT_EQ(state.timeJump, 3);  // untouched
}

TEST_F(TdtDecoderTest, StartFrameFollowsTimeJumpAndContextAdjustment) {
    struct Case {
        std::optional<std::int64_t> timeJump;
        std::int64_t adjustment;
        std::int64_t expected;
    };
    for (const Case c : {Case{std::nullopt, 3, 3}, Case{0, 0, 25}, Case{-3, 2, 0}, Case{4, 25, 29}, Case{2, 0, 2}}) {
        transducer = asrtest::ScriptedTransducer();
        allBlank();
        state = TdtDecoderState(2);
        state.timeJump = c.timeJump;
        TdtDecodeArguments arguments;
        arguments.contextFrameAdjustment = c.adjustment;
        decode(40, arguments);
        ASSERT_FALSE(transducer.jointFrames().empty());
        EXPECT_EQ(transducer.jointFrames().front(), c.expected) << c.adjustment;
    }
}

TEST_F(TdtDecoderTest, BlankRunsAdvanceAtLeastOneFrameWithoutThePredictor) {
    // Duration index 0 (bin 0) and 3 (bin 3): blanks move 1 and 3 frames.
    for (const auto& [index, step] : {std::pair{0, 1}, std::pair{1, 1}, std::pair{3, 3}}) {
        transducer = asrtest::ScriptedTransducer();
        allBlank(index);
        state = TdtDecoderState(2);
        decode(10, {});
        const auto frames = transducer.jointFrames();
        ASSERT_GE(frames.size(), 2u);
        EXPECT_EQ(frames[1] - frames[0], step);
        EXPECT_EQ(transducer.fedTokens(), std::vector<std::int64_t>{blank});  // priming only
    }
}

TEST_F(TdtDecoderTest, ZeroDurationTokensAtOneFrameMoveOnAtTheSecond) {
    // Frame 2 answers two tokens with duration 0; everything else is blank.
    transducer.rule = [](std::int64_t frame, std::int64_t last) {
        if (frame == 2 && last == blank) return JointAnswer{11, 0.9f, 0};
        if (frame == 2 && last == 11) return JointAnswer{12, 0.8f, 0};
        return JointAnswer{blank, 0.9f, 1};
    };
    const auto hypothesis = decode(8, {});
    EXPECT_EQ(hypothesis.ySequence, (std::vector<std::int64_t>{11, 12}));
    EXPECT_EQ(hypothesis.timestamps, (std::vector<std::int64_t>{2, 2}));
    EXPECT_EQ(hypothesis.tokenDurations, (std::vector<std::int64_t>{0, 1}));
    EXPECT_FLOAT_EQ(hypothesis.score, 0.9f + 0.8f);
    EXPECT_EQ(hypothesis.lastToken, 12);
    EXPECT_EQ(transducer.fedTokens(), (std::vector<std::int64_t>{blank, 11, 12}));
}

TEST_F(TdtDecoderTest, OneSymbolPerStepForcesTheNextFrame) {
    transducer.rule = [](std::int64_t frame, std::int64_t) {
        return frame == 1 ? JointAnswer{7, 0.9f, 1} : JointAnswer{blank, 0.9f, 1};
    };
    ASRConfig c = config();
    c.tdtConfig.maxSymbolsPerStep = 1;
    decode(10, {}, -1, c);
    const auto frames = transducer.jointFrames();
    // Token at 1 with skip 1 -> next = min(L - 1, 1 + 1 + 1) = 3.
    ASSERT_GE(frames.size(), 3u);
    EXPECT_EQ(frames[0], 0);
    EXPECT_EQ(frames[1], 1);
    EXPECT_EQ(frames[2], 3);
}

TEST_F(TdtDecoderTest, ATokenWhoseSkipReachesTheEndIsNeitherEmittedNorFed) {
    for (const auto& [durationIndex, emitted] : {std::pair{1, false}, std::pair{0, true}}) {
        transducer = asrtest::ScriptedTransducer();
        const std::int64_t d = durationIndex;
        transducer.rule = [d](std::int64_t frame, std::int64_t last) {
            if (frame == 9 && last == blank) return JointAnswer{5, 0.9f, d};
            return JointAnswer{blank, 0.9f, 1};
        };
        state = TdtDecoderState(2);
        TdtDecodeArguments arguments;  // not the last chunk: no flush
        const auto hypothesis = decode(10, arguments);
        EXPECT_EQ(hypothesis.ySequence.size(), emitted ? 1u : 0u);
        EXPECT_EQ(transducer.fedTokens().size(), emitted ? 2u : 1u);
    }
}

TEST_F(TdtDecoderTest, TheTokenPastTheCapStopsTheLoopAndLeavesANegativeTimeJump) {
    // A token at every frame with duration 1 over 200 frames: 150 are emitted, the 151st (frame
    // 150) stops the loop with the final position 151, so the time jump is 151 - 200.
    transducer.rule = [](std::int64_t, std::int64_t) { return JointAnswer{9, 0.9f, 1}; };
    TdtDecodeArguments arguments;
    const auto hypothesis = decode(200, arguments);
    EXPECT_EQ(hypothesis.ySequence.size(), 150u);
    EXPECT_EQ(hypothesis.timestamps.back(), 149);
    EXPECT_EQ(transducer.fedTokens().size(), 151u);  // priming and 150 tokens
    EXPECT_EQ(state.timeJump, -49);
}

TEST_F(TdtDecoderTest, TokensBeforeTheSuppressionFrameAreRecordedApartButFedAndCounted) {
    transducer.rule = [](std::int64_t frame, std::int64_t) {
        return (frame == 19 || frame == 20) ? JointAnswer{frame, 0.9f, 1} : JointAnswer{blank, 0.9f, 1};
    };
    TdtDecodeArguments arguments;
    arguments.globalFrameOffset = 80;
    arguments.suppressBeforeFrame = 100;
    const auto hypothesis = decode(30, arguments);
    EXPECT_EQ(hypothesis.suppressedTokens, std::vector<std::int64_t>{19});
    EXPECT_EQ(hypothesis.suppressedTimestamps, std::vector<std::int64_t>{99});
    EXPECT_EQ(hypothesis.ySequence, std::vector<std::int64_t>{20});
    EXPECT_EQ(hypothesis.timestamps, std::vector<std::int64_t>{100});
    EXPECT_EQ(transducer.fedTokens(), (std::vector<std::int64_t>{blank, 19, 20}));
}

TEST_F(TdtDecoderTest, TheLastChunkFlushCyclesTheFinalFramesAndStampsTokensAtTheEnd) {
    // Blanks with duration 4 at frames 0, 4 and 8 overshoot to 12 in a window of 10 frames. The
    // flush asks frames [min(C-1, 12), L-1, L-2] in turn: 9, 9, 8, 9, 9, 8, ...; a token at its
    // third call, then blanks until five in a row.
    int calls = 0;
    transducer.rule = [&calls](std::int64_t, std::int64_t) {
        ++calls;
        if (calls <= 3) return JointAnswer{blank, 0.9f, 4};
        return calls == 6 ? JointAnswer{42, 0.5f, 2} : JointAnswer{blank, 0.9f, 1};
    };
    TdtDecodeArguments arguments;
    arguments.isLastChunk = true;
    arguments.globalFrameOffset = 100;
    const auto hypothesis = decode(10, arguments);
    const auto frames = transducer.jointFrames();
    EXPECT_EQ(std::vector<std::int64_t>(frames.begin() + 3, frames.end()),
              (std::vector<std::int64_t>{9, 9, 8, 9, 9, 8, 9, 9}));
    EXPECT_EQ(hypothesis.ySequence, std::vector<std::int64_t>{42});
    EXPECT_EQ(hypothesis.timestamps, std::vector<std::int64_t>{109});
    EXPECT_EQ(hypothesis.tokenDurations, std::vector<std::int64_t>{2});  // the bin, not a skip
    EXPECT_FALSE(state.timeJump.has_value());
}

TEST_F(TdtDecoderTest, FlushedTokensRecordTheirDurationBinEvenWhenItIsZero) {
    // Blanks with duration 4 overshoot a window of 10 frames; the flush then answers tokens at its
    // first two calls with the given duration index (bins 0 ... 4) and blanks after them. The flush
    // moves at least one frame per call, but a token keeps the bin it was given.
    struct Case {
        std::int64_t durationIndex;
        std::vector<std::int64_t> durations;
    };
    for (const Case& c : {Case{0, {0, 0}}, Case{1, {1, 1}}, Case{3, {3, 3}}}) {
        transducer = asrtest::ScriptedTransducer();
        state = TdtDecoderState(2);
        int calls = 0;
        const std::int64_t index = c.durationIndex;
        transducer.rule = [&calls, index](std::int64_t, std::int64_t) {
            ++calls;
            if (calls <= 3) return JointAnswer{blank, 0.9f, 4};
            if (calls <= 5) return JointAnswer{40 + calls, 0.5f, index};
            return JointAnswer{blank, 0.9f, 1};
        };
        TdtDecodeArguments arguments;
        arguments.isLastChunk = true;
        const auto hypothesis = decode(10, arguments);
        EXPECT_EQ(hypothesis.ySequence, (std::vector<std::int64_t>{44, 45})) << index;
        EXPECT_EQ(hypothesis.timestamps, (std::vector<std::int64_t>{9, 9})) << index;
        EXPECT_EQ(hypothesis.tokenDurations, c.durations) << index;
    }
}

TEST_F(TdtDecoderTest, TheStateCarriesTheLastTokenAndTimeJumpButNotAProjection) {
    transducer.rule = [](std::int64_t frame, std::int64_t) {
        return frame == 3 ? JointAnswer{77, 0.9f, 4} : JointAnswer{blank, 0.9f, 4};
    };
    // From frame 3: the token moves 4 frames to 7, a blank 4 more to 11, one past the window.
    TdtDecodeArguments arguments;
    arguments.startFrameOverride = 3;
    const auto hypothesis = decode(10, arguments);
    ASSERT_EQ(hypothesis.ySequence, std::vector<std::int64_t>{77});
    EXPECT_EQ(state.lastToken, 77);
    EXPECT_EQ(state.predictorOutput, nullptr);  // the output it brought in: none
    EXPECT_EQ(state.timeJump, 1);               // 3 + 4 = 7, 7 + 4 = 11; 11 - 10
    ASSERT_TRUE(hypothesis.decState);
    EXPECT_FALSE(hypothesis.decState->lastToken.has_value());  // as the call began
    EXPECT_EQ(hypothesis.decState->hiddenState, state.hiddenState);

    // The next window runs the predictor on the carried token before its first joint call.
    transducer.log->fedTokens.clear();
    arguments.startFrameOverride = std::nullopt;
    decode(10, arguments);
    ASSERT_FALSE(transducer.fedTokens().empty());
    EXPECT_EQ(transducer.fedTokens().front(), 77);
}

TEST_F(TdtDecoderTest, ACarriedProjectionServesTheFirstStepAndIsDroppedAfterPunctuation) {
    transducer.rule = [](std::int64_t frame, std::int64_t) {
        return frame == 0 ? JointAnswer{5, 0.9f, 1} : JointAnswer{blank, 0.9f, 1};
    };
    state.lastToken = 3;
    state.predictorOutput = coreml::testing::floatArray({1, 1, 640}, std::vector<float>(640, 3.0f));
    const std::set<std::int64_t> punctuation{5};
    TdtDecodeArguments arguments;
    arguments.punctuationTokenIds = &punctuation;
    decode(6, arguments);
    EXPECT_EQ(transducer.fedTokens().front(), 5);  // no priming, no re-run of token 3
    EXPECT_EQ(state.lastToken, 5);
    EXPECT_EQ(state.predictorOutput, nullptr);
}

TEST_F(TdtDecoderTest, TopKOutputsAreReadOnlyUnderALanguageHint) {
    transducer.topK = true;
    transducer.topKIdsType = coreml::MLMultiArrayDataType::Float32;  // a reader would refuse it
    transducer.rule = [](std::int64_t, std::int64_t) {
        return JointAnswer{blank, 0.9f, 1, {1, 2, 3}, {0.1f, 0.2f, 0.3f}};
    };
    EXPECT_NO_THROW(decode(5, {}));
    state = TdtDecoderState(2);  // the first call left a time jump of 0, which would start at 25
    TdtDecodeArguments arguments;
    arguments.language = Language::english;
    try {
        decode(5, arguments);
        FAIL();
    } catch (const ASRError& error) {
        EXPECT_EQ(error.message(), "Expected Int32 for top_k_ids, got 65568");
    }
}

TEST_F(TdtDecoderTest, AHintReplacesForeignScriptTokensAndTheFrenchFilterFollows) {
    // Frame 0: a Cyrillic piece, replaced under an English hint by the Latin candidate 2. Frame 2:
    // a listed French id, replaced under a French hint (the script filter keeps Latin text).
    transducer.topK = true;
    transducer.rule = [](std::int64_t frame, std::int64_t) {
        if (frame == 0) return JointAnswer{1, 0.9f, 1, {1, 2, 3}, {3.0f, 2.0f, 1.0f}};
        if (frame == 2) return JointAnswer{506, 0.9f, 1, {506, blank, 300}, {5.0f, 4.0f, 3.0f}};
        return JointAnswer{blank, 0.9f, 1, {blank, 1, 2}, {1.0f, 0.0f, 0.0f}};
    };
    const TokenVocabulary vocabulary{{1, "\xE2\x96\x81\xD0\x9F\xD1\x80\xD0\xB8"},
                                     {2, "\xE2\x96\x81hi"},
                                     {506, "\xE2\x96\x81x"},
                                     {300, "\xE2\x96\x81le"}};
    TdtDecodeArguments arguments;
    arguments.language = Language::english;
    arguments.vocabulary = &vocabulary;
    auto hypothesis = decode(6, arguments);
    EXPECT_EQ(hypothesis.ySequence, (std::vector<std::int64_t>{2, 506}));
    EXPECT_NEAR(hypothesis.tokenConfidences[0], std::exp(-1.0f) / (1 + std::exp(-1.0f) + std::exp(-2.0f)), 1e-6);

    transducer = asrtest::ScriptedTransducer();
    transducer.topK = true;
    transducer.rule = [](std::int64_t frame, std::int64_t) {
        if (frame == 2) return JointAnswer{506, 0.9f, 1, {506, blank, 300}, {5.0f, 4.0f, 3.0f}};
        return JointAnswer{blank, 0.9f, 1, {blank, 1, 2}, {1.0f, 0.0f, 0.0f}};
    };
    state = TdtDecoderState(2);
    arguments.language = Language::french;
    hypothesis = decode(6, arguments);
    EXPECT_EQ(hypothesis.ySequence, std::vector<std::int64_t>{300});
}

TEST_F(TdtDecoderTest, MalformedDurationsAndFramesEndTheDecode) {
    transducer.rule = [](std::int64_t, std::int64_t) { return JointAnswer{blank, 0.9f, 9}; };
    try {
        decode(5, {});
        FAIL();
    } catch (const ASRError& error) {
        EXPECT_EQ(error.message(), "Duration bin index out of range: 9");
    }
    // More valid frames than the encoder produced: the read past its end is refused.
    transducer.rule = [](std::int64_t, std::int64_t) { return JointAnswer{blank, 0.9f, 1}; };
    state = TdtDecoderState(2);
    try {
        TdtDecoderV3(config()).decode(transducer.encoderOutput(4), 8, 8, *transducer.decoder(), *transducer.joint(),
                                      state, {});
        FAIL();
    } catch (const ASRError& error) {
        EXPECT_EQ(error.message(), "Encoder frame index out of range: 4");
    }
    // A negative bin would move the decoder backwards for ever.
    ASRConfig c = config();
    c.tdtConfig.durationBins = {0, -1};
    state = TdtDecoderState(2);
    EXPECT_THROW(decode(5, {}, -1, c), ASRError);
}

TEST_F(TdtDecoderTest, TheV2DecoderUsesBlank1024AndNoLanguage) {
    transducer.rule = [](std::int64_t frame, std::int64_t) {
        return frame == 1 ? JointAnswer{8192, 0.9f, 1} : JointAnswer{1024, 0.9f, 1};
    };
    ASRConfig c = config();
    EXPECT_EQ(TdtDecoderV2(c).config().tdtConfig.blankId, 1024);
    TdtDecodeArguments arguments;
    arguments.language = Language::russian;
    const auto hypothesis = TdtDecoderV2(c).decode(transducer.encoderOutput(6), 6, 6, *transducer.decoder(),
                                                   *transducer.joint(), state, arguments);
    EXPECT_EQ(hypothesis.ySequence, std::vector<std::int64_t>{8192});  // 8192 is a token here
    EXPECT_EQ(transducer.fedTokens().front(), 1024);
}

TEST_F(TdtDecoderTest, ACancelledTaskEndsTheDecode) {
    allBlank();
    platform::Task<void> task([&] {
        while (!platform::Task<>::isCancelled()) std::this_thread::yield();
        decode(50, {});
    });
    task.cancel();
    EXPECT_THROW(task.value(), platform::CancellationError);
}

}  // namespace
