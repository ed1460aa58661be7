#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "basis/particle_sectors.hpp"
#include "basis/sector_count.hpp"
#include "basis/symmetry_map.hpp"
#include "basis/symmetry_reducer.hpp"
#include "capi/basis_commands.hpp"
#include "capi/basis_estimate.hpp"
#include "capi/basis_from_request.hpp"
#include "capi/basis_plan.hpp"
#include "capi/command_plans.hpp"
#include "capi/model_leaf.hpp"
#include "capi/one_shot_solve.hpp"
#include "capi/plan_estimates.hpp"
#include "capi/registered_model.hpp"
#include "capi/registry.hpp"
#include "capi/solver_request.hpp"
#include "capi/user_basis_value.hpp"
#include "core/checked_arithmetic.hpp"
#include "core/largest_fitting.hpp"
#include "core/memory_limits.hpp"
#include "operator/entry_bound.hpp"
#include "operator/on_the_fly_operator.hpp"
#include "operator/operator_builder.hpp"
#include "operator/storage.hpp"
#include "operator/symmetry_compatibility.hpp"
#include "operator/weight_sector_view.hpp"
#include "solve/eigsh.hpp"
#include "solve/lanczos.hpp"

namespace talvo::capi {
namespace {

// ---------------------------------------------------------------------------
// Terms, judged on the basis's shell before the basis is built.

// A term model as the requests give it.
struct TermModel {
  const BasisRequest& basis;
  const std::vector<TermRequest>& terms;
  const std::vector<TermComponentRequest>& components;
  const std::optional<std::vector<std::size_t>>& site_permutation;
  ModelChecks checks;
};

// What the command does with the model: create_model makes the checks of
// creation (a sum the sector cannot hold), a one-shot command builds the
// fixed terms' operator (whose build checks the particle sector and the
// symmetries, then reads every coupling).
enum class TermUse { Create, Build };

// What judging leaves for the memory plan: the most entries a column of
// the fixed terms' operator holds (absent when unknown).
struct JudgedTerms {
  std::optional<std::uint64_t> column_entries;
  // The fixed terms as the build reads them (the site permutation applied),
  // and a bound on any entry's modulus.
  std::vector<OperatorSpec> terms;
  double largest_entry = std::numeric_limits<double>::infinity();
};

template <class Basis>
JudgedTerms judged(const Basis& basis, std::vector<OperatorSpec> terms) {
  JudgedTerms out;
  if (const std::optional<TermCheckPlan> plan = term_check_plan(basis)) {
    out.column_entries = column_entry_bound(plan->lattice, terms);
    out.largest_entry = entry_modulus_bound(plan->lattice, terms);
  }
  out.terms = std::move(terms);
  return out;
}

// What a command checks once its model exists and before the operator is
// built (a solve's settings against the dimension).
using BeforeBuild = std::function<void()>;

// The refusals a build's walk makes as it reads each coupling (its arity,
// its letters and sites, in the walk's order), made by walking every
// coupling once on the build's first state. Requests without such a state
// are judged by their sites alone, as create_model judges them.
template <class Basis>
void probe_walks(const Basis& shell, const TermModel& m, const std::vector<OperatorSpec>& terms) {
  if constexpr (std::is_same_v<Basis, PackedBasis>) {
    if (const std::optional<PackedState> state = smallest_chain_state(m.basis)) {
      for (const OperatorSpec& term : terms)
        for (const Coupling& coupling : term.couplings())
          shell.visit_local_unreduced_transitions(*state, term.product().text(), Sites(coupling.sites),
                                                  [](const PackedState&, Complex) {});
      return;
    }
  }
  if (!m.site_permutation) refuse_terms_off_the_lattice(m.basis, m.terms, {});
}

// The model of a request's terms on `basis`: the terms typed, the checks,
// components and site permutation applied.
template <class Basis>
EdModel<Basis> model_on(Basis basis, const TermModel& m) {
  return build_parameterized_model_on_basis(std::move(basis), m.terms, m.components, m.checks,
                                            m.site_permutation ? std::optional<std::vector<std::size_t>>(*m.site_permutation) : std::nullopt);
}

// The particle and symmetry checks a build of the model's terms makes first.
template <class Basis>
void verify_build_checks(const EdModel<Basis>& model, const ModelChecks& checks) {
  OperatorBuilder<Basis>(model.basis(), model.basis())
      .terms(model.terms())
      .particle_conservation(checks.particle_conservation)
      .symmetry_compatibility(checks.symmetry_compatibility)
      .verify();
}

// The model over a shell: the terms typed, the checks, components and site
// permutation applied (every refusal of the model's configuration), then
// the checks `use` makes before anything is listed: creation's, or a
// build's (its particle and symmetry checks, then its walk).
template <class Basis>
JudgedTerms judge_on_shell(Basis shell, const TermModel& m, TermUse use, const BeforeBuild& before_build) {
  const EdModel<Basis> model = model_on(std::move(shell), m);
  if (use == TermUse::Create) {
    model.verify_terms();
    probe_walks(model.basis(), m, model.terms());
  } else {
    if (before_build) before_build();
    verify_build_checks(model, m.checks);
    probe_walks(model.basis(), m, model.terms());
  }
  return judged(model.basis(), model.terms());
}

// A matrix-valued sector: its generators' checks, its parent's shell, the
// model over it and the sector's checks of creation, which builds the
// parent's operator (so walks its couplings).
template <class Basis>
JudgedTerms judge_sector_terms(const TermModel& m, Basis parent,
                               const std::vector<SharedSymmetryMap<typename Basis::StateType>>& maps) {
  const std::optional<TermCheckPlan> plan = maps_check_plan(parent, maps);
  const EdModel<Basis> model = model_on(parent, m);
  check_sector_terms(parent, plan ? &*plan : nullptr, model, m.checks);
  probe_walks(model.basis(), m, model.terms());
  return judged(model.basis(), model.terms());
}

// Whether a request's basis is an unreduced chain that lists no state
// (every state its own index), so that building it costs nothing.
bool free_chain(const BasisRequest& basis) {
  return std::visit(
      [](const auto& r) {
        using R = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<R, SpinBasisRequest>) {
          return !r.up && !r.up_sectors && !r.momentum && !r.parity && r.symmetries.empty() &&
                 !r.matrix_symmetry;
        } else if constexpr (std::is_same_v<R, BosonBasisRequest> ||
                             std::is_same_v<R, SpinlessFermionBasisRequest>) {
          bool plain = !r.particles && !r.particle_sectors && r.symmetries.empty() && !r.matrix_symmetry;
          if constexpr (std::is_same_v<R, SpinlessFermionBasisRequest>) plain = plain && !r.momentum;
          return plain;
        } else {
          return false;
        }
      },
      static_cast<const BasisRequest::variant&>(basis));
}

// A tensor product of chains of every state (nested products too): built
// unsized, it lists no state. (A photon basis lists its states whatever its
// matter: it is walked on a view.)
bool free_product(const BasisRequest& basis) {
  const auto free = [](const BasisRequest& part) { return free_chain(part) || free_product(part); };
  if (const auto* tensor = std::get_if<TensorBasisRequest>(&basis))
    return std::all_of(tensor->factors.begin(), tensor->factors.end(), free);
  return false;
}

bool phase_free_chain(const BasisRequest& basis);
void refuse_non_hermitian_photon_total_early(const TermModel& m, BeforeBuild& on_shell);
void refuse_non_hermitian_free_photon_early(const TermModel& m, BeforeBuild& on_shell);

// A tensor product with a factor that lists its states, every such factor
// a small sector without symmetry phases (at most 2^20 states, exactly
// counted) and every other a chain of every state: built unsized, it lists
// only its small factors, and its entries stay within the terms' bound.
bool small_sector_product(const BasisRequest& basis) {
  const auto* tensor = std::get_if<TensorBasisRequest>(&basis);
  if (tensor == nullptr) return false;
  constexpr std::uint64_t kMostListed = std::uint64_t{1} << 20;
  bool listed = false;
  for (const BasisRequest& factor : tensor->factors) {
    if (free_chain(factor)) continue;
    if (!phase_free_chain(factor)) return false;
    const BasisEstimate estimate = estimate_basis(factor, true);
    if (!estimate.exact || estimate.parent > kMostListed) return false;
    listed = true;
  }
  return listed;
}

// The largest local dimension of a request's chains and photon modes.
std::uint64_t largest_local_dimension(const BasisRequest& basis) {
  return std::visit(
      [](const auto& r) -> std::uint64_t {
        using R = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<R, SpinBasisRequest>) {
          return std::uint64_t{r.spin_twice} + 1;
        } else if constexpr (std::is_same_v<R, BosonBasisRequest>) {
          return r.states_per_site;
        } else if constexpr (std::is_same_v<R, TensorBasisRequest>) {
          std::uint64_t most = 2;
          for (const BasisRequest& factor : r.factors) most = std::max(most, largest_local_dimension(factor));
          return most;
        } else if constexpr (std::is_same_v<R, PhotonBasisRequest>) {
          return std::max(largest_local_dimension(*r.matter), saturating_add(r.photon_cutoff, 1));
        } else {
          return 2;
        }
      },
      static_cast<const BasisRequest::variant&>(basis));
}

