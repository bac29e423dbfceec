/*
 * Runs one diarization chunk at a time through a loaded model. The constructor allocates every
 * input array and output backing once into a Buffers object shared by all copies of the set. run
 * copies the chunk and the streaming state into the monolithic inputs. runSplit multiplies the
 * chunk by the projection on the CPU, then packs cache, FIFO and chunk rows with an attention bias
 * and an output mask. Both end in Buffers::predictAndRead, which times the prediction, retries
 * once without backings on failure, and converts each output to dense row-major floats through
 * readBack.
 */
#include "Sonaric/Diarization/Streaming/Nemotron3Models.hpp"

#include <cblas.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <limits>
#include <map>
#include <string>
#include <utility>

#include "Platform/CoreML/Compute/Half.hpp"
#include "Platform/CoreML/MLDictionaryFeatureProvider.hpp"
#include "Platform/CoreML/MLModel.hpp"
#include "Platform/CoreML/MLMultiArray.hpp"
#include "Platform/CoreML/MLPredictionOptions.hpp"
#include "Sonaric/Core/AppLogger.hpp"
#include "Sonaric/Diarization/Online/ANEMemoryOptimizer.hpp"
#include "Sonaric/Diarization/Streaming/Nemotron3Error.hpp"

namespace sonaric {

namespace {

using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;
using Clock = std::chrono::steady_clock;
using ArrayPtr = std::shared_ptr<MLMultiArray>;

// Row width shared by the speaker cache, FIFO, packed sequence and chunk embeddings.
constexpr std::int64_t D = Nemotron3Config::preEncoderDims;
// Attention bias given to padding positions of the packed sequence; valid positions get 0.
constexpr float paddingBias = -30000.0f;

const AppLogger& nemotron3ModelsLogger() {
    static const AppLogger instance("Nemotron3Models");
    return instance;
}

double secondsBetween(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double>(to - from).count();
}

// The element type the model declares for an output, Float16 when it declares none.
MLMultiArrayDataType declaredType(const coreml::MLModel& model, std::string_view name) {
    const auto& outputs = model.modelDescription().outputDescriptionsByName();
    const auto found = outputs.find(name);
    if (found == outputs.end() || !found->second.multiArrayConstraint) return MLMultiArrayDataType::Float16;
    return found->second.multiArrayConstraint->dataType;
}

// Copies the first values of `source` into a Float32 array and clears the rest.
void fill(MLMultiArray& array, std::span<const float> source) {
    // Only Float32 arrays are written; every array passed here is created as Float32.
    if (array.dataType() != MLMultiArrayDataType::Float32) return;
    auto* data = static_cast<float*>(array.dataPointer());
    const auto count = static_cast<std::size_t>(array.count());
    // A short source is zero-padded and a long one truncated; count 10 with 6 source values copies
    // 6 and zeroes 4.
    const std::size_t copied = std::min(count, source.size());
    std::copy_n(source.begin(), copied, data);
    std::fill(data + copied, data + count, 0.0f);
}

std::int32_t checked32(std::int64_t value, const char* what) {
    // Rejects negatives and values above 2147483647 before narrowing, since the length inputs are
    // Int32.
    if (value < 0 || value > std::numeric_limits<std::int32_t>::max())
        throw Nemotron3Error::invalidState(std::string(what) + " " + std::to_string(value) +
                                           " is outside the 32-bit range");
    return static_cast<std::int32_t>(value);
}

// Writes element 0 only; each length array has shape {1}.
void store32(MLMultiArray& array, std::int32_t value) {
    *static_cast<std::int32_t*>(array.dataPointer()) = value;
}

// Fallback that reads element by element in flat index order, whatever the type or strides.
std::vector<float> readSlowly(const MLMultiArray& array) {
    std::vector<float> out(static_cast<std::size_t>(array.count()));
    for (std::int64_t i = 0; i < array.count(); ++i) out[static_cast<std::size_t>(i)] = array.get(i).floatValue();
    return out;
}

// Copies `rows` rows of `columns` values, `rowStride` apart in `source`, into a dense result.
std::vector<float> copyRows(const float* source, std::int64_t rows, std::int64_t columns, std::int64_t rowStride) {
    // Each row starts rowStride values after the previous one; only the first `columns` of each
    // are kept.
    std::vector<float> out(static_cast<std::size_t>(rows * columns));
    for (std::int64_t r = 0; r < rows; ++r) std::copy_n(source + r * rowStride, columns, out.begin() + r * columns);
    return out;
}

// The array's elements in row-major order: whole rows at a time when the layout is dense or only
// row-padded, element by element otherwise.
std::vector<float> readBack(const MLMultiArray& array) {
    const auto& shape = array.shape();
    const auto& strides = array.strides();
    const auto type = array.dataType();
    if (array.count() == 0) return {};
    // A raw copy needs a unit innermost stride and a Float32 or Float16 element type; anything
    // else goes the slow way.
    if (strides.empty() || strides.back() != 1 ||
        (type != MLMultiArrayDataType::Float32 && type != MLMultiArrayDataType::Float16))
        return readSlowly(array);

    const std::size_t rank = shape.size();
    std::int64_t rows = 0, columns = 0, rowStride = 0;
    // With every leading dimension 1, the last two act as rows and columns whose stride may
    // include padding. Shape {1, 8, 4} with strides {64, 8, 1} reads 8 rows of 4, 8 values apart.
    if (rank >= 2 && std::all_of(shape.begin(), shape.end() - 2, [](std::int64_t d) { return d == 1; })) {
        rows = shape[rank - 2];
        columns = shape[rank - 1];
        rowStride = strides[rank - 2];
    } else if (strides == MLMultiArray::contiguousStrides(shape)) {
        rows = 1;
        columns = array.count();
        rowStride = columns;
    } else {
        return readSlowly(array);
    }
    if (type == MLMultiArrayDataType::Float32)
        return copyRows(static_cast<const float*>(array.dataPointer()), rows, columns, rowStride);
    // Widens only the halves actually spanned: the last row's start plus one row. With 8 rows of 4
    // and stride 8, that is 4 + 8 * 7 = 60 values.
    const std::int64_t span = columns + rowStride * (rows - 1);
    std::vector<float> widened(static_cast<std::size_t>(span));
    coreml::convertHalfToFloat(static_cast<const std::uint16_t*>(array.dataPointer()), widened.data(), widened.size());
    return copyRows(widened.data(), rows, columns, rowStride);
}

}  // namespace

// Holds every array the model reads or writes, built once; copies of the set share it through
// buffers_.
struct Nemotron3Models::Buffers {
    ANEMemoryOptimizer memoryOptimizer;
    ArrayPtr chunk, chunkLength, spkcache, spkcacheLength, fifo, fifoLength;
    ArrayPtr packed, attnBias, outputMask;
    ArrayPtr predsBacking, hiresBacking, embsBacking;
    coreml::MLPredictionOptions predictionOptions;

