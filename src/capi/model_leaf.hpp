#pragma once

// The operator of a registered model as an expression leaf or a prepared
// action sees it: looked up by handle, materialised at the given parameters
// in the given format, the model reference given up afterwards.

#include <cstdint>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "capi/term_requests.hpp"
#include "operator/operator.hpp"
#include "operator/operator_terms.hpp"

namespace talvo::capi {

struct RegisteredModel;

// Handle errors of the lookup first, then the model layer's own errors
// (unknown, missing or non-finite parameters).
Operator model_leaf_operator(std::string_view handle, const ParameterMap& parameters, MatrixFormat format);

// The parameters judged as the model resolves them (unknown, missing or
// non-finite coefficients, with the model layer's texts), without building
// anything: true when a coefficient has an imaginary part.
bool judge_parameters(const RegisteredModel& model, const ParameterMap& parameters);

// What building an operator holds, counted without building it.
struct OperatorEstimate {
  Shape shape;
  // The stored entries of the operator: a bound, but for products, whose
  // count is estimated (see judge_operator_expression).
  std::uint64_t entries = 0;
  // Whether its values are held as doubles rather than complex numbers.
  bool real = false;
  // The bytes of its storage, and the most bytes held at once while it is
  // built (the operator included).
  std::uint64_t bytes = 0;
  std::uint64_t peak = 0;
  // Whether its compressed storage is held by rows (csr) rather than columns.
  bool by_rows = false;
  // The caches its evaluation builds that outlive the call (a term model's
  // operator, which the model keeps), once for each model, by the model:
  // held from their build on (and counted in `peak`), and after the call.
  std::vector<std::pair<const void*, std::uint64_t>> kept;
};

// The bytes of an estimate's kept caches.
std::uint64_t kept_bytes(const OperatorEstimate& estimate) noexcept;

// Bytes of csc or csr storage of `majors` columns or rows holding
// `entries` real or complex values; and of a list of that many triplets.
std::uint64_t compressed_bytes(std::uint64_t majors, std::uint64_t entries, bool real = false) noexcept;
std::uint64_t triplet_bytes(std::uint64_t entries) noexcept;

// The stored entries of an operator, counted from its storage without a
// pass over the values (rows x columns for dense storage).
std::uint64_t stored_entries(const Operator& op) noexcept;

// Whether every coupling of `terms` is real and no term has a y letter: on
// a chain without symmetry phases their operator is then held in doubles.
bool real_terms(std::span<const OperatorSpec> terms);

// A bound on the entries of a model's operator at any parameters: the
// stored entries of an operator model's parts, or, for a term model, a
// diagonal entry and each off-diagonal coupling's images per basis state
// (one for a product of ladder letters, two for each x or y letter but on
// a spin-1/2 chain), capped at n^2.
std::uint64_t model_entry_bound(const RegisteredModel& model);

// The operator of `model_leaf_operator` in `format` (csc or csr): its entry
// bound, whether it is held in doubles (an operator model whose parts are; a
// term model of real couplings without y letters or components on a spin
// chain without momentum or parity), its storage and what its
// materialisation holds (a term model's cache of that format, unless it is
// held already, and the copy handed out; the parts of an operator model
// summed).
OperatorEstimate model_leaf_estimate(const RegisteredModel& model, MatrixFormat format);

}  // namespace talvo::capi
