/*
 * Turns floats and doubles into shortest round-trip text, JSON number text and fixed-point text.
 * describe() answers NaN, infinities and signed zero itself. It passes every other value to
 * describeFinite(), which takes the shortest scientific digits from std::to_chars and, inside the
 * decimal range, rewrites them as plain decimal. json() and fixed() build on description().
 */
#include "Sonaric/Diarization/Offline/SwiftNumberText.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string_view>
#include <system_error>

#include "Platform/Foundation/PlatformError.hpp"

namespace sonaric::number_text {

namespace {

// Error code thrown with the Cocoa domain when a NaN or infinity reaches the JSON form.
constexpr std::int64_t kCoderInvalidValue = 4866;

// Lays out the shortest scientific digits of a finite, non-zero value in the platform's form.
template <class T>
std::string describeFinite(T value, T exponentialFrom) {
    char buffer[64];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
    const std::string_view scientific(buffer, static_cast<std::size_t>(result.ptr - buffer));
    const T magnitude = std::fabs(value);
    // Outside [1e-4, exponentialFrom) the to_chars scientific text is returned unchanged, e.g.
    // "1e-05".
    if (magnitude < static_cast<T>(1e-4) || magnitude >= exponentialFrom) return std::string(scientific);

    const bool negative = scientific.front() == '-';
    const std::size_t ePosition = scientific.find('e');
    std::string digits;
    // Collects the significant digits without sign or point: "-1.25e+02" gives digits "125" and
    // exponent 2.
    for (char c : scientific.substr(negative ? 1 : 0, ePosition - (negative ? 1 : 0)))
        if (c != '.') digits.push_back(c);
    const int exponent = std::atoi(std::string(scientific.substr(ePosition + 1)).c_str());

    std::string text = negative ? "-" : "";
    if (exponent >= 0) {
        // Example: digits "125" with exponent 2 fill exactly three integer places, giving "125.0".
        // Exponent 4 pads to "12500.0". Digits "15" with exponent 0 split into "1.5".
        const auto integerDigits = static_cast<std::size_t>(exponent) + 1;
        if (digits.size() <= integerDigits) {
            text += digits + std::string(integerDigits - digits.size(), '0') + ".0";
        } else {
            text += digits.substr(0, integerDigits) + "." + digits.substr(integerDigits);
        }
    } else {
        // Negative exponent: "2.5e-03" gives "0." plus two zeros plus "25", which is "0.0025".
        text += "0." + std::string(static_cast<std::size_t>(-exponent - 1), '0') + digits;
    }
    return text;
}

template <class T>
std::string describe(T value, T exponentialFrom) {
    if (std::isnan(value)) return "nan";
    if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
    // Zero is handled here because describeFinite expects a non-zero value; the sign bit keeps
    // "-0.0" apart from "0.0".
    if (value == 0) return std::signbit(value) ? "-0.0" : "0.0";
    return describeFinite(value, exponentialFrom);
}

template <class T>
std::string json(T value, const char* typeName) {
    if (!std::isfinite(value))
        throw platform::PlatformError(std::string(platform::ErrorDomain::cocoa), kCoderInvalidValue,
                                      std::string("Unable to encode ") + typeName + "." +
                                          (std::isnan(value) ? "nan" : "infinity") + " directly in JSON.");
    std::string text = description(value);
    // Only a literal trailing ".0" is removed: 3.0 becomes "3", while "2.5" and "1e-05" stay as
    // they are.
    if (text.size() >= 2 && text.compare(text.size() - 2, 2, ".0") == 0) text.resize(text.size() - 2);
    return text;
}

}  // namespace

std::string description(double value) { return describe(value, 9007199254740992.0); }
std::string description(float value) { return describe(value, 16777216.0f); }
std::string jsonNumber(double value) { return json(value, "Double"); }
std::string jsonNumber(float value) { return json(value, "Float"); }

std::string fixed(double value, int decimals) {
    if (std::isnan(value)) return "nan";
    if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
    char buffer[512];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, decimals);
    // to_chars fails when the fixed text does not fit the 512-byte buffer; the shortest
    // description is returned instead.
    if (result.ec != std::errc()) return description(value);
    return std::string(buffer, result.ptr);
}

}  // namespace sonaric::number_text
