/*
 * Computes the diarization error rate between reference and hypothesis speaker segments on a frame
 * grid. Segment bounds become start and stop events; Sweep sorts them once and replays them as
 * runs of frames with a fixed set of active speakers. A first walk totals co-speaking frames for
 * each speaker pair, the Hungarian solver maps hypothesis speakers to reference speakers to
 * maximize that overlap, and a second walk charges each scored run with miss, false alarm and
 * confusion. Labels are compared in canonical Unicode form throughout.
 */
#include "Sonaric/Diarization/Online/DiarizationDER.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <optional>
#include <string_view>
#include <unordered_map>

#include "Platform/Foundation/NumberText.hpp"
#include "Platform/Foundation/Unicode.hpp"
#include "Sonaric/Diarization/Online/AssignmentSolver.hpp"
#include "Sonaric/Diarization/Online/DiarizerError.hpp"

namespace sonaric {

bool operator==(const DERSpeakerSegment& a, const DERSpeakerSegment& b) {
    // Times compare with ==, so 0.0 equals -0.0 and a segment with a NaN time equals nothing,
    // itself included.
    return a.start == b.start && a.end == b.end && platform::Unicode::canonicallyEqual(a.speaker, b.speaker);
}

namespace DiarizationDER {

namespace {

// 2^63 as a double: frame indices must stay strictly below it in magnitude.
constexpr double kIndexLimit = 9223372036854775808.0;

[[noreturn]] void refuse(const std::string& why) {
    throw DiarizerError::processingFailed("DER: " + why);
}

// The distinct labels of one side in order of first appearance. Labels that are canonically
// equivalent are one speaker, as they are on the platform.
class SpeakerList {
public:
    std::size_t indexOf(const std::string& label) {
        // The key is the NFC form, so two spellings of one label share an index; the first
        // spelling seen is the one kept for output.
        const auto [it, inserted] = index_.try_emplace(platform::Unicode::nfc(label), labels_.size());
        if (inserted) labels_.push_back(label);
        return it->second;
    }
    std::size_t size() const noexcept { return labels_.size(); }
    const std::string& label(std::size_t index) const { return labels_[index]; }

private:
    std::unordered_map<std::string, std::size_t> index_;
    std::vector<std::string> labels_;
};

// A frame index of the grid, clamped to [0, numFrames] before any conversion.
std::int64_t clampedFrame(double frame, std::int64_t numFrames) noexcept {
    // !(frame > 0) sends NaN and negative values to 0 before any cast, since converting those
    // doubles to an integer is undefined.
    if (!(frame > 0)) return 0;
    if (frame >= static_cast<double>(numFrames)) return numFrames;
    return static_cast<std::int64_t>(frame);
}

// Nearest frame, exact halves going down.
std::int64_t roundedFrame(double seconds, double frameStep, std::int64_t numFrames) noexcept {
    // ceil(x - 0.5) sends halves down: 2.5 frames gives ceil(2.0) = 2, and 2.6 gives ceil(2.1) =
    // 3.
    return clampedFrame(std::ceil(seconds / frameStep - 0.5), numFrames);
}

// Where a flag changes: speaker `who` (reference first, then hypothesis; -1 for the unscored
// mask) gains (+1) or loses (-1) one covering span at `frame`.
struct Event {
    std::int64_t frame;
    std::int32_t who;
    std::int32_t delta;
};

// The frame grid as runs of frames over which nothing changes, walked in order. Only the changes are
// stored, so a fine grid over a long recording costs nothing more than a coarse one.
class Sweep {
public:
    // counts_ and position_ have one slot per speaker of both sides, reference speakers first and
    // hypothesis speakers after them.
    Sweep(std::size_t refCount, std::size_t hypCount, std::vector<Event> events)
        : refCount_(refCount),
          counts_(refCount + hypCount, 0),
          position_(refCount + hypCount),
          events_(std::move(events)) {
        // Only frame order matters: all events on one frame are applied before the next run is
        // reported, so their order among themselves changes no run's speaker set.
        std::sort(events_.begin(), events_.end(), [](const Event& a, const Event& b) { return a.frame < b.frame; });
    }

