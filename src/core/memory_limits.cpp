#include "core/memory_limits.hpp"
#include "core/address_space.hpp"

#include <fcntl.h>
#include <malloc.h>
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "core/checked_arithmetic.hpp"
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

// The number after `key` at the start of a line of `text` ("key value"),
// kUnlimited when there is none.
std::uint64_t keyed_number(const std::string& text, std::string_view key) {
  for (std::size_t at = 0; at < text.size();) {
    std::size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    const std::string_view line(text.data() + at, end - at);
    at = end + 1;
    if (line.size() <= key.size() || line.substr(0, key.size()) != key) continue;
    std::size_t digits = key.size();
    while (digits < line.size() && (line[digits] == ' ' || line[digits] == '\t')) ++digits;
    std::uint64_t value = 0;
    const auto [stop, error] = std::from_chars(line.data() + digits, line.data() + line.size(), value);
    if (error != std::errc() || stop == line.data() + digits) return kUnlimited;
    return value;
  }
  return kUnlimited;
}

std::uint64_t less(std::uint64_t limit, std::uint64_t held) noexcept {
  if (limit == kUnlimited) return kUnlimited;
  return limit > held ? limit - held : 0;
}

// The memory controller's files of a control group that has a limit.
struct MemoryGroup {
  std::string limit;
  std::string usage;
  std::string stat;
  // The key in `stat` of the inactive file cache, which the kernel
  // reclaims before it refuses memory.
  std::string_view inactive;
};

// This process's control groups with a memory limit (v2 memory.max or v1
// memory.limit_in_bytes): each group and every ancestor, since each one's
// limit binds. Inside a container the group's own folder is often mounted
// as the root, which the walk reaches last.
std::vector<MemoryGroup> memory_groups() {
  std::vector<MemoryGroup> out;
  for (const ControlGroup& group : own_control_groups()) {
    const bool unified = group.controllers.empty();
    if (!unified && ("," + group.controllers + ",").find(",memory,") == std::string::npos) continue;
    const std::string root = unified ? "/sys/fs/cgroup" : "/sys/fs/cgroup/memory";
    std::string path = group.path;
    for (;;) {
      const std::string folder = root + (path == "/" ? std::string() : path);
      MemoryGroup files{folder + (unified ? "/memory.max" : "/memory.limit_in_bytes"),
                        folder + (unified ? "/memory.current" : "/memory.usage_in_bytes"), folder + "/memory.stat",
                        unified ? "inactive_file " : "total_inactive_file "};
      if (!read_small_file(files.limit.c_str()).empty()) out.push_back(std::move(files));
      if (path.empty() || path == "/") break;
      const std::size_t slash = path.rfind('/');
      path = slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
    }
  }
  return out;
}

// What the control groups still give: the least of each group's limit
// less its usage (the inactive file cache not counted), kUnlimited when
// no group has a limit.
std::uint64_t control_group_headroom() {
  static const std::vector<MemoryGroup> groups = memory_groups();
  std::uint64_t headroom = kUnlimited;
  for (const MemoryGroup& group : groups) {
    const std::uint64_t limit = leading_number(read_small_file(group.limit.c_str()));
    if (limit == kUnlimited) continue;
    std::uint64_t used = leading_number(read_small_file(group.usage.c_str()));
    if (used == kUnlimited) used = 0;
    const std::uint64_t inactive = keyed_number(read_small_file(group.stat.c_str()), group.inactive);
    if (inactive != kUnlimited) used = used > inactive ? used - inactive : 0;
    headroom = std::min(headroom, less(limit, used));
  }
  return headroom;
}

// The kernel's estimate of the memory that new work can get without
// swapping (MemAvailable), kUnlimited when the kernel does not tell. A
// file named by TALVO_TEST_MEMINFO stands in for /proc/meminfo (the test
// suite's way to show a busy machine).
std::uint64_t kernel_available() {
  static const std::string path = [] {
    const char* fake = std::getenv("TALVO_TEST_MEMINFO");
    return std::string(fake != nullptr && *fake != '\0' ? fake : "/proc/meminfo");
  }();
  const std::uint64_t kib = keyed_number(read_small_file(path.c_str()), "MemAvailable:");
  std::uint64_t bytes = 0;
  if (kib == kUnlimited || __builtin_mul_overflow(kib, std::uint64_t{1024}, &bytes)) return kUnlimited;
  return bytes;
}

std::uint64_t resource_limit(int resource) noexcept {
  rlimit limit{};
  if (::getrlimit(resource, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return kUnlimited;
  return static_cast<std::uint64_t>(limit.rlim_cur);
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

namespace {

// Sizes of this process in bytes: total mapped, resident and data (zeros
// where the system cannot tell).
struct ProcessSizes {
  std::uint64_t mapped = 0, resident = 0, data = 0;
};

ProcessSizes process_sizes() noexcept {
  ProcessSizes sizes;
  char buffer[256];
  const int fd = ::open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return sizes;
  const ssize_t got = ::read(fd, buffer, sizeof buffer - 1);
  ::close(fd);
  if (got <= 0) return sizes;
  // In pages: total mapped, resident, ..., data.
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
  sizes.mapped = fields[0] * page_size;
  sizes.resident = fields[1] * page_size;
  sizes.data = fields[5] * page_size;
  return sizes;
}

}  // namespace

std::uint64_t mapped_bytes() noexcept { return process_sizes().mapped; }

std::uint64_t available_memory_bytes() noexcept {
  const auto [mapped, resident, data] = process_sizes();
  // What the machine and the control groups can give now: memory that
  // other processes hold is not free, however much is installed.
  std::uint64_t available = less(physical_memory_bytes(), resident);
  try {
    available = std::min({available, kernel_available(), control_group_headroom()});
  } catch (...) {}
  available = std::min(available, less(resource_limit(RLIMIT_AS), mapped));
  available = std::min(available, less(resource_limit(RLIMIT_DATA), data));
  return available;
}

bool address_space_limited() noexcept { return resource_limit(RLIMIT_AS) != kUnlimited; }

std::uint64_t advice_margin(std::uint64_t bytes) noexcept {
  return std::max(bytes / 32, std::uint64_t{1} << 20);
}

std::string room_lacking_advice(std::uint64_t bytes, std::uint64_t available) {
  const std::uint64_t lacking = bytes - std::min(bytes, available);
  const std::string n = std::to_string(lacking + std::min(advice_margin(bytes), UINT64_MAX - lacking));
  return address_space_limited() ? "raise the address-space limit by at least " + n + " bytes"
                                 : "free at least " + n + " bytes";
}

std::uint64_t advised_room(std::uint64_t available) noexcept {
  return less(available, advice_margin(available));
}

bool holdable_as_advised(std::uint64_t count, std::uint64_t element_size) noexcept {
  if (!addressable(count, element_size)) return false;
  return count * element_size <= advised_room(available_memory_bytes());
}

namespace {
[[gnu::tls_model("initial-exec")]] thread_local std::uint64_t spare = UINT64_MAX;
}  // namespace

void set_spare_room(std::uint64_t bytes) noexcept { spare = bytes; }
void reset_spare_room() noexcept { spare = UINT64_MAX; }
std::uint64_t spare_room() noexcept { return spare; }

std::uint64_t reserved_address_space(std::uint64_t bytes) noexcept {
  return resource_limit(RLIMIT_AS) == kUnlimited ? 0 : bytes;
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
