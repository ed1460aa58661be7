// Partial solves on spectra with degenerate and clustered levels, against
// eigenvalues known by construction or from a dense decomposition: every
// answer that comes back holds the k eigenvalues the target selects, each
// level with its multiplicity; a solve that cannot establish them refuses
// with NotConverged and nothing else.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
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

// An operator with its full spectrum, ascending.
struct Spectrum {
  std::string name;
  Operator op;
  std::vector<double> eigenvalues;
  // A shift near a degenerate level.
  double sigma = 0.0;
  // Levels well apart at either end: exterior targets are answered within
  // the default budget. (Tenfold magnitudes, and clusters split far below
  // the default tolerance's reach, may take longer.)
  bool separated = true;
};

// U* diag(values) U for the unitary U = R_b R_a of two layers of rotations
// on neighbouring coordinates (R_a on (2i, 2i + 1), R_b on (2i + 1, 2i + 2)),
// complex ones when `complex`: a banded matrix with exactly the given
// eigenvalues.
Operator rotated_diagonal(const std::vector<double>& values, bool complex, std::uint64_t seed) {
  const std::size_t n = values.size();
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> angle(0.3, 1.2);
  std::vector<Complex> u(n * n, Complex(0.0, 0.0));
  for (std::size_t i = 0; i < n; ++i) u[i * n + i] = 1.0;
  // u <- R u for a rotation R on rows (i, i + 1).
  const auto rotate = [&](std::size_t i) {
    const double t = angle(rng);
    const double phase = complex ? angle(rng) : 0.0;
    const Complex s = std::sin(t) * std::polar(1.0, phase);
    const double c = std::cos(t);
    for (std::size_t j = 0; j < n; ++j) {
      const Complex a = u[i * n + j];
      const Complex b = u[(i + 1) * n + j];
      u[i * n + j] = c * a + s * b;
      u[(i + 1) * n + j] = -std::conj(s) * a + c * b;
    }
  };
  for (std::size_t i = 0; i + 1 < n; i += 2) rotate(i);
  for (std::size_t i = 1; i + 1 < n; i += 2) rotate(i);
  std::vector<Triplet> triplets;
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = i; j < n && j < i + 4; ++j) {
      Complex h(0.0, 0.0);
      for (std::size_t l = i >= 3 ? i - 3 : 0; l < n && l < i + 4; ++l) {
        h += std::conj(u[l * n + i]) * values[l] * u[l * n + j];
      }
      if (i == j) h = Complex(h.real(), 0.0);
      if (std::abs(h) == 0.0) continue;
      triplets.push_back({i, j, h});
      if (i != j) triplets.push_back({j, i, std::conj(h)});
    }
  }
  return Operator::from_triplets(n, n, std::move(triplets), MatrixFormat::Csc);
}

Spectrum from_values(std::string name, std::vector<double> values, bool complex, double sigma,
                     std::uint64_t seed) {
  Operator op = rotated_diagonal(values, complex, seed);
  std::sort(values.begin(), values.end());
  return {std::move(name), std::move(op), std::move(values), sigma, true};
}

std::vector<double> repeated(std::vector<double> values, double value, std::size_t count) {
  values.insert(values.end(), count, value);
  return values;
}

std::vector<double> linspace(double from, double to, std::size_t count) {
  std::vector<double> v(count);
  for (std::size_t i = 0; i < count; ++i) {
    v[i] = from + (to - from) * static_cast<double>(i) / static_cast<double>(count - 1);
  }
  return v;
}

