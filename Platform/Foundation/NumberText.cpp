/*
 * Turns numbers into text and text into numbers without depending on the process locale: every
 * conversion goes through std::to_chars, std::from_chars or the C locale. describe builds the
 * shortest round-trip text of a float or double and picks plain or exponential form from its
 * exponent; json reuses it, drops a trailing ".0" and refuses non-finite values. stringFormat
 * walks a printf-style format once, parses each conversion into a Spec, takes its FormatArgument
 * by position or in order, and hands it to formatInteger, formatFloating or formatText, all of
 * which end in pad. Bad formats, missing arguments and argument kinds that do not fit a conversion
 * throw PlatformError in the cocoa domain.
 */
#include "Platform/Foundation/NumberText.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <vector>

#include <locale.h>

#include "Platform/Foundation/PlatformError.hpp"

namespace platform::NumberText {

namespace {

// Exponential form starts at the magnitude from which the type no longer holds every integer
// (2^24 for Float, 2^53 for Double): Float 16777216 prints "1.6777216e+07" while Double 16777216
// prints "16777216.0".
template <class T>
constexpr T decimalLimit() {
    if constexpr (std::is_same_v<T, float>) {
        return 16777216.0f;  // 2^24
    } else {
        return 9007199254740992.0;  // 2^53
    }
}

// Works from the scientific text of to_chars, whose digits are the shortest that read back to the
// same value, and lays them out again. Traced: 123.45 gives "1.2345e+02", digits "12345" and
// exponent 2, so the point goes after three digits, "123.45"; 1500 gives digits "15" and exponent
// 3, padded to "1500.0"; 0.001 has exponent -3 and is written "0.001"; 0.00001 has exponent -5 and
// stays "1e-05".
template <class T>
std::string describe(T value) {
    if (std::isnan(value)) return "nan";
    if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
    // Zero, infinities and NaN get fixed spellings before to_chars runs; negative zero keeps its
    // sign.
    if (value == 0) return std::signbit(value) ? "-0.0" : "0.0";

    // The shortest round-trip digits, in scientific form: "-d.ddde±XX".
    char buffer[64];
    auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
    std::string_view text(buffer, static_cast<std::size_t>(result.ptr - buffer));
    // The sign is taken off so that `digits` holds decimal digits only; it is written back first
    // into `out`.
    const bool negative = text.front() == '-';
    if (negative) text.remove_prefix(1);
    const std::size_t e = text.find('e');
    std::string digits;
    digits.reserve(e);
    for (std::size_t i = 0; i < e; ++i)
        if (text[i] != '.') digits.push_back(text[i]);
    int exponent = 0;
    std::string_view exponentText = text.substr(e + 1);
    if (exponentText.front() == '+') exponentText.remove_prefix(1);
    // from_chars for integers takes a minus but not a plus, so the plus of "e+02" is removed
    // first.
    std::from_chars(exponentText.data(), exponentText.data() + exponentText.size(), exponent);

    std::string out;
    out.reserve(digits.size() + 24);
    if (negative) out.push_back('-');
    const int count = static_cast<int>(digits.size());
    // Exponential form is used below 1e-4 or from the type's exact-integer limit on; otherwise one
    // of three plain layouts follows: "0." and leading zeros, a point inside the digits, or
    // trailing zeros then ".0".
    if (exponent < -4 || std::fabs(value) >= decimalLimit<T>()) {
        out.push_back(digits[0]);
        if (count > 1) {
            out.push_back('.');
            out.append(digits, 1, std::string::npos);
        }
        out.push_back('e');
        out.push_back(exponent < 0 ? '-' : '+');
        const int magnitude = exponent < 0 ? -exponent : exponent;
        // The exponent always has at least two digits, as in "e-05" and "e+07".
        if (magnitude < 10) out.push_back('0');
        out += std::to_string(magnitude);
    } else if (exponent < 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-exponent - 1), '0');
        out += digits;
    } else if (exponent < count - 1) {
        out.append(digits, 0, static_cast<std::size_t>(exponent) + 1);
        out.push_back('.');
        out.append(digits, static_cast<std::size_t>(exponent) + 1, std::string::npos);
    } else {
        out += digits;
        out.append(static_cast<std::size_t>(exponent - (count - 1)), '0');
        out += ".0";
    }
    return out;
}

