// The pairing and session routes: minting a pairing code, claiming one for
// a session token, who-am-I, revoking and rotating the caller's session.
// They sit behind the authentication middleware, which leaves the caller in
// the request context; the two pairing routes are public paths and judge
// their caller themselves.
//
// Thread safety: the handlers hold no state of their own beyond what they
// were given; every call is safe from any thread at once.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "auth/auth.h"
#include "base/context.h"
#include "base/error.h"
#include "server/http/http.h"
#include "server/http/session_context.h"

namespace orvane::server::routes {

struct AuthRouteOptions {
  // Whether userId names an enabled owner. A paired device may mint pairing
  // codes only when its user passes; empty: devices never may.
  std::function<base::Result<bool>(const base::Context&, std::string_view userId)> IsOwner;
  // The owner's remote-access switch; while it answers false, a claim from
  // anyone but the local console is refused. Empty: always on.
  std::function<bool(const base::Context&)> RemoteAccessEnabled;
  // Told of a revoked session, so that its open sockets and streams end;
  // may be empty.
  http::EndCallers EndConnections;
  // The request's active listening profile, which who-am-I names so that a
  // client knows whose listening its cached pages hold; empty: not named.
  std::function<std::string(const http::Request&)> ActiveProfile;
};

class AuthRoutes {
 public:
  // pairing is borrowed and must outlive this object.
  AuthRoutes(auth::Auth& pairing, AuthRouteOptions opts)
      : pairing_(pairing), opts_(std::move(opts)) {}

  // POST /api/pair: a pairing code for the local console or an owner's
  // paired device; 403 "pairing codes can only be minted from the trusted
  // console" for anyone else.
  void handlePair(http::ResponseWriter& w, http::Request& r);
  // POST /api/pair/claim: a session token for a pairing code, also set as
  // the qx_session cookie; 403 "remote access is disabled by the server
  // owner" for anyone but the local console while remote access is off.
  void handleClaim(http::ResponseWriter& w, http::Request& r);
  // GET /api/session: the caller (local or its session) and, when the
  // options can tell, its active profile (activeProfile).
  void handleWhoami(http::ResponseWriter& w, http::Request& r);
  // POST /api/session/revoke: ends the caller's device session and clears
  // the cookie; revoked is false where nothing was deleted (the console,
  // account sessions, an unknown token). A revoked session's open sockets
  // and streams end with it.
  void handleRevoke(http::ResponseWriter& w, http::Request& r);
  // POST /api/session/rotate: a new token for the caller's device session.
  void handleRotate(http::ResponseWriter& w, http::Request& r);

 private:
  auth::Auth& pairing_;
  const AuthRouteOptions opts_;
};

// Registers the five routes on mux. pairing must outlive mux.
base::Error RegisterAuthRoutes(http::Router& mux, auth::Auth& pairing, AuthRouteOptions opts);

}  // namespace orvane::server::routes
