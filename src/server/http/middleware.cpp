// Request middleware: the cross-site write test, CORS and the request log.
#include "server/http/middleware.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/text.h"
#include "base/url.h"
#include "graph/query_counter.h"
#include "server/http/events.h"
#include "server/http/reply.h"

namespace orvane::server::http {
namespace {

bool allDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// "scheme://host:port" lower-cased, the scheme's default port written out,
// for an http or https URL that is no more than an origin (nothing after the
// host but an optional "/"); "" for anything else, "null" included.
std::string originKey(std::string_view text) {
  auto parsed = base::Url::Parse(text);
  if (!parsed || !parsed->HasAuthority() || parsed->EncodedHost().empty()) return "";
  if (parsed->HasUserinfo() || parsed->HasQuery() || parsed->HasFragment()) return "";
  if (!parsed->EncodedPath().empty() && parsed->EncodedPath() != "/") return "";
  std::string scheme = base::AsciiLower(parsed->Scheme());
  if (scheme != "http" && scheme != "https") return "";
  std::string port = scheme == "https" ? "443" : "80";
  // An empty port, a colon with nothing after it, keeps the default. A given one is written back
  // from its number, so an http origin without a port and the same one with port 80 end up with
  // the same key.
  if (parsed->HasPort() && !parsed->Port().empty()) {
    if (!allDigits(parsed->Port()) || parsed->PortNumber() == 0) return "";
    port = std::to_string(parsed->PortNumber());
  }
  return scheme + "://" + base::AsciiLower(parsed->EncodedHost()) + ":" + port;
}

}  // namespace

// --- cross-site writes ---

bool isForeignOrigin(const Request& r, const std::vector<std::string>& allowedOrigins) {
  auto origins = r.headers.Values("Origin");
  // No header means nothing to judge. A header that is present but empty still gives one value,
  // which fails both tests below.
  if (origins.empty()) return false;
  // This server speaks plain HTTP; a TLS front (the tunnel, a proxy) says
  // so in X-Forwarded-Proto. A page cannot set that header on a cross-site
  // request without a preflight, which CORS refuses.
  const std::string forwardedProto = r.headers.Get("X-Forwarded-Proto");
  std::string_view proto = forwardedProto;
  // With several proxies the header may be a list; only the first item counts, so "https, http"
  // reads as https.
  proto = base::TrimSpace(proto.substr(0, proto.find(',')));
  const std::string own =
      originKey((base::EqualFold(proto, "https") ? "https://" : "http://") + r.host);
  for (const auto& value : origins) {
    std::string_view origin = base::TrimSpace(value);
    const std::string key = originKey(origin);
    // An unusable Host leaves own empty, and "null" has an empty key too; without the first test
    // the two would match.
    if (!key.empty() && key == own) continue;
    if (corsOriginAllowed(origin, allowedOrigins)) continue;
    return true;
  }
  return false;
}

bool isCrossSiteWrite(const Request& r, const std::vector<std::string>& allowedOrigins) {
  if (r.method == "GET" || r.method == "HEAD" || r.method == "OPTIONS") return false;
  return isCrossSiteRequest(r, allowedOrigins);
}

bool isCrossSiteRequest(const Request& r, const std::vector<std::string>& allowedOrigins) {
  for (const auto& site : r.headers.Values("Sec-Fetch-Site")) {
    if (site == "cross-site") return true;
  }
  return isForeignOrigin(r, allowedOrigins);
}

// --- CORS ---

std::vector<std::string> corsOriginConfig(const std::vector<std::string>& values) {
  std::string value;
  // The first value with content decides even if it yields no origin: "," is not blank, so later
  // values are ignored and the result is empty.
  for (const std::string& raw : values) {
    value = std::string(base::TrimSpace(raw));
    if (!value.empty()) break;
  }
  std::vector<std::string> out;
  std::string_view rest = value;
  while (!rest.empty()) {
    auto comma = rest.find(',');
    auto piece = base::TrimSpace(rest.substr(0, comma));
    if (!piece.empty()) out.emplace_back(piece);
    // For the last piece, npos + 1 would wrap to 0, remove nothing and loop for ever.
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return out;
}

std::string normalizeCORSOrigin(std::string_view text) {
  text = base::TrimSpace(text);
  if (text.empty() || text == "*") return "";
  auto parsed = base::Url::Parse(text);
  if (!parsed) return "";
  std::string scheme = base::AsciiLower(parsed->Scheme());
  if (scheme != "http" && scheme != "https") return "";
  // Only host and port are kept, so user, path and query fall away. The port stays as written;
  // unlike originKey, no default is filled in.
  std::string_view host = parsed->EncodedHostAndPort();
  if (!parsed->HasAuthority() || parsed->EncodedHost().empty()) return "";
  return scheme + "://" + base::AsciiLower(host);
}

bool corsOriginAllowed(std::string_view origin, const std::vector<std::string>& allowedOrigins) {
  std::string want = normalizeCORSOrigin(origin);
  // An entry such as "*" also normalises to "", so an empty origin must leave before the
  // comparison.
  if (want.empty()) return false;
  for (const auto& entry : allowedOrigins) {
    if (normalizeCORSOrigin(entry) == want) return true;
  }
  return false;
}

void addVary(Headers& h, std::string_view name) {
  for (const auto& value : h.Values("Vary")) {
    std::string_view rest = value;
    while (true) {
      auto comma = rest.find(',');
      // Whole items are compared, so "Accept" is not taken as listed in "Accept-Encoding".
      if (base::EqualFold(base::TrimSpace(rest.substr(0, comma)), name)) return;
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  h.Add("Vary", std::string(name));
}

Handler CORSMiddleware(Handler next, std::vector<std::string> allowed) {
  return [next = std::move(next), allowed = std::move(allowed)](ResponseWriter& w, Request& r) {
    const std::string header = r.headers.Get("Origin");
    std::string origin(base::TrimSpace(header));
    if (origin.empty()) {
      next(w, r);
      return;
    }
    bool preflight = r.method == "OPTIONS";
    if (!corsOriginAllowed(origin, allowed)) {
      // A refused origin stops only the preflight. Other methods run without CORS headers, and the
      // browser then keeps the answer from the page.
      if (preflight) {
        writePlainError(w, 403, "CORS origin not allowed");
        return;
      }
      next(w, r);
      return;
    }
    // The headers go in before next runs, because next may send the status line. Vary tells caches
    // that the answer depends on the request's origin.
    Headers& h = w.header();
    addVary(h, "Origin");
    addVary(h, "Access-Control-Request-Method");
    addVary(h, "Access-Control-Request-Headers");
    // The origin goes back as sent, trimmed but not normalised: the browser compares it with its
    // own spelling, and "*" is not accepted together with credentials.
    h.Set("Access-Control-Allow-Origin", origin);
    h.Set("Access-Control-Allow-Credentials", "true");
    h.Set("Access-Control-Allow-Methods", "GET, HEAD, POST, PUT, DELETE, OPTIONS");
    h.Set("Access-Control-Allow-Headers", "Authorization, Content-Type, Range, X-Requested-With");
    h.Set("Access-Control-Expose-Headers",
          "Accept-Ranges, Content-Length, Content-Range, Location, X-Total-Count, "
          "X-Subtitle-Burn-In-Required, X-DB-Queries");
    h.Set("Access-Control-Max-Age", "600");
    if (preflight) {
      w.WriteHeader(204);
      return;
    }
    next(w, r);
  };
}

// --- request log ---

CountingResponseWriter::CountingResponseWriter(ResponseWriter& inner,
                                               std::function<void()> beforeHeader)
    : inner_(inner), beforeHeader_(std::move(beforeHeader)) {}

void CountingResponseWriter::WriteHeader(int status) {
  if (status_ != 0) return;  // a second status is swallowed, not passed on
  // Set before the hook runs, so a WriteHeader call from inside it would return at once. The hook
  // in turn must come before the inner call, or its header would come too late for the answer.
  status_ = status;
  if (beforeHeader_) beforeHeader_();
  inner_.WriteHeader(status);
}

// A write that fails part-way may still have sent some of its bytes (a
// client that went away, a file that ended early, the server stopping); the
// inner writer's own count says how many.
int64_t CountingResponseWriter::sentOnFailure(int64_t before) const {
  // If the inner count went from 100 to 140, 40 bytes were sent. The floor of 0 keeps a failure
  // from lowering the total.
  return std::max<int64_t>(0, inner_.bytesWritten() - before);
}

base::Error CountingResponseWriter::Write(std::string_view data) {
  // The implied 200 goes through WriteHeader here, so that the hook runs before the first body
  // bytes.
  if (status_ == 0) WriteHeader(200);
  const int64_t before = inner_.bytesWritten();
  auto err = inner_.Write(data);
  bytes_ += err ? sentOnFailure(before) : static_cast<int64_t>(data.size());
  return err;
}

base::Error CountingResponseWriter::SendFile(int fd, int64_t offset, int64_t length) {
  if (status_ == 0) WriteHeader(200);
  const int64_t before = inner_.bytesWritten();
  auto err = inner_.SendFile(fd, offset, length);
  if (err) {
    bytes_ += sentOnFailure(before);
  } else if (length > 0) {
    bytes_ += length;
  }
  return err;
}

base::Error CountingResponseWriter::UpgradeWebSocket(WebSocketHandler handler) {
  auto err = inner_.UpgradeWebSocket(std::move(handler));
  // The upgrade bypasses this class's WriteHeader, so the hook does not run here. A refused
  // upgrade leaves status_ as it was, and a later error status is still passed on.
  if (!err && status_ == 0) status_ = 101;
  return err;
}

Handler RequestLogMiddleware(Handler next) {
  return [next = std::move(next)](ResponseWriter& w, Request& r) {
    auto start = std::chrono::steady_clock::now();
    auto counted = graph::WithQueryCounter(r.ctx);
    r.ctx = counted.ctx;
    const auto& counter = counted.counter;
    // The hook reads the count as the status goes out. It can hold references because cw, which
    // owns it, ends with this call.
    CountingResponseWriter cw(w, [&w, &counter] {
      w.header().Set("X-DB-Queries", std::to_string(graph::Count(counter)));
    });
    next(cw, r);
    // The test comes after next, so artwork answers still get X-DB-Queries with their status.
    if (r.path.starts_with("/artwork/")) return;
    // The server may still be sending the answer to a slow client; the line
    // is written when it is done, with the bytes that went out.
    cw.WhenSent([start, method = r.method, path = r.path,
                 status = cw.status() != 0 ? cw.status() : 200, queries = graph::Count(counter),
                 remote = remoteAddrHost(r.remoteAddr)](int64_t bytes) {
      // This may run after the middleware has returned, so it holds copies. The query count was
      // taken when next returned and can exceed the header's; a handler that set no status is
      // logged as 200.
      auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
          std::chrono::steady_clock::now() - start);
      base::JsonObject fields;
      fields["method"] = method;
      fields["path"] = path;
      fields["status"] = status;
      fields["bytes"] = bytes;
      fields["duration_ms"] = static_cast<int64_t>(elapsed.count());
      fields["db_queries"] = queries;
      fields["remote"] = remote;
      logEvent("request", std::move(fields));
    });
  };
}

}  // namespace orvane::server::http
