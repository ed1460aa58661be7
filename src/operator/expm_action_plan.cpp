#include "operator/expm_action_plan.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <type_traits>

#include "core/checked_arithmetic.hpp"
#include "core/complex.hpp"
#include "core/exact_arithmetic.hpp"
#include "core/memory_limits.hpp"
#include "core/number_format.hpp"
#include "core/order_one_scale.hpp"
#include "error/talvo_error.hpp"
#include "operator/operator.hpp"

namespace talvo {

namespace {

// 2^-1022, the floor of the sum norm in the stop test.
constexpr double kSmallestNormal = 2.2250738585072014e-308;
// 2^64 as a double: quotients at or above it saturate.
constexpr double kTwoTo64 = 18446744073709551616.0;
// Squared moduli inside this range give norms within a few ulps of hypot.
constexpr double kSafeSquareLow = 0x1p-960;
constexpr double kSafeSquareHigh = 0x1p960;
// Stop tests decided by a relative margin below this are redone with hypot.
constexpr double kStopMargin = 0x1p-40;

constexpr double kLargest = std::numeric_limits<double>::max();

double* as_doubles(Complex* p) noexcept { return reinterpret_cast<double*>(p); }
const double* as_doubles(const Complex* p) noexcept { return reinterpret_cast<const double*>(p); }

// Feeds the entries that `Operator::triplets` would list straight from the
// storage, in an order that visits each column's entries by ascending row
// (the order of the sorted list). Non-finite values are never passed over.
void stream_operator_entries(const Operator& op, ShiftedNormAccumulator& acc) {
  const std::uint64_t rows = op.rows();
  const std::uint64_t cols = op.cols();
  std::visit(
      [&](const auto& s) {
        using S = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<S, Dense>) {
          for (std::size_t p = 0; p < s.values.size(); ++p) {
            const Complex v = s.values[p];
            if (!finite(v) || entry_is_kept(v)) acc.add(p / cols, p % cols, v);
          }
        } else if constexpr (std::is_same_v<S, Csr> || std::is_same_v<S, Csc>) {
          constexpr bool kByRow = std::is_same_v<S, Csr>;
          const std::vector<std::uint64_t>* ptr_array;
          const IndexArray* idx_array;
          if constexpr (kByRow) {
            ptr_array = &s.row_ptr;
            idx_array = &s.col_indices;
          } else {
            ptr_array = &s.col_ptr;
            idx_array = &s.row_indices;
          }
          const std::vector<std::uint64_t>& ptr = *ptr_array;
          const IndexArray& idx = *idx_array;
          const std::uint64_t extent = kByRow ? rows : cols;
          const std::span<const double> real = s.values.real_values();
          const std::span<const Complex> complex = s.values.complex_values();
          for (std::uint64_t a = 0; a < extent; ++a) {
            for (std::uint64_t p = ptr[a]; p < ptr[a + 1]; ++p) {
              const std::uint64_t r = kByRow ? a : idx[p];
              const std::uint64_t c = kByRow ? idx[p] : a;
              if (s.values.is_real()) {
                acc.add_real(r, c, real[p]);
              } else {
                acc.add(r, c, complex[p]);
              }
            }
          }
        } else if constexpr (std::is_same_v<S, Dia>) {
          for (std::size_t k = 0; k < s.offsets.size(); ++k) {
            const std::int64_t offset = s.offsets[k];
            // Slot i holds (i, i - offset) for the rows whose column lies inside.
            const std::uint64_t shift = static_cast<std::uint64_t>(offset);
            std::uint64_t first = 0;
            std::uint64_t last = 0;
            if (offset >= 0) {
              first = shift;
              last = std::min(rows, cols + shift);
            } else if (0 - shift < cols) {
              last = std::min(rows, cols - (0 - shift));
            }
            const Complex* d = s.data.data() + k * rows;
            for (std::uint64_t i = first; i < last; ++i) {
              if (!finite(d[i]) || entry_is_kept(d[i])) acc.add(i, i - shift, d[i]);
            }
          }
        } else {
          for (std::size_t k = 0; k < s.size(); ++k) acc.add(s.rows[k], s.cols[k], s.values[k]);
        }
      },
      op.storage());
}

// The largest squared modulus re^2 + im^2 of a vector (NaN squares passed
// over) is a cheap stand-in for the hypot norm of a finite vector. Whether
// its square root is within a few ulps of that norm:
bool square_is_safe(double q) noexcept { return q >= kSafeSquareLow && q <= kSafeSquareHigh; }

// The square maximum of x, and whether every part of x is finite.
double square_max(std::span<const Complex> x, bool& finite) noexcept {
  const double* v = as_doubles(x.data());
  double best = 0.0;
  bool all_finite = true;
  for (std::size_t i = 0; i < x.size(); ++i) {
    const double re = v[2 * i];
    const double im = v[2 * i + 1];
    const double q = re * re + im * im;
    best = q > best ? q : best;
    all_finite &= std::fabs(re) <= kLargest && std::fabs(im) <= kLargest;
  }
  finite = all_finite;
  return best;
}

struct TermSquares {
  double term;
  double sum;
};

// The new Taylor term t_i = coef (y_i - mu b_i) written into spare and added
// into the running sum s, with the square maxima of the term and of the sum,
// in one pass; row(i) yields y_i = (A b)_i as (re, im). Products are written
// out.
template <typename RowProduct>
TermSquares fused_term_update(RowProduct&& row, const Complex* b_c, Complex* spare_c, Complex* s_c,
                              std::size_t n, Complex coef, Complex mu) noexcept {
  const double* b = as_doubles(b_c);
  double* spare = as_doubles(spare_c);
  double* s = as_doubles(s_c);
  const double cr = coef.real();
  const double ci = coef.imag();
  const double mr = mu.real();
  const double mi = mu.imag();
  double term_max = 0.0;
  double sum_max = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    const auto [yr, yi] = row(i);
    const double br = b[2 * i];
    const double bi = b[2 * i + 1];
    const double dr = yr - (mr * br - mi * bi);
    const double di = yi - (mr * bi + mi * br);
    const double tr = cr * dr - ci * di;
    const double ti = cr * di + ci * dr;
    spare[2 * i] = tr;
    spare[2 * i + 1] = ti;
    const double sr = s[2 * i] + tr;
    const double si = s[2 * i + 1] + ti;
    s[2 * i] = sr;
    s[2 * i + 1] = si;
    const double qt = tr * tr + ti * ti;
    const double qs = sr * sr + si * si;
    term_max = qt > term_max ? qt : term_max;
    sum_max = qs > sum_max ? qs : sum_max;
  }
  return {term_max, sum_max};
}

