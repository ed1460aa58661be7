#include "operator/term_symmetry.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numeric>
#include <optional>
#include <utility>

#include "error/talvo_error.hpp"

namespace talvo {

namespace {

// Products, and site factors over all of them, the canonical form of one
// sum may hold (about 48 MB and 32 MB).
constexpr std::size_t kMaxProducts = std::size_t{1} << 20;
constexpr std::size_t kMaxFactors = std::size_t{1} << 22;
// Marks the identity factor of a site in an expansion.
constexpr std::uint32_t kIdentity = 0xffffffffu;
// The unit roundoff of doubles.
constexpr double kUnitRoundoff = std::numeric_limits<double>::epsilon() / 2;

// The rounding bound of a value computed in `steps` dependent operations
// from terms whose magnitudes add up to `magnitude`: gamma_steps, doubled
// for complex arithmetic.
double rounding_bound(double steps, double magnitude) {
  const double gamma = steps * kUnitRoundoff / (1.0 - steps * kUnitRoundoff);
  return 2.0 * gamma * magnitude;
}

// Three-way order of canonical keys: shorter first, then word by word.
int compare_keys(std::span<const std::uint64_t> a, std::span<const std::uint64_t> b) {
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
  return 0;
}

// One factor ready for canonical ordering: its site, fermion group, parity
// and matrix.
struct Placed {
  std::uint64_t site;
  std::int32_t group;
  bool odd;
  std::uint32_t dimension;
  const Complex* matrix;
};

// A sum of canonical products: each product's key is its list of
// (site << 32 | unit) words in ascending site order, stored in `words`.
// Each product carries the magnitudes summed and multiplied into it and the
// length of the longest chain of roundings behind it.
class CanonicalSum {
 public:
  struct Product {
    std::size_t offset;
    std::uint32_t length;
    std::uint32_t steps;
    Complex value;
    double magnitude;
  };

  // Refuses, before anything is added, `count` more products that the
  // bound cannot take.
  void require_room(std::size_t count) const {
    if (count > kMaxProducts - std::min(kMaxProducts, products_.size())) refuse();
  }
  void add(std::span<const std::uint64_t> key, Complex value, double magnitude, std::uint32_t steps) {
    if (products_.size() >= kMaxProducts || words_.size() + key.size() > kMaxFactors) refuse();
    products_.push_back(
        Product{words_.size(), static_cast<std::uint32_t>(key.size()), steps, value, magnitude});
    words_.insert(words_.end(), key.begin(), key.end());
  }

