#include "dynamics/krylov_route.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <string>

#include "core/memory_limits.hpp"
#include "core/number_format.hpp"
#include "dynamics/evolution_options.hpp"
#include "dynamics/precision_floor.hpp"
#include "error/talvo_error.hpp"
#include "operator/power_of_two_scaled.hpp"
#include "solve/krylov_kernels.hpp"
#include "solve/lanczos_projection.hpp"
#include "solve/projected_exponential.hpp"

namespace talvo::solve {
namespace {

// A step whose phase (its length times the operator's scale) is at most this
// changes the state by less than any attainable tolerance: the halving of a
// rejected step ends there.
constexpr double kNegligiblePhase = 0x1p-48;
// What a refusal says where only such steps meet their bound.
constexpr const char* kNoSubstepMeets =
    " no substep meets its error bound, down to steps too short to turn any phase (2^-48 / ||H||)";
// Probes of the bisection between the last failing and the first passing
// step length.
constexpr int kBisectionProbes = 8;
// The phases theta t of a double-precision exponential carry an error of
// about eps |t| ||H|| (the Ritz values themselves are only that accurate);
// measured errors stay below 1.5 eps |t| ||H||, and the floor of a step is
// taken as this many times that.
constexpr double kPhaseSafety = 4.0;
constexpr double kEpsilon = 0x1p-52;
// Each substep rounds the state once more, whatever its length (the
// recurrence, the combination of the basis, the norm): measured errors of
// paths of many short substeps grow by up to about 0.5 eps per substep, and
// each substep's bound counts this many eps.
constexpr double kSubstepRounding = 0.5;
constexpr double kRoundingShare = 16.0;
// The Krylov dimension a budget refusal suggests: the default one.
constexpr std::uint64_t kSuggestedDimension = 64;

// The error of the projection's exponential over a step that no Krylov
// dimension removes, relative to the state's norm: the rounding of the
// phases, and the residual a breakdown neglects. Each phase theta t carries
// the rounding of its Ritz value (a Rayleigh quotient, accurate to about
// eps max |theta|) times |t|, a single Ritz pair (an eigenvector, or a space
// of one state) as much as many: the product theta t may be formed exactly,
// theta itself may not.
class PhaseFloor {
 public:
  PhaseFloor(const LanczosProjection& projection, std::uint64_t n) {
    const std::size_t k = projection.size();
    if (k == 0) return;
    if (projection.invariant() && k < n) rate_ = projection.residual_norm;
    double largest = 0.0;
    for (const double theta : projection.ritz_values) largest = std::fmax(largest, std::fabs(theta));
    rate_ += kPhaseSafety * kEpsilon * largest;
  }

  double operator()(double step) const { return rate_ * std::fabs(step); }

 private:
  double rate_ = 0.0;
};

// A start on one basis vector j that the operator maps onto a real multiple
// d of itself (applied to the unit vector e_j, whose products with the
// operator's entries are exact, it answers d as the entry it holds): an
// eigenvector whose evolution is the phase e^{-i d t} alone. The value d,
// when the start is of that kind.
std::optional<double> basis_eigenvalue(const LinearOperator& op, std::span<const Complex> psi) {
  const std::size_t n = psi.size();
  std::size_t j = n;
  for (std::size_t r = 0; r < n; ++r) {
    if (psi[r] == Complex(0.0, 0.0)) continue;
    if (j != n) return std::nullopt;
    j = r;
  }
  if (j == n) return std::nullopt;
  double d = 0.0;
  if (op.is_real()) {
    std::vector<double> unit(n, 0.0);
    std::vector<double> image(n, 0.0);
    unit[j] = 1.0;
    op.apply_real(unit, image);
    for (std::size_t r = 0; r < n; ++r)
      if (r != j && image[r] != 0.0) return std::nullopt;
    d = image[j];
  } else {
    std::vector<Complex> unit(n, Complex(0.0, 0.0));
    std::vector<Complex> image(n, Complex(0.0, 0.0));
    unit[j] = Complex(1.0, 0.0);
    op.apply(unit, image);
    for (std::size_t r = 0; r < n; ++r)
      if (r != j && image[r] != Complex(0.0, 0.0)) return std::nullopt;
    if (image[j].imag() != 0.0) return std::nullopt;
    d = image[j].real();
  }
  return d;
}

// Whether d t is finite at every output time.
bool finite_phases(double d, std::span<const double> times) {
  return std::all_of(times.begin(), times.end(), [d](double t) { return finite(d * t); });
}

// e^{-i d t} with the phase d t held exactly as the rounded product and its
// error (an error-free product): as accurate as the sine and cosine at any
// time, where a rounded phase would be off by up to eps |d t| / 2.
Complex exact_phase(double d, double t) {
  const double high = d * t;
  const double low = std::fma(d, t, -high);
  const double c = std::cos(high) * std::cos(low) - std::sin(high) * std::sin(low);
  const double s = std::sin(high) * std::cos(low) + std::cos(high) * std::sin(low);
  return {c, -s};
}

// H - m I for the constant m of H's diagonal, each diagonal entry less m
// before the product (exact where the two lie within a factor of two), so
// that the products round at the size of the rest of H, not at m's.
class ConstantRemoved final : public LinearOperator {
 public:
  ConstantRemoved(const LinearOperator& op, double constant) : op_(op), constant_(constant) {}
  Shape shape() const override { return op_.shape(); }
  MatrixFormat format() const override { return op_.format(); }
  void apply(std::span<const Complex> x, std::span<Complex> y) const override {
    op_.apply_shifted(Complex(constant_, 0.0), x, y);
  }
  // Applied in complex arithmetic only: the shift joins each diagonal entry
  // there.
  bool is_real() const override { return false; }
  void apply_real(std::span<const double>, std::span<double>) const override {
    throw TalvoError::invalid_options("an operator without its constant part is applied in complex arithmetic");
  }
  std::optional<std::vector<Triplet>> stored_triplets() const override { return std::nullopt; }
  std::unique_ptr<ShiftedLinearSolver> shifted_solver(double) const override { return nullptr; }

