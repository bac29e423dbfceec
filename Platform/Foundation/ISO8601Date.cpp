/*
 * Parses and writes ISO 8601 date-times by hand, with no locale or time zone library. parse walks
 * the text once with Scanner and checks field ranges only after the whole text has matched. It
 * then turns the civil date into days through daysFromCivil and adds the time of day, the fraction
 * and the offset. format works the other way: it takes whole milliseconds, splits them into days
 * and seconds of day with floor semantics, and uses civilFromDays to get back year, month and day.
 */
#include "Platform/Foundation/ISO8601Date.hpp"

#include <cmath>
#include <cstdint>
#include <cstdio>

namespace platform::ISO8601Date {

namespace {

// Days since 1970-01-01 of a proleptic Gregorian civil date.
std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d) {
    // Years are counted from March so that the leap day falls last. Example, 1970-01-01: year
    // 1969, era 4, year-of-era 369, day-of-year 306, day-of-era 135080, and 4*146097 + 135080 -
    // 719468 gives 0.
    y -= m <= 2;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

void civilFromDays(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
    // Shifts day 0 to 0000-03-01, the start of an era, then undoes daysFromCivil step by step. A
    // March-based month index of 10 or 11 is January or February of the following year.
    z += 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const auto doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    y = static_cast<std::int64_t>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp < 10 ? mp + 3 : mp - 9;
    y += m <= 2;
}

bool isLeap(std::int64_t y) {
    return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

unsigned daysInMonth(std::int64_t y, unsigned m) {
    static constexpr unsigned days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && isLeap(y) ? 29 : days[m - 1];
}

class Scanner {
public:
    explicit Scanner(std::string_view text) : text_(text) {}
    // Consumes exactly `count` ASCII digits or nothing. On a short or non-digit run the position
    // stays put, so an alternative such as 'T' then 't' can be tried.
    bool digits(std::size_t count, int& out) {
        if (pos_ + count > text_.size()) return false;
        int value = 0;
        for (std::size_t i = 0; i < count; ++i) {
            const char c = text_[pos_ + i];
            if (c < '0' || c > '9') return false;
            value = value * 10 + (c - '0');
        }
        pos_ += count;
        out = value;
        return true;
    }
    bool literal(char c) {
        if (pos_ < text_.size() && text_[pos_] == c) {
            ++pos_;
            return true;
        }
        return false;
    }
    bool atEnd() const { return pos_ == text_.size(); }
    char peek() const { return pos_ < text_.size() ? text_[pos_] : '\0'; }
    std::size_t pos() const { return pos_; }
    void advance() { ++pos_; }

private:
    std::string_view text_;
    std::size_t pos_ = 0;
};

}  // namespace

std::optional<Date> parse(std::string_view text) {
    Scanner s(text);
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    if (!s.digits(4, year) || !s.literal('-') || !s.digits(2, month) || !s.literal('-') || !s.digits(2, day)) {
        return std::nullopt;
    }
    if (!(s.literal('T') || s.literal('t')) || !s.digits(2, hour) || !s.literal(':') || !s.digits(2, minute) ||
        !s.literal(':') || !s.digits(2, second)) {
        return std::nullopt;
    }
    double fraction = 0;
    if (s.literal('.')) {
        double scale = 0.1;
        std::size_t count = 0;
        // Digits are read one at a time with no limit, each adding its weight, e.g. ".25" gives
        // 0.2 + 0.05.
        while (s.peek() >= '0' && s.peek() <= '9') {
            fraction += (s.peek() - '0') * scale;
            scale /= 10;
            s.advance();
            ++count;
        }
        if (count == 0) return std::nullopt;
    }
    int offsetSeconds = 0;
    if (s.literal('Z') || s.literal('z')) {
    } else if (s.peek() == '+' || s.peek() == '-') {
        const int sign = s.peek() == '-' ? -1 : 1;
        s.advance();
        int oh = 0, om = 0;
        if (!s.digits(2, oh)) return std::nullopt;
        // The colon is optional, so "+0200" and "+02:00" both give 7200 seconds.
        s.literal(':');
        if (!s.digits(2, om) || oh > 23 || om > 59) return std::nullopt;
        offsetSeconds = sign * (oh * 3600 + om * 60);
    } else {
        return std::nullopt;
    }
    if (!s.atEnd()) return std::nullopt;
    // daysInMonth makes "2023-02-29" fail while "2024-02-29" passes.
    if (month < 1 || month > 12 || day < 1 || static_cast<unsigned>(day) > daysInMonth(year, month) || hour > 23 ||
        minute > 59 || second > 59) {
        return std::nullopt;
    }
    const std::int64_t days = daysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
    const double unix =
        static_cast<double>(days * 86400 + hour * 3600 + minute * 60 + second - offsetSeconds) + fraction;
    return Date::fromTimeIntervalSince1970(unix);
}

bool isRepresentable(Date date) {
    const double unix = date.timeIntervalSince1970();
    // The 1e14-second bound keeps unix * 1000 near 1e17, well inside the int64 range that format
    // converts to.
    return std::isfinite(unix) && std::fabs(unix) <= 1e14;
}

std::string format(Date date) {
    if (!isRepresentable(date)) return "invalid date";
    const double unix = date.timeIntervalSince1970();
    // Whole milliseconds, so that the printed fraction never rounds up into "1000".
    const auto millis = static_cast<std::int64_t>(std::llround(unix * 1000));
    std::int64_t secs = millis / 1000;
    std::int64_t ms = millis % 1000;
    // C++ division truncates toward zero, so a negative remainder is moved up and the quotient
    // down by one unit. Example: -0.25 s is millis -250, giving secs -1 and ms 750, then rem 86399
    // and days -1, printed as 1969-12-31T23:59:59.750Z.
    if (ms < 0) {
        ms += 1000;
        secs -= 1;
    }
    std::int64_t days = secs / 86400;
    std::int64_t rem = secs % 86400;
    if (rem < 0) {
        rem += 86400;
        days -= 1;
    }
    std::int64_t y = 0;
    unsigned m = 0, d = 0;
    civilFromDays(days, y, m, d);
    char buf[64];
    if (ms == 0) {
        std::snprintf(buf, sizeof buf, "%04lld-%02u-%02uT%02lld:%02lld:%02lldZ", static_cast<long long>(y), m, d,
                      static_cast<long long>(rem / 3600), static_cast<long long>(rem / 60 % 60),
                      static_cast<long long>(rem % 60));
    } else {
        std::snprintf(buf, sizeof buf, "%04lld-%02u-%02uT%02lld:%02lld:%02lld.%03lldZ", static_cast<long long>(y), m, d,
                      static_cast<long long>(rem / 3600), static_cast<long long>(rem / 60 % 60),
                      static_cast<long long>(rem % 60), static_cast<long long>(ms));
    }
    return buf;
}

}  // namespace platform::ISO8601Date
