// The media providers' own cost, in two parts, each of 3 runs whose medians
// are printed and then the medians of the runs beside the goals.
//
// Page reading: a generated page of just under 3 MiB (the most a page may
// hold) with meta tags, a JSON-LD game object with many credits, and a body
// of anchors to title, game, series and issue pages and of images, most of
// them screenshots. Timed, alternating one by one with one memchr pass over
// the same bytes (counting "<"): parseStructuredPage alone; each find or
// search page's link scan (bestIMDbTitleLink, bestMobyGameLink, bestGCDLink,
// the wanted title last on the page so every anchor is read); and each
// provider's whole reading of the page as its title page
// (imdbResultFromHTML, mobyResultFromHTML with its screenshot scan,
// gcdResultFromHTML). Goal: each at most 20 ms a page; the ratio to the
// memchr pass is printed.
//
// Lookups: each provider's Enrich against a loopback stand-in with 20 ms
// added to every answer, by title and (for the page providers) by a held
// identifier, 12 of each per run, the providers taking turns. Printed: the
// requests per lookup (the most allowed: two by title, one by identifier;
// IGDB one games request and one token request per run; Open Library two,
// the podcast directory one) and the overhead: the wall time less 20 ms per
// request and less the time the page fetcher waited for its host's 250 ms
// spacing (read from its clock's sleeps). Goal: overhead median <= 2 ms.
//
// Run pinned (taskset) on a release build; nothing is written to disk.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/json.h"
#include "enrich/pages.h"
#include "enrich/schema.h"
#include "enrich/secure_client.h"
#include "httpclient/testing/fake_service.h"
#include "mediaproviders/gcd_provider.h"
#include "mediaproviders/igdb_provider.h"
#include "mediaproviders/imdb_web_provider.h"
#include "mediaproviders/mobygames_provider.h"
#include "mediaproviders/openlibrary_provider.h"
#include "mediaproviders/podcast_directory_provider.h"
#include "mediaproviders/testing/fake_igdb.h"
#include "mediaproviders/testing/fake_openlibrary.h"
#include "mediaproviders/testing/fake_podcast_directory.h"

namespace {

using namespace orvane;
using Clock = std::chrono::steady_clock;
using httpclient::testing::FakeRoute;
using httpclient::testing::FakeService;

constexpr int kRuns = 3;
constexpr int kPageRounds = 15;
constexpr int kLookupRounds = 12;
constexpr auto kLatency = std::chrono::milliseconds(20);

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double quantile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const auto at = static_cast<std::size_t>(q * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(at, v.size() - 1)];
}

double median(std::vector<double> v) { return quantile(std::move(v), 0.5); }

