#pragma once
// Number text as the platform the system was designed on prints it, for the offline diarizer's
// messages, logs and export file: the shortest digits that read back as the same value, in decimal
// form with at least one fractional digit ("3.0", "0.0001") or in exponential form ("1e-05",
// "1.6777216e+07") below 1e-4 and from 2^24 (Float) or 2^53 (Double) up.
//
// A stop-gap until Platform/Foundation offers the same functions (platform::NumberText); the names
// and results are the same, so callers switch by changing the namespace.

#include <string>

namespace sonaric::number_text {

std::string description(double value);
std::string description(float value);

// The JSON encoder's number text: description() without a trailing ".0". Throws PlatformError
// (Cocoa domain, coder invalid value) for NaN and infinities, which JSON cannot hold.
std::string jsonNumber(double value);
std::string jsonNumber(float value);

// "%.<decimals>f" of the exact binary value; NaN prints "nan", infinities "inf" / "-inf".
std::string fixed(double value, int decimals);

}  // namespace sonaric::number_text
