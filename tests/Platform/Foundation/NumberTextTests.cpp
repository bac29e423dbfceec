/*
 * Pins the text forms that NumberText produces and accepts. These are shortest round-trip
 * descriptions of doubles and floats, JSON numbers that drop a trailing .0 and refuse non-finite
 * values, fixed-decimal rounding, printf-style formatting and its errors, strict parsing of
 * doubles and 64-bit integers, and 1024-based byte counts. Most tests are tables of inputs with
 * exact expected strings, checked row by row. A seeded sweep instead checks that description text
 * parses back to the identical value. Errors are checked through PlatformError's domain and code,
 * never through message text.
 */
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>

#include "Platform/Foundation/NumberText.hpp"
#include "Platform/Foundation/PlatformError.hpp"

using namespace platform;

namespace {

// One row of the double description table: the value and the exact text NumberText::description
// must return for it.
struct DoubleCase {
    double value;
    const char* text;
};
// Same as DoubleCase but holding a float, so the float overload of description is the one called.
struct FloatCase {
    float value;
    const char* text;
};

}  // namespace

// Exponents keep at least two digits, as C printf writes them (1e-05, 1e+16). -0.0 keeps its sign,
// while a negated NaN prints as plain nan, so NaN is the only value whose sign is dropped.
TEST(NumberText, DoubleDescription) {
    const DoubleCase cases[] = {
        {0.0, "0.0"},
        {-0.0, "-0.0"},
        {1.0, "1.0"},
        {3.0, "3.0"},
        {-1.5, "-1.5"},
        {2.5, "2.5"},
        {0.1, "0.1"},
        {100.0, "100.0"},
        {0.1 + 0.2, "0.30000000000000004"},
        {1.0 / 3.0, "0.3333333333333333"},
        {123456.789, "123456.789"},
        {16000.0, "16000.0"},
        {16777216.0, "16777216.0"},
        // The switch to exponential form below: 1e-4 is the smallest decimal magnitude.
        {1e-4, "0.0001"},
        {0.00012345, "0.00012345"},
        {9.9999e-5, "9.9999e-05"},
        {1e-5, "1e-05"},
        {1.2345e-5, "1.2345e-05"},
        {-1e-5, "-1e-05"},
        // ... and above: integers below 2^53 print in decimal.
        {1e15, "1000000000000000.0"},
        {9007199254740991.0, "9007199254740991.0"},
        {9007199254740992.0, "9.007199254740992e+15"},
        {9007199254740994.0, "9.007199254740994e+15"},
        {1e16, "1e+16"},
        {-1e16, "-1e+16"},
        {1.5e300, "1.5e+300"},
        {1e100, "1e+100"},
        // Extremes.
        {DBL_MAX, "1.7976931348623157e+308"},
        {-DBL_MAX, "-1.7976931348623157e+308"},
        {DBL_MIN, "2.2250738585072014e-308"},
        {std::numeric_limits<double>::denorm_min(), "5e-324"},
        {std::numeric_limits<double>::infinity(), "inf"},
        {-std::numeric_limits<double>::infinity(), "-inf"},
        {std::numeric_limits<double>::quiet_NaN(), "nan"},
        {-std::numeric_limits<double>::quiet_NaN(), "nan"},
    };
    // Streaming c.text tags each failure with the row it came from.
    for (const auto& c : cases) EXPECT_EQ(NumberText::description(c.value), c.text) << c.text;
}

