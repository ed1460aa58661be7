// Partial solves judged as a user sees them: the same spectrum from start
// vectors that miss some of the wanted eigenvectors, from a product state
// and from the seeded default, on every route and for every target; the
// same operator at very different scales; twofold levels next to near ones;
// and the honesty of the converged flag. Every answer is checked against
// eigenvalues known by construction; a refusal must be NotConverged whose
// residual really fails the criterion.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "basis/spin_basis.hpp"
#include "error/talvo_error.hpp"
#include "operator/operator.hpp"
#include "solve/dense_eigensolver.hpp"
#include "solve/eigsh.hpp"
#include "solve/eigsh_test_options.hpp"
#include "solve/spin_chain_operator.hpp"

namespace talvo::testing {
namespace {

std::vector<double> linspace(double from, double to, std::size_t count) {
  std::vector<double> v(count);
  for (std::size_t i = 0; i < count; ++i) {
    v[i] = from + (to - from) * static_cast<double>(i) / static_cast<double>(count - 1);
  }
  return v;
}

Operator diagonal(const std::vector<double>& values) {
  std::vector<Triplet> t;
  for (std::size_t i = 0; i < values.size(); ++i) t.push_back({i, i, {values[i], 0.0}});
  return Operator::from_triplets(values.size(), values.size(), std::move(t), MatrixFormat::Csc);
}

// Q* diag(values) Q for a dense random orthogonal (or unitary) Q, from the
// Gram-Schmidt of a random matrix; stored dense.
Operator rotated(const std::vector<double>& values, std::uint64_t seed, bool complex) {
  const std::size_t n = values.size();
  std::mt19937_64 rng(seed);
  std::normal_distribution<double> normal;
  std::vector<std::vector<Complex>> q(n, std::vector<Complex>(n));
  for (std::size_t j = 0; j < n; ++j) {
    for (Complex& x : q[j]) x = Complex(normal(rng), complex ? normal(rng) : 0.0);
    for (int pass = 0; pass < 2; ++pass) {
      for (std::size_t i = 0; i < j; ++i) {
        Complex h(0.0, 0.0);
        for (std::size_t l = 0; l < n; ++l) h += std::conj(q[i][l]) * q[j][l];
        for (std::size_t l = 0; l < n; ++l) q[j][l] -= h * q[i][l];
      }
    }
    double s = 0.0;
    for (const Complex& x : q[j]) s += std::norm(x);
    for (Complex& x : q[j]) x /= std::sqrt(s);
  }
  std::vector<Complex> dense(n * n);
  for (std::size_t r = 0; r < n; ++r) {
    for (std::size_t c = 0; c < n; ++c) {
      Complex h(0.0, 0.0);
      for (std::size_t l = 0; l < n; ++l) h += q[l][r] * values[l] * std::conj(q[l][c]);
      dense[r * n + c] = h;
    }
  }
  for (std::size_t r = 0; r < n; ++r) {
    dense[r * n + r] = Complex(dense[r * n + r].real(), 0.0);
    for (std::size_t c = 0; c < r; ++c) dense[r * n + c] = std::conj(dense[c * n + r]);
  }
  return Operator::from_dense(n, n, std::move(dense));
}

// The key by which a target ranks an eigenvalue, smaller first.
double key(const EigshTarget& target, double v) {
  if (std::holds_alternative<eigsh_target::LargestAlgebraic>(target)) return -v;
  if (std::holds_alternative<eigsh_target::SmallestMagnitude>(target)) return std::fabs(v);
  if (std::holds_alternative<eigsh_target::LargestMagnitude>(target)) return -std::fabs(v);
  if (const auto* s = std::get_if<eigsh_target::Shift>(&target)) return std::fabs(v - s->sigma);
  return v;
}

// The k eigenvalues the target selects from the spectrum, as the target's
// keys, ascending (for BothEnds the values themselves), so that ties at the
// edge of the selection do not matter.
std::vector<double> keys(const EigshTarget& target, std::vector<double> values) {
  if (!std::holds_alternative<eigsh_target::BothEnds>(target)) {
    for (double& v : values) v = key(target, v);
  }
  std::sort(values.begin(), values.end());
  return values;
}

std::vector<double> wanted(const EigshTarget& target, std::vector<double> spectrum, std::size_t k) {
  std::sort(spectrum.begin(), spectrum.end());
  if (std::holds_alternative<eigsh_target::BothEnds>(target)) {
    std::vector<double> picked(spectrum.begin(), spectrum.begin() + static_cast<std::ptrdiff_t>(k / 2));
    picked.insert(picked.end(), spectrum.end() - static_cast<std::ptrdiff_t>(k - k / 2), spectrum.end());
    return keys(target, picked);
  }
  std::vector<double> ranked = keys(target, spectrum);
  ranked.resize(k);
  return ranked;
}

double norm_of(const std::vector<double>& spectrum) {
  double a = 0.0;
  for (const double v : spectrum) a = std::max(a, std::fabs(v));
  return a;
}

// The documented criterion of a converged pair.
bool meets_criterion(double value, double residual, double tolerance, double operator_norm) {
  return residual <= tolerance * std::max(std::fabs(value), std::min(1.0, operator_norm));
}

// Solves and checks: an answer holds the wanted values (to `accuracy`
// relative to the operator's norm, or to 1e-7 where that is larger),
// orthonormal vectors, and a flag that is true exactly when every residual
// meets the criterion; a refusal is NotConverged with a failing residual.
// Returns whether it answered.
bool check(const Operator& op, const std::vector<double>& spectrum, const EigshOptions& options,
           const std::optional<std::vector<Complex>>& start, const std::string& trace,
           double accuracy = 1e-7) {
  SCOPED_TRACE(trace);
  const double a_norm = norm_of(spectrum);
  std::optional<Eigensystem> r;
  try {
    r = start ? solve::eigsh_with_initial(op, options, *start) : solve::eigsh(op, options);
  } catch (const TalvoError& e) {
    EXPECT_EQ(e.kind(), ErrorKind::NotConverged) << e.what();
    if (e.kind() == ErrorKind::NotConverged && std::isfinite(e.residual())) {
      EXPECT_GT(e.residual(), options.tolerance * std::min(1.0, a_norm)) << e.what();
    }
    return false;
  }
  const std::size_t k = options.eigenpairs;
  EXPECT_EQ(r->eigenvalues.size(), k);
  EXPECT_EQ(r->residuals.size(), k);
  const std::vector<double> got = keys(options.target, r->eigenvalues);
  const std::vector<double> want = wanted(options.target, spectrum, k);
  const double unit = std::max(accuracy * a_norm, 1e-7 * std::min(1.0, a_norm));
  for (std::size_t i = 0; i < k && i < got.size(); ++i) {
    EXPECT_NEAR(got[i], want[i], unit) << "position " << i;
  }
  bool all_meet = true;
  for (std::size_t i = 0; i < r->eigenvalues.size(); ++i) {
    double nearest = std::numeric_limits<double>::infinity();
    for (const double v : spectrum) nearest = std::min(nearest, std::fabs(v - r->eigenvalues[i]));
    EXPECT_LE(nearest, unit) << r->eigenvalues[i] << " is no eigenvalue";
    all_meet = all_meet && meets_criterion(r->eigenvalues[i], r->residuals[i], options.tolerance, a_norm);
    for (std::size_t j = 0; j <= i; ++j) {
      Complex overlap(0.0, 0.0);
      for (std::size_t l = 0; l < r->eigenvectors[i].size(); ++l) {
        overlap += std::conj(r->eigenvectors[j][l]) * r->eigenvectors[i][l];
      }
      EXPECT_NEAR(std::abs(overlap), i == j ? 1.0 : 0.0, 1e-8) << "vectors " << j << ", " << i;
    }
  }
  EXPECT_EQ(r->converged, all_meet);
  return true;
}

std::vector<EigshTarget> targets(double sigma) {
  return {eigsh_target::SmallestAlgebraic{}, eigsh_target::LargestAlgebraic{},
          eigsh_target::SmallestMagnitude{}, eigsh_target::LargestMagnitude{},
          eigsh_target::BothEnds{},          eigsh_target::Shift{sigma}};
}

// Eigenvector positions of a diagonal operator that the target selects
// first (k of them).
std::vector<std::size_t> selected_positions(const std::vector<double>& values, const EigshTarget& target,
                                            std::size_t k) {
  std::vector<std::size_t> order(values.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  if (std::holds_alternative<eigsh_target::BothEnds>(target)) {
    std::sort(order.begin(), order.end(),
              [&](std::size_t x, std::size_t y) { return values[x] < values[y]; });
    std::vector<std::size_t> picked(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(k / 2));
    picked.insert(picked.end(), order.end() - static_cast<std::ptrdiff_t>(k - k / 2), order.end());
    return picked;
  }
  std::stable_sort(order.begin(), order.end(), [&](std::size_t x, std::size_t y) {
    return key(target, values[x]) < key(target, values[y]);
  });
  order.resize(k);
  return order;
}

// The same diagonal spectrum from start vectors that miss the 1..3
// eigenvectors the target ranks first (ones elsewhere), from a product state (a single basis
// state, which sees one eigenvector only) and from the seeded default: on
// the dense route, the default route, thick restart and one run, for every
// target. Each answer is right or NotConverged; nothing crashes.
TEST(StartVectors, MissingWantedEigenvectorsNeverHideThem) {
  struct Case {
    std::size_t n;
    std::optional<std::uint64_t> m;
  };
  const Case cases[] = {{100, std::nullopt}, {300, std::nullopt}, {130, 64},
                        {130, 24},           {130, 12},           {300, 120}};
  for (const Case& c : cases) {
    const std::vector<double> values = linspace(-1.0, 1.0, c.n);
    const Operator op = diagonal(values);
    for (const EigshTarget& target : targets(0.1)) {
      for (const std::uint64_t k : {1u, 2u, 3u}) {
        // The eigenvectors the target ranks first, whether wanted or next.
        const std::vector<std::size_t> hit = selected_positions(values, target, 3);
        std::vector<std::optional<std::vector<Complex>>> starts = {std::nullopt};
        for (std::size_t miss = 1; miss <= 3; ++miss) {
          std::vector<Complex> v(c.n, Complex(1.0, 0.0));
          for (std::size_t i = 0; i < miss; ++i) v[hit[i]] = 0.0;
          starts.push_back(v);
        }
        std::vector<Complex> product(c.n, Complex(0.0, 0.0));
        product[c.n / 3] = 1.0;
        starts.push_back(product);
        for (std::size_t s = 0; s < starts.size(); ++s) {
          const std::string trace =
              "n=" + std::to_string(c.n) + " m=" + (c.m ? std::to_string(*c.m) : "default") + " target " +
              std::to_string(target.index()) + " k=" + std::to_string(k) + " start " + std::to_string(s);
          const bool answered = check(op, values, make_options(k, target, c.m), starts[s], trace);
          // The dense and default routes and shift-invert always answer.
          if (!c.m || std::holds_alternative<eigsh_target::Shift>(target)) {
            EXPECT_TRUE(answered) << trace;
          }
        }
      }
    }
  }
}

// The XX ring of 10 spins on the whole space from the Neel state, which
// lies in a few symmetry sectors only.
TEST(StartVectors, NeelStartOnTheWholeSpace) {
  const SpinBasis1D basis = SpinBasisBuilder(10, 1).build();
  std::vector<BondTerm> terms;
  for (std::uint64_t i = 0; i < 10; ++i) {
    terms.push_back({"+-", {i, (i + 1) % 10}, {0.5, 0.0}});
    terms.push_back({"-+", {i, (i + 1) % 10}, {0.5, 0.0}});
  }
  const Operator h = chain_operator(basis, terms, MatrixFormat::Csc);
  const std::vector<double> spectrum = solve::hermitian_eigenpairs_all(h).eigenvalues;
  std::vector<Complex> neel(1024, Complex(0.0, 0.0));
  for (std::uint64_t state = 0; state < 1024; ++state) {
    if (basis.state(state) == PackedState{0x155} || basis.state(state) == PackedState{0x2AA}) {
      neel[state] = 1.0;
      break;
    }
  }
  for (const std::optional<std::uint64_t> m :
       {std::optional<std::uint64_t>{}, std::optional<std::uint64_t>{40},
        std::optional<std::uint64_t>{128}}) {
    for (const EigshTarget& target :
         {EigshTarget(eigsh_target::Shift{-3.2}), EigshTarget(eigsh_target::SmallestAlgebraic{}),
          EigshTarget(eigsh_target::BothEnds{})}) {
      check(h, spectrum, make_options(6, target, m), neel,
            "m=" + (m ? std::to_string(*m) : std::string("default")) + " target " +
                std::to_string(target.index()));
    }
  }
}

// c A for c across twenty orders of magnitude: c times the eigenvalues of
// A to the same relative accuracy, or a refusal, on every route.
TEST(Scale, SolvesOfScaledOperatorsScaleTheirAnswers) {
  for (const double c : {1e-12, 1.0, 1e8}) {
    for (const std::size_t n : {130u, 300u}) {
      std::vector<double> values = linspace(-c, c, n);
      const Operator op = diagonal(values);
      for (const EigshTarget& target :
           {EigshTarget(eigsh_target::SmallestAlgebraic{}), EigshTarget(eigsh_target::LargestMagnitude{}),
            EigshTarget(eigsh_target::BothEnds{}), EigshTarget(eigsh_target::Shift{0.3 * c})}) {
        for (const std::optional<std::uint64_t> m :
             {std::optional<std::uint64_t>{}, std::optional<std::uint64_t>{20},
              std::optional<std::uint64_t>{120}}) {
          const std::string trace = "c=" + std::to_string(c) + " n=" + std::to_string(n) + " target " +
                                    std::to_string(target.index()) +
                                    " m=" + (m ? std::to_string(*m) : "default");
          check(op, values, make_options(2, target, m), std::nullopt, trace, 1e-9);
        }
      }
    }
  }
}

// The tridiagonal T with T_ii = sqrt(i) and T_i,i+1 = 1/2 times s, stored
// sparse.
Operator scaled_tridiagonal(std::size_t n, double s) {
  std::vector<Triplet> t;
  for (std::size_t i = 0; i < n; ++i) {
    t.push_back({i, i, {s * std::sqrt(static_cast<double>(i)), 0.0}});
    if (i + 1 < n) {
      t.push_back({i, i + 1, {0.5 * s, 0.0}});
      t.push_back({i + 1, i, {0.5 * s, 0.0}});
    }
  }
  return Operator::from_triplets(n, n, std::move(t), MatrixFormat::Csr);
}

// s T for s from 1e-8 to 1e200, where the squares of the Krylov norms and
// of the residuals leave the double range: s times the unscaled answer,
// with residuals that are written (not infinite) and meet the criterion,
// on the Krylov route with its dense fallback (300 states) and without it
// (3000), and for the full dense spectrum with eigenvectors.
TEST(Scale, OperatorsPastTheRangeOfSquaredNormsAnswerAtTheirScale) {
  const std::vector<EigshTarget> targets_of_unit = {eigsh_target::SmallestAlgebraic{}, eigsh_target::Shift{2.3}};
  for (const std::size_t n : {300u, 3000u}) {
    const Operator unit = scaled_tridiagonal(n, 1.0);
    const double unit_norm = std::sqrt(static_cast<double>(n)) + 1.0;
    for (const EigshTarget& target : targets_of_unit) {
      const EigshOptions options = make_options(2, target);
      const Eigensystem reference = solve::eigsh(unit, options);
      for (const double s : {1e-8, 1e8, 1e100, 1e155, 1e200}) {
        SCOPED_TRACE("n = " + std::to_string(n) + ", target " + std::to_string(target.index()) +
                     ", s = " + std::to_string(std::log10(s)));
        EigshOptions scaled_options = options;
        if (const auto* shift = std::get_if<eigsh_target::Shift>(&target)) {
          scaled_options.target = eigsh_target::Shift{shift->sigma * s};
        }
        const Eigensystem r = solve::eigsh(scaled_tridiagonal(n, s), scaled_options);
        ASSERT_EQ(r.eigenvalues.size(), 2u);
        EXPECT_TRUE(r.converged);
        for (std::size_t i = 0; i < 2; ++i) {
          EXPECT_NEAR(r.eigenvalues[i] / s, reference.eigenvalues[i], 1e-9 * unit_norm) << i;
          EXPECT_TRUE(std::isfinite(r.residuals[i])) << i;
          EXPECT_TRUE(meets_criterion(r.eigenvalues[i], r.residuals[i], 1e-10, s * unit_norm)) << r.residuals[i];
        }
      }
    }
  }
  // Every pair with its eigenvector: s times the eigenvalues, residuals at
  // the rounding of s T.
  const Eigensystem unit = solve::eigh_with_options(scaled_tridiagonal(300, 1.0), true);
  for (const double s : {1e-8, 1e8, 1e100, 1e155, 1e200}) {
    SCOPED_TRACE("eigh, s = " + std::to_string(std::log10(s)));
    const Eigensystem r = solve::eigh_with_options(scaled_tridiagonal(300, s), true);
    ASSERT_EQ(r.eigenvalues.size(), 300u);
    for (std::size_t i = 0; i < 300; ++i) {
      EXPECT_NEAR(r.eigenvalues[i] / s, unit.eigenvalues[i], 1e-12 * 20) << i;
      EXPECT_TRUE(std::isfinite(r.residuals[i]) && r.residuals[i] <= 1e-12 * s * 20) << i << ": " << r.residuals[i];
    }
  }
}

// The dense routes report converged only when every residual meets the
// criterion: a rotated diag(0, 1e8, -1e8) cannot give the zero eigenvalue
// a residual below 1e-10, and says so; a well-scaled one can.
TEST(Scale, DenseRouteFlagFollowsTheResiduals) {
  const std::vector<double> hard = {0.0, 1e8, -1e8};
  const Operator a = rotated(hard, 3, false);
  const Eigensystem r = solve::eigsh(a, make_options(1, eigsh_target::SmallestMagnitude{}));
  EXPECT_NEAR(r.eigenvalues[0], 0.0, 1e-6);
  EXPECT_EQ(r.converged, meets_criterion(r.eigenvalues[0], r.residuals[0], 1e-10, 1e8));
  check(a, hard, make_options(1, eigsh_target::SmallestMagnitude{}), std::nullopt, "3 x 3", 1e-15);
  const std::vector<double> fine = linspace(-2.0, 2.0, 40);
  check(rotated(fine, 4, true), fine, make_options(3, eigsh_target::SmallestMagnitude{}), std::nullopt,
        "40 x 40");
}

// Twofold levels 0.01 apart at each end, under dense rotations: every
// copy is found next to the near level.
TEST(NearLevels, TwofoldEndLevelsBesideNearOnes) {
  std::vector<double> values = {2.0, 2.0, 1.99, 1.99, -2.0, -2.0, -1.99, -1.99};
  const std::vector<double> middle = linspace(-1.9, 1.9, 122);
  values.insert(values.end(), middle.begin(), middle.end());
  for (const std::uint64_t seed : {5u, 6u}) {
    const Operator op = rotated(values, seed, seed % 2 == 0);
    for (const EigshTarget& target :
         {EigshTarget(eigsh_target::LargestAlgebraic{}), EigshTarget(eigsh_target::SmallestAlgebraic{}),
          EigshTarget(eigsh_target::BothEnds{})}) {
      for (std::uint64_t k = 1; k <= 4; ++k) {
        for (const std::uint64_t m : {8u, 12u, 20u, 40u}) {
          if (m <= k) continue;
          EigshOptions options = make_options(k, target, m);
          options.seed = seed;
          check(op, values, options, std::nullopt,
                "seed " + std::to_string(seed) + " target " + std::to_string(target.index()) +
                    " k=" + std::to_string(k) + " m=" + std::to_string(m));
        }
      }
    }
  }
}

// The 12-site Heisenberg ring and open chain at Sz = 0 (924 states): up to
// 12 eigenvalues of every exterior target at the recommended Krylov
// dimensions, answered within the default budget.
TEST(NearLevels, TwelveSiteHeisenbergAnswersTwelveLevels) {
  const SpinBasis1D basis = SpinBasisBuilder(12, 1).magnetization(6).build();
  std::vector<BondTerm> open;
  for (std::uint64_t i = 0; i + 1 < 12; ++i) {
    open.push_back({"zz", {i, i + 1}, {1.0, 0.0}});
    open.push_back({"+-", {i, i + 1}, {0.5, 0.0}});
    open.push_back({"-+", {i, i + 1}, {0.5, 0.0}});
  }
  for (const bool ring : {true, false}) {
    const Operator h = chain_operator(basis, ring ? heisenberg_ring(12) : open, MatrixFormat::Csc);
    const std::vector<double> spectrum = solve::hermitian_eigenpairs_all(h).eigenvalues;
    for (const EigshTarget& target :
         {EigshTarget(eigsh_target::SmallestAlgebraic{}), EigshTarget(eigsh_target::LargestAlgebraic{}),
          EigshTarget(eigsh_target::LargestMagnitude{}), EigshTarget(eigsh_target::BothEnds{})}) {
      for (const std::uint64_t k : {4u, 12u}) {
        for (const std::optional<std::uint64_t> m :
             {std::optional<std::uint64_t>{}, std::optional<std::uint64_t>{2 * k + 20},
              std::optional<std::uint64_t>{64}}) {
          const std::string trace = std::string(ring ? "ring" : "chain") + " target " +
                                    std::to_string(target.index()) + " k=" + std::to_string(k) +
                                    " m=" + (m ? std::to_string(*m) : "default");
          EXPECT_TRUE(check(h, spectrum, make_options(k, target, m), std::nullopt, trace)) << trace;
        }
      }
    }
  }
}

}  // namespace
}  // namespace talvo::testing
