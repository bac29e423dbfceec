/*
 * Runs the four Core ML stages of one transcription and the arithmetic between them.
 * runPreprocessor turns the samples into feature frames, and runEncoder pads those frames to a
 * bucket. runCifAlphas and encoderFrameRows both read the same encoder output array, and
 * continuousIntegrateAndFire turns its frames and weights into token embeddings. runDecoder pads
 * frames and embeddings into fixed-size inputs, and decodeText picks the tokens. Every model
 * output is checked before it is read, and reads go through readFloats with the array's own
 * strides instead of assuming a contiguous layout.
 */
#include "Sonaric/ASR/Paraformer/ParaformerPipeline.hpp"

#include <algorithm>
#include <cstring>

#include "Platform/CoreML/MLDictionaryFeatureProvider.hpp"
#include "Sonaric/ASR/CTC/CtcGreedyDecoding.hpp"
#include "Sonaric/ASR/Paraformer/ParaformerConfig.hpp"
#include "Sonaric/ASRShared/ASRError.hpp"
#include "Sonaric/Core/MultiArrayReading.hpp"

namespace sonaric::paraformer {

namespace {

using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;

std::shared_ptr<MLMultiArray> requireOutput(const coreml::MLDictionaryFeatureProvider& output, std::string_view name,
                                            std::string_view model) {
    // A null array means the model produced no output of that name; the error names both the
    // output and the model.
    auto array = output.multiArray(name);
    if (!array)
        throw ASRError::processingFailed("Paraformer " + std::string(model) + " produced no `" + std::string(name) +
                                         "`");
    return array;
}

[[noreturn]] void malformed(std::string_view model, std::string_view name, std::string_view expected,
                            const MLMultiArray& array) {
    // The actual array's description is appended, so the error shows the shape and type that broke
    // the contract.
    throw ASRError::processingFailed("Paraformer " + std::string(model) + " produced a malformed `" +
                                     std::string(name) + "`: expected " + std::string(expected) + ", got " +
                                     array.description());
}

bool isFloat32Or16(const MLMultiArray& array) {
    return array.dataType() == MLMultiArrayDataType::Float32 || array.dataType() == MLMultiArrayDataType::Float16;
}

std::shared_ptr<MLMultiArray> int32Scalar(std::int64_t value) {
    auto array = std::make_shared<MLMultiArray>(std::vector<std::int64_t>{1}, MLMultiArrayDataType::Int32);
    static_cast<std::int32_t*>(array->dataPointer())[0] = static_cast<std::int32_t>(value);
    return array;
}

// Rows 0 ... count−1 of `rows` (their first `width` values) into a zero-filled [1, capacity, width] array.
std::shared_ptr<MLMultiArray> paddedRows(const FloatRows& rows, std::int64_t count, std::int64_t capacity,
                                         std::int64_t width) {
    auto array =
        std::make_shared<MLMultiArray>(std::vector<std::int64_t>{1, capacity, width}, MLMultiArrayDataType::Float32);
    auto* data = static_cast<float*>(array->dataPointer());
    // Each bound keeps a buffer in range: 600 frames with capacity 512 copy 512 rows, and only
    // rows actually present are read. Destination rows stay `width` apart even when the source
    // rows are narrower.
    const std::int64_t copied = std::min({count, capacity, rows.count()});
    const std::int64_t values = std::min(width, rows.width);
    for (std::int64_t i = 0; i < copied; ++i)
        std::memcpy(data + i * width, rows.row(i), static_cast<std::size_t>(values) * sizeof(float));
    return array;
}

}  // namespace

std::shared_ptr<MLMultiArray> runPreprocessor(const coreml::MLModel& preprocessor, std::span<const float> audio) {
    auto waveform = std::make_shared<MLMultiArray>(
        std::vector<std::int64_t>{1, static_cast<std::int64_t>(audio.size())}, MLMultiArrayDataType::Float32);
    auto* samples = static_cast<float*>(waveform->dataPointer());
    // Samples are scaled by waveformScale while they are copied into a [1, N] Float32 array, N
    // being the sample count.
    for (std::size_t i = 0; i < audio.size(); ++i) samples[i] = audio[i] * ParaformerConfig::waveformScale;
    const auto output = preprocessor.prediction(coreml::MLDictionaryFeatureProvider({{"waveform", waveform}}));
    auto features = requireOutput(*output, "features", "preprocessor");
    const auto& shape = features->shape();
    // Only rank, batch and feature width are checked here; the element type is left to readFloats
    // in runEncoder.
    if (shape.size() != 3 || shape[0] < 1 || shape[2] != ParaformerConfig::featureDim)
        malformed("preprocessor", "features", "[1, T, 560]", *features);
    return features;
}

std::shared_ptr<MLMultiArray> runEncoder(const coreml::MLModel& encoder, const MLMultiArray& features,
                                         std::int64_t frameCount, std::int64_t bucket) {
    constexpr std::int64_t width = ParaformerConfig::featureDim;
    auto speech =
        std::make_shared<MLMultiArray>(std::vector<std::int64_t>{1, bucket, width}, MLMultiArrayDataType::Float32);
    auto* data = static_cast<float*>(speech->dataPointer());
    // Frames are capped by the requested count, the bucket and the frames the preprocessor
    // produced, so neither array is read or written past its end.
    const std::int64_t frames = std::min({frameCount, bucket, features.shape()[1]});
    const auto& strides = features.strides();
    // Frame t starts at t × strides[1] and steps by strides[2] at batch index 0, so the copy
    // follows the output's own layout.
    for (std::int64_t t = 0; t < frames; ++t) readFloats(features, t * strides[1], strides[2], width, data + t * width);
    const auto output = encoder.prediction(
        coreml::MLDictionaryFeatureProvider({{"speech", speech}, {"speech_lengths", int32Scalar(frameCount)}}));
    auto encoded = requireOutput(*output, "enc_out", "encoder");
    const auto& shape = encoded->shape();
    // The width is only a lower bound; later stages read just the first values of each frame that
    // they need.
    if (shape.size() != 3 || shape[0] < 1 || shape[1] < frameCount || shape[2] < ParaformerConfig::encoderDim ||
        !isFloat32Or16(*encoded))
        malformed("encoder", "enc_out", "[1, at least " + std::to_string(frameCount) + ", 512] of Float32 or Float16",
                  *encoded);
    return encoded;
}

std::vector<float> runCifAlphas(const coreml::MLModel& cifAlphas, const std::shared_ptr<MLMultiArray>& encoderOutput,
                                std::int64_t frameCount) {
    const auto output = cifAlphas.prediction(coreml::MLDictionaryFeatureProvider({{"enc_out", encoderOutput}}));
    const auto alphas = requireOutput(*output, "alphas", "CifAlphas");
    const auto& shape = alphas->shape();
    if (shape.size() != 2 || shape[0] < 1 || shape[1] < frameCount)
        malformed("CifAlphas", "alphas", "[1, at least " + std::to_string(frameCount) + "]", *alphas);
    // Only the first frameCount weights are kept, so the weights of padding frames past the real
    // audio are dropped.
    std::vector<float> weights(static_cast<std::size_t>(frameCount));
    readFloats(*alphas, 0, alphas->strides()[1], frameCount, weights.data());
    return weights;
}

FloatRows encoderFrameRows(const MLMultiArray& encoderOutput, std::int64_t frameCount, std::int64_t width) {
    const auto& shape = encoderOutput.shape();
    const auto& strides = encoderOutput.strides();
    // runEncoder has checked the output; this guards the function on its own.
    if (shape.size() != 3 || shape[0] < 1 || shape[1] < frameCount || shape[2] < width || !isFloat32Or16(encoderOutput))
        malformed("encoder", "enc_out",
                  "[1, at least " + std::to_string(frameCount) + ", " + std::to_string(width) + "]", encoderOutput);
    // Frames are copied into one contiguous row-major block, so CIF and the decoder can reach any
    // row with plain pointer arithmetic.
    FloatRows rows{width, std::vector<float>(static_cast<std::size_t>(frameCount * width))};
    for (std::int64_t i = 0; i < frameCount; ++i)
        readFloats(encoderOutput, i * strides[1], strides[2], width, rows.values.data() + i * width);
    return rows;
}

FloatRows continuousIntegrateAndFire(const FloatRows& frames, std::span<const float> alphas) {
    // With no rows the width falls back to encoderDim, which keeps the decoder input at its
    // expected width. Only min(rows, weights) frames are read.
    const std::int64_t width = frames.count() > 0 ? frames.width : ParaformerConfig::encoderDim;
    const std::int64_t count = std::min(frames.count(), static_cast<std::int64_t>(alphas.size()));
    const auto d = static_cast<std::size_t>(width);
    // The integrator alone, first, so that the embeddings are allocated once at their final size.
    std::size_t fires = 0;
    float acc = 0.0f;
    for (std::int64_t i = 0; i < count; ++i) {
        acc = acc + alphas[static_cast<std::size_t>(i)];
        if (acc >= ParaformerConfig::cifThreshold) {
            ++fires;
            acc = acc - 1.0f;
        }
    }
    // This tail test repeats the one after the second pass, so the reserved size matches the rows
    // that pass appends.
    if (acc + ParaformerConfig::cifTailThreshold >= ParaformerConfig::cifThreshold) ++fires;
    FloatRows fired{width, {}};
    fired.values.reserve(fires * d);
    std::vector<float> state(d, 0.0f);
    acc = 0.0f;
    // With a threshold of 1.0, take weights 0.6, 0.6 and 0.3. The first frame gives acc 0.6 and
    // state 0.6·h0. The second frame reaches acc 1.2 and fires: completing is 0.4, the token is
    // 0.6·h0 + 0.4·h1, state restarts as 0.2·h1 and acc as 0.2. The third frame adds 0.3·h2 for
    // acc 0.5. The tail brings acc to 0.95, so no final token fires.
    for (std::int64_t i = 0; i < count; ++i) {
        const float a = alphas[static_cast<std::size_t>(i)];
        const float* h = frames.row(i);
        acc = acc + a;
        if (acc < ParaformerConfig::cifThreshold) {
            for (std::size_t j = 0; j < d; ++j) state[j] = state[j] + a * h[j];
            continue;
        }
        const float rest = acc - 1.0f;
        // completing is the share of this frame's weight that brings the integral to exactly 1.0.
        // A fire always subtracts 1.0, whatever the threshold.
        const float completing = a - rest;
        for (std::size_t j = 0; j < d; ++j) state[j] = state[j] + completing * h[j];
        fired.values.insert(fired.values.end(), state.begin(), state.end());
        const float carried = a - completing;
        // The state is replaced, not added to, so the next token starts with only the carried
        // remainder of this frame.
        for (std::size_t j = 0; j < d; ++j) state[j] = carried * h[j];
        acc = rest;
    }
    // The tail weight decides whether the partially filled state becomes a last token; below the
    // threshold that state is discarded.
    acc = acc + ParaformerConfig::cifTailThreshold;
    if (acc >= ParaformerConfig::cifThreshold) fired.values.insert(fired.values.end(), state.begin(), state.end());
    return fired;
}

std::shared_ptr<MLMultiArray> runDecoder(const coreml::MLModel& decoder, const FloatRows& frames,
                                         std::int64_t frameCount, const FloatRows& embeddings,
                                         std::int64_t tokenCount) {
    constexpr std::int64_t width = ParaformerConfig::encoderDim;
    // The real lengths go in as elen and tn. Rows past decoderEncFrames and embeddings past
    // decoderMaxTokens are dropped by paddedRows.
    auto enc = paddedRows(frames, frameCount, ParaformerConfig::decoderEncFrames, width);
    auto ac = paddedRows(embeddings, tokenCount, ParaformerConfig::decoderMaxTokens, width);
    const auto output = decoder.prediction(coreml::MLDictionaryFeatureProvider(
        {{"enc", enc}, {"elen", int32Scalar(frameCount)}, {"ac", ac}, {"tn", int32Scalar(tokenCount)}}));
    auto logits = requireOutput(*output, "logits", "decoder");
    const auto& shape = logits->shape();
    // The vocabulary dimension is not checked here; only rank, batch, token rows and element type
    // are.
    if (shape.size() != 3 || shape[0] < 1 || shape[1] < tokenCount || !isFloat32Or16(*logits))
        malformed("decoder", "logits",
                  "[1, at least " + std::to_string(tokenCount) + ", vocabulary size] of Float32 or Float16", *logits);
    return logits;
}

std::string decodeText(const MLMultiArray& logits, std::int64_t tokenCount, const TokenVocabulary& vocabulary) {
    std::vector<std::int64_t> ids = argmaxTokenIds(logits, tokenCount);
    // Ids at or below eosId are removed before assembly; with eosId 2, ids [1, 57, 2] leave [57].
    std::erase_if(ids, [](std::int64_t id) { return id <= ParaformerConfig::eosId; });
    return decodeCtcTokenIds(ids, vocabulary);
}

}  // namespace sonaric::paraformer
