// The benchmark catalogue generator at a tiny scale: the planned shape and
// skews land in the store as planned, the browse index ends complete and
// ready, the same options give the same catalogue, and a cached one is
// reused; every music file carries the tags a music import stores, half the
// albums their MusicBrainz identities; a catalogue made from a copy of the
// previous version's ends with the same edges; and the music-faults variant
// spoils what its counts say.
#include "catalog_gen.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "base/context.h"
#include "base/crypto.h"
#include "base/sqlite/sqlite.h"
#include "graph/browse/browse_index.h"
#include "graph/music/reconcile_inputs.h"
#include "graph/store.h"

namespace orvane::bench {
namespace {

namespace fs = std::filesystem;
namespace sql = base::sqlite;
using base::Error;

// A thousandth of the full size: the 2,000,000 play events become about 2,000, which keeps
// generating several catalogues in one test run affordable.
constexpr double kScale = 0.001;

// Opens a catalogue for a test. A failure is recorded here without ending the test, and the answer
// is then null, so callers assert on the pointer before they use it.
std::unique_ptr<graph::Store> open(const std::string& path) {
  // The error is asked for only when opening failed, since a successful result holds none.
  auto s = graph::Store::Open(path);
  EXPECT_TRUE(s) << (s ? "" : s.error().message());
  return s ? std::move(*s) : nullptr;
}

// Runs a query that answers one number. A failed query fails the test and leaves -1, which cannot
// match an expected count by accident.
int64_t count(graph::Store& store, std::string_view q, const sql::Args& args = {}) {
  int64_t n = -1;
  Error err = store.DB().QueryRow(base::Context::Background(), q, args, [&](const sql::Row& row) {
    n = row.Int(0);
    return Error();
  });
  EXPECT_FALSE(err) << q << ": " << err.message();
  return n;
}

// Every row of the query as one text, sorted.
std::vector<std::string> rows(graph::Store& store, std::string_view q) {
  std::vector<std::string> out;
  Error err = store.DB().Query(base::Context::Background(), q, {}, [&](const sql::Row& row) {
    std::string line;
    // The mark after each column keeps the borders between values visible: "a" and "bc" give
    // "a|bc|", while "ab" and "c" give "ab|c|". Without it both rows would read "abc".
    for (int i = 0; i < row.ColumnCount(); ++i) {
      line += row.Text(i);
      line += '|';
    }
    out.push_back(std::move(line));
    return Error();
  });
  EXPECT_FALSE(err) << q << ": " << err.message();
  // The queries name no order, and two databases may answer in different ones, so sorting is what
  // makes the lists comparable position by position.
  std::sort(out.begin(), out.end());
  return out;
}

// Both catalogues answer each query with the same rows, none empty.
template <size_t N>
void expectSameRows(graph::Store& a, graph::Store& b, const char* const (&queries)[N]) {
  for (const char* q : queries) {
    SCOPED_TRACE(q);
    const std::vector<std::string> ra = rows(a, q);
    const std::vector<std::string> rb = rows(b, q);
    // The sizes must agree before the loop below, which indexes both lists by the length of the
    // first.
    ASSERT_EQ(ra.size(), rb.size());
    // Two empty answers would agree as well, so a query that matches nothing must not pass as
    // proof of equality.
    ASSERT_FALSE(ra.empty());
    for (size_t i = 0; i < ra.size(); ++i) ASSERT_EQ(ra[i], rb[i]) << "row " << i;
  }
}

// Generates one tiny catalogue for the whole suite and shares its path among the tests, since
// generating is the slow step. The tests open that file and only query it; a test that changed it
// would change what the others see.
class BenchCatalogTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The new identifier in the name gives each run an empty cache folder, so the catalogue is
    // really generated and not found from an earlier run. The check on report.generated below
    // relies on that.
    dir_ = new fs::path(fs::temp_directory_path() / ("orvane-bench-catalog-test-" + base::NewID()));
    fs::create_directories(*dir_);
    CatalogGenReport report;
    auto p = EnsureBenchCatalog(options("a"), &report);
    ASSERT_TRUE(p) << p.error().message();
    ASSERT_TRUE(report.generated);
    // Set last, after the assertions, so a null path_ means that the setup did not get through.
    path_ = new std::string(*p);
  }
  // A failed assertion in the suite's setup returns from it early. This stops each test before its
  // body would dereference the null pointer.
  void SetUp() override { ASSERT_NE(path_, nullptr) << "the tiny catalogue was not generated"; }
  static void TearDownTestSuite() {
    std::error_code ec;
    // The error code form does not throw, so a folder that cannot be removed does not break the
    // end of the run. Deleting path_ below is allowed even when it stayed null.
    fs::remove_all(*dir_, ec);
    delete dir_;
    delete path_;
  }
  // Options at the tiny scale with a cache folder of their own below the suite's folder. The same
  // sub finds the catalogue already made there, another one forces a new generation. It reads
  // dir_, so it can be called only after the setup has created it.
  static CatalogGenOptions options(const std::string& sub, uint64_t seed = 28) {
    return CatalogGenOptions{.scale = kScale, .seed = seed, .cacheDir = (*dir_ / sub).string()};
  }

