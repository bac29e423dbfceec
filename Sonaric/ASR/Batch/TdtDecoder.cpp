/*
 * Runs greedy token-and-duration decoding over one window of encoder frames. At each step one
 * frame is copied into a reusable step array and paired with the predictor's projection of the
 * last token, and the joint model returns a token, a probability and a duration bin. Blanks move
 * on by at least one frame without rerunning the predictor, while each kept token is recorded and
 * fed back to it. Model arrays are kept per thread, and the caller's TdtDecoderState carries the
 * last token, predictor output and time jump between windows; TdtDecoderV2 reuses the loop with
 * filtering off.
 */
#include "Sonaric/ASR/Batch/TdtDecoder.hpp"

#include <algorithm>
#include <cmath>
#include <memory>

#include "Platform/Concurrency/Task.hpp"
#include "Sonaric/ASRShared/ASRConstants.hpp"
#include "Sonaric/ASRShared/ASRError.hpp"
#include "Sonaric/Core/ANEMemoryUtils.hpp"
#include "Sonaric/Core/MLMultiArrayOperations.hpp"

namespace sonaric {

namespace {

using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;

float clampedConfidence(float p) noexcept {
    if (!std::isfinite(p)) return 0.0f;
    return std::fmin(std::fmax(p, 0.0f), 1.0f);
}

void checkCancellation() {
    platform::Task<>::checkCancellation();
}

// The arrays of a decode call, rewritten in place at every step. A thread keeps its set from one
// call to the next (a long recording is one call per chunk, on each of its workers): made per call,
// their padded rows were fresh memory to clear, and often fresh pages to fault in, every chunk.
struct WorkingSet {
    // This thread's set for `encoderHiddenSize`; calls on one thread never overlap.
    static WorkingSet& forThread(std::int64_t encoderHiddenSize) {
        thread_local std::unique_ptr<WorkingSet> kept;
        // A set built for another hidden size would give the encoder step the wrong row length, so
        // it is replaced; resetting first frees the old arrays before the new ones are made, so
        // both are never held at once.
        if (!kept || kept->hiddenSize != encoderHiddenSize) {
            kept.reset();
            kept = std::make_unique<WorkingSet>(encoderHiddenSize);
        }
        return *kept;
    }

    std::int64_t hiddenSize;
    std::shared_ptr<MLMultiArray> targets;
    std::shared_ptr<MLMultiArray> targetLength;
    std::shared_ptr<MLMultiArray> encoderStep;
    std::shared_ptr<MLMultiArray> decoderStep;
    JointOutputArrays joint;
    std::unique_ptr<ReusableJointInputProvider> provider;

