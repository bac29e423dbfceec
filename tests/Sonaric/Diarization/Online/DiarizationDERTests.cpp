/*
 * Tests DiarizationDER::compute, which scores hypothesis speaker segments against reference
 * segments on a frame grid with an optional collar. It returns the miss, false alarm and confusion
 * times, the total reference speech, the DER and a one-to-one hypothesis-to-reference label
 * mapping. `FrameModel` restates the definition by materialising every frame; random cases must
 * agree with it exactly. Table cases pin the rounding, tie, empty and invalid-segment rules, and
 * further tests cover contract violations, very long recordings and label equality.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <numeric>
#include <random>
#include <string>
#include <unordered_set>
#include <vector>

#include "Sonaric/Diarization/Online/DiarizationDER.hpp"
#include "Sonaric/Diarization/Online/DiarizerError.hpp"

using namespace sonaric;
using Segments = std::vector<DERSpeakerSegment>;
using Mapping = std::map<std::string, std::string>;

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// The operation as literally described, frame by frame over the whole grid: the reference the
// event-based implementation is checked against.
struct FrameModel {
    // Labels are kept in first-seen order, and each has one boolean row of frames. overlap counts
    // frames where a hypothesis and a reference speaker are both active, over every frame, whether
    // or not a collar unscored it.
    std::vector<std::string> refLabels, hypLabels;
    std::vector<std::vector<bool>> ref, hyp;  // [speaker][frame]
    std::vector<bool> scored;
    std::vector<std::vector<std::int64_t>> overlap;  // [hyp][ref]

    FrameModel(const Segments& refSegments, const Segments& hypSegments, double step, double collar) {
        double maxEnd = 0;
        for (const auto* side : {&refSegments, &hypSegments})
            for (const auto& s : *side)
                if (s.end > maxEnd) maxEnd = s.end;
        // The grid runs from 0 to the last end inclusive; an end of 10 with step 0.01 gives
        // ceil(1000) + 1 = 1001 frames.
        const auto frames = static_cast<std::int64_t>(std::ceil(maxEnd / step)) + 1;
        mark(refSegments, refLabels, ref, step, frames);
        mark(hypSegments, hypLabels, hyp, step, frames);
        scored.assign(static_cast<std::size_t>(frames), true);
        // Each valid reference boundary unscores frames from floor((t - collar/2)/step) up to, but
        // not including, ceil((t + collar/2)/step). At t = 5 with collar 0.5 and step 0.01, that
        // is frames 475 to 524.
        if (collar > 0)
            for (const auto& s : refSegments) {
                // The negated test also rejects NaN times, so empty, reversed and NaN segments
                // create no collar.
                if (!(s.start < s.end)) continue;
                for (double t : {s.start, s.end}) {
                    const auto lo = std::max<std::int64_t>(0, std::int64_t(std::floor((t - collar / 2) / step)));
                    const auto hi = std::min<std::int64_t>(frames, std::int64_t(std::ceil((t + collar / 2) / step)));
                    for (auto f = lo; f < hi; ++f) scored[std::size_t(f)] = false;
                }
            }
        overlap.assign(hyp.size(), std::vector<std::int64_t>(ref.size(), 0));
        for (std::size_t h = 0; h < hyp.size(); ++h)
            for (std::size_t r = 0; r < ref.size(); ++r)
                for (std::size_t f = 0; f < scored.size(); ++f)
                    if (hyp[h][f] && ref[r][f]) ++overlap[h][r];
    }

    static void mark(const Segments& segments, std::vector<std::string>& labels, std::vector<std::vector<bool>>& rows,
                     double step, std::int64_t frames) {
        // A segment's label is registered before its validity is checked, so even an inactive
        // segment adds a speaker row.
        for (const auto& s : segments) {
            auto it = std::find(labels.begin(), labels.end(), s.speaker);
            if (it == labels.end()) {
                labels.push_back(s.speaker);
                rows.emplace_back(std::size_t(frames), false);
                it = labels.end() - 1;
            }
            if (!(s.start < s.end)) continue;
            // Times map to frames with ceil(x/step - 0.5), which rounds to the nearest frame with
            // an exact half going down. For example, 0.005/0.01 gives ceil(0) = 0, while 0.0051
            // gives ceil(0.01) = 1.
            const auto sf = std::max<std::int64_t>(0, std::int64_t(std::ceil(s.start / step - 0.5)));
            const auto ef = std::min<std::int64_t>(frames, std::int64_t(std::ceil(s.end / step - 0.5)));
            for (auto f = sf; f < ef; ++f) rows[std::size_t(it - labels.begin())][std::size_t(f)] = true;
        }
    }

    // Returns labels.size() when the label is absent.
    std::size_t index(const std::vector<std::string>& labels, const std::string& label) const {
        return std::size_t(std::find(labels.begin(), labels.end(), label) - labels.begin());
    }

    // The largest total overlap of any one-to-one assignment, by trying every permutation.
    std::int64_t bestTotalOverlap() const {
        // Columns beyond the reference count stand for "unmapped", so a hypothesis placed there
        // adds nothing. This also covers having more hypothesis than reference speakers.
        const std::size_t n = std::max(hyp.size(), ref.size());
        std::vector<std::size_t> columns(n);
        std::iota(columns.begin(), columns.end(), 0);
        std::int64_t best = 0;
        do {
            std::int64_t total = 0;
            for (std::size_t h = 0; h < hyp.size(); ++h)
                if (columns[h] < ref.size()) total += overlap[h][columns[h]];
            best = std::max(best, total);
        } while (std::next_permutation(columns.begin(), columns.end()));
        return best;
    }

    // Sums the frame overlap of every mapped pair.
    std::int64_t totalOverlapOf(const Mapping& mapping) const {
        std::int64_t total = 0;
        for (const auto& [h, r] : mapping) total += overlap[index(hypLabels, h)][index(refLabels, r)];
        return total;
    }

    // Frame counts (miss, false alarm, confusion, reference) under a given mapping.
    std::array<std::int64_t, 4> counts(const Mapping& mapping) const {
        std::array<std::int64_t, 4> c{};
        // On each scored frame: miss is the reference speakers left uncovered, false alarm is the
        // extra hypothesis speakers, and confusion is the matched count min(nRef, nHyp) less the
        // hypotheses whose mapped reference is active.
        for (std::size_t f = 0; f < scored.size(); ++f) {
            if (!scored[f]) continue;
            std::int64_t nRef = 0, nHyp = 0, correct = 0;
            for (const auto& row : ref) nRef += row[f];
            for (std::size_t h = 0; h < hyp.size(); ++h) {
                if (!hyp[h][f]) continue;
                ++nHyp;
                const auto it = mapping.find(hypLabels[h]);
                if (it != mapping.end() && ref[index(refLabels, it->second)][f]) ++correct;
            }
            c[0] += std::max<std::int64_t>(nRef - nHyp, 0);
            c[1] += std::max<std::int64_t>(nHyp - nRef, 0);
            c[2] += std::min(nRef, nHyp) - correct;
            c[3] += nRef;
        }
        return c;
    }
};

}  // namespace

TEST(DiarizationDER, ScoresTheDocumentedExamples) {
    struct Case {
        const char* name;
        Segments ref, hyp;
        double step, collar;
        double der, confusion, falseAlarm, miss, totalRef;
        Mapping mapping;
    };
    // Fields after step and collar are: der, confusion, false alarm, miss, total reference speech
    // and expected mapping. In "equal overlap", X overlaps A and B by 4 frames each and goes to A.
    // Then t in [1, 2) misses B (1 s) and t in [2, 3) confuses B (1 s), so DER = 2/4.
    const Case cases[] = {
        {"perfect", {{"A", 0, 10}}, {{"X", 0, 10}}, 0.01, 0, 0, 0, 0, 0, 10.0, {{"X", "A"}}},
        {"one second confused",
         {{"A", 0, 5}, {"B", 5, 10}},
         {{"X", 0, 6}, {"Y", 6, 10}},
         0.01,
         0,
         0.1,
         1.0,
         0,
         0,
         10.0,
         {{"X", "A"}, {"Y", "B"}}},
        {"with a collar",
         {{"A", 0, 5}, {"B", 5, 10}},
         {{"X", 0, 6}, {"Y", 6, 10}},
         0.01,
         0.5,
         0.75 / 9.0,
         0.75,
         0,
         0,
         9.0,
         {{"X", "A"}, {"Y", "B"}}},
        {"two halves of one speaker",
         {{"A", 0, 4}},
         {{"X", 0, 2}, {"Y", 2, 4}},
         0.5,
         0,
         0.5,
         2.0,
         0,
         0,
         4.0,
         {{"X", "A"}}},
        {"equal overlap goes to the lower reference",
         {{"A", 0, 2}, {"B", 1, 3}},
         {{"X", 0, 3}},
         0.5,
         0,
         0.5,
         1.0,
         0,
         1.0,
         4.0,
         {{"X", "A"}}},
        {"no overlap", {{"A", 0, 2}}, {{"X", 2, 4}}, 0.5, 0, 2.0, 0, 2.0, 2.0, 2.0, {}},
        {"empty reference", {}, {{"X", 0, 3}}, 0.5, 0, 0, 0, 3.0, 0, 0, {}},
        {"empty hypothesis", {{"A", 0, 3}}, {}, 0.5, 0, 1.0, 0, 0, 3.0, 3.0, {}},
        {"both empty", {}, {}, 0.5, 0, 0, 0, 0, 0, 0, {}},
        {"an empty segment only registers its label",
         {{"A", 1, 1}, {"B", 0, 2}},
         {{"X", 0, 2}},
         0.5,
         0,
         0,
         0,
         0,
         0,
         2.0,
         {{"X", "B"}}},
        {"reversed and NaN segments are inactive",
         {{"A", 0, 2}, {"A", 3, 1}, {"A", kNaN, 5}},
         {{"X", 0, 2}, {"X", 1, kNaN}},
         0.5,
         0,
         0,
         0,
         0,
         0,
         2.0,
         {{"X", "A"}}},
        {"an exact half rounds down", {{"A", 0.005, 1.0}}, {{"X", 0, 1.0}}, 0.01, 0, 0, 0, 0, 0, 1.0, {{"X", "A"}}},
        {"just past a half rounds up",
         {{"A", 0.0051, 1.0}},
         {{"X", 0, 1.0}},
         0.01,
         0,
         0.01 / 0.99,
         0,
         0.01,
         0,
         0.99,
         {{"X", "A"}}},
        {"negative times clamp to the first frame",
         {{"A", -5, 1}},
         {{"X", -1, 1}},
         0.5,
         0,
         0,
         0,
         0,
         0,
         1.0,
         {{"X", "A"}}},
        {"overlapping speech counts twice",
         {{"A", 0, 2}, {"B", 0, 2}},
         {{"X", 0, 2}},
         0.5,
         0,
         0.5,
         0,
         0,
         2.0,
         4.0,
         {{"X", "A"}}},
        {"an infinite collar leaves nothing scored",
         {{"A", 0, 2}},
         {{"X", 0, 1}},
         0.5,
         kInf,
         0,
         0,
         0,
         0,
         0,
         {{"X", "A"}}},
    };
    // Each case runs under its name as the trace, so a failure names the row.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const DERResult result = DiarizationDER::compute(c.ref, c.hyp, c.step, c.collar);
        EXPECT_NEAR(result.der, c.der, 1e-9);
        EXPECT_NEAR(result.confusion, c.confusion, 1e-9);
        EXPECT_NEAR(result.falseAlarm, c.falseAlarm, 1e-9);
        EXPECT_NEAR(result.miss, c.miss, 1e-9);
        EXPECT_NEAR(result.totalRefSpeech, c.totalRef, 1e-9);
        EXPECT_EQ(result.mapping, c.mapping);
    }
}

TEST(DiarizationDER, CollarsClearFramesAroundReferenceBoundariesOnly) {
    // Frames [0, 25), [475, 525) and [975, 1001) unscored: 1001 - 25 - 50 - 26 = 900 scored frames,
    // of which the confused frames [500, 600) lose [500, 525).
    const FrameModel model({{"A", 0, 5}, {"B", 5, 10}}, {{"X", 0, 6}, {"Y", 6, 10}}, 0.01, 0.5);
    ASSERT_EQ(model.scored.size(), 1001u);
    // Frame 524 is the last one the middle collar unscores, and 525 the first scored again.
    EXPECT_EQ(std::count(model.scored.begin(), model.scored.end(), false), 101);
    EXPECT_FALSE(model.scored[24]);
    EXPECT_TRUE(model.scored[25]);
    EXPECT_TRUE(model.scored[474]);
    EXPECT_FALSE(model.scored[524]);
    EXPECT_TRUE(model.scored[525]);
    // Hypothesis boundaries (at 6 s) create no collar.
    const DERResult result =
        DiarizationDER::compute({{"A", 0, 5}, {"B", 5, 10}}, {{"X", 0, 6}, {"Y", 6, 10}}, 0.01, 0.5);
    // Confusion covers only frames 525 to 599, which is 0.75 s.
    EXPECT_NEAR(result.confusion, 0.75, 1e-9);
}

TEST(DiarizationDER, RefusesCallsOutsideItsContract) {
    struct Case {
        const char* name;
        Segments ref;
        double step, collar;
    };
    // Each bad step, collar or time, or a time whose frame index cannot fit in 64 bits, must
    // throw.
    const Case cases[] = {
        {"zero step", {{"A", 0, 1}}, 0, 0},
        {"negative step", {{"A", 0, 1}}, -0.01, 0},
        {"NaN step", {{"A", 0, 1}}, kNaN, 0},
        {"negative collar", {{"A", 0, 1}}, 0.01, -0.5},
        {"NaN collar", {{"A", 0, 1}}, 0.01, kNaN},
        {"infinite end", {{"A", 0, kInf}}, 0.01, 0},
        {"infinite start", {{"A", -kInf, 1}}, 0.01, 0},
        {"frame index beyond 64 bits", {{"A", 0, 1e300}}, 0.01, 0},
        {"negative frame index beyond 64 bits", {{"A", -1e300, 1}}, 0.01, 0},
        {"step too small for the times", {{"A", 0, 1}}, 1e-310, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_THROW(DiarizationDER::compute(c.ref, {{"X", 0, 1}}, c.step, c.collar), DiarizerError);
    }
    Segments many;
    // One label past maxSpeakers is refused. The segments are zero-length, so only the label count
    // triggers it.
    for (std::size_t i = 0; i <= DiarizationDER::maxSpeakers; ++i) many.push_back({std::to_string(i), 0, 0});
    EXPECT_THROW(DiarizationDER::compute({}, many, 0.01, 0), DiarizerError);

    // Checks the error case and the exact message text for a zero step.
    try {
        DiarizationDER::compute({{"A", 0, 1}}, {}, 0, 0);
    } catch (const DiarizerError& error) {
        EXPECT_EQ(error.errorCase(), DiarizerError::Case::processingFailed);
        EXPECT_EQ(error.message(), "DER: the frame step must be above 0, not 0.0");
    }
}

TEST(DiarizationDER, AFineGridOverALongRecordingCostsNoMemory) {
    // Ten million hours at one millisecond: far beyond any array, yet only the changes are visited.
    const double end = 3.6e10;
    const DERResult result = DiarizationDER::compute({{"A", 0, end}}, {{"X", 0, end / 2}}, 0.001, 0);
    // Half of the reference is uncovered, so the miss is end/2 and DER is 0.5. The relative bound
    // allows for rounding across the many frames.
    EXPECT_NEAR(result.miss, end / 2, end * 1e-12);
    EXPECT_NEAR(result.der, 0.5, 1e-12);
}

TEST(DiarizationDER, LabelsAreComparedAsText) {
    // The precomposed and decomposed spellings of é count as one speaker. So X covers the whole
    // reference, DER is 0, and the mapping uses the first-seen spelling.
    const DERResult result = DiarizationDER::compute({{"\u00E9", 0, 1}, {"e\u0301", 1, 2}}, {{"X", 0, 2}}, 0.5, 0);
    EXPECT_EQ(result.mapping, (Mapping{{"X", "\u00E9"}}));
    EXPECT_NEAR(result.der, 0, 1e-12);

    const DERSpeakerSegment a{"\u00E9", 1, 2}, b{"e\u0301", 1, 2}, c{"\u00E9", 1, 3};
    // Segments with canonically equal labels compare equal and hash alike, and so do start times
    // 0.0 and -0.0. The set therefore keeps 2 of its 3 entries.
    EXPECT_EQ(a, b);
    EXPECT_EQ(std::hash<DERSpeakerSegment>{}(a), std::hash<DERSpeakerSegment>{}(b));
    EXPECT_FALSE(a == c);
    EXPECT_EQ((DERSpeakerSegment{"A", 0.0, 1}), (DERSpeakerSegment{"A", -0.0, 1}));
    EXPECT_EQ(std::hash<DERSpeakerSegment>{}({"A", 0.0, 1}), std::hash<DERSpeakerSegment>{}({"A", -0.0, 1}));
    const std::unordered_set<DERSpeakerSegment> set{a, b, c};
    EXPECT_EQ(set.size(), 2u);
}

TEST(DiarizationDER, MatchesTheFrameByFrameDefinitionOnRandomCases) {
    std::mt19937_64 rng(7);
    // Up to 4 speakers a side and up to 6 segments each keep the factorial search in
    // bestTotalOverlap small.
    std::uniform_int_distribution<int> speakerCount(0, 4), segmentCount(0, 6), coin(0, 3);
    std::uniform_real_distribution<double> time(-0.5, 6.0);
    const double steps[] = {0.1, 0.25, 0.5, 0.3};
    const double collars[] = {0, 0, 0.2, 0.5, 1.0};
    for (int trial = 0; trial < 400; ++trial) {
        auto side = [&](const char* prefix) {
            Segments segments;
            const int speakers = speakerCount(rng);
            for (int s = 0; s < speakers; ++s) {
                const int count = segmentCount(rng);
                for (int k = 0; k < count; ++k) {
                    double a = time(rng), b = time(rng);
                    // Three times in four the pair is put in order; otherwise it may stay reversed
                    // and the segment is inactive.
                    if (coin(rng) != 0 && a > b) std::swap(a, b);  // most segments forward, some reversed
                    segments.push_back({prefix + std::to_string(s), a, b});
                }
            }
            std::shuffle(segments.begin(), segments.end(), rng);
            return segments;
        };
        const Segments ref = side("R"), hyp = side("H");
        const double step = steps[trial % 4], collar = collars[trial % 5];
        SCOPED_TRACE("trial " + std::to_string(trial));
        const DERResult result = DiarizationDER::compute(ref, hyp, step, collar);
        const FrameModel model(ref, hyp, step, collar);

        // The mapping reaches the best total overlap of any assignment, and maps only overlapping pairs.
        EXPECT_EQ(model.totalOverlapOf(result.mapping), model.bestTotalOverlap());
        for (const auto& [h, r] : result.mapping)
            EXPECT_GT(model.overlap[model.index(model.hypLabels, h)][model.index(model.refLabels, r)], 0);
        // Every count is the frame-by-frame count under that mapping.
        const auto counts = model.counts(result.mapping);
        // Frame counts times the step must match each reported time exactly, to double precision.
        EXPECT_DOUBLE_EQ(result.miss, double(counts[0]) * step);
        EXPECT_DOUBLE_EQ(result.falseAlarm, double(counts[1]) * step);
        EXPECT_DOUBLE_EQ(result.confusion, double(counts[2]) * step);
        EXPECT_DOUBLE_EQ(result.totalRefSpeech, double(counts[3]) * step);
    }
}
