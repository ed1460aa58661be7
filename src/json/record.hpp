#pragma once

// The record layer: request and result records declared once, read from and
// written to JSON by generic code that holds every reading rule.
//
// Declaring a record (defaults are the member initialisers):
//
//   struct SolverRequest {
//     std::size_t k = 6;
//     std::optional<std::vector<Complex>> initial_vector;
//     double tolerance = 1e-10;
//     static constexpr auto json_fields() {
//       using namespace talvo::json;
//       return record<SolverRequest>("SolverRequest",
//           field<&SolverRequest::k, Usize>("k", Default),
//           field<&SolverRequest::initial_vector>("initial_vector", OptionalAtEnd, "v0"),
//           field<&SolverRequest::tolerance>("tolerance", Default));
//     }
//   };
//
//   - field<&T::member, Shape>(key, presence, aliases...): Shape may be left
//     out when the member type has a default shape (double, bool,
//     std::string, Complex, ComplexBatch, std::vector / std::map of those,
//     described records and enumerations, named enums). Integers always name
//     their width: Usize, U64, U32, U16, I32, I8 (Seq<U32> for arrays).
//   - Presence: Required; Optional and OptionalAtEnd need a std::optional
//     member (null reads as absent; OptionalAtEnd is also left empty when an
//     array form ends before it); Default keeps the member initialiser.
//   - A record named "Enum::Variant" is a struct variant ("struct variant
//     ..." in error texts); a record with no fields is a unit variant.
//     `.without_array_form()` refuses the array form.
//
// Internally tagged enumeration (a class deriving from std::variant of its
// variant records, selector values in variant order):
//
//   struct BasisRequest : std::variant<SpinBasis, BosonBasis> {
//     using variant::variant;
//     static constexpr auto json_fields() {
//       return talvo::json::tagged_enum<BasisRequest>("BasisRequest", "kind", "spin", "boson");
//     }
//   };
//
// Untagged enumeration (variants tried in order; shapes may be named after
// the type when an alternative has no default shape):
//
//   struct Group : std::variant<WithPhase, std::vector<std::uint32_t>> {
//     using variant::variant;
//     static constexpr auto json_fields() {
//       return talvo::json::untagged_enum<Group, DefaultShape<WithPhase>, Seq<U32>>("Group");
//     }
//   };
//
// String enumerations: see `NamedEnum` in shapes.hpp.
//
// Reading and writing:
//   T value = json::read_request<T>(text);          // throws TalvoError (InvalidOptions)
//   std::string text = json::write_value(value);    // compact JSON
//   std::string answer = json::ok_response(result); // {"status":"ok","result":...}

#include <array>
#include <cstddef>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>

#include "core/box.hpp"
#include "core/quoted_text.hpp"
#include "error/talvo_error.hpp"
#include "json/parser.hpp"
#include "json/shapes.hpp"
#include "json/writer.hpp"

