#include "operator/term_symmetry.hpp"

#include <algorithm>
#include <cstdint>
#include <cmath>
#include <numeric>
#include <optional>
#include <utility>

#include "error/talvo_error.hpp"

namespace talvo {

namespace {

// A coefficient of the canonical form differs between the sum and its image
// when the difference exceeds this share of the magnitudes summed into it.
constexpr double kRelativeTolerance = 1e-12;
// Products, and site factors over all of them, the canonical form of one
// sum may hold (about 40 MB and 32 MB).
constexpr std::size_t kMaxProducts = std::size_t{1} << 20;
constexpr std::size_t kMaxFactors = std::size_t{1} << 22;
// Marks the identity factor of a site in an expansion.
constexpr std::uint32_t kIdentity = 0xffffffffu;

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
class CanonicalSum {
 public:
  struct Product {
    std::size_t offset;
    std::uint32_t length;
    Complex value;
    double scale;
  };

  // Refuses, before anything is added, `count` more products that the
  // bound cannot take.
  void require_room(std::size_t count) const {
    if (count > kMaxProducts - std::min(kMaxProducts, products_.size())) refuse();
  }
  void add(std::span<const std::uint64_t> key, Complex value) {
    if (products_.size() >= kMaxProducts || words_.size() + key.size() > kMaxFactors) refuse();
    products_.push_back(Product{words_.size(), static_cast<std::uint32_t>(key.size()), value, std::abs(value)});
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
        merged.back().value += p.value;
        merged.back().scale += p.scale;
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
  // Three-way order of keys of two sums.
  static int compare(const CanonicalSum& a, const Product& pa, const CanonicalSum& b, const Product& pb) {
    const auto ka = a.key(pa);
    const auto kb = b.key(pb);
    if (ka.size() != kb.size()) return ka.size() < kb.size() ? -1 : 1;
    for (std::size_t i = 0; i < ka.size(); ++i)
      if (ka[i] != kb[i]) return ka[i] < kb[i] ? -1 : 1;
    return 0;
  }

 private:
  bool less(const Product& a, const Product& b) const { return compare(*this, a, *this, b) < 0; }

  std::vector<Product> products_;
  std::vector<std::uint64_t> words_;
};

// Scratch buffers of one expansion, reused from coupling to coupling.
struct ExpansionScratch {
  std::vector<std::size_t> order;
  std::vector<std::vector<Complex>> site_matrices;
  std::vector<std::uint64_t> sites;
  std::vector<std::uint32_t> dimensions;
  // Per merged site: options (unit, value), the identity as kIdentity.
  std::vector<std::vector<std::pair<std::uint32_t, Complex>>> options;
  std::vector<std::size_t> choice;
  std::vector<std::uint64_t> key;
};

// Adds coefficient × (the ordered product of `factors`) to `out` in
// canonical form.
void expand(std::span<const Placed> factors, Complex coefficient, CanonicalSum& out, ExpansionScratch& s) {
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

  // Merge the factors of one site into one matrix, leftmost first.
  std::size_t runs = 0;
  s.sites.clear();
  s.dimensions.clear();
  for (std::size_t i = 0; i < k;) {
    const Placed& first = factors[s.order[i]];
    const std::uint32_t d = first.dimension;
    if (s.site_matrices.size() <= runs) s.site_matrices.emplace_back();
    std::vector<Complex>& m = s.site_matrices[runs];
    m.assign(first.matrix, first.matrix + static_cast<std::size_t>(d) * d);
    std::size_t j = i + 1;
    for (; j < k && factors[s.order[j]].site == first.site; ++j) {
      const Complex* right = factors[s.order[j]].matrix;
      std::vector<Complex> product(static_cast<std::size_t>(d) * d);
      for (std::uint32_t a = 0; a < d; ++a)
        for (std::uint32_t c = 0; c < d; ++c) {
          const Complex left = m[a * d + c];
          if (left == Complex(0.0, 0.0)) continue;
          for (std::uint32_t b = 0; b < d; ++b) product[a * d + b] += left * right[c * d + b];
        }
      m = std::move(product);
    }
    s.sites.push_back(first.site);
    s.dimensions.push_back(d);
    ++runs;
    i = j;
  }

  // Options per site: the site matrix in the canonical basis of its
  // dimension (identity factors marked kIdentity).
  if (s.options.size() < runs) s.options.resize(runs);
  for (std::size_t r = 0; r < runs; ++r) {
    const std::vector<Complex>& m = s.site_matrices[r];
    const std::uint32_t d = s.dimensions[r];
    auto& options = s.options[r];
    options.clear();
    auto option = [&](std::uint32_t unit, Complex v) {
      if (v != Complex(0.0, 0.0)) options.push_back({unit, v});
    };
    if (d == 2) {
      // Pauli matrices: a product of x letters stays one product.
      option(kIdentity, 0.5 * (m[0] + m[3]));
      option(1, 0.5 * (m[1] + m[2]));
      option(2, Complex(0.0, 0.5) * (m[1] - m[2]));
      option(3, 0.5 * (m[0] - m[3]));
    } else {
      // c I + R with c the last diagonal entry, R in matrix units.
      const Complex c = m[static_cast<std::size_t>(d - 1) * d + (d - 1)];
      option(kIdentity, c);
      for (std::uint32_t a = 0; a < d; ++a)
        for (std::uint32_t b = 0; b < d; ++b)
          if (a != d - 1 || b != d - 1) option(a * d + b, a == b ? m[a * d + b] - c : m[a * d + b]);
    }
    if (options.empty()) return;  // the product vanishes
  }

  std::size_t count = 1;
  for (std::size_t r = 0; r < runs; ++r)
    if (__builtin_mul_overflow(count, s.options[r].size(), &count)) count = SIZE_MAX;
  out.require_room(count);

  // Every choice of one option per site.
  s.choice.assign(runs, 0);
  for (;;) {
    Complex value = coefficient;
    s.key.clear();
    for (std::size_t r = 0; r < runs; ++r) {
      const auto& [unit, v] = s.options[r][s.choice[r]];
      value *= v;
      if (unit != kIdentity) s.key.push_back((s.sites[r] << 32) | unit);
    }
    if (value != Complex(0.0, 0.0)) out.add(s.key, value);
    std::size_t r = 0;
    for (; r < runs; ++r) {
      if (++s.choice[r] < s.options[r].size()) break;
      s.choice[r] = 0;
    }
    if (r == runs) break;
  }
}

// Whether the two canonical sums agree within the tolerance.
bool same_sums(const CanonicalSum& a, const CanonicalSum& b) {
  const auto& pa = a.products();
  const auto& pb = b.products();
  std::size_t i = 0;
  std::size_t j = 0;
  auto differs = [](Complex difference, double scale) {
    return std::abs(difference) > kRelativeTolerance * scale;
  };
  while (i < pa.size() || j < pb.size()) {
    const int order = i == pa.size()   ? 1
                      : j == pb.size() ? -1
                                       : CanonicalSum::compare(a, pa[i], b, pb[j]);
    if (order < 0) {
      if (differs(pa[i].value, pa[i].scale)) return false;
      ++i;
    } else if (order > 0) {
      if (differs(pb[j].value, pb[j].scale)) return false;
      ++j;
    } else {
      if (differs(pb[j].value - pa[i].value, pa[i].scale + pb[j].scale)) return false;
      ++i;
      ++j;
    }
  }
  return true;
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

void require_commuting_terms(const TermLattice& lattice, std::span<const OperatorSpec> terms,
                             std::span<const TermSymmetry> symmetries) {
  if (symmetries.empty()) return;
  const std::size_t sites = lattice.dimensions.size();

  // Every coupling read once; the check gives no verdict on what it cannot
  // read.
  struct ReadCoupling {
    std::size_t first;
    std::size_t count;
    Complex coefficient;
  };
  std::vector<TermFactor> factors;
  std::vector<ReadCoupling> couplings;
  for (const OperatorSpec& term : terms) {
    for (const Coupling& coupling : term.couplings()) {
      const std::size_t first = factors.size();
      const LetterSequence& letters = term.symbols();
      const SpeciesSplits& splits = term.product().splits();
      if (!lattice.read(std::span<const char32_t>(letters.data(), letters.size()),
                        std::span<const std::uint64_t>(splits.data(), splits.size()), coupling.sites, factors))
        return;
      for (std::size_t f = first; f < factors.size(); ++f) {
        if (factors[f].site >= sites || factors[f].matrix == nullptr ||
            factors[f].matrix->dimension != lattice.dimensions[factors[f].site])
          return;
      }
      couplings.push_back({first, factors.size() - first, coupling.coefficient});
    }
  }
  for (const TermSymmetry& symmetry : symmetries) {
    if (symmetry.destinations.size() != sites) return;
    if (!symmetry.local_maps.empty() && symmetry.local_maps.size() != sites) return;
  }

  ExpansionScratch scratch;
  std::vector<Placed> placed;
  CanonicalSum original;
  for (const ReadCoupling& c : couplings) {
    placed.clear();
    for (std::size_t f = c.first; f < c.first + c.count; ++f) {
      const TermFactor& t = factors[f];
      placed.push_back(Placed{t.site, lattice.fermion_groups[t.site], t.matrix->odd, t.matrix->dimension,
                              t.matrix->entries.data()});
    }
    expand(placed, c.coefficient, original, scratch);
  }
  original.finish();

  CanonicalSum image;
  std::vector<std::vector<Complex>> mapped_matrices;
  std::vector<std::uint64_t> relabelled_below(sites);
  for (const TermSymmetry& symmetry : symmetries) {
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
      Complex coefficient = c.coefficient;
      for (std::size_t f = 0; f < c.count; ++f) {
        const TermFactor& t = factors[c.first + f];
        const LocalLetterMatrix& m = *t.matrix;
        const std::uint64_t destination = symmetry.destinations[t.site];
        if (destination >= sites || lattice.dimensions[destination] != m.dimension) return;
        const Complex* entries = m.entries.data();
        if (!symmetry.local_maps.empty() && !is_identity(symmetry.local_maps[t.site])) {
          const std::vector<std::uint64_t>& map = symmetry.local_maps[t.site];
          if (map.size() != m.dimension) return;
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
    if (!same_sums(original, image))
      throw TalvoError::incompatible_symmetry("the terms do not commute with " + symmetry.name);
  }
}

}  // namespace talvo
