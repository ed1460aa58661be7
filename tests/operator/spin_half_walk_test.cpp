// The bit-operation walk of spin one-half builds against the general walk:
// identical operator arrays (offsets, indices, value bits) for a table of
// chains (of a fixed up count and unrestricted), sectors, conventions, terms
// (with "x" and "y" letters among them) and thread counts, and the same
// refusals where the general walk has to report an error.

#include "operator/spin_half_walk.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "basis/spin_basis.hpp"
#include "error/talvo_error.hpp"
#include "operator/operator_builder.hpp"
#include "test_support.hpp"

namespace talvo {
namespace {

OperatorSpec term(const char* letters, std::vector<Coupling> couplings) {
  return OperatorSpec::from_product(OpProduct::from_text(letters), std::move(couplings));
}

// Bonds (i, i + step mod L) with the coefficient.
std::vector<Coupling> bonds(std::uint64_t sites, std::uint64_t step, Complex coefficient) {
  std::vector<Coupling> out;
  // The remainder closes the ring: with 8 sites and step 1 the last bond is (7, 0).
  for (std::uint64_t i = 0; i < sites; ++i) out.push_back({{i, (i + step) % sites}, coefficient});
  return out;
}

// Both operators must be stored as CSR. A failed ASSERT leaves only this helper, so the caller
// carries on with its next comparison.
void expect_same_storage(const Operator& got, const Operator& want) {
  ASSERT_EQ(got.rows(), want.rows());
  ASSERT_EQ(got.cols(), want.cols());
  ASSERT_EQ(got.storage().index(), want.storage().index());
  const auto* g = std::get_if<Csr>(&got.storage());
  const auto* w = std::get_if<Csr>(&want.storage());
  ASSERT_NE(g, nullptr);
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(g->row_ptr, w->row_ptr);
  // The width of the column indices belongs to the comparison, not just their values.
  ASSERT_EQ(g->col_indices.is_narrow(), w->col_indices.is_narrow());
  ASSERT_EQ(g->col_indices.size(), w->col_indices.size());
  for (std::size_t p = 0; p < w->col_indices.size(); ++p) ASSERT_EQ(g->col_indices[p], w->col_indices[p]) << p;
  ASSERT_EQ(g->values.is_real(), w->values.is_real());
  ASSERT_EQ(g->values.size(), w->values.size());
  // Real or complex storage was compared just above, so one branch fits both sides. Comparing
  // bytes is stricter than ==, since it tells 0.0 from -0.0.
  if (w->values.is_real()) {
    EXPECT_TRUE(testing::same_bytes(g->values.real_values().data(), w->values.real_values().data(),
                                    w->values.size() * sizeof(double)));
  } else {
    EXPECT_TRUE(testing::same_bytes(g->values.complex_values().data(), w->values.complex_values().data(),
                                    w->values.size() * sizeof(Complex)));
  }
}

// One row of the comparison table. The terms are a function of the chain length, so a single
// recipe serves chains of several lengths and its couplings wrap at the right site.
struct Case {
  std::string name;
  std::uint64_t sites;
  // Equal counts give a square matrix within one sector, different counts a matrix between two
  // sectors.
  std::uint64_t source_up;
  std::uint64_t target_up;
  SpinNormalization normalization;
  std::function<std::vector<OperatorSpec>(std::uint64_t)> terms;
  // Handed to the builder as its particle-conservation setting; false for rows whose terms leave
  // the source sector.
  bool conserving = true;
  // Handed to the builder as its Hermiticity setting; false for rows whose term list is not
  // Hermitian or whose two sectors differ.
  bool hermitian = true;
  // Both chains unrestricted (the up counts are not read).
  bool full = false;
};

std::vector<Case> cases() {
  const auto heisenberg = [](std::uint64_t L) {
    return std::vector<OperatorSpec>{term("zz", bonds(L, 1, 1.0)), term("+-", bonds(L, 1, 0.5)),
                                     term("-+", bonds(L, 1, 0.5))};
  };
  // Needs at least six sites, because one coupling names site 5. The last "-+" on (1, 2) and "+-"
  // on (2, 1) are the same flip written two ways, so their 0.25 each must meet in one entry as
  // 0.5.
  const auto mixed = [](std::uint64_t L) {
    return std::vector<OperatorSpec>{
        term("z", {{{0}, Complex(0.3, 0.0)}, {{L - 1}, Complex(-1.25, 0.0)}}),
        term("+-", bonds(L, 2, Complex(0.7, 0.2))),
        term("-+", bonds(L, 2, Complex(0.7, -0.2))),
        term("zI", bonds(L, 3, 0.125)),
        // The same site twice: the letters act one after the other.
        term("+-", {{{1, 1}, Complex(0.5, 0.0)}, {{2, 2}, Complex(0.25, 0.0)}}),
        term("-+", {{{1, 1}, Complex(0.5, 0.0)}}),
        term("z+-z", {{{0, 1, 2, 3}, Complex(1e-3, 0.0)}, {{3, 5, 4, 0}, Complex(2.0, 0.0)}}),
        term("-+", {{{1, 2}, Complex(0.25, 0.0)}}),
        term("+-", {{{2, 1}, Complex(0.25, 0.0)}}),
        term("I", {{{0}, Complex(0.5, 0.0)}}),
    };
  };
  // Every term adds exactly one up spin, and the coefficients 1.0, 1.1, 1.2 and so on differ from
  // site to site, so a swapped site would show in the values.
  const auto raising = [](std::uint64_t L) {
    std::vector<Coupling> each;
    for (std::uint64_t i = 0; i < L; ++i) each.push_back({{i}, Complex(1.0 + 0.1 * static_cast<double>(i), 0.0)});
    return std::vector<OperatorSpec>{term("+", each), term("zz+", {{{0, 1, 2}, Complex(0.5, 0.0)}})};
  };
  // A diagonal that cancels: its entries are dropped the same way.
  const auto cancelling = [](std::uint64_t L) {
    return std::vector<OperatorSpec>{term("zz", bonds(L, 1, 1.0)), term("zz", bonds(L, 1, -1.0)),
                                     term("+-", bonds(L, 1, 0.5)), term("-+", bonds(L, 1, 0.5))};
  };
  // Hermitian within the tolerance but not exactly: the rows come from a
  // transpose instead of the columns.
  const auto nearly = [](std::uint64_t L) {
    // Doubles just above 0.5 lie about 1.1e-16 apart, so adding 1e-15 gives a different number and
    // the two flip terms are no longer exact adjoints.
    return std::vector<OperatorSpec>{term("zz", bonds(L, 1, 1.0)), term("+-", bonds(L, 1, 0.5)),
                                     term("-+", bonds(L, 1, 0.5 + 1e-15))};
  };
  // Every letter, "x" and "y" among them, on one site and on several (the
  // same site twice as well), real and complex coefficients.
  const auto transverse = [](std::uint64_t L) {
    // Steps of 0.125 are exact in binary, unlike the 0.3 and 1e-3 further down, so the list mixes
    // exact and rounded coefficients.
    std::vector<Coupling> each;
    for (std::uint64_t i = 0; i < L; ++i)
      each.push_back({{i}, Complex(0.5 + 0.125 * static_cast<double>(i), 0.0)});
    // Needs at least five sites, because some couplings name site 4. A pair such as "yx" on (2, 2)
    // flips one site twice, so it lands on the diagonal although its letters are off-diagonal. The
    // imaginary coefficients and the unpaired "x+z-" make the sum non-Hermitian.
    return std::vector<OperatorSpec>{
        term("x", each),
        term("zz", bonds(L, 1, 1.0)),
        term("y", {{{1}, Complex(0.75, 0.0)}, {{L - 1}, Complex(-0.5, 0.0)}}),
        term("xy", {{{0, 2}, Complex(0.25, 0.0)}, {{3, 1}, Complex(0.0, 0.5)}}),
        term("xx", {{{1, 1}, Complex(0.5, 0.0)}, {{2, 4}, Complex(0.3, -0.1)}}),
        term("yx", {{{2, 2}, Complex(0.0, 1.0)}}),
        term("x+z-", {{{0, 1, 2, 3}, Complex(1e-3, 0.0)}, {{3, 3, 1, 0}, Complex(2.0, 0.0)}}),
        term("yI", {{{4, 0}, Complex(0.0, -1.0)}}),
    };
  };
  // Fields left out take the defaults of the struct: conserving, Hermitian and a fixed up count.
  // The zeros in full-chain rows are only placeholders. The all-down and all-up rings have a
  // single state, and raising from four up into four up reaches no target state, so these rows
  // cover the smallest and the empty matrix.
  return {
      {"transverse field and mixed letters, full chain 10", 10, 0, 0, SpinNormalization::AngularMomentum,
       transverse, true, false, true},
      {"transverse field and mixed letters, full chain 9 Pauli", 9, 0, 0, SpinNormalization::Pauli,
       transverse, true, false, true},
      {"transverse field and mixed letters, full chain 8 Pauli cartesian", 8, 0, 0,
       SpinNormalization::PauliCartesian, transverse, true, false, true},
      {"ring 11 full chain", 11, 0, 0, SpinNormalization::AngularMomentum, heisenberg, true, true, true},
      {"transverse field between sectors", 10, 4, 5, SpinNormalization::AngularMomentum, transverse, false,
       false},
      {"ring 16 half filling", 16, 8, 8, SpinNormalization::AngularMomentum, heisenberg},
      {"nearly Hermitian ring 16", 16, 8, 8, SpinNormalization::AngularMomentum, nearly},
      {"ring 10 half filling", 10, 5, 5, SpinNormalization::AngularMomentum, heisenberg},
      {"ring 13 four up", 13, 4, 4, SpinNormalization::AngularMomentum, heisenberg},
      {"ring 14 Pauli", 14, 7, 7, SpinNormalization::Pauli, heisenberg},
      {"ring 12 Pauli cartesian", 12, 6, 6, SpinNormalization::PauliCartesian, heisenberg},
      {"ring 26 three parts, two up", 26, 2, 2, SpinNormalization::AngularMomentum, heisenberg},
      {"ring 8 all down", 8, 0, 0, SpinNormalization::AngularMomentum, heisenberg},
      {"ring 8 all up", 8, 8, 8, SpinNormalization::AngularMomentum, heisenberg},
      {"mixed terms 12", 12, 5, 5, SpinNormalization::AngularMomentum, mixed, true, false},
      {"mixed terms 11 Pauli", 11, 6, 6, SpinNormalization::Pauli, mixed, true, false},
      {"cancelling diagonal 10", 10, 5, 5, SpinNormalization::AngularMomentum, cancelling},
      {"raising between sectors", 10, 4, 5, SpinNormalization::AngularMomentum, raising, false, false},
      {"raising out of the sector", 10, 4, 4, SpinNormalization::AngularMomentum, raising, false, false},
  };
}

TEST(SpinHalfWalk, BuildsTheEntriesOfTheGeneralWalk) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    // An unrestricted chain ignores the count passed in, so source and target then hold the same
    // states.
    const auto chain = [&](std::uint64_t up) {
      if (c.full) return SpinBasisBuilder(c.sites, 1).normalization(c.normalization).build();
      return SpinBasisBuilder(c.sites, 1).magnetization(up).normalization(c.normalization).build();
    };
    const SpinBasis1D source = chain(c.source_up);
    const SpinBasis1D target = chain(c.target_up);
    // Without this check a list that the fast walk declines would be built by the general walk on
    // both sides, and the comparison would prove nothing.
    ASSERT_TRUE(build_detail::SpinHalfWalk::compile(source, target, c.terms(c.sites)).has_value());
    // The fast and the reference build share this recipe, so only the walk and the thread count
    // can differ between them.
    const auto build = [&](std::size_t threads) {
      return OperatorBuilder<SpinBasis1D>(source, target)
          .terms(c.terms(c.sites))
          .particle_conservation(c.conserving)
          .hermiticity(c.hermitian)
          .threads(threads)
          .build(MatrixFormat::Csr);
    };
    // The guard selects the general walk for as long as it lives. It ends with this lambda, so the
    // builds in the loop below use the fast walk again.
    Operator want = [&] {
      const build_detail::testing::ScopedGeneralWalk general;
      return build(1);
    }();
    // Both thread counts are held against the same single-threaded reference, so dividing the work
    // must not change a bit.
    for (const std::size_t threads : {1u, 3u}) {
      SCOPED_TRACE(threads);
      expect_same_storage(build(threads), want);
    }
  }
}

