/*
 * Turns one audio window and a list of per-speaker frame masks into speaker embeddings with one
 * model. The waveform and mask arrays are allocated once per call and the audio is written into
 * the waveform row once. One feature provider over both arrays serves every prediction, and each
 * mask in turn is written into the mask row, predicted on and read back through readEmbedding.
 * repeatToFill stretches short audio and masks to full length.
 */
#include "Sonaric/Diarization/Online/EmbeddingExtractor.hpp"

#include <algorithm>
#include <cstring>
#include <numeric>

#include "Platform/CoreML/MLDictionaryFeatureProvider.hpp"
#include "Platform/CoreML/MLFeatureValue.hpp"
#include "Platform/CoreML/MLModel.hpp"
#include "Platform/CoreML/MLMultiArray.hpp"
#include "Sonaric/Core/ZeroCopyDiarizerFeatureProvider.hpp"
#include "Sonaric/Diarization/Online/DiarizerError.hpp"

namespace sonaric {

namespace {

// Doubles the first `filled` values of `row` until `length` are set: a short clip (or its mask)
// followed by itself.
void repeatToFill(float* row, std::int64_t filled, std::int64_t length) {
    // Each pass copies at most what is already set, so the filled prefix doubles: filled 3 and
    // length 10 give 6, then 9, then 10. A filled of zero stops at once and leaves the row as it
    // is.
    while (filled > 0 && filled < length) {
        const std::int64_t count = std::min(length - filled, filled);
        std::memcpy(row + filled, row, static_cast<std::size_t>(count) * sizeof(float));
        filled += count;
    }
}

std::vector<float> readEmbedding(const coreml::MLMultiArray& output) {
    constexpr std::int64_t size = EmbeddingExtractor::embeddingSize;
    if (output.count() < size) throw DiarizerError::processingFailed("Embedding output holds fewer than 256 values");
    // The count check above ensures 256 readable values, so the buffer is read directly.
    if (output.dataType() == coreml::MLMultiArrayDataType::Float32 && output.isContiguous()) {
        const auto* values = static_cast<const float*>(output.dataPointer());
        return std::vector<float>(values, values + size);
    }
    // Another element type or a strided layout: the first 256 elements in row-major order.
    std::vector<float> values = output.floatValues();
    values.resize(static_cast<std::size_t>(size));
    return values;
}

}  // namespace

EmbeddingExtractor::EmbeddingExtractor(std::shared_ptr<coreml::MLModel> embeddingModel)
    : wespeakerModel_(std::move(embeddingModel)), logger_("EmbeddingExtractor") {
    logger_.info("EmbeddingExtractor ready with ANE memory optimizer");
}

std::vector<std::vector<float>> EmbeddingExtractor::getEmbeddings(std::span<const float> audio,
                                                                  const std::vector<std::vector<float>>& masks,
                                                                  float minActivityThreshold) {
    // Returns before any allocation, so no masks means no arrays and no predictions.
    if (masks.empty()) return {};
    // Every mask must match the first mask's frame count, because they all share one mask array of
    // that width.
    const auto frames = static_cast<std::int64_t>(masks.front().size());
    for (const auto& mask : masks)
        if (static_cast<std::int64_t>(mask.size()) != frames)
            throw DiarizerError::processingFailed("Speaker masks differ in length");
    const auto samples = static_cast<std::int64_t>(audio.size());

    auto waveform =
        memoryOptimizer_.createAlignedArray({batchRows, windowSamples}, coreml::MLMultiArrayDataType::Float32);
    auto maskArray = memoryOptimizer_.createAlignedArray({batchRows, frames}, coreml::MLMultiArrayDataType::Float32);

    memoryOptimizer_.optimizedCopy(audio, *waveform, 0, false);
    auto* audioRow = static_cast<float*>(waveform->dataPointer());
    if (samples > 0 && samples < windowSamples) repeatToFill(audioRow, samples, windowSamples);

    // The mask frames the real audio covers, rounded to nearest; the rest repeats with the audio.
    // Wide enough for any clip length times any mask length a process can hold.
    const auto covered =
        static_cast<std::int64_t>((static_cast<__int128>(frames) * samples + windowSamples / 2) / windowSamples);
    // Example: 589 frames and 80000 samples give (47120000 + 80000) / 160000 = 295 covered frames.
    // Audio of 160000 samples or more gives covered >= frames, so take is the whole mask.
    const std::int64_t take = std::min(frames, covered);

    auto* maskRow = static_cast<float*>(maskArray->dataPointer());
    // Spans all three rows, including any padding the row stride adds, so clearing with it keeps
    // rows 1 and 2 zero.
    const std::size_t maskBytes = static_cast<std::size_t>(maskArray->strides()[0] * batchRows) * sizeof(float);
    const ZeroCopyDiarizerFeatureProvider provider(
        {{"waveform", coreml::MLFeatureValue(waveform)}, {"mask", coreml::MLFeatureValue(maskArray)}});

    std::vector<std::vector<float>> embeddings;
    embeddings.reserve(masks.size());
    for (const auto& mask : masks) {
        const float sum = std::accumulate(mask.begin(), mask.end(), 0.0f);
        // Written as threshold > sum, so a sum equal to the threshold, or a NaN on either side,
        // still runs the prediction.
        if (minActivityThreshold > sum) {
            embeddings.emplace_back(static_cast<std::size_t>(embeddingSize), 0.0f);
            continue;
        }
        // Clears the previous mask, so a shorter take leaves no stale frames behind.
        std::memset(maskRow, 0, maskBytes);
        std::copy_n(mask.begin(), take, maskRow);
        // A take of 0 (empty audio) leaves the row all zero; otherwise the mask repeats as the
        // audio did.
        if (take >= 1 && take < frames) repeatToFill(maskRow, take, frames);
        const auto output = wespeakerModel_->prediction(provider);
        const auto embedding = output ? output->multiArray("embedding") : nullptr;
        if (embedding)
            embeddings.push_back(readEmbedding(*embedding));
        else
            embeddings.emplace_back(static_cast<std::size_t>(embeddingSize), 0.0f);
    }
    return embeddings;
}

}  // namespace sonaric
