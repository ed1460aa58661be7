/*
 * Orthogonalises a vector against lists of basis vectors by modified Gram-Schmidt, repeating the
 * pass when the norm drops too far, and supplies the inner products, norms, residuals and start
 * vectors needed around that. Sweeps over memory are merged: the sweep that measures the norm
 * beforehand also forms the first coefficient, mgs_pass takes it from there, and the sweep
 * removing one basis vector can form the coefficient for the next or the final norm. The templates
 * in the unnamed namespace hold the arithmetic for double and Complex, and the exported functions
 * mostly forward to them. Sweeps that carry a running sum add their length to one thread-local
 * counter, which the accessor at the end reads.
 */
#include "solve/krylov_kernels.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include "core/memory_limits.hpp"
#include "core/thresholds.hpp"
#include "error/talvo_error.hpp"
#include "solve/krylov_block.hpp"

namespace talvo::solve {
namespace {

// Elements swept by the dependent sums of this thread (see
// testing::dependent_sum_elements).
[[gnu::tls_model("initial-exec")]] thread_local std::uint64_t chained_elements = 0;

// Sum of conj(a_i) b_i (a_i b_i for doubles), one term at a time.
double dot(const double* a, const double* b, std::size_t n) noexcept {
  // Both vectors must hold at least n entries. The terms are added strictly in index order,
  // because another grouping would round differently and change the last digits of the result.
  chained_elements += n;
  double sum = 0.0;
  for (std::size_t i = 0; i < n; ++i) sum += a[i] * b[i];
  return sum;
}
// The entries are counted here, before state_inner forms the sum, so the complex overload reports
// the same n as the real one.
Complex dot(const Complex* a, const Complex* b, std::size_t n) noexcept {
  chained_elements += n;
  return workflow::state_inner({a, n}, {b, n});
}

// The squares are summed without scaling, so a double entry of 1e200 already makes the result
// infinite. The isfinite tests in orthonormalize_span and normalize_in_place turn such a norm away
// before anything is divided by it.
template <typename Scalar>
double norm(const Scalar* w, std::size_t n) noexcept {
  chained_elements += n;
  double sum = 0.0;
  for (std::size_t i = 0; i < n; ++i) sum += block_kernels::squared(w[i]);
  return std::sqrt(sum);
}

// ||w|| over its n entries and <q, w> over the first l <= n of them, in one
// sweep; each sum keeps its own order.
// With Copy, w is first set to `source` entry by entry within the sweep.
template <bool Copy>
void norm_and_dot(double* w, const double* source, std::size_t n, const double* q, std::size_t l,
                  double& norm_out, double& dot_out) noexcept {
  // The sweep counts n once although it carries two sums, since the counter measures entries
  // visited and not additions.
  chained_elements += n;
  double sum = 0.0;
  double d = 0.0;
  std::size_t i = 0;
  // The sweep is split at l: up to there both sums grow, and beyond it only the norm does, so q is
  // not read past its l entries. With n = 6 and l = 4, entries 4 and 5 enter the norm alone.
  for (; i < l; ++i) {
    double x;
    if constexpr (Copy) {
      x = source[i];
      w[i] = x;
    } else {
      x = w[i];
    }
    sum += x * x;
    d += q[i] * x;
  }
  for (; i < n; ++i) {
    double x;
    if constexpr (Copy) {
      x = source[i];
      w[i] = x;
    } else {
      x = w[i];
    }
    sum += x * x;
  }
  norm_out = std::sqrt(sum);
  dot_out = d;
}
// Complex counterpart, working on the interleaved real and imaginary parts so that the norm and
// both parts of the inner product are three plain real sums.
template <bool Copy>
void norm_and_dot(Complex* w, const Complex* source, std::size_t n, const Complex* q, std::size_t l,
                  double& norm_out, Complex& dot_out) noexcept {
  chained_elements += n;
  double* pw = reinterpret_cast<double*>(w);
  // Without Copy the source is null and the entries are read from w itself, so the loops below can
  // read through ps in both cases.
  const double* ps = reinterpret_cast<const double*>(Copy ? source : w);
  const double* pq = reinterpret_cast<const double*>(q);
  double sum = 0.0;
  double re = 0.0;
  double im = 0.0;
  std::size_t i = 0;
  for (; i < l; ++i) {
    const double xr = ps[2 * i];
    const double xi = ps[2 * i + 1];
    if constexpr (Copy) {
      pw[2 * i] = xr;
      pw[2 * i + 1] = xi;
    }
    const double ar = pq[2 * i];
    const double ai = pq[2 * i + 1];
    sum += xr * xr + xi * xi;
    // Real and imaginary part of conj(q_i) x_i. For q_i = 1 + 2i and x_i = 3 + 4i they are 3 + 8 =
    // 11 and 4 - 6 = -2.
    re += ar * xr + ai * xi;
    im += ar * xi - ai * xr;
  }
  for (; i < n; ++i) {
    const double xr = ps[2 * i];
    const double xi = ps[2 * i + 1];
    if constexpr (Copy) {
      pw[2 * i] = xr;
      pw[2 * i + 1] = xi;
    }
    sum += xr * xr + xi * xi;
  }
  norm_out = std::sqrt(sum);
  dot_out = Complex(re, im);
}

// ||w|| after setting w to `source`, in one sweep.
template <typename Scalar>
double copy_and_norm(Scalar* w, const Scalar* source, std::size_t n) noexcept {
  chained_elements += n;
  double sum = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    const Scalar x = source[i];
    w[i] = x;
    sum += block_kernels::squared(x);
  }
  return std::sqrt(sum);
}

// w -= alpha q, then w -= beta p when p is given, on every entry; then
// ||w|| and <first, w> over the first l entries, in one sweep.
void update_norm_and_dot(double* w, std::size_t n, double alpha, const double* q, double beta, const double* p,
                         const double* first, std::size_t l, double& norm_out, double& dot_out) noexcept {
  chained_elements += n;
  double sum = 0.0;
  double d = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    // The alpha term is subtracted before the beta term, in the same order as the loop in
    // three_term_dgks for an empty basis. Swapping them in one place only would let the two routes
    // round differently.
    double x = w[i] - alpha * q[i];
    if (p != nullptr) x -= beta * p[i];
    w[i] = x;
    sum += x * x;
    // The inner product must use x after both subtractions, because it serves as the first
    // coefficient of a Gram-Schmidt pass over the updated w.
    if (i < l) d += first[i] * x;
  }
  norm_out = std::sqrt(sum);
  dot_out = d;
}
void update_norm_and_dot(Complex* w, std::size_t n, double alpha, const Complex* q, double beta,
                         const Complex* p, const Complex* first, std::size_t l, double& norm_out,
                         Complex& dot_out) noexcept {
  chained_elements += n;
  double* pw = reinterpret_cast<double*>(w);
  const double* pj = reinterpret_cast<const double*>(q);
  const double* pp = reinterpret_cast<const double*>(p);
  const double* pq = reinterpret_cast<const double*>(first);
  double sum = 0.0;
  double re = 0.0;
  double im = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    double xr = pw[2 * i] - alpha * pj[2 * i];
    double xi = pw[2 * i + 1] - alpha * pj[2 * i + 1];
    // A null p means that there is no beta term, and beta is then not read.
    if (pp != nullptr) {
      xr -= beta * pp[2 * i];
      xi -= beta * pp[2 * i + 1];
    }
    pw[2 * i] = xr;
    pw[2 * i + 1] = xi;
    sum += xr * xr + xi * xi;
    if (i < l) {
      const double ar = pq[2 * i];
      const double ai = pq[2 * i + 1];
      re += ar * xr + ai * xi;
      im += ar * xi - ai * xr;
    }
  }
  norm_out = std::sqrt(sum);
  dot_out = Complex(re, im);
}

