#include "capi/model_state_commands.hpp"

#include <cmath>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "basis/lattice_description.hpp"
#include "capi/basis_plan.hpp"
#include "capi/registered_model.hpp"
#include "core/number_format.hpp"
#include "core/overloaded.hpp"
#include "core/quoted_text.hpp"
#include "core/thresholds.hpp"
#include "core/unsigned_text.hpp"

namespace talvo::capi {
namespace {

std::string state_text(PackedState s) { return format_u128(s); }
std::string state_text(const ErasedState& s) { return s.to_decimal(); }

// One state text at a known width: packed states by the 128-bit rule (`what`
// names them in the failure), wide states at `width` bits.
template <class State>
State read_state(std::string_view what, std::uint64_t width, std::string_view text) {
  if constexpr (std::is_same_v<State, PackedState>) {
    (void)width;
    return packed_state_text(what, text);
  } else {
    (void)what;
    return ErasedState::from_decimal(width, text);
  }
}
template <class State>
std::vector<State> read_states(std::string_view what, std::uint64_t width,
                               std::span<const std::string> texts) {
  std::vector<State> out;
  out.reserve(texts.size());
  for (const std::string& text : texts) out.push_back(read_state<State>(what, width, text));
  return out;
}

// A state text at a known width, or nothing for a plain decimal number too
// wide for it, which names no state of the lattice; other texts are refused
// as read_state refuses them.
template <class State>
std::optional<State> read_state_or_beyond(std::string_view what, std::uint64_t width, std::string_view text) {
  if constexpr (std::is_same_v<State, PackedState>) {
    (void)width;
    return packed_state_or_beyond(what, text);
  } else {
    try {
      return read_state<State>(what, width, text);
    } catch (const TalvoError& e) {
      if (e.kind() != ErrorKind::UnsupportedBackend || !canonical_unsigned_decimal(text)) throw;
      return std::nullopt;
    }
  }
}

template <class Basis>
std::uint64_t basis_width(const Basis& basis) {
  if constexpr (std::is_same_v<Basis, WidePackedBasis>) {
    return basis.width_bits();
  } else {
    (void)basis;
    return 128;
  }
}

// The reading width of a sector model's states: the first label's, else the
// parent's first state's (wide parents only; packed ones read 128 bits).
template <class Basis>
std::uint64_t sector_width(const RegisteredProjectedBasisModel<Basis>& sector) {
  if constexpr (std::is_same_v<Basis, WidePackedBasis>) {
    if (!sector.label_states.empty()) return sector.label_states.front().width_bits();
    if (sector.parent.basis().len() > 0) return sector.parent.basis().state(0).width_bits();
    throw TalvoError::invalid_sector("a wide matrix-representation parent has no physical states");
  } else {
    (void)sector;
    return 128;
  }
}

template <class Basis>
TransitionsResult lattice_transitions(const EdModel<Basis>& model, std::vector<OperatorSpec> terms,
                                      std::span<const std::string> texts) {
  using State = typename Basis::StateType;
  std::vector<State> kets;
  if constexpr (std::is_same_v<Basis, WidePackedBasis>) {
    // A wide chain's states have exactly its sites' bits: a decimal number
    // wider than that is no state of its lattice.
    kets.reserve(texts.size());
    for (const std::string& text : texts) {
      std::optional<State> ket = read_state_or_beyond<State>("ket state", basis_width(model.basis()), text);
      if (!ket)
        throw TalvoError::invalid_options("ket state " + quoted_text(text) + " is not a state of the model's lattice");
      kets.push_back(std::move(*ket));
    }
  } else {
    kets = read_states<State>("ket state", basis_width(model.basis()), texts);
  }
  // A number that is no state of the lattice (a site beyond its local
  // dimension) has no matrix elements to answer; a state of another sector
  // of the lattice has its unreduced transitions.
  if constexpr (std::is_same_v<Basis, PackedBasis>) {
    for (std::size_t i = 0; i < kets.size(); ++i) {
      if (!lattice_holds(model.basis(), kets[i]))
        throw TalvoError::invalid_options("ket state " + quoted_text(texts[i]) +
                                          " is not a state of the model's lattice");
    }
  }
  const auto lists = model.bra_ket_terms(std::move(terms), kets);
  TransitionsResult out;
  for (std::size_t i = 0; i < lists.size(); ++i) {
    for (const BraKetTransition<State>& t : lists[i]) {
      out.entries.push_back(TransitionEntry{i, state_text(t.bra), state_text(t.ket), t.value});
    }
  }
  return out;
}

template <class Basis>
TransitionsResult sector_transitions(const RegisteredProjectedBasisModel<Basis>& sector,
                                     std::vector<OperatorSpec> terms, std::span<const std::string> texts) {
  using State = typename Basis::StateType;
  const Operator op =
      sector.temporary_operator(std::move(terms), ModelChecks{false, false, false}, MatrixFormat::MatrixFree);
  std::map<State, std::size_t> columns;
  for (std::size_t k = 0; k < sector.label_states.size(); ++k) {
    if (!columns.emplace(sector.label_states[k], k).second)
      throw TalvoError::internal_state("matrix-representation labels must be unique");
  }
  const std::uint64_t width = sector_width(sector);
  const std::size_t n = sector.label_states.size();
  std::vector<Complex> unit(n), column(static_cast<std::size_t>(op.rows()));
  TransitionsResult out;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    const State ket = read_state<State>("ket state", width, texts[i]);
    const auto found = columns.find(ket);
    if (found == columns.end()) continue;
    unit[found->second] = 1.0;
    op.apply(unit, column);
    unit[found->second] = 0.0;
    const std::string ket_text = state_text(ket);
    for (std::size_t r = 0; r < column.size(); ++r) {
      if (std::abs(column[r]) > kZeroTolerance)
        out.entries.push_back(TransitionEntry{i, state_text(sector.label_states[r]), ket_text, column[r]});
    }
  }
  return out;
}

template <class Basis>
ReductionsResult lattice_reductions(const EdModel<Basis>& model, std::span<const std::string> texts) {
  using State = typename Basis::StateType;
  // A number too wide for the lattice lies in no sector.
  std::vector<std::optional<State>> read;
  read.reserve(texts.size());
  std::vector<State> states;
  states.reserve(texts.size());
  for (const std::string& text : texts) {
    read.push_back(read_state_or_beyond<State>("physical state", basis_width(model.basis()), text));
    if (read.back()) states.push_back(*read.back());
  }
  const auto images = model.reduction_images(states);
  ReductionsResult out;
  out.entries.reserve(texts.size());
  for (std::size_t i = 0, k = 0; i < texts.size(); ++i) {
    ReductionEntry entry;
    if (!read[i]) {
      entry.state = *canonical_unsigned_decimal(texts[i]);
      out.entries.push_back(std::move(entry));
      continue;
    }
    entry.state = state_text(states[k]);
    if (const auto& image = images[k++]) {
      entry.representative = state_text(image->representative());
      entry.phase = image->phase();
      entry.amplitude = image->phase() / std::sqrt(static_cast<double>(image->orbit_size()));
      entry.orbit_size = image->orbit_size();
      entry.compatible = true;
    }
    out.entries.push_back(std::move(entry));
  }
  return out;
}

// A matrix-valued sector has no reduction to answer: a label's column
// spreads over its orbit with amplitudes of different sizes, and one orbit
// may give several columns, so no state has one representative, one phase
// and one orbit size in it.
[[noreturn]] void refuse_sector_reductions() {
  throw TalvoError::invalid_options(
      "matrix-valued symmetry sectors do not define state reductions: a label state is not an orbit "
      "representative with a single phase (its column spreads over its orbit with amplitudes of different "
      "sizes, and one orbit may give several columns); read the columns with projector_model or "
      "apply_projector_model into a model of the sector's chain, and the label states with describe_model");
}

}  // namespace

