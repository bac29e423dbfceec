// The speculative blank-window decode: while only blanks are emitted the prediction network's
// input does not change, so one predictor call and one batched joint call score K encoder frames at
// once; a window of blanks is skipped whole, and at the first frame with a token the remaining
// symbols of that frame are drained one by one with the per-frame layout.

#include <algorithm>
#include <limits>

#include "Platform/CoreML/MLModel.hpp"
#include "Platform/CoreML/MLPredictionOptions.hpp"
#include "Sonaric/ASR/Streaming/Multilingual/MultilingualDecodeSupport.hpp"
#include "Sonaric/ASR/Streaming/Multilingual/MultilingualDecoderTensors.hpp"
#include "Sonaric/ASR/Streaming/Multilingual/NemotronMultilingualTokenizer.hpp"
#include "Sonaric/ASR/Streaming/Multilingual/NemotronVocabularyBias.hpp"
#include "Sonaric/ASR/Streaming/Multilingual/StreamingNemotronMultilingualAsrManager.hpp"
#include "Sonaric/ASRShared/ASRError.hpp"

namespace sonaric {

namespace {

using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;
using MultilingualDecodeSupport::firstMaximum;
using MultilingualDecodeSupport::int32Array;
using MultilingualDecodeSupport::outputArray;
using Array = StreamingNemotronMultilingualAsrManager::Array;

constexpr const char* decoderFailed = "Speculative decoder failed";
constexpr const char* jointFailed = "Speculative joint_noencproj_batched failed";
constexpr std::int64_t width = StreamingNemotronMultilingualAsrManager::projectedFrameWidth;
// Drained symbols after the window's own token: ten per frame in all.
constexpr std::int64_t maxDrained = StreamingNemotronMultilingualAsrManager::maxSymbolsPerFrame - 1;

// Reads a float16 or float32 element at an element offset.
float elementAt(const MLMultiArray& array, std::int64_t offset) {
    if (array.dataType() == MLMultiArrayDataType::Float16) {
        return coreml::halfToFloat(static_cast<const std::uint16_t*>(array.dataPointer())[offset]);
    }
    return static_cast<const float*>(array.dataPointer())[offset];
}

// The choice of row `row` of batched logits [A, K, B, V] over its V classes. Float32 rows with a
// class stride of 1 take the first greatest value; float16 rows and strided float32 rows scan from
// the lowest finite float with the blank as the starting choice, so a row in which nothing exceeds
// it chooses blank. Either way NaN never wins and equal maxima keep the lowest class.
std::int64_t rowChoice(const MLMultiArray& logits, std::int64_t row, std::int64_t blank) {
    const std::int64_t classes = logits.shape()[3];
    const std::int64_t rowStride = logits.strides()[1];
    const std::int64_t classStride = logits.strides()[3];
    const std::int64_t base = row * rowStride;
    if (logits.dataType() == MLMultiArrayDataType::Float32 && classStride == 1) {
        const auto* values = static_cast<const float*>(logits.dataPointer()) + base;
        return firstMaximum(
            classes, [values](std::int64_t v) { return values[v]; }, -std::numeric_limits<float>::infinity(), 0);
    }
    return firstMaximum(
        classes, [&](std::int64_t v) { return elementAt(logits, base + v * classStride); },
        std::numeric_limits<float>::lowest(), blank);
}

}  // namespace

// The bias over row `row`: from the row's choice, the first candidate (below V) whose boosted value
// is strictly greater than the best so far; a change is reported as a flip.
std::int64_t StreamingNemotronMultilingualAsrManager::biasedRowChoice(const MLMultiArray& logits, std::int64_t row,
                                                                      std::int64_t unbiased,
                                                                      NemotronVocabularyBias& bias) {
    const std::int64_t base = row * logits.strides()[1];
    const std::int64_t classStride = logits.strides()[3];
    const auto value = [&](std::int64_t v) { return elementAt(logits, base + v * classStride); };
    const std::int64_t choice = bias.choose(unbiased, logits.shape()[3], value);
    if (choice != unbiased) logBiasFlip(unbiased, choice, value(unbiased), value(choice));
    return choice;
}

bool StreamingNemotronMultilingualAsrManager::speculativeDecodeFits(const Array& encoderProj, const Model& batchedJoint,
                                                                    std::int64_t windowFrames) {
    if (!encoderProj || !batchedJoint || windowFrames < 1) return false;
    const auto& shape = encoderProj->shape();
    const auto type = encoderProj->dataType();
    if (shape.size() != 3 || shape[0] < 1 || shape[2] != width ||
        (type != MLMultiArrayDataType::Float32 && type != MLMultiArrayDataType::Float16)) {
        return false;
    }
    const auto& inputs = batchedJoint->modelDescription().inputDescriptionsByName();
    const auto input = inputs.find("encoder_proj");
    if (input == inputs.end() || !input->second.multiArrayConstraint) return false;
    return input->second.multiArrayConstraint->allows({1, windowFrames, width});
}

void StreamingNemotronMultilingualAsrManager::speculativeDecode(const Array& encoded, const Array& encoderProj,
                                                                std::int64_t frames, const Model& decoder,
                                                                const Model& batchedJoint, ChunkDecode& decode,
                                                                const NemotronMultilingualTokenizer& tokenizer) {
    std::int64_t windowFrames = 0;
    std::int64_t blank = 0;
    Array window;
    {
        std::lock_guard lock(mutex_);
        windowFrames = jointNoEncProjBatchedK_;
        blank = config_.blankIdx;
        if (!encProjBatchReusable_ || encProjBatchReusable_->shape().size() != 3 ||
            encProjBatchReusable_->shape()[1] != windowFrames) {
            encProjBatchReusable_ = std::make_shared<MLMultiArray>(std::vector<std::int64_t>{1, windowFrames, width},
                                                                   MLMultiArrayDataType::Float32);
        }
        window = encProjBatchReusable_;
    }
    if (frames < 1) return;
    if (!speculativeDecodeFits(encoderProj, batchedJoint, windowFrames) || encoderProj->shape()[1] < frames) {
        throw ASRError::processingFailed("The projected encoder output " + encoderProj->description() +
                                         " does not fit the speculative window");
    }
    const std::int64_t frameStride = encoderProj->strides()[1];
    const std::int64_t valueStride = encoderProj->strides()[2];
    auto* rows = static_cast<float*>(window->dataPointer());

    for (std::int64_t t = 0; t < frames;) {
        const std::int64_t n = std::min(frames - t, windowFrames);

        Array tokenInput, tokenLength;
        Options decoderOptions, jointOptions;
        {
            std::lock_guard lock(mutex_);
            tokenInput = tokenInputBuf_;
            tokenLength = tokenLenBuf_;
            decoderOptions = decoderPredictionOptions_;
            jointOptions = jointNoEncProjBatchedPredictionOptions_;
        }
        if (tokenInput) {
            tokenInput->set(0, coreml::Number(decode.lastToken));
        } else {
            tokenInput = int32Array({1, 1}, decode.lastToken);
        }
        if (!tokenLength) tokenLength = int32Array({1}, std::int32_t{1});
        const coreml::MLPredictionOptions defaults;

        const auto predicted = decoder->prediction(
            coreml::MLDictionaryFeatureProvider(std::map<std::string, std::shared_ptr<MLMultiArray>>{
                {"token", tokenInput}, {"token_length", tokenLength}, {"h_in", decode.h}, {"c_in", decode.c}}),
            decoderOptions ? *decoderOptions : defaults);
        const auto decoderOut = outputArray(*predicted, "decoder_out");
        StepAnswer candidate{0, outputArray(*predicted, "h_out"), outputArray(*predicted, "c_out")};
        if (!decoderOut || !candidate.hOut || !candidate.cOut) throw ASRError::processingFailed(decoderFailed);
        const auto decoderColumn = MultilingualDecoderTensors::relayoutDecoderOutput(*decoderOut);

        for (std::int64_t i = 0; i < windowFrames; ++i) {
            float* row = rows + i * width;
            if (i >= n) {
                std::fill(row, row + width, 0.0f);
                continue;
            }
            const std::int64_t base = (t + i) * frameStride;
            for (std::int64_t j = 0; j < width; ++j) row[j] = elementAt(*encoderProj, base + j * valueStride);
        }

        const auto joined = batchedJoint->prediction(
            coreml::MLDictionaryFeatureProvider(std::map<std::string, std::shared_ptr<MLMultiArray>>{
                {"encoder_proj", window}, {"decoder", decoderColumn}}),
            jointOptions ? *jointOptions : defaults);
        const auto logits = outputArray(*joined, "logits");
        // Four dimensions, a row per window frame and at least one class, float16 or float32: any
        // other answer would be read past its end or misread.
        if (!logits || logits->shape().size() != 4 || logits->shape()[0] < 1 || logits->shape()[1] < n ||
            logits->shape()[2] < 1 || logits->shape()[3] < 1 ||
            (logits->dataType() != MLMultiArrayDataType::Float32 &&
             logits->dataType() != MLMultiArrayDataType::Float16)) {
            throw ASRError::processingFailed(jointFailed);
        }

        std::shared_ptr<NemotronVocabularyBias> bias;
        {
            std::lock_guard lock(mutex_);
            bias = vocabularyBias_;
        }
        std::optional<std::int64_t> hit;
        for (std::int64_t i = 0; i < n; ++i) {
            candidate.token = rowChoice(*logits, i, blank);
            if (bias) candidate.token = biasedRowChoice(*logits, i, candidate.token, *bias);
            if (candidate.token != blank) {
                hit = i;
                break;
            }
        }
        {
            std::lock_guard lock(mutex_);
            ++specWindowsTotal_;
            ++(hit ? specWindowsHitNonBlank_ : specWindowsAllBlank_);
        }
        if (!hit) {
            t += n;  // the predictor's answer is dropped: the next window feeds the same input
            continue;
        }
        const std::int64_t frame = t + *hit;
        emitToken(candidate.token, frame, candidate, decode, tokenizer);
        drain(encoded, encoderProj, frame, decode, tokenizer);
        t = frame + 1;
    }
}

void StreamingNemotronMultilingualAsrManager::drain(const Array& encoded, const Array& encoderProj, std::int64_t frame,
                                                    ChunkDecode& decode,
                                                    const NemotronMultilingualTokenizer& tokenizer) {
    std::int64_t blank = 0;
    {
        std::lock_guard lock(mutex_);
        blank = config_.blankIdx;
    }
    FrameInputs inputs;
    prepareFrame(inputs, encoded, encoderProj, frame);
    inputs.preallocationOff = false;  // the drain always reuses the manager's token arrays
    for (std::int64_t drained = 0; drained < maxDrained; ++drained) {
        auto answer = runStep(StepKind::drain, decode.lastToken, decode.h, decode.c, inputs);
        if (answer.token == blank) return;
        emitToken(answer.token, frame, answer, decode, tokenizer);
    }
}

}  // namespace sonaric
