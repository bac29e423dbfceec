// Decoding one chunk with a fresh decoder state, and the worker pool the run decodes with.

#include "Sonaric/ASR/Batch/ChunkProcessor.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include "Sonaric/ASR/Batch/AsrManager.hpp"
#include "Sonaric/ASR/Batch/ChunkProcessorDetail.hpp"
#include "Sonaric/ASRShared/ASRError.hpp"

namespace sonaric {

using namespace chunk_detail;

// Pairs the four arrays index by index, stopping at the shortest: with sizes 3, 3, 2 and 3, two
// tokens come out.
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

// Decodes one window and returns its tokens; `samples` is padded in place, so the caller's vector
// is changed.
std::vector<ChunkToken> ChunkProcessor::decodeWindow(std::vector<float>& samples, std::int64_t decoderLayerCount,
                                                     std::int64_t leftContextSamples, std::int64_t frameOriginSample,
                                                     bool isLastChunk, AsrManager& manager,
                                                     std::int64_t maxWindowSamples, std::optional<Language> language,
                                                     std::optional<std::int64_t> prefixEndFrame,
                                                     bool misalignedIsError) {
    // Each window gets its own decoder state, so no chunk carries decoder state over from another.
    TdtDecoderState state = TdtDecoderState::make(decoderLayerCount);
    const auto n = static_cast<std::int64_t>(samples.size());
    // Empty input returns before padding, so an all-zero window is never decoded.
    if (n == 0) return {};
    // Short input is padded with zeros up to the full window; `originalLength` still records the
    // real length `n`.
    if (n < maxWindowSamples) samples.resize(static_cast<std::size_t>(maxWindowSamples), 0.0f);
    AsrManager::WindowOptions options;
    options.originalLength = n;
    // Frames after the left context are rounded up, so a partial last frame counts: 2.5 frames of
    // audio give 3.
    options.actualFrames =
        static_cast<std::int64_t>(std::ceil(static_cast<double>(n - leftContextSamples) / static_cast<double>(kFrame)));
    // The left context and the frame origin are floored to whole frames by integer division.
    options.contextFrameAdjustment = leftContextSamples / kFrame;
    options.isLastChunk = isLastChunk;
    options.globalFrameOffset = frameOriginSample / kFrame;
    options.language = language;
    options.suppressBeforeFrame = prefixEndFrame;
    // With a prefix, decoding starts at frame 0 and tokens before `prefixEndFrame` are suppressed.
    if (prefixEndFrame) options.startFrameOverride = 0;
    options.samplesInPlace = true;
    const AsrManager::WindowResult result = manager.runWindowInferenceWithRecovery(samples, state, options);
    const TdtHypothesis& h = result.hypothesis;
    // An empty hypothesis or a zero encoder length yields no tokens rather than an error.
    if (h.ySequence.empty() || result.encoderSequenceLength == 0) return {};
    // Tokens, timestamps and confidences must have equal lengths; otherwise the caller chooses
    // between an empty result and an exception.
    if (h.ySequence.size() != h.timestamps.size() || h.ySequence.size() != h.tokenConfidences.size()) {
        if (!misalignedIsError) return {};
        throw ASRError::processingFailed("Token, timestamp, and confidence arrays are misaligned");
    }
    std::vector<std::int64_t> durations = h.tokenDurations;
    // Durations may be missing or sized differently from the tokens; then every duration becomes
    // 0, so the four arrays stay aligned.
    if (durations.size() != h.ySequence.size()) durations.assign(h.ySequence.size(), 0);
    return zipChunkTokens(h.ySequence, h.timestamps, h.tokenConfidences, durations);
}

std::vector<ChunkToken> ChunkProcessor::decodeChunk(std::vector<float> samples, std::int64_t decoderLayerCount,
                                                    std::int64_t leftContextSamples, std::int64_t chunkStartSample,
                                                    bool isLastChunk, AsrManager& manager,
                                                    std::int64_t maxWindowSamples, std::optional<Language> language,
                                                    std::optional<std::int64_t> prefixEndFrame) {
    // Takes `samples` by value, so the padding stays local, and treats misaligned arrays as an
    // error.
    return decodeWindow(samples, decoderLayerCount, leftContextSamples, chunkStartSample, isLastChunk, manager,
                        maxWindowSamples, language, prefixEndFrame, true);
}

// Worker 0 is `manager` itself; each further worker is created and owned by the pool. The pool is
// empty when size < 1, or when size > 1 and the manager has no models.
std::optional<ChunkProcessor::WorkerPool> ChunkProcessor::makeWorkerPool(AsrManager& manager, std::int64_t size) const {
    if (size < 1) return std::nullopt;
    WorkerPool pool;
    pool.workers.push_back(&manager);
    if (size == 1) return pool;
    if (!manager.asrModels()) return std::nullopt;
    for (std::int64_t k = 1; k < size; ++k) {
        pool.owned.push_back(manager.makeChunkWorker());
        // This pointer is valid only while the pool keeps its entry in `owned`.
        pool.workers.push_back(pool.owned.back().get());
    }
    logger.debug("ChunkProcessor using worker pool of size " + std::to_string(pool.workers.size()));
    return pool;
}

}  // namespace sonaric
