// The request's active profile: the one listening profile whose progress,
// favourites and watched marks a request reads and writes. The client names
// it (header X-Profile-Id, else cookie qx_profile) and the server decides
// on every request whether the caller may act as it: a member only as one
// of its own profiles, the owner and the local console as any existing
// profile, and a profile with a PIN only after the same caller gave its PIN
// to the activation route. What does not pass falls back (a member's
// earliest usable profile, else "default").
//
// Also the PIN verifiers kept in profiles.pin_hash: new ones are scrypt,
// "$scrypt$ln=15,r=8,p=1$<salt>$<hash>" (standard base64, 16-byte salt,
// 32-byte hash); the older form, 64 lower-case hexadecimal characters of
// the PIN's SHA-256, is still accepted.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "base/error.h"
#include "server/http/http.h"

namespace orvane::graph {
class Store;
}

namespace orvane::server::access {

inline constexpr std::string_view kProfileHeader = "X-Profile-Id";
inline constexpr std::string_view kProfileCookie = "qx_profile";
// Followed by the user's ID: the profile of a member who has no usable one.
// It names no profile, so reads under it find nothing and writes fail.
inline constexpr std::string_view kProfileUnavailablePrefix = "user-profile-unavailable-";

// The profile the client asked for: the trimmed X-Profile-Id header when
// not blank, else the first qx_profile cookie trimmed, else "".
std::string requestedProfileID(const http::Request& r);

// A new verifier of the trimmed PIN with a fresh salt; "" when the trimmed
// PIN is empty. Fails only when the key derivation fails.
base::Result<std::string> pinHash(std::string_view pin);
// Whether the trimmed PIN matches the verifier, in either form. An empty
// PIN, an empty verifier and a verifier of neither form never match. The
// comparison takes constant time.
bool pinMatches(std::string_view pin, std::string_view verifier);
// The older form: exactly 64 lower-case hexadecimal characters.
bool isLegacyPinVerifier(std::string_view verifier);

// Who an activation is remembered for: the session ID, "" for the local
// console (no session has an empty ID); nullopt for a request nobody
// identified, which never holds an activation.
std::optional<std::string> activationCaller(const http::Request& r);

// The active-profile service: long-lived, one per server, shared by every
// route family that keeps per-profile state. It holds the activation
// record: for each caller, the profiles with a PIN that caller activated
// with the right PIN. The record lives in memory only, so a restart (or a
// rotated session, which has a new ID) starts empty.
//
// Thread safety: every method is safe from any thread; mu_ guards the
// record.
class ActiveProfiles {
 public:
  // store may be null (every lookup then fails, and every request falls
  // back to "default"); it must outlive this object.
  explicit ActiveProfiles(graph::Store* store) : store_(store) {}
  ActiveProfiles(const ActiveProfiles&) = delete;
  ActiveProfiles& operator=(const ActiveProfiles&) = delete;

  // The request's active profile; never empty and never fails: every
  // failed lookup leads to its branch's fallback.
  std::string activeProfileID(const http::Request& r) const;

  // Whether the request's caller activated the profile with its PIN.
  bool activated(const http::Request& r, std::string_view profileId) const;
  // Remembers that the request's caller gave the profile's PIN; does
  // nothing for an unidentified request.
  void recordActivation(const http::Request& r, std::string_view profileId);

 private:
  graph::Store* const store_;
  mutable std::mutex mu_;
  // caller -> activated profile IDs; guarded by mu_
  std::map<std::string, std::set<std::string, std::less<>>, std::less<>> activated_;
};

}  // namespace orvane::server::access
