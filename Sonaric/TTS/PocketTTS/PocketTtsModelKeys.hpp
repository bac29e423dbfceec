#pragma once
// The feature names a language pack's models use, derived once per loaded model from its description
// (shape and name rules), so the engine never hard-codes a pack's output names.
//
// Outputs are walked in the order the model declares them; where several outputs share the transformer,
// logit or audio shape, that order decides: the last transformer- and logit-shaped output wins, the
// first audio-shaped one wins.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "Sonaric/Core/Error.hpp"

namespace coreml {
class MLModel;
class MLModelDescription;
}  // namespace coreml

namespace sonaric {

struct PocketTtsLayerKeys {
    std::vector<std::string> cacheKeys;
    // Present in the split layout (keys and values in separate tensors).
    std::optional<std::vector<std::string>> vCacheKeys;
    std::vector<std::string> positionKeys;
    std::optional<std::string> transformerOut;
    std::optional<std::string> eosLogit;

    // Printed as a value, it reads as its description.
    class DiscoveryError : public ErrorEnumeration<DiscoveryError> {
    public:
        enum class Case { shapeMismatch, positionMismatch, missingFlowLMOutputs };
        static DiscoveryError shapeMismatch(std::string modelName, std::int64_t expectedLayers,
                                            std::int64_t actualCaches);
        static DiscoveryError positionMismatch(std::string modelName, std::int64_t cacheCount,
                                               std::int64_t positionCount);
        static DiscoveryError missingFlowLMOutputs(std::string modelName, bool hasTransformer, bool hasEos);

        Case errorCase() const noexcept { return case_; }
        const std::string& modelName() const noexcept { return modelName_; }
        // What equality compares besides the case: the model and the two counts (or flags).
        std::tuple<const std::string&, const std::int64_t&, const std::int64_t&> payload() const noexcept {
            return {modelName_, a_, b_};
        }

    private:
        DiscoveryError(Case errorCase, std::string modelName, std::int64_t a, std::int64_t b);
        Case case_;
        std::string modelName_;
        std::int64_t a_, b_;
    };

    static PocketTtsLayerKeys discover(const coreml::MLModel& model, std::int64_t expectedLayers,
                                       bool requireFlowLMOutputs, const std::string& modelName);
    static PocketTtsLayerKeys discover(const coreml::MLModelDescription& description, std::int64_t expectedLayers,
                                       bool requireFlowLMOutputs, const std::string& modelName);
    // The split layout's names by convention; a negative layer count is refused (std::invalid_argument).
    static PocketTtsLayerKeys splitLayout(std::int64_t layers, bool includeFlowLMOutputs);

    friend bool operator==(const PocketTtsLayerKeys&, const PocketTtsLayerKeys&) = default;
};

struct PocketTtsMimiKeys {
    std::string audioOutput;
    // (input, output) pairs in the fixed state input order.
    std::vector<std::pair<std::string, std::string>> stateMapping;
    std::map<std::string, std::vector<std::int64_t>, std::less<>> stateShapes;

    // Printed as a value, it reads as its description.
    class DiscoveryError : public ErrorEnumeration<DiscoveryError> {
    public:
        enum class Case { unmatchedStateInput, missingAudioOutput };
        static DiscoveryError unmatchedStateInput(std::string name, std::vector<std::int64_t> shape);
        static DiscoveryError missingAudioOutput();

        Case errorCase() const noexcept { return case_; }
        const std::string& name() const noexcept { return name_; }
        const std::vector<std::int64_t>& shape() const noexcept { return shape_; }
        // What equality compares besides the case.
        std::tuple<const std::string&, const std::vector<std::int64_t>&> payload() const noexcept {
            return {name_, shape_};
        }

    private:
        DiscoveryError(Case errorCase, std::string name, std::vector<std::int64_t> shape);
        Case case_;
        std::string name_;
        std::vector<std::int64_t> shape_;
    };

    // The 24 state inputs, in the order their pairs are listed.
    static const std::vector<std::string>& stateInputOrder();

    static PocketTtsMimiKeys discover(const coreml::MLModel& model);
    static PocketTtsMimiKeys discover(const coreml::MLModelDescription& description);

    friend bool operator==(const PocketTtsMimiKeys&, const PocketTtsMimiKeys&) = default;
};

namespace PocketTtsModelKeyOrder {
// "new_cache_N_..." names keyed by (N - 1) / 2, then unkeyed names; ties by text.
bool cacheIndexLess(const std::string& a, const std::string& b);
// Names keyed by the number that ends them, then unkeyed names; ties by text.
bool trailingNumberLess(const std::string& a, const std::string& b);
}  // namespace PocketTtsModelKeyOrder

}  // namespace sonaric