namespace talvo::json {

enum class Presence { Required, Optional, OptionalAtEnd, Default };
inline constexpr Presence Required = Presence::Required;
inline constexpr Presence Optional = Presence::Optional;
inline constexpr Presence OptionalAtEnd = Presence::OptionalAtEnd;
inline constexpr Presence Default = Presence::Default;

// ---------------------------------------------------------------- default shapes

template <class T>
struct NoShape {
  using value_type = T;
  template <class P>
  static void read(P&, T&) {
    static_assert(sizeof(P) == 0,
                  "no default JSON shape for this type: name one in the field "
                  "(integers need Usize, U64, U32, U16, I32 or I8)");
  }
  template <class W>
  static void write(W&, const T&) {
    static_assert(sizeof(W) == 0, "no default JSON shape for this type");
  }
};

template <class T>
struct Described;

template <class T>
struct DefaultShapeOf {
  using type = NoShape<T>;
};
template <class T>
using DefaultShape = typename DefaultShapeOf<T>::type;

template <>
struct DefaultShapeOf<double> {
  using type = F64;
};
template <>
struct DefaultShapeOf<bool> {
  using type = Bool;
};
template <>
struct DefaultShapeOf<std::string> {
  using type = Str;
};
template <>
struct DefaultShapeOf<Complex> {
  using type = ComplexValue;
};
template <>
struct DefaultShapeOf<ComplexBatch> {
  using type = VectorBatch;
};
template <class T>
struct DefaultShapeOf<std::vector<T>> {
  using type = Seq<DefaultShape<T>>;
};
template <class T>
struct DefaultShapeOf<std::map<std::string, T, std::less<>>> {
  using type = Map<DefaultShape<T>>;
};
// A value held through an owning indirection (a record that contains itself,
// such as an expression's operands), read and written as the value.
template <class S>
struct Boxed {
  using value_type = Box<typename S::value_type>;
  static void read(Parser& p, value_type& out) {
    typename S::value_type v{};
    S::read(p, v);
    out = value_type(std::move(v));
  }
  static void write(Writer& w, const value_type& v) { S::write(w, *v); }
};
template <class T>
struct DefaultShapeOf<Box<T>> {
  using type = Boxed<DefaultShape<T>>;
};
template <NamedEnum E>
struct DefaultShapeOf<E> {
  using type = StringEnum<E>;
};
template <class T>
requires requires { T::json_fields(); }
struct DefaultShapeOf<T> {
  using type = Described<T>;
};

// ---------------------------------------------------------------- declarations

namespace detail {
template <class M>
struct MemberTraits;
template <class C, class V>
struct MemberTraits<V C::*> {
  using owner = C;
  using type = V;
};
template <class V>
struct Unoptional {
  using type = V;
  static constexpr bool optional = false;
};
template <class V>
struct Unoptional<std::optional<V>> {
  using type = V;
  static constexpr bool optional = true;
};
template <auto Member>
using FieldValue = typename Unoptional<typename MemberTraits<decltype(Member)>::type>::type;
}  // namespace detail

inline constexpr std::size_t kMaxAliases = 3;

template <auto Member, class Shape>
struct FieldDesc {
  static constexpr auto member = Member;
  using shape = Shape;
  static constexpr bool optional_member =
      detail::Unoptional<typename detail::MemberTraits<decltype(Member)>::type>::optional;
  std::string_view key;
  Presence presence;
  std::array<std::string_view, kMaxAliases> aliases{};
  std::size_t alias_count = 0;

  constexpr bool matches(std::string_view k) const {
    if (k == key) return true;
    for (std::size_t i = 0; i < alias_count; ++i) {
      if (k == aliases[i]) return true;
    }
    return false;
  }
};

template <auto Member, class Shape = DefaultShape<detail::FieldValue<Member>>, class... Aliases>
constexpr auto field(std::string_view key, Presence presence, Aliases... aliases) {
  static_assert(sizeof...(Aliases) <= kMaxAliases, "too many aliases");
  static_assert(std::is_same_v<typename Shape::value_type, detail::FieldValue<Member>>,
                "the shape does not produce the member's type");
  FieldDesc<Member, Shape> f{key, presence, {std::string_view(aliases)...}, sizeof...(Aliases)};
  return f;
}

template <class T, class... Fs>
struct RecordDesc {
  std::string_view name;
  std::tuple<Fs...> fields;
  bool array_form = true;
  static constexpr std::size_t count = sizeof...(Fs);

