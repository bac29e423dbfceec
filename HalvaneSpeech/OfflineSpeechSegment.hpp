#pragma once
// Transcript segments: the runs of words a transcription replies with, their JSON form, the rule
// that groups recognised words into segments with speaker labels, and the limits a reply must meet.

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace sonaric {
struct WordTiming;
class TimedSpeakerSegment;
}  // namespace sonaric

namespace halvane::speech {

struct OfflineSpeechSegment {
    std::string text;
    double start = 0;
    double end = 0;
    std::optional<std::string> speaker;

    friend bool operator==(const OfflineSpeechSegment&, const OfflineSpeechSegment&) = default;

    // Requires "text", "start" and "end"; takes "speaker" when present; ignores other keys. Throws
    // PlatformError (Cocoa domain) for a missing key or a value of the wrong type.
    static OfflineSpeechSegment fromJson(const nlohmann::ordered_json& json);
};

namespace SegmentLimits {
inline constexpr std::size_t maximumSegments = 32000;
inline constexpr std::size_t maximumTextBytes = 32768;
inline constexpr double maximumEnd = 14401.0;
inline constexpr std::size_t maximumSpeakerBytes = 128;
inline constexpr std::size_t maximumDocumentBytes = 8388608;
// A segment closes at a pause of this length, at this span from its start, or at this many bytes.
inline constexpr double joinGap = 1.5;
inline constexpr double joinSpan = 15.0;
inline constexpr std::size_t joinBytes = 511;
}  // namespace SegmentLimits

// Groups words (in the order given) into segments; `speakers` sorted by start time, possibly
// empty. Words with non-finite times are dropped and times are clamped to [0, duration]. Stops once
// the list holds more than maximumSegments, so that an oversized result fails validation without
// the merge growing further.
std::vector<OfflineSpeechSegment> mergeWords(const std::vector<sonaric::WordTiming>& words,
                                             const std::vector<sonaric::TimedSpeakerSegment>& speakers,
                                             double duration);

// Every limit except the document size.
bool validateSegments(const std::vector<OfflineSpeechSegment>& segments);

// The reply document: a compact JSON array, keys "text", "start", "end" and "speaker" (left out
// when there is none), as the platform's JSON encoder writes it. Throws PlatformError for a
// non-finite time (which validation already refuses).
std::string encodeSegments(const std::vector<OfflineSpeechSegment>& segments);

}  // namespace halvane::speech
