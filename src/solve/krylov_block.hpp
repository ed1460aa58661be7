#pragma once

// Krylov vectors of one length stored back to back in one allocation, and
// the fused modified Gram-Schmidt kernels that work on such blocks.
//
// The kernels keep the summation order of the vector kernels in
// krylov_kernels.hpp (every sum one term at a time from index 0), so they
// give the same bits; they only merge loops: the update of w by one basis
// vector is made in the same sweep that accumulates the inner product with
// the next basis vector (or the norm of w after the last one).

#include <cmath>
#include <complex>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

#include "core/complex.hpp"
#include "core/memory_limits.hpp"
#include "error/talvo_error.hpp"
#include "solve/workflow.hpp"

namespace talvo::solve {

// Up to `capacity` vectors of length n in one contiguous buffer. Room is
// reserved up front but the memory is only written, and so only committed,
// as vectors are appended.
template <typename Scalar>
class KrylovBlock {
 public:
  KrylovBlock() = default;
  // InvalidOptions when capacity x n scalars cannot be held.
  KrylovBlock(std::size_t n, std::size_t capacity) : n_(n), capacity_(capacity) {
    std::uint64_t count = 0;
    if (!holdable_product(capacity, n, sizeof(Scalar), count)) {
      throw TalvoError::invalid_options("a Krylov basis of " + std::to_string(capacity) +
                                        " vectors of length " + std::to_string(n) + " cannot be held");
    }
    data_.reserve(static_cast<std::size_t>(count));
  }

  std::size_t size() const noexcept { return count_; }
  std::size_t capacity() const noexcept { return capacity_; }
  std::size_t length() const noexcept { return n_; }
  bool empty() const noexcept { return count_ == 0; }
  const Scalar* data() const noexcept { return data_.data(); }

  std::span<const Scalar> operator[](std::size_t i) const noexcept { return {data_.data() + i * n_, n_}; }
  std::span<Scalar> vector(std::size_t i) noexcept { return {data_.data() + i * n_, n_}; }

  // Appends a copy of v (length n); the caller keeps size() < capacity().
  void push_back(std::span<const Scalar> v) {
    data_.insert(data_.end(), v.begin(), v.end());
    ++count_;
  }
  // Keeps the first `count` vectors.
  void truncate(std::size_t count) {
    if (count < count_) {
      count_ = count;
      data_.resize(count_ * n_);
    }
  }
  void clear() noexcept {
    count_ = 0;
    data_.clear();
  }

 private:
  std::size_t n_ = 0;
  std::size_t capacity_ = 0;
  std::size_t count_ = 0;
  std::vector<Scalar> data_;
};

namespace block_kernels {

inline double real_part(double x) noexcept { return x; }
inline double real_part(Complex z) noexcept { return z.real(); }
inline double conjugate(double x) noexcept { return x; }
inline Complex conjugate(Complex z) noexcept { return std::conj(z); }

inline double squared(double x) noexcept { return x * x; }
inline double squared(Complex z) noexcept { return z.real() * z.real() + z.imag() * z.imag(); }

// Sum of conj(a_i) b_i (a_i b_i for doubles), one term at a time.
inline double dot(const double* a, const double* b, std::size_t n) noexcept {
  double sum = 0.0;
  for (std::size_t i = 0; i < n; ++i) sum += a[i] * b[i];
  return sum;
}
inline Complex dot(const Complex* a, const Complex* b, std::size_t n) noexcept {
  return workflow::state_inner({a, n}, {b, n});
}

template <typename Scalar>
double norm(const Scalar* w, std::size_t n) noexcept {
  double sum = 0.0;
  for (std::size_t i = 0; i < n; ++i) sum += squared(w[i]);
  return std::sqrt(sum);
}

// w -= h q, then the accumulation of `Next`'s step over the updated entry.
// Mode 0: update only; 1: also dot with `next`; 2: also the squared norm.
template <int Mode>
inline void update(double* w, double h, const double* q, const double* next, std::size_t n,
                   double& acc) noexcept {
  double sum = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    const double x = w[i] - h * q[i];
    w[i] = x;
    if constexpr (Mode == 1) sum += next[i] * x;
    if constexpr (Mode == 2) sum += x * x;
  }
  acc = sum;
}

template <int Mode>
inline void update(Complex* w, Complex h, const Complex* q, const Complex* next, std::size_t n,
                   Complex& acc) noexcept {
  double* pw = reinterpret_cast<double*>(w);
  const double* pq = reinterpret_cast<const double*>(q);
  const double* pn = reinterpret_cast<const double*>(next);
  const double hr = h.real();
  const double hi = h.imag();
  double re = 0.0;
  double im = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    const double qr = pq[2 * i];
    const double qi = pq[2 * i + 1];
    const double xr = pw[2 * i] - (hr * qr - hi * qi);
    const double xi = pw[2 * i + 1] - (hr * qi + hi * qr);
    pw[2 * i] = xr;
    pw[2 * i + 1] = xi;
    if constexpr (Mode == 1) {
      const double ar = pn[2 * i];
      const double ai = pn[2 * i + 1];
      re += ar * xr + ai * xi;
      im += ar * xi - ai * xr;
    }
    if constexpr (Mode == 2) re += xr * xr + xi * xi;
  }
  acc = Complex(re, im);
}

