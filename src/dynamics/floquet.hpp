#pragma once

// Periodic drives: a period made of ordered steps, each a Hamiltonian acting
// for a duration; the propagation of a state through one period, the
// one-period propagator U, its Floquet spectrum and effective Hamiltonian,
// and staged grids of sample times for driven protocols.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "core/complex.hpp"
#include "dynamics/evolution_options.hpp"
#include "operator/linear_operator.hpp"
#include "operator/matrix_format.hpp"
#include "operator/operator.hpp"
#include "operator/time_operator.hpp"

namespace talvo {

// The largest distance of a quasienergy's phase eps T from the exact one,
// in radians, that the analyses promise (relative to the largest phase
// where that is below 1 rad).
inline constexpr double kFloquetPhaseAccuracy = 1e-8;

// One step of a drive as given by a caller: a Hermitian operator acting for
// a finite, nonnegative duration.
struct DriveStep {
  std::shared_ptr<const LinearOperator> op;
  double duration = 0.0;

  // Checks, in this order: InvalidOptions "a drive step requires an
  // operator" for a null operator; DimensionMismatch "a drive Hamiltonian
  // must be square"; InvalidOptions "drive duration must be finite and
  // nonnegative" (-0.0 is accepted); NotHermitian unless the operator passes
  // the Hermiticity test at 1e-12 (an `Operator` on its stored entries,
  // another map on its dense matrix, whose size errors pass unchanged).
  static DriveStep make(std::shared_ptr<const LinearOperator> op, double duration);
};

// One step of a drive: a static Hamiltonian, propagated as exp(-i t H), or a
// generator H(t) on the step's own clock from 0 to its duration, propagated
// by adaptive Runge-Kutta and rescaled to the norm at the start of the step.
struct FloquetStep {
  struct Static {
    std::shared_ptr<const LinearOperator> op;
    double duration = 0.0;
  };
  struct TimeDependent {
    std::shared_ptr<const TimeDependentOperator> op;
    double duration = 0.0;
  };

  std::variant<Static, TimeDependent> step;

  // The checks of `DriveStep::make` but the Hermiticity test, for a
  // time-dependent generator.
  static FloquetStep time_dependent(std::shared_ptr<const TimeDependentOperator> op, double duration);

  Shape shape() const;
  double duration() const;
  bool is_static() const noexcept { return std::holds_alternative<Static>(step); }
};

// Eigenpairs of a one-period propagator, sorted together by ascending
// quasi-energy (IEEE total order, stable).
struct FloquetEigensystem {
  // -atan2(Im lambda, Re lambda) / T, in [-pi/T, pi/T].
  std::vector<double> quasienergies;
  std::vector<Complex> eigenvalues;
  // Orthonormal Schur vectors of U, each of length n.
  std::vector<std::vector<Complex>> eigenvectors;
  // ||U v_k - lambda_k v_k||.
  std::vector<double> residuals;
};

// U - I of a one-period propagator U, held as (U - I) / 2^exponent with
// exponent <= 0 chosen so that its largest entry is near 1: small phases
// keep their relative accuracy (and durations near the smallest doubles
// their digits), which U itself, rounded next to 1, loses.
struct PropagatorGap {
  std::vector<Complex> scaled;
  int exponent = 0;
};

struct FloquetSpectrum {
  Operator unitary;
  FloquetEigensystem eigensystem;
  double period = 0.0;
  double protocol_duration = 0.0;
  // ||U^H U - I||_F / n.
  double unitarity_residual = 0.0;
};

struct FloquetAnalysis {
  Operator unitary;
  Operator effective_hamiltonian;
  FloquetEigensystem eigensystem;
  double period = 0.0;
  double protocol_duration = 0.0;
  double unitarity_residual = 0.0;
};

// A periodic drive. Immutable once built; copies share the step operators.
class Floquet final : public PeriodMap {
 public:
  // Every step becomes `Static`, in order. InvalidOptions "Floquet requires
  // at least one drive step"; DimensionMismatch "all drive steps must have
  // the same square shape" unless every step is n x n, n the first step's
  // row count.
  static Floquet make(std::vector<DriveStep> steps);
  // The same checks for steps of either kind.
  static Floquet from_steps(std::vector<FloquetStep> steps);

  // The drive with its analysis period set; InvalidOptions "Floquet analysis
  // period must be finite and positive" unless period is finite and > 0.
  Floquet with_period(double period) const;

