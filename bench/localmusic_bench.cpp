// The offline music provider "localmusic" on one thread: album lookups
// against a MusicBrainz index and a Discogs index that hold the same
// 10,000 albums. The MusicBrainz index is built by RefreshFromLocal from a
// lean synthetic dump set (mb_refdata.h: artists, release groups, releases
// with their tracklists); the Discogs index is written straight from the
// same releases (title, credit text, year, track count, label, catalogue
// number, genres, a master per release group) and the artists' names. Each
// call enriches one of the albums as the pipeline hands it over: artist
// credit, title, year, track count and the album's own tracks in
// "localAlbumTracks", so every call runs the track-checked MusicBrainz
// match, reads the release's tracklist, verifies the credits and asks
// Discogs. Goal: at least 1,000 calls/s.
//
//   localmusic_bench [--benchmark_repetitions=3 ...]
//
// The indexes go to the folder localmusic_bench inside
// $ORVANE_LOCALMUSIC_BENCH_DATA (default the system's temporary directory),
// rebuilt on every run.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/text.h"
#include "dataset_bench.h"
#include "discogsds/store.h"
#include "discogsds/testing/index_fixture.h"
#include "enrich/local_album_track.h"
#include "enrich/provider.h"
#include "mb_refdata.h"
#include "mbds/store.h"
#include "mbds/testing/fake_mb_dumps.h"
#include "musicproviders/local_music.h"

