/*
 * Keeps a caller's session, client address and readmission check in a context under private keys,
 * and reads them back. A session has three states, on which the console, authentication and
 * identity functions rest: absent (unidentified), present with an empty id (console), and present
 * with an id.
 */
#include "server/http/session_context.h"

namespace orvane::server::http {
namespace {

// The addresses of these objects are the context keys.
const char kSessionKey = 0;
const char kClientIPKey = 0;
const char kReadmissionKey = 0;

}  // namespace

base::Context WithSession(const base::Context& ctx, auth::Session session) {
  return base::WithValue(ctx, &kSessionKey, std::make_shared<auth::Session>(std::move(session)));
}

base::Context WithConsole(const base::Context& ctx) { return WithSession(ctx, auth::Session{}); }

std::shared_ptr<const auth::Session> SessionFrom(const base::Context& ctx) {
  return ctx.Value<auth::Session>(&kSessionKey);
}

std::shared_ptr<const auth::Session> AuthenticatedSessionFrom(const base::Context& ctx) {
  auto session = SessionFrom(ctx);
  if (!session || session->id.empty()) return nullptr;
  return session;
}

base::Context WithReadmission(const base::Context& ctx, Readmission readmit) {
  return base::WithValue(ctx, &kReadmissionKey, std::make_shared<Readmission>(std::move(readmit)));
}

std::optional<AccessRefusal> Readmit(const base::Context& ctx) {
  auto readmit = ctx.Value<Readmission>(&kReadmissionKey);
  // Covers both an absent value and a stored function without a target, which would throw
  // std::bad_function_call if called.
  if (!readmit || !*readmit) return std::nullopt;
  return (*readmit)(ctx);
}

base::Context WithClientIP(const base::Context& ctx, std::string ip) {
  return base::WithValue(ctx, &kClientIPKey, std::make_shared<std::string>(std::move(ip)));
}

std::string ClientIPFrom(const base::Context& ctx) {
  auto ip = ctx.Value<std::string>(&kClientIPKey);
  return ip ? *ip : std::string();
}

bool isConsole(const Request& r) {
  auto session = SessionFrom(r.ctx);
  return session && session->id.empty();
}

CallerIdentity CallerIdentityFrom(const base::Context& ctx) {
  CallerIdentity who;
  auto session = SessionFrom(ctx);
  // Unidentified is not console: console stays false, so a kRemote match includes this caller.
  if (!session) return who;
  who.console = session->id.empty();
  who.sessionId = session->id;
  who.userId = session->userId;
  who.deviceId = session->deviceId;
  return who;
}

bool CallerMatch::matches(const CallerIdentity& who) const {
  // Comes before the switch so that kRemote spares the console too.
  if (who.console) return false;
  switch (kind) {
    case Kind::kSession:
      // Without the empty test, an empty id would equal the blank sessionId of every unidentified
      // caller.
      return !id.empty() && who.sessionId == id;
    case Kind::kDevice:
      return !id.empty() && who.deviceId == id;
    case Kind::kUser:
      return !id.empty() && who.userId == id;
    case Kind::kRemote:
      return true;
  }
  return false;
}

}  // namespace orvane::server::http
