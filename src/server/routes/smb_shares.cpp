// The SMB share settings and their passwords in the secret store: loading
// with the legacy migration, the secure rewrite, the share changes with
// their rollbacks, and hydration for the SMB provider.
#include "server/routes/smb_shares.h"

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "base/base64.h"
#include "base/crypto.h"
#include "base/log.h"
#include "base/sqlite/sqlite.h"
#include "base/text.h"
#include "base/time.h"
#include "graph/settings/settings.h"
#include "graph/store.h"
#include "secrets/sealer.h"

namespace orvane::server::routes {

namespace sql = base::sqlite;
using base::Error;

// The fixed errors of this service, one for each kind of step that can fail. They carry no cause,
// so nothing of the store's or the database's own message reaches a caller through them.
const Error kErrSMBSettingsUnreadable = Error::Sentinel("SMB share settings could not be read");
const Error kErrSMBSettingsNotSaved = Error::Sentinel("SMB share settings could not be saved");
const Error kErrSMBHistoryNotTruncated =
    Error::Sentinel("legacy SMB credential data could not be removed from SQLite history");
const Error kErrSMBCredentialNotStored =
    Error::Sentinel("SMB credential could not be stored securely");
const Error kErrSMBCredentialNotRead = Error::Sentinel("SMB credential could not be read securely");
const Error kErrSMBCredentialNotDeleted =
    Error::Sentinel("SMB credential could not be deleted securely");

namespace {

// The checkpoint attempts of the history truncation and the waits before
// the second, third and fourth.
constexpr std::chrono::milliseconds kTruncateWaits[] = {
    std::chrono::milliseconds(25), std::chrono::milliseconds(50), std::chrono::milliseconds(75)};

// The fixed error of a step, with its cause in the log: the routes answer
// only the fixed sentence, and nobody else would see the cause.
Error because(const Error& fixed, std::string_view step, const Error& cause) {
  if (cause) base::Logf("smb shares: {}: {}", step, cause);
  return fixed;
}

// What the owner is told of a stored password that cannot be opened.
constexpr std::string_view kPasswordCannotOpen = "cannot be opened, enter it again";

// Host and share name together identify a share, compared without regard to case: "NAS" with
// "Media" is the same share as "nas" with "media". User and domain play no part.
bool sameShare(std::string_view host, std::string_view share, const StoredSMBShare& s) {
  return base::EqualFold(s.host, host) && base::EqualFold(s.share, share);
}

// Reads one entry of the stored list. A member of the wrong type fails the entry, and with it the
// whole list in decodeStoredSMBShares.
Error readStoredShare(const base::JsonValue& v, StoredSMBShare& out) {
  const auto* obj = v.if_object();
  if (obj == nullptr) return Error::New("json: smb share is not an object");
  for (auto err :
       {base::ReadMember(*obj, "host", out.host), base::ReadMember(*obj, "share", out.share),
        base::ReadMember(*obj, "user", out.user), base::ReadMember(*obj, "domain", out.domain),
        base::ReadMember(*obj, "secretRef", out.secretRef)}) {
    if (err) return err;
  }
  // Absent and empty differ: any present password marks the legacy form.
  // A null reads as absent, as it would for any other member.
  if (auto it = obj->find("password"); it != obj->end() && !it->value().is_null()) {
    if (!it->value().is_string()) return Error::New("json: member password is not a string");
    out.password = std::string(it->value().get_string());
  }
  return Error();
}

}  // namespace

// Relies on withPasswordProblems having run: passwordProblem is what separates a reference that
// opens from one that does not. With a reference and a problem, hasPassword is false and
// passwordError says why. The password and the reference themselves are not copied into the view.
SMBShareView viewOf(const StoredSMBShare& share) {
  return SMBShareView{.host = share.host,
                      .share = share.share,
                      .user = share.user,
                      .domain = share.domain,
                      .hasPassword = (!share.secretRef.empty() && share.passwordProblem.empty()) ||
                                     (share.password.has_value() && !share.password->empty()),
                      .passwordError = share.passwordProblem};
}

void WriteJSON(base::JsonWriter& w, const SMBShareView& v) {
  w.BeginObject();
  w.Member("host", v.host);
  w.Member("share", v.share);
  w.Member("user", v.user);
  w.Member("domain", v.domain);
  w.Member("hasPassword", v.hasPassword);
  w.MemberOmitEmpty("passwordError", v.passwordError);
  w.EndObject();
}

// The password member is never written, so a list that still carries one would lose it here. That
// is why persistStoredSMBShares refuses such a list and the migration moves the passwords out
// first. No shares give an empty text, which the loaders read back as an empty list.
std::string encodeStoredSMBShares(const std::vector<StoredSMBShare>& shares) {
  if (shares.empty()) return "";
  base::JsonWriter w;
  w.BeginArray();
  for (const auto& s : shares) {
    w.BeginObject();
    w.Member("host", s.host);
    w.Member("share", s.share);
    w.Member("user", s.user);
    w.Member("domain", s.domain);
    w.MemberOmitEmpty("secretRef", s.secretRef);
    w.EndObject();
  }
  w.EndArray();
  return w.Take();
}

// Expects text that is not blank; both loaders test for that first. One bad entry fails the whole
// decoding, so a change cannot save a shortened list over entries it did not understand.
base::Result<std::vector<StoredSMBShare>> decodeStoredSMBShares(std::string_view text) {
  auto parsed = base::ParseJson(text);
  if (!parsed) return parsed.error();
  std::vector<StoredSMBShare> out;
  if (parsed->is_null()) return out;
  if (!parsed->is_array()) return Error::New("json: smb shares are not a list");
  for (const auto& v : parsed->get_array()) {
    StoredSMBShare s;
    if (auto err = readStoredShare(v, s)) return err;
    out.push_back(std::move(s));
  }
  return out;
}

// The 24 random bytes encode to 32 characters without padding, so a reference is 37 characters
// long with its prefix. It says nothing about the host or share, and a new password gets a new
// reference, which lets the old and the new secret exist side by side during a change.
std::string newSMBSecretRef() { return "smb1_" + base::EncodeBase64URL(base::RandomBytes(24)); }

// --- loading ---

SMBShares::Loaded SMBShares::loadStoredSMBSharesLocked(const base::Context& ctx) {
  Loaded out;
  // An earlier rewrite may have left the old passwords in the write-ahead log, so the checkpoint
  // is tried again on each load until it succeeds. A failure is reported but does not stop the
  // shares from being read.
  if (pendingTruncation_) {
    if (Error err = truncateSMBWAL(ctx)) {
      out.err = err;
    } else {
      pendingTruncation_ = false;
    }
  }
  auto stored = store_.settings().GetSetting(ctx, kSMBSharesSetting);
  if (!stored) {
    out.err = because(kErrSMBSettingsUnreadable, "read setting", stored.error());
    return out;
  }
  if (base::TrimSpace(*stored).empty()) return out;
  auto decoded = decodeStoredSMBShares(*stored);
  if (!decoded) {
    out.err = because(kErrSMBSettingsUnreadable, "decode setting", decoded.error());
    return out;
  }
  bool legacy = false;
  // One entry with a password member, even an empty one, makes the whole list legacy and has it
  // rewritten.
  for (const auto& s : *decoded) legacy = legacy || s.password.has_value();
  if (!legacy) {
    out.shares = std::move(*decoded);
    return out;
  }
  Migrated migrated = migrateLegacySMBSharesLocked(ctx, *decoded);
  if (!migrated.rewritten) {
    // The setting is untouched: the plain-text passwords still serve the
    // provider until a later load moves them.
    out.shares = std::move(*decoded);
    out.err = migrated.err;
    return out;
  }
  out.shares = std::move(migrated.shares);
  // The setting is already rewritten here, so the new shares are returned together with the error,
  // and the flag makes the next load run the checkpoint again.
  if (migrated.err) {
    pendingTruncation_ = true;
    out.err = migrated.err;
  } else {
    pendingTruncation_ = false;
  }
  return out;
}

// Moves each plain-text password into the secret store and then rewrites the setting. The secrets
// come first, so the plain text is overwritten only once every password has its sealed copy. The
// result's rewritten flag tells the caller which list is in force: false means the old one with
// its passwords, true the returned one, even when err is set.
SMBShares::Migrated SMBShares::migrateLegacySMBSharesLocked(
    const base::Context& ctx, const std::vector<StoredSMBShare>& shares) {
  Migrated out;
  std::vector<StoredSMBShare> next = shares;
  std::vector<std::string> made;
  std::vector<std::string> replaced;
  auto forgetMade = [&] {
    for (const auto& ref : made) (void)secrets_.Delete(ctx, ref);  // best effort by design
  };
  for (auto& s : next) {
    if (!s.password.has_value()) continue;
    std::string password = std::move(*s.password);
    s.password.reset();
    // An empty password only loses its member: no secret is made for it, and a reference the entry
    // already has stays in place.
    if (password.empty()) continue;
    std::string ref = newSMBSecretRef();
    if (Error err = secrets_.Put(ctx, ref, password)) {
      forgetMade();
      out.err = because(kErrSMBCredentialNotStored, "move legacy password", err);
      return out;
    }
    made.push_back(ref);
    // The old secret is only noted for now, since the saved setting still names it until the
    // rewrite succeeds.
    if (!s.secretRef.empty()) replaced.push_back(s.secretRef);
    s.secretRef = std::move(ref);
  }
  auto [rewritten, err] = rewriteLegacySMBSetting(ctx, encodeStoredSMBShares(next));
  // The saved list still holds the passwords and knows nothing of the new references, so the
  // secrets just made would be orphans.
  if (!rewritten) {
    forgetMade();
    out.err = err;
    return out;
  }
  out.rewritten = true;
  out.err = err;
  // The rewritten setting no longer names these secrets. The first error is kept, so a failed
  // deletion does not hide a failed truncation.
  for (const auto& ref : replaced) {
    Error del = secrets_.Delete(ctx, ref);
    if (del && !out.err) out.err = because(kErrSMBCredentialNotDeleted, "remove replaced", del);
  }
  out.shares = std::move(next);
  return out;
}

// The flag of the pair says whether the setting was changed, the error what went wrong. False with
// an error means the old text stands; true with an error means the new text is saved but the
// write-ahead log could still hold the old one. The writer hold and the connection live only
// inside the lambda, so both are released before the checkpoint starts.
std::pair<bool, Error> SMBShares::rewriteLegacySMBSetting(const base::Context& ctx,
                                                          std::string_view text) {
  Error written = [&]() -> Error {
    graph::WriterHold hold = store_.HoldWriter();
    // One connection of its own, so that secure deletion is on for exactly
    // the statement that overwrites the old value's bytes in the file.
    auto conn = store_.DB().Acquire(ctx);
    if (!conn) return conn.error();
    if (auto on = conn->Exec(ctx, "PRAGMA secure_delete=ON"); !on) return on.error();
    auto res = text.empty()
                   ? conn->Exec(ctx, "DELETE FROM settings WHERE key=?", {kSMBSharesSetting})
                   : conn->Exec(ctx,
                                "INSERT OR REPLACE INTO settings(key,value,updated_at) "
                                "VALUES(?,?,?)",
                                {kSMBSharesSetting, text, base::FormatNineTime(graph::now())});
    return res ? Error() : res.error();
  }();
  if (written) return {false, because(kErrSMBSettingsNotSaved, "rewrite setting", written)};
  return {true, truncateSMBWAL(ctx)};
}

// Overwriting the value in the database file is not enough, as the write-ahead log can still hold
// earlier pages; a TRUNCATE checkpoint copies the log into the database and cuts it to zero bytes.
// Readers or a writer can block that, hence up to four attempts with waits of 25, 50 and 75 ms,
// 150 ms in total.
Error SMBShares::truncateSMBWAL(const base::Context& ctx) {
  Error last;
  for (size_t attempt = 0; attempt < 4; ++attempt) {
    // A context that ends during the wait stops the attempts; last then still holds the error of
    // the attempt before.
    if (attempt > 0 && base::SleepContext(ctx, kTruncateWaits[attempt - 1])) break;
    // Starts at a value that is not success, so only a row that was really read and says 0 counts
    // as done.
    int64_t busy = -1;
    last =
        store_.DB().QueryRow(ctx, "PRAGMA wal_checkpoint(TRUNCATE)", {}, [&](const sql::Row& row) {
          if (row.ColumnCount() < 3) {
            return Error::New("checkpoint answered no counts");
          }
          busy = row.Int(0);
          return Error();
        });
    // SQLite reports a blocked checkpoint in the row's first column and not as an error, so both
    // have to be checked.
    if (!last && busy == 0) return Error();
    if (!last) last = Error::New("checkpoint busy");
  }
  return because(kErrSMBHistoryNotTruncated, "truncate history", last);
}

Error SMBShares::persistStoredSMBShares(const base::Context& ctx,
                                        const std::vector<StoredSMBShare>& shares) {
  // Encoding would drop a plain-text password without a word, so the list is refused before
  // anything is written.
  for (const auto& s : shares) {
    if (s.password.has_value()) return kErrSMBSettingsNotSaved;
  }
  Error err = store_.settings().SetSetting(ctx, kSMBSharesSetting, encodeStoredSMBShares(shares));
  if (err) return because(kErrSMBSettingsNotSaved, "write setting", err);
  return Error();
}

std::vector<core::SMBShare> SMBShares::hydrateSMBShares(const base::Context& ctx,
                                                        const std::vector<StoredSMBShare>& shares) {
  std::vector<core::SMBShare> out;
  for (const auto& s : shares) {
    core::SMBShare share{
        .host = s.host, .share = s.share, .user = s.user, .password = "", .domain = s.domain};
    // A plain-text password wins over a reference, as it is the one a migration would still move.
    if (s.password.has_value()) {
      share.password = *s.password;
    } else if (!s.secretRef.empty()) {
      auto secret = secrets_.Get(ctx, s.secretRef);
      // Without its password the share would only be refused by the server.
      if (!secret) continue;
      share.password = std::move(*secret);
    }
    out.push_back(std::move(share));
  }
  return out;
}

// Tries to open each referenced secret and records on the entry why that failed; the list itself
// is never shortened, so the owner can still see and mend such a share. Entries without a
// reference, or with a plain-text password, have nothing to open.
std::vector<StoredSMBShare> SMBShares::withPasswordProblems(const base::Context& ctx,
                                                            std::vector<StoredSMBShare> shares) {
  for (auto& s : shares) {
    if (s.secretRef.empty() || s.password.has_value()) continue;
    auto secret = secrets_.Get(ctx, s.secretRef);
    if (secret) {
      // The secret was read only to learn whether it opens, so its bytes are wiped at once.
      base::Cleanse(*secret);
      continue;
    }
    // A secret that cannot be opened needs the password entered again; any other failure gets the
    // general read error, since the password itself may be intact.
    s.passwordProblem = secret.error().Is(secrets::kErrCannotOpen)
                            ? std::string(kPasswordCannotOpen)
                            : std::string(kErrSMBCredentialNotRead.message());
  }
  return shares;
}

// --- the service ---

Error SMBShares::PrepareSMBShares(const base::Context& ctx) {
  std::lock_guard lock(mu_);
  return loadStoredSMBSharesLocked(ctx).err;
}

std::vector<core::SMBShare> SMBShares::LoadSMBShares(const base::Context& ctx) {
  // Read only, without the settings lock: the provider asks from scan
  // threads that may hold the catalogue's writer lock, which a route
  // holding the settings lock may be waiting for, and which a migration
  // would need. Migration and truncation are left to the next start or
  // route; legacy passwords are handed out as they are meanwhile.
  auto stored = store_.settings().GetSetting(ctx, kSMBSharesSetting);
  if (!stored) {
    base::Logf("smb shares: read setting: {}", stored.error());
    return {};
  }
  if (base::TrimSpace(*stored).empty()) return {};
  auto decoded = decodeStoredSMBShares(*stored);
  if (!decoded) {
    base::Logf("smb shares: decode setting: {}", decoded.error());
    return {};
  }
  return hydrateSMBShares(ctx, *decoded);
}

bool SMBShares::pendingTruncation() {
  std::lock_guard lock(mu_);
  return pendingTruncation_;
}

base::Result<std::vector<StoredSMBShare>> SMBShares::ListSMBShares(const base::Context& ctx) {
  std::lock_guard lock(mu_);
  Loaded loaded = loadStoredSMBSharesLocked(ctx);
  if (loaded.err) return loaded.err;
  return withPasswordProblems(ctx, std::move(loaded.shares));
}

// Adds a share or replaces the one with the same host and name. The order is new secret, then
// list, then removal of the old secret, so the saved list does not point at a secret already
// removed. For a share under reference A that gets a new password: B is stored, the list is saved
// with B, and A is deleted.
base::Result<std::vector<StoredSMBShare>> SMBShares::AddSMBShare(const base::Context& ctx,
                                                                 const core::SMBShare& share) {
  std::lock_guard lock(mu_);
  Loaded loaded = loadStoredSMBSharesLocked(ctx);
  // A change needs a load without any error, a failed truncation included; past this point no
  // entry carries a plain-text password, as persistStoredSMBShares demands.
  if (loaded.err) return loaded.err;
  const std::vector<StoredSMBShare> before = loaded.shares;
  std::vector<StoredSMBShare> next = std::move(loaded.shares);

  StoredSMBShare entry{
      .host = share.host, .share = share.share, .user = share.user, .domain = share.domain};
  StoredSMBShare* existing = nullptr;
  for (auto& s : next) {
    if (sameShare(entry.host, entry.share, s)) {
      existing = &s;
      break;
    }
  }
  // Without a new password the stored one stays.
  if (existing != nullptr) entry.secretRef = existing->secretRef;
  const std::string oldRef = entry.secretRef;
  std::optional<std::string> oldPassword;  // none when it cannot be opened
  std::string newRef;
  if (!share.password.empty()) {
    // The old password is read before anything changes, because the rollback below may have to
    // store it again. One that cannot be opened does not block its replacement, but any other read
    // error ends the call with nothing written.
    if (!oldRef.empty()) {
      auto old = secrets_.Get(ctx, oldRef);
      if (old) {
        oldPassword = std::move(*old);
      } else if (!old.error().Is(secrets::kErrCannotOpen)) {
        return because(kErrSMBCredentialNotRead, "read replaced password", old.error());
      }
    }
    newRef = newSMBSecretRef();
    if (Error err = secrets_.Put(ctx, newRef, share.password)) {
      return because(kErrSMBCredentialNotStored, "store password", err);
    }
    entry.secretRef = newRef;
  }
  if (existing != nullptr) {
    *existing = std::move(entry);
  } else {
    next.push_back(std::move(entry));
  }

  // The saved list does not name the new secret, so it is removed again.
  if (Error err = persistStoredSMBShares(ctx, next)) {
    if (!newRef.empty()) (void)secrets_.Delete(ctx, newRef);  // best effort by design
    return err;
  }
  if (!oldRef.empty() && !newRef.empty()) {
    if (Error del = secrets_.Delete(ctx, oldRef)) {
      // Put everything back as it was: the old list with its old password.
      if (!persistStoredSMBShares(ctx, before)) {
        if (oldPassword) (void)secrets_.Put(ctx, oldRef, *oldPassword);
        (void)secrets_.Delete(ctx, newRef);
      } else {
        (void)secrets_.Delete(ctx, oldRef);
      }
      return because(kErrSMBCredentialNotDeleted, "remove replaced password", del);
    }
  }
  return withPasswordProblems(ctx, std::move(next));
}

// Removes every entry that matches, not just the first. The passwords are read first, then the
// shorter list is saved, and only then are the secrets deleted, so that a failed deletion can
// still be undone.
base::Result<std::vector<StoredSMBShare>> SMBShares::DeleteSMBShare(const base::Context& ctx,
                                                                    std::string_view host,
                                                                    std::string_view share) {
  std::lock_guard lock(mu_);
  Loaded loaded = loadStoredSMBSharesLocked(ctx);
  if (loaded.err) return loaded.err;
  const std::vector<StoredSMBShare>& before = loaded.shares;

  std::vector<StoredSMBShare> remaining;
  // Reference and password; none for a password that cannot be opened.
  std::vector<std::pair<std::string, std::optional<std::string>>> removed;
  bool matched = false;
  for (const auto& s : before) {
    if (!sameShare(host, share, s)) {
      remaining.push_back(s);
      continue;
    }
    matched = true;
    if (s.secretRef.empty()) continue;
    auto password = secrets_.Get(ctx, s.secretRef);
    if (password) {
      removed.emplace_back(s.secretRef, std::move(*password));
    } else if (password.error().Is(secrets::kErrCannotOpen)) {
      removed.emplace_back(s.secretRef, std::nullopt);
    } else {
      // Without the password a later rollback could not restore it, so the call ends here, before
      // the list or a secret has been touched.
      return because(kErrSMBCredentialNotRead, "read removed password", password.error());
    }
  }
  // An unknown share is not an error: nothing is written and the current list is the answer.
  if (!matched) return withPasswordProblems(ctx, std::move(loaded.shares));

  if (Error err = persistStoredSMBShares(ctx, remaining)) return err;
  for (const auto& [ref, password] : removed) {
    Error del = secrets_.Delete(ctx, ref);
    if (!del) continue;
    // Secrets before this one are already gone, so the rollback covers the whole removed list.
    // With references A and B, where A was deleted and B failed, saving the old list is followed
    // by storing both again.
    if (!persistStoredSMBShares(ctx, before)) {
      for (const auto& [r, p] : removed) {
        if (p) (void)secrets_.Put(ctx, r, *p);
      }
    } else {
      // The old list could not be saved, so the shorter one stays in force and none of the removed
      // secrets is named any more; each deletion is tried once more.
      for (const auto& [r, p] : removed) (void)secrets_.Delete(ctx, r);
    }
    return because(kErrSMBCredentialNotDeleted, "remove password", del);
  }
  return withPasswordProblems(ctx, std::move(remaining));
}

}  // namespace orvane::server::routes
