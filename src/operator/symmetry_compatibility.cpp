#include "operator/symmetry_compatibility.hpp"

#include <algorithm>
#include <string>
#include <type_traits>
#include <utility>

#include "core/utf8.hpp"
#include "error/talvo_error.hpp"

namespace talvo {

namespace {

// Local dimensions the check expands (a d x d matrix per letter).
constexpr std::uint64_t kMaxLocalDimension = 256;

// A letter's matrix on site 0 of a chain, read from the chain's own action
// on the states with only that site set (no other site occupied, so no
// fermionic sign): `make(b)` is the state with value b on site 0, `value(t)`
// the value of an image on site 0 (d or more for anything else).
template <typename Chain, typename Make, typename Value>
LetterTable::Probe chain_probe(const Chain& chain, std::uint32_t d, bool fermionic, Make make, Value value) {
  return [chain = &chain, d, fermionic, make, value](char32_t letter) -> std::optional<LocalLetterMatrix> {
    LocalLetterMatrix m{d, false, std::vector<Complex>(static_cast<std::size_t>(d) * d)};
    const std::string text = utf8_text(letter);
    const std::uint64_t site = 0;
    bool readable = true;
    try {
      for (std::uint32_t b = 0; b < d; ++b) {
        chain->visit_local_unreduced_transitions(make(b), text, Sites(&site, 1),
                                                 [&](const auto& image, Complex amplitude) {
                                                   const std::uint64_t a = value(image);
                                                   if (a >= d) {
                                                     readable = false;
                                                   } else {
                                                     m.entries[a * d + b] += amplitude;
                                                   }
                                                 });
      }
    } catch (const TalvoError&) {
      return std::nullopt;
    }
    if (!readable) return std::nullopt;
    if (fermionic) {
      bool even = false;
      bool odd = false;
      for (std::uint32_t a = 0; a < d; ++a)
        for (std::uint32_t b = 0; b < d; ++b)
          if (m.entries[a * d + b] != Complex(0.0, 0.0)) ((a + b) % 2 == 0 ? even : odd) = true;
      if (even && odd) return std::nullopt;
      m.odd = odd;
    }
    return m;
  };
}

template <typename Chain>
LetterTable::Probe packed_probe(const Chain& chain, std::uint32_t d, bool fermionic) {
  return chain_probe(
      chain, d, fermionic, [](std::uint32_t b) { return static_cast<PackedState>(b); },
      [d](PackedState t) { return t < d ? static_cast<std::uint64_t>(t) : std::uint64_t{d}; });
}

// Reads a chain's couplings: letter p on site sites[p]. A spinful chain
// (`species_sites` = L) reads a product with one species boundary as up
// letters on orbitals 0..L-1 and down letters on L..2L-1, any other product
// by orbital number.
TermLattice::Reader chain_reader(std::shared_ptr<LetterTable> table, std::uint64_t lattice_sites,
                                 std::uint64_t species_sites) {
  return [table = std::move(table), lattice_sites, species_sites](
             std::span<const char32_t> letters, std::span<const std::uint64_t> splits,
             std::span<const std::uint64_t> sites, std::vector<TermFactor>& out) {
    if (letters.size() != sites.size()) return false;
    for (std::size_t p = 0; p < letters.size(); ++p) {
      std::uint64_t site = sites[p];
      if (species_sites != 0 && splits.size() == 1) {
        if (site >= species_sites) return false;
        if (p >= splits[0]) site += species_sites;
      }
      if (site >= lattice_sites) return false;
      const LocalLetterMatrix* m = table->find(letters[p]);
      if (m == nullptr) return false;
      out.push_back(TermFactor{site, m});
    }
    return true;
  };
}

TermCheckPlan chain_plan(LetterTable::Probe probe, std::uint64_t sites, std::uint32_t d, bool fermionic,
                         std::uint64_t species_sites = 0) {
  TermCheckPlan plan;
  auto table = std::make_shared<LetterTable>(std::move(probe));
  plan.lattice.dimensions.assign(sites, d);
  plan.lattice.fermion_groups.assign(sites, fermionic ? 0 : -1);
  plan.lattice.read = chain_reader(table, sites, species_sites);
  plan.tables.push_back(std::move(table));
  return plan;
}

TermSymmetry translation(std::uint64_t sites, std::string name) {
  TermSymmetry t{std::move(name), std::vector<std::uint64_t>(sites), {}};
  for (std::uint64_t i = 0; i < sites; ++i) t.destinations[i] = (i + 1) % sites;
  return t;
}

TermSymmetry reflection(std::uint64_t sites, std::string name) {
  TermSymmetry t{std::move(name), std::vector<std::uint64_t>(sites), {}};
  for (std::uint64_t i = 0; i < sites; ++i) t.destinations[i] = sites - 1 - i;
  return t;
}

const char* const kMomentumName = "the momentum symmetry (translation by one site)";
const char* const kParityName = "the parity symmetry (reflection)";

// What a lattice map does, in words, reading its sites in blocks of
// `block` (the chain's sites; two blocks for the orbitals of a spinful
// chain).
std::string describe(const LatticeSymmetryMap& map, std::uint64_t block) {
  const std::vector<std::uint64_t>& dest = map.destinations();
  const std::uint64_t n = dest.size();
  if (block == 0 || n % block != 0) block = n;
  bool identity = true;
  bool reflected = true;
  std::optional<std::uint64_t> shift;
  bool translated = true;
  for (std::uint64_t i = 0; i < n; ++i) {
    const std::uint64_t base = i - i % block;
    const std::uint64_t j = dest[i];
    identity = identity && j == i;
    reflected = reflected && j == base + (block - 1 - (i - base));
    if (j < base || j >= base + block) {
      translated = false;
      continue;
    }
    const std::uint64_t r = (j - base + block - (i - base)) % block;
    if (!shift) shift = r;
    translated = translated && *shift == r;
  }
  bool local = false;
  for (std::uint64_t i = 0; i < n && !local; ++i)
    for (std::uint64_t a = 0; a < map.local_dimension() && !local; ++a) local = map.local_map(i, a) != a;
  std::string sites = identity     ? ""
                      : translated ? "translation"
                      : reflected  ? "reflection"
                                   : "site permutation";
  if (local) return sites.empty() ? "local-state permutation" : sites + " with a local-state permutation";
  return sites.empty() ? "identity" : sites;
}

// The symmetry of a lattice map on a lattice of the same sites; absent when
// the map does not fit the lattice.
std::optional<TermSymmetry> map_symmetry(const LatticeSymmetryMap& map, const TermLattice& lattice,
                                         std::string name, std::uint64_t block) {
  const std::uint64_t n = map.sites();
  if (n != lattice.dimensions.size()) return std::nullopt;
  for (std::uint64_t i = 0; i < n; ++i) {
    if (lattice.dimensions[i] != map.local_dimension()) return std::nullopt;
    if ((lattice.fermion_groups[i] >= 0) != map.fermionic()) return std::nullopt;
  }
  TermSymmetry t{name + " (" + describe(map, block) + ")", map.destinations(), {}};
  bool local = false;
  for (std::uint64_t i = 0; i < n && !local; ++i)
    for (std::uint64_t a = 0; a < map.local_dimension() && !local; ++a) local = map.local_map(i, a) != a;
  if (local) {
    t.local_maps.resize(n);
    for (std::uint64_t i = 0; i < n; ++i) {
      t.local_maps[i].resize(map.local_dimension());
      for (std::uint64_t a = 0; a < map.local_dimension(); ++a) t.local_maps[i][a] = map.local_map(i, a);
    }
  }
  return t;
}

// The sites of a chain the maps of its sectors describe in blocks.
template <typename Chain>
std::uint64_t block_of(const Chain& chain) {
  return chain.sites();
}

template <std::size_t N>
std::optional<TermCheckPlan> wide_spin_plan(const WideSpinBasis<N>& basis) {
  return chain_plan(chain_probe(
                        basis, 2, false,
                        [](std::uint32_t b) {
                          WideState<N> s;
                          s.words[0] = b;
                          return s;
                        },
                        [](const WideState<N>& t) {
                          for (std::size_t w = 1; w < N; ++w)
                            if (t.words[w] != 0) return std::uint64_t{2};
                          return std::min<std::uint64_t>(t.words[0], 2);
                        }),
                    basis.sites(), 2, false);
}

template <typename Chain>
std::optional<TermCheckPlan> parent_plan(const Chain& chain) {
  if constexpr (requires { wide_spin_plan(chain); })
    return wide_spin_plan(chain);
  else
    return term_check_plan(chain);
}

// A composite of parts, each with its own sites and fermion groups; part k
// reads the letters between species boundaries k - 1 and k. Each part's
// symmetries act on its own sites and leave the others alone; `suffix(k)`
// completes their names.
template <typename Suffix>
std::optional<TermCheckPlan> composite_plan(std::vector<TermCheckPlan> parts, Suffix suffix) {
  TermCheckPlan plan;
  std::vector<std::uint64_t> offsets;
  std::int32_t groups = 0;
  for (TermCheckPlan& part : parts) {
    offsets.push_back(plan.lattice.dimensions.size());
    std::int32_t top = -1;
    for (std::size_t i = 0; i < part.lattice.dimensions.size(); ++i) {
      const std::int32_t g = part.lattice.fermion_groups[i];
      plan.lattice.dimensions.push_back(part.lattice.dimensions[i]);
      plan.lattice.fermion_groups.push_back(g < 0 ? -1 : g + groups);
      top = std::max(top, g);
    }
    groups += top + 1;
  }
  const std::uint64_t total = plan.lattice.dimensions.size();
  for (std::size_t k = 0; k < parts.size(); ++k) {
    for (TermSymmetry& s : parts[k].symmetries) {
      TermSymmetry t{s.name + suffix(k), std::vector<std::uint64_t>(total), {}};
      for (std::uint64_t i = 0; i < total; ++i) t.destinations[i] = i;
      for (std::size_t i = 0; i < s.destinations.size(); ++i)
        t.destinations[offsets[k] + i] = offsets[k] + s.destinations[i];
      if (!s.local_maps.empty()) {
        t.local_maps.resize(total);
        for (std::uint64_t i = 0; i < total; ++i) {
          t.local_maps[i].resize(plan.lattice.dimensions[i]);
          for (std::uint64_t a = 0; a < t.local_maps[i].size(); ++a) t.local_maps[i][a] = a;
        }
        for (std::size_t i = 0; i < s.local_maps.size(); ++i) t.local_maps[offsets[k] + i] = s.local_maps[i];
      }
      plan.symmetries.push_back(std::move(t));
    }
    for (auto& table : parts[k].tables) plan.tables.push_back(std::move(table));
  }
  std::vector<TermLattice::Reader> readers;
  for (TermCheckPlan& part : parts) readers.push_back(std::move(part.lattice.read));
  plan.lattice.read = [readers = std::move(readers), offsets](
                          std::span<const char32_t> letters, std::span<const std::uint64_t> splits,
                          std::span<const std::uint64_t> sites, std::vector<TermFactor>& out) {
    if (splits.size() + 1 != readers.size() || letters.size() != sites.size()) return false;
    std::size_t begin = 0;
    for (std::size_t k = 0; k < readers.size(); ++k) {
      const std::size_t end = k < splits.size() ? splits[k] : letters.size();
      if (end < begin || end > letters.size()) return false;
      const std::size_t first = out.size();
      if (!readers[k](letters.subspan(begin, end - begin), {}, sites.subspan(begin, end - begin), out))
        return false;
      for (std::size_t f = first; f < out.size(); ++f) out[f].site += offsets[k];
      begin = end;
    }
    return true;
  };
  return plan;
}

std::optional<TermCheckPlan> tensor_plan(const PackedTensorBasis& basis) {
  std::vector<TermCheckPlan> parts;
  for (const PackedBasis& factor : basis.factors()) {
    std::optional<TermCheckPlan> part = term_check_plan(factor);
    if (!part) return std::nullopt;
    parts.push_back(std::move(*part));
  }
  return composite_plan(std::move(parts), [](std::size_t k) { return " of tensor factor " + std::to_string(k); });
}

std::optional<TermCheckPlan> photon_plan(const PackedPhotonBasis& basis) {
  std::optional<TermCheckPlan> matter = term_check_plan(basis.matter());
  std::optional<TermCheckPlan> photon = term_check_plan(basis.photon_mode());
  if (!matter || !photon) return std::nullopt;
  std::vector<TermCheckPlan> parts;
  parts.push_back(std::move(*matter));
  parts.push_back(std::move(*photon));
  return composite_plan(std::move(parts), [](std::size_t) { return std::string(" of the matter basis"); });
}

template <typename Basis, typename State>
void require_commuting_with_maps_impl(const Basis& basis, std::span<const OperatorSpec> terms,
                                      std::span<const SharedSymmetryMap<State>> maps) {
  std::optional<TermCheckPlan> plan = term_check_plan(basis);
  if (!plan) return;
  plan->symmetries.clear();
  for (std::size_t i = 0; i < maps.size(); ++i) {
    const auto* adapter = dynamic_cast<const LatticeMapAdapter<State>*>(maps[i].get());
    if (adapter == nullptr) return;
    std::optional<TermSymmetry> s =
        map_symmetry(adapter->lattice(), plan->lattice, "matrix symmetry generator " + std::to_string(i), 0);
    if (!s) return;
    plan->symmetries.push_back(std::move(*s));
  }
  require_commuting_terms(plan->lattice, terms, plan->symmetries);
}

}  // namespace

std::optional<TermCheckPlan> term_check_plan(const SpinBasis1D& basis) {
  const std::uint64_t d = basis.spin_twice() + 1u;
  if (d > kMaxLocalDimension) return std::nullopt;
  TermCheckPlan plan = chain_plan(packed_probe(basis, static_cast<std::uint32_t>(d), false), basis.sites(),
                                  static_cast<std::uint32_t>(d), false);
  if (basis.momentum()) plan.symmetries.push_back(translation(basis.sites(), kMomentumName));
  if (basis.parity()) plan.symmetries.push_back(reflection(basis.sites(), kParityName));
  return plan;
}

std::optional<TermCheckPlan> term_check_plan(const BosonBasis1D& basis) {
  const std::uint64_t d = basis.states_per_site();
  if (d == 0 || d > kMaxLocalDimension) return std::nullopt;
  return chain_plan(packed_probe(basis, static_cast<std::uint32_t>(d), false), basis.sites(),
                    static_cast<std::uint32_t>(d), false);
}

std::optional<TermCheckPlan> term_check_plan(const SpinlessFermionBasis1D& basis) {
  TermCheckPlan plan = chain_plan(packed_probe(basis, 2, true), basis.sites(), 2, true);
  if (basis.momentum()) plan.symmetries.push_back(translation(basis.sites(), kMomentumName));
  return plan;
}

std::optional<TermCheckPlan> term_check_plan(const SpinfulFermionBasis1D& basis) {
  return chain_plan(packed_probe(basis, 2, true), 2 * basis.sites(), 2, true, basis.sites());
}

template <typename Chain>
std::optional<TermCheckPlan> term_check_plan(const GeneralBasis<Chain>& basis) {
  using State = typename Chain::StateType;
  std::optional<TermCheckPlan> plan = parent_plan(basis.parent());
  if (!plan) return std::nullopt;
  const auto& generators = basis.reducer().generators();
  for (std::size_t i = 0; i < generators.size(); ++i) {
    const auto* adapter = dynamic_cast<const LatticeMapAdapter<State>*>(generators[i].map.get());
    if (adapter == nullptr) return std::nullopt;
    std::optional<TermSymmetry> s =
        map_symmetry(adapter->lattice(), plan->lattice, "symmetry " + std::to_string(i), block_of(basis.parent()));
    if (!s) return std::nullopt;
    plan->symmetries.push_back(std::move(*s));
  }
  return plan;
}

template std::optional<TermCheckPlan> term_check_plan(const GeneralBasis<SpinBasis1D>&);
template std::optional<TermCheckPlan> term_check_plan(const GeneralBasis<BosonBasis1D>&);
template std::optional<TermCheckPlan> term_check_plan(const GeneralBasis<SpinlessFermionBasis1D>&);
template std::optional<TermCheckPlan> term_check_plan(const GeneralBasis<SpinfulFermionBasis1D>&);
template std::optional<TermCheckPlan> term_check_plan(const GeneralBasis<WideSpinBasis<4>>&);
template std::optional<TermCheckPlan> term_check_plan(const GeneralBasis<WideSpinBasis<16>>&);
template std::optional<TermCheckPlan> term_check_plan(const GeneralBasis<WideSpinBasis<64>>&);
template std::optional<TermCheckPlan> term_check_plan(const GeneralBasis<WideSpinBasis<256>>&);

std::optional<TermCheckPlan> term_check_plan(const PackedBasis& basis) {
  return std::visit(
      [](const auto& b) -> std::optional<TermCheckPlan> {
        using B = std::decay_t<decltype(b)>;
        if constexpr (std::is_same_v<B, PackedBasis::Reversed>) {
          return term_check_plan(*b.inner);
        } else if constexpr (std::is_same_v<B, PackedBasis::Tensor>) {
          return tensor_plan(*b);
        } else if constexpr (std::is_same_v<B, PackedBasis::Photon>) {
          return photon_plan(*b);
        } else if constexpr (std::is_same_v<B, PackedBasis::User>) {
          return std::nullopt;
        } else {
          return term_check_plan(b);
        }
      },
      basis.value());
}

std::optional<TermCheckPlan> term_check_plan(const WidePackedBasis& basis) {
  return std::visit(
      [](const auto& b) -> std::optional<TermCheckPlan> {
        using B = std::decay_t<decltype(b)>;
        if constexpr (std::is_same_v<B, WidePackedBasis::Reversed>) {
          return term_check_plan(*b.inner);
        } else if constexpr (requires { wide_spin_plan(b); }) {
          return wide_spin_plan(b);
        } else {
          return term_check_plan(b);
        }
      },
      basis.value());
}

void require_commuting_with_maps(const PackedBasis& basis, std::span<const OperatorSpec> terms,
                                 std::span<const SharedSymmetryMap<PackedState>> maps) {
  require_commuting_with_maps_impl(basis, terms, maps);
}

void require_commuting_with_maps(const WidePackedBasis& basis, std::span<const OperatorSpec> terms,
                                 std::span<const SharedSymmetryMap<ErasedState>> maps) {
  require_commuting_with_maps_impl(basis, terms, maps);
}

}  // namespace talvo
