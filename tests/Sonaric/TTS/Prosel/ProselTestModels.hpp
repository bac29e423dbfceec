/*
 * Gives the Prosel tests models they can drive without real weights. The scripted encoder and
 * synthesizer build their model through model(), whose prediction closure captures `this`, so each
 * struct must outlive the model it returns; every prediction increments `calls` and stores its
 * inputs in the last* fields for the test to read afterwards. The knobs are read again at each
 * prediction, so a test can change them between calls. For the hub path, buildEncoder and
 * buildSynthesizer write graph functions into a BundleWriter. publishVariant publishes one encoder
 * and one synthesizer per frame bucket under the variant's prefix, and ProselHubTest::publishSizes
 * gathers every chosen variant into a single repository before handing it to the fake hub.
 */
#pragma once
// Models for the Prosel tests. Scripted ones (in-process, any output the test needs): an encoder
// whose "m_p" holds k + i / 1000 at channel k and position i, with chosen log-durations, deviation
// and output types, and a bucket synthesizer that records its latent and mask and answers a chosen
// "audio". Tiny real ones (written with the CoreML stand-in's BundleWriter, run by its executor): an
// encoder predicting one frame per position with mean id × 0.005 and deviation 1 in every channel,
// and bucket synthesizers that repeat channel 0 of every latent frame 256 times.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "Platform/CoreML/Bundle/BundleWriter.hpp"
#include "Platform/CoreML/MLMultiArray.hpp"
#include "Sonaric/Hub/Catalogue/ModelNames.hpp"
#include "Sonaric/TTS/Prosel/ProselConstants.hpp"
#include "Sonaric/TTS/Prosel/ProselError.hpp"
#include "tests/Sonaric/TTS/Kokoro/KokoroHubTest.hpp"
#include "tests/Support/CoreML/ScriptedModel.hpp"
#include "tests/Support/FakeHub/BundlePublishing.hpp"
#include "tests/Support/FakeHub/HubRepository.hpp"

namespace proseltest {

namespace ct = coreml::testing;
using coreml::MLMultiArrayDataType;

// The ProselError a call throws.
template <typename Body>
sonaric::ProselError caught(Body body) {
    // Runs the body and returns the ProselError it throws; exceptions of any other type are not
    // caught here and propagate to the test.
    try {
        body();
    } catch (const sonaric::ProselError& error) {
        return error;
    }
    // When nothing is thrown, the test is marked failed but keeps running, so an error still has
    // to be returned for the caller to inspect.
    ADD_FAILURE() << "no ProselError thrown";
    return sonaric::ProselError::notInitialized();
}

// An array of any type holding `values` (converted) in row-major order.
inline std::shared_ptr<coreml::MLMultiArray> typedArray(std::vector<std::int64_t> shape,
                                                        const std::vector<float>& values, MLMultiArrayDataType type) {
    // Float16 and Int32 go through the scripted-model helpers, and the Int32 conversion truncates
    // toward zero (-0.7 becomes 0); Float32 and every other type fall to the float array.
    switch (type) {
        case MLMultiArrayDataType::Float16:
            return ct::halfArray(std::move(shape), values);
        case MLMultiArrayDataType::Int32:
            return ct::int32Array(std::move(shape), std::vector<std::int32_t>(values.begin(), values.end()));
        case MLMultiArrayDataType::Float64: {
            auto array = std::make_shared<coreml::MLMultiArray>(std::move(shape), MLMultiArrayDataType::Float64);
            const std::vector<double> wide(values.begin(), values.end());
            // The raw copy relies on the new array being densely packed and its shape holding
            // exactly values.size() elements.
            std::memcpy(array->dataPointer(), wide.data(), wide.size() * sizeof(double));
            return array;
        }
        default:
            return ct::floatArray(std::move(shape), values);
    }
}

// Scripted encoder whose prediction shape, output types and presence of "logw" are all set by its
// fields.
struct ScriptedEncoder {
    std::int64_t channels = 192;
    // Log-duration for each position written to "logw"; the default is 0 at every position.
    std::function<float(std::int64_t position)> logw = [](std::int64_t) { return 0.0f; };
    float logs = 0.0f;                  // every element of "logs_p"
    std::int64_t statisticsCount = -1;  // values of "m_p" and "logs_p"; -1: channels × 512
    // Number of values written to "logw"; the array produced is {1, 1, logwCount}, whatever the
    // declared 512.
    std::int64_t logwCount = 512;
    MLMultiArrayDataType logwType = MLMultiArrayDataType::Float32;
    // When set, "logw" is neither declared in the description nor produced by a prediction.
    bool dropLogw = false;

