/*
 * Rebuilds speaker turns from a windowed segmentation and from a cluster assignment for each local
 * speaker of each window. buildSegments lays a frame grid of the segmentation's frame length over
 * the whole audio and lets every window frame vote into it. It rounds each frame's mean activity
 * sum to a speaker count and picks that many top-voted clusters. Optionally, single-speaker
 * stretches without votes are re-embedded through the caller's callback and given the nearest
 * centroid. The frame decisions then become turns that are merged across short gaps, filtered by
 * length and, if configured, cut so they do not overlap; averageEmbeddings separately averages the
 * embeddings of turns that share a speaker id.
 */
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
    // Negative positions and NaN both fail this test, and comparing before the cast keeps
    // out-of-range values away from the size_t conversion. Example: position 52.6 with last 99
    // gives frame 53; position 140 gives frame 99.
    if (!(rounded > 0)) return 0;
    if (rounded >= static_cast<double>(last)) return last;
    return static_cast<std::size_t>(rounded);
}

// Here it only receives values already clamped to [0, limit]. Example: 2.5 has floor 2, fraction
// 0.5 and an even floor, so it stays 2; 3.5 has an odd floor and becomes 4; 1.6 becomes 2.
std::int64_t roundHalfToEven(double value) {
    const double floor = std::floor(value);
    const double fraction = value - floor;
    double rounded = floor;
    if (fraction > 0.5 || (fraction == 0.5 && std::fmod(floor, 2.0) != 0.0)) rounded = floor + 1.0;
    return static_cast<std::int64_t>(rounded);
}

// One open turn of a cluster. start and end are in seconds, with end one frame past the last
// active frame. scoreSum adds the mean activations over frameCount frames, and the turn's quality
// is scoreSum / frameCount; frameCount starts at 1, so the division never meets zero.
struct Accumulator {
    double start = 0;
    double end = 0;
    double scoreSum = 0;
    std::int64_t frameCount = 0;
};

float clampUnit(double value) {
    return static_cast<float>(std::clamp(value, 0.0, 1.0));
}

// The frame grid the windows vote on: `frames` frames of the segmentation's frame length, `clusters`
// columns (at least one). Each frame sums the windows' weights (`countSum`) over the windows covering
// it (`coverage`); each cell sums the activations of the cluster (`votes`) and counts them.
struct ReconstructionGrid {
    // votes and voteCounts are row-major, frames by clusters, indexed g * clusters + c; countSum
    // and coverage hold one entry per frame.
    std::size_t frames = 0;
    std::size_t clusters = 0;
    std::vector<double> votes, voteCounts, countSum, coverage;
};

// The start of window `k`: its listed offset, or k window lengths past the listed ones.
double windowOffsetSeconds(const SegmentationOutput& segmentation, std::uint64_t k, double windowSeconds) {
    // Example: with three listed offsets and a 10 s window, window 5 starts at 50 s.
    return k < segmentation.chunkOffsets.size() ? segmentation.chunkOffsets[k] : static_cast<double>(k) * windowSeconds;
}

// End of the audio over all windows. Windows past the listed offsets start at k * window, so the
// latest of them is found without visiting each one.
double audioEndSeconds(const SegmentationOutput& segmentation, double windowSeconds) {
    const auto numChunks = static_cast<std::uint64_t>(segmentation.numChunks);
    // A window's span is its frame count times the frame duration, not the configured window
    // length that spaces the unlisted windows.
    const double windowLength = segmentation.frameDuration * static_cast<double>(segmentation.numFrames);
    double audioEnd = 0.0;
    auto extend = [&](std::uint64_t k) {
        const double end = windowOffsetSeconds(segmentation, k, windowSeconds) + windowLength;
        if (end > audioEnd) audioEnd = end;
    };
    const std::uint64_t listed = std::min<std::uint64_t>(numChunks, segmentation.chunkOffsets.size());
    for (std::uint64_t k = 0; k < listed; ++k) extend(k);
    // Unlisted starts grow linearly with k, so the largest end lies at the first or the last
    // unlisted window whatever the sign of the spacing, and two calls cover it. Example: 100
    // windows, two listed, 10 s spacing and a 10 s span end at 1000 s.
    if (numChunks > listed) {
        extend(listed);
        extend(numChunks - 1);
    }
    return audioEnd;
}

