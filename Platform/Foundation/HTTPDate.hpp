#pragma once
// HTTP dates ("Sun, 06 Nov 1994 08:49:37 GMT"): the date formatter of the platform fixed to the
// pattern "EEE, dd MMM yyyy HH:mm:ss zzz", the locale "en_US_POSIX" and the time zone "GMT", on ICU.

#include <optional>
#include <string>
#include <string_view>

#include "Platform/Foundation/Date.hpp"

namespace platform::HTTPDate {

// The date in that pattern, e.g. "Sun, 06 Nov 1994 08:49:37 GMT" (whole seconds, truncated).
std::string format(Date date);

// The date the whole text spells in that pattern, parsed strictly (not leniently); nullopt when
// the text does not parse or has anything left over. The zone may be any zone name the pattern
// reads ("GMT", "UTC", "GMT+02:00", "PST", ...).
std::optional<Date> parse(std::string_view text);

}  // namespace platform::HTTPDate
