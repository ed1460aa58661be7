#pragma once

// Seeded random dense matrices for the backend tests, row-major.

#include <cstdint>
#include <random>
#include <vector>

#include "core/complex.hpp"

namespace talvo::backend::testing {

// Entries with real and imaginary parts uniform in [-1, 1).
inline std::vector<Complex> random_matrix(std::size_t rows, std::size_t cols, std::uint64_t seed) {
  std::mt19937_64 engine(seed);
  std::uniform_real_distribution<double> dist(-1.0, 1.0);
  std::vector<Complex> m(rows * cols);
  for (auto& z : m) z = Complex(dist(engine), dist(engine));
  return m;
}

// A Hermitian matrix from the lower triangle of a random one.
inline std::vector<Complex> random_hermitian(std::size_t n, std::uint64_t seed) {
  std::vector<Complex> m = random_matrix(n, n, seed);
  for (std::size_t i = 0; i < n; ++i) {
    m[i * n + i] = Complex(m[i * n + i].real(), 0.0);
    for (std::size_t j = 0; j < i; ++j) m[j * n + i] = std::conj(m[i * n + j]);
  }
  return m;
}

}  // namespace talvo::backend::testing
