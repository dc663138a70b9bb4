// The access policy: once the authentication middleware has said who is
// calling, this decides what the caller may see and play. The local console
// and enabled owners see every library, a member the libraries whose grant
// allows viewing, everyone else nothing. The policy is derived afresh for
// every request from the session in its context and the household tables,
// so a change of role, state or grants counts from the caller's next
// request.
//
// The route gates apply it before a handler runs (member, owner only,
// entity view, entity play, the console); list handlers filter with the
// policy's filters; the playback grant of an entity merges the caller's
// grants over the entity's libraries into one set of rights and one
// quality ceiling.
//
// Thread safety: every operation is safe from any thread; the object holds
// no state but its borrowed store and hook.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "core/catalog.h"
#include "core/household.h"
#include "core/vocabulary.h"
#include "graph/household/household.h"
#include "graph/household/library_scope.h"
#include "server/access/auth_middleware.h"
#include "server/access/member_frame_access.h"
#include "server/http/http.h"

namespace orvane::graph {
class Store;
}

namespace orvane::server::access {

struct AccessPolicy {
  std::string UserID;  // "owner" for the local console
  bool Owner = false;
  bool All = false;     // every library
  bool Denied = false;  // nothing at all
  // The libraries whose grant has canView (each flag true).
  graph::AllowedLibraries allowed;
  // Every grant of the user by library, viewable or not.
  std::map<std::string, core::LibraryGrant, std::less<>> grants;

  bool AllowsLibrary(std::string_view libraryId) const;
};

// The merged playback rights of one entity for one caller.
struct StreamGrant {
  bool found = false;
  core::LibraryGrant grant;
};

// Each flag set when set in a or b, the ceiling maxQualityCeiling of both;
// every other field a's.
core::LibraryGrant mergeGrant(const core::LibraryGrant& a, const core::LibraryGrant& b);
// "" when either is blank; else the higher-ranked one, a on equal ranks.
std::string maxQualityCeiling(std::string_view a, std::string_view b);
// 240, 360, 480 (sd), 720 (hd), 1080 (full, fullhd); "original", "max" and
// "maximum" rank above every other ceiling; anything else 1000.
int qualityRank(std::string_view ceiling);

// What the policy lets catalogue reads keep: every library for All, else
// the libraries its grants allow viewing (none for a denied caller).
graph::LibraryScope libraryScopeOf(const AccessPolicy& policy);

// The policy gateMember, gateEntityView or gateEntityPlay stored in ctx, or
// nullptr.
std::shared_ptr<const AccessPolicy> policyFromContext(const base::Context& ctx);
// The merged grant gateEntityPlay stored, or a grant with every flag false
// and no ceiling.
core::LibraryGrant playbackGrantFromRequest(const http::Request& r);

// The gate of the local console: everyone else 403 with refusal.
http::Handler consoleOnly(http::Handler next, std::string_view refusal = "forbidden");

class AccessControl {
 public:
  // store may be null (every user read then fails); accountAccessChanged is
  // the Server's hook, read when an account sign-in changed the household.
  AccessControl(graph::Store* store, const std::function<void()>& accountAccessChanged)
      : store_(store), accountAccessChanged_(accountAccessChanged) {}
  AccessControl(const AccessControl&) = delete;
  AccessControl& operator=(const AccessControl&) = delete;

  // The console: owner and all, without a read. A session without user:
  // denied. Otherwise accessPolicyForUser.
  base::Result<AccessPolicy> accessPolicy(const http::Request& r) const;
  // Unknown or disabled: denied; role owner: owner and all; a member: its
  // grants.
  base::Result<AccessPolicy> accessPolicyForUser(const base::Context& ctx,
                                                 std::string_view userId) const;
  // The policy a gate stored in the request, else the policy derived now:
  // nullopt after answering 500 (its message) or 403 "access denied".
  std::optional<AccessPolicy> requirePolicy(http::ResponseWriter& w, const http::Request& r) const;
  // requirePolicy, then visibleEntity: 500 on a failed lookup, 403 "access
  // denied" for an invisible entity.
  std::optional<AccessPolicy> requireEntityAccess(http::ResponseWriter& w, const http::Request& r,
                                                  std::string_view entityId) const;