// Every window's frames vote, with the strongest activation among the local speakers assigned to each
// cluster, on the grid frame nearest to their time.
void voteOnGrid(ReconstructionGrid& grid, const SegmentationOutput& segmentation,
                const std::vector<std::vector<std::int64_t>>& assignments, std::size_t clusterCount,
                double windowSeconds) {
    const double d = segmentation.frameDuration;
    const std::size_t T = grid.frames;
    const std::size_t n = grid.clusters;
    std::vector<double> activation(n);
    // Only windows that both exist and carry weights vote; a window with an empty weight list is
    // skipped.
    const std::size_t windows = static_cast<std::size_t>(std::min<std::uint64_t>(
        static_cast<std::uint64_t>(segmentation.numChunks), segmentation.speakerWeights.size()));
    static const std::vector<std::int64_t> noAssignments;
    for (std::size_t k = 0; k < windows; ++k) {
        const auto& weights = segmentation.speakerWeights[k];
        if (weights.empty()) continue;
        // A window without assignments still adds to speaker counts and coverage, but it votes for
        // no cluster.
        const auto& assigned = k < assignments.size() ? assignments[k] : noAssignments;
        const double offset = windowOffsetSeconds(segmentation, k, windowSeconds);
        for (std::size_t t = 0; t < weights.size(); ++t) {
            // (offset + d·t) / d is the grid frame of the window frame. Example: offset 1.0 s, d
            // 0.02 s and t 3 give frame 53. T is at least 1, so T - 1 does not wrap.
            const std::size_t g = frameIndex((offset + d * static_cast<double>(t)) / d, T - 1);
            const std::span<const float> local = weights[t];
            std::fill(activation.begin(), activation.end(), 0.0);
            // Local speakers past the shorter of the two lists contribute no vote. The same holds
            // for clusters that are negative or lie beyond the centroid list.
            const std::size_t considered = std::min(assigned.size(), local.size());
            for (std::size_t l = 0; l < considered; ++l) {
                const std::int64_t cluster = assigned[l];
                if (cluster < 0 || static_cast<std::size_t>(cluster) >= clusterCount) continue;
                activation[static_cast<std::size_t>(cluster)] =
                    std::max(activation[static_cast<std::size_t>(cluster)], static_cast<double>(local[l]));
            }
            double weightSum = 0.0;
            // The weight sum counts every local speaker, assigned or not, so the speaker counts do
            // not depend on the clustering.
            for (float w : local) weightSum += static_cast<double>(w);
            grid.countSum[g] += weightSum;
            grid.coverage[g] += 1.0;
            for (std::size_t c = 0; c < n; ++c) {
                // Only positive activations count, so voteCounts tracks the frames where the
                // cluster was actually heard; meanActivation later averages over those frames
                // alone.
                if (activation[c] > 0) {
                    grid.votes[g * n + c] += activation[c];
                    grid.voteCounts[g * n + c] += 1.0;
                }
            }
        }
    }
}

// Each covered frame's mean weight sum, rounded half to even within [0, limit]; uncovered frames count
// no speaker.
std::vector<std::int64_t> speakerCountsPerFrame(const ReconstructionGrid& grid, std::int64_t limit,
                                                std::map<std::int64_t, std::int64_t>& histogram) {
    std::vector<std::int64_t> speakerCount(grid.frames, 0);
    for (std::size_t g = 0; g < grid.frames; ++g) {
        // Frames no window reached keep count 0 and stay out of the histogram. Example: weight
        // sums 1.0, 2.0 and 2.0 from three windows give a mean of 1.67 and a count of 2; a mean of
        // 2.5 rounds to 2.
        if (!(grid.coverage[g] > 0)) continue;
        const double mean = grid.countSum[g] / grid.coverage[g];
        // Rounding is monotonic and the limits are whole, so clamping first gives the same count.
        speakerCount[g] = std::isnan(mean) ? 0 : roundHalfToEven(std::clamp(mean, 0.0, static_cast<double>(limit)));
        ++histogram[speakerCount[g]];
    }
    return speakerCount;
}

