// Time evolution of random Hermitian operators against the dense spectral
// exponential formed here, over Krylov dimensions below, at and above the
// size of the space; the edges of the routes (times near the overflow range,
// one-vector projections); invariances under the operator's scale with the
// time scale, the vector's norm, the energy origin of imaginary time and the
// time origin of a drive; finite-temperature Lanczos averages against exact
// Boltzmann averages.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "backend/dense_backend.hpp"
#include "dynamics/evolve_batch.hpp"
#include "dynamics/expm_action.hpp"
#include "dynamics/runge_kutta.hpp"
#include "../../bench/counting_operator.hpp"
#include "evolution_controls.hpp"
#include "operator/operator.hpp"
#include "operator/time_operator.hpp"
#include "solve/krylov_kernels.hpp"
#include "solve/lanczos_projection.hpp"
#include "solve/lanczos_ritz.hpp"
#include "solve/thermal_lanczos.hpp"
#include "test_support.hpp"

namespace talvo::solve {
namespace {

using talvo::bench::CountingOperator;
using talvo::testing::expect_error;

using talvo::testing::evolution_controls;

// A random Hermitian n x n operator (entries of size about 1/sqrt(n), so its
// spectrum lies in about [-2, 2]), a random start vector (real for a real
// operator), and the operator's eigenpairs.
struct Problem {
  std::uint64_t n;
  bool complex;
  std::vector<Complex> dense;
  Operator op;
  std::vector<Complex> start;
  HermitianEigensystem eigen;
};

Problem make_problem(std::uint64_t n, bool complex, std::vector<Complex> dense, std::vector<Complex> start) {
  Operator op = Operator::from_dense(n, n, dense);
  HermitianEigensystem eigen = backend::hermitian_eigenpairs(dense, n);
  return Problem{n, complex, std::move(dense), std::move(op), std::move(start), std::move(eigen)};
}

Problem random_problem(std::uint64_t n, bool complex, std::uint64_t seed, double size = 1.0) {
  std::mt19937_64 random(seed);
  std::uniform_real_distribution<double> uniform(-1.0, 1.0);
  const double scale = size / std::sqrt(static_cast<double>(n));
  std::vector<Complex> dense(n * n, Complex(0.0, 0.0));
  for (std::uint64_t r = 0; r < n; ++r) {
    for (std::uint64_t c = 0; c <= r; ++c) {
      const double re = uniform(random) * scale;
      const double im = complex && c < r ? uniform(random) * scale : 0.0;
      dense[r * n + c] = Complex(re, im);
      dense[c * n + r] = Complex(re, -im);
    }
  }
  std::vector<Complex> start(n);
  for (Complex& z : start) z = Complex(uniform(random), complex ? uniform(random) : 0.0);
  return make_problem(n, complex, std::move(dense), std::move(start));
}

// sum_k f(lambda_k) <e_k, v> e_k.
template <typename F>
std::vector<Complex> spectral_sum(const Problem& p, const std::vector<Complex>& v, F f) {
  std::vector<Complex> out(p.n, Complex(0.0, 0.0));
  for (std::uint64_t k = 0; k < p.n; ++k) {
    const std::vector<Complex>& e = p.eigen.eigenvectors[k];
    Complex overlap(0.0, 0.0);
    for (std::uint64_t r = 0; r < p.n; ++r) overlap += std::conj(e[r]) * v[r];
    const Complex weight = f(p.eigen.eigenvalues[k]) * overlap;
    for (std::uint64_t r = 0; r < p.n; ++r) out[r] += weight * e[r];
  }
  return out;
}

// f(lambda) = exp(z lambda).
std::vector<Complex> spectral(const Problem& p, const std::vector<Complex>& v, Complex z) {
  return spectral_sum(p, v, [z](double lambda) { return std::exp(z * lambda); });
}

// exp(-i t H) v, with the phases lambda t formed and reduced in long double,
// so that only the eigenvalues' own rounding (about eps |t| ||H||) limits
// the reference.
std::vector<Complex> spectral_at(const Problem& p, const std::vector<Complex>& v, double t) {
  return spectral_sum(p, v, [t](double lambda) {
    const long double phase = static_cast<long double>(lambda) * t;
    return Complex(static_cast<double>(cosl(phase)), -static_cast<double>(sinl(phase)));
  });
}

double relative_distance(const std::vector<Complex>& a, const std::vector<Complex>& b) {
  double diff = 0.0;
  double norm = 0.0;
  for (std::size_t i = 0; i < b.size(); ++i) {
    diff += std::norm(a[i] - b[i]);
    norm += std::norm(b[i]);
  }
  return std::sqrt(diff / norm);
}

// The eigenpairs the reference is built from solve H e = lambda e.
void expect_accurate_eigenpairs(const Problem& p) {
  for (std::uint64_t k = 0; k < p.n; ++k) {
    double residual = 0.0;
    for (std::uint64_t r = 0; r < p.n; ++r) {
      Complex he(0.0, 0.0);
      for (std::uint64_t c = 0; c < p.n; ++c) he += p.dense[r * p.n + c] * p.eigen.eigenvectors[k][c];
      residual = std::max(residual, std::abs(he - p.eigen.eigenvalues[k] * p.eigen.eigenvectors[k][r]));
    }
    ASSERT_LT(residual, 1e-12) << p.n << " " << k;
  }
}

constexpr double kTolerance = 1e-10;
constexpr double kAgreement = 1e-9;
const std::vector<double> kTimes{0.1, 5.0, 20.0, 50.0};
const std::uint64_t kDimensions[] = {8, 30, 64, 300};

struct TableCase {
  std::uint64_t n;
  bool complex;
};

class RandomHermitianEvolution : public ::testing::TestWithParam<TableCase> {};

// Real time: the batched Krylov route over the whole grid and the
// single-state route to each time. Imaginary time exp(-tau H): the Taylor
// route on the generator -H, and the Lanczos decomposition's exponential
// where its basis spans the space.
TEST_P(RandomHermitianEvolution, AgreesWithTheDenseSpectralExponential) {
  const TableCase c = GetParam();
  const Problem p = random_problem(c.n, c.complex, 1000 * c.n + (c.complex ? 1 : 0));
  expect_accurate_eigenpairs(p);
  std::vector<std::vector<Complex>> real_time, imaginary_time;
  for (const double t : kTimes) {
    real_time.push_back(spectral(p, p.start, Complex(0.0, -t)));
    imaginary_time.push_back(spectral(p, p.start, Complex(-t, 0.0)));
  }
  const Operator minus_h = p.op.scaled(Complex(-1.0, 0.0));
  const std::vector<std::vector<Complex>> batch{p.start};

  for (const std::uint64_t dimension : kDimensions) {
    SCOPED_TRACE("n " + std::to_string(c.n) + (c.complex ? " complex" : " real") + ", dimension " +
                 std::to_string(dimension));
    const StateBatchTrajectory krylov =
        evolve_batch(p.op, batch, evolution_controls(kTimes, dimension, kTolerance, 100000));
    // The Taylor route reads the dimension as its largest degree; degree 8
    // over tau ||H|| of about 100 costs thousands of products, and adds
    // nothing to what degree 30 shows.
    const std::optional<StateBatchTrajectory> taylor =
        dimension < 30
            ? std::nullopt
            : std::optional(evolve_batch(minus_h, batch,
                                         evolution_controls(kTimes, dimension, kTolerance, 100000, false)));
    for (std::size_t i = 0; i < kTimes.size(); ++i) {
      EXPECT_LT(relative_distance(krylov.states[i][0], real_time[i]), kAgreement) << "t " << kTimes[i];
      if (taylor) {
        EXPECT_LT(relative_distance(taylor->states[i][0], imaginary_time[i]), kAgreement)
            << "tau " << kTimes[i];
      }
      const std::vector<Complex> single =
          expm_action(p.op, p.start, evolution_controls({0.0}, dimension, kTolerance, 10000), kTimes[i]);
      EXPECT_LT(relative_distance(single, real_time[i]), kAgreement) << "single t " << kTimes[i];
    }
    if (dimension >= c.n) {
      const LanczosRitzDecomposition whole = lanczos_ritz(p.op, p.start, {dimension, 1e-13});
      for (std::size_t i = 0; i < kTimes.size(); ++i) {
        EXPECT_LT(relative_distance(whole.exponential_action(Complex(-kTimes[i], 0.0)), imaginary_time[i]),
                  kAgreement)
            << "decomposition tau " << kTimes[i];
        EXPECT_LT(relative_distance(whole.exponential_action(Complex(0.0, -kTimes[i])), real_time[i]),
                  kAgreement)
            << "decomposition t " << kTimes[i];
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Table, RandomHermitianEvolution,
                         ::testing::Values(TableCase{2, false}, TableCase{2, true}, TableCase{40, false},
                                           TableCase{40, true}, TableCase{63, false}, TableCase{63, true},
                                           TableCase{64, false}, TableCase{64, true}, TableCase{65, false},
                                           TableCase{65, true}, TableCase{200, false}, TableCase{200, true}),
                         [](const auto& info) {
                           std::string name = std::to_string(info.param.n);
                           name += info.param.complex ? "Complex" : "Real";
                           return name;
                         });

constexpr double kHuge[] = {1e300, 1e308};

// The Krylov route's refusal of a path whose phase rounding alone exceeds
// the tolerance: at once, no projection counted, the time still to go as the
// residual, then the floor and what can be met (a looser tolerance, or,
// where the floor reaches the state's size, shorter times).
void expect_floor_refusal(const TalvoError& e, double t) {
  EXPECT_EQ(e.kind(), ErrorKind::NotConverged) << e.what();
  EXPECT_EQ(e.iterations(), 0u) << e.what();
  EXPECT_GT(e.residual(), 0.999 * t) << e.what();
  EXPECT_LE(e.residual(), t) << e.what();
  EXPECT_NE(std::string(e.what()).find("lies below what double precision can reach over this path"),
            std::string::npos)
      << e.what();
  const std::string text = e.what();
  EXPECT_TRUE(
      text.find("as much as the state itself over the path; shorten the times to a path of length ") !=
          std::string::npos ||
      text.find("; ask for a tolerance of ") != std::string::npos)
      << text;
}

// A spectrum of about [-5, 5], so that theta t overflows at t = 1e308.
const Problem& wide_problem() {
  static const Problem p = random_problem(40, true, 77, 4.0);
  return p;
}

TEST(HugeTimes, KrylovRoutesRefuseWhatTheyCannotReachAndNameTheTime) {
  const Problem& p = wide_problem();
  const std::vector<std::vector<Complex>> batch{p.start};
  for (const double t : kHuge) {
    SCOPED_TRACE(t);
    // A projection of 8 vectors reaches a step of order 1: the budget of
    // projections is refused at once, before a projection (none is
    // counted) and after no more products than one projection takes.
    try {
      evolve_batch(p.op, batch, evolution_controls({t}, 8, 1e-10, 10000));
      ADD_FAILURE();
    } catch (const TalvoError& e) {
      expect_floor_refusal(e, t);
    }
    const CountingOperator counted(p.op);
    try {
      expm_action(counted, p.start, evolution_controls({0.0}, 8, 1e-10, 10000), t);
      ADD_FAILURE();
    } catch (const TalvoError& e) {
      expect_floor_refusal(e, t);
    }
    EXPECT_LE(counted.applications.load(), 8u);
  }
  // The whole space is exact only up to the rounding of its phases, about
  // eps |t| ||H||: far beyond the tolerance here, so refused in the same
  // form, naming the time.
  for (const double t : kHuge) {
    try {
      evolve_batch(p.op, batch, evolution_controls({t}, 64, 1e-10, 10000));
      ADD_FAILURE() << t;
    } catch (const TalvoError& e) {
      expect_floor_refusal(e, t);
    }
    try {
      expm_action(p.op, p.start, evolution_controls({0.0}, 64, 1e-10, 10000), t);
      ADD_FAILURE() << t;
    } catch (const TalvoError& e) {
      expect_floor_refusal(e, t);
    }
  }
}

TEST(HugeTimes, TaylorAndRungeKuttaRoutesRefuseAndNameTheTime) {
  const Problem& p = wide_problem();
  const std::vector<std::vector<Complex>> batch{p.start};
  const Operator minus_i_h = p.op.scaled(Complex(0.0, -1.0));
  const Operator minus_h = p.op.scaled(Complex(-1.0, 0.0));
  for (const double t : kHuge) {
    SCOPED_TRACE(t);
    for (const Operator* generator : {&minus_i_h, &minus_h}) {
      // The Taylor plan's refusal: the interval times the generator's norm
      // needs more substeps than the budget.
      try {
        evolve_batch(*generator, batch, evolution_controls({t}, 30, 1e-10, 10000, false));
        ADD_FAILURE();
      } catch (const TalvoError& e) {
        EXPECT_EQ(e.kind(), ErrorKind::NotConverged) << e.what();
        EXPECT_EQ(e.iterations(), 10000u);
        EXPECT_GE(e.residual(), t) << e.what();
      }
    }
    for (const Complex scale : {Complex(1.0, 0.0), Complex(0.0, -1.0)}) {
      auto scaled = std::make_shared<const TimeOperator::Action>(
          [&p, scale](double, std::span<const Complex> x, std::span<Complex> y) {
            p.op.apply(x, y);
            for (Complex& z : y) z *= scale;
          });
      // The Runge-Kutta route judges the rounding floor of its path first:
      // a path this long is not even resolved in doubles, and the text goes
      // on with the path that the tolerance allows.
      try {
        evolve_time_dependent_from(std::make_shared<const TimeOperator>(p.n, p.n, scaled), p.start,
                                   evolution_controls({t}, 1, 1e-10, 200), 0.0);
        ADD_FAILURE();
      } catch (const TalvoError& e) {
        const std::string text = e.what();
        EXPECT_EQ(e.kind(), ErrorKind::InvalidOptions) << text;
        EXPECT_NE(
            text.find("cannot be resolved in doubles to that accuracy; rescale the coefficients or loosen "
                      "the tolerance; the tolerance (now 1e-10) lies below what double precision can reach"),
            std::string::npos)
            << text;
        EXPECT_NE(text.find("; shorten the times to a path of length "), std::string::npos) << text;
      }
    }
  }
}

TEST(HugeTimes, FiniteResultsThatAreRightStayRight) {
  // The 1 x 1 operator (2): the projection is the whole space.
  const Operator two = Operator::from_dense(1, 1, {Complex(2.0, 0.0)});
  const std::vector<Complex> one{Complex(1.0, 0.0)};
  const Complex phase(std::cos(2e300), -std::sin(2e300));
  EXPECT_LT(std::abs(evolve_batch(two, std::vector<std::vector<Complex>>{one},
                                  evolution_controls({1e300}, 64, 1e-10, 10))
                         .states[0][0][0] -
                     phase),
            1e-15);
  EXPECT_LT(std::abs(expm_action(two, one, evolution_controls({0.0}, 0, 1e-10, 10), 1e300)[0] - phase),
            1e-15);
  // A zero state stays zero at any time; so does exp(t A) one for A = -1.
  const Problem& p = wide_problem();
  const std::vector<Complex> zero(p.n, Complex(0.0, 0.0));
  for (const double t : kHuge) {
    EXPECT_EQ(
        evolve_batch(p.op, std::vector<std::vector<Complex>>{zero}, evolution_controls({t}, 8, 1e-10, 10))
            .states[0][0],
        zero);
    // exp(-t) below the smallest double is refused, not answered as 0.
    const Operator minus_one = Operator::from_dense(1, 1, {Complex(-1.0, 0.0)});
    try {
      evolve_batch(minus_one, std::vector<std::vector<Complex>>{one}, evolution_controls({t}, 30, 1e-10, 10, false));
      ADD_FAILURE() << t;
    } catch (const TalvoError& e) {
      EXPECT_STREQ(e.what(),
                   "unsupported backend: exponential action underflowed: every entry of the result is below the "
                   "smallest double");
    }
  }
  // A generator that vanishes leaves the state where it is: the Runge-Kutta
  // steps double up to the time.
  auto nothing = std::make_shared<const TimeOperator::Action>(
      [](double, std::span<const Complex>, std::span<Complex> y) {
        std::fill(y.begin(), y.end(), Complex());
      });
  const std::vector<Complex> start{Complex(0.6, 0.0), Complex(0.0, 0.8)};
  const StateTrajectory still =
      evolve_time_dependent_from(std::make_shared<const TimeOperator>(2, 2, nothing), start,
                                 evolution_controls({1e300}, 1, 1e-10, 10000), 0.0);
  EXPECT_LT(std::abs(still.states[0][0] - start[0]) + std::abs(still.states[0][1] - start[1]), 1e-15);
}

// The controls a periodic drive stores (dimension 64, tolerance 1e-12) on a
// space larger than the projection: t = 1e300 is refused at once (after no
// more products than one projection takes, of the 10000 allowed), with the
// time still to go as the residual.
TEST(SingleStateRoute, AnAstronomicalTimeIsRefusedAtOnce) {
  const Problem p = random_problem(200, true, 5, 4.0);
  for (const double t : kHuge) {
    const CountingOperator counted(p.op);
    try {
      expm_action(counted, p.start, evolution_controls({0.0}, 64, 1e-12, 10000), t);
      ADD_FAILURE();
    } catch (const TalvoError& e) {
      expect_floor_refusal(e, t);
    }
    EXPECT_LE(counted.applications.load(), 64u) << t;
  }
}

// One Krylov vector cannot meet a tolerance: refused at once (no product
// taken), naming the dimension, unless the space itself has one state (then
// it is exact).
TEST(SingleStateRoute, OneVectorProjectionsAnswerAtOnce) {
  const Problem& p = wide_problem();
  const CountingOperator counted(p.op);
  for (const std::uint64_t dimension : {0u, 1u}) {
    for (const double t : {0.5, 1e300}) {
      expect_error(
          [&] { expm_action(counted, p.start, evolution_controls({0.0}, dimension, 1e-12, 10000), t); },
          ErrorKind::InvalidOptions,
          "invalid options: the Krylov exponential needs a Krylov dimension of at least 2, got " +
              std::to_string(dimension));
    }
    const Operator two = Operator::from_dense(1, 1, {Complex(2.0, 0.0)});
    const std::vector<Complex> out = expm_action(two, std::vector<Complex>{Complex(1.0, 0.0)},
                                                 evolution_controls({0.0}, dimension, 1e-12, 10000), 0.5);
    EXPECT_LT(std::abs(out[0] - Complex(std::cos(1.0), -std::sin(1.0))), 1e-15);
  }
  // t = 0 is still the state itself.
  EXPECT_EQ(expm_action(counted, p.start, evolution_controls({0.0}, 1, 1e-12, 10000), 0.0), p.start);
  EXPECT_EQ(counted.applications.load(), 0u);
}

constexpr double kEpsilon = 0x1p-52;

// The 2 x 2 model [[1, 1/2], [1/2, 0]] from (1, 0), times `scale`.
Problem two_state_problem(double scale = 1.0) {
  return make_problem(2, false,
                      {Complex(scale, 0.0), Complex(0.5 * scale, 0.0), Complex(0.5 * scale, 0.0), Complex()},
                      {Complex(1.0, 0.0), Complex(0.0, 0.0)});
}

double spectral_radius(const Problem& p) {
  double largest = 0.0;
  for (const double lambda : p.eigen.eigenvalues) largest = std::max(largest, std::fabs(lambda));
  return largest;
}

// A projection over the whole space is exact up to the rounding of its
// phases, about eps |t| ||H||. Each time is answered within the tolerance
// (against long-double phases), or refused naming the time; a time whose
// phase rounding alone exceeds the tolerance is always refused.
TEST(WholeSpaceEvolution, LargeTimesAreWithinToleranceOrRefusedByTime) {
  constexpr double kTol = 1e-10;
  const Problem problems[] = {two_state_problem(), random_problem(6, true, 31)};
  for (const Problem& p : problems) {
    const std::vector<std::vector<Complex>> batch{p.start};
    for (const double t : {1e4, 1e8, 1e15, 1e300}) {
      SCOPED_TRACE("n " + std::to_string(p.n) + ", t " + std::to_string(t));
      const bool unreachable = kEpsilon * t * spectral_radius(p) > kTol;
      std::vector<std::optional<std::vector<Complex>>> answers;
      for (const bool batched : {true, false}) {
        try {
          answers.push_back(
              batched ? evolve_batch(p.op, batch, evolution_controls({t}, 64, kTol, 10000)).states[0][0]
                      : expm_action(p.op, p.start, evolution_controls({0.0}, 64, kTol, 10000), t));
        } catch (const TalvoError& e) {
          expect_floor_refusal(e, t);
          answers.push_back(std::nullopt);
        }
      }
      for (const auto& answer : answers) {
        if (unreachable) {
          EXPECT_FALSE(answer.has_value());
        }
        if (answer) {
          EXPECT_LT(relative_distance(*answer, spectral_at(p, p.start, t)), kTol);
        }
      }
      // The shortest of these times is well within reach.
      if (t == 1e4) {
        EXPECT_TRUE(answers[0] && answers[1]);
      }
    }
  }
}

// Breakdown is judged against the operator's scale: the same models in
// units 1e-13 and 1e-14 (times scaled to match) evolve as accurately as in
// units 1, over the whole space and through short projections.
TEST(ScaledModels, EvolveAsInUnitsOfOne) {
  constexpr double kTol = 1e-10;
  const Problem base = random_problem(100, false, 41);
  for (const double scale : {1.0, 1e-13, 1e-14}) {
    std::vector<Complex> dense = base.dense;
    for (Complex& z : dense) z *= scale;
    const Problem problems[] = {two_state_problem(scale),
                                make_problem(100, false, std::move(dense), base.start)};
    for (const Problem& p : problems) {
      const std::vector<double> times{5.0 / scale, 50.0 / scale};
      const std::vector<std::vector<Complex>> batch{p.start};
      for (const std::uint64_t dimension : {30u, 64u}) {
        SCOPED_TRACE("n " + std::to_string(p.n) + ", scale " + std::to_string(scale) + ", dimension " +
                     std::to_string(dimension));
        const StateBatchTrajectory out =
            evolve_batch(p.op, batch, evolution_controls(times, dimension, kTol, 10000));
        for (std::size_t i = 0; i < times.size(); ++i) {
          const std::vector<Complex> exact = spectral_at(p, p.start, times[i]);
          EXPECT_LT(relative_distance(out.states[i][0], exact), kTol) << times[i];
          EXPECT_LT(
              relative_distance(
                  expm_action(p.op, p.start, evolution_controls({0.0}, dimension, kTol, 10000), times[i]),
                  exact),
              kTol)
              << times[i];
        }
      }
    }
  }
}

// Evolution is linear: a vector of norm 1e200 (whose squared norm
// overflows) or of norm 1e-20 or 1e-300 (below the norm that counts as
// zero) evolves as its unit-sized multiple does, by every route.
TEST(ExtremeVectors, EvolveAsTheirUnitSizedMultiples) {
  const Problem p = two_state_problem();
  const Operator zero = Operator::from_dense(2, 2, std::vector<Complex>(4));
  const std::vector<Complex> unit{Complex(0.6, 0.0), Complex(0.0, 0.8)};
  for (const double size : {1e200, 1e-20, 1e-300}) {
    SCOPED_TRACE(size);
    std::vector<Complex> scaled = unit;
    for (Complex& z : scaled) z *= size;
    const std::vector<std::vector<Complex>> batch{scaled};
    auto unscaled = [size](std::vector<Complex> v) {
      for (Complex& z : v) z /= size;
      return v;
    };
    for (const double t : {1.0, 20.0}) {
      SCOPED_TRACE(t);
      EXPECT_EQ(evolve_batch(zero, batch, evolution_controls({t}, 64, 1e-10, 10000)).states[0][0], scaled);
      EXPECT_EQ(expm_action(zero, scaled, evolution_controls({0.0}, 64, 1e-10, 10000), t), scaled);
      const std::vector<Complex> exact = spectral_at(p, unit, t);
      for (const std::uint64_t dimension : {2u, 64u}) {
        EXPECT_LT(
            relative_distance(
                unscaled(
                    evolve_batch(p.op, batch, evolution_controls({t}, dimension, 1e-10, 10000)).states[0][0]),
                exact),
            1e-10);
        EXPECT_LT(relative_distance(unscaled(expm_action(
                                        p.op, scaled, evolution_controls({0.0}, dimension, 1e-10, 10000), t)),
                                    exact),
                  1e-10);
      }
      // The Runge-Kutta route under the generator H.
      auto h = std::make_shared<const TimeOperator::Action>(
          [&p](double, std::span<const Complex> x, std::span<Complex> y) { p.op.apply(x, y); });
      const StateTrajectory driven = evolve_time_dependent_from(
          std::make_shared<const TimeOperator>(2, 2, h), scaled, evolution_controls({t}, 1, 1e-10, 100000), 0.0);
      EXPECT_LT(relative_distance(unscaled(driven.states[0]), exact), 1e-10);
    }
  }
}

// A constant drive is a static evolution: the Runge-Kutta route meets its
// tolerance over the whole trajectory, whether it records 500 output times
// or only the last.
TEST(DrivenEvolution, ConstantDriveMeetsTheToleranceOverTheTrajectory) {
  constexpr double kTol = 1e-8;
  const Problem p = random_problem(6, true, 53);
  auto h = std::make_shared<const TimeOperator::Action>(
      [&p](double, std::span<const Complex> x, std::span<Complex> y) { p.op.apply(x, y); });
  const auto generator = std::make_shared<const TimeOperator>(p.n, p.n, h);
  std::vector<double> grid(500);
  for (std::size_t i = 0; i < grid.size(); ++i) grid[i] = static_cast<double>(i + 1);
  for (const std::vector<double>& times : {grid, std::vector<double>{500.0}}) {
    SCOPED_TRACE(times.size());
    const StateTrajectory out =
        evolve_time_dependent_from(generator, p.start, evolution_controls(times, 1, kTol, 1000000), 0.0);
    double worst = 0.0;
    for (std::size_t i = 0; i < times.size(); ++i) {
      worst = std::max(worst, relative_distance(out.states[i], spectral_at(p, p.start, times[i])));
    }
    EXPECT_LT(worst, kTol);
  }
}

// The constant generator scale (H + shift), asked at any time (the routes
// with the flag set multiply it by -i); `calls`, when given, receives the
// times.
std::shared_ptr<const TimeOperator> constant_generator(const Problem& p, Complex scale, double shift = 0.0,
                                                       std::vector<double>* calls = nullptr) {
  auto action = std::make_shared<const TimeOperator::Action>(
      [&p, scale, shift, calls](double t, std::span<const Complex> x, std::span<Complex> y) {
        if (calls != nullptr) calls->push_back(t);
        p.op.apply(x, y);
        for (std::size_t i = 0; i < y.size(); ++i) y[i] = scale * (y[i] + shift * x[i]);
      });
  return std::make_shared<const TimeOperator>(p.n, p.n, action);
}

Problem scaled_problem(const Problem& p, double s) {
  std::vector<Complex> dense = p.dense;
  for (Complex& z : dense) z *= s;
  return make_problem(p.n, p.complex, std::move(dense), p.start);
}

// An operator s H over the times t / s is the same evolution: every route
// answers it within the same tolerance, or refuses it, for s from 1e-12 to
// 1e6. Among the cases, the two levels +-s over a time whose phase is 3e-9
// or 1, and a time whose phase rounding alone exceeds the tolerance.
TEST(ScaleInvariance, OperatorAndTimeScalesCancel) {
  const Problem chain = random_problem(40, true, 71);
  const Problem levels = make_problem(2, false, {Complex(1.0, 0.0), Complex(), Complex(), Complex(-1.0, 0.0)},
                                      {Complex(0.6, 0.0), Complex(0.8, 0.0)});
  const struct {
    const Problem* problem;
    std::vector<double> times;  // in units of the unscaled operator
    std::uint64_t dimension;
    double tolerance;
    bool answered;
  } cases[] = {
      {&chain, {0.5, 3.0, 10.0}, 8, 1e-10, true}, {&chain, {0.5, 3.0, 10.0}, 64, 1e-10, true},
      {&chain, {3e-9}, 8, 1e-12, true},           {&chain, {1e8}, 64, 1e-10, false},
      {&levels, {3e-9}, 64, 1e-12, true},         {&levels, {1.0}, 64, 1e-12, true},
  };
  for (const auto& c : cases) {
    for (const double s : {1e-12, 1.0, 1e6}) {
      SCOPED_TRACE("n " + std::to_string(c.problem->n) + ", first time " + std::to_string(c.times[0]) +
                   ", dimension " + std::to_string(c.dimension) + ", scale " + std::to_string(s));
      const Problem p = scaled_problem(*c.problem, s);
      std::vector<double> times = c.times;
      for (double& t : times) t /= s;
      const std::vector<std::vector<Complex>> batch{p.start};
      try {
        const StateBatchTrajectory out =
            evolve_batch(p.op, batch, evolution_controls(times, c.dimension, c.tolerance, 10000));
        ASSERT_TRUE(c.answered);
        for (std::size_t i = 0; i < times.size(); ++i) {
          EXPECT_LT(relative_distance(out.states[i][0], spectral_at(p, p.start, times[i])), c.tolerance)
              << times[i];
        }
      } catch (const TalvoError& e) {
        EXPECT_FALSE(c.answered) << e.what();
        EXPECT_EQ(e.kind(), ErrorKind::NotConverged) << e.what();
      }
      // The driven route under the constant generator, at its own
      // tolerance.
      if (c.answered && c.times.size() > 1) {
        const StateTrajectory driven =
            evolve_time_dependent_from(constant_generator(p, Complex(1.0, 0.0)), p.start,
                                       evolution_controls(times, 1, 1e-8, 100000), 0.0);
        for (std::size_t i = 0; i < times.size(); ++i) {
          EXPECT_LT(relative_distance(driven.states[i], spectral_at(p, p.start, times[i])), 1e-8) << times[i];
        }
      }
    }
  }
}

// A vector of any norm evolves as its order-one multiple: the same relative
// error at 1e-30, 1e-11, 1 and 1e30, by the Krylov route with short
// projections and by the driven route.
TEST(ExtremeVectors, EveryNormHasTheSameRelativeError) {
  const Problem p = random_problem(40, true, 83);
  for (const double norm : {1e-30, 1e-11, 1.0, 1e30}) {
    SCOPED_TRACE(norm);
    std::vector<Complex> start = p.start;
    for (Complex& z : start) z *= norm;
    const StateBatchTrajectory krylov = evolve_batch(p.op, std::vector<std::vector<Complex>>{start},
                                                     evolution_controls({100.0}, 8, 1e-10, 10000));
    EXPECT_LT(relative_distance(krylov.states[0][0], spectral_at(p, start, 100.0)), 1e-10);
    const StateTrajectory driven = evolve_time_dependent_from(
        constant_generator(p, Complex(1.0, 0.0)), start, evolution_controls({5.0}, 1, 1e-8, 100000), 0.0);
    EXPECT_LT(relative_distance(driven.states[0], spectral_at(p, start, 5.0)), 1e-8);
  }
}

// Normalised imaginary time under H + c finds the same states for any real
// c: exp(-tau H) psi rescaled to the norm of psi, for levels above zero
// (diag(2, 3)) and a spectrum of about [-5, 5] shifted by -300 .. 300.
TEST(ImaginaryTime, TheEnergyOriginDoesNotMatter) {
  constexpr double kTol = 1e-8;
  const Problem levels = make_problem(2, false, {Complex(2.0, 0.0), Complex(), Complex(), Complex(3.0, 0.0)},
                                      {Complex(0.6, 0.0), Complex(0.8, 0.0)});
  const Problem chain = random_problem(40, true, 97, 4.0);
  for (const Problem* p : {&levels, &chain}) {
    const std::vector<double> times{1.0, 20.0, 40.0};
    for (const double c : {-300.0, 0.0, 20.0, 300.0}) {
      SCOPED_TRACE("n " + std::to_string(p->n) + ", shift " + std::to_string(c));
      // With the flag set the derivative is -i (-i (H + c)) psi = -(H + c) psi.
      EvolutionOptions normalised = evolution_controls(times, 1, kTol, 10000);
      normalised.keep_norm = true;
      const StateTrajectory out =
          evolve_time_dependent_from(constant_generator(*p, Complex(0.0, -1.0), c), p->start, normalised, 0.0);
      const double start_norm = vector_norm(p->start);
      for (std::size_t i = 0; i < times.size(); ++i) {
        std::vector<Complex> exact = spectral(*p, p->start, Complex(-times[i], 0.0));
        const double norm = vector_norm(exact);
        for (Complex& z : exact) z *= start_norm / norm;
        EXPECT_LT(relative_distance(out.states[i], exact), kTol) << "tau " << times[i];
      }
    }
  }
}

// The same constant drive started at t0 = 0, 1e5 or 1e8: counted from t0,
// no interval is lost however short and the clock does not drift, so the
// states are those of the elapsed times; where the spacing of doubles at t0
// times the generator's scale exceeds the tolerance, the evolution is
// refused naming the time. The generator is asked at the true times.
TEST(DrivenEvolution, TheTimeOriginDoesNotMatterOrIsNamed) {
  const Problem p = random_problem(6, true, 53);
  const struct {
    double t0;
    std::vector<double> elapsed;
    double tolerance;
    double norm;
    bool answered;
  } cases[] = {
      {0.0, {2e-7, 4e-7, 6e-7, 8e-7, 1e-6}, 1e-10, 1.0, true},
      {1e5, {2e-7, 4e-7, 6e-7, 8e-7, 1e-6}, 1e-10, 1.0, true},
      {1e8, {2e-7, 4e-7, 6e-7, 8e-7, 1e-6}, 1e-10, 1.0, false},
      {0.0, {10.0}, 1e-10, 1.0, true},
      {1e5, {10.0}, 1e-10, 1.0, true},
      {1e8, {10.0}, 1e-10, 1.0, false},
      {1e8, {1.0, 10.0}, 1e-6, 1e6, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("t0 " + std::to_string(c.t0) + ", first elapsed " + std::to_string(c.elapsed[0]) +
                 ", tolerance " + std::to_string(c.tolerance));
    std::vector<double> times;
    for (const double e : c.elapsed) times.push_back(c.t0 + e);
    std::vector<Complex> start = p.start;
    for (Complex& z : start) z *= c.norm;
    std::vector<double> calls;
    try {
      const StateTrajectory out =
          evolve_time_dependent_from(constant_generator(p, Complex(1.0, 0.0), 0.0, &calls), start,
                                     evolution_controls(times, 1, c.tolerance, 100000), c.t0);
      ASSERT_TRUE(c.answered);
      for (std::size_t i = 0; i < times.size(); ++i) {
        EXPECT_LT(relative_distance(out.states[i], spectral_at(p, start, times[i] - c.t0)), c.tolerance)
            << times[i];
      }
      ASSERT_FALSE(calls.empty());
      EXPECT_EQ(*std::min_element(calls.begin(), calls.end()), c.t0);
      EXPECT_EQ(*std::max_element(calls.begin(), calls.end()), times.back());
    } catch (const TalvoError& e) {
      EXPECT_FALSE(c.answered) << e.what();
      EXPECT_EQ(e.kind(), ErrorKind::InvalidOptions);
      EXPECT_EQ(std::string(e.what()).rfind("invalid options: time 1e+08 is resolved only to ", 0), 0u)
          << e.what();
    }
  }
}

// Exactly Hermitian complex operators of scale 1e6 pass the Hermitian tests
// of the short projection and of the Lanczos decomposition from any start
// vector, and evolve accurately; a diagonal imaginary part of 1e-3 of the
// scale is still refused.
TEST(HermitianTests, ComplexOperatorsOfLargeScaleAreAnswered) {
  const Problem p = random_problem(7, true, 101, 1e6);
  std::mt19937_64 random(5);
  std::uniform_real_distribution<double> uniform(-1.0, 1.0);
  std::vector<Complex> skewed = p.dense;
  skewed[3 * p.n + 3] += Complex(0.0, 1e3);
  const Operator non_hermitian = Operator::from_dense(p.n, p.n, skewed);
  for (int trial = 0; trial < 20; ++trial) {
    std::vector<Complex> start(p.n);
    for (Complex& z : start) z = Complex(uniform(random), uniform(random));
    const std::vector<double> times{1e-7, 1e-6};
    for (const std::uint64_t dimension : {4u, 64u}) {
      const StateBatchTrajectory out = evolve_batch(p.op, std::vector<std::vector<Complex>>{start},
                                                    evolution_controls(times, dimension, 1e-10, 10000));
      for (std::size_t i = 0; i < times.size(); ++i) {
        EXPECT_LT(relative_distance(out.states[i][0], spectral_at(p, start, times[i])), 1e-10);
      }
    }
    const LanczosRitzDecomposition d = lanczos_ritz(p.op, start, {p.n, 1e-10});
    EXPECT_LT(relative_distance(d.exponential_action(Complex(0.0, -1e-6)), spectral_at(p, start, 1e-6)),
              1e-9);
    expect_error([&] { lanczos_ritz(non_hermitian, start, {p.n, 1e-10}); }, ErrorKind::NotHermitian);
    expect_error([&] { lanczos_projection(non_hermitian, start, 4); }, ErrorKind::NotHermitian);
  }
}

// Finite-temperature Lanczos in a Krylov space that spans everything: summed
// over the unit start vectors, both methods give the exact Boltzmann
// average Tr(exp(-beta H) O) / Tr(exp(-beta H)).
TEST(ThermalLanczos, WholeKrylovSpacesGiveExactBoltzmannAverages) {
  const std::vector<double> betas{0.0, 0.5, 2.0, 5.0};
  for (const bool complex : {false, true}) {
    const Problem h = random_problem(6, complex, 11);
    const Problem o = random_problem(6, true, 12);
    std::vector<double> exact_value(betas.size()), exact_identity(betas.size());
    for (std::size_t b = 0; b < betas.size(); ++b) {
      for (std::uint64_t k = 0; k < h.n; ++k) {
        const std::vector<Complex>& e = h.eigen.eigenvectors[k];
        Complex expectation(0.0, 0.0);
        for (std::uint64_t r = 0; r < h.n; ++r)
          for (std::uint64_t c = 0; c < h.n; ++c)
            expectation += std::conj(e[r]) * o.dense[r * h.n + c] * e[c];
        const double weight = std::exp(-betas[b] * h.eigen.eigenvalues[k]);
        exact_value[b] += weight * expectation.real();
        exact_identity[b] += weight;
      }
    }
    for (const bool ltlm : {false, true}) {
      SCOPED_TRACE(std::string(complex ? "complex " : "real ") + (ltlm ? "ltlm" : "ftlm"));
      std::vector<Complex> value(betas.size());
      std::vector<double> identity(betas.size());
      for (std::uint64_t r = 0; r < h.n; ++r) {
        std::vector<Complex> unit(h.n, Complex(0.0, 0.0));
        unit[r] = 1.0;
        const LanczosRitzDecomposition d = lanczos_ritz(h.op, unit, {h.n, 1e-13});
        const NamedObservable observables[] = {{"O", std::cref<LinearOperator>(o.op)}};
        const auto projected = d.project_thermal_observables(observables, ltlm);
        const ThermalLanczosContraction c =
            thermal_observable_contraction(ltlm, d.ritz_values, d.ritz_vectors, projected, betas);
        for (std::size_t b = 0; b < betas.size(); ++b) {
          value[b] += c.values.at("O")[b];
          identity[b] += c.identity[b];
        }
      }
      for (std::size_t b = 0; b < betas.size(); ++b) {
        EXPECT_NEAR(identity[b] / exact_identity[b], 1.0, 1e-11) << betas[b];
        EXPECT_NEAR(value[b].real() / identity[b], exact_value[b] / exact_identity[b], 1e-11) << betas[b];
        EXPECT_NEAR(value[b].imag() / identity[b], 0.0, 1e-11) << betas[b];
      }
    }
  }
}

}  // namespace
}  // namespace talvo::solve
