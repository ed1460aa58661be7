#pragma once

// Settings and results of eigen-solves: which eigenpairs to compute
// (EigshTarget), how (EigshOptions) and what comes back (Eigensystem).

#include <complex>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

#include "core/complex.hpp"

namespace talvo {

// The dense solves beside the partial ones, as refusals name them.
inline constexpr std::string_view kDenseSolves =
    "a dense solve (`eigh` for `talvo_run_json` and `eigsh`, `eigh_model` for `eigsh_model`, "
    "`eigh_operator_expression` for `eigsh_operator_expression`)";

// The alternatives of EigshTarget.
namespace eigsh_target {
// The k smallest eigenvalues.
struct SmallestAlgebraic {
  friend bool operator==(const SmallestAlgebraic&, const SmallestAlgebraic&) = default;
};
// The k largest eigenvalues.
struct LargestAlgebraic {
  friend bool operator==(const LargestAlgebraic&, const LargestAlgebraic&) = default;
};
// The k eigenvalues of smallest absolute value.
struct SmallestMagnitude {
  friend bool operator==(const SmallestMagnitude&, const SmallestMagnitude&) = default;
};
// The k eigenvalues of largest absolute value.
struct LargestMagnitude {
  friend bool operator==(const LargestMagnitude&, const LargestMagnitude&) = default;
};
// floor(k/2) eigenvalues from the low end, the other k - floor(k/2) from the
// high end.
struct BothEnds {
  friend bool operator==(const BothEnds&, const BothEnds&) = default;
};
// The k eigenvalues nearest sigma; the Krylov paths run shift-invert.
struct Shift {
  double sigma = 0.0;
  friend bool operator==(const Shift&, const Shift&) = default;
};
}  // namespace eigsh_target

// Which eigenpairs a partial solve returns.
using EigshTarget = std::variant<eigsh_target::SmallestAlgebraic, eigsh_target::LargestAlgebraic,
                                 eigsh_target::SmallestMagnitude, eigsh_target::LargestMagnitude,
                                 eigsh_target::BothEnds, eigsh_target::Shift>;

// The settings of one partial eigen-solve. Every field is filled by the
// caller; the solvers have no defaults of their own.
struct EigshOptions {
  // The Krylov dimension m; absent lets the solver choose and grow it.
  std::optional<std::uint64_t> krylov_dimension;
  EigshTarget target = eigsh_target::SmallestAlgebraic{};
  // k, the number of eigenpairs.
  std::uint64_t eigenpairs = 0;
  // A Ritz pair has converged when residual <= tolerance * max(|value|, 1).
  double tolerance = 0.0;
  // Budget of Krylov-operator applications.
  std::uint64_t max_iterations = 0;
  // Seed of the deterministic start vector.
  std::uint64_t seed = 0;

  // Checks the options against the operator dimension n; InvalidOptions
  // naming the first violated rule (a refused k with k and n, and what
  // fits):
  //   0 < k < n; tolerance positive and finite, max_iterations >= 1;
  //   k < m <= n and m <= max_iterations when m is given; a finite sigma
  //   for Shift.
  void validate(std::uint64_t n) const;

  // The rules of validate that need no operator dimension, in its order and
  // with its texts, for judging a request before its operator is built: a
  // zero k (its remedy without the dimension), the tolerance and budget,
  // m > k and m <= max_iterations, a finite sigma.
  void validate_settings() const;
};

// The result of every eigen-solve, full or partial.
struct Eigensystem {
  std::vector<double> eigenvalues;
  // One vector per eigenvalue, or none when the caller did not ask for them.
  std::vector<std::vector<Complex>> eigenvectors;
  // One Euclidean residual norm per eigenvalue.
  std::vector<double> residuals;
  std::uint64_t iterations = 0;
  // Gram-Schmidt passes against the Krylov basis, and how many of the
  // orthogonalised vectors needed the second pass.
  std::uint64_t gram_schmidt_passes = 0;
  std::uint64_t second_passes = 0;
  // True in every returned result: a solve that does not converge throws
  // NotConverged instead.
  bool converged = true;
};

namespace solve {

// Checks a caller's start vector against the operator dimension n:
// DimensionMismatch on a length other than n, InvalidOptions on a non-finite
// entry or on the zero vector. Does not normalise; any finite nonzero norm
// is accepted (eigsh_with_initial scales the vector to order one first).
void validate_eigsh_initial(std::span<const Complex> initial, std::uint64_t n);

// DimensionMismatch "eigsh initial vector does not match the operator: needs
// length {n}, got {got}".
[[noreturn]] void refuse_eigsh_initial_length(std::uint64_t got, std::uint64_t n);

// The checks of validate_eigsh_initial that need no dimension: finite
// entries, not all zero.
void validate_eigsh_initial_entries(std::span<const Complex> initial);

}  // namespace solve
}  // namespace talvo
