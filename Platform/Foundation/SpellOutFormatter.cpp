/*
 * Builds one ICU spell-out formatter for the locale as a prototype and formats through clones of
 * it held in a pool. string() takes an idle clone, or clones the prototype when none is idle,
 * formats the 64-bit value, hands the clone back and converts ICU's UTF-16 result to UTF-8. The
 * mutex guards only the idle list, so formatting itself runs unlocked. Idle clones are never freed
 * before the formatter is destroyed, so the pool ends up as large as the most calls that were ever
 * in flight at once.
 */
#include "Platform/Foundation/SpellOutFormatter.hpp"

#include <unicode/locid.h>
#include <unicode/rbnf.h>

#include <mutex>
#include <vector>

#include "Platform/Foundation/PlatformError.hpp"

namespace platform {

struct SpellOutFormatter::Pool {
    std::unique_ptr<const icu::RuleBasedNumberFormat> prototype;
    mutable std::mutex mutex;
    mutable std::vector<std::unique_ptr<icu::RuleBasedNumberFormat>> idle;

    std::unique_ptr<icu::RuleBasedNumberFormat> take() const {
        {
            std::lock_guard lock(mutex);
            if (!idle.empty()) {
                auto formatter = std::move(idle.back());
                idle.pop_back();
                return formatter;
            }
        }
        // Cloning reads the prototype only, which no call ever formats with.
        return std::unique_ptr<icu::RuleBasedNumberFormat>(prototype->clone());
    }

    void give(std::unique_ptr<icu::RuleBasedNumberFormat> formatter) const {
        std::lock_guard lock(mutex);
        idle.push_back(std::move(formatter));
    }
};

// The pool exists before the prototype; the prototype is stored only after ICU built it and the
// rounding was set, so the constructor either throws or leaves a usable prototype.
SpellOutFormatter::SpellOutFormatter(std::string_view localeIdentifier) : pool_(std::make_unique<Pool>()) {
    const icu::Locale locale(std::string(localeIdentifier).c_str());
    UErrorCode status = U_ZERO_ERROR;
    auto formatter = std::make_unique<icu::RuleBasedNumberFormat>(icu::URBNF_SPELLOUT, locale, status);
    if (U_FAILURE(status))
        throw PlatformError(
            std::string(ErrorDomain::cocoa), CocoaErrorCode::formatting,
            "No spell-out rules for the locale \"" + std::string(localeIdentifier) + "\": " + u_errorName(status));
    // Whole numbers only: a fraction is cut off, never rounded up into the next word.
    formatter->setMaximumFractionDigits(0);
    formatter->setRoundingMode(icu::NumberFormat::kRoundDown);
    pool_->prototype = std::move(formatter);
}

SpellOutFormatter::~SpellOutFormatter() = default;

std::optional<std::string> SpellOutFormatter::string(std::int64_t value) const {
    auto formatter = pool_->take();
    // A clone that could not be made yields no formatter and is reported as nullopt.
    if (!formatter) return std::nullopt;
    icu::UnicodeString words;
    icu::FieldPosition position;
    UErrorCode status = U_ZERO_ERROR;
    formatter->format(static_cast<int64_t>(value), words, position, status);
    // The copy goes back to the pool before the status is checked, so a failed format still
    // returns it for reuse.
    pool_->give(std::move(formatter));
    if (U_FAILURE(status)) return std::nullopt;
    std::string out;
    words.toUTF8String(out);
    return out;
}

}  // namespace platform
