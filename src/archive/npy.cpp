#include "archive/npy.hpp"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <optional>

#include "archive/text_numbers.hpp"
#include "core/checked_arithmetic.hpp"
#include "core/memory_limits.hpp"
#include "error/talvo_error.hpp"
#include "error/utf8_check.hpp"

namespace talvo::archive {

namespace {

constexpr char kMagic[6] = {'\x93', 'N', 'U', 'M', 'P', 'Y'};

[[noreturn]] void refuse(const char* text) { throw TalvoError::archive_error(text); }

[[noreturn]] void refuse_too_large() { refuse("NPY array is larger than its archive member"); }

// Unicode white space (the White_Space property) at the start of valid
// UTF-8 text: its length in bytes, or 0.
std::size_t white_space_at(std::string_view text, std::size_t i) noexcept {
  const auto b0 = static_cast<unsigned char>(text[i]);
  if (b0 < 0x80) return (b0 == ' ' || (b0 >= 0x09 && b0 <= 0x0D)) ? 1 : 0;
  if (b0 == 0xC2 && i + 1 < text.size()) {
    const auto b1 = static_cast<unsigned char>(text[i + 1]);
    return (b1 == 0x85 || b1 == 0xA0) ? 2 : 0;
  }
  if (b0 == 0xE1 && i + 2 < text.size()) {  // U+1680
    return (static_cast<unsigned char>(text[i + 1]) == 0x9A &&
            static_cast<unsigned char>(text[i + 2]) == 0x80)
               ? 3
               : 0;
  }
  if (b0 == 0xE2 && i + 2 < text.size()) {
    const auto b1 = static_cast<unsigned char>(text[i + 1]);
    const auto b2 = static_cast<unsigned char>(text[i + 2]);
    if (b1 == 0x80 && (b2 <= 0x8A || b2 == 0xA8 || b2 == 0xA9 || b2 == 0xAF))
      return 3;                              // U+2000..200A, 2028, 2029, 202F
    if (b1 == 0x81 && b2 == 0x9F) return 3;  // U+205F
    return 0;
  }
  if (b0 == 0xE3 && i + 2 < text.size()) {  // U+3000
    return (static_cast<unsigned char>(text[i + 1]) == 0x80 &&
            static_cast<unsigned char>(text[i + 2]) == 0x80)
               ? 3
               : 0;
  }
  return 0;
}

std::string_view trim_start(std::string_view text) noexcept {
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t w = white_space_at(text, i);
    if (w == 0) break;
    i += w;
  }
  return text.substr(i);
}

bool is_continuation(char c) noexcept { return (static_cast<unsigned char>(c) & 0xC0u) == 0x80u; }

std::string_view trim_end(std::string_view text) noexcept {
  for (;;) {
    if (text.empty()) return text;
    std::size_t start = text.size() - 1;
    while (start > 0 && is_continuation(text[start])) --start;
    const std::size_t w = white_space_at(text, start);
    if (w == 0 || start + w != text.size()) return text;
    text.remove_suffix(w);
  }
}

std::string_view trim(std::string_view text) noexcept { return trim_end(trim_start(text)); }

// Where the values of a key start: after each occurrence of the key in single
// or double quotes that white space and a colon follow.
std::vector<std::size_t> key_values(std::string_view text, std::string_view name) {
  std::vector<std::size_t> out;
  for (const char quote : {'\'', '"'}) {
    const std::string key = quote + std::string(name) + quote;
    for (std::size_t at = text.find(key); at != std::string_view::npos; at = text.find(key, at + 1)) {
      std::string_view rest = trim_start(text.substr(at + key.size()));
      if (!rest.empty() && rest.front() == ':') out.push_back(text.size() - rest.size() + 1);
    }
  }
  return out;
}

bool word_at(std::string_view text, std::string_view word) noexcept {
  if (text.substr(0, word.size()) != word) return false;
  if (text.size() == word.size()) return true;
  const char next = text[word.size()];
  return !(std::isalnum(static_cast<unsigned char>(next)) || next == '_');
}

// The checks of the dictionary as a whole: no key twice, and C order.
void check_keys(std::string_view text) {
  for (const std::string_view name : {"descr", "shape"}) {
    if (key_values(text, name).size() > 1) refuse("invalid NPY header");
  }
  const std::vector<std::size_t> order = key_values(text, "fortran_order");
  if (order.size() > 1) refuse("invalid NPY header");
  if (order.empty()) return;
  const std::string_view value = trim_start(text.substr(order.front()));
  if (word_at(value, "True")) refuse("Fortran-ordered NPY matrices are not supported");
  if (!word_at(value, "False")) refuse("invalid NPY header");
}

// The text after the first "'name':", else after the first "\"name\":".
std::optional<std::string_view> after_key(std::string_view text, std::string_view name) {
  for (const char quote : {'\'', '"'}) {
    const std::string key = quote + std::string(name) + quote + ':';
    const std::size_t at = text.find(key);
    if (at != std::string_view::npos) return text.substr(at + key.size());
  }
  return std::nullopt;
}

std::string parse_descriptor(std::string_view text) {
  const auto rest = after_key(text, "descr");
  if (!rest) refuse("NPY descriptor is missing");
  const std::string_view value = trim_start(*rest);
  if (value.empty() || (value.front() != '\'' && value.front() != '"')) refuse("invalid NPY descriptor");
  const std::size_t close = value.find(value.front(), 1);
  if (close == std::string_view::npos) refuse("invalid NPY descriptor");
  return std::string(value.substr(1, close - 1));
}

std::vector<std::uint64_t> parse_shape(std::string_view text) {
  const auto rest = after_key(text, "shape");
  if (!rest) refuse("NPY shape is missing");
  const std::size_t open = rest->find('(');
  if (open == std::string_view::npos) refuse("invalid NPY shape");
  const std::string_view inner = rest->substr(open + 1);
  const std::size_t close = inner.find(')');
  if (close == std::string_view::npos) refuse("invalid NPY shape");
  std::string_view dims = inner.substr(0, close);
  std::vector<std::uint64_t> shape;
  for (;;) {
    const std::size_t comma = dims.find(',');
    const std::string_view piece = trim(dims.substr(0, comma));
    if (!piece.empty()) shape.push_back(parse_u64_text(piece));
    if (comma == std::string_view::npos) break;
    dims.remove_prefix(comma + 1);
  }
  return shape;
}

template <class T>
void read_into(ByteSource& in, T* data, std::size_t count) {
  in.read_exact(std::span<std::byte>(reinterpret_cast<std::byte*>(data), count * sizeof(T)));
}

// Refuses `count` elements of `size` bytes that the source cannot still hold.
void require_room(const ByteSource& in, std::uint64_t count, std::uint64_t size) {
  const std::optional<std::uint64_t> bytes = checked_mul(count, size);
  if (!bytes || *bytes > in.remaining()) refuse_too_large();
}

// Bytes read per step: what is held grows with what the source has given.
constexpr std::size_t kReadStep = std::size_t{1} << 20;

// `count` elements of T, room taken once and filled a step at a time.
template <class T>
std::vector<T> read_elements(ByteSource& in, std::uint64_t count) {
  require_room(in, count, sizeof(T));
  if (!holdable(count, sizeof(T))) {
    throw TalvoError::archive_error("NPY array of " + std::to_string(count) + " elements is too large to hold");
  }
  std::vector<T> values;
  values.reserve(static_cast<std::size_t>(count));
  const std::size_t step = kReadStep / sizeof(T);
  while (values.size() < count) {
    const std::size_t at = values.size();
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(count - at, step));
    values.resize(at + n);
    read_into(in, values.data() + at, n);
  }
  return values;
}

