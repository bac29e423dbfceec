// The form-option scorer: its interface check, the order of its input errors, the byte encoding with
// its exact cuts, each output rule, and the recomputed softmax with its tie rule.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "Platform/Concurrency/Task.hpp"
#include "Platform/Foundation/CancellationError.hpp"
#include "Sonaric/FormOptions/ZimS1FormsError.hpp"
#include "Sonaric/FormOptions/ZimS1FormsManager.hpp"
#include "tests/Sonaric/FormOptions/FormOptionsTestSupport.hpp"
#include "tests/Support/CoreML/ScriptedModel.hpp"

namespace sonaric {
namespace {

using formtest::outputs;
using formtest::ScorerCalls;
using formtest::ScorerInputs;
using formtest::ScorerOutputs;
namespace scripted = coreml::testing;
using coreml::MLMultiArrayDataType;

using formtest::formsErrorOf;

// A scorer that gives every option the same logit and probability 1/n.
ScorerOutputs uniform(const ScorerInputs& inputs) {
    // Counts the set mask slots n and gives each of the first n slots probability 1/n. For
    // example, three options get 1/3 each. All logits stay 0, so every option ties.
    ScorerOutputs result;
    int n = 0;
    for (auto live : inputs.optionMask) n += live;
    for (int i = 0; i < n; ++i) result.probabilities[static_cast<std::size_t>(i)] = 1.0f / static_cast<float>(n);
    return result;
}

// Each case builds a model from a description alone. Construction checks the interface, and
// prediction never runs.
TEST(ZimS1FormsInterface, RefusesModelsWhoseInterfaceDiffers) {
    using scripted::arrayFeature;
    const auto i32 = MLMultiArrayDataType::Int32;
    const auto f32 = MLMultiArrayDataType::Float32;
    const auto context = arrayFeature("context_ids", i32, {1, 224});
    const auto options = arrayFeature("option_ids", i32, {1, 32, 96});
    const auto mask = arrayFeature("option_mask", i32, {1, 32});
    const auto logits = arrayFeature("logits", f32, {1, 32});
    const auto probabilities = arrayFeature("probabilities", f32, {1, 32});
    struct Case {
        std::vector<coreml::MLFeatureDescription> inputs;
        std::vector<coreml::MLFeatureDescription> outputs;
        std::string detail;  // empty: accepted
    };
    // Extra outputs are accepted, but extra inputs are not. Names are checked before shapes and
    // types. A missing logits output is reported as a shape or type problem for logits. When both
    // outputs are wrong, logits is reported first.
    const std::vector<Case> cases{
        {{context, options, mask}, {logits, probabilities}, ""},
        {{context, options, mask}, {logits, probabilities, arrayFeature("extra", f32, {3})}, ""},
        {{context, options}, {logits, probabilities}, "Unexpected input names"},
        {{context, options, mask, arrayFeature("extra", i32, {1})}, {logits, probabilities}, "Unexpected input names"},
        {{context, options, arrayFeature("mask", i32, {1, 32})}, {logits, probabilities}, "Unexpected input names"},
        {{context, options, arrayFeature("option_mask", f32, {1, 32})},
         {logits, probabilities},
         "Unexpected shape or type for option_mask"},
        {{arrayFeature("context_ids", i32, {1, 225}), options, mask},
         {logits, probabilities},
         "Unexpected shape or type for context_ids"},
        {{context, arrayFeature("option_ids", i32, {32, 96}), mask},
         {logits, probabilities},
         "Unexpected shape or type for option_ids"},
        {{context, options, mask}, {probabilities}, "Unexpected shape or type for logits"},
        {{context, options, mask},
         {arrayFeature("logits", f32, {1, 31}), arrayFeature("probabilities", MLMultiArrayDataType::Float16, {1, 32})},
         "Unexpected shape or type for logits"},
        {{context, options, mask},
         {logits, arrayFeature("probabilities", MLMultiArrayDataType::Float16, {1, 32})},
         "Unexpected shape or type for probabilities"},
    };
    for (const auto& testCase : cases) {
        auto model = scripted::makeScriptedModel(
            scripted::describe(testCase.inputs, testCase.outputs),
            [](const scripted::ScriptInputs&, coreml::MLState*) { return scripted::ScriptOutputs{}; });
        if (testCase.detail.empty()) {
            EXPECT_NO_THROW(ZimS1FormsManager{model});
        } else {
            // The braced temporary is built and dropped at once; only its constructor's check
            // matters here.
            const auto error = formsErrorOf([&] { ZimS1FormsManager{model}; });
            EXPECT_EQ(error, ZimS1FormsError::invalidModel(testCase.detail));
            EXPECT_EQ(std::string(error.what()), "Invalid ZIM-S1-FORMS model: " + testCase.detail);
        }
    }
}

TEST(ZimS1FormsInputs, ErrorsComeInTheEncodingOrderBeforeTheModelRuns) {
    auto calls = std::make_shared<ScorerCalls>();
    ZimS1FormsManager scorer(formtest::scriptedScorer(uniform, calls));
    const std::vector<std::string> thirtyThree(33, "x");
    struct Case {
        std::string context;
        std::vector<std::string> options;
        ZimS1FormsError error;
        std::string text;
    };
    // The order of checks is: empty context first, even with a bad option list, then the option
    // count outside 2 to 32, then the first empty option by index.
    const std::vector<Case> cases{
        {"", {}, ZimS1FormsError::emptyContext(), "ZIM-S1-FORMS requires a nonempty context."},
        {"", {"a", ""}, ZimS1FormsError::emptyContext(), "ZIM-S1-FORMS requires a nonempty context."},
        {"c", {"a"}, ZimS1FormsError::invalidOptionCount(1), "ZIM-S1-FORMS requires 2\u201332 options; received 1."},
        {"c", thirtyThree, ZimS1FormsError::invalidOptionCount(33),
         "ZIM-S1-FORMS requires 2\u201332 options; received 33."},
        {"c", {"a", ""}, ZimS1FormsError::emptyOption(1), "ZIM-S1-FORMS option 1 is empty."},
        {"c", {"", ""}, ZimS1FormsError::emptyOption(0), "ZIM-S1-FORMS option 0 is empty."},
    };
    for (const auto& testCase : cases) {
        const auto error = formsErrorOf([&] { scorer.score(testCase.context, testCase.options); });
        EXPECT_EQ(error, testCase.error) << error.describing();
        EXPECT_EQ(std::string(error.what()), testCase.text);
    }
    // None of these errors reaches the model.
    EXPECT_EQ(calls->count(), 0u);
    // Whitespace is content.
    EXPECT_EQ(scorer.score(" ", {" ", "\t"}).selectedIndex, 0);
}

TEST(ZimS1FormsInputs, ACancelledCallerGetsCancellationBeforeAnyWork) {
    auto calls = std::make_shared<ScorerCalls>();
    ZimS1FormsManager scorer(formtest::scriptedScorer(uniform, calls));
    // The task spins until it is cancelled and then calls score with inputs that would fail.
    // Getting CancellationError instead of emptyContext shows that cancellation is checked first.
    platform::Task<ZimS1FormsResult> task([&] {
        while (!platform::Task<>::isCancelled()) platform::Task<>::yield();
        return scorer.score("", {});
    });
    task.cancel();
    EXPECT_THROW(task.value(), platform::CancellationError);
    EXPECT_EQ(calls->count(), 0u);
}

class ZimS1FormsEncoding : public ::testing::Test {
protected:
    // Runs one scoring through a fresh recording scorer and returns what the model received,
    // optionally copying out the result.
    ScorerInputs encode(const std::string& context, const std::vector<std::string>& options,
                        ZimS1FormsResult* result = nullptr) {
        auto calls = std::make_shared<ScorerCalls>();
        ZimS1FormsManager scorer(formtest::scriptedScorer(uniform, calls));
        const auto scored = scorer.score(context, options);
        if (result) *result = scored;
        return calls->inputs.at(0);
    }
    // Each byte, read as unsigned, becomes its value plus one, which leaves 0 free for padding.
    // For example, 'a' (97) becomes 98.
    static std::vector<std::int32_t> tokens(const std::string& bytes) {
        std::vector<std::int32_t> values;
        for (const char c : bytes) values.push_back(static_cast<unsigned char>(c) + 1);
        return values;
    }
    static std::vector<std::int32_t> padded(std::vector<std::int32_t> values, std::size_t size) {
        values.resize(size, 0);
        return values;
    }
};

TEST_F(ZimS1FormsEncoding, ContextsAreCutAt224BytesAfterTaking225Characters) {
    ZimS1FormsResult result;
    auto inputs = encode(std::string(224, 'a'), {"x", "y"}, &result);
    EXPECT_FALSE(result.contextWasTruncated);
    EXPECT_EQ(inputs.contextIds, std::vector<std::int32_t>(224, 'a' + 1));

    // A 225th character sets the truncation flag, while the ids keep only the first 224 bytes.
    inputs = encode(std::string(224, 'a') + "b", {"x", "y"}, &result);
    EXPECT_TRUE(result.contextWasTruncated);
    EXPECT_EQ(inputs.contextIds, std::vector<std::int32_t>(224, 'a' + 1));

    // A character of several scalars is one character; its bytes may still be cut.
    std::string accented;
    // Each pair is one character of three bytes ('e' plus a two-byte combining mark). The 100
    // characters make 300 bytes, so the flag is set. The cut at byte 224 keeps 74 whole pairs (222
    // bytes), an 'e', and the first byte of the next mark.
    for (int i = 0; i < 100; ++i) accented += "e\u0301";
    inputs = encode(accented, {"x", "y"}, &result);
    EXPECT_TRUE(result.contextWasTruncated);
    EXPECT_EQ(inputs.contextIds, tokens(accented.substr(0, 224)));

    // \x01 becomes token 2, and U+00FF encodes as the bytes C3 BF. The remaining 221 slots are
    // zero.
    inputs = encode("\x01\u00ff", {"x", "y"}, &result);
    EXPECT_FALSE(result.contextWasTruncated);
    EXPECT_EQ(inputs.contextIds, padded({2, 0xC3 + 1, 0xBF + 1}, 224));
}

TEST_F(ZimS1FormsEncoding, OptionsAreCutAt96BytesEvenInsideACharacter) {
    std::string euros = "x";
    // One byte for "x" plus 50 × 3 bytes gives 151.
    for (int i = 0; i < 50; ++i) euros += "\u20ac";  // three bytes each: 151 bytes
    ZimS1FormsResult result;
    // Exactly 96 bytes fit without being flagged, while 97 bytes and 151 bytes are both flagged.
    // That gives indices 1 and 3.
    const auto inputs = encode("context", {"short", euros, std::string(96, 'q'), std::string(97, 'q')}, &result);
    EXPECT_EQ(result.truncatedOptionIndices, (std::vector<std::int64_t>{1, 3}));
    // Option slot i occupies ids i × 96 through i × 96 + 95.
    const auto row = [&](std::size_t i) {
        return std::vector<std::int32_t>(inputs.optionIds.begin() + static_cast<std::ptrdiff_t>(i * 96),
                                         inputs.optionIds.begin() + static_cast<std::ptrdiff_t>(i * 96 + 96));
    };
    EXPECT_EQ(row(0), padded(tokens("short"), 96));
    const auto cut = row(1);
    // 96 bytes hold "x" (1 byte), 31 whole euro signs (93 bytes) and 2 bytes of the next one.
    EXPECT_EQ(cut, tokens(euros.substr(0, 96)));
    // The cut leaves the first two bytes of the 32nd euro sign.
    EXPECT_EQ(std::vector<std::int32_t>(cut.end() - 2, cut.end()), (std::vector<std::int32_t>{0xE2 + 1, 0x82 + 1}));
    EXPECT_EQ(row(2), std::vector<std::int32_t>(96, 'q' + 1));
    EXPECT_EQ(row(3), std::vector<std::int32_t>(96, 'q' + 1));
    // The 28 unused slots are all zero tokens, and the mask below marks only the four given
    // options.
    for (std::size_t i = 4; i < 32; ++i) EXPECT_EQ(row(i), std::vector<std::int32_t>(96, 0)) << i;
    EXPECT_EQ(inputs.optionMask, padded({1, 1, 1, 1}, 32));
    EXPECT_FALSE(result.contextWasTruncated);
}

TEST(ZimS1FormsOutputs, EachRuleRefusesWithItsText) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    // With three options, slot 5 is padded, so its 0.2 counts as padded mass even though every
    // value lies in range.
    std::vector<float> padMass{0.4f, 0.3f, 0.1f, 0.0f, 0.0f, 0.2f};
    struct Case {
        ScorerOutputs outputs;
        std::string detail;
    };
    // The rules apply in a fixed order: any nonfinite logit or probability, including one in a
    // padded slot (index 7), then the range 0 to 1 in any slot, then any nonzero probability in a
    // padded slot, however small, such as 1e-30 in slot 31.
    const std::vector<Case> cases{
        {outputs({1, 2, nan}, {0.3f, 0.3f, 0.4f}), "Model outputs contain a nonfinite value"},
        {outputs({1, 2, 3, 0, 0, 0, 0, inf}, {0.3f, 0.3f, 0.4f}), "Model outputs contain a nonfinite value"},
        {outputs({1, 2, 3}, {0.3f, nan, 0.4f}), "Model outputs contain a nonfinite value"},
        // A nonfinite value is reported before any probability range or padding problem.
        {outputs({nan}, {1.5f, 0.0f, 0.0f, 0.7f}), "Model outputs contain a nonfinite value"},
        {outputs({1, 2, 3}, {1.5f, 0.0f, 0.0f}), "Probabilities must be between zero and one"},
        {outputs({1, 2, 3}, {0.5f, -0.1f, 0.6f}), "Probabilities must be between zero and one"},
        {outputs({1, 2, 3}, {0.3f, 0.3f, 0.4f, 0.0f, 2.0f}), "Probabilities must be between zero and one"},
        {outputs({1, 2, 3}, padMass), "Padded options received probability mass"},
        {outputs({1, 2, 3},
                 {0.3f, 0.3f, 0.4f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f,
                  0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 1e-30f}),
         "Padded options received probability mass"},
    };
    for (const auto& testCase : cases) {
        ZimS1FormsManager scorer(formtest::scriptedScorer([&](const ScorerInputs&) { return testCase.outputs; }));
        const auto error = formsErrorOf([&] { scorer.score("context", {"a", "b", "c"}); });
        EXPECT_EQ(error, ZimS1FormsError::invalidOutput(testCase.detail)) << error.describing();
        EXPECT_EQ(std::string(error.what()), "Invalid ZIM-S1-FORMS output: " + testCase.detail);
    }
    // Negative zero in a padded slot is no mass; the padded slots' logits may be anything finite.
    ZimS1FormsManager scorer(formtest::scriptedScorer([](const ScorerInputs&) {
        return outputs({1, 2, 3, 50, -50}, {0.0f, 1.0f, 0.0f, -0.0f, -0.0f});
    }));
    // The model's probabilities favour index 1, but the recomputed softmax over logits 1, 2, 3
    // picks index 2.
    EXPECT_EQ(scorer.score("context", {"a", "b", "c"}).selectedIndex, 2);
}

TEST(ZimS1FormsOutputs, TheSoftmaxIsRecomputedInDoubleOverTheLiveLogits) {
    // Only the three live logits count; the 40 in padded slot 3 is ignored.
    ZimS1FormsManager scorer(formtest::scriptedScorer([](const ScorerInputs&) {
        return outputs({2, 2, 1, 40}, {0.1f, 0.2f, 0.7f});
    }));
    const auto result = scorer.score("context", {"first", "second", "third"});
    // Subtracting the maximum of 2 gives exponentials 1, 1 and e^-1 ≈ 0.3679, which sum to 2.3679.
    // That makes the probabilities 0.4223, 0.4223 and 0.1554.
    const double e = std::exp(-1.0);
    const double sum = 2.0 + e;
    // Exact float equality holds because the softmax is computed in double and rounded to float
    // only at the end.
    EXPECT_EQ(result.probabilities, (std::vector<float>{static_cast<float>(1.0 / sum), static_cast<float>(1.0 / sum),
                                                        static_cast<float>(e / sum)}));
    EXPECT_NEAR(result.probabilities[0], 0.4223f, 1e-4f);
    EXPECT_NEAR(result.probabilities[2], 0.1554f, 1e-4f);
    // Ties go to the lowest index, whatever the model's own probabilities say.
    EXPECT_EQ(result.selectedIndex, 0);
    EXPECT_EQ(result.selectedOption, "first");
    // The model's probabilities and logits are reported as given, trimmed to the live options.
    EXPECT_EQ(result.rawProbabilities, (std::vector<float>{0.1f, 0.2f, 0.7f}));
    EXPECT_EQ(result.logits, (std::vector<float>{2, 2, 1}));
    EXPECT_TRUE(result.truncatedOptionIndices.empty());

    struct Case {
        std::vector<float> logits;
        std::int64_t selected;
    };
    for (const auto& testCase :
         std::vector<Case>{{{1, 3, 3}, 1}, {{-5, -5}, 0}, {{0, 1e-3f}, 1}, {{-100, 0, 1000}, 2}}) {
        ZimS1FormsManager tie(
            formtest::scriptedScorer([&](const ScorerInputs&) { return outputs(testCase.logits, {}); }));
        std::vector<std::string> options(testCase.logits.size(), "o");
        const auto scored = tie.score("c", options);
        EXPECT_EQ(scored.selectedIndex, testCase.selected);
        double total = 0;
        for (float p : scored.probabilities) total += p;
        EXPECT_NEAR(total, 1.0, 1e-6);
    }
}

}  // namespace
}  // namespace sonaric
