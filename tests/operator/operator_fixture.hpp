/*
 * Supplies one small matrix as an unsorted triplet list, along with direct reference routines that
 * use no operator code. naive_dense sums the list into a row-major array, and naive_product
 * applies that array to a vector such as one from test_vector. An operator built from the same
 * triplets can then be compared with these results.
 */
#pragma once

#include <cmath>
#include <complex>
#include <cstdint>
#include <vector>

#include "operator/operator.hpp"

namespace talvo::testing {

inline constexpr double kEps = 2.220446049250313e-16;  // 2^-52
inline constexpr std::uint64_t kRows = 5;
inline constexpr std::uint64_t kCols = 7;

// Thirty-one entries of a 5 x 7 matrix: duplicates, exact cancellations, an
// entry of exactly 2^-52 (dropped by the sparse formats) and one just above.
inline std::vector<Triplet> fixture_triplets(bool real) {
  // Repeated positions add up: (1, 5) gets 2i - 2i + 1 = 1, while (2, 4) gets 7 - 7 = 0.
  std::vector<Triplet> t = {
      {0, 0, {1.5, 0}},
      {0, 3, {-2, 0.5}},
      {4, 6, {0.25, -1}},
      {2, 2, {3, 0}},
      {1, 5, {0, 2}},
      {3, 1, {1, 1}},
      {0, 3, {0.5, -0.5}},
      {2, 4, {7, 0}},
      {2, 4, {-7, 0}},
      {4, 0, {kEps, 0}},
      {3, 6, {std::nextafter(kEps, 1.0), 0}},
      {1, 1, {-1, 0}},
      {4, 2, {2, -3}},
      {3, 3, {0.1, 0.2}},
      {0, 6, {9, 0}},
      {2, 0, {-4, 4}},
      {1, 5, {0, -2}},
      {1, 5, {1, 0}},
      {4, 4, {0.3, 0}},
      {3, 5, {-0.7, 0.7}},
      {0, 1, {2, 2}},
      {2, 6, {-1, 0}},
      {4, 5, {5, 0.5}},
      {1, 0, {0.125, 0}},
      {3, 0, {6, -6}},
      {2, 1, {1e-3, 0}},
      {0, 2, {-0.5, 0.25}},
      {4, 3, {1, 1}},
      {4, 3, {-1, -1}},
      {1, 2, {3, 3}},
      {2, 3, {0, -1}},
  };
  if (real) {
    // Purely imaginary entries such as (2, 3) stay in the list with the value zero.
    for (Triplet& e : t) e.value = Complex(e.value.real(), 0.0);
  }
  return t;
}

// The matrix summed in input order, row-major; with `drop`, sums of modulus
// at most 2^-52 become zero.
inline std::vector<Complex> naive_dense(const std::vector<Triplet>& t, std::uint64_t rows, std::uint64_t cols,
                                        bool drop) {
  std::vector<Complex> m(rows * cols, Complex(0.0, 0.0));
  for (const Triplet& e : t) m[e.row * cols + e.col] += e.value;
  if (drop) {
    for (Complex& v : m) {
      // The threshold applies to the finished sum, not to single triplets. The strict comparison
      // drops exactly 2^-52 at (4, 0) and keeps the next double at (3, 6); its negated form also
      // turns a NaN into zero.
      if (!(std::hypot(v.real(), v.imag()) > kEps)) v = Complex(0.0, 0.0);
    }
  }
  return m;
}

// Setting both flags applies the adjoint. x needs `cols` entries, or `rows` entries when
// transposed.
inline std::vector<Complex> naive_product(const std::vector<Complex>& m, std::uint64_t rows,
                                          std::uint64_t cols, const std::vector<Complex>& x, bool transpose,
                                          bool conjugate) {
  const std::uint64_t out_len = transpose ? cols : rows;
  std::vector<Complex> y(out_len, Complex(0.0, 0.0));
  for (std::uint64_t i = 0; i < rows; ++i) {
    for (std::uint64_t j = 0; j < cols; ++j) {
      Complex a = m[i * cols + j];
      if (conjugate) a = std::conj(a);
      if (transpose) {
        y[j] += a * x[i];
      } else {
        y[i] += a * x[j];
      }
    }
  }
  return y;
}

inline std::vector<Complex> test_vector(std::uint64_t n, double seed) {
  std::vector<Complex> x(n);
  for (std::uint64_t i = 0; i < n; ++i) {
    const double k = static_cast<double>(i) + seed;
    // The seed shifts the argument: k = 0 gives 0.25 + 0.5i.
    x[i] = Complex(std::sin(1.3 * k) + 0.25, std::cos(0.7 * k) - 0.5);
  }
  return x;
}

}  // namespace talvo::testing
