// The terms applied on the fly ("matrix_free" in a solve) against the stored
// entry list of the same build: the same products (bit for bit where every
// entry's mirror is exactly its conjugate, within rounding in symmetry
// sectors), on every basis family and walk, on one and on several product
// workers; the same refusals as a build; and the stored list where the
// Hermiticity cannot be established without it.

#include "operator/on_the_fly_operator.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "basis/boson_basis.hpp"
#include "basis/packed_basis.hpp"
#include "basis/spin_basis.hpp"
#include "basis/spinless_fermion_basis.hpp"
#include "basis/wide_packed_basis.hpp"
#include "basis/wide_spin_basis.hpp"
#include "core/parallel.hpp"
#include "operator/model_terms.hpp"

namespace talvo {
namespace {

using testing::bonds;
using testing::heisenberg;
using testing::term;

// The same site letter on every site of a chain.
std::vector<OperatorSpec> field(const char* letter, std::uint64_t sites, Complex coefficient) {
  std::vector<Coupling> each;
  for (std::uint64_t i = 0; i < sites; ++i) each.push_back(Coupling{{i}, coefficient});
  return {term(letter, each)};
}

std::vector<OperatorSpec> joined(std::vector<std::vector<OperatorSpec>> parts) {
  std::vector<OperatorSpec> out;
  for (auto& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

// A vector with no two entries alike.
std::vector<Complex> probe(std::uint64_t n) {
  std::vector<Complex> x(n);
  for (std::uint64_t i = 0; i < n; ++i)
    x[i] = Complex(std::sin(0.7 * static_cast<double>(i) + 0.1), std::cos(1.3 * static_cast<double>(i)));
  return x;
}

struct Case {
  std::string name;
  std::function<PackedBasis()> basis;
  std::function<std::vector<OperatorSpec>()> terms;
  // Every entry's mirror is exactly its conjugate. Otherwise the mirrors
  // round apart (the map then rests on the terms' algebra).
  bool exact;
  // The products agree bit for bit: each row is summed in the order of the
  // stored row (exact mirrors, walked as a build walks, the spin one-half
  // bit walks too). Otherwise within rounding.
  bool same_bits;
};

std::vector<Case> cases() {
  return {
      {"x field on a full chain of 13 spins (bit walk)",
       [] { return PackedBasis(SpinBasisBuilder(13, 1).build()); },
       [] { return field("x", 13, Complex(0.75, 0.0)); }, true, true},
      {"y field, zz and a complex hopping on a full chain of 12 (complex bit walk)",
       [] { return PackedBasis(SpinBasisBuilder(12, 1).build()); },
       [] {
         return joined({field("y", 12, Complex(0.4, 0.0)),
                        {term("zz", bonds(12, true, 1.0))},
                        {term("+-", bonds(12, true, Complex(0.3, 0.4)))},
                        {term("-+", bonds(12, true, Complex(0.3, -0.4)))}});
       },
       true, true},
      {"Heisenberg ring of 14 at Sz = 0 (rank walk)",
       [] { return PackedBasis(SpinBasisBuilder(14, 1).up(7).build()); }, [] { return heisenberg(14, true); },
       true, true},
      {"x field and zz on a spin-one chain of 8 (general walk)",
       [] { return PackedBasis(SpinBasisBuilder(8, 2).build()); },
       [] {
         return joined({field("x", 8, Complex(0.6, 0.0)), {term("zz", bonds(8, false, 0.5))}});
       },
       true, true},
      {"Heisenberg ring of 18 at Sz = 0 and momentum 1 (complex phases)",
       [] { return PackedBasis(SpinBasisBuilder(18, 1).up(9).momentum(1).build()); },
       [] { return heisenberg(18, true); }, true, true},
      // Orbits of several sizes: an element and its mirror round apart.
      {"x field and zz on a spin-one ring of 9 at momentum 3",
       [] { return PackedBasis(SpinBasisBuilder(9, 2).momentum(3).build()); },
       [] {
         return joined({field("x", 9, Complex(0.3, 0.0)), {term("zz", bonds(9, true, 0.37))}});
       },
       false, false},
      {"spinless fermions, 14 sites, 7 particles, hopping and nn",
       [] { return PackedBasis(SpinlessFermionBasisBuilder(14).particles(7).build()); },
       [] {
         // c_i^dagger c_{i+1} and its conjugate c_{i+1}^dagger c_i.
         std::vector<Coupling> back;
         for (const Coupling& c : bonds(14, false, -1.0))
           back.push_back({{c.sites[1], c.sites[0]}, c.coefficient});
         return std::vector<OperatorSpec>{term("+-", bonds(14, false, -1.0)), term("+-", back),
                                          term("nn", bonds(14, false, 0.5))};
       },
       true, true},
      {"bosons, 7 sites of 4 states, hopping and n",
       [] { return PackedBasis(BosonBasisBuilder(7, 4).build()); },
       [] {
         return joined({testing::hopping(7, false, 0.8), field("n", 7, Complex(-0.3, 0.0))});
       },
       true, true},
  };
}

// The products of the map against those of the stored list: bit for bit
// when `same_bits`, else within rounding of the largest element.
template <typename Basis>
void expect_applies_as_stored(const Basis& basis, const std::vector<OperatorSpec>& terms, bool exact,
                              bool same_bits) {
  const Operator stored = OperatorBuilder<Basis>(basis, basis).terms(terms).build(MatrixFormat::MatrixFree);
  EXPECT_EQ(stored.triplets() == stored.adjoint().triplets(), exact);
  const auto fly = terms_on_the_fly(basis, terms, true, true);
  ASSERT_NE(fly, nullptr);
  ASSERT_EQ(fly->shape(), stored.shape());
  EXPECT_EQ(fly->format(), MatrixFormat::MatrixFree);
  EXPECT_EQ(fly->is_real(), stored.is_real());
  EXPECT_FALSE(fly->stored_triplets().has_value());
  EXPECT_EQ(fly->shifted_solver(0.5), nullptr);
  const std::uint64_t n = basis.len();
  const std::vector<Complex> x = probe(n);
  std::vector<Complex> want(n);
  stored.apply(x, want);
  double largest = 0.0;
  for (const Complex& v : want) largest = std::max(largest, std::abs(v));
  const double tolerance = same_bits ? 0.0 : 1e-14 * largest;
  for (const std::size_t threads : {1u, 3u}) {
    SCOPED_TRACE(threads);
    const ScopedProductThreads limit(threads);
    std::vector<Complex> got(n);
    fly->apply(x, got);
    for (std::uint64_t i = 0; i < n; ++i) ASSERT_LE(std::abs(got[i] - want[i]), tolerance) << i;
    // Hermitian: its adjoint is itself, its transpose its conjugate.
    std::vector<Complex> adjoint(n), transpose(n);
    stored.apply_adjoint(x, adjoint);
    stored.apply_transpose(x, transpose);
    fly->apply_adjoint(x, got);
    for (std::uint64_t i = 0; i < n; ++i) ASSERT_LE(std::abs(got[i] - adjoint[i]), 1e-14 * largest) << i;
    fly->apply_transpose(x, got);
    for (std::uint64_t i = 0; i < n; ++i) ASSERT_LE(std::abs(got[i] - transpose[i]), 1e-14 * largest) << i;
    if (stored.is_real()) {
      std::vector<double> real_x(n), real_want(n), real_got(n);
      for (std::uint64_t i = 0; i < n; ++i) real_x[i] = x[i].real();
      stored.apply_real(real_x, real_want);
      fly->apply_real(real_x, real_got);
      for (std::uint64_t i = 0; i < n; ++i) ASSERT_LE(std::abs(real_got[i] - real_want[i]), tolerance) << i;
    }
  }
}

TEST(OnTheFlyOperator, AppliesAsTheStoredEntries) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    expect_applies_as_stored(c.basis(), c.terms(), c.exact, c.same_bits);
  }
  SCOPED_TRACE("Heisenberg ring of 14 at Sz = 0 in wide states");
  expect_applies_as_stored(
      WidePackedBasis(WideSpinBasis4::with_normalization(14, 7, SpinNormalization::AngularMomentum)),
      heisenberg(14, true), true, true);
}

// What leaves the entries to be stored: few states, a basis whose letters
// run in the host, or a sum whose Hermiticity neither a walk nor the
// algebra establishes.
TEST(OnTheFlyOperator, StoresWhatItCannotApply) {
  const SpinBasis1D small = SpinBasisBuilder(11, 1).build();  // 2048 states
  EXPECT_EQ(terms_on_the_fly(small, field("x", 11, 1.0), true, true), nullptr);
  const SpinBasis1D chain = SpinBasisBuilder(12, 1).build();
  EXPECT_EQ(terms_on_the_fly(chain, field("+", 12, 1.0), true, true), nullptr);
  EXPECT_EQ(terms_on_the_fly(chain, field("z", 12, Complex(0.0, 1.0)), true, true), nullptr);
  EXPECT_NE(terms_on_the_fly(chain, field("z", 12, Complex(1.0, 0.0)), true, true), nullptr);
}

// The refusals of a build, in its order: the sector check, then the walk's
// errors (the first failing column's), then non-finite sums.
TEST(OnTheFlyOperator, RefusesAsABuild) {
  const SpinBasis1D chain = SpinBasisBuilder(12, 1).build();
  const SpinBasis1D sector = SpinBasisBuilder(14, 1).up(7).build();
  const struct {
    const SpinBasis1D* basis;
    std::vector<OperatorSpec> terms;
  } refused[] = {
      {&sector, field("+", 14, 1.0)},
      {&chain, {term("zz", {{{0, 12}, Complex(1.0, 0.0)}})}},
      {&chain, {term("xq", {{{0, 1}, Complex(1.0, 0.0)}})}},
      {&chain, field("z", 12, 1e308)},
  };
  for (const auto& r : refused) {
    std::string want;
    ErrorKind kind{};
    try {
      OperatorBuilder<SpinBasis1D>(*r.basis, *r.basis).terms(r.terms).build(MatrixFormat::MatrixFree);
      ADD_FAILURE() << "the build should refuse";
    } catch (const TalvoError& e) {
      want = e.what();
      kind = e.kind();
    }
    testing::expect_error([&] { terms_on_the_fly(*r.basis, r.terms, true, true); }, kind);
    try {
      terms_on_the_fly(*r.basis, r.terms, true, true);
    } catch (const TalvoError& e) {
      EXPECT_EQ(std::string(e.what()), want);
    }
  }
}

// The algebra's verdict against the physics of each sum: conjugate pairs
// (with the fermionic sign of reordering c_0 c_1^dagger = -c_1^dagger c_0),
// Hermitian letters with real coefficients, and what breaks them.
TEST(OnTheFlyOperator, HermitianSumsByTheirAlgebra) {
  const PackedBasis spins(SpinBasisBuilder(4, 1).build());
  const PackedBasis fermions(SpinlessFermionBasisBuilder(4).build());
  const Complex t(0.3, 0.2);
  const struct {
    const PackedBasis* basis;
    std::vector<OperatorSpec> terms;
    bool hermitian;
  } table[] = {
      {&spins, {term("xy", {{{0, 1}, Complex(2.0, 0.0)}})}, true},
      {&spins, {term("xy", {{{0, 0}, Complex(2.0, 0.0)}})}, false},  // x y on one site is not Hermitian
      {&spins, {term("zz", {{{0, 1}, Complex(0.0, 1.0)}})}, false},
      {&spins, {term("+-", {{{0, 1}, t}}), term("-+", {{{0, 1}, std::conj(t)}})}, true},
      {&spins, {term("+-", {{{0, 1}, t}}), term("-+", {{{0, 1}, t}})}, false},
      {&fermions, {term("+-", {{{0, 1}, t}}), term("+-", {{{1, 0}, std::conj(t)}})}, true},
      {&fermions, {term("+-", {{{0, 1}, t}}), term("-+", {{{0, 1}, -std::conj(t)}})}, true},
      {&fermions, {term("+-", {{{0, 1}, t}}), term("-+", {{{0, 1}, std::conj(t)}})}, false},
  };
  for (std::size_t k = 0; k < std::size(table); ++k) {
    SCOPED_TRACE(k);
    EXPECT_EQ(terms_hermitian_on(*table[k].basis, table[k].terms), table[k].hermitian);
  }
}

}  // namespace
}  // namespace talvo
