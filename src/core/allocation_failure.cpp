#include "core/allocation_failure.hpp"

#include <cstdlib>
#include <new>

#include "core/memory_limits.hpp"

namespace talvo {
namespace {

[[gnu::tls_model("initial-exec")]] thread_local bool failed = false;
[[gnu::tls_model("initial-exec")]] thread_local bool measuring = false;
[[gnu::tls_model("initial-exec")]] thread_local FailedAllocation last{0, 0};

}  // namespace

void throw_failed_allocation(std::size_t bytes) {
  // Measuring may allocate a little itself; a failure inside it keeps the
  // outer one's record.
  if (!measuring) {
    measuring = true;
    last = FailedAllocation{bytes, available_memory_bytes()};
    failed = true;
    measuring = false;
  }
  throw std::bad_alloc();
}

namespace {

void* allocate(std::size_t bytes) {
  if (bytes == 0) bytes = 1;
  for (;;) {
    if (void* p = std::malloc(bytes)) return p;
    const std::new_handler handler = std::get_new_handler();
    if (handler == nullptr) throw_failed_allocation(bytes);
    handler();
  }
}

void* allocate_aligned(std::size_t bytes, std::align_val_t alignment) {
  const auto align = static_cast<std::size_t>(alignment);
  if (bytes == 0) bytes = 1;
  // aligned_alloc wants a multiple of the alignment.
  const std::size_t rounded = (bytes + align - 1) / align * align;
  if (rounded < bytes) throw_failed_allocation(bytes);
  for (;;) {
    if (void* p = std::aligned_alloc(align, rounded)) return p;
    const std::new_handler handler = std::get_new_handler();
    if (handler == nullptr) throw_failed_allocation(bytes);
    handler();
  }
}

}  // namespace

std::optional<FailedAllocation> last_failed_allocation() noexcept {
  if (!failed) return std::nullopt;
  return last;
}

void forget_failed_allocation() noexcept { failed = false; }

void record_failed_allocation(FailedAllocation failure) noexcept {
  last = failure;
  failed = true;
}

}  // namespace talvo

// The engine's allocation functions: the C library's malloc, as the C++
// runtime's own, with the failed size recorded. They are weak, so that a
// program linking the engine statically keeps allocation functions of its
// own (a benchmark's counting ones, say).
#define TALVO_ALLOCATION [[gnu::weak]]
TALVO_ALLOCATION void* operator new(std::size_t bytes) { return talvo::allocate(bytes); }
TALVO_ALLOCATION void* operator new[](std::size_t bytes) { return talvo::allocate(bytes); }
TALVO_ALLOCATION void* operator new(std::size_t bytes, std::align_val_t alignment) {
  return talvo::allocate_aligned(bytes, alignment);
}
TALVO_ALLOCATION void* operator new[](std::size_t bytes, std::align_val_t alignment) {
  return talvo::allocate_aligned(bytes, alignment);
}
// The nothrow forms too, so that every block of the engine comes from and
// goes back to the same allocator (a sanitizer's runtime otherwise serves
// them with its own, which these deletes do not match).
TALVO_ALLOCATION void* operator new(std::size_t bytes, const std::nothrow_t&) noexcept {
  try {
    return talvo::allocate(bytes);
  } catch (...) {
    return nullptr;
  }
}
TALVO_ALLOCATION void* operator new[](std::size_t bytes, const std::nothrow_t&) noexcept {
  try {
    return talvo::allocate(bytes);
  } catch (...) {
    return nullptr;
  }
}
TALVO_ALLOCATION void* operator new(std::size_t bytes, std::align_val_t alignment, const std::nothrow_t&) noexcept {
  try {
    return talvo::allocate_aligned(bytes, alignment);
  } catch (...) {
    return nullptr;
  }
}
TALVO_ALLOCATION void* operator new[](std::size_t bytes, std::align_val_t alignment,
                                      const std::nothrow_t&) noexcept {
  try {
    return talvo::allocate_aligned(bytes, alignment);
  } catch (...) {
    return nullptr;
  }
}
TALVO_ALLOCATION void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
TALVO_ALLOCATION void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
TALVO_ALLOCATION void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
TALVO_ALLOCATION void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept {
  std::free(p);
}
TALVO_ALLOCATION void operator delete(void* p) noexcept { std::free(p); }
TALVO_ALLOCATION void operator delete[](void* p) noexcept { std::free(p); }
TALVO_ALLOCATION void operator delete(void* p, std::size_t) noexcept { std::free(p); }
TALVO_ALLOCATION void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
TALVO_ALLOCATION void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
TALVO_ALLOCATION void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
TALVO_ALLOCATION void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
TALVO_ALLOCATION void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