// What the sweep that updates w by h q also accumulates over the updated
// entries: nothing, the inner product with the next vector, or ||w||^2.
enum class Then { Nothing, Dot, Norm };

// w -= h q on n entries, and the accumulation that `then` asks for.
template <Then then>
void update(double* w, double h, const double* q, const double* next, std::size_t n, double& acc) noexcept {
  // A pure update has no sum running from entry to entry, so it is left out of the count.
  if constexpr (then != Then::Nothing) chained_elements += n;
  double sum = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    const double x = w[i] - h * q[i];
    w[i] = x;
    // next is read only for Then::Dot, where it must hold at least n entries; the other two modes
    // are called with a null pointer.
    if constexpr (then == Then::Dot) sum += next[i] * x;
    if constexpr (then == Then::Norm) sum += x * x;
  }
  acc = sum;
}

// For Then::Norm the sum is kept in the real part of acc and the imaginary part stays 0, which is
// why mgs_pass takes std::real(acc) before the square root.
template <Then then>
void update(Complex* w, Complex h, const Complex* q, const Complex* next, std::size_t n,
            Complex& acc) noexcept {
  if constexpr (then != Then::Nothing) chained_elements += n;
  double* pw = reinterpret_cast<double*>(w);
  const double* pq = reinterpret_cast<const double*>(q);
  const double* pn = reinterpret_cast<const double*>(next);
  const double hr = h.real();
  const double hi = h.imag();
  double re = 0.0;
  double im = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    const double qr = pq[2 * i];
    const double qi = pq[2 * i + 1];
    // Subtracts the complex product h q_i written out in parts. For h = 2 + i and q_i = 1 + 3i the
    // product is (2 - 3) + (6 + 1)i = -1 + 7i.
    const double xr = pw[2 * i] - (hr * qr - hi * qi);
    const double xi = pw[2 * i + 1] - (hr * qi + hi * qr);
    pw[2 * i] = xr;
    pw[2 * i + 1] = xi;
    if constexpr (then == Then::Dot) {
      const double ar = pn[2 * i];
      const double ai = pn[2 * i + 1];
      re += ar * xr + ai * xi;
      im += ar * xi - ai * xr;
    }
    if constexpr (then == Then::Norm) re += xr * xr + xi * xi;
  }
  acc = Complex(re, im);
}