// Active clusters: the most-voted ones, as many as the frame's speaker count, ties to the lower index.
std::vector<std::vector<std::int64_t>> activeClustersPerFrame(const ReconstructionGrid& grid,
                                                              const std::vector<std::int64_t>& speakerCount) {
    const std::size_t n = grid.clusters;
    std::vector<std::vector<std::int64_t>> active(grid.frames);
    std::vector<std::size_t> ranking(n);
    for (std::size_t g = 0; g < grid.frames; ++g) {
        const std::int64_t count = speakerCount[g];
        if (count <= 0) continue;
        // The ranking restarts in index order for each frame, so stable_sort resolves equal votes
        // towards the lower cluster index. A frame whose count exceeds its voted clusters
        // therefore gets zero-vote clusters in index order. This is the tie-break assignment that
        // repairZeroVoteRuns may replace.
        std::iota(ranking.begin(), ranking.end(), 0);
        const double* frameVotes = grid.votes.data() + g * n;
        std::stable_sort(ranking.begin(), ranking.end(),
                         [frameVotes](std::size_t a, std::size_t b) { return frameVotes[a] > frameVotes[b]; });
        // count is already limited to n, but the min keeps the slice inside ranking.
        const std::size_t take = std::min(static_cast<std::size_t>(count), n);
        active[g].assign(ranking.begin(), ranking.begin() + static_cast<std::ptrdiff_t>(take));
    }
    return active;
}

// Turns from the frame decisions, each scored with its clusters' mean activation; turns closing on the
// same frame come out in cluster order.
std::vector<TimedSpeakerSegment> turnsFromFrames(const std::vector<std::vector<std::int64_t>>& active,
                                                 const std::vector<double>& meanActivation, std::size_t n,
                                                 const std::vector<std::vector<double>>& centroids, double d) {
    const std::size_t clusterCount = centroids.size();
    std::vector<TimedSpeakerSegment> turns;
    auto embeddingOf = [&](std::int64_t cluster) {
        // An out-of-range cluster gets a zero vector as long as the first centroid, or an empty
        // vector when there are no centroids. With no centroids n is still 1, so cluster 0 lands
        // here.
        if (cluster >= 0 && static_cast<std::size_t>(cluster) < clusterCount) {
            const auto& centroid = centroids[static_cast<std::size_t>(cluster)];
            return std::vector<float>(centroid.begin(), centroid.end());
        }
        return clusterCount > 0 ? std::vector<float>(centroids[0].size(), 0.0f) : std::vector<float>{};
    };
    auto emit = [&](std::int64_t cluster, double start, double end, const Accumulator& accumulator) {
        // Ids are one-based: cluster 0 becomes S1.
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
    for (std::size_t g = 0; g < active.size(); ++g) {
        const double frameStart = d * static_cast<double>(g);
        const auto& now = active[g];
        // A turn absent from this frame closes at the frame's start, which is where its end
        // already stands, because an open turn is extended on every frame it stays active. The map
        // is ordered by cluster, so turns that close together come out in cluster order.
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
                // A new turn opens covering exactly this frame. In a repaired stretch the chosen
                // cluster may have no votes, and those frames then add 0 to its score.
                open.emplace(cluster, Accumulator{frameStart, frameStart + d, meanAt(g, cluster), 1});
            }
        }
    }
    // Turns still open after the last frame end at the grid's end.
    for (const auto& [cluster, accumulator] : open)
        if (accumulator.start < accumulator.end) emit(cluster, accumulator.start, accumulator.end, accumulator);
    return turns;
}

