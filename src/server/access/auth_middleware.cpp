// The authentication middleware and its helpers: who is calling, and the
// refusals that come before any handler.
#include "server/access/auth_middleware.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <utility>

#include "base/text.h"
#include "server/http/middleware.h"
#include "server/http/reply.h"

namespace orvane::server::access {

using http::AccessRefusal;
using http::Handler;
using http::Headers;
using http::Readmission;
using http::Request;
using http::WithClientIP;
using http::WithConsole;
using http::WithReadmission;
using http::WithSession;

namespace {

constexpr std::string_view kSessionCookie = "qx_session";
// Marks session IDs that were built from an account token instead of read from the pairing
// records.
constexpr std::string_view kAccountSessionPrefix = "account-";

// The host of "host:port" or "[host]:port"; nullopt when addr is not of
// that form (a bare IPv6 address, a name without a port, "@").
std::optional<std::string_view> splitHost(std::string_view addr) {
  // For "[::1]:8080" the bracket ends at position 4, the port starts at 6 and the host is "::1".
  // "[::1]" without a port is rejected and is left to the caller.
  if (!addr.empty() && addr.front() == '[') {
    auto end = addr.find(']');
    if (end == std::string_view::npos || end + 1 >= addr.size() || addr[end + 1] != ':') {
      return std::nullopt;
    }
    std::string_view port = addr.substr(end + 2);
    // The port is not checked to be a number; it only must not hold brackets or colons, so an
    // empty port passes.
    if (port.find_first_of("[]:") != std::string_view::npos) return std::nullopt;
    return addr.substr(1, end - 1);
  }
  auto colon = addr.find(':');
  // A second colon means a bare IPv6 address, where no colon can be taken for the port's.
  if (colon == std::string_view::npos || addr.find(':', colon + 1) != std::string_view::npos) {
    return std::nullopt;
  }
  if (addr.substr(0, colon).find_first_of("[]") != std::string_view::npos) return std::nullopt;
  return addr.substr(0, colon);
}

// The connection's own address without its port (the whole text when it
// has none).
std::string peerHost(std::string_view remoteAddr) {
  return std::string(splitHost(remoteAddr).value_or(remoteAddr));
}

// The session of an accepted account token: built for this request only.
auth::Session accountSession(std::string_view token, const AccountClaims& claims,
                             std::string userId, base::Time now) {
  auth::Session s;
  // Derived from the token, so one token gives the same ID on every request without being stored
  // anywhere. The rate limit and the profile activations, both keyed by session ID, depend on
  // this; a new token starts with neither.
  s.id = std::string(kAccountSessionPrefix) + auth::hashToken(token).substr(0, 12);
  s.userId = std::move(userId);
  s.deviceId = "account";
  s.deviceName = "Orvane account";
  s.scope = auth::kDefaultScope;
  s.createdAt = now;
  s.lastSeen = now;
  s.accountId = claims.accountId;
  s.accountSubject = claims.subject;
  s.accountEmail = claims.email;
  s.accountSteamId = claims.steamId;
  s.accountOwner = claims.owner;
  return s;
}

}  // namespace

bool isLoopbackIP(std::string_view ip) {
  // inet_pton needs a terminated string, which a string_view does not promise.
  const std::string text(ip);
  in_addr v4{};
  // After ntohl the first octet is the top byte, so the whole 127 block counts and not just
  // 127.0.0.1.
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, text.c_str(), &v6) != 1) return false;
  if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
  // A dual-stack socket reports IPv4 peers as ::ffff:a.b.c.d.
  return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
}

// The name alone counts: a forwarding header with an empty value still marks the request as
// forwarded. Names are lowered first, so their case does not matter.
bool hasForwardingHeader(const Headers& h) {
  for (const auto& [name, value] : h.fields()) {
    const std::string n = base::AsciiLower(name);
    if (n.starts_with("x-forwarded-") || n == "forwarded" || n == "x-real-ip" ||
        n == "cf-connecting-ip" || n == "true-client-ip") {
      return true;
    }
  }
  return false;
}