// The small-magnitude threshold stays at 1e-4 as for double. At 2^24 = 16777216 consecutive floats
// are 2 apart, and from there the text is exponential, so 16777218 prints as 1.6777218e+07.
TEST(NumberText, FloatDescription) {
    const FloatCase cases[] = {
        {0.0f, "0.0"},
        {-0.0f, "-0.0"},
        {1.0f, "1.0"},
        {100.0f, "100.0"},
        // Shortest digits of the float itself, not of its double widening (0.10000000149011612).
        {0.1f, "0.1"},
        {1.0f / 3.0f, "0.33333334"},
        {0.9999845f, "0.9999845"},
        {23.382761f, "23.382761"},
        {1e-4f, "0.0001"},
        {1e-5f, "1e-05"},
        {5.9604645e-08f, "5.9604645e-08"},
        {1e7f, "10000000.0"},
        // Float switches to exponential form at 2^24, far below Double.
        {16777215.0f, "16777215.0"},
        {16777216.0f, "1.6777216e+07"},
        {16777218.0f, "1.6777218e+07"},
        {1e8f, "1e+08"},
        {-1e8f, "-1e+08"},
        {FLT_MAX, "3.4028235e+38"},
        {FLT_MIN, "1.1754944e-38"},
        {std::numeric_limits<float>::denorm_min(), "1e-45"},
        {std::numeric_limits<float>::infinity(), "inf"},
        {-std::numeric_limits<float>::infinity(), "-inf"},
        {std::numeric_limits<float>::quiet_NaN(), "nan"},
    };
    for (const auto& c : cases) EXPECT_EQ(NumberText::description(c.value), c.text) << c.text;
}

TEST(NumberText, DescriptionReadsBackToTheSameValue) {
    // A sweep over magnitudes and awkward mantissas: the text must parse back bit for bit.
    std::uint64_t state = 0x9E3779B97F4A7C15ull;
    // Each of the 20000 rounds tests one double and one float.
    for (int i = 0; i < 20000; ++i) {
        // A xorshift step gives a fixed pseudo-random sequence, so any failing value recurs on
        // every run, and the failure message shows its text.
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        double d;
        std::uint64_t bits = state & 0x7FEFFFFFFFFFFFFFull;  // finite
        // memcpy reinterprets the masked bits as a double without a pointer cast. EXPECT_EQ then
        // compares exactly, so losing a single last digit fails the test.
        std::memcpy(&d, &bits, sizeof d);
        auto parsed = NumberText::parseDouble(NumberText::description(d));
        ASSERT_TRUE(parsed.has_value()) << NumberText::description(d);
        EXPECT_EQ(*parsed, d) << NumberText::description(d);
        float f;
        // The float takes the high 32 bits of the same state, and its mask keeps the value finite
        // just as the double's does.
        auto fbits = static_cast<std::uint32_t>(state >> 32) & 0x7F7FFFFFu;
        std::memcpy(&f, &fbits, sizeof f);
        auto parsedFloat = NumberText::parseFloat(NumberText::description(f));
        ASSERT_TRUE(parsedFloat.has_value()) << NumberText::description(f);
        EXPECT_EQ(*parsedFloat, f) << NumberText::description(f);
    }
}

// jsonNumber drops the .0 of integral values (1.0 gives 1, 14401.0 gives 14401) but keeps -0 and
// the exponent forms of description. The float overloads follow float digits, so 0.1f gives 0.1.
TEST(NumberText, JsonNumbers) {
    EXPECT_EQ(NumberText::jsonNumber(1.0), "1");
    EXPECT_EQ(NumberText::jsonNumber(100.0), "100");
    EXPECT_EQ(NumberText::jsonNumber(0.1), "0.1");
    EXPECT_EQ(NumberText::jsonNumber(-0.0), "-0");
    EXPECT_EQ(NumberText::jsonNumber(12.5), "12.5");
    EXPECT_EQ(NumberText::jsonNumber(1e-5), "1e-05");
    EXPECT_EQ(NumberText::jsonNumber(1e16), "1e+16");
    EXPECT_EQ(NumberText::jsonNumber(14401.0), "14401");
    EXPECT_EQ(NumberText::jsonNumber(0.1f), "0.1");
    EXPECT_EQ(NumberText::jsonNumber(1e8f), "1e+08");
    EXPECT_EQ(NumberText::jsonNumber(3.0f), "3");
}

