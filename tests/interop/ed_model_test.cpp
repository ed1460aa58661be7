/*
 * Exercises EdModel, which joins a basis with operator terms and optional named components and
 * builds matrices from them on request. The cache tests check that built operators are shared
 * between threads, dropped when the checks change and left empty after a failed build. The
 * configuration tests follow site permutations and checks, and the action tests compare solving,
 * applying and evolving by different routes. The rest covers maps between bases and the wide basis
 * form. Helpers build small bases whose dimensions the tests rely on as literal sizes.
 */
#include "interop/ed_model.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "operator/model_terms.hpp"
#include "test_support.hpp"

namespace talvo {
namespace {

using testing::bonds;
using testing::expect_dense_near;
using testing::expect_error;
using testing::heisenberg;
using testing::term;

using Model = EdModel<PackedBasis>;

// Without `up` the chain spans every spin state. With it only states of that many up spins remain:
// 6 sites with 3 up give 20 states, the vector length used in the action tests.
PackedBasis spin_chain(std::uint64_t sites, std::optional<std::uint64_t> up = std::nullopt) {
  if (up) return PackedBasis(SpinBasisBuilder(sites, 1).up(*up).build());
  return PackedBasis(SpinBasisBuilder(sites, 1).build());
}

// 6 sites hold 15 states with 2 particles and 20 with 3. The cross-basis tests size their vectors
// by these numbers.
PackedBasis fermions(std::uint64_t sites, std::uint64_t particles) {
  return PackedBasis(SpinlessFermionBasisBuilder(sites).particles(particles).build());
}

// A callback basis over the states 0 .. count-1 of `sites` sites whose letter
// 'x' flips a site and calls `hook` first on every call.
PackedBasis user_flip_basis(std::uint64_t sites, std::uint64_t count, std::function<void()> hook) {
  std::vector<PackedState> states(count);
  for (std::uint64_t s = 0; s < count; ++s) states[s] = s;
  // The hook is copied into the operator, but whatever the hook itself captured by reference must
  // outlive the basis and each model holding it.
  UserBasis user =
      UserBasisBuilder(sites)
          .states(std::move(states))
          .with_operator(U'x', UserOperator([hook](PackedState s, std::uint64_t site, UserEmit emit) {
                           hook();
                           emit(s ^ (PackedState{1} << site), Complex(1.0, 0.0));
                         }))
          .build();
  return PackedBasis(GeneralBasis<UserBasis>::from_reducer_impl(std::move(user), {}, true, false));
}

// A single term with one unit coupling per site, so a build sends the callback over all sites.
std::vector<OperatorSpec> flips(std::uint64_t sites) {
  std::vector<Coupling> couplings;
  for (std::uint64_t i = 0; i < sites; ++i) couplings.push_back(Coupling{{i}, Complex(1.0, 0.0)});
  return {term("x", std::move(couplings))};
}

// Runs `work(k)` on `count` threads released together.
void run_together(int count, const std::function<void(int)>& work) {
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int k = 0; k < count; ++k) {
    // k is captured by value because the loop changes it while earlier threads are already
    // running. Each thread announces itself and then spins until all have arrived, which makes the
    // calls overlap as much as possible.
    threads.emplace_back([&, k] {
      ready.fetch_add(1);
      while (ready.load() < count) std::this_thread::yield();
      work(k);
    });
  }
  // Joining before returning keeps `ready` and `work`, which the threads use by reference, alive
  // long enough.
  for (auto& t : threads) t.join();
}

TEST(EdModelCaches, ConcurrentCallersShareOneBuildPerFormat) {
  std::atomic<std::uint64_t> calls{0};
  auto make = [&] { return Model(user_flip_basis(4, 16, [&] { calls.fetch_add(1); }), flips(4)); };
  // A throwaway model measures how many callback calls one build costs. The exchange below reads
  // that count and resets it for the shared run.
  make().materialized(MatrixFormat::Csr);
  const std::uint64_t one_build = calls.exchange(0);
  ASSERT_GT(one_build, 0u);

  const Model model = make();
  std::vector<std::shared_ptr<const Operator>> got(16);
  // Each thread writes only its own slot, so the vector needs no lock.
  run_together(16, [&](int k) { got[k] = model.materialized(MatrixFormat::Csr); });
  // Sixteen callers together cost as many callback calls as one, so a single build served them
  // all. The pointer comparison then confirms that they share one object.
  EXPECT_EQ(calls.exchange(0), one_build);
  for (const auto& op : got) EXPECT_EQ(op.get(), got[0].get());

  const Model mixed = make();
  run_together(16,
               [&](int k) { got[k] = mixed.materialized(k % 2 ? MatrixFormat::Csr : MatrixFormat::Dense); });
  // Two formats are requested, so exactly two builds may run, however the threads interleave.
  EXPECT_EQ(calls.load(), 2 * one_build);
  // The formats are listed in a fixed order that must not depend on which build finished first.
  EXPECT_EQ(mixed.materialized_formats(),
            (std::vector<MatrixFormat>{MatrixFormat::Dense, MatrixFormat::Csr}));
  // Even threads asked for Dense and odd ones for Csr, so got[0] and got[1] stand for the two
  // groups.
  for (int k = 2; k < 16; ++k) EXPECT_EQ(got[k].get(), got[k % 2].get());
}

TEST(EdModelCaches, CallbackReenteringACacheFailsTheBuildWithoutHanging) {
  // The callback has to reach a model that does not exist yet when the callback is written, so it
  // goes through this pointer. It is null until the model has been stored, hence the hook must not
  // run during construction.
  const Model* self = nullptr;
  bool reenter = true;
  std::optional<Model> storage;
  storage.emplace(user_flip_basis(3, 8,
                                  [&] {
                                    if (reenter) self->materialized(MatrixFormat::Dense);
                                  }),
                  flips(3));
  self = &*storage;
  const std::string text =
      "unsupported backend: model operator caches cannot be used from a callback during an operator build; a "
      "callback that runs while an operator is built may not reach the operator of a model on a user basis "
      "(whose build runs callbacks too, as the model being built does): make such calls after the build has "
      "returned";
  expect_error([&] { self->materialized(MatrixFormat::Csr); }, ErrorKind::UnsupportedBackend, text);
  // A failed build must leave no entry behind, or later callers would be given it.
  EXPECT_TRUE(self->materialized_formats().empty());
  Model with_family = std::move(*storage).with_components({{"h", flips(3), Complex(1.0)}});
  // The model was moved out of `storage`, so the pointer the callback reads must follow it to the
  // new object.
  self = &with_family;
  expect_error([&] { self->operator_family(MatrixFormat::Csr); }, ErrorKind::UnsupportedBackend, text);
  EXPECT_TRUE(self->family_formats().empty());
  // From here the callback no longer re-enters. The same model must now build normally, which
  // shows that the earlier failures left no cache stuck in a building state.
  reenter = false;
  const auto family = self->operator_family(MatrixFormat::Csr);
  EXPECT_EQ(family->shared_fixed().get(), self->materialized(MatrixFormat::Csr).get());
}

TEST(EdModelCaches, HostCodeRunsOnTheCallingThreadOnly) {
  // Guards the set so that a build which did use several threads would fail the comparison below
  // instead of racing on the insert.
  std::mutex mutex;
  std::set<std::thread::id> seen;
  // Flipping site 0 only swaps the states of a pair 2n and 2n + 1, so with an even count of 10000
  // every image is still in the basis.
  const Model model(user_flip_basis(14, 10000,
                                    [&] {
                                      std::lock_guard lock(mutex);
                                      seen.insert(std::this_thread::get_id());
                                    }),
                    {term("x", {Coupling{{0}, Complex(1.0)}})});
  const auto op = model.materialized(MatrixFormat::Csr);
  EXPECT_EQ(op->rows(), 10000u);
  EXPECT_EQ(seen, (std::set<std::thread::id>{std::this_thread::get_id()}));
}

TEST(EdModelConfiguration, CachesFollowConfiguration) {
  Model model(spin_chain(6, 3), heisenberg(6, true));
  const auto first = model.materialized(MatrixFormat::Csr);
  // The configuration methods consume the model and return a new one, so the result has to be
  // assigned back.
  model = std::move(model).with_components({{"J", heisenberg(6, true), std::nullopt}});
  // Components do not enter the fixed operator, so its cached matrix survives the change.
  EXPECT_EQ(model.materialized(MatrixFormat::Csr).get(), first.get());
  // The family shares the cached fixed operator.
  EXPECT_EQ(model.operator_family(MatrixFormat::Csr)->shared_fixed().get(), first.get());
  // The checks decide whether a build is accepted, so changing them empties both caches.
  model = std::move(model).with_checks(true, true, true);
  EXPECT_TRUE(model.materialized_formats().empty());
  EXPECT_TRUE(model.family_formats().empty());
  const auto again = model.materialized(MatrixFormat::Csr);
  // `first` still owns the old operator, so its address cannot have been reused and different
  // pointers really mean a new build. The triplets below show that the content is the same.
  EXPECT_NE(again.get(), first.get());
  EXPECT_EQ(again->triplets(), first->triplets());
  model = std::move(model).with_components({});
  EXPECT_TRUE(model.components().empty());
}

TEST(EdModelConfiguration, PermutationsComposeAndAreCheckedFirst) {
  const std::vector<std::uint64_t> p{1, 2, 3, 0};
  const std::vector<std::uint64_t> r{3, 0, 2, 1};
  Model model = Model(spin_chain(4), {term("z", {Coupling{{0}, Complex(1.0)}, Coupling{{2}, Complex(2.0)}})})
                    .with_components({{"h", {term("x", {Coupling{{1}, Complex(1.0)}})}, std::nullopt}})
                    .with_site_permutation(p)
                    .with_site_permutation(r);
  std::vector<std::uint64_t> composed(4);
  // The earlier permutation acts first: site 0 goes to 1 through p and then to 0 through r. The
  // whole result is {0, 2, 1, 3}.
  for (std::size_t i = 0; i < 4; ++i) composed[i] = r[p[i]];
  EXPECT_EQ(model.site_permutation(), composed);
  EXPECT_EQ(model.terms()[0].couplings()[0].sites, (std::vector<std::uint64_t>{composed[0]}));
  EXPECT_EQ(model.terms()[0].couplings()[1].sites, (std::vector<std::uint64_t>{composed[2]}));
  EXPECT_EQ(model.components()[0].terms[0].couplings()[0].sites, (std::vector<std::uint64_t>{composed[1]}));
  // Terms passed in later are relabelled by the stored permutation just like the model's own.
  EXPECT_EQ(model.prepare_terms({term("z", {Coupling{{3}, Complex(1.0)}})})[0].couplings()[0].sites,
            (std::vector<std::uint64_t>{composed[3]}));

  // A second, shorter permutation cannot compose with the stored one.
  try {
    // Caught by hand rather than with expect_error because the site and the lattice size inside
    // the error are checked as well.
    std::move(model).with_site_permutation(std::vector<std::uint64_t>{1, 0});
    FAIL() << "expected SiteOutOfRange";
  } catch (const TalvoError& e) {
    EXPECT_EQ(e.kind(), ErrorKind::SiteOutOfRange);
    // The stored images act as indices into the new permutation, which has only 2 entries. In {0,
    // 2, 1, 3} the first image out of range is 2, and that is the site reported.
    EXPECT_EQ(e.site(),
              *std::find_if(composed.begin(), composed.end(), [](std::uint64_t s) { return s >= 2; }));
    EXPECT_EQ(e.sites(), 2u);
  }
  // A valid permutation shorter than a coupling's site.
  expect_error(
      [] {
        Model(spin_chain(4), {term("z", {Coupling{{3}, Complex(1.0)}})})
            .with_site_permutation(std::vector<std::uint64_t>{1, 0});
      },
      ErrorKind::SiteOutOfRange);

  // The identity still counts as a permutation.
  const Model identity =
      Model(spin_chain(4), heisenberg(4, true)).with_site_permutation(std::vector<std::uint64_t>{0, 1, 2, 3});
  const Model plain(spin_chain(4), heisenberg(4, true));
  EXPECT_EQ(identity.terms()[0].couplings()[1].sites, plain.terms()[0].couplings()[1].sites);
  // A projector depends on the bases alone: the permutation relabels terms,
  // not states, so models of other permutations have the same projector.
  EXPECT_EQ(identity.embedding_to(plain).stored_triplets(), plain.embedding_to(plain).stored_triplets());
  const Model swapped = Model(spin_chain(4), {}).with_site_permutation(std::vector<std::uint64_t>{3, 0, 2, 1});
  EXPECT_EQ(swapped.projector_to(plain).stored_triplets(), plain.projector_to(plain).stored_triplets());
  EXPECT_EQ(plain.embedding_to(plain).reduced_dimension(), plain.basis().len());
}

TEST(EdModelConfiguration, FamilyAndHermiticityRules) {
  const Model plain(spin_chain(6, 3), heisenberg(6, true));
  expect_error([&] { plain.operator_family(MatrixFormat::Csr); }, ErrorKind::InvalidOptions,
               "invalid options: QuantumOperator requires at least one component");
  // The fixed operator was built and cached although the family request was then refused for lack
  // of components.
  EXPECT_EQ(plain.materialized_formats(), (std::vector<MatrixFormat>{MatrixFormat::Csr}));

  // sigma^+ on site 0: not Hermitian by itself.
  const std::vector<OperatorSpec> raise{term("+", {Coupling{{0}, Complex(1.0)}})};
  // The chain has no fixed number of up spins, so raising one does not leave the basis and the
  // refusal below is about Hermiticity alone.
  const Model refused = Model(spin_chain(3), raise).with_checks(true, false, true);
  expect_error([&] { refused.materialized(MatrixFormat::Csr); }, ErrorKind::NotHermitian);
  EXPECT_TRUE(refused.materialized_formats().empty());
  // The same term under the same checks is accepted when it is a component instead of part of the
  // fixed operator.
  const Model component =
      Model(spin_chain(3), {}).with_checks(true, false, true).with_components({{"g", raise, Complex(1.0)}});
  EXPECT_GT(component.operator_family(MatrixFormat::Csr)
                ->component_operator("g", MatrixFormat::Csr)
                .triplets()
                .size(),
            0u);

  // Request terms with the caller's checks, no cache touched.
  const Operator assembled = plain.assemble_terms({term("+-", {Coupling{{0, 1}, Complex(1.0)}})}, false,
                                                  false, false, MatrixFormat::Dense);
  // "+-" without its conjugate "-+" is not Hermitian. It is assembled all the same because the
  // call passes false for its three checks, whatever the model's own settings are.
  EXPECT_FALSE(assembled.is_hermitian(1e-12));
  EXPECT_EQ(plain.materialized_formats(), (std::vector<MatrixFormat>{MatrixFormat::Csr}));
  EXPECT_TRUE(plain.family_formats().empty());
}

TEST(EdModelActions, ComponentFreeModelRefusesParameters) {
  const Model model(spin_chain(6, 3), heisenberg(6, true));
  const OperatorParameters j{{"J", Complex(1.0)}};
  const std::vector<std::vector<Complex>> batch{std::vector<Complex>(20, Complex(1.0))};
  EigshOptions options;
  options.eigenpairs = 1;
  options.tolerance = 1e-10;
  options.max_iterations = 200;
  const std::vector<Complex> start(20, Complex(1.0));
  // Collecting the calls in one list holds every entry point to the same refusal and the same
  // text.
  const std::vector<std::function<void()>> actions{
      [&] { model.materialize_with(j, MatrixFormat::Csr); },
      [&] { model.apply_batch_with(j, batch, OperatorAction::Normal); },
      [&] { model.eigh_with(j, false); },
      [&] { model.eigsh_with_optional_initial(j, MatrixFormat::Csr, options, std::nullopt); },
      [&] { model.eigsh_with_optional_initial(j, MatrixFormat::Csr, options, start); },
      [&] {
        model.evolve_batch_with(j, batch, EvolutionOptions{{0.0, 0.5}, 20, 1e-10, 1000, true});
      },
  };
  for (const auto& action : actions)
    expect_error(action, ErrorKind::InvalidOptions,
                 "invalid options: unknown operator parameter \"J\"; the model has no components, so it "
                 "takes no parameters: drop them");
  // The unknown parameter is noticed before anything is built, so the refused calls leave no
  // matrix behind.
  EXPECT_TRUE(model.materialized_formats().empty());
  // Several names: the smallest is named.
  expect_error(
      [&] {
        // The smallest name is neither first in the list nor printable as it is: its tab must
        // appear in the message as a backslash and a t.
        model.materialize_with({{"b", 1.0}, {"a\t", 1.0}, {"c", 1.0}}, MatrixFormat::Csr);
      },
      ErrorKind::InvalidOptions,
      "invalid options: unknown operator parameter \"a\\t\"; the model has no components, so it takes no "
      "parameters: drop them");

  // csr and dense agree; the partial solve with a start vector agrees with
  // the full spectrum.
  const Operator csr = model.materialize_with({}, MatrixFormat::Csr);
  expect_dense_near(csr.to_dense(), model.materialize_with({}, MatrixFormat::Dense).to_dense(), 0.0);
  const Eigensystem full = model.eigh_with({}, false);
  const Eigensystem partial = model.eigsh_with_initial(MatrixFormat::Csr, options, start);
  // One eigenpair is requested, so it is compared with the first entry of the full spectrum. The
  // margin of 1e-9 is wider than the solver tolerance of 1e-10.
  EXPECT_NEAR(partial.eigenvalues[0], full.eigenvalues[0], 1e-9);
  const Eigensystem optional = model.eigsh_with_optional_initial({}, MatrixFormat::Csr, options, start);
  // Exact equality: a start vector given through the optional form must lead to the very same
  // computation.
  EXPECT_EQ(optional.eigenvalues, partial.eigenvalues);
}

TEST(EdModelActions, ComponentModelUsesTheFamilyOfEachAction) {
  const Model fixed(spin_chain(6, 3), heisenberg(6, true, 0.7));
  // The fixed part is empty, so the whole operator comes from J. With J = 0.7 it equals the fixed
  // model, whose couplings carry the 0.7 themselves.
  const Model family =
      Model(spin_chain(6, 3), {}).with_components({{"J", heisenberg(6, true), std::nullopt}});
  const OperatorParameters j{{"J", Complex(0.7)}};
  const Eigensystem a = family.eigh_with(j, false);
  const Eigensystem b = fixed.eigh_with({}, false);
  ASSERT_EQ(a.eigenvalues.size(), b.eigenvalues.size());
  for (std::size_t k = 0; k < a.eigenvalues.size(); ++k)
    EXPECT_NEAR(a.eigenvalues[k], b.eigenvalues[k], 1e-12);
  std::vector<std::vector<Complex>> batch{std::vector<Complex>(20)};
  for (std::size_t i = 0; i < 20; ++i) batch[0][i] = Complex(std::sin(1.0 + i), std::cos(2.0 * i));
  const auto y = family.apply_batch_with(j, batch, OperatorAction::Adjoint);
  const auto z = fixed.apply_batch_with({}, batch, OperatorAction::Adjoint);
  expect_dense_near(y[0], z[0], 1e-12);
  // The full solve asked for the dense family and the batch application for the matrix-free one.
  // No Csr family appears, so each action builds just the format it uses.
  EXPECT_EQ(family.family_formats(),
            (std::vector<MatrixFormat>{MatrixFormat::Dense, MatrixFormat::MatrixFree}));
  // Evolution: through the family, equal to the fixed model's own operator.
  const EvolutionOptions evolution{{0.0, 0.5, 1.0}, 20, 1e-10, 1000, true};
  const StateBatchTrajectory u = family.evolve_batch_with(j, batch, evolution);
  const StateBatchTrajectory v = fixed.evolve_batch_with({}, batch, evolution);
  ASSERT_EQ(u.states.size(), 3u);
  // The first index is the time and the second the vector within the batch, which holds one vector
  // here.
  for (std::size_t k = 0; k < 3; ++k) expect_dense_near(u.states[k][0], v.states[k][0], 1e-9);
  // The driven evolution always asks for the family.
  expect_error(
      [&] {
        fixed.evolve_time_dependent_batch_scaled(
            batch, evolution, [](double, std::span<Complex>) {}, 0.0, Complex(0.0, -1.0));
      },
      ErrorKind::InvalidOptions, "invalid options: QuantumOperator requires at least one component");
  expect_error(
      [&] {
        family.materialize_with({{"K", 1.0}}, MatrixFormat::Csr);
      },
      ErrorKind::InvalidOptions,
      "invalid options: unknown operator parameter \"K\"; a parameter is the coefficient of one of the "
      "model's components, [\"J\"]");
}

TEST(EdModelActions, BasisQueries) {
  const Model model(spin_chain(2, 1), {});
  const std::vector<PackedState> states = model.states();
  ASSERT_EQ(states.size(), 2u);
  // State 3 has both site bits set, so it lies outside the sector with one up spin and must give
  // an empty image instead of an error.
  const std::vector<PackedState> probe{states[1], PackedState{3}};
  const auto images = model.reduction_images(probe);
  ASSERT_TRUE(images[0].has_value());
  EXPECT_EQ(images[0]->representative(), states[1]);
  EXPECT_FALSE(images[1].has_value());

  // Two couplings reaching one bra: two transitions in coupling order; a ket
  // the term annihilates: none.
  const std::vector<PackedState> kets{states[0], states[1]};
  const auto lists =
      model.bra_ket_terms({term("+-", {Coupling{{0, 1}, Complex(1.0)}, Coupling{{0, 1}, Complex(-2.0)}}),
                           term("-+", {Coupling{{0, 1}, Complex(1.0)}, Coupling{{0, 1}, Complex(-2.0)}})},
                          kets);
  ASSERT_EQ(lists.size(), 2u);
  for (const auto& list : lists) {
    // For each ket one of the two terms gives zero, so only the two couplings of the other term
    // remain.
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].bra, list[1].bra);
    EXPECT_NE(list[0].bra, list[0].ket);
    EXPECT_GT(std::abs(list[0].value), 0.1);
    // The couplings 1 and -2 reach the same bra but stay separate entries. Summing them would
    // leave a single value with factor -1.
    EXPECT_EQ(list[1].value, Complex(-2.0) * list[0].value);
  }
  EXPECT_EQ(lists[0][0].ket, kets[0]);
  EXPECT_EQ(lists[0][0].bra, kets[1]);
}

