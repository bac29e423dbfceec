/*
 * Runs the segmentation model over the whole recording and decodes its output. process lists
 * window starts one step apart, fills batches of windows (readSegmentationWindow reuses the
 * overlap with the window before), and runs the model once per batch. It hands each window's
 * scores to decodeSegmentationWindow, which picks the highest-scoring powerset class,
 * log-normalises the scores and turns the winning class into 0/1 local-speaker weights. Decoded
 * windows are appended to one SegmentationOutput and, until the handler declines, passed on as
 * chunks, while a DecodeStatistics accumulates across the run and is logged at the end. The
 * mask-resampling and filterbank helpers at the bottom stand apart from this path.
 */
#include "Sonaric/Diarization/Offline/OfflineSegmentationProcessor.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <set>
#include <string>
#include <system_error>

#include "Platform/Concurrency/Task.hpp"
#include "Platform/CoreML/MLModel.hpp"
#include "Platform/Foundation/Error.hpp"
#include "Platform/Foundation/NumberText.hpp"
#include "Sonaric/Core/Audio/AudioSampleSource.hpp"
#include "Sonaric/Core/MLMultiArrayOperations.hpp"
#include "Sonaric/Core/ZeroCopyDiarizerFeatureProvider.hpp"
#include "Sonaric/Diarization/Offline/OfflineDiarizationError.hpp"
#include "Sonaric/Diarization/Online/ANEMemoryOptimizer.hpp"
#include "Sonaric/Diarization/Online/VectorHelpers.hpp"

