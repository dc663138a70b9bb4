// A new user's tagged music folder through the online stage against
// loopback stand-ins of MusicBrainz with the Cover Art Archive and of
// ListenBrainz (over TLS), through the real routes: the album gains its
// release group, release, genres and cover, the artist its identifier and
// web links, and every MusicBrainz request of the run took a slot of its
// own in the service's bucket.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.h"
#include "enrich/secure_client.h"
#include "httpclient/testing/fake_service.h"
#include "mode/music/music.h"
#include "mode/music/tags_test_util.h"
#include "musicproviders/testing/fake_musicbrainz.h"
#include "server/enrich/presentation_rebuild.h"
#include "server/enrich/rate_buckets.h"
#include "server/maintenance/startup_maintenance.h"
#include "server/testing/library_scan_peer.h"
#include "server/testing/route_import_run.h"

namespace orvane::server {

using pipeline::PaceTime;

namespace {

namespace fs = std::filesystem;
using httpclient::testing::FakeRequest;
using httpclient::testing::FakeRoute;
using httpclient::testing::FakeService;
using musicproviders::testing::FakeAlbum;
using musicproviders::testing::FakeMusicBrainz;
using testing::member;
using testing::ResponseRecorder;
using testing::WaitUntil;

// The bucket spacing of the run: small enough for a quick test, large
// enough to tell paced requests from unpaced ones.
constexpr auto kMusicSpacing = std::chrono::milliseconds(20);

FakeAlbum lanternsAlbum() {
  FakeAlbum a;
  a.title = "Night Songs";
  a.artist = "Lanterns";
  a.genres = {"dream pop", "indie rock"};
  a.tracks = {{"Harbour", "6f1d2c3b-0a9e-4b7c-8d6e-5f4a3b2c1d01", 2000},
              {"Tide", "6f1d2c3b-0a9e-4b7c-8d6e-5f4a3b2c1d02", 2000}};
  a.artistLinks = {"https://www.discogs.com/artist/4411-Lanterns",
                   "https://lanterns-band.example"};
  return a;
}

// The calls of a provider about an entity (any entity when entityId is
// empty) that the run's provider timings logged (calls that were made, not
// those deferred, filtered or skipped): how many, and their durations summed.
struct ProviderCalls {
  int64_t count = 0;
  int64_t totalMs = 0;
};

ProviderCalls providerCallsOf(const std::vector<std::string>& lines, std::string_view providerId,
                              const std::string& entityId = "") {
  ProviderCalls out;
  for (const std::string& line : lines) {
    if (line.find("enrich_provider_timings") == std::string::npos) continue;
    const std::size_t brace = line.find('{');
    if (brace == std::string::npos) continue;
    auto parsed = base::ParseJson(line.substr(brace));
    if (!parsed || !parsed->is_object()) continue;
    const base::JsonObject& event = parsed->as_object();
    if (!entityId.empty() && member(event, "entity") != entityId) continue;
    for (const auto* provider : testing::pageObjects(event, "providers")) {
      if (member(*provider, "provider") != providerId) continue;
      // Entries of calls that were not made.
      const std::string status = member(*provider, "status");
      if (status == "deferred" || status == "filtered" || status == "cache_skip" ||
          status == "canceled") {
        continue;
      }
      const auto* ms = provider->if_contains("duration_ms");
      if (ms == nullptr || !ms->is_number()) continue;
      ++out.count;
      out.totalMs += ms->to_number<int64_t>();
    }
  }
  return out;
}

class MusicOnlineE2ETest : public testing::RouteImportRunTest {
 protected:
  void SetUp() override {
    RouteImportRunTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    registry_.Register(mode::music::NewMode());
    const fs::path certs = dir_ / "certs";
    fs::create_directories(certs);
    tls_ = httpclient::testing::MakeSelfSignedCert(certs.string());
    // MusicBrainz over plain HTTP: its calls then take far less than a
    // spacing unless they wait for the bucket, which the pacing check below
    // needs to tell.
    musicbrainz_ = std::make_unique<FakeMusicBrainz>(knownAlbums());
    listenbrainz_ = std::make_unique<FakeService>(
        std::vector<FakeRoute>{
            {.path = "/1/stats/release-group/" + album_.releaseGroupId,
             .body = R"({"payload":{"total_listen_count":10000,"total_user_count":100}})"}},
        httpclient::testing::FakeServiceOptions{.tls = tls_});
    acoustid_ = std::make_unique<FakeService>(
        std::vector<FakeRoute>{{.path = "/v2/lookup",
                                .body = R"({"status":"ok","results":[]})",
                                .method = "POST"}},
        httpclient::testing::FakeServiceOptions{.tls = tls_});
    // Wikimedia and the rest know nothing.
    quiet_ = std::make_unique<FakeService>(
        std::vector<FakeRoute>{{.path = "/", .body = "{}", .prefix = true}},
        httpclient::testing::FakeServiceOptions{.tls = tls_});

    startRoutedServer();
    LibraryScanTestPeer::stopScheduledTasks(*server_);
    server_->providerLimiters().setSlotObserverForTest([this](std::string_view key, PaceTime slot) {
      std::lock_guard lock(slotsMu_);
      slots_[std::string(key)].push_back(slot);
    });
    server_->setServiceEndpointsForTest(musicEndpoints(), kMusicSpacing, tls_.cert_pem);
  }


