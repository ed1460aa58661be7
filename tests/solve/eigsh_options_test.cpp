/*
 * Checks which options and start vectors a partial eigen-solve refuses, and the exact text of each
 * refusal. The expected texts are put together from the string constants: a fixed rule, then the
 * numbers of the case. outcome() turns validate() into a string that is empty for a pass, so one
 * table holds accepted and refused options alike. The option rows start from base() and are judged
 * against an operator dimension of 10; the start vectors are judged against length 3 by a separate
 * function.
 */
#include "solve/eigsh_options.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "error/talvo_error.hpp"

namespace talvo {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

const std::string kPairs = "eigenpairs must be positive and smaller than the operator dimension";
// What follows it at n = 10: the numbers, then the counts that fit.
const std::string kDense =
    "a dense solve (`eigh` for `talvo_run_json` and `eigsh`, `eigh_model` for `eigsh_model`, "
    "`eigh_operator_expression` for `eigsh_operator_expression`)";
// Must stand below kPairs and kDense: string constants of one file are initialised in the order
// they are written.
const std::string kPairs10 = kPairs + "; eigenpairs is 10 and the operator dimension 10: ask for 1 to 9, or for all "
                                      "10 by " + kDense;
const std::string kPairs0 = kPairs + "; eigenpairs is 0 and the operator dimension 10: ask for 1 to 9";
// One text covers two fields, so a case that expects it does not show which of them was refused.
const std::string kTolerance = "tolerance and max_iterations must be positive";
const std::string kKrylov = "krylov_dimension must exceed eigenpairs and not exceed dimension";
const std::string kShift = "shift must be finite";

// Leaves krylov_dimension and target at their defaults, so rows that do not set them test those
// defaults too.
EigshOptions base(std::uint64_t k) {
  EigshOptions options;
  options.eigenpairs = k;
  options.tolerance = 1e-10;
  options.max_iterations = 1000;
  return options;
}

// The message of validate(), or "" when it passes.
std::string outcome(const EigshOptions& options, std::uint64_t n) {
  try {
    options.validate(n);
    return "";
  } catch (const TalvoError& error) {
    // Checked here so that each refused row also pins the kind and the prefix; the tables then
    // need only the bare text.
    EXPECT_EQ(error.kind(), ErrorKind::InvalidOptions);
    EXPECT_EQ(error.message(), "invalid options: " + error.text());
    return error.text();
  }
}

TEST(EigshOptions, Validate) {
  struct Case {
    const char* name;
    EigshOptions options;
    std::string expected;
  };
  // Edits its own copy and returns it, so a row can change fields inside the initialiser.
  auto with = [](EigshOptions o, auto edit) {
    edit(o);
    return o;
  };
  // At dimension 10 the Krylov dimension m must satisfy k < m <= 10: m = 10 with k = 3 and m = 9
  // with k = 8 pass, while m = 8 with k = 8 and m = 11 fail. NaN compares false with everything,
  // so a test for tolerance <= 0 alone would let that row through. The row "order" has a bad count
  // and a bad tolerance and expects the text of the count.
  const Case cases[] = {
      {"k=9", base(9), ""},
      {"k=10", base(10), kPairs10},
      {"k=11", base(11), kPairs + "; eigenpairs is 11 and the operator dimension 10: ask for 1 to 9, or for all "
                                  "10 by " + kDense},
      {"k=0", base(0), kPairs0},
      {"m=10", with(base(3), [](auto& o) { o.krylov_dimension = 10; }), ""},
      {"m=9,k=8", with(base(8), [](auto& o) { o.krylov_dimension = 9; }), ""},
      {"m=k", with(base(8), [](auto& o) { o.krylov_dimension = 8; }),
       kKrylov + "; krylov_dimension is 8, eigenpairs 8"},
      {"m=11", with(base(3), [](auto& o) { o.krylov_dimension = 11; }),
       kKrylov + "; krylov_dimension is 11, eigenpairs 3, the operator dimension 10"},
      {"tol 0", with(base(3), [](auto& o) { o.tolerance = 0.0; }), kTolerance},
      {"tol -0", with(base(3), [](auto& o) { o.tolerance = -0.0; }), kTolerance},
      {"tol neg", with(base(3), [](auto& o) { o.tolerance = -1e-10; }), kTolerance},
      {"tol nan", with(base(3), [](auto& o) { o.tolerance = kNaN; }), kTolerance},
      {"tol inf", with(base(3), [](auto& o) { o.tolerance = kInf; }), kTolerance},
      {"tol subnormal",
       with(base(3), [](auto& o) { o.tolerance = std::numeric_limits<double>::denorm_min(); }), ""},
      {"iterations 0", with(base(3), [](auto& o) { o.max_iterations = 0; }), kTolerance},
      {"order", with(base(0), [](auto& o) { o.tolerance = 0.0; }), kPairs0},
      {"order 2",
       with(base(3),
            [](auto& o) {
              // Both fields are bad, since 2 does not exceed the 3 eigenpairs. The tolerance text
              // is expected, so that check has to come before the Krylov one.
              o.tolerance = 0.0;
              o.krylov_dimension = 2;
            }),
       kTolerance},
      {"shift nan", with(base(3), [](auto& o) { o.target = eigsh_target::Shift{kNaN}; }), kShift},
      {"shift +inf", with(base(3), [](auto& o) { o.target = eigsh_target::Shift{kInf}; }), kShift},
      {"shift -inf", with(base(3), [](auto& o) { o.target = eigsh_target::Shift{-kInf}; }), kShift},
      {"shift -1e308", with(base(3), [](auto& o) { o.target = eigsh_target::Shift{-1e308}; }), ""},
      {"both ends", with(base(3), [](auto& o) { o.target = eigsh_target::BothEnds{}; }), ""},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(c.options, 10), c.expected) << c.name;
}

// An empty sector and a space of one state: no count fits, and the text
// says why.
TEST(EigshOptions, ValidateAgainstTinySpaces) {
  EXPECT_EQ(outcome(base(1), 0), kPairs + "; the operator dimension is 0: the basis sector is empty, no state lies "
                                          "in it");
  EXPECT_EQ(outcome(base(1), 1), kPairs + "; the operator dimension is 1: a partial solve needs two states or "
                                          "more; " + kDense + " answers the one pair");
  // The smallest space with a valid count: 1 eigenpair is below dimension 2.
  EXPECT_EQ(outcome(base(1), 2), "");
}

TEST(EigshOptions, ValidateInitial) {
  const std::string length =
      "dimension mismatch: eigsh initial vector does not match the operator: needs length 3, got ";
  const std::string finite = "invalid options: eigsh initial vector must contain only finite values";
  const std::string norm = "invalid options: eigsh initial vector must have nonzero finite norm";
  const double tiny = 0x1p-52;
  struct Case {
    std::vector<Complex> v;
    std::string expected;
  };
  // The square of 1e200 overflows and that of 2^-1074 underflows to zero, yet both rows must pass,
  // so an unscaled sum of squares cannot decide whether the norm is finite and nonzero.
  const Case cases[] = {
      {{1.0, 0.0}, length + "2"},
      {{kNaN, 0.0, 1.0, 0.0}, length + "4"},  // length is checked first
      {{1.0, Complex(0.0, kNaN), 0.0}, finite},
      {{kInf, 0.0, 0.0}, finite},
      {{0.0, 0.0, 0.0}, norm},
      {{Complex(0.0, -0.0), -0.0, 0.0}, norm},
      // Any finite nonzero norm: the solvers scale the vector first.
      {{1e200, 1e200, 0.0}, ""},
      {{tiny, 0.0, 0.0}, ""},
      {{0.0, 0x1p-1074, 0.0}, ""},
      {{std::numeric_limits<double>::max(), -std::numeric_limits<double>::max(), 0.0}, ""},
      {{Complex(0.0, 1.0), 2.0, 3.0}, ""},
  };
  for (const auto& c : cases) {
    // Stays empty when nothing is thrown, which is what the accepted rows expect. The full message
    // is compared because the prefix differs between a wrong length and bad values.
    std::string got;
    try {
      solve::validate_eigsh_initial(c.v, 3);
    } catch (const TalvoError& error) {
      got = error.message();
    }
    EXPECT_EQ(got, c.expected);
  }
}

}  // namespace
}  // namespace talvo
