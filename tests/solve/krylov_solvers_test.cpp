// Edge cases and failure paths of the Krylov eigensolvers, the shift-invert
// application and the routing of the partial-eigensolver entry points.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "error/talvo_error.hpp"
#include "operator/operator.hpp"
#include "solve/eigsh.hpp"
#include "solve/eigsh_test_options.hpp"
#include "solve/lanczos.hpp"
#include "solve/shift_invert.hpp"
#include "solve/testing.hpp"
#include "solve/thick_restart.hpp"

namespace talvo::testing {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

Operator diagonal(const std::vector<double>& values, MatrixFormat format = MatrixFormat::Csr) {
  std::vector<Triplet> t;
  for (std::size_t i = 0; i < values.size(); ++i) t.push_back({i, i, {values[i], 0.0}});
  return Operator::from_triplets(values.size(), values.size(), std::move(t), format);
}

// 1, 2, ..., n.
Operator counting_diagonal(std::size_t n, MatrixFormat format = MatrixFormat::Csr) {
  std::vector<double> values(n);
  for (std::size_t i = 0; i < n; ++i) values[i] = static_cast<double>(i + 1);
  return diagonal(values, format);
}

// Runs f, expecting a TalvoError of the kind (and display text, when given);
// returns it for further checks.
template <typename F>
TalvoError expect_failure(F&& f, ErrorKind kind, const std::string& message = {}) {
  try {
    f();
  } catch (const TalvoError& e) {
    EXPECT_EQ(e.kind(), kind) << e.what();
    if (!message.empty()) {
      EXPECT_EQ(e.message(), message);
    }
    return e;
  }
  ADD_FAILURE() << "expected an error: " << message;
  return TalvoError::internal_state("no error");
}

const std::string kKrylovTooSmall = "invalid options: the effective Krylov dimension must exceed eigenpairs";

// ---------------------------------------------------------------- Lanczos

TEST(Lanczos, KrylovDimensionTable) {
  struct Case {
    std::uint64_t k, n, max_iterations;
    std::optional<std::uint64_t> krylov;
    std::uint64_t expected;
  };
  const Case cases[] = {{3, 1000, 300, std::nullopt, 256},
                        {3, 1000, 100, std::nullopt, 100},
                        {40, 1000, 1000, std::nullopt, 384},
                        {3, 200, 1000, std::nullopt, 200},
                        {3, 1000, 1000, 50, 50},
                        {3, 1000, 20, 50, 20}};
  for (const Case& c : cases) {
    EXPECT_EQ(
        solve::lanczos_dimension(
            make_options(c.k, eigsh_target::SmallestAlgebraic{}, c.krylov, 1e-10, c.max_iterations), c.n),
        c.expected);
  }
}

TEST(Lanczos, RefusesBadDimensionsAndStartVectors) {
  const Operator a = counting_diagonal(50);
  expect_failure(
      [&] {
        solve::lanczos_eigsh(a, make_options(3, eigsh_target::SmallestAlgebraic{}, 40, 1e-10, 3),
                             std::nullopt);
      },
      ErrorKind::InvalidOptions, kKrylovTooSmall);
  const std::vector<Complex> long_start(51, Complex(1.0, 0.0));
  expect_failure(
      [&] { solve::lanczos_eigsh(a, make_options(1, eigsh_target::SmallestAlgebraic{}, 20), long_start); },
      ErrorKind::DimensionMismatch,
      "dimension mismatch: eigsh initial vector does not match the operator: needs length 50, got 51");
  const std::vector<Complex> zero(50, Complex(0.0, 0.0));
  const TalvoError e = expect_failure(
      [&] { solve::lanczos_eigsh(a, make_options(1, eigsh_target::SmallestAlgebraic{}, 20), zero); },
      ErrorKind::NotConverged, "solver did not converge after 0 iterations; residual=0e0");
  EXPECT_EQ(e.iterations(), 0u);
}

// A start vector along one eigenvector spans an invariant space at once;
// the run goes on from fresh vectors orthogonal to it and finds the lowest
// eigenvalue, not the one it started on.
TEST(Lanczos, BreakdownGoesOnFromAFreshVector) {
  const Operator a = counting_diagonal(50);
  std::vector<Complex> start(50, Complex(0.0, 0.0));
  start[7] = Complex(2.0, 0.0);
  const Eigensystem r = solve::lanczos_eigsh(a, make_options(2, eigsh_target::SmallestAlgebraic{}, 50), start);
  ASSERT_EQ(r.eigenvalues.size(), 2u);
  EXPECT_NEAR(r.eigenvalues[0], 1.0, 1e-10);
  EXPECT_NEAR(r.eigenvalues[1], 2.0, 1e-10);
  // The run's 50 steps and the applications of the check.
  EXPECT_GT(r.iterations, 50u);
}

// Non-finite matrix entries reach the tridiagonal matrix; the run ends with
// the steps taken instead of diagonalising it.
TEST(Lanczos, NonFiniteCoefficientsEndTheRun) {
  std::vector<Complex> values(40 * 40, Complex(0.0, 0.0));
  for (std::size_t i = 0; i < 40; ++i) values[i * 40 + i] = Complex(static_cast<double>(i), 0.0);
  values[3 * 40 + 5] = values[5 * 40 + 3] = Complex(std::nan(""), 0.0);
  const Operator a = Operator::from_dense(40, 40, values);
  for (const bool complex_start : {false, true}) {
    std::vector<Complex> start(40, Complex(1.0, complex_start ? 1.0 : 0.0));
    const TalvoError e = expect_failure(
        [&] { solve::lanczos_eigsh(a, make_options(2, eigsh_target::SmallestAlgebraic{}, 30), start); },
        ErrorKind::NotConverged);
    EXPECT_EQ(e.iterations(), 1u);
  }
  const TalvoError e = expect_failure(
      [&] {
        solve::thick_restarted_eigsh_real(a, make_options(2, eigsh_target::SmallestAlgebraic{}, 10),
                                          std::nullopt, nullptr);
      },
      ErrorKind::NotConverged);
  EXPECT_LE(e.iterations(), 10u);
}

// Real and complex paths, and the reporting order of every target, on a
// diagonal operator whose Krylov space is the whole space.
TEST(Lanczos, TargetsAndArithmeticPaths) {
  const std::size_t n = 120;
  const Operator a = diagonal(
      [&] {
        std::vector<double> v(n);
        for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<double>(i) - 59.5;  // -59.5 .. 59.5
        return v;
      }(),
      MatrixFormat::Csc);
  struct Case {
    EigshTarget target;
    std::uint64_t k;
    std::vector<double> expected;
  };
  const Case cases[] = {
      {eigsh_target::SmallestAlgebraic{}, 3, {-59.5, -58.5, -57.5}},
      {eigsh_target::LargestAlgebraic{}, 2, {59.5, 58.5}},
      {eigsh_target::SmallestMagnitude{}, 2, {-0.5, 0.5}},
      {eigsh_target::LargestMagnitude{}, 1, {-59.5}},
      {eigsh_target::BothEnds{}, 5, {-59.5, -58.5, 57.5, 58.5, 59.5}},
      {eigsh_target::Shift{10.2}, 3, {10.5, 9.5, 11.5}},
  };
  for (const double imaginary : {1e-15, 1e-13}) {
    std::vector<Complex> start(n);
    for (std::size_t i = 0; i < n; ++i) start[i] = Complex(1.0 + 0.01 * static_cast<double>(i), imaginary);
    for (const Case& c : cases) {
      SCOPED_TRACE(imaginary);
      const Eigensystem r = solve::lanczos_eigsh(a, make_options(c.k, c.target, n), start);
      ASSERT_EQ(r.eigenvalues.size(), c.expected.size());
      for (std::size_t i = 0; i < c.expected.size(); ++i) {
        // |-0.5| and |0.5| tie: their order is the order of selection.
        const bool tie = std::holds_alternative<eigsh_target::SmallestMagnitude>(c.target);
        EXPECT_NEAR(tie ? std::fabs(r.eigenvalues[i]) : r.eigenvalues[i], tie ? 0.5 : c.expected[i], 1e-9);
      }
      // One orthogonalisation per application, and more for the check's
      // fresh vectors and the locking.
      EXPECT_GE(r.gram_schmidt_passes, r.iterations + r.second_passes);
      bool all_real = true;
      for (const auto& v : r.eigenvectors) {
        for (const Complex& z : v) all_real = all_real && z.imag() == 0.0;
      }
      // Imaginary parts up to 1e-14 are dropped and the run stays real.
      EXPECT_EQ(all_real, imaginary < 1e-14);
    }
  }
}

// ----------------------------------------------------------- thick restart

TEST(ThickRestart, DimensionTable) {
  struct Case {
    std::uint64_t k, n;
    std::optional<std::uint64_t> krylov;
    std::uint64_t expected;
  };
  const Case cases[] = {{1, 500, 40, 40},
                        {1, 500, 600, 500},
                        {1, 1000, std::nullopt, 32},
                        {3, 1000, std::nullopt, 36},
                        {10, 1000, std::nullopt, 64},
                        {10, 50, std::nullopt, 50}};
  for (const Case& c : cases) {
    EXPECT_EQ(
        solve::thick_restart_dimension(make_options(c.k, eigsh_target::SmallestAlgebraic{}, c.krylov), c.n),
        c.expected);
  }
}

TEST(ThickRestart, FailuresCarryTheirCounts) {
  const Operator a = counting_diagonal(60);
  expect_failure(
      [&] {
        solve::thick_restarted_eigsh_real(a, make_options(3, eigsh_target::SmallestAlgebraic{}, 3),
                                          std::nullopt, nullptr);
      },
      ErrorKind::InvalidOptions, kKrylovTooSmall);
  // A budget of nothing runs no cycle.
  TalvoError e = expect_failure(
      [&] {
        solve::thick_restarted_eigsh_complex(
            a, make_options(1, eigsh_target::SmallestAlgebraic{}, 10, 1e-10, 0), std::nullopt, nullptr);
      },
      ErrorKind::NotConverged);
  EXPECT_EQ(e.iterations(), 0u);
  EXPECT_EQ(e.residual(), kInf);
  // One application locks at most one pair.
  e = expect_failure(
      [&] {
        solve::thick_restarted_eigsh_real(a, make_options(2, eigsh_target::SmallestAlgebraic{}, 10, 1e-10, 1),
                                          std::nullopt, nullptr);
      },
      ErrorKind::NotConverged);
  EXPECT_EQ(e.iterations(), 1u);
  expect_failure(
      [&] {
        solve::thick_restarted_eigsh_real(a, make_options(1, eigsh_target::Shift{0.5}, 10), std::nullopt,
                                          nullptr);
      },
      ErrorKind::UnsupportedBackend,
      "unsupported backend: real shift-invert requires a reusable real factorization");
}

// With a shift far outside the spectrum every image is a multiple of its
// vector up to rounding. Judged against the operator's scale (1e-15 here)
// that is no breakdown, so the first cycle spans its m = 10 vectors; no Ritz
// pair converges, the restart cycles then neither apply the operator nor
// lock a pair, and the solve ends instead of repeating them.
TEST(ThickRestart, CyclesWithoutProgressEnd) {
  const Operator a = counting_diagonal(50, MatrixFormat::Csc);
  const EigshOptions options = make_options(1, eigsh_target::Shift{-1e15}, 10);
  for (const bool real : {true, false}) {
    SCOPED_TRACE(real);
    const TalvoError e = expect_failure(
        [&] {
          auto factorization = a.shifted_solver(-1e15);
          if (real) {
            solve::thick_restarted_eigsh_real(a, options, std::nullopt, std::move(factorization));
          } else {
            solve::thick_restarted_eigsh_complex(a, options, std::nullopt, std::move(factorization));
          }
        },
        ErrorKind::NotConverged);
    EXPECT_EQ(e.iterations(), 10u);
    EXPECT_GT(e.residual(), 1.0);
  }
}

// The top of the spectrum converges long before the clustered bottom; the
// result must still hold the lowest eigenvalue, not the two highest.
TEST(ThickRestart, BothEndsKeepsTheLowEnd) {
  std::vector<double> values(300);
  for (std::size_t i = 0; i < 299; ++i) values[i] = 0.05 * static_cast<double>(i);
  values[299] = 100.0;
  const Operator a = diagonal(values);
  for (const bool real : {true, false}) {
    SCOPED_TRACE(real);
    const EigshOptions options = make_options(2, eigsh_target::BothEnds{}, 8, 1e-8, 100000);
    const Eigensystem r = real ? solve::thick_restarted_eigsh_real(a, options, std::nullopt, nullptr)
                               : solve::thick_restarted_eigsh_complex(a, options, std::nullopt, nullptr);
    ASSERT_EQ(r.eigenvalues.size(), 2u);
    EXPECT_NEAR(r.eigenvalues[0], 0.0, 1e-6);
    EXPECT_NEAR(r.eigenvalues[1], 100.0, 1e-6);
  }
}

TEST(ThickRestart, CandidateSortIsStable) {
  std::vector<solve::RealRitzCandidate> c(4);
  const double values[] = {2.0, -3.0, 3.0, -2.0};
  for (std::size_t i = 0; i < 4; ++i) {
    c[i].value = values[i];
    c[i].residual = static_cast<double>(i);
  }
  solve::sort_real_candidates(c, eigsh_target::LargestMagnitude{});
  EXPECT_EQ(c[0].residual, 1.0);
  EXPECT_EQ(c[1].residual, 2.0);
  EXPECT_EQ(c[2].residual, 0.0);
  EXPECT_EQ(c[3].residual, 3.0);
}

// ------------------------------------------------------------ shift-invert

TEST(TransformedApply, RoutesAndSolves) {
  const Operator a = diagonal({2.0, 3.0});
  const std::vector<Complex> x = {Complex(1.0, 0.0), Complex(1.0, 0.0)};
  std::vector<Complex> y(2);
  solve::transformed_apply(a, make_options(1, eigsh_target::BothEnds{}), nullptr, x, y);
  EXPECT_EQ(y[0], Complex(2.0, 0.0));
  EXPECT_EQ(y[1], Complex(3.0, 0.0));
  // GMRES.
  const EigshOptions shift = make_options(1, eigsh_target::Shift{0.0});
  solve::transformed_apply(a, shift, nullptr, x, y);
  EXPECT_NEAR(y[0].real(), 0.5, 1e-10);
  EXPECT_NEAR(y[1].real(), 1.0 / 3.0, 1e-10);
  // Through a factorisation, which is all that is consulted.
  const Operator csc = a.converted(MatrixFormat::Csc);
  const auto solver = csc.shifted_solver(1.0);
  solve::transformed_apply(a, shift, solver.get(), x, y);
  EXPECT_NEAR(y[0].real(), 1.0, 1e-14);
  EXPECT_NEAR(y[1].real(), 0.5, 1e-14);
  // A vanishing right-hand side.
  y = {Complex(7.0, 7.0), Complex(7.0, 7.0)};
  solve::transformed_apply(a, shift, nullptr, std::vector<Complex>(2), y);
  EXPECT_EQ(y[0], Complex(0.0, 0.0));
  EXPECT_EQ(y[1], Complex(0.0, 0.0));
}

TEST(TransformedApply, GmresFailures) {
  // sigma an eigenvalue and x its eigenvector: the first step breaks down
  // and the normal equations are singular.
  const Operator a = diagonal({2.0, 3.0});
  std::vector<Complex> y(2);
  TalvoError e = expect_failure(
      [&] {
        solve::transformed_apply(a, make_options(1, eigsh_target::Shift{2.0}), nullptr,
                                 std::vector<Complex>{Complex(3.0, 0.0), Complex(0.0, 0.0)}, y);
      },
      ErrorKind::NotConverged);
  EXPECT_EQ(e.iterations(), 0u);
  EXPECT_EQ(e.residual(), 3.0);
  // The cyclic shift stagnates until n steps; the budget is at least 128.
  const std::size_t n = 300;
  std::vector<Triplet> t;
  for (std::size_t i = 0; i < n; ++i) t.push_back({(i + 1) % n, i, {1.0, 0.0}});
  const Operator cycle = Operator::from_triplets(n, n, t, MatrixFormat::Csr);
  std::vector<Complex> x(n);
  x[0] = Complex(1.0, 0.0);
  y.assign(n, Complex(0.0, 0.0));
  for (const std::uint64_t max_iterations : {10u, 200u}) {
    e = expect_failure(
        [&] {
          solve::transformed_apply(
              cycle, make_options(1, eigsh_target::Shift{0.0}, std::nullopt, 1e-10, max_iterations), nullptr,
              x, y);
        },
        ErrorKind::NotConverged);
    EXPECT_EQ(e.iterations(), std::max<std::uint64_t>(max_iterations, 128));
  }
}

// A well-conditioned shifted system is solved in a few dozen products, not
// one whole restart cycle (256 here) per solve.
TEST(TransformedApply, GmresStopsWhenItsResidualMeetsTheTarget) {
  class ProductCounting final : public LinearOperator {
   public:
    explicit ProductCounting(const Operator& inner) : inner_(inner) {}
    Shape shape() const override { return inner_.shape(); }
    MatrixFormat format() const override { return MatrixFormat::MatrixFree; }
    void apply(std::span<const Complex> x, std::span<Complex> y) const override {
      ++products;
      inner_.apply(x, y);
    }
    bool is_real() const override { return inner_.is_real(); }
    void apply_real(std::span<const double> x, std::span<double> y) const override {
      inner_.apply_real(x, y);
    }
    std::optional<std::vector<Triplet>> stored_triplets() const override { return std::nullopt; }
    std::unique_ptr<ShiftedLinearSolver> shifted_solver(double) const override { return nullptr; }
    mutable int products = 0;

   private:
    const Operator& inner_;
  };
  // Tridiagonal (1, 4, 1): its spectrum lies in (2, 6).
  const std::size_t n = 300;
  std::vector<Triplet> t;
  for (std::size_t i = 0; i < n; ++i) {
    t.push_back({i, i, {4.0, 0.0}});
    if (i + 1 < n) {
      t.push_back({i, i + 1, {1.0, 0.0}});
      t.push_back({i + 1, i, {1.0, 0.0}});
    }
  }
  const Operator a = Operator::from_triplets(n, n, t, MatrixFormat::Csr);
  std::vector<Complex> x(n);
  for (std::size_t i = 0; i < n; ++i) x[i] = Complex(std::cos(0.7 * i), std::sin(1.3 * i));
  std::vector<Complex> y(n);
  const ProductCounting counted(a);
  solve::transformed_apply(counted, make_options(1, eigsh_target::Shift{0.0}), nullptr, x, y);
  EXPECT_LE(counted.products, 80);
  std::vector<Complex> ay(n);
  a.apply(y, ay);
  double error = 0.0;
  double size = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    error += std::norm(ay[i] - x[i]);
    size += std::norm(x[i]);
  }
  EXPECT_LE(std::sqrt(error), 1e-10 * std::sqrt(size));
}

