#pragma once
// The numeric rules for speaker embeddings: the cosine distance every speaker comparison uses, an
// embedding quality check, the assign-and-update decision, validated creation of speakers, and the
// pure forms of the embedding-history updates.
//
// Every rule is a pure function of its arguments and never throws; invalid input gives a neutral
// result (+infinity, false, nothing or a failure value) and a line in the "SpeakerUtilities" log.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "Platform/Foundation/Date.hpp"
#include "Platform/Foundation/UUID.hpp"
#include "Sonaric/Diarization/Online/RawEmbedding.hpp"
#include "Sonaric/Diarization/Online/Speaker.hpp"

namespace sonaric {

// When a speech segment may join a known speaker and refresh its embedding.
struct AssignmentConfig {
    // Distances strictly below this permit an assignment.
    float maxDistanceForAssignment;
    // From a distance of 0.2 on, a distance at or below this permits the embedding update.
    float maxDistanceForUpdate;
    // Seconds needed for an embedding update and for creating a speaker.
    float minSpeakerDuration;
    // Seconds needed for an assignment at a distance of 0.2 or more.
    float minSegmentDuration;

    constexpr AssignmentConfig(float maxDistanceForAssignment, float maxDistanceForUpdate, float minSpeakerDuration,
                               float minSegmentDuration) noexcept
        : maxDistanceForAssignment(maxDistanceForAssignment),
          maxDistanceForUpdate(maxDistanceForUpdate),
          minSpeakerDuration(minSpeakerDuration),
          minSegmentDuration(minSegmentDuration) {}

    static const AssignmentConfig macOS;
    static const AssignmentConfig iOS;
    // The same values as macOS.
    static const AssignmentConfig current;

    friend bool operator==(const AssignmentConfig&, const AssignmentConfig&) = default;
};

inline constexpr AssignmentConfig AssignmentConfig::macOS{0.65f, 0.45f, 4.0f, 1.0f};
inline constexpr AssignmentConfig AssignmentConfig::iOS{0.55f, 0.45f, 4.0f, 1.0f};
inline constexpr AssignmentConfig AssignmentConfig::current = AssignmentConfig::macOS;

struct AssignmentDecision {
    bool shouldAssign = false;
    bool shouldUpdate = false;
    float confidence = 0;  // 1 - distance
    std::string reason;
};

// What a new speaker is made from once it has passed the checks.
struct SpeakerCreationParams {
    std::string id;
    std::string name;
    float duration;
    std::vector<float> embedding;
    platform::Date createdAt;
    platform::Date updatedAt;

    // An absent name becomes "Speaker <id>"; everything else is stored as given (not normalised).
    SpeakerCreationParams(std::string id, std::optional<std::string> name, float duration, std::vector<float> embedding,
                          platform::Date createdAt, platform::Date updatedAt);
};

// Either the parameters of a speaker that may be created, or why not.
class SpeakerCreationResult {
public:
    static SpeakerCreationResult success(SpeakerCreationParams params) {
        return SpeakerCreationResult(std::move(params));
    }
    static SpeakerCreationResult failure(std::string reason) { return SpeakerCreationResult(std::move(reason)); }

