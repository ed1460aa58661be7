/*
 * Keeps named operators and text metadata in memory, and writes them to or reads them from a ZIP
 * of NPY arrays and two TAB-separated texts. Saving lists the members first: a dense entry gives
 * one matrix, another entry gives row, column and value arrays produced by callbacks. Loading
 * builds a layout from the version, the texts and the array preambles, then opens the arrays again
 * for their elements. A manifest row's position ties a name to its numbered folder, so writing and
 * reading must count entries in the same order. Errors pick up member, line and entry names on
 * their way out.
 */
#include "archive/operator_archive.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <set>
#include <vector>

#include "archive/npy.hpp"
#include "archive/text_numbers.hpp"
#include "archive/zip_io.hpp"
#include "core/complex.hpp"
#include "core/memory_limits.hpp"
#include "core/quoted_text.hpp"
#include "error/talvo_error.hpp"
#include "operator/linear_operator.hpp"

namespace talvo {

namespace {

// Spelled-out ASCII ranges keep the answer independent of the locale, and the bytes of a
// multi-byte UTF-8 character fail the test. TAB and LF fail too, which is what lets a name stand
// as a manifest field and a key begin a metadata row.
bool is_name_character(char c) noexcept {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
         c == '.';
}

bool is_valid_name(std::string_view name) noexcept {
  // The empty test is needed because std::all_of is true for an empty range.
  return !name.empty() && std::all_of(name.begin(), name.end(), is_name_character);
}

// A manifest row names the field itself; a name given by the caller is
// quoted after the rule.
void check_entry_name(std::string_view name, bool quote_it = false) {
  if (!is_valid_name(name)) {
    std::string text = "archive entry names may contain only ASCII letters, digits, `_`, `-`, and `.`";
    if (quote_it) text += "; the entry " + quoted_text(name) + " does not";
    throw TalvoError::archive_error(text);
  }
}

}  // namespace

// Both refusals come before the name is moved, so a rejected insert leaves the archive as it was.
// Unlike a repeated metadata key, a repeated entry name is an error and does not replace the first
// entry.
void OperatorArchive::insert(std::string name, Operator op, std::optional<Complex> default_coefficient) {
  check_entry_name(name, true);
  if (entries_.contains(name))
    throw TalvoError::archive_error("duplicate archive entry " + quoted_text(name));
  entries_.emplace(std::move(name), OperatorArchiveEntry{std::move(op), default_coefficient});
}

void OperatorArchive::insert_metadata(std::string key, std::string value) {
  // Must run before the moves below. Checking here means save_zip can join key and value with a
  // TAB and an LF without escaping either.
  archive::validate_metadata(key, value);
  metadata_.insert_or_assign(std::move(key), std::move(value));
}

// Callable on an rvalue archive, because it moves the operators out and copies just the names and
// default coefficients. The archive is emptied before QuantumOperator::make runs, so if that
// throws, the operators do not return to the archive.
QuantumOperator OperatorArchive::into_quantum_operator() && {
  std::vector<QuantumComponent> components;
  components.reserve(entries_.size());
  for (auto& [name, entry] : entries_) {
    components.push_back(QuantumComponent{name, std::move(entry.op), entry.default_coefficient});
  }
  entries_.clear();
  metadata_.clear();
  return QuantumOperator::make(std::move(components));
}

namespace archive {

namespace {

// What a metadata value may not hold: the TAB that ends its key and every
// character Python's str.splitlines ends a line at, so that a value is one
// line to every reader of metadata.tsv.
struct LineBreak {
  std::size_t at;         // byte offset in the value
  std::string_view name;  // as a message names it
};

constexpr const char* kOneLineRule =
    " (a value is one line: no TAB, LF, CR, VT, FF, U+001C-U+001E, U+0085, U+2028 or U+2029)";
// TAB is absent from this list, unlike the one for values, because a manifest row has been cut at
// its TABs before its fields are scanned.
constexpr const char* kOneRowRule =
    "a row is one line: no LF, CR, VT, FF, U+001C-U+001E, U+0085, U+2028 or U+2029 in any field, read or not";

// Scans the raw bytes without decoding UTF-8 and reports the first hit by the offset of its first
// byte. For "ab" followed by C2 85, the result is a next line at byte 2. The names point to string
// literals, so the result stays valid after the value is gone.
std::optional<LineBreak> first_line_break(std::string_view value) noexcept {
  for (std::size_t i = 0; i < value.size(); ++i) {
    // The cast matters where char is signed: 0xC2 would otherwise be a negative number and match
    // no case.
    switch (static_cast<unsigned char>(value[i])) {
      case 0x09: return LineBreak{i, "a TAB"};
      case 0x0A: return LineBreak{i, "a line feed"};
      case 0x0B: return LineBreak{i, "a vertical tab (U+000B)"};
      case 0x0C: return LineBreak{i, "a form feed (U+000C)"};
      case 0x0D: return LineBreak{i, "a carriage return"};
      case 0x1C: return LineBreak{i, "a file separator (U+001C)"};
      case 0x1D: return LineBreak{i, "a group separator (U+001D)"};
      case 0x1E: return LineBreak{i, "a record separator (U+001E)"};
      // C2 also begins harmless characters, so it counts only with 85 after it. C2 A0, a no-break
      // space, passes, and so does a C2 that ends the value.
      case 0xC2:
        if (i + 1 < value.size() && static_cast<unsigned char>(value[i + 1]) == 0x85)
          return LineBreak{i, "a next line (U+0085)"};
        break;
      case 0xE2:
        // The bound i + 2 covers both bytes read after E2. Other characters that begin with E2 80
        // pass, such as the em dash E2 80 94.
        if (i + 2 < value.size() && static_cast<unsigned char>(value[i + 1]) == 0x80) {
          const unsigned char last = static_cast<unsigned char>(value[i + 2]);
          if (last == 0xA8) return LineBreak{i, "a line separator (U+2028)"};
          if (last == 0xA9) return LineBreak{i, "a paragraph separator (U+2029)"};
        }
        break;
      default:
        break;
    }
  }
  return std::nullopt;
}

}  // namespace

// Applied when a pair is inserted and again when a row of the metadata member is read, so a file
// cannot bring in a pair that the in-memory archive would refuse. The key is judged before the
// value.
void validate_metadata(std::string_view key, std::string_view value) {
  if (!is_valid_name(key)) {
    throw TalvoError::archive_error(
        "archive metadata keys may contain only ASCII letters, digits, `_`, `-`, and `.`: " + quoted_text(key) +
        (key.empty() ? " is empty" : " is not such a key"));
  }
  if (const std::optional<LineBreak> found = first_line_break(value)) {
    throw TalvoError::archive_error("archive metadata values may not contain tabs or newlines: the value of " +
                                    quoted_text(key) + " holds " + std::string(found->name) + " at byte " +
                                    std::to_string(found->at) + kOneLineRule);
  }
}

// Turns an unknown name into an ArchiveError. at_line recognizes this error by the beginning of
// its text, so the two wordings must change together.
MatrixFormat parse_format(std::string_view text) {
  const std::optional<MatrixFormat> format = parse_matrix_format(text);
  if (!format) throw TalvoError::archive_error("unknown archived matrix format " + quoted_text(text));
  return *format;
}

namespace {

constexpr const char* kVersionMember = "archive_version.npy";
constexpr const char* kManifestMember = "manifest.tsv";
constexpr const char* kMetadataMember = "metadata.tsv";
// Both the number written by save_zip and the one number read_version accepts, so raising it makes
// this reader refuse the archives saved before.
constexpr std::uint8_t kArchiveVersion = 1;

// Position 2 with leaf "rows.npy" gives "entries/2/rows.npy". The folder carries the position and
// not the entry's name, so the manifest is the one place that links the two.
std::string member_name(std::size_t position, const char* leaf) {
  return "entries/" + std::to_string(position) + "/" + leaf;
}

// Writes seven fields whether or not there is a default. Without one the marker is 0 and both
// parts are written as zero, which keeps the field count that read_layout demands. With a default
// of 0 the parts are the same, and the marker alone tells the two cases apart.
std::string manifest_line(const std::string& name, const OperatorArchiveEntry& entry) {
  const Complex value = entry.default_coefficient.value_or(Complex(0.0, 0.0));
  std::string line = name;
  line += '\t';
  line += matrix_format_name(entry.op.format());
  line += '\t' + std::to_string(entry.op.rows()) + '\t' + std::to_string(entry.op.cols()) + '\t';
  line += entry.default_coefficient ? '1' : '0';
  line += '\t' + format_exponent17(value.real()) + '\t' + format_exponent17(value.imag()) + '\n';
  return line;
}

// Copies sizeof(T) bytes through memcpy, so the output needs no alignment. The callers step by 8
// bytes for an index and 16 for a complex value, which must match the size of T.
template <class T>
void store(std::byte* out, const T& value) {
  std::memcpy(out, &value, sizeof(T));
}

// The three sparse members of an entry, as Operator::triplets lists its
// entries. "csr" and "matrix_free" storage already hold them in that order
// and are streamed as they are; other formats go through one triplet copy
// that `keep` holds until the file is written.
void add_sparse_members(const Operator& op, std::size_t position, std::vector<ZipMember>& members,
                        std::vector<std::shared_ptr<const void>>& keep) {
  using Fill = NpyProducer::Fill;
  // Each callback writes n elements, beginning at element first, into out. The callbacks hold raw
  // pointers into the operator's storage or into the triplet copy, so both must outlive the
  // writing of the file.
  Fill rows;
  Fill cols;
  Fill values;
  std::uint64_t count = 0;
  if (const auto* csr = std::get_if<Csr>(&op.storage())) {
    count = csr->col_indices.size();
    // Rows are pulled front to back: a cursor follows the row pointers, and
    // a jump elsewhere finds its row by bisection.
    auto cursor = std::make_shared<std::pair<std::uint64_t, std::uint64_t>>(0, 0);  // (entry, row)
    rows = [csr, cursor](std::uint64_t first, std::size_t n, std::byte* out) {
      const auto& ptr = csr->row_ptr;
      std::uint64_t row = cursor->second;
      if (cursor->first != first) {
        // Finds the last row that starts at or before the element, which also steps over empty
        // rows. With row pointers 0, 2, 2, 3 and element 2, the first larger pointer is at index
        // 3, so the row is 2 and the empty row 1 is skipped.
        row = static_cast<std::uint64_t>(std::upper_bound(ptr.begin(), ptr.end(), first) - ptr.begin()) - 1;
      }
      // CSR stores no row per element, so the row is advanced while its end is not beyond the
      // current element. With row pointers 0, 2, 2, 3, elements 0, 1 and 2 are written as rows 0,
      // 0 and 2. The inner loop has to be a while, since several empty rows may lie between two
      // elements.
      for (std::size_t k = 0; k < n; ++k) {
        while (ptr[row + 1] <= first + k) ++row;
        store(out + 8 * k, row);
      }
      *cursor = {first + n, row};
    };
    cols = [csr](std::uint64_t first, std::size_t n, std::byte* out) {
      for (std::size_t k = 0; k < n; ++k) store(out + 8 * k, csr->col_indices[first + k]);
    };
    values = [csr](std::uint64_t first, std::size_t n, std::byte* out) {
      const ValueArray& v = csr->values;
      // The member holds complex values whatever the storage, so a real value is widened to a
      // pair: 2.5 is written as 2.5 and 0.0, 16 bytes in all. Complex storage already has that
      // layout and is copied in one block.
      if (v.is_real()) {
        const double* re = v.real_values().data() + first;
        for (std::size_t k = 0; k < n; ++k) {
          const double pair[2] = {re[k], 0.0};
          std::memcpy(out + 16 * k, pair, 16);
        }
      } else {
        std::memcpy(out, v.complex_values().data() + first, 16 * n);
      }
    };
  } else if (const auto* free = std::get_if<MatrixFree>(&op.storage())) {
    count = free->size();
    rows = [free](std::uint64_t first, std::size_t n, std::byte* out) {
      for (std::size_t k = 0; k < n; ++k) store(out + 8 * k, free->rows[first + k]);
    };
    cols = [free](std::uint64_t first, std::size_t n, std::byte* out) {
      for (std::size_t k = 0; k < n; ++k) store(out + 8 * k, free->cols[first + k]);
    };
    values = [free](std::uint64_t first, std::size_t n, std::byte* out) {
      for (std::size_t k = 0; k < n; ++k) store(out + 16 * k, free->values[first + k]);
    };
  } else {
    // One copy serves all three members, so rows, columns and values agree in order. The raw
    // pointer is taken before the shared pointer moves into `keep`, and it stays valid because the
    // move does not relocate the vector.
    auto copy = std::make_shared<const std::vector<Triplet>>(op.triplets());
    const std::vector<Triplet>* t = copy.get();
    keep.push_back(std::move(copy));
    count = t->size();
    rows = [t](std::uint64_t first, std::size_t n, std::byte* out) {
      for (std::size_t k = 0; k < n; ++k) store(out + 8 * k, (*t)[first + k].row);
    };
    cols = [t](std::uint64_t first, std::size_t n, std::byte* out) {
      for (std::size_t k = 0; k < n; ++k) store(out + 8 * k, (*t)[first + k].col);
    };
    values = [t](std::uint64_t first, std::size_t n, std::byte* out) {
      for (std::size_t k = 0; k < n; ++k) store(out + 16 * k, (*t)[first + k].value);
    };
  }
  members.push_back({member_name(position, "rows.npy"), u64_npy(count, std::move(rows))});
  members.push_back({member_name(position, "columns.npy"), u64_npy(count, std::move(cols))});
  members.push_back({member_name(position, "values.npy"), complex_npy(count, 1, std::move(values))});
}

// The lines of a text, one at a time: cut at each LF, a CR before it removed
// with it; the text after the last LF is a line only when it is not empty.
class TextLines {
 public:
  // Lines are views into the given text, which must therefore outlive them.
  explicit TextLines(std::string_view text) : rest_(text) {}
  std::optional<std::string_view> next() {
    if (rest_.empty()) return std::nullopt;
    const std::size_t lf = rest_.find('\n');
    std::string_view line = rest_.substr(0, lf);
    // "a\r\nb" gives "a" and "b". A CR at the very end, with no LF after it, stays in the line,
    // and for a metadata value it is then refused as a line break. A blank line comes back as an
    // empty view, distinct from the nullopt that marks the end.
    if (lf != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    rest_.remove_prefix(lf == std::string_view::npos ? rest_.size() : lf + 1);
    return line;
  }

 private:
  std::string_view rest_;
};

// The TAB-separated fields of a line; past eight fields the rest is left
// unsplit (a manifest line has seven).
std::vector<std::string_view> split_tabs(std::string_view line) {
  std::vector<std::string_view> fields;
  for (;;) {
    // Once seven fields are stored the search is switched off, so everything left becomes the
    // eighth. Ten fields therefore come back as eight, and the caller reads eight as "more than
    // 7". An empty line gives one empty field.
    const std::size_t tab = fields.size() == 7 ? std::string_view::npos : line.find('\t');
    fields.push_back(line.substr(0, tab));
    if (tab == std::string_view::npos) return fields;
    line.remove_prefix(tab + 1);
  }
}

// Runs one step of reading a member: an ArchiveError it raises that does not
// already name a member is reported as "archive member {name}: {text}".
template <class Step>
decltype(auto) in_member(std::string_view name, Step&& step) {
  try {
    return step();
  } catch (const TalvoError& error) {
    // The test for the prefix lets steps nest without naming a member twice. Errors of another
    // kind are rethrown unchanged with their own type and text.
    if (error.kind() != ErrorKind::ArchiveError || error.text().starts_with("archive member ")) throw;
    throw TalvoError::archive_error("archive member " + quoted_text(name) + ": " + error.text());
  }
}

// Runs one step of reading a line of a text member: an ArchiveError it
// raises gets `where` (": line N of archive member ...") appended, and for a
// storage format or a default marker the values it may take.
template <class Step>
decltype(auto) at_line(const std::string& where, Step&& step) {
  try {
    return step();
  } catch (const TalvoError& error) {
    if (error.kind() != ErrorKind::ArchiveError) throw;
    std::string text = error.text() + where;
    // These hints depend on the exact wording thrown elsewhere: the marker text in read_layout and
    // the format text in parse_format. Both tests look at the original text, since `text` already
    // has the location appended.
    if (error.text() == "invalid default marker") text += " (0 without a default, 1 with one)";
    if (error.text().starts_with("unknown archived matrix format")) {
      text += " (one of dense, csc, csr, dia, matrix_free)";
    }
    throw TalvoError::archive_error(std::move(text));
  }
}

// Indexed like the result of split_tabs and in the order manifest_line writes. Messages count from
// 1, so index 4 appears as field 5, the default marker.
constexpr const char* kFieldNames[] = {"name", "format", "rows", "columns", "default marker", "default real part",
                                       "default imaginary part"};
constexpr const char* kManifestFields =
    "name, format, rows, columns, default marker (0/1), default real and imaginary parts";

// A member opened, with its NPY preamble read.
struct OpenArray {
  std::string name;
  std::unique_ptr<ZipMemberSource> member;
  NpyHeader header;
};

// Leaves the member positioned after its preamble, so the next read yields the first element. The
// name is stored before the step runs because both the opening and the error prefix use it.
OpenArray open_array(ZipFileReader& zip, std::string name) {
  OpenArray out;
  out.name = std::move(name);
  in_member(out.name, [&] {
    out.member = zip.open(out.name);
    out.header = parse_npy_header(*out.member);
  });
  return out;
}

// Requires exactly one unsigned byte before reading it, so the one-byte buffer is enough.
void read_version(ZipFileReader& zip) {
  OpenArray array = open_array(zip, kVersionMember);
  std::byte version{};
  in_member(array.name, [&] {
    if (array.header.descriptor != "|u1" || array.header.shape != std::vector<std::uint64_t>{1}) {
      throw TalvoError::archive_error("invalid archive-version array");
    }
    array.member->read_exact(std::span<std::byte>(&version, 1));
    array.member->finish();
  });
  // Compared outside in_member because this message names the member itself and would otherwise
  // get the prefix as well.
  if (std::to_integer<std::uint8_t>(version) != kArchiveVersion) {
    throw TalvoError::archive_error("unsupported operator archive version " +
                                    std::to_string(std::to_integer<unsigned>(version)) + ": archive member " +
                                    quoted_text(kVersionMember) + " must hold " + std::to_string(kArchiveVersion));
  }
}

// How an entry's errors name it: ` (entry "H")`.
std::string of_entry(std::string_view name) { return " (entry " + quoted_text(name) + ")"; }

std::string shape_text(std::uint64_t rows, std::uint64_t cols) {
  return std::to_string(rows) + " x " + std::to_string(cols);
}

// A dense entry's array opened, its preamble checked against the manifest.
struct DenseArray {
  OpenArray array;
  ComplexMatrix matrix;
};

// Checks without reading elements. read_layout uses it for that alone and drops the result, and
// read_dense_entry calls it again to get an array it can read from.
DenseArray open_dense_entry(ZipFileReader& zip, std::string_view entry, std::size_t position,
                            std::uint64_t rows, std::uint64_t cols) {
  DenseArray out{open_array(zip, member_name(position, "matrix.npy")), {}};
  out.matrix = in_member(out.array.name, [&] { return complex_matrix_shape(out.array.header); });
  // The manifest fixes the shape before any element is read.
  if (out.matrix.rows != rows || out.matrix.cols != cols) {
    throw TalvoError::archive_error("dense entry shape disagrees with the manifest: archive member " +
                                    quoted_text(out.array.name) + " is " +
                                    shape_text(out.matrix.rows, out.matrix.cols) +
                                    ", the manifest declares " + shape_text(rows, cols) + of_entry(entry));
  }
  return out;
}

Operator read_dense_entry(ZipFileReader& zip, std::string_view entry, std::size_t position,
                          std::uint64_t rows, std::uint64_t cols) {
  DenseArray opened = open_dense_entry(zip, entry, position, rows, cols);
  OpenArray& array = opened.array;
  ComplexMatrix& matrix = opened.matrix;
  in_member(array.name, [&] {
    matrix.values = read_complex_values(*array.member, rows * cols);
    array.member->finish();
  });
  // Values lie row by row, so index 5 of a 2 x 3 matrix is row 5 / 3 = 1, column 5 % 3 = 2. The
  // division cannot meet zero columns, because such a matrix has no values and the search finds
  // nothing.
  const auto bad = std::find_if(matrix.values.begin(), matrix.values.end(), [](Complex v) { return !finite(v); });
  if (bad != matrix.values.end()) {
    const auto at = static_cast<std::uint64_t>(bad - matrix.values.begin());
    throw TalvoError::invalid_coupling(
        "triplet index is out of bounds or its value is non-finite: archive member " + quoted_text(array.name) +
        " holds a non-finite value at row " + std::to_string(at / cols) + ", column " +
        std::to_string(at % cols) + of_entry(entry));
  }
  return Operator::from_dense(rows, cols, std::move(matrix.values));
}

// The refusal of the first element of a sparse entry's arrays that lies
// outside its shape or has a non-finite value, naming the member that holds
// it; nothing when every element is in order.
std::optional<TalvoError> first_bad_triplet(std::string_view entry, std::size_t position, std::uint64_t rows,
                                            std::uint64_t cols, const std::vector<std::uint64_t>& row_indices,
                                            const std::vector<std::uint64_t>& col_indices,
                                            const std::vector<Complex>& values) {
  // The three vectors must have equal length, which open_sparse_entry has established from the
  // preambles. Elements are taken in file order, and within one element the row is judged first,
  // then the column, then the value, so a single fault is reported even if several are present.
  for (std::size_t k = 0; k < row_indices.size(); ++k) {
    std::string what;
    if (row_indices[k] >= rows) {
      what = quoted_text(member_name(position, "rows.npy")) + " element " + std::to_string(k) + " is row " +
             std::to_string(row_indices[k]) + ", outside the entry's " + std::to_string(rows) + " rows";
    } else if (col_indices[k] >= cols) {
      what = quoted_text(member_name(position, "columns.npy")) + " element " + std::to_string(k) +
             " is column " + std::to_string(col_indices[k]) + ", outside the entry's " + std::to_string(cols) +
             " columns";
    } else if (!finite(values[k])) {
      what = quoted_text(member_name(position, "values.npy")) + " element " + std::to_string(k) +
             " is not finite";
    } else {
      continue;
    }
    return TalvoError::invalid_coupling("triplet index is out of bounds or its value is non-finite: archive member " +
                                        what + of_entry(entry));
  }
  return std::nullopt;
}

// "csr" storage straight from arrays that list each position once, sorted by
// row and then column, inside the shape, with finite values: what
// Operator::from_triplets would build from them (each value summed from zero,
// small ones dropped), without sorting. Nothing when the arrays are not of
// that form; the caller then takes the general route and its errors.
std::optional<Operator> csr_from_sorted(std::uint64_t rows, std::uint64_t cols,
                                        std::vector<std::uint64_t>& row_indices,
                                        std::vector<std::uint64_t>& col_indices,
                                        std::vector<Complex>& values) {
  const std::size_t n = row_indices.size();
  // A row count of UINT64_MAX would make rows + 1 wrap to 0 and leave no row pointers at all.
  // Sizes that cannot be held also go to the general route, before anything is allocated.
  if (rows == UINT64_MAX || !holdable(rows + 1, sizeof(std::uint64_t))) return std::nullopt;
  bool real = true;
  // This pass only reads. The caller needs the arrays intact when the result is nullopt, so every
  // refusal has to happen here, before the second pass starts to overwrite them.
  for (std::size_t k = 0; k < n; ++k) {
    // The comparison is strict, so a repeated position such as (0,1), (0,1) is turned away: its
    // values would have to be summed, which this route does not do.
    const bool ordered = k == 0 || row_indices[k] > row_indices[k - 1] ||
                         (row_indices[k] == row_indices[k - 1] && col_indices[k] > col_indices[k - 1]);
    if (!ordered || row_indices[k] >= rows || col_indices[k] >= cols || !finite(values[k]))
      return std::nullopt;
    real = real && values[k].imag() == 0.0;
  }
  std::vector<std::uint64_t> row_ptr(rows + 1, 0);
  std::vector<double> real_values;
  if (real) real_values.resize(n);
  std::size_t kept = 0;
  for (std::size_t k = 0; k < n; ++k) {
    // Adding to zero repeats the first step of a sum, which turns a negative zero part into a
    // positive one.
    const Complex value = Complex(0.0, 0.0) + values[k];
    if (!entry_is_kept(value)) continue;
    // Counts each kept element one slot after its row, ready for the running sum below. `kept` is
    // at most k, so compacting columns and values in place does not overwrite an element still to
    // be read.
    ++row_ptr[row_indices[k] + 1];
    col_indices[kept] = col_indices[k];
    if (real) {
      real_values[kept] = value.real();
    } else {
      values[kept] = value;
    }
    ++kept;
  }
  // Turns counts into row starts. Kept elements in rows 0, 0 and 2 of three rows give the counts
  // 0, 2, 0, 1, which become 0, 2, 2, 3; the equal pair marks row 1 as empty.
  for (std::uint64_t i = 0; i < rows; ++i) row_ptr[i + 1] += row_ptr[i];
  col_indices.resize(kept);
  ValueArray stored;
  if (real) {
    real_values.resize(kept);
    stored = ValueArray(std::move(real_values));
  } else {
    values.resize(kept);
    stored = ValueArray(std::move(values));
  }
  return Operator::from_storage(rows, cols,
                                Storage(Csr{std::move(row_ptr), std::move(col_indices), std::move(stored)}));
}

// A sparse entry's three arrays opened, their preambles checked against
// each other.
struct SparseArrays {
  OpenArray rows;
  OpenArray cols;
  OpenArray values;
  std::uint64_t count = 0;
};

SparseArrays open_sparse_entry(ZipFileReader& zip, std::string_view entry, std::size_t position) {
  // The three preambles agree before any element is read, so no array is
  // held that the other two do not match.
  SparseArrays out;
  OpenArray& rows_array = out.rows;
  rows_array = open_array(zip, member_name(position, "rows.npy"));
  const std::uint64_t row_count =
      in_member(rows_array.name, [&] { return u64_vector_length(rows_array.header); });
  OpenArray& cols_array = out.cols;
  cols_array = open_array(zip, member_name(position, "columns.npy"));
  const std::uint64_t col_count =
      in_member(cols_array.name, [&] { return u64_vector_length(cols_array.header); });
  OpenArray& values_array = out.values;
  values_array = open_array(zip, member_name(position, "values.npy"));
  const ComplexMatrix values =
      in_member(values_array.name, [&] { return complex_matrix_shape(values_array.header); });
  // Values are compared with the row indices first. With 4 rows, 3 columns and 4 values this test
  // passes and the next one reports the unequal lengths; with 3 rows, 4 columns and 4 values the
  // message is about the values.
  if (values.rows != row_count || values.cols != 1) {
    throw TalvoError::archive_error("sparse values shape disagrees with sparse indices: archive member " +
                                    quoted_text(values_array.name) + " is " + shape_text(values.rows, values.cols) +
                                    ", " + quoted_text(rows_array.name) + " holds " + std::to_string(row_count) +
                                    " indices (values must be " + std::to_string(row_count) + " x 1)" +
                                    of_entry(entry));
  }
  if (row_count != col_count) {
    throw TalvoError::archive_error("sparse archive arrays have unequal lengths: archive member " +
                                    quoted_text(rows_array.name) + " holds " + std::to_string(row_count) + ", " +
                                    quoted_text(cols_array.name) + " " + std::to_string(col_count) + of_entry(entry));
  }
  out.count = row_count;
  return out;
}

// Reads the three arrays whole, then builds by one of two routes. Only "csr" tries the sorted one;
// other formats, and "csr" arrays that are unsorted, repeated or faulty, go through from_triplets,
// which also raises the error for bad elements.
Operator read_sparse_entry(ZipFileReader& zip, std::string_view entry, std::size_t position,
                           std::uint64_t rows, std::uint64_t cols, MatrixFormat format) {
  SparseArrays opened = open_sparse_entry(zip, entry, position);
  OpenArray& rows_array = opened.rows;
  OpenArray& cols_array = opened.cols;
  OpenArray& values_array = opened.values;
  const std::uint64_t row_count = opened.count;
  const std::uint64_t col_count = opened.count;
  ComplexMatrix values;
  values.rows = opened.count;
  values.cols = 1;
  std::vector<std::uint64_t> row_indices, col_indices;
  in_member(rows_array.name, [&] {
    row_indices = read_u64_values(*rows_array.member, row_count);
    rows_array.member->finish();
  });
  in_member(cols_array.name, [&] {
    col_indices = read_u64_values(*cols_array.member, col_count);
    cols_array.member->finish();
  });
  in_member(values_array.name, [&] {
    values.values = read_complex_values(*values_array.member, values.rows);
    values_array.member->finish();
  });
  if (format == MatrixFormat::Csr) {
    if (auto op = csr_from_sorted(rows, cols, row_indices, col_indices, values.values)) return std::move(*op);
  }
  // The triplets are a copy, because from_triplets consumes them while first_bad_triplet may still
  // need the separate arrays to name the faulty element.
  std::vector<Triplet> triplets(row_indices.size());
  for (std::size_t k = 0; k < triplets.size(); ++k) {
    triplets[k] = Triplet{row_indices[k], col_indices[k], values.values[k]};
  }
  try {
    return Operator::from_triplets(rows, cols, std::move(triplets), format);
  } catch (const TalvoError& error) {
    // Located only when the build refused: the arrays are still whole.
    if (error.kind() != ErrorKind::InvalidCoupling) throw;
    if (auto located = first_bad_triplet(entry, position, rows, cols, row_indices, col_indices, values.values))
      throw *located;
    // No single element explains the refusal, so the original error goes on unchanged.
    throw;
  }
}

}  // namespace

// The path and the entry count are judged before any member is prepared. `keep` is declared here
// so that the triplet copies live until write_zip_file has returned, and the archive must likewise
// stay unchanged for that time.
void save_zip(const OperatorArchive& archive, const std::string& path) {
  if (archive.entries().empty())
    throw TalvoError::archive_error("an operator archive must contain at least one entry");
  check_archive_path(path);
  static constexpr std::uint8_t kVersion[] = {kArchiveVersion};
  std::vector<ZipMember> members;
  std::vector<std::shared_ptr<const void>> keep;
  members.push_back({kVersionMember, byte_npy(kVersion)});
  std::string manifest;
  std::size_t position = 0;
  for (const auto& [name, entry] : archive.entries()) {
    manifest += manifest_line(name, entry);
    const Operator& op = entry.op;
    if (const auto* dense = std::get_if<Dense>(&op.storage())) {
      members.push_back(
          {member_name(position, "matrix.npy"), complex_npy(op.rows(), op.cols(), dense->values)});
    } else {
      add_sparse_members(op, position, members, keep);
    }
    // Counts every entry, dense or sparse, in step with the manifest lines, since a reader finds
    // the folder by counting lines.
    ++position;
  }
  std::string metadata;
  for (const auto& [key, value] : archive.metadata()) metadata += key + '\t' + value + '\n';
  // Texts are read back whole, so the reader bounds them; nothing is written
  // that it would refuse.
  for (const auto& [name, text] : {std::pair{kManifestMember, &manifest}, std::pair{kMetadataMember, &metadata}}) {
    // A text of exactly the limit is accepted. The message spells the limit out as 64 MiB, so it
    // has to change along with kMaxTextMemberSize.
    if (text->size() > kMaxTextMemberSize) {
      throw TalvoError::archive_error("archive member " + quoted_text(name) + " is larger than 64 MiB");
    }
  }
  members.push_back({kManifestMember, std::make_unique<TextProducer>(std::move(manifest))});
  members.push_back({kMetadataMember, std::make_unique<TextProducer>(std::move(metadata))});
  write_zip_file(path, std::move(members));
}

namespace {

// The texts and the arrays' preambles of an opened archive, every row and
// preamble judged before any element is read.
ArchiveLayout read_layout(ZipFileReader& zip) {
  // Comes first, so an archive of another version is refused as such and its texts are not judged
  // by the rules of this one.
  read_version(zip);
  const std::string manifest = in_member(kManifestMember, [&] { return zip.read_text(kManifestMember); });
  ArchiveLayout out;
  // The metadata member may be absent, which gives empty metadata, although save_zip writes it
  // even when there is none.
  if (zip.contains(kMetadataMember)) {
    const std::string metadata = in_member(kMetadataMember, [&] { return zip.read_text(kMetadataMember); });
    TextLines lines(metadata);
    std::size_t number = 1;
    for (std::optional<std::string_view> line = lines.next(); line; line = lines.next(), ++number) {
      const std::string where = ": line " + std::to_string(number) + " of archive member " + quoted_text(kMetadataMember);
      // The first TAB ends the key. A second one falls into the value, where validate_metadata
      // refuses it.
      const std::size_t tab = line->find('\t');
      if (tab == std::string_view::npos) {
        throw TalvoError::archive_error("invalid archive metadata row" + where +
                                        " has no TAB between a key and its value");
      }
      at_line(where, [&] {
        const std::string_view key = line->substr(0, tab);
        const std::string_view value = line->substr(tab + 1);
        validate_metadata(key, value);
        // A key that occurs on two lines keeps the value of the later one.
        out.metadata.insert_or_assign(std::string(key), std::string(value));
      });
    }
  }
  TextLines lines(manifest);
  std::set<std::string, std::less<>> names;
  // Serves as both the line number, less one, and the folder number. No line may be skipped
  // without breaking that link, and a blank one is not: it has one field and is refused.
  std::size_t position = 0;
  for (std::optional<std::string_view> line = lines.next(); line; line = lines.next(), ++position) {
    const std::string where =
        ": line " + std::to_string(position + 1) + " of archive member " + quoted_text(kManifestMember);
    const std::vector<std::string_view> fields = split_tabs(*line);
    if (fields.size() != 7) {
      throw TalvoError::archive_error("invalid archive manifest row" + where + " has " +
                                      (fields.size() == 8 ? "more than 7 TAB-separated fields"
                                                          : std::to_string(fields.size()) +
                                                                " of the 7 TAB-separated fields") +
                                      "; a row holds " + kManifestFields);
    }
    // A manifest field's error names its line and field.
    const auto field = [&](std::size_t index, auto&& parse) {
      // The step's result passes through at_line, so each call below both parses a field and, on
      // failure, reports the line, the field number and the quoted text.
      return at_line(where + ", field " + std::to_string(index + 1) + " (" + kFieldNames[index] + ") " +
                         quoted_text(fields[index]),
                     parse);
    };
    const std::string name(fields[0]);
    field(0, [&] { check_entry_name(name); });
    if (!names.insert(name).second) {
      throw TalvoError::archive_error("duplicate archive entry " + quoted_text(name) + where + " repeats it");
    }
    const MatrixFormat format = field(1, [&] { return parse_format(fields[1]); });
    const std::uint64_t rows = field(2, [&] { return parse_u64_text(fields[2]); });
    const std::uint64_t cols = field(3, [&] { return parse_u64_text(fields[3]); });
    // Its vectors (a complex value per row and per column) must be holdable,
    // judged before anything of the entry is read.
    try {
      require_holdable_vectors(rows, cols, "archive entry");
    } catch (const TalvoError& error) {
      // Only the size refusal gets the entry and line added; anything else passes through
      // untouched.
      if (error.kind() != ErrorKind::DimensionMismatch) throw;
      throw TalvoError::dimension_mismatch(error.text() + of_entry(name) + where);
    }
    std::optional<Complex> default_coefficient;
    // The two parts are parsed only when the marker is 1. With 0 they are ignored whatever they
    // hold, apart from the line-break scan below.
    if (fields[4] == "1") {
      const double re = field(5, [&] { return parse_f64_text(fields[5]); });
      const double im = field(6, [&] { return parse_f64_text(fields[6]); });
      default_coefficient = Complex(re, im);
    } else if (fields[4] != "0") {
      field(4, [] { throw TalvoError::archive_error("invalid default marker"); });
    }
    // Every field is one line to a reader that splits the member with
    // Python's splitlines, also one that is not read (the default parts of
    // an entry without a default); the fields read above hold no such
    // character.
    for (std::size_t index = 0; index < fields.size(); ++index) {
      const std::optional<LineBreak> found = first_line_break(fields[index]);
      if (!found) continue;
      throw TalvoError::archive_error(
          "invalid archive manifest row" + where + ", field " + std::to_string(index + 1) + " (" +
          kFieldNames[index] + ") " + quoted_text(fields[index]) + " holds " + std::string(found->name) +
          " at byte " + std::to_string(found->at) + " of the field; " + kOneRowRule +
          (index >= 5 && !default_coefficient
               ? "; an entry without a default has its default parts unread: write 0 there"
               : ""));
    }
    // The comma runs the dense check for its errors and then yields the product. A 2 x 3 dense
    // entry counts 6 elements, while a sparse one counts the positions its arrays list, 4 for
    // arrays of length 4.
    const std::uint64_t elements = format == MatrixFormat::Dense
                                       ? (open_dense_entry(zip, name, position, rows, cols), rows * cols)
                                       : open_sparse_entry(zip, name, position).count;
    out.entries.push_back(ArchivedEntryLayout{name, format, rows, cols, default_coefficient, elements});
  }
  return out;
}

// The distinct diagonals (row - column) a sparse entry's positions lie on,
// from its index arrays read a block at a time.
std::uint64_t sparse_entry_diagonals(ZipFileReader& zip, std::string_view entry, std::size_t position) {
  SparseArrays opened = open_sparse_entry(zip, entry, position);
  constexpr std::uint64_t kBlock = std::uint64_t{1} << 16;
  std::vector<std::uint64_t> offsets;
  // The last block may be short: 70000 positions are read as 65536 and then 4464. The row and
  // column members are read in turn, each continuing where its previous block ended, so both must
  // ask for the same count.
  for (std::uint64_t done = 0; done < opened.count; done += kBlock) {
    const std::uint64_t count = std::min(kBlock, opened.count - done);
    std::vector<std::uint64_t> rows;
    std::vector<std::uint64_t> cols;
    in_member(opened.rows.name, [&] { rows = read_u64_values(*opened.rows.member, count); });
    in_member(opened.cols.name, [&] { cols = read_u64_values(*opened.cols.member, count); });
    // Wrapping differences: one value per diagonal all the same.
    for (std::uint64_t k = 0; k < count; ++k) offsets.push_back(rows[k] - cols[k]);
    // Duplicates are removed after each block, so the list holds at most the distinct offsets so
    // far plus one block, however long the arrays are. Positions (0,1), (1,2) and (2,0) give two
    // equal wrapped values and a 2, hence 2 diagonals.
    std::sort(offsets.begin(), offsets.end());
    offsets.erase(std::unique(offsets.begin(), offsets.end()), offsets.end());
  }
  return offsets.size();
}

}  // namespace

ArchiveLayout read_zip_layout(const std::string& path) {
  ZipFileReader zip(path);
  ArchiveLayout layout = read_layout(zip);
  for (std::size_t position = 0; position < layout.entries.size(); ++position) {
    ArchivedEntryLayout& entry = layout.entries[position];
    // Only "dia" entries need their index arrays read here; for the other formats the preambles
    // have already supplied everything the layout reports.
    if (entry.format == MatrixFormat::Dia) entry.diagonals = sparse_entry_diagonals(zip, entry.name, position);
  }
  return layout;
}

// The whole layout is judged first, so a fault in the last manifest row is reported before the
// elements of the first entry are read. Operators are then built one by one into a local archive,
// and a failure part way leaves the caller with the error and no partial result.
OperatorArchive load_zip(const std::string& path) {
  ZipFileReader zip(path);
  ArchiveLayout layout = read_layout(zip);
  OperatorArchive out;
  for (auto& [key, value] : layout.metadata) out.insert_metadata(key, std::move(value));
  for (std::size_t position = 0; position < layout.entries.size(); ++position) {
    ArchivedEntryLayout& entry = layout.entries[position];
    Operator op = entry.format == MatrixFormat::Dense
                      ? read_dense_entry(zip, entry.name, position, entry.rows, entry.cols)
                      : read_sparse_entry(zip, entry.name, position, entry.rows, entry.cols, entry.format);
    // The name is moved only now because the readers above use it in their error messages. insert
    // checks it once more, as it does for any caller.
    out.insert(std::move(entry.name), std::move(op), entry.default_coefficient);
  }
  return out;
}

}  // namespace archive

}  // namespace talvo
