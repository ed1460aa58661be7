#include "capi/basis_commands.hpp"

#include <algorithm>
#include <optional>
#include <set>
#include <string>
#include <type_traits>
#include <vector>

#include "basis/erased_state.hpp"
#include "capi/basis_estimate.hpp"
#include "capi/basis_from_request.hpp"
#include "capi/registered_model.hpp"
#include "core/number_format.hpp"
#include "core/overloaded.hpp"
#include "basis/particle_sectors.hpp"
#include "core/checked_arithmetic.hpp"

namespace talvo::capi {
namespace {

std::string state_text(PackedState s) { return format_u128(s); }
std::string state_text(const ErasedState& s) { return s.to_decimal(); }

template <class State>
std::vector<std::string> state_texts(const std::vector<State>& states) {
  std::vector<std::string> out;
  out.reserve(states.size());
  for (const State& s : states) out.push_back(state_text(s));
  return out;
}

template <class Basis>
BasisResult listed(const Basis& basis) {
  const std::uint64_t n = basis.len();
  // A basis that holds no state list (a tensor product) can be far larger
  // than its listing could ever be.
  if constexpr (std::is_same_v<Basis, PackedBasis>) {
    // A listing of one-digit states must fit before the states are walked
    // for the widest: a chain that lists none can hold 2^64 of them.
    ensure_state_count_holdable(n, listed_state_bytes(1));
    // Each state's text is as long as the widest state's at most.
    PackedState widest = 0;
    for (std::uint64_t i = 0; i < n; ++i) widest = std::max(widest, basis.state(i));
    std::uint64_t bits = 1;
    while (bits < 128 && (widest >> bits) != 0) ++bits;
    ensure_state_count_holdable(n, listed_state_bytes(bits));
  } else {
    ensure_state_count_holdable(n, listed_state_bytes(n == 0 ? 0 : basis.state(0).width_bits()));
  }
  BasisResult out;
  out.dimension = n;
  out.states.reserve(n);
  for (std::uint64_t i = 0; i < n; ++i) out.states.push_back(state_text(basis.state(i)));
  return out;
}

template <class State>
BasisResult labelled(const std::vector<State>& labels) {
  BasisResult out;
  out.dimension = labels.size();
  out.states = state_texts(labels);
  return out;
}

}  // namespace

void refuse_unlistable_basis(const BasisRequest& request) {
  const BasisStorage storage = basis_storage(request);
  if (storage.matrix_sector) return;
  if (storage.wide) {
    // The listing of a wide sector outweighs its states: refuse it before
    // the states are enumerated.
    if (const auto* spin = std::get_if<SpinBasisRequest>(&request); spin && spin->spin_twice == 1 && spin->symmetries.empty()) {
      // Counts the builder refuses (a count above the sites) add nothing:
      // the builder names what is wrong.
      std::uint64_t count = 0;
      SectorList counts;
      if (spin->up && *spin->up <= spin->sites) counts.push_back(*spin->up);
      if (spin->up_sectors) {
        std::set<std::uint64_t> seen(spin->up_sectors->begin(), spin->up_sectors->end());
        for (const std::uint64_t k : seen)
          if (k <= spin->sites) counts.push_back(k);
      }
      for (const std::uint64_t k : counts) count = saturating_add(count, binomial_saturating(spin->sites, k));
      // A count past 64 bits is named as the space that cannot be indexed.
      if (count == kSaturated && !(spin->up && spin->up_sectors))
        refuse_saturated_count(fixed_weight_sector_count_128(spin->sites, true, 0, counts));
      ensure_state_count_holdable(count, listed_state_bytes(spin->sites) + (spin->sites + 63) / 64 * 8);
    }
    return;
  }
  // A composite's factors may each be holdable while the listing of their
  // product is not: refused before the factors are built.
  if (std::get_if<TensorBasisRequest>(&request) != nullptr || std::get_if<PhotonBasisRequest>(&request) != nullptr) {
    if (const std::optional<std::uint64_t> n = closed_form_dimension(request))
      ensure_state_count_holdable(*n, listed_state_bytes(128));
  }
}

BasisResult describe_basis(const command::DescribeBasis& request) {
  const BasisStorage storage = basis_storage(request.basis);
  if (storage.matrix_sector) {
    if (storage.wide) return labelled(wide_matrix_symmetry_subspace(request.basis).subspace.representatives);
    return labelled(matrix_symmetry_subspace(request.basis).subspace.representatives);
  }
  refuse_unlistable_basis(request.basis);
  if (storage.wide) return listed(build_wide_basis(request.basis));
  return listed(build_basis_with_reducer(request.basis));
}

BasisResult describe_model(const command::DescribeModel& request) {
  const auto model = registered_model(request.handle);
  return std::visit(Overloaded{
                        []<class B>(const EdModel<B>& m) { return listed(m.basis()); },
                        [](const PackedOperatorModel& m) {
                          BasisResult out;
                          out.dimension = m.shape().rows;
                          out.states.reserve(out.dimension);
                          for (std::uint64_t i = 0; i < out.dimension; ++i)
                            out.states.push_back(std::to_string(i));
                          return out;
                        },
                        [](const auto& sector) { return labelled(sector.label_states); },
                    },
                    model->value());
}

IntegersResult bitwise_states(const command::BitwiseStates& request) {
  const std::uint64_t width = request.width_bits;
  using Op = BitwiseOperationRequest;
  const Op op = request.bitwise_operation;
  const char* const kNoShifts = "this bitwise operation does not accept shifts";
  const char* const kNoRight = "this bitwise operation does not accept a right operand";
  // The operand counts are judged before any operand is read.
  const std::size_t count = request.left.size();
  switch (op) {
    case Op::And:
    case Op::Or:
    case Op::Xor:
      if (request.right.size() != count) {
        throw TalvoError::dimension_mismatch("binary bitwise operands must have matching lengths");
      }
      if (!request.shifts.empty()) throw TalvoError::invalid_options(kNoShifts);
      break;
    case Op::LeftShift:
    case Op::RightShift:
      if (request.shifts.size() != count) {
        throw TalvoError::dimension_mismatch("bitwise values and shifts must have matching lengths");
      }
      if (!request.right.empty()) throw TalvoError::invalid_options(kNoRight);
      break;
    case Op::Not:
      if (!request.right.empty()) throw TalvoError::invalid_options(kNoRight);
      if (!request.shifts.empty()) throw TalvoError::invalid_options(kNoShifts);
      break;
  }
  // Every operand is read once to judge it (the left ones, then the right
  // ones), and again where it is used: only one pair is held at a time, so
  // the work space does not grow with the operand count.
  for (const std::string& t : request.left) ErasedState::from_decimal(width, t);
  for (const std::string& t : request.right) ErasedState::from_decimal(width, t);
  IntegersResult out;
  out.width_bits = width;
  out.values.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    const ErasedState left = ErasedState::from_decimal(width, request.left[i]);
    const ErasedState value = [&] {
      switch (op) {
        case Op::Not:
          return left.bitwise_not();
        case Op::And:
          return ErasedState::bitwise_and(left, ErasedState::from_decimal(width, request.right[i]));
        case Op::Or:
          return ErasedState::bitwise_or(left, ErasedState::from_decimal(width, request.right[i]));
        case Op::Xor:
          return ErasedState::bitwise_xor(left, ErasedState::from_decimal(width, request.right[i]));
        case Op::LeftShift:
          return left.left_shift(request.shifts[i]);
        case Op::RightShift:
          break;
      }
      return left.right_shift(request.shifts[i]);
    }();
    out.values.push_back(value.to_decimal());
  }
  return out;
}

}  // namespace talvo::capi
