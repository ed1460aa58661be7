#include "capi/floquet_commands.hpp"

#include <memory>
#include <utility>
#include <vector>

#include "capi/batch_columns.hpp"
#include "capi/matrix_from_request.hpp"
#include "capi/operator_expression.hpp"
#include "capi/result_builders.hpp"
#include "json/writer.hpp"

namespace talvo::capi {
namespace {

// Every entry the analysis stored, by row then column, however small: it
// decided what is zero relative to the matrix's own scale.
MatrixPayload payload_of(const Operator& op, StorageFormat format) {
  MatrixPayload out;
  out.shape = {op.rows(), op.cols()};
  out.format = format;
  const std::vector<Complex> values = op.to_dense();
  const std::uint64_t cols = op.cols();
  for (std::size_t k = 0; k < values.size(); ++k) {
    if (values[k] != Complex(0.0, 0.0)) out.entries.push_back(MatrixEntry{k / cols, k % cols, values[k]});
  }
  return out;
}

}  // namespace

CommandResult floquet_time_grid_command(const command::FloquetTimeGrid& request) {
  FloquetTimeVector grid =
      FloquetTimeVector::staged(request.ramp_up_cycles, request.constant_cycles, request.ramp_down_cycles,
                                request.points_per_cycle, request.period, json::kAnsweredNumberBytes);
  TimeGridResult out;
  out.period = grid.period;
  out.cycles = grid.cycles;
  out.points_per_cycle = grid.points_per_cycle;
  out.times = std::move(grid.times);
  return out;
}

CommandResult analyze_floquet_command(const command::AnalyzeFloquet& request) {
  std::vector<DriveStep> steps;
  steps.reserve(request.steps.size());
  // The plan judged every step's shape first.
  for (const FloquetStepRequest& step : request.steps) {
    // What is zero in a step is decided at its own scale: s H over t / s
    // is analysed as H over t for every s.
    steps.push_back(DriveStep::make(
        std::make_shared<const Operator>(evaluate_operator_expression_at_own_scale(step.expression)),
        step.duration));
  }
  Floquet drive = Floquet::make(std::move(steps));
  if (request.period) drive = drive.with_period(*request.period);
  return command_floquet_analysis(drive.analyze(to_matrix_format(request.format)), request.format);
}

CommandResult analyze_floquet_unitary_command(const command::AnalyzeFloquetUnitary& request) {
  // The entries as given, however small: the phases are read from U - I,
  // whose entries next to 1 (a short period) lie far below 2^-52.
  const Operator unitary = matrix_from_request(request.unitary, MatrixFormat::Dense);
  return command_floquet_analysis(
      dynamics::analyze_floquet_unitary(unitary, to_matrix_format(request.format), request.period),
      request.format);
}

FloquetAnalysisResult command_floquet_analysis(FloquetAnalysis analysis, StorageFormat format) {
  FloquetAnalysisResult out;
  out.period = analysis.period;
  out.protocol_duration = analysis.protocol_duration;
  out.unitary = payload_of(analysis.unitary, format);
  FloquetEigensystem& e = analysis.eigensystem;
  out.quasienergies = std::move(e.quasienergies);
  out.eigenvalues = std::move(e.eigenvalues);
  out.eigenvectors = joined_batch(e.eigenvectors);
  out.residuals = std::move(e.residuals);
  out.effective_hamiltonian = payload_of(analysis.effective_hamiltonian, format);
  return out;
}

}  // namespace talvo::capi