// The vectors of `head` followed by those of `tail`, as one pass meets them.
template <typename Scalar>
struct PassVectors {
  VectorList<Scalar> head;
  VectorList<Scalar> tail;

  // Index i runs through head first and then tail: with 2 head vectors and 3 tail vectors, index 3
  // is tail[1]. The order matters because each coefficient in a pass is formed after the vectors
  // before it have been removed.
  std::size_t size() const noexcept { return head.size() + tail.size(); }
  std::span<const Scalar> operator[](std::size_t i) const noexcept {
    return i < head.size() ? head[i] : tail[i - head.size()];
  }
};

// One modified Gram-Schmidt pass of w over `vectors`: h_i = <q_i, w> over
// their common length l_i from the current w, then w -= h_i q_i on that
// length (nothing changes for l_i = 0, and h_i is then 0). `first`, when
// given, is h_0 as the caller already formed it from the same w. For i >=
// `recorded_from`, coefficients[i - recorded_from] receives h_i (when
// coefficients is given). Returns ||w|| afterwards when `with_norm`, else 0.
template <typename Scalar>
double mgs_pass(const PassVectors<Scalar>& vectors, std::span<Scalar> w, const Scalar* first,
                Scalar* coefficients, std::size_t recorded_from, bool with_norm) noexcept {
  const std::size_t n = w.size();
  const std::size_t count = vectors.size();
  // With no vectors w stays as it is, and neither first nor coefficients is touched, so callers
  // may pass a first that was not computed.
  if (count == 0) return with_norm ? norm(w.data(), n) : 0.0;
  std::span<const Scalar> q = vectors[0];
  std::size_t l = std::min(q.size(), n);
  // A given first saves a whole sweep, but it must come from exactly the w seen here; once w has
  // changed, the caller has to pass null.
  Scalar h = first != nullptr ? *first : dot(q.data(), w.data(), l);
  for (std::size_t i = 0;; ++i) {
    // The index is shifted so that leading vectors can be removed without being recorded. With
    // recorded_from = 2 and 5 vectors, h_2, h_3 and h_4 land in coefficients[0], [1] and [2].
    if (coefficients != nullptr && i >= recorded_from) coefficients[i - recorded_from] = h;
    Scalar acc{};
    if (i + 1 < count) {
      const std::span<const Scalar> next = vectors[i + 1];
      const std::size_t next_l = std::min(next.size(), n);
      // Update and next inner product share a sweep only when both cover the same l entries.
      // Otherwise the update must finish first: with l = 4 and next_l = 6, the inner product also
      // needs entries 4 and 5, which the update does not visit.
      if (next_l == l) {
        update<Then::Dot>(w.data(), h, q.data(), next.data(), l, acc);
        // The next coefficient comes from w with q_i already removed. Taking it from the original
        // w would turn this into classical Gram-Schmidt, which loses orthogonality faster in
        // rounding.
        h = acc;
      } else {
        update<Then::Nothing>(w.data(), h, q.data(), nullptr, l, acc);
        h = dot(next.data(), w.data(), next_l);
      }
      q = next;
      l = next_l;
      continue;
    }
    // The last update can yield the norm only if it visits all n entries. A shorter last vector
    // leaves a tail that still belongs to ||w||, so the norm then takes a sweep of its own.
    if (with_norm && l == n) {
      update<Then::Norm>(w.data(), h, q.data(), nullptr, l, acc);
      return std::sqrt(std::real(acc));
    }
    update<Then::Nothing>(w.data(), h, q.data(), nullptr, l, acc);
    return with_norm ? norm(w.data(), n) : 0.0;
  }
}