  constexpr RecordDesc without_array_form() const {
    RecordDesc copy = *this;
    copy.array_form = false;
    return copy;
  }
};

template <class T, class... Fs>
constexpr RecordDesc<T, Fs...> record(std::string_view name, Fs... fields) {
  return {name, std::tuple<Fs...>(fields...), true};
}

namespace detail {
template <class... A>
std::variant<A...> variant_base_of(const std::variant<A...>&);
template <class T>
using VariantBase = decltype(variant_base_of(std::declval<const T&>()));
}  // namespace detail

template <class T, std::size_t K>
struct TaggedDesc {
  std::string_view name;
  std::string_view tag;
  std::array<std::string_view, K> selectors;
};

template <class T, class... S>
constexpr auto tagged_enum(std::string_view name, std::string_view tag, S... selectors) {
  static_assert(sizeof...(S) == std::variant_size_v<detail::VariantBase<T>>,
                "one selector value per variant");
  return TaggedDesc<T, sizeof...(S)>{name, tag, {std::string_view(selectors)...}};
}

template <class T, class... Shapes>
struct UntaggedDesc {
  std::string_view name;
};

namespace detail {
template <class T, class V>
struct UntaggedDefault;
template <class T, class... A>
struct UntaggedDefault<T, std::variant<A...>> {
  using type = UntaggedDesc<T, DefaultShape<A>...>;
};
}  // namespace detail

// Untagged enumeration; the shapes default to those of the alternatives.
template <class T, class... Shapes>
constexpr auto untagged_enum(std::string_view name) {
  if constexpr (sizeof...(Shapes) == 0) {
    return typename detail::UntaggedDefault<T, detail::VariantBase<T>>::type{name};
  } else {
    static_assert(sizeof...(Shapes) == std::variant_size_v<detail::VariantBase<T>>,
                  "one shape per alternative");
    return UntaggedDesc<T, Shapes...>{name};
  }
}

// ---------------------------------------------------------------- reading

namespace detail {

template <class T>
inline constexpr auto desc_of = T::json_fields();

template <std::size_t N, class F>
constexpr void for_each_index(F&& f) {
  [&]<std::size_t... I>(std::index_sequence<I...>) { (f(std::integral_constant<std::size_t, I>{}), ...); }
  (std::make_index_sequence<N>{});
}

template <std::size_t N, class F>
void with_index(std::size_t i, F&& f) {
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    ((i == I ? (f(std::integral_constant<std::size_t, I>{}), 0) : 0), ...);
  }
  (std::make_index_sequence<N>{});
}

template <class T>
std::string record_expecting() {
  const std::string_view name = desc_of<T>.name;
  return (name.find("::") != std::string_view::npos ? "struct variant " : "struct ") + std::string(name);
}

template <class T>
std::string array_form_expecting() {
  constexpr std::size_t n = desc_of<T>.count;
  return record_expecting<T>() +
         (n == 1 ? std::string(" with 1 element") : " with " + std::to_string(n) + " elements");
}

template <class T, std::size_t I>
void read_field(Parser& p, T& out) {
  constexpr const auto& f = std::get<I>(desc_of<T>.fields);
  using F = std::remove_cvref_t<decltype(f)>;
  static_assert(
      F::optional_member == (f.presence == Presence::Optional || f.presence == Presence::OptionalAtEnd),
      "Optional and OptionalAtEnd fields are exactly the std::optional members");
  auto& m = out.*(F::member);
  if constexpr (F::optional_member) {
    if (p.peek() == 'n') {
      p.parse_literal();
      m.reset();
    } else {
      m.emplace();
      F::shape::read(p, *m);
    }
  } else {
    F::shape::read(p, m);
  }
}

template <class T>
std::size_t find_field(std::string_view key) {
  constexpr std::size_t n = desc_of<T>.count;
  std::size_t found = n;
  for_each_index<n>([&](auto I) {
    if (found == n && std::get<I>(desc_of<T>.fields).matches(key)) found = I;
  });
  return found;
}

template <class T>
std::string_view key_of(std::size_t i) {
  std::string_view key;
  with_index<desc_of<T>.count>(i, [&](auto I) { key = std::get<I>(desc_of<T>.fields).key; });
  return key;
}

// Object form after '{'. Entries under `skip_key` (an enumeration's tag)
// are passed over. With `after_tag` the tag entry opening the object has
// been consumed already, and a second one is a duplicate.
template <class T>
void read_object_body(Parser& p, T& out, std::string_view skip_key, bool after_tag = false) {
  constexpr std::size_t n = desc_of<T>.count;
  bool seen[n + 1] = {};
  bool first = !after_tag;
  while (p.next_member(first)) {
    first = false;
    const std::string_view key = p.parse_string();
    const bool is_tag = !skip_key.empty() && key == skip_key;
    if (is_tag && after_tag) p.error("duplicate field `" + std::string(skip_key) + "`");
    const std::size_t index = is_tag ? n : find_field<T>(key);
    if (index == n) {
      p.expect_colon();
      p.skip_value();
      continue;
    }
    if (seen[index]) p.error("duplicate field `" + std::string(key_of<T>(index)) + "`");
    p.expect_colon();
    with_index<n>(index, [&](auto I) { read_field<T, I>(p, out); });
    seen[index] = true;
  }
  for_each_index<n>([&](auto I) {
    constexpr const auto& f = std::get<I>(desc_of<T>.fields);
    if constexpr (f.presence == Presence::Required) {
      if (!seen[I]) p.error("missing field `" + std::string(f.key) + "`");
    }
  });
}

// Array form; `first` is true when nothing has been consumed since '['.
template <class T>
void read_array_body(Parser& p, T& out, bool first) {
  constexpr std::size_t n = desc_of<T>.count;
  bool more = true;
  for_each_index<n>([&](auto I) {
    constexpr const auto& f = std::get<I>(desc_of<T>.fields);
    if (more) {
      more = p.next_element(first);
      first = false;
    }
    if (more) {
      read_field<T, I>(p, out);
      return;
    }
    if constexpr (f.presence != Presence::Default && f.presence != Presence::OptionalAtEnd) {
      p.error("invalid length " + std::to_string(I) + ", expected " + array_form_expecting<T>());
    }
  });
  if (more) close_array_form(p, n, first);
}

template <class T>
void read_record(Parser& p, T& out) {
  const char c = p.peek();
  if (c == '{') {
    p.enter();
    p.bump();
    read_object_body(p, out, {});
    p.leave();
  } else if (c == '[' && desc_of<T>.array_form) {
    p.enter();
    p.bump();
    read_array_body(p, out, true);
    p.leave();
  } else {
    p.invalid_type(record_expecting<T>());
  }
}

// Defined below: gives a failure the remedy of a record without its tag.
template <class T, class F>
[[noreturn]] void tag_failure(F&& fail);

template <class T>
std::size_t read_selector(Parser& p, bool allow_index) {
  constexpr auto& d = desc_of<T>;
  constexpr std::size_t k = d.selectors.size();
  const char c = p.peek();
  if (c == '"') {
    const std::string_view s = p.parse_string();
    for (std::size_t i = 0; i < k; ++i) {
      if (d.selectors[i] == s) return i;
    }
    p.error("unknown variant `" + std::string(shown_part(s)) + "`" + omission_note(s) + ", expected " + variant_list(d.selectors.data(), k));
  }
  if (allow_index && Parser::is_digit(c)) {
    const char* start = p.pos();
    const NumberToken t = p.parse_number();
    std::uint64_t m = 0;
    if (t.integer && Parser::magnitude(t, m)) {
      if (m < k) return static_cast<std::size_t>(m);
      p.error("invalid value: integer `" + std::to_string(m) + "`, expected variant index 0 <= i < " +
              std::to_string(k));
    }
    p.set_pos(start);
  }
  // Not a tag value at all (an array form given the record's own values, say):
  // how to write the record, as for a record without its tag.
  tag_failure<T>([&] { p.invalid_type("variant identifier"); });
}

// Runs `f` in collected mode; failures without a position of their own take
// the position `stop` unless `keep_unpositioned`.
template <class F>
void collected_phase(Parser& p, const char* stop, bool keep_unpositioned, F&& f) {
  p.set_collected(true);
  try {
    f();
  } catch (Failure& failure) {
    if (failure.end == kNoPosition && !keep_unpositioned) {
      failure.end = static_cast<std::size_t>(stop - p.text().data());
    }
    throw;
  }
  p.set_collected(false);
}

// Inside a collected value an object whose first key is the tag is read in
// one pass: the selector, then the variant's fields. Nested enumerations
// thus cost one pass over their leaves, not one per level. A failure still
// yields to a second tag further on, as if the tag had been searched first.
// Returns false, having consumed nothing, when the first key is not the tag.
template <class T>
bool read_tag_first(Parser& p, T& out) {
  constexpr auto& d = desc_of<T>;
  const char* start = p.pos();
  const int depth = p.depth();
  p.enter();
  p.bump();
  if (!p.next_member(true) || p.parse_string() != d.tag) {
    p.set_pos(start);
    p.set_depth(depth);
    return false;
  }
  p.expect_colon();
  try {
    const std::size_t index = read_selector<T>(p, true);
    with_index<d.selectors.size()>(
        index, [&](auto I) { read_object_body(p, out.template emplace<I>(), d.tag, true); });
  } catch (Failure&) {
    if (count_entries(p, start, depth, d.tag) > 1) p.error("duplicate field `" + std::string(d.tag) + "`");
    throw;
  }
  p.leave();
  return true;
}

// A whole request whose first key is the tag is read in one pass too. Any
// failure rewinds and leaves the text to the two passes of read_tagged,
// which decide the failure reported (a syntax failure anywhere or a second
// tag, then the selector, then the fields). Returns false, the parser where
// it was, when the request is not read.
template <class T>
bool read_request_tag_first(Parser& p, T& out) {
  constexpr auto& d = desc_of<T>;
  const char* start = p.pos();
  const int depth = p.depth();
  try {
    p.enter();
    p.bump();
    if (p.next_member(true) && p.parse_string() == d.tag) {
      p.expect_colon();
      const std::size_t index = read_selector<T>(p, false);
      p.set_collected(true);
      with_index<d.selectors.size()>(
          index, [&](auto I) { read_object_body(p, out.template emplace<I>(), d.tag, true); });
      p.set_collected(false);
      p.leave();
      return true;
    }
  } catch (Failure&) {}
  p.set_collected(false);
  p.set_pos(start);
  p.set_depth(depth);
  return false;
}

// Runs `fail`, which throws, and gives the failure the remedy of a record
// without its tag: how to write one, and the values the tag takes.
template <class T, class F>
[[noreturn]] void tag_failure(F&& fail) {
  constexpr auto& d = desc_of<T>;
  try {
    fail();
  } catch (Failure& failure) {
    failure.remedy = "; write an object {\"" + std::string(d.tag) + "\": ..., ...} with `" + std::string(d.tag) +
                     "` set to " + variant_list(d.selectors.data(), d.selectors.size());
    throw;
  }
  std::abort();
}

template <class T>
void read_tagged(Parser& p, T& out) {
  constexpr auto& d = desc_of<T>;
  constexpr std::size_t k = d.selectors.size();
  // Integer selectors are taken only inside an enclosing collected value.
  const bool nested = p.collected();
  const bool top_level = !nested && p.depth() == 0;
  const char c = p.peek();
  const char* start = p.pos();
  const int depth = p.depth();
  std::size_t index = 0;
  auto emplace_and = [&](auto&& read_variant) {
    with_index<k>(index, [&](auto I) { read_variant(out.template emplace<I>()); });
  };
  if (c == '{') {
    if (nested && read_tag_first(p, out)) return;
    if (top_level && read_request_tag_first(p, out)) return;
    // The tag may stand anywhere: find it first (this pass also validates
    // the whole object), then read the other entries as the variant.
    p.enter();
    p.bump();
    const char* selector = nullptr;
    bool first = true;
    while (p.next_member(first)) {
      first = false;
      const bool is_tag = p.parse_string() == d.tag;
      if (is_tag && selector) p.error("duplicate field `" + std::string(d.tag) + "`");
      p.expect_colon();
      if (is_tag) {
        p.skip_ws();
        selector = p.pos();
      }
      p.skip_value();
    }
    p.leave();
    const char* stop = p.pos();
    if (!selector) tag_failure<T>([&] { p.error("missing field `" + std::string(d.tag) + "`"); });
    p.set_pos(selector);
    index = read_selector<T>(p, nested);
    p.set_pos(start);
    p.set_depth(depth);
    auto body = [&] {
      p.enter();
      p.bump();
      emplace_and([&](auto& v) { read_object_body(p, v, d.tag); });
      p.leave();
    };
    if (nested) {
      body();
    } else {
      collected_phase(p, stop, top_level, body);
    }
    p.set_pos(stop);
  } else if (c == '[') {
    const char* stop = nullptr;
    if (!nested) {
      p.skip_value();
      stop = p.pos();
      p.set_pos(start);
      p.set_depth(depth);
    }
    p.enter();
    p.bump();
    if (!p.next_element(true)) tag_failure<T>([&] { p.error("missing field `" + std::string(d.tag) + "`"); });
    index = read_selector<T>(p, nested);
    auto body = [&] {
      emplace_and([&](auto& v) { read_array_body(p, v, false); });
      p.leave();
    };
    if (nested) {
      body();
    } else {
      collected_phase(p, stop, top_level, body);
    }
  } else {
    tag_failure<T>([&] { p.invalid_type("internally tagged enum " + std::string(d.name)); });
  }
}

template <class T, class... Shapes>
void read_untagged(Parser& p, T& out, UntaggedDesc<T, Shapes...> d) {
  const bool nested = p.collected();
  p.skip_ws();
  const char* start = p.pos();
  const int depth = p.depth();
  const char* stop = nullptr;
  if (!nested) {
    p.skip_value();
    stop = p.pos();
    p.set_pos(start);
    p.set_depth(depth);
    p.set_collected(true);
  }
  bool done = false;
  auto attempt = [&]<std::size_t I, class S>() {
    if (done) return;
    try {
      typename S::value_type v{};
      S::read(p, v);
      out.template emplace<I>(std::move(v));
      done = true;
    } catch (Failure&) {
      p.set_pos(start);
      p.set_depth(depth);
    }
  };
  [&]<std::size_t... I>(std::index_sequence<I...>) { (attempt.template operator()<I, Shapes>(), ...); }
  (std::index_sequence_for<Shapes...>{});
  if (!done) {
    throw Failure{"data did not match any variant of untagged enum " + std::string(d.name),
                  nested ? kNoPosition : static_cast<std::size_t>(stop - p.text().data())};
  }
  p.set_collected(nested);
}

// ---------------------------------------------------------------- writing

template <class T>
void write_fields(Writer& w, const T& v) {
  for_each_index<desc_of<T>.count>([&](auto I) {
    constexpr const auto& f = std::get<I>(desc_of<T>.fields);
    using F = std::remove_cvref_t<decltype(f)>;
    const auto& m = v.*(F::member);
    if constexpr (F::optional_member) {
      if (!m) return;
      w.key(f.key);
      F::shape::write(w, *m);
    } else {
      w.key(f.key);
      F::shape::write(w, m);
    }
  });
}

template <class T, class... Fs>
void dispatch_read(Parser& p, T& out, const RecordDesc<T, Fs...>&) {
  read_record(p, out);
}
template <class T, std::size_t K>
void dispatch_read(Parser& p, T& out, const TaggedDesc<T, K>&) {
  read_tagged(p, out);
}
template <class T, class... S>
void dispatch_read(Parser& p, T& out, const UntaggedDesc<T, S...>& d) {
  read_untagged(p, out, d);
}

template <class T, class... Fs>
void dispatch_write(Writer& w, const T& v, const RecordDesc<T, Fs...>&) {
  w.begin_object();
  write_fields(w, v);
  w.end_object();
}
template <class T, std::size_t K>
void dispatch_write(Writer& w, const T& v, const TaggedDesc<T, K>& d) {
  w.begin_object();
  w.key(d.tag);
  w.string(d.selectors[v.index()]);
  std::visit([&](const auto& alt) { write_fields(w, alt); }, static_cast<const VariantBase<T>&>(v));
  w.end_object();
}
template <class T, class... S>
void dispatch_write(Writer& w, const T& v, const UntaggedDesc<T, S...>&) {
  with_index<sizeof...(S)>(v.index(), [&](auto I) {
    using Shape = std::tuple_element_t<I, std::tuple<S...>>;
    Shape::write(w, std::get<I>(v));
  });
}

}  // namespace detail

