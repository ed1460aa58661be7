/*
 * Pairs a chain's basis request with a reducer of its lattice symmetries, so that states can be
 * reduced to orbit representatives before a basis is listed. Creating a plan checks the request,
 * builds the reducer, registers both and hands out a handle, which the other commands look up.
 * Reducing states needs just the reducer and a shell of the lattice; matrix elements also need the
 * parent chain, built on first use under a mutex and then kept by the plan. Materializing builds
 * the symmetric basis with the plan's reducer and registers it as a model.
 */
#include "capi/basis_plan.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <type_traits>
#include <utility>

#include "basis/lattice_description.hpp"
#include "core/number_format.hpp"
#include "core/quoted_text.hpp"
#include "core/thresholds.hpp"
#include "core/unsigned_text.hpp"

namespace talvo::capi {
namespace {

// A plan reduces states to orbit representatives with one phase each, which
// a matrix-valued sector does not have, and materialises plain bases only.
template <class R>
void refuse_plan_matrix_symmetry(const R& r) {
  if (r.matrix_symmetry) {
    throw TalvoError::invalid_options(
        "matrix-valued symmetry sectors materialize as projected operator models, not as basis plans (their "
        "label states are not orbit representatives with a single phase): create the sector's model with "
        "create_model; describe_model lists its label states, projector_model its columns and "
        "bra_ket_terms_model its matrix elements");
  }
}

}  // namespace

// Picks the reducer by the request's alternative and throws for tensor, photon and user requests.
// Within a chain's branch the built-in sectors are refused first, then a matrix-valued one, and
// the generators are read last, so a request with several of these always gets the same refusal.
PackedSymmetryReducer plan_reducer(const BasisRequest& request) {
  return std::visit(
      [](const auto& r) -> PackedSymmetryReducer {
        using R = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<R, SpinBasisRequest>) {
          // The reducer below is made from r.symmetries alone, so a momentum or parity let through
          // here would have no effect on the orbits it traces.
          if (r.momentum || r.parity) {
            throw TalvoError::invalid_options(
                "deferred basis plans require serializable symmetry generators; encode built-in "
                "momentum/parity as lattice maps");
          }
          refuse_plan_matrix_symmetry(r);
          // A site of spin_twice = 1 has 2 local states, one of spin_twice = 2 has 3. Casting
          // before the addition does the sum in 64 bits.
          return runtime_symmetry_sector(r.sites, static_cast<std::uint64_t>(r.spin_twice) + 1, false,
                                         r.symmetries);
        } else if constexpr (std::is_same_v<R, BosonBasisRequest>) {
          refuse_plan_matrix_symmetry(r);
          return runtime_symmetry_sector(r.sites, r.states_per_site, false, r.symmetries);
        } else if constexpr (std::is_same_v<R, SpinlessFermionBasisRequest>) {
          if (r.momentum) {
            throw TalvoError::invalid_options(
                "deferred basis plans require momentum as a serializable lattice map");
          }
          refuse_plan_matrix_symmetry(r);
          return runtime_symmetry_sector(r.sites, 2, true, r.symmetries);
        } else if constexpr (std::is_same_v<R, SpinfulFermionBasisRequest>) {
          // Each site counts as two orbitals of two states, so 10 sites give a reducer over 20.
          // The product is checked because a wrapped count would describe a much shorter chain.
          std::uint64_t orbitals = 0;
          if (__builtin_mul_overflow(static_cast<std::uint64_t>(r.sites), std::uint64_t{2}, &orbitals)) {
            throw TalvoError::unsupported_backend("spinful orbital count is too large");
          }
          refuse_plan_matrix_symmetry(r);
          return runtime_symmetry_sector(orbitals, 2, true, r.symmetries);
        } else if constexpr (std::is_same_v<R, TensorBasisRequest>) {
          throw TalvoError::invalid_options(
              "deferred symmetry plans are defined on tensor factors, not on the tensor product");
        } else if constexpr (std::is_same_v<R, PhotonBasisRequest>) {
          throw TalvoError::invalid_options(
              "deferred symmetry plans are defined on the matter basis, not on the matter-photon product");
        } else {
          throw TalvoError::invalid_options(
              "callback-defined user bases are materialized when their callback ABI is registered");
        }
      },
      static_cast<const BasisRequest::variant&>(request));
}