    std::vector<float> lastTokens{};
    std::vector<float> lastMask{};
    int calls = 0;

    // `channels` is read here for the description and again inside the closure at every
    // prediction.
    std::shared_ptr<coreml::MLModel> model() {
        std::vector<coreml::MLFeatureDescription> outputs{
            ct::arrayFeature("m_p", MLMultiArrayDataType::Float32, {1, channels, 512}),
            ct::arrayFeature("logs_p", MLMultiArrayDataType::Float32, {1, channels, 512})};
        if (!dropLogw) outputs.push_back(ct::arrayFeature("logw", logwType, {1, 1, 512}));
        return ct::makeScriptedModel(
            ct::describe({ct::arrayFeature("tokens", MLMultiArrayDataType::Int32, {1, 512}),
                          ct::arrayFeature("x_mask", MLMultiArrayDataType::Float32, {1, 1, 512})},
                         outputs),
            [this](const ct::ScriptInputs& in, coreml::MLState*) {
                ++calls;
                lastTokens = ct::values(*in.multiArray("tokens"));
                lastMask = ct::values(*in.multiArray("x_mask"));
                // With the default 192 channels, count is 192 × 512 = 98304.
                const std::int64_t count = statisticsCount < 0 ? channels * 512 : statisticsCount;
                std::vector<float> mean(static_cast<std::size_t>(count));
                // Integer division gives the channel and the remainder gives the position: e =
                // 1030 lands at channel 2, position 6, and holds 2.006.
                for (std::int64_t e = 0; e < count; ++e)
                    mean[static_cast<std::size_t>(e)] =
                        static_cast<float>(e / 512) + static_cast<float>(e % 512) / 1000;
                // Both statistics come back flat as {1, count}, not in the declared {1, channels,
                // 512} shape, so only the element order carries the layout.
                ct::ScriptOutputs out{{"m_p", ct::floatArray({1, count}, mean)},
                                      {"logs_p", ct::floatArray({1, count}, std::vector<float>(count, logs))}};
                if (!dropLogw) {
                    std::vector<float> durations(static_cast<std::size_t>(logwCount));
                    // logw is called once per position, from 0 up to logwCount - 1.
                    for (std::int64_t i = 0; i < logwCount; ++i) durations[static_cast<std::size_t>(i)] = logw(i);
                    out["logw"] = typedArray({1, 1, logwCount}, durations, logwType);
                }
                return out;
            });
    }
};

// Scripted synthesizer for one bucket, answering from `audio` and recording every input it
// receives.
struct ScriptedSynthesizer {
    std::int64_t channels = 192;
    // Frame count of the declared inputs; the declared output holds bucket × 256 samples.
    std::int64_t bucket = 256;
    // The answer for the latent; empty: bucket × 256 samples of 0.5.
    std::function<std::vector<float>(const std::vector<float>& latent)> audio{};
    MLMultiArrayDataType audioType = MLMultiArrayDataType::Float32;

    std::vector<float> lastLatent{};
    std::vector<float> lastMask{};
    // Shape of "z_p" exactly as it arrived, so a test can check the padding to the bucket.
    std::vector<std::int64_t> lastLatentShape{};
    int calls = 0;

