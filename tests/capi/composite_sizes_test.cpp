// Hostile basis sizes answered or refused without listing or walking their
// states (nothing of their size is held; a walk of 2^40 states or more
// would meet the hang guard), and cross-basis terms between tensors whose
// factors change sector; run in-process so that the sanitizer builds check
// them.

#include <gtest/gtest.h>

#include <complex>
#include <string>
#include <utility>
#include <vector>

#include "capi/command_test_support.hpp"
#include "cost_guards.hpp"
#include "test_support.hpp"

namespace talvo::capi {
namespace {

using talvo::testing::expect_error;
using talvo::testing::kSanitized;
using talvo::testing::peak_growth_kib;
using testing::run_as;

std::string describe(const std::string& basis) {
  return R"({"operation":"describe_basis","basis":)" + basis + "}";
}

std::string spins(int sites) { return R"({"kind":"spin","sites":)" + std::to_string(sites) + "}"; }

TEST(CompositeSizes, HostileBasesAnswerWithoutTheirStates) {
  std::string tensor = R"({"kind":"tensor","factors":[)";
  for (int k = 0; k < 40; ++k) tensor += (k ? "," : "") + spins(1);
  tensor += "]}";
  std::string nest = spins(1);
  for (int k = 0; k < 24; ++k) nest = R"({"kind":"photon","photon_cutoff":1,"matter":)" + nest + "}";
  struct Case {
    std::string basis;
    ErrorKind kind;
    const char* message;  // null: answered
  };
  const Case cases[] = {
      {tensor, ErrorKind::UnsupportedBackend,
       "unsupported backend: a basis of 1099511627776 states is too large to hold"},
      {R"({"kind":"spin","sites":4096,"up":2})", ErrorKind::UnsupportedBackend,
       "unsupported backend: a basis of 8386560 states is too large to hold"},
      {nest, ErrorKind::InvalidOptions, nullptr},
      {R"({"kind":"boson","sites":1,"states_per_site":18446744073709551615,"particles":18446744073709551614})",
       ErrorKind::InvalidOptions, nullptr},
      {R"({"kind":"boson","sites":3,"states_per_site":1099511627776,"particles":3298534883324})",
       ErrorKind::InvalidOptions, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.basis.substr(0, 80));
    const std::uint64_t grown = peak_growth_kib([&] {
      if (c.message != nullptr) {
        expect_error([&] { run_as<BasisResult>(describe(c.basis)); }, c.kind, c.message);
      } else if (c.basis.find("photon") != std::string::npos) {
        expect_error([&] { run_as<BasisResult>(describe(c.basis)); }, c.kind);
      } else {
        const BasisResult listed = run_as<BasisResult>(describe(c.basis));
        // One state per way to leave one boson out of the fullest sites.
        EXPECT_EQ(listed.dimension, c.basis.find("\"sites\":1") != std::string::npos ? 1u : 3u);
      }
    });
    if (!kSanitized) {
      EXPECT_LT(grown, std::uint64_t{64} << 10);
    }
  }
}

// A fixed total over a chain of every state is sized and listed by its
// sector, never by the chain (2^40 matter states would meet the hang guard).
TEST(CompositeSizes, PhotonTotalsOverWholeChainsAnswerTheirSector) {
  struct Case {
    const char* basis;
    std::uint64_t dimension;  // counted in Python
  };
  const Case cases[] = {
      {R"({"kind":"photon","matter":{"kind":"spin","sites":40},"photon_cutoff":2,"total_excitations":2})",
       821},
      {R"({"kind":"photon","matter":{"kind":"boson","sites":20,"states_per_site":4},"photon_cutoff":1,
          "total_excitations":3})",
       1750},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.basis);
    const std::uint64_t grown =
        peak_growth_kib([&] { EXPECT_EQ(run_as<BasisResult>(describe(c.basis)).dimension, c.dimension); });
    if (!kSanitized) {
      EXPECT_LT(grown, std::uint64_t{64} << 10);
    }
  }
}

