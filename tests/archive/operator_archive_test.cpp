/*
 * Builds small archives in memory, saves them as ZIP files in a temporary directory, and checks
 * both the bytes on disk and what comes back on loading. The ZIP side is read by the independent
 * reader in the fixture, so the expected layout does not rest on the code under test. Two groups
 * of tests share the file: one for the saved file (fixed bytes, lossless round trip, member order)
 * and one for the rules that inserting, parsing and converting enforce, where the exact error
 * texts are part of what is checked.
 */
#include "archive/operator_archive.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <bit>
#include <cmath>
#include <limits>

#include "archive/npy.hpp"
#include "test_support.hpp"
#include "zip_fixture.hpp"

namespace talvo {
namespace {

using talvo::testing::central_directory;
using talvo::testing::expect_error;
using talvo::testing::RawMember;
using talvo::testing::read_file;
using talvo::testing::TempDir;
using talvo::testing::write_file;

// The prefix of each ArchiveError message expected here. Errors of other kinds carry prefixes of
// their own, such as "invalid options: " and "dimension mismatch: ".
const std::string kArchive = "archive error: ";

Operator sigma_x() { return Operator::from_dense(2, 2, {0.0, 1.0, 1.0, 0.0}); }

// A 3 x 4 complex matrix with entries of every kind the formats must keep.
Operator sample(MatrixFormat format) {
  // The real part -0.0 at (1, 0) equals 0.0 under ==, 0.1 has no exact binary form, and the pair
  // of 1e300 and 1e-300 spans a wide range of exponents. A format that loses a sign or a digit
  // shows up in one of these.
  return Operator::from_triplets(3, 4,
                                 {{0, 1, Complex(1.0, -0.5)},
                                  {0, 3, Complex(0.1, 0.0)},
                                  {1, 0, Complex(-0.0, 0.25)},
                                  {2, 2, Complex(-1e300, 1e-300)},
                                  {2, 3, Complex(2.0, 0.0)}},
                                 format);
}

// Compares representations, not values: -0.0 and 0.0 differ here although == calls them equal, and
// a NaN equals itself when its bits match.
bool same_bits(double a, double b) {
  return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b);
}

bool same_bits(Complex a, Complex b) {
  return same_bits(a.real(), b.real()) && same_bits(a.imag(), b.imag());
}

std::vector<std::string> names_of(const std::vector<testing::CentralRecord>& records) {
  std::vector<std::string> names;
  for (const auto& r : records) names.push_back(r.name);
  return names;
}

// Pins the saved form of the smallest archive, so a change of layout, number format or header
// field fails here even if loading still accepts it.
TEST(OperatorArchiveFile, GoldenMembersOfOneDenseEntry) {
  TempDir dir;
  OperatorArchive archive;
  archive.insert("H", sigma_x(), std::nullopt);
  // The same archive goes to two file names. Equal bytes mean that neither the clock nor the
  // output name leaks into the file.
  archive::save_zip(archive, dir.file("a.zip"));
  archive::save_zip(archive, dir.file("b.zip"));
  const std::string bytes = read_file(dir.file("a.zip"));
  EXPECT_EQ(bytes, read_file(dir.file("b.zip")));

  const auto records = central_directory(bytes);
  // Fatal on mismatch, because the loop below indexes golden by record and needs exactly these
  // four.
  ASSERT_EQ(names_of(records), (std::vector<std::string>{"archive_version.npy", "entries/0/matrix.npy",
                                                         "manifest.tsv", "metadata.tsv"}));
  // CRC-32 and uncompressed size of each member, in the order of the names above. The metadata
  // member is empty, and the CRC-32 of no bytes is 0.
  const std::pair<std::uint32_t, std::uint32_t> golden[] = {
      {0x058d7981, 81}, {0x7e2db055, 144}, {0x08980d89, 58}, {0, 0}};
  for (std::size_t k = 0; k < records.size(); ++k) {
    SCOPED_TRACE(records[k].name);
    EXPECT_EQ(records[k].crc, golden[k].first);
    EXPECT_EQ(records[k].size, golden[k].second);
    // Method 8 is DEFLATE.
    EXPECT_EQ(records[k].method, 8u);
    EXPECT_EQ(records[k].dos_time, 0u);
    // A DOS date packs the year offset, month and day; 0x21 is offset 0, month 1, day 1, the
    // earliest date the field can name. Together with time 0 it keeps the output independent of
    // when it was written.
    EXPECT_EQ(records[k].dos_date, 0x21u);
    // The upper 16 bits hold the Unix mode, a regular file with rw-r--r--. They are read that way
    // because the creator system checked next is 3, Unix.
    EXPECT_EQ(records[k].external_attributes, 0100644u << 16);
    EXPECT_EQ(records[k].version_made_by >> 8, 3u);
    EXPECT_EQ(records[k].flags & 1u, 0u);
    EXPECT_EQ(records[k].central_extra, 0u);
    EXPECT_EQ(records[k].local_extra, 0u);
  }
  // Ties the manifest's golden CRC to readable text: 14 bytes up to the first number, two numbers
  // of 21 bytes, a tab and a newline make the 58 bytes above.
  EXPECT_EQ(testing::crc32_of("H\tdense\t2\t2\t0\t0.00000000000000000e0\t0.00000000000000000e0\n"),
            0x08980d89u);
  struct stat info;
  ASSERT_EQ(::stat(dir.file("a.zip").c_str(), &info), 0);
  // The umask can only be read by setting it, so it is set to 0 and put back at once. With a mask
  // of 022 the file must have mode 0644; one left private to its owner, at 0600, would fail.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(info.st_mode & 0777, 0666 & ~mask);
}

TEST(OperatorArchiveFile, RoundTripInEveryFormat) {
  TempDir dir;
  OperatorArchive archive;
  // Taken by position, one per format, so the array needs at least as many values as
  // kAllMatrixFormats. They cover negative zeros, the smallest subnormal 5e-324, extreme exponents
  // and an absent default.
  const std::optional<Complex> defaults[] = {Complex(1.0, -0.5), Complex(-0.0, -0.0), Complex(0.1, 5e-324),
                                             std::nullopt, Complex(-1e-300, 1e300)};
  std::size_t k = 0;
  for (const MatrixFormat format : kAllMatrixFormats) {
    archive.insert(std::string(matrix_format_name(format)), sample(format), defaults[k++]);
  }
  // With no stored elements, the 5 x 7 shape cannot be inferred from the indices and must be saved
  // on its own.
  archive.insert("zero", Operator::from_triplets(5, 7, {}, MatrixFormat::Csr), Complex(2.0, 0.0));
  archive.insert_metadata("note", "anything \"but\" tabs");
  archive.insert_metadata("empty", "");
  archive::save_zip(archive, dir.file("r.zip"));
  const OperatorArchive back = archive::load_zip(dir.file("r.zip"));

  EXPECT_EQ(back.metadata(), archive.metadata());
  ASSERT_EQ(back.entries().size(), archive.entries().size());
  for (const auto& [name, entry] : archive.entries()) {
    SCOPED_TRACE(name);
    const OperatorArchiveEntry& got = back.entries().at(name);
    EXPECT_EQ(got.op.format(), entry.op.format());
    EXPECT_EQ(got.op.shape(), entry.op.shape());
    // Entries are compared as triplets, which gives one comparison for all storage formats. The
    // order of the two lists must agree too.
    const auto a = entry.op.triplets();
    const auto b = got.op.triplets();
    ASSERT_EQ(a.size(), b.size());
    for (std::size_t i = 0; i < a.size(); ++i) {
      EXPECT_EQ(a[i].row, b[i].row);
      EXPECT_EQ(a[i].col, b[i].col);
      EXPECT_TRUE(same_bits(a[i].value, b[i].value)) << a[i].value << " " << b[i].value;
    }
    // Fatal, since the next step dereferences both optionals.
    ASSERT_EQ(got.default_coefficient.has_value(), entry.default_coefficient.has_value());
    if (entry.default_coefficient) {
      EXPECT_TRUE(same_bits(*got.default_coefficient, *entry.default_coefficient));
    }
  }
  // An absolute count: the loop only compares the two archives with each other, so elements lost
  // before saving would pass it.
  EXPECT_EQ(back.entries().at("csc").op.nnz(), 5u);
}

// Inserted as b, a, zero, but numbered by name: a is 0, b is 1 and zero is 2. Manifest rows follow
// the same order.
TEST(OperatorArchiveFile, EntriesAreNumberedInNameOrder) {
  TempDir dir;
  OperatorArchive archive;
  archive.insert("b", sample(MatrixFormat::Csr), std::nullopt);
  archive.insert("a", sigma_x(), Complex(1.0, -0.5));
  archive.insert("zero", Operator::from_triplets(2, 2, {}, MatrixFormat::Dia), std::nullopt);
  archive::save_zip(archive, dir.file("o.zip"));
  const auto records = central_directory(read_file(dir.file("o.zip")));
  // A dense entry has one matrix member, a sparse one three parallel arrays.
  EXPECT_EQ(names_of(records),
            (std::vector<std::string>{"archive_version.npy", "entries/0/matrix.npy", "entries/1/rows.npy",
                                      "entries/1/columns.npy", "entries/1/values.npy", "entries/2/rows.npy",
                                      "entries/2/columns.npy", "entries/2/values.npy", "manifest.tsv",
                                      "metadata.tsv"}));
  // The fifth field tells whether a default is present. Without it, an absent default, written as
  // zeros, would look like a default of 0.
  const std::string manifest =
      "a\tdense\t2\t2\t1\t1.00000000000000000e0\t-5.00000000000000000e-1\n"
      "b\tcsr\t3\t4\t0\t0.00000000000000000e0\t0.00000000000000000e0\n"
      "zero\tdia\t2\t2\t0\t0.00000000000000000e0\t0.00000000000000000e0\n";
  EXPECT_EQ(records[8].crc, testing::crc32_of(manifest));
  // The empty sparse entry writes arrays of shapes (0,), (0,) and (0, 1).
  const std::uint64_t zero[] = {0};
  const std::uint64_t zero_one[] = {0, 1};
  // With no elements the header is the whole member, so its CRC is known without inflating
  // anything. Records 5 and 7 are the rows and values of entry 2.
  EXPECT_EQ(records[5].crc, testing::crc32_of(archive::npy_header("<u8", zero)));
  EXPECT_EQ(records[7].crc, testing::crc32_of(archive::npy_header("<c16", zero_one)));
  const OperatorArchive back = archive::load_zip(dir.file("o.zip"));
  EXPECT_EQ(back.entries().at("zero").op.shape(), (Shape{2, 2}));
  EXPECT_TRUE(back.entries().at("zero").op.triplets().empty());
}

TEST(OperatorArchiveRules, NamesMetadataAndFormats) {
  OperatorArchive archive;
  // One name with every permitted kind of character. It also stays in the archive for the
  // duplicate check below.
  archive.insert("A-z_0.9", sigma_x(), std::nullopt);
  // Each bad name comes with its form in the message: the tab is escaped as \t, while the
  // non-ASCII letter is printed as it is.
  for (const auto& [bad, quoted] : std::vector<std::pair<std::string, std::string>>{
           {"", "\"\""}, {"a b", "\"a b\""}, {"x/y", "\"x/y\""}, {"\xc3\xa4", "\"\xc3\xa4\""},
           {"tab\t", "\"tab\\t\""}}) {
    const std::string name = bad;
    expect_error([&] { archive.insert(name, sigma_x(), std::nullopt); }, ErrorKind::ArchiveError,
                 kArchive + "archive entry names may contain only ASCII letters, digits, `_`, `-`, and `.`; "
                            "the entry " + quoted + " does not");
  }
  expect_error([&] { archive.insert("A-z_0.9", sigma_x(), std::nullopt); }, ErrorKind::ArchiveError,
               kArchive + "duplicate archive entry \"A-z_0.9\"");
  const std::string key_text =
      kArchive + "archive metadata keys may contain only ASCII letters, digits, `_`, `-`, and `.`: ";
  // A value is one line to every reader: each character Python's
  // str.splitlines ends a line at is refused, named with its byte offset.
  const std::string value_text =
      kArchive + "archive metadata values may not contain tabs or newlines: the value of \"k\" holds ";
  const std::string rule =
      " (a value is one line: no TAB, LF, CR, VT, FF, U+001C-U+001E, U+0085, U+2028 or U+2029)";
  // The third row breaks both rules and expects the key's message, so the key is checked first.
  // Offsets count bytes, not characters: in "\xc3\xa4\xc2\x85" the letter takes bytes 0 and 1,
  // which puts the next line at byte 2. When a value holds two breaks, as in the last row, the
  // first is named.
  const std::tuple<const char*, const char*, std::string> metadata[] = {
      {"", "v", key_text + "\"\" is empty"},
      {"a:b", "v", key_text + "\"a:b\" is not such a key"},
      {"", "\t", key_text + "\"\" is empty"},
      {"k", "a\tb", value_text + "a TAB at byte 1" + rule},
      {"k", "a\nb", value_text + "a line feed at byte 1" + rule},
      {"k", "a\rb", value_text + "a carriage return at byte 1" + rule},
      {"k", "ab\vc", value_text + "a vertical tab (U+000B) at byte 2" + rule},
      {"k", "ab\fc", value_text + "a form feed (U+000C) at byte 2" + rule},
      {"k", "\x1c", value_text + "a file separator (U+001C) at byte 0" + rule},
      {"k", "\x1d", value_text + "a group separator (U+001D) at byte 0" + rule},
      {"k", "\x1e", value_text + "a record separator (U+001E) at byte 0" + rule},
      {"k", "\xc3\xa4\xc2\x85", value_text + "a next line (U+0085) at byte 2" + rule},
      {"k", "x\xe2\x80\xa8", value_text + "a line separator (U+2028) at byte 1" + rule},
      {"k", "x\xe2\x80\xa9\n", value_text + "a paragraph separator (U+2029) at byte 1" + rule},
  };
  for (const auto& [key, value, message] : metadata) {
    expect_error([&, key = key, value = value] { archive.insert_metadata(key, value); },
                 ErrorKind::ArchiveError, message);
  }
  // Neighbours of those characters are no line breaks: U+001F, U+0084,
  // U+2027, U+202A, and a lone continuation byte pair.
  for (const char* value : {"\x1f", "\xc2\x84", "\xe2\x80\xa7", "\xe2\x80\xaa", "\xc2", "\xe2\x80"}) {
    archive.insert_metadata("kept", value);
    EXPECT_EQ(archive.metadata().at("kept"), value);
  }
  archive.insert_metadata("k", "first");
  // A repeated metadata key replaces the value, unlike a repeated entry name, which is refused.
  archive.insert_metadata("k", "second");
  EXPECT_EQ(archive.metadata().at("k"), "second");

  for (const MatrixFormat format : kAllMatrixFormats) {
    EXPECT_EQ(archive::parse_format(matrix_format_name(format)), format);
  }
  // Matching is exact: case counts, and a trailing space is not trimmed.
  for (const char* text : {"CSC", "Dense", "", "csr "}) {
    expect_error([&] { archive::parse_format(text); }, ErrorKind::ArchiveError,
                 kArchive + "unknown archived matrix format \"" + text + "\"");
  }
}

TEST(OperatorArchiveRules, IntoQuantumOperator) {
  expect_error([] { OperatorArchive().into_quantum_operator(); }, ErrorKind::InvalidOptions,
               "invalid options: QuantumOperator requires at least one component");
  OperatorArchive shapes;
  shapes.insert("a", sigma_x(), std::nullopt);
  // A 3 x 4 matrix beside the 2 x 2 one above.
  shapes.insert("b", sample(MatrixFormat::Csr), std::nullopt);
  expect_error([&] { std::move(shapes).into_quantum_operator(); }, ErrorKind::DimensionMismatch,
               "dimension mismatch: all parameterized components must have equal shapes");
  OperatorArchive defaults;
  // Inserting accepts a NaN default; finiteness is only checked on conversion.
  defaults.insert("a", sigma_x(), Complex(std::numeric_limits<double>::quiet_NaN(), 0.0));
  expect_error([&] { std::move(defaults).into_quantum_operator(); }, ErrorKind::InvalidOptions,
               "invalid options: component defaults must be finite");
  OperatorArchive ok;
  // Inserted before "a" but expected after it, since components come out in name order.
  ok.insert("z", sigma_x(), Complex(2.0, 0.0));
  ok.insert("a", Operator::from_triplets(2, 2, {{0, 0, 1.0}, {1, 1, -1.0}}, MatrixFormat::Csc), std::nullopt);
  ok.insert_metadata("dropped", "yes");
  const QuantumOperator q = std::move(ok).into_quantum_operator();
  ASSERT_EQ(q.components().size(), 2u);
  EXPECT_EQ(q.components()[0].name, "a");
  EXPECT_EQ(q.components()[1].name, "z");
  EXPECT_EQ(q.components()[1].default_coefficient, Complex(2.0, 0.0));
  EXPECT_EQ(q.components()[0].op.format(), MatrixFormat::Csc);
}

TEST(OperatorArchiveRules, EmptyArchiveCreatesNoFile) {
  TempDir dir;
  expect_error([&] { archive::save_zip(OperatorArchive(), dir.file("e.zip")); }, ErrorKind::ArchiveError,
               kArchive + "an operator archive must contain at least one entry");
  // The refusal must come before anything is created, so even a leftover temporary file would fail
  // this.
  EXPECT_TRUE(dir.listing().empty());
}

}  // namespace
}  // namespace talvo
