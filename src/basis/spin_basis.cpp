/*
 * Builds the basis of a chain of spins and answers which index, orbit and phase a packed state has
 * in it. A state is one integer in base d = 2S + 1, site 0 the least significant digit. The
 * builder validates and sizes the request first, then picks one of three forms: the whole chain,
 * where a state is its own index; a plain list of a sector's states; or a symmetry-reduced list
 * with one representative an orbit. The reduction fills the characters, representatives and orbit
 * sizes, and the orbit lookup rests on all three. Transitions are first worked out on plain states
 * and then folded onto representatives through that lookup.
 */
#include "basis/spin_basis.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>
#include <string>

#include "basis/sector_count.hpp"
#include "core/checked_arithmetic.hpp"
#include "core/memory_limits.hpp"
#include "core/number_format.hpp"
#include "core/root_of_unity.hpp"
#include "core/thresholds.hpp"

namespace talvo {

namespace {

// Set bits of every byte value (the baseline instruction set has no popcount).
constexpr auto kByteBits = [] {
  std::array<std::uint8_t, 256> bits{};
  // The entry at v >> 1 is already filled because v >> 1 is below v; 6 takes the 2 of 3 and adds a
  // low bit of 0.
  for (unsigned v = 1; v < 256; ++v) bits[v] = static_cast<std::uint8_t>(bits[v >> 1] + (v & 1));
  return bits;
}();

}  // namespace

// Consumes the builder. The order matters: validation and sizing come before the state lists are
// allocated, so a request too large is refused cheaply. With checks_only_ the result is an empty
// basis and only the throws count; with shell_ it carries the parameters and matrix elements but
// no states.
SpinBasis1D SpinBasisBuilder::build() && {
  if (spin_twice_ == 0)
    throw TalvoError::invalid_sector("spin_twice must be positive; " + std::string(kSpinTwiceRemedy));
  if (normalization_ != SpinNormalization::AngularMomentum && spin_twice_ != 1)
    throw TalvoError::invalid_options("the Pauli convention is defined only for spin one-half");
  // The largest digit sum a state can have, each site holding at most 2S: 4 sites of spin 1 give
  // 8.
  const std::uint64_t maximum = saturating_mul(sites_, spin_twice_);
  if (particle_sectors_)
    particle_sectors_ = canonical_particle_sectors(std::move(*particle_sectors_), maximum, "spin");

  SpinBasis1D basis;
  basis.magnetization_ = magnetization_;
  basis.particle_sectors_ = particle_sectors_;
  basis.sites_ = sites_;
  basis.spin_twice_ = spin_twice_;
  basis.normalization_ = normalization_;
  const std::uint64_t d = static_cast<std::uint64_t>(spin_twice_) + 1;
  basis.d_ = d;
  // Only d = 2, 4, 8, ... lets a digit fill whole bits: spin 3/2 has d = 4 and 2 bits a site,
  // while spin 1 has d = 3 and must go through division by place values.
  basis.power_of_two_ = (d & (d - 1)) == 0;
  basis.bits_per_site_ = basis.power_of_two_ ? static_cast<std::uint32_t>(__builtin_ctzll(d)) : 0;
  // A bit mask only when d is a power of two; otherwise it is just the top digit.
  basis.digit_mask_ = d - 1;

  // Tests the place value of the top site, not d^L: 128 sites of spin one-half pass, as 2^127 fits
  // and their states fill the 128 bits exactly, though 2^128 itself would not fit. The test on
  // sites_ keeps L - 1 from wrapping at zero.
  if (sites_ > 0 && !checked_power(d, sites_ - 1)) {
    // (2S + 1)^(L - 1) >= 2^128: the states need more than 128 bits.
    const std::string spin =
        spin_twice_ % 2 == 0 ? std::to_string(spin_twice_ / 2) : std::to_string(spin_twice_) + "/2";
    throw TalvoError::unsupported_backend(std::string(kSpinPlaceValueOverflow) + ": " +
                                          std::to_string(sites_) + " sites of spin " + spin +
                                          " take more than the 128 encoded bits of a packed state");
  }
  basis.place_values_ = digit_place_values(d, sites_);

  const double S = spin_twice_ / 2.0;
  const double f = normalization_ == SpinNormalization::Pauli ? 2.0 : 1.0;
  const bool pauli = normalization_ != SpinNormalization::AngularMomentum;
  // Multiplied by the spin one-half raising element this gives 0.5 * 1 for angular momentum, 0.5 *
  // 2 for Pauli and 1 * 1 for PauliCartesian, so the two Pauli conventions agree in that product
  // and differ in the raising element itself.
  basis.xy_factor_ = normalization_ == SpinNormalization::PauliCartesian ? 1.0 : 0.5;
  for (std::uint64_t k = 0; k < d; ++k) {
    // Digit k stands for m = k - S, so digit 0 is the lowest projection: spin 1 maps 0, 1, 2 to
    // -1, 0, 1.
    const double m = static_cast<double>(k) - S;
    basis.z_values_.push_back(pauli ? 2.0 * m : m);
    // The element from k to k + 1, zero at the top digit where there is nothing to raise to. Spin
    // 1 at k = 0 has m = -1 and gives sqrt(2 - 0) = sqrt(2).
    basis.raise_values_.push_back(k < spin_twice_ ? f * std::sqrt(S * (S + 1) - m * (m + 1)) : 0.0);
    basis.lower_values_.push_back(k > 0 ? f * std::sqrt(S * (S + 1) - m * (m - 1)) : 0.0);
  }

  // Size the sector in closed form (the same checks as the enumeration) so
  // that the cheap checks below run before anything is allocated.
  const bool restricted = magnetization_.has_value();
  // The 0 is a filler when no magnetization is set; `restricted` tells the two cases apart, since
  // 0 is also a valid count.
  const std::uint64_t up = magnetization_.value_or(0);
  // Spin one-half counts set bits, higher spins count digit sums: 4 sites with 2 up give 6 states,
  // and 2 sites of spin 1 with sum 2 give 3 (digits 02, 11 and 20).
  const std::uint64_t count =
      spin_twice_ == 1 ? fixed_weight_sector_count(sites_, restricted, up, particle_sectors_)
                       : fixed_digit_sum_sector_count(sites_, d, restricted, up, particle_sectors_);
  // A reduced chain streams over the sector's states and keeps one state an
  // orbit, at least count / |G| of them with their orbit sizes; any other
  // chain lists (or indexes) every state.
  const std::uint64_t group = (momentum_ ? sites_ : 1) * (parity_ ? 2 : 1);
  const bool reducing = momentum_.has_value() || parity_.has_value();
  // Only a chain with no count restriction and no symmetry has every integer below d^L as a state.
  const bool identity = !restricted && !particle_sectors_ && !reducing;
  // The chain of every state lists nothing (each state is its own index).
  if (!checks_only_ && sized_ && !identity) {
    // A reduced sector keeps about count / |G| states; near or past what can
    // be held, the sector's own size decides and is named (its characters'
    // exact sum where they allow it, else that bound).
    if (reducing) {
      const std::uint64_t bytes = sizeof(PackedState) + sizeof(std::uint64_t);
      // The floor of 1 guards the division: momentum on zero sites makes the group 0, and the site
      // check that refuses it comes further down.
      const std::uint64_t bound = count / std::max<std::uint64_t>(group, 1);
      // The bound can fall short, because symmetric states have small orbits: 4 spins one-half
      // with 2 up and momentum 0 give 6 / 4 = 1, yet the orbits of 0011 and 0101 both stay.
      // Doubling it leaves a margin before the costlier exact count is asked for.
      if (count == kSaturated || !holdable(saturating_mul(bound, 2), bytes)) {
        std::optional<SectorList> counts = particle_sectors_;
        // A fixed magnetization is passed on as a union of one count.
        if (restricted) counts = SectorList{up};
        const std::optional<unsigned __int128> exact =
            chain_sector_dimension(sites_, d, false, counts, momentum_, parity_);
        // Has to come before the cast to 64 bits below, which would drop the high bits.
        if (exact && *exact > kSaturated) refuse_unindexable(format_u128(*exact));
        if (exact)
          ensure_state_count_holdable(static_cast<std::uint64_t>(*exact), bytes);
        else
          ensure_state_count_holdable(bound, bytes, true);
      }
    } else if (count == kSaturated) {
      // A saturated count no longer tells the size, so it is counted again in 128 bits for the
      // refusal.
      refuse_saturated_count(spin_twice_ == 1
                                 ? fixed_weight_sector_count_128(sites_, restricted, up, particle_sectors_)
                                 : fixed_digit_sum_sector_count_128(sites_, d, restricted, up, particle_sectors_));
    } else {
      // The list the chain keeps: 64 bits a state where every state fits.
      ensure_state_count_holdable(count, compact_state_bytes(sites_, d));
    }
  }
  // Each state of the whole chain is its own index.
  if (!checks_only_ && identity && (sized_ || !shell_)) ensure_state_space_indexable(d, sites_);

  // Must stand before the momentum is reduced, which takes a remainder by the site count.
  if (sites_ == 0)
    throw TalvoError::invalid_sector(
        "symmetry sectors require at least one site; the request gave `sites` 0: give `sites` 1 or more");
  if (parity_ && *parity_ != 1 && *parity_ != -1)
    throw TalvoError::invalid_sector("parity must be either -1 or +1");
  if (sites_ >= (1ull << 63)) throw TalvoError::unsupported_backend("site count is too large");
  if (momentum_) {
    const auto L = static_cast<std::int64_t>(sites_);
    // The remainder keeps the sign of the request, so a negative one is lifted into 0 .. L - 1: -1
    // on 8 sites becomes 7.
    std::int64_t k = static_cast<std::int64_t>(*momentum_) % L;
    if (k < 0) k += L;
    basis.momentum_ = static_cast<std::uint64_t>(k);
    // Reflection turns momentum k into -k, so the two share a sector only when 2k is a multiple of
    // L: 0 and 4 on 8 sites, 0 alone on 7.
    if (parity_ && k != 0 && 2 * static_cast<std::uint64_t>(k) != sites_) {
      const std::string momenta = sites_ % 2 == 0 ? "0 or " + std::to_string(sites_ / 2) : "0";
      throw TalvoError::incompatible_symmetry(
          "parity can share a one-dimensional sector with momentum only at k=0 or k=pi; the request's "
          "`momentum` m is k = 2 pi m / L, so k=0 and k=pi are `momentum` 0 and L/2: on " +
          std::to_string(sites_) + " sites" + (sites_ % 2 == 0 ? "" : " (odd, no L/2)") +
          " give `momentum` " + momenta + " (not " + std::to_string(*momentum_) + "), or drop `parity`");
    }
  }
  basis.parity_ = parity_;
  if (checks_only_) return SpinBasis1D{};
  if (shell_) return basis;

  // Nothing is listed here: find() compares the state with size_ and returns it as the index.
  if (identity) {
    basis.identity_states_ = true;
    basis.size_ = count;
    return basis;
  }
  if (basis.reduced()) {
    basis.reduce(orbit_table_limit_);
    return basis;
  }
  StateArray states = spin_twice_ == 1
                          ? fixed_weight_sector_array(sites_, restricted, up, particle_sectors_)
                          : fixed_digit_sum_sector_array(sites_, d, restricted, up, particle_sectors_);
  {
    // Read before the move below empties the local array.
    basis.size_ = states.size();
    basis.states_ = std::move(states);
    // The byte table pays for itself once the basis has at least as many
    // states as it has entries; smaller bases rank in closed form.
    const std::uint64_t n = magnetization_.value_or(0);
    // Rounded up to whole bytes. For 20 sites with 10 up the table has 3 * 11 * 256 = 8448 entries
    // against 184756 states and is built; for 12 sites with 6 up it would have 3584 against 924
    // and is not.
    const std::uint64_t bytes = (sites_ + 7) / 8;
    if (spin_twice_ == 1 && magnetization_ && !particle_sectors_ && sites_ <= 64 &&
        bytes * (n + 1) * 256 <= basis.size_) {
      // Entry (b, k, v): the sum of binomial(8b + i, k + j) over the set bits
      // i of v, j counting them from 1.
      const std::uint64_t* binom = binomial_table();
      // Built byte value by byte value: v adds to v without its top bit h
      // the term of h, whose j is k plus the set bits of v.
      basis.rank_bytes_.assign(bytes * (n + 1) * 256, 0);
      for (std::uint64_t b = 0; b < bytes; ++b)
        for (std::uint64_t k = 0; k <= n; ++k) {
          std::uint64_t* row = basis.rank_bytes_.data() + (b * (n + 1) + k) * 256;
          // Starts at 1 because the count of leading zeros is undefined for 0; entry 0 keeps the
          // zero it was assigned.
          for (std::uint64_t v = 1; v < 256; ++v) {
            const auto h = static_cast<std::uint64_t>(63 - __builtin_clzll(v));
            const std::uint64_t j = k + kByteBits[v];
            // The table has 129 entries a row, and the cap at 128 keeps the lookup inside its row.
            // With b = 0 and k = 0, v = 5 gives row[1] + C(2, 2) = 0 + 1 = 1, the rank of 0101
            // right after 0011.
            row[v] =
                row[v ^ (std::uint64_t{1} << h)] + binom[(8 * b + h) * 129 + std::min<std::uint64_t>(j, 128)];
          }
        }
    }
    return basis;
  }
}

// Moves the digit of site i to site i + shift, wrapping at L; `shift` must be below the site
// count. Zero returns early because the wrap would otherwise shift by the full width or read a
// place value past the top site.
PackedState SpinBasis1D::translate(PackedState state, std::uint64_t shift) const noexcept {
  if (shift == 0) return state;
  if (power_of_two_) {
    const std::uint64_t width = sites_ * bits_per_site_;
    const std::uint64_t by = shift * bits_per_site_;
    // Shifting a 128-bit value by 128 is undefined, so a full-width chain gets its mask
    // separately.
    const PackedState mask =
        width == 128 ? ~static_cast<PackedState>(0) : (static_cast<PackedState>(1) << width) - 1;
    // On 4 spins one-half, 1001 moved by 1 is 10010 | 1, and the mask cuts it to 0011.
    return ((state << by) | (state >> (width - by))) & mask;
  }
  // Digits of sites 0..L-shift-1 move up by `shift`, the top ones wrap to 0.
  const PackedState split = place_values_[sites_ - shift];
  // With d = 3, L = 3 and shift 1 the split is 9: state 19 (digits 1, 0, 2 from site 0) leaves low
  // 1 and high 2, giving 1 * 3 + 2 = 5 (digits 2, 1, 0).
  const PackedState low = state % split;
  const PackedState high = state / split;
  return low * place_values_[shift] + high;
}

// Sends site i to site L - 1 - i, digit by digit for any d: with d = 3 on 3 sites, 19 (digits 1,
// 0, 2) becomes 11 (digits 2, 0, 1).
PackedState SpinBasis1D::reflect(PackedState state) const noexcept {
  PackedState out = 0;
  for (std::uint64_t i = 0; i < sites_; ++i) {
    const std::uint64_t k = digit(state, i);
    if (k != 0) out += static_cast<PackedState>(k) * place_values_[sites_ - 1 - i];
  }
  return out;
}

namespace {

const OrbitProjectionTexts kSpinProjectionTexts{
    "symmetry projection removed its orbit representative",
    "symmetry projection does not define a one-dimensional orbit sector"};

}  // namespace

// Lets each orbit through once, at its smallest state, and stops at the first smaller image. An
// image equal to s does not reject it, so symmetric states such as 0101 pass. orbit_phase() looks
// for the same smallest state, so the two must keep one rule.
bool SpinBasis1D::smallest_in_orbit(PackedState s) const noexcept {
  const std::uint64_t J = momentum_ ? sites_ : 1;
  for (std::uint64_t j = 0; j < J; ++j) {
    const PackedState t = translate(s, j);
    if (t < s) return false;
    if (parity_ && reflect(t) < s) return false;
  }
  return true;
}

// Lists one image for each group element, not for each distinct state: 0101 on 4 sites with
// momentum appears twice. The repeats are needed, as their characters add up or cancel in the
// projection. characters_ must be filled first.
void SpinBasis1D::orbit_images(PackedState s, std::vector<OrbitImage>& images) const {
  const std::uint64_t J = momentum_ ? sites_ : 1;
  const double p = parity_ ? static_cast<double>(*parity_) : 1.0;
  images.clear();
  for (std::uint64_t j = 0; j < J; ++j) {
    const PackedState t = translate(s, j);
    images.push_back({t, static_cast<std::uint32_t>(images.size()), characters_[j]});
    if (parity_)
      images.push_back({reflect(t), static_cast<std::uint32_t>(images.size()), p * characters_[j]});
  }
}

void SpinBasis1D::reduce(std::uint64_t table_limit) {
  const std::uint64_t L = sites_;
  const std::uint64_t J = momentum_ ? L : 1;
  const std::uint64_t k = momentum_.value_or(0);
  characters_.resize(J);
  // The exponent is reduced as an integer before the root is taken, so equal phases come from
  // equal arguments: L = 8, k = 3, j = 5 gives 15 mod 8 = 7. Without momentum the one character is
  // that of exponent 0.
  for (std::uint64_t j = 0; j < J; ++j) characters_[j] = root_of_unity((j % L) * (k % L) % L, L);

  // One pass over the sector's states: each orbit is projected from its
  // smallest state only, and only its representative and size are kept, in
  // 64 bits a state when every state fits.
  const auto all = checked_power(static_cast<std::uint64_t>(d_), sites_);
  // Equality still counts as narrow because the largest state is one less: 64 spins one-half fit
  // in 64 bits, 65 do not.
  const bool narrow = all && *all <= (static_cast<PackedState>(1) << 64);
  BulkVector<std::uint64_t> narrow_states;
  BulkVector<PackedState> wide_states;
  std::vector<OrbitImage> images;
  images.reserve(2 * J);
  std::vector<OrbitMember> members;
  std::uint64_t table_states = 0;
  bool ascending = true;
  PackedState last = 0;
  const bool restricted = magnetization_.has_value();
  for_each_sector_state(sites_, static_cast<std::uint64_t>(d_), restricted, magnetization_.value_or(0),
                        particle_sectors_, [&](PackedState s) {
                          if (!smallest_in_orbit(s)) return;
                          orbit_images(s, images);
                          members.clear();
                          // The position 0 is a placeholder: the final index is unknown until the
                          // list is sorted, and only the orbit size is used from this call.
                          const std::uint64_t n = project_orbit(images, s, 0, kSpinProjectionTexts, members);
                          // A zero size means the characters cancel on the representative: 0101 on
                          // 4 sites at momentum 1 collects 1 and -1, so its orbit has no state in
                          // this sector.
                          if (n == 0) return;
                          // Must run before the size is stored: the empty test accepts the first
                          // state, which may be 0 and so not above the initial `last`.
                          ascending = ascending && (orbit_sizes_.empty() || last < s);
                          last = s;
                          if (narrow)
                            narrow_states.push_back(static_cast<std::uint64_t>(s));
                          else
                            wide_states.push_back(s);
                          orbit_sizes_.push_back(n);
                          table_states += n;
                        });
  // Basis order is ascending; a union of sectors (or digit sums) is met out
  // of order.
  if (!ascending) {
    // One permutation reorders sizes and states alike, so entry r of both keeps describing the
    // same orbit.
    std::vector<std::uint64_t> order(orbit_sizes_.size());
    for (std::uint64_t i = 0; i < order.size(); ++i) order[i] = i;
    auto at = [&](std::uint64_t i) { return narrow ? PackedState{narrow_states[i]} : wide_states[i]; };
    std::sort(order.begin(), order.end(), [&](std::uint64_t a, std::uint64_t b) { return at(a) < at(b); });
    std::vector<std::uint64_t> sizes(order.size());
    for (std::uint64_t i = 0; i < order.size(); ++i) sizes[i] = orbit_sizes_[order[i]];
    orbit_sizes_ = std::move(sizes);
    if (narrow) {
      BulkVector<std::uint64_t> sorted(order.size());
      for (std::uint64_t i = 0; i < order.size(); ++i) sorted[i] = narrow_states[order[i]];
      narrow_states = std::move(sorted);
    } else {
      BulkVector<PackedState> sorted(order.size());
      for (std::uint64_t i = 0; i < order.size(); ++i) sorted[i] = wide_states[order[i]];
      wide_states = std::move(sorted);
    }
  }
  size_ = orbit_sizes_.size();
  states_ = narrow ? StateArray(std::move(narrow_states)) : StateArray(std::move(wide_states));

  // table_states is the sum of the kept orbit sizes, hence the number of entries a full table
  // needs. Past the limit orbit_phase() repeats the projection for each lookup, trading time for
  // memory.
  orbit_table_ = table_states <= table_limit;
  if (!orbit_table_) return;
  members.clear();
  members.reserve(table_states);
  // A second pass, since the entries carry the representative's position, which is settled only
  // after the sort.
  for (std::uint64_t r = 0; r < size_; ++r) {
    const PackedState s = states_[r];
    orbit_images(s, images);
    project_orbit(images, s, r, kSpinProjectionTexts, members);
  }
  orbits_.assign(std::move(members));
}

// Gives the representative's index and the phase of any state in a kept orbit, from the table or
// by walking the orbit. Absent when the state lies outside the selected counts or its orbit was
// cancelled by the projection.
std::optional<OrbitPhase> SpinBasis1D::orbit_phase(PackedState state) const {
  if (orbit_table_) {
    const OrbitPhase* entry = orbits_.find(state);
    if (entry == nullptr) return std::nullopt;
    return *entry;
  }
  // The representative is the smallest state of the orbit.
  const std::uint64_t J = momentum_ ? sites_ : 1;
  PackedState smallest = state;
  for (std::uint64_t j = 0; j < J; ++j) {
    const PackedState t = translate(state, j);
    if (t < smallest) smallest = t;
    if (parity_) {
      const PackedState r = reflect(t);
      if (r < smallest) smallest = r;
    }
  }
  const std::optional<std::uint64_t> position = states_.find(smallest);
  if (!position) return std::nullopt;
  // The representative's projection, as the build made it, holds the
  // state's entry when the state belongs to the orbit.
  [[gnu::tls_model("initial-exec")]] thread_local std::vector<OrbitImage> images;
  [[gnu::tls_model("initial-exec")]] thread_local std::vector<OrbitMember> members;
  orbit_images(smallest, images);
  // project_orbit() appends, so members left by an earlier call on this thread would otherwise be
  // searched too.
  members.clear();
  project_orbit(images, smallest, *position, kSpinProjectionTexts, members);
  for (const OrbitMember& m : members)
    if (m.state == state) return m.entry;
  return std::nullopt;
}

// Takes the cheapest lookup the basis allows: the state itself, the byte table, the closed-form
// rank, or a search of the list. On a reduced chain only representatives are found; other members
// of an orbit need orbit_phase().
std::optional<std::uint64_t> SpinBasis1D::find(PackedState state) const noexcept {
  if (!reduced() && !particle_sectors_) {
    if (identity_states_) {
      if (state >= size_) return std::nullopt;
      return static_cast<std::uint64_t>(state);
    }
    if (spin_twice_ == 1 && magnetization_) {
      if (!rank_bytes_.empty()) {
        // Rank byte by byte: one table entry per state byte, which also
        // accounts for the set bits below the next byte.
        if ((state >> 64) != 0) return std::nullopt;
        std::uint64_t bits = static_cast<std::uint64_t>(state);
        // Bits above the chain could index past the table's last byte. The test on 64 avoids a
        // shift by the full width.
        if (sites_ < 64 && (bits >> sites_) != 0) return std::nullopt;
        const std::uint64_t n = *magnetization_;
        std::uint64_t rank = 0;
        std::uint64_t below = 0;
        for (std::uint64_t b = 0; bits != 0; ++b, bits >>= 8) {
          const auto byte = static_cast<unsigned>(bits & 0xFF);
          if (byte == 0) continue;
          // With n = 2, bits 0 and 8 set give C(0, 1) = 0 from the first byte and C(8, 2) = 28
          // from the second, read in row 1: the 28 pairs within the low byte rank before it.
          rank += rank_bytes_[(b * (n + 1) + below) * 256 + byte];
          below += kByteBits[byte];
          // Checked after each byte, since a larger `below` would select a row belonging to the
          // next byte.
          if (below > n) return std::nullopt;
        }
        if (below != n) return std::nullopt;
        return rank;
      }
      if (sites_ < 128 && (state >> sites_) != 0) return std::nullopt;
      if (static_cast<std::uint64_t>(popcount128(state)) != *magnetization_) return std::nullopt;
      return combinatorial_rank(state);
    }
  }
  return states_.find(state);
}

TransitionList<PackedState> SpinBasis1D::unreduced_local_transitions(PackedState state, std::string_view text,
                                                                     Sites sites) const {
  TransitionList<PackedState> out;
  visit_local_unreduced_transitions(state, text, sites, [&](PackedState t, Complex a) {
    out.push_back({t, a});
  });
  return out;
}

// For a reduced chain, folds the plain targets onto their representatives and adds up those that
// meet. An unreduced chain returns the plain list as it comes, neither merged nor filtered.
TransitionList<PackedState> SpinBasis1D::apply_local_transitions(PackedState state, std::string_view text,
                                                                 Sites sites) const {
  TransitionList<PackedState> raw = unreduced_local_transitions(state, text, sites);
  if (!reduced()) return raw;
  const std::uint64_t source = index(state);
  const double n_s = static_cast<double>(orbit_sizes_[source]);
  // Accumulate per target representative in production order.
  SmallVector<std::pair<std::uint64_t, Complex>, 4> sums;
  for (const auto& t : raw) {
    const std::optional<OrbitPhase> pos = orbit_phase(t.state);
    // A target whose orbit is not in the sector has no component there and is dropped.
    if (!pos) continue;
    const OrbitPhase& e = *pos;
    const double n_t = static_cast<double>(orbit_sizes_[e.representative_index]);
    // The root accounts for the norms of the two orbit states. On 4 sites at momentum 0, going
    // from 0101 (size 2) to 0011 (size 4) weighs sqrt(1/2) and the way back sqrt(2); exchanges on
    // the ring's bonds make 4 moves one way and 2 the other, and both sums are 2.83, as a
    // Hermitian operator needs.
    const Complex value = t.amplitude * std::conj(e.phase) * std::sqrt(n_s / n_t);
    bool merged = false;
    for (auto& [r, v] : sums)
      if (r == e.representative_index) {
        v += value;
        merged = true;
        break;
      }
    if (!merged) sums.push_back({e.representative_index, value});
  }
  std::sort(sums.begin(), sums.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  TransitionList<PackedState> out;
  // Filtered only after the sums are complete, because contributions to one representative can
  // cancel.
  for (const auto& [r, v] : sums)
    if (std::abs(v) > kZeroTolerance) out.push_back({states_[r], v});
  return out;
}

std::optional<ReductionImage<PackedState>> SpinBasis1D::reduction_image(PackedState state) const {
  if (!reduced()) {
    if (!find(state)) return std::nullopt;
    return ReductionImage<PackedState>::make(state, Complex(1.0, 0.0), 1);
  }
  const std::optional<OrbitPhase> pos = orbit_phase(state);
  if (!pos) return std::nullopt;
  const OrbitPhase& e = *pos;
  return ReductionImage<PackedState>::make(states_[e.representative_index], e.phase,
                                           orbit_sizes_[e.representative_index]);
}

// Gives the index and the factor that apply_local_transitions() puts on an amplitude, without the
// amplitude. The caller passes the source's orbit size, so it need not be looked up again for each
// target; an unreduced chain ignores it.
std::optional<IndexedTransition> SpinBasis1D::index_transition(PackedState state,
                                                               std::uint64_t source_orbit_size) const {
  if (!reduced()) {
    auto i = find(state);
    if (!i) return std::nullopt;
    return IndexedTransition{*i, Complex(1.0, 0.0)};
  }
  const std::optional<OrbitPhase> pos = orbit_phase(state);
  if (!pos) return std::nullopt;
  const OrbitPhase& e = *pos;
  const double n_t = static_cast<double>(orbit_sizes_[e.representative_index]);
  return IndexedTransition{e.representative_index,
                           std::conj(e.phase) * std::sqrt(static_cast<double>(source_orbit_size) / n_t)};
}

// The orbit size to hand to index_transition() for this source; a plain state counts as an orbit
// of one.
std::uint64_t SpinBasis1D::transition_orbit_size(PackedState state) const {
  if (!reduced()) return 1;
  return orbit_sizes_[index(state)];
}

bool SpinBasis1D::operator_preserves_particle_sector(std::string_view text) const {
  // A letter no built-in basis knows is named with the letters this one takes.
  try {
    // The bound is the same largest digit sum that build() gave when it put the sectors in
    // canonical form.
    return sector_union_preserved(text, magnetization_, particle_sectors_,
                                  saturating_mul(sites_, spin_twice_));
  } catch (const TalvoError& error) {
    if (error.kind() != ErrorKind::InvalidOperator) throw;
    throw_unknown_text(text, kSpinLetters);
  }
}

}  // namespace talvo
