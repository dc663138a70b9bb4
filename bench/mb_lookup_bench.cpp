// The MusicBrainz index's lookups on the full-size index that
// `mb_dataset_bench full` builds and keeps ($ORVANE_MB_BENCH_DATA/full/
// musicbrainz.db, default /work/bench-cache/mb):
//
//   ArtistByMBID, ArtistByName, ArtistNameMatchesMBID, ReleaseGroupByMBID
//   and MatchReleaseGroup, each on 10,000 keys drawn from the set's model
//   (the keys the dumps were written from, so most are found), three
//   rounds, medians of the rounds' p50 and p99. Goal: p99 at most 1 ms
//   each.
//
//   MatchReleaseGroupWithTracks by tracks alone (no artist, strong hints:
//   the tracks of one candidate) on the commonest one-word title key the
//   index holds ("live" in the model's set) with at least 400 releases and
//   none under its article variants, so that the matcher reads the tracklists of exactly
//   400 candidates; beside it, alternating, the 400 bare ReleaseTracks of
//   those candidates. Each round times 25 of each; the ratio of the
//   medians of the rounds' medians is printed. Goal: 1.5 or less.
//
//   mb_lookup_bench [lookup...]
//
// With names (ArtistByMBID, ArtistByName, NameMatchesMBID,
// ReleaseGroupByMBID, MatchReleaseGroup, WithTracks) only those run, for
// a profile of one of them.
//
// $ORVANE_MB_BENCH_FULL_RELEASES names the set's size when the full set was
// built at another one; $ORVANE_MB_BENCH_KEYS another draw of keys.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/text.h"
#include "dataset_bench.h"
#include "dumpingest/refstore.h"
#include "mb_refdata.h"
#include "mbds/store.h"

