#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <limits>
#include <numbers>
#include <numeric>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "basis/packed_state.hpp"
#include "basis/particle_sectors.hpp"
#include "basis/symmetry_map.hpp"
#include "basis/wide_state.hpp"
#include "core/complex.hpp"
#include "core/hashing.hpp"
#include "core/number_format.hpp"
#include "core/memory_limits.hpp"
#include "core/root_of_unity.hpp"
#include "core/small_vector.hpp"
#include "core/thresholds.hpp"
#include "error/talvo_error.hpp"

namespace talvo {

// Hash of a basis state (packed or wide).
struct StateHasher {
  std::size_t operator()(PackedState s) const noexcept { return hash_u128(s); }
  template <std::size_t N>
  std::size_t operator()(const WideState<N>& s) const noexcept {
    return hash_words(s.words);
  }
};

// One generator: a shared map and its integer sector label.
template <typename State>
struct SymmetryGenerator {
  SharedSymmetryMap<State> map;
  std::int32_t sector;
  // How messages and generator words number it: its place in the list it
  // came from, which may hold repeats that were left out.
  std::uint64_t number = 0;
};

// The traced orbit of one state, in breadth-first order (the traced state
// first). Every orbit state carries its sector-weighted phase, its physical
// phase (the maps' phases alone) and the link by which the walk reached it.
template <typename State>
struct SymmetryTrace {
  std::vector<State> states;
  std::vector<Complex> weights;
  std::vector<Complex> physical_phases;
  std::vector<std::uint64_t> predecessors;  // position of the predecessor (0 for the traced state)
  std::vector<std::uint64_t> generators;    // generator that reached the state (0 for the traced state)
  // Each state's weight as an exact angle, in turns of 1 / the reducer's
  // phase modulus; kept only where the sectors' characters are too fine for
  // the weights to tell apart (see SymmetryReducer::with_map).
  std::vector<unsigned __int128> angles;
  bool compatible = true;
  // Positions of the smallest and the largest orbit state.
  std::uint64_t smallest = 0;
  std::uint64_t largest = 0;

  std::uint64_t size() const noexcept { return states.size(); }
  // Position of a state of the orbit, or absent.
  std::optional<std::uint64_t> position(const State& state) const noexcept {
    for (std::uint64_t i = 0; i < states.size(); ++i)
      if (states[i] == state) return i;
    return std::nullopt;
  }
};

// The orbit report of one packed state.
struct SymmetryOrbit {
  PackedState representative;
  Complex physical_phase_to_representative;
  std::uint64_t orbit_size;
  std::vector<std::uint64_t> generator_word;
  std::optional<Complex> sector_phase;
  bool compatible;
  std::vector<PackedState> states;
};

// Reusable open-addressing index from orbit states to their positions.
template <typename State>
class OrbitIndex {
 public:
  void clear() {
    for (std::size_t slot : used_) slots_[slot] = 0;
    used_.clear();
  }
  // Position of the state among `states`, inserting `next` when absent.
  std::pair<std::uint64_t, bool> insert(const State& state, const std::vector<State>& states,
                                        std::uint64_t next) {
    if ((used_.size() + 1) * 2 > slots_.size()) grow(states);
    std::size_t mask = slots_.size() - 1;
    for (std::size_t slot = StateHasher{}(state)&mask;; slot = (slot + 1) & mask) {
      const std::uint64_t held = slots_[slot];
      if (held == 0) {
        slots_[slot] = next + 1;
        used_.push_back(slot);
        return {next, true};
      }
      if (states[held - 1] == state) return {held - 1, false};
    }
  }

