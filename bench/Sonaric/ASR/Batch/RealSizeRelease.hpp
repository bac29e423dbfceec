#pragma once
// A release of the batch transducer recogniser at the published size, with generated weights, for
// the end-to-end benchmarks: a preprocessor to 128 mel bands (a windowed DFT as a strided
// convolution, the power spectrum, a triangular mel filterbank, the logarithm and per-band
// normalisation), the 0.6-billion-parameter conformer encoder as an fp16 program (the executor
// benchmark's synthetic encoder, fp16 weights and activations), the two-layer LSTM predictor of width 640 over 8,193
// tokens, and the joint to 8,193 token and 5 duration logits with its decision (argmax and probability),
// the predictor and the joint's products as fp16 programs too, as converted releases store them,
// saying blank on about half its steps as a trained one does on speech (JointTokens). The vocabulary
// is the tiny release's 8,192 pieces. Written with the bundle writer, about 1.3 GB.

#include <filesystem>
#include <vector>

#include "Sonaric/ASR/Batch/AsrModelVersion.hpp"
#include "bench/Platform/CoreML/SyntheticEncoder.hpp"

namespace asrbench {

// How often the joint emits a token. Generated weights make every logit alike, so the blank (one of
// 8,193) almost never wins and a token comes out at every step (`dense`): the predictor then runs at
// every step and the seam-gap repair finds pauses everywhere. A trained recogniser on speech says blank
// on about half its steps and emits a token every few encoder frames (`speechLike`: see writeJoint).
enum class JointTokens { speechLike, dense };

// The encoder the release is written with (its multiply-adds a window: coreml::bench::multiplyAdds).
coreml::bench::EncoderConfig realSizeEncoderConfig(bool halfActivations = true);

// Writes the release of `version` (one of the v3 family) into `folder` (created), loadable with
// AsrModels::loadLocal. The encoder computes in half precision between its single-precision input and
// output, as the published release was converted; `halfActivations` false keeps it in single precision
// throughout (fp16 weights only). `halfDecoder` false writes the predictor and the joint with fp32
// weights, computing in single precision.
void writeRealSizeRelease(const std::filesystem::path& folder,
                          sonaric::AsrModelVersion version = sonaric::AsrModelVersion::v3, bool halfActivations = true,
                          JointTokens tokens = JointTokens::speechLike, bool halfDecoder = true);

// Whether `folder` holds a release that writeRealSizeRelease wrote to the end: one whose writing was
// cut short (the tiny release's bundles still in place of some) is not.
bool realSizeReleaseWritten(const std::filesystem::path& folder);

// Replaces only the predictor and the joint of a release written before.
void writeRealSizeDecoder(const std::filesystem::path& folder, sonaric::AsrModelVersion version, JointTokens tokens,
                          bool halfDecoder);

// The same, written by a child process: the gigabytes the writer allocates and frees never become
// part of the measuring process's heap, whose layout would otherwise differ from that of a process
// (such as a service) that only loads the release. Throw std::runtime_error when the child fails.
// Call them before the process starts threads.
void writeRealSizeReleaseApart(const std::filesystem::path& folder,
                               sonaric::AsrModelVersion version = sonaric::AsrModelVersion::v3,
                               bool halfActivations = true, JointTokens tokens = JointTokens::speechLike,
                               bool halfDecoder = true);
void writeRealSizeDecoderApart(const std::filesystem::path& folder, sonaric::AsrModelVersion version,
                               JointTokens tokens, bool halfDecoder);

// Speech-like 16 kHz audio: syllables of noise (0.12-0.35 s) separated by short gaps, and a pause of
// 0.4-1.2 s after every seventh syllable.
std::vector<float> speechLikeAudio(double seconds, unsigned seed);

}  // namespace asrbench
