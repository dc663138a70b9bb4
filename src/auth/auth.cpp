// The pairing service: pairing codes, the two tables of devices and
// sessions, token verification with its coalesced last-seen writes, and the
// fixed-window rate limiters.
#include "auth/auth.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <initializer_list>
#include <limits>
#include <thread>
#include <utility>

#include "base/crypto.h"
#include "base/log.h"
#include "base/text.h"

namespace orvane::auth {

// Returned by both NewPairingCode and Claim when a limiter refuses the calling address. Nothing
// has been written and no code has been used up at that point.
const base::Error kErrRateLimited = base::Error::Sentinel("auth: rate limited");
// Covers a code that is empty after normalizing, unknown, expired or already claimed, so a caller
// cannot tell these cases apart from the error.
const base::Error kErrInvalidCode = base::Error::Sentinel("auth: invalid or expired pairing code");

namespace {

namespace sql = base::sqlite;

// The end is inclusive, since expiry is tested with After: a code made at 12:00:00 can still be
// claimed at exactly 12:05:00.
constexpr auto kCodeTTL = std::chrono::seconds(300);
// Counted after expired codes are dropped, so only codes that can still be claimed fill the 64
// places.
constexpr std::size_t kMaxPendingCodes = 64;
// With at most 63 codes pending out of 2^40 possible ones, even a single repeated draw is very
// unlikely; the bound only keeps the loop finite.
constexpr int kCodeDraws = 8;
// Compared with > before a new key is inserted, so a limiter's map holds at most 4096 keys: 4095
// left after eviction plus the new one.
constexpr std::size_t kMaxLimiterKeys = 4095;
// The claims each address may make per minute once every address together
// has spent the shared budget of that minute.
constexpr int64_t kStrainedClaimsPerKey = 2;
// Crockford's base-32 alphabet: no I, L, O or U, so a code read aloud or
// copied by hand has fewer look-alike characters.
constexpr std::string_view kCodeAlphabet = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";

const base::Error kErrTooManyCodes =
    base::Error::Sentinel("auth: too many pending pairing codes; try again shortly");
const base::Error kErrNoFreeCode = base::Error::Sentinel("auth: could not allocate a pairing code");

// IF NOT EXISTS leaves an existing table as it is, whatever its columns, so a column added here
// also needs an addColumnIfMissing call in migrate. The times are stored as text in the form
// formatAuthTime writes, and the queries rely on how that text sorts.
constexpr std::string_view kSchema = R"sql(
CREATE TABLE IF NOT EXISTS auth_devices (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  kind TEXT NOT NULL DEFAULT '',
  created_at TIMESTAMP NOT NULL,
  last_seen TIMESTAMP NOT NULL
);
CREATE TABLE IF NOT EXISTS auth_sessions (
  id TEXT PRIMARY KEY,
  device_id TEXT NOT NULL REFERENCES auth_devices(id) ON DELETE CASCADE,
  token_hash TEXT NOT NULL UNIQUE,
  user_id TEXT NOT NULL DEFAULT 'owner',
  scope TEXT NOT NULL DEFAULT 'read playback',
  created_at TIMESTAMP NOT NULL,
  last_seen TIMESTAMP NOT NULL,
  expires_at TIMESTAMP
);
CREATE INDEX IF NOT EXISTS idx_auth_sessions_token ON auth_sessions(token_hash);
CREATE INDEX IF NOT EXISTS idx_auth_sessions_device ON auth_sessions(device_id);
)sql";

// 32 random bytes as 64 lower-case hexadecimal characters.
std::string randomToken() {
  std::string bytes = base::RandomBytes(32);
  return base::HexLower(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

// 5 random bytes (40 bits) in base 32: exactly 8 characters.
std::string randomCode() {
  std::string bytes = base::RandomBytes(5);
  uint64_t bits = 0;
  for (unsigned char b : bytes) bits = (bits << 8) | b;
  std::string code(8, '0');
  // Fills from the right, five bits at a time, so the leading zeros set above survive for small
  // values. For the value 42 the last character is index 42 & 31 = 10, "A", and the one before it
  // is index 1, giving "0000001A".
  for (int i = 7; i >= 0; --i) {
    code[i] = kCodeAlphabet[bits & 31];
    bits >>= 5;
  }
  return code;
}

// ASCII letters upper-cased, digits kept, everything else dropped. No
// look-alike mapping: an O typed for a 0 is a different code.
std::string normalizeCode(std::string_view code) {
  // Lets a code be typed in groups or in lower case: "k7m2-9qxz" becomes "K7M29QXZ", the form in
  // which pending codes are keyed. Input with no ASCII letter or digit gives an empty string,
  // which Claim refuses.
  std::string out;
  for (char c : code) {
    if (c >= 'a' && c <= 'z') {
      out.push_back(static_cast<char>(c - 'a' + 'A'));
    } else if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
      out.push_back(c);
    }
  }
  return out;
}

// Reads exactly n decimal digits at text[pos...].
bool readDigits(std::string_view text, std::size_t pos, std::size_t n, int64_t& out) {
  // On failure out may be untouched or hold a partial number, so callers must use it only after a
  // true result.
  if (pos + n > text.size()) return false;
  out = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    out = out * 10 + (text[i] - '0');
  }
  return true;
}

// Makes migrate repeatable: SQLite has no "if not exists" for ADD COLUMN and fails on a duplicate,
// so the table is asked first. The definition of a NOT NULL column must carry a non-null default,
// or SQLite refuses to add it.
base::Error addColumnIfMissing(sql::Executor& db, std::string_view table, std::string_view column,
                               std::string_view definition) {
  // The table and column names are this file's constants, never input.
  bool found = false;
  auto err = db.Query(base::Context::Background(), "PRAGMA table_info(" + std::string(table) + ")",
                      {}, [&](const sql::Row& row) {
                        // Column 1 of a table_info row is the column's name; column 0 is its
                        // position.
                        if (row.TextView(1) == column) found = true;
                        return base::Error();
                      });
  if (err) return err;
  if (found) return {};
  auto added =
      db.Exec(base::Context::Background(), "ALTER TABLE " + std::string(table) + " ADD COLUMN " +
                                               std::string(column) + " " + std::string(definition));
  return added ? base::Error() : added.error();
}

void touchRows(sql::Executor& db, const std::string& sessionId, const std::string& deviceId,
               base::Time at) {
  // A missed last-seen time is harmless; the next verification writes it.
  const std::string when = formatAuthTime(at);
  (void)db.Exec(base::Context::Background(), "UPDATE auth_sessions SET last_seen=? WHERE id=?",
                {when, sessionId});
  (void)db.Exec(base::Context::Background(), "UPDATE auth_devices SET last_seen=? WHERE id=?",
                {when, deviceId});
}

}  // namespace

