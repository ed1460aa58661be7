#include "core/memory_limits.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <limits>
#include <string>

#include "core/system_files.hpp"

namespace talvo {

namespace {

constexpr std::uint64_t kUnlimited = std::numeric_limits<std::uint64_t>::max();

// The leading decimal number of a text, or kUnlimited ("max", unreadable).
std::uint64_t leading_number(const std::string& text) {
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end == text.data()) return kUnlimited;
  return value;
}

// The memory limit of this process's control group (v2 memory.max or v1
// memory.limit_in_bytes), kUnlimited when there is none.
std::uint64_t control_group_limit() {
  std::uint64_t limit = kUnlimited;
  for (const ControlGroup& group : own_control_groups()) {
    std::string file;
    if (group.controllers.empty())
      file = "/sys/fs/cgroup" + group.path + "/memory.max";
    else if (group.controllers == "memory")
      file = "/sys/fs/cgroup/memory" + group.path + "/memory.limit_in_bytes";
    else
      continue;
    std::uint64_t value = leading_number(read_small_file(file.c_str()));
    if (value == kUnlimited && group.path != "/") {
      // Inside a container the group's own folder is often mounted as the root.
      file = group.controllers.empty() ? "/sys/fs/cgroup/memory.max"
                                       : "/sys/fs/cgroup/memory/memory.limit_in_bytes";
      value = leading_number(read_small_file(file.c_str()));
    }
    limit = std::min(limit, value);
  }
  return limit;
}

std::uint64_t resource_limit(int resource) noexcept {
  rlimit limit{};
  if (::getrlimit(resource, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return kUnlimited;
  return static_cast<std::uint64_t>(limit.rlim_cur);
}

std::uint64_t less(std::uint64_t limit, std::uint64_t held) noexcept {
  if (limit == kUnlimited) return kUnlimited;
  return limit > held ? limit - held : 0;
}

}  // namespace

std::uint64_t physical_memory_bytes() noexcept {
  static const std::uint64_t bytes = [] {
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long page_size = sysconf(_SC_PAGE_SIZE);
    std::uint64_t total = 0;
    if (pages <= 0 || page_size <= 0 ||
        __builtin_mul_overflow(static_cast<std::uint64_t>(pages), static_cast<std::uint64_t>(page_size),
                               &total)) {
      return kUnlimited;
    }
    return total;
  }();
  return bytes;
}

std::uint64_t available_memory_bytes() noexcept {
  static const std::uint64_t machine = [] {
    std::uint64_t group = kUnlimited;
    try {
      group = control_group_limit();
    } catch (...) {}
    return std::min(physical_memory_bytes(), group);
  }();
  // Sizes of this process in pages: total mapped, resident, ..., data.
  std::uint64_t mapped = 0, resident = 0, data = 0;
  {
    char buffer[256];
    const int fd = ::open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
      const ssize_t got = ::read(fd, buffer, sizeof buffer - 1);
      ::close(fd);
      if (got > 0) {
        std::uint64_t fields[6] = {};
        const char* p = buffer;
        const char* end = buffer + got;
        for (int i = 0; i < 6 && p < end; ++i) {
          while (p < end && *p == ' ') ++p;
          const auto result = std::from_chars(p, end, fields[i]);
          p = result.ptr;
        }
        const long page = sysconf(_SC_PAGE_SIZE);
        const std::uint64_t page_size = page > 0 ? static_cast<std::uint64_t>(page) : 4096;
        mapped = fields[0] * page_size;
        resident = fields[1] * page_size;
        data = fields[5] * page_size;
      }
    }
  }
  std::uint64_t available = less(machine, resident);
  available = std::min(available, less(resource_limit(RLIMIT_AS), mapped));
  available = std::min(available, less(resource_limit(RLIMIT_DATA), data));
  return available;
}

bool addressable(std::uint64_t count, std::uint64_t element_size) noexcept {
  std::uint64_t bytes = 0;
  if (__builtin_mul_overflow(count, element_size, &bytes)) return false;
  return bytes <= static_cast<std::uint64_t>(std::numeric_limits<std::ptrdiff_t>::max());
}

bool holdable(std::uint64_t count, std::uint64_t element_size) noexcept {
  if (!addressable(count, element_size)) return false;
  const std::uint64_t bytes = count * element_size;
  // Small requests need no look at the process's limits.
  if (bytes <= (std::uint64_t{1} << 20)) return true;
  return bytes <= available_memory_bytes();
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
