// Invitations: offers of library grants to someone who is not a user yet.
//
// An invitation is created "pending" and leaves that state once: claimed,
// revoked, or expired when a claim comes after its expiry. Past its expiry
// it stays pending, and is listed and matched as such, until a claim
// attempt marks it.
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/format.h"
#include "base/json.h"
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

// The only status CreateInvitation writes and ClaimInvitation accepts. The SQL texts in this file
// spell 'pending' out themselves, so both have to change together.
constexpr std::string_view kStatusPending = "pending";

// scanInvitation reads these columns by position, 0 to 9, so a column added or moved here shifts
// the indexes there.
constexpr std::string_view kInvitationSelect =
    "SELECT id,inviter_id,hint_email,hint_steamid,hint_plex,grants_json,status,claimed_by,"
    "created_at,expires_at FROM invitations";

// One message for every state other than pending, so a caller cannot tell claimed, revoked and
// expired apart by it.
Error notPending() { return Error::New("invitation is not pending"); }

// Appends to out, so out has to start empty. When a later element fails, the grants read before it
// are still in out, and the caller has to drop them along with the error.
Error decodeGrants(std::string_view text, std::vector<core::InvitationGrant>& out) {
  // Every failure gets the same prefix, for example "decode invitation grants: not a JSON array"
  // for a stored object.
  auto decodeError = [](const Error& cause) {
    return base::wrapf(cause, "decode invitation grants: {}", cause.message());
  };
  auto parsed = base::ParseJson(text);
  if (!parsed) return decodeError(parsed.error());
  if (parsed->is_null()) return Error();  // no grants
  const auto* arr = parsed->if_array();
  if (!arr) return decodeError(Error::New("not a JSON array"));
  for (const auto& item : *arr) {
    core::InvitationGrant g;
    if (Error err = core::ReadJSON(item, g)) return decodeError(err);
    out.push_back(std::move(g));
  }
  return Error();
}

// Keeps the order of the grants; decodeGrants reads this text back on every listing and claim.
std::string encodeGrants(const std::vector<core::InvitationGrant>& grants) {
  base::JsonWriter w;
  w.BeginArray();
  for (const auto& g : grants) w.Write(g);
  w.EndArray();
  return w.Take();
}

// One invitation row of kInvitationSelect into out; the grants' decode error
// stops the query.
Error scanInvitation(const sql::Row& row, core::Invitation& out) {
  out.id = row.Text(0);
  out.inviterId = row.Text(1);
  out.hintEmail = row.Text(2);
  out.hintSteamId = row.Text(3);
  out.hintPlex = row.Text(4);
  if (Error err = decodeGrants(row.TextView(5), out.grants)) return err;
  out.status = row.Text(6);
  // NULL before a claim and again once the claimant's user is deleted; both read as "".
  out.claimedBy = row.Text(7);
  out.createdAt = parseStamp(row.TextView(8));
  // NULL or empty text leaves expiresAt without a value, which means no expiry. Text that does not
  // parse becomes the zero time, which ClaimInvitation counts as already past.
  if (!row.IsNull(9) && !row.TextView(9).empty()) out.expiresAt = parseStamp(row.TextView(9));
  return Error();
}

// An absent or zero expiry is stored as NULL.
sql::Arg formatOptionalTime(const std::optional<base::Time>& t) {
  if (!t || t->IsZero()) return sql::Arg();
  return sql::Arg(formatStamp(*t));
}

// An error from the row callback ends the query, so one row with unreadable grants fails the whole
// list and the rows collected before it are not returned.
base::Result<std::vector<core::Invitation>> queryInvitations(const base::Context& ctx,
                                                             sql::Executor& ex,
                                                             const std::string& q,
                                                             const sql::Args& args) {
  std::vector<core::Invitation> out;
  Error err = ex.Query(ctx, q, args, [&](const sql::Row& row) {
    core::Invitation inv;
    if (Error e = scanInvitation(row, inv)) return e;
    out.push_back(std::move(inv));
    return Error();
  });
  if (err) return err;
  return out;
}

}  // namespace

base::Result<std::vector<core::Invitation>> Household::ListInvitations(const base::Context& ctx,
                                                                       std::string_view status) {
  // The status is not checked against the known ones; one that no row has gives an empty list, not
  // an error. The id in the ORDER BY settles the order of rows with equal stamps.
  status = base::TrimSpace(status);
  if (status.empty()) {
    return queryInvitations(ctx, store_.readDB(),
                            std::string(kInvitationSelect) + " ORDER BY created_at DESC, id", {});
  }
  return queryInvitations(
      ctx, store_.readDB(),
      std::string(kInvitationSelect) + " WHERE status=? ORDER BY created_at DESC, id", {status});
}