namespace {

// The particle rule of a chain: its digits per site, and the digit sums its
// sector keeps (absent: every sum).
struct SectorRule {
  std::uint64_t d = 2;
  std::optional<std::vector<std::size_t>> sums;
};

// A single count takes precedence over a list: a count of 3 gives the sums {3} whatever the
// sectors say. With neither, the sums stay absent and every state passes.
SectorRule sector_rule(std::uint64_t d, const std::optional<std::size_t>& count,
                       const std::optional<std::vector<std::size_t>>& sectors) {
  SectorRule rule{d, sectors};
  if (count) rule.sums = std::vector<std::size_t>{*count};
  return rule;
}

// Adds the state's digits in base d: for d = 3 the state 14 has the digits 1, 1, 2 and the sum 4.
// State 0 has sum 0. The base must be at least 2, since dividing by 1 would never shrink the rest
// and dividing by 0 is undefined.
bool sector_holds(const SectorRule& rule, PackedState state) {
  if (!rule.sums) return true;
  std::uint64_t sum = 0;
  for (PackedState rest = state; rest != 0; rest /= rule.d) sum += static_cast<std::uint64_t>(rest % rule.d);
  return std::find(rule.sums->begin(), rule.sums->end(), sum) != rule.sums->end();
}

// Thrown by the probe's callback to leave a running trace, and caught in the probe itself, so no
// caller sees it.
struct ProbeTooLong {};

// The 4096th state is still accepted; the next one ends the probe.
constexpr std::uint64_t kProbedOrbitStates = 4096;

}  // namespace

// Tests the symmetries on one orbit, that of the sector's smallest state, and refuses when the
// orbit holds a digit sum outside the sector. With four sites of two states and a count of 1, that
// state is 1: a translation reaches 1, 2, 4 and 8, all of sum 1, but a map flipping every digit
// reaches 14, of sum 3, and is refused. Passing says nothing about the other orbits.
void probe_plan_sector(const BasisRequest& request, const PackedSymmetryReducer& reducer,
                       std::optional<std::uint64_t> sector_states) {
  if (!reducer.has_generators()) return;
  const std::optional<SectorRule> rule = std::visit(
      [](const auto& r) -> std::optional<SectorRule> {
        using R = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<R, SpinBasisRequest>) {
          return sector_rule(std::uint64_t{r.spin_twice} + 1, r.up, r.up_sectors);
        } else if constexpr (std::is_same_v<R, BosonBasisRequest>) {
          return sector_rule(r.states_per_site, r.particles, r.particle_sectors);
        } else if constexpr (std::is_same_v<R, SpinlessFermionBasisRequest>) {
          return sector_rule(2, r.particles, r.particle_sectors);
        } else {
          // Spinful chains end up here too, so they skip the probe.
          return std::nullopt;
        }
      },
      static_cast<const BasisRequest::variant&>(request));
  // Bases below 2 stop here because the digit loop in sector_holds needs a base it can divide down
  // by.
  if (!rule || rule->d < 2) return;
  const std::optional<PackedState> first = smallest_chain_state(request);
  if (!first) return;
  SymmetryTrace<PackedState> trace;
  OrbitIndex<PackedState> index;
  std::uint64_t met = 0;
  try {
    reducer.trace_into(*first, trace, index, [&](const PackedState&) {
      if (++met > kProbedOrbitStates) throw ProbeTooLong{};
    }, sector_states.value_or(std::numeric_limits<std::uint64_t>::max()));
  } catch (const ProbeTooLong&) {
    // A long orbit is no ground for refusal: the probe ends without a verdict and the partly
    // filled trace is dropped.
    return;
  }
  for (const PackedState s : trace.states)
    if (!sector_holds(*rule, s)) throw reducer.leaves_parent();
}

namespace {

// Whether the basis holds a state of the orbit (its states ascending); stops
// at the first held one.
bool orbit_held(const PackedBasis& basis, const SymmetryOrbit& orbit) {
  for (const PackedState s : orbit.states) {
    if (basis.reduction_image(s)) return true;
  }
  return false;
}

}  // namespace