  // Null policy: false. All: true. Otherwise whether the entity lives in an
  // allowed library.
  base::Result<bool> visibleEntity(const base::Context& ctx, const AccessPolicy* policy,
                                   std::string_view entityId) const;
  // The filters keep order; a null policy fails with "access denied".
  base::Result<std::vector<core::Entity>> filterEntities(const base::Context& ctx,
                                                         const AccessPolicy* policy,
                                                         std::vector<core::Entity> entities) const;
  base::Result<std::vector<std::string>> filterEntityIDs(const base::Context& ctx,
                                                         const AccessPolicy* policy,
                                                         std::vector<std::string> ids) const;
  // A predicate over the given ids, computed in one lookup.
  base::Result<std::function<bool(std::string_view)>> policyKeepSet(
      const base::Context& ctx, const AccessPolicy* policy,
      const std::vector<std::string>& ids) const;
  // Hidden items dropped, hidden artwork references cleared, every kept
  // item's subtitle cleared, cards that lost every entity dropped.
  base::Result<std::vector<core::HomeCard>> filterHomeCards(
      const base::Context& ctx, const AccessPolicy* policy,
      std::vector<core::HomeCard> cards) const;
  // The same with a predicate the caller computed (policyKeepSet) over at
  // least every item's entity and artwork ids.
  static std::vector<core::HomeCard> filterHomeCardsWith(
      std::vector<core::HomeCard> cards, const std::function<bool(std::string_view)>& keep);
  // All: every right, no ceiling. A member: the merge of its viewable
  // grants over the entity's libraries.
  base::Result<StreamGrant> entityStreamGrant(const base::Context& ctx, const AccessPolicy* policy,
                                              std::string_view entityId) const;

  // The owner check: the console passes; a session passes only when its
  // user exists, is enabled and has the role "owner". Otherwise it answers
  // 403 "owner access is required" (500 with the message when the user
  // cannot be read) and gives false.
  bool requireOwner(http::ResponseWriter& w, const http::Request& r) const;
  // Whether userId names an enabled owner (the pairing routes ask it).
  base::Result<bool> isEnabledOwner(const base::Context& ctx, std::string_view userId) const;
  // The session's user, or "owner" for the console.
  static std::string requestOwnerUserID(const http::Request& r);

  // The household user of an accepted account token ("" for none); links,
  // creates and claims as the account's verified identities and pending
  // invitations allow. Never fails.
  std::string ResolveAccountUser(const base::Context& ctx, const AccountClaims& claims) const;

  // The route gates. gateMember answers as requirePolicy and leaves the
  // policy in the request for the handler.
  http::Handler gateMember(http::Handler next) const;
  http::Handler ownerOnly(http::Handler next) const;
  http::Handler gateEntityView(http::Handler next) const;
  http::Handler gateEntityPlay(http::Handler next) const;

  // What the live hub's member filter asks of the policy.
  MemberFrameAccess& memberFrames() { return memberFrames_; }

 private:
  class MemberFrames final : public MemberFrameAccess {
   public:
    explicit MemberFrames(const AccessControl& access) : access_(access) {}
    base::Result<Reach> PolicyReach(const base::Context& ctx, std::string_view userId) override;
    base::Result<std::optional<std::string>> ProfileOwner(const base::Context& ctx,
                                                          std::string_view profileId) override;
    base::Result<bool> EntityVisible(const base::Context& ctx, std::string_view userId,
                                     std::string_view entityId) override;

   private:
    const AccessControl& access_;
  };

  graph::Store* const store_;
  const std::function<void()>& accountAccessChanged_;
  MemberFrames memberFrames_{*this};
};

}  // namespace orvane::server::access
