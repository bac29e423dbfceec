/*
 * Builds the punctuation tables once, as function-local statics, on first call, and routes the
 * frame and minimum-length counts through a saturating double-to-integer conversion.
 */
#include "Sonaric/ASRShared/ASRConstants.hpp"

#include <cmath>
#include <limits>

namespace sonaric::ASRConstants {

const std::vector<std::int64_t>& punctuationTokens() {
    static const std::vector<std::int64_t> tokens{7883, 7956, 8020};
    return tokens;
}

const std::set<std::string, std::less<>>& sentenceFinalPunctuation() {
    static const std::set<std::string, std::less<>> marks{".",           "?", "!", "\xE3\x80\x82", "\xEF\xBC\x9F",
                                                          "\xEF\xBC\x81"};
    return marks;
}

namespace {

// NaN becomes 0 and values at or past the int64 bounds clamp to them, so the cast below never sees
// an out-of-range value.
std::int64_t saturatingInt(double value) noexcept {
    if (std::isnan(value)) return 0;
    if (value >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
    if (value <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(value);
}

}  // namespace

std::int64_t calculateEncoderFrames(std::int64_t sampleCount) noexcept {
    // For example 1281 samples / 1280 = 1.0008, rounded up to 2 frames; 0 samples gives 0.
    return saturatingInt(std::ceil(static_cast<double>(sampleCount) / static_cast<double>(samplesPerEncoderFrame)));
}

std::int64_t minimumRequiredSamples(std::int64_t rate) noexcept {
    // At 16000 Hz this is 16000 × 0.3 = 4800 samples.
    return saturatingInt(static_cast<double>(rate) * minimumAudioDurationSeconds);
}

std::set<std::int64_t> punctuationTokenIds(const std::unordered_map<std::int64_t, std::string>& vocabulary) {
    std::set<std::int64_t> ids;
    const auto& marks = sentenceFinalPunctuation();
    // Scans the whole map; an empty vocabulary yields an empty set.
    for (const auto& [id, piece] : vocabulary) {
        if (marks.find(withoutWordMark(piece)) != marks.end()) ids.insert(id);
    }
    return ids;
}

}  // namespace sonaric::ASRConstants
