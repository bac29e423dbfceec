/*
 * Builds, clears and copies the six recurrent-state tensors, each allocated through
 * ANEMemoryUtils. reset and copy(destination) write into existing tensors and never replace them.
 * Tensors that an LSEENDInput has registered as output backings therefore stay the ones the model
 * writes into. copy() instead allocates fresh tensors, giving an independent snapshot.
 */
#include "Sonaric/Diarization/Streaming/LSEEND/LSEENDState.hpp"

#include <cstring>

#include "Sonaric/Core/ANEMemoryUtils.hpp"

namespace sonaric {

namespace {

// Used by the metadata constructor for all six tensors; the true argument asks createAlignedArray
// for zero-filled storage.
std::shared_ptr<coreml::MLMultiArray> zeroed(std::vector<std::int64_t> shape) {
    return ANEMemoryUtils::createAlignedArray(shape, coreml::MLMultiArrayDataType::Float32, true);
}

// The copy is allocated without zero-filling because the stride-aware copy that follows writes
// every element.
std::shared_ptr<coreml::MLMultiArray> duplicate(const coreml::MLMultiArray& source) {
    auto copy = ANEMemoryUtils::createAlignedArray(source.shape(), source.dataType(), false);
    ANEMemoryUtils::strideAwareCopy(source, *copy);
    return copy;
}

}  // namespace

// When convDelay is 0, the cnn_window tensor's last dimension is 0.
LSEENDState::LSEENDState(const LSEENDMetadata& m)
    : encRetKv_(zeroed({m.encNLayers, 1, m.nHeads, m.headDim(), m.headDim()})),
      encRetScale_(zeroed({m.encNLayers, 1})),
      encConvCache_(zeroed({m.encNLayers, 1, m.convKernelSize, m.nUnits})),
      cnnWindow_(zeroed({1, m.nUnits, 2 * m.convDelay})),
      decRetKv_(zeroed({m.decNLayers, m.maxNspks, m.nHeads, m.headDim(), m.headDim()})),
      decRetScale_(zeroed({m.decNLayers, 1})) {}

LSEENDState::LSEENDState(std::shared_ptr<coreml::MLMultiArray> encRetKv,
                         std::shared_ptr<coreml::MLMultiArray> encRetScale,
                         std::shared_ptr<coreml::MLMultiArray> encConvCache,
                         std::shared_ptr<coreml::MLMultiArray> cnnWindow,
                         std::shared_ptr<coreml::MLMultiArray> decRetKv,
                         std::shared_ptr<coreml::MLMultiArray> decRetScale)
    : encRetKv_(std::move(encRetKv)),
      encRetScale_(std::move(encRetScale)),
      encConvCache_(std::move(encConvCache)),
      cnnWindow_(std::move(cnnWindow)),
      decRetKv_(std::move(decRetKv)),
      decRetScale_(std::move(decRetScale)) {}

// Tensors that are null or have no storage are skipped. memset over the whole storage byte length
// also clears any padding, and all-zero bytes are 0.0f in IEEE-754 floats.
void LSEENDState::reset() {
    for (const auto* tensor : tensors()) {
        if (*tensor && (*tensor)->dataPointer())
            std::memset((*tensor)->dataPointer(), 0, (*tensor)->storageByteLength());
    }
}

LSEENDState LSEENDState::copy() const {
    return LSEENDState(duplicate(*encRetKv_), duplicate(*encRetScale_), duplicate(*encConvCache_),
                       duplicate(*cnnWindow_), duplicate(*decRetKv_), duplicate(*decRetScale_));
}

// Tensors are paired by their position in tensors(), so each is copied into its namesake.
// destination keeps its own tensor objects.
void LSEENDState::copy(LSEENDState& destination) const {
    const auto from = tensors();
    const auto to = destination.tensors();
    for (std::size_t i = 0; i < from.size(); ++i) {
        ANEMemoryUtils::strideAwareCopy(**from[i], **to[i]);
    }
}

}  // namespace sonaric
