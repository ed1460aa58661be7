// The Krylov eigensolvers against the fixed reference of how they ran before
// their buffers were kept for the run: the same bits in every value, vector
// and residual, the same iteration and pass counts, the same failures.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "error/talvo_error.hpp"
#include "operator/operator.hpp"
#include "solve/eigsh_test_options.hpp"
#include "solve/lanczos.hpp"
#include "solve/reference/reference_krylov_solvers.hpp"
#include "solve/spin_chain_operator.hpp"
#include "solve/thick_restart.hpp"

namespace talvo::testing {
namespace {

// A solve's outcome: the result, or the failure's kind and counts.
struct Outcome {
  // Set only when the solve returns; otherwise `kind` is set, so one of the two optionals is
  // filled, not both.
  std::optional<Eigensystem> result;
  std::optional<ErrorKind> kind;
  // Both numbers stay at zero unless the failure is NotConverged, so for other kinds the
  // comparison sees equal defaults.
  std::uint64_t failed_iterations = 0;
  double failed_residual = 0.0;
  std::string text;
};

// Turns a TalvoError into data so that a failing solve can be compared like a successful one. An
// exception of another type passes through and fails the test.
Outcome outcome_of(const std::function<Eigensystem()>& solve) {
  Outcome o;
  try {
    o.result = solve();
  } catch (const TalvoError& e) {
    o.kind = e.kind();
    o.text = e.what();
    if (e.kind() == ErrorKind::NotConverged) {
      o.failed_iterations = e.iterations();
      o.failed_residual = e.residual();
    }
  }
  return o;
}

// Compares the bytes, not the values: 0.0 and -0.0 count as different, and a NaN matches a NaN
// with the same bits, both the reverse of ==.
bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

void expect_identical(const Outcome& got, const Outcome& want) {
  // Must be fatal, because the code below dereferences both optionals. It leaves only this helper,
  // so the caller's loop goes on to the next case.
  ASSERT_EQ(got.result.has_value(), want.result.has_value()) << got.text << " / " << want.text;
  if (!want.result) {
    EXPECT_EQ(got.kind, want.kind);
    EXPECT_EQ(got.text, want.text);
    EXPECT_EQ(got.failed_iterations, want.failed_iterations);
    EXPECT_TRUE(same_bits(got.failed_residual, want.failed_residual));
    return;
  }
  const Eigensystem& g = *got.result;
  const Eigensystem& w = *want.result;
  EXPECT_EQ(g.iterations, w.iterations);
  EXPECT_EQ(g.gram_schmidt_passes, w.gram_schmidt_passes);
  EXPECT_EQ(g.second_passes, w.second_passes);
  EXPECT_EQ(g.converged, w.converged);
  ASSERT_EQ(g.eigenvalues.size(), w.eigenvalues.size());
  ASSERT_EQ(g.eigenvectors.size(), w.eigenvectors.size());
  for (std::size_t i = 0; i < w.eigenvalues.size(); ++i) {
    EXPECT_TRUE(same_bits(g.eigenvalues[i], w.eigenvalues[i])) << i;
    EXPECT_TRUE(same_bits(g.residuals[i], w.residuals[i])) << i;
    // The memcmp below reads the length of the wanted vector from both buffers, so a shorter
    // vector has to stop here.
    ASSERT_EQ(g.eigenvectors[i].size(), w.eigenvectors[i].size());
    EXPECT_EQ(std::memcmp(g.eigenvectors[i].data(), w.eigenvectors[i].data(),
                          w.eigenvectors[i].size() * sizeof(Complex)),
              0)
        << "eigenvector " << i;
  }
}

// The Heisenberg ring of 10 spins at half filling (252 states), with a
// complex twist on one bond when `twisted`.
Operator ring(bool twisted) {
  const SpinBasis1D basis = SpinBasisBuilder(10, 1).magnetization(5).build();
  std::vector<BondTerm> terms = heisenberg_ring(10);
  if (twisted) {
    // The two terms are adjoints of each other, with coefficients 0.3i and -0.3i, which keeps the
    // operator Hermitian. Adding one without the other would break that.
    terms.push_back({"+-", {0, 1}, {0.0, 0.3}});
    terms.push_back({"-+", {0, 1}, {0.0, -0.3}});
  }
  // csc: the shifted solves factorise it.
  return chain_operator(basis, terms, MatrixFormat::Csc);
}

// A diagonal with a threefold degenerate bottom and repeated values, which
// drives dependent candidates and early invariant subspaces.
Operator degenerate_diagonal() {
  std::vector<Triplet> t;
  const std::size_t n = 60;
  for (std::size_t i = 0; i < n; ++i) {
    // Entries 0 to 2 are -2 and the other 57 run through 0 to 6, so 3 gives 3 and 7 gives 0. With
    // eight distinct values, one start vector spans at most 8 dimensions in exact arithmetic,
    // fewer than most of the Krylov dimensions asked for.
    const double v = i < 3 ? -2.0 : static_cast<double>(i % 7);
    t.push_back({i, i, {v, 0.0}});
  }
  return Operator::from_triplets(n, n, std::move(t), MatrixFormat::Csc);
}

struct Case {
  std::string name;
  std::uint64_t k;
  EigshTarget target;
  // Left empty, the solver picks its own dimension.
  std::optional<std::uint64_t> krylov;
  double tolerance = 1e-10;
  std::uint64_t max_iterations = 1000;
  bool with_start = false;
};

std::vector<Case> cases() {
  using namespace eigsh_target;
  // Rows that stop early take the defaults of the trailing fields. No row states an expected
  // outcome: whether a case converges or fails, both solvers must do the same.
  return {
      {"ground state m=20", 1, SmallestAlgebraic{}, 20},
      {"ground state default m", 1, SmallestAlgebraic{}, std::nullopt},
      {"three lowest m=12", 3, SmallestAlgebraic{}, 12},
      {"four highest m=16", 4, LargestAlgebraic{}, 16},
      {"largest magnitude m=10", 2, LargestMagnitude{}, 10},
      {"both ends m=14", 4, BothEnds{}, 14},
      {"six lowest m=8 from a start vector", 6, SmallestAlgebraic{}, 8, 1e-10, 1000, true},
      {"shift m=12", 2, Shift{-3.9}, 12},
      {"budget runs out", 2, SmallestAlgebraic{}, 10, 1e-12, 25},
      {"loose tolerance m=6", 1, SmallestAlgebraic{}, 6, 1e-3},
  };
}

// Fixed formulas give the same vector on every call. Entry 0 is 1.1 with no imaginary part; entry
// 1 is about 1.032, plus 0.193i when complex. Without `complex_entries` the imaginary parts are
// exactly zero.
std::vector<Complex> start_vector(std::size_t n, bool complex_entries) {
  std::vector<Complex> v(n);
  for (std::size_t i = 0; i < n; ++i) {
    v[i] = Complex(std::cos(0.37 * static_cast<double>(i)) + 0.1, complex_entries ? 0.2 * std::sin(1.3 * static_cast<double>(i)) : 0.0);
  }
  return v;
}

TEST(KrylovReference, ThickRestartMatchesBitForBit) {
  const Operator operators[] = {ring(false), ring(true), degenerate_diagonal()};
  for (const Operator& a : operators) {
    for (const Case& c : cases()) {
      for (const bool real : {true, false}) {
        // A real operator runs through both arithmetics, the twisted ring only through the complex
        // one.
        if (real && !a.is_real()) continue;
        SCOPED_TRACE(c.name + (real ? " real" : " complex") + " n=" + std::to_string(a.rows()));
        const EigshOptions options = make_options(c.k, c.target, c.krylov, c.tolerance, c.max_iterations);
        const std::vector<Complex> start = start_vector(a.rows(), !real);
        // The span only views `start`, which therefore has to outlive both solves below.
        const std::optional<std::span<const Complex>> from =
            c.with_start ? std::optional<std::span<const Complex>>(start) : std::nullopt;
        // Called once per solve, since the solver takes the factorisation over. The call sits
        // inside the lambda given to outcome_of, so an error while factorising is recorded too.
        // The explicit return type lets the solver and nullptr share one lambda.
        const auto factorization = [&]() -> decltype(a.shifted_solver(0.0)) {
          if (const auto* s = std::get_if<eigsh_target::Shift>(&c.target)) return a.shifted_solver(s->sigma);
          return nullptr;
        };
        const Outcome got = outcome_of([&] {
          return real ? solve::thick_restarted_eigsh_real(a, options, from, factorization())
                      : solve::thick_restarted_eigsh_complex(a, options, from, factorization());
        });
        const Outcome want =
            outcome_of([&] { return solve::reference::thick_restarted_eigsh(a, options, real, from, factorization()); });
        expect_identical(got, want);
      }
    }
  }
}

TEST(KrylovReference, FullyReorthogonalisedLanczosMatchesBitForBit) {
  const Operator operators[] = {ring(false), ring(true), degenerate_diagonal()};
  for (const Operator& a : operators) {
    // Taken by value because the dimension is changed below.
    for (Case c : cases()) {
      // The one-run route: its dimension, or 256 by default (all of n here).
      if (c.krylov) c.krylov = *c.krylov * 4;
      for (const bool complex_start : {false, true}) {
        SCOPED_TRACE(c.name + (complex_start ? " complex start" : "") + " n=" + std::to_string(a.rows()));
        const EigshOptions options = make_options(c.k, c.target, c.krylov, c.tolerance, c.max_iterations);
        const std::vector<Complex> start = start_vector(a.rows(), complex_start);
        // A complex start is passed even when the case asks for none, otherwise `complex_start`
        // would change nothing and the same solve would run twice.
        const std::optional<std::span<const Complex>> from =
            c.with_start || complex_start ? std::optional<std::span<const Complex>>(start) : std::nullopt;
        // Each solver gets its own object, new for this case, so neither can pick up what the
        // other or an earlier case left in it.
        solve::ShiftFactorization ours;
        solve::ShiftFactorization theirs;
        const Outcome got = outcome_of([&] { return solve::lanczos_eigsh(a, options, from, ours); });
        const Outcome want = outcome_of([&] { return solve::reference::lanczos_eigsh(a, options, from, theirs); });
        expect_identical(got, want);
      }
    }
  }
}

}  // namespace
}  // namespace talvo::testing