    // Without backings, a failure is rethrown at once. With backings, it logs, drops the backings
    // and retries exactly once; a second failure propagates.
    std::shared_ptr<coreml::MLDictionaryFeatureProvider> predict(const coreml::MLModel& model,
                                                                 const coreml::MLFeatureProvider& inputs) {
        try {
            return model.prediction(inputs, predictionOptions);
        } catch (const std::exception& error) {
            if (predictionOptions.outputBackings().empty()) throw;
            nemotron3ModelsLogger().warning(std::string("Output backings rejected (") + error.what() +
                                            "); retrying without them");
            // The reset persists in the shared options, so every later call by any copy runs
            // without backings.
            predictionOptions.setOutputBackings({});
        }
        return model.prediction(inputs, predictionOptions);
    }

    // Predicts and reads the outputs back into `out` with the time each step took since `start`.
    void predictAndRead(const coreml::MLModel& model, const coreml::MLFeatureProvider& inputs, Clock::time_point start,
                        bool withEmbeddings, Output& out) {
        // inputPrepSeconds covers the input filling done by the caller since `start`;
        // readbackSeconds covers the conversions below.
        const auto prepared = Clock::now();
        out.inputPrepSeconds = secondsBetween(start, prepared);
        const auto result = predict(model, inputs);
        const auto predicted = Clock::now();
        out.predictSeconds = secondsBetween(prepared, predicted);
        out.predictions = output(*result, "speaker_preds", predsBacking);
        out.highResPredictions = output(*result, "speaker_preds_10ms", hiresBacking);
        if (withEmbeddings) out.chunkEmbeddings = output(*result, "chunk_pre_encode_embs", embsBacking);
        out.readbackSeconds = secondsBetween(predicted, Clock::now());
    }

