// The main-artist backfill's listings and setters on small catalogues: which
// albums each listing names with which agreed identifiers, the candidates'
// tracklists, each setter's skip rules and counts, the release-group
// decisions, and that a second run of a setter changes nothing.
#include "graph/music/main_artist_catalog.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/json.h"
#include "graph/music/music_store_test_fixture.h"
#include "graph/music/testing/music_catalog_builder.h"
#include "graph/music/testing/music_catalog_dump.h"
#include "graph/scan/group_commit.h"

namespace orvane::graph {

// These operators give gtest readable text when a comparison of listing rows fails; otherwise it
// would print the raw bytes of each struct. They stand in the named namespace, outside the
// anonymous one below, so that argument-dependent lookup can reach them from inside gtest's
// templates.
std::ostream& operator<<(std::ostream& os, const MusicAlbumReleaseGroupClaim& c) {
  return os << "{" << c.albumId << " rg=" << c.releaseGroupMbid << " rel=" << c.releaseMbid << "}";
}
std::ostream& operator<<(std::ostream& os, const MusicAlbumArtistCredit& c) {
  return os << "{" << c.albumId << " credit=" << c.artistCredit << "}";
}
std::ostream& operator<<(std::ostream& os, const MusicAlbumMainArtistCandidate& c) {
  os << "{" << c.albumId << " title=" << c.title << " credit=" << c.artistCredit
     << " year=" << c.year << " missing=" << c.missingMainArtist << " tracks=[";
  // A track prints as disc.position:title, so disc 1, position 2, title Alpha becomes
  // "1.2:Alpha;". Order mistakes show up directly in a failure message.
  for (const auto& t : c.tracks) os << t.disc << "." << t.pos << ":" << t.title << ";";
  return os << "]}";
}

namespace {

namespace sql = base::sqlite;
using musicmeta::MusicMainArtist;

namespace mac_test {

// An album with one track on one file (live unless scanStatus says
// otherwise), with the file's embedded release-group and release claims.
struct TestAlbum {
  // The other ids and names are derived from this one, so it must be unique within a catalogue.
  std::string id;
  std::string artist{};
  std::vector<MusicMainArtist> mainArtists{};
  base::JsonObject attrs{};
  std::vector<std::string> tagGroups{};
  std::vector<std::string> tagReleases{};
  // A status other than "scanned", here "missing" or "error", leaves the album without a live file
  // and therefore without an active track.
  std::string scanStatus{"scanned"};
};

// Turns one TestAlbum into four builder entries: album, track, file and the edge joining album to
// track. Id "a1" gives title "Title a1", track "t-a1" and file "f-a1" under /music/a1. Tests rely
// on this naming when they hand a setter a track id such as "t-a-none" to check that tracks are
// left alone.
void addAlbum(MusicCatalogBuilder& b, const TestAlbum& a) {
  b.addAlbum({.id = a.id,
              .title = "Title " + a.id,
              .artist = a.artist,
              .mainArtists = a.mainArtists,
              .attrs = a.attrs});
  const std::string track = "t-" + a.id;
  b.addTrack({.id = track, .title = "Song " + a.id, .albumId = a.id, .disc = 1, .trackNo = 1});
  // The tag values go in as claims of the file, not of the album, so code that wants them has to
  // go from the album through its track to the file.
  b.addFile({.id = "f-" + a.id,
             .path = "/music/" + a.id + "/01.flac",
             .trackId = track,
             .scanStatus = a.scanStatus,
             .claims = {.releases = a.tagReleases, .releaseGroups = a.tagGroups}});
  b.addHasTrack({.albumId = a.id, .trackId = track, .role = "1 001 "});
}

// Expects a literal that parses as a JSON object, since the parse result is dereferenced without a
// check. It is needed for shapes the typed mainArtists field cannot express, such as an object or
// a number in place of a list or a name.
base::JsonObject obj(std::string_view json) { return base::ParseJson(json)->as_object(); }

}  // namespace mac_test

// A test fills a catalogue with build(), adds rows through write(), externalId() and claim(),
// calls the code under test with ctx_ and either *store_ or batched(), and then reads the outcome
// through text(), attrs(), dump(), revision() or takes().
class MusicMainArtistCatalogTest : public MusicStoreTest {
 protected:
  // ASSERT macros return from the function they stand in, which is why this helper returns void. A
  // failed build ends the helper and marks the test as failed, but the calling test body
  // continues.
  void build(const MusicCatalogBuilder& b) {
    base::Error err = b.build(ctx_, *store_);
    ASSERT_FALSE(err) << err.message();
  }

  // A write outside the code under test, in the store's exclusive write
  // transaction.
  void write(std::string_view query, const sql::Args& args = {}) {
    base::Error err = store_->RunExclusiveWriteTx(ctx_, [&](sql::Tx& tx) {
      auto res = tx.Exec(ctx_, query, args);
      // Handing the statement's error back to the transaction call makes it come out in err below,
      // where it is reported together with the query text.
      return res ? base::Error() : res.error();
    });
    ASSERT_FALSE(err) << err.message() << "\n" << query;
  }

