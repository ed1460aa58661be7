#include "basis/site_layout.hpp"

#include <algorithm>
#include <type_traits>
#include <utility>
#include <vector>

#include "basis/lattice_description.hpp"
#include "basis/particle_sectors.hpp"
#include "core/quoted_text.hpp"

namespace talvo {
namespace {

// A digit of a product index (a leaf) or a run of digits that may also be
// read as one digit of their product (parts, least significant first).
struct SiteNode {
  std::uint64_t dimension = 1;
  std::vector<SiteNode> parts;
  std::string what;
};

// The digits of one basis: `full` when its state integers (its positions,
// for a tensor factor) are every combination of them; `opaque` when the
// engine does not know them (a host-defined basis inside).
struct SiteTree {
  SiteNode node;
  bool full = false;
  bool opaque = false;
};

std::string site_word(std::uint64_t k) { return "site " + std::to_string(k); }

// The digits of a chain of `count` sites of dimension d, named by `name`.
template <typename Name>
SiteTree chain_tree(std::uint64_t count, std::uint64_t d, std::uint64_t len, Name&& name) {
  SiteTree tree;
  tree.node.parts.reserve(count);
  for (std::uint64_t k = 0; k < count; ++k) tree.node.parts.push_back(SiteNode{d, {}, name(k)});
  const std::optional<PackedState> product = checked_power(d, count);
  tree.full = product && *product == len;
  tree.node.dimension = tree.full ? len : 0;
  return tree;
}

// Chains read by state integer, or by position in the basis (a tensor
// factor): the spinful chain lists its states by up pattern first, so its
// positions carry the down orbitals in their low digits.
template <typename Chain>
SiteTree chain_sites(const Chain& chain, std::uint64_t len, bool by_position, const std::string& where) {
  const std::string of = " of " + where;
  if constexpr (std::is_same_v<Chain, SpinfulFermionBasis1D>) {
    const std::uint64_t sites = chain.sites();
    return chain_tree(2 * sites, 2, len, [&](std::uint64_t k) {
      const bool low = k < sites;
      const bool up = by_position ? !low : low;
      return std::string(up ? "up" : "down") + " orbital of " + site_word(low ? k : k - sites) + of;
    });
  } else {
    std::uint64_t d = 2;
    if constexpr (std::is_same_v<Chain, SpinBasis1D>) d = static_cast<std::uint64_t>(chain.spin_twice()) + 1;
    if constexpr (std::is_same_v<Chain, BosonBasis1D>) d = chain.states_per_site();
    return chain_tree(chain.sites(), d, len, [&](std::uint64_t k) { return site_word(k) + of; });
  }
}

SiteTree site_tree(const PackedBasis& basis, bool by_position, const std::string& where);

SiteTree tensor_sites(const PackedTensorBasis& tensor, const std::string& where) {
  SiteTree tree;
  tree.full = true;
  tree.node.dimension = tensor.dimension();
  const auto& factors = tensor.factors();
  for (std::size_t k = factors.size(); k-- > 0;) {
    const std::string name = "factors[" + std::to_string(k) + "] (" + shown_text(lattice_description(factors[k])) + ")" +
                             (where.empty() ? std::string() : " of " + where);
    SiteTree factor = site_tree(factors[k], true, name);
    if (factor.opaque) return SiteTree{{}, false, true};
    if (factor.full) {
      tree.node.parts.push_back(std::move(factor.node));
    } else {
      tree.node.parts.push_back(SiteNode{factors[k].len(), {}, "the whole of " + name});
    }
  }
  return tree;
}

SiteTree photon_sites(const PackedPhotonBasis& photon, std::uint64_t len, bool by_position,
                      const std::string& where) {
  SiteTree matter = site_tree(photon.matter(), by_position,
                              "the matter (" + shown_text(lattice_description(photon.matter())) + ")" + where);
  if (matter.opaque) return matter;
  SiteTree tree;
  const std::uint64_t d = photon.photon_dimension();
  tree.node.parts.push_back(SiteNode{d, {}, "the photon mode (cutoff " + std::to_string(d - 1) + ")" + where});
  tree.full = matter.full && len / d == photon.matter().len() && len % d == 0;
  tree.node.dimension = tree.full ? len : 0;
  tree.node.parts.push_back(std::move(matter.node));
  return tree;
}

SiteTree site_tree(const PackedBasis& basis, bool by_position, const std::string& where) {
  const std::string of = where.empty() ? "the " + shown_text(lattice_description(basis)) : where;
  return std::visit(
      [&](const auto& b) -> SiteTree {
        using B = std::decay_t<decltype(b)>;
        if constexpr (std::is_same_v<B, PackedBasis::Reversed>) {
          // The same states in reverse: each digit counts down, the digits
          // stay.
          return site_tree(*b.inner, by_position, where);
        } else if constexpr (std::is_same_v<B, PackedBasis::User>) {
          return SiteTree{{}, false, true};
        } else if constexpr (std::is_same_v<B, PackedBasis::Tensor>) {
          return tensor_sites(*b, where);
        } else if constexpr (std::is_same_v<B, PackedBasis::Photon>) {
          return photon_sites(*b, b->len(), by_position, where.empty() ? std::string() : " of " + where);
        } else if constexpr (requires { b.parent(); }) {
          // A symmetry-reduced chain holds one state of each orbit: it is
          // whole only when every orbit is a single state.
          return chain_sites(b.parent(), b.len(), by_position, of);
        } else {
          return chain_sites(b, b.len(), by_position, of);
        }
      },
      basis.value());
}

// Where a list of local dimensions stops matching: the furthest entry
// reached, with the site expected there.
struct Miss {
  std::size_t at = 0;
  const SiteNode* site = nullptr;
};

// Every entry index at which reading `dims` from `from` can end after the
// node: the node as one entry of its dimension, or its parts in turn.
std::vector<std::size_t> match(const SiteNode& node, std::span<const std::uint64_t> dims, std::size_t from,
                               Miss& miss) {
  std::vector<std::size_t> ends;
  if (from < dims.size() && dims[from] == node.dimension) ends.push_back(from + 1);
  if (node.parts.empty()) {
    if (ends.empty() && (miss.site == nullptr || from > miss.at)) miss = Miss{from, &node};
    return ends;
  }
  std::vector<std::size_t> at{from};
  for (const SiteNode& part : node.parts) {
    std::vector<std::size_t> next;
    for (const std::size_t start : at) {
      for (const std::size_t end : match(part, dims, start, miss)) {
        if (std::find(next.begin(), next.end(), end) == next.end()) next.push_back(end);
      }
    }
    at = std::move(next);
    if (at.empty()) break;
  }
  for (const std::size_t end : at) {
    if (std::find(ends.begin(), ends.end(), end) == ends.end()) ends.push_back(end);
  }
  return ends;
}

}  // namespace

std::optional<std::string> local_dimensions_mismatch(const PackedBasis& basis,
                                                     std::span<const std::uint64_t> dims) {
  const SiteTree tree = site_tree(basis, false, std::string());
  if (tree.opaque) return std::nullopt;
  if (!tree.full) {
    return "the parent is not the whole product space of its sites: the " + shown_text(lattice_description(basis)) +
           " holds " + std::to_string(basis.len()) +
           " of its product states (a sector or a symmetry-reduced basis); give a parent without sectors "
           "or symmetries";
  }
  Miss miss;
  const std::vector<std::size_t> ends = match(tree.node, dims, 0, miss);
  if (std::find(ends.begin(), ends.end(), dims.size()) != ends.end()) return std::nullopt;
  const std::size_t furthest = ends.empty() ? 0 : *std::max_element(ends.begin(), ends.end());
  if (miss.site == nullptr || furthest > miss.at) {
    return "local_dimensions[" + std::to_string(furthest) + "] is " + std::to_string(dims[furthest]) +
           " where the parent has no further site";
  }
  const std::string given = miss.at < dims.size() ? "local_dimensions[" + std::to_string(miss.at) + "] is " +
                                                        std::to_string(dims[miss.at])
                                                  : "local_dimensions ends after " +
                                                        std::to_string(dims.size()) + " entries";
  return given + " where the parent's next site, " + miss.site->what + ", has local dimension " +
         std::to_string(miss.site->dimension);
}

}  // namespace talvo
