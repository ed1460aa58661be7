#pragma once

// Value shapes: how one JSON value is read into a C++ value and written back.
//
// A shape is a type with
//   using value_type = ...;
//   static void read(Parser&, value_type&);
//   static void write(Writer&, const value_type&);
// It reads exactly one value (or fails with the reader error texts) and
// carries its own expectation text, so one C++ type can be read under
// several shapes: std::uint64_t is `Usize` ("usize") or `U64` ("u64").

#include <array>
#include <complex>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/complex.hpp"
#include "json/parser.hpp"
#include "json/writer.hpp"

namespace talvo::json {

// Closes the array form of a record (or of a complex value) after its
// `fields` elements. Too long: in collected mode "invalid length N, expected
// M elements in sequence" (N counts the elements after the first `lead`);
// while walking the text "trailing comma" or "trailing characters".
// `first` says that no element has been consumed since '['.
void close_array_form(Parser& p, std::size_t fields, bool first);

// "{n} elements in sequence" / "1 element in sequence".
std::string elements_in_sequence(std::size_t n);

// ---------------------------------------------------------------- numbers

struct F64 {
  using value_type = double;
  static constexpr std::string_view expecting = "f64";
  // The most bytes the text of one value takes.
  static constexpr std::size_t kMaxText = kMaxNumberText;
  static void read(Parser& p, double& out) {
    const char c = p.peek();
    if (c == '-' || Parser::is_digit(c)) {
      out = p.parse_double();
      return;
    }
    p.invalid_type(expecting);
  }
  static void write(Writer& w, double v) { w.number(v); }
};

namespace detail {

[[noreturn]] void integer_failure(Parser& p, bool invalid_value, std::string description,
                                  std::string_view expecting);

template <class T>
void read_integer(Parser& p, T& out, std::string_view expecting) {
  const char c = p.peek();
  if (!(c == '-' || Parser::is_digit(c))) p.invalid_type(expecting);
  const NumberToken t = p.parse_number();
  std::uint64_t m = 0;
  if (!t.integer || !Parser::magnitude(t, m) || (t.negative && m > (std::uint64_t{1} << 63))) {
    integer_failure(p, false, describe_float(p.to_double(t)), expecting);
  }
  if (t.negative && m != 0) {
    if constexpr (std::is_signed_v<T>) {
      const std::uint64_t limit = static_cast<std::uint64_t>(-(std::numeric_limits<T>::min() + 1)) + 1;
      if (m <= limit) {
        out = static_cast<T>(static_cast<std::int64_t>(0 - m));
        return;
      }
    }
    integer_failure(p, true, "integer `-" + std::to_string(m) + "`", expecting);
  }
  if (m > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) {
    integer_failure(p, true, "integer `" + std::to_string(m) + "`", expecting);
  }
  out = static_cast<T>(m);
}

}  // namespace detail

#define TALVO_JSON_INTEGER_SHAPE(Name, Type, Text)                                            \
  struct Name {                                                                               \
    using value_type = Type;                                                                  \
    static constexpr std::string_view expecting = Text;                                       \
    static constexpr std::size_t kMaxText = 20;                                               \
    static void read(Parser& p, value_type& out) { detail::read_integer(p, out, expecting); } \
    static void write(Writer& w, value_type v) {                                              \
      if constexpr (std::is_signed_v<value_type>) {                                           \
        w.signed_integer(v);                                                                  \
      } else {                                                                                \
        w.unsigned_integer(v);                                                                \
      }                                                                                       \
    }                                                                                         \
  };

TALVO_JSON_INTEGER_SHAPE(Usize, std::size_t, "usize")
TALVO_JSON_INTEGER_SHAPE(U64, std::uint64_t, "u64")
TALVO_JSON_INTEGER_SHAPE(U32, std::uint32_t, "u32")
TALVO_JSON_INTEGER_SHAPE(U16, std::uint16_t, "u16")
TALVO_JSON_INTEGER_SHAPE(I32, std::int32_t, "i32")
TALVO_JSON_INTEGER_SHAPE(I8, std::int8_t, "i8")
#undef TALVO_JSON_INTEGER_SHAPE

// ---------------------------------------------------------------- scalars

struct Bool {
  using value_type = bool;
  static void read(Parser& p, bool& out) {
    const char c = p.peek();
    if (c == 't' || c == 'f') {
      p.parse_literal();
      out = c == 't';
      return;
    }
    p.invalid_type("a boolean");
  }
  static void write(Writer& w, bool v) { w.boolean(v); }
};

struct Str {
  using value_type = std::string;
  static void read(Parser& p, std::string& out) {
    if (p.peek() == '"') {
      out.assign(p.parse_string());
      return;
    }
    p.invalid_type("a string");
  }
  static void write(Writer& w, const std::string& v) { w.string(v); }
};

namespace detail {

// Reads a JSON array of exactly two values, the first of shape A and the
// second of shape B ("an array of length 2" in every failure text).
template <class A, class B>
void read_two(Parser& p, typename A::value_type& first, typename B::value_type& second) {
  if (p.peek() != '[') p.invalid_type("an array of length 2");
  p.enter();
  p.bump();
  if (!p.next_element(true)) p.error("invalid length 0, expected an array of length 2");
  A::read(p, first);
  if (!p.next_element(false)) p.error("invalid length 1, expected an array of length 2");
  B::read(p, second);
  close_array_form(p, 2, false);
  p.leave();
}

}  // namespace detail

// A complex value: [re, im].
struct ComplexValue {
  using value_type = Complex;
  static void read(Parser& p, Complex& out) {
    double re = 0.0;
    double im = 0.0;
    detail::read_two<F64, F64>(p, re, im);
    out = Complex(re, im);
  }
  static void write(Writer& w, const Complex& v) { w.complex(v); }
};

// Two values of shape S in a JSON array, with the texts of a complex value:
// a matrix shape [rows, cols], a spinful particle sector [up, down].
template <class S>
struct Pair {
  using value_type = std::array<typename S::value_type, 2>;
  static void read(Parser& p, value_type& out) { detail::read_two<S, S>(p, out[0], out[1]); }
  static void write(Writer& w, const value_type& v) {
    w.begin_array();
    S::write(w, v[0]);
    S::write(w, v[1]);
    w.end_array();
  }
};

// ---------------------------------------------------------------- containers

// A JSON array of values of shape S.
template <class S>
struct Seq {
  using value_type = std::vector<typename S::value_type>;
  static void read(Parser& p, value_type& out) {
    if (p.peek() != '[') p.invalid_type("a sequence");
    p.enter();
    p.bump();
    out.clear();
    bool first = true;
    while (p.next_element(first)) {
      first = false;
      typename S::value_type v{};
      S::read(p, v);
      out.push_back(std::move(v));
    }
    p.leave();
  }
  static void write(Writer& w, const value_type& v) {
    // Runs of numbers are the answers that grow large: their room is
    // claimed, and checked, before the first is written.
    if constexpr (requires { S::kMaxText; }) w.reserve_more(v.size() * (S::kMaxText + 1));
    w.begin_array();
    for (const auto& e : v) S::write(w, e);
    w.end_array();
  }
};

// A JSON object from string keys to values of shape S; a key given twice
// keeps its last value.
template <class S>
struct Map {
  using value_type = std::map<std::string, typename S::value_type, std::less<>>;
  static void read(Parser& p, value_type& out) {
    if (p.peek() != '{') p.invalid_type("a map");
    p.enter();
    p.bump();
    out.clear();
    bool first = true;
    while (p.next_member(first)) {
      first = false;
      std::string key(p.parse_string());
      p.expect_colon();
      typename S::value_type v{};
      S::read(p, v);
      out.insert_or_assign(std::move(key), std::move(v));
    }
    p.leave();
  }
  static void write(Writer& w, const value_type& v) {
    w.begin_object();
    for (const auto& [k, e] : v) {
      w.key(k);
      S::write(w, e);
    }
    w.end_object();
  }
};

// A batch of complex vectors stored contiguously: vector i holds
// values[offsets[i] .. offsets[i + 1]). The vectors may differ in length;
// whether they must agree is for the operation to judge.
struct ComplexBatch {
  std::vector<Complex> values;
  std::vector<std::size_t> offsets{0};

