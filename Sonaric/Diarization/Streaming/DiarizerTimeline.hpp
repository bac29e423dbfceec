#pragma once
// The shared state of the streaming diarizers: per-frame speaker probabilities arrive chunk by chunk,
// split into finalized frames and tentative frames that the next chunk replaces. The timeline stores
// them, turns them into speaker segments (onset/offset hysteresis, pad frames, minimum run and gap
// lengths, gap merging), keeps one DiarizerSpeaker per occupied slot, and returns for every chunk the
// segments that chunk produced.
//
//   auto timeline = std::make_shared<DiarizerTimeline>(DiarizerTimelineConfig::defaultConfig(4, 0.08f));
//   auto update = timeline->addPredictions(finalized, tentative);   // frame-major, n values a frame
//   for (const auto& [slot, speaker] : timeline->speakers()) ...
//
// Thread safety: every public operation but `config` and `speakerCapacity` takes the timeline's
// (non-recursive) lock for its whole duration; speakers have locks of their own, always taken after
// the timeline's. Queries may run on other threads while a diarizer adds chunks. A diarizer that
// needs several steps in one locked section uses DiarizerTimelineExclusiveAccess (below).

#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "Sonaric/Diarization/Streaming/DiarizerChunkResult.hpp"
#include "Sonaric/Diarization/Streaming/DiarizerSegment.hpp"
#include "Sonaric/Diarization/Streaming/DiarizerSpeaker.hpp"
#include "Sonaric/Diarization/Streaming/DiarizerTimelineConfig.hpp"
#include "Sonaric/Diarization/Streaming/DiarizerTimelineError.hpp"

namespace sonaric {

// The segments one call produced and the chunk it was given (or built). Within each list segments
// are grouped by slot in ascending order and, within a slot, in the order they were produced.
struct DiarizerTimelineUpdate {
    std::vector<DiarizerSegment> finalizedSegments;
    std::vector<DiarizerSegment> tentativeSegments;
    DiarizerChunkResult chunkResult;
};

class DiarizerTimeline {
public:
    static constexpr std::int64_t noFrame = std::numeric_limits<std::int64_t>::min();

    // The segment builder's state of one slot between chunks.
    struct SegmentScratch {
        bool speaking = false;    // inside a run: an onset seen, no offset yet
        bool hasSegment = false;  // a closed segment waits: a later run may still merge into it
        std::int64_t startFrame = noFrame;
        std::int64_t endFrame = noFrame;  // exclusive
        float activitySum = 0.0f;
        std::int64_t activeFrameCount = 0;
        std::int64_t unmergedStartFrame = noFrame;
        float unmergedActivitySum = 0.0f;
        std::int64_t unmergedActiveFrameCount = 0;
        bool operator==(const SegmentScratch&) const = default;
    };

    // Everything the timeline holds, as plain values (no speaker objects).
    struct Snapshot {
        std::map<std::int64_t, DiarizerSpeaker::Snapshot> speakers;
        std::vector<float> finalizedPredictions;
        std::vector<float> tentativePredictions;
        std::int64_t numFinalizedFrames = 0;
        std::vector<SegmentScratch> scratches;
    };
    struct ConfiguredSnapshot {
        DiarizerTimelineConfig config;
        Snapshot snapshot;
    };

    // Names for the choices of which speakers a reset keeps; the resets themselves take a Bool or a
    // predicate.
    enum class KeptOnReset { nothing, namedSpeakers, allSpeakers, speakersWithoutSegments, speakersWithSegments };

    using SpeakerMap = std::map<std::int64_t, std::shared_ptr<DiarizerSpeaker>>;

    // Throws DiarizerTimelineError::invalidSpeakerCount when config.numSpeakers is below 1.
    explicit DiarizerTimeline(DiarizerTimelineConfig config);
    // A timeline rebuilt from complete prediction arrays (see `rebuild`); misaligned arrays throw.
    DiarizerTimeline(std::span<const float> finalizedPredictions, std::span<const float> tentativePredictions,
                     DiarizerTimelineConfig config, bool isComplete);
    DiarizerTimeline(std::span<const float> allPredictions, DiarizerTimelineConfig config, bool isComplete);
    // Predictions, cursor and scratches from the snapshot; speakers re-created (new ids) only when
    // config.storeSegments is true. Throws mismatchedSnapshot when the snapshot's slot count is not
    // config.numSpeakers, and the misaligned errors for arrays that do not hold whole frames.
    DiarizerTimeline(const Snapshot& snapshot, DiarizerTimelineConfig config);
    explicit DiarizerTimeline(const ConfiguredSnapshot& configured);
    DiarizerTimeline(const DiarizerTimeline&) = delete;
    DiarizerTimeline& operator=(const DiarizerTimeline&) = delete;

    const DiarizerTimelineConfig& config() const noexcept { return config_; }
    std::int64_t speakerCapacity() const noexcept { return config_.numSpeakers; }

    std::vector<float> finalizedPredictions() const;
    std::vector<float> tentativePredictions() const;
    // The cursor: finalized frames since construction or the last reset, trimmed ones included.
    std::int64_t numFinalizedFrames() const;
    std::int64_t numTentativeFrames() const;
    std::int64_t numFrames() const;
    float finalizedDuration() const;
    float tentativeDuration() const;
    float duration() const;
    // A copy of the map; the speakers are shared with the timeline.
    SpeakerMap speakers() const;
    bool hasSegments() const;
    // The stored finalized probability of a slot at an absolute frame; NaN for frames at or after the
    // cursor, trimmed frames, and slots outside 0 ..< n.
    float probability(std::int64_t speaker, std::int64_t frame) const;
    // The tentative probability at an absolute frame; NaN outside the tentative frames or slots.
    float tentativeProbability(std::int64_t speaker, std::int64_t frame) const;

