// The profile routes and the PIN attempt limit.
#include "server/routes/routes_profiles.h"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/json.h"
#include "base/log.h"
#include "base/text.h"
#include "core/household.h"
#include "graph/household/household.h"
#include "graph/store.h"
#include "server/access/auth_middleware.h"
#include "server/http/reply.h"
#include "server/http/session_context.h"

namespace orvane::server::routes {

using access::cookieValue;
using access::isLegacyPinVerifier;
using access::isSecureRequest;
using access::kProfileCookie;
using access::pinHash;
using access::pinMatches;
using http::ClientIPFrom;
using http::OpenSlots;
using http::remoteAddrHost;
using http::Request;
using http::ResponseWriter;

namespace {

constexpr std::size_t kMaxProfileBody = 4096;
constexpr std::size_t kMaxPinAttemptKeys = 4096;
// How long a PIN request waits for a derivation slot before it gives up.
constexpr auto kDerivationWait = std::chrono::seconds(30);
constexpr std::string_view kAccessDenied = "access denied";
constexpr std::string_view kIncorrectPin = "incorrect PIN";
constexpr std::string_view kNoCatalogue = "profiles: no catalogue";
constexpr std::string_view kProfileNotFound = "profile not found";
constexpr std::string_view kTooManyPinAttempts = "too many PIN attempts, try again later";
constexpr std::string_view kUserNotFound = "user not found";

std::string trimmed(std::string_view s) { return std::string(base::TrimSpace(s)); }

// The JSON object at the start of at most 4096 body bytes, as a stream
// decoder reads it: what follows the value is not read. null reads as the
// empty object.
base::Result<base::JsonObject> decodeBody(Request& r) {
  auto parsed = base::ParseJsonPrefix(r.Body(kMaxProfileBody));
  if (!parsed) return parsed.error();
  if (parsed->is_null()) return base::JsonObject();
  if (!parsed->is_object()) return base::Error::New("json: request body is not an object");
  return std::move(parsed->get_object());
}

std::string profileCookie(const Request& r, std::string_view id) {
  std::string c = std::string(kProfileCookie) + "=" + std::string(id) + "; Path=/; HttpOnly";
  if (isSecureRequest(r)) c += "; Secure";
  return c + "; SameSite=Lax";
}

std::string clearingProfileCookie() { return std::string(kProfileCookie) + "=; Path=/; Max-Age=0"; }

// The client's address as the middleware found it, else the peer's host.
std::string clientAddress(const Request& r) {
  std::string ip = ClientIPFrom(r.ctx);
  return ip.empty() ? remoteAddrHost(r.remoteAddr) : ip;
}

// Whole seconds, rounded up, at least one: a client that waits exactly
// that long is admitted.
std::string retryAfterSeconds(base::Duration wait) {
  auto secs = std::chrono::ceil<std::chrono::seconds>(wait).count();
  return std::to_string(std::max<int64_t>(secs, 1));
}

}  // namespace

// --- the PIN attempt limit ---

std::optional<base::Duration> PinAttemptLimiter::admit(std::string_view key, base::Time now) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = entries_.find(key);
  if (it == entries_.end()) {
    if (entries_.size() >= kMaxPinAttemptKeys) sweep(now);
    it = entries_.emplace(std::string(key), Entry{}).first;
  } else if (now.Sub(it->second.lastSeen) >= kForgetAfter && !now.Before(it->second.blockedUntil)) {
    it->second = Entry{};
  }
  Entry& e = it->second;
  e.lastSeen = now;
  if (now.Before(e.blockedUntil)) return e.blockedUntil.Sub(now);
  if (e.blocks == 0) {
    if (e.attempts == 0 || now.Sub(e.windowStart) >= kWindow) {
      e.windowStart = now;
      e.attempts = 0;
    }
    if (e.attempts >= kAttemptsPerWindow) {
      e.blocks = 1;
      e.blockedUntil = e.windowStart.Add(kWindow);
      return e.blockedUntil.Sub(now);
    }
  }
  e.attempts++;
  return std::nullopt;
}

void PinAttemptLimiter::failed(std::string_view key, base::Time now) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = entries_.find(key);
  if (it == entries_.end()) return;
  Entry& e = it->second;
  e.lastSeen = now;
  if (e.blocks == 0) return;  // still within the free attempts
  // Each failure after a block doubles it: 2, 4, 8... minutes.
  base::Duration block = kWindow;
  for (int i = 0; i < e.blocks && block < kMaxBlock; i++) block *= 2;
  e.blockedUntil = now.Add(std::min(block, kMaxBlock));
  e.blocks++;
}

void PinAttemptLimiter::succeeded(std::string_view key) {
  std::lock_guard<std::mutex> lock(mu_);
  if (auto it = entries_.find(key); it != entries_.end()) entries_.erase(it);
}

void PinAttemptLimiter::sweep(base::Time now) {
  // Keys that are neither blocked nor escalated, whose window has ended,
  // and keys quiet for a day, lose nothing by being forgotten.
  std::erase_if(entries_, [&](const auto& item) {
    const Entry& e = item.second;
    if (now.Before(e.blockedUntil)) return false;
    return now.Sub(e.lastSeen) >= kForgetAfter ||
           (e.blocks == 0 && now.Sub(e.windowStart) >= kWindow);
  });
}