TEST(EdModelCrossBasis, CreationOperatorBetweenSectorsMatchesTheFullSpace) {
  const Model two(fermions(6, 2), {});
  const Model three(fermions(6, 3), {});
  const Model full(PackedBasis(SpinlessFermionBasisBuilder(6).build()), {});
  ASSERT_EQ(full.basis().len(), 64u);
  const std::vector<OperatorSpec> create{term("+", {Coupling{{0}, Complex(1.0)}})};
  // Reference matrix on all 64 states, against which both shorter routes are checked.
  const Operator c = full.assemble_terms(create, false, false, false, MatrixFormat::Dense);
  const BasisProjector p2 = two.embedding_to(full);
  const BasisProjector p3 = three.embedding_to(full);

  std::vector<std::vector<Complex>> batch{std::vector<Complex>(15), std::vector<Complex>(15)};
  for (std::size_t i = 0; i < 15; ++i) {
    batch[0][i] = Complex(0.1 * i, 1.0 - 0.05 * i);
    // Gives -1, 1, 1 repeating, a second vector unlike the first, so mixing up batch entries would
    // show.
    batch[1][i] = Complex(i % 3 ? 1.0 : -1.0, 0.0);
  }
  // With null projectors the vectors belong to the models' own bases: 15 amplitudes go in and 20
  // come out.
  const auto direct = two.apply_terms_between_subspaces_batch(nullptr, three, nullptr, create, batch);
  // The same map through the full space: p2 lifts the source vectors into it and p3 reduces the
  // result to three particles.
  const auto lifted = full.apply_terms_between_subspaces_batch(&p2, full, &p3, create, batch);
  ASSERT_EQ(direct.size(), 2u);
  for (std::size_t b = 0; b < 2; ++b) {
    std::vector<Complex> cx(64);
    // The reference spelled out by steps: lift 15 amplitudes to 64, apply the matrix, then project
    // the 64 down to 20.
    c.apply(p2.lifted(batch[b]), cx);
    const std::vector<Complex> expected = p3.projected(cx);
    ASSERT_EQ(direct[b].size(), 20u);
    expect_dense_near(direct[b], expected, 1e-14);
    expect_dense_near(lifted[b], expected, 1e-14);
  }
  EXPECT_TRUE(two.apply_terms_between_subspaces_batch(nullptr, three, nullptr, create, {}).empty());
  // The projector rows are checked before anything else.
  const Model permuted =
      Model(fermions(6, 3), {}).with_site_permutation(std::vector<std::uint64_t>{0, 1, 2, 3, 4, 5});
  // Two things are wrong here, the projector with 64 rows for a parent of 15 states and the
  // differing permutation. The message shows which check comes first; the next call drops the
  // projector and reaches the other.
  expect_error([&] { two.apply_terms_between_subspaces_batch(&p2, permuted, nullptr, create, batch); },
               ErrorKind::DimensionMismatch,
               "dimension mismatch: source projector rows do not match the source parent basis");
  expect_error([&] { two.apply_terms_between_subspaces_batch(nullptr, permuted, nullptr, create, batch); },
               ErrorKind::InvalidOptions,
               "invalid options: models must use the same site permutation for cross-basis operations");
  // Without a source projector the vectors must span the full space, so 15 amplitudes do not fit
  // 64 states.
  expect_error([&] { full.apply_terms_between_subspaces_batch(nullptr, full, &p3, create, batch); },
               ErrorKind::DimensionMismatch,
               "dimension mismatch: sector-shift state dimensions do not match source and target bases");
}

