#pragma once
// The PocketTTS synthesis entries: a whole text to one result (WAV bytes and samples), or to a stream
// of frames as they are generated. The model store comes from the model-store context
// (PocketTtsSynthesizer::modelStoreContext(), PocketTtsModelStore.hpp) that the caller binds around
// the call; PocketTtsManager binds its own store.
//
// A streaming call sets everything up before it returns (its errors are thrown then, not through the
// stream) and generates in an independent task that keeps the caller's priority and task-local
// values, so the binding may end as soon as the call returns. A consumer that stops reading (its task
// cancelled, or every copy of the stream dropped) stops the generation. The batch entries are built on
// the streaming ones; a batch call whose task is cancelled throws platform::CancellationError instead
// of returning the audio generated so far.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "Sonaric/TTS/PocketTTS/PocketTtsConstantsLoader.hpp"
#include "Sonaric/TTS/PocketTTS/PocketTtsLanguage.hpp"
#include "Sonaric/TTS/PocketTTS/PocketTtsStreamingGenerator.hpp"

namespace sonaric::PocketTtsSynthesizer {

using AudioFrame = PocketTtsAudioFrame;

struct SynthesisResult {
    // 16-bit PCM mono WAV bytes at 24 kHz of `samples`, normalised to their peak.
    std::vector<std::uint8_t> audio;
    // The whole utterance at 24 kHz, after the optional de-essing.
    std::vector<float> samples;
    std::int64_t frameCount = 0;
    // Always absent from the batch entries.
    std::optional<std::int64_t> eosStep;
};

// A voice by name from the bound store, then as the voice-data form. Without a bound store:
// PocketTTSError::processingFailed("PocketTtsSynthesizer requires a model store context.").
SynthesisResult synthesize(std::string_view text, std::string_view voice, float temperature,
                           std::optional<std::uint64_t> seed, bool deEss, std::int64_t maxTokensPerChunk,
                           PocketTtsLanguage language);
// Every frame's samples joined as they come; with deEss, the rumble high-pass and the -3 dB de-esser
// at 24 kHz. No seed: 8 bytes of the system's secure random source.
SynthesisResult synthesize(std::string_view text, const PocketTtsVoiceData& voiceData, float temperature,
                           std::optional<std::uint64_t> seed, bool deEss, std::int64_t maxTokensPerChunk,
                           PocketTtsLanguage language);

// What deEss applies, in place: the 80 Hz rumble high-pass (nothing below 2 samples), then the -3 dB
// high shelf at 6 kHz (nothing below 3 samples), at 24 kHz.
void applyDeEssing(std::span<float> samples);

PocketTtsFrameStream synthesizeStreaming(std::string_view text, std::string_view voice, float temperature,
                                         std::optional<std::uint64_t> seed, std::int64_t maxTokensPerChunk,
                                         PocketTtsLanguage language);
// The stateful placement speaks through a state session (frames carry its utterance numbering); the
// KV-cache placements through a streaming generator over the text's chunks.
PocketTtsFrameStream synthesizeStreaming(std::string_view text, const PocketTtsVoiceData& voiceData, float temperature,
                                         std::optional<std::uint64_t> seed, std::int64_t maxTokensPerChunk,
                                         PocketTtsLanguage language);

}  // namespace sonaric::PocketTtsSynthesizer
