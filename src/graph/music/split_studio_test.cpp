// Split studio albums on small catalogues written by the test catalogue
// builder: which groups merge and which survivor they keep, which are
// refused, what a merge moves, groups that change under a run, the survivor's
// title, errors, and a second and third run.
#include "graph/music/split_studio.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "graph/music/derived_state.h"
#include "graph/music/music_store_test_fixture.h"
#include "graph/music/repair_helpers.h"
#include "graph/music/testing/music_catalog_builder.h"
#include "graph/music/testing/music_catalog_dump.h"
#include "graph/scan/group_commit.h"
#include "graph/testing/test_store.h"
#include "textnorm/textnorm.h"

namespace orvane::graph {
namespace {

namespace sql = base::sqlite;

struct TrackSpec {
  int64_t no = 0;
  std::string title{};
  int64_t disc = 0;  // not stored when 0
  int files = 1;
};

struct AlbumSpec {
  std::string id{};
  std::string title{};
  std::vector<TrackSpec> tracks{};
  std::vector<std::string> artists{"artist-ann"};
  std::string created{"2024-01-01T00:00:00Z"};
  std::string canonical{};  // default: "Ann — " and the title
};

// Tracks first..last titled "Song <n>" from first to last.
std::vector<TrackSpec> songs(int64_t first, int64_t last) {
  std::vector<TrackSpec> out;
  for (int64_t n = first; n <= last; ++n)
    out.push_back({.no = n, .title = "Song " + std::to_string(n)});
  return out;
}

class SplitStudioTest : public MusicStoreTest {
 protected:
  // A new store holding the albums: tracks "<album>-t<i>" with one file
  // each (album source: their album), the artists "artist-ann" and
  // "artist-bo", album-artist edges and the creation times.
  std::unique_ptr<Store> build(const std::vector<AlbumSpec>& albums) {
    auto opened = OpenTestStore((dir_ / ("split-" + std::to_string(++stores_) + ".db")).string());
    EXPECT_TRUE(opened) << opened.error().message();
    if (!opened) return nullptr;
    MusicCatalogBuilder b;
    for (const AlbumSpec& a : albums) {
      // The builder matches albums by canonical name: the names are set
      // after the build.
      b.addAlbum({.id = a.id, .title = a.title, .artist = "Ann", .canonicalName = a.id});
      for (std::size_t i = 0; i < a.tracks.size(); ++i) {
        const TrackSpec& t = a.tracks[i];
        const std::string id = a.id + "-t" + std::to_string(i + 1);
        b.addTrack({.id = id,
                    .title = t.title,
                    .albumId = a.id,
                    .album = a.title,
                    .disc = t.disc,
                    .trackNo = t.no,
                    .canonicalName = a.id + "/" + std::to_string(i + 1)});
        b.addHasTrack(
            {.albumId = a.id, .trackId = id, .role = musicRepairTrackPositionRole(t.disc, t.no)});
        for (int f = 0; f < t.files; ++f) {
          b.addFile({.path = "/music/" + id + "-" + std::to_string(f) + ".flac", .trackId = id});
        }
      }
    }
    base::Error err = b.build(ctx_, **opened);
    EXPECT_FALSE(err) << err.message();
    Store& s = **opened;
    run(s,
        "INSERT INTO entities(id,type,canonical_name,mode_id,attrs,created_at,updated_at) VALUES"
        "('artist-ann','music.artist','Ann','music','{}','t','t'),"
        "('artist-bo','music.artist','Bo','music','{}','t','t')");
    for (const AlbumSpec& a : albums) {
      for (const std::string& artist : a.artists) {
        run(s,
            "INSERT INTO relationships(id,from_entity_id,to_entity_id,rel_type,role,source,"
            "created_at) VALUES(?1,?2,?3,'music.by','album_artist','scan','t')",
            {a.id + ":" + artist, a.id, artist});
      }
      const std::string name = a.canonical.empty() ? "Ann \u2014 " + a.title : a.canonical;
      run(s, "UPDATE entities SET created_at=?1, canonical_name=?2, lookup_key=?3 WHERE id=?4",
          {a.created, name, textnorm::LookupKey(name), a.id});
    }
    return std::move(*opened);
  }