// --- the per-profile PIN lock ---

std::optional<base::Duration> ProfilePinLockout::admit(std::string_view profileId,
                                                       base::Time now) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = entries_.find(profileId);
  if (it == entries_.end()) {
    if (entries_.size() >= kMaxPinAttemptKeys) {
      std::erase_if(entries_, [&](const auto& item) {
        return !now.Before(item.second.lockedUntil) &&
               now.Sub(item.second.lastSeen) >= kForgetAfter;
      });
    }
    it = entries_.emplace(std::string(profileId), Entry{}).first;
  } else if (now.Sub(it->second.lastSeen) >= kForgetAfter && !now.Before(it->second.lockedUntil)) {
    it->second = Entry{};
  }
  Entry& e = it->second;
  e.lastSeen = now;
  if (now.Before(e.lockedUntil)) return e.lockedUntil.Sub(now);
  e.attempts++;
  if (e.attempts >= kFreeAttempts) {
    // This attempt goes ahead and locks the PIN behind it: 1, 2, 4 ...
    // minutes, at most an hour.
    base::Duration lockFor = kFirstLock;
    for (int i = 0; i < e.locks && lockFor < kMaxLock; i++) lockFor *= 2;
    e.lockedUntil = now.Add(std::min(lockFor, kMaxLock));
    e.locks++;
  }
  return std::nullopt;
}

void ProfilePinLockout::succeeded(std::string_view profileId) {
  std::lock_guard<std::mutex> lock(mu_);
  if (auto it = entries_.find(profileId); it != entries_.end()) entries_.erase(it);
}

// --- the routes ---

bool ProfileRoutes::withDerivationSlot(ResponseWriter& w, Request& r,
                                       const std::function<void()>& fn) {
  const auto taken =
      derivations_.TakeUntil(r.ctx, base::Context::Clock::now() + kDerivationWait);
  if (taken != OpenSlots::Take::kTaken) {
    w.header().Set("Retry-After", "1");
    writeErr(w, 503, "PIN checks are busy, try again shortly");
    return false;
  }
  if (inDerivation_) inDerivation_();
  fn();
  derivations_.Give();
  return true;
}

void ProfileRoutes::listProfiles(ResponseWriter& w, Request& r) {
  auto policy = access_.requirePolicy(w, r);
  if (!policy) return;
  if (store_ == nullptr) {
    writeErr(w, 500, kNoCatalogue);
    return;
  }
  auto all = store_->household().ListProfiles(r.ctx);
  if (!all) {
    writeErr(w, 500, all.error());
    return;
  }
  std::vector<core::Profile> visible;
  for (auto& p : *all) {
    if (policy->All || p.userId == policy->UserID) visible.push_back(std::move(p));
  }
  base::JsonWriter j;
  j.BeginObject();
  j.MemberArray("profiles", visible);
  j.Member("active", active_.activeProfileID(r));
  j.EndObject();
  writeJSONText(w, 200, j.str());
}

void ProfileRoutes::createProfile(ResponseWriter& w, Request& r) {
  auto policy = access_.requirePolicy(w, r);
  if (!policy) return;
  auto body = decodeBody(r);
  if (!body) {
    writeErr(w, 400, body.error());
    return;
  }
  std::string userId, name, pin;
  for (auto [key, target] : {std::pair<std::string_view, std::string*>{"userId", &userId},
                             {"name", &name},
                             {"pin", &pin}}) {
    if (auto err = base::ReadMember(*body, key, *target)) {
      writeErr(w, 400, err);
      return;
    }
  }
  name = trimmed(name);
  if (name.empty()) {
    writeErr(w, 400, "name is required");
    return;
  }
  userId = trimmed(userId);
  if (!policy->All) {
    // A member makes profiles for itself only.
    if (!userId.empty() && userId != policy->UserID) {
      writeErr(w, 403, kAccessDenied);
      return;
    }
    userId = policy->UserID;
  } else if (userId.empty()) {
    userId = std::string(core::kUserRoleOwner);
  }
  if (store_ == nullptr) {
    writeErr(w, 500, kNoCatalogue);
    return;
  }
  // Every refusal comes before the PIN's key derivation, so that refused
  // creations never hold a derivation slot that activations wait for.
  auto user = store_->household().GetUser(r.ctx, userId);
  if (!user) {
    writeErr(w, 500, user.error());
    return;
  }
  if (!user->has_value()) {
    writeErr(w, 404, kUserNotFound);
    return;
  }
  // The cap is looked at before the derivation and again, with the insert,
  // under createMu_, so that parallel creations cannot pass it together.
  auto refusedAtCap = [&] {
    auto all = store_->household().ListProfiles(r.ctx);
    if (!all) {
      writeErr(w, 500, all.error());
      return true;
    }
    const auto held = std::count_if(all->begin(), all->end(),
                                    [&](const core::Profile& p) { return p.userId == userId; });
    if (static_cast<std::size_t>(held) >= kMaxProfilesPerUser) {
      writeErr(w, 409, fmt::format("a user may have at most {} profiles", kMaxProfilesPerUser));
      return true;
    }
    return false;
  };
  if (refusedAtCap()) return;
  base::Result<std::string> verifier = std::string();
  if (!base::TrimSpace(pin).empty() &&
      !withDerivationSlot(w, r, [&] { verifier = pinHash(pin); })) {
    return;
  }
  if (!verifier) {
    writeErr(w, 500, verifier.error());
    return;
  }
  std::lock_guard<std::mutex> creating(createMu_);
  if (refusedAtCap()) return;
  auto created = store_->household().CreateProfileForUser(r.ctx, userId, name, *verifier);
  if (!created) {
    writeErr(w, 500, created.error());
    return;
  }
  writeJSON(w, 201, *created);
}