// Each row checks description and jsonNumber side by side, so the only allowed difference is the
// trailing .0 on integral values: 1500 gives 1500.0 and 1500.
TEST(NumberText, JsonNumberIsTheDescriptionWithoutAPointZero) {
    struct Case {
        double value;
        const char* description;
        const char* number;
    };
    const Case cases[] = {
        {1500, "1500.0", "1500"},
        {125.2, "125.2", "125.2"},
        {0.1, "0.1", "0.1"},
        {0.0001, "0.0001", "0.0001"},
        {1e-05, "1e-05", "1e-05"},
        {-2.5, "-2.5", "-2.5"},
        {0, "0.0", "0"},
        {3.0, "3.0", "3"},
        {1.5e300, "1.5e+300", "1.5e+300"},
        {770461800, "770461800.0", "770461800"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(NumberText::description(c.value), c.description);
        EXPECT_EQ(NumberText::jsonNumber(c.value), c.number);
    }
    // description still writes nan and -inf, the very forms jsonNumber refuses in the next test.
    EXPECT_EQ(NumberText::description(std::nan("")), "nan");
    EXPECT_EQ(NumberText::description(-std::numeric_limits<double>::infinity()), "-inf");
}

// Each non-finite value must throw PlatformError with code coderInvalidValue and an attached
// underlying error. Reaching ADD_FAILURE means the call returned a string instead.
TEST(NumberText, JsonRefusesNonFiniteValues) {
    for (double value : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                         -std::numeric_limits<double>::infinity()}) {
        try {
            NumberText::jsonNumber(value);
            ADD_FAILURE() << "no error for " << value;
        } catch (const PlatformError& e) {
            EXPECT_TRUE(e.is(ErrorDomain::cocoa, CocoaErrorCode::coderInvalidValue));
            EXPECT_NE(e.underlying(), nullptr);
        }
    }
    // The float overload refuses NaN as well.
    EXPECT_THROW(NumberText::jsonNumber(std::numeric_limits<float>::quiet_NaN()), PlatformError);
}

// Besides the tie rule, -0.04 at one decimal rounds to a zero that keeps its minus sign. 1e20
// prints every integer digit with no exponential form, and non-finite values ignore the decimals
// count.
TEST(NumberText, Fixed) {
    struct Case {
        double value;
        int decimals;
        const char* text;
    };
    const Case cases[] = {
        {3.14159, 2, "3.14"},
        {0.0, 3, "0.000"},
        {2.0, 1, "2.0"},
        // The exact binary value is rounded: 0.125 is a tie and goes to even; 1.005 and 2.675 lie below.
        {0.125, 2, "0.12"},
        {0.375, 2, "0.38"},
        {1.005, 2, "1.00"},
        {2.675, 2, "2.67"},
        {2.5, 0, "2"},
        {3.5, 0, "4"},
        {-0.04, 1, "-0.0"},
        {-0.0, 2, "-0.00"},
        {1e20, 2, "100000000000000000000.00"},
        {12.3456, 4, "12.3456"},
        {std::numeric_limits<double>::quiet_NaN(), 2, "nan"},
        {-std::numeric_limits<double>::quiet_NaN(), 2, "nan"},
        {std::numeric_limits<double>::infinity(), 1, "inf"},
        {-std::numeric_limits<double>::infinity(), 1, "-inf"},
    };
    for (const auto& c : cases) EXPECT_EQ(NumberText::fixed(c.value, c.decimals), c.text) << c.text;
}

