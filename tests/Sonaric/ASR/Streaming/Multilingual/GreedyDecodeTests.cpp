// The greedy transducer decode of one chunk in each step-model layout, the bookkeeping of emitted
// tokens and the chunk's completion, on scripted models.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>

#include "Platform/Concurrency/Task.hpp"
#include "Platform/Foundation/Clocks.hpp"
#include "Sonaric/ASRShared/ASRError.hpp"
#include "tests/Sonaric/ASR/Streaming/Multilingual/ScriptedMultilingual.hpp"

namespace sonaric {
namespace {

using namespace multilingual_testing;
using Manager = StreamingNemotronMultilingualAsrManager;

// The four decode paths; each fills a different slot of Manager::Models in the fixture.
enum class Layout { projectedFused, argmaxFused, merged, split };

// Labels used only in test traces.
const char* name(Layout layout) {
    switch (layout) {
        case Layout::projectedFused:
            return "B3+B1";
        case Layout::argmaxFused:
            return "B2";
        case Layout::merged:
            return "B1";
        case Layout::split:
            return "split";
    }
    // Reached only for a value outside the enumerators.
    return "";
}

struct Fixture {
    // Builds scripted models for one layout from an emission plan and installs them with the test
    // config and tokenizer. The partial texts the manager reports are collected in order.
    explicit Fixture(std::vector<Emission> plan, Layout layout, Faults faults = {}, std::int64_t projectedWidth = 640)
        : scripts(std::move(plan)), layout(layout), projectedWidth(projectedWidth) {
        Manager::Models models;
        switch (layout) {
            case Layout::projectedFused:
                models.decoderJointNoEncProj = scripts.projectedFused(projectedWidth, faults);
                break;
            case Layout::argmaxFused:
                models.decoderJointArgmax = scripts.argmaxFused(faults);
                break;
            case Layout::merged:
                models.decoderJoint = scripts.merged(faults);
                break;
            case Layout::split:
                // The decoder gets the faults except when they omit "logits". The joint gets them
                // only when they omit "logits" or ask for an empty answer.
                models.decoder = scripts.decoder(faults.omitted.contains("logits") ? Faults{} : faults);
                models.joint =
                    scripts.joint(faults.omitted.contains("logits") || faults.emptyAnswer ? faults : Faults{});
                break;
        }
        manager.installModels(std::move(models), testConfig(), testTokenizer());
        manager.setPartialCallback([this](const std::string& text) { partials.push_back(text); });
    }

    // Decodes a chunk of `frames` encoder frames.
    void decode(std::int64_t frames, Manager::PrefetchTask prefetch = {}) {
        // Plan frames are absolute, so the scripts learn where this chunk starts in the stream
        // before it is decoded.
        scripts.frameBase = manager.streamState().absoluteFrameBase;
        // Only the projected-fused layout takes a projected encoder output; the others get
        // nullptr.
        manager.decodeChunk(encoderOutput(frames),
                            layout == Layout::projectedFused ? projectedOutput(frames, projectedWidth) : nullptr,
                            std::move(prefetch), platform::uptimeNanoseconds());
    }

    std::vector<std::int64_t> tokens() const { return manager.streamState().accumulatedTokenIds; }

