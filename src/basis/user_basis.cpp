#include "basis/user_basis.hpp"

#include <algorithm>
#include <cstdio>

#include "basis/particle_sectors.hpp"

namespace talvo {

static_assert(sizeof(talvo_user_operator_result_32) == 24 && sizeof(talvo_user_operator_result_64) == 24,
              "the operator callback records are 24 bytes in both conventions");

namespace {

// Address handed to a callback for an empty argument array: non-null,
// element-aligned, never read.
template <typename T>
const T* argument_address(const std::vector<T>& arguments) noexcept {
  static const T empty{};
  return arguments.empty() ? &empty : arguments.data();
}

template <typename Host, typename Record, typename Word>
void call_host_operator(const Host& host, PackedState state, std::uint64_t site, UserEmit emit,
                        const char* abi_text) {
  if ((state >> (8 * sizeof(Word))) != 0) throw TalvoError::unsupported_backend(abi_text);
  if (site > 2147483647ull) throw TalvoError::unsupported_backend("a user operator site exceeds i32");
  Record io{};
  io.re = 1.0;
  io.im = 0.0;
  io.state = static_cast<Word>(state);
  const std::int32_t status = host.callback(&io, host.letter, static_cast<std::int32_t>(site), host.sites,
                                            argument_address(*host.arguments));
  if (status != 0)
    throw TalvoError::invalid_operator("user operator " +
                                       letter_literal(static_cast<unsigned char>(host.letter)) +
                                       " returned status " + std::to_string(status));
  if (!std::isfinite(io.re) || !std::isfinite(io.im))
    throw TalvoError::invalid_operator("user operator " +
                                       letter_literal(static_cast<unsigned char>(host.letter)) +
                                       " returned a non-finite matrix element");
  if (std::hypot(io.re, io.im) > kZeroTolerance)
    emit(static_cast<PackedState>(io.state), Complex(io.re, io.im));
}

// The symmetry map of a host callback of either convention; Word is the
// convention's state type.
template <typename Callback, typename Word>
SharedSymmetryMap<PackedState> user_symmetry_map(Callback callback, std::uint64_t position,
                                                 std::int32_t sites, std::vector<Word> arguments,
                                                 std::uint64_t period) {
  if (callback == nullptr) throw TalvoError::invalid_options("user symmetry callback is null");
  auto args = std::make_shared<const std::vector<Word>>(std::move(arguments));
  return ClosureSymmetryMap::make(period, [callback, position, sites, args](PackedState state) {
    constexpr unsigned kBits = 8 * sizeof(Word);
    if ((state >> kBits) != 0)
      throw TalvoError::unsupported_backend("user symmetry " + std::to_string(position) +
                                            " received a state outside the " + std::to_string(kBits) +
                                            "-bit ABI");
    std::int8_t phase = 1;
    const Word image = callback(static_cast<Word>(state), sites, &phase, argument_address(*args));
    if (phase == 0)
      throw TalvoError::incompatible_symmetry("user symmetry " + std::to_string(position) +
                                              " returned zero phase");
    return std::pair<PackedState, Complex>{static_cast<PackedState>(image),
                                           Complex(static_cast<double>(phase), 0.0)};
  });
}

char ascii_letter(char32_t letter) {
  if (letter > 0x7f) throw TalvoError::invalid_operator(letter_text(letter));
  return static_cast<char>(letter);
}

}  // namespace

void HostOperator32::operator()(PackedState state, std::uint64_t site, UserEmit emit) const {
  call_host_operator<HostOperator32, talvo_user_operator_result_32, std::uint32_t>(
      *this, state, site, emit, "a user operator produced a state outside the 32-bit ABI");
}

void HostOperator64::operator()(PackedState state, std::uint64_t site, UserEmit emit) const {
  call_host_operator<HostOperator64, talvo_user_operator_result_64, std::uint64_t>(
      *this, state, site, emit, "a user operator produced a state outside the 64-bit ABI");
}

UserOperator::UserOperator(HostOperator32 host) {
  if (host.callback == nullptr) throw TalvoError::invalid_options("user operator callback is null");
  if (!host.arguments) host.arguments = std::make_shared<const std::vector<std::uint32_t>>();
  impl_ = std::make_shared<const std::variant<HostOperator32, HostOperator64, Function>>(std::move(host));
}

UserOperator::UserOperator(HostOperator64 host) {
  if (host.callback == nullptr) throw TalvoError::invalid_options("user operator callback is null");
  if (!host.arguments) host.arguments = std::make_shared<const std::vector<std::uint64_t>>();
  impl_ = std::make_shared<const std::variant<HostOperator32, HostOperator64, Function>>(std::move(host));
}

UserOperator::UserOperator(Function function) {
  if (!function) throw TalvoError::invalid_options("user operator callback is null");
  impl_ = std::make_shared<const std::variant<HostOperator32, HostOperator64, Function>>(std::move(function));
}

UserOperator host_operator_32(talvo_user_operator_callback_32 callback,
                              std::shared_ptr<const std::vector<std::uint32_t>> arguments, std::int32_t sites,
                              char32_t letter) {
  return UserOperator(HostOperator32{callback, std::move(arguments), sites, ascii_letter(letter)});
}

UserOperator host_operator_64(talvo_user_operator_callback_64 callback,
                              std::shared_ptr<const std::vector<std::uint64_t>> arguments, std::int32_t sites,
                              char32_t letter) {
  return UserOperator(HostOperator64{callback, std::move(arguments), sites, ascii_letter(letter)});
}

SharedSymmetryMap<PackedState> user_symmetry_map_32(talvo_user_symmetry_callback_32 callback,
                                                    std::uint64_t position, std::int32_t sites,
                                                    std::vector<std::uint32_t> arguments,
                                                    std::uint64_t period) {
  return user_symmetry_map(callback, position, sites, std::move(arguments), period);
}

SharedSymmetryMap<PackedState> user_symmetry_map_64(talvo_user_symmetry_callback_64 callback,
                                                    std::uint64_t position, std::int32_t sites,
                                                    std::vector<std::uint64_t> arguments,
                                                    std::uint64_t period) {
  return user_symmetry_map(callback, position, sites, std::move(arguments), period);
}

std::string letter_literal(char32_t letter) {
  std::string out = "'";
  switch (letter) {
    case U'\'':
      out += "\\'";
      break;
    case U'\\':
      out += "\\\\";
      break;
    case U'\t':
      out += "\\t";
      break;
    case U'\n':
      out += "\\n";
      break;
    case U'\r':
      out += "\\r";
      break;
    case U'\0':
      out += "\\0";
      break;
    default:
      if (letter < 0x20 || (letter >= 0x7f && letter <= 0x9f)) {
        char buffer[16];
        std::snprintf(buffer, sizeof buffer, "\\u{%x}", static_cast<unsigned>(letter));
        out += buffer;
      } else {
        out += letter_text(letter);
      }
  }
  out += '\'';
  return out;
}

PackedStateIndex::PackedStateIndex(const std::vector<PackedState>& states) {
  const std::uint64_t n = states.size();
  if (n > (std::uint64_t{1} << 60))
    throw TalvoError::unsupported_backend("the user-basis state count overflows usize");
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
  ascii_slots_.fill(-1);
  for (std::size_t i = 0; i < operators_.size(); ++i)
    if (operators_[i].first < ascii_slots_.size())
      ascii_slots_[operators_[i].first] = static_cast<std::int16_t>(i);
}

UserBasis UserBasisBuilder::build() && {
  if (states_.empty()) throw TalvoError::invalid_sector("UserBasis requires at least one accepted state");
  UserBasis basis;
  basis.index_ = PackedStateIndex(states_);
  basis.states_ = std::move(states_);
  basis.set_operators(std::move(operators_));
  basis.sites_ = sites_;
  return basis;
}

UserBasis UserBasis::with_states(const UserBasis& template_basis, std::vector<PackedState> states) {
  if (states.empty()) throw TalvoError::invalid_sector("UserBasis requires at least one accepted state");
  UserBasis basis;
  basis.index_ = PackedStateIndex(states);
  basis.states_ = std::move(states);
  basis.operators_ = template_basis.operators_;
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
  for (const auto& entry : sums)
    if (std::hypot(entry.amplitude.real(), entry.amplitude.imag()) > kZeroTolerance) out.push_back(entry);
  return out;
}

}  // namespace talvo
