/*
 * Tests the check that a sum of operator terms commutes with the symmetries of the sector it is
 * built on. Small helpers make sectors from site maps and character labels, and term lists for
 * spin, spinless and spinful chains; two tables pair them into cases that must be refused, with
 * the symmetry named, and cases that must be accepted. Accepted cases are verified physically: the
 * spectra of the sectors, joined, must equal that of the unreduced space. Further tests cover
 * rounding, the naming of maps, equivalent spellings of an operator, the limit on expansion,
 * products between different sectors, wide states and tensor factors.
 */
#include "operator/symmetry_compatibility.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <numbers>
#include <optional>
#include <string>
#include <vector>

#include "basis/packed_basis.hpp"
#include "basis/symmetry_map.hpp"
#include "basis/wide_packed_basis.hpp"
#include "model_terms.hpp"
#include "operator/basis_projector.hpp"
#include "operator/operator_builder.hpp"
#include "operator/particle_sector.hpp"

namespace talvo::testing {
namespace {

using Maps = std::vector<std::pair<LatticeSymmetryMap, std::int32_t>>;

// Up orbitals i and down orbitals L + i of a spinful chain move to i + 1.
std::vector<std::uint64_t> spinful_shifted(std::uint64_t sites) {
  std::vector<std::uint64_t> d(2 * sites);
  for (std::uint64_t i = 0; i < sites; ++i) {
    // For four sites the result is {1, 2, 3, 0, 5, 6, 7, 4}: each species wraps within its own
    // half, so a particle never changes species.
    d[i] = (i + 1) % sites;
    d[sites + i] = sites + (i + 1) % sites;
  }
  return d;
}

// One generator of a sector: where each site goes, its character label, and
// whether it also exchanges the two local values on every site.
struct Generator {
  std::vector<std::uint64_t> destinations;
  // A translation takes its momentum number here; a map of order two takes 0 or 1.
  std::int32_t label;
  bool inverted = false;
};

// Folds the generators into one reducer and hands it, with the chain, to the basis. Their order
// matters to the tests: a refusal numbers symmetries from 0 in the order they were added. Unlike
// `sector`, each generator decides for itself whether it also exchanges local values.
template <typename Chain>
PackedBasis sector_of(Chain chain, bool fermionic, std::vector<Generator> generators) {
  SymmetryReducer<PackedState> reducer;
  for (Generator& g : generators) {
    std::optional<std::vector<std::vector<std::uint64_t>>> local_maps;
    // One table {1, 0} per site sends local value 0 to 1 and 1 to 0. Without `inverted` the
    // optional stays empty and the map only moves sites.
    if (g.inverted) local_maps.emplace(g.destinations.size(), std::vector<std::uint64_t>{1, 0});
    // with_map is called on the moved reducer and its result assigned back, so the maps added so
    // far carry over to the next turn.
    reducer = std::move(reducer).with_map(
        shared_lattice_map<PackedState>(LatticeSymmetryMap::make(2, g.destinations, local_maps, fermionic)),
        g.label);
  }
  return PackedBasis(
      GeneralBasis<Chain>::from_reducer_impl(std::move(chain), std::move(reducer), false, false));
}

// The same construction with the local dimension d as a parameter and one set of local maps shared
// by every generator. It suits sectors with a single generator or with pure site maps; mixing
// inverted and plain generators needs `sector_of`.
template <typename Chain>
PackedBasis sector(Chain chain, std::uint64_t d, bool fermionic,
                   std::vector<std::pair<std::vector<std::uint64_t>, std::int32_t>> generators,
                   std::optional<std::vector<std::vector<std::uint64_t>>> local_maps = std::nullopt) {
  SymmetryReducer<PackedState> reducer;
  for (auto& [destinations, label] : generators) {
    reducer = std::move(reducer).with_map(
        shared_lattice_map<PackedState>(LatticeSymmetryMap::make(d, destinations, local_maps, fermionic)),
        label);
  }
  return PackedBasis(
      GeneralBasis<Chain>::from_reducer_impl(std::move(chain), std::move(reducer), false, false));
}

// Every up orbital i exchanged with the down orbital L + i.
std::vector<std::uint64_t> spinful_swapped(std::uint64_t sites) {
  std::vector<std::uint64_t> d(2 * sites);
  for (std::uint64_t i = 0; i < sites; ++i) {
    // For four sites the result is {4, 5, 6, 7, 0, 1, 2, 3}; applied twice it gives back the
    // identity, so its characters are labelled 0 and 1.
    d[i] = sites + i;
    d[sites + i] = i;
  }
  return d;
}

// With neither argument given the chain is not reduced, which is how the accepted cases obtain the
// whole space to compare with.
PackedBasis spin_chain(std::uint64_t sites, std::optional<std::int32_t> momentum = std::nullopt,
                       std::optional<std::int8_t> parity = std::nullopt) {
  return PackedBasis(SpinBasisBuilder(sites, 1).momentum(momentum).parity(parity).build());
}
PackedBasis fermion_chain(std::uint64_t sites, std::optional<std::int32_t> momentum = std::nullopt) {
  return PackedBasis(SpinlessFermionBasisBuilder(sites).momentum(momentum).build());
}

// Passes the same basis object as source and target, which is what brings the check into play; two
// separate copies of a sector are built without it. Callers turn hermiticity off where the reduced
// matrix need not be Hermitian.
Operator build(const PackedBasis& basis, const std::vector<OperatorSpec>& terms, bool check,
               bool hermiticity = true) {
  return OperatorBuilder<PackedBasis>(basis, basis)
      .terms(terms)
      .hermiticity(hermiticity)
      .symmetry_compatibility(check)
      .build(MatrixFormat::Dense);
}

// One coupling per site, coefficient f(i).
std::vector<Coupling> field(std::uint64_t sites, const std::function<Complex(std::uint64_t)>& f) {
  // Site i gets a coupling of its own even where f(i) is the same everywhere, so a uniform field
  // is a sum over all sites.
  std::vector<Coupling> out;
  for (std::uint64_t i = 0; i < sites; ++i) out.push_back(Coupling{{i}, f(i)});
  return out;
}

// Takes the list by value, so the caller's terms stay as they were and calls can be nested.
std::vector<OperatorSpec> with(std::vector<OperatorSpec> terms, OperatorSpec more) {
  terms.push_back(std::move(more));
  return terms;
}

// Hopping e^{i phi} c+_{i+1} c_i + h.c. around a ring, and V n_i n_{i+1}.
std::vector<OperatorSpec> flux_ring(std::uint64_t sites, double phi, double v) {
  std::vector<Coupling> forward;
  std::vector<Coupling> backward;
  const Complex phase = std::polar(1.0, phi);
  for (std::uint64_t i = 0; i < sites; ++i) {
    // The factor on the left acts on the site ahead. For six sites the last forward coupling is
    // {0, 5}, which closes the ring.
    forward.push_back(Coupling{{(i + 1) % sites, i}, -phase});
    // The conjugate coefficient on the exchanged sites makes this the adjoint of the forward
    // hopping, so the sum is Hermitian for any phi.
    backward.push_back(Coupling{{i, (i + 1) % sites}, -std::conj(phase)});
  }
  // Forward hopping comes first and backward second; a later test picks them out as ring[0] and
  // ring[1].
  return {term("+-", forward), term("+-", backward), term("nn", bonds(sites, true, v))};
}

// The Hubbard ring with a flux on both species.
std::vector<OperatorSpec> hubbard_ring(std::uint64_t sites, double phi, double u) {
  // The order is up forward, up backward, down forward, down backward, then the on-site term. A
  // refused case replaces entry 0 and relies on it being the forward hopping of the up species.
  std::vector<OperatorSpec> out;
  const Complex phase = std::polar(1.0, phi);
  for (const char* text : {"+-|", "|+-"}) {
    std::vector<Coupling> forward;
    std::vector<Coupling> backward;
    for (std::uint64_t i = 0; i < sites; ++i) {
      forward.push_back(Coupling{{(i + 1) % sites, i}, -phase});
      backward.push_back(Coupling{{i, (i + 1) % sites}, -std::conj(phase)});
    }
    out.push_back(term(text, forward));
    out.push_back(term(text, backward));
  }
  std::vector<Coupling> onsite;
  // One index for each side of the bar, both counted from 0 within their species: {i, i} is the up
  // and the down orbital of the same site.
  for (std::uint64_t i = 0; i < sites; ++i) onsite.push_back(Coupling{{i, i}, u});
  out.push_back(term("n|n", onsite));
  return out;
}

// The Hubbard ring with U n_up n_dn and a Zeeman field h (n_up - n_dn).
std::vector<OperatorSpec> zeeman_hubbard(std::uint64_t sites, double h) {
  // The flux is zero and U is 4. The two fields add up to h (N_up - N_dn), which changes sign when
  // the species are exchanged and vanishes where their numbers are equal.
  std::vector<OperatorSpec> out = hubbard_ring(sites, 0.0, 4.0);
  out.push_back(term("n|", field(sites, [h](auto) { return Complex(h); })));
  out.push_back(term("|n", field(sites, [h](auto) { return Complex(-h); })));
  return out;
}

// One sum that a sector must turn down. Basis and terms are held as functions, so they are made
// inside the test, under the trace that carries the name.
struct Refused {
  const char* name;
  std::function<PackedBasis()> basis;
  std::function<std::vector<OperatorSpec>()> terms;
  // What follows "the terms do not commute with " in the message.
  std::string symmetry;
};

const char* const kMomentum = "the momentum symmetry (translation by one site)";

// The built-in momentum of a ring of `sites` as its refusal names it, with
// what the refusal goes on to say.
std::string momentum_of_ring(std::uint64_t sites) {
  // Spells out the whole text, with the ring length filled in, so a change in the wording of the
  // advice shows up in the tests.
  return std::string(kMomentum) + "; built-in `momentum` translates the sites as one ring, site i to i + 1 (mod " +
         std::to_string(sites) +
         "): give the translations of another lattice as site maps in `symmetries`, one per direction "
         "(docs/recipes.md, \"A square cluster by lattice momenta and a reflection\"), or drop `momentum`";
}

// Each entry breaks one symmetry of its sector, and where a sector has more than one, the text
// shows which of them the refusal must name. The later entries fix particle numbers, under which
// some sums become constants, and make sure that this does not let the others through.
std::vector<Refused> refused_cases() {
  return {
      {"open transverse-field Ising chain on momentum 0, parity 1", [] { return spin_chain(8, 0, 1); },
       [] {
         // The open chain has no bond between sites 7 and 0, so a shift by one site does not map
         // the bonds onto themselves. The reflection i to 7 - i does, hence the refusal names the
         // momentum and not the parity.
         return std::vector<OperatorSpec>{term("zz", bonds(8, false, -1.0)),
                                          term("x", field(8, [](auto) { return Complex(-1.0); }))};
       },
       momentum_of_ring(8)},
      {"staggered field on a momentum sector", [] { return spin_chain(8, 2); },
       [] {
         // A shift by one site turns 0.3 into -0.3. Only shifts by an even number of sites leave
         // this field alone.
         return with(heisenberg(8, true),
                     term("z", field(8, [](std::uint64_t i) { return Complex(i % 2 ? -0.3 : 0.3); })));
       },
       momentum_of_ring(8)},
      {"a sum missing one translate", [] { return spin_chain(8, 1); },
       [] {
         std::vector<Coupling> next = bonds(8, true, 0.4);
         // Keeps the first site of each bond and moves the second one further, giving pairs (i, i
         // + 2) around the ring.
         for (Coupling& c : next) c.sites[1] = (c.sites[0] + 2) % 8;
         // Seven of the eight translates remain, so the shifted sum has a pair that the original
         // lacks.
         next.pop_back();
         return with(heisenberg(8, true), term("zz", next));
       },
       momentum_of_ring(8)},
      {"a field of 1e-10 staggered on top of a uniform field", [] { return spin_chain(8, 0); },
       [] {
         // The uneven part is 1e-10 of the uniform one, yet far above the rounding of doubles near
         // 1 (about 2e-16), so it has to count as a real difference.
         return with(
             heisenberg(8, true),
             term("z", field(8, [](std::uint64_t i) { return Complex(1.0 + (i % 2 ? -1e-10 : 1e-10)); })));
       },
       momentum_of_ring(8)},
      {"bond-alternating open chain on a reflection sector", [] { return spin_chain(7, std::nullopt, -1); },
       [] {
         std::vector<Coupling> b = bonds(7, false, 1.0);
         // The six bonds carry 0.6, 1, 0.6, 1, 0.6, 1. The reflection i to 6 - i sends bond k to
         // bond 5 - k, so bond 0 with 0.6 lands on bond 5 with 1.
         for (std::size_t k = 0; k < b.size(); k += 2) b[k].coefficient = 0.6;
         return std::vector<OperatorSpec>{term("zz", b), term("xx", b)};
       },
       "the parity symmetry (reflection)"},
      {"spin-flip-breaking field with spin inversion",
       [] {
         // No site moves; the map only exchanges the two local values. That leaves the Heisenberg
         // terms as they are but reverses the sign of a z field, even a uniform one.
         return sector(SpinBasisBuilder(6, 1).build(), 2, false, {{unmoved_sites(6), 1}},
                       std::vector<std::vector<std::uint64_t>>(6, {1, 0}));
       },
       [] { return with(heisenberg(6, true), term("z", field(6, [](auto) { return Complex(0.2); }))); },
       "symmetry 0 (spin inversion)"},
      {"fermion hopping with a flux on a reflection sector",
       [] {
         // The translation is added first and commutes with the flux. The reflection swaps the two
         // hopping directions, turning the phase 0.3 into -0.3, so the refusal must name symmetry
         // 1 and not 0.
         return sector(SpinlessFermionBasisBuilder(6).build(), 2, true,
                       {{translated_sites(6), 0}, {reflected_sites(6), 0}});
       },
       [] { return flux_ring(6, 0.3, 0.5); }, "symmetry 1 (reflection)"},
      {"a chemical potential on a particle-hole sector",
       [] {
         // The exchange sends n to 1 - n, so 0.4 N becomes 0.4 (6 - N). No particle number is
         // fixed here, and the two differ except at N = 3.
         return sector(SpinlessFermionBasisBuilder(6).build(), 2, true, {{unmoved_sites(6), 0}},
                       std::vector<std::vector<std::uint64_t>>(6, {1, 0}));
       },
       [] { return with(flux_ring(6, 0.0, 0.0), term("n", field(6, [](auto) { return Complex(0.4); }))); },
       "symmetry 0 (particle-hole transformation)"},
      {"Hubbard ring with the hopping of one spin missing a translate",
       [] {
         return sector(SpinfulFermionBasisBuilder(4).build(), 2, true, {{spinful_shifted(4), 1}});
       },
       [] {
         // Entry 0, the forward hopping of the up species, is replaced by the three bonds of an
         // open chain, while the other hopping terms keep all four bonds of the ring.
         std::vector<OperatorSpec> terms = hubbard_ring(4, 0.0, 2.0);
         std::vector<Coupling> up = bonds(4, false, -1.0);
         terms[0] = term("+-|", up);
         return terms;
       },
       "symmetry 0 (translation by 1 site)"},
      // The particle numbers held do not excuse what is not a function of
      // them.
      {"a staggered potential on a half-filled particle-hole sector",
       [] {
         // Three particles on six sites: the exchange maps the sector onto itself, and a uniform
         // potential would be the constant 3 times its strength.
         return sector_of(SpinlessFermionBasisBuilder(6).particles(3).build(), true,
                          {{unmoved_sites(6), 0, true}});
       },
       [] {
         // Under n to 1 - n the alternating signs cancel in the constant part, and what is left is
         // the same potential with its sign reversed. It depends on where the particles sit, so
         // fixing N at 3 does not help.
         return with(flux_ring(6, 0.0, 0.9),
                     term("n", field(6, [](std::uint64_t i) { return Complex(i % 2 ? -0.5 : 0.5); })));
       },
       "symmetry 0 (particle-hole transformation)"},
      {"a field on one site of a spin-inversion sector at Sz = 0",
       [] {
         // Three of six spins up, so the flip stays within the sector and the total z component is
         // zero.
         return sector_of(SpinBasisBuilder(6, 1).up(3).build(), false, {{unmoved_sites(6), 1, true}});
       },
       [] {
         // A field on site 0 alone is not a multiple of the total z component, so it still changes
         // sign under the flip although that total is fixed.
         return with(heisenberg(6, true), term("z", {Coupling{{0}, 0.3}}));
       },
       "symmetry 0 (spin inversion)"},
      {"V n n on a particle-hole sector holding 2 and 4 of 6 fermions",
       [] {
         // The exchange turns V sum n n into V sum n n + V (6 - 2N). With V = 0.9 the extra part
         // is 1.8 at N = 2 and -1.8 at N = 4; it would vanish only at N = 3.
         return sector_of(SpinlessFermionBasisBuilder(6).particle_sectors({2, 4}).build(), true,
                          {{unmoved_sites(6), 0, true}});
       },
       [] { return flux_ring(6, 0.0, 0.9); }, "symmetry 0 (particle-hole transformation)"},
      {"a Zeeman field on an up-down sector holding (1, 2) and (2, 1)",
       [] {
         // The swap takes (1, 2) to (2, 1), so both must be held. The Zeeman part is 0.2 (1 - 2) =
         // -0.2 on the first and +0.2 on the second, hence not invariant.
         return sector_of(SpinfulFermionBasisBuilder(4).particle_sectors({{1, 2}, {2, 1}}).build(), true,
                          {{spinful_swapped(4), 0}});
       },
       [] { return zeeman_hubbard(4, 0.2); }, "symmetry 0 (exchange of the up and down orbitals)"},
  };
}

TEST(SymmetryCompatibility, RefusesTermsThatBreakTheSectorSymmetryAndNamesIt) {
  for (const Refused& c : refused_cases()) {
    SCOPED_TRACE(c.name);
    const PackedBasis basis = c.basis();
    const std::vector<OperatorSpec> terms = c.terms();
    // Basis and terms are made before this call, so an error raised while making them cannot pass
    // for the refusal; only the build runs inside.
    expect_error([&] { build(basis, terms, true); }, ErrorKind::IncompatibleSymmetry,
                 std::string("incompatible symmetry request: the terms do not commute with ") + c.symmetry);
  }
}

// With the check off the same sums build, entry for entry as the unchecked
// build between two copies of the basis (where no check runs). Their
// reduced matrices need not even be Hermitian.
TEST(SymmetryCompatibility, CheckOffBuildsTheUncheckedMatrixBitForBit) {
  for (const Refused& c : refused_cases()) {
    SCOPED_TRACE(c.name);
    const PackedBasis basis = c.basis();
    // Describes the same sector but is another object, which is what makes the builder treat
    // source and target as two bases.
    const PackedBasis copy = c.basis();
    const std::vector<OperatorSpec> terms = c.terms();
    const std::vector<Complex> off = build(basis, terms, false, false).to_dense();
    const std::vector<Complex> unchecked = OperatorBuilder<PackedBasis>(basis, copy)
                                               .terms(terms)
                                               .hermiticity(false)
                                               .build(MatrixFormat::Dense)
                                               .to_dense();
    // Equal sizes are required before the byte comparison, whose length is taken from `off`.
    ASSERT_EQ(off.size(), unchecked.size());
    EXPECT_TRUE(same_bytes(off.data(), unchecked.data(), off.size() * sizeof(Complex)));
  }
}

// Large couplings that cancel are measured by their rounding, not their
// size: what is left on one site is a break however it is written, while
// the same duplicates on every site keep the sum symmetric.
TEST(SymmetryCompatibility, CancellingDuplicatesDoNotHideABreak) {
  const PackedBasis ring(SpinBasisBuilder(4, 1).up(2).momentum(0).parity(1).build());
  // In each row `left` is 1e-13 of `large`, so a tolerance scaled by the size of the couplings
  // could swallow it. It is still hundreds of times the spacing of doubles there: near 1e7
  // neighbours lie about 1.9e-9 apart, against a remainder of 1e-6.
  const std::pair<double, double> rows[] = {{1e7, 1e-6}, {1e8, 1e-5}, {1e9, 1e-4}};
  for (const auto& [large, left] : rows) {
    SCOPED_TRACE(large);
    // Added in this order, large - large is exactly zero and `left` survives without rounding, on
    // site 0 only.
    const std::vector<OperatorSpec> one_site = with(
        heisenberg(4, true), term("z", {Coupling{{0}, large}, Coupling{{0}, -large}, Coupling{{0}, left}}));
    expect_error([&] { build(ring, one_site, true); }, ErrorKind::IncompatibleSymmetry,
                 "incompatible symmetry request: the terms do not commute with " + momentum_of_ring(4));
    // Three couplings on each of four sites, twelve in all; every site is left with the same
    // remainder.
    std::vector<Coupling> every_site;
    for (std::uint64_t i = 0; i < 4; ++i)
      for (const double c : {large, -large, left}) every_site.push_back(Coupling{{i}, c});
    EXPECT_NO_THROW(build(ring, with(heisenberg(4, true), term("z", every_site)), true));
  }
  // A coefficient that is not finite is no symmetry question: the build
  // names it.
  expect_error(
      [&] {
        build(ring, with(heisenberg(4, true), term("z", {Coupling{{0}, std::nan("")}})), true);
      },
      ErrorKind::InvalidCoupling);
}

// A refusal says what the map does: a shift by half the chain (a ladder's
// leg swap) is an exchange, not a translation; a spinful chain's up-down
// swap is named as such.
TEST(SymmetryCompatibility, RefusalsNameWhatTheMapDoes) {
  std::vector<std::uint64_t> legs(8);
  std::vector<std::uint64_t> rungs(8);
  std::vector<std::uint64_t> by_two(8);
  for (std::uint64_t i = 0; i < 8; ++i) {
    legs[i] = (i + 4) % 8;
    // Flipping the lowest bit pairs 0 with 1, 2 with 3 and so on.
    rungs[i] = i ^ 1;
    by_two[i] = (i + 2) % 8;
  }
  std::vector<std::uint64_t> swapped_shifted(8);
  for (std::uint64_t i = 0; i < 4; ++i) {
    // For four sites per species this gives {5, 6, 7, 4, 1, 2, 3, 0}: orbital 0 goes to 5, the
    // down orbital one site on.
    swapped_shifted[i] = 4 + (i + 1) % 4;
    swapped_shifted[4 + i] = (i + 1) % 4;
  }
  // Rotates sites 0, 1 and 2 and fixes the other five, which matches none of the named forms and
  // so is reported as a plain permutation.
  const std::vector<std::uint64_t> cycle = {1, 2, 0, 3, 4, 5, 6, 7};
  // A field on site 0 is enough to provoke a refusal in every spin row below, since each of those
  // maps moves site 0 elsewhere.
  const std::vector<OperatorSpec> spin_field = {term("z", {Coupling{{0}, 0.3}})};
  // The same for the spinful rows: three maps move up orbital 0, and the particle-hole map leaves
  // it in place but turns n into 1 - n.
  const std::vector<OperatorSpec> up_field = {term("n|", {Coupling{{0}, 0.3}})};
  struct Row {
    PackedBasis basis;
    // Refers to one of the two lists above, which live until the end of the test.
    const std::vector<OperatorSpec>& terms;
    const char* named;
  };
  // `legs` and spinful_swapped(4) hold the same eight destinations. The kind of chain decides the
  // name: sites i and i + 4 for spins, up and down orbitals for spinful fermions.
  const Row rows[] = {
      {sector_of(SpinBasisBuilder(8, 1).build(), false, {{legs, 0}}), spin_field,
       "exchange of sites i and i + 4"},
      {sector_of(SpinBasisBuilder(8, 1).build(), false, {{rungs, 0}}), spin_field,
       "exchange of sites 0 and 1, 2 and 3, 4 and 5, ..."},
      {sector_of(SpinBasisBuilder(8, 1).build(), false, {{by_two, 0}}), spin_field, "translation by 2 sites"},
      {sector_of(SpinBasisBuilder(8, 1).build(), false, {{cycle, 0}}), spin_field, "site permutation"},
      {sector_of(SpinBasisBuilder(8, 1).build(), false, {{translated_sites(8), 0, true}}), spin_field,
       "translation by 1 site with spin inversion"},
      {sector_of(SpinfulFermionBasisBuilder(4).build(), true, {{spinful_swapped(4), 0}}), up_field,
       "exchange of the up and down orbitals"},
      {sector_of(SpinfulFermionBasisBuilder(4).build(), true, {{swapped_shifted, 0}}), up_field,
       "exchange of the up and down orbitals with translation by 1 site"},
      {sector_of(SpinfulFermionBasisBuilder(4).build(), true, {{spinful_shifted(4), 0}}), up_field,
       "translation by 1 site"},
      {sector_of(SpinfulFermionBasisBuilder(4).build(), true, {{unmoved_sites(8), 0, true}}), up_field,
       "particle-hole transformation"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.named);
    expect_error([&] { build(r.basis, r.terms, true, false); }, ErrorKind::IncompatibleSymmetry,
                 std::string("incompatible symmetry request: the terms do not commute with symmetry 0 (") +
                     r.named + ")");
  }
}

// A sum the check must let through. `sectors` has to cover `whole` completely and without overlap,
// because the test joins their spectra and compares them level by level.
struct Accepted {
  const char* name;
  std::function<PackedBasis()> whole;
  std::function<std::vector<PackedBasis>()> sectors;
  std::function<std::vector<OperatorSpec>()> terms;
};

// A translation of order `sites` has the characters k = 0 to sites - 1, so the momentum sectors
// returned together exhaust the space.
std::vector<PackedBasis> each_k(std::uint64_t sites, const std::function<PackedBasis(std::int32_t)>& make) {
  std::vector<PackedBasis> out;
  for (std::uint64_t k = 0; k < sites; ++k) out.push_back(make(static_cast<std::int32_t>(k)));
  return out;
}

// The counterpart for a map that is its own inverse: the labels 0 and 1 cover both of its
// characters.
std::vector<PackedBasis> both_characters(const std::function<PackedBasis(std::int32_t)>& make) {
  return {make(0), make(1)};
}

std::vector<OperatorSpec> j1_j2(std::uint64_t sites, double j2) {
  std::vector<OperatorSpec> out = heisenberg(sites, true);
  std::vector<Coupling> next = bonds(sites, true, j2);
  // Rewires the nearest-neighbour bonds to pairs (i, i + 2), wrapping at the end of the ring.
  for (Coupling& c : next) c.sites[1] = (c.sites[0] + 2) % sites;
  out.push_back(term("zz", next));
  // Halved only after the zz term is made, because x x + y y = (+- + -+) / 2. For j2 = 0.45 the zz
  // part keeps 0.45 and the two exchange terms carry 0.225 each.
  for (Coupling& c : next) c.coefficient *= 0.5;
  out.push_back(term("+-", next));
  out.push_back(term("-+", next));
  return out;
}

// Each entry gives the whole space, the sectors that divide it, and terms invariant in them. The
// first entries hold as operator identities; those after the inner comment hold only because of
// the particle numbers kept, and mirror refused cases where the numbers do not suffice.
std::vector<Accepted> accepted_cases() {
  return {
      {"Heisenberg ring on built-in momenta", [] { return spin_chain(8); },
       [] { return each_k(8, [](std::int32_t k) { return spin_chain(8, k); }); },
       [] { return heisenberg(8, true); }},
      {"J1-J2 ring with every translate on lattice momenta", [] { return spin_chain(8); },
       [] {
         // The translation enters as an explicit site map with label k, so this follows the path
         // of `symmetries` and not the builder's own momentum.
         return each_k(8, [](std::int32_t k) {
           return sector(SpinBasisBuilder(8, 1).build(), 2, false, {{translated_sites(8), k}});
         });
       },
       [] { return j1_j2(8, 0.45); }},
      {"Heisenberg ring in a transverse field on spin-inversion sectors", [] { return spin_chain(6); },
       [] {
         // One sector per character of the flip. The exchange of the local values leaves x
         // unchanged, so this field passes where the uniform z field on the same kind of sector is
         // refused.
         std::vector<PackedBasis> out;
         for (std::int32_t s : {0, 1})
           out.push_back(sector(SpinBasisBuilder(6, 1).build(), 2, false, {{unmoved_sites(6), s}},
                                std::vector<std::vector<std::uint64_t>>(6, {1, 0})));
         return out;
       },
       [] { return with(heisenberg(6, true), term("x", field(6, [](auto) { return Complex(0.7); }))); }},
      {"spinless fermions without flux on built-in momenta", [] { return fermion_chain(7); },
       [] { return each_k(7, [](std::int32_t k) { return fermion_chain(7, k); }); },
       [] { return flux_ring(7, 0.0, 0.8); }},
      {"spinless fermions with a flux on built-in momenta", [] { return fermion_chain(7); },
       [] { return each_k(7, [](std::int32_t k) { return fermion_chain(7, k); }); },
       [] { return flux_ring(7, 0.37, 0.8); }},
      {"spinless fermions with a flux on lattice momenta", [] { return fermion_chain(6); },
       [] {
         // The phase is the same on every bond, so the flux commutes with the translation,
         // although it breaks the reflection in a refused case above.
         return each_k(6, [](std::int32_t k) {
           return sector(SpinlessFermionBasisBuilder(6).build(), 2, true, {{translated_sites(6), k}});
         });
       },
       [] { return flux_ring(6, 0.37, 0.8); }},
      {"half-filled spinless fermions on particle-hole sectors", [] { return fermion_chain(6); },
       [] {
         // Particle numbers are not fixed, so the sum must be invariant by itself. With V = 0.9, n
         // to 1 - n gives V (6 - 2N) + V sum n n - V (6 - N), which equals V sum n n - V N again;
         // this is why the coefficient of n has to be -0.9.
         std::vector<PackedBasis> out;
         for (std::int32_t s : {0, 1})
           out.push_back(sector(SpinlessFermionBasisBuilder(6).build(), 2, true, {{unmoved_sites(6), s}},
                                std::vector<std::vector<std::uint64_t>>(6, {1, 0})));
         return out;
       },
       [] {
         // V (n_i - 1/2)(n_{i+1} - 1/2) up to a constant.
         return with(flux_ring(6, 0.0, 0.9), term("n", field(6, [](auto) { return Complex(-0.9); })));
       }},
      {"Hubbard ring without flux on lattice momenta",
       [] { return PackedBasis(SpinfulFermionBasisBuilder(4).build()); },
       [] {
         // The one map translates both species together, so a single label k describes the sector.
         return each_k(4, [](std::int32_t k) {
           return sector(SpinfulFermionBasisBuilder(4).build(), 2, true, {{spinful_shifted(4), k}});
         });
       },
       [] { return hubbard_ring(4, 0.0, 3.0); }},
      {"Hubbard ring with a flux on lattice momenta",
       [] { return PackedBasis(SpinfulFermionBasisBuilder(4).build()); },
       [] {
         return each_k(4, [](std::int32_t k) {
           return sector(SpinfulFermionBasisBuilder(4).build(), 2, true, {{spinful_shifted(4), k}});
         });
       },
       [] { return hubbard_ring(4, 0.61, 3.0); }},
      // Sums that equal their image only on the particle numbers held.
      {"half-filled Hubbard ring, U n_up n_dn, on particle-hole sectors",
       [] { return PackedBasis(SpinfulFermionBasisBuilder(4, 2, 2).build()); },
       [] {
         // The exchange adds U (4 - N_up - N_dn) to the on-site term, here 4 (4 - 2 - 2) = 0.
         return both_characters([](std::int32_t s) {
           return sector_of(SpinfulFermionBasisBuilder(4, 2, 2).build(), true, {{unmoved_sites(8), s, true}});
         });
       },
       [] { return hubbard_ring(4, 0.0, 4.0); }},
      {"Hubbard ring holding (1, 3) and (3, 1) on particle-hole sectors",
       [] {
         return PackedBasis(SpinfulFermionBasisBuilder(4).particle_sectors({{1, 3}, {3, 1}}).build());
       },
       [] {
         // Particle-hole exchange on four sites takes (1, 3) to (3, 1), so the two must be kept
         // together. The total is 4 in both, and U (4 - 4) = 0 again.
         return both_characters([](std::int32_t s) {
           return sector_of(SpinfulFermionBasisBuilder(4).particle_sectors({{1, 3}, {3, 1}}).build(), true,
                            {{unmoved_sites(8), s, true}});
         });
       },
       [] { return hubbard_ring(4, 0.0, 4.0); }},
      {"half-filled spinless fermions, V n_i n_i+1, on particle-hole sectors",
       [] { return PackedBasis(SpinlessFermionBasisBuilder(6).particles(3).build()); },
       [] {
         // With three particles the extra part V (6 - 2N) is 0.9 (6 - 6) = 0, so no compensating
         // term in n is needed.
         return both_characters([](std::int32_t s) {
           return sector_of(SpinlessFermionBasisBuilder(6).particles(3).build(), true,
                            {{unmoved_sites(6), s, true}});
         });
       },
       [] { return flux_ring(6, 0.0, 0.9); }},
      {"XXZ ring in a uniform z field at Sz = 0 on momentum and spin-inversion sectors",
       [] { return PackedBasis(SpinBasisBuilder(6, 1).up(3).build()); },
       [] {
         // Six momenta times two flip characters make twelve sectors. The two maps commute, so
         // each sector carries one label of each.
         std::vector<PackedBasis> out;
         for (std::int32_t k = 0; k < 6; ++k)
           for (std::int32_t s : {0, 1})
             out.push_back(sector_of(SpinBasisBuilder(6, 1).up(3).build(), false,
                                     {{translated_sites(6), k}, {unmoved_sites(6), s, true}}));
         return out;
       },
       [] {
         // The flip reverses the field, but with three spins up of six its sum is 0.35 times a
         // total z component of zero, so it acts as nothing in these sectors.
         std::vector<OperatorSpec> terms = heisenberg(6, true);
         terms.push_back(term("zz", bonds(6, true, 0.7)));
         terms.push_back(term("z", field(6, [](auto) { return Complex(0.35); })));
         return terms;
       }},
      {"Hubbard ring with a Zeeman field at N_up = N_dn on up-down sectors",
       [] { return PackedBasis(SpinfulFermionBasisBuilder(4, 2, 2).build()); },
       [] {
         // Exchanging the species reverses the Zeeman part, which is 0.3 (2 - 2) = 0 when both
         // hold two particles.
         return both_characters([](std::int32_t s) {
           return sector_of(SpinfulFermionBasisBuilder(4, 2, 2).build(), true, {{spinful_swapped(4), s}});
         });
       },
       [] { return zeeman_hubbard(4, 0.3); }},
  };
}

// The sectors' spectra together are the whole space's.
TEST(SymmetryCompatibility, AcceptedSumsGiveSectorsWhoseSpectraMakeUpTheWholeSpace) {
  for (const Accepted& c : accepted_cases()) {
    SCOPED_TRACE(c.name);
    const std::vector<OperatorSpec> terms = c.terms();
    // The same terms are built with the check on here too; the unreduced chain has no symmetry for
    // them to violate.
    const std::vector<double> whole = spectrum(build(c.whole(), terms, true));
    std::vector<double> joined;
    for (const PackedBasis& s : c.sectors()) {
      const Operator op = build(s, terms, true);
      // The check leaves the build itself alone.
      const std::vector<Complex> checked = op.to_dense();
      const std::vector<Complex> unchecked = build(s, terms, false).to_dense();
      EXPECT_TRUE(same_bytes(checked.data(), unchecked.data(), checked.size() * sizeof(Complex)));
      const std::vector<double> part = spectrum(op);
      joined.insert(joined.end(), part.begin(), part.end());
    }
    // Sectors contribute their levels one after another, so the joined list must be put in
    // ascending order before it is compared by position.
    std::sort(joined.begin(), joined.end());
    // The dimensions of the sectors must add up to that of the whole space; this also keeps the
    // loop below within `joined`.
    ASSERT_EQ(joined.size(), whole.size());
    for (std::size_t k = 0; k < whole.size(); ++k) EXPECT_NEAR(joined[k], whole[k], 1e-9) << "level " << k;
  }
}

// A sum that only cancels to a symmetric one, written differently on
// different bonds (x x + y y on some, 2 (+- + -+) on the others), is
// recognised; so are letters on one site (+- for n).
TEST(SymmetryCompatibility, ReadsOperatorsNotTheirSpelling) {
  const PackedBasis spins = spin_chain(6, 1);
  std::vector<Coupling> even;
  std::vector<Coupling> odd;
  // Splits the ring by the parity of the first site: 0-1, 2-3 and 4-5 on one side, 1-2, 3-4 and
  // 5-0 on the other.
  for (const Coupling& c : bonds(6, true, 1.0)) (c.sites[0] % 2 ? odd : even).push_back(c);
  std::vector<Coupling> odd_half = odd;
  // The factor 0.5 makes +- plus -+ on the odd bonds the same operator as xx plus yy on the even
  // ones, so the sum is translation invariant although its terms are not.
  for (Coupling& c : odd_half) c.coefficient = 0.5;
  const std::vector<OperatorSpec> mixed = {term("xx", even), term("yy", even), term("+-", odd_half),
                                           term("-+", odd_half)};
  EXPECT_NO_THROW(build(spins, mixed, true));

  const PackedBasis fermions = fermion_chain(6, 2);
  std::vector<Coupling> number;
  std::vector<Coupling> raise_lower;
  // Even sites get c+_i c_i with the site named twice. Odd sites go to `number` and lose the
  // second index in the next line, so that they fit the one-letter term n.
  for (std::uint64_t i = 0; i < 6; ++i) (i % 2 ? number : raise_lower).push_back(Coupling{{i, i}, 0.3});
  for (Coupling& c : number) c.sites.pop_back();
  std::vector<OperatorSpec> terms = flux_ring(6, 0.2, 0.0);
  terms.push_back(term("n", number));
  terms.push_back(term("+-", raise_lower));
  EXPECT_NO_THROW(build(fermions, terms, true));
  // The fermionic order counts: c_i c+_{i+1} = -c+_{i+1} c_i. The forward
  // hopping written in the swapped order with every sign turned is the same
  // operator; one bond left without the turned sign breaks the translation.
  const std::vector<OperatorSpec> ring = flux_ring(6, 0.0, 0.0);
  std::vector<Coupling> swapped;
  // ring[0] is the forward hopping with coefficient -1 on {i + 1, i}. It becomes +1 on {i, i + 1},
  // read as c_i c+_{i+1}.
  for (const Coupling& c : ring[0].couplings())
    swapped.push_back(Coupling{{c.sites[1], c.sites[0]}, -c.coefficient});
  EXPECT_NO_THROW(build(fermions, {term("-+", swapped), ring[1]}, true));
  // The last bond now carries -1 in the swapped order, which is a hopping of the opposite sign to
  // the other five.
  swapped.back().coefficient = -swapped.back().coefficient;
  expect_error(
      [&] {
        build(fermions, {term("-+", swapped), ring[1]}, true);
      },
      ErrorKind::IncompatibleSymmetry,
      "incompatible symmetry request: the terms do not commute with " + momentum_of_ring(6));
}

// A product over every site is read as one product when its letters are
// Pauli matrices (the global spin flip); a product whose canonical form has
// 2^24 terms is refused with the way out named.
TEST(SymmetryCompatibility, LongProductsAreCheckedOrRefusedWithinBounds) {
  constexpr std::uint64_t kSites = 24;
  // One spin up among 24 sites means only 24 configurations before the reduction, so the basis
  // stays tiny while the products are long.
  const PackedBasis ring = PackedBasis(SpinBasisBuilder(kSites, 1).up(1).momentum(0).build());
  Coupling all{{}, 0.3};
  for (std::uint64_t i = 0; i < kSites; ++i) all.sites.push_back(i);
  const std::string flips(kSites, 'x');
  const std::string raises(kSites, '+');
  // The check is called directly, without building a matrix, because only its handling of the long
  // product is of interest here.
  EXPECT_NO_THROW(require_symmetry_compatible(ring, std::vector<OperatorSpec>{term(flips, {all})}));
  expect_error(
      [&] {
        // Each raising or lowering letter is a sum of two Pauli matrices, so 24 of them multiply
        // out to 2^24 = 16777216 products, sixteen times the limit of 1048576 quoted in the
        // message.
        require_symmetry_compatible(
            ring, std::vector<OperatorSpec>{term(raises, {all}), term(std::string(kSites, '-'), {all})});
      },
      ErrorKind::UnsupportedBackend,
      "unsupported backend: the symmetry-compatibility check would expand the terms into more than 1048576 "
      "products of site operators; build with \"symmetry_compatibility\": false");
}

// Between two momentum sectors the check stays off: a Fourier component
// O_q = sum_j exp(-2 pi i q j / L) S+_j leads from k to k + q and its
// sector-to-sector action is P_{k+q}^H O_q P_k, computed on the whole space.
TEST(SymmetryCompatibility, FourierComponentsStillLeadFromOneMomentumToAnother) {
  constexpr std::uint64_t kSites = 6;
  const PackedBasis whole = spin_chain(kSites);
  for (const std::int32_t q : {1, 2}) {
    std::vector<Coupling> fourier;
    // For q = 1 the coefficient at j = 3 is exp(-i pi) = -1. Such a sum picks up a phase under
    // translation and so is not invariant, which on a single sector would be refused.
    for (std::uint64_t j = 0; j < kSites; ++j)
      fourier.push_back(
          Coupling{{j}, std::polar(1.0, -2 * std::numbers::pi * q * static_cast<double>(j) / kSites)});
    const std::vector<OperatorSpec> terms = {term("+", fourier)};
    // The unreduced chain serves as the reference. Hermiticity is off because a sum of raising
    // operators is not Hermitian.
    const std::vector<Complex> dense = OperatorBuilder<PackedBasis>(whole, whole)
                                           .terms(terms)
                                           .hermiticity(false)
                                           .build(MatrixFormat::Dense)
                                           .to_dense();
    for (const std::int32_t k : {0, 1, 4}) {
      SCOPED_TRACE("q " + std::to_string(q) + ", k " + std::to_string(k));
      const PackedBasis from = spin_chain(kSites, k);
      // The target wraps around the ring: k = 4 with q = 2 leads to momentum 0.
      const PackedBasis to = spin_chain(kSites, (k + q) % kSites);
      std::vector<Complex> x(from.len());
      // An arbitrary complex vector without special structure, so agreement is not owed to a
      // symmetric input.
      for (std::size_t i = 0; i < x.size(); ++i) x[i] = Complex(std::cos(1.3 * i), std::sin(0.7 * i + 0.2));
      std::vector<Complex> y(to.len());
      apply_sector_shift(from, to, std::span<const OperatorSpec>(terms), x, y);
      // The independent route: expand x into the whole space, apply the dense matrix there, and
      // project the result onto the target sector.
      const std::vector<Complex> lifted = BasisProjector::between(from, whole).lifted(x);
      std::vector<Complex> applied(whole.len());
      // Entries are read row by row, at r * len + c; `applied` starts from zeros.
      for (std::uint64_t r = 0; r < whole.len(); ++r)
        for (std::uint64_t c = 0; c < whole.len(); ++c) applied[r] += dense[r * whole.len() + c] * lifted[c];
      std::vector<Complex> expected(to.len());
      BasisProjector::between(to, whole).project(applied, expected);
      expect_dense_near(y, expected, 1e-12);
    }
  }
}

// Wide spin sectors and the factors of a tensor basis are checked alike.
TEST(SymmetryCompatibility, ChecksWideSectorsAndTensorFactors) {
  // At two local values per site, 130 sites need 130 bits, more than two 64-bit words hold.
  constexpr std::uint64_t kWide = 130;
  SymmetryReducer<WideState<4>> reducer =
      SymmetryReducer<WideState<4>>().with_map(shared_lattice_map<WideState<4>>(LatticeSymmetryMap::make(
                                                   2, translated_sites(kWide), std::nullopt, false)),
                                               3);
  const WidePackedBasis wide(GeneralBasis<WideSpinBasis<4>>::from_reducer_impl(
      WideSpinBasis<4>::with_normalization(kWide, 1, SpinNormalization::AngularMomentum), std::move(reducer),
      false, false));
  // The check is not requested here, and the refusal below shows that it runs by default when
  // source and target are the same object.
  const auto build_wide = [&](const std::vector<OperatorSpec>& terms) {
    return OperatorBuilder<WidePackedBasis>(wide, wide).terms(terms).build(MatrixFormat::Csr);
  };
  EXPECT_NO_THROW(build_wide(heisenberg(kWide, true)));
  expect_error(
      [&] {
        build_wide(with(heisenberg(kWide, true), term("z", {Coupling{{7}, 0.5}})));
      },
      ErrorKind::IncompatibleSymmetry,
      "incompatible symmetry request: the terms do not commute with symmetry 0 (translation by 1 site)");

  // Factor 0 is a four-site ring at momentum 1 and factor 1 a two-site chain without symmetry, so
  // the only map to check belongs to factor 0.
  const PackedBasis tensor(PackedTensorBasis::make(
      {sector(SpinBasisBuilder(4, 1).build(), 2, false, {{translated_sites(4), 1}}), spin_chain(2)}));
  std::vector<Coupling> to_probe;
  // The first index is a ring site and the second the probe site, always 1. With the same strength
  // at all four ring sites, a translation of the ring leaves the coupling unchanged.
  for (std::uint64_t i = 0; i < 4; ++i) to_probe.push_back(Coupling{{i, 1}, 0.7});
  const std::vector<OperatorSpec> coupled = {term("zz|", {Coupling{{0, 1}, 1.0}, Coupling{{1, 2}, 1.0},
                                                          Coupling{{2, 3}, 1.0}, Coupling{{3, 0}, 1.0}}),
                                             term("z|x", to_probe)};
  const auto build_tensor = [&](const std::vector<OperatorSpec>& terms) {
    return OperatorBuilder<PackedBasis>(tensor, tensor).terms(terms).build(MatrixFormat::Csr);
  };
  EXPECT_NO_THROW(build_tensor(coupled));
  std::vector<Coupling> one_probe = to_probe;
  // Three of the four ring sites remain coupled to the probe, so the translation fails, and the
  // message must also say which factor it belongs to.
  one_probe.pop_back();
  expect_error(
      [&] {
        build_tensor({coupled[0], term("z|x", one_probe)});
      },
      ErrorKind::IncompatibleSymmetry,
      "incompatible symmetry request: the terms do not commute with symmetry 0 (translation by 1 site) of "
      "tensor factor 0");
}

}  // namespace
}  // namespace talvo::testing
