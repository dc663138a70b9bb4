// The household administration routes: the owner lists and changes users,
// their identity bindings and library grants, and hands out invitations as
// signed claims; a person signed in with an account of the outside account
// service presents such a claim to become, or extend, a member.
//
// A claim is "inv1.<payload>.<signature>": the payload is the JSON object
// {"inv": invitation id, "exp": expiry in Unix seconds} in unpadded
// base64url, the signature HMAC-SHA256 over the payload text under the
// server's signing key, unpadded base64url too. The key (32 random bytes,
// kept as 64 hexadecimal characters in the setting
// access.invitation_signing_key) is made on first use and never leaves the
// server; storing another key invalidates every claim handed out before.
//
// Every route but the claim sits behind the owner gate of the route table.
// The routes have no state of their own but the lock that makes the signing
// key once.
//
// Thread safety: every handler is safe from any thread at once.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "core/household.h"
#include "server/access/access_policy.h"
#include "server/http/http.h"
#include "server/http/session_context.h"

namespace orvane::graph {
class Store;
}

namespace orvane::server::routes {

// What a verified claim names.
struct InvitationClaim {
  std::string invitationId;
  int64_t expiresUnix = 0;
};

class HouseholdRoutes {
 public:
  // How long a claim of an invitation without its own expiry lasts.
  static constexpr int64_t kDefaultClaimSeconds = 7 * 24 * 3600;

  // store may be null (every route then answers 500); access and the hook
  // are the Server's and must outlive this object. The hook is called after
  // a user change, a user deletion, a grant replacement and a claim.
  // endCallers (may be empty) ends the open sockets and streams of a user
  // who was disabled or deleted.
  struct Services {
    graph::Store* store = nullptr;
    const access::AccessControl* access = nullptr;
    const std::function<void()>* accountAccessChanged = nullptr;
    http::EndCallers endCallers{};
  };
  explicit HouseholdRoutes(Services s)
      : store_(s.store),
        access_(*s.access),
        accountAccessChanged_(*s.accountAccessChanged),
        endCallers_(std::move(s.endCallers)) {}
  HouseholdRoutes(const HouseholdRoutes&) = delete;
  HouseholdRoutes& operator=(const HouseholdRoutes&) = delete;

  // GET /api/users: {"users": [...]} owners first, then by name.
  void listUsers(http::ResponseWriter& w, http::Request& r);
  // GET /api/sharing: {"users": [{user, identities, grants}], "libraries",
  // "invitations"}.
  void sharingOverview(http::ResponseWriter& w, http::Request& r);
  // POST /api/users: 201 with the new user; 400 with the store's message.
  void createUser(http::ResponseWriter& w, http::Request& r);
  // PATCH /api/users/{id}: 404 "user not found" before the body is read;
  // only members present change.
  void updateUser(http::ResponseWriter& w, http::Request& r);
  // DELETE /api/users/{id}: {"deleted": id}; 404 "user not found".
  void deleteUser(http::ResponseWriter& w, http::Request& r);
  // GET /api/users/{id}/identities: {"identities": [...]}.
  void listIdentityBindings(http::ResponseWriter& w, http::Request& r);
  // POST /api/users/{id}/identities: 201 with the binding.
  void addIdentityBinding(http::ResponseWriter& w, http::Request& r);
  // DELETE /api/users/{id}/identities/{bindingId}: {"deleted": bindingId};
  // 404 "identity binding not found".
  void deleteIdentityBinding(http::ResponseWriter& w, http::Request& r);
  // GET /api/users/{id}/grants: {"grants": [...]}.
  void listUserGrants(http::ResponseWriter& w, http::Request& r);
  // PUT /api/users/{id}/grants: {"grants": stored}, null when the body had
  // no list; 404 "user not found".
  void replaceUserGrants(http::ResponseWriter& w, http::Request& r);
  // GET /api/invitations[?status=...]: {"invitations": [...]} newest first.
  void listInvitations(http::ResponseWriter& w, http::Request& r);
  // POST /api/invitations: 201 {"invitation", "claim"}.
  void createInvitation(http::ResponseWriter& w, http::Request& r);
  // POST /api/invitations/claim: only for an account session (401 "an
  // Orvane account bearer is required"); 403 for a claim that does not
  // verify, 409 when the invitation is no longer pending.
  void claimInvitation(http::ResponseWriter& w, http::Request& r);
  // POST /api/invitations/{id}/revoke: {"revoked": id}; 400 with the
  // store's message.
  void revokeInvitation(http::ResponseWriter& w, http::Request& r);

  // The 32-byte signing key, made and stored on first use (once, under a
  // lock, so concurrent first uses share one key). "invitation signing key
  // unavailable" when the stored value cannot be read back.
  base::Result<std::string> invitationSigningKey(const base::Context& ctx);
  // The claim text of the invitation: it expires with the invitation, or 7
  // days after its creation when it has no expiry.
  base::Result<std::string> signInvitationClaim(const base::Context& ctx,
                                                const core::Invitation& invitation);
  // The invitation and expiry a claim names. "invalid invitation claim" for
  // a malformed, altered or foreign claim, "invitation claim expired" from
  // the second of its expiry on; a key failure unchanged.
  base::Result<InvitationClaim> verifyInvitationClaim(const base::Context& ctx,
                                                      std::string_view claim);

  // Test seam: the clock claims are judged by. Set before serving.
  void setClockForTest(std::function<base::Time()> now) { now_ = std::move(now); }

 private:
  graph::Store* const store_;
  const access::AccessControl& access_;
  const std::function<void()>& accountAccessChanged_;
  // Told of a user who was disabled or deleted; may be empty.
  const http::EndCallers endCallers_;
  std::function<base::Time()> now_ = [] { return base::Time::Now(); };
  std::mutex keyMu_;  // held while the signing key is read or made
};

}  // namespace orvane::server::routes
