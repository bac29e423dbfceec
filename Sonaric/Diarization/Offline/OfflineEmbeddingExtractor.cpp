/*
 * Turns a recording and its per-window speaker weights into timed speaker embeddings with PLDA
 * rows, for offline diarization. The constructor checks the feature descriptions of the filterbank
 * and embedding models and fixes the shapes of their audio and weights inputs. Extraction reads
 * chunks in order and places each window on the recording. It copies the window's samples into an
 * audio input and hands it to EmbeddingBatches. EmbeddingBatches runs batched filterbank
 * predictions, picks and resamples a mask per speaker, runs or reuses an embedding, and queues it
 * for a batched PLDA transform. Its finish call flushes both partial batches, and
 * EmbeddingRunStats collects the counts and timings logged at the end.
 */
#include "Sonaric/Diarization/Offline/OfflineEmbeddingExtractor.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <optional>
#include <tuple>
#include <unordered_map>

#include "Platform/Concurrency/Task.hpp"
#include "Platform/CoreML/MLModel.hpp"
#include "Platform/Foundation/Error.hpp"
#include "Platform/Foundation/NumberText.hpp"
#include "Sonaric/Core/Audio/ArrayAudioSampleSource.hpp"
#include "Sonaric/Core/Audio/AudioSampleSource.hpp"
#include "Sonaric/Core/MLMultiArrayOperations.hpp"
#include "Sonaric/Core/ZeroCopyDiarizerFeatureProvider.hpp"
#include "Sonaric/Diarization/Offline/CosineSimilarity.hpp"
#include "Sonaric/Diarization/Offline/OfflineDiarizationError.hpp"
#include "Sonaric/Diarization/Offline/OfflineSegmentationProcessor.hpp"
#include "Sonaric/Diarization/Online/ANEMemoryOptimizer.hpp"

namespace sonaric {

namespace {

using Clock = std::chrono::steady_clock;
using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;
using platform::NumberText::fixed;

// Inputs the extractor allocates per window; a declared shape beyond this is not a diarizer model.
constexpr std::int64_t maximumInputElements = std::int64_t{1} << 26;
// The most windows or embeddings one batched prediction takes, whatever the configured batch size.
constexpr std::int64_t kFbankBatchLimit = 32;
// Embeddings reserved per configured batch slot: a window seldom yields more speakers than this.
constexpr std::int64_t kExpectedEmbeddingsPerBatch = 8;

// Multiplies the dimensions. Any dimension below one gives 0. A product that would pass
// maximumInputElements returns one more than the limit, so callers' size checks refuse it without
// overflowing; a product exactly at 2^26 is still accepted.
std::int64_t elementCount(const std::vector<std::int64_t>& shape) {
    std::int64_t count = 1;
    for (auto dimension : shape) {
        if (dimension < 1) return 0;
        if (count > maximumInputElements / dimension) return maximumInputElements + 1;
        count *= dimension;
    }
    return count;
}

// Used only for messages; for example {1, 1, 160000} reads "1×1×160000".
std::string joinedDimensions(const std::vector<std::int64_t>& shape) {
    std::string text;
    for (std::size_t i = 0; i < shape.size(); ++i) {
        if (i > 0) text += "×";
        text += std::to_string(shape[i]);
    }
    return text;
}

// The first feature with that name, as a pointer into the caller's vector, so it is valid only
// while that vector lives.
const coreml::MLFeatureDescription* findFeature(const std::vector<coreml::MLFeatureDescription>& features,
                                                std::string_view name) {
    for (const auto& feature : features)
        if (feature.name == name) return &feature;
    return nullptr;
}

bool isMultiArray(const coreml::MLFeatureDescription* feature) {
    return feature != nullptr && feature->type == coreml::MLFeatureType::multiArray;
}

// An index past the end of `desired` reuses its last entry; for example desired {1, 160000} at
// index 3 gives 160000.
std::int64_t desiredAt(const std::vector<std::int64_t>& desired, std::size_t index) {
    if (desired.empty()) return 1;
    return index < desired.size() ? desired[index] : desired.back();
}

// Sample position of a time, rounded half away from zero, within ±2^62 so that no conversion is
// undefined; nothing for a time that is not finite.
std::optional<std::int64_t> samplePosition(double seconds, double sampleRate) {
    // NaN or infinite input, or an overflowing product, stops here; for example 1.5 s at 16000 Hz
    // gives 24000.
    const double position = seconds * sampleRate;
    if (!std::isfinite(position)) return std::nullopt;
    constexpr double limit = 4611686018427387904.0;
    return static_cast<std::int64_t>(std::round(std::clamp(position, -limit, limit)));
}

// What the batches keep of a window until its filterbank features arrive; the weights are
// [frame][speaker].
struct OfflineChunkBatchInfo {
    std::int64_t chunkIndex = 0;
    double chunkOffsetSeconds = 0;
    double frameDuration = 0;
    FrameMatrix speakerWeights;
};

// The chosen mask at the window's own frame count, which later masks are compared with, and the
// embedding handed back on a match.
struct CachedSpeakerEmbedding {
    std::vector<float> mask;
    std::vector<float> embedding;
};

// A row of a pooled [rows, columns] Float32 buffer, through its strides.
float* bufferRow(MLMultiArray& buffer, std::int64_t row) {
    // Strides count elements, and columns within a row are addressed as consecutive floats.
    return static_cast<float*>(buffer.dataPointer()) + row * buffer.strides()[0];
}

float sum(const std::vector<float>& values) {
    float total = 0;
    for (float v : values) total += v;
    return total;
}

// A speaker is active in a frame above this weight; two active speakers make the frame overlapped speech.
constexpr float kActiveWeight = 0.001f;
// A speaker's mask without its overlapped frames must keep at least this share of the window's frames.
constexpr float kCleanMaskShare = 0.2f;

// The counters and timers of one extraction, for its debug and profiling lines.
struct EmbeddingRunStats {
    // Totals summed over every batch of the run.
    Clock::duration fbank{}, maskPrep{}, resample{}, embedding{}, plda{};
    // `skipped` counts reused embeddings, which still count as `valid`; `maskEvaluations` counts
    // every speaker slot, empty ones included.
    std::int64_t windows = 0, maskEvaluations = 0, valid = 0, emptyMasks = 0, fallbackMasks = 0, skipped = 0,
                 fbankBatches = 0, pldaBatches = 0, pldaRows = 0;
    // Sum of the chosen masks' weights, so the logged mean is active frames per valid embedding.
    double activeFrameTotal = 0;

