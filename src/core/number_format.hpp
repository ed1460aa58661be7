#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace talvo {

// Lower-case scientific form with the shortest digits that read back to the
// same double: 1.25e-4, 1e-8, 2.25e1, 0e0, -0e0, NaN, inf, -inf.
std::string format_scientific(double value);

// Shortest round-trip text of a double as std::to_chars writes it.
std::string format_shortest(double value);

// Shortest round-trip text of a double in plain decimal notation (no
// exponent), as std::to_chars writes it in fixed format: 1e-10 is
// 0.0000000001, 3 is 3; NaN, inf and -inf as such.
std::string format_fixed(double value);

// A complex number as its real part, then "+" or "-", the magnitude of its
// imaginary part and "i", both parts as `format_fixed` writes them: 1+0i,
// 0.5-0.25i. A negative zero imaginary part counts as zero: 1+0i.
std::string format_complex_fixed(double re, double im);

// The number form of answers and reader messages: shortest round-trip
// digits; plain decimal with at least one digit after the point when the
// decimal exponent lies in [-5, 15], otherwise d.ddde±X; -0.0 keeps its sign;
// NaN and the infinities are written as null.
void append_number_text(std::string& out, double value);
// The same form written at `out`, which must have room for kMaxNumberText
// bytes (the longest form, as in -4.9406564584124654e-324); returns the end
// of what was written.
inline constexpr std::size_t kMaxNumberText = 24;
char* write_number_text(char* out, double value) noexcept;
std::string number_text(double value);

// The least number of `digits` (1 to 15) significant decimal digits at or
// above `value` (positive and finite), as the double nearest it: 5.06e-12
// gives 5.1e-12 at two digits, 1.02e-11 gives 2e-11 at one. Messages quote
// a bound with it (format_shortest writes it back with those digits).
// Zero, negative and non-finite values come back unchanged.
double round_up_decimal(double value, int digits);
// The greatest such number at or below `value`: 9.87e4 gives 9.8e4 at two
// digits. Messages quote a limit with it.
double round_down_decimal(double value, int digits);

// Decimal text of an unsigned 128-bit integer.
std::string format_u128(unsigned __int128 value);

// Decimal text of the product of `factors`, however many digits it has.
std::string format_product(const std::vector<unsigned __int128>& factors);

// The size of |value| x 2^exponent, which may lie beyond the doubles, as
// messages quote it: two significant digits in the form of
// format_scientific (1e320, 3.4e-400); "0" for a zero value.
std::string format_scaled_magnitude(double value, long exponent);

// A shape as messages write it: "(rows, cols)".
std::string format_shape(std::uint64_t rows, std::uint64_t cols);

}  // namespace talvo
