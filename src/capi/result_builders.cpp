#include "capi/result_builders.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "core/vector_phase.hpp"

namespace talvo::capi {

namespace {

// The vectors as one batch. Each is given back once copied, so that the two
// forms are not held whole at once: the last first, and nothing new is
// taken until they are gone, so that the heap they leave shrinks back to
// the system (an address-space limit counts it otherwise).
ComplexBatch joined_vectors(std::vector<std::vector<Complex>>& list) {
  ComplexBatch batch;
  const std::size_t count = list.size();
  const std::size_t length = count == 0 ? 0 : list[0].size();
  const bool equal = std::all_of(list.begin(), list.end(), [&](const auto& v) { return v.size() == length; });
  if (!equal) {
    std::size_t total = 0;
    for (const auto& v : list) total += v.size();
    batch.values.reserve(total);
    batch.offsets.reserve(count + 1);
    for (auto& v : list) {
      batch.push_back(v);
      std::vector<Complex>().swap(v);
    }
    return batch;
  }
  batch.values.resize(count * length);
  for (std::size_t k = count; k-- > 0;) {
    std::copy(list[k].begin(), list[k].end(), batch.values.begin() + static_cast<std::ptrdiff_t>(k * length));
    std::vector<Complex>().swap(list[k]);
  }
  std::vector<std::vector<Complex>>().swap(list);
  // Made whole and moved in: growing the batch's one-entry offsets in place
  // is what GCC 12 takes for a write past that entry (-Warray-bounds).
  std::vector<std::size_t> offsets(count + 1);
  for (std::size_t k = 0; k <= count; ++k) offsets[k] = k * length;
  batch.offsets = std::move(offsets);
  return batch;
}

}  // namespace

EigensystemResult command_eigensystem(std::uint64_t dimension, Eigensystem eigen, bool include_eigenvectors) {
  EigensystemResult out;
  out.dimension = dimension;
  out.eigenvalues = std::move(eigen.eigenvalues);
  out.residuals = std::move(eigen.residuals);
  out.iterations = eigen.iterations;
  out.converged = eigen.converged;
  if (include_eigenvectors) {
    // One phase whichever solver and workspace answered.
    for (std::vector<Complex>& v : eigen.eigenvectors) fix_vector_phase(v);
    out.eigenvectors = joined_vectors(eigen.eigenvectors);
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
