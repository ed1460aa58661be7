#pragma once

#include <sys/mman.h>

#include <cstddef>
#include <cstdlib>
#include <new>
#include <utility>
#include <vector>

#include "core/allocation_failure.hpp"
#include "core/memory_limits.hpp"

namespace talvo {

// Allocator for large contiguous arrays: blocks of 2 MiB and more are aligned
// for transparent huge pages (far fewer page faults when a list of tens of
// millions of elements is first written) unless the address space is
// limited, and elements are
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
    if (__builtin_mul_overflow(n, sizeof(T), &bytes)) throw_failed_allocation(SIZE_MAX);
    // Under an address-space limit a block is mapped as asked: an aligned
    // one maps its alignment beside its rounded size (up to 4 MiB more),
    // which the limit counts and the plans do not.
    if (bytes >= kHuge && !address_space_limited()) {
      const std::size_t rounded = (bytes + kHuge - 1) & ~(kHuge - 1);
      void* p = std::aligned_alloc(kHuge, rounded);
      if (p == nullptr) throw_failed_allocation(rounded);
      madvise(p, rounded, MADV_HUGEPAGE);
      return static_cast<T*>(p);
    }
    void* p = std::malloc(bytes == 0 ? 1 : bytes);
    if (p == nullptr) throw_failed_allocation(bytes);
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

}  // namespace talvo
