#include "capi/operator_expression.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "cost_guards.hpp"
#include "talvo/talvo.h"

namespace talvo::capi {
namespace {

using talvo::testing::ChildEnd;
using talvo::testing::mapped_bytes;
using talvo::testing::peak_growth_kib;
using talvo::testing::run_in_child;

std::string inspected(const std::string& expression) {
  char* answer = talvo_command_json(
      (R"({"operation":"inspect_operator_expression","expression":)" + expression + "}").c_str());
  std::string text = answer ? answer : "";
  talvo_string_free(answer);
  return text;
}

// The transpose and adjoint of small matrices in both compressed formats,
// against the entries swapped (and conjugated) by hand: the image is held by
// rows when it is wide, by columns otherwise.
TEST(OperatorExpression, TransposesAreHeldByTheirShortSide) {
  const std::vector<Triplet> entries = {{0, 1, {1.0, 2.0}}, {2, 0, {-3.0, 0.5}}, {1, 1, {0.0, -1.0}}};
  struct Shape2 {
    std::uint64_t rows, cols;
  };
  for (const Shape2 shape : {Shape2{3, 2}, Shape2{2, 3}, Shape2{3, 3}}) {
    std::vector<Triplet> inside;
    for (const Triplet& e : entries)
      if (e.row < shape.rows && e.col < shape.cols) inside.push_back(e);
    for (const MatrixFormat format : {MatrixFormat::Csc, MatrixFormat::Csr}) {
      const Operator op = Operator::from_triplets(shape.rows, shape.cols, inside, format);
      for (const OperatorActionRequest action :
           {OperatorActionRequest::Transpose, OperatorActionRequest::Adjoint}) {
        SCOPED_TRACE(std::to_string(shape.rows) + " x " + std::to_string(shape.cols) + ", format " +
                     std::to_string(static_cast<int>(format)) + ", action " +
                     std::to_string(static_cast<int>(action)));
        std::vector<Triplet> expected;
        for (const Triplet& e : inside)
          expected.push_back(
              {e.col, e.row, action == OperatorActionRequest::Adjoint ? std::conj(e.value) : e.value});
        const Operator image = apply_operator_action(op, action);
        ASSERT_EQ(image.rows(), shape.cols);
        ASSERT_EQ(image.cols(), shape.rows);
        EXPECT_EQ(image.format(), image.rows() < image.cols() ? MatrixFormat::Csr : MatrixFormat::Csc);
        EXPECT_EQ(image.to_dense(),
                  Operator::from_triplets(shape.cols, shape.rows, expected, MatrixFormat::Csc).to_dense());
      }
    }
  }
}

// A matrix of 10^8 or more lines and one or two others, holding one entry,
// under an action: a transposed thin matrix is held by the lines of its
// short side, as the matrix itself is, so it answers at once, in little
// memory, with 1 GiB or 8 GiB of address space to spare.
TEST(OperatorExpression, ThinMatricesTransformWithinTheirShortSide) {
  if (talvo::testing::kSanitized) GTEST_SKIP() << "an address-space limit cannot be set under the sanitizer";
  struct Thin {
    std::uint64_t rows, cols;
  };
  const Thin shapes[] = {{600000000, 1}, {1, 600000000}, {900000000, 2}, {2, 1000000000}};
  const char* const actions[] = {"transpose", "adjoint", "conjugate"};
  constexpr std::uint64_t kGrowthKib = 64 * 1024;
  for (const std::uint64_t spare : {std::uint64_t{1} << 30, std::uint64_t{8} << 30}) {
    const ChildEnd end = run_in_child(
        [&] {
          for (const Thin& shape : shapes) {
            const std::string leaf = R"({"kind":"matrix","operator":{"shape":[)" +
                                     std::to_string(shape.rows) + "," + std::to_string(shape.cols) +
                                     R"(],"entries":[{"row":0,"column":0,"value":[1,2]}]})";
            for (const char* action : actions) {
              const bool swapped = std::string(action) != "conjugate";
              const std::string image = "[" + std::to_string(swapped ? shape.cols : shape.rows) + "," +
                                        std::to_string(swapped ? shape.rows : shape.cols) + "]";
              // As a leaf's action and as a transform node.
              for (const std::string& expression :
                   {leaf + R"(,"action":")" + action + "\"}", R"({"kind":"transform","action":")" +
                                                                  std::string(action) + R"(","operand":)" +
                                                                  leaf + "}}"}) {
                SCOPED_TRACE(expression);
                std::string text;
                const std::uint64_t grown = peak_growth_kib([&] { text = inspected(expression); });
                EXPECT_NE(text.find(R"("status":"ok")"), std::string::npos) << text;
                EXPECT_NE(text.find(R"("shape":)" + image), std::string::npos) << text;
                EXPECT_NE(text.find(R"("nonzeros":1)"), std::string::npos) << text;
                EXPECT_LT(grown, kGrowthKib);
              }
            }
          }
        },
        mapped_bytes() + spare);
    EXPECT_EQ(end.code, 0) << "spare bytes " << spare;
  }
}

}  // namespace
}  // namespace talvo::capi