 private:
  void grow(const std::vector<State>& states) {
    std::vector<std::uint64_t> old_positions;
    old_positions.reserve(used_.size());
    for (std::size_t slot : used_) old_positions.push_back(slots_[slot]);
    slots_.assign(slots_.empty() ? 64 : slots_.size() * 2, 0);
    used_.clear();
    const std::size_t mask = slots_.size() - 1;
    for (std::uint64_t held : old_positions) {
      std::size_t slot = StateHasher{}(states[held - 1]) & mask;
      while (slots_[slot] != 0) slot = (slot + 1) & mask;
      slots_[slot] = held;
      used_.push_back(slot);
    }
  }
  std::vector<std::uint64_t> slots_;  // position + 1, 0 when empty
  std::vector<std::size_t> used_;
};

// Bytes one state of a traced orbit holds while the walk grows: its state,
// two phases, its link and generator (each list doubling as it grows) and
// its index slots.
template <typename State>
inline constexpr std::uint64_t kOrbitStateBytes =
    2 * (sizeof(State) + 2 * sizeof(Complex) + 2 * sizeof(std::uint64_t)) + 5 * sizeof(std::uint64_t);

// UnsupportedBackend "the orbit of a state under the symmetry maps holds
// more than {count} states, more than this process may hold", with what to
// do.
inline TalvoError orbit_too_large_error(std::uint64_t count) {
  return TalvoError::unsupported_backend(
      "the orbit of a state under the symmetry maps holds more than " + std::to_string(count) +
      " states, more than this process may hold: reduce by a smaller group (a translation or a reflection, not "
      "maps that together permute the sites freely, such as a translation with the exchange of two sites), or "
      "ask about states of smaller orbits");
}

// Ordered symmetry generators with integer sectors and a shared cache of
// traced orbits.
template <typename State>
class SymmetryReducer {
 public:
  SymmetryReducer() : cache_(std::make_shared<Cache>()) {}

  // Adds a generator, numbered `number` in messages and generator words
  // (its position among the generators by default).
  SymmetryReducer with_map(SharedSymmetryMap<State> map, std::int32_t sector,
                           std::optional<std::uint64_t> number = std::nullopt) && {
    cache_ = std::make_shared<Cache>();
    generators_.push_back({std::move(map), sector, number.value_or(generators_.size())});
    exact_ = exact_phases(generators_);
    return std::move(*this);
  }

  const std::vector<SymmetryGenerator<State>>& generators() const noexcept { return generators_; }
  bool has_generators() const noexcept { return !generators_.empty(); }
  // IncompatibleSymmetry "a symmetry map leaves the parent basis", then
  // `detail` after a colon when given. When every generator is a lattice
  // map (a built-in basis's `symmetries`, whose parent is a particle sector)
  // it goes on to say what to do.
  TalvoError leaves_parent(const std::string& detail = {}) const {
    bool lattice = true;
    for (const auto& g : generators_) lattice = lattice && g.map->permutes_product_states();
    return leaves_parent_error(detail, lattice);
  }

  // leaves_parent for an orbit whose state, reached by the generator
  // numbered `number`, lies outside the `accepted` states of the parent:
  // for a map of the host's the detail names it, "{name} takes an accepted
  // state outside the {accepted} accepted states of the basis".
  TalvoError leaves_accepted(std::uint64_t number, std::uint64_t accepted) const {
    for (const auto& g : generators_)
      if (g.number == number && !g.map->permutes_product_states())
        return leaves_parent(outside_accepted(generator_name(g, number), accepted));
    return leaves_parent();
  }

  // Whether tracing calls code of the host program (a map backed by a callback).
  bool calls_host_code() const noexcept {
    for (const auto& g : generators_)
      if (g.map->calls_host_code()) return true;
    return false;
  }

  // The shared trace of a state's orbit, from the cache when it was traced
  // before.
  std::shared_ptr<const SymmetryTrace<State>> trace(const State& state) const {
    {
      std::shared_lock lock(cache_->mutex);
      auto it = cache_->traces.find(state);
      if (it != cache_->traces.end()) return it->second;
    }
    auto fresh = std::make_shared<SymmetryTrace<State>>();
    OrbitIndex<State> index;
    trace_into(state, *fresh, index, [](const State&) {});
    std::shared_ptr<const SymmetryTrace<State>> published = std::move(fresh);
    std::unique_lock lock(cache_->mutex);
    // An entry published meanwhile stays and is the one answered, so every
    // answered trace is owned by the cache.
    return cache_->traces.emplace(state, std::move(published)).first->second;
  }

  // The traces of many states, in order: the cached ones found under one
  // reader lock, the others traced and published one by one. The cache only
  // grows, so the traces live as long as this reducer or a copy of it.
  std::vector<const SymmetryTrace<State>*> traces(std::span<const State> states) const {
    std::vector<const SymmetryTrace<State>*> out(states.size(), nullptr);
    bool missing = false;
    {
      std::shared_lock lock(cache_->mutex);
      for (std::size_t i = 0; i < states.size(); ++i) {
        const auto it = cache_->traces.find(states[i]);
        if (it != cache_->traces.end()) {
          out[i] = it->second.get();
        } else {
          missing = true;
        }
      }
    }
    if (missing) {
      for (std::size_t i = 0; i < states.size(); ++i) {
        if (out[i] == nullptr) out[i] = trace(states[i]).get();
      }
    }
    return out;
  }

