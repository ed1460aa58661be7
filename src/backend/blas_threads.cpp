#include "backend/blas_threads.hpp"

#include <cblas.h>
#include <dlfcn.h>
#include <sys/mman.h>

#include <mutex>
#include <string>

#include "core/checked_arithmetic.hpp"
#include "core/load_mappings.hpp"
#include "core/memory_limits.hpp"
#include "core/parallel.hpp"
#include "error/talvo_error.hpp"

namespace talvo::backend {
namespace {

using WorkspaceAlloc = void* (*)(int);
using WorkspaceFree = void (*)(void*);

struct Holders {
  std::mutex mutex;
  unsigned count = 0;
  // The host's thread count when the first holder arrived.
  int host_threads = 1;
  // Workspaces this library had mapped: at least `count` of them are free
  // or held by the regions alive.
  unsigned mapped = 0;
  // The library's workspace allocator, looked up once (absent from other
  // BLAS libraries, which then need nothing mapped here).
  WorkspaceAlloc alloc = nullptr;
  WorkspaceFree free = nullptr;
  bool looked_up = false;
};

Holders& holders() {
  static Holders instance;
  return instance;
}

// The single-threaded OpenBLAS build keeps its buffers without locks, so
// its callers take turns: a region of that build holds this lock for its
// duration (regions hold library calls only, and may nest on one thread).
// The threaded build locks its buffers itself, and its regions overlap.
std::recursive_mutex& serial_calls() {
  static std::recursive_mutex calls;
  return calls;
}

bool serial_build() noexcept {
  static const bool serial = openblas_get_parallel() == 0;
  return serial;
}

void look_up(Holders& h) {
  if (h.looked_up) return;
  h.looked_up = true;
  h.alloc = reinterpret_cast<WorkspaceAlloc>(::dlsym(RTLD_DEFAULT, "blas_memory_alloc"));
  h.free = reinterpret_cast<WorkspaceFree>(::dlsym(RTLD_DEFAULT, "blas_memory_free"));
  if (h.alloc == nullptr || h.free == nullptr) h.alloc = nullptr;
}

// With the lock held: whether no workspace is mapped and none will be while
// the address space stays limited (the room at load did not give one, and
// a call maps none: see core/load_mappings).
bool never_mapped(Holders& h) noexcept {
  look_up(h);
  return h.alloc != nullptr && h.mapped == 0 && address_space_limited();
}

// With the lock held: whether `wanted` workspaces are mapped, mapping one
// more through the library when the address space has room for it (the
// first one under an address-space limit only at load). The room is tried
// with a mapping of the same size first, which fails at once where the
// library's own would be retried without end.
bool secure_workspaces(Holders& h, unsigned wanted, bool at_load = false) noexcept {
  look_up(h);
  if (h.alloc == nullptr) return true;
  if (!at_load && never_mapped(h)) return false;
  while (h.mapped < wanted) {
    void* probe = ::mmap(nullptr, kBlasWorkspaceBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
                         -1, 0);
    if (probe == MAP_FAILED) return false;
    ::munmap(probe, kBlasWorkspaceBytes);
    // The library hands out a free mapped workspace when it has one and
    // maps a new one otherwise; either way one more is mapped for us.
    void* workspace = h.alloc(0);
    h.free(workspace);
    ++h.mapped;
  }
  return true;
}

// The library's workspace is mapped when the engine is loaded, after the
// workers and where the room at load gives it (core/load_mappings): a call
// then never maps it, so identical calls meet the same room and no plan
// counts it. Under an address-space limit that did not give it, no call
// maps it: the regions that need it refuse, the others take their fallback.
// Then the room the steps not taken would hold is kept back.
[[maybe_unused]] const bool workspace_mapped_at_load = [] {
  (void)pool_workers();
  Holders& h = holders();
  const std::lock_guard lock(h.mutex);
  look_up(h);
  const LoadMappings load = plan_load_mappings(room_at_load(), h.alloc != nullptr ? kBlasWorkspaceBytes : 0);
  const bool mapped = load.dense_workspace && secure_workspaces(h, 1, true);
  keep_back_room(load.kept_back);
  return mapped;
}();

// Releases the serial build's lock last, when a region ends.
struct Unlock {
  bool held;
  ~Unlock() {
    if (held) serial_calls().unlock();
  }
};

}  // namespace

std::uint64_t blas_workspace_to_map() noexcept {
  Holders& h = holders();
  const std::lock_guard lock(h.mutex);
  look_up(h);
  return h.alloc == nullptr || h.mapped > h.count || never_mapped(h) ? 0 : kBlasWorkspaceBytes;
}

SingleThreadedBlas::SingleThreadedBlas(std::nothrow_t, bool map) noexcept {
  if (serial_build()) {
    serial_calls().lock();
    serialised_ = true;
  }
  Holders& h = holders();
  const std::lock_guard lock(h.mutex);
  if (map) {
    workspace_ = secure_workspaces(h, h.count + 1);
  } else {
    look_up(h);
    workspace_ = h.alloc == nullptr || h.mapped > h.count;
  }
  if (h.count++ == 0) {
    h.host_threads = openblas_get_num_threads();
    if (h.host_threads != 1) openblas_set_num_threads(1);
  }
}

SingleThreadedBlas::SingleThreadedBlas() : SingleThreadedBlas(std::nothrow) {
  // The region counts as alive here, so the destructor runs on the throw.
  if (workspace_) return;
  bool at_load;
  {
    Holders& h = holders();
    const std::lock_guard lock(h.mutex);
    at_load = never_mapped(h);
  }
  if (at_load) {
    // The limit that leaves the room: what the process had mapped when the
    // engine was loaded (its own libraries included, which a host cannot
    // know beforehand) plus that room and a margin, named as a job script
    // sets it.
    const RoomAtLoad& at = room_at_load();
    const std::uint64_t mapped = at.mapped;
    const std::uint64_t limit = saturating_add(saturating_add(mapped, kWorkspaceRoomAtLoad),
                                               advice_margin(kWorkspaceRoomAtLoad));
    const std::uint64_t kib = limit / 1024 + (limit % 1024 != 0);
    throw TalvoError::unsupported_backend(
        "the dense linear-algebra library's workspace of " + std::to_string(kBlasWorkspaceBytes) +
        " bytes was not mapped when the engine was loaded: the address-space limit then left " +
        std::to_string(at.room) + " bytes, and the workspace is mapped from " +
        std::to_string(kWorkspaceRoomAtLoad) + "; the process had " + std::to_string(mapped) +
        " bytes mapped at load, so set the address-space limit to at least " + std::to_string(limit) +
        " bytes (ulimit -v " + std::to_string(kib) + ") before the engine is loaded");
  }
  throw TalvoError::unsupported_backend(
      "the dense linear-algebra library's workspace of " + std::to_string(kBlasWorkspaceBytes) +
      " bytes cannot be mapped, more than the " + std::to_string(available_memory_bytes()) +
      " bytes this process may still allocate; raise the address-space limit by at least " +
      std::to_string(saturating_add(kBlasWorkspaceBytes, advice_margin(kBlasWorkspaceBytes))) + " bytes");
}

SingleThreadedBlas::~SingleThreadedBlas() {
  const Unlock unlock{serialised_};
  Holders& h = holders();
  const std::lock_guard lock(h.mutex);
  // Under an address-space limit the count stays at one: a thread raised
  // again maps its own workspace at its first job, and the library retries
  // a mapping that fails without end.
  if (--h.count == 0 && h.host_threads != 1 && openblas_get_num_threads() == 1 && !address_space_limited()) {
    openblas_set_num_threads(h.host_threads);
  }
}

}  // namespace talvo::backend
