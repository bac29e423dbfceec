/*
 * Runs one synthesis from text to rendered audio. It first checks that every model part is loaded
 * and tokenizes the prepared text. It then lays out a fixed-length prompt of voice conditioning
 * rows, text embedding rows and the start-speech row, and runs the prefill once. The prefill's key
 * and value caches go into a fresh decode state. A loop then samples a token, records it and feeds
 * its speech embedding back at the next position, until the stop token or the step limit. Silence
 * tokens are appended before the flow and vocoder stages. The random state advanced by sampling
 * carries on into rendering, so one seed fixes every draw.
 */
#include "Sonaric/TTS/Chatterbox/ChatterboxTindelSynthesizer.hpp"

#include <algorithm>
#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "Platform/Concurrency/Task.hpp"
#include "Platform/CoreML/MLDictionaryFeatureProvider.hpp"
#include "Platform/CoreML/MLMultiArray.hpp"
#include "Platform/CoreML/MLState.hpp"
#include "Platform/Foundation/Clocks.hpp"
#include "Sonaric/TTS/Chatterbox/ChatterboxAudioStages.hpp"
#include "Sonaric/TTS/FrontEnd/ChatterboxError.hpp"
#include "Sonaric/TTS/Runtime/ChatterboxArrays.hpp"
#include "Sonaric/TTS/Runtime/SynthesisRuntime.hpp"