// ||w|| and, when `vectors` is not empty, the first coefficient of a pass
// over them, from one sweep.
// With `source`, w is first set to it within the same sweep.
template <typename Scalar>
double norm_before_pass(const PassVectors<Scalar>& vectors, std::span<Scalar> w, Scalar& first,
                        const Scalar* source = nullptr) noexcept {
  // first is left unwritten here, which is harmless because mgs_pass returns before reading it
  // when there are no vectors.
  if (vectors.size() == 0) {
    return source != nullptr ? copy_and_norm(w.data(), source, w.size()) : norm(w.data(), w.size());
  }
  const std::span<const Scalar> q = vectors[0];
  const std::size_t l = std::min(q.size(), w.size());
  double before = 0.0;
  if (source != nullptr) {
    norm_and_dot<true>(w.data(), source, w.size(), q.data(), l, before, first);
  } else {
    norm_and_dot<false>(w.data(), nullptr, w.size(), q.data(), l, before, first);
  }
  return before;
}

// The second half of a DGKS reorthogonalisation, from ||w|| before it and
// the first coefficient of the first pass.
template <typename Scalar>
DgksResult dgks_from(const PassVectors<Scalar>& vectors, std::span<Scalar> w, double before,
                     Scalar first) noexcept {
  DgksResult result;
  // The coefficient formed along with `before` is reused as h_0, which holds because w has not
  // changed since that sweep.
  result.norm = mgs_pass(vectors, w, &first, static_cast<Scalar*>(nullptr), 0, true);
  // A large drop means that most of w lay along the vectors, so what is left carries rounding
  // errors that are no longer small beside it and may point back along them. The second pass
  // removes these. A w that was negligible to begin with does not trigger one.
  if (before > kZeroTolerance && result.norm <= kDgksFactor * before) {
    // h_0 is formed anew because the first pass changed w. There is no third pass, whatever norm
    // this one returns.
    result.norm =
        mgs_pass(vectors, w, static_cast<const Scalar*>(nullptr), static_cast<Scalar*>(nullptr), 0, true);
    result.second_pass = true;
  }
  return result;
}

// Makes w orthogonal to the basis without scaling it to length 1; the caller gets the remaining
// norm in the result and can divide by it. The basis goes in as the tail behind an empty head.
template <typename Scalar>
DgksResult dgks(VectorList<Scalar> basis, std::span<Scalar> w) noexcept {
  const PassVectors<Scalar> vectors{{}, basis};
  Scalar first{};
  const double before = norm_before_pass<Scalar>(vectors, w, first);
  return dgks_from(vectors, w, before, first);
}

// dgks with the first pass's coefficients <q_i, w> written to
// coefficients[i] (one per basis vector).
template <typename Scalar>
DgksResult dgks_recording(VectorList<Scalar> basis, std::span<Scalar> w, Scalar* coefficients) noexcept {
  const PassVectors<Scalar> vectors{{}, basis};
  Scalar first{};
  const double before = norm_before_pass<Scalar>(vectors, w, first);
  DgksResult result;
  result.norm = mgs_pass(vectors, w, &first, coefficients, 0, true);
  if (before > kZeroTolerance && result.norm <= kDgksFactor * before) {
    // The second pass gets no coefficient array, so its corrections neither overwrite the recorded
    // first-pass values nor are added to them.
    result.norm =
        mgs_pass(vectors, w, static_cast<const Scalar*>(nullptr), static_cast<Scalar*>(nullptr), 0, true);
    result.second_pass = true;
  }
  return result;
}