  // Traces without the cache into caller-owned scratch; `on_new_state` sees
  // every orbit state when it is first reached and may throw to stop. A
  // caller whose orbits must lie in a basis of `orbit_limit` states bounds
  // the walks by it: a generator that has not brought s back after that
  // many applications is refused with IncompatibleSymmetry "{name} does not
  // close within the {limit} states of the basis" (the map's name, else
  // "symmetry generator {i}"), or, for a lattice map, whose cycle then holds
  // more states than the basis, "a symmetry map leaves the parent basis:
  // {name} takes a basis state through more than ..."; an orbit that grows
  // beyond it with "a symmetry map leaves the parent basis" (some orbit state
  // then lies outside). Given `in_parent`, the test of a state's membership in
  // that basis, a map of the host's whose walk passed a state outside it
  // before the limit is refused as leaving: "a symmetry map leaves the
  // parent basis: {name} takes an accepted state outside the {limit}
  // accepted states of the basis". See leaves_parent for what the texts go on to say.
  template <typename OnNewState>
  void trace_into(const State& s, SymmetryTrace<State>& out, OrbitIndex<State>& index,
                  OnNewState&& on_new_state,
                  std::uint64_t orbit_limit = std::numeric_limits<std::uint64_t>::max(),
                  const std::function<bool(const State&)>& in_parent = {}) const {
    out.states.clear();
    out.weights.clear();
    out.physical_phases.clear();
    out.predecessors.clear();
    out.generators.clear();
    out.compatible = true;
    index.clear();

    out.angles.clear();
    SmallVector<Complex, 8> characters;
    for (std::uint64_t i = 0; i < generators_.size(); ++i) {
      const auto& g = generators_[i];
      const std::uint64_t n = g.map->period();
      if (n == 0) throw TalvoError::invalid_sector("a symmetry-map period must be positive");
      characters.push_back(character(g.sector, n));
      if (!closes(g, g.number, s, n, orbit_limit, in_parent)) {
        const std::string name = g.map->name();
        throw TalvoError::incompatible_symmetry((name.empty() ? std::string("a symmetry map") : name) +
                                                " does not close at its declared period");
      }
    }
    if (exact_.unresolved) throw unresolved_characters_error();

    on_new_state(s);
    index.insert(s, out.states, 0);
    out.states.push_back(s);
    out.weights.push_back(Complex(1.0, 0.0));
    out.physical_phases.push_back(Complex(1.0, 0.0));
    out.predecessors.push_back(0);
    out.generators.push_back(0);
    if (exact_.modulus == 0) {
      walk<false>(out, index, characters, on_new_state, orbit_limit);
    } else {
      out.angles.push_back(0);
      walk<true>(out, index, characters, on_new_state, orbit_limit);
    }
    out.smallest = 0;
    out.largest = 0;
    for (std::uint64_t i = 1; i < out.states.size(); ++i) {
      if (out.states[i] < out.states[out.smallest]) out.smallest = i;
      if (out.states[out.largest] < out.states[i]) out.largest = i;
    }
  }

  std::uint64_t period_product() const {
    std::uint64_t product = 1;
    for (const auto& g : generators_)
      if (__builtin_mul_overflow(product, g.map->period(), &product))
        throw TalvoError::unsupported_backend("symmetry period product is too large");
    return product;
  }

