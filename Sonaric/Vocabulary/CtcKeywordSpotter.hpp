#pragma once
// Finds custom-vocabulary terms in 16 kHz mono audio. The CTC model set turns the audio into a matrix
// of per-frame log-probabilities (15 s windows; longer audio in overlapping windows whose overlap is
// averaged in the probability domain), and every term's token ids are aligned against that matrix.
// Immutable: one spotter may serve any number of calls at once.
//
// Model outputs are untrusted: the CTC head is read through its shape, strides and element type, a
// zero-sized dimension gives an empty matrix, and malformed outputs end the call with ASRError.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "Sonaric/Core/AppLogger.hpp"
#include "Sonaric/Vocabulary/CtcModels.hpp"
#include "Sonaric/Vocabulary/CustomVocabulary.hpp"

namespace sonaric {

class CtcKeywordSpotter {
public:
    using LogProbMatrix = std::vector<std::vector<float>>;

    struct CtcLogProbResult {
        LogProbMatrix logProbs;
        double frameDuration = 0;  // seconds per frame
        std::int64_t totalFrames = 0;
        std::int64_t audioSamplesUsed = 0;
    };

    struct KeywordDetection {
        CustomVocabularyTerm term;
        // Alignment log-probability per non-wildcard token.
        float score = 0;
        std::int64_t totalFrames = 0;
        std::int64_t startFrame = 0;  // inclusive
        std::int64_t endFrame = 0;    // exclusive
        double startTime = 0;
        double endTime = 0;
    };

    struct SpotKeywordsResult {
        // Grouped by term, in vocabulary order.
        std::vector<KeywordDetection> detections;
        LogProbMatrix logProbs;
        double frameDuration = 0;
        std::int64_t totalFrames = 0;
    };

    // One model window of the chunk plan: samples [start, end).
    struct ChunkRange {
        std::int64_t start = 0;
        std::int64_t end = 0;
        bool operator==(const ChunkRange&) const = default;
    };

    static constexpr std::int64_t defaultSampleRate = 16000;
    static constexpr std::int64_t defaultMaxModelSamples = 240000;
    static constexpr std::int64_t defaultChunkOverlapSamples = 32000;

    CtcKeywordSpotter(CtcModels models, std::int64_t blankId);

    const AppLogger& logger() const noexcept { return logger_; }
    const CtcModels& models() const noexcept { return models_; }
    std::int64_t blankId() const noexcept { return blankId_; }
    std::int64_t sampleRate() const noexcept { return sampleRate_; }
    std::int64_t maxModelSamples() const noexcept { return maxModelSamples_; }
    std::int64_t chunkOverlapSamples() const noexcept { return chunkOverlapSamples_; }
    bool debugMode() const noexcept { return debugMode_; }
    float temperature() const noexcept { return temperature_; }
    float blankBias() const noexcept { return blankBias_; }

    // Row-wise log-softmax in single precision: scores divided by the temperature (unless it is 1),
    // then x - max - ln(sum exp(x - max)); the bias is subtracted from the blank column when it is
    // not 0 and the column exists. Empty rows stay empty.
    static LogProbMatrix applyLogSoftmax(LogProbMatrix rawLogits, std::int64_t blankId, float temperature,
                                         float blankBias);
    // The logarithm of the mean of the two probabilities, in single precision.
    static float blendLogProbabilities(float a, float b) noexcept;
    // Windows of 240,000 samples every 208,000, the last one ending at the last sample.
    static std::vector<ChunkRange> chunkPlan(std::int64_t sampleCount);
    // Joins window results in order, blending the overlap of each window with the rows before it
    // (`audioSamplesUsed` is left 0: the windows do not say how long the audio was).
    static CtcLogProbResult mergeChunkResults(const std::vector<CtcLogProbResult>& chunks);

    // Throws ASRError or the model layer's error. Audio holding a NaN or infinite sample is refused
    // here, by computeChunkedLogProbs and by spotKeywordsWithLogProbs before any model runs, with
    // ASRError.invalidAudioData naming the value and its index in the audio given.
    CtcLogProbResult computeWindowLogProbs(std::span<const float> audioSamples) const;
    // Windows run one after another; cancelling the calling task stops between windows.
    CtcLogProbResult computeChunkedLogProbs(std::span<const float> audioSamples) const;

    // Empty audio runs no model. `minScore` absent: every term needs -15; given: it is relaxed by one
    // per token beyond the third.
    SpotKeywordsResult spotKeywordsWithLogProbs(std::span<const float> audioSamples,
                                                const CustomVocabularyContext& customVocabulary,
                                                std::optional<float> minScore = std::nullopt) const;
    SpotKeywordsResult spotKeywordsFromLogProbs(LogProbMatrix logProbs, double frameDuration,
                                                const CustomVocabularyContext& customVocabulary,
                                                std::optional<float> minScore = std::nullopt) const;
    // The detections of spotKeywordsFromLogProbs without copying the frames into a result.
    std::vector<KeywordDetection> searchTerms(const LogProbMatrix& logProbs, double frameDuration,
                                              const CustomVocabularyContext& customVocabulary,
                                              std::optional<float> minScore = std::nullopt) const;
    // The best per-token score of the sequence ending anywhere inside frames [startFrame, endFrame):
    // -infinity without tokens or room for them, a large negative finite value when no path exists.
    float constrainedCtcScore(const LogProbMatrix& logProbs, std::span<const std::int64_t> tokenIds,
                              std::int64_t startFrame, std::int64_t endFrame) const;

private:
    class ChunkJoiner;

    AppLogger logger_{"CtcKeywordSpotter"};
    CtcModels models_;
    std::int64_t blankId_;
    std::int64_t sampleRate_ = defaultSampleRate;
    std::int64_t maxModelSamples_ = defaultMaxModelSamples;
    std::int64_t chunkOverlapSamples_ = defaultChunkOverlapSamples;
    bool debugMode_ = false;
    float temperature_ = 1.0f;
    float blankBias_ = 0.0f;
};

}  // namespace sonaric