// A bound on the modulus of any entry the terms make on a product of free
// chains: no local letter's element exceeds the local dimension D (a spin's
// z and ladder elements are at most S + 1/2 < D, a boson's or photon's at
// most D - 1), so a coupling of k letters adds at most |c| D^k.
double product_entry_bound(const BasisRequest& basis, std::span<const OperatorSpec> terms) {
  const auto d = static_cast<double>(largest_local_dimension(basis));
  double bound = 0.0;
  for (const OperatorSpec& term : terms) {
    // Every character but the separators, a bound on the letters.
    const std::string_view text = term.product().text();
    const auto count = static_cast<double>(std::count_if(text.begin(), text.end(), [](char c) { return c != '|'; }));
    const double letters = std::pow(d, count);
    for (const Coupling& coupling : term.couplings()) bound += std::abs(coupling.coefficient) * letters;
  }
  return bound;
}

// Judges a term model in the order its handler meets the faults, with the
// texts the handler gives, before any state is listed. `packed`: the
// handler builds packed bases only (the one-shot solve), whatever the
// request's storage.
JudgedTerms judge_term_model(const TermModel& m, TermUse use, bool packed = false,
                             const BeforeBuild& before_build = {}) {
  const BasisStorage storage = packed ? BasisStorage{} : basis_storage(m.basis);
  if (storage.matrix_sector) {
    if (storage.wide) {
      const auto maps = wide_matrix_symmetry_maps(m.basis);
      return judge_sector_terms(m, wide_shell_basis(without_runtime_symmetries(m.basis, false), false), maps);
    }
    const auto maps = matrix_symmetry_maps(m.basis);
    std::optional<PackedBasis> parent = shell_basis(without_runtime_symmetries(m.basis, false), false);
    probe_matrix_symmetry(m.basis);
    return judge_sector_terms(m, std::move(*parent), maps);
  }
  if (storage.wide) return judge_on_shell(wide_shell_basis(m.basis, false), m, use, before_build);
  const bool composite = std::get_if<TensorBasisRequest>(&m.basis) != nullptr ||
                         std::get_if<PhotonBasisRequest>(&m.basis) != nullptr;
  if (composite) {
    // A composite judges its fields and its terms' forms before its factors.
    check_basis_request(m.basis);
    const std::vector<OperatorSpec> typed = typed_terms(m.terms);
    check_composite_term_forms(m.basis, typed);
    for (const TermComponentRequest& component : m.components)
      check_composite_term_forms(m.basis, typed_terms(component.terms));
    // Then every coupling's sites, before any walk of its factors.
    if (!m.site_permutation) refuse_terms_off_the_lattice(m.basis, m.terms, m.components);
  }
  // A product's size follows from its factors: a solve's settings are
  // judged against it, then a product too large for any operator is refused
  // before its factors list a state.
  BeforeBuild on_shell = before_build;
  const std::optional<std::uint64_t> product = composite ? closed_form_dimension(m.basis) : std::nullopt;
  if (product && before_build) {
    before_build();
    on_shell = {};
  }
  // A product of chains of every state is walked for its terms' Hermiticity
  // on columns that list no state, before its size is judged (its factors
  // hold nothing that the particle and symmetry checks could refuse).
  if (product && *product < kSaturated && use == TermUse::Build && m.checks.hermiticity && m.components.empty() &&
      free_product(m.basis)) {
    const std::vector<OperatorSpec> typed = typed_terms(m.terms);
    refuse_non_hermitian_early(build_unsized_basis(m.basis), typed, product_entry_bound(m.basis, typed),
                               kHermiticityColumns, kHermiticityWalkColumns);
  }
  // A product of small sectors (and chains of every state) is walked the
  // same way on its listed factors, once its terms pass the particle and
  // symmetry checks that a build makes first.
  if (use == TermUse::Build && m.checks.hermiticity && m.components.empty() && small_sector_product(m.basis)) {
    refuse_unindexable_composite(m.basis);
    if (on_shell) {
      on_shell();
      on_shell = {};
    }
    const EdModel<PackedBasis> model = model_on(build_unsized_basis(m.basis), m);
    if (model.basis().len() < (std::uint64_t{1} << 63)) {
      verify_build_checks(model, m.checks);
      refuse_non_hermitian_early(model.basis(), model.terms(), product_entry_bound(m.basis, model.terms()),
                                 kHermiticityColumns, kHermiticityWalkColumns);
    }
  }
  if (use == TermUse::Build && m.checks.hermiticity && m.components.empty()) {
    refuse_non_hermitian_photon_total_early(m, on_shell);
    refuse_non_hermitian_free_photon_early(m, on_shell);
  }
  refuse_unholdable_composite(m.basis);
  std::optional<PackedBasis> shell = shell_basis(m.basis, false);
  if (!shell) {
    // A user basis: its letters belong to the host, only their names are
    // judged here, and the sites they act on.
    const std::vector<OperatorSpec> typed = typed_terms(m.terms);
    std::vector<std::vector<OperatorSpec>> component_terms;
    for (const TermComponentRequest& component : m.components)
      component_terms.push_back(typed_terms(component.terms));
    if (!m.site_permutation) {
      refuse_user_terms_off_the_lattice(m.basis, typed);
      for (const std::vector<OperatorSpec>& terms : component_terms)
        refuse_user_terms_off_the_lattice(m.basis, terms);
    }
    return {};
  }
  return judge_on_shell(std::move(*shell), m, use, on_shell);
}

// ---------------------------------------------------------------------------
// Memory.

// The tests of whether a basis's states can be held that its builders make
// before they list one (their texts kept): the request's own basis, or a
// matrix-valued sector's particle sector. A list that only the room left
// refuses is kept back for the plan, which counts it in full: the plan's
// refusal speaks first (judge_planned).
void size_basis(const BasisRequest& request, bool packed = false) {
  const DeferStateCountRefusals deferred;
  const BasisStorage storage = packed ? BasisStorage{} : basis_storage(request);
  const BasisRequest& listed = storage.matrix_sector ? without_runtime_symmetries(request, false) : request;
  refuse_unindexable_composite(listed);
  if (storage.wide)
    wide_shell_basis(listed, true);
  else
    shell_basis(listed, true);
}

const char* const kShrinkBasis =
    "choose a smaller particle sector (`up`, `particles`, ...) or reduce the basis by its symmetries "
    "(`momentum`, `parity`, `symmetries`)";

// The symmetries a chain's request may still add: the built-in momentum
// and parity where neither general symmetries nor (for parity) a momentum
// other than 0 or L/2 rule them out, and general symmetries where neither
// built-in one is given. Absent for the other kinds, which keep the whole
// list.
template <class R>
std::optional<std::vector<const char*>> symmetries_left(const R& r) {
  std::vector<const char*> left;
  if constexpr (std::is_same_v<R, SpinBasisRequest> || std::is_same_v<R, SpinlessFermionBasisRequest>) {
    bool parity_given = false;
    bool parity_allowed = std::is_same_v<R, SpinBasisRequest>;
    if constexpr (std::is_same_v<R, SpinBasisRequest>) parity_given = r.parity.has_value();
    if (r.momentum && r.sites > 0) {
      const std::int64_t k = static_cast<std::int64_t>(*r.momentum) % static_cast<std::int64_t>(r.sites);
      parity_allowed = parity_allowed && (k == 0 || 2 * k == static_cast<std::int64_t>(r.sites) ||
                                          -2 * k == static_cast<std::int64_t>(r.sites));
    }
    if (r.symmetries.empty() && !r.momentum) left.push_back("`momentum`");
    if (r.symmetries.empty() && parity_allowed && !parity_given) left.push_back("`parity`");
    if (!r.momentum && !parity_given) left.push_back("`symmetries`");
    return left;
  }
  return std::nullopt;
}

