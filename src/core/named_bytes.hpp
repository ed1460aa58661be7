#pragma once

// Parts of a memory figure, each named with its own bytes, as refusals list
// them: "{part} of {bytes} bytes, ...", largest first.

#include <cstdint>
#include <span>
#include <string>

namespace talvo {

// Bytes in 128 bits; all ones where unknown (past 128 bits, or from a count
// that saturated before it came here).
inline constexpr unsigned __int128 kUnknownBytes = ~static_cast<unsigned __int128>(0);

struct NamedBytes {
  std::string what;
  unsigned __int128 bytes = 0;
};

// `bytes` in messages: exact, or "more than 18446744073709551615" where
// unknown.
std::string bytes_text(unsigned __int128 bytes);

// The parts that hold something, largest first (the first named of equal
// ones first): "{what} of {bytes} bytes, ...".
std::string named_bytes_text(std::span<const NamedBytes> parts);

// The sum of the parts; kUnknownBytes where one is unknown or the sum
// passes 128 bits.
unsigned __int128 named_bytes_sum(std::span<const NamedBytes> parts) noexcept;

}  // namespace talvo
