#pragma once

// The basis of a request: a chain of spins, bosons, spinless or spinful
// fermions (with particle sectors and lattice symmetries), a tensor product,
// a matter basis coupled to a photon mode, or a registered user basis. The
// readers check shapes only; the basis builders judge the values.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "capi/string_enums.hpp"
#include "core/complex.hpp"
#include "json/record.hpp"

namespace talvo::capi {

// One generator of a lattice symmetry: site i goes to destinations[i], its
// local state s becoming local_permutations[i][s]; `sector` k selects the
// character exp(-2 pi i k / period).
struct SymmetryRequest {
  std::vector<std::size_t> destinations;
  std::optional<std::vector<std::vector<std::size_t>>> local_permutations;
  std::int32_t sector = 0;

  bool operator==(const SymmetryRequest&) const = default;
  static constexpr auto json_fields() {
    using namespace json;
    using S = SymmetryRequest;
    return record<S>("SymmetryRequest", field<&S::destinations, Seq<Usize>>("destinations", Required),
                     field<&S::local_permutations, Seq<Seq<Usize>>>("local_permutations", Optional),
                     field<&S::sector, I32>("sector", Required));
  }
};

// One generator of a group with a matrix-valued representation; `matrix`
// holds its representation row by row.
struct MatrixSymmetryGeneratorRequest {
  std::vector<std::size_t> destinations;
  std::optional<std::vector<std::vector<std::size_t>>> local_permutations;
  std::vector<std::vector<Complex>> matrix;

  bool operator==(const MatrixSymmetryGeneratorRequest&) const = default;
  static constexpr auto json_fields() {
    using namespace json;
    using S = MatrixSymmetryGeneratorRequest;
    return record<S>("MatrixSymmetryGeneratorRequest",
                     field<&S::destinations, Seq<Usize>>("destinations", Required),
                     field<&S::local_permutations, Seq<Seq<Usize>>>("local_permutations", Optional),
                     field<&S::matrix>("matrix", Required));
  }
};

// The row `selected_row` of a `dimension`-dimensional representation.
struct MatrixSymmetryRequest {
  std::size_t dimension = 0;
  std::size_t selected_row = 0;
  std::vector<MatrixSymmetryGeneratorRequest> generators;

  bool operator==(const MatrixSymmetryRequest&) const = default;
  static constexpr auto json_fields() {
    using namespace json;
    using S = MatrixSymmetryRequest;
    return record<S>("MatrixSymmetryRequest", field<&S::dimension, Usize>("dimension", Required),
                     field<&S::selected_row, Usize>("selected_row", Required),
                     field<&S::generators>("generators", Required));
  }
};

struct SpinBasisRequest {
  std::size_t sites = 0;
  std::uint16_t spin_twice = 1;
  std::optional<std::size_t> up;
  std::optional<std::vector<std::size_t>> up_sectors;
  std::optional<std::int32_t> momentum;
  std::optional<std::int8_t> parity;
  bool pauli = false;
  std::optional<SpinNormalizationRequest> normalization;
  std::vector<SymmetryRequest> symmetries;
  std::optional<MatrixSymmetryRequest> matrix_symmetry;
  bool reverse = false;