// A matrix far from Hermitian is refused the same way by every route.
TEST(SpinHalfWalk, RefusesANonHermitianSum) {
  const SpinBasis1D basis = SpinBasisBuilder(16, 1).magnetization(8).build();
  for (const bool general : {false, true}) {
    for (const std::size_t threads : {1u, 3u}) {
      // The optional lets the guard be created on a condition and still live until the end of the
      // iteration. Declared inside the if, it would be gone before the build.
      std::optional<build_detail::testing::ScopedGeneralWalk> scope;
      if (general) scope.emplace();
      try {
        // The adjoint of 0.5 times "+-" needs 0.5 on "-+" as well, not 0.25. The Hermiticity
        // setting is left at its default, which has to refuse this.
        OperatorBuilder<SpinBasis1D>(basis, basis)
            .terms({term("+-", bonds(16, 1, 0.5)), term("-+", bonds(16, 1, 0.25))})
            .threads(threads)
            .build(MatrixFormat::Csr);
        // Reached only when the build succeeds; without it a missing error would go unnoticed.
        ADD_FAILURE() << "expected an error";
      } catch (const TalvoError& e) {
        EXPECT_EQ(e.kind(), ErrorKind::NotHermitian) << e.what();
      }
    }
  }
}

// What the general walk must see, because it reports errors or handles more.
TEST(SpinHalfWalk, LeavesToTheGeneralWalk) {
  // Each chain below differs from the half-filled one in one respect, so a declined compile can be
  // traced to that respect.
  const SpinBasis1D half = SpinBasisBuilder(8, 1).magnetization(4).build();
  const SpinBasis1D free_chain = SpinBasisBuilder(8, 1).build();
  const SpinBasis1D spin_one = SpinBasisBuilder(6, 2).magnetization(6).build();
  const SpinBasis1D momentum = SpinBasisBuilder(8, 1).magnetization(4).momentum(0).build();
  const SpinBasis1D longer = SpinBasisBuilder(10, 1).magnetization(4).build();
  const std::vector<OperatorSpec> ring{term("zz", bonds(8, 1, 1.0))};
  using build_detail::SpinHalfWalk;
  // Two unrestricted chains are accepted, but pairing one with a fixed up count, as in the next
  // line, is not.
  EXPECT_TRUE(SpinHalfWalk::compile(free_chain, free_chain, ring));
  EXPECT_FALSE(SpinHalfWalk::compile(free_chain, half, ring));
  // The letter n is not among those the fast walk takes, though z beside it is.
  EXPECT_FALSE(SpinHalfWalk::compile(half, half, std::vector{term("zn", bonds(8, 1, 1.0))}));
  EXPECT_FALSE(SpinHalfWalk::compile(spin_one, spin_one, std::vector{term("zz", bonds(6, 1, 1.0))}));
  EXPECT_FALSE(SpinHalfWalk::compile(momentum, momentum, ring));
  // Both chains hold four up spins, so only the lengths, 8 and 10, speak against the pair.
  EXPECT_FALSE(SpinHalfWalk::compile(half, longer, ring));
  // The ++ and -- parts of xx leave the four-up sector, yet the list compiles, so a successful
  // compile says nothing about conservation.
  EXPECT_TRUE(SpinHalfWalk::compile(half, half, std::vector{term("xx", bonds(8, 1, 1.0))}));
  // Sites run from 0 to 7, so 8 is the first one past the end. Compiling declines without
  // throwing.
  EXPECT_FALSE(SpinHalfWalk::compile(half, half, std::vector{term("zz", {{{0, 8}, Complex(1.0, 0.0)}})}));
  // The same basis and ring without any change compile, which ties the refusals above to what was
  // altered in each.
  EXPECT_TRUE(SpinHalfWalk::compile(half, half, ring));
  // The site error comes from the general walk, as before.
  try {
    OperatorBuilder<SpinBasis1D>(half, half).terms({term("zz", {{{0, 9}, Complex(1.0, 0.0)}})}).build(MatrixFormat::Csr);
    ADD_FAILURE() << "expected an error";
  } catch (const TalvoError& e) {
    EXPECT_EQ(e.kind(), ErrorKind::SiteOutOfRange) << e.what();
  }
}

