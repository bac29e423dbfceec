/*
 * Turns per-chunk speech probabilities into speech ranges and timed segments. speechSampleRanges
 * derives thresholds and sample limits from the configuration, feeds each probability to
 * SegmentBuilder at position index × 4,096, pads the finished ranges and clamps them to the
 * signal. SegmentBuilder is a state machine: speech opens at a chunk at or above the speech
 * threshold, closes after enough silence, and is split at a recorded silence once it grows past
 * its maximum. segments converts the ranges to seconds at 16 kHz, and segmentSamples cuts them
 * back out of the audio.
 */
#include "Sonaric/VAD/VadSegment.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace sonaric {

namespace {

// These must agree with VadManager's rate and chunk size, since positions and times here are
// computed from them.
constexpr std::int64_t kSegmentSampleRate = 16000;
constexpr std::int64_t chunkSize = 4096;

// Saturating conversion: NaN gives 0, out-of-range products give the int64 extremes, and
// everything else truncates toward zero, e.g. 1.5 s at 16,000 gives 24,000.
std::int64_t truncatedProduct(double seconds, double rate) noexcept {
    const double product = seconds * rate;
    if (std::isnan(product)) return 0;
    // 2^63 is exact in a double; anything at or beyond it would be undefined to convert.
    constexpr double limit = 9223372036854775808.0;
    if (product >= limit) return std::numeric_limits<std::int64_t>::max();
    if (product <= -limit) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(product);
}

// The durations were checked by VadSegmentationConfig::validate, so the products fit.
std::int64_t samplesOf(double seconds) noexcept {
    return static_cast<std::int64_t>(seconds * static_cast<double>(kSegmentSampleRate));
}

// A silence seen inside the open segment: where it began, how many samples passed before speech
// returned, and its lowest probability.
struct CandidateSilence {
    std::int64_t start;
    std::int64_t duration;
    float minProbability;
};

// Among the candidates, the longest; on equal durations the earliest recorded.
const CandidateSilence* longest(const std::vector<const CandidateSilence*>& candidates) {
    const CandidateSilence* best = nullptr;
    for (const auto* candidate : candidates)
        if (best == nullptr || candidate->duration > best->duration) best = candidate;
    return best;
}

class SegmentBuilder {
public:
    SegmentBuilder(const VadSegmentation::Thresholds& thresholds, const VadSegmentation::SampleLimits& limits,
                   const VadSegmentationConfig& config, std::int64_t totalSamples)
        : thresholds_(thresholds), limits_(limits), config_(config), totalSamples_(totalSamples) {}

    // p is one chunk's probability and pos is its first sample; pos grows by 4,096 per call.
    void feed(float p, std::int64_t pos) {
        if (p >= thresholds_.speech) {
            // Speech returning after a silence longer than splitSilence records it as a split
            // point; silence from 8,192 with speech again at 16,384 gives a duration of 8,192.
            if (tempEnd_ && pos - *tempEnd_ > limits_.splitSilence)
                candidates_.push_back({*tempEnd_, pos - *tempEnd_, minProb_.value_or(1.0f)});
            // Opening returns early, so the max-speech check never runs on the chunk that opens a
            // segment.
            if (!triggered_) {
                triggered_ = true;
                speechStart_ = pos;
                clearSilence();
                return;
            }
            clearSilence();
        } else if (!triggered_) {
            return;
        }
        // Checked on every chunk of an open segment, speech or not, before silence handling.
        if (limits_.maxSpeech && pos - speechStart_ > *limits_.maxSpeech) {
            split(p, pos);
            return;
        }
        // A chunk between the two thresholds neither opens nor closes a silence: an open one keeps
        // counting from where it began.
        if (p < thresholds_.silence) {
            // tempEnd_ marks the first silent chunk. With minSilence 8,192 and silence starting at
            // 40,960, the segment ends at the chunk at 49,152.
            if (!tempEnd_) tempEnd_ = pos;
            minProb_ = minProb_ ? std::min(*minProb_, p) : p;
            if (pos - *tempEnd_ >= limits_.minSilence) endSpeech();
        }
    }

