#pragma once
// The per-chunk input of an LS-EEND model: the chunk's mel features, its validity mask and the
// recurrent state, served under the model's input names, with output backings that make the model
// write its probabilities into `outputProbs` and the next state into the state's own tensors. One
// prediction therefore advances the state in place.
//
// Not synchronised: the front end that owns it serialises every use, and one state must never feed
// two predictions at once.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "Platform/CoreML/MLFeatureProvider.hpp"
#include "Platform/CoreML/MLPredictionOptions.hpp"
#include "Sonaric/Diarization/Streaming/LSEEND/LSEENDMetadata.hpp"
#include "Sonaric/Diarization/Streaming/LSEEND/LSEENDState.hpp"

namespace sonaric {

class LSEENDInput : public coreml::MLFeatureProvider {
public:
    // Without a state, a fresh zeroed one. melFeatures is [1, melFrames, nMels], decoderMask
    // [chunkSize], outputProbs [1, chunkSize, maxSpeakers] (64-byte aligned).
    explicit LSEENDInput(const LSEENDMetadata& metadata, std::optional<LSEENDState> state = std::nullopt);

    // "features", "enc_kv", "enc_scale", "enc_conv_cache", "cnn_window", "dec_kv", "dec_scale",
    // "valid_mask".
    std::set<std::string> featureNames() const override;
    std::optional<coreml::MLFeatureValue> featureValue(std::string_view name) const override;

    // Copies the mask, then the features, into their tensors and sets warmupFrames to the given value
    // or, without one, to the number of zeros in the mask. A buffer whose length differs from its
    // tensor's element count throws LSEENDError::invalidInputSize ("Input size mismatch: new=<length>
    // expected=<count>"), the mask being checked first.
    void loadInputs(std::span<const float> melFeatures, std::span<const float> decoderMask,
                    std::optional<std::int64_t> warmupFrames = std::nullopt);

    const LSEENDState& state() const noexcept { return state_; }
    // Replaces the state and points the output backings at its tensors.
    void setState(LSEENDState state);
    void resetState() { state_.reset(); }

    const std::shared_ptr<coreml::MLMultiArray>& melFeatures() const noexcept { return melFeatures_; }
    const std::shared_ptr<coreml::MLMultiArray>& decoderMask() const noexcept { return decoderMask_; }
    const std::shared_ptr<coreml::MLMultiArray>& outputProbs() const noexcept { return outputProbs_; }
    const coreml::MLPredictionOptions& predictionOptions() const noexcept { return predictionOptions_; }

    // Leading frames of the current chunk whose output is discarded.
    std::int64_t warmupFrames = 0;

private:
    void registerOutputBackings();

    LSEENDState state_;
    std::shared_ptr<coreml::MLMultiArray> melFeatures_;
    std::shared_ptr<coreml::MLMultiArray> decoderMask_;
    std::shared_ptr<coreml::MLMultiArray> outputProbs_;
    coreml::MLPredictionOptions predictionOptions_;
};

// Copies `source` into a contiguous Float32 tensor of exactly as many elements, or throws
// LSEENDError::invalidInputSize with the front end's mismatch message.
void copyIntoTensor(std::span<const float> source, coreml::MLMultiArray& tensor);

}  // namespace sonaric
