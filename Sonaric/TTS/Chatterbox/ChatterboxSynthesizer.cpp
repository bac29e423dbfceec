/*
 * Runs one multilingual Chatterbox synthesis from text to samples. The text is tokenised between
 * start and stop tokens and laid after the voice conditioning in a two-row prefill batch, one row
 * conditioned and one unconditioned. The prefill returns first logits, alignment attention and
 * key/value caches, and the caches move into the decode model's state. Each decode step blends the
 * two logit rows by guidance, lets the alignment analyzer see them, samples a token and feeds its
 * embedding back, until a stop token or the length limit. The speech tokens then go to the flow
 * and vocoder with the same random state.
 */
#include "Sonaric/TTS/Chatterbox/ChatterboxSynthesizer.hpp"

#include <algorithm>
#include <chrono>
#include <string>

#include "Platform/Concurrency/Task.hpp"
#include "Platform/CoreML/MLState.hpp"
#include "Platform/Foundation/Clocks.hpp"
#include "Sonaric/TTS/Chatterbox/ChatterboxAlignmentAnalyzer.hpp"
#include "Sonaric/TTS/Chatterbox/ChatterboxAudioStages.hpp"
#include "Sonaric/TTS/Chatterbox/ChatterboxSampler.hpp"
#include "Sonaric/TTS/FrontEnd/ChatterboxConstants.hpp"
#include "Sonaric/TTS/FrontEnd/ChatterboxError.hpp"
#include "Sonaric/TTS/Runtime/ChatterboxArrays.hpp"
#include "Sonaric/TTS/Runtime/SynthesisRuntime.hpp"

