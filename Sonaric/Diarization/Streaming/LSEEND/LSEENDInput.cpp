/*
 * Holds and serves the LS-EEND model's inputs. featureValue hands out the mel chunk, the decoder
 * mask and the six state tensors by name, while the prediction options bind the probability output
 * and the six new-state outputs to preallocated arrays. Each state output is bound to the state
 * tensor at the same index as the matching input, so setState must rebind whenever the state is
 * replaced.
 */
#include "Sonaric/Diarization/Streaming/LSEEND/LSEENDInput.hpp"

#include <algorithm>
#include <array>
#include <cstring>

#include "Sonaric/Core/ANEMemoryUtils.hpp"
#include "Sonaric/Diarization/Streaming/LSEEND/LSEENDError.hpp"

namespace sonaric {

namespace {

using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;

constexpr const char* featuresName = "features";
constexpr const char* maskName = "valid_mask";
// Input and output names of the six state tensors, in the state's order.
constexpr std::array<const char*, 6> stateInputs{"enc_kv",     "enc_scale", "enc_conv_cache",
                                                 "cnn_window", "dec_kv",    "dec_scale"};
// Index i must name the output that updates stateInputs[i]; registerOutputBackings pairs them by
// position.
constexpr std::array<const char*, 6> stateOutputs{"enc_kv_new",     "enc_scale_new", "enc_conv_cache_new",
                                                  "cnn_window_new", "dec_kv_new",    "dec_scale_new"};

// Moves out of the caller's optional when it holds a state, otherwise builds a fresh one from the
// metadata.
LSEENDState freshOr(const LSEENDMetadata& metadata, std::optional<LSEENDState>& state) {
    if (state) return std::move(*state);
    return LSEENDState(metadata);
}

}  // namespace

void copyIntoTensor(std::span<const float> source, MLMultiArray& tensor) {
    // Compares element counts, not shapes, and throws before writing, so the tensor keeps its
    // contents.
    if (static_cast<std::int64_t>(source.size()) != tensor.count()) {
        throw LSEENDError::invalidInputSize("Input size mismatch: new=" + std::to_string(source.size()) +
                                            " expected=" + std::to_string(tensor.count()));
    }
    if (tensor.isContiguous() && tensor.dataType() == MLMultiArrayDataType::Float32) {
        // memcpy with a null pointer is undefined even for zero bytes, hence the empty check.
        if (!source.empty()) std::memcpy(tensor.dataPointer(), source.data(), source.size_bytes());
        return;
    }
    // For strided or non-Float32 tensors each element goes through set by linear index.
    for (std::size_t i = 0; i < source.size(); ++i) tensor.set(static_cast<std::int64_t>(i), source[i]);
}

LSEENDInput::LSEENDInput(const LSEENDMetadata& metadata, std::optional<LSEENDState> state)
    : state_(freshOr(metadata, state)),
      melFeatures_(std::make_shared<MLMultiArray>(std::vector<std::int64_t>{1, metadata.melFrames(), metadata.nMels},
                                                  MLMultiArrayDataType::Float32)),
      decoderMask_(
          std::make_shared<MLMultiArray>(std::vector<std::int64_t>{metadata.chunkSize}, MLMultiArrayDataType::Float32)),
      outputProbs_(ANEMemoryUtils::createAlignedArray({1, metadata.chunkSize, metadata.maxSpeakers},
                                                      MLMultiArrayDataType::Float32, false)) {
    // Binding at construction makes the first prediction write into these arrays.
    registerOutputBackings();
}

std::set<std::string> LSEENDInput::featureNames() const {
    // Only inputs are listed: features, mask and the six state inputs.
    std::set<std::string> names{featuresName, maskName};
    names.insert(stateInputs.begin(), stateInputs.end());
    return names;
}

std::optional<coreml::MLFeatureValue> LSEENDInput::featureValue(std::string_view name) const {
    if (name == featuresName) return coreml::MLFeatureValue(melFeatures_);
    if (name == maskName) return coreml::MLFeatureValue(decoderMask_);
    const auto tensors = state_.tensors();
    for (std::size_t i = 0; i < stateInputs.size(); ++i) {
        if (name == stateInputs[i]) return coreml::MLFeatureValue(*tensors[i]);
    }
    // Any other name yields no value.
    return std::nullopt;
}

void LSEENDInput::loadInputs(std::span<const float> melFeatures, std::span<const float> decoderMask,
                             std::optional<std::int64_t> warmup) {
    copyIntoTensor(decoderMask, *decoderMask_);
    copyIntoTensor(melFeatures, *melFeatures_);
    // Without an explicit count the warm-up is the mask's zeros: 0011 gives 2.
    warmupFrames = warmup.value_or(std::count(decoderMask.begin(), decoderMask.end(), 0.0f));
}

void LSEENDInput::setState(LSEENDState state) {
    state_ = std::move(state);
    // The bindings point at the replaced state's tensors, so they are rebuilt.
    registerOutputBackings();
}

void LSEENDInput::registerOutputBackings() {
    coreml::MLPredictionOptions::OutputBackings backings{{"probs", outputProbs_}};
    const auto tensors = state_.tensors();
    for (std::size_t i = 0; i < stateOutputs.size(); ++i) backings.emplace(stateOutputs[i], *tensors[i]);
    predictionOptions_.setOutputBackings(std::move(backings));
}

}  // namespace sonaric
