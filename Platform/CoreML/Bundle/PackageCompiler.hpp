#pragma once
// Compiles a model package (`X.mlpackage`) into a compiled bundle (`X.mlmodelc`).
//
// The package's protobuf program is printed as model.mil (older literal syntax for model format
// versions up to 8, newer from 9), the weight files it references are copied unchanged after every
// reference has been checked, and metadata.json and coremldata.bin are written from its description.
// The bundle is assembled in a staging directory and renamed into place, so a failed compile leaves no
// partial bundle behind. A path that already is a compiled bundle is returned unchanged.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "Platform/CoreML/Bundle/ModelSpec.hpp"
#include "Platform/CoreML/Mil/Program.hpp"

namespace coreml::bundle {

std::filesystem::path compileModel(const std::filesystem::path& source,
                                   const std::optional<std::filesystem::path>& destination);

// Every weight reference of a program: (path as written, offset, declared tensor type, where).
struct WeightReference {
    std::string path;
    std::uint64_t offset = 0;
    mil::TensorType type;
    std::string where;  // "op 'linear_0' parameter 'weight'"
};
std::vector<WeightReference> weightReferences(const mil::Program& program);

// Fills `directory` with model.mil (`programText`), metadata.json and coremldata.bin. Weight files are
// placed by the caller.
void writeBundleFiles(const std::filesystem::path& directory, const ModelSpec& spec, const mil::Program& program,
                      const std::string& programText, const std::vector<std::uint8_t>& descriptionBytes,
                      const std::string& generatedClassName);

// The model description's feature lists completed from the function signatures where the description
// leaves them empty.
ModelSpec completedSpec(ModelSpec spec, const mil::Program& program);

}  // namespace coreml::bundle
