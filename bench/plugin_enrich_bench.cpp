// What a declarative plug-in provider adds to the fetch it makes: one
// Enrich against a loopback fake answering a typical JSON document (a
// search answer of some 6 KB) and a typical HTML page (some 60 KB with a
// title, meta tags, two JSON-LD blocks and body text), next to the same
// bare fetch (same client, same headers, the body gathered the same way)
// of the same answer. The overhead per Enrich is the difference of the two
// times (goal <= 2 ms for each document). The fake keeps its connections
// open, as the client pools them. Log lines go to a sink that drops them
// (they are still formatted), so that the terminal's speed does not count.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/log.h"
#include "enrich/secure_client.h"
#include "goal_lines.h"
#include "httpclient/testing/test_server.h"
#include "server/plugins/declarative_provider.h"

namespace {

namespace fs = std::filesystem;
using namespace orvane;
using httpclient::testing::ServerRequest;
using httpclient::testing::ServerResponse;
using httpclient::testing::TestServer;

// The "book" object holds what the jsonPath rules in kRules select. The twenty related items are
// bulk to be parsed, and the only place where the "isbn" regex can match, since "book" has no such
// key.
std::string jsonAnswer() {
  std::string items;
  for (int i = 0; i < 20; ++i) {
    if (i) items += ",";
    // Doubled braces are fmt's escape for literal ones, so a new JSON object here needs them too.
    // The isbn stays at 13 digits because {:05} pads the index: i = 7 gives 9780000000007.
    items += fmt::format(
        R"({{"id":{},"title":"Book number {}","year":{},"rating":{}.5,"genres":["Fiction","Drama"],)"
        R"("publisher":"House {}","url":"https://books.example/b/{}","isbn":"97800000{:05}"}})",
        i, i, 1950 + i, i % 10, i, i, i);
  }
  return fmt::format(
      R"({{"count":20,"book":{{"title":"Dune","overview":"A desert planet and the family that rules it.",)"
      R"("published":"1965","score":"8.7","subjects":["Science fiction","Adventure","Politics"],)"
      R"("tags":"epic, desert, ecology","publishers":[{{"name":"Chilton"}},{{"name":"Ace"}}],)"
      R"("pages":412,"url":"https://books.example/dune"}},"related":[{}]}})",
      items);
}

// The 400 paragraphs are weight only: no selector or regex in kRules names anything in them, so
// the fields must come from the head.
std::string htmlAnswer() {
  std::string body;
  for (int i = 0; i < 400; ++i) {
    body += fmt::format(
        "<p class=\"para\">Paragraph {} of the page, with <a href=\"/x/{}\">a link</a> and "
        "<em>some</em> text &amp; entities.</p>\n",
        i, i);
  }
  // The first JSON-LD block carries the jsonLdPath values of kRules (datePublished, genre,
  // aggregateRating.ratingValue). The second, a "@graph", has none of them, so the page also holds
  // a block without a match.
  return R"(<!DOCTYPE html><html lang="en"><head><meta charset="utf-8">
<title>Dune | Books Example</title>
<meta property="og:title" content="Dune">
<meta property="og:description" content="A desert planet &amp; the family that rules it.">
<meta property="og:site_name" content="Books Example">
<meta name="description" content="Dune, a novel.">
<meta name="twitter:card" content="summary">
<link rel="stylesheet" href="/s.css">
<script type="application/ld+json">{"@context":"https://schema.org","@type":"Book",
 "name":"Dune","datePublished":"1965","genre":["Science fiction","Adventure"],
 "publisher":{"@type":"Organization","name":"Chilton"},
 "aggregateRating":{"@type":"AggregateRating","ratingValue":"4.3","ratingCount":"1200"}}</script>
<script type="application/ld+json">{"@graph":[{"@type":"WebSite","name":"Books Example"},
 {"@type":"BreadcrumbList","itemListElement":[]}]}</script>
</head><body>)" +
         body + "</body></html>";
}

