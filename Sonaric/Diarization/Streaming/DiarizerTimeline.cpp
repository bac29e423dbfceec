/*
 * Turns a stream of per-frame speaker probabilities into speech segments for each speaker slot.
 * Predictions arrive as flat frame-major arrays of numSpeakers values per frame, split into a
 * finalized part that advances the cursor and a tentative part that is replaced on every chunk.
 * Each chunk runs one hysteresis pass over the finalized frames, which carries per-slot run state
 * in scratches_ on to the next chunk, and one over the tentative frames on a throwaway copy of
 * that state. Found segments go into the returned update and, when storeSegments is set, into the
 * slot's DiarizerSpeaker; speaker locks are taken one at a time while the timeline lock is held.
 */
#include "Sonaric/Diarization/Streaming/DiarizerTimeline.hpp"

#include <cmath>
#include <utility>

namespace sonaric {

namespace {

using Guard = std::lock_guard<std::mutex>;

// Frame arithmetic saturates: pads, minimums and chunk counts come from callers, and a wrapped
// frame number would be undefined behaviour, not just a wrong segment.
std::int64_t add(std::int64_t a, std::int64_t b) noexcept {
    std::int64_t sum;
    // On overflow the result clamps toward the side b pushed it: add(INT64_MAX - 1, 5) gives
    // INT64_MAX, and adding a negative b past the bottom gives INT64_MIN.
    if (!__builtin_add_overflow(a, b, &sum)) return sum;
    return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
}
std::int64_t subtract(std::int64_t a, std::int64_t b) noexcept {
    std::int64_t difference;
    if (!__builtin_sub_overflow(a, b, &difference)) return difference;
    // Subtracting a negative b can only overflow upward and a positive one only downward:
    // subtract(INT64_MIN, 1) gives INT64_MIN.
    return b < 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
}

std::vector<DiarizerTimeline::SegmentScratch> initialScratches(std::int64_t n) {
    // One default-constructed scratch per speaker slot, indexed by slot number.
    return std::vector<DiarizerTimeline::SegmentScratch>(static_cast<std::size_t>(n));
}

const DiarizerTimelineConfig& checked(const DiarizerTimelineConfig& config) {
    // Rejects a configuration with fewer than one speaker, since every frame count here divides by
    // numSpeakers.
    if (config.numSpeakers < 1) throw DiarizerTimelineError::invalidSpeakerCount(config.numSpeakers);
    return config;
}

// Finds a speaker's value in a frame-major array in which the row starting at index base holds
// frame cursor. For the finalized array base is its size, so frames before the cursor count back
// from the end: with n 2, 20 stored values and cursor 10, frame 7 maps to (7 - 10) * 2 + 20 = 14.
// Trimmed or out-of-range frames give NaN. Because index is a multiple of n that lies below a size
// that is also a multiple of n, adding speaker stays in range. __int128 keeps the product from
// overflowing.
float lookup(const std::vector<float>& values, std::int64_t frame, std::int64_t cursor, std::int64_t n,
             std::int64_t speaker, std::int64_t base) noexcept {
    if (speaker < 0 || speaker >= n) return std::nanf("");
    const __int128 index = (static_cast<__int128>(frame) - cursor) * n + base;
    if (index < 0 || index >= static_cast<__int128>(values.size())) return std::nanf("");
    return values[static_cast<std::size_t>(index) + static_cast<std::size_t>(speaker)];
}

}  // namespace

DiarizerTimeline::DiarizerTimeline(DiarizerTimelineConfig config)
    : config_(checked(config)), scratches_(initialScratches(config.numSpeakers)) {}

DiarizerTimeline::DiarizerTimeline(std::span<const float> finalizedPredictions,
                                   std::span<const float> tentativePredictions, DiarizerTimelineConfig config,
                                   bool isComplete)
    : DiarizerTimeline(std::move(config)) {
    // Builds the whole timeline from the given predictions; keepingSpeakers is false because the
    // new timeline has no speakers yet.
    rebuild(finalizedPredictions, tentativePredictions, false, isComplete);
}

DiarizerTimeline::DiarizerTimeline(std::span<const float> allPredictions, DiarizerTimelineConfig config,
                                   bool isComplete)
    : DiarizerTimeline(allPredictions, {}, std::move(config), isComplete) {}

DiarizerTimeline::DiarizerTimeline(const Snapshot& snapshot, DiarizerTimelineConfig config)
    : DiarizerTimeline(std::move(config)) {
    restoreUnlocked(snapshot);  // not shared yet: no lock needed
    // Speakers are recreated only when segments are stored; each is a new DiarizerSpeaker built
    // from its snapshot, which carries no id.
    if (config_.storeSegments) {
        for (const auto& [slot, speaker] : snapshot.speakers)
            speakers_.emplace(slot, std::make_shared<DiarizerSpeaker>(speaker));
    }
}

DiarizerTimeline::DiarizerTimeline(const ConfiguredSnapshot& configured)
    : DiarizerTimeline(configured.snapshot, configured.config) {}

// ---- Queries ----

std::vector<float> DiarizerTimeline::finalizedPredictions() const {
    Guard guard(lock_);
    return finalizedPredictions_;
}
std::vector<float> DiarizerTimeline::tentativePredictions() const {
    Guard guard(lock_);
    return tentativePredictions_;
}
std::int64_t DiarizerTimeline::numFinalizedFrames() const {
    Guard guard(lock_);
    // The cursor counts every finalized frame ever added, including those trimmed out of
    // finalizedPredictions_, so it can exceed the stored count.
    return finalizedCursorFrame_;
}
std::int64_t DiarizerTimeline::numTentativeFrames() const {
    Guard guard(lock_);
    return static_cast<std::int64_t>(tentativePredictions_.size()) / config_.numSpeakers;
}
std::int64_t DiarizerTimeline::numFrames() const {
    Guard guard(lock_);
    return add(finalizedCursorFrame_, static_cast<std::int64_t>(tentativePredictions_.size()) / config_.numSpeakers);
}
float DiarizerTimeline::finalizedDuration() const {
    return static_cast<float>(numFinalizedFrames()) * config_.frameDurationSeconds;
}
float DiarizerTimeline::tentativeDuration() const {
    return static_cast<float>(numTentativeFrames()) * config_.frameDurationSeconds;
}
float DiarizerTimeline::duration() const {
    return static_cast<float>(numFrames()) * config_.frameDurationSeconds;
}
DiarizerTimeline::SpeakerMap DiarizerTimeline::speakers() const {
    Guard guard(lock_);
    return speakers_;
}
bool DiarizerTimeline::hasSegments() const {
    Guard guard(lock_);
    return hasSegmentsUnlocked();
}
bool DiarizerTimeline::hasSegmentsUnlocked() const {
    for (const auto& [slot, speaker] : speakers_) {
        // Each speaker is locked in turn with the timeline lock already held, and the search stops
        // at the first speaker with any segment.
        Guard speakerGuard(speaker->lock_);
        if (!speaker->finalized_.empty() || !speaker->tentative_.empty()) return true;
    }
    return false;
}
float DiarizerTimeline::probability(std::int64_t speaker, std::int64_t frame) const {
    Guard guard(lock_);
    // Finalized frames are addressed back from the end of the stored array, so only frames that
    // survived trimming can be read.
    return lookup(finalizedPredictions_, frame, finalizedCursorFrame_, config_.numSpeakers, speaker,
                  static_cast<std::int64_t>(finalizedPredictions_.size()));
}
float DiarizerTimeline::tentativeProbability(std::int64_t speaker, std::int64_t frame) const {
    Guard guard(lock_);
    // Tentative frames start at the cursor: frame cursor + j reads row j of the tentative array.
    return lookup(tentativePredictions_, frame, finalizedCursorFrame_, config_.numSpeakers, speaker, 0);
}

// ---- Streaming ----

void DiarizerTimeline::validatePredictionCounts(std::size_t finalizedCount, std::size_t tentativeCount) const {
    // Each frame holds exactly numSpeakers values; with 3 speakers, 7 values throw. Every caller
    // runs this check before touching any state.
    const auto n = static_cast<std::size_t>(config_.numSpeakers);
    if (finalizedCount % n != 0) {
        throw DiarizerTimelineError::misalignedFinalizedPredictions(static_cast<std::int64_t>(finalizedCount),
                                                                    config_.numSpeakers);
    }
    if (tentativeCount % n != 0) {
        throw DiarizerTimelineError::misalignedTentativePredictions(static_cast<std::int64_t>(tentativeCount),
                                                                    config_.numSpeakers);
    }
}

DiarizerChunkResult DiarizerTimeline::chunkAtCursor(std::vector<float> finalizedPredictions,
                                                    std::vector<float> tentativePredictions) const {
    const std::int64_t n = config_.numSpeakers;
    // Frame counts use integer division; a count that is not a multiple of n is rejected later, in
    // applyChunkUnlocked, not here.
    const auto finalizedFrames = static_cast<std::int64_t>(finalizedPredictions.size()) / n;
    const auto tentativeFrames = static_cast<std::int64_t>(tentativePredictions.size()) / n;
    // The chunk is stamped with the current cursor, so this must run under the same lock as the
    // apply that follows it.
    return DiarizerChunkResult(finalizedCursorFrame_, std::move(finalizedPredictions), finalizedFrames,
                               std::move(tentativePredictions), tentativeFrames);
}

DiarizerTimelineUpdate DiarizerTimeline::addPredictions(std::vector<float> finalizedPredictions,
                                                        std::vector<float> tentativePredictions) {
    Guard guard(lock_);
    // Building the chunk and applying it in one locked section stops another addition from moving
    // the cursor in between.
    return applyChunkUnlocked(chunkAtCursor(std::move(finalizedPredictions), std::move(tentativePredictions)));
}

DiarizerTimelineUpdate DiarizerTimelineExclusiveAccess::addPredictions(std::vector<float> finalizedPredictions,
                                                                       std::vector<float> tentativePredictions) {
    // Takes no lock of its own and calls the unlocked path directly, relying on the caller's
    // exclusive access to the timeline.
    return timeline_.applyChunkUnlocked(
        timeline_.chunkAtCursor(std::move(finalizedPredictions), std::move(tentativePredictions)));
}

DiarizerTimelineUpdate DiarizerTimeline::addChunk(const DiarizerChunkResult& chunk) {
    Guard guard(lock_);
    return applyChunkUnlocked(chunk);
}

DiarizerTimelineUpdate DiarizerTimeline::applyChunkUnlocked(const DiarizerChunkResult& chunk) {
    const auto& finalized = chunk.finalizedPredictions();
    const auto& tentative = chunk.tentativePredictions();
    validatePredictionCounts(finalized.size(), tentative.size());

    // A maxStoredFrames of exactly 0 stores no finalized predictions at all; otherwise they are
    // appended and the oldest are trimmed to the limit.
    if (!(config_.maxStoredFrames && *config_.maxStoredFrames == 0)) {
        finalizedPredictions_.insert(finalizedPredictions_.end(), finalized.begin(), finalized.end());
        trimStoredPredictions();
    }
    // The tentative predictions replace the previous ones outright, because each chunk's tentative
    // part covers the frames past the cursor afresh.
    tentativePredictions_ = tentative;
    // Stored tentative segments are dropped for the same reason; the tentative pass below rebuilds
    // them.
    for (const auto& [slot, speaker] : speakers_) {
        Guard speakerGuard(speaker->lock_);
        speaker->tentative_.clear();  // capacity kept: rebuilt on every chunk
    }

    DiarizerTimelineUpdate update;
    // The finalized pass numbers frames from the old cursor, and only then does the cursor move
    // past those frames, so the tentative pass continues right after them: with cursor 100 and 10
    // finalized frames, tentative row 0 is frame 110.
    buildSegments(finalized, true, false, update.finalizedSegments, update.tentativeSegments);
    finalizedCursorFrame_ = add(finalizedCursorFrame_, chunk.finalizedFrameCount());
    buildSegments(tentative, false, true, update.finalizedSegments, update.tentativeSegments);
    update.chunkResult = chunk;
    return update;
}

void DiarizerTimeline::emit(std::int64_t slot, std::int64_t startFrame, std::int64_t endFrame, float activitySum,
                            std::int64_t activeFrameCount, bool finalized, std::vector<DiarizerSegment>& out) {
    // Activity is the mean over the run's active frames; a segment with no counted frames gets 0
    // instead of a division by zero.
    const float activity = activeFrameCount >= 1 ? activitySum / static_cast<float>(activeFrameCount) : 0.0f;
    DiarizerSegment segment(slot, startFrame, endFrame, finalized, config_.frameDurationSeconds, activity);
    if (config_.storeSegments) {
        // operator[] creates the map entry, and a slot with no speaker yet gets one on its first
        // stored segment.
        auto& speaker = speakers_[slot];
        if (!speaker) speaker = std::make_shared<DiarizerSpeaker>(slot);
        // The speaker lock is taken inside the timeline lock, which the caller holds.
        Guard speakerGuard(speaker->lock_);
        (finalized ? speaker->finalized_ : speaker->tentative_).push_back(segment);
    }
    out.push_back(std::move(segment));
}

void DiarizerTimeline::buildSegments(std::span<const float> predictions, bool finalizedPass, bool closeOpenRuns,
                                     std::vector<DiarizerSegment>& finalizedOut,
                                     std::vector<DiarizerSegment>& tentativeOut) {
    // An empty finalized chunk does nothing, but the tentative pass always runs, so pending
    // segments and open runs from the finalized state are still reported as tentative.
    if (predictions.empty() && !closeOpenRuns) return;
    const std::int64_t n = config_.numSpeakers;
    const auto frames = static_cast<std::int64_t>(predictions.size()) / n;
    const std::int64_t cursor = finalizedCursorFrame_;
    const std::int64_t chunkEnd = add(cursor, frames);
    const std::int64_t pads = add(config_.onsetPadFrames, config_.offsetPadFrames);
    // A run must span the two pads plus minFramesOn from its padded start: with onset pad 1,
    // offset pad 1 and minFramesOn 2, a run starting at frame 10 begins at 9 and must end at 13 or
    // later.
    const std::int64_t minimumSpan = add(pads, config_.minFramesOn);
    // A pending segment ending at or after the horizon could still merge with a run in the next
    // chunk, so it is held back: with chunkEnd 100, minFramesOff 5 and pads 2 the horizon is 93.
    const std::int64_t horizon = subtract(subtract(chunkEnd, config_.minFramesOff), pads);
    const DiarizerActivityFunction activityOf = evaluationFunction(config_.activityType);
    const float onset = config_.onsetThreshold;
    const float offset = config_.offsetThreshold;
    auto& out = finalizedPass ? finalizedOut : tentativeOut;

    for (std::int64_t k = 0; k < n; ++k) {
        // A copy: the finalized pass writes it back at the end, and the tentative pass discards
        // it.
        SegmentScratch s = scratches_[static_cast<std::size_t>(k)];
        // Steps through one speaker's column of the frame-major array, n values at a time.
        const float* p = predictions.data() + k;
        for (std::int64_t i = 0; i < frames; ++i, p += n) {
            const float value = *p;
            if (s.speaking) {
                // Staying on needs value >= offset while switching on needs value > onset; the two
                // thresholds give hysteresis.
                if (value >= offset) {
                    s.unmergedActiveFrameCount += 1;
                    s.unmergedActivitySum += activityOf(value);
                    continue;
                }
                // Below the offset threshold, or NaN: the run ends.
                s.speaking = false;
                // Continuing the example above, a run that drops below the offset at frame 13 gets
                // end 14, which is at least 9 + 4, so it becomes the pending segment; one that
                // drops at frame 11 gets 12 and is discarded.
                const std::int64_t candidateEnd = add(add(cursor, i), config_.offsetPadFrames);
                if (candidateEnd >= add(s.unmergedStartFrame, minimumSpan)) {
                    s.endFrame = candidateEnd;
                    s.activitySum += s.unmergedActivitySum;
                    s.activeFrameCount += s.unmergedActiveFrameCount;
                    s.hasSegment = true;
                } else {
                    // Too short: dropped, restoring a pending segment it had been merging into.
                    s.hasSegment = s.endFrame >= add(s.startFrame, minimumSpan);
                }
            } else if (value > onset) {
                // A run's start is pulled back by the onset pad, saturating at the bottom of the
                // range.
                const std::int64_t start = subtract(add(cursor, i), config_.onsetPadFrames);
                s.unmergedStartFrame = start;
                s.unmergedActivitySum = activityOf(value);
                s.unmergedActiveFrameCount = 1;
                if (s.hasSegment) {
                    // The gap decides: if it is wider than minFramesOff, the pending segment is
                    // emitted and a new one begins here; otherwise startFrame and the sums are
                    // kept, so the new run merges into it.
                    if (add(s.endFrame, config_.minFramesOff) < start) {
                        emit(k, s.startFrame, s.endFrame, s.activitySum, s.activeFrameCount, finalizedPass, out);
                        s.startFrame = start;
                        s.activitySum = 0.0f;
                        s.activeFrameCount = 0;
                    }
                } else {
                    s.startFrame = start;
                }
                // While the speaker is speaking, the pending segment lives only in startFrame,
                // endFrame and the sums; when the run ends it is either extended or restored.
                s.hasSegment = false;
                s.speaking = true;
            }
        }

        if (finalizedPass) {
            // Only a segment ending before the horizon is final; others stay pending in the
            // scratch for the next chunk.
            if (s.hasSegment && s.endFrame < horizon) {
                emit(k, s.startFrame, s.endFrame, s.activitySum, s.activeFrameCount, true, out);
                s.hasSegment = false;
                s.activitySum = 0.0f;
                s.activeFrameCount = 0;
            }
            // Only the finalized pass saves its scratch, so run state advances with the finalized
            // frames alone.
            scratches_[static_cast<std::size_t>(k)] = s;
            continue;
        }
        // The tentative pass works on the copy only: the next chunk continues from the finalized state.
        if (s.hasSegment) emit(k, s.startFrame, s.endFrame, s.activitySum, s.activeFrameCount, false, out);
        if (closeOpenRuns && s.speaking) {
            // An open run is closed as if it ended just past the chunk, plus the offset pad; one
            // still too short from its merged start is left out.
            const std::int64_t closeAt = add(chunkEnd, config_.offsetPadFrames);
            if (closeAt < add(s.startFrame, minimumSpan)) continue;
            std::int64_t end = s.endFrame;
            float sum = s.activitySum;
            std::int64_t count = s.activeFrameCount;
            // If the open part is long enough on its own, it extends the segment to closeAt;
            // otherwise only the pending part it merged into is reported.
            if (closeAt >= add(s.unmergedStartFrame, minimumSpan)) {
                end = closeAt;
                sum += s.unmergedActivitySum;
                count += s.unmergedActiveFrameCount;
            }
            emit(k, s.startFrame, end, sum, count, false, out);
        }
    }
}

void DiarizerTimeline::finalize() {
    Guard guard(lock_);
    finalizeUnlocked();
}

void DiarizerTimeline::finalizeUnlocked() {
    // Moves all tentative predictions and every speaker's tentative segments to the finalized
    // side, and advances the cursor past them.
    finalizedPredictions_.insert(finalizedPredictions_.end(), tentativePredictions_.begin(),
                                 tentativePredictions_.end());
    finalizedCursorFrame_ =
        add(finalizedCursorFrame_, static_cast<std::int64_t>(tentativePredictions_.size()) / config_.numSpeakers);
    tentativePredictions_.clear();
    for (const auto& [slot, speaker] : speakers_) {
        Guard speakerGuard(speaker->lock_);
        speaker->finalized_.insert(speaker->finalized_.end(), speaker->tentative_.begin(), speaker->tentative_.end());
        speaker->tentative_.clear();
    }
    trimStoredPredictions();
}

void DiarizerTimeline::trimStoredPredictions() {
    if (!config_.maxStoredFrames) return;
    // maxStoredFrames counts frames, a negative limit keeps nothing, and __int128 keeps the
    // product from overflowing. With a limit of 3, 2 speakers and 10 stored values, keep is 6 and
    // the oldest 4 values (2 frames) are erased.
    const __int128 keep =
        static_cast<__int128>(std::max<std::int64_t>(*config_.maxStoredFrames, 0)) * config_.numSpeakers;
    const __int128 excess = static_cast<__int128>(finalizedPredictions_.size()) - keep;
    if (excess >= 1)
        finalizedPredictions_.erase(finalizedPredictions_.begin(),
                                    finalizedPredictions_.begin() + static_cast<std::ptrdiff_t>(excess));
}

// ---- Resets and snapshots ----

void DiarizerTimeline::resetUnlocked(bool keepingSpeakers) {
    // Clears predictions, the cursor and every slot's run state; speakers are either dropped or
    // kept with empty lists, names and indices unchanged.
    finalizedPredictions_.clear();
    tentativePredictions_.clear();
    finalizedCursorFrame_ = 0;
    scratches_ = initialScratches(config_.numSpeakers);
    if (!keepingSpeakers) {
        speakers_.clear();
        return;
    }
    for (const auto& [slot, speaker] : speakers_) {
        Guard speakerGuard(speaker->lock_);
        speaker->finalized_.clear();
        speaker->tentative_.clear();
    }
}

void DiarizerTimeline::reset(bool keepingSpeakers) {
    Guard guard(lock_);
    resetUnlocked(keepingSpeakers);
}

void DiarizerTimeline::resetKeepingSpeakersWhere(const std::function<bool(const DiarizerSpeaker&)>& predicate) {
    Guard guard(lock_);
    // Filtered into a new map first, so a predicate that throws leaves the timeline as it was.
    SpeakerMap kept;
    // The predicate runs under the timeline lock but not the speaker's, so the speaker's public
    // methods can be called from it.
    for (const auto& [slot, speaker] : speakers_)
        if (predicate(*speaker)) kept.emplace(slot, speaker);
    speakers_ = std::move(kept);
    resetUnlocked(true);
}

DiarizerTimelineUpdate DiarizerTimeline::rebuild(std::span<const float> finalizedPredictions,
                                                 std::span<const float> tentativePredictions, bool keepingSpeakers,
                                                 bool isComplete) {
    Guard guard(lock_);
    // Validation comes before the reset, so misaligned input throws with the timeline unchanged.
    validatePredictionCounts(finalizedPredictions.size(), tentativePredictions.size());
    resetUnlocked(keepingSpeakers);
    finalizedPredictions_.assign(finalizedPredictions.begin(), finalizedPredictions.end());
    tentativePredictions_.assign(tentativePredictions.begin(), tentativePredictions.end());
    const std::int64_t n = config_.numSpeakers;
    const auto finalizedFrames = static_cast<std::int64_t>(finalizedPredictions.size()) / n;
    const auto tentativeFrames = static_cast<std::int64_t>(tentativePredictions.size()) / n;

    DiarizerTimelineUpdate update;
    buildSegments(finalizedPredictions, true, false, update.finalizedSegments, update.tentativeSegments);
    // The reset set the cursor to 0, so the finalized pass numbered frames from 0; the cursor now
    // moves past them.
    finalizedCursorFrame_ = finalizedFrames;
    buildSegments(tentativePredictions, false, true, update.finalizedSegments, update.tentativeSegments);
    // A complete rebuild then finalizes the tentative part, which also trims; otherwise only the
    // trim is needed.
    if (isComplete) {
        finalizeUnlocked();
    } else {
        trimStoredPredictions();
    }
    // The reported chunk starts at frame 0 and holds copies of both spans as given, untrimmed.
    update.chunkResult = DiarizerChunkResult(
        0, std::vector<float>(finalizedPredictions.begin(), finalizedPredictions.end()), finalizedFrames,
        std::vector<float>(tentativePredictions.begin(), tentativePredictions.end()), tentativeFrames);
    return update;
}

void DiarizerTimeline::restoreUnlocked(const Snapshot& snapshot) {
    // Both checks run before any assignment, so a mismatched snapshot throws with nothing changed;
    // speakers are not touched here.
    if (static_cast<std::int64_t>(snapshot.scratches.size()) != config_.numSpeakers) {
        throw DiarizerTimelineError::mismatchedSnapshot(static_cast<std::int64_t>(snapshot.scratches.size()),
                                                        config_.numSpeakers);
    }
    validatePredictionCounts(snapshot.finalizedPredictions.size(), snapshot.tentativePredictions.size());
    finalizedPredictions_ = snapshot.finalizedPredictions;
    tentativePredictions_ = snapshot.tentativePredictions;
    finalizedCursorFrame_ = snapshot.numFinalizedFrames;
    scratches_ = snapshot.scratches;
}

DiarizerTimeline::Snapshot DiarizerTimeline::takeSnapshot() const {
    Guard guard(lock_);
    Snapshot snapshot;
    // Each speaker snapshot is taken under that speaker's lock while the timeline lock is held.
    for (const auto& [slot, speaker] : speakers_) snapshot.speakers.emplace(slot, speaker->takeSnapshot());
    snapshot.finalizedPredictions = finalizedPredictions_;
    snapshot.tentativePredictions = tentativePredictions_;
    snapshot.numFinalizedFrames = finalizedCursorFrame_;
    snapshot.scratches = scratches_;
    return snapshot;
}

void DiarizerTimeline::rollback(Snapshot snapshot, bool keepingSpeakers) {
    Guard guard(lock_);
    restoreUnlocked(snapshot);
    // Only speakers present both now and in the snapshot are rolled back; slots found only in the
    // snapshot are not recreated. keepingSpeakers doubles as keepingName, so kept speakers also
    // keep their current names.
    for (auto& [slot, speakerSnapshot] : snapshot.speakers) {
        const auto found = speakers_.find(slot);
        if (found == speakers_.end()) continue;
        found->second->rollback(std::move(speakerSnapshot), keepingSpeakers);
    }
    if (!keepingSpeakers)
        std::erase_if(speakers_, [&](const auto& entry) { return !snapshot.speakers.contains(entry.first); });
}

// ---- Speaker slots ----

std::optional<std::int64_t> DiarizerTimeline::chooseSlot(std::optional<std::int64_t> slot) const {
    // An explicit slot is taken as given, even if occupied; otherwise the lowest free slot is
    // used. With 3 speakers and slots 0 and 1 taken this gives 2; with all three taken it reaches
    // 3 and yields nullopt.
    std::int64_t chosen = 0;
    if (slot) {
        chosen = *slot;
    } else {
        while (chosen < config_.numSpeakers && speakers_.contains(chosen)) ++chosen;
    }
    if (chosen < 0 || chosen >= config_.numSpeakers) return std::nullopt;
    return chosen;
}

std::shared_ptr<DiarizerSpeaker> DiarizerTimeline::upsertSpeaker(std::optional<std::string> name,
                                                                 std::optional<std::int64_t> slot) {
    Guard guard(lock_);
    const auto chosen = chooseSlot(slot);
    if (!chosen) return nullptr;
    auto& speaker = speakers_[*chosen];
    // An existing speaker is renamed in place, so a nullopt name clears its name; its segments
    // stay.
    if (speaker) {
        speaker->rename(std::move(name));
    } else {
        speaker = std::make_shared<DiarizerSpeaker>(*chosen, std::move(name));
    }
    return speaker;
}

std::shared_ptr<DiarizerSpeaker> DiarizerTimeline::upsertSpeaker(const std::shared_ptr<DiarizerSpeaker>& speaker,
                                                                 std::optional<std::int64_t> slot,
                                                                 bool transferCurrentSegment) {
    if (!speaker) return nullptr;
    Guard guard(lock_);
    const auto chosen = chooseSlot(slot);
    if (!chosen) return nullptr;
    // The slot's run state either carries over to the new speaker or is reset.
    auto& scratch = scratches_[static_cast<std::size_t>(*chosen)];
    if (transferCurrentSegment) {
        const auto current = speakers_.find(*chosen);
        // With a run in progress, the outgoing speaker's last segment moves only if it starts no
        // earlier than the scratch's start, so only a segment from the current run is taken.
        if (scratch.speaking && current != speakers_.end()) {
            const std::int64_t runStart = scratch.startFrame;
            // One speaker lock at a time: the segment leaves the old speaker before it joins the new one.
            auto moved = current->second->popLastIf(
                [runStart](const DiarizerSegment& segment) { return segment.startFrame >= runStart; });
            if (moved) speaker->append(std::move(*moved));
        }
    } else {
        // Without a transfer the open run is forgotten, and the new speaker's first segment here
        // begins at the next onset.
        scratch = SegmentScratch{};
    }
    // The previous speaker at this slot leaves the map but stays alive, with its segments, for
    // anyone still holding it.
    speakers_[*chosen] = speaker;
    speaker->reassign(*chosen);
    return speaker;
}

std::shared_ptr<DiarizerSpeaker> DiarizerTimeline::removeSpeaker(std::int64_t slot, bool clearCurrentSegment) {
    Guard guard(lock_);
    if (slot < 0 || slot >= config_.numSpeakers) return nullptr;
    // The scratch is cleared before the presence check, so clearCurrentSegment takes effect even
    // for a slot with no speaker.
    if (clearCurrentSegment) scratches_[static_cast<std::size_t>(slot)] = SegmentScratch{};
    const auto found = speakers_.find(slot);
    if (found == speakers_.end()) return nullptr;
    // The caller gets the speaker with its segments; the timeline no longer holds it, and
    // chooseSlot can now hand out the slot.
    auto removed = std::move(found->second);
    speakers_.erase(found);
    return removed;
}

}  // namespace sonaric
