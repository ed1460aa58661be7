/*
 * Holds the per-thread build flag and the check that turns a cache request made during a marked
 * build into an exception.
 */
#include "interop/operator_cache.hpp"

#include "error/talvo_error.hpp"

namespace talvo {

// Each thread starts unmarked; the attribute repeats the declaration's.
[[gnu::tls_model("initial-exec")]] thread_local bool CacheBuildMarker::active_ = false;

void CacheBuildMarker::require_unmarked() {
  if (active_)
    throw TalvoError::unsupported_backend(
        "model operator caches cannot be used from a callback during an operator build; a callback that "
        "runs while an operator is built may not reach the operator of a model on a user basis (whose build "
        "runs callbacks too, as the model being built does): make such calls after the build has returned");
}

}  // namespace talvo