// kShrinkBasis naming only the symmetries the request has not given.
std::string shrink_basis_advice(const BasisRequest& basis) {
  const std::optional<std::vector<const char*>> left = std::visit(
      [](const auto& r) { return symmetries_left(r); }, static_cast<const BasisRequest::variant&>(basis));
  if (!left || left->size() == 3) return kShrinkBasis;
  std::string text = "choose a smaller particle sector (`up`, `particles`, ...)";
  if (left->empty()) return text;
  text += " or reduce the basis by its symmetries (";
  for (std::size_t i = 0; i < left->size(); ++i) text += std::string(i > 0 ? ", " : "") + (*left)[i];
  return text + ")";
}

// The basis once built, and the build's own working memory: the larger of
// the build and what follows it is the command's peak.
void hold_basis(CommandPlan& plan, const BasisEstimate& basis) {
  plan.hold("the basis", 1, basis.held_bytes);
}

CommandPlan build_phase(const BasisEstimate& basis, std::string shrink = kShrinkBasis) {
  CommandPlan plan;
  hold_basis(plan, basis);
  plan.hold("the basis build's working memory", 1, basis.build_bytes);
  plan.advise(std::move(shrink));
  return plan;
}

CommandPlan larger(CommandPlan a, CommandPlan b) { return a.peak_bytes() >= b.peak_bytes() ? a : b; }

// Stored entries of a dimension-n operator whose columns hold at most
// `per_column` each (unknown: one a column).
std::uint64_t operator_entries(std::uint64_t n, const std::optional<std::uint64_t>& per_column) {
  return std::min(saturating_mul(n, per_column.value_or(1)), saturating_mul(n, n));
}

// The answer of an operator: its index and value arrays copied into the
// result, and its JSON text (a number a few dozen characters), held twice
// while it is handed over.
void hold_operator_answer(CommandPlan& plan, std::uint64_t rows, std::uint64_t entries) {
  plan.hold("the operator's answer", entries, 2 * sizeof(std::uint64_t) + sizeof(Complex) + 2 * 48);
  plan.hold("the operator's answer offsets", rows, sizeof(std::uint64_t) + 2 * 12);
}

// The listing of `count` states of `bits` bits.
void hold_listing(CommandPlan& plan, std::uint64_t count, std::uint64_t bits) {
  plan.hold("the listed states", count, listed_state_bytes(bits));
}

// ---------------------------------------------------------------------------
// Orbits and registrations.

// Bytes one reduction of a state answers (its texts, phases and word).
constexpr std::uint64_t kReductionBytes = 512;

// log2 of a lower bound on the order of the group a reducer's maps make,
// when every map permutes the sites of one lattice without relabelling
// their values: absent otherwise.
struct SiteGroup {
  double log2_order = 0.0;
  std::uint64_t sites = 0;
  std::uint64_t local_dimension = 2;
};

std::optional<SiteGroup> site_group(const PackedSymmetryReducer& reducer) {
  SiteGroup group;
  std::vector<std::vector<std::uint64_t>> permutations;
  for (const auto& g : reducer.generators()) {
    const auto* adapter = dynamic_cast<const LatticeMapAdapter<PackedState>*>(g.map.get());
    if (adapter == nullptr) return std::nullopt;
    const LatticeSymmetryMap& map = adapter->lattice();
    if (!permutations.empty() &&
        (map.sites() != group.sites || map.local_dimension() != group.local_dimension))
      return std::nullopt;
    group.sites = map.sites();
    group.local_dimension = map.local_dimension();
    for (std::uint64_t i = 0; i < map.sites(); ++i)
      for (std::uint64_t a = 0; a < map.local_dimension(); ++a)
        if (map.local_map(i, a) != a) return std::nullopt;
    permutations.push_back(map.destinations());
  }
  if (permutations.empty()) return std::nullopt;
  group.log2_order = permutation_group_log2_order_at_least(permutations, group.sites, 1e9);
  return group;
}

// Refuses, before any orbit is traced, states whose orbits hold more states
// than the process may hold: the orbit of a state under a group of site
// permutations holds at least |G| / prod_v (n_v!) states, n_v the sites
// holding value v (no permutation of the sites fixes more). The walk counts
// the rest as it grows.
void refuse_large_orbits(const PackedSymmetryReducer& reducer, const std::vector<PackedState>& states) {
  if (states.empty()) return;
  const std::optional<SiteGroup> group = site_group(reducer);
  if (!group) return;
  const std::uint64_t most = available_memory_bytes() / kOrbitStateBytes<PackedState>;
  const double most_log2 = std::log2(static_cast<double>(std::max<std::uint64_t>(most, 1)));
  std::vector<std::uint64_t> counts(group->local_dimension);
  // log2(k!) for k up to the sites, summed here: the C library's gamma
  // function writes a process-wide sign, which concurrent plans would race on.
  std::vector<double> log2_factorial(group->sites + 1, 0.0);
  for (std::uint64_t k = 2; k <= group->sites; ++k)
    log2_factorial[k] = log2_factorial[k - 1] + std::log2(static_cast<double>(k));
  for (const PackedState state : states) {
    std::fill(counts.begin(), counts.end(), 0);
    PackedState rest = state;
    for (std::uint64_t i = 0; i < group->sites; ++i) {
      ++counts[static_cast<std::uint64_t>(rest % group->local_dimension)];
      rest /= group->local_dimension;
    }
    double stabiliser = 0.0;
    for (const std::uint64_t n : counts) stabiliser += log2_factorial[n];
    if (group->log2_order - stabiliser > most_log2 + 1.0) throw orbit_too_large_error(most);
  }
}

// ---------------------------------------------------------------------------
// One-shot and model commands.

struct OneShot {
  BasisEstimate basis;
  JudgedTerms terms;
  // The advice that names a smaller sector of the request's basis.
  std::string shrink;
};


// Whether a request's basis is a chain without symmetry phases (its
// particle sectors and occupation rules aside), so that real couplings
// give real entries.
bool phase_free_chain(const BasisRequest& basis) {
  return std::visit(
      [](const auto& r) {
        using R = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<R, SpinBasisRequest>) {
          return !r.momentum && !r.parity && r.symmetries.empty() && !r.matrix_symmetry;
        } else if constexpr (std::is_same_v<R, SpinlessFermionBasisRequest>) {
          return !r.momentum && r.symmetries.empty() && !r.matrix_symmetry;
        } else if constexpr (std::is_same_v<R, BosonBasisRequest> ||
                             std::is_same_v<R, SpinfulFermionBasisRequest>) {
          return r.symmetries.empty() && !r.matrix_symmetry;
        } else {
          return false;
        }
      },
      static_cast<const BasisRequest::variant&>(basis));
}

