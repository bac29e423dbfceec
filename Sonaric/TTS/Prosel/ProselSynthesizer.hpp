#pragma once
// One synthesis pass of the Prosel engine: at most 512 symbol ids to 24 kHz samples. The encoder
// predicts per-token prior statistics and log-durations; the durations fix the frame count T and so
// the smallest synthesizer bucket N >= T; a latent is sampled from the prior with seeded noise
// (SplitMix64 and single-precision Box-Muller, drawn position by position, frame by frame, channel
// by channel) and the bucket's synthesizer renders it; the samples are cut to T × 256, faded over
// 120 samples at each edge and limited to [-1, 1].
//
// A plain value: every pass makes its own arrays and noise, only the encoder fetch and the bucket
// lookup go through the store, and passes may run at the same time. The same ids, seed, noise scale,
// speed and models give the same samples bit for bit.
//
// Model outputs are untrusted: missing outputs, unsupported types, statistics shorter than their
// layout and durations that are not frame counts are refused before anything is indexed.

#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/CoreML/MLFeatureProvider.hpp"
#include "Platform/CoreML/MLModel.hpp"
#include "Platform/CoreML/MLMultiArray.hpp"
#include "Sonaric/TTS/Prosel/ProselConstants.hpp"

namespace sonaric {

class ProselModelStore;

class ProselSynthesizer {
public:
    ProselSynthesizer(std::shared_ptr<ProselModelStore> store, ProselVariant variant);

    // Throws ProselError: inputProcessingFailed for fewer than 1 or more than 512 ids, for durations
    // that are not finite frame counts or whose total does not fit an integer, and for a total below
    // one frame; durationOverflow above 2048 frames (the store is not asked for a bucket);
    // predictionFailed for failed predictions and unusable outputs; the store's errors (notInitialized
    // after unload()). Empty when the synthesizer returned no samples.
    std::vector<float> synthesize(std::span<const std::int32_t> tokenIds, float noiseScale, float speed,
                                  std::uint64_t seed) const;

    const std::shared_ptr<ProselModelStore>& store() const noexcept { return store_; }
    ProselVariant variant() const noexcept { return variant_; }

private:
    std::shared_ptr<ProselModelStore> store_;
    ProselVariant variant_;
};

// The steps of a pass, public for tests and benchmarks.
namespace ProselSynthesis {

using FeatureArrays = std::map<std::string, std::shared_ptr<coreml::MLMultiArray>>;

// One prediction; a failure to build the provider or to predict is ProselError.predictionFailed with
// the error's text form (a cancellation passes through as it is).
std::shared_ptr<coreml::MLFeatureProvider> predict(const coreml::MLModel& model, const FeatureArrays& inputs);

// The named output's elements as floats in row-major order: Float32 copied, Float16 and Float64
// converted. predictionFailed "missing output '<name>'" for an absent or non-array feature,
// "unsupported dtype for '<name>'" for any other element type (Int32 included).
std::vector<float> floatOutput(const coreml::MLFeatureProvider& outputs, std::string_view name);

// Frames per position: ceil(exp(logw[i]) / speed) in single precision, negative values as 0.
// inputProcessingFailed for a value that is not finite or does not fit a 64-bit integer.
std::vector<std::int64_t> durations(std::span<const float> logw, float speed);

// The sum of the durations; inputProcessingFailed when it does not fit a 64-bit integer.
std::int64_t totalFrames(std::span<const std::int64_t> durations);

// The latent [C, bucket]: position i's mean and deviation (channel k at element k × 512 + i of the
// statistics) repeated over its frames, with noiseScale × a standard normal draw times the deviation
// added; frames from the total on stay zero. std::invalid_argument unless `meanP` and `logsP` hold at
// least C × 512 values, there are at most 512 durations and they sum to at most `bucket`.
std::vector<float> sampleLatent(std::span<const float> meanP, std::span<const float> logsP,
                                std::span<const std::int64_t> durations, std::int64_t channels, std::int64_t bucket,
                                float noiseScale, std::uint64_t seed);

// Cuts to `frames` × 256 samples, fades min(L / 2, 120) samples at each edge linearly from 0 and
// limits every sample to [-1, 1].
void finishAudio(std::vector<float>& samples, std::int64_t frames);

}  // namespace ProselSynthesis

}  // namespace sonaric
