#pragma once

// Lanczos Ritz decompositions: the fully reorthogonalised Lanczos basis of a
// Hermitian operator seen from one start vector, with the eigenpairs of its
// tridiagonal matrix, kept for linear combinations, exponential actions and
// finite-temperature observables without touching the operator again.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/complex.hpp"
#include "operator/linear_operator.hpp"
#include "solve/krylov_block.hpp"

namespace talvo::solve {

struct ProjectedThermalObservable;

struct LanczosOptions {
  // The largest number of Lanczos steps.
  std::uint64_t dimension = 0;
  // The breakdown threshold of the iteration, relative to the spread of the
  // operator over the Krylov space (see LanczosIter::next), and the floor of
  // its Hermitian test, relative to the operator's scale.
  double tolerance = 0.0;
  // The operator's scale when the caller knows it (such as its largest
  // entry); 0: the largest image norm ||A q_j|| the run meets.
  double scale = 0.0;

  // InvalidOptions "Lanczos dimension and tolerance must be positive:
  // krylov_dimension is 0, tolerance is {value}" naming each of a dimension
  // of 0 and a tolerance that is not finite and positive.
  void validate() const;
};

struct LanczosDecomposition {
  // q_0 ... q_(m-1), each of length n.
  KrylovBlock<Complex> basis;
  // The diagonal of the tridiagonal matrix (m values).
  std::vector<double> alphas;
  // Its off-diagonal (m - 1 values; the last step's residual is not kept).
  std::vector<double> betas;
  // ||v|| of the start vector as the caller gave it.
  double initial_norm = 0.0;
  // Steps in which the second orthogonalisation pass ran.
  std::uint64_t second_passes = 0;
};

// A named operator for the projection into a Lanczos basis.
using NamedObservable = std::pair<std::string, std::reference_wrapper<const LinearOperator>>;

struct LanczosRitzDecomposition {
  LanczosDecomposition decomposition;
  // The eigenvalues of the tridiagonal matrix, ascending in the IEEE total
  // order (equal values in the eigensolver's order).
  std::vector<double> ritz_values;
  // ritz_vectors[k][i]: the weight of q_i in the unit eigenvector of
  // ritz_values[k].
  std::vector<std::vector<double>> ritz_vectors;

  // sum_i c_i q_i, as linear_combination_qt over the basis.
  std::vector<Complex> linear_combination(std::span<const Complex> coefficients) const;

  // ||v|| Q exp(z T) e_1, the Krylov approximation of exp(z A) v (not
  // renormalised). InvalidOptions "Lanczos exponential coefficient must be
  // finite" for a non-finite z; InternalState "Lanczos Ritz eigensystem is
  // inconsistent" when the Ritz data do not form a square eigensystem;
  // InvalidOptions "Lanczos exponential overflowed" when an entry of the
  // result is not finite.
  std::vector<Complex> exponential_action(Complex z) const;

  // The matrix elements of each observable in the Lanczos basis: <q_a, O q_0>
  // for a < m ("ftlm"), or all <q_a, O q_r> at r * m + a ("ltlm"); see
  // thermal_lanczos.hpp.
  std::vector<ProjectedThermalObservable> project_thermal_observables(
      std::span<const NamedObservable> observables, bool ltlm) const;

  // Why (values[k], vectors[k]) (vectors[k][i] the weight of q_i) are not the
  // eigenpairs of the tridiagonal matrix T with one common shift c added to
  // every eigenvalue, or nothing when they are. With rho_k = s_k^T T s_k and
  // scale = max(||T||, max |values[k]|), ||T|| the largest |Ritz value|:
  // |s_j . s_k - delta_jk| <= tolerance for all j, k (orthonormal), then
  // ||T s_k - rho_k s_k|| <= tolerance x scale (eigenvectors), then
  // |(values[k] - rho_k) - (values[0] - rho_0)| <= tolerance x scale (each
  // value belongs to its vector). Any order of the pairs and any sign of a
  // vector pass. Counts that are not m values and m vectors of length m are
  // reported as such. Costs O(m^3).
  std::optional<std::string> ritz_pair_mismatch(std::span<const double> values,
                                                std::span<const std::vector<double>> vectors,
                                                double tolerance) const;
};

// The decomposition of the operator from the start vector `initial`. Errors
// in this order: the options' validation; DimensionMismatch "Lanczos
// operator and initial vector do not match" unless the operator is n x n;
// NotConverged (0, the norm) for a start vector of norm at most 2^-52 or
// not finite; the iteration's errors; NotConverged (m, +inf) when the
// tridiagonal matrix cannot be decomposed (a non-finite coefficient).
LanczosRitzDecomposition lanczos_ritz(const LinearOperator& op, std::span<const Complex> initial,
                                      const LanczosOptions& options);

// The shape test of `lanczos_ritz` alone: DimensionMismatch "Lanczos
// operator and initial vector do not match" unless `shape` is n x n for a
// start vector of length n.
void require_lanczos_shape(Shape shape, std::uint64_t n);

// The test `project_thermal_observables` makes of each observable:
// DimensionMismatch "thermal observables require unique names and matching
// square shapes" unless its name is `unique` (nonempty, not met before) and
// `shape` is n x n for a Lanczos basis of length n.
void require_thermal_observable(bool unique, Shape shape, std::uint64_t n);

// sum_i c_i q_i, of the length of the first vector. DimensionMismatch "basis
// and coefficient counts must be equal and nonzero" or "linear-combination
// basis vectors must have equal lengths".
std::vector<Complex> linear_combination_qt(std::span<const std::vector<Complex>> basis,
                                           std::span<const Complex> coefficients);
std::vector<Complex> linear_combination_qt(const KrylovBlock<Complex>& basis,
                                           std::span<const Complex> coefficients);

}  // namespace talvo::solve
