// The profile routes and the PIN attempt limit.
#include "server/routes_profiles.h"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/log.h"
#include "base/text.h"
#include "core/household.h"
#include "graph/household/household.h"
#include "graph/store.h"
#include "server/auth_middleware.h"
#include "server/reply.h"
#include "server/session_context.h"

namespace orvane::server {
namespace {

constexpr std::size_t kMaxProfileBody = 4096;
constexpr std::size_t kMaxPinAttemptKeys = 4096;
constexpr std::string_view kAccessDenied = "access denied";
constexpr std::string_view kIncorrectPin = "incorrect PIN";
constexpr std::string_view kNoCatalogue = "profiles: no catalogue";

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

// Without Max-Age or Expires this is a session cookie. Secure is added only when the request
// itself came in securely, since a browser generally drops a Secure cookie that arrives over plain
// HTTP.
std::string profileCookie(const Request& r, std::string_view id) {
  std::string c = std::string(kProfileCookie) + "=" + std::string(id) + "; Path=/; HttpOnly";
  if (isSecureRequest(r)) c += "; Secure";
  return c + "; SameSite=Lax";
}

// The path has to match the one profileCookie sets: a browser tells cookies apart by name, domain
// and path, so another path would leave the old cookie in place.
std::string clearingProfileCookie() { return std::string(kProfileCookie) + "=; Path=/; Max-Age=0"; }

// The client's address as the middleware found it, else the peer's host.
std::string clientAddress(const Request& r) {
  std::string ip = ClientIPFrom(r.ctx);
  return ip.empty() ? remoteAddrHost(r.remoteAddr) : ip;
}

// Whole seconds, rounded up, at least one: a client that waits exactly
// that long is admitted.
std::string retryAfterSeconds(base::Duration wait) {
  // A wait of 1500 ms gives 2 and one of 200 ms gives 1. Rounding down would invite the client
  // back while it is still blocked.
  auto secs = std::chrono::ceil<std::chrono::seconds>(wait).count();
  return std::to_string(std::max<int64_t>(secs, 1));
}

}  // namespace

// --- the PIN attempt limit ---

std::optional<base::Duration> PinAttemptLimiter::admit(std::string_view key, base::Time now) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = entries_.find(key);
  if (it == entries_.end()) {
    // Only a new key that meets a full map pays for the sweep; known keys skip it.
    if (entries_.size() >= kMaxPinAttemptKeys) sweep(now);
    it = entries_.emplace(std::string(key), Entry{}).first;
  } else if (now.Sub(it->second.lastSeen) >= kForgetAfter && !now.Before(it->second.blockedUntil)) {
    // A key quiet for kForgetAfter starts over with its free attempts, but not while a block is
    // still running.
    it->second = Entry{};
  }
  Entry& e = it->second;
  // Refused attempts count as activity too, so a client that keeps knocking during a block does
  // not age towards being forgotten.
  e.lastSeen = now;
  if (now.Before(e.blockedUntil)) return e.blockedUntil.Sub(now);
  if (e.blocks == 0) {
    // The window is fixed, not sliding: it opens with the first attempt and the count restarts
    // once kWindow has passed. This applies only until the first block; after that, failed() alone
    // decides when the key is blocked.
    if (e.attempts == 0 || now.Sub(e.windowStart) >= kWindow) {
      e.windowStart = now;
      e.attempts = 0;
    }
    if (e.attempts >= kAttemptsPerWindow) {
      // The first block lasts only for the rest of the window. If the window opened at 0 s and the
      // attempt over the limit comes at 10 s, the caller waits kWindow less 10 s.
      e.blocks = 1;
      e.blockedUntil = e.windowStart.Add(kWindow);
      return e.blockedUntil.Sub(now);
    }
  }
  // The attempt is counted on admission, before its outcome is known, so parallel requests cannot
  // all slip through on the same free attempt.
  e.attempts++;
  return std::nullopt;
}

void PinAttemptLimiter::failed(std::string_view key, base::Time now) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = entries_.find(key);
  // A concurrent success or a sweep may have removed the key since admit(); then there is nothing
  // left to escalate.
  if (it == entries_.end()) return;
  Entry& e = it->second;
  e.lastSeen = now;
  if (e.blocks == 0) return;  // still within the free attempts
  // Each failure after a block doubles it: 2, 4, 8... minutes.
  base::Duration block = kWindow;
  // With blocks at 1 the loop runs once and gives 2 windows, with blocks at 2 it gives 4. Stopping
  // at kMaxBlock keeps a long run of failures from overflowing the duration, and the min below
  // trims the last doubling if it overshoots.
  for (int i = 0; i < e.blocks && block < kMaxBlock; i++) block *= 2;
  e.blockedUntil = now.Add(std::min(block, kMaxBlock));
  e.blocks++;
}