// The sites, local values and particle counts of a sector whose states are
// every state of one of those digit sums, one digit a site, in ascending
// order: a spin chain of `up` or `up_sectors` (two values a site for spin
// one-half), spinless fermions of `particles` or `particle_sectors`, or
// bosons of those, without symmetries and not reversed. Absent for every
// other request.
struct WeightSector {
  std::uint64_t sites = 0;
  std::vector<std::uint64_t> counts;
  std::uint64_t levels = 2;
};
std::optional<WeightSector> weight_sector(const BasisRequest& basis) {
  const auto sector = [](std::uint64_t sites, const std::optional<std::size_t>& one,
                         const std::optional<std::vector<std::size_t>>& some,
                         std::uint64_t levels) -> std::optional<WeightSector> {
    if (one.has_value() == some.has_value()) return std::nullopt;
    if (one) return WeightSector{sites, {*one}, levels};
    return WeightSector{sites, std::vector<std::uint64_t>(some->begin(), some->end()), levels};
  };
  return std::visit(
      [&](const auto& r) -> std::optional<WeightSector> {
        using R = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<R, SpinBasisRequest>) {
          if (r.momentum || r.parity || !r.symmetries.empty() || r.matrix_symmetry || r.reverse)
            return std::nullopt;
          return sector(r.sites, r.up, r.up_sectors, std::uint64_t{r.spin_twice} + 1);
        } else if constexpr (std::is_same_v<R, SpinlessFermionBasisRequest>) {
          if (r.momentum || !r.symmetries.empty() || r.matrix_symmetry || r.reverse) return std::nullopt;
          return sector(r.sites, r.particles, r.particle_sectors, 2);
        } else if constexpr (std::is_same_v<R, BosonBasisRequest>) {
          if (!r.symmetries.empty() || r.matrix_symmetry || r.reverse) return std::nullopt;
          return sector(r.sites, r.particles, r.particle_sectors, r.states_per_site);
        } else {
          return std::nullopt;
        }
      },
      static_cast<const BasisRequest::variant&>(basis));
}

// Coupling applications a plan may spend counting the entries of an
// unreduced chain exactly: a materialisation's answer (a few dozen bytes of
// text an entry) and a projection's products are counted by them, and a
// bound from the busiest column can be twice the count.
constexpr std::uint64_t kCountedApplications = std::uint64_t{1} << 26;

// The projection of a matrix-valued sector's parent operator H (on
// `parent` states, its columns bounded by the judged terms, or of
// `h_counted` entries where a walk counted them) by the sector's projector P
// of `projector` entries: H built, then H P formed from both as entry
// lists, its entries (P's entries times H's entries a column: at most its
// column bound, on average its counted entries over its columns) gathered
// in a list that grows by doubling, then compressed; P^H (H P) formed the
// same way, its list with room to grow within H P's count (the sums over
// each orbit keep far fewer entries than H P: at most the sector's, where
// its `sector` states are counted). The larger of the two products beside
// H, or H's build where that is larger.
void plan_sector_projection(CommandPlan& plan, std::uint64_t parent, std::uint64_t projector,
                            std::uint64_t sector, const JudgedTerms& terms, bool real,
                            std::optional<std::uint64_t> h_counted) {
  const std::uint64_t bound = operator_entries(parent, terms.column_entries);
  const std::uint64_t h_entries = h_counted ? std::min(*h_counted, bound) : bound;
  const std::uint64_t per_column = h_counted && parent > 0 ? h_entries / parent + (h_entries % parent != 0)
                                                           : terms.column_entries.value_or(parent);
  const std::uint64_t hp_entries =
      std::min(saturating_mul(projector, per_column), saturating_mul(parent, parent));
  // The sector's entries: a sector column meets at most a representation's
  // dimension of states in each orbit H reaches from its own.
  const std::uint64_t e = parent == 0 ? 0 : projector / parent;
  const std::uint64_t sector_entries =
      sector == 0
          ? hp_entries
          : std::min(hp_entries, saturating_mul(sector, std::min(sector, saturating_mul(per_column, e))));
  const OperatorExtent h{parent, parent, h_entries, 0, real};
  CommandPlan build;
  plan_operator(build, h, StorageFormat::Csc, "the parent's operator");
  const std::uint64_t triplet = sizeof(Triplet);
  const std::uint64_t compressed = sizeof(std::uint64_t) + sizeof(Complex);
  const std::uint64_t first = saturating_add(saturating_mul(saturating_add(h_entries, projector), triplet),
                                             saturating_mul(hp_entries, 2 * triplet));
  const std::uint64_t second =
      saturating_add(saturating_mul(saturating_add(hp_entries, projector), compressed + triplet),
                     saturating_mul(sector_entries, 2 * triplet));
  CommandPlan projection;
  projection.hold("the parent's operator", operator_bytes(h, StorageFormat::Csc), 1);
  projection.hold("the projection's entry lists", std::max(first, second), 1);
  // H's build is over before the products start.
  plan.include(build.peak_bytes() >= projection.peak_bytes() ? build : projection);
}

// A matrix-valued sector's model keeps two projectors of its columns'
// entries (an index and an amplitude each), assembled from copies of the
// entries (three at once, 32 bytes each), and projects its parent's
// operator into the sector. A parent chain of every state, or of a sector
// of particle counts (on a view that lists none of its states), has its
// operator's entries counted by a walk.
std::optional<std::uint64_t> walked_sector_entries(const BasisRequest& parent, const JudgedTerms& terms,
                                                   std::uint64_t n);
void plan_matrix_sector_model(CommandPlan& plan, const BasisRequest& request, const BasisEstimate& basis,
                              const JudgedTerms& terms) {
  const BasisRequest parent = without_runtime_symmetries(request, false);
  std::optional<std::uint64_t> counted;
  if (free_chain(parent) && !basis_storage(parent).wide) {
    counted = walked_entries(build_unsized_basis(parent), terms.terms, kCountedApplications);
  } else if (!basis_storage(parent).wide) {
    counted = walked_sector_entries(parent, terms, basis.parent);
  }
  const std::uint64_t projector = matrix_sector_entries(request, basis.parent);
  plan.hold("the sector's projectors", projector, 2 * (sizeof(std::uint64_t) + sizeof(Complex)) + 3 * 32);
  plan_sector_projection(plan, basis.parent, projector, basis.dimension, terms, phase_free_chain(parent),
                         counted);
}

template <class Chain>
constexpr bool kWeightChain =
    std::is_same_v<Chain, SpinBasis1D> || std::is_same_v<Chain, SpinlessFermionBasis1D>;
template <std::size_t N>
constexpr bool kWeightChain<WideSpinBasis<N>> = true;

// The sites and the (up, down) count pairs of a spinful sector, of one pair
// or a union of pairs, and a rule on local occupations for one pair, without
// symmetries or reversal: its states are pairs of patterns of those
// weights. Absent for every other request.
struct SpinfulPairs {
  std::uint64_t sites = 0;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> pairs;
  // A rule on local occupations, for one pair: what a site's down orbital
  // may hold where its up orbital is empty and where it is occupied (bit 0:
  // empty, bit 1: occupied).
  std::optional<std::pair<unsigned, unsigned>> rule;
};
std::optional<SpinfulPairs> spinful_sector(const BasisRequest& basis) {
  const auto* r = std::get_if<SpinfulFermionBasisRequest>(&basis);
  if (r == nullptr || !r->symmetries.empty() || r->matrix_symmetry || r->reverse) return std::nullopt;
  SpinfulPairs out{r->sites, {}, std::nullopt};
  if (r->particle_sectors) {
    for (const auto& [up, down] : *r->particle_sectors) out.pairs.emplace_back(up, down);
  } else if (r->particles_up && r->particles_down) {
    out.pairs.emplace_back(*r->particles_up, *r->particles_down);
  }
  if (out.pairs.empty()) return std::nullopt;
  if (r->allowed_local_occupancies) {
    if (out.pairs.size() != 1) return std::nullopt;
    // A site's pattern: bit 0 its up orbital, bit 1 its down orbital.
    const auto allows = [&](std::size_t pattern) {
      const auto& allowed = *r->allowed_local_occupancies;
      return std::find(allowed.begin(), allowed.end(), pattern) != allowed.end() ? 1u : 0u;
    };
    out.rule = std::make_pair(allows(0) | (allows(2) << 1), allows(1) | (allows(3) << 1));
  }
  return out;
}

// Calls f with a view of `sector` on the chain that `family` holds, where
// one exists: a weight view for one bit a site, a digit-sum view for more
// levels.
template <class Family, class F>
void with_sector_view(const Family& family, const WeightSector& sector, const std::optional<TermCheckPlan>& plan,
                      F&& f) {
  family.visit([&](const auto& chain) {
    using Chain = std::decay_t<decltype(chain)>;
    if constexpr (kWeightChain<Chain>) {
      if (sector.levels == 2) {
        if (const auto view = WeightSectorView<Chain>::make(chain, sector.sites, sector.counts, plan)) f(*view);
        return;
      }
    }
    if constexpr (std::is_same_v<Chain, SpinBasis1D> || std::is_same_v<Chain, BosonBasis1D>) {
      if (const auto view = DigitSumSectorView<Chain>::make(chain, sector.sites, sector.levels, sector.counts, plan))
        f(*view);
    }
  });
}