// The fast walk adds a column's contributions as plain doubles only where
// every partial sum is exact; elsewhere it keeps the exact sums, and either
// way the entries are those of the general walk, bit for bit. A diagonal of
// 1/2 beside couplings of 2^56 that cancel exactly keeps its 1/2 in any
// order of addition.
TEST(SpinHalfWalk, SumsPlainlyOnlyWhatAddsUpExactly) {
  constexpr std::uint64_t L = 10;
  // The second flip takes the conjugate coefficient, so the sum stays Hermitian for complex values
  // too and passes the default check.
  const auto ring = [](Complex zz, Complex flip) {
    return std::vector<OperatorSpec>{term("zz", bonds(L, 1, zz)), term("+-", bonds(L, 1, flip)),
                                     term("-+", bonds(L, 1, std::conj(flip)))};
  };
  // The field contributes 1/2 and each large bond 2^54 in size. Doubles at 2^54 are 4 apart, so
  // 2^54 + 1/2 rounds back to 2^54 and plain addition would lose the field once the large values
  // cancel. The flips stand between the two zz terms, so the cancelling parts are not neighbours
  // in the list.
  const auto large_cancelling = [] {
    return std::vector<OperatorSpec>{term("z", {{{0}, Complex(1.0, 0.0)}}), term("zz", bonds(L, 1, 0x1p56)),
                                     term("+-", bonds(L, 1, 0.5)), term("-+", bonds(L, 1, 0.5)),
                                     term("zz", bonds(L, 1, -0x1p56))};
  };
  // The flag is the expected answer of plain_sums. In the first row each of the ten bonds gives
  // 1/4 or -1/4, so every partial sum is a multiple of 1/4 no larger than 2.5 and is exact. A
  // coefficient such as 0.1 has no finite binary form, so its sums can round.
  const struct {
    const char* name;
    std::vector<OperatorSpec> terms;
    bool plain;
  } table[] = {
      {"ring", ring(1.0, 0.5), true},
      {"ring of large integers", ring(0x1p50, 0x1p49), true},
      {"ring with imaginary flips", ring(1.0, Complex(0.0, 0.75)), true},
      {"decimal coefficients", ring(0.1, 0.05), false},
      {"phase", ring(1.0, std::polar(0.5, 0.3)), false},
      {"large couplings that cancel", large_cancelling(), false},
      {"integers past the double's digits", ring(0x1p53, 1.0), false},
  };
  const SpinBasis1D basis = SpinBasisBuilder(L, 1).magnetization(L / 2).build();
  for (const auto& c : table) {
    SCOPED_TRACE(c.name);
    const auto walk = build_detail::SpinHalfWalk::compile(basis, basis, c.terms);
    ASSERT_TRUE(walk.has_value());
    EXPECT_EQ(walk->plain_sums(), c.plain);
    const auto build = [&] { return OperatorBuilder<SpinBasis1D>(basis, basis).terms(c.terms).build(MatrixFormat::Csr); };
    // Must come before the guard on the next line: that guard lasts to the end of the iteration,
    // and a later build would use the general walk too.
    const Operator fast = build();
    const build_detail::testing::ScopedGeneralWalk general;
    expect_same_storage(fast, build());
  }
  // The cancelling couplings leave the field of +-1/2 alone on the diagonal.
  const Operator op = OperatorBuilder<SpinBasis1D>(basis, basis).terms(large_cancelling()).build(MatrixFormat::Csr);
  const Csr& csr = std::get<Csr>(op.storage());
  ASSERT_TRUE(csr.values.is_real());
  for (std::uint64_t r = 0; r < op.rows(); ++r) {
    // Records that the row has a diagonal entry at all. If it had been dropped as zero, the loop
    // would find nothing to compare and pass.
    bool seen = false;
    for (std::uint64_t p = csr.row_ptr[r]; p < csr.row_ptr[r + 1]; ++p) {
      if (csr.col_indices[p] != r) continue;
      seen = true;
      EXPECT_EQ(std::fabs(csr.values.real_values()[p]), 0.5) << r;
    }
    EXPECT_TRUE(seen) << r;
  }
}