    // A segment still open at the end runs to totalSamples if it is long enough.
    std::vector<std::pair<std::int64_t, std::int64_t>> finish() {
        if (triggered_ && speechStart_ < totalSamples_ && totalSamples_ - speechStart_ >= limits_.minSpeech)
            speeches_.emplace_back(speechStart_, totalSamples_);
        return std::move(speeches_);
    }

private:
    void clearSilence() {
        tempEnd_.reset();
        minProb_.reset();
    }

    void endSpeech() {
        // The segment ends where silence began, not where it was confirmed; segments shorter than
        // minSpeech are dropped.
        if (*tempEnd_ > speechStart_ && *tempEnd_ - speechStart_ >= limits_.minSpeech)
            speeches_.emplace_back(speechStart_, std::min(*tempEnd_, totalSamples_));
        triggered_ = false;
        clearSilence();
        // Candidates belong to the closed segment and must not be used to split the next one.
        candidates_.clear();
    }

    // Cuts an over-long segment at a chosen silence's start, or at the current chunk when no
    // silence was recorded.
    void split(float p, std::int64_t pos) {
        std::int64_t cut = pos;
        std::optional<std::int64_t> resume;
        if (!candidates_.empty()) {
            std::vector<const CandidateSilence*> quiet;
            std::vector<const CandidateSilence*> all;
            for (const auto& candidate : candidates_) {
                all.push_back(&candidate);
                if (candidate.minProbability <= config_.silenceThresholdForSplit) quiet.push_back(&candidate);
            }
            const CandidateSilence* chosen = nullptr;
            // Preference order: the longest silence whose lowest probability is at or below
            // silenceThresholdForSplit, then the longest of all if
            // useMaxPossibleSilenceAtMaxSpeech is set, otherwise the most recent.
            if (!quiet.empty())
                chosen = longest(quiet);
            else if (config_.useMaxPossibleSilenceAtMaxSpeech)
                chosen = longest(all);
            else
                chosen = &candidates_.back();
            cut = chosen->start;
            resume = chosen->start + chosen->duration;
        }
        if (cut > speechStart_ && cut - speechStart_ >= limits_.minSpeech)
            speeches_.emplace_back(speechStart_, std::min(cut, totalSamples_));
        candidates_.clear();
        // Without a candidate, or when speech resumed only at this chunk (a candidate recorded by
        // this very call), the segment just closes.
        if (!resume || *resume >= pos) {
            triggered_ = false;
            clearSilence();
            return;
        }
        // What follows the silence becomes a new open segment from where speech resumed; the
        // current chunk may then start a silence of its own.
        speechStart_ = *resume;
        if (p < thresholds_.silence) {
            tempEnd_ = pos;
            minProb_ = p;
            // With minSilence 0 one silent chunk is enough, matching the check in feed.
            if (limits_.minSilence == 0) endSpeech();
        } else {
            clearSilence();
        }
    }

    VadSegmentation::Thresholds thresholds_;
    VadSegmentation::SampleLimits limits_;
    // A reference: the builder must not outlive the configuration it was built with, as in
    // speechSampleRanges.
    const VadSegmentationConfig& config_;
    std::int64_t totalSamples_;

    bool triggered_ = false;
    std::int64_t speechStart_ = 0;
    // Start of the current run of below-silence chunks, or empty when none is open.
    std::optional<std::int64_t> tempEnd_;
    std::optional<float> minProb_;
    std::vector<CandidateSilence> candidates_;
    std::vector<std::pair<std::int64_t, std::int64_t>> speeches_;
};

// Widens each segment by pad on both sides, but neighbours closer than 2 × pad each take half the
// gap: with pad 4,800 and a gap of 6,000, each moves 3,000 and they meet.
void pad(std::vector<std::pair<std::int64_t, std::int64_t>>& speeches, std::int64_t pad, std::int64_t totalSamples) {
    if (speeches.empty()) return;
    speeches.front().first = std::max<std::int64_t>(0, speeches.front().first - pad);
    for (std::size_t k = 0; k + 1 < speeches.size(); ++k) {
        auto& current = speeches[k];
        auto& next = speeches[k + 1];
        const std::int64_t gap = next.first - current.second;
        const std::int64_t shift = gap < 2 * pad ? gap / 2 : pad;
        current.second = std::min(current.second + shift, totalSamples);
        next.first = std::max<std::int64_t>(0, next.first - shift);
    }
    speeches.back().second = std::min(speeches.back().second + pad, totalSamples);
}

}  // namespace

