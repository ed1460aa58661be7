#include "capi/basis_from_request.hpp"

#include <algorithm>
#include <bit>
#include <limits>
#include <map>
#include <string>
#include <type_traits>
#include <unordered_map>

#include "basis/operator_letters.hpp"
#include "basis/packed_photon_basis.hpp"
#include "basis/packed_tensor_basis.hpp"
#include "basis/particle_sectors.hpp"
#include "basis/sector_count.hpp"
#include "basis/spin_basis.hpp"
#include "basis/spinful_fermion_basis.hpp"
#include "basis/symmetry_map.hpp"
#include "capi/registry.hpp"
#include "capi/user_basis_value.hpp"
#include "core/checked_arithmetic.hpp"
#include "core/complex.hpp"
#include "core/hashing.hpp"
#include "core/memory_limits.hpp"
#include "core/number_format.hpp"

namespace talvo::capi {
namespace {

// The lattice that symmetry maps of a chain request act on.
struct SymmetryLattice {
  std::uint64_t sites = 0;
  std::uint64_t local_dimension = 2;
  bool fermionic = false;
};

SymmetryLattice lattice_of(const SpinBasisRequest& r) {
  return {r.sites, static_cast<std::uint64_t>(r.spin_twice) + 1, false};
}
SymmetryLattice lattice_of(const BosonBasisRequest& r) { return {r.sites, r.states_per_site, false}; }
SymmetryLattice lattice_of(const SpinlessFermionBasisRequest& r) { return {r.sites, 2, true}; }
// Every site holds an up and a down orbital.
SymmetryLattice lattice_of(const SpinfulFermionBasisRequest& r) {
  std::uint64_t orbitals = 0;
  if (__builtin_mul_overflow(r.sites, std::uint64_t{2}, &orbitals)) {
    throw TalvoError::unsupported_backend("spinful orbital count is too large");
  }
  return {orbitals, 2, true};
}

template <class R>
constexpr bool kIsChain =
    std::is_same_v<R, SpinBasisRequest> || std::is_same_v<R, BosonBasisRequest> ||
    std::is_same_v<R, SpinlessFermionBasisRequest> || std::is_same_v<R, SpinfulFermionBasisRequest>;

SpinNormalization spin_normalization(const SpinBasisRequest& r) {
  if (r.normalization) return static_cast<SpinNormalization>(*r.normalization);
  return r.pauli ? SpinNormalization::PauliCartesian : SpinNormalization::AngularMomentum;
}

[[noreturn]] void refuse_matrix_symmetry() {
  throw TalvoError::invalid_options(std::string(kMatrixSectorsProjected));
}

const char* const kNeedsWide = "wide basis construction requires more than 128 encoded bits";

// The width class of a spin request's states; a `spin_twice` of 0 (one state
// a site) is refused naming the field.
StateWidthClass spin_width_class(const SpinBasisRequest& r) {
  if (r.spin_twice == 0)
    throw TalvoError::invalid_sector(
        "states_per_site must be at least two; the request gave `spin_twice` 0, spin_twice + 1 = 1 state per "
        "site: " +
        std::string(kSpinTwiceRemedy));
  return get_basis_type(r.sites, static_cast<std::uint64_t>(r.spin_twice) + 1);
}

}  // namespace

std::vector<bool> repeated_symmetries(const std::vector<SymmetryRequest>& symmetries) {
  const auto hash = [&](std::size_t i) {
    const SymmetryRequest& s = symmetries[i];
    std::uint64_t h = hash_words(std::span<const std::uint64_t>(s.destinations.data(), s.destinations.size()),
                                 hash_mix(static_cast<std::uint32_t>(s.sector)));
    if (!s.local_permutations) return hash_mix(h);
    for (const std::vector<std::size_t>& map : *s.local_permutations)
      h = hash_words(std::span<const std::uint64_t>(map.data(), map.size()), h + map.size());
    return h;
  };
  return repeated_entries(symmetries.size(), hash,
                          [&](std::size_t i, std::size_t j) { return symmetries[i] == symmetries[j]; });
}

namespace {

void check_symmetry_sites(std::size_t given, std::uint64_t expected, const char* what) {
  if (given != expected) {
    throw TalvoError::invalid_options(std::string(what) + " has " + std::to_string(given) +
                                      " sites, expected " + std::to_string(expected));
  }
}

template <class State>
SymmetryReducer<State> lattice_reducer(const SymmetryLattice& lattice,
                                       const std::vector<SymmetryRequest>& symmetries) {
  SymmetryReducer<State> reducer;
  const std::vector<bool> repeated = repeated_symmetries(symmetries);
  for (std::size_t i = 0; i < symmetries.size(); ++i) {
    // A repeat was judged as its first copy.
    if (repeated[i]) continue;
    const SymmetryRequest& s = symmetries[i];
    check_symmetry_sites(s.destinations.size(), lattice.sites, "symmetry map");
    LatticeSymmetryMap map = LatticeSymmetryMap::make(lattice.local_dimension, s.destinations,
                                                      s.local_permutations, lattice.fermionic);
    reducer = std::move(reducer).with_map(shared_lattice_map<State>(std::move(map)), s.sector, i);
  }
  return reducer;
}

// The reducer of a chain request's own symmetry maps (the outer reducer
// in their place, when one is given); none without maps. Made before the
// chain is built, so that a map the request alone refuses (its length, its
// bijection, its local permutations) is refused before any state is
// enumerated.
template <class R>
std::optional<PackedSymmetryReducer> chain_reducer(const R& r,
                                                   const std::optional<PackedSymmetryReducer>& outer) {
  if (r.symmetries.empty()) return std::nullopt;
  if (outer) return *outer;
  return lattice_reducer<PackedState>(lattice_of(r), r.symmetries);
}

// The maps of every chain inside a request, checked as chain_reducer checks
// them, without building anything: a tensor checks all its factors before
// it builds the first.
void check_lattice_maps(const BasisRequest& request) {
  std::visit(
      [](const auto& r) {
        using R = std::decay_t<decltype(r)>;
        if constexpr (kIsChain<R>) {
          if (!r.symmetries.empty()) lattice_reducer<PackedState>(lattice_of(r), r.symmetries);
        } else if constexpr (std::is_same_v<R, TensorBasisRequest>) {
          for (const BasisRequest& factor : r.factors) check_lattice_maps(factor);
        } else if constexpr (std::is_same_v<R, PhotonBasisRequest>) {
          check_lattice_maps(*r.matter);
        }
      },
      static_cast<const BasisRequest::variant&>(request));
}

// Steps shared by the four chains once the unreduced chain is built: reduce
// by the chain's reducer, then reverse.
template <class Chain>
PackedBasis reduce_chain(Chain chain, std::optional<PackedSymmetryReducer> reducer, bool reverse) {
  if (!reducer)
    return reverse ? PackedBasis::reversed(PackedBasis(std::move(chain))) : PackedBasis(std::move(chain));
  PackedBasis reduced(
      GeneralBasis<Chain>::from_reducer_impl(std::move(chain), std::move(*reducer), false, reverse));
  // Moved, not copied: the reduction's tables are as long as the chain.
  if (reverse) return PackedBasis::reversed(std::move(reduced));
  return reduced;
}

// The builder of a chain request, after the checks of the request's own
// fields (one overload a chain kind).
SpinBasisBuilder chain_builder(const SpinBasisRequest& r) {
  if (!r.symmetries.empty() && (r.momentum || r.parity)) {
    throw TalvoError::invalid_options("built-in and general spin symmetries cannot be mixed");
  }
  if (r.matrix_symmetry) refuse_matrix_symmetry();
  if (r.up && r.up_sectors) {
    throw TalvoError::invalid_options("spin basis accepts either up or up_sectors, not both");
  }
  SpinBasisBuilder builder = SpinBasisBuilder(r.sites, r.spin_twice).normalization(spin_normalization(r));
  if (r.up) {
    builder = std::move(builder).magnetization(*r.up);
  } else if (r.up_sectors) {
    builder = std::move(builder).particle_sectors(*r.up_sectors);
  }
  if (r.momentum) builder = std::move(builder).momentum(r.momentum);
  if (r.parity) builder = std::move(builder).parity(r.parity);
  return builder;
}

BosonBasisBuilder chain_builder(const BosonBasisRequest& r) {
  if (r.matrix_symmetry) refuse_matrix_symmetry();
  if (r.particles && r.particle_sectors) {
    throw TalvoError::invalid_options("boson basis accepts either particles or particle_sectors, not both");
  }
  BosonBasisBuilder builder(r.sites, r.states_per_site);
  if (r.particles) {
    builder = std::move(builder).particles(*r.particles);
  } else if (r.particle_sectors) {
    builder = std::move(builder).particle_sectors(*r.particle_sectors);
  }
  return builder;
}

SpinlessFermionBasisBuilder chain_builder(const SpinlessFermionBasisRequest& r) {
  if (r.matrix_symmetry) refuse_matrix_symmetry();
  if (!r.symmetries.empty() && r.momentum) {
    throw TalvoError::invalid_options("built-in and general fermion symmetries cannot be mixed");
  }
  if (r.particles && r.particle_sectors) {
    throw TalvoError::invalid_options(
        "spinless basis accepts either particles or particle_sectors, not both");
  }
  SpinlessFermionBasisBuilder builder(r.sites);
  if (r.particles) {
    builder = std::move(builder).particles(*r.particles);
  } else if (r.particle_sectors) {
    builder = std::move(builder).particle_sectors(*r.particle_sectors);
  }
  if (r.momentum) builder = std::move(builder).momentum(r.momentum);
  return builder;
}

SpinfulFermionBasisBuilder chain_builder(const SpinfulFermionBasisRequest& r) {
  if (r.matrix_symmetry) refuse_matrix_symmetry();
  if (r.particle_sectors && (r.particles_up || r.particles_down)) {
    throw TalvoError::invalid_options("spinful basis accepts fixed particles or particle_sectors, not both");
  }
  SpinfulFermionBasisBuilder builder(r.sites, r.particles_up, r.particles_down);
  if (r.particle_sectors) {
    std::vector<SpinfulSector> pairs;
    pairs.reserve(r.particle_sectors->size());
    for (const auto& [up, down] : *r.particle_sectors) pairs.emplace_back(up, down);
    builder = std::move(builder).particle_sectors(std::move(pairs));
  }
  if (r.allowed_local_occupancies) {
    builder = std::move(builder).local_occupation_constraint(
        LocalOccupationConstraint::make(2, *r.allowed_local_occupancies));
  }
  return builder;
}

// A chain: its fields' checks, its maps' reducer (the outer one in their
// place), its builder's checks and enumeration, then the reduction. For a
// spinful chain the lattice (and its orbital-count test) is needed only to
// make a reducer.
// How much of a basis a build makes: all of it (with or without the tests
// of whether its states can be held), or a shell (no state listed) with or
// without them.
enum class Shell { None, Unsized, Faults, Sized };

template <class R>
PackedBasis build_chain(const R& r, const std::optional<PackedSymmetryReducer>& outer, Shell shell) {
  auto builder = chain_builder(r);
  std::optional<PackedSymmetryReducer> reducer = chain_reducer(r, outer);
  if (shell == Shell::Faults || shell == Shell::Sized) builder = std::move(builder).shell();
  if (shell == Shell::Faults || shell == Shell::Unsized) builder = std::move(builder).sized(false);
  return reduce_chain(std::move(builder).build(), std::move(reducer), r.reverse);
}

// Photon refusals of the request alone, made before its matter is built.
void check_photon_request(const PhotonBasisRequest& r) {
  // A nest of photon bases grows with every level, and its inner modes
  // cannot be reached.
  if (std::get_if<PhotonBasisRequest>(&*r.matter) != nullptr)
    throw TalvoError::invalid_options(
        "the matter of a photon basis cannot be a photon basis: a term has one matter part and one "
        "photon part, so an inner mode could not be reached; give further modes as a boson chain in "
        "the matter");
}

// The refusals a basis request earns from its fields alone, in the order its
// build makes them (the maps of a tensor's chains excepted, which
// check_lattice_maps judges first); nothing is listed. Answers the number of
// factors the request makes in a tensor (a nested tensor its own).
std::size_t check_fields(const BasisRequest& request) {
  return std::visit(
      [](const auto& r) -> std::size_t {
        using R = std::decay_t<decltype(r)>;
        if constexpr (kIsChain<R>) {
          chain_builder(r).checks_only().build();
          return 1;
        } else if constexpr (std::is_same_v<R, TensorBasisRequest>) {
          std::size_t count = 0;
          for (const BasisRequest& factor : r.factors) count += check_fields(factor);
          PackedTensorBasis::require_factor_count(count);
          return count;
        } else if constexpr (std::is_same_v<R, PhotonBasisRequest>) {
          check_photon_request(r);
          check_fields(*r.matter);
          // A cutoff past what a count holds still names the product's size,
          // as every product of 2^64 states or more does.
          if (r.photon_cutoff == kSaturated) refuse_unindexable_composite(BasisRequest(r));
          PackedPhotonBasis::require_cutoff(r.photon_cutoff);
          return 1;
        } else {
          user_basis_registry().lookup(r.handle);
          return 1;
        }
      },
      static_cast<const BasisRequest::variant&>(request));
}

PackedBasis build_user(const UserBasisRequest& r) {
  const auto registered = user_basis_registry().lookup(r.handle);
  return registered->basis(r.view);
}

// Steps 1 to 5 of a matrix-valued sector: the checks and the reducer.
template <class State, class R>
MatrixSymmetryReducer<State> matrix_reducer(const R& r) {
  if (!r.symmetries.empty()) {
    throw TalvoError::invalid_options(
        "scalar and matrix symmetry generators must be combined into one matrix representation");
  }
  const SymmetryLattice lattice = lattice_of(r);
  const MatrixSymmetryRequest& m = *r.matrix_symmetry;
  if (m.selected_row >= m.dimension) {
    throw TalvoError::invalid_sector(
        "a matrix symmetry representation needs a positive dimension and valid row");
  }
  MatrixSymmetryReducer<State> reducer(m.dimension, m.selected_row);
  for (const MatrixSymmetryGeneratorRequest& g : m.generators) {
    check_symmetry_sites(g.destinations.size(), lattice.sites, "matrix symmetry map");
    bool square = g.matrix.size() == m.dimension;
    for (const auto& row : g.matrix) square = square && row.size() == m.dimension;
    if (!square) {
      const std::string d = std::to_string(m.dimension);
      throw TalvoError::invalid_sector("matrix symmetry generator must have shape " + d + "x" + d);
    }
    LatticeSymmetryMap map = LatticeSymmetryMap::make(lattice.local_dimension, g.destinations,
                                                      g.local_permutations, lattice.fermionic);
    std::vector<Complex> entries;
    entries.reserve(m.dimension * m.dimension);
    for (const auto& row : g.matrix) entries.insert(entries.end(), row.begin(), row.end());
    reducer = std::move(reducer).with_map(std::move(map), std::move(entries));
  }
  return reducer;
}

// The matrix reducer of a request, or the "no representation" refusal.
template <class State>
MatrixSymmetryReducer<State> request_matrix_reducer(const BasisRequest& request) {
  return std::visit(
      [](const auto& r) -> MatrixSymmetryReducer<State> {
        using R = std::decay_t<decltype(r)>;
        if constexpr (kIsChain<R>) {
          if (r.matrix_symmetry) return matrix_reducer<State>(r);
        }
        throw TalvoError::invalid_options("basis request has no matrix symmetry representation");
      },
      static_cast<const BasisRequest::variant&>(request));
}

template <std::size_t N>
WidePackedBasis wide_spin_basis(const SpinBasisRequest& r, Shell shell) {
  // The maps are made before the chain, whose states they would reduce.
  std::optional<SymmetryReducer<WideState<N>>> reducer;
  if (!r.symmetries.empty()) reducer = lattice_reducer<WideState<N>>({r.sites, 2, false}, r.symmetries);
  const SpinNormalization code = spin_normalization(r);
  const auto listed = [&] {
    if (shell == Shell::None)
      return r.up ? WideSpinBasis<N>::with_normalization(r.sites, *r.up, code)
             : r.up_sectors
                 ? WideSpinBasis<N>::from_particle_sectors_with_normalization(r.sites, *r.up_sectors, code)
                 : WideSpinBasis<N>::from_optional_particle_sectors(r.sites, std::nullopt, code);
    // The counts' checks, and the holdable test of the list, without it.
    std::optional<SectorList> counts;
    if (r.up) counts = SectorList{*r.up};
    if (r.up_sectors) {
      counts = SectorList(r.up_sectors->begin(), r.up_sectors->end());
      std::sort(counts->begin(), counts->end());
      counts->erase(std::unique(counts->begin(), counts->end()), counts->end());
      // The build's first test of a union.
      if (counts->empty())
        return WideSpinBasis<N>::from_particle_sectors_with_normalization(r.sites, {}, code);
    }
    const std::uint64_t count = WideSpinBasis<N>::state_count(r.sites, counts);
    if (shell == Shell::Sized && count == kSaturated)
      refuse_saturated_count(fixed_weight_sector_count_128(r.sites, counts.has_value(), 0, counts));
    if (shell == Shell::Sized) ensure_state_count_holdable(count, sizeof(WideState<N>));
    return WideSpinBasis<N>::from_sorted_states({}, std::move(counts), r.sites, code);
  };
  WideSpinBasis<N> chain = listed();
  if (!reducer) return WidePackedBasis(std::move(chain));
  return WidePackedBasis(GeneralBasis<WideSpinBasis<N>>::from_reducer_impl(
      std::move(chain), std::move(*reducer), false, r.reverse));
}

}  // namespace

namespace {

// The factors a tensor request makes, nested tensors spread in place.
void flat_factors(const BasisRequest& request, std::vector<const BasisRequest*>& out) {
  if (const auto* tensor = std::get_if<TensorBasisRequest>(&request)) {
    for (const BasisRequest& factor : tensor->factors) flat_factors(factor, out);
  } else {
    out.push_back(&request);
  }
}

// The refusal of a text on a request's basis that its transitions make
// before they read a state: the split of a photon term, the parts of a
// tensor term, then the part of each factor (or the matter) that has
// letters.
void check_text_form(const BasisRequest& request, std::string_view text) {
  if (const auto* photon = std::get_if<PhotonBasisRequest>(&request)) {
    const std::string_view matter_text = PackedPhotonBasis::operator_parts(text).first;
    if (letters_before_separator(matter_text) > 0) check_text_form(*photon->matter, matter_text);
  } else if (std::get_if<TensorBasisRequest>(&request) != nullptr) {
    std::vector<const BasisRequest*> factors;
    flat_factors(request, factors);
    const PackedTensorBasis::Parts parts = PackedTensorBasis::operator_factors(factors.size(), text);
    for (std::size_t k = 0; k < factors.size(); ++k)
      if (letters_before_separator(parts[k]) > 0) check_text_form(*factors[k], parts[k]);
  }
}

}  // namespace

namespace {

// The shells of a composite's leaves (no state listed), each made once.
class LeafShells {
 public:
  const PackedBasis* of(const BasisRequest& leaf) {
    auto [it, added] = shells_.try_emplace(&leaf);
    if (added) it->second = shell_basis(leaf, false);
    return it->second ? &*it->second : nullptr;
  }
  // The one-site mode of a photon of that cutoff, built once.
  const BosonBasis1D& mode(std::uint64_t cutoff) {
    auto it = modes_.find(cutoff);
    if (it == modes_.end()) it = modes_.emplace(cutoff, BosonBasisBuilder(1, cutoff + 1).build()).first;
    return it->second;
  }