// The early Hermiticity test of a one-shot build on such a sector or a
// spinful one, walked on a view of the sector that lists none of its states.
void refuse_non_hermitian_sector_early(const BasisRequest& request, const JudgedTerms& terms) {
  if (const std::optional<SpinfulPairs> spinful = spinful_sector(request)) {
    const std::optional<PackedBasis> shell = shell_basis(request, false);
    if (!shell) return;
    const std::optional<TermCheckPlan> plan = term_check_plan(*shell);
    shell->visit([&](const auto& chain) {
      using Chain = std::decay_t<decltype(chain)>;
      if constexpr (std::is_same_v<Chain, SpinfulFermionBasis1D>) {
        if (spinful->rule) {
          const auto [up, down] = spinful->pairs.front();
          if (const auto view = SpinfulRuleView<Chain>::make(chain, spinful->sites, up, down, spinful->rule->first,
                                                             spinful->rule->second, plan))
            refuse_non_hermitian_early(*view, terms.terms, terms.largest_entry, kHermiticityColumns,
                                       kHermiticityWalkColumns);
        } else if (const auto view = SpinfulUnionView<Chain>::make(chain, spinful->sites, spinful->pairs, plan)) {
          refuse_non_hermitian_early(*view, terms.terms, terms.largest_entry, kHermiticityColumns,
                                     kHermiticityWalkColumns);
        }
      }
    });
    return;
  }
  const std::optional<WeightSector> sector = weight_sector(request);
  if (!sector) return;
  const auto walk = [&](const auto& family) {
    with_sector_view(family, *sector, term_check_plan(family), [&](const auto& view) {
      refuse_non_hermitian_early(view, terms.terms, terms.largest_entry, kHermiticityColumns,
                                 kHermiticityWalkColumns);
    });
  };
  // Wide states hold spins one-half only; a chain of more levels that the
  // commands would hold wide is judged only where it is packed (the
  // one-shot solve's mixed radix), and was refused otherwise.
  if (basis_storage(request).wide && sector->levels == 2) {
    walk(wide_shell_basis(request, false));
  } else if (const std::optional<PackedBasis> shell = shell_basis(request, false)) {
    walk(*shell);
  }
}

// Walks the terms' model on a photon basis over `matter` built without its
// states, once the terms pass the particle and symmetry checks (the solve's
// settings judged first, where still due): `walk(basis, plan, refuse)` gets
// that basis, its check plan and a function that walks a view of it.
template <class Walk>
void walk_unlisted_photon(const TermModel& m, BeforeBuild& on_shell, PackedBasis matter, std::uint64_t cutoff,
                          std::optional<std::uint64_t> total, Walk&& walk) {
  if (on_shell) {
    on_shell();
    on_shell = {};
  }
  const EdModel<PackedBasis> model =
      model_on(PackedBasis(PackedPhotonBasis::unlisted(std::move(matter), cutoff, total)), m);
  verify_build_checks(model, m.checks);
  const double bound = product_entry_bound(m.basis, model.terms());
  const std::optional<TermCheckPlan> plan = term_check_plan(model.basis());
  const auto refuse = [&](const auto& view) {
    refuse_non_hermitian_early(view, model.terms(), bound, kHermiticityColumns, kHermiticityWalkColumns);
  };
  model.basis().visit([&](const auto& basis) {
    if constexpr (std::is_same_v<std::decay_t<decltype(basis)>, PackedPhotonBasis>) walk(basis, plan, refuse);
  });
}

// The early Hermiticity test of a photon basis of one total over a matter
// chain of every state, once its terms pass the particle and symmetry
// checks: its states are the matter's of the numbers the total allows (a
// sector of the matter chain, ranked by a view), each with its photon
// number, listed nowhere.
void refuse_non_hermitian_photon_total_early(const TermModel& m, BeforeBuild& on_shell) {
  const auto* photon = std::get_if<PhotonBasisRequest>(&m.basis);
  if (photon == nullptr || !photon->total_excitations || !free_chain(*photon->matter) ||
      photon->photon_cutoff == kSaturated)
    return;
  const std::uint64_t total = *photon->total_excitations;
  const std::uint64_t bottom = total > photon->photon_cutoff ? total - photon->photon_cutoff : 0;
  constexpr std::uint64_t kMostNumbers = 4096;
  if (total - bottom >= kMostNumbers) return;
  // The matter request with those numbers as its sector.
  BasisRequest numbered = *photon->matter;
  std::vector<std::size_t> numbers;
  for (std::uint64_t q = bottom; q <= total; ++q) numbers.push_back(q);
  std::visit(
      [&](auto& r) {
        using R = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<R, SpinBasisRequest>) {
          r.up_sectors = numbers;
        } else if constexpr (std::is_same_v<R, SpinlessFermionBasisRequest> || std::is_same_v<R, BosonBasisRequest>) {
          r.particle_sectors = numbers;
        }
      },
      static_cast<BasisRequest::variant&>(numbered));
  std::optional<WeightSector> sector = weight_sector(numbered);
  if (!sector) return;
  // Numbers no matter state reaches hold nothing.
  const std::uint64_t most = saturating_mul(sector->sites, sector->levels - 1);
  std::erase_if(sector->counts, [&](std::uint64_t q) { return q > most; });
  if (sector->counts.empty()) return;
  walk_unlisted_photon(m, on_shell, build_unsized_basis(*photon->matter), photon->photon_cutoff, total,
                       [&](const PackedPhotonBasis& basis, const auto& plan, const auto& refuse) {
                         with_sector_view(basis.matter(), *sector, std::nullopt, [&](const auto& matter) {
                           refuse(PhotonTotalView<std::decay_t<decltype(matter)>>(basis, matter, plan));
                         });
                       });
}

// The early Hermiticity test of a photon basis without a total over a
// chain of every state or a sector of particle counts, once its terms pass
// the particle and symmetry checks: its states are every matter state with
// every photon number, ranked by a view, listed nowhere.
void refuse_non_hermitian_free_photon_early(const TermModel& m, BeforeBuild& on_shell) {
  const auto* photon = std::get_if<PhotonBasisRequest>(&m.basis);
  if (photon == nullptr || photon->total_excitations || photon->photon_cutoff == kSaturated) return;
  const bool free = free_chain(*photon->matter);
  const std::optional<WeightSector> sector = free ? std::nullopt : weight_sector(*photon->matter);
  if (!free && !sector) return;
  std::optional<PackedBasis> matter =
      free ? std::optional<PackedBasis>(build_unsized_basis(*photon->matter)) : shell_basis(*photon->matter, false);
  if (!matter) return;
  walk_unlisted_photon(m, on_shell, std::move(*matter), photon->photon_cutoff, std::nullopt,
                       [&](const PackedPhotonBasis& basis, const auto& plan, const auto& refuse) {
                         const auto walk = [&](const auto& view) {
                           if (view) refuse(*view);
                         };
                         if (free) {
                           walk(PhotonFreeView<PackedBasis>::make(basis, basis.matter(), plan));
                           return;
                         }
                         with_sector_view(basis.matter(), *sector, std::nullopt, [&](const auto& view) {
                           walk(PhotonFreeView<std::decay_t<decltype(view)>>::make(basis, view, plan));
                         });
                       });
}

// The faults of a one-shot build that its request decides, in the build's
// order, before any memory is judged.
JudgedTerms judge_one_shot_faults(const TermModel& m, bool packed = false,
                                  const SolverRequest* solver = nullptr) {
  // A solve judges its settings against the dimension before it builds.
  const BeforeBuild before_build = [&] {
    if (solver == nullptr) return;
    const BasisEstimate basis = estimate_basis(m.basis, packed);
    if (basis.exact) judge_solver_settings(*solver, basis.dimension);
  };
  JudgedTerms terms = judge_term_model(m, TermUse::Build, packed, before_build);
  // A sum that is not Hermitian is refused once the whole operator is
  // built; on a chain that costs nothing to build, its first columns often
  // decide it at once; a sector of particle counts, or a spinful one of an
  // up and a down count, is walked without listing it.
  if (m.checks.hermiticity && free_chain(m.basis) && !basis_storage(m.basis).wide) {
    refuse_non_hermitian_early(build_unsized_basis(m.basis), terms.terms, terms.largest_entry,
                               kHermiticityColumns, kHermiticityWalkColumns);
  } else if (m.checks.hermiticity) {
    refuse_non_hermitian_sector_early(m.basis, terms);
  }
  return terms;
}

