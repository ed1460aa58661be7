#include "interop/operator_cache.hpp"

#include "error/talvo_error.hpp"

namespace talvo {

thread_local bool CacheBuildMarker::active_ = false;

void CacheBuildMarker::require_unmarked() {
  if (active_)
    throw TalvoError::internal_state(
        "model operator caches cannot be used from a callback during an operator build");
}

}  // namespace talvo
