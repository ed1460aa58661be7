#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <numeric>
#include <span>
#include <string>

#include "backend/dense_backend.hpp"
#include "core/number_format.hpp"
#include "core/thresholds.hpp"
#include "core/total_order.hpp"
#include "core/vector_phase.hpp"
#include "dynamics/floquet.hpp"
#include "error/talvo_error.hpp"

namespace talvo {
namespace {

// The largest distance of an eigenvalue's modulus from 1 that counts as on
// the unit circle.
constexpr double kUnitCircleTolerance = 1e-8;

}  // namespace

namespace dynamics {

Operator square_operator_in_format(std::uint64_t n, std::vector<Complex> values, MatrixFormat format,
                                   double floor) {
  backend::validate_square_dense(values.size(), n);
  const auto dim = static_cast<std::size_t>(n);
  for (Complex& v : values) {
    if (std::abs(v) <= floor) v = Complex(0.0, 0.0);
  }
  if (format == MatrixFormat::Dense) return Operator::from_dense(n, n, std::move(values));
  std::vector<Triplet> entries;
  for (std::size_t k = 0; k < values.size(); ++k) {
    if (values[k] != Complex(0.0, 0.0)) entries.push_back(Triplet{k / dim, k % dim, values[k]});
  }
  std::vector<Complex>().swap(values);
  return Operator::from_entries_as_given(n, n, std::move(entries), format);
}

double relative_zero_floor(double scale) noexcept { return kZeroTolerance * scale; }

namespace {

// The largest modulus of the values.
double largest_modulus(std::span<const Complex> values) {
  double largest = 0.0;
  for (const Complex& v : values) largest = std::max(largest, std::abs(v));
  return largest;
}

}  // namespace

Operator unitary_operator(const PropagatorGap& gap, std::uint64_t n, MatrixFormat format) {
  const double floor = relative_zero_floor(std::ldexp(largest_modulus(gap.scaled), gap.exponent));
  return square_operator_in_format(n, unitary_from_gap(gap, n), format, floor);
}

PropagatorGap propagator_gap(std::span<const Complex> unitary, std::uint64_t n) {
  backend::validate_square_dense(unitary.size(), n);
  const auto dim = static_cast<std::size_t>(n);
  PropagatorGap gap;
  gap.scaled.assign(unitary.begin(), unitary.end());
  double largest = 0.0;
  for (std::size_t i = 0; i < dim; ++i) gap.scaled[i * dim + i] -= 1.0;
  for (const Complex& g : gap.scaled) largest = std::max({largest, std::fabs(g.real()), std::fabs(g.imag())});
  // Scaling by a power of two is exact: G keeps every digit of U - I.
  if (largest > 0.0 && std::isfinite(largest)) gap.exponent = std::min(0, std::ilogb(largest) + 1);
  if (gap.exponent != 0) {
    for (Complex& g : gap.scaled) g = Complex(std::ldexp(g.real(), -gap.exponent), std::ldexp(g.imag(), -gap.exponent));
  }
  return gap;
}

std::vector<Complex> unitary_from_gap(const PropagatorGap& gap, std::uint64_t n) {
  const auto dim = static_cast<std::size_t>(n);
  std::vector<Complex> u(gap.scaled.size());
  for (std::size_t k = 0; k < u.size(); ++k) {
    u[k] = Complex(std::ldexp(gap.scaled[k].real(), gap.exponent), std::ldexp(gap.scaled[k].imag(), gap.exponent));
  }
  for (std::size_t i = 0; i < dim; ++i) u[i * dim + i] += 1.0;
  return u;
}

namespace {

// atan(r) / r, 1 at r = 0.
double atan_ratio(double r) {
  if (std::fabs(r) < 1e-4) {
    const double r2 = r * r;
    return 1.0 - r2 / 3.0 + r2 * r2 / 5.0;
  }
  return std::atan(r) / r;
}

// x * 2^e / t without overflow or underflow on the way: overflow only where
// the result itself lies beyond the double range.
double scaled_quotient(double x, int e, double t) {
  int exponent = 0;
  const double mantissa = std::frexp(t, &exponent);
  return std::ldexp(x / mantissa, e - exponent);
}

// Whether the quasienergy of an eigenphase x 2^e over the period stays
// within the double range, with a margin of 2^-30 that keeps the entries of
// an effective Hamiltonian (equal to it up to rounding) within range too.
bool quasienergy_fits(double x, int e, double period) {
  return std::fabs(scaled_quotient(x, e, period)) <= std::numeric_limits<double>::max() * (1.0 - 0x1p-30);
}

// The least period, shown with two digits, whose quasienergies stay within
// the double range for an eigenphase x 2^e: judged by the test the
// analysis applies, as a period among the subnormal doubles is itself
// rounded (to a multiple of 2^-1074) when it is read.
double least_period(double x, int e) {
  const double phase = std::ldexp(x, e);
  double shown = round_up_decimal(phase / (std::numeric_limits<double>::max() * (1.0 - 0x1p-30)), 2);
  // A few steps up at most: the quotient and the decimal rounding each
  // miss by a unit or so.
  for (int steps = 0; steps < 64 && std::isfinite(shown) && !quasienergy_fits(x, e, shown); ++steps)
    shown = round_up_decimal(std::nextafter(shown, std::numeric_limits<double>::infinity()), 2);
  return shown;
}

}  // namespace

FloquetEigensystem floquet_eigensystem_from_gap(const PropagatorGap& gap, std::uint64_t n, double period) {
  // The Schur vectors of a unitary U (and of G = (U - I) / 2^e, which has
  // the same Schur vectors) are orthonormal eigenvectors, also inside
  // degenerate eigenspaces; for a U that is not normal they are not
  // eigenvectors, and the residuals show it.
  const ComplexSchur schur = backend::complex_schur(gap.scaled, n);
  if (n == 0) return {};
  const auto dim = static_cast<std::size_t>(n);
  const int e = gap.exponent;
  const std::vector<Complex> image = backend::dense_product(gap.scaled, schur.vectors, n);

  std::vector<double> quasienergies(dim);
  std::vector<Complex> eigenvalues(dim);
  std::vector<double> residuals(dim);
  double largest_phase = 0.0;
  for (std::size_t k = 0; k < dim; ++k) {
    // lambda = 1 + 2^e mu; its imaginary part keeps mu's sign, also a zero's.
    const Complex mu = schur.eigenvalues[k];
    const double re = 1.0 + std::ldexp(mu.real(), e);
    const double im = std::ldexp(mu.imag(), e);
    const Complex lambda(re, im);
    eigenvalues[k] = lambda;
    const double modulus = std::hypot(re, im);
    // |lambda| - 1 = 2^e (2 Re mu + 2^e |mu|^2) / (|lambda| + 1), without
    // the cancellation of |lambda| - 1 near 1.
    const double deviation =
        std::fabs(std::ldexp(2.0 * mu.real() + std::ldexp(std::norm(mu), e), e) / (modulus + 1.0));
    if (deviation > kUnitCircleTolerance) {
      throw TalvoError::invalid_options("the Floquet propagator is not unitary: an eigenvalue of modulus " +
                                        format_shortest(modulus) + " lies " + format_shortest(deviation) +
                                        " off the unit circle (more than 1e-08)");
    }
    // U v - lambda v = 2^e (G v - mu v).
    double sum = 0.0;
    for (std::size_t i = 0; i < dim; ++i) {
      const Complex d = image[i * dim + k] - mu * schur.vectors[i * dim + k];
      sum += d.real() * d.real() + d.imag() * d.imag();
    }
    residuals[k] = std::ldexp(std::sqrt(sum), e);
    // The phase arg(lambda) / 2^e: in the right half-plane from mu alone,
    // atan(r) with r = Im lambda / Re lambda = 2^e (Im mu / Re lambda), so
    // that a phase below the smallest doubles keeps its digits; elsewhere
    // (phases past pi/2, e = 0 up to a few halvings) atan2, whose sign rule
    // on the negative real axis reads the sign of a zero imaginary part: +0
    // gives -pi/T and -0 gives pi/T.
    double phase = 0.0;
    if (re > 0.0) {
      const double ratio = mu.imag() / re;
      phase = ratio * atan_ratio(std::ldexp(ratio, e));
    } else {
      phase = std::ldexp(std::atan2(im, re), -e);
    }
    largest_phase = std::max(largest_phase, std::fabs(phase));
    quasienergies[k] = -scaled_quotient(phase, e, period);
  }
  // An effective Hamiltonian's entries stay below its largest quasienergy
  // up to rounding: a margin of 2^-30 keeps them within range too.
  if (largest_phase > 0.0 && !quasienergy_fits(largest_phase, e, period)) {
    const double phase = std::ldexp(largest_phase, e);
    // The phase shown to two digits, the nearest (a phase of 2 computed as
    // 2.0000000000000004 shows as 2).
    char shown[32];
    std::snprintf(shown, sizeof shown, "%.2g", phase);
    throw TalvoError::invalid_options(
        "Floquet quasienergies overflow: an eigenvalue's phase " + format_shortest(std::strtod(shown, nullptr)) +
        " over the period " + format_shortest(period) +
        " lies beyond the double range; the period must be at least " +
        format_shortest(least_period(largest_phase, e)));
  }

  std::vector<std::size_t> order(dim);
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return total_order_key(quasienergies[a]) < total_order_key(quasienergies[b]);
  });

