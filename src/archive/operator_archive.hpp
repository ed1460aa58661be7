#pragma once

#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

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

// One manifest row of an archive file, with the elements its arrays hold:
// rows x columns for a dense entry, the length of a sparse entry's three
// arrays.
struct ArchivedEntryLayout {
  std::string name;
  MatrixFormat format = MatrixFormat::Csc;
  std::uint64_t rows = 0;
  std::uint64_t cols = 0;
  std::optional<Complex> default_coefficient;
  std::uint64_t elements = 0;
  // For a "dia" entry read by read_zip_layout: the distinct diagonals its
  // positions lie on, the ones its storage holds whole (0 otherwise).
  std::uint64_t diagonals = 0;
};

// What an archive file declares: its entries in manifest order and its
// metadata.
struct ArchiveLayout {
  std::vector<ArchivedEntryLayout> entries;
  std::map<std::string, std::string> metadata;
};

// Reads what an operator archive file declares without any array element:
// its version, its metadata, every manifest row and every entry's array
// preambles, each judged as `load_zip` judges it (a shape that cannot be
// held, preambles that disagree with the manifest or with each other), the
// whole manifest before any entry's elements. Then the index arrays of
// each "dia" entry are read for the diagonals its storage will hold.
ArchiveLayout read_zip_layout(const std::string& path);

// The refusals of an archive of a model's named components, in this order:
// a nonzero fixed part (`nonzero_fixed`: InvalidOptions "the named-component
// archive cannot omit a nonzero fixed operator; ..." with how to make it a
// component), no component (InvalidOptions "an operator archive requires at
// least one named component"), a key of the request's formats that names
// no component (`unknown_format`, the smallest such key: InvalidOptions
// "unknown operator component format ..." listing `names`).
void require_component_archive(bool nonzero_fixed, std::vector<std::string> names,
                               const std::string* unknown_format);

// A component a model of archive entries would have.
struct ArchivedComponent {
  std::string_view name;
  Shape shape;
  std::optional<Complex> default_coefficient;
};

// The checks a model built from archive entries makes on them, given in
// ascending name order: at least one (InvalidOptions "an operator archive
// requires at least one named component: ..."), then for each entry a
// finite default (InvalidOptions "component defaults must be finite:
// archive entry ...") and a square shape (DimensionMismatch "a persistent
// operator model must be square: archive entry ..."), then one shape for
// all (QuantumOperator::require_component_shape).
void require_model_components(std::span<const ArchivedComponent> components);

// Reads an operator archive file: its layout (read_zip_layout), then every
// entry's elements in manifest order.
OperatorArchive load_zip(const std::string& path);

}  // namespace archive

}  // namespace talvo
