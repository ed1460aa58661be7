#pragma once

// The refusal of an evolution whose tolerance lies below the rounding floor
// of its path: what double precision can reach over the path, as the route
// estimates it, and what can be met instead. Both evolution routes (the
// Krylov projections and the Runge-Kutta steps) judge their floor up front
// and refuse in this one form.

#include <string>

namespace talvo::solve {

struct PrecisionFloor {
  // The tolerance asked for, relative to the state.
  double tolerance = 0.0;
  // The route's estimate of the floor over a path of length L, relative to
  // the state: linear L + quadratic L^2.
  double linear = 0.0;
  double quadratic = 0.0;
  // The length of the path (from the start through every output time).
  double path = 0.0;

  // The floor over this path.
  double reachable() const;
  // Whether the floor bounds anything: below 0.05 of the state.
  bool bounded() const;
  // The tolerance a refusal asks for: twice the floor, rounded up to one
  // digit (bounded floors only).
  double advised_tolerance() const;
  // The longest path the tolerance allows, where the floor is half of it,
  // rounded down to two digits (0 when that is not a positive number).
  double advised_path() const;
};

// A positive length rounded down to two digits (0 for one that is not a
// positive finite number).
double length_rounded_down(double exact);

// "the tolerance (now {tolerance}) lies below what double precision can
// reach over this path of length {path}: its {rounding}, {reachable} over
// the path; ask for a tolerance of {advised tolerance} or more{then}", or,
// where the floor bounds nothing, "..., as much as the state itself over the
// path; shorten the times to a path of length {advised path} or
// less{then}". `rounding` names where the floor comes from; `then` adds what
// else the advised change needs.
std::string precision_floor_remedy(const PrecisionFloor& floor, const std::string& rounding,
                                   const std::string& then = {});

}  // namespace talvo::solve
