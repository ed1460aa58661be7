#include "operator/operator_builder.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>

#include "basis/packed_basis.hpp"
#include "basis/spin_basis.hpp"
#include "basis/spinless_fermion_basis.hpp"
#include "basis/symmetry_map.hpp"
#include "basis/wide_packed_basis.hpp"
#include "basis/wide_spin_basis.hpp"
#include "operator/model_terms.hpp"

namespace talvo {
namespace {

using testing::bonds;
using testing::expect_error;
using testing::heisenberg;
using testing::hopping;
using testing::spectrum;
using testing::term;

constexpr double kEps = 2.220446049250313e-16;

// The Hermiticity refusal of a build from terms: its text starts with
// `start` (the kind's text and the term it names) and ends with the remedy.
// A mirror that is there with the wrong value is named with the coefficient
// its coupling needs instead.
template <class F>
void expect_not_hermitian(F&& f, const std::string& start, bool mirrored = false) {
  try {
    f();
    ADD_FAILURE() << "expected a Hermiticity refusal naming " << start;
  } catch (const TalvoError& e) {
    EXPECT_EQ(e.kind(), ErrorKind::NotHermitian);
    EXPECT_EQ(e.message().rfind("a Hermitian operator is required: the first term without its Hermitian conjugate is " +
                                    start,
                                0),
              0u)
        << e.message();
    const std::string remedy = mirrored ? "" : "has no conjugate mirror); add the conjugate term";
    EXPECT_TRUE(e.message().ends_with(
        remedy + ", or give \"checks\": {\"hermiticity\": false} for a non-Hermitian operator"))
        << e.message();
    EXPECT_EQ(e.message().find(" has its mirror from term ") != std::string::npos &&
                  e.message().find("; give that coupling the coefficient [") != std::string::npos,
              mirrored)
        << e.message();
  }
}

// The particle-check refusal when term 0 leaves the sector through `culprit`.
std::string sector_refusal(const std::string& culprit) {
  return "invalid Hilbert-space sector: operator sum does not preserve the selected particle sector; the first "
         "term that leaves it is term 0, " +
         culprit +
         ": drop the sector from the basis request (`up`, `up_sectors`, `particles`, `particles_up`, "
         "`particles_down`, `particle_sectors`, `total_excitations`), or give \"checks\": "
         "{\"particle_conservation\": false} to keep only the transitions that stay in it";
}

template <typename B>
Operator build(const B& source, const B& target, std::vector<OperatorSpec> terms, MatrixFormat format,
               bool hermitian = true, bool conserve = true, std::size_t threads = 1) {
  return OperatorBuilder<B>(source, target)
      .terms(std::move(terms))
      .hermiticity(hermitian)
      .particle_conservation(conserve)
      .threads(threads)
      .build(format);
}

TEST(OperatorBuilder, HeisenbergRingInEveryFormat) {
  const SpinBasis1D basis = SpinBasisBuilder(4, 1).up(2).build();
  const Operator csc = build(basis, basis, heisenberg(4, true), MatrixFormat::Csc);
  EXPECT_EQ(csc.nnz(), 18u);
  EXPECT_EQ(csc.trace(), Complex(-2.0, 0.0));
  EXPECT_TRUE(csc.is_real());
  const auto& c = std::get<Csc>(csc.storage());
  const std::vector<std::uint64_t> rows = c.row_indices.to_wide();
  for (std::uint64_t j = 0; j < 6; ++j) {
    EXPECT_TRUE(std::is_sorted(rows.begin() + c.col_ptr[j], rows.begin() + c.col_ptr[j + 1]));
  }
  for (MatrixFormat f : kAllMatrixFormats) {
    const Operator op = build(basis, basis, heisenberg(4, true), f);
    EXPECT_EQ(op.format(), f);
    EXPECT_EQ(op.shape(), (Shape{6, 6}));
    EXPECT_EQ(op.nnz(), 18u) << matrix_format_name(f);
    EXPECT_EQ(op.to_dense(), csc.to_dense()) << matrix_format_name(f);
    EXPECT_EQ(op.triplets(), csc.triplets()) << matrix_format_name(f);
  }
  const Operator dia = build(basis, basis, heisenberg(4, true), MatrixFormat::Dia);
  EXPECT_EQ(std::get<Dia>(dia.storage()).offsets, (std::vector<std::int64_t>{-4, -2, -1, 0, 1, 2, 4}));
  // Its spectrum: the ring of four spins has ground energy -2.
  EXPECT_NEAR(spectrum(csc).front(), -2.0, 1e-12);
}

// Free fermions on a periodic ring and the same hopping on spins differ by the
// boundary sign that the fermion basis carries.
TEST(OperatorBuilder, FermionSignOnThePeriodicRing) {
  const SpinlessFermionBasis1D fermions = SpinlessFermionBasisBuilder(10).particles(4).build();
  // c_i c+_j = -c+_j c_i: the Hermitian partner of "+-" with -t is "-+" with +t.
  const std::vector<OperatorSpec> fermion_hopping{term("+-", bonds(10, true, -1.0)),
                                                  term("-+", bonds(10, true, 1.0))};
  // The spin hopping on fermions: the boundary bond's mirror has the wrong sign.
  expect_not_hermitian([&] { build(fermions, fermions, hopping(10, true), MatrixFormat::Csr); }, "term ", true);
  const auto ef = spectrum(build(fermions, fermions, fermion_hopping, MatrixFormat::Csr));
  EXPECT_NEAR(ef[0], -5.854101966250, 1e-10);
  EXPECT_NEAR(ef[1], -5.854101966250, 1e-10);
  EXPECT_GT(ef[2] - ef[1], 1e-3);

  const SpinBasis1D spins = SpinBasisBuilder(10, 1).up(4).build();
  const auto es = spectrum(build(spins, spins, hopping(10, true), MatrixFormat::Csr));
  EXPECT_NEAR(es[0], -6.155367074351, 1e-10);
}

// The momentum sectors of the ring together hold its whole spectrum.
TEST(OperatorBuilder, MomentumSectorsJoinToTheFullSpectrum) {
  const std::uint64_t L = 8;
  const SpinBasis1D full = SpinBasisBuilder(L, 1).up(4).build();
  std::vector<double> expected = spectrum(build(full, full, heisenberg(L, true), MatrixFormat::Csc));
  std::vector<double> joined;
  for (std::int32_t k = 0; k < static_cast<std::int32_t>(L); ++k) {
    const SpinBasis1D sector = SpinBasisBuilder(L, 1).up(4).momentum(k).build();
    const Operator h = build(sector, sector, heisenberg(L, true), MatrixFormat::Csr);
    const auto part = spectrum(h);
    joined.insert(joined.end(), part.begin(), part.end());
  }
  std::sort(joined.begin(), joined.end());
  ASSERT_EQ(joined.size(), expected.size());
  for (std::size_t i = 0; i < joined.size(); ++i) EXPECT_NEAR(joined[i], expected[i], 1e-10);
}

TEST(OperatorBuilder, WideStatesBuildTheSameMatrix) {
  const SpinBasis1D packed = SpinBasisBuilder(6, 1).up(3).build();
  const auto wide = WideSpinBasis4::with_normalization(6, 3, SpinNormalization::AngularMomentum);
  const Operator a = build(packed, packed, heisenberg(6, false), MatrixFormat::Csr);
  const Operator b = build(wide, wide, heisenberg(6, false), MatrixFormat::Csr);
  EXPECT_EQ(a.to_dense(), b.to_dense());
}

// x x + y y keeps the sector and equals (+- + -+)/2; a lone x does not.
TEST(OperatorBuilder, ParticleConservationCheck) {
  const SpinBasis1D basis = SpinBasisBuilder(4, 1).up(2).build();
  const Operator xy = build(
      basis, basis, {term("xx", bonds(4, false, 1.0)), term("yy", bonds(4, false, 1.0))}, MatrixFormat::Csr);
  const Operator ladder = build(
      basis, basis, {term("+-", bonds(4, false, 0.5)), term("-+", bonds(4, false, 0.5))}, MatrixFormat::Csr);
  testing::expect_dense_near(xy.to_dense(), ladder.to_dense(), 1e-15);
  expect_error(
      [&] {
        build(basis, basis, {term("x", {{{0}, 1.0}})}, MatrixFormat::Csr);
      },
      ErrorKind::InvalidSector, sector_refusal("\"x\" on sites [0]"));
  // The target basis is tested too.
  const SpinlessFermionBasis1D two = SpinlessFermionBasisBuilder(5).particles(2).build();
  const SpinlessFermionBasis1D three = SpinlessFermionBasisBuilder(5).particles(3).build();
  expect_error(
      [&] {
        build(two, three, {term("+", {{{0}, 1.0}})}, MatrixFormat::Csr, false, true);
      },
      ErrorKind::InvalidSector, sector_refusal("\"+\" on sites [0]"));
  const Operator shift = build(two, three, {term("+", {{{0}, 1.0}})}, MatrixFormat::Csr, false, false);
  EXPECT_EQ(shift.shape(), (Shape{10, 10}));
  EXPECT_EQ(shift.nnz(), 6u);  // states with orbital 0 empty
}

TEST(OperatorBuilder, CancellationAndTheDropThreshold) {
  const SpinBasis1D basis = SpinBasisBuilder(3, 1).up(1).build();
  for (MatrixFormat f : kAllMatrixFormats) {
    const Operator zero = build(basis, basis, {term("zz", {{{0, 1}, 1.0}, {{0, 1}, -1.0}})}, f);
    EXPECT_EQ(zero.nnz(), 0u);
    EXPECT_EQ(zero.to_dense(), std::vector<Complex>(9, Complex(0, 0)));
  }
  // "I" puts its coefficient on the diagonal: exactly 2^-52 is dropped.
  EXPECT_EQ(build(basis, basis, {term("I", {{{0}, kEps}})}, MatrixFormat::Csr).nnz(), 0u);
  EXPECT_EQ(build(basis, basis, {term("I", {{{0}, std::nextafter(kEps, 1.0)}})}, MatrixFormat::Csr).nnz(),
            3u);
}

TEST(OperatorBuilder, NonFiniteSumsAreRefused) {
  const SpinBasis1D basis = SpinBasisBuilder(3, 1).up(1).build();
  const std::string text = "invalid coupling: triplet index is out of bounds or its value is non-finite";
  for (MatrixFormat f : kAllMatrixFormats) {
    expect_error(
        [&] {
          build(basis, basis, {term("I", {{{0}, 1.5e308}, {{1}, 1.5e308}})}, f);
        },
        ErrorKind::InvalidCoupling, text);
  }
}

TEST(OperatorBuilder, Hermiticity) {
  const SpinBasis1D basis = SpinBasisBuilder(4, 1).up(2).build();
  expect_not_hermitian(
      [&] {
        build(basis, basis, {term("+-", {{{0, 1}, 1.0}})}, MatrixFormat::Csc);
      },
      "term 0, \"+-\" on sites [0, 1] (its element between basis states ");
  EXPECT_EQ(build(basis, basis, {term("+-", {{{0, 1}, 1.0}})}, MatrixFormat::Csc, false).nnz(), 2u);
  // The tolerance scales with the entries: 1e6 against 1e6 + 1e-7 passes,
  // against 1e6 + 1e-3 it does not.
  for (MatrixFormat f : kAllMatrixFormats) {
    auto pair = [](double other) {
      return std::vector<OperatorSpec>{term("+-", {{{0, 1}, 1e6}}), term("-+", {{{0, 1}, other}})};
    };
    EXPECT_NO_THROW(build(basis, basis, pair(1e6 + 1e-7), f));
    expect_not_hermitian([&] { build(basis, basis, pair(1e6 + 1e-3), f); }, "term ", true);
  }
  // Mirror entries whose real parts cancel (0.1 + 0.2 - 0.3 and 0.3 - 0.1 -
  // 0.2 leave different rounding) and whose imaginary parts are 1e-6: the
  // real parts are zero, so the pair is Hermitian at any size of the rest.
  for (MatrixFormat f : kAllMatrixFormats) {
    const Operator op = build(basis, basis,
                              {term("+-", {{{0, 1}, 0.1}, {{0, 1}, 0.2}, {{0, 1}, Complex(-0.3, 1e-6)}}),
                               term("-+", {{{0, 1}, Complex(0.3, -1e-6)}, {{0, 1}, -0.1}, {{0, 1}, -0.2}})},
                              f);
    for (const Complex& v : op.to_dense()) {
      EXPECT_EQ(v.real(), 0.0);
      EXPECT_TRUE(v.imag() == 0.0 || std::fabs(std::fabs(v.imag()) - 1e-6) < 1e-20);
    }
  }
  // Mirror sums of the same three couplings in the other order cancel to
  // 1e-5 with different rounding (2.8e-17 apart, above 1e-12 of what
  // remains, far below 1e-12 of what was summed): Hermitian, and built as
  // an exactly Hermitian pair, which every later test accepts.
  for (MatrixFormat f : kAllMatrixFormats) {
    const double third = -0.3 + 1e-5;
    const Operator op = build(basis, basis,
                              {term("+-", {{{0, 1}, 0.1}, {{0, 1}, 0.2}, {{0, 1}, third}}),
                               term("-+", {{{0, 1}, third}, {{0, 1}, 0.2}, {{0, 1}, 0.1}})},
                              f);
    EXPECT_TRUE(op.is_hermitian(1e-12));
    const std::vector<Complex> dense = op.to_dense();
    for (std::size_t r = 0; r < 6; ++r)
      for (std::size_t c = 0; c < 6; ++c) EXPECT_EQ(dense[r * 6 + c], std::conj(dense[c * 6 + r]));
  }
  // A rectangular result is never Hermitian, even without entries.
  const SpinBasis1D other = SpinBasisBuilder(4, 1).up(1).build();
  expect_error([&] { build(basis, other, {}, MatrixFormat::Dia, true, false); }, ErrorKind::NotHermitian,
               "a Hermitian operator is required");
}

// The band limit of the dia format: 2 min(rows, cols) distinct offsets.
TEST(OperatorBuilder, DiaBandLimit) {
  const SpinlessFermionBasis1D one = SpinlessFermionBasisBuilder(5).particles(1).build();
  const SpinlessFermionBasis1D none = SpinlessFermionBasisBuilder(5).particles(0).build();
  auto lower = [](std::vector<std::uint64_t> sites) {
    std::vector<Coupling> c;
    for (std::uint64_t s : sites) c.push_back(Coupling{{s}, 1.0});
    return std::vector<OperatorSpec>{term("-", c)};
  };
  expect_error(
      [&] {
        build(one, none, lower({0, 2, 4}), MatrixFormat::Dia, false, false);
      },
      ErrorKind::UnsupportedBackend,
      "unsupported backend: the requested operator is not usefully diagonal-banded");
  const Operator two = build(one, none, lower({1, 3}), MatrixFormat::Dia, false, false);
  EXPECT_EQ(two.shape(), (Shape{1, 5}));
  EXPECT_EQ(two.nnz(), 2u);
  EXPECT_EQ(build(one, none, {}, MatrixFormat::Dia, false, false).nnz(), 0u);
}

TEST(OperatorBuilder, EmptyBasesAndBasisErrors) {
  const SpinBasis1D empty = SpinBasisBuilder(4, 1).up(0).momentum(1).build();
  ASSERT_EQ(empty.len(), 0u);
  const Operator zero = build(empty, empty, heisenberg(4, true), MatrixFormat::Csc);
  EXPECT_EQ(zero.shape(), (Shape{0, 0}));
  EXPECT_EQ(std::get<Csc>(zero.storage()).col_ptr, (std::vector<std::uint64_t>{0}));

  const SpinBasis1D basis = SpinBasisBuilder(4, 1).up(2).build();
  expect_error(
      [&] {
        build(basis, basis, {term("zz", {{{0, 7}, 1.0}})}, MatrixFormat::Csr);
      },
      ErrorKind::SiteOutOfRange, "site 7 is outside a lattice with 4 sites");
  expect_error(
      [&] {
        build(basis, basis, {term("qz", {{{0, 1}, 1.0}})}, MatrixFormat::Csr, true, false);
      },
      ErrorKind::InvalidOperator, "invalid or unregistered operator: q"
               "; this basis accepts [\"identity\", \"z\", \"raising\", \"lowering\", \"x\", \"y\"]");
  expect_error(
      [&] {
        build(basis, basis, {term("qz", {{{0, 1}, 1.0}})}, MatrixFormat::Csr);
      },
      ErrorKind::InvalidOperator, "invalid or unregistered operator: qz"
               "; the built-in bases accept [\"identity\", \"number\", \"z\", \"raising\", \"lowering\", \"x\", \"y\"]");
}

// Column chunks taken by several workers give the very same storage, and the
// first error in column order is the one reported.
TEST(OperatorBuilder, ThreadCountDoesNotChangeTheResult) {
  const SpinBasis1D basis = SpinBasisBuilder(16, 1).up(8).build();
  for (MatrixFormat f : {MatrixFormat::Csc, MatrixFormat::Csr, MatrixFormat::MatrixFree}) {
    const Operator one = build(basis, basis, heisenberg(16, true), f, true, true, 1);
    const Operator three = build(basis, basis, heisenberg(16, true), f, true, true, 3);
    EXPECT_EQ(one.storage(), three.storage()) << matrix_format_name(f);
  }
  expect_error(
      [&] {
        build(basis, basis, {term("zz", {{{0, 20}, 1.0}})}, MatrixFormat::Csr, true, true, 3);
      },
      ErrorKind::SiteOutOfRange, "site 20 is outside a lattice with 16 sites");
}

// Builds keep real values as doubles and indices in 32 bits from the first
// pass; a build whose later columns turn complex joins real and complex
// parts alike for any thread count, and every result equals the matrix
// assembled from its own entry list.
TEST(OperatorBuilder, CompactEntriesFromTheFirstPass) {
  const SpinBasis1D basis = SpinBasisBuilder(16, 1).up(8).build();
  std::vector<OperatorSpec> twisted = heisenberg(16, true);
  twisted.push_back(term("+-", {{{14, 15}, Complex(0.0, 0.25)}}));
  twisted.push_back(term("-+", {{{14, 15}, Complex(0.0, -0.25)}}));
  for (bool complex : {false, true}) {
    for (MatrixFormat f : {MatrixFormat::Csr, MatrixFormat::Csc, MatrixFormat::MatrixFree}) {
      SCOPED_TRACE(std::string(matrix_format_name(f)) + (complex ? " complex" : " real"));
      const auto& terms = complex ? twisted : heisenberg(16, true);
      const Operator one = build(basis, basis, terms, f, true, true, 1);
      const Operator three = build(basis, basis, terms, f, true, true, 3);
      EXPECT_EQ(one.storage(), three.storage());
      EXPECT_EQ(one.is_real(), !complex);
      EXPECT_EQ(one.storage(), Operator::from_triplets(one.rows(), one.cols(), one.triplets(), f).storage());
      std::visit(
          [&](const auto& s) {
            using S = std::decay_t<decltype(s)>;
            if constexpr (std::is_same_v<S, Csr>) {
              EXPECT_TRUE(s.col_indices.is_narrow());
            } else if constexpr (std::is_same_v<S, Csc>) {
              EXPECT_TRUE(s.row_indices.is_narrow());
            } else if constexpr (std::is_same_v<S, MatrixFree>) {
              EXPECT_TRUE(s.rows.is_narrow() && s.cols.is_narrow());
            }
            if constexpr (!std::is_same_v<S, Dense> && !std::is_same_v<S, Dia>) {
              EXPECT_EQ(s.values.is_real(), !complex);
            }
          },
          one.storage());
    }
  }
}

SymmetryReducer<PackedState> translation(std::uint64_t sites, std::int32_t sector) {
  std::vector<std::uint64_t> destinations(sites);
  for (std::uint64_t i = 0; i < sites; ++i) destinations[i] = (i + 1) % sites;
  return SymmetryReducer<PackedState>().with_map(
      shared_lattice_map<PackedState>(LatticeSymmetryMap::make(2, destinations, std::nullopt, false)),
      sector);
}

// The basis families: one dispatch per build, the same matrices as the
// concrete bases, reversed views with mirrored positions, and mixed
// alternatives through the family.
TEST(OperatorBuilder, BasisFamilies) {
  const std::uint64_t L = 6;
  const SpinBasis1D spins = SpinBasisBuilder(L, 1).up(3).build();
  const auto reference = build(spins, spins, heisenberg(L, true), MatrixFormat::Csr).to_dense();
  const std::uint64_t n = spins.len();

  const PackedBasis packed(spins);
  EXPECT_EQ(build(packed, packed, heisenberg(L, true), MatrixFormat::Csc).to_dense(), reference);
  const PackedBasis reversed = PackedBasis::reversed(packed);
  const auto mirrored = build(reversed, reversed, heisenberg(L, true), MatrixFormat::Csr).to_dense();
  for (std::uint64_t i = 0; i < n; ++i)
    for (std::uint64_t j = 0; j < n; ++j)
      EXPECT_EQ(mirrored[i * n + j], reference[(n - 1 - i) * n + (n - 1 - j)]);
  // A target of another alternative (the same states without symmetries).
  const PackedBasis general(GeneralBasis<SpinBasis1D>::from_reducer_impl(spins, {}, true, false));
  EXPECT_EQ(build(packed, general, heisenberg(L, true), MatrixFormat::Dense).to_dense(), reference);

  std::vector<double> joined;
  for (std::int32_t k = 0; k < static_cast<std::int32_t>(L); ++k) {
    const PackedBasis sector(
        GeneralBasis<SpinBasis1D>::from_reducer_impl(spins, translation(L, k), true, false));
    const auto part = spectrum(build(sector, sector, heisenberg(L, true), MatrixFormat::MatrixFree));
    joined.insert(joined.end(), part.begin(), part.end());
  }
  std::sort(joined.begin(), joined.end());
  const auto full = spectrum(build(spins, spins, heisenberg(L, true), MatrixFormat::Csr));
  ASSERT_EQ(joined.size(), full.size());
  for (std::size_t i = 0; i < full.size(); ++i) EXPECT_NEAR(joined[i], full[i], 1e-10);

  const WidePackedBasis wide(WideSpinBasis4::with_normalization(L, 3, SpinNormalization::AngularMomentum));
  EXPECT_EQ(build(wide, wide, heisenberg(L, true), MatrixFormat::Csr).to_dense(), reference);
  const WidePackedBasis wide_reversed = WidePackedBasis::reversed(wide);
  EXPECT_EQ(build(wide_reversed, wide_reversed, heisenberg(L, true), MatrixFormat::Csr).to_dense(), mirrored);

  const std::string sector_text = sector_refusal("\"x\" on sites [0]");
  expect_error(
      [&] {
        build(packed, packed, {term("x", {{{0}, 1.0}})}, MatrixFormat::Csr);
      },
      ErrorKind::InvalidSector, sector_text);
  expect_error(
      [&] {
        build(wide, wide, {term("x", {{{0}, 1.0}})}, MatrixFormat::Csr);
      },
      ErrorKind::InvalidSector, sector_text);
}

// A sample of a few columns foresees the build: the entries of every column
// at the sampled rate, the diagonals a banded build stores, and whether a
// value is complex, checked against the built operators.
TEST(OperatorBuilder, SampleForeseesTheBuild) {
  struct Case {
    const char* name;
    SpinBasis1D basis;
    std::vector<OperatorSpec> terms;
    bool exact;
  };
  std::vector<OperatorSpec> x_field, y_field;
  for (std::uint64_t i = 0; i < 12; ++i) {
    x_field.push_back(term("x", {Coupling{{i}, Complex(1.0, 0.0)}}));
    y_field.push_back(term("y", {Coupling{{i}, Complex(1.0, 0.0)}}));
  }
  std::vector<Case> cases;
  cases.push_back({"x field", SpinBasisBuilder(12, 1).build(), x_field, true});
  cases.push_back({"y field", SpinBasisBuilder(12, 1).build(), y_field, true});
  cases.push_back({"Heisenberg sector", SpinBasisBuilder(16, 1).up(8).build(), heisenberg(16, true), false});
  for (const Case& c : cases) {
    const ColumnSample sample = OperatorBuilder<SpinBasis1D>(c.basis, c.basis).terms(c.terms).sample();
    const Operator built = build(c.basis, c.basis, c.terms, MatrixFormat::Dia, false);
    const std::uint64_t n = c.basis.len();
    EXPECT_EQ(sample.columns, 64u) << c.name;
    EXPECT_EQ(sample.complex, !built.is_real()) << c.name;
    const std::uint64_t nnz = build(c.basis, c.basis, c.terms, MatrixFormat::Csc, false).nnz();
    if (c.exact) {
      EXPECT_EQ(sample.estimated_entries(n), nnz) << c.name;
      EXPECT_EQ(sample.diagonals, std::get<Dia>(built.storage()).offsets.size()) << c.name;
    } else {
      EXPECT_NEAR(static_cast<double>(sample.estimated_entries(n)), static_cast<double>(nnz), 0.2 * nnz)
          << c.name;
    }
  }
  // A basis of fewer columns than the sample is walked whole.
  const SpinBasis1D small = SpinBasisBuilder(4, 1).up(2).build();
  const ColumnSample whole = OperatorBuilder<SpinBasis1D>(small, small).terms(heisenberg(4, true)).sample();
  EXPECT_EQ(whole.columns, 6u);
  EXPECT_EQ(whole.estimated_entries(6), 18u);
}

}  // namespace
}  // namespace talvo