std::string clientIP(const Request& r, const std::set<std::string>& trustedProxies) {
  std::string peer = peerHost(r.remoteAddr);
  // Unless the connection comes from one of our proxies, X-Forwarded-For is not even read.
  if (trustedProxies.empty() || !trustedProxies.contains(peer)) return peer;
  // Every proxy appends the address it was reached from, so only the
  // entries our own proxies wrote can be believed: the right-most one that
  // is not itself one of them is the client. Entries to its left are
  // whatever the client chose to send.
  std::vector<std::string_view> entries;
  // entries holds views into these strings, so values must stay alive until the function returns.
  const auto values = r.headers.Values("X-Forwarded-For");
  for (const auto& value : values) {
    std::string_view rest = value;
    while (true) {
      // Several headers are read in order as if they were one list. Blank items are skipped, so
      // "a,, b" gives two entries.
      auto comma = rest.find(',');
      std::string_view entry = base::TrimSpace(rest.substr(0, comma));
      if (!entry.empty()) entries.push_back(entry);
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  if (entries.empty()) return peer;
  // With proxies P1 and P2, a connection from P1 and the header "A, B, P2", P2 is skipped and B is
  // returned; A is never looked at.
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
    if (!trustedProxies.contains(std::string(*it))) return std::string(*it);
  }
  // Every entry is one of our proxies, so the left-most, the one furthest from this server, is the
  // best answer left.
  return std::string(entries.front());
}

bool isLoopback(std::string_view clientAddress) {
  // These two are texts that inet_pton cannot parse, so they have to be compared before the
  // numeric test.
  if (clientAddress == "localhost" || clientAddress == "@") return true;
  return !clientAddress.empty() && isLoopbackIP(clientAddress);
}

bool hostIsLocal(std::string_view host) {
  if (host.empty()) return false;
  // "localhost:8080" gives "localhost". A bracketed address without a port is not split, which is
  // why the next two lines take the brackets off.
  std::string_view name = splitHost(host).value_or(host);
  if (name.starts_with('[')) name.remove_prefix(1);
  if (name.ends_with(']')) name.remove_suffix(1);
  const std::string lower = base::AsciiLower(name);
  if (lower == "::1" || lower == "127.0.0.1" || lower == "localhost") return true;
  return isLoopbackIP(lower);
}

bool isLocalConsole(const Request& r, const std::set<std::string>& trustedProxies) {
  // A forwarded request, or one that arrives through a proxy of ours, was
  // made somewhere else, whatever its headers claim.
  if (hasForwardingHeader(r.headers)) return false;
  // Uses the address of the connection itself and not clientIP, so no header has a part in this
  // decision.
  const std::string peer = peerHost(r.remoteAddr);
  if (trustedProxies.contains(peer)) return false;
  // Both ends must be local: a loopback connection that asks for some other host name is not the
  // console.
  return isLoopback(peer) && hostIsLocal(r.host);
}

std::optional<std::string> bearerToken(const Request& r) {
  const std::string authz = r.headers.Get("Authorization");
  // "Bearer " is 7 characters long and something must follow it. If only blanks follow, the result
  // is an empty string and the cookie is not tried, so callers have to test for an empty token as
  // well as for none.
  if (authz.size() > 7 && base::HasPrefixFold(authz, "Bearer ")) {
    return std::string(base::TrimSpace(std::string_view(authz).substr(7)));
  }
  // An empty session cookie counts as none, and the search goes on to the query.
  if (auto cookie = cookieValue(r.headers, kSessionCookie); cookie && !cookie->empty()) {
    return cookie;
  }
  if (std::string q = r.QueryValue("access_token"); !q.empty()) return q;
  return std::nullopt;
}

bool isPublicPath(std::string_view path) {
  // These are the exceptions to the "/api/" prefix below, so they must be tested before it.
  if (path == "/api/pair" || path == "/api/pair/claim" || path == "/api/health") return true;
  // The prefix "/mcp/" ends in a slash and does not cover "/mcp" itself, so the bare path is
  // listed here.
  if (path == "/ws" || path == "/mcp") return false;
  for (std::string_view prefix :
       {"/mcp/", "/api/", "/playback/", "/subtitles/", "/stream/", "/artwork/"}) {
    if (path.starts_with(prefix)) return false;
  }
  // Public is the default. A new family of routes that needs a session must have its prefix added
  // above, or the middleware lets it through unchecked.
  return true;
}

std::optional<std::string> cookieValue(const Headers& h, std::string_view name) {
  for (const auto& header : h.Values("Cookie")) {
    std::string_view rest = header;
    while (!rest.empty()) {
      auto semi = rest.find(';');
      std::string_view pair = base::TrimSpace(rest.substr(0, semi));
      // Moves past this pair before it is judged, so that the continue below cannot loop forever
      // on the same one.
      rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
      auto eq = pair.find('=');
      if (eq == std::string_view::npos || base::TrimSpace(pair.substr(0, eq)) != name) continue;
      std::string_view value = base::TrimSpace(pair.substr(eq + 1));
      // Takes off one pair of surrounding quotes. The length test keeps a lone quote from counting
      // as both ends.
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
        value = value.substr(1, value.size() - 2);
      }
      // A cookie that is present but empty gives "", which differs from nullopt for no such
      // cookie.
      return std::string(value);
    }
  }
  return std::nullopt;
}

bool isSecureRequest(const Request& r) {
  return base::EqualFold(r.headers.Get("X-Forwarded-Proto"), "https");
}

