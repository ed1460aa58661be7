#pragma once

// The string enumerations of requests: each value is read from its name (a
// JSON string, or a one-key object whose value is null or {}), values
// numbered from 0 in the order of their names.

#include <array>
#include <cstdint>
#include <string_view>

#include "operator/matrix_format.hpp"

namespace talvo::capi {

// The storage format named in requests and results, value for value the
// engine's MatrixFormat.
enum class StorageFormat : std::uint8_t { Dense, Csc, Csr, Dia, MatrixFree };
constexpr std::array<std::string_view, 5> json_enum_names(StorageFormat) {
  return {"dense", "csc", "csr", "dia", "matrix_free"};
}
static_assert(static_cast<int>(MatrixFormat::Dense) == static_cast<int>(StorageFormat::Dense) &&
              static_cast<int>(MatrixFormat::Csc) == static_cast<int>(StorageFormat::Csc) &&
              static_cast<int>(MatrixFormat::Csr) == static_cast<int>(StorageFormat::Csr) &&
              static_cast<int>(MatrixFormat::Dia) == static_cast<int>(StorageFormat::Dia) &&
              static_cast<int>(MatrixFormat::MatrixFree) == static_cast<int>(StorageFormat::MatrixFree));
constexpr MatrixFormat to_matrix_format(StorageFormat format) { return static_cast<MatrixFormat>(format); }
constexpr StorageFormat to_storage_format(MatrixFormat format) { return static_cast<StorageFormat>(format); }

// Which operator is applied: itself, its transpose, its complex conjugate,
// its conjugate transpose.
enum class OperatorActionRequest : std::uint8_t { Normal, Transpose, Conjugate, Adjoint };
constexpr std::array<std::string_view, 4> json_enum_names(OperatorActionRequest) {
  return {"normal", "transpose", "conjugate", "adjoint"};
}

// Sum, difference (left minus right) and product (left times right).
enum class AlgebraOperationRequest : std::uint8_t { Add, Subtract, Product };
constexpr std::array<std::string_view, 3> json_enum_names(AlgebraOperationRequest) {
  return {"add", "subtract", "product"};
}

enum class BitwiseOperationRequest : std::uint8_t { Not, And, Or, Xor, LeftShift, RightShift };
constexpr std::array<std::string_view, 6> json_enum_names(BitwiseOperationRequest) {
  return {"not", "and", "or", "xor", "left_shift", "right_shift"};
}

enum class MeasurementRequest : std::uint8_t { Expectation, QuantumFluctuation };
constexpr std::array<std::string_view, 2> json_enum_names(MeasurementRequest) {
  return {"expectation", "quantum_fluctuation"};
}

// Lift vectors into the parent basis, or project parent vectors down.
enum class ProjectorActionRequest : std::uint8_t { Lift, Project };
constexpr std::array<std::string_view, 2> json_enum_names(ProjectorActionRequest) {
  return {"lift", "project"};
}

// The spin-operator convention, in the order of SpinNormalization.
enum class SpinNormalizationRequest : std::uint8_t { AngularMomentum, Pauli, PauliCartesian };
constexpr std::array<std::string_view, 3> json_enum_names(SpinNormalizationRequest) {
  return {"angular_momentum", "pauli", "pauli_cartesian"};
}

// The symmetry-reduced primary basis of a user basis, its constrained states
// before reduction, or the full product space.
enum class UserBasisViewRequest : std::uint8_t { Primary, Constrained, Full };
constexpr std::array<std::string_view, 3> json_enum_names(UserBasisViewRequest) {
  return {"primary", "constrained", "full"};
}

enum class ThermalLanczosMethodRequest : std::uint8_t { Ftlm, Ltlm };
constexpr std::array<std::string_view, 2> json_enum_names(ThermalLanczosMethodRequest) {
  return {"ftlm", "ltlm"};
}

}  // namespace talvo::capi