// A (x) I_3 for a tridiagonal Hermitian A of dimension 100 (diagonal 0.1 i,
// random couplings): every level threefold. The reference is the dense
// decomposition of A.
Spectrum kronecker(bool complex) {
  const std::size_t d = 100;
  std::mt19937_64 rng(11);
  std::uniform_real_distribution<double> uniform(-1.0, 1.0);
  std::vector<Triplet> small;
  std::vector<Triplet> big;
  const auto put = [&](std::size_t i, std::size_t j, Complex v) {
    small.push_back({i, j, v});
    for (std::size_t c = 0; c < 3; ++c) big.push_back({3 * i + c, 3 * j + c, v});
  };
  for (std::size_t i = 0; i < d; ++i) {
    put(i, i, Complex(0.1 * static_cast<double>(i), 0.0));
    if (i + 1 < d) {
      const Complex v(0.2 * uniform(rng), complex ? 0.2 * uniform(rng) : 0.0);
      put(i, i + 1, v);
      put(i + 1, i, std::conj(v));
    }
  }
  const Operator a = Operator::from_triplets(d, d, std::move(small), MatrixFormat::Csr);
  std::vector<double> values;
  for (const double v : solve::hermitian_eigenpairs_all(a).eigenvalues) values.insert(values.end(), 3, v);
  std::sort(values.begin(), values.end());
  return {"A (x) I_3", Operator::from_triplets(3 * d, 3 * d, std::move(big), MatrixFormat::Csc),
          std::move(values), 4.03, true};
}

std::vector<Spectrum> spectra(bool complex) {
  std::vector<Spectrum> s;
  // Five levels, each many times over.
  s.push_back(from_values(
      "few levels",
      repeated(repeated(repeated(repeated(repeated({}, -2.0, 5), -1.0, 40), 0.0, 100), 1.0, 100), 3.0, 55),
      complex, -0.9, 1));
  // Fourfold bottom and top levels beside a simple middle.
  s.push_back(from_values("degenerate ends", repeated(repeated(linspace(-4.0, 4.0, 292), -5.0, 4), 5.0, 4),
                          complex, 4.8, 2));
  s.push_back(kronecker(complex));
  // +x and -x for 30 values of x, each fivefold.
  {
    std::vector<double> v;
    for (const double x : linspace(0.5, 2.0, 30)) {
      v.insert(v.end(), 5, x);
      v.insert(v.end(), 5, -x);
    }
    s.push_back(from_values("+/- pairs", std::move(v), complex, 1.0, 3));
    s.back().separated = false;
  }
  // Four eigenvalues within 3e-8 at either end.
  {
    std::vector<double> v = linspace(-0.5, 1.5, 292);
    for (int j = 0; j < 4; ++j) {
      v.push_back(-1.0 + 1e-8 * j);
      v.push_back(2.0 - 1e-8 * j);
    }
    s.push_back(from_values("1e-8 clusters", std::move(v), complex, -0.9, 4));
    s.back().separated = false;
  }
  return s;
}

// The key by which a target ranks an eigenvalue (smaller is better), and
// the reference: the k best of the spectrum, as keys, ascending.
double key(const EigshTarget& target, double v) {
  return std::visit(
      [&](const auto& t) -> double {
        using T = std::decay_t<decltype(t)>;
        if constexpr (std::is_same_v<T, eigsh_target::SmallestAlgebraic>) return v;
        if constexpr (std::is_same_v<T, eigsh_target::LargestAlgebraic>) return -v;
        if constexpr (std::is_same_v<T, eigsh_target::SmallestMagnitude>) return std::fabs(v);
        if constexpr (std::is_same_v<T, eigsh_target::LargestMagnitude>) return -std::fabs(v);
        if constexpr (std::is_same_v<T, eigsh_target::Shift>) return std::fabs(v - t.sigma);
        return v;
      },
      target);
}

// The answer's eigenvalues as the target sees them, ascending; for BothEnds
// the values themselves.
std::vector<double> keys(const EigshTarget& target, std::vector<double> values) {
  for (double& v : values) v = key(target, v);
  std::sort(values.begin(), values.end());
  return values;
}

std::vector<double> reference(const EigshTarget& target, const std::vector<double>& ascending, std::size_t k) {
  if (std::holds_alternative<eigsh_target::BothEnds>(target)) {
    std::vector<double> picked(ascending.begin(), ascending.begin() + static_cast<std::ptrdiff_t>(k / 2));
    picked.insert(picked.end(), ascending.end() - static_cast<std::ptrdiff_t>(k - k / 2), ascending.end());
    std::sort(picked.begin(), picked.end());
    return picked;
  }
  std::vector<double> ranked = keys(target, ascending);
  ranked.resize(k);
  return ranked;
}

