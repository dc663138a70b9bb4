// The profile routes: clients list the listening profiles they may act as,
// create and delete them, and activate one, which sets the cookie
// qx_profile (and, for a profile with a PIN, remembers that this caller
// gave the PIN). A member sees and changes only its own profiles; the owner
// and the local console every profile.
//
// The routes carry no route gate: each handler asks the access policy
// itself (403 "access denied" for a refused caller). PIN activations are
// limited per profile and client address (PinAttemptLimiter) and per
// profile across every address (ProfilePinLockout), so a PIN of a few
// digits cannot be guessed over the network, from one address or many.
// PIN key derivations (tens of MiB each) run at most two at a time; other
// requests wait for a free slot. A user holds at most 12 profiles.
//
// Thread safety: every handler is safe from any thread at once.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/time.h"
#include "server/access/access_policy.h"
#include "server/access/active_profile.h"
#include "server/http/bounded_open.h"
#include "server/http/http.h"

namespace orvane::graph {
class Store;
}

namespace orvane::server::routes {

// The PIN attempts of each key (a profile and a client address): five in
// any fixed minute that begins with an attempt; the sixth is refused until
// that minute ends. After such a refusal every failed attempt blocks the
// key for twice as long as the block before (2, 4, 8 minutes...), at most
// an hour. A right PIN forgets the key; so do 24 quiet hours.
//
// Thread safety: safe from any thread; mu_ guards the entries.
class PinAttemptLimiter {
 public:
  static constexpr int kAttemptsPerWindow = 5;
  static constexpr base::Duration kWindow = std::chrono::minutes(1);
  static constexpr base::Duration kMaxBlock = std::chrono::hours(1);
  static constexpr base::Duration kForgetAfter = std::chrono::hours(24);

  // nullopt when the attempt may go ahead (it then counts); otherwise how
  // long the key stays blocked.
  std::optional<base::Duration> admit(std::string_view key, base::Time now);
  // The admitted attempt had a wrong PIN.
  void failed(std::string_view key, base::Time now);
  // The admitted attempt had the right PIN.
  void succeeded(std::string_view key);

 private:
  struct Entry {
    base::Time windowStart{};
    int attempts = 0;  // in the window starting at windowStart
    int blocks = 0;    // how often the key has been blocked
    base::Time blockedUntil{};
    base::Time lastSeen{};
  };
  // Drops entries nobody will miss; called with mu_ held.
  void sweep(base::Time now);

  std::mutex mu_;
  std::map<std::string, Entry, std::less<>> entries_;  // guarded by mu_
};

// The PIN attempts of one profile from every address together: the first
// ten since the last right PIN go ahead freely; after them the profile's
// PIN is locked, and each attempt it then admits locks it again for twice
// as long as before (1, 2, 4 ... minutes, at most an hour). The lock is
// taken when an attempt is admitted, so parallel attempts cannot slip
// through together. A right PIN forgets the profile; so do 24 quiet hours
// outside a lock.
//
// Thread safety: safe from any thread; mu_ guards the entries.
class ProfilePinLockout {
 public:
  static constexpr int kFreeAttempts = 10;
  static constexpr base::Duration kFirstLock = std::chrono::minutes(1);
  static constexpr base::Duration kMaxLock = std::chrono::hours(1);
  static constexpr base::Duration kForgetAfter = std::chrono::hours(24);

  // nullopt when the attempt may go ahead (it then counts); otherwise how
  // long the profile's PIN stays locked.
  std::optional<base::Duration> admit(std::string_view profileId, base::Time now);
  // The admitted attempt had the right PIN.
  void succeeded(std::string_view profileId);

 private:
  struct Entry {
    int attempts = 0;  // admitted since the last right PIN
    int locks = 0;     // locks taken since then
    base::Time lockedUntil{};
    base::Time lastSeen{};
  };

  std::mutex mu_;
  std::map<std::string, Entry, std::less<>> entries_;  // guarded by mu_
};

class ProfileRoutes {
 public:
  // Profiles one user may hold, "default" included for the owner.
  static constexpr std::size_t kMaxProfilesPerUser = 12;
  // PIN key derivations that may run at once.
  static constexpr int kPinDerivations = 2;

  // store may be null (every route then answers 500); access and active
  // are the Server's and must outlive this object.
  struct Services {
    graph::Store* store = nullptr;
    const access::AccessControl* access = nullptr;
    access::ActiveProfiles* active = nullptr;
  };
  explicit ProfileRoutes(Services s) : store_(s.store), access_(*s.access), active_(*s.active) {}
  ProfileRoutes(const ProfileRoutes&) = delete;
  ProfileRoutes& operator=(const ProfileRoutes&) = delete;

  // GET /api/profiles: {"profiles": [...], "active": id}; a member sees
  // only its own profiles.
  void listProfiles(http::ResponseWriter& w, http::Request& r);
  // POST /api/profiles {"userId", "name", "pin"}: 201 with the profile;
  // 400 for a body that does not decode or "name is required"; 403 when a
  // member names another user; 404 "user not found"; 409 "a user may have
  // at most 12 profiles"; 503 while the PIN derivations stay busy; 500 with
  // the store's message. The refusals come before the PIN's key derivation
  // (only a creation that a parallel one beats to the cap is refused after
  // it).
  void createProfile(http::ResponseWriter& w, http::Request& r);
  // DELETE /api/profiles/{id}: {"deleted": id}; 403 for a member and a
  // profile not its own or missing; 404 "profile not found" for any other
  // caller and a missing profile; 400 with the store's refusal; clears the
  // cookie when it named this profile.
  void deleteProfile(http::ResponseWriter& w, http::Request& r);
  // POST /api/profiles/{id}/activate {"pin"}: {"activeProfile": id} and the
  // cookie; 404 "profile not found", 403 "access denied", 403 "incorrect
  // PIN", 429 with Retry-After while the PIN attempts are blocked (for
  // this address or for the profile), 503 while the PIN derivations stay
  // busy. A right PIN against an older SHA-256 verifier replaces it with a
  // scrypt one.
  void activateProfile(http::ResponseWriter& w, http::Request& r);

  // Test seams, set before serving: the clock of the PIN attempt limits,
  // and a function run inside every derivation slot (to watch the bound).
  void setClockForTest(std::function<base::Time()> now) { now_ = std::move(now); }
  void setDerivationObserverForTest(std::function<void()> fn) { inDerivation_ = std::move(fn); }
  // How many requests wait for a derivation slot right now.
  int derivationsWaitingForTest() const { return derivations_.waitingForTest(); }

 private:
  // Runs fn in a derivation slot; false (503 answered) when none came free
  // in time or the request ended first.
  bool withDerivationSlot(http::ResponseWriter& w, http::Request& r,
                          const std::function<void()>& fn);

  graph::Store* const store_;
  const access::AccessControl& access_;
  access::ActiveProfiles& active_;
  std::function<base::Time()> now_ = [] { return base::Time::Now(); };
  std::function<void()> inDerivation_;
  PinAttemptLimiter pinAttempts_;
  ProfilePinLockout profileLockout_;
  http::OpenSlots derivations_{kPinDerivations};
  // Held across a creation's count and insert, so that parallel creations
  // cannot pass the profile cap together.
  std::mutex createMu_;
};

}  // namespace orvane::server::routes
