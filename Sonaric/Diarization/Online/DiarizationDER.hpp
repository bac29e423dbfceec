#pragma once
// Diarization error rate: how far a hypothesis diarization is from a reference one. Both are laid on
// one frame grid, hypothesis speakers are mapped one-to-one onto reference speakers so that the
// co-speaking time is as large as possible, frames around reference boundaries can be left unscored
// (a collar), and miss, false alarm and confusion are reported in seconds and as a rate.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace sonaric {

// One labelled span, in seconds.
struct DERSpeakerSegment {
    std::string speaker;
    double start = 0;
    double end = 0;
    // All three equal, labels compared by canonical equivalence; hashing combines all three.
    friend bool operator==(const DERSpeakerSegment& a, const DERSpeakerSegment& b);
};

struct DERResult {
    // (confusion + falseAlarm + miss) / totalRefSpeech, or 0 without scored reference speech; may exceed 1.
    double der = 0;
    double confusion = 0;
    double falseAlarm = 0;
    double miss = 0;
    // Every active reference speaker of a scored frame counts, so overlapping speech counts twice.
    double totalRefSpeech = 0;
    // Hypothesis label -> the reference label it was mapped to; unmapped hypothesis speakers are absent.
    std::map<std::string, std::string> mapping;
};

namespace DiarizationDER {

// The most distinct speakers one side may have: the mapping solves a square problem of that size.
inline constexpr std::size_t maxSpeakers = 4096;

// Frames are [i x frameStep, (i + 1) x frameStep); a segment covers the frames from its start to its
// end, each rounded to the nearest frame with exact halves going down. Empty, reversed and NaN-timed
// segments only register their label (and an end takes part in the grid's length). The collar is the
// total width of the unscored zone around each reference boundary.
//
// Work and memory grow with the number of segments and speakers, not with the length of the grid.
// Throws DiarizerError.processingFailed, without a result, for a frame step that is not above 0, a
// negative or NaN collar, an infinite time, a time whose frame index does not fit 64 bits, a grid
// whose frame count does not fit 64 bits, or more than maxSpeakers speakers on one side.
DERResult compute(const std::vector<DERSpeakerSegment>& ref, const std::vector<DERSpeakerSegment>& hyp,
                  double frameStep, double collar);

}  // namespace DiarizationDER

}  // namespace sonaric

template <>
struct std::hash<sonaric::DERSpeakerSegment> {
    std::size_t operator()(const sonaric::DERSpeakerSegment& segment) const;
};
