// The sequential road: chunks decoded one after another, the first few under three plans whose
// probe picks the plan for the rest.

#include "Sonaric/ASR/Batch/ChunkProcessor.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "Platform/Concurrency/Task.hpp"
#include "Platform/Foundation/NumberText.hpp"
#include "Sonaric/ASR/Batch/AsrManager.hpp"
#include "Sonaric/ASR/Batch/ChunkProcessorDetail.hpp"

namespace sonaric {

using namespace chunk_detail;

// Gives one chunk its own one-chunk window run, so it can be decoded alone at any start without
// the neighbouring chunks. Both the probe and the sequential pass use it for every chunk.
std::vector<ChunkToken> ChunkProcessor::readAndDecodeChunk(std::int64_t start, std::int64_t chunkSamples,
                                                           std::int64_t warmupPrefixSamples,
                                                           std::int64_t speechEndSample, AsrManager& manager,
                                                           std::int64_t decoderLayerCount,
                                                           std::int64_t maxWindowSamples,
                                                           std::optional<Language> language) const {
    // The window rule with the tail pulled back to the end of speech and no left context: a chunk of
    // this road reads its warm-up prefix instead. Any index past the first lets the prefix apply.
    WindowRun run;
    run.geometry.chunkSamples = chunkSamples;
    // The prefix can reach back no further than sample 0. For example, start 4000 with a requested
    // prefix of 8960 reads only 4000 samples of prefix, and start 0 reads none.
    run.geometry.warmupPrefixSamples =
        std::clamp<std::int64_t>(warmupPrefixSamples, 0, std::max<std::int64_t>(start, 0));
    run.trimTail = true;
    run.speechEnd = speechEndSample;
    const auto window = chunkWindow(1, ChunkStartDecision{start, true}, run);
    // When no window comes back, the chunk contributes no tokens rather than failing.
    if (!window) return {};
    return decodeChunk(readWindow(window->readStart, window->readEnd), decoderLayerCount, 0, window->chunkStartSample, window->isLastChunk, manager,
                       maxWindowSamples, language, window->prefixEndFrame);
}

namespace {

// The uniform plan wins when it decodes this many times plan A's tokens, agrees with A on this share of
// them and is as confident as A within the band.
constexpr float kUniformTokenRatio = 1.15f;
constexpr float kUniformAgreement = 0.75f;
constexpr float kUniformConfidenceBand = 0.03f;
// The warm-up-prefix plan wins when it keeps this share of plan A's tokens with a better confidence.
constexpr float kPrefixTokenRatioLow = 0.6f;
constexpr float kPrefixTokenRatioHigh = 0.9f;
constexpr float kPrefixConfidenceGain = 0.001f;

}  // namespace

// The uniform plan is tested first, so it wins whenever its test and the prefix test both pass.
// For example, nA=100, nC=120, agreeC=0.8, confA=0.90, confC=0.92 gives a ratio of 1.2 and a
// confidence within ±0.03, so the result is uniform. For B, nB=75 with confB=0.905 passes (ratio
// 0.75, gain above 0.001).
ChunkProcessor::ProbePlan ChunkProcessor::arbitrate(const ProbeMeasures& m) {
    if (m.nA > 0 && m.ratioCA >= kUniformTokenRatio && m.agreeC >= kUniformAgreement &&
        m.confC <= m.confA + kUniformConfidenceBand && m.confC >= m.confA - kUniformConfidenceBand)
        return uniform;
    if (m.ratioBA >= kPrefixTokenRatioLow && m.ratioBA <= kPrefixTokenRatioHigh &&
        m.confB > m.confA + kPrefixConfidenceGain)
        return withWarmupPrefixes;
    return energyGuided;
}

// Builds the one debug line that records every probe measure and, after the arrow, the decision as
// a single character.
std::string ChunkProcessor::probeLine(const ProbeMeasures& m, char decision) {
    const auto f = [](float v) { return platform::NumberText::description(v); };
    return "[dual-decode probe] A=(n=" + std::to_string(m.nA) + ", conf=" + f(m.confA) +
           ") B=(n=" + std::to_string(m.nB) + ", conf=" + f(m.confB) + ") C=(n=" + std::to_string(m.nC) +
           ", conf=" + f(m.confC) + ") B/A=" + f(m.ratioBA) + " C/A=" + f(m.ratioCA) + " C-agree=" + f(m.agreeC) +
           " -> " + std::string(1, decision);
}

// Decodes chunk 0 with plan A, then probes up to three more chunks under plans A, B and C and
// arbitrates between them. The winner's probe results are kept, and the rest of that plan's chunks
// are decoded one after another. Finally every chunk's tokens are merged into one result.
ASRResult ChunkProcessor::processWithDualDecodeArbitration(AsrManager& manager, const std::vector<AsrManager*>& workers,
                                                           std::int64_t decoderLayerCount,
                                                           std::int64_t maxWindowSamples, Clock::time_point startTime,
                                                           const ProgressHandler& progressHandler,
                                                           std::optional<Language> language) const {
    constexpr std::int64_t chunk = 239360;
    constexpr std::int64_t maxPrefix = 8960;
    const std::int64_t stride = chunkStride(chunk);
    const std::int64_t speechEnd = speechEndSample();
    const auto planA = planChunkStarts(chunk, stride, false);
    const auto planB = planChunkStarts(chunk, stride, true);
    const auto planC = uniformChunkStarts(stride);
    const auto countA = static_cast<std::int64_t>(planA.size());
    // Only one decoder is used, so chunks never run in parallel.
    AsrManager& decoder = workers.empty() ? manager : *workers.front();
    const auto decode = [&](std::int64_t start, std::int64_t prefix) {
        return readAndDecodeChunk(start, chunk, prefix, speechEnd, decoder, decoderLayerCount, maxWindowSamples,
                                  language);
    };
    const auto report = [&](std::int64_t done) {
        // Progress is measured against plan A's chunk count and capped at 1, because the chosen
        // plan may have more chunks than A.
        if (progressHandler) progressHandler(std::min(static_cast<double>(done) / static_cast<double>(countA), 1.0));
    };

    std::vector<std::vector<ChunkToken>> results;
    results.reserve(planA.size());
    // The first chunk always comes from plan A with no prefix, whatever plan wins.
    results.push_back(decode(planA[0].start, 0));
    report(1);

    // For example, 5 chunks give 3 probes, 2 chunks give 1, and a single chunk gives no probe at
    // all.
    const std::int64_t probeLimit = countA > 3 ? 3 : countA - 1;
    std::vector<std::vector<ChunkToken>> listA, listB, listC;
    float sumA = 0, sumB = 0, sumC = 0;
    const auto sum = [](const std::vector<ChunkToken>& list) {
        float total = 0;
        for (const auto& t : list) total += t.confidence;
        return total;
    };
    for (std::int64_t v = 1; v <= probeLimit; ++v) {
        platform::Task<>::checkCancellation();
        const auto index = static_cast<std::size_t>(v);
        const std::int64_t startA = planA[index].start;
        auto ra = decode(startA, 0);
        // B starts as a copy of A's result and is decoded separately only when its entry adds a
        // prefix or moves the start. This avoids decoding the same window twice.
        std::vector<ChunkToken> rb = ra;
        if (index < planB.size()) {
            const auto& e = planB[index];
            // The prefix is capped both by maxPrefix and by the chunk's start.
            const std::int64_t w = e.useWarmupPrefix ? std::min(e.start, maxPrefix) : 0;
            if (w != 0 || e.start != startA) rb = decode(e.start, w);
        }
        std::vector<ChunkToken> rc = ra;
        // C reuses A's result when it starts at the same sample or has no chunk at this index.
        if (index < planC.size() && planC[index].start != startA) rc = decode(planC[index].start, 0);
        sumA += sum(ra);
        sumB += sum(rb);
        sumC += sum(rc);
        listA.push_back(std::move(ra));
        listB.push_back(std::move(rb));
        listC.push_back(std::move(rc));
    }

    ProbeMeasures m;
    const auto count = [](const std::vector<std::vector<ChunkToken>>& lists) {
        std::int64_t total = 0;
        for (const auto& l : lists) total += static_cast<std::int64_t>(l.size());
        return total;
    };
    m.nA = count(listA);
    m.nB = count(listB);
    m.nC = count(listC);
    // A plan with no tokens gets a mean of minus infinity, so it can never beat A on confidence.
    constexpr float minusInfinity = -std::numeric_limits<float>::infinity();
    m.confA = m.nA > 0 ? sumA / static_cast<float>(m.nA) : minusInfinity;
    m.confB = m.nB > 0 ? sumB / static_cast<float>(m.nB) : minusInfinity;
    m.confC = m.nC > 0 ? sumC / static_cast<float>(m.nC) : minusInfinity;
    if (m.nA > 0) {
        m.ratioBA = static_cast<float>(m.nB) / static_cast<float>(m.nA);
        m.ratioCA = static_cast<float>(m.nC) / static_cast<float>(m.nA);
        // Two tokens count as the same when their timestamps differ by at most half the overlap,
        // measured in frames.
        const std::int64_t tolerance = static_cast<std::int64_t>(overlapSeconds / kFrameSeconds) / 2;
        std::int64_t agreeing = 0;
        // Each A token counts once (the break stops the search) if a C token of the same chunk has
        // the same id within the tolerance. This keeps agreeC between 0 and 1.
        for (std::size_t j = 0; j < listA.size(); ++j) {
            for (const ChunkToken& a : listA[j]) {
                for (const ChunkToken& c : listC[j]) {
                    if (c.token == a.token && std::abs(c.timestamp - a.timestamp) <= tolerance) {
                        ++agreeing;
                        break;
                    }
                }
            }
        }
        m.agreeC = static_cast<float>(agreeing) / static_cast<float>(m.nA);
    }
    const ProbePlan decision = arbitrate(m);
    logger.debug(probeLine(m, decision));

    // The chosen probe lists follow chunk 0, so the order of results matches the plan's chunk
    // order.
    auto& chosenList = decision == withWarmupPrefixes ? listB : decision == uniform ? listC : listA;
    for (auto& list : chosenList) results.push_back(std::move(list));
    const auto& plan = decision == withWarmupPrefixes ? planB : decision == uniform ? planC : planA;
    if (probeLimit > 0) report(probeLimit + 1);
    // The loop continues at the chosen plan's own indices. A plan shorter or longer than A simply
    // ends earlier or later.
    for (std::int64_t k = probeLimit + 1; k < static_cast<std::int64_t>(plan.size()); ++k) {
        platform::Task<>::checkCancellation();
        const auto& entry = plan[static_cast<std::size_t>(k)];
        // Only the prefix plan applies warm-up prefixes past the probe; plans A and C decode from
        // the bare start.
        const std::int64_t w =
            (decision == withWarmupPrefixes && entry.useWarmupPrefix) ? std::min(entry.start, maxPrefix) : 0;
        results.push_back(decode(entry.start, w));
        report(k + 1);
    }

    std::vector<ChunkToken> merged;
    // A single chunk needs no merging, only sorting, and skips the word merge.
    if (results.size() == 1) {
        merged = std::move(results.front());
        if (merged.size() > 1) sortChunkTokensInPlace(merged);
    } else {
        const TokenVocabulary vocabulary = manager.vocabulary();
        const auto wordStarts = wordStartTokenIds(vocabulary);
        const auto groups = caseInsensitivePieceGroups(vocabulary);
        merged = std::move(results.front());
        // Chunks are folded in order, each merged into everything merged before it.
        for (std::size_t k = 1; k < results.size(); ++k)
            merged = mergeChunkTokens(merged, results[k], wordStarts, groups);
        if (merged.size() > 1) sortChunkTokensInPlace(merged);
        // Word merging runs on the sorted tokens, after all chunks are joined.
        merged = mergeChunkWords(merged, vocabulary);
    }
    return finish(manager, merged, startTime);
}

}  // namespace sonaric