RegisteredBasisPlan::RegisteredBasisPlan(BasisRequest request_, PackedSymmetryReducer reducer_,
                                         std::optional<std::vector<std::size_t>> site_permutation_,
                                         bool reverse_, ModelChecks checks_)
    : request(std::move(request_)),
      reducer(std::move(reducer_)),
      site_permutation(std::move(site_permutation_)),
      reverse(reverse_),
      checks(checks_) {
  try {
    // Symmetries and particle sectors are stripped, so the shell judges a state by the lattice
    // alone, and a chain too large to list still gets one. The code reads the member `request`, as
    // the parameter has been moved from. Errors of other kinds leave the constructor, and no plan
    // is made.
    lattice_ = shell_basis(without_runtime_symmetries(request, true), false);
  } catch (const TalvoError& error) {
    // A chain the packed backend cannot encode is wider than 128 bits.
    if (error.kind() != ErrorKind::UnsupportedBackend) throw;
  }
}

// Without a shell the chain is wider than 128 bits, and every packed state passes.
bool RegisteredBasisPlan::lattice_holds(PackedState state) const {
  return !lattice_ || talvo::lattice_holds(*lattice_, state);
}

// The texts must run parallel to the kets: texts[i] is what the caller sent for kets[i], and the
// refusal quotes the first one that fails.
void require_plan_lattice_kets(const RegisteredBasisPlan& plan, std::span<const PackedState> kets,
                               std::span<const std::string> texts) {
  for (std::size_t i = 0; i < kets.size(); ++i) {
    if (!plan.lattice_holds(kets[i]))
      throw TalvoError::invalid_options("ket state " + quoted_text(texts[i]) +
                                        " is not a state of the plan's lattice");
  }
}

// The lock is held through the build, so simultaneous first callers wait and share one model
// instead of listing the chain twice. If the build throws, parent_ stays empty and the next call
// tries again.
std::shared_ptr<const EdModel<PackedBasis>> RegisteredBasisPlan::parent_model() const {
  std::lock_guard lock(parent_mutex_);
  if (parent_) return parent_;
  // An empty outer reducer: every state of the request's chain stands for
  // itself.
  parent_ = std::make_shared<const EdModel<PackedBasis>>(
      chain_model(build_basis_with_reducer(request, PackedSymmetryReducer{})));
  return parent_;
}

// Goes through the same chain_model as the parent, so both have the same site permutation and
// checks, but it lists no states and is made anew on each call.
EdModel<PackedBasis> RegisteredBasisPlan::shell_model() const {
  return chain_model(shell_basis_with_reducer(request, PackedSymmetryReducer{}));
}

// The checks are off here whatever the plan asks for; the plan's own checks are applied when it is
// materialized.
EdModel<PackedBasis> RegisteredBasisPlan::chain_model(PackedBasis basis) const {
  EdModel<PackedBasis> model = EdModel<PackedBasis>(std::move(basis), {}).with_checks(false, false, false);
  if (site_permutation) model = std::move(model).with_site_permutation(*site_permutation);
  return model;
}

// Takes the lock because another thread may be setting parent_, and waits while a build is
// running.
bool RegisteredBasisPlan::has_parent_model() const {
  std::lock_guard lock(parent_mutex_);
  return parent_ != nullptr;
}

PackedState packed_state_text(std::string_view what, std::string_view text) {
  const auto value = parse_unsigned_decimal<PackedState>(text);
  if (!value) {
    throw TalvoError::invalid_options(std::string(what) + " " + quoted_text(text) +
                                      " is not an unsigned 128-bit integer");
  }
  return *value;
}

// Has three outcomes: a number that fits is returned, a well-formed one of 2^128 or more is
// absent, and text that is no number is refused by packed_state_text.
std::optional<PackedState> packed_state_or_beyond(std::string_view what, std::string_view text) {
  if (!parse_unsigned_decimal<PackedState>(text) && canonical_unsigned_decimal(text)) return std::nullopt;
  return packed_state_text(what, text);
}

