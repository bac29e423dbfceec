#pragma once
// One Supertonic-3 chunk to samples: duration predictor, text encoder, the vector estimator run as an
// iterative denoiser over a random latent, and the vocoder. The noise is unseeded by design (each
// uniform takes 24 bits of the random source); tests inject a source of their own.

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "Platform/CoreML/MLFeatureProvider.hpp"
#include "Platform/CoreML/MLModel.hpp"
#include "Platform/CoreML/MLMultiArray.hpp"
#include "Sonaric/Core/AppLogger.hpp"
#include "Sonaric/TTS/Supertonic3/Supertonic3ModelStore.hpp"
#include "Sonaric/TTS/Supertonic3/Supertonic3TextFrontEnd.hpp"
#include "Sonaric/TTS/Supertonic3/Supertonic3Types.hpp"

namespace sonaric {

namespace Supertonic3MultiArray {
using ArrayPtr = std::shared_ptr<coreml::MLMultiArray>;
// Row-major arrays of the shape (an empty shape holds one value). A value count other than the
// shape's product is invalidTensorShape(stage: "makeFloat32"/"makeInt32", expected: "<n> (shape
// [..])", got: "<count>").
ArrayPtr makeFloat32(std::span<const float> values, std::span<const std::int64_t> shape);
ArrayPtr makeInt32(std::span<const std::int32_t> values, std::span<const std::int64_t> shape);
// Every element as a float, whatever the type and strides.
std::vector<float> extractFloats(const coreml::MLMultiArray& array);
}  // namespace Supertonic3MultiArray

// 64 random bits per call; a uniform draw uses the top 24 of them.
using Supertonic3RandomSource = std::function<std::uint64_t()>;
// The system's source: a per-thread generator seeded from the operating system.
Supertonic3RandomSource supertonic3SystemRandomSource();

struct Supertonic3NoisyLatent {
    std::vector<float> noise;       // batch × channels × latentLength, row-major
    std::vector<float> latentMask;  // batch × latentLength
    std::int64_t batch = 0;
    std::int64_t channels = 0;
    std::int64_t latentLength = 0;
};

struct Supertonic3ChunkAudio {
    std::vector<float> samples;
    float duration = 0;
};

class Supertonic3Synthesizer {
public:
    using ArrayPtr = Supertonic3MultiArray::ArrayPtr;
    using Inputs = std::vector<std::pair<std::string, ArrayPtr>>;

    Supertonic3Synthesizer(AppLogger logger, std::shared_ptr<Supertonic3ModelStore> store,
                           Supertonic3UnicodeProcessor processor,
                           Supertonic3RandomSource random = supertonic3SystemRandomSource());

    // Throws Supertonic3Error. Non-finite durations, a duration × rate beyond the Int32 range and a
    // negative totalSteps are refused with clear errors.
    Supertonic3ChunkAudio synthesize(const std::string& text, const std::string& language,
                                     const Supertonic3VoiceStyle& style, std::int64_t totalSteps, float speed) const;

    Supertonic3NoisyLatent sampleNoisyLatent(const std::vector<float>& durations,
                                             const Supertonic3Config& config) const;
    static std::vector<float> latentMask(const std::vector<std::int64_t>& lengths, std::int64_t maxLength);
    static std::shared_ptr<coreml::MLFeatureProvider> predict(const std::string& stage, const coreml::MLModel& model,
                                                              const Inputs& inputs);
    template <class Value, class Maker>
    static ArrayPtr makeTensor(std::span<const Value> values, std::span<const std::int64_t> shape, Maker&& maker);
    static ArrayPtr normalizedLatent(const ArrayPtr& output, std::span<const std::int64_t> shape);

    const std::shared_ptr<Supertonic3ModelStore>& store() const noexcept { return store_; }

private:
    AppLogger logger_;
    std::shared_ptr<Supertonic3ModelStore> store_;
    Supertonic3UnicodeProcessor processor_;
    Supertonic3RandomSource random_;
};

[[noreturn]] void throwSupertonic3TensorError(std::span<const std::int64_t> shape, std::size_t count,
                                              const std::exception_ptr& error);

template <class Value, class Maker>
Supertonic3Synthesizer::ArrayPtr Supertonic3Synthesizer::makeTensor(std::span<const Value> values,
                                                                    std::span<const std::int64_t> shape,
                                                                    Maker&& maker) {
    try {
        return maker(values, shape);
    } catch (...) {
        throwSupertonic3TensorError(shape, values.size(), std::current_exception());
    }
}

}  // namespace sonaric