    ScriptedLayouts scripts;
    Layout layout;
    std::int64_t projectedWidth;
    Manager manager;
    std::vector<std::string> partials;
};

constexpr Layout allLayouts[] = {Layout::projectedFused, Layout::argmaxFused, Layout::merged, Layout::split};

// Plan entries are {frame, token}. Chunk one covers frames 0 to 3 and emits 3, 4, 5, 6. Chunk two
// covers frames 4 to 6 and emits 7 and 8 at frame 5. Every layout must produce the same tokens,
// feed the same inputs and end in the same state.
TEST(MultilingualGreedyDecode, EveryLayoutDecodesTheSameTokensAndCarriesTheState) {
    const std::vector<Emission> plan{{0, 3}, {0, 4}, {2, 5}, {3, 6}, {5, 7}, {5, 8}};
    for (const auto layout : allLayouts) {
        for (const std::int64_t width : {640, 5}) {  // the preallocated projected frame, and a fresh one
            // Only the projected-fused layout depends on the projected width, so the others run
            // once.
            if (width != 640 && layout != Layout::projectedFused) continue;
            SCOPED_TRACE(std::string(name(layout)) + " width " + std::to_string(width));
            Fixture f(plan, layout, {}, width);
            f.decode(4);
            EXPECT_EQ(f.tokens(), (std::vector<std::int64_t>{3, 4, 5, 6}));
            f.decode(3);  // frames 4-6 of the stream
            EXPECT_EQ(f.tokens(), (std::vector<std::int64_t>{3, 4, 5, 6, 7, 8}));

            const auto state = f.manager.streamState();
            EXPECT_EQ(state.lastToken, 8);
            // Thirteen steps ran but the state reads 6, so a state is adopted only with an
            // emission and never at a blank.
            EXPECT_EQ(coreml::testing::values(*state.hState)[0], 6.0f);  // six adopted states
            EXPECT_EQ(coreml::testing::values(*state.cState)[0], -6.0f);
            // 4 frames plus 3 frames.
            EXPECT_EQ(state.absoluteFrameBase, 7);
            EXPECT_EQ(state.processedChunks, 2);

            // The fed token and state follow the emissions; a blank feeds the same input again.
            std::vector<Call> steps;
            for (const auto& call : f.scripts.calls) {
                if (call.model != "joint") steps.push_back(call);
            }
            // Traced step by step. Frame 0 feeds blank → 3, 3 → 4, 4 → blank. Frame 1 feeds 4 →
            // blank. Frame 2 feeds 4 → 5, 5 → blank. Frame 3 feeds 5 → 6, 6 → blank. Frame 4 feeds
            // 6 → blank. Frame 5 feeds 6 → 7, 7 → 8, 8 → blank. Frame 6 feeds 8 → blank. That is
            // 13 steps.
            const std::vector<std::int64_t> fedTokens{blank, 3, 4, 4, 4, 5, 5, 6, 6, 6, 7, 8, 8};
            ASSERT_EQ(steps.size(), fedTokens.size());
            for (std::size_t i = 0; i < steps.size(); ++i) EXPECT_EQ(steps[i].lastToken, fedTokens[i]) << i;
            // The first step sees no emitted tokens and the last sees all six from both chunks.
            EXPECT_EQ(steps.front().emitted, 0);
            EXPECT_EQ(steps.back().emitted, 6);
            for (const auto& call : f.scripts.calls)
                EXPECT_EQ(call.model.find("wrong"), std::string::npos) << call.model;
            if (layout == Layout::split) {
                // The split layout makes one decoder and one joint call per step, 26 in all.
                EXPECT_EQ(f.scripts.calls.size(), 2 * fedTokens.size());  // the decoder runs at every step
            }
        }
    }
}

// The plan has two language tags and token 18, which the test tokenizer gives no piece. Chunk one
// (frames 0–1) emits 3, tagEn, 18, tagDe and reports "w3". Chunk two (frame 2) emits 4. Chunk
// three emits nothing, so the callback fires only for chunks that emit.
TEST(MultilingualGreedyDecode, TimingsTagsAndThePartialText) {
    const std::vector<Emission> plan{{0, 3}, {0, tagEn}, {1, 18}, {1, tagDe}, {2, 4}};
    Fixture f(plan, Layout::merged);
    f.decode(2);
    ASSERT_EQ(f.partials.size(), 1u);
    EXPECT_EQ(f.partials[0], "w3");
    EXPECT_EQ(f.manager.detectedLanguage(), "en");
    f.decode(1);
    f.decode(2);  // blank only: no callback
    EXPECT_EQ(f.tokens(), (std::vector<std::int64_t>{3, tagEn, 18, tagDe, 4}));
    EXPECT_EQ(f.partials, (std::vector<std::string>{"w3", "w3 w4"}));
    EXPECT_EQ(f.manager.detectedLanguage(), "en");  // the first tag wins

    // Tags get no timing; a token without a piece gets an empty one; frames count across chunks.
    const std::vector<TokenTiming> expected{
        {"\u2581w3", 3, 0.0, 0.08, 1.0f}, {"", 18, 0.08, 0.16, 1.0f}, {"\u2581w4", 4, 2 * 0.08, 2 * 0.08 + 0.08, 1.0f}};
    // Frames last 0.08 s. Token 18 at frame 1 spans 0.08 to 0.16, token 4 at frame 2 spans 0.16 to
    // 0.24, and each has confidence 1.0.
    EXPECT_EQ(f.manager.getTokenTimings(), expected);
    // 2 + 1 + 2 frames.
    EXPECT_EQ(f.manager.streamState().absoluteFrameBase, 5);
    EXPECT_EQ(f.manager.getPartialTranscript(), "w3 w4");
}

// With the base at 100, the emissions at absolute frame 103 fall on the chunk's fourth frame. Both
// get 103 × 0.08 = 8.24 s to 8.32 s.
TEST(MultilingualGreedyDecode, TimingsStartAtTheFrameBase) {
    Fixture f({{103, 3}, {103, 4}}, Layout::argmaxFused);
    f.manager.setAbsoluteFrameBase(100);
    f.decode(5);
    const auto timings = f.manager.getTokenTimings();
    ASSERT_EQ(timings.size(), 2u);
    for (const auto& timing : timings) {  // same frame, same times
        EXPECT_DOUBLE_EQ(timing.startTime, 8.24);
        EXPECT_DOUBLE_EQ(timing.endTime, 8.32);
    }
}

// "<>" detects "" rather than no language, and since the first tag decides, the later tagEn cannot
// replace it. Neither tag gets a timing, yet the callback still fires with empty text because the
// chunk emitted tokens.
TEST(MultilingualGreedyDecode, AnEmptyTagDetectsAnEmptyLanguage) {
    Fixture f({{0, tagEmpty}, {1, tagEn}}, Layout::split);
    f.decode(2);
    EXPECT_EQ(f.manager.detectedLanguage(), "");
    EXPECT_TRUE(f.manager.getTokenTimings().empty());
    EXPECT_EQ(f.partials, (std::vector<std::string>{""}));  // a chunk with tokens, tags only
}

// The plan schedules twelve emissions at frame 0 and token 11 at frame 1, to probe the per-frame
// limit of ten in every layout.
TEST(MultilingualGreedyDecode, TenTokensAtOneFrameThenTheNextFrame) {
    std::vector<Emission> plan;
    for (int i = 0; i < 12; ++i) plan.push_back({0, i % 10});
    plan.push_back({1, 11});
    for (const auto layout : allLayouts) {
        SCOPED_TRACE(name(layout));
        Fixture f(plan, layout);
        f.decode(2);
        // Ten at frame 0, no blank asked for; frame 1 then finds the plan's 11th entry still at frame 0.
        EXPECT_EQ(f.tokens(), (std::vector<std::int64_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
        // In the fused layouts a step is one model call. In the split layout it is one joint call,
        // because the decoder runs alongside and counting both would double the figure.
        std::int64_t atFrame0 = 0;
        for (const auto& call : f.scripts.calls) {
            if (call.model != "joint" && call.model != "decoder" && call.frame == 0) ++atFrame0;
        }
        if (layout == Layout::split) {
            for (const auto& call : f.scripts.calls) {
                if (call.model == "joint" && call.frame == 0) ++atFrame0;
            }
        }
        EXPECT_EQ(atFrame0, 10);
        // Ten states, one adopted per emission.
        EXPECT_EQ(coreml::testing::values(*f.manager.streamState().hState)[0], 10.0f);
    }
}

// A zero-frame chunk still counts as processed but calls no model and reports no text. It keeps
// the frame base, the last token and the very same hState array.
TEST(MultilingualGreedyDecode, AChunkWithoutFramesCompletesWithoutAModelCall) {
    Fixture f({}, Layout::merged);
    const auto before = f.manager.streamState();
    f.decode(0);
    const auto after = f.manager.streamState();
    EXPECT_TRUE(f.scripts.calls.empty());
    EXPECT_TRUE(f.partials.empty());
    EXPECT_EQ(after.processedChunks, 1);
    EXPECT_EQ(after.absoluteFrameBase, 0);
    EXPECT_EQ(after.lastToken, blank);
    EXPECT_EQ(after.hState, before.hState);
}

// The projected-fused model is used only when a projected output is supplied, then the
// argmax-fused one, then the merged one, then the split pair. The last case shows a
// projected-fused model without projected output falling through to split.
TEST(MultilingualGreedyDecode, LayoutPrecedence) {
    ScriptedLayouts scripts({{0, 3}});
    struct Case {
        const char* name;
        bool noEncProj, argmax, merged, split;
        bool projectedOutput;
        const char* expected;  // model answering the first step
    };
    const Case cases[] = {
        {"all, projected output", true, true, true, true, true, "decoder_joint_noencproj"},
        {"all, no projected output", true, true, true, true, false, "decoder_joint_argmax"},
        {"merged and split", false, false, true, true, false, "decoder_joint"},
        {"projected fused only, no projected output", true, false, false, true, false, "decoder"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        scripts.calls.clear();
        Manager manager;
        Manager::Models models;
        if (c.noEncProj) models.decoderJointNoEncProj = scripts.projectedFused(640);
        if (c.argmax) models.decoderJointArgmax = scripts.argmaxFused();
        if (c.merged) models.decoderJoint = scripts.merged();
        if (c.split) {
            models.decoder = scripts.decoder();
            models.joint = scripts.joint();
        }
        manager.installModels(std::move(models), testConfig(), testTokenizer());
        manager.decodeChunk(encoderOutput(1), c.projectedOutput ? projectedOutput(1, 640) : nullptr, {},
                            platform::uptimeNanoseconds());
        ASSERT_FALSE(scripts.calls.empty());
        EXPECT_EQ(scripts.calls.front().model, c.expected);
        EXPECT_EQ(manager.streamState().accumulatedTokenIds, (std::vector<std::int64_t>{3}));
    }

    // With only the projected-fused model and no projected output no path remains, and decodeChunk
    // raises the fixed message.
    Manager bare;
    bare.installModels({.decoderJointNoEncProj = scripts.projectedFused(640)}, testConfig(), testTokenizer());
    try {
        bare.decodeChunk(encoderOutput(1), nullptr, {}, platform::uptimeNanoseconds());
        FAIL() << "decoded without a usable layout";
    } catch (const ASRError& error) {
        EXPECT_EQ(error.message(), "No decode path: need a fused decoder_joint (B1/B3/B2) or bare decoder+joint");
    }
}

// Each fault fails the step with a processingFailed error naming the path; it is either an output
// omitted by name in the braces or, with true, an empty answer. Nothing of the chunk is committed:
// no chunk is counted, the frame base stays 0, the last token blank and the predictor state 0.
// There is no partial text and decNanos stays 0.
TEST(MultilingualGreedyDecode, AFailedStepKeepsTheChunkStartStateAndTheTokensEmitted) {
    struct Case {
        Layout layout;
        Faults faults;
        const char* message;
    };
    const Case cases[] = {
        {Layout::projectedFused, {{"logits"}}, "B3+B1 fused decoder_joint_noencproj failed"},
        {Layout::projectedFused, {{"c_out"}}, "B3+B1 fused decoder_joint_noencproj failed"},
        {Layout::projectedFused, {{}, true}, "B3+B1 fused decoder_joint_noencproj failed"},
        {Layout::argmaxFused, {{"token_id"}}, "Triple-fused decoder_joint_argmax failed"},
        {Layout::argmaxFused, {{"h_out"}}, "Triple-fused decoder_joint_argmax failed"},
        {Layout::argmaxFused, {{}, true}, "Triple-fused decoder_joint_argmax failed"},
        {Layout::merged, {{"logits"}}, "Fused decoder_joint failed"},
        {Layout::merged, {{"h_out"}}, "Fused decoder_joint failed"},
        {Layout::merged, {{}, true}, "Fused decoder_joint failed"},
        {Layout::split, {{"decoder_out"}}, "Decoder failed"},
        {Layout::split, {{"c_out"}}, "Decoder failed"},
        {Layout::split, {{"logits"}}, "Joint failed"},
        {Layout::split, {{}, true}, "Joint failed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(name(c.layout)) + ": " + c.message);
        Fixture f({{0, 3}}, c.layout, c.faults);
        try {
            f.decode(2);
            FAIL() << "no error";
        } catch (const ASRError& error) {
            EXPECT_EQ(error.errorCase(), ASRError::Case::processingFailed);
            EXPECT_EQ(error.message(), c.message);
        }
        const auto after = f.manager.streamState();
        EXPECT_EQ(after.processedChunks, 0);
        EXPECT_EQ(after.absoluteFrameBase, 0);
        EXPECT_EQ(after.lastToken, blank);
        EXPECT_EQ(coreml::testing::values(*after.hState)[0], 0.0f);
        EXPECT_TRUE(f.partials.empty());
        EXPECT_EQ(f.manager.decNanos(), 0u);
    }
}

TEST(MultilingualGreedyDecode, TokensEmittedBeforeAFailureStay) {
    // Token 3 at frame 0, a blank, then the model fails at frame 1: 3 stays with its timing, the
    // predictor state goes back to the chunk's start and no partial text is reported.
    ScriptedLayouts scripts({{0, 3}});
    auto good = scripts.merged();
    int calls = 0;
    auto failing = coreml::testing::makeScriptedModel(good->modelDescription(),
                                                      [&](const coreml::testing::ScriptInputs& in, coreml::MLState*) {
                                                          // The third call throws. Call one emits 3 at frame
                                                          // 0, call two answers blank at frame 0, and call
                                                          // three is frame 1.
                                                          if (calls++ == 2)
                                                              throw ASRError::processingFailed("model broke");
                                                          auto answer = good->prediction(in);
                                                          coreml::testing::ScriptOutputs out;
                                                          for (const auto& name : answer->featureNames())
                                                              out[name] = answer->multiArray(name);
                                                          return out;
                                                      });
    Manager manager;
    manager.installModels({.decoderJoint = failing}, testConfig(), testTokenizer());
    std::vector<std::string> partials;
    manager.setPartialCallback([&](const std::string& text) { partials.push_back(text); });
    EXPECT_THROW(manager.decodeChunk(encoderOutput(2), nullptr, {}, platform::uptimeNanoseconds()), ASRError);
    const auto state = manager.streamState();
    EXPECT_EQ(state.accumulatedTokenIds, (std::vector<std::int64_t>{3}));
    EXPECT_EQ(state.accumulatedTokenTimings.size(), 1u);
    // 3 stays in the token list while lastToken returns to blank and the predictor state to the
    // chunk's start.
    EXPECT_EQ(state.lastToken, blank);
    EXPECT_EQ(coreml::testing::values(*state.hState)[0], 0.0f);
    EXPECT_EQ(state.processedChunks, 0);
    EXPECT_TRUE(partials.empty());
}

// On success the prefetch's six arrays are stored, in order, as prefetchedEncoded,
// prefetchedEncoderProj, cacheChannel, cacheTime, cacheLen and melCache. The marker values 1 to 6
// show each lands in its own field.
TEST(MultilingualGreedyDecode, ThePrefetchIsStoredAtCompletionOrCancelledOnFailure) {
    const auto marker = [](float value) { return coreml::testing::floatArray({1}, {value}); };
    {
        Fixture f({{0, 3}}, Layout::argmaxFused);
        Manager::PrefetchTask prefetch([&] {
            return std::optional<Manager::PrefetchedEncoderOutput>(
                Manager::PrefetchedEncoderOutput{marker(1), marker(2), marker(3), marker(4), marker(5), marker(6)});
        });
        f.decode(1, prefetch);
        const auto state = f.manager.streamState();
        EXPECT_EQ(coreml::testing::values(*state.prefetchedEncoded), std::vector<float>{1});
        EXPECT_EQ(coreml::testing::values(*state.prefetchedEncoderProj), std::vector<float>{2});
        EXPECT_EQ(coreml::testing::values(*state.cacheChannel), std::vector<float>{3});
        EXPECT_EQ(coreml::testing::values(*state.cacheTime), std::vector<float>{4});
        EXPECT_EQ(coreml::testing::values(*state.cacheLen), std::vector<float>{5});
        EXPECT_EQ(coreml::testing::values(*state.melCache), std::vector<float>{6});
        EXPECT_EQ(state.processedChunks, 1);
    }
    {
        // A prefetch that answers nothing leaves the caches alone.
        Fixture f({}, Layout::argmaxFused);
        const auto caches = f.manager.streamState().cacheChannel;
        f.decode(1, Manager::PrefetchTask([] { return std::optional<Manager::PrefetchedEncoderOutput>(); }));
        // The same array object, not just equal contents.
        EXPECT_EQ(f.manager.streamState().cacheChannel, caches);
    }
    {
        // A failing prefetch fails the chunk after its tokens, state and callback took effect.
        Fixture f({{0, 3}}, Layout::argmaxFused);
        Manager::PrefetchTask prefetch(
            []() -> std::optional<Manager::PrefetchedEncoderOutput> { throw ASRError::processingFailed("prefetch"); });
        // The tokens, lastToken and partial callback have already taken effect, but
        // processedChunks and the frame base are not advanced. The prefetch result is taken after
        // decoding and before the chunk completes.
        EXPECT_THROW(f.decode(1, prefetch), ASRError);
        const auto state = f.manager.streamState();
        EXPECT_EQ(state.accumulatedTokenIds, (std::vector<std::int64_t>{3}));
        EXPECT_EQ(state.lastToken, 3);
        EXPECT_EQ(f.partials, (std::vector<std::string>{"w3"}));
        EXPECT_EQ(state.processedChunks, 0);
        EXPECT_EQ(state.absoluteFrameBase, 0);
    }
    {
        // A failing decode cancels the prefetch and returns only once it has ended.
        Fixture f({{0, 3}}, Layout::merged, {{"logits"}});
        std::atomic<bool> ended = false;
        // The task spins until cancelled, so it can only end once the failing decode cancels it.
        // ended being true after the throw shows decodeChunk waited for it.
        Manager::PrefetchTask prefetch([&]() -> std::optional<Manager::PrefetchedEncoderOutput> {
            while (!platform::Task<>::isCancelled()) platform::Task<>::yield();
            ended = true;
            return std::nullopt;
        });
        EXPECT_THROW(f.decode(1, prefetch), ASRError);
        EXPECT_TRUE(ended);
        EXPECT_TRUE(prefetch.isFinished());
    }
}

// There are four steps: emit 3, blank at frame 0, emit 4, blank at frame 1. With preallocation on,
// the model receives the same token array at all four; with it off each step gets a new array.
TEST(MultilingualGreedyDecode, TheTokenArraysAreReusedUnlessPreallocationIsOff) {
    for (const bool off : {false, true}) {
        SCOPED_TRACE(off ? "off" : "on");
        if (off) {
            ::setenv("SONARIC_DISABLE_TOKEN_PREALLOC", "", 1);
        } else {
            ::unsetenv("SONARIC_DISABLE_TOKEN_PREALLOC");
        }
        // Held, so that a freed array's address cannot come back as a "new" one.
        std::vector<std::shared_ptr<coreml::MLMultiArray>> tokenArrays;
        ScriptedLayouts scripts({{0, 3}, {1, 4}});
        auto inner = scripts.argmaxFused();
        auto spy = coreml::testing::makeScriptedModel(inner->modelDescription(),
                                                      [&](const coreml::testing::ScriptInputs& in, coreml::MLState*) {
                                                          tokenArrays.push_back(in.multiArray("token"));
                                                          auto answer = inner->prediction(in);
                                                          coreml::testing::ScriptOutputs out;
                                                          for (const auto& n : answer->featureNames())
                                                              out[n] = answer->multiArray(n);
                                                          return out;
                                                      });
        Manager manager;
        manager.installModels({.decoderJointArgmax = spy}, testConfig(), testTokenizer());
        manager.decodeChunk(encoderOutput(2), nullptr, {}, platform::uptimeNanoseconds());
        EXPECT_EQ(manager.streamState().accumulatedTokenIds, (std::vector<std::int64_t>{3, 4}));
        ASSERT_EQ(tokenArrays.size(), 4u);
        const auto distinct =
            std::set<std::shared_ptr<coreml::MLMultiArray>>(tokenArrays.begin(), tokenArrays.end()).size();
        EXPECT_EQ(distinct, off ? 4u : 1u);
    }
    ::unsetenv("SONARIC_DISABLE_TOKEN_PREALLOC");
}

// Without installed models decodeChunk raises notInitialized. Once models are installed, a
// one-dimensional encoder output is still refused with an ASRError.
TEST(MultilingualGreedyDecode, NotReadyWithoutTokenizerOrPredictorState) {
    Manager manager;
    try {
        manager.decodeChunk(encoderOutput(1), nullptr, {}, platform::uptimeNanoseconds());
        FAIL();
    } catch (const ASRError& error) {
        EXPECT_EQ(error.errorCase(), ASRError::Case::notInitialized);
    }
    ScriptedLayouts scripts({});
    manager.installModels({.decoderJoint = scripts.merged()}, testConfig(), testTokenizer());
    EXPECT_THROW(
        manager.decodeChunk(coreml::testing::floatArray({4}, {0, 0, 0, 0}), nullptr, {}, platform::uptimeNanoseconds()),
        ASRError);
}

}  // namespace
}  // namespace sonaric