  std::size_t size() const { return offsets.size() - 1; }
  std::span<const Complex> vector(std::size_t i) const {
    return {values.data() + offsets[i], offsets[i + 1] - offsets[i]};
  }
  void push_back(std::span<const Complex> v) {
    values.insert(values.end(), v.begin(), v.end());
    offsets.push_back(values.size());
  }
  bool operator==(const ComplexBatch&) const = default;
};

// A complex vector. Long vectors are read in blocks that are joined once at
// the end, so reading holds at most about twice the vector (growth by
// doubling holds three times it while moving).
template <>
struct Seq<ComplexValue> {
  using value_type = std::vector<Complex>;
  static void read(Parser& p, value_type& out);
  static void write(Writer& w, const value_type& v) {
    w.reserve_more(v.size() * Writer::max_complex_text(v));
    w.begin_array();
    w.complex_values(v);
    w.end_array();
  }
};

// A vector batch: a JSON array of complex vectors.
struct VectorBatch {
  using value_type = ComplexBatch;
  static void read(Parser& p, ComplexBatch& out);
  static void write(Writer& w, const ComplexBatch& v);
};

// ---------------------------------------------------------------- string enumerations

// A C++ enumeration whose values 0..K-1 are named by a function found by
// argument-dependent lookup next to the enumeration:
//   enum class StorageFormat { Dense, Csc, Csr, Dia, MatrixFree };
//   constexpr std::array<std::string_view, 5> json_enum_names(StorageFormat) {
//     return {"dense", "csc", "csr", "dia", "matrix_free"};
//   }
template <class E>
concept NamedEnum = std::is_enum_v<E> && requires {
  json_enum_names(E{});
};

namespace detail {
// The number of entries of the object at `start` (opened at nesting depth
// `depth`), or of those under `key` when one is given. Leaves the parser
// after the object.
std::size_t count_entries(Parser& p, const char* start, int depth,
                          std::optional<std::string_view> key = std::nullopt);
// Reads a string-enumeration value; returns its index.
std::size_t read_enum_index(Parser& p, const std::string_view* names, std::size_t count);
}  // namespace detail

template <NamedEnum E>
struct StringEnum {
  using value_type = E;
  static constexpr auto names = json_enum_names(E{});
  static void read(Parser& p, E& out) {
    out = static_cast<E>(detail::read_enum_index(p, names.data(), names.size()));
  }
  static void write(Writer& w, E v) { w.string(names[static_cast<std::size_t>(v)]); }
};

}  // namespace talvo::json