// A page of at most limit bytes: head, JSON-LD, then body blocks of
// anchors and images until the limit; the wanted title's anchors last.
std::string generatedPage(std::size_t limit) {
  std::string head = "<!DOCTYPE html><html><head><title>Star Harbour - Bench</title>\n";
  for (int i = 0; i < 200; ++i) {
    head += "<meta property=\"bench:m" + std::to_string(i) + "\" content=\"value " +
            std::to_string(i) + " &amp; more\">\n";
  }
  head +=
      "<meta property=\"og:title\" content=\"Star Harbour\">"
      "<meta property=\"og:description\" content=\"A drowned city.\">"
      "<meta property=\"og:image\" content=\"/og.jpg\">\n";
  base::JsonArray people;
  for (int i = 0; i < 400; ++i) {
    people.push_back(base::JsonObject{{"@type", "Person"},
                                      {"name", "Person " + std::to_string(i)},
                                      {"url", "/name/nm" + std::to_string(1000000 + i) + "/"}});
  }
  base::JsonObject thing{{"@context", "https://schema.org"},
                         {"@type", base::JsonArray{"VideoGame", "Movie", "CreativeWork"}},
                         {"name", "Star Harbour"},
                         {"description", std::string(2000, 'd')},
                         {"genre", base::JsonArray{"Adventure", "Puzzle"}},
                         {"datePublished", "1999-03-31"},
                         {"aggregateRating", base::JsonObject{{"ratingValue", "8.7"}}},
                         {"actor", people},
                         {"director", people},
                         {"author", people},
                         {"image", "/cover.jpg"}};
  head += "<script type=\"application/ld+json\">" + base::SerializeJson(thing) +
          "</script></head><body>\n";
  const std::string tail =
      "<a href=\"/title/tt0990603/\">Star Harbour</a><a href=\"/game/990603/star-harbour\">"
      "Star Harbour</a><a href=\"/series/990603/\">Star Harbour</a></body></html>\n";
  std::string body;
  for (int i = 0;; ++i) {
    const std::string n = std::to_string(i);
    std::string block = "<div class=\"row\"><a href=\"/title/tt" + n +
                        "/?ref_=fn\" class=\"result\">Other Title " + n + "</a> <a href=\"/game/" +
                        n + "/other-game-" + n + "\">Other Game " + n + "</a> <a href=\"/series/" +
                        n + "/\">Other Series " + n + "</a> <a href=\"/issue/" + n + "/\">Issue #" +
                        n + "</a> <img src=\"/images/screenshot-" + n +
                        ".jpg\" alt=\"shot\"> <img src=\"/images/logo-" + n + ".png\"></div>\n";
    if (head.size() + body.size() + block.size() + tail.size() > limit) break;
    body += block;
  }
  return head + body + tail;
}

// One memchr pass: the count of "<" in page.
std::size_t memchrPass(const std::string& page) {
  std::size_t count = 0;
  const char* p = page.data();
  const char* end = p + page.size();
  while (p < end) {
    const void* hit = std::memchr(p, '<', static_cast<std::size_t>(end - p));
    if (hit == nullptr) break;
    ++count;
    p = static_cast<const char*>(hit) + 1;
  }
  return count;
}

struct Work {
  const char* name;
  std::function<std::size_t()> run;
};

struct PageRun {
  std::vector<double> workMs;
  double memchrMs = 0;
};

PageRun pageRun(const std::vector<Work>& works, const std::string& page) {
  std::vector<std::vector<double>> times(works.size());
  std::vector<double> floor;
  std::size_t sink = 0;
  for (int round = 0; round < kPageRounds; ++round) {
    for (std::size_t w = 0; w < works.size(); ++w) {
      auto t0 = Clock::now();
      sink += memchrPass(page);
      floor.push_back(ms(Clock::now() - t0));
      t0 = Clock::now();
      sink += works[w].run();
      times[w].push_back(ms(Clock::now() - t0));
    }
  }
  if (sink == 0) std::puts("");
  PageRun out;
  for (auto& t : times) out.workMs.push_back(median(t));
  out.memchrMs = median(floor);
  return out;
}

// A page fetcher clock that is the steady clock and adds up what it slept.
struct SleepTally {
  std::atomic<int64_t> sleptNanos{0};
  enrich::PageClock clock() {
    enrich::PageClock system = enrich::SystemPageClock();
    return enrich::PageClock{.now = system.now,
                             .sleep = [this, sleep = system.sleep](const base::Context& ctx,
                                                                   std::chrono::nanoseconds d) {
                               const auto t0 = Clock::now();
                               base::Error err = sleep(ctx, d);
                               sleptNanos += (Clock::now() - t0).count();
                               return err;
                             }};
  }
};

// One lookup kind of one provider.
struct Lookup {
  std::string name;
  const enrich::Provider* provider;
  enrich::Input input;
  FakeService* fake;
  SleepTally* tally;  // null: no page fetcher
  std::vector<double> overhead{};
  std::size_t requests = 0;
  int calls = 0;
};

