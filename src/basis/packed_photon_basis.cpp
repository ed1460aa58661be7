#include "basis/packed_photon_basis.hpp"

#include <cmath>
#include <limits>
#include <string>

#include "basis/operator_letters.hpp"
#include "basis/particle_sectors.hpp"

namespace talvo {

namespace {

PackedState encode(PackedState matter, std::uint64_t photon, std::uint64_t d) {
  PackedState s;
  if (__builtin_mul_overflow(matter, static_cast<PackedState>(d), &s) ||
      __builtin_add_overflow(s, static_cast<PackedState>(photon), &s))
    throw TalvoError::unsupported_backend("matter-photon state encoding exceeds u128");
  return s;
}

}  // namespace

void PackedPhotonBasis::require_cutoff(std::uint64_t cutoff) {
  if (cutoff == std::numeric_limits<std::uint64_t>::max())
    throw TalvoError::unsupported_backend("photon cutoff is too large");
}

PackedPhotonBasis PackedPhotonBasis::make(PackedBasis matter, std::uint64_t cutoff,
                                          std::optional<std::uint64_t> total_excitations) {
  require_cutoff(cutoff);
  const std::uint64_t d = cutoff + 1;
  PackedPhotonBasis basis(BosonBasisBuilder(1, d).build(), std::move(matter));
  basis.total_excitations_ = total_excitations;
  basis.photon_dimension_ = d;
  const PackedBasis& m = *basis.matter_;
  const std::uint64_t matter_len = m.len();
  std::uint64_t full;
  if (__builtin_mul_overflow(matter_len, d, &full))
    throw TalvoError::unsupported_backend("matter-photon basis size overflow");
  const std::uint64_t capacity = total_excitations ? matter_len : full;
  // A state, its index entry and the map's node.
  ensure_state_count_holdable(capacity, 2 * sizeof(PackedState) + 4 * sizeof(std::uint64_t));
  basis.states_.reserve(capacity);
  for (std::uint64_t position = 0; position < matter_len; ++position) {
    const PackedState ms = m.state(position);
    const std::uint64_t q = m.additive_quantum_number(ms);
    if (total_excitations) {
      const std::uint64_t t = *total_excitations;
      if (q <= t && t - q <= cutoff) basis.states_.push_back(encode(ms, t - q, d));
    } else {
      for (std::uint64_t n = 0; n < d; ++n) basis.states_.push_back(encode(ms, n, d));
    }
  }
  basis.states_.shrink_to_fit();
  basis.state_index_.reserve(basis.states_.size());
  for (std::uint64_t i = 0; i < basis.states_.size(); ++i) basis.state_index_.emplace(basis.states_[i], i);
  return basis;
}

std::pair<std::string_view, std::string_view> PackedPhotonBasis::operator_parts(std::string_view text) {
  const std::size_t bar = text.find('|');
  // The text may already be rewritten (x and y as ladder letters), so the
  // refusal names what is missing rather than the letters.
  if (bar == std::string_view::npos || text.find('|', bar + 1) != std::string_view::npos)
    throw TalvoError::invalid_options(
        "a term on a photon basis needs exactly one split, between its matter letters and its photon letters");
  return {text.substr(0, bar), text.substr(bar + 1)};
}

std::uint64_t PackedPhotonBasis::additive_quantum_number(PackedState state) const {
  const PackedState m = state / photon_dimension_;
  const auto n = static_cast<std::uint64_t>(state % photon_dimension_);
  std::uint64_t sum;
  if (__builtin_add_overflow(n, matter_->additive_quantum_number(m), &sum))
    throw TalvoError::unsupported_backend("additive quantum number overflow");
  return sum;
}

template <bool Reduced>
TransitionList<PackedState> PackedPhotonBasis::transitions(PackedState state, std::string_view text,
                                                           Sites sites) const {
  // Unreduced transitions also start from states of the lattice outside
  // this basis's sectors (a matter sector or a total of excitations).
  if (Reduced && !find(state)) throw TalvoError::state_not_in_basis();
  const auto [matter_text, photon_text] = operator_parts(text);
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
  for (const auto& t : raw)
    if (find(t.state)) out.push_back(t);
  return out;
}

std::optional<ReductionImage<PackedState>> PackedPhotonBasis::reduction_image(PackedState state) const {
  const std::uint64_t d = photon_dimension_;
  const PackedState m = state / d;
  const auto n = static_cast<std::uint64_t>(state % d);
  std::uint64_t q;
  try {
    q = matter_->additive_quantum_number(m);
  } catch (const TalvoError& e) {
    if (e.kind() == ErrorKind::StateNotInBasis) return std::nullopt;
    throw;
  }
  if (total_excitations_) {
    std::uint64_t total;
    if (__builtin_add_overflow(q, n, &total) || total != *total_excitations_) return std::nullopt;
  }
  const auto image = matter_->reduction_image(m);
  if (!image) return std::nullopt;
  const PackedState s = encode(image->representative(), n, d);
  if (!find(s)) return std::nullopt;
  return ReductionImage<PackedState>::make(s, image->phase(), image->orbit_size());
}

std::uint64_t PackedPhotonBasis::transition_orbit_size(PackedState state) const {
  return matter_->transition_orbit_size(state / photon_dimension_);
}

std::optional<IndexedTransition> PackedPhotonBasis::index_transition(PackedState state,
                                                                     std::uint64_t source_orbit_size) const {
  const auto image = reduction_image(state);
  if (!image) return std::nullopt;
  const std::uint64_t i = index(image->representative());
  const double f =
      std::sqrt(static_cast<double>(source_orbit_size) / static_cast<double>(image->orbit_size()));
  return IndexedTransition{i, Complex(f * image->phase().real(), -f * image->phase().imag())};
}

bool PackedPhotonBasis::operator_preserves_particle_sector_on_sites(std::string_view text, Sites sites) const {
  const auto [matter_text, photon_text] = operator_parts(text);
  // A sector of the matter basis is kept or left as on the matter basis alone.
  const std::size_t c_m = letters_before_separator(matter_text);
  if (c_m > 0 && c_m <= sites.size() &&
      !matter_->operator_preserves_particle_sector_on_sites(matter_text, sites.first(c_m)))
    return false;
  if (!total_excitations_) return true;
  const auto change = operator_number_change(text);
  return change.has_value() && *change == 0;
}

}  // namespace talvo
