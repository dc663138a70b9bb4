// The prunes of trackless album ghosts, orphan artists and orphan labels on
// small catalogues: what protects an entity, which side rows go with it,
// what the journal keeps, how the cutoff and the tasks behave, and that a
// repeated run writes nothing.
#include "graph/music/orphan_prunes.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "graph/music/music_store_test_fixture.h"
#include "graph/music/testing/music_catalog_builder.h"
#include "graph/music/testing/music_catalog_dump.h"
#include "graph/scan/group_commit.h"
#include "graph/search/search_index.h"

namespace orvane::graph {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::UnorderedElementsAreArray;

// Drives the three prunes against a real store and checks the rows left behind through plain SQL.
// Each test fills a small catalogue with the builder or raw inserts, runs a prune through a helper
// that sets up the write batcher and environment, then compares counters, remaining entities and
// journal rows. The pruning helpers turn an error into a test failure plus a count of -1, so a
// failed run cannot pass for one that pruned nothing. Tests finish by handing their prune to
// expectSettled, which repeats it and so must come after the checks on the first run.
class MusicOrphanPrunesTest : public MusicStoreTest {
 protected:
  // The ASSERT leaves only this helper, not the calling test, so after a failed build the test
  // runs on against whatever was stored and may report further failures.
  void build(const MusicCatalogBuilder& b) {
    base::Error err = b.build(ctx_, *store_);
    ASSERT_FALSE(err) << err.message();
  }

  // Statements run in the order given, so a parent row can precede the row that names it, as
  // collections does before collection_items.
  void execAll(const std::vector<std::string>& statements) {
    for (const std::string& s : statements) exec(s);
  }

  // Runs fn with an environment of a real batcher.
  template <typename Fn>
  auto withEnv(Fn fn, std::function<void()> beforeTask = {}) {
    // The batcher is a local and env points to it, so fn must finish all its writes before it
    // returns and must not keep env. The result is returned by value and outlives both.
    MetadataWriteBatcher writes(store_.get(), ctx_);
    MusicRepairEnv env{*store_, &writes, {}, std::move(beforeTask)};
    return fn(env);
  }

  TracklessMusicAlbumPrune pruneAlbums(std::string_view cutoff,
                                       std::function<void()> beforeTask = {}) {
    // The lambda captures cutoff by reference to a view, which is fine because withEnv calls it
    // before returning.
    auto got = withEnv(
        [&](const MusicRepairEnv& env) {
          return pruneTracklessMusicAlbumGhosts(ctx_, env, cutoff);
        },
        std::move(beforeTask));
    // gtest evaluates the streamed message only when the check fails, so error() is not called on
    // a successful result.
    EXPECT_TRUE(got) << got.error().message();
    return got ? *got : TracklessMusicAlbumPrune{.pruned = -1};
  }

  OrphanMusicPrune pruneArtists(std::string_view cutoff) {
    auto got = withEnv(
        [&](const MusicRepairEnv& env) { return pruneOrphanMusicArtists(ctx_, env, cutoff); });
    EXPECT_TRUE(got) << got.error().message();
    return got ? *got : OrphanMusicPrune{.pruned = -1};
  }

  OrphanMusicPrune pruneLabels(std::string_view cutoff) {
    auto got = withEnv(
        [&](const MusicRepairEnv& env) { return pruneOrphanMusicLabels(ctx_, env, cutoff); });
    EXPECT_TRUE(got) << got.error().message();
    return got ? *got : OrphanMusicPrune{.pruned = -1};
  }

  // Reads the first column only, in the order the query yields. Callers that match with
  // ElementsAre need an ORDER BY or a single row. A NULL comes back as the text NULL and cannot be
  // told from a stored string of that spelling.
  std::vector<std::string> strings(const std::string& query) {
    std::vector<std::string> out;
    base::Error err = store_->DB().Query(ctx_, query, {}, [&](const base::sqlite::Row& r) {
      out.push_back(r.IsNull(0) ? "NULL" : r.Text(0));
      return base::Error();
    });
    EXPECT_FALSE(err) << err.message();
    return out;
  }

