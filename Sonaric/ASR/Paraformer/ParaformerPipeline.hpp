#pragma once
// The stages of one Paraformer transcription, shared by the plain and the timestamped route:
// preprocessing, the encoder, the continuous-integrate-and-fire (CIF) weights, the encoder frames as
// plain rows, CIF itself, the decoder and the text.
//
// Model outputs are untrusted: each is checked for its rank, its element type and the counts the
// next stage reads before anything is read, and read through its strides. An output that is missing
// or breaks its contract ends the transcription with ASRError.processingFailed naming the output.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "Platform/CoreML/MLModel.hpp"
#include "Platform/CoreML/MLMultiArray.hpp"
#include "Sonaric/ASR/CTC/TokenVocabulary.hpp"

namespace sonaric::paraformer {

// Rows of equal width in one row-major block.
struct FloatRows {
    std::int64_t width = 0;
    std::vector<float> values;

    std::int64_t count() const noexcept { return width > 0 ? static_cast<std::int64_t>(values.size()) / width : 0; }
    const float* row(std::int64_t index) const noexcept { return values.data() + index * width; }
};

// The preprocessor on the samples scaled by 32768: its "features" output, [1, T, 560] of any numeric type.
std::shared_ptr<coreml::MLMultiArray> runPreprocessor(const coreml::MLModel& preprocessor,
                                                      std::span<const float> audio);

// The encoder on the first `frameCount` feature frames, zero-padded to `bucket` frames: its "enc_out"
// output, checked to hold at least `frameCount` frames of 512 Float32 or Float16 values.
std::shared_ptr<coreml::MLMultiArray> runEncoder(const coreml::MLModel& encoder, const coreml::MLMultiArray& features,
                                                 std::int64_t frameCount, std::int64_t bucket);

// The CIF-weight model on the encoder output as produced: the first `frameCount` "alphas".
std::vector<float> runCifAlphas(const coreml::MLModel& cifAlphas,
                                const std::shared_ptr<coreml::MLMultiArray>& encoderOutput, std::int64_t frameCount);

// The first `width` values of each of the first `frameCount` frames of a checked encoder output.
FloatRows encoderFrameRows(const coreml::MLMultiArray& encoderOutput, std::int64_t frameCount, std::int64_t width);

// One acoustic embedding per fired token, in 32-bit arithmetic: the weights integrate to 1.0, a frame
// that crosses it completes the token with the part of its weight that fits and starts the next one
// with the rest, and a tail weight of 0.45 after the last frame fires a final partial token. Reads
// min(rows, weights) frames; the embeddings have the rows' width (512 when there are no rows).
FloatRows continuousIntegrateAndFire(const FloatRows& frames, std::span<const float> alphas);

// The decoder on the first 512 encoder rows and the first `tokenCount` embeddings (zero-padded to
// [1, 512, 512] and [1, 128, 512]): its "logits" output, checked to be [1, ≥ tokenCount, V] of Float32
// or Float16.
std::shared_ptr<coreml::MLMultiArray> runDecoder(const coreml::MLModel& decoder, const FloatRows& frames,
                                                 std::int64_t frameCount, const FloatRows& embeddings,
                                                 std::int64_t tokenCount);

// The best token of each of the first `tokenCount` rows, ids 0 to 2 and ids without a piece dropped,
// assembled as decodeCtcTokenIds does ("@@" marks stay in the text).
std::string decodeText(const coreml::MLMultiArray& logits, std::int64_t tokenCount, const TokenVocabulary& vocabulary);

}  // namespace sonaric::paraformer