// Checks one solve: an answer equals the reference with multiplicity, its
// values are eigenvalues and its vectors orthonormal; a refusal is
// NotConverged. Returns whether it answered.
// Values are compared to 1e-7 times max(1, |value|), in units of `unit`.
bool check_solve(const Spectrum& s, const EigshOptions& options, const std::string& trace, double unit = 1.0) {
  SCOPED_TRACE(trace);
  std::optional<Eigensystem> r;
  try {
    r = solve::eigsh(s.op, options);
  } catch (const TalvoError& e) {
    EXPECT_EQ(e.kind(), ErrorKind::NotConverged) << e.what();
    return false;
  }
  const std::size_t k = options.eigenpairs;
  EXPECT_TRUE(r->converged);
  EXPECT_EQ(r->eigenvalues.size(), k);
  const std::vector<double> want = reference(options.target, s.eigenvalues, k);
  const std::vector<double> got = std::holds_alternative<eigsh_target::BothEnds>(options.target)
                                      ? keys(eigsh_target::SmallestAlgebraic{}, r->eigenvalues)
                                      : keys(options.target, r->eigenvalues);
  for (std::size_t i = 0; i < k && i < got.size(); ++i) {
    EXPECT_NEAR(got[i], want[i], 1e-7 * std::max(unit, std::fabs(want[i]))) << "position " << i;
  }
  for (std::size_t i = 0; i < r->eigenvalues.size(); ++i) {
    const double v = r->eigenvalues[i];
    const auto nearest = std::lower_bound(s.eigenvalues.begin(), s.eigenvalues.end(), v - 1e-7 * unit);
    EXPECT_TRUE(nearest != s.eigenvalues.end() && std::fabs(*nearest - v) <= 1e-7 * unit)
        << v << " is no eigenvalue";
    EXPECT_LE(r->residuals[i], options.tolerance * std::max(1.0, std::fabs(v)));
    for (std::size_t j = 0; j <= i; ++j) {
      Complex overlap(0.0, 0.0);
      for (std::size_t l = 0; l < r->eigenvectors[i].size(); ++l) {
        overlap += std::conj(r->eigenvectors[j][l]) * r->eigenvectors[i][l];
      }
      EXPECT_NEAR(std::abs(overlap), i == j ? 1.0 : 0.0, 1e-8) << "vectors " << j << ", " << i;
    }
  }
  return true;
}

TEST(DegenerateSpectra, AnswersHoldEveryCopyOfALevel) {
  for (const bool complex : {false, true}) {
    const std::vector<Spectrum> table = spectra(complex);
    for (std::size_t si = 0; si < table.size(); ++si) {
      const Spectrum& s = table[si];
      const EigshTarget targets[] = {eigsh_target::SmallestAlgebraic{}, eigsh_target::LargestAlgebraic{},
                                     eigsh_target::SmallestMagnitude{}, eigsh_target::LargestMagnitude{},
                                     eigsh_target::BothEnds{},          eigsh_target::Shift{s.sigma}};
      for (std::size_t ti = 0; ti < std::size(targets); ++ti) {
        for (std::uint64_t k = 1; k <= 10; ++k) {
          // The routes in turn: the default, then krylov_dimension k + 1,
          // 2k + 20, 64, 95 (thick restart) and 120 (one run).
          const std::size_t route = (k + ti + si) % 6;
          const std::optional<std::uint64_t> dimensions[] = {std::nullopt, k + 1, 2 * k + 20, 64, 95, 120};
          const EigshOptions options = make_options(k, targets[ti], dimensions[route]);
          const std::string trace = s.name + (complex ? " complex" : " real") + " target " + std::to_string(ti) +
                                    " k=" + std::to_string(k) + " m=" +
                                    (dimensions[route] ? std::to_string(*dimensions[route]) : "default");
          const bool answered = check_solve(s, options, trace);
          // Exterior targets (and shift-invert) with room to restart or
          // the default run are answered within the default budget.
          const bool well_conditioned = s.separated &&
                                        !std::holds_alternative<eigsh_target::SmallestMagnitude>(targets[ti]) &&
                                        route != 1 && route != 5;
          if (well_conditioned) {
            EXPECT_TRUE(answered) << trace;
          }
        }
      }
    }
  }
}

