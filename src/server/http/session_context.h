// What the authentication middleware leaves in a request's context: the
// caller's session and client address. A request that did not pass the
// middleware's identification (a public path) carries neither; the local
// console carries an empty session (no id); a paired device or an account
// caller carries its session.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "auth/session.h"
#include "base/context.h"
#include "server/http/http.h"

namespace orvane::server::http {

// A child of ctx carrying session (empty for the local console).
base::Context WithSession(const base::Context& ctx, auth::Session session);
// WithSession with the empty session of the local console.
base::Context WithConsole(const base::Context& ctx);
// The session in ctx, or nullptr when the request was not identified.
std::shared_ptr<const auth::Session> SessionFrom(const base::Context& ctx);
// The authenticated session in ctx (a device or account caller), or
// nullptr for the local console and unidentified requests.
std::shared_ptr<const auth::Session> AuthenticatedSessionFrom(const base::Context& ctx);

// A refusal of the authentication middleware: the status and message it
// answers with.
struct AccessRefusal {
  int status = 0;
  std::string message;
};
// The middleware's admission of a caller, asked again later: nullopt while
// it would still admit the caller (its session still live, remote access
// still on), else the refusal it would answer now. Called during the
// request, on any thread.
using Readmission = std::function<std::optional<AccessRefusal>(const base::Context& ctx)>;
// A child of ctx carrying readmit (the middleware's, for the caller it
// admitted).
base::Context WithReadmission(const base::Context& ctx, Readmission readmit);
// Asks the readmission in ctx again; nullopt (still admitted) when ctx
// carries none: the local console, whose access nothing takes away, and
// callers put into a context without the middleware.
std::optional<AccessRefusal> Readmit(const base::Context& ctx);

// A child of ctx carrying the client address the middleware found.
base::Context WithClientIP(const base::Context& ctx, std::string ip);
// That address, or "" when there is none.
std::string ClientIPFrom(const base::Context& ctx);

// True only for the local console (an empty session in the context).
bool isConsole(const Request& r);

// Who a long-lived answer (a live-hub socket, a stream) serves, kept with
// it so that a later change of access can end it.
struct CallerIdentity {
  bool console = false;  // the local console (no session)
  std::string sessionId;
  std::string userId;
  std::string deviceId;
};
// The caller of a request context; console for the empty session, and
// neither console nor any ID for an unidentified request.
CallerIdentity CallerIdentityFrom(const base::Context& ctx);

// Which callers lost their access: the ones of one session, one paired
// device or one user, or every caller but the local console.
struct CallerMatch {
  enum class Kind { kSession, kDevice, kUser, kRemote };
  Kind kind = Kind::kRemote;
  std::string id;  // unused for kRemote

  static CallerMatch Session(std::string id) { return {Kind::kSession, std::move(id)}; }
  static CallerMatch Device(std::string id) { return {Kind::kDevice, std::move(id)}; }
  static CallerMatch User(std::string id) { return {Kind::kUser, std::move(id)}; }
  static CallerMatch Remote() { return {Kind::kRemote, ""}; }

  // Never the console; an empty ID matches nobody.
  bool matches(const CallerIdentity& who) const;
};

// Ends the open sockets and streams of the callers that match; the Server's
// (Server::endCallerConnections), handed to the routes that take access
// away. May be empty.
using EndCallers = std::function<void(const CallerMatch&)>;

}  // namespace orvane::server::http
