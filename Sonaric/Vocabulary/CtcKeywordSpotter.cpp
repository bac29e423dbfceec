/*
 * Runs a mel-spectrogram model and an encoder with a CTC head over audio, turns the head's output
 * into per-frame log-probabilities, and searches them for each custom vocabulary term with the CTC
 * best-path alignment. Audio longer than one model window is cut into overlapping windows by
 * chunkPlan. Each window goes through computeWindowLogProbs, and ChunkJoiner blends the
 * overlapping frames into one matrix. searchTerms turns alignments into detections timed by the
 * frame duration, and constrainedCtcScore scores one term inside a given frame range.
 */
#include "Sonaric/Vocabulary/CtcKeywordSpotter.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <utility>

#include "Platform/Concurrency/Task.hpp"
#include "Platform/CoreML/Compute/Half.hpp"
#include "Platform/CoreML/MLDictionaryFeatureProvider.hpp"
#include "Platform/CoreML/MLModel.hpp"
#include "Platform/CoreML/MLMultiArray.hpp"
#include "Platform/CoreML/MLPredictionOptions.hpp"
#include "Platform/Foundation/Unicode.hpp"
#include "Sonaric/ASRShared/ASRError.hpp"
#include "Sonaric/ASRShared/TdtModelIO.hpp"
#include "Sonaric/Core/Float16Conversion.hpp"
#include "Sonaric/Vocabulary/ContextBiasingConstants.hpp"
#include "Sonaric/Vocabulary/CtcDPAlgorithm.hpp"

