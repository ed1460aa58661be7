/*
 * Scales, conjugates, transposes and adds compressed sparse matrices with one set of loops for row
 * and column storage. major_of shows either format as offsets, minor indices and values, the
 * templates work on that view, and make_like wraps the new arrays in the input's format. The
 * public functions choose the template by whether the values are real, so real data stays in
 * doubles where the result allows it. Entries that count as zero are left out of every result, and
 * sorted index lists stay sorted.
 */
#include "operator/compressed_algebra.hpp"

#include <cmath>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include "error/talvo_error.hpp"

namespace talvo::compressed {
namespace {

// A compressed matrix seen by its major index: csc by columns, csr by rows.
struct Major {
  // The view borrows all three parts from the storage, which must outlive it and stay unchanged
  // meanwhile.
  std::span<const std::uint64_t> ptr;
  const IndexArray& index;
  const ValueArray* values = nullptr;

  // Needs at least one offset, or the subtraction would wrap; a matrix without major lists has the
  // single offset 0.
  std::uint64_t extent() const noexcept { return ptr.size() - 1; }
};

Major major_of(const Storage& s) {
  if (const Csc* c = std::get_if<Csc>(&s)) return {c->col_ptr, c->row_indices, &c->values};
  const Csr& r = std::get<Csr>(s);
  return {r.row_ptr, r.col_indices, &r.values};
}

// Storage of the same format as `like` from major arrays; real values stay
// doubles.
template <class T>
Storage make_like(const Storage& like, std::vector<std::uint64_t> ptr, std::vector<std::uint64_t> index,
                  std::vector<T> values) {
  ValueArray v(std::move(values));
  if (std::holds_alternative<Csc>(like)) return Csc{std::move(ptr), std::move(index), std::move(v)};
  return Csr{std::move(ptr), std::move(index), std::move(v)};
}

[[noreturn]] void refuse_entry() {
  throw TalvoError::invalid_coupling("triplet index is out of bounds or its value is non-finite");
}

// entry_is_kept for either value type (a NaN modulus is dropped).
inline bool kept(double v) noexcept { return std::fabs(v) > kZeroTolerance; }
inline bool kept(Complex v) noexcept { return entry_is_kept(v); }
inline bool finite_value(double v) noexcept { return std::isfinite(v); }
inline bool finite_value(Complex v) noexcept { return finite(v); }

template <class T>
std::span<const T> values_as(const ValueArray& v) {
  if constexpr (std::is_same_v<T, double>) {
    return v.real_values();
  } else {
    return v.complex_values();
  }
}

// out = f(value) over the kept entries, results of modulus at most 2^-52
// dropped; the layout keeps its major lists.
template <class In, class Out, class F>
Storage map_values(const Storage& a, const Major& m, std::span<const In> in, F f) {
  // Values are tested before f, so stored zeros take no part, and again after it, because f can
  // shrink them: 1e-10 scaled by 1e-10 is 1e-20, below 2^-52, and is dropped.
  std::vector<std::uint64_t> ptr(m.ptr.size(), 0);
  std::vector<std::uint64_t> index;
  std::vector<Out> values;
  index.reserve(m.index.size());
  values.reserve(m.index.size());
  for (std::uint64_t j = 0; j < m.extent(); ++j) {
    for (std::uint64_t p = m.ptr[j]; p < m.ptr[j + 1]; ++p) {
      if (!kept(in[p])) continue;
      const Out w = f(in[p]);
      // Must come before the zero test, which would silently drop a NaN: a stored infinity times a
      // factor 0 is refused here.
      if (!finite_value(w)) refuse_entry();
      if (!kept(w)) continue;
      index.push_back(m.index[p]);
      values.push_back(w);
    }
    ptr[j + 1] = index.size();
  }
  return make_like(a, std::move(ptr), std::move(index), std::move(values));
}

// One counting pass by the minor index; majors ascend, so each new list
// comes out sorted.
template <class T, class F>
Storage transpose_values(const Storage& a, const Major& m, std::span<const T> in, std::uint64_t minor_extent,
                         F f) {
  // Lists {0, 2} and {2} with minor extent 3 give counts 0, 1, 0, 2 and offsets 0, 1, 1, 3, so new
  // list 2 holds majors 0 and 1. Each minor index must be below minor_extent, as the count writes
  // without a bound test.
  std::vector<std::uint64_t> ptr(minor_extent + 1, 0);
  for (std::uint64_t p = 0; p < in.size(); ++p) {
    if (kept(in[p])) ++ptr[m.index[p] + 1];
  }
  for (std::uint64_t i = 0; i < minor_extent; ++i) ptr[i + 1] += ptr[i];
  std::vector<std::uint64_t> index(ptr.back());
  std::vector<T> values(ptr.back());
  std::vector<std::uint64_t> next(ptr.begin(), ptr.end() - 1);
  for (std::uint64_t j = 0; j < m.extent(); ++j) {
    for (std::uint64_t p = m.ptr[j]; p < m.ptr[j + 1]; ++p) {
      // Must be the same test as in the counting pass, or lists would overrun or leave gaps.
      if (!kept(in[p])) continue;
      const std::uint64_t q = next[m.index[p]]++;
      index[q] = j;
      // The callers' f passes or conjugates the value, which keeps its modulus, so no second zero
      // test is needed.
      values[q] = f(in[p]);
    }
  }
  return make_like(a, std::move(ptr), std::move(index), std::move(values));
}

// left + s x right per major list, by merging the sorted index lists.
template <class X, class Y, class Out>
Storage merge_values(const Storage& a, const Major& x, std::span<const X> xv, const Major& y,
                     std::span<const Y> yv, double factor) {
  // Pairs list j of x with list j of y, so y must have at least as many lists as x.
  std::vector<std::uint64_t> ptr(x.ptr.size(), 0);
  std::vector<std::uint64_t> index;
  std::vector<Out> values;
  index.reserve(x.index.size() + y.index.size());
  values.reserve(x.index.size() + y.index.size());
  // As complex arithmetic would: (y + 0i)(s + 0i) has real part y s.
  auto times = [&](Y v) -> Out {
    if constexpr (std::is_same_v<Out, double>) {
      return v * factor;
    } else {
      return Complex(v) * Complex(factor, 0.0);
    }
  };
  auto emit = [&](std::uint64_t i, Out w) {
    // Catches sums that overflow, such as 1e308 + 1e308, before the zero test, which would drop a
    // NaN.
    if (!finite_value(w)) refuse_entry();
    if (!kept(w)) return;
    index.push_back(i);
    values.push_back(w);
  };
  for (std::uint64_t j = 0; j < x.extent(); ++j) {
    std::uint64_t p = x.ptr[j];
    std::uint64_t q = y.ptr[j];
    const std::uint64_t p_end = x.ptr[j + 1];
    const std::uint64_t q_end = y.ptr[j + 1];
    while (p < p_end || q < q_end) {
      // Stored values that count as zero take no part, as in an entry list.
      if (p < p_end && !kept(xv[p])) {
        // Skipping comes before the index comparison, so both heads are kept values once they are
        // compared.
        ++p;
      } else if (q < q_end && !kept(yv[q])) {
        ++q;
      } else if (q == q_end || (p < p_end && x.index[p] < y.index[q])) {
        emit(x.index[p], Out(xv[p]));
        ++p;
      } else if (p == p_end || y.index[q] < x.index[p]) {
        emit(y.index[q], times(yv[q]));
        ++q;
      } else {
        // Equal indices merge into one entry, which vanishes if it cancels: {0: 1, 2: 5} plus {2:
        // -5, 4: 1} gives {0: 1, 4: 1}.
        emit(x.index[p], Out(xv[p]) + times(yv[q]));
        ++p;
        ++q;
      }
    }
    ptr[j + 1] = index.size();
  }
  return make_like(a, std::move(ptr), std::move(index), std::move(values));
}

}  // namespace

// With `conjugate` the values are only conjugated and `factor` is not read. Otherwise a real
// factor keeps real values as doubles, while a complex one turns them into complex storage.
Storage mapped(const Storage& a, Complex factor, bool conjugate) {
  const Major m = major_of(a);
  const ValueArray& v = *m.values;
  if (v.is_real()) {
    if (conjugate) return map_values<double, double>(a, m, v.real_values(), [](double z) { return z; });
    if (factor.imag() == 0.0) {
      const double f = factor.real();
      return map_values<double, double>(a, m, v.real_values(), [f](double z) { return f * z; });
    }
    return map_values<double, Complex>(a, m, v.real_values(),
                                       [factor](double z) { return factor * Complex(z, 0.0); });
  }
  if (conjugate) {
    return map_values<Complex, Complex>(a, m, v.complex_values(), [](Complex z) { return std::conj(z); });
  }
  return map_values<Complex, Complex>(a, m, v.complex_values(), [factor](Complex z) { return factor * z; });
}

// Keeps the format and regroups the entries by minor index, so minor_extent, the row count of a
// Csc or the column count of a Csr, becomes the number of major lists.
Storage transposed(const Storage& a, std::uint64_t minor_extent, bool conjugate) {
  const Major m = major_of(a);
  const ValueArray& v = *m.values;
  if (v.is_real()) return transpose_values(a, m, v.real_values(), minor_extent, [](double z) { return z; });
  if (conjugate) {
    return transpose_values(a, m, v.complex_values(), minor_extent, [](Complex z) { return std::conj(z); });
  }
  return transpose_values(a, m, v.complex_values(), minor_extent, [](Complex z) { return z; });
}

// Transposes by changing the format instead of regrouping: the list of column j in a matrix is the
// list of row j in its transpose. A Csc entry at row 5, column 2 becomes a Csr entry at row 2,
// column 5 without moving.
Storage reoriented_transpose(const Storage& a, bool conjugate) {
  const Major m = major_of(a);
  const ValueArray& v = *m.values;
  Storage copy = [&] {
    if (v.is_real()) return map_values<double, double>(a, m, v.real_values(), [](double z) { return z; });
    if (conjugate) {
      return map_values<Complex, Complex>(a, m, v.complex_values(), [](Complex z) { return std::conj(z); });
    }
    return map_values<Complex, Complex>(a, m, v.complex_values(), [](Complex z) { return z; });
  }();
  // The copy has the input's format and is local, so its arrays can be moved into the other format
  // without a second copy.
  if (Csc* c = std::get_if<Csc>(&copy)) {
    return Csr{std::move(c->col_ptr), std::move(c->row_indices), std::move(c->values)};
  }
  Csr& r = std::get<Csr>(copy);
  return Csc{std::move(r.row_ptr), std::move(r.col_indices), std::move(r.values)};
}

// Both operands must share one format and shape: the merge would otherwise pair rows with columns,
// and the result takes the format of `a`. The values stay doubles only when both operands are
// real.
Storage combined(const Storage& a, const Storage& b, double factor) {
  const Major x = major_of(a);
  const Major y = major_of(b);
  const ValueArray& xv = *x.values;
  const ValueArray& yv = *y.values;
  if (xv.is_real() && yv.is_real()) {
    return merge_values<double, double, double>(a, x, xv.real_values(), y, yv.real_values(), factor);
  }
  if (xv.is_real()) {
    return merge_values<double, Complex, Complex>(a, x, xv.real_values(), y, yv.complex_values(), factor);
  }
  if (yv.is_real()) {
    return merge_values<Complex, double, Complex>(a, x, xv.complex_values(), y, yv.real_values(), factor);
  }
  return merge_values<Complex, Complex, Complex>(a, x, xv.complex_values(), y, yv.complex_values(), factor);
}

}  // namespace talvo::compressed
