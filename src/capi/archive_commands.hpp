#pragma once

// Saving a registered model's named components to an operator archive file,
// and registering an operator model read back from one.

#include "capi/command_request.hpp"
#include "capi/command_result.hpp"

namespace talvo::capi {

// Writes the components (each in the format "formats" names for it, else in
// its own) and the metadata to the path; the registered model is not
// changed.
ArchiveResult save_operator_archive(command::SaveOperatorArchive request);

// Reads an archive and registers its components as a basis-independent
// operator model with a zero fixed part.
ArchivedModelResult load_operator_archive(command::LoadOperatorArchive request);

}  // namespace talvo::capi
