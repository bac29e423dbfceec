#pragma once
// The text the platform's JSON encoder writes for numbers and strings.
//
// Kept here until the shared Foundation layer has its number formatter: a client that compares the
// encoded state byte for byte sees what the platform would have written.

#include <string>
#include <string_view>

namespace halvane::activities::jsontext {

// A 64-bit float as the platform describes it: the shortest digits that read back to the same
// value; "1500.0", "125.2", "0.0001", "1e-05", "1.5e+20", "-0.0", "nan", "inf", "-inf".
// Values of at least 2^54 in magnitude, and below 0.0001, take the exponent form.
std::string floatDescription(double value);

// The encoder's number text for a finite value: the description without a trailing ".0"
// ("1500", "125.2", "1e-05").
std::string numberText(double value);

// Appends `text` as a JSON string literal, escaping '"', '\\' and '/' and control characters.
// Returns false (appending nothing) when `text` is not valid UTF-8.
bool appendQuoted(std::string& out, std::string_view text);

bool isValidUTF8(std::string_view text);

}  // namespace halvane::activities::jsontext
