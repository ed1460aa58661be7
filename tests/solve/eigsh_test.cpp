#include "solve/eigsh.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "error/talvo_error.hpp"
#include "solve/dense_eigensolver.hpp"
#include "solve/krylov_block.hpp"
#include "solve/eigsh_test_options.hpp"
#include "solve/spin_chain_operator.hpp"

namespace talvo::testing {
namespace {

using solve::eigsh;

void expect_eigenpairs(const Eigensystem& result, const std::vector<double>& expected, double tolerance) {
  ASSERT_EQ(result.eigenvalues.size(), expected.size());
  ASSERT_EQ(result.residuals.size(), expected.size());
  ASSERT_EQ(result.eigenvectors.size(), expected.size());
  EXPECT_TRUE(result.converged);
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_NEAR(result.eigenvalues[i], expected[i], 1e-9) << "pair " << i;
    EXPECT_LE(result.residuals[i], tolerance * std::max(1.0, std::fabs(result.eigenvalues[i])));
  }
}

// Heisenberg ring of 12 spins at half filling: the three Krylov routes.
TEST(EigshHeisenberg, TwelveSpinsAgreeThroughEveryRoute) {
  const Operator h = heisenberg_operator(12, MatrixFormat::Csr);
  ASSERT_EQ(h.rows(), 924u);
  const std::vector<double> exact = {-5.387390917445, -5.031543403742};
  struct Route {
    const char* name;
    std::optional<std::uint64_t> krylov;
  };
  for (const Route& route :
       {Route{"expanding", std::nullopt}, Route{"lanczos", 120}, Route{"thick restart", 30}}) {
    SCOPED_TRACE(route.name);
    const Eigensystem result = eigsh(h, make_options(2, eigsh_target::SmallestAlgebraic{}, route.krylov));
    expect_eigenpairs(result, exact, 1e-10);
  }
}

TEST(EigshHeisenberg, SixteenSpins) {
  const Operator h = heisenberg_operator(16, MatrixFormat::Csr);
  ASSERT_EQ(h.rows(), 12870u);
  const Eigensystem result = eigsh(h, make_options(2, eigsh_target::SmallestAlgebraic{}));
  expect_eigenpairs(result, {-7.142296360617, -6.872106678366}, 1e-10);
  // One orthogonalisation per application, and more for the check's fresh
  // vector and the locking of the answer.
  EXPECT_GE(result.gram_schmidt_passes, result.iterations + result.second_passes);
}

// Shift-invert on the open transverse-field chain of 10 sites, sigma = -10:
// the three eigenvalues nearest the shift, nearest first. The field along y
// gives a complex matrix with the same spectrum.
TEST(EigshShiftInvert, TransverseFieldChainThroughFactorisationAndGmres) {
  const std::vector<double> exact = {-10.030042166364, -10.082569625309, -9.887530792220};
  struct Case {
    const char* field;
    MatrixFormat format;
    std::optional<std::uint64_t> krylov;
  };
  // GMRES (csr, no factorisation) costs a full inner solve per step, so it
  // runs with a small thick-restart dimension.
  const Case cases[] = {
      {"x", MatrixFormat::Csc, std::nullopt}, {"x", MatrixFormat::Csc, 20},
      {"y", MatrixFormat::Csc, std::nullopt}, {"y", MatrixFormat::Csc, 20},
      {"y", MatrixFormat::Csr, 12},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.field) + " format " + std::to_string(static_cast<int>(c.format)) + " krylov " +
                 std::to_string(c.krylov.value_or(0)));
    const Operator h = transverse_field_operator(10, c.field, c.format);
    ASSERT_EQ(h.rows(), 1024u);
    EXPECT_EQ(h.is_real(), std::string(c.field) == "x");
    const Eigensystem result = eigsh(h, make_options(3, eigsh_target::Shift{-10.0}, c.krylov));
    expect_eigenpairs(result, exact, 1e-10);
  }
}

