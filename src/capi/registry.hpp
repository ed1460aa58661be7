#pragma once

// Process-wide registries of the objects that outlive one call, under
// handles the host receives as text: models and basis plans as decimal
// numbers, Lanczos decompositions, prepared exponential actions and user
// bases as "lanczos:<n>", "expm:<n>" and "user:<n>". Numbers come from one
// atomic counter per registry, start at 1 and are never reused. Values are
// immutable and shared: a lookup hands out a new reference, so a value
// released meanwhile lives on for the calls that hold it.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "error/talvo_error.hpp"

namespace talvo {
class BasisProjector;
}  // namespace talvo
namespace talvo::solve {
struct LanczosRitzDecomposition;
}  // namespace talvo::solve

namespace talvo::capi {

// Completed by the commands that create them.
struct RegisteredModel;
struct RegisteredUserBasis;
struct RegisteredBasisPlan;
struct PreparedExpmAction;

enum class HandleKind : std::uint8_t { Model, Lanczos, Expm, BasisPlan, UserBasis };

// The wording of one registry's handles.
struct HandleTexts {
  // "model", "Lanczos", "exponential-action", "basis-plan", "user-basis".
  std::string_view name;
  // Empty for the decimal handles.
  std::string_view prefix;
};
const HandleTexts& handle_texts(HandleKind kind) noexcept;

// The number a handle text names; InvalidOptions with the registry's texts
// when it is malformed or 0. Decimal: digits of a value of at most
// 2^64 - 1, without a sign or leading zeros (another spelling of a number
// is refused as not registered); the prefixed forms put their prefix in
// front.
std::uint64_t parse_handle(HandleKind kind, std::string_view text);

// The handle text the engine writes for a number.
std::string handle_text(HandleKind kind, std::uint64_t number);

// The not-registered error of a lookup or release: models and basis plans
// name the number, Lanczos and exponential actions the request's text, user
// bases its quoted form.
TalvoError not_registered(HandleKind kind, std::uint64_t number, std::string_view request_text);

// One registry: a handle counter and a reader-writer-locked map.
template <class T>
class Registry {
 public:
  using Value = std::shared_ptr<const T>;

  explicit Registry(HandleKind kind, std::uint64_t first = 1) : kind_(kind), next_(first) {}
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  HandleKind kind() const noexcept { return kind_; }

  // Consumes the next handle number; refused once the counter reaches
  // 2^64 - 1.
  std::uint64_t allocate() {
    std::uint64_t current = next_.load(std::memory_order_relaxed);
    for (;;) {
      if (current == UINT64_MAX) {
        throw TalvoError::invalid_options(std::string(handle_texts(kind_).name) +
                                          " handle space is exhausted");
      }
      if (next_.compare_exchange_weak(current, current + 1, std::memory_order_relaxed)) return current;
    }
  }

  // Registers a value under a fresh number and answers the number.
  std::uint64_t insert(Value value) {
    const std::uint64_t number = allocate();
    Value older;
    {
      std::unique_lock lock(mutex_);
      auto [it, inserted] = map_.try_emplace(number, std::move(value));
      if (!inserted) {
        older = std::exchange(it->second, std::move(value));
      }
    }
    if (older) {
      throw TalvoError::invalid_options(std::string(handle_texts(kind_).name) + " handle " +
                                        std::to_string(number) + " is already registered");
    }
    return number;
  }

  // The value under a number, or null.
  Value find(std::uint64_t number) const {
    std::shared_lock lock(mutex_);
    const auto it = map_.find(number);
    return it == map_.end() ? nullptr : it->second;
  }

  // Parses a handle text and looks it up; InvalidOptions when it is absent.
  Value lookup(std::string_view text) const {
    const std::uint64_t number = parse_handle(kind_, text);
    Value value = find(number);
    if (!value) throw not_registered(kind_, number, text);
    return value;
  }

  // Removes a number and hands the value out, so that the caller drops it
  // after every lock is released; null when nothing was registered.
  Value remove(std::uint64_t number) {
    std::unique_lock lock(mutex_);
    return remove_locked(number);
  }

  // For callers that hold the lock across further steps.
  std::shared_mutex& mutex() const noexcept { return mutex_; }
  Value find_locked(std::uint64_t number) const {
    const auto it = map_.find(number);
    return it == map_.end() ? nullptr : it->second;
  }
  Value remove_locked(std::uint64_t number) {
    const auto it = map_.find(number);
    if (it == map_.end()) return nullptr;
    Value value = std::move(it->second);
    map_.erase(it);
    return value;
  }

 private:
  HandleKind kind_;
  std::atomic<std::uint64_t> next_;
  mutable std::shared_mutex mutex_;
  std::unordered_map<std::uint64_t, Value> map_;
};

// Projectors between two registered models, built on first use.
struct ProjectorKey {
  std::uint64_t source = 0;
  std::uint64_t parent = 0;
  bool embedding = false;
  bool operator==(const ProjectorKey&) const = default;
};
struct ProjectorKeyHash {
  std::size_t operator()(const ProjectorKey& key) const noexcept;
};
struct ProjectorCache {
  mutable std::shared_mutex mutex;
  std::unordered_map<ProjectorKey, std::shared_ptr<const BasisProjector>, ProjectorKeyHash> map;

  // Removes every entry naming `model` as source or parent and hands the
  // projectors out; the caller holds the writer lock.
  std::vector<std::shared_ptr<const BasisProjector>> purge_locked(std::uint64_t model);
};

// The six process-wide registries: created on first use and never
// destroyed, so no destructor runs while a host thread may still call in.
Registry<RegisteredModel>& model_registry();
Registry<solve::LanczosRitzDecomposition>& lanczos_registry();
Registry<PreparedExpmAction>& expm_registry();
Registry<RegisteredBasisPlan>& basis_plan_registry();
Registry<RegisteredUserBasis>& user_basis_registry();
ProjectorCache& projector_cache();

// Releases a model and the cached projectors that name it; answers the
// released number. The removed values are dropped after both locks are
// released, so freeing them stalls no lookup.
std::uint64_t release_model(std::string_view text);

}  // namespace talvo::capi
