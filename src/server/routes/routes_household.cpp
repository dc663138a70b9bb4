// The household administration routes and the signed invitation claims.
#include "server/routes/routes_household.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/base64.h"
#include "base/crypto.h"
#include "base/encoding.h"
#include "base/json.h"
#include "base/sqlite/sqlite.h"
#include "base/text.h"
#include "graph/household/household.h"
#include "graph/libraries/libraries.h"
#include "graph/settings/settings.h"
#include "graph/store.h"
#include "server/http/reply.h"
#include "server/http/session_context.h"

namespace orvane::server::routes {

using access::AccessControl;
using http::AuthenticatedSessionFrom;
using http::CallerMatch;
using http::refuseUnknownMembers;
using http::Request;
using http::ResponseWriter;

namespace {

// Name under which the signing key is kept. Under another name invitationSigningKey would find no
// key and make a new one, and the claims already handed out would stop verifying.
constexpr std::string_view kSigningKeySetting = "access.invitation_signing_key";
constexpr std::size_t kSigningKeyBytes = 32;
constexpr std::string_view kClaimVersion = "inv1";
constexpr std::string_view kInvalidClaim = "invalid invitation claim";
constexpr std::string_view kExpiredClaim = "invitation claim expired";
constexpr std::string_view kKeyUnavailable = "invitation signing key unavailable";
constexpr std::string_view kUserNotFound = "user not found";
// The name of an account holder who gave the household nothing better.
constexpr std::string_view kDefaultMemberName = "Orvane member";

// Gives back an owned string, so the result stays valid after the text it was cut from is gone.
std::string trimmed(std::string_view s) { return std::string(base::TrimSpace(s)); }

// The key the setting holds, when it holds exactly one.
std::optional<std::string> keyFromSetting(std::string_view stored) {
  // Text that is not hexadecimal and text of another length both count as no key. For example
  // "abcd" decodes to 2 bytes, so the caller goes on to replace it.
  auto key = base::DecodeHex(base::TrimSpace(stored));
  if (!key || key->size() != kSigningKeyBytes) return std::nullopt;
  return key;
}

// The result is the 32 raw MAC bytes, not text. It may hold zero bytes, so the length is passed
// along rather than found by a terminator.
std::string claimSignature(std::string_view key, std::string_view payload) {
  auto mac = base::HmacSha256(key, payload);
  return std::string(reinterpret_cast<const char*>(mac.data()), mac.size());
}

// Compares without stopping at the first difference, so the time taken
// tells nothing about how much of a forged signature was right.
bool constantTimeEqual(std::string_view a, std::string_view b) {
  // Leaving early on a length mismatch tells nothing secret, since every genuine signature is 32
  // bytes long.
  if (a.size() != b.size()) return false;
  // Collects the differing bits of all byte pairs. OR never clears a bit, so one pair such as 0x41
  // and 0x43 (XOR 0x02) keeps diff nonzero to the end.
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); i++) {
    diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  }
  return diff == 0;
}

// A member that must be a text when present (null leaves it unset).
base::Error readText(const base::JsonObject& o, std::string_view key,
                     std::optional<std::string>& out) {
  // Absent and null are treated alike and are no error, so null in an update leaves the stored
  // value as it is instead of clearing it. The message names the member at fault.
  auto it = o.find(key);
  if (it == o.end() || it->value().is_null()) return {};
  if (!it->value().is_string()) return base::errorf("json: {} is not a text", key);
  out = std::string(it->value().get_string());
  return {};
}

// Follows the same rule as readText for booleans: the text "yes" or the number 1 is refused, not
// converted.
base::Error readFlag(const base::JsonObject& o, std::string_view key, std::optional<bool>& out) {
  auto it = o.find(key);
  if (it == o.end() || it->value().is_null()) return {};
  if (!it->value().is_bool()) return base::errorf("json: {} is not a boolean", key);
  out = it->value().get_bool();
  return {};
}

// The four members of a user body; each set only when present.
struct UserBody {
  // The optionals keep "left out" apart from "given as empty or false". updateUser depends on that
  // to leave the other fields alone, while createUser turns what is unset into defaults.
  std::optional<std::string> accountId, displayName, role;
  std::optional<bool> disabled;
};

// The names must match those read in readUserBody: a member missing here is refused as unknown,
// and one listed only here is accepted but has no effect. At namespace scope the list's backing
// array lives as long as the program.
const std::initializer_list<std::string_view> kUserMembers = {"accountId", "displayName", "role",
                                                              "disabled"};

