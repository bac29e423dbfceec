#pragma once
// What a loaded model takes and returns, and what its author said about it.
//
// Inputs keep the order of the function's signature, outputs the order the program declares them in,
// states the order of the signature's state inputs. The "ByName" maps serve lookups.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "Platform/CoreML/MLFeatureDescription.hpp"

namespace coreml {

// The model's metadata; absent entries were not set by the model's author.
struct MLModelMetadata {
    std::optional<std::string> author;
    std::optional<std::string> description;
    std::optional<std::string> versionString;
    std::optional<std::string> license;
    // The creator-defined map (user metadata); absent when the bundle carries none.
    std::optional<std::map<std::string, std::string>> creatorDefined;
};

class MLModelDescription {
public:
    MLModelDescription() = default;
    MLModelDescription(std::vector<MLFeatureDescription> inputs, std::vector<MLFeatureDescription> outputs,
                       std::vector<MLFeatureDescription> states, MLModelMetadata metadata = {});

    const std::vector<MLFeatureDescription>& inputDescriptions() const noexcept { return inputs_; }
    const std::vector<MLFeatureDescription>& outputDescriptions() const noexcept { return outputs_; }
    const std::vector<MLFeatureDescription>& stateDescriptions() const noexcept { return states_; }

    const std::map<std::string, MLFeatureDescription, std::less<>>& inputDescriptionsByName() const noexcept {
        return inputsByName_;
    }
    const std::map<std::string, MLFeatureDescription, std::less<>>& outputDescriptionsByName() const noexcept {
        return outputsByName_;
    }
    const std::map<std::string, MLFeatureDescription, std::less<>>& stateDescriptionsByName() const noexcept {
        return statesByName_;
    }

    const MLModelMetadata& metadata() const noexcept { return metadata_; }
    // The name of the function this description belongs to ("main" for single-function models).
    const std::string& functionName() const noexcept { return functionName_; }
    void setFunctionName(std::string name) { functionName_ = std::move(name); }

private:
    std::vector<MLFeatureDescription> inputs_, outputs_, states_;
    std::map<std::string, MLFeatureDescription, std::less<>> inputsByName_, outputsByName_, statesByName_;
    MLModelMetadata metadata_;
    std::string functionName_ = "main";
};

}  // namespace coreml
