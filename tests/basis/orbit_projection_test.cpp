/*
 * Checks the projection of an orbit onto a symmetry sector: amplitudes of equal states are summed,
 * then divided by the representative's amplitude to give phases. Hand-made image lists cover
 * merging, cancellation and refusal. Small spin chains then show the same rules through momentum
 * and parity.
 */
#include "basis/orbit_projection.hpp"

#include <gtest/gtest.h>

#include "basis/chain_test_support.hpp"
#include "basis/spin_basis.hpp"

namespace talvo {
namespace {

using testing::expect_complex_near;
using testing::expect_error;

const Complex I(0.0, 1.0);

TEST(OrbitProjection, MergesNormalisesAndChecks) {
  const OrbitProjectionTexts texts{"removed", "not one-dimensional"};
  std::vector<OrbitMember> members;
  // Two images of 3 add up; 9 enters with -1.
  std::vector<OrbitImage> images{{3, 0, 1.0}, {6, 1, 2.0}, {3, 2, 1.0}, {9, 3, -2.0}};
  // The sums are 2 for state 3, 2 for 6 and -2 for 9; divided by the representative's 2 they give
  // phases 1, 1 and -1. The return value counts the distinct states.
  EXPECT_EQ(project_orbit(images, 3, 7, texts, members), 3u);
  ASSERT_EQ(members.size(), 3u);
  EXPECT_EQ(members[0].state, PackedState(3));
  EXPECT_EQ(members[0].entry.representative_index, 7u);
  expect_complex_near(members[0].entry.phase, 1.0);
  expect_complex_near(members[2].entry.phase, -1.0);
  // |6> has amplitude 1 against 2 for the others: not a one-dimensional sector.
  members.clear();
  images = {{3, 0, 2.0}, {6, 1, 1.0}, {9, 2, -2.0}};
  expect_error([&] { project_orbit(images, 3, 0, texts, members); }, ErrorKind::IncompatibleSymmetry,
               "incompatible symmetry request: not one-dimensional");
  // The representative 3 cancels (1 - 1) while 6 survives, so there is nothing to normalise by and
  // the projection throws.
  images = {{3, 0, 1.0}, {3, 1, -1.0}, {6, 2, 1.0}};
  expect_error([&] { project_orbit(images, 3, 0, texts, members); }, ErrorKind::IncompatibleSymmetry,
               "incompatible symmetry request: removed");
  // Both states cancel, which is no error: the orbit is absent from the sector and the count is 0.
  images = {{5, 0, 1.0}, {10, 1, 1.0}, {5, 2, -1.0}, {10, 3, -1.0}};
  EXPECT_EQ(project_orbit(images, 5, 0, texts, members), 0u);

  OrbitTable table;
  // The entries are given out of state order, and lookup must still find 12.
  table.assign({{12, {1, -1.0}}, {3, {0, 1.0}}});
  ASSERT_TRUE(table.find(12));
  EXPECT_EQ(table.find(12)->representative_index, 1u);
  EXPECT_FALSE(table.find(5));
}

// The spin chain's momentum and parity reduction runs through the same
// projection.
TEST(OrbitProjection, SpinChainOrbits) {
  const auto k0 = SpinBasisBuilder(4, 1).magnetization(2).momentum(0).build();
  ASSERT_EQ(k0.len(), 2u);
  EXPECT_EQ(k0.state(0), PackedState(3));
  EXPECT_EQ(k0.state(1), PackedState(5));
  EXPECT_EQ(k0.orbit_size(0), 4u);
  EXPECT_EQ(k0.orbit_size(1), 2u);

  // Two translations bring 5 back to itself with phase -1, so its orbit cancels and only the orbit
  // of 3 remains. Along 3, 6, 12, 9 each step multiplies the phase by -i.
  const auto k1 = SpinBasisBuilder(4, 1).magnetization(2).momentum(1).build();
  ASSERT_EQ(k1.len(), 1u);
  const std::pair<PackedState, Complex> phases[] = {{3, 1.0}, {6, -I}, {12, -1.0}, {9, I}};
  for (const auto& [s, phase] : phases) {
    const auto image = k1.reduction_image(s);
    ASSERT_TRUE(image);
    EXPECT_EQ(image->representative(), PackedState(3));
    EXPECT_EQ(image->orbit_size(), 4u);
    expect_complex_near(image->phase(), phase);
  }
  EXPECT_FALSE(k1.reduction_image(10));

  const auto odd = SpinBasisBuilder(4, 1).magnetization(2).parity(-1).build();
  // Reflection maps 0110 to itself, so it cancels in the odd sector; 1100 is swapped with 0011 and
  // gets -1.
  EXPECT_FALSE(odd.reduction_image(6));
  const auto image = odd.reduction_image(12);
  ASSERT_TRUE(image);
  EXPECT_EQ(image->representative(), PackedState(3));
  EXPECT_EQ(image->orbit_size(), 2u);
  expect_complex_near(image->phase(), -1.0);
}

}  // namespace
}  // namespace talvo