    struct Run {
        std::int64_t length;
        bool scored;
        const std::vector<std::size_t>& activeRef;  // reference speaker indices
        const std::vector<std::size_t>& activeHyp;  // hypothesis speaker indices
        const std::vector<std::int64_t>& counts;    // covering spans per speaker (reference, then hypothesis)
    };

    // Calls visit(Run) for every run of frames in which at least one speaker is active.
    template <class Visit>
    void walk(Visit&& visit) {
        // State is reset on each call, so compute can walk the same events twice.
        std::fill(counts_.begin(), counts_.end(), 0);
        activeRef_.clear();
        activeHyp_.clear();
        std::int64_t unscored = 0;
        std::int64_t previous = 0;
        for (std::size_t e = 0; e < events_.size();) {
            const std::int64_t frame = events_[e].frame;
            // A run covers frames previous ... frame - 1 and is reported before the events at
            // frame are applied; gaps with nobody active are skipped.
            if (frame > previous && (!activeRef_.empty() || !activeHyp_.empty()))
                visit(Run{frame - previous, unscored == 0, activeRef_, activeHyp_, counts_});
            previous = frame;
            for (; e < events_.size() && events_[e].frame == frame; ++e) {
                const Event& event = events_[e];
                if (event.who < 0) {
                    // The unscored mask is a count, so overlapping collars nest, and a run is
                    // scored only while no collar covers it.
                    unscored += event.delta;
                    continue;
                }
                const auto who = static_cast<std::size_t>(event.who);
                const std::int64_t before = counts_[who];
                counts_[who] += event.delta;
                // A speaker joins or leaves its list only when its count crosses zero, so
                // overlapping segments of one speaker count once.
                if (before == 0 && counts_[who] > 0) activate(who);
                if (before > 0 && counts_[who] == 0) deactivate(who);
            }
        }
    }

private:
    std::vector<std::size_t>& listOf(std::size_t who) { return who < refCount_ ? activeRef_ : activeHyp_; }
    std::size_t localIndex(std::size_t who) const { return who < refCount_ ? who : who - refCount_; }

    void activate(std::size_t who) {
        std::vector<std::size_t>& list = listOf(who);
        position_[who] = list.size();
        list.push_back(localIndex(who));
    }

    // Swap-with-last removal: the last entry moves into the freed slot and its position_ is
    // updated, with refCount_ added back for hypothesis speakers.
    void deactivate(std::size_t who) {
        std::vector<std::size_t>& list = listOf(who);
        const std::size_t at = position_[who];
        const std::size_t last = list.back();
        list[at] = last;
        position_[last + (who < refCount_ ? 0 : refCount_)] = at;
        list.pop_back();
    }

