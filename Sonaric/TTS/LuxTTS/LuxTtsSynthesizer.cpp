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
#include "Sonaric/TTS/Runtime/SynthesisRuntime.hpp"
#include "Sonaric/TTS/StyleTTS2/StyleTTS2NoiseSource.hpp"

namespace sonaric {

namespace {

namespace C = LuxTtsConstants;
using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;
using SynthesisRuntime::ArrayPtr;

ArrayPtr makeZeroedArray(std::vector<std::int64_t> shape, MLMultiArrayDataType dataType) {
    try {
        // The stand-in's shaped arrays start zero-filled.
        return std::make_shared<MLMultiArray>(std::move(shape), dataType);
    } catch (...) {
        throw LuxTtsError::inferenceFailed("allocation", platform::localizedDescription(std::current_exception()));
    }
}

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

float* floats(const ArrayPtr& array) {
    return static_cast<float*>(array->dataPointer());
}

std::string listText(const std::vector<std::int64_t>& values) {
    std::string text = "[";
    for (std::size_t i = 0; i < values.size(); ++i) text += (i ? ", " : "") + std::to_string(values[i]);
    return text + "]";
}

}  // namespace

LuxTtsSynthesizer::LuxTtsSynthesizer(AppLogger logger, std::shared_ptr<LuxTtsModelStore> store)
    : logger_(std::move(logger)), store_(std::move(store)) {}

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
    for (std::int64_t i = 0; i < rows; ++i) std::copy_n(base + i * rowStride, columns, out.begin() + i * columns);
    return out;
}

