#pragma once

// The vector kernels of the Krylov solvers, and the one place where Krylov
// vectors are orthogonalised: inner products, norms, normalisation, the
// seeded start vector, DGKS reorthogonalisation, orthonormalisation against
// locked vectors and a basis, and the plain modified Gram-Schmidt pass of
// the shifted GMRES solve. The solvers call these very functions.
//
// Kernels that pair two vectors work on their common length and leave the
// entries beyond it alone. Every sum is accumulated one term at a time from
// index 0, without scaling, so results are reproducible bit for bit. Where
// the vectors of a list all have the length of the vector they act on (the
// solvers' bases always do), a pass merges the update by one vector with the
// inner product of the next one, or with the final norm, into one sweep;
// the sums and their order are the same.

#include <complex>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/thresholds.hpp"
#include "solve/krylov_block.hpp"
#include "solve/workflow.hpp"

namespace talvo::solve {

// <a, b>, the first argument conjugated, over the common length.
Complex inner(std::span<const Complex> a, std::span<const Complex> b) noexcept;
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

// The same start vector written into v (n = v.size() entries; for doubles,
// the real parts, which is bit for bit what the complex one holds).
void deterministic_start_into(std::span<double> v, std::uint64_t seed);
void deterministic_start_into(std::span<Complex> v, std::uint64_t seed);

// y /= by and z /= by entry by entry, and in the same sweep the real part of
// <y, z> and ||y|| over the divided entries, each summed from index 0.
struct ScaledPair {
  double inner = 0.0;
  double norm = 0.0;
};
ScaledPair scale_pair_and_inner(std::span<double> y, std::span<double> z, double by) noexcept;
ScaledPair scale_pair_and_inner(std::span<Complex> y, std::span<Complex> z, double by) noexcept;

// Whether a solve may run in doubles as far as its start vector goes: no
// start vector, or every imaginary part at most 1e-14 in magnitude.
bool real_start(std::optional<std::span<const Complex>> start) noexcept;

// A read-only list of vectors of one kind, taken without copying: a list of
// vectors, a list of views, or the vectors of a KrylovBlock.
template <typename Scalar>
class VectorList {
 public:
  VectorList() noexcept = default;
  VectorList(std::span<const std::vector<Scalar>> vectors) noexcept
      : vectors_(vectors.data()), count_(vectors.size()) {}
  VectorList(const std::vector<std::vector<Scalar>>& vectors) noexcept
      : VectorList(std::span<const std::vector<Scalar>>(vectors)) {}
  VectorList(std::span<const std::span<const Scalar>> views) noexcept
      : views_(views.data()), count_(views.size()) {}
  VectorList(const std::vector<std::span<const Scalar>>& views) noexcept
      : VectorList(std::span<const std::span<const Scalar>>(views)) {}
  VectorList(const KrylovBlock<Scalar>& block) noexcept
      : block_(block.data()), count_(block.size()), length_(block.length()) {}

  std::size_t size() const noexcept { return count_; }
  bool empty() const noexcept { return count_ == 0; }
  std::span<const Scalar> operator[](std::size_t i) const noexcept {
    if (vectors_ != nullptr) return vectors_[i];
    if (views_ != nullptr) return views_[i];
    return {block_ + i * length_, length_};
  }

