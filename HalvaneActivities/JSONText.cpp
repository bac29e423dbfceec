/*
 * Produces the exact text a platform JSON encoder writes for numbers and strings. floatDescription
 * reformats the shortest round-trip digits from std::to_chars into plain or exponent form, and
 * numberText trims its ".0". appendQuoted checks the text with isValidUTF8 before escaping it into
 * a string literal.
 */
#include "HalvaneActivities/JSONText.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <system_error>

namespace halvane::activities::jsontext {

std::string floatDescription(double value) {
    // Non-finite values and both zeros are spelled out directly, since the digit handling below
    // expects a nonzero finite value.
    if (std::isnan(value)) return "nan";
    if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
    if (value == 0) return std::signbit(value) ? "-0.0" : "0.0";

    // Shortest round-trip digits in scientific form: "-1.252e+02".
    char buffer[64];
    // The chars_format-only overload gives the shortest digits that read back to the same double,
    // for example 125.2 becomes "1.252e+02".
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
    const std::string_view sci(buffer, static_cast<std::size_t>(result.ptr - buffer));
    const bool negative = sci.front() == '-';
    const std::size_t ePos = sci.find('e');
    std::string digits;
    // Collects the significant digits without sign or point: "1.252e+02" gives "1252", and the
    // exponent parsed below is 2.
    for (char c : sci.substr(negative ? 1 : 0, ePos - (negative ? 1 : 0))) {
        if (c != '.') digits.push_back(c);
    }
    const int exponent = std::atoi(std::string(sci.substr(ePos + 1)).c_str());

    std::string out = negative ? "-" : "";
    // Exponent form when the value is below 1e-4 or at least 2^54. For 1e-05 the digits are "1"
    // and the exponent is -5, giving "1e-05". The exponent always has at least two digits.
    if (exponent < -4 || std::fabs(value) >= 0x1.0p54) {
        out += digits.front();
        if (digits.size() > 1) {
            out += '.';
            out.append(digits, 1, std::string::npos);
        }
        out += 'e';
        out += exponent < 0 ? '-' : '+';
        const int magnitude = std::abs(exponent);
        if (magnitude < 10) out += '0';
        out += std::to_string(magnitude);
        return out;
    }
    if (exponent >= 0) {
        const auto integerDigits = static_cast<std::size_t>(exponent) + 1;
        // Digits that run out before the point are padded. 1500 gives digits "15" and exponent 3,
        // so 4 integer digits "1500", then ".0".
        if (digits.size() <= integerDigits) {
            out += digits;
            out.append(integerDigits - digits.size(), '0');
            out += ".0";
        } else {
            // Otherwise the point splits the digits: "1252" with 3 integer digits gives "125.2".
            out.append(digits, 0, integerDigits);
            out += '.';
            out.append(digits, integerDigits, std::string::npos);
        }
        return out;
    }
    // Negative exponents from -1 to -4: 0.0001 has exponent -4, so "0." is followed by three zeros
    // and then "1".
    out += "0.";
    out.append(static_cast<std::size_t>(-exponent - 1), '0');
    out += digits;
    return out;
}

std::string numberText(double value) {
    std::string text = floatDescription(value);
    // Only a trailing ".0" is removed. "1500.0" becomes "1500" and "-0.0" becomes "-0", while
    // "125.2" and "1e-05" are unchanged.
    if (text.size() >= 2 && text.compare(text.size() - 2, 2, ".0") == 0) text.resize(text.size() - 2);
    return text;
}

bool isValidUTF8(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            ++i;
            continue;
        }
        std::size_t length = 0;
        char32_t code = 0;
        // The lead byte gives the sequence length and its payload bits. Continuation bytes
        // (10xxxxxx) and bytes 0xF8 and above cannot start a sequence and are rejected.
        if ((c & 0xE0) == 0xC0) {
            length = 2;
            code = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            length = 3;
            code = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            length = 4;
            code = c & 0x07;
        } else {
            return false;
        }
        // A sequence cut off by the end of the text is invalid.
        if (i + length > text.size()) return false;
        for (std::size_t k = 1; k < length; ++k) {
            const auto cc = static_cast<unsigned char>(text[i + k]);
            if ((cc & 0xC0) != 0x80) return false;
            code = (code << 6) | (cc & 0x3F);
        }
        // Rejects overlong encodings (for example C0 80 for U+0000 decodes below 0x80), values
        // above U+10FFFF, and the UTF-16 surrogate range.
        const char32_t minimum = length == 2 ? 0x80 : length == 3 ? 0x800 : 0x10000;
        if (code < minimum || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
        i += length;
    }
    return true;
}

bool appendQuoted(std::string& out, std::string_view text) {
    // Validation happens before the opening quote, so a false result leaves `out` untouched.
    if (!isValidUTF8(text)) return false;
    static constexpr char hex[] = "0123456789abcdef";
    out.push_back('"');
    for (char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            // '/' is escaped too, so the output matches the platform encoder byte for byte.
            case '/': out += "\\/"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20) {
                    out += "\\u00";
                    out.push_back(hex[c >> 4]);
                    out.push_back(hex[c & 0xF]);
                } else {
                    out.push_back(ch);
                }
        }
    }
    out.push_back('"');
    return true;
}

}  // namespace halvane::activities::jsontext
