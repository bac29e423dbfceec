/*
 * Tests the check that refuses audio holding NaN or infinity, with a message naming the value, its
 * index and the buffer length, and the helpers that find or describe such a sample. refusalText
 * runs requireFiniteSamples with a factory that builds a runtime_error, and turns a throw into its
 * text or returns "accepted" when nothing is thrown. The fixture's nonFiniteCases gives the
 * tainted variants of a clean buffer, and the test pairs them by position with a table of expected
 * messages.
 */
#include <gtest/gtest.h>

#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "Sonaric/Core/Audio/FiniteSamples.hpp"
#include "tests/Support/AudioFixtures/AudioFixtures.hpp"

namespace sonaric {
namespace {

// Passed to requireFiniteSamples to turn its message into the exception it throws, so the check's
// own wording reaches the test unchanged.
std::runtime_error refusal(const std::string& message) {
    return std::runtime_error(message);
}

std::string refusalText(const std::vector<float>& samples) {
    try {
        requireFiniteSamples(samples, "Reference audio", refusal);
    } catch (const std::runtime_error& error) {
        return error.what();
    }
    return "accepted";
}

TEST(FiniteSamples, EveryNonFiniteValueAtEitherEndOrInsideIsNamedWithItsIndex) {
    const std::vector<float> clean = {0.5f, -1.0f, 0.0f, 1e-30f, -std::numeric_limits<float>::max()};
    // Each entry reads "<value> at <index>" and is compared by position, so the order must match
    // the order nonFiniteCases yields its cases.
    const std::string expected[] = {"nan at 0",  "nan at 2",  "nan at 4",  "inf at 0", "inf at 2",
                                    "inf at 4", "-inf at 0", "-inf at 2", "-inf at 4"};
    const auto cases = testing::nonFiniteCases(clean);
    ASSERT_EQ(cases.size(), std::size(expected));
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        // Splits an entry: the value is the text before the first space, and substr(space + 4)
        // skips " at ", so "-inf at 2" gives "-inf" and "2".
        const auto space = expected[i].find(' ');
        const std::string value = expected[i].substr(0, space);
        const std::string index = expected[i].substr(space + 4);
        EXPECT_EQ(refusalText(cases[i].samples),
                  "Reference audio has a non-finite sample (" + value + ") at index " + index + " of 5");
        // The same index as a number, so stoul of the index text must equal what
        // firstNonFiniteSample returns.
        EXPECT_EQ(firstNonFiniteSample(cases[i].samples), std::stoul(index));
    }
    EXPECT_EQ(refusalText(clean), "accepted");
    // An empty buffer holds nothing to refuse.
    EXPECT_EQ(refusalText({}), "accepted");
    // Only the first offender is named.
    std::vector<float> twice = clean;
    twice[1] = std::numeric_limits<float>::infinity();
    twice[3] = std::numeric_limits<float>::quiet_NaN();
    EXPECT_EQ(refusalText(twice), "Reference audio has a non-finite sample (inf) at index 1 of 5");
}

// Audio checked block by block while it is converted is named at its index in the whole recording,
// without a length that is not known yet.
TEST(FiniteSamples, AStreamedSampleIsNamedAtItsIndexAlone) {
    // The streamed form drops the " of N" suffix.
    EXPECT_EQ(nonFiniteSampleMessage("Audio", std::numeric_limits<float>::quiet_NaN(), 48000),
              "Audio has a non-finite sample (nan) at index 48000");
    EXPECT_EQ(nonFiniteSampleMessage("Audio", -std::numeric_limits<float>::infinity(), 0),
              "Audio has a non-finite sample (-inf) at index 0");
    // 2^40 is beyond a 32-bit range and must print in full, so the index is carried as a 64-bit
    // value.
    EXPECT_EQ(nonFiniteSampleMessage("Audio", std::numeric_limits<float>::infinity(), std::int64_t{1} << 40),
              "Audio has a non-finite sample (inf) at index 1099511627776");
}

}  // namespace
}  // namespace sonaric