namespace {

namespace fs = std::filesystem;
namespace mb = orvane::bench::mb;
namespace mbds = orvane::mbds;
namespace sqlite = orvane::base::sqlite;
using namespace orvane::bench::dataset;
using orvane::base::Context;

constexpr int kKeys = 10000;
constexpr int kRounds = 3;
constexpr const char* kProgram = "mb_lookup_bench";
// The candidates a title key gives the matchers at most.
constexpr int kCandidates = 400;
constexpr int kTrackRepeats = 25;
constexpr double kTrackRatioGoal = 1.5;
constexpr std::string_view kWithTracks = "WithTracks";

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

// The album the tracks goal matches: a title key and the releases the
// matcher reads for it, and the hints of one of them.
struct TrackAlbum {
  std::string title;
  std::vector<std::string> releases;  // the key's candidates, in the matcher's order
  std::vector<mbds::TrackHint> hints;
};

// The commonest one-word title key with at least kCandidates releases and
// none under its other variants (one scan of the title key index).
std::optional<TrackAlbum> findTrackAlbum(mbds::Store& store) {
  const Context ctx = Context::Background();
  std::optional<TrackAlbum> found;
  store.Read([&](sqlite::Pool& db) {
    std::vector<std::string> common;
    (void)db.Query(ctx,
                   "SELECT norm FROM releases WHERE norm <> '' AND instr(norm, ' ') = 0"
                   " GROUP BY norm HAVING COUNT(*) >= ?1 ORDER BY COUNT(*) DESC LIMIT 50",
                   {int64_t{kCandidates}}, [&](const sqlite::Row& row) {
                     common.push_back(row.Text(0));
                     return orvane::base::Error();
                   });
    auto any = [&](const std::string& key) {
      bool has = false;
      (void)db.QueryRow(ctx, "SELECT EXISTS(SELECT 1 FROM releases WHERE norm = ?1)", {key},
                        [&](const sqlite::Row& row) {
                          has = row.Bool(0);
                          return orvane::base::Error();
                        });
      return has;
    };
    std::string best;
    for (const std::string& key : common) {
      const std::vector<std::string> variants = orvane::dumpingest::titleNormVariants(key);
      if (variants.empty() || variants.front() != key ||
          std::any_of(variants.begin() + 1, variants.end(), any)) {
        continue;
      }
      best = key;
      break;
    }
    if (best.empty()) return;
    TrackAlbum a;
    a.title = best;  // a key is its own title
    (void)db.Query(ctx, "SELECT mbid FROM releases WHERE norm = ?1 ORDER BY mbid LIMIT ?2",
                   {best, int64_t{kCandidates}}, [&](const sqlite::Row& row) {
                     a.releases.push_back(row.Text(0));
                     return orvane::base::Error();
                   });
    found = std::move(a);
  });
  if (!found || found->releases.size() < static_cast<size_t>(kCandidates)) return std::nullopt;
  // The hints: the tracks of the middle candidate with at least 5 of them.
  for (size_t i = found->releases.size() / 2; i < found->releases.size(); ++i) {
    const std::vector<mbds::Track> tracks = store.ReleaseTracks(ctx, found->releases[i]);
    if (tracks.size() < 5) continue;
    for (const mbds::Track& t : tracks) {
      found->hints.push_back({t.Disc, t.Pos, t.Title, t.LengthMs});
    }
    return found;
  }
  return std::nullopt;
}

struct Lookup {
  std::string name;
  std::function<bool(int)> fn;
  std::function<std::string(int)> describe;
};

std::vector<Lookup> lookups(mbds::Store& store, const Keys& k) {
  auto quoted = [](const std::string& s) { return "\"" + s + "\""; };
  const Context ctx = Context::Background();
  return {
      {"ArtistByMBID",
       [&, ctx](int i) { return store.ArtistByMBID(ctx, k.artistIDs[i]).has_value(); },
       [&](int i) { return k.artistIDs[i]; }},
      {"ArtistByName",
       [&, ctx](int i) { return store.ArtistByName(ctx, k.artistNames[i]).has_value(); },
       [&, quoted](int i) { return quoted(k.artistNames[i]); }},
      {"NameMatchesMBID",
       [&, ctx](int i) {
         return store.ArtistNameMatchesMBID(ctx, k.artistNames[i], k.artistIDs[i]).belongs;
       },
       [&, quoted](int i) { return quoted(k.artistNames[i]) + " " + k.artistIDs[i]; }},
      {"ReleaseGroupByMBID",
       [&, ctx](int i) { return store.ReleaseGroupByMBID(ctx, k.groupIDs[i]).has_value(); },
       [&](int i) { return k.groupIDs[i]; }},
      {"MatchReleaseGroup",
       [&, ctx](int i) {
         const Keys::Album& a = k.albums[i];
         return store.MatchReleaseGroup(ctx, a.artist, a.title, a.year, a.tracks).has_value();
       },
       [&, quoted](int i) {
         const Keys::Album& a = k.albums[i];
         return quoted(a.artist) + " " + quoted(a.title) + " " + std::to_string(a.year) + " " +
                std::to_string(a.tracks);
       }},
  };
}

// The medians of one round of the tracks goal, in microseconds.
struct TrackTimes {
  double match = 0;
  double bare = 0;
  bool found = false;
};

TrackTimes timeTracks(mbds::Store& store, const TrackAlbum& a) {
  const Context ctx = Context::Background();
  std::vector<double> match, bare;
  bool found = false;
  size_t tracks = 0;
  for (int i = 0; i < kTrackRepeats; ++i) {
    auto start = Clock::now();
    found = store.MatchReleaseGroupWithTracks(ctx, "", a.title, 0, 0, a.hints).has_value();
    match.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    start = Clock::now();
    for (const std::string& id : a.releases) tracks += store.ReleaseTracks(ctx, id).size();
    bare.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  if (tracks == 0) std::printf("  (the candidates have no tracks)\n");
  return {median(match), median(bare), found};
}

bool wanted(const std::vector<std::string>& only, std::string_view name) {
  return only.empty() || std::find(only.begin(), only.end(), name) != only.end();
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> only(argv + 1, argv + argc);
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
  std::vector<Lookup> all;
  for (Lookup& l : lookups(*store, keys)) {
    if (wanted(only, l.name)) all.push_back(std::move(l));
  }
  std::optional<TrackAlbum> album;
  if (wanted(only, kWithTracks)) {
    album = findTrackAlbum(*store);
    if (!album) {
      std::fprintf(stderr, "%s: no title key with %d candidates that have tracks\n", kProgram,
                   kCandidates);
      return 1;
    }
  }

  std::vector<std::vector<LookupTimes>> rounds;
  std::vector<TrackTimes> trackRounds;
  for (int r = 1; r <= kRounds; ++r) {
    std::printf("round %d, %d keys each (draw %llu; microseconds, total in seconds):\n", r, kKeys,
                static_cast<unsigned long long>(draw));
    std::vector<LookupTimes> times;
    for (const Lookup& l : all) times.push_back(timeEach(l.name, kKeys, l.fn, l.describe));
    if (!times.empty()) (void)printLookups(times, kKeys);
    rounds.push_back(std::move(times));
    if (album) {
      trackRounds.push_back(timeTracks(*store, *album));
      const TrackTimes& t = trackRounds.back();
      std::printf("  %s \"%s\" (%zu hints, %d candidates): %.1f, %d ReleaseTracks: %.1f%s\n",
                  std::string(kWithTracks).c_str(), album->title.c_str(), album->hints.size(),
                  kCandidates, t.match, kCandidates, t.bare, t.found ? "" : " (not found)");
    }
  }
  std::printf("medians of %d rounds (microseconds):\n", kRounds);
  bool within = true;
  for (size_t l = 0; l < all.size(); ++l) {
    std::vector<double> p50, p99;
    for (const auto& r : rounds) {
      p50.push_back(quantile(r[l].micros, 0.5));
      p99.push_back(quantile(r[l].micros, 0.99));
    }
    const double m99 = median(p99);
    within = within && m99 <= 1000;
    std::printf("  %-20s p50 %8.1f  p99 %8.1f  (goal p99 <= 1000: %s)\n", all[l].name.c_str(),
                median(p50), m99, m99 <= 1000 ? "yes" : "NO");
  }
  if (album) {
    std::vector<double> match, bare;
    for (const TrackTimes& t : trackRounds) {
      match.push_back(t.match);
      bare.push_back(t.bare);
    }
    const double ratio = median(match) / median(bare);
    within = within && ratio <= kTrackRatioGoal;
    std::printf(
        "  MatchReleaseGroupWithTracks %.1f / %d ReleaseTracks %.1f = %.2f  (goal <= %.1f: %s)\n",
        median(match), kCandidates, median(bare), ratio, kTrackRatioGoal,
        ratio <= kTrackRatioGoal ? "yes" : "NO");
  }
  (void)store->Close();
  return within ? 0 : 2;
}
