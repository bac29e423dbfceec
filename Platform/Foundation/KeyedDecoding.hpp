#pragma once
// Reading a keyed JSON form (a JSON object) with the platform decoder's rules: a missing key, a
// null where a value is required, a value of another type, or a value that does not fit each end
// the decode with a DecodingError naming the key.
//
//   const nlohmann::json object = KeyedDecoding::parse(text);
//   KeyedDecoding::requireObject(object);
//   std::string title = KeyedDecoding::decodeString(object, "title");

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "Platform/Foundation/UUID.hpp"

namespace platform::KeyedDecoding {

// Parses JSON text; text that is not JSON is a DecodingError (data corrupted, no key).
nlohmann::json parse(std::string_view text);
// The value must be a keyed container (a JSON object), else a type mismatch.
void requireObject(const nlohmann::json& value);

std::string decodeString(const nlohmann::json& object, const char* key);
double decodeDouble(const nlohmann::json& object, const char* key);
// A missing key and an explicit null both give nothing.
std::optional<double> decodeDoubleIfPresent(const nlohmann::json& object, const char* key);
// A whole number within the 64-bit range ("10" and "1e1" both give 10); a fraction is data corrupted.
std::int64_t decodeInt64(const nlohmann::json& object, const char* key);
// A number within the single-precision range, rounded to nearest.
float decodeFloat(const nlohmann::json& object, const char* key);
// A missing key and an explicit null both give nothing; any other value decodes as the forms above.
std::optional<float> decodeFloatIfPresent(const nlohmann::json& object, const char* key);
std::optional<std::int64_t> decodeInt64IfPresent(const nlohmann::json& object, const char* key);
// The array under `key` (required), for the caller to decode element by element.
const nlohmann::json& decodeArray(const nlohmann::json& object, const char* key);
// Arrays of one element type; a missing key or null gives nothing, while a null or a value of
// another type inside the array fails, naming the element ("Index 2").
std::optional<std::vector<std::string>> decodeStringArrayIfPresent(const nlohmann::json& object, const char* key);
std::optional<std::vector<std::int64_t>> decodeInt64ArrayIfPresent(const nlohmann::json& object, const char* key);
// The 36-character text form; other text is data corrupted.
UUID decodeUUID(const nlohmann::json& object, const char* key);

// How the decoder's errors name what it found instead: "null", "a bool", "a string", "an array",
// "a dictionary" or "a number" (for readers that check a shape of their own).
const char* foundTypeName(const nlohmann::json& value) noexcept;

}  // namespace platform::KeyedDecoding