// Compares starts only; the stable sorts that use it keep emission order among equal starts.
bool startsEarlier(const TimedSpeakerSegment& a, const TimedSpeakerSegment& b) {
    return a.startTimeSeconds() < b.startTimeSeconds();
}

// Neighbouring turns of one speaker merged across gaps up to `gapLimit` (an overlap always merges),
// their quality weighted by duration.
std::vector<TimedSpeakerSegment> mergeTurnsAcrossGaps(std::vector<TimedSpeakerSegment> turns, double gapLimit) {
    std::stable_sort(turns.begin(), turns.end(), startsEarlier);
    std::vector<TimedSpeakerSegment> merged;
    if (turns.empty()) return merged;
    TimedSpeakerSegment current = turns.front();
    for (std::size_t i = 1; i < turns.size(); ++i) {
        const TimedSpeakerSegment& next = turns[i];
        const double gap = static_cast<double>(next.startTimeSeconds()) - static_cast<double>(current.endTimeSeconds());
        // Only the running turn is compared, in start order, so another speaker's turn starting in
        // between breaks the chain: S1 [0,2], S2 [1,3] and S1 [2.5,4] stay three turns. A negative
        // gap, meaning an overlap, always passes.
        if (next.speakerId() == current.speakerId() && gap <= gapLimit) {
            const double currentDuration =
                static_cast<double>(current.endTimeSeconds()) - static_cast<double>(current.startTimeSeconds());
            const double nextDuration =
                static_cast<double>(next.endTimeSeconds()) - static_cast<double>(next.startTimeSeconds());
            const double total = currentDuration + nextDuration;
            // Example: 2 s at quality 0.8 merged with 1 s at quality 0.5 gives (1.6 + 0.5) / 3 =
            // 0.7. Two zero-length turns take the plain mean of their qualities.
            const double quality =
                total > 0 ? (currentDuration * current.qualityScore() + nextDuration * next.qualityScore()) / total
                          : (static_cast<double>(current.qualityScore()) + next.qualityScore()) / 2.0;
            // The merged turn keeps the first turn's embedding and start, and takes the later of
            // the two ends.
            current =
                TimedSpeakerSegment(current.speakerId(), current.embedding(), current.startTimeSeconds(),
                                    std::max(current.endTimeSeconds(), next.endTimeSeconds()), clampUnit(quality));
        } else {
            merged.push_back(current);
            current = next;
        }
    }
    merged.push_back(current);
    return merged;
}

// The turns at least `shortest` long (compared in single precision, as the turn times are), by start.
std::vector<TimedSpeakerSegment> dropShortTurns(std::vector<TimedSpeakerSegment> merged, float shortest) {
    std::stable_sort(merged.begin(), merged.end(), startsEarlier);
    std::vector<TimedSpeakerSegment> kept;
    for (const auto& turn : merged)
        if (turn.endTimeSeconds() - turn.startTimeSeconds() >= shortest) kept.push_back(turn);
    return kept;
}

// Overlaps cut: each turn starts no earlier than the end of the last one kept, and a turn left shorter
// than `minimum` goes; a cut turn's quality shrinks with the share of it that is left.
std::vector<TimedSpeakerSegment> cutOverlaps(const std::vector<TimedSpeakerSegment>& kept, float minimum) {
    std::vector<TimedSpeakerSegment> exclusive;
    std::optional<float> lastEnd;
    for (const auto& turn : kept) {
        const float start = turn.startTimeSeconds();
        const float end = turn.endTimeSeconds();
        // The input is sorted by start, so clipping each turn to the previous kept end removes all
        // overlap. A skipped turn does not move lastEnd.
        const float clipped = lastEnd ? std::max(start, *lastEnd) : start;
        if (!(end > clipped) || end - clipped < minimum) continue;
        const float duration = end - start;
        // Example: A [0,5] followed by B [4,6] at quality 0.6. B becomes [5,6] with factor 1/2 and
        // quality 0.3, and it stays if the minimum is at most 1 s.
        const double factor = duration > 0 ? static_cast<double>(end - clipped) / static_cast<double>(duration) : 1.0;
        const double quality = std::max(0.0, std::min(1.0, static_cast<double>(turn.qualityScore()) * factor));
        exclusive.emplace_back(turn.speakerId(), turn.embedding(), clipped, end, static_cast<float>(quality));
        lastEnd = end;
    }
    return exclusive;
}

