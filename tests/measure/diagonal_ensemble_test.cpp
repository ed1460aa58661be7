/*
 * Tests the long-time statistics of a state spread over energy eigenvectors: weights, energy
 * moments, entropies and the mean and fluctuations of an observable. The weights come from a pure
 * state or a density, and each probability column is then analysed against the spectrum. The
 * examples are two- and three-level systems whose answers can be worked out by hand. Further cases
 * probe the tolerances for orthonormality, degeneracy, Hermiticity and positivity, and inputs
 * close to the range of a double.
 */
#include "measure/diagonal_ensemble.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "measure/measure_fixtures.hpp"

namespace talvo {
namespace {

using testing::expect_invalid;
using testing::expect_mismatch;
using Vectors = measure::Eigenvectors;
using Columns = std::vector<std::vector<double>>;

const double kLn2 = std::log(2.0);
// With the identity as eigenbasis, an observable's given elements are already its elements between
// eigenvectors.
const Vectors kUnit{{1.0, 0.0}, {0.0, 1.0}};

Operator dense(std::vector<Complex> values) { return Operator::from_dense(2, 2, std::move(values)); }

TEST(DiagonalEnsemble, QuenchOfSigmaXFromUp) {
  // H = sigma_x: energies -1, 1 with eigenvectors (1, -1)/sqrt2, (1, 1)/sqrt2.
  const double h = std::sqrt(0.5);
  const std::vector<double> energies{-1.0, 1.0};
  const Vectors vectors{{h, -h}, {h, h}};
  const std::vector<Complex> up{1.0, 0.0};
  const DiagonalEnsembleSummary summary = measure::diagonal_ensemble(energies, vectors, up);
  const Operator z = dense({1, 0, 0, -1});
  // The analysis takes a list of weight columns over one spectrum and answers one result per
  // column; here there is just one.
  const Columns columns{summary.probabilities};
  const auto result = measure::analyze_diagonal_ensemble(energies, vectors, columns, 1.0, &z);
  ASSERT_EQ(result.size(), 1u);
  const DiagonalEnsembleColumn& c = result[0];
  EXPECT_NEAR(c.probabilities[0], 0.5, 1e-15);
  EXPECT_NEAR(c.probabilities[1], 0.5, 1e-15);
  EXPECT_NEAR(c.mean_energy, 0.0, 1e-15);
  // Weights of 1/2 on energies -1 and 1 give mean 0 and variance 0.5 * 1 + 0.5 * 1 - 0 = 1.
  EXPECT_NEAR(c.energy_variance, 1.0, 1e-15);
  EXPECT_NEAR(c.von_neumann_entropy, kLn2, 1e-15);
  EXPECT_NEAR(c.diagonal_entropy, kLn2, 1e-15);
  // <sigma_z>(t) = cos 2t: long-time mean 0, variance 1/2, and
  // 1 - <cos^2 2t> = 1/2.
  EXPECT_NEAR(*c.observable, 0.0, 1e-15);
  // In the eigenbasis sigma_z has only off-diagonal elements of modulus 1, so the temporal
  // variance is the sum of p_j p_k |O_jk|^2 over j != k: 2 * 0.25 = 0.5.
  EXPECT_NEAR(*c.temporal_fluctuation, std::sqrt(0.5), 1e-15);
  EXPECT_NEAR(*c.quantum_fluctuation, std::sqrt(0.5), 1e-15);
}

TEST(DiagonalEnsemble, ObservableTables) {
  const std::vector<double> energies{0.0, 1.0};
  const Columns half{{0.5, 0.5}};
  struct Case {
    std::vector<Complex> observable;
    double value, temporal, quantum;
  };
  // The diagonal observable has nothing that oscillates, so its temporal part is 0 and the quantum
  // part is sqrt(1 - 0) = 1. The off-diagonal one splits <O^2> = 1 evenly: 0.5 temporal and 0.5
  // quantum.
  const std::vector<Case> cases{{{1, 0, 0, -1}, 0.0, 0.0, 1.0},
                                {{0, 1, 1, 0}, 0.0, std::sqrt(0.5), std::sqrt(0.5)}};
  for (const Case& c : cases) {
    const Operator o = dense(c.observable);
    const auto column = measure::analyze_diagonal_ensemble(energies, kUnit, half, 1.0, &o).at(0);
    EXPECT_NEAR(*column.observable, c.value, 1e-15);
    EXPECT_NEAR(*column.temporal_fluctuation, c.temporal, 1e-15);
    EXPECT_NEAR(*column.quantum_fluctuation, c.quantum, 1e-15);
  }
  // The weights {2, 2} are divided by their sum before use. That gives 1/2 each, mean 0.5 and
  // variance 0.5 - 0.25 = 0.25; unnormalised weights would give a mean of 2. With no observable
  // the three optional fields stay empty.
  const auto plain = measure::analyze_diagonal_ensemble(energies, kUnit, Columns{{2, 2}}, 2.0, nullptr).at(0);
  EXPECT_FALSE(plain.observable || plain.temporal_fluctuation || plain.quantum_fluctuation);
  EXPECT_NEAR(plain.mean_energy, 0.5, 1e-15);
  EXPECT_NEAR(plain.energy_variance, 0.25, 1e-15);
  EXPECT_NEAR(plain.diagonal_entropy, kLn2, 1e-15);

  // The test is relative to the largest element in the eigenbasis (here 1).
  for (const auto& [imaginary, passes] : {std::pair{1e-8, false}, std::pair{1e-10, true}}) {
    const Operator o = dense({Complex(1.0, imaginary), 0, 0, 0});
    const auto run = [&] { measure::analyze_diagonal_ensemble(energies, kUnit, half, 1.0, &o); };
    if (passes) {
      EXPECT_NO_THROW(run());
    } else {
      expect_invalid(run, "diagonal-ensemble observable must be Hermitian");
    }
  }
  // Off the diagonal too: x_mj must be conj(x_jm), not x_jm.
  for (const auto& [values, passes] :
       {std::pair{std::vector<Complex>{0, 1, 0, 0}, false},
        std::pair{std::vector<Complex>{0, Complex(0, 1), Complex(0, 1), 0}, false},
        std::pair{std::vector<Complex>{0, Complex(0, 1), Complex(0, -1), 0}, true},
        std::pair{std::vector<Complex>{0, 1e20, 1e20 * (1 + 1e-12), 0}, true}}) {
    const Operator o = dense(values);
    const auto run = [&] { measure::analyze_diagonal_ensemble(energies, kUnit, half, 1.0, &o); };
    if (passes) {
      EXPECT_NO_THROW(run());
    } else {
      expect_invalid(run, "diagonal-ensemble observable must be Hermitian");
    }
  }
  const Operator three = Operator::from_dense(3, 3, std::vector<Complex>(9));
  expect_mismatch([&] { measure::analyze_diagonal_ensemble(energies, kUnit, half, 1.0, &three); },
                  "diagonal-ensemble observable and eigensystem do not match");
}

// Elements near the largest double: values and fluctuations that fit are
// written in the observable's units, one beyond is refused with its size.
TEST(DiagonalEnsemble, ObservableValuesNearTheLargestDouble) {
  // The square of this value overflows, so the fluctuations only come out finite if the elements
  // are scaled before squaring.
  const double big = 1.7e308;
  const Operator o = dense({big, big, big, big});
  const std::vector<double> two{0.0, 1.0}, three_levels{0.0, 1.0, 2.0};
  const auto column = measure::analyze_diagonal_ensemble(two, kUnit, Columns{{0.5, 0.5}}, 1.0, &o).at(0);
  // Dividing by `big` first makes the tolerance a relative one.
  EXPECT_NEAR(*column.observable / big, 1.0, 1e-15);
  EXPECT_NEAR(*column.temporal_fluctuation / big, std::sqrt(0.5), 1e-15);
  EXPECT_NEAR(*column.quantum_fluctuation / big, std::sqrt(0.5), 1e-15);
  // On the first of three levels whose every element is `big`, the quantum
  // fluctuation is sqrt(2) big.
  const Operator three = Operator::from_dense(3, 3, std::vector<Complex>(9, big));
  const Vectors unit3{{1.0, 0.0, 0.0}, {0.0, 1.0, 0.0}, {0.0, 0.0, 1.0}};
  // The second moment on level 0 is 3 big^2 and the squared mean is big^2, which leaves sqrt(2) *
  // 1.7e308, about 2.4e308.
  expect_invalid([&] { measure::analyze_diagonal_ensemble(three_levels, unit3, Columns{{1, 0, 0}}, 1.0, &three); },
                 "the diagonal ensemble's quantum fluctuation overflows: it is about 2.4e308, beyond the largest "
                 "double (about 1.8e308); scale the observable down");
}

TEST(DiagonalEnsemble, OrthonormalEigenvectors) {
  const double h = std::sqrt(0.5);
  struct Case {
    Vectors vectors;
    const char* error;  // null when accepted
  };
  // The second row is orthogonal only if the overlap conjugates one vector: i/2 - i/2 = 0 with the
  // conjugate, i without it. In the third row the squared norm is off by about 8e-9, just inside
  // the 1e-8 limit. The refused rows name the first failing norm or overlap, such as 0.5^2 = 0.25.
  const std::vector<Case> cases{
      {kUnit, nullptr},
      {{{h, Complex(0.0, h)}, {Complex(0.0, h), h}}, nullptr},
      {{{1.0 + 4e-9, 0.0}, {0.0, 1.0}}, nullptr},
      {{{0.5, 0.0}, {0.0, 1.0}}, "eigenvector 0 has squared norm 0.25"},
      {{{1.0, 0.0}, {0.6, 0.8}}, "eigenvectors 0 and 1 overlap by 0.6"},
      {{{1.0, 0.0}, {1.0, 0.0}}, "eigenvectors 0 and 1 overlap by 1.0"},
      {{{0.0, 0.0}, {0.0, 1.0}}, "eigenvector 0 has squared norm 0.0"},
      // Fewer vectors than their length: a partial orthonormal set passes.
      {{{0.0, 1.0}}, nullptr},
  };
  for (const Case& c : cases) {
    const auto run = [&] { measure::require_orthonormal_eigenvectors(c.vectors); };
    if (c.error == nullptr) {
      EXPECT_NO_THROW(run());
    } else {
      expect_invalid(run, std::string("diagonal-ensemble eigenvectors must be orthonormal within 1e-8: ") +
                              c.error + "; pass the eigenvectors of one Hermitian eigensolve as eigh answers them");
    }
  }
}

TEST(DiagonalEnsemble, SpectrumChecks) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const Columns half{{0.5, 0.5}};
  struct Case {
    std::vector<double> energies;
    const char* error;  // null when accepted
  };
  // The limit scales with the energy: at 1e6 it is 1e-6, so a gap of 1e-7 counts as one level,
  // while near 0 a gap of 2e-12 already separates two. Energies may come in descending order. The
  // infinite pair must be refused as non-finite, since its difference is NaN and no gap test could
  // judge it.
  const std::vector<Case> cases{
      {{0.0, 1e-13},
       "diagonal-ensemble formulas require a nondegenerate spectrum: eigenvalues 0 and 1 (0.0 and 1e-13) are "
       "one level within 1e-12 x max(1, |E|); resolve the degeneracy: analyse each symmetry sector apart, or "
       "add a small field that splits the level"},
      {{0.0, 2e-12}, nullptr},
      {{1e6 + 1e-7, 1e6},
       "diagonal-ensemble formulas require a nondegenerate spectrum: eigenvalues 0 and 1 (1000000.0000001 and "
       "1000000.0) are one level within 1e-12 x max(1, |E|); resolve the degeneracy: analyse each symmetry "
       "sector apart, or add a small field that splits the level"},
      {{1.0, 0.0}, nullptr},
      {{inf, inf}, "diagonal-ensemble energies must be finite"},
      {{0.0, nan}, "diagonal-ensemble energies must be finite"},
  };
  for (const Case& c : cases) {
    const auto run = [&] {
      return measure::analyze_diagonal_ensemble(c.energies, kUnit, half, 1.0, nullptr);
    };
    if (c.error == nullptr) {
      EXPECT_NO_THROW(run());
    } else {
      expect_invalid(run, c.error);
    }
  }
  const std::vector<double> energies{0.0, 1.0};
  expect_mismatch(
      [&] {
        // Two energies with one eigenvector is a mismatch of shapes, a different error kind from
        // the bad values around it.
        measure::analyze_diagonal_ensemble(energies, Vectors{{1.0, 0.0}}, half, 1.0, nullptr);
      },
      "diagonal-ensemble eigensystem must be square");
  expect_invalid([&] { measure::analyze_diagonal_ensemble(energies, kUnit, Columns{}, 1.0, nullptr); },
                 "diagonal-ensemble analysis needs at least one probability column");
  expect_invalid(
      [&] {
        // The first column is valid, so this shows that a later column without weight is enough to
        // refuse the call.
        measure::analyze_diagonal_ensemble(energies, kUnit, Columns{half[0], {0, 0}}, 1.0, nullptr);
      },
      "eigenvectors have no finite overlap with the initial state");
  expect_invalid(
      [&] {
        measure::analyze_diagonal_ensemble(energies, kUnit, Columns{{-0.1, 1}}, 1.0, nullptr);
      },
      "diagonal probabilities must be finite, nonnegative, and match the spectrum");
}

TEST(DiagonalEnsemble, StatesAndDensities) {
  const std::vector<double> energies{0.0, 1.0};
  const std::vector<Complex> psi{1.0, 1.0};
  // The squared norm is 2, so each overlap of 1 becomes 1/2; the caller need not normalise the
  // state.
  EXPECT_EQ(measure::diagonal_ensemble(energies, kUnit, psi).probabilities, (std::vector<double>{0.5, 0.5}));
  // Only e0 supplied: the captured weight is all of the distribution.
  EXPECT_EQ(measure::diagonal_ensemble(std::vector<double>{0.0}, Vectors{{1.0, 0.0}}, psi).probabilities,
            (std::vector<double>{1.0}));
  expect_invalid(
      [&] {
        measure::diagonal_ensemble(energies, kUnit, std::vector<Complex>{0.0, 0.0});
      },
      "initial state must have positive finite norm");
  expect_mismatch([&] { measure::diagonal_ensemble(energies, kUnit, std::vector<Complex>{1.0}); },
                  "eigensystem and initial state dimensions do not match");

  const auto density =
      measure::diagonal_ensemble_density(energies, kUnit, std::vector<Complex>{0.25, 0, 0, 0.75});
  EXPECT_EQ(density.probabilities, (std::vector<double>{0.25, 0.75}));
  // A slightly negative weight counts as rounding and is set to exactly 0, while -0.1 means the
  // matrix is no density.
  for (const auto& [weight, passes] : {std::pair{-0.1, false}, std::pair{-1e-11, true}}) {
    const std::vector<Complex> rho{1.0, 0, 0, weight};
    const auto run = [&] { return measure::diagonal_ensemble_density(energies, kUnit, rho); };
    if (passes) {
      EXPECT_EQ(run().probabilities[1], 0.0);
    } else {
      expect_invalid(run, "initial density is not positive in the supplied eigenbasis");
    }
  }
  expect_invalid(
      [&] {
        measure::diagonal_ensemble_density(energies, kUnit, std::vector<Complex>{1.0, 0, 0, Complex(0, 1)});
      },
      "initial density must have a positive real trace");
  // Every test is relative to the trace: a multiple of a density gives the
  // same weights and the same refusals.
  const double h = std::sqrt(0.5);
  const Vectors rotated{{h, h}, {h, -h}};
  // In the rotated basis the imaginary parts cancel and the weights are 0.5 * (1 + 0.2) = 0.6 and
  // 0.5 * (1 - 0.2) = 0.4.
  const std::vector<Complex> mixed{0.5, Complex(0.1, 0.2), Complex(0.1, -0.2), 0.5};
  const auto unit = measure::diagonal_ensemble_density(energies, rotated, mixed).probabilities;
  // At 1e300 a product of two entries overflows. At 1e-12 the bad weight is only -1e-13 and must
  // still be refused, while at 1e300 a weight of -1e289 still passes as rounding.
  for (const double scale : {1e20, 1e-12, 1e300}) {
    std::vector<Complex> scaled(mixed);
    for (Complex& z : scaled) z *= scale;
    const auto weights = measure::diagonal_ensemble_density(energies, rotated, scaled).probabilities;
    EXPECT_NEAR(weights[0], unit[0], 1e-15);
    EXPECT_NEAR(weights[1], unit[1], 1e-15);
    for (const auto& [weight, passes] : {std::pair{-0.1, false}, std::pair{-1e-11, true}}) {
      const std::vector<Complex> rho{scale, 0, 0, weight * scale};
      const auto run = [&] { return measure::diagonal_ensemble_density(energies, kUnit, rho); };
      if (passes) {
        EXPECT_EQ(run().probabilities[1], 0.0);
      } else {
        expect_invalid(run, "initial density is not positive in the supplied eigenbasis");
      }
    }
  }

  // Rebuilding the density from its probabilities in a rotated basis.
  const auto rho = measure::diagonal_density_matrix(rotated, std::vector<double>{0.25, 0.75});
  testing::expect_dense_near(rho, {0.5, -0.25, -0.25, 0.5}, 1e-15);
  expect_invalid(
      [&] {
        // The weights sum to 1, so it is the sign of the single entry that has to be caught.
        measure::diagonal_density_matrix(rotated, std::vector<double>{-1.0, 2.0});
      },
      "diagonal density probabilities must be finite and nonnegative");
  expect_mismatch([&] { measure::diagonal_density_matrix(rotated, std::vector<double>{1.0}); },
                  "diagonal density probabilities and eigenvectors do not match");
}

TEST(DiagonalEnsemble, DistributionEntropy) {
  const std::vector<double> half{0.5, 0.5, 0.0};
  // Order 0 counts the entries that carry weight: two here. If the zero entry were counted, for
  // instance through pow(0, 0) = 1, the answer would be ln 3.
  EXPECT_NEAR(measure::distribution_entropy(half, 0.0), kLn2, 1e-15);
  const std::vector<double> p{0.2, 0.8};
  const double shannon = -(0.2 * std::log(0.2) + 0.8 * std::log(0.8));
  // This order is the next double above 1. It must take the Shannon formula and match it bit for
  // bit, because the Renyi formula divides by 1 - alpha.
  EXPECT_EQ(measure::distribution_entropy(p, 1.0 + 2.220446049250313e-16), shannon);
  // A step of 1e-12 already uses the Renyi formula. Dividing by 1e-12 magnifies rounding of about
  // 1e-16 to about 1e-4, hence the loose bound of 1e-3 and the demand that the two values differ.
  const double renyi = measure::distribution_entropy(p, 1.0 + 1e-12);
  EXPECT_NE(renyi, shannon);
  EXPECT_NEAR(renyi, shannon, 1e-3);
  EXPECT_NEAR(measure::distribution_entropy(p, 2.0), -std::log(0.04 + 0.64), 1e-15);
  expect_invalid([&] { measure::distribution_entropy(p, -1.0); },
                 "Renyi alpha must be finite and nonnegative");
  expect_invalid(
      [] {
        // The moment is 0 and its logarithm would be minus infinity, so the call refuses.
        measure::distribution_entropy(std::vector<double>{0.0, 0.0}, 2.0);
      },
      "Renyi probability moment is not positive and finite");
  EXPECT_EQ(measure::distribution_entropy({}, 1.0), 0.0);
}

}  // namespace
}  // namespace talvo
