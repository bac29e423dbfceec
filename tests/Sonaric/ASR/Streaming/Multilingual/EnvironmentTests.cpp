// The environment switches of the multilingual recogniser and their parsing rules.

#include <gtest/gtest.h>

#include <cstdlib>

#include "Sonaric/ASR/Streaming/Multilingual/MultilingualEnvironment.hpp"

namespace sonaric {
namespace {

namespace env = MultilingualEnvironment;

// parseRmsThreshold yields 0 unless the whole string is a number strictly inside (0, 1).
// Surrounding spaces, trailing text, a comma, nan, inf, 0, 1 and negatives all give 0. A leading
// '+' and exponent notation are accepted, yet 1e-50 also gives 0.
TEST(MultilingualEnvironment, TheGateThresholdIsAFloatStrictlyBetweenZeroAndOne) {
    const std::pair<std::optional<std::string_view>, float> cases[] = {
        {std::nullopt, 0}, {"", 0},           {"0", 0},        {"1", 0},         {"1.0", 0},       {"-0.1", 0},
        {"word", 0},       {" 0.5", 0},       {"0.5 ", 0},     {"0.5x", 0},      {"nan", 0},       {"inf", 0},
        {"0,5", 0},        {"0.999", 0.999f}, {"0.01", 0.01f}, {"+0.25", 0.25f}, {"5e-3", 0.005f}, {"1e-50", 0},
    };
    for (const auto& [value, expected] : cases) {
        EXPECT_EQ(env::parseRmsThreshold(value), expected) << value.value_or("(absent)");
    }
}

// parseHangoverChunks falls back to 2 unless the whole string is a positive integer that fits in
// 64 bits. An optional '+' is accepted, and the 64-bit maximum is kept as is.
TEST(MultilingualEnvironment, TheHangoverIsAnIntegerOfAtLeastOne) {
    const std::pair<std::optional<std::string_view>, std::int64_t> cases[] = {
        {std::nullopt, 2},
        {"", 2},
        {"1", 1},
        {"+3", 3},
        {"7", 7},
        {"0", 2},
        {"-1", 2},
        {"1.5", 2},
        {"word", 2},
        {" 3", 2},
        {"3 ", 2},
        {"+", 2},
        {"99999999999999999999", 2},
        {"9223372036854775807", 9223372036854775807LL},
    };
    for (const auto& [value, expected] : cases) {
        EXPECT_EQ(env::parseHangoverChunks(value), expected) << value.value_or("(absent)");
    }
}

// voiceGate keeps its values for the process, and only rereadVoiceGate reads the environment
// again. Unsetting the variables therefore changes nothing until the next reread, which then gives
// the defaults 0 and 2.
TEST(MultilingualEnvironment, GateSettingsAreReadOnceUntilAskedAgain) {
    ::setenv("SONARIC_VAD_RMS_THRESHOLD", "0.5", 1);
    ::setenv("SONARIC_VAD_HANGOVER_CHUNKS", "3", 1);
    env::rereadVoiceGate();
    EXPECT_EQ(env::voiceGate().rmsThreshold, 0.5f);
    EXPECT_EQ(env::voiceGate().hangoverChunks, 3);
    ::unsetenv("SONARIC_VAD_RMS_THRESHOLD");
    ::unsetenv("SONARIC_VAD_HANGOVER_CHUNKS");
    EXPECT_EQ(env::voiceGate().rmsThreshold, 0.5f);  // kept for the process
    env::rereadVoiceGate();
    EXPECT_EQ(env::voiceGate().rmsThreshold, 0.0f);
    EXPECT_EQ(env::voiceGate().hangoverChunks, 2);
}

// smartSpeculativeEnabled stays on unless the variable is exactly one of the listed off words, so
// "off" and " no" leave it on. The two disable switches react to presence alone: any value, even
// "" or "0", turns them on.
TEST(MultilingualEnvironment, SwitchesReadAtEveryUse) {
    ::unsetenv("SONARIC_ENABLE_SMART_SPECULATIVE");
    EXPECT_TRUE(env::smartSpeculativeEnabled());
    for (const char* off : {"0", "false", "False", "NO", "no"}) {
        ::setenv("SONARIC_ENABLE_SMART_SPECULATIVE", off, 1);
        EXPECT_FALSE(env::smartSpeculativeEnabled()) << off;
    }
    for (const char* on : {"", "1", "true", "off", " no"}) {
        ::setenv("SONARIC_ENABLE_SMART_SPECULATIVE", on, 1);
        EXPECT_TRUE(env::smartSpeculativeEnabled()) << on;
    }
    ::unsetenv("SONARIC_ENABLE_SMART_SPECULATIVE");

    for (const auto& [name, read] : {std::pair{"SONARIC_DISABLE_TOKEN_PREALLOC", &env::tokenPreallocationDisabled},
                                     std::pair{"SONARIC_DISABLE_TRIPLE_STAGE", &env::tripleStageDisabled}}) {
        ::unsetenv(name);
        EXPECT_FALSE(read()) << name;
        for (const char* value : {"", "0", "1"}) {
            ::setenv(name, value, 1);
            EXPECT_TRUE(read()) << name << "=" << value;
        }
        ::unsetenv(name);
    }
}

}  // namespace
}  // namespace sonaric
