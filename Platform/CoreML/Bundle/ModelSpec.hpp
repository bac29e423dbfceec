#pragma once
// The interface of a model as the package and the bundle's metadata describe it: features per
// function, the default function and the author's metadata. Shared by the package reader, the
// compiler, the bundle writer and the loader (which fills what metadata.json says into descriptions).

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "Platform/CoreML/MLMultiArrayConstraint.hpp"
#include "Platform/CoreML/Runtime/MLMultiArrayDataType.hpp"

namespace coreml::bundle {

struct FeatureSpec {
    enum class Kind { multiArray, state, other };

    std::string name;
    std::string shortDescription;
    bool isOptional = false;
    Kind kind = Kind::multiArray;
    std::string otherTypeName;  // the feature type's name when kind is `other` ("Image", "String", ...)
    std::optional<MLMultiArrayDataType> dataType;
    std::vector<std::int64_t> shape;  // default shape; may be empty
    std::vector<std::vector<std::int64_t>> enumeratedShapes;
    std::vector<MLSizeRange> shapeRange;

    bool hasShapeFlexibility() const noexcept { return !enumeratedShapes.empty() || !shapeRange.empty(); }
};

struct FunctionSpec {
    std::string name;
    std::vector<FeatureSpec> inputs, outputs, states;
};

struct ModelSpec {
    std::int64_t specificationVersion = 9;
    bool isUpdatable = false;
    // One entry per function; a single-function model has one entry named "main".
    std::vector<FunctionSpec> functions;
    std::string defaultFunctionName = "main";
    bool multiFunction = false;  // described with per-function descriptions
    std::optional<std::string> author, license, shortDescription, versionString;
    std::optional<std::map<std::string, std::string>> userDefined;

    const FunctionSpec* function(const std::string& name) const {
        for (const auto& f : functions)
            if (f.name == name) return &f;
        return nullptr;
    }
};

}  // namespace coreml::bundle