// Whether a request's basis is a chain reduced by symmetries of one
// dimension (a momentum, a parity, symmetry generators), whose states are
// found only by streaming its particle sector.
bool reduced_chain(const BasisRequest& basis) {
  const bool chain = std::visit(
      [](const auto& r) {
        using R = std::decay_t<decltype(r)>;
        return !std::is_same_v<R, TensorBasisRequest> && !std::is_same_v<R, PhotonBasisRequest> &&
               !std::is_same_v<R, UserBasisRequest>;
      },
      static_cast<const BasisRequest::variant&>(basis));
  return chain && !phase_free_chain(basis) && !basis_storage(basis).matrix_sector;
}

// The early Hermiticity test of a one-shot build on a sector reduced by
// symmetries: its representatives cannot be ranked without listing them, so
// a sum whose algebra does not show it Hermitian on the sector is walked on
// the sector listed here, where the listing's build fits and its particle
// sector is one a walk may cross, before the operator's memory is judged.
void refuse_non_hermitian_reduced_early(const TermModel& m, const BasisEstimate& basis, const JudgedTerms& terms,
                                        bool packed) {
  if (!m.checks.hermiticity || !reduced_chain(m.basis) || basis.parent > kHermiticityWalkColumns) return;
  const bool wide = !packed && basis_storage(m.basis).wide;
  const bool hermitian = wide ? terms_hermitian_on(wide_shell_basis(m.basis, false), terms.terms)
                              : terms_hermitian_on(*shell_basis(m.basis, false), terms.terms);
  if (hermitian) return;
  const CommandPlan listing = build_phase(basis);
  if (listing.peak_bytes() > available_memory_bytes()) return;
  if (wide)
    judge_terms_walk(build_wide_basis(m.basis), terms.terms, true);
  else
    judge_terms_walk(build_basis_with_reducer(m.basis), terms.terms, true);
}

// An eigen-solve takes only a Hermitian operator: built without the test,
// its operator is refused once built, in the plain text. The walks that
// answer the test before memory answer that refusal first.
void refuse_unchecked_non_hermitian_early(const TermModel& m, const BasisEstimate& basis,
                                          const JudgedTerms& terms, bool packed, const SolverRequest* solver) {
  TermModel checked = m;
  checked.checks.hermiticity = true;
  try {
    judge_one_shot_faults(checked, packed, solver);
    refuse_non_hermitian_reduced_early(checked, basis, terms, packed);
  } catch (const TalvoError& error) {
    if (error.kind() == ErrorKind::NotHermitian) throw TalvoError::not_hermitian();
    throw;
  }
}

// `eigen_solve`: the command takes only a Hermitian operator.
OneShot judge_one_shot(const TermModel& m, bool packed = false, const SolverRequest* solver = nullptr,
                       bool eigen_solve = false) {
  JudgedTerms terms = judge_one_shot_faults(m, packed, solver);
  size_basis(m.basis, packed);
  BasisEstimate basis = estimate_basis(m.basis, packed);
  refuse_non_hermitian_reduced_early(m, basis, terms, packed);
  if (eigen_solve && !m.checks.hermiticity) refuse_unchecked_non_hermitian_early(m, basis, terms, packed, solver);
  // The chain of every state lists nothing, but a one-shot command holds
  // vectors (and an operator) as long as it: a chain whose states could not
  // even be listed is refused as too large to hold.
  if (free_chain(m.basis) && (packed || !basis_storage(m.basis).wide)) {
    const DeferStateCountRefusals deferred;
    ensure_state_count_holdable(basis.dimension, sizeof(PackedState));
  }
  return {std::move(basis), std::move(terms), shrink_basis_advice(m.basis)};
}

// The basis, then the operator and what the command does with it.
template <class Later>
CommandPlan one_shot_plan(const OneShot& s, Later&& later) {
  CommandPlan after;
  hold_basis(after, s.basis);
  later(after, s.basis.dimension);
  return larger(build_phase(s.basis, s.shrink), std::move(after));
}

// Whether the plan `make` answers fits in the memory left (`advised`: with
// the margin advice keeps, so that it fits when followed at once); a plan
// it refuses on the way does not.
template <class Make>
bool fits(Make&& make, bool advised = false) {
  try {
    const std::uint64_t peak = make().peak_bytes();
    return advised ? holdable_as_advised(peak, 1) : holdable(peak, 1);
  } catch (const TalvoError&) {
    return false;
  }
}

// The largest Krylov dimension below the one `solver` runs with (its own,
// else the default run's) for which `fits(m)` holds, 0 for none: runs of
// thick restart (up to kLanczosThreshold vectors) and of one Lanczos basis
// (above it) each grow with the dimension, and are searched apart.
template <class Fits>
std::uint64_t fitting_krylov_dimension(const SolverRequest& solver, std::uint64_t n, Fits&& fits) {
  const EigshOptions options = eigsh_options(solver);
  const std::uint64_t current = solver.krylov_dimension ? *solver.krylov_dimension : solve::lanczos_dimension(options, n);
  return largest_fitting_either_side(saturating_add(solver.eigenpairs, 1), std::min(current, n),
                                     solve::kLanczosThreshold, fits);
}

// The route without a stored operator, named with its cost.
constexpr const char* kMatrixFreeAdvice =
    "a \"matrix_free\" format applies the terms without storing them, at some 20 to 40 times the time a "
    "product takes on a stored format";

// Whether a "matrix_free" solve applies the terms on the fly instead of
// storing them: above the stored size, on a chain (no host callbacks), and
// with the Hermiticity check on (an operator the walk cannot show
// Hermitian is stored, or refused by the check).
bool applied_on_the_fly(const TermModel& m, StorageFormat format, std::uint64_t n) {
  if (format != StorageFormat::MatrixFree || n <= kStoredUpToDimension || !m.checks.hermiticity) return false;
  return std::visit(
      [](const auto& r) {
        using R = std::decay_t<decltype(r)>;
        return !std::is_same_v<R, TensorBasisRequest> && !std::is_same_v<R, PhotonBasisRequest> &&
               !std::is_same_v<R, UserBasisRequest>;
      },
      static_cast<const BasisRequest::variant&>(m.basis));
}

CommandPlan eigsh_plan(const TermModel& m, StorageFormat format, const SolverRequest& solver,
                       bool packed = false) {
  const OneShot s = judge_one_shot(m, packed, &solver, true);
  // Real couplings on a chain without symmetry phases give real entries.
  const bool real = phase_free_chain(m.basis) && real_terms(s.terms.terms);
  // Each worker of a solve that applies the terms on the fly holds the rows
  // of one column.
  const auto hold_column_buffers = [&](CommandPlan& plan) {
    const std::uint64_t column = operator_entries(1, s.terms.column_entries);
    plan.hold("the products' column buffers", saturating_mul(column, 64 * sizeof(Complex)), 1);
  };
  // A size the request does not count in advance is no size: the solve
  // judges its settings against the dimension, and its Krylov run, once the
  // basis is built.
  const auto partial_solve = [&](CommandPlan& plan, std::uint64_t n, const SolverRequest& settings) {
    if (s.basis.exact) plan_partial_solve(plan, n, settings, false, real, format == StorageFormat::MatrixFree);
  };
  return one_shot_plan(s, [&](CommandPlan& plan, std::uint64_t n) {
    if (applied_on_the_fly(m, format, n)) {
      hold_column_buffers(plan);
    } else {
      plan_operator(plan, OperatorExtent{n, n, operator_entries(n, s.terms.column_entries), 0, real}, format);
      // The route without a stored operator is named only where its own
      // plan, its Krylov run with it, fits; where the stored operator
      // leaves no room for any run, with the largest Krylov dimension
      // whose run fits with the margin advice keeps.
      const auto on_the_fly_fits = [&](const SolverRequest& settings, bool advised) {
        return fits(
            [&] {
              return one_shot_plan(s, [&](CommandPlan& on_the_fly, std::uint64_t) {
                hold_column_buffers(on_the_fly);
                partial_solve(on_the_fly, n, settings);
              });
            },
            advised);
      };
      if (applied_on_the_fly(m, StorageFormat::MatrixFree, n)) {
        if (on_the_fly_fits(solver, false)) {
          plan.advise(kMatrixFreeAdvice);
        } else if (!holdable(plan.peak_bytes(), 1)) {
          const std::uint64_t dimension = fitting_krylov_dimension(solver, n, [&](std::uint64_t dimension_tried) {
            SolverRequest trial = solver;
            trial.krylov_dimension = dimension_tried;
            return on_the_fly_fits(trial, true);
          });
          if (dimension > 0)
            plan.advise("a \"matrix_free\" format with a krylov_dimension of " + std::to_string(dimension) +
                        " (now " +
                        (solver.krylov_dimension ? std::to_string(*solver.krylov_dimension) : std::string("unset")) +
                        ") fits: it applies the terms without storing them, at some 20 to 40 times the time a "
                        "product takes on a stored format, and at the cost of more restarts");
        }
      }
      plan.advise(s.shrink);
    }
    partial_solve(plan, n, solver);
  });
}

}  // namespace

