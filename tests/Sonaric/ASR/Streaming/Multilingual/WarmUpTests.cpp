// The warm-up after a load and the log lines of the load's reports, read through a capture of the
// unified log.

#include <gtest/gtest.h>

#include <cstdlib>

#include "Platform/Foundation/FileIO.hpp"
#include "Platform/Logging/UnifiedLog.hpp"
#include "Sonaric/ASRShared/ASRError.hpp"
#include "tests/Sonaric/ASR/Streaming/Multilingual/ScriptedMultilingual.hpp"
#include "tests/Sonaric/ASR/Streaming/Multilingual/TinyMultilingualBundles.hpp"

namespace sonaric {
namespace {

using namespace multilingual_testing;
using Manager = StreamingNemotronMultilingualAsrManager;

// A model of the given inputs that counts its calls and fails when asked to.
std::shared_ptr<coreml::MLModel> counting(std::vector<coreml::MLFeatureDescription> inputs,
                                          std::vector<std::string>& calls, std::string name, bool fail) {
    // Builds a scripted model with the given input descriptions and a single one-element Float32
    // output named "out". The closure holds `calls` by reference, so the vector must outlive every
    // prediction made on the returned model.
    return ct::makeScriptedModel(
        ct::describe(std::move(inputs), {ct::arrayFeature("out", MLMultiArrayDataType::Float32, {1})}),
        [&calls, name, fail](const ct::ScriptInputs&, coreml::MLState*) {
            // The name is recorded before the optional throw, so a failing prediction still counts
            // as a call.
            calls.push_back(name);
            if (fail) throw ASRError::processingFailed(name + " broke");
            return ct::ScriptOutputs{{"out", ct::floatArray({1}, {0})}};
        });
}

// Runs twice: once with working models and once with models that throw on every prediction. Both
// passes expect the same two calls, the completion line and an unchanged stream state, so a failed
// encoder prediction must not stop the batched model from being warmed or leave a trace in the
// caches.
TEST(MultilingualWarmUp, RunsEachLoadedModelOnceAndChangesNoState) {
    for (const bool fail : {false, true}) {
        SCOPED_TRACE(fail ? "every prediction fails" : "predictions succeed");
        std::vector<std::string> calls;
        // Shorthand for an array input description; the type defaults to Float32, so only the
        // integer inputs name theirs.
        const auto any = [](const char* name, std::vector<std::int64_t> shape,
                            MLMultiArrayDataType type = MLMultiArrayDataType::Float32) {
            return ct::arrayFeature(name, type, std::move(shape));
        };
        Manager::Models models;
        models.encoder = counting({any("mel", {1, 128, 121}), any("mel_length", {1}, MLMultiArrayDataType::Int32)},
                                  calls, "encoder", fail);
        models.decoderJointNoEncProj =
            counting({any("token", {1, 1}, MLMultiArrayDataType::Int32)}, calls, "noencproj", fail);
        models.jointNoEncProjBatched = counting({any("encoder_proj", {1, 8, 640})}, calls, "batched", fail);
        auto config = testConfig();
        config.encoderDim = 4;
        Manager manager;
        manager.installModels(std::move(models), config, testTokenizer());
        // Snapshot of the hidden state, channel cache and last token, compared field by field
        // after the warm-up.
        const auto before = manager.streamState();
        platform::logging::CaptureSink sink;
        manager.warmUpModels();
        // The projected fused model is never warmed up.
        EXPECT_EQ(calls, (std::vector<std::string>{"encoder", "batched"}));
        EXPECT_TRUE(logged(sink, "Model warm-up complete"));
        const auto after = manager.streamState();
        EXPECT_EQ(after.hState, before.hState);
        EXPECT_EQ(after.cacheChannel, before.cacheChannel);
        EXPECT_EQ(after.lastToken, before.lastToken);
    }

    // Before any stream reset there are no caches: nothing runs and nothing is logged.
    Manager empty;
    platform::logging::CaptureSink sink;
    empty.warmUpModels();
    EXPECT_FALSE(logged(sink, "Model warm-up complete"));
}

// Of the step models installed here, exactly one prediction is expected, and it must go to the
// argmax-fused model rather than to the separate decoder and joint.
TEST(MultilingualWarmUp, TheStepModelOfTheLayoutIsWarmedWithLiveState) {
    ScriptedLayouts scripts({});
    ScriptedEncoder encoder;
    Manager manager;
    manager.installModels({.encoder = encoder.model(),
                           .decoder = scripts.decoder(),
                           .joint = scripts.joint(),
                           .decoderJointArgmax = scripts.argmaxFused()},
                          testConfig(), testTokenizer());
    manager.warmUpModels();
    // The argmax-fused model takes precedence; it is fed the blank and the live (zero) state.
    ASSERT_EQ(scripts.calls.size(), 1u);
    EXPECT_EQ(scripts.calls[0].model, "decoder_joint_argmax");
    EXPECT_EQ(scripts.calls[0].lastToken, blank);
    EXPECT_EQ(scripts.calls[0].emitted, 0);
}

// Loads a folder that has metadata, a tokenizer and an encoder but no joint_noencproj_batched
// asset. For each setting of the environment variable it checks which smart-speculative line the
// load logs and at which level.
TEST(MultilingualWarmUp, TheLoadReportsTheSpeculativeWindow) {
    // The process id keeps concurrently running test binaries from sharing the folder; removing it
    // first drops anything left by an earlier run.
    const fs::path folder = fs::temp_directory_path() / ("multilingual-report-" + std::to_string(::getpid()));
    fs::remove_all(folder);
    fs::create_directories(folder);
    platform::FileIO::writeFile(folder / "metadata.json", R"({"chunk_mel_frames": 8, "pre_encode_cache": 3,
        "total_mel_frames": 11, "vocab_size": 20, "encoder_dim": 4, "decoder_hidden": 3, "decoder_layers": 1,
        "cache_channel_shape": [1, 1, 2, 2], "cache_time_shape": [1, 1, 2, 2]})");
    platform::FileIO::writeFile(folder / "tokenizer.json", R"({"1": "a"})");
    // Eleven mel frames: chunk_mel_frames 8 plus pre_encode_cache 3 from the metadata above.
    writeEncoder(folder / "encoder.mlmodelc", 11, false);
    const std::string missing =
        "Smart-spec: assets missing (joint_noencproj_batched.mlpackage); falling back to legacy inner loop";
    // Each row holds the variable's value (nullopt for unset), the exact message expected and
    // whether it must be logged at error level. Unset and "yes" both reach the missing-asset
    // fallback, but only the explicit "yes" raises it to error; "NO" reports the explicit disable
    // instead.
    for (const auto& [value, line, warning] : std::vector<std::tuple<std::optional<const char*>, std::string, bool>>{
             {std::nullopt, missing, false},
             {"yes", missing, true},
             {"NO", "Smart-spec: explicitly disabled via SONARIC_ENABLE_SMART_SPECULATIVE=NO", false}}) {
        // The absent row unsets the variable so it cannot carry over the previous row's value from
        // the shared process environment.
        if (value) {
            ::setenv("SONARIC_ENABLE_SMART_SPECULATIVE", *value, 1);
        } else {
            ::unsetenv("SONARIC_ENABLE_SMART_SPECULATIVE");
        }
        platform::logging::CaptureSink sink;
        Manager manager;
        manager.loadModels(folder);
        bool found = false;
        // Every matching record is checked, so a duplicate of the line at the wrong level also
        // fails.
        for (const auto& record : sink.records()) {
            if (record.message != line) continue;
            found = true;
            EXPECT_EQ(record.type == platform::logging::LogType::error, warning) << line;  // warnings are errors there
        }
        EXPECT_TRUE(found) << value.value_or("(absent)");
        // Each setting must still complete the load.
        EXPECT_TRUE(logged(sink, "Nemotron multilingual models loaded successfully (80ms chunks)."));
    }
    ::unsetenv("SONARIC_ENABLE_SMART_SPECULATIVE");
    fs::remove_all(folder);
}

}  // namespace
}  // namespace sonaric