    // The mean divides by `valid`, and extractEmbeddings calls this only when valid ≥ 1; for
    // example 300 over 4 gives meanActiveFrames=75.00.
    std::string masksLine(std::size_t embeddings) const {
        return "Embedding masks generated: " + std::to_string(embeddings) +
               " (meanActiveFrames=" + fixed(activeFrameTotal / static_cast<double>(valid), 2) +
               ", fallbackMasks=" + std::to_string(fallbackMasks) + ", emptyMasks=" + std::to_string(emptyMasks) + ")";
    }

    // When nothing was counted, no timings line is written.
    bool measuredAnything() const { return windows >= 1 || maskEvaluations >= 1 || pldaRows >= 1; }

    std::string timingsLine() const {
        const auto ms = [](Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); };
        // A divisor below one prints 0.000 instead of dividing; for example 12 ms over 4 windows
        // prints 3.000.
        const auto per = [](double total, std::int64_t divisor) {
            return fixed(divisor >= 1 ? total / static_cast<double>(divisor) : 0.0, 3);
        };
        const double a = ms(fbank), b = ms(maskPrep), c = ms(resample), d = ms(embedding), e = ms(plda);
        std::string line = "Embedding timings: fbankTotal=" + fixed(a, 2) + "ms (perWindow=" + per(a, windows) +
                           "ms), maskPrepTotal=" + fixed(b, 2) + "ms (perEval=" + per(b, maskEvaluations) +
                           "ms), resampleTotal=" + fixed(c, 2) + "ms (perValid=" + per(c, valid) +
                           "ms), embeddingTotal=" + fixed(d, 2) + "ms (perValid=" + per(d, valid) +
                           "ms), pldaTotal=" + fixed(e, 2) + "ms (perValid=" + per(e, valid) +
                           "ms), batches(fbank=" + std::to_string(fbankBatches) +
                           ", plda=" + std::to_string(pldaBatches) + ")";
        // Shown against `valid` because skipped embeddings are part of it.
        if (skipped >= 1) line += ", skipped=" + std::to_string(skipped) + "/" + std::to_string(valid);
        return line;
    }
};

// The fewest active frames a mask without overlap needs: the minimum segment duration in frames, at least one.
std::int64_t minimumActiveFrames(double minSegmentDurationSeconds, double frameDuration) {
    // A zero, negative or NaN frame duration asks for a single frame.
    if (!(frameDuration > 0)) return 1;
    // For example 0.25 s over 0.02 s frames gives ceil(12.5) = 13.
    const double needed = std::ceil(minSegmentDurationSeconds / frameDuration);
    // A non-finite quotient gives 1. The clamp keeps the cast defined.
    return std::max<std::int64_t>(1,
                                  std::isfinite(needed) ? static_cast<std::int64_t>(std::clamp(needed, 0.0, 1e15)) : 1);
}

// Per frame: whether two or more speakers are active in it.
std::vector<bool> overlappedFrames(const FrameMatrix& speakerWeights) {
    // A weight exactly at kActiveWeight does not count as active.
    std::vector<bool> overlap(speakerWeights.size(), false);
    for (std::size_t t = 0; t < speakerWeights.size(); ++t) {
        std::int64_t active = 0;
        for (float v : speakerWeights[t]) active += v > kActiveWeight ? 1 : 0;
        overlap[t] = active >= 2;
    }
    return overlap;
}

struct SpeakerMaskChoice {
    std::vector<float> mask;
    float active = 0;       // the mask's sum
    bool fallback = false;  // the whole mask, overlapped frames included
};

// The mask a speaker is embedded with: its frames without overlapped speech (`overlap` empty: none
// excluded) when at least `minActive` remain, else all its frames; none for a silent speaker or one
// too little of whom is clean.
std::optional<SpeakerMaskChoice> chooseSpeakerMask(std::vector<float> mask, const std::vector<bool>& overlap,
                                                   std::int64_t minActive) {
    // A mask summing to zero or NaN is a silent speaker.
    if (!(sum(mask) > 0)) return std::nullopt;
    std::vector<float> clean = mask;
    // With overlap excluded, the clean copy zeroes every frame where two or more speakers are
    // active. `overlap` has one entry per frame of the same window.
    if (!overlap.empty())
        for (std::size_t t = 0; t < clean.size(); ++t)
            if (overlap[t]) clean[t] = 0;
    const float cleanSum = sum(clean);
    // The share is measured against the window's frame count, not the mask's sum. For example,
    // with 100 frames a clean sum below 20 yields nothing, even though the whole mask might be
    // large.
    if (cleanSum < kCleanMaskShare * static_cast<float>(mask.size())) return std::nullopt;
    // For example, 100 frames, clean sum 25 and minActive 30: the share test passes, 25 < 30, so
    // the whole mask is returned as a fallback. A fallback therefore happens only after the share
    // test has passed.
    if (cleanSum >= static_cast<float>(minActive)) return SpeakerMaskChoice{std::move(clean), cleanSum, false};
    const float active = sum(mask);
    return SpeakerMaskChoice{std::move(mask), active, true};
}

// The first and last frame of `mask` in which the speaker is active; both zero when it never is.
std::pair<std::int64_t, std::int64_t> activeFrameSpan(const std::vector<float>& mask) {
    const auto isActive = [](float v) { return v > kActiveWeight; };
    const auto first = std::find_if(mask.begin(), mask.end(), isActive);
    if (first == mask.end()) return {0, 0};
    const auto last = std::find_if(mask.rbegin(), mask.rend(), isActive);
    // For example [0, 0, 0.5, 1, 0]: the first active frame is 2, and the reverse search stops one
    // step from rbegin, so rend − last = 4 and the end is 3.
    return {first - mask.begin(), static_cast<std::int64_t>(mask.rend() - last) - 1};
}

// A window's [frame][speaker] weights as [speaker][frame] rows in a pooled buffer, through a pooled
// row-major copy. A ragged row (fewer slots than the first frame) leaves the missing slots silent.
std::shared_ptr<MLMultiArray> speakerMajorWeights(ANEMemoryOptimizer& memoryOptimizer,
                                                  const FrameMatrix& speakerWeights, std::int64_t speakers) {
    // The buffers are pooled by shape key, so every window with the same frame and speaker counts
    // gets the same two buffers back. The returned rows hold only until the next call and must be
    // read before then.
    const auto frames = static_cast<std::int64_t>(speakerWeights.size());
    const std::string f = std::to_string(frames), s = std::to_string(speakers);
    auto rowMajor = memoryOptimizer.getPooledBuffer("offline_embedding_row_major_" + f + "_" + s, {frames, speakers},
                                                    MLMultiArrayDataType::Float32);
    auto transposed = memoryOptimizer.getPooledBuffer("offline_embedding_transposed_" + s + "_" + f, {speakers, frames},
                                                      MLMultiArrayDataType::Float32);
    // Zeroed on every call because ragged rows write fewer slots and the pooled buffer keeps the
    // last window's values.
    fill(*rowMajor, 0);
    for (std::int64_t t = 0; t < frames; ++t) {
        const auto& row = speakerWeights[static_cast<std::size_t>(t)];
        float* out = bufferRow(*rowMajor, t);
        for (std::int64_t k = 0; k < speakers && k < static_cast<std::int64_t>(row.size()); ++k)
            out[k] = row[static_cast<std::size_t>(k)];
    }
    // Every [speaker][frame] element is written, so the transposed buffer needs no clearing.
    for (std::int64_t k = 0; k < speakers; ++k) {
        float* out = bufferRow(*transposed, k);
        for (std::int64_t t = 0; t < frames; ++t) out[t] = bufferRow(*rowMajor, t)[k];
    }
    return transposed;
}

// The embedding of one speaker of a window, timed by the active span of its mask; its PLDA row comes later.
TimedEmbedding timedEmbeddingOf(const OfflineChunkBatchInfo& info, std::int64_t speaker, std::vector<float> mask,
                                const std::vector<float>& embedding) {
    // The mask is the chosen one at the window's frame count, not the resampled one.
    TimedEmbedding pending;
    pending.chunkIndex = info.chunkIndex;
    pending.speakerIndex = speaker;
    std::tie(pending.startFrame, pending.endFrame) = activeFrameSpan(mask);
    pending.startTime = info.chunkOffsetSeconds + info.frameDuration * static_cast<double>(pending.startFrame);
    // endFrame + 1 so the last active frame's duration is included. For example offset 10 s, 0.02
    // s frames, span {2, 3} gives 10.04 s to 10.08 s.
    pending.endTime = info.chunkOffsetSeconds + info.frameDuration * static_cast<double>(pending.endFrame + 1);
    pending.frameWeights = std::move(mask);
    // Copied, because the caller also queues this embedding for the PLDA batch.
    pending.embedding256 = embedding;
    return pending;
}

// Where a decoded window lies in the recording: its offset and frame duration (derived from the
// window's length and index where the chunk leaves them out), and its span of samples.
struct WindowPlacement {
    double offsetSeconds = 0;
    double frameDuration = 0;
    std::int64_t start = 0;
    std::int64_t end = 0;
};

// The caller has skipped chunks without weights, so the frame-count division is never by zero; for
// example a 10 s window of 500 frames gives 0.02 s frames.
WindowPlacement placeWindow(const SegmentationChunk& chunk, const OfflineDiarizerConfig::Segmentation& segmentation,
                            std::int64_t window, std::int64_t totalSamples) {
    const double windowSeconds = segmentation.windowDurationSeconds;
    WindowPlacement place;
    place.frameDuration = chunk.frameDuration > 0 ? chunk.frameDuration
                                                  : windowSeconds / static_cast<double>(chunk.speakerWeights.size());
    // A missing offset assumes back-to-back windows, index × window duration.
    place.offsetSeconds = std::isfinite(chunk.chunkOffsetSeconds)
                              ? chunk.chunkOffsetSeconds
                              : windowSeconds * static_cast<double>(chunk.chunkIndex);
    const auto sampleRate = static_cast<double>(segmentation.sampleRate);
    // The start is clamped to [0, totalSamples]; a non-finite sample position starts at 0.
    place.start =
        std::clamp<std::int64_t>(samplePosition(place.offsetSeconds, sampleRate).value_or(0), 0, totalSamples);
    // The end is capped at the recording; for example 100000 total samples with a 160000-sample
    // window starting at 0 ends at 100000.
    place.end = std::min(totalSamples, place.start + window);
    return place;
}

// The two batches of one extraction: windows wait for one batched filterbank prediction, and the
// embeddings made from them for one PLDA transform. Each flushes when full; `finish` flushes both.
// Reused embeddings (mask-similarity skipping) are remembered per speaker within one filterbank batch.
class EmbeddingBatches {
public:
    // Holds references to the extractor, its configuration and the stats, so all three must
    // outlive the batches. Each batch flushes on reaching its size.
    EmbeddingBatches(const OfflineEmbeddingExtractor& extractor, EmbeddingRunStats& stats)
        : extractor_(extractor),
          config_(extractor.config().embedding),
          stats_(stats),
          fbankBatchSize_(std::min<std::int64_t>(extractor.modelBatchLimit(), kFbankBatchLimit)),
          pldaBatchSize_(std::max<std::int64_t>(1, std::min(config_.batchSize, extractor.modelBatchLimit()))),
          reuse_(config_.skipStrategy.kind == EmbeddingSkipStrategy::Kind::maskSimilarity) {
        // Only a capacity hint; for example batchSize 4 reserves 32 slots.
        results_.reserve(static_cast<std::size_t>(std::clamp<std::int64_t>(config_.batchSize, 1, kFbankBatchLimit) *
                                                  kExpectedEmbeddingsPerBatch));
    }

