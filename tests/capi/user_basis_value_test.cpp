/*
 * Checks which states each view of a registered user basis returns, and how a request for the full
 * space is built or refused. The helpers make a two-state registration whose primary and
 * constrained views hold the same states in opposite orders, so the state at index 0 tells the
 * views apart.
 */
#include "capi/user_basis_value.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "test_support.hpp"

namespace talvo::capi {
namespace {

using talvo::testing::expect_error;

PackedBasis user_view(std::vector<PackedState> states) {
  return PackedBasis(GeneralBasis<UserBasis>::from_reducer_impl(
      UserBasisBuilder(2).states(std::move(states)).build(), SymmetryReducer<PackedState>(), true, false));
}

// An empty `full` makes a request for the full space fail; a value is its number of states,
// independent of the two states held by the views.
RegisteredUserBasis registered(std::optional<std::uint64_t> full, bool reverse) {
  return RegisteredUserBasis(user_view({1, 2}), user_view({2, 1}), UserBasisBuilder(2).states({1, 2}).build(),
                             full, reverse);
}

TEST(RegisteredUserBasis, ViewsAndTheFullSpace) {
  const RegisteredUserBasis forward = registered(4, false);
  EXPECT_EQ(forward.basis(UserBasisViewRequest::Primary).state(0), PackedState{1});
  EXPECT_EQ(forward.basis(UserBasisViewRequest::Constrained).state(0), PackedState{2});
  for (int use = 0; use < 2; ++use) {
    const PackedBasis full = forward.basis(UserBasisViewRequest::Full);
    ASSERT_EQ(full.len(), 4u);
    for (std::uint64_t i = 0; i < 4; ++i) EXPECT_EQ(full.state(i), PackedState{i});
  }
  // Reversed, the highest state comes first: of 4 states, index 0 holds 3.
  const PackedBasis reversed = registered(4, true).basis(UserBasisViewRequest::Full);
  EXPECT_EQ(reversed.state(0), PackedState{3});
}

TEST(RegisteredUserBasis, FullSpaceTooLargeIsRefusedBeforeAllocating) {
  expect_error(
      [] { registered(std::nullopt, false).basis(UserBasisViewRequest::Full); },
      ErrorKind::UnsupportedBackend,
      "unsupported backend: the callback state width can represent this basis, but its full Hilbert space "
      "does not fit the runtime index type");
  // 2^62 still fits a 64-bit index, so this reaches the refusal by size, not the one above.
  const RegisteredUserBasis huge = registered(std::uint64_t{1} << 62, false);
  // A failed build keeps nothing: the second use is refused the same way.
  for (int use = 0; use < 2; ++use) {
    expect_error([&] { huge.basis(UserBasisViewRequest::Full); }, ErrorKind::UnsupportedBackend,
                 "unsupported backend: a basis of 4611686018427387904 states is too large to hold");
  }
  // The refusals leave the other views usable.
  EXPECT_EQ(huge.basis(UserBasisViewRequest::Primary).len(), 2u);
}

}  // namespace
}  // namespace talvo::capi