  const std::optional<double>& period() const noexcept { return period_; }
  const std::vector<FloquetStep>& steps() const noexcept { return steps_; }
  // times [0], dimension 64, tolerance 1e-12, max_substeps 10000, krylov.
  const EvolutionOptions& evolution() const noexcept { return evolution_; }
  // The sum of the step durations, in step order from -0.0.
  double protocol_duration() const noexcept;
  // The stored period, else the protocol duration.
  double analysis_period() const noexcept;

  // PeriodMap: n, and y = U x through one period, step by step.
  // DimensionMismatch "Floquet input or output length does not match"
  // (y untouched) unless both lengths are n; the step solvers' errors pass
  // unchanged.
  std::uint64_t dimension() const noexcept override { return dimension_; }
  void apply_period(std::span<const Complex> x, std::span<Complex> y) const override;

  // U as an n x n operator in the format, an entry zero when its modulus is
  // at most 2^-52 of U - I's largest entry (the scale of what the drive
  // does, however short: `dynamics::unitary_operator`). All steps static and
  // n <= 128: from dense spectral exponentials of the step matrices;
  // otherwise column by column through `apply_period`.
  Operator full_unitary(MatrixFormat format) const;
  // U row-major, as `full_unitary` computes it: I + (U - I) of
  // `propagator_gap`.
  std::vector<Complex> unitary_values() const;

  // U - I. On the dense path each step's exp(-i tau H) - I from H's
  // eigenpairs with the accuracy of expm1, after
  // `dynamics::require_resolved_phases` of the phase the steps sweep at
  // most, sum_k ||H_k|| tau_k (||H_k|| its largest |eigenvalue|); otherwise
  // from U column by column.
  PropagatorGap propagator_gap() const;

  // InvalidOptions "Floquet spectra require a positive period" unless the
  // analysis period is finite and > 0; then U, its unitarity residual and
  // Floquet eigensystem, every phase eps T within kFloquetPhaseAccuracy
  // times min(1, the largest phase) of the exact one. Refused
  // (InvalidOptions) where rounding would decide them beyond that: on the
  // dense path as `propagator_gap` says; on the column path where its step
  // tolerance, 1e-12 per step of nonzero duration, exceeds that promise.
  // Quasienergies beyond the double range are refused as
  // `floquet_eigensystem_from_gap` says.
  FloquetSpectrum spectrum(MatrixFormat format) const;
  // The spectrum with the effective Hamiltonian in the format.
  FloquetAnalysis analyze(MatrixFormat format) const;

 private:
  Floquet(std::vector<FloquetStep> steps, std::uint64_t dimension);

  // Whether U comes from dense spectral exponentials of the steps (all
  // static, n <= 128) rather than column by column.
  bool dense_path() const noexcept;
  // On the column path: InvalidOptions "Floquet quasienergies would be
  // decided by rounding: ..." where the step solvers' tolerance, 1e-12 per
  // step of nonzero duration, exceeds kFloquetPhaseAccuracy times the
  // largest phase |eps| T of the eigensystem.
  void require_column_path_phases(const FloquetEigensystem& eigensystem, double period) const;

  std::optional<double> period_;
  std::vector<FloquetStep> steps_;
  EvolutionOptions evolution_;
  std::uint64_t dimension_ = 0;
};

// A staged grid of sample times: a ramp-up of a cycles at negative times, a
// steady stage of b cycles from t = 0 and a ramp-down of c cycles, m points
// per cycle of period T.
struct FloquetTimeVector {
  std::vector<double> times;
  double period = 0.0;
  std::uint64_t cycles = 0;
  std::uint64_t points_per_cycle = 0;

