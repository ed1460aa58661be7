/*
 * Counts the states of a symmetry sector without listing them: it averages, over the elements of a
 * symmetry group, an element's character times the signed number of sector states it leaves
 * unchanged. Generators first become maps on (site, value) points, these are closed into a group
 * whose elements carry a character or a matrix, and a polynomial in the particle numbers then
 * gives each element's count. An absent result is a refusal, for a bad shape, inconsistent
 * characters, a limit or an overflow, and is not a dimension of zero. The routine at the end
 * separately bounds a permutation group's order from below.
 */
#include "basis/sector_count.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <unordered_map>

#include "core/hashing.hpp"
#include "core/root_of_unity.hpp"

namespace talvo {
namespace {

using Wide = __int128;

// Folds the points in order, so the same points in another order normally hash differently. Equal
// hashes do not prove equal maps; generated_group still compares the points in full.
std::uint64_t points_hash(const std::vector<std::uint32_t>& points) noexcept {
  std::uint64_t h = 0x9E3779B97F4A7C15ull;
  for (const std::uint32_t p : points) h = hash_mix(h ^ p);
  return h;
}

// The points of a generator: (i, a) -> (destinations[i], local_maps[i][a]).
std::vector<std::uint32_t> generator_points(const CountingLattice& lattice, const CountingGenerator& g) {
  // Site i with value a is point i * d + a, so p / d gives back the site and p % d the value. With
  // d = 2, site 3 holding 1 is point 7; if its destination is site 0 and there are no local maps,
  // its image is point 1.
  const std::uint64_t d = lattice.local_dimension;
  std::vector<std::uint32_t> points(lattice.sites * d);
  for (std::uint64_t i = 0; i < lattice.sites; ++i)
    for (std::uint64_t a = 0; a < d; ++a)
      points[i * d + a] =
          static_cast<std::uint32_t>(g.destinations[i] * d + (g.local_maps.empty() ? a : g.local_maps[i][a]));
  return points;
}

// A polynomial in the two particle numbers, exact; false on overflow.
class NumberPolynomial {
 public:
  // The coefficient of x^i y^j sits at i * width_ + j, and the start is the constant 1, the empty
  // product. For first = 2 and second = 1 there are six coefficients, with x^1 y^1 at index 3.
  NumberPolynomial(std::uint64_t first, std::uint64_t second)
      : width_(second + 1), coefficients_((first + 1) * (second + 1), 0) {
    coefficients_[0] = 1;
  }
  // Multiplies by sum_k coefficient_k x^first_k y^second_k.
  bool multiply(const std::vector<std::array<std::uint64_t, 2>>& powers, const std::vector<int>& signs) {
    std::vector<Wide> out(coefficients_.size(), 0);
    const std::uint64_t rows = coefficients_.size() / width_;
    for (std::uint64_t x = 0; x <= std::min(top_[0], rows - 1); ++x)
      for (std::uint64_t y = 0; y <= std::min(top_[1], width_ - 1); ++y) {
        const Wide c = coefficients_[x * width_ + y];
        if (c == 0) continue;
        for (std::size_t k = 0; k < powers.size(); ++k) {
          const std::uint64_t nx = x + powers[k][0];
          const std::uint64_t ny = y + powers[k][1];
          // A term outside the table fails the call instead of being dropped, since a dropped term
          // would make the count wrong without a sign of it. fixed_state_sum sizes the table by
          // the highest total of each species.
          if (nx >= rows || ny >= width_) return false;
          Wide& target = out[nx * width_ + ny];
          if (__builtin_add_overflow(target, signs[k] < 0 ? -c : c, &target)) return false;
        }
      }
    // The degree bounds grow by the largest exponent of each variable taken separately. They may
    // exceed the true degrees when terms cancel, but never fall below them, so the loops above
    // skip only zero coefficients.
    std::uint64_t most[2] = {0, 0};
    for (const auto& p : powers) {
      most[0] = std::max(most[0], p[0]);
      most[1] = std::max(most[1], p[1]);
    }
    top_[0] += most[0];
    top_[1] += most[1];
    // The product is built aside and stored only here, so a call that returns false leaves the old
    // polynomial in place.
    coefficients_ = std::move(out);
    return true;
  }
  // The coefficient of x^first y^second (0 beyond the degrees).
  Wide at(std::uint64_t first, std::uint64_t second) const {
    const std::uint64_t rows = coefficients_.size() / width_;
    if (first >= rows || second >= width_) return 0;
    return coefficients_[first * width_ + second];
  }
  // The sum of every coefficient; false on overflow.
  bool total(Wide& out) const {
    // Adding all coefficients evaluates the polynomial at x = y = 1, which forgets the particle
    // numbers and counts every sector at once.
    out = 0;
    for (const Wide c : coefficients_)
      if (__builtin_add_overflow(out, c, &out)) return false;
    return true;
  }