  static fs::path* dir_;
  static std::string* path_;
};
fs::path* BenchCatalogTest::dir_ = nullptr;
std::string* BenchCatalogTest::path_ = nullptr;

// Compares the plan with the rows in the store: first the counts per kind, then the three skewed
// entities (the big label, genre and artist), then the albums present as two encodes.
TEST_F(BenchCatalogTest, HoldsThePlannedShapeAndSkews) {
  const CatalogShape shape = BenchCatalogShape(options("a"));
  auto store = open(*path_);
  ASSERT_TRUE(store);

  const struct {
    const char* type;
    int64_t want;
  } kinds[] = {
      {"music.track", shape.tracks}, {"music.album", shape.albums}, {"music.artist", shape.artists},
      {"music.genre", shape.genres}, {"music.label", shape.labels}, {"movies.movie", shape.films},
      {"tv.show", shape.shows},      {"tv.season", shape.seasons},  {"tv.episode", shape.episodes}};
  for (const auto& k : kinds) {
    SCOPED_TRACE(k.type);
    EXPECT_EQ(count(*store, "SELECT COUNT(*) FROM entities WHERE type=?", {k.type}), k.want);
  }
  // One file for each track, film and episode. The track count already includes both encodes of
  // doubled albums, so they need no term of their own.
  EXPECT_EQ(count(*store, "SELECT COUNT(*) FROM files"),
            shape.tracks + shape.films + shape.episodes);
  EXPECT_EQ(count(*store, "SELECT COUNT(*) FROM play_events"), shape.playEvents);
  // Counting the profiles that occur in the events shows that none of them, the default one
  // included, was left without a play.
  EXPECT_EQ(count(*store, "SELECT COUNT(DISTINCT profile_id) FROM play_events"), shape.profiles);
  // Only a lower bound: there have to be more artwork rows than one for each album and film
  // together.
  EXPECT_GT(count(*store, "SELECT COUNT(*) FROM artwork"), shape.albums + shape.films);
  // Every file has its probed streams.
  EXPECT_EQ(count(*store,
                  "SELECT COUNT(*) FROM files f WHERE NOT EXISTS (SELECT 1 FROM "
                  "file_streams s WHERE s.file_id=f.id)"),
            0);

  // Drawn again from the same options, so the identifiers point at entities of the stored
  // catalogue.
  const CatalogLandmarks marks = BenchCatalogLandmarks(options("a"));
  EXPECT_EQ(count(*store,
                  "SELECT COUNT(*) FROM relationships r JOIN entities e ON e.id=r.from_entity_id "
                  "WHERE r.to_entity_id=? AND r.rel_type='music.released_by' AND "
                  "e.type='music.album'",
                  {marks.bigLabelId}),
            shape.bigLabelAlbums);
  // The join keeps the edges that start at an album, because the planned number counts albums and
  // not other entities that may carry the genre.
  EXPECT_EQ(count(*store,
                  "SELECT COUNT(*) FROM relationships r JOIN entities e ON e.id=r.from_entity_id "
                  "WHERE r.to_entity_id=? AND r.rel_type='music.genre' AND e.type='music.album'",
                  {marks.bigGenreId}),
            shape.bigGenreAlbums);
  EXPECT_EQ(count(*store,
                  "SELECT COUNT(*) FROM relationships WHERE to_entity_id=? AND "
                  "rel_type='music.by' AND role='track_artist'",
                  {marks.bigArtistId}),
            shape.bigArtistTracks);

  // A doubled album has a FLAC and an MP3 file at each of its positions,
  // each with its own track entity; no other album has two files at one.
  ASSERT_EQ(static_cast<int64_t>(marks.doubledAlbumIds.size()), shape.doubledAlbums);
  // Sums the positions of the doubled albums, to be compared below with the positions in the whole
  // store that hold more than one track.
  int64_t sharedPositions = 0;
  for (const std::string& album : marks.doubledAlbumIds) {
    SCOPED_TRACE(album);
    // The two encodes of a position share the role of their edge, so distinct roles count
    // positions and not tracks. A doubled album of 10 positions has 20 track edges but 10 roles,
    // and must then show 10 FLAC and 10 MP3 files.
    const int64_t positions =
        count(*store,
              "SELECT COUNT(DISTINCT role) FROM relationships WHERE from_entity_id=? AND "
              "rel_type='music.has_track'",
              {album});
    EXPECT_GT(positions, 0);
    sharedPositions += positions;
    for (const char* ext : {"flac", "mp3"}) {
      EXPECT_EQ(count(*store,
                      "SELECT COUNT(*) FROM music_file_album_sources s JOIN files f ON "
                      "f.id=s.file_id WHERE s.album_entity_id=? AND f.extension=?",
                      {album, ext}),
                positions)
          << ext;
    }
  }
  // The positions, over all albums, that have more than one track edge. If their number equals
  // sharedPositions and they belong to exactly doubledAlbums albums, no other album has a shared
  // position.
  const std::string shared =
      "FROM (SELECT from_entity_id FROM relationships WHERE rel_type='music.has_track' "
      "GROUP BY from_entity_id, role HAVING COUNT(*) > 1)";
  EXPECT_EQ(count(*store, "SELECT COUNT(*) " + shared), sharedPositions);
  EXPECT_EQ(count(*store, "SELECT COUNT(DISTINCT from_entity_id) " + shared), shape.doubledAlbums);
}