    void addWindow(std::shared_ptr<MLMultiArray> audio, OfflineChunkBatchInfo info) {
        fbankInputs_.push_back(std::move(audio));
        fbankInfos_.push_back(std::move(info));
        // The flush is at exact equality, and each push can trigger it, so the batch never grows
        // past its size.
        if (static_cast<std::int64_t>(fbankInputs_.size()) == fbankBatchSize_) runFbankBatch();
    }

    // The filterbank batch goes first because embedding its windows adds to the PLDA batch, which
    // is flushed after it.
    std::vector<TimedEmbedding> finish() {
        if (!fbankInputs_.empty()) runFbankBatch();
        if (!pldaEmbeddings_.empty()) flushPlda();
        return std::move(results_);
    }

private:
    void runFbankBatch() {
        const auto started = Clock::now();
        // Returns one feature array per input, in input order, or throws; index i therefore
        // matches fbankInfos_[i].
        const auto features = extractor_.runFbankBatch(fbankInputs_);
        stats_.fbank += Clock::now() - started;
        ++stats_.fbankBatches;
        for (std::size_t i = 0; i < fbankInfos_.size(); ++i) embedWindow(fbankInfos_[i], features[i]);
        // Clearing here limits reuse to windows of one filterbank batch.
        if (reuse_) cache_.clear();
        fbankInputs_.clear();
        fbankInfos_.clear();
    }

