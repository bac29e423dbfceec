// UUIDs, dates and clocks, HTTP and ISO 8601 dates and process information.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <set>
#include <thread>
#include <vector>

#include "FoundationTestSupport.hpp"
#include "Platform/Foundation/Clocks.hpp"
#include "Platform/Foundation/Date.hpp"
#include "Platform/Foundation/HTTPDate.hpp"
#include "Platform/Foundation/ISO8601Date.hpp"
#include "Platform/Foundation/ProcessInfo.hpp"
#include "Platform/Foundation/UUID.hpp"
#include "tests/Support/ChildProgram/ChildProcess.hpp"

using namespace platform;
using foundation_test::ScopedEnvironment;

// Across 200 UUIDs, the text must be 36 characters of upper-case hex with hyphens at 8, 13, 18 and
// 23, no text may repeat, and parsing the text must give back an equal UUID.
TEST(UUID, RandomVersion4InUpperCaseText) {
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        const UUID uuid;
        const std::string text = uuid.uuidString();
        ASSERT_EQ(text.size(), 36u);
        for (std::size_t k = 0; k < text.size(); ++k) {
            if (k == 8 || k == 13 || k == 18 || k == 23) {
                EXPECT_EQ(text[k], '-');
            } else {
                EXPECT_TRUE((text[k] >= '0' && text[k] <= '9') || (text[k] >= 'A' && text[k] <= 'F')) << text;
            }
        }
        EXPECT_EQ(text[14], '4') << text;                                          // version
        EXPECT_NE(std::string("89AB").find(text[19]), std::string::npos) << text;  // variant
        EXPECT_TRUE(seen.insert(text).second);
        EXPECT_EQ(UUID::fromString(text), uuid);
    }
}