 private:
  std::map<const BasisRequest*, std::optional<PackedBasis>> shells_;
  std::map<std::uint64_t, BosonBasis1D> modes_;
};

// The refusals a build's walk makes as it reads one coupling of a composite
// (its arity, then each part's on its own factor: the part's arity, sites
// and letters), made by walking each part once on its factor's first
// state.
void probe_composite_coupling(const BasisRequest& request, std::string_view text, Sites sites,
                              LeafShells& shells) {
  if (const auto* photon = std::get_if<PhotonBasisRequest>(&request)) {
    const auto [matter_text, photon_text] = PackedPhotonBasis::operator_parts(text);
    const std::size_t c_m = letters_before_separator(matter_text);
    const std::size_t c_p = letters_before_separator(photon_text);
    if (c_m + c_p != sites.size())
      throw TalvoError::invalid_coupling("matter-photon operator arity " + std::to_string(c_m + c_p) +
                                         " does not match " + std::to_string(sites.size()) + " sites");
    if (c_m > 0) probe_composite_coupling(*photon->matter, matter_text, sites.first(c_m), shells);
    // The mode's letters and site, as every walk applies them after the
    // matter's.
    if (c_p > 0) {
      const BosonBasis1D& mode = shells.mode(photon->photon_cutoff);
      mode.apply_local_transitions(mode.state(0), photon_text, sites.last(c_p));
    }
    return;
  }
  if (std::get_if<TensorBasisRequest>(&request) != nullptr) {
    std::vector<const BasisRequest*> factors;
    flat_factors(request, factors);
    const PackedTensorBasis::Parts parts = PackedTensorBasis::operator_factors(factors.size(), text);
    std::size_t total = 0;
    for (std::string_view part : parts) total += letters_before_separator(part);
    if (total != sites.size())
      throw TalvoError::invalid_coupling("tensor operator arity " + std::to_string(total) + " does not match " +
                                         std::to_string(sites.size()) + " sites");
    std::size_t offset = 0;
    for (std::size_t k = 0; k < factors.size(); ++k) {
      const std::size_t letters = letters_before_separator(parts[k]);
      if (letters > 0) probe_composite_coupling(*factors[k], parts[k], sites.subspan(offset, letters), shells);
      offset += letters;
    }
    return;
  }
  const PackedBasis* shell = shells.of(request);
  if (shell == nullptr) return;
  const PackedState first = smallest_chain_state(request).value_or(PackedState{0});
  shell->visit_local_unreduced_transitions(first, text, sites, [](const PackedState&, Complex) {});
}

}  // namespace

void check_composite_term_forms(const BasisRequest& request, std::span<const OperatorSpec> terms) {
  if (std::get_if<PhotonBasisRequest>(&request) == nullptr &&
      std::get_if<TensorBasisRequest>(&request) == nullptr)
    return;
  LeafShells shells;
  for (const OperatorSpec& term : terms) {
    if (term.couplings().empty()) continue;
    check_text_form(request, term.product().text());
    for (const Coupling& coupling : term.couplings())
      probe_composite_coupling(request, term.product().text(), Sites(coupling.sites), shells);
  }
}

void check_basis_request(const BasisRequest& request) {
  check_lattice_maps(request);
  check_fields(request);
}

BasisStorage basis_storage(const BasisRequest& request) {
  return std::visit(
      [](const auto& r) -> BasisStorage {
        using R = std::decay_t<decltype(r)>;
        BasisStorage storage;
        if constexpr (kIsChain<R>) storage.matrix_sector = r.matrix_symmetry.has_value();
        if constexpr (std::is_same_v<R, SpinBasisRequest>) {
          storage.wide = spin_width_class(r) != StateWidthClass::Packed;
        }
        return storage;
      },
      static_cast<const BasisRequest::variant&>(request));
}

namespace {

// The packed basis of a request, or its shell (the build's checks, no
// states listed).
PackedBasis build_packed(const BasisRequest& request,
                         const std::optional<PackedSymmetryReducer>& outer_reducer, Shell shell) {
  return std::visit(
      [&](const auto& r) -> PackedBasis {
        using R = std::decay_t<decltype(r)>;
        if constexpr (kIsChain<R>) {
          return build_chain(r, outer_reducer, shell);
        } else if constexpr (std::is_same_v<R, TensorBasisRequest>) {
          if (outer_reducer)
            throw TalvoError::invalid_options("tensor bases do not accept an outer symmetry reducer");
          // Every factor is judged before the first is built.
          check_basis_request(request);
          std::vector<PackedBasis> factors;
          factors.reserve(r.factors.size());
          for (const BasisRequest& factor : r.factors)
            factors.push_back(build_packed(factor, std::nullopt, shell));
          return PackedBasis(PackedTensorBasis::make(std::move(factors)));
        } else if constexpr (std::is_same_v<R, PhotonBasisRequest>) {
          if (outer_reducer)
            throw TalvoError::invalid_options("photon bases do not accept an outer symmetry reducer");
          check_photon_request(r);
          PackedBasis matter = build_packed(*r.matter, std::nullopt, shell);
          return PackedBasis(
              PackedPhotonBasis::make(std::move(matter), r.photon_cutoff, r.total_excitations));
        } else {
          if (outer_reducer) {
            throw TalvoError::invalid_options(
                "registered user bases do not accept an outer symmetry reducer");
          }
          return build_user(r);
        }
      },
      static_cast<const BasisRequest::variant&>(request));
}

}  // namespace

PackedBasis build_basis_with_reducer(const BasisRequest& request,
                                     const std::optional<PackedSymmetryReducer>& outer_reducer) {
  return build_packed(request, outer_reducer, Shell::None);
}

PackedBasis shell_basis_with_reducer(const BasisRequest& request,
                                     const PackedSymmetryReducer& outer_reducer) {
  return build_packed(request, outer_reducer, Shell::Faults);
}

PackedBasis build_unsized_basis(const BasisRequest& request) {
  return build_packed(request, std::nullopt, Shell::Unsized);
}

std::optional<PackedBasis> shell_basis(const BasisRequest& request, bool sized) {
  // A user basis is registered already; the host reads its letters.
  if (const auto* user = std::get_if<UserBasisRequest>(&request)) {
    user_basis_registry().lookup(user->handle);
    return std::nullopt;
  }
  return build_packed(request, std::nullopt, sized ? Shell::Sized : Shell::Faults);
}

namespace {

// d^sites fits in 128 bits: the state encoding of a packed chain.
bool fits_packed(std::uint64_t d, std::uint64_t sites) {
  if (d < 2) return true;
  unsigned __int128 value = 1;
  for (std::uint64_t k = 0; k < sites; ++k) {
    if (__builtin_mul_overflow(value, static_cast<unsigned __int128>(d), &value)) return false;
  }
  return true;
}

// The count of a chain request's states as its builder sizes it (the same
// checks, so a refused request throws here), saturated at 2^64 - 1, and
// exactly where 128 bits hold it; absent for reduced chains.
struct ChainCount {
  std::uint64_t saturated;
  std::optional<unsigned __int128> exact;
  // Whether the chain lists its states (a chain of every state is its own
  // index).
  bool listed = true;
};

std::optional<ChainCount> chain_count(const BasisRequest& request) {
  return std::visit(
      [](const auto& r) -> std::optional<ChainCount> {
        using R = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<R, SpinBasisRequest>) {
          if (r.momentum || r.parity || !r.symmetries.empty() || r.matrix_symmetry ||
              (r.up && r.up_sectors) || r.spin_twice == 0 || r.sites == 0 ||
              !fits_packed(r.spin_twice + 1u, r.sites)) {
            return std::nullopt;
          }
          std::optional<SectorList> sectors;
          if (r.up_sectors) {
            sectors = canonical_particle_sectors(SectorList(r.up_sectors->begin(), r.up_sectors->end()),
                                                 saturating_mul(r.sites, r.spin_twice), "spin");
          }
          const bool restricted = r.up.has_value();
          const std::uint64_t up = r.up.value_or(0);
          const bool listed = restricted || sectors.has_value();
          if (r.spin_twice == 1) {
            const std::uint64_t count = fixed_weight_sector_count(r.sites, restricted, up, sectors);
            if (count < kSaturated) return ChainCount{count, count, listed};
            return ChainCount{count, fixed_weight_sector_count_128(r.sites, restricted, up, sectors), listed};
          }
          const std::uint64_t count = fixed_digit_sum_sector_count(r.sites, r.spin_twice + 1u, restricted, up, sectors);
          if (count < kSaturated) return ChainCount{count, count, listed};
          return ChainCount{count,
                            fixed_digit_sum_sector_count_128(r.sites, r.spin_twice + 1u, restricted, up, sectors),
                            listed};
        } else if constexpr (std::is_same_v<R, BosonBasisRequest>) {
          if (!r.symmetries.empty() || r.matrix_symmetry || (r.particles && r.particle_sectors) ||
              r.sites == 0 || r.states_per_site == 0 || !fits_packed(r.states_per_site, r.sites)) {
            return std::nullopt;
          }
          const std::uint64_t maximum = saturating_mul(r.sites, r.states_per_site - 1);
          if (r.particles && *r.particles > maximum) return std::nullopt;
          std::optional<SectorList> sectors;
          if (r.particle_sectors) {
            sectors = canonical_particle_sectors(
                SectorList(r.particle_sectors->begin(), r.particle_sectors->end()), maximum, "boson");
          }
          const std::uint64_t count = fixed_digit_sum_sector_count(r.sites, r.states_per_site, r.particles.has_value(),
                                                                   r.particles.value_or(0), sectors);
          const bool listed = r.particles.has_value() || sectors.has_value();
          if (count < kSaturated) return ChainCount{count, count, listed};
          return ChainCount{count,
                            fixed_digit_sum_sector_count_128(r.sites, r.states_per_site, r.particles.has_value(),
                                                             r.particles.value_or(0), sectors),
                            listed};
        } else {
          return std::nullopt;
        }
      },
      static_cast<const BasisRequest::variant&>(request));
}

}  // namespace