  // The orbit report of a trace without its state list: representative
  // (the smallest orbit state, or the largest), phases, size and generator
  // word.
  static SymmetryOrbit orbit_summary(const SymmetryTrace<State>& t,
                                     bool largest) requires std::is_same_v<State, PackedState> {
    if (t.states.empty()) throw TalvoError::internal_state("a symmetry orbit contains no states");
    const std::uint64_t rep = largest ? t.largest : t.smallest;
    SymmetryOrbit orbit;
    orbit.representative = t.states[rep];
    const Complex w = t.weights[rep];
    if (t.compatible) {
      const double m = std::hypot(w.real(), w.imag());
      orbit.sector_phase = Complex(w.real() / m, -w.imag() / m);
    }
    std::uint64_t length = 0;
    for (std::uint64_t at = rep; at != 0; at = t.predecessors[at]) ++length;
    orbit.generator_word.resize(length);
    for (std::uint64_t at = rep; at != 0; at = t.predecessors[at])
      orbit.generator_word[--length] = t.generators[at];
    orbit.physical_phase_to_representative = t.physical_phases[rep];
    orbit.orbit_size = t.states.size();
    orbit.compatible = t.compatible;
    return orbit;
  }

  // The orbit report with the orbit's states in ascending order.
  SymmetryOrbit orbit_with_states_and_ordering(
      PackedState state, bool largest) const requires std::is_same_v<State, PackedState> {
    const auto t = trace(state);
    SymmetryOrbit orbit = orbit_summary(*t, largest);
    orbit.states = t->states;
    std::sort(orbit.states.begin(), orbit.states.end());
    return orbit;
  }

 private:
  // The sector reduced into 0 .. n - 1.
  static std::uint64_t sector_residue(std::int32_t sector, std::uint64_t n) {
    const std::uint64_t magnitude = sector < 0
                                        ? static_cast<std::uint64_t>(-static_cast<std::int64_t>(sector))
                                        : static_cast<std::uint64_t>(sector);
    std::uint64_t r = magnitude % n;
    if (sector < 0 && r != 0) r = n - r;
    return r;
  }

  // exp(-2 pi i r / n), r the sector reduced into 0 .. n - 1.
  static Complex character(std::int32_t sector, std::uint64_t n) {
    return root_of_unity(sector_residue(sector, n), n);
  }

  // Whether n applications of the generator bring s back with phase product
  // 1. The walk follows s's cycle once (its length c divides n when the map
  // closes) and raises the cycle's phase product to n / c by squaring, so a
  // huge period costs no more than the cycle, whose states the orbit holds.
  // A cycle longer than `limit` is refused naming the generator (number
  // `position`).
  static bool closes(const SymmetryGenerator<State>& g, std::uint64_t position, const State& s,
                     std::uint64_t n, std::uint64_t limit, const std::function<bool(const State&)>& in_parent) {
    State t = s;
    Complex cycle(1.0, 0.0);
    std::uint64_t length = 0;
    // Whether the walk passed a state outside the parent (tested for maps
    // of the host's only: a lattice map's cycle is judged by its length).
    const bool tested = in_parent && !g.map->permutes_product_states();
    bool left = false;
    // A walk that comes back to a state other than s follows a map that is
    // no permutation (Brent's cycle search: the state met after each power
    // of two of steps is kept and compared with the next ones).
    State kept = s;
    std::uint64_t since_kept = 0;
    std::uint64_t power = 1;
    do {
      auto [image, phase] = g.map->apply(t);
      check_phase(phase);
      t = image;
      cycle *= phase;
      ++length;
      ++since_kept;
      if (!(t == s)) {
        if (t == kept) refuse_non_permutation(g, position, s, since_kept);
        if (since_kept == power) {
          kept = t;
          power *= 2;
          since_kept = 0;
        }
      }
      if (tested && !left) left = !in_parent(t);
      if ((length & 0xFFFF) == 0) ensure_state_count_holdable(length, 4 * sizeof(State) + 64);
      if (length >= limit && length < n && !(t == s))
      {
        const std::string name = generator_name(g, position);
        const std::string states = std::to_string(limit) + (limit == 1 ? " state" : " states");
        // A permutation of the product states came back to no state of its
        // cycle yet, so the cycle holds more states than the basis.
        if (g.map->permutes_product_states())
          throw leaves_parent_error(name + " takes a basis state through more than the " + states + " of the basis",
                                    true);
        if (left) throw leaves_parent_error(outside_accepted(name, limit), false);
        throw TalvoError::incompatible_symmetry(name + " does not close within the " + std::to_string(limit) +
                                                " states of the basis");
      }
    } while (!(t == s) && length < n);
    if (!(t == s) || n % length != 0) return false;
    Complex a(1.0, 0.0);
    for (std::uint64_t e = n / length; e != 0; e >>= 1) {
      if (e & 1) a *= cycle;
      cycle *= cycle;
    }
    return std::hypot(a.real() - 1.0, a.imag()) <= kPhaseTolerance;
  }

