#pragma once
// StyleTTS2 symbol ids plus the log-mel of a reference recording to mono speech at 24 kHz, in the
// reference's voice: the eight stage models of the store run in one fixed chain (text encoder,
// BERT, reference encoder, style diffusion, durations, pitch and harmonic source, the two decoder
// halves) with the glue operations between them.
//
// Keeps nothing between calls, so calls may run at once from several threads. Each stage takes its
// model from the store when it starts; after the store is unloaded the next stage throws
// StyleTTS2Error.notInitialized. Every size the chain relies on (ids, the reference log-mel, every
// model output) is checked before it is read: a violation throws invalidTensorShape naming the
// stage, never an access out of bounds.

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "Sonaric/Core/AppLogger.hpp"

namespace sonaric {

class StyleTTS2ModelStore;

class StyleTTS2Synthesizer {
public:
    explicit StyleTTS2Synthesizer(std::shared_ptr<StyleTTS2ModelStore> store);

    const AppLogger& logger() const noexcept { return logger_; }
    const std::shared_ptr<StyleTTS2ModelStore>& store() const noexcept { return store_; }

    // `referenceMel` is band-major, 80 bands x referenceMelFrames. Returns the waveform without its
    // last 50 samples. Throws StyleTTS2Error: noBucketAvailable for more than 256 ids (before any
    // model runs), invalidTensorShape for an empty id list, a log-mel of the wrong size or a model
    // output of the wrong size, inferenceFailed for failed or unreadable predictions,
    // notInitialized for a model absent from the store, and the store's errors for bucket models.
    std::vector<float> synthesize(std::span<const std::int32_t> tokenIds, std::span<const float> referenceMel,
                                  std::int64_t referenceMelFrames, float alpha, float beta, std::uint64_t noiseSeed);

private:
    const AppLogger logger_{"StyleTTS2Synthesizer"};
    std::shared_ptr<StyleTTS2ModelStore> store_;
};

}  // namespace sonaric
