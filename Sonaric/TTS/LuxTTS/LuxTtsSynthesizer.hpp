#pragma once
// One LuxTTS synthesis pass: the text encoder embeds prompt and text tokens, the flow-matching
// decoder turns seeded noise into log-mel features in four anchor-Euler steps conditioned on those
// embeddings (spread over the frames) and on the prompt's mel frames, and the vocoder of the
// smallest fitting bucket renders the generated frames at 48 kHz.
//
// Holds no state between calls; the models come from the store at every pass, so a store unloaded
// meanwhile makes the next pass fail with notInitialized.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "Platform/CoreML/MLMultiArray.hpp"
#include "Sonaric/Core/AppLogger.hpp"
#include "Sonaric/TTS/LuxTTS/LuxTtsModelStore.hpp"
#include "Sonaric/TTS/LuxTTS/LuxTtsSynthesisResult.hpp"

namespace sonaric {

class LuxTtsSynthesizer {
public:
    LuxTtsSynthesizer(AppLogger logger, std::shared_ptr<LuxTtsModelStore> store);

    // promptAudio: mono 24 kHz, any length (the first 5 s are used). Throws LuxTtsError for input it
    // cannot take, the store's errors, and a cancellation raised inside a prediction.
    LuxTtsSynthesisResult synthesize(std::span<const std::int64_t> promptTokenIds,
                                     std::span<const std::int64_t> textTokenIds, std::span<const float> promptAudio,
                                     std::uint64_t seed, float speed) const;

    // rows x columns floats of a Float32 array of rank >= 2 whose last stride is 1: row i from
    // i * (second-to-last stride), leading dimensions at index 0. Anything else throws
    // inferenceFailed(stage, "unexpected output layout: shape [..] strides [..] dtype <raw> for R×C read").
    static std::vector<float> readRows(const coreml::MLMultiArray& array, std::int64_t rows, std::int64_t columns,
                                       const std::string& stage);

    // tokenizerFailed unless every id fits the encoder's 32-bit "tokens" input.
    static void checkTokenIdRange(std::span<const std::int64_t> ids);

    const std::shared_ptr<LuxTtsModelStore>& store() const noexcept { return store_; }

private:
    AppLogger logger_;
    std::shared_ptr<LuxTtsModelStore> store_;
};

}  // namespace sonaric
