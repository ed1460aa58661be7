/*
 * Diagonalises Hermitian matrices and finds singular values by cyclic Jacobi rotations. Each
 * solver rejects a wrong size or a non-finite entry it reads, scales the input by a power of two,
 * sweeps over the index pairs until its own convergence test passes, and then undoes the scaling.
 * Both get their angles from jacobi_rotation: one applies them to the rows and columns of the
 * matrix, the other to the vectors of a working copy.
 */
#include "backend/jacobi.hpp"
#include "core/complex.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace talvo::backend {
namespace {

constexpr std::uint64_t kUnlimited = std::numeric_limits<std::uint64_t>::max();

// A power of two that brings the largest modulus `largest` near 1, so that
// sums of squares can neither overflow nor lose everything to underflow.
// Multiplying by a power of two is exact (away from the subnormal range).
int scale_exponent(double largest) {
  if (!(largest > 0.0)) return 0;
  int exponent = 0;
  // frexp writes largest as m * 2^exponent with m in [0.5, 1): 12 is 0.75 * 2^4, so the exponent
  // is 4 and the scaled value 0.75.
  std::frexp(largest, &exponent);
  return exponent;
}

// The rotation that diagonalises the real symmetric 2 x 2 matrix
// [[a_pp, r], [r, a_qq]] with r > 0: t = tan(angle), c = cos, s = sin.
struct Rotation {
  double c;
  double s;
  double t;
};

// t is the smaller root of t^2 + 2 theta t - 1 = 0, so |t| <= 1 and the angle stays within 45
// degrees. For app = 2, aqq = 5, r = 2: theta = 0.75, t = 1 / (0.75 + 1.25) = 0.5, and the
// eigenvalues are 2 - 0.5 * 2 = 1 and 5 + 0.5 * 2 = 6. Callers skip pairs with r = 0, which would
// divide by zero.
Rotation jacobi_rotation(double app, double aqq, double r) {
  const double theta = (aqq - app) / (2.0 * r);
  double t = 0.0;
  if (std::fabs(theta) > 1e150) {
    // theta^2 would overflow; t = 1/(2 theta) to working precision (0 for an
    // infinite theta, when r is negligible against the diagonal gap).
    t = 0.5 / theta;
  } else {
    t = std::copysign(1.0, theta) / (std::fabs(theta) + std::sqrt(theta * theta + 1.0));
  }
  const double c = 1.0 / std::sqrt(t * t + 1.0);
  return {c, t * c, t};
}

}  // namespace

std::uint64_t saturating_product(std::uint64_t rows, std::uint64_t cols) noexcept {
  std::uint64_t product = 0;
  // The solvers compare the product with a buffer size; unsaturated, 2^32 x 2^32 would wrap to 0
  // and match an empty buffer.
  if (__builtin_mul_overflow(rows, cols, &product)) return kUnlimited;
  return product;
}

std::uint64_t fallback_iteration_limit(std::uint64_t entries) noexcept {
  // From 2^58 on, 64 * entries would no longer fit in 64 bits. A sweep visits n(n - 1) / 2 pairs,
  // so 64 * n^2 leaves room for more than 128 sweeps.
  if (entries >= (std::uint64_t{1} << 58)) return kUnlimited;
  return std::max<std::uint64_t>(1024, 64 * entries);
}