// Non-finite values cannot be JSON numbers, so they throw, with the type and value named in the
// nested detail error.
template <class T>
std::string json(T value, const char* typeName) {
    if (!std::isfinite(value)) {
        const std::string valueText = std::isnan(value) ? "nan" : (value < 0 ? "-infinity" : "infinity");
        auto detail = std::make_exception_ptr(
            Error(std::string("Unable to encode ") + typeName + "." + valueText + " directly in JSON."));
        throw PlatformError(std::string(ErrorDomain::cocoa), CocoaErrorCode::coderInvalidValue,
                            "The data couldn\u2019t be written because it isn\u2019t in the correct format.", detail);
    }
    std::string text = describe(value);
    // Integral values lose the ".0" that describe adds: 1500.0 becomes "1500" and -0.0 becomes
    // "-0"; exponential text such as "1e+20" has no ".0" and is kept as it is.
    if (text.size() > 2 && text.compare(text.size() - 2, 2, ".0") == 0) text.resize(text.size() - 2);
    return text;
}

// Every format error goes through here, quoting the whole format and the reason.
[[noreturn]] void formatFailure(std::string_view format, const std::string& why) {
    throw PlatformError(std::string(ErrorDomain::cocoa), CocoaErrorCode::formatting,
                        "The format \u201C" + std::string(format) + "\u201D is invalid: " + why + ".");
}

// NaN is written without its sign; with upper set the spellings become "NAN", "INF" and "-INF" for
// the uppercase conversions.
std::string nonFinite(double value, bool upper) {
    std::string s = std::isnan(value) ? "nan" : (value < 0 ? "-inf" : "inf");
    if (upper)
        for (char& c : s) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
    return s;
}

// One parsed conversion; width and precision stay -1 when the format gives none.
struct Spec {
    bool left = false, plus = false, space = false, zero = false, alternate = false;
    int width = -1;
    int precision = -1;
    enum class Length { none, hh, h, l, ll, L } length = Length::none;
    char conversion = 0;
};

// Pads a converted field to its width. Zero padding goes after the sign and any "0x" prefix, as printf
// places it; it never applies to left-justified fields or to inf and nan.
void pad(std::string& out, std::string body, const Spec& spec, bool numeric, bool zeroAllowed) {
    // A body already at or past the width is written as it is and never cut.
    const int width = spec.width;
    if (width < 0 || static_cast<int>(body.size()) >= width) {
        out += body;
        return;
    }
    const std::size_t fill = static_cast<std::size_t>(width) - body.size();
    if (spec.left) {
        out += body;
        out.append(fill, ' ');
    } else if (spec.zero && numeric && zeroAllowed) {
        std::size_t prefix = 0;
        // Example: "-42" at width 6 with the zero flag becomes "-00042", and "0x1f" at width 6
        // becomes "0x001f".
        if (!body.empty() && (body[0] == '-' || body[0] == '+' || body[0] == ' ')) prefix = 1;
        if (body.size() >= prefix + 2 && body[prefix] == '0' && (body[prefix + 1] == 'x' || body[prefix + 1] == 'X'))
            prefix += 2;
        out.append(body, 0, prefix);
        out.append(fill, '0');
        out.append(body, prefix, std::string::npos);
    } else {
        out.append(fill, ' ');
        out += body;
    }
}

