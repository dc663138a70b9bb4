// Small helpers the play-state source files share. Internal to the facet.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/sqlite/sqlite.h"
#include "core/household.h"

namespace orvane::graph::playstate_internal {

// Every per-profile operation treats an empty profile id as "default".
inline std::string_view profileOrDefault(std::string_view profileId) {
  return profileId.empty() ? core::kDefaultProfileID : profileId;
}

// A list limit: 1 to 200 is used as given, anything else means 40.
inline int64_t listLimit(int64_t limit) { return limit >= 1 && limit <= 200 ? limit : 40; }

// The entity's type; nullopt (no error) when no entity has the id.
base::Result<std::optional<std::string>> entityType(const base::Context& ctx,
                                                    base::sqlite::Executor& q,
                                                    std::string_view entityId);

}  // namespace orvane::graph::playstate_internal
