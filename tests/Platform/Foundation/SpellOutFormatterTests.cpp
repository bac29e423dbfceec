/*
 * Checks the English number words of SpellOutFormatter, their agreement across threads, and that
 * other locales apply their own rules. string returns an optional. English values from 10^18 up
 * come back as grouped digits.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "Platform/Foundation/PlatformError.hpp"
#include "Platform/Foundation/SpellOutFormatter.hpp"

using platform::SpellOutFormatter;

TEST(SpellOutFormatter, EnglishWordsHaveThePropertiesCallersRelyOn) {
    const SpellOutFormatter formatter("en_US_POSIX");
    struct Case {
        std::int64_t value;
        const char* words;
    };
    // Words follow US style: a hyphen between tens and units, and no 'and' after the hundreds.
    const Case cases[] = {
        {0, "zero"},
        {7, "seven"},
        {13, "thirteen"},
        {20, "twenty"},
        {21, "twenty-one"},
        {90, "ninety"},
        {99, "ninety-nine"},
        {100, "one hundred"},
        {105, "one hundred five"},  // no "and"
        {112, "one hundred twelve"},
        {1000, "one thousand"},
        {1234, "one thousand two hundred thirty-four"},
        {1980, "one thousand nine hundred eighty"},
        {1000000, "one million"},
        {-5, "minus five"},
        {-1000, "minus one thousand"},
        {999999999999999999,
         "nine hundred ninety-nine quadrillion nine hundred ninety-nine trillion nine hundred "
         "ninety-nine billion nine hundred ninety-nine million nine hundred ninety-nine "
         "thousand nine hundred ninety-nine"},
        // From 10^18 on the English rules fall back to grouped digits.
        {std::numeric_limits<std::int64_t>::max(), "9,223,372,036,854,775,807"},
    };
    for (const auto& c : cases) EXPECT_EQ(formatter.string(c.value), std::string(c.words)) << c.value;
    // INT64_MIN has no positive int64 counterpart, so this only checks that some text comes back.
    EXPECT_TRUE(formatter.string(std::numeric_limits<std::int64_t>::min()).has_value());
}

// Six threads each redo 200 values 20 times and compare them with answers computed first on one
// thread. Each thread counts its mismatches in its own slot.
TEST(SpellOutFormatter, ConcurrentCallsAgree) {
    const SpellOutFormatter formatter("en_US_POSIX");
    std::vector<std::string> expected;
    for (std::int64_t v = 0; v < 200; ++v) expected.push_back(*formatter.string(v * 37));
    std::vector<std::thread> threads;
    std::vector<int> mismatches(6, 0);
    for (int t = 0; t < 6; ++t)
        threads.emplace_back([&, t] {
            for (int round = 0; round < 20; ++round)
                for (std::int64_t v = 0; v < 200; ++v)
                    if (formatter.string(v * 37) != expected[static_cast<std::size_t>(v)]) ++mismatches[t];
        });
    for (auto& thread : threads) thread.join();
    for (int m : mismatches) EXPECT_EQ(m, 0);
}

TEST(SpellOutFormatter, OtherLocalesUseTheirOwnRules) {
    EXPECT_EQ(SpellOutFormatter("fr").string(21), std::string("vingt-et-un"));
    EXPECT_EQ(SpellOutFormatter("es").string(21), std::string("veintiuno"));
}