  // The row id is made from entity and provider, so use it once per pair: a second value for the
  // same pair would ask for the same id again.
  void externalId(const std::string& entity, const std::string& provider,
                  const std::string& value) {
    write("INSERT INTO external_ids(id,entity_id,provider,external_id) VALUES(?1,?2,?3,?4)",
          {"x-" + entity + "-" + provider, entity, provider, value});
  }

  // Inserts a claim with confidence 0.5 and equal creation and update times. A claim newly made by
  // the setter is expected to have confidence 1.0, so the two can be told apart. Without a
  // canonical id the column is stored as NULL.
  void claim(const std::string& id, const std::string& entity, const std::string& provider,
             const std::string& value, const std::string& source, const std::string& status,
             const std::optional<std::string>& canonical = std::nullopt,
             const std::string& created = "2020-01-01T00:00:00.000000000Z") {
    write(
        "INSERT INTO identity_claims(id,provider,external_id,entity_id,canonical_entity_id,source,"
        "confidence,status,created_at,updated_at) VALUES(?1,?2,?3,?4,?5,?6,0.5,?7,?8,?8)",
        {id, provider, value, entity, canonical, source, status, created});
  }

  // One text of the first row; "NULL" for NULL, "" without a row.
  std::string text(std::string_view query, const sql::Args& args = {}) {
    std::string out;
    base::Error err = store_->DB().QueryRow(ctx_, query, args, [&](const sql::Row& r) {
      // A NULL column and a missing row must stay distinguishable, as tests use "NULL" to mean
      // that the entity exists but the JSON member does not. A stored text that reads "NULL" would
      // look the same as a real one.
      out = r.IsNull(0) ? "NULL" : r.Text(0);
      return base::Error();
    });
    if (base::Is(err, sql::kErrNoRows)) return "";
    // Other errors are recorded without stopping the test, and the text gathered so far is
    // returned.
    EXPECT_FALSE(err) << err.message();
    return out;
  }

  // Returns the stored JSON text as it is, so comparisons also cover member order and escaping,
  // not just the values.
  std::string attrs(const std::string& id) {
    return text("SELECT attrs FROM entities WHERE id=?1", {id});
  }

  // Needs the singleton row to exist: for a missing row text() returns "" and std::stoll would
  // throw.
  int64_t revision() {
    return std::stoll(text("SELECT revision FROM music_graph_revision WHERE singleton=1"));
  }

  std::string dump() { return musicCatalogDump(store_->DB()); }

  // Count of writer lock acquisitions. Tests compare a reading before a call with one after it, so
  // any fixture writes have to come before the first reading.
  int64_t takes() { return store_->writerLockStats().takes; }

  void SetUp() override {
    MusicStoreTest::SetUp();
    // The base SetUp has to run first because the batcher is built on store_. The check covers a
    // base SetUp that ended without creating a store.
    if (store_) batcher_ = std::make_unique<MetadataWriteBatcher>(store_.get(), ctx_);
  }
  void TearDown() override {
    // The batcher was given a plain pointer to the store, so it is destroyed before the base class
    // tears its own state down. Left to the member's destructor, it would outlive TearDown.
    batcher_.reset();
    MusicStoreTest::TearDown();
  }

  // The setters' environment: the store and a real write batcher.
  MusicRepairEnv batched() { return MusicRepairEnv{.store = *store_, .writes = batcher_.get()}; }

