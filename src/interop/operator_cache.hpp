#pragma once

#include <algorithm>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "operator/matrix_format.hpp"

namespace talvo {

// Marks the calling thread while a cache build runs host-reachable code. A
// callback that reaches, from inside such a build, the cache of a model whose
// build runs host code too would relock a held mutex (the model being built)
// or wait on a lock that another thread holds while its own callback waits
// for ours; the cache refuses instead. The cache of a model whose build runs
// no host code is safe to wait for (its holder waits on nothing) and answers.
class CacheBuildMarker {
 public:
  CacheBuildMarker() noexcept : previous_(active_) { active_ = true; }
  ~CacheBuildMarker() { active_ = previous_; }
  CacheBuildMarker(const CacheBuildMarker&) = delete;
  CacheBuildMarker& operator=(const CacheBuildMarker&) = delete;

  // UnsupportedBackend "model operator caches cannot be used from a
  // callback during an operator build; ..." while a marker is alive on this
  // thread.
  static void require_unmarked();

 private:
  [[gnu::tls_model("initial-exec")]] static thread_local bool active_;
  bool previous_;
};

// Shared immutable values keyed by storage format, each built at most once.
// The mutex is held for the whole lookup-or-build, so concurrent callers of
// one format wait for the first build and share its result; a failed build
// inserts nothing.
template <typename T>
class OperatorCache {
 public:
  // The cached value of `format`, else build() (returning a T or a
  // shared_ptr<const T>) inserted and returned. `build_runs_host_code`: the
  // build calls host callbacks, so a marked thread is refused.
  template <typename Build>
  std::shared_ptr<const T> get_or_build(MatrixFormat format, bool build_runs_host_code, Build&& build) {
    if (build_runs_host_code) CacheBuildMarker::require_unmarked();
    std::lock_guard lock(mutex_);
    if (auto it = values_.find(format); it != values_.end()) return it->second;
    std::shared_ptr<const T> value = to_shared(build());
    values_.emplace(format, value);
    return value;
  }

  // The cached value of `format`, or null when none is held.
  std::shared_ptr<const T> find(MatrixFormat format) const {
    std::lock_guard lock(mutex_);
    const auto it = values_.find(format);
    return it == values_.end() ? nullptr : it->second;
  }

  // The formats held, in format order.
  std::vector<MatrixFormat> formats() const {
    std::lock_guard lock(mutex_);
    std::vector<MatrixFormat> out;
    out.reserve(values_.size());
    for (const auto& entry : values_) out.push_back(entry.first);
    std::sort(out.begin(), out.end());
    return out;
  }

 private:
  static std::shared_ptr<const T> to_shared(std::shared_ptr<const T> value) { return value; }
  static std::shared_ptr<const T> to_shared(T value) { return std::make_shared<const T>(std::move(value)); }

  mutable std::mutex mutex_;
  std::unordered_map<MatrixFormat, std::shared_ptr<const T>> values_;
};

}  // namespace talvo