namespace sonaric {

namespace {

namespace C = ChatterboxConstants;
using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;
using Clock = std::chrono::steady_clock;

constexpr std::int64_t vocab = C::outputVocabSize;
// Attention outputs hold three maps, each with a stride of keyPositions values per query row.
constexpr std::int64_t attentionMaps = 3;
constexpr std::int64_t keyPositions = C::maxContext;

// Every internal shape or output problem surfaces as the one processing-failed error, carrying the
// message.
[[noreturn]] void refuse(const std::string& message) {
    throw ChatterboxError::processingFailed(message);
}

// Only ASCII letters are lowered, so a code such as "FR" matches "fr" in the supported set; other
// bytes pass through unchanged.
std::string lowerCased(std::string_view text) {
    std::string result(text);
    for (char& c : result)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return result;
}

// Adds rows of two tables over the smaller column count into `out`.
void addRows(std::span<const float> a, std::span<const float> b, float* out) {
    // The shorter row decides how many columns are written; the rest of `out` keeps its prior
    // value, which is zero in both callers.
    const std::size_t n = std::min(a.size(), b.size());
    for (std::size_t k = 0; k < n; ++k) out[k] = a[k] + b[k];
}

std::vector<float> checkedLogits(const MLMultiArray& array, const char* stage) {
    // At least two rows of vocab floats are requested: the conditioned row first, then the
    // unconditioned one.
    return readFloatsAtLeast(array, 2 * vocab, std::string(stage) + " logits");
}

}  // namespace

void chatterboxTransferCaches(const MLMultiArray& keys, const MLMultiArray& values, coreml::MLState& state) {
    // Fills in the multilingual model's layer count and per-layer element count.
    chatterboxTransferCaches(keys, values, state, C::layerCount, chatterboxCacheLayerElements);
}

namespace {

// The attention averaged over the three maps: `rows` query rows of `length` positions each; map m,
// row r, position i at m × rows × 1024 + r × 1024 + i.
std::vector<std::vector<float>> averagedAttention(const MLMultiArray& attention, std::int64_t rows, std::int64_t length,
                                                  const char* stage) {
    const auto values = readFloats(attention);
    // The last index read is map 2, row rows−1, position length−1, so `needed` is that index plus
    // one; for one row of 50 positions that is 2 × keyPositions + 50.
    const std::int64_t needed = (attentionMaps - 1) * rows * keyPositions + (rows - 1) * keyPositions + length;
    if (length > keyPositions || static_cast<std::int64_t>(values.size()) < needed)
        refuse(std::string(stage) + " attention holds " + std::to_string(values.size()) + " values, too few for " +
               std::to_string(length) + " positions");
    std::vector<std::vector<float>> result(static_cast<std::size_t>(rows));
    for (std::int64_t r = 0; r < rows; ++r) {
        auto& row = result[static_cast<std::size_t>(r)];
        row.resize(static_cast<std::size_t>(length));
        for (std::int64_t i = 0; i < length; ++i) {
            float sum = 0.0f;
            for (std::int64_t m = 0; m < attentionMaps; ++m)
                sum += values[static_cast<std::size_t>(m * rows * keyPositions + r * keyPositions + i)];
            // The divisor 3 equals attentionMaps.
            row[static_cast<std::size_t>(i)] = sum / 3.0f;
        }
    }
    return result;
}

// The prefill input, [2, prefillLength, hiddenSize]: in both rows the voice's conditioning, the text
// (its embedding plus position in the conditioned row, the position alone in the unconditioned one) and
// the start-of-speech token twice. The conditioning must fit one row.
std::vector<float> prefillEmbeddings(const ChatterboxTables& tables, const ChatterboxTables::Voice& voice,
                                     const std::vector<std::int64_t>& ids) {
    const std::int64_t H = C::hiddenSize;
    // The conditioning occupies the first rows of each batch row, so text starts at row condRows.
    const std::int64_t condRows = voice.condEmb.rows;
    const auto T = static_cast<std::int64_t>(ids.size());
    std::vector<float> embeds(static_cast<std::size_t>(2 * C::prefillLength * H), 0.0f);
    const auto startRow = [&](float* out) {
        addRows(tables.speechEmb.row(C::startSpeechToken), tables.speechPos.row(0), out);
    };
    for (std::int64_t b = 0; b < 2; ++b) {
        float* batch = embeds.data() + b * C::prefillLength * H;
        // The whole conditioning is copied in one block; the caller has already checked that it
        // fits in one batch row.
        std::copy(voice.condEmb.values.begin(), voice.condEmb.values.end(), batch);
        for (std::int64_t j = 0; j < T; ++j) {
            float* out = batch + (condRows + j) * H;
            const auto position = tables.textPos.row(j);
            if (b == 0) {
                addRows(tables.textEmb.row(ids[static_cast<std::size_t>(j)]), position, out);
            } else {
                // The unconditioned row gets only the text positions, capped at H columns.
                std::copy_n(position.begin(), std::min<std::size_t>(position.size(), static_cast<std::size_t>(H)), out);
            }
        }
        // Two start-of-speech rows, both at speech position 0, close each batch row at condRows+T
        // and condRows+T+1, giving L = condRows+T+2 rows in use; the rows after them stay zero.
        startRow(batch + (condRows + T) * H);
        startRow(batch + (condRows + T + 1) * H);
    }
    return embeds;
}

}  // namespace

ChatterboxSynthesizer::Result ChatterboxSynthesizer::synthesize(std::string_view text, std::string_view language,
                                                                const ChatterboxSynthesisParameters& parameters) const {
    const std::string code = lowerCased(language);
    // An unsupported code throws before the models are checked, even when nothing is loaded.
    if (!C::supportedLanguages().contains(code)) throw ChatterboxError::unsupportedLanguage(code);
    if (!models.prefill || !models.decode || !models.flow || !models.vocoder || !models.tokenizer || !models.tables ||
        !models.voice)
        refuse("models not loaded");
    const auto& tables = *models.tables;
    const auto& voice = *models.voice;

    std::vector<std::int64_t> ids{C::startTextToken};
    for (const auto id : models.tokenizer->encode(ChatterboxTokenizer::prepareText(text), code)) ids.push_back(id);
    ids.push_back(C::stopTextToken);
    const auto T = static_cast<std::int64_t>(ids.size());
    const std::int64_t condRows = voice.condEmb.rows;
    const std::int64_t L = condRows + T + 2;
    // The error reports the token count and the most text tokens that fit: if prefillLength were
    // 300 with 30 conditioning rows, 268 tokens would fit.
    if (L > C::prefillLength) throw ChatterboxError::textTooLong(T, C::prefillLength - 2 - condRows);

    const std::int64_t H = C::hiddenSize;
    // prefillEmbeddings copies the whole conditioning into one batch row, so it must not exceed
    // prefillLength × H values.
    if (voice.condEmb.values.size() > static_cast<std::size_t>(C::prefillLength * H))
        refuse("voice conditioning too large");
    std::vector<float> embeds = prefillEmbeddings(tables, voice, ids);

    Result result;
    using SynthesisRuntime::makeFloat32MultiArray;
    using SynthesisRuntime::makeInt32MultiArray;
    const std::int64_t prefillShape[] = {2, C::prefillLength, H};
    const std::int64_t scalarShape[] = {1};
    const std::int32_t inputLength = static_cast<std::int32_t>(L);
    auto prefillStart = Clock::now();
    std::vector<float> logits;
    std::vector<std::vector<float>> attention;
    // Each call makes its own decode state, so the caches of one synthesis live only in that
    // state.
    auto state = models.decode->makeState();
    {
        SynthesisRuntime::FeatureArrays inputs{
            {"inputs_embeds", makeFloat32MultiArray(embeds, prefillShape)},
            {"input_len", makeInt32MultiArray(std::span(&inputLength, 1), scalarShape)},
        };
        embeds = {};
        const auto prefill = SynthesisRuntime::predictTimed(*models.prefill, inputs);
        const auto logitsArray = SynthesisRuntime::outputArray(*prefill.outputs, "logits");
        const auto attentionArray = SynthesisRuntime::outputArray(*prefill.outputs, "align_attn");
        const auto keys = SynthesisRuntime::outputArray(*prefill.outputs, "kv_k");
        const auto values = SynthesisRuntime::outputArray(*prefill.outputs, "kv_v");
        if (!logitsArray || !attentionArray || !keys || !values) refuse("prefill outputs missing");
        // The prefill time is taken after the output lookups but before the cache transfer and the
        // output reads.
        result.prefillSeconds = platform::secondsSince(prefillStart);
        // The caches must be in the state before the first decode prediction, which reads them
        // from the state.
        chatterboxTransferCaches(*keys, *values, *state);
        logits = checkedLogits(*logitsArray, "prefill");
        // Two query rows, one per batch row, each spanning L positions.
        attention = averagedAttention(*attentionArray, 2, L, "prefill");
    }
    const auto decodeStart = Clock::now();

    // The analyzer is given the text's key span [condRows, condRows+T) and the stop token, and it
    // sees the guided logits before each sample is drawn.
    ChatterboxAlignmentAnalyzer analyzer(condRows, condRows + T, C::stopSpeechToken);
    // New tokens are capped by the model's limit and by the context left after the prompt: with a
    // context of 1024 and L of 100, at most 923 remain.
    const std::int64_t maxNew = std::min<std::int64_t>(C::maxContext - 1 - L, C::maxNewTokens);
    // History starts with the start-of-speech token, so the analyzer's first step gets it as the
    // previous token and the repetition penalty covers it.
    std::vector<std::int64_t> history{C::startSpeechToken};
    std::vector<std::int32_t> speech;
    // The seed is the initial state, and the same variable continues into rendering, so equal
    // seeds give equal audio.
    std::uint64_t random = parameters.seed;
    const ChatterboxSamplingParameters sampling{parameters.temperature, parameters.repetitionPenalty, parameters.minP,
                                                parameters.topP};
    std::vector<float> stepEmbeds(static_cast<std::size_t>(2 * H), 0.0f);
    std::vector<float> guided(static_cast<std::size_t>(vocab));
    const std::int64_t decodeShape[] = {2, 1, H};
    std::int64_t k = 0;
    for (;; ++k) {
        for (std::int64_t i = 0; i < vocab; ++i) {
            const float c = logits[static_cast<std::size_t>(i)];
            const float u = logits[static_cast<std::size_t>(vocab + i)];
            // This is classifier-free guidance, c + w(c − u): with c 2, u 1 and w 0.5 the result
            // is 2.5, and a weight of 0 leaves the conditioned logits unchanged.
            guided[static_cast<std::size_t>(i)] = c + parameters.cfgWeight * (c - u);
        }
        std::vector<std::span<const float>> rows(attention.begin(), attention.end());
        analyzer.step(guided, rows, history.back());
        const std::int64_t token = chatterboxSampleToken(guided, history, random, sampling);
        history.push_back(token);
        // The stop token ends the loop without becoming speech; ids at or above speechVocabSize
        // stay in the history but are not passed to the flow.
        if (token == C::stopSpeechToken) break;
        if (token < C::speechVocabSize) speech.push_back(static_cast<std::int32_t>(token));
        // This is tested after the token is kept, so at most maxNew tokens are sampled and no
        // prediction runs after the last one.
        if (k + 1 == maxNew) break;
        // Cancellation is checked between steps, just before the next decode prediction.
        platform::Task<>::checkCancellation();

        std::fill(stepEmbeds.begin(), stepEmbeds.end(), 0.0f);
        // The sampled token's embedding plus speech position k+1 fills the first batch row (the
        // start token took position 0), and the copy puts the same input in the second row.
        addRows(tables.speechEmb.row(token), tables.speechPos.row(k + 1), stepEmbeds.data());
        std::copy_n(stepEmbeds.begin(), H, stepEmbeds.begin() + H);
        // The current length is the prompt plus the k tokens already fed: on the first step (k 0)
        // the token is written at L and attention spans L+1 positions.
        const std::int32_t currentLength = static_cast<std::int32_t>(L + k);
        SynthesisRuntime::FeatureArrays inputs{
            {"inputs_embeds", makeFloat32MultiArray(stepEmbeds, decodeShape)},
            {"cur_len", makeInt32MultiArray(std::span(&currentLength, 1), scalarShape)},
        };
        // The state carries the caches from one step to the next, so predictions on it must run in
        // order.
        const auto outputs = models.decode->prediction(coreml::MLDictionaryFeatureProvider(inputs), *state);
        const auto logitsArray = SynthesisRuntime::outputArray(*outputs, "logits");
        const auto attentionArray = SynthesisRuntime::outputArray(*outputs, "align_attn");
        if (!logitsArray || !attentionArray) refuse("decode outputs missing");
        logits = checkedLogits(*logitsArray, "decode");
        attention = averagedAttention(*attentionArray, 1, currentLength + 1, "decode");
    }
    // Every sampled token is counted, the stop token included.
    result.decodeSteps = k + 1;
    result.decodeSeconds = platform::secondsSince(decodeStart);
    // The decode state is released before the audio stages run.
    state.reset();

    // A run that sampled only the stop token or out-of-range ids leaves nothing to render.
    if (speech.empty()) refuse("no speech tokens generated");
    const auto P = static_cast<std::int64_t>(voice.promptTokens.size());
    const auto N = static_cast<std::int64_t>(speech.size());
    // The voice's prompt tokens and the new tokens must fit one flow bucket together; the error
    // gives the count and the room that was left.
    if (P + N > C::flowTokenBucket) throw ChatterboxError::generationTooLong(N, C::flowTokenBucket - P);

    // The random state continues from sampling, so the flow and vocoder draws depend on the seed
    // and on how many tokens were sampled.
    renderChatterboxSpeech(*models.flow, *models.vocoder, voice, speech, random, {}, result);
    result.speechTokenCount = N;
    return result;
}

}  // namespace sonaric