// Stops at the first member of the wrong kind, so out may be half filled on error. Callers drop it
// then.
base::Error readUserBody(const base::JsonObject& o, UserBody& out) {
  if (auto err = readText(o, "accountId", out.accountId)) return err;
  if (auto err = readText(o, "displayName", out.displayName)) return err;
  if (auto err = readText(o, "role", out.role)) return err;
  return readFlag(o, "disabled", out.disabled);
}

// One library grant of a grants body; its user and times are replaced by
// the store, but must still be of the right kind.
base::Error readLibraryGrant(const base::JsonValue& v, core::LibraryGrant& out) {
  if (!v.is_object()) return base::Error::New("json: library grant is not an object");
  const auto& o = v.get_object();
  // Unknown members are refused rather than skipped, so a misspelled permission such as "canWatch"
  // fails the request instead of silently granting less than was meant.
  if (auto err = refuseUnknownMembers(
          o, {"userId", "libraryId", "canView", "canPlay", "canDownload", "allowTranscode",
              "maxQuality", "ratingCeiling", "createdAt", "updatedAt"})) {
    return err;
  }
  // One scratch value takes both times. They are parsed only so that a text like "yesterday" is
  // refused.
  base::Time ignored;
  // The first pair spells out its type so that the bare braced pairs after it take the same one.
  // The pointers lead straight into out, and a member left out keeps the value out already had.
  for (auto [key, target] : {std::pair<std::string_view, std::string*>{"userId", &out.userId},
                             {"libraryId", &out.libraryId},
                             {"maxQuality", &out.maxQuality},
                             {"ratingCeiling", &out.ratingCeiling}}) {
    if (auto err = base::ReadMember(o, key, *target)) return err;
  }
  for (auto [key, target] : {std::pair<std::string_view, bool*>{"canView", &out.canView},
                             {"canPlay", &out.canPlay},
                             {"canDownload", &out.canDownload},
                             {"allowTranscode", &out.allowTranscode}}) {
    if (auto err = base::ReadMember(o, key, *target)) return err;
  }
  if (auto err = base::ReadMember(o, "createdAt", ignored)) return err;
  return base::ReadMember(o, "updatedAt", ignored);
}

// Narrower than the grant of a user: neither a user id nor times are admitted, as nobody has
// claimed the invitation yet. The members are checked first, and core::ReadJSON then fills the
// record.
base::Error readInvitationGrant(const base::JsonValue& v, core::InvitationGrant& out) {
  if (!v.is_object()) return base::Error::New("json: invitation grant is not an object");
  if (auto err =
          refuseUnknownMembers(v.get_object(), {"libraryId", "canView", "canPlay", "canDownload",
                                                "allowTranscode", "maxQuality", "ratingCeiling"})) {
    return err;
  }
  return core::ReadJSON(v, out);
}

// A list member of records read with read; absent or null leaves present
// false.
template <typename T, typename Read>
base::Error readList(const base::JsonObject& o, std::string_view key, std::vector<T>& out,
                     bool& present, Read read) {
  // An absent or null list is no error here. Whether that differs from an empty list is for the
  // caller to decide by present.
  auto it = o.find(key);
  if (it == o.end() || it->value().is_null()) return {};
  if (!it->value().is_array()) return base::errorf("json: {} is not a list", key);
  // Set before the loop so that an empty list counts as present too.
  present = true;
  for (const auto& item : it->value().get_array()) {
    // Each record starts value-initialised, so a permission left out of a grant is false. One bad
    // item fails the whole list. The items before it are then already in out, which is why callers
    // must not use out after an error.
    T record{};
    if (auto err = read(item, record)) return err;
    out.push_back(std::move(record));
  }
  return {};
}

// Shared by deletions and the revocation, which differ only in the member name: {"deleted": id} or
// {"revoked": id}.
void writeDeleted(ResponseWriter& w, std::string_view member, std::string_view id) {
  base::JsonWriter j;
  j.BeginObject();
  j.Member(member, id);
  j.EndObject();
  writeJSONText(w, 200, j.str());
}

// An empty vector comes out as an empty list, not as null, so clients can loop over the member
// without a check.
template <typename T>
void writeList(ResponseWriter& w, std::string_view member, const std::vector<T>& items) {
  base::JsonWriter j;
  j.BeginObject();
  j.MemberArray(member, items);
  j.EndObject();
  writeJSONText(w, 200, j.str());
}

}  // namespace

