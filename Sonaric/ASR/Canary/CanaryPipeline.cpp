/*
 * Implements each stage of one Canary transcription as a free function over model-layer arrays.
 * windowPlan splits the sample count. encodeWindow runs the preprocessor and the encoder on one
 * window and reorders their output for the decoder. greedyDecode alternates decoder and projection
 * predictions until the end token or the position limit, and assembleText turns the ids into text.
 * Most model outputs pass a presence or shape check before their data is read, so a bad output
 * becomes an ASRError instead of an out-of-range read.
 */
#include "Sonaric/ASR/Canary/CanaryPipeline.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

#include "Platform/Concurrency/Task.hpp"
#include "Platform/CoreML/MLDictionaryFeatureProvider.hpp"
#include "Platform/Foundation/CharacterSet.hpp"
#include "Sonaric/ASR/CTC/CtcGreedyDecoding.hpp"
#include "Sonaric/ASR/Canary/CanaryConfig.hpp"
#include "Sonaric/ASRShared/ASRError.hpp"
#include "Sonaric/Core/MultiArrayReading.hpp"

namespace sonaric::canary {

namespace {

using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;

constexpr std::int64_t hiddenWidth = CanaryConfig::encoderHidden;
constexpr std::int64_t frameCount = CanaryConfig::encoderFrames;

// Marking it noreturn lets callers use it as the failing branch of a check with no return after
// it. The message carries the array's own description.
[[noreturn]] void malformed(std::string_view model, std::string_view name, std::string_view expected,
                            const MLMultiArray& array) {
    throw ASRError::processingFailed("Canary " + std::string(model) + " produced a malformed `" + std::string(name) +
                                     "`: expected " + std::string(expected) + ", got " + array.description());
}

std::shared_ptr<MLMultiArray> requireOutput(const coreml::MLDictionaryFeatureProvider& output, std::string_view name,
                                            std::string_view model) {
    auto array = output.multiArray(name);
    if (!array)
        throw ASRError::processingFailed("Canary " + std::string(model) + " produced no `" + std::string(name) + "`");
    return array;
}

// Builds a one-element Int32 array, the form that the length inputs of the preprocessor and the
// encoder take.
std::shared_ptr<MLMultiArray> int32Scalar(std::int32_t value) {
    auto array = std::make_shared<MLMultiArray>(std::vector<std::int64_t>{1}, MLMultiArrayDataType::Int32);
    static_cast<std::int32_t*>(array->dataPointer())[0] = value;
    return array;
}

// Element 0 of a length output as an int32 (fractions truncated, out-of-range values saturated).
std::int32_t firstElement(const MLMultiArray& array, std::string_view model, std::string_view name) {
    if (array.count() < 1) malformed(model, name, "at least one element", array);
    return array.get(0).int32Value();
}

}  // namespace

std::vector<SampleRange> windowPlan(std::int64_t sampleCount) {
    constexpr std::int64_t window = CanaryConfig::maxSamples;
    constexpr std::int64_t hop = CanaryConfig::maxSamples - CanaryConfig::chunkOverlapSamples;
    // A negative count is treated as zero, which yields the single range {0, 0}.
    const std::int64_t n = std::max<std::int64_t>(sampleCount, 0);
    if (n <= window) return {{0, n}};
    std::vector<SampleRange> plan;
    // Example with 500,000 samples: the ranges are [0, 240000), [192000, 432000) and [384000,
    // 500000). The loop stops at 384,000 because 384,000 plus 240,000 reaches the end, and only
    // the last range is shorter than a window.
    for (std::int64_t start = 0;; start += hop) {
        plan.push_back({start, std::min(start + window, n)});
        if (start + window >= n) break;
    }
    return plan;
}

EncodedWindow encodeWindow(const coreml::MLModel& preprocessor, const coreml::MLModel& encoder,
                           std::span<const float> window) {
    // Samples past one window are ignored. An empty window copies nothing, and audio_length tells
    // the preprocessor how many samples are real.
    const std::size_t m = std::min(window.size(), static_cast<std::size_t>(CanaryConfig::maxSamples));
    auto audio = std::make_shared<MLMultiArray>(std::vector<std::int64_t>{1, CanaryConfig::maxSamples},
                                                MLMultiArrayDataType::Float32);
    if (m > 0) std::memcpy(audio->dataPointer(), window.data(), m * sizeof(float));
    const auto processedOutput = preprocessor.prediction(coreml::MLDictionaryFeatureProvider(
        {{"audio_signal", audio}, {"audio_length", int32Scalar(static_cast<std::int32_t>(m))}}));
    auto processed = processedOutput->multiArray("processed");
    const auto processedLength = processedOutput->multiArray("processed_length");
    if (!processed || !processedLength) throw ASRError::processingFailed("Canary preprocessor produced no `processed`");
    const std::int32_t featureFrames = firstElement(*processedLength, "preprocessor", "processed_length");

    const auto encoded = encoder.prediction(coreml::MLDictionaryFeatureProvider(
        {{"features", processed}, {"features_length", int32Scalar(featureFrames)}}));
    const auto output = requireOutput(*encoded, "encoder", "encoder");
    const auto& shape = output->shape();
    // The time axis may be longer than frameCount; frames past it are never read.
    if (shape.size() != 3 || shape[0] < 1 || shape[1] != hiddenWidth || shape[2] < frameCount)
        malformed("encoder", "encoder", "[1, 1024, at least 188]", *output);
    // Without encoder_length every frame counts as valid. The clamp keeps at least one frame
    // unmasked and never marks more than frameCount: 0 becomes 1, and 300 becomes frameCount.
    std::int64_t valid = frameCount;
    if (const auto length = encoded->multiArray("encoder_length"))
        valid = firstElement(*length, "encoder", "encoder_length");
    valid = std::clamp<std::int64_t>(valid, 1, frameCount);

    EncodedWindow result;
    result.embeddings = std::make_shared<MLMultiArray>(std::vector<std::int64_t>{1, frameCount, hiddenWidth},
                                                       MLMultiArrayDataType::Float32);
    auto* embeddings = static_cast<float*>(result.embeddings->dataPointer());
    // For each frame t, hiddenWidth values are gathered from offset t times the frame stride,
    // stepping by the hidden stride, into contiguous row t. Going through the strides copes with
    // encoder output that is not laid out contiguously.
    const auto& strides = output->strides();
    // The encoder writes hidden by frames; the decoder reads frames by hidden.
    for (std::int64_t t = 0; t < frameCount; ++t)
        readFloats(*output, t * strides[2], strides[1], hiddenWidth, embeddings + t * hiddenWidth);
    result.mask =
        std::make_shared<MLMultiArray>(std::vector<std::int64_t>{1, frameCount}, MLMultiArrayDataType::Float32);
    std::fill_n(static_cast<float*>(result.mask->dataPointer()), valid, 1.0f);
    return result;
}

std::int64_t decoderSequenceLength(const coreml::MLModel& decoder) {
    const auto& inputs = decoder.modelDescription().inputDescriptionsByName();
    const auto found = inputs.find("input_ids");
    if (found == inputs.end() || !found->second.multiArrayConstraint ||
        found->second.multiArrayConstraint->shape.empty())
        return CanaryConfig::maxDecoderSteps;
    // The last dimension is taken as the position count whatever the rank. A non-positive value
    // falls back just like a missing declaration.
    const std::int64_t declared = found->second.multiArrayConstraint->shape.back();
    if (declared < 1) return CanaryConfig::maxDecoderSteps;
    // The upper bound limits the size of the id and mask arrays that greedyDecode allocates from
    // L.
    if (declared > maximumSequenceLength)
        throw ASRError::processingFailed("Canary decoder declares " + std::to_string(declared) +
                                         " `input_ids` positions; at most " + std::to_string(maximumSequenceLength) +
                                         " are supported");
    return declared;
}

std::int64_t argmaxOfAllElements(const MLMultiArray& logits, std::vector<float>& scratch) {
    const float floor = std::numeric_limits<float>::lowest();
    // Contiguous Float32 logits are scanned in place. Any other layout or type is first copied
    // into scratch, which the caller keeps across steps so the buffer is reused.
    if (logits.isContiguous() && logits.dataType() == MLMultiArrayDataType::Float32)
        return argmaxAbove(static_cast<const float*>(logits.dataPointer()), logits.count(), floor);
    readAllFloats(logits, scratch);
    return argmaxAbove(scratch.data(), static_cast<std::int64_t>(scratch.size()), floor);
}

std::vector<std::int64_t> greedyDecode(const coreml::MLModel& decoder, const coreml::MLModel& projection,
                                       const EncodedWindow& window, std::span<const std::int32_t> prompt) {
    const std::int64_t L = decoderSequenceLength(decoder);
    // Example: with L = 128 and a 10-id prompt, at most 118 tokens can be produced; a 128-id
    // prompt returns nothing at once.
    if (static_cast<std::int64_t>(prompt.size()) >= L) return {};
    // Every step reads the decoder's row before the next free position, which needs a first token.
    if (prompt.empty()) throw ASRError::processingFailed("Canary decoding needs a prompt of at least one token");
    const auto promptLength = static_cast<std::int64_t>(prompt.size());

    auto ids = std::make_shared<MLMultiArray>(std::vector<std::int64_t>{1, L}, MLMultiArrayDataType::Int32);
    auto mask = std::make_shared<MLMultiArray>(std::vector<std::int64_t>{1, L}, MLMultiArrayDataType::Float32);
    auto hidden =
        std::make_shared<MLMultiArray>(std::vector<std::int64_t>{1, hiddenWidth}, MLMultiArrayDataType::Float32);
    auto* idValues = static_cast<std::int32_t*>(ids->dataPointer());
    auto* maskValues = static_cast<float*>(mask->dataPointer());
    auto* hiddenValues = static_cast<float*>(hidden->dataPointer());
    std::copy(prompt.begin(), prompt.end(), idValues);
    std::fill_n(maskValues, promptLength, 1.0f);

    // The providers hold the same arrays that the raw pointers write into. Each step's new id and
    // mask entry are therefore seen by the next prediction without rebuilding the input, and the
    // projection likewise reads the hidden array refilled before each call.
    const coreml::MLDictionaryFeatureProvider decoderInput({{"input_ids", ids},
                                                            {"decoder_mask", mask},
                                                            {"encoder_embeddings", window.embeddings},
                                                            {"encoder_mask", window.mask}});
    const coreml::MLDictionaryFeatureProvider projectionInput({{"hidden", hidden}});
    std::vector<std::int64_t> tokens;
    std::vector<float> scratch;
    for (std::int64_t pos = promptLength; pos < L;) {
        platform::Task<>::checkCancellation();
        const auto decoded = decoder.prediction(decoderInput);
        const auto states = requireOutput(*decoded, "decoder", "decoder");
        const auto& shape = states->shape();
        // Requiring at least L rows guarantees that row pos - 1 exists for every pos below L.
        if (shape.size() != 3 || shape[0] < 1 || shape[1] < L || shape[2] != hiddenWidth)
            malformed("decoder", "decoder", "[1, at least " + std::to_string(L) + ", 1024]", *states);
        const auto& strides = states->strides();
        // Row pos - 1 is the last filled position: the last prompt id on the first step, then the
        // token added by the previous step.
        readFloats(*states, (pos - 1) * strides[1], strides[2], hiddenWidth, hiddenValues);

        const auto projected = projection.prediction(projectionInput);
        const auto logits = requireOutput(*projected, "logits", "projection");
        if (logits->count() < 1) malformed("projection", "logits", "at least one score", *logits);
        const std::int64_t token = argmaxOfAllElements(*logits, scratch);
        if (token == CanaryConfig::eosId) break;
        // A token that cannot be stored as an Int32 id is refused rather than being truncated into
        // the id array.
        if (token > std::numeric_limits<std::int32_t>::max())
            malformed("projection", "logits", "at most 2^31 scores", *logits);
        tokens.push_back(token);
        idValues[pos] = static_cast<std::int32_t>(token);
        maskValues[pos] = 1.0f;
        ++pos;
    }
    return tokens;
}

std::string removingTags(std::string_view text) {
    std::string result;
    result.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        // Example: "a<|en|>b" gives "ab". In "<|x|y|>" the first bar after the opening is followed
        // by y, so no tag is found and the text comes back unchanged, as does an unclosed "<|x".
        if (text.compare(i, 2, "<|") == 0) {
            // The tag ends at the first "|" after its opening; it is one only when ">" follows.
            const std::size_t bar = text.find('|', i + 2);
            if (bar != std::string_view::npos && bar + 1 < text.size() && text[bar + 1] == '>') {
                i = bar + 2;
                continue;
            }
        }
        result += text[i++];
    }
    return result;
}

std::string assembleText(std::span<const std::int64_t> ids, const Tokenizer& tokenizer) {
    const std::string joined = decodeCtcTokenIds(ids, tokenizer.idToToken());
    const std::string stripped = removingTags(joined);
    // Trimming after tag removal drops the space that a removed leading or trailing tag would
    // leave: "<|en|> hello" becomes " hello" and then "hello".
    return std::string(platform::trimming(stripped, platform::CharacterSet::whitespaces()));
}

}  // namespace sonaric::canary
