// The speculative blank-window decode and its drain, on scripted models: the same tokens as the
// per-frame loop, windows of blanks skipped whole, padding never scanned, and the drain's layouts
// and failures.

#include <gtest/gtest.h>

#include <cstdlib>

#include "Platform/Foundation/Clocks.hpp"
#include "Sonaric/ASRShared/ASRError.hpp"
#include "tests/Sonaric/ASR/Streaming/Multilingual/ScriptedMultilingual.hpp"

namespace sonaric {
namespace {

using namespace multilingual_testing;
using Manager = StreamingNemotronMultilingualAsrManager;

// A manager decoding with the bare decoder, a batched joint of `window` frames and a per-frame
// layout for the drain.
struct Speculative {
    // Which per-frame model the drain calls. The failure messages name these B1 for merged, B2 for
    // argmax, B3+B1 for projected and joint for split.
    enum class Drain { merged, split, argmax, projected };

    Speculative(std::vector<Emission> plan, std::int64_t window, Drain drainLayout = Drain::merged,
                Faults decoderFaults = {}, Faults jointFaults = {},
                MLMultiArrayDataType logitsType = MLMultiArrayDataType::Float32, bool strided = false)
        : scripts(std::move(plan)) {
        // With offset 1, a frame's projected row reads as its frame number plus one. Frame 0 then
        // shows as 1 and cannot be mistaken for the zero padding rows checked through windowRows.
        scripts.projectedOffset = 1;
        Manager::Models models;
        // The bare decoder and the batched joint are always installed; only the drain's model
        // varies with drainLayout.
        models.decoder = scripts.decoder(decoderFaults);
        models.jointNoEncProjBatched = scripts.batchedJoint(window, jointFaults, logitsType, strided);
        switch (drainLayout) {
            case Drain::merged:
                models.decoderJoint = scripts.merged();
                break;
            case Drain::split:
                models.joint = scripts.joint();
                break;
            case Drain::argmax:
                models.decoderJointArgmax = scripts.argmaxFused();
                break;
            case Drain::projected:
                models.decoderJointNoEncProj = scripts.projectedFused(640);
                break;
        }
        manager.installModels(std::move(models), testConfig(), testTokenizer());
        // Partial texts are recorded for counting: two are expected for two chunks with tokens,
        // and none when every frame is blank.
        manager.setPartialCallback([this](const std::string& text) { partials.push_back(text); });
    }

    void decode(std::int64_t frames, MLMultiArrayDataType projectedType = MLMultiArrayDataType::Float32) {
        // The plan is given in absolute frames, so the scripts learn where this chunk starts
        // before it is decoded; without this, a second chunk would replay the first chunk's
        // emissions.
        scripts.frameBase = manager.streamState().absoluteFrameBase;
        manager.decodeChunk(encoderOutput(frames), projectedOutput(frames, 640, 1, projectedType), {},
                            platform::uptimeNanoseconds());
    }

    std::vector<std::int64_t> tokens() const { return manager.streamState().accumulatedTokenIds; }
    std::int64_t calls(const std::string& model) const {
        // Counts the recorded calls made to one model name.
        return std::count_if(scripts.calls.begin(), scripts.calls.end(),
                             [&](const Call& c) { return c.model == model; });
    }

