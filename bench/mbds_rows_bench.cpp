// Throughput of the MusicBrainz row parsers on lines in the shape of the
// JSON dumps: release lines of a few kilobytes (media, tracks with their
// recordings and credits, label info, relations, cover-art info, tags),
// and artist lines with aliases, genres and tags. One parser per thread,
// as the build's workers run them; the build needs the parsers on all
// workers together to outrun its single SQLite writer.
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <cstdint>
#include <string>
#include <vector>

#include "mbds/rows.h"

namespace {

namespace mbds = orvane::mbds;

// Each benchmark goes round these lines again and again, so the number of iterations does not
// change the memory they take.
constexpr int kLines = 2000;

// A xorshift generator with a fixed start, so a run does not depend on the clock or on other
// state. The state must never be 0: shifts and xors of 0 give 0 for good.
struct rng {
  uint64_t x = 88172645463325252ull;
  uint64_t next() {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    return x;
  }
  std::string mbid() {
    // Two draws supply all 128 bits: a fills the first three groups (32, 16 and 16 bits) and b the
    // last two (16 and 48). The result has the 8-4-4-4-12 shape of an MBID, with the version digit
    // left as drawn.
    const uint64_t a = next(), b = next();
    return fmt::format("{:08x}-{:04x}-{:04x}-{:04x}-{:012x}", a & 0xffffffff, (a >> 32) & 0xffff,
                       (a >> 48) & 0xffff, b & 0xffff, (b >> 16) & 0xffffffffffff);
  }
};

std::string artistCredit(rng& r, int n) {
  std::string out = "[";
  for (int i = 0; i < n; ++i) {
    if (i > 0) out += ",";
    // Doubled braces are literal ones to fmt. C++ leaves open the order in which the arguments are
    // evaluated, so which draw lands in which field may differ between compilers; the benchmark
    // depends on the shape of the lines, not on their values.
    out += fmt::format(
        R"({{"name":"Artist {}","joinphrase":"{}","artist":{{"id":"{}","name":"Artist {}",)"
        R"("sort-name":"{}, Artist","disambiguation":"","type":"Group","type-id":"{}",)"
        R"("genres":[],"tags":[{{"name":"rock","count":2}}],"aliases":[]}}}})",
        r.next() % 9973, i + 1 < n ? " & " : "", r.mbid(), r.next() % 9973, r.next() % 97,
        r.mbid());
  }
  return out + "]";
}

std::string releaseLine(rng& r) {
  std::string media = "[";
  // One or two discs of 8 to 15 tracks each, so a line holds between 8 and 30 tracks.
  const int discs = 1 + static_cast<int>(r.next() % 2);
  for (int d = 1; d <= discs; ++d) {
    if (d > 1) media += ",";
    const int tracks = 8 + static_cast<int>(r.next() % 8);
    std::string list = "[";
    for (int t = 1; t <= tracks; ++t) {
      if (t > 1) list += ",";
      // Between 120,000 and 419,999, drawn once and used for both the track and its recording, so
      // the two agree.
      const uint64_t length = 120000 + r.next() % 300000;
      list += fmt::format(
          R"({{"id":"{}","number":"{}","position":{},"title":"Track Title {}","length":{},)"
          R"("artist-credit":{},"recording":{{"id":"{}","title":"Track Title {}","length":{},)"
          R"("video":false,"disambiguation":"","first-release-date":"1999-03-01",)"
          R"("artist-credit":{},"isrcs":["GBAYE9900{}"]}}}})",
          r.mbid(), t, t, t, length, artistCredit(r, 1), r.mbid(), t, length, artistCredit(r, 1),
          r.next() % 1000);
    }
    list += "]";
    // The track list is built first as text of its own, because the disc's object states the count
    // before the tracks and then takes the finished list whole.
    media +=
        fmt::format(R"({{"position":{},"format":"CD","format-id":"{}","title":"","track-count":{},)"
                    R"("track-offset":0,"discs":[{{"id":"disc{}","sectors":{}}}],"tracks":{}}})",
                    d, r.mbid(), tracks, r.next() % 100000, r.next() % 300000, list);
  }
  media += "]";
  return fmt::format(
      R"({{"id":"{}","title":"Release Title {}","status":"Official","status-id":"{}",)"
      R"("packaging":"Jewel Case","packaging-id":"{}","quality":"normal","disambiguation":"",)"
      R"("barcode":"5099{}","asin":null,"date":"1999-03-01","country":"GB",)"
      R"("release-events":[{{"date":"1999-03-01","area":{{"id":"{}","name":"United Kingdom",)"
      R"("sort-name":"United Kingdom","iso-3166-1-codes":["GB"]}}}}],)"
      R"("text-representation":{{"language":"eng","script":"Latn"}},)"
      R"("cover-art-archive":{{"artwork":true,"count":3,"front":true,"back":true,)"
      R"("darkened":false}},"artist-credit":{},)"
      R"("release-group":{{"id":"{}","title":"Release Title","primary-type":"Album",)"
      R"("secondary-types":[],"first-release-date":"1999-03-01","artist-credit":{}}},)"
      R"("label-info":[{{"catalog-number":"CAT {}","label":{{"id":"{}","name":"Label {}",)"
      R"("sort-name":"Label","type":"Original Production","label-code":{},)"
      R"("disambiguation":""}}}}],"media":{},)"
      R"("relations":[{{"type":"discogs","type-id":"{}","direction":"forward",)"
      R"("target-type":"url","attributes":[],"url":{{"id":"{}",)"
      R"("resource":"https://www.discogs.com/release/{}"}}}}],)"
      R"("tags":[{{"name":"rock","count":3}},{{"name":"british","count":1}}],)"
      R"("genres":[{{"name":"rock","count":3}}],"annotation":null}})",
      r.mbid(), r.next() % 100000, r.mbid(), r.mbid(), r.next() % 100000000, r.mbid(),
      artistCredit(r, 1 + static_cast<int>(r.next() % 2)), r.mbid(), artistCredit(r, 1),
      r.next() % 10000, r.mbid(), r.next() % 997, r.next() % 10000, media, r.mbid(), r.mbid(),
      r.next() % 10000000);
}

std::string artistLine(rng& r) {
  std::string aliases = "[";
  // Zero to five aliases. Only the first has a locale and is primary; the others carry null in
  // both, so the parser meets both forms, and the empty array too.
  const int n = static_cast<int>(r.next() % 6);
  for (int i = 0; i < n; ++i) {
    if (i > 0) aliases += ",";
    aliases += fmt::format(
        R"({{"name":"Alias {}","sort-name":"{}, Alias","locale":{},"primary":{},)"
        R"("type":"Artist name","type-id":"{}","begin":null,"end":null,"ended":false}})",
        r.next() % 9973, r.next() % 97, i == 0 ? R"("en")" : "null", i == 0 ? "true" : "null",
        r.mbid());
  }
  aliases += "]";
  return fmt::format(
      R"({{"id":"{}","name":"Artist Name {}","sort-name":"Name {}, Artist","type":"Person",)"
      R"("type-id":"{}","gender":"Female","disambiguation":"",)"
      R"("area":{{"id":"{}","name":"Iceland","sort-name":"Iceland"}},)"
      R"("life-span":{{"begin":"1965-11-21","end":null,"ended":false}},"ipis":[],"isnis":[],)"
      R"("aliases":{},"genres":[{{"name":"pop","count":{}}},{{"name":"electronic","count":{}}}],)"
      R"("tags":[{{"name":"icelandic","count":4}}],"rating":{{"value":4.5,"votes-count":12}}}})",
      r.mbid(), r.next() % 100000, r.next() % 100000, r.mbid(), r.mbid(), aliases, r.next() % 9,
      r.next() % 9);
}

// The first call builds both sets, whichever is asked for. Initialisation of local statics is
// thread-safe, so threads that arrive together wait for one build and then share the lines
// read-only.
const std::vector<std::string>& lines(bool releases) {
  static const auto make = [](bool rel) {
    // Each set starts its own generator from the same state, so neither depends on how many values
    // the other drew.
    rng r;
    std::vector<std::string> out;
    for (int i = 0; i < kLines; ++i) out.push_back(rel ? releaseLine(r) : artistLine(r));
    return out;
  };
  static const std::vector<std::string> releaseLines = make(true);
  static const std::vector<std::string> artistLines = make(false);
  return releases ? releaseLines : artistLines;
}

// Runs once in each benchmark thread, with its own parser, row buffer and totals; only the input
// lines are shared. The lines are fetched before the timed loop, so building them is not measured.
void parseLines(benchmark::State& state, mbds::RowKind kind, bool releases) {
  const auto& in = lines(releases);
  mbds::RowParser parser(kind);
  std::vector<orvane::dumpingest::Row> rows;
  int64_t bytes = 0, n = 0, produced = 0;
  for (auto _ : state) {
    const std::string& line = in[static_cast<size_t>(n % kLines)];
    // clear keeps the vector's capacity, so after the first lines the loop measures parsing more
    // than allocation, and rows.size() below covers the current line only.
    rows.clear();
    if (!parser.Parse(line, rows)) state.SkipWithError("line refused");
    produced += static_cast<int64_t>(rows.size());
    bytes += static_cast<int64_t>(line.size());
    ++n;
  }
  // These are the totals of one thread; the library adds them up over all threads before it
  // reports a rate.
  state.SetBytesProcessed(bytes);
  state.SetItemsProcessed(n);
  state.counters["rows/s"] =
      benchmark::Counter(static_cast<double>(produced), benchmark::Counter::kIsRate);
}

void BM_ReleaseRows(benchmark::State& state) {
  parseLines(state, mbds::RowKind::kReleaseRows, true);
}
void BM_ArtistRows(benchmark::State& state) { parseLines(state, mbds::RowKind::kArtist, false); }
// Reads the same artist lines as BM_ArtistRows, so the two differ only in the rows they take from
// a line.
void BM_ArtistAliasRows(benchmark::State& state) {
  parseLines(state, mbds::RowKind::kArtistAliases, false);
}

// Runs with 1, 2, 4 and 8 threads. Rates are taken over wall-clock time, so they show what all the
// threads deliver together, the figure to hold against the single writer.
BENCHMARK(BM_ReleaseRows)->ThreadRange(1, 8)->UseRealTime();
BENCHMARK(BM_ArtistRows)->ThreadRange(1, 8)->UseRealTime();
BENCHMARK(BM_ArtistAliasRows);

}  // namespace

BENCHMARK_MAIN();