void copy_elements(const void* base, std::size_t element_size, std::uint64_t first, std::size_t n,
                   std::byte* out) {
  std::memcpy(out, static_cast<const std::byte*>(base) + first * element_size, n * element_size);
}

}  // namespace

std::string npy_header(std::string_view descriptor, std::span<const std::uint64_t> shape) {
  std::string dims = "(";
  for (std::size_t k = 0; k < shape.size(); ++k) {
    if (k > 0) dims += ", ";
    dims += std::to_string(shape[k]);
  }
  dims += shape.size() == 1 ? ",)" : ")";
  std::string dictionary = "{'descr': '";
  dictionary += descriptor;
  dictionary += "', 'fortran_order': False, 'shape': ";
  dictionary += dims;
  dictionary += ", }";
  const std::size_t t = dictionary.size();
  const std::size_t p = (5 - t) & 15;
  if (t + p >= 65535) refuse("NPY v1 header is too long");
  const std::size_t length = t + p + 1;
  std::string out(kMagic, sizeof kMagic);
  out += '\x01';
  out += '\x00';
  out += static_cast<char>(length & 0xFF);
  out += static_cast<char>(length >> 8);
  out += dictionary;
  out.append(p, ' ');
  out += '\n';
  return out;
}

NpyProducer::NpyProducer(std::string preamble, std::size_t element_size, std::uint64_t count, Fill fill)
    : preamble_(std::move(preamble)), element_size_(element_size), count_(count), fill_(std::move(fill)) {
  size_ = saturating_add(saturating_mul(count, element_size), preamble_.size());
}

