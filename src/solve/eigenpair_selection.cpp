/*
 * Picks eigenvalue positions by sorting an index list against one key per value, so the values
 * stay untouched and a caller can apply the result to residuals or vectors too. The target's
 * alternative decides which key is built and in which direction it is sorted. Four targets use
 * integer keys, Shift uses distance keys, and BothEnds cuts one ascending order at both ends and
 * sorts what it took again.
 */
#include "solve/eigenpair_selection.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>

#include "core/total_order.hpp"

namespace talvo::solve {
namespace {

// Merges the lambdas into one callable for std::visit; a target alternative that none of them
// accepts fails to compile.
template <typename... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};
template <typename... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

std::vector<std::size_t> positions(std::size_t count) {
  std::vector<std::size_t> order(count);
  std::iota(order.begin(), order.end(), std::size_t{0});
  return order;
}

// Positions stably sorted by key (ascending, or descending when asked).
template <typename Key>
std::vector<std::size_t> sorted_by(const std::vector<Key>& keys, bool descending) {
  std::vector<std::size_t> order = positions(keys.size());
  if (descending) {
    // Flipping the comparison, not reversing an ascending result, keeps ties in position order:
    // keys {5, 5, 3} give 0, 1, 2, where a reversal would give 1, 0, 2.
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return keys[a] > keys[b]; });
  } else {
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return keys[a] < keys[b]; });
  }
  return order;
}

// Integer keys give stable_sort the strict weak ordering it requires; comparing doubles directly
// would break it on NaN.
template <typename F>
std::vector<std::int64_t> keys_of(std::span<const double> values, F&& transform) {
  std::vector<std::int64_t> keys(values.size());
  for (std::size_t i = 0; i < values.size(); ++i) keys[i] = total_order_key(transform(values[i]));
  return keys;
}

std::vector<std::size_t> first(std::vector<std::size_t> order, std::uint64_t k) {
  // Compared in 64 bits before narrowing, so a k beyond the length keeps the whole order.
  if (k < order.size()) order.resize(static_cast<std::size_t>(k));
  return order;
}

}  // namespace

std::vector<std::size_t> select_indices(std::span<const double> values, const EigshTarget& target,
                                        std::uint64_t k) {
  const auto identity = [](double x) { return x; };
  // Drops the sign, so -3 and 3 tie and the lower position wins.
  const auto magnitude = [](double x) { return std::fabs(x); };
  return std::visit(
      Overloaded{
          [&](const eigsh_target::SmallestAlgebraic&) {
            return first(sorted_by(keys_of(values, identity), false), k);
          },
          [&](const eigsh_target::LargestAlgebraic&) {
            return first(sorted_by(keys_of(values, identity), true), k);
          },
          [&](const eigsh_target::SmallestMagnitude&) {
            return first(sorted_by(keys_of(values, magnitude), false), k);
          },
          [&](const eigsh_target::LargestMagnitude&) {
            return first(sorted_by(keys_of(values, magnitude), true), k);
          },
          [&](const eigsh_target::Shift& shift) {
            std::vector<DistanceKey> keys(values.size());
            for (std::size_t i = 0; i < values.size(); ++i) keys[i] = distance_key(values[i], shift.sigma);
            return first(sorted_by(keys, false), k);
          },
          [&](const eigsh_target::BothEnds&) {
            const std::vector<std::int64_t> keys = keys_of(values, identity);
            const std::vector<std::size_t> ascending = sorted_by(keys, false);
            const std::size_t count = ascending.size();
            // An odd k gives its extra pair to the high end: k = 5 takes 2 low and 3 high, k = 1
            // only the largest.
            const std::uint64_t low = k / 2;
            const std::size_t take_low = static_cast<std::size_t>(std::min<std::uint64_t>(low, count));
            // The two ends share no position while k is at most count.
            const std::size_t take_high = static_cast<std::size_t>(std::min<std::uint64_t>(k - low, count));
            std::vector<std::size_t> chosen(ascending.begin(), ascending.begin() + take_low);
            chosen.reserve(take_low + take_high);
            for (std::size_t i = 0; i < take_high; ++i) chosen.push_back(ascending[count - 1 - i]);
            // The high end was collected downwards, so ties within it stay in that order: keys {1,
            // 2, 7, 7} with k = 3 collect 0, 3, 2 and return them so.
            std::stable_sort(chosen.begin(), chosen.end(),
                             [&](std::size_t a, std::size_t b) { return keys[a] < keys[b]; });
            return chosen;
          },
      },
      target);
}

}  // namespace talvo::solve
