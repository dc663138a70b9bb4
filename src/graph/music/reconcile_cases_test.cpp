// End-to-end cases of the music reconciliation: small catalogues written by
// the test catalogue builder through the store's write paths, loaded and
// resolved inside one read transaction, each checked for its album groups,
// track partition, compilation set and whole report.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/json.h"
#include "graph/music/music_store_test_fixture.h"
#include "graph/music/reconcile_inputs.h"
#include "graph/music/reconcile_keys.h"
#include "graph/music/reconcile_resolver.h"
#include "graph/music/testing/music_catalog_builder.h"
#include "graph/testing/test_store.h"

namespace orvane::graph {
namespace {
namespace rc_test {

using Groups = std::vector<std::vector<std::string>>;

// An album entity and the folder its files lie in.
struct Album {
  std::string id{};
  std::string title{};
  std::string albumArtist{};  // no album-artist tag when empty
  std::string folder{};
  int64_t sizeBase = 0;  // file sizes are this plus disc and track number
};

void addAlbum(MusicCatalogBuilder& b, const Album& a) {
  b.addAlbum({.id = a.id, .title = a.title, .artist = a.albumArtist});
}

// A track of the album ("<album id>-<disc>-<number>") and its file, tagged
// as a scan tags it; the caller adds signals to the file and adds it.
MusicCatalogFile song(MusicCatalogBuilder& b, const Album& a, int64_t disc, int64_t no,
                      const std::string& title, const std::string& artist) {
  const std::string id = a.id + "-" + std::to_string(disc) + "-" + std::to_string(no);
  b.addTrack({.id = id,
              .title = title,
              .albumId = a.id,
              .album = a.title,
              .artist = artist,
              .disc = disc,
              .trackNo = no});
  char name[32];
  std::snprintf(name, sizeof name, "%lld-%02lld ", static_cast<long long>(disc),
                static_cast<long long>(no));
  MusicCatalogFile f{.path = a.folder + "/" + name + title + ".flac",
                     .trackId = id,
                     .size = a.sizeBase + disc * 100 + no,
                     .tags = {.album = a.title,
                              .title = title,
                              .artist = artist,
                              .disc = static_cast<double>(disc),
                              .track = static_cast<double>(no)}};
  if (!a.albumArtist.empty()) f.tags.albumArtist = a.albumArtist;
  return f;
}

// Two rips of one release in two folders: four songs each with the same
// slots, titles and lengths, but files of their own.
void twoRipsOfOneRelease(MusicCatalogBuilder& b) {
  const char* titles[] = {"All I Want", "My Old Man", "Little Green", "Carey"};
  const int64_t lengths[] = {213'000, 214'000, 207'000, 183'000};
  for (const Album& a :
       {Album{"blue-flac", "Blue", "Joni Mitchell", "/music/Joni/Blue", 30'000'000},
        Album{"blue-mp3", "Blue", "Joni Mitchell", "/music/Joni/Blue (mp3)", 5'000'000}}) {
    addAlbum(b, a);
    for (int i = 0; i < 4; ++i) {
      MusicCatalogFile f = song(b, a, 1, i + 1, titles[i], "Joni Mitchell");
      f.durationMs = lengths[i];
      f.claims.releases = {"rel-blue"};
      b.addFile(std::move(f));
    }
  }
}

// Two editions of one album (same title and album artist) in two folders,
// one tagged with translated titles, whose first `shared` of ten files are
// the same bytes: only their track components tie them.
void editionsSharingTracks(MusicCatalogBuilder& b, int shared) {
  const char* titles[] = {"So What",    "Freddie Freeloader",  "Blue in Green",
                          "All Blues",  "Flamenco Sketches",   "On Green Dolphin Street",
                          "Fran-Dance", "Stella by Starlight", "Love for Sale",
                          "Milestones"};
  const Album us{"kob-us", "Kind of Blue", "Miles Davis", "/music/Miles/Kind of Blue", 40'000'000};
  const Album jp{"kob-jp", "Kind of Blue", "Miles Davis", "/music/Miles/Kind of Blue (JP)",
                 41'000'000};
  addAlbum(b, us);
  addAlbum(b, jp);
  for (int i = 1; i <= 10; ++i) {
    MusicCatalogFile f = song(b, us, 1, i, titles[i - 1], "Miles Davis");
    f.contentHash = "hash-kob-" + std::to_string(i);
    b.addFile(std::move(f));
    f = song(b, jp, 1, i, "Kyoku " + std::to_string(i), "Miles Davis");
    f.contentHash =
        i <= shared ? "hash-kob-" + std::to_string(i) : "hash-kob-jp-" + std::to_string(i);
    b.addFile(std::move(f));
  }
}

// Two rips of one release whose release and recording ids differ only in
// letter case and spaces, the recordings of the second from raw tags.
void idsDifferingInCase(MusicCatalogBuilder& b) {
  const char* titles[] = {"Help Me", "Free Man in Paris", "People's Parties", "Raised on Robbery"};
  const Album a{"court-a", "Court and Spark", "Joni Mitchell", "/music/Joni/Court and Spark",
                10'000'000};
  const Album c{"court-b", "Court and Spark", "Joni Mitchell", "/music/Joni/Court and Spark (2)",
                11'000'000};
  addAlbum(b, a);
  addAlbum(b, c);
  for (int i = 1; i <= 4; ++i) {
    MusicCatalogFile f = song(b, a, 1, i, titles[i - 1], "Joni Mitchell");
    f.claims.releases = {"REL-COURT"};
    f.claims.recordings = {"REC-COURT-" + std::to_string(i)};
    b.addFile(std::move(f));
    f = song(b, c, 1, i, titles[i - 1], "Joni Mitchell");
    f.claims.releases = {" rel-court "};
    f.musicBrainzTags = {{"musicbrainz_recordingid", "rec-court-" + std::to_string(i)}};
    b.addFile(std::move(f));
  }
}

// Two rips of a two-disc release whose second disc numbers its tracks from
// 1 again; both discs open with an "Intro" of one length.
void restartingSecondDisc(MusicCatalogBuilder& b) {
  struct Slot {
    int64_t disc, no;
    const char* title;
    int64_t ms;
  };
  const Slot slots[] = {{1, 1, "Intro", 60'000},
                        {1, 2, "Sir Duke", 234'000},
                        {1, 3, "Village Ghetto Land", 174'000},
                        {2, 1, "Intro", 60'000},
                        {2, 2, "Pastime Paradise", 208'000},
                        {2, 3, "Summer Soft", 254'000}};
  for (const Album& a : {Album{"skl-flac", "Songs in the Key of Life", "Stevie Wonder",
                               "/music/Stevie/SKL", 20'000'000},
                         Album{"skl-mp3", "Songs in the Key of Life", "Stevie Wonder",
                               "/music/Stevie/SKL (mp3)", 21'000'000}}) {
    addAlbum(b, a);
    for (const Slot& s : slots) {
      MusicCatalogFile f = song(b, a, s.disc, s.no, s.title, "Stevie Wonder");
      f.durationMs = s.ms;
      f.claims.releases = {"rel-skl"};
      b.addFile(std::move(f));
    }
  }
}

// A compilation by album-artist tag, and one whose only album artist is
// the Various Artists MusicBrainz credit.
void compilations(MusicCatalogBuilder& b) {
  const Album now{"now-1", "Now 1", "Various Artists", "/music/Compilations/Now 1", 50'000'000};
  addAlbum(b, now);
  int no = 0;
  for (const char* artist : {"Blur", "Oasis", "Pulp"}) {
    ++no;
    b.addFile(song(b, now, 1, no, std::string("Song by ") + artist, artist));
  }
  const Album hits{"hits-2", "Hits 2", "", "/music/Compilations/Hits 2", 51'000'000};
  b.addAlbum({.id = hits.id,
              .title = hits.title,
              .mainArtists = {{.mbid = std::string(kVariousArtistsMBID), .name = "VA"}}});
  no = 0;
  for (const char* artist : {"Suede", "Elastica"}) {
    ++no;
    b.addFile(song(b, hits, 1, no, std::string("Song by ") + artist, artist));
  }
}

// Album entities of one title in one folder, one numbered track each, no
// album-artist tag: a compilation split by track artist.
void splitCompilation(MusicCatalogBuilder& b, int albums) {
  const char* artists[] = {"Air", "Moby", "Bjork"};
  for (int i = 0; i < albums; ++i) {
    const Album a{std::string("summer-") + char('a' + i), "Summer Mix", "", "/music/Summer Mix",
                  60'000'000 + i * 1000};
    addAlbum(b, a);
    b.addFile(song(b, a, 1, i + 1, std::string("Tune by ") + artists[i], artists[i]));
  }
}

// Untagged rips: every file its own "Unknown Album" entity in its own
// folder, by its own artist, all titled "Untitled".
void unknownAlbums(MusicCatalogBuilder& b, int n) {
  for (int i = 0; i < n; ++i) {
    char num[16];
    std::snprintf(num, sizeof num, "%04d", i);
    const std::string artist = std::string("Artist ") + num;
    const Album a{std::string("unknown-") + num, "Unknown Album", artist,
                  std::string("/music/unknown/") + num, 70'000'000 + i * 1000};
    addAlbum(b, a);
    b.addFile(song(b, a, 1, 1, "Untitled", artist));
  }
}

// The groups of two or more members.
Groups merged(StringUnionFind uf) {
  Groups out;
  for (auto& g : uf.groups()) {
    if (g.size() > 1) out.push_back(std::move(g));
  }
  return out;
}

// Pairs "<a>-<disc>-<no>" with "<b>-<disc>-<no>" for the given slots.
Groups slotPairs(const std::string& a, const std::string& b,
                 const std::vector<std::pair<int, int>>& slots) {
  Groups out;
  for (auto [disc, no] : slots) {
    const std::string suffix = "-" + std::to_string(disc) + "-" + std::to_string(no);
    out.push_back({a + suffix, b + suffix});
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::pair<int, int>> firstDiscSlots(int n) {
  std::vector<std::pair<int, int>> out;
  for (int i = 1; i <= n; ++i) out.emplace_back(1, i);
  return out;
}

// The report of two rips of one release in two folders, joined by the
// release, whose tracks pair slot by slot through their equal lengths.
MusicReconcileReport pairedRipsReport(int64_t slots) {
  return {.AlbumsMerged = 1,
          .IdentityAlbumMerges = 1,
          .ReleaseAlbumMerges = 1,
          .TracksMerged = slots,
          .IdentityTrackMerges = slots,
          .StrongCrossTrackMerges = slots,
          .DurationTrackMerges = slots,
          .DurationExactTrackMerges = slots,
          .Duration100TrackMerges = slots,
          .Duration250TrackMerges = slots,
          .Duration500TrackMerges = slots,
          .Duration1000TrackMerges = slots,
          .AlbumArtistsRebuilt = 1,
          .ArtistsAfter = 1,
          .ArtistsWithCompilations = 1,
          .ProjectionPasses = 1};
}

// What a resolve showed, in comparable and printable form.
struct Outcome {
  std::string report{};  // JSON
  std::vector<std::string> activeAlbums{};
  Groups albumGroups{};
  Groups trackGroups{};
  std::vector<std::string> compilations{};

  // Everything, for byte comparisons.
  std::string text() const {
    std::string out = report;
    auto add = [&](const char* what, const std::vector<std::string>& list) {
      out += std::string("\n") + what + ":";
      for (const auto& s : list) out += " " + s;
    };
    add("active", activeAlbums);
    for (const auto& g : albumGroups) add("albums", g);
    for (const auto& g : trackGroups) add("tracks", g);
    add("compilations", compilations);
    return out;
  }
};

}  // namespace rc_test

class MusicReconcileCasesTest : public MusicStoreTest {
 protected:
  // Builds the catalogue into a fresh store and resolves it inside one
  // read transaction.
  base::Result<rc_test::Outcome> resolveBuilt(const MusicCatalogBuilder& b,
                                              MusicResolveOptions options = {}) {
    auto opened = OpenTestStore((dir_ / ("case-" + std::to_string(++stores_) + ".db")).string());
    if (!opened) return opened.error();
    std::unique_ptr<Store> store = std::move(*opened);
    base::Result<rc_test::Outcome> out = resolveIn(b, *store, options);
    if (base::Error err = store->Close(); err && out) return err;
    return out;
  }

 private:
  base::Result<rc_test::Outcome> resolveIn(const MusicCatalogBuilder& b, Store& store,
                                           const MusicResolveOptions& options) {
    if (base::Error err = b.build(ctx_, store)) return err;
    auto tx = store.readDB().Begin(ctx_);
    if (!tx) return tx.error();
    auto rows = loadMusicReconcileTracksTx(ctx_, *tx);
    if (!rows) return rows.error();
    auto p = resolveMusicReconciliationProjectionTx(ctx_, *tx, rows->rows, options);
    if (!p) return p.error();
    return rc_test::Outcome{.report = base::ToJSON(p->report),
                            .activeAlbums = p->activeAlbums,
                            .albumGroups = rc_test::merged(p->canonicalAlbumUF),
                            .trackGroups = rc_test::merged(p->trackUF),
                            .compilations = p->compilationAlbums};
  }

  int stores_ = 0;
};

TEST_F(MusicReconcileCasesTest, CataloguesResolveToTheirGroupsPartitionAndReport) {
  struct Case {
    std::string name{};
    std::function<void(MusicCatalogBuilder&)> describe{};
    MusicReconcileReport report{};
    rc_test::Groups albums{};  // groups of two or more
    rc_test::Groups tracks{};  // groups of two or more
    std::vector<std::string> compilations{};
  };
  const std::vector<Case> cases = {
      {.name = "two rips of one release",
       .describe = rc_test::twoRipsOfOneRelease,
       .report = rc_test::pairedRipsReport(4),
       .albums = {{"blue-flac", "blue-mp3"}},
       .tracks = rc_test::slotPairs("blue-flac", "blue-mp3", rc_test::firstDiscSlots(4))},
      {.name = "editions sharing 9 of 10 track components",
       .describe = [](MusicCatalogBuilder& b) { rc_test::editionsSharingTracks(b, 9); },
       .report = {.AlbumsMerged = 1,
                  .TracklistAlbumMerges = 1,
                  .TracksMerged = 9,
                  .StrongCrossTrackMerges = 9,
                  .ContentHashTrackMerges = 9,
                  .AlbumArtistsRebuilt = 1,
                  .ArtistsAfter = 1,
                  .ArtistsWithCompilations = 1,
                  .ProjectionPasses = 2},
       .albums = {{"kob-jp", "kob-us"}},
       .tracks = rc_test::slotPairs("kob-jp", "kob-us", rc_test::firstDiscSlots(9))},
      {.name = "editions sharing 8 of 10 track components",
       .describe = [](MusicCatalogBuilder& b) { rc_test::editionsSharingTracks(b, 8); },
       .report = {.TracksMerged = 8,
                  .StrongCrossTrackMerges = 8,
                  .ContentHashTrackMerges = 8,
                  .AlbumArtistsRebuilt = 2,
                  .ArtistsAfter = 1,
                  .ArtistsWithCompilations = 1,
                  .ProjectionPasses = 1},
       .tracks = rc_test::slotPairs("kob-jp", "kob-us", rc_test::firstDiscSlots(8))},
      {.name = "ids differing in case",
       .describe = rc_test::idsDifferingInCase,
       .report = {.AlbumsMerged = 1,
                  .IdentityAlbumMerges = 1,
                  .ReleaseAlbumMerges = 1,
                  .TracksMerged = 4,
                  .IdentityTrackMerges = 4,
                  .StrongCrossTrackMerges = 4,
                  .RecordingTrackMerges = 4,
                  .AlbumArtistsRebuilt = 1,
                  .ArtistsAfter = 1,
                  .ArtistsWithCompilations = 1,
                  .ProjectionPasses = 1},
       .albums = {{"court-a", "court-b"}},
       .tracks = rc_test::slotPairs("court-a", "court-b", rc_test::firstDiscSlots(4))},
      {.name = "second disc restarting at 1",
       .describe = rc_test::restartingSecondDisc,
       .report = rc_test::pairedRipsReport(6),
       .albums = {{"skl-flac", "skl-mp3"}},
       .tracks = rc_test::slotPairs("skl-flac", "skl-mp3",
                                    {{1, 1}, {1, 2}, {1, 3}, {2, 1}, {2, 2}, {2, 3}})},
      {.name = "compilations by album artist and by credit",
       .describe = rc_test::compilations,
       // Various Artists is no artist; the track artists are compilation
       // artists only.
       .report = {.AlbumArtistsRebuilt = 2,
                  .ArtistsAfter = 0,
                  .ArtistsWithCompilations = 5,
                  .ProjectionPasses = 1},
       .compilations = {"hits-2", "now-1"}},
      {.name = "three albums of one title split in one folder",
       .describe = [](MusicCatalogBuilder& b) { rc_test::splitCompilation(b, 3); },
       .report = {.AlbumsMerged = 2,
                  .FolderAlbumMerges = 2,
                  .AlbumArtistsRebuilt = 1,
                  .ArtistsAfter = 0,
                  .ArtistsWithCompilations = 3,
                  .ProjectionPasses = 1},
       .albums = {{"summer-a", "summer-b", "summer-c"}},
       .compilations = {"summer-a", "summer-b", "summer-c"}},
      {.name = "two albums of one title in one folder",
       .describe = [](MusicCatalogBuilder& b) { rc_test::splitCompilation(b, 2); },
       .report = {.AlbumArtistsRebuilt = 2,
                  .ArtistsAfter = 2,
                  .ArtistsWithCompilations = 2,
                  .ProjectionPasses = 1}},
      {.name = "5000 unknown albums",
       .describe = [](MusicCatalogBuilder& b) { rc_test::unknownAlbums(b, 5000); },
       .report = {.AlbumArtistsRebuilt = 5000,
                  .ArtistsAfter = 5000,
                  .ArtistsWithCompilations = 5000,
                  .ProjectionPasses = 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MusicCatalogBuilder b;
    c.describe(b);
    auto got = resolveBuilt(b);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->report, base::ToJSON(c.report));
    EXPECT_EQ(got->albumGroups, c.albums);
    EXPECT_EQ(got->trackGroups, c.tracks);
    EXPECT_EQ(got->compilations, c.compilations);
  }
}

// Several of the cases in one catalogue.
void describeMixedCatalogue(MusicCatalogBuilder& b) {
  rc_test::twoRipsOfOneRelease(b);
  rc_test::editionsSharingTracks(b, 9);
  rc_test::idsDifferingInCase(b);
  rc_test::restartingSecondDisc(b);
  rc_test::compilations(b);
  rc_test::splitCompilation(b, 3);
  rc_test::unknownAlbums(b, 20);
}

// The resolver's hash tables (std::hash, which is unseeded) are only looked
// up, never walked into a result, so the order the rows arrive in is the
// only input that varies between runs; shuffled inserts stand for it.
TEST_F(MusicReconcileCasesTest, ShuffledInsertsResolveToTheSameBytes) {
  MusicCatalogBuilder plain;
  describeMixedCatalogue(plain);
  auto want = resolveBuilt(plain);
  ASSERT_TRUE(want) << want.error().message();
  ASSERT_EQ(want->albumGroups.size(), 5u);  // the fixture does merge
  for (uint64_t seed : {2u, 99u, 31337u}) {
    SCOPED_TRACE(seed);
    MusicCatalogBuilder shuffled;
    describeMixedCatalogue(shuffled);
    shuffled.shuffle(seed);
    auto got = resolveBuilt(shuffled);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->text(), want->text());
  }
}

TEST_F(MusicReconcileCasesTest, PassCapReachedWhileMergingFails) {
  // The editions merge in the first union pass, so a second one is needed
  // to see that nothing more merges.
  MusicCatalogBuilder b;
  rc_test::editionsSharingTracks(b, 9);
  auto capped = resolveBuilt(b, {.maxPasses = 1});
  ASSERT_FALSE(capped);
  EXPECT_EQ(capped.error().message(),
            "music reconciliation did not converge after 1 projection passes");
  auto enough = resolveBuilt(b, {.maxPasses = 2});
  ASSERT_TRUE(enough) << enough.error().message();
  EXPECT_EQ(enough->albumGroups, (rc_test::Groups{{"kob-jp", "kob-us"}}));
}

}  // namespace
}  // namespace orvane::graph