// A direct walk (each row once but the state's own) gives every column's
// entries as the build stores them, bit for bit: the state's own
// contributions summed in runs and cancelled as a build does, whatever
// terms lie between them.
TEST(SpinHalfWalk, DirectColumnsHoldTheBuiltEntries) {
  // The zz bonds and their negatives stand on either side of the flips, so the diagonal arrives in
  // separate runs that must still cancel. The 1e-17 field adds about 5e-18, which is below the
  // rounding step of the remaining sum and can matter only through rounding. The two imaginary zz
  // couplings cancel each other exactly.
  const auto diagonal_runs = [](std::uint64_t L) {
    return std::vector<OperatorSpec>{
        term("zz", bonds(L, 1, 1.0)),
        term("+-", bonds(L, 1, 0.5)),
        term("-+", bonds(L, 1, 0.5)),
        term("zz", bonds(L, 1, -1.0)),
        term("z", {{{0}, Complex(0.3, 0.0)}, {{2}, Complex(1e-17, 0.0)}}),
        term("x", {{{1}, Complex(0.2, 0.0)}}),
        term("I", {{{0}, Complex(0.25, 0.0)}}),
        term("zz", {{{0, 1}, Complex(0.0, 0.5)}, {{0, 1}, Complex(0.0, -0.5)}}),
    };
  };
  const struct {
    const char* name;
    SpinBasis1D basis;
    std::vector<OperatorSpec> terms;
  } table[] = {
      {"full chain 10", SpinBasisBuilder(10, 1).build(), diagonal_runs(10)},
      {"ring 12 at Sz = 0", SpinBasisBuilder(12, 1).up(6).build(),
       [&] {
         std::vector<OperatorSpec> terms = diagonal_runs(12);
         // Index 5 is the position of the x term in the list above, so inserting or reordering
         // terms there has to be matched here.
         terms.erase(terms.begin() + 5);  // no x: it leaves the sector
         return terms;
       }()},
  };
  for (const auto& c : table) {
    SCOPED_TRACE(c.name);
    const auto walk = build_detail::SpinHalfWalk::compile(c.basis, c.basis, c.terms);
    ASSERT_TRUE(walk && walk->direct());
    // Column storage lets each visited column be compared with one contiguous stretch of the
    // stored arrays.
    const Operator csc = OperatorBuilder<SpinBasis1D>(c.basis, c.basis)
                             .terms(c.terms)
                             .hermiticity(false)
                             .build(MatrixFormat::Csc);
    const Csc& stored = std::get<Csc>(csc.storage());
    // Takes a pointer to the compiled walk, so that walk has to outlive this object.
    build_detail::ColumnWalk<SpinBasis1D, SpinBasis1D> columns(c.basis, c.basis, c.terms, 64, &*walk);
    for (std::uint64_t j = 0; j < c.basis.len(); ++j) {
      std::vector<std::pair<std::uint64_t, Complex>> entries;
      columns.visit_column(
          j, [&](std::uint64_t row, Complex value, double) { entries.emplace_back(row, value); });
      // The walk visits rows in its own order, while the comparison below goes position by
      // position through ascending rows.
      std::sort(entries.begin(), entries.end(),
                [](const auto& a, const auto& b) { return a.first < b.first; });
      // Equal counts also show that a cancelled contribution is not reported and that no row is
      // reported twice.
      ASSERT_EQ(entries.size(), stored.col_ptr[j + 1] - stored.col_ptr[j]) << j;
      for (std::size_t k = 0; k < entries.size(); ++k) {
        const std::uint64_t p = stored.col_ptr[j] + k;
        ASSERT_EQ(entries[k].first, stored.row_indices[p]) << j;
        const Complex want = stored.values[p];
        // Equal bytes are the rule. The second condition only lets a value pass whose stored
        // imaginary part is zero, where the two may differ in the sign of that zero.
        ASSERT_TRUE(testing::same_bytes(&entries[k].second, &want, sizeof(Complex)) ||
                    (entries[k].second == want && want.imag() == 0.0))
            << j << " " << entries[k].second << " " << want;
      }
    }
  }
  // Two couplings that change one state into one image: not direct.
  const SpinBasis1D chain = SpinBasisBuilder(8, 1).build();
  // Both couplings flip site 1, so each column would meet the same row twice, once with 1.0 and
  // once with 2.0.
  EXPECT_FALSE(
      build_detail::SpinHalfWalk::compile(chain, chain, std::vector{term("x", {{{1}, 1.0}, {{1}, 2.0}})})
          ->direct());
  // Two flips of site 1 lead each state back to itself, so a single coupling of off-diagonal
  // letters is enough to rule out a direct walk.
  EXPECT_FALSE(
      build_detail::SpinHalfWalk::compile(chain, chain, std::vector{term("xx", {{{1, 1}, 1.0}})})->direct());
}

}  // namespace
}  // namespace talvo
