#pragma once

// Vector kernels of the Krylov solvers: inner products, norms,
// normalisation, the seeded start vector, DGKS reorthogonalisation and
// orthonormalisation against locked vectors and a basis.
//
// Kernels that pair two vectors work on their common length and leave the
// entries beyond it alone. Every sum is accumulated one term at a time from
// index 0, without scaling, so results are reproducible bit for bit.

#include <complex>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "solve/workflow.hpp"

namespace talvo::solve {

// <a, b>, the first argument conjugated, over the common length.
inline Complex inner(std::span<const Complex> a, std::span<const Complex> b) noexcept {
  return workflow::state_inner(a, b);
}
double vector_norm(std::span<const Complex> z) noexcept;
double real_inner(std::span<const double> a, std::span<const double> b) noexcept;
double real_vector_norm(std::span<const double> x) noexcept;

// Divides z by its norm. NotConverged (0 iterations, residual = the norm)
// when the norm is at most 2^-52 or not finite; z is then unchanged.
void normalize(std::span<Complex> z);
void normalize_real(std::span<double> x);

// The normalised real start vector of length n from the 64-bit LCG
// (MMIX constants) seeded with seed | 1: entry i is (x_i >> 11) * 2^-53 - 0.5
// for the i-th state x_i. NotConverged for n = 0 or a vanishing norm;
// InvalidOptions when n entries cannot be held.
std::vector<Complex> deterministic_start(std::uint64_t n, std::uint64_t seed);

// Whether a solve may run in doubles as far as its start vector goes: no
// start vector, or every imaginary part at most 1e-14 in magnitude.
bool real_start(std::optional<std::span<const Complex>> start) noexcept;

struct DgksResult {
  bool second_pass = false;
  // ||w|| after the last pass.
  double norm = 0.0;
};

// One modified Gram-Schmidt pass of w against the basis, and a second one
// when the first left at most 1/sqrt(2) of a norm above 2^-52. w is not
// normalised.
DgksResult dgks_reorthogonalize_real(std::span<const std::vector<double>> basis,
                                     std::span<double> w) noexcept;
DgksResult dgks_reorthogonalize_complex(std::span<const std::vector<Complex>> basis,
                                        std::span<Complex> w) noexcept;

template <typename Scalar>
struct Orthonormalized {
  // The unit vector, or nothing when the candidate depends numerically on
  // the locked vectors and the basis (remaining norm <= 1e-14 or not finite).
  std::optional<std::vector<Scalar>> vector;
  // 1, or 2 when the second pass ran.
  std::uint64_t passes = 0;
  // 1 when the second pass ran, else 0.
  std::uint64_t second_passes = 0;
};

template <typename Scalar>
struct OrthonormalizedWithProjection : Orthonormalized<Scalar> {
  // The first-pass coefficients <q_j, v>, one per basis vector.
  std::vector<Scalar> projections;
};

// Projects v off the locked vectors, then off the basis (modified
// Gram-Schmidt, repeated once by the DGKS rule), and normalises it. The
// locked vectors are views, so callers can pass the vectors of their own
// records without copying them.
OrthonormalizedWithProjection<double> orthonormalize_real_with_projection(
    std::span<const std::span<const double>> locked, std::span<const std::vector<double>> basis,
    std::vector<double> v);
Orthonormalized<double> orthonormalize_real(std::span<const std::span<const double>> locked,
                                            std::span<const std::vector<double>> basis,
                                            std::vector<double> v);
OrthonormalizedWithProjection<Complex> orthonormalize_complex_with_projection(
    std::span<const std::span<const Complex>> locked, std::span<const std::vector<Complex>> basis,
    std::vector<Complex> v);
Orthonormalized<Complex> orthonormalize_complex(std::span<const std::span<const Complex>> locked,
                                                std::span<const std::vector<Complex>> basis,
                                                std::vector<Complex> v);

}  // namespace talvo::solve
