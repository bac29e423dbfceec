#pragma once
// Best-path (greedy) decoding of connectionist-temporal-classification output, and the two pieces the
// CTC-style recognisers share: the per-frame best token of a logits tensor and the assembly of token
// ids into text. Pure functions: they keep nothing between calls and may run on any thread.
//
// The best id of a frame is the lowest id holding the frame's largest value; NaN never wins. The
// nested-array decoder starts its search at id 0 with that id's value (a NaN there keeps id 0), the
// tensor functions start at id 0 with the value −∞ (a frame of only −∞ or NaN gives id 0).
//
//   const auto ids = sonaric::argmaxTokenIds(*logits, frames);   // blanks and repeats left in
//   const std::string text = sonaric::ctcGreedyDecode(*logProbs, vocabulary, blankId);

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "Platform/CoreML/MLMultiArray.hpp"
#include "Sonaric/ASR/CTC/TokenVocabulary.hpp"

namespace sonaric {

// Rows of log-probabilities, one per frame, each read by its own length; an empty row is skipped
// without separating the frames around it.
std::string ctcGreedyDecode(const std::vector<std::vector<float>>& logProbs, const TokenVocabulary& vocabulary,
                            std::int64_t blankId);

// A [batch, T, V] Float32 tensor (the first batch entry is decoded), read through its strides.
// Throws ASRError.processingFailed for a rank below 3 or another element type.
std::string ctcGreedyDecode(const coreml::MLMultiArray& logProbs, const TokenVocabulary& vocabulary,
                            std::int64_t blankId);

// The pieces of the ids joined, ids without a piece skipped, every U+2581 turned into a space, and
// Unicode space separators and tabs (never line breaks) trimmed from both ends.
std::string decodeCtcTokenIds(std::span<const std::int64_t> ids, const TokenVocabulary& vocabulary);

// The best id of each of the first `frameCount` frames of a [batch, T, V] Float32 or Float16 tensor
// (first batch entry, read through the strides; Float16 is widened exactly). Throws
// ASRError.processingFailed for a rank below 3, another element type, or a frame count outside 0...T.
std::vector<std::int64_t> argmaxTokenIds(const coreml::MLMultiArray& logits, std::int64_t frameCount);

// The best index of `count` contiguous floats by the tensor rule (from −∞, strictly greater moves on).
std::int64_t argmaxFromNegativeInfinity(const float* values, std::int64_t count) noexcept;

// The best index of `count` contiguous floats, scanning from index 0 with the value `floor`: a later
// element takes over only when strictly greater than the best so far, so the first of equal maxima
// wins, NaN never does, and index 0 stands when nothing exceeds `floor`.
std::int64_t argmaxAbove(const float* values, std::int64_t count, float floor) noexcept;

}  // namespace sonaric