// Returns a handler that either answers with a refusal or puts the caller into the request's
// context and calls next. pairing is held by reference and must outlive the handler.
Handler AuthMiddleware(Handler next, auth::Auth& pairing, AuthMiddlewareOptions opts) {
  std::set<std::string> proxies;
  for (const auto& p : opts.TrustedProxies) {
    std::string_view entry = base::TrimSpace(p);
    if (!entry.empty()) proxies.emplace(entry);
  }
  // Has to happen before the handler is built, because that moves proxies away.
  pairing.setTrustedProxies(proxies);

  return [next = std::move(next), &pairing, opts = std::move(opts), proxies = std::move(proxies)](
             ResponseWriter& w, Request& r) {
    // Comes before every other branch, so it also covers public paths and the console.
    if (isCrossSiteWrite(r, opts.AllowedOrigins)) {
      writeErr(w, 403, "cross-site request rejected");
      return;
    }
    // With TrustLoopback off nobody is the console, and local requests need a token like all
    // others.
    const bool console = opts.TrustLoopback && isLocalConsole(r, proxies);
    // Must stand before the public path test: this path has none of the listed prefixes and would
    // count as public.
    if (r.path.starts_with("/debug/pprof/")) {
      if (!console) {
        writeErr(w, 403, "forbidden");
        return;
      }
      r.ctx = WithConsole(WithClientIP(r.ctx, clientIP(r, proxies)));
      next(w, r);
      return;
    }
    // The context is passed on unchanged, so handlers of public paths get no client address and no
    // session from here.
    if (isPublicPath(r.path)) {
      next(w, r);
      return;
    }
    std::string ip = clientIP(r, proxies);
    if (console) {
      r.ctx = WithConsole(WithClientIP(r.ctx, std::move(ip)));
      next(w, r);
      return;
    }

    auto token = bearerToken(r);
    if (!token || token->empty()) {
      writeErr(w, 401, "authentication required");
      return;
    }
    auto found = pairing.Verify(r.ctx, *token);
    // A lookup that failed answers 500, while one that worked and found nothing goes on and may
    // end in 401; a storage fault is thus not reported as a revoked session.
    if (!found) {
      writeErr(w, 500, "auth check failed");
      return;
    }
    std::optional<auth::Session> session = std::move(*found);
    const bool paired = session.has_value();
    // Account tokens are tried only after the pairing lookup found nothing, and only if the prefix
    // fits, so other unknown tokens never reach the verifier.
    if (!session && opts.Account != nullptr && token->size() > 3 &&
        token->starts_with(kAccountTokenPrefix)) {
      // The verifier limits its calls to the service per client address.
      if (auto claims = opts.Account->ValidateAccountToken(WithClientIP(r.ctx, ip), *token)) {
        // Without a resolver, or when it finds nobody, the session is still built but has an empty
        // user ID.
        std::string user = opts.ResolveAccountUser ? opts.ResolveAccountUser(r.ctx, *claims) : "";
        session = accountSession(*token, *claims, std::move(user), pairing.now());
      }
    }
    if (!session) {
      writeErr(w, 401, "invalid or revoked session");
      return;
    }
    // An option that is not set means no such switch. The console has already been passed on
    // above, so turning remote access off does not lock it out.
    if (opts.RemoteAccessEnabled && !opts.RemoteAccessEnabled(r.ctx)) {
      writeErr(w, 403, "remote access is disabled by the server owner");
      return;
    }
    // The key joins session and address, so one session used from two addresses is counted
    // separately for each.
    if (!pairing.allowRemote(session->id + "|" + auth::addressKey(ip), pairing.now())) {
      w.header().Set("Retry-After", "60");
      writeErr(w, 429, "remote session rate limit exceeded");
      return;
    }
    // For answers that stay open (the live hub's sockets): asked again once
    // such an answer is registered where revocations find it, it catches a
    // revocation that came between these checks and that registration.
    Readmission readmit = [&pairing, &opts, paired, token = std::move(*token),
                           sessionId = session->id](
                              const base::Context& ctx) -> std::optional<AccessRefusal> {
      // An account session has no pairing record to look up again, so for it only the remote
      // access switch is asked once more.
      if (paired) {
        auto again = pairing.Verify(ctx, token);
        if (!again) return AccessRefusal{500, "auth check failed"};
        // The token must still lead to the same session; finding some other one counts as revoked.
        if (!*again || (*again)->id != sessionId) {
          return AccessRefusal{401, "invalid or revoked session"};
        }
      }
      if (opts.RemoteAccessEnabled && !opts.RemoteAccessEnabled(ctx)) {
        return AccessRefusal{403, "remote access is disabled by the server owner"};
      }
      return std::nullopt;
    };
    // ip and session are moved only here, after their last use; readmit took its own copy of the
    // session ID earlier. It also refers to pairing and to this handler's opts, so both must
    // outlive every answer that keeps it.
    r.ctx = WithReadmission(WithSession(WithClientIP(r.ctx, std::move(ip)), std::move(*session)),
                            std::move(readmit));
    next(w, r);
  };
}

}  // namespace orvane::server::access
