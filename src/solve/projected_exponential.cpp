#include "solve/projected_exponential.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <type_traits>

#include "core/checked_arithmetic.hpp"
#include "core/thresholds.hpp"
#include "solve/krylov_kernels.hpp"

namespace talvo::solve {
namespace {

// Entries of the result summed over the whole basis at a time, so that the
// partial sums stay in cache while each basis vector is read once.
constexpr std::size_t kChunk = 512;

// x[r] = sum_l y_l q_l[r] for r below `count`, each entry summed over l
// ascending: complex y times real or complex basis entries, written out.
template <typename Scalar>
void combine_basis(const KrylovBlock<Scalar>& basis, const std::vector<Complex>& y, std::size_t count,
                   std::vector<Complex>& x) {
  const std::size_t k = basis.size();
  const std::size_t n = basis.length();
  double* out = reinterpret_cast<double*>(x.data());
  for (std::size_t first = 0; first < count; first += kChunk) {
    const std::size_t last = std::min(count, first + kChunk);
    for (std::size_t l = 0; l < k; ++l) {
      const double yr = y[l].real();
      const double yi = y[l].imag();
      if constexpr (std::is_same_v<Scalar, double>) {
        const double* q = basis.data() + l * n;
        for (std::size_t r = first; r < last; ++r) {
          out[2 * r] += yr * q[r];
          out[2 * r + 1] += yi * q[r];
        }
      } else {
        const double* q = reinterpret_cast<const double*>(basis.data() + l * n);
        for (std::size_t r = first; r < last; ++r) {
          const double qr = q[2 * r];
          const double qi = q[2 * r + 1];
          out[2 * r] += yr * qr - yi * qi;
          out[2 * r + 1] += yr * qi + yi * qr;
        }
      }
    }
  }
}

}  // namespace

std::vector<Complex> projected_exponential_action(const LanczosProjection& projection,
                                                  std::uint64_t dimension, double t) {
  std::vector<Complex> x(static_cast<std::size_t>(dimension), Complex(0.0, 0.0));
  const std::size_t k = projection.size();
  if (k == 0) return x;
  const double nu = projection.initial_norm;

  std::vector<Complex> y(k, Complex(0.0, 0.0));
  for (std::size_t i = 0; i < k; ++i) {
    const double theta = projection.ritz_values[i] * t;
    const double scale = nu * projection.first_components[i];
    const double cr = scale * std::cos(theta);
    const double ci = -(scale * std::sin(theta));
    const double* column = projection.ritz_vectors.data() + i * k;
    for (std::size_t l = 0; l < k; ++l) y[l] += Complex(cr * column[l], ci * column[l]);
  }

  std::visit(
      [&](const auto& basis) { combine_basis(basis, y, std::min<std::size_t>(x.size(), basis.length()), x); },
      projection.basis);

  const double rho = vector_norm(x);
  if (rho > kZeroTolerance && finite(rho) && dimension > 0) {
    const double factor = nu / rho;
    for (Complex& z : x) z = Complex(z.real() * factor, z.imag() * factor);
  }
  return x;
}

double projected_exponential_error_bound(const LanczosProjection& projection, std::uint64_t dimension,
                                         double t) {
  const std::size_t k = projection.size();
  const double beta = projection.residual_norm;
  if (t == 0.0 || k == 0 || k == dimension || projection.invariant()) return 0.0;

  bool seen = false;
  double lowest = 0.0;
  double highest = 0.0;
  for (const double theta : projection.ritz_values) {
    if (std::isnan(theta)) continue;
    if (!seen || theta < lowest) lowest = theta;
    if (!seen || theta > highest) highest = theta;
    seen = true;
  }
  double spread = seen ? highest - lowest : 0.0;
  if (!(spread >= 0.0)) spread = 0.0;

  const double nu = projection.initial_norm;
  const double* weights = projection.edge_weights.data();
  const double* thetas = projection.ritz_values.data();

  // Past 60 half periods of the phase the samples no longer resolve the
  // integrand, and the rule could land on its small values only. The
  // integrand never exceeds nu sum_i |V[0, i] V[k-1, i]|, so that times |t|
  // bounds the integral there (and keeps the bound cheap for long steps).
  const double half_periods = spread * std::fabs(t) / std::numbers::pi;
  if (!(half_periods <= 60.0)) {
    double weight_sum = 0.0;
    for (std::size_t i = 0; i < k; ++i) weight_sum += std::fabs(weights[i]);
    const double crude = 1.25 * beta * (nu * weight_sum) * std::fabs(t);
    return std::isnan(crude) ? std::numeric_limits<double>::infinity() : crude;
  }

  // 16 intervals and 4 more for every started half period of the phase.
  const std::uint64_t periods = std::min<std::uint64_t>(60, saturating_count(std::ceil(half_periods)));
  const std::uint64_t intervals = std::min<std::uint64_t>(4 * periods + 16, 256);
  const double h = static_cast<double>(intervals);

  double sum = 0.0;
  for (std::uint64_t p = 0; p <= intervals; ++p) {
    double s = static_cast<double>(p) * t / h;
    // p t overflows only for |t| near the largest double.
    if (!finite(s)) s = t * (static_cast<double>(p) / h);
    double re = 0.0;
    double im = 0.0;
    for (std::size_t i = 0; i < k; ++i) {
      const double phase = thetas[i] * s;
      re += weights[i] * std::cos(phase);
      im -= weights[i] * std::sin(phase);
    }
    const double f = nu * std::hypot(re, im);
    const double weight = (p == 0 || p == intervals) ? 1.0 : (p % 2 == 1 ? 4.0 : 2.0);
    sum += weight * f;
  }
  const double step = std::fabs(t) / h;
  const double estimate = 1.25 * beta * step * sum / 3.0;
  // An estimate that is not a number (a phase that overflowed) reaches
  // nothing.
  return std::isnan(estimate) ? std::numeric_limits<double>::infinity() : estimate;
}

}  // namespace talvo::solve
