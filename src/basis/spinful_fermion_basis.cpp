/*
 * Lists and indexes the many-body states of a chain with up and down fermions, each state packing
 * the up pattern in the low L bits and the down pattern in the L bits above. The builder checks
 * the request, counts its states in closed form, and only then generates them, up weight by up
 * weight, sorting where that order is not already the basis order. Lookup computes the index by
 * arithmetic when the basis is a plain product of up and down patterns, and otherwise searches the
 * sorted list. Operators act on packed states letter by letter from the right. The sector tests
 * decide whether a term can lead out of the selected counts, and rely on the sorted list of
 * distinct count pairs that the builder prepares.
 */
#include "basis/spinful_fermion_basis.hpp"

#include <algorithm>
#include <string>

#include "basis/sector_reach.hpp"
#include "core/checked_arithmetic.hpp"

namespace talvo {

namespace {

// Down occupations a site allows, given its up occupation: bit 0 for an empty
// down orbital, bit 1 for an occupied one.
struct SiteRule {
  // Both fields read as 0 for no down occupation allowed, 1 for empty only, 2 for occupied only
  // and 3 for either.
  unsigned when_up_empty;
  unsigned when_up_occupied;
};

// A local pattern holds the up occupation in bit 0 and the down occupation in bit 1, so patterns 0
// and 2 are the ones with up empty, 1 and 3 those with up occupied. Allowing {0, 1, 2}, which
// forbids double occupancy, gives {3, 1}.
SiteRule site_rule(const std::optional<LocalOccupationConstraint>& constraint) {
  if (!constraint) return {3, 3};
  auto allow = [&](std::uint64_t pattern) { return constraint->allows(pattern) ? 1u : 0u; };
  return {allow(0) | (allow(2) << 1), allow(1) | (allow(3) << 1)};
}

// What the rule leaves of the down pattern for an up pattern of weight w:
// `forced` down orbitals must be occupied, `free` ones may be either.
struct DownShape {
  bool possible;
  std::uint64_t forced;
  std::uint64_t free;
};

// Only the weight matters, because the rule is the same on every site. For 4 sites, rule {3, 1}
// and w = 1, the three up-empty sites are free and the occupied one must stay without a down
// particle: forced 0, free 3. Needs w <= sites, or the subtraction wraps.
DownShape down_shape(SiteRule rule, std::uint64_t sites, std::uint64_t w) {
  const std::uint64_t empty = sites - w;
  // A rule of 0 rules out the weight only if some site is in that up state; with w = 0 it does not
  // matter what occupied sites allow.
  if ((empty > 0 && rule.when_up_empty == 0) || (w > 0 && rule.when_up_occupied == 0)) return {false, 0, 0};
  return {true, (rule.when_up_empty == 2 ? empty : 0) + (rule.when_up_occupied == 2 ? w : 0),
          (rule.when_up_empty == 3 ? empty : 0) + (rule.when_up_occupied == 3 ? w : 0)};
}

std::uint64_t down_choices(const DownShape& shape, std::optional<std::uint64_t> down) {
  if (!shape.possible) return 0;
  // A shift by 64 would be undefined, and 2^64 does not fit the result anyway, so it saturates.
  if (!down) return shape.free >= 64 ? kSaturated : (1ull << shape.free);
  // The first test guards the subtraction in the second from wrapping below zero.
  if (*down < shape.forced || *down - shape.forced > shape.free) return 0;
  return binomial_saturating(shape.free, *down - shape.forced);
}

// Calls f with every `bits`-bit value of the given weight, ascending.
template <typename F>
void for_each_combination(std::uint64_t bits, std::uint64_t weight, F&& f) {
  // The loop is bounded by the count, not by a largest value, so it never steps past the last
  // pattern, where the addition below could run out of 64 bits. Weight 0 gives a count of 1: f
  // sees 0 and the loop ends before the count of trailing zeros is taken of 0, which is undefined.
  const std::uint64_t total = binomial_saturating(bits, weight);
  if (total == 0) return;
  std::uint64_t v = weight >= 64 ? ~0ull : (1ull << weight) - 1;
  for (std::uint64_t i = 0;;) {
    f(v);
    if (++i == total) break;
    // Steps to the next larger value with as many set bits: the lowest run of ones carries its top
    // bit up by one and the rest drop to the bottom. For 0110, t = 0010, r = 1000, and the refill
    // is 0001, giving 1001.
    const std::uint64_t t = v & (~v + 1);
    const std::uint64_t r = v + t;
    // The two right shifts stay apart because their sum can reach 64, as for a single bit at
    // position 62, and one shift by that much is undefined.
    v = r | (((v ^ r) >> 2) >> __builtin_ctzll(t));
  }
}

// Scatters the low bits of `bits` onto the set bits of `mask`, in order; the
// map is increasing, so ascending inputs give ascending outputs.
std::uint64_t deposit(std::uint64_t bits, std::uint64_t mask) {
  // Each round consumes one input bit and the lowest remaining mask bit. Input 101 on mask 11010
  // fills mask positions 1 and 4, giving 10010; input bits beyond the mask's weight are dropped.
  std::uint64_t out = 0;
  for (; bits != 0 && mask != 0; mask &= mask - 1, bits >>= 1)
    if (bits & 1) out |= mask & (~mask + 1);
  return out;
}

// Calls f with every down pattern over the given orbitals, ascending.
template <typename F>
void for_each_down(std::uint64_t forced_mask, std::uint64_t free_mask, std::optional<std::uint64_t> down,
                   F&& f) {
  const auto forced = static_cast<std::uint64_t>(__builtin_popcountll(forced_mask));
  const auto free = static_cast<std::uint64_t>(__builtin_popcountll(free_mask));
  if (down) {
    // A down count below the forced orbitals, or above forced plus free, has no pattern, so f is
    // not called.
    if (*down < forced || *down - forced > free) return;
    for_each_combination(free, *down - forced,
                         [&](std::uint64_t c) { f(forced_mask | deposit(c, free_mask)); });
    return;
  }
  // The end test follows the call, so that 64 free orbitals can end at the all-ones value without
  // c wrapping, and no free orbital still gives one call with the forced mask alone.
  const std::uint64_t last = free >= 64 ? ~0ull : (1ull << free) - 1;
  for (std::uint64_t c = 0;; ++c) {
    f(forced_mask | deposit(c, free_mask));
    if (c == last) break;
  }
}

// One selected count per species; an absent count means every weight of that species.
struct PairRequest {
  std::optional<std::uint64_t> up;
  std::optional<std::uint64_t> down;
};

// For each up weight, multiplies the number of up patterns by the down patterns each of them
// admits. This product holds because the down choices depend on the weight of the up pattern, not
// on its positions. The result sticks at kSaturated instead of wrapping.
std::uint64_t pair_count(SiteRule rule, std::uint64_t sites, const PairRequest& pair) {
  std::uint64_t total = 0;
  const std::uint64_t first = pair.up.value_or(0);
  const std::uint64_t last = pair.up.value_or(sites);
  for (std::uint64_t w = first; w <= last; ++w)
    total = saturating_add(total, saturating_mul(binomial_saturating(sites, w),
                                                 down_choices(down_shape(rule, sites, w), pair.down)));
  return total;
}

// pair_count in 128 bits; absent past them.
std::optional<unsigned __int128> pair_count_128(SiteRule rule, std::uint64_t sites, const PairRequest& pair) {
  unsigned __int128 total = 0;
  const std::uint64_t first = pair.up.value_or(0);
  const std::uint64_t last = pair.up.value_or(sites);
  for (std::uint64_t w = first; w <= last; ++w) {
    const DownShape shape = down_shape(rule, sites, w);
    // Weights without any down pattern are skipped here, which also keeps the subtraction in the
    // down count below from wrapping.
    if (!shape.possible || (pair.down && (*pair.down < shape.forced || *pair.down - shape.forced > shape.free)))
      continue;
    const auto ups = fixed_weight_sector_count_128(sites, true, w, std::nullopt);
    // Without a selected down count the weight passed is forced - forced = 0, and the false flag
    // marks it as not fixed.
    const auto downs = fixed_weight_sector_count_128(shape.free, pair.down.has_value(),
                                                     pair.down.value_or(shape.forced) - shape.forced, std::nullopt);
    unsigned __int128 product = 0;
    if (!ups || !downs || __builtin_mul_overflow(*ups, *downs, &product) ||
        __builtin_add_overflow(total, product, &total))
      return std::nullopt;
  }
  return total;
}

// Appends every allowed state of one count pair, ascending by up pattern
// within each up weight and by down pattern within each up pattern.
void append_pair_states(SiteRule rule, std::uint64_t sites, const PairRequest& pair,
                        std::vector<PackedState>& out) {
  // Mask of the chain's sites, with the 64-site case apart because a shift by 64 is undefined.
  const std::uint64_t low = sites >= 64 ? ~0ull : (1ull << sites) - 1;
  const std::uint64_t first = pair.up.value_or(0);
  const std::uint64_t last = pair.up.value_or(sites);
  std::vector<std::uint64_t> downs;
  for (std::uint64_t w = first; w <= last; ++w) {
    // Drops weights that would walk every up pattern only to find no down pattern for it.
    if (down_choices(down_shape(rule, sites, w), pair.down) == 0) continue;
    auto emit = [&](std::uint64_t u, std::uint64_t d) {
      out.push_back(static_cast<PackedState>(u) | (static_cast<PackedState>(d) << sites));
    };
    if (rule.when_up_empty == rule.when_up_occupied) {
      // The down patterns do not depend on the up pattern: list them once.
      downs.clear();
      for_each_down(rule.when_up_empty == 2 ? low : 0, rule.when_up_empty == 3 ? low : 0, pair.down,
                    [&](std::uint64_t d) { downs.push_back(d); });
      for_each_combination(sites, w, [&](std::uint64_t u) {
        for (const std::uint64_t d : downs) emit(u, d);
      });
      continue;
    }
    // Mask of the sites whose rule equals `wanted` for this up pattern: 2 selects the forced down
    // orbitals, 3 the free ones. With 4 sites, rule {3, 1} and u = 0001, the free mask is 1110 and
    // the forced mask is 0.
    auto orbitals = [&](unsigned wanted, std::uint64_t u) {
      return (rule.when_up_empty == wanted ? ~u & low : 0) | (rule.when_up_occupied == wanted ? u : 0);
    };
    for_each_combination(sites, w, [&](std::uint64_t u) {
      for_each_down(orbitals(2, u), orbitals(3, u), pair.down, [&](std::uint64_t d) { emit(u, d); });
    });
  }
}

// Colexicographic rank of a pattern of at most 64 bits together with its
// weight, in one walk over the set bits (ranks below 2^64 cannot overflow).
struct RankAndWeight {
  std::uint64_t rank;
  std::uint64_t weight;
};
// Adds the binomial of (position, running count) for each set bit from the lowest up. Pattern 1010
// has bits at 1 and 3, so its rank is C(1,1) + C(3,2) = 1 + 3 = 4, after 0011, 0101, 0110 and
// 1001. The table is read with 129 entries per position.
inline RankAndWeight rank_and_weight(std::uint64_t bits, const std::uint64_t* binomials) {
  RankAndWeight out{0, 0};
  while (bits != 0) {
    const auto p = static_cast<std::uint64_t>(__builtin_ctzll(bits));
    bits &= bits - 1;
    out.rank += binomials[p * 129 + ++out.weight];
  }
  return out;
}

[[noreturn]] void throw_arity(std::size_t letters, std::size_t sites) {
  throw TalvoError::invalid_coupling("operator arity " + std::to_string(letters) + " does not match " +
                                     std::to_string(sites) + " sites");
}

// Replaces an error about one side of the '|' by one that carries the whole operator text. An
// absent result is passed on as a change that is not a single number.
std::optional<std::int32_t> number_change_of_part(std::string_view part, std::string_view text) {
  try {
    return operator_number_change(part);
  } catch (const TalvoError&) {
    throw_unknown_text(text, kFermionLetters);
  }
}

}  // namespace

LocalOccupationConstraint LocalOccupationConstraint::make(std::uint64_t species,
                                                          std::vector<std::uint64_t> allowed) {
  // Must come before the shift by `species` below, which is defined only under 64.
  if (species >= 64)
    throw TalvoError::unsupported_backend("the local binary-species dimension exceeds usize");
  if (species == 0)
    throw TalvoError::invalid_sector("a local occupation constraint needs at least one species");
  if (allowed.empty())
    throw TalvoError::invalid_sector("a local occupation constraint must allow at least one state");
  for (const std::uint64_t pattern : allowed)
    if ((pattern >> species) != 0)
      throw TalvoError::invalid_sector("an allowed local occupation is outside the binary-species space");
  // allows() searches by bisection, so the list has to be sorted; dropping repeats also lets its
  // one-entry shortcut apply to a pattern given twice.
  std::sort(allowed.begin(), allowed.end());
  allowed.erase(std::unique(allowed.begin(), allowed.end()), allowed.end());
  return LocalOccupationConstraint(std::move(allowed), species);
}

bool LocalOccupationConstraint::allows(std::uint64_t pattern) const noexcept {
  if (allowed_.size() == 1) return allowed_.front() == pattern;
  return std::binary_search(allowed_.begin(), allowed_.end(), pattern);
}

// Gathers each site's local pattern from the species blocks of the packed state, where species s
// of site j is bit s * sites + j. With 3 sites, site 1 is read from bits 1 and 4. The limit of 128
// orbitals keeps every shift within the packed state, and bits above the last orbital are not
// looked at.
bool LocalOccupationConstraint::accepts_packed_state(PackedState state, std::uint64_t sites) const {
  std::uint64_t orbitals;
  if (__builtin_mul_overflow(species_, sites, &orbitals))
    throw TalvoError::unsupported_backend("binary-species orbital count overflow");
  if (orbitals > 128)
    throw TalvoError::unsupported_backend(
        "the packed local-constraint backend supports at most 128 orbitals");
  for (std::uint64_t j = 0; j < sites; ++j) {
    std::uint64_t pattern = 0;
    for (std::uint64_t s = 0; s < species_; ++s)
      pattern |= static_cast<std::uint64_t>((state >> (s * sites + j)) & 1) << s;
    if (!allows(pattern)) return false;
  }
  return true;
}

std::optional<unsigned __int128> SpinfulFermionBasisBuilder::exact_size() const {
  // Past 64 sites the patterns no longer fit the 64-bit words, so no count is given.
  if (sites_ > 64) return std::nullopt;
  std::vector<PairRequest> pairs;
  if (particle_sectors_) {
    // Repeated pairs give the same states.
    std::vector<SpinfulSector> distinct = *particle_sectors_;
    std::sort(distinct.begin(), distinct.end());
    distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
    for (const auto& [up, down] : distinct) pairs.push_back({up, down});
  } else {
    pairs.push_back({particles_up_, particles_down_});
  }
  const SiteRule rule = site_rule(constraint_);
  // The distinct pairs have no state in common, so their counts simply add up.
  unsigned __int128 exact = 0;
  for (const auto& pair : pairs) {
    const std::optional<unsigned __int128> part = pair_count_128(rule, sites_, pair);
    if (!part || __builtin_add_overflow(exact, *part, &exact)) return std::nullopt;
  }
  return exact;
}

SpinfulFermionBasis1D SpinfulFermionBasisBuilder::build() && {
  if (sites_ > 64)
    throw TalvoError::unsupported_backend("the packed spinful backend supports at most 64 sites");
  // site_rule() asks only for patterns 0 to 3, which describe exactly two species.
  if (constraint_ && constraint_->species() != 2)
    throw TalvoError::invalid_sector("spinful fermions require a two-species local occupation constraint");
  std::vector<PairRequest> pairs;
  if (particle_sectors_) {
    if (particle_sectors_->empty())
      throw TalvoError::invalid_sector("spinful particle-sector union must be nonempty");
    for (const auto& [up, down] : *particle_sectors_) pairs.push_back({up, down});
  } else {
    pairs.push_back({particles_up_, particles_down_});
  }
  for (const auto& pair : pairs) {
    // The results are dropped: the calls are made for their check of each count against the sites,
    // ahead of the formulas that subtract a weight from the sites.
    fixed_weight_count(sites_, pair.up.has_value(), pair.up.value_or(0));
    fixed_weight_count(sites_, pair.down.has_value(), pair.down.value_or(0));
  }

  SpinfulFermionBasis1D basis;
  basis.particles_up_ = particles_up_;
  basis.particles_down_ = particles_down_;
  basis.sites_ = sites_;
  // Shifted in the 128-bit type, so 64 sites still give a full mask.
  basis.up_mask_ = (static_cast<PackedState>(1) << sites_) - 1;
  if (particle_sectors_) {
    // Kept sorted and without repeats because the sector tests look up shifted pairs in it by
    // binary search.
    basis.distinct_sectors_ = *particle_sectors_;
    std::sort(basis.distinct_sectors_.begin(), basis.distinct_sectors_.end());
    basis.distinct_sectors_.erase(std::unique(basis.distinct_sectors_.begin(), basis.distinct_sectors_.end()),
                                  basis.distinct_sectors_.end());
    // Repeated pairs give the same states: build each distinct pair once.
    pairs.clear();
    for (const auto& [up, down] : basis.distinct_sectors_) pairs.push_back({up, down});
  }

  // The states that the constraint keeps are counted in closed form and
  // generated directly, so nothing is allocated for states it forbids.
  const SiteRule rule = site_rule(constraint_);
  std::uint64_t total = 0;
  for (const auto& pair : pairs) total = saturating_add(total, pair_count(rule, sites_, pair));
  // Every state of 2 L orbitals: a space of 4^L states that 64-bit indices
  // may not number.
  if (!checks_only_ && sized_ && !particle_sectors_ && !particles_up_ && !particles_down_ && !constraint_)
    ensure_state_space_indexable(4, sites_);
  // Past 64 bits: the exact count, where 128 bits hold it.
  if (!checks_only_ && sized_ && total == kSaturated) refuse_saturated_count(exact_size());
  // Comes before the reservation, so a request that is too large is refused before memory is asked
  // for.
  if (!checks_only_ && sized_) ensure_state_count_holdable(total, sizeof(PackedState));
  // Answers a fresh default basis, not the partly filled one.
  if (checks_only_) return SpinfulFermionBasis1D{};
  // A shell has passed the same checks as a full basis, size tests included unless sized(false)
  // was given. With `ranked_` false, find() searches the empty state list and finds nothing.
  if (shell_) {
    basis.ranked_ = false;
    basis.particle_sectors_ = std::move(particle_sectors_);
    basis.constraint_ = std::move(constraint_);
    return basis;
  }
  basis.states_.reserve(total);
  for (const auto& pair : pairs) append_pair_states(rule, sites_, pair, basis.states_);
  // A single pair with a fixed up count is already generated in basis order. Several up weights
  // are not: weight by weight, 100 comes before 011, though it is the larger pattern. `pairs` is
  // not empty here, since an empty union was refused above.
  if (pairs.size() > 1 || !pairs.front().up) {
    std::sort(basis.states_.begin(), basis.states_.end(),
              [&](PackedState a, PackedState b) { return basis.order_key(a) < basis.order_key(b); });
  }

  // Only without a union or a constraint does every up pattern carry the same list of down
  // patterns, which the arithmetic in find() depends on.
  basis.ranked_ = !particle_sectors_ && !constraint_;
  if (basis.ranked_) {
    // The number of down patterns per up pattern, which is the stride between consecutive up
    // patterns in the index. At 64 sites with any down count it would be 2^64 and saturates;
    // find() gives no index in that case.
    basis.down_count_ = particles_down_ ? binomial_saturating(sites_, *particles_down_)
                        : sites_ <= 63  ? (1ull << sites_)
                                        : kSaturated;
  }
  basis.particle_sectors_ = std::move(particle_sectors_);
  basis.constraint_ = std::move(constraint_);
  return basis;
}

std::optional<std::uint64_t> SpinfulFermionBasis1D::find(PackedState state) const noexcept {
  if (!ranked_) {
    const PackedState key = order_key(state);
    // The search uses the same key as the sort in build(); the found state is then compared in
    // full, as the bisection only gives the first key that is not smaller.
    auto it = std::lower_bound(states_.begin(), states_.end(), key,
                               [&](PackedState s, PackedState k) { return order_key(s) < k; });
    if (it == states_.end() || *it != state) return std::nullopt;
    return static_cast<std::uint64_t>(it - states_.begin());
  }
  const PackedState down = state >> sites_;
  // No state of the chain has a bit at or above 2L.
  if ((down >> sites_) != 0) return std::nullopt;
  const auto up = static_cast<std::uint64_t>(state & up_mask_);
  const std::uint64_t* binomials = binomial_table();
  // With every up weight present, the patterns are all the integers in order and each is its own
  // rank.
  std::uint64_t up_rank = up;
  if (particles_up_) {
    const RankAndWeight r = rank_and_weight(up, binomials);
    if (r.weight != *particles_up_) return std::nullopt;
    up_rank = r.rank;
  }
  // sites <= 64 here, so the down pattern fits in 64 bits.
  std::uint64_t down_rank = static_cast<std::uint64_t>(down);
  if (particles_down_) {
    const RankAndWeight r = rank_and_weight(down_rank, binomials);
    if (r.weight != *particles_down_) return std::nullopt;
    down_rank = r.rank;
  } else if (sites_ > 63) {
    return std::nullopt;
  }
  // Index = up rank * stride + down rank. With 3 sites and one particle of each kind the stride is
  // 3; up 010 has rank 1 and down 100 rank 2, giving 1 * 3 + 2 = 5. Overflow or an index past the
  // list means the state is absent.
  std::uint64_t i;
  if (__builtin_mul_overflow(up_rank, down_count_, &i) || __builtin_add_overflow(i, down_rank, &i) ||
      i >= states_.size())
    return std::nullopt;
  return i;
}

std::optional<Transition<PackedState>> SpinfulFermionBasis1D::apply_local_symbols(
    PackedState state, const LetterSequence& letters, bool separated, std::size_t split, Sites sites) const {
  if (letters.size() != sites.size() || (separated && split > letters.size()))
    throw_arity(letters.size(), sites.size());
  Complex amplitude(1.0, 0.0);
  // The rightmost letter acts first, as in an operator product, so each letter sees the state left
  // by those to its right.
  for (std::size_t i = letters.size(); i-- > 0;) {
    const std::uint64_t s = sites[i];
    std::uint64_t orbital = s;
    // Written with '|', sites run from 0 to L - 1 and letters from `split` on move to the down
    // orbitals: with 3 sites, site 1 becomes orbital 4. Written without it, a site number is
    // already an orbital from 0 to 2L - 1.
    if (separated) {
      if (s >= sites_) throw TalvoError::site_out_of_range(s, sites_);
      if (i >= split) orbital = s + sites_;
    } else if (s >= 2 * sites_) {
      throw TalvoError::site_out_of_range(s, 2 * sites_);
    }
    auto image = apply_fermion(state, static_cast<unsigned>(orbital), letters[i]);
    // One letter without an image makes the whole product zero, so the remaining letters are not
    // applied.
    if (!image) return std::nullopt;
    state = image->state;
    amplitude *= image->amplitude;
  }
  return Transition<PackedState>{state, amplitude};
}

std::optional<Transition<PackedState>> SpinfulFermionBasis1D::apply_local(PackedState state,
                                                                          std::string_view text,
                                                                          Sites sites) const {
  const LetterSequence letters = operator_chars(text, sites);
  const bool separated = text.find('|') != std::string_view::npos;
  return apply_local_symbols(state, letters, separated, letters_before_separator(text), sites);
}

// Asks that every selected pair, shifted by the change, is again a selected pair. It does not ask
// whether the operator can act on that pair. For {(1, 2), (2, 1)} and a change of (+1, -1), the
// first pair lands on the second but the second leaves the set, so the answer is false.
bool SpinfulFermionBasis1D::sectors_preserved(std::int64_t change_up, std::int64_t change_down) const {
  const auto L = static_cast<std::int64_t>(sites_);
  for (const auto& [up, down] : distinct_sectors_) {
    const std::int64_t u = static_cast<std::int64_t>(up) + change_up;
    const std::int64_t d = static_cast<std::int64_t>(down) + change_down;
    // Tested before the casts, since a negative count would turn into a huge unsigned one.
    if (u < 0 || u > L || d < 0 || d > L) return false;
    const SpinfulSector shifted{static_cast<std::uint64_t>(u), static_cast<std::uint64_t>(d)};
    if (!std::binary_search(distinct_sectors_.begin(), distinct_sectors_.end(), shifted)) return false;
  }
  return true;
}

bool SpinfulFermionBasis1D::operator_preserves_particle_sector(std::string_view text) const {
  // Without a '|' the whole text counts as the up part and the down part is empty.
  const std::size_t bar = text.find('|');
  const std::string_view up_part = text.substr(0, bar);
  const std::string_view down_part =
      bar == std::string_view::npos ? std::string_view() : text.substr(bar + 1);
  if (down_part.find('|') != std::string_view::npos) throw TalvoError::invalid_operator(std::string(text));
  const auto change_up = number_change_of_part(up_part, text);
  std::optional<std::int32_t> change_down;
  if (change_up) change_down = number_change_of_part(down_part, text);
  // Without a definite change on both sides, the operator is accepted only when no count is
  // selected at all.
  if (!change_up || !change_down) return !particle_sectors_ && !particles_up_ && !particles_down_;
  // With plain counts only a selected species has to keep its number; the other may change freely.
  if (!particle_sectors_) {
    if (particles_up_ && *change_up != 0) return false;
    return !particles_down_ || *change_down == 0;
  }
  return sectors_preserved(*change_up, *change_down);
}

// Sharper than the test on the text alone: knowing the sites, it splits the letters by the orbital
// they act on and lets a term pass if it vanishes on the states it would move out. Letters and
// sites are checked in full before any answer is given.
bool SpinfulFermionBasis1D::operator_preserves_particle_sector_on_sites(std::string_view text,
                                                                        Sites sites) const {
  const LetterSequence letters = operator_chars(text, sites);
  const bool separated = text.find('|') != std::string_view::npos;
  const std::size_t split = separated ? letters_before_separator(text) : letters.size();
  // Each letter on its orbital: written apart, the letters after '|' act on
  // the down orbital of their site.
  std::vector<SiteLetter> up, down;
  bool definite = true;
  for (std::size_t i = 0; i < letters.size(); ++i) {
    std::uint64_t orbital = sites[i];
    if (separated) {
      if (orbital >= sites_) throw TalvoError::site_out_of_range(orbital, sites_);
      if (i >= split) orbital += sites_;
    } else if (orbital >= 2 * sites_) {
      throw TalvoError::site_out_of_range(orbital, 2 * sites_);
    }
    switch (letters[i]) {
      case U'x':
      case U'y':
        // Clears the flag and falls through, so that x and y are still listed with their species
        // for the indefinite test.
        definite = false;
        [[fallthrough]];
      case U'+':
      case U'-':
      case U'I':
      case U'n':
      case U'z':
        (orbital < sites_ ? up : down).push_back({orbital, static_cast<char>(letters[i])});
        break;
      default:
        throw_unknown_text(text, kFermionLetters);
    }
  }
  if (!definite) return indefinite_part_keeps_sector(up, down) || ladder_part_vanishes(text, sites, 2);
  // A definite part keeps the sector unless it acts on one of its states
  // (a pair of counts) and moves that pair out.
  const CountReach reach_up(up, 2, sites_);
  const CountReach reach_down(down, 2, sites_);
  // If either species' part is zero, the whole product is zero and leads nowhere.
  if (reach_up.vanishes() || reach_down.vanishes()) return true;
  const std::int64_t change_up = reach_up.change();
  const std::int64_t change_down = reach_down.change();
  if (particle_sectors_) {
    for (const auto& [u, d] : distinct_sectors_) {
      // Pairs on which the term gives zero cannot leave the sector. For {(1, 0), (0, 1)} and a
      // term that turns an up particle into a down one, (1, 0) goes to (0, 1) and (0, 1) is
      // skipped, so the sector is kept, whereas sectors_preserved() would refuse it.
      if (!reach_up.acts_from(u) || !reach_down.acts_from(d)) continue;
      const std::int64_t to_up = static_cast<std::int64_t>(u) + change_up;
      const std::int64_t to_down = static_cast<std::int64_t>(d) + change_down;
      // Only the lower bound needs a test, ahead of the unsigned casts; a count that is too large
      // is simply not found in the list.
      if (to_up < 0 || to_down < 0) return false;
      const SpinfulSector shifted{static_cast<std::uint64_t>(to_up), static_cast<std::uint64_t>(to_down)};
      if (!std::binary_search(distinct_sectors_.begin(), distinct_sectors_.end(), shifted)) return false;
    }
    return true;
  }
  // A change in a selected count matters only if the term acts from the selected counts of both
  // species; failing for one of them makes the product zero.
  const bool moves = (particles_up_ && change_up != 0) || (particles_down_ && change_down != 0);
  return !moves || (particles_up_ && !reach_up.acts_from(*particles_up_)) ||
         (particles_down_ && !reach_down.acts_from(*particles_down_));
}

bool SpinfulFermionBasis1D::indefinite_part_keeps_sector(std::span<const SiteLetter> up,
                                                         std::span<const SiteLetter> down) const {
  // An x or y of a species whose count is selected may change it either way.
  const auto change = [](std::span<const SiteLetter> letters) -> std::optional<std::int64_t> {
    // Letters other than the ladders and x or y leave the count as it is and add 0.
    std::int64_t net = 0;
    for (const SiteLetter& l : letters) {
      if (l.letter == 'x' || l.letter == 'y') return std::nullopt;
      net += l.letter == '+' ? 1 : l.letter == '-' ? -1 : 0;
    }
    return net;
  };
  const auto change_up = change(up);
  const auto change_down = change(down);
  // The two && operands test that a change is known, not that it is nonzero; the values are judged
  // by sectors_preserved().
  if (particle_sectors_) return change_up && change_down && sectors_preserved(*change_up, *change_down);
  // An absent change compares unequal to 0, so x or y on a selected species fails here, while on
  // an unselected species it does no harm. With only the up count selected, a balanced +- on up
  // orbitals and an x on a down orbital keep the sector.
  return !(particles_up_ && change_up != std::optional<std::int64_t>(0)) &&
         !(particles_down_ && change_down != std::optional<std::int64_t>(0));
}

}  // namespace talvo
