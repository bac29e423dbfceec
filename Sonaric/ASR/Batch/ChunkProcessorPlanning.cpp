// Where the chunks of a recording start and what each one reads: the stride, the geometry, the
// energy-guided start planner and the window rule.

#include "Sonaric/ASR/Batch/ChunkProcessor.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <string>

#include "Platform/Concurrency/Task.hpp"
#include "Sonaric/ASR/Batch/ChunkProcessorDetail.hpp"
#include "Sonaric/ASR/Shared/ASRConstants.hpp"

namespace sonaric {

using namespace chunk_detail;

std::int64_t ChunkProcessor::chunkStride(std::int64_t chunkSamples) const {
    const auto wanted = static_cast<std::int64_t>(overlapSeconds * 16000.0);
    std::int64_t overlap = std::min(chunkSamples / 2, wanted);
    overlap = overlap / kFrame * kFrame;
    std::int64_t stride = chunkSamples - overlap;
    if (stride <= kFrame) stride = kFrame;
    return floorToFrame(stride);
}

ChunkProcessor::Geometry ChunkProcessor::chunkGeometry(bool melContext,
                                                       std::optional<AsrModelVersion> modelVersion) const {
    Geometry geometry;
    geometry.contextSamples = melContext ? melContextSamples : 0;
    std::int64_t raw = kWindow - geometry.contextSamples - ASRConstants::melHopSize;
    if (raw <= kFrame) raw = kFrame;
    geometry.chunkSamples = floorToFrame(raw);
    geometry.warmupPrefixSamples = (!melContext && inV3Family(modelVersion)) ? noMelWarmupPrefixFrames * kFrame : 0;
    geometry.strideSamples = chunkStride(geometry.chunkSamples);
    return geometry;
}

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
    return sum / static_cast<double>(to - from);
}

std::int64_t ChunkProcessor::speechEndSample() const {
    if (totalSamples < 1) return totalSamples;
    for (std::int64_t end = totalSamples; end > 0; end -= kFrame) {
        const std::int64_t begin = std::max<std::int64_t>(end - kFrame, 0);
        platform::Task<>::checkCancellation();
        if (std::sqrt(meanSquare(begin, end)) >= 0.0005) return end;
    }
    return totalSamples;
}

std::vector<ChunkProcessor::ChunkStartDecision> ChunkProcessor::uniformChunkStarts(std::int64_t strideSamples) const {
    if (strideSamples < 1) return {{0, false}};
    std::vector<ChunkStartDecision> plan;
    StartPlanner planner(*this, 0, strideSamples, false, false);
    while (const auto decision = planner.next()) plan.push_back(*decision);
    return plan;
}

float ChunkProcessor::meanEnergy(std::int64_t centre, std::int64_t halfWidth) const {
    return static_cast<float>(
        meanSquare(std::max<std::int64_t>(centre - halfWidth, 0), std::min(centre + halfWidth, totalSamples)));
}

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

ChunkProcessor::ChunkStartDecision ChunkProcessor::planStep(std::int64_t nominal, std::int64_t prev,
                                                             std::int64_t chunkSamples, std::int64_t strideSamples,
                                                             bool allowWarmupPrefix) const {
    const std::int64_t n = totalSamples;
    const std::int64_t c = chunkSamples;
    const std::int64_t s = std::max<std::int64_t>(strideSamples, 1);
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
        std::vector<double> energies;
        for (std::int64_t f = std::max<std::int64_t>(v - reach, 1); f <= std::min(v + reach, lastFrame); ++f) {
            const std::int64_t q = f * kFrame;
            if (q <= prev || q > latest) continue;
            platform::Task<>::checkCancellation();
            const double energy = meanSquare(std::max<std::int64_t>(q - kFrame, 0), std::min(q + kFrame, n));
            if (!result.any || energy < result.best) {
                result.best = energy;
                result.bestStart = q;
            }
            result.any = true;
            energies.push_back(energy);
        }
        if (!energies.empty()) {
            std::sort(energies.begin(), energies.end());
            result.median = energies[energies.size() / 2];
        }
        return result;
    };
    const auto clear = [](const Search& r, double factor) {
        return r.median > 0 ? r.best <= factor * r.median : r.best <= 0;
    };
    const std::int64_t v = nominal / kFrame;
    const std::int64_t low = prev + kFrame;
    const std::int64_t latest = prev + c - 7680;
    const std::int64_t fallback = std::min(latest, std::max(low, v * kFrame));
    std::int64_t chosen = fallback;
    bool flag = false;
    const Search wide = search(v, 50, latest, fallback);
    if (wide.any && clear(wide, 0.05)) {
        chosen = wide.bestStart;
        if (allowWarmupPrefix) {
            flag = soundFollows(wide.bestStart);
            const std::int64_t e = wide.bestStart + c - 7680;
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

ChunkProcessor::StartPlanner::StartPlanner(const ChunkProcessor& processor, std::int64_t chunkSamples,
                                           std::int64_t strideSamples, bool energyGuided, bool allowWarmupPrefix)
    : view_(processor),
      chunkSamples_(chunkSamples),
      strideSamples_(energyGuided ? std::max<std::int64_t>(strideSamples, 1) : strideSamples),
      energyGuided_(energyGuided),
      allowWarmupPrefix_(allowWarmupPrefix) {}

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
    view_.totalSamples = view_.lengthBeyond(reach + 1);
    if (nominal >= view_.totalSamples) return std::nullopt;
    const ChunkStartDecision decision =
        view_.planStep(nominal, prev_, chunkSamples_, strideSamples_, allowWarmupPrefix_);
    prev_ = decision.start;
    nominal_ += strideSamples_;
    return decision;
}

std::optional<ChunkProcessor::ChunkWindow> ChunkProcessor::chunkWindow(std::int64_t index,
                                                                       const ChunkStartDecision& decision,
                                                                       const WindowRun& run) const {
    const std::int64_t n = totalSamples;
    const std::int64_t c = run.geometry.chunkSamples;
    const std::int64_t s = decision.start;
    std::int64_t p = (index >= 1 && decision.useWarmupPrefix) ? std::min(s, run.geometry.warmupPrefixSamples) : 0;
    if (run.trimTail) {
        const std::int64_t rem = std::min(n, run.speechEnd) - s;
        if (s >= 1 && s + std::max(c - p, kFrame) >= n && rem >= 1) {
            const std::int64_t t = (c - rem) / kFrame * kFrame;
            if (t >= 1) p = std::max(p, std::min(t, floorToFrame(s)));
        }
    }
    const std::int64_t length = std::max(c - p, kFrame);
    const std::int64_t nominalEnd = s + length;
    const std::int64_t end = std::min(nominalEnd, n);
    if (s >= end) return std::nullopt;
    const std::int64_t readEnd = (run.trimTail && nominalEnd >= n) ? std::min(run.speechEnd, end) : end;
    if (s >= readEnd) return std::nullopt;
    ChunkWindow window;
    window.leftContextSamples = (p < 1 && index != 0) ? run.geometry.contextSamples : 0;
    window.readStart = std::max<std::int64_t>(s - std::max(window.leftContextSamples, p), 0);
    window.readEnd = readEnd;
    window.chunkStartSample = window.readStart + window.leftContextSamples;
    if (p >= 1) window.prefixEndFrame = s / kFrame;
    window.isLastChunk = nominalEnd >= n;
    window.end = end;
    return window;
}

}  // namespace sonaric
