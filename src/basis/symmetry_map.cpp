/*
 * Builds site-permutation symmetries once, with every check up front, and then applies them to
 * basis states cheaply. LatticeSymmetryMap::make validates the site and value permutations,
 * decides whether states fit a packed integer, computes the period and fills the lookup tables.
 * The mapping methods read only what make stored, so they rely on its checks instead of repeating
 * them. Packed states go through mapped_state; mapped_erased_state picks the packed or the wide
 * procedure by the storage it finds. Symmetries given as a callable only have their period checked
 * here.
 */
#include "basis/symmetry_map.hpp"

#include <algorithm>
#include <numeric>
#include <string>

namespace talvo {

namespace {

// Period of the site permutation alone (identity local maps).
std::uint64_t site_permutation_period(const std::vector<std::uint64_t>& destinations) {
  // Marking sites makes each cycle count once, from its lowest site. The inner walk ends back at
  // `start` only because make has already checked that the destinations are a bijection.
  // Destinations {1, 2, 0, 4, 3} have cycles of 3 and 2, so the period is 6.
  std::vector<bool> visited(destinations.size(), false);
  std::uint64_t period = 1;
  for (std::uint64_t start = 0; start < destinations.size(); ++start) {
    if (visited[start]) continue;
    std::uint64_t length = 0;
    for (std::uint64_t p = start; !visited[p]; p = destinations[p]) {
      visited[p] = true;
      ++length;
    }
    // Dividing by the gcd before multiplying keeps the intermediate value no larger than the
    // result, so overflow is reported only when the least common multiple itself does not fit.
    // Period 4 with a cycle of 6: g = 2, then 4 / 2 * 6 = 12.
    const std::uint64_t g = std::gcd(period, length);
    if (__builtin_mul_overflow(period / g, length, &period))
      throw TalvoError::unsupported_backend("symmetry period is too large");
  }
  return period;
}

}  // namespace

// Numbers each (site, value) pair as site * d + value and walks the cycles of those points.
// Entries index the vectors directly, so destinations must be below the site count, values below
// d, and d nonzero.
std::uint64_t combined_permutation_period(const std::vector<std::uint64_t>& destinations,
                                          const std::vector<std::vector<std::uint64_t>>& local_maps,
                                          std::uint64_t d) {
  std::uint64_t n;
  if (__builtin_mul_overflow(static_cast<std::uint64_t>(destinations.size()), d, &n))
    throw TalvoError::unsupported_backend("lattice-symmetry permutation is too large");
  std::vector<bool> visited(n, false);
  std::uint64_t period = 1;
  for (std::uint64_t start = 0; start < n; ++start) {
    if (visited[start]) continue;
    std::uint64_t point = start;
    std::uint64_t length = 0;
    while (!visited[point]) {
      visited[point] = true;
      ++length;
      const std::uint64_t site = point / d;
      const std::uint64_t value = point % d;
      point = destinations[site] * d + local_maps[site][value];
    }
    // A map that is not one-to-one can run into a visited point other than its start. With d = 1
    // and destinations {1, 1}, the walk goes 0, 1 and stops at 1, not 0.
    if (point != start)
      throw TalvoError::incompatible_symmetry("lattice symmetry does not decompose into closed cycles");
    const std::uint64_t g = std::gcd(period, length);
    if (__builtin_mul_overflow(period / g, length, &period))
      throw TalvoError::unsupported_backend("symmetry period is too large");
  }
  return period;
}

LatticeSymmetryMap LatticeSymmetryMap::make(std::uint64_t d, std::vector<std::uint64_t> destinations,
                                            std::optional<std::vector<std::vector<std::uint64_t>>> local_maps,
                                            bool fermionic) {
  const std::uint64_t sites = destinations.size();
  if (sites == 0 || d == 0)
    throw TalvoError::invalid_sector("a lattice symmetry requires sites and local states");
  {
    // In-range and unrepeated over exactly `sites` entries is enough for a bijection; the image
    // sums and the sign count below depend on it.
    std::vector<bool> seen(sites, false);
    for (std::uint64_t j : destinations) {
      if (j >= sites || seen[j])
        throw TalvoError::incompatible_symmetry("symmetry site destinations must be a bijection");
      seen[j] = true;
    }
  }
  // Stays empty when no local maps are given, which local_map reads as the identity. Given maps
  // are never empty here, since there is one per site and at least one site.
  std::vector<std::vector<std::uint64_t>> maps;
  if (!local_maps) {
    // Sizes of d entries per site are bounded by the width rules below, so
    // the identity maps are built only after those checks.
  } else {
    // The refusal names what breaks the rule: the count of maps, a map's
    // length, or the value of a map that is out of range or repeated.
    const auto not_permutation = [](const std::string& detail) {
      return TalvoError::incompatible_symmetry("every local-state map must be a permutation; " + detail);
    };
    const std::string states = "the " + std::to_string(d) + " local states 0 to " + std::to_string(d - 1);
    if (local_maps->size() != sites) {
      throw not_permutation("`local_permutations` gives " + std::to_string(local_maps->size()) +
                            (local_maps->size() == 1 ? " map" : " maps") + " for " + std::to_string(sites) +
                            (sites == 1 ? " site" : " sites") + ": give one map per site, " +
                            std::to_string(sites) + " in all, each a permutation of " + states);
    }
    for (std::size_t i = 0; i < local_maps->size(); ++i) {
      const auto& m = (*local_maps)[i];
      const std::string which = "map " + std::to_string(i) + " of `local_permutations`";
      if (m.size() != d) {
        throw not_permutation(which + " has " + std::to_string(m.size()) +
                              (m.size() == 1 ? " entry" : " entries") + ", but a site has " + std::to_string(d) +
                              " local states: give the image of each of " + states);
      }
      std::vector<bool> seen(d, false);
      for (std::size_t k = 0; k < m.size(); ++k) {
        const std::uint64_t v = m[k];
        if (v >= d) {
          throw not_permutation(which + " sends local state " + std::to_string(k) + " to " + std::to_string(v) +
                                ", which is not one of " + states);
        }
        if (seen[v]) {
          // `v` was already marked, so the search stops at an earlier index than k and the message
          // names two different states.
          const std::size_t first = static_cast<std::size_t>(std::find(m.begin(), m.end(), v) - m.begin());
          throw not_permutation(which + " sends local states " + std::to_string(first) + " and " +
                                std::to_string(k) + " both to " + std::to_string(v) + ": each of " + states +
                                " must be the image of exactly one");
        }
        seen[v] = true;
      }
    }
    maps = std::move(*local_maps);
  }
  if (fermionic && d != 2)
    throw TalvoError::invalid_options("fermionic lattice maps require binary occupation");

  LatticeSymmetryMap map;
  // Place value of site i is d^i. The multiplication is skipped after the last site, so `v` ends
  // as d^(sites - 1) and 128 binary sites still have all their places, up to 2^127.
  std::vector<PackedState> places;
  bool places_exist = true;
  PackedState v = 1;
  for (std::uint64_t i = 0; i < sites && places_exist; ++i) {
    places.push_back(v);
    if (i + 1 < sites && __builtin_mul_overflow(v, static_cast<PackedState>(d), &v)) places_exist = false;
  }
  if (places_exist) {
    PackedState count;
    // d^sites, left absent when it overflows 128 bits.
    if (!__builtin_mul_overflow(v, static_cast<PackedState>(d), &count)) map.state_count_ = count;
    map.place_values_ = std::move(places);
  }
  const std::string beyond = "lattice-symmetry state encoding exceeds the supported fixed-width backends";
  // Binary chains may lack place values, because the wide procedure works on bits; any other d
  // needs them.
  if (d == 2 && sites > kMaxStateBits) throw TalvoError::unsupported_backend(beyond);
  if (d != 2 && !places_exist) throw TalvoError::unsupported_backend(beyond);
  const bool power_of_two = (d & (d - 1)) == 0;
  const std::uint64_t bits = power_of_two ? static_cast<std::uint64_t>(__builtin_ctzll(d)) : 0;
  // With exactly 128 bits, such as d = 4 on 64 sites, the count 2^128 does not fit but every
  // packed value is a valid state. For d = 3 on 81 sites the top place 3^80 fits while 3^81 does
  // not, and the check below refuses it.
  const bool exactly_128 = power_of_two && bits * sites == 128;
  if (!(map.state_count_ || exactly_128 || !places_exist))
    throw TalvoError::unsupported_backend("lattice-symmetry state encoding exceeds u128");

  if (maps.empty()) {
    // Identity local maps: every (site, value) cycle follows a site cycle.
    std::uint64_t n;
    if (__builtin_mul_overflow(sites, d, &n))
      throw TalvoError::unsupported_backend("lattice-symmetry permutation is too large");
    map.period_ = site_permutation_period(destinations);
  } else {
    map.period_ = combined_permutation_period(destinations, maps, d);
  }
  // Moved only after the period is computed from them, and before local_map is called below, which
  // reads the stored maps.
  map.destinations_ = std::move(destinations);
  map.local_maps_ = std::move(maps);
  map.local_dimension_ = d;
  map.fermionic_ = fermionic;

  if (d == 2) {
    map.flips_.resize(sites);
    for (std::uint64_t i = 0; i < sites; ++i) {
      map.flips_[i] = map.local_map(i, 0) != map.local_map(i, 1);
      // A source value of 0 that maps to 1 sets its destination bit even in the all-zero state. A
      // set source bit then toggles that bit back to 0 in the wide procedure.
      if (map.local_map(i, 0) != 0) map.zero_image_sites_.push_back(map.destinations_[i]);
    }
  }
  // These widths divide 8, so no site's field crosses a byte boundary and each state byte can be
  // mapped on its own.
  if (map.place_values_ && power_of_two && (bits == 1 || bits == 2 || bits == 4 || bits == 8)) {
    const std::uint64_t total_bits = bits * sites;
    map.table_bytes_ = static_cast<std::uint32_t>((total_bits + 7) / 8);
    map.byte_tables_ = true;
    map.byte_table_.assign(static_cast<std::size_t>(map.table_bytes_) * 256, 0);
    const std::uint64_t per_byte = 8 / bits;
    const std::uint64_t mask = d - 1;
    for (std::uint64_t b = 0; b < map.table_bytes_; ++b)
      for (std::uint64_t value = 0; value < 256; ++value) {
        PackedState image = 0;
        for (std::uint64_t k = 0; k < per_byte; ++k) {
          const std::uint64_t i = b * per_byte + k;
          // The last byte may have spare fields beyond the last site; they contribute nothing.
          if (i >= sites) break;
          const std::uint64_t a = (value >> (k * bits)) & mask;
          // Destinations are distinct, so the terms fill different digits and adding them never
          // carries. For d = 4, byte value 12 holds a = 3 at site 1; sent to site 0 unchanged, it
          // adds 3 * 1.
          image += static_cast<PackedState>(map.local_map(i, a)) * (*map.place_values_)[map.destinations_[i]];
        }
        map.byte_table_[b * 256 + value] = image;
      }
  }
  return map;
}

std::pair<PackedState, Complex> LatticeSymmetryMap::mapped_state(PackedState state) const {
  if (!place_values_)
    throw TalvoError::unsupported_backend("this lattice symmetry requires a wide fixed-width state");
  // An absent count means all 128-bit values are states, so there is nothing to refuse.
  if (state_count_ && state >= *state_count_) throw TalvoError::state_not_in_basis();
  PackedState image = 0;
  if (byte_tables_) {
    PackedState rest = state;
    for (std::uint32_t b = 0; b < table_bytes_; ++b) {
      image += byte_table_[b * 256 + static_cast<unsigned>(rest & 0xFF)];
      rest >>= 8;
    }
  } else {
    const auto& places = *place_values_;
    for (std::uint64_t i = 0; i < destinations_.size(); ++i) {
      // Extracts digit i in base d: for d = 3, state 5 has digits 5 % 3 = 2 and 5 / 3 % 3 = 1.
      const auto a = static_cast<std::uint64_t>((state / places[i]) % local_dimension_);
      image += static_cast<PackedState>(local_map(i, a)) * places[destinations_[i]];
    }
  }
  bool negative = false;
  if (fermionic_) {
    // d = 2: the sign counts pairs of occupied sources whose destinations
    // are in reversed order.
    PackedState occupied = 0;
    PackedState bits = state;
    while (bits != 0) {
      const int i = ctz128(bits);
      bits &= bits - 1;
      const std::uint64_t j = destinations_[static_cast<std::uint64_t>(i)];
      // Sources come in ascending order, so each earlier destination above j is one reversed pair.
      // Swapping two occupied sites gives destinations 1 then 0: one pair, sign -1. For j = 127
      // nothing lies above, and a shift by 128 would be undefined.
      const PackedState above = j >= 127 ? 0 : (occupied >> (j + 1));
      negative ^= (popcount128(above) & 1) != 0;
      occupied |= static_cast<PackedState>(1) << j;
    }
  }
  return {image, Complex(negative ? -1.0 : 1.0, 0.0)};
}

std::pair<ErasedState, Complex> LatticeSymmetryMap::mapped_erased_state(const ErasedState& state) const {
  // The logical width must equal the site count; the result keeps that width.
  if (state.width_bits() != destinations_.size()) throw TalvoError::state_not_in_basis();
  return std::visit(
      [&](const auto& value) -> std::pair<ErasedState, Complex> {
        using T = std::decay_t<decltype(value)>;
        if constexpr (std::is_same_v<T, PackedState>) {
          auto [image, phase] = mapped_state(value);
          return {ErasedState(state.width_bits(), ErasedState::Value(image)), phase};
        } else {
          auto [image, phase] = mapped_wide_state(value);
          return {ErasedState(state.width_bits(), image), phase};
        }
      },
      state.value());
}

std::shared_ptr<const ClosureSymmetryMap> ClosureSymmetryMap::make(std::uint64_t period, Callable callable,
                                                             std::string name) {
  if (period == 0) throw TalvoError::invalid_sector("a symmetry-map period must be positive");
  // The constructor is private, so std::make_shared could not call it.
  return std::shared_ptr<const ClosureSymmetryMap>(new ClosureSymmetryMap(period, std::move(callable), std::move(name)));
}

}  // namespace talvo
