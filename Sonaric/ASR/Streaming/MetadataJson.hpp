#pragma once
// Reading the integers of a streaming model folder's "metadata.json": a value counts only when it
// is a JSON number that a signed 64-bit integer holds exactly (112 and 112.0 count; 112.5, 1e30,
// "112", true and null do not), and a list only when every element does. The readers of the
// folders fall back to their defaults for anything else.

#include <cstdint>
#include <optional>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace sonaric::MetadataJson {

std::optional<std::int64_t> exactInteger(const nlohmann::json& value);
std::optional<std::vector<std::int64_t>> exactIntegers(const nlohmann::json& value);

}  // namespace sonaric::MetadataJson
