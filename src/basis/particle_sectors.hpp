#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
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
// allocated for it.
void ensure_state_count_holdable(std::uint64_t count, std::uint64_t bytes_per_state);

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

// The same lists in the compact form that bases keep (64 bits per state when
// every state fits).
StateArray fixed_weight_sector_array(std::uint64_t sites, bool restricted, std::uint64_t count,
                                     const std::optional<SectorList>& sectors);
StateArray fixed_digit_sum_sector_array(std::uint64_t sites, std::uint64_t d, bool restricted,
                                        std::uint64_t total, const std::optional<SectorList>& sectors);

// d^exponent in 128 bits; absent on overflow (exponent capped at 2^32 - 1).
std::optional<PackedState> checked_power(std::uint64_t d, std::uint64_t exponent);

// d^0, ..., d^(sites - 1): the place value of every site of a mixed-radix
// state. The caller has checked that d^(sites - 1) fits in 128 bits.
std::vector<PackedState> digit_place_values(std::uint64_t d, std::uint64_t sites);

}  // namespace talvo
