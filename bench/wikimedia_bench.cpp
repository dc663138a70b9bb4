// The Wikidata provider against the loopback fake with 50 ms added to every
// request, entities paced one call per second as the pipeline's "wikimedia"
// bucket does. Reports per entity: the requests made, the call's wall time
// (manual time) and the wall time including the pacing wait ("paced_s").
// Goal: no more requests than the provider's counts (three for a film or a
// series, one for an artist) and a call time close to 50 ms times the
// requests.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "wikimedia/testing/fake_wikimedia.h"
#include "wikimedia/wikidata_provider.h"

namespace {

using namespace orvane;
using wikimedia::testing::FakeRoute;
using wikimedia::testing::FakeWikimedia;

constexpr auto kLatency = std::chrono::milliseconds(50);
constexpr auto kPacing = std::chrono::seconds(1);

FakeRoute route(std::string key, std::string value, std::string file) {
  return {"/w/api.php", {{std::move(key), std::move(value)}}, std::move(file)};
}

FakeWikimedia& fake() {
  static FakeWikimedia f(
      {
          route("search", "Harbour", "search_harbour.json"),
          route("ids", "Q1009|Q1001", "entities_harbour.json"),
          route("ids", "Q130232|Q471839", "labels_harbour_genres.json"),
          route("search", "Night Songs", "search_night_songs.json"),
          route("ids", "Q2001|Q2002|Q2003", "entities_night_songs.json"),
          route("ids", "Q1257444", "labels_night_songs_genres.json"),
          route("ids", "Q4001", "entity_artist.json"),
      },
      kLatency);
  return f;
}

std::shared_ptr<const enrich::Provider> provider() {
  return wikimedia::NewWikidataProvider({[](wikimedia::wikidataProvider& p) {
    p.httpClient = FakeWikimedia::client(wikimedia::kWikidataTimeout);
    p.apiURL = fake().origin() + "/w/api.php";
  }});
}

void run(benchmark::State& state, const enrich::Input& in, bool exact) {
  auto p = provider();
  const auto* ex = enrich::CapabilityOf<enrich::ExactMetadataProvider>(*p);
  auto ctx = base::Context::Background();
  fake().clearRequests();
  auto next = std::chrono::steady_clock::now();
  auto begin = next;
  int64_t calls = 0;
  for (auto _ : state) {
    std::this_thread::sleep_until(next);  // the bucket's slot
    auto start = std::chrono::steady_clock::now();
    next = start + kPacing;
    auto out = exact ? ex->EnrichExact(ctx, in) : p->Enrich(ctx, in);
    auto took = std::chrono::steady_clock::now() - start;
    if (!out.ok() || !out->found) state.SkipWithError("lookup failed");
    state.SetIterationTime(std::chrono::duration<double>(took).count());
    ++calls;
  }
  // Every entity holds its one-second slot, the last one included.
  auto total = std::max(std::chrono::steady_clock::now(), next) - begin;
  state.counters["requests"] =
      static_cast<double>(fake().requests().size()) / static_cast<double>(calls);
  state.counters["paced_s"] = std::chrono::duration<double>(total).count() / calls;
}

enrich::Input input(std::string mode, std::string type, std::string title, int64_t year) {
  enrich::Input in;
  in.modeId = std::move(mode);
  in.entityType = std::move(type);
  in.title = std::move(title);
  in.year = year;
  return in;
}

void BM_WikidataFilm(benchmark::State& state) {
  run(state, input("movies", "movies.movie", "Harbour", 1995), false);
}
void BM_WikidataSeries(benchmark::State& state) {
  run(state, input("tv", "tv.show", "Night Songs", 2011), false);
}
void BM_WikidataArtist(benchmark::State& state) {
  auto in = input("music", "music.artist", "The Lanterns", 0);
  core::ExternalID id;
  id.provider = "wikidata";
  id.externalId = "Q4001";
  in.externalIds.push_back(id);
  run(state, in, true);
}

BENCHMARK(BM_WikidataFilm)->UseManualTime()->Iterations(5)->Repetitions(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WikidataSeries)->UseManualTime()->Iterations(5)->Repetitions(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WikidataArtist)->UseManualTime()->Iterations(5)->Repetitions(3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
