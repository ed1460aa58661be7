#pragma once

#include <string>

namespace talvo::json {

// Appends the JSON form of a double: shortest round-trip digits; plain
// decimal with at least one digit after the point when the decimal exponent
// lies in [-5, 15], otherwise d.ddde±X; -0.0 keeps its sign; NaN and the
// infinities are written as null.
void append_number(std::string& out, double value);

// The same form as a new string.
std::string number_text(double value);

}  // namespace talvo::json