std::optional<JacobiEigensystem> jacobi_hermitian_eigen(std::span<const Complex> matrix, std::uint64_t n,
                                                        double tolerance, std::uint64_t max_iterations) {
  if (saturating_product(n, n) != matrix.size()) return std::nullopt;
  const std::size_t dim = static_cast<std::size_t>(n);

  // Full Hermitian working copy built from the lower triangle, scaled.
  double largest = 0.0;
  for (std::size_t i = 0; i < dim; ++i) {
    for (std::size_t j = 0; j <= i; ++j) {
      // The imaginary part of a diagonal entry is dropped before the finiteness test, so it can
      // neither fail the solve nor influence it.
      const Complex value = i == j ? Complex(matrix[i * dim + i].real(), 0.0) : matrix[i * dim + j];
      if (!finite(value)) return std::nullopt;
      largest = std::max(largest, std::abs(value));
    }
  }
  const int exponent = scale_exponent(largest);
  std::vector<Complex> a(dim * dim);
  for (std::size_t i = 0; i < dim; ++i) {
    a[i * dim + i] = Complex(std::ldexp(matrix[i * dim + i].real(), -exponent), 0.0);
    for (std::size_t j = 0; j < i; ++j) {
      const Complex value = matrix[i * dim + j];
      const Complex scaled(std::ldexp(value.real(), -exponent), std::ldexp(value.imag(), -exponent));
      a[i * dim + j] = scaled;
      a[j * dim + i] = std::conj(scaled);
    }
  }

  JacobiEigensystem result;
  result.eigenvectors.assign(dim * dim, Complex(0.0, 0.0));
  for (std::size_t k = 0; k < dim; ++k) result.eigenvectors[k * dim + k] = Complex(1.0, 0.0);
  std::vector<Complex>& v = result.eigenvectors;

  const double tolerance_squared = tolerance * tolerance;
  for (;;) {
    double off = 0.0;
    double diagonal = 0.0;
    for (std::size_t i = 0; i < dim; ++i) {
      diagonal += a[i * dim + i].real() * a[i * dim + i].real();
      for (std::size_t j = i + 1; j < dim; ++j) off += 2.0 * std::norm(a[i * dim + j]);
    }
    if (!std::isfinite(off) || !std::isfinite(diagonal)) return std::nullopt;
    // The test runs on squared norms, hence the squared tolerance. The <= lets a zero matrix, or
    // one of order 0 or 1, stop before the first sweep.
    if (off <= tolerance_squared * (off + diagonal)) break;

    for (std::size_t p = 0; p + 1 < dim; ++p) {
      for (std::size_t q = p + 1; q < dim; ++q) {
        if (result.iterations >= max_iterations) return std::nullopt;
        ++result.iterations;
        const Complex apq = a[p * dim + q];
        const double r = std::abs(apq);
        if (r == 0.0) continue;
        // u carries the phase of a_pq, which leaves a real 2 x 2 problem with r as its
        // off-diagonal entry.
        const Complex u = apq / r;
        const Complex ubar = std::conj(u);
        const Rotation rot = jacobi_rotation(a[p * dim + p].real(), a[q * dim + q].real(), r);
        // A <- G^H A G with G = [[c, s u], [-s conj(u), c]] on (p, q).
        for (std::size_t k = 0; k < dim; ++k) {
          // The 2 x 2 block itself is set in closed form below. Rows p and q are written as
          // conjugates of the new columns, which keeps the copy Hermitian.
          if (k == p || k == q) continue;
          const Complex akp = a[k * dim + p];
          const Complex akq = a[k * dim + q];
          const Complex new_kp = rot.c * akp - rot.s * ubar * akq;
          const Complex new_kq = rot.s * u * akp + rot.c * akq;
          a[k * dim + p] = new_kp;
          a[k * dim + q] = new_kq;
          a[p * dim + k] = std::conj(new_kp);
          a[q * dim + k] = std::conj(new_kq);
        }
        a[p * dim + p] = Complex(a[p * dim + p].real() - rot.t * r, 0.0);
        a[q * dim + q] = Complex(a[q * dim + q].real() + rot.t * r, 0.0);
        a[p * dim + q] = Complex(0.0, 0.0);
        a[q * dim + p] = Complex(0.0, 0.0);
        // V <- V G.
        Complex* vp = v.data() + p * dim;
        Complex* vq = v.data() + q * dim;
        for (std::size_t k = 0; k < dim; ++k) {
          const Complex old_p = vp[k];
          const Complex old_q = vq[k];
          vp[k] = rot.c * old_p - rot.s * ubar * old_q;
          vq[k] = rot.s * u * old_p + rot.c * old_q;
        }
      }
    }
  }

  result.eigenvalues.resize(dim);
  for (std::size_t k = 0; k < dim; ++k) {
    // Only the eigenvalues carry the scale; the eigenvectors of A and of 2^-exponent A are the
    // same.
    result.eigenvalues[k] = std::ldexp(a[k * dim + k].real(), exponent);
  }
  return result;
}

