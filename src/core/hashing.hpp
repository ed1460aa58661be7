#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <unordered_map>
#include <vector>

namespace talvo {

// 2^64 / golden ratio, the usual seed and increment of hash combining.
inline constexpr std::uint64_t kHashIncrement = 0x9e3779b97f4a7c15ull;

// A bijective 64-bit finaliser that spreads every input bit over the word.
inline std::uint64_t hash_mix(std::uint64_t x) noexcept {
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdull;
  x ^= x >> 33;
  x *= 0xc4ceb9fe1a85ec53ull;
  x ^= x >> 33;
  return x;
}

// Hash of a 128-bit value (a packed state).
inline std::uint64_t hash_u128(unsigned __int128 value) noexcept {
  return hash_mix(static_cast<std::uint64_t>(value) ^
                  hash_mix(static_cast<std::uint64_t>(value >> 64) + kHashIncrement));
}

// Hash of a sequence of words from a seed.
inline std::uint64_t hash_words(std::span<const std::uint64_t> words,
                                std::uint64_t seed = kHashIncrement) noexcept {
  std::uint64_t h = seed;
  for (std::uint64_t w : words) h = hash_mix(h ^ w) + kHashIncrement;
  return h;
}

// Folds one more value into a running hash.
inline void hash_combine(std::size_t& h, std::uint64_t value) noexcept {
  h ^= value + kHashIncrement + (h << 6) + (h >> 2);
}

// Marks each of `count` entries that repeats an earlier one: entry i is
// hashed by hash(i), and entries of equal hashes are compared whole by
// equal(i, j). Expected work linear in the count.
template <typename Hash, typename Equal>
std::vector<bool> repeated_entries(std::size_t count, Hash&& hash, Equal&& equal) {
  std::vector<bool> repeated(count, false);
  if (count < 2) return repeated;
  // First copies by hash.
  std::unordered_multimap<std::uint64_t, std::size_t> seen;
  seen.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint64_t h = hash(i);
    const auto [begin, end] = seen.equal_range(h);
    for (auto it = begin; it != end && !repeated[i]; ++it) repeated[i] = equal(it->second, i);
    if (!repeated[i]) seen.emplace(h, i);
  }
  return repeated;
}

}  // namespace talvo