    // Throws DiarizerTimelineError (before anything changes) for arrays that do not hold whole frames.
    DiarizerTimelineUpdate addPredictions(std::vector<float> finalizedPredictions,
                                          std::vector<float> tentativePredictions);
    // The cursor advances by the chunk's own finalizedFrameCount (its startFrame is not checked).
    DiarizerTimelineUpdate addChunk(const DiarizerChunkResult& chunk);
    // Tentative predictions and segments become finalized; the builder's state is kept.
    void finalize();
    void reset(bool keepingSpeakers);
    // Keeps the speakers for which `predicate` is true (their segments emptied). The predicate runs
    // under the timeline's lock and must not call the timeline.
    void resetKeepingSpeakersWhere(const std::function<bool(const DiarizerSpeaker&)>& predicate);
    DiarizerTimelineUpdate rebuild(std::span<const float> finalizedPredictions,
                                   std::span<const float> tentativePredictions, bool keepingSpeakers, bool isComplete);
    // Restores predictions, cursor, scratches and the lists of the speakers still present; with
    // keepingSpeakers false also their names, and speakers of slots not in the snapshot are removed.
    // Throws mismatchedSnapshot (changing nothing) for a snapshot of another slot count.
    void rollback(Snapshot snapshot, bool keepingSpeakers);
    Snapshot takeSnapshot() const;

    // Names the speaker of `slot` (or of the lowest free slot), creating it when the slot is empty.
    // Nothing when no slot is free or the slot is outside 0 ..< n.
    std::shared_ptr<DiarizerSpeaker> upsertSpeaker(std::optional<std::string> name,
                                                   std::optional<std::int64_t> slot = std::nullopt);
    // Puts `speaker` into the slot (replacing whoever stood there) and sets its index.
    std::shared_ptr<DiarizerSpeaker> upsertSpeaker(const std::shared_ptr<DiarizerSpeaker>& speaker,
                                                   std::optional<std::int64_t> slot, bool transferCurrentSegment);
    std::shared_ptr<DiarizerSpeaker> removeSpeaker(std::int64_t slot, bool clearCurrentSegment);

private:
    friend class DiarizerTimelineExclusiveAccess;

    void validatePredictionCounts(std::size_t finalizedCount, std::size_t tentativeCount) const;
    DiarizerChunkResult chunkAtCursor(std::vector<float> finalizedPredictions,
                                      std::vector<float> tentativePredictions) const;
    DiarizerTimelineUpdate applyChunkUnlocked(const DiarizerChunkResult& chunk);
    void finalizeUnlocked();
    void resetUnlocked(bool keepingSpeakers);
    void trimStoredPredictions();
    void buildSegments(std::span<const float> predictions, bool finalizedPass, bool closeOpenRuns,
                       std::vector<DiarizerSegment>& finalizedOut, std::vector<DiarizerSegment>& tentativeOut);
    void emit(std::int64_t slot, std::int64_t startFrame, std::int64_t endFrame, float activitySum,
              std::int64_t activeFrameCount, bool finalized, std::vector<DiarizerSegment>& out);
    std::optional<std::int64_t> chooseSlot(std::optional<std::int64_t> slot) const;
    bool hasSegmentsUnlocked() const;
    void restoreUnlocked(const Snapshot& snapshot);

    mutable std::mutex lock_;
    const DiarizerTimelineConfig config_;
    SpeakerMap speakers_;
    std::vector<float> finalizedPredictions_;
    std::vector<float> tentativePredictions_;
    std::int64_t finalizedCursorFrame_ = 0;
    std::vector<SegmentScratch> scratches_;
};

// Holds a timeline's lock for the handle's lifetime and offers the steps a diarizer of this framework
// combines into one locked section. Not for applications: every operation here is also available,
// one locked call at a time, on DiarizerTimeline itself.
class DiarizerTimelineExclusiveAccess {
public:
    explicit DiarizerTimelineExclusiveAccess(DiarizerTimeline& timeline)
        : timeline_(timeline), guard_(timeline.lock_) {}

    DiarizerTimelineUpdate applyChunk(const DiarizerChunkResult& chunk) { return timeline_.applyChunkUnlocked(chunk); }
    // A chunk starting at the cursor, as addPredictions builds it.
    DiarizerTimelineUpdate addPredictions(std::vector<float> finalizedPredictions,
                                          std::vector<float> tentativePredictions);
    void finalize() { timeline_.finalizeUnlocked(); }
    void reset(bool keepingSpeakers) { timeline_.resetUnlocked(keepingSpeakers); }
    const DiarizerTimeline::SpeakerMap& speakers() const noexcept { return timeline_.speakers_; }
    bool hasSegments() const { return timeline_.hasSegmentsUnlocked(); }
    std::int64_t numFinalizedFrames() const noexcept { return timeline_.finalizedCursorFrame_; }

private:
    DiarizerTimeline& timeline_;
    std::lock_guard<std::mutex> guard_;
};

}  // namespace sonaric
