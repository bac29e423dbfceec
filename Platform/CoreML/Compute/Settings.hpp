#pragma once
// Settings the executor and its kernels read from the environment.

#include <cstdint>
#include <optional>

namespace coreml::compute {

// A positive whole number with an optional K, M or G suffix (powers of 1024); nullopt when unset or
// not such a number, so that a mistyped setting leaves the default in place.
std::optional<std::uint64_t> sizeSetting(const char* name);

}  // namespace coreml::compute