// Floating and text arguments are refused; a signed or unsigned argument is read as its 64-bit
// pattern.
std::string formatInteger(const FormatArgument& argument, const Spec& spec, std::string_view format) {
    if (argument.kind() == FormatArgument::Kind::floating || argument.kind() == FormatArgument::Kind::text)
        formatFailure(format, std::string("%") + spec.conversion + " needs an integer argument");
    // A signed value keeps its two's-complement bits here, so %u of -1, masked to 32 bits below,
    // prints 4294967295.
    const std::uint64_t raw = argument.kind() == FormatArgument::Kind::signedInteger
                                  ? static_cast<std::uint64_t>(argument.signedValue())
                                  : argument.unsignedValue();
    // The value is read at the width the length modifier names, as a C variadic argument would be.
    int bits = 32;
    switch (spec.length) {
        case Spec::Length::hh:
            bits = 8;
            break;
        case Spec::Length::h:
            bits = 16;
            break;
        case Spec::Length::l:
        case Spec::Length::ll:
        case Spec::Length::L:
            bits = 64;
            break;
        case Spec::Length::none:
            bits = 32;
            break;
    }
    // Shifting a 64-bit 1 by 64 is undefined, so the full mask is written out instead.
    const std::uint64_t mask = bits == 64 ? ~std::uint64_t{0} : ((std::uint64_t{1} << bits) - 1);
    const std::uint64_t truncated = raw & mask;
    const char c = spec.conversion;
    bool negative = false;
    std::uint64_t magnitude = truncated;
    // Only %d and %i read the top bit of the truncated width as a sign. Example: %hhd of 200 keeps
    // 0xC8, whose bit 7 is set, so the magnitude is (~200 + 1) & 0xFF = 56 and the text is "-56".
    if (c == 'd' || c == 'i') {
        const bool signBit = bits < 64 ? ((truncated >> (bits - 1)) & 1) != 0 : (truncated >> 63) != 0;
        if (signBit) {
            negative = true;
            magnitude = (~truncated + 1) & mask;
        }
    }
    int base = 10;
    if (c == 'x' || c == 'X') base = 16;
    if (c == 'o') base = 8;
    char digitsBuffer[32];
    auto end = std::to_chars(digitsBuffer, digitsBuffer + sizeof digitsBuffer, magnitude, base).ptr;
    std::string digits(digitsBuffer, end);
    if (c == 'X')
        for (char& ch : digits) ch = static_cast<char>(ch >= 'a' && ch <= 'f' ? ch - 32 : ch);
    // With a precision, digits are zero-padded to that count, and precision 0 with value 0 prints
    // no digits at all.
    if (spec.precision >= 0) {
        if (spec.precision == 0 && magnitude == 0) digits.clear();
        if (static_cast<int>(digits.size()) < spec.precision)
            digits.insert(0, static_cast<std::size_t>(spec.precision) - digits.size(), '0');
    }
    // '#' with %o makes the text start with a 0, without adding a second one when precision
    // padding already put one there.
    if (spec.alternate && c == 'o' && (digits.empty() || digits[0] != '0')) digits.insert(0, "0");
    std::string body;
    if (negative) {
        body = "-";
    } else if (c == 'd' || c == 'i') {
        if (spec.plus)
            body = "+";
        else if (spec.space)
            body = " ";
    }
    // The "0x" prefix of '#' is left off for zero.
    if (spec.alternate && magnitude != 0 && (c == 'x' || c == 'X')) body += c == 'x' ? "0x" : "0X";
    body += digits;
    std::string out;
    // The zero flag only pads when no precision is given.
    pad(out, std::move(body), spec, true, spec.precision < 0);
    return out;
}

