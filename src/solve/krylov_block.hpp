#pragma once

// Krylov vectors of one length stored back to back in one allocation, and
// the linear combinations of such vectors that form Ritz vectors. Their
// orthogonalisation lives in krylov_kernels.hpp.

#include <algorithm>
#include <complex>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

#include "core/bulk_allocator.hpp"
#include "core/checked_arithmetic.hpp"
#include "core/complex.hpp"
#include "core/memory_limits.hpp"
#include "core/number_format.hpp"
#include "core/parallel.hpp"
#include "error/talvo_error.hpp"
#include "solve/workflow.hpp"

namespace talvo::solve {

// InvalidOptions "a Krylov basis of {capacity} vectors of length {n} cannot
// be held: {holding} {bytes} bytes, more than the {available} bytes this
// process may still allocate; {advice}", `available` as measured when the
// bytes were judged (so the text never contradicts itself) and `holding`
// what the bytes are: "the run would hold" for a whole first run, "it takes"
// for one block reserved beside what a solve holds already.
// The bytes of `held` bytes beside `vectors` vectors of n scalars of
// `scalar_bytes` each, exact in 128 bits; all ones where unknown (`held`
// saturated at 2^64 - 1 before it came here, or past 128 bits).
inline unsigned __int128 krylov_bytes(std::uint64_t held, std::uint64_t vectors, std::uint64_t n,
                                      std::uint64_t scalar_bytes) noexcept {
  constexpr unsigned __int128 kUnknown = ~static_cast<unsigned __int128>(0);
  unsigned __int128 bytes = static_cast<unsigned __int128>(vectors) * n;
  if (held == UINT64_MAX || vectors == UINT64_MAX || __builtin_mul_overflow(bytes, scalar_bytes, &bytes) ||
      __builtin_add_overflow(bytes, held, &bytes))
    return kUnknown;
  return bytes;
}

// `bytes` for judging against 64-bit figures.
inline std::uint64_t saturated_bytes(unsigned __int128 bytes) noexcept {
  return bytes >= UINT64_MAX ? UINT64_MAX : static_cast<std::uint64_t>(bytes);
}

// `bytes` in messages: exact, or "more than 18446744073709551615" where
// unknown.
inline std::string krylov_bytes_text(unsigned __int128 bytes) {
  return bytes == ~static_cast<unsigned __int128>(0) ? std::string("more than 18446744073709551615")
                                                     : format_u128(bytes);
}

[[noreturn]] inline void refuse_krylov_basis(std::uint64_t capacity, std::uint64_t n, const char* holding,
                                             unsigned __int128 bytes, std::uint64_t available,
                                             const std::string& advice) {
  const std::string held = krylov_bytes_text(bytes);
  throw TalvoError::invalid_options("a Krylov basis of " + std::to_string(capacity) + " vectors of length " +
                                    std::to_string(n) + " cannot be held: " + holding + " " + held +
                                    " bytes, more than the " + std::to_string(available) +
                                    " bytes this process may still allocate; " + advice);
}

// Whether `bytes` can be held, judged against `available` measured once:
// what holdable() decides, with the figure it decided by.
inline bool holdable_measured(std::uint64_t bytes, std::uint64_t& available) noexcept {
  available = available_memory_bytes();
  return addressable(bytes, 1) && (bytes <= (std::uint64_t{1} << 20) || bytes <= available);
}

// Up to `capacity` vectors of length n in one contiguous buffer. Room is
// reserved up front (aligned for transparent huge pages when large) but the
// memory is only written, and so only committed, as vectors are appended.
// A vector may also be written in place into the free slot after the last
// one and then counted with extend(), which saves copying it in.
template <typename Scalar>
class KrylovBlock {
 public:
  KrylovBlock() = default;
  // InvalidOptions when capacity x n scalars cannot be held.
  KrylovBlock(std::size_t n, std::size_t capacity) : n_(n), capacity_(capacity) {
    std::uint64_t count = UINT64_MAX;
    std::uint64_t available = 0;
    __builtin_mul_overflow(static_cast<std::uint64_t>(capacity), static_cast<std::uint64_t>(n), &count);
    const unsigned __int128 bytes = krylov_bytes(0, capacity, n, sizeof(Scalar));
    if (!holdable_measured(saturated_bytes(bytes), available)) {
      refuse_krylov_basis(capacity, n, "it takes", bytes, available,
                          "a smaller krylov_dimension, or a particle or symmetry sector of the basis, whose "
                          "vectors are shorter, makes it fit");
    }
    allocate(static_cast<std::size_t>(count));
  }
  KrylovBlock(const KrylovBlock& other) : n_(other.n_), capacity_(other.capacity_), count_(other.count_) {
    allocate(other.reserved_);
    std::copy(other.data_, other.data_ + count_ * n_, data_);
  }
  KrylovBlock(KrylovBlock&& other) noexcept { swap(other); }
  KrylovBlock& operator=(KrylovBlock other) noexcept {
    swap(other);
    return *this;
  }
  ~KrylovBlock() {
    if (data_ != nullptr) BulkAllocator<Scalar>().deallocate(data_, reserved_);
  }

  std::size_t size() const noexcept { return count_; }
  std::size_t capacity() const noexcept { return capacity_; }
  std::size_t length() const noexcept { return n_; }
  bool empty() const noexcept { return count_ == 0; }
  const Scalar* data() const noexcept { return data_; }

