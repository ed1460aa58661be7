#pragma once

// The value kept under a "user:<n>" handle: a basis the host defined through
// its own callbacks, fixed at registration and never changed afterwards.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "basis/packed_basis.hpp"
#include "basis/user_basis.hpp"
#include "capi/string_enums.hpp"

namespace talvo::capi {

struct RegisteredUserBasis {
  RegisteredUserBasis(PackedBasis primary_basis, PackedBasis constrained_basis, UserBasis template_states,
                      std::optional<std::uint64_t> full, bool reversed)
      : primary(std::move(primary_basis)),
        constrained(std::move(constrained_basis)),
        template_basis(std::move(template_states)),
        full_dimension(full),
        reverse(reversed) {}
  RegisteredUserBasis(const RegisteredUserBasis&) = delete;
  RegisteredUserBasis& operator=(const RegisteredUserBasis&) = delete;

  // The accepted states reduced by the host's symmetries (each state its own
  // representative when there are none); reversed when `reverse`.
  PackedBasis primary;
  // The accepted states, unreduced, in accepted order; reversed when
  // `reverse`.
  PackedBasis constrained;
  // The accepted states with the letter -> host operator bindings; the full
  // view reuses its bindings.
  UserBasis template_basis;
  // d^N; absent when it exceeds the 64-bit range.
  std::optional<std::uint64_t> full_dimension;
  bool reverse = false;

  // The basis of one view: copies of `primary` or `constrained`, or every
  // product state 0 … d^N − 1 for the full view (built on first use and
  // kept; a failed build keeps nothing).
  PackedBasis basis(UserBasisViewRequest view) const;
  // The states of the full view: UnsupportedBackend where they do not fit
  // the index type.
  std::uint64_t full_view_dimension() const;

 private:
  mutable std::once_flag full_once_;
  mutable std::shared_ptr<const PackedBasis> full_;
};

}  // namespace talvo::capi
