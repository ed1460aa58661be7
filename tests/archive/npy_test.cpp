/*
 * Tests the writing and reading of NPY arrays: one-dimensional uint64 vectors and complex128
 * matrices. On the way out, npy_header makes the preamble and the element bytes follow it, either
 * into a sink or through a producer read in chunks. On the way in, parse_npy_header reads the
 * preamble and leaves the source at the first element, and the two array readers then check type
 * and shape before they take the values. The helpers build bytes by hand, so that expected output
 * and malformed input do not depend on the writer. The tables of refused input pin exact messages,
 * including byte offsets, so a change in the order of the checks can break them.
 */
#include "archive/npy.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "test_support.hpp"

namespace talvo::archive {
namespace {

using talvo::testing::expect_error;

// Copies the value as it lies in memory, which gives the order of a "<" descriptor on a
// little-endian host.
std::string le64(std::uint64_t v) {
  std::string out(8, '\0');
  std::memcpy(out.data(), &v, 8);
  return out;
}

// A copy of the bits, so that values such as 5e-324 are compared exactly, with no trip through
// decimal text.
std::string le_double(double v) {
  std::string out(8, '\0');
  std::memcpy(out.data(), &v, 8);
  return out;
}

// A preamble of the given version around a header text, padded as written.
std::string preamble(std::string_view dictionary, int major = 1, int minor = 0, bool line_feed = true) {
  // No spaces are added, so the total is in general not a multiple of 16; the reader has to accept
  // that.
  std::string text(dictionary);
  // Leaving out the line feed lets a header end inside a UTF-8 character or on an unfinished line.
  // A line feed after it would turn these into other cases.
  if (line_feed) text += '\n';
  std::string out = "\x93NUMPY";
  out += static_cast<char>(major);
  out += static_cast<char>(minor);
  // The length counts the line feed but not the magic, the version or the length field itself.
  const std::uint32_t length = static_cast<std::uint32_t>(text.size());
  out += static_cast<char>(length & 0xFF);
  out += static_cast<char>((length >> 8) & 0xFF);
  // Version 1 has a length of two bytes, so the text starts at byte 10. The other versions get
  // four bytes and start at byte 12; for the unsupported versions 0 and 4 this makes no
  // difference, as the version is refused first.
  if (major != 1) {
    out += static_cast<char>((length >> 16) & 0xFF);
    out += static_cast<char>(length >> 24);
  }
  return out + text;
}

NpyHeader parse(const std::string& bytes) {
  BufferSource source(bytes);
  return parse_npy_header(source);
}

// Each case gives the length of the dictionary text and the number of spaces after it, and the
// header must also parse back to the same descriptor and shape.
TEST(NpyHeader, LayoutOfThePreamble) {
  struct Case {
    const char* descriptor;
    std::vector<std::uint64_t> shape;
    std::size_t dictionary;
    std::size_t padding;
  };
  // All six rows come to 80 bytes, for example 10 + 57 + 12 + 1 and 10 + 67 + 2 + 1.
  const Case cases[] = {
      {"<u8", {5}, 57, 12},           {"|u1", {1}, 57, 12}, {"<c16", {4, 4}, 60, 9},
      {"<c16", {12345678, 1}, 67, 2}, {"<u8", {}, 55, 14},  {"<c16", {0, 1}, 60, 9},
  };
  for (const Case& c : cases) {
    const std::string h = npy_header(c.descriptor, c.shape);
    SCOPED_TRACE(h);
    // 10 bytes come before the dictionary and one line feed after the spaces. An ASSERT is used
    // because the lines below index into h by these sizes.
    ASSERT_EQ(h.size(), 10 + c.dictionary + c.padding + 1);
    EXPECT_EQ(h.size() % 16, 0u);
    // The explicit length 8 is needed because the minor version is a zero byte, at which a plain
    // literal would end.
    EXPECT_EQ(h.substr(0, 8), std::string("\x93NUMPY\x01\x00", 8));
    // The low byte comes first. The casts keep a byte above 127 from becoming negative.
    const std::size_t length = static_cast<unsigned char>(h[8]) | (static_cast<unsigned char>(h[9]) << 8);
    EXPECT_EQ(length, c.dictionary + c.padding + 1);
    EXPECT_EQ(h.substr(10 + c.dictionary, c.padding), std::string(c.padding, ' '));
    EXPECT_EQ(h.back(), '\n');
    const NpyHeader back = parse(h);
    EXPECT_EQ(back.descriptor, c.descriptor);
    EXPECT_EQ(back.shape, c.shape);
  }
  EXPECT_EQ(npy_header("<u8", std::vector<std::uint64_t>{5}).substr(10, 57),
            "{'descr': '<u8', 'fortran_order': False, 'shape': (5,), }");
  // The header text has 57 + 12 + 1 = 70 bytes, which is 0x46.
  EXPECT_EQ(npy_header("<u8", std::vector<std::uint64_t>{5}).substr(8, 2), std::string("\x46\x00", 2));
}

TEST(NpyHeader, PaddingZeroAndTooLong) {
  // A dictionary of 101 bytes needs no padding: 10 + 101 + 1 = 112.
  const std::vector<std::uint64_t> shape = {123456789012345678ull, 1234567890123456789ull, 1234ull};
  const std::string h = npy_header("<c16", shape);
  EXPECT_EQ(h.size(), 112u);
  // The closing brace stands directly before the line feed, so there is no padding; a writer that
  // rounded up regardless would add 16 spaces.
  EXPECT_EQ(h[h.size() - 2], '}');
  // 30000 dimensions take about 90000 characters, more than the 65535 that the two-byte length of
  // version 1 can state.
  const std::vector<std::uint64_t> many(30000, 7);
  expect_error([&] { npy_header("<u8", many); }, ErrorKind::ArchiveError,
               "archive error: NPY v1 header is too long");
}

TEST(NpyWrite, ElementsFollowThePreamble) {
  StringSink u64;
  // The eight bytes of the middle value all differ, so a wrong byte order cannot go unnoticed.
  const std::vector<std::uint64_t> values = {1, 0x0102030405060708ull, UINT64_MAX};
  write_u64_npy(u64, values);
  EXPECT_EQ(u64.text, npy_header("<u8", std::vector<std::uint64_t>{3}) + le64(1) +
                          le64(0x0102030405060708ull) + le64(UINT64_MAX));

  StringSink complex;
  // Each element is written as its real part and then its imaginary part. 5e-324 is the smallest
  // positive double and would be lost if small values were flushed to zero.
  const std::vector<Complex> z = {{1.0, -0.5}, {0.1, 5e-324}};
  write_complex_npy(complex, 1, 2, z);
  EXPECT_EQ(complex.text, npy_header("<c16", std::vector<std::uint64_t>{1, 2}) + le_double(1.0) +
                              le_double(-0.5) + le_double(0.1) + le_double(5e-324));

  StringSink empty;
  // An array without elements still has a full header, which keeps the shape 0 x 1.
  write_complex_npy(empty, 0, 1, {});
  EXPECT_EQ(empty.text, npy_header("<c16", std::vector<std::uint64_t>{0, 1}));

  // Both refused calls share this sink, which must stay empty: the count is checked before the
  // first header byte goes out. A 2 x 2 matrix needs 4 values and z has 2.
  StringSink untouched;
  expect_error([&] { write_complex_npy(untouched, 2, 2, z); }, ErrorKind::DimensionMismatch,
               "dimension mismatch: archive matrix values do not match its shape");
  // The product UINT64_MAX * 2 does not fit in 64 bits and is reported as a mismatch like any
  // other wrong count.
  expect_error([&] { write_complex_npy(untouched, UINT64_MAX, 2, z); }, ErrorKind::DimensionMismatch);
  EXPECT_TRUE(untouched.text.empty());
}

TEST(NpyWrite, ChunkedReadsSplitElementsAnywhere) {
  std::vector<Complex> z;
  // The real and imaginary parts change with k, so swapped, lost or repeated elements show up in
  // the comparison.
  for (int k = 0; k < 37; ++k) z.emplace_back(k * 1.5, -k);
  StringSink whole;
  write_complex_npy(whole, 37, 1, z);
  const auto producer = complex_npy(37, 1, z);
  ASSERT_EQ(producer->size(), whole.text.size());
  // The header takes 80 bytes and each element 16. A chunk of 16 therefore ends on element
  // borders, while 1, 3, 7 and 100 cut through elements or span the end of the header.
  for (const std::size_t chunk : {1u, 3u, 7u, 16u, 100u}) {
    // The one producer serves all chunk sizes, so each round has to start again from the first
    // header byte.
    producer->rewind();
    std::string got;
    std::vector<std::byte> buffer(chunk);
    // A read returns the number of bytes it put into the buffer, and 0 at the end. Only these n
    // bytes are appended, as the last piece can be shorter than the buffer.
    for (std::size_t n; (n = producer->read(buffer)) > 0;)
      got.append(reinterpret_cast<const char*>(buffer.data()), n);
    EXPECT_EQ(got, whole.text) << chunk;
  }
}

TEST(NpyRead, RoundTripOfBothElementTypes) {
  StringSink sink;
  const std::vector<std::uint64_t> values = {3, 1, 4, 1, 5, 9, 2, 6};
  write_u64_npy(sink, values);
  // The shape decides how many elements are read, so the reader stops after 8 values and does not
  // ask for the end of the source.
  const std::string trailing = sink.text + "trailing bytes are ignored";
  BufferSource a(trailing);
  EXPECT_EQ(read_u64_vector(a), values);

  StringSink matrix;
  const std::vector<Complex> z = {{1, 2}, {-0.0, 0.1}, {5e-324, -1e300}, {0, 0}, {7, 8}, {9, 10}};
  write_complex_npy(matrix, 2, 3, z);
  BufferSource b(matrix.text);
  const ComplexMatrix m = read_complex_matrix(b);
  EXPECT_EQ(m.rows, 2u);
  EXPECT_EQ(m.cols, 3u);
  ASSERT_EQ(m.values.size(), z.size());
  // Compares bits, because -0.0 == 0.0 holds and a lost sign would pass a comparison of values.
  EXPECT_EQ(std::memcmp(m.values.data(), z.data(), z.size() * sizeof(Complex)), 0);

  // One dimension goes to the vector reader and two to the matrix reader; no element bytes follow
  // either header.
  for (const auto& shape : {std::vector<std::uint64_t>{0}, std::vector<std::uint64_t>{0, 1}}) {
    const std::string bytes = npy_header(shape.size() == 1 ? "<u8" : "<c16", shape);
    BufferSource c(bytes);
    if (shape.size() == 1) {
      EXPECT_TRUE(read_u64_vector(c).empty());
    } else {
      EXPECT_TRUE(read_complex_matrix(c).values.empty());
    }
  }
}

// Header texts in the Python literal grammar, read as NumPy reads them.
TEST(NpyRead, HeaderForms) {
  const std::string numpy = "{'descr': '<u8', 'fortran_order': False, 'shape': (5,), }";
  struct Case {
    std::string bytes;
    const char* descriptor;
    std::vector<std::uint64_t> shape;
  };
  // The numbers follow Python: 0x10 is 16, 0o7 is 7, 0B11 is 3, 1_000 is 1000, and 00 and 0_0 are
  // both 0. In '\x3cu\70' the hex escape gives "<" and the octal escape gives "8", so the text is
  // "<u8". The R prefix, the triple quotes and the backslash at a line end are read as in Python
  // too.
  const Case cases[] = {
      {preamble(numpy, 2), "<u8", {5}},
      {preamble(numpy, 3), "<u8", {5}},
      {preamble(numpy + "   "), "<u8", {5}},
      {preamble("{\"descr\": \"<c16\", \"fortran_order\": False, \"shape\": (4, 4)}"), "<c16", {4, 4}},
      {preamble("{'descr':'<u8','fortran_order':False,'shape':( 3 , )}"), "<u8", {3}},
      {preamble("{'descr': '<u8', 'fortran_order': False, 'shape': ()}"), "<u8", {}},
      // Adjacent texts join; a comment hides what follows it on its line.
      {preamble("{'de' \"scr\": '<' 'u8', # 'shape': (9,),\n 'fortran_order': False,\n"
                " 'shape': (0x10, 0o7, 0B11, 1_000, 00, 0_0,)}"),
       "<u8",
       {16, 7, 3, 1000, 0, 0}},
      {preamble(
           "# written by hand\n\n({'descr': u'<c16', 'fortran_order': (False), 'shape': ((2), 3)})  # end"),
       "<c16",
       {2, 3}},
      {preamble("{'descr': '\\x3cu\\70', 'fortran_order': False, 'shape': (5,)}"), "<u8", {5}},
      {preamble("{'''descr''': R'<u8', \"\"\"fortran_order\"\"\": False, 'shape': (5,)}"), "<u8", {5}},
      {preamble("{'descr': '<u\\\n8', 'fortran_order': False, \\\n 'shape': (5,)}"), "<u8", {5}},
      {preamble(" \t{'descr': '<u8', 'fortran_order': False, 'shape': (5,)} # gr\xc3\xbc\xc3\x9f\n\n"),
       "<u8",
       {5}},
      {preamble("{'descr': '>i8', 'fortran_order': False, 'shape': (2,)}"), ">i8", {2}},
  };
  // The parser returns the descriptor as text without judging it, so '>i8' passes here; the array
  // readers are the ones to refuse a type.
  for (const Case& c : cases) {
    const NpyHeader h = parse(c.bytes);
    EXPECT_EQ(h.descriptor, c.descriptor) << c.bytes;
    EXPECT_EQ(h.shape, c.shape) << c.bytes;
  }
}

// Each input must fail with exactly the given message. Offsets in the messages count from 0 at the
// start of the header text, after the length field.
TEST(NpyRead, RefusedHeaders) {
  const std::string ok = "{'descr': '<u8', 'fortran_order': False, 'shape': (5,), }";
  // The shape starts at byte 50 of the text, which fixes the offsets below: in "(3,,4)" the second
  // comma is at byte 53.
  auto with_shape = [](std::string_view shape) {
    return preamble("{'descr': '<u8', 'fortran_order': False, 'shape': " + std::string(shape) + "}");
  };
  // Shared by repeated, extra and non-text keys; a key that is absent has its own message.
  const std::string keys = "NPY header keys must be 'descr', 'fortran_order' and 'shape', each once";
  struct Case {
    std::string bytes;
    std::string message;
  };
  // The first literal ends at its zero byte, so the magic must be refused before the whole version
  // is read. The length bytes are little-endian: 11 27 is 0x2711 = 10001, one above the bound, and
  // 10 27 is 10000, which passes the bound and fails because no text follows. Version 3 allows 4 *
  // 10000 bytes, so 41 9c, which is 40001, is the first length refused. In the last row, 40
  // brackets are opened and the 33rd, at byte 32, is one too many.
  const Case cases[] = {
      {"\x93NUMPZ\x01\x00", "invalid NPY magic"},
      {preamble(ok, 4), "unsupported NPY version 4.0"},
      {preamble(ok, 0), "unsupported NPY version 0.0"},
      // NumPy reads the minor version 0 only.
      {preamble(ok, 1, 5), "unsupported NPY version 1.5"},
      {preamble(ok, 2, 1), "unsupported NPY version 2.1"},
      {preamble(ok, 3, 1), "unsupported NPY version 3.1"},
      {"\x93NUM", "failed to fill whole buffer"},
      {std::string("\x93NUMPY\x01\x00\x46", 9), "failed to fill whole buffer"},
      {preamble(ok).substr(0, 40), "NPY array is larger than its archive member"},
      // Header lengths above NumPy's 10000 characters are refused before
      // the source is asked for them (in version 3, above four bytes per
      // character); up to the bound, the source must hold them.
      {std::string("\x93NUMPY\x02\x00\xff\xff\xff\xff", 12),
       "NPY header of 4294967295 bytes exceeds the limit of 10000 bytes"},
      {std::string("\x93NUMPY\x01\x00\x11\x27", 10), "NPY header of 10001 bytes exceeds the limit of 10000 bytes"},
      {std::string("\x93NUMPY\x03\x00\x41\x9c\x00\x00", 12),
       "NPY header of 40001 bytes exceeds the limit of 10000 characters"},
      {std::string("\x93NUMPY\x02\x00\x10\x27\x00\x00", 12), "NPY array is larger than its archive member"},
      {preamble("{'descr': '<u8', \xff 'shape': (5,)}"), "invalid utf-8 sequence of 1 bytes from index 17"},
      {preamble("{'descr': '<u8', 'shape': (5,)} \xe2\x82", 1, 0, false),
       "incomplete utf-8 byte sequence from index 32"},
      {preamble("{'descr': '<u8', 'fortran_order': True, 'shape': (5,)}"),
       "Fortran-ordered NPY matrices are not supported"},
      {preamble("{'descr': '<u8', 'fortran_order':True, 'shape': (5,)}"),
       "Fortran-ordered NPY matrices are not supported"},
      {preamble("{\"descr\": \"<u8\", \"fortran_order\" : (True), \"shape\": (5,)}"),
       "Fortran-ordered NPY matrices are not supported"},
      {preamble("{'descr': '<u8', 'fortran_order': 0, 'shape': (5,)}"),
       "NPY fortran_order must be True or False"},
      {preamble("{'descr': '<u8', 'fortran_order': Falsey, 'shape': (5,)}"),
       "invalid NPY header: unknown name at byte 34"},
      // Keys: the three, each once (Python would keep the last of two).
      {preamble("{'descr': '<u8', 'fortran_order': False, 'fortran_order': False, 'shape': (5,)}"), keys},
      {preamble("{'descr': '<u8', \"descr\": '<u8', 'fortran_order': False, 'shape': (5,)}"), keys},
      {preamble("{'descr': '<u8', 'fortran_order': False, 'shape': (5,), 'shape': (6,)}"), keys},
      {preamble("{'descr': '<u8', 'fortran_order': False, 'shape': (5,), 'extra': 1}"), keys},
      {preamble("{'descr': '<u8', 'fortran_order': False, 'shape': (5,), 7: 1}"), keys},
      {preamble("{'fortran_order': False, 'shape': (5,)}"), "NPY descriptor is missing"},
      {preamble("{'descr': '<u8', 'shape': (5,)}"), "NPY fortran_order is missing"},
      {preamble("{'descr': '<u8', 'fortran_order': False}"), "NPY shape is missing"},
      {preamble("{'descr': 8, 'fortran_order': False, 'shape': (5,)}"), "invalid NPY descriptor"},
      {preamble("{'descr': <u8, 'fortran_order': False, 'shape': (5,)}"),
       "invalid NPY header: unexpected character at byte 10"},
      {preamble("{'descr': '<u8"), "invalid NPY header: line break in a text at byte 14"},
      {preamble("{'descr': b'<u8', 'fortran_order': False, 'shape': (5,)}"),
       "invalid NPY header: unsupported text prefix at byte 10"},
      {preamble("{'descr': f'<u8', 'fortran_order': False, 'shape': (5,)}"),
       "invalid NPY header: unsupported text prefix at byte 10"},
      {preamble("{'descr': '\\N{LESS-THAN SIGN}u8', 'fortran_order': False, 'shape': (5,)}"),
       "invalid NPY header: named escape at byte 13"},
      // Shapes: a tuple of unsigned integers as Python writes them.
      {with_shape("5"), "invalid NPY shape"},
      {with_shape("(5)"), "invalid NPY shape"},
      {with_shape("(-3,)"), "invalid NPY shape"},
      {with_shape("(+2,)"), "invalid NPY shape"},
      {with_shape("(True, 2)"), "invalid NPY shape"},
      {with_shape("('5',)"), "invalid NPY shape"},
      {with_shape("(18446744073709551616,)"), "number too large to fit in target type"},
      {with_shape("(0x1_0000_0000_0000_0000,)"), "number too large to fit in target type"},
      {with_shape("[5]"), "invalid NPY header: unexpected character at byte 50"},
      {with_shape("(,2)"), "invalid NPY header: unexpected character at byte 51"},
      {with_shape("(3,,4)"), "invalid NPY header: unexpected character at byte 53"},
      {with_shape("(5,}"), "invalid NPY header: unexpected character at byte 53"},
      {with_shape("(2.0,)"), "invalid NPY header: malformed number at byte 52"},
      {with_shape("(5L,)"), "invalid NPY header: malformed number at byte 52"},
      {with_shape("(007,)"), "invalid NPY header: leading zero in a decimal number at byte 53"},
      {with_shape("(1__0,)"), "invalid NPY header: malformed number at byte 53"},
      {with_shape("(0x,)"), "invalid NPY header: malformed number at byte 53"},
      // The whole text: one dict and nothing else.
      {preamble("('<u8', False, (5,))"), "NPY header is not a dict"},
      {preamble("[{'descr': '<u8', 'fortran_order': False, 'shape': (5,)}]"), "NPY header is not a dict"},
      {preamble("({'descr': '<u8', 'fortran_order': False, 'shape': (5,)},)"), "NPY header is not a dict"},
      {preamble("({'descr': '<u8', 'fortran_order': False, 'shape': (5,)}"),
       "invalid NPY header: expected ',' or ')' at byte 57"},
      {preamble(ok + ","), "invalid NPY header: text after the dict at byte 57"},
      {preamble(ok + " {}"), "invalid NPY header: text after the dict at byte 58"},
      {preamble("\n  " + ok), "invalid NPY header: indented line at byte 3"},
      {preamble(ok + "\n  ", 1, 0, false), "invalid NPY header: unfinished line after the dict at byte 60"},
      {preamble(ok + "\r"), "invalid NPY header: text after the dict at byte 57"},
      {preamble(ok + "\\"), "invalid NPY header: text after the dict at byte 57"},
      {preamble(ok + "\xe3\x80\x80"), "invalid NPY header: text after the dict at byte 57"},
      {preamble(std::string(40, '(') + ok + std::string(40, ')')),
       "invalid NPY header: brackets nested too deeply at byte 32"},
  };
  for (const Case& c : cases) {
    // The table leaves out the prefix that belongs to the error kind, so it is added here.
    expect_error([&] { parse(c.bytes); }, ErrorKind::ArchiveError, "archive error: " + c.message);
  }
}

// These headers are well formed; the array readers refuse the type, the number of dimensions or
// the size.
TEST(NpyRead, RefusedArrays) {
  // Puts element bytes after an unpadded version 1 preamble. Despite its name it serves the
  // complex cases as well.
  auto u64 = [](std::string_view dictionary, std::string body = {}) { return preamble(dictionary) + body; };
  struct Case {
    std::string bytes;
    bool matrix;
    const char* message;
  };
  const char* kIndex = "sparse index arrays must be one-dimensional uint64 arrays";
  const char* kMatrix = "a complex array must be a C-order complex128 matrix";
  // The large shapes test the arithmetic. 4294967296 squared is 2^64, so the element count already
  // overflows. 2^60 elements of 16 bytes and 2^61 of 8 bytes have counts that fit, but both need
  // 2^64 bytes, which would wrap to 0 and seem to fit an empty body. The shape (3,) needs 24 bytes
  // and gets 16.
  const Case cases[] = {
      {u64("{'fortran_order': False, 'descr': '>u8', 'shape': (1,)}", le64(1)), false, kIndex},
      {u64("{'fortran_order': False, 'descr': '<i8', 'shape': (1,)}", le64(1)), false, kIndex},
      {u64("{'fortran_order': False, 'descr': '<u8', 'shape': (1, 1)}", le64(1)), false, kIndex},
      {u64("{'fortran_order': False, 'descr': '<c8', 'shape': (1, 1)}"), true, kMatrix},
      {u64("{'fortran_order': False, 'descr': '<c16', 'shape': (2,)}"), true, kMatrix},
      {u64("{'fortran_order': False, 'descr': '<c16', 'shape': (4294967296, 4294967296)}"), true,
       "archive matrix size overflow"},
      {u64("{'fortran_order': False, 'descr': '<c16', 'shape': (1152921504606846976, 1)}"), true,
       "NPY array is larger than its archive member"},
      {u64("{'fortran_order': False, 'descr': '<u8', 'shape': (3,)}", le64(1) + le64(2)), false,
       "NPY array is larger than its archive member"},
      {u64("{'fortran_order': False, 'descr': '<u8', 'shape': (2305843009213693952,)}"), false,
       "NPY array is larger than its archive member"},
  };
  for (const Case& c : cases) {
    BufferSource source(c.bytes);
    // The two readers return different types, and the casts to void give both branches of the
    // conditional one type.
    expect_error([&] { c.matrix ? (void)read_complex_matrix(source) : (void)read_u64_vector(source); },
                 ErrorKind::ArchiveError, std::string("archive error: ") + c.message);
  }
  // The other byte-order characters of the same element types are read.
  const std::string eq_bytes = u64("{'fortran_order': False, 'descr': '=u8', 'shape': (1,)}", le64(42));
  BufferSource eq(eq_bytes);
  EXPECT_EQ(read_u64_vector(eq), std::vector<std::uint64_t>{42});
  // The 16 bytes after the header are one element, with real part 1 and imaginary part 2.
  const std::string bar_bytes =
      u64("{'fortran_order': False, 'descr': '|c16', 'shape': (1, 1)}", le_double(1) + le_double(2));
  BufferSource bar(bar_bytes);
  EXPECT_EQ(read_complex_matrix(bar).values, std::vector<Complex>{Complex(1, 2)});
}

}  // namespace
}  // namespace talvo::archive
