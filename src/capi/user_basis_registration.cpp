#include "capi/user_basis_registration.hpp"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <numeric>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "basis/general_basis.hpp"
#include "basis/packed_basis.hpp"
#include "basis/particle_sectors.hpp"
#include "basis/symmetry_reducer.hpp"
#include "basis/user_basis.hpp"
#include "capi/host_callbacks.hpp"
#include "capi/registry.hpp"
#include "capi/request_limits.hpp"
#include "capi/user_basis_value.hpp"
#include "core/checked_arithmetic.hpp"
#include "core/hashing.hpp"
#include "core/memory_limits.hpp"
#include "core/quoted_text.hpp"
#include "core/utf8.hpp"
#include "error/talvo_error.hpp"

namespace talvo::capi {
namespace {

// What differs between the two callback conventions; everything else is one
// procedure.
template <class W>
struct Abi;

template <>
struct Abi<std::uint32_t> {
  using Word = std::uint32_t;
  using Request = UserBasis32RegistrationRequest;
  using OperatorCallback = talvo_user_operator_callback_32;
  using NextState = talvo_next_state_callback_32;
  using PreCheck = talvo_pre_check_callback_32;
  using Symmetry = talvo_user_symmetry_callback_32;
  static constexpr std::string_view name = "32-bit";
  // The whole product space must be countable in 32 bits.
  static constexpr bool bounded = true;

  static Word next(NextState f, Word state, std::uint64_t step, std::uint64_t sites, const Word* arguments) {
    if (step > UINT32_MAX) throw TalvoError::unsupported_backend("the 32-bit next_state counter exceeds u32");
    return f(state, static_cast<std::uint32_t>(step), sites, arguments);
  }
  static bool keeps(PreCheck f, Word state, std::uint64_t sites, const Word* arguments) {
    return f(state, static_cast<std::int32_t>(sites), arguments) != 0;
  }
  static UserOperator bind(OperatorCallback op, std::shared_ptr<const std::vector<Word>> arguments,
                           std::int32_t sites, char32_t letter, std::optional<std::uint64_t> space) {
    return host_operator_32(op, std::move(arguments), sites, letter, space);
  }
  static SharedSymmetryMap<PackedState> symmetry(Symmetry f, std::uint64_t position, std::int32_t sites,
                                                 std::vector<Word> arguments, std::uint64_t period,
                                                 std::optional<std::uint64_t> space) {
    return user_symmetry_map_32(f, position, sites, std::move(arguments), period, space);
  }
};

template <>
struct Abi<std::uint64_t> {
  using Word = std::uint64_t;
  using Request = UserBasis64RegistrationRequest;
  using OperatorCallback = talvo_user_operator_callback_64;
  using NextState = talvo_next_state_callback_64;
  using PreCheck = talvo_pre_check_callback_64;
  using Symmetry = talvo_user_symmetry_callback_64;
  static constexpr std::string_view name = "64-bit";
  static constexpr bool bounded = false;

  static Word next(NextState f, Word state, std::uint64_t step, std::uint64_t sites, const Word* arguments) {
    return f(state, step, sites, arguments);
  }
  static bool keeps(PreCheck f, Word state, std::uint64_t sites, const Word* arguments) {
    return f(state, sites, arguments) != 0;
  }
  static UserOperator bind(OperatorCallback op, std::shared_ptr<const std::vector<Word>> arguments,
                           std::int32_t sites, char32_t letter, std::optional<std::uint64_t> space) {
    return host_operator_64(op, std::move(arguments), sites, letter, space);
  }
  static SharedSymmetryMap<PackedState> symmetry(Symmetry f, std::uint64_t position, std::int32_t sites,
                                                 std::vector<Word> arguments, std::uint64_t period,
                                                 std::optional<std::uint64_t> space) {
    return user_symmetry_map_64(f, position, sites, std::move(arguments), period, space);
  }
};

// Address handed to a callback for an argument array: non-null and
// element-aligned even when the array is empty (it is then never read).
template <class Word>
const Word* arguments_address(const std::vector<Word>& arguments) noexcept {
  static const Word empty{};
  return arguments.empty() ? &empty : arguments.data();
}

// d^N (N = 0 gives 1); absent when it exceeds the 64-bit range. The 32-bit
// convention refuses what it cannot count.
template <class A>
std::optional<std::uint64_t> full_dimension(std::uint64_t d, std::uint64_t sites) {
  const std::optional<std::uint64_t> full = checked_pow(d, sites);
  if constexpr (A::bounded) {
    if (!full) throw TalvoError::unsupported_backend("the user-basis full dimension overflows usize");
    if (*full > (std::uint64_t{1} << 32)) {
      throw TalvoError::unsupported_backend(
          "the 32-bit user callback ABI cannot represent the requested local state space");
    }
  }
  return full;
}

// Refuses a candidate outside the d^N states of the local product space
// (when d^N fits 64 bits): such a state would alias a state of the space.
void check_in_space(std::uint64_t state, std::optional<std::uint64_t> full, const char* what) {
  if (outside_space(state, full)) {
    throw TalvoError::invalid_sector(std::string(what) + std::to_string(state) +
                                     " lies outside the local product space of " + std::to_string(*full) +
                                     " states");
  }
}

// The states a next_state walk has reached, so that a repeat is refused at
// the answer that makes it: open addressing over positions in the walked
// list (position + 1, 0 when free), doubled when half full.
template <class Word>
class WalkedStates {
 public:
  // Whether `state` is not yet among walked[0 .. size); records the new
  // position walked.size(), which the caller then appends.
  bool insert(const std::vector<Word>& walked, Word state) {
    if (2 * (walked.size() + 1) > slots_.size()) grow(walked);
    std::uint64_t slot = hash_mix(state) & mask_;
    while (slots_[slot] != 0) {
      if (walked[slots_[slot] - 1] == state) return false;
      slot = (slot + 1) & mask_;
    }
    slots_[slot] = walked.size() + 1;
    return true;
  }

