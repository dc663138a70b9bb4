// The Wikidata, Wikipedia and genre pages providers against the loopback
// fake with 50 ms added to every request, entities paced one call per
// second as the pipeline's "wikimedia" bucket does. Reports per entity: the
// requests made, the call's wall time (manual time) and the wall time
// including the pacing wait ("paced_s"). Goal: no more requests than the
// providers' counts (Wikidata: three for a film or a series, one for an
// artist; Wikipedia: search, summary and article, then the item, its image
// metadata and label batches; a genre: its candidate summaries, article,
// item and labels) and a call time close to 50 ms times the requests.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "wikimedia/testing/fake_wikimedia.h"
#include "wikimedia/genre_provider.h"
#include "wikimedia/wikidata_provider.h"
#include "wikimedia/wikipedia_provider.h"

namespace {

using namespace orvane;
using wikimedia::testing::FakeRoute;
using wikimedia::testing::FakeWikimedia;

constexpr auto kLatency = std::chrono::milliseconds(50);
constexpr auto kPacing = std::chrono::seconds(1);

// Names a fixture file in the third field, whereas the helpers for the other fake leave that field
// empty and pass the JSON body itself as the fourth.
FakeRoute route(std::string key, std::string value, std::string file) {
  return {"/w/api.php", {{std::move(key), std::move(value)}}, std::move(file)};
}

// Built on first use and kept until the process ends, so all Wikidata benchmarks share one request
// log. Each ids entry spells out a whole batch in order, joined by "|". Harbour has three entries
// (search, entities, genre labels), which is the three requests expected for a film; the artist
// has one.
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

// Makes a new provider at each call, with its address pointed at the shared fake.
std::shared_ptr<const enrich::Provider> provider() {
  return wikimedia::NewWikidataProvider({[](wikimedia::wikidataProvider& p) {
    p.httpClient = FakeWikimedia::client(wikimedia::kWikidataTimeout);
    p.apiURL = fake().origin() + "/w/api.php";
  }});
}

// The Wikipedia side: a film found by search with its item, a series, an
// artist's own page, an album by title and artist, and the genre EDM.
FakeRoute summary(std::string title, std::string body) {
  return {"/api/rest_v1/page/summary/" + title, {}, "", std::move(body)};
}
// Tells a search apart from an extract request by its parameters, as both go to the same path.
FakeRoute search(std::string phrase, std::string body) {
  return {"/w/api.php", {{"list", "search"}, {"srsearch", std::move(phrase)}}, "", std::move(body)};
}
// Gives every title the same text, a lead and one headed section, so article size does not differ
// between the entities.
FakeRoute article(std::string title) {
  return {"/w/api.php", {{"prop", "extracts"}, {"titles", std::move(title)}}, "",
          R"({"query":{"pages":{"1":{"extract":"Lead text.\n\n== History ==\nOlder text."}}}})"};
}

// The label entry names no ids, so one body serves both the genre and the film: Q801 is the parent
// that Q800 names in its P279 claim. The raw strings holding "Harbour (1995 film)" need the j
// delimiter, because the title's closing bracket and quote would otherwise end the literal.
FakeWikimedia& wikiFake() {
  static FakeWikimedia f(
      {
          search("Harbour film", R"j({"query":{"search":[{"title":"Harbour (1995 film)"}]}})j"),
          summary("Harbour (1995 film)",
                  R"j({"title":"Harbour (1995 film)","type":"standard","extract":"A film.","wikibase_item":"Q1001"})j"),
          article("Harbour (1995 film)"),
          {"/wiki/Special:EntityData/Q1001.json", {}, "wikipedia_entity_harbour.json"},
          search("Night Songs (TV series)", R"({"query":{"search":[{"title":"Night Songs"}]}})"),
          summary("Night Songs", R"({"title":"Night Songs","type":"standard","extract":"A show."})"),
          article("Night Songs"),
          summary("The Lanterns",
                  R"({"title":"The Lanterns","type":"standard","description":"English band","extract":"A band formed in Leeds in 1998."})"),
          article("The Lanterns"),
          search("Lantern Light The Lanterns", R"({"query":{"search":[{"title":"Lantern Light"}]}})"),
          summary("Lantern Light", R"({"title":"Lantern Light","type":"standard","extract":"An album."})"),
          article("Lantern Light"),
          summary("Electronic dance music",
                  R"({"title":"Electronic dance music","type":"standard","extract":"A broad range of electronic music.","wikibase_item":"Q800"})"),
          article("Electronic dance music"),
          {"/wiki/Special:EntityData/Q800.json", {}, "",
           R"({"entities":{"Q800":{"claims":{"P279":[{"mainsnak":{"datavalue":{"value":{"id":"Q801"}}}}]}}}})"},
          {"/w/api.php", {{"action", "wbgetentities"}}, "",
           R"({"entities":{"Q801":{"labels":{"en":{"language":"en","value":"Dance music"}}},
                           "Q5001":{"labels":{"en":{"language":"en","value":"Ann Director"}}}}})"},
      },
      kLatency);
  return f;
}

