// Catalogue roles: which roles are valid and how a role is inferred from an
// entity type id.
#include <array>
#include <string>
#include <string_view>
#include <utility>

#include "base/text.h"
#include "core/catalog.h"

namespace orvane::core {

namespace {

// kCatalogRoleUnknown is left out, so a result of InferCatalogRole may fail Valid. Keep the 6
// equal to the number of entries: too small does not compile, too large pads with empty views, and
// Valid("") would turn true.
constexpr std::array<std::string_view, 6> kValidRoles = {
    kCatalogRoleWork,    kCatalogRoleAgent,   kCatalogRoleAsset,
    kCatalogRoleConcept, kCatalogRoleRelease, kCatalogRoleContainer,
};

// Keys are compared with a trimmed, lower-cased kind, so one with a capital, a dot or an outer
// space could never match. Each kind appears once, so order does not affect the result.
constexpr std::pair<std::string_view, std::string_view> kKindRoles[] = {
    {"actor", kCatalogRoleAgent},
    {"artist", kCatalogRoleAgent},
    {"composer", kCatalogRoleAgent},
    {"developer", kCatalogRoleAgent},
    {"director", kCatalogRoleAgent},
    {"guest", kCatalogRoleAgent},
    {"host", kCatalogRoleAgent},
    {"label", kCatalogRoleAgent},
    {"narrator", kCatalogRoleAgent},
    {"network", kCatalogRoleAgent},
    {"person", kCatalogRoleAgent},
    {"publisher", kCatalogRoleAgent},
    {"studio", kCatalogRoleAgent},
    {"writer", kCatalogRoleAgent},
    {"book", kCatalogRoleWork},
    {"game", kCatalogRoleWork},
    {"movie", kCatalogRoleWork},
    {"podcast", kCatalogRoleWork},
    {"series", kCatalogRoleWork},
    {"show", kCatalogRoleWork},
    {"chapter", kCatalogRoleAsset},
    {"episode", kCatalogRoleAsset},
    {"issue", kCatalogRoleAsset},
    {"recording", kCatalogRoleAsset},
    {"track", kCatalogRoleAsset},
    {"album", kCatalogRoleRelease},
    {"edition", kCatalogRoleRelease},
    {"release", kCatalogRoleRelease},
    {"collection", kCatalogRoleContainer},
    {"disc", kCatalogRoleContainer},
    {"playlist", kCatalogRoleContainer},
    {"season", kCatalogRoleContainer},
    {"volume", kCatalogRoleContainer},
    {"category", kCatalogRoleConcept},
    {"character", kCatalogRoleConcept},
    {"decade", kCatalogRoleConcept},
    {"format", kCatalogRoleConcept},
    {"franchise", kCatalogRoleConcept},
    {"genre", kCatalogRoleConcept},
    {"mood", kCatalogRoleConcept},
    {"occasion", kCatalogRoleConcept},
    {"platform", kCatalogRoleConcept},
    {"region", kCatalogRoleConcept},
    {"story_arc", kCatalogRoleConcept},
    {"year", kCatalogRoleConcept},
};

}  // namespace

bool Valid(std::string_view role) {
  for (std::string_view valid : kValidRoles) {
    if (role == valid) return true;
  }
  return false;
}

CatalogRole InferCatalogRole(std::string_view entityTypeId, bool isPerson) {
  // The flag beats the id: "music.track" with isPerson set is an agent, not an asset.
  if (isPerson) return CatalogRole(kCatalogRoleAgent);
  std::string_view kind = entityTypeId;
  // Without a dot the whole id is the kind. A final dot is fine, as substr may start at the very
  // end: "music.track." leaves "" and ends as unknown.
  if (auto dot = kind.rfind('.'); dot != std::string_view::npos) kind = kind.substr(dot + 1);
  // Trimming follows the cut, so white space right after the dot goes too: "music.\tALBUM\n"
  // becomes "album", a release.
  const std::string lowered = base::ToLowerSimple(base::TrimSpace(kind));
  for (const auto& [k, role] : kKindRoles) {
    if (lowered == k) return CatalogRole(role);
  }
  return CatalogRole(kCatalogRoleUnknown);
}

}  // namespace orvane::core