// stringFormat accepts printf conversions with flags, widths, precisions, * arguments and
// positional n$ references, plus %@ for strings. %s and %@ take both C strings and std::string.
TEST(NumberText, StringFormatForms) {
    using NumberText::stringFormat;
    EXPECT_EQ(stringFormat("%.1f%%", 12.345), "12.3%");
    EXPECT_EQ(stringFormat("%.3fs", 0.0005), "0.001s");
    EXPECT_EQ(stringFormat("%.0f ms", 12.5), "12 ms");
    EXPECT_EQ(stringFormat("%.2f", 1.0f), "1.00");
    EXPECT_EQ(stringFormat("%02x", 10), "0a");
    // The unsigned char 0xAB promotes to 171, which prints as ab rather than a sign-extended
    // value.
    EXPECT_EQ(stringFormat("%02x", static_cast<unsigned char>(0xAB)), "ab");
    EXPECT_EQ(stringFormat("<0x%02X>", 5), "<0x05>");
    EXPECT_EQ(stringFormat("%02X", 255), "FF");
    EXPECT_EQ(stringFormat("%s and %@", "one", std::string("two")), "one and two");
    EXPECT_EQ(stringFormat("%s", "h\u00E9"), "h\u00E9");
    EXPECT_EQ(stringFormat("%5.2f|%-6s|%6s", 3.14159, "ab", "cd"), " 3.14|ab    |    cd");
    EXPECT_EQ(stringFormat("%+d %05d % d", 5, -42, 7), "+5 -0042  7");
    EXPECT_EQ(stringFormat("%08.3f", -3.14159), "-003.142");
    EXPECT_EQ(stringFormat("%.3e", 12345.678), "1.235e+04");
    EXPECT_EQ(stringFormat("%g %g %G", 0.0001, 1e-5, 1e20), "0.0001 1e-05 1E+20");
    EXPECT_EQ(stringFormat("%#x %#o %#.0f %#g", 255, 8, 3.0, 1.0), "0xff 010 3. 1.00000");
    EXPECT_EQ(stringFormat("%a", 1.0), "0x1p+0");
    // Each * consumes an int argument before its value: width 5 for 42, left-aligned width 4 for
    // 7, and precision 1 for 2.25. That last one is a tie and rounds to even, giving 2.2.
    EXPECT_EQ(stringFormat("%*d|%-*d|%.*f", 5, 42, 4, 7, 1, 2.25), "   42|7   |2.2");
    // Positional references reorder the arguments, so %2$@ takes b first.
    EXPECT_EQ(stringFormat("%2$@ %1$@", "a", "b"), "b a");
    EXPECT_EQ(stringFormat("%c%c", 'O', 75), "OK");
    // Non-finite values pad with spaces even under the 0 flag, so %05.1f of inf gives two spaces
    // before inf.
    EXPECT_EQ(stringFormat("%5.1f|%-5.1f|%05.1f", std::numeric_limits<double>::quiet_NaN(),
                           -std::numeric_limits<double>::infinity(), std::numeric_limits<double>::infinity()),
              "  nan|-inf |  inf");
    EXPECT_EQ(stringFormat("no conversions"), "no conversions");
}

// Each integer argument is converted to the C type named by its length modifier before printing.
// Plain %d takes 32 bits, so the int64 3000000000 wraps to 3000000000 - 2^32 = -1294967296, and
// %hhd of 255 keeps 8 bits and gives -1.
TEST(NumberText, StringFormatReadsIntegersAtTheirCWidth) {
    using NumberText::stringFormat;
    EXPECT_EQ(stringFormat("%x", -1), "ffffffff");
    EXPECT_EQ(stringFormat("%lx", std::int64_t{-1}), "ffffffffffffffff");
    EXPECT_EQ(stringFormat("%d", std::int64_t{3000000000}), "-1294967296");
    EXPECT_EQ(stringFormat("%ld", std::int64_t{3000000000}), "3000000000");
    EXPECT_EQ(stringFormat("%lld", INT64_MIN), "-9223372036854775808");
    EXPECT_EQ(stringFormat("%llu", UINT64_MAX), "18446744073709551615");
    EXPECT_EQ(stringFormat("%hhd", 255), "-1");
    // %u reads -1 as 2^32 - 1 = 4294967295.
    EXPECT_EQ(stringFormat("%u", -1), "4294967295");
}

// Each bad format must throw PlatformError with code formatting. The cases are a missing argument,
// an argument type that does not fit the conversion, %n, a lone trailing %, and a position past
// the argument count.
TEST(NumberText, StringFormatRejectsBadFormats) {
    using NumberText::stringFormat;
    // A generic lambda takes any callable, so one helper checks every case; e.what() shows the
    // error text when the code differs.
    auto expectFormattingError = [](auto&& call) {
        try {
            call();
            ADD_FAILURE() << "no error";
        } catch (const PlatformError& e) {
            EXPECT_TRUE(e.is(ErrorDomain::cocoa, CocoaErrorCode::formatting)) << e.what();
        }
    };
    expectFormattingError([] { stringFormat("%d"); });
    expectFormattingError([] { stringFormat("%d", "text"); });
    expectFormattingError([] { stringFormat("%s", 3); });
    expectFormattingError([] { stringFormat("%n", 3); });
    expectFormattingError([] { stringFormat("50%"); });
    expectFormattingError([] { stringFormat("%3$@", "a"); });
    expectFormattingError([] { stringFormat("%.2f", "x"); });
}