  bool operator==(const SpinBasisRequest&) const = default;
  static constexpr auto json_fields() {
    using namespace json;
    using S = SpinBasisRequest;
    return record<S>(
        "BasisRequest::Spin", field<&S::sites, Usize>("sites", Required),
        field<&S::spin_twice, U16>("spin_twice", Default), field<&S::up, Usize>("up", Optional),
        field<&S::up_sectors, Seq<Usize>>("up_sectors", Optional),
        field<&S::momentum, I32>("momentum", Optional), field<&S::parity, I8>("parity", Optional),
        field<&S::pauli>("pauli", Default), field<&S::normalization>("normalization", Optional),
        field<&S::symmetries>("symmetries", Default), field<&S::matrix_symmetry>("matrix_symmetry", Optional),
        field<&S::reverse>("reverse", Default));
  }
};

// A built-in sector that a basis kind does not take: any value but null is
// refused as the request is read, with where such a sector is given instead
// (an unknown key would be skipped, and the sector silently left out).
struct NotTaken {
  bool operator==(const NotTaken&) const = default;
};
// Where the refusal points: a chain kind with `symmetries` takes the map
// there; a tensor takes the sector in a factor, a photon in its matter.
enum class RefusedAt { Symmetries, Factor, Matter };
template <bool Parity, RefusedAt At = RefusedAt::Symmetries>
struct RefusedBuiltIn {
  using value_type = NotTaken;
  static void read(json::Parser& p, NotTaken&) {
    const char* const taken = Parity ? "built-in `parity` is taken only by a `spin` basis (a chain): "
                                     : "built-in `momentum` is taken only by `spin` and `spinless_fermion` "
                                       "bases (chains): ";
    const char* const where =
        At == RefusedAt::Factor   ? "on a `tensor` basis give it in a factor that takes it"
        : At == RefusedAt::Matter ? "on a `photon` basis give it in the matter basis when that takes it"
        : Parity                  ? "on this basis kind give the reflection as a site map in `symmetries`"
                                  : "on this basis kind give the translation as a site map in `symmetries`";
    p.error(std::string(taken) + where);
  }
  static void write(json::Writer&, const NotTaken&) {}
};
using RefusedMomentum = RefusedBuiltIn<false>;
using RefusedParity = RefusedBuiltIn<true>;

struct BosonBasisRequest {
  std::size_t sites = 0;
  std::optional<std::size_t> particles;
  std::optional<std::vector<std::size_t>> particle_sectors;
  std::size_t states_per_site = 0;
  std::vector<SymmetryRequest> symmetries;
  std::optional<MatrixSymmetryRequest> matrix_symmetry;
  bool reverse = false;
  std::optional<NotTaken> momentum;
  std::optional<NotTaken> parity;

  bool operator==(const BosonBasisRequest&) const = default;
  static constexpr auto json_fields() {
    using namespace json;
    using S = BosonBasisRequest;
    return record<S>("BasisRequest::Boson", field<&S::sites, Usize>("sites", Required),
                     field<&S::particles, Usize>("particles", Optional),
                     field<&S::particle_sectors, Seq<Usize>>("particle_sectors", Optional),
                     field<&S::states_per_site, Usize>("states_per_site", Required),
                     field<&S::symmetries>("symmetries", Default),
                     field<&S::matrix_symmetry>("matrix_symmetry", Optional),
                     field<&S::reverse>("reverse", Default),
                     field<&S::momentum, RefusedMomentum>("momentum", OptionalAtEnd),
                     field<&S::parity, RefusedParity>("parity", OptionalAtEnd));
  }
};

struct SpinlessFermionBasisRequest {
  std::size_t sites = 0;
  std::optional<std::size_t> particles;
  std::optional<std::vector<std::size_t>> particle_sectors;
  std::optional<std::int32_t> momentum;
  std::vector<SymmetryRequest> symmetries;
  std::optional<MatrixSymmetryRequest> matrix_symmetry;
  bool reverse = false;
  std::optional<NotTaken> parity;

  bool operator==(const SpinlessFermionBasisRequest&) const = default;
  static constexpr auto json_fields() {
    using namespace json;
    using S = SpinlessFermionBasisRequest;
    return record<S>(
        "BasisRequest::SpinlessFermion", field<&S::sites, Usize>("sites", Required),
        field<&S::particles, Usize>("particles", Optional),
        field<&S::particle_sectors, Seq<Usize>>("particle_sectors", Optional),
        field<&S::momentum, I32>("momentum", Optional), field<&S::symmetries>("symmetries", Default),
        field<&S::matrix_symmetry>("matrix_symmetry", Optional), field<&S::reverse>("reverse", Default),
        field<&S::parity, RefusedParity>("parity", OptionalAtEnd));
  }
};

// Site i carries the up orbital i and the down orbital sites + i; a particle
// sector is an (up, down) pair.
struct SpinfulFermionBasisRequest {
  std::size_t sites = 0;
  std::optional<std::size_t> particles_up;
  std::optional<std::size_t> particles_down;
  std::optional<std::vector<std::array<std::size_t, 2>>> particle_sectors;
  std::optional<std::vector<std::size_t>> allowed_local_occupancies;
  std::vector<SymmetryRequest> symmetries;
  std::optional<MatrixSymmetryRequest> matrix_symmetry;
  bool reverse = false;
  std::optional<NotTaken> momentum;
  std::optional<NotTaken> parity;

