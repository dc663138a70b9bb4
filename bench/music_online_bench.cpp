// The online stage of a running Server over the 2,000-track library of
// music_import_bench (music_import_run.h: 20 artists, 200 albums) against
// loopback stand-ins of every music service the Server's registry builds:
// MusicBrainz with the Cover Art Archive (FakeMusicBrainz), ListenBrainz,
// Discogs, Deezer, the iTunes Search API, TheAudioDB, fanart.tv, Last.fm
// and setlist.fm, with LRCLIB, VGMdb, AllMusic and the Wikimedia services
// answering nothing. The stand-ins answer the albums and artists of the
// library by the names or identifiers the providers send: their answers
// echo them, with numbers of their own and pictures at the stand-in's own
// origin. Last.fm answers every artist (a biography, tags, similar artists
// and its page) and every album (with its tags) by the names asked;
// setlist.fm answers every MusicBrainz artist identifier with a few shows.
// Every tenth album is known to the iTunes Search API and TheAudioDB only,
// among the catalogues: the run asks iTunes about an album only when no
// other catalogue identified it. The Discogs token and the fanart.tv,
// Last.fm and setlist.fm keys that those providers need are saved in the
// catalogue's settings; AllMusic stays off (its setting unset) and LRCLIB
// and VGMdb have nothing to look up (no track is queued, nothing gives a
// VGMdb identifier), so those three are asked nothing: their counts show
// it. Every bucket spaces its requests by 1 ms (the Server's test seam).
//
// The library is imported once into a template catalogue. Each run takes a
// fresh copy, queues one online job for every album and artist (the local
// queue cleared, so that only these jobs run) and times a Server with
// import workers (whose start starts the online workers) from its start
// until the online queue has no pending or running job, or only jobs
// waiting for a later retry (what the stand-ins refused).
//
// After each run, the floor: the fakes' own time for exactly the requests
// that run sent. The requests of every stand-in's log are replayed in their
// order of arrival by as many threads as the Server has online workers,
// each first waiting for a slot of its service's bucket (one per stand-in,
// as in the run; the same spacing), through one client; nothing is
// written. A replay rather than the providers asked directly, because what
// the run asks depends on the run itself: MusicBrainz opens the way for
// the others, an identifier already merged makes later providers skip or
// look nothing up, ListenBrainz and fanart.tv need the MusicBrainz
// identifiers the run found, and a job whose coverage is complete cancels
// the calls still in flight. The seven providers asked about the bare
// inputs send a different mix (nothing to ListenBrainz and fanart.tv, ten
// times the run's Deezer and iTunes requests) and none to Wikimedia; the
// replay sends the very requests of the run, as the two printed counts
// show. Medians of 3 runs and floors.
//
// Printed per run and as medians beside the goals:
//   - the overhead per request beyond the fakes' time: (run - floor) /
//     requests the run sent to all stand-ins (goal <= 1 ms). A run ends when
//     as many online jobs ended as were queued;
//   - requests per album (every service's requests about albums, over the
//     albums) and per artist (those about artists, over the artists), each
//     request placed by its shape at its service;
//   - writer-lock takes per job and hold p99;
//   - the album detail p99 and the artist detail p99 (of one album and
//     one artist, read alternately at the same pace) during the run against
//     idle, the run's reads and the idle ones one after the other
//     (goal <= 1.5x each);
//   - and, on a line of its own, the run's requests by service.
//
// ORVANE_BENCH_RUNS (default 3), ORVANE_BENCH_IMPORT_WORKERS (default 8)
// and ORVANE_BENCH_ENRICH_ONLINE (online workers, default 8). Working files
// go to the system's temporary folder and are removed at the end; the
// generated library is only read.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/crypto.h"
#include "base/error.h"
#include "base/json.h"
#include "base/text.h"
#include "catalog_routes.h"
#include "enrich/provider_helpers.h"
#include "enrich/secure_client.h"
#include "enrich_bench_support.h"
#include "graph/enrich/enrich_queues.h"
#include "graph/settings/settings.h"
#include "graph/store.h"
#include "httpclient/testing/fake_service.h"
#include "music_import_run.h"
#include "musicproviders/testing/fake_musicbrainz.h"
#include "musicproviders/theaudiodb_provider.h"
#include "paced_reads.h"
#include "scan_load.h"
#include "server/enrich/enrich_registry.h"
#include "server/enrich/online_job.h"
#include "server/enrich/rate_buckets.h"
#include "server/server.h"