// Checks the browse index twice: by its own status and by reading the whole snapshot that is built
// from it.
TEST_F(BenchCatalogTest, EndsWithAReadyCompleteBrowseIndex) {
  auto store = open(*path_);
  ASSERT_TRUE(store);
  auto status = store->browse().HydrateIndexStatus(base::Context::Background());
  ASSERT_TRUE(status) << status.error().message();
  EXPECT_TRUE(status->ready);

  int64_t bytes = 0;
  // The snapshot arrives in pieces through the callback, and the empty Error tells it to go on.
  // Only the lengths are added up, the content is not parsed.
  auto snapshot = store->browse().Hydrate(base::Context::Background(), [&](std::string_view c) {
    bytes += static_cast<int64_t>(c.size());
    return Error();
  });
  ASSERT_TRUE(snapshot) << snapshot.error().message();
  EXPECT_TRUE(snapshot->ready);
  const CatalogShape shape = BenchCatalogShape(options("a"));
  // Every track, album, artist, film and series is in the snapshot.
  EXPECT_EQ(snapshot->count,
            shape.tracks + shape.albums + shape.artists + shape.films + shape.shows);
  // More than 50 bytes on average for each entity, so a snapshot with the right count but next to
  // no content fails.
  EXPECT_GT(bytes, snapshot->count * 50);
  // Durations came through from the probed streams.
  EXPECT_EQ(count(*store,
                  "SELECT COUNT(*) FROM hydrate_index WHERE type='music.track' AND "
                  "COALESCE(duration_sec,0) <= 0"),
            0);
}

