// Household users, their outside identity bindings and their library grants.
//
// Authorisation stays local: a binding or an account id only finds the user;
// what the user may do follows from its role and grants. The user "owner"
// always exists and can be neither deleted, demoted nor disabled.
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.h"
#include "graph/household/household.h"
#include "graph/household/household_rows.h"
#include "graph/sql_helpers.h"
#include "graph/store.h"

namespace orvane::graph {

namespace sql = base::sqlite;
using base::Error;
using household_internal::formatStamp;
using household_internal::nullIfEmpty;
using household_internal::parseStamp;

namespace {

// The protected user is recognised by this id, not by its role. A second user with the role owner
// can therefore be demoted, disabled or deleted like a member.
constexpr std::string_view kOwnerID = "owner";

// scanUser reads these columns by position, so a change to the order here needs the same change
// there.
constexpr std::string_view kUserColumns =
    "id,account_id,display_name,role,disabled,created_at,updated_at";

Error errDisplayNameRequired() { return Error::New("display name is required"); }

Error roleError() { return Error::New("role must be owner or member"); }
// UpdateUser also returns this error, with the same text, when the owner would be disabled.
Error ownerProtected() { return Error::New("the owner user cannot be deleted or demoted"); }

// The comparison is exact, with no trimming or case folding: "Member" and " member" are both
// refused.
bool validRole(std::string_view role) {
  return role == core::kUserRoleOwner || role == core::kUserRoleMember;
}

// Expects a row selected with kUserColumns. A NULL account_id comes out as an empty accountId, the
// reverse of what nullIfEmpty does on the way in.
core::User scanUser(const sql::Row& row) {
  core::User u;
  u.id = row.Text(0);
  u.accountId = row.Text(1);
  u.displayName = row.Text(2);
  u.role = row.Text(3);
  u.disabled = row.Bool(4);
  u.createdAt = parseStamp(row.TextView(5));
  u.updatedAt = parseStamp(row.TextView(6));
  return u;
}

// The positions follow the column list in ListIdentityBindings, the one query that uses this
// reader.
core::IdentityBinding scanBinding(const sql::Row& row) {
  core::IdentityBinding b;
  b.id = row.Text(0);
  b.userId = row.Text(1);
  b.provider = row.Text(2);
  b.externalId = row.Text(3);
  b.verified = row.Bool(4);
  b.createdAt = parseStamp(row.TextView(5));
  return b;
}

// The positions follow the column list in ListLibraryGrants. A NULL max_quality or rating_ceiling
// reads as an empty string, which is also how a grant without that limit is passed in.
core::LibraryGrant scanLibraryGrant(const sql::Row& row) {
  core::LibraryGrant g;
  g.userId = row.Text(0);
  g.libraryId = row.Text(1);
  g.canView = row.Bool(2);
  g.canPlay = row.Bool(3);
  g.canDownload = row.Bool(4);
  g.allowTranscode = row.Bool(5);
  g.maxQuality = row.Text(6);
  g.ratingCeiling = row.Text(7);
  g.createdAt = parseStamp(row.TextView(8));
  g.updatedAt = parseStamp(row.TextView(9));
  return g;
}

// One user by exact id on ex; nullopt when there is none.
base::Result<std::optional<core::User>> loadUser(const base::Context& ctx, sql::Executor& ex,
                                                 std::string_view where, const sql::Args& args) {
  std::optional<core::User> out;
  // The condition becomes part of the SQL text. Callers in this file pass fixed conditions with ?
  // marks and hand the values over in args.
  const std::string q = std::string("SELECT ") + std::string(kUserColumns) + " FROM users WHERE " +
                        std::string(where) + " LIMIT 1";
  Error err = ex.QueryRow(ctx, q, args, [&](const sql::Row& row) {
    out = scanUser(row);
    return Error();
  });
  // Without a matching row the callback has not run and out is still empty, so this case counts as
  // success. Callers can thus tell a missing user (a result holding nullopt) from a failed query
  // (an error).
  if (err && !base::Is(err, sql::kErrNoRows)) return err;
  return out;
}

// Expects a name that is already trimmed and in lower case, as AddIdentityBinding prepares it. The
// transparent std::less<> lets the set be searched with a string_view without building a string.
bool supportedProvider(std::string_view p) {
  static const std::set<std::string, std::less<>> kProviders = {"email", "apple", "google", "steam",
                                                                "plex"};
  return kProviders.contains(p);
}

}  // namespace

// --- users ---

base::Result<std::vector<core::User>> Household::ListUsers(const base::Context& ctx) {
  std::vector<core::User> out;
  // Owners sort before members, then names in byte order, so "Zed" comes before "bob". The id
  // settles ties, which keeps the order of users with equal names stable.
  const std::string q = std::string("SELECT ") + std::string(kUserColumns) +
                        " FROM users ORDER BY CASE WHEN role='owner' THEN 0 ELSE 1 END, "
                        "display_name, id";
  Error err = store_.readDB().Query(ctx, q, {}, [&](const sql::Row& row) {
    out.push_back(scanUser(row));
    return Error();
  });
  if (err) return err;
  return out;
}

base::Result<std::optional<core::User>> Household::GetUser(const base::Context& ctx,
                                                           std::string_view id) {
  return loadUser(ctx, store_.readDB(), "id=?", {base::TrimSpace(id)});
}

base::Result<std::optional<core::User>> Household::UserByAccountID(const base::Context& ctx,
                                                                   std::string_view accountId) {
  accountId = base::TrimSpace(accountId);
  // A blank account id is answered without a query, so it cannot match a row whose stored account
  // is an empty string.
  if (accountId.empty()) return std::optional<core::User>();
  return loadUser(ctx, store_.readDB(), "account_id=?", {accountId});
}

base::Result<std::optional<core::User>> Household::UserByIdentity(const base::Context& ctx,
                                                                  std::string_view provider,
                                                                  std::string_view externalId) {
  const std::string p = base::AsciiLower(base::TrimSpace(provider));
  std::string ext(base::TrimSpace(externalId));
  if (p.empty() || ext.empty()) return std::optional<core::User>();
  if (p == "email") ext = base::ToLowerSimple(ext);
  // An unverified binding finds nobody, just like an unknown one. The query does not test the
  // disabled flag, so a disabled user is returned with that flag set.
  return loadUser(ctx, store_.readDB(),
                  "id IN (SELECT user_id FROM identity_bindings "
                  "WHERE provider=? AND external_id=? AND verified<>0)",
                  {p, ext});
}

base::Result<std::vector<std::string>> Household::ActiveMemberAccountIDs(const base::Context& ctx) {
  std::vector<std::string> out;
  // One grant with can_view set is enough, and EXISTS avoids a row per grant. A member whose
  // grants only allow playing is left out, as are owners, disabled users and users with a blank
  // account.
  Error err = store_.readDB().Query(
      ctx,
      "SELECT DISTINCT u.account_id FROM users u "
      "WHERE u.role='member' AND u.disabled=0 "
      "AND u.account_id IS NOT NULL AND TRIM(u.account_id)<>'' "
      "AND EXISTS (SELECT 1 FROM library_grants g WHERE g.user_id=u.id AND g.can_view<>0) "
      "ORDER BY u.account_id",
      {}, [&](const sql::Row& row) {
        out.push_back(row.Text(0));
        return Error();
      });
  if (err) return err;
  return out;
}

base::Error Household::BindOwnerAccountID(const base::Context& ctx, std::string_view accountId) {
  accountId = base::TrimSpace(accountId);
  // A blank account id is a successful no-op, so it cannot overwrite anything.
  if (accountId.empty()) return Error();
  WriterRelease release = store_.lockInteractiveWriter();
  // The test for an empty account sits in the UPDATE itself, so check and write are one step. If
  // the owner already has an account, no row changes and the call still succeeds: binding "first"
  // and then "second" leaves "first".
  return execError(store_.DB().Exec(ctx,
                                    "UPDATE users SET account_id=?, updated_at=? "
                                    "WHERE id=? AND (account_id IS NULL OR TRIM(account_id)='')",
                                    {accountId, formatStamp(now()), kOwnerID}));
}

base::Result<core::User> Household::CreateUser(const base::Context& ctx, core::User user) {
  user.displayName = std::string(base::TrimSpace(user.displayName));
  user.accountId = std::string(base::TrimSpace(user.accountId));
  if (user.displayName.empty()) return errDisplayNameRequired();
  // Only creation has this default; UpdateUser refuses an empty role.
  if (user.role.empty()) user.role = std::string(core::kUserRoleMember);
  if (!validRole(user.role)) return roleError();
  // An id set by the caller is kept.
  if (user.id.empty()) user.id = newID();
  const base::Time t = now();
  const std::string stamp = formatStamp(t);
  // The time is read back from its stored text, so the returned user equals the one a later
  // GetUser loads, even if the text holds less precision than the clock.
  user.createdAt = parseStamp(stamp);
  user.updatedAt = user.createdAt;

  WriterRelease release = store_.lockInteractiveWriter();
  // User and first profile are written in one transaction. Each early return below leaves it
  // uncommitted, so a failed profile insert also undoes the user.
  auto tx = store_.DB().Begin(ctx);
  if (!tx) return tx.error();
  // The user goes in first because the profile refers to it. An empty account is stored as NULL,
  // which lets many users have none, while an account id already in use fails here on the unique
  // constraint.
  Error err = execError(tx->Exec(ctx,
                                 "INSERT INTO users(id,account_id,display_name,role,disabled,"
                                 "created_at,updated_at) VALUES(?,?,?,?,?,?,?)",
                                 {user.id, nullIfEmpty(user.accountId), user.displayName, user.role,
                                  user.disabled, stamp, stamp}));
  if (err) return err;
  // Every user starts with one listening profile of its own name.
  err = execError(tx->Exec(ctx,
                           "INSERT INTO profiles(id,user_id,name,pin_hash,created_at) "
                           "VALUES(?,?,?,NULL,?)",
                           {newID(), user.id, user.displayName, stamp}));
  if (err) return err;
  if (Error e = tx->Commit()) return e;
  return user;
}

base::Result<core::User> Household::UpdateUser(const base::Context& ctx, core::User user) {
  user.id = std::string(base::TrimSpace(user.id));
  // The load runs under the lock as well, so the row cannot go between the
  // check and the update.
  WriterRelease release = store_.lockInteractiveWriter();
  // The load goes through DB(), the handle that also does the update, not through readDB().
  auto existing = loadUser(ctx, store_.DB(), "id=?", {user.id});
  if (!existing) return existing.error();
  if (!*existing) return sql::kErrNoRows;

  user.displayName = std::string(base::TrimSpace(user.displayName));
  user.accountId = std::string(base::TrimSpace(user.accountId));
  if (user.displayName.empty()) return errDisplayNameRequired();
  if (!validRole(user.role)) return roleError();
  // Renaming the owner or changing its account passes this check. Only another role or the
  // disabled flag is refused.
  if (user.id == kOwnerID && (user.role != core::kUserRoleOwner || user.disabled)) {
    return ownerProtected();
  }
  const std::string stamp = formatStamp(now());
  // The update writes each editable column from the argument, so a caller should start from a
  // loaded user. An accountId left empty clears the stored account to NULL, and a disabled flag
  // left false enables the user.
  auto res = store_.DB().Exec(
      ctx,
      "UPDATE users SET account_id=?, display_name=?, role=?, disabled=?, updated_at=? "
      "WHERE id=?",
      {nullIfEmpty(user.accountId), user.displayName, user.role, user.disabled, stamp, user.id});
  if (!res) return res.error();
  if (res->rowsAffected == 0) return sql::kErrNoRows;
  // created_at is not updated, so whatever createdAt the caller passed is replaced by the stored
  // one.
  user.createdAt = (*existing)->createdAt;
  user.updatedAt = parseStamp(stamp);
  return user;
}

base::Error Household::DeleteUser(const base::Context& ctx, std::string_view id) {
  id = base::TrimSpace(id);
  // The comparison comes after trimming, so "  owner " is refused too.
  if (id == kOwnerID) return ownerProtected();
  WriterRelease release = store_.lockInteractiveWriter();
  auto tx = store_.DB().Begin(ctx);
  if (!tx) return tx.error();
  // Profiles reference users without a cascade: they, and everything
  // recorded for them, pass to the owner instead of blocking the delete.
  Error err =
      execError(tx->Exec(ctx, "UPDATE profiles SET user_id=? WHERE user_id=?", {kOwnerID, id}));
  if (err) return err;
  // The user's identity bindings and library grants disappear along with this row; no statement
  // here removes them. Had the profiles not been moved first, their reference would block the
  // delete.
  auto res = tx->Exec(ctx, "DELETE FROM users WHERE id=?", {id});
  if (!res) return res.error();
  if (res->rowsAffected == 0) return sql::kErrNoRows;  // the transaction rolls back
  return tx->Commit();
}

// --- identity bindings ---

base::Result<std::vector<core::IdentityBinding>> Household::ListIdentityBindings(
    const base::Context& ctx, std::string_view userId) {
  std::vector<core::IdentityBinding> out;
  // The user id is matched as given, without trimming. An unknown user yields an empty list, not
  // an error.
  Error err = store_.readDB().Query(
      ctx,
      "SELECT id,user_id,provider,external_id,verified,created_at FROM identity_bindings "
      "WHERE user_id=? ORDER BY provider, external_id",
      {userId}, [&](const sql::Row& row) {
        out.push_back(scanBinding(row));
        return Error();
      });
  if (err) return err;
  return out;
}

base::Result<core::IdentityBinding> Household::AddIdentityBinding(const base::Context& ctx,
                                                                  core::IdentityBinding binding) {
  binding.provider = base::AsciiLower(base::TrimSpace(binding.provider));
  // Checked after lower-casing, so "Steam" is accepted and stored as "steam".
  if (!supportedProvider(binding.provider)) return Error::New("unsupported identity provider");
  binding.userId = std::string(base::TrimSpace(binding.userId));
  binding.externalId = std::string(base::TrimSpace(binding.externalId));
  if (binding.userId.empty() || binding.externalId.empty()) {
    return Error::New("user and external identity are required");
  }
  if (binding.provider == "email") binding.externalId = base::ToLowerSimple(binding.externalId);
  if (binding.id.empty()) binding.id = newID();
  const std::string stamp = formatStamp(now());
  binding.createdAt = parseStamp(stamp);

  WriterRelease release = store_.lockInteractiveWriter();
  // There is no lookup beforehand; the table's constraints decide. An unknown user fails on the
  // foreign key, and an identity already bound to this or another user fails on uniqueness. The
  // verified flag is stored as the caller set it.
  Error err = execError(store_.DB().Exec(
      ctx,
      "INSERT INTO identity_bindings(id,user_id,provider,external_id,verified,created_at) "
      "VALUES(?,?,?,?,?,?)",
      {binding.id, binding.userId, binding.provider, binding.externalId, binding.verified, stamp}));
  if (err) return err;
  return binding;
}

base::Error Household::DeleteIdentityBinding(const base::Context& ctx, std::string_view userId,
                                             std::string_view bindingId) {
  WriterRelease release = store_.lockInteractiveWriter();
  // Both ids must match. Naming another user's binding removes nothing and gives kErrNoRows, the
  // same answer as for a binding that does not exist.
  auto res = store_.DB().Exec(ctx, "DELETE FROM identity_bindings WHERE id=? AND user_id=?",
                              {bindingId, userId});
  if (!res) return res.error();
  if (res->rowsAffected == 0) return sql::kErrNoRows;
  return Error();
}

// --- library grants ---

base::Result<std::vector<core::LibraryGrant>> Household::ListLibraryGrants(
    const base::Context& ctx, std::string_view userId) {
  std::vector<core::LibraryGrant> out;
  Error err = store_.readDB().Query(
      ctx,
      "SELECT user_id,library_id,can_view,can_play,can_download,allow_transcode,max_quality,"
      "rating_ceiling,created_at,updated_at FROM library_grants WHERE user_id=? "
      "ORDER BY library_id",
      {userId}, [&](const sql::Row& row) {
        out.push_back(scanLibraryGrant(row));
        return Error();
      });
  if (err) return err;
  return out;
}

base::Result<std::vector<core::LibraryGrant>> Household::ReplaceLibraryGrants(
    const base::Context& ctx, std::string_view userId, std::vector<core::LibraryGrant> grants) {
  const std::string user(base::TrimSpace(userId));
  if (user.empty()) return Error::New("user is required");
  // Holds the trimmed ids, so "lib1" and " lib1" count as duplicates. The whole list is checked
  // before the lock is taken, so bad input changes nothing.
  std::set<std::string, std::less<>> seen;
  for (core::LibraryGrant& g : grants) {
    g.userId = user;
    g.libraryId = std::string(base::TrimSpace(g.libraryId));
    g.maxQuality = std::string(base::TrimSpace(g.maxQuality));
    g.ratingCeiling = std::string(base::TrimSpace(g.ratingCeiling));
    if (g.libraryId.empty() || !seen.insert(g.libraryId).second) {
      return Error::New("each library grant must have a unique library id");
    }
  }
  // One stamp serves all rows of the call. Because the old rows are deleted, created_at starts
  // anew even for a library that was granted before.
  const std::string stamp = formatStamp(now());
  const base::Time t = parseStamp(stamp);

  WriterRelease release = store_.lockInteractiveWriter();
  auto tx = store_.DB().Begin(ctx);
  if (!tx) return tx.error();
  // The user is looked up explicitly because an empty list inserts nothing, and no foreign key
  // would then reveal an unknown user.
  Error err = tx->QueryRow(ctx, "SELECT 1 FROM users WHERE id=?", {user},
                           [](const sql::Row&) { return Error(); });
  if (err) return err;  // kErrNoRows for an unknown user
  // A library absent from the new list loses its grant, and an empty list removes them all.
  err = execError(tx->Exec(ctx, "DELETE FROM library_grants WHERE user_id=?", {user}));
  if (err) return err;
  for (core::LibraryGrant& g : grants) {
    err = execError(
        tx->Exec(ctx,
                 "INSERT INTO library_grants(user_id,library_id,can_view,can_play,can_download,"
                 "allow_transcode,max_quality,rating_ceiling,created_at,updated_at) "
                 "VALUES(?,?,?,?,?,?,?,?,?,?)",
                 {user, g.libraryId, g.canView, g.canPlay, g.canDownload, g.allowTranscode,
                  nullIfEmpty(g.maxQuality), nullIfEmpty(g.ratingCeiling), stamp, stamp}));
    if (err) return err;  // a library that does not exist keeps the previous grants
    // The returned grants carry the stored times and keep the caller's order, whereas
    // ListLibraryGrants sorts by library id.
    g.createdAt = t;
    g.updatedAt = t;
  }
  if (Error e = tx->Commit()) return e;
  return grants;
}

}  // namespace orvane::graph
