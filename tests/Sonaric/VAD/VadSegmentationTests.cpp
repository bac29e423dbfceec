// Speech segmentation from per-chunk probabilities: the configuration's ranges, the thresholds and
// sample limits, the segment builder's branches, padding, and the samples of each segment.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "Sonaric/VAD/VadSegment.hpp"
#include "Sonaric/VAD/VadSegmentationConfig.hpp"

namespace sonaric {
namespace {

using Ranges = std::vector<std::pair<std::int64_t, std::int64_t>>;
constexpr double inf = std::numeric_limits<double>::infinity();
constexpr double nan = std::numeric_limits<double>::quiet_NaN();

// Builds a default configuration changed by a captureless lambda, which converts to this function
// pointer. This lets the case tables set a few fields inline.
VadSegmentationConfig with(void (*edit)(VadSegmentationConfig&)) {
    VadSegmentationConfig config;
    edit(config);
    return config;
}

TEST(VadSegmentationConfigTest, DefaultsAndMemberwiseConstruction) {
    const VadSegmentationConfig config;
    EXPECT_EQ(config.minSpeechDuration, 0.15);
    EXPECT_EQ(config.minSilenceDuration, 0.75);
    EXPECT_EQ(config.maxSpeechDuration, 14.0);
    EXPECT_EQ(config.speechPadding, 0.1);
    EXPECT_EQ(config.silenceThresholdForSplit, 0.3f);
    EXPECT_FALSE(config.negativeThreshold.has_value());
    EXPECT_EQ(config.negativeThresholdOffset, 0.15f);
    EXPECT_EQ(config.minSilenceAtMaxSpeech, 0.098);
    EXPECT_TRUE(config.useMaxPossibleSilenceAtMaxSpeech);
    // The constructor takes the fields in the order of the call further down. These two calls
    // accept the edges: an infinite or a tiny positive maximum speech, and both 0 and 1 in the
    // split threshold and the negative threshold.
    EXPECT_NO_THROW(VadSegmentationConfig(0, 0, inf, 0, 0, 1.0f, 0, 0, false));
    EXPECT_NO_THROW(VadSegmentationConfig(0, 0, 1e-9, 0, 1, 0.0f, 0, 0, false));
}

TEST(VadSegmentationConfigTest, OutOfRangeValuesAreRefusedNamingTheField) {
    struct Case {
        const char* field;
        VadSegmentationConfig config;
    };
    VadSegmentationConfig base;
    std::vector<Case> cases;
    // Each case copies the valid defaults and changes one field, so a refusal can only come from
    // that field.
    const auto add = [&](const char* field, auto edit) {
        VadSegmentationConfig c = base;
        edit(c);
        cases.push_back({field, c});
    };
    // 0 is accepted (above) but −0.01 is not, and NaN and infinity are refused.
    add("minSpeechDuration", [](auto& c) { c.minSpeechDuration = -0.01; });
    add("minSpeechDuration", [](auto& c) { c.minSpeechDuration = nan; });
    add("minSpeechDuration", [](auto& c) { c.minSpeechDuration = inf; });
    add("minSilenceDuration", [](auto& c) { c.minSilenceDuration = inf; });
    // 1e300 is finite yet refused, so this duration also has an upper bound.
    add("minSilenceDuration", [](auto& c) { c.minSilenceDuration = 1e300; });
    // 0 is refused although 1e-9 is accepted, so the maximum must be strictly positive. Infinity
    // is allowed, but −infinity and 1e15 are not.
    add("maxSpeechDuration", [](auto& c) { c.maxSpeechDuration = 0; });
    add("maxSpeechDuration", [](auto& c) { c.maxSpeechDuration = nan; });
    add("maxSpeechDuration", [](auto& c) { c.maxSpeechDuration = -inf; });
    add("maxSpeechDuration", [](auto& c) { c.maxSpeechDuration = 1e15; });
    add("speechPadding", [](auto& c) { c.speechPadding = -1; });
    add("speechPadding", [](auto& c) { c.speechPadding = 6e11; });
    add("silenceThresholdForSplit", [](auto& c) { c.silenceThresholdForSplit = 1.01f; });
    add("silenceThresholdForSplit", [](auto& c) { c.silenceThresholdForSplit = std::nanf(""); });
    add("negativeThreshold", [](auto& c) { c.negativeThreshold = -0.1f; });
    add("negativeThreshold", [](auto& c) { c.negativeThreshold = std::nanf(""); });
    add("negativeThresholdOffset", [](auto& c) { c.negativeThresholdOffset = -0.5f; });
    add("minSilenceAtMaxSpeech", [](auto& c) { c.minSilenceAtMaxSpeech = nan; });
    for (const auto& c : cases) {
        SCOPED_TRACE(c.field);
        try {
            // validate() must throw std::invalid_argument with a message naming the field as
            // VadSegmentationConfig.<field>. Any other exception type escapes the catch and fails
            // the test.
            c.config.validate();
            ADD_FAILURE() << "accepted";
        } catch (const std::invalid_argument& error) {
            EXPECT_NE(std::string(error.what()).find(std::string("VadSegmentationConfig.") + c.field),
                      std::string::npos)
                << error.what();
        }
        const auto& v = c.config;
        // The memberwise constructor must refuse the same values.
        EXPECT_THROW(
            VadSegmentationConfig(v.minSpeechDuration, v.minSilenceDuration, v.maxSpeechDuration, v.speechPadding,
                                  v.silenceThresholdForSplit, v.negativeThreshold, v.negativeThresholdOffset,
                                  v.minSilenceAtMaxSpeech, v.useMaxPossibleSilenceAtMaxSpeech),
            std::invalid_argument);
        // A field set out of range after construction is refused by segmentation as well.
        EXPECT_THROW(VadSegmentation::segments(std::vector<float>{1.0f}, 4096, 0.5f, c.config), std::invalid_argument);
    }
}

TEST(VadSegmentationConfigTest, ThresholdsFollowTheNegativeThreshold) {
    struct Case {
        std::optional<float> negative;
        float offset;
        float defaultThreshold;
        float speech;
        float silence;
    };
    // Without a negative threshold, the manager's threshold is the speech threshold and silence is
    // that value minus the offset, floored at 0.01 (0.85 − 0.15 = 0.7). With one, silence is that
    // value and speech is that value plus the offset, capped at 1.
    const std::vector<Case> cases = {
        {std::nullopt, 0.15f, 0.85f, 0.85f, 0.85f - 0.15f},
        {std::nullopt, 0.15f, 0.1f, 0.1f, 0.01f},    // raised to the floor
        {std::nullopt, 0.15f, 0.16f, 0.16f, 0.01f},  // 0.16 - 0.15 is just below 0.01 in single precision
        {0.4f, 0.15f, 0.85f, 0.4f + 0.15f, 0.4f},    // the manager's threshold plays no part
        {0.9f, 0.15f, 0.2f, 1.0f, 0.9f},             // speech threshold capped at 1
    };
    for (const auto& c : cases) {
        VadSegmentationConfig config;
        config.negativeThreshold = c.negative;
        config.negativeThresholdOffset = c.offset;
        const auto t = VadSegmentation::thresholds(c.defaultThreshold, config);
        EXPECT_EQ(t.speech, c.speech);
        EXPECT_EQ(t.silence, c.silence);
    }
}

TEST(VadSegmentationConfigTest, SampleLimitsTruncateTowardZero) {
    // At 16 kHz, 0.15 s → 2400, 0.75 s → 12000, 0.1 s → 1600 and 0.098 s → 1568. The maximum is 14
    // s = 224000 samples less one 4,096-sample chunk and twice the padding: 224000 − 4096 − 3200 =
    // 216704.
    const auto limits = VadSegmentation::sampleLimits({});
    EXPECT_EQ(limits.minSpeech, 2400);
    EXPECT_EQ(limits.minSilence, 12000);
    EXPECT_EQ(limits.pad, 1600);
    EXPECT_EQ(limits.splitSilence, 1568);
    EXPECT_EQ(limits.maxSpeech, 216704);

    VadSegmentationConfig unlimited;
    unlimited.maxSpeechDuration = inf;
    // An infinite maximum means no limit at all rather than a very large one.
    EXPECT_FALSE(VadSegmentation::sampleLimits(unlimited).maxSpeech.has_value());

    VadSegmentationConfig tiny;
    tiny.maxSpeechDuration = 0.2;         // 3200 - 4096 - 3200 is below 0
    tiny.minSpeechDuration = 0.00009999;  // 1.5998 samples
    // The negative limit is clamped to 0, and 1.5998 samples truncates to 1.
    EXPECT_EQ(VadSegmentation::sampleLimits(tiny).maxSpeech, 0);
    EXPECT_EQ(VadSegmentation::sampleLimits(tiny).minSpeech, 1);
}

// One table row holds the chunk probabilities, the recording length in samples, the configuration
// and the expected half-open sample ranges.
struct BuilderCase {
    const char* name;
    std::vector<float> probabilities;
    std::int64_t totalSamples;
    VadSegmentationConfig config;
    Ranges expected;
};

// Expands (value, count) runs into one probability per 4,096-sample chunk, so {{1, 2}, {0, 1}}
// gives 1, 1, 0.
std::vector<float> chunks(std::initializer_list<std::pair<float, int>> runs) {
    std::vector<float> p;
    for (const auto& [value, count] : runs) p.insert(p.end(), static_cast<std::size_t>(count), value);
    return p;
}

// Pad 0, no minimum speech, silences never end a speech; a speech longer than 1.28 s (16384
// samples) is split.
VadSegmentationConfig splitting(bool useMax) {
    // 1.28 s = 20480 samples, less one chunk and no padding, gives the 16,384-sample limit. A 10 s
    // minimum silence is longer than any recording these cases use.
    VadSegmentationConfig config;
    config.speechPadding = 0;
    config.minSpeechDuration = 0;
    config.minSilenceDuration = 10;
    config.maxSpeechDuration = 1.28;
    config.minSilenceAtMaxSpeech = 0;
    config.useMaxPossibleSilenceAtMaxSpeech = useMax;
    return config;
}

// In the split cases, 0.5, 0.6 and 0.2 fall below the 0.7 silence threshold, so those chunks form
// split candidates. With the longest-silence option the 8,192-sample run at 4096 wins; without it
// the later run at 16384 wins. A run under silenceThresholdForSplit (0.3) is taken even with the
// longest-silence option on.
TEST(VadSegmentBuilderTest, BranchesInOrder) {
    const VadSegmentationConfig defaults;
    // Every case uses speech threshold 0.85, so the default silence threshold is 0.7, and chunk i
    // covers samples from 4096·i. One voiced chunk ends at 4096 + 1600 = 5696, with its start
    // clamped to 0. A last speech of exactly 2,400 samples meets the minimum and pads to
    // 39360...43360, its end held at the total. A speech still open at the end closes at the
    // total.
    const std::vector<BuilderCase> cases = {
        {"all below the speech threshold", chunks({{0.84f, 40}}), 160000, defaults, {}},
        {"no results", {}, 160000, defaults, {}},
        {"no samples", chunks({{1.0f, 3}}), 0, defaults, {}},
        // The silence opens at 4096 and reaches 12288 >= 12000 at the chunk at 16384.
        {"one voiced chunk in 10 s", chunks({{1.0f, 1}, {0.0f, 39}}), 160000, defaults, {{0, 5696}}},
        {"a voiced last chunk too short to keep", chunks({{0.0f, 10}, {1.0f, 1}}), 40960 + 2399, defaults, {}},
        {"a voiced last chunk just long enough",
         chunks({{0.0f, 10}, {1.0f, 1}}),
         40960 + 2400,
         defaults,
         {{39360, 43360}}},
        {"open at the end inside a short silence", chunks({{1.0f, 2}, {0.0f, 2}}), 16384, defaults, {{0, 16384}}},
        // 0.8 lies between N (0.7) and T (0.85): the silence keeps counting from 4096.
        {"a chunk between the thresholds keeps the silence",
         chunks({{1.0f, 1}, {0.0f, 1}, {0.8f, 1}, {0.0f, 7}}),
         40960,
         defaults,
         {{0, 5696}}},
        {"a chunk between the thresholds does not open a silence",
         chunks({{1.0f, 1}, {0.8f, 3}, {0.0f, 6}}),
         40960,
         defaults,
         {{0, 16384 + 1600}}},
        {"a speech shorter than the minimum is dropped",
         chunks({{0.0f, 1}, {1.0f, 1}, {0.0f, 8}}),
         40960,
         with([](auto& c) { c.minSpeechDuration = 0.3; }),
         {}},
        // Gap 4096 is below 2 x 4000: each side moves by 2048 and they touch.
        {"close speeches share their gap",
         chunks({{1.0f, 1}, {0.0f, 1}, {1.0f, 1}, {0.0f, 3}}),
         24576,
         with([](auto& c) {
             // A minimum silence of 0 ends each speech at its first silent chunk. Padding of 0.25
             // s is 4,000 samples, so the second speech ends at 12288 + 4000 = 16288.
             c.minSilenceDuration = 0;
             c.speechPadding = 0.25;
             c.minSpeechDuration = 0;
         }),
         {{0, 6144}, {6144, 16288}}},
        {"padding stays inside the signal", chunks({{1.0f, 2}}), 8000, defaults, {{0, 8000}}},
        // Candidates (4096, 8192, min 0.5) and (16384, 4096, min 0.6); the split comes at 20480.
        {"split at the longest silence",
         chunks({{1.0f, 1}, {0.5f, 2}, {1.0f, 1}, {0.6f, 1}, {1.0f, 3}}),
         32768,
         splitting(true),
         {{0, 4096}, {12288, 32768}}},
        {"split at the latest silence",
         chunks({{1.0f, 1}, {0.5f, 2}, {1.0f, 1}, {0.6f, 1}, {1.0f, 3}}),
         32768,
         splitting(false),
         {{0, 16384}, {24576, 32768}}},
        {"a quiet silence is preferred to a longer one",
         chunks({{1.0f, 1}, {0.5f, 2}, {1.0f, 1}, {0.2f, 1}, {1.0f, 3}}),
         32768,
         splitting(true),
         {{0, 16384}, {24576, 32768}}},
        {"a split without candidates cuts at the chunk",
         chunks({{1.0f, 8}}),
         32768,
         splitting(true),
         {{0, 20480}, {24576, 32768}}},
        {"no limit, no split",
         chunks({{1.0f, 8}}),
         32768,
         with([](auto& c) {
             // Without a maximum, the eight voiced chunks stay one speech.
             c.maxSpeechDuration = inf;
             c.speechPadding = 0;
         }),
         {{0, 32768}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(VadSegmentation::speechSampleRanges(c.probabilities, c.totalSamples, 0.85f, c.config), c.expected);
    }
}

TEST(VadSegmentBuilderTest, SegmentsAreSecondsOfTheRanges) {
    // The range 0...5696 becomes 0 s to 5696 / 16000 = 0.356 s.
    const auto segments = VadSegmentation::segments(chunks({{1.0f, 1}, {0.0f, 39}}), 160000, 0.85f, {});
    ASSERT_EQ(segments.size(), 1u);
    EXPECT_EQ(segments[0].startTime(), 0.0);
    EXPECT_EQ(segments[0].endTime(), 5696.0 / 16000.0);
    EXPECT_EQ(segments[0].duration(), 5696.0 / 16000.0);
    EXPECT_EQ(segments[0].sampleCount(16000), 5696);
}

TEST(VadSegmentTest, SampleAccessorsTruncate) {
    // 1001 / 16000 x 16000 lands just below 1001.
    const VadSegment segment(1001.0 / 16000.0, 2000.0 / 16000.0);
    // Sample positions truncate toward zero rather than round, so a product just under 1001 gives
    // 1000.
    EXPECT_EQ(segment.startSample(16000), static_cast<std::int64_t>(1001.0 / 16000.0 * 16000.0));
    EXPECT_EQ(segment.endSample(16000), 2000);
    // At 8 kHz the end is 2000 / 16000 × 8000 = 1000 and the start is 1001 / 16000 × 8000 = 500.5
    // → 500, leaving 500 samples.
    EXPECT_EQ(segment.sampleCount(8000), 1000 - 500);
    // A NaN start maps to 0, and an infinite end saturates at the largest int64.
    EXPECT_EQ(VadSegment(nan, inf).startSample(16000), 0);
    EXPECT_EQ(VadSegment(0, inf).endSample(16000), std::numeric_limits<std::int64_t>::max());
}

TEST(VadSegmentTest, SegmentSamplesAreClampedToTheInput) {
    std::vector<float> samples(3000);
    for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<float>(i);
    // At 16 kHz these are 0...100, then 2990...16000 cut to the 3,000 samples, then a negative
    // start with a zero end, then 10 s covering everything.
    const std::vector<VadSegment> segments = {VadSegment(0.0, 100.0 / 16000.0), VadSegment(2990.0 / 16000.0, 1.0),
                                              VadSegment(-1.0, 0.0), VadSegment(0.0, 10.0)};
    const auto parts = VadSegmentation::segmentSamples(samples, segments);
    ASSERT_EQ(parts.size(), 4u);
    EXPECT_EQ(parts[0].size(), 100u);
    EXPECT_EQ(parts[0].back(), 99.0f);
    ASSERT_EQ(parts[1].size(), 10u);
    EXPECT_EQ(parts[1].front(), 2990.0f);
    // A range that ends at 0 gives an empty part rather than an error.
    EXPECT_TRUE(parts[2].empty());
    EXPECT_EQ(parts[3], samples);
}

}  // namespace
}  // namespace sonaric
