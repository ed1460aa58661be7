#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <vector>

#include "basis/packed_state.hpp"
#include "core/bulk_allocator.hpp"

namespace talvo {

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