// Unlike C's printf, an integer argument is accepted here and converted to double; only text is
// refused.
std::string formatFloating(const FormatArgument& argument, const Spec& spec, std::string_view format) {
    if (argument.kind() == FormatArgument::Kind::text)
        formatFailure(format, std::string("%") + spec.conversion + " needs a number argument");
    double value = argument.kind() == FormatArgument::Kind::floating ? argument.floatingValue()
                   : argument.kind() == FormatArgument::Kind::signedInteger
                       ? static_cast<double>(argument.signedValue())
                       : static_cast<double>(argument.unsignedValue());
    const char c = spec.conversion;
    const bool upper = c == 'F' || c == 'E' || c == 'G' || c == 'A';
    std::string body;
    // Infinities and NaN take a sign flag only for positive infinity, and are never zero-padded.
    if (!std::isfinite(value)) {
        // BSD printf drops the sign of a NaN.
        body = nonFinite(value, upper);
        if (!std::isnan(value) && value > 0) {
            if (spec.plus)
                body.insert(0, "+");
            else if (spec.space)
                body.insert(0, " ");
        }
        std::string out;
        pad(out, std::move(body), spec, true, false);
        return out;
    }
    // The sign comes from signbit, so -0.0 prints as "-0.000000" under %f.
    const bool negative = std::signbit(value);
    const double magnitude = std::fabs(value);
    int precision = spec.precision;
    // 400 characters hold the 309 integer digits of the largest double in fixed form, with the
    // requested decimals added on top.
    std::vector<char> buffer(static_cast<std::size_t>(400 + (precision > 0 ? precision : 0)));
    char* first = buffer.data();
    char* last = buffer.data() + buffer.size();
    std::to_chars_result result{};
    switch (c) {
        case 'f':
        case 'F':
            result = std::to_chars(first, last, magnitude, std::chars_format::fixed, precision < 0 ? 6 : precision);
            break;
        case 'e':
        case 'E':
            result =
                std::to_chars(first, last, magnitude, std::chars_format::scientific, precision < 0 ? 6 : precision);
            break;
        case 'g':
        case 'G':
            // %g with precision 0 is treated as precision 1, as printf does.
            result = std::to_chars(first, last, magnitude, std::chars_format::general,
                                   precision < 0 ? 6 : (precision == 0 ? 1 : precision));
            break;
        // With no precision, hex form gives the exact mantissa in the fewest digits.
        default:  // 'a', 'A'
            if (precision < 0)
                result = std::to_chars(first, last, magnitude, std::chars_format::hex);
            else
                result = std::to_chars(first, last, magnitude, std::chars_format::hex, precision);
            break;
    }
    std::string number(first, result.ptr);
    if (c == 'a' || c == 'A') {
        // printf writes "0x1.8p+1" where to_chars writes "1.8p+1".
        number.insert(0, "0x");
        const auto p = number.find('p');
        if (p != std::string::npos && number[p + 1] != '-' && number[p + 1] != '+') number.insert(p + 1, "+");
    }
    if (spec.alternate) {
        if ((c == 'g' || c == 'G')) {
            // '#' keeps trailing zeros of %g: regenerate with the significant digits printf would keep.
            const int significant = precision < 0 ? 6 : (precision == 0 ? 1 : precision);
            const auto exponentPos = number.find('e');
            std::string mantissa = number.substr(0, exponentPos);
            const std::string exponent = exponentPos == std::string::npos ? "" : number.substr(exponentPos);
            // Counts significant digits from the first nonzero one. Example: %#g of 1.5 gets "1.5"
            // from to_chars, two digits are counted, four zeros bring it to six, "1.50000"; zero
            // counts as one digit and becomes "0.00000".
            int digitCount = 0;
            bool seenNonZero = false;
            for (char ch : mantissa) {
                if (ch >= '0' && ch <= '9') {
                    if (ch != '0') seenNonZero = true;
                    if (seenNonZero) ++digitCount;
                }
            }
            if (!seenNonZero) digitCount = 1;
            if (mantissa.find('.') == std::string::npos) mantissa += '.';
            if (digitCount < significant) mantissa.append(static_cast<std::size_t>(significant - digitCount), '0');
            number = mantissa + exponent;
        } else if (number.find('.') == std::string::npos) {
            const auto exponentPos = number.find_first_of("ep");
            if (exponentPos == std::string::npos)
                number += '.';
            else
                number.insert(exponentPos, ".");
        }
    }
    // Uppercase conversions raise every letter, so "0x", "p" and "e" become "0X", "P" and "E".
    if (upper)
        for (char& ch : number) ch = static_cast<char>(ch >= 'a' && ch <= 'z' ? ch - 32 : ch);
    if (negative)
        body = "-";
    else if (spec.plus)
        body = "+";
    else if (spec.space)
        body = " ";
    body += number;
    std::string out;
    pad(out, std::move(body), spec, true, true);
    return out;
}

// Precision limits the text to that many bytes; text fields are padded with spaces only.
std::string formatText(const FormatArgument& argument, const Spec& spec, std::string_view format) {
    if (argument.kind() != FormatArgument::Kind::text)
        formatFailure(format, std::string("%") + spec.conversion + " needs a text argument");
    std::string_view text = argument.textValue();
    if (spec.precision >= 0 && static_cast<std::size_t>(spec.precision) < text.size())
        text = text.substr(0, static_cast<std::size_t>(spec.precision));
    std::string out;
    pad(out, std::string(text), spec, false, false);
    return out;
}

}  // namespace

std::string description(double value) {
    return describe(value);
}
std::string description(float value) {
    return describe(value);
}

std::string jsonNumber(double value) {
    return json(value, "Double");
}
std::string jsonNumber(float value) {
    return json(value, "Float");
}

// Non-finite values give lowercase "nan", "inf" or "-inf"; a negative decimals count means six,
// the default of %f.
std::string fixed(double value, int decimals) {
    if (!std::isfinite(value)) return nonFinite(value, false);
    if (decimals < 0) decimals = 6;
    std::vector<char> buffer(static_cast<std::size_t>(400 + decimals));
    auto result =
        std::to_chars(buffer.data(), buffer.data() + buffer.size(), value, std::chars_format::fixed, decimals);
    return std::string(buffer.data(), result.ptr);
}

