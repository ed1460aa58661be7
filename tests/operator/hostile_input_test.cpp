// Hostile but well-formed requests: each ends in a clear error (or the
// right answer), without a signal, without unbounded allocation and without
// walking what it declares (counted where the work calls back).

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <functional>
#include <limits>
#include <mutex>
#include <numeric>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "basis/boson_basis.hpp"
#include "basis/general_basis.hpp"
#include "basis/spin_basis.hpp"
#include "basis/symmetry_map.hpp"
#include "basis/symmetry_reducer.hpp"
#include "basis/user_basis.hpp"
#include "basis/wide_spin_basis.hpp"
#include "cost_guards.hpp"
#include "json/test_records.hpp"
#include "model_terms.hpp"
#include "operator/linear_operator.hpp"
#include "operator/operator.hpp"
#include "operator/operator_builder.hpp"
#include "operator/particle_sector.hpp"
#include "test_support.hpp"

namespace talvo::testing {
namespace {

// A permutation of `sites` sites made of cycles of the given lengths (the
// remaining sites fixed).
std::vector<std::uint64_t> cycles_permutation(std::uint64_t sites,
                                              const std::vector<std::uint64_t>& lengths) {
  std::vector<std::uint64_t> destinations(sites);
  std::iota(destinations.begin(), destinations.end(), 0);
  std::uint64_t start = 0;
  for (std::uint64_t length : lengths) {
    for (std::uint64_t k = 0; k < length; ++k) destinations[start + k] = start + (k + 1) % length;
    start += length;
  }
  return destinations;
}

// A symmetry map that counts its applications (the work of tracing orbits
// and walking cycles) and otherwise is the map it wraps.
template <typename State>
class CountedMap final : public SymmetryMap<State> {
 public:
  CountedMap(SharedSymmetryMap<State> inner, std::atomic<std::uint64_t>& applications)
      : inner_(std::move(inner)), applications_(applications) {}
  std::uint64_t period() const override { return inner_->period(); }
  std::pair<State, Complex> apply(const State& state) const override {
    applications_.fetch_add(1, std::memory_order_relaxed);
    return inner_->apply(state);
  }
  bool calls_host_code() const noexcept override { return inner_->calls_host_code(); }
  std::string name() const override { return inner_->name(); }
  bool permutes_product_states() const noexcept override { return inner_->permutes_product_states(); }