// Largest magnitude by thick restart of a few vectors: 30 levels of 3 to 17
// copies each between -0.963 and 0.998. The search can settle on the low
// end; the check must then look at the high end as well, whose |lambda| is
// larger, rather than settle on a further copy of the low one.
TEST(Eigsh, LargestMagnitudeCheckLooksAtBothEnds) {
  const std::vector<double> levels = {-0.962966, -0.90945,  -0.902485, -0.892139, -0.878395, -0.871571,
                                      -0.545363, -0.53098,  -0.457097, -0.428397, -0.233262, -0.215191,
                                      -0.183054, -0.130105, -0.013954, 0.030651,  0.111192,  0.304738,
                                      0.353379,  0.358363,  0.610006,  0.615882,  0.688462,  0.740177,
                                      0.744391,  0.759302,  0.790896,  0.795355,  0.948372,  0.998352};
  const std::vector<int> copies = {12, 13, 9,  15, 6,  14, 7,  12, 11, 8,  16, 15, 10, 13, 10,
                                   3,  17, 16, 9,  11, 15, 16, 13, 10, 13, 10, 7,  13, 13, 15};
  std::vector<double> values;
  for (std::size_t l = 0; l < levels.size(); ++l) values.insert(values.end(), copies[l], levels[l]);
  const Operator a = diagonal(values, MatrixFormat::Csc);
  for (const std::uint64_t m : {3u, 4u}) {
    try {
      const Eigensystem r = solve::eigsh(a, make_options(1, eigsh_target::LargestMagnitude{}, m));
      ASSERT_EQ(r.eigenvalues.size(), 1u);
      EXPECT_NEAR(r.eigenvalues[0], 0.998352, 1e-9) << "m = " << m;
    } catch (const TalvoError& error) {
      // A budget too small for so few vectors is refused, never answered short.
      EXPECT_EQ(error.kind(), ErrorKind::NotConverged) << "m = " << m;
    }
  }
}

