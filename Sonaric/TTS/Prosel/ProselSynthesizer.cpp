/*
 * Runs one Prosel synthesis pass. The token ids are padded to the encoder's fixed width with a
 * mask, and the encoder's statistics and log-durations are checked against that layout. The
 * log-durations become frame counts, the store supplies the model of the smallest bucket that
 * holds them, sampleLatent builds the noisy latent, and finishAudio trims, fades and clamps the
 * output. Only synthesize talks to the store; the ProselSynthesis steps are free functions with no
 * shared state.
 */
#include "Sonaric/TTS/Prosel/ProselSynthesizer.hpp"

#include <algorithm>
#include <cmath>
#include <exception>
#include <stdexcept>
#include <utility>

#include "Platform/Foundation/Error.hpp"
#include "Platform/Foundation/NumberText.hpp"
#include "Sonaric/TTS/Prosel/ProselError.hpp"
#include "Sonaric/TTS/Prosel/ProselModelStore.hpp"
#include "Sonaric/TTS/Runtime/GaussianNoise.hpp"
#include "Sonaric/TTS/Runtime/SynthesisRuntime.hpp"

namespace sonaric {

namespace {

// This is the fixed encoder width. Each statistic is laid out channel by channel, so channel k at
// position i sits at element k × positions + i.
constexpr std::int64_t positions = ProselConstants::encoderTokens;

// The statistics and durations are indexed by position up to these counts: shorter outputs are
// refused before any read.
void requireValues(const std::vector<float>& values, std::string_view name, std::int64_t needed) {
    // The size is cast to signed so the comparison stays correct for any `needed`, whether zero or
    // negative.
    if (static_cast<std::int64_t>(values.size()) < needed)
        throw ProselError::predictionFailed("output '" + std::string(name) + "' has " + std::to_string(values.size()) +
                                            " values, expected at least " + std::to_string(needed));
}

}  // namespace

ProselSynthesizer::ProselSynthesizer(std::shared_ptr<ProselModelStore> store, ProselVariant variant)
    : store_(std::move(store)), variant_(variant) {}

std::vector<float> ProselSynthesizer::synthesize(std::span<const std::int32_t> tokenIds, float noiseScale, float speed,
                                                 std::uint64_t seed) const {
    const auto n = static_cast<std::int64_t>(tokenIds.size());
    // The range is checked before the copy below, so at most `positions` ids are ever written into
    // `tokens`.
    if (n < 1 || n > positions)
        throw ProselError::inputProcessingFailed("token count " + std::to_string(n) + " out of range (1...512)");

    // Padding ids are 0. The mask is 1 for the first n positions and 0 for the padding, which
    // tells the encoder which positions are real.
    std::vector<std::int32_t> tokens(positions, 0);
    std::copy(tokenIds.begin(), tokenIds.end(), tokens.begin());
    std::vector<float> mask(positions, 0.0f);
    std::fill_n(mask.begin(), n, 1.0f);

    // The shared_ptr keeps the encoder alive for the whole pass, even if unload() runs meanwhile.
    const auto encoder = store_->encoder();
    const std::int64_t tokenShape[] = {1, positions};
    const std::int64_t maskShape[] = {1, 1, positions};
    ProselSynthesis::FeatureArrays encoderInputs{
        {"tokens", SynthesisRuntime::makeInt32MultiArray(tokens, tokenShape)},
        {"x_mask", SynthesisRuntime::makeFloat32MultiArray(mask, maskShape)},
    };
    const auto encoded = ProselSynthesis::predict(*encoder, encoderInputs);
    const auto meanP = ProselSynthesis::floatOutput(*encoded, "m_p");
    const auto logsP = ProselSynthesis::floatOutput(*encoded, "logs_p");
    const auto logw = ProselSynthesis::floatOutput(*encoded, "logw");
    const std::int64_t channels = ProselConstants::interChannels(variant_);
    // sampleLatent reads channel k at position i from element k × positions + i, and that index
    // stays below channels × positions.
    requireValues(meanP, "m_p", channels * positions);
    requireValues(logsP, "logs_p", channels * positions);
    // Only the n real positions get durations, so logw needs just n values.
    requireValues(logw, "logw", n);

    // Example: logw 0 at speed 0.5 gives lengthScale 2, so ceil(1 × 2) = 2 frames for that
    // position.
    const auto durations = ProselSynthesis::durations(std::span(logw).first(static_cast<std::size_t>(n)), speed);
    const std::int64_t frames = ProselSynthesis::totalFrames(durations);
    // A total of zero would leave an empty frame mask and nothing to render.
    if (frames < 1) throw ProselError::inputProcessingFailed("predicted zero total duration");
    if (frames > ProselConstants::maxFrames) throw ProselError::durationOverflow(frames, ProselConstants::maxFrames);

    // The bucket is at least `frames`, so the latent and frame mask below hold every frame, and
    // the trailing padding stays zero.
    const auto [model, bucket] = store_->synthesizer(frames);
    auto latent = ProselSynthesis::sampleLatent(meanP, logsP, durations, channels, bucket, noiseScale, seed);
    std::vector<float> frameMask(static_cast<std::size_t>(bucket), 0.0f);
    // bucket() guarantees frames ≤ bucket, so fill_n stays inside the mask.
    std::fill_n(frameMask.begin(), frames, 1.0f);
    const std::int64_t latentShape[] = {1, channels, bucket};
    const std::int64_t frameMaskShape[] = {1, 1, bucket};
    ProselSynthesis::FeatureArrays synthesizerInputs{
        {"z_p", SynthesisRuntime::makeFloat32MultiArray(latent, latentShape)},
        {"y_mask", SynthesisRuntime::makeFloat32MultiArray(frameMask, frameMaskShape)},
    };
    latent = {};
    const auto rendered = ProselSynthesis::predict(*model, synthesizerInputs);
    auto samples = ProselSynthesis::floatOutput(*rendered, "audio");
    // Trimming uses the real frame count, not the bucket, so audio rendered from padding frames is
    // cut off.
    ProselSynthesis::finishAudio(samples, frames);
    return samples;
}

namespace ProselSynthesis {

// Only the outputs of the timed prediction are kept; its timing is discarded.
std::shared_ptr<coreml::MLFeatureProvider> predict(const coreml::MLModel& model, const FeatureArrays& inputs) {
    return SynthesisRuntime::predictTimed(model, inputs,
                                          [](const std::exception_ptr& error) {
                                              return ProselError::predictionFailed(platform::describing(error));
                                          })
        .outputs;
}

std::vector<float> floatOutput(const coreml::MLFeatureProvider& outputs, std::string_view name) {
    const auto array = SynthesisRuntime::outputArray(outputs, name);
    if (!array) throw ProselError::predictionFailed("missing output '" + std::string(name) + "'");
    // Integer outputs are refused rather than converted: a model that hands back ids or counts here
    // does not speak this contract.
    if (!SynthesisRuntime::holdsFloatingPoint(*array))
        throw ProselError::predictionFailed("unsupported dtype for '" + std::string(name) + "'");
    return SynthesisRuntime::floatValues(*array);
}

std::vector<std::int64_t> durations(std::span<const float> logw, float speed) {
    // A speed of 0 makes lengthScale infinite, so the value below becomes infinite or NaN and is
    // refused by the check. A negative speed gives negative values, which are clamped to 0.
    const float lengthScale = 1.0f / speed;
    // 2^63 as a float: every finite float below it converts to Int64 exactly.
    constexpr float limit = 9223372036854775808.0f;
    std::vector<std::int64_t> frames(logw.size());
    for (std::size_t i = 0; i < logw.size(); ++i) {
        // ceil rounds any positive fraction up to a whole frame, e.g. 0.3 becomes 1.
        const float value = std::ceil(std::exp(logw[i]) * lengthScale);
        // The upper check is needed because converting a float at or above 2^63 to int64 is
        // undefined behaviour.
        if (!std::isfinite(value) || value >= limit)
            throw ProselError::inputProcessingFailed("duration of position " + std::to_string(i) + " is " +
                                                     platform::NumberText::description(value) + " frames (logw " +
                                                     platform::NumberText::description(logw[i]) + ", speed " +
                                                     platform::NumberText::description(speed) + "), not a frame count");
        frames[i] = value < 0 ? 0 : static_cast<std::int64_t>(value);
    }
    return frames;
}

std::int64_t totalFrames(std::span<const std::int64_t> durations) {
    std::int64_t total = 0;
    for (const auto frames : durations)
        if (__builtin_add_overflow(total, frames, &total))
            throw ProselError::inputProcessingFailed("predicted total duration does not fit an integer");
    return total;
}

std::vector<float> sampleLatent(std::span<const float> meanP, std::span<const float> logsP,
                                std::span<const std::int64_t> durations, std::int64_t channels, std::int64_t bucket,
                                float noiseScale, std::uint64_t seed) {
    const auto C = static_cast<std::size_t>(channels);
    const auto N = static_cast<std::size_t>(bucket);
    const std::size_t n = durations.size();
    // The pass checks all of this on the model outputs; a direct caller gets an error, not a read
    // outside the statistics or a write outside the latent.
    if (channels < 1 || bucket < 0 || n > static_cast<std::size_t>(positions) || meanP.size() < C * positions ||
        logsP.size() < C * positions)
        throw std::invalid_argument("sampleLatent: statistics shorter than " + std::to_string(channels) + " x 512");
    std::size_t frames = 0;
    for (const auto d : durations) {
        // The check is written as d > N − frames, not frames + d > N, so it cannot overflow, and
        // `frames` never exceeds N, so the subtraction cannot wrap. Example: bucket 256, 250
        // frames so far and d = 7 gives 7 > 6, which is refused.
        if (d < 0 || static_cast<std::size_t>(d) > N - frames)
            throw std::invalid_argument("sampleLatent: durations beyond the bucket of " + std::to_string(bucket));
        frames += static_cast<std::size_t>(d);
    }
    // Draw f × C + k belongs to frame f and channel k: the draws run position, frame, channel.
    const auto noise = GaussianNoise::generate(frames * C, seed);
    // The latent is zero-initialized, which is why frames from the total onward end up as zeros.
    std::vector<float> latent(C * N, 0.0f);
    // The latent is channel-major and the noise frame-major: the channels go in blocks of one cache
    // line of noise, so each block writes a few rows and reads every noise line once.
    constexpr std::size_t block = 16;
    // exp(logsP) is computed once per channel block and position, not once per frame.
    std::vector<float> deviation(block * n);
    for (std::size_t first = 0; first < C; first += block) {
        const std::size_t count = std::min(block, C - first);
        for (std::size_t c = 0; c < count; ++c)
            for (std::size_t i = 0; i < n; ++i) deviation[c * n + i] = std::exp(logsP[(first + c) * positions + i]);
        std::size_t f = 0;
        for (std::size_t i = 0; i < n; ++i) {
            // f walks the frames in order, and position i covers the next durations[i] of them.
            // Example: durations {2, 1} map frames 0 and 1 to position 0 and frame 2 to position
            // 1.
            for (auto repeats = static_cast<std::size_t>(durations[i]); repeats > 0; --repeats, ++f) {
                // Row f of the noise holds C draws; e points at the first channel of the current
                // block within that row.
                const float* e = noise.data() + f * C + first;
                for (std::size_t c = 0; c < count; ++c) {
                    const std::size_t k = first + c;
                    // Each value is the mean plus noiseScale × draw × exp(logs). A noiseScale of 0
                    // gives exactly the means.
                    latent[k * N + f] = meanP[k * positions + i] + noiseScale * (e[c] * deviation[c * n + i]);
                }
            }
        }
    }
    return latent;
}

void finishAudio(std::vector<float>& samples, std::int64_t frames) {
    // Each frame covers hopLength samples, e.g. 10 frames keep 2560 samples.
    const auto keep = static_cast<std::size_t>(frames) * ProselConstants::hopLength;
    // Output shorter than `keep` is left as it is and not padded.
    if (samples.size() > keep) samples.resize(keep);
    const std::size_t length = samples.size();
    if (length >= 2) {
        // Capping the fade at half the length keeps the two ramps from overlapping. Example: 100
        // samples fade over at most 50 at each end.
        const std::size_t fade = std::min<std::size_t>(length / 2, ProselConstants::edgeFadeSamples);
        for (std::size_t j = 0; j < fade; ++j) {
            // The gain starts at 0 on the outermost sample and rises by 1/fade per step without
            // reaching 1, so sample index `fade` itself is left unscaled.
            const float gain = static_cast<float>(j) / static_cast<float>(fade);
            samples[j] *= gain;
            samples[length - 1 - j] *= gain;
        }
    }
    for (auto& sample : samples) {
        sample = std::max(sample, -1.0f);
        sample = std::min(sample, 1.0f);
    }
}

}  // namespace ProselSynthesis

}  // namespace sonaric
