/*
 * Builds scripted CoreML models that stand in for each StyleTTS2 pipeline stage and installs them
 * in a model store. Every model comes from stage(), whose callback records the inputs under the
 * mutex, runs onStage, builds outputs by closed-form fills sized from the input shapes and the
 * chain's public fields, and then lets mutate alter them. makeStore builds the eight default slots
 * and can null one of them. It also adds BERT and sampler variants for buckets 64 and 256. The
 * models keep a raw pointer to the chain, so the chain must outlive the store.
 */
#include "tests/Sonaric/TTS/StyleTTS2/StyleTTS2ScriptedChain.hpp"

#include <stdexcept>

namespace styletts2test {

namespace {

using coreml::MLMultiArrayDataType;
using coreml::MLSizeRange;
using coreml::testing::floatArray;
using coreml::testing::rangedArrayFeature;

// Upper bound of 1,048,576 for every open-ended extent.
constexpr std::int64_t big = 1 << 20;

coreml::MLFeatureDescription ranged(const std::string& name, std::vector<MLSizeRange> ranges,
                                    MLMultiArrayDataType type = MLMultiArrayDataType::Float32) {
    return rangedArrayFeature(name, type, std::move(ranges));
}

// Assumes the named feature is present and is a multi-array; callers pick one extent from the
// returned shape.
std::vector<std::int64_t> shapeOf(const coreml::testing::ScriptInputs& inputs, const std::string& name) {
    return inputs.featureValue(name)->multiArrayValue()->shape();
}

// Values come from the flat index, and the answer lambdas recover coordinates by dividing by the
// trailing extent. For shape {1, 4, 3}, index 7 is row 2, column 1.
std::shared_ptr<coreml::MLMultiArray> filled(std::vector<std::int64_t> shape,
                                             const std::function<float(std::int64_t)>& value) {
    // An empty shape multiplies to one element.
    std::int64_t count = 1;
    for (auto extent : shape) count *= extent;
    std::vector<float> values(static_cast<std::size_t>(count));
    for (std::int64_t i = 0; i < count; ++i) values[static_cast<std::size_t>(i)] = value(i);
    return floatArray(std::move(shape), values);
}

}  // namespace

// With recordInputs off, the stage still gets an empty entry and is appended to order_, so
// stagesRun keeps working. A repeated stage overwrites its recorded inputs but appears again in
// the order.
void ScriptedChain::record(const std::string& stage, const coreml::testing::ScriptInputs& inputs) {
    std::map<std::string, RecordedInput> values;
    if (recordInputs)
        for (const auto& name : inputs.featureNames()) {
            // Every input is read as a multi-array, and the copy is made before the lock is taken.
            const auto array = inputs.featureValue(name)->multiArrayValue();
            values[name] = RecordedInput{array->shape(), coreml::testing::values(*array)};
        }
    std::lock_guard lock(mutex_);
    recorded_[stage] = std::move(values);
    order_.push_back(stage);
}

std::shared_ptr<coreml::MLModel> ScriptedChain::stage(
    const std::string& name, std::vector<coreml::MLFeatureDescription> inputs, std::vector<std::string> outputNames,
    std::function<Outputs(const coreml::testing::ScriptInputs&)> answer) {
    // Every output is declared as Float32 of shape {1}, whatever shape the answer actually
    // returns.
    std::vector<coreml::MLFeatureDescription> outputs;
    for (const auto& output : outputNames)
        outputs.push_back(coreml::testing::arrayFeature(output, MLMultiArrayDataType::Float32, {1}));
    return coreml::testing::makeScriptedModel(
        coreml::testing::describe(std::move(inputs), std::move(outputs)),
        [this, name, answer](const coreml::testing::ScriptInputs& in, coreml::MLState*) {
            record(name, in);
            // onStage sees the full name, including any bucket suffix.
            if (onStage) onStage(name);
            auto out = answer(in);
            // mutate gets the name cut at '#', so "bert#64" and "bert" both arrive as "bert". A
            // name with no '#' is passed whole.
            if (mutate) mutate(name.substr(0, name.find('#')), out);
            return out;
        });
}

std::shared_ptr<sonaric::StyleTTS2ModelStore> ScriptedChain::makeStore(std::optional<Slot> absent) {
    const std::vector<MLSizeRange> row{{1, 1}, {1, big}};
    const std::vector<MLSizeRange> cube{{1, 1}, {1, big}, {1, big}};
    const std::vector<MLSizeRange> style{{1, 1}, {128, 128}};
    // d_en is declared before bert_dur, the out-of-order declaration the header warns about. A
    // bertOutputCount of 3 adds an output named extra.
    const auto bert = [this, row](const std::string& name) {
        std::vector<std::string> names{"d_en", "bert_dur"};
        if (bertOutputCount == 3) names.push_back("extra");
        return stage(
            name,
            {ranged("tokens", row, MLMultiArrayDataType::Int32),
             ranged("attention_mask", row, MLMultiArrayDataType::Int32)},
            names, [this](const coreml::testing::ScriptInputs& in) {
                // p is the padded token length, the second extent of tokens.
                const auto p = shapeOf(in, "tokens")[1];
                // bert_dur holds each row's position, i / e. d_en holds 1000 times the channel
                // plus the position, so with p = 5, index 7 is channel 1, position 2, value 1002.
                Outputs out{{"bert_dur", filled({1, p, e}, [this](std::int64_t i) { return float(i / e); })},
                            {"d_en", filled({1, c, p}, [p](std::int64_t i) { return float(1000 * (i / p) + i % p); })}};
                if (bertOutputCount == 3) out["extra"] = filled({1}, [](std::int64_t) { return 0.0f; });
                return out;
            });
    };
    // The sampler ignores its inputs and always answers the same 256-value s_pred.
    const auto sampler = [this, row, cube](const std::string& name) {
        return stage(
            name,
            {ranged("noise_init", {{1, 1}, {1, 1}, {256, 256}}),
             ranged("noises_aux", {{4, 4}, {1, 1}, {1, 1}, {256, 256}}), ranged("embedding", cube),
             ranged("features", row)},
            {"s_pred"}, [](const coreml::testing::ScriptInputs&) {
                return Outputs{{"s_pred", filled({1, 256}, [](std::int64_t i) { return 1.0f + 0.01f * float(i); })}};
            });
    };
    sonaric::StyleTTS2ModelStore::DefaultModels models;
    models[0] = stage("text_encoder",
                      {ranged("tokens", row, MLMultiArrayDataType::Int32),
                       ranged("input_lengths", {{1, 1}}, MLMultiArrayDataType::Int32), ranged("text_mask", row)},
                      {"t_en"}, [this](const coreml::testing::ScriptInputs& in) {
                          // Token ids are read back as floats and echoed into t_en. With ids {5,
                          // 7, 9}, index 4 is channel 1, token 1, value 107.
                          const auto ids = coreml::testing::values(*in.featureValue("tokens")->multiArrayValue());
                          const auto t = static_cast<std::int64_t>(ids.size());
                          return Outputs{{"t_en", filled({1, ct, t}, [&ids, t](std::int64_t i) {
                                              return float(100 * (i / t)) + ids[static_cast<std::size_t>(i % t)];
                                          })}};
                      });
    models[1] = bert("bert");
    models[2] = stage("ref_encoder", {ranged("mel", {{1, 1}, {1, 1}, {80, 80}, {1, big}})}, {"ref_s"},
                      [](const coreml::testing::ScriptInputs&) {
                          return Outputs{{"ref_s", filled({1, 256}, [](std::int64_t i) { return 0.01f * float(i); })}};
                      });
    models[3] = sampler("fused_diffusion_sampler");
    models[4] = stage(
        "duration_predictor", {ranged("d_en", cube), ranged("s", style), ranged("text_mask", row)}, {"logits", "d"},
        [this](const coreml::testing::ScriptInputs& in) {
            const auto t = shapeOf(in, "text_mask")[1];
            // durations is copied so the logits lambda holds its own vector.
            const auto dur = durations;
            return Outputs{{"d", filled({1, t, dd}, [this](std::int64_t i) { return float(10 * (i / dd) + i % dd); })},
                           {"logits", filled({1, t, 3}, [dur](std::int64_t i) {
                                const auto token = static_cast<std::size_t>(i / 3);
                                // Token t gets durations[t % size] leading +30 logits out of 3.
                                // With {2, 1, 3}, token 4 uses durations[1] = 1, giving +30, -30,
                                // -30.
                                return (i % 3) < dur[token % dur.size()] ? 30.0f : -30.0f;
                            })}};
        });
    std::vector<std::string> f0Names{"har_source", "N_pred", "F0_pred"};
    // Truncating keeps the leading names, so a count of 2 declares only har_source and N_pred.
    f0Names.resize(f0OutputCount);
    models[5] = stage("fused_f0n_har_source", {ranged("en", cube), ranged("s", style)}, f0Names,
                      [this](const coreml::testing::ScriptInputs& in) {
                          // f is the third extent of en. F0_pred and N_pred get 2f values each,
                          // and har_source gets 10f.
                          const auto f = shapeOf(in, "en")[2];
                          Outputs out{{"F0_pred", filled({1, 2 * f}, [](std::int64_t) { return 1.0f; })},
                                      {"N_pred", filled({1, 2 * f}, [](std::int64_t) { return 2.0f; })},
                                      {"har_source", filled({1, 1, 10 * f}, [](std::int64_t) { return 3.0f; })}};
                          // Drops F0_pred so the outputs match the truncated names.
                          if (f0OutputCount < 3) out.erase("F0_pred");
                          return out;
                      });
    models[6] =
        stage("decoder_pre", {ranged("asr", cube), ranged("f0_pred", row), ranged("n_pred", row), ranged("ref", style)},
              {"x_pre"}, [](const coreml::testing::ScriptInputs& in) {
                  // x_pre doubles the frame count of asr.
                  const auto f = shapeOf(in, "asr")[2];
                  return Outputs{{"x_pre", filled({1, 512, 2 * f}, [](std::int64_t) { return 0.5f; })}};
              });
    models[7] =
        stage("decoder_upsample", {ranged("x_pre", cube), ranged("ref", style), ranged("har_source", cube)},
              {"waveform"}, [this](const coreml::testing::ScriptInputs&) {
                  // The waveform is a ramp 0, 1, 2, … of waveLength samples.
                  return Outputs{{"waveform", filled({1, waveLength}, [](std::int64_t i) { return float(i); })}};
              });
    // The chosen slot is nulled after all eight are built, so the store sees it as missing.
    if (absent) models[static_cast<std::size_t>(*absent)] = nullptr;
    auto store = std::make_shared<sonaric::StyleTTS2ModelStore>(std::nullopt, coreml::MLComputeUnits::cpuOnly);
    // The repository path does not exist. The bucket variants carry "#64" and "#256" suffixes, so
    // their runs are recorded apart from the default slots.
    store->installForTesting(
        models, "/nonexistent-styletts2-repo", {{64, bert("bert#64")}, {256, bert("bert#256")}},
        {{64, sampler("fused_diffusion_sampler#64")}, {256, sampler("fused_diffusion_sampler#256")}});
    return store;
}

}  // namespace styletts2test