 private:
  std::uint64_t width_;
  std::vector<Wide> coefficients_;
  std::uint64_t top_[2] = {0, 0};
};

// sum over the sector's states fixed by the element of their phase; false
// when a count overflows.
bool fixed_state_sum(const CountingLattice& lattice, const std::vector<std::uint32_t>& points,
                     const CountingSectors& sectors, std::uint64_t first_top, std::uint64_t second_top, Wide& out) {
  // A state is unchanged by the element just when the values on each cycle of sites map onto one
  // another, so the value at a cycle's first site settles the rest. Each cycle gives a polynomial
  // with one term per allowed filling, and the product of the cycles counts the lattice by
  // particle number. The one-site shift of four two-level sites is a single cycle with fillings
  // 0000 and 1111: 1 + x^4, or 1 - x^4 for fermions.
  const std::uint64_t d = lattice.local_dimension;
  const std::uint64_t n = lattice.sites;
  auto species = [&](std::uint64_t site) -> std::size_t {
    return lattice.species.empty() ? 0 : lattice.species[site];
  };
  NumberPolynomial product(first_top, second_top);
  std::vector<bool> seen(n, false);
  std::vector<std::array<std::uint64_t, 2>> powers;
  std::vector<int> signs;
  for (std::uint64_t start = 0; start < n; ++start) {
    if (seen[start]) continue;
    std::uint64_t length = 0;
    // Reading the destination from value 0 is enough, because an element sends all values of a
    // site to the same site.
    for (std::uint64_t i = start; !seen[i]; i = points[i * d] / d) {
      seen[i] = true;
      ++length;
    }
    powers.clear();
    signs.clear();
    for (std::uint64_t a = 0; a < d; ++a) {
      std::array<std::uint64_t, 2> weight{0, 0};
      std::uint64_t value = a;
      std::uint64_t site = start;
      for (std::uint64_t step = 0; step < length; ++step) {
        // The weight is added before the step, so each site of the cycle counts once, under its
        // own species and with the value it holds there.
        weight[species(site)] += value;
        const std::uint32_t image = points[site * d + value];
        site = image / d;
        value = image % d;
      }
      // After `length` steps the walk is back at the start site. A value that comes back changed
      // cannot belong to an unchanged state.
      if (value != a) continue;
      powers.push_back(weight);
      // An occupied cycle of length l reorders its l orbitals cyclically.
      signs.push_back(lattice.fermionic && a == 1 && length % 2 == 0 ? -1 : 1);
    }
    // When no value survives its trip round one cycle, the element fixes no state at all, whatever
    // the other cycles allow.
    if (powers.empty()) {
      out = 0;
      return true;
    }
    if (!product.multiply(powers, signs)) return false;
  }
  if (!sectors) return product.total(out);
  out = 0;
  // Pairs are added as listed: a pair given twice counts twice, and an empty list gives zero,
  // unlike absent sectors, which give the total.
  for (const auto& [first, second] : *sectors)
    if (__builtin_add_overflow(out, product.at(first, second), &out)) return false;
  return true;
}

// An element of a generated group: its points and the product of its
// generators' values.
template <class Value>
struct Generated {
  std::vector<std::uint32_t> points;
  Value value;
};

// The group the point maps `images` generate, each element with the product
// of its generators' `values` (times(generator's, element's) for the
// generator applied after the element); absent when it has more than
// `limit` elements or two words of one element carry values that differ
// (`same` false).
template <class Value, class Times, class Same>
std::optional<std::vector<Generated<Value>>> generated_group(
    const std::vector<std::vector<std::uint32_t>>& images, std::span<const Value> values, std::uint64_t size,
    Value identity_value, std::uint64_t limit, Times times, Same same) {
  // The vector is both the result and the work queue: elements found are appended and later
  // multiplied by each generator in turn, until nothing new appears. Multiplying by generators
  // alone reaches inverses too, as the inverse of a permutation is one of its powers.
  std::vector<Generated<Value>> group;
  std::unordered_multimap<std::uint64_t, std::size_t> index;
  Generated<Value> identity{std::vector<std::uint32_t>(size), std::move(identity_value)};
  for (std::uint64_t p = 0; p < size; ++p) identity.points[p] = static_cast<std::uint32_t>(p);
  index.emplace(points_hash(identity.points), 0);
  group.push_back(std::move(identity));
  for (std::size_t at = 0; at < group.size(); ++at) {
    for (std::size_t k = 0; k < images.size(); ++k) {
      Generated<Value> next;
      next.points.resize(size);
      // The generator acts on the element's image, so it comes second; `times` gets its arguments
      // in the matching order.
      for (std::uint64_t p = 0; p < size; ++p) next.points[p] = images[k][group[at].points[p]];
      next.value = times(values[k], group[at].value);
      const std::uint64_t key = points_hash(next.points);
      const auto [first, last] = index.equal_range(key);
      bool known = false;
      for (auto it = first; it != last && !known; ++it) {
        const Generated<Value>& held = group[it->second];
        if (held.points != next.points) continue;
        known = true;
        // Two words for one element must agree in value, or the values do not form a
        // representation. A shift of four sites whose character has a fourth power other than 1 is
        // refused here, when the fourth shift gives the identity again.
        if (!same(held.value, next.value)) return std::nullopt;
      }
      if (known) continue;
      // The limit is tested only for a new element, so a group of exactly `limit` elements is
      // accepted.
      if (group.size() >= limit) return std::nullopt;
      index.emplace(key, group.size());
      group.push_back(std::move(next));
    }
  }
  return group;
}

// The generators' point maps, or none past the lattice's reach.
std::optional<std::vector<std::vector<std::uint32_t>>> generator_images(
    const CountingLattice& lattice, std::span<const CountingGenerator> generators) {
  const std::uint64_t d = lattice.local_dimension;
  // The bound of 2^31 points keeps each point number within the 32 bits used to store it.
  if (d == 0 || lattice.sites * d > (std::uint64_t{1} << 31)) return std::nullopt;
  std::vector<std::vector<std::uint32_t>> images;
  images.reserve(generators.size());
  for (const CountingGenerator& g : generators) images.push_back(generator_points(lattice, g));
  return images;
}

// Whether the lattice and generators are ones the counter reads.
bool countable(const CountingLattice& lattice, std::span<const CountingGenerator> generators) {
  if (lattice.sites == 0 || lattice.local_dimension < 2) return false;
  // generator_points reads a destination for every site, so the lengths must be checked before it
  // runs. Local maps are refused for fermions because the sign rule in fixed_state_sum relies on
  // value 1 staying 1 along the whole cycle.
  for (const CountingGenerator& g : generators) {
    if (g.destinations.size() != lattice.sites) return false;
    if (!g.local_maps.empty() && lattice.fermionic) return false;
  }
  return true;
}

// (1 / |G|) sum_g character(g) sum_{s = g s} phase(g, s) over the group's
// elements, exact; absent as symmetric_sector_dimension_128 says.
std::optional<unsigned __int128> character_multiplicity(const CountingLattice& lattice,
                                                        const std::vector<CountingElement>& group,
                                                        const CountingSectors& sectors) {
  const std::uint64_t d = lattice.local_dimension;
  // The highest total each species can reach, d - 1 per site, fixes the polynomial's size. Six
  // two-level sites split evenly between two species need (3 + 1) * (3 + 1) = 16 coefficients.
  std::uint64_t top[2] = {0, 0};
  for (std::uint64_t i = 0; i < lattice.sites; ++i)
    top[lattice.species.empty() ? 0 : lattice.species[i]] += d - 1;
  // Polynomial steps: per element, per site and value, one pass over the
  // coefficients.
  const double work = static_cast<double>(group.size()) * static_cast<double>(lattice.sites) *
                      static_cast<double>(d) * static_cast<double>(top[0] + 1) *
                      static_cast<double>(top[1] + 1);
  // The estimate is made in double so that the product cannot wrap round and pass a huge request
  // as a small one.
  if (work > static_cast<double>(std::uint64_t{1} << 28)) return std::nullopt;

  // The elements by the number of the sector's states they fix, each count
  // with the sum of its elements' characters.
  std::map<Wide, std::complex<long double>> by_count;
  for (const CountingElement& element : group) {
    Wide fixed = 0;
    if (!fixed_state_sum(lattice, element.points, sectors, top[0], top[1], fixed)) return std::nullopt;
    const Complex c = element.character;
    // For four two-level sites at momentum 0 the shifts fix 16, 2, 4 and 2 states, so the map
    // holds 2 with sum 2, and 4 and 16 with sum 1 each. The total 4 + 4 + 16 = 24 over four
    // elements gives dimension 6.
    by_count[fixed] += std::complex<long double>(c.real(), c.imag());
  }
  const auto size = static_cast<Wide>(group.size());
  // Exactly, when each count's character sum is an integer (a Ramanujan sum
  // over the elements of one cycle type of a translation group, or a sum of
  // real characters): the counts then need no rounding however large.
  Wide exact = 0;
  bool integral = true;
  for (const auto& [fixed, characters] : by_count) {
    // The tolerance absorbs the rounding of the characters. In the same chain at momentum 1, the
    // two shifts that fix 2 states have opposite imaginary characters that cancel, leaving 16 - 4
    // = 12 and dimension 3.
    const long double whole = std::round(characters.real());
    Wide term = 0;
    if (std::fabs(characters.real() - whole) > 1e-6L || std::fabs(characters.imag()) > 1e-6L ||
        __builtin_mul_overflow(fixed, static_cast<Wide>(whole), &term) ||
        __builtin_add_overflow(exact, term, &exact)) {
      integral = false;
      break;
    }
  }
  if (integral) {
    // A dimension is a whole number and not negative, so a remainder or a negative sum is refused
    // rather than rounded.
    if (exact < 0 || exact % size != 0) return std::nullopt;
    return static_cast<unsigned __int128>(exact / size);
  }
  // Otherwise in long double: beyond 2^48 states fixed by the identity the
  // sum would lose its last digit.
  if (by_count.rbegin()->first > (Wide{1} << 48)) return std::nullopt;
  std::complex<long double> sum(0.0L, 0.0L);
  for (const auto& [fixed, characters] : by_count) sum += characters * static_cast<long double>(fixed);
  const long double value = sum.real() / static_cast<long double>(group.size());
  const long double rounded = std::round(value);
  // The quotient must lie near a whole number and its imaginary part near zero; a miss of more
  // than a quarter is refused.
  if (rounded < 0 || std::fabs(value - rounded) > 0.25L ||
      std::fabs(sum.imag() / static_cast<long double>(group.size())) > 0.25L)
    return std::nullopt;
  return static_cast<unsigned __int128>(rounded);
}

}  // namespace

std::optional<std::vector<CountingElement>> lattice_group(const CountingLattice& lattice,
                                                          std::span<const CountingGenerator> generators,
                                                          std::uint64_t limit) {
  // The generators' shapes are not checked here: each needs a destination for every site, and
  // callers must see to that first.
  const auto images = generator_images(lattice, generators);
  if (!images) return std::nullopt;
  std::vector<Complex> characters;
  for (const CountingGenerator& g : generators) characters.push_back(g.character);
  const auto group = generated_group<Complex>(
      *images, characters, lattice.sites * lattice.local_dimension, Complex(1.0, 0.0), limit,
      [](Complex a, Complex b) { return a * b; },
      [](Complex a, Complex b) { return std::abs(a - b) <= 1e-9; });
  if (!group) return std::nullopt;
  std::vector<CountingElement> out;
  out.reserve(group->size());
  for (const Generated<Complex>& g : *group) out.push_back(CountingElement{g.points, g.value});
  return out;
}

std::optional<std::uint64_t> matrix_sector_dimension(const CountingLattice& lattice,
                                                     std::span<const CountingGenerator> generators,
                                                     std::span<const std::vector<Complex>> matrices,
                                                     std::uint64_t dimension, const CountingSectors& sectors,
                                                     std::uint64_t group_limit) {
  if (!countable(lattice, generators) || matrices.size() != generators.size() || dimension == 0)
    return std::nullopt;
  // The product and the trace index each matrix as a full square, row by row, so its size has to
  // be right before the group is built.
  for (const std::vector<Complex>& m : matrices)
    if (m.size() != dimension * dimension) return std::nullopt;
  const auto images = generator_images(lattice, generators);
  if (!images) return std::nullopt;
  using Matrix = std::vector<Complex>;
  const auto product = [&](const Matrix& a, const Matrix& b) {
    Matrix out(dimension * dimension, Complex(0.0, 0.0));
    for (std::uint64_t i = 0; i < dimension; ++i)
      for (std::uint64_t k = 0; k < dimension; ++k)
        for (std::uint64_t j = 0; j < dimension; ++j)
          out[i * dimension + j] += a[i * dimension + k] * b[k * dimension + j];
    return out;
  };
  const auto same = [](const Matrix& a, const Matrix& b) {
    for (std::size_t k = 0; k < a.size(); ++k)
      if (std::abs(a[k] - b[k]) > 1e-9) return false;
    return true;
  };
  Matrix identity(dimension * dimension, Complex(0.0, 0.0));
  for (std::uint64_t i = 0; i < dimension; ++i) identity[i * dimension + i] = Complex(1.0, 0.0);
  // The matrices compose in the maps' order or the reverse one, as the
  // request writes them; a trace is the same in either.
  auto group = generated_group<Matrix>(*images, matrices, lattice.sites * lattice.local_dimension, identity,
                                       group_limit, product, same);
  if (!group)
    group = generated_group<Matrix>(
        *images, matrices, lattice.sites * lattice.local_dimension, identity, group_limit,
        [&](const Matrix& a, const Matrix& b) { return product(b, a); }, same);
  if (!group) return std::nullopt;
  std::vector<CountingElement> elements;
  elements.reserve(group->size());
  for (Generated<Matrix>& g : *group) {
    Complex trace(0.0, 0.0);
    // The trace takes the place of the character, so the result counts how often the
    // representation occurs and is not multiplied by `dimension`.
    for (std::uint64_t i = 0; i < dimension; ++i) trace += g.value[i * dimension + i];
    elements.push_back(CountingElement{std::move(g.points), trace});
  }
  const std::optional<unsigned __int128> size = character_multiplicity(lattice, elements, sectors);
  if (!size || *size > ~std::uint64_t{0}) return std::nullopt;
  return static_cast<std::uint64_t>(*size);
}

std::optional<std::uint64_t> symmetric_sector_dimension(const CountingLattice& lattice,
                                                        std::span<const CountingGenerator> generators,
                                                        const CountingSectors& sectors,
                                                        std::uint64_t group_limit) {
  const std::optional<unsigned __int128> size =
      symmetric_sector_dimension_128(lattice, generators, sectors, group_limit);
  // A dimension that does not fit 64 bits is reported as absent, not cut down.
  if (!size || *size > ~std::uint64_t{0}) return std::nullopt;
  return static_cast<std::uint64_t>(*size);
}

std::optional<unsigned __int128> symmetric_sector_dimension_128(const CountingLattice& lattice,
                                                                std::span<const CountingGenerator> generators,
                                                                const CountingSectors& sectors,
                                                                std::uint64_t group_limit) {
  if (!countable(lattice, generators)) return std::nullopt;
  const auto group = lattice_group(lattice, generators, group_limit);
  if (!group) return std::nullopt;
  return character_multiplicity(lattice, *group, sectors);
}

std::vector<CountingGenerator> chain_generators(std::uint64_t sites, std::optional<std::int64_t> momentum,
                                                std::optional<std::int8_t> parity) {
  std::vector<CountingGenerator> generators;
  // At least 1, so that the remainders below never divide by zero on an empty chain.
  const std::uint64_t L = std::max<std::uint64_t>(sites, 1);
  if (momentum) {
    const auto Ls = static_cast<std::int64_t>(L);
    // The remainder keeps the sign of the momentum, so a negative one is moved up: with four
    // sites, -1 becomes 3.
    std::int64_t k = *momentum % Ls;
    if (k < 0) k += Ls;
    CountingGenerator translation;
    for (std::uint64_t i = 0; i < sites; ++i) translation.destinations.push_back((i + 1) % L);
    translation.character = root_of_unity(static_cast<std::uint64_t>(k), L);
    generators.push_back(std::move(translation));
  }
  if (parity) {
    CountingGenerator reflection;
    for (std::uint64_t i = 0; i < sites; ++i) reflection.destinations.push_back(sites - 1 - i);
    // Reflection turns a shift into its inverse, so with both generators the shift's character
    // must equal its own inverse. Only momenta 0 and L / 2 pass the consistency test in
    // generated_group; four sites with momentum 1 and a parity give an absent dimension.
    reflection.character = Complex(static_cast<double>(*parity), 0.0);
    generators.push_back(std::move(reflection));
  }
  return generators;
}

std::optional<unsigned __int128> chain_sector_dimension(std::uint64_t sites, std::uint64_t d, bool fermionic,
                                                    const std::optional<std::vector<std::uint64_t>>& counts,
                                                    std::optional<std::int64_t> momentum,
                                                    std::optional<std::int8_t> parity) {
  CountingLattice lattice;
  lattice.sites = sites;
  lattice.local_dimension = d;
  lattice.fermionic = fermionic;
  CountingSectors sectors;
  // Absent counts leave the particle number free, while a present but empty list selects no state.
  // With no species set, all particles count in the first number, so the second is 0.
  if (counts) {
    sectors.emplace();
    for (const std::uint64_t count : *counts) sectors->push_back({count, 0});
  }
  return symmetric_sector_dimension_128(lattice, chain_generators(sites, momentum, parity), sectors);
}

double permutation_group_log2_order_at_least(const std::vector<std::vector<std::uint64_t>>& generators,
                                             std::uint64_t n, double cap_log2) {
  using Permutation = std::vector<std::uint64_t>;
  auto moves = [](const Permutation& p) {
    for (std::uint64_t k = 0; k < p.size(); ++k)
      if (p[k] != k) return true;
    return false;
  };
  // The order of a group is the product of the orbit sizes down a chain of stabilisers, and the
  // loop adds their logarithms. Each level keeps only sampled stabiliser elements, which may
  // generate a smaller group, so the result is a lower bound. The swaps (0 1) and (1 2) give
  // orbits of 3 and 2, hence log2 6 if the sampling finds the swap (1 2).
  std::vector<Permutation> current;
  for (const Permutation& g : generators)
    if (g.size() == n && moves(g)) current.push_back(g);
  // A fixed stream of choices: the bound does not depend on the run.
  std::uint64_t seed = 0x9E3779B97F4A7C15ull;
  auto next_choice = [&](std::uint64_t range) {
    seed = hash_mix(seed + kHashIncrement);
    return seed % range;
  };
  constexpr std::size_t kStabiliserElements = 8;
  double bound = 0.0;
  std::vector<std::uint64_t> via(n), from(n);
  std::vector<std::uint64_t> orbit;
  Permutation to_image, inverse, element;
  // u maps the base point to `point`: the generators along the tree path.
  auto coset = [&](std::uint64_t point, Permutation& u) {
    std::vector<std::uint64_t> path;
    for (std::uint64_t at = point; via[at] != n; at = from[at]) path.push_back(via[at]);
    u.resize(n);
    for (std::uint64_t k = 0; k < n; ++k) u[k] = k;
    // The path was gathered from the point back to the base, so it is applied from its end, the
    // step nearest the base.
    for (std::size_t i = path.size(); i-- > 0;) {
      const Permutation& g = current[path[i]];
      for (std::uint64_t k = 0; k < n; ++k) u[k] = g[u[k]];
    }
  };
  while (!current.empty()) {
    // The base is the smallest point that some element moves. The next level's elements fix it and
    // all points below it, so the base rises each time and the loop must end.
    std::uint64_t base = n;
    for (const Permutation& g : current)
      for (std::uint64_t k = 0; k < base; ++k)
        if (g[k] != k) {
          base = k;
          break;
        }
    // The orbit of the base point, with the tree that reaches each point.
    std::fill(via.begin(), via.end(), n + 1);
    via[base] = n;
    orbit.assign(1, base);
    for (std::size_t head = 0; head < orbit.size(); ++head)
      for (std::uint64_t k = 0; k < current.size(); ++k) {
        const std::uint64_t image = current[k][orbit[head]];
        if (via[image] != n + 1) continue;
        via[image] = k;
        from[image] = orbit[head];
        orbit.push_back(image);
      }
    bound += std::log2(static_cast<double>(orbit.size()));
    // The value returned here lies above the cap and is not clipped to it; the deeper levels could
    // only raise it.
    if (bound > cap_log2) return bound;
    // Elements of the base point's stabiliser: u(x b)^-1 x for nearly
    // random elements x of the level's group (products of a pool of its
    // elements, each replaced by its product with another).
    std::vector<Permutation> pool = current;
    while (pool.size() < 10) pool.push_back(current[pool.size() % current.size()]);
    auto mix = [&]() -> const Permutation& {
      const std::size_t i = next_choice(pool.size());
      std::size_t j = next_choice(pool.size() - 1);
      // Skipping over i makes the two picks differ: with i = 3, a draw of 3 becomes 4. Multiplying
      // an element by a different one keeps the group that the pool generates.
      if (j >= i) ++j;
      element.resize(n);
      for (std::uint64_t k = 0; k < n; ++k) element[k] = pool[i][pool[j][k]];
      // The swap puts the product in the pool and leaves `element` as scratch, so the caller may
      // overwrite `element` while it still reads the returned reference.
      pool[i].swap(element);
      return pool[i];
    };
    for (int warm = 0; warm < 40; ++warm) mix();
    std::vector<Permutation> stabiliser;
    for (std::size_t tries = 0; tries < 4 * kStabiliserElements && stabiliser.size() < kStabiliserElements;
         ++tries) {
      const Permutation& x = mix();
      coset(x[base], to_image);
      inverse.assign(n, 0);
      for (std::uint64_t k = 0; k < n; ++k) inverse[to_image[k]] = k;
      element.resize(n);
      // Both x and u send the base to the same point, so undoing u after x fixes the base.
      for (std::uint64_t k = 0; k < n; ++k) element[k] = inverse[x[k]];
      if (moves(element) && std::find(stabiliser.begin(), stabiliser.end(), element) == stabiliser.end())
        stabiliser.push_back(element);
    }
    // If the samples gave nothing but the identity, this is empty and the loop ends with the bound
    // reached so far.
    current = std::move(stabiliser);
  }
  return bound;
}

}  // namespace talvo