// Assigns over the whole provider, so an option placed before this one in the list would lose its
// effect.
wikimedia::wikiOption onWikiFake() {
  return [](wikimedia::wikiProvider& p) { p = wikiFake().provider(); };
}

// The provider and the fake must belong together, since the requests are counted on the fake
// passed here. The default is written ::fake() because the parameter of the same name already
// hides the function at that point.
void run(benchmark::State& state, const enrich::Input& in, bool exact,
         std::shared_ptr<const enrich::Provider> p = provider(), FakeWikimedia& fake = ::fake()) {
  // Used only when exact is true, which only the Wikidata artist benchmark asks for.
  const auto* ex = enrich::CapabilityOf<enrich::ExactMetadataProvider>(*p);
  auto ctx = base::Context::Background();
  // The fake outlives a run, so requests left from an earlier repetition or benchmark would be
  // counted here too.
  fake.clearRequests();
  // Starting at the present moment lets the first call go without a wait.
  auto next = std::chrono::steady_clock::now();
  auto begin = next;
  int64_t calls = 0;
  for (auto _ : state) {
    std::this_thread::sleep_until(next);  // the bucket's slot
    auto start = std::chrono::steady_clock::now();
    // Slots are spaced from start to start: a call of 150 ms leaves 850 ms to wait. A call longer
    // than a second makes the next one start at once, and later slots move with it instead of
    // bunching up to catch up.
    next = start + kPacing;
    auto out = exact ? ex->EnrichExact(ctx, in) : p->Enrich(ctx, in);
    auto took = std::chrono::steady_clock::now() - start;
    if (!out.ok() || !out->found) state.SkipWithError("lookup failed");
    // Only the call is reported as the iteration's time, in seconds; the sleep before it shows in
    // paced_s alone.
    state.SetIterationTime(std::chrono::duration<double>(took).count());
    ++calls;
  }
  // Every entity holds its one-second slot, the last one included.
  auto total = std::max(std::chrono::steady_clock::now(), next) - begin;
  // An average per call: 15 logged requests over five calls give 3.
  state.counters["requests"] =
      static_cast<double>(fake.requests().size()) / static_cast<double>(calls);
  // Five calls of 150 ms give 5 s / 5 = 1.0. Without the last slot it would be 4.15 s / 5 = 0.83,
  // which understates the pacing.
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
// Carries the identifier Q4001 and takes the exact lookup, so no search entry exists for this
// artist in the fake.
void BM_WikidataArtist(benchmark::State& state) {
  auto in = input("music", "music.artist", "The Lanterns", 0);
  core::ExternalID id;
  id.provider = "wikidata";
  id.externalId = "Q4001";
  in.externalIds.push_back(id);
  run(state, in, true);
}

void BM_WikipediaFilm(benchmark::State& state) {
  run(state, input("movies", "movies.movie", "Harbour", 1995), false,
      wikimedia::NewWikipediaProvider({onWikiFake()}), wikiFake());
}
void BM_WikipediaSeries(benchmark::State& state) {
  run(state, input("tv", "tv.show", "Night Songs", 2011), false,
      wikimedia::NewWikipediaProvider({onWikiFake()}), wikiFake());
}
void BM_WikipediaArtist(benchmark::State& state) {
  run(state, input("music", "music.artist", "The Lanterns", 0), false,
      wikimedia::NewWikipediaProvider({onWikiFake()}), wikiFake());
}
// The fake's search phrase is the title followed by this artist attribute, so both are needed to
// find the album.
void BM_WikipediaAlbum(benchmark::State& state) {
  auto in = input("music", "music.album", "Lantern Light", 0);
  in.attrs["artist"] = "The Lanterns";
  run(state, in, false, wikimedia::NewWikipediaProvider({onWikiFake()}), wikiFake());
}
// The fake lists the page only as "Electronic dance music", so the provider has to get there from
// "EDM".
void BM_GenrePage(benchmark::State& state) {
  run(state, input("music", "music.genre", "EDM", 0), false,
      wikimedia::NewGenreWikipediaProvider({onWikiFake()}), wikiFake());
}

// Fixed counts keep the run length predictable: at one second a call, five iterations and three
// repetitions take about 15 seconds per benchmark.
BENCHMARK(BM_WikipediaFilm)->UseManualTime()->Iterations(5)->Repetitions(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WikipediaSeries)->UseManualTime()->Iterations(5)->Repetitions(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WikipediaArtist)->UseManualTime()->Iterations(5)->Repetitions(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WikipediaAlbum)->UseManualTime()->Iterations(5)->Repetitions(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GenrePage)->UseManualTime()->Iterations(5)->Repetitions(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WikidataFilm)->UseManualTime()->Iterations(5)->Repetitions(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WikidataSeries)->UseManualTime()->Iterations(5)->Repetitions(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WikidataArtist)->UseManualTime()->Iterations(5)->Repetitions(3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