  void run(Store& s, std::string_view query, const sql::Args& args = {}) {
    auto res = s.DB().Exec(ctx_, query, args);
    ASSERT_TRUE(res) << res.error().message() << "\n" << query;
  }

  std::string text(Store& s, std::string_view query, const sql::Args& args = {}) {
    std::string out;
    base::Error err = s.DB().QueryRow(ctx_, query, args, [&](const sql::Row& r) {
      out = r.IsNull(0) ? "NULL" : r.Text(0);
      return base::Error();
    });
    if (base::Is(err, sql::kErrNoRows)) return "";
    EXPECT_FALSE(err) << err.message();
    return out;
  }

  // The first column of every row, joined with ",".
  std::string list(Store& s, std::string_view query, const sql::Args& args = {}) {
    std::string out;
    base::Error err = s.DB().Query(ctx_, query, args, [&](const sql::Row& r) {
      if (!out.empty()) out += ",";
      out += r.IsNull(0) ? "NULL" : r.Text(0);
      return base::Error();
    });
    EXPECT_FALSE(err) << err.message();
    return out;
  }

  std::string albums(Store& s) {
    return list(s, "SELECT id FROM entities WHERE type='music.album' ORDER BY id");
  }

  std::string tracksOf(Store& s, const std::string& album) {
    return list(s,
                "SELECT to_entity_id FROM relationships WHERE from_entity_id=?1 AND "
                "rel_type='music.has_track' ORDER BY to_entity_id",
                {album});
  }

  base::Result<SplitStudioAlbumReport> reconcile(Store& s, std::function<void()> hook = {},
                                                 bool batched = true) {
    MetadataWriteBatcher writes(&s, ctx_);
    MusicRepairEnv env{s, batched ? &writes : nullptr, {}, std::move(hook)};
    return ReconcileSplitStudioAlbums(ctx_, env);
  }

  int64_t revision(Store& s) {
    auto got = musicGraphRevisionTx(ctx_, s.DB());
    EXPECT_TRUE(got) << got.error().message();
    return got ? *got : -1;
  }

  // The dump without the repair's skip marker, which a clean run stores.
  std::string dump(Store& s) {
    std::istringstream in(musicCatalogDump(s.DB()));
    std::string out;
    for (std::string line; std::getline(in, line);) {
      if (line.find("music_repair_clean:") != std::string::npos) continue;
      out += line + "\n";
    }
    return out;
  }