  // Sorts by key and sums equal keys.
  void finish() {
    std::vector<std::size_t> order(products_.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::sort(order.begin(), order.end(),
              [&](std::size_t a, std::size_t b) { return less(products_[a], products_[b]); });
    std::vector<Product> merged;
    merged.reserve(products_.size());
    for (std::size_t k : order) {
      const Product& p = products_[k];
      if (!merged.empty() && !less(merged.back(), p)) {
        Product& q = merged.back();
        q.value += p.value;
        q.magnitude += p.magnitude;
        q.steps = std::max(q.steps, p.steps) + 1;
      } else {
        merged.push_back(p);
      }
    }
    products_ = std::move(merged);
  }

  [[noreturn]] static void refuse() {
    throw TalvoError::unsupported_backend(
        "the symmetry-compatibility check would expand the terms into more than 1048576 products of site "
        "operators; build with \"symmetry_compatibility\": false");
  }

  void clear() {
    products_.clear();
    words_.clear();
  }

  const std::vector<Product>& products() const noexcept { return products_; }
  std::span<const std::uint64_t> key(const Product& p) const noexcept {
    return std::span<const std::uint64_t>(words_).subspan(p.offset, p.length);
  }

 private:
  bool less(const Product& a, const Product& b) const { return compare_keys(key(a), key(b)) < 0; }

  std::vector<Product> products_;
  std::vector<std::uint64_t> words_;
};

// One site's matrix in the canonical basis: (unit, value, magnitude).
struct SiteOption {
  std::uint32_t unit;
  Complex value;
  double magnitude;
};

// Scratch buffers of one expansion, reused from coupling to coupling.
struct ExpansionScratch {
  std::vector<std::size_t> order;
  std::vector<std::vector<Complex>> site_matrices;
  // Entry magnitudes of the site matrices as computed (sums of products of
  // the letters' magnitudes).
  std::vector<std::vector<double>> site_magnitudes;
  std::vector<std::uint32_t> site_steps;
  std::vector<Complex> product;
  std::vector<double> product_magnitude;
  std::vector<std::uint64_t> sites;
  std::vector<std::uint32_t> dimensions;
  std::vector<std::vector<SiteOption>> options;
  std::vector<std::size_t> choice;
  std::vector<std::uint64_t> key;
};

// Adds coefficient × (the ordered product of `factors`) to `out` in
// canonical form.
// Kept out of line: inlined into number_forms, its one-factor calls make
// GCC 12 warn of a scratch resize it cannot bound.
[[gnu::noinline]] void expand(std::span<const Placed> factors, Complex coefficient, CanonicalSum& out,
                              ExpansionScratch& s) {
  const std::size_t k = factors.size();
  // Fermionic reordering sign of the stable sort by site.
  bool negative = false;
  for (std::size_t p = 0; p < k; ++p) {
    if (!factors[p].odd || factors[p].group < 0) continue;
    for (std::size_t q = p + 1; q < k; ++q)
      if (factors[q].odd && factors[q].group == factors[p].group && factors[p].site > factors[q].site)
        negative = !negative;
  }
  if (negative) coefficient = -coefficient;
  s.order.resize(k);
  std::iota(s.order.begin(), s.order.end(), std::size_t{0});
  std::stable_sort(s.order.begin(), s.order.end(),
                   [&](std::size_t a, std::size_t b) { return factors[a].site < factors[b].site; });

  // Merge the factors of one site into one matrix, leftmost first. A
  // letter's entries count as rounded once.
  std::size_t runs = 0;
  s.sites.clear();
  s.dimensions.clear();
  s.site_steps.clear();
  for (std::size_t i = 0; i < k;) {
    const Placed& first = factors[s.order[i]];
    const std::uint32_t d = first.dimension;
    const std::size_t entries = static_cast<std::size_t>(d) * d;
    if (s.site_matrices.size() <= runs) {
      s.site_matrices.emplace_back();
      s.site_magnitudes.emplace_back();
    }
    std::vector<Complex>& m = s.site_matrices[runs];
    std::vector<double>& mag = s.site_magnitudes[runs];
    m.assign(first.matrix, first.matrix + entries);
    mag.resize(entries);
    for (std::size_t e = 0; e < entries; ++e) mag[e] = std::abs(m[e]);
    std::uint32_t steps = 1;
    std::size_t j = i + 1;
    for (; j < k && factors[s.order[j]].site == first.site; ++j) {
      const Complex* right = factors[s.order[j]].matrix;
      s.product.assign(entries, Complex(0.0, 0.0));
      s.product_magnitude.assign(entries, 0.0);
      for (std::uint32_t a = 0; a < d; ++a)
        for (std::uint32_t c = 0; c < d; ++c) {
          const Complex left = m[a * d + c];
          const double left_magnitude = mag[a * d + c];
          if (left_magnitude == 0.0) continue;
          for (std::uint32_t b = 0; b < d; ++b) {
            s.product[a * d + b] += left * right[c * d + b];
            s.product_magnitude[a * d + b] += left_magnitude * std::abs(right[c * d + b]);
          }
        }
      m.swap(s.product);
      mag.swap(s.product_magnitude);
      steps += d + 2;
    }
    s.sites.push_back(first.site);
    s.dimensions.push_back(d);
    s.site_steps.push_back(steps);
    ++runs;
    i = j;
  }

  // Options per site: the site matrix in the canonical basis of its
  // dimension (identity factors marked kIdentity).
  if (s.options.size() < runs) s.options.resize(runs);
  std::uint32_t deepest = 0;
  for (std::size_t r = 0; r < runs; ++r) {
    const std::vector<Complex>& m = s.site_matrices[r];
    const std::vector<double>& mag = s.site_magnitudes[r];
    const std::uint32_t d = s.dimensions[r];
    deepest = std::max(deepest, s.site_steps[r]);
    auto& options = s.options[r];
    options.clear();
    auto option = [&](std::uint32_t unit, Complex v, double magnitude) {
      if (v != Complex(0.0, 0.0)) options.push_back({unit, v, magnitude});
    };
    if (d == 2) {
      // Pauli matrices: a product of x letters stays one product.
      const double diagonal = 0.5 * (mag[0] + mag[3]);
      const double off = 0.5 * (mag[1] + mag[2]);
      option(kIdentity, 0.5 * (m[0] + m[3]), diagonal);
      option(1, 0.5 * (m[1] + m[2]), off);
      option(2, Complex(0.0, 0.5) * (m[1] - m[2]), off);
      option(3, 0.5 * (m[0] - m[3]), diagonal);
    } else {
      // c I + R with c the last diagonal entry, R in matrix units.
      const std::size_t last = static_cast<std::size_t>(d - 1) * d + (d - 1);
      const Complex c = m[last];
      option(kIdentity, c, mag[last]);
      for (std::uint32_t a = 0; a < d; ++a)
        for (std::uint32_t b = 0; b < d; ++b)
          if (a != d - 1 || b != d - 1) {
            const std::size_t e = static_cast<std::size_t>(a) * d + b;
            if (a == b)
              option(a * d + b, m[e] - c, mag[e] + mag[last]);
            else
              option(a * d + b, m[e], mag[e]);
          }
    }
    if (options.empty()) return;  // the product vanishes
  }
  // Site matrix, option, then one complex product per site and the
  // coefficient.
  const std::uint32_t steps = deepest + 1 + 2 * static_cast<std::uint32_t>(runs + 1);

  std::size_t count = 1;
  for (std::size_t r = 0; r < runs; ++r)
    if (__builtin_mul_overflow(count, s.options[r].size(), &count)) count = SIZE_MAX;
  out.require_room(count);

  // Every choice of one option per site.
  s.choice.assign(runs, 0);
  const double coefficient_magnitude = std::abs(coefficient);
  for (;;) {
    Complex value = coefficient;
    double magnitude = coefficient_magnitude;
    s.key.clear();
    for (std::size_t r = 0; r < runs; ++r) {
      const SiteOption& o = s.options[r][s.choice[r]];
      value *= o.value;
      magnitude *= o.magnitude;
      if (o.unit != kIdentity) s.key.push_back((s.sites[r] << 32) | o.unit);
    }
    if (value != Complex(0.0, 0.0)) out.add(s.key, value, magnitude, steps);
    std::size_t r = 0;
    for (; r < runs; ++r) {
      if (++s.choice[r] < s.options[r].size()) break;
      s.choice[r] = 0;
    }
    if (r == runs) break;
  }
}

// The difference of two canonical sums on one key, with the rounding bound
// of both sides.
struct Difference {
  std::span<const std::uint64_t> key;
  Complex value;
  double bound;
};

// Visits original - image key by key, over the keys of either, until
// `visit` answers false; answers whether every visit answered true.
template <typename Visit>
bool for_each_difference(const CanonicalSum& a, const CanonicalSum& b, Visit&& visit) {
  const auto& pa = a.products();
  const auto& pb = b.products();
  std::size_t i = 0;
  std::size_t j = 0;
  while (i < pa.size() || j < pb.size()) {
    const int order = i == pa.size() ? 1 : j == pb.size() ? -1 : compare_keys(a.key(pa[i]), b.key(pb[j]));
    Difference d;
    if (order < 0) {
      d = {a.key(pa[i]), pa[i].value, rounding_bound(pa[i].steps, pa[i].magnitude)};
      ++i;
    } else if (order > 0) {
      d = {b.key(pb[j]), -pb[j].value, rounding_bound(pb[j].steps, pb[j].magnitude)};
      ++j;
    } else {
      d = {a.key(pa[i]), pa[i].value - pb[j].value,
           rounding_bound(pa[i].steps + pb[j].steps + 1, pa[i].magnitude + pb[j].magnitude)};
      ++i;
      ++j;
    }
    if (!visit(d)) return false;
  }
  return true;
}

// The uniform number operators of the species the basis fixes, in
// canonical form, with the combinations of their values the basis holds.
struct NumberForms {
  std::vector<CanonicalSum> forms;
  const std::vector<std::vector<std::uint64_t>>* sectors = nullptr;
};

// Absent when the lattice fixes no number the check can use.
std::optional<NumberForms> number_forms(const TermLattice& lattice) {
  const std::size_t sites = lattice.dimensions.size();
  if (lattice.species.empty() || lattice.sectors.empty()) return std::nullopt;
  for (const std::vector<std::uint64_t>& sector : lattice.sectors)
    if (sector.size() != lattice.species.size()) return std::nullopt;
  NumberForms out;
  out.sectors = &lattice.sectors;
  ExpansionScratch scratch;
  std::vector<Complex> diagonal;
  for (const TermSpecies& species : lattice.species) {
    CanonicalSum form;
    const std::size_t d = species.counts.size();
    diagonal.assign(d * d, Complex(0.0, 0.0));
    for (std::size_t a = 0; a < d; ++a) diagonal[a * d + a] = static_cast<double>(species.counts[a]);
    for (const std::uint64_t site : species.sites) {
      if (site >= sites || lattice.dimensions[site] != d) return std::nullopt;
      const Placed factor{site, -1, false, static_cast<std::uint32_t>(d), diagonal.data()};
      expand(std::span<const Placed>(&factor, 1), Complex(1.0, 0.0), form, scratch);
    }
    form.finish();
    out.forms.push_back(std::move(form));
  }
  return out;
}

// Whether the difference of a sum and its image is a combination of the
// identity and the number operators that vanishes on every combination of
// numbers held, within the rounding bounds. The combination is fitted by
// least squares on the keys of each number operator; what the fit leaves
// on any key, and its value on each combination held, must lie within the
// bounds the fit inherits.
bool vanishes_on_sectors(std::span<const Difference> diffs, const NumberForms& numbers) {
  struct Entry {
    std::span<const std::uint64_t> key;
    Complex value;
    double bound;
    std::int32_t species;  // -1: the difference
  };
  const std::size_t count = numbers.forms.size();
  Complex identity_value(0.0, 0.0);
  double identity_bound = 0.0;
  std::vector<Complex> number_identity(count, Complex(0.0, 0.0));
  std::vector<Entry> entries;
  for (const Difference& d : diffs) {
    if (d.key.empty()) {
      identity_value = d.value;
      identity_bound = d.bound;
    } else {
      entries.push_back({d.key, d.value, d.bound, -1});
    }
  }
  for (std::size_t s = 0; s < count; ++s) {
    const CanonicalSum& form = numbers.forms[s];
    for (const CanonicalSum::Product& p : form.products()) {
      if (p.length == 0)
        number_identity[s] = p.value;
      else
        entries.push_back({form.key(p), p.value, 0.0, static_cast<std::int32_t>(s)});
    }
  }
  std::sort(entries.begin(), entries.end(),
            [](const Entry& a, const Entry& b) { return compare_keys(a.key, b.key) < 0; });

  // Runs of one key: at most one entry of the difference and one of each
  // number operator.
  auto for_each_run = [&](auto&& visit) {
    for (std::size_t i = 0; i < entries.size();) {
      std::size_t j = i + 1;
      while (j < entries.size() && compare_keys(entries[i].key, entries[j].key) == 0) ++j;
      Complex value(0.0, 0.0);
      double bound = 0.0;
      for (std::size_t k = i; k < j; ++k)
        if (entries[k].species < 0) {
          value = entries[k].value;
          bound = entries[k].bound;
        }
      if (!visit(std::span<const Entry>(entries).subspan(i, j - i), value, bound)) return false;
      i = j;
    }
    return true;
  };

  std::vector<Complex> numerator(count, Complex(0.0, 0.0));
  std::vector<double> denominator(count, 0.0);
  std::vector<double> inherited(count, 0.0);
  std::vector<double> magnitude(count, 0.0);
  std::vector<double> terms(count, 0.0);
  for_each_run([&](std::span<const Entry> run, Complex value, double bound) {
    for (const Entry& e : run) {
      if (e.species < 0) continue;
      const auto s = static_cast<std::size_t>(e.species);
      numerator[s] += std::conj(e.value) * value;
      denominator[s] += std::norm(e.value);
      inherited[s] += std::abs(e.value) * bound;
      magnitude[s] += std::abs(e.value) * std::abs(value);
      terms[s] += 1.0;
    }
    return true;
  });
  std::vector<Complex> multiple(count, Complex(0.0, 0.0));
  std::vector<double> uncertainty(count, 0.0);
  for (std::size_t s = 0; s < count; ++s) {
    if (denominator[s] == 0.0) continue;
    multiple[s] = numerator[s] / denominator[s];
    uncertainty[s] = (inherited[s] + rounding_bound(terms[s] + 2.0, magnitude[s])) / denominator[s];
  }

  const bool fitted = for_each_run([&](std::span<const Entry> run, Complex value, double bound) {
    Complex residual = value;
    double size = std::abs(value);
    for (const Entry& e : run) {
      if (e.species < 0) continue;
      const auto s = static_cast<std::size_t>(e.species);
      residual -= multiple[s] * e.value;
      bound += std::abs(e.value) * uncertainty[s];
      size += std::abs(multiple[s]) * std::abs(e.value);
    }
    return std::abs(residual) <= bound + rounding_bound(static_cast<double>(run.size()) + 2.0, size);
  });
  if (!fitted) return false;

  for (const std::vector<std::uint64_t>& sector : *numbers.sectors) {
    Complex value = identity_value;
    double bound = identity_bound;
    double size = std::abs(identity_value);
    for (std::size_t s = 0; s < count; ++s) {
      const Complex shift = static_cast<double>(sector[s]) - number_identity[s];
      value += multiple[s] * shift;
      bound += std::abs(shift) * uncertainty[s];
      size += std::abs(multiple[s]) * std::abs(shift);
    }
    if (std::abs(value) > bound + rounding_bound(2.0 * static_cast<double>(count) + 2.0, size)) return false;
  }
  return true;
}

// Whether the sum and its image agree on the particle numbers held.
bool agree(const CanonicalSum& original, const CanonicalSum& image, const TermLattice& lattice,
           std::optional<NumberForms>& numbers, bool& numbers_made, std::vector<Difference>& diffs) {
  if (for_each_difference(original, image, [](const Difference& d) { return std::abs(d.value) <= d.bound; }))
    return true;
  diffs.clear();
  for_each_difference(original, image, [&](const Difference& d) {
    diffs.push_back(d);
    return true;
  });
  if (!numbers_made) {
    numbers = number_forms(lattice);
    numbers_made = true;
  }
  return numbers && vanishes_on_sectors(diffs, *numbers);
}

bool is_identity(const std::vector<std::uint64_t>& map) {
  for (std::size_t a = 0; a < map.size(); ++a)
    if (map[a] != a) return false;
  return true;
}

}  // namespace

const LocalLetterMatrix* LetterTable::find(char32_t letter) {
  auto it = matrices_.find(letter);
  if (it != matrices_.end()) return it->second.get();
  std::optional<LocalLetterMatrix> probed = probe_(letter);
  std::unique_ptr<LocalLetterMatrix> held =
      probed ? std::make_unique<LocalLetterMatrix>(std::move(*probed)) : nullptr;
  return matrices_.emplace(letter, std::move(held)).first->second.get();
}

namespace {

// The couplings of a sum as the check reads them: each coupling's factors
// (a range of `factors`) and coefficient.
struct ReadCoupling {
  std::size_t first;
  std::size_t count;
  Complex coefficient;
};

// Reads every coupling once; false when the check cannot read one (it then
// gives no verdict on the sum).
bool read_couplings(const TermLattice& lattice, std::span<const OperatorSpec> terms,
                    std::vector<TermFactor>& factors, std::vector<ReadCoupling>& couplings) {
  const std::size_t sites = lattice.dimensions.size();
  for (const OperatorSpec& term : terms) {
    for (const Coupling& coupling : term.couplings()) {
      const std::size_t first = factors.size();
      const LetterSequence& letters = term.symbols();
      const SpeciesSplits& splits = term.product().splits();
      if (!lattice.read(std::span<const char32_t>(letters.data(), letters.size()),
                        std::span<const std::uint64_t>(splits.data(), splits.size()), coupling.sites,
                        factors))
        return false;
      for (std::size_t f = first; f < factors.size(); ++f) {
        if (factors[f].site >= sites || factors[f].matrix == nullptr ||
            factors[f].matrix->dimension != lattice.dimensions[factors[f].site])
          return false;
      }
      // A coefficient that is not finite is the build's to report.
      if (!std::isfinite(coupling.coefficient.real()) || !std::isfinite(coupling.coefficient.imag()))
        return false;
      couplings.push_back({first, factors.size() - first, coupling.coefficient});
    }
  }
  return true;
}

// The canonical form of the sum of the read couplings.
CanonicalSum canonical_sum(const TermLattice& lattice, std::span<const TermFactor> factors,
                           std::span<const ReadCoupling> couplings, ExpansionScratch& scratch) {
  std::vector<Placed> placed;
  CanonicalSum sum;
  for (const ReadCoupling& c : couplings) {
    placed.clear();
    for (std::size_t f = c.first; f < c.first + c.count; ++f) {
      const TermFactor& t = factors[f];
      placed.push_back(Placed{t.site, lattice.fermion_groups[t.site], t.matrix->odd, t.matrix->dimension,
                              t.matrix->entries.data()});
    }
    expand(placed, c.coefficient, sum, scratch);
  }
  sum.finish();
  return sum;
}

// The first symmetry whose image of the sum is not carried_factors[i]
// times it (all 1 when `carried_factors` is empty); symmetries.size() when
// none; absent without a verdict.
std::optional<std::size_t> first_breaking(const TermLattice& lattice, std::span<const OperatorSpec> terms,
                                          std::span<const TermSymmetry> symmetries,
                                          std::span<const Complex> carried_factors) {
  if (symmetries.empty()) return std::size_t{0};
  const std::size_t sites = lattice.dimensions.size();

  std::vector<TermFactor> factors;
  std::vector<ReadCoupling> couplings;
  if (!read_couplings(lattice, terms, factors, couplings)) return std::nullopt;
  for (const TermSymmetry& symmetry : symmetries) {
    if (symmetry.destinations.size() != sites) return std::nullopt;
    if (!symmetry.local_maps.empty() && symmetry.local_maps.size() != sites) return std::nullopt;
  }

  ExpansionScratch scratch;
  std::vector<Placed> placed;
  const CanonicalSum original = canonical_sum(lattice, factors, couplings, scratch);

  CanonicalSum image;
  std::optional<NumberForms> numbers;
  bool numbers_made = false;
  std::vector<Difference> diffs;
  std::vector<std::vector<Complex>> mapped_matrices;
  std::vector<std::uint64_t> relabelled_below(sites);
  for (std::size_t at = 0; at < symmetries.size(); ++at) {
    const TermSymmetry& symmetry = symmetries[at];
    // The image is divided by the factor it should carry.
    const Complex carried =
        at < carried_factors.size() ? std::conj(carried_factors[at]) : Complex(1.0, 0.0);
    // Sites whose value is relabelled, counted below each destination within
    // its fermion group.
    std::vector<bool> relabelled(sites, false);
    for (std::size_t i = 0; i < sites && !symmetry.local_maps.empty(); ++i)
      relabelled[symmetry.destinations[i]] = !is_identity(symmetry.local_maps[i]);
    std::unordered_map<std::int32_t, std::uint64_t> seen;
    for (std::size_t j = 0; j < sites; ++j) {
      const std::int32_t group = lattice.fermion_groups[j];
      relabelled_below[j] = group < 0 ? 0 : seen[group];
      if (group >= 0 && relabelled[j]) ++seen[group];
    }

    image.clear();
    for (const ReadCoupling& c : couplings) {
      placed.clear();
      if (mapped_matrices.size() < c.count) mapped_matrices.resize(c.count);
      Complex coefficient = c.coefficient * carried;
      for (std::size_t f = 0; f < c.count; ++f) {
        const TermFactor& t = factors[c.first + f];
        const LocalLetterMatrix& m = *t.matrix;
        const std::uint64_t destination = symmetry.destinations[t.site];
        if (destination >= sites || lattice.dimensions[destination] != m.dimension) return std::nullopt;
        const Complex* entries = m.entries.data();
        if (!symmetry.local_maps.empty() && !is_identity(symmetry.local_maps[t.site])) {
          const std::vector<std::uint64_t>& map = symmetry.local_maps[t.site];
          if (map.size() != m.dimension) return std::nullopt;
          std::vector<Complex>& out = mapped_matrices[f];
          out.assign(m.entries.size(), Complex(0.0, 0.0));
          const std::uint32_t d = m.dimension;
          for (std::uint32_t a = 0; a < d; ++a)
            for (std::uint32_t b = 0; b < d; ++b) out[map[a] * d + map[b]] = m.entries[a * d + b];
          entries = out.data();
        }
        const std::int32_t group = lattice.fermion_groups[destination];
        if (m.odd && group >= 0 && relabelled_below[destination] % 2 == 1) coefficient = -coefficient;
        placed.push_back(Placed{destination, group, m.odd, m.dimension, entries});
      }
      expand(placed, coefficient, image, scratch);
    }
    image.finish();
    if (!agree(original, image, lattice, numbers, numbers_made, diffs)) return at;
  }
  return symmetries.size();
}

// Whether the sum agrees with its adjoint on the particle numbers held;
// absent without a verdict.
std::optional<bool> adjoint_agrees(const TermLattice& lattice, std::span<const OperatorSpec> terms) {
  std::vector<TermFactor> factors;
  std::vector<ReadCoupling> couplings;
  if (!read_couplings(lattice, terms, factors, couplings)) return std::nullopt;
  ExpansionScratch scratch;
  const CanonicalSum original = canonical_sum(lattice, factors, couplings, scratch);
  // The adjoint: each coupling's factors in reverse order, each the
  // conjugate transpose of its letter, and the coefficient conjugated (the
  // expansion supplies the fermionic signs of the new order).
  std::vector<LocalLetterMatrix> adjoints;
  adjoints.reserve(factors.size());
  std::vector<TermFactor> reversed;
  reversed.reserve(factors.size());
  std::vector<ReadCoupling> conjugated;
  conjugated.reserve(couplings.size());
  for (const ReadCoupling& c : couplings) {
    const std::size_t first = reversed.size();
    for (std::size_t f = c.first + c.count; f-- > c.first;) {
      const LocalLetterMatrix& m = *factors[f].matrix;
      LocalLetterMatrix adjoint{m.dimension, m.odd, std::vector<Complex>(m.entries.size())};
      const std::uint32_t d = m.dimension;
      for (std::uint32_t a = 0; a < d; ++a)
        for (std::uint32_t b = 0; b < d; ++b) adjoint.entries[b * d + a] = std::conj(m.entries[a * d + b]);
      adjoints.push_back(std::move(adjoint));
      reversed.push_back(TermFactor{factors[f].site, &adjoints.back()});
    }
    conjugated.push_back({first, c.count, std::conj(c.coefficient)});
  }
  const CanonicalSum image = canonical_sum(lattice, reversed, conjugated, scratch);
  std::optional<NumberForms> numbers;
  bool numbers_made = false;
  std::vector<Difference> diffs;
  return agree(original, image, lattice, numbers, numbers_made, diffs);
}

}  // namespace

void require_commuting_terms(const TermLattice& lattice, std::span<const OperatorSpec> terms,
                             std::span<const TermSymmetry> symmetries) {
  const std::optional<std::size_t> broken = first_breaking(lattice, terms, symmetries, {});
  if (broken && *broken < symmetries.size()) {
    const TermSymmetry& symmetry = symmetries[*broken];
    throw TalvoError::incompatible_symmetry("the terms do not commute with " + symmetry.name +
                                            (symmetry.remedy.empty() ? "" : "; " + symmetry.remedy));
  }
}

std::optional<bool> terms_are_hermitian(const TermLattice& lattice, std::span<const OperatorSpec> terms) {
  try {
    return adjoint_agrees(lattice, terms);
  } catch (const TalvoError& error) {
    // Too large a canonical form gives no verdict here.
    if (error.kind() != ErrorKind::UnsupportedBackend) throw;
    return std::nullopt;
  }
}

std::optional<std::size_t> first_symmetry_not_carrying(const TermLattice& lattice,
                                                       std::span<const OperatorSpec> terms,
                                                       std::span<const TermSymmetry> symmetries,
                                                       std::span<const Complex> factors) {
  return first_breaking(lattice, terms, symmetries, factors);
}

}  // namespace talvo
