/*
 * Tables of input and expected output for normalize, which rewrites numbers inside text as Chinese
 * readings. The cases cover dates, clock times, currency, percentages, fractions, decimals,
 * grouped integers and over-long digit strings. A final test checks that concurrent first calls
 * all agree.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "Sonaric/TTS/G2P/Mandarin/MandarinNumberNormalizer.hpp"

namespace {

using sonaric::MandarinNumberNormalizer::normalize;
using Cases = std::vector<std::pair<std::string, std::string>>;

void expectAll(const Cases& cases) {
    for (const auto& [input, expected] : cases) {
        // Each failure is tagged with its input, and every case still runs after one fails.
        SCOPED_TRACE(input);
        EXPECT_EQ(normalize(input), expected);
    }
}

TEST(MandarinNumberNormalizer, Dates) {
    // Four-digit years are read digit by digit, 号 becomes 日, and -, / or a mix of the two separate
    // the parts. A two-digit year such as 24 is read as an ordinary number.
    expectAll({
        {"2024年3月5日", "二零二四年三月五日"},
        {"2024年3月5号", "二零二四年三月五日"},
        {"2024-03-05", "二零二四年三月五日"},
        {"2024/3/5", "二零二四年三月五日"},
        {"2024-3/5", "二零二四年三月五日"},
        {"2024年3月", "二零二四年三月"},
        {"1990年代", "一九九零年代"},
        {"24年", "二十四年"},
        // Without a word boundary after the day the date pass does not apply; only
        // the integer pass reads each number.
        {"2024-03-05x", "二千零二十四-三-五x"},
        {"\u0662\u0660\u0662\u0664年", "二零二四年"},  // Arabic-Indic digits are read by their value
    });
}

TEST(MandarinNumberNormalizer, ClockTimes) {
    // Fields are not range-checked: 25:99 is still read as hours and minutes, and leading zeros
    // drop, as in 00:05.
    expectAll({
        {"12:30", "十二点三十分"},
        {"00:05", "零点五分"},
        {"8:05:09", "八点五分九秒"},
        {"25:99", "二十五点九十九分"},
    });
}

TEST(MandarinNumberNormalizer, MoneyPercentagesAndFractions) {
    expectAll({
        {"¥100", "一百元"},
        {"￥100", "一百元"},
        {"$9.99", "九点九九美元"},
        {"€0.5", "零点五欧元"},
        {"£20", "二十英镑"},
        {"50%", "百分之五十"},
        {"12.5%", "百分之十二点五"},
        {"3/4", "四分之三"},
        {"¥3.00", "三元"},
    });
}

TEST(MandarinNumberNormalizer, DecimalsAndIntegers) {
    // Trailing fractional zeros are dropped (3.10, 3.00), runs of inner zeros collapse to one 零,
    // leading zeros vanish, and 10 reads as 十 without 一.
    expectAll({
        {"3.14", "三点一四"},
        {"3.10", "三点一"},
        {"3.00", "三"},
        {"0", "零"},
        {"10", "十"},
        {"15", "十五"},
        {"110", "一百一十"},
        {"105", "一百零五"},
        {"1005", "一千零五"},
        {"1015", "一千零一十五"},
        {"10000", "一万"},
        {"10001", "一万零一"},
        {"100010", "十万零一十"},
        {"150000", "十五万"},
        {"20000000", "二千万"},
        {"1000000000000", "一兆"},
        {"0042", "四十二"},
        {"-5", "-五"},
        {"有3个人", "有三个人"},
        {"没有数字", "没有数字"},
        {"", ""},
    });
}

TEST(MandarinNumberNormalizer, LongNumbers) {
    std::string sixteenZeros;
    for (int k = 0; k < 16; ++k) sixteenZeros += "零";
    // Up to 16 digits are grouped with 万, 亿 and 兆. Longer values that still fit in 64 bits are
    // read digit by digit, and anything larger stays as written. A lone Arabic-Indic digit is also
    // left as written, but one with a decimal part is read.
    expectAll({
        {"9999999999999999", "九千九百九十九兆九千九百九十九亿九千九百九十九万九千九百九十九"},
        {"10000000000000000", "一" + sixteenZeros},
        {"9223372036854775807", "九二二三三七二零三六八五四七七五八零七"},
        // Beyond 64 bits, or not ASCII digits: left as written.
        {"9223372036854775808", "9223372036854775808"},
        {"123456789012345678901234", "123456789012345678901234"},
        {"\u0663", "\u0663"},
        {"\u0663.5", "三点五"},
    });
}

TEST(MandarinNumberNormalizer, SafeUnderConcurrentFirstUse) {
    std::vector<std::thread> threads;
    std::vector<std::string> results(6);
    for (std::size_t k = 0; k < results.size(); ++k)
        threads.emplace_back([&, k] { results[k] = normalize("2024年3月5日12:30花了$9.99"); });
    for (auto& thread : threads) thread.join();
    for (const auto& result : results) EXPECT_EQ(result, "二零二四年三月五日十二点三十分花了九点九九美元");
}

}  // namespace