// The periodic Heisenberg ring of 10 spins on the whole space (1024
// states): the top level 5/2 is elevenfold (total spin 5), the bottom a
// singlet under a triplet.
TEST(DegenerateSpectra, HeisenbergRingWholeSpace) {
  const SpinBasis1D basis = SpinBasisBuilder(10, 1).build();
  const Operator h = chain_operator(basis, heisenberg_ring(10), MatrixFormat::Csr);
  std::vector<double> all = solve::hermitian_eigenpairs_all(h).eigenvalues;
  std::sort(all.begin(), all.end());
  ASSERT_NEAR(all.back(), 2.5, 1e-12);
  ASSERT_NEAR(all[all.size() - 11], 2.5, 1e-12);
  ASSERT_LT(all[all.size() - 12], 2.4);
  ASSERT_NEAR(all[1], all[3], 1e-12);
  ASSERT_GT(all[1] - all[0], 0.1);
  const Spectrum s{"ring", h, all, 0.0, true};
  for (const std::optional<std::uint64_t> m :
       {std::optional<std::uint64_t>{}, std::optional<std::uint64_t>{20}, std::optional<std::uint64_t>{40},
        std::optional<std::uint64_t>{95}, std::optional<std::uint64_t>{120}}) {
    const std::string dimension = m ? std::to_string(*m) : "default";
    // One run of 120 vectors may refuse; the restarted routes answer.
    const bool must = m != std::optional<std::uint64_t>{120};
    const bool top = check_solve(s, make_options(3, eigsh_target::LargestAlgebraic{}, m), "k=3 largest m=" + dimension);
    const bool bottom =
        check_solve(s, make_options(4, eigsh_target::SmallestAlgebraic{}, m), "k=4 smallest m=" + dimension);
    if (must) {
      EXPECT_TRUE(top && bottom) << dimension;
    }
  }
}

// Exact degeneracies that the old single run missed at its invariant
// subspace: sum of z on 9 spins (levels -4.5, -3.5 ninefold, ...) and a
// diagonal whose bottom level is twofold beside two large ones.
TEST(DegenerateSpectra, InvariantSubspacesGoOnFromAFreshVector) {
  std::vector<double> diagonal = repeated(repeated(repeated({}, -1.0, 2), 0.0, 128), 1.0, 127);
  const Spectrum d = from_values("257 diagonal", diagonal, false, 0.0, 5);
  EXPECT_TRUE(check_solve(d, make_options(2, eigsh_target::SmallestAlgebraic{}), "diagonal k=2"));
  std::vector<double> sz;
  for (std::uint64_t state = 0; state < 512; ++state) {
    sz.push_back(0.5 * (2.0 * __builtin_popcountll(state) - 9.0));
  }
  std::vector<Triplet> t;
  for (std::size_t i = 0; i < sz.size(); ++i) t.push_back({i, i, {sz[i], 0.0}});
  std::sort(sz.begin(), sz.end());
  const Spectrum z{"sum of z", Operator::from_triplets(512, 512, std::move(t), MatrixFormat::Csr), sz, 0.0, true};
  for (const std::uint64_t k : {3u, 10u}) {
    EXPECT_TRUE(check_solve(z, make_options(k, eigsh_target::SmallestAlgebraic{}), "sum of z k=" + std::to_string(k)));
  }
  // An operator of norm 1e-14 behaves as one of norm 1.
  std::vector<Triplet> tiny;
  std::vector<double> scaled;
  for (std::size_t i = 0; i < 300; ++i) {
    const double v = 1e-14 * (i < 3 ? -2.0 : static_cast<double>(i % 5));
    tiny.push_back({i, i, {v, 0.0}});
    scaled.push_back(v);
  }
  std::sort(scaled.begin(), scaled.end());
  const Spectrum small{"norm 1e-14", Operator::from_triplets(300, 300, std::move(tiny), MatrixFormat::Csr),
                       scaled, 0.0, true};
  for (const std::optional<std::uint64_t> m : {std::optional<std::uint64_t>{}, std::optional<std::uint64_t>{20}}) {
    EXPECT_TRUE(check_solve(small, make_options(4, eigsh_target::SmallestAlgebraic{}, m), "tiny", 1e-14));
  }
}

}  // namespace
}  // namespace talvo::testing
