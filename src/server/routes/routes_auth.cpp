// The pairing and session routes.
#include "server/routes/routes_auth.h"

#include <exception>
#include <memory>
#include <optional>
#include <string>

#include "base/json.h"
#include "base/text.h"
#include "server/access/auth_middleware.h"
#include "server/http/reply.h"
#include "server/http/session_context.h"

namespace orvane::server::routes {

using access::bearerToken;
using access::clientIP;
using access::isLocalConsole;
using access::isSecureRequest;
using http::AuthenticatedSessionFrom;
using http::CallerMatch;
using http::Request;
using http::ResponseWriter;
using http::Router;
using http::SessionFrom;

namespace {

constexpr std::size_t kMaxBody = 4096;
constexpr int64_t kCodeTTLSeconds = 300;
constexpr std::string_view kAccountSessionPrefix = "account-";

// The JSON object at the start of at most 4096 body bytes; nullopt for a
// missing body, text that is not JSON or a value that is not an object.
// null reads as an empty object.
std::optional<base::JsonObject> readBodyObject(Request& r) {
  try {
    auto parsed = base::ParseJsonPrefix(r.Body(kMaxBody));
    if (!parsed) return std::nullopt;
    if (parsed->is_null()) return base::JsonObject();
    if (!parsed->is_object()) return std::nullopt;
    return std::move(parsed->get_object());
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::string sessionCookie(const Request& r, std::string_view token) {
  // The cookie lives as long as the session, so a browser keeps it across
  // restarts instead of dropping it with the browsing session.
  const auto maxAge = std::chrono::duration_cast<std::chrono::seconds>(auth::kSessionTTL).count();
  std::string c = "qx_session=" + std::string(token) + "; Path=/; Max-Age=" +
                  std::to_string(maxAge) + "; HttpOnly";
  if (isSecureRequest(r)) c += "; Secure";
  return c + "; SameSite=Lax";
}

void writeCaller(ResponseWriter& w, const auth::Session& s, const std::string* activeProfile) {
  base::JsonWriter j;
  j.BeginObject();
  if (s.id.empty()) {
    j.Member("local", true);
    j.Key("session");
    j.Null();
  } else {
    j.Member("local", false);
    j.Member("session", s);
  }
  if (activeProfile != nullptr) j.Member("activeProfile", *activeProfile);
  j.EndObject();
  writeJSONText(w, 200, j.str());
}

}  // namespace

void AuthRoutes::handlePair(ResponseWriter& w, Request& r) {
  const std::set<std::string> proxies = pairing_.trustedProxySet();
  const std::string ip = clientIP(r, proxies);
  bool allowed = isLocalConsole(r, proxies);
  if (!allowed && opts_.IsOwner) {
    // Only a paired device acting for an enabled owner may mint; account
    // tokens are not accepted here. A failed check counts as no.
    if (auto token = bearerToken(r); token && !token->empty()) {
      auto found = pairing_.Verify(r.ctx, *token);
      if (found && found->has_value()) {
        auto owner = opts_.IsOwner(r.ctx, (*found)->userId);
        allowed = owner && *owner;
      }
    }
  }
  if (!allowed) {
    writeErr(w, 403, "pairing codes can only be minted from the trusted console");
    return;
  }
  std::string label;
  if (auto body = readBodyObject(r)) {
    if (auto* v = body->if_contains("label"); v && v->is_string()) {
      label = std::string(base::TrimSpace(std::string_view(v->get_string())));
    }
  }
  auto code = pairing_.NewPairingCode(ip, label);
  if (!code) {
    writeErr(w, code.error().Is(auth::kErrRateLimited) ? 429 : 503, code.error());
    return;
  }
  base::JsonWriter j;
  j.BeginObject();
  j.Member("code", code->code);
  j.Member("expiresAt", code->expires);
  j.Member("ttlSeconds", kCodeTTLSeconds);
  j.EndObject();
  writeJSONText(w, 200, j.str());
}

void AuthRoutes::handleClaim(ResponseWriter& w, Request& r) {
  // The claim route is public, so the middleware's remote-access switch
  // does not reach it: a new session is refused here the same way.
  const std::set<std::string> proxies = pairing_.trustedProxySet();
  if (opts_.RemoteAccessEnabled && !isLocalConsole(r, proxies) &&
      !opts_.RemoteAccessEnabled(r.ctx)) {
    writeErr(w, 403, "remote access is disabled by the server owner");
    return;
  }
  auto body = readBodyObject(r);
  std::string code, device, kind;
  bool ok = body.has_value();
  for (auto [key, out] : {std::pair<std::string_view, std::string*>{"code", &code},
                          {"device", &device},
                          {"kind", &kind}}) {
    if (!ok) break;
    if (auto err = base::ReadMember(*body, key, *out)) ok = false;
  }
  if (!ok) {
    writeErr(w, 400, "malformed request");
    return;
  }
  const std::string ip = clientIP(r, proxies);
  auto claimed = pairing_.Claim(r.ctx, ip, code, base::TrimSpace(std::string_view(device)),
                                base::TrimSpace(std::string_view(kind)));
  if (!claimed) {
    if (claimed.error().Is(auth::kErrRateLimited)) {
      writeErr(w, 429, claimed.error());
    } else if (claimed.error().Is(auth::kErrInvalidCode)) {
      writeErr(w, 401, claimed.error());
    } else {
      writeErr(w, 500, "could not create session");
    }
    return;
  }
  w.header().Add("Set-Cookie", sessionCookie(r, claimed->token));
  base::JsonWriter j;
  j.BeginObject();
  j.Member("token", claimed->token);
  j.Member("device", claimed->device);
  j.EndObject();
  writeJSONText(w, 200, j.str());
}

void AuthRoutes::handleWhoami(ResponseWriter& w, Request& r) {
  std::string profile;
  const std::string* activeProfile = nullptr;
  if (opts_.ActiveProfile) {
    profile = opts_.ActiveProfile(r);
    activeProfile = &profile;
  }
  if (auto session = SessionFrom(r.ctx)) {
    writeCaller(w, *session, activeProfile);
    return;
  }
  auto token = bearerToken(r);
  auto found = pairing_.Verify(r.ctx, token.value_or(""));
  if (!found) {
    writeErr(w, 500, "auth check failed");
    return;
  }
  if (!found->has_value()) {
    writeErr(w, 401, "no session");
    return;
  }
  writeCaller(w, **found, activeProfile);
}

void AuthRoutes::handleRevoke(ResponseWriter& w, Request& r) {
  bool revoked = false;
  auto session = SessionFrom(r.ctx);
  // The console has no session, and an account session lives at the
  // account service: there is nothing here to delete for either.
  const bool storedSession =
      !session || (!session->id.empty() && !session->id.starts_with(kAccountSessionPrefix));
  if (storedSession) {
    auto token = bearerToken(r);
    // The session's ID, to end what it still has open: the middleware's,
    // else the token's own (an unknown token has none).
    std::string sessionId = session ? session->id : "";
    if (sessionId.empty() && opts_.EndConnections) {
      if (auto found = pairing_.Verify(r.ctx, token.value_or("")); found && found->has_value()) {
        sessionId = (*found)->id;
      }
    }
    auto deleted = pairing_.RevokeToken(r.ctx, token.value_or(""));
    if (!deleted) {
      writeErr(w, 500, "revoke failed");
      return;
    }
    revoked = *deleted;
    if (revoked && opts_.EndConnections) opts_.EndConnections(CallerMatch::Session(sessionId));
  }
  std::string cookie = "qx_session=; Path=/; Max-Age=0; HttpOnly";
  if (isSecureRequest(r)) cookie += "; Secure";
  w.header().Add("Set-Cookie", std::move(cookie));
  base::JsonWriter j;
  j.BeginObject();
  j.Member("revoked", revoked);
  j.EndObject();
  writeJSONText(w, 200, j.str());
}

void AuthRoutes::handleRotate(ResponseWriter& w, Request& r) {
  auto session = AuthenticatedSessionFrom(r.ctx);
  if (!session || session->id.starts_with(kAccountSessionPrefix)) {
    writeErr(w, 400, "this session must be rotated by its account provider");
    return;
  }
  auto rotated = pairing_.RotateSession(r.ctx, session->id);
  if (!rotated) {
    writeErr(w, 500, "session rotation failed");
    return;
  }
  w.header().Add("Set-Cookie", sessionCookie(r, rotated->token));
  base::JsonWriter j;
  j.BeginObject();
  j.Member("token", rotated->token);
  j.Member("expiresAt", rotated->expiresAt);
  j.EndObject();
  writeJSONText(w, 200, j.str());
}

base::Error RegisterAuthRoutes(Router& mux, auth::Auth& pairing, AuthRouteOptions opts) {
  auto routes = std::make_shared<AuthRoutes>(pairing, std::move(opts));
  using Method = void (AuthRoutes::*)(ResponseWriter&, Request&);
  const std::pair<std::string_view, Method> table[] = {
      {"POST /api/pair", &AuthRoutes::handlePair},
      {"POST /api/pair/claim", &AuthRoutes::handleClaim},
      {"GET /api/session", &AuthRoutes::handleWhoami},
      {"POST /api/session/revoke", &AuthRoutes::handleRevoke},
      {"POST /api/session/rotate", &AuthRoutes::handleRotate},
  };
  for (const auto& [pattern, method] : table) {
    auto err = mux.Handle(pattern, [routes, method = method](ResponseWriter& w, Request& r) {
      // Session answers name the caller and carry tokens: never kept by a
      // cache, the client's service worker included.
      w.header().Set("Cache-Control", "no-store");
      ((*routes).*method)(w, r);
    });
    if (err) return err;
  }
  return {};
}

}  // namespace orvane::server::routes
