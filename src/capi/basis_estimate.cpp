#include "capi/basis_estimate.hpp"

#include <algorithm>
#include <limits>
#include <string>
#include <tuple>
#include <type_traits>

#include "basis/orbit_projection.hpp"
#include "basis/particle_sectors.hpp"
#include "basis/sector_count.hpp"
#include "basis/spin_basis.hpp"
#include "basis/symmetry_map.hpp"
#include "basis/wide_packed_basis.hpp"
#include "basis/wide_spin_basis.hpp"
#include "basis/wide_state.hpp"
#include "capi/basis_from_request.hpp"
#include "capi/registry.hpp"
#include "capi/user_basis_value.hpp"
#include "core/checked_arithmetic.hpp"
#include "core/root_of_unity.hpp"

namespace talvo::capi {
namespace {

constexpr std::uint64_t kUnknown = std::numeric_limits<std::uint64_t>::max();

std::uint64_t times(std::uint64_t a, std::uint64_t b) { return saturating_mul(a, b); }
std::uint64_t plus(std::uint64_t a, std::uint64_t b) { return saturating_add(a, b); }

// Bits of the largest of d^sites states (128 and more: 128 + 1).
std::uint64_t state_bits(std::uint64_t d, std::uint64_t sites) {
  const std::optional<PackedState> all = checked_power(d, sites);
  if (!all) return 129;
  if (*all <= 1) return 1;
  const PackedState largest = *all - 1;
  const std::uint64_t high = static_cast<std::uint64_t>(largest >> 64);
  if (high != 0) return 128 - static_cast<std::uint64_t>(__builtin_clzll(high));
  return 64 - static_cast<std::uint64_t>(__builtin_clzll(static_cast<std::uint64_t>(largest) | 1));
}

// A chain's lattice and particle sector as the sector counter reads them,
// the size of that sector and what listing it holds.
struct ChainSector {
  CountingLattice lattice;
  CountingSectors sectors;
  std::uint64_t parent = 0;
  // Bytes a state of the unreduced chain's list takes; 0 when the chain
  // keeps no list (every state is its own index).
  std::uint64_t list_state_bytes = 0;
  // A local rule keeps some states of each particle sector: the sector
  // counter, which knows the particle numbers only, cannot count its
  // symmetric sectors.
  bool constrained = false;
};

CountingSectors one_number(const std::optional<std::size_t>& count,
                           const std::optional<std::vector<std::size_t>>& counts) {
  if (count) return std::vector<std::array<std::uint64_t, 2>>{{*count, 0}};
  if (!counts) return std::nullopt;
  std::vector<std::array<std::uint64_t, 2>> out;
  for (const std::size_t n : *counts) out.push_back({n, 0});
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

ChainSector chain_sector(const SpinBasisRequest& r) {
  ChainSector c;
  const std::uint64_t d = std::uint64_t{r.spin_twice} + 1;
  c.lattice = {r.sites, d, false, {}};
  c.sectors = one_number(r.up, r.up_sectors);
  std::optional<SectorList> sectors;
  if (r.up_sectors) sectors = SectorList(r.up_sectors->begin(), r.up_sectors->end());
  if (sectors) sectors = canonical_particle_sectors(*sectors, saturating_mul(r.sites, r.spin_twice), "spin");
  c.parent = r.spin_twice == 1
                 ? fixed_weight_sector_count(r.sites, r.up.has_value(), r.up.value_or(0), sectors)
                 : fixed_digit_sum_sector_count(r.sites, d, r.up.has_value(), r.up.value_or(0), sectors);
  c.list_state_bytes = r.up || r.up_sectors ? compact_state_bytes(r.sites, d) : 0;
  // The rank table of a one-count spin one-half chain holds at most one
  // entry a state.
  if (r.spin_twice == 1 && r.up && r.sites <= 64) c.list_state_bytes += 8;
  return c;
}

ChainSector chain_sector(const BosonBasisRequest& r) {
  ChainSector c;
  c.lattice = {r.sites, r.states_per_site, false, {}};
  c.sectors = one_number(r.particles, r.particle_sectors);
  std::optional<SectorList> sectors;
  if (r.particle_sectors)
    sectors = canonical_particle_sectors(SectorList(r.particle_sectors->begin(), r.particle_sectors->end()),
                                         saturating_mul(r.sites, r.states_per_site - 1), "boson");
  c.parent = fixed_digit_sum_sector_count(r.sites, r.states_per_site, r.particles.has_value(),
                                          r.particles.value_or(0), sectors);
  c.list_state_bytes = r.particles || r.particle_sectors ? sizeof(PackedState) : 0;
  return c;
}

ChainSector chain_sector(const SpinlessFermionBasisRequest& r) {
  ChainSector c;
  c.lattice = {r.sites, 2, true, {}};
  c.sectors = one_number(r.particles, r.particle_sectors);
  std::optional<SectorList> sectors;
  if (r.particle_sectors)
    sectors = canonical_particle_sectors(SectorList(r.particle_sectors->begin(), r.particle_sectors->end()),
                                         r.sites, "fermion");
  c.parent = fixed_weight_sector_count(r.sites, r.particles.has_value(), r.particles.value_or(0), sectors);
  c.list_state_bytes = r.particles || r.particle_sectors ? sizeof(PackedState) : 0;
  return c;
}

// The states of a spinful chain of L sites whose every site holds one of
// the `allowed` patterns (bits: up 1, down 2), in the (up, down) sectors
// `pairs` (empty: every state). A state of `up` and `down` particles has k
// sites holding both, up - k up only, down - k down only and the rest
// empty: a multinomial count for each k whose classes the rule allows.
std::uint64_t constrained_spinful_count(std::uint64_t L, const std::vector<std::size_t>& allowed,
                                        const std::vector<std::array<std::uint64_t, 2>>& pairs) {
  std::array<bool, 4> kept{};
  for (const std::size_t pattern : allowed)
    if (pattern < 4) kept[pattern] = true;
  if (pairs.empty()) {
    const auto patterns = static_cast<std::uint64_t>(std::count(kept.begin(), kept.end(), true));
    std::uint64_t all = 1;
    for (std::uint64_t i = 0; i < L && patterns != 1 && all != 0 && all != kUnknown; ++i)
      all = times(all, patterns);
    return all;
  }
  std::uint64_t count = 0;
  for (const auto& [up, down] : pairs) {
    for (std::uint64_t k = 0; k <= std::min(up, down); ++k) {
      const std::uint64_t u = up - k, d = down - k;
      if (k + u + d > L) continue;
      const std::uint64_t e = L - k - u - d;
      if ((k > 0 && !kept[3]) || (u > 0 && !kept[1]) || (d > 0 && !kept[2]) || (e > 0 && !kept[0])) continue;
      const std::uint64_t ways = times(times(binomial_saturating(L, k), binomial_saturating(L - k, u)),
                                       binomial_saturating(L - k - u, d));
      count = plus(count, ways);
    }
  }
  return count;
}

ChainSector chain_sector(const SpinfulFermionBasisRequest& r) {
  ChainSector c;
  const std::uint64_t L = r.sites;
  c.lattice = {2 * L, 2, true, std::vector<std::uint8_t>(2 * L, 0)};
  for (std::uint64_t i = L; i < 2 * L; ++i) c.lattice.species[i] = 1;
  c.list_state_bytes = sizeof(PackedState);
  std::vector<std::array<std::uint64_t, 2>> pairs;
  if (r.particle_sectors) {
    for (const auto& [up, down] : *r.particle_sectors) pairs.push_back({up, down});
  } else if (r.particles_up || r.particles_down) {
    for (std::uint64_t up = 0; up <= L; ++up)
      for (std::uint64_t down = 0; down <= L; ++down)
        if (r.particles_up.value_or(up) == up && r.particles_down.value_or(down) == down)
          pairs.push_back({up, down});
  }
  std::sort(pairs.begin(), pairs.end());
  pairs.erase(std::unique(pairs.begin(), pairs.end()), pairs.end());
  if (!pairs.empty()) c.sectors = pairs;
  if (!r.particle_sectors && !r.particles_up && !r.particles_down) {
    c.parent = L >= 32 ? kUnknown : std::uint64_t{1} << (2 * L);
  } else {
    for (const auto& [up, down] : pairs)
      c.parent = plus(c.parent, times(binomial_saturating(L, up), binomial_saturating(L, down)));
  }
  if (r.allowed_local_occupancies) {
    c.constrained = true;
    c.parent = constrained_spinful_count(L, *r.allowed_local_occupancies, pairs);
  }
  return c;
}

// exp(-2 pi i k / n) as the reducer weighs a generator of sector k and
// period n.
Complex sector_character(std::int32_t sector, std::uint64_t period) {
  const std::uint64_t magnitude = sector < 0 ? static_cast<std::uint64_t>(-static_cast<std::int64_t>(sector))
                                             : static_cast<std::uint64_t>(sector);
  std::uint64_t r = magnitude % period;
  if (sector < 0 && r != 0) r = period - r;
  return root_of_unity(r, period);
}

std::vector<CountingGenerator> request_generators(const CountingLattice& lattice,
                                                  const std::vector<SymmetryRequest>& symmetries) {
  std::vector<CountingGenerator> out;
  // Repeats add nothing to the group: it is closed over first copies.
  const std::vector<bool> repeated = repeated_symmetries(symmetries);
  for (std::size_t i = 0; i < symmetries.size(); ++i) {
    if (repeated[i]) continue;
    const SymmetryRequest& s = symmetries[i];
    CountingGenerator g;
    g.destinations.assign(s.destinations.begin(), s.destinations.end());
    if (s.local_permutations)
      for (const auto& map : *s.local_permutations) g.local_maps.emplace_back(map.begin(), map.end());
    // The period the reducer weighs the sector by.
    std::optional<std::vector<std::vector<std::uint64_t>>> local_maps;
    if (!g.local_maps.empty()) local_maps = g.local_maps;
    const std::uint64_t period =
        LatticeSymmetryMap::make(lattice.local_dimension, g.destinations, local_maps, lattice.fermionic)
            .period();
    g.character = sector_character(s.sector, std::max<std::uint64_t>(period, 1));
    out.push_back(std::move(g));
  }
  return out;
}

// A chain reduced by its `symmetries` (a GeneralBasis over the chain): the
// chain's list, a representative and a phase per chain state, and per
// representative its chain position and orbit size; the build marks the
// chain states it met (a bit each) and orders the representatives.
BasisEstimate general_sector(const ChainSector& chain, const std::vector<SymmetryRequest>& symmetries,
                             std::uint64_t bits) {
  BasisEstimate e;
  e.parent = chain.parent;
  e.state_bits = bits;
  if (!chain.constrained) {
    const auto generators = request_generators(chain.lattice, symmetries);
    if (const auto dimension = symmetric_sector_dimension(chain.lattice, generators, chain.sectors)) {
      e.dimension = *dimension;
      e.exact = true;
    }
  }
  const std::uint64_t n = chain.parent;
  e.held_bytes = plus(times(n, chain.list_state_bytes + sizeof(std::uint64_t) + sizeof(Complex)),
                      times(e.dimension, 2 * sizeof(std::uint64_t)));
  e.build_bytes = plus(n / 8, times(e.dimension, 6 * sizeof(std::uint64_t)));
  return e;
}

// A chain without reduction: its list.
BasisEstimate plain_chain(const ChainSector& chain, std::uint64_t bits) {
  BasisEstimate e;
  e.parent = chain.parent;
  e.dimension = chain.parent;
  e.exact = true;
  e.held_bytes = times(chain.parent, chain.list_state_bytes);
  e.state_bits = bits;
  return e;
}

template <class R>
std::uint64_t chain_bits(const R& r) {
  if constexpr (std::is_same_v<R, SpinBasisRequest>)
    return state_bits(std::uint64_t{r.spin_twice} + 1, r.sites);
  if constexpr (std::is_same_v<R, BosonBasisRequest>) return state_bits(r.states_per_site, r.sites);
  if constexpr (std::is_same_v<R, SpinlessFermionBasisRequest>) return std::max<std::uint64_t>(r.sites, 1);
  if constexpr (std::is_same_v<R, SpinfulFermionBasisRequest>) return std::max<std::uint64_t>(2 * r.sites, 1);
  return 128;
}

// The built-in momentum and parity of a spin chain: one pass over the
// sector keeps each kept orbit's representative and size; a small sector
// also tables every kept orbit state.
BasisEstimate spin_symmetry_sector(const SpinBasisRequest& r, const ChainSector& chain, std::uint64_t bits) {
  BasisEstimate e;
  e.parent = chain.parent;
  e.state_bits = bits;
  const std::uint64_t L = r.sites;
  const std::vector<CountingGenerator> generators = chain_generators(L, r.momentum, r.parity);
  const bool trivial = (!r.momentum || static_cast<std::int64_t>(*r.momentum) % static_cast<std::int64_t>(L) == 0) &&
                       (!r.parity || *r.parity == 1);
  if (const auto dimension = symmetric_sector_dimension(chain.lattice, generators, chain.sectors)) {
    e.dimension = *dimension;
    e.exact = true;
  } else if (trivial) {
    // Every orbit is kept, and none has more states than the group.
    e.dimension = chain.parent / ((r.momentum ? L : 1) * (r.parity ? 2 : 1));
  }
  const std::optional<PackedState> all = checked_power(std::uint64_t{r.spin_twice} + 1, L);
  const std::uint64_t state = all && *all <= (static_cast<PackedState>(1) << 64) ? 8 : 16;
  e.held_bytes = times(e.dimension, state + sizeof(std::uint64_t));
  if (chain.parent <= kSpinOrbitTableStates)
    e.held_bytes = plus(e.held_bytes, times(chain.parent, sizeof(OrbitMember)));
  // The representatives and sizes grow by doubling while the pass runs.
  e.build_bytes = times(e.dimension, state + sizeof(std::uint64_t));
  return e;
}

// The built-in momentum of a spinless chain: the sector's list, the table
// of every kept orbit state and the representatives.
BasisEstimate spinless_momentum_sector(const SpinlessFermionBasisRequest& r, const ChainSector& chain,
                                       std::uint64_t bits) {
  BasisEstimate e;
  e.parent = chain.parent;
  e.state_bits = bits;
  const std::uint64_t L = r.sites;
  const std::vector<CountingGenerator> generators = chain_generators(L, r.momentum, std::nullopt);
  if (const auto dimension = symmetric_sector_dimension(chain.lattice, generators, chain.sectors)) {
    e.dimension = *dimension;
    e.exact = true;
  } else if (L > 0 && static_cast<std::int64_t>(*r.momentum) % static_cast<std::int64_t>(L) == 0) {
    e.dimension = chain.parent / L;
  }
  const std::uint64_t members = std::min(chain.parent, times(e.dimension, std::max<std::uint64_t>(L, 1)));
  e.held_bytes = plus(times(members, sizeof(OrbitMember)), times(e.dimension, sizeof(PackedState) + 8));
  e.build_bytes = times(chain.parent, sizeof(PackedState));
  return e;
}

template <class R>
BasisEstimate chain_estimate(const R& r) {
  const std::uint64_t bits = chain_bits(r);
  const ChainSector chain = chain_sector(r);
  if (!r.symmetries.empty()) return general_sector(chain, r.symmetries, bits);
  if constexpr (std::is_same_v<R, SpinBasisRequest>) {
    if (r.momentum || r.parity) return spin_symmetry_sector(r, chain, bits);
  }
  if constexpr (std::is_same_v<R, SpinlessFermionBasisRequest>) {
    if (r.momentum) return spinless_momentum_sector(r, chain, bits);
  }
  return plain_chain(chain, bits);
}

// The wide spin one-half chain (beyond 128 bits): its list of states of
// `words` 64-bit words, reduced by its symmetries when it has some.
template <std::size_t N>
BasisEstimate wide_estimate(const SpinBasisRequest& r) {
  std::optional<SectorList> counts;
  if (r.up) counts = SectorList{*r.up};
  if (r.up_sectors) counts = SectorList(r.up_sectors->begin(), r.up_sectors->end());
  ChainSector chain;
  chain.lattice = {r.sites, 2, false, {}};
  chain.sectors = one_number(r.up, r.up_sectors);
  chain.parent = WideSpinBasis<N>::state_count(r.sites, counts);
  chain.list_state_bytes = sizeof(WideState<N>);
  if (!r.symmetries.empty()) return general_sector(chain, r.symmetries, r.sites);
  return plain_chain(chain, r.sites);
}

BasisEstimate wide_estimate(const SpinBasisRequest& r) {
  switch (get_basis_type(r.sites, std::uint64_t{r.spin_twice} + 1)) {
    case StateWidthClass::Wide4:
      return wide_estimate<4>(r);
    case StateWidthClass::Wide16:
      return wide_estimate<16>(r);
    case StateWidthClass::Wide64:
      return wide_estimate<64>(r);
    default:
      return wide_estimate<256>(r);
  }
}

BasisEstimate user_estimate(const UserBasisRequest& r) {
  const auto registered = user_basis_registry().lookup(r.handle);
  BasisEstimate e;
  e.exact = true;
  e.state_bits = 128;
  switch (r.view) {
    case UserBasisViewRequest::Primary:
      e.dimension = registered->primary.len();
      e.parent = registered->constrained.len();
      break;
    case UserBasisViewRequest::Constrained:
      e.dimension = e.parent = registered->constrained.len();
      break;
    case UserBasisViewRequest::Full:
      e.dimension = e.parent = registered->full_view_dimension();
      // The full view lists every product state.
      e.held_bytes = times(e.dimension, sizeof(PackedState));
      break;
  }
  return e;
}

// Whether a lattice map keeps every site's value, so that a state's
// particle number is its whole orbit's.
bool keeps_numbers(const std::vector<SymmetryRequest>& symmetries) {
  for (const SymmetryRequest& s : symmetries) {
    if (!s.local_permutations) continue;
    for (const auto& map : *s.local_permutations)
      for (std::size_t a = 0; a < map.size(); ++a)
        if (map[a] != a) return false;
  }
  return true;
}

// Particle numbers beyond which a profile is not counted number by number,
// and the most numbers a reduced chain (whose every number takes a run of
// the sector counter) is counted at.
constexpr std::uint64_t kProfileNumbers = 4096;
constexpr std::uint64_t kReducedProfileNumbers = 64;

// The states of a basis by particle number (quanta up for spins), for the
// numbers bottom .. top (the entries below `bottom` are 0), counted from
// copies of the request each fixed to one number; absent when that is not
// exact (a sector whose maps change the numbers, a matrix-valued sector, a
// photon or user basis, a count the sector counter cannot make) or would
// take too many counts.
std::optional<std::vector<std::uint64_t>> number_profile(const BasisRequest& request, std::uint64_t bottom,
                                                         std::uint64_t top);

// The particle number of a chain request of one species, and its union of
// numbers.
template <class R>
auto number_fields(R& r) {
  if constexpr (std::is_same_v<R, SpinBasisRequest>) {
    return std::tie(r.up, r.up_sectors);
  } else {
    return std::tie(r.particles, r.particle_sectors);
  }
}

template <class R>
std::optional<std::vector<std::uint64_t>> chain_profile(const R& r, std::uint64_t bottom, std::uint64_t top) {
  if (r.matrix_symmetry || !keeps_numbers(r.symmetries)) return std::nullopt;
  bool reduced = !r.symmetries.empty();
  if constexpr (requires { r.momentum; }) reduced = reduced || r.momentum.has_value();
  if constexpr (requires { r.parity; }) reduced = reduced || r.parity.has_value();
  std::uint64_t most = 0;
  if constexpr (std::is_same_v<R, SpinBasisRequest>) most = saturating_mul(r.sites, r.spin_twice);
  if constexpr (std::is_same_v<R, BosonBasisRequest>)
    most = saturating_mul(r.sites, std::max<std::uint64_t>(r.states_per_site, 1) - 1);
  if constexpr (std::is_same_v<R, SpinlessFermionBasisRequest>) most = r.sites;
  if constexpr (std::is_same_v<R, SpinfulFermionBasisRequest>) most = saturating_mul(r.sites, 2);
  top = std::min(top, most);
  if (top >= kProfileNumbers) return std::nullopt;
  std::vector<std::uint64_t> out(top + 1, 0);
  if (bottom > top) return out;
  if (reduced && top - bottom >= kReducedProfileNumbers) return std::nullopt;
  for (std::uint64_t q = bottom; q <= top; ++q) {
    R one = r;
    if constexpr (std::is_same_v<R, SpinfulFermionBasisRequest>) {
      std::vector<std::array<std::size_t, 2>> pairs;
      for (std::uint64_t up = 0; up <= std::min<std::uint64_t>(q, r.sites); ++up) {
        const std::uint64_t down = q - up;
        if (down > r.sites) continue;
        const std::array<std::size_t, 2> pair{up, down};
        const bool kept = r.particle_sectors
                              ? std::find(r.particle_sectors->begin(), r.particle_sectors->end(), pair) !=
                                    r.particle_sectors->end()
                              : r.particles_up.value_or(up) == up && r.particles_down.value_or(down) == down;
        if (kept) pairs.push_back(pair);
      }
      if (pairs.empty()) continue;
      one.particles_up.reset();
      one.particles_down.reset();
      one.particle_sectors = std::move(pairs);
    } else {
      auto [number, sectors] = number_fields(one);
      if (number && *number != q) continue;
      if (sectors && std::find(sectors->begin(), sectors->end(), q) == sectors->end()) continue;
      number = q;
      sectors.reset();
    }
    const BasisEstimate e = estimate_basis(BasisRequest(std::move(one)));
    if (!e.exact) return std::nullopt;
    out[q] = e.dimension;
  }
  return out;
}

// Whether a photon basis's build lists the matter states of numbers
// bottom .. top by number: the matter is a spin, boson or spinless chain of
// every state (no sector, symmetry or reversal) and the numbers it can hold
// in that range are fewer than 2^16.
bool numbered_by_chain(const BasisRequest& request, std::uint64_t bottom, std::uint64_t top) {
  return std::visit(
      [&](const auto& r) {
        using R = std::decay_t<decltype(r)>;
        const auto whole = [&](const auto& chain, bool sectored, std::uint64_t most) {
          if (sectored || !chain.symmetries.empty() || chain.matrix_symmetry || chain.reverse) return false;
          top = std::min(top, most);
          return bottom <= top && top - bottom < (std::uint64_t{1} << 16);
        };
        if constexpr (std::is_same_v<R, SpinBasisRequest>) {
          return whole(r, r.up || r.up_sectors || r.momentum || r.parity,
                       saturating_mul(r.sites, r.spin_twice));
        } else if constexpr (std::is_same_v<R, BosonBasisRequest>) {
          return whole(r, r.particles || r.particle_sectors,
                       saturating_mul(r.sites, std::max<std::uint64_t>(r.states_per_site, 1) - 1));
        } else if constexpr (std::is_same_v<R, SpinlessFermionBasisRequest>) {
          return whole(r, r.particles || r.particle_sectors || r.momentum, r.sites);
        } else {
          return false;
        }
      },
      static_cast<const BasisRequest::variant&>(request));
}

std::optional<std::vector<std::uint64_t>> number_profile(const BasisRequest& request, std::uint64_t bottom,
                                                         std::uint64_t top) {
  return std::visit(
      [&](const auto& r) -> std::optional<std::vector<std::uint64_t>> {
        using R = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<R, TensorBasisRequest>) {
          // A tensor state's number is the sum of its factors'.
          std::vector<std::uint64_t> out{1};
          for (const BasisRequest& factor : r.factors) {
            const auto f = number_profile(factor, 0, top);
            if (!f) return std::nullopt;
            std::vector<std::uint64_t> sum(std::min<std::uint64_t>(out.size() + f->size() - 1, top + 1), 0);
            for (std::size_t a = 0; a < out.size(); ++a)
              for (std::size_t b = 0; b < f->size() && a + b < sum.size(); ++b)
                sum[a + b] = plus(sum[a + b], times(out[a], (*f)[b]));
            out = std::move(sum);
          }
          return out;
        } else if constexpr (std::is_same_v<R, PhotonBasisRequest> || std::is_same_v<R, UserBasisRequest>) {
          return std::nullopt;
        } else {
          return chain_profile(r, bottom, top);
        }
      },
      static_cast<const BasisRequest::variant&>(request));
}

// The states of a matrix-valued sector of a chain, counted from its
// representation's character over the chain's particle sector; 0 where the
// counter cannot count them (a local rule, a group past its reach, matrices
// that are no representation).
std::uint64_t counted_matrix_sector(const BasisRequest& request) {
  return std::visit(
      [](const auto& r) -> std::uint64_t {
        if constexpr (requires {
                        r.matrix_symmetry;
                        chain_sector(r);
                      }) {
          if (!r.matrix_symmetry) return 0;
          const ChainSector chain = chain_sector(r);
          if (chain.constrained) return 0;
          const MatrixSymmetryRequest& symmetry = *r.matrix_symmetry;
          std::vector<CountingGenerator> generators;
          std::vector<std::vector<Complex>> matrices;
          for (const MatrixSymmetryGeneratorRequest& g : symmetry.generators) {
            CountingGenerator counted;
            counted.destinations.assign(g.destinations.begin(), g.destinations.end());
            if (g.local_permutations)
              for (const auto& map : *g.local_permutations)
                counted.local_maps.emplace_back(map.begin(), map.end());
            generators.push_back(std::move(counted));
            std::vector<Complex> flat;
            for (const std::vector<Complex>& row : g.matrix) flat.insert(flat.end(), row.begin(), row.end());
            matrices.push_back(std::move(flat));
          }
          return matrix_sector_dimension(chain.lattice, generators, matrices, symmetry.dimension,
                                         chain.sectors)
              .value_or(0);
        }
        return 0;
      },
      static_cast<const BasisRequest::variant&>(request));
}

}  // namespace

std::uint64_t matrix_sector_entries(const BasisRequest& request, std::uint64_t parent_states) {
  const std::uint64_t dimension = std::visit(
      [](const auto& r) -> std::uint64_t {
        if constexpr (requires { r.matrix_symmetry; }) {
          if (r.matrix_symmetry) return r.matrix_symmetry->dimension;
        }
        return 0;
      },
      static_cast<const BasisRequest::variant&>(request));
  return times(dimension, parent_states);
}

std::uint64_t listed_state_bytes(std::uint64_t bits) {
  const std::uint64_t digits = bits * 30103 / 100000 + 1;
  return sizeof(std::string) + 2 * (digits + 4);
}

BasisEstimate estimate_basis(const BasisRequest& request, bool packed) {
  const BasisStorage storage = packed ? BasisStorage{} : basis_storage(request);
  if (storage.matrix_sector) {
    // The sector's parent (its particle sector) is built, copied once as
    // the sector's own parent, and each of its states marked once traced.
    // The columns are known only once built: an orbit of n states carries
    // the selected row of a representation of dimension e at most e times,
    // in columns of at most n entries, so they hold at most e entries a
    // parent state.
    const BasisEstimate parent = estimate_basis(without_runtime_symmetries(request, false));
    BasisEstimate e;
    e.parent = parent.exact ? parent.dimension : parent.parent;
    // Its states, where the representation's character counts them: the
    // copies of an irreducible representation, which is what a sector is
    // asked for (not taken as exact, since the build counts its own).
    if (!storage.wide) e.dimension = counted_matrix_sector(request);
    e.held_bytes = plus(times(parent.held_bytes, 2),
                        times(matrix_sector_entries(request, e.parent), kMatrixSectorEntryBytes));
    e.build_bytes = plus(parent.build_bytes, e.parent / 8);
    e.state_bits = parent.state_bits;
    return e;
  }
  if (storage.wide) return wide_estimate(std::get<SpinBasisRequest>(request));
  return std::visit(
      [&](const auto& r) -> BasisEstimate {
        using R = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<R, TensorBasisRequest>) {
          BasisEstimate e;
          e.exact = true;
          e.dimension = 1;
          e.parent = 1;
          e.state_bits = 0;
          for (const BasisRequest& factor : r.factors) {
            const BasisEstimate f = estimate_basis(factor);
            e.exact = e.exact && f.exact;
            e.dimension = times(e.dimension, f.dimension);
            // A bound where a factor's size is not known.
            e.parent = times(e.parent, f.exact ? f.dimension : f.parent);
            e.held_bytes = plus(e.held_bytes, f.held_bytes);
            e.build_bytes = std::max(e.build_bytes, f.build_bytes);
            e.state_bits = std::min<std::uint64_t>(plus(e.state_bits, f.state_bits), 128);
          }
          return e;
        } else if constexpr (std::is_same_v<R, PhotonBasisRequest>) {
          const BasisEstimate matter = estimate_basis(*r.matter);
          BasisEstimate e;
          e.state_bits = 128;
          // A fixed total keeps at most one photon number a matter state;
          // the build walks the matter states, bounded like a list of them,
          // unless the matter is a chain of every state, whose states of the
          // numbers kept it lists by number.
          std::uint64_t listed = !r.total_excitations ? times(matter.dimension, plus(r.photon_cutoff, 1))
                                 : matter.exact       ? matter.dimension
                                                      : matter.parent;
          if (!r.total_excitations) {
            e.dimension = listed;
            e.exact = matter.exact;
          } else {
            // The matter states whose number leaves the rest of the total
            // to a photon number within the cutoff.
            const std::uint64_t t = *r.total_excitations;
            const std::uint64_t bottom = t > r.photon_cutoff ? t - r.photon_cutoff : 0;
            if (const auto profile = number_profile(*r.matter, bottom, t)) {
              for (std::uint64_t q = bottom; q < profile->size(); ++q)
                e.dimension = plus(e.dimension, (*profile)[q]);
              e.exact = true;
              if (numbered_by_chain(*r.matter, bottom, t)) listed = e.dimension;
            }
          }
          e.parent = e.exact ? e.dimension : listed;
          e.held_bytes = plus(matter.held_bytes, times(listed, kPhotonStateBytes));
          e.build_bytes = matter.build_bytes;
          return e;
        } else if constexpr (std::is_same_v<R, UserBasisRequest>) {
          return user_estimate(r);
        } else {
          return chain_estimate(r);
        }
      },
      static_cast<const BasisRequest::variant&>(request));
}

}  // namespace talvo::capi
