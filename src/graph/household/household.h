// The household in the catalogue: users, their outside identity bindings,
// library grants and invitations (tables users, identity_bindings,
// library_grants, invitations), the listening profiles (profiles), the
// access audit log (access_audit), and the library scope of entities: in
// which libraries an entity lives, through the present files linked to it
// or to the content it stands for.
//
// Thread safety: every operation is safe from any thread. Reads use the
// read pool; writes hold the store's writer lock for their whole duration
// as interactive writers (callers must not hold it), so a running scan lets
// them through at its next write instead of making an owner's change, or
// the audit insert, wait out the scan.
//
// Errors: not found is graph's kErrNoRows ("sql: no rows in result set")
// where said; validation failures carry the messages below; database and
// constraint errors are returned unchanged. Every failed write leaves the
// tables as they were (except a claim of an expired invitation, which
// records "expired" first).
//
// Times of users, bindings, grants, invitations and profiles are RFC 3339
// UTC with exactly nine fractional digits; the audit's with up to nine,
// trailing zeros dropped. A stored time that does not parse reads as the
// zero time.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/time.h"
#include "core/household.h"

namespace orvane::graph {

class Store;

// One row of the access audit log. JSON: id, userId, sessionId, action,
// entityId, libraryId, decision, remoteAddr, details, createdAt; the
// members userId to details are left out when empty.
struct AccessAuditEntry {
  std::string id;
  std::string userId;
  std::string sessionId;
  std::string action;
  std::string entityId;
  std::string libraryId;
  std::string decision;
  std::string remoteAddr;
  base::JsonObject details;
  base::Time createdAt{};
};
void WriteJSON(base::JsonWriter& w, const AccessAuditEntry& v);

// Allowed libraries as the access policy passes them: a library counts only
// when its flag is true.
using AllowedLibraries = std::map<std::string, bool, std::less<>>;

class Household {
 public:
  explicit Household(Store& store) : store_(store) {}
  Household(const Household&) = delete;
  Household& operator=(const Household&) = delete;

  // --- users ---

  // Owners first, then by display name, then id (byte order).
  base::Result<std::vector<core::User>> ListUsers(const base::Context& ctx);
  // nullopt (no error) when no user has the trimmed id.
  base::Result<std::optional<core::User>> GetUser(const base::Context& ctx, std::string_view id);
  // The first user whose account_id equals the trimmed id; a blank id gives
  // nullopt without a query.
  base::Result<std::optional<core::User>> UserByAccountID(const base::Context& ctx,
                                                          std::string_view accountId);
  // The user holding a verified binding of the provider (trimmed,
  // lower-cased) and external id (trimmed; lower-cased for "email").
  base::Result<std::optional<core::User>> UserByIdentity(const base::Context& ctx,
                                                         std::string_view provider,
                                                         std::string_view externalId);
  // Distinct account ids, ascending, of enabled members with a non-blank
  // account id and at least one grant with can_view.
  base::Result<std::vector<std::string>> ActiveMemberAccountIDs(const base::Context& ctx);
  // Sets the owner's account id when it has none; a blank id does nothing.
  base::Error BindOwnerAccountID(const base::Context& ctx, std::string_view accountId);
  // "display name is required", "role must be owner or member" (empty role:
  // member); an empty id gets a new one. Inserts the user and its first
  // profile (named like the user, no PIN) in one transaction.
  base::Result<core::User> CreateUser(const base::Context& ctx, core::User user);
  // Every field of user is stored. kErrNoRows for an unknown id; "display
  // name is required", "role must be owner or member", "the owner user
  // cannot be deleted or demoted".
  base::Result<core::User> UpdateUser(const base::Context& ctx, core::User user);
  // Moves the user's profiles to "owner", then deletes the user (its
  // bindings, grants and sent invitations go with it; claimed invitations
  // lose their claimant). "the owner user cannot be deleted or demoted";
  // kErrNoRows for an unknown id.
  base::Error DeleteUser(const base::Context& ctx, std::string_view id);

  // --- identity bindings ---

  // By provider, then external id.
  base::Result<std::vector<core::IdentityBinding>> ListIdentityBindings(const base::Context& ctx,
                                                                        std::string_view userId);
  // "unsupported identity provider" (email, apple, google, steam, plex),
  // "user and external identity are required".
  base::Result<core::IdentityBinding> AddIdentityBinding(const base::Context& ctx,
                                                         core::IdentityBinding binding);
  // kErrNoRows when the user has no binding with that id.
  base::Error DeleteIdentityBinding(const base::Context& ctx, std::string_view userId,
                                    std::string_view bindingId);

  // --- library grants ---