TEST(EdModelCrossBasis, Scatters) {
  const Model model(spin_chain(2, 1), {});
  const std::vector<PackedState> states = model.states();
  const std::vector<Complex> v{Complex(0.6, 0.0), Complex(0.0, 0.8)};
  const std::vector<Complex> out = model.scatter_state_vector(v, 4);
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(out[0], Complex(0.0));
  EXPECT_EQ(out[3], Complex(0.0));
  // Each amplitude lands at the index equal to its packed state. The sector holds states 1 and 2,
  // so entries 0 and 3 of the output stay zero.
  for (std::size_t i = 0; i < 2; ++i) EXPECT_EQ(out[static_cast<std::size_t>(states[i])], v[i]);
  const std::vector<Complex> rho{1.0, 2.0, 3.0, 4.0};
  const std::vector<Complex> dense = model.scatter_density(rho, 4);
  ASSERT_EQ(dense.size(), 16u);
  // Both matrices are row-major: entry (i, j) of the 2 by 2 input moves to row states[i] and
  // column states[j] of the 4 by 4 output.
  for (std::size_t i = 0; i < 2; ++i)
    for (std::size_t j = 0; j < 2; ++j)
      EXPECT_EQ(dense[4 * static_cast<std::size_t>(states[i]) + static_cast<std::size_t>(states[j])],
                rho[2 * i + j]);

  const std::string exceeds = "dimension mismatch: packed state exceeds the tensor-product index space";
  // State 2 needs an index space of at least 3, so a size of 2 is too small even though it equals
  // the number of amplitudes.
  expect_error([&] { model.scatter_state_vector(v, 2); }, ErrorKind::DimensionMismatch, exceeds);
  expect_error([&] { model.scatter_density(rho, 2); }, ErrorKind::DimensionMismatch, exceeds);
  // A density matrix over two states needs 4 entries and v has 2. The next call is the reverse
  // case, 4 entries where 2 are expected.
  expect_error([&] { model.scatter_density(v, 4); }, ErrorKind::DimensionMismatch,
               "dimension mismatch: density matrix does not match the basis dimension");
  expect_error([&] { model.scatter_state_vector(rho, 4); }, ErrorKind::DimensionMismatch,
               "dimension mismatch: state vector does not match the basis dimension");
  // Sizes that cannot be held are refused before allocating.
  const std::uint64_t huge = std::uint64_t{1} << 62;
  // 2^62 complex numbers of 16 bytes would take 2^66 bytes, more than a 64-bit size can express.
  // In the call after it the entry count itself, 2^80, already overflows, so the check cannot
  // simply multiply the sides.
  expect_error(
      [&] { model.scatter_state_vector(v, huge); }, ErrorKind::DimensionMismatch,
      "dimension mismatch: tensor-product vector of length 4611686018427387904 is too large to hold");
  expect_error(
      [&] { model.scatter_density(rho, std::uint64_t{1} << 40); }, ErrorKind::DimensionMismatch,
      "dimension mismatch: dense matrix of shape (1099511627776, 1099511627776) is too large to hold");
}

