#pragma once

#include <cstdint>

namespace talvo {

// The doubles nearest to k x / n for k = 0, 1, 2, ...: each the exact
// quotient rounded once (to nearest, ties to even), also where it is
// subnormal; infinity past the largest double. x is finite and >= 0, n >= 1.
// Consecutive multiples cost an addition and a rounding each; `at` forms any
// one with a division.
class RoundedMultiples {
 public:
  RoundedMultiples(double x, std::uint64_t n) noexcept;

  // k x / n, rounded once.
  double at(std::uint64_t k) const noexcept;

  // k x / n for k = 0 at the first call, k + 1 at each further call.
  double next() noexcept;

 private:
  using Wide = unsigned __int128;

  // x = m 2^e with m in [2^52, 2^53); the multiples are counted in units of
  // 2^(e - s) with s chosen so that m 2^s / n has at least 55 bits: the
  // quotient then holds every bit of a double, the bit after it, and the
  // remainder tells whether anything follows.
  double rounded(Wide quotient, bool inexact) const noexcept;

  std::uint64_t n_ = 1;
  int exponent_ = 0;        // e - s
  Wide step_quotient_ = 0;  // floor(m 2^s / n)
  std::uint64_t step_remainder_ = 0;
  Wide quotient_ = 0;  // floor(k m 2^s / n) for the next k
  std::uint64_t remainder_ = 0;
};

}  // namespace talvo
