/*
 * Finds the PocketTTS models' output names by tensor shape rather than by fixed names. Layer
 * discovery sorts the [2, 1, 512, 16, 64] cache outputs by the layer index in their names and the
 * [1] position outputs by trailing number, then checks both counts against the expected layer
 * count. The split layout builds fixed names per layer instead. Mimi discovery pairs each decoder
 * state input with the output of the same name, or else with the next unused output of the same
 * shape, walking the inputs in a fixed order.
 */
#include "Sonaric/TTS/PocketTTS/PocketTtsModelKeys.hpp"

#include <algorithm>
#include <charconv>
#include <stdexcept>

#include "Platform/CoreML/MLModel.hpp"
#include "Platform/CoreML/MLModelDescription.hpp"
#include "Sonaric/Core/StringUtils.hpp"

namespace sonaric {

namespace {

// The shapes that identify outputs; during layer discovery, an output whose shape matches none of
// them is ignored.
const std::vector<std::int64_t> combinedCacheShape = {2, 1, 512, 16, 64};
const std::vector<std::int64_t> positionShape = {1};
const std::vector<std::int64_t> transformerShape = {1, 1, 1024};
const std::vector<std::int64_t> logitShape = {1, 1, 1};
const std::vector<std::int64_t> audioShape = {1, 1, 1920};

std::string flag(bool value) {
    return value ? "true" : "false";
}

// The whole string must parse as one int64. "12" gives 12, while "12a", "" and out-of-range digits
// give nullopt; from_chars also accepts a leading minus sign.
std::optional<std::int64_t> parseInteger(std::string_view digits) {
    std::int64_t value = 0;
    const auto* end = digits.data() + digits.size();
    const auto [ptr, ec] = std::from_chars(digits.data(), end, value);
    if (ec != std::errc() || ptr != end || digits.empty()) return std::nullopt;
    return value;
}

// Maps new_cache_<n>_… to layer (n - 1) / 2. new_cache_1_x and new_cache_2_x both give 0, and
// new_cache_3_x gives 1. A name without the prefix, without an underscore after it, or without a
// number before that underscore gives nullopt.
std::optional<std::int64_t> cacheIndexKey(std::string_view name) {
    constexpr std::string_view prefix = "new_cache_";
    if (!name.starts_with(prefix)) return std::nullopt;
    const std::string_view rest = name.substr(prefix.size());
    const auto underscore = rest.find('_');
    if (underscore == std::string_view::npos) return std::nullopt;
    const auto number = parseInteger(rest.substr(0, underscore));
    if (!number) return std::nullopt;
    return (*number - 1) / 2;
}

// The digits at the end of name: "new_position12" gives 12, so "x10" sorts after "x2". A name that
// does not end in a digit, or whose digits overflow, gives nullopt.
std::optional<std::int64_t> trailingNumberKey(std::string_view name) {
    std::size_t start = name.size();
    while (start > 0 && name[start - 1] >= '0' && name[start - 1] <= '9') --start;
    if (start == name.size()) return std::nullopt;
    return parseInteger(name.substr(start));
}

// A strict ordering for std::sort. Names with a key come before names without one, smaller keys
// come first, and equal or missing keys fall back to plain string order, so the order is total.
bool keyedLess(const std::optional<std::int64_t>& ka, const std::optional<std::int64_t>& kb, const std::string& a,
               const std::string& b) {
    if (ka && kb && *ka != *kb) return *ka < *kb;
    if (ka.has_value() != kb.has_value()) return ka.has_value();
    return a < b;
}

// Null for features that are not multi-arrays; every discovery here skips them.
const std::vector<std::int64_t>* arrayShape(const coreml::MLFeatureDescription& feature) {
    return feature.multiArrayConstraint ? &feature.multiArrayConstraint->shape : nullptr;
}

}  // namespace

namespace PocketTtsModelKeyOrder {

bool cacheIndexLess(const std::string& a, const std::string& b) {
    return keyedLess(cacheIndexKey(a), cacheIndexKey(b), a, b);
}

bool trailingNumberLess(const std::string& a, const std::string& b) {
    return keyedLess(trailingNumberKey(a), trailingNumberKey(b), a, b);
}

}  // namespace PocketTtsModelKeyOrder

// MARK: - Layer keys

PocketTtsLayerKeys::DiscoveryError::DiscoveryError(Case errorCase, std::string modelName, std::int64_t a,
                                                   std::int64_t b)
    : ErrorEnumeration([&] {
          // The message is built from the case before the members are set, because the base class
          // takes it at construction; a and b mean different things in each case.
          switch (errorCase) {
              case Case::shapeMismatch:
                  return "PocketTTS layer-key discovery on " + modelName + ": expected " + std::to_string(a) +
                         " cache outputs, found " + std::to_string(b);
              case Case::positionMismatch:
                  return "PocketTTS layer-key discovery on " + modelName + ": " + std::to_string(a) +
                         " cache outputs but " + std::to_string(b) + " position outputs";
              case Case::missingFlowLMOutputs:
                  // Falls through to the final message, which reads a and b as 0/1 flags.
                  break;
          }
          return "PocketTTS " + modelName + " missing flowlm outputs (transformer=" + flag(a != 0) +
                 ", eos=" + flag(b != 0) + ")";
      }()),
      case_(errorCase),
      modelName_(std::move(modelName)),
      a_(a),
      b_(b) {}

PocketTtsLayerKeys::DiscoveryError PocketTtsLayerKeys::DiscoveryError::shapeMismatch(std::string modelName,
                                                                                     std::int64_t expectedLayers,
                                                                                     std::int64_t actualCaches) {
    return DiscoveryError(Case::shapeMismatch, std::move(modelName), expectedLayers, actualCaches);
}

PocketTtsLayerKeys::DiscoveryError PocketTtsLayerKeys::DiscoveryError::positionMismatch(std::string modelName,
                                                                                        std::int64_t cacheCount,
                                                                                        std::int64_t positionCount) {
    return DiscoveryError(Case::positionMismatch, std::move(modelName), cacheCount, positionCount);
}

PocketTtsLayerKeys::DiscoveryError PocketTtsLayerKeys::DiscoveryError::missingFlowLMOutputs(std::string modelName,
                                                                                            bool hasTransformer,
                                                                                            bool hasEos) {
    return DiscoveryError(Case::missingFlowLMOutputs, std::move(modelName), hasTransformer ? 1 : 0, hasEos ? 1 : 0);
}

PocketTtsLayerKeys PocketTtsLayerKeys::discover(const coreml::MLModel& model, std::int64_t expectedLayers,
                                                bool requireFlowLMOutputs, const std::string& modelName) {
    return discover(model.modelDescription(), expectedLayers, requireFlowLMOutputs, modelName);
}

PocketTtsLayerKeys PocketTtsLayerKeys::discover(const coreml::MLModelDescription& description,
                                                std::int64_t expectedLayers, bool requireFlowLMOutputs,
                                                const std::string& modelName) {
    std::vector<std::string> caches, positions;
    std::optional<std::string> transformer, eos;
    // Each output is classed by its exact shape. When several outputs have the transformer or the
    // logit shape, the last one listed wins.
    for (const auto& output : description.outputDescriptions()) {
        const auto* shape = arrayShape(output);
        if (shape == nullptr) continue;
        if (*shape == combinedCacheShape) {
            caches.push_back(output.name);
        } else if (*shape == positionShape) {
            positions.push_back(output.name);
        } else if (*shape == transformerShape) {
            transformer = output.name;
        } else if (*shape == logitShape) {
            eos = output.name;
        }
    }
    // Sorting puts both key lists in layer order, whatever order the model description lists its
    // outputs in.
    std::sort(caches.begin(), caches.end(), PocketTtsModelKeyOrder::cacheIndexLess);
    std::sort(positions.begin(), positions.end(), PocketTtsModelKeyOrder::trailingNumberLess);
    const auto cacheCount = static_cast<std::int64_t>(caches.size());
    const auto positionCount = static_cast<std::int64_t>(positions.size());
    // Caches are checked first, so the position error can report expectedLayers as the cache
    // count, since the caches already matched it.
    if (cacheCount != expectedLayers) throw DiscoveryError::shapeMismatch(modelName, expectedLayers, cacheCount);
    if (positionCount != expectedLayers)
        throw DiscoveryError::positionMismatch(modelName, expectedLayers, positionCount);
    if (requireFlowLMOutputs && (!transformer || !eos))
        throw DiscoveryError::missingFlowLMOutputs(modelName, transformer.has_value(), eos.has_value());

    PocketTtsLayerKeys keys;
    keys.cacheKeys = std::move(caches);
    keys.positionKeys = std::move(positions);
    // Without requireFlowLMOutputs, any transformer or eos name that was found is dropped, and
    // both keys stay empty.
    if (requireFlowLMOutputs) {
        keys.transformerOut = std::move(transformer);
        keys.eosLogit = std::move(eos);
    }
    return keys;
}

// Fixed names for models that output keys and values separately: layer 0 gets new_k_cache0,
// new_v_cache0 and new_position0. vCacheKeys is engaged even when there are zero layers.
PocketTtsLayerKeys PocketTtsLayerKeys::splitLayout(std::int64_t layers, bool includeFlowLMOutputs) {
    if (layers < 0) throw std::invalid_argument("PocketTTS split layout needs a layer count of at least 0");
    PocketTtsLayerKeys keys;
    keys.vCacheKeys.emplace();
    for (std::int64_t i = 0; i < layers; ++i) {
        const auto index = std::to_string(i);
        keys.cacheKeys.push_back("new_k_cache" + index);
        keys.vCacheKeys->push_back("new_v_cache" + index);
        keys.positionKeys.push_back("new_position" + index);
    }
    if (includeFlowLMOutputs) {
        keys.transformerOut = "transformer_out";
        keys.eosLogit = "is_eos";
    }
    return keys;
}

// MARK: - Mimi keys

PocketTtsMimiKeys::DiscoveryError::DiscoveryError(Case errorCase, std::string name, std::vector<std::int64_t> shape)
    : ErrorEnumeration(errorCase == Case::missingAudioOutput
                           ? std::string("PocketTTS Mimi decoder is missing a [1, 1, 1920] audio output")
                           : "PocketTTS Mimi decoder: no output of shape " + StringUtils::integerListText(shape) +
                                 " for state input '" + name + "'"),
      case_(errorCase),
      name_(std::move(name)),
      shape_(std::move(shape)) {}

PocketTtsMimiKeys::DiscoveryError PocketTtsMimiKeys::DiscoveryError::unmatchedStateInput(
    std::string name, std::vector<std::int64_t> shape) {
    return DiscoveryError(Case::unmatchedStateInput, std::move(name), std::move(shape));
}

PocketTtsMimiKeys::DiscoveryError PocketTtsMimiKeys::DiscoveryError::missingAudioOutput() {
    return DiscoveryError(Case::missingAudioOutput, {}, {});
}

// The order in which state inputs are matched. It matters because outputs of the same shape are
// handed out first come, first served.
const std::vector<std::string>& PocketTtsMimiKeys::stateInputOrder() {
    static const std::vector<std::string> order = {
        "upsample_partial", "attn0_cache",      "attn0_offset",    "attn1_cache",     "attn1_offset",
        "conv0_prev",       "conv0_first",      "convtr0_partial", "res0_conv0_prev", "res0_conv0_first",
        "res0_conv1_prev",  "res0_conv1_first", "convtr1_partial", "res1_conv0_prev", "res1_conv0_first",
        "res1_conv1_prev",  "res1_conv1_first", "convtr2_partial", "res2_conv0_prev", "res2_conv0_first",
        "res2_conv1_prev",  "res2_conv1_first", "conv_final_prev", "conv_final_first"};
    return order;
}

PocketTtsMimiKeys PocketTtsMimiKeys::discover(const coreml::MLModel& model) {
    return discover(model.modelDescription());
}

PocketTtsMimiKeys PocketTtsMimiKeys::discover(const coreml::MLModelDescription& description) {
    const auto& outputs = description.outputDescriptions();
    // The first output of shape [1, 1, 1920] is the audio. Any later output of that shape stays
    // available for state matching.
    const auto audio = std::find_if(outputs.begin(), outputs.end(), [](const coreml::MLFeatureDescription& output) {
        const auto* shape = arrayShape(output);
        return shape != nullptr && *shape == audioShape;
    });
    if (audio == outputs.end()) throw DiscoveryError::missingAudioOutput();

    PocketTtsMimiKeys keys;
    keys.audioOutput = audio->name;
    for (const auto& input : description.inputDescriptions()) {
        const auto* shape = arrayShape(input);
        // Every multi-array input except latent is treated as decoder state and recorded with its
        // shape.
        if (shape != nullptr && input.name != "latent") keys.stateShapes[input.name] = *shape;
    }

    std::map<std::string, std::string, std::less<>> sameName;
    std::map<std::vector<std::int64_t>, std::vector<std::string>> groups;
    for (const auto& output : outputs) {
        if (output.name == keys.audioOutput) continue;
        // An output with the same name as a state input is matched to that input and kept out of
        // the shape groups.
        if (keys.stateShapes.contains(output.name)) {
            sameName.emplace(output.name, output.name);
        } else if (const auto* shape = arrayShape(output)) {
            groups[*shape].push_back(output.name);
        }
    }
    // Taken from the front, so kept in order; each group is small (a few dozen names at most).
    for (auto& [shape, names] : groups)
        std::sort(names.begin(), names.end(), PocketTtsModelKeyOrder::trailingNumberLess);

    // A state input missing from stateInputOrder never gets a mapping, and a listed name the model
    // lacks is skipped.
    for (const auto& name : stateInputOrder()) {
        const auto state = keys.stateShapes.find(name);
        if (state == keys.stateShapes.end()) continue;
        if (sameName.contains(name)) {
            keys.stateMapping.emplace_back(name, name);
            continue;
        }
        // Otherwise the input takes the lowest-numbered unused output of its shape. For example,
        // from a group sorted as var_3, var_7, the first input of that shape gets var_3 and the
        // next gets var_7.
        const auto group = groups.find(state->second);
        if (group == groups.end() || group->second.empty())
            throw DiscoveryError::unmatchedStateInput(name, state->second);
        keys.stateMapping.emplace_back(name, group->second.front());
        // Erasing the output marks it as used, so no two inputs share one output; when a group
        // runs out, the next input of that shape throws unmatchedStateInput.
        group->second.erase(group->second.begin());
    }
    return keys;
}

}  // namespace sonaric