void runLookup(Lookup& l) {
  const std::size_t before = l.fake->requests().size();
  const int64_t sleptBefore = l.tally ? l.tally->sleptNanos.load() : 0;
  const auto t0 = Clock::now();
  auto got = l.provider->Enrich(base::Context::Background(), l.input);
  const auto wall = Clock::now() - t0;
  if (!got || !got->found) {
    std::fprintf(stderr, "%s: %s\n", l.name.c_str(),
                 got ? "not found" : got.error().message().c_str());
    std::exit(1);
  }
  const std::size_t requests = l.fake->requests().size() - before;
  const double slept =
      l.tally ? static_cast<double>(l.tally->sleptNanos.load() - sleptBefore) / 1e6 : 0;
  l.overhead.push_back(ms(wall) - ms(kLatency) * static_cast<double>(requests) - slept);
  l.requests += requests;
  ++l.calls;
}

std::string htmlPage(std::string_view jsonLD, std::string_view links) {
  return "<html><head><title>Star Harbour</title><meta property=\"og:description\" "
         "content=\"A drowned city.\"><script type=\"application/ld+json\">" +
         std::string(jsonLD) + "</script></head><body>" + std::string(links) + "</body></html>";
}

FakeRoute htmlRoute(std::string path, std::string body, bool prefix = false) {
  return FakeRoute{.path = std::move(path),
                   .body = std::move(body),
                   .headers = {{"Content-Type", "text/html; charset=utf-8"}},
                   .prefix = prefix};
}

}  // namespace