// --- the signing key and claims ---

base::Result<std::string> HouseholdRoutes::invitationSigningKey(const base::Context& ctx) {
  if (store_ == nullptr) return base::Error::New(std::string(kKeyUnavailable));
  auto& settings = store_->settings();
  // One lock for read, make and read back: concurrent first uses must all
  // end with the one key that is stored.
  std::lock_guard<std::mutex> lock(keyMu_);
  // A failed read ends here and is not taken for a missing key. Making a new key at this point
  // would overwrite a good one and void every claim signed with it.
  auto stored = settings.GetSetting(ctx, kSigningKeySetting);
  if (!stored) return stored.error();
  if (auto key = keyFromSetting(*stored)) return std::move(*key);
  // The length is checked before anything is stored, because keyFromSetting would reject a key of
  // any other size when it is read back.
  std::string fresh = base::RandomBytes(kSigningKeyBytes);
  if (fresh.size() != kSigningKeyBytes) return base::Error::New(std::string(kKeyUnavailable));
  // Hexadecimal keeps the raw bytes storable as text: 32 bytes become 64 characters, which
  // keyFromSetting turns back into 32.
  if (auto err = settings.SetSetting(
          ctx, kSigningKeySetting,
          base::HexLower(reinterpret_cast<const uint8_t*>(fresh.data()), fresh.size()))) {
    return err;
  }
  // The key handed out is the one the setting gives back, not fresh itself. If the write did not
  // take, the caller gets an error now rather than a claim that no later call could verify.
  auto again = settings.GetSetting(ctx, kSigningKeySetting);
  if (!again) return again.error();
  if (auto key = keyFromSetting(*again)) return std::move(*key);
  return base::Error::New(std::string(kKeyUnavailable));
}

// Builds the claim from the stored invitation. It needs the invitation's id and creation time, so
// it has to run after the store has created the record.
base::Result<std::string> HouseholdRoutes::signInvitationClaim(const base::Context& ctx,
                                                               const core::Invitation& invitation) {
  auto key = invitationSigningKey(ctx);
  if (!key) return key.error();
  // An invitation created at second 1000000 without an expiry gets 1000000 + 604800 = 1604800. One
  // with an expiry uses that second, even if it is already past.
  int64_t expires = invitation.expiresAt ? invitation.expiresAt->Unix()
                                         : invitation.createdAt.Unix() + kDefaultClaimSeconds;
  base::JsonWriter j;
  j.BeginObject();
  j.Member("inv", invitation.id);
  j.Member("exp", expires);
  j.EndObject();
  // The signature is taken over the encoded text, not the JSON, so verifying can check the
  // received characters before decoding or parsing any of them.
  std::string payload = base::EncodeBase64URL(j.str());
  std::string signature = base::EncodeBase64URL(claimSignature(*key, payload));
  return std::string(kClaimVersion) + "." + payload + "." + signature;
}