// ------------------------------------------------------------- entry points

TEST(Eigsh, DenseRouteThresholds) {
  struct Case {
    std::size_t n;
    std::optional<std::uint64_t> krylov;
    bool dense;
  };
  const Case cases[] = {
      {128, 40, true}, {129, 40, false}, {256, std::nullopt, true}, {257, std::nullopt, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.n);
    const Eigensystem r =
        solve::eigsh(counting_diagonal(c.n), make_options(2, eigsh_target::SmallestAlgebraic{}, c.krylov));
    EXPECT_EQ(r.iterations == 1, c.dense);
    EXPECT_NEAR(r.eigenvalues[1], 2.0, 1e-9);
  }
}

TEST(Eigsh, EntryChecks) {
  const Operator rect = Operator::from_triplets(3, 4, {}, MatrixFormat::Csr);
  expect_failure([&] { solve::eigsh(rect, make_options(1, eigsh_target::SmallestAlgebraic{})); },
                 ErrorKind::DimensionMismatch, "dimension mismatch: eigsh requires a square operator");
  const Operator a = counting_diagonal(100);
  const EigshOptions options = make_options(2, eigsh_target::LargestAlgebraic{});
  expect_failure([&] { solve::eigsh_with_initial(a, options, std::vector<Complex>(99)); },
                 ErrorKind::DimensionMismatch,
                 "dimension mismatch: eigsh initial vector does not match the operator: needs length 100, got 99");
  const Eigensystem plain = solve::eigsh(a, options);
  const Eigensystem with_start =
      solve::eigsh_with_initial(a, options, std::vector<Complex>(100, Complex(1.0, 0.0)));
  EXPECT_EQ(plain.eigenvalues, with_start.eigenvalues);
  EXPECT_EQ(plain.eigenvectors, with_start.eigenvectors);
  // max_iterations below k leaves no room for a run: a dimension the dense
  // fallback holds is answered there whatever the budget, a larger one is
  // refused naming the budget.
  struct Case {
    std::size_t n;
    std::uint64_t k, max_iterations;
  };
  for (const Case& c : {Case{1000, 6, 5}, Case{2048, 1200, 1000}, Case{300, 290, 1}}) {
    SCOPED_TRACE(c.n);
    const Operator diagonal = counting_diagonal(c.n);
    const Eigensystem tight = solve::eigsh(diagonal, make_options(c.k, eigsh_target::SmallestAlgebraic{},
                                                                  std::nullopt, 1e-10, c.max_iterations));
    ASSERT_EQ(tight.eigenvalues.size(), c.k);
    EXPECT_TRUE(tight.converged);
    for (std::uint64_t i = 0; i < c.k; ++i)
      EXPECT_NEAR(tight.eigenvalues[i], static_cast<double>(i + 1), 1e-9);
  }
  expect_failure(
      [&] {
        solve::eigsh(counting_diagonal(3000),
                     make_options(6, eigsh_target::SmallestAlgebraic{}, std::nullopt, 1e-10, 5));
      },
      ErrorKind::InvalidOptions,
      kKrylovTooSmall +
          "; it is min(max(8k + 64, 256), n, max_iterations) = 5 for eigenpairs 6: raise "
          "max_iterations (now 5) to 1024, four times the run of 256 vectors that 6 eigenpairs take");
}

