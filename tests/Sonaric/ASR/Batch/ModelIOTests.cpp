// The decoder state, the checked model I/O (encoder frame view, predictor output preparation,
// joint outputs) and the token language filter.

#include <gtest/gtest.h>

#include <cmath>

#include "Sonaric/ASR/Batch/TokenLanguageFilter.hpp"
#include "Sonaric/ASRShared/ASRError.hpp"
#include "Sonaric/ASRShared/TdtModelIO.hpp"
#include "Sonaric/Core/ANEMemoryUtils.hpp"
#include "tests/Sonaric/ASR/Batch/ScriptedTransducer.hpp"

using namespace sonaric;
using coreml::testing::floatArray;
using coreml::testing::int32Array;

namespace {

const std::string wordMarker = "\xE2\x96\x81";

// Returns the ASRError's message, or "no error" when run completes. Exceptions of other types are
// not caught.
std::string failureOf(const std::function<void()>& run) {
    try {
        run();
    } catch (const ASRError& error) {
        return error.message();
    }
    return "no error";
}

// A Float32 array of the given shape, for checks that depend only on shape and type.
std::shared_ptr<coreml::MLMultiArray> zeros(std::vector<std::int64_t> shape) {
    return std::make_shared<coreml::MLMultiArray>(std::move(shape), coreml::MLMultiArrayDataType::Float32);
}

// A state holds layers×1×640 arrays and starts with no token, jump or predictor output. copying
// deep-copies the arrays, keeps token and jump, and drops the predictor output. A plain copy
// shares the arrays. Zero layers throws, and make reports failure with a fixed prefix.
TEST(TdtDecoderStateTests, FreshStatesAreZeroAndCopiesIndependent) {
    TdtDecoderState state(2);
    EXPECT_EQ(state.hiddenState->shape(), (std::vector<std::int64_t>{2, 1, 640}));
    for (float v : coreml::testing::values(*state.cellState)) EXPECT_EQ(v, 0.0f);
    EXPECT_FALSE(state.lastToken || state.timeJump || state.predictorOutput);

    state.lastToken = 9;
    state.timeJump = 2;
    state.predictorOutput = zeros({1, 1, 640});
    TdtDecoderState copy = TdtDecoderState::copying(state);
    EXPECT_EQ(copy.lastToken, 9);
    EXPECT_EQ(copy.timeJump, 2);
    EXPECT_EQ(copy.predictorOutput, nullptr);
    copy.hiddenState->set(5, 1.5f);
    EXPECT_EQ(state.hiddenState->get(5).floatValue(), 0.0f);
    TdtDecoderState shared = state;  // a plain copy shares the arrays
    shared.hiddenState->set(5, 2.5f);
    EXPECT_EQ(state.hiddenState->get(5).floatValue(), 2.5f);

    EXPECT_THROW(TdtDecoderState(0), ASRError);
    try {
        TdtDecoderState::make(-1);
        FAIL();
    } catch (const std::exception& error) {
        EXPECT_EQ(std::string(error.what()).rfind("Failed to allocate decoder state: ", 0), 0u);
    }
}

TEST(EncoderFrameViewTests, LayoutsAndMalformedOutputs) {
    // The hidden axis is the dimension equal to the hidden size, and count is the smaller of the
    // valid length and the time extent. Here {1,1024,188} with 500 gives axis 1 and count 188.
    // Time-first {1,188,1024} with 100 gives axis 2 and count 100.
    const EncoderFrameView channelsFirst(zeros({1, 1024, 188}), 500, 1024);
    EXPECT_EQ(channelsFirst.hiddenAxis, 1);
    EXPECT_EQ(channelsFirst.timeAxis, 2);
    EXPECT_EQ(channelsFirst.count, 188);
    const EncoderFrameView timeFirst(zeros({1, 188, 1024}), 100, 1024);
    EXPECT_EQ(timeFirst.hiddenAxis, 2);
    EXPECT_EQ(timeFirst.count, 100);
    // When both dimensions equal the hidden size, axis 1 is taken.
    EXPECT_EQ(EncoderFrameView(zeros({1, 1024, 1024}), 5, 1024).hiddenAxis, 1);

    EXPECT_EQ(failureOf([] {
                  EncoderFrameView(zeros({1, 1024}), 5, 1024);
              }),
              "Invalid encoder output shape: [1, 1024]");
    EXPECT_EQ(failureOf([] { EncoderFrameView(zeros({2, 1024, 10}), 5, 1024); }), "Unsupported batch dimension: 2");
    EXPECT_EQ(failureOf([] {
                  EncoderFrameView(zeros({1, 512, 10}), 5, 1024);
              }),
              "Encoder hidden size mismatch: [1, 512, 10], expected 1024");
    EXPECT_EQ(failureOf([] { EncoderFrameView(zeros({1, 4, 10}), 0, 4); }), "Encoder output has no frames");
    EXPECT_EQ(failureOf([] {
                  EncoderFrameView(std::make_shared<coreml::MLMultiArray>(std::vector<std::int64_t>{1, 4, 2},
                                                                          coreml::MLMultiArrayDataType::Float16),
                                   2, 4);
              }),
              "Unsupported encoder output type: Float16");

    // Frame 1 of a [1, 3, 2] output ({0, 1}, {2, 3}, {4, 5} by hidden row) into a stride-2 buffer.
    const EncoderFrameView view(floatArray({1, 3, 2}, {0, 1, 2, 3, 4, 5}), 2, 3);
    // Untouched slots keep -1, which shows the stride gaps.
    float destination[6] = {-1, -1, -1, -1, -1, -1};
    // Frame 1 takes column 1 of each hidden row (1, 3, 5) into slots 0, 2 and 4.
    view.copyFrame(1, destination, 2);
    EXPECT_EQ(std::vector<float>(destination, destination + 6), (std::vector<float>{1, -1, 3, -1, 5, -1}));
    // Index 2 equals the count of 2, so it is out of range.
    EXPECT_EQ(failureOf([&] { view.copyFrame(2, destination, 1); }), "Encoder frame index out of range: 2");
    EXPECT_EQ(failureOf([&] { view.copyFrame(-1, destination, 1); }), "Encoder frame index out of range: -1");
    // A stride of 2^40 is rejected before any copy.
    EXPECT_EQ(failureOf([&] { view.copyFrame(0, destination, std::int64_t{1} << 40); }),
              "Destination stride exceeds supported range");
}

// Both projection layouts fill the supplied padded step, and the step itself is returned. With a
// null step, a new array holds the same values. Wrong rank, batch, time or hidden size is
// rejected, and so is a step not shaped 1×640×1.
TEST(PrepareDecoderStepTests, BothLayoutsFillThePaddedStep) {
    std::vector<float> values(640);
    for (int i = 0; i < 640; ++i) values[static_cast<std::size_t>(i)] = static_cast<float>(i);
    auto step = ANEMemoryUtils::createAlignedArray({1, 640, 1}, coreml::MLMultiArrayDataType::Float32, true);
    for (const auto& shape : {std::vector<std::int64_t>{1, 640, 1}, std::vector<std::int64_t>{1, 1, 640}}) {
        auto filled = prepareDecoderStep(*floatArray(shape, values), step);
        EXPECT_EQ(filled, step);
        EXPECT_EQ(coreml::testing::values(*filled), values);
    }
    EXPECT_EQ(coreml::testing::values(*prepareDecoderStep(*floatArray({1, 1, 640}, values), nullptr)), values);
    EXPECT_EQ(failureOf([&] {
                  prepareDecoderStep(*zeros({1, 2, 640}), step);
              }),
              "Decoder projection time axis must be 1: [1, 2, 640]");
    EXPECT_EQ(failureOf([&] {
                  prepareDecoderStep(*zeros({1, 640}), step);
              }),
              "Invalid decoder projection rank: [1, 640]");
    EXPECT_EQ(failureOf([&] {
                  prepareDecoderStep(*zeros({3, 1, 640}), step);
              }),
              "Unsupported decoder batch dimension: 3");
    EXPECT_EQ(failureOf([&] {
                  prepareDecoderStep(*zeros({1, 1, 320}), step);
              }),
              "Decoder projection hidden size mismatch: [1, 1, 320]");
    EXPECT_EQ(failureOf([&] {
                  prepareDecoderStep(*zeros({1, 1, 640}), zeros({1, 1, 640}));
              }),
              "Prepared decoder step shape mismatch: 1x1x640");
}

// float32OutputValues returns nothing for an absent name and throws for an Int32 array.
// int32OutputValues widens ids to 64 bits.
TEST(JointOutputTests, TopKPairsAreCheckedWhenAsked) {
    const auto provider = [](std::map<std::string, std::shared_ptr<coreml::MLMultiArray>> arrays) {
        return coreml::MLDictionaryFeatureProvider(arrays);
    };
    const auto ids = provider({{"top_k_ids", int32Array({3}, {4, 5, 6})}});
    EXPECT_EQ(int32OutputValues("top_k_ids", ids), (std::vector<std::int64_t>{4, 5, 6}));
    EXPECT_FALSE(float32OutputValues("top_k_logits", ids));
    EXPECT_EQ(failureOf([&] { float32OutputValues("top_k_ids", ids); }), "Expected Float32 for top_k_ids, got 131104");

    // Through a scripted joint: ids without logits, and lengths that differ.
    asrtest::ScriptedTransducer transducer;
    transducer.topK = true;
    // The rule gives five top-K ids but only four logits, so only a run that asks for top-K hits
    // the mismatch.
    transducer.rule = [](std::int64_t, std::int64_t) {
        return asrtest::JointAnswer{1, 0.5f, 1, {1, 2, 3, 4, 5}, {0.1f, 0.2f, 0.3f, 0.4f}};
    };
    const auto joint = transducer.joint();
    const EncoderFrameView frames(transducer.encoderOutput(3), 3, transducer.hidden);
    auto encoderStep = ANEMemoryUtils::createAlignedArray({1, 4, 1}, coreml::MLMultiArrayDataType::Float32, true);
    auto decoderStep = ANEMemoryUtils::createAlignedArray({1, 640, 1}, coreml::MLMultiArrayDataType::Float32, true);
    // The provider exposes exactly encoder_step and decoder_step, and answers nothing for any
    // other name.
    const ReusableJointInputProvider input(encoderStep, decoderStep);
    EXPECT_EQ(input.featureNames(), (std::set<std::string>{"decoder_step", "encoder_step"}));
    EXPECT_FALSE(input.featureValue("other"));
    JointOutputArrays outputs{int32Array({1, 1, 1}, {0}), floatArray({1, 1, 1}, {0}), int32Array({1, 1, 1}, {0})};
    coreml::MLPredictionOptions options;
    const auto run = [&](bool topK) {
        return runJointDecision(2, frames, static_cast<float*>(encoderStep->dataPointer()), encoderStep->strides()[1],
                                *joint, input, outputs, topK, options);
    };
    // Without top-K the extra arrays are ignored: token and duration index come back, and the ids
    // stay empty.
    const JointDecisionOutput plain = run(false);
    EXPECT_EQ(plain.tokenId, 1);
    EXPECT_EQ(plain.durationIndex, 1);
    EXPECT_FALSE(plain.topKIds);
    // The joint saw frame 2, the index passed to runJointDecision.
    EXPECT_EQ(transducer.jointFrames().back(), 2);
    EXPECT_EQ(failureOf([&] { run(true); }), "Joint decision top-K length mismatch: 5 vs 4");
}

TEST(TokenLanguageFilterTests, ScriptsOfTexts) {
    struct Case {
        std::string text;
        bool latin, cyrillic, greek;
    };
    // Text with no letters, such as digits, punctuation or the empty string, matches every script.
    for (const Case& c : std::vector<Case>{{"caf\xC3\xA9", true, false, false},
                                           {"\xCE\xA9", false, false, true},
                                           {"ABC", true, false, false},
                                           {"123!", true, true, true},
                                           {"\xD0\x9F\xD1\x80\xD0\xB8", false, true, false},
                                           {"\xCC\x81", true, false, true},
                                           {"", true, true, true}}) {
        EXPECT_EQ(textMatches(c.text, sonaric::Script::latin), c.latin) << c.text;
        EXPECT_EQ(textMatches(c.text, sonaric::Script::cyrillic), c.cyrillic) << c.text;
        EXPECT_EQ(textMatches(c.text, sonaric::Script::greek), c.greek) << c.text;
    }
}

// A token is replaced only under a language hint, and only by a top-K candidate whose text fits
// that hint. Its confidence becomes the softmax share of that candidate's logit.
TEST(TokenLanguageFilterTests, AForeignScriptTokenGivesWayToTheBestCandidate) {
    const TokenVocabulary vocabulary{{1, wordMarker + "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82"},
                                     {2, wordMarker + "hello"},
                                     {3, wordMarker},
                                     {4, wordMarker + "\xD0\xB4\xD0\xB0"}};
    const std::optional<std::vector<std::int64_t>> ids = std::vector<std::int64_t>{1, 4, 2};
    const std::optional<std::vector<float>> logits = std::vector<float>{3.0f, 2.0f, 1.0f};
    std::int64_t token = 1;
    float confidence = 0.8f;
    applyScriptFilter(token, confidence, ids, logits, Language::russian, &vocabulary, 8192);
    // Under the russian hint token 1 is accepted and stays as it is.
    EXPECT_EQ(token, 1);  // Cyrillic under a Cyrillic hint
    applyScriptFilter(token, confidence, ids, logits, Language::english, &vocabulary, 8192);
    EXPECT_EQ(token, 2);
    // Candidate 2 has logit 1 against 3, 2 and 1: e^-2 / (1 + e^-1 + e^-2) ≈ 0.1353 / 1.5032 ≈
    // 0.0900.
    EXPECT_NEAR(confidence, std::exp(-2.0f) / (1 + std::exp(-1.0f) + std::exp(-2.0f)), 1e-6);
    // A bare marker, a missing top-K, a blank and no hint are left alone.
    for (std::int64_t kept : {std::int64_t{3}, std::int64_t{8192}}) {
        token = kept;
        applyScriptFilter(token, confidence, ids, logits, Language::english, &vocabulary, 8192);
        EXPECT_EQ(token, kept);
    }
    token = 1;
    applyScriptFilter(token, confidence, std::nullopt, std::nullopt, Language::english, &vocabulary, 8192);
    applyScriptFilter(token, confidence, ids, logits, std::nullopt, &vocabulary, 8192);
    EXPECT_EQ(token, 1);
    // Nothing fits: unchanged.
    const std::optional<std::vector<std::int64_t>> cyrillicOnly = std::vector<std::int64_t>{1, 4};
    // Both candidates are rejected for english, so the token stays 1.
    applyScriptFilter(token, confidence, cyrillicOnly, std::vector<float>{1, 2}, Language::english, &vocabulary, 8192);
    EXPECT_EQ(token, 1);
}

TEST(TokenLanguageFilterTests, TheFrenchFilterReplacesItsListedIds) {
    // The French filter lists 44 ids.
    EXPECT_EQ(frenchFilteredTokenIds().size(), 44u);
    const TokenVocabulary vocabulary{
        {506, wordMarker + "x"}, {300, wordMarker + "le"}, {1502, wordMarker + "y"}, {400, "\xD0\xB4"}};
    std::int64_t token = 506;
    float confidence = 0.9f;
    // 506 is replaced. The blank 8192 is skipped, and 300 is taken with logit 3 against 5, 4 and
    // 3, giving the same 0.0900 as above.
    applyFrenchTokenFilter(token, confidence, {506, 8192, 300}, {5, 4, 3}, vocabulary, 8192);
    EXPECT_EQ(token, 300);
    EXPECT_NEAR(confidence, std::exp(-2.0f) / (1 + std::exp(-1.0f) + std::exp(-2.0f)), 1e-4);
    EXPECT_NEAR(confidence, 0.0900f, 1e-4);
    token = 506;
    confidence = 0.9f;
    // None of 1502, the blank or 400 replaces 506, so both token and confidence stay unchanged.
    applyFrenchTokenFilter(token, confidence, {1502, 8192, 400}, {5, 4, 3}, vocabulary, 8192);
    EXPECT_EQ(token, 506);
    EXPECT_EQ(confidence, 0.9f);
}

}  // namespace