namespace sonaric {

namespace {

using Clock = std::chrono::steady_clock;
using coreml::MLMultiArrayDataType;
using platform::NumberText::fixed;

// The size of the powerset table below: no speaker, each of three speakers alone, each pair, and
// all three. Statistics are kept for at most this many classes.
constexpr std::int64_t powersetEntries = 8;
// The buckets are cumulative: a speech frame counts in every bucket whose threshold its winning
// probability reaches, so later counts never exceed earlier ones.
constexpr std::array<float, 9> distributionThresholds = {0.5f, 0.7f, 0.8f, 0.9f, 0.95f, 0.98f, 0.99f, 0.995f, 0.999f};
// A window longer than this many samples (about 17 minutes at 16 kHz) is a configuration mistake,
// refused before its buffers are allocated.
constexpr std::int64_t maximumWindowSamples = std::int64_t{1} << 24;

double milliseconds(Clock::duration duration) {
    return std::chrono::duration<double, std::milli>(duration).count();
}

// Quoted, comma-separated names in the set's sorted order, for error messages.
std::string stringListDescription(const std::set<std::string>& names) {
    std::string text = "[";
    bool first = true;
    for (const auto& name : names) {
        if (!first) text += ", ";
        first = false;
        text += "\"" + name + "\"";
    }
    return text + "]";
}

// Run-wide statistics of the decoded frames.
struct DecodeStatistics {
    // Per class, the softmax probability summed over all frames; classes past the eighth are not
    // summed.
    std::array<double, powersetEntries> classProbabilitySums{};
    // How often each class had the highest raw score. Winners past the table are not counted, so
    // this total can fall short of the frame count.
    std::array<std::int64_t, powersetEntries> classWinCounts{};
    // Frames whose speech probability (one minus the empty class's probability) reaches the onset
    // threshold.
    std::int64_t maskSpeechFrames = 0;
    // Frames whose winning class has at least one active speaker. The winning sum, min, max, the
    // empty-class sum and the distribution cover only these frames.
    std::int64_t speechFrames = 0;
    double winningSum = 0;
    // Min and max start at opposite extremes, so the first speech frame sets both.
    double winningMin = 1.0;
    double winningMax = 0.0;
    double nonSpeechOnSpeechSum = 0;
    std::array<std::int64_t, distributionThresholds.size()> distribution{};
    std::int64_t windows = 0;
    Clock::duration prepareTotal{};
    Clock::duration predictionTotal{};
};

// Tries "segments", then "log_probs", then every output feature in the set's sorted name order,
// and returns the first that holds a multi-array. When none does, it throws and lists the
// available names.
std::shared_ptr<coreml::MLMultiArray> segmentationOutputArray(const coreml::MLDictionaryFeatureProvider& output) {
    for (const char* name : {"segments", "log_probs"})
        if (auto array = output.multiArray(name)) return array;
    for (const auto& name : output.featureNames())
        if (auto array = output.multiArray(name)) return array;
    throw OfflineDiarizationError::processingFailed(
        "Segmentation model missing expected multiarray output. Available: " +
        stringListDescription(output.featureNames()));
}

// The windows, frames per window and classes of the model's output, checked against the frames of
// the windows before.
struct SegmentationOutputGeometry {
    std::int64_t windows = 0;
    std::int64_t frames = 0;
    std::int64_t classes = 0;
};

// A previousFrames of 0 means no batch has been decoded yet, so any frame count is accepted.
SegmentationOutputGeometry segmentationOutputGeometry(const coreml::MLMultiArray& array, std::int64_t previousFrames) {
    const auto& shape = array.shape();
    if (shape.size() != 2 && shape.size() != 3)
        throw OfflineDiarizationError::processingFailed("Unexpected segmentation output shape " +
                                                        integerListDescription(shape));
    SegmentationOutputGeometry geometry;
    // A rank-2 output is a single window of frames × classes; a rank-3 output is windows × frames
    // × classes.
    geometry.windows = shape.size() == 3 ? shape[0] : 1;
    geometry.frames = shape[shape.size() - 2];
    geometry.classes = shape[shape.size() - 1];
    if (geometry.frames < 1 || geometry.classes < 1)
        throw OfflineDiarizationError::processingFailed("Segmentation model returned no frames or classes: " +
                                                        integerListDescription(shape));
    if (previousFrames != 0 && geometry.frames != previousFrames)
        throw OfflineDiarizationError::processingFailed("Segmentation model returned " +
                                                        std::to_string(geometry.frames) + " frames after " +
                                                        std::to_string(previousFrames));
    return geometry;
}

// Reads the window at `start` into `window`. Consecutive windows overlap: the shared part is kept and
// only the new tail is read.
void readSegmentationWindow(const AudioSampleSource& audioSource, std::vector<float>& window, std::int64_t start,
                            std::int64_t& previousStart, std::int64_t step, std::int64_t totalSamples) {
    const auto chunkSize = static_cast<std::int64_t>(window.size());
    // The overlap path runs only when windows overlap and this start directly follows the last one
    // read. The first window, a jump, or a step of at least a window falls through to a full read.
    // Example: with a window of 160000 and a step of 16000, 144000 samples move to the front and
    // 16000 new ones are read from start + 144000.
    if (step < chunkSize && previousStart >= 0 && start == previousStart + step) {
        const std::int64_t kept = chunkSize - step;
        std::memmove(window.data(), window.data() + step, static_cast<std::size_t>(kept) * sizeof(float));
        // Zeros come first, so a tail reaching past the end of the recording stays silent.
        std::fill(window.begin() + kept, window.end(), 0.0f);
        const std::int64_t tailStart = start + kept;
        // Near the end, only samples that exist are read; a value of 0 means the whole tail is
        // padding.
        const std::int64_t available = std::clamp<std::int64_t>(totalSamples - tailStart, 0, step);
        if (available > 0) {
            audioSource.copySamples(window.data() + kept, tailStart, available);
            // Kept in the window from now on: a file-backed recording need not stay resident.
            audioSource.releaseResident(tailStart, tailStart + available);
        }
    } else {
        std::fill(window.begin(), window.end(), 0.0f);
        // The caller passes only starts below totalSamples, so count is at least 1; a last window
        // shorter than chunkSize keeps its zero padding.
        const std::int64_t count = std::min(totalSamples - start, chunkSize);
        audioSource.copySamples(window.data(), start, count);
        audioSource.releaseResident(start, start + count);
    }
    // Remembered so that the next call can tell whether it continues this window.
    previousStart = start;
}

// One window's frames decoded: per frame the log-probabilities of the powerset classes, and the local
// speakers of the winning class.
struct DecodedSegmentationWindow {
    // frames × classes, the log-softmax of the model's scores.
    FrameMatrix logProbs;
    // frames × local speakers: 1 for each speaker of the winning class and 0 elsewhere.
    FrameMatrix weights;
};

// Rows reused from frame to frame so that decoding allocates per window, not per frame.
struct SegmentationScratch {
    std::vector<float> row;
    std::vector<float> logRow;
};

DecodedSegmentationWindow decodeSegmentationWindow(const float* scoresOfWindow, std::int64_t frames,
                                                   std::int64_t classes, std::int64_t localSpeakers,
                                                   const std::vector<std::vector<std::int64_t>>& table, float onset,
                                                   SegmentationScratch& scratch, DecodeStatistics& stats) {
    const std::int64_t countedClasses = std::min(classes, powersetEntries);
    auto& row = scratch.row;
    auto& logRow = scratch.logRow;
    row.resize(static_cast<std::size_t>(classes));
    DecodedSegmentationWindow decoded{
        FrameMatrix(static_cast<std::size_t>(frames), static_cast<std::size_t>(classes)),
        FrameMatrix(static_cast<std::size_t>(frames), static_cast<std::size_t>(localSpeakers))};
    for (std::int64_t t = 0; t < frames; ++t) {
        const float* scores = scoresOfWindow + t * classes;
        row.assign(scores, scores + classes);
        // The winner is the argmax of the raw scores; with strict comparison, a tie keeps the
        // lower class.
        std::int64_t winner = 0;
        float best = std::numeric_limits<float>::lowest();
        for (std::int64_t k = 0; k < classes; ++k)
            if (row[static_cast<std::size_t>(k)] > best) {
                best = row[static_cast<std::size_t>(k)];
                winner = k;
            }
        // Log-softmax through log-sum-exp. Example: scores [2, 0] give a normaliser of about
        // 2.127, log-probabilities [-0.127, -2.127] and probabilities [0.881, 0.119].
        const float normaliser = logSumExp(row);
        logRow.resize(row.size());
        for (std::size_t k = 0; k < row.size(); ++k) logRow[k] = row[k] - normaliser;
        auto& probabilities = row;  // reused: row is not needed any more
        for (std::size_t k = 0; k < row.size(); ++k) probabilities[k] = std::exp(logRow[k]);
        std::copy(logRow.begin(), logRow.end(), decoded.logProbs[static_cast<std::size_t>(t)].begin());
        for (std::int64_t k = 0; k < countedClasses; ++k)
            stats.classProbabilitySums[static_cast<std::size_t>(k)] += probabilities[static_cast<std::size_t>(k)];
        if (winner < powersetEntries) ++stats.classWinCounts[static_cast<std::size_t>(winner)];
        // A winner past the table's last entry is looked up as that last entry.
        const auto& entry = table[static_cast<std::size_t>(std::min(winner, powersetEntries - 1))];
        // Only a class with speakers (every entry but the first) counts as a speech frame and sets
        // weights.
        if (!entry.empty()) {
            const double p = probabilities[static_cast<std::size_t>(winner)];
            for (std::size_t i = 0; i < distributionThresholds.size(); ++i)
                if (distributionThresholds[i] <= p) ++stats.distribution[i];
            ++stats.speechFrames;
            stats.winningSum += p;
            stats.winningMin = std::min(stats.winningMin, p);
            stats.winningMax = std::max(stats.winningMax, p);
            stats.nonSpeechOnSpeechSum += probabilities[0];
            for (std::int64_t speaker : entry)
                decoded.weights[static_cast<std::size_t>(t)][static_cast<std::size_t>(speaker)] = 1.0f;
        }
        // Clamped so that rounding cannot push the speech probability outside [0, 1].
        const float speech = std::clamp(1.0f - probabilities[0], 0.0f, 1.0f);
        if (speech >= onset) ++stats.maskSpeechFrames;
    }
    return decoded;
}

// The run's debug lines: class histogram, mask speech frames, winning-probability statistics.
void logDecodeSummary(const AppLogger& logger, const DecodeStatistics& stats, const SegmentationOutput& result) {
    // The histogram covers frames whose winner is below eight; class 0 is non-speech and every
    // other class is speech.
    std::int64_t wins = 0;
    for (auto count : stats.classWinCounts) wins += count;
    if (wins > 0) {
        const auto n = static_cast<double>(wins);
        logger.debug("Segmentation histogram: speechFrames=" + std::to_string(wins - stats.classWinCounts[0]) +
                     " totalFrames=" + std::to_string(wins) +
                     " speechRatio=" + fixed(static_cast<double>(wins - stats.classWinCounts[0]) / n, 3) +
                     " avgNonSpeechProb=" + fixed(stats.classProbabilitySums[0] / n, 3));
    }
    // All frames produced in the run, used for the mask-speech ratio; this line is skipped when
    // nothing was decoded.
    const std::int64_t allFrames = result.numFrames * result.numChunks;
    if (allFrames >= 1)
        logger.debug(
            "Segmentation mask speech frames = " + std::to_string(stats.maskSpeechFrames) + " / " +
            std::to_string(allFrames) +
            " (ratio=" + fixed(static_cast<double>(stats.maskSpeechFrames) / static_cast<double>(allFrames), 3) +
            ", speechSeconds≈" + fixed(result.frameDuration * static_cast<double>(stats.maskSpeechFrames), 1) + "s)");
    // The averages and the distribution are formed only when speech frames exist, so nothing
    // divides by zero.
    if (stats.speechFrames > 0) {
        const auto c = static_cast<double>(stats.speechFrames);
        logger.debug("Winning speaker probability stats: count=" + std::to_string(stats.speechFrames) +
                     ", avg=" + fixed(stats.winningSum / c, 3) + ", min=" + fixed(stats.winningMin, 3) +
                     ", max=" + fixed(stats.winningMax, 3));
        std::string distribution = "Winning probability distribution ";
        for (std::size_t i = 0; i < distributionThresholds.size(); ++i) {
            if (i > 0) distribution += ", ";
            distribution += "≥" + fixed(distributionThresholds[i], 3) + ":" + std::to_string(stats.distribution[i]);
        }
        logger.debug(distribution);
        logger.debug("Empty-class probability on speech frames: avg=" + fixed(stats.nonSpeechOnSpeechSum / c, 3));
    }
}

// The per-window figures divide by the window count; process calls this only when that count is
// positive.
std::string segmentationTimingsLine(const DecodeStatistics& stats) {
    const double prepareMs = milliseconds(stats.prepareTotal);
    const double predictionMs = milliseconds(stats.predictionTotal);
    const auto w = static_cast<double>(stats.windows);
    return "Segmentation timings: windows=" + std::to_string(stats.windows) + " prepareTotal=" + fixed(prepareMs, 2) +
           "ms (perWindow=" + fixed(prepareMs / w, 4) + "ms) predictionTotal=" + fixed(predictionMs, 2) +
           "ms (perWindow=" + fixed(predictionMs / w, 4) + "ms)";
}

}  // namespace

// Index k is a powerset class; its list holds the local speakers active when class k wins.
const std::vector<std::vector<std::int64_t>>& OfflineSegmentationProcessor::powerset() {
    static const std::vector<std::vector<std::int64_t>> table = {{}, {0}, {1}, {2}, {0, 1}, {0, 2}, {1, 2}, {0, 1, 2}};
    return table;
}

std::string integerListDescription(const std::vector<std::int64_t>& values) {
    std::string text = "[";
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (i > 0) text += ", ";
        text += std::to_string(values[i]);
    }
    return text + "]";
}

