#include "basis/user_basis.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "chain_test_support.hpp"

namespace talvo {
namespace {

using testing::expect_complex_near;
using testing::expect_error;

// A general operator that emits two images: (state ^ 1, 0.5) and
// (state ^ 2, sign), sign = -0.5 on the letter 'b' and +0.5 on 'a'.
UserOperator two_images(double second) {
  return UserOperator([second](PackedState s, std::uint64_t, UserEmit emit) {
    emit(s ^ 1, Complex(0.5, 0.0));
    emit(s ^ 2, Complex(second, 0.0));
  });
}

// Records the site each call of a letter sees; annihilates when told to.
UserOperator recorder(std::vector<std::pair<char, std::uint64_t>>& log, char name, bool annihilate) {
  return UserOperator([&log, name, annihilate](PackedState s, std::uint64_t site, UserEmit emit) {
    log.push_back({name, site});
    if (!annihilate) emit(s, Complex(1.0, 0.0));
  });
}

TEST(UserBasisTest, LettersActRightToLeftAndBranchesMultiply) {
  std::vector<std::pair<char, std::uint64_t>> log;
  const UserBasis basis = UserBasisBuilder(3)
                              .states({0, 1, 2, 3})
                              .with_operator(U'+', recorder(log, '+', false))
                              .with_operator(U'-', recorder(log, '-', false))
                              .with_operator(U'0', recorder(log, '0', true))
                              .with_operator(U'a', two_images(0.5))
                              .with_operator(U'b', two_images(-0.5))
                              .build();
  const std::vector<std::uint64_t> s10{1, 0};
  basis.apply_local_transitions(0, "+-", s10);
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0], (std::pair<char, std::uint64_t>{'-', 0}));
  EXPECT_EQ(log[1], (std::pair<char, std::uint64_t>{'+', 1}));

  // A walk that starts part-way applies only the letters still remaining.
  log.clear();
  std::vector<Transition<PackedState>> partial;
  basis.visit_user_branch(2, LetterSequence{U'+', U'-'}, Complex(0.0, 2.0), s10, 1,
                          [&](PackedState s, Complex a) {
                            partial.push_back({s, a});
                          });
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0], (std::pair<char, std::uint64_t>{'+', 1}));
  EXPECT_EQ(partial, (std::vector<Transition<PackedState>>{{2, Complex(0.0, 2.0)}}));

  // Two images per letter: four leaves in depth-first emission order.
  std::vector<Transition<PackedState>> leaves;
  const std::vector<std::uint64_t> s01{0, 1};
  basis.visit_local_unreduced_transitions(0, "aa", s01, [&](PackedState s, Complex a) {
    leaves.push_back({s, a});
  });
  const std::vector<Transition<PackedState>> expected{{0, 0.25}, {3, 0.25}, {3, 0.25}, {0, 0.25}};
  EXPECT_EQ(leaves, expected);
  // The list form merges them: 0 and 3, each with 0.5.
  auto merged = basis.apply_local_transitions(0, "aa", s01);
  ASSERT_EQ(merged.size(), 2u);
  for (const auto& t : merged) expect_complex_near(t.amplitude, Complex(0.5, 0.0));
  // With 'b' on the left the two paths into each final state cancel,
  // (0.5)(0.5) + (0.5)(-0.5), while the visit still hands over four leaves.
  EXPECT_TRUE(basis.apply_local_transitions(0, "ba", s01).empty());

  // A dead branch never looks further left; a live one reports the letter.
  EXPECT_TRUE(basis.apply_local_transitions(0, "q0", s01).empty());
  expect_error([&] { basis.apply_local_transitions(0, "q+", s01); }, ErrorKind::InvalidOperator,
               "invalid or unregistered operator: q"
               "; this basis accepts [\"raising\", \"lowering\", \"custom:0\", \"custom:a\", \"custom:b\"]");
  // The site is checked before the letter is looked up.
  const std::vector<std::uint64_t> s3{3};
  expect_error([&] { basis.apply_local_transitions(0, "q", s3); }, ErrorKind::SiteOutOfRange);
  // No letters: the state itself.
  auto identity = basis.apply_local_transitions(2, "", {});
  ASSERT_EQ(identity.size(), 1u);
  EXPECT_EQ(identity[0], (Transition<PackedState>{2, Complex(1.0, 0.0)}));
  expect_error([&] { basis.apply_local_transitions(0, "+-+", s01); }, ErrorKind::InvalidCoupling,
               "invalid coupling: operator arity 3 does not match 2 sites");
}

