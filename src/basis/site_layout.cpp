#include "basis/site_layout.hpp"

#include <algorithm>
#include <memory>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include "basis/lattice_description.hpp"
#include "basis/particle_sectors.hpp"
#include "core/quoted_text.hpp"
#include "error/talvo_error.hpp"

namespace talvo {
namespace {

// A digit of a product index (a leaf) or a run of digits that may also be
// read as one digit of their product (parts, least significant first).
struct SiteNode {
  std::uint64_t dimension = 1;
  std::vector<SiteNode> parts;
  std::string what;
  // The fermion orbitals at or below the node; when there is one, its chain,
  // its place in the chain's Jordan–Wigner order and whether a digit of 1
  // reads it empty.
  std::uint64_t orbitals = 0;
  std::uint64_t chain = 0;
  std::uint64_t rank = 0;
  bool empty_at_one = false;
};

// Sums the orbitals of a node's parts and takes over the label of the one
// orbital when there is only one.
void gather_orbitals(SiteNode& node) {
  node.orbitals = 0;
  for (const SiteNode& part : node.parts) {
    if (part.orbitals == 1 && node.orbitals == 0) {
      node.chain = part.chain;
      node.rank = part.rank;
      node.empty_at_one = part.empty_at_one;
    }
    node.orbitals += part.orbitals;
  }
}

// What a walk over the sites carries down: whether digits are read from
// positions (a tensor factor), whether they count down (a reversed basis read
// by position), and a number for each fermion chain met.
struct SiteWalk {
  bool by_position = false;
  bool counts_down = false;
  std::uint64_t* chains = nullptr;
};

// The digits of one basis: `full` when its state integers (its positions,
// for a tensor factor) are every combination of them; `opaque` when the
// engine does not know them (a host-defined basis inside).
struct SiteTree {
  SiteNode node;
  bool full = false;
  bool opaque = false;
  // For an opaque tree, the host-defined part inside it.
  std::string opaque_part;
};

std::string site_word(std::uint64_t k) { return "site " + std::to_string(k); }

// The digits of a chain of `count` sites of dimension d, named by `name`.
// For a fermion chain, `rank(k)` is the Jordan–Wigner place of digit k.
template <typename Name, typename Rank>
SiteTree chain_tree(std::uint64_t count, std::uint64_t d, std::uint64_t len, const SiteWalk& walk,
                    const std::string& where, Name&& name, Rank&& rank) {
  SiteTree tree;
  tree.node.what = where;
  tree.node.parts.reserve(count);
  constexpr bool fermions = !std::is_same_v<std::decay_t<Rank>, std::nullptr_t>;
  const std::uint64_t chain = fermions ? (*walk.chains)++ : 0;
  for (std::uint64_t k = 0; k < count; ++k) {
    SiteNode site{d, {}, name(k)};
    if constexpr (fermions) {
      site.orbitals = 1;
      site.chain = chain;
      site.rank = rank(k);
      site.empty_at_one = walk.counts_down;
    }
    tree.node.parts.push_back(std::move(site));
  }
  gather_orbitals(tree.node);
  const std::optional<PackedState> product = checked_power(d, count);
  tree.full = product && *product == len;
  tree.node.dimension = tree.full ? len : 0;
  return tree;
}

// Chains read by state integer, or by position in the basis (a tensor
// factor): the spinful chain lists its states by up pattern first, so its
// positions carry the down orbitals in their low digits.
// The Jordan–Wigner order puts the up orbitals before the down orbitals.
template <typename Chain>
SiteTree chain_sites(const Chain& chain, std::uint64_t len, const SiteWalk& walk, const std::string& where) {
  const std::string of = " of " + where;
  const auto name = [&](std::uint64_t k) { return site_word(k) + of; };
  if constexpr (std::is_same_v<Chain, SpinfulFermionBasis1D>) {
    const std::uint64_t sites = chain.sites();
    const auto up = [&](std::uint64_t k) { return walk.by_position ? k >= sites : k < sites; };
    return chain_tree(
        2 * sites, 2, len, walk, where,
        [&](std::uint64_t k) {
          const bool low = k < sites;
          return std::string(up(k) ? "up" : "down") + " orbital of " + site_word(low ? k : k - sites) + of;
        },
        [&](std::uint64_t k) { return k < sites ? (up(k) ? k : sites + k) : (up(k) ? k - sites : k); });
  } else if constexpr (std::is_same_v<Chain, SpinlessFermionBasis1D>) {
    return chain_tree(chain.sites(), 2, len, walk, where, name, [](std::uint64_t k) { return k; });
  } else {
    std::uint64_t d = 2;
    if constexpr (std::is_same_v<Chain, SpinBasis1D>) d = static_cast<std::uint64_t>(chain.spin_twice()) + 1;
    if constexpr (std::is_same_v<Chain, BosonBasis1D>) d = chain.states_per_site();
    return chain_tree(chain.sites(), d, len, walk, where, name, nullptr);
  }
}

SiteTree site_tree(const PackedBasis& basis, const SiteWalk& walk, const std::string& where);

// A factor as the request wrote it: its index in the outer tensor, then in
// each nested tensor down to it ("factors[1].factors[0]").
std::string path_name(std::span<const std::uint32_t> path) {
  std::string name;
  for (const std::uint32_t index : path) {
    name += (name.empty() ? "factors[" : ".factors[") + std::to_string(index) + "]";
  }
  return name;
}

// The factors [first, last) of a tensor, those whose paths share their first
// `depth` indices, as the parts of `node`, the last factor first: a factor
// that a nested tensor held comes as a node of that tensor, which may be read
// as one site of its dimension (it is the whole product space of its
// factors' positions). Answers the description of the factors together, as
// lattice_description writes a tensor.
std::string nest_factors(const PackedTensorBasis& tensor, std::vector<SiteNode>& factors, std::size_t first,
                         std::size_t last, std::size_t depth, const std::string& of, SiteNode& node) {
  std::vector<std::string> described;
  node.dimension = 1;
  for (std::size_t end = last; end > first;) {
    const auto path = tensor.factor_path(end - 1);
    std::size_t begin = end - 1;
    while (begin > first && tensor.factor_path(begin - 1)[depth] == path[depth]) --begin;
    if (path.size() == depth + 1) {
      described.push_back(lattice_description(tensor.factors()[begin]));
      node.parts.push_back(std::move(factors[begin]));
    } else {
      SiteNode nested;
      described.push_back(nest_factors(tensor, factors, begin, end, depth + 1, of, nested));
      nested.what = path_name(path.first(depth + 1)) + " (" + shown_text(described.back()) + ")" + of;
      node.parts.push_back(std::move(nested));
    }
    node.dimension *= node.parts.back().dimension;
    end = begin;
  }
  gather_orbitals(node);
  std::string description = "tensor of (";
  for (std::size_t k = described.size(); k-- > 0;) description += described[k] + (k > 0 ? "; " : ")");
  return description;
}

SiteTree tensor_sites(const PackedTensorBasis& tensor, const SiteWalk& walk, const std::string& where) {
  const auto& factors = tensor.factors();
  const std::string of = where.empty() ? std::string() : " of " + where;
  SiteWalk factor_walk{true, false, walk.chains};
  // Each factor site by site when it is whole, else as one site; the last
  // factor is walked first, so that fermion chains are numbered from it.
  std::vector<SiteNode> nodes(factors.size());
  for (std::size_t k = factors.size(); k-- > 0;) {
    const std::string name =
        path_name(tensor.factor_path(k)) + " (" + shown_text(lattice_description(factors[k])) + ")" + of;
    SiteTree factor = site_tree(factors[k], factor_walk, name);
    if (factor.opaque) {
      SiteTree opaque{{}, false, true, factor.opaque_part.empty() ? name : factor.opaque_part};
      return opaque;
    }
    nodes[k] = std::move(factor.node);
    if (!factor.full) {
      nodes[k].dimension = factors[k].len();
      nodes[k].parts.clear();
      nodes[k].what = "the whole of " + name;
    }
  }
  SiteTree tree;
  tree.full = true;
  nest_factors(tensor, nodes, 0, factors.size(), 0, of, tree.node);
  tree.node.what = where.empty() ? "the tensor" : where;
  return tree;
}

SiteTree photon_sites(const PackedPhotonBasis& photon, std::uint64_t len, const SiteWalk& walk,
                      const std::string& where) {
  const std::string matter_name =
      "the matter (" + shown_text(lattice_description(photon.matter())) + ")" + where;
  SiteTree matter = site_tree(photon.matter(), walk, matter_name);
  if (matter.opaque) {
    if (matter.opaque_part.empty()) matter.opaque_part = matter_name;
    return matter;
  }
  SiteTree tree;
  const std::uint64_t d = photon.photon_dimension();
  tree.node.parts.push_back(
      SiteNode{d, {}, "the photon mode (cutoff " + std::to_string(d - 1) + ")" + where});
  tree.full = matter.full && len / d == photon.matter().len() && len % d == 0;
  tree.node.dimension = tree.full ? len : 0;
  tree.node.parts.push_back(std::move(matter.node));
  gather_orbitals(tree.node);
  return tree;
}

SiteTree site_tree(const PackedBasis& basis, const SiteWalk& walk, const std::string& where) {
  const std::string of = where.empty() ? "the " + shown_text(lattice_description(basis)) : where;
  return std::visit(
      [&](const auto& b) -> SiteTree {
        using B = std::decay_t<decltype(b)>;
        if constexpr (std::is_same_v<B, PackedBasis::Reversed>) {
          // The same states in reverse: each digit of a position counts
          // down, the digits stay (a state integer is unchanged).
          SiteWalk inner = walk;
          inner.counts_down = walk.by_position != walk.counts_down;
          return site_tree(*b.inner, inner, where);
        } else if constexpr (std::is_same_v<B, PackedBasis::User>) {
          return SiteTree{{}, false, true, {}};
        } else if constexpr (std::is_same_v<B, PackedBasis::Tensor>) {
          return tensor_sites(*b, walk, where);
        } else if constexpr (std::is_same_v<B, PackedBasis::Photon>) {
          return photon_sites(*b, b->len(), walk, where.empty() ? std::string() : " of " + where);
        } else if constexpr (requires { b.parent(); }) {
          // A symmetry-reduced chain holds one state of each orbit: it is
          // whole only when every orbit is a single state.
          return chain_sites(b.parent(), b.len(), walk, of);
        } else {
          return chain_sites(b, b.len(), walk, of);
        }
      },
      basis.value());
}

// Whether a fermion chain lies anywhere in the basis, a host-defined part
// beside it or not.
bool holds_fermion_chain(const PackedBasis& basis) {
  return std::visit(
      [](const auto& b) -> bool {
        using B = std::decay_t<decltype(b)>;
        if constexpr (std::is_same_v<B, PackedBasis::Reversed>) {
          return holds_fermion_chain(*b.inner);
        } else if constexpr (std::is_same_v<B, PackedBasis::Tensor>) {
          return std::any_of(b->factors().begin(), b->factors().end(),
                             [](const PackedBasis& f) { return holds_fermion_chain(f); });
        } else if constexpr (std::is_same_v<B, PackedBasis::Photon>) {
          return holds_fermion_chain(b->matter());
        } else {
          return std::is_same_v<B, PackedBasis::SpinlessFermion> ||
                 std::is_same_v<B, PackedBasis::SpinfulFermion> ||
                 std::is_same_v<B, PackedBasis::GeneralSpinlessFermion> ||
                 std::is_same_v<B, PackedBasis::GeneralSpinfulFermion>;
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

// Every entry index at which reading `dims` from `from` can end after the
// node, each with the nodes that the entries read (appended to `path`).
using EntryPath = std::vector<const SiteNode*>;
std::vector<std::pair<std::size_t, EntryPath>> read_entries(const SiteNode& node,
                                                            std::span<const std::uint64_t> dims,
                                                            std::size_t from, const EntryPath& path) {
  std::vector<std::pair<std::size_t, EntryPath>> ends;
  const auto add = [](std::vector<std::pair<std::size_t, EntryPath>>& to, std::size_t end, EntryPath p) {
    for (const auto& known : to) {
      if (known.first == end) return;
    }
    to.emplace_back(end, std::move(p));
  };
  // The parts first, so that an entry that is a single site (a chain of one
  // site, say) is read as that site.
  if (!node.parts.empty()) {
    std::vector<std::pair<std::size_t, EntryPath>> at{{from, path}};
    for (const SiteNode& part : node.parts) {
      std::vector<std::pair<std::size_t, EntryPath>> next;
      for (const auto& [start, so_far] : at) {
        for (auto& [end, p] : read_entries(part, dims, start, so_far)) add(next, end, std::move(p));
      }
      at = std::move(next);
      if (at.empty()) break;
    }
    for (auto& [end, p] : at) add(ends, end, std::move(p));
  }
  if (from < dims.size() && dims[from] == node.dimension) {
    EntryPath whole = path;
    whole.push_back(&node);
    add(ends, from + 1, std::move(whole));
  }
  return ends;
}

}  // namespace

struct BasisSites::Read {
  SiteTree tree;
  // A callback-defined basis itself: its entries are its host's digits.
  bool opaque_letters = false;
  bool fermions = false;
  // Why the basis cannot be read site by site, when it is not the whole
  // product space of its sites.
  std::optional<std::string> not_whole;
};

BasisSites::BasisSites(const PackedBasis& basis) {
  auto read = std::make_shared<Read>();
  std::uint64_t chains = 0;
  read->tree = site_tree(basis, SiteWalk{false, false, &chains}, std::string());
  read->opaque_letters = basis.has_opaque_letters();
  read->fermions = holds_fermion_chain(basis);
  if (!read->tree.opaque && !read->tree.full) {
    read->not_whole = "the parent is not the whole product space of its sites: the " +
                      shown_text(lattice_description(basis)) + " holds " + std::to_string(basis.len()) +
                      " of its product states (a sector or a symmetry-reduced basis); give a parent without "
                      "sectors or symmetries";
  }
  read_ = std::move(read);
}

bool BasisSites::holds_fermions() const noexcept { return read_->fermions; }

SiteReadings BasisSites::readings(std::span<const std::uint64_t> dims) const {
  SiteReadings readings;
  if (read_->opaque_letters) {
    readings.entries.resize(dims.size());
    return readings;
  }
  const SiteTree& tree = read_->tree;
  if (tree.opaque) {
    readings.hidden = tree.opaque_part;
    return readings;
  }
  for (const auto& [end, path] : read_entries(tree.node, dims, 0, {})) {
    if (end != dims.size()) continue;
    readings.entries.reserve(path.size());
    for (const SiteNode* node : path) {
      EntryReading entry;
      entry.what = node->what;
      if (node->orbitals == 1 && node->dimension == 2) {
        entry.kind = EntryReading::Kind::Orbital;
        entry.chain = node->chain;
        entry.rank = node->rank;
        entry.empty_at_one = node->empty_at_one;
      } else if (node->orbitals > 0) {
        entry.kind = EntryReading::Kind::Orbitals;
      }
      readings.entries.push_back(std::move(entry));
    }
    return readings;
  }
  throw TalvoError::internal_state("local dimensions do not read the parent's sites");
}

std::optional<std::string> BasisSites::local_dimensions_mismatch(std::span<const std::uint64_t> dims) const {
  const SiteTree& tree = read_->tree;
  if (tree.opaque) return std::nullopt;
  if (read_->not_whole) return read_->not_whole;
  Miss miss;
  const std::vector<std::size_t> ends = match(tree.node, dims, 0, miss);
  if (std::find(ends.begin(), ends.end(), dims.size()) != ends.end()) return std::nullopt;
  const std::size_t furthest = ends.empty() ? 0 : *std::max_element(ends.begin(), ends.end());
  if (miss.site == nullptr || furthest > miss.at) {
    return "local_dimensions[" + std::to_string(furthest) + "] is " + std::to_string(dims[furthest]) +
           " where the parent has no further site";
  }
  const std::string given =
      miss.at < dims.size()
          ? "local_dimensions[" + std::to_string(miss.at) + "] is " + std::to_string(dims[miss.at])
          : "local_dimensions ends after " + std::to_string(dims.size()) + " entries";
  return given + " where the parent's next site, " + miss.site->what + ", has local dimension " +
         std::to_string(miss.site->dimension);
}

SiteReadings site_readings(const PackedBasis& basis, std::span<const std::uint64_t> dims) {
  return BasisSites(basis).readings(dims);
}

std::optional<std::string> local_dimensions_mismatch(const PackedBasis& basis,
                                                     std::span<const std::uint64_t> dims) {
  return BasisSites(basis).local_dimensions_mismatch(dims);
}

}  // namespace talvo
