/*
 * Tests sums of P_i B_i P_i^H, where each projector P_i carries a small block B_i into a shared
 * parent space and the columns of all projectors together must be orthonormal. Several cases run
 * twice, once with operators that list their entries and once with wrappers that only offer their
 * action, and both routes must give the same results and error texts. The later tests lift whole
 * sector models, fixed part and named components alike, and compare them with operators built
 * directly or worked out by hand.
 */
#include "block/projected_block_ops.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <vector>

#include "basis/packed_basis.hpp"
#include "basis/spin_basis.hpp"
#include "block/action_only.hpp"
#include "interop/packed_operator_model.hpp"
#include "operator/basis_projector.hpp"
#include "operator/operator_builder.hpp"
#include "test_support.hpp"

namespace talvo {
namespace {

using testing::ActionOnly;
using testing::expect_error;

SharedLinearOperator shared(Operator op) { return std::make_shared<const Operator>(std::move(op)); }
// The wrapper returns no triplets and reports is_real() as false, so entries have to be found
// through the complex apply; its apply_real writes nothing.
SharedLinearOperator action_only(Operator op) { return std::make_shared<const ActionOnly>(std::move(op)); }

Operator column(std::vector<Complex> values) {
  // The size is read before the move, since the order in which call arguments are evaluated is not
  // fixed.
  const auto rows = values.size();
  return Operator::from_dense(rows, 1, std::move(values));
}
Operator scalar(Complex c) { return Operator::from_dense(1, 1, {c}); }

TEST(ProjectedBlockOps, SmallFamiliesAndTheirTexts) {
  // Coordinate projectors give diag(a, b).
  const Complex a(2, 1);
  const Complex b(-3, 0);
  // The columns are unit vectors, so a lands only at (0, 0) and b only at (1, 1), with exact
  // values and no rounding.
  const auto diag = ProjectedBlockOps::make({shared(scalar(a)), shared(scalar(b))},
                                            {shared(column({1, 0})), shared(column({0, 1}))}, 1e-10);
  EXPECT_EQ(diag.materialize(MatrixFormat::Csr).to_dense(), (std::vector<Complex>{a, 0, 0, b}));

  // (1/sqrt2)(1, 1) lifts [c] to (c/2) ones; the parent may exceed D.
  const double h = 1.0 / std::sqrt(2.0);
  const Complex c(0.5, -4);
  // Each entry is h * c * h = c / 2 = 0.25 - 2i. The test allows a small error because h is a
  // rounded square root.
  const Operator half = ProjectedBlockOps::make({shared(scalar(c))}, {shared(column({h, h}))}, 1e-10)
                            .materialize(MatrixFormat::Dense);
  for (const Complex& v : half.to_dense()) EXPECT_LT(std::abs(v - c / 2.0), 1e-15);

  // Sectors need not span the parent space; an empty sector adds nothing.
  for (bool probe : {false, true}) {
    // A 0 x 0 block needs a projector with no columns. The parent dimension 2 comes from the
    // projector's rows, so the result is still a 2 x 2 zero matrix.
    const Operator empty = Operator::from_triplets(0, 0, {}, MatrixFormat::Csr);
    const Operator no_columns = Operator::from_triplets(2, 0, {}, MatrixFormat::Csc);
    const auto none = ProjectedBlockOps::make({probe ? action_only(empty) : shared(empty)},
                                              {probe ? action_only(no_columns) : shared(no_columns)}, 1e-10);
    EXPECT_EQ(none.materialize(MatrixFormat::Csc).to_dense(), std::vector<Complex>(4));
  }

  const std::string overlap =
      "invalid options: combined block projector is not an isometry within tolerance ";
  // Holds the arguments of one make call and the error it must raise. The operators are kept plain
  // so that the loop below can wrap them for either route.
  struct Case {
    std::vector<Operator> blocks;
    std::vector<Operator> projectors;
    double tolerance;
    ErrorKind kind;
    std::string message;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const std::string bad_tolerance =
      "invalid options: projector-isometry tolerance must be positive and finite";
  // Overlaps are compared with the identity. Two equal unit columns overlap by 1 where 0 is
  // needed, the column (2) gives 2 * 2 = 4 where 1 is needed, and a zero column is off by 1, above
  // even the loose tolerance 0.5. The last case has both a non-square block and a missing
  // projector; its message shows that squareness is checked before the counts.
  std::vector<Case> cases = {
      {{scalar(a), scalar(b)},
       {column({1, 0}), column({1, 0})},
       1e-10,
       ErrorKind::InvalidOptions,
       overlap + "0.0000000001: block 1 column 0 overlaps block 0 column 0 by 1+0i"},
      {{scalar(a)},
       {column({2})},
       1e-10,
       ErrorKind::InvalidOptions,
       overlap + "0.0000000001: block 0 column 0 overlaps block 0 column 0 by 4+0i"},
      // A zero column misses its diagonal overlap.
      {{Operator::from_dense(2, 2, {1, 0, 0, 1})},
       {Operator::from_dense(2, 2, {1, 0, 0, 0})},
       0.5,
       ErrorKind::InvalidOptions,
       overlap + "0.5: block 0 column 1 overlaps block 0 column 1 by 0+0i"},
      {{scalar(a), scalar(b)},
       {column({1, 0})},
       1e-10,
       ErrorKind::DimensionMismatch,
       "dimension mismatch: 2 blocks require the same number of projectors, got 1"},
      {{Operator::from_dense(3, 3, std::vector<Complex>(9))},
       {Operator::from_triplets(4, 2, {}, MatrixFormat::Csc)},
       1e-10,
       ErrorKind::DimensionMismatch,
       "dimension mismatch: projector 0 has shape (4, 2), expected (4, 3)"},
      {{scalar(a)},
       {Operator::from_triplets(0, 1, {}, MatrixFormat::Csc)},
       1e-10,
       ErrorKind::DimensionMismatch,
       "dimension mismatch: projectors must have a positive parent-space dimension"},
      {{}, {}, 1e-10, ErrorKind::InvalidOptions, "invalid options: at least one operator block is required"},
      {{Operator::from_dense(1, 2, {1, 1})},
       {},
       1e-10,
       ErrorKind::DimensionMismatch,
       "dimension mismatch: block-diagonal operators require square blocks"},
  };
  // Every bad tolerance is refused before any shape is read.
  for (double t : {0.0, -1.0, inf, nan}) {
    // With a valid tolerance this same input fails as non-square, as in the last case above, so
    // getting the tolerance text here pins the order of the checks.
    cases.push_back({{Operator::from_dense(1, 2, {1, 1})}, {}, t, ErrorKind::InvalidOptions, bad_tolerance});
  }
  for (const Case& k : cases) {
    // The entry route and the probing route report the same failure.
    for (bool probe : {false, true}) {
      std::vector<SharedLinearOperator> blocks;
      std::vector<SharedLinearOperator> projectors;
      for (const Operator& op : k.blocks) blocks.push_back(probe ? action_only(op) : shared(op));
      for (const Operator& op : k.projectors) projectors.push_back(probe ? action_only(op) : shared(op));
      expect_error([&] { ProjectedBlockOps::make(blocks, projectors, k.tolerance); }, k.kind, k.message);
    }
  }
  // A projector holding NaN has a NaN overlap, which fails; a block holding
  // NaN is refused when the sum is built.
  expect_error(
      [&] {
        // The overlap is 1 + NaN = NaN, and ordered comparisons with NaN are false. A check asking
        // only whether the error exceeds the tolerance would therefore let this column through.
        ProjectedBlockOps::make({shared(scalar(a))}, {shared(column({1, nan}))}, 1e-10);
      },
      ErrorKind::InvalidOptions,
      overlap + "0.0000000001: block 0 column 0 overlaps block 0 column 0 by NaN+NaNi");
  for (bool probe : {false, true}) {
    // make runs outside expect_error, so it has to succeed here: the projector is a valid unit
    // column, and the bad block value is reported only by materialize.
    const auto nan_block = ProjectedBlockOps::make({probe ? action_only(scalar(nan)) : shared(scalar(nan))},
                                                   {shared(column({h, h}))}, 1e-10);
    expect_error([&] { nan_block.materialize(MatrixFormat::Csr); }, ErrorKind::InvalidCoupling);
  }
}

// Three orthonormal complex columns in C^4, split into blocks of 1 and 2.
TEST(ProjectedBlockOps, EntryAndProbingRoutesAgree) {
  const double r = 0.5;
  const double s = 1.0 / std::sqrt(2.0);
  // w has modulus 1, since 0.36 + 0.64 = 1, so multiplying entries by it leaves column lengths
  // unchanged while making the projectors truly complex.
  const Complex w(0.6, 0.8);
  const Operator p0 = column({r, r, r * w, r * w});
  // Values are given row by row, so the columns are (s, -s, 0, 0) and (r, r, -r w, -r w). The
  // second overlaps p0 by 0.25 + 0.25 - 0.25 - 0.25 = 0, and the first cancels against both.
  const Operator p1 = Operator::from_dense(4, 2, {s, r, -s, r, 0, -r * w, 0, -r * w});
  const Operator b0 = scalar(2.5);
  const Operator b1 = Operator::from_dense(2, 2, {1, Complex(0, 0.5), Complex(0, -0.5), -3});
  const auto listed = ProjectedBlockOps::make({shared(b0), shared(b1)}, {shared(p0), shared(p1)}, 1e-12);
  const auto probed =
      ProjectedBlockOps::make({action_only(b0), action_only(b1)}, {action_only(p0), action_only(p1)}, 1e-12);
  // Independent truth: sum_i P_i B_i P_i^H by hand.
  const Operator truth = p0.product(b0).product(p0.adjoint()).add(p1.product(b1).product(p1.adjoint()));
  const std::vector<Complex> want = truth.to_dense();
  // The largest entry of the expected matrix turns 1e-14 into a relative bound.
  double scale = 0;
  for (const Complex& v : want) scale = std::max(scale, std::abs(v));
  for (MatrixFormat format : kAllMatrixFormats) {
    const Operator fast_op = listed.materialize(format);
    EXPECT_EQ(fast_op.format(), format);
    const std::vector<Complex> fast = fast_op.to_dense();
    const std::vector<Complex> slow = probed.materialize(format).to_dense();
    for (std::size_t k = 0; k < want.size(); ++k) {
      // Comparing the routes with each other as well as with the truth shows which one drifted
      // when a check fails.
      EXPECT_LE(std::abs(fast[k] - slow[k]), 1e-14 * scale) << k;
      EXPECT_LE(std::abs(fast[k] - want[k]), 1e-14 * scale) << k;
    }
  }
  // The action agrees with the matrix and checks its lengths.
  const std::vector<Complex> x = {Complex(1, 2), -1, Complex(0, 3), 0.5};
  std::vector<Complex> y(4);
  std::vector<Complex> z(4);
  listed.apply(x, y);
  truth.apply(x, z);
  for (std::size_t k = 0; k < 4; ++k) EXPECT_LE(std::abs(y[k] - z[k]), 1e-14 * scale);
  // One entry short of the parent dimension 4; it is used as a bad output for both apply and lift.
  std::vector<Complex> short_out(3);
  expect_error([&] { listed.apply(x, short_out); }, ErrorKind::DimensionMismatch,
               "dimension mismatch: shape (4, 4) requires input length 4 and output length 4, got 4 and 3");
  // Blocks of size 1 and 2 make a block dimension of 3, so c has the right length as input to
  // lift. Cutting it to 2 makes it wrong as output of project, where x is correct.
  std::vector<Complex> c(3);
  expect_error(
      [&] { listed.layout().project(x, std::span<Complex>(c).first(2)); }, ErrorKind::DimensionMismatch,
      "dimension mismatch: projecting from parent dimension 4 requires input length 4 and block output "
      "length 3, got 4 and 2");
  expect_error([&] { listed.layout().lift(c, short_out); }, ErrorKind::DimensionMismatch,
               "dimension mismatch: lifting from block dimension 3 requires input length 3 and parent output "
               "length 4, got 3 and 3");
}

std::vector<OperatorSpec> ring_terms(std::uint64_t sites, const char* letters, double coefficient) {
  std::vector<Coupling> bonds;
  // The modulo closes the ring: with 12 sites the last bond joins site 11 to site 0, which gives
  // as many bonds as sites.
  for (std::uint64_t i = 0; i < sites; ++i) bonds.push_back(Coupling{{i, (i + 1) % sites}, coefficient});
  return {OperatorSpec::from_product(OpProduct::from_text(letters), bonds)};
}

// zz as the fixed part, the exchange (+- + -+)/2 as component "xy".
PackedOperatorModel ring_model(const SpinBasis1D& basis, std::uint64_t sites) {
  // The same basis is used for rows and columns, so each built operator is square, as the block
  // code requires.
  auto build = [&](std::vector<OperatorSpec> terms) {
    return OperatorBuilder<SpinBasis1D>(basis, basis).terms(std::move(terms)).build(MatrixFormat::Csr);
  };
  std::vector<OperatorSpec> exchange = ring_terms(sites, "+-", 0.5);
  // Each bond is listed in one direction only, so "+-" alone gives half of the exchange. The "-+"
  // term adds the reverse move, and ring_terms returns a single spec, hence [0].
  exchange.push_back(ring_terms(sites, "-+", 0.5)[0]);
  return PackedOperatorModel::with_components(build(ring_terms(sites, "zz", 1.0)),
                                              {{"xy", build(std::move(exchange)), Complex(1, 0)}});
}

// (sector model, projector) for every momentum sector of the ring at half
// filling, and the parent basis.
std::vector<std::pair<PackedOperatorModel, Operator>> momentum_sectors(std::uint64_t sites) {
  // The parent fixes the number of up spins but no momentum, so it contains the states of every
  // sector built below.
  const PackedBasis parent(SpinBasisBuilder(sites, 1).up(sites / 2).build());
  std::vector<std::pair<PackedOperatorModel, Operator>> pairs;
  // k runs once over 0 to sites - 1, so each momentum appears exactly once and the sectors
  // together fill the parent space. A repeated k would fail the isometry check.
  for (std::int32_t k = 0; k < static_cast<std::int32_t>(sites); ++k) {
    const SpinBasis1D sector = SpinBasisBuilder(sites, 1).up(sites / 2).momentum(k).build();
    const BasisProjector p = BasisProjector::between(PackedBasis(sector), parent);
    // Stores the projector as a plain matrix with parent states as rows and sector states as
    // columns. The dereference relies on this projector being able to list its entries.
    pairs.emplace_back(ring_model(sector, sites),
                       Operator::from_triplets(p.parent_dimension(), p.reduced_dimension(),
                                               *p.stored_triplets(), MatrixFormat::Csc));
  }
  return pairs;
}

// The momentum sectors of the 12-site ring at half filling, lifted back,
// give the ring built on the full sector.
TEST(ProjectedBlockModels, HeisenbergRingFromItsMomentumSectors) {
  const std::uint64_t sites = 12;
  const PackedOperatorModel lifted =
      PackedOperatorModel::from_projected_blocks(momentum_sectors(sites), MatrixFormat::Csr, 1e-10);
  const PackedOperatorModel direct = ring_model(SpinBasisBuilder(sites, 1).up(6).build(), sites);
  // Choosing 6 up spins among 12 sites gives 924 states.
  ASSERT_EQ(lifted.shape(), (Shape{924, 924}));
  EXPECT_EQ(lifted.fixed().format(), MatrixFormat::Csr);
  ASSERT_EQ(lifted.component_count(), 1u);
  // All twelve sectors give "xy" the default 1, so the lifted model keeps it.
  EXPECT_EQ(lifted.components()->components()[0].default_coefficient, Complex(1, 0));
  // Checks the fixed part and the exchange separately, so an error in one cannot be hidden by the
  // other.
  for (const auto& [got, want] : {std::pair{lifted.fixed(), direct.fixed()},
                                  std::pair{lifted.component_operator("xy", MatrixFormat::Csr),
                                            direct.component_operator("xy", MatrixFormat::Csr)}}) {
    const std::vector<Complex> g = got.to_dense();
    const std::vector<Complex> w = want.to_dense();
    double worst = 0;
    // Only the largest difference is tested, because momentum phases and norms are rounded and the
    // lifted entries need not match exactly.
    for (std::size_t i = 0; i < g.size(); ++i) worst = std::max(worst, std::abs(g[i] - w[i]));
    EXPECT_LT(worst, 1e-12);
  }
}

// 12,870 parent columns: enough for several workers, which give the same
// operator bit for bit.
TEST(ProjectedBlockModels, WorkerCountDoesNotChangeTheSum) {
  const auto pairs = momentum_sectors(16);
  // The last argument is the number of workers, and everything else is the same in both calls.
  const PackedOperatorModel one =
      PackedOperatorModel::from_projected_blocks(pairs, MatrixFormat::Csc, 1e-10, 1);
  const PackedOperatorModel four =
      PackedOperatorModel::from_projected_blocks(pairs, MatrixFormat::Csc, 1e-10, 4);
  // Compares the stored arrays for exact equality, not within a tolerance. Floating-point sums
  // depend on the order of addition, so that order must not vary with the number of workers.
  // std::get throws if the storage is not Csc, which is why that format is requested above.
  EXPECT_EQ(std::get<Csc>(one.fixed().storage()), std::get<Csc>(four.fixed().storage()));
  EXPECT_EQ(std::get<Csc>(one.components()->components()[0].op.storage()),
            std::get<Csc>(four.components()->components()[0].op.storage()));
}

TEST(ProjectedBlockModels, ComponentsAndErrors) {
  const double h = 1.0 / std::sqrt(2.0);
  const PackedOperatorModel a = PackedOperatorModel::with_components(Operator::from_dense(1, 1, {1}),
                                                                     {{"J", scalar(2), Complex(1, 0)}});
  // b has no J, so the second projector adds nothing to it. The first gives h * 2 * h = 1 in all
  // four entries, the value the loop below expects.
  const PackedOperatorModel b = PackedOperatorModel::make(Operator::from_dense(1, 1, {3}));
  const PackedOperatorModel joined = PackedOperatorModel::from_projected_blocks(
      {{a, column({h, h})}, {b, column({h, -h})}}, MatrixFormat::Dense, 1e-10);
  // F = (1 + 3)/2 I + (1 - 3)/2 sigma_x; J lives on the symmetric vector.
  const std::vector<Complex> f = joined.fixed().to_dense();
  const std::vector<Complex> j = joined.component_operator("J", MatrixFormat::Dense).to_dense();
  // The diagonal is 1/2 + 3/2 = 2 and the off-diagonal is 1/2 - 3/2 = -1.
  const std::vector<Complex> f_want = {2, -1, -1, 2};
  for (std::size_t k = 0; k < 4; ++k) {
    EXPECT_LT(std::abs(f[k] - f_want[k]), 1e-15);
    EXPECT_LT(std::abs(j[k] - 1.0), 1e-15);
  }
  // Same J matrix as in a but with no default. The projectors used with it are valid, so the
  // differing defaults are the only reason to refuse.
  const PackedOperatorModel other =
      PackedOperatorModel::with_components(Operator::from_dense(1, 1, {1}), {{"J", scalar(2), {}}});
  expect_error(
      [&] {
        PackedOperatorModel::from_projected_blocks({{a, column({h, h})}, {other, column({h, -h})}},
                                                   MatrixFormat::Csr, 1e-10);
      },
      ErrorKind::InvalidOptions, "invalid options: block component \"J\" has inconsistent defaults");
  expect_error([] { PackedOperatorModel::from_projected_blocks({}, MatrixFormat::Csr, 1e-10); },
               ErrorKind::InvalidOptions,
               "invalid options: a projected block family requires at least one sector model");
}

}  // namespace
}  // namespace talvo