// Entries ahead of the current one whose vector element is prefetched.
constexpr std::uint64_t kPrefetchDistance = 128;

// One Taylor term: spare <- A b through the operator, then the update pass.
// For compressed-row storage each row's product feeds the update as soon as
// it is formed (the same sums in the same order as `Operator::apply`), which
// spares a pass over the product.
TermSquares taylor_term(const LinearOperator& op, const Csr* csr, std::span<const Complex> b,
                        std::span<Complex> spare, std::span<Complex> s, Complex coef, Complex mu) {
  using Pair = std::pair<double, double>;
  const std::size_t n = b.size();
  if (csr == nullptr) {
    op.apply(b, spare);
    const double* y = as_doubles(spare.data());
    return fused_term_update(
        [y](std::size_t i) {
          return Pair{y[2 * i], y[2 * i + 1]};
        },
        b.data(), spare.data(), s.data(), n, coef, mu);
  }
  return csr->col_indices.visit([&](auto indices) {
    const std::uint64_t* ptr = csr->row_ptr.data();
    const auto* idx = indices.data();
    const std::uint64_t nnz = ptr[n];
    const double* x = as_doubles(b.data());
    const double mr = mu.real();
    const double mi = mu.imag();
    // The sum over row i's entries of A - mu I in storage order: the shift
    // is taken from the diagonal entry before it multiplies (d - mu is exact
    // where d lies near mu), so a large trace shift adds no rounding of its
    // own size to the product. `entry(p)` is a real value (with a real
    // shift) or a pair.
    auto rows = [=](auto entry) {
      return [=](std::size_t i) {
        Pair sum{0.0, 0.0};
        bool diagonal = false;
        const std::uint64_t end = ptr[i + 1];
        for (std::uint64_t p = ptr[i]; p < end; ++p) {
          if (p + kPrefetchDistance < nnz) __builtin_prefetch(x + 2 * idx[p + kPrefetchDistance]);
          const std::size_t column = static_cast<std::size_t>(idx[p]);
          const double* xc = x + 2 * column;
          auto a = entry(p);
          if constexpr (std::is_same_v<decltype(a), double>) {
            if (column == i) {
              a -= mr;
              diagonal = true;
            }
            sum.first += a * xc[0];
            sum.second += a * xc[1];
          } else {
            if (column == i) {
              a.first -= mr;
              a.second -= mi;
              diagonal = true;
            }
            sum.first += a.first * xc[0] - a.second * xc[1];
            sum.second += a.first * xc[1] + a.second * xc[0];
          }
        }
        if (!diagonal) {
          sum.first -= mr * x[2 * i] - mi * x[2 * i + 1];
          sum.second -= mr * x[2 * i + 1] + mi * x[2 * i];
        }
        return sum;
      };
    };
    const Complex none(0.0, 0.0);
    if (csr->values.is_real()) {
      const double* v = csr->values.real_values().data();
      if (mi == 0.0)  // the trace of real entries is real
        return fused_term_update(rows([v](std::uint64_t p) { return v[p]; }), b.data(), spare.data(), s.data(),
                                 n, coef, none);
      return fused_term_update(rows([v](std::uint64_t p) { return Pair{v[p], 0.0}; }), b.data(), spare.data(),
                               s.data(), n, coef, none);
    }
    const double* v = as_doubles(csr->values.complex_values().data());
    return fused_term_update(rows([v](std::uint64_t p) { return Pair{v[2 * p], v[2 * p + 1]}; }), b.data(),
                             spare.data(), s.data(), n, coef, none);
  });
}

