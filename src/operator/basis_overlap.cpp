/*
 * Builds the sparse matrix that carries vectors of a source basis into a parent basis, and applies
 * operator terms between bases that may be reduced by symmetries. Both jobs walk the unreduced
 * states under the source, look up the index and amplitude of each one in the two bases, and sum
 * the products. Before that the two lattices are compared, and pairs whose state numbers do not
 * mean the same thing are refused. Tensor bases are handled factor by factor and joined by a
 * Kronecker product, with reversed numbering restored at the end. Packed and wide bases have
 * parallel entry points that share the lookup and the summation.
 */
#include "operator/basis_overlap.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "basis/particle_sectors.hpp"
#include "core/thresholds.hpp"
#include "error/talvo_error.hpp"
#include "operator/particle_sector.hpp"

namespace talvo {
namespace {

// The lattice a chain's states are written on.
struct ChainLattice {
  enum class Kind { Spin, Boson, SpinlessFermion, SpinfulFermion, User };
  Kind kind;
  std::uint64_t sites = 0;
  // Spin: 2S + 1; boson: the cutoff's states per site; else 2.
  std::uint64_t local = 2;
  // Borrowed, and set only by the UserBasis overload of chain_of; the basis must outlive this
  // description, because the state and callable comparisons read through it.
  const UserBasis* user = nullptr;