OfflineSegmentationProcessor::OfflineSegmentationProcessor()
    : memoryOptimizer_(std::make_shared<ANEMemoryOptimizer>()) {}

// The zero-filled single-window input is pooled under a key that includes chunkSize, so repeated
// warm-ups of the same size ask for the same buffer. The prediction's result is discarded.
void OfflineSegmentationProcessor::warmUp(const coreml::MLModel& segmentationModel, std::int64_t chunkSize) {
    auto input = memoryOptimizer_->getPooledBuffer("offline_segmentation_warmup_" + std::to_string(chunkSize),
                                                   {1, 1, chunkSize}, MLMultiArrayDataType::Float32);
    fill(*input, 0);
    ZeroCopyDiarizerFeatureProvider provider({{"audio", coreml::MLFeatureValue(input)}});
    segmentationModel.prediction(provider);
}

void writeProfilingLineToStandardError(std::string_view line, const AppLogger& failureLogger) noexcept {
    try {
        const std::string text = "[Profiling] " + std::string(line) + "\n";
        std::size_t written = 0;
        // write may accept only part of the text, so the loop continues from the bytes already
        // written until all are out.
        while (written < text.size()) {
            const ssize_t n = ::write(STDERR_FILENO, text.data() + written, text.size() - written);
            // An interrupted call wrote nothing and is retried.
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                // A write of zero bytes sets no errno, so it is reported as EIO.
                const int code = n < 0 ? errno : EIO;
                failureLogger.warning("Failed to write profiling log: " + std::system_category().message(code));
                return;
            }
            written += static_cast<std::size_t>(n);
        }
    } catch (...) {
        // Profiling output never fails a run, not even for want of memory.
    }
}