// s <- e s; with `Copy`, also b <- s and the square maximum of the result.
template <bool Copy>
double scale_substep(Complex* s_c, Complex* b_c, std::size_t n, Complex e) noexcept {
  double* s = as_doubles(s_c);
  double* b = as_doubles(b_c);
  const double er = e.real();
  const double ei = e.imag();
  double best = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    const double sr = s[2 * i];
    const double si = s[2 * i + 1];
    const double r = er * sr - ei * si;
    const double m = er * si + ei * sr;
    s[2 * i] = r;
    s[2 * i + 1] = m;
    if constexpr (Copy) {
      b[2 * i] = r;
      b[2 * i + 1] = m;
      const double q = r * r + m * m;
      best = q > best ? q : best;
    }
  }
  return best;
}

bool all_finite(std::span<const Complex> x) noexcept {
  const double* v = as_doubles(x.data());
  bool finite = true;
  for (std::size_t i = 0; i < 2 * x.size(); ++i) finite &= std::fabs(v[i]) <= kLargest;
  return finite;
}

}  // namespace

TaylorParameters select_taylor_parameters(double w, std::uint64_t max_degree) {
  bool found = false;
  TaylorParameters best;
  std::uint64_t best_cost = 0;
  for (const auto& [m, theta] : TAYLOR_THETA) {
    if (m > max_degree || theta > kMostSubstepTheta) continue;
    const double quotient = std::ceil(w / theta);
    std::uint64_t s = 1;
    if (quotient >= kTwoTo64) {
      s = kSaturated;
    } else if (quotient > 1.0) {
      s = static_cast<std::uint64_t>(quotient);
    }
    const std::uint64_t cost = saturating_mul(m, s);
    if (!found || cost < best_cost) {
      found = true;
      best = {m, s};
      best_cost = cost;
    }
  }
  if (!found) throw TalvoError::invalid_options("Taylor degree is below the minimum supported degree");
  return best;
}