TEST(UserBasisTest, LongTermsDoNotGrowTheCallStack) {
  // 200,000 letters, the last 16 applied with a fan-out of two: the walk runs
  // on an explicit stack.
  const UserBasis basis =
      UserBasisBuilder(4)
          .states({0})
          .with_operator(U'I', UserOperator([](PackedState s, std::uint64_t, UserEmit emit) {
                           emit(s, Complex(1.0, 0.0));
                         }))
          .with_operator(U'a', two_images(0.5))
          .build();
  std::string text(200000, 'I');
  for (std::size_t i = 0; i < 16; ++i) text[i] = 'a';
  const std::vector<std::uint64_t> sites(text.size(), 0);
  std::uint64_t leaves = 0;
  Complex total(0.0, 0.0);
  basis.visit_local_unreduced_transitions(0, text, sites, [&](PackedState, Complex a) {
    ++leaves;
    total += a;
  });
  EXPECT_EQ(leaves, 1u << 16);
  expect_complex_near(total, Complex(1.0, 0.0));
}

TEST(UserBasisTest, BuildKeepsOrderAndRefusesRepeats) {
  const UserBasis basis = UserBasisBuilder(4).states({5, 3}).build();
  EXPECT_EQ(basis.state(0), PackedState{5});
  EXPECT_EQ(basis.index(3), 1u);
  expect_error([&] { basis.index(4); }, ErrorKind::StateNotInBasis);
  expect_error([&] { basis.state(2); }, ErrorKind::StateNotInBasis);
  expect_error(
      [] {
        UserBasisBuilder(4).states({5, 3, 5}).build();
      },
      ErrorKind::InvalidSector, "invalid Hilbert-space sector: UserBasis states must be unique");
  expect_error([] { UserBasisBuilder(4).build(); }, ErrorKind::InvalidSector,
               "invalid Hilbert-space sector: UserBasis requires at least one accepted state");
  // A large list with 128-bit states: every state found at its position.
  std::vector<PackedState> many;
  for (std::uint64_t i = 0; i < 50000; ++i)
    many.push_back((static_cast<PackedState>(i * 7919) << 64) | (i * 31));
  const UserBasis big = UserBasis::with_states(basis, many);
  for (std::uint64_t i = 0; i < many.size(); i += 97) ASSERT_EQ(big.find(many[i]), i);
  EXPECT_FALSE(big.find(PackedState{1} << 100));
}

TEST(UserBasisTest, WithStatesSharesTheCallables) {
  const UserBasis base = UserBasisBuilder(4).states({9}).with_operator(U'a', two_images(0.5)).build();
  const UserBasis full = UserBasis::with_states(base, {0, 1, 2, 3});
  EXPECT_EQ(full.len(), 4u);
  EXPECT_EQ(full.sites(), 4u);
  ASSERT_NE(full.operator_for(U'a'), nullptr);
  EXPECT_TRUE(full.operator_for(U'a')->shares_callable_with(*base.operator_for(U'a')));
  EXPECT_EQ(full.operator_for(U'b'), nullptr);
  expect_error([&] { UserBasis::with_states(base, {}); }, ErrorKind::InvalidSector);
  expect_error([&] { UserBasis::with_states(base, {1, 1}); }, ErrorKind::InvalidSector);
}

}  // namespace
}  // namespace talvo