// Coupling applications a "dia" materialisation's plan may spend counting
// its diagonals over every column: each is stored whole, and a sample of
// columns meets only some of a sector's many.
constexpr std::uint64_t kWalkedDiagonalApplications = std::uint64_t{1} << 28;

namespace {

// The distinct diagonals of a one-shot operator of dimension n, walked over
// every column of a packed chain of every state or of a sector of particle
// counts (on a view that lists none of its states), within
// kWalkedDiagonalApplications; absent for every other basis.
std::optional<std::uint64_t> one_shot_diagonals(const TermModel& m, const JudgedTerms& terms,
                                                std::uint64_t n) {
  std::uint64_t couplings = 0;
  for (const OperatorSpec& term : terms.terms) couplings += term.couplings().size();
  if (saturating_mul(n, std::max<std::uint64_t>(couplings, 1)) > kWalkedDiagonalApplications ||
      basis_storage(m.basis).wide)
    return std::nullopt;
  if (free_chain(m.basis)) {
    const PackedBasis chain = build_unsized_basis(m.basis);
    return build_detail::count_diagonals(chain, chain, terms.terms, n, n);
  }
  const std::optional<WeightSector> sector = weight_sector(m.basis);
  const std::optional<PackedBasis> shell = sector ? shell_basis(m.basis, false) : std::nullopt;
  if (!shell) return std::nullopt;
  std::optional<std::uint64_t> diagonals;
  with_sector_view(*shell, *sector, term_check_plan(*shell), [&](const auto& view) {
    diagonals = build_detail::count_diagonals(view, view, terms.terms, n, n);
  });
  return diagonals;
}

std::optional<std::uint64_t> walked_sector_entries(const BasisRequest& parent, const JudgedTerms& terms,
                                                   std::uint64_t n) {
  std::uint64_t couplings = 0;
  for (const OperatorSpec& term : terms.terms) couplings += term.couplings().size();
  if (saturating_mul(n, std::max<std::uint64_t>(couplings, 1)) > kCountedApplications) return std::nullopt;
  const std::optional<WeightSector> sector = weight_sector(parent);
  const std::optional<PackedBasis> shell = sector ? shell_basis(parent, false) : std::nullopt;
  if (!shell || calls_host_code(*shell)) return std::nullopt;
  std::optional<std::uint64_t> entries;
  with_sector_view(*shell, *sector, term_check_plan(*shell), [&](const auto& view) {
    entries = build_detail::count_entries(view, view, terms.terms, n);
  });
  return entries;
}

}  // namespace

CommandPlan plan_command(const command::Materialize& request) {
  const TermModel m{request.basis, request.terms, {}, request.site_permutation, model_checks(request.checks)};
  const OneShot s = judge_one_shot(m);
  std::optional<std::uint64_t> counted;
  if (free_chain(m.basis) && !basis_storage(m.basis).wide && s.basis.exact)
    counted = walked_entries(build_unsized_basis(m.basis), s.terms.terms, kCountedApplications);
  std::optional<std::uint64_t> diagonals;
  if (request.format == StorageFormat::Dia && s.basis.exact)
    diagonals = one_shot_diagonals(m, s.terms, s.basis.dimension);
  const auto in_format = [&](StorageFormat format) {
    return one_shot_plan(s, [&](CommandPlan& plan, std::uint64_t n) {
      const std::uint64_t bound = operator_entries(n, s.terms.column_entries);
      const std::uint64_t entries = counted ? std::min(*counted, bound) : bound;
      const OperatorExtent extent{n, n, entries, diagonals.value_or(0), false};
      plan_operator(plan, extent, format);
      // The model keeps the operator it built; the answer is listed from a
      // copy of it.
      plan.hold("the operator's copy", operator_bytes(extent, format), 1);
      hold_operator_answer(plan, n, entries);
    });
  };
  CommandPlan plan = with_compressed_advice(in_format(request.format), request.format,
                                            [&] { return in_format(StorageFormat::Csc); });
  // A matrix-valued sector's operator is its parent's projected into it,
  // as its model's creation projects it.
  if (!basis_storage(m.basis).matrix_sector) return plan;
  CommandPlan model;
  hold_basis(model, s.basis);
  plan_matrix_sector_model(model, m.basis, s.basis, s.terms);
  model.advise(s.shrink);
  return larger(std::move(plan), std::move(model));
}

CommandPlan plan_command(const command::Eigh& request) {
  const TermModel m{request.basis, request.terms, {}, request.site_permutation, model_checks(request.checks)};
  const OneShot s = judge_one_shot(m, false, nullptr, true);
  // Real couplings on a chain without symmetry phases give a real matrix,
  // which the real solver takes.
  const bool complex_matrix = !(phase_free_chain(m.basis) && real_terms(s.terms.terms));
  return one_shot_plan(s, [&](CommandPlan& plan, std::uint64_t n) {
    plan_dense_solve(plan, n, request.eigenvectors, complex_matrix);
  });
}

CommandPlan plan_command(const command::Eigsh& request) {
  // What the settings alone decide comes first.
  judge_solver_settings(request.solver);
  const TermModel m{request.basis, request.terms, {}, request.site_permutation, model_checks(request.checks)};
  return eigsh_plan(m, request.format, request.solver);
}

CommandPlan plan_command(const SolveRequest& request) {
  judge_solver_settings(request.solver);
  const std::vector<TermComponentRequest> none;
  const std::optional<std::vector<std::size_t>> identity;
  const TermModel m{request.basis, request.terms, none, identity, ModelChecks{}};
  // The one-shot solve builds packed bases only.
  try {
    return eigsh_plan(m, request.format, request.solver, true);
  } catch (const TalvoError& error) {
    throw_one_shot_basis_error(request.basis, error);
  }
}

CommandPlan plan_command(const command::DescribeBasis& request) {
  // The builders' checks, in their order; a matrix-valued sector's
  // generators first, and its first orbit.
  const BasisStorage storage = basis_storage(request.basis);
  if (storage.matrix_sector) {
    if (storage.wide) {
      wide_matrix_symmetry_maps(request.basis);
    } else {
      matrix_symmetry_maps(request.basis);
      shell_basis(without_runtime_symmetries(request.basis, false), false);
      probe_matrix_symmetry(request.basis);
    }
  }
  // A product's listing is judged before its factors, so that a factor too
  // large to list is refused as the product it makes.
  refuse_unlistable_basis(request.basis);
  size_basis(request.basis);
  const BasisEstimate basis = estimate_basis(request.basis);
  // The listing's own test, made once the basis is built, where the count
  // is known before.
  if (basis.exact && !storage.matrix_sector) {
    const DeferStateCountRefusals deferred;
    ensure_state_count_holdable(basis.dimension, listed_state_bytes(basis.state_bits));
  }
  CommandPlan after;
  hold_basis(after, basis);
  hold_listing(after, basis.dimension, basis.state_bits);
  after.advise(kShrinkBasis);
  CommandPlan plan = larger(build_phase(basis), std::move(after));
  // A listing names the basis that cannot be held before its plan.
  refuse_kept_state_count(plan);
  return plan;
}