  FloquetEigensystem result;
  result.quasienergies.reserve(dim);
  result.eigenvalues.reserve(dim);
  result.eigenvectors.reserve(dim);
  result.residuals.reserve(dim);
  for (const std::size_t k : order) {
    result.quasienergies.push_back(quasienergies[k]);
    result.eigenvalues.push_back(eigenvalues[k]);
    std::vector<Complex>& v = result.eigenvectors.emplace_back(dim);
    for (std::size_t i = 0; i < dim; ++i) v[i] = schur.vectors[i * dim + k];
    fix_vector_phase(v);
    result.residuals.push_back(residuals[k]);
  }
  return result;
}

FloquetEigensystem floquet_eigensystem_from_dense(std::span<const Complex> unitary, std::uint64_t n,
                                                  double period) {
  return floquet_eigensystem_from_gap(propagator_gap(unitary, n), n, period);
}

Operator floquet_effective_hamiltonian(const FloquetEigensystem& eigensystem, std::uint64_t n,
                                       MatrixFormat format) {
  const std::size_t m = std::min(eigensystem.eigenvectors.size(), eigensystem.quasienergies.size());
  for (std::size_t k = 0; k < m; ++k) {
    if (eigensystem.eigenvectors[k].size() != n) {
      throw TalvoError::dimension_mismatch("Floquet eigenvectors must have length " + std::to_string(n));
    }
  }
  checked_dense_count(n, n);
  const auto dim = static_cast<std::size_t>(checked_dense_count(n, m));
  // H = V diag(eps) V^H in one product, V(i, k) = v_k[i].
  std::vector<Complex> v(dim);
  std::vector<Complex> factors(m);
  for (std::size_t k = 0; k < m; ++k) {
    factors[k] = eigensystem.quasienergies[k];
    const std::vector<Complex>& column = eigensystem.eigenvectors[k];
    for (std::size_t i = 0; i < column.size(); ++i) v[i * m + k] = column[i];
  }
  std::vector<Complex> h = backend::diagonal_similarity(v, factors, n);
  const double floor = relative_zero_floor(largest_modulus(h));
  return square_operator_in_format(n, std::move(h), format, floor);
}

