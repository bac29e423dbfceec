#include "Sonaric/Core/Audio/DoubleText.hpp"

#include <charconv>
#include <cmath>

namespace sonaric::detail {

std::string doubleText(double value) {
    if (std::isnan(value)) return "nan";
    if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
    char buffer[64];
    // Plain notation up to 2^53 and down to 1e-4, exponent notation beyond, like the language the
    // framework's texts were first written in.
    const double magnitude = std::fabs(value);
    const bool plain = magnitude == 0.0 || (magnitude < 9007199254740992.0 && magnitude >= 1e-4);
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value,
                                      plain ? std::chars_format::fixed : std::chars_format::scientific);
    std::string text(buffer, result.ptr);
    if (plain) {
        if (text.find('.') == std::string::npos) text += ".0";
        return text;
    }
    // "1e-05": the exponent has at least two digits and no '+' for negative powers is kept as is;
    // positive powers are written "1e+16".
    const auto e = text.find('e');
    std::string mantissa = text.substr(0, e);
    std::string exponent = text.substr(e + 1);
    const char sign = exponent[0] == '-' ? '-' : '+';
    if (exponent[0] == '-' || exponent[0] == '+') exponent.erase(0, 1);
    if (exponent.size() < 2) exponent.insert(0, "0");
    return mantissa + "e" + sign + exponent;
}

}  // namespace sonaric::detail