// Applies w -= alpha q + beta p and then reorthogonalises against the basis, with the update, the
// norm before the pass and the first coefficient taken from one sweep. That norm is measured after
// the update, so the drop test sees only what the basis removes and not what the recurrence
// cancels. q must hold w.size() entries, and so must p unless it is null.
template <typename Scalar>
DgksResult three_term_dgks(VectorList<Scalar> basis, std::span<Scalar> w, double alpha, const Scalar* q,
                           double beta, const Scalar* p) noexcept {
  const PassVectors<Scalar> vectors{{}, basis};
  if (basis.empty()) {
    // No first coefficient to form: the update, then the plain route.
    for (std::size_t i = 0; i < w.size(); ++i) {
      Scalar x = w[i] - alpha * q[i];
      if (p != nullptr) x -= beta * p[i];
      w[i] = x;
    }
    // With an empty basis this leaves w as updated and reports its norm.
    return dgks(basis, w);
  }
  const std::span<const Scalar> q0 = basis[0];
  Scalar first{};
  double before = 0.0;
  update_norm_and_dot(w.data(), w.size(), alpha, q, beta, p, q0.data(), std::min(q0.size(), w.size()), before,
                      first);
  return dgks_from(vectors, w, before, first);
}

// Orthogonalises v against locked and then basis, and scales what remains to length 1. Only the
// coefficients of basis are recorded, and only from the first pass, since recording starts at
// index locked.size(). projections may be null; otherwise it needs room for basis.size() values.
template <typename Scalar>
OrthonormalizedInPlace orthonormalize_span(VectorList<Scalar> locked, VectorList<Scalar> basis,
                                           const Scalar* source, std::span<Scalar> v, Scalar* projections,
                                           double dependent_at = kBreakdown) {
  OrthonormalizedInPlace result;
  const PassVectors<Scalar> vectors{locked, basis};
  Scalar first{};
  const double before = norm_before_pass<Scalar>(vectors, v, first, source);
  double after = mgs_pass<Scalar>(vectors, v, &first, projections, locked.size(), true);
  result.passes = 1;
  if (before > kZeroTolerance && after <= kDgksFactor * before) {
    after = mgs_pass<Scalar>(vectors, v, nullptr, nullptr, 0, true);
    result.passes = 2;
    result.second_passes = 1;
  }
  // Both norms are stored before the early return below, so a caller can still see how far a
  // rejected vector shrank.
  result.before = before;
  result.remaining = after;
  // A norm equal to dependent_at counts as dependent. NaN compares false with <=, so isfinite is
  // what stops it, along with infinity. On this return v holds the unscaled remainder, not its
  // original entries.
  if (after <= dependent_at || !std::isfinite(after)) return result;
  for (Scalar& x : v) x /= after;
  result.independent = true;
  return result;
}

// Takes v by value, works in its storage and moves it into the result only when it proved
// independent. The projections are filled in either case, one per basis vector.
template <typename Scalar>
OrthonormalizedWithProjection<Scalar> orthonormalize(VectorList<Scalar> locked, VectorList<Scalar> basis,
                                                     std::vector<Scalar> v) {
  OrthonormalizedWithProjection<Scalar> result;
  result.projections.resize(basis.size());
  const OrthonormalizedInPlace done =
      orthonormalize_span<Scalar>(locked, basis, nullptr, v, result.projections.data());
  result.passes = done.passes;
  result.second_passes = done.second_passes;
  if (done.independent) result.vector = std::move(v);
  return result;
}

// Forms ||ay - lambda y|| entry by entry, so no temporary vector is needed. The length is that of
// y, and ay must hold at least as many entries.
template <typename Scalar>
double residual(std::span<const Scalar> y, std::span<const Scalar> ay, double lambda) noexcept {
  chained_elements += y.size();
  double sum = 0.0;
  for (std::size_t i = 0; i < y.size(); ++i) sum += block_kernels::squared(ay[i] - lambda * y[i]);
  return std::sqrt(sum);
}

template <typename Scalar>
void normalize_in_place(std::span<Scalar> z) {
  const double nu = norm(z.data(), z.size());
  // Written as a negated comparison so that a NaN norm is refused as well as one at or below the
  // tolerance; isfinite refuses infinity. The exception leaves before the division, with z
  // unchanged.
  if (!(nu > kZeroTolerance) || !std::isfinite(nu)) {
    throw TalvoError::not_converged(0, nu);
  }
  for (Scalar& x : z) x /= nu;
}

}  // namespace