// The digest has no salt, so equal tokens give equal digests and a session can be found by a plain
// equality lookup on token_hash. Claim and RotateSession store only this digest, so a lost token
// cannot be read back from the table. Changing the function would orphan every stored session.
std::string hashToken(std::string_view token) { return base::HexLower(base::Sha256(token)); }

// For four-digit years the text sorts in time order, which Verify's expiry test and ListDevices'
// ordering depend on. Trimmed fractions keep that order because a space sorts before "." and
// before the digits: "05 +0000" < "05.12 +0000" < "05.123 +0000".
std::string formatAuthTime(base::Time t) {
  const base::Time utc = t.UTC();
  const auto c = utc.ToCivil();
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04lld-%02d-%02d %02d:%02d:%02d", static_cast<long long>(c.year),
                c.month, c.day, c.hour, c.minute, c.second);
  std::string out = buf;
  // A whole second gets no fraction at all. Otherwise trailing zeros go, so 120000000 ns is
  // written as ".12"; the trimming loop stops at a digit because the value is not zero.
  if (int32_t ns = utc.Nanosecond(); ns != 0) {
    char frac[16];
    std::snprintf(frac, sizeof frac, ".%09d", ns);
    std::string f = frac;
    while (f.back() == '0') f.pop_back();
    out += f;
  }
  out += " +0000 UTC";
  return out;
}

