/*
 * Tests for output-key discovery. They cover the sort orders in PocketTtsModelKeyOrder,
 * PocketTtsLayerKeys finding cache, position and flow-LM outputs in a model description or
 * building split-layout names, and PocketTtsMimiKeys pairing Mimi decoder state inputs with
 * outputs. Descriptions are built with describe and arrayFeature and declare outputs in reversed
 * or mixed order, so the expectations show that discovery sorts rather than keeping declaration
 * order. Error tests check the error case, the exact message and the name the error carries.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "Platform/CoreML/MLModel.hpp"
#include "Sonaric/TTS/PocketTTS/PocketTtsModelKeys.hpp"
#include "tests/Support/CoreML/ScriptedModel.hpp"

namespace sonaric {
namespace {

using coreml::MLFeatureDescription;
using coreml::MLMultiArrayDataType;
using coreml::testing::arrayFeature;
using coreml::testing::describe;
using Shape = std::vector<std::int64_t>;

// The combined cache shape. Outputs named only "c" and "p" still count as cache and position, so
// discovery goes by shape.
const Shape cacheShape = {2, 1, 512, 16, 64};

// Builds a Float32 array feature, used here for both inputs and outputs.
MLFeatureDescription out(const std::string& name, Shape shape) {
    return arrayFeature(name, MLMultiArrayDataType::Float32, std::move(shape));
}

// Sorts a copy with the comparator under test and returns it.
std::vector<std::string> sorted(std::vector<std::string> names, bool (*less)(const std::string&, const std::string&)) {
    std::sort(names.begin(), names.end(), less);
    return names;
}

TEST(PocketTtsModelKeyOrder, CacheIndexOrderKeysByHalvedNumberThenUnkeyedThenText) {
    using PocketTtsModelKeyOrder::cacheIndexLess;
    // The number after "new_cache_" is halved for the key: 1, 3 and 5 give keys 0, 1 and 2.
    EXPECT_EQ(sorted({"new_cache_3_x", "new_cache_1_x", "new_cache_5_x"}, cacheIndexLess),
              (std::vector<std::string>{"new_cache_1_x", "new_cache_3_x", "new_cache_5_x"}));
    // 1 and 2 share key 0 (text decides); "new_cache_7" has no "_" after its digits and so no key.
    EXPECT_EQ(sorted({"new_cache_7", "new_cache_2_b", "new_cache_1_z", "new_cache_0_a", "new_cache_x_1", "zz"},
                     cacheIndexLess),
              (std::vector<std::string>{"new_cache_0_a", "new_cache_1_z", "new_cache_2_b", "new_cache_7",
                                        "new_cache_x_1", "zz"}));
    // Ten layers: 19 and 20 (key 9) after 3 (key 1), which plain text order would get wrong.
    EXPECT_TRUE(cacheIndexLess("new_cache_3_a", "new_cache_19_a"));
}

TEST(PocketTtsModelKeyOrder, TrailingNumberOrder) {
    using PocketTtsModelKeyOrder::trailingNumberLess;
    // 2 sorts before 12 by value, and "position", with no trailing number, comes last.
    EXPECT_EQ(sorted({"new_position_12", "position", "new_position_2"}, trailingNumberLess),
              (std::vector<std::string>{"new_position_2", "new_position_12", "position"}));
    // a_1 and b_1 tie on their number, so text decides. The 23-digit run, too big for a 64-bit
    // integer, still sorts after both.
    EXPECT_EQ(sorted({"b_1", "a_1", "x99999999999999999999999"}, trailingNumberLess),
              (std::vector<std::string>{"a_1", "b_1", "x99999999999999999999999"}));
}

// A conditioning or flow-LM description: caches and positions declared in a scrambled order.
coreml::MLModelDescription layerModel(int layers, int positions, bool transformer, bool eos) {
    std::vector<MLFeatureDescription> outputs;
    // Declared from the last layer down, with odd numbers: six layers give new_cache_11_kv first
    // and new_cache_1_kv last.
    for (int i = layers - 1; i >= 0; --i)
        outputs.push_back(out("new_cache_" + std::to_string(2 * i + 1) + "_kv", cacheShape));
    for (int i = positions - 1; i >= 0; --i) outputs.push_back(out("new_position_" + std::to_string(i), {1}));
    if (transformer) outputs.push_back(out("hidden", {1, 1, 1024}));
    if (eos) outputs.push_back(out("eos", {1, 1, 1}));
    // A [1, 2] output that fits no role and must be passed over.
    outputs.push_back(out("ignored", {1, 2}));
    return describe({out("conditioning", {1, 1, 1024})}, outputs);
}

TEST(PocketTtsLayerKeys, DiscoversOrderedKeysAndFlowLMOutputs) {
    const auto keys = PocketTtsLayerKeys::discover(layerModel(6, 6, true, true), 6, true, "flowlm_step");
    ASSERT_EQ(keys.cacheKeys.size(), 6u);
    EXPECT_EQ(keys.cacheKeys.front(), "new_cache_1_kv");
    EXPECT_EQ(keys.cacheKeys.back(), "new_cache_11_kv");
    EXPECT_EQ(keys.positionKeys.front(), "new_position_0");
    EXPECT_EQ(keys.positionKeys.back(), "new_position_5");
    // Combined-layout outputs give no separate v-cache keys.
    EXPECT_FALSE(keys.vCacheKeys.has_value());
    EXPECT_EQ(keys.transformerOut, "hidden");
    EXPECT_EQ(keys.eosLogit, "eos");
}

TEST(PocketTtsLayerKeys, ConditioningKeysNeverCarryFlowLMOutputs) {
    // With requireFlow false, transformerOut and eosLogit stay empty even though the model
    // declares both outputs.
    const auto keys = PocketTtsLayerKeys::discover(layerModel(2, 2, true, true), 2, false, "cond_prefill");
    EXPECT_FALSE(keys.transformerOut.has_value());
    EXPECT_FALSE(keys.eosLogit.has_value());
}

TEST(PocketTtsLayerKeys, LastTransformerShapedOutputWins) {
    // Both [1, 1, 1024] outputs qualify, and the later one in declaration order is taken; "l" [1,
    // 1, 1] fills the eos role.
    const auto description = describe({}, {out("c", cacheShape), out("p", {1}), out("first", {1, 1, 1024}),
                                           out("l", {1, 1, 1}), out("second", {1, 1, 1024})});
    EXPECT_EQ(PocketTtsLayerKeys::discover(description, 1, true, "flowlm_step").transformerOut, "second");
}

TEST(PocketTtsLayerKeys, DiscoveryErrors) {
    struct Case {
        int caches, positions;
        bool transformer, eos, requireFlow;
        PocketTtsLayerKeys::DiscoveryError::Case errorCase;
        std::string message;
    };
    using E = PocketTtsLayerKeys::DiscoveryError::Case;
    const std::vector<Case> cases = {
        {5, 6, true, true, false, E::shapeMismatch,
         "PocketTTS layer-key discovery on cond_prefill: expected 6 cache outputs, found 5"},
        {6, 5, true, true, false, E::positionMismatch,
         "PocketTTS layer-key discovery on cond_prefill: 6 cache outputs but 5 position outputs"},
        {6, 6, true, false, true, E::missingFlowLMOutputs,
         "PocketTTS cond_prefill missing flowlm outputs (transformer=true, eos=false)"},
        {6, 6, false, true, true, E::missingFlowLMOutputs,
         "PocketTTS cond_prefill missing flowlm outputs (transformer=false, eos=true)"},
    };
    for (const auto& c : cases) {
        try {
            PocketTtsLayerKeys::discover(layerModel(c.caches, c.positions, c.transformer, c.eos), 6, c.requireFlow,
                                         "cond_prefill");
            // Reached only if discover did not throw.
            ADD_FAILURE() << c.message;
        } catch (const PocketTtsLayerKeys::DiscoveryError& error) {
            EXPECT_EQ(error.errorCase(), c.errorCase);
            EXPECT_EQ(error.errorDescription(), c.message);
            EXPECT_EQ(error.modelName(), "cond_prefill");
        }
    }
}

TEST(PocketTtsLayerKeys, SplitLayoutNames) {
    const auto keys = PocketTtsLayerKeys::splitLayout(2, true);
    EXPECT_EQ(keys.cacheKeys, (std::vector<std::string>{"new_k_cache0", "new_k_cache1"}));
    EXPECT_EQ(keys.vCacheKeys, (std::vector<std::string>{"new_v_cache0", "new_v_cache1"}));
    EXPECT_EQ(keys.positionKeys, (std::vector<std::string>{"new_position0", "new_position1"}));
    EXPECT_EQ(keys.transformerOut, "transformer_out");
    EXPECT_EQ(keys.eosLogit, "is_eos");

    // Even with zero layers the split layout carries a present, empty vCacheKeys, which this
    // comparison with an empty vector requires.
    const auto none = PocketTtsLayerKeys::splitLayout(0, false);
    EXPECT_TRUE(none.cacheKeys.empty());
    EXPECT_EQ(none.vCacheKeys, std::vector<std::string>{});
    EXPECT_FALSE(none.transformerOut.has_value());
    // Layer numbers are plain decimal with no padding, so layer 10 is "new_k_cache10".
    EXPECT_EQ(PocketTtsLayerKeys::splitLayout(12, false).cacheKeys[10], "new_k_cache10");
    EXPECT_THROW(PocketTtsLayerKeys::splitLayout(-1, false), std::invalid_argument);
}

TEST(PocketTtsMimiKeys, PairsSameNamesDirectlyWhateverTheirShapes) {
    const auto description =
        describe({out("latent", {1, 32}), out("attn0_offset", {1}), out("upsample_partial", {1, 512, 2}),
                  out("custom_state", {4})},
                 {out("audio", {1, 1, 1920}), out("attn0_offset", {7}), out("upsample_partial", {3, 3})});
    const auto keys = PocketTtsMimiKeys::discover(description);
    // The audio output is found by its [1, 1, 1920] shape.
    EXPECT_EQ(keys.audioOutput, "audio");
    // Inputs whose names match an output are paired by name even when the shapes differ, such as
    // [1] against [7].
    EXPECT_EQ(keys.stateMapping, (std::vector<std::pair<std::string, std::string>>{
                                     {"upsample_partial", "upsample_partial"}, {"attn0_offset", "attn0_offset"}}));
    // Not among the fixed names: given a shape, never paired. "latent" is never a state.
    EXPECT_EQ(keys.stateShapes.size(), 3u);
    // An input outside the fixed names still records its shape.
    EXPECT_EQ(keys.stateShapes.at("custom_state"), Shape{4});
    EXPECT_FALSE(keys.stateShapes.contains("latent"));
}

TEST(PocketTtsMimiKeys, PairsByShapeInFixedInputOrderAndTrailingNumberOrder) {
    // conv0_prev precedes res0_conv0_prev in the fixed order, so it takes out_7 (7 < 12).
    const auto description =
        describe({out("res0_conv0_prev", {1, 64, 2}), out("conv0_prev", {1, 64, 2}), out("attn0_offset", {1})},
                 {out("out_12", {1, 64, 2}), out("first_audio", {1, 1, 1920}), out("out_7", {1, 64, 2}),
                  out("second_audio", {1, 1, 1920}), out("off_3", {1}), out("spare_1", {1})});
    const auto keys = PocketTtsMimiKeys::discover(description);
    // Of two audio-shaped outputs the first one declared wins, unlike the flow-LM transformer
    // output, where the last one does.
    EXPECT_EQ(keys.audioOutput, "first_audio");
    // attn0_offset takes spare_1 over off_3 because 1 < 3 in trailing-number order.
    EXPECT_EQ(keys.stateMapping,
              (std::vector<std::pair<std::string, std::string>>{
                  {"attn0_offset", "spare_1"}, {"conv0_prev", "out_7"}, {"res0_conv0_prev", "out_12"}}));
}

TEST(PocketTtsMimiKeys, DiscoveryErrors) {
    try {
        // [1, 1920] is not [1, 1, 1920], so the decoder has no audio output.
        PocketTtsMimiKeys::discover(describe({out("conv0_prev", {1, 64, 2})}, {out("audio", {1, 1920})}));
        ADD_FAILURE();
    } catch (const PocketTtsMimiKeys::DiscoveryError& error) {
        EXPECT_EQ(error.errorCase(), PocketTtsMimiKeys::DiscoveryError::Case::missingAudioOutput);
        EXPECT_EQ(error.errorDescription(), "PocketTTS Mimi decoder is missing a [1, 1, 1920] audio output");
    }
    // Two inputs of one shape but one output of it: the later input in the fixed order finds the group empty.
    try {
        PocketTtsMimiKeys::discover(describe({out("conv0_first", {1, 8, 3}), out("conv0_prev", {1, 8, 3})},
                                             {out("audio", {1, 1, 1920}), out("o1", {1, 8, 3})}));
        ADD_FAILURE();
    } catch (const PocketTtsMimiKeys::DiscoveryError& error) {
        EXPECT_EQ(error.errorCase(), PocketTtsMimiKeys::DiscoveryError::Case::unmatchedStateInput);
        EXPECT_EQ(error.name(), "conv0_first");
        EXPECT_EQ(error.errorDescription(),
                  "PocketTTS Mimi decoder: no output of shape [1, 8, 3] for state input 'conv0_first'");
    }
}

TEST(PocketTtsMimiKeys, DiscoversFromLoadedModel) {
    auto model = coreml::testing::makeScriptedModel(
        describe({out("latent", {1, 32}), out("conv_final_first", {1})},
                 {out("audio", {1, 1, 1920}), out("conv_final_first", {1})}),
        [](const coreml::testing::ScriptInputs&, coreml::MLState*) { return coreml::testing::ScriptOutputs{}; });
    // The overload taking a loaded model gives the same pairing. Only conv_final_first is paired,
    // by name; "latent" is never a state.
    EXPECT_EQ(PocketTtsMimiKeys::discover(*model).stateMapping.size(), 1u);
}

}  // namespace
}  // namespace sonaric
