#include "core/thread_resources.hpp"

#include <link.h>

#include <cstdlib>

#include "core/memory_limits.hpp"

// The C library's entry point that returns (allocating on first use) the
// calling thread's block of a module's thread-local variables.
extern "C" void* __tls_get_addr(void*);

namespace talvo {
namespace {

// A module's thread-local block, as __tls_get_addr takes it.
struct TlsIndex {
  unsigned long module;
  unsigned long offset;
};

constexpr int kMaxModules = 256;
// What the allocator adds to each block, and the thread's module table.
constexpr std::uint64_t kBlockOverhead = 64;
constexpr std::uint64_t kTableBytes = 4096;

struct Unclaimed {
  unsigned long modules[kMaxModules];
  int count = 0;
  std::uint64_t bytes = 0;
};

int visit(dl_phdr_info* info, std::size_t, void* data) {
  auto& unclaimed = *static_cast<Unclaimed*>(data);
  if (info->dlpi_tls_modid == 0 || info->dlpi_tls_data != nullptr || unclaimed.count == kMaxModules) return 0;
  for (int h = 0; h < info->dlpi_phnum; ++h) {
    if (info->dlpi_phdr[h].p_type != PT_TLS) continue;
    unclaimed.bytes += info->dlpi_phdr[h].p_memsz + info->dlpi_phdr[h].p_align + kBlockOverhead;
  }
  unclaimed.modules[unclaimed.count++] = info->dlpi_tls_modid;
  return 0;
}

Unclaimed unclaimed_blocks() noexcept {
  Unclaimed unclaimed;
  dl_iterate_phdr(&visit, &unclaimed);
  if (unclaimed.count > 0) unclaimed.bytes += kTableBytes;
  return unclaimed;
}

[[gnu::tls_model("initial-exec")]] thread_local bool claimed = false;

}  // namespace

std::uint64_t unclaimed_thread_storage_bytes() noexcept {
  if (claimed) return 0;
  return unclaimed_blocks().bytes;
}

bool claim_thread_resources() noexcept {
  if (claimed) return true;
  Unclaimed unclaimed = unclaimed_blocks();
  if (unclaimed.bytes > 0 && unclaimed.bytes > available_memory_bytes()) return false;
  // The blocks are taken outside the walk, which holds the loader's lock.
  for (int m = 0; m < unclaimed.count; ++m) {
    TlsIndex index{unclaimed.modules[m], 0};
    __tls_get_addr(&index);
  }
  // The first allocation of a thread attaches it to a malloc arena.
  std::free(std::malloc(1));
  claimed = true;
  return true;
}

}  // namespace talvo