    std::shared_ptr<coreml::MLModel> model() {
        return ct::makeScriptedModel(
            ct::describe({ct::arrayFeature("z_p", MLMultiArrayDataType::Float32, {1, channels, bucket}),
                          ct::arrayFeature("y_mask", MLMultiArrayDataType::Float32, {1, 1, bucket})},
                         {ct::arrayFeature("audio", audioType, {1, bucket * 256})}),
            [this](const ct::ScriptInputs& in, coreml::MLState*) {
                ++calls;
                const auto latent = in.multiArray("z_p");
                lastLatentShape = latent->shape();
                lastLatent = ct::values(*latent);
                lastMask = ct::values(*in.multiArray("y_mask"));
                auto samples = audio ? audio(lastLatent) : std::vector<float>(bucket * 256, 0.5f);
                // The output length follows whatever `audio` returns, not the declared bucket ×
                // 256.
                const auto count = static_cast<std::int64_t>(samples.size());
                return ct::ScriptOutputs{{"audio", typedArray({1, count}, samples, audioType)}};
            });
    }
};

// ---- Tiny real bundles

using coreml::BundleWriter;
using coreml::mil::DataType;

// Builds an encoder whose token id 40 becomes 40 × 0.005 = 0.2 in every channel of "m_p". Both
// "logs_p" and "logw" are multiplied by zero, so they hold 0 everywhere.
inline void buildEncoder(BundleWriter& writer, std::int64_t channels) {
    auto& f = writer.function();
    auto tokens = f.input("tokens", DataType::int32, {1, 512});
    auto mask = f.input("x_mask", DataType::fp32, {1, 1, 512});
    auto values =
        f.op("cast", {{"x", tokens}, {"dtype", BundleWriter::string("fp32")}}, "values", DataType::fp32, {1, 512});
    auto scaled = f.op("mul", {{"x", values}, {"y", BundleWriter::scalar(DataType::fp32, 0.005)}}, "scaled",
                       DataType::fp32, {1, 512});
    // expand_dims turns {1, 512} into {1, 1, 512}, and tile with reps {1, channels, 1} copies that
    // row into every channel.
    auto row =
        f.op("expand_dims", {{"x", scaled}, {"axes", BundleWriter::int32s({1})}}, "row", DataType::fp32, {1, 1, 512});
    auto mean = f.op("tile", {{"x", row}, {"reps", BundleWriter::int32s({1, static_cast<std::int32_t>(channels), 1})}},
                     "m_p", DataType::fp32, {1, channels, 512});
    // The outputs are declared in the order m_p, logs_p, logw.
    f.output(mean);
    f.output(f.op("mul", {{"x", mean}, {"y", BundleWriter::scalar(DataType::fp32, 0)}}, "logs_p", DataType::fp32,
                  {1, channels, 512}));
    f.output(f.op("mul", {{"x", mask}, {"y", BundleWriter::scalar(DataType::fp32, 0)}}, "logw", DataType::fp32,
                  {1, 1, 512}));
}

inline void buildSynthesizer(BundleWriter& writer, std::int64_t channels, std::int64_t frames) {
    auto& f = writer.function();
    auto latent = f.input("z_p", DataType::fp32, {1, channels, frames});
    f.input("y_mask", DataType::fp32, {1, 1, frames});
    const auto n = static_cast<std::int32_t>(frames);
    // Keeps channel 0 of every frame: begin {0, 0, 0} and end {1, 1, n} leave {1, 1, frames}.
    auto first =
        f.op("slice_by_index",
             {{"x", latent}, {"begin", BundleWriter::int32s({0, 0, 0})}, {"end", BundleWriter::int32s({1, 1, n})}},
             "first", DataType::fp32, {1, 1, frames});
    // Reshaping to an n × 1 column and tiling 256 times along axis 1 repeats each frame's value
    // across a row. The row-major flatten then turns frames a, b into 256 samples of a followed by
    // 256 of b.
    auto column =
        f.op("reshape", {{"x", first}, {"shape", BundleWriter::int32s({n, 1})}}, "column", DataType::fp32, {frames, 1});
    auto rows =
        f.op("tile", {{"x", column}, {"reps", BundleWriter::int32s({1, 256})}}, "rows", DataType::fp32, {frames, 256});
    f.output(f.op("reshape", {{"x", rows}, {"shape", BundleWriter::int32s({1, n * 256})}}, "audio", DataType::fp32,
                  {1, frames * 256}));
}

// The nine bundles of `variant` below "<variant>/" in `repository`.
inline void publishVariant(fakehub::HubRepository& repository, sonaric::ProselVariant variant,
                           const std::filesystem::path& staging) {
    // The channel count comes from the variant, so the encoder and synthesizers of one size always
    // agree on it.
    const std::int64_t channels = sonaric::ProselConstants::interChannels(variant);
    const std::string prefix = std::string(sonaric::rawValue(variant)) + "/";
    {
        BundleWriter writer;
        buildEncoder(writer, channels);
        fakehub::publishBundle(repository, prefix + std::string(sonaric::ModelNames::Prosel::encoderFile), writer,
                               staging);
    }
    // One synthesizer is published per entry in frameBuckets, each named after its frame count.
    for (const int frames : sonaric::ProselConstants::frameBuckets) {
        BundleWriter writer;
        buildSynthesizer(writer, channels, frames);
        fakehub::publishBundle(repository, prefix + sonaric::ModelNames::Prosel::synthesizerFile(frames), writer,
                               staging);
    }
}

// The hub tests' fixture (a models root and a staging folder in the test's scratch folder, the fake
// hub, the log captured): publishSizes() puts the chosen sizes on the hub as tiny real bundles.
class ProselHubTest : public kokorotest::KokoroHubTest {
protected:
    // All requested variants go into one repository, which is added to the hub once, after every
    // bundle is published.
    void publishSizes(std::initializer_list<sonaric::ProselVariant> variants) {
        fakehub::HubRepository repository("Kestrow/prosel-v2-coreml");
        for (const auto variant : variants) publishVariant(repository, variant, staging);
        hub->addRepository(repository);
    }
};

}  // namespace proseltest
