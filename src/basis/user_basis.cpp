/*
 * Builds the state list, hash index and letter table behind a user-defined basis, and sums the
 * images of an operator term. Both construction paths reject an empty list, index the states, then
 * move list and index together into one shared immutable object. The index stores only positions,
 * so each lookup must be given the same list, in the same order, that it was built from.
 */
#include "basis/user_basis.hpp"

#include <algorithm>

#include "basis/particle_sectors.hpp"
#include "core/thresholds.hpp"
#include "core/utf8.hpp"

namespace talvo {

UserOperator::UserOperator(Function function) {
  if (!function) throw TalvoError::invalid_options("user operator callback is null");
  impl_ = std::make_shared<const Function>(std::move(function));
}

PackedStateIndex::PackedStateIndex(const std::vector<PackedState>& states) {
  const std::uint64_t n = states.size();
  if (n > (std::uint64_t{1} << 60))
    throw TalvoError::unsupported_backend("the user-basis state count overflows usize");
  // A power of two lets the mask replace a modulo, and at least half the slots stay empty, so
  // probes for absent states end. Nine states need 18 slots and get 32. The bound on n keeps the
  // doubling from overflowing.
  std::uint64_t capacity = 16;
  while (capacity < 2 * n) capacity *= 2;
  ensure_state_count_holdable(capacity, sizeof(std::uint64_t));
  slots_.assign(capacity, 0);
  mask_ = capacity - 1;
  for (std::uint64_t i = 0; i < n; ++i) {
    std::uint64_t slot = hash(states[i]) & mask_;
    while (slots_[slot] != 0) {
      if (states[slots_[slot] - 1] == states[i])
        throw TalvoError::invalid_sector("UserBasis states must be unique");
      slot = (slot + 1) & mask_;
    }
    slots_[slot] = i + 1;
  }
}

UserBasisBuilder UserBasisBuilder::with_operator(char32_t letter, UserOperator op) && {
  for (auto& [l, existing] : operators_)
    if (l == letter) {
      // Overwriting in place keeps letters unique, which the one-slot-per-letter table relies on.
      existing = std::move(op);
      return std::move(*this);
    }
  operators_.emplace_back(letter, std::move(op));
  return std::move(*this);
}

void UserBasis::set_operators(std::vector<std::pair<char32_t, UserOperator>> operators) {
  std::stable_sort(operators.begin(), operators.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  operators_ = std::move(operators);
  // Zero is a valid position, so unbound letters need -1. Letters from 128 up get no slot and are
  // found by scanning operators_.
  ascii_slots_.fill(-1);
  for (std::size_t i = 0; i < operators_.size(); ++i)
    if (operators_[i].first < ascii_slots_.size())
      ascii_slots_[operators_[i].first] = static_cast<std::int16_t>(i);
}

UserBasis UserBasisBuilder::build() && {
  if (states_.empty()) throw TalvoError::invalid_sector("UserBasis requires at least one accepted state");
  UserBasis basis;
  // Must precede the move below, which empties states_.
  PackedStateIndex index(states_);
  basis.list_ = std::make_shared<const UserBasis::StateList>(UserBasis::StateList{std::move(states_), std::move(index)});
  basis.set_operators(std::move(operators_));
  basis.sites_ = sites_;
  return basis;
}

UserBasis UserBasis::with_states(const UserBasis& template_basis, std::vector<PackedState> states) {
  if (states.empty()) throw TalvoError::invalid_sector("UserBasis requires at least one accepted state");
  UserBasis basis;
  PackedStateIndex index(states);
  basis.list_ = std::make_shared<const StateList>(StateList{std::move(states), std::move(index)});
  basis.operators_ = template_basis.operators_;
  // Slots are positions in operators_, so the table stays valid only alongside the same ordering.
  basis.ascii_slots_ = template_basis.ascii_slots_;
  basis.sites_ = template_basis.sites_;
  return basis;
}

TransitionList<PackedState> UserBasis::apply_local_transitions(PackedState state, std::string_view text,
                                                               Sites sites) const {
  const LetterSequence letters = operator_chars(text, sites);
  SmallVector<Transition<PackedState>, 4> sums;
  visit_user_branch(state, letters, Complex(1.0, 0.0), sites, letters.size(), [&](PackedState t, Complex a) {
    for (auto& entry : sums)
      if (entry.state == t) {
        entry.amplitude += a;
        return;
      }
    sums.push_back({t, a});
  });
  TransitionList<PackedState> out;
  // Filtering waits for the full sums: leaves of 0.5 and -0.5 on one state cancel and vanish here.
  for (const auto& entry : sums)
    if (std::hypot(entry.amplitude.real(), entry.amplitude.imag()) > kZeroTolerance) out.push_back(entry);
  return out;
}

}  // namespace talvo