TransitionsResult bra_ket_terms_model(command::BraKetTermsModel request) {
  const auto model = registered_model(request.handle);
  if (std::holds_alternative<PackedOperatorModel>(model->value())) {
    throw TalvoError::invalid_options(
        "basis-independent operator models do not define local bra-ket actions");
  }
  std::vector<OperatorSpec> terms = typed_terms(std::move(request.terms));
  return std::visit(
      Overloaded{
          [](const PackedOperatorModel&) -> TransitionsResult { return {}; },
          [&]<class B>(const EdModel<B>& m) {
            return lattice_transitions(m, std::move(terms), request.kets);
          },
          [&](const auto& sector) { return sector_transitions(sector, std::move(terms), request.kets); },
      },
      model->value());
}

ReductionsResult reduce_states_model(command::ReduceStatesModel request) {
  const auto model = registered_model(request.handle);
  return std::visit(Overloaded{
                        [](const PackedOperatorModel&) -> ReductionsResult {
                          throw TalvoError::invalid_options(
                              "basis-independent operator models do not define physical-state reduction");
                        },
                        [&]<class B>(const EdModel<B>& m) { return lattice_reductions(m, request.states); },
                        [](const auto&) -> ReductionsResult { refuse_sector_reductions(); },
                    },
                    model->value());
}

}  // namespace talvo::capi