 private:
  SharedSymmetryMap<State> inner_;
  std::atomic<std::uint64_t>& applications_;
};

template <typename State>
SharedSymmetryMap<State> counted(SharedSymmetryMap<State> map, std::atomic<std::uint64_t>& applications) {
  return std::make_shared<CountedMap<State>>(std::move(map), applications);
}

struct HostileCase {
  const char* name;
  std::function<void()> run;  // throws the expected error or checks its answer
  std::optional<ErrorKind> kind;
  std::string message;  // exact display text; "" checks only the kind
  // The most symmetry-map applications the case may count.
  std::uint64_t most_applications = std::numeric_limits<std::uint64_t>::max();
};

// The most a hostile case may raise the peak resident size, in KiB: what it
// declares would take gigabytes.
constexpr std::uint64_t kHostileGrowthKib = 64 << 10;

TEST(HostileInput, EndsWithTheRightAnswerWithoutTheDeclaredWork) {
  using PackedReducer = SymmetryReducer<PackedState>;
  const std::vector<std::uint64_t> lengths = {5, 7, 9, 11, 13, 16, 17, 19, 23};  // lcm 5.35e9
  const std::string xs21(21, 'x');
  std::atomic<std::uint64_t> applications{0};
  const std::vector<HostileCase> cases = {
      {"large-lcm permutation on 128 packed sites",
       [&] {
         auto map = counted(shared_lattice_map<PackedState>(LatticeSymmetryMap::make(
                                2, cycles_permutation(128, lengths), std::nullopt, false)),
                            applications);
         ASSERT_EQ(map->period(), 5354228880ull);
         auto basis = GeneralBasis<SpinBasis1D>::from_reducer_impl(
             SpinBasisBuilder(128, 1).up(1).build(), PackedReducer().with_map(map, 0), false, false);
         // One orbit per cycle and per fixed site.
         EXPECT_EQ(basis.len(), lengths.size() + (128 - 120));
         // A nonzero sector keeps only the orbits whose length it divides.
         auto odd = GeneralBasis<SpinBasis1D>::from_reducer_impl(
             SpinBasisBuilder(128, 1).up(1).build(), PackedReducer().with_map(map, 1), false, false);
         EXPECT_EQ(odd.len(), 0u);
       },
       std::nullopt, "",
       // Each orbit is walked once through its states and once along a
       // cycle (two applications a state of the 128, in each of the two
       // sectors), never along the period; twice that leaves room.
       4 * 2 * 128},
      {"primorial-period permutation on a 400-site wide chain",
       [&] {
         // Cycles of every prime length up to 47 on 328 sites, 72 sites fixed.
         const std::vector<std::uint64_t> primes = {2, 3, 5, 7, 11, 13, 17, 19, 23, 29, 31, 37, 41, 43, 47};
         auto map = counted(shared_lattice_map<WideState<16>>(LatticeSymmetryMap::make(
                                2, cycles_permutation(400, primes), std::nullopt, false)),
                            applications);
         ASSERT_EQ(map->period(), 614889782588491410ull);
         const auto reduced = [&](std::uint64_t up) {
           return GeneralBasis<WideSpinBasis<16>>::from_reducer_impl(
                      WideSpinBasis<16>::with_normalization(400, up, SpinNormalization::AngularMomentum),
                      SymmetryReducer<WideState<16>>().with_map(map, 0), false, false)
               .len();
         };
         // One up spin: one orbit per cycle and per fixed site (87 cycles).
         EXPECT_EQ(reduced(1), primes.size() + (400 - 328));
         // Two: (c - 1) / 2 orbits within an odd cycle c, one within the
         // 2-cycle, and one for each pair of cycles (coprime lengths).
         EXPECT_EQ(reduced(2), 1 + (326 - 14) / 2 + 87 * 86 / 2);
       },
       std::nullopt, "",
       // As above: a few applications a state of the 400 + 79800 of the
       // two sectors, never the period of 6e17.
       4 * (400 + 79800)},
      {"boson counting table",
       [] { BosonBasisBuilder(3, std::uint64_t{1} << 28).particles(std::uint64_t{1} << 27).build(); },
       ErrorKind::UnsupportedBackend,
       // C(2^27 + 2, 2): counted without a table of 2^27 entries.
       "unsupported backend: a basis of 9007199456067585 states is too large to hold"},
      {"2^k images of x letters on spin one",
       [&] {
         const auto basis = SpinBasisBuilder(21, 2).magnetization(0).build();
         std::vector<std::uint64_t> sites(21);
         std::iota(sites.begin(), sites.end(), 0);
         basis.apply_local_transitions(0, xs21, sites);
       },
       ErrorKind::InvalidOperator,
       "invalid or unregistered operator: \"" + xs21 +
           "\" has more than 20 x or y letters to expand into images"},
      {"trace error further along the orbit",
       [] {
         // 1 <-> 3 leaves the one-up parent at 3, where the second map
         // returns a NaN phase: the trace error is reported as itself.
         auto swap = ClosureSymmetryMap::make(2, [](PackedState s) {
           return std::pair{s == 1 ? PackedState{3} : s == 3 ? PackedState{1} : s, Complex(1.0, 0.0)};
         });
         auto spoil = ClosureSymmetryMap::make(1, [](PackedState s) {
           return std::pair{s, s == 3 ? Complex(NAN, 0.0) : Complex(1.0, 0.0)};
         });
         GeneralBasis<SpinBasis1D>::from_reducer_impl(SpinBasisBuilder(4, 1).up(1).build(),
                                                      PackedReducer().with_map(swap, 0).with_map(spoil, 0),
                                                      false, false);
       },
       ErrorKind::IncompatibleSymmetry,
       "incompatible symmetry request: a symmetry map returned a non-finite phase"},
      {"20 x letters on 8 couplings",
       [] {
         const SpinBasis1D basis = SpinBasisBuilder(28, 1).up(1).build();
         std::vector<Coupling> couplings;
         for (std::uint64_t c = 0; c < 8; ++c) {
           std::vector<std::uint64_t> sites(20);
           std::iota(sites.begin(), sites.end(), c);
           couplings.push_back({sites, 1.0});
         }
         const std::vector<OperatorSpec> terms{term(std::string(20, 'x'), couplings)};
         EXPECT_FALSE(operator_sum_preserves_particle_sector(basis, std::span<const OperatorSpec>(terms)));
       },
       std::nullopt, ""},
      {"x^20 + y^20 on 8 site tuples, each coupled twice",
       [] {
         // Part m of y^20 has the factor (-1)^(number of '-'), so exactly the
         // parts with an even number of '-' survive, with sum 2 + 2.
         std::vector<Coupling> couplings;
         for (std::uint64_t c = 0; c < 16; ++c) {
           std::vector<std::uint64_t> sites(20);
           std::iota(sites.begin(), sites.end(), c / 2);
           couplings.push_back({sites, 1.0});
         }
         const std::vector<OperatorSpec> terms{term(std::string(20, 'x'), couplings),
                                               term(std::string(20, 'y'), couplings)};
         std::uint64_t asked = 0;
         bool even = true;
         // The parts come tuple by tuple.
         std::vector<std::uint64_t> tuples;
         EXPECT_TRUE(all_sector_parts_pass(
             std::span<const OperatorSpec>(terms), [&](std::string_view text, Sites sites) {
               ++asked;
               even = even && std::count(text.begin(), text.end(), '-') % 2 == 0;
               if (tuples.empty() || tuples.back() != sites.front()) tuples.push_back(sites.front());
               return true;
             }));
         EXPECT_EQ(asked, 8u << 19);
         EXPECT_TRUE(even);
         EXPECT_EQ(tuples, (std::vector<std::uint64_t>{0, 1, 2, 3, 4, 5, 6, 7}));
       },
       std::nullopt, ""},
      {"trace of an empty 2^40 x 2^40 operator",
       [] {
         const std::uint64_t n = std::uint64_t{1} << 40;
         const Operator op = Operator::from_triplets(n, n, {{n - 1, n - 1, Complex(2.0, -1.0)}, {0, 5, 3.0}},
                                                     MatrixFormat::MatrixFree);
         EXPECT_EQ(op.trace(), Complex(2.0, -1.0));
         EXPECT_EQ(Operator::from_triplets(n, n, {}, MatrixFormat::MatrixFree).trace(), Complex(0.0, 0.0));
       },
       std::nullopt, ""},
      {"diagonal of a 2^62 x 2^62 operator",
       [] {
         const std::uint64_t n = std::uint64_t{1} << 62;
         Operator::from_triplets(n, n, {}, MatrixFormat::MatrixFree).diagonal();
       },
       ErrorKind::DimensionMismatch,
       "dimension mismatch: operator diagonal of 4611686018427387904 entries is too large to hold"},
  };
  for (const HostileCase& c : cases) {
    SCOPED_TRACE(c.name);
    applications = 0;
    // A walk of what a case declares (2^40 entries, a period of 5e9) meets
    // the hang guard; holding it, the bound on the peak resident size.
    const std::uint64_t grown = peak_growth_kib([&] {
      if (c.kind) {
        expect_error(c.run, *c.kind, c.message);
      } else {
        c.run();
      }
    });
    if (!kSanitized) {
      EXPECT_LT(grown, kHostileGrowthKib);
    }
    EXPECT_LE(applications.load(), c.most_applications);
  }
}

constexpr std::uint64_t kChildAddressBytes = 6'000'000'000ull;

// Runs `build` in a child limited to 6 GB of address space, where it must end
// in UnsupportedBackend with the too-large text; `then` checks more in the
// child afterwards.
void expect_refused_under_address_limit(
    const std::function<void()>& build, const std::function<void()>& then = [] {}) {
  const ChildEnd end = run_in_child(
      [&] {
        try {
          build();
          ADD_FAILURE() << "expected a refusal";
        } catch (const TalvoError& e) {
          EXPECT_EQ(e.kind(), ErrorKind::UnsupportedBackend) << e.what();
          EXPECT_NE(std::string(e.what()).find("too large to hold"), std::string::npos) << e.what();
        }
        then();
      },
      kChildAddressBytes);
  EXPECT_EQ(end.code, 0) << end.how;
}

TEST(HostileInput, MemoryLimitsOfTheProcessAreHonoured) {
  if (kSanitized) GTEST_SKIP() << "an address-space limit cannot be set under the sanitizer";
  expect_refused_under_address_limit([] { SpinBasisBuilder(33, 1).magnetization(16).build(); });
  expect_refused_under_address_limit([] { BosonBasisBuilder(33, 2).particles(16).build(); });
  // Parts of 300 texts of 20 x letters among 40 letters on one site tuple
  // may cancel across texts; sorting their 3e8 bit strings does not fit.
  expect_refused_under_address_limit([] {
    std::vector<std::uint64_t> sites(40);
    std::iota(sites.begin(), sites.end(), 0);
    std::vector<OperatorSpec> terms;
    for (std::uint64_t t = 0; t < 300; ++t) {
      std::string text(40, '+');
      for (std::uint64_t j = 0; j < 20; ++j) text[(t + 2 * j) % 40] = 'x';
      terms.push_back(term(text, {{sites, 1.0}}));
    }
    all_sector_parts_pass(std::span<const OperatorSpec>(terms), [](std::string_view, Sites) { return true; });
  });
  // A valid host symmetry of period 2^32: its cycle outgrows what can be
  // held. The walk along it stops once the states walked could not be held
  // (each costs 4 words and 64 bytes to trace; the check comes every 2^16
  // steps), far short of the 2^32 steps of the whole cycle.
  std::uint64_t steps = 0;  // counted in the child
  expect_refused_under_address_limit(
      [&] {
        auto step = ClosureSymmetryMap::make(std::uint64_t{1} << 32, [&](PackedState s) {
          ++steps;
          return std::pair{static_cast<PackedState>((static_cast<std::uint64_t>(s) + 1) & 0xFFFFFFFFu),
                           Complex(1.0, 0.0)};
        });
        SymmetryReducer<PackedState>().with_map(step, 0).trace(0);
      },
      [&] { EXPECT_LE(steps, kChildAddressBytes / (4 * sizeof(PackedState) + 64) + (1u << 16)); });
}

TEST(HostileInput, NanModulusEntriesAreDropped) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    Complex value;
    bool kept;  // hypot(re, im) > 2^-52
  };
  const Case cases[] = {{{nan, 1.0}, false}, {{1.0, nan}, false},    {{nan, 0.0}, false}, {{nan, inf}, true},
                        {{inf, 0.0}, true},  {{0.0, 1e-300}, false}, {{1.0, 0.0}, true}};
  for (const Case& c : cases) {
    EXPECT_EQ(entry_is_kept(c.value), c.kept) << c.value;
    // Dense and dia storage hold the value as given; nnz and the triplets
    // count it only when it is kept.
    const Operator dense = Operator::from_dense(2, 2, {c.value, 0.0, 0.0, 1.0});
    EXPECT_EQ(dense.nnz(), c.kept ? 2u : 1u) << c.value;
    EXPECT_EQ(dense.triplets().size(), c.kept ? 2u : 1u) << c.value;
    Dia dia;
    dia.offsets = {0};
    dia.data = std::vector<Complex>{c.value, 1.0};
    const Operator diagonal = Operator::from_storage(2, 2, dia);
    EXPECT_EQ(diagonal.nnz(), c.kept ? 2u : 1u) << c.value;
    // Conversion drops the entry, or refuses it as a non-finite entry.
    if (!c.kept || finite(c.value)) {
      EXPECT_EQ(diagonal.converted(MatrixFormat::Csr).nnz(), c.kept ? 2u : 1u) << c.value;
    }
  }
}

