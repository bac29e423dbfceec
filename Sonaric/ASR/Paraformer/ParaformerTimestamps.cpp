/*
 * Turns the decoder's tokens, the CIF weights and the raw samples into word spans in seconds. The
 * weights are spread onto a finer grid, a tail weight is appended, and firing runs again; if the
 * fire count is not pieces + 1, the weights are rescaled once. Fire positions become times 0.02 s
 * apart. A smoothed RMS envelope in 10 ms blocks, with a threshold derived from its quiet blocks,
 * marks voiced audio. Each piece snaps to the voiced run nearest its fire, or is placed after the
 * previous piece, and pieces ending in "@@" are joined into words.
 */
#include "Sonaric/ASR/Paraformer/ParaformerTimestamps.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <optional>

#include "Sonaric/ASR/CTC/CtcGreedyDecoding.hpp"
#include "Sonaric/ASR/Paraformer/ParaformerConfig.hpp"

namespace sonaric::paraformer {

namespace {

// Each CIF weight fills three grid cells of gridStep seconds, so one encoder frame spans 0.06 s on
// the time axis.
constexpr std::int64_t expansion = 3;
constexpr float tailWeight = 0.45f;
constexpr float fireThreshold = 0.9999f;
constexpr double gridStep = 0.02;
constexpr double envelopeWindow = 0.01;
constexpr std::int64_t smoothingWindow = 3;
constexpr float noiseQuantile = 0.1f;
constexpr float voiceFactor = 2.5f;
constexpr float thresholdFloor = 0.0001f;
constexpr float gapQuantile = 0.5f;
constexpr float defaultTypicalDuration = 0.6f;
constexpr double lastTokenLimit = 0.4;
constexpr std::int64_t minimumVoicedRun = 3;
constexpr double fallbackMinimum = 0.1;
constexpr float rescaleFloor = 0.000001f;
constexpr std::string_view internalMark = "@@";

// Truncation toward zero that stays defined for NaN (0) and values beyond the integer range.
std::int64_t truncated(double value) noexcept {
    // The limits sit just inside the int64 range of about 9.22e18, so the cast below never
    // receives an out-of-range value.
    if (std::isnan(value)) return 0;
    if (value >= 9.2e18) return std::numeric_limits<std::int64_t>::max();
    if (value <= -9.2e18) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(value);
}

struct PieceSpan {
    std::string text;
    double start = 0;
    double end = 0;
};

void dropLeadingMarker(std::string& text) {
    const std::string_view marker = wordBoundaryMarker;
    if (text.starts_with(marker)) text.erase(0, marker.size());
}

// The voiced run of at least three blocks inside i0 ... hi whose middle lies nearest the fire block.
std::optional<std::pair<std::int64_t, std::int64_t>> nearestVoicedRun(const std::vector<float>& smoothed,
                                                                      float threshold, std::int64_t i0, std::int64_t hi,
                                                                      std::int64_t fireBlock) {
    std::optional<std::pair<std::int64_t, std::int64_t>> best;
    std::int64_t bestDistance = 0;
    auto consider = [&](std::int64_t s, std::int64_t e) {
        // Runs shorter than minimumVoicedRun blocks, 30 ms, are ignored.
        if (e - s + 1 < minimumVoicedRun) return;
        // s + e − 2·fireBlock is twice the midpoint's distance in blocks, kept in integers: run
        // 10…14 with fire block 20 gives 16, a midpoint 8 blocks away. On a tie the earlier run
        // stays, since only a strictly smaller distance replaces it.
        const std::int64_t distance = std::llabs(s + e - 2 * fireBlock);
        if (!best || distance < bestDistance) {
            best = std::pair{s, e};
            bestDistance = distance;
        }
    };
    std::optional<std::int64_t> runStart;
    for (std::int64_t i = i0; i <= hi; ++i) {
        const bool voiced = smoothed[static_cast<std::size_t>(i)] > threshold;
        if (voiced && !runStart) runStart = i;
        if (!voiced && runStart) {
            consider(*runStart, i - 1);
            runStart.reset();
        }
    }
    if (runStart) consider(*runStart, hi);
    return best;
}

std::vector<TimestampedSegment> joinWords(std::vector<PieceSpan> spans) {
    std::vector<TimestampedSegment> words;
    for (std::size_t i = 0; i < spans.size(); ++i) {
        std::string text = std::move(spans[i].text);
        const double start = spans[i].start;
        double end = spans[i].end;
        // A piece ending in "@@" absorbs the next piece, minus that piece's leading marker, and
        // takes its end, so "ab@@" then "cd" give "abcd" spanning both. On the last piece the mark
        // is simply removed.
        while (text.ends_with(internalMark)) {
            text.erase(text.size() - internalMark.size());
            if (i + 1 < spans.size()) {
                ++i;
                std::string next = std::move(spans[i].text);
                dropLeadingMarker(next);
                text += next;
                end = spans[i].end;
            }
        }
        dropLeadingMarker(text);
        // Starts are clamped to 0, and pieces left empty are dropped.
        if (!text.empty()) words.push_back({std::max(start, 0.0), end, std::move(text)});
    }
    return words;
}

}  // namespace

// A fire is the index where the running sum reaches the threshold; 1.0 is then subtracted, not the
// threshold. Four weights of 0.5 with threshold 0.9999 fire at indices 1 and 3.
std::vector<std::int64_t> firePositions(std::span<const float> weights, float threshold) {
    std::vector<std::int64_t> fires;
    float sum = 0.0f;
    for (std::size_t i = 0; i < weights.size(); ++i) {
        sum = sum + weights[i];
        if (sum >= threshold) {
            fires.push_back(static_cast<std::int64_t>(i));
            sum = sum - 1.0f;
        }
    }
    return fires;
}

std::vector<float> rmsEnvelope(std::span<const float> samples, std::int64_t sampleRate, double window) {
    // Block length is sampleRate × window samples, at least 1: at 16 kHz and 0.01 s it is 160. A
    // trailing partial block is dropped, and audio no longer than one block yields no envelope.
    const std::int64_t block = std::max<std::int64_t>(truncated(static_cast<double>(sampleRate) * window), 1);
    const auto n = static_cast<std::int64_t>(samples.size());
    if (block >= n) return {};
    std::vector<float> envelope;
    envelope.reserve(static_cast<std::size_t>(n / block));
    for (std::int64_t first = 0; first + block <= n; first += block) {
        float squares = 0.0f;
        for (std::int64_t i = first; i < first + block; ++i) {
            const float x = samples[static_cast<std::size_t>(i)];
            squares = squares + x * x;
        }
        envelope.push_back(std::sqrt(squares / static_cast<float>(block)));
    }
    return envelope;
}

std::vector<float> movingAverage(std::span<const float> values, std::int64_t window) {
    const auto n = static_cast<std::int64_t>(values.size());
    // A window below 2, or not shorter than the input, returns the input unchanged. Otherwise each
    // value averages window/2 neighbours on each side, fewer at the edges: with window 3, index 0
    // averages values 0 and 1.
    if (window < 2 || window >= n) return {values.begin(), values.end()};
    const std::int64_t half = window / 2;
    std::vector<float> smoothed(values.size());
    for (std::int64_t i = 0; i < n; ++i) {
        const std::int64_t lo = std::max<std::int64_t>(0, i - half);
        const std::int64_t hi = std::min(n - 1, i + half);
        float sum = 0.0f;
        for (std::int64_t j = lo; j <= hi; ++j) sum = sum + values[static_cast<std::size_t>(j)];
        smoothed[static_cast<std::size_t>(i)] = sum / static_cast<float>(hi - lo + 1);
    }
    return smoothed;
}

float quantile(std::span<const float> values, float q) {
    if (values.empty()) return 0.0f;
    std::vector<float> sorted(values.begin(), values.end());
    std::sort(sorted.begin(), sorted.end(),
              [](float a, float b) { return a < b || (!std::isnan(a) && std::isnan(b)); });
    const auto last = static_cast<std::int64_t>(sorted.size()) - 1;
    const float product = q * static_cast<float>(last);
    // The index is q × (n − 1) truncated, the lower neighbour: 11 values with q 0.1 give index 1,
    // and 5 values with q 0.5 give index 2, the median.
    const std::int64_t index = std::max<std::int64_t>(std::min(last, truncated(product)), 0);
    return sorted[static_cast<std::size_t>(index)];
}

std::vector<TimestampedSegment> buildTimestampedSegments(const coreml::MLMultiArray& logits, std::int64_t tokenCount,
                                                         std::span<const float> alphas, std::span<const float> audio,
                                                         const TokenVocabulary& vocabulary) {
    std::vector<std::string> pieces;
    // Ids at or below eosId, ids missing from the vocabulary and empty pieces are skipped, so
    // there may be fewer pieces than tokenCount.
    for (const auto id : argmaxTokenIds(logits, tokenCount)) {
        if (id <= ParaformerConfig::eosId || vocabulary.empty()) continue;
        const auto entry = vocabulary.find(id);
        if (entry != vocabulary.end() && !entry->second.empty()) pieces.push_back(entry->second);
    }
    if (pieces.empty()) return {};

    std::vector<float> fine;
    fine.reserve(alphas.size() * expansion + 1);
    for (const float a : alphas)
        for (std::int64_t r = 0; r < expansion; ++r) fine.push_back(a);
    fine.push_back(tailWeight);
    std::vector<std::int64_t> fires = firePositions(fine, fireThreshold);
    const auto target = static_cast<std::int64_t>(pieces.size()) + 1;
    // One fire per piece plus a closing one is expected. Otherwise the weights are scaled once so
    // they sum to that target; a sum of 4 with 5 pieces gives scale 1.5. The new fires are used
    // even if their count is still off.
    if (static_cast<std::int64_t>(fires.size()) != target) {
        float sum = 0.0f;
        for (const float w : fine) sum = sum + w;
        const float scale = static_cast<float>(target) / (sum > rescaleFloor ? sum : rescaleFloor);
        for (float& w : fine) w = w * scale;
        fires = firePositions(fine, fireThreshold);
    }
    // At least two fires are needed: one piece start and its end.
    if (fires.size() < 2) return {};

    std::vector<double> times;
    times.reserve(fires.size());
    for (const auto position : fires) times.push_back(static_cast<double>(position) * gridStep);

    const std::vector<float> smoothed =
        movingAverage(rmsEnvelope(audio, ParaformerConfig::sampleRate, envelopeWindow), smoothingWindow);
    const auto blocks = static_cast<std::int64_t>(smoothed.size());
    float threshold = thresholdFloor;
    if (blocks > 0) {
        // The threshold is 2.5 times the 10th-percentile block level, but never below
        // thresholdFloor.
        threshold = voiceFactor * quantile(smoothed, noiseQuantile);
        if (threshold <= thresholdFloor) threshold = thresholdFloor;
    }

    // The last usable fire only closes the final span, so there are at most fires − 1 spans and
    // never more than the pieces.
    const std::size_t spanCount = std::min(fires.size() - 1, pieces.size());
    float typical = defaultTypicalDuration;
    if (spanCount >= 2) {
        std::vector<float> gaps;
        for (std::size_t k = 0; k + 1 < spanCount; ++k) gaps.push_back(static_cast<float>(times[k + 1] - times[k]));
        // The typical duration is twice the median gap among the first spanCount fires: gaps 0.2,
        // 0.3 and 0.5 give 0.6. With fewer than two spans the 0.6 default stays.
        typical = 2.0f * quantile(gaps, gapQuantile);
    }
    const double h = typical;
    const double length = static_cast<double>(audio.size()) / static_cast<double>(ParaformerConfig::sampleRate);

    std::vector<PieceSpan> spans;
    spans.reserve(spanCount);
    double previousEnd = 0.0;
    for (std::size_t k = 0; k < spanCount; ++k) {
        const double t = times[k];
        double d;
        // A piece lasts until the next fire. The last piece gets the typical duration when that
        // exceeds lastTokenLimit, otherwise lastTokenLimit, and either is capped at the audio that
        // is left.
        if (k + 1 < spanCount)
            d = times[k + 1] - t;
        else
            d = h > lastTokenLimit ? std::min(h, length - t) : std::min(length - t, lastTokenLimit);
        // The search window reaches 1.5 durations plus 0.15 s past the fire, capped at the audio
        // length: a fire at 1.0 s with duration 0.2 s searches up to 1.45 s.
        const double windowEnd = std::min(t + 1.5 * d + 0.15, length);
        std::optional<std::pair<double, double>> refined;
        if (blocks > 0 && previousEnd < windowEnd) {
            // The search starts at the block where the previous piece ended; a block index is
            // seconds divided by envelopeWindow.
            const std::int64_t i0 = std::max<std::int64_t>(truncated(previousEnd / envelopeWindow), 0);
            const std::int64_t i1 = truncated(windowEnd / envelopeWindow);
            if (i0 < blocks) {
                const std::int64_t hi = std::min(std::max(i0, i1), blocks - 1);
                const std::int64_t fireBlock = truncated(t / envelopeWindow);
                if (const auto run = nearestVoicedRun(smoothed, threshold, i0, hi, fireBlock))
                    refined = std::pair{static_cast<double>(run->first) * envelopeWindow,
                                        static_cast<double>(run->second) * envelopeWindow};
            }
        }
        double start, end;
        if (refined) {
            // Run block indices become seconds, so the end is the start of the last voiced block.
            std::tie(start, end) = *refined;
        } else {
            // Without a voiced run, the piece starts at the previous end and lasts its duration,
            // or fallbackMinimum if the duration is shorter, capped at the audio length.
            start = previousEnd;
            end = d > fallbackMinimum ? std::min(previousEnd + d, length)
                                      : std::min(previousEnd + fallbackMinimum, length);
        }
        spans.push_back({pieces[k], start, end});
        // Each piece's end becomes the next piece's search start, so the spans follow one another
        // in order.
        previousEnd = end;
    }
    return joinWords(std::move(spans));
}

}  // namespace sonaric::paraformer
