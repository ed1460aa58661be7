#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "basis/packed_state.hpp"
#include "basis/state_array.hpp"
#include "core/checked_arithmetic.hpp"

namespace talvo {

using SectorList = std::vector<std::uint64_t>;

// Checks a requested union of counts against the largest admissible count and
// returns it ascending without repeats.
SectorList canonical_particle_sectors(SectorList sectors, std::uint64_t maximum, std::string_view kind);

// binomial(n, k) saturating at the largest 64-bit value.
std::uint64_t binomial_saturating(std::uint64_t n, std::uint64_t k);

// Table of binomial(n, k) for n, k <= 128, saturating; rows of 129 entries.
const std::uint64_t* binomial_table();

// Position of a one-bit-per-site state among all states with the same number
// of set bits (colexicographic rank), saturating.
inline std::uint64_t combinatorial_rank(PackedState state) {
  const std::uint64_t* table = binomial_table();
  std::uint64_t rank = 0;
  std::uint64_t j = 1;
  auto low = static_cast<std::uint64_t>(state);
  auto high = static_cast<std::uint64_t>(state >> 64);
  while (low != 0) {
    unsigned p = static_cast<unsigned>(__builtin_ctzll(low));
    low &= low - 1;
    rank = saturating_add(rank, table[p * 129 + j++]);
  }
  while (high != 0) {
    unsigned p = 64 + static_cast<unsigned>(__builtin_ctzll(high));
    high &= high - 1;
    rank = saturating_add(rank, table[p * 129 + j++]);
  }
  return rank;
}

// Refuses a state list that cannot be held in memory, before anything is
// allocated for it; its text gives the count as a lower bound when
// `at_least` (or the count saturated).
// A list whose exact count the memory left alone refuses ends with the
// change that makes it fit: "; raise the address-space limit by at least N
// bytes" (room_lacking_advice).
void ensure_state_count_holdable(std::uint64_t count, std::uint64_t bytes_per_state, bool at_least = false);

// A refusal of ensure_state_count_holdable for lack of room alone, kept
// back: its text without advice and the bytes the list takes.
struct StateCountShortfall {
  std::string text;
  std::uint64_t bytes = 0;
};

// While alive on this thread, ensure_state_count_holdable keeps back its
// first refusal for lack of room (take_deferred_state_count_refusal) and
// returns instead of throwing: the caller only sizes a basis that a plan
// then counts in full, and the plan's refusal speaks first. Counts that no
// room holds are refused all the same.
class DeferStateCountRefusals {
 public:
  DeferStateCountRefusals() noexcept;
  ~DeferStateCountRefusals();
  DeferStateCountRefusals(const DeferStateCountRefusals&) = delete;
  DeferStateCountRefusals& operator=(const DeferStateCountRefusals&) = delete;