// The inverse of formatAuthTime, and as strict: any other layout, zone or trailing text gives a
// default-constructed Time rather than an error.
base::Time parseAuthTime(std::string_view text) {
  // "2006-01-02 15:04:05[.fraction] +0000 UTC"
  int64_t year, month, day, hour, minute, second;
  // The order matters: the length test comes before the separators are indexed, and the numbers
  // are read only once every readDigits call has succeeded.
  if (!readDigits(text, 0, 4, year) || text.size() < 19 || text[4] != '-' ||
      !readDigits(text, 5, 2, month) || text[7] != '-' || !readDigits(text, 8, 2, day) ||
      text[10] != ' ' || !readDigits(text, 11, 2, hour) || text[13] != ':' ||
      !readDigits(text, 14, 2, minute) || text[16] != ':' || !readDigits(text, 17, 2, second)) {
    return {};
  }
  std::size_t pos = 19;
  int64_t nsec = 0;
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    std::size_t digits = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      if (++digits > 9) return {};
      nsec = nsec * 10 + (text[pos] - '0');
      ++pos;
    }
    if (digits == 0) return {};
    // Scales the fraction to nanoseconds: ".25" is read as 25 with two digits, then multiplied by
    // ten seven times to 250000000. The nine-digit limit above keeps the result within int32_t.
    for (std::size_t i = digits; i < 9; ++i) nsec *= 10;
  }
  if (text.substr(pos) != " +0000 UTC") return {};
  if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 59) {
    return {};
  }
  return base::Time::FromCivil(
      {year, static_cast<int>(month), static_cast<int>(day), static_cast<int>(hour),
       static_cast<int>(minute), static_cast<int>(second)},
      static_cast<int32_t>(nsec));
}

// --- rate limiter ---

std::string addressKey(std::string_view ip) {
  // Turns a client address into the key its requests are counted under. Text that does not parse
  // as IPv6, plain IPv4 included, is returned unchanged and so forms its own key.
  std::string text(ip.substr(0, ip.find('%')));  // a zone names no other network
  if (text.size() > 2 && text.front() == '[' && text.back() == ']') {
    text = text.substr(1, text.size() - 2);
  }
  in6_addr a6{};
  if (text.find(':') == std::string::npos || ::inet_pton(AF_INET6, text.c_str(), &a6) != 1) {
    return std::string(ip);
  }
  char buf[INET6_ADDRSTRLEN];
  // An IPv4 client seen through an IPv6 socket appears as ::ffff:a.b.c.d; reducing it to a.b.c.d
  // makes both forms share one counter.
  if (IN6_IS_ADDR_V4MAPPED(&a6)) {
    return ::inet_ntop(AF_INET, &a6.s6_addr[12], buf, sizeof buf) ? std::string(buf)
                                                                    : std::string(ip);
  }
  // Clears the lower 64 bits, so a host that changes its address within one /64 network stays on
  // the same counter.
  std::fill(a6.s6_addr + 8, a6.s6_addr + 16, 0);
  if (::inet_ntop(AF_INET6, &a6, buf, sizeof buf) == nullptr) return std::string(ip);
  return std::string(buf) + "/64";
}

RateLimiter::RateLimiter(int64_t limit, base::Duration window) : limit_(limit), window_(window) {}

bool RateLimiter::allow(std::string_view key, base::Time now) { return allow(key, now, limit_); }

// A window starts at a key's first counted request, not on a clock boundary. With a limit of 2,
// requests at 0 s and 10 s pass and further ones are refused until a full window after 0 s.
// Refusals are not counted and do not prolong the window.
bool RateLimiter::allow(std::string_view key, base::Time now, int64_t limit) {
  // The per-call limit can only tighten the limiter's own, so a caller may pass the largest
  // int64_t to mean "no extra restriction".
  limit = std::min(limit, limit_);
  // Callers without a key share one counter instead of going unlimited.
  if (key.empty()) key = "?";
  std::lock_guard lock(mu_);
  auto it = counters_.find(key);
  // Only a new key can grow the map, so only a new key pays for the sweep. Finished windows go
  // first, since dropping them loses nothing: their keys would start afresh anyway.
  if (it == counters_.end() && counters_.size() > kMaxLimiterKeys) {
    std::erase_if(counters_, [&](const auto& item) { return now.Sub(item.second.start) >= window_; });
    while (counters_.size() > kMaxLimiterKeys) {
      // Every window is still running: the one that started first goes,
      // and its key starts afresh when it comes back.
      auto oldest = std::min_element(counters_.begin(), counters_.end(), [](const auto& a,
                                                                             const auto& b) {
        return a.second.start.Before(b.second.start);
      });
      counters_.erase(oldest);
    }
  }
  if (it == counters_.end()) {
    // A limit below one refuses before a window is stored, so such calls add no entry.
    if (limit < 1) return false;
    counters_.emplace(std::string(key), Window{now, 1});
    return true;
  }
  if (now.Sub(it->second.start) >= window_) {
    if (limit < 1) return false;
    it->second = Window{now, 1};
    return true;
  }
  if (it->second.count >= limit) return false;
  ++it->second.count;
  return true;
}