  // The albums the MusicBrainz stand-in knows.
  virtual std::vector<FakeAlbum> knownAlbums() const { return {album_}; }

  // The stand-ins of the base test, the rest of the services at quiet_.
  ServiceEndpoints musicEndpoints() const {
    ServiceEndpoints endpoints = serviceEndpointsAt(quiet_->origin());
    endpoints.musicbrainz = musicbrainz_->origin();
    endpoints.coverartarchive = musicbrainz_->origin();
    endpoints.listenbrainz = listenbrainz_->origin();
    endpoints.acoustid = acoustid_->origin();
    return endpoints;
  }

  // The folder "music" made from spec, a list of generated files with tags.
  void makeMusicFolder(std::string_view spec) {
    const fs::path specFile = dir_ / "spec.json";
    std::ofstream(specFile) << spec;
    fs::create_directories(dir_ / "music");
    ASSERT_TRUE(mode::music::testutil::GenerateAudioFrom(dir_ / "music", specFile))
        << "gen_audio.py failed";
  }

  std::vector<PaceTime> slotsOf(const std::string& key) {
    std::lock_guard lock(slotsMu_);
    return slots_[key];
  }

  // One service's bucket as a run with every spacing scaled must keep it.
  struct PacedService {
    std::string key;  // the bucket's
    const FakeService* fake;
    std::chrono::milliseconds spacing;  // its own, unscaled
  };

  // Politeness: every request of a bucket took a slot of it (a bucket
  // granted at least as many slots as its service saw requests), and no two
  // slots of a bucket came closer than its spacing times scale.
  void expectPaced(const std::vector<PacedService>& services, double scale) {
    for (const PacedService& b : services) {
      SCOPED_TRACE(b.key);
      const auto spacing = std::chrono::duration_cast<std::chrono::nanoseconds>(
          std::chrono::duration<double, std::nano>(
              static_cast<double>(std::chrono::nanoseconds(b.spacing).count()) * scale));
      const std::vector<FakeRequest> requests = b.fake->requests();
      EXPECT_GE(requests.size(), 2u) << "a bucket needs two requests to show its spacing";
      std::vector<PaceTime> slots = slotsOf(b.key);
      EXPECT_GE(slots.size(), requests.size());
      std::sort(slots.begin(), slots.end());
      for (std::size_t k = 1; k < slots.size(); ++k) {
        EXPECT_GE(slots[k] - slots[k - 1], spacing) << "slots " << k - 1 << " and " << k;
      }
    }
  }

  std::string albumNamed(const std::string& title) {
    const auto ids = texts("SELECT id FROM entities WHERE type = 'music.album' AND "
                           "canonical_name LIKE '%" + title + "%'");
    EXPECT_EQ(ids.size(), 1u) << title;
    return ids.empty() ? "" : ids[0];
  }

  // The genres the entity's page shows (its attribute "genres").
  static std::vector<std::string> pageGenres(const base::JsonObject& page) {
    const auto* entity = page.if_contains("entity");
    if (entity == nullptr || !entity->is_object()) return {};
    const auto* attrs = entity->as_object().if_contains("attrs");
    if (attrs == nullptr || !attrs->is_object()) return {};
    return testing::strings(attrs->as_object().if_contains("genres"));
  }
  // The music genres the entity links to, then each genre's parent
  // ("child>parent"), sorted.
  std::vector<std::string> genreGraph(const std::string& id) {
    std::vector<std::string> out = texts(
        "SELECT g.canonical_name FROM relationships r JOIN entities g ON g.id=r.to_entity_id "
        "WHERE r.rel_type='music.genre' AND r.from_entity_id='" + id + "' ORDER BY 1");
    for (const std::string& edge : texts(
             "SELECT c.canonical_name||'>'||p.canonical_name FROM relationships r JOIN entities c "
             "ON c.id=r.from_entity_id JOIN entities p ON p.id=r.to_entity_id WHERE "
             "r.rel_type='music.subgenre_of' ORDER BY 1")) {
      out.push_back(edge);
    }
    return out;
  }

