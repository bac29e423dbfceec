/*
 * Formats and parses HTTP dates through one ICU SimpleDateFormat per thread, which formatter
 * builds lazily with the fixed pattern, locale and GMT zone. format and parse each convert between
 * Date's seconds and ICU's milliseconds since 1970.
 */
#include "Platform/Foundation/HTTPDate.hpp"

#include <unicode/locid.h>
#include <unicode/smpdtfmt.h>
#include <unicode/timezone.h>
#include <unicode/unistr.h>

#include <cmath>
#include <memory>

#include "Platform/Foundation/PlatformError.hpp"

namespace platform::HTTPDate {

namespace {

// ICU formatters are not thread-safe: each thread keeps its own, built once.
icu::SimpleDateFormat& formatter() {
    // If this lambda throws, the thread_local stays uninitialized, and the next call on the same
    // thread tries to build it again.
    thread_local std::unique_ptr<icu::SimpleDateFormat> instance = [] {
        UErrorCode status = U_ZERO_ERROR;
        auto f = std::make_unique<icu::SimpleDateFormat>(icu::UnicodeString(u"EEE, dd MMM yyyy HH:mm:ss zzz"),
                                                         icu::Locale("en_US_POSIX"), status);
        if (U_FAILURE(status))
            throw PlatformError(std::string(ErrorDomain::cocoa), CocoaErrorCode::formatting,
                                std::string("The HTTP date formatter could not be built: ") + u_errorName(status));
        f->adoptTimeZone(icu::TimeZone::createTimeZone(icu::UnicodeString(u"GMT")));
        f->setLenient(false);
        return f;
    }();
    return *instance;
}

}  // namespace

std::string format(Date date) {
    // Flooring drops the fraction before the seconds become milliseconds, e.g. 1.9 s is formatted
    // as 1000 ms.
    const double seconds = std::floor(date.timeIntervalSince1970());
    icu::UnicodeString text;
    formatter().format(seconds * 1000.0, text);
    std::string out;
    text.toUTF8String(out);
    return out;
}

std::optional<Date> parse(std::string_view text) {
    if (text.empty() || text.size() > 256) return std::nullopt;
    const icu::UnicodeString source =
        icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    icu::ParsePosition position(0);
    const UDate millis = formatter().parse(source, position);
    // ICU sets an error index when the parse fails. A parse that stops early, as on a trailing
    // space, is rejected too.
    if (position.getErrorIndex() >= 0 || position.getIndex() != source.length()) return std::nullopt;
    return Date::fromTimeIntervalSince1970(millis / 1000.0);
}

}  // namespace platform::HTTPDate