    bool isSuccess() const noexcept { return std::holds_alternative<SpeakerCreationParams>(value_); }
    // Null for a failure.
    const SpeakerCreationParams* params() const noexcept { return std::get_if<SpeakerCreationParams>(&value_); }
    // Null for a success.
    const std::string* reason() const noexcept { return std::get_if<std::string>(&value_); }

private:
    explicit SpeakerCreationResult(SpeakerCreationParams params) : value_(std::move(params)) {}
    explicit SpeakerCreationResult(std::string reason) : value_(std::move(reason)) {}
    std::variant<SpeakerCreationParams, std::string> value_;
};

struct SpeakerUpdateResult {
    std::optional<std::vector<float>> updatedMainEmbedding;
    std::vector<RawEmbedding> updatedRawEmbeddings;
    float updatedDuration = 0;
    bool shouldRecalculate = false;
};

struct ClosestSpeaker {
    std::optional<Speaker> speaker;
    float distance;
};

struct RawEmbeddingAddition {
    std::vector<RawEmbedding> updated;
    bool shouldRecalculate = false;
};

struct RawEmbeddingRemoval {
    std::vector<RawEmbedding> updated;
    std::optional<RawEmbedding> removed;
    bool shouldRecalculate = false;
};

struct SpeakerMergeResult {
    std::vector<RawEmbedding> mergedRaw;
    float mergedDuration = 0;
    std::optional<std::vector<float>> newMainEmbedding;
};

namespace SpeakerUtilities {

// 1 - cosine similarity, clamped to [0, 2]; NaN for a NaN similarity; +infinity (with a log line)
// for an empty first embedding, differing lengths or a zero (or NaN) sum of squares. When both sums
// of squares are within 0.001 of 1 the dot product is taken as the similarity as it stands.
float cosineDistance(const std::vector<float>& a, const std::vector<float>& b);
// cosineDistance(query, other), for one query against many embeddings: the query's sum of squares
// (sumOfSquares(query)) is computed once by the caller. Same result and log lines.
float cosineDistance(std::span<const float> query, float querySumOfSquares, std::span<const float> other);
// The sum of squares of an embedding, with the bits cosineDistance uses.
float sumOfSquares(const std::vector<float>& embedding);

// Non-empty, a norm strictly above minMagnitude (so NaN fails here), and every value finite.
bool validateEmbedding(const std::vector<float>& embedding, float minMagnitude);

AssignmentDecision shouldAssignSpeaker(float distance, float duration, const AssignmentConfig& config);

// The first candidate at the strictly smallest distance; (nothing, +infinity) when there is none.
ClosestSpeaker findClosestSpeaker(const std::vector<float>& embedding, const std::vector<Speaker>& candidates);

SpeakerCreationResult validateSpeakerCreation(const std::string& id, const std::optional<std::string>& name,
                                              float duration, const std::vector<float>& embedding,
                                              const AssignmentConfig& config);
std::optional<Speaker> createSpeaker(const std::string& id, const std::optional<std::string>& name, float duration,
                                     const std::vector<float>& embedding, const AssignmentConfig& config);

// The unit-length blend alpha x current + (1 - alpha) x new of the two unit-length embeddings.
std::optional<std::vector<float>> updateEmbedding(const std::vector<float>& current,
                                                  const std::vector<float>& newEmbedding, float alpha);

// The history with the entry appended, after dropping the first entry when it already holds
// maxCapacity or more. A capacity below 1 on an empty history gives a history of the one new entry.
std::optional<RawEmbeddingAddition> addRawEmbedding(const std::vector<RawEmbedding>& history,
                                                    const platform::UUID& segmentId,
                                                    const std::vector<float>& embedding, platform::Date timestamp,
                                                    std::int64_t maxCapacity);
RawEmbeddingRemoval removeRawEmbedding(const std::vector<RawEmbedding>& history, const platform::UUID& segmentId);

std::optional<SpeakerUpdateResult> updateSpeakerWithSegment(const std::vector<float>& currentMainEmbedding,
                                                            const std::vector<RawEmbedding>& currentRawEmbeddings,
                                                            float currentDuration, float segmentDuration,
                                                            const std::vector<float>& segmentEmbedding,
                                                            const platform::UUID& segmentId, float alpha,
                                                            float minSegmentDuration);

// Both histories, cut to the newest maxCapacity (newest first) when longer; a negative capacity
// keeps nothing.
SpeakerMergeResult mergeSpeakers(const std::vector<RawEmbedding>& speaker1Raw, float speaker1Duration,
                                 const std::vector<RawEmbedding>& speaker2Raw, float speaker2Duration,
                                 std::int64_t maxCapacity);

// The unit-length mean of the embeddings that have the first one's length.
std::optional<std::vector<float>> averageEmbeddings(const std::vector<std::vector<float>>& embeddings);

}  // namespace SpeakerUtilities

}  // namespace sonaric