// Asks for the catalogue in folder "a" a second time, which must reuse it, and then generates it
// anew in folder "b" to compare the two row by row. Comparing with "a" again would only compare a
// file with itself.
TEST_F(BenchCatalogTest, SameOptionsGiveTheSameCatalogueAndTheCacheIsReused) {
  CatalogGenReport report;
  auto again = EnsureBenchCatalog(options("a"), &report);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(*again, *path_);
  EXPECT_FALSE(report.generated);

  auto other = EnsureBenchCatalog(options("b"), &report);
  ASSERT_TRUE(other) << other.error().message();
  // The same report is passed to both calls, so this also shows that a call sets the flag anew
  // instead of leaving the false of the call before.
  EXPECT_TRUE(report.generated);
  EXPECT_NE(*other, *path_);
  auto a = open(*path_);
  auto b = open(*other);
  ASSERT_TRUE(a && b);
  // What the store draws itself (file, edge and artwork ids, times) is
  // left out; track names carry their file's id.
  const char* const kQueries[] = {
      "SELECT id, type, CASE WHEN type='music.track' THEN '' ELSE canonical_name END, "
      "sort_name, attrs FROM entities WHERE type NOT IN ('movies.decade','tv.year')",
      "SELECT from_entity_id, to_entity_id, rel_type, role FROM relationships r WHERE NOT EXISTS "
      "(SELECT 1 FROM entities e WHERE e.id IN (r.from_entity_id, r.to_entity_id) AND "
      "e.type IN ('movies.decade','tv.year'))",
      "SELECT f.path, f.size, f.extension, fe.entity_id, fe.role FROM files f JOIN file_entities "
      "fe ON fe.file_id=f.id",
      "SELECT f.path, s.stream_index, s.codec, s.duration_ms, s.bitrate FROM file_streams s JOIN "
      "files f ON f.id=s.file_id",
      "SELECT entity_id, kind, uri FROM artwork",
      "SELECT pe.id, pe.entity_id, p.name, pe.event_type, pe.created_at FROM play_events pe JOIN "
      "profiles p ON p.id=pe.profile_id"};
  expectSameRows(*a, *b, kQueries);

  // Another seed is another catalogue.
  EXPECT_NE(BenchCatalogPath(options("a", 29)), *path_);
  // The seed reaches the entity identifiers as well as the path, so entities of two seeds are not
  // mistaken for one another.
  EXPECT_NE(BenchEntityID(options("a", 29), "music.album", 0),
            BenchEntityID(options("a"), "music.album", 0));
}