 private:
  bool previous_;
};

// The refusal kept back on this thread since the last call, if any.
std::optional<StateCountShortfall> take_deferred_state_count_refusal() noexcept;

// Refuses a symmetry sector of `sector` states whose build holds a table of
// the `parent` states of its particle sector, `bytes_per_parent` bytes each:
// UnsupportedBackend "a momentum sector of S states is too large to build:
// its build holds a table of the P states of its particle sector, B bytes,
// more than the A bytes this process may still allocate; ...".
[[noreturn]] void refuse_parent_table(unsigned __int128 sector, unsigned __int128 parent,
                                      std::uint64_t bytes_per_parent);

// Refuses a chain whose every one of d^sites states is its own index when
// 64-bit indices cannot number them all: UnsupportedBackend "a basis of
// 2^64 = 18446744073709551616 states cannot be indexed: ..." (the count in
// decimal up to 2^128).
void ensure_state_space_indexable(std::uint64_t d, std::uint64_t sites);

// The refusal above for a space of `count` states (its text as given).
[[noreturn]] void refuse_unindexable(const std::string& count);

// The exact sizes of the sectors that fixed_weight_sector_count and
// fixed_digit_sum_sector_count count below (their checks already made),
// where 128 bits hold them.
std::optional<unsigned __int128> fixed_weight_sector_count_128(std::uint64_t sites, bool restricted,
                                                               std::uint64_t count,
                                                               const std::optional<SectorList>& sectors);
std::optional<unsigned __int128> fixed_digit_sum_sector_count_128(std::uint64_t sites, std::uint64_t d,
                                                                  bool restricted, std::uint64_t total,
                                                                  const std::optional<SectorList>& sectors);

// How a refusal names a count past what 128 bits hold.
inline constexpr const char* kBeyond128Bits = "more than 2^128";

// Refuses a sector whose 64-bit count saturated: as a space that cannot be
// indexed, with `exact` where it is known and past 2^64 - 1, or as one of
// "more than 2^128" states where `exact` is absent (the counts above answer
// none only past 128 bits), else UnsupportedBackend "a basis of at least
// 18446744073709551615 states is too large to hold".
[[noreturn]] void refuse_saturated_count(std::optional<unsigned __int128> exact);

// Closed-form (saturating) sizes of the enumerations below; they perform the
// same argument checks and throw the same errors, without allocating.
std::uint64_t fixed_weight_count(std::uint64_t sites, bool restricted, std::uint64_t count);
std::uint64_t fixed_weight_sector_count(std::uint64_t sites, bool restricted, std::uint64_t count,
                                        const std::optional<SectorList>& sectors);
std::uint64_t fixed_digit_sum_count(std::uint64_t sites, std::uint64_t d, bool restricted,
                                    std::uint64_t total);
std::uint64_t fixed_digit_sum_sector_count(std::uint64_t sites, std::uint64_t d, bool restricted,
                                           std::uint64_t total, const std::optional<SectorList>& sectors);

// One bit per site: all states with `count` set bits when restricted, all
// 2^sites states otherwise; ascending.
std::vector<PackedState> fixed_weight_states(std::uint64_t sites, bool restricted, std::uint64_t count);
std::vector<PackedState> fixed_weight_sector_states(std::uint64_t sites, bool restricted, std::uint64_t count,
                                                    const std::optional<SectorList>& sectors);

// d digits per site (site 0 least significant): all states whose digit sum is
// `total` when restricted, all d^sites states otherwise; ascending.
std::vector<PackedState> fixed_digit_sum_states(std::uint64_t sites, std::uint64_t d, bool restricted,
                                                std::uint64_t total);
std::vector<PackedState> fixed_digit_sum_sector_states(std::uint64_t sites, std::uint64_t d, bool restricted,
                                                       std::uint64_t total,
                                                       const std::optional<SectorList>& sectors);

// Bytes a state of a chain of `sites` sites of d values takes in the compact
// lists below: 8 when every state of the chain (d^sites of them) fits in 64
// bits, else 16.
std::uint64_t compact_state_bytes(std::uint64_t sites, std::uint64_t d) noexcept;

// The same lists in the compact form that bases keep (64 bits per state when
// every state fits).
StateArray fixed_weight_sector_array(std::uint64_t sites, bool restricted, std::uint64_t count,
                                     const std::optional<SectorList>& sectors);
StateArray fixed_digit_sum_sector_array(std::uint64_t sites, std::uint64_t d, bool restricted,
                                        std::uint64_t total, const std::optional<SectorList>& sectors);

// The smallest state of the sector that fixed_weight_sector_count (d = 2)
// or fixed_digit_sum_sector_count counts: the smallest number it holds put
// on the lowest sites, each filled up to d - 1. The caller has made the
// counts' checks.
PackedState smallest_sector_state(std::uint64_t d, bool restricted, std::uint64_t count,
                                  const std::optional<SectorList>& sectors);

// d^exponent in 128 bits; absent on overflow (exponent capped at 2^32 - 1).
std::optional<PackedState> checked_power(std::uint64_t d, std::uint64_t exponent);

// d^0, ..., d^(sites - 1): the place value of every site of a mixed-radix
// state. The caller has checked that d^(sites - 1) fits in 128 bits.
std::vector<PackedState> digit_place_values(std::uint64_t d, std::uint64_t sites);

namespace sector_detail {

// Depth-first digit enumeration with an explicit stack: one frame per site.
template <typename Container>
void enumerate_digit_sum(std::uint64_t sites, std::uint64_t d, std::uint64_t total, Container& out) {
  struct Frame {
    std::uint64_t digit;      // next digit to try at this site
    std::uint64_t remaining;  // total still to place from this site on
    PackedState place;        // d^site
    PackedState partial;      // value of the digits below this site
  };
  std::vector<Frame> stack;
  stack.reserve(sites + 1);
  stack.push_back({0, total, 1, 0});
  while (!stack.empty()) {
    Frame& frame = stack.back();
    const std::uint64_t site = stack.size() - 1;
    if (site == sites) {
      if (frame.remaining == 0) out.push_back(static_cast<typename Container::value_type>(frame.partial));
      stack.pop_back();
      continue;
    }
    std::uint64_t later;
    const bool bounded = !__builtin_mul_overflow(d - 1, sites - site - 1, &later);
    bool descended = false;
    // Digits that leave more than the later sites can hold are skipped at
    // once, so the work does not grow with the total.
    if (bounded && frame.remaining > later && frame.digit < frame.remaining - later)
      frame.digit = frame.remaining - later;
    while (frame.digit < d) {
      const std::uint64_t k = frame.digit++;
      if (k > frame.remaining) {
        frame.digit = d;
        break;
      }
      Frame next{0, frame.remaining - k, frame.place * d, frame.partial + k * frame.place};
      stack.push_back(next);
      descended = true;
      break;
    }
    if (!descended) stack.pop_back();
  }
}

// Calls f(state) for every state of `sites` bits with `count` set bits
// (every state when not restricted), ascending, without a list.
template <typename F>
void for_each_fixed_weight(std::uint64_t sites, bool restricted, std::uint64_t count, F& f) {
  if (!restricted) {
    const PackedState all = static_cast<PackedState>(1) << sites;
    for (PackedState s = 0; s < all; ++s) f(s);
    return;
  }
  if (count == 0) {
    f(PackedState{0});
    return;
  }
  // Next larger value with the same number of set bits, up to the largest.
  if (sites <= 64) {
    std::uint64_t v = count == 64 ? ~0ull : (1ull << count) - 1;
    const std::uint64_t last = v << (sites - count);
    for (;;) {
      f(static_cast<PackedState>(v));
      if (v == last) return;
      const std::uint64_t t = v & (~v + 1);
      const std::uint64_t r = v + t;
      v = r | (((v ^ r) >> 2) >> __builtin_ctzll(t));
    }
  }
  PackedState v = count == 128 ? ~static_cast<PackedState>(0) : (static_cast<PackedState>(1) << count) - 1;
  const PackedState last = v << (sites - count);
  for (;;) {
    f(v);
    if (v == last) return;
    const PackedState t = v & (~v + 1);
    const PackedState r = v + t;
    v = r | (((v ^ r) >> 2) >> ctz128(t));
  }
}

// Forwards enumerated states to a callable.
template <typename F>
struct StateSink {
  using value_type = PackedState;
  F& f;
  void push_back(PackedState s) { f(s); }
};

}  // namespace sector_detail

// Calls f(state) once for every state of the sector that
// fixed_weight_sector_count (d = 2, one bit a site) or
// fixed_digit_sum_sector_count (d digits a site) counts, without listing
// them: the argument checks of those counts are made first. Ascending for
// one-bit sites without a union of counts; in an unspecified order
// otherwise.
template <typename F>
void for_each_sector_state(std::uint64_t sites, std::uint64_t d, bool restricted, std::uint64_t count,
                           const std::optional<SectorList>& sectors, F&& f) {
  if (d == 2) {
    fixed_weight_sector_count(sites, restricted, count, sectors);
    if (!sectors) {
      sector_detail::for_each_fixed_weight(sites, restricted, count, f);
      return;
    }
    for (const std::uint64_t n : *sectors) sector_detail::for_each_fixed_weight(sites, true, n, f);
    return;
  }
  fixed_digit_sum_sector_count(sites, d, restricted, count, sectors);
  sector_detail::StateSink<std::remove_reference_t<F>> sink{f};
  auto one = [&](bool limited, std::uint64_t total) {
    if (!limited) {
      const PackedState all = *checked_power(d, sites);
      for (PackedState s = 0; s < all; ++s) f(s);
      return;
    }
    sector_detail::enumerate_digit_sum(sites, d, total, sink);
  };
  if (!sectors) {
    one(restricted, count);
    return;
  }
  for (const std::uint64_t n : *sectors) one(true, n);
}

}  // namespace talvo