std::size_t NpyProducer::read(std::span<std::byte> out) {
  std::size_t written = 0;
  if (position_ < preamble_.size()) {
    const std::size_t n = std::min<std::size_t>(out.size(), preamble_.size() - position_);
    std::memcpy(out.data(), preamble_.data() + position_, n);
    position_ += n;
    written = n;
  }
  while (written < out.size() && position_ < size_) {
    const std::uint64_t offset = position_ - preamble_.size();
    const std::uint64_t element = offset / element_size_;
    const std::size_t skip = offset % element_size_;
    const std::size_t room = out.size() - written;
    if (skip == 0 && room >= element_size_) {
      // Whole elements straight into the output.
      const std::size_t n =
          static_cast<std::size_t>(std::min<std::uint64_t>(room / element_size_, count_ - element));
      fill_(element, n, out.data() + written);
      written += n * element_size_;
      position_ += n * element_size_;
    } else {
      // An element split by the end of the output goes through a scratch copy.
      std::byte scratch[16];
      fill_(element, 1, scratch);
      const std::size_t n = std::min(room, element_size_ - skip);
      std::memcpy(out.data() + written, scratch + skip, n);
      written += n;
      position_ += n;
    }
  }
  return written;
}

std::unique_ptr<NpyProducer> byte_npy(std::span<const std::uint8_t> values) {
  const std::uint64_t shape[] = {values.size()};
  return std::make_unique<NpyProducer>(npy_header("|u1", shape), 1, values.size(),
                                       [values](std::uint64_t first, std::size_t n, std::byte* out) {
                                         copy_elements(values.data(), 1, first, n, out);
                                       });
}

std::unique_ptr<NpyProducer> u64_npy(std::uint64_t count, NpyProducer::Fill fill) {
  const std::uint64_t shape[] = {count};
  return std::make_unique<NpyProducer>(npy_header("<u8", shape), 8, count, std::move(fill));
}

std::unique_ptr<NpyProducer> u64_npy(std::span<const std::uint64_t> values) {
  return u64_npy(values.size(), [values](std::uint64_t first, std::size_t n, std::byte* out) {
    copy_elements(values.data(), 8, first, n, out);
  });
}

std::unique_ptr<NpyProducer> complex_npy(std::uint64_t rows, std::uint64_t cols, NpyProducer::Fill fill) {
  const std::uint64_t shape[] = {rows, cols};
  return std::make_unique<NpyProducer>(npy_header("<c16", shape), 16, saturating_mul(rows, cols),
                                       std::move(fill));
}

