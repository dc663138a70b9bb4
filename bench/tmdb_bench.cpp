// The TMDB provider's own cost, in two parts, each of 3 runs whose medians
// are printed and then the medians of the runs beside the goals.
//
// Decoding: a generated film document of just under 2 MiB (the most an
// answer may hold), its entries with every member TMDB sends: cast and crew
// credits as many as fit (the count is printed), 500 pictures of each kind,
// 400 similar and 400 recommended films, reviews, videos, keywords and
// release dates. It is decoded into the film record and turned into a
// result (base::FromJSONInArena, as the provider decodes, and movieResult)
// beside the plain parse of the same bytes (boost::json::parse), the two
// alternating one by one, 30 of each per run. Goal: decode and result at
// most 2x the parse.
//
// Lookups: Enrich of a film by its TMDB identifier (one request) and by
// its title and year (a search and the detail: two requests) against the
// loopback stand-in (fake_tmdb.h) with 20 ms added to every answer,
// alternating, 40 of each per run; the overhead of a call is its wall time
// less 20 ms per request. Goal: overhead median <= 1 ms, p99 <= 3 ms.
//
// Run pinned (taskset) on a release build; nothing is written to disk.
#include <boost/json/parse.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "base/json.h"
#include "enrich/secure_client.h"
#include "testsupport/paths.h"
#include "tmdb/provider.h"
#include "tmdb/testing/fake_tmdb.h"

namespace {

using namespace orvane;
using Clock = std::chrono::steady_clock;

constexpr int kRuns = 3;
constexpr int kDecodeRounds = 30;
constexpr int kLookupRounds = 40;
constexpr auto kLatency = std::chrono::milliseconds(20);

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double quantile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const auto at = static_cast<std::size_t>(q * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(at, v.size() - 1)];
}

double median(std::vector<double> v) { return quantile(std::move(v), 0.5); }

