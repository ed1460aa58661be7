#pragma once

// Callback-defined bases: an explicit list of packed states whose operator
// letters are bound to callables (usually thin adapters around host C
// callbacks, which live in capi/host_callbacks.hpp).
//
//   UserOperator        shared callable (state, site, emit): emits the images
//                       of a state under one letter at one site.
//   UserBasisBuilder    by-value builder: states(...), with_operator(letter, op),
//                       build().
//   UserBasis           the basis; Basis operations plus visit_user_branch.

#include <array>
#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "basis/basis.hpp"
#include "basis/operator_letters.hpp"
#include "basis/state_array.hpp"
#include "basis/symmetry_map.hpp"
#include "core/bulk_allocator.hpp"
#include "core/hashing.hpp"
#include "core/small_vector.hpp"
#include "core/thresholds.hpp"
#include "core/utf8.hpp"
#include "error/talvo_error.hpp"

namespace talvo {

// A non-owning reference to the callable that receives one image (state,
// amplitude) of a user operator. Errors are thrown as TalvoError.
class UserEmit {
 public:
  template <typename F>
  explicit UserEmit(F& f) noexcept
      : context_(&f), call_([](void* c, PackedState s, Complex a) { (*static_cast<F*>(c))(s, a); }) {}
  void operator()(PackedState state, Complex amplitude) const { call_(context_, state, amplitude); }

 private:
  void* context_;
  void (*call_)(void*, PackedState, Complex);
};

// A shared, immutable operator callable: given a state and a site it calls
// emit once for every image, in the order it chooses (none when the letter
// annihilates the state). Copies share the callable.
class UserOperator {
 public:
  using Function = std::function<void(PackedState, std::uint64_t, UserEmit)>;

  // An empty function is refused with InvalidOptions "user operator callback
  // is null".
  UserOperator(Function function);

  void operator()(PackedState state, std::uint64_t site, UserEmit emit) const { (*impl_)(state, site, emit); }

  // Whether two values share one callable.
  bool shares_callable_with(const UserOperator& other) const noexcept { return impl_ == other.impl_; }

 private:
  std::shared_ptr<const Function> impl_;
};

// Open-addressing index from packed states to their positions in a list.
class PackedStateIndex {
 public:
  // Indexes the list; throws InvalidSector "UserBasis states must be unique"
  // at the first repeat.
  explicit PackedStateIndex(const std::vector<PackedState>& states);
  PackedStateIndex() = default;

  std::optional<std::uint64_t> find(PackedState state,
                                    const std::vector<PackedState>& states) const noexcept {
    if (slots_.empty()) return std::nullopt;
    for (std::uint64_t slot = hash(state) & mask_;; slot = (slot + 1) & mask_) {
      const std::uint64_t held = slots_[slot];
      if (held == 0) return std::nullopt;
      if (states[held - 1] == state) return held - 1;
    }
  }

 private:
  static std::uint64_t hash(PackedState s) noexcept { return hash_u128(s); }
  BulkVector<std::uint64_t> slots_;  // position + 1, 0 when empty
  std::uint64_t mask_ = 0;
};

class UserBasis;

class UserBasisBuilder {
 public:
  explicit UserBasisBuilder(std::uint64_t sites) : sites_(sites) {}

  // Replaces the state list; its order becomes the basis order.
  UserBasisBuilder states(std::vector<PackedState> states) && {
    states_ = std::move(states);
    return std::move(*this);
  }
  // Binds a letter to a callable, replacing an earlier binding of it.
  UserBasisBuilder with_operator(char32_t letter, UserOperator op) &&;

  UserBasis build() &&;

 private:
  std::vector<PackedState> states_;
  std::vector<std::pair<char32_t, UserOperator>> operators_;
  std::uint64_t sites_;
};

// A basis of host-given packed states, in the given order, whose letters act
// through bound UserOperator callables. Lookups: open-addressing hash for
// states, a direct table for ASCII letters.
class UserBasis : public BasisDefaults<UserBasis, PackedState> {
 public:
  // A basis over the given states with the template's operators and sites.
  static UserBasis with_states(const UserBasis& template_basis, std::vector<PackedState> states);

  // Basis operations.
  std::uint64_t len() const noexcept { return list_->states.size(); }
  // Its operators are host callbacks.
  bool calls_host_code() const noexcept { return true; }
  PackedState state(std::uint64_t i) const {
    if (i >= list_->states.size()) throw TalvoError::state_not_in_basis();
    return list_->states[i];
  }
  std::optional<std::uint64_t> find(PackedState state) const noexcept {
    return list_->index.find(state, list_->states);
  }

  // All images of the term, leaves on one final state merged and sums of
  // modulus at most 2^-52 dropped; order unspecified (first appearance).
  TransitionList<PackedState> apply_local_transitions(PackedState state, std::string_view text,
                                                      Sites sites) const;