  // Gives -1 unless the query yields exactly one row, so a missing row fails a comparison with a
  // real count. The value must be numeric: std::stoll throws on the text that strings() returns
  // for a NULL.
  int64_t number(const std::string& query) {
    auto got = strings(query);
    return got.size() == 1 ? std::stoll(got[0]) : -1;
  }

  // Leaves out the lines with music_repair_clean: so that two dumps compare equal when only those
  // marks differ. Any other changed line still shows up.
  std::string dump() {
    std::istringstream in(musicCatalogDump(store_->DB()));
    std::string out, line;
    while (std::getline(in, line)) {
      if (line.find("music_repair_clean:") == std::string::npos) out += line + "\n";
    }
    return out;
  }

  // A second run prunes nothing and changes nothing; a third returns
  // without a writer-lock take.
  void expectSettled(const std::function<int64_t()>& prune) {
    // The revision and the dump are both taken before the second run, as either could reveal a
    // write that the other misses.
    const int64_t rev = number("SELECT revision FROM music_graph_revision");
    const std::string before = dump();
    EXPECT_EQ(prune(), 0);
    EXPECT_EQ(number("SELECT revision FROM music_graph_revision"), rev);
    EXPECT_EQ(dump(), before);
    // Sampled after the second run, which may still take the writer lock; only the third run lies
    // between the two readings.
    const int64_t takes = store_->writerLockStats().takes;
    EXPECT_EQ(prune(), 0);
    EXPECT_EQ(store_->writerLockStats().takes, takes);
  }
};

// An album ghost goes with its evidence, search, browse and migration rows
// and leaves a journal row; each protection keeps an album of its own.
TEST_F(MusicOrphanPrunesTest, AlbumGhostsGoUnlessSomethingHoldsThem) {
  // The id doubles as the title. An empty setup means that the album is either a bare ghost or
  // gets its protection from the builder calls below.
  struct Case {
    std::string id;
    std::vector<std::string> setup;  // run after the build
    bool kept;
  };
  // Four of the fifteen albums go. The map rows show that a holder counts only if it stays itself:
  // album-mapped goes and takes album-canonical with it, while album-fav is kept by its favourite
  // and so holds album-canonical-held. A map row from an album to itself holds nothing.
  const std::vector<Case> cases = {
      {"album-ghost", {}, false},
      {"album-mapped",
       {"INSERT INTO entity_canonical_map(entity_id,canonical_entity_id,kind,updated_at) "
        "VALUES('album-mapped','album-canonical','music.album','t')"},
       false},
      {"album-self",
       {"INSERT INTO entity_canonical_map(entity_id,canonical_entity_id,kind,updated_at) "
        "VALUES('album-self','album-self','music.album','t')"},
       false},
      // Held only by album-mapped, a ghost: it goes in the same run.
      {"album-canonical", {}, false},
      {"album-canonical-held",
       {"INSERT INTO entity_canonical_map(entity_id,canonical_entity_id,kind,updated_at) "
        "VALUES('album-fav','album-canonical-held','music.album','t')"},
       true},
      {"album-track", {}, true},
      {"album-on",
       {"INSERT INTO relationships(id,from_entity_id,to_entity_id,rel_type,created_at) "
        "VALUES('r-on','t-loose','album-on','music.on','t')"},
       true},
      {"album-file",
       {"INSERT INTO file_entities(file_id,entity_id,role) VALUES('f-any','album-file','')"},
       true},
      {"album-source", {}, true},
      {"album-fav",
       {"INSERT INTO favorites(entity_id,profile_id,created_at) VALUES('album-fav','default','t')"},
       true},
      {"album-coll",
       {"INSERT INTO collections(id,name,type,created_by,created_at) "
        "VALUES('c1','One','static','owner','t')",
        "INSERT INTO collection_items(collection_id,entity_id) VALUES('c1','album-coll')"},
       true},
      {"album-play",
       {"INSERT INTO play_events(id,entity_id,event_type,created_at) "
        "VALUES('p1','album-play','play','t')"},
       true},
      {"album-progress",
       {"INSERT INTO playback_progress(id,entity_id,position_sec,updated_at) "
        "VALUES('g1','album-progress',12,'t')"},
       true},
      {"album-imported",
       {"INSERT INTO import_runs(id,source_type,instance_id,snapshot_hash,adapter_version,"
        "normalizer_version,graph_revision,state,created_at,updated_at) "
        "VALUES('run1','plex','i1','h','1','1',0,'previewed','t','t')",
        "INSERT INTO import_user_state(source_type,instance_id,source_key,profile_id,entity_id,"
        "applied_at,value_hash,run_id) VALUES('plex','i1','k','default','album-imported','t','h',"
        "'run1')"},
       true},
      {"album-chosen",
       {"INSERT INTO artwork_selections(entity_id,slot,artwork_id,source,updated_at) "
        "SELECT entity_id,'primary',id,'owner','t' FROM artwork WHERE entity_id='album-chosen'"},
       true},
  };
  MusicCatalogBuilder b;
  for (const Case& c : cases) b.addAlbum({.id = c.id, .title = c.id});
  // album-track is linked to its track both by the album id and by a has-track edge. t-loose has
  // no album here, so that the music.on row in the setup is the one link to album-on.
  b.addTrack({.id = "t-held", .title = "Held", .albumId = "album-track"});
  b.addHasTrack({.albumId = "album-track", .trackId = "t-held"});
  b.addTrack({.id = "t-loose", .title = "Loose"});
  b.addFile({.id = "f-any", .path = "/music/any.flac"});
  // The file's album source is what holds album-source; f-any above exists for the file_entities
  // row of album-file.
  b.addFile({.id = "f-src", .path = "/music/src.flac", .albumSource = "album-source"});
  // Both this album and album-ghost have artwork, but only this one gets an owner's selection in
  // its setup, so the pair shows that artwork alone does not hold an album.
  b.addArtwork({.entityId = "album-chosen", .address = "file:///covers/chosen.jpg"});
  b.addArtwork({.entityId = "album-ghost", .address = "file:///covers/ghost.jpg"});
  build(b);
  // Setups run once every album exists, since a case may name one listed later:
  // album-canonical-held inserts a map row for album-fav.
  for (const Case& c : cases) execAll(c.setup);
  // The ghost's side rows: an artist edge (which does not hold it), an
  // identifier, evidence, a migration match and a browse row.
  execAll({
      "INSERT INTO entities(id,type,canonical_name,mode_id,attrs,created_at,updated_at) "
      "VALUES('artist-a','music.artist','Artist A','music','{}','t','t')",
      "INSERT INTO relationships(id,from_entity_id,to_entity_id,rel_type,role,created_at) "
      "VALUES('r-by','album-ghost','artist-a','music.by','album_artist','t')",
      "INSERT INTO external_ids(id,entity_id,provider,external_id) "
      "VALUES('x1','album-ghost','musicbrainz.release','mb-ghost-1')",
      "INSERT INTO observations(id,subject_type,subject_id,namespace,key,created_at) "
      "VALUES('o1','entity','album-ghost','music','k','t')",
      "INSERT INTO media_tags(id,subject_type,subject_id,container,key) "
      "VALUES('m1','entity','album-ghost','tag','k')",
      "INSERT INTO feature_vectors(id,subject_type,subject_id,model,dim,created_at) "
      "VALUES('v1','entity','album-ghost','m',2,'t')",
      "INSERT OR IGNORE INTO import_runs(id,source_type,instance_id,snapshot_hash,adapter_version,"
      "normalizer_version,graph_revision,state,created_at,updated_at) "
      "VALUES('run1','plex','i1','h','1','1',0,'previewed','t','t')",
      "INSERT INTO import_items(run_id,source_key,item_type,normalized_json,payload_hash) "
      "VALUES('run1','album','album','{}','h')",
      "INSERT INTO import_matches(run_id,source_key,orvane_entity_id,rule,status) "
      "VALUES('run1','album','album-ghost','r','matched')",
      "INSERT OR REPLACE INTO hydrate_index(id,type,title,updated_at) "
      "VALUES('album-ghost','music.album','Ghost','t')",
  });
  // Indexing has to follow the inserts and precede the prune, or the ghosts would have no search
  // rows to lose.
  SearchIndex search(*store_);
  ASSERT_FALSE(search.EnsureSchema(ctx_));
  auto indexed = search.RefreshBatch(ctx_, 10000);
  ASSERT_TRUE(indexed) << indexed.error().message();

  std::vector<std::string> kept, pruned;
  for (const Case& c : cases) (c.kept ? kept : pruned).push_back(c.id);
  // Written by hand, unlike the pruned vector, so a new case with kept set to false must be added
  // here too.
  const std::string prunedList = "('album-ghost','album-mapped','album-self','album-canonical')";
  // Counted before the prune, while the rows still exist. With all four albums indexed, four meta
  // rows times 4 gives 16.
  const int64_t searchRows =
      number("SELECT (SELECT COUNT(*) FROM orvane_entity_search_meta WHERE entity_id IN " +
             prunedList + ") * 4");  // meta, words, substrings and keys: one row each
  const int64_t browseRows = number("SELECT COUNT(*) FROM hydrate_index WHERE id IN " + prunedList);
  // Guards against an empty index, where the later comparison of search rows would hold as 0
  // against 0 and prove nothing.
  ASSERT_GT(searchRows, 0);
  // Read now because the entity row is gone after the prune; the journal is compared with it
  // further down.
  const std::vector<std::string> ghostBefore =
      strings("SELECT canonical_name||'|'||attrs FROM entities WHERE id='album-ghost'");

  TracklessMusicAlbumPrune got = pruneAlbums("");
  EXPECT_EQ(got.pruned, static_cast<int64_t>(pruned.size()));
  // One row each from observations, media_tags and feature_vectors, all inserted for album-ghost.
  EXPECT_EQ(got.evidenceRows, 3);
  EXPECT_EQ(got.searchIndexRows, searchRows);
  EXPECT_EQ(got.derivedIndexRows, browseRows);
  EXPECT_EQ(got.importMatchRows, 1);
  EXPECT_EQ(got.previousVersion, 0);
  EXPECT_EQ(got.currentVersion, 1);
  EXPECT_THAT(strings("SELECT id FROM entities WHERE type='music.album'"),
              UnorderedElementsAreArray(kept));
  // Each string carries a table and the column to filter on, so the loop only appends the list, as
  // in hydrate_index WHERE id IN ('album-ghost',...).
  for (const char* table :
       {"observations WHERE subject_id", "media_tags WHERE subject_id",
        "feature_vectors WHERE subject_id", "import_matches WHERE orvane_entity_id",
        "orvane_entity_search_meta WHERE entity_id", "orvane_entity_search_keys WHERE entity_id",
        "orvane_entity_search_fts WHERE entity_id", "hydrate_index WHERE id"}) {
    SCOPED_TRACE(table);
    EXPECT_EQ(number(std::string("SELECT COUNT(*) FROM ") + table + " IN " + prunedList), 0);
  }
  // A kept album still has its search row, which a prune that simply emptied the index would fail.
  EXPECT_EQ(number("SELECT COUNT(*) FROM orvane_entity_search_meta WHERE entity_id='album-fav'"),
            1);
  EXPECT_THAT(strings("SELECT value FROM meta WHERE key='trackless_music_album_prune_version'"),
              ElementsAre("1"));

  // The journal keeps what the ghost was.
  EXPECT_THAT(strings("SELECT entity_id FROM music_repair_journal WHERE repair='orphan_prune' "
                      "AND action='prune' AND entity_type='music.album'"),
              UnorderedElementsAreArray(pruned));
  // Comparing whole vectors also demands exactly one journal row for the ghost, since ghostBefore
  // holds one string.
  EXPECT_EQ(strings("SELECT name||'|'||attrs_before FROM music_repair_journal "
                    "WHERE entity_id='album-ghost'"),
            ghostBefore);
  const std::vector<std::string> detail =
      strings("SELECT detail FROM music_repair_journal WHERE entity_id='album-ghost'");
  // Fatal, because detail[0] is read next and would be out of bounds on an empty result.
  ASSERT_EQ(detail.size(), 1u);
  EXPECT_THAT(detail[0], HasSubstr("\"provider\":\"musicbrainz.release\",\"id\":\"mb-ghost-1\""));
  EXPECT_THAT(detail[0], HasSubstr("file:///covers/ghost.jpg"));

  expectSettled([&] { return pruneAlbums("").pruned; });
  // A cutoff not used before, so the clean plan left by the runs above does not cover it. The
  // version stored by the first run is now reported as the previous one.
  EXPECT_EQ(pruneAlbums("2099-01-01T00:00:00Z").previousVersion, 1);
}

// Ghosts go in tasks of at most kMusicPruneTaskEntities; a task spares a
// ghost that gained a favourite after the plan.
TEST_F(MusicOrphanPrunesTest, AlbumGhostTasksRecheckTheirAlbums) {
  // The recursion counts i from 0 to 449 and gives 450 albums, ghost-000 to ghost-449. The zero
  // padding makes text order match number order.
  exec(
      "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i+1 FROM n WHERE i<449) "
      "INSERT INTO entities(id,type,canonical_name,mode_id,attrs,created_at,updated_at) "
      "SELECT printf('ghost-%03d',i),'music.album','Ghost '||i,'music','{}',"
      "'2020-01-01T00:00:00Z','t' FROM n");
  int tasks = 0;
  TracklessMusicAlbumPrune got = pruneAlbums("", [&] {
    // The favourite arrives when the plan is made and one task has been through. Taken in id
    // order, ghost-300 is the 301st album and cannot be in the first task: three tasks for 450
    // albums mean fewer than 225 in each.
    if (++tasks == 2) {
      exec(
          "INSERT INTO favorites(entity_id,profile_id,created_at) "
          "VALUES('ghost-300','default','t')");
    }
  });
  // Holds for a task size from 150 to 224; changing kMusicPruneTaskEntities beyond that range
  // changes this count.
  EXPECT_EQ(tasks, 3);
  EXPECT_EQ(got.pruned, 449);
  EXPECT_THAT(strings("SELECT id FROM entities WHERE type='music.album'"),
              ElementsAre("ghost-300"));
  // The spared album leaves no journal row: 450 planned less one gives 449 in the result and in
  // the journal alike.
  EXPECT_EQ(number("SELECT COUNT(*) FROM music_repair_journal WHERE repair='orphan_prune'"), 449);
  expectSettled([&] { return pruneAlbums("").pruned; });
}

// With a cutoff only albums created in an earlier second go; a clean plan
// skips only the same cutoff, so the ones spared go without a cutoff.
TEST_F(MusicOrphanPrunesTest, CutoffSparesNewerAlbumsUntilAPruneWithoutOne) {
  // The fractions matter because a dot sorts before Z: as plain text, 2025-01-01T00:00:00.5
  // followed by Z comes before 2025-01-01T00:00:00Z, though it is later. at-frac would then be
  // pruned by a bare text comparison.
  exec(
      "INSERT INTO entities(id,type,canonical_name,mode_id,attrs,created_at,updated_at) VALUES"
      "('old','music.album','Old','music','{}','2024-12-31T23:59:59Z','t'),"
      "('old-frac','music.album','Old frac','music','{}','2024-12-31T23:59:59.999Z','t'),"
      "('at','music.album','At','music','{}','2025-01-01T00:00:00Z','t'),"
      "('at-frac','music.album','At frac','music','{}','2025-01-01T00:00:00.500000000Z','t'),"
      "('later','music.album','Later','music','{}','2025-01-02T00:00:00Z','t')");
  // The cutoff is cut down to its whole second, so at-frac at .500 is spared even though it is
  // earlier than .700.
  auto cutoff = base::ParseRFC3339("2025-01-01T00:00:00.700Z");
  ASSERT_TRUE(cutoff);
  EXPECT_EQ(musicPruneCutoffText(*cutoff), "2025-01-01T00:00:00Z");

  // Uses the entry point that takes a time. The text cutoff in the settled check below equals this
  // one after truncation, so both count as the same cutoff.
  auto first = withEnv([&](const MusicRepairEnv& env) {
    return PruneTracklessMusicAlbumGhostsBefore(ctx_, env, *cutoff);
  });
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->pruned, 2);
  EXPECT_THAT(strings("SELECT id FROM entities ORDER BY id"),
              ElementsAre("at", "at-frac", "later"));
  expectSettled([&] { return pruneAlbums("2025-01-01T00:00:00Z").pruned; });

