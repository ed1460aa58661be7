#include "core/memory_limits.hpp"

#include <unistd.h>

#include <limits>

namespace talvo {

std::uint64_t physical_memory_bytes() noexcept {
  static const std::uint64_t bytes = [] {
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long page_size = sysconf(_SC_PAGE_SIZE);
    std::uint64_t total = 0;
    if (pages <= 0 || page_size <= 0 ||
        __builtin_mul_overflow(static_cast<std::uint64_t>(pages), static_cast<std::uint64_t>(page_size),
                               &total)) {
      return std::numeric_limits<std::uint64_t>::max();
    }
    return total;
  }();
  return bytes;
}

bool holdable(std::uint64_t count, std::uint64_t element_size) noexcept {
  std::uint64_t bytes = 0;
  if (__builtin_mul_overflow(count, element_size, &bytes)) return false;
  if (bytes > static_cast<std::uint64_t>(std::numeric_limits<std::ptrdiff_t>::max())) return false;
  return bytes <= physical_memory_bytes();
}

bool holdable_product(std::uint64_t a, std::uint64_t b, std::uint64_t element_size,
                      std::uint64_t& count) noexcept {
  std::uint64_t product = 0;
  if (__builtin_mul_overflow(a, b, &product)) return false;
  if (!holdable(product, element_size)) return false;
  count = product;
  return true;
}

}  // namespace talvo