// One logger is shared by every call and created on first use.
void OfflineSegmentationProcessor::writeProfilingLine(std::string_view line) {
    static const AppLogger logger("OfflineSegmentation");
    writeProfilingLineToStandardError(line, logger);
}

SegmentationOutput OfflineSegmentationProcessor::process(const AudioSampleSource& audioSource,
                                                         const coreml::MLModel& segmentationModel,
                                                         const OfflineDiarizerConfig& config,
                                                         const ChunkHandler& chunkHandler) {
    const std::int64_t totalSamples = audioSource.sampleCount();
    // An empty source has nothing to segment.
    if (totalSamples < 1) throw OfflineDiarizationError::noSpeechDetected();
    const std::int64_t chunkSize = config.samplesPerWindow();
    const std::int64_t step = config.samplesPerStep();
    if (chunkSize < 1 || chunkSize > maximumWindowSamples)
        throw OfflineDiarizationError::invalidConfiguration("segmentation window of " + std::to_string(chunkSize) +
                                                            " samples is outside 1..." +
                                                            std::to_string(maximumWindowSamples));
    logger_.debug("Offline segmentation: chunkSize=" + std::to_string(chunkSize) +
                  ", stepSize=" + std::to_string(step) + ", totalSamples=" + std::to_string(totalSamples));
    // One window-sized buffer is reused for every window, so the overlap path can shift its
    // contents instead of rereading them.
    std::vector<float> window(static_cast<std::size_t>(chunkSize), 0.0f);

    // A failed warm-up is only logged at debug level, and the run goes on.
    try {
        warmUp(segmentationModel, chunkSize);
    } catch (...) {
        logger_.debug("Segmentation warmup skipped due to error: " +
                      platform::localizedDescription(std::current_exception()));
    }

    const float onset = config.segmentation.speechOnsetThreshold;
    const double windowSeconds = config.segmentation.windowDurationSeconds;
    const auto sampleRate = static_cast<double>(config.segmentation.sampleRate);
    const auto& table = powerset();

    SegmentationOutput result;
    result.numSpeakers = localSpeakerCount;
    DecodeStatistics stats;
    // Set to false for the rest of the run once the handler returns true.
    bool delivering = static_cast<bool>(chunkHandler);
    std::int64_t nextStart = 0;
    // A value of -1 means no window has been read yet, so the first read is a full one.
    std::int64_t previousStart = -1;
    SegmentationScratch scratch;

    platform::Task<>::checkCancellation();
    // Each pass takes up to maxBatchWindows starts, one step apart from 0, while they stay below
    // totalSamples. Example: with 100 samples and a step of 40, the first pass gets starts 0, 40
    // and 80; the next pass finds none and leaves the loop.
    for (bool firstBatch = true;; firstBatch = false) {
        std::vector<std::int64_t> starts;
        for (; nextStart < totalSamples && static_cast<std::int64_t>(starts.size()) < maxBatchWindows;
             nextStart += step)
            starts.push_back(nextStart);
        if (starts.empty()) {
            // Finding no start even on the first pass means there was nothing to segment.
            if (firstBatch)
                throw OfflineDiarizationError::processingFailed("Segmentation produced no analysis windows");
            break;
        }
        const auto batchCount = static_cast<std::int64_t>(starts.size());

        const auto prepareStarted = Clock::now();
        // The pool key holds the batch and window sizes, so full batches share one buffer and only
        // a shorter last batch asks for another.
        auto input = memoryOptimizer_->getPooledBuffer(
            "offline_segmentation_audio_" + std::to_string(batchCount) + "_" + std::to_string(chunkSize),
            {batchCount, 1, chunkSize}, MLMultiArrayDataType::Float32);
        // Windows are read in start order, which keeps the overlap path in use both within a batch
        // and across batches.
        for (std::int64_t b = 0; b < batchCount; ++b) {
            readSegmentationWindow(audioSource, window, starts[static_cast<std::size_t>(b)], previousStart, step,
                                   totalSamples);
            writeFloats(*input, b * chunkSize, window);
        }
        stats.prepareTotal += Clock::now() - prepareStarted;

        platform::Task<>::checkCancellation();
        const auto predictionStarted = Clock::now();
        ZeroCopyDiarizerFeatureProvider provider({{"audio", coreml::MLFeatureValue(input)}});
        auto output = segmentationModel.prediction(provider);
        stats.predictionTotal += Clock::now() - predictionStarted;

        const auto array = segmentationOutputArray(*output);
        // Passing the frame count seen so far makes a batch with a different count fail.
        const auto [outputWindows, frames, classes] = segmentationOutputGeometry(*array, result.numFrames);
        result.numFrames = frames;
        // Each frame covers an equal share of the window; for example, 10 s over 500 frames gives
        // 0.02 s per frame.
        result.frameDuration = windowSeconds / static_cast<double>(frames);
        // This is logged but not fatal: all classes are still log-normalised, but the statistics
        // and the table lookup stop at eight entries.
        if (classes > powersetEntries)
            logger_.error("Segmentation model returned " + std::to_string(classes) + " classes but only " +
                          std::to_string(powersetEntries) + " powerset entries available");
        // Read by element type and strides; the shape was checked against the element count.
        const std::vector<float> values = array->floatValues();
        // Windows the model returned beyond the batch are ignored, and batch windows it did not
        // return get no chunk.
        const std::int64_t decoded = std::min(batchCount, outputWindows);

        for (std::int64_t w = 0; w < decoded; ++w) {
            auto [logProbs, weights] = decodeSegmentationWindow(values.data() + w * frames * classes, frames, classes,
                                                                localSpeakerCount, table, onset, scratch, stats);
            // chunkIndex counts decoded windows across all batches, so it is this window's
            // position in result's vectors.
            const std::int64_t chunkIndex = result.numChunks;
            // The window's start in seconds.
            const double offset = static_cast<double>(starts[static_cast<std::size_t>(w)]) / sampleRate;
            // Debug output for the first window only: per local speaker, the frames whose 0/1
            // weight reaches the onset.
            if (chunkIndex == 0) {
                std::vector<std::int64_t> counts(localSpeakerCount, 0);
                for (const auto& frameWeights : weights)
                    for (std::int64_t s = 0; s < localSpeakerCount; ++s)
                        if (frameWeights[static_cast<std::size_t>(s)] >= onset) ++counts[static_cast<std::size_t>(s)];
                logger_.debug("Chunk 0 speaker frame counts: " + integerListDescription(counts));
            }
            result.chunkOffsets.push_back(offset);
            result.logProbs.push_back(std::move(logProbs));
            result.speakerWeights.push_back(std::move(weights));
            ++result.numChunks;
            ++stats.windows;
            if (delivering) {
                // The chunk is built from the entries just appended to result.
                SegmentationChunk chunk{chunkIndex, offset, result.frameDuration, result.logProbs.back(),
                                        result.speakerWeights.back()};
                // Returning true stops deliveries, not segmentation; the remaining windows still
                // go into result.
                if (chunkHandler(chunk)) delivering = false;
            }
        }
        // Drops this batch's input and output before the next batch asks for its buffers.
        input.reset();
        output.reset();
        platform::Task<>::checkCancellation();
    }

    logDecodeSummary(logger_, stats, result);
    if (stats.windows > 0) {
        const std::string line = segmentationTimingsLine(stats);
        logger_.debug(line);
        if (config.debugMode) writeProfilingLine(line);
    }
    return result;
}