namespace {

// The work of an action: its Taylor terms (degree times substeps) times the
// dimension, counted as at least 64 for the fixed cost of a term on a small
// space; one unit takes about a nanosecond. A substep count is advised only
// while its work stays below kCheapTaylorWork (seconds); an action whose
// work exceeds kMostTaylorWork (years), or whose count does not fit 64 bits,
// is refused whatever its budget.
constexpr std::uint64_t kCheapTaylorWork = std::uint64_t{1} << 32;
constexpr std::uint64_t kMostTaylorWork = std::uint64_t{1} << 56;
// The degree of the largest norm a substep takes, and that norm.
constexpr std::pair<std::uint64_t, double> top_degree() {
  std::pair<std::uint64_t, double> top = TAYLOR_THETA.front();
  for (const auto& entry : TAYLOR_THETA)
    if (entry.second <= kMostSubstepTheta) top = entry;
  return top;
}
constexpr std::uint64_t kTopDegree = top_degree().first;
constexpr double kTopTheta = top_degree().second;

std::uint64_t taylor_work(TaylorParameters p, std::uint64_t n) noexcept {
  return saturating_mul(saturating_mul(p.degree, p.substeps), std::max<std::uint64_t>(n, 64));
}

// What an action refused for its substeps was asked for.
struct SubstepRequest {
  double w;     // |c| * ||A - mu I||_1
  double norm;  // ||A - mu I||_1
  std::uint64_t n;
  std::uint64_t max_degree;
  std::uint64_t max_substeps;
};

// Whether following advice to take p costs little: within the caller's
// budget and finishable, or beyond it and cheap.
bool advisable(TaylorParameters p, const SubstepRequest& r) noexcept {
  const std::uint64_t work = taylor_work(p, r.n);
  return p.substeps <= r.max_substeps ? work <= kMostTaylorWork : work <= kCheapTaylorWork;
}

// The count of substeps as the text writes it: exactly while it fits 64 bits,
// beyond that as the double it rounds to at the largest degree allowed
// (where every count saturates, the selection's degree says nothing).
std::string substep_count_text(double w, TaylorParameters p, std::uint64_t max_degree) {
  if (p.substeps != kSaturated) return std::to_string(p.substeps);
  double theta = 0.0;
  for (const auto& [m, value] : TAYLOR_THETA)
    if (m <= max_degree && value <= kMostSubstepTheta) theta = value;
  const double quotient = std::ceil(w / theta);
  return std::isfinite(quotient) ? "about " + format_shortest(quotient) : "more than 2^64";
}

// The largest |c| of two significant digits whose action takes at most
// `substeps` substeps at the top degree; 0 when none is found.
double shorter_coefficient(double norm, std::uint64_t substeps) {
  double x = round_down_decimal(static_cast<double>(substeps) * kTopTheta / norm, 2);
  // Rounding of the quotient can leave one substep too many: step down the
  // last digit until the action fits (once or twice).
  for (int tries = 0; tries < 64 && x > 0.0; ++tries) {
    if (select_taylor_parameters(x * norm, kTopDegree).substeps <= substeps) return x;
    x = round_down_decimal(std::nextafter(x, 0.0), 2);
  }
  return 0.0;
}

// The remedy of an action refused for its substeps (over the budget, or more
// work than can be finished): first a larger max_degree where that makes the
// action cheap, with the substeps it then needs; then a larger budget where
// the present count is cheap; otherwise a coefficient short enough to finish
// within the budget (and at most seconds of work).
std::string substep_remedy(const SubstepRequest& r, TaylorParameters now, bool over_budget) {
  const std::string text = "the action of norm |c| * ||A - mu I||_1 = " + format_shortest(r.w) + " needs " +
                           substep_count_text(r.w, now, r.max_degree) + " substeps at max_degree " +
                           std::to_string(r.max_degree) + (over_budget ? "" : ", more work than can be finished") +
                           ": ";
  const std::string budget = "max_substeps (now " + std::to_string(r.max_substeps) + ")";
  const std::string degree = "max_degree (now " + std::to_string(r.max_degree) + ")";
  std::string remedies;
  const TaylorParameters best = select_taylor_parameters(r.w, kTopDegree);
  if (best.degree > r.max_degree && advisable(best, r)) {
    remedies = "raise " + degree + " to " + std::to_string(best.degree) +
               (best.substeps > r.max_substeps
                    ? " and " + budget + " to at least " + std::to_string(best.substeps)
                    : ", where it needs " + std::to_string(best.substeps) + " substeps");
  }
  if (over_budget && advisable(now, r)) {
    remedies += (remedies.empty() ? "raise " : ", or raise ") + budget + " to at least " +
                std::to_string(now.substeps);
  }
  if (!remedies.empty()) return text + remedies + ", or split the coefficient into shorter actions";
  const std::uint64_t cheap = std::max<std::uint64_t>(
      1, kCheapTaylorWork / saturating_mul(kTopDegree, std::max<std::uint64_t>(r.n, 64)));
  const std::uint64_t substeps = std::min(r.max_substeps, cheap);
  const double x = shorter_coefficient(r.norm, substeps);
  const std::string raise = r.max_degree < kTopDegree ? "raise " + degree + " to " +
                                                            std::to_string(kTopDegree) + " and "
                                                      : "";
  if (x == 0.0) return text + raise + "split the coefficient into shorter actions";
  return text + raise + "split the coefficient into actions of |c| at most " + format_shortest(x) +
         " (each then takes at most " + std::to_string(substeps) + " substeps)";
}

}  // namespace

