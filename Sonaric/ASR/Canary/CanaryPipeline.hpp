#pragma once
// The stages of one Canary transcription: the window plan of long audio, the window pass
// (preprocessor, encoder, the encoder output turned frames-first with its mask), the cache-less greedy
// decoding and the text assembly.
//
// Model outputs are untrusted: each is checked for its rank and the counts read before anything is
// read, and read through its strides (Float32 and Float16 from raw storage, Float16 widened exactly,
// other types element by element). An output that is missing fails with the fixed message of its
// model; one that breaks its contract fails with ASRError.processingFailed naming the output.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/CoreML/MLModel.hpp"
#include "Platform/CoreML/MLMultiArray.hpp"
#include "Sonaric/ASR/Streaming/Tokenizer.hpp"

namespace sonaric::canary {

// Samples [start, end) of one model window.
struct SampleRange {
    std::int64_t start = 0;
    std::int64_t end = 0;
    bool operator==(const SampleRange&) const = default;
};

// Up to 240,000 samples (none included): one window. Longer audio: windows of 240,000 samples every
// 192,000, the last one being the first that reaches the end.
std::vector<SampleRange> windowPlan(std::int64_t sampleCount);

// The encoder output of one window, frames first, with its mask, ready for the decoder.
struct EncodedWindow {
    std::shared_ptr<coreml::MLMultiArray> embeddings;  // Float32 [1, 188, 1024]
    std::shared_ptr<coreml::MLMultiArray> mask;        // Float32 [1, 188]: 1 for valid frames
};

// The preprocessor and the encoder on at most 240,000 samples (zero-padded to 240,000).
EncodedWindow encodeWindow(const coreml::MLModel& preprocessor, const coreml::MLModel& encoder,
                           std::span<const float> window);

// Decoder positions L: the last dimension the decoder declares for "input_ids", 128 when it declares
// none (or nothing positive). Throws ASRError.processingFailed beyond maximumSequenceLength.
inline constexpr std::int64_t maximumSequenceLength = 16384;
std::int64_t decoderSequenceLength(const coreml::MLModel& decoder);

// Greedy decoding without a cache: every step runs the decoder over all L positions (prompt, the
// tokens so far, then 0), projects the hidden vector of the last filled position and keeps the best
// token until the end token (not kept) or until L positions are filled. A prompt of L ids or more
// yields nothing without running the decoder; an empty prompt (no position to read a first hidden
// vector from) fails with ASRError.processingFailed. The arrays are made once and updated in place.
std::vector<std::int64_t> greedyDecode(const coreml::MLModel& decoder, const coreml::MLModel& projection,
                                       const EncodedWindow& window, std::span<const std::int32_t> prompt);

// The index of the largest of all elements (row-major, through the strides): the scan starts from
// the lowest finite float and moves only on a strictly larger value, so the first of equal maxima
// wins and an array with nothing above the lowest finite float gives 0. `scratch` is reused.
std::int64_t argmaxOfAllElements(const coreml::MLMultiArray& logits, std::vector<float>& scratch);

// The ids' pieces joined (ids without a piece skipped), "▁" to space, spaces and tabs trimmed, every
// "<|…|>" tag removed (nothing put in its place) and trimmed again.
std::string assembleText(std::span<const std::int64_t> ids, const Tokenizer& tokenizer);

// `text` without the spans that open with "<|", hold no further "|" and close with "|>".
std::string removingTags(std::string_view text);

}  // namespace sonaric::canary
