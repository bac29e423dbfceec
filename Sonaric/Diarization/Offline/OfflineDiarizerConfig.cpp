/*
 * Implements the offline diarizer configuration's conversion from flat properties, its validation
 * rules, its speaker-count variants and its sample arithmetic. fromFlat copies every flat argument
 * into the nested sections and fixes the settings that have no flat form. validate checks the
 * rules in a fixed order and throws on the first one that fails. samplesPerWindow and
 * samplesPerStep turn seconds and ratios into whole sample counts through a truncation that is
 * defined for every double.
 */
#include "Sonaric/Diarization/Offline/OfflineDiarizerConfig.hpp"

#include <cmath>
#include <limits>
#include <string>

#include "Platform/Foundation/NumberText.hpp"
#include "Sonaric/Diarization/Offline/OfflineDiarizationError.hpp"

namespace sonaric {

namespace {

using platform::NumberText::description;

// Truncation toward zero that stays defined for every input: NaN gives 0 and values outside the
// 64-bit range saturate (the platform would trap; a window that large is unusable either way).
std::int64_t truncateToInt64(double value) noexcept {
    // NaN cannot be ordered against the limits below, so it is handled first.
    if (std::isnan(value)) return 0;
    // 2^63 is exactly representable as a double. Any value at or above it would overflow int64 in
    // the cast, but -2^63 itself converts exactly, which is why the lower test is strict.
    constexpr double limit = 9223372036854775808.0;  // 2^63
    if (value >= limit) return std::numeric_limits<std::int64_t>::max();
    if (value < -limit) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(value);
}

[[noreturn]] void invalid(std::string message) {
    throw OfflineDiarizationError::invalidConfiguration(std::move(message));
}

}  // namespace

// Starts from the default record and then assigns every field. Speaker counts, constrained
// assignment, the zero-vote repair, chunk embeddings and debug output have no flat argument, so
// they are set to fixed values.
OfflineDiarizerConfig OfflineDiarizerConfig::fromFlat(const Flat& flat) {
    OfflineDiarizerConfig config;
    config.clustering.threshold = flat.clusteringThreshold;
    config.clustering.warmStartFa = flat.Fa;
    config.clustering.warmStartFb = flat.Fb;
    config.clustering.minSpeakers.reset();
    config.clustering.maxSpeakers.reset();
    config.clustering.numSpeakers.reset();
    config.clustering.constrainedAssignment = true;
    config.segmentation.windowDurationSeconds = flat.windowDuration;
    config.segmentation.sampleRate = flat.sampleRate;
    config.segmentation.stepRatio = flat.segmentationStepRatio;
    config.segmentation.minDurationOn = flat.segmentationMinDurationOn;
    config.segmentation.minDurationOff = flat.segmentationMinDurationOff;
    config.segmentation.speechOnsetThreshold = flat.speechOnsetThreshold;
    config.segmentation.speechOffsetThreshold = flat.speechOffsetThreshold;
    config.embedding.batchSize = flat.embeddingBatchSize;
    config.embedding.excludeOverlap = flat.embeddingExcludeOverlap;
    config.embedding.skipStrategy = flat.embeddingSkipStrategy;
    config.embedding.minSegmentDurationSeconds = flat.minSegmentDuration;
    config.vbx.maxIterations = flat.maxVBxIterations;
    config.vbx.convergenceTolerance = flat.convergenceTolerance;
    config.postProcessing.minGapDurationSeconds = flat.minGapDuration;
    config.postProcessing.exclusiveSegments = flat.exclusiveSegments;
    config.zeroVoteReembed = ZeroVoteReembed::disabled();
    config.exportSettings.embeddingsPath = flat.embeddingExportPath;
    config.exposeChunkEmbeddings = false;
    config.debugMode = false;
    return config;
}

// The rules run in order, and only the first failure is reported. The offset check relies on onset
// having already passed its own range check.
void OfflineDiarizerConfig::validate() const {
    // Each test is written as "passes when", so that a NaN fails it.
    const double threshold = clustering.threshold;
    if (!(threshold > 0 && threshold <= 2))
        invalid("clustering.threshold must be within (0, 2], got " + description(threshold));
    if (!(clustering.warmStartFa > 0 && clustering.warmStartFb > 0))
        invalid("clustering warm-start Fa/Fb must be positive (Fa=" + description(clustering.warmStartFa) +
                ", Fb=" + description(clustering.warmStartFb) + ")");
    if (!(segmentation.windowDurationSeconds > 0))
        invalid("segmentation.windowDurationSeconds must be positive, got " +
                description(segmentation.windowDurationSeconds));
    if (!(segmentation.sampleRate >= 1)) invalid("sampleRate must be positive");
    if (!(segmentation.stepRatio > 0 && segmentation.stepRatio <= 1))
        invalid("segmentation.stepRatio must be within (0, 1], got " + description(segmentation.stepRatio));
    // Batch-size failures use invalidBatchSize instead of invalidConfiguration. A size of 0 hits
    // this check and a size of 33 hits the next one.
    if (!(embedding.batchSize >= 1)) throw OfflineDiarizationError::invalidBatchSize("embeddingBatchSize must be > 0");
    if (!(embedding.batchSize <= 32))
        throw OfflineDiarizationError::invalidBatchSize("embeddingBatchSize must be <= 32 to fit PLDA batch limits");
    // maxIterations is an integer, so it is formatted with std::to_string rather than the
    // number-text helper.
    if (!(vbx.maxIterations >= 1)) invalid("maxVBxIterations must be > 0, got " + std::to_string(vbx.maxIterations));
    if (!(vbx.convergenceTolerance > 0)) invalid("convergenceTolerance must be positive");
    if (!(embedding.minSegmentDurationSeconds >= 0)) invalid("embedding.minSegmentDuration must be >= 0");
    if (!(postProcessing.minGapDurationSeconds >= 0)) invalid("minGapDuration must be >= 0");
    if (!(zeroVoteReembed.minDurationSeconds >= 0))
        invalid("zeroVoteReembed.minDurationSeconds must be >= 0, got " +
                description(zeroVoteReembed.minDurationSeconds));
    if (!(segmentation.minDurationOn >= 0)) invalid("segmentation.minDurationOn must be >= 0");
    if (!(segmentation.minDurationOff >= 0)) invalid("segmentation.minDurationOff must be >= 0");
    const float onset = segmentation.speechOnsetThreshold;
    if (!(onset >= 0 && onset <= 1)) invalid("speechOnsetThreshold must be within [0, 1], got " + description(onset));
    const float offset = segmentation.speechOffsetThreshold;
    // The offset may equal the onset (both default to 0.5) but may not exceed it. An offset of 0.6
    // with an onset of 0.5 fails.
    if (!(offset >= 0 && offset <= onset))
        invalid("speechOffsetThreshold must be within [0, speechOnsetThreshold], got " + description(offset));
}

// Passing bounds clears any exact count, and the other overload clears the bounds. At most one
// style of constraint is therefore set after either call.
OfflineDiarizerConfig OfflineDiarizerConfig::withSpeakers(std::optional<std::int64_t> min,
                                                          std::optional<std::int64_t> max) const {
    OfflineDiarizerConfig copy = *this;
    copy.clustering.minSpeakers = min;
    copy.clustering.maxSpeakers = max;
    copy.clustering.numSpeakers.reset();
    return copy;
}

OfflineDiarizerConfig OfflineDiarizerConfig::withSpeakers(std::int64_t exactly) const {
    OfflineDiarizerConfig copy = *this;
    copy.clustering.numSpeakers = exactly;
    copy.clustering.minSpeakers.reset();
    copy.clustering.maxSpeakers.reset();
    return copy;
}

std::int64_t OfflineDiarizerConfig::samplesPerWindow() const noexcept {
    // The product is formed in double before truncation. For example, 10.0 s at 16000 Hz gives
    // 160000 samples, and 0.0001 s at 16000 Hz truncates 1.6 to 1.
    return truncateToInt64(segmentation.windowDurationSeconds * static_cast<double>(segmentation.sampleRate));
}

std::int64_t OfflineDiarizerConfig::samplesPerStep() const noexcept {
    // With the defaults, 0.2 * 160000 = 32000. A zero or tiny window makes the product truncate to
    // 0, and the clamp below raises it to 1 so that callers dividing by the step never see zero.
    const std::int64_t step = truncateToInt64(segmentation.stepRatio * static_cast<double>(samplesPerWindow()));
    return step > 1 ? step : 1;
}

}  // namespace sonaric
