#pragma once

// Seams for the test suite, gathered in this one header and included by no
// production file: the fault switch of the dense backend, and the Ritz
// candidate records with their reporting order, which the thick-restart
// solver keeps in its own compact form.

#include <cstdint>
#include <utility>
#include <vector>

#include "solve/eigsh_options.hpp"
#include "solve/ritz_order.hpp"

namespace talvo::backend::testing {

// What the LAPACK step of the dense backend does on the calling thread.
enum class PrimaryFault : std::uint8_t {
  None,
  // The LAPACK routine reports failure.
  Fail,
  // The LAPACK routine succeeds but its output holds a NaN.
  NonFinite,
};

// Sets the calling thread's fault code (the value of a PrimaryFault) and
// returns the previous one. Defined by the dense backend.
std::uint8_t exchange_primary_fault(std::uint8_t fault) noexcept;

// Makes the LAPACK step of the dense backend's calls on this thread fail, so
// that the fallback paths can be exercised, for the lifetime of the object.
class ScopedPrimaryFault {
 public:
  explicit ScopedPrimaryFault(PrimaryFault fault)
      : previous_(exchange_primary_fault(static_cast<std::uint8_t>(fault))) {}
  ~ScopedPrimaryFault() { exchange_primary_fault(previous_); }
  ScopedPrimaryFault(const ScopedPrimaryFault&) = delete;
  ScopedPrimaryFault& operator=(const ScopedPrimaryFault&) = delete;

 private:
  std::uint8_t previous_;
};

// Sets whether real symmetric input takes the dense backend's real routine on
// the calling thread and returns the previous setting. Defined by the dense
// backend.
bool exchange_real_route(bool enabled) noexcept;

// Sends real symmetric input through the complex routine, as every input
// went before the real routine was added, for the lifetime of the object.
class ScopedComplexRoute {
 public:
  ScopedComplexRoute() : previous_(exchange_real_route(false)) {}
  ~ScopedComplexRoute() { exchange_real_route(previous_); }
  ScopedComplexRoute(const ScopedComplexRoute&) = delete;
  ScopedComplexRoute& operator=(const ScopedComplexRoute&) = delete;

 private:
  bool previous_;
};

}  // namespace talvo::backend::testing

namespace talvo::solve {

// A Ritz pair of one thick-restart cycle: the unit vector y, its image under
// the Krylov operator, the Rayleigh quotient of A and ||A y - value y||.
template <typename Scalar>
struct RitzCandidate {
  std::vector<Scalar> vector;
  std::vector<Scalar> image;
  double value = 0.0;
  double residual = 0.0;
};
using RealRitzCandidate = RitzCandidate<double>;
using ComplexRitzCandidate = RitzCandidate<Complex>;

// Stable sort by the target's reporting order, the order of ritz_order that
// the solvers use.
template <typename Scalar>
void sort_candidates(std::vector<RitzCandidate<Scalar>>& candidates, const EigshTarget& target) {
  std::vector<double> values;
  values.reserve(candidates.size());
  for (const auto& c : candidates) values.push_back(c.value);
  std::vector<RitzCandidate<Scalar>> sorted;
  sorted.reserve(candidates.size());
  for (std::size_t position : ritz_order(values, target)) sorted.push_back(std::move(candidates[position]));
  candidates = std::move(sorted);
}
inline void sort_real_candidates(std::vector<RealRitzCandidate>& candidates, const EigshTarget& target) {
  sort_candidates(candidates, target);
}
inline void sort_complex_candidates(std::vector<ComplexRitzCandidate>& candidates,
                                    const EigshTarget& target) {
  sort_candidates(candidates, target);
}

}  // namespace talvo::solve