TEST(HostileInput, AdjointKeepsTheSignsOfConjugateTransposeConjugate) {
  // The default adjoint of a linear map: conj(A^T conj(x)).
  const std::vector<Triplet> entries = {{0, 0, Complex(2.0, 0.0)},
                                        {0, 1, Complex(1.0, 0.0)},
                                        {1, 0, Complex(0.0, -3.0)},
                                        {1, 1, Complex(-1.0, 0.0)}};
  const std::vector<std::vector<Complex>> inputs = {{Complex(1.0, 0.0), Complex(0.0, 0.0)},
                                                    {Complex(1.0, 0.0), Complex(-2.0, 0.0)},
                                                    {Complex(0.0, 1.0), Complex(0.0, -0.0)},
                                                    {Complex(-0.0, 0.0), Complex(1.0, 1.0)}};
  for (MatrixFormat format : {MatrixFormat::Dense, MatrixFormat::Csc, MatrixFormat::Csr, MatrixFormat::Dia,
                              MatrixFormat::MatrixFree}) {
    const Operator op = Operator::from_triplets(2, 2, entries, format);
    for (const auto& x : inputs) {
      std::vector<Complex> conjugated(2), transposed(2), expected(2), got(2);
      for (int i = 0; i < 2; ++i) conjugated[i] = std::conj(x[i]);
      op.apply_transpose(conjugated, transposed);
      for (int i = 0; i < 2; ++i) expected[i] = Complex(transposed[i].real(), -transposed[i].imag());
      op.apply_adjoint(x, got);
      for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(got[i], expected[i]);
        EXPECT_EQ(std::signbit(got[i].real()), std::signbit(expected[i].real()));
        EXPECT_EQ(std::signbit(got[i].imag()), std::signbit(expected[i].imag())) << static_cast<int>(format);
      }
    }
  }
  // A real matrix on a real vector: every imaginary part is -0.
  const Operator real = Operator::from_triplets(2, 2, {{0, 0, 1.0}, {1, 0, 2.0}}, MatrixFormat::Csr);
  std::vector<Complex> y(2);
  real.apply_adjoint(std::vector<Complex>{1.0, 1.0}, y);
  EXPECT_TRUE(std::signbit(y[0].imag()));
  EXPECT_TRUE(std::signbit(y[1].imag()));
}

