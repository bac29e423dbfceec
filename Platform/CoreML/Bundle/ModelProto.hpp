#pragma once
// The package's `model.mlmodel`: a protobuf `Model` holding the description and the ML Program.
//
// `decodeModel` accepts only ML Program models (other model kinds are refused naming the kind) and
// decodes leniently where writers differ: map entries in any order, immediate tensors in any numeric
// member, packed or unpacked numbers, unknown fields skipped. `encodeModel` writes what coremltools
// writes, so that tests can make packages.

#include <cstdint>
#include <span>
#include <vector>

#include "Platform/CoreML/Bundle/ModelSpec.hpp"
#include "Platform/CoreML/Mil/Program.hpp"

namespace coreml::bundle {

struct DecodedModel {
    ModelSpec spec;
    mil::Program program;
    // The serialised ModelDescription exactly as stored (the payload of coremldata.bin).
    std::vector<std::uint8_t> descriptionBytes;
};

DecodedModel decodeModel(std::span<const std::uint8_t> bytes);

// Encodes the description part alone (what coremldata.bin carries).
std::vector<std::uint8_t> encodeDescription(const ModelSpec& spec);
std::vector<std::uint8_t> encodeModel(const ModelSpec& spec, const mil::Program& program);

// The opset names of both spellings.
std::string opsetTextName(const std::string& opset);   // "CoreML8" -> "ios18"
std::string opsetProtoName(const std::string& opset);  // "ios18" -> "CoreML8"

}  // namespace coreml::bundle
