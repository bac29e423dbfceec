/*
 * Runs one NeuTTS synthesis. synthesize reads the speaker's sample file, builds the prompt and
 * runs the prefill model once over a zero-padded window. It copies the prefill's float key/value
 * caches into a fresh decode state as half precision, then alternates sampleTopK with single-token
 * decode predictions until the stop token or the context limit. The generated ids become codec
 * codes, which decodeAudio turns into samples. The state, generator and input arrays are local to
 * each call, and each stage writes its elapsed seconds into Result; the SynthesisError
 * constructors and descriptions are defined here as well.
 */
#include "Sonaric/TTS/NeuTTS/NeuTtsSynthesizer.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <memory>

#include "Platform/Concurrency/Task.hpp"
#include "Platform/CoreML/MLDictionaryFeatureProvider.hpp"
#include "Platform/Foundation/Clocks.hpp"
#include "Platform/Foundation/FileIO.hpp"
#include "Sonaric/Core/MultiArrayReading.hpp"
#include "Sonaric/Core/SplitMix64.hpp"
#include "Sonaric/TTS/NeuTTS/NeuTtsConstants.hpp"
#include "Sonaric/TTS/NeuTTS/NeuTtsPrompt.hpp"
#include "Sonaric/TTS/Runtime/ChatterboxArrays.hpp"
#include "Sonaric/TTS/Runtime/SynthesisRuntime.hpp"

