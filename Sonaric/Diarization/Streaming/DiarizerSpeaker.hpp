#pragma once
// The speaker of one slot of a diarizer timeline: an identity (id, optional name, slot index) with its
// finalized and tentative segments. Shared between the timeline and its callers (hold it by
// std::shared_ptr); every operation runs under the speaker's own lock, so callers may read a speaker
// on one thread while the timeline updates it on another. The lock is not recursive: a predicate
// handed to `popLast(if)` runs under it and must not call the speaker.
//
// `name` and `index` are taken under the lock as well: they are plain values in spirit, but a string
// read while another thread renames would be a data race.

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Foundation/UUID.hpp"
#include "Sonaric/Diarization/Streaming/DiarizerSegment.hpp"

namespace sonaric {

class DiarizerSpeaker {
public:
    // Everything but the id, as one consistent copy.
    struct Snapshot {
        std::optional<std::string> name;
        std::int64_t index = 0;
        std::vector<DiarizerSegment> finalizedSegments;
        std::vector<DiarizerSegment> tentativeSegments;
    };

    explicit DiarizerSpeaker(std::int64_t index, std::optional<std::string> name = std::nullopt,
                             platform::UUID id = platform::UUID());
    // A new random id; name, index and both lists from the snapshot.
    explicit DiarizerSpeaker(const Snapshot& snapshot);
    DiarizerSpeaker(const DiarizerSpeaker&) = delete;
    DiarizerSpeaker& operator=(const DiarizerSpeaker&) = delete;

    const platform::UUID& id() const noexcept { return id_; }

    std::optional<std::string> name() const;
    void setName(std::optional<std::string> name);
    std::int64_t index() const;
    void setIndex(std::int64_t index);

    // Copies of the lists; the setters replace them. A read-change-write through these is two locked
    // sections: use the dedicated operations below to change a list in one.
    std::vector<DiarizerSegment> finalizedSegments() const;
    std::vector<DiarizerSegment> tentativeSegments() const;
    void setFinalizedSegments(std::vector<DiarizerSegment> segments);
    void setTentativeSegments(std::vector<DiarizerSegment> segments);

    // The name, or "Speaker <index>".
    std::string description() const;
    bool hasSegments() const;
    std::int64_t segmentCount() const;
    std::int64_t finalizedSegmentCount() const;
    std::int64_t tentativeSegmentCount() const;
    // The last tentative segment, else the last finalized one.
    std::optional<DiarizerSegment> lastSegment() const;
    // Sums of `duration` (seconds) and of `length` (frames) over both lists or one.
    float speechDuration() const;
    float finalizedSpeechDuration() const;
    float tentativeSpeechDuration() const;
    std::int64_t numSpeechFrames() const;
    std::int64_t numFinalizedSpeechFrames() const;
    std::int64_t numTentativeSpeechFrames() const;

    void rename(std::optional<std::string> name);
    void reassign(std::int64_t toSlot);
    // Appends the tentative list to the finalized one (the moved segments keep isFinalized) and
    // empties the tentative list.
    void finalize();
    // Empties both lists; name and index stay.
    void reset();
    // Index and both lists from the snapshot; the name too unless `keepingName`. The id stays.
    void rollback(Snapshot snapshot, bool keepingName);
    Snapshot takeSnapshot() const;
    void clearTentative(bool keepingCapacity);
    void appendTentative(DiarizerSegment segment);
    void appendFinalized(DiarizerSegment segment);
    // To the list that matches the segment's isFinalized.
    void append(DiarizerSegment segment);
    std::optional<DiarizerSegment> popLastTentative();
    std::optional<DiarizerSegment> popLastFinalized();
    std::optional<DiarizerSegment> popLast(bool fromFinalized);
    // The last tentative segment, else the last finalized one.
    std::optional<DiarizerSegment> popLast();
    // Removes and returns the segment `popLast()` would take only when `predicate` says true. A
    // predicate that throws leaves the lists unchanged and its error is passed on.
    std::optional<DiarizerSegment> popLastIf(const std::function<bool(const DiarizerSegment&)>& predicate);

private:
    friend class DiarizerTimeline;
    // For the timeline, which already holds this speaker's lock.
    std::vector<DiarizerSegment>& finalizedUnlocked() noexcept { return finalized_; }
    std::vector<DiarizerSegment>& tentativeUnlocked() noexcept { return tentative_; }

    mutable std::mutex lock_;
    platform::UUID id_;
    std::optional<std::string> name_;
    std::int64_t index_;
    std::vector<DiarizerSegment> finalized_;
    std::vector<DiarizerSegment> tentative_;
};

}  // namespace sonaric
