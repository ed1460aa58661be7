#include "measure/level_statistics.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/complex.hpp"
#include "error/talvo_error.hpp"

namespace talvo::measure {

double mean_level_spacing(std::span<const double> levels) {
  const std::size_t n = levels.size();
  if (n < 3 || !std::all_of(levels.begin(), levels.end(), [](double x) { return finite(x); })) {
    throw TalvoError::invalid_options("level-spacing statistics require at least three finite values");
  }
  for (std::size_t k = 0; k + 1 < n; ++k) {
    if (levels[k] > levels[k + 1]) {
      throw TalvoError::invalid_options("level spectrum must be sorted in ascending order");
    }
  }
  for (std::size_t k = 0; k + 1 < n; ++k) {
    if (levels[k + 1] - levels[k] == 0.0) return std::numeric_limits<double>::quiet_NaN();
  }
  // Two finite levels can lie more than the largest double apart; then every
  // spacing is taken at half scale (0.5 b - 0.5 a never overflows, and the
  // ratios do not depend on a common factor).
  bool overflows = false;
  for (std::size_t k = 0; k + 1 < n; ++k) {
    if (!finite(levels[k + 1] - levels[k])) overflows = true;
  }
  const auto spacing = [&](std::size_t k) {
    return overflows ? 0.5 * levels[k + 1] - 0.5 * levels[k] : levels[k + 1] - levels[k];
  };
  double sum = -0.0;
  double previous = spacing(0);
  for (std::size_t k = 0; k + 2 < n; ++k) {
    const double next = spacing(k + 1);
    sum += std::min(previous, next) / std::max(previous, next);
    previous = next;
  }
  return sum / static_cast<double>(n - 2);
}

}  // namespace talvo::measure