  FakeAlbum album_ = lanternsAlbum();
  std::mutex slotsMu_;
  std::map<std::string, std::vector<PaceTime>> slots_;  // by bucket key; guarded by slotsMu_
  httpclient::testing::TlsFiles tls_;
  std::unique_ptr<FakeMusicBrainz> musicbrainz_;
  std::unique_ptr<FakeService> listenbrainz_;
  std::unique_ptr<FakeService> acoustid_;
  std::unique_ptr<FakeService> quiet_;
};

TEST_F(MusicOnlineE2ETest, TheAlbumAndArtistGainWhatMusicBrainzKnowsPolitely) {
  testing::LogCapture log;
  makeTaggedAlbum();
  if (HasFatalFailure()) return;
  addAndScan("music", "music");
  ASSERT_TRUE(waitDrained()) << "the import never drained";
  const std::string album = onlyEntity("music.album");
  const std::string artist = onlyEntity("music.artist");
  ASSERT_FALSE(album.empty());
  ASSERT_FALSE(artist.empty());
  for (const std::string& id : {album, artist}) {
    ASSERT_TRUE(WaitUntil([&] { return !onlineStatus(id).empty(); }))
        << id << " never reached the online stage";
    ASSERT_TRUE(waitOnlineDone(id)) << id << ": " << onlineStatus(id);
    EXPECT_EQ(onlineStatus(id), "completed") << id;
  }

  const base::JsonObject albumPage = page(album);
  SCOPED_TRACE(base::SerializeJson(albumPage));
  // MusicBrainz's "dream pop" and "indie rock" land on the genre tree.
  EXPECT_EQ(pageGenres(albumPage), (std::vector<std::string>{"Dream Pop", "Indie Rock"}));
  EXPECT_EQ(genreGraph(album), (std::vector<std::string>{"Dream Pop", "Indie Rock",
                                                         "Alternative/Indie Rock>Pop/Rock",
                                                         "Dream Pop>Alternative/Indie Rock",
                                                         "Indie Rock>Alternative/Indie Rock"}));
  EXPECT_EQ(testing::pageExternalID(albumPage, "musicbrainz.release_group"), album_.releaseGroupId);
  EXPECT_EQ(testing::pageExternalID(albumPage, "musicbrainz.release"), album_.releaseId);
  const base::JsonObject* cover = nullptr;
  for (const auto* art : testing::pageObjects(albumPage, "artwork")) {
    if (member(*art, "kind") == "cover" && member(*art, "sourceLabel") == "Cover Art Archive") {
      cover = art;
    }
  }
  ASSERT_NE(cover, nullptr) << "no Cover Art Archive cover";
  // The picture the listing names, in its https form.
  const std::string listed =
      musicbrainz_->origin() + "/images/" + album_.releaseGroupId + "-front.jpg";
  ASSERT_TRUE(listed.starts_with("http://"));
  EXPECT_EQ(member(*cover, "uri"), "https://" + listed.substr(7));

  const base::JsonObject artistPage = page(artist);
  const std::string artistText = base::SerializeJson(artistPage);
  EXPECT_EQ(testing::pageExternalID(artistPage, "musicbrainz"), album_.artistId) << artistText;
  for (const std::string& link : album_.artistLinks) {
    EXPECT_NE(artistText.find(link), std::string::npos) << link << " in " << artistText;
  }

  // Every MusicBrainz request, an album call's searches, listing and
  // lookups included, waited for a slot of the one bucket: the calls about
  // an entity lasted at least a spacing for every request beyond each
  // call's first. (A call's own clock, not the arrivals: an arrival may lag
  // its slot by more than a spacing on a loaded machine.)
  // The timings are logged as the run ends, after the job's status.
  for (const std::string& id : {album, artist}) {
    EXPECT_TRUE(WaitUntil([&] { return providerCallsOf(log.lines(), "musicbrainz", id).count >= 1; }))
        << "no MusicBrainz call about " << id << " was logged";
  }
  const std::vector<std::string> logged = log.lines();
  struct Paced {
    std::string entity;
    std::string_view pathPrefix;
  };
  for (const Paced& p : {Paced{album, "/ws/2/release"}, Paced{artist, "/ws/2/artist"}}) {
    SCOPED_TRACE(p.pathPrefix);
    int64_t requests = 0;
    for (const FakeRequest& r : musicbrainz_->requests()) {
      EXPECT_EQ(r.userAgent, std::string(enrich::kUserAgent)) << r.target;
      if (r.path.starts_with(p.pathPrefix)) ++requests;
    }
    const ProviderCalls calls = providerCallsOf(logged, "musicbrainz", p.entity);
    ASSERT_GE(calls.count, 1);
    ASSERT_GT(requests, calls.count) << "no call sent more than one request";
    EXPECT_GE(calls.totalMs, (requests - calls.count) * kMusicSpacing.count());
  }
}

// A catalogue enriched by a build without the genre taxonomy holds none
// of the music genres its providers named; the next start gives the album
// those genres, on its page and as genre edges, from the stored results.
TEST_F(MusicOnlineE2ETest, ARestartGivesAnEarlierCatalogueItsProvidersAlbumGenres) {
  makeTaggedAlbum();
  if (HasFatalFailure()) return;
  addAndScan("music", "music");
  ASSERT_TRUE(waitDrained()) << "the import never drained";
  const std::string album = onlyEntity("music.album");
  ASSERT_FALSE(album.empty());
  ASSERT_TRUE(WaitUntil([&] { return !onlineStatus(album).empty(); }));
  ASSERT_TRUE(waitOnlineDone(album)) << onlineStatus(album);
  const std::vector<std::string> graph = genreGraph(album);
  ASSERT_FALSE(graph.empty());
  ASSERT_EQ(pageGenres(page(album)), (std::vector<std::string>{"Dream Pop", "Indie Rock"}));

  // The catalogue as the earlier build left it: no music genre, no
  // presented genre list, its start-up steps done (so nothing is enriched
  // again), the replay not yet run.
  server_.reset();
  const std::string engine = std::to_string(maintenance::kEnrichEngineVersion);
  for (const std::string& q : {
           std::string("DELETE FROM relationships WHERE rel_type IN "
                       "('music.genre','music.subgenre_of')"),
           std::string("DELETE FROM entities WHERE type='music.genre'"),
           std::string("DELETE FROM entity_field_candidates WHERE field='attrs:genres'"),
           std::string("UPDATE entities SET attrs=json_remove(attrs,'$.genres')"),
           std::string("DELETE FROM settings WHERE key='provider_music_genres_v1'"),
           "INSERT OR REPLACE INTO settings(key,value,updated_at) VALUES('" +
               std::string(pipeline::kPresentationRebuildMarker) + "','complete','t')",
           "INSERT OR REPLACE INTO meta(key,value) VALUES('enrich_engine_version','" + engine +
               "')",
           std::string("DELETE FROM scheduled_task_receipts"),
       }) {
    auto done = store_->DB().Exec(ctx_, q);
    ASSERT_TRUE(done) << q << ": " << done.error().message();
  }
  ASSERT_TRUE(genreGraph(album).empty());

  testing::LogCapture log;
  startRoutedServer();
  server_->setServiceEndpointsForTest(musicEndpoints(), kMusicSpacing, tls_.cert_pem);
  ASSERT_TRUE(WaitUntil([&] {
    return count("SELECT COUNT(*) FROM scheduled_task_receipts WHERE "
                 "task_name='startup_catalog_maintenance'") > 0;
  })) << "the start-up maintenance never ended";
  EXPECT_EQ(genreGraph(album), graph);
  EXPECT_EQ(pageGenres(page(album)), (std::vector<std::string>{"Dream Pop", "Indie Rock"}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM settings WHERE key='provider_music_genres_v1' AND "
                  "value='complete'"),
            1);
  const std::vector<std::string> lines = log.lines();
  EXPECT_NE(std::find_if(lines.begin(), lines.end(),
                         [](const std::string& l) {
                           return l.find("provider music genre replay: applied the genres of") !=
                                  std::string::npos;
                         }),
            lines.end());
  // The album was not enriched again: the replay alone brought its genres
  // back.
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [&](const std::string& l) {
                            return l.find(R"("kind":"enrich_entity")") != std::string::npos &&
                                   l.find(album) != std::string::npos;
                          }),
            0);
}