std::optional<JacobiSingularValues> jacobi_singular_values(std::span<const Complex> matrix,
                                                           std::uint64_t rows, std::uint64_t cols,
                                                           double tolerance, std::uint64_t max_iterations) {
  if (saturating_product(rows, cols) != matrix.size()) return std::nullopt;
  double largest = 0.0;
  for (const Complex& value : matrix) {
    if (!finite(value)) return std::nullopt;
    largest = std::max(largest, std::abs(value));
  }
  const int exponent = scale_exponent(largest);

  // Rotate the shorter side: the columns when rows >= cols, else the rows
  // (the rows of A are the columns of A^T, which has the same singular values).
  const std::size_t r = static_cast<std::size_t>(rows);
  const std::size_t c = static_cast<std::size_t>(cols);
  const bool by_columns = rows >= cols;
  const std::size_t count = by_columns ? c : r;
  const std::size_t length = by_columns ? r : c;
  std::vector<Complex> w(count * length);
  for (std::size_t i = 0; i < r; ++i) {
    for (std::size_t j = 0; j < c; ++j) {
      const Complex value = matrix[i * c + j];
      const Complex scaled(std::ldexp(value.real(), -exponent), std::ldexp(value.imag(), -exponent));
      if (by_columns) {
        w[j * length + i] = scaled;
      } else {
        w[i * length + j] = scaled;
      }
    }
  }

  JacobiSingularValues result;
  // Ends after a full sweep without a rotation; with fewer than two vectors there is nothing to
  // rotate and the loop is skipped.
  bool rotated = count > 1;
  while (rotated) {
    rotated = false;
    for (std::size_t p = 0; p + 1 < count; ++p) {
      for (std::size_t q = p + 1; q < count; ++q) {
        if (result.iterations >= max_iterations) return std::nullopt;
        ++result.iterations;
        Complex* wp = w.data() + p * length;
        Complex* wq = w.data() + q * length;
        // alpha, beta and gamma form the Gram matrix [[alpha, gamma], [conj(gamma), beta]] of the
        // pair; the rotation that diagonalises it makes the two vectors orthogonal.
        double alpha = 0.0;
        double beta = 0.0;
        Complex gamma(0.0, 0.0);
        for (std::size_t k = 0; k < length; ++k) {
          alpha += std::norm(wp[k]);
          beta += std::norm(wq[k]);
          gamma += std::conj(wp[k]) * wq[k];
        }
        const double g = std::abs(gamma);
        // Taking the roots separately avoids underflow or overflow in alpha * beta. A zero vector
        // gives 0 <= 0 and is passed over, so g is not zero where it divides below.
        if (g <= tolerance * std::sqrt(alpha) * std::sqrt(beta)) continue;
        rotated = true;
        const Complex u = gamma / g;
        const Complex ubar = std::conj(u);
        const Rotation rot = jacobi_rotation(alpha, beta, g);
        for (std::size_t k = 0; k < length; ++k) {
          const Complex old_p = wp[k];
          const Complex old_q = wq[k];
          wp[k] = rot.c * old_p - rot.s * ubar * old_q;
          wq[k] = rot.s * u * old_p + rot.c * old_q;
        }
      }
    }
  }

  result.values.resize(count);
  for (std::size_t j = 0; j < count; ++j) {
    // Once the vectors are orthogonal their lengths are the singular values: a vector (3, 4) gives
    // 5.
    double sum = 0.0;
    for (std::size_t k = 0; k < length; ++k) sum += std::norm(w[j * length + k]);
    result.values[j] = std::ldexp(std::sqrt(sum), exponent);
  }
  return result;
}

}  // namespace talvo::backend