LuxTtsSynthesisResult LuxTtsSynthesizer::synthesize(std::span<const std::int64_t> promptTokenIds,
                                                    std::span<const std::int64_t> textTokenIds,
                                                    std::span<const float> promptAudio, std::uint64_t seed,
                                                    float speed) const {
    // 1. Inputs.
    if (promptTokenIds.empty()) throw LuxTtsError::tokenizerFailed("prompt produced no tokens");
    if (textTokenIds.empty()) throw LuxTtsError::tokenizerFailed("text produced no tokens");
    if (promptAudio.empty()) throw LuxTtsError::invalidPromptAudio("no samples");
    requireFiniteSamples(promptAudio, "prompt audio", LuxTtsError::invalidPromptAudio);
    if (!(speed > 0.0f))
        throw LuxTtsError::invalidPromptAudio("speed must be > 0 (got " + platform::NumberText::description(speed) +
                                              ")");

    // 2. Prompt level.
    std::vector<float> prompt(
        promptAudio.begin(), promptAudio.begin() + static_cast<std::ptrdiff_t>(
                                                       std::min<std::size_t>(promptAudio.size(), C::maxPromptSamples)));
    float sumOfSquares = 0.0f;
    for (const float s : prompt) sumOfSquares += s * s;
    const float meanSquare = sumOfSquares / static_cast<float>(prompt.size());
    if (!(meanSquare > 0.0f)) throw LuxTtsError::invalidPromptAudio("prompt audio is silent");
    const float rms = std::sqrt(meanSquare);
    const bool boosted = rms < C::targetRms;
    if (boosted) {
        const float gain = C::targetRms / rms;
        for (float& s : prompt) s *= gain;
    }

    // 3. Prompt features.
    const std::vector<float> promptMel = LuxTtsMelExtractor().extractFlat(prompt);
    const auto P = static_cast<std::int64_t>(promptMel.size() / C::nMels);
    if (P == 0) throw LuxTtsError::invalidPromptAudio("prompt too short for one mel frame");

    // 4. Budget.
    const auto promptCount = static_cast<std::int64_t>(promptTokenIds.size());
    const auto textCount = static_cast<std::int64_t>(textTokenIds.size());
    const std::int64_t N = promptCount + textCount;
    if (N > C::maxTokens - 1)
        throw LuxTtsError::inputTooLong("prompt + text tokens " + std::to_string(N) + " + pad slot > 256");
    checkTokenIdRange(promptTokenIds);
    checkTokenIdRange(textTokenIds);
    const std::int64_t D = LuxTtsSolver::featuresLength(P, promptCount, textCount, static_cast<double>(speed));
    const std::int64_t G = D - P;
    if (D > C::maxFrames)
        throw LuxTtsError::inputTooLong("features length " + std::to_string(D) +
                                        " > 1024 frames (shorter text or shorter prompt required)");
    if (G < 2)
        throw LuxTtsError::tokenizerFailed("estimated only " + std::to_string(G) +
                                           " generated frames \u2014 text too short");

    // 5. Bucket.
    const auto& buckets = C::vocoderBuckets();
    const auto bucket = std::find_if(buckets.begin(), buckets.end(), [&](int b) { return b >= G; });
    if (bucket == buckets.end())
        throw LuxTtsError::inputTooLong("generated frames " + std::to_string(G) +
                                        " exceed the largest vocoder bucket (" + std::to_string(buckets.back()) + ")");
    const std::int64_t B = *bucket;

    // 6. Text encoding.
    auto tokens = makeZeroedArray({1, C::maxTokens}, MLMultiArrayDataType::Int32);
    auto tokenMask = makeZeroedArray({1, C::maxTokens}, MLMultiArrayDataType::Float32);
    {
        auto* ids = static_cast<std::int32_t*>(tokens->dataPointer());
        std::int64_t i = 0;
        for (const std::int64_t id : promptTokenIds) ids[i++] = static_cast<std::int32_t>(id);
        for (const std::int64_t id : textTokenIds) ids[i++] = static_cast<std::int32_t>(id);
        std::fill(floats(tokenMask) + N, floats(tokenMask) + C::maxTokens, 1.0f);
    }
    const auto encoder = store_->textEncoder();
    const auto encoded = runPrediction("TextEncoder", *encoder, {{"tokens", tokens}, {"padding_mask", tokenMask}});
    const auto embedsArray = SynthesisRuntime::outputArray(*encoded, "token_embeds");
    if (!embedsArray) throw LuxTtsError::inferenceFailed("TextEncoder", "no token_embeds");
    const std::vector<float> embeddings = readRows(*embedsArray, N + 1, C::featDim, "TextEncoder");

    // 7. Conditions.
    const std::vector<std::int64_t> shape3{1, C::maxFrames, C::featDim};
    auto textCondition = makeZeroedArray(shape3, MLMultiArrayDataType::Float32);
    auto speechCondition = makeZeroedArray(shape3, MLMultiArrayDataType::Float32);
    auto frameMask = makeZeroedArray({1, C::maxFrames}, MLMultiArrayDataType::Float32);
    const std::vector<std::int64_t> index = LuxTtsSolver::tokensIndex(N, D);
    for (std::int64_t f = 0; f < D; ++f)
        std::copy_n(embeddings.begin() + index[static_cast<std::size_t>(f)] * C::featDim, C::featDim,
                    floats(textCondition) + f * C::featDim);
    for (std::int64_t i = 0; i < P * C::featDim; ++i)
        floats(speechCondition)[i] = promptMel[static_cast<std::size_t>(i)] * C::featScale;
    std::fill(floats(frameMask) + D, floats(frameMask) + C::maxFrames, 1.0f);

    // 8. Initial noise, frame-major, straight into the decoder's "x".
    auto x = makeZeroedArray(shape3, MLMultiArrayDataType::Float32);
    const std::span<float> features(floats(x), static_cast<std::size_t>(D * C::featDim));
    StyleTTS2NoiseSource(seed).fill(features);

    // 9. Euler steps.
    auto t = makeZeroedArray({1}, MLMultiArrayDataType::Float32);
    auto guidance = makeZeroedArray({1}, MLMultiArrayDataType::Float32);
    floats(guidance)[0] = C::guidanceScale;
    const auto decoder = store_->fmDecoder();
    const std::vector<double> times = LuxTtsSolver::timeSteps(C::numSteps, C::tShift);
    const SynthesisRuntime::FeatureArrays decoderInputs{
        {"t", t},
        {"x", x},
        {"text_condition", textCondition},
        {"speech_condition", speechCondition},
        {"guidance_scale", guidance},
        {"padding_mask", frameMask},
    };
    for (int k = 0; k < C::numSteps; ++k) {
        const auto tc = static_cast<float>(times[static_cast<std::size_t>(k)]);
        const auto tn = static_cast<float>(times[static_cast<std::size_t>(k) + 1]);
        floats(t)[0] = tc;
        const std::string stage = "FmDecoder step " + std::to_string(k);
        const auto outputs = runPrediction(stage, *decoder, decoderInputs);
        const auto v = SynthesisRuntime::outputArray(*outputs, "v");
        if (!v) throw LuxTtsError::inferenceFailed(stage, "no v output");
        const std::vector<float> velocity = readRows(*v, D, C::featDim, stage);
        LuxTtsSolver::anchorEulerUpdateInPlace(features, velocity, tc, tn, k == C::numSteps - 1);
    }

    // 10. Vocoder input: the generated frames only, band-major, the 0.1 feature scale undone, padded
    // with the log floor.
    auto mel = makeZeroedArray({1, C::nMels, B}, MLMultiArrayDataType::Float32);
    {
        float* m = floats(mel);
        const float floorValue = std::log(C::logMelFloor);
        for (std::int64_t c = 0; c < C::nMels; ++c) {
            float* band = m + c * B;
            for (std::int64_t j = 0; j < G; ++j)
                band[j] = 10.0f * features[static_cast<std::size_t>((P + j) * C::featDim + c)];
            std::fill(band + G, band + B, floorValue);
        }
    }

    // 11. Vocoding.
    const auto vocoder = store_->vocoder(B);
    const std::string vocoderStage = "Vocoder" + std::to_string(B);
    const auto vocoded = runPrediction(vocoderStage, *vocoder, {{"mel", mel}});
    const auto audio = SynthesisRuntime::outputArray(*vocoded, "audio");
    if (!audio) throw LuxTtsError::inferenceFailed(vocoderStage, "no audio output");
    const std::int64_t L = audio->shape().empty() ? audio->count() : audio->shape().back();
    const std::int64_t S = std::max<std::int64_t>(0, std::min(L, (G - 1) * C::hop48k));
    std::vector<float> samples = readRows(*audio, 1, S, vocoderStage);

    // 12. Output.
    const float undo = rms / C::targetRms;
    for (float& s : samples) {
        s = std::clamp(s, -1.0f, 1.0f);
        if (boosted) s *= undo;
    }
    logger_.info("LuxTTS synth: prompt " + std::to_string(P) + " frames, generated " + std::to_string(G) +
                 " frames (bucket " + std::to_string(B) + "), " + std::to_string(S) + " samples @48kHz");
    LuxTtsSynthesisResult result;
    result.samples = std::move(samples);
    result.sampleRate = C::outputSampleRate;
    result.promptFrames = static_cast<int>(P);
    result.generatedFrames = static_cast<int>(G);
    result.featuresLength = static_cast<int>(D);
    return result;
}

}  // namespace sonaric
