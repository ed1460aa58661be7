/*
 * Builds the plan that checks operator terms against a basis's symmetries: local dimensions,
 * fermion groups, fixed numbers, a reader that turns couplings into site matrices, and the
 * symmetries as site and local-value maps with characters. Chains build plans directly, and
 * general, tensor and photon bases build theirs from the plans of their parts. Two questions are
 * then answered from a pair of plans: whether terms carry one symmetry sector into another, and
 * what the terms become when averaged over the symmetry group. An empty result means that the
 * question could not be decided here, so callers must not take it for a refusal.
 */
#include "operator/symmetry_compatibility.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <string>
#include <type_traits>
#include <utility>

#include "core/exact_arithmetic.hpp"
#include "core/root_of_unity.hpp"
#include "core/utf8.hpp"
#include "error/talvo_error.hpp"

namespace talvo {

namespace {

// Local dimensions the check expands (a d x d matrix per letter).
constexpr std::uint64_t kMaxLocalDimension = 256;
// Combinations of fixed numbers a composite basis lists for the check.
constexpr std::size_t kMaxSectorCombinations = 4096;

// A letter's matrix on site 0 of a chain, read from the chain's own action
// on the states with only that site set (no other site occupied, so no
// fermionic sign): `make(b)` is the state with value b on site 0, `value(t)`
// the value of an image on site 0 (d or more for anything else).
template <typename Chain, typename Make, typename Value>
LetterTable::Probe chain_probe(const Chain& chain, std::uint32_t d, bool fermionic, Make make, Value value) {
  // The probe keeps the chain's address, not a copy, so the basis must outlive every plan built on
  // it. Matrices are worked out only when a letter is asked for.
  return [chain = &chain, d, fermionic, make, value](char32_t letter) -> std::optional<LocalLetterMatrix> {
    // Starts as a d x d matrix of zeros; the widening cast comes first so that the product is
    // formed in size_t.
    LocalLetterMatrix m{d, false, std::vector<Complex>(static_cast<std::size_t>(d) * d)};
    const std::string text = utf8_text(letter);
    const std::uint64_t site = 0;
    // The visitor cannot leave the enclosing function, so it records an unusable image here and
    // the flag is tested after the loop.
    bool readable = true;
    try {
      // Each pass fills one column: the chain acts on the state with value b, and the images give
      // the rows.
      for (std::uint32_t b = 0; b < d; ++b) {
        chain->visit_local_unreduced_transitions(make(b), text, Sites(&site, 1),
                                                 [&](const auto& image, Complex amplitude) {
                                                   const std::uint64_t a = value(image);
                                                   // An image that is not a state of site 0 alone has
                                                   // no row in the matrix, so the letter as a whole is
                                                   // given up.
                                                   if (a >= d) {
                                                     readable = false;
                                                   } else {
                                                     // Entry (a, b) is the amplitude from value b to
                                                     // value a. With d = 2, a letter that takes 0 to 1
                                                     // fills entries[1 * 2 + 0] = entries[2]. Adding
                                                     // rather than assigning keeps several transitions to
                                                     // one image.
                                                     m.entries[a * d + b] += amplitude;
                                                   }
                                                 });
      }
    } catch (const TalvoError&) {
      // A letter the chain refuses to apply has no matrix, and the error becomes an empty result,
      // so a reader that looks it up reports the coupling as unreadable.
      return std::nullopt;
    }
    if (!readable) return std::nullopt;
    // A fermionic letter needs a definite parity, because that decides whether it picks up a sign
    // when it passes another odd letter. Entries with a + b odd change the occupation parity: for
    // d = 2 these are (0, 1) and (1, 0), while the diagonal is even.
    if (fermionic) {
      bool even = false;
      bool odd = false;
      for (std::uint32_t a = 0; a < d; ++a)
        for (std::uint32_t b = 0; b < d; ++b)
          if (m.entries[a * d + b] != Complex(0.0, 0.0)) ((a + b) % 2 == 0 ? even : odd) = true;
      // A letter that mixes both kinds neither commutes nor anticommutes as a whole, so it gets no
      // matrix. An all-zero matrix sets neither flag and counts as even.
      if (even && odd) return std::nullopt;
      m.odd = odd;
    }
    return m;
  };
}

// Probe for chains whose states are packed integers, where the states with only site 0 set are the
// numbers 0 .. d - 1.
template <typename Chain>
LetterTable::Probe packed_probe(const Chain& chain, std::uint32_t d, bool fermionic) {
  // The image is compared with d before it is cast, so a state with other sites set becomes the
  // marker d instead of being cut down to a small value that looks valid.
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
  // The closure shares ownership of the table, since the factors it writes point at matrices
  // stored there. On false, factors already appended for earlier letters stay in `out`, so the
  // caller must discard them.
  return [table = std::move(table), lattice_sites, species_sites](
             std::span<const char32_t> letters, std::span<const std::uint64_t> splits,
             std::span<const std::uint64_t> sites, std::vector<TermFactor>& out) {
    if (letters.size() != sites.size()) return false;
    for (std::size_t p = 0; p < letters.size(); ++p) {
      std::uint64_t site = sites[p];
      // With L = 4, one boundary at 1 and sites (2, 2), the first letter stays on up orbital 2 and
      // the second moves to down orbital 2 + 4 = 6. Sites are held below L first, or an up letter
      // could land on a down orbital.
      if (species_sites != 0 && splits.size() == 1) {
        if (site >= species_sites) return false;
        if (p >= splits[0]) site += species_sites;
      }
      // Without a boundary the number is an orbital of the whole lattice, so this is the bound
      // that applies; it also covers the shifted down orbitals.
      if (site >= lattice_sites) return false;
      const LocalLetterMatrix* m = table->find(letters[p]);
      if (m == nullptr) return false;
      out.push_back(TermFactor{site, m});
    }
    return true;
  };
}

// Plan of a single chain without symmetries or fixed numbers, which the callers add. `sites`
// counts lattice sites, so a spinful chain passes 2L here and L as `species_sites`.
TermCheckPlan chain_plan(LetterTable::Probe probe, std::uint64_t sites, std::uint32_t d, bool fermionic,
                         std::string inversion, std::uint64_t species_sites = 0) {
  TermCheckPlan plan;
  auto table = std::make_shared<LetterTable>(std::move(probe));
  // Every site has the same dimension. Fermionic sites all share group 0, and -1 marks a site that
  // takes part in no fermionic sign.
  plan.lattice.dimensions.assign(sites, d);
  plan.lattice.fermion_groups.assign(sites, fermionic ? 0 : -1);
  plan.lattice.read = chain_reader(table, sites, species_sites);
  // The table is moved only after the reader has taken its own reference; the other order would
  // hand the reader a null pointer.
  plan.tables.push_back(std::move(table));
  // The block is the unit in which `describe` words a map: one species of a spinful chain,
  // otherwise the whole chain.
  plan.block = species_sites != 0 ? species_sites : sites;
  plan.inversion = std::move(inversion);
  return plan;
}

// The number of quanta on `count` sites from `first`, value a counting a,
// held at the given values.
TermSpecies quanta(std::uint64_t first, std::uint64_t count, std::uint32_t d) {
  // For first = 4, count = 4 and d = 3 this gives sites 4 .. 7 and counts 0, 1, 2, so the number
  // is the sum of the local values.
  TermSpecies species;
  for (std::uint64_t i = 0; i < count; ++i) species.sites.push_back(first + i);
  for (std::uint32_t a = 0; a < d; ++a) species.counts.push_back(a);
  return species;
}

// A chain whose one number is fixed to `one` or to any of `many`.
void fix_number(TermCheckPlan& plan, std::uint32_t d, const std::optional<std::uint64_t>& one,
                const std::optional<SectorList>& many) {
  // With neither given, the plan keeps no species and no sectors, and the number is free. When
  // both are given the list wins.
  if (!one && !many) return;
  plan.lattice.species.push_back(quanta(0, plan.lattice.dimensions.size(), d));
  if (many) {
    for (const std::uint64_t n : *many) plan.lattice.sectors.push_back({n});
  } else {
    plan.lattice.sectors.push_back({*one});
  }
}

// Site i goes to i + 1 on a ring: four sites give destinations 1, 2, 3, 0. The local maps stay
// empty, which throughout these plans means that local values are untouched.
TermSymmetry translation(std::uint64_t sites, std::string name) {
  TermSymmetry t{std::move(name), std::vector<std::uint64_t>(sites), {}};
  for (std::uint64_t i = 0; i < sites; ++i) t.destinations[i] = (i + 1) % sites;
  return t;
}

// Mirror image of the chain: four sites give destinations 3, 2, 1, 0, and an odd chain keeps its
// middle site.
TermSymmetry reflection(std::uint64_t sites, std::string name) {
  TermSymmetry t{std::move(name), std::vector<std::uint64_t>(sites), {}};
  for (std::uint64_t i = 0; i < sites; ++i) t.destinations[i] = sites - 1 - i;
  return t;
}

// exp(-2 pi i r / n), r the sector reduced into 0 .. n - 1, as the
// reducer weighs one application of a map.
Complex sector_character(std::int32_t sector, std::uint64_t n) {
  // A period of 0 would make the remainder below undefined, so it weighs as 1.
  if (n == 0) return Complex(1.0, 0.0);
  // The sector is widened before it is negated, because the lowest 32-bit value has no positive
  // counterpart in 32 bits.
  const std::uint64_t magnitude = sector < 0 ? static_cast<std::uint64_t>(-static_cast<std::int64_t>(sector))
                                             : static_cast<std::uint64_t>(sector);
  // The sign is put back after the remainder: sector -1 with n = 4 gives 1 and then r = 3, and
  // sector -4 gives r = 0, which must stay 0 rather than become n.
  std::uint64_t r = magnitude % n;
  if (sector < 0 && r != 0) r = n - r;
  return root_of_unity(r, n);
}

const char* const kMomentumName = "the momentum symmetry (translation by one site)";
const char* const kParityName = "the parity symmetry (reflection)";

// The built-in momentum of a chain of `sites`, in sector `momentum`. Its
// refusal says how a lattice other than the ring gives its translations.
TermSymmetry builtin_momentum(std::uint64_t sites, std::uint64_t momentum) {
  // `sites` must be nonzero, as it divides the momentum below. The remainder lets any momentum
  // number name its sector: 5 on four sites is sector 1.
  TermSymmetry t = translation(sites, kMomentumName);
  t.character = root_of_unity(momentum % sites, sites);
  t.remedy = "built-in `momentum` translates the sites as one ring, site i to i + 1 (mod " + std::to_string(sites) +
             "): give the translations of another lattice as site maps in `symmetries`, one per direction "
             "(docs/recipes.md, \"A square cluster by lattice momenta and a reflection\"), or drop `momentum`";
  return t;
}

std::string site_count(std::uint64_t n) { return std::to_string(n) + (n == 1 ? " site" : " sites"); }

// What a map does to the positions within one block: nothing, a cyclic
// shift, the reflection, or something else (empty).
std::string block_motion(std::span<const std::uint64_t> position, std::uint64_t block) {
  // Both guesses start true and each position can only disprove them. `position` must not be
  // empty, and all blocks have to move alike, since p runs over the whole lattice while i restarts
  // in each block.
  bool reflected = true;
  bool shifted = true;
  const std::uint64_t shift = position[0];
  for (std::uint64_t p = 0; p < position.size(); ++p) {
    const std::uint64_t i = p % block;
    reflected = reflected && position[p] == block - 1 - i;
    shifted = shifted && position[p] == (i + shift) % block;
  }
  // Shifts are tested before the reflection, so on a block of two, where both fit, the exchange
  // wording is used. On a block of four, positions 2, 3, 0, 1 are an exchange of i and i + 2, 1,
  // 2, 3, 0 are a translation by 1 site, and 3, 2, 1, 0 fail the shift test and are a reflection.
  if (shifted && shift == 0) return "none";
  if (shifted && 2 * shift == block) return "exchange of sites i and i + " + std::to_string(shift);
  if (shifted) return "translation by " + site_count(shift);
  if (reflected) return "reflection";
  return {};
}

// What a lattice map does, in words. The sites come in blocks of `block`
// (the orbitals of one species); a map that swaps two blocks is
// `block_exchange`, and one that exchanges the two local values on every
// site is `inversion`.
std::string describe(const LatticeSymmetryMap& map, std::uint64_t block, const std::string& block_exchange,
                     const std::string& inversion) {
  const std::vector<std::uint64_t>& dest = map.destinations();
  const std::uint64_t n = dest.size();
  // A block size that does not divide the lattice has no meaning for it, so the whole lattice is
  // treated as one block.
  if (block == 0 || n % block != 0) block = n;

  std::string sites;
  if (n > 0) {
    // Block of every destination relative to its source, and the position
    // it lands on within its block.
    std::vector<std::uint64_t> position(n);
    // `kept` holds when no site leaves its block, and `exchanged` when there are exactly two
    // blocks and every site changes to the other. A map that moves only some sites across is
    // neither and falls through to the pair listing.
    bool kept = true;
    bool exchanged = n == 2 * block;
    for (std::uint64_t i = 0; i < n; ++i) {
      const std::uint64_t from = i / block;
      const std::uint64_t to = dest[i] / block;
      kept = kept && from == to;
      exchanged = exchanged && from != to;
      position[i] = dest[i] % block;
    }
    const std::string motion = kept || exchanged ? block_motion(position, block) : std::string();
    if (kept && !motion.empty()) {
      // A motion of "none" within kept blocks leaves `sites` empty, which the last lines read as a
      // map that moves no site.
      sites = motion == "none" ? "" : motion;
    } else if (exchanged && !motion.empty() && !block_exchange.empty()) {
      // Swapping the species and shifting both by one reads "exchange of the up and down orbitals
      // with translation by 1 site".
      sites = motion == "none" ? "exchange of " + block_exchange
                               : "exchange of " + block_exchange + " with " + motion;
    } else {
      // A map that undoes itself consists of pairs and fixed sites, so listing its pairs describes
      // it completely; any other map gets only a general name.
      bool involution = true;
      for (std::uint64_t i = 0; i < n && involution; ++i) involution = dest[dest[i]] == i;
      if (involution) {
        // The first few exchanged pairs.
        sites = "exchange of sites ";
        int listed = 0;
        for (std::uint64_t i = 0; i < n; ++i) {
          // Skips fixed sites and the second half of each pair, so 0 and 3 are listed once, from
          // 0.
          if (dest[i] <= i) continue;
          if (listed == 3) {
            sites += ", ...";
            break;
          }
          sites += (listed ? ", " : "") + std::to_string(i) + " and " + std::to_string(dest[i]);
          ++listed;
        }
      } else {
        sites = "site permutation";
      }
    }
  }

  const std::uint64_t d = map.local_dimension();
  // `local` asks whether any value changes on any site, `inverted` whether every value a goes to d
  // - 1 - a on every site. Only an inversion that covers the whole lattice earns the basis's own
  // word for it.
  bool local = false;
  bool inverted = n > 0;
  for (std::uint64_t i = 0; i < n; ++i)
    for (std::uint64_t a = 0; a < d; ++a) {
      local = local || map.local_map(i, a) != a;
      inverted = inverted && map.local_map(i, a) == d - 1 - a;
    }
  std::string values;
  if (local) values = inverted && !inversion.empty() ? inversion : "local-state permutation";
  if (sites.empty()) return values.empty() ? "identity" : values;
  return values.empty() ? sites : sites + " with " + values;
}

// The symmetry of a lattice map on a lattice of the same sites; absent when
// the map does not fit the lattice.
std::optional<TermSymmetry> map_symmetry(const LatticeSymmetryMap& map, const TermCheckPlan& plan,
                                         std::string name) {
  // Site count, local dimension and statistics must all agree. The statistics matter because a map
  // that ignores fermionic signs acts differently on products of odd letters than one that keeps
  // them.
  const TermLattice& lattice = plan.lattice;
  const std::uint64_t n = map.sites();
  if (n != lattice.dimensions.size()) return std::nullopt;
  for (std::uint64_t i = 0; i < n; ++i) {
    if (lattice.dimensions[i] != map.local_dimension()) return std::nullopt;
    if ((lattice.fermion_groups[i] >= 0) != map.fermionic()) return std::nullopt;
  }
  TermSymmetry t{name + " (" + describe(map, plan.block, plan.block_exchange, plan.inversion) + ")",
                 map.destinations(),
                 {}};
  // Local maps are stored only when some value really changes, since other code here reads an
  // empty list as "moves sites only". Once stored, they cover every site, including those left
  // alone.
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

// Plan of a spin-1/2 chain whose states span N machine words.
template <std::size_t N>
std::optional<TermCheckPlan> wide_spin_plan(const WideSpinBasis<N>& basis) {
  TermCheckPlan plan = chain_plan(chain_probe(
                                      basis, 2, false,
                                      [](std::uint32_t b) {
                                        // Site 0 is held in the lowest bit of the first word, so b
                                        // = 0 or 1 written there is the state with only that site
                                        // set.
                                        WideState<N> s;
                                        s.words[0] = b;
                                        return s;
                                      },
                                      [](const WideState<N>& t) {
                                        // Any bit in a higher word means another site is set. That
                                        // case, and any first word above 1, comes back as 2, which
                                        // the probe rejects because it is not below d = 2.
                                        for (std::size_t w = 1; w < N; ++w)
                                          if (t.words[w] != 0) return std::uint64_t{2};
                                        return std::min<std::uint64_t>(t.words[0], 2);
                                      }),
                                  basis.sites(), 2, false, "spin inversion");
  fix_number(plan, 2, std::nullopt, basis.sectors());
  return plan;
}

// Picks the builder at compile time: the wide spin template when the chain's type fits it,
// otherwise the overload for that chain.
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
  // Parts are laid end to end, and offsets[k] is the first combined site of part k. Species,
  // symmetries and read factors are all shifted by it.
  TermCheckPlan plan;
  std::vector<std::uint64_t> offsets;
  std::int32_t groups = 0;
  for (TermCheckPlan& part : parts) {
    offsets.push_back(plan.lattice.dimensions.size());
    // Fermion groups are renumbered so that no two parts share one. Two fermion chains that each
    // use group 0 become groups 0 and 1, and a part without fermions has top = -1 and uses up no
    // number.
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
  // The parts' fixed numbers, held in every combination of the parts'
  // values; too many combinations and none is used.
  plan.lattice.sectors.push_back({});
  // `sectors` begins with one empty row, the neutral element of the product. Species and the
  // numbers in each row are appended in the same part order, so number j of a row belongs to
  // species j.
  for (std::size_t k = 0; k < parts.size(); ++k) {
    const TermLattice& part = parts[k].lattice;
    if (part.species.empty()) continue;
    for (TermSpecies species : part.species) {
      for (std::uint64_t& site : species.sites) site += offsets[k];
      plan.lattice.species.push_back(std::move(species));
    }
    // Dividing the limit avoids an overflow in the product of the sizes. With 64 rows so far, a
    // part with 64 more is accepted (4096 rows) and one with 65 is not.
    if (part.sectors.size() > kMaxSectorCombinations / plan.lattice.sectors.size()) {
      // Dropping all fixed numbers, not just this part's, keeps species and rows matched. The plan
      // then describes the unrestricted space.
      plan.lattice.species.clear();
      plan.lattice.sectors.assign(1, {});
      break;
    }
    std::vector<std::vector<std::uint64_t>> combined;
    for (const std::vector<std::uint64_t>& left : plan.lattice.sectors)
      for (const std::vector<std::uint64_t>& right : part.sectors) {
        combined.push_back(left);
        combined.back().insert(combined.back().end(), right.begin(), right.end());
      }
    plan.lattice.sectors = std::move(combined);
  }
  // Without species the single empty row carries no restriction, so it is removed to match a chain
  // with free numbers.
  if (plan.lattice.species.empty()) plan.lattice.sectors.clear();
  for (std::size_t k = 0; k < parts.size(); ++k) {
    for (TermSymmetry& s : parts[k].symmetries) {
      TermSymmetry t{s.name + suffix(k), std::vector<std::uint64_t>(total), {}, s.character};
      // Start from the identity on the whole lattice, then overwrite the part's own stretch. A
      // translation of a three-site part at offset 2 among five sites gives 0, 1, 3, 4, 2.
      for (std::uint64_t i = 0; i < total; ++i) t.destinations[i] = i;
      for (std::size_t i = 0; i < s.destinations.size(); ++i)
        t.destinations[offsets[k] + i] = offsets[k] + s.destinations[i];
      // Local maps must cover all sites or none, so the other parts get identities, each as long
      // as its own site's dimension, which can differ between parts.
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
    // The tables have to follow the readers into the combined plan, because factors point into
    // them.
    for (auto& table : parts[k].tables) plan.tables.push_back(std::move(table));
  }
  std::vector<TermLattice::Reader> readers;
  for (TermCheckPlan& part : parts) readers.push_back(std::move(part.lattice.read));
  // Each part's reader sees only its own letters, with site numbers local to the part.
  plan.lattice.read = [readers = std::move(readers), offsets](
                          std::span<const char32_t> letters, std::span<const std::uint64_t> splits,
                          std::span<const std::uint64_t> sites, std::vector<TermFactor>& out) {
    // n parts need exactly n - 1 boundaries; a product without them cannot be assigned to parts
    // and is reported as unreadable.
    if (splits.size() + 1 != readers.size() || letters.size() != sites.size()) return false;
    std::size_t begin = 0;
    for (std::size_t k = 0; k < readers.size(); ++k) {
      // With two parts, five letters and a boundary at 2, the first part reads letters 0 and 1 and
      // the second reads 2 to 4. A part may get no letters, but boundaries that descend or pass
      // the end are rejected.
      const std::size_t end = k < splits.size() ? splits[k] : letters.size();
      if (end < begin || end > letters.size()) return false;
      const std::size_t first = out.size();
      if (!readers[k](letters.subspan(begin, end - begin), {}, sites.subspan(begin, end - begin), out))
        return false;
      // Only the factors this reader has just appended are shifted; those before `first` already
      // carry their combined site.
      for (std::size_t f = first; f < out.size(); ++f) out[f].site += offsets[k];
      begin = end;
    }
    return true;
  };
  return plan;
}

// One factor without a plan leaves the product without one, since its letters could not be read.
std::optional<TermCheckPlan> tensor_plan(const PackedTensorBasis& basis) {
  std::vector<TermCheckPlan> parts;
  for (const PackedBasis& factor : basis.factors()) {
    std::optional<TermCheckPlan> part = term_check_plan(factor);
    if (!part) return std::nullopt;
    parts.push_back(std::move(*part));
  }
  return composite_plan(std::move(parts),
                        [](std::size_t k) { return " of tensor factor " + std::to_string(k); });
}

// The matter basis is part 0 and the photon mode part 1, so matter letters stand before the
// boundary and the mode's site follows the last matter site.
std::optional<TermCheckPlan> photon_plan(const PackedPhotonBasis& basis) {
  std::optional<TermCheckPlan> matter = term_check_plan(basis.matter());
  std::optional<TermCheckPlan> photon = term_check_plan(basis.photon_mode());
  if (!matter || !photon) return std::nullopt;
  std::vector<TermCheckPlan> parts;
  parts.push_back(std::move(*matter));
  parts.push_back(std::move(*photon));
  return composite_plan(std::move(parts), [](std::size_t) { return std::string(" of the matter basis"); });
}

// `numbers` supplies the lattice and the fixed numbers, while the symmetries come from `maps`
// alone.
template <typename Basis, typename State>
std::optional<TermCheckPlan> maps_check_plan_impl(const Basis& numbers,
                                                  std::span<const SharedSymmetryMap<State>> maps) {
  std::optional<TermCheckPlan> plan = term_check_plan(numbers);
  if (!plan) return std::nullopt;
  // Symmetries that the basis brings itself are dropped, so the positions in the plan are the
  // positions in `maps`.
  plan->symmetries.clear();
  for (std::size_t i = 0; i < maps.size(); ++i) {
    // Only a map that wraps a lattice map exposes where sites and values go. Any other kind makes
    // the whole plan empty rather than leaving a symmetry unchecked.
    const auto* adapter = dynamic_cast<const LatticeMapAdapter<State>*>(maps[i].get());
    if (adapter == nullptr) return std::nullopt;
    std::optional<TermSymmetry> s =
        map_symmetry(adapter->lattice(), *plan, "matrix symmetry generator " + std::to_string(i));
    if (!s) return std::nullopt;
    plan->symmetries.push_back(std::move(*s));
  }
  return plan;
}

// Decides whether the terms take states of the source sector into the target sector. A default
// result is returned whenever the two plans cannot be compared or the check reaches no decision.
template <typename Basis>
SectorChange sector_change_impl(const Basis& source, const Basis& target, std::span<const OperatorSpec> terms) {
  const std::optional<TermCheckPlan> from = term_check_plan(source);
  const std::optional<TermCheckPlan> to = term_check_plan(target);
  if (!from || !to || from->symmetries.size() != to->symmetries.size()) return {};
  std::vector<Complex> factors;
  // Generators are paired by position, so both bases must list the same maps in the same order.
  // For U O = f O U the factor is f = conj(chi_b) chi_a in the stored characters: equal sectors
  // give 1, so the terms must commute with U, while parity +1 to -1 gives -1, so they must change
  // sign.
  for (std::size_t i = 0; i < from->symmetries.size(); ++i) {
    const TermSymmetry& a = from->symmetries[i];
    const TermSymmetry& b = to->symmetries[i];
    if (a.destinations != b.destinations || a.local_maps != b.local_maps) return {};
    // A sector's states take the conjugate of its character under U.
    factors.push_back(std::conj(b.character) * a.character);
  }
  std::optional<std::size_t> broken;
  try {
    broken = first_symmetry_not_carrying(from->lattice, terms, from->symmetries, factors);
  } catch (const TalvoError& e) {
    // Only UnsupportedBackend counts as undecided; every other error is a fault in the input or
    // the run and must reach the caller.
    if (e.kind() != ErrorKind::UnsupportedBackend) throw;
    return {};
  }
  if (!broken) return {};
  // An index equal to the number of symmetries means that all of them carry; a smaller one names
  // the first that does not.
  if (*broken == from->symmetries.size()) return {true, {}};
  return {false, from->symmetries[*broken].name};
}

// Elements of the group the averaging sums over, and terms it may hold.
constexpr std::size_t kMaxAveragedGroup = 4096;
// Counted before equal site lists are merged: 1024 couplings under a group of 4096 reach the limit
// exactly and are still accepted.
constexpr std::size_t kMaxAveragedCouplings = std::size_t{1} << 22;

// Whether a basis is a chain whose terms name its sites directly.
bool plain_chain(const PackedBasis& basis) {
  // A reversed basis is judged by the one it wraps. Tensor, photon and user bases are turned away,
  // as the averaging renames coupling sites and needs them to be lattice sites.
  return std::visit(
      [](const auto& b) -> bool {
        using B = std::decay_t<decltype(b)>;
        if constexpr (std::is_same_v<B, PackedBasis::Reversed>) {
          return plain_chain(*b.inner);
        } else {
          return !std::is_same_v<B, PackedBasis::Tensor> && !std::is_same_v<B, PackedBasis::Photon> &&
                 !std::is_same_v<B, PackedBasis::User>;
        }
      },
      basis.value());
}
bool plain_chain(const WidePackedBasis&) { return true; }

// Replaces the terms by the part that carries the source sector to the target: the mean over the
// group of each moved term times its weight. An empty optional means it could not be formed,
// whereas an empty list means that everything cancelled.
template <typename Basis>
std::optional<std::vector<OperatorSpec>> sector_averaged_impl(const Basis& source, const Basis& target,
                                                              std::span<const OperatorSpec> terms) {
  // Species boundaries are refused too, because site numbers then count within a species and the
  // permutations act on orbitals of the whole lattice.
  if (!plain_chain(source) || !plain_chain(target)) return std::nullopt;
  for (const OperatorSpec& term : terms)
    if (!term.product().splits().empty()) return std::nullopt;
  const std::optional<TermCheckPlan> from = term_check_plan(source);
  const std::optional<TermCheckPlan> to = term_check_plan(target);
  if (!from || !to || from->symmetries.size() != to->symmetries.size()) return std::nullopt;
  const std::size_t sites = from->lattice.dimensions.size();
  if (to->lattice.dimensions.size() != sites) return std::nullopt;
  // Each generator's factor conj(chi_t) chi_s, a sector's states taking the
  // conjugate of its character under the map.
  std::vector<Complex> factors;
  // Maps that change local values are refused, since they would change the letters and not only
  // the sites. The factor is the conjugate of the one in `sector_change_impl`, which is what
  // projects onto the part that picks up that factor.
  for (std::size_t i = 0; i < from->symmetries.size(); ++i) {
    const TermSymmetry& a = from->symmetries[i];
    const TermSymmetry& b = to->symmetries[i];
    if (a.destinations != b.destinations || !a.local_maps.empty() || !b.local_maps.empty() ||
        a.destinations.size() != sites)
      return std::nullopt;
    factors.push_back(b.character * std::conj(a.character));
  }
  // The group as site permutations, each with its factor (found along the
  // first word that reaches it; in a sector that exists every word agrees).
  std::vector<std::vector<std::uint64_t>> elements;
  std::vector<Complex> weights;
  elements.emplace_back(sites);
  for (std::uint64_t i = 0; i < sites; ++i) elements[0][i] = i;
  weights.push_back(Complex(1.0, 0.0));
  // Breadth-first closure: each element is followed by every generator until nothing new appears.
  // Inverses need no separate step, because a permutation's inverse is one of its powers.
  // Translation on four sites gives 4 elements, as its fourth power is the identity again. Indices
  // are used because the vectors grow during the loop.
  for (std::size_t at = 0; at < elements.size(); ++at) {
    for (std::size_t g = 0; g < factors.size(); ++g) {
      std::vector<std::uint64_t> next(sites);
      for (std::uint64_t i = 0; i < sites; ++i) next[i] = from->symmetries[g].destinations[elements[at][i]];
      if (std::find(elements.begin(), elements.end(), next) != elements.end()) continue;
      // Tested only once a new element is found, so a group of exactly 4096 is still complete.
      if (elements.size() == kMaxAveragedGroup) return std::nullopt;
      elements.push_back(std::move(next));
      weights.push_back(weights[at] * factors[g]);
    }
  }
  const double share = 1.0 / static_cast<double>(elements.size());
  std::size_t total = 0;
  std::vector<OperatorSpec> out;
  for (const OperatorSpec& term : terms) {
    total += term.couplings().size() * elements.size();
    if (total > kMaxAveragedCouplings) return std::nullopt;
    // Each sum of the exact parts and of the rounded ones (whose products
    // or weights rounded: a phase, a share of a group of three), kept exact
    // while they can be, and the size of the rounded ones.
    struct Sum {
      CarriedSum exact;
      CarriedSum rounded;
      double loose;
      std::vector<Complex> parts;  // the rounded ones
    };
    // Keyed by the moved site list, so couplings that land on the same sites are summed and the
    // output order does not depend on the input order. Each term has its own map, since its
    // letters stay fixed.
    std::map<std::vector<std::uint64_t>, Sum> sums;
    for (const Coupling& coupling : term.couplings()) {
      for (const std::uint64_t s : coupling.sites)
        if (s >= sites) return std::nullopt;
      for (std::size_t e = 0; e < elements.size(); ++e) {
        std::vector<std::uint64_t> moved(coupling.sites.size());
        // Letter k keeps its place and only its site changes, so the order of the product is
        // preserved. For a single-site coupling of 1 on a ring of four between equal sectors, each
        // site receives 0.25.
        for (std::size_t k = 0; k < moved.size(); ++k) moved[k] = elements[e][coupling.sites[k]];
        // The explicit Sum{} matters: it sets `loose` to zero, which plain default initialisation
        // would leave undefined.
        Sum& sum = sums.try_emplace(std::move(moved), Sum{}).first->second;
        const Complex weighted = weights[e] * coupling.coefficient;
        const Complex add = weighted * share;
        // All three factors must be short and both multiplications exact; a single rounding
        // anywhere sends the summand to the rounded sum.
        const bool exact = short_value(coupling.coefficient) && short_value(weights[e]) &&
                           short_value(Complex(share, 0.0)) &&
                           product_exact(weights[e], coupling.coefficient) &&
                           product_exact(weighted, Complex(share, 0.0));
        if (exact) {
          sum.exact.add(add);
        } else {
          sum.rounded.add(add);
          // Sizes are added rather than signed values, because the rounding error grows with what
          // was summed and not with what remains.
          sum.loose += std::abs(add);
          sum.parts.push_back(add);
        }
      }
    }
    std::vector<Coupling> couplings;
    std::vector<double> scratch;
    for (auto& [moved, sum] : sums) {
      // Parts that cancel leave the rounding of the rounded ones alone
      // (none where those cancel exactly); exact parts that cancel leave
      // what lies beside them, at any size.
      const bool cancelled = sum.rounded.lost == 0.0 && sum.rounded.value() == Complex(0.0, 0.0);
      // From here the total is the exact and rounded parts together, with the loss of both sums
      // taken into account.
      sum.exact.merge(sum.rounded);
      const Complex value = sum.exact.value();
      const double lost = sum.exact.lost;
      // Largest remainder that may be mere rounding: with loose = 1 and nothing lost it is 16
      // epsilon, about 3.6e-15. A remainder of 1e-16 is then dropped, while the same 1e-16 from
      // exact parts alone has a bound of 0 and is kept.
      const auto rounding = [cancelled, lost](double loose) {
        return (cancelled ? 0.0 : 16.0 * std::numeric_limits<double>::epsilon() * loose) + 2.0 * lost;
      };
      // Rounded parts that are exact negations of each other (c and -c
      // moved onto one site list) carry no rounding between them.
      if (std::abs(value) <= rounding(sum.loose) &&
          (value == Complex(0.0, 0.0) || std::abs(value) <= rounding(paired_size(sum.parts, scratch))))
        continue;
      couplings.push_back(Coupling{moved, value});
    }
    // A term whose couplings all cancelled is left out altogether, so the result can have fewer
    // terms than the input.
    if (!couplings.empty()) out.push_back(OperatorSpec::from_product(term.product(), std::move(couplings)));
  }
  return out;
}

}  // namespace

std::optional<std::vector<OperatorSpec>> sector_averaged_terms(const PackedBasis& source,
                                                               const PackedBasis& target,
                                                               std::span<const OperatorSpec> terms) {
  return sector_averaged_impl(source, target, terms);
}

std::optional<std::vector<OperatorSpec>> sector_averaged_terms(const WidePackedBasis& source,
                                                               const WidePackedBasis& target,
                                                               std::span<const OperatorSpec> terms) {
  return sector_averaged_impl(source, target, terms);
}

SectorChange sector_change(const PackedBasis& source, const PackedBasis& target,
                           std::span<const OperatorSpec> terms) {
  return sector_change_impl(source, target, terms);
}

SectorChange sector_change(const WidePackedBasis& source, const WidePackedBasis& target,
                           std::span<const OperatorSpec> terms) {
  return sector_change_impl(source, target, terms);
}

// Spin s has d = 2s + 1 values, so spin 1/2 gives 2 and spin 1 gives 3. Momentum is added before
// parity, an order that matters because two plans are compared position by position.
std::optional<TermCheckPlan> term_check_plan(const SpinBasis1D& basis) {
  const std::uint64_t d = basis.spin_twice() + 1u;
  if (d > kMaxLocalDimension) return std::nullopt;
  TermCheckPlan plan = chain_plan(packed_probe(basis, static_cast<std::uint32_t>(d), false), basis.sites(),
                                  static_cast<std::uint32_t>(d), false, "spin inversion");
  fix_number(plan, static_cast<std::uint32_t>(d), basis.magnetization(), basis.particle_sectors());
  if (basis.momentum()) {
    plan.symmetries.push_back(builtin_momentum(basis.sites(), *basis.momentum()));
  }
  if (basis.parity()) {
    plan.symmetries.push_back(reflection(basis.sites(), kParityName));
    // Reflection is its own inverse, so its character is the real parity value.
    plan.symmetries.back().character = Complex(static_cast<double>(*basis.parity()), 0.0);
  }
  return plan;
}

// The inversion name is left empty, so a map that reverses the occupations is described as a
// local-state permutation.
std::optional<TermCheckPlan> term_check_plan(const BosonBasis1D& basis) {
  const std::uint64_t d = basis.states_per_site();
  if (d == 0 || d > kMaxLocalDimension) return std::nullopt;
  TermCheckPlan plan = chain_plan(packed_probe(basis, static_cast<std::uint32_t>(d), false), basis.sites(),
                                  static_cast<std::uint32_t>(d), false, "");
  fix_number(plan, static_cast<std::uint32_t>(d), basis.particles(), basis.particle_sectors());
  return plan;
}

std::optional<TermCheckPlan> term_check_plan(const SpinlessFermionBasis1D& basis) {
  TermCheckPlan plan =
      chain_plan(packed_probe(basis, 2, true), basis.sites(), 2, true, "particle-hole transformation");
  fix_number(plan, 2, basis.particles(), basis.particle_sectors());
  if (basis.momentum()) {
    plan.symmetries.push_back(builtin_momentum(basis.sites(), *basis.momentum()));
  }
  return plan;
}

// One species of L sites becomes 2L orbitals, up on 0 .. L - 1 and down on L .. 2L - 1, all in one
// fermion group so that letters of both species pass each other with a sign.
std::optional<TermCheckPlan> term_check_plan(const SpinfulFermionBasis1D& basis) {
  const std::uint64_t sites = basis.sites();
  TermCheckPlan plan =
      chain_plan(packed_probe(basis, 2, true), 2 * sites, 2, true, "particle-hole transformation", sites);
  plan.block_exchange = "the up and down orbitals";
  // The up and down numbers the chain fixes: each listed pair, or either
  // number alone.
  TermLattice& lattice = plan.lattice;
  // A listed pair fixes both numbers at once, which rules out mixing the up number of one pair
  // with the down number of another.
  if (const auto& pairs = basis.particle_sectors()) {
    lattice.species = {quanta(0, sites, 2), quanta(sites, sites, 2)};
    for (const auto& [up, down] : *pairs) lattice.sectors.push_back({up, down});
  } else if (basis.particles_up() || basis.particles_down()) {
    // One row collects whichever numbers are fixed. Each species is appended together with its
    // number, so with only the down number fixed the row has one entry and it belongs to the down
    // orbitals.
    lattice.sectors.emplace_back();
    if (const auto up = basis.particles_up()) {
      lattice.species.push_back(quanta(0, sites, 2));
      lattice.sectors.back().push_back(*up);
    }
    if (const auto down = basis.particles_down()) {
      lattice.species.push_back(quanta(sites, sites, 2));
      lattice.sectors.back().push_back(*down);
    }
  }
  return plan;
}

// Plan of a chain reduced by symmetry maps: the parent supplies lattice and numbers, and each
// generator is appended after any symmetries the parent already has.
template <typename Chain>
std::optional<TermCheckPlan> term_check_plan(const GeneralBasis<Chain>& basis) {
  using State = typename Chain::StateType;
  std::optional<TermCheckPlan> plan = parent_plan(basis.parent());
  if (!plan) return std::nullopt;
  const auto& generators = basis.reducer().generators();
  for (std::size_t i = 0; i < generators.size(); ++i) {
    const auto* adapter = dynamic_cast<const LatticeMapAdapter<State>*>(generators[i].map.get());
    if (adapter == nullptr) return std::nullopt;
    std::optional<TermSymmetry> s = map_symmetry(adapter->lattice(), *plan, "symmetry " + std::to_string(i));
    if (!s) return std::nullopt;
    // The sector counts modulo the period of the map, the number of applications that bring every
    // state back.
    s->character = sector_character(generators[i].sector, generators[i].map->period());
    plan->symmetries.push_back(std::move(*s));
  }
  return plan;
}

// The template's body stands only in this source file, so each chain type used elsewhere has to be
// instantiated here.
template std::optional<TermCheckPlan> term_check_plan(const GeneralBasis<SpinBasis1D>&);
template std::optional<TermCheckPlan> term_check_plan(const GeneralBasis<BosonBasis1D>&);
template std::optional<TermCheckPlan> term_check_plan(const GeneralBasis<SpinlessFermionBasis1D>&);
template std::optional<TermCheckPlan> term_check_plan(const GeneralBasis<SpinfulFermionBasis1D>&);
template std::optional<TermCheckPlan> term_check_plan(const GeneralBasis<WideSpinBasis<4>>&);
template std::optional<TermCheckPlan> term_check_plan(const GeneralBasis<WideSpinBasis<16>>&);
template std::optional<TermCheckPlan> term_check_plan(const GeneralBasis<WideSpinBasis<64>>&);
template std::optional<TermCheckPlan> term_check_plan(const GeneralBasis<WideSpinBasis<256>>&);

// Reversing the order of the states changes neither sites nor symmetries, so a reversed basis uses
// the plan of the one inside. A user basis has no lattice to read and gets no plan.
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

// The wide counterpart: a plain wide spin chain is recognised by its type, and what remains goes
// to the overload for reduced bases.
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

std::optional<TermCheckPlan> maps_check_plan(const PackedBasis& numbers,
                                             std::span<const SharedSymmetryMap<PackedState>> maps) {
  return maps_check_plan_impl(numbers, maps);
}

std::optional<TermCheckPlan> maps_check_plan(const WidePackedBasis& numbers,
                                             std::span<const SharedSymmetryMap<ErasedState>> maps) {
  return maps_check_plan_impl(numbers, maps);
}

}  // namespace talvo