std::string fixture(const std::string& name) {
  std::ifstream in(testsupport::TestdataDir() / "tmdb" / name, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A film document of the given counts.
std::string filmDocument(int credits, int pictures, int titles) {
  base::JsonArray cast, crew, posters, backdrops, logos, similar, recommended, reviews, videos;
  const char* jobs[] = {"Director", "Screenplay", "Original Music Composer",
                        "Director of Photography", "Producer"};
  // Each entry with the members TMDB sends beside those the provider reads.
  for (int i = 0; i < credits; ++i) {
    const std::string n = std::to_string(i);
    cast.push_back(base::JsonObject{{"adult", false},
                                    {"gender", 2},
                                    {"id", 50000 + i},
                                    {"known_for_department", "Acting"},
                                    {"name", "Cast Member " + n},
                                    {"original_name", "Cast Member " + n},
                                    {"popularity", 3.5},
                                    {"profile_path", "/cast" + n + ".jpg"},
                                    {"cast_id", i},
                                    {"character", "Role " + n},
                                    {"credit_id", "52fe4250c3a36847f8014a1" + n},
                                    {"order", i}});
    crew.push_back(base::JsonObject{{"adult", false},
                                    {"gender", 1},
                                    {"id", 90000 + i},
                                    {"known_for_department", "Crew"},
                                    {"name", "Crew Member " + n},
                                    {"original_name", "Crew Member " + n},
                                    {"popularity", 1.5},
                                    {"profile_path", "/crew" + n + ".jpg"},
                                    {"credit_id", "52fe4250c3a36847f8014b2" + n},
                                    {"department", "Crew"},
                                    {"job", jobs[i % 5]}});
  }
  auto image = [](std::string path) {
    return base::JsonObject{{"aspect_ratio", 0.667}, {"height", 3000},
                            {"iso_639_1", "en"},     {"file_path", std::move(path)},
                            {"vote_average", 5.3},   {"vote_count", 12},
                            {"width", 2000}};
  };
  for (int i = 0; i < pictures; ++i) {
    const std::string n = std::to_string(i);
    posters.push_back(image("/poster" + n + ".jpg"));
    backdrops.push_back(image("/backdrop" + n + ".jpg"));
    logos.push_back(image("/logo" + n + ".png"));
  }
  for (int i = 0; i < titles; ++i) {
    const std::string n = std::to_string(i);
    base::JsonObject film{{"id", 10000 + i},
                          {"title", "Similar Film " + n},
                          {"release_date", "2001-02-03"},
                          {"poster_path", "/similar" + n + ".jpg"},
                          {"backdrop_path", "/similarb" + n + ".jpg"},
                          {"popularity", 12.5}};
    similar.push_back(film);
    recommended.push_back(film);
  }
  for (int i = 0; i < 10; ++i) {
    reviews.push_back(base::JsonObject{{"author", "critic"},
                                       {"content", std::string(400, 'r')},
                                       {"url", "https://www.themoviedb.org/review/1"}});
    videos.push_back(base::JsonObject{{"name", "Trailer"},
                                      {"key", "k" + std::to_string(i)},
                                      {"site", "YouTube"},
                                      {"type", "Trailer"}});
  }
  base::JsonObject doc{
      {"id", 603},
      {"imdb_id", "tt0990603"},
      {"title", "Glass Harbour"},
      {"tagline", "The tide remembers."},
      {"overview", std::string(600, 'o')},
      {"genres", base::JsonArray{base::JsonObject{{"id", 18}, {"name", "Drama"}}}},
      {"production_companies", base::JsonArray{base::JsonObject{{"id", 41},
                                                                {"name", "Northlight Pictures"},
                                                                {"logo_path", "/n.png"},
                                                                {"origin_country", "GB"}}}},
      {"belongs_to_collection",
       base::JsonObject{{"id", 900}, {"name", "Glass Harbour Collection"}}},
      {"runtime", 121},
      {"vote_count", 5120},
      {"vote_average", 7.8},
      {"popularity", 42.5},
      {"release_date", "1999-03-31"},
      {"original_language", "en"},
      {"poster_path", "/p.jpg"},
      {"backdrop_path", "/b.jpg"},
      {"credits", base::JsonObject{{"cast", cast}, {"crew", crew}}},
      {"images",
       base::JsonObject{{"posters", posters}, {"backdrops", backdrops}, {"logos", logos}}},
      {"reviews", base::JsonObject{{"results", reviews}}},
      {"videos", base::JsonObject{{"results", videos}}},
      {"similar", base::JsonObject{{"results", similar}}},
      {"recommendations", base::JsonObject{{"results", recommended}}},
      {"keywords", base::JsonObject{{"keywords", base::JsonArray{base::JsonObject{
                                                     {"id", 1}, {"name", "sea"}}}}}},
      {"release_dates",
       base::JsonObject{
           {"results", base::JsonArray{base::JsonObject{
                           {"iso_3166_1", "US"},
                           {"release_dates", base::JsonArray{base::JsonObject{
                                                 {"certification", "PG-13"}, {"type", 3}}}}}}}}},
      {"external_ids", base::JsonObject{{"imdb_id", "tt0990603"}}},
  };
  return base::SerializeJson(doc);
}

// The largest generated document that an answer may hold: the credit
// count (of cast and of crew each, set in credits) grown while the
// document stays within the limit.
std::string twoMiBDocument(int& credits) {
  credits = 0;
  std::string doc = filmDocument(credits, 500, 400);
  for (int step = 16384; step > 0; step /= 2) {
    std::string bigger = filmDocument(credits + step, 500, 400);
    if (static_cast<int64_t>(bigger.size()) <= tmdb::kTMDbMaxBytes) {
      credits += step;
      doc = std::move(bigger);
    }
  }
  return doc;
}

struct DecodeRun {
  double parseMs = 0;
  double decodeMs = 0;  // decoding and the result
  double resultMs = 0;  // the result alone
  double arenaMs = 0;   // the provider's parse alone, into its arena
};

DecodeRun decodeRun(const tmdb::TMDbProvider& p, const std::string& doc) {
  std::vector<double> parse, decode, result, arena;
  std::size_t sink = 0;
  for (int i = 0; i < kDecodeRounds; ++i) {
    auto t0 = Clock::now();
    boost::json::value v = boost::json::parse(doc);
    auto t1 = Clock::now();
    sink += v.as_object().size();
    parse.push_back(ms(t1 - t0));

    t0 = Clock::now();
    tmdb::tmdbMovieDetail d;
    if (auto err = base::FromJSONInArena(doc, d)) {
      std::fprintf(stderr, "decode: %s\n", err.message().c_str());
      std::exit(1);
    }
    const auto decoded = Clock::now();
    const enrich::Result r = p.movieResult(d);
    t1 = Clock::now();
    sink += r.related.size();
    decode.push_back(ms(t1 - t0));
    result.push_back(ms(t1 - decoded));

    t0 = Clock::now();
    (void)base::json_internal::ReadInArena(doc, [&](const base::JsonValue& v) {
      sink += v.as_object().size();
      return base::Error();
    });
    arena.push_back(ms(Clock::now() - t0));
  }
  if (sink == 0) std::puts("");
  return {median(parse), median(decode), median(result), median(arena)};
}

struct LookupRun {
  double idMedian = 0, idP99 = 0, titleMedian = 0, titleP99 = 0;
  double requestsById = 0, requestsByTitle = 0;
  double floorMedian = 0;  // one bare request's overhead
};

// The overhead of one request of the film document sent by a bare client
// like the provider's, without the provider: what the stand-in and the
// loopback exchange cost by themselves.
double bareRequestOverhead(httpclient::Client& client, const std::string& origin) {
  httpclient::Request req;
  req.url = origin + "/3/movie/603?api_key=bench-key";
  req.headers = {{"Accept", "application/json"}};
  const auto t0 = Clock::now();
  auto got = client.Fetch(base::Context::Background(), req, tmdb::kTMDbMaxBytes);
  const auto wall = Clock::now() - t0;
  if (!got) {
    std::fprintf(stderr, "bare request: %s\n", got.error().message().c_str());
    std::exit(1);
  }
  return ms(wall) - ms(kLatency);
}

LookupRun lookupRun(const enrich::Provider& p, httpclient::testing::FakeService& fake,
                    httpclient::Client& bare) {
  enrich::Input byID{.modeId = "movies", .entityType = "movies.movie", .title = "Glass Harbour"};
  byID.externalIds = {{.provider = "tmdb", .externalId = "603"}};
  enrich::Input byTitle{
      .modeId = "movies", .entityType = "movies.movie", .title = "Glass Harbour", .year = 1999};
  std::vector<double> idOver, titleOver, floor;
  std::size_t idRequests = 0, titleRequests = 0;
  const base::Context ctx = base::Context::Background();
  for (int i = 0; i < kLookupRounds; ++i) {
    for (bool title : {false, true}) {
      fake.clearRequests();
      const auto t0 = Clock::now();
      auto got = p.Enrich(ctx, title ? byTitle : byID);
      const auto wall = Clock::now() - t0;
      if (!got || !got->found) {
        std::fprintf(stderr, "lookup failed: %s\n",
                     got ? "not found" : got.error().message().c_str());
        std::exit(1);
      }
      const std::size_t requests = fake.requests().size();
      const double over = ms(wall) - ms(kLatency) * static_cast<double>(requests);
      (title ? titleOver : idOver).push_back(over);
      (title ? titleRequests : idRequests) += requests;
    }
    floor.push_back(bareRequestOverhead(bare, fake.origin()));
  }
  return {median(idOver),
          quantile(idOver, 0.99),
          median(titleOver),
          quantile(titleOver, 0.99),
          static_cast<double>(idRequests) / kLookupRounds,
          static_cast<double>(titleRequests) / kLookupRounds,
          median(floor)};
}

}  // namespace

int main() {
  tmdb::tmdbProvider record;
  const tmdb::TMDbProvider builders(record);
  int credits = 0;
  const std::string doc = twoMiBDocument(credits);
  std::printf("decoding: a film document of %zu bytes, %d cast and %d crew credits\n", doc.size(),
              credits, credits);
  std::vector<double> parse, decode, ratio;
  for (int run = 1; run <= kRuns; ++run) {
    const DecodeRun r = decodeRun(builders, doc);
    parse.push_back(r.parseMs);
    decode.push_back(r.decodeMs);
    ratio.push_back(r.decodeMs / r.parseMs);
    std::printf(
        "  run %d: parse %.2f ms, decode and result %.2f ms (%.2fx; of which the parse into the "
        "arena %.2f ms, the result %.2f ms)\n",
        run, r.parseMs, r.decodeMs, r.decodeMs / r.parseMs, r.arenaMs, r.resultMs);
  }
  std::printf("  medians of %d: parse %.2f ms, decode and result %.2f ms: %.2fx (goal <= 2x)\n",
              kRuns, median(parse), median(decode), median(ratio));

  // The fixtures' answers held in memory, so that the stand-in reads no
  // file per request.
  auto inMemory = [](std::string path, const std::string& file) {
    httpclient::testing::FakeRoute route = tmdb::testing::tmdbRoute(std::move(path), "");
    route.body = fixture(file);
    return route;
  };
  auto options = tmdb::testing::fakeTMDbOptions();
  options.latency = kLatency;
  httpclient::testing::FakeService fake(
      {inMemory("/movie/603", "movie_603.json"), inMemory("/search/movie", "search_movie.json")},
      options);
  auto provider = tmdb::NewTMDbProvider("bench-key", {tmdb::testing::useFakeTMDb(fake)});
  auto bare =
      fake.client(enrich::SecureClientOptions(tmdb::kTMDbTimeout, enrich::SameHostRedirectPolicy));
  std::printf("lookups: %d by identifier and %d by title per run, %lld ms per answer\n",
              kLookupRounds, kLookupRounds, static_cast<long long>(kLatency.count()));
  std::vector<double> idMed, idP99, titleMed, titleP99, floorMed;
  for (int run = 1; run <= kRuns; ++run) {
    const LookupRun r = lookupRun(*provider, fake, *bare);
    floorMed.push_back(r.floorMedian);
    idMed.push_back(r.idMedian);
    idP99.push_back(r.idP99);
    titleMed.push_back(r.titleMedian);
    titleP99.push_back(r.titleP99);
    std::printf(
        "  run %d: by identifier %.1f requests, overhead median %.3f ms p99 %.3f ms; by title "
        "%.1f requests, overhead median %.3f ms p99 %.3f ms; a bare request %.3f ms\n",
        run, r.requestsById, r.idMedian, r.idP99, r.requestsByTitle, r.titleMedian, r.titleP99,
        r.floorMedian);
  }
  std::printf(
      "  medians of %d: by identifier overhead median %.3f ms p99 %.3f ms; by title median %.3f "
      "ms p99 %.3f ms (goal: median <= 1 ms, p99 <= 3 ms); a bare request's overhead %.3f ms\n",
      kRuns, median(idMed), median(idP99), median(titleMed), median(titleP99), median(floorMed));
  return 0;
}
