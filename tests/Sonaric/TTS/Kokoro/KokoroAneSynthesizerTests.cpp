// The seven-stage chain with scripted models (durations, frame cap, NaN, missing models and outputs,
// failures, cancellation) and once with the seven tiny real bundles through the executor.

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <map>
#include <mutex>

#include "Platform/Concurrency/Task.hpp"
#include "Platform/Foundation/CancellationError.hpp"
#include "Sonaric/TTS/FrontEnd/KokoroAneError.hpp"
#include "Sonaric/TTS/Kokoro/KokoroAneModelStore.hpp"
#include "Sonaric/TTS/Kokoro/KokoroAneSynthesizer.hpp"
#include "tests/Sonaric/TTS/Kokoro/KokoroErrorCapture.hpp"
#include "tests/Sonaric/TTS/Kokoro/KokoroTestAssets.hpp"
#include "tests/Support/CoreML/ScriptedModel.hpp"

namespace kokoro_chain_tests {

using namespace sonaric;
namespace fs = std::filesystem;
namespace ct = coreml::testing;
using coreml::MLMultiArrayDataType;
using Stage = KokoroAneStage;

constexpr auto F16 = MLMultiArrayDataType::Float16;
constexpr auto F32 = MLMultiArrayDataType::Float32;
constexpr auto I32 = MLMultiArrayDataType::Int32;
const std::vector<std::int64_t> row{1, 4};
const std::vector<std::int32_t> ids{0, 5, 7, 0};

// Seven scripted stages with the chain's feature names. Each records its calls and inputs; the
// postAlbert stage answers `durations`; a stage can fail, lose one output or run a hook.
struct ScriptedChain {
    std::vector<float> durations{1, 2, 3, 4};
    std::optional<std::pair<Stage, std::string>> missingOutput;
    std::optional<Stage> failing;
    std::map<Stage, std::function<void()>> hooks;

    std::mutex mutex;
    std::map<Stage, int> calls;
    std::map<std::string, std::vector<float>> seen;  // "<stage>.<input>" -> values

