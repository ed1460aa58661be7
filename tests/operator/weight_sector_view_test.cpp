// A spinful sector of one up and one down count walked without listing it:
// the view's states and indices are the listed sector's, in its order.

#include "operator/weight_sector_view.hpp"

#include <gtest/gtest.h>

#include <cstdint>

#include "basis/spinful_fermion_basis.hpp"

namespace talvo {
namespace {

TEST(SpinfulSectorView, StatesAndIndicesAreTheListedSectors) {
  struct Case {
    std::uint64_t sites, up, down;
  };
  const Case table[] = {{1, 0, 1}, {4, 2, 2}, {5, 1, 3}, {6, 6, 0}, {7, 3, 4}};
  for (const Case& c : table) {
    SCOPED_TRACE(testing::Message() << c.sites << " sites, " << c.up << " up, " << c.down << " down");
    const SpinfulFermionBasis1D listed = SpinfulFermionBasisBuilder(c.sites, c.up, c.down).build();
    const auto view = SpinfulSectorView<SpinfulFermionBasis1D>::make(listed, c.sites, c.up, c.down, std::nullopt);
    ASSERT_TRUE(view.has_value());
    ASSERT_EQ(view->len(), listed.len());
    for (std::uint64_t i = 0; i < listed.len(); ++i) {
      ASSERT_TRUE(view->state(i) == listed.state(i)) << "index " << i;
      ASSERT_EQ(view->find(listed.state(i)), std::optional<std::uint64_t>(i));
    }
    // A state of other counts is not in the sector.
    EXPECT_EQ(view->find(listed.state(0) ^ PackedState{1}), std::nullopt);
  }
}

}  // namespace
}  // namespace talvo