  template <typename V>
  void visit_local_unreduced_transitions(PackedState state, std::string_view text, Sites sites,
                                         V&& visitor) const {
    const LetterSequence letters = operator_chars(text, sites);
    visit_user_branch(state, letters, Complex(1.0, 0.0), sites, letters.size(), visitor);
  }
  template <typename V>
  void visit_preparsed_local_unreduced_transitions(PackedState state, const PreparsedTerm& term, Sites sites,
                                                   V&& visitor) const {
    check_arity(term.letters.size(), sites.size());
    visit_user_branch(state, term.letters, Complex(1.0, 0.0), sites, term.letters.size(), visitor);
  }

  // Applies letters[remaining-1], ..., letters[0] (the rightmost first) at the
  // matching sites, starting from (state, amplitude); every surviving leaf
  // goes to the visitor, depth first in emission order. Images of modulus at
  // most 2^-52 end their branch. Walks an explicit stack, not the call stack.
  template <typename V>
  void visit_user_branch(PackedState state, const LetterSequence& letters, Complex amplitude, Sites sites,
                         std::size_t remaining, V&& visitor) const;

  // Letters are opaque to the engine: every term keeps the basis.
  bool operator_preserves_particle_sector(std::string_view) const noexcept { return true; }
  bool operator_preserves_particle_sector_on_sites(std::string_view, Sites) const noexcept { return true; }

  // Own properties.
  std::uint64_t sites() const noexcept { return sites_; }
  const std::vector<PackedState>& states() const noexcept { return list_->states; }
  // The callable bound to a letter, or null.
  const UserOperator* operator_for(char32_t letter) const noexcept {
    if (letter < ascii_slots_.size()) {
      const std::int16_t slot = ascii_slots_[letter];
      return slot < 0 ? nullptr : &operators_[static_cast<std::size_t>(slot)].second;
    }
    for (const auto& [l, op] : operators_)
      if (l == letter) return &op;
    return nullptr;
  }
  const std::vector<std::pair<char32_t, UserOperator>>& operators() const noexcept { return operators_; }

  // InvalidOperator for a letter the callback was not registered for,
  // listing the letters it was.
  [[noreturn]] void unknown_letter(char32_t letter) const {
    std::u32string accepted;
    accepted.reserve(operators_.size());
    for (const auto& entry : operators_) accepted.push_back(entry.first);
    throw_unknown_letter(letter, accepted);
  }

 private:
  friend class UserBasisBuilder;
  UserBasis() = default;
  void set_operators(std::vector<std::pair<char32_t, UserOperator>> operators);

  // The states and their index, shared by copies (a registered basis hands
  // out copies of itself).
  struct StateList {
    std::vector<PackedState> states;
    PackedStateIndex index;
  };
  std::shared_ptr<const StateList> list_ = std::make_shared<const StateList>();
  std::vector<std::pair<char32_t, UserOperator>> operators_;
  std::array<std::int16_t, 128> ascii_slots_{};
  std::uint64_t sites_ = 0;
};

template <typename V>
void UserBasis::visit_user_branch(PackedState state, const LetterSequence& letters, Complex amplitude,
                                  Sites sites, std::size_t remaining, V&& visitor) const {
  check_arity(letters.size(), sites.size());
  if (remaining > letters.size()) check_arity(remaining, letters.size());
  // A branch in plain words: the callables write it through an indirect
  // call, and reading back whole 128-bit values right after narrower stores
  // would stall.
  struct Branch {
    std::uint64_t low, high;
    double re, im;
    std::size_t remaining;
  };
  auto packed = [](const Branch& b) { return (static_cast<PackedState>(b.high) << 64) | b.low; };
  SmallVector<Branch, 8> pending;
  SmallVector<Branch, 4> later;
  pending.push_back({static_cast<std::uint64_t>(state), static_cast<std::uint64_t>(state >> 64),
                     amplitude.real(), amplitude.imag(), remaining});
  while (!pending.empty()) {
    Branch branch = pending.back();
    pending.pop_back();
    // Follow the first image of every letter at once; further images of a
    // letter wait on the stack, the second on top, so the walk stays depth
    // first in emission order.
    for (;;) {
      if (branch.remaining == 0) {
        visitor(packed(branch), Complex(branch.re, branch.im));
        break;
      }
      const std::size_t k = branch.remaining - 1;
      const std::uint64_t site = sites[k];
      if (site >= sites_) throw TalvoError::site_out_of_range(site, sites_);
      const UserOperator* op = operator_for(letters[k]);
      if (op == nullptr) unknown_letter(letters[k]);
      Branch first{};
      std::size_t produced = 0;
      later.clear();
      const double u = branch.re, v = branch.im;
      auto emit = [&](PackedState image, Complex a) {
        if (!modulus_exceeds(a.real(), a.imag(), kZeroTolerance)) return;
        const Branch child{static_cast<std::uint64_t>(image), static_cast<std::uint64_t>(image >> 64),
                           u * a.real() - v * a.imag(), u * a.imag() + v * a.real(), k};
        if (produced++ == 0) {
          first = child;
        } else {
          later.push_back(child);
        }
      };
      (*op)(packed(branch), site, UserEmit(emit));
      if (produced == 0) break;
      for (std::size_t c = later.size(); c-- > 0;) pending.push_back(later[c]);
      branch = first;
    }
  }
}

}  // namespace talvo
