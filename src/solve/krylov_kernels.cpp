#include "solve/krylov_kernels.hpp"

#include <cmath>
#include <string>

#include "error/talvo_error.hpp"
#include "operator/size_limits.hpp"

namespace talvo::solve {
namespace {

// Scalar-generic pieces of the kernels. Complex arithmetic is written out on
// the parts so the hot loops stay free of library calls.
inline double dot(std::span<const double> a, std::span<const double> b) noexcept {
  return real_inner(a, b);
}
inline Complex dot(std::span<const Complex> a, std::span<const Complex> b) noexcept {
  return workflow::state_inner(a, b);
}
inline double norm_of(std::span<const double> x) noexcept { return real_vector_norm(x); }
inline double norm_of(std::span<const Complex> z) noexcept { return vector_norm(z); }

// v[0..L) -= h * q[0..L) for L = the common length.
inline void subtract_multiple(std::span<double> v, double h, std::span<const double> q) noexcept {
  const std::size_t length = v.size() < q.size() ? v.size() : q.size();
  double* pv = v.data();
  const double* pq = q.data();
  for (std::size_t i = 0; i < length; ++i) pv[i] -= h * pq[i];
}
inline void subtract_multiple(std::span<Complex> v, Complex h, std::span<const Complex> q) noexcept {
  const std::size_t length = v.size() < q.size() ? v.size() : q.size();
  double* pv = reinterpret_cast<double*>(v.data());
  const double* pq = reinterpret_cast<const double*>(q.data());
  const double hr = h.real();
  const double hi = h.imag();
  for (std::size_t i = 0; i < length; ++i) {
    const double qr = pq[2 * i];
    const double qi = pq[2 * i + 1];
    pv[2 * i] -= hr * qr - hi * qi;
    pv[2 * i + 1] -= hr * qi + hi * qr;
  }
}

// One modified Gram-Schmidt sweep of v over `vectors`; when `projections`
// is given, every coefficient is appended to it (zero for an empty overlap).
template <typename Scalar, typename Vectors>
void mgs_pass(const Vectors& vectors, std::span<Scalar> v, std::vector<Scalar>* projections) {
  for (const auto& q : vectors) {
    const std::span<const Scalar> view(q);
    const std::size_t length = view.size() < v.size() ? view.size() : v.size();
    if (length == 0) {
      if (projections != nullptr) projections->push_back(Scalar{});
      continue;
    }
    const Scalar h = dot(view.first(length), std::span<const Scalar>(v.first(length)));
    if (projections != nullptr) projections->push_back(h);
    subtract_multiple(v, h, view);
  }
}

template <typename Scalar>
DgksResult dgks(std::span<const std::vector<Scalar>> basis, std::span<Scalar> w) noexcept {
  const double before = norm_of(std::span<const Scalar>(w));
  mgs_pass<Scalar>(basis, w, nullptr);
  DgksResult result;
  result.norm = norm_of(std::span<const Scalar>(w));
  if (before > kSmallestNorm && result.norm <= kDgksFactor * before) {
    mgs_pass<Scalar>(basis, w, nullptr);
    result.second_pass = true;
    result.norm = norm_of(std::span<const Scalar>(w));
  }
  return result;
}

template <typename Scalar>
OrthonormalizedWithProjection<Scalar> orthonormalize(
    std::span<const std::span<const Scalar>> locked, std::span<const std::vector<Scalar>> basis,
    std::vector<Scalar> v) {
  OrthonormalizedWithProjection<Scalar> result;
  std::span<Scalar> view(v);
  const double before = norm_of(std::span<const Scalar>(view));
  mgs_pass<Scalar>(locked, view, nullptr);
  result.projections.reserve(basis.size());
  mgs_pass<Scalar>(basis, view, &result.projections);
  double after = norm_of(std::span<const Scalar>(view));
  result.passes = 1;
  if (before > kSmallestNorm && after <= kDgksFactor * before) {
    mgs_pass<Scalar>(locked, view, nullptr);
    mgs_pass<Scalar>(basis, view, nullptr);
    after = norm_of(std::span<const Scalar>(view));
    result.passes = 2;
    result.second_passes = 1;
  }
  if (after <= kDependentNorm || !std::isfinite(after)) return result;
  for (Scalar& x : v) x /= after;
  result.vector = std::move(v);
  return result;
}

template <typename Scalar>
void normalize_in_place(std::span<Scalar> z) {
  const double norm = norm_of(std::span<const Scalar>(z));
  if (!(norm > kSmallestNorm) || !std::isfinite(norm)) {
    throw TalvoError::not_converged(0, norm);
  }
  if constexpr (std::is_same_v<Scalar, double>) {
    for (double& x : z) x /= norm;
  } else {
    for (Complex& x : z) x = Complex(x.real() / norm, x.imag() / norm);
  }
}

}  // namespace

double vector_norm(std::span<const Complex> z) noexcept {
  const double* p = reinterpret_cast<const double*>(z.data());
  double sum = 0.0;
  for (std::size_t i = 0; i < z.size(); ++i) sum += p[2 * i] * p[2 * i] + p[2 * i + 1] * p[2 * i + 1];
  return std::sqrt(sum);
}

double real_inner(std::span<const double> a, std::span<const double> b) noexcept {
  const std::size_t length = a.size() < b.size() ? a.size() : b.size();
  double sum = 0.0;
  for (std::size_t i = 0; i < length; ++i) sum += a[i] * b[i];
  return sum;
}

double real_vector_norm(std::span<const double> x) noexcept {
  double sum = 0.0;
  for (double value : x) sum += value * value;
  return std::sqrt(sum);
}

void normalize(std::span<Complex> z) { normalize_in_place(z); }

void normalize_real(std::span<double> x) { normalize_in_place(x); }

std::vector<Complex> deterministic_start(std::uint64_t n, std::uint64_t seed) {
  if (!holdable(n, sizeof(Complex))) {
    throw TalvoError::invalid_options("start vector of length " + std::to_string(n) +
                                      " cannot be held");
  }
  constexpr std::uint64_t kMultiplier = 6364136223846793005ULL;
  constexpr std::uint64_t kIncrement = 1442695040888963407ULL;
  std::vector<Complex> v(static_cast<std::size_t>(n));
  std::uint64_t state = seed | 1;
  for (Complex& entry : v) {
    state = state * kMultiplier + kIncrement;
    entry = Complex(static_cast<double>(state >> 11) * 0x1p-53 - 0.5, 0.0);
  }
  normalize(v);
  return v;
}

DgksResult dgks_reorthogonalize_real(std::span<const std::vector<double>> basis,
                                     std::span<double> w) noexcept {
  return dgks<double>(basis, w);
}

DgksResult dgks_reorthogonalize_complex(std::span<const std::vector<Complex>> basis,
                                        std::span<Complex> w) noexcept {
  return dgks<Complex>(basis, w);
}

OrthonormalizedWithProjection<double> orthonormalize_real_with_projection(
    std::span<const std::span<const double>> locked, std::span<const std::vector<double>> basis,
    std::vector<double> v) {
  return orthonormalize<double>(locked, basis, std::move(v));
}

Orthonormalized<double> orthonormalize_real(std::span<const std::span<const double>> locked,
                                            std::span<const std::vector<double>> basis,
                                            std::vector<double> v) {
  return orthonormalize_real_with_projection(locked, basis, std::move(v));
}

OrthonormalizedWithProjection<Complex> orthonormalize_complex_with_projection(
    std::span<const std::span<const Complex>> locked, std::span<const std::vector<Complex>> basis,
    std::vector<Complex> v) {
  return orthonormalize<Complex>(locked, basis, std::move(v));
}

Orthonormalized<Complex> orthonormalize_complex(std::span<const std::span<const Complex>> locked,
                                                std::span<const std::vector<Complex>> basis,
                                                std::vector<Complex> v) {
  return orthonormalize_complex_with_projection(locked, basis, std::move(v));
}

}  // namespace talvo::solve
