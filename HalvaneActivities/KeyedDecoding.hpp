#pragma once
// Reading the keyed JSON form of the activity records with the platform decoder's rules: a missing
// key, a null where a value is required, a value of another type, or a value that does not fit
// each end the decode with a DecodingError naming the key. Internal to this folder.

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "HalvaneActivities/UUID.hpp"

namespace halvane::activities::keyed {

// Parses JSON text; text that is not JSON is a data error.
nlohmann::json parse(std::string_view text);
// The value must be a keyed container (a JSON object).
void requireObject(const nlohmann::json& value);

std::string decodeString(const nlohmann::json& object, const char* key);
double decodeDouble(const nlohmann::json& object, const char* key);
// A missing key and an explicit null both give nothing.
std::optional<double> decodeDoubleIfPresent(const nlohmann::json& object, const char* key);
UUID decodeUUID(const nlohmann::json& object, const char* key);

}  // namespace halvane::activities::keyed