    void embedWindow(const OfflineChunkBatchInfo& info, const std::shared_ptr<MLMultiArray>& features) {
        const auto frames = static_cast<std::int64_t>(info.speakerWeights.size());
        // The speaker count comes from the first frame; shorter rows are padded with silence in
        // speakerMajorWeights.
        const std::int64_t speakers = frames > 0 ? static_cast<std::int64_t>(info.speakerWeights.front().size()) : 0;
        if (frames == 0 || speakers == 0) return;
        const std::int64_t minActive = minimumActiveFrames(config_.minSegmentDurationSeconds, info.frameDuration);
        // Computed once per window and shared by all its speakers.
        const std::vector<bool> overlap =
            config_.excludeOverlap ? overlappedFrames(info.speakerWeights) : std::vector<bool>{};
        // The pooled rows are read below before any other window asks for the same buffer.
        const auto transposed = speakerMajorWeights(extractor_.memoryOptimizer(), info.speakerWeights, speakers);
        for (std::int64_t speaker = 0; speaker < speakers; ++speaker)
            embedSpeaker(info, features, speaker, bufferRow(*transposed, speaker), frames, overlap, minActive);
        stats_.maskEvaluations += speakers;
    }

    void embedSpeaker(const OfflineChunkBatchInfo& info, const std::shared_ptr<MLMultiArray>& features,
                      std::int64_t speaker, const float* maskRow, std::int64_t frames, const std::vector<bool>& overlap,
                      std::int64_t minActive) {
        const auto prepStarted = Clock::now();
        // The row is copied into its own vector because the pooled buffer is reused by the next
        // window of this shape.
        auto choice = chooseSpeakerMask(std::vector<float>(maskRow, maskRow + frames), overlap, minActive);
        stats_.maskPrep += Clock::now() - prepStarted;
        if (!choice) {
            ++stats_.emptyMasks;
            return;
        }
        if (choice->fallback) ++stats_.fallbackMasks;
        std::vector<float> chosen = std::move(choice->mask);

        const auto resampleStarted = Clock::now();
        // The model takes a fixed number of weight frames. The mask is resampled only when the
        // counts differ, while `chosen` stays at the window's frame count for timing and reuse.
        const std::int64_t targetFrames = std::max<std::int64_t>(1, extractor_.weightFrameCount());
        std::vector<float> resampled =
            targetFrames == frames ? chosen : resampleMask(chosen, makeMaskResamplePlan(frames, targetFrames));
        stats_.resample += Clock::now() - resampleStarted;
        // A resampled mask summing to zero or NaN counts as empty, not valid.
        if (!(sum(resampled) > 0)) {
            ++stats_.emptyMasks;
            return;
        }

        // Computed before `chosen` is moved into the pending embedding.
        std::vector<float> embedding = embeddingFor(features, speaker, chosen, resampled);
        // The pending embedding waits for its PLDA row; flushPlda fills rho128.
        TimedEmbedding pending = timedEmbeddingOf(info, speaker, std::move(chosen), embedding);
        ++stats_.valid;
        stats_.activeFrameTotal += choice->active;
        pldaEmbeddings_.push_back(std::move(embedding));
        pldaPending_.push_back(std::move(pending));
        if (static_cast<std::int64_t>(pldaEmbeddings_.size()) == pldaBatchSize_) flushPlda();
    }

