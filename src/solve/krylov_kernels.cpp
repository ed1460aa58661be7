#include "solve/krylov_kernels.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include "core/memory_limits.hpp"
#include "core/thresholds.hpp"
#include "error/talvo_error.hpp"
#include "solve/krylov_block.hpp"

namespace talvo::solve {
namespace {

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
    const Scalar h = block_kernels::dot(view.data(), v.data(), length);
    if (projections != nullptr) projections->push_back(h);
    Scalar unused{};
    block_kernels::update<0>(v.data(), h, view.data(), nullptr, length, unused);
  }
}

template <typename Scalar>
DgksResult dgks(std::span<const std::vector<Scalar>> basis, std::span<Scalar> w) noexcept {
  const double before = block_kernels::norm(w.data(), w.size());
  mgs_pass<Scalar>(basis, w, nullptr);
  DgksResult result;
  result.norm = block_kernels::norm(w.data(), w.size());
  if (before > kZeroTolerance && result.norm <= kDgksFactor * before) {
    mgs_pass<Scalar>(basis, w, nullptr);
    result.second_pass = true;
    result.norm = block_kernels::norm(w.data(), w.size());
  }
  return result;
}

template <typename Scalar>
OrthonormalizedWithProjection<Scalar> orthonormalize(std::span<const std::span<const Scalar>> locked,
                                                     std::span<const std::vector<Scalar>> basis,
                                                     std::vector<Scalar> v) {
  OrthonormalizedWithProjection<Scalar> result;
  std::span<Scalar> view(v);
  const double before = block_kernels::norm(view.data(), view.size());
  mgs_pass<Scalar>(locked, view, nullptr);
  result.projections.reserve(basis.size());
  mgs_pass<Scalar>(basis, view, &result.projections);
  double after = block_kernels::norm(view.data(), view.size());
  result.passes = 1;
  if (before > kZeroTolerance && after <= kDgksFactor * before) {
    mgs_pass<Scalar>(locked, view, nullptr);
    mgs_pass<Scalar>(basis, view, nullptr);
    after = block_kernels::norm(view.data(), view.size());
    result.passes = 2;
    result.second_passes = 1;
  }
  if (after <= kBreakdown || !std::isfinite(after)) return result;
  for (Scalar& x : v) x /= after;
  result.vector = std::move(v);
  return result;
}

template <typename Scalar>
void normalize_in_place(std::span<Scalar> z) {
  const double norm = block_kernels::norm(z.data(), z.size());
  if (!(norm > kZeroTolerance) || !std::isfinite(norm)) {
    throw TalvoError::not_converged(0, norm);
  }
  for (Scalar& x : z) x /= norm;
}

}  // namespace

double vector_norm(std::span<const Complex> z) noexcept { return block_kernels::norm(z.data(), z.size()); }

double real_inner(std::span<const double> a, std::span<const double> b) noexcept {
  return block_kernels::dot(a.data(), b.data(), std::min(a.size(), b.size()));
}

double real_vector_norm(std::span<const double> x) noexcept {
  return block_kernels::norm(x.data(), x.size());
}

void normalize(std::span<Complex> z) { normalize_in_place(z); }

void normalize_real(std::span<double> x) { normalize_in_place(x); }

std::vector<Complex> deterministic_start(std::uint64_t n, std::uint64_t seed) {
  if (!holdable(n, sizeof(Complex))) {
    throw TalvoError::invalid_options("start vector of length " + std::to_string(n) + " cannot be held");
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

bool real_start(std::optional<std::span<const Complex>> start) noexcept {
  if (!start) return true;
  return std::all_of(start->begin(), start->end(), [](Complex z) { return std::fabs(z.imag()) <= 1e-14; });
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
