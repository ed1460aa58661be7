#pragma once

#include <cstdint>
#include <cstring>

namespace talvo::json {

// Whether eight bytes (little-endian) are all ASCII digits.
inline bool eight_digits(std::uint64_t v) {
  return (((v & 0xF0F0F0F0F0F0F0F0) | (((v + 0x0606060606060606) & 0xF0F0F0F0F0F0F0F0) >> 4)) ==
          0x3333333333333333);
}

// The end of the run of ASCII digits at p, eight at a time where it can.
inline const char* skip_digits(const char* p, const char* end) {
  while (end - p >= 8) {
    std::uint64_t chunk;
    std::memcpy(&chunk, p, 8);
    if (!eight_digits(chunk)) break;
    p += 8;
  }
  while (p < end && *p >= '0' && *p <= '9') ++p;
  return p;
}

// Reads the JSON number literal at p in one pass: sets `out` to the nearest
// double (ties to even), found by one or two 64-bit products with a 128-bit
// power of five, and returns the end of the literal. Returns nullptr when
// the text is no well-formed literal or this path cannot decide safely (more
// than 19 significant digits, a result outside the normal range, a possible
// tie, an ambiguous product); the caller then takes the general road.
const char* scan_decimal(const char* p, const char* end, double& out) noexcept;

}  // namespace talvo::json
