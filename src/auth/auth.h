// The pairing service: how a device other than the local console gains
// access. The owner mints a short pairing code (8 characters, 300 s, one
// use); the device claims it and receives a session token, a long random
// secret it presents on every request. Devices and sessions live in two
// tables of the catalogue database (auth_devices, auth_sessions), which the
// service creates itself; only a SHA-256 digest of each token is kept.
// Sessions may be rotated (new token, new expiry) or revoked.
//
// The service also owns the fixed-window rate limiters (minting, claiming,
// remote requests, and the claims of every address together) and the
// trusted proxy set that the authentication middleware fills. Client
// addresses are limited by addressKey.
//
// Times in the two tables are UTC text "2006-01-02 15:04:05.999999999 +0000
// UTC" (fraction with trailing zeros dropped, none on a whole second); the
// expiry test compares these texts.
//
// Thread safety: every operation is safe from any thread. One lock guards
// the pending codes and the proxy set; each limiter has its own. Token
// lookups read through the read pool; the last-seen times are written by a
// background task, at most once a minute per session, so verifying takes no
// write. The tables are written on the writer pool without the catalogue
// store's writer lock, relying on SQLite's busy wait.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "auth/session.h"
#include "base/context.h"
#include "base/error.h"
#include "base/sqlite/sqlite.h"
#include "base/time.h"

namespace orvane::auth {

// How long a paired device's session lasts from its claim or rotation.
inline constexpr auto kSessionTTL = std::chrono::hours(24 * 90);

// "auth: rate limited"
extern const base::Error kErrRateLimited;
// "auth: invalid or expired pairing code"
extern const base::Error kErrInvalidCode;

// SHA-256 of the token text as 64 lower-case hexadecimal characters.
std::string hashToken(std::string_view token);
// The fixed text form of the two tables' times (see above).
std::string formatAuthTime(base::Time t);
// Parses formatAuthTime's form; the zero time for anything else.
base::Time parseAuthTime(std::string_view text);

// The key a client address is limited under: an IPv6 address stands for
// its /64 network ("2001:db8:1:2::/64"), since one household or host
// usually holds a whole /64; an IPv4-mapped IPv6 address for its IPv4
// address; anything else (IPv4, a text that is no address) for itself.
std::string addressKey(std::string_view ip);

// One fixed window per key: at most limit requests per window. Empty keys
// count as "?". Past 4095 keys, ended windows are swept; when that frees
// nothing, the window that started first makes room for the new key, so a
// crowd of keys can never shut a newcomer out. A refused request does not
// count.
class RateLimiter {
 public:
  RateLimiter(int64_t limit, base::Duration window);
  bool allow(std::string_view key, base::Time now);
  // allow with a limit of its own for this request (at most the limiter's).
  bool allow(std::string_view key, base::Time now, int64_t limit);

 private:
  struct Window {
    base::Time start{};
    int64_t count = 0;
  };
  std::mutex mu_;
  const int64_t limit_;
  const base::Duration window_;
  std::map<std::string, Window, std::less<>> counters_;  // guarded by mu_
};

struct PairingCode {
  std::string code;
  base::Time expires{};
};

struct ClaimResult {
  std::string token;
  Device device;
};

struct Rotation {
  std::string token;
  base::Time expiresAt{};
};

struct AuthOptions {
  // The clock (UTC); empty: the system clock.
  std::function<base::Time()> now;
  // How often one session's last-seen time is written at most (1 minute);
  // zero writes it on every verification, before Verify returns (tests).
  base::Duration lastSeenInterval = std::chrono::minutes(1);
};

class Auth {
 public:
  // Creates the tables and indexes when missing, adds the columns scope,
  // user_id and expires_at when missing, and repairs old rows (blank scope
  // and user, missing expiry: now plus 90 days). A null db fails with
  // "auth: nil db"; a migration failure with "auth migrate: %w". db is the
  // writer pool, readDB the read pool (null: db); both borrowed and must
  // outlive the service.
  static base::Result<std::unique_ptr<Auth>> New(base::sqlite::Pool* db,
                                                 base::sqlite::Pool* readDB = nullptr,
                                                 AuthOptions opts = {});
  // Writes the last-seen times still pending, then stops the writer task.
  ~Auth();
  Auth(const Auth&) = delete;
  Auth& operator=(const Auth&) = delete;

  // A new pairing code for key (the client address) with the label given.
  // Fails with kErrRateLimited (30 per minute per key), "auth: too many
  // pending pairing codes; try again shortly" (64 pending), "auth: could not
  // allocate a pairing code" (8 draws all pending).
  base::Result<PairingCode> NewPairingCode(std::string_view key, std::string_view label);
  // Uses up code (letters upper-cased, everything but ASCII letters and
  // digits dropped) and makes a device with one session for the user
  // "owner", scope "read playback", expiring in 90 days. The device is
  // named deviceName, else the code's label, else "device". Fails with
  // kErrRateLimited (20 per minute per key, every attempt counts; once
  // every address together has made 120 claims in a minute, 2 per key for
  // the rest of that minute, so that a claim spread over many addresses is
  // slowed while a new device still gets its tries), kErrInvalidCode, or
  // the database error (the code stays used up).
  base::Result<ClaimResult> Claim(const base::Context& ctx, std::string_view key,
                                  std::string_view code, std::string_view deviceName,
                                  std::string_view deviceKind);
  // The session of an unexpired token; nullopt for an empty, unknown,
  // revoked or expired token. Database failures are errors. The session's
  // lastSeen is now; the stored last-seen times follow (see above). Never
  // extends the expiry.
  base::Result<std::optional<Session>> Verify(const base::Context& ctx, std::string_view token);
  // A new token and expiry (now plus 90 days) for the session; the old
  // token stops working at once. kErrNoRows when no session has the id.
  base::Result<Rotation> RotateSession(const base::Context& ctx, std::string_view sessionId);
  // Deletes the session of token; an empty or unknown token is no error.
  // The device stays.
  base::Error Revoke(const base::Context& ctx, std::string_view token);
  // Revoke that also says whether a session row was deleted.
  base::Result<bool> RevokeToken(const base::Context& ctx, std::string_view token);

  // The paired devices, most recently seen first.
  base::Result<std::vector<Device>> ListDevices(const base::Context& ctx);
  // Deletes the device and, with it, its sessions. False when no device has
  // the id.
  base::Result<bool> DeleteDevice(const base::Context& ctx, std::string_view deviceId);

  // The remote-request limiter: 2400 requests per minute per key.
  bool allowRemote(std::string_view key, base::Time now) { return remote_.allow(key, now); }
  base::Time now() const;

  void setTrustedProxies(std::set<std::string> proxies);
  std::set<std::string> trustedProxySet() const;

 private:
  Auth(base::sqlite::Pool* db, base::sqlite::Pool* readDB, AuthOptions opts);
  base::Error migrate();
  struct LastSeenWriter;

  base::sqlite::Pool* const db_;
  base::sqlite::Pool* const readDB_;
  const AuthOptions opts_;

  struct PendingCode {
    base::Time expires{};
    std::string label;
  };
  mutable std::mutex mu_;
  std::map<std::string, PendingCode, std::less<>> pending_;  // guarded by mu_
  std::set<std::string> proxies_;                            // guarded by mu_

  RateLimiter mint_{30, std::chrono::seconds(60)};
  RateLimiter claim_{20, std::chrono::seconds(60)};
  RateLimiter claimAll_{120, std::chrono::seconds(60)};
  RateLimiter remote_{2400, std::chrono::seconds(60)};

  std::unique_ptr<LastSeenWriter> lastSeen_;
};

}  // namespace orvane::auth