// The result is built in a local string and returned whole, so a throw partway through leaves the
// caller nothing written.
std::string stringFormat(std::string_view format, std::initializer_list<FormatArgument> arguments) {
    const FormatArgument* args = arguments.begin();
    const std::size_t argumentCount = arguments.size();
    std::size_t nextArgument = 0;
    std::string out;
    out.reserve(format.size() + 16);

    // A positive position is 1-based and does not move the sequential counter, so positional and
    // sequential arguments can be mixed; an index past the list throws.
    auto take = [&](int position) -> const FormatArgument& {
        std::size_t index = position > 0 ? static_cast<std::size_t>(position - 1) : nextArgument++;
        if (index >= argumentCount) formatFailure(format, "argument " + std::to_string(index + 1) + " is missing");
        return args[index];
    };
    // The check before each multiply stops numbers at about a million, keeping the arithmetic well
    // inside int.
    auto readNumber = [&](std::size_t& i) {
        int value = 0;
        while (i < format.size() && format[i] >= '0' && format[i] <= '9') {
            if (value > 100000) formatFailure(format, "a width or precision is too large");
            value = value * 10 + (format[i] - '0');
            ++i;
        }
        return value;
    };
    // The star's argument is cut to int as a C variadic int would be, then widened; a non-integer
    // argument throws.
    auto starValue = [&](std::size_t& i) {
        // "*" or "*n$"
        ++i;
        int position = 0;
        std::size_t j = i;
        if (j < format.size() && format[j] >= '1' && format[j] <= '9') {
            int n = readNumber(j);
            if (j < format.size() && format[j] == '$') {
                position = n;
                i = j + 1;
            }
        }
        const FormatArgument& a = take(position);
        if (a.kind() == FormatArgument::Kind::signedInteger)
            return static_cast<std::int64_t>(static_cast<int>(a.signedValue()));
        if (a.kind() == FormatArgument::Kind::unsignedInteger)
            return static_cast<std::int64_t>(static_cast<int>(a.unsignedValue()));
        formatFailure(format, "'*' needs an integer argument");
    };

    // Literal runs are copied in one piece up to the next '%'; a conversion is read in printf
    // order: optional "n$" position, flags, width, ".precision", length, then the conversion
    // letter.
    for (std::size_t i = 0; i < format.size();) {
        const char ch = format[i];
        if (ch != '%') {
            const std::size_t next = format.find('%', i);
            const std::size_t stop = next == std::string_view::npos ? format.size() : next;
            out.append(format.substr(i, stop - i));
            i = stop;
            continue;
        }
        ++i;
        // "%%" writes a single percent and takes no argument.
        if (i < format.size() && format[i] == '%') {
            out.push_back('%');
            ++i;
            continue;
        }
        Spec spec;
        int position = 0;
        // Positional argument "%n$".
        {
            std::size_t j = i;
            // Digits not followed by '$' leave i where it was, so they are read again below as the
            // width.
            if (j < format.size() && format[j] >= '1' && format[j] <= '9') {
                int n = readNumber(j);
                if (j < format.size() && format[j] == '$') {
                    position = n;
                    i = j + 1;
                }
            }
        }
        for (; i < format.size(); ++i) {
            const char f = format[i];
            if (f == '-')
                spec.left = true;
            else if (f == '+')
                spec.plus = true;
            else if (f == ' ')
                spec.space = true;
            else if (f == '0')
                spec.zero = true;
            else if (f == '#')
                spec.alternate = true;
            else if (f == '\'') {
            }  // thousands grouping: none in the POSIX locale
            else
                break;
        }
        // A negative star width turns on left justification, as in printf; a negative star
        // precision means none.
        if (i < format.size() && format[i] == '*') {
            std::int64_t w = starValue(i);
            if (w < 0) {
                spec.left = true;
                w = -w;
            }
            spec.width = static_cast<int>(w);
        } else if (i < format.size() && format[i] >= '1' && format[i] <= '9') {
            spec.width = readNumber(i);
        }
        if (i < format.size() && format[i] == '.') {
            ++i;
            if (i < format.size() && format[i] == '*') {
                std::int64_t p = starValue(i);
                spec.precision = p < 0 ? -1 : static_cast<int>(p);
            } else {
                spec.precision = readNumber(i);
            }
        }
        // q, j, z and t all read 64 bits, the same as ll.
        if (i < format.size()) {
            switch (format[i]) {
                case 'h':
                    ++i;
                    spec.length = Spec::Length::h;
                    if (i < format.size() && format[i] == 'h') {
                        spec.length = Spec::Length::hh;
                        ++i;
                    }
                    break;
                case 'l':
                    ++i;
                    spec.length = Spec::Length::l;
                    if (i < format.size() && format[i] == 'l') {
                        spec.length = Spec::Length::ll;
                        ++i;
                    }
                    break;
                case 'q':
                case 'j':
                case 'z':
                case 't':
                    spec.length = Spec::Length::ll;
                    ++i;
                    break;
                case 'L':
                    spec.length = Spec::Length::L;
                    ++i;
                    break;
                default:
                    break;
            }
        }
        // A format that ends after '%', flags, width, precision or length throws here instead of
        // reading past its end.
        if (i >= format.size()) formatFailure(format, "it ends inside a conversion");
        spec.conversion = format[i++];
        switch (spec.conversion) {
            case 'd':
            case 'i':
            case 'u':
            case 'o':
            case 'x':
            case 'X':
                out += formatInteger(take(position), spec, format);
                break;
            // The uppercase letters stand for %ld, %lu and %lo: adding 32 lowers the letter and
            // the length is forced to l.
            case 'D':
            case 'U':
            case 'O':
                spec.conversion = static_cast<char>(spec.conversion + 32);
                spec.length = Spec::Length::l;
                out += formatInteger(take(position), spec, format);
                break;
            case 'f':
            case 'F':
            case 'e':
            case 'E':
            case 'g':
            case 'G':
            case 'a':
            case 'A':
                out += formatFloating(take(position), spec, format);
                break;
            case 's':
            // '@' is handled like %s and needs a text argument.
            case '@':
                out += formatText(take(position), spec, format);
                break;
            // A text argument is formatted like %s, precision included; an integer prints as the
            // single byte of its low 8 bits, with precision ignored.
            case 'c': {
                const FormatArgument& a = take(position);
                if (a.kind() == FormatArgument::Kind::text) {
                    out += formatText(a, spec, format);
                } else if (a.kind() == FormatArgument::Kind::floating) {
                    formatFailure(format, "%c needs a character argument");
                } else {
                    const auto code = static_cast<unsigned char>(a.kind() == FormatArgument::Kind::signedInteger
                                                                     ? a.signedValue()
                                                                     : static_cast<std::int64_t>(a.unsignedValue()));
                    Spec textSpec = spec;
                    textSpec.precision = -1;
                    pad(out, std::string(1, static_cast<char>(code)), textSpec, false, false);
                }
                break;
            }
            default:
                formatFailure(format, std::string("the conversion '") + spec.conversion + "' is not supported");
        }
    }
    return out;
}

