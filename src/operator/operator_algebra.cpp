// The operator algebra: new operators from the entry lists of existing ones.

#include <algorithm>
#include <cmath>
#include <type_traits>
#include <vector>

#include "core/complex.hpp"
#include "core/thresholds.hpp"
#include "error/talvo_error.hpp"
#include "operator/compressed_algebra.hpp"
#include "operator/operator.hpp"

namespace talvo {
namespace {

[[noreturn]] void refuse_entry() {
  throw TalvoError::invalid_coupling("triplet index is out of bounds or its value is non-finite");
}

// A result built from finite contributions whose sums overflowed holds an
// infinite value; such a result is refused like a non-finite contribution.
void require_finite_storage(const Operator& op) {
  if (!storage_is_finite(op.storage())) refuse_entry();
}

// The minor extent of compressed storage: rows for csc, columns for csr.
std::uint64_t minor_extent(const Storage& storage, Shape shape) {
  return std::holds_alternative<Csc>(storage) ? shape.rows : shape.cols;
}

}  // namespace

Operator Operator::scaled(Complex factor) const {
  if (!finite(factor)) throw TalvoError::invalid_options("operator scale must be finite");
  if (compressed::serves(storage_)) return Operator(shape_, compressed::mapped(storage_, factor, false));
  std::vector<Triplet> entries = triplets();
  for (Triplet& e : entries) e.value = factor * e.value;
  return from_triplets(rows(), cols(), std::move(entries), format());
}

Operator Operator::times_power_of_two(int exponent) const {
  const auto scale = [exponent](auto& values) {
    for (auto& v : values) {
      if constexpr (std::is_same_v<std::decay_t<decltype(v)>, double>) {
        v = std::ldexp(v, exponent);
      } else {
        v = Complex(std::ldexp(v.real(), exponent), std::ldexp(v.imag(), exponent));
      }
    }
  };
  const auto scaled_values = [&](const ValueArray& held) {
    if (held.is_real()) {
      std::vector<double> values(held.real_values().begin(), held.real_values().end());
      scale(values);
      return ValueArray(std::move(values));
    }
    std::vector<Complex> values(held.complex_values().begin(), held.complex_values().end());
    scale(values);
    return ValueArray(std::move(values));
  };
  Storage out = std::visit(
      [&](const auto& s) -> Storage {
        using S = std::decay_t<decltype(s)>;
        S copy = s;
        if constexpr (std::is_same_v<S, Dense>) {
          scale(copy.values);
        } else if constexpr (std::is_same_v<S, Dia>) {
          scale(copy.data);
        } else {
          copy.values = scaled_values(s.values);
        }
        return copy;
      },
      storage_);
  if (!storage_is_finite(out)) {
    throw TalvoError::invalid_coupling("triplet index is out of bounds or its value is non-finite");
  }
  return Operator(shape_, std::move(out));
}

Operator Operator::conjugated() const {
  if (compressed::serves(storage_))
    return Operator(shape_, compressed::mapped(storage_, Complex(1.0, 0.0), true));
  std::vector<Triplet> entries = triplets();
  for (Triplet& e : entries) e.value = std::conj(e.value);
  return from_triplets(rows(), cols(), std::move(entries), format());
}

Operator Operator::transpose() const {
  if (compressed::serves(storage_)) {
    return Operator(Shape{shape_.cols, shape_.rows},
                    compressed::transposed(storage_, minor_extent(storage_, shape_), false));
  }
  std::vector<Triplet> entries = triplets();
  for (Triplet& e : entries) std::swap(e.row, e.col);
  return from_triplets(cols(), rows(), std::move(entries), format());
}

Operator Operator::adjoint() const {
  if (compressed::serves(storage_)) {
    return Operator(Shape{shape_.cols, shape_.rows},
                    compressed::transposed(storage_, minor_extent(storage_, shape_), true));
  }
  std::vector<Triplet> entries = triplets();
  for (Triplet& e : entries) {
    std::swap(e.row, e.col);
    e.value = std::conj(e.value);
  }
  return from_triplets(cols(), rows(), std::move(entries), format());
}

void Operator::require_addition_shapes(Shape left, Shape right) {
  if (left != right) throw TalvoError::dimension_mismatch("operator addition requires equal shapes");
}

void Operator::require_product_shapes(Shape left, Shape right) {
  if (left.cols != right.rows) {
    throw TalvoError::dimension_mismatch("operator product has incompatible inner dimensions");
  }
}

Operator Operator::combine(const Operator& other, double factor) const {
  require_addition_shapes(shape_, other.shape_);
  if (compressed::serves(storage_) && compressed::serves(other.storage_)) {
    if (other.format() == format())
      return Operator(shape_, compressed::combined(storage_, other.storage_, factor));
    return Operator(shape_, compressed::combined(storage_, other.converted(format()).storage_, factor));
  }
  std::vector<Triplet> entries = triplets();
  std::vector<Triplet> second = other.triplets();
  entries.reserve(entries.size() + second.size());
  const Complex s(factor, 0.0);
  for (const Triplet& e : second) entries.push_back(Triplet{e.row, e.col, e.value * s});
  Operator result = from_triplets(rows(), cols(), std::move(entries), format());
  require_finite_storage(result);
  return result;
}

Operator Operator::product(const Operator& other) const {
  require_product_shapes(shape_, other.shape_);
  const std::vector<Triplet> a = triplets();
  const std::vector<Triplet> b = other.triplets();
  const std::uint64_t inner = other.rows();
  const std::uint64_t out_cols = other.cols();
  // B by rows (its entries are already in row order): row lists are reached
  // through a pointer array, or through a binary search when B has more rows
  // than entries.
  const bool dense_rows = inner <= b.size();
  std::vector<std::size_t> b_ptr;
  if (dense_rows) {
    b_ptr.assign(inner + 1, 0);
    for (const Triplet& e : b) ++b_ptr[e.row + 1];
    for (std::uint64_t r = 0; r < inner; ++r) b_ptr[r + 1] += b_ptr[r];
  }
  auto row_range = [&](std::uint64_t k) -> std::pair<std::size_t, std::size_t> {
    if (dense_rows) return {b_ptr[k], b_ptr[k + 1]};
    const auto lo =
        std::lower_bound(b.begin(), b.end(), k, [](const Triplet& e, std::uint64_t r) { return e.row < r; });
    const auto hi =
        std::upper_bound(lo, b.end(), k, [](std::uint64_t r, const Triplet& e) { return r < e.row; });
    return {static_cast<std::size_t>(lo - b.begin()), static_cast<std::size_t>(hi - b.begin())};
  };

  // A dense accumulator per output row when its width is modest next to the
  // operands; otherwise the row's products are sorted by column. Both sum
  // each position over k ascending, in B's row order.
  const bool accumulate_dense = out_cols <= 8 * (static_cast<std::uint64_t>(a.size()) + b.size()) + 4096;
  std::vector<Complex> acc;
  std::vector<std::uint64_t> mark;
  std::vector<std::uint64_t> touched;
  std::vector<Triplet> pending;  // sort path: (row, col, product) in order
  if (accumulate_dense) {
    acc.assign(out_cols, Complex(0.0, 0.0));
    mark.assign(out_cols, UINT64_MAX);
  }
  std::vector<Triplet> sums;
  for (std::size_t p = 0; p < a.size();) {
    const std::uint64_t i = a[p].row;
    touched.clear();
    pending.clear();
    for (; p < a.size() && a[p].row == i; ++p) {
      const auto [lo, hi] = row_range(a[p].col);
      const Complex av = a[p].value;
      for (std::size_t q = lo; q < hi; ++q) {
        const std::uint64_t j = b[q].col;
        const Complex v = av * b[q].value;
        if (accumulate_dense) {
          if (mark[j] != i) {
            mark[j] = i;
            acc[j] = Complex(0.0, 0.0);
            touched.push_back(j);
          }
          acc[j] += v;
        } else {
          pending.push_back(Triplet{i, j, v});
        }
      }
    }
    if (accumulate_dense) {
      std::sort(touched.begin(), touched.end());
      for (std::uint64_t j : touched) {
        if (!finite(acc[j])) refuse_entry();
        sums.push_back(Triplet{i, j, acc[j]});
      }
    } else {
      std::stable_sort(pending.begin(), pending.end(),
                       [](const Triplet& x, const Triplet& y) { return x.col < y.col; });
      for (std::size_t k = 0; k < pending.size();) {
        const std::uint64_t j = pending[k].col;
        Complex sum(0.0, 0.0);
        for (; k < pending.size() && pending[k].col == j; ++k) sum += pending[k].value;
        if (!finite(sum)) refuse_entry();
        sums.push_back(Triplet{i, j, sum});
      }
    }
  }
  return from_triplets(rows(), out_cols, std::move(sums), format());
}

void require_projection_shape(Shape source, Shape projector) {
  if (source.rows != source.cols || projector.rows != source.rows) {
    throw TalvoError::dimension_mismatch(
        "operator projection requires a square source and matching projector rows");
  }
}

Operator Operator::projected_by(const Operator& projector) const {
  require_projection_shape(shape(), projector.shape());
  const Operator ap = product(projector);
  const Operator ph = projector.adjoint();
  const Operator projected = ph.product(ap);
  // P^H A P of a Hermitian A is Hermitian, but its mirror entries are sums
  // of different products and keep different rounding, which after a deep
  // cancellation (a sector of a sum symmetrised over its group, say) can be
  // far above the tolerance of what remains: the result is taken as its
  // Hermitian part, whose mirror entries are exact conjugates. The sum is
  // formed before it is halved, so that the zero rule meets both mirrors of
  // a pair alike (halving each side first could drop one and keep the other).
  if (!is_hermitian(kHermitianTolerance)) return projected;
  return projected.combine(projected.adjoint(), 1.0).scaled(Complex(0.5, 0.0));
}

}  // namespace talvo