namespace {
std::optional<unsigned __int128> exact_chain_size(const BasisRequest& request);
}  // namespace

std::optional<std::uint64_t> closed_form_dimension(const BasisRequest& request) {
  if (const auto* tensor = std::get_if<TensorBasisRequest>(&request)) {
    if (tensor->factors.size() < 2) return std::nullopt;
    std::uint64_t product = 1;
    for (const BasisRequest& factor : tensor->factors) {
      const std::optional<std::uint64_t> d = closed_form_dimension(factor);
      if (!d || *d == 0) return std::nullopt;
      // A product beyond 64 bits is the builder's to refuse.
      const std::optional<std::uint64_t> next = checked_mul(product, *d);
      if (!next) return std::nullopt;
      product = *next;
    }
    return product;
  }
  if (const auto* photon = std::get_if<PhotonBasisRequest>(&request)) {
    if (photon->total_excitations || photon->photon_cutoff == std::numeric_limits<std::size_t>::max()) {
      return std::nullopt;
    }
    const std::optional<std::uint64_t> matter = closed_form_dimension(*photon->matter);
    if (!matter) return std::nullopt;
    return checked_mul<std::uint64_t>(*matter, photon->photon_cutoff + 1);
  }
  try {
    // A factor too large to list makes a product at least as large, which
    // is refused as itself, before the factor is built; momentum and parity
    // sectors and fermion chains are counted by their characters.
    if (const std::optional<ChainCount> count = chain_count(request)) return count->saturated;
    const std::optional<unsigned __int128> size = exact_chain_size(request);
    if (!size) return std::nullopt;
    return *size > kSaturated ? kSaturated : static_cast<std::uint64_t>(*size);
  } catch (const TalvoError&) {
    return std::nullopt;
  }
}

