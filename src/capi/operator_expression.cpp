#include "capi/operator_expression.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <utility>
#include <variant>

#include "capi/matrix_from_request.hpp"
#include "capi/model_leaf.hpp"
#include "capi/registered_model.hpp"
#include "core/checked_arithmetic.hpp"
#include "operator/compressed_algebra.hpp"

namespace talvo::capi {
namespace {

Operator evaluate(const OperatorExpressionRequest& expression);

Operator evaluate_node(const ModelExpressionRequest& leaf) {
  return apply_operator_action(model_leaf_operator(leaf.handle, leaf.parameters, MatrixFormat::Csc),
                               leaf.action);
}

// Compressed storage keeps a pointer per major line: a wide leaf is held by
// rows, so that one row of 10^9 columns costs two pointers, not 10^9.
Operator evaluate_node(const MatrixExpressionRequest& leaf) {
  const MatrixFormat format = leaf.matrix.shape[0] < leaf.matrix.shape[1] ? MatrixFormat::Csr : MatrixFormat::Csc;
  return apply_operator_action(matrix_from_request(leaf.matrix, format), leaf.action);
}

Operator evaluate_node(const ScaleExpressionRequest& node) {
  return evaluate(*node.operand).scaled(node.coefficient);
}

Operator evaluate_node(const TransformExpressionRequest& node) {
  return apply_operator_action(evaluate(*node.operand), node.action);
}

Operator evaluate_node(const BinaryExpressionRequest& node) {
  // The left operand completes (or fails) before the right one is looked at.
  const Operator left = evaluate(*node.left);
  const Operator right = evaluate(*node.right);
  switch (node.operation) {
    case AlgebraOperationRequest::Add:
      return left.add(right);
    case AlgebraOperationRequest::Subtract:
      return left.subtract(right);
    case AlgebraOperationRequest::Product:
      break;
  }
  return left.product(right);
}

Operator evaluate(const OperatorExpressionRequest& expression) {
  return std::visit([](const auto& node) { return evaluate_node(node); },
                    static_cast<const OperatorExpressionRequest::variant&>(expression));
}

// What evaluating a node holds, counted from the request and the registered
// models. When `Judged`, the faults the request and the models decide are
// thrown in evaluation order; otherwise a node whose model cannot be looked
// up or whose operands do not combine has no estimate.
template <bool Judged>
std::optional<OperatorEstimate> estimate(const OperatorExpressionRequest& expression);

bool swaps_shape(OperatorActionRequest action) {
  return action == OperatorActionRequest::Transpose || action == OperatorActionRequest::Adjoint;
}

// The compressed storage of an operator of that shape and entries, held by
// rows (a wide leaf, and what is built from it) or by columns.
std::uint64_t storage_bytes(Shape shape, std::uint64_t entries, bool by_rows, bool real) {
  return compressed_bytes(by_rows ? shape.rows : shape.cols, entries, real);
}

// `operand` under a new shape and storage: the operand and its image are
// held at once.
OperatorEstimate remapped(const OperatorEstimate& operand, Shape shape, bool by_rows) {
  OperatorEstimate out = operand;
  out.shape = shape;
  out.by_rows = by_rows;
  out.bytes = storage_bytes(shape, operand.entries, by_rows, operand.real);
  out.peak = std::max(operand.peak, saturating_add(kept_bytes(operand), saturating_add(operand.bytes, out.bytes)));
  return out;
}

// A transposed operand is held by rows when it is wide (apply_operator_action):
// one that changes its orientation so keeps its lists, one that keeps it is
// counted into new lists with a cursor for each.
OperatorEstimate acted(const OperatorEstimate& operand, OperatorActionRequest action) {
  if (action == OperatorActionRequest::Normal) return operand;
  if (!swaps_shape(action)) return remapped(operand, operand.shape, operand.by_rows);
  const Shape shape{operand.shape.cols, operand.shape.rows};
  const bool by_rows = shape.rows < shape.cols;
  OperatorEstimate out = remapped(operand, shape, by_rows);
  if (by_rows == operand.by_rows) {
    const std::uint64_t cursors = saturating_mul(by_rows ? shape.rows : shape.cols, sizeof(std::uint64_t));
    out.peak = std::max(out.peak, saturating_add(saturating_add(operand.bytes, out.bytes),
                                                 saturating_add(cursors, kept_bytes(operand))));
  }
  return out;
}

template <bool Judged>
std::optional<OperatorEstimate> node_estimate(const ModelExpressionRequest& leaf) {
  std::shared_ptr<const RegisteredModel> model;
  if constexpr (Judged) {
    model = registered_model(leaf.handle);
    // The leaf's parameters as the model resolves them when it is built.
    judge_parameters(*model, leaf.parameters);
    refuse_non_hermitian_model(*model);
  } else {
    try {
      model = registered_model(leaf.handle);
    } catch (const TalvoError&) {
      return std::nullopt;
    }
  }
  return acted(model_leaf_estimate(*model, MatrixFormat::Csc), leaf.action);
}

template <bool Judged>
std::optional<OperatorEstimate> node_estimate(const MatrixExpressionRequest& leaf) {
  if constexpr (Judged) check_matrix_request(leaf.matrix);
  OperatorEstimate out;
  out.shape = Shape{leaf.matrix.shape[0], leaf.matrix.shape[1]};
  out.by_rows = out.shape.rows < out.shape.cols;
  out.entries =
      std::min<std::uint64_t>(leaf.matrix.entries.size(), saturating_mul(out.shape.rows, out.shape.cols));
  out.real = std::all_of(leaf.matrix.entries.begin(), leaf.matrix.entries.end(),
                         [](const MatrixEntryRequest& e) { return e.value.imag() == 0.0; });
  out.bytes = storage_bytes(out.shape, out.entries, out.by_rows, out.real);
  out.peak = saturating_add(triplet_bytes(leaf.matrix.entries.size()), out.bytes);
  return acted(out, leaf.action);
}

template <bool Judged>
std::optional<OperatorEstimate> node_estimate(const ScaleExpressionRequest& node) {
  const std::optional<OperatorEstimate> operand = estimate<Judged>(*node.operand);
  if (!operand) return std::nullopt;
  OperatorEstimate scaled = *operand;
  scaled.real = operand->real && node.coefficient.imag() == 0.0;
  return remapped(scaled, operand->shape, operand->by_rows);
}

template <bool Judged>
std::optional<OperatorEstimate> node_estimate(const TransformExpressionRequest& node) {
  const std::optional<OperatorEstimate> operand = estimate<Judged>(*node.operand);
  if (!operand) return std::nullopt;
  return acted(*operand, node.action);
}

template <bool Judged>
std::optional<OperatorEstimate> node_estimate(const BinaryExpressionRequest& node) {
  const std::optional<OperatorEstimate> left = estimate<Judged>(*node.left);
  const std::optional<OperatorEstimate> right = estimate<Judged>(*node.right);
  if (!left || !right) return std::nullopt;
  const bool product = node.operation == AlgebraOperationRequest::Product;
  if constexpr (Judged) {
    if (product) {
      Operator::require_product_shapes(left->shape, right->shape);
    } else {
      Operator::require_addition_shapes(left->shape, right->shape);
    }
  } else {
    if (product ? left->shape.cols != right->shape.rows : left->shape != right->shape) return std::nullopt;
  }
  // The result keeps the left operand's storage; the right operand is
  // turned into it first when it differs.
  const bool by_rows = left->by_rows;
  OperatorEstimate out;
  out.by_rows = by_rows;
  out.shape = Shape{left->shape.rows, right->shape.cols};
  out.real = left->real && right->real;
  const std::uint64_t cap = saturating_mul(out.shape.rows, out.shape.cols);
  std::uint64_t work = 0;
  if (!product) {
    out.entries = std::min(saturating_add(left->entries, right->entries), cap);
    if (right->by_rows != by_rows) work = storage_bytes(right->shape, right->entries, by_rows, right->real);
  } else {
    // A product's entries cannot be known from the operands' counts: the
    // estimate spreads the right operand's entries evenly over its rows.
    const std::uint64_t inner = right->shape.rows;
    const std::uint64_t per_row = inner == 0 ? 0 : right->entries / inner + (right->entries % inner != 0);
    out.entries = std::min(saturating_mul(left->entries, per_row), cap);
    // Both operands' triplets, the right one's row pointers, a row
    // accumulator and the summed entries.
    work = saturating_add(triplet_bytes(saturating_add(left->entries, right->entries)),
                          saturating_add(saturating_mul(saturating_add(inner, 1), sizeof(std::uint64_t)),
                                         saturating_add(saturating_mul(out.shape.cols, sizeof(Complex) + 8),
                                                        triplet_bytes(out.entries))));
  }
  out.bytes = storage_bytes(out.shape, out.entries, by_rows, out.real);
  // The caches the left operand's evaluation built stay beside the right
  // one's, which does not build them again (its peak counted them).
  out.kept = left->kept;
  std::uint64_t shared = 0;
  for (const auto& cache : right->kept) {
    if (std::find(out.kept.begin(), out.kept.end(), cache) == out.kept.end()) {
      out.kept.push_back(cache);
    } else {
      shared = saturating_add(shared, cache.second);
    }
  }
  const std::uint64_t right_peak = right->peak - std::min(right->peak, shared);
  const std::uint64_t both = saturating_add(left->bytes, right->bytes);
  out.peak = std::max({left->peak, saturating_add(saturating_add(kept_bytes(*left), left->bytes), right_peak),
                       saturating_add(kept_bytes(out), saturating_add(both, saturating_add(work, out.bytes)))});
  return out;
}

template <bool Judged>
std::optional<OperatorEstimate> estimate(const OperatorExpressionRequest& expression) {
  return std::visit([](const auto& node) { return node_estimate<Judged>(node); },
                    static_cast<const OperatorExpressionRequest::variant&>(expression));
}

}  // namespace

void require_square_expression(const OperatorExpressionRequest& expression, const char* refusal) {
  const std::optional<OperatorEstimate> counted = estimate<false>(expression);
  if (counted && counted->shape.rows != counted->shape.cols) throw TalvoError::dimension_mismatch(refusal);
}

std::optional<OperatorEstimate> estimate_operator_expression(const OperatorExpressionRequest& expression) {
  return estimate<false>(expression);
}

OperatorEstimate judge_operator_expression(const OperatorExpressionRequest& expression) {
  OperatorEstimate out = *estimate<true>(expression);
  // A square result is handed out in csc.
  if (out.shape.rows == out.shape.cols && out.by_rows) {
    const std::uint64_t csc = compressed_bytes(out.shape.cols, out.entries, out.real);
    out.peak = std::max(out.peak, saturating_add(saturating_add(out.bytes, csc), kept_bytes(out)));
    out.bytes = csc;
    out.by_rows = false;
  }
  return out;
}

Operator apply_operator_action(Operator op, OperatorActionRequest action) {
  switch (action) {
    case OperatorActionRequest::Normal:
      return op;
    case OperatorActionRequest::Conjugate:
      return op.conjugated();
    case OperatorActionRequest::Transpose:
    case OperatorActionRequest::Adjoint:
      break;
  }
  const bool conjugate = action == OperatorActionRequest::Adjoint;
  // The image is held by rows when it is wide, by columns otherwise: csc
  // lists read as rows are the transpose's csr lists, so an operand held the
  // other way is only copied, and no transposition builds a pointer for
  // each column of a tall matrix's image.
  const MatrixFormat format = op.cols() < op.rows() ? MatrixFormat::Csr : MatrixFormat::Csc;
  if (compressed::serves(op.storage()) && op.format() != format) {
    return Operator::from_storage(op.cols(), op.rows(),
                                  compressed::reoriented_transpose(op.storage(), conjugate));
  }
  return conjugate ? op.adjoint() : op.transpose();
}

Operator evaluate_operator_expression(const OperatorExpressionRequest& expression) {
  Operator op = evaluate(expression);
  if (op.rows() == op.cols() && op.format() != MatrixFormat::Csc) return op.converted(MatrixFormat::Csc);
  return op;
}

namespace {

// An operator as op x 2^exponent, op's largest entry modulus in [1/2, 1)
// (none stored: `zero`, exponent 0), its entries at most 2^-52 of that left
// out.
struct AtOwnScale {
  Operator op;
  std::int64_t exponent = 0;
  bool zero = true;
};

AtOwnScale at_own_scale(const Operator& op, std::int64_t exponent) {
  const double largest = op.largest_entry();
  if (!(largest > 0.0) || !std::isfinite(largest)) return {op, 0, true};
  const int k = std::ilogb(largest) + 1;
  // Scaling by 1 leaves out what counts as zero at order one.
  return {op.times_power_of_two(-k).scaled(Complex(1.0, 0.0)), exponent + k, false};
}

// 2^exponent as an ldexp argument: beyond +-4000 every double over- or
// underflows alike.
int ldexp_exponent(std::int64_t exponent) {
  return static_cast<int>(std::clamp<std::int64_t>(exponent, -4000, 4000));
}

AtOwnScale evaluate_at_own_scale(const OperatorExpressionRequest& expression);

AtOwnScale at_own_scale_node(const ModelExpressionRequest& leaf) { return at_own_scale(evaluate_node(leaf), 0); }

AtOwnScale at_own_scale_node(const MatrixExpressionRequest& leaf) {
  double largest = 0.0;
  for (const MatrixEntryRequest& e : leaf.matrix.entries) {
    largest = std::max({largest, std::fabs(e.value.real()), std::fabs(e.value.imag())});
  }
  // Non-finite values are refused by the build, as evaluate_node refuses them.
  const int k = largest > 0.0 && std::isfinite(largest) ? std::ilogb(largest) + 1 : 0;
  const MatrixFormat format = leaf.matrix.shape[0] < leaf.matrix.shape[1] ? MatrixFormat::Csr : MatrixFormat::Csc;
  return at_own_scale(apply_operator_action(matrix_from_request(leaf.matrix, format, -k), leaf.action), k);
}

AtOwnScale at_own_scale_node(const ScaleExpressionRequest& node) {
  AtOwnScale operand = evaluate_at_own_scale(*node.operand);
  const Complex c = node.coefficient;
  const double largest = std::max(std::fabs(c.real()), std::fabs(c.imag()));
  // A zero or non-finite coefficient scales (or is refused) as it is.
  if (!(largest > 0.0) || !std::isfinite(largest)) return at_own_scale(operand.op.scaled(c), operand.exponent);
  const int k = std::ilogb(largest) + 1;
  const Complex near_one(std::ldexp(c.real(), -k), std::ldexp(c.imag(), -k));
  return at_own_scale(operand.op.scaled(near_one), operand.exponent + k);
}

AtOwnScale at_own_scale_node(const TransformExpressionRequest& node) {
  AtOwnScale operand = evaluate_at_own_scale(*node.operand);
  operand.op = apply_operator_action(std::move(operand.op), node.action);
  return operand;
}

AtOwnScale at_own_scale_node(const BinaryExpressionRequest& node) {
  // The left operand completes (or fails) before the right one is looked at.
  const AtOwnScale left = evaluate_at_own_scale(*node.left);
  const AtOwnScale right = evaluate_at_own_scale(*node.right);
  if (node.operation == AlgebraOperationRequest::Product) {
    return at_own_scale(left.op.product(right.op), left.exponent + right.exponent);
  }
  // Both at the scale of the larger (an operand without entries sets none):
  // what is at most 2^-52 of it takes no part in the sum.
  const std::int64_t e = left.zero ? right.exponent
                         : right.zero ? left.exponent
                                      : std::max(left.exponent, right.exponent);
  const Operator a = left.op.times_power_of_two(ldexp_exponent(left.exponent - e));
  const Operator b = right.op.times_power_of_two(ldexp_exponent(right.exponent - e));
  return at_own_scale(node.operation == AlgebraOperationRequest::Add ? a.add(b) : a.subtract(b), e);
}

AtOwnScale evaluate_at_own_scale(const OperatorExpressionRequest& expression) {
  return std::visit([](const auto& node) { return at_own_scale_node(node); },
                    static_cast<const OperatorExpressionRequest::variant&>(expression));
}

}  // namespace

Operator evaluate_operator_expression_at_own_scale(const OperatorExpressionRequest& expression) {
  AtOwnScale scaled = evaluate_at_own_scale(expression);
  Operator op = std::move(scaled.op);
  if (op.rows() == op.cols() && op.format() != MatrixFormat::Csc) op = op.converted(MatrixFormat::Csc);
  return op.times_power_of_two(ldexp_exponent(scaled.exponent));
}

}  // namespace talvo::capi
