#pragma once
// Live voice cloning: a reference recording (at least one second; only the first ten count) becomes
// a voice of 1024-value conditioning frames that the engine prefills like any other voice. The audio
// is resampled to 24 kHz mono, padded or cut to a fixed ten-second window, encoded once by the Mimi
// encoder, and the frames that cover real audio are kept, optionally mapped through a speaker
// projection into the pack's conditioning space. Voices round-trip through raw float32 files.
//
// Stateless: the caller passes the loaded encoder (and projection). Failures are
// PocketTTSError::processingFailed; prediction, array and file errors pass through unchanged.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <vector>

#include "Sonaric/TTS/PocketTTS/PocketTtsConstantsLoader.hpp"

namespace coreml {
class MLModel;
}  // namespace coreml

namespace sonaric::PocketTtsVoiceCloner {

inline constexpr std::int64_t sampleRate = 24000;
inline constexpr std::int64_t frameSize = 1920;
inline constexpr std::int64_t encoderInputSamples = 240000;
inline constexpr std::int64_t maxVoiceFrames = 125;
inline constexpr double minDurationSeconds = 1.0;
inline constexpr double maxDurationSeconds = 10.0;
// Width of a conditioning frame and of the projection's matrices (rows of 32 latent values).
inline constexpr std::int64_t embeddingDim = 1024;
inline constexpr std::int64_t projectionLatentDim = 32;
inline constexpr std::int64_t projectionValues = embeddingDim * projectionLatentDim;

struct SpeakerProjection {
    // 1024 x 32, row-major: encoder frame -> 32 latent values.
    std::vector<float> encoderRecoverPinv;
    // 1024 x 32, row-major: its transpose maps 32 latent values to a pack conditioning frame.
    std::vector<float> targetProj;

    SpeakerProjection(std::vector<float> encoderRecoverPinv, std::vector<float> targetProj)
        : encoderRecoverPinv(std::move(encoderRecoverPinv)), targetProj(std::move(targetProj)) {}
};

PocketTtsVoiceData cloneVoice(const std::filesystem::path& audioFile, const coreml::MLModel& encoder,
                              const std::optional<SpeakerProjection>& projection = std::nullopt);
// Samples already at 24 kHz mono.
PocketTtsVoiceData cloneVoice(std::span<const float> samples, const coreml::MLModel& encoder,
                              const std::optional<SpeakerProjection>& projection = std::nullopt);

// Raw voice file: the prompt's values as little-endian float32, nothing else.
void saveVoice(const PocketTtsVoiceData& voice, const std::filesystem::path& file);
PocketTtsVoiceData loadVoice(const std::filesystem::path& file);

// The file's first maxDurationSeconds at 24 kHz mono (all the encoding uses; nothing after them is
// read); every failure becomes "Failed to load audio file: ...". Audio with a NaN or infinite sample
// is refused here and by the encoding, which never runs on it.
std::vector<float> loadReferenceAudio(const std::filesystem::path& audioFile);
PocketTtsVoiceData encodeVoice(std::span<const float> samples, const coreml::MLModel& encoder,
                               const std::optional<SpeakerProjection>& projection);

// Exact widening of `count` half-precision values.
void convertFloat16ToFloat32(const std::uint16_t* source, std::size_t count, float* destination) noexcept;

}  // namespace sonaric::PocketTtsVoiceCloner