namespace sonaric {

namespace {

namespace T = ChatterboxTindelConstants;
using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;
using Clock = std::chrono::steady_clock;

// Width of every embedding row and of each prompt position.
constexpr std::int64_t H = T::hiddenSize;

[[noreturn]] void refuse(const std::string& message) {
    throw ChatterboxError::processingFailed(message);
}

// The first 6563 values of a logits output; fewer is refused.
std::vector<float> sampledLogits(const MLMultiArray& array, const char* stage) {
    auto values = readFloatsAtLeast(array, T::outputVocabSize, std::string(stage) + " logits");
    // Truncating drops any extra trailing values, so sampled ids stay in 0 ..< outputVocabSize.
    values.resize(static_cast<std::size_t>(T::outputVocabSize));
    return values;
}

// Row `row` of a table into `out` (768 values), over the row's width at most.
void copyRow(const ChatterboxTables::Table& table, std::int64_t row, float* out) {
    const auto values = table.row(row);
    // A row narrower than H leaves the tail of `out` untouched; both callers start from zeros, so
    // the tail reads as zero.
    std::copy_n(values.begin(), std::min<std::size_t>(values.size(), static_cast<std::size_t>(H)), out);
}

}  // namespace

ChatterboxTindelSynthesizer::Result ChatterboxTindelSynthesizer::synthesize(
    std::string_view text, std::uint64_t seed, const ChatterboxTindelSamplingParameters& parameters) const {
    // All seven parts are checked before any tokenizing or prediction.
    if (!models.prefill || !models.decode || !models.flow || !models.vocoder || !models.tokenizer || !models.tables ||
        !models.voice)
        refuse("models not loaded");
    const auto& tables = *models.tables;
    const auto& voice = *models.voice;

    const std::vector<std::int64_t> ids = models.tokenizer->encode(ChatterboxTindelTokenizer::prepareText(text));
    const auto textTokens = static_cast<std::int64_t>(ids.size());
    const std::int64_t condRows = voice.condEmb.rows;
    // Conditioning rows, text tokens and one start token; with 34 conditioning rows and 20 text
    // tokens, L = 55.
    const std::int64_t L = condRows + textTokens + 1;
    if (L > T::prefillLength) throw ChatterboxError::textTooLong(textTokens, T::prefillLength - 1 - condRows);
    // Guarantees the flat copy below lays exactly condRows rows of H values; since L is at most
    // prefillLength, they fit in embeds.
    if (voice.condEmb.cols != H || voice.condEmb.values.size() != static_cast<std::size_t>(condRows * H))
        refuse("voice conditioning is not " + std::to_string(H) + " wide");

    // The prompt: conditioning rows, text rows, the start token; the rest stays zero.
    std::vector<float> embeds(static_cast<std::size_t>(T::prefillLength * H), 0.0f);
    std::copy(voice.condEmb.values.begin(), voice.condEmb.values.end(), embeds.begin());
    for (std::int64_t j = 0; j < textTokens; ++j)
        copyRow(tables.textEmb, ids[static_cast<std::size_t>(j)], embeds.data() + (condRows + j) * H);
    // The start row sits at index L − 1, the last real prompt position.
    copyRow(tables.speechEmb, T::startSpeechToken, embeds.data() + (condRows + textTokens) * H);

    Result result;
    using SynthesisRuntime::makeFloat32MultiArray;
    using SynthesisRuntime::makeInt32MultiArray;
    const std::int64_t prefillShape[] = {1, T::prefillLength, H};
    const std::int64_t scalarShape[] = {1};
    // Tells the prefill how many of the prefillLength rows are real; the rest are zero padding.
    const std::int32_t inputLength = static_cast<std::int32_t>(L);
    std::vector<float> logits;
    std::shared_ptr<coreml::MLState> state;
    Clock::time_point decodeStart;
    {
        const auto prefillStart = Clock::now();
        SynthesisRuntime::FeatureArrays inputs{
            {"inputs_embeds", makeFloat32MultiArray(embeds, prefillShape)},
            {"input_len", makeInt32MultiArray(std::span(&inputLength, 1), scalarShape)},
        };
        embeds = {};
        const auto prefill = SynthesisRuntime::predictTimed(*models.prefill, inputs);
        const auto logitsArray = SynthesisRuntime::outputArray(*prefill.outputs, "logits");
        const auto keys = SynthesisRuntime::outputArray(*prefill.outputs, "kv_k");
        const auto values = SynthesisRuntime::outputArray(*prefill.outputs, "kv_v");
        if (!logitsArray || !keys || !values) refuse("prefill outputs missing");
        // Prefill time ends after the output checks; the cache transfer is not counted in it.
        result.prefillSeconds = platform::secondsSince(prefillStart);
        state = models.decode->makeState();
        // The decode state is new for each synthesis, so decoding continues from this prompt's
        // caches only.
        chatterboxTransferCaches(*keys, *values, *state, T::layerCount, chatterboxTindelCacheLayerElements);
        // Decode time includes sampling the first token from the prefill logits.
        decodeStart = Clock::now();
        logits = sampledLogits(*logitsArray, "prefill");
    }

    // Bounded by the context left after the prompt and by maxNewTokens; with a context of 1536 and
    // L = 55, the context alone allows 1480 steps.
    const std::int64_t maxTokens = std::min<std::int64_t>(T::maxContext - 1 - L, T::maxNewTokens);
    const auto promptTokens = static_cast<std::int64_t>(voice.promptTokens.size());
    // The loop compares the count of collected speech tokens against this value.
    const std::int64_t budget = generationBudget(models.capacity, promptTokens);
    std::vector<std::int64_t> history;
    std::vector<std::int32_t> speech;
    std::uint64_t random = seed;
    ChatterboxTindelSampler sampler(parameters);
    // The step inputs are made once and overwritten: one row and one position per step.
    const auto stepEmbeds =
        std::make_shared<MLMultiArray>(std::vector<std::int64_t>{1, 1, H}, MLMultiArrayDataType::Float32);
    const auto currentLength =
        std::make_shared<MLMultiArray>(std::vector<std::int64_t>{1}, MLMultiArrayDataType::Int32);
    const coreml::MLDictionaryFeatureProvider stepInputs(std::map<std::string, std::shared_ptr<MLMultiArray>>{
        {"inputs_embeds", stepEmbeds}, {"cur_len", currentLength}});
    const std::int64_t startHistory[] = {T::startSpeechToken};
    for (std::int64_t k = 1;; ++k) {
        const std::span<const std::int64_t> given =
            history.empty() ? std::span<const std::int64_t>(startHistory) : std::span<const std::int64_t>(history);
        const std::int64_t token = sampler.sampleToken(logits, given, random);
        history.push_back(token);
        // Counts samples, including one that gives the stop token.
        result.decodeSteps = k;
        // Stop is kept in the history but never in the speech. Other ids at or above
        // speechVocabSize are likewise kept out of the speech.
        if (token == T::stopSpeechToken) break;
        if (token < T::speechVocabSize) speech.push_back(static_cast<std::int32_t>(token));
        // Checked while decoding: the flow model has no room for more, so generating on is waste.
        if (static_cast<std::int64_t>(speech.size()) > budget)
            throw ChatterboxError::generationTooLong(static_cast<std::int64_t>(speech.size()), budget);
        // The sample at k == maxTokens is kept but never fed back, so the decode model runs at
        // most maxTokens − 1 times.
        if (k == maxTokens) break;
        platform::Task<>::checkCancellation();

        auto* row = static_cast<float*>(stepEmbeds->dataPointer());
        // Cleared first because copyRow may fill fewer than H values.
        std::fill(row, row + H, 0.0f);
        copyRow(tables.speechEmb, token, row);
        *static_cast<std::int32_t*>(currentLength->dataPointer()) = static_cast<std::int32_t>(L + k - 1);
        const auto outputs = models.decode->prediction(stepInputs, *state);
        const auto logitsArray = SynthesisRuntime::outputArray(*outputs, "logits");
        if (!logitsArray) refuse("decode outputs missing");
        logits = sampledLogits(*logitsArray, "decode");
    }
    result.decodeSeconds = platform::secondsSince(decodeStart);
    // The decode cache is released before the flow and vocoder stages run.
    state.reset();

    // For example, when the very first sample is the stop token.
    if (speech.empty()) refuse("no speech tokens generated");
    speech.insert(speech.end(), static_cast<std::size_t>(T::silenceTokenCount),
                  static_cast<std::int32_t>(T::silenceToken));
    result.speechTokenCount = static_cast<std::int64_t>(speech.size());

    const ChatterboxAudioBuckets buckets{flowTokenBucket(models.capacity), melFrameBucket(models.capacity)};
    // `random` continues from where sampling left it.
    renderChatterboxSpeech(*models.flow, *models.vocoder, voice, speech, random, buckets, result);
    return result;
}

}  // namespace sonaric