  int stores_ = 0;
};

// Which groups merge, which album survives and which are refused.
TEST_F(SplitStudioTest, GroupsMergeIntoTheirSurvivorOrAreRefused) {
  struct Case {
    const char* name;
    std::vector<AlbumSpec> albums;
    int64_t groups;
    std::string reason;  // empty: merged, or no group at all
    std::string left;    // the albums left
    int64_t tracksLeft;  // on the first album left, -1: not checked
  };
  const std::vector<Case> cases = {
      {"a leading year loses to the clean title",
       {{.id = "a1", .title = "1999 - Blue", .tracks = songs(1, 6)},
        {.id = "a2", .title = "Blue", .tracks = songs(7, 10)}},
       1,
       "",
       "a2",
       10},
      {"a source marker in the canonical name loses",
       {{.id = "a1", .title = "Blue", .tracks = songs(1, 2)},
        {.id = "a2",
         .title = "Blue",
         .tracks = songs(3, 8),
         .canonical = "Ann \u2014 Blue [source:00ff12]"}},
       1,
       "",
       "a1",
       8},
      {"the album with more tracks survives",
       {{.id = "a1", .title = "Blue", .tracks = songs(1, 2)},
        {.id = "a2", .title = "Blue", .tracks = songs(3, 6)}},
       1,
       "",
       "a2",
       6},
      {"equal counts: the older creation time survives",
       {{.id = "a1", .title = "Blue", .tracks = songs(1, 2), .created = "2024-05-01T00:00:00Z"},
        {.id = "a2", .title = "Blue", .tracks = songs(3, 4), .created = "2023-05-01T00:00:00Z"}},
       1,
       "",
       "a2",
       4},
      {"equal creation times: the smaller id survives",
       {{.id = "a1", .title = "Blue", .tracks = songs(1, 2)},
        {.id = "a2", .title = "Blue", .tracks = songs(3, 4)}},
       1,
       "",
       "a1",
       4},
      {"a qualifier word with titles equal but for case merges",
       {{.id = "a1", .title = "Blue Live", .tracks = songs(1, 2)},
        {.id = "a2", .title = "blue live", .tracks = songs(3, 4)}},
       1,
       "",
       "a1",
       4},
      {"a shared track of the same title merges",
       {{.id = "a1", .title = "Blue", .tracks = songs(1, 3)},
        {.id = "a2", .title = "Blue", .tracks = songs(3, 4)}},
       1,
       "",
       "a1",
       4},
      {"a qualifier word with different cleaned titles",
       {{.id = "a1", .title = "Blue (Live)", .tracks = songs(1, 2)},
        {.id = "a2", .title = "Blue Live", .tracks = songs(3, 4)}},
       1,
       "qualifier_title_mismatch",
       "a1,a2",
       -1},
      {"one track number with two titles",
       {{.id = "a1", .title = "Blue", .tracks = songs(1, 3)},
        {.id = "a2", .title = "Blue", .tracks = {{.no = 3, .title = "Other"}}}},
       1,
       "trackno_collision",
       "a1,a2",
       -1},
      {"a track without number",
       {{.id = "a1", .title = "Blue", .tracks = songs(1, 3)},
        {.id = "a2", .title = "Blue", .tracks = {{.no = 0, .title = "Hidden"}}}},
       1,
       "unnumbered_tracks",
       "a1,a2",
       -1},
      {"a number twice with two titles on one album",
       {{.id = "a1", .title = "Blue", .tracks = songs(1, 3)},
        {.id = "a2",
         .title = "Blue",
         .tracks = {{.no = 4, .title = "Four"}, {.no = 4, .title = "Other Four", .disc = 2}}}},
       1,
       "unnumbered_tracks",
       "a1,a2",
       -1},
      {"no album-artist credit",
       {{.id = "a1", .title = "Blue", .tracks = songs(1, 2), .artists = {}},
        {.id = "a2", .title = "Blue", .tracks = songs(3, 4), .artists = {}}},
       0,
       "",
       "a1,a2",
       -1},
      {"different album-artist sets",
       {{.id = "a1", .title = "Blue", .tracks = songs(1, 2)},
        {.id = "a2",
         .title = "Blue",
         .tracks = songs(3, 4),
         .artists = {"artist-ann", "artist-bo"}}},
       0,
       "",
       "a1,a2",
       -1},
      {"an album without tracks",
       {{.id = "a1", .title = "Blue", .tracks = songs(1, 2)}, {.id = "a2", .title = "Blue"}},
       0,
       "",
       "a1,a2",
       -1},
      {"different titles",
       {{.id = "a1", .title = "Blue", .tracks = songs(1, 2)},
        {.id = "a2", .title = "Blue Two", .tracks = songs(3, 4)}},
       0,
       "",
       "a1,a2",
       -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<Store> s = build(c.albums);
    ASSERT_TRUE(s);
    auto got = reconcile(*s);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->Groups, c.groups);
    const bool merged = c.groups > 0 && c.reason.empty();
    EXPECT_EQ(got->MergedGroups, merged ? 1 : 0);
    EXPECT_EQ(got->AlbumsMerged, merged ? 1 : 0);
    EXPECT_EQ(got->SkippedGroups, c.reason.empty() ? 0 : 1);
    if (!c.reason.empty()) {
      EXPECT_EQ(got->SkipReasons, (std::map<std::string, int64_t>{{c.reason, 1}}));
    }
    EXPECT_EQ(albums(*s), c.left);
    if (c.tracksLeft >= 0) {
      const std::string left = c.left.substr(0, c.left.find(','));
      EXPECT_EQ(text(*s,
                     "SELECT COUNT(*) FROM relationships WHERE from_entity_id=?1 AND "
                     "rel_type='music.has_track'",
                     {left}),
                std::to_string(c.tracksLeft));
    }
    ASSERT_FALSE(s->Close());
  }
}

// A merge moves the loser's tracks, edges, album sources, imported state,
// import matches and canonical-map targets to the survivor, merges the
// equivalent track into the survivor's, journals both merges and drops the
// losers' browse and search rows.
TEST_F(SplitStudioTest, MergeRepointsTracksEdgesAndStateAndJournalsIt) {
  std::unique_ptr<Store> s =
      build({{.id = "a1", .title = "Blue", .tracks = {{1, "One"}, {2, "Two"}, {3, "Three"}}},
             {.id = "a2", .title = "1999 - Blue", .tracks = {{3, "three", 0, 3}, {4, "Four"}}}});
  ASSERT_TRUE(s);
  run(*s,
      "INSERT INTO entities(id,type,canonical_name,created_at,updated_at) "
      "VALUES('other','music.album','Other','t','t')");
  run(*s,
      "INSERT INTO entity_canonical_map(entity_id,canonical_entity_id,kind,updated_at) "
      "VALUES('other','a2','music.album','t')");
  run(*s,
      "INSERT INTO import_runs(id,source_type,instance_id,snapshot_hash,adapter_version,"
      "normalizer_version,graph_revision,state,created_at,updated_at) "
      "VALUES('run1','plex','i','h','1','1',0,'done','t','t')");
  run(*s,
      "INSERT INTO import_items(run_id,source_key,item_type,normalized_json,payload_hash) "
      "VALUES('run1','k1','album','{}','p')");
  run(*s,
      "INSERT INTO import_matches(run_id,source_key,orvane_entity_id,rule,status) "
      "VALUES('run1','k1','a2','exact','matched')");
  run(*s,
      "INSERT INTO import_user_state(source_type,instance_id,source_key,profile_id,entity_id,"
      "rating,applied_at,value_hash,run_id) "
      "VALUES('plex','i','k1','default','a2',4,'t','v','run1')");
  // Search rows of both albums and the merged track.
  run(*s,
      "CREATE TABLE orvane_entity_search_meta(entity_id TEXT PRIMARY KEY, updated_at TEXT NOT "
      "NULL)");
  run(*s, "CREATE TABLE orvane_entity_search_fts(entity_id TEXT)");
  for (const char* id : {"a1", "a2", "a2-t1"}) {
    run(*s, "INSERT INTO orvane_entity_search_meta(entity_id,updated_at) VALUES(?1,'t')", {id});
    run(*s,
        "INSERT INTO orvane_entity_search_fts(rowid,entity_id) SELECT rowid,entity_id FROM "
        "orvane_entity_search_meta WHERE entity_id=?1",
        {id});
  }
  const std::string a2Attrs = text(*s, "SELECT attrs FROM entities WHERE id='a2'");
  const std::string trackAttrs = text(*s, "SELECT attrs FROM entities WHERE id='a2-t1'");
  ASSERT_NE(text(*s, "SELECT COUNT(*) FROM hydrate_index WHERE id='a2'"), "0");

  auto got = reconcile(*s);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->Groups, 1);
  EXPECT_EQ(got->MergedGroups, 1);
  EXPECT_EQ(got->AlbumsMerged, 1);
  EXPECT_EQ(got->TrackEdgesRepointed, 2);
  // a1's "Three" stays (on the survivor) though a2's has more files.
  EXPECT_EQ(got->TracksMerged, 1);
  EXPECT_EQ(got->MergedGroupIDs, (std::vector<std::vector<std::string>>{{"a1", "a2"}}));

