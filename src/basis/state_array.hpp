#pragma once

#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <optional>
#include <vector>

#include "basis/packed_state.hpp"

namespace talvo {

// Allocator for the large contiguous arrays of a basis: blocks of 2 MiB and
// more are aligned for transparent huge pages (far fewer page faults when a
// list of tens of millions of states is first written), and elements are
// default-initialised so that sizing an array does not write it twice.
template <typename T>
struct BulkAllocator {
  using value_type = T;
  BulkAllocator() = default;
  template <typename U>
  BulkAllocator(const BulkAllocator<U>&) noexcept {}

  T* allocate(std::size_t n) {
    constexpr std::size_t kHuge = std::size_t{1} << 21;
    std::size_t bytes;
    if (__builtin_mul_overflow(n, sizeof(T), &bytes)) throw std::bad_alloc();
    if (bytes >= kHuge) {
      const std::size_t rounded = (bytes + kHuge - 1) & ~(kHuge - 1);
      void* p = std::aligned_alloc(kHuge, rounded);
      if (p == nullptr) throw std::bad_alloc();
      madvise(p, rounded, MADV_HUGEPAGE);
      return static_cast<T*>(p);
    }
    void* p = std::malloc(bytes == 0 ? 1 : bytes);
    if (p == nullptr) throw std::bad_alloc();
    return static_cast<T*>(p);
  }
  void deallocate(T* p, std::size_t) noexcept { std::free(p); }

  template <typename U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <typename U, typename... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
  friend bool operator==(const BulkAllocator&, const BulkAllocator&) { return true; }
};

template <typename T>
using BulkVector = std::vector<T, BulkAllocator<T>>;

// Position of a value in an ascending sequence, or absent.
template <typename Sequence, typename T>
std::optional<std::uint64_t> sorted_position(const Sequence& values, const T& value) noexcept {
  auto it = std::lower_bound(values.begin(), values.end(), value);
  if (it == values.end() || !(*it == value)) return std::nullopt;
  return static_cast<std::uint64_t>(it - values.begin());
}

// An ascending list of packed states, held in 64 bits per state when every
// state fits and in 128 bits otherwise.
class StateArray {
 public:
  StateArray() = default;
  explicit StateArray(BulkVector<std::uint64_t> narrow) : narrow_(std::move(narrow)), is_narrow_(true) {}
  explicit StateArray(BulkVector<PackedState> wide) : wide_(std::move(wide)), is_narrow_(false) {}
  explicit StateArray(const std::vector<PackedState>& states, bool narrow) : is_narrow_(narrow) {
    if (narrow)
      narrow_.assign(states.begin(), states.end());
    else
      wide_.assign(states.begin(), states.end());
  }

  std::uint64_t size() const noexcept { return is_narrow_ ? narrow_.size() : wide_.size(); }
  bool empty() const noexcept { return size() == 0; }
  PackedState operator[](std::uint64_t i) const noexcept { return is_narrow_ ? narrow_[i] : wide_[i]; }

  // Position of a state, or absent.
  std::optional<std::uint64_t> find(PackedState state) const noexcept {
    if (is_narrow_) {
      if ((state >> 64) != 0) return std::nullopt;
      return sorted_position(narrow_, static_cast<std::uint64_t>(state));
    }
    return sorted_position(wide_, state);
  }

  template <typename F>
  void for_each(F&& f) const {
    if (is_narrow_)
      for (std::uint64_t s : narrow_) f(static_cast<PackedState>(s));
    else
      for (PackedState s : wide_) f(s);
  }

 private:
  BulkVector<std::uint64_t> narrow_;
  BulkVector<PackedState> wide_;
  bool is_narrow_ = true;
};

}  // namespace talvo
