#pragma once
// Internet date-times ("2025-06-01T09:30:00Z"): the ISO 8601 form the platform's ISO 8601 date
// formatter reads and writes, with fractional seconds allowed.

#include <optional>
#include <string>
#include <string_view>

#include "Platform/Foundation/Date.hpp"

namespace platform::ISO8601Date {

// "2025-06-01T09:30:00Z", with optional fractional seconds and a "Z", "+hh:mm" or "+hhmm" offset
// ("T" and "Z" in either case). Anything else, or a field out of range, gives nothing.
std::optional<Date> parse(std::string_view text);

// UTC with a "Z"; milliseconds are written only when the instant has a fractional second
// ("2025-06-01T09:00:00.250Z"). A date that is not finite, or too far out for a calendar year,
// is "invalid date".
std::string format(Date date);

// Whether `format` can write the date (finite, and within a calendar year's reach).
bool isRepresentable(Date date);

}  // namespace platform::ISO8601Date