    KokoroAneModelStore::Models models() {
        KokoroAneModelStore::Models result;
        const auto add = [&](Stage stage, std::vector<coreml::MLFeatureDescription> inputs,
                             std::vector<std::pair<std::string, std::vector<std::int64_t>>> outputs,
                             MLMultiArrayDataType outputType) {
            std::vector<coreml::MLFeatureDescription> described;
            for (const auto& [name, shape] : outputs)
                if (!(missingOutput && missingOutput->first == stage && missingOutput->second == name))
                    described.push_back(ct::arrayFeature(name, outputType, shape));
            result[stage] = ct::makeScriptedModel(
                ct::describe(std::move(inputs), described),
                [this, stage, described, outputType](const ct::ScriptInputs& in, coreml::MLState*) {
                    {
                        std::lock_guard lock(mutex);
                        ++calls[stage];
                        for (const auto& name : in.featureNames())
                            seen[std::string(rawValue(stage)) + "." + name] = ct::values(*in.multiArray(name));
                    }
                    if (auto it = hooks.find(stage); it != hooks.end()) it->second();
                    if (failing == stage) throw std::runtime_error("scripted failure");
                    ct::ScriptOutputs out;
                    for (const auto& feature : described) {
                        const auto shape = feature.multiArrayConstraint->shape;
                        std::int64_t count = 1;
                        for (auto d : shape) count *= d;
                        std::vector<float> values(count);
                        for (std::int64_t i = 0; i < count; ++i) values[i] = static_cast<float>(i + 1);
                        if (feature.name == "duration") values = durations;
                        out[feature.name] =
                            outputType == F16 ? ct::halfArray(shape, values) : ct::floatArray(shape, values);
                    }
                    return out;
                });
        };
        const auto f = [](const std::string& name, MLMultiArrayDataType type, std::vector<std::int64_t> shape) {
            return ct::arrayFeature(name, type, std::move(shape));
        };
        const std::vector<std::int64_t> style{1, 128};
        const std::vector<std::int64_t> durShape{1, static_cast<std::int64_t>(durations.size())};
        add(Stage::albert, {f("input_ids", I32, row), f("attention_mask", I32, row)}, {{"bert_dur", row}}, F16);
        add(Stage::postAlbert,
            {f("bert_dur", F16, row), f("input_ids", I32, row), f("style_s", F16, style), f("speed", F16, {1}),
             f("attention_mask", I32, row)},
            {{"duration", durShape}, {"d", row}, {"t_en", row}}, F32);
        add(Stage::alignment, {f("pred_dur", I32, durShape), f("d", F16, row), f("t_en", F16, row)},
            {{"en", row}, {"asr", row}}, F16);
        add(Stage::prosody, {f("en", F16, row), f("style_s", F16, style)}, {{"F0", row}, {"N", row}}, F16);
        add(Stage::noise, {f("F0_curve", F32, row), f("style_timbre", F32, style)},
            {{"x_source_0", row}, {"x_source_1", row}}, F16);
        add(Stage::vocoder,
            {f("asr", F16, row), f("F0_curve", F16, row), f("N_pred", F16, row), f("x_source_0", F16, row),
             f("x_source_1", F16, row), f("style_timbre", F16, style)},
            {{"x_pre", row}}, F16);
        add(Stage::tail, {f("x_pre", F32, row)}, {{"audio", {1, 6}}}, F32);
        return result;
    }
};

class KokoroChainTest : public ::testing::Test {
protected:
    void install(KokoroAneModelStore::Models models) {
        store.installLoadedForTesting(std::move(models), KokoroAneVocab{}, fs::temp_directory_path());
    }
    KokoroAneSynthesisResult run(float speed = 1.0f) {
        return KokoroAneSynthesizer::synthesize(ids, styleS, styleTimbre, speed, store);
    }
    std::vector<float> styleS = std::vector<float>(128, 0.5f);
    std::vector<float> styleTimbre = std::vector<float>(128, -0.25f);
    KokoroAneModelStore store{std::nullopt, KokoroAneComputeUnits::cpuOnly(), KokoroAneVariant::english};
    ScriptedChain chain;
};

TEST(KokoroChainDurationsTest, RoundHalfAwayFromZeroThenLimit) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    EXPECT_EQ(KokoroAneSynthesizer::clampedDurations(
                  std::vector<float>{0.4f, 0.6f, 2.5f, 2400.0f, -3.0f, 1.5f, 2000.4f, 2000.5f, 1e30f}),
              (std::vector<std::int32_t>{1, 1, 3, 2000, 1, 2, 2000, 2000, 2000}));
    EXPECT_TRUE(KokoroAneSynthesizer::clampedDurations({}).empty());
    for (float bad : {nan, std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity()}) {
        const auto error = kokorotest::caughtKokoroError([&] {
            KokoroAneSynthesizer::clampedDurations(std::vector<float>{1, 2, bad});
        });
        EXPECT_EQ(error.errorCase(), KokoroAneError::Case::nonFiniteModelOutput);
        EXPECT_EQ(error.texts(), (std::vector<std::string>{"postAlbert", "duration"}));
    }
}