double vector_infinity_norm(std::span<const Complex> x) noexcept {
  double best = 0.0;
  for (const Complex v : x) {
    const double m = std::hypot(v.real(), v.imag());
    if (m > best) best = m;
  }
  return best;
}

std::vector<Triplet> dense_entries_to_triplets(std::span<const Complex> values, std::uint64_t columns) {
  std::vector<Triplet> out;
  if (columns == 0) return out;
  for (std::size_t k = 0; k < values.size(); ++k) {
    const Complex v = values[k];
    if (!finite(v) || std::hypot(v.real(), v.imag()) > 0.0)
      out.push_back(Triplet{k / columns, k % columns, v});
  }
  return out;
}

ShiftedNormAccumulator::ShiftedNormAccumulator(std::uint64_t n) : n_(n) {
  if (!holdable(n, sizeof(Complex) + sizeof(double))) {
    throw TalvoError::dimension_mismatch("exponential action of dimension " + std::to_string(n) +
                                         " is too large to hold");
  }
  diagonal_.assign(n, Complex(0.0, 0.0));
  column_sums_.assign(n, 0.0);
}

void ShiftedNormAccumulator::refuse_entry() {
  throw TalvoError::invalid_options("exponential generator entries must be finite");
}

ShiftedNorm ShiftedNormAccumulator::finish() {
  if (n_ == 0) return {Complex(0.0, 0.0), 0.0};
  // The mean formed at the entries' own scale: diag(1e308, 1e308) has the
  // shift 1e308 and A - mu I = 0, not an overflowed sum.
  WideSum sum;
  for (const Complex d : diagonal_) sum.add(d);
  const Complex mu = sum.mean(static_cast<double>(n_));
  double norm = 0.0;
  for (std::size_t j = 0; j < diagonal_.size(); ++j) {
    const double r =
        column_sums_[j] + std::hypot(diagonal_[j].real() - mu.real(), diagonal_[j].imag() - mu.imag());
    if (r > norm) norm = r;
  }
  return {mu, norm};
}

