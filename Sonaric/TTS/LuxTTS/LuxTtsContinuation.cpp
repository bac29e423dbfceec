/*
 * Helpers for cutting a long token sequence into spans that are synthesised one by one, and for
 * joining their audio again. spanTokenLimit sets how many tokens a span may hold, and
 * balancedSpans cuts the sequence into near-equal spans, moving cuts onto break tokens where it
 * can. pausePositions and distributePauseAllowances turn marked places in the text into a count
 * per span, while speechRuns and pauseCount measure the pauses in rendered audio, so a caller can
 * compare the two. fitToFrames and appendCrossfaded trim each span's samples and join them. The
 * functions are pure and share no state.
 */
#include "Sonaric/TTS/LuxTTS/LuxTtsContinuation.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string>

#include "Platform/Foundation/Unicode.hpp"
#include "Sonaric/TTS/LuxTTS/LuxTtsConstants.hpp"

namespace sonaric::LuxTtsContinuation {

namespace C = LuxTtsConstants;

std::int64_t spanTokenLimit(std::int64_t promptFrames, std::int64_t promptTokenCount, float speed) {
    // The span is capped by the room left in the token budget, keeping one slot free, and by the
    // fixed span length. For example, 50 prompt tokens give min(205, 102) = 102.
    std::int64_t limit = std::min<std::int64_t>(C::maxTokens - 1 - promptTokenCount, C::continuationSpanTokens);
    // The prompt's pace further bounds the span so that it stays within the frame budget. For
    // example, 300 frames over 50 tokens is 6 frames per token, and at speed 1 that gives
    // floor(468 / 6) = 78 tokens.
    if (promptFrames > 0 && promptTokenCount > 0 && speed > 0.0f) {
        const double framesPerToken = static_cast<double>(promptFrames) / static_cast<double>(promptTokenCount);
        const double byBudget =
            std::floor(static_cast<double>(speed) * C::continuationSpanFrameBudget / framesPerToken);
        if (byBudget < static_cast<double>(limit)) limit = static_cast<std::int64_t>(byBudget);
    }
    // The result is at least 1, even when the prompt already fills the token budget.
    return std::max<std::int64_t>(limit, 1);
}

std::vector<std::vector<std::int64_t>> balancedSpans(std::span<const std::int64_t> tokenIds, std::int64_t maxSpanTokens,
                                                     const IdSet& breakIds) {
    const auto n = static_cast<std::int64_t>(tokenIds.size());
    const std::int64_t a = std::max<std::int64_t>(maxSpanTokens, 1);
    std::vector<std::vector<std::int64_t>> spans;
    if (n == 0) return spans;
    auto emit = [&](std::int64_t from, std::int64_t to) {
        spans.emplace_back(tokenIds.begin() + from, tokenIds.begin() + to);
    };
    if (n <= a) {
        emit(0, n);
        return spans;
    }
    // k = ceil(n / a) spans. Each cut aims at an even share of what is left, so with n = 250 and a
    // = 100 the first ideal cut is round(250 / 3) = 83.
    const std::int64_t k = (n + a - 1) / a;
    spans.reserve(static_cast<std::size_t>(k));
    std::int64_t start = 0;
    for (std::int64_t i = 0; i + 1 < k; ++i) {
        const std::int64_t remaining = k - i;
        const auto ideal = static_cast<std::int64_t>(
            std::round(static_cast<double>(start) + static_cast<double>(n - start) / static_cast<double>(remaining)));
        const std::int64_t after = remaining - 1;
        // earliest leaves at most a tokens for each later span. latest keeps this span within a
        // tokens and leaves at least one token for each later span. With n = 250, a = 100 and two
        // spans after, this gives 50 and 100.
        const std::int64_t earliest = std::max(n - a * after, start + 1);
        const std::int64_t latest = std::min(n - after, start + a);
        // The search reaches a quarter of a on each side of the ideal cut, so 25 tokens when a =
        // 100.
        const std::int64_t reach = std::max<std::int64_t>(a, 4) / 4;
        const std::int64_t lo = std::max(ideal - reach, earliest);
        const std::int64_t hi = std::min(ideal + reach, latest);
        std::int64_t cut = -1;
        for (std::int64_t j = lo; j <= hi; ++j) {
            // A cut at j ends the span just after token j - 1, so a span only ends on a break
            // token.
            if (j < 1 || !breakIds.contains(tokenIds[static_cast<std::size_t>(j - 1)])) continue;
            // Ascending scan: only a strictly nearer candidate replaces one found, so ties stay low.
            if (cut < 0 || std::llabs(j - ideal) < std::llabs(cut - ideal)) cut = j;
        }
        // When there is no break token in the window, the ideal cut is clamped into [earliest,
        // latest].
        if (cut < 0) cut = std::min(latest, std::max(ideal, earliest));
        emit(start, cut);
        start = cut;
    }
    // The last span takes every token from the final cut to the end.
    emit(start, n);
    return spans;
}

std::int64_t internalPunctuationCount(std::span<const std::int64_t> tokenIds, const IdSet& punctuationIds,
                                      const IdSet& breakIds) {
    std::size_t end = tokenIds.size();
    // Break tokens at the end are stripped first, so a trailing run of them is not counted. This
    // includes punctuation, if breakIds contains it.
    if (!breakIds.empty())
        while (end > 0 && breakIds.contains(tokenIds[end - 1])) --end;
    std::int64_t count = 0;
    for (std::size_t i = 0; i < end; ++i)
        if (punctuationIds.contains(tokenIds[i])) ++count;
    return count;
}

std::vector<double> pausePositions(std::string_view text) {
    const auto characters = platform::Unicode::characters(text);
    const std::size_t n = characters.size();
    std::vector<double> positions;
    static constexpr std::string_view kMarks[] = {"\"", "\u2026", "(", ")", "[", "]", "\u00AB", "\u00BB"};
    std::size_t i = 0;
    while (i < n) {
        // Three dots in a row count as a single position, at the first dot, and the scan skips
        // past all three. Each position is its index divided by the character count, so it falls
        // in [0, 1).
        if (i + 2 < n && characters[i] == "." && characters[i + 1] == "." && characters[i + 2] == ".") {
            positions.push_back(static_cast<double>(i) / static_cast<double>(n));
            i += 3;
            continue;
        }
        if (std::find(std::begin(kMarks), std::end(kMarks), characters[i]) != std::end(kMarks))
            positions.push_back(static_cast<double>(i) / static_cast<double>(n));
        ++i;
    }
    return positions;
}

std::vector<std::int64_t> distributePauseAllowances(std::span<const std::int64_t> spanTokenCounts,
                                                    std::span<const double> positions) {
    std::vector<std::int64_t> allowances(spanTokenCounts.size(), 0);
    if (spanTokenCounts.empty()) return allowances;
    std::int64_t total = 0;
    for (const std::int64_t count : spanTokenCounts) total += count;
    if (total < 1) return allowances;
    // Each position is scaled to a token index and credited to the first span whose running total
    // exceeds it. For example, with counts {40, 60} and p = 0.45, index 45 goes to span 1, and so
    // does p = 0.4, because 40 is not greater than 40.
    for (const double p : positions) {
        const double scaled = std::trunc(p * static_cast<double>(total));
        // A position that lands at or past the total falls into the last span.
        std::size_t span = spanTokenCounts.size() - 1;
        std::int64_t cumulative = 0;
        for (std::size_t s = 0; s < spanTokenCounts.size(); ++s) {
            cumulative += spanTokenCounts[s];
            if (static_cast<double>(cumulative) > scaled) {
                span = s;
                break;
            }
        }
        ++allowances[span];
    }
    return allowances;
}

void fitToFrames(std::vector<float>& samples, std::int64_t frames) {
    // Cuts the samples or pads them with zeros to exactly frames × 256 samples. A negative frame
    // count empties the vector.
    samples.resize(static_cast<std::size_t>(std::max<std::int64_t>(frames, 0) * C::hopLength), 0.0f);
}

bool endsWithPunctuation(std::span<const std::int64_t> tokenIds, const IdSet& punctuationIds, const IdSet& breakIds) {
    for (std::size_t i = tokenIds.size(); i > 0; --i) {
        const std::int64_t id = tokenIds[i - 1];
        // A token that is a break but not punctuation counts as a space and is skipped. An empty
        // sequence, or one made only of spaces, gives false.
        const bool isSpace = breakIds.contains(id) && !punctuationIds.contains(id);
        if (!isSpace) return punctuationIds.contains(id);
    }
    return false;
}

SpeechRuns speechRuns(std::span<const float> samples, std::int64_t sampleRate) {
    SpeechRuns result;
    if (sampleRate < 1 || samples.empty()) return result;
    // Windows are 10 ms long, 240 samples at 24 kHz, and trailing samples that do not fill a
    // window are ignored.
    const std::int64_t windowSize = sampleRate < 100 ? 1 : sampleRate / 100;
    result.windowSize = windowSize;
    const auto count = static_cast<std::int64_t>(samples.size());
    if (count < windowSize) return result;
    float peak = 0.0f;
    for (const float s : samples) peak = std::max(peak, std::fabs(s));
    // All-zero audio, or a NaN peak, gives no runs.
    if (!(peak > 0.0f)) return result;
    // A run must last at least 50 ms to count, which at 24 kHz with 240-sample windows is
    // ceil(1200 / 240) = 5 windows.
    const auto minRun = std::max<std::int64_t>(
        1,
        static_cast<std::int64_t>(std::ceil(static_cast<double>(sampleRate) * 0.05 / static_cast<double>(windowSize))));
    // A window counts as speech when its mean power is more than 45 dB below the peak's power.
    const float threshold = peak * peak * std::pow(10.0f, C::pauseFloorDb / 10.0f);
    const std::int64_t windows = count / windowSize;
    std::int64_t open = -1;
    // One extra pass past the last window closes a run that is still open at the end of the audio.
    for (std::int64_t i = 0; i <= windows; ++i) {
        bool speech = false;
        if (i < windows) {
            const float* w = samples.data() + i * windowSize;
            float sum = 0.0f;
            for (std::int64_t j = 0; j < windowSize; ++j) sum += w[j] * w[j];
            speech = sum / static_cast<float>(windowSize) > threshold;
        }
        if (speech) {
            if (open < 0) open = i;
        } else if (open >= 0) {
            // Runs are half-open [first, end) ranges of window indices.
            if (i - open >= minRun) result.runs.push_back({open, i});
            open = -1;
        }
    }
    return result;
}

std::int64_t pauseCount(const SpeechRuns& speech, std::int64_t sampleRate) {
    if (speech.runs.size() < 2) return 0;
    const std::int64_t window = std::max<std::int64_t>(speech.windowSize, 1);
    // A gap must last at least 80 ms, which is 8 windows at 24 kHz. sampleRate has to match the
    // rate that produced the runs.
    const auto minGap = std::max<std::int64_t>(
        1, static_cast<std::int64_t>(
               std::ceil(static_cast<double>(sampleRate) * C::pauseMinimumSeconds / static_cast<double>(window))));
    std::int64_t pauses = 0;
    for (std::size_t i = 1; i < speech.runs.size(); ++i)
        if (speech.runs[i].lower - speech.runs[i - 1].upper >= minGap) ++pauses;
    return pauses;
}

void appendCrossfaded(std::span<const float> range, std::vector<float>& output, std::int64_t crossfadeSamples) {
    if (output.empty()) {
        output.assign(range.begin(), range.end());
        return;
    }
    if (range.empty()) return;
    // The overlap m is the crossfade length clamped to both lengths, and the result grows by
    // range.size() - m.
    const std::size_t m = static_cast<std::size_t>(
        std::min<std::int64_t>({std::max<std::int64_t>(crossfadeSamples, 0), static_cast<std::int64_t>(output.size()),
                                static_cast<std::int64_t>(range.size())}));
    const std::size_t base = output.size() - m;
    if (m == 1) {
        output[base] = (output[base] + range[0]) * 0.5f;
    } else if (m > 1) {
        const float denominator = static_cast<float>(m - 1);
        for (std::size_t i = 0; i < m; ++i) {
            // The weight rises linearly from 0, all old audio, to 1, all new audio. For example, m
            // = 3 gives weights 0, 0.5 and 1.
            const float w = static_cast<float>(i) / denominator;
            output[base + i] = (1.0f - w) * output[base + i] + w * range[i];
        }
    }
    // The part of range beyond the overlap is appended unchanged.
    output.insert(output.end(), range.begin() + static_cast<std::ptrdiff_t>(m), range.end());
}

}  // namespace sonaric::LuxTtsContinuation
