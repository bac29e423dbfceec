#pragma once
// One variant folder's models, loaded once and shared by several live recognisers: each manager that
// adopts the set (StreamingNemotronMultilingualAsrManager::loadFromShared) predicts on the same model
// objects with its own caches, state, buffers and output backings. Copies share the models, the
// tokenizer and the configuration they were loaded with. Only the preload makes one.

#include <memory>

#include "Platform/CoreML/MLModelConfiguration.hpp"
#include "Sonaric/ASR/Streaming/Multilingual/NemotronMultilingualStreamingConfig.hpp"

namespace coreml {
class MLModel;
}

namespace sonaric {

class NemotronMultilingualTokenizer;
class StreamingNemotronMultilingualAsrManager;

class SharedNemotronMultilingualModels {
public:
    using Model = std::shared_ptr<coreml::MLModel>;

    const Model& encoder() const noexcept { return encoder_; }
    const Model& decoder() const noexcept { return decoder_; }
    const Model& joint() const noexcept { return joint_; }
    const Model& decoderJoint() const noexcept { return decoderJoint_; }
    const Model& decoderJointArgmax() const noexcept { return decoderJointArgmax_; }
    const Model& decoderJointNoEncProj() const noexcept { return decoderJointNoEncProj_; }
    const Model& jointNoEncProjBatched() const noexcept { return jointNoEncProjBatched_; }
    bool encoderIsStateful() const noexcept { return encoderIsStateful_; }
    const NemotronMultilingualStreamingConfig& config() const noexcept { return config_; }
    const std::shared_ptr<const NemotronMultilingualTokenizer>& tokenizer() const noexcept { return tokenizer_; }
    const coreml::MLModelConfiguration& mlConfiguration() const noexcept { return mlConfiguration_; }

private:
    friend class StreamingNemotronMultilingualAsrManager;
    SharedNemotronMultilingualModels() = default;

    Model encoder_, decoder_, joint_, decoderJoint_, decoderJointArgmax_, decoderJointNoEncProj_,
        jointNoEncProjBatched_;
    bool encoderIsStateful_ = false;
    NemotronMultilingualStreamingConfig config_;
    std::shared_ptr<const NemotronMultilingualTokenizer> tokenizer_;
    coreml::MLModelConfiguration mlConfiguration_;
};

}  // namespace sonaric