  // The three spared albums go now: the clean plan recorded under the earlier cutoff does not stop
  // a run with an empty one.
  EXPECT_EQ(pruneAlbums("").pruned, 3);
  EXPECT_THAT(strings("SELECT COUNT(*) FROM entities"), ElementsAre("0"));
}

// Any relationship holds an artist or a label, so does the canonical map on
// either side; an identifier holds only a label. Without the search tables
// the prunes count no search rows.
TEST_F(MusicOrphanPrunesTest, ArtistsAndLabelsGoWithoutAnyLink) {
  // artist-orphan and label-ided each have one identifier and nothing else, which sets the two
  // rules side by side: the artist goes, the label stays. The collaboration edge covers both ends
  // of a relationship, the map row both of its sides. album-x is there to give label-edge an
  // incoming edge.
  execAll({
      "INSERT INTO entities(id,type,canonical_name,mode_id,attrs,created_at,updated_at) VALUES"
      "('artist-orphan','music.artist','Orphan','music','{\"name\":\"Orphan\"}','t','t'),"
      "('artist-collab','music.artist','Collab','music','{}','t','t'),"
      "('artist-other','music.artist','Other','music','{}','t','t'),"
      "('artist-mapped','music.artist','Mapped','music','{}','t','t'),"
      "('artist-canon','music.artist','Canon','music','{}','t','t'),"
      "('artist-fav','music.artist','Fav','music','{}','t','t'),"
      "('label-orphan','music.label','Orphan Label','music','{}','t','t'),"
      "('label-ided','music.label','Ided Label','music','{}','t','t'),"
      "('label-edge','music.label','Edge Label','music','{}','t','t'),"
      "('album-x','music.album','X','music','{}','t','t')",
      "INSERT INTO relationships(id,from_entity_id,to_entity_id,rel_type,created_at) VALUES"
      "('r1','artist-collab','artist-other','music.collaborated_with','t'),"
      "('r2','album-x','label-edge','music.label','t')",
      "INSERT INTO entity_canonical_map(entity_id,canonical_entity_id,kind,updated_at) "
      "VALUES('artist-mapped','artist-canon','music.artist','t')",
      "INSERT INTO favorites(entity_id,profile_id,created_at) VALUES('artist-fav','default','t')",
      "INSERT INTO external_ids(id,entity_id,provider,external_id) VALUES"
      "('x1','artist-orphan','musicbrainz','mb-artist'),('x2','label-ided','musicbrainz','mb-l')",
  });

  // One of six artists and one of three labels go, which leaves the seven ids listed below.
  OrphanMusicPrune artists = pruneArtists("");
  EXPECT_EQ(artists.pruned, 1);
  EXPECT_EQ(artists.searchIndexRows, 0);
  OrphanMusicPrune labels = pruneLabels("");
  EXPECT_EQ(labels.pruned, 1);
  EXPECT_EQ(labels.searchIndexRows, 0);
  EXPECT_THAT(strings("SELECT id FROM entities WHERE type IN ('music.artist','music.label')"),
              UnorderedElementsAreArray(std::vector<std::string>{
                  "artist-collab", "artist-other", "artist-mapped", "artist-canon", "artist-fav",
                  "label-ided", "label-edge"}));
  // Joining the columns with || makes the whole text NULL if any of them is NULL, so this also
  // requires all five to be set. The exact match fixes the JSON key order, a null url and empty
  // arrays where there is nothing to list.
  EXPECT_THAT(strings("SELECT entity_id||'|'||entity_type||'|'||name||'|'||attrs_before||'|'||"
                      "detail FROM music_repair_journal ORDER BY entity_id"),
              ElementsAre("artist-orphan|music.artist|Orphan|{\"name\":\"Orphan\"}|"
                          "{\"externalIds\":[{\"provider\":\"musicbrainz\",\"id\":"
                          "\"mb-artist\",\"url\":null}],\"artwork\":[]}",
                          "label-orphan|music.label|Orphan Label|{}|"
                          "{\"externalIds\":[],\"artwork\":[]}"));
  // The identifier row goes with its artist and survives only in the journal detail checked above.
  EXPECT_EQ(number("SELECT COUNT(*) FROM external_ids WHERE entity_id='artist-orphan'"), 0);

  expectSettled([&] { return pruneArtists("").pruned; });
  expectSettled([&] { return pruneLabels("").pruned; });
}

}  // namespace
}  // namespace orvane::graph