base::Result<std::vector<core::Invitation>> Household::PendingInvitationsForIdentity(
    const base::Context& ctx, std::string_view email, std::string_view steamId) {
  const std::string mail = base::ToLowerSimple(base::TrimSpace(email));
  const std::string steam(base::TrimSpace(steamId));
  if (mail.empty() && steam.empty()) return std::vector<core::Invitation>();
  // A blank value matches nothing, so its test is left out rather than
  // matched against rows without that hint.
  std::string match;
  // Arguments go in the same order as the question marks in match: the e-mail first, then the
  // Steam id.
  sql::Args args;
  if (!mail.empty()) {
    match = "LOWER(hint_email)=?";
    args.emplace_back(mail);
  }
  if (!steam.empty()) {
    if (!match.empty()) match += " OR ";
    match += "hint_steamid=?";
    args.emplace_back(steam);
  }
  // The parentheses matter when both tests are present: AND binds tighter than OR, so without them
  // a Steam match would come back whatever its status.
  return queryInvitations(ctx, store_.readDB(),
                          std::string(kInvitationSelect) + " WHERE status='pending' AND (" + match +
                              ") ORDER BY created_at, id",
                          args);
}

// Trims and checks the input before taking the writer lock; only the library check needs the
// database. The value returned is the invitation as stored, not as passed in.
base::Result<core::Invitation> Household::CreateInvitation(const base::Context& ctx,
                                                           core::Invitation inv) {
  inv.inviterId = std::string(base::TrimSpace(inv.inviterId));
  inv.hintEmail = base::ToLowerSimple(base::TrimSpace(inv.hintEmail));
  inv.hintSteamId = std::string(base::TrimSpace(inv.hintSteamId));
  inv.hintPlex = std::string(base::TrimSpace(inv.hintPlex));
  if (inv.inviterId.empty()) return Error::New("inviter is required");
  if (inv.hintEmail.empty() && inv.hintSteamId.empty() && inv.hintPlex.empty()) {
    return Error::New("at least one invitation hint is required");
  }
  if (inv.grants.empty()) return Error::New("at least one library grant is required");
  std::set<std::string, std::less<>> seen;
  // Trimming comes before the uniqueness test, so "lib1" and " lib1" count as a repeat. A blank id
  // is refused with the same message.
  for (core::InvitationGrant& g : inv.grants) {
    g.libraryId = std::string(base::TrimSpace(g.libraryId));
    g.maxQuality = std::string(base::TrimSpace(g.maxQuality));
    g.ratingCeiling = std::string(base::TrimSpace(g.ratingCeiling));
    if (g.libraryId.empty() || !seen.insert(g.libraryId).second) {
      return Error::New("each invitation grant must have a unique library id");
    }
  }
  // Encoded only after the loop above, so the stored JSON holds the trimmed ids, qualities and
  // ceilings.
  const std::string grantsJSON = encodeGrants(inv.grants);
  if (inv.id.empty()) inv.id = newID();
  // The caller's status and claimant are overwritten, so a new invitation cannot start out
  // claimed; a non-empty id from the caller is kept.
  inv.status = std::string(kStatusPending);
  inv.claimedBy.clear();
  const std::string stamp = formatStamp(now());
  // Read back from the stored text, so the returned time equals the one a later listing gives.
  inv.createdAt = parseStamp(stamp);
  const sql::Arg expires = formatOptionalTime(inv.expiresAt);
  // Give back the expiry as a later read sees it.
  if (const auto* text = std::get_if<std::string>(&expires.value())) {
    inv.expiresAt = parseStamp(*text);
  } else {
    // A zero expiry from the caller was stored as NULL, so it is given back as absent too.
    inv.expiresAt.reset();
  }

  // Declared before the transaction and therefore destroyed after it: an early return ends the
  // transaction while the lock is still held.
  WriterRelease release = store_.lockInteractiveWriter();
  auto tx = store_.DB().Begin(ctx);
  if (!tx) return tx.error();
  // The grants name libraries only inside their JSON, where no foreign key
  // reaches; the check runs under the lock so the libraries cannot go
  // before the row is in.
  for (const core::InvitationGrant& g : inv.grants) {
    // The callback ignores the row, since only its existence counts. The first missing library in
    // the order of the grants is the one named in the error.
    Error err = tx->QueryRow(ctx, "SELECT 1 FROM libraries WHERE id=?", {g.libraryId},
                             [](const sql::Row&) { return Error(); });
    if (base::Is(err, sql::kErrNoRows)) {
      return base::errorf("library {} does not exist", base::Quote(g.libraryId));
    }
    if (err) return err;
  }
  // The inviter is not looked up beforehand; an unknown one fails in this transaction and the
  // database's error is returned unchanged.
  Error err = execError(tx->Exec(
      ctx,
      "INSERT INTO invitations(id,inviter_id,hint_email,hint_steamid,hint_plex,grants_json,"
      "status,claimed_by,created_at,expires_at) VALUES(?,?,?,?,?,?,?,NULL,?,?)",
      {inv.id, inv.inviterId, nullIfEmpty(inv.hintEmail), nullIfEmpty(inv.hintSteamId),
       nullIfEmpty(inv.hintPlex), grantsJSON, inv.status, stamp, expires}));
  if (err) return err;
  if (Error e = tx->Commit()) return e;
  return inv;
}