    std::size_t refCount_;
    std::vector<std::int64_t> counts_;
    std::vector<std::size_t> position_;
    std::vector<std::size_t> activeRef_, activeHyp_;
    std::vector<Event> events_;
};

void checkTimes(const std::vector<DERSpeakerSegment>& segments, double frameStep, std::string_view side) {
    for (const DERSpeakerSegment& segment : segments)
        for (const double t : {segment.start, segment.end}) {
            // NaN times pass this check; the start < end test drops those segments later.
            if (std::isnan(t)) continue;
            // Each time must be finite and have a frame index below 2^63 in magnitude, so the
            // later conversions to int64 are defined.
            if (!std::isfinite(t) || !(std::fabs(t / frameStep) < kIndexLimit))
                refuse(std::string(side) + " segment of \"" + segment.speaker + "\" has a time (" +
                       platform::NumberText::description(t) + ") outside the frame grid");
        }
}

}  // namespace

DERResult compute(const std::vector<DERSpeakerSegment>& ref, const std::vector<DERSpeakerSegment>& hyp,
                  double frameStep, double collar) {
    if (!(frameStep > 0)) refuse("the frame step must be above 0, not " + platform::NumberText::description(frameStep));
    if (!(collar >= 0)) refuse("the collar must be 0 or more, not " + platform::NumberText::description(collar));
    checkTimes(ref, frameStep, "a reference");
    checkTimes(hyp, frameStep, "a hypothesis");

    SpeakerList refSpeakers, hypSpeakers;
    double maxEnd = 0;
    for (const DERSpeakerSegment& segment : ref) refSpeakers.indexOf(segment.speaker);
    for (const DERSpeakerSegment& segment : hyp) hypSpeakers.indexOf(segment.speaker);
    // maxEnd starts at 0, so negative or NaN ends never shrink the grid.
    for (const auto* side : {&ref, &hyp})
        for (const DERSpeakerSegment& segment : *side)
            if (segment.end > maxEnd) maxEnd = segment.end;
    const std::size_t nR = refSpeakers.size(), nH = hypSpeakers.size();
    if (std::max(nR, nH) > maxSpeakers)
        refuse("one side has " + std::to_string(std::max(nR, nH)) + " speakers, more than " +
               std::to_string(maxSpeakers));

    // With a maxEnd of 10.0 s and a 0.5 s step, lastFrame is 20 and numFrames is 21.
    const double lastFrame = std::ceil(maxEnd / frameStep);
    if (!(lastFrame < kIndexLimit - 1)) refuse("the frame grid is too long to count");
    const std::int64_t numFrames = static_cast<std::int64_t>(lastFrame) + 1;

    DERResult result;
    if (nR == 0 && nH == 0) return result;

    std::vector<Event> events;
    const auto addSpan = [&](std::int64_t from, std::int64_t to, std::int32_t who) {
        if (from >= to) return;
        events.push_back({from, who, +1});
        events.push_back({to, who, -1});
    };
    for (const DERSpeakerSegment& segment : ref) {
        // Empty, reversed and NaN-bounded segments add no events, yet their speakers were already
        // listed, so they count toward maxSpeakers and enter the assignment with no overlap.
        if (!(segment.start < segment.end)) continue;
        addSpan(roundedFrame(segment.start, frameStep, numFrames), roundedFrame(segment.end, frameStep, numFrames),
                static_cast<std::int32_t>(refSpeakers.indexOf(segment.speaker)));
        // The collar is centred on each reference boundary and widened to whole frames: with a 0.5
        // s step and a 0.5 s collar, a boundary at 2.0 s gives floor(3.5) = 3 to ceil(4.5) = 5, so
        // frames 3 and 4 are unscored.
        if (collar > 0)
            for (const double t : {segment.start, segment.end})
                addSpan(clampedFrame(std::floor((t - collar / 2) / frameStep), numFrames),
                        clampedFrame(std::ceil((t + collar / 2) / frameStep), numFrames), -1);
    }
    for (const DERSpeakerSegment& segment : hyp) {
        if (!(segment.start < segment.end)) continue;
        // Hypothesis speakers take global indices from nR on and set no collar.
        addSpan(roundedFrame(segment.start, frameStep, numFrames), roundedFrame(segment.end, frameStep, numFrames),
                static_cast<std::int32_t>(nR + hypSpeakers.indexOf(segment.speaker)));
    }
    Sweep sweep(nR, nH, std::move(events));

    // Co-speaking frames of every (hypothesis, reference) pair, scored or not.
    std::vector<std::int64_t> overlap(nH * nR, 0);
    // This walk ignores the collar mask, so the overlap includes unscored frames; it only drives
    // the mapping.
    sweep.walk([&](const Sweep::Run& run) {
        for (const std::size_t h : run.activeHyp)
            for (const std::size_t r : run.activeRef) overlap[h * nR + r] += run.length;
    });

    // Rows are hypothesis speakers, columns reference speakers; padding cells cost as much as no overlap.
    const std::size_t n = std::max(nH, nR);
    // A cost of maxOverlap - overlap turns maximum overlap into minimum cost and keeps every cost
    // non-negative; padding cells cost the same as a pair that never co-speaks.
    const std::int64_t maxOverlap = overlap.empty() ? 0 : *std::max_element(overlap.begin(), overlap.end());
    std::vector<std::int64_t> costs(n * n, maxOverlap);
    for (std::size_t h = 0; h < nH; ++h)
        for (std::size_t r = 0; r < nR; ++r) costs[h * n + r] = maxOverlap - overlap[h * nR + r];
    std::vector<std::optional<std::size_t>> mappedTo(nH);
    if (nH > 0) {
        const std::vector<std::int64_t> assignment = hungarianMinCostAssignment(costs, static_cast<std::int64_t>(n));
        for (std::size_t h = 0; h < nH; ++h) {
            const std::int64_t column = assignment[h];
            if (column < 0 || static_cast<std::size_t>(column) >= nR) continue;
            const auto r = static_cast<std::size_t>(column);
            // A pair with zero overlap stays unmapped even when the solver joins it, so that
            // hypothesis speaker is never counted correct.
            if (overlap[h * nR + r] > 0) {
                mappedTo[h] = r;
                result.mapping.emplace(hypSpeakers.label(h), refSpeakers.label(r));
            }
        }
    }

    // Frame counts are summed wider than 64 bits: a grid near the 64-bit limit cannot overflow them.
    __int128 miss = 0, falseAlarm = 0, confusion = 0, totalRef = 0;
    sweep.walk([&](const Sweep::Run& run) {
        if (!run.scored) return;
        const auto nRef = static_cast<std::int64_t>(run.activeRef.size());
        const auto nHyp = static_cast<std::int64_t>(run.activeHyp.size());
        std::int64_t correct = 0;
        for (const std::size_t h : run.activeHyp)
            if (mappedTo[h] && run.counts[*mappedTo[h]] > 0) ++correct;
        // Take a run of 4 frames with 2 reference speakers and 1 hypothesis speaker mapped to an
        // active one: this gives a miss of 4 frames, a false alarm of 0 and a confusion of 0.
        miss += static_cast<__int128>(std::max<std::int64_t>(nRef - nHyp, 0)) * run.length;
        falseAlarm += static_cast<__int128>(std::max<std::int64_t>(nHyp - nRef, 0)) * run.length;
        confusion += static_cast<__int128>(std::min(nRef, nHyp) - correct) * run.length;
        totalRef += static_cast<__int128>(nRef) * run.length;
    });

    result.miss = static_cast<double>(miss) * frameStep;
    result.falseAlarm = static_cast<double>(falseAlarm) * frameStep;
    result.confusion = static_cast<double>(confusion) * frameStep;
    result.totalRefSpeech = static_cast<double>(totalRef) * frameStep;
    result.der =
        result.totalRefSpeech > 0 ? (result.confusion + (result.falseAlarm + result.miss)) / result.totalRefSpeech : 0;
    return result;
}

}  // namespace DiarizationDER

}  // namespace sonaric

std::size_t std::hash<sonaric::DERSpeakerSegment>::operator()(const sonaric::DERSpeakerSegment& segment) const {
    // Equal values hash alike: the label in its canonical form, and 0.0 and -0.0 as one.
    const auto bits = [](double x) { return std::bit_cast<std::uint64_t>(x == 0 ? 0.0 : x); };
    // Each time's bit pattern is folded into the label hash in order with a shift-and-add combine.
    std::size_t h = std::hash<std::string>{}(platform::Unicode::nfc(segment.speaker));
    for (const std::uint64_t part : {bits(segment.start), bits(segment.end)})
        h ^= std::hash<std::uint64_t>{}(part) + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2);
    return h;
}