TEST_F(MusicOnlineE2ETest, ASavedAcoustIDKeyJoinsTheRunAndShowsNowhere) {
  constexpr std::string_view kKey = "acoustid-e2e-key-51c9";
  testing::LogCapture log;
  saveSecrets({{"acoustidApiKey", kKey, "acoustid"}});
  if (HasFatalFailure()) return;

  makeTaggedAlbum();
  if (HasFatalFailure()) return;
  addAndScan("music", "music");
  ASSERT_TRUE(waitDrained()) << "the import never drained";
  const std::string album = onlyEntity("music.album");
  ASSERT_TRUE(WaitUntil([&] { return !onlineStatus(album).empty(); }));
  ASSERT_TRUE(waitOnlineDone(album)) << onlineStatus(album);
  EXPECT_EQ(testing::pageExternalID(page(album), "musicbrainz.release_group"),
            album_.releaseGroupId);

  // A lookup sends the key in its form only.
  for (const FakeRequest& r : acoustid_->requests()) {
    EXPECT_EQ(r.form.at("client"), kKey);
    EXPECT_EQ(r.target.find(kKey), std::string::npos) << r.target;
  }
  EXPECT_EQ(call("GET", "/api/diag").body().find(kKey), std::string::npos);
  // The saved key put AcoustID among the providers a run considered (the
  // timings are logged as the run ends).
  EXPECT_TRUE(WaitUntil([&] {
    for (const auto& line : log.lines()) {
      if (line.find(R"("provider":"acoustid")") != std::string::npos) return true;
    }
    return false;
  })) << "no run considered AcoustID";
  expectSecretsNowhere(log.lines(), {kKey});
}

