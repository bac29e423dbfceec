#pragma once
// The second half of a Chatterbox synthesis: the flow model turns prompt and speech tokens into a
// mel spectrogram, the HiFT vocoder turns the generated frames into 24 kHz samples, and the onset is
// silenced and faded in. Both stages draw their noise from the synthesis' random state, after the
// sampler: z first, then the eight phases, then the vocoder noise.

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "Platform/CoreML/MLModel.hpp"
#include "Platform/CoreML/MLMultiArray.hpp"
#include "Sonaric/TTS/Chatterbox/ChatterboxSynthesisResult.hpp"
#include "Sonaric/TTS/Chatterbox/ChatterboxTables.hpp"

namespace sonaric {

// The fixed model sizes: the multilingual buckets by default; the Tindel capacities differ.
struct ChatterboxAudioBuckets {
    std::int64_t tokenBucket = 500;
    std::int64_t melFrames = 1000;
};

inline constexpr std::int64_t chatterboxMelBands = 80;
inline constexpr std::int64_t chatterboxEmbeddingSize = 192;
inline constexpr std::int64_t chatterboxVocoderHarmonics = 9;
// Noise values per harmonic: one mel frame is 480 samples.
inline constexpr std::int64_t chatterboxSamplesPerMelFrame = 480;

// One Gaussian value from two uniform draws, in double precision (u1 floored at 1e-12).
float chatterboxGaussian(std::uint64_t& state) noexcept;

// Runs the flow model over the voice's prompt and `speechTokens` and returns its `mel` output.
// Refuses (processingFailed) an empty token list, more prompt plus speech tokens than the bucket, and
// a voice whose prompt frames or embedding do not fit; "flow output missing" without a `mel` array.
// Prediction errors pass through unchanged.
std::shared_ptr<coreml::MLMultiArray> runChatterboxFlow(const coreml::MLModel& flow,
                                                        const ChatterboxTables::Voice& voice,
                                                        std::span<const std::int32_t> speechTokens,
                                                        std::uint64_t& state,
                                                        const ChatterboxAudioBuckets& buckets = {});

// Runs the vocoder over flow frames promptFrames ..< promptFrames + generatedFrames and returns the
// finished samples (finishChatterboxAudio). Its noise is [1, 9, melFrames × 480]. A flow mel smaller than 80 ×
// melFrames values, or frames outside it, is processingFailed; "vocoder output missing" without an `audio` array.
std::vector<float> runChatterboxVocoder(const coreml::MLModel& vocoder, const coreml::MLMultiArray& flowMel,
                                        std::int64_t promptFrames, std::int64_t generatedFrames, std::uint64_t& state,
                                        const ChatterboxAudioBuckets& buckets = {});

// Both stages after generation, timed: the flow over the voice's prompt and `speechTokens`, then the
// vocoder over the generated frames. Sets the result's samples, flowSeconds and vocoderSeconds.
void renderChatterboxSpeech(const coreml::MLModel& flow, const coreml::MLModel& vocoder,
                            const ChatterboxTables::Voice& voice, std::span<const std::int32_t> speechTokens,
                            std::uint64_t& state, const ChatterboxAudioBuckets& buckets,
                            ChatterboxSynthesisResult& result);

// Trims to generatedFrames × 480 samples, zeroes the first 480 and fades in the next 480.
void finishChatterboxAudio(std::vector<float>& samples, std::int64_t generatedFrames);

}  // namespace sonaric
