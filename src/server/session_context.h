// What the authentication middleware leaves in a request's context: the
// caller's session and client address. A request that did not pass the
// middleware's identification (a public path) carries neither; the local
// console carries an empty session (no id); a paired device or an account
// caller carries its session.
#pragma once

#include <memory>
#include <string>

#include "auth/session.h"
#include "base/context.h"
#include "server/http.h"

namespace orvane::server {

// A child of ctx carrying session (empty for the local console).
base::Context WithSession(const base::Context& ctx, auth::Session session);
// WithSession with the empty session of the local console.
base::Context WithConsole(const base::Context& ctx);
// The session in ctx, or nullptr when the request was not identified.
std::shared_ptr<const auth::Session> SessionFrom(const base::Context& ctx);
// The authenticated session in ctx (a device or account caller), or
// nullptr for the local console and unidentified requests.
std::shared_ptr<const auth::Session> AuthenticatedSessionFrom(const base::Context& ctx);

// A child of ctx carrying the client address the middleware found.
base::Context WithClientIP(const base::Context& ctx, std::string ip);
// That address, or "" when there is none.
std::string ClientIPFrom(const base::Context& ctx);

// True only for the local console (an empty session in the context).
bool isConsole(const Request& r);

}  // namespace orvane::server