namespace {

// The size of a chain request counted in closed form, exactly where 128
// bits hold it: a chain without general symmetries, its built-in momentum
// and parity sectors counted by their characters. Absent otherwise, or for
// a request its builder refuses.
std::optional<unsigned __int128> exact_chain_size(const BasisRequest& request) {
  if (const std::optional<ChainCount> count = chain_count(request)) return count->exact;
  return std::visit(
      [](const auto& r) -> std::optional<unsigned __int128> {
        using R = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<R, SpinBasisRequest>) {
          if (!r.symmetries.empty() || r.matrix_symmetry || (r.up && r.up_sectors) || r.spin_twice == 0 ||
              r.sites == 0 || !fits_packed(r.spin_twice + 1u, r.sites))
            return std::nullopt;
          if (r.parity && *r.parity != 1 && *r.parity != -1) return std::nullopt;
          if (r.momentum && r.parity) {
            const auto L = static_cast<std::int64_t>(r.sites);
            const std::int64_t k = ((*r.momentum % L) + L) % L;
            if (k != 0 && 2 * k != L) return std::nullopt;
          }
          std::optional<SectorList> counts;
          if (r.up) {
            counts = SectorList{*r.up};
          } else if (r.up_sectors) {
            counts = canonical_particle_sectors(SectorList(r.up_sectors->begin(), r.up_sectors->end()),
                                                saturating_mul(r.sites, r.spin_twice), "spin");
          }
          return chain_sector_dimension(r.sites, r.spin_twice + 1u, false, counts, r.momentum, r.parity);
        } else if constexpr (std::is_same_v<R, SpinlessFermionBasisRequest>) {
          if (!r.symmetries.empty() || r.matrix_symmetry || (r.particles && r.particle_sectors) || r.sites == 0 ||
              r.sites > 128)
            return std::nullopt;
          std::optional<SectorList> counts;
          if (r.particles) {
            counts = SectorList{*r.particles};
          } else if (r.particle_sectors) {
            counts = canonical_particle_sectors(
                SectorList(r.particle_sectors->begin(), r.particle_sectors->end()), r.sites, "fermion");
          }
          if (!r.momentum)
            return fixed_weight_sector_count_128(r.sites, r.particles.has_value(), r.particles.value_or(0),
                                                 r.particles ? std::nullopt : counts);
          return chain_sector_dimension(r.sites, 2, true, counts, r.momentum, std::nullopt);
        } else if constexpr (std::is_same_v<R, SpinfulFermionBasisRequest>) {
          if (!r.symmetries.empty() || r.matrix_symmetry) return std::nullopt;
          return chain_builder(r).exact_size();
        } else {
          return std::nullopt;
        }
      },
      static_cast<const BasisRequest::variant&>(request));
}

