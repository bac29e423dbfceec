// Where the chunks of a recording start and what each one reads: the stride, the geometry, the
// energy-guided start planner and the window rule.

#include "Sonaric/ASR/Batch/ChunkProcessor.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <string>

#include "Platform/Concurrency/Task.hpp"
#include "Sonaric/ASR/Batch/ChunkProcessorDetail.hpp"
#include "Sonaric/ASRShared/ASRConstants.hpp"

namespace sonaric {

using namespace chunk_detail;

// The overlap wanted is `overlapSeconds` at 16000 samples per second, capped at half the chunk and
// rounded down to whole frames, so consecutive chunks never share more than half their samples.
// For example, with `overlapSeconds` 2 and a 40000-sample chunk, min(20000, 32000) = 20000 is
// floored to frames and subtracted from 40000.
std::int64_t ChunkProcessor::chunkStride(std::int64_t chunkSamples) const {
    const auto wanted = static_cast<std::int64_t>(overlapSeconds * 16000.0);
    std::int64_t overlap = std::min(chunkSamples / 2, wanted);
    overlap = overlap / kFrame * kFrame;
    std::int64_t stride = chunkSamples - overlap;
    // A stride of at most one frame becomes exactly one frame, so both planners always move
    // forward.
    if (stride <= kFrame) stride = kFrame;
    return floorToFrame(stride);
}

// The chunk is the model window less the mel context and one mel hop, floored to frames and at
// least one frame. The stride is then derived from that chunk length.
ChunkProcessor::Geometry ChunkProcessor::chunkGeometry(bool melContext,
                                                       std::optional<AsrModelVersion> modelVersion) const {
    Geometry geometry;
    geometry.contextSamples = melContext ? melContextSamples : 0;
    std::int64_t raw = kWindow - geometry.contextSamples - ASRConstants::melHopSize;
    if (raw <= kFrame) raw = kFrame;
    geometry.chunkSamples = floorToFrame(raw);
    // A warm-up prefix is allowed only when there is no mel context and the model is in the V3
    // family; otherwise it is zero.
    geometry.warmupPrefixSamples = (!melContext && inV3Family(modelVersion)) ? noMelWarmupPrefixFrames * kFrame : 0;
    geometry.strideSamples = chunkStride(geometry.chunkSamples);
    return geometry;
}

// Gives the mean of the squared samples over [from, to). An empty or reversed range gives 0
// without reading anything.
double ChunkProcessor::meanSquare(std::int64_t from, std::int64_t to) const {
    if (to <= from) return 0;
    // Read in pieces that the planner's energies fit in whole (no allocation for each of its many
    // small reads), summed in the same order as one read of the whole stretch.
    std::array<float, 2 * kFrame> piece;
    double sum = 0;
    for (std::int64_t at = from; at < to; at += static_cast<std::int64_t>(piece.size())) {
        const std::int64_t count = std::min(static_cast<std::int64_t>(piece.size()), to - at);
        read(piece.data(), at, count);
        for (std::int64_t i = 0; i < count; ++i) {
            const float v = piece[static_cast<std::size_t>(i)];
            sum += static_cast<double>(v) * v;
        }
    }
    // Divides by the number of samples actually requested, not by a frame count, so a partial last
    // piece is weighted correctly.
    return sum / static_cast<double>(to - from);
}

// For each centre, gives the mean square over [centre - halfWidth, centre + halfWidth), clipped to
// [0, length). `samples` starts at absolute sample `origin`, so the caller must pass a span
// covering every clipped stretch. A centre whose clipped stretch is empty keeps 0.
std::vector<double> ChunkProcessor::centredMeanSquares(std::span<const float> samples, std::int64_t origin,
                                                       std::int64_t length, std::span<const std::int64_t> centres,
                                                       std::int64_t halfWidth) {
    std::vector<double> energies(centres.size(), 0.0);
    const auto from = [&](std::size_t k) { return std::max<std::int64_t>(centres[k] - halfWidth, 0); };
    const auto to = [&](std::size_t k) { return std::min(centres[k] + halfWidth, length); };
    // A sum of squares is a chain of dependent additions: eight stretches are summed side by side, each
    // in its own order, so that the chains overlap instead of each waiting for the last.
    constexpr std::size_t side = 8;
    for (std::size_t first = 0; first < centres.size(); first += side) {
        const std::size_t count = std::min(side, centres.size() - first);
        const std::int64_t span = to(first) - from(first);
        // The interleaved loop is used only when every stretch in the group has the same positive
        // length. Both paths add each stretch's squares in ascending sample order, so the energies
        // are the same whichever path runs.
        bool even = span > 0;
        for (std::size_t k = first; k < first + count; ++k) even = even && to(k) - from(k) == span;
        double sums[side] = {};
        if (even) {
            const float* starts[side] = {};
            for (std::size_t b = 0; b < count; ++b) starts[b] = samples.data() + (from(first + b) - origin);
            for (std::int64_t i = 0; i < span; ++i)
                for (std::size_t b = 0; b < count; ++b) {
                    const float v = starts[b][i];
                    sums[b] += static_cast<double>(v) * v;
                }
        } else {
            for (std::size_t b = 0; b < count; ++b)
                for (std::int64_t i = from(first + b); i < to(first + b); ++i) {
                    const float v = samples[static_cast<std::size_t>(i - origin)];
                    sums[b] += static_cast<double>(v) * v;
                }
        }
        for (std::size_t b = 0; b < count; ++b) {
            const std::int64_t n = to(first + b) - from(first + b);
            if (n > 0) energies[first + b] = sums[b] / static_cast<double>(n);
        }
    }
    return energies;
}

// Walks back from the end one frame-length stretch at a time, aligned to the end rather than to
// sample 0. It returns the end of the last stretch whose RMS reaches 0.0005, or `totalSamples` if
// every stretch is quieter.
std::int64_t ChunkProcessor::speechEndSample() const {
    if (totalSamples < 1) return totalSamples;
    for (std::int64_t end = totalSamples; end > 0; end -= kFrame) {
        const std::int64_t begin = std::max<std::int64_t>(end - kFrame, 0);
        platform::Task<>::checkCancellation();
        if (std::sqrt(meanSquare(begin, end)) >= 0.0005) return end;
    }
    return totalSamples;
}

// Gives start 0 and then each multiple of the stride that the planner accepts. A stride below 1
// gives start 0 alone.
std::vector<ChunkProcessor::ChunkStartDecision> ChunkProcessor::uniformChunkStarts(std::int64_t strideSamples) const {
    if (strideSamples < 1) return {{0, false}};
    std::vector<ChunkStartDecision> plan;
    StartPlanner planner(*this, 0, strideSamples, false, false);
    while (const auto decision = planner.next()) plan.push_back(*decision);
    return plan;
}

// The stretch is clipped to [0, totalSamples) before averaging.
float ChunkProcessor::meanEnergy(std::int64_t centre, std::int64_t halfWidth) const {
    return static_cast<float>(
        meanSquare(std::max<std::int64_t>(centre - halfWidth, 0), std::min(centre + halfWidth, totalSamples)));
}

// Checks up to ten 320-sample blocks from `position`. It is true as soon as a block's RMS is NaN
// or at least 0.003, or the recording ends first; it is false only when all ten blocks are
// quieter.
bool ChunkProcessor::soundFollows(std::int64_t position) const {
    std::int64_t p = std::max<std::int64_t>(position, 0);
    for (int block = 0; block < 10; ++block) {
        if (p >= totalSamples) return true;
        const std::int64_t count = std::min<std::int64_t>(320, totalSamples - p);
        const double rms = std::sqrt(meanSquare(p, p + count));
        if (std::isnan(rms) || rms >= 0.003) return true;
        p += count;
    }
    return false;
}

// Chooses the start that follows `prev` near `nominal`. Candidates are frame boundaries after
// `prev` and no later than prev + c - 7680, each scored by its mean square over one frame either
// side. The quietest candidate is taken when it is clear of the median; otherwise the frame at
// `nominal`, clamped, is used.
ChunkProcessor::ChunkStartDecision ChunkProcessor::planStep(std::int64_t nominal, std::int64_t prev,
                                                             std::int64_t chunkSamples, std::int64_t strideSamples,
                                                             bool allowWarmupPrefix) const {
    const std::int64_t n = totalSamples;
    const std::int64_t c = chunkSamples;
    const std::int64_t s = std::max<std::int64_t>(strideSamples, 1);
    // This is the index of the frame holding the last sample. It is -1 when the recording is
    // empty, so no candidate is produced.
    const std::int64_t lastFrame = n >= 1 ? (n - 1) / kFrame : -1;
    struct Search {
        bool any = false;
        double best = 0;
        std::int64_t bestStart = 0;
        double median = 0;
    };
    const auto search = [&](std::int64_t v, std::int64_t reach, std::int64_t latest, std::int64_t fallback) {
        Search result;
        result.bestStart = fallback;
        std::vector<std::int64_t> candidates;
        // Frames start at 1, so sample 0, which the first chunk always takes, is never a
        // candidate.
        for (std::int64_t f = std::max<std::int64_t>(v - reach, 1); f <= std::min(v + reach, lastFrame); ++f) {
            const std::int64_t q = f * kFrame;
            if (q > prev && q <= latest) candidates.push_back(q);
        }
        if (candidates.empty()) return result;
        platform::Task<>::checkCancellation();
        // The candidates' stretches overlap: the samples they cover are read once, into a buffer the
        // planning thread keeps for its next step.
        const std::int64_t origin = std::max<std::int64_t>(candidates.front() - kFrame, 0);
        // The read covers one frame either side of the first and last candidates, clipped to [0,
        // n], which is the same clipping `centredMeanSquares` applies.
        const std::int64_t end = std::max(origin, std::min(candidates.back() + kFrame, n));
        thread_local std::vector<float> stretch;
        stretch.resize(static_cast<std::size_t>(end - origin));
        read(stretch.data(), origin, end - origin);
        std::vector<double> energies = centredMeanSquares(stretch, origin, n, candidates, kFrame);
        for (std::size_t k = 0; k < candidates.size(); ++k) {
            const std::int64_t q = candidates[k];
            const double energy = energies[k];
            // The strict `<` keeps the earliest of candidates with equal energy.
            if (!result.any || energy < result.best) {
                result.best = energy;
                result.bestStart = q;
            }
            result.any = true;
        }
        if (!energies.empty()) {
            std::sort(energies.begin(), energies.end());
            // For an even count this takes the upper middle value; for example, four energies give
            // index 2.
            result.median = energies[energies.size() / 2];
        }
        return result;
    };
    const auto clear = [](const Search& r, double factor) {
        // With a positive median, the quietest candidate must be at most `factor` × median; for
        // example, median 0.01 with factor 0.05 needs best ≤ 0.0005. With a zero median, only a
        // best of exactly zero passes.
        return r.median > 0 ? r.best <= factor * r.median : r.best <= 0;
    };
    const std::int64_t v = nominal / kFrame;
    const std::int64_t low = prev + kFrame;
    const std::int64_t latest = prev + c - 7680;
    // The nominal frame start is raised to at least one frame past `prev`. When the chunk is short
    // enough that `latest` falls below that, `latest` wins.
    const std::int64_t fallback = std::min(latest, std::max(low, v * kFrame));
    std::int64_t chosen = fallback;
    bool flag = false;
    const Search wide = search(v, 50, latest, fallback);
    if (wide.any && clear(wide, 0.05)) {
        chosen = wide.bestStart;
        if (allowWarmupPrefix) {
            flag = soundFollows(wide.bestStart);
            const std::int64_t e = wide.bestStart + c - 7680;
            // A quiet start that lies before the fallback is given up for the fallback, with no
            // prefix flag, when sound follows it and the energy at both the fallback and the end
            // of the chunk it would begin exceeds 0.8 × median. Both checks need that chunk end to
            // lie inside the recording.
            if (wide.median > 0 && flag && wide.bestStart < fallback && e < n) {
                const double t = 0.8 * wide.median;
                if (meanEnergy(fallback, kFrame) > t && meanEnergy(e, kFrame) > t) {
                    chosen = fallback;
                    flag = false;
                }
            }
        }
    } else {
        const Search narrow = search(v, 6, latest, fallback);
        chosen = (narrow.any && clear(narrow, 0.35)) ? narrow.bestStart : fallback;
    }
    // This guarantees the start moves past `prev`; it is capped at n.
    if (chosen <= prev) chosen = std::min(n, prev + s);
    return {chosen, flag};
}

std::vector<ChunkProcessor::ChunkStartDecision> ChunkProcessor::planChunkStarts(std::int64_t chunkSamples,
                                                                                std::int64_t strideSamples,
                                                                                bool allowWarmupPrefix) const {
    std::vector<ChunkStartDecision> plan;
    StartPlanner planner(*this, chunkSamples, strideSamples, true, allowWarmupPrefix);
    while (const auto decision = planner.next()) plan.push_back(*decision);
    return plan;
}

// Only an energy-guided planner raises the stride to at least 1. A uniform one keeps it, so `next`
// can stop at a stride below 1.
ChunkProcessor::StartPlanner::StartPlanner(const ChunkProcessor& processor, std::int64_t chunkSamples,
                                           std::int64_t strideSamples, bool energyGuided, bool allowWarmupPrefix)
    : view_(processor),
      chunkSamples_(chunkSamples),
      strideSamples_(energyGuided ? std::max<std::int64_t>(strideSamples, 1) : strideSamples),
      energyGuided_(energyGuided),
      allowWarmupPrefix_(allowWarmupPrefix) {}

// The first call always yields start 0 without a prefix. Each later nominal start advances by one
// stride from the last nominal start, whatever start was chosen, so chosen offsets do not
// accumulate.
std::optional<ChunkProcessor::ChunkStartDecision> ChunkProcessor::StartPlanner::next() {
    if (!started_) {
        started_ = true;
        nominal_ = strideSamples_;
        return ChunkStartDecision{0, false};
    }
    if (strideSamples_ < 1) return std::nullopt;
    const std::int64_t nominal = nominal_;
    if (!energyGuided_) {
        if (nominal >= view_.lengthBeyond(nominal + 1)) return std::nullopt;
        nominal_ += strideSamples_;
        return ChunkStartDecision{nominal, false};
    }
    // The farthest a step reads: its wide search (50 frames either side of the nominal start, each
    // energy over a frame either side), the 200 ms after the chosen start, the start one stride after
    // `prev`; and with warm-up prefixes the energy near the end of the chunk the start would begin.
    const std::int64_t reach = std::max({nominal, prev_ + strideSamples_, (nominal / kFrame + 51) * kFrame}) +
                               3200 + kFrame + (allowWarmupPrefix_ ? chunkSamples_ : 0);
    // The view's length is limited to what `lengthBeyond` reports for one past `reach`. `planStep`
    // and its reads therefore see no further than this step can need.
    view_.totalSamples = view_.lengthBeyond(reach + 1);
    if (nominal >= view_.totalSamples) return std::nullopt;
    const ChunkStartDecision decision =
        view_.planStep(nominal, prev_, chunkSamples_, strideSamples_, allowWarmupPrefix_);
    // The next step searches only after the start chosen here.
    prev_ = decision.start;
    nominal_ += strideSamples_;
    return decision;
}

// Works out what chunk `index` reads from `decision`. A prefix `p` of up to `warmupPrefixSamples`,
// never more than the start, applies only to later chunks flagged for it.
std::optional<ChunkProcessor::ChunkWindow> ChunkProcessor::chunkWindow(std::int64_t index,
                                                                       const ChunkStartDecision& decision,
                                                                       const WindowRun& run) const {
    const std::int64_t n = totalSamples;
    const std::int64_t c = run.geometry.chunkSamples;
    const std::int64_t s = decision.start;
    std::int64_t p = (index >= 1 && decision.useWarmupPrefix) ? std::min(s, run.geometry.warmupPrefixSamples) : 0;
    if (run.trimTail) {
        const std::int64_t rem = std::min(n, run.speechEnd) - s;
        // When tail trimming applies to a chunk reaching the end, the prefix grows to the chunk
        // length minus the remaining speech, frame-floored and at most the frame-floored start.
        // For example, c 48000 and rem 16000 give up to 32000, so the read still spans about c
        // samples.
        if (s >= 1 && s + std::max(c - p, kFrame) >= n && rem >= 1) {
            const std::int64_t t = (c - rem) / kFrame * kFrame;
            if (t >= 1) p = std::max(p, std::min(t, floorToFrame(s)));
        }
    }
    // The prefix comes out of the chunk's own length, so readStart to end stays about c samples
    // when p covers the context.
    const std::int64_t length = std::max(c - p, kFrame);
    const std::int64_t nominalEnd = s + length;
    const std::int64_t end = std::min(nominalEnd, n);
    if (s >= end) return std::nullopt;
    // Only a chunk whose nominal end reaches n has its read cut at `speechEnd`; a chunk left empty
    // by that cut yields nothing.
    const std::int64_t readEnd = (run.trimTail && nominalEnd >= n) ? std::min(run.speechEnd, end) : end;
    if (s >= readEnd) return std::nullopt;
    ChunkWindow window;
    // Mel left context is added only for a chunk after the first that has no prefix.
    window.leftContextSamples = (p < 1 && index != 0) ? run.geometry.contextSamples : 0;
    window.readStart = std::max<std::int64_t>(s - std::max(window.leftContextSamples, p), 0);
    window.readEnd = readEnd;
    window.chunkStartSample = window.readStart + window.leftContextSamples;
    // This records the frame at which the prefix ends and the chunk proper begins.
    if (p >= 1) window.prefixEndFrame = s / kFrame;
    // This uses the nominal end, so a chunk trimmed short is still marked last.
    window.isLastChunk = nominalEnd >= n;
    window.end = end;
    return window;
}

}  // namespace sonaric
