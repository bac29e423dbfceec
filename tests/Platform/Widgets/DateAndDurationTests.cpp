#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>

#include "Platform/Foundation/Error.hpp"
#include "Platform/Widgets/Date.hpp"
#include "Platform/Widgets/DurationFormat.hpp"

using namespace platform::widgets;

TEST(Date, ReferenceDateIsTheStartOf2001) {
    EXPECT_EQ(parseISO8601("2001-01-01T00:00:00Z"), Date{0});
    EXPECT_EQ(Date::fromTimeIntervalSince1970(978307200).timeIntervalSinceReferenceDate, 0);
    EXPECT_EQ(Date{60}.addingTimeInterval(-90).timeIntervalSince(Date{0}), -30);
}

TEST(Date, ParsesISO8601Forms) {
    struct Case {
        const char* text;
        double sinceReference;
    };
    const Case cases[] = {
        {"2025-06-01T09:00:00Z", 770461200},
        {"2025-06-01T11:00:00+02:00", 770461200},
        {"2025-06-01T04:30:00-0430", 770461200},
        {"2025-06-01T09:00:00.250Z", 770461200.25},
        {"2000-12-31T23:59:59Z", -1},
        {"2024-02-29T00:00:00Z", 730857600},
    };
    for (const Case& c : cases) {
        const auto date = parseISO8601(c.text);
        ASSERT_TRUE(date) << c.text;
        EXPECT_DOUBLE_EQ(date->timeIntervalSinceReferenceDate, c.sinceReference) << c.text;
    }
}

TEST(Date, RejectsMalformedOrOutOfRangeInstants) {
    for (const char* text : {"", "2025-06-01", "2025-06-01T09:00:00", "2025-13-01T00:00:00Z", "2023-02-29T00:00:00Z",
                             "2025-06-01T24:00:00Z", "2025-06-01T09:60:00Z", "2025-06-01T09:00:00Zjunk",
                             "2025-06-01 09:00:00Z", "2025-06-01T09:00:00.Z", "2025-06-01T09:00:00+25:00"}) {
        EXPECT_FALSE(parseISO8601(text)) << text;
    }
}

TEST(Date, FormatsUTCAndReadsBack) {
    EXPECT_EQ(formatISO8601(Date{770461200}), "2025-06-01T09:00:00Z");
    EXPECT_EQ(formatISO8601(Date{770461200.25}), "2025-06-01T09:00:00.250Z");
    EXPECT_EQ(formatISO8601(Date{-0.5}), "2000-12-31T23:59:59.500Z");
    EXPECT_EQ(parseISO8601(formatISO8601(Date{123456789})), Date{123456789});
}

TEST(ClosedDateRange, NeedsOrderedBounds) {
    EXPECT_NO_THROW(ClosedDateRange(Date{5}, Date{5}));
    EXPECT_THROW(ClosedDateRange(Date{6}, Date{5}), platform::Error);
    EXPECT_THROW(ClosedDateRange(Date{std::nan("")}, Date{5}), platform::Error);
}

TEST(DurationFormat, TimePatterns) {
    struct Case {
        std::int64_t seconds;
        TimePattern pattern;
        const char* text;
    };
    const Case cases[] = {
        {0, TimePattern::minuteSecond, "0:00"},
        {126, TimePattern::minuteSecond, "2:06"},
        {3600, TimePattern::minuteSecond, "60:00"},
        {3725, TimePattern::hourMinuteSecond, "1:02:05"},
        {59, TimePattern::hourMinuteSecond, "0:00:59"},
        {36000, TimePattern::hourMinuteSecond, "10:00:00"},
        {-5, TimePattern::minuteSecond, "-0:05"},
    };
    for (const Case& c : cases) EXPECT_EQ(formatDuration(c.seconds, c.pattern), c.text) << c.seconds;
    // The most negative value has no positive counterpart in 64 bits; it still formats.
    EXPECT_EQ(formatDuration(std::numeric_limits<std::int64_t>::min(), TimePattern::hourMinuteSecond),
              "-2562047788015215:30:08");
}