// Single-speaker stretches no assigned speaker covered, re-embedded and given to the nearest centroid;
// a stretch whose embedding fails keeps its tie-break assignment.
void repairZeroVoteRuns(std::vector<std::vector<std::int64_t>>& active, const ReconstructionGrid& grid,
                        const std::vector<std::int64_t>& speakerCount, double d, double minDurationSeconds,
                        const std::vector<std::vector<double>>& centroids,
                        const OfflineReconstruction::Reembed& reembed, const AppLogger& logger) {
    const std::size_t T = grid.frames;
    const std::size_t n = grid.clusters;
    // zeroVoteRuns takes one vote vector per frame, so the flat grid is split into rows.
    std::vector<std::vector<double>> frameVotes(T);
    for (std::size_t g = 0; g < T; ++g)
        frameVotes[g].assign(grid.votes.begin() + static_cast<std::ptrdiff_t>(g * n),
                             grid.votes.begin() + static_cast<std::ptrdiff_t>((g + 1) * n));
    const auto runs = zeroVoteRuns(speakerCount, frameVotes, d, minDurationSeconds);
    for (const FrameRun& run : runs) {
        // Runs are half-open frame ranges, turned into seconds by the frame length; the loop below
        // rewrites frames start through end - 1.
        const double start = d * static_cast<double>(run.start);
        const double end = d * static_cast<double>(run.end);
        const std::string span = "Zero-vote re-embed [" + platform::NumberText::fixed(start, 2) + "s\u2013" +
                                 platform::NumberText::fixed(end, 2) + "s]: ";
        std::optional<std::vector<float>> embedding;
        // Only std::exception failures are absorbed here. An empty embedding, or no match from
        // bestCosineMatch, is handled the same way as a throw.
        try {
            embedding = reembed(start, end);
        } catch (const std::exception&) {
            embedding.reset();  // an extractor failure only leaves the stretch as it is
        }
        std::optional<CosineMatch> match;
        if (embedding && !embedding->empty())
            match = bestCosineMatch(std::vector<double>(embedding->begin(), embedding->end()), centroids);
        if (match) {
            // Every frame of the run is set to the single best-matching cluster, replacing
            // whatever activeClustersPerFrame picked there.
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

}  // namespace

std::vector<TimedSpeakerSegment> OfflineReconstruction::buildSegments(
    const SegmentationOutput& segmentation, const std::vector<std::vector<std::int64_t>>& assignments,
    const std::vector<std::vector<double>>& centroids, const Reembed& reembed) const {
    const double d = segmentation.frameDuration;
    // The negated comparisons make NaN values return no segments as well.
    if (!(segmentation.numChunks > 0) || !(segmentation.numFrames > 0) || !(d > 0)) return {};
    const double windowSeconds = config.segmentation.windowDurationSeconds;
    const std::size_t clusterCount = centroids.size();
    // The grid keeps at least one cluster column so it is never empty. Without centroids every
    // cell stays unvoted, and active frames fall back to cluster 0.
    const std::size_t n = std::max<std::size_t>(1, clusterCount);

    // Example: audio ending at 30 s with d = 0.02 s gives 1500 frames; an empty recording still
    // gets one frame.
    const double frameCount = std::max(1.0, std::ceil(audioEndSeconds(segmentation, windowSeconds) / d));
    // The negated test also refuses NaN or infinite frame counts.
    if (!(frameCount * static_cast<double>(n) <= kMaxGridCells)) {
        logger.warning("Reconstruction grid of " + platform::NumberText::description(frameCount) +
                       " frames exceeds the supported size; no segments");
        return {};
    }
    const auto T = static_cast<std::size_t>(frameCount);

    ReconstructionGrid grid{T,
                            n,
                            std::vector<double>(T * n, 0.0),
                            std::vector<double>(T * n, 0.0),
                            std::vector<double>(T, 0.0),
                            std::vector<double>(T, 0.0)};
    voteOnGrid(grid, segmentation, assignments, clusterCount, windowSeconds);
    std::vector<double> meanActivation(T * n, 0.0);
    // The mean is taken over positive votes only; cells that were never voted stay 0.
    for (std::size_t i = 0; i < T * n; ++i)
        if (grid.voteCounts[i] > 0) meanActivation[i] = grid.votes[i] / grid.voteCounts[i];

    // A frame may not claim more speakers than the segmentation reports or than there are cluster
    // columns. A negative numSpeakers gives a limit of 0.
    const std::int64_t countLimit =
        std::max<std::int64_t>(0, std::min<std::int64_t>(segmentation.numSpeakers, static_cast<std::int64_t>(n)));
    std::map<std::int64_t, std::int64_t> histogram;
    const std::vector<std::int64_t> speakerCount = speakerCountsPerFrame(grid, countLimit, histogram);
    if (!histogram.empty()) {
        std::string text;
        for (const auto& [count, frames] : histogram) {
            if (!text.empty()) text += ", ";
            text += std::to_string(count) + ":" + std::to_string(frames);
        }
        logger.debug("Speaker-count histogram " + text);
    }

    std::vector<std::vector<std::int64_t>> active = activeClustersPerFrame(grid, speakerCount);
    // Repair runs only when it is enabled, when the callback tests true, and when there are
    // centroids to match against.
    if (config.zeroVoteReembed.enabled && reembed && clusterCount > 0)
        repairZeroVoteRuns(active, grid, speakerCount, d, config.zeroVoteReembed.minDurationSeconds, centroids, reembed,
                           logger);

    // Both the gap limit and the length limit take the larger of the post-processing and
    // segmentation settings.
    const double gapLimit = std::max(config.postProcessing.minGapDurationSeconds, config.segmentation.minDurationOff);
    const auto shortest =
        static_cast<float>(std::max(config.embedding.minSegmentDurationSeconds, config.segmentation.minDurationOn));
    std::vector<TimedSpeakerSegment> kept = dropShortTurns(
        mergeTurnsAcrossGaps(turnsFromFrames(active, meanActivation, n, centroids, d), gapLimit), shortest);
    // Without exclusive segments, overlapping turns of different speakers are returned as they
    // are.
    if (!config.postProcessing.exclusiveSegments) return kept;
    // Cutting uses only the embedding minimum, not the larger shortest limit applied above.
    return cutOverlaps(kept, static_cast<float>(config.embedding.minSegmentDurationSeconds));
}

std::unordered_map<std::string, std::vector<float>> OfflineReconstruction::averageEmbeddings(
    const std::vector<TimedSpeakerSegment>& segments) {
    struct Sum {
        std::vector<float> total;
        std::int64_t count = 0;
    };
    std::unordered_map<std::string, Sum> sums;
    for (const auto& segment : segments) {
        // The first turn of a speaker fixes the embedding length; later turns of another length
        // are skipped and not counted.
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
        // count is at least 1 for every entry. Example: S1 turns with embeddings [1, 3] and [3, 5]
        // average to [2, 4].
        const float scale = 1.0f / static_cast<float>(sum.count);
        for (float& x : sum.total) x *= scale;
        averages.emplace(speaker, std::move(sum.total));
    }
    return averages;
}

}  // namespace sonaric