namespace sonaric {

using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;

namespace {

// Subtracting ln 2 turns the log of a sum of two probabilities into the log of their mean.
constexpr float ln2 = 0.6931472f;

// The "audio" input as the mel model declares it: [1, N] or [N], Float16 or Float32, zero-filled
// after the samples.
std::shared_ptr<MLMultiArray> makeAudioInput(const coreml::MLModel& melModel, std::int64_t windowSamples,
                                             std::span<const float> samples) {
    // Without a multi-array description for "audio", the input defaults to rank 1 and Float32.
    std::vector<std::int64_t> shape{windowSamples};
    MLMultiArrayDataType dataType = MLMultiArrayDataType::Float32;
    const auto& inputs = melModel.modelDescription().inputDescriptionsByName();
    if (const auto it = inputs.find("audio"); it != inputs.end() && it->second.multiArrayConstraint) {
        const auto& constraint = *it->second.multiArrayConstraint;
        if (constraint.shape.size() == 2) shape = {1, windowSamples};
        if (constraint.dataType == MLMultiArrayDataType::Float16) dataType = MLMultiArrayDataType::Float16;
    }
    auto audio = std::make_shared<MLMultiArray>(std::move(shape), dataType);
    // Only the first samples.size() elements are written. The array itself is windowSamples long.
    if (dataType == MLMultiArrayDataType::Float16)
        Float16Conversion::convert(samples.data(), static_cast<std::uint16_t*>(audio->dataPointer()), samples.size());
    else
        std::memcpy(audio->dataPointer(), samples.data(), samples.size() * sizeof(float));
    return audio;
}

std::shared_ptr<MLMultiArray> int32Scalar(std::int64_t value) {
    // Lengths are passed to the models as one-element Int32 arrays.
    auto array = std::make_shared<MLMultiArray>(std::vector<std::int64_t>{1}, MLMultiArrayDataType::Int32);
    array->set(0, coreml::Number(value));
    return array;
}

// Element 0 of "mel_length", else the mel array's last dimension; a rank-4 mel array's dimension 2
// wins over both. Nothing when no value is usable as a model length.
std::optional<std::int64_t> melLengthOf(const MLMultiArray& mel, const coreml::MLDictionaryFeatureProvider& output) {
    // A reported length is truncated toward zero, so 300.7 becomes 300. A rank-4 mel array
    // overrides even a reported length.
    std::optional<double> length;
    if (const auto reported = output.multiArray("mel_length"); reported && reported->count() >= 1)
        length = std::trunc(reported->get(0).doubleValue());
    else if (!mel.shape().empty())
        length = static_cast<double>(mel.shape().back());
    if (mel.shape().size() == 4) length = static_cast<double>(mel.shape()[2]);
    // A length the Int32 input cannot carry is as unusable as a missing one.
    if (!length || !(*length >= 1.0) || *length > static_cast<double>(std::numeric_limits<std::int32_t>::max()))
        return std::nullopt;
    return static_cast<std::int64_t>(*length);
}

template <class Element, class Convert>
void readFrames(const MLMultiArray& array, std::int64_t frames, std::int64_t columns, std::int64_t frameStride,
                std::int64_t columnStride, Convert convert, CtcKeywordSpotter::LogProbMatrix& rows) {
    // Strides are counted in elements. The leading dimensions are read at index 0, so frame t
    // starts at base + t * frameStride and column v lies v * columnStride past it.
    const auto* base = static_cast<const Element*>(array.dataPointer());
    rows.assign(static_cast<std::size_t>(frames), std::vector<float>(static_cast<std::size_t>(columns)));
    for (std::int64_t t = 0; t < frames; ++t) {
        auto& row = rows[static_cast<std::size_t>(t)];
        const Element* frame = base + t * frameStride;
        for (std::int64_t v = 0; v < columns; ++v) row[static_cast<std::size_t>(v)] = convert(frame[v * columnStride]);
    }
}

// [1, T, V] (element [0, t, v]) or [1, V, 1, T] (element [0, v, 0, t]), any strides and element type.
CtcKeywordSpotter::LogProbMatrix readCtcOutput(const MLMultiArray& array) {
    const auto& shape = array.shape();
    const auto& strides = array.strides();
    if (shape.size() != 3 && shape.size() != 4)
        throw ASRError::processingFailed("Unexpected CTC output rank: " + shapeText(shape));
    CtcKeywordSpotter::LogProbMatrix rows;
    // A zero-sized dimension leaves the matrix empty.
    if (array.count() == 0) return rows;  // a zero-sized dimension: nothing to read
    // Rank 3 is frame-major, [1, T, V]. Rank 4 is column-major, [1, V, 1, T]. Each row of the
    // result is one frame indexed by token id.
    const bool frameMajor = shape.size() == 3;
    const std::int64_t frames = frameMajor ? shape[1] : shape[3];
    const std::int64_t columns = frameMajor ? shape[2] : shape[1];
    const std::int64_t frameStride = frameMajor ? strides[1] : strides[3];
    const std::int64_t columnStride = frameMajor ? strides[2] : strides[1];
    const auto asFloat = [](auto value) { return static_cast<float>(value); };
    switch (array.dataType()) {
        case MLMultiArrayDataType::Float32:
            readFrames<float>(array, frames, columns, frameStride, columnStride, asFloat, rows);
            break;
        case MLMultiArrayDataType::Float16:
            readFrames<std::uint16_t>(array, frames, columns, frameStride, columnStride, coreml::halfToFloat, rows);
            break;
        case MLMultiArrayDataType::Double:
            readFrames<double>(array, frames, columns, frameStride, columnStride, asFloat, rows);
            break;
        case MLMultiArrayDataType::Int32:
            readFrames<std::int32_t>(array, frames, columns, frameStride, columnStride, asFloat, rows);
            break;
        case MLMultiArrayDataType::Int8:
            readFrames<std::int8_t>(array, frames, columns, frameStride, columnStride, asFloat, rows);
            break;
    }
    return rows;
}

void logSoftmaxRow(std::vector<float>& row, std::int64_t blankId, float temperature, float blankBias) {
    if (row.empty()) return;
    // Temperature scales the logits before normalising. At the default of 1 nothing is divided.
    if (temperature != 1.0f)
        for (auto& x : row) x = x / temperature;
    // Subtracting the maximum keeps every exp at or below 1, which avoids overflow. Example:
    // logits [0, 0] become [-0.693, -0.693], the log of one half each.
    float maximum = row.front();
    for (const float x : row)
        if (x > maximum) maximum = x;
    float sum = 0;
    for (const float x : row) sum += std::exp(x - maximum);
    const float logSum = std::log(sum);
    for (auto& x : row) x = x - maximum - logSum;
    // The blank bias is taken off after normalising, so with a non-zero bias a row's probabilities
    // no longer sum to 1.
    if (blankBias != 0.0f && blankId >= 0 && blankId < static_cast<std::int64_t>(row.size()))
        row[static_cast<std::size_t>(blankId)] -= blankBias;
}

std::int64_t truncatedToInt64(double value) {
    // Zero, negative and NaN values give 0. Values from 9.2e18 up clamp to the int64 maximum
    // instead of being cast out of range.
    if (!(value > 0)) return 0;
    if (value >= 9.2e18) return std::numeric_limits<std::int64_t>::max();
    return static_cast<std::int64_t>(value);
}

}  // namespace

CtcKeywordSpotter::CtcKeywordSpotter(CtcModels models, std::int64_t blankId)
    : models_(std::move(models)), blankId_(blankId) {}

CtcKeywordSpotter::LogProbMatrix CtcKeywordSpotter::applyLogSoftmax(LogProbMatrix rawLogits, std::int64_t blankId,
                                                                    float temperature, float blankBias) {
    for (auto& row : rawLogits) logSoftmaxRow(row, blankId, temperature, blankBias);
    return rawLogits;
}

float CtcKeywordSpotter::blendLogProbabilities(float a, float b) noexcept {
    const float m = std::max(a, b);
    // When both inputs are minus infinity, the result stays minus infinity instead of becoming NaN
    // from subtracting infinities.
    if (m == -std::numeric_limits<float>::infinity()) return m;
    // Example: a = b = -1 gives -1 + log(2) - ln 2 = -1, so equal frames blend to themselves.
    return m + std::log(std::exp(a - m) + std::exp(b - m)) - ln2;
}

std::vector<CtcKeywordSpotter::ChunkRange> CtcKeywordSpotter::chunkPlan(std::int64_t sampleCount) {
    // Consecutive windows start one stride apart, so neighbours share defaultChunkOverlapSamples
    // samples.
    const std::int64_t stride = defaultMaxModelSamples - defaultChunkOverlapSamples;
    std::vector<ChunkRange> chunks;
    std::int64_t start = 0;
    // Example with a window of 10 and an overlap of 2: 25 samples give [0,10), [8,18) and [16,25).
    // Zero samples still give one empty range, [0,0).
    while (true) {
        chunks.push_back({start, std::min(sampleCount, start + defaultMaxModelSamples)});
        if (start + defaultMaxModelSamples >= sampleCount) break;
        start += stride;
        if (start >= sampleCount) break;
    }
    return chunks;
}

// Joins window results one at a time, so that long audio holds the joined matrix and one window,
// not every window as well. The first window's frame duration decides everything: when it is not
// positive the whole join is empty, whatever follows.
class CtcKeywordSpotter::ChunkJoiner {
public:
    void add(CtcLogProbResult chunk) {
        if (!started_) {
            started_ = true;
            frameDuration_ = chunk.frameDuration;
            valid_ = frameDuration_ > 0;
            // The overlap in frames is the overlap's seconds divided by the frame duration,
            // truncated. Example: 0.5 s of overlap at 0.08 s per frame gives 6 frames, not 6.25.
            if (valid_)
                overlapFrames_ = truncatedToInt64(
                    (static_cast<double>(defaultChunkOverlapSamples) / static_cast<double>(defaultSampleRate)) /
                    frameDuration_);
        }
        // A window without frames adds nothing and does not reset the joined matrix.
        if (!valid_ || chunk.logProbs.empty()) return;
        if (merged_.empty()) {
            merged_ = std::move(chunk.logProbs);
            return;
        }
        // The blend covers at most the overlap, the frames joined so far and the new window's
        // length. The last k joined frames pair with the new window's first k.
        const auto available = std::min(static_cast<std::int64_t>(merged_.size()), overlapFrames_);
        const auto k = static_cast<std::size_t>(std::min(static_cast<std::int64_t>(chunk.logProbs.size()), available));
        for (std::size_t j = 0; j < k; ++j) {
            auto& earlier = merged_[merged_.size() - k + j];
            const auto& later = chunk.logProbs[j];
            const std::size_t width = std::min(earlier.size(), later.size());
            if (width == 0) continue;
            // Rows of different widths are cut to the shorter one before blending.
            earlier.resize(width);
            for (std::size_t v = 0; v < width; ++v) earlier[v] = blendLogProbabilities(earlier[v], later[v]);
        }
        // The new window's frames past the blended ones are moved onto the end.
        merged_.insert(merged_.end(), std::make_move_iterator(chunk.logProbs.begin() + static_cast<std::ptrdiff_t>(k)),
                       std::make_move_iterator(chunk.logProbs.end()));
    }

