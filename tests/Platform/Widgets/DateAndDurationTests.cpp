/*
 * Checks that ClosedDateRange validates its bounds and that formatDuration renders whole-second
 * counts as minute:second or hour:minute:second text, including negative and extreme values.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>

#include "Platform/Foundation/Error.hpp"
#include "Platform/Widgets/ClosedDateRange.hpp"
#include "Platform/Widgets/DurationFormat.hpp"

using namespace platform::widgets;
using platform::Date;

// Equal bounds form a valid one-instant range; a lower bound above the upper, or a NaN bound,
// throws platform::Error.
TEST(ClosedDateRange, NeedsOrderedBounds) {
    const auto at = [](double seconds) { return Date::fromTimeIntervalSinceReferenceDate(seconds); };
    EXPECT_NO_THROW(ClosedDateRange(at(5), at(5)));
    EXPECT_THROW(ClosedDateRange(at(6), at(5)), platform::Error);
    EXPECT_THROW(ClosedDateRange(at(std::nan("")), at(5)), platform::Error);
}

TEST(DurationFormat, TimePatterns) {
    struct Case {
        std::int64_t seconds;
        TimePattern pattern;
        const char* text;
    };
    // The minute pattern never rolls over into hours, so 3600 s prints as 60:00. 3725 s is 1 h 2
    // min 5 s. A negative count gets a leading minus on its absolute value.
    const Case cases[] = {
        {0, TimePattern::minuteSecond, "0:00"},         {126, TimePattern::minuteSecond, "2:06"},
        {3600, TimePattern::minuteSecond, "60:00"},     {3725, TimePattern::hourMinuteSecond, "1:02:05"},
        {59, TimePattern::hourMinuteSecond, "0:00:59"}, {36000, TimePattern::hourMinuteSecond, "10:00:00"},
        {-5, TimePattern::minuteSecond, "-0:05"},
    };
    // Each failure reports its seconds. For the minimum below, 9223372036854775808 s splits into
    // 2562047788015215 h and 1808 s, which is 30:08.
    for (const Case& c : cases) EXPECT_EQ(formatDuration(c.seconds, c.pattern), c.text) << c.seconds;
    // The most negative value has no positive counterpart in 64 bits; it still formats.
    EXPECT_EQ(formatDuration(std::numeric_limits<std::int64_t>::min(), TimePattern::hourMinuteSecond),
              "-2562047788015215:30:08");
}