  std::span<const Scalar> operator[](std::size_t i) const noexcept { return {data_ + i * n_, n_}; }
  std::span<Scalar> vector(std::size_t i) noexcept { return {data_ + i * n_, n_}; }
  // The storage of vector i < capacity(), counted or not: slot(size()) is
  // where the next vector goes.
  std::span<Scalar> slot(std::size_t i) noexcept { return {data_ + i * n_, n_}; }

  // Appends a copy of v (length n); the caller keeps size() < capacity().
  void push_back(std::span<const Scalar> v) {
    std::copy(v.begin(), v.end(), data_ + count_ * n_);
    ++count_;
  }
  // Counts the vector the caller wrote into slot(size()); size() < capacity().
  void extend() noexcept { ++count_; }
  // Keeps the first `count` vectors.
  void truncate(std::size_t count) noexcept {
    if (count < count_) count_ = count;
  }
  void clear() noexcept { count_ = 0; }

 private:
  void allocate(std::size_t scalars) {
    reserved_ = scalars;
    data_ = scalars == 0 ? nullptr : BulkAllocator<Scalar>().allocate(scalars);
  }
  void swap(KrylovBlock& other) noexcept {
    std::swap(n_, other.n_);
    std::swap(capacity_, other.capacity_);
    std::swap(count_, other.count_);
    std::swap(reserved_, other.reserved_);
    std::swap(data_, other.data_);
  }

  std::size_t n_ = 0;
  std::size_t capacity_ = 0;
  std::size_t count_ = 0;
  std::size_t reserved_ = 0;
  // Raw storage of trivially copyable scalars, written before it is read.
  Scalar* data_ = nullptr;
};

namespace block_kernels {

inline double conjugate(double x) noexcept { return x; }
inline Complex conjugate(Complex z) noexcept { return std::conj(z); }

inline double squared(double x) noexcept { return x * x; }
inline double squared(Complex z) noexcept { return z.real() * z.real() + z.imag() * z.imag(); }

// out[lo, hi) = sum_i c_i q_i[lo, hi) over the first `count` vectors, q_i
// = vector_at(i).
template <typename Scalar, typename Coefficient, typename VectorAt>
void combine_range(VectorAt vector_at, std::size_t count, const Coefficient* c, Scalar* out, std::size_t lo,
                   std::size_t hi) noexcept {
  for (std::size_t l = lo; l < hi; ++l) out[l] = Scalar{};
  for (std::size_t i = 0; i < count; ++i) {
    const Scalar* q = vector_at(i);
    if constexpr (std::is_same_v<Scalar, Complex>) {
      double* po = reinterpret_cast<double*>(out);
      const double* pq = reinterpret_cast<const double*>(q);
      if constexpr (std::is_same_v<Coefficient, double>) {
        const double s = c[i];
        for (std::size_t l = 2 * lo; l < 2 * hi; ++l) po[l] += s * pq[l];
      } else {
        const double sr = c[i].real();
        const double si = c[i].imag();
        for (std::size_t l = lo; l < hi; ++l) {
          po[2 * l] += sr * pq[2 * l] - si * pq[2 * l + 1];
          po[2 * l + 1] += sr * pq[2 * l + 1] + si * pq[2 * l];
        }
      }
    } else {
      const double s = c[i];
      for (std::size_t l = lo; l < hi; ++l) out[l] += s * q[l];
    }
  }
}

// out = sum_i c_i q_i over the first `count` vectors, each entry
// summed over i ascending from zero. Coefficients are real or complex. Every
// entry is independent of the others, so the entries are taken in tiles that
// stay in cache while all vectors pass over them, and the tiles are shared
// among the product workers; the result does not depend on either.
template <typename Scalar, typename Coefficient, typename VectorAt>
void combine_at(VectorAt vector_at, std::size_t count, std::size_t n, const Coefficient* c, Scalar* out) {
  constexpr std::size_t kTile = std::size_t{1} << 11;
  constexpr std::size_t kPerWorker = std::size_t{1} << 16;
  const std::size_t parts = std::max<std::size_t>(1, std::min(product_workers(), n / kPerWorker));
  auto part = [&](std::size_t k) {
    const std::size_t first = n / parts * k + std::min(k, n % parts);
    const std::size_t last = first + n / parts + (k < n % parts ? 1 : 0);
    for (std::size_t lo = first; lo < last; lo += kTile) {
      combine_range<Scalar>(vector_at, count, c, out, lo, std::min(last, lo + kTile));
    }
  };
  if (parts == 1) {
    part(0);
  } else {
    run_parts(parts, part);
  }
}

template <typename Scalar, typename Coefficient>
void combine(const Scalar* block, std::size_t count, std::size_t n, const Coefficient* c, Scalar* out) {
  combine_at(
      [block, n](std::size_t i) { return block + i * n; }, count, n, c, out);
}

// The same over vectors anywhere: q_i = vectors[i].
template <typename Scalar, typename Coefficient>
void combine_vectors(const Scalar* const* vectors, std::size_t count, std::size_t n, const Coefficient* c,
                     Scalar* out) {
  combine_at([vectors](std::size_t i) { return vectors[i]; }, count, n, c, out);
}

}  // namespace block_kernels
}  // namespace talvo::solve
