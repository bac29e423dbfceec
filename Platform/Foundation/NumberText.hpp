#pragma once
// Number text exactly as the platform the system was designed on writes it.
//
// Logs, error messages, file names and JSON documents carry numbers whose text is fixed to the byte
// ("3.0", "1e-05", "0.1", "%.2f"), so every such number goes through these functions, never through
// std::to_string or iostream defaults. Everything here is independent of the C locale.
//
// - description(): the text form of Float and Double: the shortest digits that read back as the
//   same value, in decimal form with at least one fractional digit ("3.0", "0.0001", "16777216.0")
//   or in exponential form ("1e-05", "1e+16", "5e-324") below 1e-4 and above the largest magnitude up
//   to which every integer of the type is exact (2^24 for Float, 2^53 for Double); "inf", "-inf",
//   "nan", "-0.0".
// - jsonNumber(): the number text of the JSON encoder: description() without a trailing ".0".
// - fixed() and stringFormat(): the printf forms of String(format:).

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

namespace platform::NumberText {

std::string description(double value);
std::string description(float value);

// The JSON encoder's text of a finite value ("1", "0.1", "-0", "1e-05", "1e+16").
// Throws PlatformError (Cocoa domain, coder invalid value) for NaN and infinities, which JSON cannot hold.
std::string jsonNumber(double value);
std::string jsonNumber(float value);

// "%.<decimals>f": the exact binary value rounded to `decimals` fraction digits (ties to even on
// the exact value, as printf does); NaN prints "nan" whatever its sign, infinities "inf" / "-inf".
std::string fixed(double value, int decimals);

// One argument of stringFormat. Integers, floating-point values and text; a float is widened to
// double as a C variadic argument is.
class FormatArgument {
public:
    enum class Kind { signedInteger, unsignedInteger, floating, text };

    template <class T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>, int> = 0>
    FormatArgument(T value) {  // NOLINT(google-explicit-constructor)
        if constexpr (std::is_signed_v<T>) {
            kind_ = Kind::signedInteger;
            signed_ = value;
        } else {
            kind_ = Kind::unsignedInteger;
            unsigned_ = value;
        }
    }
    FormatArgument(bool value) : kind_(Kind::signedInteger), signed_(value ? 1 : 0) {}         // NOLINT
    FormatArgument(double value) : kind_(Kind::floating), floating_(value) {}                  // NOLINT
    FormatArgument(float value) : kind_(Kind::floating), floating_(value) {}                   // NOLINT
    FormatArgument(std::string_view value) : kind_(Kind::text), text_(value) {}                // NOLINT
    FormatArgument(const char* value) : kind_(Kind::text), text_(value ? value : "(null)") {}  // NOLINT
    FormatArgument(const std::string& value) : kind_(Kind::text), text_(value) {}              // NOLINT

    Kind kind() const noexcept { return kind_; }
    std::int64_t signedValue() const noexcept { return signed_; }
    std::uint64_t unsignedValue() const noexcept { return unsigned_; }
    double floatingValue() const noexcept { return floating_; }
    std::string_view textValue() const noexcept { return text_; }

private:
    Kind kind_;
    std::int64_t signed_ = 0;
    std::uint64_t unsigned_ = 0;
    double floating_ = 0;
    std::string_view text_;
};

// String(format:) for the printf conversions d i u o x X c f F e E g G a A s @ and %%, with flags
// (- + space 0 #), width, precision, '*' and positional ("%2$@") arguments, and the length modifiers
// hh h l ll q j z t L. As in C, a conversion without a length modifier reads a 32-bit integer, so
// "%x" of -1 is "ffffffff" and "%02x" of a byte is two digits. Text arguments are UTF-8; width and
// precision of %s / %@ count bytes. A format that names a missing or mismatched argument, or an
// unknown conversion (including %n), throws PlatformError (Cocoa domain, formatting error).
std::string stringFormat(std::string_view format, std::initializer_list<FormatArgument> arguments);

template <class... Arguments>
std::string stringFormat(std::string_view format, const Arguments&... arguments) {
    return stringFormat(format, std::initializer_list<FormatArgument>{FormatArgument(arguments)...});
}

// The byte-count formatter in its binary style (powers of 1024) with its default settings, in the
// POSIX English locale: "Zero KB", "1 byte", "512 bytes", "2 KB", "1.5 MB", "16 GB", "1.25 TB".
// KB shows no fraction digits, MB one, GB and larger units two, without trailing zeros; the
// count is rounded half to even and grouped by thousands with ",".
std::string byteCount(std::uint64_t bytes);

// Reading numbers back the way Double(String), Float(String) and Int(String) do: the whole text
// must be the number (no surrounding white space); decimal and hexadecimal ("0x1p-3") floating
// forms, "inf"/"infinity"/"nan" in any case, an optional sign. An integer out of range is nullopt;
// a floating value out of range becomes an infinity or zero, as it does on the platform.
std::optional<double> parseDouble(std::string_view text);
std::optional<float> parseFloat(std::string_view text);
std::optional<std::int64_t> parseInt(std::string_view text);

}  // namespace platform::NumberText