CommandPlan plan_command(const command::BitwiseStates& request) {
  // A width beyond the widest state is refused by its own text whatever it
  // would hold, before the operands are counted against the memory (an
  // empty batch reads no state and answers empty).
  if (!request.left.empty() && request.width_bits > kMaxStateBits) {
    throw TalvoError::unsupported_backend(
        "basis state requires more than 16384 bits; the request gave `width_bits` " +
        std::to_string(request.width_bits) +
        ": a state holds at most 16384 bits, give `width_bits` 1 to 16384");
  }
  CommandPlan plan;
  hold_listing(plan, request.left.size(), request.width_bits);
  return plan;
}

CommandPlan plan_command(const command::CreateModel& request) {
  const TermModel m{request.basis, request.terms, request.components, request.site_permutation,
                    model_checks(request.checks)};
  // A term off the lattice is refused before the basis is built.
  if (!request.site_permutation)
    refuse_terms_off_the_lattice(request.basis, request.terms, request.components);
  const JudgedTerms terms = judge_term_model(m, TermUse::Create);
  size_basis(request.basis);
  const BasisEstimate basis = estimate_basis(request.basis);
  CommandPlan after;
  hold_basis(after, basis);
  if (basis_storage(request.basis).matrix_sector)
    plan_matrix_sector_model(after, request.basis, basis, terms);
  after.advise(shrink_basis_advice(request.basis));
  return larger(build_phase(basis, shrink_basis_advice(request.basis)), std::move(after));
}

void judge_term_component_faults(const command::CreateOperatorModel& request,
                                 const TermComponentRequest& component) {
  const TermModel m{
      *request.basis, component.terms, {}, request.site_permutation, model_checks(request.checks)};
  // On the basis the handler builds the components on: wide for a spin
  // one-half chain beyond a packed state, packed otherwise.
  const BasisStorage storage = basis_storage(*request.basis);
  judge_one_shot_faults(m, !storage.wide || storage.matrix_sector);
}

OperatorExtent judge_term_component(const command::CreateOperatorModel& request,
                                    const TermComponentRequest& component, bool& exact) {
  // The handler builds the components on a basis of no terms: wide for a
  // spin one-half chain beyond a packed state, packed otherwise.
  const TermModel m{
      *request.basis, component.terms, {}, request.site_permutation, model_checks(request.checks)};
  const BasisStorage storage = basis_storage(*request.basis);
  const OneShot s = judge_one_shot(m, !storage.wide || storage.matrix_sector);
  const std::uint64_t n = s.basis.dimension;
  exact = s.basis.exact;
  const bool real = free_chain(*request.basis) && real_terms(s.terms.terms);
  return OperatorExtent{n, n, operator_entries(n, s.terms.column_entries), 0, real};
}

namespace {

// A wide chain's request as its plan judges it: an unrestricted one, which
// no model lists, judged as its sector of no particles.
BasisRequest judged_wide_request(BasisRequest request) {
  if (auto* spin = std::get_if<SpinBasisRequest>(&request); spin && !spin->up && !spin->up_sectors)
    spin->up = 0;
  return request;
}

}  // namespace

CommandPlan plan_command(const command::CreateBasisPlan& request) {
  // The kinds and sectors a plan does not keep first, then what create_model
  // refuses of the same basis and site permutation, judged on the shell of
  // the packed basis the plan materialises, or of the wide basis a model of
  // a chain wider than 128 bits keeps. Such a chain is planned whatever the
  // model's sizes and backends hold: its plan reduces states, and its
  // materialisation refuses it.
  const std::vector<TermRequest> no_terms;
  const std::vector<TermComponentRequest> no_components;
  const bool wide = basis_storage(request.basis).wide;
  const BasisRequest judged = wide ? judged_wide_request(request.basis) : request.basis;
  const TermModel m{judged, no_terms, no_components, request.site_permutation, model_checks(request.checks)};
  bool packed = !wide;
  const auto judge_as_model = [&] {
    try {
      judge_term_model(m, TermUse::Create, !wide);
    } catch (const TalvoError& error) {
      if (error.kind() != ErrorKind::UnsupportedBackend) throw;
      packed = false;
    }
  };
  PackedSymmetryReducer reducer;
  try {
    reducer = plan_reducer(request.basis);
  } catch (const TalvoError& error) {
    // A map's own fault is met after the basis's fields.
    if (error.kind() == ErrorKind::IncompatibleSymmetry) judge_as_model();
    throw;
  }
  judge_as_model();
  // The maps as the build traces them, on the sector's first orbit.
  if (packed) {
    const BasisEstimate sector = estimate_basis(without_runtime_symmetries(request.basis, false));
    probe_plan_sector(request.basis, reducer,
                      sector.exact ? std::optional<std::uint64_t>(sector.dimension) : std::nullopt);
  }
  return {};
}

CommandPlan plan_command(const command::ReduceStatesPlan& request) {
  const auto plan = basis_plan_registry().lookup(request.plan_handle);
  const std::size_t count = request.states.size();
  // A number beyond the lattice is answered without an orbit.
  std::vector<PackedState> states;
  states.reserve(count);
  for (const std::optional<PackedState>& s : plan_state_texts(*plan, request.states))
    if (s && plan->lattice_holds(*s)) states.push_back(*s);
  plan->reducer.period_product();
  refuse_large_orbits(plan->reducer, states);
  CommandPlan out;
  out.hold("the reductions", count, kReductionBytes);
  return out;
}

CommandPlan plan_command(const command::MaterializeBasisPlan& request) {
  const auto plan = basis_plan_registry().lookup(request.plan_handle);
  size_basis(plan->request);
  const BasisEstimate basis = estimate_basis(plan->request);
  CommandPlan after;
  hold_basis(after, basis);
  after.advise(kShrinkBasis);
  CommandPlan out = larger(build_phase(basis), std::move(after));
  // The basis that cannot be held is named before its plan.
  refuse_kept_state_count(out);
  return out;
}

CommandPlan plan_command(const command::BraKetTermsPlan& request) {
  const auto plan = basis_plan_registry().lookup(request.plan_handle);
  const std::vector<PackedState> kets = packed_state_texts("physical state", request.kets);
  require_plan_lattice_kets(*plan, kets, request.kets);
  refuse_large_orbits(plan->reducer, kets);
  // The terms read on every ket (their letters, sites and arities), on the
  // plan's chain when it is built, else on its shell, before it is built.
  const bool built = plan->has_parent_model();
  if (built) {
    plan->parent_model()->bra_ket_terms(typed_terms(request.terms), kets);
  } else {
    const EdModel<PackedBasis> shell = plan->shell_model();
    shell.bra_ket_terms(typed_terms(request.terms), kets);
  }
  CommandPlan out;
  // The plan's chain, built once for every ket.
  if (!built) {
    const BasisEstimate parent = estimate_basis(without_runtime_symmetries(plan->request, false));
    hold_basis(out, parent);
    out.hold("the basis build's working memory", 1, parent.build_bytes);
    out.advise(kShrinkBasis);
  }
  return out;
}

CommandPlan plan_command(const command::BraKetTermsModel& request) {
  const auto model = registered_model(request.handle);
  // Every coupling's sites and letters, whatever the kets reach; an
  // operator model is refused by the handler.
  if (!std::holds_alternative<PackedOperatorModel>(model->value()))
    refuse_model_terms_off_lattice(*model, typed_terms(request.terms));
  return {};
}

CommandPlan plan_command(const command::ReduceStatesModel& request) {
  registered_model(request.handle);
  return {};
}

// A registration's states are judged by the registration itself, which
// alone knows whether a pre-check filters its candidates: every candidate
// with what it holds once kept when none does, the kept ones once filtered
// otherwise (user_basis_state_bytes), each before it is held.
CommandPlan plan_command(const UserBasisRegistrationRequest<std::uint32_t>& /*request*/) { return {}; }
CommandPlan plan_command(const UserBasisRegistrationRequest<std::uint64_t>& /*request*/) { return {}; }

}  // namespace talvo::capi