  static std::string outside_accepted(const std::string& name, std::uint64_t accepted) {
    return name + " takes an accepted state outside the " + std::to_string(accepted) +
           (accepted == 1 ? " accepted state" : " accepted states") + " of the basis";
  }

  // The name of generator `g` in messages, numbered `position` where its map
  // has none.
  static std::string generator_name(const SymmetryGenerator<State>& g, std::uint64_t position) {
    std::string name = g.map->name();
    return name.empty() ? "symmetry generator " + std::to_string(position) : name;
  }

  // Refuses a map whose walk from s came back, after `cycle` more steps, to
  // a state other than s: IncompatibleSymmetry "{name} is no permutation of
  // the states: it takes both state a and state b to state c" (the two states
  // found by walking from s again; named for packed states).
  [[noreturn]] static void refuse_non_permutation(const SymmetryGenerator<State>& g, std::uint64_t position,
                                                  const State& s, std::uint64_t cycle) {
    std::string text = generator_name(g, position) + " is no permutation of the states";
    if constexpr (std::is_same_v<State, PackedState>) {
      // The walk's first state met again: states a and b, `cycle` steps
      // apart, are the first pair with one image (a is s or after it, never
      // on the cycle, so the two differ).
      State a = s;
      State b = s;
      for (std::uint64_t i = 0; i < cycle; ++i) b = g.map->apply(b).first;
      State before_a = a;
      State before_b = b;
      while (!(a == b)) {
        before_a = a;
        before_b = b;
        a = g.map->apply(a).first;
        b = g.map->apply(b).first;
      }
      text += ": it takes both state " + format_u128(before_a) + " and state " + format_u128(before_b) +
              " to state " + format_u128(a);
    }
    throw TalvoError::incompatible_symmetry(text);
  }

  // The breadth-first walk of an orbit from its first state, comparing the
  // weights by which two paths reach a state: as complex numbers, or (Exact)
  // as exact angles, when the characters are too fine for the former.
  template <bool Exact, typename OnNewState>
  void walk(SymmetryTrace<State>& out, OrbitIndex<State>& index, const SmallVector<Complex, 8>& characters,
            OnNewState& on_new_state, std::uint64_t orbit_limit) const {
    for (std::uint64_t head = 0; head < out.states.size(); ++head) {
      const State x = out.states[head];
      const Complex w = out.weights[head];
      const Complex p = out.physical_phases[head];
      for (std::uint64_t i = 0; i < generators_.size(); ++i) {
        auto [y, phi] = generators_[i].map->apply(x);
        check_phase(phi);
        const Complex candidate = characters[i] * (w * phi);
        unsigned __int128 angle = 0;
        if constexpr (Exact) angle = exact_angle(out.angles[head], i, phi);
        auto [position, inserted] = index.insert(y, out.states, out.states.size());
        if (!inserted) {
          if constexpr (Exact) {
            if (out.angles[position] != angle) out.compatible = false;
          } else {
            if (!(std::abs(out.weights[position] - candidate) <= kPhaseTolerance)) out.compatible = false;
          }
          continue;
        }
        if (out.states.size() >= orbit_limit) throw leaves_parent();
        on_new_state(y);
        // Before each list doubles, the orbit's growth is judged against
        // what the process may still allocate.
        const std::uint64_t held = out.states.size();
        if (held >= 0x10000 && (held & (held - 1)) == 0 && !holdable(held, kOrbitStateBytes<State>))
          throw orbit_too_large_error(held);
        out.states.push_back(y);
        out.weights.push_back(candidate);
        out.physical_phases.push_back(p * phi);
        out.predecessors.push_back(head);
        out.generators.push_back(generators_[i].number);
        if constexpr (Exact) out.angles.push_back(angle);
      }
    }
  }

  // The sectors' characters as exact angles. A character exp(-2 pi i r / n)
  // has order o = n / gcd(n, r); the weights of an orbit are products of
  // characters and map phases (1 or -1), so their angles are multiples of
  // 1 / L, L the least common multiple of 2 and every order. Where L is at
  // most 2^32, two weights that differ do so by at least 2 sin(pi / L), far
  // above the comparison's tolerance, and the complex weights are compared;
  // beyond it their angles are kept exactly, in turns of 1 / L (`modulus`),
  // so that a character of a declared period no weight could tell from 1 is
  // still told apart. An L beyond 2^126 is not resolved.
  struct ExactPhases {
    unsigned __int128 modulus = 0;  // 0: the complex weights are compared
    SmallVector<unsigned __int128, 8> steps;  // generator i's character, in turns of 1 / modulus
    bool unresolved = false;
  };