 private:
  const LinearOperator& op_;
  double constant_;
};

// The constant m (H's diagonal mean) that the route takes out of H, where
// it dominates what the column sees of the rest (|m| above 16 times
// ||(H - m) psi|| / ||psi||) and the operator combines it with its diagonal:
// H - m is evolved and each state turned by e^{-i m t} exactly, so the
// phases round at the rest's size and H + c I answers as H does, turned by
// e^{-i c t}. Nothing where m is 0, not finite, near the end of the double
// range, or its phases m t overflow at the times.
std::optional<double> removable_constant(const LinearOperator& op, std::span<const Complex> column,
                                         std::span<const double> times) {
  const std::optional<Complex> mean = op.diagonal_mean();
  if (!mean || !finite_state(column)) return std::nullopt;
  const double m = mean->real();
  if (m == 0.0 || !std::isfinite(m) || std::fabs(m) >= 0x1p1020 || !finite_phases(m, times)) return std::nullopt;
  std::vector<Complex> psi(column.begin(), column.end());
  scale_by_power_of_two(psi, -order_one_scaling_exponent(psi));
  const double norm = vector_norm(psi);
  if (!(norm > 0.0)) return std::nullopt;
  std::vector<Complex> rest(psi.size());
  if (!op.apply_shifted(Complex(m, 0.0), psi, rest)) return std::nullopt;
  const double spread = vector_norm(rest) / norm;
  if (!std::isfinite(spread) || !(std::fabs(m) > 16.0 * spread)) return std::nullopt;
  return m;
}

// The floor of a projection per unit of time relative to a state of norm
// nu, as the route compares it with the tolerance's share of the path.
double relative_floor_rate(const LanczosProjection& projection, std::uint64_t n, double nu) {
  return nu / std::fmax(1.0, nu) * PhaseFloor(projection, n)(1.0);
}

// The tolerance the rounding floor needs over a path of length `path` at a
// projection of rate `rate` (and the batch's other columns): 0 when the
// present one meets it, -1 when none does (the floor bounds nothing).
double floor_tolerance(double rate, const KrylovRouteControls& controls, double path) {
  if (controls.batch_floor_rate) rate = std::fmax(rate, controls.batch_floor_rate());
  const PrecisionFloor floor{controls.tolerance, rate, 0.0, path};
  if (floor.reachable() <= controls.tolerance) return 0.0;
  return floor.bounded() ? floor.advised_tolerance() : -1.0;
}

// The path length the rounding floor allows where no tolerance does (0
// when none is known).
double floor_path(double rate, const KrylovRouteControls& controls, double path) {
  if (controls.batch_floor_rate) rate = std::fmax(rate, controls.batch_floor_rate());
  return PrecisionFloor{controls.tolerance, rate, 0.0, path}.advised_path();
}

// How far the step a projection reaches may stray from the first one the
// route finds: the bisection settles each step to within 1/256 of the
// longest one the bound allows, and the tridiagonal matrix of a later
// projection (of the evolved state, whose spectral weights unitary evolution
// keeps) differs from the first only by rounding.
constexpr double kReachSpread = 1.0 / 64.0;
// The share of the first step's reach a budget the text names counts on:
// rounding gives the evolved state weight on levels the first one lacked,
// which later projections see, and paths at tight tolerances have been
// seen to take a quarter more substeps than the first step foretells.
constexpr double kAdvisedReach = 3.0 / 4.0;
// The Krylov dimensions a refusal tries beyond the default one, doubling:
// a projection that reaches no further than its first 60 half periods of
// phase (past them its error bound grows in proportion to the step) stops
// gaining long before this.
constexpr std::uint64_t kLargestTrialDimension = 1024;
// The largest space whose whole Krylov basis a refusal suggests (one exact
// projection, O(n^3) work and n^2 memory).
constexpr std::uint64_t kLargestWholeSpace = 4096;

// One projection's judgement of a step: its error bound against the share of
// the tolerance the step's length allows.
class StepJudge {
 public:
  StepJudge(const LanczosProjection& projection, std::uint64_t n, double nu, double per_length)
      : projection_(&projection),
        n_(n),
        nu_(nu),
        scale_(std::fmax(1.0, nu) * per_length),
        phase_floor_(projection, n) {
    // The operator's scale as this projection sees it, and the step below
    // which no phase worth evolving accumulates.
    operator_scale_ = projection.scale;
    for (const double theta : projection.ritz_values)
      operator_scale_ = std::fmax(operator_scale_, std::fabs(theta));
    floor_ = kNegligiblePhase / operator_scale_;
  }

