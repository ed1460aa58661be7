/*
 * Builds small operator archives byte by byte, breaks or varies them one at a time, and checks
 * what the ZIP and NPY loader accepts, what it refuses, and with which error kind and text. A test
 * edits a fresh Members value, raw_zip turns its list into a file, and archive::load_zip reads
 * that file back. The tests for oversized content write all their files first, check them in this
 * process, and then load them again in a forked child with a limited address space, which reports
 * the first wrong outcome through its exit code. The last tests cover paths and saving: faults
 * found before a file is made, and a save that fails half way without touching the old file.
 * Limits and signal settings are set in children, because they would otherwise stay in force for
 * the tests that follow.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <limits>
#include <random>

#include "archive/npy.hpp"
#include "archive/operator_archive.hpp"
#include "archive/zip_io.hpp"
#include "cost_guards.hpp"
#include "test_support.hpp"
#include "zip_fixture.hpp"

namespace talvo {
namespace {

using talvo::testing::deflate_with_run;
using talvo::testing::Deflated;
using talvo::testing::deflated_member;
using talvo::testing::expect_error;
using talvo::testing::raw_zip;
using talvo::testing::RawMember;
using talvo::testing::read_file;
using talvo::testing::TempDir;
using talvo::testing::write_file;

// Prefix of the ArchiveError texts expected below. The InvalidCoupling and DimensionMismatch texts
// carry prefixes of their own, so it is not added to those.
const std::string kArchive = "archive error: ";
const std::string kTriplet = "invalid coupling: triplet index is out of bounds or its value is non-finite";
const std::string kManifestFields =
    "name, format, rows, columns, default marker (0/1), default real and imaginary parts";

// Writes through the library's own NPY writer into memory. For a two-element array the preamble
// takes 80 bytes (10 fixed bytes, 57 of dictionary, padding and a line feed), and the tests that
// cut or patch the result rely on that 80.
std::string npy_u64(const std::vector<std::uint64_t>& values) {
  archive::StringSink sink;
  archive::write_u64_npy(sink, values);
  return sink.text;
}

// Values are given row by row: in a 2 x 2 array the value at index 1 is row 0, column 1.
std::string npy_complex(std::uint64_t rows, std::uint64_t cols, const std::vector<Complex>& values) {
  archive::StringSink sink;
  archive::write_complex_npy(sink, rows, cols, values);
  return sink.text;
}

// The defaults give the valid marker, one byte holding 1. Descriptor, shape and body vary
// independently, so a test can make the header disagree with the body, such as shape {1} with no
// body at all.
std::string version_npy(const char* descriptor = "|u1", std::vector<std::uint64_t> shape = {1},
                        std::string body = "\x01") {
  return archive::npy_header(descriptor, shape) + body;
}

// The preamble of a version 2 NPY array whose header (the dictionary, then
// spaces and a line feed) is `length` bytes long.
std::string padded_v2_preamble(const std::string& dictionary, std::uint32_t length) {
  // The length 8 is passed explicitly because the minor version is a zero byte, at which a plain C
  // string would end.
  std::string out("\x93NUMPY\x02\x00", 8);
  // Versions 2 and 3 store the header length in four bytes, lowest first: 10000 is 0x2710 and
  // becomes 0x10, 0x27, 0, 0.
  for (int k = 0; k < 4; ++k) out += static_cast<char>((length >> (8 * k)) & 0xFF);
  out += dictionary;
  // The line feed counts as part of the header, hence the 1. With the 57-character rows dictionary
  // and a length of 10000 this adds 9942 spaces. The length must exceed the dictionary's size, or
  // the unsigned subtraction wraps round.
  out.append(length - dictionary.size() - 1, ' ');
  out += '\n';
  return out;
}

// The first bytes of an NPY array of version `major` whose length field
// declares a header of `length` bytes, of which `text` begins.
std::string declared_preamble(char major, std::uint32_t length, const std::string& text) {
  // The declared length is written as given and not compared with the text, so the header can be
  // completed by a run that the caller appends or be left short.
  std::string out = std::string("\x93NUMPY", 6) + major + '\0';
  for (int k = 0; k < 4; ++k) out += static_cast<char>((length >> (8 * k)) & 0xFF);
  return out + text;
}

// Describes two 64-bit indices, the shape of the rows array in the default archive, so that only
// the header's length is unusual where it is used.
const std::string kRowsDictionary = "{'descr': '<u8', 'fortran_order': False, 'shape': (2,), }";

// The members of a small valid archive, keyed for editing: "a" dense 2 x 2
// (entries/0) and "b" csr 2 x 2 with two entries (entries/1).
struct Members {
  // The default archive loads as it stands. "a" is [[0, 1], [1, 0]] with default 1 - 0.5i, and "b"
  // holds i at (0, 1) and -i at (1, 0). The order matters: share_dense counts on
  // entries/0/matrix.npy being second.
  std::vector<RawMember> list = {
      {"archive_version.npy", version_npy()},
      {"entries/0/matrix.npy", npy_complex(2, 2, {0.0, 1.0, 1.0, 0.0})},
      {"entries/1/rows.npy", npy_u64({0, 1})},
      {"entries/1/columns.npy", npy_u64({1, 0})},
      {"entries/1/values.npy", npy_complex(2, 1, {Complex(0, 1), Complex(0, -1)})},
      {"manifest.tsv",
       "a\tdense\t2\t2\t1\t1.00000000000000000e0\t-5.00000000000000000e-1\n"
       "b\tcsr\t2\t2\t0\t0.00000000000000000e0\t0.00000000000000000e0\n"},
      {"metadata.tsv", "author\tme\n"},
  };
  // Finds a member by name, or appends an empty one, so assigning through it can also add members.
  // The reference points into the vector: a later lookup that appends, an erase or an insert can
  // leave it dangling, so finish with it first.
  RawMember& operator[](const std::string& name) {
    for (RawMember& m : list) {
      if (m.name == name) return m;
    }
    list.push_back({name, ""});
    return list.back();
  }
  // Does nothing when no member has the name, so callers need not check first.
  void erase(const std::string& name) {
    std::erase_if(list, [&](const RawMember& m) { return m.name == name; });
  }
  // Dense entries "a" and "b" whose members entries/0/matrix.npy and
  // entries/1/matrix.npy both hold `shared`: the second member's local
  // header lies in the first one's extra field, so both compressed data
  // start at the same byte.
  void share_dense(const std::string& shape, const Deflated& shared) {
    (*this)["manifest.tsv"].data = "a\tdense\t" + shape + "\t0\t0\t0\nb\tdense\t" + shape + "\t0\t0\t0\n";
    // Entry "b" becomes dense, so its sparse members go. What stays is the version marker,
    // entries/0/matrix.npy, the manifest and the metadata, in that order.
    for (const char* name : {"entries/1/rows.npy", "entries/1/columns.npy", "entries/1/values.npy"})
      erase(name);
    (*this)["entries/0/matrix.npy"] = deflated_member("entries/0/matrix.npy", shared);
    // The second member must come directly after the one whose data it shares.
    // entries/0/matrix.npy is at index 1, so the insertion goes to index 2; in a list that was
    // reordered before, it would follow the wrong member.
    RawMember second = deflated_member("entries/1/matrix.npy", shared);
    second.shares_previous_data = true;
    list.insert(list.begin() + 2, std::move(second));
  }
};

// Each call overwrites the same crafted.zip, so the files of one test do not pile up. A test that
// needs several files at once must name them itself.
OperatorArchive load(const TempDir& dir, const Members& members) {
  const std::string path = dir.file("crafted.zip");
  write_file(path, raw_zip(members.list));
  return archive::load_zip(path);
}

TEST(ArchiveLoad, AcceptedVariations) {
  TempDir dir;
  // The unedited archive is checked first. If this fails, the default members are at fault and the
  // edited cases below say nothing.
  const OperatorArchive plain = load(dir, Members{});
  ASSERT_EQ(plain.entries().size(), 2u);
  EXPECT_EQ(plain.entries().at("a").default_coefficient, Complex(1.0, -0.5));
  EXPECT_EQ(plain.entries().at("b").op.format(), MatrixFormat::Csr);
  EXPECT_EQ(plain.entries().at("b").op.value_at(0, 1), Complex(0, 1));
  EXPECT_EQ(plain.metadata().at("author"), "me");

  // One accepted variation: edit changes a fresh default archive, and check looks at what the
  // loader made of it.
  struct Case {
    const char* what;
    std::function<void(Members&)> edit;
    std::function<void(const OperatorArchive&)> check;
  };
  const Case cases[] = {
      {"marker 0 with empty defaults", [](Members& m) { m["manifest.tsv"].data = "a\tdense\t2\t2\t0\t\t\n"; },
       [](const OperatorArchive& a) { EXPECT_FALSE(a.entries().at("a").default_coefficient); }},
      {"marker 0 with defaults that are no numbers, on one line",
       [](Members& m) { m["manifest.tsv"].data = "a\tdense\t2\t2\t0\tgarbage\tnan \x1f\xc2\xa0\n"; },
       [](const OperatorArchive& a) { EXPECT_FALSE(a.entries().at("a").default_coefficient); }},
      {"CRLF line ends and no final line feed",
       [](Members& m) {
         // The first row ends in CRLF and the last has no line end at all. The default parts also
         // use a leading plus and the word Infinity, which a default may hold although matrix
         // values may not.
         m["manifest.tsv"].data = "a\tdense\t2\t2\t1\t+2\tInfinity\r\nb\tcsr\t2\t2\t0\t0\t0";
         m["metadata.tsv"].data = "x\t1\r\ny\t\r\nx\t2";
       },
       [](const OperatorArchive& a) {
         EXPECT_EQ(a.entries().at("a").default_coefficient,
                   Complex(2.0, std::numeric_limits<double>::infinity()));
         // The key x occurs twice, with 1 and then 2, and the later row wins. The row for y has a
         // TAB and nothing after it, which is an empty value and not a fault.
         EXPECT_EQ(a.metadata().at("x"), "2");
         EXPECT_EQ(a.metadata().at("y"), "");
       }},
      {"no metadata member", [](Members& m) { m.erase("metadata.tsv"); },
       [](const OperatorArchive& a) { EXPECT_TRUE(a.metadata().empty()); }},
      {"lines out of name order select members by position",
       [](Members& m) {
         // The position of a row, not its name, picks the member directory. Row 0 is "b" and reads
         // entries/0, the identity matrix set below with trace 2; row 1 is "a" and reads the
         // sparse arrays of entries/1, so its value at (1, 0) is -i.
         m["manifest.tsv"].data = "b\tdense\t2\t2\t0\t0\t0\na\tcsc\t2\t2\t0\t0\t0\n";
         m["entries/0/matrix.npy"].data = npy_complex(2, 2, {1.0, 0.0, 0.0, 1.0});
       },
       [](const OperatorArchive& a) {
         EXPECT_EQ(a.entries().at("b").op.trace(), Complex(2.0, 0.0));
         EXPECT_EQ(a.entries().at("a").op.format(), MatrixFormat::Csc);
         EXPECT_EQ(a.entries().at("a").op.value_at(1, 0), Complex(0, -1));
       }},
      {"members in another order, with further members",
       [](Members& m) {
         // The reversal puts the manifest and the version marker behind the arrays they describe,
         // so the loader has to find members by name.
         std::reverse(m.list.begin(), m.list.end());
         m["extra/file.bin"].data = "ignored";
       },
       [](const OperatorArchive& a) { EXPECT_EQ(a.entries().size(), 2u); }},
      {"repeated sparse positions add up",
       [](Members& m) {
         // Both elements now lie at (1, 0) with values i and -i, so the entry must read as their
         // sum, 0, rather than as either of them.
         m["entries/1/rows.npy"].data = npy_u64({1, 1});
         m["entries/1/columns.npy"].data = npy_u64({0, 0});
       },
       [](const OperatorArchive& a) { EXPECT_EQ(a.entries().at("b").op.value_at(1, 0), Complex(0, 0)); }},
      {"empty manifest", [](Members& m) { m["manifest.tsv"].data = ""; },
       [](const OperatorArchive& a) {
         EXPECT_TRUE(a.entries().empty());
         // Loading an archive without entries succeeds; the refusal comes with the conversion to a
         // quantum operator.
         expect_error([&] { OperatorArchive(a).into_quantum_operator(); }, ErrorKind::InvalidOptions,
                      "invalid options: QuantumOperator requires at least one component");
       }},
      {"trailing bytes after the elements", [](Members& m) { m["entries/1/rows.npy"].data += "junk"; },
       [](const OperatorArchive& a) { EXPECT_EQ(a.entries().size(), 2u); }},
      {"2 MiB of zeros after the values, deflated, read through to the checksum",
       [](Members& m) {
         // The array needs 32 bytes of values, and the 2 MiB behind them belong to no element.
         // They still count towards the member's checksum, so the loader has to read them.
         m["entries/1/values.npy"] = deflated_member(
             "entries/1/values.npy", deflate_with_run(npy_complex(2, 1, {Complex(0, 1), Complex(0, -1)}), 2));
       },
       [](const OperatorArchive& a) { EXPECT_EQ(a.entries().at("b").op.value_at(1, 0), Complex(0, -1)); }},
      {"a version 2 header at the length bound",
       [](Members& m) {
         // The version 1 preamble that npy_u64 wrote is cut off at byte 80, which leaves the two
         // elements. A version 2 preamble whose header has exactly the greatest permitted length
         // takes its place.
         m["entries/1/rows.npy"].data =
             padded_v2_preamble(kRowsDictionary, archive::kMaxNpyHeaderLength) + npy_u64({0, 1}).substr(80);
       },
       [](const OperatorArchive& a) { EXPECT_EQ(a.entries().at("b").op.value_at(0, 1), Complex(0, 1)); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Members m;
    c.edit(m);
    // A refusal is recorded as a failure of this one case, with the loader's text, and the loop
    // goes on to the remaining cases.
    try {
      c.check(load(dir, m));
    } catch (const TalvoError& e) {
      ADD_FAILURE() << e.what();
    }
  }
}

TEST(ArchiveLoad, RefusedFiles) {
  TempDir dir;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // One fault per case: edit damages a default archive, and the load must end with this kind and
  // this message.
  struct Case {
    std::function<void(Members&)> edit;
    ErrorKind kind;
    std::string message;
  };
  const std::string manifest_a = "a\tdense\t2\t2\t0\t0\t0\n";
  const std::string one_row =
      "a row is one line: no LF, CR, VT, FF, U+001C-U+001E, U+0085, U+2028 or U+2029 in any field, read or "
      "not; an entry without a default has its default parts unread: write 0 there";
  const Case cases[] = {
      {[](Members& m) { m.erase("archive_version.npy"); }, ErrorKind::ArchiveError,
       kArchive + "archive member \"archive_version.npy\": specified file not found in archive"},
      {[](Members& m) { m["archive_version.npy"].data = version_npy("<u1"); }, ErrorKind::ArchiveError,
       kArchive + "archive member \"archive_version.npy\": invalid archive-version array"},
      {[](Members& m) { m["archive_version.npy"].data = version_npy("|u1", {2}, "\x01\x01"); },
       ErrorKind::ArchiveError, kArchive + "archive member \"archive_version.npy\": invalid archive-version array"},
      {[](Members& m) { m["archive_version.npy"].data = version_npy("|u1", {1}, "\x02"); },
       ErrorKind::ArchiveError, kArchive + "unsupported operator archive version 2: archive member \"archive_version.npy\" must hold 1"},
      {[](Members& m) { m["archive_version.npy"].data = version_npy("|u1", {1}, ""); },
       ErrorKind::ArchiveError, kArchive + "archive member \"archive_version.npy\": failed to fill whole buffer"},
      {[](Members& m) { m.erase("manifest.tsv"); }, ErrorKind::ArchiveError,
       kArchive + "archive member \"manifest.tsv\": specified file not found in archive"},
      {[](Members& m) { m["manifest.tsv"].data = "a\tdense\t2\t2\t0\t0\t0\xff\n"; }, ErrorKind::ArchiveError,
       kArchive + "archive member \"manifest.tsv\": stream did not contain valid UTF-8"},
      {[](Members& m) { m["metadata.tsv"].data = "no tab\n"; }, ErrorKind::ArchiveError,
       kArchive + "invalid archive metadata row: line 1 of archive member \"metadata.tsv\" has no TAB between a "
                  "key and its value"},
      {[](Members& m) { m["metadata.tsv"].data = "a\t1\n\nb\t2\n"; }, ErrorKind::ArchiveError,
       kArchive + "invalid archive metadata row: line 2 of archive member \"metadata.tsv\" has no TAB between a "
                  "key and its value"},
      {[](Members& m) { m["metadata.tsv"].data = "a\t1\t2\n"; }, ErrorKind::ArchiveError,
       kArchive + "archive metadata values may not contain tabs or newlines: the value of \"a\" holds a TAB at "
                  "byte 1 (a value is one line: no TAB, LF, CR, VT, FF, U+001C-U+001E, U+0085, U+2028 or "
                  "U+2029): line 1 of archive member \"metadata.tsv\""},
      // A carriage return that does not end a line is no line end to the
      // engine; Python's splitlines would end one there: refused.
      {[](Members& m) { m["metadata.tsv"].data = "a\t1\nb\tx\ry\r\n"; }, ErrorKind::ArchiveError,
       kArchive + "archive metadata values may not contain tabs or newlines: the value of \"b\" holds a carriage "
                  "return at byte 1 (a value is one line: no TAB, LF, CR, VT, FF, U+001C-U+001E, U+0085, U+2028 "
                  "or U+2029): line 2 of archive member \"metadata.tsv\""},
      {[](Members& m) { m["metadata.tsv"].data = "b@d\tx\n"; }, ErrorKind::ArchiveError,
       kArchive + "archive metadata keys may contain only ASCII letters, digits, `_`, `-`, and `.`: \"b@d\" is "
                  "not such a key: line 1 of archive member \"metadata.tsv\""},
      {[&](Members& m) { m["manifest.tsv"].data = manifest_a + "\n"; }, ErrorKind::ArchiveError,
       kArchive + "invalid archive manifest row: line 2 of archive member \"manifest.tsv\" has 1 of the 7 "
                  "TAB-separated fields; a row holds " + kManifestFields},
      // Fields that are not read are one line too, as Python's splitlines
      // reads them.
      {[](Members& m) { m["manifest.tsv"].data = "a\tdense\t2\t2\t0\t0\tx\x1dy\n"; }, ErrorKind::ArchiveError,
       kArchive + "invalid archive manifest row: line 1 of archive member \"manifest.tsv\", field 7 (default "
                  "imaginary part) \"x\\u{1d}y\" holds a group separator (U+001D) at byte 1 of the field; " +
                  one_row},
      {[&](Members& m) { m["manifest.tsv"].data = manifest_a + "b\tcsr\t2\t2\t0\t\r0\t0\r\n"; },
       ErrorKind::ArchiveError,
       kArchive + "invalid archive manifest row: line 2 of archive member \"manifest.tsv\", field 6 (default "
                  "real part) \"\\r0\" holds a carriage return at byte 0 of the field; " + one_row},
      {[](Members& m) { m["manifest.tsv"].data = "a\tdense\t2\t2\t0\t0\n"; }, ErrorKind::ArchiveError,
       kArchive + "invalid archive manifest row: line 1 of archive member \"manifest.tsv\" has 6 of the 7 "
                  "TAB-separated fields; a row holds " + kManifestFields},
      {[](Members& m) { m["manifest.tsv"].data = "a\tdense\t2\t2\t0\t0\t0\t0\n"; }, ErrorKind::ArchiveError,
       kArchive + "invalid archive manifest row: line 1 of archive member \"manifest.tsv\" has more than 7 "
                  "TAB-separated fields; a row holds " + kManifestFields},
      {[](Members& m) { m["manifest.tsv"].data = "a\tCSC\t2\t2\t0\t0\t0\n"; }, ErrorKind::ArchiveError,
       kArchive + "unknown archived matrix format \"CSC\": line 1 of archive member \"manifest.tsv\", field 2 "
                  "(format) \"CSC\" (one of dense, csc, csr, dia, matrix_free)"},
      {[](Members& m) { m["manifest.tsv"].data = "a\tdense\t\t2\t0\t0\t0\n"; }, ErrorKind::ArchiveError,
       kArchive + "cannot parse integer from empty string: line 1 of archive member \"manifest.tsv\", field 3 "
                  "(rows) \"\""},
      {[](Members& m) { m["manifest.tsv"].data = "a\tdense\t2\t-2\t0\t0\t0\n"; }, ErrorKind::ArchiveError,
       kArchive + "invalid digit found in string: line 1 of archive member \"manifest.tsv\", field 4 (columns) "
                  "\"-2\""},
      {[](Members& m) { m["manifest.tsv"].data = "a\tdense\t2\t99999999999999999999\t0\t0\t0\n"; },
       ErrorKind::ArchiveError,
       kArchive + "number too large to fit in target type: line 1 of archive member \"manifest.tsv\", field 4 "
                  "(columns) \"99999999999999999999\""},
      {[](Members& m) { m["manifest.tsv"].data = "a\tdense\t2\t2\ttrue\t0\t0\n"; }, ErrorKind::ArchiveError,
       kArchive + "invalid default marker: line 1 of archive member \"manifest.tsv\", field 5 (default marker) "
                  "\"true\" (0 without a default, 1 with one)"},
      {[](Members& m) { m["manifest.tsv"].data = "a\tdense\t2\t2\t1\t\t0\n"; }, ErrorKind::ArchiveError,
       kArchive + "cannot parse float from empty string: line 1 of archive member \"manifest.tsv\", field 6 "
                  "(default real part) \"\""},
      {[](Members& m) { m["manifest.tsv"].data = "a\tdense\t2\t2\t1\t0\t1,5\n"; }, ErrorKind::ArchiveError,
       kArchive + "invalid float literal: line 1 of archive member \"manifest.tsv\", field 7 (default imaginary "
                  "part) \"1,5\""},
      {[](Members& m) { m["manifest.tsv"].data = "a\tdense\t2\t3\t0\t0\t0\n"; }, ErrorKind::ArchiveError,
       kArchive + "dense entry shape disagrees with the manifest: archive member \"entries/0/matrix.npy\" is 2 x 2, "
                  "the manifest declares 2 x 3 (entry \"a\")"},
      // Shapes get the verdict of a matrix request of the same shape,
      // whatever the entry stores, before any array is read.
      {[](Members& m) {
         // The shape has 1000000000000 * 0 = 0 elements and the array below agrees with the
         // manifest, so neither the amount of data nor a mismatch explains the refusal: the shape
         // itself does.
         m["manifest.tsv"].data = "a\tdense\t1000000000000\t0\t0\t0\t0\n";
         m["entries/0/matrix.npy"].data = npy_complex(1000000000000, 0, {});
       },
       ErrorKind::DimensionMismatch,
       "dimension mismatch: archive entry of shape (1000000000000, 0) is too large to hold (entry \"a\"): line 1 "
       "of archive member \"manifest.tsv\""},
      {[](Members& m) { m["manifest.tsv"].data = "a\tcsc\t3\t4611686018427387904\t0\t0\t0\n"; },
       ErrorKind::DimensionMismatch,
       "dimension mismatch: archive entry of shape (3, 4611686018427387904) is too large to hold (entry \"a\"): "
       "line 1 of archive member \"manifest.tsv\""},
      {[&](Members& m) {
         // Index 1 of the row-by-row values is row 0, column 1, which is the position the message
         // must name.
         m["entries/0/matrix.npy"].data = npy_complex(2, 2, {0.0, nan, 1.0, 0.0});
       },
       ErrorKind::InvalidCoupling, kTriplet + ": archive member \"entries/0/matrix.npy\" holds a non-finite value at row 0, column 1 (entry \"a\")"},
      {[](Members& m) {
         // The real part is finite and the imaginary part is not, so a check of the real part
         // alone would let this value through.
         m["entries/0/matrix.npy"].data =
             npy_complex(2, 2, {0.0, Complex(0, std::numeric_limits<double>::infinity()), 1.0, 0.0});
       },
       ErrorKind::InvalidCoupling, kTriplet + ": archive member \"entries/0/matrix.npy\" holds a non-finite value at row 0, column 1 (entry \"a\")"},
      {[](Members& m) {
         std::string& data = m["entries/0/matrix.npy"].data;
         // The replacement has five characters like the original, "True" plus a space. The header
         // keeps its length and its length field stays right, so the order flag is the one thing
         // that changes.
         data.replace(data.find("False"), 5, "True ");
       },
       ErrorKind::ArchiveError, kArchive + "archive member \"entries/0/matrix.npy\": Fortran-ordered NPY matrices are not supported"},
      {[](Members& m) {
         // A 1 x 2 array holds two values, as many as there are indices. The count matches, so the
         // refusal must come from the shape, which has to be 2 x 1.
         m["entries/1/values.npy"].data = npy_complex(1, 2, {1.0, 2.0});
       },
       ErrorKind::ArchiveError,
       kArchive + "sparse values shape disagrees with sparse indices: archive member \"entries/1/values.npy\" is 1 "
                  "x 2, \"entries/1/rows.npy\" holds 2 indices (values must be 2 x 1) (entry \"b\")"},
      {[](Members& m) { m["entries/1/rows.npy"].data = npy_u64({0}); }, ErrorKind::ArchiveError,
       kArchive + "sparse values shape disagrees with sparse indices: archive member \"entries/1/values.npy\" is 2 "
                  "x 1, \"entries/1/rows.npy\" holds 1 indices (values must be 1 x 1) (entry \"b\")"},
      {[](Members& m) { m["entries/1/columns.npy"].data = npy_u64({0}); }, ErrorKind::ArchiveError,
       kArchive + "sparse archive arrays have unequal lengths: archive member \"entries/1/rows.npy\" holds 2, "
                  "\"entries/1/columns.npy\" 1 (entry \"b\")"},
      {[](Members& m) {
         // Row 2 is the first index beyond a 2-row entry, so this sits exactly on the edge of the
         // range check.
         m["entries/1/rows.npy"].data = npy_u64({0, 2});
       },
       ErrorKind::InvalidCoupling,
       kTriplet + ": archive member \"entries/1/rows.npy\" element 1 is row 2, outside the entry's 2 rows (entry "
                  "\"b\")"},
      {[](Members& m) {
         m["entries/1/values.npy"].data =
             npy_complex(2, 1, {Complex(0, 1), Complex(std::numeric_limits<double>::infinity(), 0)});
       },
       ErrorKind::InvalidCoupling,
       kTriplet + ": archive member \"entries/1/values.npy\" element 1 is not finite (entry \"b\")"},
      // Sparse formats that sort their entries locate the faulty element too.
      {[](Members& m) {
         m["manifest.tsv"].data = "a\tdense\t2\t2\t0\t0\t0\nb\tdia\t2\t2\t0\t0\t0\n";
         // The second index is 5 where 0 and 1 are valid. The message must give its position in
         // the stored array, element 1, even though this format sorts its entries.
         m["entries/1/columns.npy"].data = npy_u64({1, 5});
       },
       ErrorKind::InvalidCoupling,
       kTriplet + ": archive member \"entries/1/columns.npy\" element 1 is column 5, outside the entry's 2 "
                  "columns (entry \"b\")"},
      {[](Members& m) { m.erase("entries/1/columns.npy"); }, ErrorKind::ArchiveError,
       kArchive + "archive member \"entries/1/columns.npy\": specified file not found in archive"},
      {[](Members& m) { m["manifest.tsv"].data = "b\tcsr\t2\t2\t0\t0\t0\nb\tcsr\t2\t2\t0\t0\t0\n"; },
       ErrorKind::ArchiveError, kArchive + "archive member \"entries/0/rows.npy\": specified file not found in archive"},
      {[](Members& m) { m["manifest.tsv"].data = "a\tdense\t2\t2\t0\t0\t0\na\tcsr\t2\t2\t0\t0\t0\n"; },
       ErrorKind::ArchiveError,
       kArchive + "duplicate archive entry \"a\": line 2 of archive member \"manifest.tsv\" repeats it"},
      {[](Members& m) { m["manifest.tsv"].data = "a b\tdense\t2\t2\t0\t0\t0\n"; }, ErrorKind::ArchiveError,
       kArchive + "archive entry names may contain only ASCII letters, digits, `_`, `-`, and `.`: line 1 of "
                  "archive member \"manifest.tsv\", field 1 (name) \"a b\""},
      {[](Members& m) { m["manifest.tsv"].data = "x\tdense\t2\t2\t0\t0\t0\n\tdense\t2\t2\t0\t0\t0\n"; },
       ErrorKind::ArchiveError,
       kArchive + "archive entry names may contain only ASCII letters, digits, `_`, `-`, and `.`: line 2 of "
                  "archive member \"manifest.tsv\", field 1 (name) \"\""},
      // A stored member with one data byte flipped fails its CRC check.
      {[](Members& m) { m["entries/1/values.npy"].corrupt = true; }, ErrorKind::ArchiveError,
       kArchive + "archive member \"entries/1/values.npy\": CRC error"},
      {[](Members& m) { m["metadata.tsv"].corrupt = true; }, ErrorKind::ArchiveError, kArchive + "archive member \"metadata.tsv\": CRC error"},
      // One flipped bit (1.0 becomes 0.5) before 2 MiB of zeros that no
      // array element needs: the checksum is still checked.
      {[](Members& m) {
         const std::string intact = npy_complex(2, 1, {Complex(0, 1), Complex(0, -1)});
         std::string flipped = intact;
         // The offset is 80 bytes of preamble, 8 bytes for the real part of the first value, and
         // byte 6 of its imaginary part. 1.0 is stored with 0xF0 there, and clearing bit 0x10
         // gives 0xE0, which makes the number 0.5: still finite, so no check of values can catch
         // it.
         flipped[80 + 8 + 6] = static_cast<char>(flipped[80 + 8 + 6] ^ 0x10);
         RawMember member = deflated_member("entries/1/values.npy", deflate_with_run(flipped, 2));
         // The checksum comes from the intact content with the same run of zeros. The deflate
         // stream itself is well formed and decodes to the end, so the mismatch shows up only when
         // the checksum is compared.
         member.crc = deflate_with_run(intact, 2).crc;
         m["entries/1/values.npy"] = member;
       },
       ErrorKind::ArchiveError, kArchive + "archive member \"entries/1/values.npy\": CRC error"},
      // Members that share bytes: two sharing one deflate stream, one whose
      // data runs into the next member, one whose data runs into the
      // directory by the length of its local extra field.
      {[](Members& m) {
         // A run length of 0 adds no zeros, so the shared stream holds just the matrix. Both
         // entries would load correctly from it, and the overlap is the sole reason to refuse.
         m.share_dense("2\t2", deflate_with_run(npy_complex(2, 2, {0.0, 1.0, 1.0, 0.0}), 0));
       },
       ErrorKind::ArchiveError,
       kArchive + "archive members \"entries/0/matrix.npy\" and \"entries/1/matrix.npy\" overlap"},
      {[](Members& m) {
         RawMember& rows = m["entries/1/rows.npy"];
         // Both sizes grow by the same 8 bytes, so they still agree as a stored member's must. The
         // declared data then ends inside the local header of the next member, the columns array.
         rows.declared_size = rows.declared_compressed = static_cast<std::uint32_t>(rows.data.size() + 8);
       },
       ErrorKind::ArchiveError,
       kArchive + "archive members \"entries/1/rows.npy\" and \"entries/1/columns.npy\" overlap"},
      {[](Members& m) {
         RawMember& last = m["metadata.tsv"];
         last.local_padding = 8;
         // This member is last, so what follows its data is the directory. Declaring 12 bytes more
         // than it holds makes the data reach into it.
         last.declared_size = last.declared_compressed = static_cast<std::uint32_t>(last.data.size() + 12);
       },
       ErrorKind::ArchiveError, kArchive + "archive member \"metadata.tsv\" overlaps the archive directory"},
      {[](Members& m) { m["entries/1/rows.npy"].method = 12; }, ErrorKind::ArchiveError,
       kArchive + "archive member \"entries/1/rows.npy\": Compression method not supported"},
      {[](Members& m) { m["entries/1/rows.npy"].flags = 1; }, ErrorKind::ArchiveError,
       kArchive + "archive member \"entries/1/rows.npy\": No password provided"},
      {[](Members& m) {
         // Method 8 is deflate, which gives out at most about 1032 bytes for each byte it reads.
         // The manifest has 116 bytes, so some 120 kB is the ceiling and 4000000000 cannot be
         // true. The text is not a deflate stream either, but the message names the size, so that
         // check comes first.
         m["manifest.tsv"].method = 8;
         m["manifest.tsv"].declared_size = 4000000000u;
       },
       ErrorKind::ArchiveError, kArchive + "archive member \"manifest.tsv\" declares an impossible size"},
      {[](Members& m) {
         // Ten bytes remain after the 80-byte preamble, where two complex values need 32. The
         // header is whole and promises more than the member contains.
         m["entries/1/values.npy"].data = npy_complex(2, 1, {1.0, 2.0}).substr(0, 90);
       },
       ErrorKind::ArchiveError, kArchive + "archive member \"entries/1/values.npy\": NPY array is larger than its archive member"},
  };
  for (std::size_t k = 0; k < std::size(cases); ++k) {
    // These cases have no label, so a failure is traced by the position in the list, counted from
    // 0.
    SCOPED_TRACE(k);
    Members m;
    cases[k].edit(m);
    expect_error([&] { load(dir, m); }, cases[k].kind, cases[k].message);
  }
}

// The address space this process uses now, in bytes.
std::uint64_t address_space() {
  std::ifstream statm("/proc/self/statm");
  std::uint64_t pages = 0;
  // The first number in statm is the total mapped size in pages, the same quantity that RLIMIT_AS
  // bounds. For example, 50000 pages of 4096 bytes are 204800000 bytes.
  statm >> pages;
  return pages * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
}

// Loads each file in a child whose address space is limited to `limit`
// bytes (and which the hang guard ends). 0 when every load was refused with
// its message (each after reading at most `most_read` bytes of the file,
// when that is positive); else 1 + the index of the first file that was
// not, or 100 when the limit could not be set, or the child's signal + 128.
int refusals_in_limited_child(const std::vector<std::string>& paths, const std::vector<std::string>& messages,
                              std::uint64_t limit, std::uint64_t most_read) {
  // The limit would bind this process for all later tests, so a child takes it. The child leaves
  // through _exit on each path, which skips the exit handlers and buffered output it inherited
  // from the test runner.
  const pid_t child = ::fork();
  if (child < 0) return 101;
  if (child == 0) {
    ::alarm(talvo::testing::kHangSeconds);
    const rlimit bound{limit, limit};
    if (::setrlimit(RLIMIT_AS, &bound) != 0) ::_exit(100);
    // Exit codes carry the index plus 1, and 100, 101 and 128 upwards have other meanings. The
    // list must therefore stay below 100 files.
    for (std::size_t k = 0; k < paths.size(); ++k) {
      // Taken anew for each file, so the reading done for earlier files does not count against
      // this one.
      const std::uint64_t read_before = talvo::testing::bytes_read();
      try {
        archive::load_zip(paths[k]);
        ::_exit(static_cast<int>(k + 1));
      } catch (const TalvoError& e) {
        // The text must match exactly. Running out of memory in a way that surfaces as another
        // exception type lands in the handler below and counts as a failure, so a load passes only
        // by giving the expected refusal.
        if (e.message() != messages[k]) ::_exit(static_cast<int>(k + 1));
      } catch (...) {
        ::_exit(static_cast<int>(k + 1));
      }
      if (most_read > 0 && talvo::testing::bytes_read() - read_before > most_read)
        ::_exit(static_cast<int>(k + 1));
    }
    ::_exit(0);
  }
  int status = 0;
  if (::waitpid(child, &status, 0) != child) return 101;
  // A child ended by a signal is told apart from one that exited: the alarm's SIGALRM, 14, becomes
  // 142. A failed fork or wait gives 101.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// What a code of refusals_in_limited_child beyond the files' indices says.
std::string child_failure(int code) {
  // The signal range is tested first, since 100 and 101 lie below it. Case indices must be sorted
  // out by the caller before it asks for this text.
  if (code >= 128) return "the child ended by " + talvo::testing::signal_text(code - 128);
  if (code == 100) return "the child could not set its address-space limit";
  return "the child could not be started or waited for";
}

// Crafted members whose declared sizes, compressed data or array shapes
// promise more than the file holds or than the other members allow. Each is
// refused with its own text, and in a child whose address space may grow by
// only 512 MiB too: reading holds no more than the file and one consistent
// array.
TEST(ArchiveLoad, CraftedSizesAreRefusedWithinTheFileAndOneArray) {
  TempDir dir;
  constexpr std::uint64_t kGiB = 1024;  // in MiB of zeros
  // Copied from a temporary default archive, so that the compressed manifests below start with
  // rows that are valid.
  const std::string manifest = Members{}["manifest.tsv"].data;
  const auto bomb = [](const std::string& name, const std::string& header) {
    // Puts a gigabyte of zeros behind the given start. Zeros deflate to about a thousandth of
    // their size, so the file stays near 1 MiB while the member's true size is huge.
    return deflated_member(name, deflate_with_run(header, kGiB));
  };
  // Removing the old member first keeps the name unique in the archive. The new one goes to the
  // end of the list, so positions change.
  const auto replace = [](Members& m, RawMember member) {
    m.erase(member.name);
    m.list.push_back(std::move(member));
  };
  // One oversized or inconsistent archive and its refusal, without the common prefix. A case
  // marked only_limited is consistent in itself and is refused for lack of memory alone.
  struct Case {
    const char* what;
    std::function<void(Members&)> edit;
    std::string message;
    bool only_limited = false;  // loads whole where memory allows
  };
  const Case cases[] = {
      {"stored text declaring more than it stores",
       [](Members& m) { m["manifest.tsv"].declared_size = 4000000000u; },
       "archive member \"manifest.tsv\" declares an impossible size"},
      {"stored array declaring more than it stores",
       [](Members& m) { m["entries/1/rows.npy"].declared_size = 4000000000u; },
       "archive member \"entries/1/rows.npy\" declares an impossible size"},
      {"stored text whose compressed size runs past the file",
       [](Members& m) {
         // Both sizes get the same value, so they agree with each other, and the file's end is
         // what contradicts them.
         m["manifest.tsv"].declared_compressed = 4000000000u;
         m["manifest.tsv"].declared_size = 4000000000u;
       },
       "archive member \"manifest.tsv\" does not fit in the file"},
      {"deflated array whose compressed size runs past the file",
       [&](Members& m) {
         RawMember member = deflated_member("entries/0/matrix.npy",
                                            deflate_with_run(npy_complex(2, 2, {0.0, 1.0, 1.0, 0.0}), 0));
         // The uncompressed size stays true here and only the compressed size runs past the end of
         // the file.
         member.declared_compressed = 3000000000u;
         replace(m, std::move(member));
       },
       "archive member \"entries/0/matrix.npy\" does not fit in the file"},
      {"Zip64 sizes beyond the file",
       [](Members& m) {
         // 2^40 does not fit the 32-bit size fields, so it has to travel in the Zip64 fields.
         m["manifest.tsv"].zip64_size = std::uint64_t{1} << 40;
         m["manifest.tsv"].zip64_compressed = std::uint64_t{1} << 40;
       },
       "archive member \"manifest.tsv\" does not fit in the file"},
      {"Zip64 size beyond what its deflated data can give",
       [&](Members& m) {
         RawMember member = deflated_member("manifest.tsv", deflate_with_run(manifest, 0));
         member.zip64_size = std::uint64_t{1} << 40;
         // The compressed size is the true one, so the member does fit in the file. What remains
         // impossible is getting 2^40 bytes out of a stream this short.
         member.zip64_compressed = member.data.size();
         replace(m, std::move(member));
       },
       "archive member \"manifest.tsv\" declares an impossible size"},
      {"deflated text of a gigabyte", [&](Members& m) { replace(m, bomb("manifest.tsv", manifest)); },
       "archive member \"manifest.tsv\" is larger than 64 MiB"},
      {"deflated values of a gigabyte for two indices",
       [&](Members& m) {
         // 2^26 values of 16 bytes are exactly the gigabyte that follows, so the member is sound
         // in itself. Only comparing its shape with the two row indices can refuse it, and that
         // must happen before the values are held in memory.
         replace(m, bomb("entries/1/values.npy", archive::npy_header("<c16", std::vector<std::uint64_t>{1 << 26, 1})));
       },
       "sparse values shape disagrees with sparse indices: archive member \"entries/1/values.npy\" is 67108864 x 1, "
       "\"entries/1/rows.npy\" holds 2 indices (values must be 2 x 1) (entry \"b\")"},
      {"deflated row indices of a gigabyte for two values",
       [&](Members& m) {
         // 2^27 indices of 8 bytes make up the same gigabyte. Here the long array is the rows, and
         // the message compares it with the two values actually present.
         replace(m, bomb("entries/1/rows.npy", archive::npy_header("<u8", std::vector<std::uint64_t>{1 << 27})));
       },
       "sparse values shape disagrees with sparse indices: archive member \"entries/1/values.npy\" is 2 x 1, "
       "\"entries/1/rows.npy\" holds 134217728 indices (values must be 134217728 x 1) (entry \"b\")"},
      {"deflated column indices of a gigabyte for two rows",
       [&](Members& m) {
         replace(m, bomb("entries/1/columns.npy", archive::npy_header("<u8", std::vector<std::uint64_t>{1 << 27})));
       },
       "sparse archive arrays have unequal lengths: archive member \"entries/1/rows.npy\" holds 2, "
       "\"entries/1/columns.npy\" 134217728 (entry \"b\")"},
      {"deflated dense matrix of a gigabyte for a 2 x 2 entry",
       [&](Members& m) {
         replace(m,
                 bomb("entries/0/matrix.npy", archive::npy_header("<c16", std::vector<std::uint64_t>{8192, 8192})));
       },
       "dense entry shape disagrees with the manifest: archive member \"entries/0/matrix.npy\" is 8192 x 8192, the "
       "manifest declares 2 x 2 (entry \"a\")"},
      {"deflated dense matrix whose shape disagrees with the manifest",
       [&](Members& m) {
         replace(m, deflated_member("entries/0/matrix.npy",
                                    deflate_with_run(npy_complex(3, 2, std::vector<Complex>(6)), 0)));
       },
       "dense entry shape disagrees with the manifest: archive member \"entries/0/matrix.npy\" is 3 x 2, the "
       "manifest declares 2 x 2 (entry \"a\")"},
      {"deflated dense matrix of a gigabyte that the manifest agrees with",
       [&](Members& m) {
         // The manifest now declares 8192 x 8192 as well, which is 67108864 elements or 1 GiB.
         // Nothing is inconsistent any more, so the refusal depends on the memory available.
         m["manifest.tsv"].data = "a\tdense\t8192\t8192\t0\t0\t0\n";
         replace(m,
                 bomb("entries/0/matrix.npy", archive::npy_header("<c16", std::vector<std::uint64_t>{8192, 8192})));
       },
       "archive member \"entries/0/matrix.npy\": NPY array of 67108864 elements is too large to hold", true},
      {"two dense matrices of a gigabyte sharing one deflate stream",
       [&](Members& m) {
         m.share_dense(
             "8192\t8192",
             deflate_with_run(archive::npy_header("<c16", std::vector<std::uint64_t>{8192, 8192}), kGiB));
       },
       "archive members \"entries/0/matrix.npy\" and \"entries/1/matrix.npy\" overlap"},
  };
  std::vector<std::string> paths;
  for (std::size_t k = 0; k < std::size(cases); ++k) {
    Members m;
    cases[k].edit(m);
    // Each case keeps a file of its own, because the child reads them all again after this loop.
    paths.push_back(dir.file("crafted" + std::to_string(k) + ".zip"));
    write_file(paths.back(), raw_zip(m.list));
    // Without a limit this archive may load, so it is not tried here. Its path is already in the
    // list, which keeps paths and messages in step for the child.
    if (cases[k].only_limited) continue;
    SCOPED_TRACE(cases[k].what);
    expect_error([&] { archive::load_zip(paths.back()); }, ErrorKind::ArchiveError, kArchive + cases[k].message);
  }
  // The checks without a limit have run by now, so skipping here gives up only the part in the
  // child.
  if (talvo::testing::kSanitized) GTEST_SKIP() << "an address-space limit cannot be set under the sanitizer";
  std::vector<std::string> messages;
  for (const Case& c : cases) messages.push_back(kArchive + c.message);
  // Room for half of the gigabyte that must be refused, above what this
  // process already maps (its libraries and threads, which the CPUs decide).
  const int code = refusals_in_limited_child(paths, messages, address_space() + (kGiB << 20) / 2, 0);
  EXPECT_EQ(code, 0) << (code > 0 && code <= static_cast<int>(std::size(cases)) ? cases[code - 1].what
                                                                                : child_failure(code));
}

// NPY headers whose length field declares more than the bound are refused
// before a byte of the header is read: in a child whose address space may
// grow by only 16 MiB, each after reading at most 192 KiB of the file (the
// two searches for the directory at its end take 64 KiB each), where the
// compressed header alone (a gigabyte or 256 MiB, deflated) takes about
// 1 MiB or 260 KiB.
TEST(ArchiveLoad, OversizedNpyHeadersAreRefusedUnread) {
  TempDir dir;
  constexpr std::uint32_t kMiB = 1 << 20;
  // The tuple is left open on purpose: the "1," pairs that follow continue it, so a parser that
  // began on this header would face a shape of hundreds of millions of dimensions.
  const std::string shape_start = "{'descr': '<u8', 'fortran_order': False, 'shape': (";
  const std::string values_dictionary = "{'descr': '<c16', 'fortran_order': False, 'shape': (2, 1), }";
  // The member's content: the NPY preamble of that major version declaring
  // a header of all that follows it, `text` and then `mebibytes` MiB of
  // `pattern`, deflated.
  struct Case {
    const char* what;
    const char* member;
    char major;
    std::string text;
    std::uint32_t mebibytes;
    const char* pattern;
  };
  // 57 characters of dictionary, spaces up to the bound, and one line feed come to the bound plus
  // 1. The header is otherwise well formed, so its length is all that can be refused.
  const std::string just_beyond =
      kRowsDictionary + std::string(archive::kMaxNpyHeaderLength - kRowsDictionary.size(), ' ') + "\n";
  const Case cases[] = {
      {"version 2 header of a gigabyte of \"1,\" in the shape", "entries/1/rows.npy", '\x02', shape_start,
       1024, "1,"},
      {"version 3 header of 256 MiB of spaces", "entries/1/values.npy", '\x03', values_dictionary, 256, " "},
      {"version 2 header one byte beyond the bound", "entries/1/rows.npy", '\x02', just_beyond, 0, " "},
  };
  std::vector<std::string> paths;
  std::vector<std::string> messages;
  for (std::size_t k = 0; k < std::size(cases); ++k) {
    SCOPED_TRACE(cases[k].what);
    const Case& c = cases[k];
    // The declared length matches what really follows. The largest, 1024 MiB plus the text, is a
    // little over 2^30 and fits in 32 bits.
    const std::uint32_t length = static_cast<std::uint32_t>(c.text.size()) + c.mebibytes * kMiB;
    Members m;
    m[c.member] = deflated_member(
        c.member, deflate_with_run(declared_preamble(c.major, length, c.text), c.mebibytes, c.pattern));
    paths.push_back(dir.file("header" + std::to_string(k) + ".zip"));
    write_file(paths.back(), raw_zip(m.list));
    // For version 3 the limit is worded in characters, for version 2 in bytes, and the expected
    // text follows the major version.
    messages.push_back(kArchive + "archive member \"" + c.member + "\": NPY header of " +
                       std::to_string(length) + " bytes exceeds the limit of 10000 " +
                       (c.major == '\x03' ? "characters" : "bytes"));
    expect_error([&] { archive::load_zip(paths.back()); }, ErrorKind::ArchiveError, messages.back());
  }
  if (talvo::testing::kSanitized) GTEST_SKIP() << "an address-space limit cannot be set under the sanitizer";
  // The address space may grow by 16 MiB and each load may read 196608 bytes. With the two
  // directory searches of 64 KiB taken off, 64 KiB remain for everything else, well below the size
  // of either large compressed header.
  const int code =
      refusals_in_limited_child(paths, messages, address_space() + (std::uint64_t{16} << 20), 192 << 10);
  EXPECT_EQ(code, 0) << (code > 0 && code <= static_cast<int>(std::size(cases)) ? cases[code - 1].what
                                                                                : child_failure(code));
}

// The end-of-directory record may carry a comment, but not one holding a
// second record that reaches the end of the file too: which directory a
// reader takes must not be open to choice.
TEST(ArchiveLoad, DirectoriesThatLeaveAChoiceAreRefused) {
  TempDir dir;
  const std::string plain = raw_zip(Members{}.list);
  // An end-of-directory record without a comment is 22 bytes long, so the cut separates it from
  // the members and the directory before it.
  const std::string body = plain.substr(0, plain.size() - 22);
  const std::string end = plain.substr(plain.size() - 22);
  const auto with_comment = [&](const std::string& comment) {
    std::string record = end;
    // Byte 20 is the low byte of the two-byte comment length. Setting it alone is enough for
    // comments below 256 bytes; the ones used here have 13 and 22.
    record[20] = static_cast<char>(comment.size());
    return body + record + comment;
  };
  write_file(dir.file("comment.zip"), with_comment("saved by hand"));
  EXPECT_EQ(archive::load_zip(dir.file("comment.zip")).entries().size(), 2u);
  // The comment is a copy of the record itself. The first record reaches the end of the file
  // through its 22-byte comment and the second reaches it with none, so both could be taken as the
  // directory's end.
  write_file(dir.file("two.zip"), with_comment(end));
  expect_error([&] { archive::load_zip(dir.file("two.zip")); }, ErrorKind::ArchiveError,
               kArchive + "archive directory is ambiguous");
}

// Loading a CSR entry must give the same storage, and the same answer to is_real, as building the
// operator from the same triplets in memory.
TEST(ArchiveLoad, CsrEntriesMatchTheTripletBuild) {
  TempDir dir;
  struct Case {
    std::vector<std::uint64_t> rows;
    std::vector<std::uint64_t> cols;
    std::vector<Complex> values;
  };
  // In turn: sorted positions with an empty row and negative zeros, sorted positions with a tiny
  // value, rows out of order, a repeated position, and no elements. In the repeated one, 1 and -1
  // + 1e-300i cancel in the real part and leave 1e-300i at (1, 2).
  const Case cases[] = {
      {{0, 0, 2}, {1, 2, 0}, {Complex(1.0, -0.0), Complex(-2.5, 0.0), Complex(-0.0, 0.0)}},
      {{0, 1, 1, 2},
       {0, 0, 2, 1},
       {Complex(1e-17, 0.0), Complex(-0.0, 1.0), Complex(2.0, -0.0), Complex(0.5, 0.5)}},
      {{2, 0, 1}, {0, 1, 1}, {Complex(3.0, 0.0), Complex(0.0, 1.0), Complex(1.0, 0.0)}},
      {{1, 1, 1}, {2, 2, 0}, {Complex(1.0, 0.0), Complex(-1.0, 1e-300), Complex(4.0, 0.0)}},
      {{}, {}, {}},
  };
  for (const Case& c : cases) {
    Members m;
    m["manifest.tsv"].data = "b\tcsr\t3\t3\t0\t0\t0\n";
    m["entries/0/rows.npy"].data = npy_u64(c.rows);
    m["entries/0/columns.npy"].data = npy_u64(c.cols);
    m["entries/0/values.npy"].data = npy_complex(c.values.size(), 1, c.values);
    std::vector<Triplet> triplets;
    for (std::size_t k = 0; k < c.rows.size(); ++k)
      triplets.push_back(Triplet{c.rows[k], c.cols[k], c.values[k]});
    const Operator expected = Operator::from_triplets(3, 3, triplets, MatrixFormat::Csr);
    const Operator loaded = load(dir, m).entries().at("b").op;
    EXPECT_EQ(loaded.storage(), expected.storage());
    EXPECT_EQ(loaded.is_real(), expected.is_real());
  }
}

TEST(ArchiveLoad, ManifestShapesMeetTheSizeChecks) {
  TempDir dir;
  Members m;
  // 4611686018427387904 is 2^62. CSC keeps a pointer per column, so this shape cannot be held even
  // though the three arrays are empty and agree with each other.
  m["manifest.tsv"].data = "b\tcsc\t2\t4611686018427387904\t0\t0\t0\n";
  m["entries/0/rows.npy"].data = npy_u64({});
  m["entries/0/columns.npy"].data = npy_u64({});
  m["entries/0/values.npy"].data = npy_complex(0, 1, {});
  expect_error([&] { load(dir, m); }, ErrorKind::DimensionMismatch);
}

TEST(ArchivePaths, FaultsBeforeAnyFile) {
  TempDir dir;
  OperatorArchive archive;
  archive.insert("H", Operator::from_dense(1, 1, {1.0}), std::nullopt);
  // The length 7 keeps the zero byte inside the string. A system call would stop at it and use a
  // file named "x", so the path has to be refused before it gets that far.
  const std::string nul("x\0y.zip", 7);
  expect_error([&] { archive::save_zip(archive, dir.path() + "/" + nul); }, ErrorKind::ArchiveError,
               kArchive + "archive path contains a NUL byte");
  expect_error([&] { archive::load_zip(dir.path() + "/" + nul); }, ErrorKind::ArchiveError,
               kArchive + "archive path contains a NUL byte");

  const std::string fifo = dir.file("fifo");
  // Opening a FIFO for reading normally blocks until a writer appears, so a loader that opened it
  // without checking its type could hang here.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string sub = dir.file("sub");
  ASSERT_EQ(::mkdir(sub.c_str(), 0700), 0);
  for (const std::string& path : {fifo, sub, std::string("/dev/null")}) {
    const std::string message = kArchive + "archive path \"" + path + "\" is not a regular file";
    expect_error([&] { archive::load_zip(path); }, ErrorKind::ArchiveError, message);
    if (path != "/dev/null") {
      expect_error([&] { archive::save_zip(archive, path); }, ErrorKind::ArchiveError, message);
    }
  }
  // A file call that fails names the path; a missing directory is named
  // with what to do, and doing it lets the save through.
  expect_error([&] { archive::load_zip(dir.file("missing.zip")); }, ErrorKind::ArchiveError,
               kArchive + "No such file or directory: archive path \"" + dir.file("missing.zip") +
                   "\" cannot be read");
  expect_error([&] { archive::save_zip(archive, dir.file("missing/a.zip")); }, ErrorKind::ArchiveError,
               kArchive + "No such file or directory: archive path \"" + dir.file("missing/a.zip") +
                   "\" cannot be written: no file can be created in its directory \"" + dir.file("missing") +
                   "\"; create the directory first");
  // A regular file stands where the path needs a directory. The error is then "Not a directory",
  // and the save's message leaves out the advice to create one.
  write_file(dir.file("plain"), "x");
  expect_error([&] { archive::load_zip(dir.file("plain/a.zip")); }, ErrorKind::ArchiveError,
               kArchive + "Not a directory: archive path \"" + dir.file("plain/a.zip") + "\" cannot be read");
  expect_error([&] { archive::save_zip(archive, dir.file("plain/a.zip")); }, ErrorKind::ArchiveError,
               kArchive + "Not a directory: archive path \"" + dir.file("plain/a.zip") +
                   "\" cannot be written");
  // Does what the message above advised, and the same save then has to succeed.
  ASSERT_EQ(::mkdir(dir.file("missing").c_str(), 0700), 0);
  archive::save_zip(archive, dir.file("missing/a.zip"));
  EXPECT_EQ(archive::load_zip(dir.file("missing/a.zip")).entries().size(), 1u);
  // The file goes before its directory, since rmdir takes only empty directories. This clearing up
  // is what lets the final count find just three names and so notice leftovers of the failed
  // saves.
  ASSERT_EQ(std::remove(dir.file("missing/a.zip").c_str()), 0);
  ASSERT_EQ(::rmdir(dir.file("missing").c_str()), 0);
  ASSERT_EQ(std::remove(dir.file("plain").c_str()), 0);
  // The text has 21 bytes, one fewer than the shortest end-of-directory record.
  write_file(dir.file("text.zip"), "not a zip file at all");
  expect_error([&] { archive::load_zip(dir.file("text.zip")); }, ErrorKind::ArchiveError,
               kArchive + "Not a zip archive: the ZIP directory of \"" + dir.file("text.zip") +
                   "\" or a member header it points to is missing or damaged (a truncated or altered file, or "
                   "not a ZIP file); save the archive again");
  EXPECT_EQ(dir.listing().size(), 3u);  // fifo, sub, text.zip
}

// A producer of a size it never has to deliver.
class HugeProducer final : public archive::ByteProducer {
 public:
  // One byte above the limit. The size is merely stated, so the test needs neither the memory nor
  // the disk space for such a member.
  std::uint64_t size() const noexcept override { return archive::kMaxMemberSize + 1; }
  std::size_t read(std::span<std::byte>) override { return 0; }
  void rewind() noexcept override {}
};

TEST(ArchivePaths, MembersAbove4GiBAreRefusedBeforeAnyFile) {
  TempDir dir;
  std::vector<archive::ZipMember> members;
  // An acceptable member comes first. A writer that checked sizes while writing would have created
  // the file by the time it met the second one, and the empty listing at the end would show that.
  members.push_back({"small", std::make_unique<archive::TextProducer>("x")});
  members.push_back({"big", std::make_unique<HugeProducer>()});
  expect_error([&] { archive::write_zip_file(dir.file("big.zip"), std::move(members)); },
               ErrorKind::ArchiveError, kArchive + "archive member \"big\" exceeds 4 GiB");
  EXPECT_TRUE(dir.listing().empty());
}

TEST(ArchivePaths, FailedSaveKeepsTheOldFile) {
  TempDir dir;
  const std::string path = dir.file("keep.zip");
  OperatorArchive small;
  small.insert("H", Operator::from_dense(2, 2, {0.0, 1.0, 1.0, 0.0}), std::nullopt);
  archive::save_zip(small, path);
  const std::string before = read_file(path);

  // Random values do not compress: the file outgrows the size limit.
  std::mt19937_64 random(3);
  std::uniform_real_distribution<double> uniform(-1.0, 1.0);
  // 4096 complex values of 16 bytes are 65536 bytes, eight times the limit of 8192 set in the
  // child.
  std::vector<Complex> values(64 * 64);
  for (Complex& v : values) v = Complex(uniform(random), uniform(random));
  OperatorArchive large;
  large.insert("H", Operator::from_dense(64, 64, values), std::nullopt);

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Going over RLIMIT_FSIZE raises SIGXFSZ, which by default ends the process. Ignoring it makes
    // the write fail with an error instead, so the save's own error handling gets to run.
    std::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{8192, 8192};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    // The code stays 1 if the save goes through, becomes 0 when it fails because of the file's
    // size, and 2 when it fails with another TalvoError.
    int code = 1;
    try {
      archive::save_zip(large, path);
    } catch (const TalvoError& e) {
      code = std::string(e.what()).find("File too large") != std::string::npos ? 0 : 2;
    }
    ::_exit(code);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << talvo::testing::child_end_text(status);
  // The old archive must be unchanged byte for byte, and the directory listing must show no partly
  // written file beside it.
  EXPECT_EQ(read_file(path), before);
  EXPECT_EQ(dir.listing(), std::vector<std::string>{"keep.zip"});

  // Without the limit the same save replaces the file.
  archive::save_zip(large, path);
  // The comparison with the original vector is exact, so the values must survive saving and
  // loading without rounding.
  EXPECT_EQ(archive::load_zip(path).entries().at("H").op.to_dense(), values);
  EXPECT_EQ(dir.listing(), std::vector<std::string>{"keep.zip"});
}

}  // namespace
}  // namespace talvo