    // The speaker's embedding from this mask, or the one made for its last window in this batch when
    // reuse is on and the two masks are similar enough.
    std::vector<float> embeddingFor(const std::shared_ptr<MLMultiArray>& features, std::int64_t speaker,
                                    const std::vector<float>& mask, const std::vector<float>& resampled) {
        // The cache is keyed by speaker slot, so a mask is compared with the same slot in an
        // earlier window of this filterbank batch.
        const auto cached = reuse_ ? cache_.find(speaker) : cache_.end();
        // The masks compared are the chosen ones at the window's frame count, not the resampled
        // ones.
        if (cached != cache_.end() &&
            OfflineEmbeddingExtractor::cosineSimilarity(mask, cached->second.mask) >= config_.skipStrategy.threshold) {
            ++stats_.skipped;
            return cached->second.embedding;
        }
        const auto started = Clock::now();
        std::vector<float> embedding = extractor_.runEmbedding(features, extractor_.makeWeightsInput(resampled));
        stats_.embedding += Clock::now() - started;
        // Replaced only when an embedding is actually computed. A run of skips keeps comparing
        // against the last computed mask, not the previous window's.
        if (reuse_) cache_[speaker] = CachedSpeakerEmbedding{mask, embedding};
        return embedding;
    }

    void flushPlda() {
        const auto started = Clock::now();
        // Rows are matched to pending embeddings by position.
        auto rows = extractor_.pldaTransform().transform(pldaEmbeddings_);
        stats_.plda += Clock::now() - started;
        // A count mismatch throws before anything is moved to results_.
        if (rows.size() != pldaPending_.size())
            throw OfflineDiarizationError::processingFailed("PLDA transform returned " + std::to_string(rows.size()) +
                                                            " rows for " + std::to_string(pldaPending_.size()) +
                                                            " embeddings");
        stats_.pldaRows += static_cast<std::int64_t>(rows.size());
        ++stats_.pldaBatches;
        for (std::size_t i = 0; i < pldaPending_.size(); ++i) {
            pldaPending_[i].rho128 = std::move(rows[i]);
            results_.push_back(std::move(pldaPending_[i]));
        }
        pldaEmbeddings_.clear();
        pldaPending_.clear();
    }

    const OfflineEmbeddingExtractor& extractor_;
    const OfflineDiarizerConfig::Embedding& config_;
    EmbeddingRunStats& stats_;
    const std::int64_t fbankBatchSize_;
    const std::int64_t pldaBatchSize_;
    const bool reuse_;
    // Parallel vectors: the same index holds a window's audio input and its info.
    std::vector<std::shared_ptr<MLMultiArray>> fbankInputs_;
    std::vector<OfflineChunkBatchInfo> fbankInfos_;
    // Parallel vectors: the same index holds an embedding and its pending TimedEmbedding.
    std::vector<std::vector<float>> pldaEmbeddings_;
    std::vector<TimedEmbedding> pldaPending_;
    std::unordered_map<std::int64_t, CachedSpeakerEmbedding> cache_;
    std::vector<TimedEmbedding> results_;
};

}  // namespace

// Every check below goes through refuse, which throws, so an extractor is only constructed with
// both models validated and all shapes fixed.
OfflineEmbeddingExtractor::OfflineEmbeddingExtractor(std::shared_ptr<coreml::MLModel> fbankModel,
                                                     std::shared_ptr<coreml::MLModel> embeddingModel,
                                                     PLDATransform pldaTransform, OfflineDiarizerConfig config)
    : fbankModel_(std::move(fbankModel)),
      embeddingModel_(std::move(embeddingModel)),
      pldaTransform_(std::move(pldaTransform)),
      config_(std::move(config)),
      memoryOptimizer_(std::make_shared<ANEMemoryOptimizer>()) {
    if (fbankModel_ == nullptr || embeddingModel_ == nullptr) refuse("Offline embedding models are missing");
    const auto& fbank = fbankModel_->modelDescription();
    const auto* audio = findFeature(fbank.inputDescriptions(), fbankInputName);
    if (!isMultiArray(audio) || !audio->multiArrayConstraint)
        refuse("FBANK model is missing `audio` multiarray input; required for offline pipeline");
    const std::int64_t window = std::max<std::int64_t>(config_.samplesPerWindow(), 1);
    // The sample count is the audio input's last fixed dimension, capped at the window and at
    // least 1. A flexible shape takes the window; for example a declared 160000 with a
    // 160000-sample window gives 160000.
    audioSampleCount_ = std::max<std::int64_t>(1, std::min(lastDimension(audio->multiArrayConstraint, window), window));
    // At least three dimensions, all 1 but the last, so a flexible input resolves to [1, 1,
    // samples].
    std::vector<std::int64_t> desired(
        static_cast<std::size_t>(std::max<std::int64_t>(dimensionCount(audio->multiArrayConstraint), 3)), 1);
    desired.back() = audioSampleCount_;
    fbankInputShape_ = resolvedShape(audio->multiArrayConstraint, desired);
    // A zero dimension gives 0 and passes this check.
    if (elementCount(fbankInputShape_) > maximumInputElements)
        refuse("FBANK model's `audio` input [" + joinedDimensions(fbankInputShape_) + "] is too large");

    if (!isMultiArray(findFeature(fbank.outputDescriptions(), fbankOutputName)))
        refuse("FBANK model missing `fbank_features` multiarray output");

    const auto& embedding = embeddingModel_->modelDescription();
    if (!isMultiArray(findFeature(embedding.inputDescriptions(), fbankFeatureName)))
        refuse("Embedding model missing `fbank_features` multiarray input");
    const auto* weights = findFeature(embedding.inputDescriptions(), weightInputName);
    if (!isMultiArray(weights) || !weights->multiArrayConstraint)
        refuse("Embedding model missing `weights` multiarray input");
    // The weights input's last fixed dimension, else defaultWeightFrameCount.
    weightFrameCount_ =
        std::max<std::int64_t>(1, lastDimension(weights->multiArrayConstraint, defaultWeightFrameCount));
    std::vector<std::int64_t> desiredWeights(
        static_cast<std::size_t>(std::max<std::int64_t>(dimensionCount(weights->multiArrayConstraint), 2)), 1);
    desiredWeights.back() = weightFrameCount_;
    weightInputShape_ = resolvedShape(weights->multiArrayConstraint, desiredWeights);
    // weightFrameCount_ is checked on its own too, since warmUp and embedSpan size vectors by it.
    if (elementCount(weightInputShape_) > maximumInputElements || weightFrameCount_ > maximumInputElements)
        refuse("Embedding model's `weights` input [" + joinedDimensions(weightInputShape_) + "] is too large");

    // Always in [1, 32], whatever batchSize is configured; for example batchSize 0 gives 1 and 64
    // gives 32.
    modelBatchLimit_ = std::min<std::int64_t>(std::max<std::int64_t>(config_.embedding.batchSize, 1), kFbankBatchLimit);

    // Only the presence of the output is checked, not its type.
    if (findFeature(embedding.outputDescriptions(), embeddingOutputName) == nullptr)
        refuse("Embedding model missing `embedding` multiarray output");

    logger_.debug("Offline embedding configured with FBANK input " + std::string(fbankInputName) + "[" +
                  joinedDimensions(fbankInputShape_) + "] → " + std::string(fbankOutputName) + "; embedding consumes " +
                  std::string(fbankFeatureName) + " + " + std::string(weightInputName) + "[" +
                  joinedDimensions(weightInputShape_) + "] (frames=" + std::to_string(weightFrameCount_) +
                  "), maxBatch=" + std::to_string(modelBatchLimit_) + ", output=" + std::string(embeddingOutputName));
}

