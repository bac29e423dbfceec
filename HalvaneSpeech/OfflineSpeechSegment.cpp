/*
 * Reads transcript segments from JSON, groups recognised words into speaker-labelled segments,
 * checks them against SegmentLimits and writes them back as a JSON array. The transcription job
 * calls mergeWords, then validateSegments, then encodeSegments, in that order, and refuses the
 * transcript if validation fails. The helpers in the unnamed namespace report a bad document
 * through sonaric's read-corrupt and value-not-found errors, naming the key involved.
 */
#include "HalvaneSpeech/OfflineSpeechSegment.hpp"

#include <algorithm>
#include <cmath>

#include <nlohmann/json.hpp>

#include "Platform/Foundation/JSON.hpp"
#include "Sonaric/ASRShared/ASRResult.hpp"
#include "Sonaric/Core/Error.hpp"
#include "Sonaric/Diarization/Online/TimedSpeakerSegment.hpp"

namespace halvane::speech {

namespace {

// A value that is not an object throws read-corrupt. A key that is absent or explicitly null
// throws value-not-found, so "text": null is reported the same way as a missing "text".
const nlohmann::ordered_json& member(const nlohmann::ordered_json& json, const char* key) {
    if (!json.is_object()) sonaric::throwReadCorrupt(key);
    auto found = json.find(key);
    if (found == json.end() || found->is_null()) sonaric::throwValueNotFound(key);
    return *found;
}

std::string textValue(const nlohmann::ordered_json& value, const char* key) {
    if (!value.is_string()) sonaric::throwReadCorrupt(key);
    return value.get<std::string>();
}

// Accepts any JSON number, so an integer "start": 3 reads as 3.0.
double number(const nlohmann::ordered_json& value, const char* key) {
    if (!value.is_number()) sonaric::throwReadCorrupt(key);
    return value.get<double>();
}

}  // namespace

OfflineSpeechSegment OfflineSpeechSegment::fromJson(const nlohmann::ordered_json& json) {
    OfflineSpeechSegment segment;
    segment.text = textValue(member(json, "text"), "text");
    segment.start = number(member(json, "start"), "start");
    segment.end = number(member(json, "end"), "end");
    // A missing or null "speaker" leaves the optional empty, but a speaker that is present and not
    // a string throws.
    if (auto found = json.find("speaker"); found != json.end() && !found->is_null())
        segment.speaker = textValue(*found, "speaker");
    return segment;
}

std::vector<OfflineSpeechSegment> mergeWords(const std::vector<sonaric::WordTiming>& words,
                                             const std::vector<sonaric::TimedSpeakerSegment>& speakers,
                                             double duration) {
    std::vector<OfflineSpeechSegment> segments;
    std::size_t k = 0;
    for (const auto& word : words) {
        if (!std::isfinite(word.startTime) || !std::isfinite(word.endTime)) continue;
        // Clamping example with duration 15: a word timed -0.2 to 0.3 becomes 0 to 0.3, and one
        // timed 14.8 to 15.3 becomes 14.8 to 15. An end before the start is raised to the start.
        const double s = std::min(std::max(word.startTime, 0.0), duration);
        const double e = std::min(std::max(word.endTime, s), duration);

        // The cursor only moves forward: turns that ended before this word are never looked at again.
        while (k < speakers.size() && s > static_cast<double>(speakers[k].endTimeSeconds())) ++k;
        std::optional<std::string> speaker;
        // The speaker is chosen at the word's midpoint. For a word at 2.0 to 3.0 (middle 2.5), a
        // turn at 1.0 to 2.4 is passed over and a turn at 2.4 to 4.0 is taken. If the next turn
        // starts at 2.6, the loop breaks and the word has no speaker.
        const double middle = (s + e) * 0.5;
        for (std::size_t turn = k; turn < speakers.size(); ++turn) {
            if (static_cast<double>(speakers[turn].startTimeSeconds()) > middle) break;
            if (static_cast<double>(speakers[turn].endTimeSeconds()) >= middle) {
                speaker = speakers[turn].speakerId();
                break;
            }
        }

        if (!segments.empty()) {
            auto& last = segments.back();
            // Joins the word only when the speakers match (two empty speakers also match), the gap
            // is under joinGap, the span is under joinSpan and the bytes fit, not counting the
            // added space. For example, "hello" at 0 to 1 plus "there" at 2 to 2.4 becomes "hello
            // there", ending at 2.4.
            if (last.speaker == speaker && s - last.end < SegmentLimits::joinGap &&
                e - last.start < SegmentLimits::joinSpan &&
                last.text.size() + word.word.size() <= SegmentLimits::joinBytes) {
                last.text += ' ';
                last.text += word.word;
                // Kept at the larger value, since an overlapping word can end before the segment
                // does.
                last.end = std::max(last.end, e);
                continue;
            }
        }
        segments.push_back({word.word, s, e, std::move(speaker)});
        if (segments.size() > SegmentLimits::maximumSegments) break;
    }
    return segments;
}

// An empty list passes validation.
bool validateSegments(const std::vector<OfflineSpeechSegment>& segments) {
    if (segments.size() > SegmentLimits::maximumSegments) return false;
    return std::all_of(segments.begin(), segments.end(), [](const OfflineSpeechSegment& segment) {
        return !segment.text.empty() && segment.text.size() <= SegmentLimits::maximumTextBytes &&
               std::isfinite(segment.start) && std::isfinite(segment.end) && segment.start >= 0 &&
               segment.start <= segment.end && segment.end <= SegmentLimits::maximumEnd &&
               (!segment.speaker || segment.speaker->size() <= SegmentLimits::maximumSpeakerBytes);
    });
}

std::string encodeSegments(const std::vector<OfflineSpeechSegment>& segments) {
    platform::JSON::Writer writer;
    writer.beginArray();
    for (const auto& segment : segments) {
        writer.beginObject();
        writer.key("text").value(segment.text);
        writer.key("start").value(segment.start);
        writer.key("end").value(segment.end);
        if (segment.speaker) writer.key("speaker").value(*segment.speaker);
        writer.endObject();
    }
    writer.endArray();
    // Takes the finished text out of the writer, which is not used again.
    return std::move(writer).take();
}

}  // namespace halvane::speech
