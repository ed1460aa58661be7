/*
 * Copies complex vectors between separate columns and one flat value array cut by offsets, so
 * columns may differ in length.
 */
#include "capi/batch_columns.hpp"

namespace talvo::capi {

std::vector<std::vector<Complex>> batch_columns(const json::ComplexBatch& batch) {
  std::vector<std::vector<Complex>> columns;
  columns.reserve(batch.size());
  for (std::size_t j = 0; j < batch.size(); ++j) {
    const std::span<const Complex> v = batch.vector(j);
    columns.emplace_back(v.begin(), v.end());
  }
  return columns;
}

json::ComplexBatch joined_batch(std::span<const std::vector<Complex>> columns) {
  json::ComplexBatch out;
  std::size_t total = 0;
  // Summing the lengths first lets one reservation hold every value before the appends.
  for (const auto& c : columns) total += c.size();
  out.values.reserve(total);
  out.offsets.reserve(columns.size() + 1);
  for (const auto& c : columns) out.push_back(c);
  return out;
}

json::ComplexBatch zeroed_batch(std::size_t count, std::size_t length) {
  json::ComplexBatch out;
  out.values.assign(count * length, Complex{});
  out.offsets.reserve(count + 1);
  // Pushes end offsets only, counting on a fresh batch's leading 0: two vectors of length 3 push 3
  // and 6.
  for (std::size_t j = 1; j <= count; ++j) out.offsets.push_back(j * length);
  return out;
}

}  // namespace talvo::capi
