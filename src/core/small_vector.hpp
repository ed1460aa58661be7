#pragma once

#include <array>
#include <cstddef>
#include <initializer_list>
#include <utility>
#include <vector>

namespace talvo {

// A sequence that keeps its first N elements inline and moves to the heap only
// beyond that. Elements must be default-constructible and cheap to copy.
template <typename T, std::size_t N>
class SmallVector {
 public:
  SmallVector() = default;
  SmallVector(std::initializer_list<T> values) {
    for (const T& v : values) push_back(v);
  }
  // Copies and moves take the elements held, never the inline room past
  // them, which was never written.
  SmallVector(const SmallVector& other) : size_(other.size_), heap_(other.heap_) { copy_inline(other); }
  SmallVector(SmallVector&& other) noexcept : size_(other.size_), heap_(std::move(other.heap_)) {
    copy_inline(other);
    other.clear();
  }
  SmallVector& operator=(const SmallVector& other) {
    if (this == &other) return *this;
    size_ = other.size_;
    heap_ = other.heap_;
    copy_inline(other);
    return *this;
  }
  SmallVector& operator=(SmallVector&& other) noexcept {
    if (this == &other) return *this;
    size_ = other.size_;
    heap_ = std::move(other.heap_);
    copy_inline(other);
    other.clear();
    return *this;
  }
  ~SmallVector() = default;

  void push_back(const T& value) {
    if (size_ < N) {
      inline_[size_] = value;
    } else {
      if (size_ == N) heap_.assign(inline_.begin(), inline_.end());
      heap_.push_back(value);
    }
    ++size_;
  }
  void pop_back() {
    --size_;
    if (size_ >= N) {
      heap_.pop_back();
      if (size_ == N) {
        for (std::size_t i = 0; i < N; ++i) inline_[i] = heap_[i];
        heap_.clear();
      }
    }
  }
  void clear() {
    size_ = 0;
    heap_.clear();
  }

  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  T* data() noexcept { return size_ > N ? heap_.data() : inline_.data(); }
  const T* data() const noexcept { return size_ > N ? heap_.data() : inline_.data(); }
  T& operator[](std::size_t i) noexcept { return data()[i]; }
  const T& operator[](std::size_t i) const noexcept { return data()[i]; }
  T& back() noexcept { return data()[size_ - 1]; }
  T* begin() noexcept { return data(); }
  T* end() noexcept { return data() + size_; }
  const T* begin() const noexcept { return data(); }
  const T* end() const noexcept { return data() + size_; }

  friend bool operator==(const SmallVector& a, const SmallVector& b) {
    if (a.size_ != b.size_) return false;
    for (std::size_t i = 0; i < a.size_; ++i)
      if (!(a[i] == b[i])) return false;
    return true;
  }

 private:
  void copy_inline(const SmallVector& other) {
    if (other.size_ > N) return;
    for (std::size_t i = 0; i < other.size_; ++i) inline_[i] = other.inline_[i];
  }

  // Left uninitialised: only the first size_ elements are ever read, and
  // zeroing the inline room costs more than the short walks that use it.
  std::array<T, N> inline_;
  std::size_t size_ = 0;
  std::vector<T> heap_;
};

}  // namespace talvo
