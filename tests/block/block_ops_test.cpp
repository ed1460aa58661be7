/*
 * Tests joining square operators along a diagonal, first as plain blocks and then as sector models
 * with a fixed part and named components. Each block's indices are shifted by the total size of
 * the blocks before it. Components are merged by name, a sector without a given name counts as
 * zero there, and sectors sharing a name must agree on its default.
 */
#include "block/block_ops.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "block/action_only.hpp"
#include "interop/packed_operator_model.hpp"
#include "test_support.hpp"

namespace talvo {
namespace {

using testing::expect_error;

Operator dense(std::uint64_t n, std::vector<Complex> values) {
  return Operator::from_dense(n, n, std::move(values));
}

TEST(BlockOps, DirectSumOfListedAndProbedBlocks) {
  const Operator a = dense(2, {1, Complex(0, 2), 3, 4});
  const Operator b = dense(3, {0, 5, 0, 0, 0, 6, Complex(7, -1), 0, 0});
  // The first block can list its entries while the second only offers its action, so one sum goes
  // through both ways of reading a block.
  const BlockOps ops =
      BlockOps::make({std::make_shared<const Operator>(a), std::make_shared<const testing::ActionOnly>(b)});
  // Block i covers rows offsets[i] up to offsets[i + 1], so the last offset is the total
  // dimension, 2 + 3 = 5.
  EXPECT_EQ(ops.offsets(), (std::vector<std::uint64_t>{0, 2, 5}));
  for (MatrixFormat format : kAllMatrixFormats) {
    const Operator m = ops.materialize(format);
    EXPECT_EQ(m.format(), format);
    ASSERT_EQ(m.shape(), (Shape{5, 5}));
    for (std::uint64_t i = 0; i < 5; ++i) {
      for (std::uint64_t j = 0; j < 5; ++j) {
        // Stays zero when i and j fall in different blocks, so the loop also checks that nothing
        // leaks off the diagonal blocks.
        Complex want(0, 0);
        if (i < 2 && j < 2) want = a.value_at(i, j);
        if (i >= 2 && j >= 2) want = b.value_at(i - 2, j - 2);
        EXPECT_EQ(m.value_at(i, j), want) << i << "," << j;
      }
    }
  }
  expect_error([] { BlockOps::make({}); }, ErrorKind::InvalidOptions,
               "invalid options: at least one operator block is required");
  expect_error(
      [] {
        BlockOps::make(
            {std::make_shared<const Operator>(Operator::from_triplets(2, 3, {}, MatrixFormat::Csr))});
      },
      ErrorKind::DimensionMismatch, "dimension mismatch: block-diagonal operators require square blocks");
  // Two blocks of 2^63 rows each overflow the total.
  const auto huge = std::make_shared<const Operator>(
      Operator::from_triplets(std::uint64_t{1} << 63, std::uint64_t{1} << 63, {}, MatrixFormat::MatrixFree));
  // The sum is exactly 2^64, which would wrap to 0 in 64 bits and look like an empty operator.
  expect_error(
      [&] {
        BlockOps::make({huge, huge});
      },
      ErrorKind::UnsupportedBackend, "unsupported backend: block dimension overflow");
}

// Sector A (2 x 2) with components x, y; sector B (3 x 3) with z, x; a
// fixed-only sector C (1 x 1).
std::vector<PackedOperatorModel> sectors(std::optional<Complex> x_default_in_b) {
  // A always gives x the default 0, so the caller decides through x_default_in_b whether B agrees
  // or conflicts. y has no default at all.
  const PackedOperatorModel a = PackedOperatorModel::with_components(
      dense(2, {1, 0, 0, -1}), {{"x", dense(2, {0, 1, 1, 0}), Complex(0, 0)},
                                {"y", dense(2, {0, Complex(0, -1), Complex(0, 1), 0}), {}}});
  const PackedOperatorModel b = PackedOperatorModel::with_components(
      dense(3, {0, 2, 0, 2, 0, 0, 0, 0, 5}), {{"z", dense(3, {1, 0, 0, 0, 0, 0, 0, 0, -1}), Complex(1, 0)},
                                              {"x", dense(3, {0, 0, 1, 0, 0, 0, 1, 0, 0}), x_default_in_b}});
  const PackedOperatorModel c = PackedOperatorModel::make(dense(1, {9}));
  return {a, b, c};
}

TEST(BlockModels, FixedPartAndComponentUnion) {
  // Defaults 0 and -0 agree.
  const PackedOperatorModel joined =
      PackedOperatorModel::from_blocks(sectors(Complex(-0.0, 0.0)), MatrixFormat::Csr);
  EXPECT_EQ(joined.shape(), (Shape{6, 6}));
  EXPECT_EQ(joined.fixed().format(), MatrixFormat::Csr);
  // Sector B's (0, 1) lands at (2, 3); C's only entry at (5, 5).
  EXPECT_EQ(joined.fixed().value_at(2, 3), Complex(2, 0));
  EXPECT_EQ(joined.fixed().value_at(5, 5), Complex(9, 0));
  // Two entries come from A, three from B and one from C; explicit zeros in the dense inputs are
  // not counted.
  EXPECT_EQ(joined.fixed().nnz(), 6u);
  const auto& components = joined.components()->components();
  ASSERT_EQ(components.size(), 3u);
  // B lists z before x, yet the joined order is x, y, z.
  EXPECT_EQ(components[0].name, "x");
  EXPECT_EQ(components[1].name, "y");
  EXPECT_EQ(components[2].name, "z");
  EXPECT_EQ(components[2].default_coefficient, Complex(1, 0));
  // A missing default stays missing and is not turned into zero.
  EXPECT_FALSE(components[1].default_coefficient.has_value());
  // z lives only in sector B, zero elsewhere.
  const Operator z = joined.component_operator("z", MatrixFormat::Dense);
  // B starts at offset 2, so its z entries (0, 0) and (2, 2) move to (2, 2) and (4, 4).
  EXPECT_EQ(z.triplets(), (std::vector<Triplet>{{2, 2, 1}, {4, 4, -1}}));
  // A's two entries keep their places, and B's (0, 2) and (2, 0) move to (2, 4) and (4, 2).
  EXPECT_EQ(joined.component_operator("x", MatrixFormat::Csr).triplets(),
            (std::vector<Triplet>{{0, 1, 1}, {1, 0, 1}, {2, 4, 1}, {4, 2, 1}}));

  // No default in B against 0 in A counts as a conflict, so absent and zero are different
  // settings.
  expect_error([] { PackedOperatorModel::from_blocks(sectors(std::nullopt), MatrixFormat::Csr); },
               ErrorKind::InvalidOptions, "invalid options: block component \"x\" has inconsistent defaults");
  expect_error([] { PackedOperatorModel::from_blocks({}, MatrixFormat::Csr); }, ErrorKind::InvalidOptions,
               "invalid options: a block family requires at least one sector model");
}

TEST(BlockModels, SingleAndFixedOnlySectors) {
  const std::vector<PackedOperatorModel> all = sectors(Complex(0, 0));
  // A lone sector sits at offset 0, so its triplets must come back unchanged whatever storage
  // format is asked for.
  const PackedOperatorModel only = PackedOperatorModel::from_blocks({all[1]}, MatrixFormat::Dia);
  EXPECT_EQ(only.fixed().format(), MatrixFormat::Dia);
  EXPECT_EQ(only.fixed().triplets(), all[1].fixed().triplets());
  EXPECT_EQ(only.component_operator("x", MatrixFormat::Dia).triplets(),
            all[1].component_operator("x", MatrixFormat::Csr).triplets());
  // The same model passed twice gives two separate blocks, so 9 appears at (0, 0) and again at (1,
  // 1).
  const PackedOperatorModel fixed = PackedOperatorModel::from_blocks({all[2], all[2]}, MatrixFormat::Csc);
  // With no named component in any sector the component set is null, so callers must test it
  // before use.
  EXPECT_EQ(fixed.components(), nullptr);
  EXPECT_EQ(fixed.fixed().triplets(), (std::vector<Triplet>{{0, 0, 9}, {1, 1, 9}}));
}

}  // namespace
}  // namespace talvo