void require_floquet_period(double period) {
  if (!std::isfinite(period) || !(period > 0.0)) {
    throw TalvoError::invalid_options("Floquet analyses require a finite positive period");
  }
}

FloquetAnalysis analyze_floquet_unitary(const LinearOperator& unitary, MatrixFormat format, double period) {
  const Shape shape = unitary.shape();
  if (shape.rows != shape.cols) throw TalvoError::dimension_mismatch("a Floquet propagator must be square");
  const std::uint64_t n = shape.rows;
  std::vector<Complex> values = materialize_dense(unitary);
  require_floquet_period(period);
  const double residual = backend::unitarity_residual(values, n);
  const PropagatorGap gap = propagator_gap(values, n);
  FloquetEigensystem eigensystem = floquet_eigensystem_from_gap(gap, n, period);
  Operator effective = floquet_effective_hamiltonian(eigensystem, n, format);
  // The given entries, zero where at most 2^-52 of the largest of U - I.
  const double floor = relative_zero_floor(std::ldexp(largest_modulus(gap.scaled), gap.exponent));
  return FloquetAnalysis{square_operator_in_format(n, std::move(values), format, floor),
                         std::move(effective),
                         std::move(eigensystem),
                         period,
                         period,
                         residual};
}

}  // namespace dynamics

FloquetSpectrum Floquet::spectrum(MatrixFormat format) const {
  const double period = analysis_period();
  // A sum of durations that overflows to infinity is refused as well: every
  // quasi-energy would collapse to zero.
  if (!(period > 0.0) || !std::isfinite(period)) {
    throw TalvoError::invalid_options("Floquet spectra require a positive period");
  }
  const std::uint64_t n = dimension();
  const PropagatorGap gap = propagator_gap();
  const double residual = backend::unitarity_residual(dynamics::unitary_from_gap(gap, n), n);
  FloquetEigensystem eigensystem = dynamics::floquet_eigensystem_from_gap(gap, n, period);
  require_column_path_phases(eigensystem, period);
  return FloquetSpectrum{dynamics::unitary_operator(gap, n, format),
                         std::move(eigensystem), period, protocol_duration(), residual};
}

FloquetAnalysis Floquet::analyze(MatrixFormat format) const {
  FloquetSpectrum spectrum = this->spectrum(format);
  Operator effective = dynamics::floquet_effective_hamiltonian(spectrum.eigensystem, dimension(), format);
  return FloquetAnalysis{std::move(spectrum.unitary),     std::move(effective),
                         std::move(spectrum.eigensystem), spectrum.period,
                         spectrum.protocol_duration,      spectrum.unitarity_residual};
}

}  // namespace talvo
