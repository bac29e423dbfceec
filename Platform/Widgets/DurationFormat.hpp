#pragma once
// The platform's time patterns for durations of whole seconds.
//
//   hourMinuteSecond  h:mm:ss   3725 -> "1:02:05",  59 -> "0:00:59"
//   minuteSecond      m:ss      126 -> "2:06",     3600 -> "60:00" (minutes are not carried into hours)
//
// The leading field has no leading zero, the others two digits, and there is no fractional part.
// A negative duration is written with a leading "-" before the pattern.

#include <cstdint>
#include <string>

namespace platform::widgets {

enum class TimePattern { hourMinuteSecond, minuteSecond };

std::string formatDuration(std::int64_t seconds, TimePattern pattern);

}  // namespace platform::widgets