std::int64_t VadSegment::startSample(double rate) const noexcept {
    return truncatedProduct(startTime_, rate);
}

std::int64_t VadSegment::endSample(double rate) const noexcept {
    return truncatedProduct(endTime_, rate);
}

namespace VadSegmentation {

// With negativeThreshold set, the speech threshold is that value plus the offset, capped at 1;
// otherwise it is the detector's default. The silence threshold is then derived from it.
Thresholds thresholds(float defaultThreshold, const VadSegmentationConfig& config) noexcept {
    const float speech = config.negativeThreshold
                             ? std::min(*config.negativeThreshold + config.negativeThresholdOffset, 1.0f)
                             : defaultThreshold;
    return {speech, config.effectiveNegativeThreshold(speech)};
}

SampleLimits sampleLimits(const VadSegmentationConfig& config) {
    config.validate();
    SampleLimits limits{samplesOf(config.minSpeechDuration), samplesOf(config.minSilenceDuration),
                        samplesOf(config.speechPadding), samplesOf(config.minSilenceAtMaxSpeech), std::nullopt};
    if (std::isfinite(config.maxSpeechDuration))
        limits.maxSpeech = std::max<std::int64_t>(0, samplesOf(config.maxSpeechDuration) - chunkSize - 2 * limits.pad);
    return limits;
}

std::vector<std::pair<std::int64_t, std::int64_t>> speechSampleRanges(std::span<const float> probabilities,
                                                                      std::int64_t totalSamples, float defaultThreshold,
                                                                      const VadSegmentationConfig& config) {
    const SampleLimits limits = sampleLimits(config);
    // The limits are computed first, so a bad configuration throws even for empty input.
    if (probabilities.empty() || totalSamples < 1) return {};
    SegmentBuilder builder(thresholds(defaultThreshold, config), limits, config, totalSamples);
    for (std::size_t i = 0; i < probabilities.size(); ++i)
        builder.feed(probabilities[i], static_cast<std::int64_t>(i) * chunkSize);
    auto speeches = builder.finish();
    pad(speeches, limits.pad, totalSamples);
    std::vector<std::pair<std::int64_t, std::int64_t>> ranges;
    ranges.reserve(speeches.size());
    for (auto [start, end] : speeches) {
        // Clamping can empty a range, for instance one lying past totalSamples, and such ranges
        // are dropped.
        start = std::clamp<std::int64_t>(start, 0, totalSamples);
        end = std::clamp<std::int64_t>(end, start, totalSamples);
        if (start < end) ranges.emplace_back(start, end);
    }
    return ranges;
}

std::vector<VadSegment> segments(std::span<const float> probabilities, std::int64_t totalSamples,
                                 float defaultThreshold, const VadSegmentationConfig& config) {
    std::vector<VadSegment> result;
    // Samples to seconds at 16 kHz: 24,000 samples become 1.5 s.
    for (const auto& [start, end] : speechSampleRanges(probabilities, totalSamples, defaultThreshold, config))
        result.emplace_back(static_cast<double>(start) / static_cast<double>(kSegmentSampleRate),
                            static_cast<double>(end) / static_cast<double>(kSegmentSampleRate));
    return result;
}

std::vector<std::vector<float>> segmentSamples(std::span<const float> samples,
                                               const std::vector<VadSegment>& segments) {
    const auto count = static_cast<std::int64_t>(samples.size());
    std::vector<std::vector<float>> result;
    result.reserve(segments.size());
    for (const auto& segment : segments) {
        // Seconds back to samples by truncation, clamped to the signal, so a segment past its end
        // gives a shorter or empty slice rather than an out-of-range read.
        const std::int64_t start = std::clamp<std::int64_t>(segment.startSample(kSegmentSampleRate), 0, count);
        const std::int64_t end = std::clamp<std::int64_t>(segment.endSample(kSegmentSampleRate), start, count);
        result.emplace_back(samples.begin() + start, samples.begin() + end);
    }
    return result;
}

}  // namespace VadSegmentation

}  // namespace sonaric
