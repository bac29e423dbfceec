/*
 * Runs one LuxTTS synthesis pass, from token ids and a reference recording to 48 kHz samples.
 * synthesize() validates the inputs, truncates and levels the prompt, extracts its mel frames and
 * sizes the pass as a frame budget. It then encodes the tokens, builds the decoder inputs with
 * seeded noise, runs the Euler steps that turn that noise into features in place, and vocodes the
 * generated frames. Every model output is copied out through readRows, which checks the layout
 * before reading. The samples are then clipped and, for a boosted prompt, scaled back down.
 */
#include "Sonaric/TTS/LuxTTS/LuxTtsSynthesizer.hpp"

#include <algorithm>
#include <cmath>
#include <exception>
#include <limits>

#include "Platform/Foundation/Error.hpp"
#include "Platform/Foundation/NumberText.hpp"
#include "Sonaric/Core/Audio/FiniteSamples.hpp"
#include "Sonaric/TTS/LuxTTS/LuxTtsConstants.hpp"
#include "Sonaric/TTS/LuxTTS/LuxTtsError.hpp"
#include "Sonaric/TTS/LuxTTS/LuxTtsMelExtractor.hpp"
#include "Sonaric/TTS/LuxTTS/LuxTtsSolver.hpp"
#include "Sonaric/TTS/Runtime/StyleTTS2NoiseSource.hpp"
#include "Sonaric/TTS/Runtime/SynthesisRuntime.hpp"

