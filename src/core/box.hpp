#pragma once

#include <memory>
#include <utility>

namespace talvo {

// An owned heap value with value semantics: copying a box copies what it
// holds. Lets a closed basis family hold itself (reversed views, composite
// bases) while staying a plain value. Never empty once constructed; a
// default box holds a default T.
template <typename T>
class Box {
 public:
  Box() : ptr_(std::make_unique<T>()) {}
  explicit Box(T value) : ptr_(std::make_unique<T>(std::move(value))) {}
  Box(const Box& other) : ptr_(std::make_unique<T>(*other.ptr_)) {}
  Box(Box&&) noexcept = default;
  Box& operator=(const Box& other) {
    if (this != &other) ptr_ = std::make_unique<T>(*other.ptr_);
    return *this;
  }
  Box& operator=(Box&&) noexcept = default;

  const T& operator*() const noexcept { return *ptr_; }
  const T* operator->() const noexcept { return ptr_.get(); }
  const T* get() const noexcept { return ptr_.get(); }
  // Moves the held value out; the box must not be used afterwards.
  T take() && { return std::move(*ptr_); }

  friend bool operator==(const Box& a, const Box& b) { return *a == *b; }

 private:
  std::unique_ptr<T> ptr_;
};

}  // namespace talvo
