#include "dynamics/floquet.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <string>
#include <utility>

#include "backend/dense_backend.hpp"
#include "core/number_format.hpp"
#include "core/thresholds.hpp"
#include "dynamics/expm_action.hpp"
#include "dynamics/runge_kutta.hpp"
#include "error/talvo_error.hpp"
#include "operator/power_of_two_scaled.hpp"

namespace talvo {
namespace {

// The rounding of an eigenphase per radian a drive's steps sweep: the
// eigenvalues of a double-precision H are known to about 2^-52 ||H||, and
// their decomposition and the products add a few times that.
constexpr double kPhaseRounding = 4 * 0x1p-52;

// The relative distance from the promise within which a largest phase,
// read back from the propagator, counts as meeting it.
constexpr double kPhaseReadSlack = 1e-6;

// The largest drive whose propagator is built from dense spectral
// exponentials of its steps; larger ones are built column by column.
constexpr std::uint64_t kDenseDriveLimit = 128;

// The square shape and the duration of a step, as every step kind checks them.
void require_square_and_duration(Shape shape, double duration) {
  if (shape.rows != shape.cols) throw TalvoError::dimension_mismatch("a drive Hamiltonian must be square");
  dynamics::require_drive_duration(duration);
}

bool is_hermitian_map(const LinearOperator& op) {
  if (const auto* matrix = dynamic_cast<const Operator*>(&op))
    return matrix->is_hermitian(kHermitianTolerance);
  const Shape shape = op.shape();
  return Operator::from_dense(shape.rows, shape.cols, materialize_dense(op))
      .is_hermitian(kHermitianTolerance);
}

}  // namespace

DriveStep DriveStep::make(std::shared_ptr<const LinearOperator> op, double duration) {
  if (!op) throw TalvoError::invalid_options("a drive step requires an operator");
  require_square_and_duration(op->shape(), duration);
  if (!is_hermitian_map(*op)) throw TalvoError::not_hermitian();
  return DriveStep{std::move(op), duration};
}

FloquetStep FloquetStep::time_dependent(std::shared_ptr<const TimeDependentOperator> op, double duration) {
  if (!op) throw TalvoError::invalid_options("a drive step requires an operator");
  require_square_and_duration(op->shape(), duration);
  return FloquetStep{TimeDependent{std::move(op), duration}};
}

Shape FloquetStep::shape() const {
  return std::visit([](const auto& s) { return s.op->shape(); }, step);
}

double FloquetStep::duration() const {
  return std::visit([](const auto& s) { return s.duration; }, step);
}

Floquet::Floquet(std::vector<FloquetStep> steps, std::uint64_t dimension)
    : steps_(std::move(steps)), dimension_(dimension) {
  evolution_.times = {0.0};
  evolution_.dimension = 64;
  evolution_.tolerance = 1e-12;
  evolution_.max_substeps = 10000;
  evolution_.krylov = true;
}

Floquet Floquet::make(std::vector<DriveStep> steps) {
  std::vector<FloquetStep> converted;
  converted.reserve(steps.size());
  for (DriveStep& s : steps)
    converted.push_back(FloquetStep{FloquetStep::Static{std::move(s.op), s.duration}});
  return from_steps(std::move(converted));
}

Floquet Floquet::from_steps(std::vector<FloquetStep> steps) {
  if (steps.empty()) throw TalvoError::invalid_options("Floquet requires at least one drive step");
  for (const FloquetStep& s : steps) {
    const bool present =
        std::visit([](const auto& alternative) { return alternative.op != nullptr; }, s.step);
    if (!present) throw TalvoError::invalid_options("a drive step requires an operator");
  }
  std::vector<Shape> shapes;
  shapes.reserve(steps.size());
  for (const FloquetStep& s : steps) shapes.push_back(s.shape());
  dynamics::require_same_drive_shape(shapes);
  return Floquet(std::move(steps), shapes.front().rows);
}

namespace dynamics {

void require_resolved_phases(double swept, double duration) {
  const double rounding = kPhaseRounding * swept;
  if (rounding <= kFloquetPhaseAccuracy) return;
  std::string text = "Floquet quasienergies would be decided by rounding: the steps sweep phases of up to sum "
                     "||H_k|| t_k = " +
                     format_shortest(round_up_decimal(swept, 2)) + " over the protocol duration " +
                     format_shortest(duration) + ", whose rounding of about 4 * 2^-52 per radian, " +
                     format_shortest(round_up_decimal(rounding, 2)) +
                     " rad, exceeds the 1e-08 rad the quasienergies promise";
  // The longest protocol of these steps, in proportion, that answers: the
  // phase swept grows with the duration, so the limit is the duration times
  // promise / rounding, taken down to three digits past a margin of 1e-9
  // for the rounding of the sum that judges the shorter protocol.
  const double longest = duration * (kFloquetPhaseAccuracy / rounding) * (1.0 - 1e-9);
  if (const double shorter = std::isfinite(longest) ? round_down_decimal(longest, 3) : 0.0;
      shorter > 0.0 && std::isfinite(swept / duration)) {
    text += "; shorten the protocol duration (every step in proportion) to " + format_shortest(shorter) +
            " or less";
  }
  throw TalvoError::invalid_options(text);
}

void require_drive_duration(double duration) {
  if (!std::isfinite(duration) || duration < 0.0) {
    throw TalvoError::invalid_options("drive duration must be finite and nonnegative");
  }
}

void require_same_drive_shape(std::span<const Shape> shapes) {
  if (shapes.empty()) return;
  const std::uint64_t n = shapes.front().rows;
  for (const Shape& shape : shapes) {
    if (shape != Shape{n, n})
      throw TalvoError::dimension_mismatch("all drive steps must have the same square shape");
  }
}

}  // namespace dynamics

Floquet Floquet::with_period(double period) const {
  if (!std::isfinite(period) || !(period > 0.0)) {
    throw TalvoError::invalid_options("Floquet analysis period must be finite and positive");
  }
  Floquet drive = *this;
  drive.period_ = period;
  return drive;
}

double Floquet::protocol_duration() const noexcept {
  double sum = -0.0;
  for (const FloquetStep& s : steps_) sum += s.duration();
  return sum;
}

double Floquet::analysis_period() const noexcept { return period_ ? *period_ : protocol_duration(); }

void Floquet::apply_period(std::span<const Complex> x, std::span<Complex> y) const {
  if (x.size() != dimension_ || y.size() != dimension_) {
    throw TalvoError::dimension_mismatch("Floquet input or output length does not match");
  }
  std::vector<Complex> psi(x.begin(), x.end());
  for (const FloquetStep& s : steps_) {
    if (const auto* fixed = std::get_if<FloquetStep::Static>(&s.step)) {
      // exp(-i t H) as exp(-i (t 2^e)(H 2^-e)) with H 2^-e of order one: a
      // step s H over t / s propagates as H over t for every s.
      const int e = operator_scale_exponent(*fixed->op);
      if (e == 0) {
        psi = solve::expm_action(*fixed->op, psi, evolution_, fixed->duration);
      } else {
        const PowerOfTwoScaled unit(*fixed->op, -e);
        psi = solve::expm_action(unit, psi, evolution_, std::ldexp(fixed->duration, e));
      }
      continue;
    }
    const auto& driven = std::get<FloquetStep::TimeDependent>(s.step);
    EvolutionOptions options = evolution_;
    options.times = {driven.duration};
    StateTrajectory trajectory = solve::evolve_time_dependent_from(driven.op, psi, std::move(options), 0.0);
    if (trajectory.states.empty()) {
      throw TalvoError::not_converged(0, std::numeric_limits<double>::infinity());
    }
    psi = std::move(trajectory.states.front());
  }
  std::copy(psi.begin(), psi.end(), y.begin());
}

namespace {

// sin(x) / x, 1 at x = 0 (and for x below the smallest normal doubles).
double sin_ratio(double x) {
  if (std::fabs(x) < 1e-4) {
    const double x2 = x * x;
    return 1.0 - x2 / 6.0 * (1.0 - x2 / 20.0);
  }
  return std::sin(x) / x;
}

// a * b * 2^-e, rounded once where the result is a normal double, however
// far below or above the double range a * b itself lies.
double scaled_product(double a, double b, int e) {
  int ea = 0;
  int eb = 0;
  const double ma = std::frexp(a, &ea);
  const double mb = std::frexp(b, &eb);
  return std::ldexp(ma * mb, ea + eb - e);
}

// (exp(-i y) - 1) / 2^e for the phase y = x 2^e, given by x: -2 sin^2(y/2)
// - i sin(y), each as a multiple of x, so that neither loses digits to the
// cancellation of exp(-i y) against 1 nor to a y below the normal doubles.
Complex scaled_expm1(double x, int e) {
  const double y = std::ldexp(x, e);
  const double half = sin_ratio(0.5 * y);
  return Complex(-x * (0.5 * y) * half * half, -x * sin_ratio(y));
}

// The binary exponent of a bound on the largest phase a step sweeps,
// n max|H_ij| tau >= ||H|| tau, or nothing for a step that sweeps none.
std::optional<int> phase_exponent(std::span<const Complex> h, std::uint64_t n, double duration) {
  double largest = 0.0;
  for (const Complex& x : h) largest = std::max({largest, std::fabs(x.real()), std::fabs(x.imag())});
  if (!(largest > 0.0) || !std::isfinite(largest) || !(duration > 0.0)) return std::nullopt;
  return std::ilogb(largest) + std::ilogb(duration) + static_cast<int>(std::bit_width(n)) + 2;
}

}  // namespace

bool Floquet::dense_path() const noexcept {
  return dimension_ <= kDenseDriveLimit &&
         std::all_of(steps_.begin(), steps_.end(), [](const FloquetStep& s) { return s.is_static(); });
}

void Floquet::require_column_path_phases(const FloquetEigensystem& eigensystem, double period) const {
  if (dense_path()) return;
  const auto acting = static_cast<double>(
      std::count_if(steps_.begin(), steps_.end(), [](const FloquetStep& s) { return s.duration() > 0.0; }));
  double largest = 0.0;
  for (double e : eigensystem.quasienergies) largest = std::max(largest, std::fabs(e) * period);
  const double rounding = evolution_.tolerance * acting;
  // The phases are read back from the propagator, a few units of rounding
  // from those the drive was given: a drive whose phases are given at the
  // figure the text names answers.
  if (rounding <= kFloquetPhaseAccuracy * std::min(1.0, largest) * (1.0 + kPhaseReadSlack)) return;
  // The largest phase is quoted rounded down, the figure to reach rounded
  // up, so that the two never read alike.
  const double shown = round_down_decimal(largest, 2);
  throw TalvoError::invalid_options(
      "Floquet quasienergies would be decided by rounding: a drive of " + std::to_string(dimension_) +
      " states is propagated column by column to a tolerance of " + format_shortest(evolution_.tolerance) +
      " per step, " + format_shortest(rounding) + " over its steps of nonzero duration, more than 1e-08 of its "
      "largest phase " + format_shortest(shown > 0.0 ? shown : largest) + " rad; its phases must reach " +
      format_shortest(round_up_decimal(rounding / kFloquetPhaseAccuracy, 2)) +
      " rad (drives of at most 128 states keep their digits at any phase)");
}

PropagatorGap Floquet::propagator_gap() const {
  const std::uint64_t n = dimension_;
  if (!dense_path()) return dynamics::propagator_gap(materialize_dense(static_cast<const PeriodMap&>(*this)), n);

  // U - I = G 2^e, with e <= 0 set by a bound on the largest phase a step
  // sweeps. Each step S = exp(-i tau H) = I + E from H's eigenpairs, E = V
  // diag(exp(-i tau lambda) - 1) V^H held as E / 2^e; then U' = S U gives
  // G' = E/2^e + G + 2^e (E/2^e) G, which keeps the digits of small phases
  // that U = S_m ... S_1, rounded next to the identity, loses.
  // The bound reads each step's matrix once more, so that one step's
  // matrix is held at a time.
  std::optional<int> exponent;
  for (const FloquetStep& s : steps_) {
    const auto& step = std::get<FloquetStep::Static>(s.step);
    if (!std::isfinite(step.duration)) {
      throw TalvoError::invalid_options("matrix exponential coefficient must be finite");
    }
    if (const std::optional<int> e = phase_exponent(materialize_dense(*step.op), n, step.duration)) {
      exponent = exponent ? std::max(*exponent, *e) : *e;
    }
  }

  PropagatorGap gap;
  gap.exponent = exponent ? std::min(0, *exponent) : 0;
  const auto dim = static_cast<std::size_t>(n);
  gap.scaled.assign(dim * dim, Complex(0.0, 0.0));
  std::vector<Complex> v(dim * dim);
  std::vector<Complex> factors(dim);
  double swept = 0.0;
  bool overflowed = false;
  for (const FloquetStep& s : steps_) {
    const auto& fixed = std::get<FloquetStep::Static>(s.step);
    const double duration = fixed.duration;
    const HermitianEigensystem eigen = [&] {
      const std::vector<Complex> h = materialize_dense(*fixed.op);
      backend::validate_square_dense(h.size(), n);
      return backend::hermitian_eigenpairs(h, n);
    }();
    double norm = 0.0;
    for (double lambda : eigen.eigenvalues) norm = std::max(norm, std::fabs(lambda));
    swept += norm * duration;
    for (std::size_t j = 0; j < dim; ++j) {
      factors[j] = scaled_expm1(scaled_product(eigen.eigenvalues[j], duration, gap.exponent), gap.exponent);
      overflowed = overflowed || !std::isfinite(factors[j].real()) || !std::isfinite(factors[j].imag());
      for (std::size_t i = 0; i < dim; ++i) v[i * dim + j] = eigen.eigenvectors[j][i];
    }
    // A phase past the double range is refused below, with the others.
    if (overflowed) continue;
    const std::vector<Complex> step = backend::diagonal_similarity(v, factors, n);
    const std::vector<Complex> cross = backend::dense_product(step, gap.scaled, n);
    for (std::size_t i = 0; i < gap.scaled.size(); ++i) {
      gap.scaled[i] += step[i] + Complex(std::ldexp(cross[i].real(), gap.exponent),
                                         std::ldexp(cross[i].imag(), gap.exponent));
    }
  }
  dynamics::require_resolved_phases(swept, protocol_duration());
  if (overflowed) throw TalvoError::unsupported_backend("spectral exponential overflowed");
  return gap;
}

std::vector<Complex> Floquet::unitary_values() const {
  return dynamics::unitary_from_gap(propagator_gap(), dimension_);
}

Operator Floquet::full_unitary(MatrixFormat format) const {
  return dynamics::unitary_operator(propagator_gap(), dimension_, format);
}

}  // namespace talvo
