/*
 * Converts between registered models and archive files on disk. Saving builds an in-memory archive
 * from the model, adds the request's metadata and writes it out; loading reads such an archive and
 * registers a new model from it. Both directions describe the archive through the same two
 * helpers, so their results have the same form.
 */
#include "capi/archive_commands.hpp"

#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "archive/operator_archive.hpp"
#include "capi/registered_model.hpp"

namespace talvo::capi {
namespace {

// One summary per entry, in the archive's ascending name order.
std::vector<ArchiveComponentResult> component_summaries(const OperatorArchive& archive) {
  std::vector<ArchiveComponentResult> out;
  out.reserve(archive.entries().size());
  for (const auto& [name, entry] : archive.entries()) {
    out.push_back(
        ArchiveComponentResult{name, to_storage_format(entry.op.format()), entry.default_coefficient});
  }
  return out;
}

StringMap metadata_map(const OperatorArchive& archive) {
  return StringMap(archive.metadata().begin(), archive.metadata().end());
}

}  // namespace

ArchiveResult save_operator_archive(command::SaveOperatorArchive request) {
  const auto model = registered_model(request.handle);
  std::unordered_map<std::string, MatrixFormat> formats;
  formats.reserve(request.formats.size());
  for (const auto& [name, format] : request.formats) formats.emplace(name, to_matrix_format(format));
  OperatorArchive archive = model->csc_operator_model().component_archive(formats);
  // The request's map is ordered, so the first invalid pair is the one with
  // the smallest key.
  for (auto& [key, value] : request.metadata) archive.insert_metadata(key, std::move(value));
  ArchiveResult out;
  out.components = component_summaries(archive);
  // Taken from the archive rather than from the request, so the result reports what is about to be
  // written.
  out.metadata = metadata_map(archive);
  archive::save_zip(archive, request.path);
  // The path is moved only after save_zip has used it; if writing throws, no result is returned.
  out.path = std::move(request.path);
  return out;
}

ArchivedModelResult load_operator_archive(command::LoadOperatorArchive request) {
  OperatorArchive archive = archive::load_zip(request.path);
  ArchivedModelResult out;
  // Summaries and metadata are copied out first because the archive is moved into the model below.
  // The formats reported are therefore those of the loaded entries, whatever the Csc argument
  // leads to.
  out.components = component_summaries(archive);
  out.metadata = metadata_map(archive);
  ModelResult registered = register_model(
      RegisteredModel(PackedOperatorModel::from_component_archive(std::move(archive), MatrixFormat::Csc)));
  out.handle = std::move(registered.handle);
  out.dimension = registered.dimension;
  return out;
}

}  // namespace talvo::capi