  std::string describe() const {
    switch (kind) {
      case Kind::Spin:
        // local is 2S + 1, so local - 1 is twice the spin: 3 states print as "1", 4 states as
        // "3/2".
        return "a spin-" + ((local - 1) % 2 == 0 ? std::to_string((local - 1) / 2) : std::to_string(local - 1) + "/2") +
               " chain of " + std::to_string(sites) + " sites";
      case Kind::Boson:
        return "a boson chain of " + std::to_string(sites) + " sites";
      case Kind::SpinlessFermion:
        return "a spinless fermion chain of " + std::to_string(sites) + " sites";
      case Kind::SpinfulFermion:
        return "a spinful fermion chain of " + std::to_string(sites) + " sites";
      case Kind::User:
        return "a callback-defined basis of " + std::to_string(sites) + (sites == 1 ? " site" : " sites");
    }
    return {};
  }
};

// What a leaf basis (anything but a tensor) is made of: a chain, with a
// photon mode of `photon_dimension` states when it is a photon basis.
struct LeafShape {
  ChainLattice chain;
  std::optional<std::uint64_t> photon_dimension;
};

// Throws the InvalidOptions kind, which for_factor relies on to recognise a refusal and add the
// number of the tensor factor to its text.
[[noreturn]] void refuse(const std::string& what) {
  throw TalvoError::invalid_options("basis projectors need bases of one lattice and encoding: " + what);
}

// Peels nested reversed views down to the basis they number backwards. The result refers into b,
// so b has to stay alive while it is used. The direction is lost here; callers that need it ask
// reversed_once.
const PackedBasis& unreversed(const PackedBasis& b) {
  const PackedBasis* at = &b;
  while (const auto* r = std::get_if<PackedBasis::Reversed>(&at->value())) at = &*r->inner;
  return *at;
}

ChainLattice chain_of(const SpinBasis1D& b) {
  return {ChainLattice::Kind::Spin, b.sites(), static_cast<std::uint64_t>(b.spin_twice()) + 1u, nullptr};
}
ChainLattice chain_of(const BosonBasis1D& b) { return {ChainLattice::Kind::Boson, b.sites(), b.states_per_site(), nullptr}; }
ChainLattice chain_of(const SpinlessFermionBasis1D& b) {
  return {ChainLattice::Kind::SpinlessFermion, b.sites(), 2, nullptr};
}
ChainLattice chain_of(const SpinfulFermionBasis1D& b) {
  return {ChainLattice::Kind::SpinfulFermion, b.sites(), 2, nullptr};
}
// The 0 for local is a placeholder. ChainCodec branches on User before it looks at local, and
// require_chain_encoding compares local only between equal kinds, where both are then 0.
ChainLattice chain_of(const UserBasis& b) { return {ChainLattice::Kind::User, b.sites(), 0, &b}; }

// The chain under a leaf basis; absent for a tensor, or a photon whose
// matter is not a chain.
std::optional<ChainLattice> chain_lattice(const PackedBasis& basis) {
  return std::visit(
      [](const auto& b) -> std::optional<ChainLattice> {
        using B = std::decay_t<decltype(b)>;
        // A reversed view changes the order of the states, not the lattice they are written on, so
        // the description comes from the inner basis.
        if constexpr (std::is_same_v<B, PackedBasis::Reversed>) {
          return chain_lattice(*b.inner);
        } else if constexpr (std::is_same_v<B, PackedBasis::Tensor> || std::is_same_v<B, PackedBasis::Photon>) {
          return std::nullopt;
        } else if constexpr (requires { b.parent(); }) {
          // A view that has a parent is described by that parent, so two views of one basis
          // compare as the same lattice.
          return chain_of(b.parent());
        } else {
          return chain_of(b);
        }
      },
      basis.value());
}

std::optional<LeafShape> leaf_shape(const PackedBasis& basis) {
  const PackedBasis& b = unreversed(basis);
  // The photon case has to come before the chain_lattice call on b, which has no answer for a
  // photon basis. Matter that is itself a tensor or a photon basis gives no shape, and neither
  // does a plain tensor.
  if (const auto* photon = std::get_if<PackedBasis::Photon>(&b.value())) {
    const std::optional<ChainLattice> matter = chain_lattice((*photon)->matter());
    if (!matter) return std::nullopt;
    return LeafShape{*matter, (*photon)->photon_dimension()};
  }
  const std::optional<ChainLattice> chain = chain_lattice(b);
  if (!chain) return std::nullopt;
  return LeafShape{*chain, std::nullopt};
}

std::string describe(const LeafShape& s) {
  return s.photon_dimension ? s.chain.describe() + " with a photon mode" : s.chain.describe();
}

bool same_user_states(const UserBasis& a, const UserBasis& b) {
  if (&a == &b) return true;
  // Lengths are compared first because the loop reads both lists at the same index. The lists must
  // agree position by position; the same states in another order do not count as equal.
  if (a.len() != b.len()) return false;
  for (std::uint64_t i = 0; i < a.len(); ++i)
    if (a.state(i) != b.state(i)) return false;
  return true;
}

// Whether two callback-defined bases are views of one registration: the
// same sites and letters, each letter bound to the very same host callable
// (every registration binds callables of its own, which its views share).
// Their states are then the same host integers: the constrained and
// symmetric views are subsets of the full view.
bool same_registration(const UserBasis& a, const UserBasis& b) {
  const auto& x = a.operators();
  const auto& y = b.operators();
  // The size check also guards the loop below, which indexes y by the positions of x. Letters are
  // compared in their stored order.
  if (a.sites() != b.sites() || x.size() != y.size()) return false;
  for (std::size_t i = 0; i < x.size(); ++i)
    if (x[i].first != y[i].first || !x[i].second.shares_callable_with(y[i].second)) return false;
  return true;
}

// A callback-defined basis's states are compared only with its own
// registration's (or with an equal state list): the registration fixes the
// range 0 ... d^N - 1 of the host's integers, not which local state of which
// site each one stands for.
bool user_states_match(const UserBasis& a, const UserBasis& b) {
  // The registration test goes first: it accepts a constrained view against its full view, whose
  // state lists differ, and it spares the walk over the states when it succeeds.
  return same_registration(a, b) || same_user_states(a, b);
}

// Starts with a space because both users append it straight after the two descriptions.
const char* const kOtherRegistration =
    " come from different registrations, whose states are each host's own integers (the registration "
    "does not fix which local state of which site they stand for), so only equal state lists are "
    "matched; project between the views of one registration (primary, constrained, full) instead";

// Expects at least one of the two to be callback-defined. It returns only for two that match; the
// other paths end in refuse.
void require_user_encoding(const ChainLattice& source, const ChainLattice& parent) {
  const bool user_source = source.kind == ChainLattice::Kind::User;
  const bool user_parent = parent.kind == ChainLattice::Kind::User;
  if (user_source && user_parent) {
    if (user_states_match(*source.user, *parent.user)) return;
    refuse(source.describe() + " and " + parent.describe() + kOtherRegistration);
  }
  // Reached when exactly one side is callback-defined. The two conditionals put that side first in
  // the message, whichever argument it was.
  refuse((user_source ? source : parent).describe() + " and " + (user_source ? parent : source).describe() +
         " are not matched: a callback-defined basis's states are its host's integers, and the registration "
         "does not fix which local state of which site they stand for, so they need not mean the chain's "
         "states of the same number; project into the registration's own \"full\" view instead (its product "
         "states 0 ... d^N - 1), which analyze_subsystem_model also takes as the parent");
}

// Turns a source chain state into the parent chain's encoding: the same
// state, or for bosons of another cutoff the same occupations (absent when
// one exceeds the parent's cutoff).
class ChainCodec {
 public:
  // The constructor does the whole compatibility check and throws on a mismatch, so callers that
  // want just the verdict build a codec and discard it.
  ChainCodec(const ChainLattice& source, const ChainLattice& parent) {
    if (source.kind == ChainLattice::Kind::User || parent.kind == ChainLattice::Kind::User) {
      require_user_encoding(source, parent);
      return;
    }
    // Spins must agree in states per site as well, while bosons of different cutoffs pass and are
    // re-encoded below. Fermion chains have local fixed at 2, so kind and sites decide.
    if (source.kind != parent.kind || source.sites != parent.sites ||
        (source.kind == ChainLattice::Kind::Spin && source.local != parent.local)) {
      refuse(source.describe() + " and " + parent.describe() + " have no common states");
    }
    // The place tables are filled for this case alone. Left empty, they tell operator() to hand
    // the state back unchanged.
    if (source.kind == ChainLattice::Kind::Boson && source.local != parent.local) {
      source_local_ = source.local;
      parent_local_ = parent.local;
      source_places_ = digit_place_values(source.local, source.sites);
      parent_places_ = digit_place_values(parent.local, parent.sites);
    }
  }

