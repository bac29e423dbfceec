#include "Sonaric/Diarization/Offline/OfflineReconstruction.hpp"

#include <algorithm>
#include <cmath>
#include <exception>
#include <map>
#include <numeric>

#include "Platform/Foundation/NumberText.hpp"
#include "Sonaric/Diarization/Online/VectorHelpers.hpp"

namespace sonaric {

namespace {

// More cells than this in one per-frame, per-cluster array (2 GiB of doubles) means the input is
// not a recording's segmentation; reconstruction then yields nothing rather than exhausting memory.
constexpr double kMaxGridCells = 268435456.0;

// A frame index from a position on the grid, clamped into [0, last]; NaN lands on frame 0.
std::size_t frameIndex(double position, std::size_t last) {
    const double rounded = std::round(position);  // halves away from zero
    if (!(rounded > 0)) return 0;
    if (rounded >= static_cast<double>(last)) return last;
    return static_cast<std::size_t>(rounded);
}

std::int64_t roundHalfToEven(double value) {
    const double floor = std::floor(value);
    const double fraction = value - floor;
    double rounded = floor;
    if (fraction > 0.5 || (fraction == 0.5 && std::fmod(floor, 2.0) != 0.0)) rounded = floor + 1.0;
    return static_cast<std::int64_t>(rounded);
}

struct Accumulator {
    double start = 0;
    double end = 0;
    double scoreSum = 0;
    std::int64_t frameCount = 0;
};

float clampUnit(double value) {
    return static_cast<float>(std::clamp(value, 0.0, 1.0));
}

}  // namespace

std::vector<TimedSpeakerSegment> OfflineReconstruction::buildSegments(
    const SegmentationOutput& segmentation, const std::vector<std::vector<std::int64_t>>& assignments,
    const std::vector<std::vector<double>>& centroids, const Reembed& reembed) const {
    const double d = segmentation.frameDuration;
    if (!(segmentation.numChunks > 0) || !(segmentation.numFrames > 0) || !(d > 0)) return {};
    const auto numChunks = static_cast<std::uint64_t>(segmentation.numChunks);
    const double framesPerWindow = static_cast<double>(segmentation.numFrames);
    const double windowSeconds = config.segmentation.windowDurationSeconds;
    const std::size_t clusterCount = centroids.size();
    const std::size_t n = std::max<std::size_t>(1, clusterCount);

    auto offsetOf = [&](std::uint64_t k) {
        return k < segmentation.chunkOffsets.size() ? segmentation.chunkOffsets[k]
                                                    : static_cast<double>(k) * windowSeconds;
    };

    // End of the audio over all windows. Windows past the listed offsets start at k * window, so
    // the latest of them is found without visiting each one.
    double audioEnd = 0.0;
    auto extend = [&](std::uint64_t k) {
        const double end = offsetOf(k) + d * framesPerWindow;
        if (end > audioEnd) audioEnd = end;
    };
    const std::uint64_t listed = std::min<std::uint64_t>(numChunks, segmentation.chunkOffsets.size());
    for (std::uint64_t k = 0; k < listed; ++k) extend(k);
    if (numChunks > listed) {
        extend(listed);
        extend(numChunks - 1);
    }
    const double frameCount = std::max(1.0, std::ceil(audioEnd / d));
    if (!(frameCount * static_cast<double>(n) <= kMaxGridCells)) {
        logger.warning("Reconstruction grid of " + platform::NumberText::description(frameCount) +
                       " frames exceeds the supported size; no segments");
        return {};
    }
    const auto T = static_cast<std::size_t>(frameCount);

    // Voting.
    std::vector<double> votes(T * n, 0.0), voteCounts(T * n, 0.0), countSum(T, 0.0), coverage(T, 0.0);
    std::vector<double> activation(n);
    const std::size_t windows =
        static_cast<std::size_t>(std::min<std::uint64_t>(numChunks, segmentation.speakerWeights.size()));
    static const std::vector<std::int64_t> noAssignments;
    for (std::size_t k = 0; k < windows; ++k) {
        const auto& weights = segmentation.speakerWeights[k];
        if (weights.empty()) continue;
        const auto& assigned = k < assignments.size() ? assignments[k] : noAssignments;
        const double offset = offsetOf(k);
        for (std::size_t t = 0; t < weights.size(); ++t) {
            const std::size_t g = frameIndex((offset + d * static_cast<double>(t)) / d, T - 1);
            const std::span<const float> local = weights[t];
            std::fill(activation.begin(), activation.end(), 0.0);
            const std::size_t considered = std::min(assigned.size(), local.size());
            for (std::size_t l = 0; l < considered; ++l) {
                const std::int64_t cluster = assigned[l];
                if (cluster < 0 || static_cast<std::size_t>(cluster) >= clusterCount) continue;
                activation[static_cast<std::size_t>(cluster)] =
                    std::max(activation[static_cast<std::size_t>(cluster)], static_cast<double>(local[l]));
            }
            double weightSum = 0.0;
            for (float w : local) weightSum += static_cast<double>(w);
            countSum[g] += weightSum;
            coverage[g] += 1.0;
            for (std::size_t c = 0; c < n; ++c) {
                if (activation[c] > 0) {
                    votes[g * n + c] += activation[c];
                    voteCounts[g * n + c] += 1.0;
                }
            }
        }
    }
    std::vector<double> meanActivation(T * n, 0.0);
    for (std::size_t i = 0; i < T * n; ++i)
        if (voteCounts[i] > 0) meanActivation[i] = votes[i] / voteCounts[i];

    // Speaker count per frame.
    const std::int64_t countLimit =
        std::max<std::int64_t>(0, std::min<std::int64_t>(segmentation.numSpeakers, static_cast<std::int64_t>(n)));
    std::vector<std::int64_t> speakerCount(T, 0);
    std::map<std::int64_t, std::int64_t> histogram;
    for (std::size_t g = 0; g < T; ++g) {
        if (!(coverage[g] > 0)) continue;
        const double mean = countSum[g] / coverage[g];
        // Rounding is monotonic and the limits are whole, so clamping first gives the same count.
        speakerCount[g] =
            std::isnan(mean) ? 0 : roundHalfToEven(std::clamp(mean, 0.0, static_cast<double>(countLimit)));
        ++histogram[speakerCount[g]];
    }
    if (!histogram.empty()) {
        std::string text;
        for (const auto& [count, frames] : histogram) {
            if (!text.empty()) text += ", ";
            text += std::to_string(count) + ":" + std::to_string(frames);
        }
        logger.debug("Speaker-count histogram " + text);
    }

    // Active clusters: the most-voted ones, ties to the lower index.
    std::vector<std::vector<std::int64_t>> active(T);
    std::vector<std::size_t> ranking(n);
    for (std::size_t g = 0; g < T; ++g) {
        const std::int64_t count = speakerCount[g];
        if (count <= 0) continue;
        std::iota(ranking.begin(), ranking.end(), 0);
        const double* frameVotes = votes.data() + g * n;
        std::stable_sort(ranking.begin(), ranking.end(),
                         [frameVotes](std::size_t a, std::size_t b) { return frameVotes[a] > frameVotes[b]; });
        const std::size_t take = std::min(static_cast<std::size_t>(count), n);
        active[g].assign(ranking.begin(), ranking.begin() + static_cast<std::ptrdiff_t>(take));
    }

    // Zero-vote repair: single-speaker stretches that no assigned speaker covered.
    if (config.zeroVoteReembed.enabled && reembed && clusterCount > 0) {
        std::vector<std::vector<double>> frameVotes(T);
        for (std::size_t g = 0; g < T; ++g)
            frameVotes[g].assign(votes.begin() + static_cast<std::ptrdiff_t>(g * n),
                                 votes.begin() + static_cast<std::ptrdiff_t>((g + 1) * n));
        const auto runs = zeroVoteRuns(speakerCount, frameVotes, d, config.zeroVoteReembed.minDurationSeconds);
        for (const FrameRun& run : runs) {
            const double start = d * static_cast<double>(run.start);
            const double end = d * static_cast<double>(run.end);
            const std::string span = "Zero-vote re-embed [" + platform::NumberText::fixed(start, 2) + "s\u2013" +
                                     platform::NumberText::fixed(end, 2) + "s]: ";
            std::optional<std::vector<float>> embedding;
            try {
                embedding = reembed(start, end);
            } catch (const std::exception&) {
                embedding.reset();  // an extractor failure only leaves the stretch as it is
            }
            std::optional<CosineMatch> match;
            if (embedding && !embedding->empty())
                match = bestCosineMatch(std::vector<double>(embedding->begin(), embedding->end()), centroids);
            if (match) {
                for (std::int64_t f = run.start; f < run.end; ++f) active[static_cast<std::size_t>(f)] = {match->index};
                std::string cosines;
                for (double similarity : match->similarities) {
                    if (!cosines.empty()) cosines += ", ";
                    cosines += platform::NumberText::fixed(similarity, 3);
                }
                logger.info(span + "assigned S" + std::to_string(match->index + 1) + " (cosines [" + cosines + "])");
            } else {
                logger.warning(span + "embedding failed; keeping tie-break assignment");
            }
        }
    }

    // Turns from the frame decisions; turns closing on the same frame come out in cluster order.
    std::vector<TimedSpeakerSegment> turns;
    auto embeddingOf = [&](std::int64_t cluster) {
        if (cluster >= 0 && static_cast<std::size_t>(cluster) < clusterCount) {
            const auto& centroid = centroids[static_cast<std::size_t>(cluster)];
            return std::vector<float>(centroid.begin(), centroid.end());
        }
        return clusterCount > 0 ? std::vector<float>(centroids[0].size(), 0.0f) : std::vector<float>{};
    };
    auto emit = [&](std::int64_t cluster, double start, double end, const Accumulator& accumulator) {
        turns.emplace_back("S" + std::to_string(cluster + 1), embeddingOf(cluster), static_cast<float>(start),
                           static_cast<float>(end),
                           clampUnit(accumulator.scoreSum / static_cast<double>(accumulator.frameCount)));
    };
    auto meanAt = [&](std::size_t g, std::int64_t cluster) {
        return cluster >= 0 && static_cast<std::size_t>(cluster) < n
                   ? meanActivation[g * n + static_cast<std::size_t>(cluster)]
                   : 0.0;
    };
    std::map<std::int64_t, Accumulator> open;
    for (std::size_t g = 0; g < T; ++g) {
        const double frameStart = d * static_cast<double>(g);
        const auto& now = active[g];
        for (auto it = open.begin(); it != open.end();) {
            if (std::find(now.begin(), now.end(), it->first) != now.end()) {
                ++it;
                continue;
            }
            if (it->second.start < frameStart) emit(it->first, it->second.start, frameStart, it->second);
            it = open.erase(it);
        }
        for (std::int64_t cluster : now) {
            auto it = open.find(cluster);
            if (it != open.end()) {
                it->second.end = frameStart + d;
                it->second.scoreSum += meanAt(g, cluster);
                it->second.frameCount += 1;
            } else {
                open.emplace(cluster, Accumulator{frameStart, frameStart + d, meanAt(g, cluster), 1});
            }
        }
    }
    for (const auto& [cluster, accumulator] : open)
        if (accumulator.start < accumulator.end) emit(cluster, accumulator.start, accumulator.end, accumulator);

    auto byStart = [](const TimedSpeakerSegment& a, const TimedSpeakerSegment& b) {
        return a.startTimeSeconds() < b.startTimeSeconds();
    };

    // Merge neighbouring turns of one speaker across short gaps (an overlap always merges).
    std::stable_sort(turns.begin(), turns.end(), byStart);
    const double gapLimit = std::max(config.postProcessing.minGapDurationSeconds, config.segmentation.minDurationOff);
    std::vector<TimedSpeakerSegment> merged;
    if (!turns.empty()) {
        TimedSpeakerSegment current = turns.front();
        for (std::size_t i = 1; i < turns.size(); ++i) {
            const TimedSpeakerSegment& next = turns[i];
            const double gap =
                static_cast<double>(next.startTimeSeconds()) - static_cast<double>(current.endTimeSeconds());
            if (next.speakerId() == current.speakerId() && gap <= gapLimit) {
                const double currentDuration =
                    static_cast<double>(current.endTimeSeconds()) - static_cast<double>(current.startTimeSeconds());
                const double nextDuration =
                    static_cast<double>(next.endTimeSeconds()) - static_cast<double>(next.startTimeSeconds());
                const double total = currentDuration + nextDuration;
                const double quality =
                    total > 0 ? (currentDuration * current.qualityScore() + nextDuration * next.qualityScore()) / total
                              : (static_cast<double>(current.qualityScore()) + next.qualityScore()) / 2.0;
                current =
                    TimedSpeakerSegment(current.speakerId(), current.embedding(), current.startTimeSeconds(),
                                        std::max(current.endTimeSeconds(), next.endTimeSeconds()), clampUnit(quality));
            } else {
                merged.push_back(current);
                current = next;
            }
        }
        merged.push_back(current);
    }

    // Drop short turns (compared in single precision, as the turn times are).
    std::stable_sort(merged.begin(), merged.end(), byStart);
    const auto shortest =
        static_cast<float>(std::max(config.embedding.minSegmentDurationSeconds, config.segmentation.minDurationOn));
    std::vector<TimedSpeakerSegment> kept;
    for (const auto& turn : merged)
        if (turn.endTimeSeconds() - turn.startTimeSeconds() >= shortest) kept.push_back(turn);
    if (!config.postProcessing.exclusiveSegments) return kept;

    // Cut overlaps: each turn starts no earlier than the end of the last one kept.
    const auto minimum = static_cast<float>(config.embedding.minSegmentDurationSeconds);
    std::vector<TimedSpeakerSegment> exclusive;
    std::optional<float> lastEnd;
    for (const auto& turn : kept) {
        const float start = turn.startTimeSeconds();
        const float end = turn.endTimeSeconds();
        const float clipped = lastEnd ? std::max(start, *lastEnd) : start;
        if (!(end > clipped) || end - clipped < minimum) continue;
        const float duration = end - start;
        const double factor = duration > 0 ? static_cast<double>(end - clipped) / static_cast<double>(duration) : 1.0;
        const double quality = std::max(0.0, std::min(1.0, static_cast<double>(turn.qualityScore()) * factor));
        exclusive.emplace_back(turn.speakerId(), turn.embedding(), clipped, end, static_cast<float>(quality));
        lastEnd = end;
    }
    return exclusive;
}

std::unordered_map<std::string, std::vector<float>> OfflineReconstruction::averageEmbeddings(
    const std::vector<TimedSpeakerSegment>& segments) {
    struct Sum {
        std::vector<float> total;
        std::int64_t count = 0;
    };
    std::unordered_map<std::string, Sum> sums;
    for (const auto& segment : segments) {
        auto [it, inserted] = sums.try_emplace(segment.speakerId());
        Sum& sum = it->second;
        if (inserted) {
            sum.total = segment.embedding();
            sum.count = 1;
            continue;
        }
        if (segment.embedding().size() != sum.total.size()) continue;
        for (std::size_t i = 0; i < sum.total.size(); ++i) sum.total[i] += segment.embedding()[i];
        ++sum.count;
    }
    std::unordered_map<std::string, std::vector<float>> averages;
    for (auto& [speaker, sum] : sums) {
        const float scale = 1.0f / static_cast<float>(sum.count);
        for (float& x : sum.total) x *= scale;
        averages.emplace(speaker, std::move(sum.total));
    }
    return averages;
}

}  // namespace sonaric