// One modified Gram-Schmidt pass of w over the `count` vectors of `block`
// (each of length n): h_i = <q_i, w> from the current w, then w -= h_i q_i.
// `first` (when given) is <q_0, w> already computed by the caller.
// `coefficients` (when given) receives the count values h_i; `norm_out`
// (when given) receives ||w|| after the pass.
template <typename Scalar>
void mgs_sweep(const Scalar* block, std::size_t count, std::size_t n, Scalar* w, const Scalar* first,
               Scalar* coefficients, double* norm_out) noexcept {
  if (count == 0) {
    if (norm_out != nullptr) *norm_out = norm(w, n);
    return;
  }
  Scalar h = first != nullptr ? *first : dot(block, w, n);
  for (std::size_t i = 0; i < count; ++i) {
    const Scalar* q = block + i * n;
    if (coefficients != nullptr) coefficients[i] = h;
    Scalar acc{};
    if (i + 1 < count) {
      update<1>(w, h, q, q + n, n, acc);
      h = acc;
    } else if (norm_out != nullptr) {
      update<2>(w, h, q, nullptr, n, acc);
      *norm_out = std::sqrt(std::real(acc));
    } else {
      update<0>(w, h, q, nullptr, n, acc);
    }
  }
}

// out = sum_i c_i q_i over the first `count` vectors of the block, each entry
// summed over i ascending. Coefficients are real or complex.
template <typename Scalar, typename Coefficient>
void combine(const Scalar* block, std::size_t count, std::size_t n, const Coefficient* c,
             Scalar* out) noexcept {
  for (std::size_t l = 0; l < n; ++l) out[l] = Scalar{};
  for (std::size_t i = 0; i < count; ++i) {
    const Scalar* q = block + i * n;
    if constexpr (std::is_same_v<Scalar, Complex>) {
      double* po = reinterpret_cast<double*>(out);
      const double* pq = reinterpret_cast<const double*>(q);
      if constexpr (std::is_same_v<Coefficient, double>) {
        const double s = c[i];
        for (std::size_t l = 0; l < 2 * n; ++l) po[l] += s * pq[l];
      } else {
        const double sr = c[i].real();
        const double si = c[i].imag();
        for (std::size_t l = 0; l < n; ++l) {
          po[2 * l] += sr * pq[2 * l] - si * pq[2 * l + 1];
          po[2 * l + 1] += sr * pq[2 * l + 1] + si * pq[2 * l];
        }
      }
    } else {
      const double s = c[i];
      for (std::size_t l = 0; l < n; ++l) out[l] += s * q[l];
    }
  }
}

}  // namespace block_kernels
}  // namespace talvo::solve