TEST(EdModelWide, WideFormBuildsTheSameOperator) {
  using WideModel = EdModel<WidePackedBasis>;
  // Both models must use the same sector and the same spin normalization, because the
  // normalization scales the operators and with them the spectrum.
  const WideModel wide(
      WidePackedBasis(WideSpinBasis<4>::with_normalization(6, 3, SpinNormalization::AngularMomentum)),
      heisenberg(6, true));
  const Model packed(
      PackedBasis(SpinBasisBuilder(6, 1).up(3).normalization(SpinNormalization::AngularMomentum).build()),
      heisenberg(6, true));
  // Eigenvalues do not depend on how a basis orders its states, so the two forms can be compared
  // without matching their states.
  const auto a = wide.eigh_with({}, false);
  const auto b = packed.eigh_with({}, false);
  ASSERT_EQ(a.eigenvalues.size(), b.eigenvalues.size());
  for (std::size_t k = 0; k < a.eigenvalues.size(); ++k)
    EXPECT_NEAR(a.eigenvalues[k], b.eigenvalues[k], 1e-12);
  // Embedding a basis in itself keeps all of it: 3 up spins on 6 sites make 20 states.
  EXPECT_EQ(wide.embedding_to(wide).reduced_dimension(), 20u);
}

}  // namespace
}  // namespace talvo