    // Callable on an rvalue only, because it moves the joined matrix out. An invalid join returns
    // an empty result.
    CtcLogProbResult finish(std::int64_t audioSamples) && {
        if (!valid_) return {};
        CtcLogProbResult result;
        result.totalFrames = static_cast<std::int64_t>(merged_.size());
        result.logProbs = std::move(merged_);
        result.frameDuration = frameDuration_;
        result.audioSamplesUsed = audioSamples;
        return result;
    }

private:
    bool started_ = false;
    bool valid_ = false;
    double frameDuration_ = 0;
    std::int64_t overlapFrames_ = 0;
    LogProbMatrix merged_;
};

CtcKeywordSpotter::CtcLogProbResult CtcKeywordSpotter::mergeChunkResults(const std::vector<CtcLogProbResult>& chunks) {
    ChunkJoiner joiner;
    // Each chunk is copied into add, so the caller's vector stays intact. The result reports 0
    // samples used.
    for (const auto& chunk : chunks) joiner.add(chunk);
    return std::move(joiner).finish(0);
}

CtcKeywordSpotter::CtcLogProbResult CtcKeywordSpotter::computeWindowLogProbs(
    std::span<const float> audioSamples) const {
    if (!models_.melSpectrogram || !models_.encoder) throw ASRError::processingFailed("CTC models are not loaded");
    // A NaN or infinite sample would pass through the front end into the log-probabilities every term
    // is scored against, without any error.
    refuseNonFiniteSamples(audioSamples);
    // At most one window of samples is used. Longer audio only reaches here through
    // computeChunkedLogProbs, one window at a time.
    const std::int64_t n = std::min(maxModelSamples_, static_cast<std::int64_t>(audioSamples.size()));
    // Neither model may write into arrays of ours: both run without output backings.
    coreml::MLPredictionOptions options;
    options.setOutputBackings({});

    const auto melOutput = models_.melSpectrogram->prediction(
        coreml::MLDictionaryFeatureProvider(std::map<std::string, std::shared_ptr<MLMultiArray>>{
            {"audio", makeAudioInput(*models_.melSpectrogram, maxModelSamples_,
                                     audioSamples.first(static_cast<std::size_t>(n)))},
            {"audio_length", int32Scalar(n)}}),
        options);
    const auto mel = melOutput->multiArray("melspectrogram_features");
    if (!mel) throw ASRError::processingFailed("Missing melspectrogram_features from CTC MelSpectrogram model");
    const auto melLength = melLengthOf(*mel, *melOutput);
    if (!melLength) throw ASRError::processingFailed("Invalid mel_length for CTC encoder input");

    std::map<std::string, std::shared_ptr<MLMultiArray>> encoderInputs{{"melspectrogram_features", mel},
                                                                       {"mel_length", int32Scalar(*melLength)}};
    auto one = std::make_shared<MLMultiArray>(std::vector<std::int64_t>{1, 1, 1, 1}, MLMultiArrayDataType::Float16);
    one->set(0, coreml::Number(1.0));
    encoderInputs.emplace("input_1", std::move(one));
    const auto encoderOutput = models_.encoder->prediction(coreml::MLDictionaryFeatureProvider(encoderInputs), options);
    // The raw head output is preferred. Whichever array is found goes through the same
    // log-softmax.
    auto ctc = encoderOutput->multiArray("ctc_head_raw_output");
    if (!ctc) ctc = encoderOutput->multiArray("ctc_head_output");
    if (!ctc)
        throw ASRError::processingFailed(
            "Missing CTC head output from encoder model (expected ctc_head_raw_output or ctc_head_output)");
    LogProbMatrix rows = applyLogSoftmax(readCtcOutput(*ctc), blankId_, temperature_, blankBias_);

    // Frames that cover only the padding after the samples go.
    const auto frames = static_cast<std::int64_t>(rows.size());
    // Example: a window of 160000 samples, 125 frames and n = 40000 give 1280 samples per frame
    // and ceil(31.25) = 32 kept frames. At least one frame is always kept.
    if (frames > 0 && n < maxModelSamples_) {
        const double samplesPerFrame = static_cast<double>(maxModelSamples_) / static_cast<double>(frames);
        const auto validFrames = static_cast<std::int64_t>(std::ceil(static_cast<double>(n) / samplesPerFrame));
        rows.resize(static_cast<std::size_t>(std::max<std::int64_t>(1, std::min(frames, validFrames))));
    }
    CtcLogProbResult result;
    result.totalFrames = static_cast<std::int64_t>(rows.size());
    // Seconds of real audio per kept frame: n samples spread over the kept frames, divided by the
    // sample rate.
    result.frameDuration = result.totalFrames > 0 ? static_cast<double>(n) / static_cast<double>(result.totalFrames) /
                                                        static_cast<double>(sampleRate_)
                                                  : 0.0;
    result.logProbs = std::move(rows);
    result.audioSamplesUsed = n;
    return result;
}

CtcKeywordSpotter::CtcLogProbResult CtcKeywordSpotter::computeChunkedLogProbs(
    std::span<const float> audioSamples) const {
    // Checked whole first, so that a refusal names the sample's index in the caller's audio.
    refuseNonFiniteSamples(audioSamples);
    ChunkJoiner joiner;
    for (const auto& chunk : chunkPlan(static_cast<std::int64_t>(audioSamples.size()))) {
        // Cancellation is checked before each window's model run.
        platform::Task<>::checkCancellation();
        joiner.add(computeWindowLogProbs(audioSamples.subspan(static_cast<std::size_t>(chunk.start),
                                                              static_cast<std::size_t>(chunk.end - chunk.start))));
    }
    // Unlike mergeChunkResults, this reports the whole audio length as used.
    return std::move(joiner).finish(static_cast<std::int64_t>(audioSamples.size()));
}

CtcKeywordSpotter::SpotKeywordsResult CtcKeywordSpotter::spotKeywordsWithLogProbs(
    std::span<const float> audioSamples, const CustomVocabularyContext& customVocabulary,
    std::optional<float> minScore) const {
    if (audioSamples.empty()) return {};
    // Chunking is used only when the audio exceeds one model window.
    CtcLogProbResult computed = static_cast<std::int64_t>(audioSamples.size()) > maxModelSamples_
                                    ? computeChunkedLogProbs(audioSamples)
                                    : computeWindowLogProbs(audioSamples);
    // No frames means no search, and an empty result.
    if (computed.logProbs.empty()) return {};
    SpotKeywordsResult result;
    // The search runs before the matrix is moved into the result.
    result.detections = searchTerms(computed.logProbs, computed.frameDuration, customVocabulary, minScore);
    result.logProbs = std::move(computed.logProbs);
    result.frameDuration = computed.frameDuration;
    result.totalFrames = computed.totalFrames;
    return result;
}

CtcKeywordSpotter::SpotKeywordsResult CtcKeywordSpotter::spotKeywordsFromLogProbs(
    LogProbMatrix logProbs, double frameDuration, const CustomVocabularyContext& customVocabulary,
    std::optional<float> minScore) const {
    if (logProbs.empty()) return {};
    SpotKeywordsResult result;
    // searchTerms reads the matrix, so it runs before the move.
    result.detections = searchTerms(logProbs, frameDuration, customVocabulary, minScore);
    result.totalFrames = static_cast<std::int64_t>(logProbs.size());
    result.logProbs = std::move(logProbs);
    result.frameDuration = frameDuration;
    return result;
}

std::vector<CtcKeywordSpotter::KeywordDetection> CtcKeywordSpotter::searchTerms(
    const LogProbMatrix& logProbs, double frameDuration, const CustomVocabularyContext& customVocabulary,
    std::optional<float> minScore) const {
    const auto totalFrames = static_cast<std::int64_t>(logProbs.size());
    std::vector<KeywordDetection> detections;
    for (const auto& term : customVocabulary.terms) {
        platform::Task<>::checkCancellation();
        // Characters as the user sees them: "é" written with a combining mark is one.
        if (static_cast<std::int64_t>(platform::Unicode::characterCount(term.text)) < customVocabulary.minTermLength)
            continue;
        // Present but empty CTC ids skip the term: there is no fall-back to `tokenIds` then.
        const auto& tokens = term.ctcTokenIds ? term.ctcTokenIds : term.tokenIds;
        if (!tokens || tokens->empty()) continue;
        // With a caller's minimum, the threshold drops by 1 for each token beyond the baseline of
        // 3. Example: -10 with 5 tokens gives -12. Without one, the fixed default holds at every
        // length.
        const float threshold = minScore
                                    ? *minScore - static_cast<float>(std::max<std::int64_t>(
                                                      0, static_cast<std::int64_t>(tokens->size()) -
                                                             ContextBiasingConstants::baselineTokenCountForThreshold))
                                    : ContextBiasingConstants::defaultMinSpotterScore;
        for (const auto& alignment :
             CtcDPAlgorithm::findKeywordAlignments(logProbs, *tokens, true, blankId_, threshold)) {
            // Times in seconds come from frame index times frame duration. The end is exclusive,
            // like the frames.
            detections.push_back({term, alignment.score, totalFrames, alignment.startFrame, alignment.endFrame,
                                  frameDuration * static_cast<double>(alignment.startFrame),
                                  frameDuration * static_cast<double>(alignment.endFrame)});
        }
    }
    return detections;
}

float CtcKeywordSpotter::constrainedCtcScore(const LogProbMatrix& logProbs, std::span<const std::int64_t> tokenIds,
                                             std::int64_t startFrame, std::int64_t endFrame) const {
    const auto frames = static_cast<std::int64_t>(logProbs.size());
    const auto n = static_cast<std::int64_t>(tokenIds.size());
    // The range is clamped to the matrix. An empty range, or one shorter than the token count,
    // scores minus infinity.
    const std::int64_t lo = std::max<std::int64_t>(0, startFrame);
    const std::int64_t hi = std::min(endFrame, frames);
    constexpr float negativeInfinity = -std::numeric_limits<float>::infinity();
    if (n == 0 || lo >= hi || hi - lo < n) return negativeInfinity;
    // The DP runs on the rows lo to hi only, so the keyword may start and end anywhere inside that
    // range.
    const CtcDPAlgorithm::LogProbs window(logProbs.data() + lo, static_cast<std::size_t>(hi - lo));
    const auto table = CtcDPAlgorithm::fillDPTable(window, tokenIds, blankId_);
    float best = CtcDPAlgorithm::unreachableScore;
    // Rows before n cannot hold the whole keyword. The best full-match score over every end row is
    // kept.
    for (std::size_t i = static_cast<std::size_t>(n); i < table.scores.size(); ++i) {
        const float score = table.scores[i][static_cast<std::size_t>(n)];
        if (score > best) best = score;
    }
    const std::int64_t g = CtcDPAlgorithm::nonWildcardTokenCount(tokenIds);
    // Scores are per non-wildcard token, matching findKeywordAlignments. A keyword made only of
    // wildcards keeps its raw score.
    return g >= 1 ? best / static_cast<float>(g) : best;
}

}  // namespace sonaric