  EXPECT_EQ(albums(*s), "a1,other");
  EXPECT_EQ(tracksOf(*s, "a1"), "a1-t1,a1-t2,a1-t3,a2-t2");
  EXPECT_EQ(text(*s, "SELECT COUNT(*) FROM entities WHERE id='a2-t1'"), "0");
  EXPECT_EQ(text(*s, "SELECT COUNT(*) FROM file_entities WHERE entity_id='a1-t3'"), "4");
  EXPECT_EQ(text(*s,
                 "SELECT json_extract(attrs,'$.albumId') || '|' || "
                 "json_extract(attrs,'$.album') FROM entities WHERE id='a2-t2'"),
            "a1|Blue");
  EXPECT_EQ(text(*s, "SELECT COUNT(*) FROM music_file_album_sources WHERE album_entity_id<>'a1'"),
            "0");
  EXPECT_EQ(text(*s,
                 "SELECT canonical_entity_id FROM entity_canonical_map WHERE "
                 "entity_id='other'"),
            "a1");
  EXPECT_EQ(text(*s, "SELECT orvane_entity_id FROM import_matches"), "a1");
  EXPECT_EQ(text(*s, "SELECT entity_id FROM import_user_state"), "a1");
  EXPECT_EQ(list(*s, "SELECT entity_id FROM orvane_entity_search_meta ORDER BY entity_id"), "a1");
  EXPECT_EQ(list(*s, "SELECT entity_id FROM orvane_entity_search_fts ORDER BY entity_id"), "a1");
  EXPECT_EQ(text(*s, "SELECT COUNT(*) FROM hydrate_index WHERE id IN ('a2','a2-t1')"), "0");
  EXPECT_EQ(list(*s,
                 "SELECT repair || '/' || action || '/' || entity_id || '/' || entity_type || '/' "
                 "|| name || '/' || survivor_id FROM music_repair_journal ORDER BY id"),
            "split_studio/merge/a2-t1/music.track/a2/1/a1-t3,"
            "split_studio/merge/a2/music.album/Ann \u2014 1999 - Blue/a1");
  EXPECT_EQ(list(*s, "SELECT attrs_before FROM music_repair_journal ORDER BY id"),
            trackAttrs + "," + a2Attrs);
  ASSERT_FALSE(s->Close());
}

// Tracks of two discs that share a number and a title stay apart, whichever
// disc attribute the tracks carry; the same disc's twin is merged.
TEST_F(SplitStudioTest, TwoDiscsSharingNumberAndTitleStayApart) {
  const char* keys[] = {"disc", "discNo", "discNumber"};
  for (const char* key : keys) {
    SCOPED_TRACE(key);
    std::unique_ptr<Store> s =
        build({{.id = "a1", .title = "Blue", .tracks = {{1, "Intro"}, {1, "Intro"}, {2, "Two"}}},
               {.id = "a2", .title = "Blue", .tracks = {{1, "Intro"}}}});
    ASSERT_TRUE(s);
    // a1-t2 is on disc 2, every other track on disc 1, under the key.
    run(*s, "UPDATE entities SET attrs=json_remove(attrs,'$.disc') WHERE type='music.track'");
    run(*s, std::string("UPDATE entities SET attrs=json_set(attrs,'$.") + key +
                "',CASE id WHEN 'a1-t2' THEN 2 ELSE 1 END) WHERE type='music.track'");
    auto got = reconcile(*s);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->AlbumsMerged, 1);
    EXPECT_EQ(got->TracksMerged, 1);
    EXPECT_EQ(tracksOf(*s, "a1"), "a1-t1,a1-t2,a1-t3");
    EXPECT_EQ(text(*s, "SELECT survivor_id FROM music_repair_journal WHERE entity_id='a2-t1'"),
              "a1-t1");
    ASSERT_FALSE(s->Close());
  }
}