// The shape of a type that declares json_fields().
template <class T>
struct Described {
  using value_type = T;
  static void read(Parser& p, T& out) { detail::dispatch_read(p, out, detail::desc_of<T>); }
  static void write(Writer& w, const T& v) { detail::dispatch_write(w, v, detail::desc_of<T>); }
};

// ---------------------------------------------------------------- entry points

// The reader error text of a failure ("... at line L column C" where it has
// a position).
std::string failure_text(std::string_view text, const Failure& failure);

// Checks that a text is exactly one well-formed JSON value (syntax rules
// only). Throws TalvoError::invalid_options(reader error text).
void check_syntax(std::string_view text);

// Reads one request text as T (a whole text: only whitespace may follow).
// Throws TalvoError::invalid_options(error_prefix + reader error text).
template <class T, class Shape = DefaultShape<T>>
T read_request(std::string_view text, std::string_view error_prefix = {}) {
  Parser p(text);
  T out{};
  try {
    Shape::read(p, out);
    p.skip_ws();
    if (!p.at_end()) p.syntax_error("trailing characters", p.pos());
  } catch (const Failure& failure) {
    throw TalvoError::invalid_options(std::string(error_prefix) + failure_text(text, failure));
  }
  return out;
}

template <class T, class Shape = DefaultShape<T>>
void write_value(Writer& w, const T& value) {
  Shape::write(w, value);
}

template <class T, class Shape = DefaultShape<T>>
std::string write_value(const T& value) {
  Writer w;
  Shape::write(w, value);
  return w.take();
}

// {"status":"ok","result":<result>} written in one pass.
template <class T, class Shape = DefaultShape<T>>
std::string ok_response(const T& result) {
  Writer w;
  w.claim_admitted_text();
  begin_ok_response(w);
  Shape::write(w, result);
  end_response(w);
  return w.take();
}

}  // namespace talvo::json
