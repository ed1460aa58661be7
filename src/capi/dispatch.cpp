/*
 * Routes one command request to the code that carries it out. Visiting the request's variant picks
 * its active alternative, hands it to judge_plan and, if that does not throw, to the matching
 * lambda in one overload set. Most lambdas forward to a command function, while releases other
 * than a model's are carried out here, by taking the entry out of its registry and answering with
 * the handle.
 */
#include "capi/dispatch.hpp"

#include <string>
#include <type_traits>
#include <utility>

#include "capi/archive_commands.hpp"
#include "capi/basis_commands.hpp"
#include "capi/basis_plan.hpp"
#include "capi/command_plans.hpp"
#include "capi/expm_action_commands.hpp"
#include "capi/expression_commands.hpp"
#include "capi/floquet_commands.hpp"
#include "capi/lanczos_commands.hpp"
#include "capi/level_statistics_commands.hpp"
#include "capi/model_commands.hpp"
#include "capi/model_operations.hpp"
#include "capi/model_state_commands.hpp"
#include "capi/one_shot_solve.hpp"
#include "capi/registry.hpp"
#include "solve/lanczos_ritz.hpp"

namespace talvo::capi {
namespace {

// Inherits from every lambda and pulls each call operator into one scope, so that a single call is
// settled by ordinary overload resolution on the request type. Without the using-declaration,
// calls would be ambiguous between the bases.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
// Lets the braced list of lambdas name the template arguments, since closure types cannot be
// spelled out.
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// Removes a prefixed or a plan handle; the removed value is dropped after
// the registry's lock is released.
template <class T>
std::uint64_t release_handle(Registry<T>& registry, std::string_view text) {
  // The registry supplies the kind the text is parsed against, so one template serves each handle
  // type without the caller repeating the kind.
  const std::uint64_t number = parse_handle(registry.kind(), text);
  const auto removed = registry.remove(number);
  // A number that parses but has no entry is refused, which includes a second release of the same
  // handle. The original text goes along for the error.
  if (!removed) throw not_registered(registry.kind(), number, text);
  return number;
}

ReleasedResult released(std::string handle) {
  ReleasedResult out;
  out.handle = std::move(handle);
  return out;
}

}  // namespace

// Takes the request by value because handlers receive it as a mutable reference and several move
// its fields out; the caller's own copy is unaffected unless it was moved in.
CommandResult execute_command(CommandRequest request) {
  // The set must cover each alternative of the variant: one without a viable handler fails to
  // compile. The constrained generic lambda takes the model operations, and a lambda naming the
  // exact type wins over it if both fit. Lambdas without a written return type may return a
  // narrower result, which the visitor converts to CommandResult.
  Overloaded handlers{
      [](command::ReleaseModel& r) -> CommandResult {
        return released(handle_text(HandleKind::Model, release_model(r.handle)));
      },
      [](command::ReleaseLanczos& r) -> CommandResult {
        // The answer is rebuilt from kind and number, not echoed from the request's text.
        return released(
            handle_text(HandleKind::Lanczos, release_handle(lanczos_registry(), r.lanczos_handle)));
      },
      [](command::ReleaseExpmAction& r) -> CommandResult {
        return released(handle_text(HandleKind::Expm, release_handle(expm_registry(), r.expm_handle)));
      },
      [](command::ReleaseBasisPlan& r) -> CommandResult {
        return released(
            handle_text(HandleKind::BasisPlan, release_handle(basis_plan_registry(), r.plan_handle)));
      },
      [](command::ReleaseUserBasis& r) -> CommandResult {
        // The returned number is not needed: this handle goes back in the caller's own wording.
        // The text is moved only after the removal has read it.
        release_handle(user_basis_registry(), r.user_basis_handle);
        return released(std::move(r.user_basis_handle));
      },
      [](command::DescribeBasis& r) -> CommandResult { return describe_basis(r); },
      [](command::BitwiseStates& r) -> CommandResult { return bitwise_states(r); },
      [](command::DescribeModel& r) -> CommandResult { return describe_model(r); },
      [](command::CreateModel& r) -> CommandResult { return create_model(std::move(r)); },
      [](command::CreateOperatorModel& r) -> CommandResult { return create_operator_model(std::move(r)); },
      [](command::CreateProjectedBlockModel& r) -> CommandResult {
        return create_projected_block_model(std::move(r));
      },
      [](command::CreateBlockModel& r) -> CommandResult { return create_block_model(r); },
      // Solves, materialisation, application, measurement and projectors.
      []<ModelOperationRequest R>(R& r) -> CommandResult { return run_model_operation(r); },
      [](command::EvaluateOperatorExpression& r) { return evaluate_operator_expression_command(r); },
      [](command::CreateOperatorExpressionModel& r) { return create_operator_expression_model_command(r); },
      [](command::ApplyOperatorExpression& r) { return apply_operator_expression_command(r); },
      [](command::InspectOperatorExpression& r) { return inspect_operator_expression_command(r); },
      [](command::EighOperatorExpression& r) { return eigh_operator_expression_command(r); },
      [](command::EigshOperatorExpression& r) { return eigsh_operator_expression_command(r); },
      [](command::ExpmOperatorExpression& r) { return expm_operator_expression_command(r); },
      [](command::LanczosOperator& r) { return lanczos_operator_command(r); },
      [](command::LanczosCombine& r) { return lanczos_combine_command(r); },
      [](command::LanczosExponential& r) { return lanczos_exponential_command(r); },
      [](command::ExportLanczosBasis& r) { return export_lanczos_basis_command(r); },
      [](command::LanczosThermal& r) { return lanczos_thermal_command(r); },
      [](command::CreateExpmAction& r) { return create_expm_action_command(r); },
      [](command::ApplyExpmAction& r) { return apply_expm_action_command(r); },
      [](command::FloquetTimeGrid& r) { return floquet_time_grid_command(r); },
      [](command::AnalyzeFloquet& r) { return analyze_floquet_command(r); },
      [](command::AnalyzeFloquetUnitary& r) { return analyze_floquet_unitary_command(r); },
      [](command::MeanLevelSpacing& r) { return mean_level_spacing_command(r); },
      [](command::AnalyzeDiagonalEnsemble& r) { return analyze_diagonal_ensemble_command(r); },
      [](command::CreateBasisPlan& r) -> CommandResult { return create_basis_plan(std::move(r)); },
      [](command::ReduceStatesPlan& r) -> CommandResult { return reduce_states_plan(std::move(r)); },
      [](command::MaterializeBasisPlan& r) -> CommandResult { return materialize_basis_plan(std::move(r)); },
      [](command::BraKetTermsPlan& r) -> CommandResult { return bra_ket_terms_plan(std::move(r)); },
      [](command::BraKetTermsModel& r) -> CommandResult { return bra_ket_terms_model(std::move(r)); },
      [](command::ReduceStatesModel& r) -> CommandResult { return reduce_states_model(std::move(r)); },
      [](command::SaveOperatorArchive& r) -> CommandResult { return save_operator_archive(std::move(r)); },
      [](command::LoadOperatorArchive& r) -> CommandResult { return load_operator_archive(std::move(r)); },
  };
  // Every operation is planned, and its plan judged, before its handler
  // builds anything.
  return std::visit(
      [&handlers]<PlannedRequest R>(R& r) -> CommandResult {
        if constexpr (std::is_same_v<R, command::Eigh> || std::is_same_v<R, command::Eigsh>) {
          // Judging and solving both run inside the wrapper, so a failure of either one passes
          // through it. The other requests take the same two steps without it.
          return with_solve_check_advice(false, [&] {
            judge_plan(std::as_const(r));
            return handlers(r);
          });
        } else {
          // Judging must come first, since the handler may empty the request's fields; the const
          // view keeps the judge from changing them.
          judge_plan(std::as_const(r));
          return handlers(r);
        }
      },
      static_cast<CommandRequest::variant&>(request));
}

}  // namespace talvo::capi
