#include "Sonaric/ASR/Batch/ChunkProcessor.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <deque>
#include <limits>
#include <string>
#include <type_traits>
#include <unordered_map>

#include "Platform/Concurrency/Task.hpp"
#include "Platform/Concurrency/TaskGroup.hpp"
#include "Platform/Foundation/CharacterSet.hpp"
#include "Platform/Foundation/NumberText.hpp"
#include "Platform/Foundation/Unicode.hpp"
#include "Sonaric/ASR/Batch/AsrManager.hpp"
#include "Sonaric/ASR/Shared/ASRConstants.hpp"
#include "Sonaric/ASR/Shared/ASRError.hpp"
#include "Sonaric/ASR/Streaming/TokenSequenceAlignment.hpp"
#include "Sonaric/Core/Audio/AudioSampleSource.hpp"

namespace sonaric {

namespace {

constexpr std::int64_t kFrame = ASRConstants::samplesPerEncoderFrame;
constexpr std::int64_t kWindow = ASRConstants::maxModelSamples;
constexpr double kFrameSeconds = ASRConstants::secondsPerEncoderFrame;

std::int64_t floorToFrame(std::int64_t samples) {
    return samples / kFrame * kFrame;
}

bool inV3Family(std::optional<AsrModelVersion> version) {
    return version && isV3Family(*version);
}

bool startsWord(std::string_view piece) {
    return piece.starts_with(ASRConstants::sentencePieceWordBoundary) || piece.starts_with(" ");
}

}  // namespace

ChunkProcessor ChunkProcessor::make(const AudioSampleSource& source) {
    ChunkProcessor processor;
    processor.sampleSource = &source;
    processor.totalSamples = source.sampleCount();
    return processor;
}

ChunkProcessor ChunkProcessor::forMerging() {
    return ChunkProcessor{};
}

void ChunkProcessor::read(float* destination, std::int64_t offset, std::int64_t count) const {
    std::fill(destination, destination + count, 0.0f);
    if (sampleSource != nullptr) sampleSource->copySamples(destination, offset, count);
}

// ----- Geometry and planning -----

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
    std::vector<float> block(static_cast<std::size_t>(to - from));
    read(block.data(), from, to - from);
    double sum = 0;
    for (const float v : block) sum += static_cast<double>(v) * v;
    return sum / static_cast<double>(block.size());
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
    std::vector<ChunkStartDecision> plan{{0, false}};
    if (strideSamples < 1) return plan;
    for (std::int64_t start = strideSamples; start < totalSamples; start += strideSamples)
        plan.push_back({start, false});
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

std::vector<ChunkProcessor::ChunkStartDecision> ChunkProcessor::planChunkStarts(std::int64_t chunkSamples,
                                                                                std::int64_t strideSamples,
                                                                                bool allowWarmupPrefix) const {
    const std::int64_t n = totalSamples;
    const std::int64_t c = chunkSamples;
    const std::int64_t s = std::max<std::int64_t>(strideSamples, 1);
    const std::int64_t lastFrame = n >= 1 ? (n - 1) / kFrame : -1;
    std::vector<ChunkStartDecision> plan{{0, false}};
    std::int64_t prev = 0;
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
    for (std::int64_t nominal = s; nominal < n; nominal += s) {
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
        plan.push_back({chosen, flag});
        prev = chosen;
    }
    return plan;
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

// ----- Decoding -----

std::vector<ChunkToken> ChunkProcessor::zipChunkTokens(const std::vector<std::int64_t>& ids,
                                                       const std::vector<std::int64_t>& frames,
                                                       const std::vector<float>& confidences,
                                                       const std::vector<std::int64_t>& durations) {
    const std::size_t count = std::min({ids.size(), frames.size(), confidences.size(), durations.size()});
    std::vector<ChunkToken> tokens;
    tokens.reserve(count);
    for (std::size_t i = 0; i < count; ++i) tokens.push_back({ids[i], frames[i], confidences[i], durations[i]});
    return tokens;
}

std::vector<ChunkToken> ChunkProcessor::decodeWindow(std::vector<float> samples, std::int64_t decoderLayerCount,
                                                     std::int64_t leftContextSamples, std::int64_t frameOriginSample,
                                                     bool isLastChunk, AsrManager& manager,
                                                     std::int64_t maxWindowSamples, std::optional<Language> language,
                                                     std::optional<std::int64_t> prefixEndFrame,
                                                     bool misalignedIsError) {
    TdtDecoderState state = TdtDecoderState::make(decoderLayerCount);
    const auto n = static_cast<std::int64_t>(samples.size());
    if (n == 0) return {};
    if (n < maxWindowSamples) samples.resize(static_cast<std::size_t>(maxWindowSamples), 0.0f);
    AsrManager::WindowOptions options;
    options.originalLength = n;
    options.actualFrames =
        static_cast<std::int64_t>(std::ceil(static_cast<double>(n - leftContextSamples) / static_cast<double>(kFrame)));
    options.contextFrameAdjustment = leftContextSamples / kFrame;
    options.isLastChunk = isLastChunk;
    options.globalFrameOffset = frameOriginSample / kFrame;
    options.language = language;
    options.suppressBeforeFrame = prefixEndFrame;
    if (prefixEndFrame) options.startFrameOverride = 0;
    const AsrManager::WindowResult result = manager.runWindowInferenceWithRecovery(samples, state, options);
    const TdtHypothesis& h = result.hypothesis;
    if (h.ySequence.empty() || result.encoderSequenceLength == 0) return {};
    if (h.ySequence.size() != h.timestamps.size() || h.ySequence.size() != h.tokenConfidences.size()) {
        if (!misalignedIsError) return {};
        throw ASRError::processingFailed("Token, timestamp, and confidence arrays are misaligned");
    }
    std::vector<std::int64_t> durations = h.tokenDurations;
    if (durations.size() != h.ySequence.size()) durations.assign(h.ySequence.size(), 0);
    return zipChunkTokens(h.ySequence, h.timestamps, h.tokenConfidences, durations);
}

std::vector<ChunkToken> ChunkProcessor::decodeChunk(std::vector<float> samples, std::int64_t decoderLayerCount,
                                                    std::int64_t leftContextSamples, std::int64_t chunkStartSample,
                                                    bool isLastChunk, AsrManager& manager,
                                                    std::int64_t maxWindowSamples, std::optional<Language> language,
                                                    std::optional<std::int64_t> prefixEndFrame) {
    return decodeWindow(std::move(samples), decoderLayerCount, leftContextSamples, chunkStartSample, isLastChunk,
                        manager, maxWindowSamples, language, prefixEndFrame, true);
}

std::optional<ChunkProcessor::WorkerPool> ChunkProcessor::makeWorkerPool(AsrManager& manager, std::int64_t size) const {
    if (size < 1) return std::nullopt;
    WorkerPool pool;
    pool.workers.push_back(&manager);
    if (size == 1) return pool;
    for (std::int64_t k = 1; k < size; ++k) {
        const auto models = manager.asrModels();
        if (!models) return std::nullopt;
        pool.owned.push_back(std::make_unique<AsrManager>(manager.config(), *models));
        pool.workers.push_back(pool.owned.back().get());
    }
    logger.debug("ChunkProcessor using worker pool of size " + std::to_string(pool.workers.size()));
    return pool;
}

// ----- The run -----

ASRResult ChunkProcessor::process(AsrManager& manager, Clock::time_point startTime,
                                  const ProgressHandler& progressHandler, std::optional<Language> language) const {
    const std::int64_t size = std::max<std::int64_t>(manager.config().parallelChunkConcurrency, 1);
    std::optional<WorkerPool> pool = makeWorkerPool(manager, size);
    if (!pool || pool->workers.empty()) pool = WorkerPool{{&manager}, {}};
    const std::int64_t layers = manager.decoderLayerCount();
    const bool melContext = manager.usesMelChunkContext();
    const auto models = manager.asrModels();
    const std::optional<AsrModelVersion> version = models ? std::optional(models->version()) : std::nullopt;

    if (manager.config().dualDecodeArbitration && !melContext && inV3Family(version))
        return processWithDualDecodeArbitration(manager, pool->workers, layers, kWindow, startTime, progressHandler,
                                                language);

    WindowRun run;
    run.geometry = chunkGeometry(melContext, version);
    const bool planned = (models && !melContext && inV3Family(version)) || run.geometry.warmupPrefixSamples >= 1;
    const auto plan = planned ? planChunkStarts(run.geometry.chunkSamples, run.geometry.strideSamples,
                                                run.geometry.warmupPrefixSamples >= 1)
                              : uniformChunkStarts(run.geometry.strideSamples);
    run.trimTail = inV3Family(version) || (version && *version == AsrModelVersion::tdtJa);
    run.speechEnd = run.trimTail ? speechEndSample() : totalSamples;
    // The seam-gap repair's speech level reads the whole recording once; it is measured while the
    // chunks decode (the group cancels and awaits it when the run fails).
    platform::TaskGroup<float> level;
    if (manager.config().seamGapRepair && plan.size() >= 2) level.addTask([this] { return seamGapSpeechThreshold(); });
    const auto chunks = schedule(pool->workers, layers, plan, run, progressHandler, language);
    ASRResult result = assemble(manager, pool->workers, layers, chunks, startTime, language, [&] {
        const auto measured = level.next();
        return measured ? *measured : seamGapSpeechThreshold();
    });
    level.cancelAll();  // not asked for: nothing to repair
    return result;
}

std::vector<std::optional<std::vector<ChunkToken>>> ChunkProcessor::schedule(
    const std::vector<AsrManager*>& workers, std::int64_t layers, const std::vector<ChunkStartDecision>& plan,
    const WindowRun& run, const ProgressHandler& progressHandler, std::optional<Language> language) const {
    std::vector<std::optional<std::vector<ChunkToken>>> results;
    if (plan.empty() || plan.front().start >= totalSamples) return results;
    return platform::withTaskGroup<TaskResult>(
        [&](platform::TaskGroup<TaskResult>& group) -> std::vector<std::optional<std::vector<ChunkToken>>> {
            std::deque<std::int64_t> available;
            for (std::size_t w = 0; w < workers.size(); ++w) available.push_back(static_cast<std::int64_t>(w));
            std::int64_t inFlight = 0;
            const auto record = [&](TaskResult done) {
                results[static_cast<std::size_t>(done.index)] = std::move(done.tokens);
                available.push_back(done.workerIndex);
                --inFlight;
            };
            const auto collectNext = [&] {
                if (inFlight < 1) return;
                if (auto done = group.next()) record(std::move(*done));
            };
            try {
                ChunkStartDecision decision = plan.front();
                for (std::int64_t i = 0;; ++i) {
                    platform::Task<>::checkCancellation();
                    const auto window = chunkWindow(i, decision, run);
                    if (!window) break;
                    if (available.empty()) collectNext();
                    if (available.empty()) available.push_back(0);
                    const std::int64_t workerIndex = available.front();
                    available.pop_front();
                    results.emplace_back();
                    AsrManager* worker = workers[static_cast<std::size_t>(workerIndex)];
                    // A chunk reads its own samples on its worker: the planner only hands out windows, so
                    // a worker that frees up starts at once instead of waiting for the next chunk's copy,
                    // and the copies run side by side.
                    group.addTask([this, w = *window, worker, workerIndex, layers, language, i]() {
                        std::vector<float> samples(static_cast<std::size_t>(w.readEnd - w.readStart));
                        read(samples.data(), w.readStart, w.readEnd - w.readStart);
                        return TaskResult{
                            i,
                            decodeChunk(std::move(samples), layers, w.leftContextSamples, w.chunkStartSample,
                                        w.isLastChunk, *worker, kWindow, language, w.prefixEndFrame),
                            workerIndex};
                    });
                    ++inFlight;
                    if (progressHandler && !window->isLastChunk) {
                        double fraction = static_cast<double>(window->end) / static_cast<double>(totalSamples);
                        if (std::isnan(fraction) || fraction < 0) fraction = 0;
                        progressHandler(std::min(fraction, 1.0));
                    }
                    if (window->isLastChunk) break;
                    const auto next = static_cast<std::size_t>(i + 1);
                    decision = next < plan.size()
                                   ? plan[next]
                                   : ChunkStartDecision{decision.start + run.geometry.strideSamples, false};
                    if (available.empty() && inFlight >= 1) collectNext();
                    if (decision.start >= totalSamples) break;
                }
                while (inFlight >= 1) {
                    platform::Task<>::checkCancellation();
                    auto done = group.next();
                    if (!done) break;
                    record(std::move(*done));
                }
            } catch (...) {
                group.cancelAll();
                try {
                    while (group.next()) {
                    }
                } catch (...) {
                }
                throw;
            }
            return results;
        });
}

ASRResult ChunkProcessor::assemble(AsrManager& manager, const std::vector<AsrManager*>& workers, std::int64_t layers,
                                   const std::vector<std::optional<std::vector<ChunkToken>>>& chunks,
                                   Clock::time_point startTime, std::optional<Language> language,
                                   const std::function<float()>& speechLevel) const {
    std::vector<std::vector<ChunkToken>> lists;
    for (const auto& chunk : chunks)
        if (chunk) lists.push_back(*chunk);
    std::vector<ChunkToken> merged;
    if (lists.size() == 1) {
        merged = enforceMonotonicTimestamps(lists.front());
    } else if (lists.size() > 1) {
        const TokenVocabulary vocabulary = manager.vocabulary();
        const auto wordStarts = wordStartTokenIds(vocabulary);
        const auto groups = caseInsensitivePieceGroups(vocabulary);
        merged = lists.front();
        for (std::size_t k = 1; k < lists.size(); ++k) merged = mergeChunkTokens(merged, lists[k], wordStarts, groups);
        merged = mergeChunkWords(enforceMonotonicTimestamps(std::move(merged)), vocabulary);
        if (merged.size() > 1 && manager.config().seamGapRepair) {
            merged = repairSeamGaps(std::move(merged), workers, layers, manager.config().seamGapRepairMinGapSeconds,
                                    wordStarts, vocabulary, language, kWindow, speechLevel());
        }
    }
    return finish(manager, merged, startTime);
}

ASRResult ChunkProcessor::finish(AsrManager& manager, const std::vector<ChunkToken>& merged,
                                 Clock::time_point startTime) const {
    std::vector<std::int64_t> ids, frames, durations;
    std::vector<float> confidences;
    for (const ChunkToken& t : merged) {
        ids.push_back(t.token);
        frames.push_back(t.timestamp);
        confidences.push_back(t.confidence);
        durations.push_back(t.duration);
    }
    ASRResult result;
    result.processingTime = std::chrono::duration<double>(Clock::now() - startTime).count();
    result.text = manager.convertTokensToText(ids);
    result.tokenTimings = manager.createTokenTimings(ids, frames, confidences, durations);
    const bool empty = platform::trimming(result.text, platform::CharacterSet::whitespacesAndNewlines()).empty();
    result.confidence = manager.calculateConfidence(static_cast<std::int64_t>(ids.size()), empty, confidences);
    result.duration = static_cast<double>(totalSamples) / static_cast<double>(manager.config().sampleRate);
    return result;
}

// ----- The sequential road -----

std::vector<ChunkToken> ChunkProcessor::readAndDecodeChunk(std::int64_t start, std::int64_t chunkSamples,
                                                           std::int64_t warmupPrefixSamples,
                                                           std::int64_t speechEndSample, AsrManager& manager,
                                                           std::int64_t decoderLayerCount,
                                                           std::int64_t maxWindowSamples,
                                                           std::optional<Language> language) const {
    const std::int64_t n = totalSamples;
    const std::int64_t c = chunkSamples;
    const std::int64_t s = start;
    std::int64_t p = warmupPrefixSamples;
    const std::int64_t rem = std::min(n, speechEndSample) - s;
    if (s + std::max(c - p, kFrame) >= n && s >= 1 && rem >= 1) {
        const std::int64_t t = (c - rem) / kFrame;
        if (t >= 1) p = std::max(p, std::min(t * kFrame, floorToFrame(s)));
    }
    p = std::clamp<std::int64_t>(p, 0, std::max<std::int64_t>(s, 0));
    const std::int64_t nominalEnd = s + std::max(c - p, kFrame);
    const std::int64_t end = nominalEnd < n ? nominalEnd : std::min(speechEndSample, n);
    if (s >= std::min(nominalEnd, n) || s >= end) return {};
    const std::int64_t readStart = s - p;
    std::vector<float> samples(static_cast<std::size_t>(end - readStart));
    read(samples.data(), readStart, end - readStart);
    std::optional<std::int64_t> prefixEndFrame;
    if (p >= 1) prefixEndFrame = s / kFrame;
    return decodeChunk(std::move(samples), decoderLayerCount, 0, p < 1 ? s : readStart, nominalEnd >= n, manager,
                       maxWindowSamples, language, prefixEndFrame);
}

char ChunkProcessor::arbitrate(const ProbeMeasures& m) {
    if (m.nA > 0 && m.ratioCA >= 1.15f && m.agreeC >= 0.75f && m.confC <= m.confA + 0.03f && m.confC >= m.confA - 0.03f)
        return 'C';
    if (m.ratioBA >= 0.6f && m.ratioBA <= 0.9f && m.confB > m.confA + 0.001f) return 'B';
    return 'A';
}

std::string ChunkProcessor::probeLine(const ProbeMeasures& m, char decision) {
    const auto f = [](float v) { return platform::NumberText::description(v); };
    return "[dual-decode probe] A=(n=" + std::to_string(m.nA) + ", conf=" + f(m.confA) +
           ") B=(n=" + std::to_string(m.nB) + ", conf=" + f(m.confB) + ") C=(n=" + std::to_string(m.nC) +
           ", conf=" + f(m.confC) + ") B/A=" + f(m.ratioBA) + " C/A=" + f(m.ratioCA) + " C-agree=" + f(m.agreeC) +
           " -> " + std::string(1, decision);
}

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
    AsrManager& decoder = workers.empty() ? manager : *workers.front();
    const auto decode = [&](std::int64_t start, std::int64_t prefix) {
        return readAndDecodeChunk(start, chunk, prefix, speechEnd, decoder, decoderLayerCount, maxWindowSamples,
                                  language);
    };
    const auto report = [&](std::int64_t done) {
        if (progressHandler) progressHandler(std::min(static_cast<double>(done) / static_cast<double>(countA), 1.0));
    };

    std::vector<std::vector<ChunkToken>> results;
    results.reserve(planA.size());
    results.push_back(decode(planA[0].start, 0));
    report(1);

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
        std::vector<ChunkToken> rb = ra;
        if (index < planB.size()) {
            const auto& e = planB[index];
            const std::int64_t w = e.useWarmupPrefix ? std::min(e.start, maxPrefix) : 0;
            if (w != 0 || e.start != startA) rb = decode(e.start, w);
        }
        std::vector<ChunkToken> rc = ra;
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
    constexpr float minusInfinity = -std::numeric_limits<float>::infinity();
    m.confA = m.nA > 0 ? sumA / static_cast<float>(m.nA) : minusInfinity;
    m.confB = m.nB > 0 ? sumB / static_cast<float>(m.nB) : minusInfinity;
    m.confC = m.nC > 0 ? sumC / static_cast<float>(m.nC) : minusInfinity;
    if (m.nA > 0) {
        m.ratioBA = static_cast<float>(m.nB) / static_cast<float>(m.nA);
        m.ratioCA = static_cast<float>(m.nC) / static_cast<float>(m.nA);
        const std::int64_t tolerance = static_cast<std::int64_t>(overlapSeconds / kFrameSeconds) / 2;
        std::int64_t agreeing = 0;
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
    const char decision = arbitrate(m);
    logger.debug(probeLine(m, decision));

    auto& chosenList = decision == 'B' ? listB : decision == 'C' ? listC : listA;
    for (auto& list : chosenList) results.push_back(std::move(list));
    const auto& plan = decision == 'B' ? planB : decision == 'C' ? planC : planA;
    if (probeLimit > 0) report(probeLimit + 1);
    for (std::int64_t k = probeLimit + 1; k < static_cast<std::int64_t>(plan.size()); ++k) {
        platform::Task<>::checkCancellation();
        const auto& entry = plan[static_cast<std::size_t>(k)];
        const std::int64_t w = (decision == 'B' && entry.useWarmupPrefix) ? std::min(entry.start, maxPrefix) : 0;
        results.push_back(decode(entry.start, w));
        report(k + 1);
    }

    std::vector<ChunkToken> merged;
    if (results.size() == 1) {
        merged = std::move(results.front());
        if (merged.size() > 1) sortChunkTokensInPlace(merged);
    } else {
        const TokenVocabulary vocabulary = manager.vocabulary();
        const auto wordStarts = wordStartTokenIds(vocabulary);
        const auto groups = caseInsensitivePieceGroups(vocabulary);
        merged = std::move(results.front());
        for (std::size_t k = 1; k < results.size(); ++k)
            merged = mergeChunkTokens(merged, results[k], wordStarts, groups);
        if (merged.size() > 1) sortChunkTokensInPlace(merged);
        merged = mergeChunkWords(merged, vocabulary);
    }
    return finish(manager, merged, startTime);
}

// ----- Seam-gap repair -----

float ChunkProcessor::seamGapSpeechThreshold() const {
    std::vector<float> levels;
    std::vector<float> block(static_cast<std::size_t>(kFrame));
    for (std::int64_t start = 0; start + kFrame <= totalSamples; start += kFrame) {
        if (start % (kFrame * 1024) == 0) platform::Task<>::checkCancellation();
        read(block.data(), start, kFrame);
        float sum = 0;
        for (const float v : block) sum += v * v;
        if (sum == 0) continue;
        levels.push_back(std::sqrt(sum / static_cast<float>(kFrame)));
    }
    if (levels.empty()) return 0.008f;
    std::sort(levels.begin(), levels.end());
    const std::size_t index =
        std::min(levels.size() - 1, static_cast<std::size_t>(static_cast<double>(levels.size()) * 0.75));
    return std::min(std::max(levels[index] * 0.3f, 0.0005f), 0.008f);
}

double ChunkProcessor::speechSeconds(std::int64_t from, std::int64_t to, float threshold) const {
    std::int64_t count = 0;
    std::vector<float> block(static_cast<std::size_t>(kFrame));
    for (std::int64_t start = std::max<std::int64_t>(from, 0); start + kFrame <= to; start += kFrame) {
        read(block.data(), start, kFrame);
        float sum = 0;
        for (const float v : block) sum += v * v;
        if (std::sqrt(sum / static_cast<float>(kFrame)) > threshold) ++count;
    }
    return static_cast<double>(count) * kFrameSeconds;
}

std::vector<ChunkToken> ChunkProcessor::repairSeamGaps(std::vector<ChunkToken> tokens, AsrManager& manager,
                                                       std::int64_t decoderLayerCount, double minGapSeconds,
                                                       const WordStartIds& wordStartTokenIds,
                                                       const TokenVocabulary& vocabulary,
                                                       std::optional<Language> language, std::int64_t maxWindowSamples,
                                                       std::optional<float> threshold) const {
    return repairSeamGaps(std::move(tokens), std::vector<AsrManager*>{&manager}, decoderLayerCount, minGapSeconds,
                          wordStartTokenIds, vocabulary, language, maxWindowSamples, threshold);
}

namespace {

// Runs job(j, worker) for every j in [0, count) on `workers`, each worker taking one job at a time,
// and returns the results in job order. One worker or one job runs on the calling thread.
template <typename Job>
auto runJobsOnWorkers(const std::vector<AsrManager*>& workers, std::size_t count, const Job& job) {
    using Result = std::invoke_result_t<const Job&, std::size_t, AsrManager&>;
    std::vector<Result> results(count);
    const std::size_t used = std::min(workers.size(), count);
    if (used <= 1) {
        for (std::size_t j = 0; j < count; ++j) results[j] = job(j, *workers.front());
        return results;
    }
    std::atomic<std::size_t> nextJob{0};
    platform::withTaskGroup<void>([&](platform::TaskGroup<void>& group) {
        for (std::size_t w = 0; w < used; ++w)
            group.addTask([&, worker = workers[w]] {
                for (std::size_t j = nextJob++; j < count; j = nextJob++) {
                    platform::Task<>::checkCancellation();
                    results[j] = job(j, *worker);
                }
            });
        group.waitForAll();
    });
    return results;
}

}  // namespace

std::vector<ChunkToken> ChunkProcessor::repairSeamGaps(std::vector<ChunkToken> tokens,
                                                       const std::vector<AsrManager*>& workers,
                                                       std::int64_t decoderLayerCount, double minGapSeconds,
                                                       const WordStartIds& wordStartTokenIds,
                                                       const TokenVocabulary& vocabulary,
                                                       std::optional<Language> language, std::int64_t maxWindowSamples,
                                                       std::optional<float> threshold) const {
    const float level = threshold ? *threshold : seamGapSpeechThreshold();
    const std::int64_t minGapFrames =
        std::max<std::int64_t>(static_cast<std::int64_t>(minGapSeconds / kFrameSeconds), 2);
    const std::int64_t windowSamples = std::max(floorToFrame(maxWindowSamples - ASRConstants::melHopSize), kFrame);
    const auto piece = [&](std::int64_t id) -> const std::string* {
        const auto found = vocabulary.find(id);
        return found == vocabulary.end() ? nullptr : &found->second;
    };
    // Punctuation-only pieces are stepped over; an unknown or empty piece stops the step.
    const auto steppable = [&](std::int64_t id) {
        const std::string* text = piece(id);
        return text != nullptr && !text->empty() && !containsWordCharacter(*text);
    };
    const auto sameWord = [&](std::int64_t a, std::int64_t b) {
        if (a == b) return true;
        const std::string* pa = piece(a);
        const std::string* pb = piece(b);
        return pa != nullptr && pb != nullptr &&
               platform::Unicode::lowercased(*pa) == platform::Unicode::lowercased(*pb);
    };
    const auto isWordStart = [&](const ChunkToken& t) { return wordStartTokenIds->contains(t.token); };

    // A pause to repair: where it lies, the anchors either side, and the windows tried over it in turn
    // (from the pause's start, then centred on it) until one recovers words.
    struct Gap {
        std::int64_t start = 0;
        std::int64_t nextTimestamp = 0;
        ChunkToken left;
        ChunkToken right;
        std::vector<std::int64_t> windowStarts;
        std::deque<ChunkToken> found;
        std::size_t tried = 0;
    };
    // The tokens of a window's decode that belong in the pause.
    const auto inGap = [&](const std::vector<ChunkToken>& decoded, const Gap& gap) {
        std::deque<ChunkToken> found;
        for (const ChunkToken& t : decoded)
            if (t.timestamp > gap.start && t.timestamp < gap.nextTimestamp - 1) found.push_back(t);
        if (wordStartTokenIds)
            while (!found.empty() && !isWordStart(found.front())) found.pop_front();
        while (!found.empty() && sameWord(found.front().token, gap.left.token) &&
               std::abs(found.front().timestamp - gap.left.timestamp) <= 6)
            found.pop_front();
        while (!found.empty() && sameWord(found.back().token, gap.right.token) &&
               std::abs(found.back().timestamp - gap.right.timestamp) <= 6)
            found.pop_back();
        if (wordStartTokenIds) {
            while (!found.empty()) {
                const ChunkToken& first = found.front();
                const std::string* text = piece(first.token);
                if (isWordStart(first) && (text == nullptr || text->empty() || containsWordCharacter(*text))) break;
                found.pop_front();
            }
        }
        return found;
    };
    const auto decodeAt = [&](std::int64_t windowStart, AsrManager& worker) {
        const std::int64_t windowEnd = std::min(windowStart + windowSamples, totalSamples);
        std::vector<float> samples(static_cast<std::size_t>(windowEnd - windowStart));
        read(samples.data(), windowStart, windowEnd - windowStart);
        return decodeWindow(std::move(samples), decoderLayerCount, 0, windowStart,
                            windowStart + windowSamples >= totalSamples, worker, maxWindowSamples, language,
                            std::nullopt, false);
    };

    std::set<std::int64_t> processed;
    std::int64_t attempts = 0;
    for (int pass = 0; pass < 3; ++pass) {
        std::vector<Gap> gaps;
        for (std::size_t i = 0; i + 1 < tokens.size(); ++i) {
            if (attempts > 31) break;
            platform::Task<>::checkCancellation();
            const ChunkToken& cur = tokens[i];
            const ChunkToken& next = tokens[i + 1];
            const std::int64_t gapStart = cur.timestamp + std::max<std::int64_t>(cur.duration, 1);
            if (next.timestamp - gapStart < minGapFrames || processed.contains(gapStart)) continue;
            const std::int64_t startSample = gapStart * kFrame;
            const std::int64_t endSample = std::min(next.timestamp * kFrame, totalSamples);
            if (startSample >= endSample || speechSeconds(startSample, endSample, level) < 0.5) continue;

            processed.insert(gapStart);
            std::size_t leftAnchor = i;
            while (leftAnchor > 0 && steppable(tokens[leftAnchor].token)) --leftAnchor;
            std::size_t rightAnchor = i + 1;
            while (rightAnchor + 1 < tokens.size() && steppable(tokens[rightAnchor].token)) ++rightAnchor;
            Gap gap{gapStart, next.timestamp, tokens[leftAnchor], tokens[rightAnchor], {}, {}, 0};
            const std::int64_t mid = (startSample + endSample) / 2;
            for (const std::int64_t x : {startSample, mid - windowSamples / 2}) {
                const std::int64_t windowStart =
                    floorToFrame(std::max<std::int64_t>(std::min(x, totalSamples - windowSamples), 0));
                if (std::min(windowStart + windowSamples, totalSamples) > windowStart)
                    gap.windowStarts.push_back(windowStart);
            }
            gaps.push_back(std::move(gap));
            ++attempts;
        }
        // Round by round, every pause still without words tries its next window; the pauses'
        // windows are independent decodes, so they share the workers.
        for (std::size_t round = 0; round < 2; ++round) {
            std::vector<Gap*> trying;
            for (Gap& gap : gaps)
                if (gap.found.empty() && round < gap.windowStarts.size()) trying.push_back(&gap);
            if (trying.empty()) break;
            const auto decoded = runJobsOnWorkers(workers, trying.size(), [&](std::size_t j, AsrManager& worker) {
                return decodeAt(trying[j]->windowStarts[round], worker);
            });
            for (std::size_t j = 0; j < trying.size(); ++j) trying[j]->found = inGap(decoded[j], *trying[j]);
        }
        std::vector<ChunkToken> pending;
        for (const Gap& gap : gaps) {
            if (gap.found.empty()) continue;
            char span[64];
            std::snprintf(span, sizeof span, "%.2fs\u2013%.2fs", static_cast<double>(gap.start) * kFrameSeconds,
                          static_cast<double>(gap.nextTimestamp) * kFrameSeconds);
            logger.info("Seam-gap repair: recovered " + std::to_string(gap.found.size()) + " tokens in " + span +
                        " gap");
            pending.insert(pending.end(), gap.found.begin(), gap.found.end());
        }
        if (pending.empty()) return tokens;
        tokens.insert(tokens.end(), pending.begin(), pending.end());
        sortChunkTokensInPlace(tokens);
    }
    return tokens;
}

// ----- Merging -----

bool ChunkProcessor::containsWordCharacter(std::string_view text) {
    const auto& punctuation = platform::CharacterSet::punctuationCharacters();
    const auto& symbols = platform::CharacterSet::symbols();
    for (const char32_t scalar : platform::Unicode::scalars(text))
        if (!punctuation.contains(scalar) && !symbols.contains(scalar)) return true;
    return false;
}

ChunkProcessor::WordStartIds ChunkProcessor::wordStartTokenIds(const TokenVocabulary& vocabulary) {
    if (vocabulary.empty()) return std::nullopt;
    std::set<std::int64_t> ids;
    for (const auto& [id, piece] : vocabulary)
        if (!piece.empty() && (startsWord(piece) || !containsWordCharacter(piece))) ids.insert(id);
    return ids;
}

ChunkProcessor::PieceGroups ChunkProcessor::caseInsensitivePieceGroups(const TokenVocabulary& vocabulary) {
    if (vocabulary.empty()) return std::nullopt;
    std::map<std::string, std::vector<std::int64_t>> byKey;
    for (const auto& [id, piece] : vocabulary) byKey[platform::Unicode::lowercased(piece)].push_back(id);
    std::map<std::int64_t, std::int64_t> groups;
    for (auto& [key, ids] : byKey) {
        if (ids.size() < 2) continue;
        std::sort(ids.begin(), ids.end());
        std::int64_t representative = ids.front();
        for (const std::int64_t id : ids) {
            if (vocabulary.at(id) == key) {
                representative = id;
                break;
            }
        }
        for (const std::int64_t id : ids) groups[id] = representative;
    }
    if (groups.empty()) return std::nullopt;
    return groups;
}

std::vector<ChunkToken> ChunkProcessor::mergeChunkTokens(const std::vector<ChunkToken>& left,
                                                         const std::vector<ChunkToken>& right,
                                                         const WordStartIds& wordStartTokenIds,
                                                         const PieceGroups& pieceGroups) const {
    if (left.empty()) return right;
    if (right.empty()) return left;
    const auto startOf = [](const ChunkToken& t) { return static_cast<double>(t.timestamp) * kFrameSeconds; };
    const double leftEnd = startOf(left.back()) + kFrameSeconds;
    const double rightStart = startOf(right.front());
    std::vector<ChunkToken> out;
    if (leftEnd <= rightStart) {
        out = left;
        out.insert(out.end(), right.begin(), right.end());
        return out;
    }
    const double o = overlapSeconds;
    const double h = 0.5 * o;
    const auto isWordStart = [&](const ChunkToken& t) {
        return wordStartTokenIds && wordStartTokenIds->contains(t.token);
    };
    std::vector<IndexedToken> leftOverlap, rightOverlap;
    for (std::size_t i = 0; i < left.size(); ++i) {
        const double start = startOf(left[i]);
        if (start + kFrameSeconds > rightStart - o)
            leftOverlap.push_back({static_cast<std::int64_t>(i), left[i], start, start + kFrameSeconds});
    }
    for (std::size_t i = 0; i < right.size(); ++i) {
        const double start = startOf(right[i]);
        if (start < leftEnd + o)
            rightOverlap.push_back({static_cast<std::int64_t>(i), right[i], start, start + kFrameSeconds});
    }

    const auto midpointCut = [&] {
        const double mid = (leftEnd + rightStart) * 0.5;
        const auto firstFrom = [&](const std::vector<ChunkToken>& list) {
            std::size_t i = 0;
            while (i < list.size() && startOf(list[i]) < mid) ++i;
            return i;
        };
        std::size_t cutLeft = firstFrom(left);
        std::size_t cutRight = firstFrom(right);
        if (wordStartTokenIds) {
            if (cutLeft > 0 && cutLeft < left.size()) {
                while (cutLeft < left.size() && !isWordStart(left[cutLeft])) ++cutLeft;
            }
            if (cutRight < right.size()) {
                std::size_t k = cutRight;
                while (k < right.size() && !isWordStart(right[k])) ++k;
                if (k < right.size()) cutRight = k;
            }
        }
        std::vector<ChunkToken> cut(left.begin(), left.begin() + static_cast<std::ptrdiff_t>(cutLeft));
        cut.insert(cut.end(), right.begin() + static_cast<std::ptrdiff_t>(cutRight), right.end());
        return cut;
    };
    if (leftOverlap.size() < 2 || rightOverlap.size() < 2) return midpointCut();

    const auto equivalent = [&](std::int64_t a, std::int64_t b) {
        if (a == b) return true;
        if (!pieceGroups) return false;
        const auto ia = pieceGroups->find(a);
        const auto ib = pieceGroups->find(b);
        return ia != pieceGroups->end() && ib != pieceGroups->end() && ia->second == ib->second;
    };
    const auto matches = [&](const IndexedToken& a, const IndexedToken& b) {
        return equivalent(a.token.token, b.token.token) && std::abs(a.start - b.start) < h;
    };

    std::size_t bestA = 0, bestB = 0, bestLength = 0;
    for (std::size_t a = 0; a < leftOverlap.size(); ++a) {
        for (std::size_t b = 0; b < rightOverlap.size(); ++b) {
            std::size_t k = 0;
            while (a + k < leftOverlap.size() && b + k < rightOverlap.size() &&
                   matches(leftOverlap[a + k], rightOverlap[b + k]))
                ++k;
            if (k > bestLength) {
                bestLength = k;
                bestA = a;
                bestB = b;
            }
        }
    }
    std::vector<std::pair<std::size_t, std::size_t>> pairs;
    const std::size_t minMatches = std::max<std::size_t>(leftOverlap.size(), 3) / 2;
    if (bestLength >= minMatches && bestLength > 0) {
        for (std::size_t k = 0; k < bestLength; ++k) pairs.emplace_back(bestA + k, bestB + k);
    } else {
        const auto found = longestCommonSubsequencePairs(std::span<const IndexedToken>(leftOverlap),
                                                         std::span<const IndexedToken>(rightOverlap), matches);
        if (found.empty()) return midpointCut();
        for (const SequenceMatch& m : found)
            pairs.emplace_back(static_cast<std::size_t>(m.leftStartIndex), static_cast<std::size_t>(m.rightStartIndex));
    }

    // Merge by pairs, in positions of the full lists.
    std::vector<std::size_t> li, ri;
    for (const auto& [a, b] : pairs) {
        li.push_back(static_cast<std::size_t>(leftOverlap[a].index));
        ri.push_back(static_cast<std::size_t>(rightOverlap[b].index));
    }
    const auto at = [](const std::vector<ChunkToken>& list, std::size_t i) {
        return list.begin() + static_cast<std::ptrdiff_t>(i);
    };
    out.assign(left.begin(), at(left, li.front()));
    for (std::size_t k = 0; k < li.size(); ++k) {
        out.push_back(left[li[k]]);
        if (k + 1 < li.size()) {
            const std::size_t leftGap = li[k + 1] - li[k] - 1;
            const std::size_t rightGap = ri[k + 1] - ri[k] - 1;
            if (rightGap > leftGap)
                out.insert(out.end(), at(right, ri[k] + 1), at(right, ri[k + 1]));
            else
                out.insert(out.end(), at(left, li[k] + 1), at(left, li[k + 1]));
        }
    }
    const std::size_t s = ri.back() + 1;
    if (s == right.size()) return out;
    if (!wordStartTokenIds || isWordStart(right[s])) {
        out.insert(out.end(), at(right, s), right.end());
        return out;
    }
    std::optional<std::size_t> w;
    for (std::size_t k = ri.back() + 1; k-- > 0;) {
        if (isWordStart(right[k])) {
            w = k;
            break;
        }
    }
    std::optional<std::size_t> lastStartInOut;
    for (std::size_t k = out.size(); k-- > 0;) {
        if (isWordStart(out[k])) {
            lastStartInOut = k;
            break;
        }
    }
    if (w && lastStartInOut) {
        out.erase(at(out, *lastStartInOut), out.end());
        out.insert(out.end(), at(right, *w), right.end());
        return out;
    }
    for (std::size_t k = li.back() + 1; k < left.size() && !isWordStart(left[k]); ++k) out.push_back(left[k]);
    std::size_t from = s;
    while (from < right.size() && !isWordStart(right[from])) ++from;
    if (from == right.size()) from = s;
    out.insert(out.end(), at(right, from), right.end());
    return out;
}

std::vector<ChunkToken> ChunkProcessor::mergeChunkWords(const std::vector<ChunkToken>& tokens,
                                                        const TokenVocabulary& vocabulary) const {
    if (vocabulary.empty() || tokens.size() < 2) return tokens;
    const double window = std::round(overlapSeconds / kFrameSeconds);
    struct Word {
        std::vector<ChunkToken> tokens;
        std::string text;
        std::string core;
        std::int64_t startTimestamp = 0;
        bool endsSentence = false;
    };
    std::vector<Word> words;
    for (const ChunkToken& token : tokens) {
        const auto found = vocabulary.find(token.token);
        std::string_view piece = found == vocabulary.end() ? std::string_view{} : std::string_view(found->second);
        if (words.empty() || startsWord(piece)) words.push_back({{}, {}, {}, token.timestamp, false});
        if (piece.starts_with(ASRConstants::sentencePieceWordBoundary))
            piece.remove_prefix(ASRConstants::sentencePieceWordBoundary.size());
        else if (piece.starts_with(" "))
            piece.remove_prefix(1);
        words.back().tokens.push_back(token);
        words.back().text += piece;
    }
    const platform::CharacterSet trim =
        platform::CharacterSet::punctuationCharacters().united(platform::CharacterSet::whitespacesAndNewlines());
    for (Word& word : words) {
        word.core = std::string(platform::trimming(word.text, trim));
        word.endsSentence =
            !word.text.empty() && std::string_view(".?!:").find(word.text.back()) != std::string_view::npos;
    }
    std::vector<bool> kept(words.size(), true);
    std::optional<std::size_t> prev;
    const auto& letters = platform::CharacterSet::letters();
    for (std::size_t j = 0; j < words.size(); ++j) {
        if (prev) {
            const Word& a = words[*prev];
            const Word& b = words[j];
            const std::string lowerB = platform::Unicode::lowercased(b.core);
            const auto scalarsB = platform::Unicode::scalars(b.core);
            const bool duplicate = !a.core.empty() && !b.core.empty() && a.core != b.core &&
                                   platform::Unicode::lowercased(a.core) == lowerB && !scalarsB.empty() &&
                                   letters.contains(scalarsB.front()) && !a.endsSentence &&
                                   static_cast<double>(b.startTimestamp - a.startTimestamp) <= window;
            if (duplicate) {
                const bool bLower = b.core == lowerB;
                const bool aLower = a.core == platform::Unicode::lowercased(a.core);
                if (bLower && !aLower) {
                    kept[*prev] = false;
                    prev = j;
                } else {
                    kept[j] = false;
                }
                continue;
            }
        }
        prev = j;
    }
    std::vector<ChunkToken> out;
    for (std::size_t j = 0; j < words.size(); ++j)
        if (kept[j]) out.insert(out.end(), words[j].tokens.begin(), words[j].tokens.end());
    return out;
}

std::vector<ChunkToken> ChunkProcessor::enforceMonotonicTimestamps(std::vector<ChunkToken> tokens) {
    for (std::size_t i = 1; i < tokens.size(); ++i)
        tokens[i].timestamp = std::max(tokens[i].timestamp, tokens[i - 1].timestamp);
    return tokens;
}

void sortChunkTokensInPlace(std::vector<ChunkToken>& tokens) {
    std::stable_sort(tokens.begin(), tokens.end(),
                     [](const ChunkToken& a, const ChunkToken& b) { return a.timestamp < b.timestamp; });
}

}  // namespace sonaric