std::unique_ptr<NpyProducer> complex_npy(std::uint64_t rows, std::uint64_t cols,
                                         std::span<const Complex> values) {
  const std::optional<std::uint64_t> count = checked_mul(rows, cols);
  if (!count || *count != values.size()) {
    throw TalvoError::dimension_mismatch("archive matrix values do not match its shape");
  }
  return complex_npy(rows, cols, [values](std::uint64_t first, std::size_t n, std::byte* out) {
    copy_elements(values.data(), 16, first, n, out);
  });
}

void write_u64_npy(ByteSink& out, std::span<const std::uint64_t> values) {
  copy_to_sink(*u64_npy(values), out);
}

void write_complex_npy(ByteSink& out, std::uint64_t rows, std::uint64_t cols,
                       std::span<const Complex> values) {
  copy_to_sink(*complex_npy(rows, cols, values), out);
}

NpyHeader parse_npy_header(ByteSource& in) {
  char magic[6];
  read_into(in, magic, 6);
  if (std::memcmp(magic, kMagic, 6) != 0) refuse("invalid NPY magic");
  unsigned char version[2];
  read_into(in, version, 2);
  std::uint32_t length = 0;
  if (version[0] == 1) {
    unsigned char field[2];
    read_into(in, field, 2);
    length = field[0] | (std::uint32_t{field[1]} << 8);
  } else if (version[0] == 2 || version[0] == 3) {
    unsigned char field[4];
    read_into(in, field, 4);
    length = field[0] | (std::uint32_t{field[1]} << 8) | (std::uint32_t{field[2]} << 16) |
             (std::uint32_t{field[3]} << 24);
  } else {
    refuse("unsupported NPY version");
  }
  if (length > kMaxNpyHeaderLength) {
    throw TalvoError::archive_error("NPY header of " + std::to_string(length) +
                                    " bytes exceeds the limit of " + std::to_string(kMaxNpyHeaderLength) +
                                    " bytes");
  }
  require_room(in, length, 1);
  std::string header(length, '\0');
  read_into(in, header.data(), length);
  if (auto fault = utf8_error_description(header)) throw TalvoError::archive_error(std::move(*fault));
  const std::string_view text = trim(header);
  check_keys(text);
  NpyHeader out;
  out.descriptor = parse_descriptor(text);
  out.shape = parse_shape(text);
  return out;
}

std::uint64_t u64_vector_length(const NpyHeader& header) {
  const std::string& d = header.descriptor;
  if ((d != "<u8" && d != "=u8" && d != "|u8") || header.shape.size() != 1) {
    refuse("sparse index arrays must be one-dimensional uint64 arrays");
  }
  return header.shape[0];
}

ComplexMatrix complex_matrix_shape(const NpyHeader& header) {
  const std::string& d = header.descriptor;
  if ((d != "<c16" && d != "=c16" && d != "|c16") || header.shape.size() != 2) {
    refuse("matrix.npy must be a C-order complex128 matrix");
  }
  ComplexMatrix out;
  out.rows = header.shape[0];
  out.cols = header.shape[1];
  if (!checked_mul(out.rows, out.cols)) refuse("archive matrix size overflow");
  return out;
}

std::vector<std::uint64_t> read_u64_values(ByteSource& in, std::uint64_t count) {
  return read_elements<std::uint64_t>(in, count);
}

std::vector<Complex> read_complex_values(ByteSource& in, std::uint64_t count) {
  return read_elements<Complex>(in, count);
}

std::vector<std::uint64_t> read_u64_vector(ByteSource& in) {
  const std::uint64_t n = u64_vector_length(parse_npy_header(in));
  return read_u64_values(in, n);
}

ComplexMatrix read_complex_matrix(ByteSource& in) {
  ComplexMatrix out = complex_matrix_shape(parse_npy_header(in));
  out.values = read_complex_values(in, out.rows * out.cols);
  return out;
}

}  // namespace talvo::archive
