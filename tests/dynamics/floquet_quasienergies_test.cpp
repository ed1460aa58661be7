#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <numbers>
#include <string>
#include <vector>

#include "backend/dense_backend.hpp"
#include "backend/random_dense.hpp"
#include "core/number_format.hpp"
#include "dynamics/floquet.hpp"
#include "solve/spin_chain_operator.hpp"
#include "test_support.hpp"

namespace talvo {
namespace {

using talvo::testing::expect_error;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kPi = std::numbers::pi;

Operator diagonal_unitary(const std::vector<Complex>& diagonal) {
  std::vector<Triplet> entries;
  for (std::uint64_t i = 0; i < diagonal.size(); ++i) entries.push_back({i, i, diagonal[i]});
  return Operator::from_triplets(diagonal.size(), diagonal.size(), entries, MatrixFormat::Csc);
}

double max_distance(const std::vector<Complex>& a, const std::vector<Complex>& b) {
  EXPECT_EQ(a.size(), b.size());
  double worst = 0.0;
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) worst = std::max(worst, std::abs(a[i] - b[i]));
  return worst;
}

// max |<v_j, v_k> - delta_jk|.
double orthonormality_defect(const std::vector<std::vector<Complex>>& vectors) {
  double worst = 0.0;
  for (std::size_t j = 0; j < vectors.size(); ++j) {
    for (std::size_t k = 0; k < vectors.size(); ++k) {
      Complex dot(0.0, 0.0);
      for (std::size_t i = 0; i < vectors[k].size(); ++i) dot += std::conj(vectors[j][i]) * vectors[k][i];
      worst = std::max(worst, std::abs(dot - (j == k ? 1.0 : 0.0)));
    }
  }
  return worst;
}

TEST(FloquetSpectrum, DiagonalPhases) {
  const std::vector<double> theta = {0.9, -2.1, 0.3, 3.0, -0.4};
  std::vector<Complex> diagonal;
  for (double t : theta) diagonal.push_back(std::exp(Complex(0.0, -t)));
  const FloquetAnalysis a =
      dynamics::analyze_floquet_unitary(diagonal_unitary(diagonal), MatrixFormat::Csr, 1.0);
  const std::vector<double> ascending = {-2.1, -0.4, 0.3, 0.9, 3.0};
  ASSERT_EQ(a.eigensystem.quasienergies.size(), 5u);
  for (std::size_t k = 0; k < 5; ++k) {
    EXPECT_NEAR(a.eigensystem.quasienergies[k], ascending[k], 1e-15);
    EXPECT_LT(std::abs(a.eigensystem.eigenvalues[k] - std::exp(Complex(0.0, -ascending[k]))), 1e-15);
    EXPECT_LT(a.eigensystem.residuals[k], 1e-15);
  }
  EXPECT_LT(a.unitarity_residual, 1e-15);
  const std::vector<Complex> h = a.effective_hamiltonian.to_dense();
  for (std::size_t i = 0; i < 5; ++i)
    for (std::size_t j = 0; j < 5; ++j)
      EXPECT_NEAR(std::abs(h[i * 5 + j] - (i == j ? theta[i] : 0.0)), 0.0, 1e-15);
  EXPECT_EQ(a.effective_hamiltonian.format(), MatrixFormat::Csr);
  EXPECT_EQ(a.unitary.format(), MatrixFormat::Csr);
  EXPECT_EQ(a.period, 1.0);
  EXPECT_EQ(a.protocol_duration, 1.0);
}

// Eigenvalues +1 give quasi-energies -0; the effective Hamiltonian is zero
// and keeps no entry in a sparse format.
TEST(FloquetSpectrum, IdentityHasNegativeZeroQuasienergies) {
  const FloquetAnalysis a =
      dynamics::analyze_floquet_unitary(diagonal_unitary({1.0, 1.0, 1.0}), MatrixFormat::Csr, 2.0);
  for (double e : a.eigensystem.quasienergies) {
    EXPECT_EQ(e, 0.0);
    EXPECT_TRUE(std::signbit(e));
  }
  EXPECT_EQ(a.effective_hamiltonian.nnz(), 0u);
  EXPECT_EQ(orthonormality_defect(a.eigensystem.eigenvectors), 0.0);
}

TEST(FloquetSpectrum, EigenvalueOffUnitCircle) {
  try {
    dynamics::analyze_floquet_unitary(diagonal_unitary({2.0, 2.0}), MatrixFormat::Dense, 1.0);
    ADD_FAILURE() << "expected a refusal";
  } catch (const TalvoError& e) {
    EXPECT_EQ(e.kind(), ErrorKind::InvalidOptions);
    EXPECT_STREQ(e.what(),
                 "invalid options: the Floquet propagator is not unitary: an eigenvalue of modulus 2 lies 1 off "
                 "the unit circle (more than 1e-08)");
  }
}

// A U that is not normal but has its eigenvalues on the unit circle passes;
// its Schur vectors are then not all eigenvectors, and the residuals and the
// unitarity residual show it.
TEST(FloquetSpectrum, NonNormalPropagatorShowsInResiduals) {
  const std::vector<Complex> u = {1.0, 0.5, 0.0, 1.0};
  const FloquetEigensystem e = dynamics::floquet_eigensystem_from_dense(u, 2, 1.0);
  std::vector<double> residuals = e.residuals;
  std::sort(residuals.begin(), residuals.end());
  EXPECT_LT(residuals[0], 1e-15);
  EXPECT_NEAR(residuals[1], 0.5, 1e-15);
  const FloquetAnalysis a =
      dynamics::analyze_floquet_unitary(Operator::from_dense(2, 2, u), MatrixFormat::Dense, 1.0);
  EXPECT_NEAR(a.unitarity_residual, std::sqrt(2.0 * 0.25 + 0.0625) / 2.0, 1e-15);
}

// On the negative real axis the sign of the zero imaginary part decides.
TEST(FloquetSpectrum, NegativeRealAxis) {
  const double period = 2.0;
  const FloquetEigensystem plus =
      dynamics::floquet_eigensystem_from_dense(std::vector<Complex>{Complex(-1.0, 0.0)}, 1, period);
  EXPECT_EQ(plus.quasienergies[0], -kPi / period);
  const FloquetEigensystem minus =
      dynamics::floquet_eigensystem_from_dense(std::vector<Complex>{Complex(-1.0, -0.0)}, 1, period);
  EXPECT_EQ(minus.quasienergies[0], kPi / period);
}

// One step H for tau: H_eff = H for ||H|| tau < pi; a stored period 2 tau
// halves the quasi-energies and leaves the protocol duration at tau.
TEST(FloquetSpectrum, DriveAndStoredPeriod) {
  const std::uint64_t n = 6;
  const double tau = 0.5;
  const auto h = backend::testing::random_hermitian(n, 21);  // ||H|| < 6
  const Floquet drive =
      Floquet::make({DriveStep::make(std::make_shared<const Operator>(Operator::from_dense(n, n, h)), tau)});
  const FloquetAnalysis a = drive.analyze(MatrixFormat::Dense);
  EXPECT_EQ(a.period, tau);
  EXPECT_EQ(a.protocol_duration, tau);
  EXPECT_LT(max_distance(a.effective_hamiltonian.to_dense(), h), 1e-12);
  EXPECT_LT(a.unitarity_residual, 1e-14);

  const FloquetAnalysis doubled = drive.with_period(2.0 * tau).analyze(MatrixFormat::Csc);
  EXPECT_EQ(doubled.period, 2.0 * tau);
  EXPECT_EQ(doubled.protocol_duration, tau);
  for (std::size_t k = 0; k < n; ++k) {
    EXPECT_NEAR(doubled.eigensystem.quasienergies[k], a.eigensystem.quasienergies[k] / 2.0, 1e-14);
  }
  EXPECT_EQ(doubled.unitary.format(), MatrixFormat::Csc);

  const FloquetSpectrum s = drive.spectrum(MatrixFormat::Dense);
  EXPECT_EQ(s.eigensystem.quasienergies, a.eigensystem.quasienergies);
  EXPECT_EQ(s.unitary.to_dense(), a.unitary.to_dense());
}

// The Heisenberg ring L = 4 over its 16 states has the spectrum -2, -1 (x3),
// 0 (x7), 1 (x5). The Schur vectors stay orthonormal inside the degenerate
// eigenspaces, so the effective Hamiltonian of exp(-i H) is H itself.
TEST(FloquetSpectrum, DegenerateSpectrumGivesOrthonormalVectors) {
  const SpinBasis1D basis = SpinBasisBuilder(4, 1).build();
  const auto ring = std::make_shared<const Operator>(
      testing::chain_operator(basis, testing::heisenberg_ring(4), MatrixFormat::Csr));
  const FloquetAnalysis a = Floquet::make({DriveStep::make(ring, 1.0)}).analyze(MatrixFormat::Dense);
  std::vector<double> expected = {-2.0, -1.0, -1.0, -1.0};
  expected.insert(expected.end(), 7, 0.0);
  expected.insert(expected.end(), 5, 1.0);
  ASSERT_EQ(a.eigensystem.quasienergies.size(), 16u);
  for (std::size_t k = 0; k < 16; ++k) EXPECT_NEAR(a.eigensystem.quasienergies[k], expected[k], 1e-12);
  EXPECT_LT(orthonormality_defect(a.eigensystem.eigenvectors), 1e-12);
  EXPECT_LT(max_distance(a.effective_hamiltonian.to_dense(), ring->to_dense()), 1e-12);
  for (double r : a.eigensystem.residuals) EXPECT_LT(r, 1e-12);
}

TEST(FloquetSpectrum, Errors) {
  const Operator wide = Operator::from_dense(2, 3, std::vector<Complex>(6));
  expect_error([&] { dynamics::analyze_floquet_unitary(wide, MatrixFormat::Dense, 1.0); },
               ErrorKind::DimensionMismatch, "dimension mismatch: a Floquet propagator must be square");
  const Operator identity = diagonal_unitary({1.0, 1.0});
  for (double period : {0.0, -1.0, kInf, kNaN}) {
    expect_error([&] { dynamics::analyze_floquet_unitary(identity, MatrixFormat::Dense, period); },
                 ErrorKind::InvalidOptions,
                 "invalid options: Floquet analyses require a finite positive period");
  }
  const Floquet idle = Floquet::make({DriveStep::make(std::make_shared<const Operator>(identity), 0.0)});
  expect_error([&] { idle.analyze(MatrixFormat::Dense); }, ErrorKind::InvalidOptions,
               "invalid options: Floquet spectra require a positive period");
  EXPECT_EQ(idle.with_period(1.0).analyze(MatrixFormat::Dense).protocol_duration, 0.0);

  FloquetEigensystem malformed;
  malformed.quasienergies = {1.0};
  malformed.eigenvectors = {{1.0, 0.0, 0.0}};
  expect_error([&] { dynamics::floquet_effective_hamiltonian(malformed, 2, MatrixFormat::Dense); },
               ErrorKind::DimensionMismatch, "dimension mismatch: Floquet eigenvectors must have length 2");
}

// ---------------------------------------------------------------- accuracy

// The documented rounding of a drive's phases per radian its steps sweep.
constexpr double kRoundingPerRadian = 4 * 0x1p-52;

std::shared_ptr<const Operator> dense_step(std::uint64_t n, std::vector<Complex> values) {
  return std::make_shared<const Operator>(Operator::from_dense(n, n, std::move(values)));
}

// The distance of two phases around the circle, in extended precision.
long double circle_distance(long double a, long double b) {
  return std::fabs(std::remainder(a - b, 2 * std::numbers::pi_v<long double>));
}

// H = [[1, 0.5], [0.5, -1]], eigenvalues +-sqrt(5/4), alone for t (with the
// period t or 2 t), and followed by 2 H + 1/2 for t / 2, which commutes with
// it: the exact phases are the eigenvalues' sums lambda_k t_k, folded into
// the zone. Every duration from 1e-300 to 1e16 is answered within the
// documented rounding 4 * 2^-52 sum ||H_k|| t_k of the phases, or refused
// where that exceeds 1e-8, with the protocol duration named.
TEST(FloquetAccuracy, CommutingStepsAcrossDurations) {
  const std::vector<Complex> h = {1.0, 0.5, 0.5, -1.0};
  const std::vector<Complex> h2 = {2.5, 1.0, 1.0, -1.5};
  const long double root = std::sqrt(1.25L);
  const std::string refused_start =
      "invalid options: Floquet quasienergies would be decided by rounding: the steps sweep phases of up to sum "
      "||H_k|| t_k = ";
  for (const double t : {1e-300, 1e-200, 1e-100, 1e-40, 1e-20, 1e-16, 1e-12, 1e-8, 1e-3, 1.0, 7.0, 1e3, 1e6,
                         1e7, 1e8, 1e12, 1e15, 1e16}) {
    for (int drive_kind = 0; drive_kind < 3; ++drive_kind) {
      SCOPED_TRACE("duration " + format_shortest(t) + ", drive " + std::to_string(drive_kind));
      std::vector<DriveStep> steps = {DriveStep::make(dense_step(2, h), t)};
      // sum_k lambda_k t_k = a lambda t + b t per eigenvalue lambda, and the
      // phase swept at most.
      long double a = 1.0L;
      long double b = 0.0L;
      if (drive_kind == 2) {
        steps.push_back(DriveStep::make(dense_step(2, h2), t / 2));
        a = 2.0L;
        b = 0.25L;
      }
      const long double swept = root * t + (drive_kind == 2 ? (2 * root + 0.5L) * (t / 2) : 0.0L);
      Floquet drive = Floquet::make(steps);
      if (drive_kind == 1) drive = drive.with_period(2 * t);
      const double period = drive.analysis_period();
      if (kRoundingPerRadian * static_cast<double>(swept) > kFloquetPhaseAccuracy) {
        try {
          drive.analyze(MatrixFormat::Dense);
          ADD_FAILURE() << "expected a refusal";
        } catch (const TalvoError& e) {
          const std::string text = e.what();
          EXPECT_EQ(e.kind(), ErrorKind::InvalidOptions);
          EXPECT_TRUE(text.starts_with(refused_start)) << text;
          EXPECT_NE(text.find("over the protocol duration " + format_shortest(drive.protocol_duration()) + ","),
                    std::string::npos)
              << text;
          EXPECT_TRUE(text.ends_with(" or less")) << text;
        }
        continue;
      }
      const FloquetAnalysis analysis = drive.analyze(MatrixFormat::Dense);
      const std::vector<double>& eps = analysis.eigensystem.quasienergies;
      ASSERT_EQ(eps.size(), 2u);
      // The phase bound, in units of the quasienergy: sum ||H_k|| t_k / T.
      const long double bound = kRoundingPerRadian * (swept / period);
      std::vector<long double> phases;
      for (const long double lambda : {-root, root}) phases.push_back(a * lambda * t + b * t);
      for (const double e : eps) {
        ASSERT_TRUE(std::isfinite(e));
        // The nearer exact phase, around the circle, in units of 1 / T.
        long double best = INFINITY;
        for (const long double theta : phases) {
          best = std::min(best, circle_distance(-static_cast<long double>(e) * period, -theta) / period);
        }
        EXPECT_LE(best, bound) << e;
      }
      // One step whose phases stay within the zone: H_F is H itself.
      if (drive_kind == 0 && root * t < 3.0L) {
        const std::vector<Complex> hf = analysis.effective_hamiltonian.to_dense();
        for (std::size_t i = 0; i < 4; ++i) EXPECT_LE(std::abs(hf[i] - h[i]), 2 * bound) << i;
      }
    }
  }
}

// The step s H = s [[1, 0.5], [0.5, -1]] over t, at scales and durations
// from 1e-300 to 1e300 whose phases +-sqrt(5/4) s t stay within the zone:
// the quasienergies are +-sqrt(5/4) s to the last digits, the effective
// Hamiltonian is s H and the unitary keeps the entries that carry the
// phases, however small, in a sparse format too: what is zero in them is
// judged against their own scale (H_F's largest entry, U - I's).
TEST(FloquetAccuracy, ScaledStepsKeepTheirEntries) {
  const std::vector<Complex> h = {1.0, 0.5, 0.5, -1.0};
  const long double root = std::sqrt(1.25L);
  const double cases[][2] = {{1.0, 1e-300}, {1.0, 1e-20}, {1.0, 1.0},       {1e-16, 1e16},
                             {1e-300, 1e300}, {1e-20, 1e-280}, {1e100, 1e-100}, {1e150, 1e-300}};
  for (const auto& [scale, t] : cases) {
    SCOPED_TRACE(format_shortest(scale) + " H over " + format_shortest(t));
    std::vector<Complex> scaled = h;
    for (Complex& x : scaled) x *= scale;
    const FloquetAnalysis a = Floquet::make({DriveStep::make(dense_step(2, scaled), t)}).analyze(MatrixFormat::Csr);
    ASSERT_EQ(a.eigensystem.quasienergies.size(), 2u);
    EXPECT_NEAR(a.eigensystem.quasienergies[0] / (-root * scale), 1.0L, 1e-12);
    EXPECT_NEAR(a.eigensystem.quasienergies[1] / (root * scale), 1.0L, 1e-12);
    EXPECT_EQ(a.effective_hamiltonian.format(), MatrixFormat::Csr);
    EXPECT_EQ(a.effective_hamiltonian.nnz(), 4u);
    const std::vector<Complex> hf = a.effective_hamiltonian.to_dense();
    for (std::size_t i = 0; i < 4; ++i) EXPECT_LE(std::abs(hf[i] / scale - h[i]), 1e-12) << i;
    EXPECT_EQ(a.unitary.nnz(), 4u);
  }
}

// Two steps that do not commute, too short for their commutator to reach
// the last digit (its share is about ||H|| t): the quasienergies are the
// eigenvalues of (H1 t1 + H2 t2) / T, to the rounding of both.
TEST(FloquetAccuracy, ShortNoncommutingSteps) {
  const std::uint64_t n = 3;
  const auto h1 = backend::testing::random_hermitian(n, 5);
  const auto h2 = backend::testing::random_hermitian(n, 6);
  std::vector<Complex> mean(n * n);
  for (std::size_t i = 0; i < mean.size(); ++i) mean[i] = 0.5 * (h1[i] + h2[i]);
  const std::vector<double> expected = backend::hermitian_eigenpairs(mean, n).eigenvalues;
  double scale = 0.0;
  for (const auto* m : {&h1, &h2}) {
    for (double lambda : backend::hermitian_eigenpairs(*m, n).eigenvalues) scale = std::max(scale, std::fabs(lambda));
  }
  for (const double t : {1e-300, 1e-250, 1e-200, 1e-100, 1e-40, 1e-20}) {
    SCOPED_TRACE(format_shortest(t));
    const FloquetAnalysis a =
        Floquet::make({DriveStep::make(dense_step(n, h1), t), DriveStep::make(dense_step(n, h2), t)})
            .analyze(MatrixFormat::Dense);
    ASSERT_EQ(a.period, 2 * t);
    for (std::size_t k = 0; k < n; ++k) {
      EXPECT_NEAR(a.eigensystem.quasienergies[k], expected[k], 2 * kRoundingPerRadian * scale);
    }
  }
}

// A rotation [[c, -s], [s, c]] has the eigenvalues c +- i s exactly: its
// quasienergies -+atan2(s, c) / T keep their relative accuracy for phases
// down to 1e-300, and a quasienergy beyond the double range is refused with
// the period named and the least that answers; every answered number is
// finite.
TEST(FloquetAccuracy, GivenRotationAcrossScales) {
  struct RotationCase {
    double angle;
    double period;
    std::string error;
  };
  const std::string overflow = "invalid options: Floquet quasienergies overflow: an eigenvalue's phase 2 over the period ";
  const std::vector<RotationCase> cases = {
      {1e-300, 1e-300, ""}, {1e-150, 1e-150, ""}, {1e-16, 1e-16, ""}, {1e-8, 1e-8, ""},  {0.5, 0.5, ""},
      {1e-300, 5e-324, ""}, {2.0, 1e-300, ""},   {2.0, 1.2e-308, ""}, {3.0, 1.0, ""},
      {2.0, 1e-308, overflow + "1e-308 lies beyond the double range; the period must be at least 1.2e-308"},
      {2.0, 5e-324, overflow + "5e-324 lies beyond the double range; the period must be at least 1.2e-308"},
  };
  for (const RotationCase& c : cases) {
    SCOPED_TRACE(format_shortest(c.angle) + " over " + format_shortest(c.period));
    const double s = std::sin(c.angle);
    const double co = std::cos(c.angle);
    const Operator u = Operator::from_dense(2, 2, {co, -s, s, co});
    if (!c.error.empty()) {
      expect_error([&] { dynamics::analyze_floquet_unitary(u, MatrixFormat::Dense, c.period); },
                   ErrorKind::InvalidOptions, c.error);
      continue;
    }
    const FloquetAnalysis a = dynamics::analyze_floquet_unitary(u, MatrixFormat::Dense, c.period);
    const long double phase = std::atan2(static_cast<long double>(s), static_cast<long double>(co));
    const long double exact = phase / c.period;
    ASSERT_EQ(a.eigensystem.quasienergies.size(), 2u);
    EXPECT_NEAR(a.eigensystem.quasienergies[0] / exact, -1.0L, 8 * 0x1p-52);
    EXPECT_NEAR(a.eigensystem.quasienergies[1] / exact, 1.0L, 8 * 0x1p-52);
    for (const Complex& x : a.effective_hamiltonian.to_dense()) {
      EXPECT_TRUE(std::isfinite(x.real()) && std::isfinite(x.imag()));
    }
  }
}

// Beyond 128 states U is formed column by column: the open hopping chain,
// eigenvalues -2 cos(k pi / (n + 1)), is answered within the promise over
// one unit of time and refused where its 1e-12 step tolerance would decide
// phases of 1e-6.
TEST(FloquetAccuracy, ColumnPathPhases) {
  const std::uint64_t n = 129;
  std::vector<Triplet> entries;
  for (std::uint64_t i = 0; i + 1 < n; ++i) {
    entries.push_back({i, i + 1, -1.0});
    entries.push_back({i + 1, i, -1.0});
  }
  const auto chain = std::make_shared<const Operator>(Operator::from_triplets(n, n, entries, MatrixFormat::Csr));
  const FloquetAnalysis a = Floquet::make({DriveStep::make(chain, 1.0)}).analyze(MatrixFormat::Csr);
  for (std::size_t k = 0; k < n; ++k) {
    const double exact = -2.0 * std::cos(static_cast<double>(k + 1) * kPi / static_cast<double>(n + 1));
    EXPECT_NEAR(a.eigensystem.quasienergies[k], exact, kFloquetPhaseAccuracy);
  }
  // The chain times s = 2^k over 1 / s, at scales far from one (1e-250 to
  // 1e250): s times the same.
  for (const int k : {-830, -66, 830}) {
    SCOPED_TRACE(k);
    const auto scaled = std::make_shared<const Operator>(chain->times_power_of_two(k));
    const FloquetEigensystem e =
        Floquet::make({DriveStep::make(scaled, std::ldexp(1.0, -k))}).spectrum(MatrixFormat::Csr).eigensystem;
    for (std::size_t i = 0; i < n; ++i) {
      EXPECT_NEAR(std::ldexp(e.quasienergies[i], -k), a.eigensystem.quasienergies[i], 1e-12);
    }
  }
  try {
    Floquet::make({DriveStep::make(chain, 1e-7)}).analyze(MatrixFormat::Csr);
    ADD_FAILURE() << "expected a refusal";
  } catch (const TalvoError& e) {
    EXPECT_TRUE(std::string(e.what()).starts_with(
        "invalid options: Floquet quasienergies would be decided by rounding: a drive of 129 states is propagated "
        "column by column to a tolerance of 1e-12 per step, 1e-12 over its steps of nonzero duration, more than "
        "1e-08 of its largest phase "))
        << e.what();
  }
}

struct GridCase {
  std::uint64_t a, b, c, m;
  double period;
  std::string error;
};

TEST(FloquetTimeVector, Staged) {
  const FloquetTimeVector grid = FloquetTimeVector::staged(1, 2, 1, 4, 1.0);
  ASSERT_EQ(grid.times.size(), 17u);
  for (std::size_t i = 0; i < 17; ++i) EXPECT_EQ(grid.times[i], -1.0 + 0.25 * static_cast<double>(i));
  EXPECT_EQ(grid.cycles, 4u);
  EXPECT_EQ(grid.points_per_cycle, 4u);
  EXPECT_EQ(grid.period, 1.0);
  EXPECT_EQ(FloquetTimeVector::staged(0, 1, 0, 1, 2.0).times, (std::vector<double>{0.0, 2.0}));

  const std::uint64_t max = ~std::uint64_t{0};
  const std::string positive = "invalid options: Floquet staged-grid controls must be positive; ";
  const std::string steady =
      positive +
      "constant_cycles is 0, but the grid needs a steady stage of at least one cycle, "
      "which starts at t = 0; for a ramp-only grid count one ramp cycle as steady (one "
      "ramp-down cycle gives the same times, one ramp-up cycle gives them shifted by "
      "one period)";
  const std::string overflow = "invalid options: Floquet time-vector overflow: ";
  const std::string still =
      "invalid options: Floquet staged-grid times do not increase: the step period / "
      "points_per_cycle = ";
  const auto finer = [](const std::string& count, const std::string& now) {
    return "; measure time in a smaller unit (a larger period) or use at most " + count + " points_per_cycle (now " +
           now + ")";
  };
  const std::vector<GridCase> failures = {
      {2, 0, 3, 4, 1.0, steady},
      {0, 0, 0, 4, 1.0, steady},
      {1, 1, 1, 0, 1.0, positive + "points_per_cycle is 0"},
      {0, 1, 0, 1, 0.0, positive + "the period is 0, not finite and positive"},
      {0, 1, 0, 1, -1.0, positive + "the period is -1, not finite and positive"},
      {0, 1, 0, 1, kInf, positive + "the period is inf, not finite and positive"},
      {0, 1, 0, 1, kNaN, positive + "the period is nan, not finite and positive"},
      // A step that underflows to 0, and one below the spacing of the times.
      // The count each names answers.
      {0, 1, 0, 4, 5e-324, still + "5e-324 / 4 = 0 does not separate the times at 0" + finer("1", "4")},
      {3, 1, 0, 8, 1e-323, still + "1e-323 / 8 = 0 does not separate the times at -3e-323" + finer("2", "8")},
      {max, 1, 0, 1, 1.0, "invalid options: Floquet cycle count overflow"},
      {1, max - 1, 1, 1, 1.0, "invalid options: Floquet cycle count overflow"},
      {0, std::uint64_t{1} << 32, 0, std::uint64_t{1} << 32, 1.0,
       overflow + "4294967296 cycles x 4294967296 points_per_cycle + 1 points, more than 2^64 - 1"},
      {0, max, 0, 1, 1.0,
       overflow + std::to_string(max) + " cycles x 1 points_per_cycle + 1 points, more than 2^64 - 1"},
      // Representable counts that no memory holds.
      {0, std::uint64_t{1} << 40, 0, 1 << 20, 1.0,
       overflow + "1099511627776 cycles x 1048576 points_per_cycle + 1 = 1152921504606846977 points, too many to "
                  "hold"},
      // Times beyond the largest double.
      {2, 1, 0, 1, 1e308, overflow + "the first time -2 x period 1e+308 lies beyond the double range"},
      {0, 2, 0, 4, 1e308, overflow + "the last time 2 x period 1e+308 lies beyond the double range"},
  };
  for (const GridCase& g : failures) {
    expect_error([&] { FloquetTimeVector::staged(g.a, g.b, g.c, g.m, g.period); }, ErrorKind::InvalidOptions,
                 g.error);
  }
  EXPECT_EQ(FloquetTimeVector::staged(0, 1, 0, 1, 5e-324).times.size(), 2u);
  EXPECT_EQ(FloquetTimeVector::staged(3, 1, 0, 2, 1e-323).times.size(), 9u);
}

}  // namespace
}  // namespace talvo