  double bound(double step) const {
    return projected_exponential_error_bound(*projection_, n_, step) + nu_ * phase_floor_(step);
  }
  // The bound of a substep the route splits off a longer one: its rounding
  // counts too where it reaches 1/16 of the step's share (below that the
  // Krylov bound's own slack covers it, and steps are judged as before).
  // Steps to output times are not split off and count none: the caller
  // chose them.
  double split_bound(double step) const { return bound(step) + counted_rounding(step); }
  // A bound that is not a number reaches nothing.
  bool within(double e, double step) const { return e <= scale_ * std::fabs(step); }
  bool meets(double step) const { return within(split_bound(step), step); }
  // The rounding floor alone over a step, relative to the state.
  double phase_floor(double step) const { return phase_floor_(step); }
  double operator_scale() const noexcept { return operator_scale_; }
  double floor() const noexcept { return floor_; }
  // A projection of one state that is not invariant: its bound grows in
  // proportion to the step (the state turned by one phase misses the rest
  // of the evolution at the rate of its energy spread), so that no shorter
  // step meets a share of the tolerance that the whole step does not.
  bool single_state() const noexcept {
    return projection_->size() == 1 && n_ > 1 && !projection_->invariant();
  }
  // The number of Ritz pairs the projection holds.
  std::size_t size() const noexcept { return projection_->size(); }

  // The step towards a point `delta` away that the bound does not allow
  // (its bound `first_bound`): halved until the bound is met (or the step
  // reaches the floor), then lengthened again by bisection.
  double shortened_step(double delta, double first_bound) const {
    const double sign = delta > 0.0 ? 1.0 : -1.0;
    double h = std::fabs(delta);
    double h_bad = h;
    double e = first_bound + counted_rounding(delta);
    while (!(h <= floor_ || within(e, h))) {
      h_bad = h;
      h /= 2.0;
      e = split_bound(sign * h);
    }
    if (!(h > floor_ && h < h_bad)) return sign * h;
    double h_good = h;
    for (int probe = 0; probe < kBisectionProbes; ++probe) {
      const double middle = (h_bad + h_good) / 2.0;
      if (within(split_bound(sign * middle), middle)) {
        h_good = middle;
      } else {
        h_bad = middle;
      }
    }
    return sign * h_good;
  }

  // The longest step the route takes towards a point `distance` away: the
  // whole distance when the bound allows it.
  double reach(double distance) const {
    const double e = bound(distance);
    return within(e, distance) ? distance : std::fabs(shortened_step(distance, e));
  }

 private:
  const LanczosProjection* projection_;
  std::uint64_t n_;
  double nu_;
  double scale_;
  PhaseFloor phase_floor_;

