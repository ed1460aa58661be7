#pragma once

// Seeded random dense matrices for the backend tests, row-major.

#include <complex>
#include <cstdint>
#include <random>
#include <vector>

namespace talvo::backend::testing {

// Entries with real and imaginary parts uniform in [-1, 1).
inline std::vector<std::complex<double>> random_matrix(std::size_t rows, std::size_t cols,
                                                       std::uint64_t seed) {
  std::mt19937_64 engine(seed);
  std::uniform_real_distribution<double> dist(-1.0, 1.0);
  std::vector<std::complex<double>> m(rows * cols);
  for (auto& z : m) z = std::complex<double>(dist(engine), dist(engine));
  return m;
}

// A Hermitian matrix from the lower triangle of a random one.
inline std::vector<std::complex<double>> random_hermitian(std::size_t n, std::uint64_t seed) {
  std::vector<std::complex<double>> m = random_matrix(n, n, seed);
  for (std::size_t i = 0; i < n; ++i) {
    m[i * n + i] = std::complex<double>(m[i * n + i].real(), 0.0);
    for (std::size_t j = 0; j < i; ++j) m[j * n + i] = std::conj(m[i * n + j]);
  }
  return m;
}

}  // namespace talvo::backend::testing