 private:
  void grow(const std::vector<Word>& walked) {
    const std::uint64_t capacity = slots_.empty() ? 64 : 2 * slots_.size();
    ensure_state_count_holdable(capacity, sizeof(std::uint64_t));
    slots_.assign(capacity, 0);
    mask_ = capacity - 1;
    for (std::uint64_t i = 0; i < walked.size(); ++i) {
      std::uint64_t slot = hash_mix(walked[i]) & mask_;
      while (slots_[slot] != 0) slot = (slot + 1) & mask_;
      slots_[slot] = i + 1;
    }
  }

  std::vector<std::uint64_t> slots_;
  std::uint64_t mask_ = 0;
};

// The faults of the candidates that the request decides alone: both lists
// given, a listed state outside the local product space, segments without a
// walk, more segment states than can be held or than the space has, a
// walk's start outside the space.
template <class A>
void judge_candidates(const typename A::Request& request, typename A::NextState next,
                      std::optional<std::uint64_t> full) {
  if (!request.explicit_states.empty()) {
    if (!request.state_segments.empty()) {
      throw TalvoError::invalid_options(
          "a user basis accepts either explicit_states or state_segments, not both");
    }
    for (const auto state : request.explicit_states) check_in_space(state, full, "user-basis state ");
    return;
  }
  if (request.state_segments.empty()) return;
  if (next == nullptr) throw TalvoError::invalid_options("state_segments require a next_state callback");
  segment_state_total(request.state_segments, full);
  for (const auto& segment : request.state_segments)
    if (segment.count != 0) check_in_space(segment.start, full, "the segment start ");
}

// The candidate states in candidate order, of a request that
// judge_candidates passed. Sizes are checked against what can be held
// before anything is reserved or enumerated (`kept_bytes`: what a candidate
// holds once kept, when every candidate is); a walked state outside the
// local product space, and a walk that comes back to a state, are refused
// at that state.
template <class A>
std::vector<typename A::Word> candidate_states(const typename A::Request& request, typename A::NextState next,
                                               std::optional<std::uint64_t> full, std::uint64_t kept_bytes) {
  using Word = typename A::Word;
  if (!request.explicit_states.empty()) return request.explicit_states;
  std::vector<Word> out;
  if (!request.state_segments.empty()) {
    out.reserve(segment_state_total(request.state_segments, full));
    const Word* arguments = arguments_address(request.next_state_arguments);
    WalkedStates<Word> walked;
    const auto repeated = [](Word state, const std::string& where) {
      return TalvoError::invalid_sector("UserBasis states must be unique: " + where + " repeats state " +
                                        std::to_string(state));
    };
    for (const auto& segment : request.state_segments) {
      if (segment.count == 0) continue;
      Word state = segment.start;
      if (!walked.insert(out, state)) throw repeated(state, "a segment start");
      out.push_back(state);
      for (std::uint64_t step = 0; step + 1 < segment.count; ++step) {
        state = A::next(next, state, step, request.sites, arguments);
        if (outside_space(state, full)) {
          throw TalvoError::invalid_sector("next_state answered state " + std::to_string(state) + " at step " +
                                           std::to_string(step) + ", outside the local product space of " +
                                           std::to_string(*full) + " states");
        }
        if (!walked.insert(out, state)) throw repeated(state, "next_state at step " + std::to_string(step));
        out.push_back(state);
      }
    }
    return out;
  }
  if (!full) {
    throw TalvoError::unsupported_backend(
        "the unconstrained user basis does not fit the runtime index type; supply constrained state "
        "segments");
  }
  // Each candidate may become a basis state too.
  ensure_state_count_holdable(*full, sizeof(Word) + kept_bytes);
  out.resize(*full);
  std::iota(out.begin(), out.end(), Word{0});
  return out;
}

// The states of the whole local product space of `full` states that the
// pre-check keeps, ascending. Only the kept states are held; before the
// list grows, it and the basis its states become are judged against the
// memory the process may still allocate.
template <class A>
std::vector<typename A::Word> pre_checked_space(const typename A::Request& request, typename A::PreCheck pre_check,
                                                std::uint64_t full, std::uint64_t kept_bytes) {
  using Word = typename A::Word;
  const Word* arguments = arguments_address(request.pre_check_arguments);
  std::vector<Word> kept;
  for (std::uint64_t state = 0; state < full; ++state) {
    if (!A::keeps(pre_check, static_cast<Word>(state), request.sites, arguments)) continue;
    if (kept.size() == kept.capacity()) {
      // The list's new room, and the basis the states kept so far (this
      // one too) make at least: the states the pre-check keeps later are
      // judged as they come, and all of them once the walk ends.
      const std::uint64_t capacity = std::min<std::uint64_t>(full - state + kept.size(),
                                                             std::max<std::uint64_t>(4096, 2 * kept.size()));
      const std::uint64_t count = kept.size() + 1;
      const std::uint64_t bytes =
          saturating_add(saturating_mul(capacity, sizeof(Word)), saturating_mul(count, kept_bytes));
      const std::uint64_t available = available_memory_bytes();
      if (bytes > (std::uint64_t{1} << 20) && bytes > available) {
        throw TalvoError::unsupported_backend(
            "a basis of at least " + std::to_string(count) + " states is too large to hold: the pre_check kept " +
            std::to_string(count) + " of the first " + std::to_string(state + 1) + " of the " +
            std::to_string(full) + " candidate states, and their basis with room to list " +
            std::to_string(capacity) + " takes " + std::to_string(bytes) + " bytes, more than the " +
            std::to_string(available) +
            " bytes this process may still allocate; give explicit_states or state_segments, or a pre_check "
            "that keeps fewer states");
      }
      kept.reserve(capacity);
    }
    kept.push_back(static_cast<Word>(state));
  }
  return kept;
}

// The letters of `allowed_ops`: Unicode scalar values, ascending, each once.
std::vector<char32_t> operator_letters(std::string_view text) {
  std::vector<char32_t> letters;
  for (std::size_t pos = 0; pos < text.size();) {
    const Utf8Unit unit = decode_utf8(text, pos);
    letters.push_back(unit.code_point);
    pos += unit.length;
  }
  std::sort(letters.begin(), letters.end());
  letters.erase(std::unique(letters.begin(), letters.end()), letters.end());
  if (letters.empty()) {
    throw TalvoError::invalid_options("allowed_ops must contain at least one operator character");
  }
  return letters;
}

template <class A>
UserBasisResult build_user_basis(const typename A::Request& request, typename A::OperatorCallback op,
                                 typename A::NextState next_state, typename A::PreCheck pre_check,
                                 const typename A::Symmetry* symmetries, std::size_t symmetry_count) {
  using Word = typename A::Word;
  if (symmetry_count != request.symmetries.size()) {
    throw TalvoError::invalid_options("received " + std::to_string(symmetry_count) +
                                      " user symmetry callbacks for " +
                                      std::to_string(request.symmetries.size()) + " symmetry requests");
  }
  for (std::size_t i = 0; i < symmetry_count; ++i) {
    if (symmetries[i] == nullptr) throw TalvoError::invalid_options("user symmetry callback is null");
  }
  if (request.sites > 2147483647u) {
    throw TalvoError::unsupported_backend("the user operator callback requires N <= i32::MAX");
  }
  const auto sites = static_cast<std::int32_t>(request.sites);
  if (request.states_per_site < 2) {
    throw TalvoError::invalid_sector("a user basis requires at least two states per site");
  }
  const std::optional<std::uint64_t> full = full_dimension<A>(request.states_per_site, request.sites);

  // Every fault the request decides alone, before any callback runs: the
  // candidates' form, the operator letters and the symmetry maps.
  judge_candidates<A>(request, next_state, full);
  auto operator_arguments = std::make_shared<const std::vector<Word>>(request.operator_arguments);
  std::vector<std::pair<char32_t, UserOperator>> operators;
  for (const char32_t letter : operator_letters(request.allowed_ops)) {
    if (letter > 127) {
      throw TalvoError::invalid_operator("the " + std::string(A::name) +
                                         " user callback ABI requires ASCII operator symbols, got " +
                                         letter_literal(letter));
    }
    operators.emplace_back(letter, A::bind(op, operator_arguments, sites, letter, full));
  }
  // A generator given again (the same callback with the same period, sector
  // and arguments) adds nothing to the group or to the sector: it is judged
  // as its first copy and left out, the others keeping their numbers.
  const std::vector<bool> repeated = repeated_entries(
      symmetry_count,
      [&](std::size_t i) {
        const auto& entry = request.symmetries[i];
        std::uint64_t h = hash_mix(reinterpret_cast<std::uintptr_t>(symmetries[i]) ^
                                   hash_mix(entry.period + kHashIncrement * static_cast<std::uint32_t>(entry.sector)));
        for (const Word w : entry.arguments) h = hash_mix(h ^ w) + kHashIncrement;
        return h;
      },
      [&](std::size_t i, std::size_t j) {
        return symmetries[i] == symmetries[j] && request.symmetries[i] == request.symmetries[j];
      });
  SymmetryReducer<PackedState> reducer;
  for (std::size_t i = 0; i < symmetry_count; ++i) {
    if (repeated[i]) continue;
    const auto& entry = request.symmetries[i];
    reducer = std::move(reducer).with_map(
        A::symmetry(symmetries[i], i, sites, entry.arguments, entry.period, full), entry.sector, i);
  }

  // Candidates, then the pre-check filter in candidate order.
  const std::uint64_t kept_bytes = user_basis_state_bytes(!request.symmetries.empty());
  const bool whole_space = request.explicit_states.empty() && request.state_segments.empty() && full;
  std::vector<Word> kept = pre_check != nullptr && whole_space
                               ? pre_checked_space<A>(request, pre_check, *full, kept_bytes)
                               : candidate_states<A>(request, next_state, full, pre_check == nullptr ? kept_bytes : 0);
  if (pre_check != nullptr && !whole_space) {
    const Word* arguments = arguments_address(request.pre_check_arguments);
    std::size_t n = 0;
    for (const Word state : kept)
      if (A::keeps(pre_check, state, request.sites, arguments)) kept[n++] = state;
    kept.resize(n);
  }

  // The basis of the kept states, built while their list, already held, is
  // still there.
  ensure_state_count_holdable(kept.size(), kept_bytes);
  std::vector<PackedState> states(kept.begin(), kept.end());
  std::vector<Word>().swap(kept);
  UserBasisBuilder builder = UserBasisBuilder(request.sites).states(std::move(states));

  for (auto& [letter, bound] : operators)
    builder = std::move(builder).with_operator(letter, std::move(bound));
  UserBasis template_basis = std::move(builder).build();

  const bool reverse = request.reverse;
  PackedBasis constrained =
      PackedBasis::User::from_reducer_impl(template_basis, SymmetryReducer<PackedState>(), true, reverse);
  PackedBasis primary =
      PackedBasis::User::from_reducer_impl(template_basis, std::move(reducer), true, reverse);
  if (reverse) {
    primary = PackedBasis::reversed(std::move(primary));
    constrained = PackedBasis::reversed(std::move(constrained));
  }
  const std::uint64_t dimension = primary.len();

  auto value = std::make_shared<const RegisteredUserBasis>(std::move(primary), std::move(constrained),
                                                           std::move(template_basis), full, reverse);
  UserBasisResult result;
  result.handle = handle_text(HandleKind::UserBasis, user_basis_registry().insert(std::move(value)));
  result.dimension = dimension;
  return result;
}

}  // namespace

std::uint64_t user_basis_state_bytes(bool symmetric) {
  // The state, its index slots (between two and four a state), and with
  // symmetries a representative and phase a state, a position and orbit
  // size a representative and the bit that marks it traced.
  const std::uint64_t plain = sizeof(PackedState) + 4 * sizeof(std::uint64_t);
  return symmetric ? plain + 2 * sizeof(std::uint64_t) + sizeof(Complex) + 2 * sizeof(std::uint64_t) + 1 : plain;
}

UserBasisResult build_user_basis_32(const UserBasis32RegistrationRequest& request,
                                    talvo_user_operator_callback_32 op,
                                    talvo_next_state_callback_32 next_state,
                                    talvo_pre_check_callback_32 pre_check,
                                    const talvo_user_symmetry_callback_32* symmetries,
                                    std::size_t symmetry_count) {
  return build_user_basis<Abi<std::uint32_t>>(request, op, next_state, pre_check, symmetries, symmetry_count);
}

UserBasisResult build_user_basis_64(const UserBasis64RegistrationRequest& request,
                                    talvo_user_operator_callback_64 op,
                                    talvo_next_state_callback_64 next_state,
                                    talvo_pre_check_callback_64 pre_check,
                                    const talvo_user_symmetry_callback_64* symmetries,
                                    std::size_t symmetry_count) {
  return build_user_basis<Abi<std::uint64_t>>(request, op, next_state, pre_check, symmetries, symmetry_count);
}

}  // namespace talvo::capi
