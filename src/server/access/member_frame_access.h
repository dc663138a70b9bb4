// What the live hub's member filter needs of the access policy and the
// household; the access policy provides it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace orvane::server::access {

// What the member filter needs of the access policy and the household. The
// access layer provides it once it exists; until then no member can open
// the hub (GET /ws answers 403 to everybody but the local console).
class MemberFrameAccess {
 public:
  virtual ~MemberFrameAccess() = default;
  // How much of the catalogue the user's access policy, built afresh,
  // reaches.
  enum class Reach { kDenied, kSome, kAll };
  virtual base::Result<Reach> PolicyReach(const base::Context& ctx, std::string_view userId) = 0;
  // The ID of the user who owns the profile; nullopt when there is no such
  // profile.
  virtual base::Result<std::optional<std::string>> ProfileOwner(const base::Context& ctx,
                                                                std::string_view profileId) = 0;
  // Whether the entity is visible under the user's policy.
  virtual base::Result<bool> EntityVisible(const base::Context& ctx, std::string_view userId,
                                           std::string_view entityId) = 0;
};

}  // namespace orvane::server::access
