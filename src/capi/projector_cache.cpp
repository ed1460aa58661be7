/*
 * Answers a request for the projector of a model pair from a shared map, and lets one thread build
 * a missing one while other callers wait on that build's slot. A caller resolves both models and
 * takes the cached projector or a slot under two locks, then builds or waits with neither held.
 * finish_build removes the slot and publishes the result in one critical section, so no second
 * build can start between the two steps. The model registry is locked before the cache, and a
 * slot's mutex is not held together with either.
 */
#include "capi/projector_cache.hpp"

#include <condition_variable>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <unordered_map>
#include <utility>

namespace talvo::capi {
namespace {

// One build in flight; `done` set once, `projector` null when it failed.
struct PendingProjector {
  // Written under the cache's lock before another thread can reach the slot and not changed later,
  // so it is read without `mutex`.
  std::thread::id builder;
  std::mutex mutex;
  std::condition_variable finished;
  bool done = false;
  std::shared_ptr<const BasisProjector> projector;
};

// The builds in flight by key, guarded by the projector cache's lock.
using PendingMap = std::unordered_map<ProjectorKey, std::shared_ptr<PendingProjector>, ProjectorKeyHash>;
// Allocated once and not destroyed, so a build that ends during process exit still finds the map.
PendingMap& pending_builds() {
  static auto* pending = new PendingMap();
  return *pending;
}

// Ends a build: removes its slot, publishes a projector while both models
// are registered, and wakes the waiters. Does not throw.
void finish_build(const ProjectorKey& key, const std::shared_ptr<PendingProjector>& slot,
                  std::shared_ptr<const BasisProjector> projector) noexcept {
  Registry<RegisteredModel>& models = model_registry();
  ProjectorCache& cache = projector_cache();
  {
    std::shared_lock model_lock(models.mutex());
    std::unique_lock cache_lock(cache.mutex);
    PendingMap& pending = pending_builds();
    // The slot is compared as well as the key, so a build can remove only its own entry.
    if (const auto it = pending.find(key); it != pending.end() && it->second == slot) pending.erase(it);
    // Either model may have been released during the build, so both handles are looked up again.
    if (projector && models.find_locked(key.source) && models.find_locked(key.parent)) {
      cache.map.emplace(key, projector);
    }
  }
  {
    std::lock_guard lock(slot->mutex);
    slot->projector = std::move(projector);
    slot->done = true;
  }
  slot->finished.notify_all();
}

}  // namespace

std::shared_ptr<const BasisProjector> cached_projector_with(std::string_view source_handle,
                                                            std::string_view parent_handle, bool embedding,
                                                            const ProjectorBuild& build) {
  const ProjectorKey key{parse_handle(HandleKind::Model, source_handle),
                         parse_handle(HandleKind::Model, parent_handle), embedding};
  Registry<RegisteredModel>& models = model_registry();
  ProjectorCache& cache = projector_cache();
  for (;;) {
    std::shared_ptr<const RegisteredModel> source, parent;
    std::shared_ptr<PendingProjector> slot;
    bool building = false;
    {
      std::shared_lock model_lock(models.mutex());
      source = models.find_locked(key.source);
      if (!source) throw not_registered(HandleKind::Model, key.source, source_handle);
      parent = models.find_locked(key.parent);
      if (!parent) throw not_registered(HandleKind::Model, key.parent, parent_handle);
      std::unique_lock cache_lock(cache.mutex);
      if (const auto it = cache.map.find(key); it != cache.map.end()) return it->second;
      auto [it, inserted] = pending_builds().try_emplace(key);
      // try_emplace leaves a null pointer in a new entry; it is filled before the lock is
      // released, so other callers find a real slot.
      if (inserted) {
        it->second = std::make_shared<PendingProjector>();
        it->second->builder = std::this_thread::get_id();
        building = true;
      }
      slot = it->second;
    }
    if (!building) {
      // Waiting here would block the thread on itself, as it alone can set `done`.
      if (slot->builder == std::this_thread::get_id()) {
        throw TalvoError::internal_state("a basis projector was requested while this thread builds it");
      }
      std::unique_lock lock(slot->mutex);
      slot->finished.wait(lock, [&] { return slot->done; });
      if (slot->projector) return slot->projector;
      continue;  // that build failed; this call builds (and reports) its own
    }
    std::shared_ptr<const BasisProjector> projector;
    try {
      projector = std::make_shared<const BasisProjector>(build(*source, *parent));
    } catch (...) {
      // A failed build must end its slot too, or its waiters would sleep forever.
      finish_build(key, slot, nullptr);
      throw;
    }
    finish_build(key, slot, projector);
    return projector;
  }
}

}  // namespace talvo::capi