// --- last-seen writer ---

// Writes the last-seen times of verified sessions off the request thread,
// at most once per interval and session. Touch is safe from any thread; one
// task of its own does the writes. mu guards everything below it.
struct Auth::LastSeenWriter {
  struct Item {
    std::string sessionId;
    std::string deviceId;
    base::Time at;
  };

  // The thread starts in the body, once every member is constructed, because run uses the mutex,
  // the condition variable and the queue at once. The pool is borrowed and must outlive this
  // object, whose destructor may still write to it.
  LastSeenWriter(sql::Pool* db, base::Duration interval) : db_(db), interval_(interval) {
    thread_ = std::thread([this] { run(); });
  }

  // Writes what is queued, then stops the task.
  ~LastSeenWriter() {
    {
      // Setting the flag under the lock keeps the wake-up from being lost between the task's test
      // of its condition and its going to sleep.
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_one();
    thread_.join();
  }

  // Queues a write when the session's last-seen time (the stored one or the
  // last one queued) is at least one interval old.
  void Touch(const std::string& sessionId, const std::string& deviceId, base::Time stored,
             base::Time now) {
    std::lock_guard lock(mu_);
    auto it = written_.find(sessionId);
    base::Time last = stored;
    // The stored time can lag behind a write that is still queued. With a 60 s interval, a stored
    // 12:00:00 and a write queued at 12:01:00, a check at 12:01:05 may still read 12:00:00; the
    // map's 12:01:00 stops a second write.
    if (it != written_.end() && it->second.After(last)) last = it->second;
    if (now.Sub(last) < interval_) return;
    written_[sessionId] = now;
    queue_.push_back({sessionId, deviceId, now});
    cv_.notify_one();
  }

 private:
  void run() {
    std::unique_lock lock(mu_);
    while (true) {
      cv_.wait(lock, [this] { return stop_ || !queue_.empty(); });
      // Stopping alone does not end the loop: a queue that still has items gets one more pass.
      // Beyond this line the queue is therefore not empty, which batch.back() below relies on.
      if (queue_.empty() && stop_) return;
      std::vector<Item> batch;
      // Taking the whole queue lets the database writes run without the lock, so Touch does not
      // hold up a verification while they are in progress.
      batch.swap(queue_);
      lock.unlock();
      for (const auto& item : batch) touchRows(*db_, item.sessionId, item.deviceId, item.at);
      lock.lock();
      // An entry older than the interval says nothing the stored time does
      // not; dropping it keeps the map to the sessions in use.
      const base::Time latest = batch.back().at;
      for (auto i = written_.begin(); i != written_.end();) {
        if (latest.Sub(i->second) >= interval_) {
          i = written_.erase(i);
        } else {
          ++i;
        }
      }
    }
  }

  sql::Pool* const db_;
  const base::Duration interval_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, base::Time, std::less<>> written_;  // guarded by mu_
  std::vector<Item> queue_;                                 // guarded by mu_
  bool stop_ = false;                                       // guarded by mu_
  std::thread thread_;
};

// --- the service ---

Auth::Auth(sql::Pool* db, sql::Pool* readDB, AuthOptions opts)
    : db_(db), readDB_(readDB != nullptr ? readDB : db), opts_(std::move(opts)) {}

// Ends the writer first, while the other members still exist. This blocks until the queued times
// are written, so the database pool must still be alive here.
Auth::~Auth() { lastSeen_.reset(); }

// The schema is brought up to date before the writer thread exists or a caller gets the object.
// With an interval of zero or less no writer is made, and Verify writes the last-seen times
// itself.
base::Result<std::unique_ptr<Auth>> Auth::New(sql::Pool* db, sql::Pool* readDB, AuthOptions opts) {
  if (db == nullptr) return base::Error::New("auth: nil db");
  std::unique_ptr<Auth> a(new Auth(db, readDB, std::move(opts)));
  if (auto err = a->migrate()) return base::wrapf(err, "auth migrate: {}", err.message());
  if (a->opts_.lastSeenInterval > base::Duration::zero()) {
    a->lastSeen_ = std::make_unique<LastSeenWriter>(db, a->opts_.lastSeenInterval);
  }
  return a;
}

base::Error Auth::migrate() {
  const auto ctx = base::Context::Background();
  {
    // The inner block gives up this connection before the following steps ask the pool for theirs.
    auto conn = db_->Acquire(ctx);
    if (!conn) return conn.error();
    if (auto err = conn->conn().ExecScript(ctx, kSchema)) return err;
  }
  if (auto err = addColumnIfMissing(*db_, "auth_sessions", "scope",
                                    "TEXT NOT NULL DEFAULT 'read playback'")) {
    return err;
  }
  if (auto err =
          addColumnIfMissing(*db_, "auth_sessions", "user_id", "TEXT NOT NULL DEFAULT 'owner'")) {
    return err;
  }
  if (auto err = addColumnIfMissing(*db_, "auth_sessions", "expires_at", "TIMESTAMP")) return err;

  auto tx = db_->Begin(ctx, true);
  if (!tx) return tx.error();
  // Sessions without an expiry get a full lifetime counted from this migration. Left NULL they
  // would be refused, because NULL > ? is not true in Verify's query.
  const std::string expires = formatAuthTime(now().Add(kSessionTTL));
  for (const auto& [stmt, args] : std::initializer_list<std::pair<std::string_view, sql::Args>>{
           {"UPDATE auth_sessions SET scope='read playback' WHERE scope IS NULL OR TRIM(scope)=''",
            {}},
           {"UPDATE auth_sessions SET user_id='owner' WHERE user_id IS NULL OR TRIM(user_id)=''",
            {}},
           {"UPDATE auth_sessions SET expires_at=? WHERE expires_at IS NULL", {expires}},
       }) {
    if (auto res = tx->Exec(ctx, stmt, args); !res) return res.error();
  }
  return tx->Commit();
}

base::Time Auth::now() const { return opts_.now ? opts_.now().UTC() : base::Time::Now(); }

void Auth::setTrustedProxies(std::set<std::string> proxies) {
  std::lock_guard lock(mu_);
  proxies_ = std::move(proxies);
}

// Returns a copy, so the caller can go through the set without the lock while another thread
// replaces it.
std::set<std::string> Auth::trustedProxySet() const {
  std::lock_guard lock(mu_);
  return proxies_;
}

namespace {

// Drops the codes whose time is over. The caller holds the service lock.
template <typename Map>
void gcCodesLocked(Map& pending, base::Time now) {
  // erase returns the next valid iterator, so only the branch that keeps an entry advances by
  // itself.
  for (auto it = pending.begin(); it != pending.end();) {
    if (now.After(it->second.expires)) {
      it = pending.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace

// The limiter is asked before the service lock is taken, so a request also counts against its
// address when it later fails because too many codes are pending. The label is kept with the code
// and names the device if the claim gives no name.
base::Result<PairingCode> Auth::NewPairingCode(std::string_view key, std::string_view label) {
  const base::Time t = now();
  if (!mint_.allow(addressKey(key), t)) return kErrRateLimited;
  std::lock_guard lock(mu_);
  gcCodesLocked(pending_, t);
  if (pending_.size() >= kMaxPendingCodes) return kErrTooManyCodes;
  for (int i = 0; i < kCodeDraws; ++i) {
    std::string code = randomCode();
    // Without this test emplace would leave the earlier entry in place and two callers would be
    // handed the same code.
    if (pending_.contains(code)) continue;
    const base::Time expires = t.Add(kCodeTTL);
    pending_.emplace(code, PendingCode{expires, std::string(label)});
    return PairingCode{std::move(code), expires};
  }
  return kErrNoFreeCode;
}

base::Result<ClaimResult> Auth::Claim(const base::Context& ctx, std::string_view key,
                                      std::string_view code, std::string_view deviceName,
                                      std::string_view deviceKind) {
  base::Time t = now();
  // The shared budget always counts the attempt; once it is spent, each
  // address is held to a few claims for the rest of the minute.
  const bool strained = !claimAll_.allow("all", t);
  // Wrong codes count too, since this runs before the code is looked at. In strained mode an
  // address with one claim in its current window gets a second, and the third is refused; an
  // address already at two or more is refused at once.
  if (!claim_.allow(addressKey(key), t, strained ? kStrainedClaimsPerKey : std::numeric_limits<int64_t>::max())) {
    return kErrRateLimited;
  }
  const std::string normalized = normalizeCode(code);
  if (normalized.empty()) return kErrInvalidCode;

  PendingCode pending;
  {
    // Removing the code before anything is written is what makes two
    // claims of one code unable to both succeed.
    std::lock_guard lock(mu_);
    gcCodesLocked(pending_, t);
    auto it = pending_.find(normalized);
    if (it == pending_.end()) return kErrInvalidCode;
    pending = std::move(it->second);
    // From here on the code is used up, even if the database work below fails; the device then
    // needs a new code.
    pending_.erase(it);
  }
  if (t.After(pending.expires)) return kErrInvalidCode;

  std::string name(deviceName);
  // The name falls back from the one the device gave to the label of the code, then to "device".
  if (name.empty()) name = pending.label;
  if (name.empty()) name = "device";

  const std::string token = randomToken();
  Device device{.id = base::NewID(), .name = name, .kind = std::string(deviceKind)};
  const std::string sessionId = base::NewID();
  // The clock is read again so that the session's times and its expiry count from its creation,
  // not from before the waits for the locks.
  t = now();
  device.createdAt = t;
  device.lastSeen = t;
  const std::string at = formatAuthTime(t);

  // One transaction keeps a device from being stored without its session. The device goes in first
  // because the session row refers to it.
  auto tx = db_->Begin(ctx, true);
  if (!tx) return tx.error();
  if (auto res = tx->Exec(ctx,
                          "INSERT INTO auth_devices(id,name,kind,created_at,last_seen) "
                          "VALUES(?,?,?,?,?)",
                          {device.id, device.name, device.kind, at, at});
      !res) {
    return res.error();
  }
  if (auto res = tx->Exec(ctx,
                          "INSERT INTO auth_sessions(id,device_id,token_hash,user_id,scope,"
                          "created_at,last_seen,expires_at) VALUES(?,?,?,?,?,?,?,?)",
                          {sessionId, device.id, hashToken(token), kPairingUser, kDefaultScope, at,
                           at, formatAuthTime(t.Add(kSessionTTL))});
      !res) {
    return res.error();
  }
  if (auto err = tx->Commit()) return err;
  // The only time this token is handed out in plain form, and only after the commit has succeeded.
  return ClaimResult{token, std::move(device)};
}

// An empty optional means the token is empty, unknown or expired; an error means the lookup itself
// failed. Callers need to keep the two apart.
base::Result<std::optional<Session>> Auth::Verify(const base::Context& ctx,
                                                  std::string_view token) {
  if (token.empty()) return std::optional<Session>();
  const base::Time t = now();
  Session s;
  // The expiry is compared as text, so both sides must come from formatAuthTime. The inner join
  // also means that a session whose device row is gone is not found.
  auto err = readDB_->QueryRow(
      ctx,
      "SELECT s.id, s.user_id, s.device_id, d.name, s.scope, s.created_at, s.last_seen, "
      "s.expires_at FROM auth_sessions s JOIN auth_devices d ON d.id = s.device_id "
      "WHERE s.token_hash = ? AND s.expires_at > ?",
      {hashToken(token), formatAuthTime(t)}, [&](const sql::Row& row) {
        s.id = row.Text(0);
        s.userId = row.Text(1);
        s.deviceId = row.Text(2);
        s.deviceName = row.Text(3);
        s.scope = row.Text(4);
        s.createdAt = parseAuthTime(row.TextView(5));
        s.lastSeen = parseAuthTime(row.TextView(6));
        s.expiresAt = parseAuthTime(row.TextView(7));
        return base::Error();
      });
  // This must come before the general error test, or an unknown token would be reported as a
  // database failure.
  if (err.Is(sql::kErrNoRows)) return std::optional<Session>();
  if (err) return err;
  if (base::TrimSpace(s.scope).empty()) s.scope = kDefaultScope;
  if (lastSeen_) {
    lastSeen_->Touch(s.id, s.deviceId, s.lastSeen, t);
  } else {
    // Goes through the main pool, not the read pool, which may be a separate one used here for
    // queries only.
    touchRows(*db_, s.id, s.deviceId, t);
  }
  // The caller sees the time of this verification, although the stored row may lag by about one
  // interval when the writer is in use.
  s.lastSeen = t;
  return std::optional<Session>(std::move(s));
}

// Replacing the digest in place makes the former token stop matching as soon as the update takes
// effect, while the session keeps its id, device and scope. The expiry restarts at a full
// lifetime.
base::Result<Rotation> Auth::RotateSession(const base::Context& ctx, std::string_view sessionId) {
  const std::string token = randomToken();
  const base::Time expires = now().Add(kSessionTTL);
  auto res = db_->Exec(ctx, "UPDATE auth_sessions SET token_hash=?, expires_at=? WHERE id=?",
                       {hashToken(token), formatAuthTime(expires), sessionId});
  if (!res) return res.error();
  // No row changed means no session has this id; the new token is then dropped and not returned.
  if (res->rowsAffected != 1) return sql::kErrNoRows;
  return Rotation{token, expires};
}

// True only if a session was removed. The device row stays, so the device still appears in
// ListDevices until DeleteDevice is called.
base::Result<bool> Auth::RevokeToken(const base::Context& ctx, std::string_view token) {
  if (token.empty()) return false;
  auto res = db_->Exec(ctx, "DELETE FROM auth_sessions WHERE token_hash=?", {hashToken(token)});
  if (!res) return res.error();
  return res->rowsAffected > 0;
}

// For callers that do not care whether the token existed: revoking an unknown or empty token
// counts as success.
base::Error Auth::Revoke(const base::Context& ctx, std::string_view token) {
  auto res = RevokeToken(ctx, token);
  return res ? base::Error() : res.error();
}

// Most recently seen first, with the id as a tie-break so that equal times list in a stable order.
// A failure partway returns the error and not the rows read so far.
base::Result<std::vector<Device>> Auth::ListDevices(const base::Context& ctx) {
  std::vector<Device> out;
  auto err = readDB_->Query(ctx,
                            "SELECT id, name, kind, created_at, last_seen FROM auth_devices "
                            "ORDER BY last_seen DESC, id",
                            {}, [&](const sql::Row& row) {
                              out.push_back(Device{.id = row.Text(0),
                                                   .name = row.Text(1),
                                                   .kind = row.Text(2),
                                                   .createdAt = parseAuthTime(row.TextView(3)),
                                                   .lastSeen = parseAuthTime(row.TextView(4))});
                              return base::Error();
                            });
  if (err) return err;
  return out;
}

base::Result<bool> Auth::DeleteDevice(const base::Context& ctx, std::string_view deviceId) {
  // The sessions go explicitly as well as through the cascade, so a
  // connection opened without foreign keys cannot leave them behind.
  auto tx = db_->Begin(ctx, true);
  if (!tx) return tx.error();
  if (auto res = tx->Exec(ctx, "DELETE FROM auth_sessions WHERE device_id=?", {deviceId}); !res) {
    return res.error();
  }
  auto res = tx->Exec(ctx, "DELETE FROM auth_devices WHERE id=?", {deviceId});
  if (!res) return res.error();
  if (auto err = tx->Commit()) return err;
  // Reports on the device row alone: an unknown id commits without deleting a device and gives
  // false, not an error.
  return res->rowsAffected > 0;
}

}  // namespace orvane::auth