  std::unique_ptr<MetadataWriteBatcher> batcher_;
};

// Which albums the three identity-side listings name, and with which
// agreed identifiers: the cases share one catalogue, so the listings'
// order is checked too.
TEST_F(MusicMainArtistCatalogTest, ListingsNameTheAlbumsLackingEachValueWithAgreedIdentities) {
  using mac_test::obj;
  // One album with its identity sources and what the three listings should say about it. Fields
  // left out of a case mean no agreed identifier and no listing, so m-done and m-none expect to
  // appear nowhere.
  struct Case {
    mac_test::TestAlbum album;
    // External identifiers, then extra claims (provider, value, status).
    std::vector<std::pair<std::string, std::string>> externals{};
    // In m-blank the superseded rg-other and the blank claim drop out, leaving rg-c from the
    // external row as the group. The blank external release drops out too, so the accepted claim's
    // rel-live is the release.
    std::vector<std::tuple<std::string, std::string, std::string>> claims{};
    // The agreed identifiers both identity listings report (when listed).
    std::string group{};
    std::string release{};
    // Needs a live file as well as an agreed identifier: m-gone and m-error have an identifier and
    // no main artist, yet they are expected only among the missing dates.
    bool missingArtists = false;  // listed as missing main artists
    // What counts as a date is any value that is not blank: the number 2001 in m-blank-name is
    // one, while the Unicode blanks in M-object are not.
    bool missingDate = false;     // listed as missing a release date
    // This listing also needs a live file: m-gone and m-error carry the credit Delta and no main
    // artist, and are not expected in it.
    std::string credit{};         // listed as missing a credit with it
  } cases[] = {
      // Claim and external row agree apart from case and blanks.
      {.album = {.id = "m-agree", .tagGroups = {"abc-1"}},
       .externals = {{"musicbrainz.release_group", " ABC-1\t"}},
       .group = "abc-1",
       .missingArtists = true,
       .missingDate = true},
      // The two sources disagree on the group; the release alone is agreed.
      {.album = {.id = "m-conflict", .tagGroups = {"rg-a"}, .tagReleases = {"REL-1"}},
       .externals = {{"musicbrainz.release_group", "rg-b"}},
       .release = "rel-1",
       .missingArtists = true,
       .missingDate = true},
      // Disagreeing groups and no release: not listed at all.
      {.album = {.id = "m-none", .tagGroups = {"rg-a"}},
       .externals = {{"musicbrainz.release_group", "rg-b"}}},
      // Blank reports and superseded claims do not count.
      {.album = {.id = "m-blank"},
       .externals = {{"musicbrainz.release_group", "rg-c"}, {"musicbrainz.release", " \u3000 "}},
       .claims = {{"musicbrainz.release_group", "rg-other", "superseded"},
                  {"musicbrainz.release_group", " ", "active"},
                  {"musicbrainz.release", "rel-live", "accepted"}},
       .group = "rg-c",
       .release = "rel-live",
       .missingArtists = true,
       .missingDate = true},
      // A named main artist and a date: listed nowhere, whatever it carries.
      {.album = {.id = "m-done",
                 .artist = "Alpha",
                 .mainArtists = {{.name = "Alpha"}},
                 .attrs = {{"releaseDate", "1999"}},
                 .tagGroups = {"rg-d"}}},
      // Only blank names, a main-artist object rather than a list, a name
      // that is no text: all missing; a credit is listed trimmed.
      {.album = {.id = "m-blank-name",
                 .artist = " Beta\u00a0",
                 .mainArtists = {{.name = " \t"}},
                 .attrs = {{"releaseDate", 2001}},
                 .tagGroups = {"rg-e"}},
       .group = "rg-e",
       .missingArtists = true,
       .credit = "Beta"},
      {.album = {.id = "M-object",
                 .artist = "Gamma",
                 .attrs = obj(R"({"mainArtists":{"name":"Gamma"},"releaseDate":" \u2003 "})"),
                 .tagGroups = {"rg-f"}},
       .group = "rg-f",
       .missingArtists = true,
       .missingDate = true,
       .credit = "Gamma"},
      {.album = {.id = "m-number", .attrs = obj(R"({"mainArtists":[{"name":7}]})")},
       .externals = {{"musicbrainz.release", "rel-n"}},
       .release = "rel-n",
       .missingArtists = true,
       .missingDate = true},
      // No live file: missing a date only.
      {.album = {.id = "m-gone", .artist = "Delta", .scanStatus = "missing"},
       .externals = {{"musicbrainz.release_group", "rg-g"}},
       .group = "rg-g",
       .missingDate = true},
      {.album = {.id = "m-error", .artist = "Delta", .scanStatus = "error"},
       .externals = {{"musicbrainz.release", "rel-e"}},
       .release = "rel-e",
       .missingDate = true},
      // Without any identifier an album is listed only for its credit.
      {.album = {.id = "m-credit-only", .artist = "Epsilon"}, .credit = "Epsilon"},
  };
  MusicCatalogBuilder b;
  for (const Case& c : cases) mac_test::addAlbum(b, c.album);
  build(b);
  // The counter runs on across the cases, so claim ids c1, c2 and so on stay unique in the shared
  // catalogue.
  int n = 0;
  for (const Case& c : cases) {
    for (const auto& [provider, value] : c.externals) externalId(c.album.id, provider, value);
    for (const auto& [provider, value, status] : c.claims) {
      claim("c" + std::to_string(++n), c.album.id, provider, value, "embedded_tag", status);
    }
  }

  std::vector<MusicAlbumReleaseGroupClaim> wantArtists, wantDates;
  std::vector<MusicAlbumArtistCredit> wantCredits;
  for (const Case& c : cases) {
    // Both identity listings report the same row for an album, so one value serves both
    // expectations. For m-conflict it is an empty group with release rel-1.
    const MusicAlbumReleaseGroupClaim row{c.album.id, c.group, c.release};
    if (c.missingArtists) wantArtists.push_back(row);
    if (c.missingDate) wantDates.push_back(row);
    if (!c.credit.empty()) wantCredits.push_back({c.album.id, c.credit});
  }
  // std::string compares by byte value, so "M-object" sorts ahead of "m-agree". The listings have
  // to return that order, not a case-insensitive one.
  const auto byId = [](const auto& a, const auto& b) { return a.albumId < b.albumId; };
  std::sort(wantArtists.begin(), wantArtists.end(), byId);
  std::sort(wantDates.begin(), wantDates.end(), byId);
  std::sort(wantCredits.begin(), wantCredits.end(), byId);

  // Read after the fixture's own writes, so that the comparison at the end covers just the three
  // listings.
  const int64_t before = takes();
  auto artists = musicAlbumsMissingMainArtists(ctx_, *store_);
  ASSERT_TRUE(artists) << artists.error().message();
  EXPECT_EQ(*artists, wantArtists);
  auto dates = musicAlbumsMissingReleaseDates(ctx_, *store_);
  ASSERT_TRUE(dates) << dates.error().message();
  EXPECT_EQ(*dates, wantDates);
  auto credits = musicAlbumsMissingMainArtistCredits(ctx_, *store_);
  ASSERT_TRUE(credits) << credits.error().message();
  EXPECT_EQ(*credits, wantCredits);
  // The listings read a snapshot and never take the writer lock.
  EXPECT_EQ(takes(), before);
}

// Unlike the listings of missing values, the candidates include albums that already have main
// artists and mark the difference in missingMainArtist. The albums are added in the order b, a, c,
// d, so a result in insertion order would fail.
TEST_F(MusicMainArtistCatalogTest, CandidatesListActiveAlbumsWithOrderedActiveTracks) {
  MusicCatalogBuilder b;
  // The no-break space after the title and the blanks around the credit should be trimmed, and the
  // year read from the front of "1971-06" as 1971.
  b.addAlbum({.id = "b-album",
              .title = " Blue\u00a0",
              .artist = " Joni ",
              .mainArtists = {{.name = "Joni"}},
              .attrs = {{"year", "1971-06"}}});
  // Out of order, a second disc, a twin number ordered by title, a title
  // that falls back to the canonical name, a track whose file is gone and
  // a track reached by two edges.
  struct Track {
    // The catalogue's track rows: disc 0 with number 0 and an empty title stand for a track
    // without tags.
    std::string id;
    int64_t disc, no;
    std::string title;
    std::string scanStatus{"scanned"};
  } tracks[] = {
      {"t-5", 2, 1, "Disc Two"}, {"t-2", 1, 2, "Zed"}, {"t-3", 1, 2, "Alpha"},
      {"t-1", 1, 1, "One"},      {"t-4", 0, 0, ""},    {"t-6", 1, 3, "Gone", "missing"},
  };
  for (const Track& t : tracks) {
    b.addTrack({.id = t.id,
                .title = t.title,
                .albumId = "b-album",
                .disc = t.disc,
                .trackNo = t.no,
                .canonicalName = "Canon " + t.id});
    // The file's scan status decides whether the track is active. It is "missing" for t-6, so
    // "Gone" must not show up in the tracklist.
    b.addFile({.id = "f" + t.id,
               .path = "/music/blue/" + t.id + ".flac",
               .trackId = t.id,
               .scanStatus = t.scanStatus});
    b.addHasTrack({.albumId = "b-album", .trackId = t.id, .role = "r-" + t.id});
  }
  // A second edge to t-1 under a different role. The join then meets the track twice, but "One"
  // may appear in the tracklist once.
  b.addHasTrack({.albumId = "b-album", .trackId = "t-1", .role = "again"});
  // An untitled album without main artists: its canonical name, year 0.
  b.addAlbum({.id = "a-album", .canonicalName = "Canonical A"});
  // No disc is given, and the expected tracklist reports it as 0.
  b.addTrack({.id = "ta", .title = " Song ", .albumId = "a-album", .trackNo = 4});
  b.addFile({.id = "fta", .path = "/music/a/1.flac", .trackId = "ta"});
  b.addHasTrack({.albumId = "a-album", .trackId = "ta"});
  // Albums without an active track are left out.
  b.addAlbum({.id = "c-gone", .title = "Gone"});
  b.addTrack({.id = "tc", .title = "X", .albumId = "c-gone"});
  b.addFile({.id = "ftc", .path = "/music/c/1.flac", .trackId = "tc", .scanStatus = "error"});
  b.addHasTrack({.albumId = "c-gone", .trackId = "tc"});
  // This album has no tracks at all, whereas c-gone has one whose file is in error. Both must be
  // left out.
  b.addAlbum({.id = "d-empty", .title = "Empty"});
  build(b);

  auto got = musicAlbumIdentityCandidates(ctx_, *store_);
  ASSERT_TRUE(got) << got.error().message();
  const std::vector<MusicAlbumMainArtistCandidate> want = {
      {.albumId = "a-album",
       .title = "Canonical A",
       .year = 0,
       .missingMainArtist = true,
       .tracks = {{.disc = 0, .pos = 4, .title = "Song"}}},
      {.albumId = "b-album",
       .title = "Blue",
       .artistCredit = "Joni",
       .year = 1971,
       .missingMainArtist = false,
       .tracks = {{.disc = 0, .pos = 0, .title = "Canon t-4"},
                  {.disc = 1, .pos = 1, .title = "One"},
                  {.disc = 1, .pos = 2, .title = "Alpha"},
                  {.disc = 1, .pos = 2, .title = "Zed"},
                  {.disc = 2, .pos = 1, .title = "Disc Two"}}},
  };
  // Compares whole vectors, so order counts: albums by id, tracks by disc, then position, then
  // title. Alpha therefore precedes Zed at 1.2 although Zed's track was added first, and the
  // untagged t-4 leads as "Canon t-4".
  EXPECT_EQ(*got, want);
}

TEST_F(MusicMainArtistCatalogTest, ReleaseDatesFillOnlyBlankDatesOfAlbums) {
  MusicCatalogBuilder b;
  for (std::string id : {"a-none", "b-blank", "c-dated", "d-no-object", "e-trim", "f-skip"}) {
    mac_test::addAlbum(b, {.id = id});
  }
  build(b);
  // These states are written straight to the rows after the build. json_set keeps the other
  // members, so b-blank and c-dated still have their titles, while d-no-object becomes an array.
  write("UPDATE entities SET attrs=json_set(attrs,'$.releaseDate',' ') WHERE id='b-blank'");
  write("UPDATE entities SET attrs=json_set(attrs,'$.releaseDate','1980') WHERE id='c-dated'");
  write("UPDATE entities SET attrs='[1,2]' WHERE id='d-no-object'");

  // Keys and values are deliberately untidy: " e-trim\t" must still find album e-trim, and "
  // 1999-05-01 " must be stored without its blanks.
  const std::map<std::string, std::string> dates = {
      {"a-none", " 1999-05-01 "}, {"b-blank", "2001"},       {"c-dated", "2002"},
      {"d-no-object", "2003"},    {" e-trim\t", "2004"},     {"f-skip", " \t "},
      {"t-a-none", "2005"},       {"no-such-album", "2006"}, {"", "2007"},
  };
  const std::string cDated = attrs("c-dated");
  EntityChunkWriteRun run = setMusicAlbumReleaseDates(ctx_, batched(), dates);
  ASSERT_FALSE(run.err) << run.err.message();
  // The four are a-none, b-blank, d-no-object and e-trim. c-dated keeps its date, f-skip was given
  // a blank one, and the remaining keys name a track, an unknown id and nothing.
  EXPECT_EQ(run.changed, 4);

  struct Want {
    std::string id;
    std::string date;  // the stored releaseDate, "NULL" when absent
  } wants[] = {{"a-none", "1999-05-01"}, {"b-blank", "2001"}, {"c-dated", "1980"},
               {"d-no-object", "2003"},  {"e-trim", "2004"},  {"f-skip", "NULL"},
               {"t-a-none", "NULL"}};
  for (const Want& w : wants) {
    SCOPED_TRACE(w.id);
    EXPECT_EQ(text("SELECT json_extract(attrs,'$.releaseDate') FROM entities WHERE id=?1", {w.id}),
              w.date);
  }
  // Compares the full stored text, so even a rewrite with the same date but different formatting
  // would be noticed.
  EXPECT_EQ(attrs("c-dated"), cDated);
  // Attributes that are no object are replaced.
  EXPECT_EQ(attrs("d-no-object"), R"({"releaseDate":"2003"})");
  // The other members are kept, in the stored form.
  EXPECT_EQ(attrs("a-none"), R"({"releaseDate":"1999-05-01","title":"Title a-none"})");

  // Again: nothing changes.
  const std::string before = dump();
  // The revision is read along with the dump after the first run. A second run that rewrote equal
  // values could leave the content alike and still move the revision.
  const int64_t rev = revision();
  run = setMusicAlbumReleaseDates(ctx_, batched(), dates);
  ASSERT_FALSE(run.err) << run.err.message();
  EXPECT_EQ(run.changed, 0);
  EXPECT_EQ(dump(), before);
  EXPECT_EQ(revision(), rev);
}

// Checks that the setter decides on the stored date when it writes, not on what was true when it
// was called. A setter that overwrote blindly would store 1999 and report one change.
TEST_F(MusicMainArtistCatalogTest, ReleaseDateWrittenMeanwhileIsKept) {
  MusicCatalogBuilder b;
  mac_test::addAlbum(b, {.id = "a1"});
  build(b);
  MusicRepairEnv e = batched();
  // Another writer dates the album after the caller decided to.
  e.beforeTask = [&] {
    // Runs as the hook just before the task, so 1970 is committed by the time the setter's own
    // write begins.
    write("UPDATE entities SET attrs=json_set(attrs,'$.releaseDate','1970') WHERE id='a1'");
  };
  EntityChunkWriteRun run = setMusicAlbumReleaseDates(ctx_, e, {{"a1", "1999"}});
  ASSERT_FALSE(run.err) << run.err.message();
  EXPECT_EQ(run.changed, 0);
  EXPECT_EQ(text("SELECT json_extract(attrs,'$.releaseDate') FROM entities WHERE id='a1'"), "1970");
}

// In contrast to release dates, which fill gaps, this setter replaces a list that is already
// there. An album keeps its stored list when cleaning leaves no named artist in the request.
TEST_F(MusicMainArtistCatalogTest, MainArtistsAreCleanedAndReplaceTheStoredOnes) {
  MusicCatalogBuilder b;
  mac_test::addAlbum(b, {.id = "a-new"});
  mac_test::addAlbum(b, {.id = "b-old", .mainArtists = {{.mbid = "old", .name = "Old"}}});
  mac_test::addAlbum(b, {.id = "c-nameless", .mainArtists = {{.name = "Kept"}}});
  mac_test::addAlbum(b, {.id = "d-no-object"});
  build(b);
  write("UPDATE entities SET attrs='[1,2]' WHERE id='d-no-object'");
  // Kept to show that c-nameless is not emptied: its requested artists have blank names, so
  // nothing usable remains.
  const std::string nameless = attrs("c-nameless");

  const std::map<std::string, std::vector<MusicMainArtist>> artists = {
      {"a-new",
       {{.mbid = " 0A1B-CDEF\t", .name = " Alpha ", .creditedName = "\tALPHA", .joinPhrase = " & "},
        {.mbid = "x", .name = " \u00a0"},
        {.name = "beta"}}},
      {"b-old", {{.name = "New"}}},
      {"c-nameless", {{.mbid = "m", .name = ""}, {.name = "\t"}}},
      {"d-no-object", {{.name = "Delta"}}},
      {"t-a-new", {{.name = "Track"}}},
  };
  EntityChunkWriteRun run = setMusicAlbumMainArtists(ctx_, batched(), artists);
  ASSERT_FALSE(run.err) << run.err.message();
  // a-new, b-old and d-no-object change. c-nameless has no named artist to store, and t-a-new is a
  // track.
  EXPECT_EQ(run.changed, 3);

  // The mbid is trimmed and lower-cased, the names are trimmed, but the join phrase keeps its
  // blanks since they separate the names on display. The entry with mbid "x" has a blank name and
  // is dropped, and empty members are omitted. The stored form sorts the members and writes the
  // ampersand as an escape.
  EXPECT_EQ(attrs("a-new"),
            R"({"mainArtists":[{"creditedName":"ALPHA","joinPhrase":" \u0026 ","mbid":"0a1b-cdef",)"
            R"("name":"Alpha"},{"name":"beta"}],"title":"Title a-new"})");
  // The former entry's mbid "old" is gone too: lists are replaced as a whole, not merged artist by
  // artist.
  EXPECT_EQ(attrs("b-old"), R"({"mainArtists":[{"name":"New"}],"title":"Title b-old"})");
  EXPECT_EQ(attrs("c-nameless"), nameless);
  EXPECT_EQ(attrs("d-no-object"), R"({"mainArtists":[{"name":"Delta"}]})");
  EXPECT_EQ(text("SELECT json_extract(attrs,'$.mainArtists') FROM entities WHERE id='t-a-new'"),
            "NULL");

  const std::string before = dump();
  const int64_t rev = revision();
  // The raw request still differs from the stored text in blanks and case, so a run without
  // changes shows that the comparison is made on the cleaned form.
  run = setMusicAlbumMainArtists(ctx_, batched(), artists);
  ASSERT_FALSE(run.err) << run.err.message();
  EXPECT_EQ(run.changed, 0);
  EXPECT_EQ(dump(), before);
  EXPECT_EQ(revision(), rev);
}

// A request is refused when the file tags or a live local claim name another group. Otherwise a
// matching local claim is kept or revived, and a new one is inserted if there is none.
TEST_F(MusicMainArtistCatalogTest, ReleaseGroupIdentitiesRejectKeepReactivateOrInsert) {
  MusicCatalogBuilder b;
  struct Case {
    mac_test::TestAlbum album;
    // Local-dataset claims before: (id, value, status, canonical?).
    std::vector<std::tuple<std::string, std::string, std::string, bool>> local{};
    // Most cases ask for this group, so the outcome depends on the tags and claims already
    // present.
    std::string request{"rg-b"};
    // "unchanged" and "skipped" leave no trace in the run's result; the claims listed in after are
    // what tells them from the others.
    std::string outcome;  // "written", "rejected", "unchanged", "skipped"
    // The local claims after (id or "new", value, status), live first.
    std::vector<std::tuple<std::string, std::string, std::string>> after{};
  } cases[] = {
      {.album = {.id = "a-tag-other", .tagGroups = {"rg-a"}}, .outcome = "rejected"},
      {.album = {.id = "b-tag-same", .tagGroups = {"RG-B"}},
       .outcome = "written",
       .after = {{"new", "rg-b", "active"}}},
      {.album = {.id = "c-local-other"},
       .local = {{"l-c", "rg-x", "active", false}},
       .outcome = "rejected",
       .after = {{"l-c", "rg-x", "active"}}},
      {.album = {.id = "d-held"},
       .local = {{"l-d", "rg-b", "active", false}, {"l-d-old", "rg-z", "superseded", false}},
       .outcome = "unchanged",
       .after = {{"l-d", "rg-b", "active"}, {"l-d-old", "rg-z", "superseded"}}},
      {.album = {.id = "e-canonical"},
       .local = {{"l-e", "rg-b", "active", true}},
       .outcome = "written",
       .after = {{"l-e", "rg-b", "active"}}},
      {.album = {.id = "f-superseded"},
       .local = {{"l-f", " RG-B ", "superseded", false}},
       .outcome = "written",
       .after = {{"l-f", "rg-b", "active"}}},
      {.album = {.id = "g-fresh"}, .outcome = "written", .after = {{"new", "rg-b", "active"}}},
      {.album = {.id = "h-inactive", .scanStatus = "missing"},
       .local = {{"l-h", "rg-x", "active", false}},
       .outcome = "skipped",
       .after = {{"l-h", "rg-x", "active"}}},
      // Two live matches: the earliest stays live, the other is superseded.
      {.album = {.id = "i-twice"},
       .local = {{"l-i2", "rg-b", "active", false}, {"l-i1", "rg-b", "accepted", false}},
       .outcome = "written",
       .after = {{"l-i1", "rg-b", "active"}, {"l-i2", "rg-b", "superseded"}}},
      // Tags that disagree refuse even a group one of them names.
      {.album = {.id = "j-tags-disagree", .tagGroups = {"rg-b", "rg-c"}}, .outcome = "rejected"},
      {.album = {.id = "k-blank-request"}, .request = " \t", .outcome = "skipped"},
  };
  for (const Case& c : cases) mac_test::addAlbum(b, c.album);
  build(b);
  // Neither key names an album, one being a track and the other unknown. They must add nothing to
  // the written count or to the conflicts.
  std::map<std::string, std::string> request = {{"t-g-fresh", "rg-b"}, {"no-such", "rg-b"}};
  for (const Case& c : cases) {
    request[c.album.id] = c.request;
    int order = 0;
    // Creation dates run backwards through the list: the first claim gets 9 - 1 = 8, so
    // 2020-01-08, and the second 2020-01-07. In i-twice this makes l-i1 the earlier one although
    // it is listed second, so it is the claim that must stay live.
    for (const auto& [id, value, status, canonical] : c.local) {
      claim(id, c.album.id, "musicbrainz.release_group", value, "local_dataset", status,
            canonical ? std::optional<std::string>(c.album.id) : std::nullopt,
            "2020-01-0" + std::to_string(9 - ++order) + "T00:00:00.000000000Z");
    }
  }
  // A claim of another source is never touched.
  claim("other", "g-fresh", "musicbrainz.release_group", "rg-q", "external_ids", "active");

  MusicLocalReleaseGroupIdentityRun run =
      setMusicAlbumLocalReleaseGroupIdentities(ctx_, batched(), request);
  ASSERT_FALSE(run.err) << run.err.message();
  // The expected result is derived from the outcomes: five written, and three conflicts for
  // a-tag-other, c-local-other and j-tags-disagree. The conflicting ids are compared in order, so
  // keep the cases sorted by album id.
  MusicLocalReleaseGroupIdentityWrite want;
  for (const Case& c : cases) {
    if (c.outcome == "written") ++want.written;
    if (c.outcome == "rejected") {
      ++want.conflicts;
      want.conflictingAlbumIds.push_back(c.album.id);
    }
  }
  EXPECT_EQ(run.result, want);

  // Reads an album's local claims with live ones first, then by creation time and id, which is the
  // order the after lists use. It also checks the columns those lists do not show.
  const auto localClaims = [&](const std::string& album) {
    std::vector<std::tuple<std::string, std::string, std::string>> out;
    base::Error err = store_->DB().Query(
        ctx_,
        "SELECT id, external_id, status, canonical_entity_id IS NULL, confidence, "
        "length(created_at), length(updated_at) FROM identity_claims "
        "WHERE entity_id=?1 AND source='local_dataset' AND provider='musicbrainz.release_group' "
        "ORDER BY status IN ('active','accepted','canonical') DESC, created_at, id",
        {album}, [&](const sql::Row& r) {
          const bool live = r.Text(2) == "active";
          // Generated ids are recognised by their length of 32 characters; the ids used in the
          // cases are far shorter. They are reported as "new" because their value differs from run
          // to run.
          const bool fresh = r.Text(0).size() == 32;
          out.emplace_back(fresh ? "new" : r.Text(0), r.Text(1), r.Text(2));
          // Explains e-canonical: its claim is already active with the right value, but it counts
          // as written because its canonical entity has to be cleared.
          EXPECT_TRUE(r.Bool(3)) << r.Text(0) << ": a canonical entity stayed";
          if (fresh) {
            EXPECT_EQ(r.Double(4), 1.0);
            // A timestamp such as 2020-01-01T00:00:00.000000000Z has 10 + 1 + 8 + 1 + 9 + 1 = 30
            // characters, so a shorter fraction would be caught.
            EXPECT_EQ(r.Int(5), 30) << "nine fractional digits";
          }
          if (live) EXPECT_EQ(r.Int(6), 30);
          return base::Error();
        });
    EXPECT_FALSE(err) << err.message();
    return out;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.album.id);
    EXPECT_EQ(localClaims(c.album.id), c.after);
  }
  EXPECT_EQ(text("SELECT status || ' ' || external_id FROM identity_claims WHERE id='other'"),
            "active rg-q");

