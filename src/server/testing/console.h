// Handler tests that are about what a route does, not about who may call
// it, serve their requests as the local console.
#pragma once

#include <utility>

#include "server/http/http.h"
#include "server/http/session_context.h"

namespace orvane::server::testing {

// next with every request from a loopback peer marked as the local
// console, as the authentication middleware marks a loopback caller with a
// local Host; requests from elsewhere keep whatever their test gave them
// (nothing: an unidentified caller).
inline http::Handler AsConsole(http::Handler next) {
  return [next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
    if (r.remoteAddr.starts_with("127.") || r.remoteAddr.starts_with("[::1]")) {
      r.ctx = http::WithConsole(r.ctx);
    }
    next(w, r);
  };
}

}  // namespace orvane::server::testing
