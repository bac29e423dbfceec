#pragma once
// The recurrent state of an LS-EEND model: six 32-bit float tensors that one prediction reads and, by
// way of output backings, overwrites with the state for the next chunk. A state owns its tensors and
// cannot be copied implicitly; `copy()` makes an independent one (for snapshots).

#include <array>
#include <memory>

#include "Platform/CoreML/MLMultiArray.hpp"
#include "Sonaric/Diarization/Streaming/LSEEND/LSEENDMetadata.hpp"

namespace sonaric {

class LSEENDState {
public:
    // Zero-filled, 64-byte aligned tensors of the metadata's shapes:
    //   encRetKv     "enc_kv"          [encNLayers, 1, nHeads, headDim, headDim]
    //   encRetScale  "enc_scale"       [encNLayers, 1]
    //   encConvCache "enc_conv_cache"  [encNLayers, 1, convKernelSize, nUnits]
    //   cnnWindow    "cnn_window"      [1, nUnits, 2 x convDelay]
    //   decRetKv     "dec_kv"          [decNLayers, maxNspks, nHeads, headDim, headDim]
    //   decRetScale  "dec_scale"       [decNLayers, 1]
    explicit LSEENDState(const LSEENDMetadata& metadata);
    LSEENDState(std::shared_ptr<coreml::MLMultiArray> encRetKv, std::shared_ptr<coreml::MLMultiArray> encRetScale,
                std::shared_ptr<coreml::MLMultiArray> encConvCache, std::shared_ptr<coreml::MLMultiArray> cnnWindow,
                std::shared_ptr<coreml::MLMultiArray> decRetKv, std::shared_ptr<coreml::MLMultiArray> decRetScale);
    LSEENDState(LSEENDState&&) noexcept = default;
    LSEENDState& operator=(LSEENDState&&) noexcept = default;
    LSEENDState(const LSEENDState&) = delete;
    LSEENDState& operator=(const LSEENDState&) = delete;

    const std::shared_ptr<coreml::MLMultiArray>& encRetKv() const noexcept { return encRetKv_; }
    const std::shared_ptr<coreml::MLMultiArray>& encRetScale() const noexcept { return encRetScale_; }
    const std::shared_ptr<coreml::MLMultiArray>& encConvCache() const noexcept { return encConvCache_; }
    const std::shared_ptr<coreml::MLMultiArray>& cnnWindow() const noexcept { return cnnWindow_; }
    const std::shared_ptr<coreml::MLMultiArray>& decRetKv() const noexcept { return decRetKv_; }
    const std::shared_ptr<coreml::MLMultiArray>& decRetScale() const noexcept { return decRetScale_; }
    void setEncRetKv(std::shared_ptr<coreml::MLMultiArray> tensor) { encRetKv_ = std::move(tensor); }
    void setEncRetScale(std::shared_ptr<coreml::MLMultiArray> tensor) { encRetScale_ = std::move(tensor); }
    void setEncConvCache(std::shared_ptr<coreml::MLMultiArray> tensor) { encConvCache_ = std::move(tensor); }
    void setCnnWindow(std::shared_ptr<coreml::MLMultiArray> tensor) { cnnWindow_ = std::move(tensor); }
    void setDecRetKv(std::shared_ptr<coreml::MLMultiArray> tensor) { decRetKv_ = std::move(tensor); }
    void setDecRetScale(std::shared_ptr<coreml::MLMultiArray> tensor) { decRetScale_ = std::move(tensor); }

    // Every element of the six tensors set to 0.
    void reset();
    // Freshly allocated tensors of the same shapes and types holding this state's values.
    LSEENDState copy() const;
    // This state's values into `destination`'s existing tensors (same shapes). Throws
    // ANEMemoryUtils::ANEMemoryError when a shape or type differs.
    void copy(LSEENDState& destination) const;

    // The six tensors in model order (enc_kv, enc_scale, enc_conv_cache, cnn_window, dec_kv, dec_scale).
    std::array<const std::shared_ptr<coreml::MLMultiArray>*, 6> tensors() const noexcept {
        return {&encRetKv_, &encRetScale_, &encConvCache_, &cnnWindow_, &decRetKv_, &decRetScale_};
    }

private:
    std::shared_ptr<coreml::MLMultiArray> encRetKv_;
    std::shared_ptr<coreml::MLMultiArray> encRetScale_;
    std::shared_ptr<coreml::MLMultiArray> encConvCache_;
    std::shared_ptr<coreml::MLMultiArray> cnnWindow_;
    std::shared_ptr<coreml::MLMultiArray> decRetKv_;
    std::shared_ptr<coreml::MLMultiArray> decRetScale_;
};

}  // namespace sonaric