// Products of 2^64 states or more are refused as unindexable with their
// exact size, as a chain of that size is, before any byte figure.
TEST(CompositeSizes, SpacesPastSixtyFourBitsCannotBeIndexed) {
  const std::string tail =
      " states cannot be indexed: states are numbered by unsigned 64-bit integers, at most "
      "18446744073709551615 of them; a particle sector or symmetries make the space smaller";
  const std::pair<std::string, std::string> cases[] = {
      {R"({"kind":"photon","matter":{"kind":"spin","sites":63},"photon_cutoff":1})", "18446744073709551616"},
      {R"({"kind":"tensor","factors":[)" + spins(32) + "," + spins(33) + "]}", "36893488147419103232"},
      {R"({"kind":"photon","matter":{"kind":"spin","sites":2},"photon_cutoff":4611686018427387904})",
       "18446744073709551620"},
      {R"({"kind":"photon","matter":{"kind":"spin","sites":1},"photon_cutoff":18446744073709551615})",
       "36893488147419103232"},
      // The product is named even where a factor alone cannot be indexed;
      // past 128 bits it is said to exceed 2^128 (2^150 here), at 2^128
      // exactly it is named.
      {R"({"kind":"tensor","factors":[)" + spins(64) + "," + spins(2) + "]}", "73786976294838206464"},
      {R"({"kind":"photon","matter":{"kind":"spin","sites":64},"photon_cutoff":3})", "73786976294838206464"},
      {R"({"kind":"tensor","factors":[)" + spins(30) + "," + spins(30) + "," + spins(30) + "," + spins(30) + "," +
           spins(30) + "]}",
       "more than 2^128"},
      {R"({"kind":"tensor","factors":[)" + spins(30) + "," + spins(30) + "," + spins(30) + "," + spins(38) + "]}",
       "340282366920938463463374607431768211456"},
      // Fermion factors and symmetry-reduced ones are counted too (Python's
      // integers and Burnside's count), below what a factor alone can hold.
      {R"({"kind":"tensor","factors":[{"kind":"spinless_fermion","sites":65},)" + spins(1) + "]}",
       "73786976294838206464"},
      {R"({"kind":"tensor","factors":[{"kind":"spinless_fermion","sites":40,"particles":20},)" + spins(30) + "]}",
       "148011583287255367680"},
      {R"({"kind":"tensor","factors":[{"kind":"spin","sites":20,"momentum":0},)" + spins(60) + "]}",
       "60514543933804184076288"},
      {R"({"kind":"photon","matter":{"kind":"spinful_fermion","sites":60,"particles_up":20,"particles_down":20,
          "allowed_local_occupancies":[0,1,2]},"photon_cutoff":1})",
       "1155662428956951647663731800"},
      // So are sectors of a chain past 64 bits, with their exact sizes
      // (binomials and digit-sum counts, as Python's integers give them).
      {R"({"kind":"spin","sites":100,"up":50})", "100891344545564193334812497256"},
      {R"({"kind":"spin","sites":129,"up":20})", "141612055706539016306400"},
      {R"({"kind":"spin","sites":64,"spin_twice":2,"up":64})", "209099036316263774148543463251"},
      {R"({"kind":"spinless_fermion","sites":100,"particles":50})", "100891344545564193334812497256"},
      {R"({"kind":"boson","sites":50,"states_per_site":3,"particles":50})", "49419934162239477797703"},
      {R"({"kind":"spinful_fermion","sites":40,"particles_up":20,"particles_down":20})",
       "19001665507723090592400"},
      // Momentum and parity sectors too, counted by their characters.
      {R"({"kind":"spin","sites":100,"up":50,"momentum":0})", "1008913445455643197454196752"},
      {R"({"kind":"spin","sites":120,"up":60,"parity":1})", "48307454420181661361078860543117040"},
      {R"({"kind":"spinless_fermion","sites":100,"particles":50,"momentum":0})", "1008913445455640669242067976"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first);
    expect_error(
        [&] { run_as<ModelResult>(R"({"operation":"create_model","terms":[],"basis":)" + c.first + "}"); },
        ErrorKind::UnsupportedBackend, "unsupported backend: a basis of " + c.second + tail);
    expect_error([&] { run_as<BasisResult>(describe(c.first)); }, ErrorKind::UnsupportedBackend,
                 "unsupported backend: a basis of " + c.second + tail);
  }
  // Below 2^64 a product is judged by its operator's offsets and one vector,
  // whether or not a factor alone could list its states.
  for (const int first : {20, 39}) {
    SCOPED_TRACE(first);
    try {
      run_as<ModelResult>(R"({"operation":"create_model","terms":[],"basis":{"kind":"tensor","factors":[)" +
                          spins(first) + "," + spins(40 - first) + "]}}");
      ADD_FAILURE() << "a product of 2^40 states was taken";
    } catch (const TalvoError& e) {
      EXPECT_TRUE(e.message().starts_with("dimension mismatch: operator of shape (1099511627776, 1099511627776) "
                                          "is too large to hold: its offsets and one state vector need "
                                          "26388279066648 bytes, more than the "))
          << e.message();
    }
  }
}

TEST(CompositeSizes, EmptyFactorsAndSectorsHaveDimensionZero) {
  const std::string empty = R"({"kind":"spinless_fermion","sites":2,"particles":2,"momentum":0})";
  for (const std::string& basis : {empty, R"({"kind":"tensor","factors":[)" + spins(2) + "," + empty + "]}",
                                   R"({"kind":"photon","photon_cutoff":2,"matter":)" + empty + "}"}) {
    SCOPED_TRACE(basis);
    EXPECT_EQ(run_as<BasisResult>(describe(basis)), BasisResult{});
  }
}

}  // namespace
}  // namespace talvo::capi
