#pragma once
// Field readers for decoding this subsystem's keyed records from JSON, failing the way the platform's
// decoder does: a missing key is "value not found", a value of the wrong type "read corrupt".

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "Platform/Foundation/Date.hpp"
#include "Platform/Foundation/UUID.hpp"

namespace sonaric::decoding {

double requireDouble(const nlohmann::json& object, std::string_view key);
// A number that fits a 32-bit float (a finite value beyond its range is corrupt, not infinite).
float requireFloat(const nlohmann::json& object, std::string_view key);
std::int64_t requireInt(const nlohmann::json& object, std::string_view key);
std::string requireString(const nlohmann::json& object, std::string_view key);
std::vector<float> requireFloatArray(const nlohmann::json& object, std::string_view key);
std::vector<double> requireDoubleArray(const nlohmann::json& object, std::string_view key);
bool requireBool(const nlohmann::json& object, std::string_view key);
// The 36-character text form.
platform::UUID requireUUID(const nlohmann::json& object, std::string_view key);
// Seconds since the reference date, the platform encoder's default form of a date.
platform::Date requireDate(const nlohmann::json& object, std::string_view key);
// The array itself, for records that hold records.
const nlohmann::json& requireArray(const nlohmann::json& object, std::string_view key);

}  // namespace sonaric::decoding