// The same folder with the owner's Discogs token and fanart.tv key saved
// and every music service of the run answering from its own loopback
// stand-in (over TLS), each bucket spaced by its own spacing scaled alike.
class MusicServicesE2ETest : public MusicOnlineE2ETest {
 protected:
  static constexpr double kScale = 0.05;
  static constexpr std::string_view kToken = "discogs-e2e-token-7d21";
  static constexpr std::string_view kFanartKey = "fanart-e2e-key-90ab";

  void SetUp() override {
    MusicOnlineE2ETest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    const httpclient::testing::FakeServiceOptions tls{.tls = tls_};
    const std::string pictures = quiet_->origin() + "/pictures/";
    auto route = [](std::string path, std::string body) {
      return FakeRoute{.path = std::move(path), .body = std::move(body), .method = "GET"};
    };
    FakeRoute releaseSearch =
        route("/database/search", R"({"results":[{"id":7001,"title":"Lanterns - Night Songs"}]})");
    releaseSearch.query = {{"type", "release"}};
    FakeRoute artistSearch =
        route("/database/search", R"({"results":[{"id":4411,"title":"Lanterns"}]})");
    artistSearch.query = {{"type", "artist"}};
    discogs_ = std::make_unique<FakeService>(
        std::vector<FakeRoute>{
            releaseSearch, artistSearch,
            route("/releases/7001",
                  R"({"id":7001,"master_id":9001,"title":"Night Songs",)"
                  R"("genres":["Rock"],"styles":["Dream Pop","Shoegaze"],)"
                  R"("uri":"https://www.discogs.com/release/7001-Night-Songs"})"),
            route("/masters/9001", R"({"id":9001,"main_release":7001})"),
            route("/artists/4411", R"({"id":4411,"name":"Lanterns","profile":"A band by the sea."})")},
        tls);
    // fanart.tv has the artist's photo, not the album.
    fanarttv_ = std::make_unique<FakeService>(
        std::vector<FakeRoute>{route("/v3/music/" + album_.artistId,
                                     R"({"name":"Lanterns","artistthumb":[{"id":"1","url":")" +
                                         pictures + R"(lanterns.jpg","likes":"2"}]})")},
        tls);
    // Deezer finds the artist (a search and lookups), iTunes the album
    // MusicBrainz does not know (a search and its songs) with its cover;
    // TheAudioDB knows nothing, but its searches still take slots of its
    // bucket.
    deezer_ = std::make_unique<FakeService>(
        std::vector<FakeRoute>{
            route("/search/artist", R"({"data":[{"id":802,"name":"Lanterns"}],"total":1})"),
            route("/artist/802", R"({"id":802,"name":"Lanterns","nb_fan":40})"),
            {.path = "/", .body = R"({"data":[],"total":0})", .prefix = true}},
        tls);
    itunes_ = std::make_unique<FakeService>(
        std::vector<FakeRoute>{
            route("/search",
                  R"({"resultCount":1,"results":[{"wrapperType":"collection","collectionType":"Album",)"
                  R"("collectionId":1501,"artistName":"Lanterns","collectionName":"Sea Lights",)"
                  R"("trackCount":2,"artworkUrl100":")" + pictures + R"(100x100bb.jpg"}]})"),
            route("/lookup",
                  R"({"resultCount":2,"results":[{"wrapperType":"collection","collectionId":1501},)"
                  R"({"wrapperType":"track","kind":"song","collectionId":1501,"trackId":1,)"
                  R"("trackName":"Lamp","trackNumber":1,"trackTimeMillis":2000}]})")},
        tls);
    theaudiodb_ = std::make_unique<FakeService>(
        std::vector<FakeRoute>{
            {.path = "/", .body = R"({"album":null,"artists":null})", .prefix = true}},
        tls);

    ServiceEndpoints endpoints = musicEndpoints();
    endpoints.discogs = discogs_->origin();
    endpoints.fanarttv = fanarttv_->origin();
    endpoints.deezer = deezer_->origin();
    endpoints.itunes = itunes_->origin();
    endpoints.theaudiodb = theaudiodb_->origin();
    server_->setSpacingScaleForTest(kScale);
    server_->setServiceEndpointsForTest(endpoints, std::chrono::nanoseconds(0), tls_.cert_pem);
  }

  // The base test's album and one MusicBrainz does not know, by the same artist.
  void makeTwoAlbums() {
    makeMusicFolder(R"([
      {"path": "Lanterns/Night Songs/01 Harbour.flac", "format": "flac",
       "tags": {"title": "Harbour", "artist": "Lanterns", "album": "Night Songs", "track": "1"}},
      {"path": "Lanterns/Night Songs/02 Tide.flac", "format": "flac",
       "tags": {"title": "Tide", "artist": "Lanterns", "album": "Night Songs", "track": "2"}},
      {"path": "Lanterns/Sea Lights/01 Lamp.flac", "format": "flac",
       "tags": {"title": "Lamp", "artist": "Lanterns", "album": "Sea Lights", "track": "1"}}
    ])");
  }

  std::unique_ptr<FakeService> discogs_;
  std::unique_ptr<FakeService> fanarttv_;
  std::unique_ptr<FakeService> deezer_;
  std::unique_ptr<FakeService> itunes_;
  std::unique_ptr<FakeService> theaudiodb_;
};

