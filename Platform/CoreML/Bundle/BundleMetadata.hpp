#pragma once
// The bundle's descriptive files: `metadata.json` (read and written) and `coremldata.bin` (written).
//
// metadata.json is a JSON array holding one object; the loader takes feature descriptions, flexible
// shapes, the default function and the author's metadata from it. It is parsed defensively: unknown
// keys are ignored, booleans and shapes are accepted as strings or as JSON values, and a malformed
// file is an error naming it.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/CoreML/Bundle/ModelSpec.hpp"
#include "Platform/CoreML/Mil/Program.hpp"

namespace coreml::bundle {

struct BundleMetadata {
    std::optional<std::string> modelTypeName;  // "MLModelType_mlProgram", ...
    ModelSpec spec;                            // functions hold what the schemas describe
    bool hasSchemas = false;
};

BundleMetadata parseMetadata(std::string_view json, const std::string& fileName);

// metadata.json text for a model. `program` supplies the operation histogram and the output shapes
// the description leaves open; `generatedClassName` is the bundle's base name.
std::string makeMetadataJson(const ModelSpec& spec, const mil::Program& program, const std::string& generatedClassName);

// coremldata.bin bytes around a serialised ModelDescription.
std::vector<std::uint8_t> makeCoreMLData(const std::vector<std::uint8_t>& descriptionBytes,
                                         std::int64_t specificationVersion);

// The feature specs a function's signature implies (inputs, states and outputs with their declared
// types); used where a package or a writer gives no description.
FunctionSpec signatureSpec(const mil::Function& function);

}  // namespace coreml::bundle
