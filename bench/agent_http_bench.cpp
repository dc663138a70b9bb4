// The agent routes and MCP over HTTP on a copy of the shared benchmark
// catalogue given on the command line (the benchmark writes into it): the
// real agent services (one per request, bound to the caller, with the
// library search index the server keeps current), the real agent and MCP
// route families and the real HTTP adapter on loopback, asked as the local
// console by a keep-alive client. Set-up fills the copy as
// agent_tools_bench does (generated audio vectors and features) and brings
// its search index up to date, as the server's background work does.
// Figures, beside their goals: p50 and p99 of --calls calls (default 200)
// each of `tools/call get_entity` and `find_similar` through POST /mcp,
// GET /api/agent/entity/{id} and GET /api/agent/facets (warm; the first,
// cold call noted), goal p99 <= 20 ms each; POST /api/ask "albums like
// <an album>", and the same with q made 1,000,000 bytes long, goal p99 <=
// 100 ms each; the peak resident size.
//
// Usage: agent_http_bench <catalogue> [--vectors N] [--calls C]
#include <sys/resource.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "agent_catalogue.h"
#include "base/context.h"
#include "base/json.h"
#include "catalogue_flags.h"
#include "goal_lines.h"
#include "graph/search/search_index.h"
#include "graph/store.h"
#include "httpclient/httpclient.h"
#include "modes/registry.h"
#include "server/access/access_policy.h"
#include "server/access/active_profile.h"
#include "server/http/http.h"
#include "server/http/http_server.h"
#include "server/http/session_context.h"
#include "server/routes/agent_service.h"
#include "server/routes/library_search.h"
#include "server/routes/routes_agent.h"
#include "server/routes/routes_mcp.h"

namespace {

using orvane::base::Context;
using orvane::base::Error;
using orvane::bench::millis;
using orvane::bench::noted;
using orvane::bench::Percentile;
using orvane::bench::verdict;
using orvane::graph::Store;
using Clock = std::chrono::steady_clock;
namespace routes = orvane::server::routes;
namespace http = orvane::server::http;

constexpr double kReadGoalMs = 20;
constexpr double kAskGoalMs = 100;
constexpr std::size_t kLongAsk = 1000000;

// The search index brought up to date and merged, as the server's
// start-up refresh leaves it.
Error refreshSearchIndex(Store& store, const Context& ctx) {
  const auto start = Clock::now();
  if (Error err = store.search().EnsureSchema(ctx)) return err;
  int64_t total = 0;
  for (;;) {
    auto done = store.search().RefreshBatch(ctx, 5000);
    if (!done) return done.error();
    if (*done == 0) break;
    total += *done;
  }
  for (;;) {
    auto more = store.search().MergeStep(ctx, orvane::graph::kSearchMergePages);
    if (!more) return more.error();
    if (!*more) break;
  }
  // The server checkpoints its log as it goes; a log left holding the
  // whole index would slow every read of the figures below.
  if (Error err = store.TruncateWAL(ctx)) return err;
  noted("search index brought up to date",
        fmt::format("{} entities in {:.0f} ms", total, millis(Clock::now() - start)));
  return {};
}

// A keep-alive client of the loopback server.
class Caller {
 public:
  explicit Caller(std::string base)
      : base_(std::move(base)),
        client_(orvane::httpclient::Options{.idle_timeout = std::chrono::seconds(60)}) {}

  // calls requests made by req(i); a status other than 200 counts as a
  // failure with its body.
  template <class Make>
  orvane::bench::TimedCalls time(int calls, Make req) {
    orvane::bench::TimedCalls t;
    for (int i = 0; i < calls; ++i) {
      orvane::httpclient::Request r = req(i);
      r.url = base_ + r.url;
      const auto start = Clock::now();
      auto got = client_.Fetch(Context::Background(), r);
      t.ms.push_back(millis(Clock::now() - start));
      std::string problem;
      if (!got) {
        problem = got.error().message();
      } else if (got->head.status != 200) {
        problem = fmt::format("{} {}", got->head.status, got->body.substr(0, 200));
      } else if (got->body.find("\"error\"") != std::string::npos &&
                 got->body.find("\"jsonrpc\"") != std::string::npos) {
        problem = got->body.substr(0, 200);
      }
      if (!problem.empty() && t.failures++ == 0) t.firstError = problem;
    }
    return t;
  }

 private:
  std::string base_;
  orvane::httpclient::Client client_;
};

orvane::httpclient::Request get(std::string path) {
  return {.method = "GET", .url = std::move(path)};
}

orvane::httpclient::Request post(std::string path, std::string body) {
  return {.method = "POST",
          .url = std::move(path),
          .headers = {{"Content-Type", "application/json"}},
          .body = std::move(body)};
}

std::string toolCall(int i, std::string_view tool, std::string_view arguments) {
  return fmt::format(
      R"({{"jsonrpc":"2.0","id":{},"method":"tools/call","params":{{"name":"{}","arguments":{}}}}})",
      i + 1, tool, arguments);
}

}  // namespace

