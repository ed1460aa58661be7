/*
 * Serialises arrays to NPY bytes and reads them back. For writing, npy_header builds the preamble,
 * and an NpyProducer serves it followed by elements that a fill callback supplies on demand, so
 * the array need not exist as one block in memory. For reading, parse_npy_header has to run first:
 * it leaves the source at the first element. The shape functions then vet descriptor and
 * dimensions, and read_elements takes the values after comparing their byte count with what the
 * source still holds.
 */
#include "archive/npy.hpp"

#include <algorithm>
#include <cstring>
#include <optional>

#include "archive/npy_header_literal.hpp"
#include "core/checked_arithmetic.hpp"
#include "core/memory_limits.hpp"
#include "error/talvo_error.hpp"
#include "error/utf8_check.hpp"

namespace talvo::archive {

namespace {

constexpr char kMagic[6] = {'\x93', 'N', 'U', 'M', 'P', 'Y'};

[[noreturn]] void refuse(const char* text) { throw TalvoError::archive_error(text); }

[[noreturn]] void refuse_too_large() { refuse("NPY array is larger than its archive member"); }

template <class T>
void read_into(ByteSource& in, T* data, std::size_t count) {
  in.read_exact(std::span<std::byte>(reinterpret_cast<std::byte*>(data), count * sizeof(T)));
}

// Refuses `count` elements of `size` bytes that the source cannot still hold.
void require_room(const ByteSource& in, std::uint64_t count, std::uint64_t size) {
  // A product beyond 64 bits counts as too large, so a small wrapped byte count cannot pass the
  // comparison.
  const std::optional<std::uint64_t> bytes = checked_mul(count, size);
  if (!bytes || *bytes > in.remaining()) refuse_too_large();
}

// Bytes read per step: what is held grows with what the source has given.
constexpr std::size_t kReadStep = std::size_t{1} << 20;

// `count` elements of T, room taken once and filled a step at a time.
template <class T>
std::vector<T> read_elements(ByteSource& in, std::uint64_t count) {
  require_room(in, count, sizeof(T));
  if (!holdable(count, sizeof(T))) {
    throw TalvoError::archive_error("NPY array of " + std::to_string(count) + " elements is too large to hold");
  }
  std::vector<T> values;
  // Reserving the full count keeps the resizes below from moving values already read.
  values.reserve(static_cast<std::size_t>(count));
  const std::size_t step = kReadStep / sizeof(T);
  while (values.size() < count) {
    const std::size_t at = values.size();
    // The last step takes what is left: with 8-byte elements a step is 131072, so 200000 elements
    // arrive as 131072 and then 68928.
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(count - at, step));
    values.resize(at + n);
    read_into(in, values.data() + at, n);
  }
  return values;
}

void copy_elements(const void* base, std::size_t element_size, std::uint64_t first, std::size_t n,
                   std::byte* out) {
  std::memcpy(out, static_cast<const std::byte*>(base) + first * element_size, n * element_size);
}

}  // namespace

std::string npy_header(std::string_view descriptor, std::span<const std::uint64_t> shape) {
  std::string dims = "(";
  for (std::size_t k = 0; k < shape.size(); ++k) {
    if (k > 0) dims += ", ";
    dims += std::to_string(shape[k]);
  }
  // A single dimension needs the trailing comma: "(5)" is only a parenthesised integer, which
  // shape_of refuses, while "(5,)" is a tuple. An empty shape gives "()".
  dims += shape.size() == 1 ? ",)" : ")";
  std::string dictionary = "{'descr': '";
  dictionary += descriptor;
  dictionary += "', 'fortran_order': False, 'shape': ";
  dictionary += dims;
  dictionary += ", }";
  const std::size_t t = dictionary.size();
  // Ten bytes precede the dictionary and a line feed follows the padding, so t + p + 11 must be a
  // multiple of 16. For "|u1" and shape (5,), t is 57, p is 12 and the preamble is 80 bytes. The
  // unsigned wrap of 5 - t is harmless because 16 divides the wrap modulus.
  const std::size_t p = (5 - t) & 15;
  // Keeps length within 65535, the most its two bytes can hold.
  if (t + p >= 65535) refuse("NPY v1 header is too long");
  const std::size_t length = t + p + 1;
  std::string out(kMagic, sizeof kMagic);
  out += '\x01';
  out += '\x00';
  out += static_cast<char>(length & 0xFF);
  out += static_cast<char>(length >> 8);
  out += dictionary;
  out.append(p, ' ');
  out += '\n';
  return out;
}