// Each target i maps to the source position d = (i + 0.5)·source/target − 0.5, clamped to [0,
// source − 1], and blends its two neighbours by d's fractional part. Example: 4 values to 2 gives
// d of 0.5 and 2.5, so the outputs average values 0 and 1, then 2 and 3. For 2 values to 4, d
// clamps to 0 at i = 0 and to 1 at i = 3, so those outputs put full weight on one neighbour.
MaskResamplePlan makeMaskResamplePlan(std::int64_t sourceCount, std::int64_t targetCount) {
    MaskResamplePlan plan;
    if (sourceCount < 1 || targetCount < 1) return plan;
    const auto size = static_cast<std::size_t>(targetCount);
    plan.lowerIndices.resize(size);
    plan.upperIndices.resize(size);
    plan.lowerWeights.resize(size);
    plan.upperWeights.resize(size);
    const float scale = static_cast<float>(targetCount) / static_cast<float>(sourceCount);
    const auto last = static_cast<float>(sourceCount - 1);
    for (std::int64_t i = 0; i < targetCount; ++i) {
        const float d = std::clamp((static_cast<float>(i) + 0.5f) / scale - 0.5f, 0.0f, last);
        const auto lower = static_cast<std::int64_t>(std::floor(d));
        // At the last source value, both neighbours are the same index.
        const std::int64_t upper = std::min(sourceCount - 1, lower + 1);
        const float upperWeight = d - static_cast<float>(lower);
        const auto k = static_cast<std::size_t>(i);
        plan.lowerIndices[k] = lower;
        plan.upperIndices[k] = upper;
        plan.upperWeights[k] = upperWeight;
        plan.lowerWeights[k] = 1.0f - upperWeight;
        // Kept so that resampleMask can refuse a mask too short for any index in the plan.
        plan.maxUpperIndex = std::max(plan.maxUpperIndex, upper);
    }
    plan.targetCount = targetCount;
    return plan;
}

