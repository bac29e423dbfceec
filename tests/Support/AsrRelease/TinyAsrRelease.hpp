#pragma once
// A tiny release of the batch transducer recogniser for tests: four real ML Program bundles written
// with the CoreML stand-in's BundleWriter plus the vocabulary, publishable into the fake hub or an
// nginx mirror, and the reference of what the models compute so that tests check decodes against
// values worked out independently of the decoder.
//
// The models (H = the version's encoder width):
//   Preprocessor  "audio_signal" [1, 240000] fp32, "audio_length" [1] int32 ->
//                 "mel" [1, 1, 1500]: the mean square of each 160-sample hop,
//                 "mel_length" [1]: ceil(audio_length / 160)
//   Encoder       "mel", "mel_length" -> "encoder" [1, 188, H]: the mean of 8 mel frames (the last
//                 frame padded with 4 zeros) in every element, "encoder_length": ceil(mel_length / 8)
//   Decoder       "targets" [1, 1] int32, "target_length" [1], "h_in"/"c_in" [layers, 1, 640] ->
//                 "decoder" [1, 1, 640]: the token id in every element, "h_out" = h_in + 1,
//                 "c_out" = c_in
//   Joint         "encoder_step" [1, H, 1], "decoder_step" [1, 640, 1] -> with e the step's mean and
//                 p the first predictor element: loud when e > 0.01; "token_id" = loud ?
//                 (p mod 7) + 1 : blank, "token_prob" = loud ? 0.875 : 0.9375, "duration" index =
//                 loud ? 2 : 1 (all [1, 1, 1])
// For the fused release (tdtCtc110m) the preprocessor ends in the encoder and returns "encoder"
// and "encoder_length" itself. Every release may also get a "CtcHead.mlmodelc" (a pass-through).

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "Platform/CoreML/Bundle/BundleWriter.hpp"
#include "Sonaric/ASR/Batch/AsrModelVersion.hpp"
#include "tests/Support/FakeHub/HubRepository.hpp"

namespace asrtest {

inline constexpr float loudThreshold = 0.01f;
inline constexpr float tokenProbability = 0.875f;
inline constexpr float blankProbability = 0.9375f;

// The pieces of the tiny vocabulary: ids 0 ... blank - 1. Id 1 "▁he", 2 "llo", 3 "▁wor", 4 "ld",
// 5 ".", 6 "▁a", 7 "b"; every other id "▁t<id>".
std::vector<std::string> tinyVocabulary(sonaric::AsrModelVersion version);

struct TinyReleaseOptions {
    bool vocabulary = true;  // write the vocabulary file
    bool ctcHead = false;    // add "CtcHead.mlmodelc"
};

// Writes the release's bundles (the version's file names, int8 precision) and vocabulary into
// `folder`, which is created. Bundles are built once per process and copied.
void writeTinyRelease(const std::filesystem::path& folder, sonaric::AsrModelVersion version,
                      TinyReleaseOptions options = {});
// Writes one bundle of the release under `name` into `folder`.
void writeTinyBundle(const std::filesystem::path& folder, const std::string& name, sonaric::AsrModelVersion version);
void writeTinyCtcHead(const std::filesystem::path& folder);

// The preprocessor of the CTC-style families' tiny bundles (Paraformer, SenseVoice): "waveform"
// [1, n] (960 ... 960000 samples) cut into 60 ms frames, each frame's mean square as all 560
// "features". Written as "<folder>/<name>.mlmodelc", or as "<name>.mlpackage" when `package` is set.
void writeEnergyPreprocessor(const std::filesystem::path& folder, const std::string& name, bool package = false);

// ceil(length / divisor) as int32 [1], through float32: the length outputs of the tiny front ends.
coreml::BundleWriter::Var ceilDivided(coreml::BundleWriter::Function& f, const coreml::BundleWriter::Var& length,
                                      double divisor, const std::string& output);

// Every file below `folder`, as the hub publishes it ("/"-separated paths from the folder).
fakehub::HubRepository publishFolder(const std::filesystem::path& folder, const std::string& repositoryID,
                                     const std::string& revision = "main");
// A static mirror of the repository under `root` for nginx: the files at
// "<id>/resolve/<revision>/<path>" and one tree listing per folder at
// "api/models/<id>/tree/<revision>[/<dir>].json".
void writeNginxMirror(const fakehub::HubRepository& repository, const std::filesystem::path& root);

// The joint's decision for an encoder-frame energy and a last token (the reference).
std::int64_t referenceToken(float energy, std::int64_t lastToken, std::int64_t blankId);
// Encoder-frame energies of a window of 240,000 samples, computed as the models do (188 frames).
std::vector<float> referenceFrameEnergies(const std::vector<float>& window);

}  // namespace asrtest
