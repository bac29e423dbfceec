#pragma once
// Field readers for decoding this subsystem's keyed records from JSON, failing the way the platform's
// decoder does: a missing key is "value not found", a value of the wrong type "read corrupt".

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace sonaric::decoding {

double requireDouble(const nlohmann::json& object, std::string_view key);
std::int64_t requireInt(const nlohmann::json& object, std::string_view key);
std::string requireString(const nlohmann::json& object, std::string_view key);
std::vector<float> requireFloatArray(const nlohmann::json& object, std::string_view key);
std::vector<double> requireDoubleArray(const nlohmann::json& object, std::string_view key);

}  // namespace sonaric::decoding