namespace sonaric {

namespace {

namespace C = LuxTtsConstants;
using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;
using SynthesisRuntime::ArrayPtr;

// Any allocation failure, whatever its type, is rethrown as inferenceFailed at stage "allocation",
// so callers see a single error family.
ArrayPtr makeZeroedArray(std::vector<std::int64_t> shape, MLMultiArrayDataType dataType) {
    try {
        // The stand-in's shaped arrays start zero-filled.
        return std::make_shared<MLMultiArray>(std::move(shape), dataType);
    } catch (...) {
        throw LuxTtsError::inferenceFailed("allocation", platform::localizedDescription(std::current_exception()));
    }
}

// Only the outputs of the timed prediction are kept. A prediction error is rethrown as
// inferenceFailed, tagged with the stage name, such as "FmDecoder step 2".
std::shared_ptr<coreml::MLDictionaryFeatureProvider> runPrediction(const std::string& stage,
                                                                   const coreml::MLModel& model,
                                                                   const SynthesisRuntime::FeatureArrays& inputs) {
    return SynthesisRuntime::predictTimed(model, inputs,
                                          [&](const std::exception_ptr& error) {
                                              return LuxTtsError::inferenceFailed(
                                                  stage, platform::localizedDescription(error));
                                          })
        .outputs;
}

// Reinterprets the buffer as floats without checking the type. It is used only on Float32 arrays
// created in this file.
float* floats(const ArrayPtr& array) {
    return static_cast<float*>(array->dataPointer());
}

// Formats {1, 8, 4} as "[1, 8, 4]" for layout error messages.
std::string listText(const std::vector<std::int64_t>& values) {
    std::string text = "[";
    for (std::size_t i = 0; i < values.size(); ++i) text += (i ? ", " : "") + std::to_string(values[i]);
    return text + "]";
}

}  // namespace

LuxTtsSynthesizer::LuxTtsSynthesizer(AppLogger logger, std::shared_ptr<LuxTtsModelStore> store)
    : logger_(std::move(logger)), store_(std::move(store)) {}

// The encoder's token input is Int32, so an id outside that range would change when cast in
// encodeTokens. frameBudget runs this check before that cast.
void LuxTtsSynthesizer::checkTokenIdRange(std::span<const std::int64_t> ids) {
    for (const std::int64_t id : ids)
        if (id < std::numeric_limits<std::int32_t>::min() || id > std::numeric_limits<std::int32_t>::max())
            throw LuxTtsError::tokenizerFailed("token id " + std::to_string(id) +
                                               " does not fit the text encoder's 32-bit input");
}

std::vector<float> LuxTtsSynthesizer::readRows(const MLMultiArray& array, std::int64_t rows, std::int64_t columns,
                                               const std::string& stage) {
    const auto& shape = array.shape();
    const auto& strides = array.strides();
    const std::size_t rank = shape.size();
    // Columns must be contiguous (last stride 1) and both of the last two axes must be large
    // enough. The row stride only has to be non-negative, so padded rows are handled.
    const bool fits = array.dataType() == MLMultiArrayDataType::Float32 && rank >= 2 && strides.size() == rank &&
                      rows >= 0 && columns >= 0 && strides[rank - 1] == 1 && shape[rank - 1] >= columns &&
                      shape[rank - 2] >= rows && strides[rank - 2] >= 0 &&
                      std::all_of(shape.begin(), shape.end() - 2, [](std::int64_t d) { return d >= 1; });
    if (!fits) {
        throw LuxTtsError::inferenceFailed(
            stage, "unexpected output layout: shape " + listText(shape) + " strides " + listText(strides) + " dtype " +
                       std::to_string(coreml::rawValue(array.dataType())) + " for " + std::to_string(rows) + "\u00D7" +
                       std::to_string(columns) + " read");
    }
    std::vector<float> out(static_cast<std::size_t>(rows * columns));
    const auto* base = static_cast<const float*>(array.dataPointer());
    const std::int64_t rowStride = strides[rank - 2];
    // Reads at index 0 on every leading axis. A 1 x 8 x 4 array with row stride 6, read as 2 x 4,
    // copies elements 0 to 3 and 6 to 9.
    for (std::int64_t i = 0; i < rows; ++i) std::copy_n(base + i * rowStride, columns, out.begin() + i * columns);
    return out;
}

namespace {

// What the pass needs before any model runs: token lists, a prompt of finite samples, a positive speed.
void checkInputs(std::span<const std::int64_t> promptTokenIds, std::span<const std::int64_t> textTokenIds,
                 std::span<const float> promptAudio, float speed) {
    if (promptTokenIds.empty()) throw LuxTtsError::tokenizerFailed("prompt produced no tokens");
    if (textTokenIds.empty()) throw LuxTtsError::tokenizerFailed("text produced no tokens");
    if (promptAudio.empty()) throw LuxTtsError::invalidPromptAudio("no samples");
    requireFiniteSamples(promptAudio, "prompt audio", LuxTtsError::invalidPromptAudio);
    // The negated comparison also rejects a NaN speed. A bad speed is reported through the same
    // error kind as bad prompt audio.
    if (!(speed > 0.0f))
        throw LuxTtsError::invalidPromptAudio("speed must be > 0 (got " + platform::NumberText::description(speed) +
                                              ")");
}

// The prompt as the models hear it: its first maxPromptSamples, raised to the target level when it is
// quieter; the output is brought back down by the same factor.
struct LevelledPrompt {
    std::vector<float> samples;
    float rms = 0;
    bool boosted = false;
};

// Truncates first and then measures RMS over the kept samples only, so anything past
// maxPromptSamples affects neither the level nor the silence check.
LevelledPrompt levelledPrompt(std::span<const float> promptAudio) {
    LevelledPrompt prompt;
    prompt.samples.assign(promptAudio.begin(), promptAudio.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(
                                                                         promptAudio.size(), C::maxPromptSamples)));
    float sumOfSquares = 0.0f;
    for (const float s : prompt.samples) sumOfSquares += s * s;
    const float meanSquare = sumOfSquares / static_cast<float>(prompt.samples.size());
    // Kept samples that are all zero fail here, before rms could become zero and divide the gain
    // below.
    if (!(meanSquare > 0.0f)) throw LuxTtsError::invalidPromptAudio("prompt audio is silent");
    prompt.rms = std::sqrt(meanSquare);
    // Only a quieter prompt is raised. A louder one passes unchanged, and its output is not
    // rescaled.
    prompt.boosted = prompt.rms < C::targetRms;
    if (prompt.boosted) {
        const float gain = C::targetRms / prompt.rms;
        for (float& s : prompt.samples) s *= gain;
    }
    return prompt;
}

// The sizes of one pass: N tokens, P prompt frames, D feature frames in all, G of them generated, and
// the vocoder bucket B that holds G.
struct FrameBudget {
    std::int64_t tokens = 0;
    std::int64_t promptFrames = 0;
    std::int64_t featuresLength = 0;
    std::int64_t generatedFrames = 0;
    std::int64_t bucket = 0;
};

FrameBudget frameBudget(std::span<const std::int64_t> promptTokenIds, std::span<const std::int64_t> textTokenIds,
                        std::int64_t promptFrames, float speed) {
    FrameBudget budget;
    budget.promptFrames = promptFrames;
    const auto promptCount = static_cast<std::int64_t>(promptTokenIds.size());
    const auto textCount = static_cast<std::int64_t>(textTokenIds.size());
    budget.tokens = promptCount + textCount;
    // One slot is held back for the pad row that the encoder returns after the N tokens and that
    // tokensIndex gives to leftover frames.
    if (budget.tokens > C::maxTokens - 1)
        throw LuxTtsError::inputTooLong("prompt + text tokens " + std::to_string(budget.tokens) + " + pad slot > 256");
    LuxTtsSynthesizer::checkTokenIdRange(promptTokenIds);
    LuxTtsSynthesizer::checkTokenIdRange(textTokenIds);
    budget.featuresLength =
        LuxTtsSolver::featuresLength(promptFrames, promptCount, textCount, static_cast<double>(speed));
    budget.generatedFrames = budget.featuresLength - promptFrames;
    if (budget.featuresLength > C::maxFrames)
        throw LuxTtsError::inputTooLong("features length " + std::to_string(budget.featuresLength) +
                                        " > 1024 frames (shorter text or shorter prompt required)");
    // vocode() keeps (G - 1) hop lengths of audio, so G below 2 would leave no samples at all.
    if (budget.generatedFrames < 2)
        throw LuxTtsError::tokenizerFailed("estimated only " + std::to_string(budget.generatedFrames) +
                                           " generated frames \u2014 text too short");
    const auto& buckets = C::vocoderBuckets();
    // The first bucket at or above G is taken. With a list of 282 then 555, G = 300 selects 555.
    const auto bucket =
        std::find_if(buckets.begin(), buckets.end(), [&](int b) { return b >= budget.generatedFrames; });
    if (bucket == buckets.end())
        throw LuxTtsError::inputTooLong("generated frames " + std::to_string(budget.generatedFrames) +
                                        " exceed the largest vocoder bucket (" + std::to_string(buckets.back()) + ")");
    budget.bucket = *bucket;
    return budget;
}

// The text encoder's embedding of every token and the pad slot after them: N + 1 rows of featDim.
std::vector<float> encodeTokens(LuxTtsModelStore& store, std::span<const std::int64_t> promptTokenIds,
                                std::span<const std::int64_t> textTokenIds, std::int64_t tokenCount) {
    // Both inputs span maxTokens whatever N is. Ids fill slots 0 to N-1 and the rest stay zero,
    // while the mask is 1 from slot N to the end.
    auto tokens = makeZeroedArray({1, C::maxTokens}, MLMultiArrayDataType::Int32);
    auto tokenMask = makeZeroedArray({1, C::maxTokens}, MLMultiArrayDataType::Float32);
    auto* ids = static_cast<std::int32_t*>(tokens->dataPointer());
    std::int64_t i = 0;
    for (const std::int64_t id : promptTokenIds) ids[i++] = static_cast<std::int32_t>(id);
    for (const std::int64_t id : textTokenIds) ids[i++] = static_cast<std::int32_t>(id);
    std::fill(floats(tokenMask) + tokenCount, floats(tokenMask) + C::maxTokens, 1.0f);
    const auto encoder = store.textEncoder();
    const auto encoded = runPrediction("TextEncoder", *encoder, {{"tokens", tokens}, {"padding_mask", tokenMask}});
    const auto embedsArray = SynthesisRuntime::outputArray(*encoded, "token_embeds");
    if (!embedsArray) throw LuxTtsError::inferenceFailed("TextEncoder", "no token_embeds");
    // N + 1 rows: the last row is the pad slot's embedding, which tokensIndex assigns to leftover
    // frames.
    return LuxTtsSynthesizer::readRows(*embedsArray, tokenCount + 1, C::featDim, "TextEncoder");
}

// The decoder's inputs: the token embeddings spread over the D frames, the prompt's scaled mel frames,
// the frame mask, and seeded noise in "x", which the Euler steps turn into the features.
struct DecoderInputs {
    ArrayPtr x, textCondition, speechCondition, frameMask;
};

DecoderInputs decoderInputs(const std::vector<float>& embeddings, const std::vector<float>& promptMel,
                            const FrameBudget& budget, std::uint64_t seed) {
    const std::int64_t D = budget.featuresLength;
    const std::vector<std::int64_t> shape3{1, C::maxFrames, C::featDim};
    DecoderInputs inputs;
    // All three conditions span maxFrames. Only the first D frames are written; the rest stay zero
    // and are marked by 1s in frameMask.
    inputs.textCondition = makeZeroedArray(shape3, MLMultiArrayDataType::Float32);
    inputs.speechCondition = makeZeroedArray(shape3, MLMultiArrayDataType::Float32);
    inputs.frameMask = makeZeroedArray({1, C::maxFrames}, MLMultiArrayDataType::Float32);
    const std::vector<std::int64_t> index = LuxTtsSolver::tokensIndex(budget.tokens, D);
    // Each frame copies its token's embedding row. With 10 frames and 3 tokens, frames 0 to 2 get
    // row 0 and frame 9 gets pad row 3.
    for (std::int64_t f = 0; f < D; ++f)
        std::copy_n(embeddings.begin() + index[static_cast<std::size_t>(f)] * C::featDim, C::featDim,
                    floats(inputs.textCondition) + f * C::featDim);
    // Only the P prompt frames are filled. Frames P to D-1, the ones later vocoded, stay zero
    // here.
    for (std::int64_t i = 0; i < budget.promptFrames * C::featDim; ++i)
        floats(inputs.speechCondition)[i] = promptMel[static_cast<std::size_t>(i)] * C::featScale;
    std::fill(floats(inputs.frameMask) + D, floats(inputs.frameMask) + C::maxFrames, 1.0f);
    // Initial noise, frame-major, straight into the decoder's "x".
    inputs.x = makeZeroedArray(shape3, MLMultiArrayDataType::Float32);
    // Noise fills only D * featDim values, so the same seed and the same D give the same starting
    // features. The rest of x stays zero.
    StyleTTS2NoiseSource(seed).fill(std::span<float>(floats(inputs.x), static_cast<std::size_t>(D * C::featDim)));
    return inputs;
}

// The anchor-Euler steps of the flow-matching decoder, updating the features in "x" in place.
void runEulerSteps(LuxTtsModelStore& store, const DecoderInputs& inputs, std::span<float> features,
                   std::int64_t featuresLength) {
    auto t = makeZeroedArray({1}, MLMultiArrayDataType::Float32);
    auto guidance = makeZeroedArray({1}, MLMultiArrayDataType::Float32);
    floats(guidance)[0] = C::guidanceScale;
    const auto decoder = store.fmDecoder();
    const std::vector<double> times = LuxTtsSolver::timeSteps(C::numSteps, C::tShift);
    // The dictionary holds the same arrays for every step. Writing the new time into t and
    // updating the features, which alias x, in place changes the next prediction's inputs without
    // rebuilding them.
    const SynthesisRuntime::FeatureArrays arrays{
        {"t", t},
        {"x", inputs.x},
        {"text_condition", inputs.textCondition},
        {"speech_condition", inputs.speechCondition},
        {"guidance_scale", guidance},
        {"padding_mask", inputs.frameMask},
    };
    for (int k = 0; k < C::numSteps; ++k) {
        // Step k moves from times[k] to times[k + 1], so numSteps steps use all numSteps + 1
        // times. Only the last step passes isLast.
        const auto tc = static_cast<float>(times[static_cast<std::size_t>(k)]);
        const auto tn = static_cast<float>(times[static_cast<std::size_t>(k) + 1]);
        floats(t)[0] = tc;
        const std::string stage = "FmDecoder step " + std::to_string(k);
        const auto outputs = runPrediction(stage, *decoder, arrays);
        const auto v = SynthesisRuntime::outputArray(*outputs, "v");
        if (!v) throw LuxTtsError::inferenceFailed(stage, "no v output");
        // Only D rows of velocity are read, so the update touches just the first D * featDim
        // floats of x.
        const std::vector<float> velocity = LuxTtsSynthesizer::readRows(*v, featuresLength, C::featDim, stage);
        LuxTtsSolver::anchorEulerUpdateInPlace(features, velocity, tc, tn, k == C::numSteps - 1);
    }
}

// The vocoder's input: the generated frames only, band-major, the 0.1 feature scale undone, padded
// with the log floor up to the bucket.
ArrayPtr vocoderInput(std::span<const float> features, const FrameBudget& budget) {
    // Transposes frame-major features into band-major rows of length B and skips the P prompt
    // frames. For example, G = 300 in bucket 555 fills 300 columns per band and sets the other 255
    // to log(logMelFloor).
    const std::int64_t B = budget.bucket, G = budget.generatedFrames, P = budget.promptFrames;
    auto mel = makeZeroedArray({1, C::nMels, B}, MLMultiArrayDataType::Float32);
    float* m = floats(mel);
    const float floorValue = std::log(C::logMelFloor);
    for (std::int64_t c = 0; c < C::nMels; ++c) {
        float* band = m + c * B;
        for (std::int64_t j = 0; j < G; ++j)
            band[j] = 10.0f * features[static_cast<std::size_t>((P + j) * C::featDim + c)];
        std::fill(band + G, band + B, floorValue);
    }
    return mel;
}

// The bucket's vocoder over the mel input: the samples of the generated frames but the last, at 48 kHz.
std::vector<float> vocode(LuxTtsModelStore& store, const ArrayPtr& mel, const FrameBudget& budget) {
    // The vocoder loads on its first use for each bucket; the bucket number also names the stage
    // in errors.
    const auto vocoder = store.vocoder(budget.bucket);
    const std::string stage = "Vocoder" + std::to_string(budget.bucket);
    const auto vocoded = runPrediction(stage, *vocoder, {{"mel", mel}});
    const auto audio = SynthesisRuntime::outputArray(*vocoded, "audio");
    if (!audio) throw LuxTtsError::inferenceFailed(stage, "no audio output");
    const std::int64_t L = audio->shape().empty() ? audio->count() : audio->shape().back();
    // L is the output's last axis, or its element count when it has no shape. S keeps G - 1 hop
    // lengths, capped by L and never negative: G = 300 keeps 299 * hop48k samples.
    const std::int64_t S = std::max<std::int64_t>(0, std::min(L, (budget.generatedFrames - 1) * C::hop48k));
    // Reading as one row still requires a Float32 output with at least two axes.
    return LuxTtsSynthesizer::readRows(*audio, 1, S, stage);
}

}  // namespace