// Shifts far beyond the spectrum on either side, where every distance
// rounds to the shift itself and (A - shift I)^-1 keeps nothing of the
// spectrum but rounding: the levels nearest the shift, nearest first, of
// 3000 random levels (csc, factorised) and of 3001 evenly spaced ones (csr,
// gathered), above the dense fallback. The ends of 3000 random levels lie
// close together, so the budget is the one the extreme levels need.
TEST(EigshShiftInvert, FarShiftsAnswerTheNearestLevels) {
  std::mt19937_64 random(5);
  std::uniform_real_distribution<double> uniform(-1.0, 1.0);
  std::vector<double> random_levels(3000);
  for (double& level : random_levels) level = uniform(random);
  std::vector<double> even_levels(3001);
  for (std::size_t i = 0; i < even_levels.size(); ++i) even_levels[i] = 2.0 + 1e-3 * static_cast<double>(i);
  const std::pair<const std::vector<double>*, MatrixFormat> cases[] = {{&random_levels, MatrixFormat::Csc},
                                                                       {&even_levels, MatrixFormat::Csr}};
  constexpr std::size_t k = 3;
  for (const auto& [levels, format] : cases) {
    std::vector<Triplet> diagonal;
    for (std::uint64_t i = 0; i < levels->size(); ++i) diagonal.push_back({i, i, Complex((*levels)[i], 0.0)});
    const Operator a = Operator::from_triplets(levels->size(), levels->size(), diagonal, format);
    std::vector<double> ascending = *levels;
    std::sort(ascending.begin(), ascending.end());
    for (const double magnitude : {1e3, 1e8, 1e17}) {
      for (const double sigma : {-magnitude, magnitude}) {
        SCOPED_TRACE("levels " + std::to_string(levels->size()) + ", shift " + std::to_string(sigma));
        // Beyond every level, nearer is smaller (a shift below) or larger
        // (above).
        std::vector<double> nearest(ascending.begin(), ascending.begin() + k);
        if (sigma > 0.0) nearest.assign(ascending.rbegin(), ascending.rbegin() + k);
        expect_eigenpairs(eigsh(a, make_options(k, eigsh_target::Shift{sigma}, std::nullopt, 1e-10, 4000)), nearest,
                          1e-10);
      }
    }
  }
}

// The parts of a first run grow with its Krylov dimension on each route,
// and its vectors take 8 bytes an entry in real arithmetic and 16 in
// complex: a complex run of the same dimension holds twice the bytes but for
// its answer's eigenvectors, complex in both.
TEST(EigshJudgedFirst, RunPartsGrowWithTheDimension) {
  const EigshTarget low = eigsh_target::SmallestAlgebraic{};
  const std::uint64_t n = 100000;
  // Every figure here is far below 2^64.
  const auto bytes = [](unsigned __int128 b) { return static_cast<std::uint64_t>(b); };
  for (const std::uint64_t k : {1u, 2u, 5u}) {
    for (const auto& [first, last] : {std::pair<std::uint64_t, std::uint64_t>{k + 1, solve::kLanczosThreshold},
                                      {solve::kLanczosThreshold + 1, 600}}) {
      solve::KrylovRunBytes before;
      for (std::uint64_t m = first; m <= last; ++m) {
        SCOPED_TRACE("k " + std::to_string(k) + ", krylov_dimension " + std::to_string(m));
        const EigshOptions options = make_options(k, low, m);
        const solve::KrylovRunBytes real = solve::first_krylov_run_bytes(options, n, 8);
        const solve::KrylovRunBytes complex = solve::first_krylov_run_bytes(options, n, 16);
        EXPECT_EQ(real.dimension, m);
        EXPECT_EQ(bytes(real.vector_bytes), real.vectors * n * 8);
        const bool thick = m <= solve::kLanczosThreshold;
        EXPECT_EQ(bytes(complex.vector_bytes), complex.vectors * n * 16);
        // The answer's eigenvectors are complex: two real vectors each. On
        // one Lanczos basis the deflated check that confirms the pairs, a
        // thick-restart cycle of max(32, 2k) vectors beside them, holds
        // more than the run where the run is short.
        if (thick) {
          EXPECT_EQ(real.vectors, complex.vectors + k);
        } else {
          EXPECT_GE(complex.vectors, m + k + 1);
          EXPECT_LE(complex.vectors, real.vectors);
          EXPECT_LE(real.vectors, complex.vectors + k);
        }
        // The workspace is a part of its own, the same for either
        // arithmetic, and the room a sixteenth of the rest.
        EXPECT_EQ(complex.workspace, real.workspace);
        EXPECT_EQ(bytes(real.room), (bytes(real.vector_bytes) + real.projection + real.workspace) / 16);
        EXPECT_EQ(bytes(real.total()),
                  bytes(real.vector_bytes) + real.projection + real.workspace + bytes(real.room));
        if (m > first) {
          // Where the check holds more than the run, the vectors stay.
          if (thick) {
            EXPECT_GT(real.vectors, before.vectors);
          } else {
            EXPECT_GE(real.vectors, before.vectors);
          }
          EXPECT_GE(real.projection, before.projection);
          EXPECT_GE(real.workspace, before.workspace);
          EXPECT_GT(bytes(real.total()), bytes(before.total()));
        }
        before = real;
      }
    }
  }
  // Many pairs from a short Lanczos run: their check holds the k pairs and
  // a cycle of 2k vectors with their images, more than the run itself.
  const solve::KrylovRunBytes many = solve::first_krylov_run_bytes(make_options(220, low, 221), n, 8);
  EXPECT_GE(many.vectors, 220u + 2u * 440u);
}