ShiftedNorm shifted_one_norm(std::span<const Triplet> entries, std::uint64_t n) {
  ShiftedNormAccumulator acc(n);
  for (const Triplet& e : entries) {
    if (e.row >= n || e.col >= n) {
      throw TalvoError::dimension_mismatch("exponential generator entry (" + std::to_string(e.row) + ", " +
                                           std::to_string(e.col) + ") lies outside shape " +
                                           format_shape(Shape{n, n}));
    }
    acc.add(e.row, e.col, e.value);
  }
  return acc.finish();
}

void require_exponential_controls(Complex coefficient, std::uint64_t max_degree, std::uint64_t max_substeps,
                                  double tolerance) {
  if (!finite(coefficient)) {
    throw TalvoError::invalid_options("exponential action coefficient must be finite, got (" +
                                      format_shortest(coefficient.real()) + ", " +
                                      format_shortest(coefficient.imag()) + ")");
  }
  // Every control that is wrong, named as the request names it.
  std::string wrong;
  const auto name = [&wrong](const std::string& field, const std::string& value) {
    wrong += (wrong.empty() ? ": " : ", ") + field + " is " + value;
  };
  if (max_degree == 0) name("max_degree", "0");
  if (!finite(tolerance) || !(tolerance > 0.0)) name("tolerance", format_shortest(tolerance));
  if (max_substeps == 0) name("max_substeps", "0");
  if (!wrong.empty()) throw TalvoError::invalid_options("exponential action controls must be positive" + wrong);
}

namespace {

// exp(i Im(c mu)), the phase taken from Im(c mu) = c_re mu_im + c_im mu_re
// as an unrounded sum hi + lo (error-free products and sum): the sine and
// cosine of hi are reduced exactly by the C library, so the phase keeps its
// digits however large Im(c mu) is. Non-finite where Im(c mu) overflows.
Complex exact_phase(Complex c, Complex mu) noexcept {
  const double p1 = c.real() * mu.imag();
  const double e1 = std::fma(c.real(), mu.imag(), -p1);
  const double p2 = c.imag() * mu.real();
  const double e2 = std::fma(c.imag(), mu.real(), -p2);
  double error = 0.0;
  const double hi = two_sum(p1, p2, error);
  if (!std::isfinite(hi)) return Complex(hi, hi);
  if (hi == 0.0 && error == 0.0 && e1 == 0.0 && e2 == 0.0) return Complex(1.0, 0.0);
  const double lo = error + e1 + e2;
  return Complex(std::cos(hi), std::sin(hi)) * Complex(std::cos(lo), std::sin(lo));
}

}  // namespace

double ExpmActionPlan::shift_rounding() const noexcept {
  return std::abs(coefficient_) * std::abs(trace_shift_) * 0x1p-52;
}

bool ExpmActionPlan::shift_needs_rows() const noexcept {
  // A shift near the top of the double range overflows A x for a vector at
  // order one (parts up to 2), where (A - mu I) x fits.
  if (std::fabs(trace_shift_.real()) >= 0x1p1020 || std::fabs(trace_shift_.imag()) >= 0x1p1020) return true;
  // Where the shift is within a factor 16 of A - mu I's own norm its
  // rounding is that of A's entries, which every storage has alike.
  const double shift = std::abs(coefficient_) * std::abs(trace_shift_);
  return shift > 16.0 * scaled_norm_ && shift_rounding() > 0.25 * tolerance_;
}

void ExpmActionPlan::refuse_shift_rounding() const {
  const double rounding = shift_rounding();
  throw TalvoError::invalid_options(
      "exponential action: the generator's trace shift " + format_shortest(std::abs(trace_shift_)) +
      " times the coefficient's modulus " + format_shortest(std::abs(coefficient_)) +
      " rounds each product by about " + format_shortest(rounding) + " of the state, above the tolerance " +
      format_shortest(tolerance_) + "; subtract that multiple of the identity from the operator");
}