namespace {

namespace fs = std::filesystem;
namespace sql = orvane::base::sqlite;
using orvane::base::Context;
using orvane::base::Error;
using orvane::base::JsonArray;
using orvane::base::JsonObject;
using orvane::base::Result;
using orvane::bench::Percentile;
using orvane::graph::Store;
using orvane::httpclient::testing::FakeAnswer;
using orvane::httpclient::testing::FakeRequest;
using orvane::httpclient::testing::FakeRoute;
using orvane::httpclient::testing::FakeService;
using orvane::musicproviders::testing::FakeAlbum;
using orvane::musicproviders::testing::FakeMusicBrainz;
using Clock = std::chrono::steady_clock;

constexpr int kTracks = 2000;
constexpr int kTracksPerAlbum = 10;
constexpr auto kSpacing = std::chrono::milliseconds(1);
constexpr auto kPoll = std::chrono::milliseconds(10);
constexpr auto kReadPace = std::chrono::milliseconds(10);
constexpr int kIdleReads = 200;
constexpr auto kStall = std::chrono::seconds(60);
// The most a replayed answer may hold.
constexpr int64_t kReplayMaxBytes = 4 << 20;
// The saved secrets that bring the Discogs, fanart.tv, Last.fm and
// setlist.fm providers.
constexpr std::string_view kDiscogsToken = "bench-discogs-token";
constexpr std::string_view kFanartKey = "bench-fanarttv-key";
constexpr std::string_view kLastFMKey = "bench-lastfm-key";
constexpr std::string_view kSetlistFMKey = "bench-setlistfm-key";

using orvane::bench::EnvCount;
const int kRuns = static_cast<int>(EnvCount("ORVANE_BENCH_RUNS", 3));
const int64_t kImportWorkers = EnvCount("ORVANE_BENCH_IMPORT_WORKERS", 8);
const int64_t kOnlineWorkers = EnvCount("ORVANE_BENCH_ENRICH_ONLINE", 8);

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }
double millis(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// --- the catalogue ---

struct Entity {
  std::string id;
  orvane::enrich::Input input;
};

struct Chosen {
  std::vector<Entity> albums;
  std::vector<Entity> artists;
};

Result<Chosen> chooseEntities(Store& store) {
  Chosen out;
  Error err = store.DB().Query(
      Context::Background(),
      "SELECT id, type, canonical_name, COALESCE(json_extract(attrs, '$.title'), ''), "
      "COALESCE(json_extract(attrs, '$.artist'), '') FROM entities "
      "WHERE type IN ('music.album', 'music.artist') ORDER BY id",
      {}, [&](const sql::Row& r) {
        Entity e;
        e.id = r.Text(0);
        e.input.entityId = e.id;
        e.input.modeId = "music";
        e.input.entityType = r.Text(1);
        const bool album = e.input.entityType == "music.album";
        e.input.title = album ? r.Text(3) : r.Text(2);
        if (album) e.input.attrs["artist"] = r.Text(4);
        (album ? out.albums : out.artists).push_back(std::move(e));
        return Error();
      });
  if (err) return err;
  return out;
}

// Every album of the library as the stand-ins know it, with MusicBrainz
// identifiers of its own and one recording per track.
std::vector<FakeAlbum> knownAlbums(const Chosen& chosen) {
  std::vector<FakeAlbum> albums;
  int n = 0;
  for (const Entity& e : chosen.albums) {
    FakeAlbum a;
    a.title = e.input.title;
    a.artist = orvane::enrich::stringAttr(e.input.attrs, "artist");
    const std::string hex = orvane::base::HexLower(orvane::base::Sha256(e.id)).substr(0, 12);
    a.releaseGroupId = "00000000-0000-4000-8000-" + hex;
    a.releaseId = "00000000-0000-4000-8001-" + hex;
    a.artistId = "00000000-0000-4000-8002-" +
                 orvane::base::HexLower(orvane::base::Sha256(a.artist)).substr(0, 12);
    a.tracks.clear();
    for (int t = 1; t <= kTracksPerAlbum; ++t) {
      char title[16];
      std::snprintf(title, sizeof title, "Track %02d", t);
      char rec[64];
      std::snprintf(rec, sizeof rec, "00000000-0000-4000-8003-%08d%04d", n, t);
      a.tracks.push_back({title, rec, 50});
    }
    ++n;
    albums.push_back(std::move(a));
  }
  return albums;
}

// Clears the provider ledger and the queues and queues one online job for
// every chosen entity.
Error queueJobs(Store& store, const Chosen& chosen) {
  auto hold = store.HoldWriter();
  auto tx = store.DB().Begin(Context::Background());
  if (!tx) return tx.error();
  for (const char* q : {"DELETE FROM enrich_provider_state", "DELETE FROM online_enrich_queue",
                        "DELETE FROM enrich_queue"}) {
    auto r = tx->Exec(Context::Background(), q);
    if (!r) return r.error();
  }
  const std::string payload =
      orvane::server::pipeline::encodeOnlineEnrichPayload("artwork_bios", "Artwork and bios");
  for (const auto* list : {&chosen.albums, &chosen.artists}) {
    for (const Entity& e : *list) {
      auto queued = orvane::graph::EnrichQueues(store).enqueueOnlineEnrichJobWithStageTx(
          Context::Background(), *tx, e.id, payload, "artwork_bios", "Artwork and bios", false);
      if (!queued) return queued.error();
    }
  }
  return tx->Commit();
}

// --- what the other stand-ins know ---

// Every album and artist of the library by the keys the providers look
// them up by; an album's or artist's number (its place in these lists)
// makes its identifiers at each service.
class Known {
 public:
  // albums: every album of the library; artists: every artist's name
  // (those credited on tracks only among them), numbered after the albums'
  // own artists.
  Known(const std::vector<FakeAlbum>& albums, const std::vector<std::string>& artists)
      : albums_(albums) {
    for (std::size_t i = 0; i < albums_.size(); ++i) {
      const FakeAlbum& a = albums_[i];
      const int n = static_cast<int>(i);
      addArtist(a.artist, a.artistId);
      albumByName_[albumKey(a.artist, a.title)] = n;
      albumByTerm_[a.artist + " " + a.title] = n;
      albumByReleaseGroup_[a.releaseGroupId] = n;
    }
    for (const std::string& name : artists) addArtist(name, "");
  }

  // Every tenth album is one that only the iTunes Search API and TheAudioDB
  // know among the catalogues (MusicBrainz, Discogs and Deezer find
  // nothing): the run falls through to iTunes for those, which it never
  // asks about an album another catalogue identified.
  static bool catalogued(int album) { return album % 10 != 9; }

  struct Artist {
    std::string name;
    std::string mbid;
  };

  const FakeAlbum& album(int n) const { return albums_[static_cast<std::size_t>(n)]; }
  const Artist& artist(int n) const { return artists_[static_cast<std::size_t>(n)]; }
  int albumCount() const { return static_cast<int>(albums_.size()); }
  int artistCount() const { return static_cast<int>(artists_.size()); }
  int artistOf(int album) const { return artistByName_.at(this->album(album).artist); }

  std::optional<int> albumByName(std::string_view artist, std::string_view title) const {
    return find(albumByName_, albumKey(artist, title));
  }
  // By "<artist> <title>", the free text of a search.
  std::optional<int> albumByTerm(std::string_view term) const { return find(albumByTerm_, term); }
  std::optional<int> albumByReleaseGroup(std::string_view id) const {
    return find(albumByReleaseGroup_, id);
  }
  std::optional<int> artistByName(std::string_view name) const { return find(artistByName_, name); }
  std::optional<int> artistByMbid(std::string_view id) const { return find(artistByMbid_, id); }
  // Whether text names one of the artists.
  bool namesArtist(std::string_view text) const {
    for (const Artist& a : artists_) {
      if (text.find(a.name) != std::string_view::npos) return true;
    }
    return false;
  }
  // Whether text names one of the albums (its title and its artist).
  bool namesAlbum(std::string_view text) const {
    for (const FakeAlbum& a : albums_) {
      if (text.find(a.title) != std::string_view::npos &&
          text.find(a.artist) != std::string_view::npos) {
        return true;
      }
    }
    return false;
  }
  // n when the path's segment after prefix reads first + n with n below
  // count ("/artist/27012/related" after "/artist/"), else none.
  static std::optional<int> numberAfter(std::string_view path, std::string_view prefix,
                                        int64_t first, int count) {
    if (!path.starts_with(prefix)) return std::nullopt;
    path.remove_prefix(prefix.size());
    path = path.substr(0, path.find('/'));
    const int64_t id = orvane::enrich::parsePositiveInt(path);
    if (id < first || id >= first + count) return std::nullopt;
    return static_cast<int>(id - first);
  }

 private:
  void addArtist(const std::string& name, const std::string& mbid) {
    if (artistByName_.contains(name)) return;
    artistByName_[name] = static_cast<int>(artists_.size());
    if (!mbid.empty()) artistByMbid_[mbid] = static_cast<int>(artists_.size());
    artists_.push_back({name, mbid});
  }
  static std::string albumKey(std::string_view artist, std::string_view title) {
    return std::string(artist) + '\n' + std::string(title);
  }
  static std::optional<int> find(const std::map<std::string, int, std::less<>>& m,
                                 std::string_view key) {
    auto it = m.find(key);
    if (it == m.end()) return std::nullopt;
    return it->second;
  }

  std::vector<FakeAlbum> albums_;
  std::vector<Artist> artists_;
  std::map<std::string, int, std::less<>> albumByName_;
  std::map<std::string, int, std::less<>> albumByTerm_;
  std::map<std::string, int, std::less<>> albumByReleaseGroup_;
  std::map<std::string, int, std::less<>> artistByName_;
  std::map<std::string, int, std::less<>> artistByMbid_;
};

using KnownPtr = std::shared_ptr<const Known>;

// The first identifier of each kind at each service.
constexpr int64_t kDeezerArtist = 27000, kDeezerAlbum = 302000;
constexpr int64_t kDiscogsArtist = 4000, kDiscogsRelease = 70000, kDiscogsMaster = 90000;
constexpr int64_t kITunesCollection = 1440000;
constexpr int64_t kTheAudioDBArtist = 111000, kTheAudioDBAlbum = 2110000;

std::string queryValue(const FakeRequest& r, const std::string& key) {
  auto it = r.query.find(key);
  return it == r.query.end() ? std::string() : it->second;
}

// A picture at the origin the request reached: a stand-in's pictures are
// its own, never a real host's.
std::string picture(const FakeRequest& r, std::string_view name) {
  return "http://" + r.header("Host") + "/pictures/" + std::string(name) + ".jpg";
}

std::string numbered(std::string_view stem, int64_t n) {
  return std::string(stem) + "-" + std::to_string(n);
}

FakeAnswer found(const JsonObject& body) { return {.body = orvane::base::ToJSON(body)}; }
FakeAnswer missing() { return {.status = 404, .body = R"({"message":"not found"})"}; }

FakeRoute answering(std::string path, bool prefix,
                    std::function<FakeAnswer(const FakeRequest&)> respond) {
  return FakeRoute{
      .path = std::move(path), .prefix = prefix, .method = "GET", .respond = std::move(respond)};
}

// Deezer: the artist search, the artist and its related artists, the album
// search (fielded, or the free "<artist> <title>") and the album with its
// tracks.
std::vector<FakeRoute> deezerRoutes(KnownPtr known) {
  auto artistRecord = [known](const FakeRequest& r, int n) {
    const int64_t id = kDeezerArtist + n;
    return JsonObject{{"id", id},
                      {"name", known->artist(n).name},
                      {"nb_fan", 1000 + n},
                      {"nb_album", 10},
                      {"picture_big", picture(r, numbered("deezer-artist-big", id))},
                      {"picture_xl", picture(r, numbered("deezer-artist-xl", id))}};
  };
  auto albumHit = [known](int n) {
    return JsonObject{{"id", kDeezerAlbum + n},
                      {"title", known->album(n).title},
                      {"artist", JsonObject{{"name", known->album(n).artist}}}};
  };
  return {
      answering("/search/artist", false,
                [known, artistRecord](const FakeRequest& r) {
                  JsonArray data;
                  if (auto n = known->artistByName(queryValue(r, "q"))) {
                    data.push_back(artistRecord(r, *n));
                  }
                  return found({{"data", data}, {"total", data.size()}});
                }),
      answering("/search/album", false,
                [known, albumHit](const FakeRequest& r) {
                  // artist:"<artist>" album:"<title>", else the free text.
                  const std::string q = queryValue(r, "q");
                  std::optional<int> n;
                  constexpr std::string_view kArtist = "artist:\"", kAlbum = "\" album:\"";
                  if (const auto at = q.find(kAlbum);
                      q.starts_with(kArtist) && at != std::string::npos && q.ends_with('"')) {
                    const std::size_t titleAt = at + kAlbum.size();
                    n = known->albumByName(q.substr(kArtist.size(), at - kArtist.size()),
                                           q.substr(titleAt, q.size() - 1 - titleAt));
                  } else {
                    n = known->albumByTerm(q);
                  }
                  JsonArray data;
                  if (n && Known::catalogued(*n)) data.push_back(albumHit(*n));
                  return found({{"data", data}, {"total", data.size()}});
                }),
      answering("/artist/", true,
                [known, artistRecord](const FakeRequest& r) {
                  auto n =
                      Known::numberAfter(r.path, "/artist/", kDeezerArtist, known->artistCount());
                  if (!n) return missing();
                  if (!r.path.ends_with("/related")) return found(artistRecord(r, *n));
                  JsonArray data;
                  for (int k = 1; k <= 3; ++k) {
                    data.push_back(artistRecord(r, (*n + k) % known->artistCount()));
                  }
                  return found({{"data", data}, {"total", data.size()}});
                }),
      answering("/album/", true,
                [known](const FakeRequest& r) {
                  auto n = Known::numberAfter(r.path, "/album/", kDeezerAlbum, known->albumCount());
                  if (!n || !Known::catalogued(*n)) return missing();
                  const FakeAlbum& a = known->album(*n);
                  const int64_t id = kDeezerAlbum + *n;
                  JsonArray tracks;
                  for (int t = 0; t < static_cast<int>(a.tracks.size()); ++t) {
                    tracks.push_back(JsonObject{
                        {"id", id * 100 + t + 1}, {"title", a.tracks[t].title}, {"duration", 50}});
                  }
                  return found(
                      {{"id", id},
                       {"title", a.title},
                       {"label", a.label},
                       {"release_date", a.firstReleaseDate},
                       {"cover_xl", picture(r, numbered("deezer-cover", id))},
                       {"genres", JsonObject{{"data", JsonArray{JsonObject{{"name", "Rock"}}}}}},
                       {"tracks", JsonObject{{"data", tracks}}}});
                }),
  };
}

// Discogs: the release and artist searches, the release (with its master,
// genres and styles), the master and the artist.
std::vector<FakeRoute> discogsRoutes(KnownPtr known) {
  auto release = [known](const FakeRequest& r, int n) {
    const FakeAlbum& a = known->album(n);
    const int64_t id = kDiscogsRelease + n;
    return JsonObject{
        {"id", id},
        {"master_id", kDiscogsMaster + n},
        {"title", a.title},
        {"uri", "https://www.discogs.com/release/" + std::to_string(id)},
        {"notes", "Recorded by " + a.artist + " for " + a.label + "."},
        {"released", a.firstReleaseDate},
        {"genres", JsonArray{"Rock"}},
        {"styles", JsonArray{"Dream Pop", "Shoegaze"}},
        {"labels", JsonArray{JsonObject{{"name", a.label}, {"id", 1}}}},
        {"artists", JsonArray{JsonObject{{"name", a.artist}, {"role", ""}}}},
        {"formats", JsonArray{JsonObject{{"name", "CD"}}}},
        {"images", JsonArray{JsonObject{{"type", "primary"},
                                        {"uri", picture(r, numbered("discogs-release", id))}}}},
        {"community", JsonObject{{"rating", JsonObject{{"average", 4.2}}}}}};
  };
  return {
      answering("/database/search", false,
                [known](const FakeRequest& r) {
                  JsonArray results;
                  if (queryValue(r, "type") == "release") {
                    const std::string artist = queryValue(r, "artist");
                    if (auto n = known->albumByName(artist, queryValue(r, "release_title"));
                        n && Known::catalogued(*n)) {
                      results.push_back(
                          JsonObject{{"id", kDiscogsRelease + *n},
                                     {"title", artist + " - " + known->album(*n).title}});
                    }
                  } else if (auto n = known->artistByName(queryValue(r, "q"))) {
                    results.push_back(
                        JsonObject{{"id", kDiscogsArtist + *n}, {"title", known->artist(*n).name}});
                  }
                  return found({{"results", results}});
                }),
      answering("/releases/", true,
                [known, release](const FakeRequest& r) {
                  auto n = Known::numberAfter(r.path, "/releases/", kDiscogsRelease,
                                              known->albumCount());
                  return n && Known::catalogued(*n) ? found(release(r, *n)) : missing();
                }),
      answering(
          "/masters/", true,
          [known](const FakeRequest& r) {
            auto n = Known::numberAfter(r.path, "/masters/", kDiscogsMaster, known->albumCount());
            if (!n || !Known::catalogued(*n)) return missing();
            return found({{"id", kDiscogsMaster + *n}, {"main_release", kDiscogsRelease + *n}});
          }),
      answering(
          "/artists/", true,
          [known](const FakeRequest& r) {
            auto n = Known::numberAfter(r.path, "/artists/", kDiscogsArtist, known->artistCount());
            if (!n) return missing();
            const int64_t id = kDiscogsArtist + *n;
            const std::string& name = known->artist(*n).name;
            return found({{"id", id},
                          {"name", name},
                          {"profile", name + " is a band of the bench library."},
                          {"uri", "https://www.discogs.com/artist/" + std::to_string(id)},
                          {"namevariations", JsonArray{name + " Band"}},
                          {"urls", JsonArray{"https://artist-" + std::to_string(id) + ".example/"}},
                          {"images", JsonArray{JsonObject{
                                         {"type", "primary"},
                                         {"uri", picture(r, numbered("discogs-artist", id))}}}}});
          }),
  };
}

// The iTunes Search API: the album search by "<artist> <title>" and the
// song lookup of a collection.
std::vector<FakeRoute> iTunesRoutes(KnownPtr known) {
  return {
      answering("/search", false,
                [known](const FakeRequest& r) {
                  JsonArray results;
                  if (auto n = known->albumByTerm(queryValue(r, "term"))) {
                    const FakeAlbum& a = known->album(*n);
                    const int64_t id = kITunesCollection + *n;
                    results.push_back(JsonObject{
                        {"wrapperType", "collection"},
                        {"collectionType", "Album"},
                        {"collectionId", id},
                        {"artistName", a.artist},
                        {"collectionName", a.title},
                        {"primaryGenreName", "Rock"},
                        {"releaseDate", a.firstReleaseDate + "T07:00:00Z"},
                        {"trackCount", a.tracks.size()},
                        {"artworkUrl100", picture(r, numbered("itunes", id) + "/100x100bb")}});
                  }
                  return found({{"resultCount", results.size()}, {"results", results}});
                }),
      answering("/lookup", false,
                [known](const FakeRequest& r) {
                  const int64_t id = orvane::enrich::parsePositiveInt(queryValue(r, "id"));
                  if (id < kITunesCollection || id >= kITunesCollection + known->albumCount()) {
                    return found({{"resultCount", 0}, {"results", JsonArray{}}});
                  }
                  const FakeAlbum& a = known->album(static_cast<int>(id - kITunesCollection));
                  JsonArray results{JsonObject{{"wrapperType", "collection"},
                                               {"collectionId", id},
                                               {"collectionName", a.title}}};
                  for (int t = 0; t < static_cast<int>(a.tracks.size()); ++t) {
                    results.push_back(JsonObject{{"wrapperType", "track"},
                                                 {"kind", "song"},
                                                 {"collectionId", id},
                                                 {"trackId", id * 100 + t + 1},
                                                 {"trackName", a.tracks[t].title},
                                                 {"trackNumber", t + 1},
                                                 {"discNumber", 1},
                                                 {"trackTimeMillis", 50000}});
                  }
                  return found({{"resultCount", results.size()}, {"results", results}});
                }),
  };
}

// TheAudioDB, under its public key: the artist search, the artist by its
// MusicBrainz identifier or its own, the album search and the album.
std::vector<FakeRoute> theAudioDBRoutes(KnownPtr known) {
  const std::string base =
      "/api/v1/json/" + std::string(orvane::musicproviders::kTheAudioDBDefaultKey);
  auto artists = [known](const FakeRequest& r, std::optional<int> n) {
    if (!n) return found({{"artists", nullptr}});
    const int64_t id = kTheAudioDBArtist + *n;
    const std::string& name = known->artist(*n).name;
    return found(
        {{"artists", JsonArray{JsonObject{
                         {"idArtist", std::to_string(id)},
                         {"strArtist", name},
                         {"strBiographyEN", name + " play long songs by the sea."},
                         {"strGenre", "Rock"},
                         {"strStyle", "Dream Pop"},
                         {"strMood", "Calm"},
                         {"strCountry", "Iceland"},
                         {"intFormedYear", "1990"},
                         {"strArtistThumb", picture(r, numbered("tadb-thumb", id))},
                         {"strArtistFanart", picture(r, numbered("tadb-fanart", id))},
                         {"strArtistLogo", picture(r, numbered("tadb-logo", id))},
                         {"strWebsite", "https://artist-" + std::to_string(id) + ".example/"}}}}});
  };
  auto albums = [known](const FakeRequest& r, std::optional<int> n) {
    if (!n) return found({{"album", nullptr}});
    const FakeAlbum& a = known->album(*n);
    const int64_t id = kTheAudioDBAlbum + *n;
    return found({{"album", JsonArray{JsonObject{
                                {"idAlbum", std::to_string(id)},
                                {"strAlbum", a.title},
                                {"strDescriptionEN", a.title + " is an album by " + a.artist + "."},
                                {"strGenre", "Rock"},
                                {"strStyle", "Dream Pop"},
                                {"strMood", "Calm"},
                                {"strReleaseFormat", "Album"},
                                {"intYearReleased", a.firstReleaseDate.substr(0, 4)},
                                {"strLabel", a.label},
                                {"strAlbumThumb", picture(r, numbered("tadb-cover", id))}}}}});
  };
  auto own = [](const FakeRequest& r, std::string_view key, int64_t first,
                int count) -> std::optional<int> {
    const int64_t id = orvane::enrich::parsePositiveInt(queryValue(r, std::string(key)));
    if (id < first || id >= first + count) return std::nullopt;
    return static_cast<int>(id - first);
  };
  return {
      answering(base + "/search.php", false,
                [known, artists](const FakeRequest& r) {
                  return artists(r, known->artistByName(queryValue(r, "s")));
                }),
      answering(base + "/artist-mb.php", false,
                [known, artists](const FakeRequest& r) {
                  return artists(r, known->artistByMbid(queryValue(r, "i")));
                }),
      answering(base + "/artist.php", false,
                [known, artists, own](const FakeRequest& r) {
                  return artists(r, own(r, "i", kTheAudioDBArtist, known->artistCount()));
                }),
      answering(base + "/searchalbum.php", false,
                [known, albums](const FakeRequest& r) {
                  return albums(r, known->albumByName(queryValue(r, "s"), queryValue(r, "a")));
                }),
      answering(base + "/album.php", false,
                [known, albums, own](const FakeRequest& r) {
                  return albums(r, own(r, "m", kTheAudioDBAlbum, known->albumCount()));
                }),
  };
}

// fanart.tv: the images of an album by its release group and of an artist
// by its MusicBrainz identifier, for any key.
std::vector<FakeRoute> fanartRoutes(KnownPtr known) {
  auto images = [](const FakeRequest& r, std::string_view stem) {
    return JsonArray{JsonObject{{"id", "1"}, {"url", picture(r, stem)}, {"likes", "3"}}};
  };
  return {
      answering("/v3/music/albums/", true,
                [known, images](const FakeRequest& r) {
                  const std::string id =
                      r.path.substr(std::string_view("/v3/music/albums/").size());
                  auto n = known->albumByReleaseGroup(id);
                  if (!n) return missing();
                  const std::string artistMbid = known->artist(known->artistOf(*n)).mbid;
                  return found(
                      {{"name", known->album(*n).artist},
                       {"mbid_id", artistMbid},
                       {"albums",
                        JsonObject{{id, JsonObject{{"albumcover", images(r, "fanart-cover-" + id)},
                                                   {"cdart", images(r, "fanart-cd-" + id)}}}}}});
                }),
      answering("/v3/music/", true,
                [known, images](const FakeRequest& r) {
                  const std::string id = r.path.substr(std::string_view("/v3/music/").size());
                  auto n = known->artistByMbid(id);
                  if (!n) return missing();
                  return found({{"name", known->artist(*n).name},
                                {"mbid_id", id},
                                {"artistthumb", images(r, "fanart-thumb-" + id)},
                                {"artistbackground", images(r, "fanart-background-" + id)},
                                {"musiclogo", images(r, "fanart-logo-" + id)},
                                {"artistbanner", images(r, "fanart-banner-" + id)}});
                }),
  };
}

// Last.fm: artist.getInfo answers the artist asked (a biography, tags,
// three similar artists of the library and its page), album.getInfo the
// album asked with its tags, whatever the names; anything else is
// Last.fm's "not found".
std::vector<FakeRoute> lastFMRoutes(KnownPtr known) {
  auto page = [](std::string_view artist, std::string_view album) {
    std::string url = "https://www.last.fm/music/" + std::string(artist);
    if (!album.empty()) url += "/" + std::string(album);
    std::replace(url.begin(), url.end(), ' ', '+');
    return url;
  };
  auto tags = [] {
    return JsonObject{{"tag", JsonArray{JsonObject{{"name", "dream pop"}, {"url", ""}},
                                        JsonObject{{"name", "shoegaze"}, {"url", ""}}}}};
  };
  return {answering("/2.0/", true, [known, page, tags](const FakeRequest& r) -> FakeAnswer {
    const std::string method = queryValue(r, "method");
    const std::string artist = queryValue(r, "artist");
    if (method == "artist.getInfo") {
      JsonArray similar;
      const int n = known->artistByName(artist).value_or(0);
      for (int k = 1; k <= 3; ++k) {
        const std::string& other = known->artist((n + k) % known->artistCount()).name;
        similar.push_back(JsonObject{{"name", other}, {"url", page(other, "")}});
      }
      return found(
          {{"artist",
            JsonObject{{"name", artist},
                       {"url", page(artist, "")},
                       {"stats", JsonObject{{"listeners", "12000"}, {"playcount", "340000"}}},
                       {"bio", JsonObject{{"summary", artist + " play by the sea."},
                                          {"content", artist + " play long songs by the sea."}}},
                       {"tags", tags()},
                       {"similar", JsonObject{{"artist", similar}}}}}});
    }
    if (method == "album.getInfo") {
      const std::string album = queryValue(r, "album");
      return found({{"album", JsonObject{{"name", album},
                                         {"artist", artist},
                                         {"url", page(artist, album)},
                                         {"tags", tags()}}}});
    }
    return found({{"error", 6}, {"message", "not found"}});
  })};
}

// setlist.fm: three shows of any artist by its MusicBrainz identifier,
// their pages naming it.
std::vector<FakeRoute> setlistFMRoutes() {
  return {answering("/rest/1.0/artist/", true, [](const FakeRequest& r) {
    std::string id = r.path.substr(std::string_view("/rest/1.0/artist/").size());
    id = id.substr(0, id.find('/'));
    JsonArray shows;
    for (int k = 1; k <= 3; ++k) {
      shows.push_back(JsonObject{
          {"eventDate", "0" + std::to_string(k) + "-11-2019"},
          {"url", "https://www.setlist.fm/setlist/" + id + "-" + std::to_string(k) + ".html"},
          {"tour", JsonObject{{"name", "Harbour Tour"}}},
          {"venue",
           JsonObject{{"name", "Hall " + std::to_string(k)},
                      {"city", JsonObject{{"name", "Bristol"},
                                          {"country", JsonObject{{"code", "gb"},
                                                                 {"name", "United Kingdom"}}}}}}}});
    }
    return found({{"setlist", shows}, {"total", shows.size()}});
  })};
}

// The albums MusicBrainz knows (the catalogued ones), their artists'
// web links naming the artists' Discogs pages.
std::vector<FakeAlbum> musicBrainzAlbums(const Known& known) {
  std::vector<FakeAlbum> out;
  for (int n = 0; n < known.albumCount(); ++n) {
    if (!Known::catalogued(n)) continue;
    FakeAlbum a = known.album(n);
    const std::string id = std::to_string(kDiscogsArtist + known.artistOf(n));
    a.artistLinks = {"https://www.discogs.com/artist/" + id, "https://artist-" + id + ".example/"};
    out.push_back(std::move(a));
  }
  return out;
}

// --- the services ---

// One stand-in's requests as its log holds them.
struct ServiceLog {
  std::string_view name;  // also its bucket in the floor
  std::string origin;
  std::vector<FakeRequest> requests;
};

// Whether a request of the service is about an album: by its path and
// query, and for Wikimedia by the album it names.
bool aboutAlbum(const Known& known, std::string_view service, const FakeRequest& r) {
  const std::string_view p = r.path;
  if (service == "musicbrainz") return p.starts_with("/ws/2/release") || p.starts_with("/release");
  if (service == "listenbrainz") return p.starts_with("/1/stats/release-group/");
  if (service == "discogs") {
    return queryValue(r, "type") == "release" || p.starts_with("/releases/") ||
           p.starts_with("/masters/");
  }
  if (service == "deezer") return p.starts_with("/search/album") || p.starts_with("/album/");
  if (service == "itunes") return true;
  if (service == "theaudiodb") return p.ends_with("/searchalbum.php") || p.ends_with("/album.php");
  if (service == "fanarttv") return p.starts_with("/v3/music/albums/");
  if (service == "wikimedia") {
    if (known.namesAlbum(p)) return true;
    for (const auto& [name, value] : r.query) {
      if (known.namesAlbum(value)) return true;
    }
  }
  return false;
}

// Whether a request of the service is about an artist: by its path and
// query, for setlist.fm always (it is asked about artists only), and for
// Wikimedia by an artist it names outside an album.
bool aboutArtist(const Known& known, std::string_view service, const FakeRequest& r) {
  const std::string_view p = r.path;
  if (service == "musicbrainz") return p.starts_with("/ws/2/artist");
  if (service == "discogs") {
    return (p.starts_with("/database/search") && queryValue(r, "type") != "release") ||
           p.starts_with("/artists/");
  }
  if (service == "deezer") return p.starts_with("/search/artist") || p.starts_with("/artist/");
  if (service == "theaudiodb") {
    return p.ends_with("/search.php") || p.ends_with("/artist-mb.php") ||
           p.ends_with("/artist.php");
  }
  if (service == "fanarttv") return !p.starts_with("/v3/music/albums/");
  if (service == "lastfm") return queryValue(r, "method") == "artist.getInfo";
  if (service == "setlistfm") return true;
  if (service == "wikimedia" && !aboutAlbum(known, service, r)) {
    if (known.namesArtist(p)) return true;
    for (const auto& [name, value] : r.query) {
      if (known.namesArtist(value)) return true;
    }
  }
  return false;
}

struct Services {
  KnownPtr known;
  FakeMusicBrainz musicbrainz;
  FakeService listenbrainz;
  FakeService discogs;
  FakeService deezer;
  FakeService itunes;
  FakeService theaudiodb;
  FakeService fanarttv;
  FakeService lastfm;
  FakeService setlistfm;
  // The services asked nothing here, each answering "{}": LRCLIB, VGMdb,
  // AllMusic and the Wikimedia services (every endpoint not named).
  FakeService lrclib;
  FakeService vgmdb;
  FakeService allmusic;
  FakeService quiet;

  Services(const std::vector<FakeAlbum>& albums, const std::vector<std::string>& artists)
      : known(std::make_shared<const Known>(albums, artists)),
        musicbrainz(musicBrainzAlbums(*known)),
        listenbrainz({{.path = "/1/stats/release-group/",
                       .body = R"({"payload":{"total_listen_count":5000,"total_user_count":40}})",
                       .prefix = true}}),
        discogs(discogsRoutes(known)),
        deezer(deezerRoutes(known)),
        itunes(iTunesRoutes(known)),
        theaudiodb(theAudioDBRoutes(known)),
        fanarttv(fanartRoutes(known)),
        lastfm(lastFMRoutes(known)),
        setlistfm(setlistFMRoutes()),
        lrclib(answeringNothing()),
        vgmdb(answeringNothing()),
        allmusic(answeringNothing()),
        quiet(answeringNothing()) {}

  orvane::server::ServiceEndpoints endpoints() const {
    auto e = orvane::server::serviceEndpointsAt(quiet.origin());
    e.musicbrainz = musicbrainz.origin();
    e.coverartarchive = musicbrainz.origin();
    e.listenbrainz = listenbrainz.origin();
    e.discogs = discogs.origin();
    e.deezer = deezer.origin();
    e.itunes = itunes.origin();
    e.theaudiodb = theaudiodb.origin();
    e.fanarttv = fanarttv.origin();
    e.lastfm = lastfm.origin();
    e.setlistfm = setlistfm.origin();
    e.lrclib = lrclib.origin();
    e.vgmdb = vgmdb.origin();
    e.allmusic = allmusic.origin();
    return e;
  }
  void clear() {
    musicbrainz.clearRequests();
    for (FakeService* s : plain()) s->clearRequests();
  }
  // Every stand-in's log, MusicBrainz first, Wikimedia last.
  std::vector<ServiceLog> logs() const {
    std::vector<ServiceLog> out;
    out.push_back({"musicbrainz", musicbrainz.origin(), musicbrainz.requests()});
    constexpr std::string_view kNames[] = {"listenbrainz", "discogs",  "deezer",   "itunes",
                                           "theaudiodb",   "fanarttv", "lastfm",   "setlistfm",
                                           "lrclib",       "vgmdb",    "allmusic", "wikimedia"};
    static_assert(std::size(kNames) == kPlain);
    const std::vector<const FakeService*> services = plainConst();
    for (std::size_t i = 0; i < services.size(); ++i) {
      out.push_back({kNames[i], services[i]->origin(), services[i]->requests()});
    }
    return out;
  }

 private:
  static constexpr std::size_t kPlain = 12;
  static std::vector<FakeRoute> answeringNothing() {
    return {{.path = "/", .body = "{}", .prefix = true}};
  }
  std::vector<FakeService*> plain() {
    return {&listenbrainz, &discogs,   &deezer, &itunes, &theaudiodb, &fanarttv,
            &lastfm,       &setlistfm, &lrclib, &vgmdb,  &allmusic,   &quiet};
  }
  std::vector<const FakeService*> plainConst() const {
    return {&listenbrainz, &discogs,   &deezer, &itunes, &theaudiodb, &fanarttv,
            &lastfm,       &setlistfm, &lrclib, &vgmdb,  &allmusic,   &quiet};
  }
};

// What the logs hold: every request, those about albums, those about
// artists, and each service's count ("name n" pairs, in the logs' order).
struct RequestCounts {
  int64_t all = 0;
  int64_t albums = 0;
  int64_t artists = 0;
  std::string byService;
};

RequestCounts countRequests(const Known& known, const std::vector<ServiceLog>& logs) {
  RequestCounts out;
  for (const ServiceLog& log : logs) {
    out.all += static_cast<int64_t>(log.requests.size());
    for (const FakeRequest& r : log.requests) {
      if (aboutAlbum(known, log.name, r)) ++out.albums;
      if (aboutArtist(known, log.name, r)) ++out.artists;
    }
    if (!out.byService.empty()) out.byService += ", ";
    out.byService += std::string(log.name) + " " + std::to_string(log.requests.size());
  }
  return out;
}

// --- the runs ---

struct RunFigures {
  bool drained = false;
  int64_t waitingRetry = 0;  // pending jobs whose retry was not yet due at the end
  int64_t completed = 0;
  int64_t failed = 0;
  double seconds = 0;
  double seconds95 = 0;          // until 95 % of the queued jobs ended
  std::vector<ServiceLog> sent;  // the stand-ins' logs of the run
  double takesPerJob = 0;
  double holdP99Ms = 0;
  double detailLoadedP99Ms = 0;  // the album's
  double detailIdleP99Ms = 0;
  double artistLoadedP99Ms = 0;
  double artistIdleP99Ms = 0;
};

// The album's and the artist's details read alternately, each after the
// pace, while more() holds; their times in ms. A read answered other than
// 200 ends the reads of both.
struct DetailTimes {
  std::vector<double> album;
  std::vector<double> artist;
};

DetailTimes alternateReads(const orvane::bench::CatalogRoutes& routes, const std::string& album,
                           const std::string& artist, const std::function<bool()>& more) {
  DetailTimes out;
  for (bool albumTurn = true; more(); albumTurn = !albumTurn) {
    int once = 1;
    const std::vector<double> one = orvane::bench::PacedReads(
        routes, "/api/entities/" + (albumTurn ? album : artist), kReadPace,
        [&] { return once-- > 0; }, "music_online_bench");
    if (one.empty()) return {};
    (albumTurn ? out.album : out.artist).push_back(one.front());
  }
  return out;
}

Result<RunFigures> timedRun(orvane::bench::EnrichBenchWorld& world, const std::string& path,
                            const std::string& dir, const std::string& target,
                            const std::string& artistTarget, const Chosen& chosen,
                            Services& services) {
  auto opened = Store::Open(path);
  if (!opened) return opened.error();
  std::unique_ptr<Store> store = std::move(*opened);
  if (Error err = queueJobs(*store, chosen)) return err;
  const int64_t queued = static_cast<int64_t>(chosen.albums.size() + chosen.artists.size());
  services.clear();
  RunFigures out;
  orvane::bench::CatalogRoutes routes(*store);
  std::atomic<bool> loaded{true};
  DetailTimes detailLoaded;
  orvane::server::ServerOptions opts;
  opts.ImportWorkers = kImportWorkers;
  opts.EnrichOnlineConcurrency = kOnlineWorkers;
  opts.ArtworkCacheDir = (fs::path(dir) / "artwork").string();
  opts.HomeDir = dir;
  opts.ServicesForTest = orvane::server::ServerOptions::TestServices{
      .endpoints = services.endpoints(), .spacing = kSpacing};
  const auto start = Clock::now();
  auto server = orvane::server::NewWithOptions(store.get(), &world.modes, &world.resolver, nullptr,
                                               "bench", opts);
  server->maintenance().scheduledTasks().stop();
  std::thread detailReader([&] {
    detailLoaded = alternateReads(routes, target, artistTarget, [&] { return loaded.load(); });
  });
  auto lastProgress = start;
  int64_t lastFinished = -1;
  Error pollErr;
  orvane::core::QueueProgress now;
  while (true) {
    auto counts = store->enrichQueues().OnlineEnrichQueueProgress(Context::Background());
    if (!counts) {
      pollErr = counts.error();
      break;
    }
    now = *counts;
    // Done once as many jobs ended as were queued: the run queues jobs of
    // its own (entities it made, retries not yet due) that would keep the
    // queue from emptying.
    if (out.seconds95 == 0 && (now.completed + now.failed) * 20 >= queued * 19) {
      out.seconds95 = seconds(Clock::now() - start);
    }
    // Or once every job left waits for a later retry (an answer the stand-in
    // refused): the run has nothing more to do until then.
    if (now.completed + now.failed >= queued || (now.running == 0 && now.state == "scheduled")) {
      out.drained = true;
      out.waitingRetry = now.pending;
      break;
    }
    const auto t = Clock::now();
    if (now.completed + now.failed != lastFinished) {
      lastFinished = now.completed + now.failed;
      lastProgress = t;
    } else if (t - lastProgress >= kStall) {
      break;
    }
    std::this_thread::sleep_for(kPoll);
  }
  out.seconds = seconds(Clock::now() - start);
  const orvane::graph::WriterLockStats lock = store->writerLockStats();
  loaded = false;
  detailReader.join();
  int idleLeft = 2 * kIdleReads;
  const DetailTimes detailIdle =
      alternateReads(routes, target, artistTarget, [&] { return idleLeft-- > 0; });
  server->Shutdown();
  server.reset();
  if (pollErr) return pollErr;
  out.completed = now.completed;
  out.failed = now.failed;
  out.sent = services.logs();
  const double jobs = static_cast<double>(std::max<int64_t>(1, out.completed + out.failed));
  out.takesPerJob = static_cast<double>(lock.takes) / jobs;
  out.holdP99Ms = millis(lock.holdP99);
  out.detailLoadedP99Ms = Percentile(detailLoaded.album, 0.99);
  out.detailIdleP99Ms = Percentile(detailIdle.album, 0.99);
  out.artistLoadedP99Ms = Percentile(detailLoaded.artist, 0.99);
  out.artistIdleP99Ms = Percentile(detailIdle.artist, 0.99);
  if (Error err = store->Close()) return err;
  return out;
}

// The floor: the requests of the logs replayed in their order of arrival
// by kOnlineWorkers threads, each request first waiting for a slot of its
// service's bucket (the same spacing), through one client; the answers
// are read and dropped. Answers its seconds.
double floorRun(const std::vector<ServiceLog>& logs, const Services& services) {
  struct Replayed {
    std::string_view service;
    orvane::httpclient::Request request;
    Clock::time_point arrivedAt;
  };
  std::vector<Replayed> replay;
  for (const ServiceLog& log : logs) {
    for (const FakeRequest& r : log.requests) {
      orvane::httpclient::Request req;
      req.method = r.method;
      req.url = log.origin + r.target;
      req.body = r.body;
      // The client sets the connection's own headers again.
      for (const auto& [name, value] : r.headers) {
        if (orvane::base::EqualFold(name, "Host") ||
            orvane::base::EqualFold(name, "Content-Length") ||
            orvane::base::EqualFold(name, "Connection") ||
            orvane::base::EqualFold(name, "Accept-Encoding")) {
          continue;
        }
        req.headers.push_back({name, value});
      }
      replay.push_back({log.name, std::move(req), r.arrivedAt});
    }
  }
  std::stable_sort(replay.begin(), replay.end(),
                   [](const Replayed& a, const Replayed& b) { return a.arrivedAt < b.arrivedAt; });
  // One client for every stand-in (plain HTTP on loopback), as the run's.
  auto client = services.quiet.client(orvane::enrich::SecureClientOptions(
      std::chrono::seconds(15), orvane::enrich::SameHostRedirectPolicy));
  orvane::server::pipeline::ProviderLimiters limiters;
  limiters.setSpacingOverride(kSpacing);
  std::atomic<std::size_t> next{0};
  const auto start = Clock::now();
  std::vector<std::thread> threads;
  for (int64_t w = 0; w < kOnlineWorkers; ++w) {
    threads.emplace_back([&] {
      const Context bg = Context::Background();
      for (std::size_t i = next++; i < replay.size(); i = next++) {
        (void)limiters.waitForBucket(
            bg, orvane::server::pipeline::BucketLimit{.key = std::string(replay[i].service),
                                                      .spacing = kSpacing});
        (void)client->Fetch(bg, replay[i].request, kReplayMaxBytes);
      }
    });
  }
  for (auto& t : threads) t.join();
  return seconds(Clock::now() - start);
}

}  // namespace

