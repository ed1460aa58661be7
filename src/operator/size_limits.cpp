/*
 * Decides before allocation whether an array could fit in this machine's memory. Element and byte
 * counts are multiplied with overflow checks, then held against the largest ptrdiff_t and the
 * physical memory size, which is read once and kept. The dense check turns a refusal into an
 * exception.
 */
#include "operator/size_limits.hpp"

#include <unistd.h>

#include <complex>
#include <limits>
#include <string>

#include "error/talvo_error.hpp"

namespace talvo {

std::uint64_t physical_memory_bytes() noexcept {
  static const std::uint64_t bytes = [] {
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long page_size = sysconf(_SC_PAGE_SIZE);
    std::uint64_t total = 0;
    if (pages <= 0 || page_size <= 0 ||
        __builtin_mul_overflow(static_cast<std::uint64_t>(pages), static_cast<std::uint64_t>(page_size),
                               &total)) {
      // With this value the memory comparison in holdable passes, leaving the overflow and
      // ptrdiff_t bounds to refuse.
      return std::numeric_limits<std::uint64_t>::max();
    }
    return total;
  }();
  return bytes;
}

bool holdable(std::uint64_t count, std::size_t element_size) noexcept {
  std::uint64_t bytes = 0;
  if (__builtin_mul_overflow(count, static_cast<std::uint64_t>(element_size), &bytes)) return false;
  if (bytes > static_cast<std::uint64_t>(std::numeric_limits<std::ptrdiff_t>::max())) return false;
  return bytes <= physical_memory_bytes();
}

bool holdable_product(std::uint64_t a, std::uint64_t b, std::size_t element_size,
                      std::uint64_t& count) noexcept {
  std::uint64_t product = 0;
  if (__builtin_mul_overflow(a, b, &product)) return false;
  if (!holdable(product, element_size)) return false;
  count = product;
  return true;
}

std::uint64_t checked_dense_count(std::uint64_t rows, std::uint64_t cols) {
  std::uint64_t count = 0;
  // At 16 bytes an element, 2^30 x 2^30 gives 2^60 elements, whose 2^64 bytes overflow and are
  // refused.
  if (!holdable_product(rows, cols, sizeof(std::complex<double>), count)) {
    std::string text = "dense matrix of shape (";
    text += std::to_string(rows);
    text += ", ";
    text += std::to_string(cols);
    text += ") is too large to hold";
    throw TalvoError::dimension_mismatch(std::move(text));
  }
  return count;
}

}  // namespace talvo
