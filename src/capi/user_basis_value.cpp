#include "capi/user_basis_value.hpp"

#include <vector>

#include "basis/particle_sectors.hpp"

namespace talvo::capi {

std::uint64_t RegisteredUserBasis::full_view_dimension() const {
  if (!full_dimension) {
    throw TalvoError::unsupported_backend(
        "the callback state width can represent this basis, but its full Hilbert space does not fit the "
        "runtime index type");
  }
  return *full_dimension;
}

PackedBasis RegisteredUserBasis::basis(UserBasisViewRequest view) const {
  switch (view) {
    case UserBasisViewRequest::Primary:
      return primary;
    case UserBasisViewRequest::Constrained:
      return constrained;
    case UserBasisViewRequest::Full:
      break;
  }
  // Refused before anything is allocated (and before the once-flag is
  // touched, so a refusal keeps nothing).
  const std::uint64_t count = full_view_dimension();
  ensure_state_count_holdable(count, sizeof(PackedState) + sizeof(std::uint64_t));
  // Built once; a build that fails leaves the flag unset, so the next use
  // tries again.
  std::call_once(full_once_, [this, count] {
    std::vector<PackedState> states;
    states.reserve(count);
    for (std::uint64_t s = 0; s < count; ++s) states.push_back(s);
    UserBasis all = UserBasis::with_states(template_basis, std::move(states));
    PackedBasis full(GeneralBasis<UserBasis>::from_reducer_impl(std::move(all),
                                                                SymmetryReducer<PackedState>(), true, false));
    full_ = std::make_shared<const PackedBasis>(reverse ? PackedBasis::reversed(std::move(full)) : full);
  });
  return *full_;
}

}  // namespace talvo::capi