LuxTtsSynthesisResult LuxTtsSynthesizer::synthesize(std::span<const std::int64_t> promptTokenIds,
                                                    std::span<const std::int64_t> textTokenIds,
                                                    std::span<const float> promptAudio, std::uint64_t seed,
                                                    float speed) const {
    checkInputs(promptTokenIds, textTokenIds, promptAudio, speed);
    const LevelledPrompt prompt = levelledPrompt(promptAudio);
    // The extractor is constructed per call. It reads the truncated, possibly boosted samples, so
    // the mel frames match what the gain undo below assumes.
    const std::vector<float> promptMel = LuxTtsMelExtractor().extractFlat(prompt.samples);
    const auto promptFrames = static_cast<std::int64_t>(promptMel.size() / C::nMels);
    // The extractor yields whole frames only, so promptMel's size divides evenly. A prompt too
    // short for any frame fails here, before the budget is computed.
    if (promptFrames == 0) throw LuxTtsError::invalidPromptAudio("prompt too short for one mel frame");
    const FrameBudget budget = frameBudget(promptTokenIds, textTokenIds, promptFrames, speed);

    const std::vector<float> embeddings = encodeTokens(*store_, promptTokenIds, textTokenIds, budget.tokens);
    const DecoderInputs inputs = decoderInputs(embeddings, promptMel, budget, seed);
    // features aliases the decoder's x array, so the Euler steps and vocoderInput work on the same
    // memory.
    const std::span<float> features(floats(inputs.x), static_cast<std::size_t>(budget.featuresLength * C::featDim));
    runEulerSteps(*store_, inputs, features, budget.featuresLength);
    std::vector<float> samples = vocode(*store_, vocoderInput(features, budget), budget);

    // Clipping comes before the gain is undone, so a prompt at half the target level ends within
    // ±0.5. The factor is computed even when it is not applied.
    const float undo = prompt.rms / C::targetRms;
    for (float& s : samples) {
        s = std::clamp(s, -1.0f, 1.0f);
        if (prompt.boosted) s *= undo;
    }
    logger_.info("LuxTTS synth: prompt " + std::to_string(budget.promptFrames) + " frames, generated " +
                 std::to_string(budget.generatedFrames) + " frames (bucket " + std::to_string(budget.bucket) + "), " +
                 std::to_string(samples.size()) + " samples @48kHz");
    // redraws and residualPauses keep their zero defaults here; the three frame counts fit int
    // because featuresLength is at most maxFrames.
    LuxTtsSynthesisResult result;
    result.samples = std::move(samples);
    result.sampleRate = C::outputSampleRate;
    result.promptFrames = static_cast<int>(budget.promptFrames);
    result.generatedFrames = static_cast<int>(budget.generatedFrames);
    result.featuresLength = static_cast<int>(budget.featuresLength);
    return result;
}

}  // namespace sonaric
