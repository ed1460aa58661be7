#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>

#include "error/talvo_error.hpp"

namespace talvo {

// A fixed-width bit string of N 64-bit words, least significant word first:
// bit p is bit p % 64 of word p / 64. The lattice bases use N = 4, 16, 64
// and 256 (256 to 16,384 bits). A plain value, copied freely; the default
// value is zero.
template <std::size_t N>
struct WideState {
  static_assert(N > 0, "a wide state needs at least one word");
  static constexpr std::size_t kWords = N;
  static constexpr std::uint64_t kBits = 64 * static_cast<std::uint64_t>(N);

  std::array<std::uint64_t, N> words{};

  std::uint64_t& operator[](std::size_t i) noexcept { return words[i]; }
  const std::uint64_t& operator[](std::size_t i) const noexcept { return words[i]; }

  // Three-way comparison in numeric order: the first differing word from the
  // top decides.
  static std::strong_ordering cmp(const WideState& a, const WideState& b) noexcept {
    for (std::size_t i = N; i-- > 0;)
      if (a.words[i] != b.words[i])
        return a.words[i] < b.words[i] ? std::strong_ordering::less : std::strong_ordering::greater;
    return std::strong_ordering::equal;
  }
  friend std::strong_ordering operator<=>(const WideState& a, const WideState& b) noexcept {
    return cmp(a, b);
  }
  friend bool operator==(const WideState& a, const WideState& b) noexcept { return a.words == b.words; }

  // Bit access; a position at or beyond the storage width is SiteOutOfRange.
  bool test(std::uint64_t p) const {
    check(p);
    return test_unchecked(p);
  }
  void set(std::uint64_t p) {
    check(p);
    words[p >> 6] |= bit(p);
  }
  void clear(std::uint64_t p) {
    check(p);
    words[p >> 6] &= ~bit(p);
  }
  void flip(std::uint64_t p) {
    check(p);
    words[p >> 6] ^= bit(p);
  }
  // For callers that have already checked the position.
  bool test_unchecked(std::uint64_t p) const noexcept { return (words[p >> 6] & bit(p)) != 0; }

  bool is_zero() const noexcept {
    for (auto w : words)
      if (w != 0) return false;
    return true;
  }
  std::uint64_t popcount() const noexcept {
    std::uint64_t n = 0;
    for (auto w : words) n += static_cast<std::uint64_t>(__builtin_popcountll(w));
    return n;
  }
  // Position of the highest set bit plus one; 0 for the zero state.
  std::uint64_t bit_length() const noexcept {
    for (std::size_t i = N; i-- > 0;)
      if (words[i] != 0) return 64 * i + 64 - static_cast<std::uint64_t>(__builtin_clzll(words[i]));
    return 0;
  }

  // Shifts within the storage width; a shift by the width or more gives zero.
  WideState shifted_left(std::uint64_t s) const noexcept {
    WideState out;
    if (s >= kBits) return out;
    const std::size_t q = static_cast<std::size_t>(s >> 6);
    const unsigned r = static_cast<unsigned>(s & 63);
    for (std::size_t i = N; i-- > q;) {
      std::uint64_t w = words[i - q] << r;
      if (r > 0 && i - q >= 1) w |= words[i - q - 1] >> (64 - r);
      out.words[i] = w;
    }
    return out;
  }
  WideState shifted_right(std::uint64_t s) const noexcept {
    WideState out;
    if (s >= kBits) return out;
    const std::size_t q = static_cast<std::size_t>(s >> 6);
    const unsigned r = static_cast<unsigned>(s & 63);
    for (std::size_t i = 0; i + q < N; ++i) {
      std::uint64_t w = words[i + q] >> r;
      if (r > 0 && i + q + 1 < N) w |= words[i + q + 1] << (64 - r);
      out.words[i] = w;
    }
    return out;
  }

  friend WideState operator&(const WideState& a, const WideState& b) noexcept {
    WideState out;
    for (std::size_t i = 0; i < N; ++i) out.words[i] = a.words[i] & b.words[i];
    return out;
  }
  friend WideState operator|(const WideState& a, const WideState& b) noexcept {
    WideState out;
    for (std::size_t i = 0; i < N; ++i) out.words[i] = a.words[i] | b.words[i];
    return out;
  }
  friend WideState operator^(const WideState& a, const WideState& b) noexcept {
    WideState out;
    for (std::size_t i = 0; i < N; ++i) out.words[i] = a.words[i] ^ b.words[i];
    return out;
  }
  friend WideState operator~(const WideState& a) noexcept {
    WideState out;
    for (std::size_t i = 0; i < N; ++i) out.words[i] = ~a.words[i];
    return out;
  }

  // Keeps bits 0 .. width - 1 and clears the rest (width may exceed kBits).
  WideState masked(std::uint64_t width) const noexcept {
    WideState out = *this;
    if (width >= kBits) return out;
    const std::size_t full = static_cast<std::size_t>(width >> 6);
    const unsigned r = static_cast<unsigned>(width & 63);
    std::size_t i = full;
    if (r > 0) out.words[i++] &= (1ull << r) - 1;
    for (; i < N; ++i) out.words[i] = 0;
    return out;
  }

 private:
  static constexpr std::uint64_t bit(std::uint64_t p) noexcept { return 1ull << (p & 63); }
  static void check(std::uint64_t p) {
    if (p >= kBits) throw TalvoError::site_out_of_range(p, kBits);
  }
};

using WideState4 = WideState<4>;
using WideState16 = WideState<16>;
using WideState64 = WideState<64>;
using WideState256 = WideState<256>;

}  // namespace talvo
