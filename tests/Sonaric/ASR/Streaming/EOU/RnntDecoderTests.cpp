/*
 * Drives RnntDecoder::decodeWithEOU against the scripted models and checks which encoder frames
 * reach the joint, which tokens come out on which frames, and what last token and decoder state
 * survive between calls. Each test sets the Scripted's rule before asking it for models, because
 * the joint and fused models copy the rule when built. The joint's step log is the main evidence:
 * each entry is the chunk, frame and fed-in token one joint call saw.
 */
#include <gtest/gtest.h>

#include "Sonaric/ASR/Streaming/EOU/RnntDecoder.hpp"
#include "tests/Sonaric/ASR/Streaming/EOU/ScriptedEou.hpp"

namespace sonaric {
namespace {

using eoutest::Scripted;
using eoutest::Step;

// An encoder output of `frames` frames whose frame t holds chunk x 1000 + t.
std::shared_ptr<coreml::MLMultiArray> encoderOutput(std::int64_t frames, std::int64_t chunk = 0) {
    // Chunk 1, frame 3 gives 1003, which the scripted joint splits back into 1003 / 1000 = 1 and
    // 1003 % 1000 = 3; the dimension of 4 matches Scripted's default encoderDim.
    auto out = Scripted::filled({1, 4, frames}, 0.0f);
    for (std::int64_t t = 0; t < frames; ++t)
        for (std::int64_t d = 0; d < 4; ++d) out->set({0, d, t}, coreml::Number(float(chunk * 1000 + t)));
    return out;
}

// A frame asked about twice appears twice; a joint call that failed through failJointCalls adds
// nothing.
std::vector<std::int64_t> framesSeen(const Scripted& s) {
    std::vector<std::int64_t> frames;
    for (const auto& step : s.log->steps) frames.push_back(step.frame);
    return frames;
}

TEST(RnntDecoder, DecodesOnlyTheValidFrames) {
    // valid acts as an exclusive end frame, clamped to the 5 frames present, and skip as the first
    // frame: skip 3 with valid 5 gives frames 3 and 4, skip 3 with valid 2 gives none.
    struct Case {
        std::optional<std::int64_t> valid;
        std::int64_t skip;
        std::vector<std::int64_t> frames;
    };
    for (const Case& c : {Case{2, 0, {0, 1}}, Case{std::nullopt, 0, {0, 1, 2, 3, 4}}, Case{9, 0, {0, 1, 2, 3, 4}},
                          Case{2, 3, {}}, Case{5, 3, {3, 4}}}) {
        Scripted s;
        // Answering blank every time makes each decoded frame cost exactly one joint call, so each
        // frame appears once.
        s.rule = [](const Step&) { return RnntDecoder::blankId; };
        RnntDecoder decoder(s.decoder(), s.joint());
        const auto result = decoder.decodeWithEOU(*encoderOutput(5), 0, c.skip, c.valid);
        EXPECT_TRUE(result.tokenIds.empty());
        EXPECT_FALSE(result.eouDetected);
        EXPECT_EQ(framesSeen(s), c.frames);
        // With no frame in range the decoder model is not run at all.
        if (c.frames.empty()) {
            EXPECT_EQ(s.log->decoderCalls, 0);
        }
    }
}

TEST(RnntDecoder, EmitsAtMostTwoTokensPerFrameAndFeedsTheLastOne) {
    Scripted s;
    // Frame 0 would emit forever; frame 1 emits one token then blank.
    s.rule = [](const Step& step) -> std::int32_t {
        if (step.frame == 0) return std::int32_t(10 + step.lastToken % 1000);
        return step.lastToken == 7 ? RnntDecoder::blankId : 7;
    };
    RnntDecoder decoder(s.decoder(), s.joint());
    const auto result = decoder.decodeWithEOU(*encoderOutput(2));
    // 1026 fed first (10 + 26 = 36), then 36 (46); frame 1 emits 7, then blank.
    EXPECT_EQ(result.tokenIds, (std::vector<std::int64_t>{36, 46, 7}));
    EXPECT_EQ(result.tokenFrames, (std::vector<std::int64_t>{0, 0, 1}));
    // Frame 0 gets two calls that both emit, so the cap, not a blank, moves decoding to frame 1,
    // whose two calls give 7 and blank: four in all.
    EXPECT_EQ(s.log->jointCalls, 4);
    EXPECT_EQ(decoder.lastToken(), 7);
    EXPECT_EQ(decoder.hState()->get(0).floatValue(), 3.0f);  // three real tokens kept the step's state
}

TEST(RnntDecoder, EndOfUtteranceStopsTheChunkAndLeavesTheStateOfTheLastRealToken) {
    Scripted s;
    s.rule = [](const Step& step) -> std::int32_t {
        // Frame 1 answers the end-of-utterance id at once; it ends the chunk but is not recorded
        // as a token.
        if (step.frame == 0) return step.lastToken == 5 ? RnntDecoder::blankId : 5;
        return RnntDecoder::eouId;
    };
    RnntDecoder decoder(s.decoder(), s.joint());
    const auto result = decoder.decodeWithEOU(*encoderOutput(4));
    EXPECT_EQ(result.tokenIds, (std::vector<std::int64_t>{5}));
    EXPECT_EQ(result.tokenFrames, (std::vector<std::int64_t>{0}));
    EXPECT_TRUE(result.eouDetected);
    EXPECT_EQ(framesSeen(s), (std::vector<std::int64_t>{0, 0, 1}));  // frames 2 and 3 never decoded
    EXPECT_EQ(decoder.lastToken(), 5);
    EXPECT_EQ(decoder.hState()->get(0).floatValue(), 1.0f);

    // The next chunk continues from token 5; after resetState it starts from blank and zeros.
    s.log->steps.clear();
    decoder.decodeWithEOU(*encoderOutput(1));
    EXPECT_EQ(s.log->steps.at(0).lastToken, 5);
    decoder.resetState();
    s.log->steps.clear();
    decoder.decodeWithEOU(*encoderOutput(1));
    EXPECT_EQ(s.log->steps.at(0).lastToken, RnntDecoder::blankId);
    // Still 5 only because frame 0's rule emits 5 afresh from blank.
    EXPECT_EQ(decoder.lastToken(), 5);
}

TEST(RnntDecoder, PassesTheLastColumnOfAWideDecoderOutput) {
    Scripted s;
    s.decoderColumns = 3;
    s.rule = [](const Step&) { return RnntDecoder::blankId; };
    RnntDecoder decoder(s.decoder(), s.joint());
    decoder.decodeWithEOU(*encoderOutput(1));
    // Column 2 holds fed token + 2; the script subtracts 2 again, so the blank id comes back exactly.
    EXPECT_EQ(s.log->steps.at(0).lastToken, RnntDecoder::blankId);
}

TEST(RnntDecoder, FusedModelReplacesDecoderAndJoint) {
    Scripted s;
    s.rule = [](const Step& step) -> std::int32_t {
        // hidden is 0 only before token 9 is kept; after it the state reads 1, so frame 0's second
        // step and frame 1 both answer blank, giving three fused calls.
        return step.frame == 0 && step.hidden == 0 ? 9 : RnntDecoder::blankId;
    };
    RnntDecoder decoder(s.decoder(), s.joint(), s.fused());
    EXPECT_TRUE(decoder.usesFusedModel());
    const auto result = decoder.decodeWithEOU(*encoderOutput(2));
    EXPECT_EQ(result.tokenIds, (std::vector<std::int64_t>{9}));
    EXPECT_EQ(s.log->fusedCalls, 3);
    EXPECT_EQ(s.log->decoderCalls, 0);
    EXPECT_EQ(s.log->jointCalls, 0);
    EXPECT_EQ(s.log->steps.at(1).lastToken, 9);
}

TEST(RnntDecoder, MissingOutputIsNamed) {
    Scripted s;
    // The decoder neither describes nor returns h_out, and the error names that output.
    s.describeHOut = false;
    s.rule = [](const Step&) { return 3; };
    RnntDecoder decoder(s.decoder(), s.joint());
    try {
        decoder.decodeWithEOU(*encoderOutput(1));
        FAIL() << "expected missingOutput";
    } catch (const RnntDecoderError& error) {
        EXPECT_EQ(error.errorCase(), RnntDecoderError::Case::missingOutput);
        EXPECT_EQ(error.outputName(), "h_out");
        EXPECT_STREQ(error.what(), "RNNT decoder missing expected output: h_out");
    }
}

TEST(RnntDecoder, FailedCallLeavesTheStateOfThePreviousCall) {
    Scripted s;
    // Each chunk emits its own token on frame 0; frame 1 of chunk 1 fails.
    s.rule = [](const Step& step) -> std::int32_t {
        // Chunk 1 emits 5 on frame 0 before frame 1 throws, which tells apart state kept per step
        // from state kept only when a whole call succeeds.
        if (step.chunk == 1 && step.frame == 1) throw std::runtime_error("joint failed");
        const auto token = std::int32_t(4 + step.chunk);
        return step.frame == 0 && step.lastToken != token ? token : RnntDecoder::blankId;
    };
    RnntDecoder decoder(s.decoder(), s.joint());
    EXPECT_EQ(decoder.decodeWithEOU(*encoderOutput(1, 0)).tokenIds, (std::vector<std::int64_t>{4}));
    EXPECT_THROW(decoder.decodeWithEOU(*encoderOutput(2, 1)), std::runtime_error);
    // Token 5 was emitted before the failure, but its state is not kept: a retry starts from token 4.
    EXPECT_EQ(decoder.lastToken(), 4);
    EXPECT_EQ(decoder.hState()->get(0).floatValue(), 1.0f);
    EXPECT_EQ(decoder.cState()->get(0).floatValue(), 1.0f);
}

TEST(RnntDecoder, RejectsAnEncoderOutputOfTheWrongRank) {
    Scripted s;
    s.rule = [](const Step&) { return RnntDecoder::blankId; };
    RnntDecoder decoder(s.decoder(), s.joint());
    // A rank-2 array instead of the rank-3 layout encoderOutput builds.
    EXPECT_ANY_THROW(decoder.decodeWithEOU(*Scripted::filled({4, 2}, 0.0f)));
}

}  // namespace
}  // namespace sonaric
