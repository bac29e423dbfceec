/*
 * Checks the number-to-text helpers in sonaric::number_text against exact expected strings:
 * `description` for doubles and floats, `jsonNumber`, and `fixed` with a given count of decimals.
 * Each table case streams its expected text into the failure message, so a failing case names
 * itself.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "Platform/Foundation/PlatformError.hpp"
#include "Sonaric/Diarization/Offline/SwiftNumberText.hpp"

using namespace sonaric::number_text;

TEST(SwiftNumberText, DoubleDescriptions) {
    // Doubles switch from plain to exponent form below 1e-4 and at 2^53. For example,
    // 9007199254740991 prints whole with ".0", but 9007199254740992 prints as
    // 9.007199254740992e+15; digits are the shortest that read back to the same value, as 1/3
    // shows.
    const std::pair<double, const char*> cases[] = {
        {0.0, "0.0"},         {-0.0, "-0.0"},         {3.0, "3.0"},
        {2.5, "2.5"},         {0.1, "0.1"},           {0.8, "0.8"},
        {0.07, "0.07"},       {1e-4, "0.0001"},       {1e-5, "1e-05"},
        {-2.5e-7, "-2.5e-07"}, {123456.789, "123456.789"}, {16777216.0, "16777216.0"},
        {9007199254740991.0, "9007199254740991.0"}, {9007199254740992.0, "9.007199254740992e+15"},
        {1e16, "1e+16"},      {1.0 / 3.0, "0.3333333333333333"}, {5e-324, "5e-324"},
        {std::numeric_limits<double>::infinity(), "inf"}, {-std::numeric_limits<double>::infinity(), "-inf"},
        {std::numeric_limits<double>::quiet_NaN(), "nan"},
    };
    for (const auto& [value, text] : cases) EXPECT_EQ(description(value), text) << text;
}

TEST(SwiftNumberText, FloatDescriptions) {
    // Floats use their own shortest digits, so 0.1f prints "0.1", not its widened double value.
    // Here the exponent form starts at 2^24: 16777215 stays plain and 16777216 does not.
    const std::pair<float, const char*> cases[] = {
        {0.5f, "0.5"}, {0.1f, "0.1"}, {0.6f, "0.6"}, {3.0f, "3.0"}, {16777215.0f, "16777215.0"},
        {16777216.0f, "1.6777216e+07"}, {1e-5f, "1e-05"}, {0.0001f, "0.0001"}, {-0.0f, "-0.0"},
    };
    for (const auto& [value, text] : cases) EXPECT_EQ(description(value), text) << text;
}

TEST(SwiftNumberText, JsonNumbersAndFixed) {
    // jsonNumber drops the ".0" of integral values but keeps the sign of negative zero. Unlike
    // description, it refuses NaN and infinity with a PlatformError.
    EXPECT_EQ(jsonNumber(3.0), "3");
    EXPECT_EQ(jsonNumber(0.1f), "0.1");
    EXPECT_EQ(jsonNumber(-0.0), "-0");
    EXPECT_EQ(jsonNumber(1e-5), "1e-05");
    EXPECT_EQ(jsonNumber(1.25), "1.25");
    EXPECT_THROW(jsonNumber(std::numeric_limits<double>::quiet_NaN()), platform::PlatformError);
    EXPECT_THROW(jsonNumber(std::numeric_limits<float>::infinity()), platform::PlatformError);

    EXPECT_EQ(fixed(1.005, 2), "1.00");  // the binary value lies below 1.005
    EXPECT_EQ(fixed(0.125, 2), "0.12");  // an exact tie goes to even
    EXPECT_EQ(fixed(2.0, 3), "2.000");
    EXPECT_EQ(fixed(-0.4567, 3), "-0.457");
    // fixed passes non-finite values through as text instead of throwing.
    EXPECT_EQ(fixed(std::numeric_limits<double>::quiet_NaN(), 2), "nan");
    EXPECT_EQ(fixed(-std::numeric_limits<double>::infinity(), 2), "-inf");
}
