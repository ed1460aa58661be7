/*
 * Builds the ascending state list of a spin one-half chain held in N 64-bit words, looks states up
 * in it, and applies operator terms to single states. The particle-sector constructors meet in
 * from_optional_particle_sectors, which counts the states in closed form before reserving memory,
 * then enumerates one ascending run per up count and merges the runs. Lookup depends on that
 * order. from_sorted_states bypasses these steps and takes its list as given.
 */
#include "basis/wide_spin_basis.hpp"

#include <algorithm>
#include <string>

#include "core/checked_arithmetic.hpp"
#include "core/utf8.hpp"

namespace talvo {

namespace {

// Sets (or clears) bits lo .. hi - 1; hi <= 64N.
template <std::size_t N>
void fill_bits(WideState<N>& s, std::uint64_t lo, std::uint64_t hi, bool value) noexcept {
  // Each pass covers the part of the range inside one word: lo = 60, hi = 70 touches bits 60..63
  // of word 0, then bits 0..5 of word 1. An empty range changes nothing.
  while (lo < hi) {
    const std::size_t w = static_cast<std::size_t>(lo >> 6);
    const unsigned from = static_cast<unsigned>(lo & 63);
    const std::uint64_t word_end = (static_cast<std::uint64_t>(w) + 1) << 6;
    const unsigned to = static_cast<unsigned>(std::min(hi, word_end) - (static_cast<std::uint64_t>(w) << 6));
    // Shifting a 64-bit value by 64 is undefined, so a range that reaches the end of the word
    // takes the full mask. With from = 2 and to = 5, upper is 0b11111 and mask is 0b11100.
    const std::uint64_t upper = to == 64 ? ~0ull : ((1ull << to) - 1);
    const std::uint64_t mask = upper & ~((1ull << from) - 1);
    if (value)
      s.words[w] |= mask;
    else
      s.words[w] &= ~mask;
    lo = std::min(hi, word_end);
  }
}

// Position of the lowest set bit at or above `from` (64N when none).
template <std::size_t N>
std::uint64_t next_set(const WideState<N>& s, std::uint64_t from) noexcept {
  if (from >= WideState<N>::kBits) return WideState<N>::kBits;
  std::size_t w = static_cast<std::size_t>(from >> 6);
  // Only the first word is masked; the words after it lie wholly above `from`.
  std::uint64_t word = s.words[w] & (~0ull << (from & 63));
  while (word == 0) {
    if (++w == N) return WideState<N>::kBits;
    word = s.words[w];
  }
  // The loop leaves only with a nonzero word, which the count of trailing zeros requires.
  return 64 * static_cast<std::uint64_t>(w) + static_cast<std::uint64_t>(__builtin_ctzll(word));
}

// Position of the lowest clear bit at or above `from` (64N when none).
template <std::size_t N>
std::uint64_t next_clear(const WideState<N>& s, std::uint64_t from) noexcept {
  if (from >= WideState<N>::kBits) return WideState<N>::kBits;
  std::size_t w = static_cast<std::size_t>(from >> 6);
  // The mask must follow the inversion: applied before it, the bits below `from` would turn into
  // ones and be found as clear positions.
  std::uint64_t word = ~s.words[w] & (~0ull << (from & 63));
  while (word == 0) {
    if (++w == N) return WideState<N>::kBits;
    word = ~s.words[w];
  }
  return 64 * static_cast<std::uint64_t>(w) + static_cast<std::uint64_t>(__builtin_ctzll(word));
}

template <std::size_t N>
void check_sites(std::uint64_t sites) {
  if (sites == 0 || sites > WideState<N>::kBits)
    throw TalvoError::unsupported_backend("wide spin basis needs 1..=" + std::to_string(WideState<N>::kBits) +
                                          " sites");
}

// Merges ascending runs [bounds[i], bounds[i + 1]) pairwise until one run is
// left.
template <typename T>
void merge_runs(std::vector<T>& values, std::vector<std::size_t> bounds) {
  // Each pass merges neighbouring runs and carries an odd last one over unchanged: bounds {0, 3,
  // 7, 9} become {0, 7, 9}, then {0, 9}. With no run or a single run there is nothing to do.
  while (bounds.size() > 2) {
    std::vector<std::size_t> next;
    next.reserve(bounds.size() / 2 + 2);
    const std::size_t runs = bounds.size() - 1;
    for (std::size_t j = 0; j < runs; j += 2) {
      next.push_back(bounds[j]);
      if (j + 1 < runs)
        std::inplace_merge(values.begin() + static_cast<std::ptrdiff_t>(bounds[j]),
                           values.begin() + static_cast<std::ptrdiff_t>(bounds[j + 1]),
                           values.begin() + static_cast<std::ptrdiff_t>(bounds[j + 2]));
    }
    next.push_back(bounds.back());
    bounds = std::move(next);
  }
}

}  // namespace

template <std::size_t N>
void append_fixed_weight_wide_states(std::uint64_t sites, std::uint64_t count,
                                     std::vector<WideState<N>>& out) {
  WideState<N> s;
  // The smallest state has its `count` lowest bits set. For count 0 that is the only state, and
  // the stepping below would have no set bit to move.
  fill_bits(s, 0, count, true);
  out.push_back(s);
  if (count == 0) return;
  // Next larger value with the same number of set bits: the lowest run of
  // ones (bits t .. u - 1) moves its top bit up to u and the rest of the run
  // down to the bottom.
  for (;;) {
    // For 0b01110 on five sites, t = 1 and u = 4: bits 1..3 are cleared, bit 4 is set and u - t -
    // 1 = 2 bits are refilled at the bottom, giving 0b10011.
    const std::uint64_t t = next_set(s, 0);
    const std::uint64_t u = next_clear(s, t);
    // Once the lowest run touches the top site it holds every set bit, as in 0b11100, and no
    // larger state exists. The test also keeps the word index below in range, because next_clear
    // returns 64N when it finds nothing.
    if (u >= sites) return;
    fill_bits(s, t, u, false);
    s.words[u >> 6] |= 1ull << (u & 63);
    fill_bits(s, 0, u - t - 1, true);
    out.push_back(s);
  }
}

template <std::size_t N>
std::uint64_t WideSpinBasis<N>::state_count(std::uint64_t sites, const std::optional<SectorList>& counts) {
  check_sites<N>(sites);
  if (!counts) {
    // Past 64 bits the space cannot even be numbered.
    ensure_state_space_indexable(2, sites);
    if (sites > kMaxUnrestrictedSites)
      throw TalvoError::invalid_options(
          "an unrestricted wide spin basis above 24 sites is not enumerable; select a particle "
          "sector");
    // At most 24 sites get here, so the result is no more than 16,777,216.
    return 1ull << sites;
  }
  // The counts are checked in a pass of their own, so that the early return on overflow below
  // cannot hide a count that is too large.
  for (auto k : *counts)
    if (k > sites) throw TalvoError::invalid_sector("particle count exceeds the wide spin site count");
  std::uint64_t total = 0;
  // Counts are summed as given, so a repeated one would be counted twice; the constructors remove
  // repeats first.
  for (auto k : *counts)
    if (__builtin_add_overflow(total, binomial_saturating(sites, k), &total)) return kSaturated;
  return total;
}

template <std::size_t N>
WideSpinBasis<N> WideSpinBasis<N>::with_normalization(std::uint64_t sites, std::optional<std::uint64_t> up,
                                                      SpinNormalization normalization) {
  if (up) return from_optional_particle_sectors(sites, SectorList{*up}, normalization);
  return from_optional_particle_sectors(sites, std::nullopt, normalization);
}

template <std::size_t N>
WideSpinBasis<N> WideSpinBasis<N>::from_particle_sectors_with_normalization(std::uint64_t sites,
                                                                            SectorList counts,
                                                                            SpinNormalization normalization) {
  std::sort(counts.begin(), counts.end());
  counts.erase(std::unique(counts.begin(), counts.end()), counts.end());
  // An empty list selects no states and does not stand for the unrestricted chain, which is
  // requested by passing no list at all.
  if (counts.empty()) throw TalvoError::invalid_sector("wide spin sector union must be nonempty");
  return from_optional_particle_sectors(sites, std::move(counts), normalization);
}

template <std::size_t N>
WideSpinBasis<N> WideSpinBasis<N>::from_optional_particle_sectors(std::uint64_t sites,
                                                                  std::optional<SectorList> counts,
                                                                  SpinNormalization normalization) {
  // A repeated count would enumerate its states twice: keep each count once.
  if (counts) {
    std::sort(counts->begin(), counts->end());
    counts->erase(std::unique(counts->begin(), counts->end()), counts->end());
  }
  // Runs before any allocation, as it also validates the arguments and sizes grow quickly: 40
  // sites with 20 up already give 137,846,528,820 states.
  const std::uint64_t total = state_count(sites, counts);
  // A saturated total is a marker, not a count, and must not reach the reserve below.
  if (total == kSaturated) refuse_saturated_count(fixed_weight_sector_count_128(sites, counts.has_value(), 0, counts));
  ensure_state_count_holdable(total, sizeof(State));

  WideSpinBasis basis;
  basis.sites_ = sites;
  basis.normalization_ = normalization;
  basis.states_.reserve(total);
  if (!counts) {
    for (std::uint64_t v = 0; v < total; ++v) {
      State s;
      // An unrestricted chain has at most 24 sites, so a state fits in the first word and counting
      // v upward yields ascending order.
      s.words[0] = v;
      basis.states_.push_back(s);
    }
  } else {
    // Each count gives an ascending run, but the runs interleave: on three sites, count 1 gives 1,
    // 2, 4 and count 2 gives 3, 5, 6. The bounds mark where the runs start and end, so that
    // merge_runs can restore one ascending list.
    std::vector<std::size_t> bounds{0};
    for (auto k : *counts) {
      append_fixed_weight_wide_states(sites, k, basis.states_);
      bounds.push_back(basis.states_.size());
    }
    merge_runs(basis.states_, std::move(bounds));
  }
  // Moved last, because the enumeration above still reads the counts.
  basis.sectors_ = std::move(counts);
  return basis;
}

template <std::size_t N>
WideSpinBasis<N> WideSpinBasis<N>::from_sorted_states(std::vector<State> states,
                                                      std::optional<SectorList> sectors, std::uint64_t sites,
                                                      SpinNormalization normalization) {
  // The caller answers for order and uniqueness; in an unsorted list, find could miss a state that
  // is present.
  WideSpinBasis basis;
  basis.states_ = std::move(states);
  basis.sectors_ = std::move(sectors);
  basis.sites_ = sites;
  basis.normalization_ = normalization;
  return basis;
}

template <std::size_t N>
std::optional<std::uint64_t> WideSpinBasis<N>::find(const State& state) const noexcept {
  return sorted_position(states_, state);
}

template <std::size_t N>
std::optional<Transition<WideState<N>>> WideSpinBasis<N>::apply_local(const State& state,
                                                                      std::string_view text,
                                                                      Sites sites) const {
  const LetterSequence letters = operator_chars(text, sites);
  // These defaults serve AngularMomentum. There and under Pauli, x equals half the sum of the two
  // ladder operators; under PauliCartesian it equals the full sum, since ladder stays 1 while x is
  // 1.
  double z = 0.5, ladder = 1.0, x = 0.5;
  if (normalization_ == SpinNormalization::Pauli) {
    z = 1.0;
    ladder = 2.0;
    x = 1.0;
  } else if (normalization_ == SpinNormalization::PauliCartesian) {
    z = 1.0;
    ladder = 1.0;
    x = 1.0;
  }
  State s = state;
  Complex amplitude(1.0, 0.0);
  // Each letter sees the state left by those to its right: "+-" on one up site lowers it and
  // raises it again, while on a down site the "-" ends the term at once.
  for (std::size_t p = letters.size(); p-- > 0;) {
    const std::uint64_t site = sites[p];
    // Must precede the bit test and the word reference, which index the words by site.
    if (site >= sites_) throw TalvoError::site_out_of_range(site, sites_);
    const bool up = s.test(site);
    const std::uint64_t bit = 1ull << (site & 63);
    std::uint64_t& word = s.words[site >> 6];
    switch (letters[p]) {
      case U'I':
        break;
      case U'n':
        if (!up) return std::nullopt;
        break;
      case U'+':
        if (up) return std::nullopt;
        word |= bit;
        amplitude *= ladder;
        break;
      case U'-':
        if (!up) return std::nullopt;
        word &= ~bit;
        amplitude *= ladder;
        break;
      case U'x':
        word ^= bit;
        amplitude *= x;
        break;
      case U'y':
        word ^= bit;
        // `up` was read before the flip, so it describes the source: up goes to down with +i, down
        // to up with -i, each scaled by x.
        amplitude *= up ? Complex(0.0, x) : Complex(0.0, -x);
        break;
      case U'z':
        amplitude *= up ? z : -z;
        break;
      default:
        throw_unknown_letter(letters[p], kFermionLetters);
    }
  }
  // The image is not looked up in the list, so a term that changes the up count can return a state
  // outside the basis.
  return Transition<State>{s, amplitude};
}

template <std::size_t N>
bool WideSpinBasis<N>::operator_preserves_particle_sector(std::string_view text) const {
  if (!sectors_) return true;
  // An empty optional, for a term without a definite change, compares unequal to 0 and so counts
  // as not preserving.
  return operator_number_change(text) == std::optional<std::int32_t>(0);
}

// The member bodies live here and the header declares these four as extern, so another word count
// needs an entry in both places.
template class WideSpinBasis<4>;
template class WideSpinBasis<16>;
template class WideSpinBasis<64>;
template class WideSpinBasis<256>;

// The free function is not covered by the class instantiations, so callers elsewhere link against
// these.
template void append_fixed_weight_wide_states<4>(std::uint64_t, std::uint64_t, std::vector<WideState<4>>&);
template void append_fixed_weight_wide_states<16>(std::uint64_t, std::uint64_t, std::vector<WideState<16>>&);
template void append_fixed_weight_wide_states<64>(std::uint64_t, std::uint64_t, std::vector<WideState<64>>&);
template void append_fixed_weight_wide_states<256>(std::uint64_t, std::uint64_t,
                                                   std::vector<WideState<256>>&);

}  // namespace talvo