int main() {
  // --- page reading ---
  const std::string page = generatedPage(static_cast<std::size_t>(enrich::kStructuredWebMaxBytes));
  const std::string base = "https://www.example.org/find/?q=star";
  const enrich::Input film{
      .modeId = "movies", .entityType = "movies.movie", .title = "Star Harbour"};
  const enrich::Input game{.modeId = "games", .entityType = "games.game", .title = "Star Harbour"};
  const enrich::Input series{
      .modeId = "comics", .entityType = "comics.series", .title = "Star Harbour"};
  const std::vector<Work> works = {
      {"parseStructuredPage",
       [&] {
         enrich::StructuredPage p = enrich::parseStructuredPage(page);
         return p.jsonLD.size() + p.metaTags.size();
       }},
      {"IMDb find-page link scan",
       [&] { return mediaproviders::bestIMDbTitleLink(page, base, "Star Harbour").size(); }},
      {"MobyGames search link scan",
       [&] { return mediaproviders::bestMobyGameLink(page, base, "Star Harbour").size(); }},
      {"GCD search link scan",
       [&] {
         return mediaproviders::bestGCDLink(page, base, "Star Harbour", "comics.series").size();
       }},
      {"IMDb title page",
       [&] { return mediaproviders::imdbResultFromHTML(page, base, film).people.size(); }},
      {"MobyGames game page (with its screenshot scan)",
       [&] { return mediaproviders::mobyResultFromHTML(page, base, game).artworkPaths.size(); }},
      {"GCD series page",
       [&] { return mediaproviders::gcdResultFromHTML(page, base, series).people.size(); }},
  };
  std::printf("page reading: a generated page of %zu bytes, %zu tags; %d rounds per run\n",
              page.size(), memchrPass(page), kPageRounds);
  std::vector<std::vector<double>> workRuns(works.size());
  std::vector<double> memchrRuns;
  for (int run = 1; run <= kRuns; ++run) {
    const PageRun r = pageRun(works, page);
    memchrRuns.push_back(r.memchrMs);
    std::printf("  run %d: memchr pass %.3f ms;", run, r.memchrMs);
    for (std::size_t w = 0; w < works.size(); ++w) {
      workRuns[w].push_back(r.workMs[w]);
      std::printf(" %s %.2f ms;", works[w].name, r.workMs[w]);
    }
    std::printf("\n");
  }
  const double floorMs = median(memchrRuns);
  std::printf("  medians of %d (goal <= 20 ms a page), beside one memchr pass of %.3f ms:\n", kRuns,
              floorMs);
  for (std::size_t w = 0; w < works.size(); ++w) {
    const double m = median(workRuns[w]);
    std::printf("    %-48s %7.2f ms  %6.0fx  %s\n", works[w].name, m, m / floorMs,
                m <= 20 ? "met" : "MISSED");
  }

  // --- lookups ---
  httpclient::testing::FakeServiceOptions options;
  options.latency = kLatency;
  const std::string gameLD =
      R"({"@type":"VideoGame","name":"Star Harbour","description":"A drowned city.",)"
      R"("genre":["Adventure"],"datePublished":"1999","author":["Tidewater Works"],)"
      R"("image":["/cover.jpg","/shot1.jpg"]})";
  FakeService imdb(
      {htmlRoute("/find/", htmlPage("{}", R"(<a href="/title/tt0990603/">Star Harbour</a>)")),
       htmlRoute("/title/tt0990603/",
                 htmlPage(R"({"@type":"Movie","name":"Star Harbour","genre":"Drama",)"
                          R"("actor":[{"@type":"Person","name":"Mara Quill",)"
                          R"("url":"/name/nm0000001/"}]})",
                          ""))},
      options);
  FakeService moby(
      {htmlRoute("/search/", htmlPage("{}", R"(<a href="/game/77/star-harbour">Star Harbour</a>)")),
       htmlRoute("/game/77", htmlPage(gameLD, R"(<img src="/screenshots/1.jpg">)"), true)},
      options);
  FakeService gcd(
      {htmlRoute("/searchNew/", htmlPage("{}", R"(<a href="/series/678/">Star Harbour</a>)")),
       htmlRoute("/series/678/", htmlPage(R"({"@type":"Periodical","name":"Star Harbour",)"
                                          R"("author":"Ivo Stern","character":["Ace"]})",
                                          ""))},
      options);
  auto pageOption = [](FakeService& fake, SleepTally& tally) {
    auto client = fake.client(
        enrich::SecureClientOptions(std::chrono::seconds(12), enrich::SameHostRedirectPolicy));
    return [origin = fake.origin(), client, clock = tally.clock()](auto& p) {
      p.baseURL = origin;
      p.web =
          std::make_shared<enrich::structuredWebClient>(client, "", enrich::kPageHostDelay, clock);
    };
  };
  SleepTally imdbTally, mobyTally, gcdTally;
  auto imdbweb = mediaproviders::NewIMDbWebProvider(
      {mediaproviders::IMDbWebOption(pageOption(imdb, imdbTally))});
  auto mobygames = mediaproviders::NewMobyGamesProvider(
      {mediaproviders::MobyGamesOption(pageOption(moby, mobyTally))});
  auto gcdProvider =
      mediaproviders::NewGCDProvider({mediaproviders::GCDOption(pageOption(gcd, gcdTally))});

  FakeService igdb({{.path = "/oauth2/token",
                     .body = R"({"access_token":"bench-token","expires_in":3600})",
                     .method = "POST"},
                    {.path = "/v4/games",
                     .body = R"([{"id":1942,"name":"Star Harbour","summary":"A drowned city.",)"
                             R"("first_release_date":946684800,"cover":{"image_id":"co1"},)"
                             R"("genres":[{"name":"Adventure"}]}])",
                     .method = "POST"}},
                   options);
  FakeService openlibrary(
      {{.path = "/search.json",
        .body = R"({"docs":[{"key":"/works/OL1W","title":"Star Harbour",)"
                R"("author_name":["Mara Quill"],"first_publish_year":1999,"cover_i":7}]})"},
       {.path = "/works/OL1W.json",
        .body = R"({"description":"A drowned city.","subjects":["Sea"]})"}},
      options);
  FakeService podcasts(
      {{.path = "/search",
        .body = R"({"results":[{"collectionId":5,"collectionName":"Star Harbour",)"
                R"("artistName":"Mara Quill","feedUrl":"https://feeds.example.org/sh",)"
                R"("primaryGenreName":"Arts","trackCount":12}]})"}},
      options);
  // Made anew at the top of every run.
  std::shared_ptr<const enrich::Provider> igdbProvider;
  auto openLibraryProvider = mediaproviders::NewOpenLibraryProvider(
      {mediaproviders::testing::useFakeOpenLibrary(openlibrary)});
  auto podcastProvider = mediaproviders::NewPodcastDirectoryProvider(
      {mediaproviders::testing::useFakePodcastDirectory(podcasts)});

  auto withID = [](enrich::Input in, std::string kind, std::string value) {
    in.externalIds = {{.provider = std::move(kind), .externalId = std::move(value)}};
    return in;
  };
  const enrich::Input issue{
      .modeId = "comics", .entityType = "comics.series", .title = "Star Harbour"};
  const enrich::Input book{
      .modeId = "audiobooks", .entityType = "audiobooks.book", .title = "Star Harbour"};
  const enrich::Input show{
      .modeId = "podcasts", .entityType = "podcasts.podcast", .title = "Star Harbour"};

  std::printf("lookups: %d of each kind per run, %lld ms per answer\n", kLookupRounds,
              static_cast<long long>(kLatency.count()));
  struct Kind {
    std::string name;
    double allowed;  // requests per lookup
    std::vector<double> medians{}, requests{};
  };
  std::vector<Kind> kinds = {
      {"imdbweb by title", 2},
      {"imdbweb by identifier", 1},
      {"mobygames by title", 2},
      {"mobygames by identifier", 1},
      {"gcd by title", 2},
      {"gcd by identifier", 1},
      {"igdb by title", 1},
      {"openlibrary by title", 2},
      {"podcastdirectory by title", 1},
  };
  for (int run = 1; run <= kRuns; ++run) {
    // A new IGDB provider each run: its one token request is part of the run.
    igdbProvider = mediaproviders::NewIGDBProvider("bench-id", "bench-secret",
                                                   {mediaproviders::testing::useFakeIGDB(igdb)});
    std::vector<Lookup> lookups = {
        {kinds[0].name, imdbweb.get(), film, &imdb, &imdbTally},
        {kinds[1].name, imdbweb.get(), withID(film, "imdb", "tt0990603"), &imdb, &imdbTally},
        {kinds[2].name, mobygames.get(), game, &moby, &mobyTally},
        {kinds[3].name, mobygames.get(), withID(game, "mobygames", "77"), &moby, &mobyTally},
        {kinds[4].name, gcdProvider.get(), issue, &gcd, &gcdTally},
        {kinds[5].name, gcdProvider.get(), withID(issue, "gcd", "678"), &gcd, &gcdTally},
        {kinds[6].name, igdbProvider.get(), game, &igdb, nullptr},
        {kinds[7].name, openLibraryProvider.get(), book, &openlibrary, nullptr},
        {kinds[8].name, podcastProvider.get(), show, &podcasts, nullptr},
    };
    for (int round = 0; round < kLookupRounds; ++round) {
      for (Lookup& l : lookups) runLookup(l);
    }
    std::printf("  run %d:", run);
    for (std::size_t k = 0; k < lookups.size(); ++k) {
      const double perLookup = static_cast<double>(lookups[k].requests) / lookups[k].calls;
      kinds[k].medians.push_back(median(lookups[k].overhead));
      kinds[k].requests.push_back(perLookup);
      std::printf(" %s %.2f requests, overhead %.3f ms;", lookups[k].name.c_str(), perLookup,
                  kinds[k].medians.back());
    }
    std::printf("\n");
  }
  std::printf("  medians of %d (goal: requests within the allowed, overhead median <= 2 ms):\n",
              kRuns);
  for (const Kind& k : kinds) {
    const double over = median(k.medians);
    const double requests = median(k.requests);
    // IGDB's token request comes once per run, beside its games requests.
    const double allowed = k.name.starts_with("igdb") ? k.allowed + 1.0 / kLookupRounds : k.allowed;
    std::printf("    %-28s %5.2f requests (allowed %.2f)  overhead %6.3f ms  %s\n", k.name.c_str(),
                requests, allowed, over,
                requests <= allowed + 1e-9 && over <= 2 ? "met" : "MISSED");
  }
  return 0;
}
