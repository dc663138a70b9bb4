// Request middleware of the server: the cross-site write test (the
// authentication middleware refuses what it finds), CORS, and the request
// log with its per-request catalogue query count.
//
// Everything here is stateless or per request and safe from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "server/http/http.h"
#include "server/http/session_context.h"

namespace orvane::server::http {

// --- cross-site writes ---

// True when the request carries an Origin header (any of them, when
// repeated) that names neither the request's own origin nor an origin the
// CORS configuration allows (corsOriginAllowed over allowedOrigins). The own
// origin is http (https when X-Forwarded-Proto says so) with the Host
// header's host and port, default ports included. "null", an empty value and
// anything that is not an http or https origin are foreign. The WebSocket
// upgrade check uses it too.
bool isForeignOrigin(const Request& r, const std::vector<std::string>& allowedOrigins);

// True for a request that a page of another site may have sent, whatever
// its method: Sec-Fetch-Site is exactly "cross-site" or the origin is
// foreign (isForeignOrigin). For the few GET routes that change state.
bool isCrossSiteRequest(const Request& r, const std::vector<std::string>& allowedOrigins);

// isCrossSiteRequest for a method other than exactly GET, HEAD or OPTIONS.
bool isCrossSiteWrite(const Request& r, const std::vector<std::string>& allowedOrigins);

// --- CORS ---

// The configured origins from the values of QUORVEX_WEB_APP_ORIGIN,
// ORVANE_WEB_APP_ORIGIN and QUORVEX_CORS_ORIGINS in that order: the first
// that is not empty once trimmed, split at commas, pieces trimmed, empty
// pieces dropped. The program reads the variables once at start-up.
std::vector<std::string> corsOriginConfig(const std::vector<std::string>& values);
// "scheme://host[:port]" lower-cased for an http or https URL with a host;
// "" for anything else, including "" and "*".
std::string normalizeCORSOrigin(std::string_view text);
// True when the normalised origin is not empty and equals the normalisation
// of an entry of allowedOrigins (as corsOriginConfig gives them).
bool corsOriginAllowed(std::string_view origin, const std::vector<std::string>& allowedOrigins);
// Appends name to Vary unless a Vary value already lists it (any case).
void addVary(Headers& h, std::string_view name);

// The CORS layer: answers preflights itself (204 when allowed, 403 plain
// text "CORS origin not allowed" when not) and adds the CORS headers to
// allowed requests: those whose origin is among allowedOrigins
// (corsOriginAllowed).
Handler CORSMiddleware(Handler next, std::vector<std::string> allowedOrigins = {});

// --- request log ---

// Wraps a response writer: remembers the first status (a body write without
// one counts as 200; a later status is swallowed), counts body bytes, and
// calls beforeHeader once just
// before the status line is written. A write or SendFile that fails counts
// the bytes the inner writer reports as written before it failed, so a
// stream cut short is logged with what it sent. Used by one thread at a
// time.
class CountingResponseWriter final : public ResponseWriter {
 public:
  CountingResponseWriter(ResponseWriter& inner, std::function<void()> beforeHeader);

  Headers& header() override { return inner_.header(); }
  void WriteHeader(int status) override;
  base::Error Write(std::string_view data) override;
  base::Error Flush() override { return inner_.Flush(); }
  int status() const override { return status_; }
  int64_t bytesWritten() const override { return bytes_; }
  bool headerWritten() const override { return status_ != 0; }
  bool CanSendFile() const override { return inner_.CanSendFile(); }
  base::Error SendFile(int fd, int64_t offset, int64_t length) override;
  // Passed through; an accepted upgrade counts as status 101.
  base::Error UpgradeWebSocket(WebSocketHandler handler) override;
  void WhenSent(std::function<void(int64_t bytes)> done) override {
    inner_.WhenSent(std::move(done));
  }
  void Abort() override { inner_.Abort(); }
  ResponseWriter& unwrap() { return inner_; }

 private:
  int64_t sentOnFailure(int64_t before) const;

  ResponseWriter& inner_;
  std::function<void()> beforeHeader_;
  int status_ = 0;
  int64_t bytes_ = 0;
};

// The request log: gives the request a fresh catalogue query counter, sets
// X-DB-Queries when the status line is written, and logs the structured
// event "request" once the answer has gone out (except for /artwork/
// paths).
Handler RequestLogMiddleware(Handler next);

}  // namespace orvane::server::http
