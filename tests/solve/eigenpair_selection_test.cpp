#include "solve/eigenpair_selection.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace talvo::solve {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

TEST(SelectIndices, Table) {
  using namespace eigsh_target;
  struct Case {
    const char* name;
    std::vector<double> values;
    EigshTarget target;
    std::uint64_t k;
    std::vector<std::size_t> expected;
  };
  const Case cases[] = {
      {"smallest", {3.0, 1.0, 2.0}, SmallestAlgebraic{}, 2, {1, 2}},
      {"largest", {3.0, 1.0, 2.0}, LargestAlgebraic{}, 2, {0, 2}},
      {"smallest |x|", {-2.0, 1.0, 2.0}, SmallestMagnitude{}, 2, {1, 0}},
      {"largest |x|", {-2.0, 1.0, 2.0}, LargestMagnitude{}, 2, {0, 2}},
      {"shift ties", {1.0, 2.0, 3.0, 4.0}, Shift{2.5}, 2, {1, 2}},
      {"shift", {1.0, 2.0, 3.0, 4.0}, Shift{3.9}, 3, {3, 2, 1}},
      // Far from the spectrum every rounded distance is the same: the exact
      // distance still puts the nearest level first.
      {"shift far above", {-1.118, 1.118, 0.5}, Shift{1e17}, 3, {1, 2, 0}},
      {"shift far below", {-1.118, 1.118, 0.5}, Shift{-1e17}, 3, {0, 2, 1}},
      {"both ends 3", {1.0, 2.0, 3.0, 3.0}, BothEnds{}, 3, {0, 3, 2}},
      {"both ends 1", {1.0, 2.0, 3.0, 3.0}, BothEnds{}, 1, {3}},
      {"both ends 2", {1.0, 2.0, 3.0, 3.0}, BothEnds{}, 2, {0, 3}},
      {"both ends unsorted", {5.0, -1.0, 0.0, 7.0, -3.0}, BothEnds{}, 4, {4, 1, 0, 3}},
      // Equal values keep the order of collection: low part ascending in
      // position, high part descending.
      {"both ends ties", {2.0, 2.0, 2.0, 2.0}, BothEnds{}, 4, {0, 1, 3, 2}},
      // Ties to the lower position, in both directions.
      {"ties ascending", {1.0, 0.0, 1.0, 0.0}, SmallestAlgebraic{}, 4, {1, 3, 0, 2}},
      {"ties descending", {1.0, 0.0, 1.0, 0.0}, LargestAlgebraic{}, 4, {0, 2, 1, 3}},
      // IEEE total order: -NaN < -inf < -1 < -0 < +0 < +inf < +NaN.
      {"total order",
       {kNaN, 0.0, -0.0, -kInf, kInf, -1.0, -kNaN},
       SmallestAlgebraic{},
       7,
       {6, 3, 5, 2, 1, 4, 0}},
      {"total order desc", {kNaN, 0.0, -0.0, kInf}, LargestAlgebraic{}, 4, {0, 3, 1, 2}},
      // A NaN magnitude ranks above +inf; -0 and +0 have equal magnitude.
      {"nan magnitude", {kInf, -kNaN, 1.0}, LargestMagnitude{}, 3, {1, 0, 2}},
      {"signed zeros", {-0.0, 0.0, -1.0}, SmallestMagnitude{}, 2, {0, 1}},
      {"k beyond length", {2.0, 1.0}, SmallestAlgebraic{}, 5, {1, 0}},
      {"k zero", {2.0, 1.0}, LargestAlgebraic{}, 0, {}},
      {"empty", {}, BothEnds{}, 2, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(select_indices(c.values, c.target, c.k), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace talvo::solve