TEST_F(MusicServicesE2ETest, SavedTokenAndKeyBringDiscogsAndFanartTVPolitely) {
  testing::LogCapture log;
  saveSecrets({{"discogsToken", kToken, "discogs"}, {"fanarttvApiKey", kFanartKey, "fanarttv"}});
  if (HasFatalFailure()) return;

  makeTwoAlbums();
  if (HasFatalFailure()) return;
  addAndScan("music", "music");
  ASSERT_TRUE(waitDrained()) << "the import never drained";
  const std::string album = albumNamed("Night Songs");
  const std::string other = albumNamed("Sea Lights");
  const std::string artist = onlyEntity("music.artist");
  ASSERT_FALSE(album.empty() || other.empty() || artist.empty());
  expectOnlineCompleted({album, other, artist});
  if (HasFatalFailure()) return;

  const base::JsonObject albumPage = page(album);
  const std::string albumText = base::SerializeJson(albumPage);
  EXPECT_EQ(testing::pageExternalID(albumPage, "discogs.master"), "9001") << albumText;
  EXPECT_EQ(testing::pageExternalID(albumPage, "discogs.release"), "7001") << albumText;
  for (std::string_view style : {"Dream Pop", "Shoegaze"}) {
    EXPECT_NE(albumText.find(style), std::string::npos) << style << " in " << albumText;
  }
  // Discogs' genre and styles join MusicBrainz's genres on the genre tree;
  // the page shows the list of the provider ranked first, MusicBrainz.
  EXPECT_EQ(genreGraph(album),
            (std::vector<std::string>{"Dream Pop", "Indie Rock", "Pop/Rock", "Shoegaze",
                                      "Alternative/Indie Rock>Pop/Rock",
                                      "Dream Pop>Alternative/Indie Rock",
                                      "Indie Rock>Alternative/Indie Rock",
                                      "Shoegaze>Alternative/Indie Rock"}));
  EXPECT_EQ(pageGenres(albumPage), (std::vector<std::string>{"Dream Pop", "Indie Rock"}));
  const base::JsonObject artistPage = page(artist);
  const std::string artistText = base::SerializeJson(artistPage);
  bool photo = false;
  for (const auto* art : testing::pageObjects(artistPage, "artwork")) {
    if (member(*art, "sourceLabel") == "fanart.tv" &&
        member(*art, "uri") == quiet_->origin() + "/pictures/lanterns.jpg") {
      photo = true;
    }
  }
  EXPECT_TRUE(photo) << "no fanart.tv photo in " << artistText;
  EXPECT_EQ(testing::pageExternalID(page(other), "itunes.album"), "1501");

  // The token travels in the header only and shows nowhere.
  ASSERT_FALSE(discogs_->requests().empty());
  for (const FakeRequest& r : discogs_->requests()) {
    EXPECT_EQ(r.header("Authorization"), "Discogs token=" + std::string(kToken)) << r.target;
    EXPECT_EQ(r.target.find(kToken), std::string::npos) << r.target;
  }
  expectSecretsNowhere(log.lines(), {kToken, kFanartKey});

  // Politeness, with Discogs' bucket named by its host.
  const std::string origin = discogs_->origin();
  const std::size_t hostAt = origin.find("://") + 3;
  const std::string discogsHost = origin.substr(hostAt, origin.rfind(':') - hostAt);
  expectPaced({{discogsHost, discogs_.get(), std::chrono::milliseconds(1100)},
               {"fanarttv", fanarttv_.get(), std::chrono::milliseconds(1000)},
               {"deezer", deezer_.get(), std::chrono::milliseconds(200)},
               {"itunes", itunes_.get(), std::chrono::milliseconds(3000)},
               {"theaudiodb", theaudiodb_.get(), std::chrono::milliseconds(2000)}},
              kScale);
}