// The status test and the change are one statement, so no transaction is needed. No affected row
// means an unknown id or an invitation that has left pending, and both give the same error.
base::Error Household::RevokeInvitation(const base::Context& ctx, std::string_view id) {
  WriterRelease release = store_.lockInteractiveWriter();
  auto res = store_.DB().Exec(
      ctx, "UPDATE invitations SET status='revoked' WHERE id=? AND status='pending'", {id});
  if (!res) return res.error();
  if (res->rowsAffected == 0) return notPending();
  return Error();
}

// The lock is held from the read of the status to the commit, so two claims cannot both find the
// invitation pending.
base::Result<core::Invitation> Household::ClaimInvitation(const base::Context& ctx,
                                                          std::string_view id,
                                                          std::string_view userId) {
  WriterRelease release = store_.lockInteractiveWriter();
  auto tx = store_.DB().Begin(ctx);
  if (!tx) return tx.error();
  core::Invitation inv;
  Error err = tx->QueryRow(ctx, std::string(kInvitationSelect) + " WHERE id=?", {id},
                           [&](const sql::Row& row) { return scanInvitation(row, inv); });
  if (err) return err;  // kErrNoRows, or the grants' decode error
  // Tested before the expiry, so an invitation already marked expired stops here and is not
  // written again.
  if (inv.status != kStatusPending) return notPending();

  const base::Time t = now();
  // An expiry equal to the current time already counts as past: with both at 12:00:00, After is
  // false and the claim fails.
  if (inv.expiresAt && !inv.expiresAt->After(t)) {
    // The expiry is recorded even though the claim fails.
    err = execError(tx->Exec(ctx, "UPDATE invitations SET status='expired' WHERE id=?", {id}));
    if (err) return err;
    // This commit is what keeps the "expired" mark; returning the error without it would lose the
    // update.
    if (Error e = tx->Commit()) return e;
    return notPending();
  }

  // One stamp serves both times: a new grant gets equal created_at and updated_at, while an
  // existing one only has updated_at moved.
  const std::string stamp = formatStamp(t);
  for (const core::InvitationGrant& g : inv.grants) {
    // An existing grant of the library takes the offered flags and ceilings
    // and keeps its creation time.
    err = execError(
        tx->Exec(ctx,
                 "INSERT INTO library_grants(user_id,library_id,can_view,can_play,can_download,"
                 "allow_transcode,max_quality,rating_ceiling,created_at,updated_at) "
                 "VALUES(?,?,?,?,?,?,?,?,?,?) "
                 "ON CONFLICT(user_id,library_id) DO UPDATE SET can_view=excluded.can_view, "
                 "can_play=excluded.can_play, can_download=excluded.can_download, "
                 "allow_transcode=excluded.allow_transcode, max_quality=excluded.max_quality, "
                 "rating_ceiling=excluded.rating_ceiling, updated_at=excluded.updated_at",
                 {userId, g.libraryId, g.canView, g.canPlay, g.canDownload, g.allowTranscode,
                  nullIfEmpty(g.maxQuality), nullIfEmpty(g.ratingCeiling), stamp, stamp}));
    if (err) return err;  // nothing of the claim stays
  }
  // Needs no status test in the WHERE, because the row was read as pending under the same lock and
  // transaction.
  err = execError(tx->Exec(ctx, "UPDATE invitations SET status='claimed', claimed_by=? WHERE id=?",
                           {userId, id}));
  if (err) return err;
  if (Error e = tx->Commit()) return e;
  // The returned invitation is brought up to date by hand instead of being read again, so any
  // further column changed by the UPDATE has to be set here too.
  inv.status = "claimed";
  inv.claimedBy = std::string(userId);
  return inv;
}

}  // namespace orvane::graph
