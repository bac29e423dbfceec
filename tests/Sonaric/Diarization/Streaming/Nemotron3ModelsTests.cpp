/*
 * Drives Nemotron3Models against scripted Core ML models instead of compiled bundles. The tests
 * check how run and runSplit fill the named inputs, pack the cache, FIFO and chunk rows, and read
 * the outputs back into dense float vectors. scripted builds a model that records every input it
 * receives into a shared Seen and answers with indexedOutputs, whose values encode their own
 * index, so a test can tell which output position landed where. Further tests cover chunk-length
 * rounding, argument checks, Float16 outputs, and a PaddedBackend that rejects output backings and
 * returns row-padded arrays to exercise the retry and strided reads.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "Platform/CoreML/MLModel.hpp"
#include "Platform/CoreML/MLModelBackend.hpp"
#include "Platform/CoreML/MLMultiArray.hpp"
#include "Platform/Logging/UnifiedLog.hpp"
#include "Sonaric/Diarization/Streaming/Nemotron3Error.hpp"
#include "Sonaric/Diarization/Streaming/Nemotron3Models.hpp"
#include "tests/Sonaric/Diarization/Streaming/Nemotron3TestSupport.hpp"
#include "tests/Support/CoreML/ScriptedModel.hpp"

namespace sonaric {
namespace {

using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;
namespace ct = coreml::testing;

using namespace nemotron3test;
// The projection's input width is taken from the class, so chunk and matrix sizes follow it.
constexpr std::int64_t projectionInputs = Nemotron3Models::projectionInputs;

// Chunk 3 + right context 1 encoder frames, FIFO 4, cache 16: 24 packed rows.
Nemotron3Config tinyModelsConfig(bool split) {
    return Nemotron3Config(3, 0, 1, 4, 16, 2, "tiny.mlmodelc", split);
}

// Values repeat scale * (i % 97). For example, index 100 gives 3 * scale, so positions up to 96
// can be told apart within each 97-value period.
std::vector<float> ramp(std::int64_t count, float scale) {
    std::vector<float> out(count);
    for (std::int64_t i = 0; i < count; ++i) out[i] = scale * float(i % 97);
    return out;
}

// Outputs whose value is the element's index times 0.001 (so each position is recognisable).
ct::ScriptOutputs indexedOutputs(const Nemotron3Config& config, bool half) {
    // Shapes come from the Float32 output descriptions; half only switches the arrays to Float16,
    // built from the same values.
    ct::ScriptOutputs out;
    for (const auto& feature : outputsOf(config, MLMultiArrayDataType::Float32)) {
        const auto& shape = feature.multiArrayConstraint->shape;
        std::int64_t count = 1;
        for (auto d : shape) count *= d;
        const auto values = ramp(count, 0.001f);
        out[feature.name] = half ? ct::halfArray(shape, values) : ct::floatArray(shape, values);
    }
    return out;
}

// Holds the inputs the scripted model was last given, by feature name, as floats; a later run
// overwrites the earlier entries.
struct Seen {
    std::map<std::string, std::vector<float>> inputs;
};

// The returned model records its inputs into the shared Seen, which the test also holds, and
// ignores the MLState it is passed. type sets the declared output type and selects Float16 arrays
// when it is Float16.
std::shared_ptr<coreml::MLModel> scripted(const Nemotron3Config& config, std::shared_ptr<Seen> seen,
                                          MLMultiArrayDataType type = MLMultiArrayDataType::Float32) {
    return ct::makeScriptedModel(ct::describe(inputsOf(config), outputsOf(config, type)),
                                 [config, seen, type](const ct::ScriptInputs& inputs, coreml::MLState*) {
                                     for (const auto& name : inputs.featureNames())
                                         seen->inputs[name] = ct::values(*inputs.multiArray(name));
                                     return indexedOutputs(config, type == MLMultiArrayDataType::Float16);
                                 });
}

// A projectionInputs × D ramp, row-major with index i * D + c, which is how the split check below
// reads it.
std::vector<float> projection() {
    return ramp(projectionInputs * D, 0.0001f);
}

// Cache, FIFO and length inputs are set to values the checks can find again in the recorded
// inputs.
TEST(Nemotron3Models, MonolithicRunFillsEveryInputAndReadsTheOutputsBack) {
    const auto config = tinyModelsConfig(false);
    auto seen = std::make_shared<Seen>();
    Nemotron3Models models(config, scripted(config, seen), std::vector<float>(D, 0.5f), std::nullopt, 1.5);
    EXPECT_DOUBLE_EQ(models.compilationDuration(), 1.5);
    EXPECT_FALSE(models.preEncodeProjection());
    Nemotron3StreamingState state(config);
    state.spkcacheLength = 2;
    state.fifoLength = 1;
    state.spkcache[0] = 3.0f;
    state.fifo[D] = 4.0f;
    const auto chunk = ramp(config.chunkMelFrames() * config.melFeatures - 5, 1.0f);  // short: the rest is zero
    // With 17 mel frames, chunk_lengths gets 17 as given and chunkLength comes back as ceil(17 /
    // 8) = 3.
    const auto out = models.run(chunk, 17, state, config);
    EXPECT_EQ(seen->inputs["chunk_lengths"], std::vector<float>{17});
    EXPECT_EQ(seen->inputs["spkcache_lengths"], std::vector<float>{2});
    EXPECT_EQ(seen->inputs["fifo_lengths"], std::vector<float>{1});
    EXPECT_EQ(seen->inputs["spkcache"][0], 3.0f);
    EXPECT_EQ(seen->inputs["fifo"][D], 4.0f);
    EXPECT_EQ(seen->inputs["chunk"][10], chunk[10]);
    // The last chunk element lies among the five missing values, so it must be zero padding.
    EXPECT_EQ(seen->inputs["chunk"].back(), 0.0f);
    EXPECT_EQ(out.chunkLength, 3);
    // 16 cache rows + 4 FIFO rows + 4 chunk rows give 24 packed rows.
    ASSERT_EQ(out.predictions.size(), 24u * ns);
    ASSERT_EQ(out.highResPredictions.size(), 24u * U * ns);
    ASSERT_EQ(out.chunkEmbeddings.size(), 4u * D);
    // Index 5 of the ramp is 5 * 0.001. Past 96 the ramp wraps, so index 100 reads 3 * 0.001.
    EXPECT_FLOAT_EQ(out.predictions[5], 0.005f);
    EXPECT_FLOAT_EQ(out.highResPredictions[96], 0.001f * (96 % 97));
    EXPECT_FLOAT_EQ(out.chunkEmbeddings[100], 0.001f * (100 % 97));
    EXPECT_GE(out.predictSeconds, 0.0);
}

// Lengths 0 to 9 map to ceil(n / 8): 0 gives 0, 1 to 8 give 1, and 9 gives 2, for both run and
// runSplit.
TEST(Nemotron3Models, ChunkLengthIsCeilingOfMelFramesOverEight) {
    const auto config = tinyModelsConfig(false);
    Nemotron3Models models(config, scripted(config, std::make_shared<Seen>()), std::vector<float>(D), std::nullopt, 0);
    Nemotron3Models split(tinyModelsConfig(true), scripted(tinyModelsConfig(true), std::make_shared<Seen>()),
                          std::vector<float>(D), projection(), 0);
    const Nemotron3StreamingState state(config);
    const std::vector<float> chunk(config.chunkMelFrames() * config.melFeatures, 0.0f);
    const std::vector<std::int64_t> expected{0, 1, 1, 1, 1, 1, 1, 1, 1, 2};
    for (std::int64_t length = 0; length <= 9; ++length) {
        EXPECT_EQ(models.run(chunk, length, state, config).chunkLength, expected[length]) << length;
        EXPECT_EQ(split.runSplit(chunk, length, state, tinyModelsConfig(true)).chunkLength, expected[length]) << length;
    }
}

TEST(Nemotron3Models, SplitRunProjectsThePacksAndMasksTheRows) {
    const auto config = tinyModelsConfig(true);
    auto seen = std::make_shared<Seen>();
    const auto p = projection();
    Nemotron3Models models(config, scripted(config, seen), std::vector<float>(D), p, 0);
    const auto chunk = ramp(config.chunkEncFrames() * projectionInputs, 0.01f);
    Nemotron3StreamingState fresh(config);
    auto out = models.runSplit(chunk, 9, fresh, config);  // K = 2
    ASSERT_EQ(out.chunkEmbeddings.size(), 4u * D);
    // Each embedding entry must equal the row's projectionInputs chunk values dotted with column c
    // of the projection, computed here in double. Rows 0 and 3 are the first and last chunk rows;
    // columns 0, 7 and 511 are the first, a middle and the last column.
    for (std::int64_t r : {0, 3})
        for (std::int64_t c : {0, 7, 511}) {
            double sum = 0;
            for (std::int64_t i = 0; i < projectionInputs; ++i)
                sum += double(chunk[r * projectionInputs + i]) * p[i * D + c];
            EXPECT_NEAR(out.chunkEmbeddings[r * D + c], sum, 1e-3 * std::abs(sum) + 1e-4);
        }
    const auto& bias = seen->inputs["attn_bias"];
    const auto& mask = seen->inputs["output_mask"];
    const auto& packed = seen->inputs["packed"];
    // With an empty cache and FIFO, only the K = 2 valid chunk rows are open: rows 0–1 get bias 0
    // and mask 1, and the other 22 rows get bias -30000 and mask 0.
    for (std::int64_t i = 0; i < 24; ++i) {
        EXPECT_EQ(bias[i], i < 2 ? 0.0f : -30000.0f) << i;
        EXPECT_EQ(mask[i], i < 2 ? 1.0f : 0.0f) << i;
    }
    // Packed row 1 holds chunk embedding row 1; row 2 is past K and stays zero.
    EXPECT_EQ(packed[D + 5], out.chunkEmbeddings[D + 5]);
    EXPECT_EQ(packed[2 * D], 0.0f);

    // Cache rows, then FIFO rows, then chunk rows.
    Nemotron3StreamingState state(config);
    state.spkcacheLength = 2;
    state.fifoLength = 1;
    state.spkcache[D] = 7.0f;
    state.spkcache[2 * D] = 99.0f;  // past the valid rows: not packed
    state.fifo[0] = 8.0f;
    // Length 0 gives K = 0. Rows 0–1 come from the cache and row 2 from the FIFO. Row 3, where the
    // first chunk row would go, stays zero, and the mask opens 2 + 1 = 3 rows.
    out = models.runSplit(chunk, 0, state, config);
    EXPECT_EQ(out.chunkLength, 0);
    EXPECT_EQ(seen->inputs["packed"][D], 7.0f);
    EXPECT_EQ(seen->inputs["packed"][2 * D], 8.0f);
    EXPECT_EQ(seen->inputs["packed"][3 * D], 0.0f);
    EXPECT_EQ(seen->inputs["output_mask"][2], 1.0f);
    EXPECT_EQ(seen->inputs["output_mask"][3], 0.0f);
}

// Each misuse must throw Nemotron3Error rather than index past a buffer.
TEST(Nemotron3Models, RefusesCallsThatWouldReadOutOfBounds) {
    const auto mono = tinyModelsConfig(false);
    Nemotron3Models models(mono, scripted(mono, std::make_shared<Seen>()), std::vector<float>(D), std::nullopt, 0);
    const std::vector<float> chunk(mono.chunkEncFrames() * projectionInputs, 0.0f);
    try {
        models.runSplit(chunk, 8, Nemotron3StreamingState(mono), mono);
        ADD_FAILURE();
    } catch (const Nemotron3Error& error) {
        EXPECT_STREQ(error.what(),
                     "Invalid Nemotron 3 diarization state: runSplit called on a non-split configuration");
    }
    EXPECT_THROW(models.run(chunk, -1, Nemotron3StreamingState(mono), mono), Nemotron3Error);
    EXPECT_THROW(models.run(chunk, std::int64_t{1} << 31, Nemotron3StreamingState(mono), mono), Nemotron3Error);

    const auto split = tinyModelsConfig(true);
    Nemotron3Models splitModels(split, scripted(split, std::make_shared<Seen>()), std::vector<float>(D), projection(),
                                0);
    const std::vector<float> shortChunk(split.chunkEncFrames() * projectionInputs - 1, 0.0f);
    EXPECT_THROW(splitModels.runSplit(shortChunk, 8, Nemotron3StreamingState(split), split), Nemotron3Error);
    Nemotron3StreamingState overfull(split);
    overfull.spkcacheLength = 16;
    overfull.fifoLength = 4;
    overfull.fifo.resize(D);  // fewer rows than it claims
    // spkcacheLength + fifoLength claim 20 rows, but the FIFO holds only one row of D values, so
    // packing would run past it.
    EXPECT_THROW(splitModels.runSplit(chunk, 8, overfull, split), Nemotron3Error);
    // Construction must fail when given an empty silence embedding and a 5-value projection.
    EXPECT_THROW(Nemotron3Models(split, scripted(split, std::make_shared<Seen>()), {}, std::vector<float>(5), 0),
                 Nemotron3Error);
}

// The tolerances allow for half-precision rounding: index 50 must read near 0.05, and index 99
// near 0.001 * 2.
TEST(Nemotron3Models, ReadsFloat16OutputsThroughFloat16Backings) {
    const auto config = tinyModelsConfig(false);
    Nemotron3Models models(config, scripted(config, std::make_shared<Seen>(), MLMultiArrayDataType::Float16),
                           std::vector<float>(D), std::nullopt, 0);
    const std::vector<float> chunk(config.chunkMelFrames() * config.melFeatures, 0.0f);
    const auto out = models.run(chunk, 8, Nemotron3StreamingState(config), config);
    EXPECT_NEAR(out.predictions[50], 0.05f, 1e-4);
    EXPECT_NEAR(out.chunkEmbeddings[99], 0.001f * (99 % 97), 1e-5);
}

// A backend that refuses output backings and answers with row-padded arrays.
class PaddedBackend : public coreml::MLModelBackend {
public:
    explicit PaddedBackend(Nemotron3Config config) : config_(std::move(config)) {}
    std::atomic<int> calls{0};
    std::atomic<int> refusals{0};

    // Counts every call and throws if any output backing is non-null. Otherwise it lays out each
    // output, read as [_, rows, columns], with a row stride of columns + 3. Real cells hold r *
    // columns + c and padding cells hold -1, so a stride-aware dense read yields 0, 1, 2, …
    std::vector<std::shared_ptr<MLMultiArray>> predict(const Request& request) override {
        ++calls;
        for (const auto& backing : request.outputBackings)
            if (backing) {
                ++refusals;
                throw std::runtime_error("backings unsupported");
            }
        std::vector<std::shared_ptr<MLMultiArray>> out;
        for (const auto& feature : request.description.outputDescriptions()) {
            const auto& shape = feature.multiArrayConstraint->shape;
            const std::int64_t rows = shape[1], columns = shape[2], stride = columns + 3;
            auto array = std::make_shared<MLMultiArray>(shape, MLMultiArrayDataType::Float32,
                                                        std::vector<std::int64_t>{rows * stride, stride, 1});
            auto* data = static_cast<float*>(array->dataPointer());
            for (std::int64_t r = 0; r < rows; ++r) {
                for (std::int64_t c = 0; c < columns; ++c) data[r * stride + c] = float(r * columns + c);
                for (std::int64_t c = columns; c < stride; ++c) data[r * stride + c] = -1.0f;
            }
            out.push_back(array);
        }
        return out;
    }

private:
    Nemotron3Config config_;
};

// The first run's backed request is refused (call 1, one refusal) and retried without backings
// (call 2), logging one warning. The copy then predicts once without backings (call 3) and logs
// nothing new.
TEST(Nemotron3Models, RefusedBackingsWarnOnceAndPaddedRowsReadDensely) {
    const auto config = tinyModelsConfig(false);
    auto backend = std::make_shared<PaddedBackend>(config);
    auto model = coreml::MLModel::make(ct::describe(inputsOf(config), outputsOf(config, MLMultiArrayDataType::Float32)),
                                       {}, backend);
    Nemotron3Models models(config, model, std::vector<float>(D), std::nullopt, 0);
    // The copy is made before any run, so the test shows that the cleared options also reach a
    // copy made earlier.
    Nemotron3Models copy = models;
    const std::vector<float> chunk(config.chunkMelFrames() * config.melFeatures, 0.0f);
    const Nemotron3StreamingState state(config);

    const auto warnings = [](const platform::logging::CaptureSink& sink) {
        std::vector<std::string> out;
        for (const auto& record : sink.records())
            if (record.message.starts_with("Output backings rejected")) out.push_back(record.message);
        return out;
    };
    platform::logging::CaptureSink log;
    const auto first = models.run(chunk, 8, state, config);
    const auto firstWarnings = warnings(log);
    ASSERT_EQ(firstWarnings.size(), 1u);
    EXPECT_TRUE(firstWarnings[0].starts_with("Output backings rejected (")) << firstWarnings[0];
    EXPECT_TRUE(firstWarnings[0].ends_with("); retrying without them")) << firstWarnings[0];
    // Each dense index matches the backend's r * columns + c, so no -1 padding was read.
    for (std::size_t i = 0; i < first.predictions.size(); ++i) ASSERT_EQ(first.predictions[i], float(i));
    for (std::size_t i = 0; i < first.chunkEmbeddings.size(); ++i) ASSERT_EQ(first.chunkEmbeddings[i], float(i));

    const auto second = copy.run(chunk, 8, state, config);  // a copy shares the cleared options
    EXPECT_EQ(warnings(log).size(), 1u);
    EXPECT_EQ(second.highResPredictions, first.highResPredictions);
    EXPECT_EQ(backend->refusals.load(), 1);
    EXPECT_EQ(backend->calls.load(), 3);
}

}  // namespace
}  // namespace sonaric
