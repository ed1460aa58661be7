#include "dynamics/floquet.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "backend/dense_backend.hpp"
#include "core/thresholds.hpp"
#include "dynamics/expm_action.hpp"
#include "dynamics/runge_kutta.hpp"
#include "error/talvo_error.hpp"

namespace talvo {
namespace {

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
      psi = solve::expm_action(*fixed->op, psi, evolution_, fixed->duration);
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

std::vector<Complex> Floquet::unitary_values() const {
  const std::uint64_t n = dimension_;
  const bool dense_path =
      n <= kDenseDriveLimit &&
      std::all_of(steps_.begin(), steps_.end(), [](const FloquetStep& s) { return s.is_static(); });
  if (!dense_path) return materialize_dense(static_cast<const PeriodMap&>(*this));

  // U = S_m ... S_2 S_1, each S = exp(-i tau H) from H's eigenpairs.
  std::vector<Complex> u;
  for (const FloquetStep& s : steps_) {
    const auto& step = std::get<FloquetStep::Static>(s.step);
    const std::vector<Complex> h = materialize_dense(*step.op);
    backend::validate_square_dense(h.size(), n);
    if (!std::isfinite(step.duration)) {
      throw TalvoError::invalid_options("matrix exponential coefficient must be finite");
    }
    std::vector<Complex> factor = backend::spectral_exponential(h, n, Complex(0.0, -step.duration));
    u = u.empty() ? std::move(factor) : backend::dense_product(factor, u, n);
  }
  return u;
}

Operator Floquet::full_unitary(MatrixFormat format) const {
  return dynamics::square_operator_in_format(dimension_, unitary_values(), format);
}

}  // namespace talvo