  static ExactPhases exact_phases(const std::vector<SymmetryGenerator<State>>& generators) {
    using u128 = unsigned __int128;
    constexpr u128 kLimit = u128{1} << 126;
    ExactPhases out;
    u128 lcm = 2;
    SmallVector<std::uint64_t, 8> residues;
    SmallVector<std::uint64_t, 8> orders;
    for (const auto& g : generators) {
      const std::uint64_t n = g.map->period();
      if (n == 0) return out;  // refused when an orbit is traced
      const std::uint64_t r = sector_residue(g.sector, n);
      const std::uint64_t order = n / std::gcd(n, r);
      residues.push_back(r);
      orders.push_back(order);
      const u128 common = gcd128(lcm, order);
      const u128 factor = order / common;
      if (lcm > kLimit / factor) {
        out.unresolved = true;
        return out;
      }
      lcm *= factor;
    }
    if (lcm <= (u128{1} << 32)) return out;
    out.modulus = lcm;
    for (std::size_t i = 0; i < generators.size(); ++i) {
      const std::uint64_t n = generators[i].map->period();
      const std::uint64_t g = n / orders[i];  // gcd(n, r)
      // -r / n = -(r / g) / order turns.
      const u128 turns = static_cast<u128>(residues[i] / g) * (lcm / orders[i]);
      out.steps.push_back(turns == 0 ? 0 : lcm - turns);
    }
    return out;
  }

  static unsigned __int128 gcd128(unsigned __int128 a, unsigned __int128 b) noexcept {
    while (b != 0) {
      const unsigned __int128 t = a % b;
      a = b;
      b = t;
    }
    return a;
  }

  // The angle reached from `from` by generator i with map phase `phi`.
  unsigned __int128 exact_angle(unsigned __int128 from, std::uint64_t i, Complex phi) const {
    const unsigned __int128 m = exact_.modulus;
    unsigned __int128 angle = from + exact_.steps[i];
    if (phi.imag() != 0.0 || (phi.real() != 1.0 && phi.real() != -1.0)) {
      std::string name = generators_[i].map->name();
      if (name.empty()) name = "symmetry generator " + std::to_string(generators_[i].number);
      throw TalvoError::unsupported_backend(
          name + " returned a phase other than 1 or -1: the weights of sectors whose characters lie this close "
                 "to 1 (a declared period far beyond the maps' orders) are compared exactly, which needs phases "
                 "of 1 or -1; give each map's period as its order");
    }
    if (phi.real() == -1.0) angle += m / 2;
    while (angle >= m) angle -= m;
    return angle;
  }

  // UnsupportedBackend: the characters' common denominator is too large.
  TalvoError unresolved_characters_error() const {
    return TalvoError::unsupported_backend(
        "the symmetry sectors' characters cannot be resolved: the least common multiple of the orders of "
        "exp(-2 pi i sector / period) over the generators exceeds 2^126; give each map's period as its order "
        "(the fewest applications that bring every state back)");
  }

  static TalvoError leaves_parent_error(const std::string& detail, bool lattice) {
    std::string text = "a symmetry map leaves the parent basis";
    if (!detail.empty()) text.append(": ").append(detail);
    if (lattice)
      text += "; drop the map, or widen the sector to one the maps send onto itself (a union of the sectors "
              "they connect, or no particle restriction)";
    return TalvoError::incompatible_symmetry(text);
  }

  static void check_phase(Complex phase) {
    if (!finite(phase)) throw TalvoError::incompatible_symmetry("a symmetry map returned a non-finite phase");
  }

  struct Cache {
    std::shared_mutex mutex;
    std::unordered_map<State, std::shared_ptr<const SymmetryTrace<State>>, StateHasher> traces;
  };
  std::vector<SymmetryGenerator<State>> generators_;
  ExactPhases exact_;
  std::shared_ptr<Cache> cache_;
};

}  // namespace talvo