TEST_F(KokoroChainTest, RunsTheSevenStagesAndPlumbsTheirTensors) {
    install(chain.models());
    const auto result = run(1.5f);
    EXPECT_EQ(result.samples, (std::vector<float>{1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(result.sampleRate, 24000);
    EXPECT_EQ(result.encoderTokens, 4);
    EXPECT_EQ(result.acousticFrames, 10);
    EXPECT_EQ(result.inputIds, ids);
    EXPECT_EQ(result.predictedDurations, (std::vector<std::int32_t>{1, 2, 3, 4}));
    EXPECT_FALSE(result.usedFastVocoder);
    EXPECT_EQ(result.normalizedText, std::nullopt);
    EXPECT_TRUE(result.phonemes.empty());
    EXPECT_GE(result.timings.tail, 0.0);
    EXPECT_EQ(result.timings.nativeSource, 0.0);
    EXPECT_EQ(result.timings.decoder, 0.0);
    EXPECT_EQ(result.timings.generator, 0.0);
    for (auto stage : kokoroAneStageAllCases) EXPECT_EQ(chain.calls[stage], 1) << rawValue(stage);

    EXPECT_EQ(chain.seen["albert.attention_mask"], (std::vector<float>{1, 1, 1, 1}));
    EXPECT_EQ(chain.seen["postAlbert.speed"], std::vector<float>{1.5f});
    EXPECT_EQ(chain.seen["postAlbert.style_s"], styleS);
    EXPECT_EQ(chain.seen["alignment.pred_dur"], (std::vector<float>{1, 2, 3, 4}));
    EXPECT_EQ(chain.seen["noise.style_timbre"], styleTimbre);
    EXPECT_EQ(chain.seen["vocoder.style_timbre"], styleTimbre);
    // Prosody's F0 (1, 2, 3, 4) feeds both the noise stage and the vocoder.
    EXPECT_EQ(chain.seen["noise.F0_curve"], (std::vector<float>{1, 2, 3, 4}));
    EXPECT_EQ(chain.seen["vocoder.F0_curve"], (std::vector<float>{1, 2, 3, 4}));
    EXPECT_EQ(chain.seen["vocoder.N_pred"], (std::vector<float>{1, 2, 3, 4}));
}

TEST_F(KokoroChainTest, StylesAreCheckedBeforeAnyModelRuns) {
    install(chain.models());
    styleS.pop_back();
    EXPECT_STREQ(kokorotest::caughtKokoroError([&] { run(); }).what(),
                 "KokoroAne voice pack is invalid: style_s must be length 128, got 127");
    styleS.push_back(0);
    styleTimbre.push_back(0);
    EXPECT_STREQ(kokorotest::caughtKokoroError([&] { run(); }).what(),
                 "KokoroAne voice pack is invalid: style_timbre must be length 128, got 129");
    EXPECT_TRUE(chain.calls.empty());
}

TEST_F(KokoroChainTest, TheFrameCapAdmits2000AndStops2001BeforeAlignment) {
    chain.durations = {500, 500, 500, 500};
    install(chain.models());
    EXPECT_EQ(run().acousticFrames, 2000);

    ScriptedChain over;
    over.durations = {500, 500, 500, 500.5f};
    install(over.models());
    const auto error = kokorotest::caughtKokoroError([&] { run(); });
    EXPECT_EQ(error.errorCase(), KokoroAneError::Case::acousticFramesExceedCap);
    EXPECT_EQ(error.integers(), (std::vector<std::int64_t>{2001, 2000}));
    EXPECT_EQ(over.calls[Stage::alignment], 0);

    ScriptedChain nan;
    nan.durations = {1, std::numeric_limits<float>::quiet_NaN(), 1, 1};
    install(nan.models());
    EXPECT_EQ(kokorotest::caughtKokoroError([&] { run(); }).errorCase(), KokoroAneError::Case::nonFiniteModelOutput);
    EXPECT_EQ(nan.calls[Stage::alignment], 0);
}

TEST_F(KokoroChainTest, AMissingModelIsFoundJustBeforeItsStage) {
    auto models = chain.models();
    models.erase(Stage::vocoder);
    install(std::move(models));
    const auto error = kokorotest::caughtKokoroError([&] { run(); });
    EXPECT_EQ(error.errorCase(), KokoroAneError::Case::modelNotLoaded);
    EXPECT_EQ(error.texts(), std::vector<std::string>{"KokoroVocoder.mlmodelc"});
    for (auto stage : {Stage::albert, Stage::postAlbert, Stage::alignment, Stage::prosody, Stage::noise})
        EXPECT_EQ(chain.calls[stage], 1) << rawValue(stage);
    EXPECT_EQ(chain.calls[Stage::tail], 0);

    // A cleanup of the store between stages has the same effect on the next stage.
    ScriptedChain again;
    again.hooks[Stage::prosody] = [this] { store.cleanup(); };
    install(again.models());
    EXPECT_EQ(kokorotest::caughtKokoroError([&] { run(); }).texts(),
              std::vector<std::string>{"KokoroNoise_v2.mlmodelc"});
}

TEST_F(KokoroChainTest, MissingOutputsAndFailuresNameTheirStage) {
    const std::pair<Stage, std::string> outputs[] = {{Stage::albert, "bert_dur"}, {Stage::postAlbert, "duration"},
                                                     {Stage::postAlbert, "t_en"}, {Stage::alignment, "asr"},
                                                     {Stage::prosody, "N"},       {Stage::noise, "x_source_1"},
                                                     {Stage::vocoder, "x_pre"},   {Stage::tail, "audio"}};
    for (const auto& [stage, name] : outputs) {
        SCOPED_TRACE(name);
        ScriptedChain lossy;
        lossy.missingOutput = std::make_pair(stage, name);
        install(lossy.models());
        const auto error = kokorotest::caughtKokoroError([&] { run(); });
        EXPECT_EQ(error.errorCase(), KokoroAneError::Case::unexpectedOutputShape);
        EXPECT_EQ(error.texts(),
                  (std::vector<std::string>{std::string(rawValue(stage)), "MLMultiArray for '" + name + "'", "nil"}));
    }
    ScriptedChain failing;
    failing.failing = Stage::prosody;
    install(failing.models());
    const auto error = kokorotest::caughtKokoroError([&] { run(); });
    EXPECT_EQ(error.errorCase(), KokoroAneError::Case::predictionFailed);
    EXPECT_EQ(error.texts(), std::vector<std::string>{"prosody"});
    EXPECT_STREQ(error.what(), "KokoroAne stage 'prosody' failed: scripted failure");
}

TEST_F(KokoroChainTest, CancellationDuringStageThreeStopsBeforeStageFour) {
    std::atomic<bool> inStage3{false};
    chain.hooks[Stage::alignment] = [&] {
        inStage3 = true;
        while (!platform::Task<>::isCancelled()) platform::Task<>::yield();
    };
    install(chain.models());
    platform::Task<KokoroAneSynthesisResult> task([&] { return run(); });
    while (!inStage3.load()) platform::Task<>::yield();
    task.cancel();
    EXPECT_THROW(task.value(), platform::CancellationError);
    EXPECT_EQ(chain.calls[Stage::alignment], 1);
    EXPECT_EQ(chain.calls[Stage::prosody], 0);

    // A prediction that itself ends in a cancellation stays a cancellation.
    ScriptedChain cancelling;
    cancelling.hooks[Stage::noise] = [] { throw platform::CancellationError(); };
    install(cancelling.models());
    EXPECT_THROW(run(), platform::CancellationError);
}

TEST_F(KokoroChainTest, TheTinyRealBundlesRunThroughTheExecutor) {
    const fs::path folder = fs::temp_directory_path() / ("sonaric-kokoro-chain-" + std::to_string(::getpid()));
    fs::remove_all(folder);
    KokoroAneModelStore::Models models;
    for (auto stage : kokoroAneStageAllCases)
        models[stage] =
            coreml::MLModel::load(kokorotest::writeStageBundle(stage, folder / std::string(bundleName(stage))));
    install(std::move(models));
    const auto result = KokoroAneSynthesizer::synthesize(kokorotest::chainIds, styleS, styleTimbre, 1.0f, store);
    fs::remove_all(folder);
    EXPECT_EQ(result.samples, kokorotest::chainAudio);
    EXPECT_EQ(result.predictedDurations, (std::vector<std::int32_t>{2, 2, 2, 2}));
    EXPECT_EQ(result.acousticFrames, 8);
}

}  // namespace kokoro_chain_tests
