#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <numbers>
#include <vector>

#include "backend/random_dense.hpp"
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
  const std::string finer =
      "; measure time in a smaller unit (a larger period) or use fewer points_per_cycle";
  const std::vector<GridCase> failures = {
      {2, 0, 3, 4, 1.0, steady},
      {0, 0, 0, 4, 1.0, steady},
      {1, 1, 1, 0, 1.0, positive + "points_per_cycle is 0"},
      {0, 1, 0, 1, 0.0, positive + "the period is 0, not finite and positive"},
      {0, 1, 0, 1, -1.0, positive + "the period is -1, not finite and positive"},
      {0, 1, 0, 1, kInf, positive + "the period is inf, not finite and positive"},
      {0, 1, 0, 1, kNaN, positive + "the period is nan, not finite and positive"},
      // A step that underflows to 0, and one below the spacing of the times.
      {0, 1, 0, 4, 5e-324, still + "5e-324 / 4 = 0 does not separate the times at 0" + finer},
      {3, 1, 0, 8, 1e-323, still + "1e-323 / 8 = 0 does not separate the times at -3e-323" + finer},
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
}

}  // namespace
}  // namespace talvo
