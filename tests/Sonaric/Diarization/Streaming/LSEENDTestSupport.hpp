#pragma once
// A tiny real LS-EEND model for tests, written with the CoreML stand-in's bundle writer, and the audio
// it understands.
//
// The model takes the largest normalised log-mel value of the low bands (0-3) as speaker 0's evidence
// and of the high bands (4-7) as speaker 1's, per model frame (two mel frames after the left
// context): p = sigmoid(4 x (evidence - 1) + 0.01 x enc_scale), times the valid mask. Its state
// counts the chunks it has seen in enc_scale (enc_scale_new = enc_scale + 1), so its output depends on
// the state; the other state tensors pass through. At 8 kHz a 300 Hz tone is speaker 0 and a 3 kHz
// tone speaker 1, as long as the stream had some silence before (the normalisation is relative).

#include <filesystem>
#include <string>
#include <vector>

#include "Sonaric/Diarization/Streaming/LSEEND/LSEENDMetadata.hpp"

namespace lseendtest {

enum class ConfigKeys { camelCase, snakeCase, missing };

// chunkSize 10, frame 0.02 s, 2 slots, 8 kHz, maxNspks 2, hop 80, window 160, 8 mel bands, context 1
// (so the right context is 0, the window 21 frames),
// subsampling 2, convDelay 4, 4 units, 2 heads, 1 + 1 layers, kernel 3.
sonaric::LSEENDMetadata tinyMetadata();
// The "config" text for the metadata with keys in the given case.
std::string configText(const sonaric::LSEENDMetadata& metadata, bool snakeCase);

// Writes the model as `bundle` (which must not exist yet) and returns its path.
std::filesystem::path writeTinyBundle(const std::filesystem::path& bundle, ConfigKeys keys = ConfigKeys::camelCase,
                                      const sonaric::LSEENDMetadata& metadata = tinyMetadata());

inline constexpr double sampleRate = 8000.0;
// Samples per model chunk: 80 x 2 x 10.
inline constexpr std::size_t chunkSamples = 1600;

std::vector<float> silence(double seconds, double rate = sampleRate);
std::vector<float> tone(double seconds, double frequency, double rate = sampleRate, float amplitude = 0.5f);
// Silence, speaker 0 (300 Hz), silence, speaker 1 (3 kHz), silence: 0.6, 0.8, 0.6, 0.8, 0.6 s.
std::vector<float> conversation(double rate = sampleRate);
std::vector<float> concatenate(std::initializer_list<std::vector<float>> parts);

}  // namespace lseendtest