// Entry i answers text i. On a chain that fits 128 bits a larger number cannot be a state, so it
// is left absent; on a wider chain it might be one, so it is refused instead.
std::vector<std::optional<PackedState>> plan_state_texts(const RegisteredBasisPlan& plan,
                                                         std::span<const std::string> texts) {
  std::vector<std::optional<PackedState>> out;
  out.reserve(texts.size());
  for (const std::string& text : texts) {
    // A wider chain's states of 128 bits or more are beyond what a plan reads.
    out.push_back(plan.wide() ? packed_state_text("physical state", text)
                              : packed_state_or_beyond("physical state", text));
  }
  return out;
}

std::vector<PackedState> packed_state_texts(std::string_view what, std::span<const std::string> texts) {
  std::vector<PackedState> out;
  out.reserve(texts.size());
  for (const std::string& text : texts) out.push_back(packed_state_text(what, text));
  return out;
}

HandleResult<22> create_basis_plan(command::CreateBasisPlan request) {
  const ModelChecks checks = model_checks(request.checks);
  // Has to come before request.basis is moved into the plan. Its refusals also come before
  // anything is registered.
  PackedSymmetryReducer reducer = plan_reducer(request.basis);
  // Only the chains reach here, and each has its reverse flag.
  const bool reverse = std::visit(
      [](const auto& r) {
        // Tests at compile time whether the alternative has the flag, since the visitor must
        // compile for every alternative, including those without one.
        if constexpr (requires { r.reverse; }) {
          return r.reverse;
        } else {
          return false;
        }
      },
      static_cast<const BasisRequest::variant&>(request.basis));
  auto plan = std::make_shared<const RegisteredBasisPlan>(
      std::move(request.basis), std::move(reducer), std::move(request.site_permutation), reverse, checks);
  HandleResult<22> out;
  out.handle = handle_text(HandleKind::BasisPlan, basis_plan_registry().insert(std::move(plan)));
  return out;
}

// Makes two passes with the same lattice test: the first gathers the states to trace, the second
// writes one entry per input in input order. For inputs 3, a number off the lattice, and 5, the
// traced list is {3, 5}; the middle entry carries just its state, and 5 takes the second trace.
ReductionsResult reduce_states_plan(command::ReduceStatesPlan request) {
  const auto plan = basis_plan_registry().lookup(request.plan_handle);
  const std::vector<std::optional<PackedState>> states = plan_state_texts(*plan, request.states);
  ReductionsResult out;
  out.period_product = plan->reducer.period_product();
  // A number that names no state of the lattice lies in no sector, as a
  // model answers it; the others are traced.
  std::vector<PackedState> traced;
  traced.reserve(states.size());
  for (const std::optional<PackedState>& s : states)
    if (s && plan->lattice_holds(*s)) traced.push_back(*s);
  const auto traces = [&] {
    try {
      return plan->reducer.traces(traced);
    } catch (const TalvoError& error) {
      // The maps of a chain wider than 128 bits act on wide states, which
      // its model holds.
      if (error.kind() != ErrorKind::UnsupportedBackend || !plan->wide() || !plan->reducer.has_generators())
        throw;
      // Reached when the error is of the unsupported kind, the chain is wide and the reducer has
      // generators; otherwise the error goes on unchanged.
      throw error.with_remedy(
          "a basis plan reduces packed states only: create the chain's model with create_model (the same "
          "basis and site permutation, no terms) and send the states to reduce_states_model");
    }
  }();
  out.entries.reserve(states.size());
  for (std::size_t i = 0, t = 0; i < states.size(); ++i) {
    ReductionEntry entry;
    if (!states[i] || !plan->lattice_holds(*states[i])) {
      // The dereference is sound because plan_state_texts leaves a state absent only after its
      // text has been read as a canonical decimal.
      entry.state = states[i] ? format_u128(*states[i]) : *canonical_unsigned_decimal(request.states[i]);
      out.entries.push_back(std::move(entry));
      continue;
    }
    const PackedState s = *states[i];
    entry.state = format_u128(s);
    // The index t moves on for traced states alone, so it must stay behind the skip above to keep
    // traces and inputs in step.
    SymmetryOrbit orbit = PackedSymmetryReducer::orbit_summary(*traces[t++], plan->reverse);
    entry.representative = format_u128(orbit.representative);
    entry.orbit_size = orbit.orbit_size;
    entry.compatible = orbit.compatible;
    entry.physical_phase_to_representative = orbit.physical_phase_to_representative;
    // Without a sector phase the entry keeps its phase and amplitude unset but still reports its
    // representative and orbit size.
    if (orbit.sector_phase) {
      const Complex phase =
          ReductionImage<PackedState>::make(s, *orbit.sector_phase, orbit.orbit_size).phase();
      entry.phase = phase;
      // Divides by the root of the orbit size: phase 1 in an orbit of 4 states gives 0.5.
      entry.amplitude = phase / std::sqrt(static_cast<double>(orbit.orbit_size));
    }
    entry.generator_word = std::move(orbit.generator_word);
    out.entries.push_back(std::move(entry));
  }
  return out;
}

