#pragma once

#include <cstdint>
#include <string>

namespace talvo {

// Lower-case scientific form with the shortest digits that read back to the
// same double: 1.25e-4, 1e-8, 2.25e1, 0e0, -0e0, NaN, inf, -inf.
std::string format_scientific(double value);

// Shortest round-trip text of a double as std::to_chars writes it.
std::string format_shortest(double value);

// Shortest round-trip digits of a double without an exponent (1e-10 is
// 0.0000000001, 0.25 is 0.25, 3 is 3); NaN, inf and -inf as such.
std::string format_plain(double value);

// A complex number as its real part, then "+" or "-", the magnitude of its
// imaginary part and "i", both parts as `format_plain` writes them: 1+0i,
// 0.5-0.25i. A negative zero imaginary part counts as zero: 1+0i.
std::string format_complex_plain(double re, double im);

// Decimal text of an unsigned 128-bit integer.
std::string format_u128(unsigned __int128 value);

}  // namespace talvo