// Inputs of different lengths are summed over the shorter one: with 5 and 3 entries, the first 3
// count.
Complex inner(std::span<const Complex> a, std::span<const Complex> b) noexcept {
  return dot(a.data(), b.data(), std::min(a.size(), b.size()));
}

double vector_norm(std::span<const Complex> z) noexcept { return norm(z.data(), z.size()); }

double real_inner(std::span<const double> a, std::span<const double> b) noexcept {
  return dot(a.data(), b.data(), std::min(a.size(), b.size()));
}

double real_vector_norm(std::span<const double> x) noexcept { return norm(x.data(), x.size()); }

void normalize(std::span<Complex> z) { normalize_in_place(z); }

void normalize_real(std::span<double> x) { normalize_in_place(x); }

// Fills v from a linear congruential sequence modulo 2^64, relying on unsigned wraparound, and
// scales it to length 1. The same seed and length reproduce the same vector, because each entry
// depends only on the state before it. Complex entries get a zero imaginary part.
template <typename Scalar>
void fill_start(std::span<Scalar> v, std::uint64_t seed) {
  constexpr std::uint64_t kMultiplier = 6364136223846793005ULL;
  constexpr std::uint64_t kIncrement = 1442695040888963407ULL;
  // Setting the lowest bit makes the initial state odd, so an even seed and the odd one after it
  // give the same vector: 4 and 5 both start from 5.
  std::uint64_t state = seed | 1;
  for (Scalar& entry : v) {
    state = state * kMultiplier + kIncrement;
    // The shift keeps the upper 53 bits, which a double holds exactly; scaling by 2^-53 gives [0,
    // 1) and the subtraction [-0.5, 0.5). A state of 2^63 becomes 2^52, then 0.5, then 0.
    entry = Scalar(static_cast<double>(state >> 11) * 0x1p-53 - 0.5);
  }
  normalize_in_place(v);
}

std::vector<Complex> deterministic_start(std::uint64_t n, std::uint64_t seed) {
  // Judged on the 64-bit n before the cast and the allocation, so an oversized request ends in an
  // InvalidOptions error that names the length.
  if (!holdable(n, sizeof(Complex))) {
    throw TalvoError::invalid_options("start vector of length " + std::to_string(n) + " cannot be held");
  }
  std::vector<Complex> v(static_cast<std::size_t>(n));
  fill_start<Complex>(v, seed);
  return v;
}

void deterministic_start_into(std::span<double> v, std::uint64_t seed) { fill_start(v, seed); }
void deterministic_start_into(std::span<Complex> v, std::uint64_t seed) { fill_start(v, seed); }

// Divides y and z by the same number and returns the real part of <y, z> and ||y||, both of the
// scaled vectors, in one sweep. If z is a linear map applied to y, it remains so afterwards. For y
// = (3, 4), z = (6, 8) and by = 5 they become (0.6, 0.8) and (1.2, 1.6), giving 2 and 1. `by` must
// not be zero, and z needs at least y.size() entries.
template <typename Scalar>
ScaledPair scale_pair(std::span<Scalar> y, std::span<Scalar> z, double by) noexcept {
  chained_elements += y.size();
  double inner_sum = 0.0;
  double norm_sum = 0.0;
  for (std::size_t i = 0; i < y.size(); ++i) {
    const Scalar a = y[i] / by;
    const Scalar b = z[i] / by;
    y[i] = a;
    z[i] = b;
    if constexpr (std::is_same_v<Scalar, double>) {
      inner_sum += a * b;
    } else {
      // Only the real part of conj(a) b is summed. When z is a Hermitian operator applied to y,
      // the imaginary part of the full sum is zero up to rounding.
      inner_sum += a.real() * b.real() + a.imag() * b.imag();
    }
    norm_sum += block_kernels::squared(a);
  }
  return {inner_sum, std::sqrt(norm_sum)};
}

ScaledPair scale_pair_and_inner(std::span<double> y, std::span<double> z, double by) noexcept {
  return scale_pair(y, z, by);
}
ScaledPair scale_pair_and_inner(std::span<Complex> y, std::span<Complex> z, double by) noexcept {
  return scale_pair(y, z, by);
}

// An absent start counts as real, and so does an empty one. The limit on the imaginary part is
// absolute, not relative to the size of the vector: 1e-14 passes and 2e-14 does not. A NaN
// imaginary part fails the comparison and makes the answer false.
bool real_start(std::optional<std::span<const Complex>> start) noexcept {
  if (!start) return true;
  return std::all_of(start->begin(), start->end(), [](Complex z) { return std::fabs(z.imag()) <= 1e-14; });
}