std::vector<float> resampleMask(const std::vector<float>& mask, const MaskResamplePlan& plan) {
    if (mask.empty() || plan.targetCount < 1 || static_cast<std::int64_t>(mask.size()) <= plan.maxUpperIndex) return {};
    std::vector<float> result(static_cast<std::size_t>(plan.targetCount));
    // Each output is a weighted sum of two mask values whose weights add up to 1.
    for (std::size_t i = 0; i < result.size(); ++i)
        result[i] = mask[static_cast<std::size_t>(plan.lowerIndices[i])] * plan.lowerWeights[i] +
                    mask[static_cast<std::size_t>(plan.upperIndices[i])] * plan.upperWeights[i];
    return result;
}

std::vector<bool> emptyMaskFbankFrames(std::span<const float> mask, std::int64_t frameCount) {
    if (frameCount < 1) return {};
    const auto n = static_cast<std::int64_t>(mask.size());
    // Prefix counts: nonZeroBefore[i] is the number of non-zero values among the first i samples,
    // so the count in any range takes one subtraction.
    std::vector<std::int64_t> nonZeroBefore(mask.size() + 1, 0);
    for (std::size_t i = 0; i < mask.size(); ++i) nonZeroBefore[i + 1] = nonZeroBefore[i] + (mask[i] != 0.0f ? 1 : 0);
    std::vector<bool> empty(static_cast<std::size_t>(frameCount));
    for (std::int64_t j = 0; j < frameCount; ++j) {
        // Frames far past the end of the mask are empty; the products below cannot overflow there.
        const std::int64_t begin = j > n / 160 + 1 ? n : std::min(n, 160 * j);
        const std::int64_t end = j > n / 160 + 1 ? n : std::min(n, 160 * j + 400);
        empty[static_cast<std::size_t>(j)] =
            nonZeroBefore[static_cast<std::size_t>(end)] == nonZeroBefore[static_cast<std::size_t>(begin)];
    }
    return empty;
}

}  // namespace sonaric
