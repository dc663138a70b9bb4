// The active profile of a request, the activation record and the PIN
// verifiers.
#include "server/access/active_profile.h"

#include <cstdint>
#include <string>
#include <utility>

#include <fmt/format.h>
#include <re2/re2.h>

#include "auth/session.h"
#include "base/base64.h"
#include "base/crypto.h"
#include "base/text.h"
#include "core/household.h"
#include "graph/household/household.h"
#include "graph/store.h"
#include "server/access/auth_middleware.h"
#include "server/http/session_context.h"

namespace orvane::server::access {

using http::Request;
using http::SessionFrom;

namespace {

// The cost of new verifiers: about 32 MiB and a few tens of milliseconds
// per derivation, so guessing a short PIN offline from a copied catalogue
// stays slow.
constexpr base::ScryptParams kPinScrypt{15, 8, 1};
// In a verifier the 16 salt bytes become 24 base64 characters and the 32 hash bytes become 44.
constexpr std::size_t kPinSaltBytes = 16;
// Must stay within the 16 to 64 bytes that scryptMatches accepts, or new verifiers would never
// match.
constexpr std::size_t kPinHashBytes = 32;
// Scrypt needs about 128 * 2^logN * r bytes: 128 * 32768 * 8 is 32 MiB for new verifiers, half of
// this limit. Stored verifiers are derived under the same limit, so ln=17 with r=8, at 128 MiB,
// passes the range check below but exceeds this one.
constexpr uint64_t kPinScryptMaxMemory = 64ull << 20;
// Stored verifiers name their own cost; these bound what a verifier may ask
// for, so a damaged row cannot make one check take minutes.
constexpr int kMaxLogN = 20;
// Bounds r, which scales memory and time alike.
constexpr uint64_t kMaxBlockSize = 32;
// Bounds p, which multiplies the time of a derivation.
constexpr uint64_t kMaxParallelism = 16;

std::string trimmedProfileText(std::string_view s) { return std::string(base::TrimSpace(s)); }

// Derives a hash again from the PIN with the cost, salt and length the verifier itself names, then
// compares. That is why kPinScrypt can change without making stored verifiers useless.
bool scryptMatches(std::string_view pin, std::string_view verifier) {
  // Static, so the pattern is compiled once, on the first call. FullMatch has to cover the whole
  // text, so one extra character at the end already fails.
  static const re2::RE2 kForm(
      R"re(\$scrypt\$ln=(\d{1,2}),r=(\d{1,3}),p=(\d{1,3})\$([A-Za-z0-9+/]+={0,2})\$([A-Za-z0-9+/]+={0,2}))re");
  int logN = 0;
  uint64_t r = 0, p = 0;
  std::string saltText, hashText;
  if (!re2::RE2::FullMatch(verifier, kForm, &logN, &r, &p, &saltText, &hashText)) return false;
  // The pattern lets through ln up to 99 and r and p up to 999; this check must come before Scrypt
  // runs, because the cost is paid there.
  if (logN < 1 || logN > kMaxLogN || r < 1 || r > kMaxBlockSize || p < 1 || p > kMaxParallelism) {
    return false;
  }
  auto salt = base::DecodeBase64Strict(saltText);
  auto want = base::DecodeBase64Strict(hashText);
  // The stored hash also sets how many bytes are derived, so a very short one would be easy to
  // hit: a single byte would match about one PIN in 256.
  if (!salt || !want || want->size() < 16 || want->size() > 64) return false;
  auto got =
      base::Scrypt(pin, *salt, base::ScryptParams{logN, r, p}, want->size(), kPinScryptMaxMemory);
  return got && base::ConstantTimeEqual(*got, *want);
}

}  // namespace

// --- requests and PINs ---

std::string requestedProfileID(const Request& r) {
  std::string header = trimmedProfileText(r.headers.Get(kProfileHeader));
  if (!header.empty()) return header;
  auto cookie = cookieValue(r.headers, kProfileCookie);
  return cookie ? trimmedProfileText(*cookie) : std::string();
}

// Trims exactly as pinMatches does, so " 1234 " and "1234" are the same PIN in both. The empty
// result for a blank PIN is a value that pinMatches refuses for every PIN.
base::Result<std::string> pinHash(std::string_view pin) {
  const std::string_view clean = base::TrimSpace(pin);
  if (clean.empty()) return std::string();
  const std::string salt = base::RandomBytes(kPinSaltBytes);
  auto derived = base::Scrypt(clean, salt, kPinScrypt, kPinHashBytes, kPinScryptMaxMemory);
  if (!derived) return base::wrap(derived.error(), "pin hash");
  return fmt::format("$scrypt$ln={},r={},p={}${}${}", kPinScrypt.logN, kPinScrypt.r, kPinScrypt.p,
                     base::EncodeBase64(salt), base::EncodeBase64(*derived));
}

// The scrypt form contains '$', which is no hexadecimal digit, so a verifier can never be taken
// for both forms.
bool isLegacyPinVerifier(std::string_view verifier) {
  return verifier.size() == 64 &&
         verifier.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

bool pinMatches(std::string_view pin, std::string_view verifier) {
  const std::string_view clean = base::TrimSpace(pin);
  if (clean.empty() || verifier.empty()) return false;
  if (isLegacyPinVerifier(verifier)) {
    return base::ConstantTimeEqual(base::HexLower(base::Sha256(clean)), verifier);
  }
  return scryptMatches(clean, verifier);
}

std::optional<std::string> activationCaller(const Request& r) {
  // Null means that nobody was identified. The console is not null here: it has a session with an
  // empty ID, so its activations are kept under "".
  auto session = SessionFrom(r.ctx);
  if (session == nullptr) return std::nullopt;
  return session->id;
}

// --- the activation record ---

bool ActiveProfiles::activated(const Request& r, std::string_view profileId) const {
  auto caller = activationCaller(r);
  if (!caller) return false;
  // The caller is worked out before the lock is taken, so the mutex covers only the map lookup.
  std::lock_guard<std::mutex> lock(mu_);
  auto it = activated_.find(*caller);
  return it != activated_.end() && it->second.contains(profileId);
}

// Does not check the PIN itself; whoever calls this must have had a true result from pinMatches
// first. Recording the same profile twice changes nothing, since the IDs are kept in a set.
void ActiveProfiles::recordActivation(const Request& r, std::string_view profileId) {
  auto caller = activationCaller(r);
  if (!caller) return;
  std::lock_guard<std::mutex> lock(mu_);
  activated_[*caller].emplace(profileId);
}

// --- the active profile ---

std::string ActiveProfiles::activeProfileID(const Request& r) const {
  const std::string requested = requestedProfileID(r);
  // A locked profile counts only for the caller that activated it. activated() takes mu_ itself,
  // so this must not be called with the lock held.
  auto usable = [&](const core::Profile& p) { return !p.hasPin || activated(r, p.id); };

  std::optional<core::User> user;
  if (auto session = SessionFrom(r.ctx); session != nullptr && store_ != nullptr) {
    const std::string userId = trimmedProfileText(session->userId);
    if (!userId.empty()) {
      auto got = store_->household().GetUser(r.ctx, userId);
      if (got && got->has_value()) user = std::move(**got);
    }
  }

  if (user && user->role != core::kUserRoleOwner) {
    // A member: only its own profiles, whatever it names.
    if (!requested.empty()) {
      // Two levels are tested: the lookup may fail, or succeed and find nothing. The owner of the
      // profile is compared before usable(), so another user's profile is refused even if it has
      // no PIN.
      auto named = store_->household().GetProfile(r.ctx, requested);
      if (named && named->has_value() && (*named)->userId == user->id && usable(**named)) {
        return requested;
      }
    }
    auto first = store_->household().ProfileForUser(r.ctx, user->id);
    if (first && first->has_value() && usable(**first)) return (*first)->id;
    // A member never falls back to "default". For a user ID "u7" the answer is
    // "user-profile-unavailable-u7".
    return std::string(kProfileUnavailablePrefix) + user->id;
  }

  // The console, the owner's sessions, and sessions the policy refuses
  // anyway: any existing profile.
  if (!requested.empty() && requested != core::kDefaultProfileID && store_ != nullptr) {
    // "default" is left out of this lookup because the fallback below returns that same ID.
    auto named = store_->household().GetProfile(r.ctx, requested);
    if (named && named->has_value() && usable(**named)) return requested;
  }
  return std::string(core::kDefaultProfileID);
}

}  // namespace orvane::server::access