// The first Krylov run judged before an operator is built: the vectors of
// each route, its refusal of a budget that leaves no run (the text the
// solve gives on the built operator) and of a Krylov basis that cannot be
// held (the text of the block itself).
TEST(EigshJudgedFirst, FirstKrylovRun) {
  const EigshTarget low = eigsh_target::SmallestAlgebraic{};
  // The dense route reserves no Krylov vectors, whatever is held beside.
  EXPECT_EQ(solve::judge_first_krylov_run(make_options(1, low), 200, 16, ~std::uint64_t{0}), 0u);
  // Expanding Lanczos: a run of max(8k + 64, 256) vectors and its k Ritz
  // vectors; thick restart: the locked pairs, the cycle's vectors and their
  // images, each with room for the Ritz pairs, and the answer's k complex
  // eigenvectors (two real vectors each) formed beside them.
  EXPECT_EQ(solve::judge_first_krylov_run(make_options(1, low), 100000, 8, 0), 256u + 1u + 1u);
  EXPECT_EQ(solve::judge_first_krylov_run(make_options(40, low), 100000, 8, 0), 384u + 40u + 1u);
  EXPECT_EQ(solve::judge_first_krylov_run(make_options(1, low, 20), 100000, 8, 0), 11u + 2u * 21u + 2u + 2u);
  EXPECT_EQ(solve::judge_first_krylov_run(make_options(1, low, 20), 100000, 16, 0), 11u + 2u * 21u + 2u + 1u);
  EXPECT_EQ(solve::judge_first_krylov_run(make_options(2, low, 200, 1e-10, 1000), 100000, 8, 0),
            200u + 2u + 1u);

  // A budget below the run: the refusal the solve gives once it holds the
  // operator.
  const std::uint64_t n = 3000;
  const EigshOptions short_budget = make_options(300, low, std::nullopt, 1e-10, 200);
  std::string solved;
  try {
    std::vector<Triplet> diagonal;
    for (std::uint64_t i = 0; i < n; ++i) diagonal.push_back({i, i, Complex(static_cast<double>(i), 0.0)});
    eigsh(Operator::from_triplets(n, n, diagonal, MatrixFormat::Csr), short_budget);
  } catch (const TalvoError& e) {
    solved = e.message();
  }
  ASSERT_FALSE(solved.empty());
  try {
    solve::judge_first_krylov_run(short_budget, n, 8, 0);
    ADD_FAILURE() << "expected the refusal of a short budget";
  } catch (const TalvoError& e) {
    EXPECT_EQ(e.message(), solved);
  }

  // A basis beyond any memory, or beside what is held, is the block's own
  // refusal.
  const std::uint64_t huge = std::uint64_t{1} << 40;
  std::string block;
  try {
    solve::KrylovBlock<double> too_large(huge, 256);
  } catch (const TalvoError& e) {
    block = e.message();
  }
  // The refusal states the block's own bytes (what a run holds beside it
  // is already held), the memory left when it was judged and what to change.
  EXPECT_TRUE(block.starts_with("invalid options: a Krylov basis of 256 vectors of length 1099511627776 cannot be "
                                "held: it takes 2251799813685248 bytes, more than the "))
      << block;
  EXPECT_NE(block.find(" bytes this process may still allocate; a smaller krylov_dimension"), std::string::npos)
      << block;
  for (const auto& [length, held] :
       {std::pair{huge, std::uint64_t{0}}, std::pair{std::uint64_t{1} << 20, ~std::uint64_t{0}}}) {
    try {
      solve::judge_first_krylov_run(make_options(1, low), length, 8, held);
      ADD_FAILURE() << "expected a Krylov refusal";
    } catch (const TalvoError& e) {
      EXPECT_EQ(e.kind(), ErrorKind::InvalidOptions);
      EXPECT_TRUE(e.message().starts_with("invalid options: a Krylov basis of 256 vectors of length " +
                                          std::to_string(length) + " cannot be held: the run would hold "))
          << e.message();
      EXPECT_NE(e.message().find("bytes this process may still allocate; "), std::string::npos) << e.message();
    }
  }
}

}  // namespace
}  // namespace talvo::testing