// A tolerance no residual meets makes every Lanczos run fail, which exposes
// the iteration accounting of the routes.
TEST(Eigsh, IterationAccountingOfFailedRuns) {
  const double never = 1e-300;
  // 256, 512 and 1000 steps fail, the last run's restarts too (within the
  // budget); the dense fallback answers.
  const Eigensystem r = solve::eigsh(
      counting_diagonal(1000), make_options(4, eigsh_target::SmallestAlgebraic{}, std::nullopt, never, 5000));
  EXPECT_GE(r.iterations, 256u + 512u + 1000u + 1u);
  EXPECT_LE(r.iterations, 5000u + 1u);
  ASSERT_EQ(r.eigenvalues.size(), 4u);
  EXPECT_NEAR(r.eigenvalues[3], 4.0, 1e-10);
  // 256 and 512 steps fail; the budget leaves 232 < 512 for a third run, so
  // the second run's restarts spend what is left.
  const Operator big = counting_diagonal(5000);
  TalvoError e = expect_failure(
      [&] {
        solve::eigsh(big, make_options(10, eigsh_target::SmallestAlgebraic{}, std::nullopt, never, 1000));
      },
      ErrorKind::NotConverged);
  EXPECT_EQ(e.iterations(), 1000u);
  EXPECT_EQ(e.message().rfind("solver did not converge after 1000 iterations; residual=", 0), 0u);
  // Every route's text goes on with the settings to raise and their values.
  const auto ends_with = [](const std::string& text, const std::string& end) {
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
  };
  EXPECT_TRUE(ends_with(
      e.message(),
      "; raise max_iterations (now 1000, e.g. to 4000), which the Lanczos runs and their searches for "
      "further copies of degenerate levels share, or set krylov_dimension (now unset)"))
      << e.message();
  // A named dimension above 95 is one run whose unconverged pairs are
  // searched for by restarts within the budget.
  e = expect_failure(
      [&] { solve::eigsh(big, make_options(2, eigsh_target::SmallestAlgebraic{}, 96, never)); },
      ErrorKind::NotConverged);
  EXPECT_EQ(e.iterations(), 1000u);
  EXPECT_TRUE(
      ends_with(e.message(),
                "; raise max_iterations (now 1000, e.g. to 4000), of which the run of krylov_dimension 96 "
                "spends 96 and its searches for further pairs the rest, or leave krylov_dimension (now 96) "
                "unset"))
      << e.message();
  // 95 and below is thick restart, which spends the whole budget; at 95
  // krylov_dimension is at its most, and only the default route remains.
  e = expect_failure(
      [&] { solve::eigsh(big, make_options(2, eigsh_target::SmallestAlgebraic{}, 95, never, 300)); },
      ErrorKind::NotConverged);
  EXPECT_EQ(e.iterations(), 300u);
  EXPECT_TRUE(
      ends_with(e.message(),
                "; raise max_iterations (now 300, e.g. to 1200), or leave krylov_dimension (now 95, at most 95 "
                "for thick restart) unset"))
      << e.message();
}

