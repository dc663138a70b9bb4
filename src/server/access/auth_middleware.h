// The authentication middleware: every request passes it first. It decides
// who is calling (the local console, a paired device with a session token,
// or a household member with a token of the outside account service),
// refuses what it must with a fixed status and message, applies the
// owner's remote-access switch and the per-session rate limit, and puts the
// client address and the session into the request context
// (session_context.h).
//
// Decision order for every request:
//  1. cross-site writes (a method other than GET, HEAD, OPTIONS with
//     Sec-Fetch-Site "cross-site", or with an Origin that is neither the
//     request's own nor one the CORS setting allows, "null" included):
//     403 "cross-site request rejected", on every path;
//  2. /debug/pprof/... only for the local console, others 403 "forbidden";
//  3. public paths pass unchanged;
//  4. the client address (clientIP);
//  5. the local console passes with an empty session;
//  6. no token: 401 "authentication required";
//  7. device session lookup; a failure 500 "auth check failed";
//  8. account tokens through the verifier (a session built per request);
//  9. no session: 401 "invalid or revoked session";
// 10. remote access off: 403 "remote access is disabled by the server owner";
// 11. 2400 requests per minute per session and client address, else 429
//     "remote session rate limit exceeded" with Retry-After "60";
// 12. pass with the client address, the session and its readmission (a
//     device session looked up again, the remote-access switch asked
//     again; session_context.h), which the live hub asks once a socket is
//     registered.
//
// Thread safety: the handler serves requests from any thread at once.
#pragma once

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "auth/auth.h"
#include "base/context.h"
#include "server/http/http.h"
#include "server/http/session_context.h"

namespace orvane::server::access {

// What the account service says about an accepted account token.
struct AccountClaims {
  bool active = false;
  std::string accountId;
  std::string subject;
  std::string email;
  std::string steamId;
  std::string serverId;
  bool owner = false;
};

// The four characters every account-service token begins with.
inline constexpr std::string_view kAccountTokenPrefix = "brw_";

// Checks tokens of the outside account service.
class AccountVerifier {
 public:
  virtual ~AccountVerifier() = default;
  // The claims of an accepted token; nullopt when the token is refused.
  virtual std::optional<AccountClaims> ValidateAccountToken(const base::Context& ctx,
                                                            std::string_view token) = 0;
};

struct AuthMiddlewareOptions {
  // A loopback client whose Host header is local is the local console.
  bool TrustLoopback = true;
  // Exact addresses of proxies whose X-Forwarded-For header is believed.
  std::vector<std::string> TrustedProxies;
  // Account tokens are accepted only with a verifier. Borrowed.
  AccountVerifier* Account = nullptr;
  // Maps an accepted account token to a household user ("" for none).
  std::function<std::string(const base::Context&, const AccountClaims&)> ResolveAccountUser;
  // The owner's remote-access switch; empty: always on.
  std::function<bool(const base::Context&)> RemoteAccessEnabled;
  // The origins the CORS setting allows (corsOriginConfig).
  std::vector<std::string> AllowedOrigins;
};

// The middleware around next. It stores the trusted proxy set in pairing
// (setTrustedProxies) so the pairing routes judge addresses the same way.
// pairing is borrowed and must outlive the handler.
http::Handler AuthMiddleware(http::Handler next, auth::Auth& pairing, AuthMiddlewareOptions opts);

// --- the helpers, exposed for the pairing routes and tests ---

// The host part of the peer address; behind a trusted proxy with a
// non-empty X-Forwarded-For, the right-most entry that is not itself a
// trusted proxy (the left-most when all are).
std::string clientIP(const http::Request& r, const std::set<std::string>& trustedProxies);
// Loopback IP addresses, "localhost" and "@".
bool isLoopback(std::string_view clientAddress);
// An IPv4 or IPv6 loopback address, IPv4-mapped ones included.
bool isLoopbackIP(std::string_view ip);
// Any header a proxy or tunnel adds for a request it forwards
// (X-Forwarded-*, Forwarded, X-Real-IP, CF-Connecting-IP, True-Client-IP).
bool hasForwardingHeader(const http::Headers& h);
// A Host header naming a loopback host ("[::1]:8770", "LOCALHOST",
// "127.2.3.4"); false when empty.
bool hostIsLocal(std::string_view host);
// The local console: loopback client, local Host, no forwarding header, and
// the connection does not come from a trusted proxy.
bool isLocalConsole(const http::Request& r, const std::set<std::string>& trustedProxies);
// "Bearer <token>" (any case; its rest trimmed, even when empty), else the
// first non-empty qx_session cookie, else the access_token query value;
// nullopt for none.
std::optional<std::string> bearerToken(const http::Request& r);
// "/api/pair", "/api/pair/claim", "/api/health" and every path outside
// "/ws", "/mcp", "/mcp/...", "/api/...", "/playback/...", "/subtitles/...",
// "/stream/..." and "/artwork/...".
bool isPublicPath(std::string_view path);
// The value of the first cookie called name, quotes removed; nullopt when
// no cookie has that name.
std::optional<std::string> cookieValue(const http::Headers& h, std::string_view name);
// X-Forwarded-Proto says "https" (this server itself speaks plain HTTP).
bool isSecureRequest(const http::Request& r);

}  // namespace orvane::server::access
