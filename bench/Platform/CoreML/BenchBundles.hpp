#pragma once
// What the executor's benchmarks share when they write bundles of their own.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "Platform/CoreML/Mil/Program.hpp"

namespace coreml::bench {

// A folder of this process under the temporary directory (named after `name` and the process id),
// made empty on first use and removed at exit.
std::filesystem::path scratchDirectory(const std::string& name);

// A constant of `shape` with values uniform in [-scale, scale) from `seed`, fp32 or fp16.
mil::Value randomTensor(mil::DataType type, std::vector<std::int64_t> shape, float scale, unsigned seed);

}  // namespace coreml::bench
