/*
 * Checks the evolution of states in time by evolve_batch, expm_action and krylov_trajectory
 * against a reference propagator built from a dense spectral decomposition. Two routes are
 * compared: the default Krylov route applies exp(-i t H) and needs a Hermitian H, while the Taylor
 * route, chosen by a last argument of false to evolution_controls, applies exp(t A) to the
 * operator exactly as given. Several tests share one ten-site Heisenberg ring, built on first use
 * and then kept unchanged. The error tests pass inputs that are wrong in two ways at once, so the
 * message that appears shows which check runs first.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <map>
#include <memory>
#include <vector>

#include "../../bench/counting_operator.hpp"
#include "backend/dense_backend.hpp"
#include "dynamics/evolve_batch.hpp"
#include "dynamics/expm_action.hpp"
#include "dynamics/krylov_route.hpp"
#include "evolution_controls.hpp"
#include "operator/operator.hpp"
#include "solve/krylov_kernels.hpp"
#include "solve/spin_chain_operator.hpp"
#include "test_support.hpp"

namespace talvo::solve {
namespace {

using talvo::testing::expect_error;

// Equals cos(1) - i sin(1), the phase that a 1x1 operator gains on the Krylov route when its entry
// times t is 1.
const Complex kExpMinusI(0.5403023058681398, -0.8414709848078965);

using talvo::testing::evolution_controls;

// exp(-i t H) psi from the dense spectral decomposition (each propagator
// computed once per operator and time).
std::vector<Complex> exact(const Operator& h, const std::vector<Complex>& psi, double t) {
  // The key holds the operator's address, not its contents, so an operator passed here must stay
  // unchanged at that address for as long as its propagators are looked up. The ring is static;
  // the hopping chain is used within a single test.
  static std::map<std::pair<const Operator*, double>, std::vector<Complex>> propagators;
  const std::uint64_t n = h.rows();
  // The lookup comes first because the arguments of emplace are evaluated before the map sees the
  // key, which would repeat the decomposition on each call.
  auto found = propagators.find({&h, t});
  if (found == propagators.end()) {
    found = propagators
                .emplace(std::pair{&h, t}, backend::spectral_exponential(h.to_dense(), n, Complex(0.0, -t)))
                .first;
  }
  const std::vector<Complex>& u = found->second;
  std::vector<Complex> out(n);
  for (std::uint64_t r = 0; r < n; ++r) {
    // The propagator is stored row by row, so entry (r, c) sits at r * n + c; out starts at zero.
    for (std::uint64_t c = 0; c < n; ++c) out[r] += u[r * n + c] * psi[c];
  }
  return out;
}

// Largest difference of a single entry, not a 2-norm. The loop runs over a, so b must be at least
// as long.
double distance(const std::vector<Complex>& a, const std::vector<Complex>& b) {
  double worst = 0.0;
  for (std::size_t i = 0; i < a.size(); ++i) worst = std::max(worst, std::abs(a[i] - b[i]));
  return worst;
}

struct Ring {
  Operator h;
  std::vector<Complex> neel;
};

const Ring& ring10() {
  static const Ring ring = [] {
    // Five of ten sites are occupied, which leaves C(10, 5) = 252 states.
    const SpinBasis1D basis = SpinBasisBuilder(10, 1).magnetization(5).build();
    Ring r{talvo::testing::chain_operator(basis, talvo::testing::heisenberg_ring(10), MatrixFormat::Csr), {}};
    PackedState neel = 0;
    // Sets bits 0, 2, 4, 6 and 8, the pattern 341. Its five set bits place it in the sector chosen
    // above, so the basis lookup below has an index to return.
    for (int i = 0; i < 10; i += 2) neel |= PackedState(1) << i;
    r.neel.assign(basis.len(), Complex(0.0, 0.0));
    r.neel[basis.find(neel).value()] = 1.0;
    return r;
  }();
  return ring;
}

Operator open_hopping_chain(std::uint64_t n) {
  std::vector<Triplet> entries;
  // Written as i + 1 < n so that n = 0 gives no entries instead of wrapping the unsigned n - 1.
  // Each bond is entered in both directions, which makes the matrix symmetric, with eigenvalues
  // strictly between -2 and 2.
  for (std::uint64_t i = 0; i + 1 < n; ++i) {
    entries.push_back({i, i + 1, {1.0, 0.0}});
    entries.push_back({i + 1, i, {1.0, 0.0}});
  }
  return Operator::from_triplets(n, n, std::move(entries), MatrixFormat::Csr);
}

TEST(EvolveBatch, HeisenbergRingFollowsTheSpectralPropagator) {
  const Ring& ring = ring10();
  ASSERT_EQ(ring.h.rows(), 252u);
  const std::vector<double> times{0.5, 1.0, 2.0, 5.0};
  const std::vector<std::vector<Complex>> batch{ring.neel};
  // Runs once with far fewer vectors than states and once with as many vectors as the space has
  // dimensions.
  for (const std::uint64_t dimension : {16u, 252u}) {
    const StateBatchTrajectory out =
        evolve_batch(ring.h, batch, evolution_controls(times, dimension, 1e-10, 10000));
    EXPECT_EQ(out.times, times);
    ASSERT_EQ(out.states.size(), 4u);
    for (std::size_t i = 0; i < times.size(); ++i) {
      ASSERT_EQ(out.states[i].size(), 1u);
      EXPECT_LT(distance(out.states[i][0], exact(ring.h, ring.neel, times[i])), 1e-8) << times[i];
      // Tighter than the distance bound because a truncated Krylov step still exponentiates a
      // Hermitian projection: it may miss the exact state by more than rounding, yet it keeps the
      // norm.
      EXPECT_NEAR(vector_norm(out.states[i][0]), 1.0, 1e-13);
    }
    std::uint64_t projections = 0;
    krylov_trajectory(ring.h, ring.neel, times, {dimension, 1e-10 / 4, 10000, {}, {}}, &projections);
    // With 252 vectors the Krylov space can take in everything H reaches from the start, so one
    // projection serves all four times. With 16 vectors the run has to project again before t = 5.
    if (dimension == 252) {
      EXPECT_EQ(projections, 1u);
    } else {
      EXPECT_GT(projections, 1u);
    }
  }
}

TEST(EvolveBatch, TaylorRouteOnMinusIHMatchesKrylovRoute) {
  const Ring& ring = ring10();
  // The Taylor route adds no factor of its own, so -i has to be part of the operator for both
  // routes to compute the same evolution.
  const Operator generator = ring.h.scaled({0.0, -1.0});
  std::vector<Complex> mixed = ring.neel;
  // Gives the second column an imaginary amplitude and a norm other than 1, so the routes must
  // agree on more than a real unit vector.
  mixed[3] = {0.0, 0.5};
  const std::vector<std::vector<Complex>> batch{ring.neel, mixed};
  // The grid may start below zero; the states are given at t = 0, so the first time runs
  // backwards.
  const std::vector<double> times{-0.5, 0.0, 1.0, 2.5};
  const StateBatchTrajectory taylor =
      evolve_batch(generator, batch, evolution_controls(times, 55, 1e-12, 10000, false));
  const StateBatchTrajectory krylov =
      evolve_batch(ring.h, batch, evolution_controls(times, 24, 1e-12, 10000));
  for (std::size_t i = 0; i < times.size(); ++i) {
    for (std::size_t c = 0; c < 2; ++c) EXPECT_LT(distance(taylor.states[i][c], krylov.states[i][c]), 1e-9);
  }
}

TEST(EvolveBatch, SmallCases) {
  // With the entry 1 and t = 1 the Taylor route gives e and the Krylov route exp(-i). The 8 Krylov
  // vectors asked for exceed the single state there is.
  const Operator one = Operator::from_dense(1, 1, {{1.0, 0.0}});
  const std::vector<std::vector<Complex>> unit{{{1.0, 0.0}}};
  const StateBatchTrajectory taylor =
      evolve_batch(one, unit, evolution_controls({1.0}, 8, 1e-12, 100, false));
  EXPECT_NEAR(std::abs(taylor.states[0][0][0] - std::exp(1.0)), 0.0, 1e-15);
  const StateBatchTrajectory krylov = evolve_batch(one, unit, evolution_controls({1.0}, 8, 1e-12, 100));
  EXPECT_NEAR(std::abs(krylov.states[0][0][0] - kExpMinusI), 0.0, 1e-15);

  const Ring& ring = ring10();
  const std::vector<Complex> zero(ring.h.rows());
  const std::vector<std::vector<Complex>> both{ring.neel, zero};
  struct Case {
    std::vector<double> times;
    std::uint64_t max_substeps;
  };
  // The cases are a grid of zero alone with a budget of one substep, a repeated time, and a grid
  // that passes from negative to positive times without containing 0.
  for (const Case& k : {Case{{0.0}, 1}, Case{{0.0, 0.0, 1.0}, 10000}, Case{{-1.0, 1.0}, 10000}}) {
    const StateBatchTrajectory out =
        evolve_batch(ring.h, both, evolution_controls(k.times, 12, 1e-10, k.max_substeps));
    ASSERT_EQ(out.states.size(), k.times.size());
    for (std::size_t i = 0; i < k.times.size(); ++i) {
      ASSERT_EQ(out.states[i].size(), 2u);
      if (k.times[i] == 0.0) {
        // Exact equality: at t = 0 the start state must come back without rounding, at each repeat
        // of that time.
        EXPECT_EQ(out.states[i][0], ring.neel);
      }
      EXPECT_LT(distance(out.states[i][0], exact(ring.h, ring.neel, k.times[i])), 1e-8);
      EXPECT_EQ(out.states[i][1], zero);
    }
  }
  // The zero column reaches the whole grid with one (empty) projection.
  std::uint64_t projections = 0;
  krylov_trajectory(ring.h, zero, std::vector<double>{1.0, 2.0, 50.0}, {4, 1e-10, 1, {}, {}}, &projections);
  EXPECT_EQ(projections, 1u);

  // One projection of 4 vectors cannot reach t = 5.
  try {
    evolve_batch(ring.h, both, evolution_controls({5.0}, 4, 1e-10, 1));
    ADD_FAILURE();
  } catch (const TalvoError& e) {
    EXPECT_EQ(e.kind(), ErrorKind::NotConverged);
    // The iteration count equals the budget of one substep, which is used up before t = 5 is
    // reached.
    EXPECT_EQ(e.iterations(), 1u);
    EXPECT_GT(e.residual(), 0.0);
    EXPECT_LT(e.residual(), 5.0);
  }
}

TEST(EvolveBatch, ErrorsComeInOrder) {
  const Ring& ring = ring10();
  const EvolutionOptions good = evolution_controls({1.0}, 8, 1e-10, 100);
  const EvolutionOptions bad = evolution_controls({1.0}, 0, 1e-10, 100);
  const std::vector<std::vector<Complex>> wrong{std::vector<Complex>(3)};
  // The controls are bad here as well, so this message shows that the empty batch is noticed
  // first.
  expect_error([&] { evolve_batch(ring.h, {}, bad); }, ErrorKind::InvalidOptions,
               "invalid options: a state batch must contain at least one column");
  // Both the controls and the column length are wrong; the controls are reported first.
  expect_error([&] { evolve_batch(ring.h, wrong, bad); }, ErrorKind::InvalidOptions,
               "invalid options: evolution controls must be positive: krylov_dimension is 0");
  expect_error([&] { evolve_batch(ring.h, wrong, good); }, ErrorKind::DimensionMismatch,
               "dimension mismatch: evolution operator and initial state do not match: needs state length " +
                   std::to_string(ring.h.rows()) + ", got 3");
  // The second column is checked only once the first has been evolved: a
  // first column that cannot be evolved reports its own error.
  const std::vector<std::vector<Complex>> second_wrong{ring.neel, std::vector<Complex>(3)};
  expect_error([&] { evolve_batch(ring.h, second_wrong, good); }, ErrorKind::DimensionMismatch,
               "dimension mismatch: evolution operator and initial state do not match: needs state length " +
                   std::to_string(ring.h.rows()) + ", got 3 (vector 1)");
  expect_error([&] { evolve_batch(ring.h, second_wrong, evolution_controls({5.0}, 4, 1e-10, 1)); },
               ErrorKind::NotConverged);
  // A real non-symmetric operator is refused on the Krylov route only.
  const Operator skew = Operator::from_dense(2, 2, {{0, 0}, {1, 0}, {0, 0}, {0, 0}});
  const std::vector<std::vector<Complex>> pair{{{1, 0}, {1, 0}}};
  expect_error([&] { evolve_batch(skew, pair, evolution_controls({1.0}, 2, 1e-10, 100)); },
               ErrorKind::NotHermitian);
  // The length is checked before the symmetry: a state of length 3 on this operator reports the
  // mismatch, not NotHermitian.
  expect_error(
      [&] { evolve_batch(skew, {{std::vector<Complex>(3)}}, evolution_controls({1.0}, 2, 1e-10, 100)); },
      ErrorKind::DimensionMismatch);
  const StateBatchTrajectory taylor =
      evolve_batch(skew, pair, evolution_controls({1.0}, 8, 1e-12, 100, false));
  EXPECT_NEAR(std::abs(taylor.states[0][0][0] - Complex(2.0, 0.0)), 0.0, 1e-14);
}

TEST(EvolveBatch, RefusesTrajectoriesThatCannotBeHeld) {
  const Operator one = Operator::from_dense(1, 1, {{1.0, 0.0}});
  // 2^20 columns at 2^20 times ask for 2^40 = 1099511627776 states, the count named in the
  // message, although the input itself is small.
  const std::vector<std::vector<Complex>> columns(std::size_t{1} << 20, std::vector<Complex>{{1.0, 0.0}});
  EvolutionOptions o = evolution_controls(std::vector<double>(std::size_t{1} << 20, 0.0), 4, 1e-10, 10);
  expect_error([&] { evolve_batch(one, columns, o); }, ErrorKind::InvalidOptions,
               "invalid options: a trajectory of 1099511627776 states of length 1 cannot be held");
}

TEST(EvolutionOptions, Validation) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const std::string grid = "invalid options: times must be a nonempty finite nondecreasing grid";
  const std::string positive = "invalid options: evolution controls must be positive";
  struct Case {
    EvolutionOptions options;
    std::string error;  // empty: valid
  };
  // An empty or unordered grid is reported before bad controls, even when both are present. The
  // controls message lists all bad values together and says max_degree instead of krylov_dimension
  // on the Taylor route. The smallest positive double passes as a tolerance, while 0, -0, inf and
  // nan do not.
  const std::vector<Case> cases{
      {evolution_controls({0.0}, 1, 1e-10, 1), ""},
      {evolution_controls({1.0, 1.0}, 1, 1e-10, 1), ""},
      {evolution_controls({-3.0, -1.0, 4.0}, 1, 1e-10, 1), ""},
      {evolution_controls({1.0}, 1, 5e-324, 1), ""},
      {evolution_controls({1.0}, 1, 1e-10, 1, false), ""},
      {evolution_controls({}, 1, 1e-10, 1), grid},
      {evolution_controls({2.0, 1.0}, 1, 1e-10, 1), grid},
      {evolution_controls({nan}, 1, 1e-10, 1), grid},
      {evolution_controls({3.0, inf, 1.0}, 1, 1e-10, 1), grid},
      {evolution_controls({}, 0, 1e-10, 1), grid},
      {evolution_controls({1.0}, 0, 1e-10, 1), positive + ": krylov_dimension is 0"},
      {evolution_controls({1.0}, 1, 1e-10, 0), positive + ": max_substeps is 0"},
      {evolution_controls({1.0}, 1, -0.0, 1), positive + ": tolerance is -0"},
      {evolution_controls({1.0}, 1, 0.0, 1), positive + ": tolerance is 0"},
      {evolution_controls({1.0}, 1, -1e-10, 1), positive + ": tolerance is -1e-10"},
      {evolution_controls({1.0}, 1, inf, 1), positive + ": tolerance is inf"},
      {evolution_controls({1.0}, 1, nan, 1), positive + ": tolerance is nan"},
      {evolution_controls({1.0}, 0, -1.0, 0, false),
       positive + ": max_degree is 0, tolerance is -1, max_substeps is 0"},
  };
  for (const Case& k : cases) {
    if (k.error.empty()) {
      EXPECT_NO_THROW(k.options.validate());
    } else {
      expect_error([&] { k.options.validate(); }, ErrorKind::InvalidOptions, k.error);
    }
  }
}

TEST(ExpmAction, RoutesAndEdgeCases) {
  const Operator two = Operator::from_dense(1, 1, {{2.0, 0.0}});
  const std::vector<Complex> unit{{1.0, 0.0}};
  // The time is the last argument, so the grid in the options may stay empty here, although
  // validate() refuses an empty one. The entry 2 times 0.5 gives the phase 1.
  EXPECT_NEAR(std::abs(expm_action(two, unit, evolution_controls({}, 64, 1e-12, 10000), 0.5)[0] - kExpMinusI),
              0.0, 1e-15);
  EXPECT_NEAR(std::abs(expm_action(two, unit, evolution_controls({}, 64, 1e-12, 10000, false), 0.5)[0] -
                       Complex(std::exp(1.0), 0.0)),
              0.0, 1e-15);

  // t = 0 returns the state without applying the operator.
  const Ring& ring = ring10();
  const bench::CountingOperator counting(ring.h);
  for (const std::vector<Complex>& psi : {ring.neel, std::vector<Complex>(252)}) {
    EXPECT_EQ(expm_action(counting, psi, evolution_controls({}, 64, 1e-12, 10000), 0.0), psi);
  }
  EXPECT_EQ(counting.applications.load(), 0u);
  EXPECT_EQ(expm_action(ring.h, std::vector<Complex>(252), evolution_controls({}, 64, 1e-12, 10000), 3.0),
            std::vector<Complex>(252));

  // A single imaginary entry above the diagonal: its conjugate is missing below, so the matrix is
  // not Hermitian.
  const Operator i_entry = Operator::from_dense(2, 2, {{0, 0}, {0, 1}, {0, 0}, {0, 0}});
  expect_error(
      [&] {
        expm_action(i_entry, {{{1, 0}, {1, 0}}}, evolution_controls({}, 64, 1e-12, 10000), 1.0);
      },
      ErrorKind::NotHermitian);
  const std::string mismatch = "dimension mismatch: evolution requires a square operator matching the state";
  const Operator three = Operator::from_dense(3, 3, std::vector<Complex>(9));
  // The state length matches the four columns of this operator, so only the missing squareness can
  // cause the refusal.
  const Operator wide = Operator::from_dense(3, 4, std::vector<Complex>(12));
  expect_error(
      [&] { expm_action(three, std::vector<Complex>(4), evolution_controls({}, 64, 1e-12, 10000), 1.0); },
      ErrorKind::DimensionMismatch, mismatch);
  expect_error(
      [&] { expm_action(wide, std::vector<Complex>(4), evolution_controls({}, 64, 1e-12, 10000), 1.0); },
      ErrorKind::DimensionMismatch, mismatch);
  expect_error([&] { expm_action(two, unit, evolution_controls({}, 64, 1e-12, 10000), std::nan("")); },
               ErrorKind::InvalidOptions,
               "invalid options: the evolution time must be finite, got nan");
}

TEST(ExpmAction, LongIntervalsStayAccurate) {
  // ||H|| t = 100 far exceeds what one projection of 64 vectors resolves.
  const Operator chain = open_hopping_chain(129);
  std::vector<Complex> psi(129);
  // Each application of the chain moves the state by at most one site, so 64 vectors from site 0
  // span only sites 0 to 63. By t = 50 the front, at up to 2 sites per unit of time, is about 100
  // sites in.
  psi[0] = 1.0;
  const std::vector<Complex> out = expm_action(chain, psi, evolution_controls({}, 64, 1e-12, 10000), 50.0);
  EXPECT_LT(distance(out, exact(chain, psi, 50.0)), 1e-9);
  // The same through a map that keeps no entries.
  const bench::CountingOperator counting(chain);
  // Running backwards needs a reference of its own, since the propagators are cached by signed
  // time.
  EXPECT_LT(distance(expm_action(counting, psi, evolution_controls({}, 64, 1e-12, 10000), -50.0),
                     exact(chain, psi, -50.0)),
            1e-9);
}

}  // namespace
}  // namespace talvo::solve