ExpmActionPlan ExpmActionPlan::make(const LinearOperator& op, std::uint64_t max_degree,
                                    std::uint64_t max_substeps, Complex coefficient, double tolerance) {
  const Shape shape = op.shape();
  if (shape.rows != shape.cols) {
    throw TalvoError::dimension_mismatch("exponential action requires a square operator");
  }
  require_exponential_controls(coefficient, max_degree, max_substeps, tolerance);
  const std::uint64_t n = shape.rows;
  ShiftedNorm shifted{Complex(0.0, 0.0), 0.0};
  if (n > 0) {
    if (const auto* concrete = dynamic_cast<const Operator*>(&op)) {
      ShiftedNormAccumulator acc(n);
      stream_operator_entries(*concrete, acc);
      shifted = acc.finish();
    } else if (std::optional<std::vector<Triplet>> entries = op.stored_triplets()) {
      shifted = shifted_one_norm(*entries, n);
    } else {
      const std::vector<Complex> dense = materialize_dense(op);
      shifted = shifted_one_norm(dense_entries_to_triplets(dense, n), n);
    }
  }
  const double w = std::hypot(coefficient.real(), coefficient.imag()) * shifted.norm;
  TaylorParameters parameters;
  if (w != 0.0) parameters = select_taylor_parameters(w, max_degree);
  const bool over_budget = parameters.substeps > max_substeps;
  if (over_budget || taylor_work(parameters, n) > kMostTaylorWork) {
    throw TalvoError::not_converged(over_budget ? max_substeps : 0, w)
        .with_remedy(substep_remedy({w, shifted.norm, n, max_degree, max_substeps}, parameters, over_budget));
  }

  ExpmActionPlan plan;
  plan.coefficient_ = coefficient;
  plan.trace_shift_ = shifted.trace_shift;
  plan.dimension_ = n;
  plan.degree_ = parameters.degree;
  plan.substeps_ = parameters.substeps;
  plan.tolerance_ = tolerance;
  plan.scaled_norm_ = w;
  return plan;
}

