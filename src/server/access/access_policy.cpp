// The access policy, its filters and playback grants, the owner check, the
// route gates and the mapping of account tokens to household users.
#include "server/access/access_policy.h"

#include <memory>
#include <set>
#include <string>
#include <utility>

#include "base/crypto.h"
#include "base/text.h"
#include "graph/store.h"
#include "server/http/reply.h"
#include "server/http/session_context.h"

namespace orvane::server::access {

using http::AuthenticatedSessionFrom;
using http::Handler;
using http::Request;
using http::ResponseWriter;
using http::SessionFrom;

namespace {

// The addresses of these objects are the context keys.
const char kAccessPolicyKey = 0;
// The stored value is never read. Two separate objects are needed so that policy and grant have
// different addresses and do not hide each other.
const char kPlaybackGrantKey = 0;

// Both texts go out with status 403, so they are all that tells the two refusals apart. The gate
// tests compare them word for word.
constexpr std::string_view kAccessDenied = "access denied";
constexpr std::string_view kOwnerRequired = "owner access is required";
// The name of an account holder who gave the household nothing better.
constexpr std::string_view kDefaultMemberName = "Orvane member";

// The rank of "original", "max" and "maximum": above every named height,
// so that a library granted without a cap keeps it through a merge.
constexpr int kUncappedRank = 100000;
// The rank of text that qualityRank does not recognise, which places it between 720 and 1080.
constexpr int kUnknownRank = 1000;

std::string trimmed(std::string_view s) { return std::string(base::TrimSpace(s)); }

// Looks at the values and not just at the size, because an entry may be present and false.
bool hasAllowed(const AccessPolicy& p) {
  for (const auto& [id, ok] : p.allowed) {
    if (ok) return true;
  }
  return false;
}

// Reported as an error and not as a denial, so the gates answer 500 instead of telling the caller
// that access was refused.
base::Error noCatalogue() { return base::Error::New("access: no catalogue"); }

// Besides the flag, All stays unset and the library map empty, so a filter that never looks at
// Denied still lets nothing through.
AccessPolicy deniedFor(std::string userId) {
  AccessPolicy p;
  p.UserID = std::move(userId);
  p.Denied = true;
  return p;
}

// The visible subset of ids, trimmed, in one lookup.
base::Result<std::set<std::string>> visibleSet(graph::Store* store, const base::Context& ctx,
                                               const AccessPolicy& policy,
                                               const std::vector<std::string>& ids) {
  // Callers handle full access and empty policies first, so this is reached only when a lookup is
  // really needed.
  if (store == nullptr) return noCatalogue();
  return store->household().VisibleEntityIDs(ctx, ids, policy.allowed);
}

}  // namespace

bool AccessPolicy::AllowsLibrary(std::string_view libraryId) const {
  if (All) return true;
  auto it = allowed.find(libraryId);
  return it != allowed.end() && it->second;
}

// Full access gives the default scope, while a denied policy gives an explicit list with no
// libraries. The two must stay distinct, or a denied user could not be told from the owner.
graph::LibraryScope libraryScopeOf(const AccessPolicy& policy) {
  if (policy.All) return {};
  std::vector<std::string> ids;
  if (!policy.Denied) {
    for (const auto& [id, ok] : policy.allowed) {
      if (ok) ids.push_back(id);
    }
  }
  return graph::LibraryScope::Libraries(std::move(ids));
}

// Case and outer spaces do not matter: " 1080P " ranks as 1080, and "sd" equals "480p". The result
// serves only for comparing two ceilings.
int qualityRank(std::string_view ceiling) {
  std::string c = base::AsciiLower(base::TrimSpace(ceiling));
  if (c == "240" || c == "240p") return 240;
  if (c == "360" || c == "360p") return 360;
  if (c == "sd" || c == "480" || c == "480p") return 480;
  if (c == "hd" || c == "720" || c == "720p") return 720;
  if (c == "1080" || c == "1080p" || c == "full" || c == "fullhd") return 1080;
  if (c == "original" || c == "max" || c == "maximum") return kUncappedRank;
  return kUnknownRank;
}

std::string maxQualityCeiling(std::string_view a, std::string_view b) {
  // No ceiling on either side means no ceiling at all.
  if (base::TrimSpace(a).empty() || base::TrimSpace(b).empty()) return "";
  // The winner keeps its own spelling and a tie keeps the first: "720p" and "1080" give "1080",
  // while "720p" and "HD" give "720p".
  return std::string(qualityRank(b) > qualityRank(a) ? b : a);
}

// The more generous side wins field by field, so the result can allow what neither grant allows
// alone. A view-only grant at 720p merged with a playable one without a ceiling gives playback
// without a ceiling.
core::LibraryGrant mergeGrant(const core::LibraryGrant& a, const core::LibraryGrant& b) {
  // Starting from a copy keeps the fields not merged below, such as the library id, as they are in
  // the first grant.
  core::LibraryGrant out = a;
  out.canView = a.canView || b.canView;
  out.canPlay = a.canPlay || b.canPlay;
  out.canDownload = a.canDownload || b.canDownload;
  out.allowTranscode = a.allowTranscode || b.allowTranscode;
  out.maxQuality = maxQualityCeiling(a.maxQuality, b.maxQuality);
  return out;
}

// Null when none of the gates that store a policy has run for this request.
std::shared_ptr<const AccessPolicy> policyFromContext(const base::Context& ctx) {
  return ctx.Value<const AccessPolicy>(&kAccessPolicyKey);
}

core::LibraryGrant playbackGrantFromRequest(const Request& r) {
  // Filled by gateEntityPlay. On a route without that gate the caller gets a default grant and no
  // error.
  auto grant = r.ctx.Value<const core::LibraryGrant>(&kPlaybackGrantKey);
  return grant ? *grant : core::LibraryGrant{};
}

// --- the policy ---

base::Result<AccessPolicy> AccessControl::accessPolicy(const Request& r) const {
  // Three cases in order: no session at all, a session with an empty id, which is the local
  // console, and a named session. An empty id means full access, so no other caller may ever be
  // given one.
  auto session = SessionFrom(r.ctx);
  // A request nobody identified (one that did not pass the authentication
  // middleware) is nobody's: it sees nothing.
  if (session == nullptr) return deniedFor("");
  if (session->id.empty()) {
    // The local console: no lookup at all.
    AccessPolicy p;
    // The console has no user row, so the role name stands in as its user id, as it does in
    // requestOwnerUserID.
    p.UserID = std::string(core::kUserRoleOwner);
    p.Owner = true;
    p.All = true;
    return p;
  }
  std::string userId = trimmed(session->userId);
  // An account token that maps to no household user.
  if (userId.empty()) return deniedFor("");
  return accessPolicyForUser(r.ctx, userId);
}

base::Result<AccessPolicy> AccessControl::accessPolicyForUser(const base::Context& ctx,
                                                              std::string_view userId) const {
  // User and grants are read anew on each call, so disabling a user or changing a grant takes
  // effect with the next policy built.
  if (store_ == nullptr) return noCatalogue();
  auto user = store_->household().GetUser(ctx, userId);
  if (!user) return user.error();
  // An unknown and a disabled user are denied alike, while a failed lookup above remains an error.
  if (!user->has_value() || (*user)->disabled) return deniedFor(std::string(userId));
  AccessPolicy p;
  p.UserID = std::string(userId);
  // The grants stay empty for an owner, so code that reads them has to test All first, as
  // entityStreamGrant does.
  if ((*user)->role == core::kUserRoleOwner) {
    p.Owner = true;
    p.All = true;
    return p;
  }
  auto grants = store_->household().ListLibraryGrants(ctx, userId);
  if (!grants) return grants.error();
  for (auto& g : *grants) {
    // Only viewable libraries enter allowed, which the visibility lookups use. The grants map
    // keeps every grant, including those without canView.
    if (g.canView) p.allowed[g.libraryId] = true;
    std::string lib = g.libraryId;
    p.grants[lib] = std::move(g);
  }
  return p;
}

std::optional<AccessPolicy> AccessControl::requirePolicy(ResponseWriter& w,
                                                         const Request& r) const {
  // Spares a second household lookup. A stored policy is never a denied one, since the gates store
  // it only after this function let it pass.
  if (auto gated = policyFromContext(r.ctx)) return *gated;  // a gate has answered already
  auto policy = accessPolicy(r);
  if (!policy) {
    writeErr(w, 500, policy.error());
    return std::nullopt;
  }
  // An empty result means that the reply has already been written, so the caller has only to
  // return.
  if (policy->Denied) {
    writeErr(w, 403, kAccessDenied);
    return std::nullopt;
  }
  return std::move(*policy);
}

std::optional<AccessPolicy> AccessControl::requireEntityAccess(ResponseWriter& w, const Request& r,
                                                               std::string_view entityId) const {
  auto policy = requirePolicy(w, r);
  if (!policy) return std::nullopt;
  // With full access this is true without a lookup, even for an id that does not exist, so the
  // handler behind the gate has to cope with a missing entity.
  auto visible = visibleEntity(r.ctx, &*policy, entityId);
  if (!visible) {
    writeErr(w, 500, visible.error());
    return std::nullopt;
  }
  if (!*visible) {
    writeErr(w, 403, kAccessDenied);
    return std::nullopt;
  }
  return policy;
}

// --- visibility and the filters ---

base::Result<bool> AccessControl::visibleEntity(const base::Context& ctx,
                                                const AccessPolicy* policy,
                                                std::string_view entityId) const {
  // A missing policy sees nothing. Here that is a plain false, whereas the list filters below
  // report it as an error.
  if (policy == nullptr) return false;
  if (policy->All) return true;
  // A member without any viewable library is answered without a query.
  if (!hasAllowed(*policy)) return false;
  if (store_ == nullptr) return noCatalogue();
  return store_->household().EntityInLibraries(ctx, entityId, policy->allowed);
}

// Order and duplicates survive: if only b is visible, the list b, a, b comes back as b, b.
base::Result<std::vector<std::string>> AccessControl::filterEntityIDs(
    const base::Context& ctx, const AccessPolicy* policy, std::vector<std::string> ids) const {
  if (policy == nullptr) return base::Error::New(std::string(kAccessDenied));
  if (policy->All) return ids;
  std::vector<std::string> kept;
  if (ids.empty() || !hasAllowed(*policy)) return kept;
  auto visible = visibleSet(store_, ctx, *policy, ids);
  if (!visible) return visible.error();
  for (auto& id : ids) {
    // The lookup set holds trimmed ids, so the comparison trims too, but the id is passed on as it
    // came.
    if (visible->count(trimmed(id)) > 0) kept.push_back(std::move(id));
  }
  return kept;
}

base::Result<std::vector<core::Entity>> AccessControl::filterEntities(
    const base::Context& ctx, const AccessPolicy* policy,
    std::vector<core::Entity> entities) const {
  if (policy == nullptr) return base::Error::New(std::string(kAccessDenied));
  if (policy->All) return entities;
  std::vector<core::Entity> kept;
  if (entities.empty() || !hasAllowed(*policy)) return kept;
  std::vector<std::string> ids;
  ids.reserve(entities.size());
  // The ids are copied out first because all entities are checked in one lookup and the visible
  // ones are moved away afterwards.
  for (const auto& e : entities) ids.push_back(e.id);
  auto visible = visibleSet(store_, ctx, *policy, ids);
  if (!visible) return visible.error();
  for (auto& e : entities) {
    if (visible->count(trimmed(e.id)) > 0) kept.push_back(std::move(e));
  }
  return kept;
}

// For a limited policy the returned function knows only the ids passed in and refuses any other,
// even a visible one. Callers must collect every id they will ask about beforehand.
base::Result<std::function<bool(std::string_view)>> AccessControl::policyKeepSet(
    const base::Context& ctx, const AccessPolicy* policy,
    const std::vector<std::string>& ids) const {
  using Keep = std::function<bool(std::string_view)>;
  if (policy == nullptr) return Keep([](std::string_view) { return false; });
  if (policy->All) return Keep([](std::string_view) { return true; });
  if (ids.empty() || !hasAllowed(*policy)) return Keep([](std::string_view) { return false; });
  auto visible = visibleSet(store_, ctx, *policy, ids);
  if (!visible) return visible.error();
  // Copies of the returned function share this one set, which lives as long as the last of them.
  auto set = std::make_shared<const std::set<std::string>>(std::move(*visible));
  return Keep([set](std::string_view id) { return set->count(trimmed(id)) > 0; });
}

base::Result<std::vector<core::HomeCard>> AccessControl::filterHomeCards(
    const base::Context& ctx, const AccessPolicy* policy, std::vector<core::HomeCard> cards) const {
  if (policy == nullptr) return base::Error::New(std::string(kAccessDenied));
  if (policy->All) return cards;
  // One lookup for every card together.
  std::vector<std::string> ids;
  // Both ids of an item are collected, because the filter asks about the entity and the artwork
  // separately.
  for (const auto& card : cards) {
    for (const auto& item : card.items) {
      if (!item.entityId.empty()) ids.push_back(item.entityId);
      if (!item.artworkEntityId.empty()) ids.push_back(item.artworkEntityId);
    }
  }
  auto keep = policyKeepSet(ctx, policy, ids);
  if (!keep) return keep.error();
  return filterHomeCardsWith(std::move(cards), *keep);
}

std::vector<core::HomeCard> AccessControl::filterHomeCardsWith(
    std::vector<core::HomeCard> cards, const std::function<bool(std::string_view)>& keep) {
  std::vector<core::HomeCard> out;
  out.reserve(cards.size());
  for (auto& card : cards) {
    bool referred = false;
    std::vector<core::CardItem> items;
    for (auto& item : card.items) {
      referred = referred || !item.entityId.empty() || !item.artworkEntityId.empty();
      // A hidden entity removes the whole item, while a hidden artwork source below costs the item
      // only its picture. Empty ids are never asked about.
      if (!item.entityId.empty() && !keep(item.entityId)) continue;
      if (!item.artworkEntityId.empty() && !keep(item.artworkEntityId)) {
        item.artworkEntityId.clear();
        item.artworkUri.clear();
        // The picture it named is gone with it.
        if (item.hasArt) item.hasArt = false;
      }
      // Subtitles name artists and albums that may live in hidden libraries.
      item.subtitle.clear();
      items.push_back(std::move(item));
    }
    // A card that pointed at entities and lost all its items is dropped, since even its title
    // could hint at hidden content. One that never referred to an entity stays, even when it is
    // empty.
    if (referred && items.empty()) continue;
    card.items = std::move(items);
    out.push_back(std::move(card));
  }
  return out;
}

base::Result<StreamGrant> AccessControl::entityStreamGrant(const base::Context& ctx,
                                                           const AccessPolicy* policy,
                                                           std::string_view entityId) const {
  StreamGrant out;
  if (policy == nullptr) return out;
  // No ceiling is set here, which the merge rules read as unlimited quality.
  if (policy->All) {
    out.found = true;
    out.grant.canView = true;
    out.grant.canPlay = true;
    out.grant.canDownload = true;
    out.grant.allowTranscode = true;
    return out;
  }
  if (!hasAllowed(*policy)) return out;
  if (store_ == nullptr) return noCatalogue();
  std::string id = trimmed(entityId);
  auto libraries = store_->household().EntityLibraryIDs(ctx, {id});
  if (!libraries) return libraries.error();
  auto it = libraries->find(id);
  // Leaves found false, which gateEntityPlay turns into a refusal.
  if (it == libraries->end()) return out;
  for (const auto& lib : it->second) {
    auto g = policy->grants.find(lib);
    // Rights from a library the user may not view do not count. If an entity is in one library
    // with canView and another with only canPlay, the second adds nothing.
    if (g == policy->grants.end() || !g->second.canView) continue;
    // The first grant is taken as it is. Merging it with the default one would bring in an empty
    // ceiling, which counts as none, and a 720p limit would be lost.
    out.grant = out.found ? mergeGrant(out.grant, g->second) : g->second;
    out.found = true;
  }
  return out;
}

// --- the owner check ---

bool AccessControl::requireOwner(ResponseWriter& w, const Request& r) const {
  // Owner answers hold the household's administration: no cache keeps them.
  w.header().Set("Cache-Control", "no-store");
  // The session only says who is calling. Whether that user is an owner is read from the household
  // below, so a withdrawn role counts at once.
  auto session = SessionFrom(r.ctx);
  if (session != nullptr && session->id.empty()) return true;  // the local console
  // Unidentified requests fail like a session without a user.
  std::string userId = session != nullptr ? trimmed(session->userId) : std::string();
  if (userId.empty()) {
    writeErr(w, 403, kOwnerRequired);
    return false;
  }
  // A failed lookup answers 500 and still returns false, so an error never opens the route.
  auto owner = isEnabledOwner(r.ctx, userId);
  if (!owner) {
    writeErr(w, 500, owner.error());
    return false;
  }
  if (!*owner) {
    writeErr(w, 403, kOwnerRequired);
    return false;
  }
  return true;
}

base::Result<bool> AccessControl::isEnabledOwner(const base::Context& ctx,
                                                 std::string_view userId) const {
  // A blank id is simply not an owner, even without a store. Beyond that, a missing store is an
  // error.
  if (base::TrimSpace(userId).empty()) return false;
  if (store_ == nullptr) return noCatalogue();
  auto user = store_->household().GetUser(ctx, userId);
  if (!user) return user.error();
  return user->has_value() && !(*user)->disabled && (*user)->role == core::kUserRoleOwner;
}

// Only picks an id and checks no rights. Where the session names no user, the owner's role name is
// returned, the same id the console's policy carries.
std::string AccessControl::requestOwnerUserID(const Request& r) {
  auto session = AuthenticatedSessionFrom(r.ctx);
  if (session != nullptr) {
    std::string userId = trimmed(session->userId);
    if (!userId.empty()) return userId;
  }
  return std::string(core::kUserRoleOwner);
}

// --- account tokens ---

std::string AccessControl::ResolveAccountUser(const base::Context& ctx,
                                              const AccountClaims& claims) const {
  std::string accountId = trimmed(claims.accountId);
  // An empty result stands for no household user. accessPolicy then denies the session, since its
  // user id is blank.
  if (accountId.empty() || store_ == nullptr) return "";
  auto& household = store_->household();

  // An account met before answers from its link; a failed lookup counts as
  // not linked and the identities below decide.
  if (auto linked = household.UserByAccountID(ctx, accountId);
      linked && linked->has_value() && !(*linked)->disabled) {
    return (*linked)->id;
  }
  // This precedes the email and Steam lookups, so an account claimed as owner never becomes a new
  // member through an invitation.
  if (claims.owner) {
    (void)household.BindOwnerAccountID(ctx, accountId);  // the owner keeps its rights either way
    return std::string(core::kUserRoleOwner);
  }

  std::string email = base::AsciiLower(base::TrimSpace(claims.email));
  std::string steamId = trimmed(claims.steamId);
  if (email.empty() && steamId.empty()) return "";

  std::optional<core::User> found;
  for (auto [provider, externalId] :
       {std::pair<std::string_view, std::string_view>{"email", email}, {"steam", steamId}}) {
    if (externalId.empty()) continue;
    auto user = household.UserByIdentity(ctx, provider, externalId);
    // Unlike the link lookup above, a failure stops here. Going on could miss an existing user and
    // create a second one for the same person.
    if (!user) return "";
    if (!user->has_value()) continue;
    // Two identities of one account that belong to two users: trust neither.
    if (found && found->id != (*user)->id) return "";
    found = std::move(**user);
  }

  // Read before anything is written, so a failure leaves the household as it was. The list decides
  // below whether a member may be created, and is claimed at the end.
  auto pending = household.PendingInvitationsForIdentity(ctx, email, steamId);
  if (!pending) return "";

  std::string userId;
  if (!found) {
    // Without a matching user, a pending invitation is the only way in.
    if (pending->empty()) return "";
    core::User member;
    member.id = base::NewID();
    member.accountId = accountId;
    member.role = std::string(core::kUserRoleMember);
    // The name is the email, else the token's subject, else the default. An account known only by
    // its Steam id thus shows its subject.
    member.displayName = !email.empty() ? email : trimmed(claims.subject);
    if (member.displayName.empty()) member.displayName = std::string(kDefaultMemberName);
    if (auto created = household.CreateUser(ctx, member)) {
      userId = created->id;
    } else {
      // Another first request of this account made the member meanwhile.
      auto again = household.UserByAccountID(ctx, accountId);
      // If creation failed for another reason, no user carries this account id and the caller
      // stays unmapped.
      if (!again || !again->has_value() || (*again)->disabled) return "";
      userId = (*again)->id;
    }
  } else {
    // A new invitation does not bring a disabled user back.
    if (found->disabled) return "";
    // A user already linked to another account is not taken over, even when the email or Steam id
    // matches.
    if (!found->accountId.empty() && found->accountId != accountId) return "";
    if (found->accountId.empty()) {
      found->accountId = accountId;
      // The link must be saved before the user counts as resolved, because later requests find the
      // user through it.
      if (!household.UpdateUser(ctx, *found)) return "";
    }
    userId = found->id;
  }

  // Bindings and claims are best effort: the user is already decided.
  for (auto [provider, externalId] :
       {std::pair<std::string_view, std::string_view>{"email", email}, {"steam", steamId}}) {
    if (externalId.empty()) continue;
    core::IdentityBinding binding;
    binding.id = base::NewID();
    binding.userId = userId;
    binding.provider = std::string(provider);
    binding.externalId = std::string(externalId);
    binding.verified = true;
    (void)household.AddIdentityBinding(ctx, binding);
  }
  for (const auto& invitation : *pending)
    (void)household.ClaimInvitation(ctx, invitation.id, userId);
  // Linked accounts and owners return earlier, so this runs only when an account was matched or
  // created by identity, not on every request. The callback may be unset.
  if (accountAccessChanged_) accountAccessChanged_();
  return userId;
}

// --- the route gates ---

Handler consoleOnly(Handler next, std::string_view refusal) {
  // The refusal is copied into the handler, which outlives the view passed in.
  return [refusal = std::string(refusal), next = std::move(next)](ResponseWriter& w, Request& r) {
    if (!isConsole(r)) {
      writeErr(w, 403, refusal);
      return;
    }
    next(w, r);
  };
}

Handler AccessControl::gateMember(Handler next) const {
  // The handlers made here keep a pointer to this object, so it must outlive the routes that use
  // them.
  return [this, next = std::move(next)](ResponseWriter& w, Request& r) {
    auto policy = requirePolicy(w, r);
    if (!policy) return;
    // Stored before the next handler runs, so its own call of requirePolicy answers from the
    // context.
    r.ctx = base::WithValue(r.ctx, &kAccessPolicyKey,
                            std::make_shared<AccessPolicy>(std::move(*policy)));
    next(w, r);
  };
}

Handler AccessControl::ownerOnly(Handler next) const {
  return [this, next = std::move(next)](ResponseWriter& w, Request& r) {
    // No policy is stored, so a view gate wrapped inside this one works out its own. In that
    // nesting a member meets the owner refusal first.
    if (!requireOwner(w, r)) return;
    next(w, r);
  };
}

Handler AccessControl::gateEntityView(Handler next) const {
  return [this, next = std::move(next)](ResponseWriter& w, Request& r) {
    // Routes use either name for the entity, as in "/artwork/{entityId}" and "/api/entities/{id}",
    // and the more specific name is tried first.
    std::string entityId = r.PathValue("entityId");
    if (entityId.empty()) entityId = r.PathValue("id");
    auto policy = requireEntityAccess(w, r, entityId);
    if (!policy) return;
    r.ctx = base::WithValue(r.ctx, &kAccessPolicyKey,
                            std::make_shared<AccessPolicy>(std::move(*policy)));
    next(w, r);
  };
}

Handler AccessControl::gateEntityPlay(Handler next) const {
  return [this, next = std::move(next)](ResponseWriter& w, Request& r) {
    // Only this name is read, without the fallback of the view gate, so a route behind this gate
    // must call its wildcard entityId.
    std::string entityId = r.PathValue("entityId");
    auto policy = requireEntityAccess(w, r, entityId);
    if (!policy) return;
    // Being visible is not enough to play: an entity whose only grant has canView but not canPlay
    // passes the check above and is refused below.
    auto grant = entityStreamGrant(r.ctx, &*policy, entityId);
    if (!grant) {
      writeErr(w, 500, grant.error());
      return;
    }
    if (!grant->found || !grant->grant.canPlay) {
      writeErr(w, 403, kAccessDenied);
      return;
    }
    // The handler finds the merged grant here, with its ceiling and transcode right. The policy is
    // moved only after the grant has been worked out from it.
    r.ctx = base::WithValue(r.ctx, &kPlaybackGrantKey,
                            std::make_shared<core::LibraryGrant>(std::move(grant->grant)));
    r.ctx = base::WithValue(r.ctx, &kAccessPolicyKey,
                            std::make_shared<AccessPolicy>(std::move(*policy)));
    next(w, r);
  };
}

// --- what the live hub asks ---

base::Result<MemberFrameAccess::Reach> AccessControl::MemberFrames::PolicyReach(
    const base::Context& ctx, std::string_view userId) {
  auto policy = access_.accessPolicyForUser(ctx, userId);
  if (!policy) return policy.error();
  if (policy->Denied) return Reach::kDenied;
  // kSome also covers a member without a single grant, for whom EntityVisible then says no to each
  // entity.
  return policy->All ? Reach::kAll : Reach::kSome;
}

base::Result<std::optional<std::string>> AccessControl::MemberFrames::ProfileOwner(
    const base::Context& ctx, std::string_view profileId) {
  if (access_.store_ == nullptr) return noCatalogue();
  auto profile = access_.store_->household().GetProfile(ctx, profileId);
  if (!profile) return profile.error();
  // An unknown profile gives an empty optional, which callers can tell from a failed lookup.
  if (!profile->has_value()) return std::optional<std::string>();
  return std::optional<std::string>((*profile)->userId);
}

base::Result<bool> AccessControl::MemberFrames::EntityVisible(const base::Context& ctx,
                                                              std::string_view userId,
                                                              std::string_view entityId) {
  // Built again for each question, so a grant changed during a long connection counts from the
  // next one.
  auto policy = access_.accessPolicyForUser(ctx, userId);
  if (!policy) return policy.error();
  if (policy->Denied) return false;
  return access_.visibleEntity(ctx, &*policy, entityId);
}

}  // namespace orvane::server::access