// The sizes of a basis's factors of closed form, each in 128 bits: a chain
// as above, or a tensor or photon basis of such (no total excitation
// number, the photon mode a factor of c + 1); false otherwise, or where a
// factor passes 128 bits.
bool exact_factor_sizes(const BasisRequest& request, std::vector<unsigned __int128>& sizes) {
  if (const auto* tensor = std::get_if<TensorBasisRequest>(&request)) {
    for (const BasisRequest& factor : tensor->factors)
      if (!exact_factor_sizes(factor, sizes)) return false;
    return true;
  }
  if (const auto* photon = std::get_if<PhotonBasisRequest>(&request)) {
    if (photon->total_excitations) return false;
    if (!exact_factor_sizes(*photon->matter, sizes)) return false;
    sizes.push_back(static_cast<unsigned __int128>(photon->photon_cutoff) + 1);
    return true;
  }
  try {
    const std::optional<unsigned __int128> size = exact_chain_size(request);
    if (!size) return false;
    sizes.push_back(*size);
    return true;
  } catch (const TalvoError&) {
    return false;
  }
}

}  // namespace

void refuse_unindexable_composite(const BasisRequest& request) {
  const bool composite = std::get_if<PhotonBasisRequest>(&request) != nullptr ||
                         std::get_if<TensorBasisRequest>(&request) != nullptr;
  if (!composite) return;
  // A product of 2^64 states or more is named whole, even where a factor
  // alone could not be indexed; an empty factor leaves nothing to index.
  std::vector<unsigned __int128> sizes;
  if (!exact_factor_sizes(request, sizes)) return;
  unsigned __int128 product = 1;
  bool beyond = false;
  // Where the product passes 128 bits, whether it is 2^128 exactly: the
  // bits of factors that are all powers of two.
  bool powers_of_two = true;
  std::uint64_t bits = 0;
  for (const unsigned __int128 size : sizes) {
    if (size == 0) return;
    beyond = beyond || __builtin_mul_overflow(product, size, &product);
    const auto low = static_cast<std::uint64_t>(size);
    const auto high = static_cast<std::uint64_t>(size >> 64);
    powers_of_two = powers_of_two && (low == 0 ? std::has_single_bit(high) : high == 0 && std::has_single_bit(low));
    if (powers_of_two) bits += low == 0 ? 64 + std::countr_zero(high) : std::countr_zero(low);
  }
  if (beyond && !(powers_of_two && bits == 128)) refuse_unindexable(kBeyond128Bits);
  const unsigned __int128 half = static_cast<unsigned __int128>(1) << 64;
  if (beyond || product > kSaturated) refuse_unindexable(beyond ? format_product({half, half}) : format_u128(product));
}