    explicit WorkingSet(std::int64_t encoderHiddenSize) : hiddenSize(encoderHiddenSize) {
        targets = std::make_shared<MLMultiArray>(std::vector<std::int64_t>{1, 1}, MLMultiArrayDataType::Int32);
        targetLength = std::make_shared<MLMultiArray>(std::vector<std::int64_t>{1}, MLMultiArrayDataType::Int32);
        targetLength->set(0, coreml::Number(1));
        encoderStep =
            ANEMemoryUtils::createAlignedArray({1, encoderHiddenSize, 1}, MLMultiArrayDataType::Float32, true);
        decoderStep = ANEMemoryUtils::createAlignedArray({1, ASRConstants::decoderHiddenSize, 1},
                                                         MLMultiArrayDataType::Float32, true);
        joint.tokenId = std::make_shared<MLMultiArray>(std::vector<std::int64_t>{1, 1, 1}, MLMultiArrayDataType::Int32);
        joint.tokenProb =
            std::make_shared<MLMultiArray>(std::vector<std::int64_t>{1, 1, 1}, MLMultiArrayDataType::Float32);
        joint.duration =
            std::make_shared<MLMultiArray>(std::vector<std::int64_t>{1, 1, 1}, MLMultiArrayDataType::Int32);
        // The provider holds the two step arrays from here on; the decode rewrites their contents
        // in place, so every joint call reads the current frame and projection without new inputs.
        provider = std::make_unique<ReusableJointInputProvider>(encoderStep, decoderStep);
    }
};

TdtHypothesis emptyHypothesis(const TdtDecoderState& state) {
    TdtHypothesis hypothesis;
    hypothesis.decState = state;
    return hypothesis;
}

}  // namespace

std::int64_t durationBinValue(std::int64_t index, const std::vector<std::int64_t>& bins) {
    if (index < 0 || index >= static_cast<std::int64_t>(bins.size()))
        throw ASRError::processingFailed("Duration bin index out of range: " + std::to_string(index));
    const std::int64_t value = bins[static_cast<std::size_t>(index)];
    if (value < 0) throw ASRError::processingFailed("Negative duration bin value: " + std::to_string(value));
    return value;
}

TdtDecoderV3::TdtDecoderV3(ASRConfig config) : logger_("TDT"), config_(std::move(config)) {}

TdtHypothesis TdtDecoderV3::decode(const std::shared_ptr<MLMultiArray>& encoderOutput,
                                   std::int64_t encoderSequenceLength, std::int64_t actualFrames,
                                   const coreml::MLModel& decoderModel, const coreml::MLModel& jointModel,
                                   TdtDecoderState& state, const TdtDecodeArguments& arguments) const {
    // Fewer than two encoder frames yield an empty hypothesis with a copy of the unchanged state.
    if (encoderSequenceLength < 2) return emptyHypothesis(state);
    const TdtConfig& tdt = config_.tdtConfig;
    const std::int64_t blank = tdt.blankId;
    const EncoderFrameView frames(encoderOutput, encoderSequenceLength, config_.encoderHiddenSize);
    const std::int64_t C = frames.count;

    // An override wins; a first window (no jump yet) starts at the context adjustment; a zero jump
    // with no adjustment starts at the standard overlap; otherwise the jump is added to the
    // adjustment and floored at 0, so adjustment 10 with jump 2 starts at 12, and adjustment 5
    // with jump -8 starts at 0.
    std::int64_t start = 0;
    if (arguments.startFrameOverride)
        start = *arguments.startFrameOverride;
    else if (!state.timeJump)
        start = arguments.contextFrameAdjustment;
    else if (*state.timeJump == 0 && arguments.contextFrameAdjustment == 0)
        start = ASRConstants::standardOverlapFrames;
    else
        start = std::max<std::int64_t>(0, arguments.contextFrameAdjustment + *state.timeJump);
    // Frames past the actual audio are never visited; a start at or past this limit returns with
    // the state untouched.
    const std::int64_t L = std::min(actualFrames, encoderSequenceLength);
    if (start >= L) return emptyHypothesis(state);

    WorkingSet& work = WorkingSet::forThread(config_.encoderHiddenSize);
    coreml::MLPredictionOptions& options = *modelInference_.predictionOptions;
    float* encoderStepPointer = static_cast<float*>(work.encoderStep->dataPointer());
    const std::int64_t encoderStepStride = work.encoderStep->strides()[1];

    // Copied before any predictor step, so its state keeps the last token, predictor output and
    // time jump the call began with.
    TdtHypothesis hypothesis = emptyHypothesis(state);
    const std::shared_ptr<MLMultiArray> startPredictorOutput = state.predictorOutput;

    const auto feed = [&](std::int64_t token) {
        return runDecoderStep(token, state, work.targets, work.targetLength, decoderModel, options);
    };
    std::shared_ptr<MLMultiArray> cached;
    // With neither a last token nor a cached output, the predictor starts from zeroed hidden and
    // cell arrays and is primed with the blank id.
    if (!state.lastToken && !state.predictorOutput) {
        fill(*state.hiddenState, coreml::Number(0.0f));
        fill(*state.cellState, coreml::Number(0.0f));
        cached = feed(blank);
        state.predictorOutput = cached;
    } else {
        cached = state.predictorOutput;
    }
    // Without a cached projection the predictor runs again on the last token; that projection
    // serves this iteration only.
    const auto prepareProjection = [&] {
        const std::shared_ptr<MLMultiArray> projection = cached ? cached : feed(state.lastToken.value_or(blank));
        prepareDecoderStep(*projection, work.decoderStep);
    };
    const bool wantsTopK = arguments.language.has_value();
    const auto joint = [&](std::int64_t frame) {
        return runJointDecision(frame, frames, encoderStepPointer, encoderStepStride, jointModel, *work.provider,
                                work.joint, wantsTopK, options);
    };
    const auto filter = [&](JointDecisionOutput& result, std::int64_t& token, float& confidence) {
        applyScriptFilter(token, confidence, result.topKIds, result.topKLogits, arguments.language,
                          arguments.vocabulary, blank);
        if (arguments.language == Language::french && result.topKIds && result.topKLogits && arguments.vocabulary)
            applyFrenchTokenFilter(token, confidence, *result.topKIds, *result.topKLogits, *arguments.vocabulary,
                                   blank);
    };
    const auto record = [&](std::int64_t token, float confidence, std::int64_t globalFrame, std::int64_t duration) {
        // Tokens before the suppression frame still become the last token and feed the predictor,
        // keeping its context continuous, but go to the suppressed lists and add nothing to the
        // score.
        if (!arguments.suppressBeforeFrame || globalFrame >= *arguments.suppressBeforeFrame) {
            hypothesis.ySequence.push_back(token);
            hypothesis.score += confidence;
            hypothesis.timestamps.push_back(globalFrame);
            hypothesis.tokenConfidences.push_back(confidence);
            hypothesis.tokenDurations.push_back(duration);
        } else {
            hypothesis.suppressedTokens.push_back(token);
            hypothesis.suppressedTimestamps.push_back(globalFrame);
        }
        hypothesis.lastToken = token;
        cached = feed(token);
        state.predictorOutput = cached;
        state.lastToken = token;
    };

    std::int64_t t = start, lastEmissionFrame = -1, symbols = 0, tokenCount = 0;
    std::int64_t finalPosition = 0;
    bool stopped = false;
    while (t < L) {
        checkCancellation();
        prepareProjection();
        JointDecisionOutput result = joint(std::min(L - 1, t));
        std::int64_t y = result.tokenId;
        float c = clampedConfidence(result.probability);
        filter(result, y, c);
        std::int64_t d = durationBinValue(result.durationIndex, tdt.durationBins);
        // A non-blank token with duration 0 stays on its frame unless a token was already emitted
        // on that frame; then it moves one on, so a second token at frame 30 sets next to 31.
        if (y != blank && d == 0) d = (t == lastEmissionFrame && symbols > 0) ? 1 : 0;
        // Blanks advance at least one frame, so a run of blanks cannot stall.
        std::int64_t skip = y == blank ? std::max<std::int64_t>(1, d) : d;
        std::int64_t next = t + skip;
        // A blank leaves the predictor input unchanged, so this loop reuses the prepared
        // projection and reruns only the joint.
        while (y == blank && next < L) {
            t = next;
            checkCancellation();
            result = joint(std::min(L - 1, t));
            y = result.tokenId;
            c = clampedConfidence(result.probability);
            filter(result, y, c);
            d = durationBinValue(result.durationIndex, tdt.durationBins);
            skip = y == blank ? std::max<std::int64_t>(1, d) : d;
            next = t + skip;
        }
        // A non-blank token whose duration reaches the window's end is not recorded; t still moves
        // to next, which ends the loop once it reaches L.
        if (next >= L || y == blank) {
            t = next;
            continue;
        }
        // Past maxTokensPerChunk the decode stops without recording this token, and the position
        // it would have moved to becomes final.
        if (++tokenCount > tdt.maxTokensPerChunk) {
            finalPosition = next;
            stopped = true;
            break;
        }
        record(y, c, t + arguments.globalFrameOffset, skip);
        // Counts tokens emitted on one frame; with maxSymbolsPerStep of 1 or less every token
        // forces a move.
        bool forced = false;
        if (t == lastEmissionFrame) {
            ++symbols;
            forced = symbols >= tdt.maxSymbolsPerStep;
        } else if (tdt.maxSymbolsPerStep > 1) {
            lastEmissionFrame = t;
            symbols = 1;
        } else {
            forced = true;
        }
        if (forced) {
            // A forced move goes one frame past the duration, clamped to the last frame: with
            // maxSymbolsPerStep 2, the second token at frame 30 moves on to 32.
            next = std::min(L - 1, next + 1);
            symbols = 0;
            lastEmissionFrame = -1;
        }
        t = next;
    }
    if (!stopped) finalPosition = t;

    // Only after the last chunk: up to maxSymbolsPerStep extra joint calls collect tokens left at
    // the end, stopping after consecutiveBlankLimit blanks in a row.
    if (arguments.isLastChunk && tdt.maxSymbolsPerStep >= 1) {
        std::int64_t blanks = 0, tF = finalPosition;
        for (std::int64_t i = 0; i < tdt.maxSymbolsPerStep; ++i) {
            if (blanks >= tdt.consecutiveBlankLimit) break;
            checkCancellation();
            prepareProjection();
            // The frames cycle through the final position, the last frame and the one before, each
            // clamped below C; with L and C both 100 and final position 100 they are 99, 99 and
            // 98. These tokens bypass the language filters.
            const std::int64_t cycle[3] = {std::min(C - 1, tF), std::min(C - 1, L - 1),
                                           std::min(C - 1, std::max<std::int64_t>(0, L - 2))};
            const JointDecisionOutput result = joint(cycle[i % 3]);
            const float c = clampedConfidence(result.probability);
            const std::int64_t d = durationBinValue(result.durationIndex, tdt.durationBins);
            if (result.tokenId == blank) {
                ++blanks;
            } else {
                record(result.tokenId, c, std::min(L - 1, tF) + arguments.globalFrameOffset, d);
                blanks = 0;
            }
            tF = std::min(L, tF + std::max<std::int64_t>(1, d));
        }
        state.predictorOutput = nullptr;
    }

    // The state leaves with the predictor output it brought in: the next window then re-runs the
    // predictor on the last token unless the caller itself cached a projection.
    const bool endsOnPunctuation =
        state.lastToken && arguments.punctuationTokenIds && arguments.punctuationTokenIds->contains(*state.lastToken);
    state.predictorOutput = endsOnPunctuation ? nullptr : startPredictorOutput;
    // How far past this window's end decoding stopped: final position 103 with L 100 gives 3,
    // which the next window adds to its context adjustment; after the last chunk it is cleared.
    state.timeJump = arguments.isLastChunk ? std::nullopt : std::optional<std::int64_t>(finalPosition - L);
    hypothesis.decState->hiddenState = state.hiddenState;
    hypothesis.decState->cellState = state.cellState;
    return hypothesis;
}

TdtDecoderV2::TdtDecoderV2(ASRConfig config) : config_(std::move(config)) {
    if (config_.tdtConfig.blankId != 1024) config_.tdtConfig.blankId = 1024;
}

TdtHypothesis TdtDecoderV2::decode(const std::shared_ptr<MLMultiArray>& encoderOutput,
                                   std::int64_t encoderSequenceLength, std::int64_t actualFrames,
                                   const coreml::MLModel& decoderModel, const coreml::MLModel& jointModel,
                                   TdtDecoderState& decoderState, TdtDecodeArguments arguments) const {
    // Clearing the hint and vocabulary disables both filters and the top-K request in the V3
    // decode.
    arguments.language = std::nullopt;
    arguments.vocabulary = nullptr;
    return TdtDecoderV3(config_).decode(encoderOutput, encoderSequenceLength, actualFrames, decoderModel, jointModel,
                                        decoderState, arguments);
}

}  // namespace sonaric