 private:
  const std::vector<Scalar>* vectors_ = nullptr;
  const std::span<const Scalar>* views_ = nullptr;
  const Scalar* block_ = nullptr;
  std::size_t count_ = 0;
  std::size_t length_ = 0;
};

struct DgksResult {
  bool second_pass = false;
  // ||w|| after the last pass.
  double norm = 0.0;
};

// One modified Gram-Schmidt pass of w against the basis, and a second one
// when the first left at most 1/sqrt(2) of a norm above 2^-52. w is not
// normalised.
DgksResult dgks_reorthogonalize_real(VectorList<double> basis, std::span<double> w) noexcept;
DgksResult dgks_reorthogonalize_complex(VectorList<Complex> basis, std::span<Complex> w) noexcept;
// The same, with the first pass's coefficients <q_i, w> (each formed from the
// w already updated by the vectors before it) written to first_pass, which
// holds one entry per basis vector.
DgksResult dgks_reorthogonalize_complex_recording(VectorList<Complex> basis, std::span<Complex> w,
                                                  std::span<Complex> first_pass) noexcept;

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
// locked vectors are read in place, so callers pass the vectors of their
// own records without copying them. The result reuses v's storage.
OrthonormalizedWithProjection<double> orthonormalize_real_with_projection(VectorList<double> locked,
                                                                          VectorList<double> basis,
                                                                          std::vector<double> v);
Orthonormalized<double> orthonormalize_real(VectorList<double> locked, VectorList<double> basis,
                                            std::vector<double> v);
OrthonormalizedWithProjection<Complex> orthonormalize_complex_with_projection(VectorList<Complex> locked,
                                                                              VectorList<Complex> basis,
                                                                              std::vector<Complex> v);
Orthonormalized<Complex> orthonormalize_complex(VectorList<Complex> locked, VectorList<Complex> basis,
                                                std::vector<Complex> v);

struct OrthonormalizedInPlace {
  // Whether v now holds the unit vector; otherwise the candidate depends
  // numerically on the vectors (v then holds what remained of it).
  bool independent = false;
  std::uint64_t passes = 0;
  std::uint64_t second_passes = 0;
  // ||v|| before the first pass and after the last one.
  double before = 0.0;
  double remaining = 0.0;
};

// The same in place: v (of length n) is projected and normalised where it
// is. With `source` (n entries, not overlapping v), v is first set to a copy
// of it within the first sweep. With `projections`, it receives the
// first-pass coefficients, one per basis vector. The sums and their order
// are those of the functions above. A remaining norm at or below
// `dependent_at` (kBreakdown unless the caller scales it to its operator) marks
// the candidate dependent.
OrthonormalizedInPlace orthonormalize_in_place(VectorList<double> locked, VectorList<double> basis,
                                               const double* source, std::span<double> v,
                                               double* projections, double dependent_at = kBreakdown);
OrthonormalizedInPlace orthonormalize_in_place(VectorList<Complex> locked, VectorList<Complex> basis,
                                               const Complex* source, std::span<Complex> v,
                                               Complex* projections, double dependent_at = kBreakdown);

// The three-term step of Lanczos, w -= alpha q and then w -= beta p when p
// is given, followed by dgks_reorthogonalize(basis, w): the update is made
// within the first sweep of the reorthogonalisation.
DgksResult three_term_reorthogonalize(VectorList<double> basis, std::span<double> w, double alpha,
                                      const double* q, double beta, const double* p) noexcept;
DgksResult three_term_reorthogonalize(VectorList<Complex> basis, std::span<Complex> w, double alpha,
                                      const Complex* q, double beta, const Complex* p) noexcept;

// ||A y - lambda y|| from y and its image A y, summed from index 0.
double residual_norm(std::span<const double> y, std::span<const double> ay, double lambda) noexcept;
double residual_norm(std::span<const Complex> y, std::span<const Complex> ay, double lambda) noexcept;

// One modified Gram-Schmidt pass of w over the basis, with no second pass:
// coefficients[i] receives <q_i, w> as the pass formed it (coefficients
// holds at least basis.size() entries). Returns ||w|| afterwards.
double modified_gram_schmidt(VectorList<Complex> basis, std::span<Complex> w,
                             std::span<Complex> coefficients) noexcept;

// The kernels above under one name for both scalar types, for the solvers
// that are written once over the scalar type.
inline double norm_of(std::span<const double> x) noexcept { return real_vector_norm(x); }
inline double norm_of(std::span<const Complex> z) noexcept { return vector_norm(z); }
// The real part of the inner product (all of it for doubles).
inline double inner_real_part(std::span<const double> a, std::span<const double> b) noexcept {
  return real_inner(a, b);
}
inline double inner_real_part(std::span<const Complex> a, std::span<const Complex> b) noexcept {
  return inner(a, b).real();
}
inline void normalize_vector(std::span<double> x) { normalize_real(x); }
inline void normalize_vector(std::span<Complex> z) { normalize(z); }
inline DgksResult dgks_reorthogonalize(VectorList<double> basis, std::span<double> w) noexcept {
  return dgks_reorthogonalize_real(basis, w);
}
inline DgksResult dgks_reorthogonalize(VectorList<Complex> basis, std::span<Complex> w) noexcept {
  return dgks_reorthogonalize_complex(basis, w);
}
inline Orthonormalized<double> orthonormalized(VectorList<double> locked, VectorList<double> basis,
                                               std::vector<double> v) {
  return orthonormalize_real(locked, basis, std::move(v));
}
inline Orthonormalized<Complex> orthonormalized(VectorList<Complex> locked, VectorList<Complex> basis,
                                                std::vector<Complex> v) {
  return orthonormalize_complex(locked, basis, std::move(v));
}
inline OrthonormalizedWithProjection<double> orthonormalized_with_projection(VectorList<double> locked,
                                                                             VectorList<double> basis,
                                                                             std::vector<double> v) {
  return orthonormalize_real_with_projection(locked, basis, std::move(v));
}
inline OrthonormalizedWithProjection<Complex> orthonormalized_with_projection(VectorList<Complex> locked,
                                                                              VectorList<Complex> basis,
                                                                              std::vector<Complex> v) {
  return orthonormalize_complex_with_projection(locked, basis, std::move(v));
}

// Measurement hook. Not for production use.
namespace testing {

// The vector elements that the inner products and norms of the kernels above
// have swept on this thread so far: each element is one step of a chain of
// dependent additions, the part of a Krylov run that the fixed summation
// order keeps on one core.
std::uint64_t dependent_sum_elements() noexcept;

}  // namespace testing
}  // namespace talvo::solve