// Groups that change between the plan and their task: what is left is
// checked again.
TEST_F(SplitStudioTest, GroupsThatChangeBeforeTheirTaskAreCheckedAgain) {
  struct Case {
    const char* name;
    std::string change;
    std::string left;
    int64_t merged;
    std::vector<std::vector<std::string>> mergedIds;
  };
  const std::vector<Case> cases = {
      {"all but one album deleted", "DELETE FROM entities WHERE id IN ('a2','a3')", "a1", 0, {}},
      {"a title changed",
       "UPDATE entities SET attrs=json_set(attrs,'$.title','Green') WHERE "
       "id IN ('a2','a3')",
       "a1,a2,a3",
       0,
       {}},
      {"one of three albums deleted",
       "DELETE FROM entities WHERE id='a2'",
       "a1",
       1,
       {{"a1", "a3"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<Store> s = build({{.id = "a1", .title = "Blue", .tracks = songs(1, 2)},
                                      {.id = "a2", .title = "Blue", .tracks = songs(3, 4)},
                                      {.id = "a3", .title = "Blue", .tracks = songs(5, 6)}});
    ASSERT_TRUE(s);
    auto got = reconcile(*s, [&] { run(*s, c.change); });
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->Groups, 1);
    EXPECT_EQ(got->MergedGroups, c.merged);
    EXPECT_EQ(got->SkippedGroups, 0);
    EXPECT_EQ(got->MergedGroupIDs, c.mergedIds);
    EXPECT_EQ(albums(*s), c.left);
    ASSERT_FALSE(s->Close());
  }
}

// The survivor takes the cleaned title; its canonical name only when no
// other album bears the new one.
TEST_F(SplitStudioTest, SurvivorTakesTheCleanTitleAndAFreeName) {
  struct Case {
    const char* name;
    bool nameTaken;
    std::string canonical;
  };
  const Case cases[] = {
      {"the name is free", false, "Ann \u2014 Blue"},
      {"another album bears the name", true, "Ann \u2014 1999 - Blue"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<AlbumSpec> specs = {{.id = "a1", .title = "1999 - Blue", .tracks = songs(1, 3)},
                                    {.id = "a2", .title = "2001 - Blue", .tracks = songs(4, 4)}};
    if (c.nameTaken) {
      specs.push_back(
          {.id = "b1", .title = "Blue", .tracks = songs(1, 1), .artists = {"artist-bo"}});
    }
    std::unique_ptr<Store> s = build(specs);
    ASSERT_TRUE(s);
    auto got = reconcile(*s);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->AlbumsMerged, 1);
    EXPECT_EQ(text(*s,
                   "SELECT canonical_name || '|' || sort_name || '|' || "
                   "json_extract(attrs,'$.title') || '|' || COALESCE(lookup_key,'NULL') FROM "
                   "entities WHERE id='a1'"),
              c.canonical + "|Blue|Blue|" + textnorm::LookupKey(c.canonical));
    ASSERT_FALSE(s->Close());
  }
}

// A failing statement ends the run with its error and leaves the group as
// it was; a failing plan too.
TEST_F(SplitStudioTest, ErrorsEndTheRunAndRollTheGroupBack) {
  // The derived-row drop and the journal append of a task, and the plan.
  const char* failing[] = {"DELETE FROM hydrate_index WHERE id=?1", "music_repair_journal",
                           "json_group_array"};
  for (const char* needle : failing) {
    SCOPED_TRACE(needle);
    std::unique_ptr<Store> s = build({{.id = "a1", .title = "Blue", .tracks = songs(1, 2)},
                                      {.id = "a2", .title = "Blue", .tracks = songs(3, 4)}});
    ASSERT_TRUE(s);
    const std::string before = dump(*s);
    const base::Context faulty =
        sql::WithStatementFault(ctx_, [needle](std::string_view stmt) -> base::Error {
          if (stmt.find(needle) != std::string_view::npos) return base::Error::New("disk gone");
          return base::Error();
        });
    MusicRepairEnv env{*s, nullptr};
    auto got = ReconcileSplitStudioAlbums(faulty, env);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), "disk gone");
    EXPECT_EQ(dump(*s), before);
    ASSERT_FALSE(s->Close());
  }
}

