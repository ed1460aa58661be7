#pragma once

// The fields every record declares, gathered by walking the record layer's
// declarations from a root type: each record reachable through its fields
// (sequences, maps, pairs, boxes, tagged and untagged enumerations) is
// listed once under its record name, with its keys in declaration order,
// and the values of the enumerations met on the way are collected.

#include <cstddef>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "json/record.hpp"

namespace talvo::testing {

struct DeclaredField {
  std::string key;
  std::vector<std::string> aliases;
  // "required", "absent" (an optional member left out), or the default as
  // the JSON text the writer gives the member initialiser.
  std::string presence;
  bool operator==(const DeclaredField&) const = default;
};

// Record name -> its fields in declaration order; `values` holds every
// selector of a tagged enumeration and every name of a string enumeration.
struct DeclaredRecords : std::map<std::string, std::vector<DeclaredField>, std::less<>> {
  std::set<std::string, std::less<>> values;
};

template <class T>
void collect_records(DeclaredRecords& out);

namespace detail {

template <class Shape>
struct ShapeWalk {
  static void walk(DeclaredRecords&) {}
};
template <class S>
struct ShapeWalk<json::Seq<S>> {
  static void walk(DeclaredRecords& out) { ShapeWalk<S>::walk(out); }
};
template <class S>
struct ShapeWalk<json::Map<S>> {
  static void walk(DeclaredRecords& out) { ShapeWalk<S>::walk(out); }
};
template <class S>
struct ShapeWalk<json::Pair<S>> {
  static void walk(DeclaredRecords& out) { ShapeWalk<S>::walk(out); }
};
template <class S>
struct ShapeWalk<json::Boxed<S>> {
  static void walk(DeclaredRecords& out) { ShapeWalk<S>::walk(out); }
};
template <class T>
struct ShapeWalk<json::Described<T>> {
  static void walk(DeclaredRecords& out) { collect_records<T>(out); }
};
template <class E>
struct ShapeWalk<json::StringEnum<E>> {
  static void walk(DeclaredRecords& out) {
    for (const std::string_view name : json::StringEnum<E>::names) out.values.emplace(name);
  }
};

template <class T, class F>
DeclaredField declared_field(const F& f) {
  DeclaredField d;
  d.key = std::string(f.key);
  for (std::size_t i = 0; i < f.alias_count; ++i) d.aliases.emplace_back(f.aliases[i]);
  if (f.presence == json::Presence::Required) {
    d.presence = "required";
  } else if (f.presence != json::Presence::Default) {
    d.presence = "absent";
  } else {
    if constexpr (!F::optional_member) {
      const T value{};
      d.presence = json::write_value<json::detail::FieldValue<F::member>, typename F::shape>(value.*(F::member));
    }
  }
  return d;
}

template <class T, class... Fs>
void walk_desc(DeclaredRecords& out, const json::RecordDesc<T, Fs...>& desc) {
  const std::string name(desc.name);
  if (out.contains(name)) return;
  std::vector<DeclaredField>& fields = out[name];
  std::apply([&](const auto&... f) { (fields.push_back(declared_field<T>(f)), ...); }, desc.fields);
  (ShapeWalk<typename Fs::shape>::walk(out), ...);
}

template <class T, std::size_t K>
void walk_desc(DeclaredRecords& out, const json::TaggedDesc<T, K>& desc) {
  for (const std::string_view selector : desc.selectors) out.values.emplace(selector);
  using Base = json::detail::VariantBase<T>;
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (collect_records<std::variant_alternative_t<I, Base>>(out), ...);
  }(std::make_index_sequence<K>{});
}

template <class T, class... Shapes>
void walk_desc(DeclaredRecords& out, const json::UntaggedDesc<T, Shapes...>&) {
  (ShapeWalk<Shapes>::walk(out), ...);
}

}  // namespace detail

template <class T>
void collect_records(DeclaredRecords& out) {
  static constexpr auto desc = T::json_fields();
  detail::walk_desc(out, desc);
}

}  // namespace talvo::testing
