/*
 * Checks feature providers that hold model inputs by shared pointer. A lookup must return the very
 * MLMultiArray that was stored, and chain must republish one output of a provider under a new
 * input name. The diarizer variant must merge additional features and pair waveforms with masks. A
 * scripted model then runs one prediction through a provider, and a second prediction whose input
 * is its own chained output.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "Platform/CoreML/MLModel.hpp"
#include "Sonaric/Core/ZeroCopyDiarizerFeatureProvider.hpp"
#include "Sonaric/Core/ZeroCopyFeatureProvider.hpp"
#include "tests/Support/CoreML/ScriptedModel.hpp"

using coreml::MLFeatureValue;
using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;
using sonaric::ZeroCopyDiarizerFeatureProvider;
using sonaric::ZeroCopyFeatureProvider;

namespace {

// A two-element Float32 array whose first element tells arrays apart; the tests compare pointers,
// not contents.
std::shared_ptr<MLMultiArray> array(float first) {
    auto a = std::make_shared<MLMultiArray>(std::vector<std::int64_t>{2}, MLMultiArrayDataType::Float32);
    a->set(0, first);
    return a;
}

}  // namespace

TEST(ZeroCopyFeatureProvider, NamesAndValues) {
    const ZeroCopyFeatureProvider empty(ZeroCopyFeatureProvider::Features{});
    EXPECT_TRUE(empty.featureNames().empty());
    EXPECT_FALSE(empty.featureValue("x").has_value());

    auto x = array(1);
    // featureNames is a sorted set, so "n" comes before "x" whatever the order the features were
    // given in.
    const ZeroCopyFeatureProvider provider({{"x", MLFeatureValue(x)}, {"n", MLFeatureValue(std::int64_t{3})}});
    EXPECT_EQ(provider.featureNames(), (std::set<std::string>{"n", "x"}));
    // The shared pointers are compared, so the stored object itself must come back.
    EXPECT_EQ(provider.featureValue("x")->multiArrayValue(), x) << "the very array, not a copy";
    EXPECT_EQ(provider.featureValue("n")->int64Value(), 3);
    EXPECT_FALSE(provider.featureValue("y").has_value());
}

TEST(ZeroCopyFeatureProvider, ChainMovesOneOutputUnderAnInputName) {
    auto encoded = array(7);
    const ZeroCopyFeatureProvider output(
        {{"encoder_output", MLFeatureValue(encoded)}, {"other", MLFeatureValue(array(0))}});
    // Only the named output is carried over: "other" is dropped and the new provider holds just
    // encoder_step.
    auto next = ZeroCopyFeatureProvider::chain(output, "encoder_output", "encoder_step");
    ASSERT_TRUE(next);
    EXPECT_EQ(next->featureNames(), (std::set<std::string>{"encoder_step"}));
    EXPECT_EQ(next->featureValue("encoder_step")->multiArrayValue(), encoded);
    // An output name the provider lacks gives a null provider.
    EXPECT_EQ(ZeroCopyFeatureProvider::chain(output, "missing", "encoder_step"), nullptr);
}

TEST(ZeroCopyDiarizerFeatureProvider, ChainKeepsTheChainedValueOverAnAdditionalOne) {
    auto segments = array(1);
    auto stale = array(2);
    auto mask = array(3);
    const ZeroCopyDiarizerFeatureProvider output({{"segments", MLFeatureValue(segments)}});
    // The additional features bring their own "input"; the chained segments array must win over
    // it, while "mask" is kept as given.
    auto next = ZeroCopyDiarizerFeatureProvider::chain(
        output, "segments", "input", {{"input", MLFeatureValue(stale)}, {"mask", MLFeatureValue(mask)}});
    ASSERT_TRUE(next);
    EXPECT_EQ(next->featureNames(), (std::set<std::string>{"input", "mask"}));
    EXPECT_EQ(next->featureValue("input")->multiArrayValue(), segments);
    EXPECT_EQ(next->featureValue("mask")->multiArrayValue(), mask);
    // Chaining a missing output fails even when additional features are supplied.
    EXPECT_EQ(ZeroCopyDiarizerFeatureProvider::chain(output, "embeddings", "input", {{"mask", MLFeatureValue(mask)}}),
              nullptr);
}

TEST(ZeroCopyDiarizerFeatureProvider, BatchProviderPairsWaveformsWithMasks) {
    const std::vector<std::shared_ptr<MLMultiArray>> waveforms = {array(1), array(2), array(3)};
    const std::vector<std::shared_ptr<MLMultiArray>> masks = {array(10), array(20)};
    // Three waveforms and two masks give two providers, so pairs are made only up to the shorter
    // list.
    const auto providers = ZeroCopyDiarizerFeatureProvider::batchProvider(waveforms, masks);
    ASSERT_EQ(providers.size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(providers[i]->featureNames(), (std::set<std::string>{"mask", "waveform"}));
        EXPECT_EQ(providers[i]->featureValue("waveform")->multiArrayValue(), waveforms[i]);
        EXPECT_EQ(providers[i]->featureValue("mask")->multiArrayValue(), masks[i]);
    }
    // No waveforms give no providers, whatever the masks.
    EXPECT_TRUE(ZeroCopyDiarizerFeatureProvider::batchProvider({}, masks).empty());
}

TEST(ZeroCopyFeatureProvider, AModelReadsItsInputsThroughIt) {
    using namespace coreml::testing;
    // The scripted model adds 1 to each element of x and returns the result as y.
    auto model = makeScriptedModel(describe({arrayFeature("x", MLMultiArrayDataType::Float32, {2})},
                                            {arrayFeature("y", MLMultiArrayDataType::Float32, {2})}),
                                   [](const ScriptInputs& inputs, coreml::MLState*) {
                                       const auto x = values(*inputs.multiArray("x"));
                                       return ScriptOutputs{{"y", floatArray({2}, {x[0] + 1, x[1] + 1})}};
                                   });
    auto x = floatArray({2}, {1, 2});
    const ZeroCopyFeatureProvider input({{"x", MLFeatureValue(x)}});
    auto first = model->prediction(input);
    // The first run turns x = [1, 2] into y = [2, 3]; that y becomes x for the second run, which
    // gives [3, 4].
    auto chained = ZeroCopyFeatureProvider::chain(*first, "y", "x");
    auto second = model->prediction(*chained);
    EXPECT_EQ(values(*second->multiArray("y")), (std::vector<float>{3, 4}));
}
