#pragma once
// The text of a Double as the framework's log lines write it: the shortest decimal form that
// reads back to the same value, always with a fractional part or an exponent ("16000.0",
// "0.36281179138321995", "1e-05", "inf", "nan").

#include <string>

namespace sonaric::detail {

std::string doubleText(double value);

}  // namespace sonaric::detail
