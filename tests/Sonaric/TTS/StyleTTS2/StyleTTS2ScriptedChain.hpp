#pragma once
// Scripted StyleTTS2 stage models (one per store slot, and the BERT and sampler pairs of buckets 64 and 256)
// that record their inputs and answer with outputs of configurable shape, for the synthesizer,
// manager and benchmark. Multi-output stages declare their outputs out of ascending order, so a
// chain that reads them in declaration order gets the wrong arrays.
//
// Outputs for T ids, padded length P and F frames:
//   t_en [1, ct, T] = 100 c + id; bert_dur [1, P, e] = position; d_en [1, c, P] = 1000 c + position
//   ref_s [1, 256] = 0.01 i; s_pred [1, 256] = 1 + 0.01 i
//   d [1, T, dd] = 10 t + j; logits [1, T, 3]: durations[t % size] of them +30, the rest -30
//   F0_pred [1, 2F] = 1, N_pred [1, 2F] = 2, har_source [1, 1, 10F] = 3
//   x_pre [1, 512, 2F] = 0.5; waveform [1, waveLength] = index

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Platform/CoreML/MLMultiArray.hpp"
#include "Sonaric/TTS/FrontEnd/StyleTTS2Error.hpp"
#include "Sonaric/TTS/StyleTTS2/StyleTTS2ModelStore.hpp"
#include "tests/Support/CoreML/ScriptedModel.hpp"

namespace styletts2test {

struct RecordedInput {
    std::vector<std::int64_t> shape;
    std::vector<float> values;
};

// The case of the StyleTTS2Error the body throws; a test failure when it throws none.
template <typename Body>
sonaric::StyleTTS2Error::Case errorCaseOf(Body&& body) {
    try {
        body();
    } catch (const sonaric::StyleTTS2Error& error) {
        return error.errorCase();
    }
    ADD_FAILURE() << "no StyleTTS2Error thrown";
    return sonaric::StyleTTS2Error::Case::textTooLong;
}

class ScriptedChain {
public:
    using Outputs = coreml::testing::ScriptOutputs;
    using Slot = sonaric::StyleTTS2ModelStore::Slot;

    std::int64_t ct = 2, e = 3, c = 4, dd = 2;
    std::vector<int> durations{2, 1, 3};
    std::int64_t waveLength = 60;
    std::size_t f0OutputCount = 3;
    std::size_t bertOutputCount = 2;
    bool recordInputs = true;
    // Alters a stage's outputs after they are made (stage names as in the error messages).
    std::function<void(const std::string& stage, Outputs& outputs)> mutate;
    // Runs before a stage answers.
    std::function<void(const std::string& stage)> onStage;

    // The store holding the eight scripted defaults and the bucket-64 pair, as if loaded.
    std::shared_ptr<sonaric::StyleTTS2ModelStore> makeStore(std::optional<Slot> absent = {});

    std::map<std::string, RecordedInput> inputs(const std::string& stage) const {
        std::lock_guard lock(mutex_);
        const auto found = recorded_.find(stage);
        return found == recorded_.end() ? std::map<std::string, RecordedInput>{} : found->second;
    }
    std::vector<std::string> stagesRun() const {
        std::lock_guard lock(mutex_);
        return order_;
    }
    void clear() {
        std::lock_guard lock(mutex_);
        recorded_.clear();
        order_.clear();
    }

private:
    std::shared_ptr<coreml::MLModel> stage(const std::string& name, std::vector<coreml::MLFeatureDescription> inputs,
                                           std::vector<std::string> outputNames,
                                           std::function<Outputs(const coreml::testing::ScriptInputs&)> answer);
    void record(const std::string& stage, const coreml::testing::ScriptInputs& inputs);

    mutable std::mutex mutex_;
    std::map<std::string, std::map<std::string, RecordedInput>> recorded_;
    std::vector<std::string> order_;
};

}  // namespace styletts2test
