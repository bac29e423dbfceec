#pragma once
// The first stage of offline diarization: the recording is cut into fixed-length overlapping
// windows, the segmentation model runs on batches of up to 32 windows, and its powerset output is
// decoded frame by frame into log-probabilities of every class and a 0/1 activity per local speaker
// slot. Each decoded window goes to a chunk handler at once, so that the embedding stage can start on
// it while later windows are still being segmented.
//
// Also here: the mask helpers of the embedding stage (mask resampling to another frame count, and
// which filterbank frames a per-sample mask leaves empty).

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "Sonaric/Core/AppLogger.hpp"
#include "Sonaric/Diarization/Offline/OfflineDiarizerConfig.hpp"
#include "Sonaric/Diarization/Offline/SegmentationChunk.hpp"
#include "Sonaric/Diarization/Offline/SegmentationOutput.hpp"

namespace coreml {
class MLModel;
}

namespace sonaric {

class ANEMemoryOptimizer;
class AudioSampleSource;

class OfflineSegmentationProcessor {
public:
    // Returns true to ask for no further chunks (segmentation itself goes on).
    using ChunkHandler = std::function<bool(const SegmentationChunk&)>;

    static constexpr std::int64_t maxBatchWindows = 32;
    static constexpr std::int64_t localSpeakerCount = 3;
    // Entry k: the local speakers active when class k wins.
    static const std::vector<std::vector<std::int64_t>>& powerset();

    OfflineSegmentationProcessor();

    // Segments the whole source; with `config.debugMode`, its timing summary also goes to standard
    // error as a profiling line. Throws OfflineDiarizationError (noSpeechDetected for an empty
    // source; processingFailed for no windows, an output without a multi-array, of another rank,
    // without frames or classes, shorter than its shape claims, or with a frame count that changes
    // between batches), the model's or the source's error, or CancellationError (before the first
    // batch, before each prediction, after each batch).
    SegmentationOutput process(const AudioSampleSource& audioSource, const coreml::MLModel& segmentationModel,
                               const OfflineDiarizerConfig& config, const ChunkHandler& chunkHandler = nullptr);

    // One throw-away prediction on a zero window of `chunkSize` samples.
    void warmUp(const coreml::MLModel& segmentationModel, std::int64_t chunkSize);

    // "[Profiling] <line>\n" on standard error; a failed write is logged, never thrown.
    static void writeProfilingLine(std::string_view line);

private:
    AppLogger logger_{"OfflineSegmentation"};
    std::shared_ptr<ANEMemoryOptimizer> memoryOptimizer_;
};

// Linear interpolation with half-sample centres from `sourceCount` to `targetCount` values.
struct MaskResamplePlan {
    std::vector<std::int64_t> lowerIndices;
    std::vector<std::int64_t> upperIndices;
    std::vector<float> lowerWeights;
    std::vector<float> upperWeights;
    std::int64_t maxUpperIndex = 0;
    std::int64_t targetCount = 0;
};

// Counts below 1 give an empty plan (target count 0).
MaskResamplePlan makeMaskResamplePlan(std::int64_t sourceCount, std::int64_t targetCount);
// Empty for an empty mask, or for a mask too short for the plan.
std::vector<float> resampleMask(const std::vector<float>& mask, const MaskResamplePlan& plan);
// For each of `frameCount` filterbank frames (25 ms every 10 ms at 16 kHz: samples [160 j, 160 j +
// 400) cut at the mask's end), whether the per-sample mask holds no non-zero value there.
std::vector<bool> emptyMaskFbankFrames(std::span<const float> mask, std::int64_t frameCount);

// Writes "[Profiling] <line>\n" to standard error; a failed write is logged on `failureLogger` as a
// warning, never thrown.
void writeProfilingLineToStandardError(std::string_view line, const AppLogger& failureLogger) noexcept;

// "[a, b, c]": an array's text as the platform prints a list of integers.
std::string integerListDescription(const std::vector<std::int64_t>& values);

}  // namespace sonaric
