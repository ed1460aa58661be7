/*
 * Checks how command results are assembled from backend data, by comparing their JSON text or
 * their fields with values worked out by hand. Each test hands a small eigensystem, operator or
 * vector batch to one builder, and no state passes between tests.
 */
#include "capi/result_builders.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "json/record.hpp"

namespace talvo::capi {
namespace {

TEST(ResultBuilders, EigenvectorsOnlyWhenAsked) {
  Eigensystem eigen;
  eigen.eigenvalues = {-1.0, 1.0};
  eigen.residuals = {1e-14, 2e-14};
  // The second vector has i as its largest component; a factor of -i turns it into (0, 1), which
  // the kept copy must hold.
  eigen.eigenvectors = {{Complex(1, 0), Complex(0, 0)}, {Complex(0, 0), Complex(0, 1)}};
  eigen.iterations = 7;
  eigen.gram_schmidt_passes = 3;
  // The vectors have two components, yet the result says 5, so the dimension comes from the
  // argument. The pass count 3 does not reach the JSON.
  const EigensystemResult dropped = command_eigensystem(5, eigen, false);
  EXPECT_EQ(json::write_value(CommandResult(dropped)),
            R"({"kind":"eigensystem","dimension":5,"eigenvalues":[-1.0,1.0],"residuals":[1e-14,2e-14],)"
            R"("iterations":7,"converged":true})");
  const EigensystemResult kept = command_eigensystem(2, eigen, true);
  ASSERT_TRUE(kept.eigenvectors.has_value());
  ASSERT_EQ(kept.eigenvectors->size(), 2u);
  // Each with its largest component real and positive.
  const std::vector<std::vector<Complex>> phased = {{Complex(1, 0), Complex(0, 0)}, {Complex(0, 0), Complex(1, 0)}};
  for (std::size_t i = 0; i < 2; ++i) {
    const auto v = kept.eigenvectors->vector(i);
    EXPECT_EQ(std::vector<Complex>(v.begin(), v.end()), phased[i]);
  }
}

TEST(ResultBuilders, CompressedColumnEntriesComeRowByRow) {
  // Column-major storage order would be (1,0), (0,1), (2,1), (0,2).
  const Operator op = Operator::from_triplets(
      3, 3, {{1, 0, Complex(1, 0)}, {0, 1, Complex(2, 0)}, {2, 1, Complex(3, 0)}, {0, 2, Complex(0, 4)}},
      MatrixFormat::Csc);
  const OperatorResult result = command_operator_value(op, StorageFormat::Csc);
  EXPECT_EQ(json::write_value(CommandResult(result)),
            R"({"kind":"operator","shape":[3,3],"format":"csc","entries":[)"
            R"({"row":0,"column":1,"value":[2.0,0.0]},{"row":0,"column":2,"value":[0.0,4.0]},)"
            R"({"row":1,"column":0,"value":[1.0,0.0]},{"row":2,"column":1,"value":[3.0,0.0]}]})");
}

TEST(ResultBuilders, VectorsDimension) {
  EXPECT_EQ(command_vectors_with_dimension(6, {}).dimension, 6u);
  ComplexBatch batch;
  const std::vector<Complex> first = {Complex(1, 0), Complex(2, 0)};
  const std::vector<Complex> second = {Complex(3, 0)};
  batch.push_back(first);
  batch.push_back(second);
  // With a filled batch the passed 6 gives way to 2, which matches the length of the first vector
  // and not that of the shorter second one.
  const VectorsResult result = command_vectors_with_dimension(6, batch);
  EXPECT_EQ(result.dimension, 2u);
  EXPECT_EQ(result.vectors.size(), 2u);
}

}  // namespace
}  // namespace talvo::capi