void refuse_unholdable_composite(const BasisRequest& request) {
  const bool photon = std::get_if<PhotonBasisRequest>(&request) != nullptr;
  if (!photon && std::get_if<TensorBasisRequest>(&request) == nullptr) return;
  refuse_unindexable_composite(request);
  const std::optional<std::uint64_t> dimension = closed_form_dimension(request);
  if (!dimension) return;
  // The photon-matter basis holds its states; its builder refuses first.
  if (photon) ensure_state_count_holdable(*dimension, kPhotonStateBytes);
  // Whatever a model over these states does, it holds at least its
  // operator's offsets and one state vector.
  if (*dimension == kSaturated || !holdable(*dimension + 1, sizeof(std::uint64_t) + sizeof(Complex))) {
    const unsigned __int128 bytes =
        (static_cast<unsigned __int128>(*dimension) + 1) * (sizeof(std::uint64_t) + sizeof(Complex));
    throw TalvoError::dimension_mismatch(
        "operator of shape (" + std::to_string(*dimension) + ", " + std::to_string(*dimension) +
        ") is too large to hold: its offsets and one state vector need " +
        (*dimension == kSaturated ? std::string("more than 18446744073709551615") : format_u128(bytes)) +
        " bytes, more than the " + std::to_string(available_memory_bytes()) +
        " bytes this process may still allocate; fewer or smaller factors, or a particle sector of a factor, "
        "make the product smaller");
  }
}