    // The output's array, or its backing while backings are in use.
    std::vector<float> output(const coreml::MLDictionaryFeatureProvider& result, const std::string& name,
                              const ArrayPtr& backing) const {
        ArrayPtr array = result.multiArray(name);
        // Falls back to the backing only while backings are still set; after the reset above, a
        // missing output throws.
        if (!array && backing && !predictionOptions.outputBackings().empty()) array = backing;
        if (!array) throw Nemotron3Error::inferenceFailed("Missing " + name + " output");
        return readBack(*array);
    }
};

Nemotron3Models::Nemotron3Models(const Nemotron3Config& config, std::shared_ptr<coreml::MLModel> model,
                                 std::vector<float> silenceEmbedding,
                                 std::optional<std::vector<float>> preEncodeProjection, double compilationDuration)
    : model_(std::move(model)),
      silenceEmbedding_(std::move(silenceEmbedding)),
      preEncodeProjection_(std::move(preEncodeProjection)),
      compilationDuration_(compilationDuration),
      buffers_(std::make_shared<Buffers>()) {
    // Refuses a null model, and a projection that is not projectionInputs x D values.
    if (!model_) throw Nemotron3Error::invalidState("no model");
    if (preEncodeProjection_ && preEncodeProjection_->size() != static_cast<std::size_t>(projectionInputs * D))
        throw Nemotron3Error::invalidState("the pre-encode projection has " +
                                           std::to_string(preEncodeProjection_->size()) + " values, expected " +
                                           std::to_string(projectionInputs * D));
    if (config.chunkEncFrames() < 0 || config.fifoLen < 0 || config.spkcacheLen < 0)
        throw Nemotron3Error::invalidState("negative chunk, FIFO or speaker-cache size");
    using enum MLMultiArrayDataType;
    Buffers& b = *buffers_;
    // Predictions are sized by packedFrames in both modes.
    const std::int64_t packed = config.packedFrames();
    // Inputs come from the ANE memory optimizer; the split-only bias and mask arrays are allocated
    // directly.
    b.chunk = b.memoryOptimizer.createAlignedArray({1, config.chunkMelFrames(), config.melFeatures}, Float32);
    b.spkcache = b.memoryOptimizer.createAlignedArray({1, config.spkcacheLen, D}, Float32);
    b.fifo = b.memoryOptimizer.createAlignedArray({1, config.fifoLen, D}, Float32);
    b.chunkLength = b.memoryOptimizer.createAlignedArray({1}, Int32);
    b.spkcacheLength = b.memoryOptimizer.createAlignedArray({1}, Int32);
    b.fifoLength = b.memoryOptimizer.createAlignedArray({1}, Int32);
    if (config.splitGraph) {
        b.packed = b.memoryOptimizer.createAlignedArray({1, packed, D}, Float32);
        b.attnBias = std::make_shared<MLMultiArray>(std::vector<std::int64_t>{1, 1, 1, packed}, Float32);
        b.outputMask = std::make_shared<MLMultiArray>(std::vector<std::int64_t>{1, packed, 1}, Float32);
    }
    // Each backing uses the type the model declares for that output, so readBack sees Float16 or
    // Float32 as the graph produces it.
    const auto backing = [&](const char* name, std::vector<std::int64_t> shape) {
        return std::make_shared<MLMultiArray>(std::move(shape), declaredType(*model_, name));
    };
    constexpr std::int64_t ns = Nemotron3Config::numSpeakers;
    b.predsBacking = backing("speaker_preds", {1, packed, ns});
    // The 10 ms output has upsampleFactor rows per packed frame.
    b.hiresBacking = backing("speaker_preds_10ms", {1, packed * config.upsampleFactor, ns});
    coreml::MLPredictionOptions::OutputBackings backings{{"speaker_preds", b.predsBacking},
                                                         {"speaker_preds_10ms", b.hiresBacking}};
    // Only the monolithic graph outputs chunk embeddings; runSplit computes them itself.
    if (!config.splitGraph) {
        b.embsBacking = backing("chunk_pre_encode_embs", {1, config.chunkEncFrames(), D});
        backings.emplace("chunk_pre_encode_embs", b.embsBacking);
    }
    b.predictionOptions.setOutputBackings(std::move(backings));
}

Nemotron3Models::Output Nemotron3Models::run(std::span<const float> chunk, std::int64_t chunkLength,
                                             const Nemotron3StreamingState& state, const Nemotron3Config& config) {
    Buffers& b = *buffers_;
    const auto start = Clock::now();
    // All three lengths are checked before any buffer is written, so a rejected call leaves the
    // inputs unchanged.
    const std::int32_t chunkLength32 = checked32(chunkLength, "chunk length");
    const std::int32_t spkcacheLength32 = checked32(state.spkcacheLength, "speaker-cache length");
    const std::int32_t fifoLength32 = checked32(state.fifoLength, "FIFO length");
    fill(*b.chunk, chunk);
    fill(*b.spkcache, state.spkcache);
    fill(*b.fifo, state.fifo);
    store32(*b.chunkLength, chunkLength32);
    store32(*b.spkcacheLength, spkcacheLength32);
    store32(*b.fifoLength, fifoLength32);
    const coreml::MLDictionaryFeatureProvider inputs(std::map<std::string, ArrayPtr>{
        {"chunk", b.chunk},
        {"chunk_lengths", b.chunkLength},
        {"spkcache", b.spkcache},
        {"spkcache_lengths", b.spkcacheLength},
        {"fifo", b.fifo},
        {"fifo_lengths", b.fifoLength},
    });
    Output out;
    // Ceiling division from mel frames to encoder frames; 37 mel frames at a factor of 8 give 5.
    out.chunkLength = (chunkLength + config.subsamplingFactor - 1) / config.subsamplingFactor;
    // `true` reads chunk_pre_encode_embs from the model as well.
    b.predictAndRead(*model_, inputs, start, true, out);
    return out;
}

Nemotron3Models::Output Nemotron3Models::runSplit(std::span<const float> chunk, std::int64_t chunkLength,
                                                  const Nemotron3StreamingState& state, const Nemotron3Config& config) {
    Buffers& b = *buffers_;
    // These arrays and the projection exist only for a set built with splitGraph.
    if (!b.packed || !b.attnBias || !b.outputMask || !preEncodeProjection_)
        throw Nemotron3Error::invalidState("runSplit called on a non-split configuration");
    const auto start = Clock::now();
    const std::int64_t E = config.chunkEncFrames();
    const std::int64_t packedFrames = config.packedFrames();
    // Only the range check matters here; the value is not sent to the model.
    checked32(chunkLength, "chunk length");
    // A packed array whose size differs from this config's packedFrames x D means another
    // configuration was passed.
    if (E < 0 || b.packed->count() != packedFrames * D)
        throw Nemotron3Error::invalidState("the configuration differs from the one the set was built with");
    // The chunk must hold E rows of projectionInputs values, each row being subsamplingFactor
    // stacked mel frames.
    if (chunk.size() < static_cast<std::size_t>(E * projectionInputs))
        throw Nemotron3Error::invalidState("the chunk holds " + std::to_string(chunk.size()) + " values, expected " +
                                           std::to_string(E * projectionInputs));
    const std::int64_t h = state.spkcacheLength, A = state.fifoLength;
    // Valid chunk rows: the ceiling of chunkLength over subsamplingFactor, capped at E.
    const std::int64_t K = std::min((chunkLength + config.subsamplingFactor - 1) / config.subsamplingFactor, E);
    // The valid rows must fit the packed sequence. With packedFrames 200, h 100 and A 60, K may be
    // at most 40.
    if (h < 0 || A < 0 || state.spkcache.size() < static_cast<std::size_t>(h * D) ||
        state.fifo.size() < static_cast<std::size_t>(A * D) || h + A + K > packedFrames)
        throw Nemotron3Error::invalidState("speaker-cache and FIFO lengths do not fit the packed sequence");

    Output out;
    out.chunkEmbeddings.assign(static_cast<std::size_t>(E * D), 0.0f);
    // Multiplies chunk (E x projectionInputs) by the projection (projectionInputs x D) into E x D
    // embeddings; beta 0 overwrites the output. All E rows are computed, but only K are packed.
    if (E > 0)
        cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, static_cast<int>(E), static_cast<int>(D),
                    static_cast<int>(projectionInputs), 1.0f, chunk.data(), static_cast<int>(projectionInputs),
                    preEncodeProjection_->data(), static_cast<int>(D), 0.0f, out.chunkEmbeddings.data(),
                    static_cast<int>(D));

