#pragma once

namespace talvo {

// For the duration of a call under an address-space limit, keeps the C
// library's allocator from holding address space that the call freed:
// large blocks are mapped apart and unmapped when freed (the allocator
// otherwise raises its threshold after the first large free and keeps later
// blocks in heaps it rarely gives back), and the heaps' free tops are given
// back when the call starts and when it ends. So identical calls meet the
// same limit. Without a limit nothing changes.
class AllocatorUnderLimit {
 public:
  AllocatorUnderLimit() noexcept;
  ~AllocatorUnderLimit();
  AllocatorUnderLimit(const AllocatorUnderLimit&) = delete;
  AllocatorUnderLimit& operator=(const AllocatorUnderLimit&) = delete;

 private:
  bool limited_;
};

}  // namespace talvo