TEST(HostileInput, ValueDescriptionsEscapeNonPrintables) {
  EXPECT_EQ(json::testing::read_error<json::testing::Needs>(R"({"name":"a","count":"\u0085\u0007"})"),
            "invalid type: string \"\\u{85}\\u{7}\", expected u32 at line 1 column 34");
}

TEST(HostInputConcurrent, UserBasisBuildCallsTheHostOnTheCallingThreadOnly) {
  // Large enough for a parallel build of a built-in basis.
  constexpr std::uint64_t kStates = 20000;
  std::mutex mutex;
  std::set<std::thread::id> threads;
  std::uint64_t calls = 0;
  std::vector<PackedState> states(kStates);
  std::iota(states.begin(), states.end(), PackedState{0});
  const UserBasis basis =
      UserBasisBuilder(15)
          .states(states)
          .with_operator(U'n', UserOperator([&](PackedState s, std::uint64_t, UserEmit emit) {
                           {
                             std::lock_guard lock(mutex);
                             threads.insert(std::this_thread::get_id());
                             ++calls;
                           }
                           emit(s, Complex(static_cast<double>(s & 7), 0.0));
                         }))
          .build();
  const Operator op = OperatorBuilder<UserBasis>(basis, basis)
                          .terms({term("n", {{{0}, 1.0}})})
                          .particle_conservation(false)
                          .build(MatrixFormat::Csr);
  EXPECT_EQ(calls, kStates);
  EXPECT_EQ(threads, std::set<std::thread::id>{std::this_thread::get_id()});
  EXPECT_EQ(op.trace(), Complex(3.5 * kStates, 0.0));  // s mod 8 averages 3.5
}

}  // namespace
}  // namespace talvo::testing