// Logs before throwing modelNotLoaded, so it never returns.
void OfflineEmbeddingExtractor::refuse(const std::string& message) const {
    logger_.error(message);
    throw OfflineDiarizationError::modelNotLoaded(message);
}

// Reads only the fixed shape, not enumerated shapes or ranges. A non-positive last dimension falls
// back to the one before it; for example [1, 1, 160000] gives 160000.
std::int64_t OfflineEmbeddingExtractor::lastDimension(const std::optional<coreml::MLMultiArrayConstraint>& constraint,
                                                      std::int64_t defaultValue) {
    if (!constraint || constraint->shape.empty()) return defaultValue;
    const auto& shape = constraint->shape;
    if (shape.back() >= 1) return shape.back();
    if (shape.size() >= 2 && shape[shape.size() - 2] >= 1) return shape[shape.size() - 2];
    return defaultValue;
}

// Uses the same order of preference as resolvedShape (enumerated shapes, then fixed shape, then
// ranges), so a `desired` sized from this count matches the shape chosen there. With no constraint
// it gives 0.
std::int64_t OfflineEmbeddingExtractor::dimensionCount(
    const std::optional<coreml::MLMultiArrayConstraint>& constraint) {
    if (!constraint) return 0;
    const auto& enumerated = constraint->shapeConstraint.enumeratedShapes;
    if (!enumerated.empty() && !enumerated.front().empty()) return static_cast<std::int64_t>(enumerated.front().size());
    if (!constraint->shape.empty()) return static_cast<std::int64_t>(constraint->shape.size());
    return static_cast<std::int64_t>(constraint->shapeConstraint.sizeRangeForDimension.size());
}

// Keeps positive dimensions and fills the rest from `desired`; for example [1, 0, 0] with desired
// [1, 1, 160000] gives [1, 1, 160000].
std::vector<std::int64_t> OfflineEmbeddingExtractor::normalizedShape(const std::vector<std::int64_t>& shape,
                                                                     const std::vector<std::int64_t>& desired) {
    std::vector<std::int64_t> result(shape.size());
    for (std::size_t i = 0; i < shape.size(); ++i)
        result[i] = shape[i] > 0 ? shape[i] : std::max<std::int64_t>(1, desiredAt(desired, i));
    return result;
}

// The first enumerated shape wins, then the fixed shape, then each range's lower bound when
// positive. Without any of them, `desired` is used with every entry at least 1.
std::vector<std::int64_t> OfflineEmbeddingExtractor::resolvedShape(
    const std::optional<coreml::MLMultiArrayConstraint>& constraint, const std::vector<std::int64_t>& desired) {
    if (constraint) {
        const auto& enumerated = constraint->shapeConstraint.enumeratedShapes;
        if (!enumerated.empty() && !enumerated.front().empty()) return normalizedShape(enumerated.front(), desired);
        if (!constraint->shape.empty()) return normalizedShape(constraint->shape, desired);
        const auto& ranges = constraint->shapeConstraint.sizeRangeForDimension;
        if (!ranges.empty()) {
            std::vector<std::int64_t> result(ranges.size());
            for (std::size_t i = 0; i < ranges.size(); ++i) {
                const std::int64_t lower = ranges[i].lowerBound;
                result[i] = std::max<std::int64_t>(1, lower >= 1 ? lower : desiredAt(desired, i));
            }
            return result;
        }
    }
    std::vector<std::int64_t> result(desired.size());
    for (std::size_t i = 0; i < desired.size(); ++i) result[i] = std::max<std::int64_t>(1, desired[i]);
    return result;
}

// Unlike the pooled weight buffers, each window's audio comes from createAlignedArray, and the
// batch holds it until its filterbank runs.
std::shared_ptr<MLMultiArray> OfflineEmbeddingExtractor::makeAudioInput(const float* samples,
                                                                        std::int64_t count) const {
    auto array = memoryOptimizer_->createAlignedArray(fbankInputShape_, MLMultiArrayDataType::Float32);
    // Copies no more than the array holds, the model's sample count or the caller's count. For
    // example a window cut to 100000 samples by the recording's end copies 100000.
    const std::int64_t n = std::max<std::int64_t>(0, std::min({array->count(), audioSampleCount_, count}));
    if (n > 0) writeFloats(*array, 0, std::span<const float>(samples, static_cast<std::size_t>(n)));
    return array;
}