namespace sonaric {

namespace C = NeuTtsConstants;
using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;
using Clock = std::chrono::steady_clock;
using SynthesisError = NeuTtsSynthesizer::SynthesisError;

namespace {

constexpr std::array kSynthesisErrorCaseNames{"missingOutput", "noSpeechGenerated", "invalidTopK", "noSamplableToken",
                                              "tokenIdOutOfRange"};
static_assert(kSynthesisErrorCaseNames.size() == static_cast<std::size_t>(SynthesisError::Case::tokenIdOutOfRange) + 1);

// Speaker sample files hold a few thousand codes; anything far larger is not one.
constexpr std::size_t maximumSampleFileSize = std::size_t{16} << 20;

// Prompt, sampled and codec ids all pass through Int32 model inputs. A value outside the int32
// range throws instead of being truncated.
std::int32_t modelTokenId(std::int64_t id) {
    if (id < std::numeric_limits<std::int32_t>::min() || id > std::numeric_limits<std::int32_t>::max())
        throw SynthesisError::tokenIdOutOfRange(id);
    return static_cast<std::int32_t>(id);
}

// Callers write every element they pass on; the prefill input, for example, is zero-filled
// explicitly.
std::shared_ptr<MLMultiArray> int32Array(std::vector<std::int64_t> shape) {
    return std::make_shared<MLMultiArray>(std::move(shape), MLMultiArrayDataType::Int32);
}

// The cache outputs are read in place as one block per layer.
void checkCache(const MLMultiArray& cache, const char* name) {
    // loadPrefillCache reads the data pointer as consecutive per-layer float blocks. That needs
    // Float32, contiguous storage, exactly layerCount × layerCacheElements values and a buffer at
    // least that many floats long.
    if (cache.dataType() != MLMultiArrayDataType::Float32 || !cache.isContiguous() ||
        cache.count() != C::layerCount * C::layerCacheElements ||
        cache.storageByteLength() < static_cast<std::size_t>(cache.count()) * sizeof(float))
        throw SynthesisError::missingOutput(name);
}

}  // namespace

SynthesisError::SynthesisError(Case errorCase, std::string description, std::string text, std::int64_t first,
                               std::int64_t second)
    : ErrorEnumeration(std::move(description)),
      case_(errorCase),
      text_(std::move(text)),
      first_(first),
      second_(second) {}

SynthesisError SynthesisError::missingOutput(std::string text) {
    std::string description = "Model output '" + text + "' missing or has unexpected type";
    return {Case::missingOutput, std::move(description), std::move(text)};
}

SynthesisError SynthesisError::noSpeechGenerated() {
    return {Case::noSpeechGenerated, "The language model produced no speech tokens"};
}

SynthesisError SynthesisError::invalidTopK(std::int64_t topK, std::int64_t scoreCount) {
    return {Case::invalidTopK,
            "topK " + std::to_string(topK) + " must lie between 1 and the number of scores (" +
                std::to_string(scoreCount) + ")",
            {},
            topK,
            scoreCount};
}

SynthesisError SynthesisError::noSamplableToken() {
    return {Case::noSamplableToken, "No token can be sampled: every score is NaN or negative infinity"};
}

SynthesisError SynthesisError::tokenIdOutOfRange(std::int64_t id) {
    return {Case::tokenIdOutOfRange,
            "Token id " + std::to_string(id) + " does not fit the language model's 32-bit token input",
            {},
            id};
}

// The cases without a payload describe as their bare name.
std::string SynthesisError::describing() const {
    const char* name = nameOfCase(kSynthesisErrorCaseNames, case_);
    switch (case_) {
        case Case::missingOutput:
            return describeCase(name, {quotedPayload(text_)});
        case Case::noSpeechGenerated:
        case Case::noSamplableToken:
            return name;
        case Case::invalidTopK:
            return describeCase(name, {std::to_string(first_), std::to_string(second_)});
        case Case::tokenIdOutOfRange:
            return describeCase(name, {std::to_string(first_)});
    }
    return errorDescription();
}

std::int64_t NeuTtsSynthesizer::sampleTopK(std::span<const float> logits, std::int64_t topK, float temperature,
                                           std::optional<std::int64_t> suppressedToken, std::uint64_t& rng) {
    const auto count = static_cast<std::int64_t>(logits.size());
    // For example, topK 0, or topK 50 over 40 scores, throws invalidTopK.
    if (topK < 1 || topK > count) throw SynthesisError::invalidTopK(topK, count);
    const auto k = static_cast<std::size_t>(topK);
    constexpr float negativeInfinity = -std::numeric_limits<float>::infinity();
    // Slots stay unsorted; `m` is the first slot holding the smallest score. The common case, a score
    // that does not beat it, costs one comparison.
    std::vector<float> slotScores(k, negativeInfinity);
    // −1 marks an empty slot. Slots fill in order 0, 1, … because m stays on the first smallest
    // slot and every empty slot scores −inf.
    std::vector<std::int64_t> slotTokens(k, -1);
    std::size_t m = 0;
    // Starting at −inf means a score of −inf never enters. Once every slot is full, the threshold
    // is the k-th best score so far.
    float threshold = negativeInfinity;
    // Each better score replaces the current minimum slot, and the k slots are rescanned for the
    // new minimum. Ties with the threshold are not taken, so among equal scores the earlier token
    // wins.
    auto visit = [&](std::int64_t from, std::int64_t to) {
        for (std::int64_t t = from; t < to; ++t) {
            const float score = logits[static_cast<std::size_t>(t)];
            if (!(score > threshold)) continue;  // NaN never enters
            slotScores[m] = score;
            slotTokens[m] = t;
            m = 0;
            for (std::size_t j = 1; j < k; ++j)
                if (slotScores[j] < slotScores[m]) m = j;
            threshold = slotScores[m];
        }
    };
    // Splitting the visit around the suppressed index skips it with no per-token test. An index
    // outside 0 ..< count suppresses nothing.
    if (suppressedToken && *suppressedToken >= 0 && *suppressedToken < count) {
        visit(0, *suppressedToken);
        visit(*suppressedToken + 1, count);
    } else {
        visit(0, count);
    }
    // Slot 0 is the first to be filled, so an empty slot 0 means no score entered at all: the token
    // index −1 that would come back names no token.
    if (slotTokens[0] < 0) throw SynthesisError::noSamplableToken();

    // Subtracting the top score before exp makes the largest weight exp(0) = 1, so no term
    // overflows.
    float top = slotScores[0];
    for (std::size_t j = 1; j < k; ++j) top = std::max(top, slotScores[j]);
    // Zero, negative and NaN temperatures all fall to the floor, which makes sampling nearly
    // greedy.
    const float t = temperature > 1e-6f ? temperature : 1e-6f;
    const float inverse = 1.0f / t;
    std::vector<float> weights(k, 0.0f);
    float sum = 0.0f;
    for (std::size_t j = 0; j < k; ++j) {
        // Empty slots keep weight 0. At temperature 1 with kept scores 2 and 1, the weights are 1
        // and e^−1 ≈ 0.368, normalized to about 0.731 and 0.269.
        if (slotScores[j] != negativeInfinity) weights[j] = std::exp((slotScores[j] - top) * inverse);
        sum += weights[j];
    }
    // A zero or NaN sum returns slot 0 without advancing rng. An infinite top score, for example,
    // makes (score − top) NaN.
    if (!(sum > 0.0f)) return slotTokens[0];
    for (auto& weight : weights) weight /= sum;

    // One generator step per draw, so a fixed seed over the same scores yields the same tokens.
    const std::uint64_t z = splitMix64Next(rng);
    // The top 53 bits scaled by 2^−53 give a uniform value in [0, 1). For example, z >> 11 = 2^52
    // gives 0.5.
    float u = static_cast<float>(static_cast<double>(z >> 11) * 0x1.0p-53);
    std::int64_t lastToken = slotTokens[0];
    // With weights 0.731 and 0.269, u = 0.5 stops at slot 0 and u = 0.8 at slot 1 (0.8 − 0.731 =
    // 0.069, then minus 0.269 drops below 0).
    for (std::size_t j = 0; j < k; ++j) {
        u -= weights[j];
        if (u <= 0.0f) return slotTokens[j];
        if (slotTokens[j] >= 0) lastToken = slotTokens[j];
    }
    // Rounding left a sliver of the draw: the last slot's token, or the last filled slot's when the
    // last ones stayed empty (an empty slot names no token).
    return lastToken;
}

void NeuTtsSynthesizer::floatValues(const MLMultiArray& array, std::vector<float>& destination) {
    const auto type = array.dataType();
    // The type is checked first, so readAllFloats only ever sees the two float types.
    if (type != MLMultiArrayDataType::Float16 && type != MLMultiArrayDataType::Float32)
        throw SynthesisError::missingOutput("unexpected dataType " + std::to_string(coreml::rawValue(type)));
    readAllFloats(array, destination);
}

std::vector<float> NeuTtsSynthesizer::floatValues(const MLMultiArray& array) {
    std::vector<float> values;
    floatValues(array, values);
    return values;
}

void NeuTtsSynthesizer::loadPrefillCache(const MLMultiArray& kvK, const MLMultiArray& kvV, coreml::MLState& state) {
    checkCache(kvK, "kv_k");
    checkCache(kvV, "kv_v");
    // This Use object on the state is held from the first buffer lookup through the last write.
    const coreml::MLState::Use use(state);
    std::vector<std::shared_ptr<MLMultiArray>> keys, values;
    auto stateArray = [&](const std::string& name) {
        auto array = state.buffer(name);
        if (!array || array->dataType() != MLMultiArrayDataType::Float16 || array->count() != C::layerCacheElements ||
            array->storageByteLength() < static_cast<std::size_t>(C::layerCacheElements) * sizeof(std::uint16_t))
            throw SynthesisError::missingOutput(name);
        return array;
    };
    // Layer order is kept, so keys[layer] is "kv_k_<layer>" and values[layer] is "kv_v_<layer>".
    for (std::int64_t layer = 0; layer < C::layerCount; ++layer) {
        keys.push_back(stateArray("kv_k_" + std::to_string(layer)));
        values.push_back(stateArray("kv_v_" + std::to_string(layer)));
    }
    // Read as float because checkCache confirmed Float32 storage, contiguity and length.
    const auto* keyData = static_cast<const float*>(kvK.dataPointer());
    const auto* valueData = static_cast<const float*>(kvV.dataPointer());
    const auto n = static_cast<std::size_t>(C::layerCacheElements);
    for (std::size_t layer = 0; layer < keys.size(); ++layer) {
        // Layer i occupies elements i·n ..< (i+1)·n of each prefill output; layer 2, for example,
        // starts at offset 2n.
        float16MultiArrayFill(std::span(keyData + layer * n, n), *keys[layer]);
        float16MultiArrayFill(std::span(valueData + layer * n, n), *values[layer]);
    }
}

std::vector<float> NeuTtsSynthesizer::decodeAudio(std::span<const std::int64_t> codes) const {
    // Codes past maxCodecCodes are dropped, not split into chunks; the input shape is [1, n].
    const auto n = std::min<std::int64_t>(static_cast<std::int64_t>(codes.size()), C::maxCodecCodes);
    auto input = int32Array({1, n});
    auto* data = static_cast<std::int32_t*>(input->dataPointer());
    for (std::int64_t i = 0; i < n; ++i) data[i] = modelTokenId(codes[static_cast<std::size_t>(i)]);
    const coreml::MLDictionaryFeatureProvider provider(SynthesisRuntime::FeatureArrays{{"codes", input}});
    const auto outputs = models.codec->prediction(provider);
    const auto audio = SynthesisRuntime::outputArray(*outputs, "audio");
    if (!audio) throw SynthesisError::missingOutput("audio");
    return floatValues(*audio);
}

NeuTtsSynthesizer::Result NeuTtsSynthesizer::synthesize(std::string_view text, std::string_view speaker,
                                                        std::string_view emotion, float temperature, std::int64_t topK,
                                                        std::uint64_t seed) const {
    // The name is checked against the preset list before it becomes part of a file path.
    if (std::find(C::speakers.begin(), C::speakers.end(), speaker) == C::speakers.end())
        throw NeuTtsPrompt::PromptError::unknownSpeaker(std::string(speaker));
    const auto sampleFile = models.repoDir / "samples" / (std::string(speaker) + ".json");
    const auto reference =
        NeuTtsPrompt::SpeakerReference::fromJson(platform::FileIO::readRegularFile(sampleFile, maximumSampleFileSize));
    const auto& tokenizer = *models.tokenizer;
    const auto prompt = NeuTtsPrompt::build(text, reference, emotion, tokenizer);
    const auto length = static_cast<std::int64_t>(prompt.size());
    const auto stop = tokenizer.tokenId(NeuTtsPrompt::speechGenerationEnd);
    if (!stop) throw NeuTtsPrompt::PromptError::missingSpecialToken(std::string(NeuTtsPrompt::speechGenerationEnd));

    Result result;
    // Prefill.
    const auto prefillStart = Clock::now();
    // The prefill input is a fixed prefillLength window: the prompt ids, then zero padding, with
    // input_len giving the real length. build already limits the prompt to this window, so the
    // loop stays inside it.
    auto inputIds = int32Array({1, C::prefillLength});
    auto* ids = static_cast<std::int32_t*>(inputIds->dataPointer());
    std::fill(ids, ids + C::prefillLength, 0);
    for (std::int64_t i = 0; i < length; ++i) ids[i] = modelTokenId(prompt[static_cast<std::size_t>(i)]);
    auto inputLength = int32Array({1});
    *static_cast<std::int32_t*>(inputLength->dataPointer()) = static_cast<std::int32_t>(length);
    std::shared_ptr<MLMultiArray> logitsLast, kvK, kvV;
    {
        const coreml::MLDictionaryFeatureProvider provider(
            SynthesisRuntime::FeatureArrays{{"input_ids", inputIds}, {"input_len", inputLength}});
        // The provider and the output collection end with this block; only the three arrays stay
        // alive.
        const auto outputs = models.prefill->prediction(provider);
        logitsLast = SynthesisRuntime::outputArray(*outputs, "logits_last");
        kvK = SynthesisRuntime::outputArray(*outputs, "kv_k");
        kvV = SynthesisRuntime::outputArray(*outputs, "kv_v");
    }
    if (!logitsLast || !kvK || !kvV) throw SynthesisError::missingOutput("logits_last/kv_k/kv_v");
    result.prefillSeconds = platform::secondsSince(prefillStart);

    // Cache transfer; the prefill's caches are released as soon as they are in the state.
    const auto state = models.decode->makeState();
    // This must run before the decode loop, because the first decode step predicts from the
    // prompt's cache at position length.
    loadPrefillCache(*kvK, *kvV, *state);
    kvK.reset();
    kvV.reset();

    // Decode.
    const auto decodeStart = Clock::now();
    std::vector<float> scores;
    // The first sample uses the prefill's last-position logits; later samples reuse this buffer
    // for each decode step's logits.
    floatValues(*logitsLast, scores);
    logitsLast.reset();
    auto stepToken = int32Array({1, 1});
    auto stepPosition = int32Array({1});
    auto* stepTokenData = static_cast<std::int32_t*>(stepToken->dataPointer());
    auto* stepPositionData = static_cast<std::int32_t*>(stepPosition->dataPointer());
    // One provider serves every step, because the contents of its two arrays are rewritten in
    // place before each prediction.
    const coreml::MLDictionaryFeatureProvider stepInputs(
        SynthesisRuntime::FeatureArrays{{"input_ids", stepToken}, {"cur_len", stepPosition}});
    std::vector<std::int64_t> generated;
    std::uint64_t rng = seed;
    // position is where the sampled token will sit, starting right after the prompt. At most
    // maxContext − 1 − length tokens are sampled; when length ≥ maxContext − 1 none are, which
    // ends in noSpeechGenerated.
    for (std::int64_t position = length; position < C::maxContext - 1; ++position) {
        platform::Task<>::checkCancellation();
        // The stop token is suppressed until minNewTokens tokens have been sampled, so generation
        // cannot end immediately.
        const auto suppressed = static_cast<std::int64_t>(generated.size()) < C::minNewTokens
                                    ? std::optional<std::int64_t>(*stop)
                                    : std::nullopt;
        const std::int64_t token = sampleTopK(scores, topK, temperature, suppressed, rng);
        generated.push_back(token);
        // A sampled stop token stays in generated and is counted, but is never fed to the decode
        // model.
        if (token == *stop) break;
        *stepTokenData = modelTokenId(token);
        *stepPositionData = static_cast<std::int32_t>(position);
        // The state holds the growing cache, so each step needs only the new token and its
        // position.
        const auto outputs = models.decode->prediction(stepInputs, *state);
        const auto logits = SynthesisRuntime::outputArray(*outputs, "logits");
        if (!logits) throw SynthesisError::missingOutput("logits");
        floatValues(*logits, scores);
    }
    result.decodeSeconds = platform::secondsSince(decodeStart);
    result.generatedTokenCount = static_cast<std::int64_t>(generated.size());

    // speechCodes drops the stop token and any non-speech ids. If nothing else was sampled, the
    // call fails before the codec runs.
    const auto codes = NeuTtsPrompt::speechCodes(generated, tokenizer);
    if (codes.empty()) throw SynthesisError::noSpeechGenerated();
    result.codeCount = static_cast<std::int64_t>(codes.size());

    const auto codecStart = Clock::now();
    result.samples = decodeAudio(codes);
    result.codecSeconds = platform::secondsSince(codecStart);
    return result;
}

}  // namespace sonaric
