#include "capi/registry.hpp"

#include <array>
#include <string>
#include <string_view>

#include "core/hashing.hpp"
#include "core/quoted_text.hpp"
#include "core/unsigned_text.hpp"
#include "operator/basis_projector.hpp"
#include "solve/lanczos_ritz.hpp"

namespace talvo::capi {
namespace {

constexpr std::array<HandleTexts, 5> kHandleTexts = {{
    {"model", ""},
    {"Lanczos", "lanczos:"},
    {"exponential-action", "expm:"},
    {"basis-plan", ""},
    {"user-basis", "user:"},
}};

// An optional '+' and one or more digits with a value of at most 2^64 - 1
// (parse_handle then requires the canonical form).
bool parse_decimal(std::string_view text, std::uint64_t& out) {
  const auto value = parse_unsigned_decimal<std::uint64_t>(text);
  if (value) out = *value;
  return value.has_value();
}

// Where a handle of each kind comes from its release command, for a refusal
// of a handle of another kind: " it is <what>: ...".
constexpr std::array<std::string_view, 5> kHandleUses = {{
    "a model handle: `release_model` releases it, and the commands' `handle` fields take it",
    "a Lanczos handle: `release_lanczos` releases it, and the commands' `lanczos_handle` fields take it",
    "an exponential-action handle: `release_expm_action` releases it, and `apply_expm_action` takes it",
    "a basis-plan handle: `release_basis_plan` releases it",
    "a user-basis handle: `release_user_basis` releases it, and a `user` basis request takes it",
}};

// The canonical positive decimal text of a number ("1", not "01" or "+1").
bool canonical_number(std::string_view text) {
  std::uint64_t value = 0;
  return parse_decimal(text, value) && value != 0 && text == std::to_string(value);
}

// What a handle given where another kind is taken is: "; it is a Lanczos
// handle: ...". Empty when the text is not a handle of another kind.
std::string other_kind(HandleKind kind, std::string_view text) {
  if (!handle_texts(kind).prefix.empty() && canonical_number(text)) {
    return "; it is a model or basis-plan handle: `release_model` or `release_basis_plan` releases it";
  }
  for (std::size_t k = 0; k < kHandleTexts.size(); ++k) {
    const std::string_view prefix = kHandleTexts[k].prefix;
    if (k == static_cast<std::size_t>(kind) || prefix.empty() || !text.starts_with(prefix)) continue;
    if (canonical_number(text.substr(prefix.size()))) return "; it is " + std::string(kHandleUses[k]);
  }
  return {};
}

}  // namespace

const HandleTexts& handle_texts(HandleKind kind) noexcept { return kHandleTexts[static_cast<int>(kind)]; }

std::uint64_t parse_handle(HandleKind kind, std::string_view text) {
  const HandleTexts& t = handle_texts(kind);
  const std::string name(t.name);
  std::uint64_t value = 0;
  if (t.prefix.empty()) {
    if (!parse_decimal(text, value)) {
      throw TalvoError::invalid_options(name + " handle " + quoted_text(text) + " is not a positive integer" +
                                        other_kind(kind, text));
    }
  } else {
    if (!text.starts_with(t.prefix)) {
      throw TalvoError::invalid_options(name + " handle " + quoted_text(text) + " does not use the " +
                                        std::string(t.prefix) + " prefix" + other_kind(kind, text));
    }
    if (!parse_decimal(text.substr(t.prefix.size()), value)) {
      throw TalvoError::invalid_options(name + " handle " + quoted_text(text) + " is invalid");
    }
  }
  if (value == 0) throw TalvoError::invalid_options(name + " handle must be positive");
  // A handle is the text the engine answered: another spelling of its
  // number ("01", "+1") names no object.
  if (text.substr(t.prefix.size()) != std::to_string(value)) {
    throw TalvoError::invalid_options(name + " handle " + quoted_text(text) +
                                      " is not registered: handles are written without a sign or leading "
                                      "zeros, as the engine answers them (" +
                                      quoted_text(handle_text(kind, value)) + ")");
  }
  return value;
}

std::string handle_text(HandleKind kind, std::uint64_t number) {
  return std::string(handle_texts(kind).prefix) + std::to_string(number);
}

TalvoError not_registered(HandleKind kind, std::uint64_t number, std::string_view request_text) {
  std::string shown;
  switch (kind) {
    case HandleKind::Model:
    case HandleKind::BasisPlan:
      shown = std::to_string(number);
      break;
    case HandleKind::Lanczos:
    case HandleKind::Expm:
      shown = std::string(request_text);
      break;
    case HandleKind::UserBasis:
      shown = quoted_text(request_text);
      break;
  }
  return TalvoError::invalid_options(std::string(handle_texts(kind).name) + " handle " + shown +
                                     " is not registered");
}

std::size_t ProjectorKeyHash::operator()(const ProjectorKey& key) const noexcept {
  std::size_t h = 0;
  hash_combine(h, key.source);
  hash_combine(h, key.parent);
  hash_combine(h, key.embedding ? 1 : 0);
  return h;
}

std::vector<std::shared_ptr<const BasisProjector>> ProjectorCache::purge_locked(std::uint64_t model) {
  std::vector<std::shared_ptr<const BasisProjector>> purged;
  for (auto it = map.begin(); it != map.end();) {
    if (it->first.source == model || it->first.parent == model) {
      purged.push_back(std::move(it->second));
      it = map.erase(it);
    } else {
      ++it;
    }
  }
  return purged;
}

// Made with `new` and never destroyed: a host thread may still be inside an
// export while the process runs its exit handlers.
Registry<RegisteredModel>& model_registry() {
  static auto* registry = new Registry<RegisteredModel>(HandleKind::Model);
  return *registry;
}
Registry<solve::LanczosRitzDecomposition>& lanczos_registry() {
  static auto* registry = new Registry<solve::LanczosRitzDecomposition>(HandleKind::Lanczos);
  return *registry;
}
Registry<PreparedExpmAction>& expm_registry() {
  static auto* registry = new Registry<PreparedExpmAction>(HandleKind::Expm);
  return *registry;
}
Registry<RegisteredBasisPlan>& basis_plan_registry() {
  static auto* registry = new Registry<RegisteredBasisPlan>(HandleKind::BasisPlan);
  return *registry;
}
Registry<RegisteredUserBasis>& user_basis_registry() {
  static auto* registry = new Registry<RegisteredUserBasis>(HandleKind::UserBasis);
  return *registry;
}
ProjectorCache& projector_cache() {
  static auto* cache = new ProjectorCache();
  return *cache;
}

std::uint64_t release_model(std::string_view text) {
  Registry<RegisteredModel>& models = model_registry();
  const std::uint64_t number = parse_handle(HandleKind::Model, text);
  ProjectorCache& cache = projector_cache();
  // Dropped after both locks are released (declared before the locks).
  Registry<RegisteredModel>::Value removed;
  std::vector<std::shared_ptr<const BasisProjector>> purged;
  {
    std::unique_lock model_lock(models.mutex());
    removed = models.remove_locked(number);
    if (!removed) throw not_registered(HandleKind::Model, number, text);
    std::unique_lock cache_lock(cache.mutex);
    purged = cache.purge_locked(number);
  }
  return number;
}

}  // namespace talvo::capi