// Forwards to an operator and counts the factorisations asked of it.
class CountingOperator final : public LinearOperator {
 public:
  explicit CountingOperator(const Operator& inner) : inner_(inner) {}
  Shape shape() const override { return inner_.shape(); }
  MatrixFormat format() const override { return inner_.format(); }
  void apply(std::span<const Complex> x, std::span<Complex> y) const override { inner_.apply(x, y); }
  bool is_real() const override { return inner_.is_real(); }
  void apply_real(std::span<const double> x, std::span<double> y) const override { inner_.apply_real(x, y); }
  std::optional<std::vector<Triplet>> stored_triplets() const override { return inner_.stored_triplets(); }
  std::unique_ptr<ShiftedLinearSolver> shifted_solver(double sigma) const override {
    ++factorisations;
    return inner_.shifted_solver(sigma);
  }
  mutable int factorisations = 0;

 private:
  const Operator& inner_;
};

// Expanding runs with a shift share one factorisation: runs of 256 and 400
// steps fail (the last with its restarts), and the dense fallback answers.
TEST(Eigsh, ExpandingRunsFactoriseOnce) {
  const Operator a = counting_diagonal(400, MatrixFormat::Csc);
  for (const bool complex_start : {false, true}) {
    CountingOperator counted(a);
    const EigshOptions options = make_options(2, eigsh_target::Shift{10.3}, std::nullopt, 1e-300);
    const std::vector<Complex> start(400, Complex(1.0, complex_start ? 1.0 : 0.0));
    const Eigensystem r = solve::eigsh_with_initial(counted, options, start);
    EXPECT_EQ(counted.factorisations, 1);
    EXPECT_GE(r.iterations, 256u + 400u + 1u);
    EXPECT_LE(r.iterations, 1000u + 1u);
    ASSERT_EQ(r.eigenvalues.size(), 2u);
    EXPECT_NEAR(r.eigenvalues[0], 10.0, 1e-9);
    EXPECT_NEAR(r.eigenvalues[1], 11.0, 1e-9);
  }
}

