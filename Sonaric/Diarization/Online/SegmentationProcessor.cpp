/*
 * Runs one chunk of audio through a powerset segmentation model and turns its per-frame class
 * scores into on/off values for three local speakers. getSegments copies the samples into an
 * aligned, zero-filled input array through the shared memory optimizer and passes it as the
 * "audio" feature. It then runs the prediction and checks the rank, element type, batch and class
 * count of the "segments" output. Finally it takes the best class of each frame and looks it up in
 * the powerset table. The prediction itself is returned with the decoded activity.
 */
#include "Sonaric/Diarization/Online/SegmentationProcessor.hpp"

#include <algorithm>
#include <array>
#include <cstring>

#include "Platform/CoreML/MLDictionaryFeatureProvider.hpp"
#include "Platform/CoreML/MLFeatureValue.hpp"
#include "Platform/CoreML/MLModel.hpp"
#include "Platform/CoreML/MLMultiArray.hpp"
#include "Sonaric/Core/ZeroCopyDiarizerFeatureProvider.hpp"
#include "Sonaric/Diarization/Online/DiarizerError.hpp"

namespace sonaric {

namespace {

using Speakers = std::array<float, SegmentationProcessor::localSpeakers>;

// Class index -> which of the three local speakers talk.
constexpr std::array<Speakers, SegmentationProcessor::powersetClasses> powerset = {{
    {0, 0, 0},
    {1, 0, 0},
    {0, 1, 0},
    {0, 0, 1},
    {1, 1, 0},
    {1, 0, 1},
    {0, 1, 1},
}};

// Every malformed-output case below throws this same processingFailed error, with the reason
// appended.
DiarizerError unreadable(const std::string& why) {
    return DiarizerError::processingFailed("Unreadable segments output from segmentation model: " + why);
}

}  // namespace

SegmentationProcessor::SegmentationProcessor()
    : logger_("Segmentation"), memoryOptimizer_(std::make_shared<ANEMemoryOptimizer>()) {}

SegmentationResult SegmentationProcessor::getSegments(std::span<const float> audioChunk,
                                                      const coreml::MLModel& segmentationModel,
                                                      std::int64_t chunkSize) {
    // A negative size cannot form an array shape. Zero passes and copies no samples.
    if (chunkSize < 0) throw DiarizerError::invalidArrayBounds();
    auto input = memoryOptimizer_->createAlignedArray({1, 1, chunkSize}, coreml::MLMultiArrayDataType::Float32);
    // The array comes zero-filled, so a short chunk is already padded.
    memoryOptimizer_->optimizedCopy(
        audioChunk.first(std::min<std::size_t>(audioChunk.size(), static_cast<std::size_t>(chunkSize))), *input, 0,
        true);
    const ZeroCopyDiarizerFeatureProvider provider({{"audio", coreml::MLFeatureValue(input)}});
    auto output = segmentationModel.prediction(provider);
    // A null prediction and a prediction without a multi-array under "segments" end in the same
    // error.
    const auto scores = output ? output->multiArray("segments") : nullptr;
    if (!scores) throw DiarizerError::processingFailed("Missing segments output from segmentation model");

    // The output is untrusted: read it through its own strides, and only where its shape allows.
    const auto& shape = scores->shape();
    const auto& strides = scores->strides();
    if (shape.size() < 3) throw unreadable("fewer than three dimensions");
    if (scores->dataType() != coreml::MLMultiArrayDataType::Float32) throw unreadable("not 32-bit floats");
    // Only batch item 0 is read, so any further batch items are ignored.
    const std::int64_t frames = shape[1];
    const std::int64_t classes = shape[2];
    if (shape[0] < 1) throw unreadable("no batch item");
    if (classes < 1 || classes > powersetClasses) throw unreadable("not between one and seven classes");
    for (std::size_t d = 3; d < shape.size(); ++d)
        if (shape[d] < 1) throw unreadable("an empty trailing dimension");

    const auto* base = static_cast<const float*>(scores->dataPointer());
    std::vector<std::vector<float>> decoded(static_cast<std::size_t>(frames));
    for (std::int64_t f = 0; f < frames; ++f) {
        // Strides count elements, not bytes. Frame f of batch 0 therefore starts f*strides[1]
        // floats past the base, and any trailing dimensions are read at index 0.
        const float* row = base + f * strides[1];
        std::int64_t best = 0;
        float bestScore = row[0];
        for (std::int64_t c = 1; c < classes; ++c) {
            const float score = row[c * strides[2]];
            // Strict > keeps the lowest index among equal scores. For example, scores {0.2, 0.5,
            // 0.5} decode to class 1, which is local speaker 0 alone.
            if (score > bestScore) {
                bestScore = score;
                best = c;
            }
        }
        // best is always below classes, which was checked to be at most seven, so the lookup stays
        // inside the seven-row table.
        const auto& active = powerset[static_cast<std::size_t>(best)];
        decoded[static_cast<std::size_t>(f)].assign(active.begin(), active.end());
    }
    SegmentationResult result;
    result.segments.push_back(std::move(decoded));
    result.featureProvider = std::move(output);
    return result;
}

}  // namespace sonaric
