#pragma once

#include <cstdint>
#include <string>

namespace talvo {

// Lower-case scientific form with the shortest digits that read back to the
// same double: 1.25e-4, 1e-8, 2.25e1, 0e0, -0e0, NaN, inf, -inf.
std::string format_scientific(double value);

// Shortest round-trip text of a double as std::to_chars writes it.
std::string format_shortest(double value);

// Decimal text of an unsigned 128-bit integer.
std::string format_u128(unsigned __int128 value);

}  // namespace talvo
