/*
 * Turns JSON text into an nlohmann::json value and reads typed values out of an object by key,
 * throwing each failure as a DecodingError that carries a case, the key and a message. Every
 * required reader goes through require, which tells a missing key (keyNotFound) apart from an
 * explicit null (valueNotFound) before any type check. The IfPresent readers treat both as absent
 * and otherwise hand off to the required reader. A number that parses but does not fit the target
 * type is dataCorrupted, not typeMismatch, and array readers wrap each element under an "Index N"
 * key so errors name its position.
 */
#include "Platform/Foundation/KeyedDecoding.hpp"

#include <cmath>
#include <cstdint>
#include <limits>

#include <nlohmann/json.hpp>

#include "Platform/Foundation/DecodingError.hpp"

namespace platform::KeyedDecoding {

namespace {

using Case = DecodingError::Case;

std::string found(const nlohmann::json& value) {
    return foundTypeName(value);
}

// The reference returned points into `object` and lives only as long as it does; `type` appears
// only in the null message.
const nlohmann::json& require(const nlohmann::json& object, const char* key, const char* type) {
    const auto it = object.find(key);
    if (it == object.end()) {
        throw DecodingError(Case::keyNotFound, key, std::string("No value associated with key \"") + key + "\".");
    }
    if (it->is_null()) {
        throw DecodingError(Case::valueNotFound, key,
                            std::string("Expected ") + type + " value for key \"" + key + "\" but found null instead.");
    }
    return *it;
}

double toDouble(const nlohmann::json& value, const char* key) {
    if (!value.is_number()) {
        throw DecodingError(
            Case::typeMismatch, key,
            std::string("Expected to decode Double for key \"") + key + "\" but found " + found(value) + " instead.");
    }
    // get<double> also converts integer-stored numbers, so a huge unsigned value arrives here as a
    // finite, rounded double rather than failing.
    const double number = value.get<double>();
    // The parser turns a number too large for a 64-bit float into an infinity.
    if (!std::isfinite(number)) {
        throw DecodingError(Case::dataCorrupted, key,
                            std::string("The number for key \"") + key + "\" does not fit in Double.");
    }
    return number;
}

}  // namespace

nlohmann::json parse(std::string_view text) {
    try {
        return nlohmann::json::parse(text.begin(), text.end());
    } catch (const nlohmann::json::exception& error) {
        // The parser's text says where and why ("parse error at line 1, column 13: ...",
        // "number overflow parsing '1e400'"); its "[json.exception...] " tag means nothing to a client.
        std::string reason = error.what();
        // The tag is cut only when the text opens with '[': for "[x] rest", find gives 2 and
        // erase(0, 4) leaves "rest"; other text stays whole.
        if (const auto tagEnd = reason.find("] ");
            !reason.empty() && reason.front() == '[' && tagEnd != std::string::npos) {
            reason.erase(0, tagEnd + 2);
        }
        // The key is empty because the failure concerns the whole text, not any entry.
        throw DecodingError(Case::dataCorrupted, "", "The given data was not valid JSON: " + reason);
    }
}

void requireObject(const nlohmann::json& value) {
    if (!value.is_object()) {
        throw DecodingError(Case::typeMismatch, "",
                            "Expected to decode a dictionary but found " + found(value) + " instead.");
    }
}

std::string decodeString(const nlohmann::json& object, const char* key) {
    const nlohmann::json& value = require(object, key, "String");
    if (!value.is_string()) {
        throw DecodingError(
            Case::typeMismatch, key,
            std::string("Expected to decode String for key \"") + key + "\" but found " + found(value) + " instead.");
    }
    return value.get<std::string>();
}

double decodeDouble(const nlohmann::json& object, const char* key) {
    return toDouble(require(object, key, "Double"), key);
}

std::optional<double> decodeDoubleIfPresent(const nlohmann::json& object, const char* key) {
    const auto it = object.find(key);
    if (it == object.end() || it->is_null()) return std::nullopt;
    return toDouble(*it, key);
}

std::int64_t decodeInt64(const nlohmann::json& object, const char* key) {
    const nlohmann::json& value = require(object, key, "Int64");
    if (value.is_number_integer()) {
        // Only an unsigned value can exceed the signed range; 9223372036854775808 would wrap in
        // get<std::int64_t>, so it is refused first.
        if (value.is_number_unsigned() && value.get<std::uint64_t>() > std::uint64_t{INT64_MAX}) {
            throw DecodingError(Case::dataCorrupted, key,
                                "Parsed JSON number <" + value.dump() + "> does not fit in Int64.");
        }
        return value.get<std::int64_t>();
    }
    if (!value.is_number()) {
        throw DecodingError(
            Case::typeMismatch, key,
            std::string("Expected to decode Int64 for key \"") + key + "\" but found " + found(value) + " instead.");
    }
    // A number written with a fraction or an exponent counts when it is a whole number in range.
    const double number = value.get<double>();
    // Written negated so NaN fails too; infinity passes the trunc test but not the range. The
    // upper bound is exclusive because 2^63 is a double but no int64, while -2^63 is exactly the
    // minimum. 1e1 gives 10, 1.5 fails.
    if (!(std::trunc(number) == number && number >= -9223372036854775808.0 && number < 9223372036854775808.0)) {
        throw DecodingError(Case::dataCorrupted, key,
                            "Parsed JSON number <" + value.dump() + "> does not fit in Int64.");
    }
    // The checks above keep the value whole and in range, so the conversion is exact.
    return static_cast<std::int64_t>(number);
}

float decodeFloat(const nlohmann::json& object, const char* key) {
    const double number = toDouble(require(object, key, "Float"), key);
    // Only magnitude is checked: 1e39 fails here, while 1e-50 passes and becomes zero or a
    // subnormal in the cast below.
    if (std::fabs(number) > static_cast<double>(std::numeric_limits<float>::max())) {
        throw DecodingError(Case::dataCorrupted, key,
                            "Parsed JSON number <" + object.at(key).dump() + "> does not fit in Float.");
    }
    return static_cast<float>(number);
}

std::optional<float> decodeFloatIfPresent(const nlohmann::json& object, const char* key) {
    const auto it = object.find(key);
    if (it == object.end() || it->is_null()) return std::nullopt;
    // The first lookup only screens absence and null; decodeFloat repeats the lookup through
    // require.
    return decodeFloat(object, key);
}

std::optional<std::int64_t> decodeInt64IfPresent(const nlohmann::json& object, const char* key) {
    const auto it = object.find(key);
    if (it == object.end() || it->is_null()) return std::nullopt;
    return decodeInt64(object, key);
}

const nlohmann::json& decodeArray(const nlohmann::json& object, const char* key) {
    const nlohmann::json& value = require(object, key, "Array");
    if (!value.is_array()) {
        throw DecodingError(
            Case::typeMismatch, key,
            std::string("Expected to decode Array for key \"") + key + "\" but found " + found(value) + " instead.");
    }
    // The reference points into `object`, so the caller must keep `object` alive while walking the
    // array.
    return value;
}

namespace {

// Decodes every element of an optional array through `decodeElement`, which reads a one-key
// object so that the element errors name "Index N" as the platform's unkeyed container does.
template <class T, class Decode>
std::optional<std::vector<T>> decodeArrayIfPresent(const nlohmann::json& object, const char* key,
                                                   Decode decodeElement) {
    const auto it = object.find(key);
    if (it == object.end() || it->is_null()) return std::nullopt;
    // Presence is already settled here, so only a non-array value can fail in this call.
    const nlohmann::json& array = decodeArray(object, key);
    std::vector<T> result;
    result.reserve(array.size());
    for (std::size_t i = 0; i < array.size(); ++i) {
        const std::string index = "Index " + std::to_string(i);
        // Each element is copied into a fresh one-key object so the keyed readers can decode it; a
        // null element then fails as valueNotFound naming, for example, "Index 2".
        nlohmann::json element = nlohmann::json::object();
        element[index] = array[i];
        // The c_str pointer stays valid through the call because `index` lives until the end of
        // the iteration.
        result.push_back(decodeElement(element, index.c_str()));
    }
    return result;
}

}  // namespace

std::optional<std::vector<std::string>> decodeStringArrayIfPresent(const nlohmann::json& object, const char* key) {
    return decodeArrayIfPresent<std::string>(object, key, decodeString);
}

std::optional<std::vector<std::int64_t>> decodeInt64ArrayIfPresent(const nlohmann::json& object, const char* key) {
    return decodeArrayIfPresent<std::int64_t>(object, key, decodeInt64);
}

const char* foundTypeName(const nlohmann::json& value) noexcept {
    // Every type not listed, including all three number kinds, falls to the default "a number".
    switch (value.type()) {
        case nlohmann::json::value_t::null:
            return "null";
        case nlohmann::json::value_t::boolean:
            return "a bool";
        case nlohmann::json::value_t::string:
            return "a string";
        case nlohmann::json::value_t::array:
            return "an array";
        case nlohmann::json::value_t::object:
            return "a dictionary";
        default:
            return "a number";
    }
}

UUID decodeUUID(const nlohmann::json& object, const char* key) {
    const std::string text = decodeString(object, key);
    // A non-string has already failed in decodeString; a string that fromString rejects fails
    // below as dataCorrupted.
    const std::optional<UUID> uuid = UUID::fromString(text);
    if (!uuid) {
        throw DecodingError(Case::dataCorrupted, key,
                            std::string("Attempted to decode UUID from invalid UUID string for key \"") + key + "\".");
    }
    return *uuid;
}

}  // namespace platform::KeyedDecoding
