/*
 * Decides whether a multi-array shape meets a feature's constraint. Also builds a model
 * description whose by-name maps are filled from its ordered input, output and state lists.
 */
#include "Platform/CoreML/MLModelDescription.hpp"

namespace coreml {

bool MLMultiArrayConstraint::allows(const std::vector<std::int64_t>& candidate) const {
    // An enumerated constraint accepts any listed shape, else the default shape if that is not
    // empty. A range constraint needs one range per dimension, each holding that dimension's size.
    // An unspecified constraint accepts only the exact default shape.
    switch (shapeConstraint.type) {
        case MLMultiArrayShapeConstraintType::enumerated:
            for (const auto& allowed : shapeConstraint.enumeratedShapes)
                if (allowed == candidate) return true;
            return candidate == shape && !shape.empty();
        case MLMultiArrayShapeConstraintType::range: {
            const auto& ranges = shapeConstraint.sizeRangeForDimension;
            if (ranges.size() != candidate.size()) return false;
            for (std::size_t i = 0; i < ranges.size(); ++i)
                if (!ranges[i].contains(candidate[i])) return false;
            return true;
        }
        case MLMultiArrayShapeConstraintType::unspecified:
            break;
    }
    return candidate == shape;
}

MLModelDescription::MLModelDescription(std::vector<MLFeatureDescription> inputs,
                                       std::vector<MLFeatureDescription> outputs,
                                       std::vector<MLFeatureDescription> states, MLModelMetadata metadata)
    : inputs_(std::move(inputs)),
      outputs_(std::move(outputs)),
      states_(std::move(states)),
      metadata_(std::move(metadata)) {
    // emplace keeps the first description of a repeated name, so the map holds the earlier one
    // while the list keeps both.
    for (const auto& d : inputs_) inputsByName_.emplace(d.name, d);
    for (const auto& d : outputs_) outputsByName_.emplace(d.name, d);
    for (const auto& d : states_) statesByName_.emplace(d.name, d);
}

}  // namespace coreml