    ScriptedLayouts scripts;
    Manager manager;
    std::vector<std::string> partials;
};

// The per-frame loop over the same plan, for comparison.
std::vector<std::int64_t> greedyTokens(const std::vector<Emission>& plan, const std::vector<std::int64_t>& chunks) {
    ScriptedLayouts scripts(plan);
    Manager manager;
    // Only a merged decoder_joint is installed and no projected output is passed, so decodeChunk
    // takes the per-frame loop and gives the reference tokens.
    manager.installModels({.decoderJoint = scripts.merged()}, testConfig(), testTokenizer());
    for (const auto frames : chunks) {
        scripts.frameBase = manager.streamState().absoluteFrameBase;
        manager.decodeChunk(encoderOutput(frames), nullptr, {}, platform::uptimeNanoseconds());
    }
    return manager.streamState().accumulatedTokenIds;
}

TEST(MultilingualSpeculativeDecode, GivesTheTokensOfThePerFrameLoop) {
    // Emissions are (frame, token) pairs. Several at one frame come out in order, as with tokens 3
    // and 4 at frame 0 and 1 and 2 at frame 10.
    const std::vector<Emission> plan{{0, 3}, {0, 4}, {2, 5}, {3, 6}, {3, tagEn}, {5, 7}, {9, 8}, {10, 1}, {10, 2}};
    const auto expected = greedyTokens(plan, {6, 5});
    // tagEn stays in the token list and is what makes detectedLanguage report en below.
    ASSERT_EQ(expected, (std::vector<std::int64_t>{3, 4, 5, 6, tagEn, 7, 8, 1, 2}));
    for (const auto drainLayout : {Speculative::Drain::merged, Speculative::Drain::split, Speculative::Drain::argmax,
                                   Speculative::Drain::projected}) {
        // A window of 1 is a single frame. A window of 8 is wider than both the 6- and 5-frame
        // chunks, so each of those chunks fits in one padded window.
        for (const std::int64_t window : {1, 4, 8}) {
            SCOPED_TRACE("drain " + std::to_string(static_cast<int>(drainLayout)) + ", window " +
                         std::to_string(window));
            Speculative s(plan, window, drainLayout);
            s.decode(6);
            s.decode(5);
            EXPECT_EQ(s.tokens(), expected);
            const auto state = s.manager.streamState();
            EXPECT_EQ(state.lastToken, 2);
            // The scripted hidden state's first value ends equal to the nine tokens, so the
            // decoder state advanced once per emitted token in every layout and window.
            EXPECT_EQ(ct::values(*state.hState)[0], static_cast<float>(expected.size()));
            // Two chunks of 6 and 5 frames put the next chunk at frame 11.
            EXPECT_EQ(state.absoluteFrameBase, 11);
            EXPECT_EQ(s.manager.detectedLanguage(), "en");
            EXPECT_EQ(s.manager.specWindowsTotal(),
                      s.manager.specWindowsAllBlank() + s.manager.specWindowsHitNonBlank());
            // The last token is at frame 10, and at 0.08 s per frame it starts at 0.8 s.
            EXPECT_EQ(s.manager.getTokenTimings().back().startTime, 10 * 0.08);
            EXPECT_EQ(s.partials.size(), 2u);
        }
    }
}

TEST(MultilingualSpeculativeDecode, BlankWindowsAreSkippedWholeAndPaddingIsNeverScanned) {
    Speculative s({}, 4);
    s.decode(10);  // windows of 4, 4 and 2 frames
    EXPECT_TRUE(s.tokens().empty());
    EXPECT_EQ(s.manager.specWindowsTotal(), 3);
    EXPECT_EQ(s.manager.specWindowsAllBlank(), 3);
    EXPECT_EQ(s.manager.specWindowsHitNonBlank(), 0);
    EXPECT_EQ(s.calls("decoder"), 3);  // one predictor call per window, with the same input
    // Nothing was emitted, so every call saw blank as the last token.
    for (const auto& call : s.scripts.calls) EXPECT_EQ(call.lastToken, blank);
    ASSERT_EQ(s.scripts.windowRows.size(), 3u);
    EXPECT_EQ(s.scripts.windowRows[0], (std::vector<float>{1, 2, 3, 4}));
    EXPECT_EQ(s.scripts.windowRows[2], (std::vector<float>{9, 10, 0, 0}));  // the zero rows answer token 9
    EXPECT_EQ(s.manager.streamState().lastToken, blank);
    EXPECT_TRUE(s.partials.empty());

    // T below K: one window.
    Speculative short_({}, 8);
    short_.decode(3);
    EXPECT_EQ(short_.manager.specWindowsTotal(), 1);
    EXPECT_TRUE(short_.tokens().empty());

    // T = 0: no model call.
    Speculative none({}, 4);
    none.decode(0);
    EXPECT_TRUE(none.scripts.calls.empty());
    // The empty chunk still counts as processed.
    EXPECT_EQ(none.manager.streamState().processedChunks, 1);
}

TEST(MultilingualSpeculativeDecode, AHitRestartsTheWindowsAfterItsFrame) {
    // Hits at row 0 of the first window and at the last frame.
    Speculative s({{0, 3}, {5, 4}}, 4, Speculative::Drain::merged);
    s.decode(6);
    EXPECT_EQ(s.tokens(), (std::vector<std::int64_t>{3, 4}));
    ASSERT_EQ(s.scripts.windowRows.size(), 3u);
    EXPECT_EQ(s.scripts.windowRows[0], (std::vector<float>{1, 2, 3, 4}));  // hit at row 0 (frame 0)
    EXPECT_EQ(s.scripts.windowRows[1], (std::vector<float>{2, 3, 4, 5}));  // frames 1-4, all blank
    EXPECT_EQ(s.scripts.windowRows[2], (std::vector<float>{6, 0, 0, 0}));  // frame 5, a hit; then the drain
    // The first and last windows hit and the middle one is all blank, which adds up to the three
    // windows made.
    EXPECT_EQ(s.manager.specWindowsHitNonBlank(), 2);
    EXPECT_EQ(s.manager.specWindowsAllBlank(), 1);
    // The drain's steps at frames 0 and 5, each answering blank at once.
    std::vector<std::int64_t> drainFrames;
    for (const auto& call : s.scripts.calls) {
        if (call.model == "decoder_joint") drainFrames.push_back(call.frame);
    }
    EXPECT_EQ(drainFrames, (std::vector<std::int64_t>{0, 5}));
}

// Twelve emissions are planned at frame 1: tokens 0 to 9, then 0 and 1 again. Only ten come out,
// one from the window and nine from drain steps, so the last two are never emitted.
TEST(MultilingualSpeculativeDecode, AFrameGivesTheWindowsTokenAndNineDrainedOnes) {
    std::vector<Emission> plan;
    for (int i = 0; i < 12; ++i) plan.push_back({1, i % 10});
    for (const auto drainLayout : {Speculative::Drain::merged, Speculative::Drain::split}) {
        Speculative s(plan, 4, drainLayout);
        s.decode(3);
        EXPECT_EQ(s.tokens(), (std::vector<std::int64_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
        // The nine drain steps go to decoder_joint when merged, or to the bare joint when split.
        EXPECT_EQ(s.calls(drainLayout == Speculative::Drain::merged ? "decoder_joint" : "joint"), 9);
        const auto timings = s.manager.getTokenTimings();
        // Every token comes from frame 1, so all start at 0.08 s.
        for (const auto& timing : timings) EXPECT_EQ(timing.startTime, 0.08);
    }
}

TEST(MultilingualSpeculativeDecode, HalfPrecisionInputsAndStridedLogitsChooseAlike) {
    const std::vector<Emission> plan{{1, 3}, {4, 5}, {4, 6}};
    for (const auto type : {MLMultiArrayDataType::Float32, MLMultiArrayDataType::Float16}) {
        for (const bool strided : {false, true}) {
            SCOPED_TRACE(std::string(type == MLMultiArrayDataType::Float16 ? "float16" : "float32") +
                         (strided ? " strided" : ""));
            Speculative s(plan, 4, Speculative::Drain::merged, {}, {}, type, strided);
            // The projected output is given in the same element type as the joint's inputs, so the
            // float16 path is exercised end to end.
            s.decode(6, type);
            EXPECT_EQ(s.tokens(), (std::vector<std::int64_t>{3, 5, 6}));
            EXPECT_EQ(s.scripts.windowRows[0], (std::vector<float>{1, 2, 3, 4}));
        }
    }
}

TEST(MultilingualSpeculativeDecode, TheWindowBufferIsKeptWhileItsWidthStays) {
    Speculative s({}, 4);
    // Nine frames then three give windows of 4, 4 and 1, then 3: four batched calls, all expected
    // to reuse one input buffer.
    s.decode(9);
    s.decode(3);
    ASSERT_EQ(s.scripts.windowInputs.size(), 4u);
    for (const auto& input : s.scripts.windowInputs) EXPECT_EQ(input, s.scripts.windowInputs.front());

    // A batched joint of another width: a new buffer.
    ScriptedLayouts other({});
    other.projectedOffset = 1;
    s.manager.installModels(
        {.decoder = other.decoder(), .decoderJoint = other.merged(), .jointNoEncProjBatched = other.batchedJoint(2)},
        testConfig(), testTokenizer());
    EXPECT_EQ(s.manager.jointNoEncProjBatchedK(), 2);
    s.manager.decodeChunk(encoderOutput(2), projectedOutput(2, 640, 1), {}, platform::uptimeNanoseconds());
    ASSERT_EQ(other.windowInputs.size(), 1u);
    EXPECT_NE(other.windowInputs.front(), s.scripts.windowInputs.front());
    EXPECT_EQ(other.windowInputs.front()->shape(), (std::vector<std::int64_t>{1, 2, 640}));
}

TEST(MultilingualSpeculativeDecode, TheLoopDecodesWhenTheWindowIsOffOrDoesNotFit) {
    const std::vector<Emission> plan{{1, 3}};
    // The variable turns the window off for 0, false in either case, and No, so the loop decodes
    // and no window is counted. The values in the second loop leave it on.
    for (const char* value : {"0", "false", "FALSE", "No"}) {
        ::setenv("SONARIC_ENABLE_SMART_SPECULATIVE", value, 1);
        Speculative s(plan, 4);
        s.decode(3);
        EXPECT_EQ(s.tokens(), (std::vector<std::int64_t>{3})) << value;
        EXPECT_EQ(s.calls("joint_noencproj_batched"), 0) << value;
        EXPECT_EQ(s.manager.specWindowsTotal(), 0) << value;
    }
    for (const char* value : {"", "1", "yes", "off"}) {
        ::setenv("SONARIC_ENABLE_SMART_SPECULATIVE", value, 1);
        Speculative s(plan, 4);
        s.decode(3);
        EXPECT_EQ(s.calls("joint_noencproj_batched"), 2) << value;  // a hit at frame 1, then frame 2
    }
    ::unsetenv("SONARIC_ENABLE_SMART_SPECULATIVE");

    // A projected output of another width than 640 (and none at all) goes to the loop.
    Speculative narrow(plan, 4);
    narrow.manager.decodeChunk(encoderOutput(3), projectedOutput(3, 320, 1), {}, platform::uptimeNanoseconds());
    EXPECT_EQ(narrow.tokens(), (std::vector<std::int64_t>{3}));
    EXPECT_EQ(narrow.calls("joint_noencproj_batched"), 0);
    narrow.manager.decodeChunk(encoderOutput(3), nullptr, {}, platform::uptimeNanoseconds());
    EXPECT_EQ(narrow.calls("joint_noencproj_batched"), 0);
    // With a null second argument the check answers false, even for a 640-wide projected output.
    EXPECT_FALSE(Manager::speculativeDecodeFits(projectedOutput(3, 640), nullptr, 4));
}

// A failure in the predictor or the batched joint leaves no tokens. A drain failure keeps token 3,
// which the window emitted at frame 1 before the drain failed on the way to token 4. In both cases
// lastToken and processedChunks keep their values from before the chunk.
TEST(MultilingualSpeculativeDecode, FailuresNameTheCallAndKeepTheTokensEmitted) {
    struct Case {
        const char* name;
        Faults decoderFaults, jointFaults;
        Speculative::Drain drain;
        Faults drainFaults;
        const char* message;
        std::vector<std::int64_t> tokens;
    };
    const Case cases[] = {
        {"decoder without decoder_out",
         {{"decoder_out"}},
         {},
         Speculative::Drain::merged,
         {},
         "Speculative decoder failed",
         {}},
        {"decoder without h_out", {{"h_out"}}, {}, Speculative::Drain::merged, {}, "Speculative decoder failed", {}},
        {"batched joint without logits",
         {},
         {{"logits"}},
         Speculative::Drain::merged,
         {},
         "Speculative joint_noencproj_batched failed",
         {}},
        {"empty batched logits",
         {},
         {{}, true},
         Speculative::Drain::merged,
         {},
         "Speculative joint_noencproj_batched failed",
         {}},
        {"drain B1 without logits", {}, {}, Speculative::Drain::merged, {{"logits"}}, "Drain B1 failed", {3}},
        {"drain B2 without token_id", {}, {}, Speculative::Drain::argmax, {{"token_id"}}, "Drain B2 failed", {3}},
        {"drain B2 empty token_id", {}, {}, Speculative::Drain::argmax, {{}, true}, "Drain B2 failed", {3}},
        {"drain B3+B1 without c_out", {}, {}, Speculative::Drain::projected, {{"c_out"}}, "Drain B3+B1 failed", {3}},
        {"drain joint without logits", {}, {}, Speculative::Drain::split, {{"logits"}}, "Drain joint failed", {3}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Both planned tokens sit at frame 1, so the window hits there and the drain is needed for
        // the second token.
        ScriptedLayouts scripts({{1, 3}, {1, 4}});
        scripts.projectedOffset = 1;
        Manager::Models models;
        models.decoder = scripts.decoder(c.decoderFaults);
        models.jointNoEncProjBatched = scripts.batchedJoint(4, c.jointFaults);
        switch (c.drain) {
            case Speculative::Drain::merged:
                models.decoderJoint = scripts.merged(c.drainFaults);
                break;
            case Speculative::Drain::split:
                models.joint = scripts.joint(c.drainFaults);
                break;
            case Speculative::Drain::argmax:
                models.decoderJointArgmax = scripts.argmaxFused(c.drainFaults);
                break;
            case Speculative::Drain::projected:
                models.decoderJointNoEncProj = scripts.projectedFused(640, c.drainFaults);
                break;
        }
        Manager manager;
        manager.installModels(std::move(models), testConfig(), testTokenizer());
        try {
            manager.decodeChunk(encoderOutput(3), projectedOutput(3, 640, 1), {}, platform::uptimeNanoseconds());
            FAIL() << "no error";
        } catch (const ASRError& error) {
            EXPECT_EQ(error.message(), c.message);
        }
        const auto state = manager.streamState();
        EXPECT_EQ(state.accumulatedTokenIds, c.tokens);
        EXPECT_EQ(state.lastToken, blank);  // the chunk's state is not written back
        EXPECT_EQ(state.processedChunks, 0);
    }

    // The drain without a joint for its split layout fails with the joint's message instead of
    // calling a missing model.
    ScriptedLayouts scripts({{1, 3}, {1, 4}});
    scripts.projectedOffset = 1;
    Manager manager;
    manager.installModels({.decoder = scripts.decoder(), .jointNoEncProjBatched = scripts.batchedJoint(4)},
                          testConfig(), testTokenizer());
    try {
        manager.decodeChunk(encoderOutput(3), projectedOutput(3, 640, 1), {}, platform::uptimeNanoseconds());
        FAIL() << "no error";
    } catch (const ASRError& error) {
        EXPECT_EQ(error.message(), "Drain joint failed");
    }
}

}  // namespace
}  // namespace sonaric
