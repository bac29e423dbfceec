#include "Platform/Widgets/DurationFormat.hpp"

#include <fmt/format.h>

namespace platform::widgets {

std::string formatDuration(std::int64_t seconds, TimePattern pattern) {
    const bool negative = seconds < 0;
    // The magnitude in unsigned arithmetic, so that the most negative value has one too.
    const std::uint64_t magnitude =
        negative ? 0 - static_cast<std::uint64_t>(seconds) : static_cast<std::uint64_t>(seconds);
    const char* sign = negative ? "-" : "";
    if (pattern == TimePattern::hourMinuteSecond) {
        return fmt::format("{}{}:{:02}:{:02}", sign, magnitude / 3600, magnitude / 60 % 60, magnitude % 60);
    }
    return fmt::format("{}{}:{:02}", sign, magnitude / 60, magnitude % 60);
}

}  // namespace platform::widgets