// A second run finds nothing and changes nothing but its skip marker; the
// third returns without a writer-lock take. Refused groups count in every
// run that plans.
TEST_F(SplitStudioTest, SecondRunChangesNothingAndThirdTakesNoLock) {
  std::unique_ptr<Store> s =
      build({{.id = "a1", .title = "1999 - Blue", .tracks = songs(1, 5)},
             {.id = "a2", .title = "Blue", .tracks = songs(6, 10)},
             {.id = "r1", .title = "Red", .tracks = songs(1, 2)},
             {.id = "r2", .title = "Red", .tracks = {{.no = 2, .title = "Other"}}}});
  ASSERT_TRUE(s);
  auto first = reconcile(*s);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->MergedGroups, 1);
  EXPECT_EQ(first->SkippedGroups, 1);
  EXPECT_EQ(text(*s, "SELECT COUNT(*) FROM music_repair_journal WHERE entity_id='a1'"), "1");

  const int64_t rev = revision(*s);
  const std::string after = dump(*s);
  auto second = reconcile(*s);
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(second->Groups, 1);
  EXPECT_EQ(second->MergedGroups, 0);
  EXPECT_EQ(second->SkippedGroups, 1);
  EXPECT_EQ(revision(*s), rev);
  EXPECT_EQ(dump(*s), after);

  const int64_t takes = s->writerLockStats().takes;
  auto third = reconcile(*s);
  ASSERT_TRUE(third) << third.error().message();
  EXPECT_EQ(third->Groups, 0);
  EXPECT_EQ(s->writerLockStats().takes, takes);
  ASSERT_FALSE(s->Close());
}

}  // namespace
}  // namespace orvane::graph
