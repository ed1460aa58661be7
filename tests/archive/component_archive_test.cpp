/*
 * Tests the trip of a packed operator model into an archive of its named components and back. Data
 * goes from a model through component_archive, optionally save_zip and load_zip, into
 * from_component_archive, and the second model is compared with the first by names, formats,
 * defaults, matrices and eigenvalues. Two properties shape the tests: the archive cannot carry a
 * nonzero fixed part, so such models are refused, and components come back sorted by name, so
 * positions can change. The refused inputs stand in one table that checks the kind and full text
 * of each error.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <unordered_map>
#include <vector>

#include "archive/operator_archive.hpp"
#include "basis/spin_basis.hpp"
#include "interop/packed_operator_model.hpp"
#include "operator/operator_builder.hpp"
#include "test_support.hpp"
#include "zip_fixture.hpp"

namespace talvo {
namespace {

using talvo::testing::expect_error;
using talvo::testing::TempDir;
using Formats = std::unordered_map<std::string, MatrixFormat>;

// The Heisenberg ring S.S of 4 sites at up count 2 (dimension 6): the zz part
// and the flip-flop part as components of default 1 over a zero fixed part.
PackedOperatorModel heisenberg_ring(MatrixFormat format) {
  const std::uint64_t sites = 4;
  const SpinBasis1D basis = SpinBasisBuilder(sites, 1).up(2).build();
  // The modulo closes the ring: for 4 sites the pairs are (0,1), (1,2), (2,3) and (3,0), all with
  // weight c.
  auto bonds = [&](double c) {
    std::vector<Coupling> out;
    for (std::uint64_t i = 0; i < sites; ++i) out.push_back(Coupling{{i, (i + 1) % sites}, c});
    return out;
  };
  // Builds one component from its terms; the 6 basis states on both sides make it a 6 x 6 matrix.
  auto build = [&](std::vector<OperatorSpec> terms) {
    return OperatorBuilder<SpinBasis1D>(basis, basis).terms(std::move(terms)).build(format);
  };
  // S.S = SzSz + (S+S- + S-S+)/2 explains the weights 1 and 0.5. The components are given out of
  // name order on purpose of the checks below: zz is at position 0 here and at 1 after loading.
  return PackedOperatorModel::parameterized(
      {{"zz", build({OperatorSpec::from_product(OpProduct::from_text("zz"), bonds(1.0))}), Complex(1, 0)},
       {"flip_flop",
        build({OperatorSpec::from_product(OpProduct::from_text("+-"), bonds(0.5)),
               OperatorSpec::from_product(OpProduct::from_text("-+"), bonds(0.5))}),
        Complex(1, 0)}},
      format);
}

// The size of the matrix is the length of d, and a zero in d is still handed over as a triplet.
Operator diagonal(std::vector<Complex> d, MatrixFormat format) {
  std::vector<Triplet> t;
  for (std::uint64_t i = 0; i < d.size(); ++i) t.push_back(Triplet{i, i, d[i]});
  return Operator::from_triplets(d.size(), d.size(), std::move(t), format);
}

// Keeps the model's own order, which is also the order in which apply_coefficients assigns its
// values.
std::vector<std::string> names_of(const PackedOperatorModel& model) {
  std::vector<std::string> names;
  for (const QuantumComponent& c : model.components()->components()) names.push_back(c.name);
  return names;
}

// Saved to a file, read back and rebuilt with a csc fixed part; every
// component keeps its name, format, default and matrix exactly, and the
// loaded ring has the ground energies of the 4-site ring: -2 for S.S and
// -1 for its Ising part alone.
TEST(ComponentArchive, RoundTripThroughTheFileInEveryFormat) {
  TempDir dir;
  for (const MatrixFormat format : kAllMatrixFormats) {
    // Names the format of the round in a failure message, since all rounds share the same checks.
    SCOPED_TRACE(static_cast<int>(format));
    const PackedOperatorModel model = heisenberg_ring(format);
    archive::save_zip(model.component_archive({}), dir.file("ring.zip"));
    // Csc differs from the component format in all rounds but its own, which shows that the
    // argument sets the format of the fixed part and leaves the components alone.
    const PackedOperatorModel back = PackedOperatorModel::from_component_archive(
        archive::load_zip(dir.file("ring.zip")), MatrixFormat::Csc);

    EXPECT_EQ(names_of(back), (std::vector<std::string>{"flip_flop", "zz"}));
    EXPECT_EQ(back.fixed().format(), MatrixFormat::Csc);
    EXPECT_EQ(back.shape(), (Shape{6, 6}));
    // The zero fixed part is not in the file; loading supplies an empty one of the components'
    // shape.
    EXPECT_TRUE(back.fixed().triplets().empty());
    for (const QuantumComponent& c : back.components()->components()) {
      EXPECT_EQ(c.op.format(), format);
      EXPECT_EQ(c.default_coefficient, Complex(1, 0));
      // The lookup goes by name because the same position holds different components in the two
      // models.
      EXPECT_EQ(c.op.to_dense(), model.component_operator(c.name, MatrixFormat::Dense).to_dense()) << c.name;
    }
    // Exact equality can be asked for although the components are summed in another order: zz is
    // diagonal and flip_flop has no diagonal, so no matrix element adds values from both.
    EXPECT_EQ(back.materialize({}, MatrixFormat::Dense).to_dense(),
              model.materialize({}, MatrixFormat::Dense).to_dense());
    EXPECT_NEAR(back.eigh({}, false).eigenvalues.front(), -2.0, 1e-12);
    // Only flip_flop is overridden, so zz keeps its default 1. The lowest states alternate up and
    // down, and each of the 4 bonds then gives -1/4, in sum -1.
    EXPECT_NEAR(back.eigh({{"flip_flop", 0.0}}, false).eigenvalues.front(), -1.0, 1e-12);
  }
}

// A component absent from the map, or listed with the format it already has, keeps its storage;
// another format converts it without changing its matrix.
TEST(ComponentArchive, FormatsMapCopiesOrConverts) {
  const PackedOperatorModel model = heisenberg_ring(MatrixFormat::Csr);
  const OperatorArchive same = model.component_archive({{"zz", MatrixFormat::Csr}});
  const OperatorArchive other = model.component_archive({{"zz", MatrixFormat::Dia}});
  // The model keeps the order of construction, so position 0 is zz and position 1 is flip_flop.
  // The archives are searched by name instead.
  const Operator& zz = model.components()->components()[0].op;
  for (const OperatorArchive* a : {&same, &other}) {
    EXPECT_EQ(a->entries().at("flip_flop").op.storage(), model.components()->components()[1].op.storage());
    EXPECT_TRUE(a->metadata().empty());
  }
  EXPECT_EQ(same.entries().at("zz").op.storage(), zz.storage());
  EXPECT_EQ(other.entries().at("zz").op.format(), MatrixFormat::Dia);
  EXPECT_EQ(other.entries().at("zz").op.to_dense(), zz.to_dense());

  // The file states the new format, and it is what loading rebuilds.
  TempDir dir;
  archive::save_zip(other, dir.file("a.zip"));
  EXPECT_EQ(archive::load_zip(dir.file("a.zip")).entries().at("zz").op.format(), MatrixFormat::Dia);
}

// Components named b, a come back as a, b: coefficients given by position
// then fall on other components.
TEST(ComponentArchive, ArchivedComponentsComeBackInNameOrder) {
  // Here b comes first and a second. The two diagonals touch different rows, so each output
  // element shows which coefficient its component got.
  const PackedOperatorModel model =
      PackedOperatorModel::parameterized({{"b", diagonal({1, 0}, MatrixFormat::Csr), Complex(2, 0)},
                                          {"a", diagonal({0, 1}, MatrixFormat::Csr), std::nullopt}},
                                         MatrixFormat::Csr);
  const PackedOperatorModel back =
      PackedOperatorModel::from_component_archive(model.component_archive({}), MatrixFormat::Csc);
  EXPECT_EQ(names_of(back), (std::vector<std::string>{"a", "b"}));
  // The default moves with its component: b had 2 at position 0 and has it at position 1 after
  // loading.
  EXPECT_EQ(back.components()->components()[1].default_coefficient, Complex(2, 0));
  const std::vector<Complex> x{1, 1};
  const std::vector<Complex> c{10, 1};
  std::vector<Complex> before(2);
  std::vector<Complex> after(2);
  // In the model, 10 goes to b = diag(1, 0) and 1 to a = diag(0, 1), giving (10, 1). After
  // loading, 10 goes to a and 1 to b, giving (1, 10).
  model.apply_coefficients(c, x, before);
  back.apply_coefficients(c, x, after);
  EXPECT_EQ(before, (std::vector<Complex>{10, 1}));
  EXPECT_EQ(after, (std::vector<Complex>{1, 10}));
  // Defaults resolve as for any model: a has none.
  expect_error([&] { back.materialize({}, MatrixFormat::Dense); }, ErrorKind::InvalidOptions);
  // With a set to 3 and b at its default 2, the sum is diag(2, 3).
  EXPECT_EQ(back.materialize({{"a", 3.0}}, MatrixFormat::Dense).to_dense(),
            (std::vector<Complex>{2, 0, 0, 3}));
}

TEST(ComponentArchive, EdgeCases) {
  // Two cases share this message: a nonzero fixed part is reported first, even if the model has no
  // components either.
  const std::string fixed_part =
      "invalid options: the named-component archive cannot omit a nonzero fixed operator; to save it, make the "
      "fixed part a component: build the model again with \"terms\": [] (create_model) or no `static_operator` "
      "(create_operator_model) and one more component with the fixed part and the default coefficient 1, e.g. "
      "{\"name\": \"H0\", \"terms\": [...], \"default\": [1, 0]}";
  const Operator one = diagonal({1, 1}, MatrixFormat::Csr);
  // The one nonzero value, 1e-17, lies below 2^-52 (about 2.2e-16), so this operator counts as
  // zero even though it is stored.
  const Operator zero_dense = Operator::from_dense(2, 2, {0, 1e-17, 0, 0});
  struct Case {
    const char* what;
    std::function<void()> run;
    ErrorKind kind;
    std::string message;
  };
  const Case cases[] = {
      {"nonzero fixed part",
       [&] {
         PackedOperatorModel::with_components(one, {{"a", one, {}}}).component_archive({});
       },
       ErrorKind::InvalidOptions,
       fixed_part},
      {"nonzero fixed part without components", [&] { PackedOperatorModel::make(one).component_archive({}); },
       ErrorKind::InvalidOptions,
       fixed_part},
      {"no components", [&] { PackedOperatorModel::make(zero_dense).component_archive({}); },
       ErrorKind::InvalidOptions,
       "invalid options: an operator archive requires at least one named component"},
      {"unknown keys name the smallest",
       [&] {
         // Three of the four keys are unknown. An unordered_map has no fixed order, so naming the
         // smallest, "b\t", keeps the message the same on each run; the tab is shown escaped.
         PackedOperatorModel::parameterized({{"a", one, {}}}, MatrixFormat::Csr)
             .component_archive({{"x", MatrixFormat::Csr},
                                 {"a", MatrixFormat::Dense},
                                 {"b\t", MatrixFormat::Dia},
                                 {"y", MatrixFormat::Csc}});
       },
       ErrorKind::InvalidOptions,
       "invalid options: unknown operator component format \"b\\t\": `formats` names the component \"b\\t\", "
       "which the model does not have; its components are [\"a\"]"},
      {"name the archive refuses",
       [&] {
         PackedOperatorModel::parameterized({{"a b", one, {}}}, MatrixFormat::Csr).component_archive({});
       },
       ErrorKind::ArchiveError,
       "archive error: archive entry names may contain only ASCII letters, digits, `_`, `-`, and `.`; the "
       "entry \"a b\" does not"},
      {"empty archive",
       [] { PackedOperatorModel::from_component_archive(OperatorArchive{}, MatrixFormat::Csc); },
       ErrorKind::InvalidOptions,
       "invalid options: an operator archive requires at least one named component: its manifest "
       "(\"manifest.tsv\") lists no entry"},
      {"an infinite default names its entry",
       [&] {
         OperatorArchive a;
         a.insert("a", one, Complex(1.0, 0.0));
         // The real part is finite and the infinity sits in the imaginary part, so both parts must
         // be checked. Entry a is valid, and the message has to name b.
         a.insert("b", one, Complex(2.0, std::numeric_limits<double>::infinity()));
         PackedOperatorModel::from_component_archive(std::move(a), MatrixFormat::Csc);
       },
       ErrorKind::InvalidOptions, "invalid options: component defaults must be finite: archive entry \"b\" has the default 2+infi"},
      {"a NaN default names its entry",
       [&] {
         OperatorArchive a;
         a.insert("a", one, Complex(std::numeric_limits<double>::quiet_NaN(), 0.0));
         PackedOperatorModel::from_component_archive(std::move(a), MatrixFormat::Csc);
       },
       ErrorKind::InvalidOptions, "invalid options: component defaults must be finite: archive entry \"a\" has the default NaN+0i"},
      {"unequal shapes",
       [&] {
         OperatorArchive a;
         a.insert("a", one, std::nullopt);
         a.insert("b", diagonal({1}, MatrixFormat::Csr), std::nullopt);
         PackedOperatorModel::from_component_archive(std::move(a), MatrixFormat::Csc);
       },
       ErrorKind::DimensionMismatch,
       "dimension mismatch: all parameterized components must have equal shapes"},
      {"a non-square component",
       [] {
         OperatorArchive a;
         // The shape is 1 x 2^62 with no entries. Csr storage grows with rows and entries, not
         // columns, so the operator is cheap to hold, but a loader that allocated by column before
         // checking for a square shape would fail here.
         a.insert("wide", Operator::from_triplets(1, std::uint64_t{1} << 62, {}, MatrixFormat::Csr),
                  std::nullopt);
         PackedOperatorModel::from_component_archive(std::move(a), MatrixFormat::Csc);
       },
       ErrorKind::DimensionMismatch,
       "dimension mismatch: a persistent operator model must be square: archive entry \"wide\" is 1 x "
       "4611686018427387904"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    expect_error(c.run, c.kind, c.message);
  }

  // A fixed part that is stored but holds nothing above 2^-52 is archived.
  const OperatorArchive archived =
      PackedOperatorModel::with_components(zero_dense, {{"a", one, Complex(0.5, 0)}}).component_archive({});
  // Stops the test on a wrong count, before at("a") could throw on a missing entry.
  ASSERT_EQ(archived.entries().size(), 1u);
  EXPECT_EQ(archived.entries().at("a").default_coefficient, Complex(0.5, 0));
}

}  // namespace
}  // namespace talvo
