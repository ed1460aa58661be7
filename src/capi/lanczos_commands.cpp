#include "capi/lanczos_commands.hpp"

#include <algorithm>
#include <cmath>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "capi/batch_columns.hpp"
#include "capi/operator_expression.hpp"
#include "capi/registry.hpp"
#include "capi/result_builders.hpp"
#include "capi/scaled_products.hpp"
#include "core/order_one_scale.hpp"
#include "core/quoted_text.hpp"
#include "core/thresholds.hpp"
#include "error/talvo_error.hpp"
#include "solve/lanczos_ritz.hpp"
#include "solve/thermal_lanczos.hpp"

namespace talvo::capi {
namespace {

VectorsResult one_vector(std::vector<Complex> v) {
  ComplexBatch batch;
  batch.values = std::move(v);
  batch.offsets.push_back(batch.values.size());
  return command_vectors_with_dimension(0, std::move(batch));
}

// Ritz data that come with a request naming a decomposition must be the
// eigenpairs of its tridiagonal matrix (the energy origin is the caller's).
// Within this tolerance, relative to the larger of the matrix's norm and the
// eigenvalues given, the thermal sums are those of the decomposition.
constexpr double kRitzPairTolerance = 1e-8;

void require_ritz_pairs(const solve::LanczosRitzDecomposition& decomposition,
                        std::span<const double> eigenvalues, const std::vector<std::vector<double>>& vectors) {
  // Entries that are not finite are the contraction's own refusal.
  const auto finite = [](double x) { return std::isfinite(x); };
  if (!std::all_of(eigenvalues.begin(), eigenvalues.end(), finite) ||
      !std::all_of(vectors.begin(), vectors.end(),
                   [&](const std::vector<double>& s) { return std::all_of(s.begin(), s.end(), finite); })) {
    return;
  }
  const std::optional<std::string> mismatch =
      decomposition.ritz_pair_mismatch(eigenvalues, vectors, kRitzPairTolerance);
  if (!mismatch) return;
  const std::string start =
      "Lanczos Ritz eigenvalues and eigenvectors are not the Ritz pairs of the handle's tridiagonal matrix";
  const std::string remedy = "leave eigenvalues and eigenvectors out to read them from the handle";
  // The list that lanczos_operator answers, passed unchanged, is the transpose.
  const std::size_t n = vectors.size();
  std::vector<std::vector<double>> transposed(n, std::vector<double>(n));
  for (std::size_t k = 0; k < n; ++k) {
    for (std::size_t i = 0; i < n; ++i) transposed[i][k] = vectors[k][i];
  }
  if (!decomposition.ritz_pair_mismatch(eigenvalues, transposed, kRitzPairTolerance)) {
    throw TalvoError::invalid_options(
        start + ", but their transpose is: eigenvectors[i][k] is component i of Ritz vector k, so transpose "
                "the list of Ritz vectors that lanczos_operator answers, or " + remedy);
  }
  throw TalvoError::invalid_options(start + " (within 1e-8 of its norm, energies up to one common shift): " +
                                    *mismatch + "; " + remedy);
}

}  // namespace

CommandResult lanczos_operator_command(const command::LanczosOperator& request) {
  const Operator op = evaluate_operator_expression(request.expression);
  solve::LanczosOptions options;
  options.dimension = request.krylov_dimension;
  options.tolerance = request.tolerance;
  // The run itself refuses what its Krylov space shows to be non-Hermitian;
  // the stored entries settle it for the rest of the space, so that no start
  // vector (an eigenvector, say) lets a non-Hermitian operator through.
  if (op.rows() == op.cols() && !op.is_hermitian(std::max(options.tolerance, kHermitianTolerance))) {
    throw TalvoError::not_hermitian();
  }
  options.scale = op.largest_entry();
  auto decomposition = std::make_shared<const solve::LanczosRitzDecomposition>(
      solve::lanczos_ritz(op, request.initial, options));
  LanczosResult out;
  out.dimension = request.initial.size();
  out.krylov_dimension = decomposition->ritz_values.size();
  out.initial_norm = decomposition->decomposition.initial_norm;
  out.eigenvalues = decomposition->ritz_values;
  out.eigenvectors = decomposition->ritz_vectors;
  out.handle = handle_text(HandleKind::Lanczos, lanczos_registry().insert(std::move(decomposition)));
  return out;
}

CommandResult lanczos_combine_command(const command::LanczosCombine& request) {
  const auto decomposition = lanczos_registry().lookup(request.lanczos_handle);
  std::vector<Complex> combined = decomposition->linear_combination(request.coefficients);
  if (all_finite(combined)) return one_vector(std::move(combined));
  // Formed again from the coefficients at order-one size (times a power of
  // two, exact) and scaled back where it can be written.
  std::vector<Complex> scaled(request.coefficients.begin(), request.coefficients.end());
  const int shift = order_one_scaling_exponent(scaled);
  scale_by_power_of_two(scaled, -shift);
  std::vector<Complex>().swap(combined);
  combined = decomposition->linear_combination(scaled);
  scale_back_or_refuse("the combination", combined, shift, "scale the coefficients down");
  return one_vector(std::move(combined));
}

CommandResult lanczos_exponential_command(const command::LanczosExponential& request) {
  const auto decomposition = lanczos_registry().lookup(request.lanczos_handle);
  return one_vector(decomposition->exponential_action(request.coefficient));
}

CommandResult export_lanczos_basis_command(const command::ExportLanczosBasis& request) {
  const auto decomposition = lanczos_registry().lookup(request.lanczos_handle);
  const auto& basis = decomposition->decomposition.basis;
  LanczosBasisResult out;
  out.vectors.values.reserve(basis.size() * basis.length());
  out.vectors.offsets.reserve(basis.size() + 1);
  for (std::size_t i = 0; i < basis.size(); ++i) out.vectors.push_back(basis[i]);
  out.dimension = basis.empty() ? 0 : basis.length();
  return out;
}

namespace {

// The Ritz data of a thermal request and the decomposition they belong to:
// looked up when the request needs it (it leaves Ritz data out or projects
// an expression), else taken when registered; a handle text that names
// nothing is otherwise ignored, as the data then come with the request
// alone. Ritz vector k is column k of the request's row-major matrix.
struct ThermalRitzData {
  std::shared_ptr<const solve::LanczosRitzDecomposition> decomposition;
  const std::vector<double>* eigenvalues = nullptr;
  std::vector<std::vector<double>> ritz_vectors;
};

ThermalRitzData thermal_ritz_data(const command::LanczosThermal& request) {
  // The plan refused a request with neither Ritz data nor a handle.
  const bool given = request.eigenvalues && request.eigenvectors;
  const bool native_observables = std::any_of(request.observables.begin(), request.observables.end(),
                                              [](const ThermalObservableRequest& o) { return o.expression; });
  ThermalRitzData out;
  if (request.lanczos_handle) {
    if (!given) {
      out.decomposition = lanczos_registry().lookup(*request.lanczos_handle);
    } else if (!native_observables) {
      try {
        out.decomposition = lanczos_registry().lookup(*request.lanczos_handle);
      } catch (const TalvoError&) {
        out.decomposition = nullptr;
      }
    }
  }
  out.eigenvalues = request.eigenvalues ? &*request.eigenvalues : &out.decomposition->ritz_values;
  const std::size_t n = out.eigenvalues->size();
  if (request.eigenvectors) {
    const std::vector<std::vector<double>>& rows = *request.eigenvectors;
    bool square = rows.size() == n;
    for (std::size_t i = 0; square && i < n; ++i) square = rows[i].size() == n;
    if (!square) {
      throw TalvoError::dimension_mismatch("Lanczos Ritz eigenvectors must be a square row-major matrix");
    }
    out.ritz_vectors.assign(n, std::vector<double>(n));
    for (std::size_t i = 0; i < n; ++i) {
      for (std::size_t k = 0; k < n; ++k) out.ritz_vectors[k][i] = rows[i][k];
    }
  } else {
    out.ritz_vectors = out.decomposition->ritz_vectors;
    if (out.ritz_vectors.size() != n) {
      throw TalvoError::dimension_mismatch("Lanczos handle and supplied Ritz eigensystem dimensions differ");
    }
  }
  return out;
}

void require_one_observable_source(const ThermalObservableRequest& o) {
  if (o.expression.has_value() == !o.matrix_elements.empty()) {
    throw TalvoError::invalid_options("each thermal observable needs exactly one expression or projected matrix");
  }
}

// The decomposition that native observables are projected with, after the
// refusal of a request that names none.
std::shared_ptr<const solve::LanczosRitzDecomposition> native_decomposition(
    const command::LanczosThermal& request, std::shared_ptr<const solve::LanczosRitzDecomposition> found) {
  if (!request.lanczos_handle) {
    throw TalvoError::invalid_options("native thermal observables require a Lanczos handle");
  }
  return found ? found : lanczos_registry().lookup(*request.lanczos_handle);
}

// The Ritz data against the decomposition they belong to.
void require_decomposition_data(const command::LanczosThermal& request, const ThermalRitzData& data,
                                const solve::LanczosRitzDecomposition& decomposition) {
  if (decomposition.decomposition.basis.size() != data.eigenvalues->size()) {
    throw TalvoError::dimension_mismatch("Lanczos handle and supplied Ritz eigensystem dimensions differ");
  }
  if (request.eigenvalues || request.eigenvectors)
    require_ritz_pairs(decomposition, *data.eigenvalues, data.ritz_vectors);
}

}  // namespace

void judge_lanczos_thermal(const command::LanczosThermal& request) {
  // A name given twice, before anything else is looked at.
  std::unordered_map<std::string_view, std::size_t> first;
  first.reserve(request.observables.size());
  for (std::size_t i = 0; i < request.observables.size(); ++i) {
    const std::string& name = request.observables[i].name;
    const auto [at, fresh] = first.emplace(name, i);
    if (!fresh && !name.empty())
      throw TalvoError::dimension_mismatch("thermal observables require unique names: observable " +
                                           std::to_string(i) + " repeats the name " + quoted_text(name) +
                                           " of observable " + std::to_string(at->second));
  }
  ThermalRitzData data = thermal_ritz_data(request);
  // Each observable as the handler meets it: its source, then its
  // expression's faults (evaluation order), without building it.
  // The shapes are those judged here: a model released after its judgement
  // is refused when the observable is built, never read again.
  std::vector<const ThermalObservableRequest*> native;
  std::vector<Shape> shapes;
  for (const ThermalObservableRequest& o : request.observables) {
    require_one_observable_source(o);
    if (o.expression) {
      shapes.push_back(judge_operator_expression(*o.expression).shape);
      native.push_back(&o);
    }
  }
  if (!native.empty()) data.decomposition = native_decomposition(request, data.decomposition);
  if (data.decomposition) require_decomposition_data(request, data, *data.decomposition);
  // The projection's test of each native observable, then the
  // contraction's of its inputs and of every observable's name and values
  // (the given projections first, as the handler lists them).
  std::unordered_set<std::string> names;
  for (std::size_t i = 0; i < native.size(); ++i) {
    const std::string& name = native[i]->name;
    solve::require_thermal_observable(!name.empty() && names.insert(name).second, shapes[i],
                                      data.decomposition->decomposition.basis.length());
  }
  const bool ltlm = request.method == ThermalLanczosMethodRequest::Ltlm;
  const std::uint64_t size = solve::require_thermal_contraction_inputs(
      ltlm, *data.eigenvalues, data.ritz_vectors, request.observables.size(), request.inverse_temperatures);
  names.clear();
  for (const ThermalObservableRequest& o : request.observables) {
    if (!o.expression) solve::require_thermal_projection(names, o.name, &o.matrix_elements, size);
  }
  for (const ThermalObservableRequest* o : native) solve::require_thermal_projection(names, o->name, nullptr, size);
}

CommandResult lanczos_thermal_command(const command::LanczosThermal& request) {
  ThermalRitzData data = thermal_ritz_data(request);
  std::shared_ptr<const solve::LanczosRitzDecomposition> decomposition = data.decomposition;
  const std::vector<double>& eigenvalues = *data.eigenvalues;
  const std::vector<std::vector<double>>& ritz_vectors = data.ritz_vectors;

  std::vector<solve::ProjectedThermalObservable> projected;
  std::vector<std::pair<std::string, Operator>> native;
  for (const ThermalObservableRequest& o : request.observables) {
    require_one_observable_source(o);
    if (!o.matrix_elements.empty()) {
      projected.push_back({o.name, o.matrix_elements});
    } else {
      native.emplace_back(o.name, evaluate_operator_expression(*o.expression));
    }
  }

  const bool ltlm = request.method == ThermalLanczosMethodRequest::Ltlm;
  if (!native.empty()) decomposition = native_decomposition(request, decomposition);
  if (decomposition) require_decomposition_data(request, data, *decomposition);
  if (!native.empty()) {
    std::vector<solve::NamedObservable> named;
    named.reserve(native.size());
    for (const auto& [name, op] : native)
      named.emplace_back(name, std::cref(static_cast<const LinearOperator&>(op)));
    for (auto& p : decomposition->project_thermal_observables(named, ltlm)) projected.push_back(std::move(p));
  }

  solve::ThermalLanczosContraction contraction = solve::thermal_observable_contraction(
      ltlm, eigenvalues, ritz_vectors, projected, request.inverse_temperatures);
  ThermalLanczosResult out;
  for (auto& [name, values] : contraction.values) out.values.emplace(name, std::move(values));
  out.identity = std::move(contraction.identity);
  return out;
}

}  // namespace talvo::capi
