#include "Sonaric/ASR/Streaming/MetadataJson.hpp"

#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

namespace sonaric::MetadataJson {

std::optional<std::int64_t> exactInteger(const nlohmann::json& value) {
    // The unsigned test comes first: the parser files non-negative integers as unsigned, and
    // is_number_integer() holds for both kinds.
    if (value.is_number_unsigned()) {
        const auto number = value.get<std::uint64_t>();
        if (number > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
        return static_cast<std::int64_t>(number);
    }
    if (value.is_number_integer()) return value.get<std::int64_t>();
    if (value.is_number_float()) {
        const double number = value.get<double>();
        // 2^63 is the first double above the range; -2^63 is inside it.
        if (!std::isfinite(number) || number != std::trunc(number) || number < -0x1p63 || number >= 0x1p63) {
            return std::nullopt;
        }
        return static_cast<std::int64_t>(number);
    }
    return std::nullopt;
}

std::optional<std::vector<std::int64_t>> exactIntegers(const nlohmann::json& value) {
    if (!value.is_array()) return std::nullopt;
    std::vector<std::int64_t> list;
    list.reserve(value.size());
    for (const auto& element : value) {
        const auto number = exactInteger(element);
        if (!number) return std::nullopt;
        list.push_back(*number);
    }
    return list;
}

}  // namespace sonaric::MetadataJson