void ProfileRoutes::deleteProfile(ResponseWriter& w, Request& r) {
  const std::string id = r.PathValue("id");
  auto policy = access_.requirePolicy(w, r);
  if (!policy) return;
  if (store_ == nullptr) {
    writeErr(w, 500, kNoCatalogue);
    return;
  }
  auto existing = store_->household().GetProfile(r.ctx, id);
  if (!existing) {
    writeErr(w, 500, existing.error());
    return;
  }
  if (!policy->All) {
    // A member learns nothing of profiles that are not its own, missing
    // ones included.
    if (!existing->has_value() || (*existing)->userId != policy->UserID) {
      writeErr(w, 403, kAccessDenied);
      return;
    }
  } else if (!existing->has_value() && id != core::kDefaultProfileID) {
    writeErr(w, 404, kProfileNotFound);
    return;
  }
  if (auto err = store_->household().DeleteProfile(r.ctx, id)) {
    writeErr(w, 400, err);
    return;
  }
  if (auto cookie = cookieValue(r.headers, kProfileCookie); cookie && *cookie == id) {
    w.header().Add("Set-Cookie", clearingProfileCookie());
  }
  base::JsonWriter j;
  j.BeginObject();
  j.Member("deleted", id);
  j.EndObject();
  writeJSONText(w, 200, j.str());
}

void ProfileRoutes::activateProfile(ResponseWriter& w, Request& r) {
  const std::string id = r.PathValue("id");
  if (store_ == nullptr) {
    writeErr(w, 500, kNoCatalogue);
    return;
  }
  auto& household = store_->household();
  auto profile = household.GetProfile(r.ctx, id);
  if (!profile) {
    writeErr(w, 500, profile.error());
    return;
  }
  if (!profile->has_value()) {
    writeErr(w, 404, kProfileNotFound);
    return;
  }
  auto policy = access_.requirePolicy(w, r);
  if (!policy) return;
  if (!policy->All && (*profile)->userId != policy->UserID) {
    writeErr(w, 403, kAccessDenied);
    return;
  }

  if ((*profile)->hasPin) {
    const std::string attemptKey = id + "\n" + clientAddress(r);
    const base::Time now = now_();
    // The address's own limit first, so that one address spending its
    // attempts does not also spend the profile's.
    std::optional<base::Duration> wait = pinAttempts_.admit(attemptKey, now);
    if (!wait) wait = profileLockout_.admit(id, now);
    if (wait) {
      w.header().Set("Retry-After", retryAfterSeconds(*wait));
      writeErr(w, 429, kTooManyPinAttempts);
      return;
    }
    // A body that does not decode counts as an empty PIN.
    std::string pin;
    if (auto body = decodeBody(r)) (void)base::ReadMember(*body, "pin", pin);
    auto verifier = household.ProfilePinHash(r.ctx, id);
    if (!verifier) {
      writeErr(w, 500, verifier.error());
      return;
    }
    bool matched = false;
    std::optional<base::Result<std::string>> upgraded;
    if (!withDerivationSlot(w, r, [&] {
          matched = pinMatches(pin, *verifier);
          // The older unsalted digest falls to a dictionary in moments; the
          // right PIN in hand is the one chance to replace it.
          if (matched && isLegacyPinVerifier(*verifier)) upgraded = pinHash(pin);
        })) {
      return;
    }
    if (!matched) {
      pinAttempts_.failed(attemptKey, now);
      writeErr(w, 403, kIncorrectPin);
      return;
    }
    pinAttempts_.succeeded(attemptKey);
    profileLockout_.succeeded(id);
    if (upgraded) {
      // A failure keeps the old verifier working, so the activation still
      // stands.
      base::Error err =
          *upgraded ? household.SetProfilePinHash(r.ctx, id, **upgraded) : upgraded->error();
      if (err) base::Logf("profiles: keep the older PIN verifier of {}: {}", id, err.message());
    }
    active_.recordActivation(r, id);
  }

  w.header().Add("Set-Cookie", profileCookie(r, id));
  base::JsonWriter j;
  j.BeginObject();
  j.Member("activeProfile", id);
  j.EndObject();
  writeJSONText(w, 200, j.str());
}

}  // namespace orvane::server::routes