void PinAttemptLimiter::succeeded(std::string_view key) {
  std::lock_guard<std::mutex> lock(mu_);
  // Dropping the whole entry clears the escalation as well, so the next wrong PIN is again one of
  // the free attempts.
  if (auto it = entries_.find(key); it != entries_.end()) entries_.erase(it);
}

// The caller must already hold mu_, as admit() does; locking it again here would deadlock.
void PinAttemptLimiter::sweep(base::Time now) {
  // Keys that are neither blocked nor escalated, whose window has ended,
  // and keys quiet for a day, lose nothing by being forgotten.
  std::erase_if(entries_, [&](const auto& item) {
    const Entry& e = item.second;
    // A running block is kept whatever the age of its key, otherwise filling the map would lift
    // it.
    if (now.Before(e.blockedUntil)) return false;
    return now.Sub(e.lastSeen) >= kForgetAfter ||
           (e.blocks == 0 && now.Sub(e.windowStart) >= kWindow);
  });
}

// --- the routes ---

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
    // Moving out of the element is fine because the full list is not read again after this loop.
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
  // Unlike the name, the PIN is hashed exactly as received, so blanks around it count as part of
  // it.
  auto verifier = pinHash(pin);
  if (!verifier) {
    writeErr(w, 500, verifier.error());
    return;
  }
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
  if (!policy->All) {
    auto existing = store_->household().GetProfile(r.ctx, id);
    if (!existing) {
      writeErr(w, 500, existing.error());
      return;
    }
    // A missing profile and somebody else's get the same answer, so a member cannot learn from it
    // which ids exist.
    if (!existing->has_value() || (*existing)->userId != policy->UserID) {
      writeErr(w, 403, kAccessDenied);
      return;
    }
  }
  if (auto err = store_->household().DeleteProfile(r.ctx, id)) {
    writeErr(w, 400, err);
    return;
  }
  // The cookie is cleared only if it names the deleted profile; a client using another profile
  // keeps its choice.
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
    writeErr(w, 404, "profile not found");
    return;
  }
  auto policy = access_.requirePolicy(w, r);
  if (!policy) return;
  if (!policy->All && (*profile)->userId != policy->UserID) {
    writeErr(w, 403, kAccessDenied);
    return;
  }

  if ((*profile)->hasPin) {
    // Attempts are counted per profile and client address, so failures from one address do not
    // lock the profile for the others.
    const std::string attemptKey = id + "\n" + clientAddress(r);
    // The same instant goes to admit() and failed(), so a block is measured from when the attempt
    // was admitted, not from the end of the PIN check.
    const base::Time now = now_();
    // This comes before the body is read and the PIN compared, so a blocked client costs neither.
    if (auto wait = pinAttempts_.admit(attemptKey, now)) {
      w.header().Set("Retry-After", retryAfterSeconds(*wait));
      writeErr(w, 429, "too many PIN attempts, try again later");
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
    if (!pinMatches(pin, *verifier)) {
      pinAttempts_.failed(attemptKey, now);
      writeErr(w, 403, kIncorrectPin);
      return;
    }
    // This must come after the match, as it wipes the failure history of this profile and address.
    pinAttempts_.succeeded(attemptKey);
    if (isLegacyPinVerifier(*verifier)) {
      // The older unsalted digest falls to a dictionary in moments; the
      // right PIN in hand is the one chance to replace it. A failure keeps
      // the old verifier working, so the activation still stands.
      auto upgraded = pinHash(pin);
      base::Error err =
          upgraded ? household.SetProfilePinHash(r.ctx, id, *upgraded) : upgraded.error();
      if (err) base::Logf("profiles: keep the older PIN verifier of {}: {}", id, err.message());
    }
    // Only a profile with a PIN is recorded, and only after the PIN matched; one without a PIN
    // just gets the cookie below.
    active_.recordActivation(r, id);
  }

  w.header().Add("Set-Cookie", profileCookie(r, id));
  base::JsonWriter j;
  j.BeginObject();
  j.Member("activeProfile", id);
  j.EndObject();
  writeJSONText(w, 200, j.str());
}

}  // namespace orvane::server