    auto* packed = static_cast<float*>(b.packed->dataPointer());
    // Packed layout: h cache rows, A FIFO rows, K chunk rows, then zeros up to packedFrames.
    std::copy_n(state.spkcache.begin(), h * D, packed);
    std::copy_n(state.fifo.begin(), A * D, packed + h * D);
    std::copy_n(out.chunkEmbeddings.begin(), K * D, packed + (h + A) * D);
    const std::int64_t n = h + A + K;
    std::fill(packed + n * D, packed + packedFrames * D, 0.0f);
    auto* bias = static_cast<float*>(b.attnBias->dataPointer());
    auto* mask = static_cast<float*>(b.outputMask->dataPointer());
    // The first n positions get bias 0 and mask 1; the padding gets paddingBias and mask 0.
    std::fill(bias, bias + n, 0.0f);
    std::fill(bias + n, bias + packedFrames, paddingBias);
    std::fill(mask, mask + n, 1.0f);
    std::fill(mask + n, mask + packedFrames, 0.0f);

    const coreml::MLDictionaryFeatureProvider inputs(std::map<std::string, ArrayPtr>{
        {"packed", b.packed},
        {"attn_bias", b.attnBias},
        {"output_mask", b.outputMask},
    });
    // Reports the K rows actually packed, not the full E.
    out.chunkLength = K;
    // `false`, because the chunk embeddings already come from the CPU multiply above.
    b.predictAndRead(*model_, inputs, start, false, out);
    return out;
}

}  // namespace sonaric
