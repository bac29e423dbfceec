#pragma once
// Turns the transcripts of overlapping 8-second windows into one growing preview text: where a new
// window's tokens line up with tokens already held, the text before that point is frozen and the
// newest tokens stay a tentative tail that the next window may still replace.

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace sonaric {
struct ASRResult;
}

namespace halvane::speech {

struct OfflineSpeechLiveToken {
    std::string text;  // the word marker already turned into a space
    double start = 0;  // seconds from the start of the recording
    double end = 0;

    double midpoint() const noexcept { return start + (end - start) * 0.5; }
    friend bool operator==(const OfflineSpeechLiveToken&, const OfflineSpeechLiveToken&) = default;
};

struct PreviewState {
    std::string committedText;
    std::vector<OfflineSpeechLiveToken> pending;
    std::vector<OfflineSpeechLiveToken> recent;  // the last committed tokens, oldest first
    double committedEnd = 0;
};

namespace PreviewLimits {
inline constexpr std::size_t maximumTokens = 2048;
inline constexpr std::size_t maximumTextBytes = 32768;
inline constexpr std::size_t recentTokens = 64;
inline constexpr std::size_t maximumRun = 32;
inline constexpr std::size_t searchSteps = 65536;
inline constexpr double anchorTargetOffset = 2.0;
inline constexpr double anchorEarliest = 0.5;
inline constexpr double anchorLatest = 4.0;
inline constexpr double matchTolerance = 0.75;
}  // namespace PreviewLimits

// The window's token timings in recording time, clamped to [windowStart, windowEnd]; blanks,
// padding and tokens with non-finite times dropped.
std::vector<OfflineSpeechLiveToken> prepareLiveTokens(const sonaric::ASRResult& result, double windowStart,
                                                      double windowEnd);

// The preview text after this window. Throws OfflineSpeechError::invalidAudio for input that breaks
// the window's rules or caps, OfflineSpeechError::limit for a preview over 32,768 bytes.
std::string stabilisePreview(const std::vector<OfflineSpeechLiveToken>& tokens, double windowStart, double windowEnd,
                             PreviewState& state);

void commitPending(std::ptrdiff_t count, PreviewState& state);

struct PreviewAnchor {
    std::size_t known = 0;  // index into recent followed by pending
    std::size_t fresh = 0;  // index into the new tokens

    friend bool operator==(const PreviewAnchor&, const PreviewAnchor&) = default;
};

std::optional<PreviewAnchor> findAnchor(const std::vector<OfflineSpeechLiveToken>& fresh,
                                        const std::vector<OfflineSpeechLiveToken>& pending,
                                        const std::vector<OfflineSpeechLiveToken>& recent, double target,
                                        double windowStart);

}  // namespace halvane::speech
