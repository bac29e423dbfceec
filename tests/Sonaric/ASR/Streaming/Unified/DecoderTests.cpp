// The greedy decoder with scripted prediction and joint networks (ScriptedUnified.hpp).

#include <gtest/gtest.h>

#include "Platform/CoreML/MLMultiArray.hpp"
#include "Sonaric/ASR/Streaming/Unified/UnifiedRnntDecoder.hpp"
#include "Sonaric/ASRShared/ASRError.hpp"
#include "tests/Sonaric/ASR/Streaming/Unified/ScriptedUnified.hpp"

namespace sonaric {
namespace {

using namespace unifiedscript;
using Emission = UnifiedRnntDecoder::Emission;

// A (1, 2, T) encoder output whose frame t holds t and 1.
ArrayPtr frames(std::int64_t count) {
    std::vector<float> data(static_cast<std::size_t>(2 * count));
    for (std::int64_t t = 0; t < count; ++t) {
        data[static_cast<std::size_t>(t)] = static_cast<float>(t);
        data[static_cast<std::size_t>(count + t)] = 1.0f;
    }
    return coreml::testing::floatArray({1, 2, count}, data);
}

UnifiedRnntDecoder decoderOf(const Scripted& s) {
    return UnifiedRnntDecoder(s.decoder(), s.joint(), smallDecoderConfig());
}

std::vector<float> state(const ArrayPtr& array) {
    return coreml::testing::values(*array);
}

TEST(UnifiedRnntDecoderTest, BlankEverywhereEmitsNothingAndKeepsTheState) {
    Scripted s;
    s.rule = [](std::int64_t, std::int32_t) { return blank; };
    auto decoder = decoderOf(s);
    const auto h = decoder.hState(), c = decoder.cState();
    EXPECT_TRUE(decoder.decode(*frames(5), 0, 5, 0).empty());
    EXPECT_EQ(s.log->jointCalls, 5);
    ASSERT_EQ(s.log->decoderCalls.size(), 1u);  // one prediction step all the same
    EXPECT_EQ(s.log->decoderCalls[0].token, 1024);
    EXPECT_EQ(s.log->decoderCalls[0].h0, 0.0f);
    EXPECT_EQ(decoder.hState(), h);
    EXPECT_EQ(decoder.cState(), c);
    EXPECT_EQ(decoder.lastToken(), 1024);
    // An empty range runs the step too, and nothing else.
    EXPECT_TRUE(decoder.decode(*frames(5), 3, 3, 0).empty());
    EXPECT_EQ(s.log->decoderCalls.size(), 2u);
    EXPECT_EQ(s.log->jointCalls, 5);
}

TEST(UnifiedRnntDecoderTest, AJointThatNeverSaysBlankGivesTenTokensPerFrame) {
    Scripted s;
    s.rule = [](std::int64_t t, std::int32_t last) { return static_cast<std::int32_t>(t * 100 + last % 100 + 1); };
    auto decoder = decoderOf(s);
    const auto emissions = decoder.decode(*frames(3), 0, 2, 40);
    ASSERT_EQ(emissions.size(), 20u);
    for (std::size_t i = 0; i < 20; ++i) EXPECT_EQ(emissions[i].frame, 40 + static_cast<std::int64_t>(i / 10));
    EXPECT_EQ(s.log->jointCalls, 20);  // the tenth token leaves the frame without another joint call
    EXPECT_EQ(s.log->decoderCalls.size(), 21u);
    // The stored state goes with the last token: it is the input of the step that consumed it.
    EXPECT_EQ(decoder.lastToken(), emissions.back().token);
    // Each step adds 1 to h; the stored state is the input of the step that consumed the last token.
    EXPECT_EQ(state(decoder.hState())[0], 20.0f);
    EXPECT_EQ(state(decoder.cState())[0], 40.0f);
    EXPECT_EQ(s.log->decoderCalls.back().token, emissions.back().token);
    EXPECT_EQ(s.log->decoderCalls.back().h0, 20.0f);
}

TEST(UnifiedRnntDecoderTest, TwoCallsDecodeAsOne) {
    // Tokens that depend on the frame and the last token, with some frames of two tokens and some blank.
    const Scripted::Rule rule = [](std::int64_t t, std::int32_t last) -> std::int32_t {
        if (t % 4 == 3) return blank;
        const auto first = static_cast<std::int32_t>(t % 7 + 1);
        if (last == first) return t % 3 == 0 ? static_cast<std::int32_t>(first + 10) : blank;
        return last == first + 10 ? blank : first;
    };
    Scripted whole, split;
    whole.rule = split.rule = rule;
    auto one = decoderOf(whole);
    auto two = decoderOf(split);
    const auto output = frames(26);
    const auto all = one.decode(*output, 0, 26, 0);
    auto parts = two.decode(*output, 0, 13, 0);
    const auto rest = two.decode(*output, 13, 26, 0);
    parts.insert(parts.end(), rest.begin(), rest.end());
    EXPECT_EQ(parts, all);
    EXPECT_GT(all.size(), 20u);
    EXPECT_EQ(two.lastToken(), one.lastToken());
    EXPECT_EQ(state(two.hState()), state(one.hState()));
    EXPECT_EQ(state(two.cState()), state(one.cState()));
}

TEST(UnifiedRnntDecoderTest, FramesAndProbabilities) {
    {
        SCOPED_TRACE("frame offset 8 and local frame 70 give frame 78; the joint's probability is kept");
        Scripted s;
        auto decoder = decoderOf(s);
        const auto emissions = decoder.decode(*frames(71), 70, 71, 8);
        EXPECT_EQ(emissions, (std::vector<Emission>{{1, 78, 0.75f}}));
    }
    {
        SCOPED_TRACE("without \"token_prob\" the probability is 0");
        Scripted s;
        s.withTokenProb = false;
        auto decoder = decoderOf(s);
        EXPECT_EQ(decoder.decode(*frames(2), 0, 2, 0), (std::vector<Emission>{{1, 0, 0.0f}, {2, 1, 0.0f}}));
    }
    {
        SCOPED_TRACE("frames are read through the output's strides and element type");
        Scripted s;
        auto decoder = decoderOf(s);
        // (1, 2, 3) Float16 with padded strides: frame t holds (t + 0.5, -t).
        MLMultiArray output(std::vector<std::int64_t>{1, 2, 3}, MLMultiArrayDataType::Float16, {40, 16, 2});
        for (std::int64_t t = 0; t < 3; ++t) {
            output.set({0, 0, t}, static_cast<float>(t) + 0.5f);
            output.set({0, 1, t}, -static_cast<float>(t));
        }
        decoder.decode(output, 0, 3, 0);
        ASSERT_EQ(s.log->jointFrames.size(), 6u);  // a token and a blank per frame
        EXPECT_EQ(s.log->jointFrames[0], (std::vector<float>{0.5f, 0.0f}));
        EXPECT_EQ(s.log->jointFrames[2], (std::vector<float>{1.5f, -1.0f}));
        EXPECT_EQ(s.log->jointFrames[4], (std::vector<float>{2.5f, -2.0f}));
    }
}

TEST(UnifiedRnntDecoderTest, AFailedCallLeavesTheStateAsItWas) {
    Scripted s;
    auto decoder = decoderOf(s);
    ASSERT_EQ(decoder.decode(*frames(4), 0, 2, 0).size(), 2u);  // four joint calls: a token and a blank each
    const auto h = state(decoder.hState());
    ASSERT_EQ(decoder.lastToken(), 2);
    // The same, except that the next range's second joint call throws, after it emitted token 3.
    Scripted failing;
    failing.failJointCall = 6;
    UnifiedRnntDecoder broken(failing.decoder(), failing.joint(), smallDecoderConfig());
    ASSERT_EQ(broken.decode(*frames(4), 0, 2, 0).size(), 2u);
    EXPECT_THROW(broken.decode(*frames(4), 2, 4, 0), std::runtime_error);
    EXPECT_EQ(state(broken.hState()), h);
    EXPECT_EQ(broken.lastToken(), 2);
    // And the range then decodes as it would have without the failure.
    EXPECT_EQ(broken.decode(*frames(4), 2, 4, 0), decoder.decode(*frames(4), 2, 4, 0));
    EXPECT_EQ(state(broken.hState()), state(decoder.hState()));

    struct Row {
        const char* what;
        std::function<void(Scripted&)> edit;
        const char* message;
    };
    const Row rows[] = {
        {"no token_id", [](Scripted& x) { x.omitTokenId = true; }, "Unified joint decision missing token_id"},
        {"no decoder", [](Scripted& x) { x.omitDecoderOutputs = {"decoder"}; }, "Unified decoder failed"},
        {"no h_out", [](Scripted& x) { x.omitDecoderOutputs = {"h_out"}; }, "Unified decoder failed"},
        {"no c_out", [](Scripted& x) { x.omitDecoderOutputs = {"c_out"}; }, "Unified decoder failed"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        Scripted x;
        row.edit(x);
        UnifiedRnntDecoder d(x.decoder(), x.joint(), smallDecoderConfig());
        const auto before = d.hState();
        try {
            d.decode(*frames(2), 0, 2, 0);
            ADD_FAILURE() << "decoded";
        } catch (const ASRError& error) {
            EXPECT_EQ(error, ASRError::processingFailed(row.message));
        }
        EXPECT_EQ(d.hState(), before);
        EXPECT_EQ(d.lastToken(), 1024);
    }
}

TEST(UnifiedRnntDecoderTest, RangesOutsideTheOutputAndOutputsOfAnotherShapeAreRefused) {
    Scripted s;
    auto decoder = decoderOf(s);
    EXPECT_THROW(decoder.decode(*frames(4), 0, 5, 0), ASRError);
    EXPECT_THROW(decoder.decode(*frames(4), -1, 2, 0), ASRError);
    EXPECT_THROW(decoder.decode(*frames(4), 3, 2, 0), ASRError);
    EXPECT_THROW(decoder.decode(*coreml::testing::floatArray({2, 4}, std::vector<float>(8)), 0, 1, 0), ASRError);
    EXPECT_THROW(decoder.decode(*coreml::testing::floatArray({1, 0, 4}, {}), 0, 1, 0), ASRError);
    EXPECT_TRUE(s.log->decoderCalls.empty());
}

TEST(UnifiedRnntDecoderTest, ResetStartsOverFromTheBlankAndZeroStates) {
    Scripted s;
    auto decoder = decoderOf(s);
    ASSERT_FALSE(decoder.decode(*frames(3), 0, 3, 0).empty());
    decoder.reset();
    EXPECT_EQ(decoder.lastToken(), 1024);
    s.log->decoderCalls.clear();
    decoder.decode(*frames(1), 0, 1, 0);
    ASSERT_FALSE(s.log->decoderCalls.empty());
    EXPECT_EQ(s.log->decoderCalls[0].token, 1024);
    EXPECT_EQ(s.log->decoderCalls[0].h0, 0.0f);
    EXPECT_EQ(s.log->decoderCalls[0].c0, 0.0f);
}

}  // namespace
}  // namespace sonaric
