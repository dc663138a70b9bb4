// Requests served in process through a router, as the benchmarks that time
// handlers send them: a family's method bound as a handler, and one
// request's time.
#pragma once

#include <chrono>
#include <cstdio>
#include <string>

#include "goal_lines.h"
#include "server/http/http.h"
#include "server/testing/recorder.h"

namespace orvane::bench {

// The method of family (which outlives the handler) as a handler.
template <typename Family>
server::http::Handler Bound(Family& family, void (Family::*method)(server::http::ResponseWriter&,
                                                                   server::http::Request&)) {
  return [&family, method](server::http::ResponseWriter& w, server::http::Request& r) {
    (family.*method)(w, r);
  };
}

// Serves r through router: its time in milliseconds, or -1 after printing
// an answer other than want; body, when given, gets the answer.
inline double TimedServe(const server::http::Router& router, server::http::Request& r, int want,
                         std::string* body = nullptr) {
  server::testing::ResponseRecorder w;
  const auto start = std::chrono::steady_clock::now();
  router.Serve(w, r);
  const double ms = millis(std::chrono::steady_clock::now() - start);
  if (w.code() != want) {
    std::fprintf(stderr, "%s %s answered %d: %s\n", r.method.c_str(), r.target.c_str(), w.code(),
                 w.body().substr(0, 200).c_str());
    return -1;
  }
  if (body != nullptr) *body = w.body();
  return ms;
}

// A GET of target as who through router (TimedServe, 200 wanted); bytes,
// when given, gets the answer's size.
inline double TimedGet(const server::http::Router& router, const base::Context& who,
                       const std::string& target, std::size_t* bytes = nullptr) {
  auto r = server::testing::MakeRequest("GET", target);
  r.ctx = who;
  std::string body;
  const double ms = TimedServe(router, r, 200, bytes != nullptr ? &body : nullptr);
  if (bytes != nullptr) *bytes = body.size();
  return ms;
}

}  // namespace orvane::bench