// Counts below 1024 are spelled in bytes, with a comma from 1000 on: 1000 gives "1,000 bytes".
std::string byteCount(std::uint64_t bytes) {
    if (bytes == 0) return "Zero KB";
    if (bytes == 1) return "1 byte";
    if (bytes < 1024) {
        std::string count = std::to_string(bytes);
        if (count.size() > 3) count.insert(count.size() - 3, ",");
        return count + " bytes";
    }
    // Units step by 1024 and stop at EB; KB shows no decimals, MB one, the larger units two.
    static constexpr const char* units[] = {"KB", "MB", "GB", "TB", "PB", "EB"};
    int unit = 0;
    double value = static_cast<double>(bytes) / 1024.0;
    while (unit + 1 < 6 && value >= 1024.0) {
        value /= 1024.0;
        ++unit;
    }
    const int decimals = unit == 0 ? 0 : (unit == 1 ? 1 : 2);
    std::string number = fixed(value, decimals);
    // Rounding up can reach the next unit ("1024 KB"): show it in that unit instead.
    if (unit + 1 < 6 && NumberText::parseDouble(number).value_or(0) >= 1024.0) {
        // Example: 1048575 bytes is 1023.999 KB, which prints as "1024" in whole KB, so it is
        // redone as 0.99999 MB with one decimal, "1.0", and trimmed to "1 MB".
        ++unit;
        value /= 1024.0;
        number = fixed(value, unit == 1 ? 1 : 2);
    }
    // Trailing zeros and a bare point are trimmed: "2.50" becomes "2.5" and "3.00" becomes "3".
    if (number.find('.') != std::string::npos) {
        while (number.back() == '0') number.pop_back();
        if (number.back() == '.') number.pop_back();
    }
    // Commas group the integer part by threes: 1023 KB prints "1,023 KB".
    const std::size_t point = std::min(number.find('.'), number.size());
    for (std::size_t i = point; i > 3; i -= 3) number.insert(i - 3, ",");
    return number + " " + units[unit];
}