  bool operator==(const SpinfulFermionBasisRequest&) const = default;
  static constexpr auto json_fields() {
    using namespace json;
    using S = SpinfulFermionBasisRequest;
    return record<S>("BasisRequest::SpinfulFermion", field<&S::sites, Usize>("sites", Required),
                     field<&S::particles_up, Usize>("particles_up", Optional),
                     field<&S::particles_down, Usize>("particles_down", Optional),
                     field<&S::particle_sectors, Seq<Pair<Usize>>>("particle_sectors", Optional),
                     field<&S::allowed_local_occupancies, Seq<Usize>>("allowed_local_occupancies", Optional),
                     field<&S::symmetries>("symmetries", Default),
                     field<&S::matrix_symmetry>("matrix_symmetry", Optional),
                     field<&S::reverse>("reverse", Default),
                     field<&S::momentum, RefusedMomentum>("momentum", OptionalAtEnd),
                     field<&S::parity, RefusedParity>("parity", OptionalAtEnd));
  }
};

struct BasisRequest;

// The fields of the two composite bases name BasisRequest itself; their
// descriptions are completed once it is (below).
struct TensorBasisRequest {
  std::vector<BasisRequest> factors;
  std::optional<NotTaken> momentum;
  std::optional<NotTaken> parity;

  bool operator==(const TensorBasisRequest&) const;
  static constexpr auto json_fields();
};

struct PhotonBasisRequest {
  Box<BasisRequest> matter;
  std::size_t photon_cutoff = 0;
  std::optional<std::size_t> total_excitations;
  std::optional<NotTaken> momentum;
  std::optional<NotTaken> parity;

  bool operator==(const PhotonBasisRequest&) const;
  static constexpr auto json_fields();
};

// A basis registered by a user-basis registration ("user:" and a number).
struct UserBasisRequest {
  std::string handle;
  UserBasisViewRequest view = UserBasisViewRequest::Primary;
  std::optional<NotTaken> momentum;
  std::optional<NotTaken> parity;

  bool operator==(const UserBasisRequest&) const = default;
  static constexpr auto json_fields() {
    using namespace json;
    using S = UserBasisRequest;
    return record<S>("BasisRequest::User", field<&S::handle>("handle", Required),
                     field<&S::view>("view", Default),
                     field<&S::momentum, RefusedMomentum>("momentum", OptionalAtEnd),
                     field<&S::parity, RefusedParity>("parity", OptionalAtEnd));
  }
};

// Tag "kind"; variants in the order of their selector values.
struct BasisRequest
    : std::variant<SpinBasisRequest, BosonBasisRequest, SpinlessFermionBasisRequest,
                   SpinfulFermionBasisRequest, TensorBasisRequest, PhotonBasisRequest, UserBasisRequest> {
  using variant::variant;
  static constexpr auto json_fields() {
    return json::tagged_enum<BasisRequest>("BasisRequest", "kind", "spin", "boson", "spinless_fermion",
                                           "spinful_fermion", "tensor", "photon", "user");
  }
};

inline bool TensorBasisRequest::operator==(const TensorBasisRequest& other) const {
  return factors == other.factors;
}
inline bool PhotonBasisRequest::operator==(const PhotonBasisRequest& other) const {
  return matter == other.matter && photon_cutoff == other.photon_cutoff &&
         total_excitations == other.total_excitations;
}

constexpr auto TensorBasisRequest::json_fields() {
  using namespace json;
  using S = TensorBasisRequest;
  return record<S>("BasisRequest::Tensor", field<&S::factors>("factors", Required),
                   field<&S::momentum, RefusedBuiltIn<false, RefusedAt::Factor>>("momentum", OptionalAtEnd),
                   field<&S::parity, RefusedBuiltIn<true, RefusedAt::Factor>>("parity", OptionalAtEnd));
}

constexpr auto PhotonBasisRequest::json_fields() {
  using namespace json;
  using S = PhotonBasisRequest;
  return record<S>("BasisRequest::Photon", field<&S::matter>("matter", Required),
                   field<&S::photon_cutoff, Usize>("photon_cutoff", Required),
                   field<&S::total_excitations, Usize>("total_excitations", Optional),
                   field<&S::momentum, RefusedBuiltIn<false, RefusedAt::Matter>>("momentum", OptionalAtEnd),
                   field<&S::parity, RefusedBuiltIn<true, RefusedAt::Matter>>("parity", OptionalAtEnd));
}

}  // namespace talvo::capi
