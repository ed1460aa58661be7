#pragma once

#include <bit>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "archive/byte_stream.hpp"
#include "operator/storage.hpp"

namespace talvo::archive {

// Array elements are read and written as the host holds them in memory.
static_assert(std::endian::native == std::endian::little,
              "NPY arrays are read and written on little-endian hosts");

// The parsed preamble of an NPY array.
struct NpyHeader {
  std::string descriptor;
  std::vector<std::uint64_t> shape;
};

// A two-dimensional complex array.
struct ComplexMatrix {
  std::uint64_t rows = 0;
  std::uint64_t cols = 0;
  std::vector<Complex> values;
};

// The version 1.0 preamble (magic through the final line feed, a multiple of
// 16 bytes) for a descriptor and a shape; ArchiveError "NPY v1 header is too
// long" when its header length does not fit into 16 bits.
std::string npy_header(std::string_view descriptor, std::span<const std::uint64_t> shape);

// An NPY array serialised on demand: the preamble, then `count` elements of
// `element_size` bytes that `fill(first, n, out)` writes for elements
// first .. first + n.
class NpyProducer final : public ByteProducer {
 public:
  using Fill = std::function<void(std::uint64_t first, std::size_t n, std::byte* out)>;
  NpyProducer(std::string preamble, std::size_t element_size, std::uint64_t count, Fill fill);

  std::uint64_t size() const noexcept override { return size_; }
  std::size_t read(std::span<std::byte> out) override;
  void rewind() noexcept override { position_ = 0; }

 private:
  std::string preamble_;
  std::size_t element_size_;
  std::uint64_t count_;
  Fill fill_;
  std::uint64_t size_;
  std::uint64_t position_ = 0;
};

// "|u1" of shape (n,) over the bytes.
std::unique_ptr<NpyProducer> byte_npy(std::span<const std::uint8_t> values);
// "<u8" of shape (n,) over the values.
std::unique_ptr<NpyProducer> u64_npy(std::span<const std::uint64_t> values);
// "<u8" of shape (count,) whose elements `fill` writes.
std::unique_ptr<NpyProducer> u64_npy(std::uint64_t count, NpyProducer::Fill fill);
// "<c16" of shape (rows, cols) over row-major values; DimensionMismatch
// "archive matrix values do not match its shape" unless rows x cols values.
std::unique_ptr<NpyProducer> complex_npy(std::uint64_t rows, std::uint64_t cols,
                                         std::span<const Complex> values);
// "<c16" of shape (rows, cols) whose elements `fill` writes.
std::unique_ptr<NpyProducer> complex_npy(std::uint64_t rows, std::uint64_t cols, NpyProducer::Fill fill);

// The whole array written into a sink.
void write_u64_npy(ByteSink& out, std::span<const std::uint64_t> values);
void write_complex_npy(ByteSink& out, std::uint64_t rows, std::uint64_t cols,
                       std::span<const Complex> values);

// The longest header NumPy reads by default, in characters (bytes in
// versions 1 and 2, code points in version 3). NumPy writes headers of about
// a hundred bytes.
inline constexpr std::uint32_t kMaxNpyHeaderLength = 10000;

// Consumes a preamble of version 1.0, 2.0 or 3.0 (ArchiveError "unsupported
// NPY version {major}.{minor}" for any other) and leaves the source at the
// first element. The header is read as the Python dict literal NumPy reads
// (read_npy_header_dict). Fortran order, a header longer than
// kMaxNpyHeaderLength (ArchiveError "NPY header of {n} bytes exceeds the
// limit of 10000 bytes", or "... characters" in version 3; refused before
// any of it is read when its byte count already tells) and a header longer
// than what the source still holds are refused.
NpyHeader parse_npy_header(ByteSource& in);

// A one-dimensional "<u8" array (also "=u8" and "|u8").
std::vector<std::uint64_t> read_u64_vector(ByteSource& in);

// A two-dimensional "<c16" array (also "=c16" and "|c16").
ComplexMatrix read_complex_matrix(ByteSource& in);

// The two steps of those readers, for callers that check the shapes of
// several arrays against each other before any element is read.
//
// The length of a one-dimensional index array; ArchiveError "sparse index
// arrays must be one-dimensional uint64 arrays" for any other preamble.
std::uint64_t u64_vector_length(const NpyHeader& header);
// The shape of a two-dimensional complex array; ArchiveError "a complex
// array must be a C-order complex128 matrix" for any other preamble, "archive
// matrix size overflow" when it has more than 2^64 - 1 elements.
ComplexMatrix complex_matrix_shape(const NpyHeader& header);
// `count` elements after a preamble. Refused before anything is held when
// the source cannot still give them or they cannot be held; the values then
// fill as the source yields them.
std::vector<std::uint64_t> read_u64_values(ByteSource& in, std::uint64_t count);
std::vector<Complex> read_complex_values(ByteSource& in, std::uint64_t count);

}  // namespace talvo::archive
