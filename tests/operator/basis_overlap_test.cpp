/*
 * Checks overlap_projector, which maps vectors over one basis to vectors over another, against
 * matrices worked out by other means. For symmetry sectors the reference is built by projecting
 * both bases onto a shared plain chain and multiplying the two isometries; for tensor bases and
 * user views it is filled in by hand from known state positions. The dense helpers turn a
 * projector into a row-major array so that the results can be compared element by element. Other
 * cases pin down which pairs of bases are refused, and with which error kind and text.
 */
#include "operator/basis_overlap.hpp"

#include <gtest/gtest.h>

#include <complex>
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "basis/chain_test_support.hpp"
#include "basis/packed_tensor_basis.hpp"
#include "basis/symmetry_map.hpp"
#include "basis/user_basis.hpp"
#include "error/talvo_error.hpp"

namespace talvo {
namespace {

// Row-major dense copy of a projector.
std::vector<Complex> dense(const BasisProjector& p) {
  const std::uint64_t m = p.parent_dimension();
  std::vector<Complex> out(m * p.reduced_dimension());
  // The optional is read directly below, so p must be a projector that can list its entries.
  const std::optional<std::vector<Triplet>> entries = p.stored_triplets();
  // Adding rather than assigning lets several entries at one position sum up, as they do when the
  // projector is applied.
  for (const Triplet& t : *entries) out[t.row * p.reduced_dimension() + t.col] += t.value;
  return out;
}

// Q_p^H Q_s for the two sectors' vectors over one plain parent.
std::vector<Complex> overlap_through(const BasisProjector& qs, const BasisProjector& qp) {
  // Both copies are row-major over the same m parent rows, s with a columns and p with b. The
  // result therefore has b rows and a columns, the shape of a map from source to parent.
  const std::vector<Complex> s = dense(qs);
  const std::vector<Complex> p = dense(qp);
  const std::uint64_t m = qs.parent_dimension();
  const std::uint64_t a = qs.reduced_dimension();
  const std::uint64_t b = qp.reduced_dimension();
  std::vector<Complex> out(b * a);
  for (std::uint64_t i = 0; i < b; ++i)
    for (std::uint64_t j = 0; j < a; ++j)
      for (std::uint64_t r = 0; r < m; ++r) out[i * a + j] += std::conj(p[r * b + i]) * s[r * a + j];
  return out;
}

// The fatal size check leaves this helper before the loop could read past the shorter vector. It
// does not end the calling test, which goes on with its next comparison.
void expect_close(const std::vector<Complex>& got, const std::vector<Complex>& want, const std::string& what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  for (std::size_t k = 0; k < got.size(); ++k) EXPECT_LT(std::abs(got[k] - want[k]), 1e-12) << what << " " << k;
}

// Seven sectors are paired in both roles, 49 pairs in all, including each with itself. Pairs of
// different momentum have a zero overlap, which the full dense comparison checks as well.
TEST(BasisOverlap, SectorsOfOneChainOverlapThroughTheirVectors) {
  const std::uint64_t L = 6;
  const PackedBasis plain(SpinBasisBuilder(L, 1).up(3).build());
  auto momentum = [&](std::int32_t k, std::optional<std::int8_t> p) {
    return PackedBasis(SpinBasisBuilder(L, 1).up(3).momentum(k).parity(p).build());
  };
  // Site i moves to i + 1 and the last site wraps to 0, so six steps give the identity and the
  // sector labels are the momenta of the ring.
  std::vector<std::uint64_t> shift(L);
  for (std::uint64_t i = 0; i < L; ++i) shift[i] = (i + 1) % L;
  auto mapped = [&](std::int32_t k) {
    // The same kind of momentum sector, reached through a general symmetry map instead of the
    // chain builder, so overlaps between the two constructions are covered.
    auto reducer = SymmetryReducer<PackedState>().with_map(
        shared_lattice_map<PackedState>(LatticeSymmetryMap::make(2, shift, std::nullopt, false)), k);
    return PackedBasis(GeneralBasis<SpinBasis1D>::from_reducer_impl(SpinBasisBuilder(L, 1).up(3).build(),
                                                                    std::move(reducer), false, false));
  };
  // The reversed entry spans the same space as k=1 but lists its vectors in another order, so a
  // mix-up of positions shows even where the spaces agree.
  const std::vector<std::pair<std::string, PackedBasis>> sectors = {
      {"plain", plain},           {"k=0", momentum(0, std::nullopt)}, {"k=0 p=1", momentum(0, 1)},
      {"k=1", momentum(1, std::nullopt)}, {"map k=0", mapped(0)},     {"map k=2", mapped(2)},
      {"reversed k=1", PackedBasis::reversed(momentum(1, std::nullopt))}};
  for (const auto& [a, source] : sectors) {
    // The plain basis serves as the common parent of both projectors; without one shared row order
    // the product of the two would mean nothing.
    const BasisProjector qs = BasisProjector::between(source, plain);
    for (const auto& [b, parent] : sectors) {
      const BasisProjector qp = BasisProjector::between(parent, plain);
      expect_close(dense(overlap_projector(source, parent, false)), overlap_through(qs, qp), a + " into " + b);
    }
  }
}

TEST(BasisOverlap, TensorsCompareFactorByFactor) {
  const PackedBasis one(SpinBasisBuilder(1, 1).build());
  const PackedBasis sector(SpinBasisBuilder(2, 1).up(1).build());
  const PackedBasis full(SpinBasisBuilder(2, 1).build());
  // The source has 2 * 2 = 4 states and the parent 4 * 2 = 8, hence the 8 x 4 matrix below.
  const PackedBasis source(PackedTensorBasis::make({sector, one}));
  const PackedBasis parent(PackedTensorBasis::make({full, one}));
  // Factor states 1 and 2 (one up spin) sit at positions 1 and 2 of the
  // full factor: tensor states (i, s) go to 2 * {1, 2}[i] + s.
  const BasisProjector p = overlap_projector(source, parent, false);
  std::vector<Complex> want(8 * 4);
  // For i = 1 and s = 0 the source column is 2 and the parent row is 2 * 2 + 0 = 4, so the one is
  // stored at 4 * 4 + 2 = 18.
  for (std::uint64_t i = 0; i < 2; ++i)
    for (std::uint64_t s = 0; s < 2; ++s) want[(2 * (i + 1) + s) * 4 + 2 * i + s] = 1.0;
  expect_close(dense(p), want, "factor sector");
  expect_close(dense(overlap_projector(source, parent, true)), want, "embedding");
}

// The pair of two and tensor has four states on each side, so an equal dimension must not be
// enough for a match. Both values of the embedding flag must refuse alike.
TEST(BasisOverlap, DifferentLatticesAreRefusedByName) {
  const PackedBasis two(SpinBasisBuilder(2, 1).build());
  const PackedBasis one(SpinBasisBuilder(1, 1).build());
  const PackedBasis spin_one(SpinBasisBuilder(2, 2).build());
  const PackedBasis tensor(PackedTensorBasis::make({one, one}));
  for (const auto& [source, parent] : std::vector<std::pair<PackedBasis, PackedBasis>>{
           {two, spin_one}, {two, tensor}, {tensor, two}, {two, one}}) {
    for (bool embedding : {false, true}) {
      try {
        (void)overlap_projector(source, parent, embedding);
        // Reached only when nothing was thrown. It records the failure without leaving the loop,
        // so the remaining pairs still run.
        ADD_FAILURE() << "accepted";
      } catch (const TalvoError& e) {
        EXPECT_EQ(e.kind(), ErrorKind::InvalidOptions);
        EXPECT_NE(std::string(e.what()).find("basis projectors need bases of one lattice and encoding"),
                  std::string::npos)
            << e.what();
      }
    }
  }
}

// A registration of 3 sites over the given states: its own callable for x.
UserBasis registration_of(std::vector<PackedState> states) {
  // The operator flips one bit: state 5 at site 1 becomes 5 ^ 2 = 7. Each call stores a new
  // callable, so two registrations over equal lists are still separate ones.
  return UserBasisBuilder(3)
      .states(std::move(states))
      .with_operator('x', UserOperator([](PackedState s, std::uint64_t site, UserEmit emit) {
                       emit(s ^ (PackedState{1} << site), Complex(1.0, 0.0));
                     }))
      .build();
}

// A view of a registration over the given states, as the registration
// builds its views.
PackedBasis user_view(const UserBasis& registration, std::vector<PackedState> states) {
  // The empty reducer means no symmetry is applied: the view's vectors are the listed states
  // themselves.
  return PackedBasis(PackedBasis::User::from_reducer_impl(
      UserBasis::with_states(registration, std::move(states)), SymmetryReducer<PackedState>(), true, false));
}

TEST(BasisOverlap, ViewsOfOneUserRegistrationAreSubsetsOfItsFullView) {
  // The list is deliberately out of numerical order. The expected columns follow it as written, so
  // sorting it would change the wanted matrix.
  const std::vector<PackedState> kept{5, 0, 2, 1, 4};
  const std::vector<PackedState> all{0, 1, 2, 3, 4, 5, 6, 7};
  const UserBasis registration = registration_of(kept);
  const PackedBasis constrained = user_view(registration, kept);
  const PackedBasis full = user_view(registration, all);
  const PackedBasis reversed_full = PackedBasis::reversed(full);
  for (const PackedBasis* parent : {&full, &reversed_full}) {
    std::vector<Complex> want(8 * kept.size());
    for (std::size_t a = 0; a < kept.size(); ++a) {
      // In the full view a state's position equals its value; reversed, it is 7 minus that. State
      // 5, column 0, lands in row 5 of the first parent and row 2 of the second.
      const auto row = static_cast<std::size_t>(parent == &full ? kept[a] : 7 - kept[a]);
      want[row * kept.size() + a] = 1.0;
    }
    for (bool embedding : {false, true})
      expect_close(dense(overlap_projector(constrained, *parent, embedding)), want, "view");
  }
  // Another registration matches only an equal state list; a lattice chain
  // never (the host's integers need not mean its states).
  const UserBasis other = registration_of(kept);
  // Equal lists in equal order must give the same matrix as the view overlapped with itself.
  expect_close(dense(overlap_projector(user_view(other, kept), constrained, false)),
               dense(overlap_projector(constrained, constrained, false)), "equal lists");
  const PackedBasis chain(SpinBasisBuilder(3, 1).build());
  // The chain has eight states just like the full view, yet it is refused in either role. The
  // third member of each tuple is the part of the message that tells the two reasons apart.
  for (const auto& [source, parent, text] : std::vector<std::tuple<PackedBasis, PackedBasis, std::string>>{
           {constrained, user_view(other, all), "come from different registrations"},
           {constrained, chain, "are not matched"},
           {chain, full, "are not matched"}}) {
    try {
      (void)overlap_projector(source, parent, false);
      ADD_FAILURE() << "accepted " << text;
    } catch (const TalvoError& e) {
      EXPECT_EQ(e.kind(), ErrorKind::InvalidOptions);
      EXPECT_NE(std::string(e.what()).find(text), std::string::npos) << e.what();
    }
  }
}

}  // namespace
}  // namespace talvo
