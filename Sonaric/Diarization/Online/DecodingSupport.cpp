/*
 * Reads typed fields out of a JSON object and raises the platform's coder errors for absent or
 * ill-typed values. Every public reader goes through field, which rejects a container that is not
 * an object and treats a null value like an absent key; the reader then checks the type and
 * converts. The array readers apply the element conversion to each entry and report a failing
 * element under the array's key.
 */
#include "Sonaric/Diarization/Online/DecodingSupport.hpp"

#include <cmath>
#include <limits>
#include <optional>

#include "Platform/Foundation/PlatformError.hpp"

namespace sonaric::decoding {

namespace {

[[noreturn]] void missing(std::string_view key) {
    throw platform::PlatformError(
        std::string(platform::ErrorDomain::cocoa), platform::CocoaErrorCode::coderValueNotFound,
        "The data couldn\u2019t be read because it is missing. (No value for key \"" + std::string(key) + "\".)");
}

[[noreturn]] void corrupt(std::string_view key, std::string_view expected) {
    throw platform::PlatformError(std::string(platform::ErrorDomain::cocoa), platform::CocoaErrorCode::coderReadCorrupt,
                                  "The data couldn\u2019t be read because it isn\u2019t in the correct format. "
                                  "(Expected " +
                                      std::string(expected) + " for key \"" + std::string(key) + "\".)");
}

const nlohmann::json& field(const nlohmann::json& object, std::string_view key) {
    if (!object.is_object()) corrupt(key, "a keyed record");
    const auto it = object.find(key);
    // A key that is present but holds null is reported as missing, not as corrupt.
    if (it == object.end() || it->is_null()) missing(key);
    return *it;
}

double asDouble(const nlohmann::json& value, std::string_view key) {
    // is_number also accepts integer and unsigned values, so 3 reads as 3.0.
    if (!value.is_number()) corrupt(key, "a number");
    return value.get<double>();
}

float asFloat(const nlohmann::json& value, std::string_view key) {
    const double wide = asDouble(value, key);
    // Only finite values beyond the float range are refused: 1e39 is corrupt, while an infinite or
    // NaN double would pass through the cast.
    if (std::isfinite(wide) && std::fabs(wide) > static_cast<double>(std::numeric_limits<float>::max()))
        corrupt(key, "a number that fits a 32-bit float");
    return static_cast<float>(wide);
}

}  // namespace

double requireDouble(const nlohmann::json& object, std::string_view key) {
    return asDouble(field(object, key), key);
}

float requireFloat(const nlohmann::json& object, std::string_view key) {
    return asFloat(field(object, key), key);
}

std::int64_t requireInt(const nlohmann::json& object, std::string_view key) {
    const nlohmann::json& value = field(object, key);
    // Large non-negative integers are stored as unsigned, so they are checked against the int64
    // maximum first: 9223372036854775807 is accepted and 9223372036854775808 is corrupt.
    if (value.is_number_unsigned()) {
        if (value.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            corrupt(key, "an integer that fits 64 bits");
        return static_cast<std::int64_t>(value.get<std::uint64_t>());
    }
    // A value parsed as floating point, even 2.0, is refused rather than truncated.
    if (!value.is_number_integer()) corrupt(key, "an integer");
    return value.get<std::int64_t>();
}

std::string requireString(const nlohmann::json& object, std::string_view key) {
    const nlohmann::json& value = field(object, key);
    if (!value.is_string()) corrupt(key, "a string");
    return value.get<std::string>();
}

std::vector<float> requireFloatArray(const nlohmann::json& object, std::string_view key) {
    const nlohmann::json& value = requireArray(object, key);
    std::vector<float> result;
    result.reserve(value.size());
    // A bad element is reported under the array's key, without its position.
    for (const auto& element : value) result.push_back(asFloat(element, key));
    return result;
}

std::vector<double> requireDoubleArray(const nlohmann::json& object, std::string_view key) {
    const nlohmann::json& value = requireArray(object, key);
    std::vector<double> result;
    result.reserve(value.size());
    for (const auto& element : value) result.push_back(asDouble(element, key));
    return result;
}

bool requireBool(const nlohmann::json& object, std::string_view key) {
    const nlohmann::json& value = field(object, key);
    if (!value.is_boolean()) corrupt(key, "a Boolean");
    return value.get<bool>();
}

platform::UUID requireUUID(const nlohmann::json& object, std::string_view key) {
    const nlohmann::json& value = field(object, key);
    if (!value.is_string()) corrupt(key, "a UUID string");
    const std::optional<platform::UUID> uuid = platform::UUID::fromString(value.get_ref<const std::string&>());
    // Text that fromString cannot parse gets the same message as a value that is not a string.
    if (!uuid) corrupt(key, "a UUID string");
    return *uuid;
}

platform::Date requireDate(const nlohmann::json& object, std::string_view key) {
    // Any number is accepted, so fractional or negative seconds give dates with sub-second parts
    // or dates before the reference date.
    return platform::Date::fromTimeIntervalSinceReferenceDate(requireDouble(object, key));
}

const nlohmann::json& requireArray(const nlohmann::json& object, std::string_view key) {
    const nlohmann::json& value = field(object, key);
    if (!value.is_array()) corrupt(key, "an array");
    return value;
}

}  // namespace sonaric::decoding
