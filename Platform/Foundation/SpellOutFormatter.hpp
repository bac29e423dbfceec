#pragma once
// Numbers written out in words by the rules of a locale (the platform's number formatter in its
// spell-out style), on ICU's rule-based number format.
//
// In "en_US_POSIX": 21 is "twenty-one", 105 "one hundred five" (no "and"), -5 "minus five", 90
// "ninety". The English rules write magnitudes from 10^18 on as grouped digits
// ("9,223,372,036,854,775,807"), as the platform does.
//
// One formatter may be used from any number of threads at once: an ICU formatter is not safe for
// that, so each call borrows a private copy from a small pool (made by cloning on first need), and
// the lock is held only to take or return one.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

class SpellOutFormatter {
public:
    // Throws PlatformError (Cocoa domain, formatting error) when ICU has no spell-out rules to
    // build for the locale.
    explicit SpellOutFormatter(std::string_view localeIdentifier);
    ~SpellOutFormatter();
    SpellOutFormatter(const SpellOutFormatter&) = delete;
    SpellOutFormatter& operator=(const SpellOutFormatter&) = delete;

    // The words of `value`, nullopt when formatting fails.
    std::optional<std::string> string(std::int64_t value) const;

private:
    struct Pool;
    std::unique_ptr<Pool> pool_;
};

}  // namespace platform
