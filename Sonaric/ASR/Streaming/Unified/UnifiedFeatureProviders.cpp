/*
 * Answers Core ML's input lookups for the unified encoder, prediction network and joint network.
 * Each provider holds its inputs as const fields, set once at construction, and picks one by the
 * requested name's shape alone.
 */
#include "Sonaric/ASR/Streaming/Unified/UnifiedFeatureProviders.hpp"

namespace sonaric {

std::set<std::string> UnifiedEncoderFeatureProvider::featureNames() const {
    return {"mel", "mel_length"};
}

std::optional<coreml::MLFeatureValue> UnifiedEncoderFeatureProvider::featureValue(std::string_view name) const {
    // "mel" is the only name three letters long, so any other name gets the length.
    return name.size() == 3 ? mel : melLength;
}

std::set<std::string> UnifiedDecoderFeatureProvider::featureNames() const {
    return {"targets", "target_length", "h_in", "c_in"};
}

std::optional<coreml::MLFeatureValue> UnifiedDecoderFeatureProvider::featureValue(std::string_view name) const {
    if (name.size() == 7) return targets;
    // "h_in" and "c_in" share a length, so the first letter separates them.
    if (name.size() == 4) return name.front() == 'h' ? hIn : cIn;
    return targetLength;
}

std::set<std::string> UnifiedJointDecisionFeatureProvider::featureNames() const {
    return {"encoder_step", "decoder_step"};
}

std::optional<coreml::MLFeatureValue> UnifiedJointDecisionFeatureProvider::featureValue(std::string_view name) const {
    return !name.empty() && name.front() == 'e' ? encoderStep : decoderStep;
}

}  // namespace sonaric
