/*
 * Pins down how a coordinate-entry matrix request becomes an Operator in each matrix format, and
 * how worker threads and user-basis states are counted and capped. The matrix tests build a
 * request with matrix() and either compare the triplets of the result or pass it to error_of() to
 * compare the exact refusal. The limit tests call worker_threads and segment_state_total directly.
 * Refusals are compared as whole strings, so rewording a message in the engine fails a test here.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "capi/matrix_from_request.hpp"
#include "capi/request_limits.hpp"
#include "runtime/cpu_runtime.hpp"

namespace talvo::capi {
namespace {

MatrixRequest matrix(std::size_t rows, std::size_t cols, std::vector<MatrixEntryRequest> entries) {
  return {{rows, cols}, std::move(entries)};
}

// Returns the message of the TalvoError the conversion throws. An exception of another type is not
// caught here and fails the calling test.
std::string error_of(const MatrixRequest& request, MatrixFormat format) {
  try {
    (void)matrix_from_request(request, format);
  } catch (const TalvoError& e) {
    return e.message();
  }
  return "";
}

// The common start of every entry refusal. A sum that overflows gives this text alone, while a bad
// single entry adds a detail naming its index, row and column.
const std::string kTriplet = "invalid coupling: triplet index is out of bounds or its value is non-finite";

TEST(MatrixFromRequest, EntriesAddUpInEveryFormat) {
  // The two entries at (0, 0) are not neighbours in the list, so adding up must work by position
  // and not by adjacency.
  const MatrixRequest request =
      matrix(2, 3, {{0, 0, {1, 0}}, {1, 2, {0, 2}}, {0, 0, {1, 0}}, {1, 1, {1, 0}}, {1, 1, {-1, 0}}});
  for (MatrixFormat format : kAllMatrixFormats) {
    const Operator op = matrix_from_request(request, format);
    EXPECT_EQ(op.format(), format);
    EXPECT_EQ(op.rows(), 2u);
    EXPECT_EQ(op.cols(), 3u);
    // (1, 1) cancels and is dropped; (0, 0) holds the sum 2.
    EXPECT_EQ(op.triplets(), (std::vector<Triplet>{{0, 0, {2, 0}}, {1, 2, {0, 2}}}))
        << matrix_format_name(format);
    // 1e308 twice overflows; 1e308 and -1e308 cancel to nothing.
    EXPECT_EQ(error_of(matrix(1, 1, {{0, 0, {1e308, 0}}, {0, 0, {1e308, 0}}}), format), kTriplet);
    // The imaginary part overflows on its own here, with a real part of zero.
    EXPECT_EQ(error_of(matrix(1, 1, {{0, 0, {0, -1e308}}, {0, 0, {0, -1e308}}}), format), kTriplet);
    EXPECT_TRUE(matrix_from_request(matrix(1, 1, {{0, 0, {1e308, 0}}, {0, 0, {-1e308, 0}}}), format)
                    .triplets()
                    .empty());
    // A shape with no rows is accepted as long as no entry claims a place in it.
    EXPECT_TRUE(matrix_from_request(matrix(0, 4, {}), format).triplets().empty());
  }
}

TEST(MatrixFromRequest, RefusesEntriesThenShapes) {
  const double inf = std::numeric_limits<double>::infinity();
  // 2^62 fits in 64 bits, but huge times huge does not. The huge by huge case below still expects
  // the entry's message, which holds the order: entries are judged before the shape.
  const std::uint64_t huge = std::uint64_t{1} << 62;
  // Each refusal names the entry, and where it lies outside, the shape.
  const std::string inside = " lies outside the `shape` 2 x 2: rows run 0 to 1 and columns 0 to 1";
  const std::string infinite = "; entry 1 (`row` 0, `column` 0) has a value that is not finite";
  const std::vector<std::pair<MatrixRequest, std::string>> cases = {
      {matrix(2, 2, {{2, 0, {1, 0}}}), "; entry 0 (`row` 2, `column` 0)" + inside},
      {matrix(2, 2, {{1, 1, {1, 0}}, {0, 2, {1, 0}}}), "; entry 1 (`row` 0, `column` 2)" + inside},
      {matrix(2, 2, {{1, 1, {1, 0}}, {0, 0, {inf, 0}}}), infinite},
      {matrix(2, 2, {{1, 1, {1, 0}}, {0, 0, {0, std::nan("")}}}), infinite},
      {matrix(huge, huge, {{huge, 0, {1, 0}}}),
       "; entry 0 (`row` 4611686018427387904, `column` 0) lies outside the `shape` 4611686018427387904 x "
       "4611686018427387904: rows run 0 to 4611686018427387903 and columns 0 to 4611686018427387903"},
      {matrix(0, 3, {{0, 0, {1, 0}}}), "; entry 0 (`row` 0, `column` 0) lies outside the `shape` 0 x 3: the matrix "
                                       "has no entries"}};
  for (const auto& [bad, detail] : cases) EXPECT_EQ(error_of(bad, MatrixFormat::Csr), kTriplet + detail);
  // The entry lies inside, so the conversion gets past the entries and the shape itself is
  // refused.
  EXPECT_EQ(error_of(matrix(huge, 1, {{0, 0, {1, 0}}}), MatrixFormat::Csc),
            "dimension mismatch: matrix request of shape (4611686018427387904, 1) is too large to hold");
  // The size refusal holds even with no entries and in the matrix-free format.
  EXPECT_EQ(error_of(matrix(1, SIZE_MAX, {}), MatrixFormat::MatrixFree),
            "dimension mismatch: matrix request of shape (1, 18446744073709551615) is too large to hold");
}

TEST(RequestLimits, WorkerThreads) {
  // A count asked for is capped by the CPUs the process may use as well.
  const std::size_t cpus = CpuRuntime::hardware_threads();
  // The smaller of the threads asked for and the work on offer wins: 3 for 10 gives 3, 16 for 5
  // gives 5. The expected values also take the minimum with cpus, so the test passes on small
  // machines.
  EXPECT_EQ(worker_threads(3, 10), std::min<std::size_t>(3, cpus));
  EXPECT_EQ(worker_threads(16, 5), std::min<std::size_t>(5, cpus));
  // No work still gives one worker, not zero.
  EXPECT_EQ(worker_threads(4, 0), 1u);
  // 256 is the upper bound, however many threads, work items or CPUs there are.
  EXPECT_EQ(worker_threads(100000, 100000), std::min<std::size_t>(256, cpus));
  EXPECT_EQ(worker_threads(1000000000, 1000), std::min<std::size_t>(256, cpus));
  // The automatic count depends on the machine, so only its range is checked.
  const std::size_t automatic = worker_threads(std::nullopt, 1000);
  EXPECT_GE(automatic, 1u);
  EXPECT_LE(automatic, 256u);
  EXPECT_EQ(worker_threads(std::nullopt, 1), 1u);
  try {
    (void)worker_threads(0, 4);
    FAIL();
  } catch (const TalvoError& e) {
    EXPECT_EQ(e.kind(), ErrorKind::InvalidOptions);
    EXPECT_EQ(e.text(),
              "execution profiles require at least one rank and one thread per rank; the request gave `threads` 0: "
              "give `threads` 1 or more (a count above the usable CPUs or the vectors is capped there), or leave it "
              "out for one worker per usable CPU");
  }
}

TEST(RequestLimits, SegmentStateTotal) {
  // The second number of a segment is its count: 3 + 0 + 5 = 8. An empty segment adds nothing, and
  // the first numbers need not ascend.
  EXPECT_EQ(segment_state_total(std::vector<UserStateSegment32>{{0, 3}, {9, 0}, {4, 5}}, std::nullopt), 8u);
  EXPECT_EQ(segment_state_total(std::vector<UserStateSegment64>{}, std::nullopt), 0u);
  // As many states as the space holds, and no more.
  EXPECT_EQ(segment_state_total(std::vector<UserStateSegment32>{{0, 60}, {9, 4}}, 64), 64u);
  try {
    (void)segment_state_total(std::vector<UserStateSegment32>{{0, 60}, {9, 5}}, 64);
    ADD_FAILURE();
  } catch (const TalvoError& e) {
    EXPECT_EQ(e.message(),
              "invalid Hilbert-space sector: user-basis state segments count 65 states, more than the 64 states of the local "
              "product space; the segments list distinct states of that space");
  }
  auto text_of = [](auto segments) {
    try {
      (void)segment_state_total(segments, std::nullopt);
    } catch (const TalvoError& e) {
      // A non-fatal check is needed, because the lambda returns a value and the fatal ones return
      // void.
      EXPECT_EQ(e.kind(), ErrorKind::UnsupportedBackend);
      return e.text();
    }
    return std::string();
  };
  // SIZE_MAX + 1 would wrap to 0, so the sum itself must be checked.
  EXPECT_EQ(text_of(std::vector<UserStateSegment64>{{0, SIZE_MAX}, {0, 1}}),
            "the user-basis state count overflows usize");
  // Twice 2^63 - 1 is 2^64 - 2, which still fits in 64 bits, so the refusal is about size and not
  // overflow.
  EXPECT_EQ(text_of(std::vector<UserStateSegment64>{{0, SIZE_MAX / 2}, {0, SIZE_MAX / 2}}),
            "the user-basis state count 18446744073709551614 is too large to hold");
  EXPECT_EQ(text_of(std::vector<UserStateSegment32>{{0, std::size_t{1} << 62}}),
            "the user-basis state count 4611686018427387904 is too large to hold");
}

}  // namespace
}  // namespace talvo::capi
