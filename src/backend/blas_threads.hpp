#pragma once

// The engine links OpenBLAS's single-threaded build, which starts no thread.
// A host that loaded a threaded build first (a host's numpy, for one) shares
// it with the engine, with one process-wide thread count: every BLAS/LAPACK
// region of the backend then runs single-threaded for its duration and puts
// the host's setting back afterwards (except under an address-space limit,
// where the count stays at one), so dense results do not depend on the
// host's setting.
//
// OpenBLAS also gives each concurrent caller of its level-3 routines (and of
// level-2 ones on longer vectors) a workspace of its own, mapped on first
// use and kept for the life of the process; when that mapping fails (under
// an address-space limit) the library retries it forever. So a region first
// makes sure that a mapped workspace waits for it: the first one is mapped
// when the engine is loaded (under an address-space limit only where the
// room at load gives it, core/load_mappings, and never later while the
// limit holds); one for a further concurrent caller is mapped through the
// library when the address space has room for it. When none can be had the
// region refuses instead of calling into the library.

#include <cstdint>
#include <new>
#include <utility>

#include "core/load_mappings.hpp"

namespace talvo::backend {

// Bytes of the workspace the library maps for a caller (its buffer size on
// 64-bit builds).
inline constexpr std::uint64_t kBlasWorkspaceBytes = kDenseWorkspaceBytes;

// The bytes of address space that a BLAS region would still map before it
// runs: nothing once a workspace for one more caller is mapped, nor where
// none will be (under the address-space limit the engine was loaded with).
std::uint64_t blas_workspace_to_map() noexcept;

// While any instance is alive, OpenBLAS runs each call on its calling
// thread. With the single-threaded build, whose buffers take no lock of
// their own, regions on different threads take turns (one process-wide
// lock, which a thread may take again in a nested region); a region must
// hold library calls only. Instances may overlap on several threads: the first one lowers the
// thread count to one and the last one restores the count it found, unless
// the count is no longer one (the host set its own meanwhile, which stays)
// or the process has an address-space limit.
class SingleThreadedBlas {
 public:
  // Throws UnsupportedBackend naming the workspace's bytes when no
  // workspace can be mapped for this region.
  SingleThreadedBlas();
  // Does not throw: `workspace()` tells whether the region may call a
  // routine that needs the workspace. Without `map`, a workspace that is
  // not mapped yet stays so (the region's routine can do without one).
  explicit SingleThreadedBlas(std::nothrow_t, bool map = true) noexcept;
  ~SingleThreadedBlas();
  SingleThreadedBlas(const SingleThreadedBlas&) = delete;
  SingleThreadedBlas& operator=(const SingleThreadedBlas&) = delete;

  bool workspace() const noexcept { return workspace_; }

 private:
  bool workspace_ = false;
  // Whether the region holds the single-threaded build's lock.
  bool serialised_ = false;
};

// Runs `call` (a BLAS/LAPACK call) single-threaded and returns its result;
// throws as SingleThreadedBlas() does.
template <typename Call>
decltype(auto) single_threaded_blas(Call&& call) {
  const SingleThreadedBlas scope;
  return std::forward<Call>(call)();
}

}  // namespace talvo::backend