// One rule set serves both documents, so most fields pair a jsonPath with a selector for the page.
// The text does not go through fmt, so its double braces stay as written: Setup fills in base and
// kind, while title and year remain for the provider. The raw literal ends at the first closing
// parenthesis directly followed by a quote; the regexes avoid that because a backslash stands
// between the two.
constexpr const char* kRules = R"({
  "urlTemplate": "{{base}}/{{kind}}?q={{title}}&y={{year}}",
  "fields": {
    "overview": {"jsonPath": "book.overview", "meta": "og:description"},
    "year": {"jsonPath": "book.published", "jsonLdPath": "datePublished"},
    "rating": {"jsonPath": "book.score", "jsonLdPath": "aggregateRating.ratingValue"},
    "genres": {"jsonPath": "book.subjects", "jsonLdPath": "genre"},
    "labels": {"jsonPath": "book.tags", "split": ","},
    "studios": {"jsonPath": "book.publishers[*].name", "css": "meta[property=og:site_name]"},
    "externalLinks": [{"label": "Books", "url": {"jsonPath": "book.url", "regex": "<link rel=\"canonical\" href=\"([^\"]+)\""}}],
    "attrs": {"pages": {"jsonPath": "book.pages"}, "isbn": {"regex": "\"isbn\":\"(\\d+)\""},
              "title": {"css": "title"}}
  }
})";

// Member order matters: answers is built before the server whose handler reads it, and destroyed
// after it. The handler also captures this, so a Setup must stay at its address.
struct Setup {
  std::map<std::string, std::string> answers{{"/json", jsonAnswer()}, {"/html", htmlAnswer()}};
  TestServer server{[this](const ServerRequest& r) {
    ServerResponse resp;
    // Drops the query: "/json?q=Dune" becomes "/json". Without a "?", find gives npos and substr
    // keeps the whole target. The result must be a key of answers, or at() below throws.
    const std::string path = r.target.substr(0, r.target.find('?'));
    const bool json = path == "/json";
    resp.headers.push_back(
        {"Content-Type", json ? "application/json" : "text/html; charset=utf-8"});
    resp.body = answers.at(path);
    resp.keep_open = true;
    return resp;
  }};
  // Shared by the bare fetch and both providers, so that the two benchmarks differ in the
  // provider's work and not in the client.
  std::shared_ptr<httpclient::Client> client;
  fs::path root;
  std::map<std::string, std::shared_ptr<const enrich::Provider>> providers;  // by kind

