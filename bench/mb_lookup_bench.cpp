// The MusicBrainz index's lookups on the full-size index that
// `mb_dataset_bench full` builds and keeps ($ORVANE_MB_BENCH_DATA/full/
// musicbrainz.db, default /work/bench-cache/mb): ArtistByMBID,
// ArtistByName, ArtistNameMatchesMBID, ReleaseGroupByMBID and
// MatchReleaseGroup, each on 10,000 keys drawn from the set's model (the
// keys the dumps were written from, so most are found), three rounds,
// medians of the rounds' p50 and p99. Goal: p99 at most 1 ms each.
//
//   mb_lookup_bench
//
// $ORVANE_MB_BENCH_FULL_RELEASES names the set's size when the full set was
// built at another one; $ORVANE_MB_BENCH_KEYS another draw of keys.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/text.h"
#include "dataset_bench.h"
#include "mb_refdata.h"
#include "mbds/store.h"

namespace {

namespace fs = std::filesystem;
namespace mb = orvane::bench::mb;
namespace mbds = orvane::mbds;
using namespace orvane::bench::dataset;
using orvane::base::Context;

constexpr int kKeys = 10000;
constexpr int kRounds = 3;
constexpr const char* kProgram = "mb_lookup_bench";

// The credit text of a credit list, as the index stores it.
std::string creditText(const std::vector<mb::Credit>& credits) {
  std::string out;
  for (const mb::Credit& c : credits) out += c.name + c.joinPhrase;
  return std::string(orvane::base::TrimSpace(out));
}

struct Keys {
  std::vector<std::string> artistIDs;
  std::vector<std::string> artistNames;
  std::vector<std::string> groupIDs;
  struct Album {
    std::string artist;
    std::string title;
    int64_t year = 0;
    int64_t tracks = 0;
  };
  std::vector<Album> albums;
};

Keys drawKeys(const mb::Model& model, uint64_t draw) {
  std::mt19937_64 rng(mb::kDefaultSeed + draw);
  const mb::Counts& c = model.counts();
  Keys k;
  for (int i = 0; i < kKeys; ++i) {
    const auto artist = static_cast<int64_t>(rng() % c.artists);
    k.artistIDs.push_back(model.mbid("artist", artist));
    k.artistNames.push_back(model.artistName(artist));
    k.groupIDs.push_back(
        model.mbid("release-group", static_cast<int64_t>(rng() % c.releaseGroups)));
    const mb::Release r = model.release(static_cast<int64_t>(rng() % c.releases));
    // A quarter of the albums are asked without a year.
    k.albums.push_back({creditText(r.credits), r.title, i % 4 == 0 ? 0 : r.year, r.tracks});
  }
  return k;
}

std::vector<LookupTimes> round(mbds::Store& store, const Keys& k) {
  const Context ctx = Context::Background();
  auto quoted = [](const std::string& s) { return "\"" + s + "\""; };
  std::vector<LookupTimes> all;
  all.push_back(timeEach(
      "ArtistByMBID", kKeys,
      [&](int i) { return store.ArtistByMBID(ctx, k.artistIDs[i]).has_value(); },
      [&](int i) { return k.artistIDs[i]; }));
  all.push_back(timeEach(
      "ArtistByName", kKeys,
      [&](int i) { return store.ArtistByName(ctx, k.artistNames[i]).has_value(); },
      [&](int i) { return quoted(k.artistNames[i]); }));
  all.push_back(timeEach(
      "NameMatchesMBID", kKeys,
      [&](int i) {
        return store.ArtistNameMatchesMBID(ctx, k.artistNames[i], k.artistIDs[i]).belongs;
      },
      [&](int i) { return quoted(k.artistNames[i]) + " " + k.artistIDs[i]; }));
  all.push_back(timeEach(
      "ReleaseGroupByMBID", kKeys,
      [&](int i) { return store.ReleaseGroupByMBID(ctx, k.groupIDs[i]).has_value(); },
      [&](int i) { return k.groupIDs[i]; }));
  all.push_back(timeEach(
      "MatchReleaseGroup", kKeys,
      [&](int i) {
        const Keys::Album& a = k.albums[i];
        return store.MatchReleaseGroup(ctx, a.artist, a.title, a.year, a.tracks).has_value();
      },
      [&](int i) {
        const Keys::Album& a = k.albums[i];
        return quoted(a.artist) + " " + quoted(a.title) + " " + std::to_string(a.year) + " " +
               std::to_string(a.tracks);
      }));
  return all;
}

}  // namespace

int main() {
  const std::string root = envOr("ORVANE_MB_BENCH_DATA", "/work/bench-cache/mb");
  const int64_t releases = std::atoll(envOr("ORVANE_MB_BENCH_FULL_RELEASES", "5000000").c_str());
  const std::string index = root + "/full/musicbrainz.db";
  if (releases <= 0 || !fs::exists(index)) {
    std::fprintf(stderr, "%s: no full-size index at %s (run `mb_dataset_bench full`)\n", kProgram,
                 index.c_str());
    return 1;
  }
  const mb::Model model(mb::CountsFor(releases), mb::Shape::kLean, mb::kDefaultSeed);
  auto store = mbds::Store::Open(index, root + "/full/musicbrainz");
  if (!store->Ready()) {
    std::fprintf(stderr, "%s: %s: no ready index\n", kProgram, index.c_str());
    return 1;
  }
  const uint64_t draw = std::strtoull(envOr("ORVANE_MB_BENCH_KEYS", "0").c_str(), nullptr, 10);
  const Keys keys = drawKeys(model, draw);
  std::vector<std::vector<LookupTimes>> rounds;
  for (int r = 1; r <= kRounds; ++r) {
    std::printf("round %d, %d keys each (draw %llu; microseconds, total in seconds):\n", r, kKeys,
                static_cast<unsigned long long>(draw));
    rounds.push_back(round(*store, keys));
    (void)printLookups(rounds.back(), kKeys);
  }
  std::printf("medians of %d rounds (microseconds):\n", kRounds);
  bool within = true;
  for (size_t l = 0; l < rounds.front().size(); ++l) {
    std::vector<double> p50, p99;
    for (const auto& r : rounds) {
      p50.push_back(quantile(r[l].micros, 0.5));
      p99.push_back(quantile(r[l].micros, 0.99));
    }
    const double m99 = median(p99);
    within = within && m99 <= 1000;
    std::printf("  %-20s p50 %8.1f  p99 %8.1f  (goal p99 <= 1000: %s)\n",
                rounds.front()[l].name.c_str(), median(p50), m99, m99 <= 1000 ? "yes" : "NO");
  }
  (void)store->Close();
  return within ? 0 : 2;
}