NpyProducer::NpyProducer(std::string preamble, std::size_t element_size, std::uint64_t count, Fill fill)
    : preamble_(std::move(preamble)), element_size_(element_size), count_(count), fill_(std::move(fill)) {
  // Saturation makes an array too big for 64 bits report the largest size, not a small wrapped
  // one.
  size_ = saturating_add(saturating_mul(count, element_size), preamble_.size());
}

// Resumes at position_, so callers may use buffers of differing lengths; the result is shorter
// than `out` only when size_ is reached. fill_ can be asked for an element again, after a split or
// a rewind, and must then give the same bytes.
std::size_t NpyProducer::read(std::span<std::byte> out) {
  std::size_t written = 0;
  if (position_ < preamble_.size()) {
    const std::size_t n = std::min<std::size_t>(out.size(), preamble_.size() - position_);
    std::memcpy(out.data(), preamble_.data() + position_, n);
    position_ += n;
    written = n;
  }
  while (written < out.size() && position_ < size_) {
    // Cannot underflow, since room is left in `out` only after the whole preamble has been copied.
    // With 16-byte elements, offset 40 means element 2 with 8 of its bytes already delivered.
    const std::uint64_t offset = position_ - preamble_.size();
    const std::uint64_t element = offset / element_size_;
    const std::size_t skip = offset % element_size_;
    const std::size_t room = out.size() - written;
    if (skip == 0 && room >= element_size_) {
      // Whole elements straight into the output.
      const std::size_t n =
          static_cast<std::size_t>(std::min<std::uint64_t>(room / element_size_, count_ - element));
      fill_(element, n, out.data() + written);
      written += n * element_size_;
      position_ += n * element_size_;
    } else {
      // An element split by the end of the output goes through a scratch copy.
      std::byte scratch[16];
      // element_size_ must not exceed these 16 bytes; the factories below pass 1, 8 and 16.
      fill_(element, 1, scratch);
      // With a 16-byte element and 6 bytes of room, 6 go out now and the next call resumes at skip
      // 6.
      const std::size_t n = std::min(room, element_size_ - skip);
      std::memcpy(out.data() + written, scratch + skip, n);
      written += n;
      position_ += n;
    }
  }
  return written;
}

std::unique_ptr<NpyProducer> byte_npy(std::span<const std::uint8_t> values) {
  const std::uint64_t shape[] = {values.size()};
  // The lambda captures the span, not the bytes, so the caller's array has to outlive the
  // producer. The same holds for the span overloads of u64_npy and complex_npy.
  return std::make_unique<NpyProducer>(npy_header("|u1", shape), 1, values.size(),
                                       [values](std::uint64_t first, std::size_t n, std::byte* out) {
                                         copy_elements(values.data(), 1, first, n, out);
                                       });
}

std::unique_ptr<NpyProducer> u64_npy(std::uint64_t count, NpyProducer::Fill fill) {
  const std::uint64_t shape[] = {count};
  return std::make_unique<NpyProducer>(npy_header("<u8", shape), 8, count, std::move(fill));
}

std::unique_ptr<NpyProducer> u64_npy(std::span<const std::uint64_t> values) {
  return u64_npy(values.size(), [values](std::uint64_t first, std::size_t n, std::byte* out) {
    copy_elements(values.data(), 8, first, n, out);
  });
}

std::unique_ptr<NpyProducer> complex_npy(std::uint64_t rows, std::uint64_t cols, NpyProducer::Fill fill) {
  const std::uint64_t shape[] = {rows, cols};
  return std::make_unique<NpyProducer>(npy_header("<c16", shape), 16, saturating_mul(rows, cols),
                                       std::move(fill));
}

std::unique_ptr<NpyProducer> complex_npy(std::uint64_t rows, std::uint64_t cols,
                                         std::span<const Complex> values) {
  const std::optional<std::uint64_t> count = checked_mul(rows, cols);
  // Without the overflow test, 2^32 by 2^32 would wrap to 0 and match an empty span.
  if (!count || *count != values.size()) {
    throw TalvoError::dimension_mismatch("archive matrix values do not match its shape");
  }
  return complex_npy(rows, cols, [values](std::uint64_t first, std::size_t n, std::byte* out) {
    copy_elements(values.data(), 16, first, n, out);
  });
}

void write_u64_npy(ByteSink& out, std::span<const std::uint64_t> values) {
  copy_to_sink(*u64_npy(values), out);
}

void write_complex_npy(ByteSink& out, std::uint64_t rows, std::uint64_t cols,
                       std::span<const Complex> values) {
  // A shape mismatch throws while the producer is being built, before a byte reaches the sink.
  copy_to_sink(*complex_npy(rows, cols, values), out);
}