  Setup() {
    auto opts =
        enrich::SecureClientOptions(std::chrono::seconds(12), enrich::SameHostRedirectPolicy);
    opts.test_allow_loopback = true;
    client = std::make_shared<httpclient::Client>(opts);
    // mkdtemp overwrites the six X's in place, so it needs this writable string; the finished name
    // is read back from it into root.
    std::string tmpl = (fs::temp_directory_path() / "orvane-plugin-enrich-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) std::abort();
    root = tmpl;
    for (const std::string kind : {"json", "html"}) {
      const fs::path dir = root / kind;
      fs::create_directories(dir);
      std::string rules = kRules;
      // The 8 is the length of "{{base}}", and of "{{kind}}" in the next replacement. Both
      // placeholders must be present in kRules, since replace throws when find returns npos.
      rules.replace(rules.find("{{base}}"), 8, server.URL(""));
      rules.replace(rules.find("{{kind}}"), 8, kind);
      // The temporary stream is closed at the end of this statement, so the rules are flushed to
      // disk before ProviderFor is called.
      std::ofstream(dir / "rules.json") << rules;
      server::plugins::Plugin p;
      p.manifest.id = "books-" + kind;
      p.manifest.name = "Books";
      p.manifest.type = "provider";
      p.manifest.permissions = {"network"};
      p.manifest.entry.rules = "rules.json";
      p.dir = dir.string();
      auto provider = server::plugins::ProviderFor(p, client);
      if (!provider) {
        std::fprintf(stderr, "ProviderFor: %s\n", provider.error().message().c_str());
        std::abort();
      }
      providers[kind] = *provider;
    }
    // Set after the loop, so messages logged while the providers are built still go to the usual
    // sink.
    base::SetLogSinkForTest([](std::string_view) {});
  }
  ~Setup() {
    base::SetLogSinkForTest(nullptr);
    fs::remove_all(root);
  }
};

// Built on the first call and then shared by both benchmarks, so its cost falls outside their
// timed loops.
Setup& setup() {
  static Setup* s = new Setup();
  return *s;
}

// The title has spaces and an ampersand, so the provider must encode it for the query.
// BM_BareFetch spells out the encoded form by hand; change the title or year in both places.
enrich::Input bookInput() {
  enrich::Input in;
  in.entityId = "e1";
  in.modeId = "books";
  in.entityType = "books.book";
  in.title = "Dune & Messiah";
  in.year = 1965;
  return in;
}

// Argument 0 means the JSON document and any other the page. The pairs in main repeat this
// mapping.
std::string kindOf(const benchmark::State& state) { return state.range(0) == 0 ? "json" : "html"; }

void BM_BareFetch(benchmark::State& state) {
  Setup& s = setup();
  const std::string kind = kindOf(state);
  httpclient::Request req;
  req.url = s.server.URL("/" + kind + "?q=Dune+%26+Messiah&y=1965");
  req.headers = {{"Accept", "application/json,text/html;q=0.8,*/*;q=0.5"},
                 {"User-Agent", "quorvex-plugin/books-" + kind}};
  const auto ctx = base::Context::Background();
  for (auto _ : state) {
    // A new string for each iteration, so that growing the buffer is part of the measured fetch.
    std::string body;
    auto head = s.client->Do(ctx, req, [&](std::string_view chunk) -> base::Error {
      body.append(chunk);
      return base::Error();
    });
    // An errored run is left out by KeepingReporter, so main then prints no verdict for this
    // document.
    if (!head || head->status != 200) state.SkipWithError("fetch failed");
    benchmark::DoNotOptimize(body);
  }
  state.SetLabel(kind);
}
BENCHMARK(BM_BareFetch)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

void BM_Enrich(benchmark::State& state) {
  Setup& s = setup();
  const std::string kind = kindOf(state);
  const auto& provider = s.providers.at(kind);
  const auto in = bookInput();
  const auto ctx = base::Context::Background();
  for (auto _ : state) {
    auto out = provider->Enrich(ctx, in);
    // An answer without a match counts as a failure too; otherwise rules that no longer fit the
    // document could pass as a fast Enrich.
    if (!out || !out->found) state.SkipWithError("enrich failed");
    benchmark::DoNotOptimize(out);
  }
  state.SetLabel(kind);
}
BENCHMARK(BM_Enrich)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// Keeps each run's mean real time per iteration, by name, beside the usual
// console lines.
class KeepingReporter : public benchmark::ConsoleReporter {
 public:
  // Keyed by full run name, such as "BM_Enrich/1". The values are microseconds only because both
  // benchmarks are registered with kMicrosecond; the adjusted time follows the registered unit.
  std::map<std::string, double> micros;
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      // Aggregates such as means and medians are passed over. If a name is reported again, the
      // later run replaces the earlier one.
      if (r.run_type == Run::RT_Iteration && !r.error_occurred && r.iterations > 0) {
        micros[r.benchmark_name()] = r.GetAdjustedRealTime();
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  KeepingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // The first of each pair is the argument as it appears in the run names, so it must follow the
  // Arg() calls above.
  for (const auto& [arg, kind] : {std::pair{"0", "json"}, {"1", "html"}}) {
    auto fetch = reporter.micros.find(std::string("BM_BareFetch/") + arg);
    auto full = reporter.micros.find(std::string("BM_Enrich/") + arg);
    // Either run may be absent, for example when a benchmark filter leaves it out, and a
    // difference needs both.
    if (fetch == reporter.micros.end() || full == reporter.micros.end()) continue;
    // Microseconds to milliseconds: a fetch of 300 and an Enrich of 1,100 give 0.8 ms, within the
    // goal. Noise can make the difference negative, which also passes.
    const double overheadMs = (full->second - fetch->second) / 1000.0;
    orvane::bench::verdict(std::string("overhead per Enrich beyond the fetch, ") + kind,
                           fmt::format("{:.3f} ms (fetch {:.3f} ms, Enrich {:.3f} ms)", overheadMs,
                                       fetch->second / 1000.0, full->second / 1000.0),
                           "<= 2 ms", overheadMs <= 2.0);
  }
  benchmark::Shutdown();
  return 0;
}