namespace {

// Folds ASCII letters only; other bytes must match exactly.
bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 32);
        if (x != y) return false;
    }
    return true;
}

// Signs are taken off by hand because from_chars accepts no leading plus; a second sign, after the
// first or after "0x", is refused.
template <class T>
std::optional<T> parseFloating(std::string_view text) {
    if (text.empty()) return std::nullopt;
    bool negative = false;
    std::string_view body = text;
    if (body.front() == '+' || body.front() == '-') {
        negative = body.front() == '-';
        body.remove_prefix(1);
    }
    if (body.empty()) return std::nullopt;
    // "inf", "infinity" and "nan" must match the whole body, in any case.
    if (equalsIgnoringCase(body, "inf") || equalsIgnoringCase(body, "infinity"))
        return negative ? -std::numeric_limits<T>::infinity() : std::numeric_limits<T>::infinity();
    if (equalsIgnoringCase(body, "nan")) {
        T nan = std::numeric_limits<T>::quiet_NaN();
        return negative ? -nan : nan;
    }
    std::chars_format form = std::chars_format::general;
    // from_chars in hex form takes no "0x", so the prefix is stripped; "0x" alone stays in general
    // form, which stops at the 'x' and fails.
    if (body.size() > 2 && body[0] == '0' && (body[1] == 'x' || body[1] == 'X')) {
        form = std::chars_format::hex;
        body.remove_prefix(2);
    }
    if (body.empty() || body.front() == '+' || body.front() == '-') return std::nullopt;
    T value{};
    auto result = std::from_chars(body.data(), body.data() + body.size(), value, form);
    // Any text left unread, spaces included, rejects the input.
    if (result.ptr != body.data() + body.size()) return std::nullopt;
    if (result.ec == std::errc::result_out_of_range) {
        // from_chars leaves the value untouched on overflow or underflow; decide which from the
        // decimal exponent the text spells, as strtod would round it.
        static const locale_t cLocale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
        // strtod_l reads the original text, sign and prefix included, so the value it returns is
        // already signed.
        const std::string copy(text);
        char* end = nullptr;
        if constexpr (std::is_same_v<T, float>)
            value = strtof_l(copy.c_str(), &end, cLocale);
        else
            value = strtod_l(copy.c_str(), &end, cLocale);
        return value;
    }
    if (result.ec != std::errc()) return std::nullopt;
    return negative ? -value : value;
}

}  // namespace

std::optional<double> parseDouble(std::string_view text) {
    return parseFloating<double>(text);
}
std::optional<float> parseFloat(std::string_view text) {
    return parseFloating<float>(text);
}

// Example: "-9223372036854775808" has magnitude INT64_MAX + 1 and is returned as INT64_MIN, since
// negating it as int64 would overflow; one more fails. Digits beyond the uint64 range fail in
// from_chars.
std::optional<std::int64_t> parseInt(std::string_view text) {
    if (text.empty()) return std::nullopt;
    std::string_view body = text;
    bool negative = false;
    if (body.front() == '+' || body.front() == '-') {
        negative = body.front() == '-';
        body.remove_prefix(1);
    }
    // A digit must come first after the sign, so "+-5" and " 5" are refused.
    if (body.empty() || body.front() < '0' || body.front() > '9') return std::nullopt;
    std::uint64_t magnitude = 0;
    auto result = std::from_chars(body.data(), body.data() + body.size(), magnitude);
    if (result.ec != std::errc() || result.ptr != body.data() + body.size()) return std::nullopt;
    if (negative) {
        if (magnitude > static_cast<std::uint64_t>(INT64_MAX) + 1) return std::nullopt;
        return magnitude == static_cast<std::uint64_t>(INT64_MAX) + 1 ? INT64_MIN
                                                                      : -static_cast<std::int64_t>(magnitude);
    }
    if (magnitude > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<std::int64_t>(magnitude);
}

}  // namespace platform::NumberText
