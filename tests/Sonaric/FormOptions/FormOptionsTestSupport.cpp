/*
 * Builds the form-option scorer doubles that the tests share. scriptedScorer wraps a ScorerScript
 * in a scripted model: each prediction reads the three Int32 arrays into a ScorerInputs, records
 * it in the optional ScorerCalls under its mutex, runs the script, and packs its logits and
 * probabilities into Float32 [1, 32] arrays. writeScorerBundle emits a real MIL program with the
 * same interface that scorerDescription states. formsErrorOf turns a thrown ZimS1FormsError into a
 * value that tests can compare.
 */
#include "tests/Sonaric/FormOptions/FormOptionsTestSupport.hpp"

#include <gtest/gtest.h>

#include "Platform/CoreML/Bundle/BundleWriter.hpp"
#include "tests/Support/CoreML/ScriptedModel.hpp"

namespace formtest {

namespace scripted = coreml::testing;
using coreml::MLMultiArrayDataType;

namespace {

// scripted::values yields floats, and each one is truncated back to int32. Token ids in these
// tests stay far below 2^24, so the round trip through float is exact.
std::vector<std::int32_t> ints(const coreml::MLMultiArray& array) {
    std::vector<std::int32_t> values;
    for (const float value : scripted::values(array)) values.push_back(static_cast<std::int32_t>(value));
    return values;
}

}  // namespace

// Describes 224 context tokens, 32 option rows of 96 tokens and a 32-slot mask as inputs, with 32
// logits and 32 probabilities as outputs. ZimS1FormsManager refuses any other interface (see
// RefusesModelsWhoseInterfaceDiffers).
coreml::MLModelDescription scorerDescription() {
    using scripted::arrayFeature;
    return scripted::describe({arrayFeature("context_ids", MLMultiArrayDataType::Int32, {1, 224}),
                               arrayFeature("option_ids", MLMultiArrayDataType::Int32, {1, 32, 96}),
                               arrayFeature("option_mask", MLMultiArrayDataType::Int32, {1, 32})},
                              {arrayFeature("logits", MLMultiArrayDataType::Float32, {1, 32}),
                               arrayFeature("probabilities", MLMultiArrayDataType::Float32, {1, 32})});
}

// The lambda captures script and calls by value, so the model keeps the shared ScorerCalls alive
// for as long as it exists. The MLState argument is ignored because the scorer has no state.
std::shared_ptr<coreml::MLModel> scriptedScorer(ScorerScript script, std::shared_ptr<ScorerCalls> calls) {
    return scripted::makeScriptedModel(
        scorerDescription(), [script, calls](const scripted::ScriptInputs& in, coreml::MLState*) {
            ScorerInputs inputs{ints(*in.multiArray("context_ids")), ints(*in.multiArray("option_ids")),
                                ints(*in.multiArray("option_mask"))};
            // The inputs are recorded before the script runs, so a call counts even when the
            // script then throws.
            if (calls) {
                std::lock_guard lock(calls->mutex);
                calls->inputs.push_back(inputs);
            }
            // Each ScorerOutputs vector starts as 32 zeros, which matches the [1, 32] arrays that
            // floatArray builds next.
            const auto result = script(inputs);
            return scripted::ScriptOutputs{{"logits", scripted::floatArray({1, 32}, result.logits)},
                                           {"probabilities", scripted::floatArray({1, 32}, result.probabilities)}};
        });
}

// Overwrites the leading slots of the 32 zeros. For example, outputs({1, 2, 3}, {}) gives logits
// 1, 2, 3 followed by 29 zeros, and probabilities that are all zero.
ScorerOutputs outputs(const std::vector<float>& logits, const std::vector<float>& probabilities) {
    ScorerOutputs result;
    std::copy(logits.begin(), logits.end(), result.logits.begin());
    std::copy(probabilities.begin(), probabilities.end(), result.probabilities.begin());
    return result;
}

// The logit of each option slot is the sum of its 96 token ids times 0.001. The option "zz" has
// tokens 123 and 123, giving 246 × 0.001 = 0.246, while "a" has token 98, giving 0.098.
std::filesystem::path writeScorerBundle(const std::filesystem::path& path, bool package) {
    using coreml::BundleWriter;
    using coreml::mil::DataType;
    BundleWriter writer;
    auto& f = writer.function();
    f.input("context_ids", DataType::int32, {1, 224});
    auto options = f.input("option_ids", DataType::int32, {1, 32, 96});
    auto mask = f.input("option_mask", DataType::int32, {1, 32});
    auto tokens = f.op("cast", {{"x", options}, {"dtype", BundleWriter::string("fp32")}}, "tokens");
    auto sums =
        f.op("reduce_sum",
             {{"x", tokens}, {"axes", BundleWriter::int32s({2})}, {"keep_dims", BundleWriter::boolean(false)}}, "sums");
    auto logits = f.op("mul", {{"x", sums}, {"y", BundleWriter::scalar(DataType::fp32, 0.001)}}, "logits");
    // live is 1.0 for a slot whose mask is set and 0.0 for a padded slot.
    auto live = f.op("cast", {{"x", mask}, {"dtype", BundleWriter::string("fp32")}}, "live");
    // Slots without an option get -1000 added, which the softmax turns into exactly 0.
    auto dead = f.op("sub", {{"x", live}, {"y", BundleWriter::scalar(DataType::fp32, 1.0)}}, "dead");
    // penalty is 0 for a live slot and -1000 for a padded one.
    auto penalty = f.op("mul", {{"x", dead}, {"y", BundleWriter::scalar(DataType::fp32, 1000.0)}}, "penalty");
    auto masked = f.op("add", {{"x", logits}, {"y", penalty}}, "masked");
    // The softmax runs over the 32 slots on the last axis, so the padded slots take no share from
    // the live ones.
    auto softmax = f.op("softmax", {{"x", masked}, {"axis", BundleWriter::scalar(DataType::int32, -1)}}, "softmax");
    // The logits output is unmasked; padded slots hold only zero tokens, so their logits come out
    // as 0.
    f.output(logits);
    // Multiplying by live forces the padded probabilities to exactly zero. The manager refuses any
    // probability mass on padded options.
    f.output(f.op("mul", {{"x", softmax}, {"y", live}}, "probabilities"));
    return package ? writer.writePackage(path) : writer.writeCompiled(path);
}

// Only ZimS1FormsError is caught; any other exception propagates to the test.
sonaric::ZimS1FormsError formsErrorOf(const std::function<void()>& operation) {
    try {
        operation();
    } catch (const sonaric::ZimS1FormsError& error) {
        return error;
    }
    // ADD_FAILURE marks the test failed without aborting it, and the function still has to return
    // an error value.
    ADD_FAILURE() << "no ZimS1FormsError thrown";
    return sonaric::ZimS1FormsError::emptyContext();
}

}  // namespace formtest
