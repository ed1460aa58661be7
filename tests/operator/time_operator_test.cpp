/*
 * Checks the order of the guards around a caller-supplied action and what that action receives.
 * One action counts its calls and copies the output buffer before writing, so later assertions can
 * tell a refused call from one that ran. A second action only throws, to show that its error gets
 * through.
 */
#include "operator/time_operator.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <vector>

#include "error/talvo_error.hpp"
#include "test_support.hpp"

namespace talvo {
namespace {

using talvo::testing::expect_error;

TEST(TimeOperator, ChecksTimeThenLengthsAndHandsYOverAsItCame) {
  int calls = 0;
  std::vector<Complex> seen;
  auto action = std::make_shared<const TimeOperator::Action>(
      [&](double t, std::span<const Complex> x, std::span<Complex> y) {
        ++calls;
        seen.assign(y.begin(), y.end());
        y[0] = t * x[0];
        y[1] = t * x[1] + x[2];
      });
  const TimeOperator op(2, 3, action);
  EXPECT_EQ(op.shape(), (Shape{2, 3}));

  const double inf = std::numeric_limits<double>::infinity();
  std::vector<Complex> short_x(1);
  std::vector<Complex> y(2, Complex(9, 9));
  // `short_x` is also too short for three columns, so the expected message proves that time is
  // judged before lengths.
  for (const double t : {std::numeric_limits<double>::quiet_NaN(), inf, -inf}) {
    expect_error([&] { op.apply_at(t, short_x, y); }, ErrorKind::InvalidOptions,
                 "invalid options: time-dependent operator time must be finite");
  }
  expect_error([&] { op.apply_at(1.0, short_x, y); }, ErrorKind::DimensionMismatch,
               "dimension mismatch: shape (2, 3) requires input length 3 and output length 2, got 1 and 2");
  // Refused calls neither run the action nor touch `y`, which still holds its 9+9i filler.
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(y, std::vector<Complex>(2, Complex(9, 9)));

  const std::vector<Complex> x{{1, 0}, {0, 1}, {2, 0}};
  op.apply_at(2.0, x, y);
  EXPECT_EQ(calls, 1);
  // The action saw the filler, so the output is not zeroed first.
  EXPECT_EQ(seen, std::vector<Complex>(2, Complex(9, 9)));
  // With t = 2, y[0] = 2·1 = 2 and y[1] = 2·i + 2 = 2+2i.
  EXPECT_EQ(y, (std::vector<Complex>{{2, 0}, {2, 2}}));

  // The action's own error passes unchanged.
  const TimeOperator failing(
      1, 1,
      std::make_shared<const TimeOperator::Action>(
          [](double, std::span<const Complex>, std::span<Complex>) { throw TalvoError::rank_deficient(); }));
  std::vector<Complex> one(1);
  expect_error([&] { failing.apply_at(0.0, one, one); }, ErrorKind::RankDeficient);

  expect_error([] { TimeOperator(1, 1, nullptr); }, ErrorKind::InvalidOptions,
               "invalid options: time-dependent operator requires an action");
}

}  // namespace
}  // namespace talvo