std::shared_ptr<MLMultiArray> OfflineEmbeddingExtractor::makeWeightsInput(const std::vector<float>& weights) const {
    auto array = memoryOptimizer_->createAlignedArray(weightInputShape_, MLMultiArrayDataType::Float32);
    // Weights shorter than weightFrameCount_ leave the rest of the array as createAlignedArray
    // made it.
    const std::int64_t n = std::min({array->count(), weightFrameCount_, static_cast<std::int64_t>(weights.size())});
    if (n > 0) writeFloats(*array, 0, std::span<const float>(weights.data(), static_cast<std::size_t>(n)));
    return array;
}

// For each feature row of a [_, _, rows, frames] Float32 array, it subtracts the mean over frames
// whose audio is not silent, from every frame. For example, voiced 2 and 4 with a silent 10 give
// −1, 1 and 7.
void OfflineEmbeddingExtractor::recenterFeatures(MLMultiArray& features, const MLMultiArray& audio) {
    if (features.dataType() != MLMultiArrayDataType::Float32 || audio.dataType() != MLMultiArrayDataType::Float32 ||
        features.shape().size() != 4 || features.count() == 0)
        return;
    const std::int64_t rows = features.shape()[2];
    const std::int64_t frames = features.shape()[3];
    const std::int64_t rowStride = features.strides()[2];
    const std::int64_t frameStride = features.strides()[3];
    const std::vector<float> samples = audio.floatValues();
    const std::vector<bool> silent = emptyMaskFbankFrames(samples, frames);
    std::int64_t voiced = 0;
    for (bool s : silent) voiced += s ? 0 : 1;
    // With every frame silent or every frame voiced, the features are left unchanged.
    if (voiced == 0 || voiced == frames) return;
    float* data = static_cast<float*>(features.dataPointer());
    for (std::int64_t r = 0; r < rows; ++r) {
        float* row = data + r * rowStride;
        float total = 0;
        for (std::int64_t j = 0; j < frames; ++j)
            if (!silent[static_cast<std::size_t>(j)]) total += row[j * frameStride];
        const float mean = total / static_cast<float>(voiced);
        for (std::int64_t j = 0; j < frames; ++j) row[j * frameStride] -= mean;
    }
}

std::vector<std::shared_ptr<MLMultiArray>> OfflineEmbeddingExtractor::runFbankBatch(
    const std::vector<std::shared_ptr<MLMultiArray>>& inputs) const {
    // An empty batch returns at once without a prediction.
    if (inputs.empty()) return {};
    std::vector<std::shared_ptr<coreml::MLFeatureProvider>> providers;
    providers.reserve(inputs.size());
    for (const auto& input : inputs)
        providers.push_back(std::make_shared<ZeroCopyDiarizerFeatureProvider>(
            ZeroCopyDiarizerFeatureProvider::Features{{std::string(fbankInputName), coreml::MLFeatureValue(input)}}));
    // All inputs are prefetched before the single batched prediction.
    for (const auto& input : inputs) prefetchToNeuralEngine(*input);
    const auto results = fbankModel_->predictions(coreml::MLArrayBatchProvider(std::move(providers)));
    if (results->count() != static_cast<std::int64_t>(inputs.size()))
        throw OfflineDiarizationError::processingFailed("FBANK batch produced " + std::to_string(results->count()) +
                                                        " outputs for " + std::to_string(inputs.size()) + " inputs");
    std::vector<std::shared_ptr<MLMultiArray>> features;
    features.reserve(inputs.size());
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        const auto value = results->features(static_cast<std::int64_t>(i))->featureValue(fbankOutputName);
        std::shared_ptr<MLMultiArray> array = value ? value->multiArrayValue() : nullptr;
        if (array == nullptr)
            throw OfflineDiarizationError::processingFailed("FBANK model missing " + std::string(fbankOutputName) +
                                                            " output at batch index " + std::to_string(i));
        // Each output is recentred in place against the audio of its own input.
        recenterFeatures(*array, *inputs[i]);
        features.push_back(std::move(array));
    }
    return features;
}

std::shared_ptr<MLMultiArray> OfflineEmbeddingExtractor::runFbank(const std::shared_ptr<MLMultiArray>& input) const {
    // runFbankBatch throws rather than return fewer arrays, so front() has an element.
    return runFbankBatch({input}).front();
}

std::vector<float> OfflineEmbeddingExtractor::runEmbedding(const std::shared_ptr<MLMultiArray>& features,
                                                           const std::shared_ptr<MLMultiArray>& weights) const {
    ZeroCopyDiarizerFeatureProvider provider({{std::string(fbankFeatureName), coreml::MLFeatureValue(features)},
                                              {std::string(weightInputName), coreml::MLFeatureValue(weights)}});
    const auto output = embeddingModel_->prediction(provider);
    const auto array = output->multiArray(embeddingOutputName);
    if (array == nullptr)
        throw OfflineDiarizationError::processingFailed("Embedding model missing " + std::string(embeddingOutputName) +
                                                        " output");
    // The model's output is returned as plain floats; its length is whatever the model produces.
    return array->floatValues();
}

// Runs both models once on a silent window with all-zero weights and discards the result. Errors
// reach the caller, which extractEmbeddings catches and logs.
void OfflineEmbeddingExtractor::warmUp() const {
    auto audio = memoryOptimizer_->createAlignedArray(fbankInputShape_, MLMultiArrayDataType::Float32);
    const auto features = runFbank(audio);
    runEmbedding(features, makeWeightsInput(std::vector<float>(static_cast<std::size_t>(weightFrameCount_), 0.0f)));
}