// With a shift on the thick-restart route the real variant takes the csc
// factorisation; csr goes complex through GMRES; an imaginary start entry
// above 1e-14 goes complex with the factorisation. All agree.
TEST(Eigsh, ShiftInvertThickRestartVariantsAgree) {
  std::vector<double> values(200);
  for (std::size_t i = 0; i < values.size(); ++i) values[i] = std::sqrt(static_cast<double>(i));
  const Operator csc = diagonal(values, MatrixFormat::Csc);
  const Operator csr = diagonal(values, MatrixFormat::Csr);
  const EigshOptions options = make_options(2, eigsh_target::Shift{3.01}, 10);
  std::vector<Complex> start(values.size(), Complex(1.0, 0.0));
  const Eigensystem real = solve::eigsh_with_initial(csc, options, start);
  start[5] = Complex(1.0, 2e-14);
  const Eigensystem complex = solve::eigsh_with_initial(csc, options, start);
  const Eigensystem gmres = solve::eigsh(csr, options);
  for (const Eigensystem* r : {&real, &complex, &gmres}) {
    ASSERT_EQ(r->eigenvalues.size(), 2u);
    EXPECT_NEAR(r->eigenvalues[0], 3.0, 1e-9);
    EXPECT_NEAR(r->eigenvalues[1], std::sqrt(10.0), 1e-9);
  }
}

