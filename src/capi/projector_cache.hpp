#pragma once

// Basis projectors between pairs of registered models, built once per
// (source, parent, embedding) and kept until either model is released.
//
// A missing projector is built with no registry lock held: the lookup finds
// the two models and either the cached projector or an in-flight build of
// the key (inserting one when there is none) under the model registry's
// reader lock and the cache's writer lock, then unlocks. The thread that
// inserted the build runs it on the models it holds by reference and
// publishes the result only if both handles are still registered (else the
// projector answers this call uncached). Other callers of the key wait for
// that build without holding a lock; the building thread itself, reached
// again from a callback during its build, is refused. A failed build caches
// nothing and its waiters try again.

#include <functional>
#include <memory>
#include <string_view>

#include "capi/registry.hpp"
#include "operator/basis_projector.hpp"

namespace talvo::capi {

// Builds the projector of (source, parent); failures are the command's.
using ProjectorBuild =
    std::function<BasisProjector(const RegisteredModel& source, const RegisteredModel& parent)>;

// The cached projector of a pair, built by `build` on a miss. Errors in
// order: the source handle's text, the parent's, the source not registered,
// the parent not registered, then the build's.
std::shared_ptr<const BasisProjector> cached_projector_with(std::string_view source_handle,
                                                            std::string_view parent_handle, bool embedding,
                                                            const ProjectorBuild& build);

// The same with the projector rules of the model variants.
std::shared_ptr<const BasisProjector> cached_projector(std::string_view source_handle,
                                                       std::string_view parent_handle, bool embedding);

}  // namespace talvo::capi
