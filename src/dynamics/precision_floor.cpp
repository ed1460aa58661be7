#include "dynamics/precision_floor.hpp"

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "core/number_format.hpp"

namespace talvo::solve {

double PrecisionFloor::reachable() const {
  const double floor = linear * path;
  return quadratic == 0.0 ? floor : floor + quadratic * path * path;
}

bool PrecisionFloor::bounded() const {
  const double floor = reachable();
  return floor > 0.0 && floor < 0.05;
}

double PrecisionFloor::advised_tolerance() const { return round_up_decimal(2.0 * reachable(), 1); }

double PrecisionFloor::advised_path() const {
  // The root of quadratic L^2 + linear L = tolerance / 2, in the form that
  // loses no digits to cancellation (and squares no rate that overflows).
  return length_rounded_down(
      tolerance / (linear + std::hypot(linear, std::sqrt(2.0 * quadratic * tolerance))));
}

double length_rounded_down(double exact) {
  if (!(exact > 0.0) || !std::isfinite(exact)) return 0.0;
  // Two digits, read from the length nudged up past the rounding of the
  // power above (a length of 1e4 computed as 9999.999999999998 is 1e4): an
  // integer count of a power of ten, divided by an exact power of ten below
  // 1 so that the quotient is the nearest double to the decimal. The nudge
  // lets the floor there exceed half the tolerance by a part in 1e9 at most.
  const double nudged = exact * (1.0 + 1e-9);
  double power = std::floor(std::log10(nudged));
  if (std::pow(10.0, power) > nudged) power -= 1.0;
  const double k = power - 1.0;
  const double down = k >= 0.0 ? std::floor(nudged / std::pow(10.0, k)) * std::pow(10.0, k)
                               : std::floor(nudged * std::pow(10.0, -k)) / std::pow(10.0, -k);
  if (!(down > 0.0 && down <= nudged)) return exact;
  // Past 1e22 the powers of ten are rounded: the nearest double to the
  // two-digit decimal itself, as a text reads it back.
  char text[32];
  std::snprintf(text, sizeof text, "%.1e", down);
  const double decimal = std::strtod(text, nullptr);
  return decimal > 0.0 && decimal <= nudged ? decimal : down;
}

std::string precision_floor_remedy(const PrecisionFloor& floor, const std::string& rounding,
                                   const std::string& then) {
  const std::string start = "the tolerance (now " + format_shortest(floor.tolerance) +
                            ") lies below what double precision can reach over this path of length " +
                            format_shortest(floor.path) + ": its " + rounding;
  // A floor of the state's own size bounds nothing: only shorter times do.
  if (!floor.bounded()) {
    std::string text = start + ", as much as the state itself over the path; shorten the times";
    const double shorter = floor.advised_path();
    if (shorter > 0.0) text += " to a path of length " + format_shortest(shorter) + " or less" + then;
    return text;
  }
  return start + ", " + format_shortest(round_up_decimal(floor.reachable(), 2)) +
         " over the path; ask for a tolerance of " + format_shortest(floor.advised_tolerance()) + " or more" +
         then;
}

}  // namespace talvo::solve