  // Again: the same refusals, nothing written.
  const std::string before = dump();
  const int64_t rev = revision();
  run = setMusicAlbumLocalReleaseGroupIdentities(ctx_, batched(), request);
  ASSERT_FALSE(run.err) << run.err.message();
  // The claims written the first time are now held, so they count as unchanged, while the refusals
  // are reported again because their causes are still there.
  EXPECT_EQ(run.result.written, 0);
  EXPECT_EQ(run.result.conflictingAlbumIds, want.conflictingAlbumIds);
  EXPECT_EQ(dump(), before);
  EXPECT_EQ(revision(), rev);
}

// Tasks hold at most kMusicAlbumSetterTask albums, in ascending byte order
// of album id.
TEST_F(MusicMainArtistCatalogTest, SettersWriteInBoundedTasksInIdOrder) {
  MusicCatalogBuilder b;
  std::map<std::string, std::string> dates;
  // One album more than a task can hold, the smallest number that needs a second task.
  const int albums = static_cast<int>(kMusicAlbumSetterTask) + 1;
  for (int i = 0; i < albums; ++i) {
    // Albums are created from the highest id down, so creation order is the reverse of id order.
    // Padding to four digits makes byte order match numeric order: a0002 comes before a0010,
    // whereas a2 would come after a10.
    const std::string id = fmt::format("a{:04}", albums - 1 - i);
    b.addAlbum({.id = id, .title = "T" + id});
    dates[id] = "2000";
  }
  build(b);
  MusicRepairEnv e = batched();
  // The lowest album id still without a date when each task is about to run.
  std::vector<std::string> lowestUndated;
  e.beforeTask = [&] {
    // Runs ahead of each task and records how far the earlier ones got. If a task held 3 albums,
    // there would be a0000 to a0003: the first reading gives a0000, and the second gives a0003
    // once the first three are dated.
    lowestUndated.push_back(
        text("SELECT MIN(id) FROM entities WHERE type='music.album' AND "
             "json_extract(attrs,'$.releaseDate') IS NULL"));
  };
  EntityChunkWriteRun run = setMusicAlbumReleaseDates(ctx_, e, dates);
  ASSERT_FALSE(run.err) << run.err.message();
  EXPECT_EQ(run.changed, albums);
  // Together with the two recorded ids this fixes the split: a full first task with the lowest
  // ids, then the one album left over.
  EXPECT_EQ(run.chunks, 2);
  EXPECT_EQ(lowestUndated,
            (std::vector<std::string>{"a0000", fmt::format("a{:04}", kMusicAlbumSetterTask)}));
}

TEST_F(MusicMainArtistCatalogTest, NothingToWriteTakesNoLockAndCancelledCallsWriteNothing) {
  MusicCatalogBuilder b;
  mac_test::addAlbum(b, {.id = "a1"});
  build(b);
  const int64_t before = takes();
  // One entry has a blank date and the other a blank id, so both drop out before there is anything
  // to write.
  EXPECT_EQ(setMusicAlbumReleaseDates(ctx_, batched(), {{"a1", " "}, {" ", "1999"}}).changed, 0);
  EXPECT_EQ(setMusicAlbumMainArtists(ctx_, batched(), {{"a1", {{.name = " "}}}}).changed, 0);
  auto groups = setMusicAlbumLocalReleaseGroupIdentities(ctx_, batched(), {{"a1", "\t"}});
  EXPECT_FALSE(groups.err);
  EXPECT_EQ(groups.result, MusicLocalReleaseGroupIdentityWrite{});
  // All three setters must notice that the cleaned request is empty before they ask for the writer
  // lock.
  EXPECT_EQ(takes(), before);

  auto cancelled = base::WithCancel(ctx_);
  // Cancelled before the calls, so the setters start with a context that has already ended.
  cancelled.cancel();
  const std::string dumped = dump();
  // Unlike the blank requests above, this one would change a1, which has no date. The unchanged
  // dump at the end is therefore due to the cancellation, and the same goes for the artist and
  // release-group requests that follow.
  EntityChunkWriteRun dates = setMusicAlbumReleaseDates(cancelled.ctx, batched(), {{"a1", "1999"}});
  EXPECT_TRUE(base::Is(dates.err, base::kErrCanceled)) << dates.err.message();
  EntityChunkWriteRun artists =
      setMusicAlbumMainArtists(cancelled.ctx, batched(), {{"a1", {{.name = "A"}}}});
  EXPECT_TRUE(base::Is(artists.err, base::kErrCanceled)) << artists.err.message();
  groups = setMusicAlbumLocalReleaseGroupIdentities(cancelled.ctx, batched(), {{"a1", "rg"}});
  EXPECT_TRUE(base::Is(groups.err, base::kErrCanceled)) << groups.err.message();
  EXPECT_EQ(dump(), dumped);
}

}  // namespace
}  // namespace orvane::graph