std::vector<Complex> ExpmActionPlan::apply(const LinearOperator& op, std::span<const Complex> x) const {
  const Shape shape = op.shape();
  if (shape.rows != dimension_ || shape.cols != dimension_ || x.size() != dimension_) {
    throw TalvoError::dimension_mismatch("exponential plan, operator, and state dimensions do not match");
  }
  const std::size_t n = x.size();
  std::vector<Complex> sum(x.begin(), x.end());
  if ((coefficient_.real() == 0.0 && coefficient_.imag() == 0.0) || n == 0) return sum;
  bool input_finite = true;
  double previous = square_max(x, input_finite);
  if (!(previous > 0.0) && vector_infinity_norm(x) == 0.0) return sum;
  std::vector<Complex> term(x.begin(), x.end());
  // The action is linear: a finite x runs scaled by a power of two (exactly)
  // so that its largest part lies in [1, 2), whatever its norm, and the
  // power is carried to the end. Neither A x nor the squares of the stop
  // test then over- or underflow for a vector that merely has a large or
  // small norm.
  long carried = 0;
  if (input_finite) {
    const int e = order_one_scaling_exponent(x);
    if (e != 0) {
      scale_by_power_of_two(sum, -e);
      scale_by_power_of_two(term, -e);
      previous = square_max(term, input_finite);
      carried = e;
    }
  }

  const double steps = static_cast<double>(substeps_);
  const Complex step(coefficient_.real() / steps, coefficient_.imag() / steps);
  const Complex mu = trace_shift_;
  // The trace shift's factor exp(c mu) is applied once at the end: its
  // phase from Im(c mu) formed without rounding (so a shift of 1e12 over a
  // time of 1000 keeps its phase), its magnitude exp(Re(c mu)) with the sum
  // kept near order one by exact powers of two in between, so that a result
  // near or beyond the ends of the double range is rounded once there, never
  // formed from a factor that under- or overflowed on the way.
  const double total_shift = coefficient_.real() * mu.real() - coefficient_.imag() * mu.imag();
  const Complex phase = exact_phase(coefficient_, mu);
  if (!std::isfinite(total_shift) || !finite(phase)) {
    throw TalvoError::unsupported_backend("exponential action overflowed its scalar trace shift");
  }
  const Complex factor(1.0, 0.0);

  std::vector<Complex> spare(n, Complex(0.0, 0.0));
  const auto* concrete = dynamic_cast<const Operator*>(&op);
  const Csr* csr = concrete == nullptr ? nullptr : std::get_if<Csr>(&concrete->storage());
  // Only compressed rows take the shift from the diagonal before the
  // product; another storage whose product would round at the shift's size
  // beyond the tolerance is read in rows for the action.
  std::optional<Operator> in_rows;
  if (csr == nullptr && shift_needs_rows()) {
    if (concrete != nullptr) {
      in_rows.emplace(concrete->converted(MatrixFormat::Csr));
      csr = std::get_if<Csr>(&in_rows->storage());
    } else if (shift_rounding() > tolerance_) {
      refuse_shift_rounding();
    }
  }
  for (std::uint64_t j = 1; j <= substeps_; ++j) {
    for (std::uint64_t k = 1; k <= degree_; ++k) {
      const double kd = static_cast<double>(k);
      const Complex coef(step.real() / kd, step.imag() / kd);
      const auto [term_sq, sum_sq] = taylor_term(op, csr, term, spare, sum, coef, mu);
      // Decide the stop test on the squared maxima when they sit far from
      // the threshold; otherwise on hypot norms, as the test is defined. A
      // vector that turns non-finite stays so in the sum (and the action then
      // fails), so the squares stand in for the norms whenever x is finite.
      bool stop = false;
      bool decided = false;
      if (input_finite && square_is_safe(previous) && square_is_safe(term_sq) && square_is_safe(sum_sq)) {
        const double lhs = std::sqrt(previous) + std::sqrt(term_sq);
        const double rhs = tolerance_ * std::max(std::sqrt(sum_sq), kSmallestNormal);
        if (rhs >= kSafeSquareLow) {
          if (lhs <= rhs * (1.0 - kStopMargin)) {
            stop = decided = true;
          } else if (lhs >= rhs * (1.0 + kStopMargin)) {
            decided = true;
          }
        }
      }
      if (!decided) {
        const double c_prev = vector_infinity_norm(term);
        const double c_cur = vector_infinity_norm(spare);
        const double s_norm = vector_infinity_norm(sum);
        stop = c_prev + c_cur <= tolerance_ * std::max(s_norm, kSmallestNormal);
      }
      previous = term_sq;
      term.swap(spare);
      if (stop) break;
    }
    if (j < substeps_) {
      previous = scale_substep<true>(sum.data(), term.data(), n, factor);
      // Far from order one (2^+-256), or with squares that overflowed, the
      // sum and its copy move back by the power of two of their largest
      // part, carried to the end.
      if (input_finite && previous > 0.0 && !(previous <= 0x1p512 && previous >= 0x1p-512)) {
        const int e = order_one_scaling_exponent(sum);
        scale_by_power_of_two(sum, -e);
        scale_by_power_of_two(term, -e);
        bool scaled_finite = true;
        previous = square_max(term, scaled_finite);
        carried += e;
      }
    } else {
      scale_substep<false>(sum.data(), term.data(), n, factor);
    }
  }
  if (phase != Complex(1.0, 0.0))
    for (Complex& z : sum) z *= phase;
  const bool nonzero =
      std::any_of(sum.begin(), sum.end(), [](const Complex& z) { return z != Complex(0.0, 0.0); });
  scale_by_exponential(sum, total_shift, carried);
  if (input_finite && !all_finite(sum)) {
    throw TalvoError::unsupported_backend("exponential action produced non-finite values");
  }
  if (input_finite && nonzero &&
      std::all_of(sum.begin(), sum.end(), [](const Complex& z) { return z == Complex(0.0, 0.0); })) {
    throw TalvoError::unsupported_backend(
        "exponential action underflowed: every entry of the result is below the smallest double");
  }
  return sum;
}

}  // namespace talvo
