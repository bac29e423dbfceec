#pragma once
// The greedy token-and-duration transducer decoder: at each step the joint picks a token and a
// duration, the duration says how many encoder frames to move on, and only non-blank tokens are
// emitted and fed back to the predictor. One decoder value serves one window; the continuity
// between windows travels in the caller's TdtDecoderState.

#include <cstdint>
#include <optional>
#include <set>
#include <vector>

#include "Platform/CoreML/MLModel.hpp"
#include "Sonaric/ASR/Batch/ASRConfig.hpp"
#include "Sonaric/ASR/Batch/TokenLanguageFilter.hpp"
#include "Sonaric/ASRShared/TdtDecoderState.hpp"
#include "Sonaric/ASRShared/TdtModelIO.hpp"
#include "Sonaric/Core/AppLogger.hpp"
#include "Sonaric/Core/Language.hpp"

namespace sonaric {

struct TdtHypothesis {
    float score = 0;                      // sum of the emitted tokens' confidences
    std::vector<std::int64_t> ySequence;  // emitted ids
    // The state's arrays after the call with the last token, predictor output and time jump the
    // state had when the call began.
    std::optional<TdtDecoderState> decState;
    std::vector<std::int64_t> timestamps;  // global encoder frame of each emitted token
    std::vector<std::int64_t> tokenDurations;
    std::vector<float> tokenConfidences;
    std::vector<std::int64_t> suppressedTokens;  // decoded before `suppressBeforeFrame`
    std::vector<std::int64_t> suppressedTimestamps;
    std::optional<std::int64_t> lastToken;  // the last token fed during the call
};

// The value of duration bin `index`. Throws ASRError.processingFailed for an index outside the
// bins, and for a negative bin value (which would move the decoder backwards without end).
std::int64_t durationBinValue(std::int64_t index, const std::vector<std::int64_t>& bins);

// Everything the decode reads besides the models, in the order the window inference passes it.
struct TdtDecodeArguments {
    std::int64_t contextFrameAdjustment = 0;
    bool isLastChunk = false;
    std::int64_t globalFrameOffset = 0;
    std::optional<Language> language;
    const TokenVocabulary* vocabulary = nullptr;                  // only the language filter reads it
    const std::set<std::int64_t>* punctuationTokenIds = nullptr;  // no cached output is kept after these
    std::optional<std::int64_t> suppressBeforeFrame;
    std::optional<std::int64_t> startFrameOverride;
};

class TdtDecoderV3 {
public:
    explicit TdtDecoderV3(ASRConfig config);

    const AppLogger& logger() const noexcept { return logger_; }
    const ASRConfig& config() const noexcept { return config_; }

    // Decodes frames [start, min(actualFrames, encoderSequenceLength)) of `encoderOutput`. Throws the
    // model I/O errors, "Duration bin index out of range: <index>", the models' own errors and the
    // cancellation error; the state may then hold the effects of the predictor steps that ran.
    TdtHypothesis decode(const std::shared_ptr<coreml::MLMultiArray>& encoderOutput, std::int64_t encoderSequenceLength,
                         std::int64_t actualFrames, const coreml::MLModel& decoderModel,
                         const coreml::MLModel& jointModel, TdtDecoderState& decoderState,
                         const TdtDecodeArguments& arguments) const;

private:
    AppLogger logger_;
    ASRConfig config_;
    TdtModelInference modelInference_;
};

// The older releases, whose blank id is 1,024: decodes like TdtDecoderV3 without language filtering.
class TdtDecoderV2 {
public:
    explicit TdtDecoderV2(ASRConfig config);
    const ASRConfig& config() const noexcept { return config_; }

    TdtHypothesis decode(const std::shared_ptr<coreml::MLMultiArray>& encoderOutput, std::int64_t encoderSequenceLength,
                         std::int64_t actualFrames, const coreml::MLModel& decoderModel,
                         const coreml::MLModel& jointModel, TdtDecoderState& decoderState,
                         TdtDecodeArguments arguments) const;

private:
    ASRConfig config_;
};

}  // namespace sonaric
