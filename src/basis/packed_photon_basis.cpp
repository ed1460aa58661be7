/*
 * Joins a matter basis with one photon mode by packing both into a single integer, matter * d +
 * photon, where d is the cutoff plus one. make lists the allowed states, all pairs or only those
 * with a fixed total of excitations, and builds the lookup index after the list is complete.
 * Operators are split at the bar, applied to each side separately and recombined pair by pair.
 * Symmetry reduction is left to the matter basis, with the photon number carried along unchanged.
 */
#include "basis/packed_photon_basis.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <type_traits>
#include <variant>

#include "basis/operator_letters.hpp"
#include "basis/particle_sectors.hpp"
#include "core/checked_arithmetic.hpp"

namespace talvo {

namespace {

// Requires photon < d, or the division and remainder used for decoding would not give the parts
// back. With d = 4, matter 5 and photon 2 become 22, and 22 / 4 = 5 with remainder 2.
PackedState encode(PackedState matter, std::uint64_t photon, std::uint64_t d) {
  PackedState s;
  if (__builtin_mul_overflow(matter, static_cast<PackedState>(d), &s) ||
      __builtin_add_overflow(s, static_cast<PackedState>(photon), &s))
    throw TalvoError::unsupported_backend("matter-photon state encoding exceeds u128");
  return s;
}

// The states of numbers bottom .. top of a chain whose every state is its
// own index (no sector, no symmetry), listed by number in ascending order
// without a walk over the chain; absent for other bases or a range of
// numbers too wide to list one by one.
std::optional<std::vector<PackedState>> chain_states_numbered(const PackedBasis& matter, std::uint64_t bottom,
                                                              std::uint64_t top) {
  constexpr std::uint64_t kMostNumbers = 1ull << 16;
  // Lowers `top` to the largest number the chain can reach before listing. Testing bottom > top
  // first keeps the subtraction from wrapping; an empty or too wide range gives no list, and make
  // falls back to walking the matter states.
  const auto numbers = [&](std::uint64_t most) -> std::optional<SectorList> {
    top = std::min(top, most);
    if (bottom > top || top - bottom >= kMostNumbers) return std::nullopt;
    SectorList list;
    for (std::uint64_t q = bottom; q <= top; ++q) list.push_back(q);
    return list;
  };
  if (matter.is_reversed()) return std::nullopt;
  return std::visit(
      [&](const auto& b) -> std::optional<std::vector<PackedState>> {
        using B = std::decay_t<decltype(b)>;
        if constexpr (std::is_same_v<B, SpinBasis1D> || std::is_same_v<B, BosonBasis1D>) {
          if (!b.every_state_its_index()) return std::nullopt;
          std::uint64_t d;
          if constexpr (std::is_same_v<B, SpinBasis1D>) {
            d = std::uint64_t{b.spin_twice()} + 1;
          } else {
            d = b.states_per_site();
          }
          // Each site adds at most d - 1, so four sites of three states reach 8. The product
          // saturates, so a huge chain gets a high bound instead of a wrapped small one.
          const auto list = numbers(saturating_mul(b.sites(), d - 1));
          if (!list) return std::nullopt;
          // The states are counted before they are generated, so a list too large to hold is
          // refused before it is allocated.
          ensure_state_count_holdable(fixed_digit_sum_sector_count(b.sites(), d, true, 0, list),
                                      sizeof(PackedState));
          return fixed_digit_sum_sector_states(b.sites(), d, true, 0, list);
        } else if constexpr (std::is_same_v<B, SpinlessFermionBasis1D>) {
          if (!b.every_state_its_index()) return std::nullopt;
          const auto list = numbers(b.sites());
          if (!list) return std::nullopt;
          ensure_state_count_holdable(fixed_weight_sector_count(b.sites(), true, 0, list),
                                      sizeof(PackedState));
          return fixed_weight_sector_states(b.sites(), true, 0, list);
        } else {
          return std::nullopt;
        }
      },
      matter.value());
}

}  // namespace

// The largest 64-bit cutoff is refused because cutoff + 1, the photon dimension, would wrap to
// zero and later be used as a divisor.
void PackedPhotonBasis::require_cutoff(std::uint64_t cutoff) {
  if (cutoff == std::numeric_limits<std::uint64_t>::max())
    throw TalvoError::unsupported_backend("photon cutoff is too large");
}

// Sets up the matter, the photon mode and the dimension without listing any states. The mode is a
// one-site boson chain, so a cutoff of 3 gives four states with 0 to 3 photons. The cutoff check
// has to come before the first cutoff + 1.
PackedPhotonBasis PackedPhotonBasis::unlisted(PackedBasis matter, std::uint64_t cutoff,
                                              std::optional<std::uint64_t> total_excitations) {
  require_cutoff(cutoff);
  PackedPhotonBasis basis(BosonBasisBuilder(1, cutoff + 1).build(), std::move(matter));
  basis.total_excitations_ = total_excitations;
  basis.photon_dimension_ = cutoff + 1;
  return basis;
}

PackedPhotonBasis PackedPhotonBasis::make(PackedBasis matter, std::uint64_t cutoff,
                                          std::optional<std::uint64_t> total_excitations) {
  PackedPhotonBasis basis = unlisted(std::move(matter), cutoff, total_excitations);
  const std::uint64_t d = basis.photon_dimension_;
  const PackedBasis& m = *basis.matter_;
  const std::uint64_t matter_len = m.len();
  // A state and its index's slots (at most four to a state).
  constexpr std::uint64_t kStateBytes = sizeof(PackedState) + 4 * sizeof(std::uint64_t);
  if (!total_excitations) {
    std::uint64_t full;
    if (__builtin_mul_overflow(matter_len, d, &full))
      throw TalvoError::unsupported_backend("matter-photon basis size overflow");
    ensure_state_count_holdable(full, kStateBytes);
    basis.states_.reserve(full);
    for (std::uint64_t position = 0; position < matter_len; ++position) {
      const PackedState ms = m.state(position);
      // Every matter state has a number (a callback-defined basis without
      // one is refused here too).
      static_cast<void>(m.additive_quantum_number(ms));
      // Photon numbers run fastest, so the pair sits at position * d + n: with d = 4, matter
      // position 2 with one photon is entry 9.
      for (std::uint64_t n = 0; n < d; ++n) basis.states_.push_back(encode(ms, n, d));
    }
  } else {
    // The matter states whose number leaves the rest of the total to a
    // photon number within the cutoff.
    const std::uint64_t t = *total_excitations;
    // Matter numbers below this would need more photons than the cutoff allows. A total of 5 with
    // cutoff 3 gives 2, so matter numbers 2 to 5 go with 3 to 0 photons. The comparison avoids an
    // unsigned underflow when the cutoff exceeds the total.
    const std::uint64_t bottom = t > cutoff ? t - cutoff : 0;
    const auto keep = [&](PackedState ms) {
      const std::uint64_t q = m.additive_quantum_number(ms);
      // The upper bound keeps t - q from wrapping, and the lower one keeps it within the cutoff,
      // as encode requires.
      if (q >= bottom && q <= t) basis.states_.push_back(encode(ms, t - q, d));
    };
    // A plain chain gives the matching states directly, which avoids visiting every matter state.
    // They still pass through keep, which derives the photon number from each state.
    if (std::optional<std::vector<PackedState>> numbered = chain_states_numbered(m, bottom, t)) {
      ensure_state_count_holdable(numbered->size(), kStateBytes);
      basis.states_.reserve(numbered->size());
      for (const PackedState& ms : *numbered) keep(ms);
    } else {
      // The walk is bounded like a list of the matter, and counts first so
      // that only the kept states are reserved.
      std::uint64_t full;
      if (__builtin_mul_overflow(matter_len, d, &full))
        throw TalvoError::unsupported_backend("matter-photon basis size overflow");
      ensure_state_count_holdable(matter_len, kStateBytes);
      std::uint64_t kept = 0;
      for (std::uint64_t position = 0; position < matter_len; ++position) {
        const std::uint64_t q = m.additive_quantum_number(m.state(position));
        // Must use the same condition as keep, since this count sizes the reservation for the
        // second walk.
        kept += q >= bottom && q <= t;
      }
      ensure_state_count_holdable(kept, kStateBytes);
      basis.states_.reserve(kept);
      for (std::uint64_t position = 0; position < matter_len; ++position) keep(m.state(position));
    }
  }
  // One array of slots rather than a node per state: a basis released
  // gives its index back whole, not as many small blocks of the heap that a
  // block kept after them would hold on to.
  basis.state_index_ = PackedStateIndex(basis.states_);
  return basis;
}

// Splits "+-|n" into "+-" and "n". Either side may be empty, which transitions treats as the
// identity. The parts are views into `text` and must not outlive it.
std::pair<std::string_view, std::string_view> PackedPhotonBasis::operator_parts(std::string_view text) {
  const std::size_t bar = text.find('|');
  // The text may already be rewritten (x and y as ladder letters), so the
  // refusal names what is missing rather than the letters.
  if (bar == std::string_view::npos || text.find('|', bar + 1) != std::string_view::npos)
    throw TalvoError::invalid_options(
        "a term on a photon basis needs exactly one split, between its matter letters and its photon "
        "letters");
  return {text.substr(0, bar), text.substr(bar + 1)};
}

std::uint64_t PackedPhotonBasis::additive_quantum_number(PackedState state) const {
  const PackedState m = state / photon_dimension_;
  // The remainder is below the photon dimension, itself a 64-bit value, so the narrowing loses
  // nothing.
  const auto n = static_cast<std::uint64_t>(state % photon_dimension_);
  std::uint64_t sum;
  if (__builtin_add_overflow(n, matter_->additive_quantum_number(m), &sum))
    throw TalvoError::unsupported_backend("additive quantum number overflow");
  return sum;
}

// Shared body of the two kinds of local action. The reduced form demands a member state and uses
// the matter basis's own transitions; the unreduced form acts on the bare matter state. Neither
// filters its targets by the excitation total, which apply_local_transitions does afterwards.
template <bool Reduced>
TransitionList<PackedState> PackedPhotonBasis::transitions(PackedState state, std::string_view text,
                                                           Sites sites) const {
  // Unreduced transitions also start from states of the lattice outside
  // this basis's sectors (a matter sector or a total of excitations).
  if (Reduced && !find(state)) throw TalvoError::state_not_in_basis();
  const auto [matter_text, photon_text] = operator_parts(text);
  // Letters are counted as code points, not bytes, so a multi-byte letter of a callback-defined
  // matter basis takes one site.
  const std::size_t c_m = letters_before_separator(matter_text);
  const std::size_t c_p = letters_before_separator(photon_text);
  if (c_m + c_p != sites.size())
    throw TalvoError::invalid_coupling("matter-photon operator arity " + std::to_string(c_m + c_p) +
                                       " does not match " + std::to_string(sites.size()) + " sites");
  const PackedBasis& matter = *matter_;
  const std::uint64_t d = photon_dimension_;
  const PackedState m = Reduced ? matter.state(matter.index(state / d)) : state / d;
  const auto n = static_cast<std::uint64_t>(state % d);
  if (n >= photon_mode_.len()) throw TalvoError::state_not_in_basis();
  const PackedState p = photon_mode_.state(n);

  TransitionList<PackedState> matter_images;
  // Without matter letters the state passes through with amplitude 1, so "|+" needs a single site,
  // which belongs to the photon part.
  if (c_m == 0) {
    matter_images.push_back({m, Complex(1.0, 0.0)});
  } else if constexpr (Reduced) {
    matter_images = matter.apply_local_transitions(m, matter_text, sites.first(c_m));
  } else {
    matter.visit_local_unreduced_transitions(m, matter_text, sites.first(c_m),
                                             [&](const PackedState& t, Complex a) {
                                               matter_images.push_back({t, a});
                                             });
  }
  TransitionList<PackedState> photon_images;
  if (c_p == 0)
    photon_images.push_back({p, Complex(1.0, 0.0)});
  else
    photon_images = photon_mode_.apply_local_transitions(p, photon_text, sites.last(c_p));

  using Entry = std::pair<PackedState, Complex>;
  // Each matter image pairs with each photon image and their amplitudes multiply: two matter
  // images and one photon image give two entries before merging.
  SmallVector<Entry, 4> images;
  for (const auto& mt : matter_images)
    for (const auto& pt : photon_images) {
      const std::uint64_t photon = photon_mode_.index(pt.state);
      images.push_back({encode(mt.state, photon, d), mt.amplitude * pt.amplitude});
    }
  return merged_transitions(images);
}

TransitionList<PackedState> PackedPhotonBasis::raw_local_transitions(PackedState state, std::string_view text,
                                                                     Sites sites) const {
  return transitions<true>(state, text, sites);
}

TransitionList<PackedState> PackedPhotonBasis::unreduced_local_transitions(PackedState state,
                                                                           std::string_view text,
                                                                           Sites sites) const {
  return transitions<false>(state, text, sites);
}

TransitionList<PackedState> PackedPhotonBasis::apply_local_transitions(PackedState state,
                                                                       std::string_view text,
                                                                       Sites sites) const {
  const auto raw = raw_local_transitions(state, text, sites);
  TransitionList<PackedState> out;
  // The raw action may leave the basis. With a fixed total of 3, "|+" leads to states of total 4,
  // which are not listed and are dropped here.
  for (const auto& t : raw)
    if (find(t.state)) out.push_back(t);
  return out;
}

std::optional<ReductionImage<PackedState>> PackedPhotonBasis::reduction_image(PackedState state) const {
  const std::uint64_t d = photon_dimension_;
  const PackedState m = state / d;
  const auto n = static_cast<std::uint64_t>(state % d);
  std::uint64_t q;
  // Asking for the number also tests matter membership. Only StateNotInBasis means there is no
  // image; other errors, such as a matter basis that has no numbers, go on to the caller.
  try {
    q = matter_->additive_quantum_number(m);
  } catch (const TalvoError& e) {
    if (e.kind() == ErrorKind::StateNotInBasis) return std::nullopt;
    throw;
  }
  if (total_excitations_) {
    std::uint64_t total;
    // A sum that overflows cannot equal the selected total, so it counts as outside the basis
    // instead of throwing.
    if (__builtin_add_overflow(q, n, &total) || total != *total_excitations_) return std::nullopt;
  }
  const auto image = matter_->reduction_image(m);
  if (!image) return std::nullopt;
  // Only the matter part moves to its representative. The phase and orbit size returned below are
  // therefore the matter's own.
  const PackedState s = encode(image->representative(), n, d);
  if (!find(s)) return std::nullopt;
  return ReductionImage<PackedState>::make(s, image->phase(), image->orbit_size());
}

// Does no membership check of its own; the photon number plays no part in the orbit size.
std::uint64_t PackedPhotonBasis::transition_orbit_size(PackedState state) const {
  return matter_->transition_orbit_size(state / photon_dimension_);
}

std::optional<IndexedTransition> PackedPhotonBasis::index_transition(PackedState state,
                                                                     std::uint64_t source_orbit_size) const {
  const auto image = reduction_image(state);
  if (!image) return std::nullopt;
  const std::uint64_t i = index(image->representative());
  // The amplitude is the square root of the orbit size ratio times the conjugate phase: source
  // size 4, target size 1 and phase i give -2i.
  const double f =
      std::sqrt(static_cast<double>(source_orbit_size) / static_cast<double>(image->orbit_size()));
  return IndexedTransition{i, Complex(f * image->phase().real(), -f * image->phase().imag())};
}

bool PackedPhotonBasis::operator_preserves_particle_sector_on_sites(std::string_view text,
                                                                    Sites sites) const {
  const auto [matter_text, photon_text] = operator_parts(text);
  // A sector of the matter basis is kept or left as on the matter basis alone.
  const std::size_t c_m = letters_before_separator(matter_text);
  // The size test guards sites.first. With too few sites the matter check is skipped here, and the
  // arity error comes when the operator is applied.
  if (c_m > 0 && c_m <= sites.size() &&
      !matter_->operator_preserves_particle_sector_on_sites(matter_text, sites.first(c_m)))
    return false;
  if (!total_excitations_) return true;
  // The whole text is counted, so changes on the two sides may cancel: "+|-" sums to 0 and keeps
  // the total, "+|n" sums to 1 and does not. An x or y gives no single change and is taken as not
  // preserving.
  const auto change = operator_number_change(text);
  return change.has_value() && *change == 0;
}

// Segment 0 holds the matter letters and asks the matter basis; the photon letters after the bar
// get the default weights.
XyLadderWeights PackedPhotonBasis::xy_ladder_weights(std::size_t segment) const {
  return segment == 0 ? matter_->xy_ladder_weights(0) : XyLadderWeights{};
}

}  // namespace talvo
