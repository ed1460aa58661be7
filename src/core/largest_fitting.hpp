#pragma once

#include <algorithm>
#include <cstdint>

namespace talvo {

// The largest value in [low, high) for which `fits` holds, 0 where the range
// is empty or `fits(low)` fails. `fits` must hold up to some value and fail
// above it (a size whose bytes grow with it, judged against the room).
template <class Fits>
std::uint64_t largest_fitting(std::uint64_t low, std::uint64_t high, Fits&& fits) {
  if (low >= high || !fits(low)) return 0;
  while (high - low > 1) {
    const std::uint64_t middle = low + (high - low) / 2;
    (fits(middle) ? low : high) = middle;
  }
  return low;
}

// The same over [least, top) for a size whose cost grows on each side of
// `split` but drops where it passes it (Krylov runs: thick restart up to the
// split, one Lanczos basis above it): the side above is searched first.
template <class Fits>
std::uint64_t largest_fitting_either_side(std::uint64_t least, std::uint64_t top, std::uint64_t split, Fits&& fits) {
  const std::uint64_t above = largest_fitting(std::max(least, split + 1), top, fits);
  return above != 0 ? above : largest_fitting(least, std::min(top, split + 1), fits);
}

}  // namespace talvo
