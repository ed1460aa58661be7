#pragma once

// Operators described by value: sums of terms (a product of site-local
// operators placed on lists of sites with complex coefficients), explicit
// sparse matrices, the named components of a parameterised model, the
// blocks of a projected block model, and the build checks. The readers take
// any names, sites and positions; the operation types them before building.

#include <array>
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/complex.hpp"
#include "json/record.hpp"

namespace talvo::capi {

// Component name -> coefficient; a name given twice keeps its last value.
using ParameterMap = std::map<std::string, Complex, std::less<>>;

// The factors of a term's product, by name, with optional species
// boundaries (`split`, or several in `splits`).
struct ProductRequest {
  std::vector<std::string> local;
  std::optional<std::size_t> split;
  std::vector<std::size_t> splits;

  bool operator==(const ProductRequest&) const = default;
  static constexpr auto json_fields() {
    using namespace json;
    using S = ProductRequest;
    return record<S>("ProductRequest", field<&S::local>("local", Required),
                     field<&S::split, Usize>("split", Optional),
                     field<&S::splits, Seq<Usize>>("splits", Default));
  }
};

// One placement of a product: the k-th factor acts on sites[k].
struct CouplingRequest {
  Complex coefficient;
  std::vector<std::size_t> sites;

  bool operator==(const CouplingRequest&) const = default;
  static constexpr auto json_fields() {
    using namespace json;
    using S = CouplingRequest;
    return record<S>("CouplingRequest", field<&S::coefficient>("coefficient", Required),
                     field<&S::sites, Seq<Usize>>("sites", Required));
  }
};

struct TermRequest {
  ProductRequest product;
  std::vector<CouplingRequest> couplings;

  bool operator==(const TermRequest&) const = default;
  static constexpr auto json_fields() {
    using namespace json;
    using S = TermRequest;
    return record<S>("TermRequest", field<&S::product>("product", Required),
                     field<&S::couplings>("couplings", Required));
  }
};

struct MatrixEntryRequest {
  std::size_t row = 0;
  std::size_t column = 0;
  Complex value;

  bool operator==(const MatrixEntryRequest&) const = default;
  static constexpr auto json_fields() {
    using namespace json;
    using S = MatrixEntryRequest;
    return record<S>("MatrixEntryRequest", field<&S::row, Usize>("row", Required),
                     field<&S::column, Usize>("column", Required), field<&S::value>("value", Required));
  }
};

// An explicit sparse matrix: shape (rows, columns) and entries, entries at
// one position being added.
struct MatrixRequest {
  std::array<std::size_t, 2> shape{};
  std::vector<MatrixEntryRequest> entries;

  bool operator==(const MatrixRequest&) const = default;
  static constexpr auto json_fields() {
    using namespace json;
    using S = MatrixRequest;
    return record<S>("MatrixRequest", field<&S::shape, Pair<Usize>>("shape", Required),
                     field<&S::entries>("entries", Required));
  }
};

// A named component given by its matrix; without `default_coefficient`
// every parameter map must name it.
struct MatrixComponentRequest {
  std::string name;
  MatrixRequest matrix;
  std::optional<Complex> default_coefficient;

  bool operator==(const MatrixComponentRequest&) const = default;
  static constexpr auto json_fields() {
    using namespace json;
    using S = MatrixComponentRequest;
    return record<S>("MatrixComponentRequest", field<&S::name>("name", Required),
                     field<&S::matrix>("operator", Required),
                     field<&S::default_coefficient>("default", Optional));
  }
};

// A named component given by terms on the model's basis.
struct TermComponentRequest {
  std::string name;
  std::vector<TermRequest> terms;
  std::optional<Complex> default_coefficient;

  bool operator==(const TermComponentRequest&) const = default;
  static constexpr auto json_fields() {
    using namespace json;
    using S = TermComponentRequest;
    return record<S>("TermComponentRequest", field<&S::name>("name", Required),
                     field<&S::terms>("terms", Required),
                     field<&S::default_coefficient>("default", Optional));
  }
};

// Untagged: a matrix component when the value reads as one, else a term
// component.
struct OperatorComponentRequest : std::variant<MatrixComponentRequest, TermComponentRequest> {
  using variant::variant;
  static constexpr auto json_fields() {
    return json::untagged_enum<OperatorComponentRequest>("OperatorComponentRequest");
  }
};

// One block of a projected block model: a registered model and its
// projector into the common parent space.
struct ProjectedBlockRequest {
  std::string handle;
  MatrixRequest projector;

  bool operator==(const ProjectedBlockRequest&) const = default;
  static constexpr auto json_fields() {
    using namespace json;
    using S = ProjectedBlockRequest;
    return record<S>("ProjectedBlockRequest", field<&S::handle>("handle", Required),
                     field<&S::projector>("projector", Required));
  }
};

// The build checks; a check without a value is on, only false turns it off.
struct ChecksRequest {
  std::optional<bool> hermiticity;
  std::optional<bool> particle_conservation;
  std::optional<bool> symmetry_compatibility;

  bool operator==(const ChecksRequest&) const = default;
  static constexpr auto json_fields() {
    using namespace json;
    using S = ChecksRequest;
    return record<S>("ChecksRequest", field<&S::hermiticity>("hermiticity", Optional),
                     field<&S::particle_conservation>("particle_conservation", Optional),
                     field<&S::symmetry_compatibility>("symmetry_compatibility", Optional));
  }
};

}  // namespace talvo::capi
