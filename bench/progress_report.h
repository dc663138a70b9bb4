// The progress routes as the server wires them for the local console, and
// one whole PUT /api/progress report through the handler, timed: shared by
// the benchmarks that time a player's reports beside other work.
#pragma once

#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>
#include <utility>

#include "graph/store.h"
#include "server/access/access_policy.h"
#include "server/access/active_profile.h"
#include "server/http/session_context.h"
#include "server/routes/activity.h"
#include "server/routes/routes_progress.h"
#include "server/testing/recorder.h"

namespace orvane::bench {

// The progress routes over store, without a live hub.
struct ProgressService {
  explicit ProgressService(graph::Store& store)
      : access(&store, [] {}),
        active(&store),
        activity(server::routes::ActivityOptions{
            .store = &store, .live = nullptr, .now = {}, .activeProfile = {}, .diag = {}}),
        routes({.store = &store,
                .access = &access,
                .active = &active,
                .activity = &activity,
                .live = nullptr}) {}
  server::access::AccessControl access;
  server::access::ActiveProfiles active;
  server::routes::ActivityTracker activity;
  server::routes::ProgressRoutes routes;
};

// A request of the local console.
inline server::http::Request ConsoleRequest(std::string_view method, std::string target,
                                            std::string body = "") {
  auto r = server::testing::MakeRequest(method, std::move(target), std::move(body));
  r.ctx = server::http::WithConsole(r.ctx);
  return r;
}

// One report of position 31 + k s of an hour through the PUT handler: its
// time in milliseconds, or a negative value after printing an answer other
// than 200.
inline double PutProgressReport(ProgressService& service, const std::string& entityId, int k) {
  auto r = ConsoleRequest("PUT", "/api/progress/" + entityId,
                          "{\"positionSec\":" + std::to_string(31 + k) + ",\"durationSec\":3600}");
  r.pathValues["entityId"] = entityId;
  server::testing::ResponseRecorder w;
  const auto start = std::chrono::steady_clock::now();
  service.routes.putProgress(w, r);
  const double ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  if (w.code() != 200) {
    std::fprintf(stderr, "report: %d %s\n", w.code(), w.body().c_str());
    return -1;
  }
  return ms;
}

}  // namespace orvane::bench