  double counted_rounding(double step) const {
    const double rounding = nu_ * kSubstepRounding * kEpsilon;
    return rounding * kRoundingShare > scale_ * std::fabs(step) ? rounding : 0.0;
  }
  double operator_scale_ = 0.0;
  double floor_ = 0.0;
};

// The output times still to reach: times[first], ... from `now`.
struct PathAhead {
  std::span<const double> times;
  std::size_t first;
  double now;
};

// The length of the path still to go: from `now` through every output time
// from `first` on.
double remaining_path(const PathAhead& path) {
  const std::span<const double> times = path.times;
  double length = std::fabs(times[path.first] - path.now);
  for (std::size_t j = path.first + 1; j < times.size(); ++j) length += std::fabs(times[j] - times[j - 1]);
  return length;
}

// The projections that cover the path when each one reaches `reach`, as
// the route takes them: every output time within reach of one projection,
// else a step of `reach` towards the next one. A double, as it may exceed
// any integer.
double projections_to_cover(const PathAhead& path, double reach) {
  const std::span<const double> times = path.times;
  double count = 0.0;
  double now = path.now;
  std::size_t j = path.first;
  while (j < times.size()) {
    const double distance = std::fabs(times[j] - now);
    if (distance == 0.0) {
      ++j;
      continue;
    }
    if (!(distance <= reach)) {
      // Steps of `reach` until the time is within reach (at least one).
      const double steps = std::fmax(1.0, std::ceil(distance / reach) - 1.0);
      count += steps;
      const double left = std::fmax(0.0, distance - steps * reach);
      now = times[j] - std::copysign(left, times[j] - now);
    }
    std::size_t last = j;
    while (last + 1 < times.size() && std::fabs(times[last + 1] - now) <= reach) ++last;
    count += 1.0;
    now = times[last];
    j = last + 1;
  }
  return count;
}

// a + b rounded, its rounding error (exactly: a + b = sum + error) added
// to `low`.
double add_with_rounding(double a, double b, double& low) {
  const double sum = a + b;
  const double b_part = sum - a;
  low += (a - (sum - b_part)) + (b - b_part);
  return sum;
}

// A count as a text names it: exact below 1e15, else rounded up to two
// digits.
double count_as_named(double count) { return count < 1e15 ? count : round_up_decimal(count, 2); }

std::string count_text(double count) {
  return count < 1e15 ? std::to_string(static_cast<std::uint64_t>(count))
                      : format_shortest(count_as_named(count));
}

// Whether a budget of `count` projections can be asked for: max_substeps
// holds at most 2^64 - 1.
bool advisable_budget(double count) { return count_as_named(std::ceil(count)) < 0x1p64; }

// A Krylov dimension whose projections cover the whole path (from time 0)
// within the budget, and the projections it takes.
struct Suggestion {
  std::uint64_t dimension = 0;
  double projections = 0.0;
  // The tolerance its rounding floor needs, when above the present one.
  double tolerance = 0.0;
  // Where no tolerance meets that floor: the path length it allows.
  double path = 0.0;
};

// The tolerance, or else the path length, the rounding floor of a projection
// of rate `rate` needs (both 0 when the present ones meet it).
void add_floor_needs(Suggestion& s, double rate, const KrylovRouteControls& controls, double path) {
  const double needed = floor_tolerance(rate, controls, path);
  s.tolerance = std::fmax(needed, 0.0);
  if (needed < 0.0) s.path = floor_path(rate, controls, path);
}

// The dimension to suggest, judged by how far a projection of that length
// from `psi` reaches (unitary evolution keeps the tridiagonal matrix of
// every projection along the path, so one projection tells): the default
// dimension, then doublings up to kLargestTrialDimension, each judged from
// its recurrence's coefficients alone, then the whole space when it is small
// enough to hold and the rounding of its phases meets the tolerance. The
// first that fits the budget, else the one of fewest projections tried
// (none when none was tried).
Suggestion suggested_dimension(const LinearOperator& op, std::span<const Complex> psi, const PathAhead& whole,
                               const KrylovRouteControls& controls, double per_length,
                               const StepJudge& current) {
  const std::uint64_t n = psi.size();
  const double nu = vector_norm(psi);
  const double length = remaining_path(whole);
  const double budget = static_cast<double>(controls.max_substeps);
  Suggestion best;
  std::uint64_t candidate = std::min(kSuggestedDimension, n);
  if (candidate <= controls.dimension) candidate = 2 * std::max(controls.dimension, kSuggestedDimension);
  double largest_theta = current.operator_scale();
  // Whether a projection of more than one state has shown the spectrum
  // (one state's Ritz value may lie anywhere inside it).
  bool spectrum_seen = current.size() > 1;
  for (; candidate < n && candidate <= kLargestTrialDimension; candidate *= 2) {
    spectrum_seen = true;
    const LanczosProjection trial = lanczos_coefficients(op, psi, candidate);
    const StepJudge judge(trial, n, nu, per_length);
    largest_theta = std::fmax(largest_theta, judge.operator_scale());
    const double reach = judge.reach(length);
    // Steps cut short at the floor do not meet their bound: no budget helps.
    if (!judge.meets(reach)) continue;
    const double count = projections_to_cover(whole, reach * kAdvisedReach);
    if (count <= budget) return {candidate, count};
    if (!advisable_budget(count)) continue;
    if (best.dimension == 0 || count < best.projections) best = {candidate, count};
  }
  // The whole space: one exact projection, as long as the rounding of its
  // phases stays within the tolerance: told by twice the largest Ritz value
  // seen where a projection of more than one state has shown the spectrum,
  // else (in a space small enough to try) by its own projection, the one
  // the route would take, with the tolerance its floor needs named beside
  // it where none of the trials answers.
  std::uint64_t cells = 0;
  if (controls.dimension < n && n <= kLargestWholeSpace && holdable_product(n, n, sizeof(Complex), cells)) {
    if (spectrum_seen && nu * kPhaseSafety * kEpsilon * 2.0 * largest_theta <= std::fmax(1.0, nu) * per_length)
      return {n, 1.0};
    if (n <= kLargestTrialDimension) {
      const LanczosProjection whole_space = lanczos_projection(op, psi, n);
      if (StepJudge(whole_space, n, nu, per_length).meets(length)) return {n, 1.0};
      if (best.dimension == 0) {
        Suggestion whole{n, 1.0};
        add_floor_needs(whole, relative_floor_rate(whole_space, n, nu), controls, length);
        if (whole.tolerance > 0.0 || whole.path > 0.0) return whole;
      }
    }
  }
  return best;
}

// "raise krylov_dimension (now k, e.g. to K)", with the budget K needs when
// it exceeds the present one.
std::string dimension_advice(const KrylovRouteControls& controls, const Suggestion& s) {
  std::string text = "raise krylov_dimension (now " + std::to_string(controls.dimension);
  if (s.dimension == 0) return text + ")";
  text += ", e.g. to " + std::to_string(s.dimension);
  if (s.projections > static_cast<double>(controls.max_substeps))
    text += " with max_substeps at least " + count_text(std::ceil(s.projections));
  if (s.tolerance > 0.0) text += " with a tolerance of " + format_shortest(s.tolerance) + " or more";
  if (s.path > 0.0) text += " with the times shortened to a path of length " + format_shortest(s.path) + " or less";
  return text + ")";
}

// What answers a path that needs more projections than the budget allows:
// "raise krylov_dimension (now k, e.g. to K), or max_substeps to at least
// N", either part left out when there is no suggestion (`s`) or no budget
// that answers at this dimension (`enough` 0: its steps do not meet their
// bounds); empty when neither is known.
std::string budget_advice(const KrylovRouteControls& controls, double enough, const Suggestion& s) {
  const std::string substeps = "max_substeps to at least " + count_text(enough);
  const bool by_budget = enough > 0.0 && advisable_budget(enough);
  if (s.dimension == 0) return by_budget ? "raise " + substeps : std::string();
  std::string text = dimension_advice(controls, s);
  if (by_budget) text += ", or " + substeps;
  return text;
}

// The refusal of a path whose steps at this Krylov dimension would need
// more projections than the budget allows (`needed`, predicted from the
// step the projection reaches: unitary evolution keeps every later
// projection's tridiagonal matrix, so every later step is as long). The
// text names what answers (budget_advice) or a looser tolerance.
// Where no substep meets its bound (`enough` 0: the halving ended at the
// negligible phase), a count would only restate that floor: the text says
// so instead.
std::string substep_budget_remedy(const KrylovRouteControls& controls, double needed, double enough,
                                  const Suggestion& suggestion) {
  const std::string advice = budget_advice(controls, enough, suggestion);
  const std::string dimension = "at krylov_dimension " + std::to_string(controls.dimension);
  const std::string budget = "max_substeps (now " + std::to_string(controls.max_substeps) + ")";
  const std::string cause = enough > 0.0 ? dimension + " the path takes about " + count_text(needed) +
                                               " substeps, more than " + budget + " allows"
                                         : dimension + kNoSubstepMeets + ", so no " + budget +
                                               " covers the path";
  return cause + ": " + advice + (advice.empty() ? "" : ", or ") + "loosen the tolerance (now " +
         format_shortest(controls.tolerance) + ")";
}

// What a path (from time 0) needs besides a change of its tolerance or
// length that meets the rounding floor: at that tolerance the projection
// reaches so far per substep, and where that takes more substeps than the
// budget, the text goes on with what answers ("; so changed, ..."); empty
// when the budget suffices.
FloorFollowUp budget_after_floor(const LinearOperator& op, std::span<const Complex> psi, const PathAhead& whole,
                                 const KrylovRouteControls& controls, const LanczosProjection& projection) {
  const std::uint64_t n = psi.size();
  const double length = remaining_path(whole);
  const double per_length = controls.tolerance / length;
  const StepJudge judge(projection, n, vector_norm(psi), per_length);
  const double reach = judge.reach(length);
  const double needed = projections_to_cover(whole, reach);
  const double enough = projections_to_cover(whole, reach * kAdvisedReach);
  if (!(enough > static_cast<double>(controls.max_substeps))) return {};
  const bool meets = judge.meets(reach);
  const Suggestion suggestion = suggested_dimension(op, psi, whole, controls, per_length, judge);
  const std::string advice = budget_advice(controls, meets ? enough : 0.0, suggestion);
  if (advice.empty()) return {};
  FloorFollowUp follow_up{{}, suggestion.dimension, meets && advisable_budget(enough) ? enough : 0.0};
  if (!meets) {
    follow_up.text = "; so changed, at krylov_dimension " + std::to_string(controls.dimension) +
                     kNoSubstepMeets + ": also " + advice;
  } else {
    follow_up.text = "; so changed, the path takes about " + count_text(needed) + " substeps at krylov_dimension " +
                     std::to_string(controls.dimension) + ", more than max_substeps (now " +
                     std::to_string(controls.max_substeps) + ") allows: also " + advice;
  }
  return follow_up;
}

// The refusal of a projection of one state whose error, `rate` per unit of
// time relative to the state, exceeds the tolerance's share however short
// the step: a longer projection, or a tolerance above that rate over the
// path when that bounds anything.
std::string single_state_remedy(const KrylovRouteControls& controls, double rate, double path,
                                const Suggestion& suggestion) {
  std::string text =
      "at krylov_dimension 1 a projection holds only the state itself and turns it by one phase, which "
      "misses "
      "the evolution by about " +
      format_shortest(round_up_decimal(rate, 2)) +
      " per unit of time however short the substeps (1.25 times the state's energy spread), more than the "
      "tolerance (now " +
      format_shortest(controls.tolerance) + ") allows over this path of length " + format_shortest(path) +
      ": " + dimension_advice(controls, suggestion);
  const double loose = round_up_decimal(2.0 * rate * path, 1);
  if (loose < 0.05 && loose > controls.tolerance) text += ", or loosen the tolerance to " + format_shortest(loose) + " or more";
  return text;
}

}  // namespace

namespace {

// Entries of H psi (psi of order one) beyond this make the squares in the
// recurrence's norms overflow.
constexpr double kOverflowingScale = 0x1p450;
// A projection's refusal (the recurrence's norms not finite), which the
// route passes on for its operator's scale to be judged.
struct OverflowingScale {
  TalvoError error;
};

std::vector<std::vector<Complex>> route(const LinearOperator& op, std::span<const Complex> column,
                                        std::span<const double> times, const KrylovRouteControls& controls,
                                        std::uint64_t* projections);

}  // namespace

namespace {

std::vector<std::vector<Complex>> scaled_route(const LinearOperator& op, std::span<const Complex> column,
                                               std::span<const double> times, const KrylovRouteControls& controls,
                                               std::uint64_t* projections) {
  try {
    return route(op, column, times, controls, projections);
  } catch (const OverflowingScale& refused) {
    // An operator whose scale overflows the squares of the recurrence's
    // norms: evolved again as H / 2^e over the times 2^e t (the same
    // exponentials).
    std::vector<Complex> psi(column.begin(), column.end());
    scale_by_power_of_two(psi, -order_one_scaling_exponent(psi));
    std::vector<Complex> image(psi.size());
    op.apply(psi, image);
    double largest = 0.0;
    for (const Complex& z : image) largest = std::fmax(largest, std::fmax(std::fabs(z.real()), std::fabs(z.imag())));
    // Entries of H psi are finite (the operator's are), or there is no
    // scale to divide by. The scale is the operator's as the state sees it, ||H psi|| / ||psi||,
    // whatever the state's norm: the scaled path, and the text that quotes
    // it, are the same for every multiple of the state.
    const double seen_scale = scaled_norm(image) / scaled_norm(psi);
    const int exponent = std::isfinite(seen_scale) && seen_scale > 0.0 ? std::max(std::ilogb(seen_scale), 0) : 0;
    std::vector<double> scaled_times(times.begin(), times.end());
    for (double& t : scaled_times) t = std::ldexp(t, exponent);
    if (!(largest > kOverflowingScale) || !finite_state(column) ||
        !std::all_of(scaled_times.begin(), scaled_times.end(), [](double t) { return std::isfinite(t); }))
      throw refused.error;
    KrylovRouteControls scaled = controls;
    scaled.batch_floor_rate = {};
    scaled.batch_follow_up = {};
    scaled.judge_scale = false;
    try {
      return route(PowerOfTwoScaled(op, -exponent), column, scaled_times, scaled, projections);
    } catch (const TalvoError& refusal) {
      // Its advice holds for the path as given: tolerances, dimensions and
      // budgets are the same, lengths and scales are those of the scaled
      // path, as the text says.
      if (refusal.kind() != ErrorKind::NotConverged) throw;
      const std::string& text = refusal.message();
      const std::size_t residual = text.find("residual=");
      const std::size_t cut = residual == std::string::npos ? residual : text.find("; ", residual);
      throw TalvoError::not_converged(0, std::fabs(times.back()))
          .with_remedy("evolved as H / 2^" + std::to_string(exponent) + " over the times 2^" +
                       std::to_string(exponent) + " t (the operator's scale, about " +
                       format_shortest(round_up_decimal(seen_scale, 2)) +
                       ", overflows the squares of the recurrence's norms), the path is refused" +
                       (cut == std::string::npos ? std::string() : ": " + text.substr(cut + 2)));
    }
  }
}

}  // namespace

std::vector<std::vector<Complex>> krylov_trajectory(const LinearOperator& op, std::span<const Complex> column,
                                                    std::span<const double> times,
                                                    const KrylovRouteControls& controls,
                                                    std::uint64_t* projections) {
  const std::optional<double> constant = removable_constant(op, column, times);
  if (!constant) return scaled_route(op, column, times, controls, projections);
  std::vector<std::vector<Complex>> states =
      scaled_route(ConstantRemoved(op, *constant), column, times, controls, projections);
  for (std::size_t j = 0; j < states.size(); ++j) {
    const Complex turn = exact_phase(*constant, times[j]);
    for (Complex& z : states[j]) z *= turn;
  }
  return states;
}

namespace {

std::vector<std::vector<Complex>> route(const LinearOperator& op, std::span<const Complex> column,
                                        std::span<const double> times, const KrylovRouteControls& controls,
                                        std::uint64_t* projections) {
  const std::uint64_t n = column.size();
  std::vector<std::vector<Complex>> states;
  states.reserve(times.size());
  std::vector<Complex> psi(column.begin(), column.end());
  // Evolution is linear: a column too large for its squared norm, or too
  // small for its norm to count as nonzero, is evolved scaled by a power of
  // two (exactly) to order one and scaled back at the end.
  const int exponent = order_one_scaling_exponent(psi);
  scale_by_power_of_two(psi, -exponent);
  // A finite column has finite states at every output time, or none at all.
  const bool finite_input = finite_state(column);
  auto checked = [&](std::vector<Complex> state, double time) {
    if (finite_input && !finite_state(state)) throw non_finite_evolution(time);
    return state;
  };
  // The states scaled back to the column's norm.
  auto scaled_back = [&]() {
    for (std::size_t j = 0; j < states.size(); ++j) {
      scale_by_power_of_two(states[j], exponent);
      if (exponent != 0 && finite_input && !finite_state(states[j])) throw non_finite_evolution(times[j]);
    }
    return std::move(states);
  };
  // An eigenvector on one basis vector turns by its exact phase, which no
  // projection matches at long times (its Ritz value is a rounded Rayleigh
  // quotient): answered within a few eps at any time.
  const std::optional<double> d = finite_input ? basis_eigenvalue(op, psi) : std::nullopt;
  if (d && !finite_phases(*d, times)) {
    // Its phase d t overflows: the times whose phases are finite answer.
    double path = times.empty() ? 0.0 : std::fabs(times[0]);
    for (std::size_t j = 1; j < times.size(); ++j) path += std::fabs(times[j] - times[j - 1]);
    const double shorter = length_rounded_down(std::numeric_limits<double>::max() / std::fabs(*d));
    std::string text = "the start is an eigenvector on one basis vector, turning by the phase d t (d = " +
                       format_shortest(*d) + "), which overflows at these times; shorten the times";
    if (shorter > 0.0) text += " to a path of length " + format_shortest(shorter) + " or less";
    throw TalvoError::not_converged(0, path).with_remedy(text);
  }
  if (d) {
    if (projections != nullptr) ++*projections;
    for (const double t : times) {
      const Complex turn = exact_phase(*d, t);
      std::vector<Complex> state(psi);
      for (Complex& z : state) z *= turn;
      states.push_back(std::move(state));
    }
    return scaled_back();
  }
  // The length of the path from 0 through every output time, and from each
  // output time on (ahead[j], from times[j] through the last).
  std::vector<double> ahead(times.size(), 0.0);
  for (std::size_t j = times.size(); j-- > 1;) ahead[j - 1] = ahead[j] + std::fabs(times[j] - times[j - 1]);
  const double path = times.empty() ? 0.0 : std::fabs(times[0]) + ahead[0];
  // The tolerance is shared along the path in proportion to length, at every
  // time scale: an operator s H over the times t / s meets it the same way.
  const double per_length = controls.tolerance / path;
  const PathAhead whole{times, 0, 0.0};
  // The time the state has reached is now + now_low exactly: the sum of
  // the steps it was evolved by, kept in two parts (the rounding of each
  // addition in now_low), as a path of many substeps would otherwise drift
  // from its output times by the rounding of every addition.
  double now = 0.0;
  double now_low = 0.0;
  std::uint64_t substeps = 0;
  // The longest shortened step taken so far.
  double longest_taken = 0.0;
  bool counted_ahead = false;
  std::size_t i = 0;
  while (i < times.size()) {
    const double delta = (times[i] - now) - now_low;
    // Only an output time the state already sits on is reached without a
    // projection; however short a nonzero step, its phase is evolved.
    if (delta == 0.0) {
      states.push_back(psi);
      now = times[i];
      now_low = 0.0;
      ++i;
      continue;
    }
    if (substeps >= controls.max_substeps) {
      // The budget ran out on output times that each projection reached:
      // one more projection (of its coefficients) tells how far they reach.
      TalvoError spent = TalvoError::not_converged(controls.max_substeps, std::fabs(delta));
      if (!finite(delta)) throw spent;
      const LanczosProjection projection = lanczos_coefficients(op, psi, controls.dimension);
      const StepJudge judge(projection, n, vector_norm(psi), per_length);
      const PathAhead rest{times, i, now};
      const double reach = judge.reach(remaining_path(rest));
      const double enough = judge.meets(reach) ? static_cast<double>(substeps) +
                                                     projections_to_cover(rest, reach * kAdvisedReach)
                                               : 0.0;
      throw spent.with_remedy(
          substep_budget_remedy(controls, static_cast<double>(substeps) + projections_to_cover(rest, reach),
                                enough, suggested_dimension(op, psi, whole, controls, per_length, judge)));
    }
    // A distance that overflowed cannot be stepped through.
    if (!finite(delta)) throw TalvoError::not_converged(substeps, std::numeric_limits<double>::infinity());

    const LanczosProjection projection = [&] {
      try {
        return lanczos_projection(op, psi, controls.dimension);
      } catch (const TalvoError& error) {
        if (controls.judge_scale && error.kind() == ErrorKind::NotConverged) throw OverflowingScale{error};
        throw;
      }
    }();
    if (projections != nullptr) ++*projections;
    const double nu = vector_norm(psi);
    const StepJudge judge(projection, n, nu, per_length);
    // A projection of one state that misses the next output time misses it
    // by as much per unit of time at any shorter step (and the rounding of
    // its one phase says nothing of the operator's scale): refused now,
    // naming the rate, a longer projection and the tolerance that rate
    // meets.
    // A step to an output time counts no substep rounding (the caller
    // chose it), as where the route takes it below.
    if (judge.single_state() && !judge.within(judge.bound(delta), delta)) {
      const double rate = judge.bound(delta) / (std::fmax(1.0, nu) * std::fabs(delta));
      // Where no dimension tried fits, the default one, whose refusal (if
      // any) names what else the path needs.
      Suggestion longer = suggested_dimension(op, psi, whole, controls, per_length, judge);
      if (longer.dimension == 0) {
        // Its rounding floor too: the dimension named answers with the
        // tolerance named beside it.
        longer.dimension = std::min(kSuggestedDimension, n);
        add_floor_needs(longer, relative_floor_rate(lanczos_coefficients(op, psi, longer.dimension), n, nu),
                        controls, path);
      }
      throw TalvoError::not_converged(substeps, remaining_path({times, i, now}))
          .with_remedy(single_state_remedy(controls, rate, path, longer));
    }

    // Where the floor alone exceeds the step's share of the tolerance, no
    // projection and no shorter step meets it: refused at once, naming the
    // steps taken, the distance still to go and the tolerance the path
    // allows.
    if (!judge.within(nu * judge.phase_floor(delta), delta)) {
      // Ratios first: |delta| * max(1, nu) may overflow near 1e308.
      // The batch's other columns count too: the tolerance named meets
      // every one's floor.
      const double own_rate = nu / std::fmax(1.0, nu) * (judge.phase_floor(delta) / std::fabs(delta));
      const double rate = controls.batch_floor_rate ? std::fmax(own_rate, controls.batch_floor_rate()) : own_rate;
      const PrecisionFloor floor{controls.tolerance, rate, 0.0, path};
      // The change the text advises, and what the budget needs with it.
      // A batch's other columns count too: the follow-up named is the one
      // its most demanding column needs.
      FloorFollowUp then;
      KrylovRouteControls advised = controls;
      double target[1] = {0.0};
      std::span<const double> advised_times;
      if (floor.bounded()) {
        advised.tolerance = floor.advised_tolerance();
        advised_times = times;
      } else if (const double shorter = floor.advised_path(); shorter > 0.0) {
        target[0] = std::copysign(shorter, times.back() != 0.0 ? times.back() : times.front());
        advised_times = target;
      }
      if (!advised_times.empty()) {
        then = budget_after_floor(op, psi, {advised_times, 0, 0.0}, advised, projection);
        if (controls.batch_follow_up) {
          FloorFollowUp other = controls.batch_follow_up(advised, advised_times);
          if (other.exceeds(then)) then = std::move(other);
        }
      }
      // The scale a batch's other column turns at, where its floor is the
      // one named.
      const double named_scale = rate > own_rate
                                     ? std::fmax(judge.operator_scale(), rate / (kPhaseSafety * kEpsilon))
                                     : judge.operator_scale();
      throw TalvoError::not_converged(substeps, remaining_path({times, i, now}))
          .with_remedy(precision_floor_remedy(
              floor,
              "phases carry rounding of about 4 * 2^-52 * ||H|| per unit of time (||H|| ~ " +
                  format_shortest(round_up_decimal(named_scale, 2)) + ")",
              then.text));
    }

    // Every output time the projection reaches within the budget.
    std::size_t kept = 0;
    double first_bound = 0.0;
    for (std::size_t j = i; j < times.size(); ++j) {
      const double step = (times[j] - now) - now_low;
      const double e = judge.bound(step);
      if (j == i) first_bound = e;
      if (!judge.within(e, step)) break;
      states.push_back(checked(projected_exponential_action(projection, n, step), times[j]));
      ++kept;
    }
    if (kept > 0) {
      psi = states.back();
      i += kept;
      now = times[i - 1];
      now_low = 0.0;
      ++substeps;
      continue;
    }

    // Not even the next output time is in reach: halve the step until the
    // bound is met (or the step reaches the floor), then lengthen it again.
    const double step = judge.shortened_step(delta, first_bound);
    psi = checked(projected_exponential_action(projection, n, step), times[i]);
    now = add_with_rounding(now, step, now_low);
    ++substeps;
    longest_taken = std::fmax(longest_taken, std::fabs(step));

    // Unitary evolution keeps the spectral weights of psi, and with them the
    // tridiagonal matrix of every later projection: no later step reaches
    // further than the longest one taken, beyond the spread of the bisection
    // and of rounding (kReachSpread); a single step may fall short of it by
    // more. A path that needs more projections than the
    // budget has left is refused now, with the error the spent budget would
    // give, rather than after the budget has been spent.
    const double remaining = std::fabs(times[i] - now);
    const double left =
        static_cast<double>(controls.max_substeps - std::min(substeps, controls.max_substeps));
    const double longest = longest_taken / (1.0 - kReachSpread);
    // The projections still needed are at least the path still to go over
    // the longest step; after the first shortened step also counted output
    // time by output time (once: it reads every time still ahead).
    double fewest = std::ceil((remaining + ahead[i]) / longest);
    if (!counted_ahead && fewest <= left) {
      counted_ahead = true;
      fewest = projections_to_cover({times, i, now}, longest);
    }
    if (remaining > judge.floor() && fewest > left) {
      // The count is of the substeps taken; the text goes on with the
      // number this dimension would need, a prediction, not a count, and a
      // budget that covers it (when the step meets its bound).
      const PathAhead rest{times, i, now};
      const double taken = static_cast<double>(substeps);
      const double needed = taken + projections_to_cover(rest, longest_taken);
      const double enough = judge.meets(longest_taken)
                                ? taken + projections_to_cover(rest, longest_taken * kAdvisedReach)
                                : 0.0;
      throw TalvoError::not_converged(substeps, remaining)
          .with_remedy(substep_budget_remedy(
              controls, needed, enough, suggested_dimension(op, psi, whole, controls, per_length, judge)));
    }
  }
  return scaled_back();
}

}  // namespace

double krylov_floor_rate(const LinearOperator& op, std::span<const Complex> column, std::uint64_t dimension,
                         std::span<const double> times) {
  // The rate of the operator the route evolves.
  if (const std::optional<double> constant = removable_constant(op, column, times))
    return krylov_floor_rate(ConstantRemoved(op, *constant), column, dimension, {});
  std::vector<Complex> psi(column.begin(), column.end());
  scale_by_power_of_two(psi, -order_one_scaling_exponent(psi));
  if (finite_state(column) && basis_eigenvalue(op, psi)) return 0.0;
  return relative_floor_rate(lanczos_coefficients(op, psi, dimension), psi.size(), vector_norm(psi));
}

}  // namespace talvo::solve

namespace talvo::solve {

FloorFollowUp krylov_floor_follow_up(const LinearOperator& op, std::span<const Complex> column,
                                     std::span<const double> times, const KrylovRouteControls& advised) {
  if (times.empty() || !finite_state(column)) return {};
  if (const std::optional<double> constant = removable_constant(op, column, times))
    return krylov_floor_follow_up(ConstantRemoved(op, *constant), column, times, advised);
  std::vector<Complex> psi(column.begin(), column.end());
  scale_by_power_of_two(psi, -order_one_scaling_exponent(psi));
  if (vector_norm(psi) == 0.0 || basis_eigenvalue(op, psi)) return {};
  return budget_after_floor(op, psi, {times, 0, 0.0}, advised, lanczos_projection(op, psi, advised.dimension));
}

}  // namespace talvo::solve
