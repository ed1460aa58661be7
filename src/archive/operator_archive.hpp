#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "operator/operator.hpp"
#include "operator/quantum_operator.hpp"

namespace talvo {

// One archived operator: the matrix in the storage format it is archived and
// rebuilt in, and its optional default coefficient.
struct OperatorArchiveEntry {
  Operator op;
  std::optional<Complex> default_coefficient;
};

// Named operators with free-form text metadata, both in ascending byte order
// of their keys; what an operator archive file holds.
class OperatorArchive {
 public:
  // Adds an entry. ArchiveError for a name that is empty or holds a character
  // other than ASCII letters, digits, "_", "-" and ".", and "duplicate
  // archive entry {name}" for a name already present.
  void insert(std::string name, Operator op, std::optional<Complex> default_coefficient);
  // Sets a metadata pair after `archive::validate_metadata`; a present key
  // takes the new value.
  void insert_metadata(std::string key, std::string value);

  const std::map<std::string, OperatorArchiveEntry>& entries() const noexcept { return entries_; }
  const std::map<std::string, std::string>& metadata() const noexcept { return metadata_; }

  // The entries as the components of a parameterised operator, in ascending
  // name order (the metadata is dropped); the checks of QuantumOperator.
  QuantumOperator into_quantum_operator() &&;

 private:
  std::map<std::string, OperatorArchiveEntry> entries_;
  std::map<std::string, std::string> metadata_;
};

namespace archive {

// ArchiveError "archive metadata keys may contain only ASCII letters,
// digits, `_`, `-`, and `.`" for a bad or empty key, else "archive metadata
// values may not contain tabs or newlines: ..." naming the key and the first
// TAB or line break in the value: LF, CR, VT, FF, U+001C-U+001E, U+0085,
// U+2028 or U+2029, every character Python's str.splitlines breaks at.
void validate_metadata(std::string_view key, std::string_view value);

// The storage format of a manifest text; ArchiveError "unknown archived
// matrix format {text}" (the text quoted) for anything else.
MatrixFormat parse_format(std::string_view text);

// Writes the archive as an operator archive file at `path`. The file appears
// whole or not at all: the archive is written to a fresh file beside the
// path, flushed to disk and renamed over it, so a failed save leaves an
// existing file untouched and no temporary behind.
void save_zip(const OperatorArchive& archive, const std::string& path);

// Reads an operator archive file.
OperatorArchive load_zip(const std::string& path);

}  // namespace archive

}  // namespace talvo
