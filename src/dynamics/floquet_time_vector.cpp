#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "core/checked_arithmetic.hpp"
#include "core/memory_limits.hpp"
#include "core/number_format.hpp"
#include "core/rounded_multiples.hpp"
#include "dynamics/floquet.hpp"
#include "error/talvo_error.hpp"

namespace talvo {

FloquetTimeVector FloquetTimeVector::staged(std::uint64_t ramp_up, std::uint64_t constant,
                                            std::uint64_t ramp_down, std::uint64_t points_per_cycle,
                                            double period, std::uint64_t extra_bytes_per_time) {
  const auto partial = checked_add(ramp_up, constant);
  const auto total = partial ? checked_add(*partial, ramp_down) : std::nullopt;
  if (!total) throw TalvoError::invalid_options("Floquet cycle count overflow");
  if (points_per_cycle == 0 || !std::isfinite(period) || !(period > 0.0) || constant == 0 || *total == 0) {
    std::string why;
    if (points_per_cycle == 0) {
      why = "points_per_cycle is 0";
    } else if (!std::isfinite(period) || !(period > 0.0)) {
      why = "the period is " + format_shortest(period) + ", not finite and positive";
    } else {
      why =
          "constant_cycles is 0, but the grid needs a steady stage of at least one cycle, which starts at "
          "t = 0; for a ramp-only grid count one ramp cycle as steady (one ramp-down cycle gives the same "
          "times, one ramp-up cycle gives them shifted by one period)";
    }
    throw TalvoError::invalid_options("Floquet staged-grid controls must be positive; " + why);
  }
  const std::string cycles = std::to_string(*total) + " cycles x " + std::to_string(points_per_cycle) +
                             " points_per_cycle";
  const auto intervals = checked_mul(*total, points_per_cycle);
  if (!intervals || *intervals == kSaturated) {
    throw TalvoError::invalid_options("Floquet time-vector overflow: " + cycles +
                                      " + 1 points, more than 2^64 - 1");
  }
  const std::uint64_t count = *intervals + 1;
  if (extra_bytes_per_time > UINT64_MAX - sizeof(double) ||
      !holdable(count, sizeof(double) + extra_bytes_per_time)) {
    throw TalvoError::invalid_options("Floquet time-vector overflow: " + cycles + " + 1 = " +
                                      std::to_string(count) + " points, too many to hold");
  }

  const double step = period / static_cast<double>(points_per_cycle);
  // Time i is (i - a m) T / m rounded once: the steady stage starts at
  // exactly 0 and the ramp-up mirrors the multiples below it. The times are
  // monotone in i, so finite ends mean finite times throughout.
  const std::uint64_t start = ramp_up * points_per_cycle;  // at most K
  RoundedMultiples multiples(period, points_per_cycle);
  const auto beyond_doubles = [&](const char* which, std::uint64_t cycle_count) {
    return TalvoError::invalid_options("Floquet time-vector overflow: the " + std::string(which) +
                                       std::to_string(cycle_count) + " x period " + format_shortest(period) +
                                       " lies beyond the double range");
  };
  if (!std::isfinite(multiples.at(start))) throw beyond_doubles("first time -", ramp_up);
  if (!std::isfinite(multiples.at(*intervals - start))) throw beyond_doubles("last time ", *total - ramp_up);

  FloquetTimeVector grid;
  grid.times.resize(static_cast<std::size_t>(count));
  const std::uint64_t reach = std::max(start, *intervals - start);
  for (std::uint64_t j = 0; j <= reach; ++j) {
    const double t = multiples.next();
    if (j <= *intervals - start) grid.times[start + j] = t;
    if (j != 0 && j <= start) grid.times[start - j] = -t;
  }
  // A step below the spacing of doubles at the grid's times (a period near
  // the smallest doubles) leaves neighbours equal: such a grid is no grid.
  for (std::size_t i = 1; i < grid.times.size(); ++i) {
    if (grid.times[i] > grid.times[i - 1]) continue;
    // The times span the same cycles whatever the count per cycle: a step
    // of at least the spacing of doubles at the largest of them separates
    // every pair once rounded, so at most period / that spacing points per
    // cycle answer.
    const double largest = std::fmax(std::fabs(grid.times.front()), std::fabs(grid.times.back()));
    const double spacing = std::nextafter(largest, std::numeric_limits<double>::infinity()) - largest;
    const double fitting = std::floor(period / spacing);
    std::string fewer = "fewer points_per_cycle";
    if (fitting >= 1.0 && fitting < static_cast<double>(points_per_cycle))
      fewer = "at most " + std::to_string(static_cast<std::uint64_t>(fitting)) + " points_per_cycle (now " +
              std::to_string(points_per_cycle) + ")";
    throw TalvoError::invalid_options(
        "Floquet staged-grid times do not increase: the step period / points_per_cycle = " +
        format_shortest(period) + " / " + std::to_string(points_per_cycle) + " = " + format_shortest(step) +
        " does not separate the times at " + format_shortest(grid.times[i]) +
        "; measure time in a smaller unit (a larger period) or use " + fewer);
  }
  grid.period = period;
  grid.cycles = *total;
  grid.points_per_cycle = points_per_cycle;
  return grid;
}

}  // namespace talvo
