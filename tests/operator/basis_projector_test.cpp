/*
 * Tests the isometries that carry vectors from a reduced space into a parent space and back, and
 * the matrix-valued symmetry sectors that produce some of them. The symmetry tests build sectors
 * from lattice maps paired with representation matrices, turn them into operators and pass those
 * through the isometry check of from_operator. The projector tests cover construction from
 * columns, operators, embeddings and reduced bases, then lifting, projecting and density matrices.
 * A recurring method is to stack the columns of several sectors with shifted column numbers, so
 * that a single isometry check also proves the sectors orthogonal to each other. The last test
 * compares a Hamiltonian assembled in a reduced basis with the full one compressed by the
 * projector.
 */
#include "operator/basis_projector.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "basis/chain_test_support.hpp"
#include "basis/matrix_symmetry.hpp"
#include "basis/symmetry_map.hpp"

namespace talvo {
namespace {

using testing::expect_complex_near;
using testing::expect_error;

// The drop threshold used below: an entry of exactly this modulus is expected to go, one just
// above it to stay.
constexpr double kTiny = 0x1p-52;

// The fixed seed makes runs repeatable, but the order of the two draws inside Complex is
// unspecified, so tests must not depend on particular values.
std::vector<Complex> random_vector(std::uint64_t n, unsigned seed) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  std::vector<Complex> v(n);
  for (Complex& x : v) x = Complex(u(rng), u(rng));
  return v;
}

// Largest elementwise difference, zero for empty input. Only the length of a is walked, so b must
// be at least as long.
double distance(const std::vector<Complex>& a, const std::vector<Complex>& b) {
  double d = 0.0;
  for (std::size_t i = 0; i < a.size(); ++i) d = std::max(d, std::abs(a[i] - b[i]));
  return d;
}

// For L = 6 the table is {1, 2, 3, 4, 5, 0}; the map returns to the identity after L steps.
LatticeSymmetryMap translation_map(std::uint64_t L) {
  std::vector<std::uint64_t> d(L);
  for (std::uint64_t i = 0; i < L; ++i) d[i] = (i + 1) % L;
  return LatticeSymmetryMap::make(2, d, std::nullopt, false);
}
// Applying this twice gives the identity, so a matrix paired with it must square to one.
LatticeSymmetryMap reflection_map(std::uint64_t L) {
  std::vector<std::uint64_t> d(L);
  for (std::uint64_t i = 0; i < L; ++i) d[i] = L - 1 - i;
  return LatticeSymmetryMap::make(2, d, std::nullopt, false);
}
// Sites stay in place; the {1, 0} table at each site exchanges the two local values.
LatticeSymmetryMap flip_map(std::uint64_t L) {
  std::vector<std::uint64_t> d(L);
  for (std::uint64_t i = 0; i < L; ++i) d[i] = i;
  return LatticeSymmetryMap::make(2, d, std::vector<std::vector<std::uint64_t>>(L, {1, 0}), false);
}

// Irreducible representations of the dihedral group of the L-ring: the
// one-dimensional (T, R) = (+-1, +-1) and the two-dimensional
// T = diag(w^j, w^-j), R = swap, w = exp(2 pi i / L).
struct Irrep {
  std::uint64_t dimension;
  // Selects which row of the representation the sector belongs to; it must be less than the
  // dimension, so it is 0 for the one-dimensional ones.
  std::uint64_t row;
  // Matrices are row-major with dimension * dimension entries.
  std::vector<Complex> t;
  std::vector<Complex> r;
};

// The order of the list matters: the expected counts in the ring test are written in the same
// order.
std::vector<Irrep> dihedral_irreps(std::uint64_t L) {
  std::vector<Irrep> out;
  // T = -1 returns to one after L steps only when L is even, so this list suits even rings.
  for (double t : {1.0, -1.0})
    for (double r : {1.0, -1.0}) out.push_back({1, 0, {Complex(t, 0)}, {Complex(r, 0)}});
  // The bound stops before j = L/2, where w = -1 and the matrices split into one-dimensional
  // representations already listed. For L = 6 this leaves j = 1 and 2, each with two rows.
  for (std::uint64_t j = 1; 2 * j < L; ++j)
    for (std::uint64_t row : {0u, 1u}) {
      const Complex w =
          std::polar(1.0, 2.0 * std::numbers::pi * static_cast<double>(j) / static_cast<double>(L));
      // Swapping the two basis vectors exchanges w and its conjugate, so R T R is the inverse of
      // T, as a reflection of the ring requires.
      out.push_back({2, row, {w, 0, 0, std::conj(w)}, {0, 1, 1, 0}});
    }
  return out;
}

// Each map is given together with the matrix that represents it; the two generators yield the
// whole dihedral group.
template <typename State, typename Parent>
MatrixSymmetrySubspace<State> dihedral_sector(const Parent& parent, std::uint64_t L, const Irrep& irrep) {
  return MatrixSymmetryReducer<State>(irrep.dimension, irrep.row)
      .with_map(translation_map(L), irrep.t)
      .with_map(reflection_map(L), irrep.r)
      .subspace(parent);
}

// Column counts of every irrep, each projector checked: it passes the
// isometry check, lift then project is the identity, each column starts
// real and positive; all sectors (both rows of the two-dimensional irreps)
// stacked together form a unitary matrix of the parent basis.
template <typename State, typename Parent>
std::vector<std::uint64_t> checked_dihedral_counts(const Parent& parent, std::uint64_t L) {
  std::vector<std::uint64_t> counts;
  std::vector<Triplet> stacked;
  std::uint64_t offset = 0;
  for (const Irrep& irrep : dihedral_irreps(L)) {
    const auto sub = dihedral_sector<State>(parent, L, irrep);
    EXPECT_EQ(sub.representatives.size(), sub.columns.size());
    for (const auto& column : sub.columns) {
      EXPECT_FALSE(column.empty());
      // An eigenvector is fixed only up to a phase. Requiring a real positive first coefficient
      // settles that choice and makes columns reproducible.
      EXPECT_GT(column.front().second.real(), 0.0);
      EXPECT_NEAR(column.front().second.imag(), 0.0, 1e-14);
      // Strictly ascending states also rule out a state listed twice in a column.
      for (std::size_t i = 1; i < column.size(); ++i) EXPECT_TRUE(column[i - 1].first < column[i].first);
    }
    const Operator op = matrix_sector_projector(sub, parent, MatrixFormat::Csc);
    EXPECT_EQ(op.rows(), parent.len());
    EXPECT_EQ(op.cols(), sub.columns.size());
    const BasisProjector p = BasisProjector::from_operator(op, 1e-10);
    const auto x = random_vector(p.reduced_dimension(), 7);
    EXPECT_LT(distance(p.projected(p.lifted(x)), x), 1e-12);
    // Shifting by the number of columns so far gives each sector its own block in the stacked
    // matrix.
    for (const Triplet& t : op.triplets()) stacked.push_back({t.row, t.col + offset, t.value});
    offset += op.cols();
    // Both rows of a two-dimensional representation have equally many columns, so one count is
    // kept, while offset advances for both.
    if (irrep.row == 0) counts.push_back(sub.columns.size());
  }
  // The sectors must use up the parent dimension exactly. A square matrix with orthonormal columns
  // is unitary, so the check below then shows that nothing is missing or doubled.
  EXPECT_EQ(offset, parent.len());
  const Operator all = Operator::from_triplets(parent.len(), offset, stacked, MatrixFormat::Csc);
  EXPECT_NO_THROW(BasisProjector::from_operator(all, 1e-10));
  return counts;
}

TEST(MatrixSymmetryTest, DihedralSectorsOfHalfFilledRings) {
  struct Case {
    std::uint64_t sites;
    std::vector<std::uint64_t> counts;  // A1, A2, B1, B2, then E_j (row 0)
  };
  // The counts add up to the parent dimension when the two-dimensional ones are taken twice: 3 + 1
  // + 1 + 3 + 2 * (3 + 3) = 20 states for six sites, and 8 + 2 + 5 + 5 + 2 * (8 + 9 + 8) = 70 for
  // eight.
  const std::vector<Case> cases{{6, {3, 1, 1, 3, 3, 3}}, {8, {8, 2, 5, 5, 8, 9, 8}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sites);
    const PackedBasis packed(SpinBasisBuilder(c.sites, 1).up(c.sites / 2).build());
    // The inner parentheses keep the comma between the arguments from splitting the macro's own
    // argument list.
    EXPECT_EQ((checked_dihedral_counts<PackedState>(packed, c.sites)), c.counts);
    // The width-erased instance over a wide basis gives the same sectors.
    const WidePackedBasis wide(
        WideSpinBasis<4>::with_normalization(c.sites, c.sites / 2, SpinNormalization::AngularMomentum));
    EXPECT_EQ((checked_dihedral_counts<ErasedState>(wide, c.sites)), c.counts);
  }
}

TEST(MatrixSymmetryTest, SmallOrbitsAndMatrixChecks) {
  // Two sites, reflection with D = [[-1]]: the orbit {01, 10} gives one
  // antisymmetric column produced by 01; the fixed states give none.
  const PackedBasis two(SpinBasisBuilder(2, 1).build());
  // The pair {01, 10} has two equal weights, so each coefficient has modulus 1/sqrt(2).
  const double h = 1.0 / std::sqrt(2.0);
  for (double d : {-1.0, 1.0}) {
    const auto sub =
        MatrixSymmetryReducer<PackedState>(1, 0).with_map(reflection_map(2), {Complex(d, 0)}).subspace(two);
    // With d = 1 the fixed states 00 and 11 contribute a column each beside the symmetric pair,
    // which makes three. The pair then comes second, after 00, hence the index below.
    const std::size_t expected = d < 0 ? 1 : 3;
    ASSERT_EQ(sub.columns.size(), expected);
    const std::size_t at = d < 0 ? 0 : 1;
    EXPECT_EQ(sub.representatives[at], PackedState{1});
    ASSERT_EQ(sub.columns[at].size(), 2u);
    expect_complex_near(sub.columns[at][0].second, Complex(h, 0));
    expect_complex_near(sub.columns[at][1].second, Complex(d * h, 0));
  }

  // A period-1 map closes only with D = [[1]].
  const LatticeSymmetryMap identity = LatticeSymmetryMap::make(2, {0, 1}, std::nullopt, false);
  EXPECT_NO_THROW(MatrixSymmetryReducer<PackedState>(1, 0).with_map(identity, {Complex(1, 0)}));
  // After one step, the whole period of this map, D is still -1 and not the identity.
  expect_error(
      [&] { MatrixSymmetryReducer<PackedState>(1, 0).with_map(identity, {Complex(-1, 0)}); },
      ErrorKind::IncompatibleSymmetry,
      "incompatible symmetry request: a representation generator does not close at the physical map period");

  const auto sector = [] { return MatrixSymmetryReducer<PackedState>(2, 0); };
  expect_error(
      [&] {
        sector().with_map(reflection_map(2), {1, 0, 0});
      },
      ErrorKind::InvalidSector,
      "invalid Hilbert-space sector: matrix symmetry generator has 3 entries, expected 4");
  EXPECT_NO_THROW(sector().with_map(reflection_map(2), {0, 1, 1, 0}));
  // This matrix does not square to one either, so the expected text also fixes that unitarity is
  // reported ahead of the period check.
  expect_error(
      [&] {
        sector().with_map(reflection_map(2), {1, 1, 0, 1});
      },
      ErrorKind::InvalidSector, "invalid Hilbert-space sector: matrix symmetry generators must be unitary");
  // A NaN would fail the unitarity test too; the message must name the more basic cause.
  expect_error(
      [&] {
        sector().with_map(reflection_map(2), {1, 1, std::nan(""), 1});
      },
      ErrorKind::InvalidSector,
      "invalid Hilbert-space sector: matrix symmetry generators must contain finite values");
  expect_error(
      [&] { sector().subspace(two); }, ErrorKind::InvalidSector,
      "invalid Hilbert-space sector: a matrix symmetry representation requires at least one generator");
  // Rows of a two-dimensional representation are 0 and 1, so 2 is out of range.
  expect_error([] { MatrixSymmetryReducer<PackedState>(2, 2); }, ErrorKind::InvalidSector);

  // The projector of a subspace needs every column state in the parent; an
  // empty subspace gives an operator without columns.
  const auto sub =
      MatrixSymmetryReducer<PackedState>(1, 0).with_map(reflection_map(2), {Complex(-1, 0)}).subspace(two);
  // up(0) leaves only the state without up spins, so neither 01 nor 10 can be found in it.
  const PackedBasis one_up(SpinBasisBuilder(2, 1).up(0).build());
  expect_error([&] { matrix_sector_projector(sub, one_up, MatrixFormat::Csc); }, ErrorKind::StateNotInBasis);
  // That single state is fixed by the reflection, and D = -1 cancels it, so no column is left.
  const auto none =
      MatrixSymmetryReducer<PackedState>(1, 0).with_map(reflection_map(2), {Complex(-1, 0)}).subspace(one_up);
  EXPECT_EQ(matrix_sector_projector(none, one_up, MatrixFormat::Dense).cols(), 0u);
}

TEST(MatrixSymmetryTest, GroupRoutines) {
  const auto i2 = identity_matrix(2);
  const std::vector<Complex> swap{0, 1, 1, 0};
  // Tolerance zero must accept exact equality, so the comparison has to include its bound.
  EXPECT_TRUE(matrices_close(multiply_square_matrices(swap, swap, 2), i2, 0.0));
  // Matrices of different size are not close at any tolerance.
  EXPECT_FALSE(matrices_close(i2, identity_matrix(1), 1.0));
  const std::vector<Complex> nan_entry{Complex(std::nan(""), 0)}, zero_entry{Complex(0, 0)};
  // Comparisons with NaN are false, so the test must be phrased to accept only a difference within
  // bounds.
  EXPECT_FALSE(matrices_close(nan_entry, zero_entry, 1.0));
  // (left * right) acts as right, then left.
  const OrbitGroupElement shift{{1, 2, 0}, {Complex(0, 1), 1, 1}, {1}};
  const OrbitGroupElement square = compose_orbit_group_elements(shift, shift, 1);
  // Point 0 goes to 1 and then to 2, collecting i * 1 = i. Point 2 goes to 0 and then to 1,
  // collecting 1 * i = i. Point 1 does not pass through 0 and keeps phase 1.
  EXPECT_EQ(square.permutation, (std::vector<std::uint64_t>{2, 0, 1}));
  expect_complex_near(square.phases[0], Complex(0, 1));
  expect_complex_near(square.phases[2], Complex(0, 1));
  // Three steps bring each point home after exactly one passage through 0, so each phase is i and
  // the cube is a pure phase, not the identity.
  EXPECT_TRUE(orbit_group_elements_close(
      compose_orbit_group_elements(shift, square, 1),
      OrbitGroupElement{{0, 1, 2}, {Complex(0, 1), Complex(0, 1), Complex(0, 1)}, {1}}));
}

TEST(BasisProjectorTest, FromColumnsAndItsForms) {
  const Complex a(1, 2), b(3, -1), c(0.5, 0);
  const BasisProjector empty = BasisProjector::from_columns(4, {});
  EXPECT_EQ(empty.reduced_dimension(), 0u);
  // There is one more offset than there are columns, so even an empty projector holds the leading
  // 0.
  EXPECT_EQ(empty.column_offsets(), (std::vector<std::uint64_t>{0}));
  EXPECT_EQ(empty.lifted({}), std::vector<Complex>(4));

  // Entries sort by row, stably; equal rows stay separate and both add.
  const BasisProjector p = BasisProjector::from_columns(6, {{{5, a}, {2, b}, {5, c}}, {{0, Complex(0, 0)}}});
  // Column 0 supplies rows 2, 5, 5 and column 1 supplies row 0; sorting works within a column and
  // does not cross over.
  EXPECT_EQ(p.row_indices(), (std::vector<std::uint64_t>{2, 5, 5, 0}));
  EXPECT_EQ(p.values(), (std::vector<Complex>{b, a, c, 0}));
  const auto lifted = p.lifted(std::vector<Complex>{1, 0});
  EXPECT_EQ(lifted[5], a + c);
  EXPECT_EQ(p.stored_triplets()->size(), 4u);  // the zero is listed
  EXPECT_EQ(p.stored_triplets()->back(), (Triplet{0, 1, Complex(0, 0)}));
  // Columns given directly need not be normalised, so going there and back scales by the squared
  // norm: |a + c|^2 + |b|^2 = 6.25 + 10 = 16.25.
  const auto back = p.projected(lifted);
  expect_complex_near(back[0], std::norm(a + c) + std::norm(b));

  // Valid rows are 0 to 5. A row equal to the dimension, a NaN and an infinity are refused with
  // one shared message.
  for (const BasisProjector::Column& bad :
       {BasisProjector::Column{{1, a}, {6, a}}, BasisProjector::Column{{1, Complex(std::nan(""), 0)}},
        BasisProjector::Column{{1, Complex(0, std::numeric_limits<double>::infinity())}}})
    expect_error([&] { BasisProjector::from_columns(6, {bad}); }, ErrorKind::DimensionMismatch,
                 "dimension mismatch: projector contains an invalid parent-space row or coefficient");
  const BasisProjector p62 = BasisProjector::from_columns(6, {{{0, 1}}, {{1, 1}}});
  std::vector<Complex> y6(6), y2(2);
  expect_error([&] { p62.apply(std::vector<Complex>(3), y6); }, ErrorKind::DimensionMismatch,
               "dimension mismatch: shape (6, 2) requires input length 2 and output length 6, got 3 and 6");
  expect_error([&] { p62.project(std::vector<Complex>(5), y2); }, ErrorKind::DimensionMismatch,
               "dimension mismatch: projector input or output length does not match");
  // One vector of wrong length is enough to refuse the whole batch.
  expect_error(
      [&] {
        p62.lift_batch({std::vector<Complex>(2), std::vector<Complex>(1)});
      },
      ErrorKind::DimensionMismatch);
  EXPECT_EQ(p62.project_batch({}).size(), 0u);
  // The second vector has 2 in its second component, and column 1 holds a one at row 1, so the 2
  // appears at lifts[1][1].
  const auto lifts = p62.lift_batch({{1, 0}, {0, 2}});
  EXPECT_EQ(lifts[1][1], Complex(2, 0));
}

TEST(BasisProjectorTest, DensityLift) {
  const BasisProjector p =
      BasisProjector::from_columns(3, {{{0, Complex(0.6, 0)}, {2, Complex(0, 0.8)}}, {{1, Complex(1, 0)}}});
  // Two columns need a 2 x 2 density matrix, that is four entries.
  expect_error([&] { p.lift_density(std::vector<Complex>(3)); }, ErrorKind::DimensionMismatch,
               "dimension mismatch: reduced density matrix does not match the projector domain");
  // P rho P^H against the dense product; the element of modulus 2^-52 is
  // skipped, those of modulus 1e-7 and 1e-9 are kept (the drop rule is the
  // modulus, not its square).
  const std::vector<Complex> rho{Complex(0.7, 0), Complex(1e-7, 1e-9), Complex(kTiny, 0), Complex(0, 1e-9)};
  const auto out = p.lift_density(rho);
  // The same projector written out by hand: column 0 is (0.6, 0, 0.8i) and column 1 is (0, 1, 0).
  const std::vector<Complex> dense{0.6, 0, 0, 1, Complex(0, 0.8), 0};  // 3 x 2, row-major
  for (std::size_t r = 0; r < 3; ++r)
    for (std::size_t s = 0; s < 3; ++s) {
      Complex want(0, 0);
      for (std::size_t x = 0; x < 2; ++x)
        for (std::size_t y = 0; y < 2; ++y) {
          // Element (1, 0) is the one of modulus 2^-52 and is left out of the reference. If the
          // code kept it, out(1, 0) would be about 1.3e-16 instead of zero, far more than the
          // tolerance of 1e-18.
          const Complex e = (x == 1 && y == 0) ? Complex(0, 0) : rho[x * 2 + y];
          want += dense[r * 2 + x] * e * std::conj(dense[s * 2 + y]);
        }
      expect_complex_near(out[r * 3 + s], want, 1e-18);
    }
  // This element comes from 1e-9 alone. Its squared modulus, 1e-18, lies below 2^-52, so a
  // threshold on the square would have lost it.
  EXPECT_NE(out[1 * 3 + 1], Complex(0, 0));
  // A parent dimension whose square cannot be held is refused.
  const BasisProjector huge = BasisProjector::from_columns(std::uint64_t{1} << 40, {{{0, 1}}});
  // The result would need 2^80 elements, a count that overflows 64 bits. The projector itself
  // stores a single entry, so building it costs little.
  expect_error([&] { huge.lift_density(std::vector<Complex>{1}); }, ErrorKind::DimensionMismatch);
}

TEST(BasisProjectorTest, FromOperatorChecksTheIsometry) {
  // An exact isometry, so a refusal in the loop below can only come from the tolerance.
  const Operator eye = Operator::from_triplets(3, 2, {{0, 0, 1}, {2, 1, 1}}, MatrixFormat::Csc);
  for (double t : {0.0, -0.0, -1.0, std::numeric_limits<double>::infinity(), std::nan("")})
    expect_error([&] { BasisProjector::from_operator(eye, t); }, ErrorKind::InvalidOptions,
                 "invalid options: projector-isometry tolerance must be positive and finite");
  // The columns are orthonormal without rounding, so even the smallest positive tolerance passes.
  EXPECT_NO_THROW(BasisProjector::from_operator(eye, std::numeric_limits<double>::denorm_min()));

  // Column 1 has no entry and therefore norm 0 instead of 1.
  const Operator zero_column = Operator::from_triplets(3, 2, {{0, 0, 1}}, MatrixFormat::Csr);
  expect_error([&] { BasisProjector::from_operator(zero_column, 1e-10); }, ErrorKind::InvalidOptions,
               "invalid options: operator columns are not isometric within tolerance 0.0000000001");
  // The inner product of the two columns has modulus 1e-6, which lies between the two tolerances
  // tried below.
  const Operator overlapping =
      Operator::from_triplets(2, 2, {{0, 0, 1}, {0, 1, Complex(0, 1e-6)}, {1, 1, 1}}, MatrixFormat::Dense);
  expect_error([&] { BasisProjector::from_operator(overlapping, 1e-10); }, ErrorKind::InvalidOptions);
  EXPECT_NO_THROW(BasisProjector::from_operator(overlapping, 1e-5));
  EXPECT_EQ(BasisProjector::from_operator(Operator::from_triplets(4, 0, {}, MatrixFormat::Csc), 1e-10)
                .reduced_dimension(),
            0u);

  // Dense storage keeps an entry of exactly 2^-52; the projector drops it
  // and keeps one just above.
  const double above = std::nextafter(kTiny, 1.0);
  const Operator small =
      Operator::from_triplets(3, 1, {{0, 0, 1}, {1, 0, kTiny}, {2, 0, above}}, MatrixFormat::Dense);
  const BasisProjector p = BasisProjector::from_operator(small, 1e-10);
  // Row 1 carried the entry of exactly 2^-52; its loss changes the column norm far less than the
  // tolerance.
  EXPECT_EQ(p.row_indices(), (std::vector<std::uint64_t>{0, 2}));
}

TEST(BasisProjectorTest, EmbeddingsAndReducedBases) {
  const PackedBasis full(SpinBasisBuilder(4, 1).build());
  const PackedBasis half(SpinBasisBuilder(4, 1).up(2).build());
  const BasisProjector e = BasisProjector::from_embedding(half, full);
  ASSERT_EQ(e.reduced_dimension(), 6u);
  for (std::uint64_t i = 0; i < 6; ++i) {
    // Embedding columns follow the order of the smaller basis, each with a single one at the
    // state's position in the larger basis.
    EXPECT_EQ(e.row_indices()[i], full.index(half.state(i)));
    EXPECT_EQ(e.values()[i], Complex(1, 0));
  }
  // The direction matters: the full basis contains states that the half-filled one lacks.
  expect_error([&] { BasisProjector::from_embedding(full, half); }, ErrorKind::StateNotInBasis);
  // An unreduced basis: between gives the embedding.
  const BasisProjector b = BasisProjector::between(half, full);
  EXPECT_EQ(b.row_indices(), e.row_indices());
  // Wide form; a basis of another width is refused.
  const WidePackedBasis w4(WideSpinBasis<4>::with_normalization(4, 2, SpinNormalization::AngularMomentum));
  const WidePackedBasis w5(WideSpinBasis<4>::with_normalization(5, 2, SpinNormalization::AngularMomentum));
  EXPECT_EQ(BasisProjector::from_embedding(w4, w4).reduced_dimension(), 6u);
  expect_error([&] { BasisProjector::from_embedding(w4, w5); }, ErrorKind::StateNotInBasis);

  // The four k = 0 (reflection, flip) sectors of the half-filled 12-ring
  // stack into one 80-column isometry lying in the k = 0 space.
  const std::uint64_t L = 12;
  const PackedBasis parent(SpinBasisBuilder(L, 1).up(6).build());
  // Labels 0 and 1 select the even and odd sector of a map of period two; an unset label leaves
  // that map out.
  auto sector = [&](std::optional<std::int32_t> p, std::optional<std::int32_t> z) {
    auto reducer =
        SymmetryReducer<PackedState>().with_map(shared_lattice_map<PackedState>(translation_map(L)), 0);
    // Reflection reverses momentum, so it can be combined with the translation sector here because
    // k = 0 is its own reverse.
    if (p) reducer = std::move(reducer).with_map(shared_lattice_map<PackedState>(reflection_map(L)), *p);
    // The flip exchanges up and down and so keeps the parent's states among themselves only at
    // half filling, 6 of 12.
    if (z) reducer = std::move(reducer).with_map(shared_lattice_map<PackedState>(flip_map(L)), *z);
    return PackedBasis(GeneralBasis<SpinBasis1D>::from_reducer_impl(SpinBasisBuilder(L, 1).up(6).build(),
                                                                    std::move(reducer), false, false));
  };
  const BasisProjector k0 = BasisProjector::between(sector(std::nullopt, std::nullopt), parent);
  // There is one vector per translation orbit. Counting fixed states over the rotations of the 924
  // parent states gives (924 + 20 + 12 + 4) / 12 = 80.
  EXPECT_EQ(k0.reduced_dimension(), 80u);
  std::vector<Triplet> stacked;
  std::uint64_t offset = 0;
  for (std::int32_t p : {0, 1})
    for (std::int32_t z : {0, 1}) {
      const BasisProjector part = BasisProjector::between(sector(p, z), parent);
      const auto entries = part.stored_triplets();
      for (const Triplet& t : *entries) stacked.push_back({t.row, t.col + offset, t.value});
      offset += part.reduced_dimension();
    }
  EXPECT_EQ(offset, 80u);
  // The four parts were built separately, so this check is what shows their columns orthogonal
  // across sectors.
  const BasisProjector all = BasisProjector::from_operator(
      Operator::from_triplets(parent.len(), offset, stacked, MatrixFormat::Csc), 1e-10);
  for (std::uint64_t c = 0; c < 80; ++c) {
    std::vector<Complex> unit(80);
    unit[c] = 1;
    const auto v = all.lifted(unit);
    // Projecting onto the k = 0 space and lifting back changes nothing, so each stacked column
    // lies inside it. With 80 orthonormal columns on both sides, the two spaces are equal.
    EXPECT_LT(distance(k0.lifted(k0.projected(v)), v), 1e-12);
  }
}

// A photon-coupled Hamiltonian over a momentum-reduced ring equals the
// unreduced one compressed by the reduced basis vectors: P^H H P = H_k.
TEST(BasisProjectorTest, ReducedPhotonHamiltonianIsTheCompressedOne) {
  const std::uint64_t L = 6;
  // The coefficients are the same on each site and bond, so the Hamiltonian commutes with
  // translation. Without that, the compressed matrix would not describe a closed momentum block.
  std::vector<testing::Term> terms;
  for (std::uint64_t i = 0; i < L; ++i) {
    // The next term is the Hermitian partner of this one; both are needed for the Hermiticity
    // check further down. The same holds for the two photon terms.
    terms.push_back({"+-|", {i, (i + 1) % L}, Complex(0.5, 0)});
    terms.push_back({"-+|", {i, (i + 1) % L}, Complex(0.5, 0)});
    terms.push_back({"zz|", {i, (i + 1) % L}, Complex(0.8, 0)});
    terms.push_back({"x|+", {i, 0}, Complex(0.3, 0)});
    terms.push_back({"x|-", {i, 0}, Complex(0.3, 0)});
  }
  terms.push_back({"|n", {0}, Complex(1.1, 0)});
  // No number of up spins is fixed, because the x terms change it.
  const PackedBasis full(
      PackedPhotonBasis::make(PackedBasis(SpinBasisBuilder(L, 1).build()), 2, std::nullopt));
  const auto h_full = testing::assemble(full, terms);
  const std::uint64_t m = full.len();
  // At k = 0 and k = 3 the translation phases are 1 and -1, hence real; k = 1 brings in complex
  // ones, which would expose a missing conjugate.
  for (std::int32_t k : {0, 1, 3}) {
    SCOPED_TRACE(k);
    const PackedBasis reduced(
        PackedPhotonBasis::make(PackedBasis(SpinBasisBuilder(L, 1).momentum(k).build()), 2, std::nullopt));
    const auto h = testing::assemble(reduced, terms);
    const std::uint64_t n = reduced.len();
    EXPECT_LT(testing::max_hermiticity_defect(h, n), 1e-12);
    const BasisProjector p = BasisProjector::between(reduced, full);
    // Each pass builds one column of P^H H P: lift a unit vector, apply the full matrix, project
    // back. The result is compared with column c of the row-major reduced matrix.
    for (std::uint64_t c = 0; c < n; ++c) {
      std::vector<Complex> unit(n);
      unit[c] = 1;
      const auto v = p.lifted(unit);
      std::vector<Complex> hv(m);
      for (std::uint64_t r = 0; r < m; ++r)
        for (std::uint64_t s = 0; s < m; ++s) hv[r] += h_full[r * m + s] * v[s];
      const auto column = p.projected(hv);
      for (std::uint64_t r = 0; r < n; ++r) expect_complex_near(column[r], h[r * n + c], 1e-12);
    }
  }
}

}  // namespace
}  // namespace talvo