NpyHeader parse_npy_header(ByteSource& in) {
  char magic[6];
  read_into(in, magic, 6);
  if (std::memcmp(magic, kMagic, 6) != 0) refuse("invalid NPY magic");
  unsigned char version[2];
  read_into(in, version, 2);
  // NumPy reads the versions 1.0, 2.0 and 3.0 only.
  if (version[0] < 1 || version[0] > 3 || version[1] != 0) {
    throw TalvoError::archive_error("unsupported NPY version " + std::to_string(version[0]) + "." +
                                    std::to_string(version[1]));
  }
  std::uint32_t length = 0;
  if (version[0] == 1) {
    unsigned char field[2];
    read_into(in, field, 2);
    length = field[0] | (std::uint32_t{field[1]} << 8);
  } else {
    unsigned char field[4];
    read_into(in, field, 4);
    length = field[0] | (std::uint32_t{field[1]} << 8) | (std::uint32_t{field[2]} << 16) |
             (std::uint32_t{field[3]} << 24);
  }
  // NumPy's limit counts characters: bytes in versions 1 and 2 (Latin-1),
  // code points in version 3 (UTF-8, at most four bytes each).
  const bool utf8 = version[0] == 3;
  // Version 3 passes up to 40000 bytes here, because its characters can only be counted once the
  // bytes are read.
  if (length > (utf8 ? 4 : 1) * kMaxNpyHeaderLength) {
    throw TalvoError::archive_error("NPY header of " + std::to_string(length) + " bytes exceeds the limit of " +
                                    std::to_string(kMaxNpyHeaderLength) + (utf8 ? " characters" : " bytes"));
  }
  require_room(in, length, 1);
  std::string header(length, '\0');
  read_into(in, header.data(), length);
  if (auto fault = utf8_error_description(header)) throw TalvoError::archive_error(std::move(*fault));
  if (utf8) {
    std::size_t characters = 0;
    // Skips UTF-8 continuation bytes (10xxxxxx), so a code point counts once: 0xC3 0xA9 adds 1.
    // This relies on the UTF-8 check above.
    for (const char c : header) characters += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    if (characters > kMaxNpyHeaderLength) {
      throw TalvoError::archive_error("NPY header of " + std::to_string(characters) +
                                      " characters exceeds the limit of " +
                                      std::to_string(kMaxNpyHeaderLength) + " characters");
    }
  }
  NpyHeaderDict dict = read_npy_header_dict(header);
  if (dict.fortran_order) refuse("Fortran-ordered NPY matrices are not supported");
  NpyHeader out;
  out.descriptor = std::move(dict.descriptor);
  out.shape = std::move(dict.shape);
  return out;
}

std::uint64_t u64_vector_length(const NpyHeader& header) {
  const std::string& d = header.descriptor;
  // "=" means host order, which npy.hpp pins to little-endian, so the layout equals "<".
  if ((d != "<u8" && d != "=u8" && d != "|u8") || header.shape.size() != 1) {
    refuse("sparse index arrays must be one-dimensional uint64 arrays");
  }
  return header.shape[0];
}

ComplexMatrix complex_matrix_shape(const NpyHeader& header) {
  const std::string& d = header.descriptor;
  if ((d != "<c16" && d != "=c16" && d != "|c16") || header.shape.size() != 2) {
    refuse("a complex array must be a C-order complex128 matrix");
  }
  ComplexMatrix out;
  out.rows = header.shape[0];
  out.cols = header.shape[1];
  // This check is what lets read_complex_matrix multiply rows by cols unchecked. The returned
  // matrix has its shape set and its values still empty.
  if (!checked_mul(out.rows, out.cols)) refuse("archive matrix size overflow");
  return out;
}

std::vector<std::uint64_t> read_u64_values(ByteSource& in, std::uint64_t count) {
  return read_elements<std::uint64_t>(in, count);
}

std::vector<Complex> read_complex_values(ByteSource& in, std::uint64_t count) {
  return read_elements<Complex>(in, count);
}

std::vector<std::uint64_t> read_u64_vector(ByteSource& in) {
  const std::uint64_t n = u64_vector_length(parse_npy_header(in));
  return read_u64_values(in, n);
}

ComplexMatrix read_complex_matrix(ByteSource& in) {
  ComplexMatrix out = complex_matrix_shape(parse_npy_header(in));
  out.values = read_complex_values(in, out.rows * out.cols);
  return out;
}

}  // namespace talvo::archive
