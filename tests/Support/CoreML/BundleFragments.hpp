#pragma once
// Pieces of model programs that the tiny test releases of several families write alike.

#include <cstdint>

#include "Platform/CoreML/Bundle/BundleWriter.hpp"

namespace coreml::testing {

// A (1, 1, frames) row from a (1, bins, melFrames) input: element t is the mean over all bins and
// over the mel frames [8t + offset, 8t + offset + 8) that exist, through an int8 pooling matrix that
// the executor dequantises when the model loads (the stand-in of an encoder's subsampling).
BundleWriter::Var pooledFrameEnergies(BundleWriter::Function& f, const BundleWriter::Var& mel, std::int64_t melFrames,
                                      std::int64_t frames, std::int64_t offset);

}  // namespace coreml::testing
