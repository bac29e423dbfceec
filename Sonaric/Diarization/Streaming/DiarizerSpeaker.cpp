/*
 * Holds one speaker's identity and its finalized and tentative segment lists, and guards every
 * read and change with the speaker's own mutex, taken once per public method and held for its
 * whole body. The anonymous-namespace helpers work on a bare vector and take no lock, so they are
 * only called from inside a locked method. Lists and segments go out as copies, so a caller never
 * keeps a reference into them after the lock is released.
 */
#include "Sonaric/Diarization/Streaming/DiarizerSpeaker.hpp"

namespace sonaric {

namespace {

using Guard = std::lock_guard<std::mutex>;

// Sums each segment's duration in seconds; an empty list gives 0.
float durationOf(const std::vector<DiarizerSegment>& segments) noexcept {
    float total = 0.0f;
    for (const auto& segment : segments) total += segment.duration();
    return total;
}

std::int64_t framesOf(const std::vector<DiarizerSegment>& segments) noexcept {
    std::int64_t total = 0;
    for (const auto& segment : segments) total += segment.length();
    return total;
}

// Moves the last segment out and shrinks the list by one; an empty list yields nullopt and is left
// as it is.
std::optional<DiarizerSegment> popBack(std::vector<DiarizerSegment>& segments) {
    if (segments.empty()) return std::nullopt;
    DiarizerSegment last = std::move(segments.back());
    segments.pop_back();
    return last;
}

}  // namespace

DiarizerSpeaker::DiarizerSpeaker(std::int64_t index, std::optional<std::string> name, platform::UUID id)
    : id_(id), name_(std::move(name)), index_(index) {}

// id_ is not taken from the snapshot, so a speaker rebuilt this way keeps its default-constructed
// id; the lists are copied, leaving the snapshot usable.
DiarizerSpeaker::DiarizerSpeaker(const Snapshot& snapshot)
    : name_(snapshot.name),
      index_(snapshot.index),
      finalized_(snapshot.finalizedSegments),
      tentative_(snapshot.tentativeSegments) {}

std::optional<std::string> DiarizerSpeaker::name() const {
    Guard guard(lock_);
    return name_;
}
void DiarizerSpeaker::setName(std::optional<std::string> name) {
    Guard guard(lock_);
    name_ = std::move(name);
}
std::int64_t DiarizerSpeaker::index() const {
    Guard guard(lock_);
    return index_;
}
void DiarizerSpeaker::setIndex(std::int64_t index) {
    Guard guard(lock_);
    index_ = index;
}

std::vector<DiarizerSegment> DiarizerSpeaker::finalizedSegments() const {
    Guard guard(lock_);
    return finalized_;
}
std::vector<DiarizerSegment> DiarizerSpeaker::tentativeSegments() const {
    Guard guard(lock_);
    return tentative_;
}
void DiarizerSpeaker::setFinalizedSegments(std::vector<DiarizerSegment> segments) {
    Guard guard(lock_);
    finalized_ = std::move(segments);
}
void DiarizerSpeaker::setTentativeSegments(std::vector<DiarizerSegment> segments) {
    Guard guard(lock_);
    tentative_ = std::move(segments);
}

std::string DiarizerSpeaker::description() const {
    Guard guard(lock_);
    // A set name always wins; only a missing name falls back, e.g. index 2 with no name gives
    // "Speaker 2".
    return name_ ? *name_ : "Speaker " + std::to_string(index_);
}
bool DiarizerSpeaker::hasSegments() const {
    Guard guard(lock_);
    return !finalized_.empty() || !tentative_.empty();
}
std::int64_t DiarizerSpeaker::segmentCount() const {
    Guard guard(lock_);
    return static_cast<std::int64_t>(finalized_.size() + tentative_.size());
}
std::int64_t DiarizerSpeaker::finalizedSegmentCount() const {
    Guard guard(lock_);
    return static_cast<std::int64_t>(finalized_.size());
}
std::int64_t DiarizerSpeaker::tentativeSegmentCount() const {
    Guard guard(lock_);
    return static_cast<std::int64_t>(tentative_.size());
}
std::optional<DiarizerSegment> DiarizerSpeaker::lastSegment() const {
    Guard guard(lock_);
    // The tentative list is checked first, matching the list popLast() takes from; the returned
    // segment is a copy.
    if (!tentative_.empty()) return tentative_.back();
    if (!finalized_.empty()) return finalized_.back();
    return std::nullopt;
}
float DiarizerSpeaker::speechDuration() const {
    Guard guard(lock_);
    // Both lists are summed under one lock, so the total never mixes one list from before a
    // concurrent finalize() with the other from after it.
    return durationOf(finalized_) + durationOf(tentative_);
}
float DiarizerSpeaker::finalizedSpeechDuration() const {
    Guard guard(lock_);
    return durationOf(finalized_);
}
float DiarizerSpeaker::tentativeSpeechDuration() const {
    Guard guard(lock_);
    return durationOf(tentative_);
}
std::int64_t DiarizerSpeaker::numSpeechFrames() const {
    Guard guard(lock_);
    return framesOf(finalized_) + framesOf(tentative_);
}
std::int64_t DiarizerSpeaker::numFinalizedSpeechFrames() const {
    Guard guard(lock_);
    return framesOf(finalized_);
}
std::int64_t DiarizerSpeaker::numTentativeSpeechFrames() const {
    Guard guard(lock_);
    return framesOf(tentative_);
}

void DiarizerSpeaker::rename(std::optional<std::string> name) {
    // Goes through setName, which takes the lock itself; locking here as well would deadlock on
    // the non-recursive mutex.
    setName(std::move(name));
}
void DiarizerSpeaker::reassign(std::int64_t toSlot) {
    // Delegates for the same reason as rename(): setIndex takes the lock.
    setIndex(toSlot);
}
void DiarizerSpeaker::finalize() {
    Guard guard(lock_);
    // Appending before clearing keeps order: the tentative segments land after every existing
    // finalized one, and their isFinalized flags are left as they were.
    finalized_.insert(finalized_.end(), tentative_.begin(), tentative_.end());
    tentative_.clear();
}
void DiarizerSpeaker::reset() {
    Guard guard(lock_);
    finalized_.clear();
    tentative_.clear();
}
void DiarizerSpeaker::rollback(Snapshot snapshot, bool keepingName) {
    Guard guard(lock_);
    // With keepingName set, the snapshot's name is ignored, so a rename made after the snapshot
    // survives the rollback.
    if (!keepingName) name_ = std::move(snapshot.name);
    index_ = snapshot.index;
    finalized_ = std::move(snapshot.finalizedSegments);
    tentative_ = std::move(snapshot.tentativeSegments);
}
DiarizerSpeaker::Snapshot DiarizerSpeaker::takeSnapshot() const {
    Guard guard(lock_);
    // All four values are copied in one locked section, so the snapshot stays consistent even
    // while the timeline is updating this speaker.
    return Snapshot{name_, index_, finalized_, tentative_};
}
void DiarizerSpeaker::clearTentative(bool keepingCapacity) {
    Guard guard(lock_);
    tentative_.clear();
    // shrink_to_fit only asks to release memory; with keepingCapacity the buffer stays for
    // refilling.
    if (!keepingCapacity) tentative_.shrink_to_fit();
}
void DiarizerSpeaker::appendTentative(DiarizerSegment segment) {
    Guard guard(lock_);
    tentative_.push_back(std::move(segment));
}
void DiarizerSpeaker::appendFinalized(DiarizerSegment segment) {
    Guard guard(lock_);
    finalized_.push_back(std::move(segment));
}
void DiarizerSpeaker::append(DiarizerSegment segment) {
    Guard guard(lock_);
    (segment.isFinalized ? finalized_ : tentative_).push_back(std::move(segment));
}
std::optional<DiarizerSegment> DiarizerSpeaker::popLastTentative() {
    Guard guard(lock_);
    return popBack(tentative_);
}
std::optional<DiarizerSegment> DiarizerSpeaker::popLastFinalized() {
    Guard guard(lock_);
    return popBack(finalized_);
}
std::optional<DiarizerSegment> DiarizerSpeaker::popLast(bool fromFinalized) {
    Guard guard(lock_);
    return popBack(fromFinalized ? finalized_ : tentative_);
}
std::optional<DiarizerSegment> DiarizerSpeaker::popLast() {
    Guard guard(lock_);
    // Takes from the tentative list when it has any segment, otherwise from the finalized list,
    // which may itself be empty and then gives nullopt.
    return popBack(tentative_.empty() ? finalized_ : tentative_);
}
std::optional<DiarizerSegment> DiarizerSpeaker::popLastIf(
    const std::function<bool(const DiarizerSegment&)>& predicate) {
    Guard guard(lock_);
    auto& list = tentative_.empty() ? finalized_ : tentative_;
    // The predicate runs with this speaker's lock held and before anything is removed, so if it
    // throws or says false the lists are unchanged.
    if (list.empty() || !predicate(list.back())) return std::nullopt;
    return popBack(list);
}

}  // namespace sonaric
