#include "capi/result_builders.hpp"

#include <utility>

namespace talvo::capi {

EigensystemResult command_eigensystem(std::uint64_t dimension, Eigensystem eigen, bool include_eigenvectors) {
  EigensystemResult out;
  out.dimension = dimension;
  out.eigenvalues = std::move(eigen.eigenvalues);
  out.residuals = std::move(eigen.residuals);
  out.iterations = eigen.iterations;
  out.converged = eigen.converged;
  if (include_eigenvectors) {
    ComplexBatch vectors;
    std::size_t total = 0;
    for (const auto& v : eigen.eigenvectors) total += v.size();
    vectors.values.reserve(total);
    vectors.offsets.reserve(eigen.eigenvectors.size() + 1);
    // Each vector is given back once copied, so that the two forms are not
    // held whole at once.
    for (auto& v : eigen.eigenvectors) {
      vectors.push_back(v);
      std::vector<Complex>().swap(v);
    }
    out.eigenvectors = std::move(vectors);
  }
  return out;
}

OperatorResult command_operator_value(const Operator& op, StorageFormat format) {
  OperatorResult out;
  out.shape = {op.rows(), op.cols()};
  out.format = format;
  const std::vector<Triplet> triplets = op.triplets();
  out.entries.reserve(triplets.size());
  for (const Triplet& t : triplets) out.entries.push_back(MatrixEntry{t.row, t.col, t.value});
  return out;
}

TrajectoryResult empty_trajectory(std::uint64_t dimension, const std::vector<double>& times) {
  TrajectoryResult out;
  out.dimension = dimension;
  out.times = times;
  out.states.assign(times.size(), ComplexBatch{});
  return out;
}

VectorsResult command_vectors_with_dimension(std::uint64_t fallback_dimension, ComplexBatch batch) {
  VectorsResult out;
  out.dimension = batch.size() == 0 ? fallback_dimension : batch.vector(0).size();
  out.vectors = std::move(batch);
  return out;
}

}  // namespace talvo::capi
