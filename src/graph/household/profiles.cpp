// Listening profiles: the unit that owns per-person playback state. Every
// profile belongs to one household user; the profile "default" always
// exists and belongs to the owner. The PIN verifier leaves the store only
// through ProfilePinHash, never inside a Profile.
#include <string>
#include <string_view>
#include <vector>

#include "graph/household/household.h"
#include "graph/household/household_rows.h"
#include "graph/sql_helpers.h"
#include "graph/store.h"

namespace orvane::graph {

namespace sql = base::sqlite;
using base::Error;
using household_internal::formatStamp;
using household_internal::nullIfEmpty;

namespace {

constexpr std::string_view kProfileSelect =
    "SELECT id,user_id,name,pin_hash,created_at FROM profiles";

// Profiles keep the strict nine-digit form: any other text reads as the
// zero time rather than as a guess.
base::Time parseProfileTime(std::string_view text) {
  auto t = base::ParseRFC3339Nine(text);
  return t ? *t : base::Time();
}

core::Profile scanProfile(const sql::Row& row) {
  core::Profile p;
  p.id = row.Text(0);
  p.userId = row.Text(1);
  p.name = row.Text(2);
  p.hasPin = !row.TextView(3).empty();  // NULL reads as "" too
  p.createdAt = parseProfileTime(row.TextView(4));
  return p;
}

base::Result<std::optional<core::Profile>> oneProfile(const base::Context& ctx, sql::Executor& ex,
                                                      std::string_view tail,
                                                      const sql::Args& args) {
  std::optional<core::Profile> out;
  Error err = ex.QueryRow(ctx, std::string(kProfileSelect) + " " + std::string(tail), args,
                          [&](const sql::Row& row) {
                            out = scanProfile(row);
                            return Error();
                          });
  if (err && !base::Is(err, sql::kErrNoRows)) return err;
  return out;
}

}  // namespace

base::Result<std::vector<core::Profile>> Household::ListProfiles(const base::Context& ctx) {
  std::vector<core::Profile> out;
  // Names compare byte by byte (BINARY), so upper case sorts before lower.
  Error err = store_.readDB().Query(
      ctx,
      std::string(kProfileSelect) + " ORDER BY CASE WHEN id='default' THEN 0 ELSE 1 END, name, id",
      {}, [&](const sql::Row& row) {
        out.push_back(scanProfile(row));
        return Error();
      });
  if (err) return err;
  return out;
}

base::Result<std::optional<core::Profile>> Household::GetProfile(const base::Context& ctx,
                                                                 std::string_view id) {
  return oneProfile(ctx, store_.readDB(), "WHERE id=?", {id});
}

base::Result<std::optional<core::Profile>> Household::ProfileForUser(const base::Context& ctx,
                                                                     std::string_view userId) {
  return oneProfile(ctx, store_.readDB(), "WHERE user_id=? ORDER BY created_at, id LIMIT 1",
                    {userId});
}

base::Result<std::string> Household::ProfilePinHash(const base::Context& ctx, std::string_view id) {
  std::string out;
  Error err = store_.readDB().QueryRow(ctx, "SELECT pin_hash FROM profiles WHERE id=?", {id},
                                       [&](const sql::Row& row) {
                                         out = row.Text(0);
                                         return Error();
                                       });
  if (err && !base::Is(err, sql::kErrNoRows)) return err;
  return out;
}

base::Result<core::Profile> Household::CreateProfileForUser(const base::Context& ctx,
                                                            std::string_view userId,
                                                            std::string_view name,
                                                            std::string_view pinHash) {
  WriterRelease release = store_.lockInteractiveWriter();
  core::Profile p;
  p.id = newID();
  p.userId = std::string(userId);
  p.name = std::string(name);
  p.hasPin = !pinHash.empty();
  const base::Time t = now();
  const std::string stamp = formatStamp(t);
  // An unknown user fails here on the foreign key, unchanged.
  Error err = execError(store_.DB().Exec(
      ctx, "INSERT INTO profiles(id,user_id,name,pin_hash,created_at) VALUES(?,?,?,?,?)",
      {p.id, p.userId, p.name, nullIfEmpty(pinHash), stamp}));
  if (err) return err;
  // The time as later reads give it back.
  auto parsed = base::ParseRFC3339Nine(stamp);
  p.createdAt = parsed ? *parsed : t;
  return p;
}

base::Error Household::SetProfilePinHash(const base::Context& ctx, std::string_view id,
                                         std::string_view pinHash) {
  WriterHold hold = store_.HoldWriter();
  auto res = store_.DB().Exec(ctx, "UPDATE profiles SET pin_hash=? WHERE id=?",
                              {nullIfEmpty(pinHash), id});
  if (!res) return res.error();
  if (res->rowsAffected == 0) return sql::kErrNoRows;
  return Error();
}

base::Error Household::DeleteProfile(const base::Context& ctx, std::string_view id) {
  // Exactly "default": a padded id names no profile and deletes nothing.
  if (id == core::kDefaultProfileID) return Error::New("the default profile cannot be deleted");
  WriterRelease release = store_.lockInteractiveWriter();
  // Progress, favourites, roll-ups and play events go with it by cascade.
  return execError(store_.DB().Exec(ctx, "DELETE FROM profiles WHERE id=?", {id}));
}

}  // namespace orvane::graph
