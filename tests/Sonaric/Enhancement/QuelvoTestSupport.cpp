/*
 * Builds the scripted models and on-disk bundles that the enhancement tests run against, plus
 * helpers for their input and expected signals. Each model call joins the 256 carried delay
 * samples with the block's mic minus ref differences. It returns the first n of these as
 * 'enhanced' and the last 256 as 'out_delay', so output lags input by exactly 256 samples.
 * scriptedDelayLine does this in a script shaped by DelayLineOptions and can log each call into a
 * shared DelayLineCalls; writeDelayLineBundle writes the same arithmetic as a real bundle.
 */
#include "tests/Sonaric/Enhancement/QuelvoTestSupport.hpp"

#include <cmath>
#include <string>

#include "Platform/CoreML/Bundle/BundleWriter.hpp"
#include "tests/Support/CoreML/ScriptedModel.hpp"

namespace quelvotest {

namespace scripted = coreml::testing;
using coreml::MLMultiArrayDataType;

std::shared_ptr<coreml::MLModel> scriptedDelayLine(DelayLineOptions options, std::shared_ptr<DelayLineCalls> calls) {
    // n is the block per call; the delay state is always 256 samples, whatever n is.
    const std::int64_t n = options.samplesPerCall;
    // An empty micShape means the usual {1, n}; a custom shape is used for both mic and ref.
    const auto shape = options.micShape.empty() ? std::vector<std::int64_t>{1, n} : options.micShape;
    std::vector<coreml::MLFeatureDescription> inputs{
        scripted::arrayFeature("mic", MLMultiArrayDataType::Float32, shape),
        scripted::arrayFeature("ref", MLMultiArrayDataType::Float32, shape),
        scripted::arrayFeature("in_delay", MLMultiArrayDataType::Float32, {1, 256})};
    // A negative enhancedLength means the output is one block long.
    const std::int64_t enhancedLength = options.enhancedLength < 0 ? n : options.enhancedLength;
    std::vector<coreml::MLFeatureDescription> outputs{
        scripted::arrayFeature("out_delay", MLMultiArrayDataType::Float32, {1, 256})};
    if (options.withEnhanced)
        outputs.push_back(scripted::arrayFeature("enhanced", options.enhancedType, {1, enhancedLength}));
    if (options.withCounter) {
        inputs.push_back(scripted::arrayFeature("in_count", MLMultiArrayDataType::Float32, {1}));
        outputs.push_back(scripted::arrayFeature("out_count", MLMultiArrayDataType::Float32, {1}));
    }
    // Held in a shared_ptr because the script captures by copy; each copy then shares one call
    // number for this model.
    auto callNumber = std::make_shared<std::size_t>(0);
    return scripted::makeScriptedModel(
        scripted::describe(inputs, outputs), [=](const scripted::ScriptInputs& in, coreml::MLState*) {
            const auto mic = scripted::values(*in.multiArray("mic"));
            const auto ref = scripted::values(*in.multiArray("ref"));
            const auto delayArray = in.multiArray("in_delay");
            const auto delay = scripted::values(*delayArray);
            if (options.beforeCall) options.beforeCall((*callNumber)++, mic);
            std::vector<float> joined(delay);
            // joined is the 256 carried samples followed by the block's differences; for n = 256
            // that is 512 values.
            for (std::size_t i = 0; i < mic.size(); ++i) joined.push_back(mic[i] - ref[i]);
            // The first n values of joined: for n = 256 the previous block's differences, for n =
            // 4096 the 256 carried samples then the first 3840 differences.
            std::vector<float> enhanced(joined.begin(), joined.begin() + n);
            // Trims or pads with zeros to the configured output length, e.g. 100 or 300.
            enhanced.resize(static_cast<std::size_t>(enhancedLength), 0.0f);
            // The last 256 differences become the next call's delay state.
            auto nextDelay = scripted::floatArray({1, 256}, std::vector<float>(joined.end() - 256, joined.end()));
            scripted::ScriptOutputs result{{"out_delay", nextDelay}};
            if (options.withEnhanced)
                result["enhanced"] = options.enhancedType == MLMultiArrayDataType::Float16
                                         ? scripted::halfArray({1, enhancedLength}, enhanced)
                                         : scripted::floatArray({1, enhancedLength}, enhanced);
            // Stays 0 when the model has no counter state.
            float count = 0.0f;
            if (options.withCounter) {
                count = scripted::values(*in.multiArray("in_count"))[0];
                result["out_count"] = scripted::floatArray({1}, {count + 1.0f});
            }
            if (calls) {
                std::lock_guard lock(calls->mutex);
                calls->mic.push_back(mic);
                // Raw array addresses are recorded so tests can check that states are handed on
                // without copying.
                calls->delayInputs.push_back(delayArray.get());
                calls->delays.push_back(delay);
                calls->delayOutputs.push_back(nextDelay.get());
                calls->counts.push_back(count);
            }
            return result;
        });
}

std::filesystem::path writeDelayLineBundle(const std::filesystem::path& path, std::int64_t samplesPerCall,
                                           bool package) {
    using coreml::BundleWriter;
    using coreml::mil::DataType;
    BundleWriter writer;
    auto& f = writer.function();
    auto mic = f.input("mic", DataType::fp32, {1, samplesPerCall});
    auto ref = f.input("ref", DataType::fp32, {1, samplesPerCall});
    auto delay = f.input("in_delay", DataType::fp32, {1, 256});
    auto diff = f.op("sub", {{"x", mic}, {"y", ref}}, "diff");
    // Joins along axis 1, giving {1, 256 + samplesPerCall}.
    auto joined = f.op("concat",
                       {{"values", std::vector{delay, diff}},
                        {"axis", BundleWriter::scalar(DataType::int32, 1)},
                        {"interleave", BundleWriter::boolean(false)}},
                       "joined");
    // Values [0, samplesPerCall) of joined are the 'enhanced' output.
    f.output(f.op("slice_by_index",
                  {{"x", joined},
                   {"begin", BundleWriter::int32s({0, 0})},
                   {"end", BundleWriter::int32s({1, static_cast<std::int32_t>(samplesPerCall)})}},
                  "enhanced"));
    // Values [samplesPerCall, samplesPerCall + 256) are carried to the next call as 'out_delay'.
    f.output(f.op("slice_by_index",
                  {{"x", joined},
                   {"begin", BundleWriter::int32s({0, static_cast<std::int32_t>(samplesPerCall)})},
                   {"end", BundleWriter::int32s({1, static_cast<std::int32_t>(samplesPerCall + 256)})}},
                  "out_delay"));
    // The flag chooses a package or a compiled bundle, and the writer's result is returned.
    return package ? writer.writePackage(path) : writer.writeCompiled(path);
}

std::vector<float> difference(const std::vector<float>& mic, const std::vector<float>& reference) {
    std::vector<float> result(mic.size());
    // The result is as long as the microphone: reference samples past its end are ignored and
    // missing ones count as zero, e.g. mic 6000 with reference 2500 leaves samples 2500 to 5999
    // unchanged.
    for (std::size_t i = 0; i < mic.size(); ++i) result[i] = mic[i] - (i < reference.size() ? reference[i] : 0.0f);
    return result;
}

std::vector<float> ramp(std::size_t count, float scale, float offset) {
    std::vector<float> values(count);
    // Counting from i + 1 means the first value is offset + scale, e.g. ramp(3, 0.5, 1) gives 1.5,
    // 2, 2.5.
    for (std::size_t i = 0; i < count; ++i) values[i] = offset + scale * static_cast<float>(i + 1);
    return values;
}

}  // namespace quelvotest