// A forked child makes one UUID and sends its bytes through a pipe. Neither the parent's next UUID
// nor the one made before the fork may equal it.
TEST(UUID, AForkedChildAndItsParentNeverShareIdentifiers) {
    const UUID warm;  // the parent's pool holds unused randomness now
    int pipeEnds[2];
    ASSERT_EQ(::pipe(pipeEnds), 0);
    const pid_t child = testsupport::startProcess([&] {
        const auto bytes = UUID().bytes();
        // The child leaves through _exit with a status that tells whether the whole write went
        // through.
        const bool written = ::write(pipeEnds[1], bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
        ::_exit(written ? 0 : 1);
    });
    ASSERT_GE(child, 0);
    UUID::Bytes fromChild{};
    // read blocks until the child has written, and the check demands the full byte count.
    ASSERT_EQ(::read(pipeEnds[0], fromChild.data(), fromChild.size()), static_cast<ssize_t>(fromChild.size()));
    ::close(pipeEnds[0]);
    ::close(pipeEnds[1]);
    // The child is reaped, but its status is not checked.
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_NE(UUID().bytes(), fromChild);
    EXPECT_NE(warm.bytes(), fromChild);
}

TEST(UUID, ParsesEitherCaseAndRejectsOtherText) {
    // Lower-case input parses and prints back in upper case, and both spellings must hash alike
    // since they parse to equal UUIDs.
    const auto uuid = UUID::fromString("e621e1f8-c36c-495a-93fc-0c247a3e6e5f");
    ASSERT_TRUE(uuid.has_value());
    EXPECT_EQ(uuid->uuidString(), "E621E1F8-C36C-495A-93FC-0C247A3E6E5F");
    EXPECT_EQ(uuid->bytes()[0], 0xE6);
    // The rejected texts are empty, missing hyphens, containing a non-hex G, wrapped in braces,
    // and with one hyphen moved and an extra digit added.
    for (const char* bad : {"", "E621E1F8C36C495A93FC0C247A3E6E5F", "E621E1F8-C36C-495A-93FC-0C247A3E6E5G",
                            "{E621E1F8-C36C-495A-93FC-0C247A3E6E5F}", "E621E1F8-C36C-495A93FC-0C247A3E6E5F0"})
        EXPECT_FALSE(UUID::fromString(bad).has_value()) << bad;
    EXPECT_EQ(std::hash<UUID>()(*uuid), std::hash<UUID>()(*UUID::fromString("E621E1F8-C36C-495A-93FC-0C247A3E6E5F")));
}

TEST(UUID, OnlyTheHyphenatedFormIsAccepted) {
    for (const char* bad : {"", "6F1C2A571B7E4C0B9E553D2C4B1A9E10", "6F1C2A57-1B7E-4C0B-9E55-3D2C4B1A9E1",
                            "6F1C2A57-1B7E-4C0B-9E55-3D2C4B1A9E1G", "6F1C2A57_1B7E-4C0B-9E55-3D2C4B1A9E10"}) {
        EXPECT_FALSE(UUID::fromString(bad)) << bad;
    }
    const UUID random;
    EXPECT_EQ(UUID::fromString(random.uuidString()), random);
    EXPECT_EQ(random.uuidString()[14], '4');
}

// secondsBetween turns the difference of two time points into seconds as a double, so 1500 ms
// gives 1.5.
TEST(Clocks, MonotonicClocksAndBootTime) {
    const auto suspending = SuspendingClock::now();
    const auto continuous = ContinuousClock::now();
    // Boot time includes every suspend, so it is never behind monotonic uptime.
    EXPECT_GE(continuous.time_since_epoch().count(), suspending.time_since_epoch().count());
    EXPECT_LE(SuspendingClock::now() - suspending, std::chrono::hours(1));
    EXPECT_GE(SuspendingClock::now(), suspending);
    EXPECT_GE(ContinuousClock::now(), continuous);
    EXPECT_GT(uptimeNanoseconds(), 0u);
    EXPECT_DOUBLE_EQ(secondsBetween<SuspendingClock>(suspending, suspending + std::chrono::milliseconds(1500)), 1.5);
}

TEST(Clocks, ContinuousClockRunsAtLeastAsFarAsTheSuspendingClock) {
    // Boot time includes every suspension, so it never trails the monotonic clock.
    const auto monotonic = SuspendingClock::now().time_since_epoch();
    const auto boot = ContinuousClock::now().time_since_epoch();
    EXPECT_GE(boot + std::chrono::milliseconds(1), monotonic);
    auto previous = ContinuousClock::now();
    // 1000 reads in a row must never go backwards.
    for (int i = 0; i < 1000; ++i) {
        auto now = ContinuousClock::now();
        EXPECT_GE(now, previous);
        previous = now;
    }
}

TEST(Date, ReferenceDateAndArithmetic) {
    // 978307200 seconds after 1970 is the reference date, so 100.5 seconds after the reference is
    // 978307300.5 seconds after 1970.
    EXPECT_EQ(Date::fromTimeIntervalSince1970(978307200).timeIntervalSinceReferenceDate(), 0.0);
    const Date d = Date::fromTimeIntervalSinceReferenceDate(100.5);
    EXPECT_EQ(d.timeIntervalSince1970(), 978307300.5);
    EXPECT_EQ(d.addingTimeInterval(-0.5).timeIntervalSince(d), -0.5);
    EXPECT_LT(d, d.addingTimeInterval(1));
    const double wall = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    // Date::now must lie within 5 seconds of system_clock.
    EXPECT_NEAR(Date::now().timeIntervalSince1970(), wall, 5.0);
}

namespace {
// The instant `seconds` after 2001-01-01T00:00:00Z.
Date sinceReference(double seconds) {
    return Date::fromTimeIntervalSinceReferenceDate(seconds);
}
}  // namespace

TEST(ISO8601Date, ReferenceDateIsTheStartOf2001) {
    EXPECT_EQ(ISO8601Date::parse("2001-01-01T00:00:00Z"), sinceReference(0));
    EXPECT_EQ(Date::fromTimeIntervalSince1970(978307200).timeIntervalSinceReferenceDate(), 0);
    EXPECT_EQ(sinceReference(60).addingTimeInterval(-90).timeIntervalSince(sinceReference(0)), -30);
}

TEST(ISO8601Date, ParsesTheInternetForms) {
    struct Case {
        const char* text;
        double seconds;
    };
    // Offsets are subtracted to reach UTC: 11:00 at +02:00 and 04:30 at -0430 are both 09:00Z,
    // giving the same 770461200 seconds. One second before the reference gives -1.
    const Case cases[] = {
        {"2025-06-01T09:00:00Z", 770461200},
        {"2025-06-01T11:00:00+02:00", 770461200},
        {"2025-06-01T04:30:00-0430", 770461200},
        {"2025-06-01T09:00:00.250Z", 770461200.25},
        {"2000-12-31T23:59:59Z", -1},
        {"2024-02-29T00:00:00Z", 730857600},
    };
    for (const Case& c : cases) {
        const auto date = ISO8601Date::parse(c.text);
        ASSERT_TRUE(date) << c.text;
        EXPECT_DOUBLE_EQ(date->timeIntervalSinceReferenceDate(), c.seconds) << c.text;
    }
}

TEST(ISO8601Date, RejectsMalformedOrOutOfRangeInstants) {
    // The rejected texts are a date alone, no zone, month 13, February 29 in a non-leap year, hour
    // 24, minute 60, trailing text, a space in place of T, a dot with no digits, and an offset of
    // 25 hours.
    for (const char* text : {"", "2025-06-01", "2025-06-01T09:00:00", "2025-13-01T00:00:00Z", "2023-02-29T00:00:00Z",
                             "2025-06-01T24:00:00Z", "2025-06-01T09:60:00Z", "2025-06-01T09:00:00Zjunk",
                             "2025-06-01 09:00:00Z", "2025-06-01T09:00:00.Z", "2025-06-01T09:00:00+25:00"}) {
        EXPECT_FALSE(ISO8601Date::parse(text)) << text;
    }
}

TEST(ISO8601Date, FormatsUTCAndReadsBack) {
    EXPECT_EQ(ISO8601Date::format(sinceReference(770461200)), "2025-06-01T09:00:00Z");
    EXPECT_EQ(ISO8601Date::format(sinceReference(770461200.25)), "2025-06-01T09:00:00.250Z");
    // Negative intervals format before the reference. Fractions appear with three digits, and only
    // when present.
    EXPECT_EQ(ISO8601Date::format(sinceReference(-0.5)), "2000-12-31T23:59:59.500Z");
    EXPECT_EQ(ISO8601Date::parse(ISO8601Date::format(sinceReference(123456789))), sinceReference(123456789));
    // NaN formats as 'invalid date' rather than throwing.
    EXPECT_EQ(ISO8601Date::format(sinceReference(std::nan(""))), "invalid date");
}

TEST(HTTPDate, FormatsAndParsesTheImfFixdateForm) {
    const Date date = Date::fromTimeIntervalSince1970(784111777);
    EXPECT_EQ(HTTPDate::format(date), "Sun, 06 Nov 1994 08:49:37 GMT");
    // Fractions are dropped, not rounded, so 0.9 s later still prints the same second.
    EXPECT_EQ(HTTPDate::format(date.addingTimeInterval(0.9)), "Sun, 06 Nov 1994 08:49:37 GMT");
    EXPECT_EQ(HTTPDate::parse("Sun, 06 Nov 1994 08:49:37 GMT"), date);
    // 2147483648 is 2^31 seconds, past the last second a signed 32-bit count can hold.
    EXPECT_EQ(HTTPDate::format(Date::fromTimeIntervalSince1970(2147483648.0)), "Tue, 19 Jan 2038 03:14:08 GMT");
    EXPECT_EQ(HTTPDate::format(Date::fromTimeIntervalSince1970(0)), "Thu, 01 Jan 1970 00:00:00 GMT");
}

TEST(HTTPDate, RoundTrip) {
    // Steps of 7777777.25 seconds from -1e9 to 4e9 reach before 1970 and past 2^31. Parsing gives
    // the floored second, and reformatting gives identical text.
    for (double seconds = -1e9; seconds < 4e9; seconds += 7777777.25) {
        const Date date = Date::fromTimeIntervalSince1970(seconds);
        const std::string text = HTTPDate::format(date);
        const auto parsed = HTTPDate::parse(text);
        ASSERT_TRUE(parsed.has_value()) << text;
        EXPECT_EQ(parsed->timeIntervalSince1970(), std::floor(seconds)) << text;
        EXPECT_EQ(HTTPDate::format(*parsed), text);
    }
}

TEST(HTTPDate, RejectsOtherText) {
    // The rejected texts include trailing text, a missing zone, the RFC 850 and asctime forms, day
    // 32 and hour 25.
    for (const char* bad : {"", "120", "garbage", "Sun, 06 Nov 1994 08:49:37 GMT trailing", "Sun, 06 Nov 1994 08:49:37",
                            "Sunday, 06-Nov-94 08:49:37 GMT", "Sun Nov  6 08:49:37 1994",
                            "Sun, 32 Nov 1994 08:49:37 GMT", "Sun, 06 Nov 1994 25:49:37 GMT"})
        EXPECT_FALSE(HTTPDate::parse(bad).has_value()) << bad;
}

TEST(HTTPDate, OtherZonesAndThreads) {
    // An offset after GMT is applied, so 10:49:37 at GMT+02:00 is 08:49:37 GMT.
    EXPECT_EQ(HTTPDate::parse("Sun, 06 Nov 1994 10:49:37 GMT+02:00"), Date::fromTimeIntervalSince1970(784111777));
    std::vector<std::thread> threads;
    std::vector<int> good(4, 0);
    // Four threads each round-trip 100 distinct dates and count their successes in their own slot.
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 100; ++i) {
                const Date date = Date::fromTimeIntervalSince1970(1e9 + t * 1e6 + i * 3601);
                if (HTTPDate::parse(HTTPDate::format(date)) == date) ++good[t];
            }
        });
    for (auto& thread : threads) thread.join();
    for (int count : good) EXPECT_EQ(count, 100);
}

