#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace talvo::archive {

// Decimal unsigned 64-bit text: an optional "+" and then digits only. Fails
// with ArchiveError "cannot parse integer from empty string", "invalid digit
// found in string" or "number too large to fit in target type", whichever
// the first offending character meets.
std::uint64_t parse_u64_text(std::string_view text);

// A double in decimal or exponent notation with an optional sign, or the
// words inf, infinity and nan in any letter case; correctly rounded, so the
// text of any double reads back to the same double. Fails with ArchiveError
// "cannot parse float from empty string" or "invalid float literal".
double parse_f64_text(std::string_view text);

// The archive manifest's form of a double: one digit, ".", 17 digits, "e" and
// the exponent without "+" or leading zeros (1.00000000000000000e0,
// -5.00000000000000000e-1); negative zero keeps its sign; NaN, inf, -inf.
std::string format_exponent17(double value);

}  // namespace talvo::archive
