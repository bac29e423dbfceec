/*
 * Gives the diarizer its embedding arithmetic and per-speaker bookkeeping as free functions over
 * plain vectors and histories, leaving all state with the caller. cosineDistance underlies the
 * matching helpers, and every check of a new embedding goes through validateEmbedding with a
 * minimum norm of 0.1. createSpeaker runs validateSpeakerCreation and turns its parameters into a
 * Speaker. updateSpeakerWithSegment chains normalisation, addRawEmbedding and updateEmbedding into
 * one result. Failures log to one shared "SpeakerUtilities" logger and come back as nothing, a
 * failure reason or an infinite distance, never as an exception.
 */
#include "Sonaric/Diarization/Online/SpeakerUtilities.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "Platform/Foundation/NumberText.hpp"
#include "Sonaric/Core/AppLogger.hpp"
#include "Sonaric/Diarization/Online/EmbeddingMath.hpp"
#include "Sonaric/Diarization/Online/VectorHelpers.hpp"

namespace sonaric {

namespace {

constexpr float kUtilityInfinity = std::numeric_limits<float>::infinity();
// In shouldAssignSpeaker, a distance below this assigns the speaker whatever the configured
// distance limit and segment duration.
constexpr float kVeryHighConfidenceDistance = 0.2f;
constexpr float kMinimumMagnitude = 0.1f;
// Allowed gap between a sum of squares and 1 before the inputs stop counting as unit length, so
// the square roots cannot be skipped.
constexpr float kUnitTolerance = 0.001f;
// History capacity that updateSpeakerWithSegment passes to addRawEmbedding.
constexpr std::int64_t kSegmentHistoryCapacity = 50;

// One logger for the namespace, made on first use (a function-local static is safe against
// concurrent first calls).
const AppLogger& logger() {
    static const AppLogger instance("SpeakerUtilities");
    return instance;
}

}  // namespace

SpeakerCreationParams::SpeakerCreationParams(std::string id, std::optional<std::string> name, float duration,
                                             std::vector<float> embedding, platform::Date createdAt,
                                             platform::Date updatedAt)
    : id(std::move(id)),
      duration(duration),
      embedding(std::move(embedding)),
      createdAt(createdAt),
      updatedAt(updatedAt) {
    // Reads this->id because the parameter was moved into the member. With no name, id "3" gives
    // "Speaker 3".
    this->name = name ? std::move(*name) : "Speaker " + this->id;
}

namespace SpeakerUtilities {

namespace {

// Both spans must be non-empty and of equal length. Otherwise the mismatch is logged and each
// caller returns an infinite distance, so a bad row never wins a nearest-speaker search.
bool comparable(std::span<const float> a, std::span<const float> b) {
    if (!a.empty() && a.size() == b.size()) return true;
    logger().error("Invalid embeddings: a.count=" + std::to_string(a.size()) + ", b.count=" + std::to_string(b.size()));
    return false;
}

// Writing the test as !(x > 0) also rejects a NaN sum, not just zero. Sums of 4 and 1 with a dot
// of 1.2 give similarity 1.2 / (2 × 1) = 0.6, so the distance is 0.4.
float distanceFromSums(float dot, float squaresA, float squaresB) {
    if (!(squaresA > 0) || !(squaresB > 0)) {
        logger().warning("Zero magnitude embedding detected");
        return kUtilityInfinity;
    }
    // Stored and query embeddings are normally unit length already; the square roots are skipped then.
    const float similarity = std::fabs(squaresA - 1) <= kUnitTolerance && std::fabs(squaresB - 1) <= kUnitTolerance
                                 ? dot
                                 : dot / (std::sqrt(squaresA) * std::sqrt(squaresB));
    // Rounding can push the similarity slightly outside [-1, 1], especially on the unit-length
    // shortcut. Clamping keeps the distance within [0, 2].
    if (similarity <= -1) return 2;
    if (similarity > 1) return 0;
    return 1 - similarity;
}

}  // namespace

float cosineDistance(const std::vector<float>& a, const std::vector<float>& b) {
    if (!comparable(a, b)) return kUtilityInfinity;
    const embedding_math::DotSums sums = embedding_math::dotSums(a.data(), b.data(), a.size());
    return distanceFromSums(sums.dot, sums.squaresA, sums.squaresB);
}

// Lets a scan over many stored rows compute the query's sum of squares once. Only the dot product
// and the other row's squares are read from the sums.
float cosineDistance(std::span<const float> query, float querySumOfSquares, std::span<const float> other) {
    if (!comparable(query, other)) return kUtilityInfinity;
    const embedding_math::DotSums sums = embedding_math::dotAndSquaresB(query.data(), other.data(), query.size());
    return distanceFromSums(sums.dot, querySumOfSquares, sums.squaresB);
}

float sumOfSquares(const std::vector<float>& embedding) {
    return embedding_math::sumOfSquares(embedding.data(), embedding.size());
}

// Checks run in this order: empty, then norm strictly above minMagnitude, then finiteness. A NaN
// value makes the norm NaN, which fails the magnitude test and is logged as low magnitude. An
// infinite value passes that test and is caught by the finiteness check.
bool validateEmbedding(const std::vector<float>& embedding, float minMagnitude) {
    if (embedding.empty()) {
        logger().error("Empty embedding");
        return false;
    }
    const float magnitude = std::sqrt(sumOfSquares(embedding));
    if (!(minMagnitude < magnitude)) {
        logger().warning("Low magnitude embedding: " + platform::NumberText::description(magnitude));
        return false;
    }
    if (!std::all_of(embedding.begin(), embedding.end(), [](float x) { return std::isfinite(x); })) {
        logger().error("Embedding contains NaN or Inf");
        return false;
    }
    return true;
}

// Confidence is always 1 - distance, so 0.1 gives 0.9. Below 0.2 the speaker is assigned, and the
// second flag depends only on duration reaching minSpeakerDuration. Otherwise assignment needs the
// distance strictly under maxDistanceForAssignment and at least minSegmentDuration of speech. The
// second flag then also needs the distance at or under maxDistanceForUpdate.
AssignmentDecision shouldAssignSpeaker(float distance, float duration, const AssignmentConfig& config) {
    const float confidence = 1 - distance;
    if (distance < kVeryHighConfidenceDistance)
        return {true, !(duration < config.minSpeakerDuration), confidence, "Very high confidence match"};
    if (distance < config.maxDistanceForAssignment && duration >= config.minSegmentDuration)
        return {true, duration >= config.minSpeakerDuration && distance <= config.maxDistanceForUpdate, confidence,
                "Sufficient confidence and duration"};
    if (distance < config.maxDistanceForAssignment) return {false, false, confidence, "Duration too short"};
    return {false, false, confidence, "Distance too far"};
}

// The strict comparison keeps the first of equally near candidates. A candidate of the wrong
// length scores infinity and is never chosen. An empty list yields no speaker and an infinite
// distance, and the winner is copied once, after the loop.
ClosestSpeaker findClosestSpeaker(const std::vector<float>& embedding, const std::vector<Speaker>& candidates) {
    ClosestSpeaker closest{std::nullopt, kUtilityInfinity};
    const Speaker* best = nullptr;
    for (const Speaker& candidate : candidates) {
        const float distance = cosineDistance(embedding, candidate.currentEmbedding);
        if (distance < closest.distance) {
            closest.distance = distance;
            best = &candidate;
        }
    }
    if (best) closest.speaker = *best;
    return closest;
}

SpeakerCreationResult validateSpeakerCreation(const std::string& id, const std::optional<std::string>& name,
                                              float duration, const std::vector<float>& embedding,
                                              const AssignmentConfig& config) {
    // The negated test also turns away a NaN duration. A duration exactly at the minimum passes.
    if (!(duration >= config.minSpeakerDuration))
        return SpeakerCreationResult::failure("Duration " + platform::NumberText::description(duration) +
                                              " < minimum " +
                                              platform::NumberText::description(config.minSpeakerDuration));
    if (!validateEmbedding(embedding, kMinimumMagnitude))
        return SpeakerCreationResult::failure("Invalid embedding: failed quality checks");
    const platform::Date createdAt = platform::Date::now();
    const platform::Date updatedAt = platform::Date::now();
    // The stored embedding is the unit-length copy, not the caller's vector.
    return SpeakerCreationResult::success(
        SpeakerCreationParams(id, name, duration, l2Normalize(embedding), createdAt, updatedAt));
}

std::optional<Speaker> createSpeaker(const std::string& id, const std::optional<std::string>& name, float duration,
                                     const std::vector<float>& embedding, const AssignmentConfig& config) {
    const SpeakerCreationResult result = validateSpeakerCreation(id, name, duration, embedding, config);
    // Any failure reason is logged and gives no speaker. Parameters are read only on success.
    if (const std::string* reason = result.reason()) {
        logger().error("Failed to create speaker: " + *reason);
        return std::nullopt;
    }
    const SpeakerCreationParams& params = *result.params();
    return Speaker(params.id, params.name, params.embedding, params.duration, params.createdAt, params.updatedAt,
                   false);
}

// Alpha weights the current embedding. Both inputs are normalised first, so neither one's
// magnitude tilts the blend. Alpha 0.9, current [1,0] and new [0,1] blend to [0.9,0.1], which
// normalises to about [0.994,0.110].
std::optional<std::vector<float>> updateEmbedding(const std::vector<float>& current,
                                                  const std::vector<float>& newEmbedding, float alpha) {
    if (current.empty() || current.size() != newEmbedding.size()) {
        logger().error("Invalid embeddings for update");
        return std::nullopt;
    }
    if (!validateEmbedding(newEmbedding, kMinimumMagnitude)) {
        logger().error("Invalid embeddings for update");
        return std::nullopt;
    }
    const std::vector<float> c = l2Normalize(current);
    const std::vector<float> n = l2Normalize(newEmbedding);
    std::vector<float> blended(c.size());
    for (std::size_t i = 0; i < c.size(); ++i) blended[i] = alpha * c[i] + (1 - alpha) * n[i];
    return l2Normalize(blended);
}

std::optional<RawEmbeddingAddition> addRawEmbedding(const std::vector<RawEmbedding>& history,
                                                    const platform::UUID& segmentId,
                                                    const std::vector<float>& embedding, platform::Date timestamp,
                                                    std::int64_t maxCapacity) {
    if (!validateEmbedding(embedding, kMinimumMagnitude)) {
        logger().warning("Invalid embedding for segment " + segmentId.uuidString());
        return std::nullopt;
    }
    RawEmbeddingAddition result{history, false};
    // One entry out per entry in, however far the history is over capacity; an empty history has
    // nothing to give up, whatever the capacity.
    if (!result.updated.empty() && static_cast<std::int64_t>(result.updated.size()) >= maxCapacity)
        result.updated.erase(result.updated.begin());
    result.updated.emplace_back(segmentId, l2Normalize(embedding), timestamp);
    // Recalculation is flagged from the third entry onward.
    result.shouldRecalculate = result.updated.size() >= 3;
    return result;
}

// Only the first entry with the segment id is removed. An unknown id returns the history
// unchanged, with nothing removed and no recalculation. Recalculation is flagged only when some
// entries remain.
RawEmbeddingRemoval removeRawEmbedding(const std::vector<RawEmbedding>& history, const platform::UUID& segmentId) {
    RawEmbeddingRemoval result{history, std::nullopt, false};
    const auto it = std::find_if(result.updated.begin(), result.updated.end(),
                                 [&](const RawEmbedding& raw) { return raw.segmentId() == segmentId; });
    if (it == result.updated.end()) return result;
    result.removed = *it;
    result.updated.erase(it);
    result.shouldRecalculate = !result.updated.empty();
    return result;
}

std::optional<SpeakerUpdateResult> updateSpeakerWithSegment(const std::vector<float>& currentMainEmbedding,
                                                            const std::vector<RawEmbedding>& currentRawEmbeddings,
                                                            float currentDuration, float segmentDuration,
                                                            const std::vector<float>& segmentEmbedding,
                                                            const platform::UUID& segmentId, float alpha,
                                                            float minSegmentDuration) {
    // A segment exactly at the minimum duration is accepted.
    if (minSegmentDuration > segmentDuration) return std::nullopt;
    if (!validateEmbedding(segmentEmbedding, kMinimumMagnitude)) return std::nullopt;
    const std::vector<float> normalized = l2Normalize(segmentEmbedding);
    const platform::Date now = platform::Date::now();
    std::optional<RawEmbeddingAddition> added =
        addRawEmbedding(currentRawEmbeddings, segmentId, normalized, now, kSegmentHistoryCapacity);
    if (!added) return std::nullopt;
    SpeakerUpdateResult result;
    // If the blend fails, for example because the main embedding is empty or a different length,
    // the result still carries the extended history and the summed duration, but no main
    // embedding.
    result.updatedMainEmbedding = updateEmbedding(currentMainEmbedding, normalized, alpha);
    result.updatedRawEmbeddings = std::move(added->updated);
    result.updatedDuration = currentDuration + segmentDuration;
    result.shouldRecalculate = result.updatedRawEmbeddings.size() > 2;
    return result;
}

// Speaker 1's entries come first, then speaker 2's, before keepNewest is applied; a negative
// capacity is passed on as 0. The main embedding is recomputed from the history as it stands after
// that call, and the durations are added.
SpeakerMergeResult mergeSpeakers(const std::vector<RawEmbedding>& speaker1Raw, float speaker1Duration,
                                 const std::vector<RawEmbedding>& speaker2Raw, float speaker2Duration,
                                 std::int64_t maxCapacity) {
    SpeakerMergeResult result;
    result.mergedRaw = speaker1Raw;
    result.mergedRaw.insert(result.mergedRaw.end(), speaker2Raw.begin(), speaker2Raw.end());
    embedding_math::keepNewest(result.mergedRaw, static_cast<std::size_t>(std::max<std::int64_t>(maxCapacity, 0)));
    result.mergedDuration = speaker1Duration + speaker2Duration;
    result.newMainEmbedding = embedding_math::unitMeanOfHistory(result.mergedRaw);
    return result;
}

std::optional<std::vector<float>> averageEmbeddings(const std::vector<std::vector<float>>& embeddings) {
    // The accessor returns each vector by reference, so no embedding is copied in order to be
    // read.
    return embedding_math::unitMeanOfFirstLength(
        embeddings, [](const std::vector<float>& embedding) -> const std::vector<float>& { return embedding; });
}

}  // namespace SpeakerUtilities

}  // namespace sonaric