// A shift exactly on an eigenvalue of diag(1..400): (A - sigma I) is
// singular, so the solve factorises at a moved shift and answers the
// eigenvalue and its neighbours, ranked by distance to the requested shift,
// on every route and on every stored format (csr, dia and dense through a
// sparse LU of their gathered entries).
TEST(Eigsh, ShiftOnAnEigenvalueAnswersItOnEveryRouteAndFormat) {
  for (const MatrixFormat format :
       {MatrixFormat::Csc, MatrixFormat::Csr, MatrixFormat::Dia, MatrixFormat::Dense}) {
    const Operator a = counting_diagonal(400, format);
    for (const std::optional<std::uint64_t> krylov :
         {std::optional<std::uint64_t>{}, std::optional<std::uint64_t>{20},
          std::optional<std::uint64_t>{120}}) {
      const Eigensystem one = solve::eigsh(a, make_options(1, eigsh_target::Shift{10.0}, krylov));
      ASSERT_EQ(one.eigenvalues.size(), 1u);
      EXPECT_NEAR(one.eigenvalues[0], 10.0, 1e-9);
      const Eigensystem three = solve::eigsh(a, make_options(3, eigsh_target::Shift{10.0}, krylov));
      ASSERT_EQ(three.eigenvalues.size(), 3u);
      EXPECT_NEAR(three.eigenvalues[0], 10.0, 1e-9);
      std::vector<double> sorted = three.eigenvalues;
      std::sort(sorted.begin(), sorted.end());
      EXPECT_NEAR(sorted[0], 9.0, 1e-9);
      EXPECT_NEAR(sorted[2], 11.0, 1e-9);
    }
  }
}

// The gathered factorisation of a non-csc operator answers as csc does.
TEST(Eigsh, PrepareShiftFactorisesStoredFormats) {
  for (const MatrixFormat format : {MatrixFormat::Csr, MatrixFormat::Dia, MatrixFormat::Dense}) {
    const Operator a = counting_diagonal(50, format);
    solve::PreparedShift prepared = solve::prepare_shift(a, 10.5, 0);
    ASSERT_NE(prepared.solver, nullptr);
    EXPECT_FALSE(prepared.moved);
    std::vector<Complex> b(50, Complex(1.0, 0.0));
    std::vector<Complex> x(50);
    prepared.solver->solve(b, x);
    for (std::size_t i = 0; i < 50; ++i)
      EXPECT_NEAR(x[i].real(), 1.0 / (static_cast<double>(i + 1) - 10.5), 1e-12);
  }
  const solve::PreparedShift singular =
      solve::prepare_shift(counting_diagonal(50, MatrixFormat::Csc), 7.0, 0);
  EXPECT_TRUE(singular.moved);
  EXPECT_NE(singular.sigma, 7.0);
  EXPECT_LT(std::fabs(singular.sigma - 7.0), 1e-3);
}

}  // namespace
}  // namespace talvo::testing