  // The K + 1 times i T/m - a T, K = (a + b + c) m, each the exact
  // (i - a m) T / m rounded once (time a m is 0). InvalidOptions, in this
  // order: "Floquet cycle count overflow" when a + b + c overflows; "Floquet
  // staged-grid controls must be positive" for m = 0, b = 0 or a period
  // that is not finite and positive; "Floquet time-vector overflow" when K
  // overflows, K + 1 times cannot be held or a time is not finite; "Floquet
  // staged-grid times do not increase" when the step T/m is too small to
  // separate neighbouring times. Each text goes on with the cause and the
  // remedy. A caller that needs `extra_bytes_per_time` more per time (the
  // text of an answer) has them counted in the holding check.
  static FloquetTimeVector staged(std::uint64_t ramp_up, std::uint64_t constant, std::uint64_t ramp_down,
                                  std::uint64_t points_per_cycle, double period,
                                  std::uint64_t extra_bytes_per_time = 0);
};

namespace dynamics {

// InvalidOptions "Floquet quasienergies would be decided by rounding: ..."
// where 4 * 2^-52 times the phase `swept` over the protocol `duration`
// exceeds kFloquetPhaseAccuracy (swept beyond about 1.1e7), naming the
// longest protocol duration of the same steps in proportion that answers
// (three digits, rounded down).
void require_resolved_phases(double swept, double duration);

// The duration check of a drive step alone: InvalidOptions "drive duration
// must be finite and nonnegative" (-0.0 is accepted).
void require_drive_duration(double duration);

// The shape check of `Floquet::make` and `from_steps` alone:
// DimensionMismatch "all drive steps must have the same square shape" unless
// every shape is n x n, n the first shape's row count.
void require_same_drive_shape(std::span<const Shape> shapes);

// The row-major n x n values as an operator in the format, the values of
// modulus at most `floor` zero ("dense" holds them as 0, the other formats
// leave them out) and the others stored as they are, however small.
Operator square_operator_in_format(std::uint64_t n, std::vector<Complex> values, MatrixFormat format,
                                   double floor);

// What is zero in a matrix the analyses answer, relative to its own scale:
// a modulus at most 2^-52 of `scale` (none for a scale of 0).
double relative_zero_floor(double scale) noexcept;

// The one-period propagator U = I + 2^e G of `gap` as an operator in the
// format, zero where an entry's modulus is at most 2^-52 of U - I's largest
// entry: a U near the identity (a short period) keeps the entries that
// carry its phases.
Operator unitary_operator(const PropagatorGap& gap, std::uint64_t n, MatrixFormat format);

// (U - I) / 2^e of the row-major n x n matrix U, e <= 0 the exponent that
// brings its largest entry modulus into [1/2, 1) (0 for larger ones).
PropagatorGap propagator_gap(std::span<const Complex> unitary, std::uint64_t n);

// U = I + 2^e (U - I) / 2^e, row-major.
std::vector<Complex> unitary_from_gap(const PropagatorGap& gap, std::uint64_t n);

// Floquet eigenpairs of the propagator U = I + 2^e G for the period T, from
// the complex Schur form of G (the Schur vectors of U, its eigenvalues 1 +
// 2^e mu): each phase arg(lambda) is read from mu, so a phase keeps the
// relative accuracy of G's decomposition, 2^-52 of the largest, however
// small the phases are. InvalidOptions "the Floquet propagator is not
// unitary ..." at the first eigenvalue, in the decomposition's order, whose
// modulus differs from 1 by more than 1e-8; InvalidOptions "Floquet
// quasienergies overflow ..." naming the period and the least that answers
// when a quasienergy -arg(lambda)/T or an entry of the effective
// Hamiltonian lies beyond the double range; the backend's errors pass
// unchanged.
FloquetEigensystem floquet_eigensystem_from_gap(const PropagatorGap& gap, std::uint64_t n, double period);

// The same for the row-major n x n propagator U given itself.
FloquetEigensystem floquet_eigensystem_from_dense(std::span<const Complex> unitary, std::uint64_t n,
                                                  double period);

// sum_k eps_k v_k v_k^H over the first min(#vectors, #quasi-energies) pairs,
// as an n x n operator in the format, zero where an entry's modulus is at
// most 2^-52 of its largest (the quasienergies of a long period are small,
// and kept as they are). DimensionMismatch "Floquet
// eigenvectors must have length {n}" for a vector of another length.
Operator floquet_effective_hamiltonian(const FloquetEigensystem& eigensystem, std::uint64_t n,
                                       MatrixFormat format);

// The period test of `analyze_floquet_unitary` alone: InvalidOptions
// "Floquet analyses require a finite positive period".
void require_floquet_period(double period);

// The analysis of a given propagator: DimensionMismatch "a Floquet
// propagator must be square"; the materialisation's errors; InvalidOptions
// "Floquet analyses require a finite positive period"; then as
// `Floquet::analyze`, with period and protocol duration T.
FloquetAnalysis analyze_floquet_unitary(const LinearOperator& unitary, MatrixFormat format, double period);

}  // namespace dynamics
}  // namespace talvo
