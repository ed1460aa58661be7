#pragma once

#include <memory>
#include <vector>

#include "interop/ed_model.hpp"
#include "interop/packed_operator_model.hpp"
#include "operator/linear_operator.hpp"
#include "operator/quantum_operator.hpp"

namespace talvo {

// A model's operator at fixed component coefficients, applied as
// F x + sum_k c_k O_k x without forming the sum. Shares the model's
// operators, so making one per parameter set costs only the coefficients.
class ResolvedOperator final : public LinearOperator {
 public:
  // `coefficients` in component order (empty for a fixed-only model).
  ResolvedOperator(PackedOperatorModel model, std::vector<Complex> coefficients)
      : model_(std::move(model)), coefficients_(std::move(coefficients)) {}

  Shape shape() const override { return model_.shape(); }
  MatrixFormat format() const override { return MatrixFormat::MatrixFree; }
  // Checks the lengths before anything is written.
  void apply(std::span<const Complex> x, std::span<Complex> y) const override;
  // The whole diagonal at the coefficients (the fixed part's entries plus
  // each component's times its coefficient, summed per row) combined with
  // the shift before the product, the rest of every operator applied apart:
  // a constant carried by a component costs no accuracy either. True for a
  // square model.
  bool apply_shifted(Complex sigma, std::span<const Complex> x, std::span<Complex> y,
                     Complex rest = Complex(0.0, 0.0)) const override;
  // The mean of that diagonal, the one `apply_shifted` takes its shift from.
  std::optional<Complex> diagonal_mean() const override;
  bool is_real() const override { return false; }
  void apply_real(std::span<const double> x, std::span<double> y) const override;
  std::optional<std::vector<Triplet>> stored_triplets() const override { return std::nullopt; }
  std::unique_ptr<ShiftedLinearSolver> shifted_solver(double) const override { return nullptr; }

 private:
  PackedOperatorModel model_;
  std::vector<Complex> coefficients_;
};

// The operator of a model at a parameter map, for repeated application: the
// fixed operator itself for a model without components (a nonempty map is
// refused with the model's "unknown operator parameter" error), else the
// model's operators at the resolved coefficients (the resolution errors of
// the components). Term models take their cached matrix_free operators.
std::shared_ptr<const LinearOperator> resolved_operator(const PackedOperatorModel& model,
                                                        const OperatorParameters& parameters);
template <typename Basis>
std::shared_ptr<const LinearOperator> resolved_operator(const EdModel<Basis>& model,
                                                        const OperatorParameters& parameters);

extern template std::shared_ptr<const LinearOperator> resolved_operator(const EdModel<PackedBasis>&,
                                                                        const OperatorParameters&);
extern template std::shared_ptr<const LinearOperator> resolved_operator(const EdModel<WidePackedBasis>&,
                                                                        const OperatorParameters&);

}  // namespace talvo
