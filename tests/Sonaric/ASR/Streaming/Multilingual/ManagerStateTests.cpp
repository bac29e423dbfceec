// The recogniser's state at construction and after a model set is installed, and the prediction
// options with output backings.

#include <gtest/gtest.h>

#include <cstdlib>

#include "Platform/CoreML/MLPredictionOptions.hpp"
#include "Platform/CoreML/MLState.hpp"
#include "Sonaric/ASRShared/ASRError.hpp"
#include "tests/Sonaric/ASR/Streaming/Multilingual/ScriptedMultilingual.hpp"

namespace sonaric {
namespace {

using namespace multilingual_testing;
using Manager = StreamingNemotronMultilingualAsrManager;

// The script returns no outputs; these tests only read the model's input, output and state
// descriptions.
std::shared_ptr<coreml::MLModel> describedModel(std::vector<coreml::MLFeatureDescription> inputs,
                                                std::vector<coreml::MLFeatureDescription> outputs,
                                                std::vector<coreml::MLFeatureDescription> states = {}) {
    return ct::makeScriptedModel(ct::describe(std::move(inputs), std::move(outputs), std::move(states)),
                                 [](const ct::ScriptInputs&, coreml::MLState*) { return ct::ScriptOutputs{}; });
}

TEST(MultilingualManagerState, ConstructionStartsFromTheBuiltInDefaults) {
    Manager manager;
    // Before any install the config equals a value-initialised one.
    EXPECT_EQ(manager.config(), NemotronMultilingualStreamingConfig());
    EXPECT_EQ(manager.mlConfiguration().computeUnits, coreml::MLComputeUnits::cpuAndNeuralEngine);
    EXPECT_TRUE(manager.mlConfiguration().allowLowPrecisionAccumulationOnGPU);
    EXPECT_EQ(manager.promptId(), 101);
    EXPECT_FALSE(manager.appendTerminalPunctuation());
    EXPECT_EQ(manager.detectedLanguage(), std::nullopt);
    EXPECT_EQ(manager.getPartialTranscript(), "");
    EXPECT_EQ(manager.lastDecodeStats(), Manager::DecodeStats{});
    EXPECT_TRUE(manager.getTokenTimings().empty());
    const auto state = manager.streamState();
    EXPECT_EQ(state.lastToken, 13087);
    // With no models installed, no decoder or cache arrays exist yet.
    EXPECT_FALSE(state.hState);
    EXPECT_FALSE(state.cacheChannel);
    EXPECT_EQ(manager.chunkCount(), 0);
    EXPECT_EQ(manager.decNanos(), 0u);

    coreml::MLModelConfiguration given;
    given.computeUnits = coreml::MLComputeUnits::cpuOnly;
    // A configuration given to the constructor is kept.
    EXPECT_EQ(Manager(given).mlConfiguration().computeUnits, coreml::MLComputeUnits::cpuOnly);

    manager.setPromptId(42);
    EXPECT_EQ(manager.promptId(), 42);
    manager.setAppendTerminalPunctuation(true);
    EXPECT_TRUE(manager.appendTerminalPunctuation());
}

TEST(MultilingualManagerState, InstallingAModelSetResetsTheStream) {
    ScriptedLayouts scripts({});
    Manager manager;
    // This prompt is overwritten by the installed configuration's default, 7.
    manager.setPromptId(42);
    auto config = testConfig();
    config.cacheChannelShape = {1, 2, 3, 4};
    config.cacheTimeShape = {1, 2, 4, 3};
    config.decoderLayers = 2;
    manager.installModels({.decoderJoint = scripts.merged()}, config, testTokenizer());

    EXPECT_EQ(manager.config(), config);
    EXPECT_EQ(manager.promptId(), 7);  // the configuration's default prompt
    const auto state = manager.streamState();
    EXPECT_EQ(state.lastToken, blank);
    // The decoder states are shaped {decoderLayers, 1, hidden}, so two layers give {2, 1, hidden}.
    EXPECT_EQ(state.hState->shape(), (std::vector<std::int64_t>{2, 1, hidden}));
    EXPECT_EQ(state.cState->shape(), (std::vector<std::int64_t>{2, 1, hidden}));
    EXPECT_EQ(state.cacheChannel->shape(), config.cacheChannelShape);
    EXPECT_EQ(state.cacheTime->shape(), config.cacheTimeShape);
    // The cache length is an Int32 array whose first value starts at 1.
    EXPECT_EQ(state.cacheLen->dataType(), coreml::MLMultiArrayDataType::Int32);
    EXPECT_EQ(state.cacheLen->get(0).int64Value(), 1);
    for (const auto& array : {state.hState, state.cState, state.cacheChannel, state.cacheTime}) {
        for (const float value : ct::values(*array)) EXPECT_EQ(value, 0.0f);
    }
    EXPECT_FALSE(state.melCache);
    EXPECT_FALSE(state.prefetchedEncoded);

    // A second install replaces the whole set and resets the stream again.
    auto other = testConfig();
    other.blankIdx = 19;
    // An empty model set still installs and resets the stream to the new blank index, 19.
    manager.installModels({}, other, testTokenizer());
    EXPECT_EQ(manager.streamState().lastToken, 19);
    // With no decoder model installed, decoding a chunk throws.
    EXPECT_THROW(manager.decodeChunk(encoderOutput(1), nullptr, {}, 0), ASRError);  // no step model left
}

TEST(MultilingualManagerState, AShapeTheCachesCannotTakeFailsTheReset) {
    Manager manager;
    auto config = testConfig();
    config.cacheChannelShape = {1, -2, 3};
    // A negative dimension makes allocating the caches throw out of installModels.
    EXPECT_ANY_THROW(manager.installModels({}, config, testTokenizer()));
}

// The window is the second dimension of the batched joint's encoder_proj input. {1, 4, 640} gives
// 4 and {1, 16, 640} gives 16. A single dimension, {640}, or a zero one, {1, 0, 640}, falls back
// to 8.
TEST(MultilingualManagerState, TheSpeculativeWindowComesFromTheBatchedJoint) {
    const auto batched = [](std::vector<std::int64_t> shape) {
        return describedModel(
            {ct::arrayFeature("encoder_proj", coreml::MLMultiArrayDataType::Float32, std::move(shape))},
            {ct::arrayFeature("logits", coreml::MLMultiArrayDataType::Float32, {1, 4, classes})});
    };
    // Read through a test seam: the window shows in the options built for the batched joint.
    for (const auto& [shape, expected] : std::vector<std::pair<std::vector<std::int64_t>, std::int64_t>>{
             {{1, 4, 640}, 4}, {{640}, 8}, {{1, 0, 640}, 8}, {{1, 16, 640}, 16}}) {
        Manager manager;
        manager.installModels({.jointNoEncProjBatched = batched(shape)}, testConfig(), testTokenizer());
        EXPECT_EQ(manager.jointNoEncProjBatchedK(), expected) << ::testing::PrintToString(shape);
    }
}

TEST(MultilingualManagerState, OutputBackingsSkipStateOutputsAndOpenShapes) {
    // No model yields no options.
    EXPECT_EQ(Manager::makePredictionOptionsWithOutputBackings(nullptr), nullptr);
    using coreml::MLMultiArrayDataType;
    // Of the ten outputs only logits, token_id and half get backings. open has a zero dimension,
    // and the h, c, cache and mel-cache outputs are state outputs.
    const auto model = describedModel({}, {ct::arrayFeature("logits", MLMultiArrayDataType::Float32, {1, 1, 1, 21}),
                                           ct::arrayFeature("token_id", MLMultiArrayDataType::Int32, {1}),
                                           ct::arrayFeature("half", MLMultiArrayDataType::Float16, {2, 3}),
                                           ct::arrayFeature("open", MLMultiArrayDataType::Float32, {1, 0, 8}),
                                           ct::arrayFeature("h_out", MLMultiArrayDataType::Float32, {1, 1, 3}),
                                           ct::arrayFeature("c_out", MLMultiArrayDataType::Float32, {1, 1, 3}),
                                           ct::arrayFeature("cache_channel_out", MLMultiArrayDataType::Float32, {1, 2}),
                                           ct::arrayFeature("cache_time_out", MLMultiArrayDataType::Float32, {1, 2}),
                                           ct::arrayFeature("cache_len_out", MLMultiArrayDataType::Int32, {1}),
                                           ct::arrayFeature("mel_cache_out", MLMultiArrayDataType::Float32, {1, 2})});
    const auto options = Manager::makePredictionOptionsWithOutputBackings(model);
    ASSERT_TRUE(options);
    const auto& backings = options->outputBackings();
    // 10 outputs, less six state outputs and the open shape, leave 3.
    EXPECT_EQ(backings.size(), 3u);
    ASSERT_TRUE(backings.contains("logits"));
    EXPECT_EQ(backings.at("logits")->shape(), (std::vector<std::int64_t>{1, 1, 1, 21}));
    EXPECT_EQ(backings.at("token_id")->dataType(), MLMultiArrayDataType::Int32);
    EXPECT_EQ(backings.at("half")->dataType(), MLMultiArrayDataType::Float16);

    const auto onlyState = describedModel({}, {ct::arrayFeature("h_out", MLMultiArrayDataType::Float32, {1, 1, 3})});
    // When every output is skipped, no options are built at all.
    EXPECT_EQ(Manager::makePredictionOptionsWithOutputBackings(onlyState), nullptr);
}

TEST(MultilingualManagerState, AStatefulEncoderGetsAFreshStateFromPlatform15On) {
    const auto encoder = describedModel({ct::arrayFeature("x", coreml::MLMultiArrayDataType::Float32, {1})},
                                        {ct::arrayFeature("encoded", coreml::MLMultiArrayDataType::Float32, {1, 4, 1})},
                                        {ct::stateFeature("cache", coreml::MLMultiArrayDataType::Float16, {1, 2})});
    // 15.0 gives the stateful encoder a state; 14.6 gives none.
    for (const auto& [version, stateful] : std::vector<std::pair<const char*, bool>>{{"15.0", true}, {"14.6", false}}) {
        ::setenv("SONARIC_PLATFORM_VERSION", version, 1);
        Manager manager;
        manager.installModels({.encoder = encoder}, testConfig(), testTokenizer());
        const auto first = manager.encoderState();
        EXPECT_EQ(first != nullptr, stateful) << version;
        manager.resetStreamState();
        if (stateful) {
            EXPECT_NE(manager.encoderState(), first);  // a new state at every reset
        }
    }
    ::unsetenv("SONARIC_PLATFORM_VERSION");
}

}  // namespace
}  // namespace sonaric