int main(int argc, char** argv) {
  orvane::bench::AgentBenchArgs args;
  std::unique_ptr<Store> opened;
  if (int code = orvane::bench::OpenAgentCatalogue(argc, argv, args, opened)) return code;
  Store& store = *opened;
  const int calls = args.calls;
  const Context ctx = Context::Background();
  if (Error err = refreshSearchIndex(store, ctx)) {
    std::fprintf(stderr, "search index: %s\n", err.message().c_str());
    return 1;
  }

  orvane::modes::Registry modes;
  const std::function<void()> accessChanged = [] {};
  orvane::server::access::AccessControl access(&store, accessChanged);
  orvane::server::access::ActiveProfiles profiles(&store);
  routes::LibrarySearch search(routes::LibrarySearchServices{.store = &store});
  routes::AgentServices agents({.store = &store,
                                .modes = &modes,
                                .access = &access,
                                .active = &profiles,
                                .search = &search});
  routes::AgentRoutes agentRoutes(
      {.agents = &agents, .store = &store, .access = &access});
  routes::MCPRoutes mcpRoutes(
      {.access = &access,
       .tools = [&](const http::Request& r, const orvane::server::access::AccessPolicy& policy)
           -> std::unique_ptr<orvane::agentapi::AgentToolService> {
         return agents.agentService(r, &policy);
       },
       .scopes = [](const http::Request& r) { return routes::requestScopes(r); },
       .version = "bench"});
  http::Router router;
  auto on = [](auto& family, auto method) -> http::Handler {
    return [&family, method](http::ResponseWriter& w, http::Request& r) { (family.*method)(w, r); };
  };
  (void)router.Handle("POST /mcp", on(mcpRoutes, &routes::MCPRoutes::mcpHTTP));
  (void)router.Handle("GET /api/agent/entity/{id}",
                      on(agentRoutes, &routes::AgentRoutes::agentEntity));
  (void)router.Handle("GET /api/agent/facets", on(agentRoutes, &routes::AgentRoutes::agentFacets));
  (void)router.Handle("POST /api/ask", on(agentRoutes, &routes::AgentRoutes::postAsk));
  http::Handler handler = [&router](http::ResponseWriter& w, http::Request& r) {
    r.ctx = http::WithConsole(r.ctx);
    router.Serve(w, r);
  };
  auto server = http::HTTPServer::Listen({.addr = "127.0.0.1:0"}, std::move(handler));
  if (!server) {
    std::fprintf(stderr, "listen: %s\n", server.error().message().c_str());
    return 1;
  }
  Caller caller("http://" + (*server)->Addr());

  const orvane::bench::AgentSamples samples =
      orvane::bench::SampleAgentInputs(store, ctx, calls, "music.album");
  if (samples.empty()) {
    std::fprintf(stderr, "the catalogue has no entities, seeds or albums to ask for\n");
    return 1;
  }
  const std::vector<std::string>& entities = samples.entities;
  const std::vector<std::string>& seeds = samples.seeds;
  const std::vector<std::string>& albums = samples.names;
  const auto pick = orvane::bench::AgentSamples::Pick;

  orvane::bench::ReportCalls(
      "POST /mcp tools/call get_entity",
      caller.time(calls,
                  [&](int i) {
                    return post("/mcp",
                                toolCall(i, "get_entity",
                                         fmt::format(R"({{"id":{}}})", orvane::bench::JSONString(
                                                                           pick(entities, i)))));
                  }),
      kReadGoalMs);
  orvane::bench::ReportCalls(
      "POST /mcp tools/call find_similar",
      caller.time(calls,
                  [&](int i) {
                    return post("/mcp",
                                toolCall(i, "find_similar",
                                         fmt::format(R"({{"seedId":{}}})",
                                                     orvane::bench::JSONString(pick(seeds, i)))));
                  }),
      kReadGoalMs);
  orvane::bench::ReportCalls(
      "GET /api/agent/entity/{id}",
      caller.time(calls, [&](int i) { return get("/api/agent/entity/" + pick(entities, i)); }),
      kReadGoalMs);
  const std::string facets = "/api/agent/facets?facet=genres&mode=music";
  const orvane::bench::TimedCalls cold = caller.time(1, [&](int) { return get(facets); });
  noted("GET /api/agent/facets genres over music, cold (first call)",
        fmt::format("{:.2f} ms{}", Percentile(cold.ms, 0.5),
                    cold.failures ? " (failed: " + cold.firstError + ")" : ""));
  orvane::bench::ReportCalls("GET /api/agent/facets, warm",
                             caller.time(calls, [&](int) { return get(facets); }), kReadGoalMs);
  orvane::bench::ReportCalls(
      "POST /api/ask \"albums like <album>\"",
      caller.time(calls,
                  [&](int i) {
                    return post(
                        "/api/ask",
                        fmt::format(R"({{"q":{}}})",
                                    orvane::bench::JSONString("albums like " + pick(albums, i))));
                  }),
      kAskGoalMs);
  orvane::bench::ReportCalls(
      "POST /api/ask, q of 1,000,000 bytes",
      caller.time(calls,
                  [&](int i) {
                    std::string q = "albums like " + pick(albums, i) + ", ";
                    while (q.size() < kLongAsk) q += "bright warm evening records ";
                    q.resize(kLongAsk);
                    return post("/api/ask",
                                fmt::format(R"({{"q":{}}})", orvane::bench::JSONString(q)));
                  }),
      kAskGoalMs);

  struct rusage ru {};
  getrusage(RUSAGE_SELF, &ru);
  noted("peak resident size", fmt::format("{:.0f} MiB", ru.ru_maxrss / 1024.0));
  (void)(*server)->Shutdown(std::chrono::seconds(5));
  server->reset();
  search.stop();
  (void)store.Close();
  return 0;
}
