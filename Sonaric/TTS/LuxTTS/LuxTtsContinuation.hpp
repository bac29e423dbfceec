#pragma once
// The pure decisions behind LuxTTS continuation synthesis: how many text tokens one pass may hold,
// where a token list is cut into balanced spans, how many pauses a span's text allows, where speech
// and pauses lie in synthesized audio, and how span audio is fitted to mel frames and joined.
// Stateless and safe on any thread; none of them fails.

#include <cstdint>
#include <span>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace sonaric::LuxTtsContinuation {

using IdSet = std::unordered_set<std::int64_t>;

struct Range {
    std::int64_t lower = 0;
    std::int64_t upper = 0;  // exclusive
    bool operator==(const Range&) const = default;
};

// Stretches of consecutive speech windows, ascending and disjoint, with the window length used.
struct SpeechRuns {
    std::vector<Range> runs;
    std::int64_t windowSize = 1;
};

// min(255 - promptTokenCount, 102), further bounded by the frame budget of one span at this speed
// when the prompt's frames-per-token ratio is known; never below 1.
std::int64_t spanTokenLimit(std::int64_t promptFrames, std::int64_t promptTokenCount, float speed);

// Cuts tokenIds into ceil(n / maxSpanTokens) spans of near-equal length, each cut moved to just after
// a break token within a quarter of the limit when one is there. A limit below 1 counts as 1.
std::vector<std::vector<std::int64_t>> balancedSpans(std::span<const std::int64_t> tokenIds, std::int64_t maxSpanTokens,
                                                     const IdSet& breakIds);

// Punctuation tokens of the span, not counting its trailing run of break tokens.
std::int64_t internalPunctuationCount(std::span<const std::int64_t> tokenIds, const IdSet& punctuationIds,
                                      const IdSet& breakIds);

// Relative positions (character index / character count) of "...", the straight double quote,
// "…", parentheses, brackets and guillemets, counted in user-perceived characters.
std::vector<double> pausePositions(std::string_view text);

// One allowance per span: each position goes to the span holding its token, the last span past the end.
std::vector<std::int64_t> distributePauseAllowances(std::span<const std::int64_t> spanTokenCounts,
                                                    std::span<const double> positions);

// Truncates or zero-pads to max(frames, 0) hops of 256 samples.
void fitToFrames(std::vector<float>& samples, std::int64_t frames);

// True when the last token that is not a space is punctuation.
bool endsWithPunctuation(std::span<const std::int64_t> tokenIds, const IdSet& punctuationIds, const IdSet& breakIds);

// 10-ms windows whose mean square lies above the peak's -45 dB, grouped into runs of at least 50 ms.
SpeechRuns speechRuns(std::span<const float> samples, std::int64_t sampleRate);

// Gaps of at least 80 ms between consecutive runs.
std::int64_t pauseCount(const SpeechRuns& speech, std::int64_t sampleRate);

// Appends `range` to `output`, its first samples crossfaded linearly into output's last ones.
void appendCrossfaded(std::span<const float> range, std::vector<float>& output, std::int64_t crossfadeSamples);

}  // namespace sonaric::LuxTtsContinuation