// environmentValue and environment read the live environment, so a setenv inside the block shows
// at once, and the variable must be gone after the block.
TEST(ProcessInfo, EnvironmentIsReadAtEachCall) {
    {
        ScopedEnvironment env("SONARIC_TEST_VARIABLE", "first");
        EXPECT_EQ(ProcessInfo::environmentValue("SONARIC_TEST_VARIABLE"), "first");
        setenv("SONARIC_TEST_VARIABLE", "second", 1);
        EXPECT_EQ(ProcessInfo::environmentValue("SONARIC_TEST_VARIABLE"), "second");
        EXPECT_EQ(ProcessInfo::environment().at("SONARIC_TEST_VARIABLE"), "second");
    }
    EXPECT_FALSE(ProcessInfo::environmentValue("SONARIC_TEST_VARIABLE").has_value());
    EXPECT_EQ(ProcessInfo::environment().count("SONARIC_TEST_VARIABLE"), 0u);
}

// With no override the version is 27.3.0. An override of one to three dot-separated numbers fills
// the missing parts with 0, and each malformed text in the list falls back to
// emulatedPlatformVersion.
TEST(ProcessInfo, EmulatedOperatingSystemVersionAndOverride) {
    {
        ScopedEnvironment env("SONARIC_PLATFORM_VERSION", std::nullopt);
        EXPECT_EQ(ProcessInfo::operatingSystemVersion(), (OperatingSystemVersion{27, 3, 0}));
        EXPECT_TRUE(ProcessInfo::isOperatingSystemAtLeast(27, 3, 0));
        EXPECT_TRUE(ProcessInfo::isOperatingSystemAtLeast(15));
        EXPECT_FALSE(ProcessInfo::isOperatingSystemAtLeast(27, 3, 1));
    }
    {
        ScopedEnvironment env("SONARIC_PLATFORM_VERSION", "14.6.0");
        EXPECT_EQ(ProcessInfo::operatingSystemVersion(), (OperatingSystemVersion{14, 6, 0}));
        EXPECT_TRUE(ProcessInfo::isOperatingSystemAtLeast(14, 6, 0));
        EXPECT_TRUE(ProcessInfo::isOperatingSystemAtLeast(14));
        EXPECT_FALSE(ProcessInfo::isOperatingSystemAtLeast(14, 6, 1));
        EXPECT_FALSE(ProcessInfo::isOperatingSystemAtLeast(15, 0, 0));
        // Read at each call: a change takes effect at once.
        setenv("SONARIC_PLATFORM_VERSION", "15.1", 1);
        EXPECT_EQ(ProcessInfo::operatingSystemVersion(), (OperatingSystemVersion{15, 1, 0}));
        setenv("SONARIC_PLATFORM_VERSION", "26", 1);
        EXPECT_EQ(ProcessInfo::operatingSystemVersion(), (OperatingSystemVersion{26, 0, 0}));
        for (const char* bad : {"", "abc", "14.x", "1.2.3.4", "-1", "14.", ".5", "14 .6", "99999999999"}) {
            setenv("SONARIC_PLATFORM_VERSION", bad, 1);
            EXPECT_EQ(ProcessInfo::operatingSystemVersion(), ProcessInfo::emulatedPlatformVersion) << bad;
        }
    }
}

TEST(ProcessInfo, HostFacts) {
    EXPECT_GE(ProcessInfo::processorCount(), 1);
    EXPECT_GE(ProcessInfo::activeProcessorCount(), 1);
    EXPECT_LE(ProcessInfo::activeProcessorCount(), ProcessInfo::processorCount());
    // Memory must exceed 64 MiB, and processName must equal the test binary's name,
    // FoundationTests.
    EXPECT_GT(ProcessInfo::physicalMemory(), 64u * 1024 * 1024);
    EXPECT_GT(ProcessInfo::systemUptime(), 0.0);
    EXPECT_EQ(ProcessInfo::processIdentifier(), getpid());
    EXPECT_EQ(ProcessInfo::processName(), "FoundationTests");
    EXPECT_NE(ProcessInfo::operatingSystemVersionString().find("Linux"), std::string::npos)
        << ProcessInfo::operatingSystemVersionString();
    EXPECT_FALSE(ProcessInfo::hostName().empty());
}
