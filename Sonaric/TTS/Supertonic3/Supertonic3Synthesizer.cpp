/*
 * Turns one text chunk into audio samples by running four Core ML stages held by the model store:
 * the duration predictor, the text encoder, the vector estimator and the vocoder. Text is first
 * encoded to fixed-length id and mask tensors, and the voice style supplies two style tensors.
 * Gaussian noise sized from the predicted duration is then refined by the estimator once per step,
 * with each step's output fed back as the next step's input. The vocoder's waveform is cut to the
 * predicted duration. Every failure surfaces as a Supertonic3Error that names the stage.
 */
#include "Sonaric/TTS/Supertonic3/Supertonic3Synthesizer.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>

#include "Platform/Foundation/Error.hpp"
#include "Sonaric/Core/MLMultiArrayOperations.hpp"
#include "Sonaric/TTS/Runtime/KokoroAneMultiArray.hpp"
#include "Sonaric/TTS/Runtime/StyleTTS2MultiArray.hpp"
#include "Sonaric/TTS/Runtime/SynthesisRuntime.hpp"
#include "Sonaric/TTS/Supertonic3/Supertonic3Error.hpp"

namespace sonaric {

namespace {

// Copies the span into a vector because supertonic3ListText takes one.
std::string shapeText(std::span<const std::int64_t> shape) {
    return supertonic3ListText(std::vector<std::int64_t>(shape.begin(), shape.end()));
}

void checkCount(const char* stage, std::size_t values, std::span<const std::int64_t> shape) {
    // A shape whose element count cannot be computed maps to -1, so it can never equal a real
    // value count and is reported as a mismatch.
    const std::int64_t count = sonaric::elementCount(shape).value_or(-1);
    if (count < 0 || static_cast<std::uint64_t>(count) != values)
        throw Supertonic3Error::invalidTensorShape(stage, std::to_string(count) + " (shape " + shapeText(shape) + ")",
                                                   std::to_string(values));
}

// [1] followed by the style's dims without their first entry.
std::vector<std::int64_t> styleShape(const std::vector<std::int64_t>& dims) {
    // For example, dims {3, 1, 256} become {1, 1, 256}, and dims of size 0 or 1 give just {1}, one
    // style vector per batch of one.
    std::vector<std::int64_t> shape{1};
    if (dims.size() > 1) shape.insert(shape.end(), dims.begin() + 1, dims.end());
    return shape;
}

// duration × rate as whole samples; non-finite or out-of-range products are refused rather than
// converted with undefined results.
std::int64_t sampleCount(float duration, std::int64_t sampleRate) {
    // The product is formed in double, so float precision or int64 overflow cannot occur before
    // the range check; for example, 1.5 s at 44100 Hz is 66150 samples.
    const double samples = static_cast<double>(duration) * static_cast<double>(sampleRate);
    if (!std::isfinite(samples) || samples < 0 || samples > std::numeric_limits<std::int32_t>::max())
        throw Supertonic3Error::inferenceFailed(
            "duration_predictor", "duration " + std::to_string(duration) + " s does not fit the sample range");
    // The cast truncates toward zero, so 66150.9 samples become 66150.
    return static_cast<std::int64_t>(samples);
}

Supertonic3Error missingOutput(const std::string& stage, const std::string& name) {
    return Supertonic3Error::inferenceFailed(stage, "missing '" + name + "' output");
}

}  // namespace

namespace Supertonic3MultiArray {

// Counts are validated before building, so a caller's mismatch is reported with this stage name
// rather than whatever the array builder would do.
ArrayPtr makeFloat32(std::span<const float> values, std::span<const std::int64_t> shape) {
    checkCount("makeFloat32", values.size(), shape);
    return KokoroAneMultiArray::plainFloat32Array(shape, values);
}

ArrayPtr makeInt32(std::span<const std::int32_t> values, std::span<const std::int64_t> shape) {
    checkCount("makeInt32", values.size(), shape);
    return KokoroAneMultiArray::plainInt32Array(shape, values);
}

// Delegates so every stage reads outputs the same way, whatever element type or layout Core ML
// returned.
std::vector<float> extractFloats(const coreml::MLMultiArray& array) {
    return StyleTTS2MultiArray::extractFloats(array);
}

}  // namespace Supertonic3MultiArray

// Every source returned here calls the same lambda body, so all of them share one generator per
// thread, seeded on that thread's first draw.
Supertonic3RandomSource supertonic3SystemRandomSource() {
    return [] {
        thread_local std::mt19937_64 generator{[] {
            std::random_device device;
            // Two 32-bit draws from the device are combined into one 64-bit seed.
            return (static_cast<std::uint64_t>(device()) << 32) ^ device();
        }()};
        return generator();
    };
}

void throwSupertonic3TensorError(std::span<const std::int64_t> shape, std::size_t count,
                                 const std::exception_ptr& error) {
    // The stage is always "tensor"; the original exception text is kept in the "got" part next to
    // the value count.
    throw Supertonic3Error::invalidTensorShape(
        "tensor", shapeText(shape), "len=" + std::to_string(count) + " (" + platform::describing(error) + ")");
}

Supertonic3Synthesizer::Supertonic3Synthesizer(AppLogger logger, std::shared_ptr<Supertonic3ModelStore> store,
                                               Supertonic3UnicodeProcessor processor, Supertonic3RandomSource random)
    : logger_(std::move(logger)),
      store_(std::move(store)),
      processor_(std::move(processor)),
      random_(random ? std::move(random) : supertonic3SystemRandomSource()) {}

Supertonic3ChunkAudio Supertonic3Synthesizer::synthesize(const std::string& text, const std::string& language,
                                                         const Supertonic3VoiceStyle& style, std::int64_t totalSteps,
                                                         float speed) const {
    namespace MA = Supertonic3MultiArray;
    // Only one text is encoded, so every later tensor has batch 1 on the text side; a language the
    // processor rejects throws here, before totalSteps is checked.
    const auto encoded = processor_.encode({text}, {language});
    if (totalSteps < 0)
        throw Supertonic3Error::inferenceFailed("vector_estimator",
                                                "totalSteps must not be negative, got " + std::to_string(totalSteps));

    constexpr std::int64_t fixed = Supertonic3Constants::textTFixed;
    std::vector<std::int32_t> ids;
    ids.reserve(encoded.ids[0].size());
    // Indexer values are int64 and the model takes Int32, so out-of-range ids are clamped rather
    // than wrapped; unknown characters stay -1.
    for (const auto id : encoded.ids[0])
        ids.push_back(static_cast<std::int32_t>(std::clamp<std::int64_t>(id, std::numeric_limits<std::int32_t>::min(),
                                                                         std::numeric_limits<std::int32_t>::max())));
    const std::int64_t idShape[] = {1, fixed};
    const std::int64_t maskShape[] = {1, 1, fixed};
    // Style shapes replace the stored leading dimension with 1 while keeping the stored values, so
    // the value count must already match a batch of one or makeTensor throws.
    const auto ttlShape = styleShape(style.ttlDims);
    const auto dpShape = styleShape(style.dpDims);
    const auto textIds = makeTensor(std::span<const std::int32_t>(ids), idShape, MA::makeInt32);
    const auto textMask = makeTensor(std::span<const float>(encoded.masks[0][0]), maskShape, MA::makeFloat32);
    const auto styleTtl = makeTensor(std::span<const float>(style.ttlValues), ttlShape, MA::makeFloat32);
    const auto styleDp = makeTensor(std::span<const float>(style.dpValues), dpShape, MA::makeFloat32);

    // Duration.
    const auto durationOutputs = predict("duration_predictor", *store_->durationPredictor(),
                                         {{"text_ids", textIds}, {"text_mask", textMask}, {"style_dp", styleDp}});
    // A missing output name is reported as missing, not as a shape error.
    const auto durationArray = SynthesisRuntime::outputArray(*durationOutputs, "duration");
    if (!durationArray) throw missingOutput("duration_predictor", "duration");
    auto durations = MA::extractFloats(*durationArray);
    // Speed divides the durations and is floored at 0.05, so a zero or negative speed does not
    // divide by zero; with speed 2, a predicted 1.0 s becomes 0.5 s.
    const float divisor = std::max(speed, 0.05f);
    for (auto& d : durations) {
        if (!std::isfinite(d)) throw Supertonic3Error::inferenceFailed("duration_predictor", "non-finite duration");
        // Each duration is floored at 0.05 s, so the latent always has at least one frame.
        d = std::max(d / divisor, 0.05f);
    }

    // Text embedding, computed once and reused by every step.
    const auto textOutputs = predict("text_encoder", *store_->textEncoder(),
                                     {{"text_ids", textIds}, {"text_mask", textMask}, {"style_ttl", styleTtl}});
    const auto textEmb = SynthesisRuntime::outputArray(*textOutputs, "text_emb");
    if (!textEmb) throw missingOutput("text_encoder", "text_emb");

    const auto config = store_->config();
    auto latent = sampleNoisyLatent(durations, config);
    const std::int64_t C = latent.channels;
    const std::int64_t L = latent.latentLength;
    const std::int64_t batch = latent.batch;
    // The estimator is chosen for the unpadded length L and may require a longer fixed length P.
    const auto estimator = store_->vectorEstimator(L);
    const std::int64_t P = estimator.paddedLength;
    // When P exceeds L, each of the batch × C rows of length L is copied to the start of a zeroed
    // row of length P, and the mask is padded with zeros; for example, L=22 and P=32 leave ten
    // zero frames per row.
    if (P > L) {
        std::vector<float> padded(static_cast<std::size_t>(batch * C * P), 0.0f);
        for (std::int64_t row = 0; row < batch * C; ++row)
            std::copy_n(latent.noise.begin() + row * L, L, padded.begin() + row * P);
        latent.noise = std::move(padded);
        std::vector<float> mask(static_cast<std::size_t>(batch * P), 0.0f);
        for (std::int64_t b = 0; b < batch; ++b)
            std::copy_n(latent.latentMask.begin() + b * L, L, mask.begin() + b * P);
        latent.latentMask = std::move(mask);
    }
    // From here the latent shape uses P, so every estimator step and normalizedLatent work on
    // padded data.
    const std::int64_t latentShape[] = {batch, C, P};
    const std::int64_t latentMaskShape[] = {batch, 1, P};
    auto noisy = makeTensor(std::span<const float>(latent.noise), latentShape, MA::makeFloat32);
    const auto latentMaskArray =
        makeTensor(std::span<const float>(latent.latentMask), latentMaskShape, MA::makeFloat32);

    const std::int64_t stepShape[] = {1};
    const float total = static_cast<float>(totalSteps);
    // The total step count goes to the model as a one-element Float32 tensor and is built once,
    // outside the loop.
    const auto totalArray = MA::makeFloat32(std::span<const float>(&total, 1), stepShape);
    // With totalSteps 0 no step runs and the vocoder receives the raw noise.
    for (std::int64_t i = 0; i < totalSteps; ++i) {
        const float current = static_cast<float>(i);
        const auto stepArray = MA::makeFloat32(std::span<const float>(&current, 1), stepShape);
        const auto outputs = predict("vector_estimator", *estimator.model,
                                     {{"noisy_latent", noisy},
                                      {"text_emb", textEmb},
                                      {"style_ttl", styleTtl},
                                      {"latent_mask", latentMaskArray},
                                      {"text_mask", textMask},
                                      {"current_step", stepArray},
                                      {"total_step", totalArray}});
        const auto denoised = SynthesisRuntime::outputArray(*outputs, "denoised_latent");
        if (!denoised) throw missingOutput("vector_estimator", "denoised_latent");
        // Each output becomes the next step's noisy_latent, converted to Float32 in the padded
        // shape if the model returned another type or layout.
        noisy = normalizedLatent(denoised, latentShape);
    }
    // Padding is cropped back to L so the vocoder sees only frames derived from the predicted
    // duration.
    if (P > L) {
        const auto values = MA::extractFloats(*noisy);
        std::vector<float> cropped(static_cast<std::size_t>(batch * C * L));
        for (std::int64_t row = 0; row < batch * C; ++row)
            std::copy_n(values.begin() + row * P, L, cropped.begin() + row * L);
        const std::int64_t croppedShape[] = {batch, C, L};
        noisy = MA::makeFloat32(cropped, croppedShape);
    }

    const auto vocoderOutputs = predict("vocoder", *store_->vocoder(), {{"latent", noisy}});
    const auto wav = SynthesisRuntime::outputArray(*vocoderOutputs, "wav");
    if (!wav) throw missingOutput("vocoder", "wav");
    auto samples = MA::extractFloats(*wav);

    // Only the first duration is used because the batch holds one text; an empty list gives
    // duration 0.
    const float duration = durations.empty() ? 0.0f : durations.front();
    const auto wanted = static_cast<std::size_t>(sampleCount(duration, config.ae.sampleRate));
    const auto n = std::min(samples.size(), wanted);
    // When the expected count is zero the vocoder output is kept whole rather than emptied;
    // otherwise it is cut to at most duration × sample rate.
    if (n >= 1) samples.resize(n);
    return {std::move(samples), duration};
}

Supertonic3NoisyLatent Supertonic3Synthesizer::sampleNoisyLatent(const std::vector<float>& durations,
                                                                 const Supertonic3Config& config) const {
    const std::int64_t sampleRate = config.ae.sampleRate;
    // One latent frame covers baseChunkSize × chunkCompressFactor samples, and channels grow by
    // the same factor.
    const std::int64_t chunk = config.ae.baseChunkSize * config.ttl.chunkCompressFactor;
    const std::int64_t C = config.ttl.latentDim * config.ttl.chunkCompressFactor;
    const auto stepsFor = [&](float d) {
        const auto wavLength = sampleCount(d, sampleRate);
        // Frames are the ceiling of samples / chunk; for example, 66150 samples with a chunk of
        // 3072 need 22 frames.
        return wavLength == 0 ? 0 : (wavLength + chunk - 1) / chunk;
    };
    std::vector<std::int64_t> lengths;
    std::int64_t L = 0;
    for (const float d : durations) {
        lengths.push_back(stepsFor(d));
        L = std::max(L, lengths.back());
    }
    const auto batch = static_cast<std::int64_t>(durations.size());
    // The mask has width L, the longest length, so shorter batch entries are zero-padded.
    Supertonic3NoisyLatent latent{{}, latentMask(lengths, L), batch, C, L};
    latent.noise.resize(static_cast<std::size_t>(batch * C * L));
    // The top 24 bits of a draw are scaled by 2^-24, giving a uniform value in [0, 1).
    const auto uniform = [this] { return static_cast<double>(random_() >> 40) * (1.0 / 16777216.0); };
    std::size_t at = 0;
    for (std::int64_t b = 0; b < batch; ++b)
        for (std::int64_t c = 0; c < C; ++c)
            for (std::int64_t t = 0; t < L; ++t) {
                const double u1 = uniform();
                const double u2 = uniform();
                // This is the Box–Muller transform using the cosine branch only; u1 is floored at
                // 0.0001 so the logarithm stays finite and values stay within about ±4.29.
                const float value =
                    static_cast<float>(std::sqrt(-2.0 * std::log(std::max(u1, 0.0001))) * std::cos(6.283185 * u2));
                // Frames past an entry's own length are zeroed, but their two draws are still
                // taken, so the random stream consumed does not depend on the lengths.
                latent.noise[at++] = t < lengths[static_cast<std::size_t>(b)] ? value : 0.0f;
            }
    return latent;
}

std::vector<float> Supertonic3Synthesizer::latentMask(const std::vector<std::int64_t>& lengths,
                                                      std::int64_t maxLength) {
    const auto width = std::max<std::int64_t>(maxLength, 0);
    std::vector<float> mask(lengths.size() * static_cast<std::size_t>(width), 0.0f);
    for (std::size_t b = 0; b < lengths.size(); ++b) {
        // Each row gets its length in ones, clamped into [0, width]; lengths {3, 5} with max 5
        // give 1 1 1 0 0 and 1 1 1 1 1.
        const auto ones = std::clamp<std::int64_t>(lengths[b], 0, width);
        std::fill_n(mask.begin() + static_cast<std::ptrdiff_t>(b * width), ones, 1.0f);
    }
    return mask;
}

std::shared_ptr<coreml::MLFeatureProvider> Supertonic3Synthesizer::predict(const std::string& stage,
                                                                           const coreml::MLModel& model,
                                                                           const Inputs& inputs) {
    SynthesisRuntime::FeatureArrays features(inputs.begin(), inputs.end());
    // Any exception from the model is rethrown as inferenceFailed tagged with the stage name, so
    // callers can tell which of the four models failed.
    return SynthesisRuntime::predictTimed(model, features,
                                          [&](const std::exception_ptr& error) {
                                              return Supertonic3Error::inferenceFailed(stage,
                                                                                       platform::describing(error));
                                          })
        .outputs;
}

Supertonic3Synthesizer::ArrayPtr Supertonic3Synthesizer::normalizedLatent(const ArrayPtr& output,
                                                                          std::span<const std::int64_t> shape) {
    // Only the element count must match; a count mismatch means the estimator changed the latent
    // size, which cannot be reshaped.
    if (sonaric::elementCount(shape) != output->count())
        throw Supertonic3Error::invalidTensorShape("vector_estimator", shapeText(shape),
                                                   "count=" + std::to_string(output->count()));
    // An output already in the requested shape and Float32 is reused as is, avoiding a copy each
    // step.
    if (std::equal(shape.begin(), shape.end(), output->shape().begin(), output->shape().end()) &&
        output->dataType() == coreml::MLMultiArrayDataType::Float32)
        return output;
    // Otherwise values are read in element order and rebuilt row-major in the requested shape.
    return Supertonic3MultiArray::makeFloat32(Supertonic3MultiArray::extractFloats(*output), shape);
}

}  // namespace sonaric