namespace {

WidePackedBasis build_wide(const BasisRequest& request, Shell shell) {
  const auto* r = std::get_if<SpinBasisRequest>(&request);
  if (r == nullptr) throw TalvoError::invalid_options(kNeedsWide);
  const StateWidthClass width = spin_width_class(*r);
  if (width == StateWidthClass::Packed) throw TalvoError::invalid_options(kNeedsWide);
  if (r->momentum || r->parity) {
    throw TalvoError::unsupported_backend(
        "built-in one-dimensional momentum/parity blocks above 128 encoded bits are not implemented; use the "
        "general lattice symmetry maps");
  }
  if (r->matrix_symmetry) {
    throw TalvoError::invalid_options("matrix-valued symmetry requests use the projected wide-model path");
  }
  if (r->spin_twice != 1)
    throw TalvoError::unsupported_backend("wide runtime storage currently requires spin one-half");
  if (r->up && r->up_sectors) {
    throw TalvoError::invalid_options("spin basis accepts either up or up_sectors, not both");
  }
  WidePackedBasis basis = [&] {
    switch (width) {
      case StateWidthClass::Wide4:
        return wide_spin_basis<4>(*r, shell);
      case StateWidthClass::Wide16:
        return wide_spin_basis<16>(*r, shell);
      case StateWidthClass::Wide64:
        return wide_spin_basis<64>(*r, shell);
      default:
        return wide_spin_basis<256>(*r, shell);
    }
  }();
  if (r->reverse) return WidePackedBasis::reversed(std::move(basis));
  return basis;
}

}  // namespace

WidePackedBasis build_wide_basis(const BasisRequest& request) { return build_wide(request, Shell::None); }

WidePackedBasis wide_shell_basis(const BasisRequest& request, bool sized) {
  return build_wide(request, sized ? Shell::Sized : Shell::Faults);
}

PackedSymmetryReducer runtime_symmetry_sector(std::uint64_t sites, std::uint64_t local_dimension,
                                              bool fermionic,
                                              const std::vector<SymmetryRequest>& symmetries) {
  return lattice_reducer<PackedState>({sites, local_dimension, fermionic}, symmetries);
}