// Two albums of two artists that MusicBrainz knows, with the owner's
// Last.fm and setlist.fm keys saved and both services answering from their
// own loopback stand-ins (over TLS), every bucket spaced by its own spacing
// scaled alike.
class MusicArtistServicesE2ETest : public MusicOnlineE2ETest {
 protected:
  static constexpr double kScale = 0.05;
  static constexpr std::string_view kLastFMKey = "lastfm-e2e-key-3f70";
  static constexpr std::string_view kSetlistFMKey = "setlistfm-e2e-key-c2d4";

  static FakeAlbum pierNineAlbum() {
    FakeAlbum a;
    a.title = "Sea Lights";
    a.artist = "Pier Nine";
    a.releaseGroupId = "6f1d2c3b-0a9e-4b7c-8d6e-5f4a3b2c2e01";
    a.releaseId = "6f1d2c3b-0a9e-4b7c-8d6e-5f4a3b2c2e02";
    a.artistId = "6f1d2c3b-0a9e-4b7c-8d6e-5f4a3b2c2e03";
    a.genres = {"folk"};
    a.tracks = {{"Lamp", "6f1d2c3b-0a9e-4b7c-8d6e-5f4a3b2c2e11", 2000}};
    a.artistLinks = {};
    return a;
  }

  std::vector<FakeAlbum> knownAlbums() const override { return {album_, pierNineAlbum()}; }