// A lower-case UUID of the 8-4-4-4-12 form.
bool isLowerUuid(std::string_view id) {
  // 32 digits and 4 dashes make 36 characters. Checking the length first also turns away the empty
  // text of a missing identifier.
  if (id.size() != 36) return false;
  for (size_t i = 0; i < id.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    const char c = id[i];
    // At the four dash positions only a dash passes, elsewhere only 0-9 and a-f. An upper-case
    // digit or a dash in the wrong place therefore fails.
    if (dash ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Loads the tracks the way the music reconciliation reads them, inside a transaction of its own.
// It is rolled back because nothing was written, and the callers use the rows after it has ended.
base::Result<graph::MusicReconcileRows> loadRows(graph::Store& store) {
  auto tx = store.readDB().Begin(base::Context::Background());
  if (!tx) return tx.error();
  auto rows = graph::loadMusicReconcileTracksTx(base::Context::Background(), *tx);
  (void)tx->Rollback();
  return rows;
}

// Checks the tags twice: in SQL against the attributes of the track and album entities, and
// through the reconciliation's loader, which must give identifiers for the planned albums and none
// for the others.
TEST_F(BenchCatalogTest, EveryMusicFileCarriesTheTagsOfItsTrackAndHalfTheAlbumsTheirIds) {
  const CatalogShape shape = BenchCatalogShape(options("a"));
  auto store = open(*path_);
  ASSERT_TRUE(store);
  // Every file's normalised tags agree with its track and album entities.
  const std::string tag =
      "(SELECT m.value_text FROM media_tags m WHERE m.source_file_id=f.id AND "
      "m.container='tag.normalized' AND m.key=";
  // Like the text lookup above, this ends open after "m.key=", so each use has to add the quoted
  // key and the closing bracket.
  const std::string num =
      "(SELECT m.value_num FROM media_tags m WHERE m.source_file_id=f.id AND "
      "m.container='tag.normalized' AND m.key=";
  // Each condition that fails drops its track from the count, so one wrong tag makes it fall short
  // of shape.tracks. IS is used instead of = because it takes two nulls as equal: a value absent
  // on both sides agrees, one absent on a single side does not.
  EXPECT_EQ(
      count(*store,
            "SELECT COUNT(*) FROM files f JOIN file_entities fe ON fe.file_id=f.id JOIN "
            "entities t ON t.id=fe.entity_id JOIN entities a ON "
            "a.id=json_extract(t.attrs,'$.albumId') WHERE t.type='music.track' AND " +
                tag + "'title') IS json_extract(t.attrs,'$.title') AND " + tag +
                "'album') IS json_extract(a.attrs,'$.title') AND " + tag +
                "'artist') IS json_extract(t.attrs,'$.artist') AND " + tag +
                "'album_artist') IS json_extract(a.attrs,'$.artist') AND " + num +
                "'track') IS json_extract(t.attrs,'$.trackNo') AND " + num +
                "'disc') IS json_extract(t.attrs,'$.disc') AND " + tag +
                "'genre') IS NOT NULL AND " + num + "'year') IS json_extract(a.attrs,'$.year')"),
      shape.tracks);

  // The loader of the music reconciliation reads them back, with the
  // identities of exactly the MusicBrainz-tagged albums.
  auto rows = loadRows(*store);
  ASSERT_TRUE(rows) << rows.error().message();
  ASSERT_EQ(static_cast<int64_t>(rows->rows.size()), shape.tracks);
  // Album identifiers, gathered from the track rows: those with a release, those with main
  // artists, and all of them. As sets they count an album once however many tracks it has.
  std::set<std::string> tagged, credited, all;
  std::map<std::string, std::set<std::string>> recordingsOfAlbum;
  for (const graph::MusicReconcileTrack& row : rows->rows) {
    // Names the file in each failure below, as the loop runs over all tracks.
    SCOPED_TRACE(std::string(row.path));
    all.insert(std::string(row.albumId));
    EXPECT_FALSE(row.albumArtist.empty());
    EXPECT_GT(row.trackNo, 0);
    EXPECT_EQ(row.disc, 1);
    if (row.mainArtists) {
      credited.insert(std::string(row.albumId));
      // Fatal, unlike its neighbours, because the next lines read the first element.
      ASSERT_EQ(row.mainArtists->size(), 1u);
      EXPECT_EQ(row.mainArtists->front().name, std::string(row.albumArtist));
      EXPECT_TRUE(isLowerUuid(row.mainArtists->front().mbid));
    }
    // A track without a release must have no other trace of an identity: no recording and no
    // strength from claims. The checks that follow are for tagged albums.
    if (row.releaseId.empty()) {
      EXPECT_TRUE(row.recordingId.empty());
      EXPECT_EQ(row.strength, 0);
      continue;
    }
    tagged.insert(std::string(row.albumId));
    EXPECT_TRUE(isLowerUuid(row.releaseId));
    EXPECT_TRUE(isLowerUuid(row.releaseGroupId));
    EXPECT_TRUE(isLowerUuid(row.recordingId));
    EXPECT_TRUE(isLowerUuid(row.releaseTrackId));
    // Both are well-formed, so the checks above would not notice one identifier stored in both
    // places.
    EXPECT_NE(row.recordingId, row.releaseTrackId);
    // The recording and release-track claims of the track.
    EXPECT_EQ(row.strength, 2);
    // Both encodes of a doubled album are one recording per position.
    recordingsOfAlbum[std::string(row.albumId)].insert(std::string(row.recordingId));
  }
  EXPECT_EQ(static_cast<int64_t>(all.size()), shape.albums);
  EXPECT_EQ(static_cast<int64_t>(tagged.size()), shape.musicBrainzAlbums);
  // The two sets are filled from different fields of the rows, so their equality shows that the
  // albums with main artists are the very ones with release identifiers, not merely as many.
  EXPECT_EQ(credited, tagged);
  // A doubled album of 10 positions gives 20 rows but must give 10 recordings. More would mean
  // that its encodes got different ones, fewer that two positions share one.
  for (const auto& [album, recordings] : recordingsOfAlbum) {
    EXPECT_EQ(static_cast<int64_t>(recordings.size()),
              count(*store,
                    "SELECT COUNT(DISTINCT role) FROM relationships WHERE from_entity_id=? AND "
                    "rel_type='music.has_track'",
                    {album}))
        << album;
  }
  // No two albums share a release, no two artists an identifier.
  EXPECT_EQ(count(*store,
                  "SELECT COUNT(DISTINCT external_id) FROM identity_claims WHERE "
                  "provider='musicbrainz.release'"),
            shape.musicBrainzAlbums);
  EXPECT_EQ(count(*store,
                  "SELECT COUNT(*) FROM (SELECT external_id FROM identity_claims WHERE "
                  "provider='musicbrainz.artist' GROUP BY external_id HAVING "
                  "COUNT(DISTINCT entity_id) > 1)"),
            0);
}

// Makes the faulted catalogue and looks for every fault with a query of its own, in the clean
// catalogue as well as in the spoilt one. The options keep folder "a", so the clean catalogue
// needed as the source is already there.
TEST_F(BenchCatalogTest, TheMusicFaultsVariantSpoilsWhatItsCountsSay) {
  CatalogGenOptions opts = options("a");
  opts.musicFaults = true;
  CatalogGenReport report;
  auto faulted = EnsureBenchCatalog(opts, &report);
  ASSERT_TRUE(faulted) << faulted.error().message();
  EXPECT_TRUE(report.generated);
  EXPECT_NE(*faulted, *path_);
  const MusicFaultCounts& want = report.faults;
  // The counts reported by the generation and those from drawing the plan again must agree, since
  // callers may ask for either.
  EXPECT_EQ(want, BenchMusicFaultCounts(opts));

  // Builds the list 'id0','id1',... of the planned genres for the NOT IN of the junk genre query;
  // the comma goes before every entry but the first. What is left outside the list was added by
  // the faults.
  std::string plannedGenres;
  for (int64_t i = 0; i < BenchCatalogShape(opts).genres; ++i) {
    plannedGenres += (i ? ",'" : "'") + BenchEntityID(opts, "music.genre", i) + "'";
  }
  // Albums of equal title and artist that files are grouped into.
  const std::string sameAlbums =
      "FROM music_file_album_sources sa JOIN entities a ON a.id=sa.album_entity_id JOIN "
      "music_file_album_sources sb JOIN entities b ON b.id=sb.album_entity_id JOIN files fa ON "
      "fa.id=sa.file_id JOIN files fb ON fb.id=sb.file_id WHERE a.id<b.id AND "
      "json_extract(a.attrs,'$.title')=json_extract(b.attrs,'$.title') AND "
      "json_extract(a.attrs,'$.artist')=json_extract(b.attrs,'$.artist')";
  // Gives the folder of a path, with {0} standing for the table's alias. The replace yields the
  // path's characters without slashes, and rtrim strips those from the end until it meets a slash.
  // For "/m/x/01.mp3" the set is "mx01.mp3", which strips "01.mp3" and leaves "/m/x/".
  const std::string folder = "rtrim({0}.path, replace({0}.path, '/', ''))";
  // A split album keeps both halves in one folder, while the MP3 copy lies in a folder of its own.
  // The first query asks for equal folders and the second does not, so 3 splits and 2 duplicates
  // must give 3 and 5.
  const struct {
    const char* fault;
    // The queries find a fault by its effect in the stored rows and do not use the generator's
    // plan. A polluted title, for example, is recognised by its own track number: for track 7
    // printf gives "07 ", and the title must be that followed by its text from the fourth
    // character on.
    std::string query;
    // The number from the plan. Faults that are written in two places, such as a bad recording
    // identifier in claim and tag, have two cases with the same number.
    int64_t want;
  } cases[] = {
      {"split albums",
       "SELECT COUNT(*) FROM (SELECT DISTINCT a.id, b.id " + sameAlbums + " AND " +
           fmt::format(fmt::runtime(folder), "fa") + "=" + fmt::format(fmt::runtime(folder), "fb") +
           ")",
       want.splitAlbums},
      {"split and duplicate albums",
       "SELECT COUNT(*) FROM (SELECT DISTINCT a.id, b.id " + sameAlbums + ")",
       want.splitAlbums + want.duplicateAlbums},
      {"polluted track titles",
       "SELECT COUNT(*) FROM entities WHERE type='music.track' AND "
       "json_extract(attrs,'$.title') = printf('%02d ', json_extract(attrs,'$.trackNo')) || "
       "substr(json_extract(attrs,'$.title'), 4) AND json_extract(attrs,'$.title') GLOB "
       "'[0-9][0-9] *'",
       want.pollutedTitles},
      {"polluted title tags",
       "SELECT COUNT(*) FROM media_tags t JOIN media_tags n ON n.source_file_id=t.source_file_id "
       "AND n.container='tag.normalized' AND n.key='track' WHERE t.container='tag.normalized' AND "
       "t.key='title' AND t.value_text GLOB printf('%02d *', CAST(n.value_num AS INTEGER))",
       want.pollutedTitles},
      {"folder credits",
       "SELECT COUNT(DISTINCT r.from_entity_id) FROM relationships r JOIN entities x ON "
       "x.id=r.to_entity_id JOIN entities e ON e.id=r.from_entity_id WHERE "
       "x.canonical_name='soulseek' AND r.rel_type='music.by' AND e.type='music.album'",
       want.folderCredits},
      {"composite artists",
       "SELECT COUNT(DISTINCT x.id) FROM entities x JOIN relationships r ON r.to_entity_id=x.id "
       "AND r.rel_type='music.by' JOIN file_entities fe ON fe.entity_id=r.from_entity_id JOIN "
       "media_tags m ON m.source_file_id=fe.file_id AND m.container='tag.normalized' AND "
       "m.key='artist' AND m.value_text=x.canonical_name WHERE x.type='music.artist' AND "
       "x.canonical_name LIKE '% feat. %'",
       want.compositeArtists},
      {"unknown album buckets",
       "SELECT COUNT(DISTINCT a.id) FROM entities a JOIN music_file_album_sources s ON "
       "s.album_entity_id=a.id WHERE a.type='music.album' AND "
       "json_extract(a.attrs,'$.title')='Unknown Album' AND NOT EXISTS (SELECT 1 FROM media_tags "
       "m WHERE m.source_file_id=s.file_id AND m.container='tag.normalized' AND m.key='album')",
       want.unknownAlbumBuckets},
      {"junk genres",
       "SELECT COUNT(DISTINCT g.id) FROM entities g JOIN media_tags m ON "
       "m.container='tag.normalized' "
       "AND m.key='genre' AND m.value_text=g.canonical_name WHERE g.type='music.genre' AND g.id "
       "NOT IN (" +
           plannedGenres + ")",
       want.junkGenres},
      {"bad recording claims",
       "SELECT COUNT(DISTINCT entity_id) FROM identity_claims WHERE "
       "provider='musicbrainz.recording' AND length(external_id)<>36",
       want.badMbids},
      {"bad recording tags",
       "SELECT COUNT(*) FROM media_tags WHERE container='tag.musicbrainz' AND "
       "key='musicbrainz_recordingid' AND length(value_text)<>36",
       want.badMbids},
      {"over-merged tracks",
       "SELECT COUNT(*) FROM (SELECT fe.entity_id FROM file_entities fe JOIN entities t ON "
       "t.id=fe.entity_id WHERE t.type='music.track' GROUP BY fe.entity_id HAVING "
       "COUNT(DISTINCT fe.file_id)>1)",
       want.overMergedTracks},
      {"files on the wrong album",
       "SELECT COUNT(*) FROM music_file_album_sources s JOIN entities a ON a.id=s.album_entity_id "
       "JOIN media_tags m ON m.source_file_id=s.file_id AND m.container='tag.normalized' AND "
       "m.key='album' WHERE m.value_text IS NOT json_extract(a.attrs,'$.title')",
       want.wrongAlbumFiles},
  };
  // Opened after the faulted catalogue was made, so the zeros expected below also show that making
  // it left the clean file unspoilt.
  auto clean = open(*path_);
  auto spoilt = open(*faulted);
  ASSERT_TRUE(clean && spoilt);
  // The three checks belong together. The plan must hold the fault at all, even at this scale; the
  // query must find nothing in the clean catalogue, or it would count ordinary music; and only
  // then does the number in the spoilt one mean something.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault);
    EXPECT_GT(c.want, 0);
    EXPECT_EQ(count(*clean, c.query), 0);
    EXPECT_EQ(count(*spoilt, c.query), c.want);
  }
  // A few per cent each: no fault takes over the catalogue.
  const CatalogShape shape = BenchCatalogShape(opts);
  // The faults counted in albums, tracks or files are added up against the albums, with
  // whole-number division: of 40 albums, at most 13 such faults.
  EXPECT_LE(want.splitAlbums + want.duplicateAlbums + want.folderCredits +
                want.unknownAlbumBuckets + want.overMergedTracks + want.wrongAlbumFiles,
            shape.albums / 3);
  EXPECT_LT(want.pollutedTitles + want.badMbids, shape.tracks / 5);

  // Every file is still read, and the browse index stayed complete.
  auto rows = loadRows(*spoilt);
  ASSERT_TRUE(rows) << rows.error().message();
  // Faults move files to other albums and tracks but must not lose any, so the loader still
  // answers as many rows as there were planned tracks.
  EXPECT_EQ(static_cast<int64_t>(rows->rows.size()), shape.tracks);
  auto status = spoilt->browse().HydrateIndexStatus(base::Context::Background());
  ASSERT_TRUE(status) << status.error().message();
  EXPECT_TRUE(status->ready);

  // The second call takes the cached variant. Its counts must come back all the same, or a program
  // that finds the file ready would print zeros for the faults.
  CatalogGenReport again;
  auto reused = EnsureBenchCatalog(opts, &again);
  ASSERT_TRUE(reused) << reused.error().message();
  EXPECT_FALSE(again.generated);
  EXPECT_EQ(again.faults, want);
}

}  // namespace
}  // namespace orvane::bench