namespace {

namespace fs = std::filesystem;
namespace mb = orvane::bench::mb;
namespace enrich = orvane::enrich;
using orvane::base::Context;
using orvane::bench::dataset::envOr;

constexpr int64_t kAlbums = 10000;

// The credit text of a credit list, as both indexes store it.
std::string creditText(const std::vector<mb::Credit>& credits) {
  std::string out;
  for (const mb::Credit& c : credits) out += c.name + c.joinPhrase;
  return std::string(orvane::base::TrimSpace(out));
}

std::string joinedGenres(const std::vector<mb::Tag>& tags) {
  std::string out;
  for (const mb::Tag& t : tags) out += (out.empty() ? "" : ";") + std::string(t.name);
  return out;
}

struct Fixture {
  std::shared_ptr<const enrich::Provider> provider;
  std::vector<enrich::Input> albums;
  std::string err;
};

// The MusicBrainz index of the model's set, built in dir.
std::shared_ptr<orvane::mbds::Store> buildMB(const mb::Model& model, const std::string& dir,
                                             std::string& err) {
  const std::string dumps = dir + "/mbdumps";
  fs::create_directories(dumps);
  for (const mb::ArchiveOutcome& o : mb::WriteSet(model, dumps, mb::WriteOptions{})) {
    if (o.err) {
      err = "musicbrainz dumps: " + o.err.message();
      return nullptr;
    }
  }
  orvane::mbds::StoreOptions opts;
  opts.workers = 1;
  opts.tools = orvane::mbds::testing::SystemTools();
  std::shared_ptr<orvane::mbds::Store> store =
      orvane::mbds::Store::Open(dir + "/musicbrainz.db", dumps, opts);
  if (auto e = store->RefreshFromLocal(Context::Background())) {
    err = "musicbrainz build: " + e.message();
    return nullptr;
  }
  return store;
}

// The Discogs index of the same releases, written in dir.
std::shared_ptr<orvane::discogsds::Store> buildDiscogs(const mb::Model& model,
                                                       const std::string& dir, std::string& err) {
  namespace dt = orvane::discogsds::testing;
  dt::IndexRows rows;
  for (int64_t i = 0; i < model.counts().releases; ++i) {
    const mb::Release r = model.release(i);
    const mb::ReleaseGroup g = model.releaseGroup(r.releaseGroup);
    rows.releases.push_back({.id = 1 + i,
                             .title = r.title,
                             .artist = creditText(r.credits),
                             .year = r.year,
                             .tracks = r.tracks,
                             .masterID = 1 + r.releaseGroup,
                             .country = r.country,
                             .label = r.label,
                             .catno = r.catalogNumber,
                             .genres = joinedGenres(g.genres)});
  }
  for (int64_t g = 0; g < model.counts().releaseGroups; ++g) {
    const mb::ReleaseGroup rg = model.releaseGroup(g);
    rows.masters.push_back({.id = 1 + g,
                            .title = rg.title,
                            .artist = creditText(rg.credits),
                            .year = rg.year,
                            .genres = joinedGenres(rg.genres)});
  }
  for (int64_t a = 0; a < model.counts().artists; ++a) {
    rows.artists.push_back({.id = 1 + a, .name = model.artistName(a)});
  }
  const std::string path = dir + "/discogs.db";
  if (auto e = dt::WriteIndex(path, rows)) {
    err = "discogs index: " + e.message();
    return nullptr;
  }
  return orvane::discogsds::Store::Open(path, dir + "/discogsdumps");
}

enrich::Input albumInput(const mb::Model& model, const mb::Release& r) {
  std::vector<enrich::LocalAlbumTrack> tracks;
  for (const mb::Track& t : model.tracks(r)) {
    tracks.push_back({t.disc, t.pos, t.title, t.length > 0 ? t.length : t.recordingLength});
  }
  enrich::Input in;
  in.modeId = "music";
  in.entityType = "music.album";
  in.title = r.title;
  in.year = r.year;
  in.attrs["artist"] = creditText(r.credits);
  in.attrs["trackCount"] = r.tracks;
  in.attrs["localAlbumTracks"] = enrich::localAlbumTracksValue(tracks);
  return in;
}

const Fixture& fixture() {
  static const Fixture f = [] {
    Fixture out;
    // The bench's own folder inside the given one: only it is emptied.
    const std::string dir =
        (fs::path(envOr("ORVANE_LOCALMUSIC_BENCH_DATA", fs::temp_directory_path().string())) /
         "localmusic_bench")
            .string();
    fs::remove_all(dir);
    fs::create_directories(dir);
    const mb::Model model(mb::CountsFor(kAlbums), mb::Shape::kLean, mb::kDefaultSeed);
    auto mbStore = buildMB(model, dir, out.err);
    if (!mbStore) return out;
    auto discogsStore = buildDiscogs(model, dir, out.err);
    if (!discogsStore) return out;
    if (!mbStore->Ready() || !discogsStore->Ready()) {
      out.err = "an index is not ready";
      return out;
    }
    out.provider = orvane::musicproviders::NewLocalMusicProvider(discogsStore, mbStore);
    for (int64_t i = 0; i < kAlbums; ++i) out.albums.push_back(albumInput(model, model.release(i)));
    return out;
  }();
  return f;
}

bool hasID(const enrich::Result& r, std::string_view kind) {
  for (const auto& id : r.externalIds) {
    if (id.provider == kind) return true;
  }
  return false;
}

// One Enrich a call, the albums in order; the counters say how many calls
// found anything, matched MusicBrainz and matched Discogs.
void BM_EnrichAlbum(benchmark::State& state) {
  const Fixture& f = fixture();
  if (!f.err.empty() || !f.provider) {
    state.SkipWithError(f.err.empty() ? "no provider" : f.err.c_str());
    return;
  }
  const Context ctx = Context::Background();
  int64_t i = 0, found = 0, mbMatched = 0, discogsMatched = 0, tracklists = 0;
  for (auto _ : state) {
    auto got = f.provider->Enrich(ctx, f.albums[i % kAlbums]);
    benchmark::DoNotOptimize(got);
    if (got && got->found) {
      ++found;
      const enrich::Result& r = *got->result;
      mbMatched += hasID(r, "musicbrainz.release_group") ? 1 : 0;
      discogsMatched += hasID(r, "discogs.release") ? 1 : 0;
      tracklists += r.attrs.contains("mbTracklist") ? 1 : 0;
    }
    ++i;
  }
  const auto share = [&](int64_t n) { return static_cast<double>(n) / static_cast<double>(i); };
  state.SetItemsProcessed(i);
  state.counters["found"] = share(found);
  state.counters["mb"] = share(mbMatched);
  state.counters["discogs"] = share(discogsMatched);
  state.counters["tracklist"] = share(tracklists);
}
BENCHMARK(BM_EnrichAlbum)->Iterations(kAlbums)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