// The whole string must be the number, so ' 1' and '1 ' fail. Out-of-range doubles saturate to
// infinity or underflow to zero instead of failing. Hex floats, a leading dot, Infinity and nan
// are accepted.
TEST(NumberText, Parsing) {
    EXPECT_EQ(NumberText::parseDouble("1.5"), 1.5);
    EXPECT_EQ(NumberText::parseDouble("+2"), 2.0);
    EXPECT_EQ(NumberText::parseDouble("1e-05"), 1e-5);
    EXPECT_EQ(NumberText::parseDouble("0x1p-3"), 0.125);
    EXPECT_EQ(NumberText::parseDouble(".5"), 0.5);
    EXPECT_TRUE(std::signbit(*NumberText::parseDouble("-0")));
    EXPECT_EQ(NumberText::parseDouble("1e400"), std::numeric_limits<double>::infinity());
    EXPECT_EQ(NumberText::parseDouble("-1e400"), -std::numeric_limits<double>::infinity());
    EXPECT_EQ(NumberText::parseDouble("1e-400"), 0.0);
    EXPECT_EQ(NumberText::parseDouble("-Infinity"), -std::numeric_limits<double>::infinity());
    EXPECT_TRUE(std::isnan(*NumberText::parseDouble("nan")));
    EXPECT_EQ(NumberText::parseFloat("0.1"), 0.1f);
    EXPECT_EQ(NumberText::parseFloat("1e39"), std::numeric_limits<float>::infinity());
    for (const char* bad : {"", " 1", "1 ", "abc", "1e", "--1", "+-1", "1,5", "0x", "+"})
        EXPECT_FALSE(NumberText::parseDouble(bad).has_value()) << bad;

    // parseInt covers the full int64 range and fails, rather than saturating, one past either end.
    // It reads decimal only, so 1.0 and 0x10 fail.
    EXPECT_EQ(NumberText::parseInt("42"), 42);
    EXPECT_EQ(NumberText::parseInt("+7"), 7);
    EXPECT_EQ(NumberText::parseInt("-9223372036854775808"), INT64_MIN);
    EXPECT_EQ(NumberText::parseInt("9223372036854775807"), INT64_MAX);
    for (const char* bad : {"", "-", " 7", "7a", "9223372036854775808", "-9223372036854775809", "1.0", "0x10"})
        EXPECT_FALSE(NumberText::parseInt(bad).has_value()) << bad;
}

// Units are 1024-based, and digits below 1 KB are grouped with commas; 0 gives Zero KB. Shown
// precision grows with the unit: KB is whole (1536 gives 2 KB, and 1024*1024-1 rounds up to 1 MB),
// MB shows 1.5 and GB shows 16.25. UINT64_MAX, just under 2^64 = 16 * 2^60, prints as 16 EB.
TEST(NumberText, ByteCountInBinaryStyle) {
    struct Case {
        std::uint64_t bytes;
        const char* text;
    };
    const Case cases[] = {
        {0, "Zero KB"},
        {1, "1 byte"},
        {512, "512 bytes"},
        {1023, "1,023 bytes"},
        {1024, "1 KB"},
        {1536, "2 KB"},
        {1023 * 1024, "1,023 KB"},
        {1024 * 1024 - 1, "1 MB"},
        {3 * 1024 * 1024 / 2, "1.5 MB"},
        {24ull << 30, "24 GB"},
        {(16ull << 30) + (1ull << 28), "16.25 GB"},
        {5ull << 40, "5 TB"},
        {UINT64_MAX, "16 EB"},
    };
    for (const auto& c : cases) EXPECT_EQ(NumberText::byteCount(c.bytes), c.text) << c.bytes;
}