std::vector<float> OfflineEmbeddingExtractor::embedSpan(const AudioSampleSource& source, double startSeconds,
                                                        double endSeconds) const {
    const auto sampleRate = static_cast<double>(config_.segmentation.sampleRate);
    const std::int64_t window = std::max<std::int64_t>(config_.samplesPerWindow(), 1);
    const auto first = samplePosition(startSeconds, sampleRate);
    const auto last = samplePosition(endSeconds, sampleRate);
    std::int64_t count = 0;
    std::int64_t from = 0;
    // A non-finite start or end leaves count at zero, which throws below.
    if (first && last) {
        from = std::max<std::int64_t>(0, *first);
        // The start is clamped to 0, and the span is capped at the source's length and at one
        // window. For example, at 16 kHz, 1.0 s to 1.5 s reads 8000 samples from 16000.
        count = std::min(std::min(source.sampleCount(), *last) - from, window);
    }
    // An end at or before the start, or a start past the recording, throws here.
    if (count < 1)
        throw OfflineDiarizationError::processingFailed("embedSpan: empty span [" +
                                                        platform::NumberText::description(startSeconds) + "s, " +
                                                        platform::NumberText::description(endSeconds) + "s)");
    std::vector<float> span(static_cast<std::size_t>(count), 0.0f);
    source.copySamples(span.data(), from, count);
    std::vector<float> tiled(static_cast<std::size_t>(window));
    // The span is repeated to fill the window; 8000 samples in a 160000-sample window repeat 20
    // times.
    for (std::size_t i = 0; i < tiled.size(); ++i) tiled[i] = span[i % span.size()];
    const auto features = runFbank(makeAudioInput(tiled.data(), window));
    // All-ones weights embed the whole tiled window as one speaker.
    return runEmbedding(features,
                        makeWeightsInput(std::vector<float>(static_cast<std::size_t>(weightFrameCount_), 1.0f)));
}

float OfflineEmbeddingExtractor::cosineSimilarity(const std::vector<float>& a, const std::vector<float>& b) {
    return cosineOf(a, b);
}

void OfflineEmbeddingExtractor::writeProfilingLine(std::string_view line) {
    // A function-local static, created once on first use.
    static const AppLogger logger("OfflineEmbedding");
    writeProfilingLineToStandardError(line, logger);
}

std::vector<TimedEmbedding> OfflineEmbeddingExtractor::extractEmbeddings(const std::vector<float>& samples,
                                                                         const SegmentationOutput& segmentation) const {
    // Every chunk is yielded and the stream finished before the other overload reads it.
    auto [stream, continuation] = ChunkStream::makeStream();
    for (std::int64_t a = 0; a < segmentation.numChunks; ++a) {
        const auto index = static_cast<std::size_t>(a);
        // Chunks past the end of speakerWeights or with no weights are left out; their indices are
        // not renumbered.
        if (index >= segmentation.speakerWeights.size() || segmentation.speakerWeights[index].empty()) continue;
        SegmentationChunk chunk;
        chunk.chunkIndex = a;
        chunk.chunkOffsetSeconds = index < segmentation.chunkOffsets.size()
                                       ? segmentation.chunkOffsets[index]
                                       : config_.segmentation.windowDurationSeconds * static_cast<double>(a);
        chunk.frameDuration = segmentation.frameDuration;
        // logProbs are optional and are copied only when present.
        if (index < segmentation.logProbs.size()) chunk.logProbs = segmentation.logProbs[index];
        chunk.speakerWeights = segmentation.speakerWeights[index];
        continuation.yield(std::move(chunk));
    }
    continuation.finish();
    return extractEmbeddings(ArrayAudioSampleSource(samples), stream);
}

std::vector<TimedEmbedding> OfflineEmbeddingExtractor::extractEmbeddings(const AudioSampleSource& audioSource,
                                                                         const ChunkStream& chunks) const {
    const std::int64_t window = std::max<std::int64_t>(config_.samplesPerWindow(), 1);
    const std::int64_t totalSamples = audioSource.sampleCount();
    // One window buffer is reused for every window.
    std::vector<float> buffer(static_cast<std::size_t>(window), 0.0f);
    EmbeddingRunStats stats;

    try {
        warmUp();
    } catch (...) {
        logger_.debug("Embedding warmup skipped due to error: " +
                      platform::localizedDescription(std::current_exception()));
    }

    EmbeddingBatches batches(*this, stats);
    std::int64_t released = 0;  // samples before this were handed back to the source
    while (auto chunk = chunks.next()) {
        // Checked per chunk so a cancelled task stops between windows.
        platform::Task<>::checkCancellation();
        if (chunk->speakerWeights.empty()) continue;
        const WindowPlacement place = placeWindow(*chunk, config_.segmentation, window, totalSamples);
        // A window starting at or past the recording's end yields nothing.
        if (place.end <= place.start) continue;
        // Zeroed before each copy so only this window's samples can be in it.
        std::fill(buffer.begin(), buffer.end(), 0.0f);
        audioSource.copySamples(buffer.data(), place.start, window);
        // Windows come in order: what lies before this one is read for good (reconstruction may read a
        // stretch again, which brings it back), so a file-backed recording need not stay resident.
        if (place.start > released) {
            audioSource.releaseResident(released, place.start);
            released = place.start;
        }
        ++stats.windows;
        // Only the part inside the recording, end − start samples, goes into the audio input. The
        // chunk's weights are moved into the batch rather than copied.
        batches.addWindow(makeAudioInput(buffer.data(), place.end - place.start),
                          OfflineChunkBatchInfo{chunk->chunkIndex, place.offsetSeconds, place.frameDuration,
                                                std::move(chunk->speakerWeights)});
    }
    // A cancelled reader sees the stream end early: that is no complete result.
    platform::Task<>::checkCancellation();
    // Flushes the partial filterbank and PLDA batches; results are in PLDA flush order, which
    // follows window and speaker order.
    std::vector<TimedEmbedding> results = batches.finish();

    // masksLine divides by `valid`, so it is only reached when at least one embedding was made.
    if (stats.valid < 1)
        logger_.debug("Embedding extractor produced no valid speaker masks");
    else
        logger_.debug(stats.masksLine(results.size()));
    if (stats.measuredAnything()) {
        const std::string line = stats.timingsLine();
        logger_.debug(line);
        // The profiling line goes to standard error only in debug mode; the debug log always gets
        // it.
        if (config_.debugMode) writeProfilingLine(line);
    }
    return results;
}

}  // namespace sonaric
