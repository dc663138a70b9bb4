// Timing a catalogue read route while something else runs: the request
// served through the route's handler (catalog_routes.h) at a household's
// pace, as the local console, each read timed alone.
#pragma once

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "catalog_routes.h"
#include "server/http/session_context.h"
#include "server/testing/recorder.h"

namespace orvane::bench {

// Serves GET target through routes, sleeping pace before each read, while
// more() holds; the times of the reads in ms. A read answered other than
// 200 ends them: it is said on standard error under label and nothing is
// answered.
inline std::vector<double> PacedReads(const CatalogRoutes& routes, const std::string& target,
                                      std::chrono::milliseconds pace,
                                      const std::function<bool()>& more,
                                      const char* label = "paced read") {
  using Clock = std::chrono::steady_clock;
  const base::Context console = server::http::WithConsole(base::Context::Background());
  std::vector<double> ms;
  while (more()) {
    std::this_thread::sleep_for(pace);
    server::testing::ResponseRecorder w;
    auto r = server::testing::MakeRequest("GET", target);
    r.ctx = console;
    const auto start = Clock::now();
    routes.router().Serve(w, r);
    const double took = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    if (w.code() != 200) {
      std::fprintf(stderr, "%s: %s answered %d\n", label, target.c_str(), w.code());
      return {};
    }
    ms.push_back(took);
  }
  return ms;
}

}  // namespace orvane::bench