DgksResult dgks_reorthogonalize_real(VectorList<double> basis, std::span<double> w) noexcept {
  return dgks<double>(basis, w);
}

DgksResult dgks_reorthogonalize_complex(VectorList<Complex> basis, std::span<Complex> w) noexcept {
  return dgks<Complex>(basis, w);
}

// first_pass must have room for one coefficient per basis vector; its size is not checked here.
DgksResult dgks_reorthogonalize_complex_recording(VectorList<Complex> basis, std::span<Complex> w,
                                                  std::span<Complex> first_pass) noexcept {
  return dgks_recording(basis, w, first_pass.data());
}

OrthonormalizedWithProjection<double> orthonormalize_real_with_projection(VectorList<double> locked,
                                                                          VectorList<double> basis,
                                                                          std::vector<double> v) {
  return orthonormalize<double>(locked, basis, std::move(v));
}

// Runs the same routine as the variant with projections, so the coefficients are formed here too,
// and then converts the result to Orthonormalized.
Orthonormalized<double> orthonormalize_real(VectorList<double> locked, VectorList<double> basis,
                                            std::vector<double> v) {
  return orthonormalize_real_with_projection(locked, basis, std::move(v));
}

OrthonormalizedWithProjection<Complex> orthonormalize_complex_with_projection(VectorList<Complex> locked,
                                                                              VectorList<Complex> basis,
                                                                              std::vector<Complex> v) {
  return orthonormalize<Complex>(locked, basis, std::move(v));
}

Orthonormalized<Complex> orthonormalize_complex(VectorList<Complex> locked, VectorList<Complex> basis,
                                                std::vector<Complex> v) {
  return orthonormalize_complex_with_projection(locked, basis, std::move(v));
}

// With a null source v itself is orthonormalised; otherwise v is first overwritten from source,
// which must hold v.size() entries. Doing the copy inside the first sweep saves a separate pass
// over memory.
OrthonormalizedInPlace orthonormalize_in_place(VectorList<double> locked, VectorList<double> basis,
                                               const double* source, std::span<double> v,
                                               double* projections, double dependent_at) {
  return orthonormalize_span<double>(locked, basis, source, v, projections, dependent_at);
}

OrthonormalizedInPlace orthonormalize_in_place(VectorList<Complex> locked, VectorList<Complex> basis,
                                               const Complex* source, std::span<Complex> v,
                                               Complex* projections, double dependent_at) {
  return orthonormalize_span<Complex>(locked, basis, source, v, projections, dependent_at);
}

DgksResult three_term_reorthogonalize(VectorList<double> basis, std::span<double> w, double alpha,
                                      const double* q, double beta, const double* p) noexcept {
  return three_term_dgks<double>(basis, w, alpha, q, beta, p);
}

DgksResult three_term_reorthogonalize(VectorList<Complex> basis, std::span<Complex> w, double alpha,
                                      const Complex* q, double beta, const Complex* p) noexcept {
  return three_term_dgks<Complex>(basis, w, alpha, q, beta, p);
}

double residual_norm(std::span<const double> y, std::span<const double> ay, double lambda) noexcept {
  return residual(y, ay, lambda);
}

double residual_norm(std::span<const Complex> y, std::span<const Complex> ay, double lambda) noexcept {
  return residual(y, ay, lambda);
}

// A single pass without the drop test, so a w lying almost along the basis is not cleaned a second
// time. The first coefficient takes a sweep of its own here, as no norm is measured beforehand.
// coefficients needs one entry per basis vector.
double modified_gram_schmidt(VectorList<Complex> basis, std::span<Complex> w,
                             std::span<Complex> coefficients) noexcept {
  return mgs_pass<Complex>({{}, basis}, w, nullptr, coefficients.data(), 0, true);
}

namespace testing {

// Reports the calling thread's count only. The counter is not reset, so a cost is the difference
// of two readings. A dgks call on 3 basis vectors and a w, each of length 100, adds 400: one sweep
// for norm and first coefficient, two updates with an inner product, and one with the norm. A
// second pass adds another 400.
std::uint64_t dependent_sum_elements() noexcept { return chained_elements; }

}  // namespace testing
}  // namespace talvo::solve