  // Reads the occupation of each site with the source's place values and writes it with the
  // parent's. With two sites, 3 source states per site and 4 parent states, state 5 = 1*3 + 2
  // becomes 1*4 + 2 = 6. With a parent of 2 states per site the occupation 2 does not fit, and the
  // result is absent.
  std::optional<PackedState> operator()(PackedState s) const {
    if (source_places_.empty()) return s;
    PackedState out = 0;
    for (std::size_t j = 0; j < source_places_.size(); ++j) {
      const auto digit = static_cast<std::uint64_t>((s / source_places_[j]) % source_local_);
      if (digit >= parent_local_) return std::nullopt;
      out += static_cast<PackedState>(digit) * parent_places_[j];
    }
    return out;
  }

 private:
  std::uint64_t source_local_ = 0;
  std::uint64_t parent_local_ = 0;
  std::vector<PackedState> source_places_;
  std::vector<PackedState> parent_places_;
};

// Calls f(state) for every unreduced chain state the basis's states are
// made of: its own states when it is not symmetry-reduced, else the
// particle sector it was reduced from.
template <typename F>
void for_each_chain_carrier(const PackedBasis& basis, F&& f) {
  std::visit(
      [&](const auto& b) {
        using B = std::decay_t<decltype(b)>;
        if constexpr (std::is_same_v<B, PackedBasis::Reversed>) {
          for_each_chain_carrier(*b.inner, f);
        } else if constexpr (std::is_same_v<B, PackedBasis::Tensor> || std::is_same_v<B, PackedBasis::Photon>) {
          // Callers strip the photon part and rule out tensors beforehand, so arriving here means
          // that a check was skipped; hence an internal error and not a refusal.
          throw TalvoError::internal_state("composite basis where a chain was expected");
        } else if constexpr (requires { b.parent(); }) {
          for (std::uint64_t i = 0; i < b.parent().len(); ++i) f(b.parent().state(i));
        } else if constexpr (std::is_same_v<B, SpinBasis1D>) {
          // Without momentum and parity the basis lists unreduced states already, and walking it
          // directly avoids building a second basis.
          if (!b.momentum() && !b.parity()) {
            for (std::uint64_t i = 0; i < b.len(); ++i) f(b.state(i));
            return;
          }
          // Magnetisation and particle sectors are copied while momentum and parity are left out,
          // so the rebuilt basis holds the orbit members and not just their representatives. A
          // restriction not copied here would make the walk visit states outside the sector.
          SpinBasisBuilder builder(b.sites(), b.spin_twice());
          if (b.magnetization()) builder = std::move(builder).magnetization(*b.magnetization());
          if (b.particle_sectors()) builder = std::move(builder).particle_sectors(*b.particle_sectors());
          // The carrier lives only for this walk, and f receives its states one at a time. Each
          // call builds it afresh, so a walk over a reduced basis costs a basis construction too.
          const SpinBasis1D carrier = std::move(builder).build();
          for (std::uint64_t i = 0; i < carrier.len(); ++i) f(carrier.state(i));
        } else if constexpr (std::is_same_v<B, SpinlessFermionBasis1D>) {
          if (!b.momentum()) {
            for (std::uint64_t i = 0; i < b.len(); ++i) f(b.state(i));
            return;
          }
          // Same scheme as for spins: the particle number and sectors are kept, the momentum is
          // dropped.
          SpinlessFermionBasisBuilder builder(b.sites());
          if (b.particles()) builder = std::move(builder).particles(*b.particles());
          if (b.particle_sectors()) builder = std::move(builder).particle_sectors(*b.particle_sectors());
          const SpinlessFermionBasis1D carrier = std::move(builder).build();
          for (std::uint64_t i = 0; i < carrier.len(); ++i) f(carrier.state(i));
        } else {
          for (std::uint64_t i = 0; i < b.len(); ++i) f(b.state(i));
        }
      },
      basis.value());
}

// The same for a leaf basis: a photon basis's matter carrier with every
// photon number.
template <typename F>
void for_each_carrier(const PackedBasis& basis, F&& f) {
  // Dropping the reversal is harmless to the results: the walk order decides no index, since
  // callers look the states up in the basis they were given.
  const PackedBasis& b = unreversed(basis);
  if (const auto* photon = std::get_if<PackedBasis::Photon>(&b.value())) {
    const std::uint64_t d = (*photon)->photon_dimension();
    for_each_chain_carrier((*photon)->matter(), [&](PackedState m) {
      // The photon number is the least significant digit. With d = 3, matter state 5 and photon
      // number 2 give 5*3 + 2 = 17, which translate in leaf_projector takes apart again with % and
      // /.
      for (std::uint64_t n = 0; n < d; ++n) f(m * d + n);
    });
    return;
  }
  for_each_chain_carrier(b, f);
}

// One amplitude of a basis vector on an unreduced state.
struct Located {
  std::uint64_t index;
  Complex amplitude;
};

// Finds the basis vector that contains the unreduced state s, through the representative of its
// orbit. The amplitude is the phase over the square root of the orbit size, so the orbit's squares
// sum to one: an orbit of 4 with phase 1 gives 0.5 per member. Absent when s has no image or when
// its representative is not in the basis.
template <typename Basis, typename State>
std::optional<Located> locate(const Basis& basis, const State& s) {
  const auto image = basis.reduction_image(s);
  if (!image) return std::nullopt;
  const auto index = basis.find(image->representative());
  if (!index) return std::nullopt;
  return Located{*index, image->phase() / std::sqrt(static_cast<double>(image->orbit_size()))};
}

// One contribution to a matrix position, col counting source states and row parent states. Several
// entries may share a position; from_entries adds them.
struct Entry {
  std::uint64_t col;
  std::uint64_t row;
  Complex value;
};

// Columns from entries: equal positions summed, sums at rounding level
// dropped.
BasisProjector from_entries(std::uint64_t rows, std::uint64_t cols, std::vector<Entry> entries) {
  // Sorting by column and then row puts equal positions next to each other, which the run
  // detection below depends on, and leaves each column with ascending rows.
  std::sort(entries.begin(), entries.end(),
            [](const Entry& a, const Entry& b) { return a.col != b.col ? a.col < b.col : a.row < b.row; });
  std::vector<BasisProjector::Column> columns(cols);
  for (std::size_t p = 0; p < entries.size();) {
    const Entry& e = entries[p];
    Complex sum(0.0, 0.0);
    std::size_t q = p;
    // q runs to the end of the group that shares e's position, and p then jumps there, so each
    // entry is summed once.
    for (; q < entries.size() && entries[q].col == e.col && entries[q].row == e.row; ++q) sum += entries[q].value;
    // Contributions with opposite phases can cancel: 0.5 and -0.5 at one position sum to zero and
    // leave no stored element. The test is on the sum, since small single terms may still add up.
    if (std::abs(sum) > kSymmetrisedZero) columns[e.col].emplace_back(e.row, sum);
    p = q;
  }
  return BasisProjector::from_columns(rows, std::move(columns));
}

// The shapes of two leaves that a projector compares, or its refusal.
std::pair<LeafShape, LeafShape> compared_leaves(const PackedBasis& source, const PackedBasis& parent) {
  const std::optional<LeafShape> s = leaf_shape(source);
  const std::optional<LeafShape> p = leaf_shape(parent);
  // refuse does not return, so both shapes can be dereferenced afterwards.
  if (!s || !p) refuse("photon bases whose matter is not a chain are not compared");
  // Just the presence of a photon mode has to agree. Different photon dimensions are allowed, and
  // leaf_projector translates between them.
  if (s->photon_dimension.has_value() != p->photon_dimension.has_value()) {
    refuse(describe(*s) + " and " + describe(*p) + " encode states differently");
  }
  return {*s, *p};
}

// With embedding, each source state maps to one parent position with weight 1; otherwise the
// columns hold true overlaps, orbit amplitudes included. Rows number the parent's states and
// columns the source's in both modes.
BasisProjector leaf_projector(const PackedBasis& source, const PackedBasis& parent, bool embedding) {
  const auto [leaf_s, leaf_p] = compared_leaves(source, parent);
  const LeafShape* s = &leaf_s;
  const LeafShape* p = &leaf_p;
  const ChainCodec codec(s->chain, p->chain);
  // A basis without a photon mode counts as dimension 1, so in translate n is 0 and the matter
  // part is the whole state.
  const std::uint64_t ds = s->photon_dimension.value_or(1);
  const std::uint64_t dp = p->photon_dimension.value_or(1);
  // Re-encodes a source state for the parent, photon number and matter separately. With ds = 3, dp
  // = 4 and an unchanged matter state, 17 splits into 5 and 2 and becomes 5*4 + 2 = 22; with dp =
  // 2 the photon number 2 has no place and the result is absent.
  const auto translate = [&](PackedState state) -> std::optional<PackedState> {
    const std::uint64_t n = static_cast<std::uint64_t>(state % ds);
    if (n >= dp) return std::nullopt;
    const auto m = codec(state / ds);
    if (!m) return std::nullopt;
    return *m * dp + n;
  };

  std::vector<Entry> entries;
  if (embedding) {
    // Each source state (a representative for a reduced source) at the
    // parent position of the same physical state.
    entries.reserve(source.len());
    for (std::uint64_t a = 0; a < source.len(); ++a) {
      const auto t = translate(source.state(a));
      // An embedding must place every source state, so one that the parent's cutoffs cannot
      // express is an error here, while the overlap walk below simply leaves it out.
      if (!t) throw TalvoError::state_not_in_basis();
      entries.push_back({a, parent.index(*t), Complex(1.0, 0.0)});
    }
    return from_entries(parent.len(), source.len(), std::move(entries));
  }
  // Sums <parent|c><c|source> over the unreduced states c. Suppose a source orbit of 4 splits into
  // two parent orbits of 2, with phases 1: each c adds 0.5 * 0.707 = 0.354, two of them meet in
  // each row and give 0.707, and the squares of the two rows sum to 1. States missing on either
  // side contribute nothing.
  for_each_carrier(source, [&](PackedState c) {
    const auto a = locate(source, c);
    if (!a) return;
    const auto t = translate(c);
    if (!t) return;
    const auto b = locate(parent, *t);
    if (!b) return;
    // The parent's amplitude is the conjugated one, being the bra of the overlap; swapping the two
    // would conjugate the matrix.
    entries.push_back({a->index, b->index, std::conj(b->amplitude) * a->amplitude});
  });
  return from_entries(parent.len(), source.len(), std::move(entries));
}

// Rows and columns of a reversed tensor run backwards.
BasisProjector reverse_axes(const BasisProjector& p, bool rows, bool cols) {
  const std::uint64_t m = p.parent_dimension();
  const std::uint64_t n = p.reduced_dimension();
  std::vector<BasisProjector::Column> columns(n);
  for (std::uint64_t c = 0; c < n; ++c) {
    auto& column = columns[cols ? n - 1 - c : c];
    for (std::uint64_t q = p.column_offsets()[c]; q < p.column_offsets()[c + 1]; ++q)
      column.emplace_back(rows ? m - 1 - p.row_indices()[q] : p.row_indices()[q], p.values()[q]);
  }
  return BasisProjector::from_columns(m, std::move(columns));
}

// A ⊗ B with the first factor most significant, as the tensor basis
// numbers its states.
BasisProjector kron(const BasisProjector& a, const BasisProjector& b) {
  const std::uint64_t rows = a.parent_dimension() * b.parent_dimension();
  const std::uint64_t cols = a.reduced_dimension() * b.reduced_dimension();
  std::vector<BasisProjector::Column> columns(cols);
  for (std::uint64_t ca = 0; ca < a.reduced_dimension(); ++ca) {
    for (std::uint64_t cb = 0; cb < b.reduced_dimension(); ++cb) {
      // The column number counts b's columns fastest, and rows follow the same rule: with 3 rows
      // in b, row 2 of a and row 1 of b land in row 2*3 + 1 = 7.
      auto& column = columns[ca * b.reduced_dimension() + cb];
      for (std::uint64_t p = a.column_offsets()[ca]; p < a.column_offsets()[ca + 1]; ++p) {
        for (std::uint64_t q = b.column_offsets()[cb]; q < b.column_offsets()[cb + 1]; ++q) {
          column.emplace_back(a.row_indices()[p] * b.parent_dimension() + b.row_indices()[q],
                              a.values()[p] * b.values()[q]);
        }
      }
    }
  }
  return BasisProjector::from_columns(rows, std::move(columns));
}

// Looks through reversed views, so a reversed tensor yields its plain tensor. The pointer refers
// into b and is null for a basis of another type.
const PackedTensorBasis* tensor_of(const PackedBasis& b) {
  const auto* t = std::get_if<PackedBasis::Tensor>(&unreversed(b).value());
  return t != nullptr ? &**t : nullptr;
}

// Whether a reversed view wraps the basis an odd number of times.
bool reversed_once(const PackedBasis& b) {
  // Two reversals cancel, so only the parity of the nesting matters.
  bool odd = false;
  const PackedBasis* at = &b;
  while (const auto* r = std::get_if<PackedBasis::Reversed>(&at->value())) {
    odd = !odd;
    at = &*r->inner;
  }
  return odd;
}

// Reduced by symmetries of its own (built-in momentum or parity, maps).
template <typename B>
bool own_reduction(const B& b) {
  // The first of the three queries that the type offers decides, so a type with a reducer is
  // judged by its generators even if it also has a momentum. A type with none of them counts as
  // unreduced.
  if constexpr (requires { b.reducer(); }) {
    return b.reducer().has_generators();
  } else if constexpr (requires { b.reduced(); }) {
    return b.reduced();
  } else if constexpr (requires { b.momentum(); }) {
    return b.momentum().has_value();
  } else {
    return false;
  }
}

// The carried images of one orbit walk, accumulated into every output.
template <typename Basis, typename Walk>
std::vector<std::vector<Complex>> through_orbits(const Basis& source, const Basis& target,
                                                 std::span<const OperatorSpec> terms,
                                                 const std::vector<std::vector<Complex>>& batch, Walk&& walk) {
  // Lengths are checked for the whole batch before the walk, because the inner loops index x by
  // source positions without a check.
  for (const std::vector<Complex>& x : batch) {
    if (x.size() != source.len()) refuse_sector_shift_lengths();
  }
  std::vector<std::vector<Complex>> out(batch.size(), std::vector<Complex>(target.len(), Complex(0.0, 0.0)));
  if (batch.empty()) return out;
  // For each unreduced state c, the input coefficient times the source amplitude gives the
  // vector's component on c; the terms act on c as on a plain product state, and each produced
  // state is projected onto the target with its conjugated amplitude. Symmetry thus enters through
  // the two locate calls alone, and the terms need not respect it one by one.
  walk([&](const auto& c) {
    const auto a = locate(source, c);
    if (!a) return;
    bool carried = false;
    for (const std::vector<Complex>& x : batch) {
      // One vector with weight at this index is enough to keep c for the whole batch, since the
      // transitions are computed once and shared.
      const Complex xa = x[a->index];
      // NaN inputs are carried through; only small finite ones are skipped.
      carried = carried || !(std::hypot(xa.real(), xa.imag()) <= kZeroTolerance);
    }
    // Leaves before the operator terms are applied, which is the costly part of the walk.
    if (!carried) return;
    for (const OperatorSpec& term : terms) {
      const std::string& text = term.product().text();
      for (const Coupling& coupling : term.couplings()) {
        const Complex weight = coupling.coefficient * a->amplitude;
        source.visit_local_unreduced_transitions(
            c, text, Sites(coupling.sites), [&](const auto& produced, Complex amplitude) {
              const auto b = locate(target, produced);
              // A term may lead out of the target sector; that part of the result is dropped.
              if (!b) return;
              const Complex w = std::conj(b->amplitude) * amplitude * weight;
              // Adds instead of assigning, since many carriers, terms and couplings reach the same
              // target index.
              for (std::size_t v = 0; v < batch.size(); ++v) out[v][b->index] += w * batch[v][a->index];
            });
      }
    }
  });
  return out;
}

}  // namespace

bool symmetry_reduced(const PackedBasis& basis) {
  return std::visit(
      [](const auto& b) -> bool {
        using B = std::decay_t<decltype(b)>;
        if constexpr (std::is_same_v<B, PackedBasis::Reversed>) {
          return symmetry_reduced(*b.inner);
        } else if constexpr (std::is_same_v<B, PackedBasis::Tensor>) {
          // One reduced factor makes the whole tensor reduced; the recursion covers factors that
          // are reversed, photon or tensor bases themselves.
          return std::any_of(b->factors().begin(), b->factors().end(),
                             [](const PackedBasis& f) { return symmetry_reduced(f); });
        } else if constexpr (std::is_same_v<B, PackedBasis::Photon>) {
          return symmetry_reduced(b->matter());
        } else {
          return own_reduction(b);
        }
      },
      basis.value());
}

bool symmetry_reduced(const WidePackedBasis& basis) {
  return basis.visit([](const auto& b) -> bool {
    if constexpr (is_reversed_view_v<std::decay_t<decltype(b)>>) {
      return own_reduction(b.inner());
    } else {
      return own_reduction(b);
    }
  });
}

std::optional<std::vector<std::vector<Complex>>> apply_terms_through_orbits(
    const PackedBasis& source, const PackedBasis& target, std::span<const OperatorSpec> terms,
    const std::vector<std::vector<Complex>>& batch) {
  // An empty result means that the orbit walk does not apply, for a tensor or for a photon basis
  // without chain matter, and the caller needs another route. Lattices are not compared here:
  // produced states are looked up in the target untranslated, so both bases must encode states
  // alike.
  if (!leaf_shape(source) || !leaf_shape(target)) return std::nullopt;
  return through_orbits(source, target, terms, batch, [&](const auto& f) { for_each_carrier(source, f); });
}

std::vector<std::vector<Complex>> apply_terms_through_orbits(const WidePackedBasis& source,
                                                             const WidePackedBasis& target,
                                                             std::span<const OperatorSpec> terms,
                                                             const std::vector<std::vector<Complex>>& batch) {
  return through_orbits(source, target, terms, batch, [&](const auto& f) {
    source.visit([&](const auto& b) {
      const auto& chain = WidePackedBasis::spin_basis_of(b);
      const std::uint64_t sites = chain.sites();
      // Wide states are wrapped together with the site count, the form in which locate and the
      // transitions receive them here.
      for (std::uint64_t i = 0; i < chain.len(); ++i) f(ErasedState(sites, chain.state(i)));
    });
  });
}

// The site count is the one thing compared for wide bases, so no state is translated in the
// projector that follows.
void judge_overlap(const WidePackedBasis& source, const WidePackedBasis& parent) {
  const auto width = [](const WidePackedBasis& b) {
    return b.visit([](const auto& v) { return WidePackedBasis::width_of(v); });
  };
  const std::uint64_t sites = width(source);
  if (sites != width(parent)) {
    refuse("wide spin chains of " + std::to_string(sites) + " and " + std::to_string(width(parent)) +
           " sites have no common states");
  }
}

BasisProjector overlap_projector(const WidePackedBasis& source, const WidePackedBasis& parent, bool embedding) {
  judge_overlap(source, parent);
  const std::uint64_t sites = source.visit([](const auto& v) { return WidePackedBasis::width_of(v); });
  std::vector<Entry> entries;
  if (embedding) {
    entries.reserve(source.len());
    for (std::uint64_t a = 0; a < source.len(); ++a)
      entries.push_back({a, parent.index(source.state(a)), Complex(1.0, 0.0)});
    return from_entries(parent.len(), source.len(), std::move(entries));
  }
  // The unreduced spin basis under the source is its carrier.
  source.visit([&](const auto& b) {
    // Walks the underlying spin basis, so orbit members are visited and not just representatives,
    // and the contributions are summed by from_entries as in the packed case.
    const auto& chain = WidePackedBasis::spin_basis_of(b);
    for (std::uint64_t i = 0; i < chain.len(); ++i) {
      const ErasedState c(sites, chain.state(i));
      const auto a = locate(source, c);
      if (!a) continue;
      const auto p = locate(parent, c);
      if (!p) continue;
      entries.push_back({a->index, p->index, std::conj(p->amplitude) * a->amplitude});
    }
  });
  return from_entries(parent.len(), source.len(), std::move(entries));
}

// Stricter than ChainCodec, because parent_amplitude takes states as they are, with no codec in
// between.
void require_chain_encoding(const PackedBasis& chain, const PackedBasis& parent) {
  const std::optional<LeafShape> s = leaf_shape(chain);
  const std::optional<LeafShape> p = leaf_shape(parent);
  if (!s || !p || s->photon_dimension || p->photon_dimension || tensor_of(parent) != nullptr) {
    refuse("a matrix-valued sector of a chain compares only with a chain of the same lattice");
  }
  // Catches bosons of different cutoffs, which the codec would accept and translate: with 3 and 4
  // states per site, the number 5 means different occupations.
  if (s->chain.local != p->chain.local && s->chain.kind == p->chain.kind && s->chain.sites == p->chain.sites) {
    refuse(s->chain.describe() + " with " + std::to_string(s->chain.local) + " states per site and " +
           p->chain.describe() + " with " + std::to_string(p->chain.local) + " encode states differently");
  }
  (void)ChainCodec(s->chain, p->chain);
}

// Gives the amplitude unconjugated; a caller that needs the bra has to conjugate it. The state
// must already be in the parent's encoding, which require_chain_encoding checks.
std::optional<std::pair<std::uint64_t, Complex>> parent_amplitude(const PackedBasis& parent, PackedState s) {
  const auto at = locate(parent, s);
  if (!at) return std::nullopt;
  return std::pair{at->index, at->amplitude};
}

namespace {

// The tensors of two bases a projector compares (both null for two
// leaves), or its refusal.
std::pair<const PackedTensorBasis*, const PackedTensorBasis*> compared_tensors(const PackedBasis& source,
                                                                               const PackedBasis& parent) {
  const PackedTensorBasis* ts = tensor_of(source);
  const PackedTensorBasis* tp = tensor_of(parent);
  // After this test the two pointers are both null or both set, so callers need to look at just
  // one of them.
  if ((ts == nullptr) != (tp == nullptr)) {
    refuse("a tensor basis numbers its states by its factors' positions, a chain by its site values; "
           "compare a tensor only with a tensor of the same factor lattices");
  }
  if (ts != nullptr && ts->factors().size() != tp->factors().size()) {
    refuse("tensor bases of " + std::to_string(ts->factors().size()) + " and " +
           std::to_string(tp->factors().size()) + " factors");
  }
  return {ts, tp};
}

// f() for factor k, its refusal naming the factor.
template <typename F>
auto for_factor(std::size_t k, F&& f) {
  // Refusals get the factor's number, counted from 0, while errors of another kind pass through
  // unchanged. With nested tensors each level appends its own number, the innermost first.
  try {
    return f();
  } catch (const TalvoError& e) {
    if (e.kind() != ErrorKind::InvalidOptions) throw;
    throw TalvoError::invalid_options(e.text() + " (tensor factor " + std::to_string(k) + ")");
  }
}

}  // namespace

// Runs the same lattice checks as overlap_projector without walking any carrier or building a
// matrix. A pair that passes can still fail as an embedding, when a source state has no place in
// the parent.
void judge_overlap(const PackedBasis& source, const PackedBasis& parent) {
  const std::pair<const PackedTensorBasis*, const PackedTensorBasis*> tensors = compared_tensors(source, parent);
  const PackedTensorBasis* ts = tensors.first;
  const PackedTensorBasis* tp = tensors.second;
  if (ts == nullptr) {
    const auto [s, p] = compared_leaves(source, parent);
    // Built for its constructor, which throws when the chains do not match.
    const ChainCodec codec(s.chain, p.chain);
    return;
  }
  for (std::size_t k = 0; k < ts->factors().size(); ++k)
    for_factor(k, [&] { judge_overlap(ts->factors()[k], tp->factors()[k]); });
}

BasisProjector overlap_projector(const PackedBasis& source, const PackedBasis& parent, bool embedding) {
  const std::pair<const PackedTensorBasis*, const PackedTensorBasis*> tensors = compared_tensors(source, parent);
  const PackedTensorBasis* ts = tensors.first;
  const PackedTensorBasis* tp = tensors.second;
  // Leaves need no reversal step, as their positions are taken from the given bases themselves;
  // the reversal below concerns tensors, whose wrappers tensor_of removed.
  if (ts == nullptr) return leaf_projector(source, parent, embedding);
  // Both sizes are below 2^64 (the tensor bases hold them); the product of
  // factor overlaps has one column per source state.
  std::optional<BasisProjector> product;
  for (std::size_t k = 0; k < ts->factors().size(); ++k) {
    BasisProjector factor =
        for_factor(k, [&] { return overlap_projector(ts->factors()[k], tp->factors()[k], embedding); });
    // Multiplies from the left, so the first factor stays most significant. The first pass sets
    // product, so the dereference after the loop needs tensors with at least one factor.
    product = product ? kron(*product, factor) : std::move(factor);
  }
  // Rows belong to the parent and columns to the source, so each basis's reversal flips its own
  // axis. If neither is reversed, the product is moved out without a copy.
  const bool rows = reversed_once(parent);
  const bool cols = reversed_once(source);
  return rows || cols ? reverse_axes(*product, rows, cols) : std::move(*product);
}

// Returns the refusal text instead of throwing. No text means that the two match or that the
// question does not arise, because one of them is not a callback-defined chain.
std::optional<std::string> user_registration_mismatch(const PackedBasis& a, const PackedBasis& b) {
  const std::optional<ChainLattice> x = chain_lattice(a);
  const std::optional<ChainLattice> y = chain_lattice(b);
  if (!x || !y || x->kind != ChainLattice::Kind::User || y->kind != ChainLattice::Kind::User) return std::nullopt;
  if (user_states_match(*x->user, *y->user)) return std::nullopt;
  return x->describe() + " and " + y->describe() + kOtherRegistration;
}

}  // namespace talvo