// Works from the outside in: shape, signature, payload, expiry. Nothing in the payload is parsed
// before the signature over it has matched. Whether the invitation is still pending is not looked
// at here; the store decides that when it is claimed.
base::Result<InvitationClaim> HouseholdRoutes::verifyInvitationClaim(const base::Context& ctx,
                                                                     std::string_view claim) {
  const base::Error invalid = base::Error::New(std::string(kInvalidClaim));
  std::vector<std::string_view> parts;
  std::string_view rest = base::TrimSpace(claim);
  // Splits at every dot and keeps empty pieces. "inv1.a.b" gives three parts, "inv1.a" two and
  // "inv1.a.b.x" four. On the last piece find returns npos, so substr takes all that is left.
  for (;;) {
    auto dot = rest.find('.');
    parts.push_back(rest.substr(0, dot));
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  // The shape is checked before the key is fetched, so malformed text costs no settings read and
  // cannot cause a key to be made.
  if (parts.size() != 3 || parts[0] != kClaimVersion) return invalid;
  auto key = invitationSigningKey(ctx);
  if (!key) return key.error();
  // The strict decoder admits exactly one text per signature, so a padded
  // or otherwise re-spelled signature cannot pass as the same one.
  auto signature = base::DecodeBase64URLStrict(parts[2]);
  // 43 base64url characters carry 258 bits but a signature has only 256, so the last character has
  // two spare bits. Encoding the bytes again and comparing texts refuses a spelling that differs
  // only there.
  if (!signature || base::EncodeBase64URL(*signature) != parts[2]) return invalid;
  // The expected signature is computed over the payload characters exactly as received, so
  // changing a single one of them makes the comparison fail.
  if (!constantTimeEqual(claimSignature(*key, parts[1]), *signature)) return invalid;
  auto payload = base::DecodeBase64URLStrict(parts[1]);
  if (!payload) return invalid;

  // From here on the payload is known to be signed with the current key. Content that cannot be
  // used is therefore reported as expired, and "invalid" is kept for claims that fail before this
  // point.
  const base::Error expired = base::Error::New(std::string(kExpiredClaim));
  auto parsed = base::ParseJson(*payload);
  if (!parsed || !parsed->is_object()) return expired;
  InvitationClaim out;
  const auto& o = parsed->get_object();
  // ReadMember gives an error that is true when something went wrong, so either failing member
  // ends the check.
  if (base::ReadMember(o, "inv", out.invitationId) || base::ReadMember(o, "exp", out.expiresUnix)) {
    return expired;
  }
  // The expiry second itself is already too late: with exp 1000 the claim passes at 999 and fails
  // at 1000. A payload without "exp" keeps the default 0 and is refused here as well.
  if (out.invitationId.empty() || out.expiresUnix <= now_().Unix()) return expired;
  return out;
}

// --- users ---

void HouseholdRoutes::listUsers(ResponseWriter& w, Request& r) {
  if (store_ == nullptr) {
    writeErr(w, 500, "household: no catalogue");
    return;
  }
  auto users = store_->household().ListUsers(r.ctx);
  if (!users) {
    writeErr(w, 500, users.error());
    return;
  }
  writeList(w, "users", *users);
}

void HouseholdRoutes::sharingOverview(ResponseWriter& w, Request& r) {
  if (store_ == nullptr) {
    writeErr(w, 500, "household: no catalogue");
    return;
  }
  auto& household = store_->household();
  auto users = household.ListUsers(r.ctx);
  if (!users) {
    writeErr(w, 500, users.error());
    return;
  }
  // The reply is built in memory and written only at the end, so a store failure halfway through
  // can still be answered with a plain 500 instead of a truncated 200.
  base::JsonWriter j;
  j.BeginObject();
  j.Key("users");
  j.BeginArray();
  for (const auto& user : *users) {
    // Bindings and grants are fetched with one call each per user, so the number of store calls
    // grows with the size of the household.
    auto identities = household.ListIdentityBindings(r.ctx, user.id);
    if (!identities) {
      writeErr(w, 500, identities.error());
      return;
    }
    auto grants = household.ListLibraryGrants(r.ctx, user.id);
    if (!grants) {
      writeErr(w, 500, grants.error());
      return;
    }
    j.BeginObject();
    j.Member("user", user);
    j.MemberArray("identities", *identities);
    j.MemberArray("grants", *grants);
    j.EndObject();
  }
  j.EndArray();
  auto libraries = store_->libraries().ListLibraries(r.ctx);
  if (!libraries) {
    writeErr(w, 500, libraries.error());
    return;
  }
  j.MemberArray("libraries", *libraries);
  auto invitations = household.ListInvitations(r.ctx, "");
  if (!invitations) {
    writeErr(w, 500, invitations.error());
    return;
  }
  j.MemberArray("invitations", *invitations);
  j.EndObject();
  writeJSONText(w, 200, j.str());
}

void HouseholdRoutes::createUser(ResponseWriter& w, Request& r) {
  UserBody body;
  // When decodeCapped returns false it has already answered the request, so the handler must
  // return without writing anything more.
  if (!decodeCapped(w, r, kUserMembers,
                    [&](const base::JsonObject& o) { return readUserBody(o, body); })) {
    return;
  }
  if (store_ == nullptr) {
    writeErr(w, 500, "household: no catalogue");
    return;
  }
  core::User user;
  // The id is made here and is not a body member, so a client that sends "id" is refused. Values
  // left out go in as defaults and the store judges them: without a role the user becomes a
  // member, and a blank display name is refused.
  user.id = base::NewID();
  user.accountId = body.accountId.value_or("");
  user.displayName = body.displayName.value_or("");
  user.role = body.role.value_or("");
  user.disabled = body.disabled.value_or(false);
  // The access hook is not called after a creation, because a new user holds no grants that could
  // change anybody's access.
  auto created = store_->household().CreateUser(r.ctx, std::move(user));
  if (!created) {
    writeStoreErr(w, 400, created.error());
    return;
  }
  writeJSON(w, 201, *created);
}

void HouseholdRoutes::updateUser(ResponseWriter& w, Request& r) {
  if (store_ == nullptr) {
    writeErr(w, 500, "household: no catalogue");
    return;
  }
  auto& household = store_->household();
  // The user first: an unknown one is 404 whatever the body says.
  auto loaded = household.GetUser(r.ctx, r.PathValue("id"));
  // Two layers to unwrap: the result tells whether the lookup worked, the optional inside it
  // whether the user exists. Hence 500 for the first, 404 for the second, and the double
  // dereference below.
  if (!loaded) {
    writeErr(w, 500, loaded.error());
    return;
  }
  if (!loaded->has_value()) {
    writeErr(w, 404, kUserNotFound);
    return;
  }
  core::User user = std::move(**loaded);
  UserBody body;
  if (!decodeCapped(w, r, kUserMembers,
                    [&](const base::JsonObject& o) { return readUserBody(o, body); })) {
    return;
  }
  // Lays the given members over the stored user. A body of {"disabled":true} thus keeps the name,
  // account and role, and an empty object writes the user back unchanged.
  if (body.accountId) user.accountId = *body.accountId;
  if (body.displayName) user.displayName = *body.displayName;
  if (body.role) user.role = *body.role;
  if (body.disabled) user.disabled = *body.disabled;
  auto updated = household.UpdateUser(r.ctx, std::move(user));
  if (!updated) {
    writeStoreErr(w, 400, updated.error());
    return;
  }
  // A disabled user's open sockets and streams end now, not at its next
  // request.
  if (updated->disabled && endCallers_) endCallers_(CallerMatch::User(updated->id));
  // Runs only after the store has taken the change, so whoever reacts by reading the store finds
  // the new state. It also runs when the update altered nothing.
  if (accountAccessChanged_) accountAccessChanged_();
  writeJSON(w, 200, *updated);
}

void HouseholdRoutes::deleteUser(ResponseWriter& w, Request& r) {
  if (store_ == nullptr) {
    writeErr(w, 500, "household: no catalogue");
    return;
  }
  std::string id = r.PathValue("id");
  // Only a missing row becomes 404. Other refusals, such as deleting the owner user, are answered
  // with 400 and the store's message.
  if (auto err = store_->household().DeleteUser(r.ctx, id)) {
    if (err.Is(base::sqlite::kErrNoRows)) {
      writeErr(w, 404, kUserNotFound);
      return;
    }
    writeStoreErr(w, 400, err);
    return;
  }
  // Comes after the deletion: ending connections first would let a client reconnect while its user
  // still existed. Unlike in updateUser there is no condition on the user, who is gone in any
  // case.
  if (endCallers_) endCallers_(CallerMatch::User(id));
  if (accountAccessChanged_) accountAccessChanged_();
  writeDeleted(w, "deleted", id);
}

// --- identity bindings ---

void HouseholdRoutes::listIdentityBindings(ResponseWriter& w, Request& r) {
  if (store_ == nullptr) {
    writeErr(w, 500, "household: no catalogue");
    return;
  }
  auto identities = store_->household().ListIdentityBindings(r.ctx, r.PathValue("id"));
  if (!identities) {
    writeErr(w, 500, identities.error());
    return;
  }
  writeList(w, "identities", *identities);
}

void HouseholdRoutes::addIdentityBinding(ResponseWriter& w, Request& r) {
  core::IdentityBinding binding;
  // The user is taken from the path, so a "userId" in the body is an unknown member and refused.
  if (!decodeCapped(w, r, {"provider", "externalId", "verified"},
                    [&](const base::JsonObject& o) -> base::Error {
                      if (auto err = base::ReadMember(o, "provider", binding.provider)) return err;
                      if (auto err = base::ReadMember(o, "externalId", binding.externalId)) {
                        return err;
                      }
                      return base::ReadMember(o, "verified", binding.verified);
                    })) {
    return;
  }
  if (store_ == nullptr) {
    writeErr(w, 500, "household: no catalogue");
    return;
  }
  binding.id = base::NewID();
  binding.userId = r.PathValue("id");
  auto added = store_->household().AddIdentityBinding(r.ctx, std::move(binding));
  if (!added) {
    writeStoreErr(w, 400, added.error());
    return;
  }
  writeJSON(w, 201, *added);
}

void HouseholdRoutes::deleteIdentityBinding(ResponseWriter& w, Request& r) {
  if (store_ == nullptr) {
    writeErr(w, 500, "household: no catalogue");
    return;
  }
  std::string bindingId = r.PathValue("bindingId");
  // Both ids go to the store, so a binding that exists but belongs to another user is answered
  // with 404 and stays in place.
  if (auto err = store_->household().DeleteIdentityBinding(r.ctx, r.PathValue("id"), bindingId)) {
    if (err.Is(base::sqlite::kErrNoRows)) {
      writeErr(w, 404, "identity binding not found");
      return;
    }
    writeErr(w, 500, err);
    return;
  }
  writeDeleted(w, "deleted", bindingId);
}

// --- library grants ---

void HouseholdRoutes::listUserGrants(ResponseWriter& w, Request& r) {
  if (store_ == nullptr) {
    writeErr(w, 500, "household: no catalogue");
    return;
  }
  auto grants = store_->household().ListLibraryGrants(r.ctx, r.PathValue("id"));
  if (!grants) {
    writeErr(w, 500, grants.error());
    return;
  }
  writeList(w, "grants", *grants);
}

void HouseholdRoutes::replaceUserGrants(ResponseWriter& w, Request& r) {
  std::vector<core::LibraryGrant> grants;
  // Remembers whether the body had a list at all, as the vector is empty both for {} and for
  // {"grants":[]}.
  bool listed = false;
  if (!decodeCapped(w, r, {"grants"}, [&](const base::JsonObject& o) {
        return readList(o, "grants", grants, listed, readLibraryGrant);
      })) {
    return;
  }
  if (store_ == nullptr) {
    writeErr(w, 500, "household: no catalogue");
    return;
  }
  // Replaces the whole set and does not merge: a library missing from the body is no longer
  // granted. The user in the path wins over any "userId" inside a grant.
  auto stored =
      store_->household().ReplaceLibraryGrants(r.ctx, r.PathValue("id"), std::move(grants));
  if (!stored) {
    if (stored.error().Is(base::sqlite::kErrNoRows)) {
      writeErr(w, 404, kUserNotFound);
      return;
    }
    writeStoreErr(w, 400, stored.error());
    return;
  }
  if (accountAccessChanged_) accountAccessChanged_();
  base::JsonWriter j;
  j.BeginObject();
  // A body without a list replaced the grants with none and says so as
  // null; a given list, even an empty one, comes back as a list.
  if (listed) {
    j.MemberArray("grants", *stored);
  } else {
    j.Key("grants");
    j.Null();
  }
  j.EndObject();
  writeJSONText(w, 200, j.str());
}

// --- invitations ---

void HouseholdRoutes::listInvitations(ResponseWriter& w, Request& r) {
  if (store_ == nullptr) {
    writeErr(w, 500, "household: no catalogue");
    return;
  }
  auto invitations = store_->household().ListInvitations(r.ctx, r.QueryValue("status"));
  if (!invitations) {
    writeErr(w, 500, invitations.error());
    return;
  }
  writeList(w, "invitations", *invitations);
}

void HouseholdRoutes::createInvitation(ResponseWriter& w, Request& r) {
  core::Invitation invitation;
  bool listed = false;
  // The inviter and the id are not accepted from the body; both are set further down.
  if (!decodeCapped(w, r, {"hintEmail", "hintSteamId", "hintPlex", "grants", "expiresAt"},
                    [&](const base::JsonObject& o) -> base::Error {
                      if (auto err = base::ReadMember(o, "hintEmail", invitation.hintEmail)) {
                        return err;
                      }
                      if (auto err = base::ReadMember(o, "hintSteamId", invitation.hintSteamId)) {
                        return err;
                      }
                      if (auto err = base::ReadMember(o, "hintPlex", invitation.hintPlex)) {
                        return err;
                      }
                      if (auto err = base::ReadMember(o, "expiresAt", invitation.expiresAt)) {
                        return err;
                      }
                      return readList(o, "grants", invitation.grants, listed, readInvitationGrant);
                    })) {
    return;
  }
  if (store_ == nullptr) {
    writeErr(w, 500, "household: no catalogue");
    return;
  }
  auto& household = store_->household();
  invitation.id = base::NewID();
  invitation.inviterId = AccessControl::requestOwnerUserID(r);
  // The record moves into the store, so from here on only created may be used. It also carries the
  // creation time the claim's expiry may be counted from.
  auto created = household.CreateInvitation(r.ctx, std::move(invitation));
  if (!created) {
    writeStoreErr(w, 400, created.error());
    return;
  }
  auto claim = signInvitationClaim(r.ctx, *created);
  if (!claim) {
    // An invitation nobody can present is of no use; take it back.
    (void)household.RevokeInvitation(r.ctx, created->id);
    // The reply tells of the signing failure; the outcome of taking the invitation back is not
    // reported.
    writeErr(w, 500, claim.error());
    return;
  }
  base::JsonWriter j;
  j.BeginObject();
  j.Member("invitation", *created);
  j.Member("claim", *claim);
  j.EndObject();
  writeJSONText(w, 201, j.str());
}

void HouseholdRoutes::claimInvitation(ResponseWriter& w, Request& r) {
  auto session = AuthenticatedSessionFrom(r.ctx);
  // This route has no owner gate, so the session is its only entry check. It runs before the body
  // is read, and an account id of nothing but spaces counts as none.
  if (session == nullptr || base::TrimSpace(session->accountId).empty()) {
    writeErr(w, 401, "an Orvane account bearer is required");
    return;
  }
  std::string claimText, displayName;
  if (!decodeCapped(w, r, {"claim", "displayName"}, [&](const base::JsonObject& o) -> base::Error {
        if (auto err = base::ReadMember(o, "claim", claimText)) return err;
        return base::ReadMember(o, "displayName", displayName);
      })) {
    return;
  }
  if (store_ == nullptr) {
    writeErr(w, 500, "household: no catalogue");
    return;
  }
  auto claim = verifyInvitationClaim(r.ctx, claimText);
  if (!claim) {
    writeErr(w, 403, claim.error());
    return;
  }

  auto& household = store_->household();
  std::string accountId = trimmed(session->accountId);
  std::string userId = trimmed(session->userId);
  // The user is looked for in order: the one the session names, then the one bound to the account,
  // and only then a new one. The lookup by account keeps a returning person from getting a second
  // user.
  if (userId.empty()) {
    auto bound = household.UserByAccountID(r.ctx, accountId);
    if (!bound) {
      writeErr(w, 500, bound.error());
      return;
    }
    if (bound->has_value()) userId = (*bound)->id;
  }
  if (userId.empty()) {
    core::User member;
    member.id = base::NewID();
    member.accountId = accountId;
    member.role = std::string(core::kUserRoleMember);
    // The name falls back in steps, each trimmed first: the one given, the account's subject, then
    // the fixed default. "  Bo  " is stored as "Bo", and a name of spaces counts as none.
    member.displayName = trimmed(displayName);
    if (member.displayName.empty()) member.displayName = trimmed(session->accountSubject);
    if (member.displayName.empty()) member.displayName = std::string(kDefaultMemberName);
    auto created = household.CreateUser(r.ctx, std::move(member));
    if (!created) {
      writeStoreErr(w, 400, created.error());
      return;
    }
    userId = created->id;
  }
  // The store checks here that the invitation is still pending. A claim text stays verifiable
  // until it expires, so using it a second time gets this far and is answered with 409.
  auto claimed = household.ClaimInvitation(r.ctx, claim->invitationId, userId);
  if (!claimed) {
    writeStoreErr(w, 409, claimed.error());
    return;
  }
  if (accountAccessChanged_) accountAccessChanged_();
  base::JsonWriter j;
  j.BeginObject();
  j.Member("invitation", *claimed);
  j.Member("userId", userId);
  j.EndObject();
  writeJSONText(w, 200, j.str());
}

void HouseholdRoutes::revokeInvitation(ResponseWriter& w, Request& r) {
  if (store_ == nullptr) {
    writeErr(w, 500, "household: no catalogue");
    return;
  }
  std::string id = r.PathValue("id");
  // Revoking changes only the stored invitation. The claim text already handed out still verifies,
  // but claiming it fails because the invitation is no longer pending.
  if (auto err = store_->household().RevokeInvitation(r.ctx, id)) {
    writeStoreErr(w, 400, err);
    return;
  }
  writeDeleted(w, "revoked", id);
}

}  // namespace orvane::server::routes
