// The agent tools over a copy of the shared benchmark catalogue given on
// the command line (the benchmark writes into it), as `orvaned mcp` serves
// them: one agent service with the ranking engine, no profile and every
// entity visible, each tool run through Call. Set-up fills the copy with
// generated local audio vectors (500,000 by default) and, for every music
// track without them, generated audio features. Figures, beside their
// goals: p50 and p99 of --calls calls (default 200) each of get_entity,
// search_library (search and filter modes), features, facet_browse (warm;
// the first, cold call noted), find_similar and semantic_search by seed,
// goal p99 <= 20 ms each; a text probe's cost beyond a loopback fake
// embedder (semantic_search by text against the same search by seed,
// beside the fake's bare round trip), goal <= 2 ms; the peak resident size.
//
// Usage: agent_tools_bench <catalogue> [--vectors N] [--calls C]
#include <sys/resource.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "agent_catalogue.h"
#include "agentapi/facet_cache.h"
#include "agentapi/service.h"
#include "audio_vectors.h"
#include "base/context.h"
#include "base/json.h"
#include "base/sqlite/sqlite.h"
#include "catalogue_flags.h"
#include "enrich/secure_client.h"
#include "goal_lines.h"
#include "graph/store.h"
#include "graph/vectors/vectors.h"
#include "httpclient/testing/fake_service.h"
#include "semantic/embedder.h"
#include "semantic/engine.h"

namespace {

namespace sql = orvane::base::sqlite;
namespace vec = orvane::bench::vectors;
using orvane::base::Context;
using orvane::base::Error;
using orvane::bench::millis;
using orvane::bench::noted;
using orvane::bench::Percentile;
using orvane::bench::verdict;
using orvane::graph::Store;
using Clock = std::chrono::steady_clock;

constexpr double kToolGoalMs = 20;
constexpr double kTextProbeGoalMs = 2;

// calls calls of the tool, each with the arguments args(i) makes.
template <class Args>
orvane::bench::TimedCalls timeTool(orvane::agentapi::Service& service, const Context& ctx,
                                   std::string_view tool, int calls, Args args) {
  orvane::bench::TimedCalls t;
  const auto scopes = orvane::agentapi::ScopeSet::All();
  for (int i = 0; i < calls; ++i) {
    const orvane::base::RawJson a{args(i)};
    const auto start = Clock::now();
    auto got = service.Call(ctx, tool, a, scopes);
    t.ms.push_back(millis(Clock::now() - start));
    if (!got) {
      if (t.failures++ == 0) t.firstError = got.error().message();
    }
  }
  return t;
}

void report(const std::string& label, const orvane::bench::TimedCalls& t) {
  orvane::bench::ReportCalls(label, t, kToolGoalMs);
}

}  // namespace