  // By library id.
  base::Result<std::vector<core::LibraryGrant>> ListLibraryGrants(const base::Context& ctx,
                                                                  std::string_view userId);
  // Replaces every grant of the user in one transaction. "user is
  // required", "each library grant must have a unique library id" (before
  // anything is written), kErrNoRows for an unknown user.
  base::Result<std::vector<core::LibraryGrant>> ReplaceLibraryGrants(
      const base::Context& ctx, std::string_view userId, std::vector<core::LibraryGrant> grants);

  // --- invitations ---

  // Newest first; a blank status lists every status.
  base::Result<std::vector<core::Invitation>> ListInvitations(const base::Context& ctx,
                                                              std::string_view status);
  // Pending invitations whose e-mail hint equals the e-mail (trimmed,
  // lower-cased) or whose Steam hint equals the Steam id (trimmed), oldest
  // first; expired ones included.
  base::Result<std::vector<core::Invitation>> PendingInvitationsForIdentity(
      const base::Context& ctx, std::string_view email, std::string_view steamId);
  // "inviter is required", "at least one invitation hint is required", "at
  // least one library grant is required", "each invitation grant must have
  // a unique library id", "library %q does not exist".
  base::Result<core::Invitation> CreateInvitation(const base::Context& ctx,
                                                  core::Invitation invitation);
  // "invitation is not pending" (also for an unknown id).
  base::Error RevokeInvitation(const base::Context& ctx, std::string_view id);
  // Writes the invitation's grants for the user (overwriting flags and
  // ceilings of existing ones) and marks it claimed, in one transaction.
  // kErrNoRows for an unknown id; "invitation is not pending"; past its
  // expiry it is marked "expired" and fails the same way.
  base::Result<core::Invitation> ClaimInvitation(const base::Context& ctx, std::string_view id,
                                                 std::string_view userId);

  // --- listening profiles ---

  // "default" first, then by name (byte order).
  base::Result<std::vector<core::Profile>> ListProfiles(const base::Context& ctx);
  base::Result<std::optional<core::Profile>> GetProfile(const base::Context& ctx,
                                                        std::string_view id);
  // The user's earliest profile (created_at, then id).
  base::Result<std::optional<core::Profile>> ProfileForUser(const base::Context& ctx,
                                                            std::string_view userId);
  // The stored PIN verifier; "" when none or no such profile.
  base::Result<std::string> ProfilePinHash(const base::Context& ctx, std::string_view id);
  base::Result<core::Profile> CreateProfileForUser(const base::Context& ctx,
                                                   std::string_view userId, std::string_view name,
                                                   std::string_view pinHash);
  // Replaces the stored PIN verifier (an empty one removes the PIN).
  // kErrNoRows for an unknown id.
  base::Error SetProfilePinHash(const base::Context& ctx, std::string_view id,
                                std::string_view pinHash);
  // "the default profile cannot be deleted" for exactly "default"; an
  // unknown id is no error.
  base::Error DeleteProfile(const base::Context& ctx, std::string_view id);

  // --- access audit ---

  // Inserts one row (new id when empty, now when the time is zero).
  base::Error AppendAccessAudit(const base::Context& ctx, AccessAuditEntry entry);
  // Inserts the rows in the order given, as AppendAccessAudit does each, in
  // one statement (one commit); the rows of a failed statement are all lost.
  base::Error AppendAccessAudits(const base::Context& ctx, std::vector<AccessAuditEntry> entries);
  // The newest rows, at most limit (0 or less: 100; at most 1000).
  base::Result<std::vector<AccessAuditEntry>> ListAccessAudit(const base::Context& ctx,
                                                              int64_t limit);

  // --- library scope of entities ---

  // For each distinct trimmed id, the libraries it lives in (empty when
  // none), one statement per 500 ids. The first failing statement ends it
  // with its error.
  base::Result<std::map<std::string, std::set<std::string>>> EntityLibraryIDs(
      const base::Context& ctx, const std::vector<std::string>& entityIds);
  // The same into out, which on an error keeps what was filled so far
  // (every id's entry, and the libraries of the batches before the failure).
  base::Error EntityLibraryIDs(const base::Context& ctx, const std::vector<std::string>& entityIds,
                               std::map<std::string, std::set<std::string>>& out);
  // The ids (trimmed) that live in at least one allowed library; empty
  // without a read when either input is empty.
  base::Result<std::set<std::string>> VisibleEntityIDs(const base::Context& ctx,
                                                       const std::vector<std::string>& entityIds,
                                                       const AllowedLibraries& allowed);
  // Whether the entity lives in an allowed library; false without a read
  // for a blank id or an empty allowed set.
  base::Result<bool> EntityInLibraries(const base::Context& ctx, std::string_view entityId,
                                       const AllowedLibraries& allowed);

  // The number of statements EntityLibraryIDs has run (tests).
  int64_t libraryScopeStatementsForTest() const { return scopeStatements_.load(); }

 private:
  Store& store_;
  std::atomic<int64_t> scopeStatements_{0};
};

}  // namespace orvane::graph