ModelResult materialize_basis_plan(command::MaterializeBasisPlan request) {
  const auto plan = basis_plan_registry().lookup(request.plan_handle);
  EdModel<PackedBasis> model =
      EdModel<PackedBasis>(build_basis_with_reducer(plan->request, plan->reducer), {})
          .with_checks(plan->checks.hermiticity, plan->checks.particle_conservation,
                       plan->checks.symmetry_compatibility);
  // The permutation is copied, not moved, because the plan is shared and can be materialized
  // again.
  if (plan->site_permutation) model = std::move(model).with_site_permutation(*plan->site_permutation);
  return register_model(RegisteredModel(std::move(model)));
}

// Applies the terms to the kets in the parent chain, then folds each resulting bra onto its
// orbit's representative, so matrix elements in the sector come out without building the symmetric
// basis.
TransitionsResult bra_ket_terms_plan(command::BraKetTermsPlan request) {
  const auto plan = basis_plan_registry().lookup(request.plan_handle);
  const std::vector<PackedState> kets = packed_state_texts("physical state", request.kets);
  // Comes before parent_model, so a ket off the lattice is refused before the chain's states are
  // listed.
  require_plan_lattice_kets(*plan, kets, request.kets);
  const auto parent = plan->parent_model();
  const PackedBasis& basis = parent->basis();
  const auto transitions = parent->bra_ket_terms(typed_terms(std::move(request.terms)), kets);

  TransitionsResult out;
  // (bra representative, contribution) of one ket, in transition order.
  std::vector<std::pair<PackedState, Complex>> sums;
  for (std::size_t i = 0; i < kets.size(); ++i) {
    const SymmetryOrbit ket_orbit = plan->reducer.orbit_with_states_and_ordering(kets[i], plan->reverse);
    // A skipped ket yields no entries, while the index i reported for the others still counts it.
    if (!orbit_held(basis, ket_orbit) || !ket_orbit.compatible) continue;
    const double ket_size = static_cast<double>(ket_orbit.orbit_size);
    sums.clear();
    for (const BraKetTransition<PackedState>& t : transitions[i]) {
      const SymmetryOrbit bra_orbit = plan->reducer.orbit_with_states_and_ordering(t.bra, plan->reverse);
      if (!orbit_held(basis, bra_orbit) || !bra_orbit.sector_phase) continue;
      // Accounts for the different norms of the two orbit sums: from a ket orbit of 4 states to a
      // bra orbit of 1 the factor is 2, and the other way round it is 0.5.
      const double scale = std::sqrt(ket_size / static_cast<double>(bra_orbit.orbit_size));
      sums.emplace_back(bra_orbit.representative, t.value * scale * std::conj(*bra_orbit.sector_phase));
    }
    // Stable, so each representative's contributions add in transition order.
    std::stable_sort(sums.begin(), sums.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    const std::string ket = format_u128(kets[i]);
    // Sorting has put equal bras side by side, and the inner loop moves `at` past each run. The
    // tolerance is applied to the finished sum: (1, 0.5), (1, -0.5), (4, 2) drops bra 1, whose
    // parts cancel, and reports 2 for bra 4.
    for (std::size_t at = 0; at < sums.size();) {
      const PackedState bra = sums[at].first;
      Complex sum = 0.0;
      for (; at < sums.size() && sums[at].first == bra; ++at) sum += sums[at].second;
      if (std::abs(sum) > kZeroTolerance)
        out.entries.push_back(TransitionEntry{i, format_u128(bra), ket, sum});
    }
  }
  return out;
}

}  // namespace talvo::capi