int main() {
  auto inputs = orvane::bench::FindMusicImportInputs(kTracks);
  if (!inputs) {
    std::printf("music_online_bench: skipped: %s\n", inputs.error().message().c_str());
    return 0;
  }
  const fs::path work =
      fs::temp_directory_path() / ("orvane-music-online-bench-" + orvane::base::NewID());
  const fs::path templ = work / "template" / "library.db";
  fs::create_directories(templ.parent_path());
  orvane::bench::EnrichBenchWorld world;
  Chosen chosen;
  {
    auto store = Store::Open(templ.string());
    if (!store) {
      std::fprintf(stderr, "open: %s\n", store.error().message().c_str());
      return 1;
    }
    const Context bg = Context::Background();
    auto files = orvane::bench::RegisterMusicFolder(bg, **store, inputs->library);
    if (!files) {
      std::fprintf(stderr, "register: %s\n", files.error().message().c_str());
      return 1;
    }
    auto counts =
        orvane::bench::RunImportWorkers(bg, **store, world.resolver,
                                        {.workers = 32,
                                         .ffprobe = inputs->ffprobe,
                                         .scratchDir = (templ.parent_path() / "scratch").string()});
    if (!counts) {
      std::fprintf(stderr, "import: %s\n", counts.error().message().c_str());
      return 1;
    }
    // The owner's Discogs token and fanart.tv, Last.fm and setlist.fm
    // keys, which every run's registry reads from the settings.
    if (Error err = (*store)->settings().SetSettings(
            bg, {{"discogs_token", std::string(kDiscogsToken)},
                 {"fanarttv_api_key", std::string(kFanartKey)},
                 {"lastfm_api_key", std::string(kLastFMKey)},
                 {"setlistfm_api_key", std::string(kSetlistFMKey)}})) {
      std::fprintf(stderr, "settings: %s\n", err.message().c_str());
      return 1;
    }
    auto picked = chooseEntities(**store);
    if (!picked || picked->albums.empty() || picked->artists.empty()) {
      std::fprintf(stderr, "choose: %s\n",
                   picked ? "no album or artist" : picked.error().message().c_str());
      return 1;
    }
    chosen = std::move(*picked);
    (void)(*store)->Close();
  }
  std::printf(
      "music_online_bench: %zu albums and %zu artists of %d tracks, %lld online workers, "
      "spacing %lld ms\n",
      chosen.albums.size(), chosen.artists.size(), kTracks, static_cast<long long>(kOnlineWorkers),
      static_cast<long long>(kSpacing.count()));
  const std::string target = chosen.albums.front().id;
  const std::string artistTarget = chosen.artists.front().id;
  std::vector<std::string> artists;
  for (const Entity& e : chosen.artists) artists.push_back(e.input.title);
  Services services(knownAlbums(chosen), artists);

  std::vector<double> overhead, perAlbum, perArtist, takes, hold, detailRatio, artistRatio, floors,
      runRequests;
  for (int run = 1; run <= kRuns; ++run) {
    const fs::path dir = work / ("run-" + std::to_string(run));
    if (Error err = orvane::bench::CopyDatabaseFiles(templ, dir / "library.db")) {
      std::fprintf(stderr, "%s\n", err.message().c_str());
      return 1;
    }
    auto figures = timedRun(world, (dir / "library.db").string(), dir.string(), target,
                            artistTarget, chosen, services);
    if (!figures) {
      std::fprintf(stderr, "run: %s\n", figures.error().message().c_str());
      return 1;
    }
    const RunFigures& f = *figures;
    const RequestCounts sent = countRequests(*services.known, f.sent);
    services.clear();
    const double floor = floorRun(f.sent, services);
    const int64_t floorRequests = countRequests(*services.known, services.logs()).all;
    floors.push_back(floor);
    const double over =
        (f.seconds - floor) * 1000.0 / static_cast<double>(std::max<int64_t>(1, sent.all));
    const double albumRate = static_cast<double>(sent.albums) /
                             static_cast<double>(std::max<std::size_t>(1, chosen.albums.size()));
    const double artistRate = static_cast<double>(sent.artists) /
                              static_cast<double>(std::max<std::size_t>(1, chosen.artists.size()));
    const double ratio = f.detailLoadedP99Ms / std::max(f.detailIdleP99Ms, 1e-9);
    const double artistDetailRatio = f.artistLoadedP99Ms / std::max(f.artistIdleP99Ms, 1e-9);
    std::printf(
        "run %d: %s, %lld completed %lld failed %lld waiting for a retry in %.2f s (95 %% in "
        "%.2f s), %lld requests "
        "(floor %.2f s, %lld requests); overhead %.3f ms/request; %.2f requests/album; "
        "%.2f requests/artist; takes/job %.2f, hold p99 %.1f ms; album detail p99 loaded "
        "%.2f ms, idle %.2f ms (%.2fx); artist detail p99 loaded %.2f ms, idle %.2f ms "
        "(%.2fx)\n",
        run, f.drained ? "drained" : "NOT drained", static_cast<long long>(f.completed),
        static_cast<long long>(f.failed), static_cast<long long>(f.waitingRetry), f.seconds,
        f.seconds95, static_cast<long long>(sent.all), floor, static_cast<long long>(floorRequests),
        over, albumRate, artistRate, f.takesPerJob, f.holdP99Ms, f.detailLoadedP99Ms,
        f.detailIdleP99Ms, ratio, f.artistLoadedP99Ms, f.artistIdleP99Ms, artistDetailRatio);
    std::printf("run %d requests by service: %s\n", run, sent.byService.c_str());
    std::fflush(stdout);
    overhead.push_back(over);
    perAlbum.push_back(albumRate);
    perArtist.push_back(artistRate);
    takes.push_back(f.takesPerJob);
    hold.push_back(f.holdP99Ms);
    detailRatio.push_back(ratio);
    artistRatio.push_back(artistDetailRatio);
    runRequests.push_back(static_cast<double>(sent.all));
    orvane::bench::RemoveDatabaseFiles((dir / "library.db").string());
    fs::remove_all(dir);
  }
  std::printf(
      "medians of %d: overhead %.3f ms/request (goal <= 1) over a floor of %.2f s for %.0f "
      "requests; %.2f requests/album; %.2f requests/artist; takes/job %.2f; hold p99 %.1f ms; "
      "album detail p99 loaded/idle %.2fx (goal <= 1.5); artist detail p99 loaded/idle %.2fx "
      "(goal <= 1.5)\n",
      kRuns, median(overhead), median(floors), median(runRequests), median(perAlbum),
      median(perArtist), median(takes), median(hold), median(detailRatio), median(artistRatio));
  fs::remove_all(work);
  return 0;
}