int main(int argc, char** argv) {
  orvane::bench::AgentBenchArgs args;
  std::unique_ptr<Store> opened;
  if (int code = orvane::bench::OpenAgentCatalogue(argc, argv, args, opened)) return code;
  Store& store = *opened;
  const int calls = args.calls;
  const Context ctx = Context::Background();

  orvane::semantic::Engine engine(&store, nullptr);
  orvane::agentapi::FacetCache facets;
  orvane::agentapi::Service service;
  service.store = &store;
  service.engine = &engine;
  service.AllLibraries = true;
  service.facetCache = &facets;

  const orvane::bench::AgentSamples samples =
      orvane::bench::SampleAgentInputs(store, ctx, calls, "music.artist");
  if (samples.empty()) {
    std::fprintf(stderr, "the catalogue has no entities, seeds or artist names to ask for\n");
    return 1;
  }
  const std::vector<std::string>& entities = samples.entities;
  const std::vector<std::string>& seeds = samples.seeds;
  const std::vector<std::string>& words = samples.names;
  const auto pick = orvane::bench::AgentSamples::Pick;

  report("get_entity", timeTool(service, ctx, "get_entity", calls, [&](int i) {
           return fmt::format(R"({{"id":{},"include":["features"]}})",
                              orvane::bench::JSONString(pick(entities, i)));
         }));
  // The name search reads the whole entities table at this size: a tenth
  // of the calls (at least 10) tells its figures.
  const int searchCalls = std::max(10, calls / 10);
  report(fmt::format("search_library, search mode ({} calls)", searchCalls),
         timeTool(service, ctx, "search_library", searchCalls, [&](int i) {
           return fmt::format(R"({{"q":{}}})", orvane::bench::JSONString(pick(words, i)));
         }));
  report(
      "search_library, filter mode", timeTool(service, ctx, "search_library", calls, [&](int i) {
        return fmt::format(
            R"({{"type":"music.album","filters":[{{"attr":"attrs.artist","op":"eq","value":{}}}]}})",
            orvane::bench::JSONString(pick(words, i)));
      }));
  report("features", timeTool(service, ctx, "features", calls, [&](int i) {
           return fmt::format(R"({{"id":{}}})", orvane::bench::JSONString(pick(seeds, i)));
         }));
  const orvane::bench::TimedCalls cold = timeTool(service, ctx, "facet_browse", 1, [](int) {
    return std::string(R"({"mode":"music","facet":"genre"})");
  });
  noted("facet_browse genre over music, cold (first call)",
        fmt::format("{:.2f} ms{}", Percentile(cold.ms, 0.5),
                    cold.failures ? " (failed: " + cold.firstError + ")" : ""));
  report("facet_browse, warm", timeTool(service, ctx, "facet_browse", calls, [](int) {
           return std::string(R"({"mode":"music","facet":"genre"})");
         }));
  report("find_similar", timeTool(service, ctx, "find_similar", calls, [&](int i) {
           return fmt::format(R"({{"seedId":{}}})", orvane::bench::JSONString(pick(seeds, i)));
         }));
  const orvane::bench::TimedCalls bySeed =
      timeTool(service, ctx, "semantic_search", calls, [&](int i) {
        return fmt::format(R"({{"seedId":{},"space":"audio"}})",
                           orvane::bench::JSONString(pick(seeds, i)));
      });
  report("semantic_search by seed", bySeed);

  // A text probe: a loopback fake embedder that answers each text with the
  // vector of one of the seeds, so that the text search ranks what the
  // seed search ranks.
  std::vector<std::vector<float>> seedVectors;
  for (const std::string& id : seeds) {
    auto read = store.vectors().VectorForSubjectSpace(ctx, "entity", id, "", vec::kModel, "");
    if (!read.err && !read.vector.empty()) seedVectors.push_back(std::move(read.vector));
  }
  std::vector<std::string> answers;
  for (const auto& v : seedVectors) {
    orvane::base::JsonWriter j;
    j.BeginObject();
    j.Member("model", vec::kModel);
    j.Key("embedding");
    j.BeginArray();
    for (float x : v) j.Double(x);
    j.EndArray();
    j.EndObject();
    answers.push_back(j.Take());
  }
  orvane::httpclient::testing::FakeService fake({{.path = "/embed",
                                                  .reply =
                                                      [&](const auto& req) {
                                                        const auto at =
                                                            std::hash<std::string>{}(req.body);
                                                        return answers[at % answers.size()];
                                                      },
                                                  .method = "POST"}});
  auto client = fake.client(orvane::enrich::SecureClientOptions(
      std::chrono::seconds(30), orvane::enrich::SameHostRedirectPolicy));
  orvane::semantic::APIEmbedder embedder;
  embedder.Endpoint = fake.origin() + "/embed";
  embedder.Model = std::string(vec::kModel);
  embedder.Client = client.get();
  orvane::semantic::Engine textEngine(&store, &embedder);
  orvane::agentapi::Service textService = service;
  textService.engine = &textEngine;
  const orvane::bench::TimedCalls byText = timeTool(
      textService, ctx, "semantic_search", calls,
      [&](int i) { return fmt::format(R"({{"text":"calm evening {}","space":"audio"}})", i); });
  report("semantic_search by text", byText);
  orvane::bench::TimedCalls bare;
  for (int i = 0; i < calls; ++i) {
    const auto start = Clock::now();
    auto got = embedder.EmbedText(ctx, fmt::format("calm evening {}", i), "audio");
    bare.ms.push_back(millis(Clock::now() - start));
    if (!got && bare.failures++ == 0) bare.firstError = got.error().message();
  }
  noted("the fake embedder's round trip through the client, p50",
        fmt::format("{:.2f} ms", Percentile(bare.ms, 0.5)));
  const double beyond =
      Percentile(byText.ms, 0.5) - Percentile(bySeed.ms, 0.5) - Percentile(bare.ms, 0.5);
  verdict("text probe beyond the fake embedder (text - seed - round trip, p50s)",
          fmt::format("{:.2f} ms", beyond), fmt::format("<= {:.0f} ms", kTextProbeGoalMs),
          beyond <= kTextProbeGoalMs && byText.failures == 0);

  struct rusage ru {};
  getrusage(RUSAGE_SELF, &ru);
  noted("peak resident size", fmt::format("{:.0f} MiB", ru.ru_maxrss / 1024.0));
  (void)store.Close();
  return 0;
}