  void SetUp() override {
    MusicOnlineE2ETest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    const httpclient::testing::FakeServiceOptions tls{.tls = tls_};
    // Last.fm answers every artist by the name asked (autocorrected to
    // itself), with a biography and one similar artist; albums it does not
    // know.
    FakeRoute artistInfo;
    artistInfo.path = "/2.0/";
    artistInfo.query = {{"method", "artist.getInfo"}};
    artistInfo.reply = [](const FakeRequest& req) {
      const std::string name = req.query.count("artist") ? req.query.at("artist") : "";
      base::JsonObject artist{
          {"name", name},
          {"url", "https://www.last.fm/music/" + name},
          {"bio", base::JsonObject{{"content", name + " play slow songs by the sea."}}},
          {"similar",
           base::JsonObject{{"artist", base::JsonArray{base::JsonObject{
                                           {"name", "Low Tide Choir"},
                                           {"url", "https://www.last.fm/music/Low+Tide+Choir"}}}}}}};
      return base::SerializeJson(base::JsonObject{{"artist", artist}});
    };
    lastfm_ = std::make_unique<FakeService>(
        std::vector<FakeRoute>{artistInfo,
                               {.path = "/2.0/", .body = R"({"error":6,"message":"not found"})"}},
        tls);
    // setlist.fm knows one concert of each artist.
    FakeRoute shows;
    shows.path = "/rest/1.0/artist/";
    shows.prefix = true;
    shows.reply = [lanterns = album_.artistId](const FakeRequest& req) {
      const std::string venue =
          req.path.find(lanterns) != std::string::npos ? "Harbour Hall" : "Lighthouse Stage";
      return std::string(R"({"setlist":[{"eventDate":"05-11-2019","venue":{"name":")") + venue +
             R"(","city":{"name":"Bristol","country":{"code":"gb","name":"United Kingdom"}}},)"
             R"("url":"https://www.setlist.fm/setlist/x.html"}]})";
    };
    setlistfm_ = std::make_unique<FakeService>(std::vector<FakeRoute>{shows}, tls);

    ServiceEndpoints endpoints = musicEndpoints();
    endpoints.lastfm = lastfm_->origin();
    endpoints.setlistfm = setlistfm_->origin();
    server_->setSpacingScaleForTest(kScale);
    server_->setServiceEndpointsForTest(endpoints, std::chrono::nanoseconds(0), tls_.cert_pem);
  }

  void makeTwoArtists() {
    makeMusicFolder(R"([
      {"path": "Lanterns/Night Songs/01 Harbour.flac", "format": "flac",
       "tags": {"title": "Harbour", "artist": "Lanterns", "album": "Night Songs", "track": "1"}},
      {"path": "Lanterns/Night Songs/02 Tide.flac", "format": "flac",
       "tags": {"title": "Tide", "artist": "Lanterns", "album": "Night Songs", "track": "2"}},
      {"path": "Pier Nine/Sea Lights/01 Lamp.flac", "format": "flac",
       "tags": {"title": "Lamp", "artist": "Pier Nine", "album": "Sea Lights", "track": "1"}}
    ])");
  }

  std::unique_ptr<FakeService> lastfm_;
  std::unique_ptr<FakeService> setlistfm_;
};

TEST_F(MusicArtistServicesE2ETest, SavedKeysBringBiographiesSimilarArtistsAndConcerts) {
  testing::LogCapture log;
  saveSecrets({{"lastfmApiKey", kLastFMKey, "lastfm"},
               {"setlistfmApiKey", kSetlistFMKey, "setlistfm"}});
  if (HasFatalFailure()) return;

  makeTwoArtists();
  if (HasFatalFailure()) return;
  addAndScan("music", "music");
  ASSERT_TRUE(waitDrained()) << "the import never drained";
  const auto artists = texts("SELECT id FROM entities WHERE type = 'music.artist' "
                             "ORDER BY canonical_name");
  ASSERT_EQ(artists.size(), 2u);
  expectOnlineCompleted(artists);
  if (HasFatalFailure()) return;

  // Lanterns, then Pier Nine.
  const struct {
    std::string name;
    std::string venue;
  } want[] = {{"Lanterns", "Harbour Hall"}, {"Pier Nine", "Lighthouse Stage"}};
  for (std::size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(want[i].name);
    SCOPED_TRACE(::testing::PrintToString(
        texts("SELECT provider || ' ' || status || ' ' || COALESCE(last_error, '') "
              "FROM enrich_provider_state WHERE entity_id = '" + artists[i] + "'")));
    const std::string text = base::SerializeJson(page(artists[i]));
    for (const std::string& expected :
         {want[i].name + " play slow songs by the sea.", std::string("Low Tide Choir"),
          want[i].venue}) {
      EXPECT_NE(text.find(expected), std::string::npos) << expected << " in " << text;
    }
  }

  // The keys travel as the services take them and show nowhere else.
  for (const FakeRequest& r : lastfm_->requests()) {
    EXPECT_EQ(r.query.count("api_key") ? r.query.at("api_key") : "", kLastFMKey) << r.target;
  }
  for (const FakeRequest& r : setlistfm_->requests()) {
    EXPECT_EQ(r.header("x-api-key"), kSetlistFMKey) << r.target;
    EXPECT_EQ(r.target.find(kSetlistFMKey), std::string::npos) << r.target;
  }
  expectSecretsNowhere(log.lines(), {kLastFMKey, kSetlistFMKey});

  expectPaced({{"lastfm", lastfm_.get(), std::chrono::milliseconds(1000)},
               {"setlistfm", setlistfm_.get(), std::chrono::milliseconds(1000)}},
              kScale);
}

}  // namespace
}  // namespace orvane::server
