// The vocabulary-size tiers and the environment readers behind the tunable defaults: every case sets
// or clears its variable, and each read sees the environment as it stands at that moment.

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>

#include "Sonaric/Vocabulary/ContextBiasingConstants.hpp"
#include "tests/Sonaric/Hub/Catalogue/ScopedEnvironment.hpp"

namespace cbc = sonaric::ContextBiasingConstants;

namespace {

// Sizes up to 10 use 0.5, sizes 11 to 100 use 0.55 and sizes from 101 use 0.6; negative sizes fall
// in the lowest tier.
TEST(VocabSizeTier, BoundsAreInclusiveOnTheLowerTierAndWeightIsConstant) {
    const struct {
        std::int64_t size;
        float minSimilarity;
    } cases[] = {{-5, 0.5f}, {0, 0.5f}, {10, 0.5f}, {11, 0.55f}, {100, 0.55f}, {101, 0.6f}, {1000000, 0.6f}};
    for (const auto& c : cases) {
        const auto config = cbc::rescorerConfig(c.size);
        EXPECT_FLOAT_EQ(config.minSimilarity(), c.minSimilarity) << c.size;
        EXPECT_FLOAT_EQ(config.cbw(), 4.5f) << c.size;
    }
    // The floor constant must equal the lowest tier's value.
    EXPECT_FLOAT_EQ(cbc::minSimilarityFloor, cbc::rescorerConfig(0).minSimilarity());
}

// Only an optional sign followed by decimal digits that fill the whole string is accepted.
// Anything else, or a value past the int64 range, gives the default 1. For example,
// "9223372036854775808" overflows and gives 1, while "007" gives 7.
TEST(EnvironmentReaders, IntegerPivot) {
    const struct {
        std::optional<std::string> value;
        std::int64_t expected;
    } cases[] = {
        {std::nullopt, 1},
        {"", 1},
        {"+", 1},
        {"-", 1},
        {"2 ", 1},
        {" 2", 1},
        {"2a", 1},
        {"0x10", 1},
        {"1.0", 1},
        {"007", 7},
        {"-3", -3},
        {"+4", 4},
        {"9223372036854775807", INT64_MAX},
        {"9223372036854775808", 1},
        {"-9223372036854775808", INT64_MIN},
    };
    for (const auto& c : cases) {
        // With nullopt the variable is cleared, so the reader sees it unset.
        ScopedEnvironment env("VEXA_CBW_TAPER_PIVOT", c.value);
        EXPECT_EQ(cbc::defaultShortTermCbwTaperPivot(), c.expected) << c.value.value_or("<unset>");
    }
    ScopedEnvironment env("VEXA_CBW_TAPER_PIVOT", "12");
    EXPECT_EQ(cbc::readEnvironmentInt("VEXA_CBW_TAPER_PIVOT"), 12);
    // readEnvironmentInt returns nullopt, not a default, when no variable with that exact name is
    // set.
    EXPECT_EQ(cbc::readEnvironmentInt("vexa_cbw_taper_pivot"), std::nullopt);  // names are case-sensitive
}

// The default is 2. Leading or trailing white space or trailing letters give the default, while
// exponents, a bare leading point and case-insensitive infinities parse.
TEST(EnvironmentReaders, FloatExponent) {
    const struct {
        std::optional<std::string> value;
        float expected;
    } cases[] = {
        {std::nullopt, 2.0f}, {"", 2.0f},     {"1.5", 1.5f},     {" 1.5", 2.0f},           {"1.5 ", 2.0f},
        {"\t1.5", 2.0f},      {"1.5x", 2.0f}, {"1e1", 10.0f},    {"0x1p1", 2.0f},          {"-0.25", -0.25f},
        {"+3", 3.0f},         {".5", 0.5f},   {"INF", INFINITY}, {"-Infinity", -INFINITY},
    };
    for (const auto& c : cases) {
        ScopedEnvironment env("VEXA_CBW_TAPER_EXP", c.value);
        EXPECT_EQ(cbc::defaultShortTermCbwTaperExponent(), c.expected) << c.value.value_or("<unset>");
    }
    ScopedEnvironment env("VEXA_CBW_TAPER_EXP", "NaN");
    // NaN parses and is returned as it is; it is checked with isnan because NaN never compares
    // equal.
    EXPECT_TRUE(std::isnan(cbc::defaultShortTermCbwTaperExponent()));
}

// Case-insensitive true/yes/on/1 and false/off/no/0 are recognised. Any other text, including
// padded words and "enabled", counts as unset, and the unset default is true.
TEST(EnvironmentReaders, FlagRescue) {
    const struct {
        std::optional<std::string> value;
        bool expected;
    } cases[] = {
        {"TRUE", true}, {"Yes", true},        {"on", true},     {"1", true},       {"Off", false},
        {"0", false},   {"FALSE", false},     {"nO", false},    {"enabled", true}, {" false", true},
        {"", true},     {std::nullopt, true}, {"false ", true},
    };
    for (const auto& c : cases) {
        ScopedEnvironment env("VEXA_SPOTTER_RESCUE", c.value);
        EXPECT_EQ(cbc::defaultSpotterRescueEnabled(), c.expected) << c.value.value_or("<unset>");
    }
    {
        ScopedEnvironment env("VEXA_SPOTTER_RESCUE", "maybe");
        // An unrecognised word gives nullopt from the raw reader, which the flag reader turns into
        // its default.
        EXPECT_EQ(cbc::readEnvironmentBool("VEXA_SPOTTER_RESCUE"), std::nullopt);
    }
}

// Both defaults are 0, and a set value such as 1.7 is returned unchecked even though it is above
// 1.
TEST(EnvironmentReaders, SimilaritiesAreReadAtEveryCallWithoutRangeChecks) {
    ScopedEnvironment single("VEXA_SPOTTER_MIN_SIM", std::nullopt);
    ScopedEnvironment multi("VEXA_SPOTTER_MIN_SIM_MULTI", std::nullopt);
    EXPECT_EQ(cbc::defaultSpotterRescueMinSimilarity(), 0.0f);
    EXPECT_EQ(cbc::defaultSpotterRescueMultiWordMinSimilarity(), 0.0f);
    {
        ScopedEnvironment a("VEXA_SPOTTER_MIN_SIM", "0.4");
        ScopedEnvironment b("VEXA_SPOTTER_MIN_SIM_MULTI", "1.7");
        EXPECT_FLOAT_EQ(cbc::defaultSpotterRescueMinSimilarity(), 0.4f);
        EXPECT_FLOAT_EQ(cbc::defaultSpotterRescueMultiWordMinSimilarity(), 1.7f);
    }
    // Once a and b go out of scope the variable is unset again, and this read gives 0, so nothing
    // is cached from the earlier read of 0.4.
    EXPECT_EQ(cbc::defaultSpotterRescueMinSimilarity(), 0.0f);  // restored at the next read
}

}  // namespace