BasisRequest without_runtime_symmetries(BasisRequest request, bool drop_particle_sectors) {
  std::visit(
      [&](auto& r) {
        using R = std::decay_t<decltype(r)>;
        if constexpr (kIsChain<R>) {
          r.symmetries.clear();
          r.matrix_symmetry.reset();
        }
        if constexpr (std::is_same_v<R, SpinBasisRequest>) {
          r.momentum.reset();
          r.parity.reset();
          if (drop_particle_sectors) {
            r.up.reset();
            r.up_sectors.reset();
          }
        } else if constexpr (std::is_same_v<R, BosonBasisRequest> ||
                             std::is_same_v<R, SpinlessFermionBasisRequest>) {
          if constexpr (std::is_same_v<R, SpinlessFermionBasisRequest>) r.momentum.reset();
          if (drop_particle_sectors) {
            r.particles.reset();
            r.particle_sectors.reset();
          }
        } else if constexpr (std::is_same_v<R, SpinfulFermionBasisRequest>) {
          if (drop_particle_sectors) {
            r.particles_up.reset();
            r.particles_down.reset();
            r.particle_sectors.reset();
          }
        }
      },
      static_cast<BasisRequest::variant&>(request));
  return request;
}

namespace {

// A matrix symmetry acts on the request's particle sector only when every
// column of its projector stays inside that sector (a group mapping a union
// of sectors onto itself does). A group whose columns reach other particle
// counts has no subspace inside the requested sector: it is refused, as a
// lattice symmetry leaving the parent basis is. Without a particle
// restriction the sector is the whole chain and every column lies in it.
template <class Basis, class State>
void require_columns_inside(const Basis& sector, const MatrixSymmetrySubspace<State>& subspace) {
  for (const auto& column : subspace.columns)
    for (const auto& entry : column)
      if (!sector.reduction_image(entry.first).has_value())
        throw TalvoError::incompatible_symmetry(
            "a symmetry map leaves the parent basis: the matrix symmetry's generators map states of the "
            "requested particle sector onto states with other particle numbers; request a sector the "
            "group maps onto itself (e.g. a union of the sectors it connects) or drop the particle "
            "restriction");
}

}  // namespace

MatrixSector<PackedBasis, PackedState> matrix_symmetry_subspace(const BasisRequest& request) {
  const MatrixSymmetryReducer<PackedState> reducer = request_matrix_reducer<PackedState>(request);
  // The columns lie in the request's particle sector (checked), so does
  // every image P^H O P reads: the sector is the parent, sized as a
  // one-dimensional sector of the same counts is.
  PackedBasis sector = build_basis_with_reducer(without_runtime_symmetries(request, false));
  MatrixSymmetrySubspace<PackedState> subspace = reducer.subspace(sector);
  require_columns_inside(sector, subspace);
  PackedBasis parent = sector;
  return {std::move(parent), std::move(subspace), std::move(sector)};
}

MatrixSector<WidePackedBasis, ErasedState> wide_matrix_symmetry_subspace(const BasisRequest& request) {
  const MatrixSymmetryReducer<ErasedState> reducer = request_matrix_reducer<ErasedState>(request);
  WidePackedBasis sector = build_wide_basis(without_runtime_symmetries(request, false));
  MatrixSymmetrySubspace<ErasedState> subspace = reducer.subspace(sector);
  require_columns_inside(sector, subspace);
  std::vector<ErasedState> touched;
  for (const auto& column : subspace.columns) {
    for (const auto& entry : column) touched.push_back(entry.first);
  }
  WidePackedBasis parent = WidePackedBasis::explicit_spin_subspace(sector, touched);
  return {std::move(parent), std::move(subspace), std::move(sector)};
}

namespace {

template <class State>
std::vector<SharedSymmetryMap<State>> generator_maps(const MatrixSymmetryReducer<State>& reducer) {
  std::vector<SharedSymmetryMap<State>> maps;
  for (const auto& g : reducer.generators()) maps.push_back(g.map);
  return maps;
}

}  // namespace

std::optional<PackedState> smallest_chain_state(const BasisRequest& request) {
  return std::visit(
      [](const auto& r) -> std::optional<PackedState> {
        using R = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<R, SpinBasisRequest>) {
          std::optional<SectorList> sectors;
          if (r.up_sectors) sectors = SectorList(r.up_sectors->begin(), r.up_sectors->end());
          return smallest_sector_state(std::uint64_t{r.spin_twice} + 1, r.up.has_value(), r.up.value_or(0),
                                       sectors);
        } else if constexpr (std::is_same_v<R, BosonBasisRequest> ||
                             std::is_same_v<R, SpinlessFermionBasisRequest>) {
          std::optional<SectorList> sectors;
          if (r.particle_sectors)
            sectors = SectorList(r.particle_sectors->begin(), r.particle_sectors->end());
          std::uint64_t d = 2;
          if constexpr (std::is_same_v<R, BosonBasisRequest>) d = r.states_per_site;
          return smallest_sector_state(d, r.particles.has_value(), r.particles.value_or(0), sectors);
        } else {
          return std::nullopt;
        }
      },
      static_cast<const BasisRequest::variant&>(request));
}

void probe_matrix_symmetry(const BasisRequest& request) {
  const std::optional<PackedState> first = smallest_chain_state(request);
  if (first) request_matrix_reducer<PackedState>(request).probe(*first);
}

std::vector<SharedSymmetryMap<PackedState>> matrix_symmetry_maps(const BasisRequest& request) {
  return generator_maps(request_matrix_reducer<PackedState>(request));
}

std::vector<SharedSymmetryMap<ErasedState>> wide_matrix_symmetry_maps(const BasisRequest& request) {
  return generator_maps(request_matrix_reducer<ErasedState>(request));
}

}  // namespace talvo::capi
