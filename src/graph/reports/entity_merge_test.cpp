// The entity merge: everything that names the loser ends on the survivor,
// every conflict keeps the survivor's own data, no duplicate edge or row
// appears, and a failed merge rolled back by its caller changes nothing.
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/log.h"
#include "graph/artwork/artworks.h"
#include "graph/catalog/catalog.h"
#include "graph/reads_test_fixture.h"
#include "graph/reports/merge.h"

namespace orvane::graph {
namespace {

namespace sql = base::sqlite;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

// Each test seeds rows that name a loser and a survivor, runs the merge and compares what the
// tables then hold. An error object is true on failure, so ASSERT_FALSE(merge(...)) demands
// success. Query results are compared as text: columns are joined with "|", a SQL NULL prints as
// "NULL", and rows() yields one such string per row.
class EntityMergeTest : public ReadsFixture {
 protected:
  // The tests use these three ids without creating them. L and S share a type, while X is of
  // another type and serves as the neutral far end of edges and as the other member of version
  // sets.
  void SetUp() override {
    ReadsFixture::SetUp();
    entity("L", "music.artist", "Loser");
    entity("S", "music.artist", "Survivor");
    entity("X", "music.album", "Album X");
  }

  // Runs the merge as the only work of one exclusive write transaction and hands its error back to
  // the test. mergeEntityTx works inside a transaction that its caller owns, so undoing a failed
  // merge is up to RunExclusiveWriteTx; the failure test at the end depends on that.
  base::Error merge(const std::string& loser, const std::string& survivor) {
    return store().RunExclusiveWriteTx(
        ctx(), [&](sql::Tx& tx) { return mergeEntityTx(ctx(), tx, loser, survivor); });
  }

  // Goes through the catalog instead of a plain INSERT, so the edge exists together with a claim
  // that backs it. Edges meant to have no claim are made with rel() or raw SQL. The helper returns
  // void because ASSERT_TRUE can only be used in a void function.
  void claim(const std::string& from, const std::string& to, const std::string& type,
             const std::string& role, const std::string& source, const std::string& evidence = "") {
    core::RelationshipClaim c;
    c.fromEntityId = from;
    c.toEntityId = to;
    c.relationshipType = type;
    c.role = role;
    c.source = source;
    c.evidenceCode = evidence;
    auto res = store().catalog().AssertRelationship(ctx(), c);
    ASSERT_TRUE(res) << res.error().message();
  }

  // The row id is the table name followed by the entity id, for example "online_enrich_queueL", so
  // a test can tell whether a job row was moved or replaced. An empty lastError is stored as NULL.
  // The columns for priority and rerun requests are left to their schema defaults.
  void queueJob(const std::string& table, const std::string& entityId, const std::string& status,
                int attempts = 0, const std::string& lastError = "") {
    const std::string payload = table == "online_enrich_queue" ? ",payload_json" : "";
    const std::string payloadValue = table == "online_enrich_queue" ? ",'{}'" : "";
    // Table and column names cannot be bound as SQL parameters, so they are concatenated, while
    // the row's own values are bound. Only online_enrich_queue gets the extra payload column,
    // filled with an empty JSON object.
    exec("INSERT INTO " + table + "(id,entity_id,status,attempts,last_error,created_at," +
             "updated_at" + payload + ") VALUES(?,?,?,?,?,'2024-01-01T00:00:00Z'," +
             "'2024-01-01T00:00:00Z'" + payloadValue + ")",
         {table + entityId, entityId, status, attempts,
          lastError.empty() ? sql::Arg() : sql::Arg(lastError)});
  }
};

// A normal merge ends with the loser's row gone, so equal ids must be caught before any step runs.
// Including updated_at in the comparison shows that the row is not even touched.
TEST_F(EntityMergeTest, MergingIntoItselfChangesNothing) {
  const std::string before = one("SELECT updated_at,attrs FROM entities WHERE id='S'");
  ASSERT_FALSE(merge("S", "S"));
  EXPECT_EQ(one("SELECT updated_at,attrs FROM entities WHERE id='S'"), before);
}

TEST_F(EntityMergeTest, SurvivorAttributesWinAndEmptyDescriptionIsFilled) {
  // The survivor's null genre is an explicit value, not a gap to fill. It beats the loser's "Rock"
  // and, as in a JSON merge patch, removes the key from the result.
  exec(R"(UPDATE entities SET attrs='{"year":1999,"genre":null}',description='' WHERE id='S')");
  exec(R"(UPDATE entities SET attrs='{"year":2001,"label":"Lab","genre":"Rock"}',)"
       R"(description='From the loser' WHERE id='L')");
  ASSERT_FALSE(merge("L", "S"));
  // The year is in both and stays 1999, and the label is only on the loser and is taken over.
  // json_type would give lower-case "null" for a stored JSON null, so the "NULL" here means that
  // the genre key is absent. The name is not merged.
  EXPECT_EQ(one("SELECT json_extract(attrs,'$.year'),json_extract(attrs,'$.label'),"
                "json_type(attrs,'$.genre'),description,canonical_name FROM entities WHERE id='S'"),
            "1999|Lab|NULL|From the loser|Survivor");
  EXPECT_EQ(one("SELECT COUNT(*) FROM entities WHERE id='L'"), "0");

  // A survivor with a description keeps it.
  entity("L2", "music.artist", "Loser 2");
  exec("UPDATE entities SET description='Other' WHERE id='L2'");
  ASSERT_FALSE(merge("L2", "S"));
  EXPECT_EQ(one("SELECT description FROM entities WHERE id='S'"), "From the loser");
}

TEST_F(EntityMergeTest, RelationshipsFoldWithoutDuplicateEdgesAndKeepTheirClaims) {
  entity("Y", "music.album", "Album Y");
  entity("Z", "music.album", "Album Z");
  // X points at both entities with the same type and role, so re-pointing the loser's edge would
  // give a second identical edge. The two claims have different sources so that the check below
  // can see both of them arrive on the edge that is kept.
  claim("X", "L", "music.by", "album_artist", "scan");
  claim("X", "S", "music.by", "album_artist", "nfo");
  claim("L", "S", "music.related", "", "scan");          // joins loser and survivor
  rel("Y", "L", "music.by", "track_artist", "sidecar");  // no claims
  // A NULL role on the loser's edge folds into the survivor's empty role.
  exec(
      "INSERT INTO relationships(id,from_entity_id,to_entity_id,rel_type,role,source,created_at) "
      "VALUES('nullrole','Z','L','music.by',NULL,'scan','2024-01-01T00:00:00Z')");
  claim("Z", "S", "music.by", "", "scan");
  // Both edge ids are read before the merge, because afterwards no row matches to_entity_id='L'
  // and the folded edge could no longer be looked up.
  const std::string foldedRel =
      one("SELECT id FROM relationships WHERE from_entity_id='X' AND to_entity_id='L'");
  const std::string keptRel =
      one("SELECT id FROM relationships WHERE from_entity_id='X' AND to_entity_id='S'");
  // The key "credit" is on both edges and "note" only on the one that folds. This covers a
  // conflict, where the kept edge's text wins, and a plain move in the same fold.
  exec(
      "INSERT INTO relationship_attrs(id,relationship_id,key,text_value,source) VALUES"
      "('a1',?,'credit','loser credit','scan'),('a2',?,'note','only loser','scan'),"
      "('a3',?,'credit','survivor credit','scan')",
      {foldedRel, foldedRel, keptRel});

  ASSERT_FALSE(merge("L", "S"));

  EXPECT_EQ(one("SELECT COUNT(*) FROM relationships WHERE from_entity_id='L' OR "
                "to_entity_id='L'"),
            "0");
  // The L to S edge would become S to S once its loser end is re-pointed. The merge has to drop it
  // instead of leaving an entity related to itself.
  EXPECT_EQ(one("SELECT COUNT(*) FROM relationships WHERE from_entity_id='S' AND "
                "to_entity_id='S'"),
            "0");
  EXPECT_THAT(rows("SELECT from_entity_id,rel_type,COALESCE(role,'') FROM relationships "
                   "WHERE to_entity_id='S' ORDER BY from_entity_id"),
              ElementsAre("X|music.by|album_artist", "Y|music.by|track_artist", "Z|music.by|"));
  // The folded edge carries both claims; the nfo claim still elects it.
  EXPECT_THAT(rows("SELECT source FROM relationship_claims WHERE relationship_id=? ORDER BY "
                   "source",
                   {keptRel}),
              ElementsAre("nfo", "scan"));
  EXPECT_EQ(one("SELECT source FROM relationships WHERE id=?", {keptRel}), "nfo");
  EXPECT_THAT(rows("SELECT key,text_value FROM relationship_attrs WHERE relationship_id=? "
                   "ORDER BY key",
                   {keptRel}),
              ElementsAre("credit|survivor credit", "note|only loser"));
  // The losing "credit" row must be deleted as well as the "note" row moved. Otherwise an
  // attribute would be left naming an edge that has been folded away.
  EXPECT_EQ(one("SELECT COUNT(*) FROM relationship_attrs WHERE relationship_id=?", {foldedRel}),
            "0");
  // The claimless edge was re-pointed and got a repair claim of its source.
  EXPECT_EQ(one("SELECT c.source,c.status,c.evidence_code,c.priority FROM relationship_claims c "
                "JOIN relationships r ON r.id=c.relationship_id WHERE r.from_entity_id='Y'"),
            "sidecar|accepted|graph_repair|90");
  // Uniqueness has to treat a NULL role and an empty role as equal. SQL does not consider NULL
  // equal to '', so a plain comparison of the role columns would leave two edges from Z.
  EXPECT_EQ(one("SELECT COUNT(*) FROM relationships WHERE from_entity_id='Z'"), "1");
}

TEST_F(EntityMergeTest, IdentifiersLinksAndArtworkKeepTheSurvivorsOwn) {
  // Conflicts are decided per provider, not per value: mb-l differs from mb-s but has the same
  // provider, so it is dropped. The loser's discogs id meets no rival and moves with its row id
  // "xd" unchanged.
  exec(
      "INSERT INTO external_ids(id,entity_id,provider,external_id) VALUES"
      "('xs','S','musicbrainz.artist','mb-s'),('xl','L','musicbrainz.artist','mb-l'),"
      "('xd','L','discogs.artist','dg-l')");
  addFile("f1");
  addFile("f2");
  // f1 is linked to both entities in the same role, so its links collapse into one. f2 is linked
  // only to the loser, so its link is re-pointed.
  link("f1", "L", "artist");
  link("f1", "S", "artist");
  link("f2", "L", "artist");
  // Same picture by identity hash under different URIs: the loser's copy is
  // materialised, so it overwrites the survivor's row and the row stays.
  artwork("as", "S", "photo", "scan", "file:///s.jpg");
  artwork("al", "L", "photo", "scan", "file:///l.jpg", 0, 0, true);
  artwork("al2", "L", "backdrop", "scan", "file:///l2.jpg");
  exec("UPDATE artwork SET identity_hash='same' WHERE id IN ('as','al')");
  // The selected picture is the one whose row disappears in the fold. The selection must therefore
  // change both its entity and its artwork id, from "al" to "as", or it would point at a deleted
  // row. Its source "owner-pick" is carried along.
  selectArtwork("L", "al", "owner-pick");

  ASSERT_FALSE(merge("L", "S"));

  EXPECT_THAT(rows("SELECT id,provider,external_id FROM external_ids WHERE entity_id='S' "
                   "ORDER BY provider"),
              ElementsAre("xd|discogs.artist|dg-l", "xs|musicbrainz.artist|mb-s"));
  EXPECT_EQ(one("SELECT COUNT(*) FROM external_ids WHERE entity_id='L'"), "0");
  EXPECT_THAT(rows("SELECT file_id,entity_id,role FROM file_entities ORDER BY file_id"),
              ElementsAre("f1|S|artist", "f2|S|artist"));
  // Row "as" keeps its id but now has the loser's URI and materialized flag. The backdrop has no
  // counterpart on the survivor and moves as it is.
  EXPECT_THAT(rows("SELECT id,kind,uri,materialized FROM artwork WHERE entity_id='S' "
                   "ORDER BY id"),
              ElementsAre("al2|backdrop|file:///l2.jpg|0", "as|photo|file:///l.jpg|1"));
  EXPECT_EQ(one("SELECT COUNT(*) FROM artwork WHERE entity_id='L' OR id='al'"), "0");
  EXPECT_EQ(one("SELECT artwork_id,source FROM artwork_selections WHERE entity_id='S'"),
            "as|owner-pick");
}

TEST_F(EntityMergeTest, SurvivorsOwnPrimarySelectionStays) {
  artwork("as", "S", "photo", "scan", "file:///s.jpg");
  artwork("al", "L", "photo", "scan", "file:///l.jpg");
  // An empty source is stored as "user", which is what the check after the merge reads back.
  ASSERT_FALSE(store().artworks().SetArtworkSelection(ctx(), "S", "as", ""));
  // The loser's choice is the newer one and its picture moves over, yet the
  // survivor's own choice stays.
  ASSERT_FALSE(store().artworks().SetArtworkSelection(ctx(), "L", "al", "owner-pick"));
  ASSERT_FALSE(merge("L", "S"));
  EXPECT_EQ(one("SELECT artwork_id,source FROM artwork_selections WHERE entity_id='S'"), "as|user");
  // The loser's selection is discarded, not kept beside the survivor's. Both pictures remain
  // because nothing here gives them a common identity hash.
  EXPECT_EQ(one("SELECT COUNT(*) FROM artwork_selections"), "1");
  EXPECT_EQ(one("SELECT COUNT(*) FROM artwork WHERE entity_id='S'"), "2");
}

// Each table gets one loser row without a rival and one that collides with a row of the survivor.
// In playback_progress the survivor's "kid" row is also the newer one; the rule for differing
// times has its own test below.
TEST_F(EntityMergeTest, PerProfileRowsMoveUnlessTheSurvivorHasThem) {
  exec(
      "INSERT INTO profiles(id,user_id,name,created_at) VALUES('kid','owner','Kid',"
      "'2024-01-01T00:00:00Z')");
  exec(
      "INSERT INTO playback_progress(id,entity_id,profile_id,position_sec,completed,updated_at) "
      "VALUES('p1','L','default',10,0,'2024-02-01T00:00:00Z'),"
      "('p2','L','kid',20,1,'2024-02-01T00:00:00Z'),"
      "('p3','S','kid',5,0,'2024-03-01T00:00:00Z')");
  // For "kid" the survivor's favorite is older than the loser's, 2024-01-05 against 2024-03-02,
  // and still stays. Favorites go by whose row it is, not by date as progress does.
  exec(
      "INSERT INTO favorites(entity_id,profile_id,created_at) VALUES"
      "('L','default','2024-03-01'),('L','kid','2024-03-02'),('S','kid','2024-01-05')");
  exec(
      "INSERT INTO collections(id,name,type,created_by,created_at) VALUES"
      "('c1','One','static','owner','2024-01-01'),('c2','Two','static','owner','2024-01-01')");
  exec(
      "INSERT INTO collection_items(collection_id,entity_id,position) VALUES"
      "('c1','L',3),('c2','L',4),('c2','S',1)");

  addFile("wf");
  // A waveform conflicts only at the same file and resolution. The channel counts differ, 2 on the
  // loser and 1 on the survivor, so the result at resolution 100 shows whose data was kept.
  exec(
      "INSERT INTO waveform_peaks(id,file_id,entity_id,resolution,channels,format,"
      "analyzer_version) VALUES('wl1','wf','L',100,2,'f32',''),('wl2','wf','L',200,2,'f32',''),"
      "('ws1','wf','S',100,1,'f32','')");

  ASSERT_FALSE(merge("L", "S"));

  // The survivor's waveform wins at a resolution both have; the other moves.
  EXPECT_THAT(rows("SELECT id='ws1',resolution,channels FROM waveform_peaks WHERE entity_id='S' "
                   "ORDER BY resolution"),
              ElementsAre("1|100|1", "0|200|2"));
  EXPECT_THAT(rows("SELECT profile_id,position_sec,completed FROM playback_progress "
                   "WHERE entity_id='S' ORDER BY profile_id"),
              ElementsAre("default|10.0|0", "kid|5.0|0"));
  EXPECT_THAT(rows("SELECT profile_id,created_at FROM favorites WHERE entity_id='S' "
                   "ORDER BY profile_id"),
              ElementsAre("default|2024-03-01", "kid|2024-01-05"));
  // The item in c1 moves with its position 3. In c2 both are members, so the survivor's position 1
  // stays and the loser's 4 is dropped.
  EXPECT_THAT(rows("SELECT collection_id,position FROM collection_items WHERE entity_id='S' "
                   "ORDER BY collection_id"),
              ElementsAre("c1|3", "c2|1"));
  // Counts cannot be negative, so a sum of 0 proves that each of the three tables is free of the
  // loser.
  EXPECT_EQ(one("SELECT (SELECT COUNT(*) FROM playback_progress WHERE entity_id='L')+"
                "(SELECT COUNT(*) FROM favorites WHERE entity_id='L')+"
                "(SELECT COUNT(*) FROM collection_items WHERE entity_id='L')"),
            "0");
}

// The loser's rows hold position 10 and completed 1, the survivor's 20 and 0, so the result shows
// which side supplied the values. A tie goes to the survivor: the loser has to be strictly newer
// to win.
TEST_F(EntityMergeTest, NewerProgressPerProfileWins) {
  struct Case {
    std::string profile;
    std::string loserAt, survivorAt;  // "" for no row
    std::string want;                 // position|completed|updated_at on the survivor
  };
  const std::vector<Case> cases = {
      {"loser-newer", "2024-02-01T00:00:00Z", "2024-01-01T00:00:00Z",
       "10.0|1|2024-02-01T00:00:00Z"},
      {"survivor-newer", "2024-01-01T00:00:00Z", "2024-02-01T00:00:00Z",
       "20.0|0|2024-02-01T00:00:00Z"},
      {"tie", "2024-01-01T00:00:00Z", "2024-01-01T00:00:00Z", "20.0|0|2024-01-01T00:00:00Z"},
      // Compared as times, not as text: ".5Z" sorts before "Z" as text.
      {"fraction", "2024-01-01T00:00:00.500000000Z", "2024-01-01T00:00:00Z",
       "10.0|1|2024-01-01T00:00:00.500000000Z"},
      {"loser-only", "2024-01-01T00:00:00Z", "", "10.0|1|2024-01-01T00:00:00Z"},
      {"survivor-only", "", "2024-01-01T00:00:00Z", "20.0|0|2024-01-01T00:00:00Z"},
  };
  // All cases are planted under their own profiles before a single merge, so the test also shows
  // that the choice is made for each profile separately and not once for the entity.
  for (const Case& c : cases) {
    exec("INSERT INTO profiles(id,user_id,name,created_at) VALUES(?,'owner',?,'2024')",
         {c.profile, c.profile});
    if (!c.loserAt.empty()) {
      exec(
          "INSERT INTO playback_progress(id,entity_id,profile_id,position_sec,duration_sec,"
          "completed,updated_at) VALUES(?,'L',?,10,300,1,?)",
          {"l-" + c.profile, c.profile, c.loserAt});
    }
    if (!c.survivorAt.empty()) {
      exec(
          "INSERT INTO playback_progress(id,entity_id,profile_id,position_sec,completed,"
          "updated_at) VALUES(?,'S',?,20,0,?)",
          {"s-" + c.profile, c.profile, c.survivorAt});
    }
  }

  ASSERT_FALSE(merge("L", "S"));

  for (const Case& c : cases) {
    SCOPED_TRACE(c.profile);
    EXPECT_THAT(rows("SELECT position_sec,completed,updated_at FROM playback_progress "
                     "WHERE entity_id='S' AND profile_id=?",
                     {c.profile}),
                ElementsAre(c.want));
    // The survivor's row keeps its id when the loser's values replace its own.
    if (!c.survivorAt.empty()) {
      EXPECT_EQ(
          one("SELECT id FROM playback_progress WHERE entity_id='S' AND profile_id=?", {c.profile}),
          "s-" + c.profile);
    }
  }
  // Only the loser's rows set a duration. Finding 300 on the survivor's row id proves that the
  // whole set of values was taken over, not just the position and the completed flag.
  EXPECT_EQ(one("SELECT duration_sec FROM playback_progress WHERE id='s-loser-newer'"), "300.0");
  EXPECT_EQ(one("SELECT COUNT(*) FROM playback_progress WHERE entity_id='L'"), "0");
}

TEST_F(EntityMergeTest, InvalidAttrsAreReadAsEmptyObjectsAndLogged) {
  struct Case {
    std::string name;
    std::optional<std::string> loser, survivor;  // nullopt stores NULL
    std::string want;
    std::vector<std::string> logged;  // "loser" / "survivor", in id order
  };
  // Text that is present but not a JSON object is read as {} and logged, and that includes valid
  // JSON such as 42, an array or null. SQL NULL, empty and whitespace-only text also count as {}
  // but are not logged. The last case shows nested objects being merged key by key: n gets x from
  // the loser and y from the survivor. Results are compared as text, so key order matters too.
  const std::vector<Case> cases = {
      {"invalid loser",
       "{\"label\":",
       R"({"year":1999,"genre":null})",
       R"({"year":1999})",
       {"loser"}},
      {"invalid survivor",
       R"({"year":2001,"label":"Lab"})",
       "not json",
       R"({"year":2001,"label":"Lab"})",
       {"survivor"}},
      {"both invalid", R"({"secret":)", "garbage]", "{}", {"loser", "survivor"}},
      {"loser array", R"([1,2])", R"({"year":1999})", R"({"year":1999})", {"loser"}},
      {"survivor array", R"({"label":"Lab"})", R"(["x"])", R"({"label":"Lab"})", {"survivor"}},
      {"survivor number", R"({"label":"Lab"})", "42", R"({"label":"Lab"})", {"survivor"}},
      {"survivor JSON null", R"({"label":"Lab"})", "null", R"({"label":"Lab"})", {"survivor"}},
      {"null loser", std::nullopt, R"({"year":1999})", R"({"year":1999})", {}},
      {"null survivor", R"({"label":"Lab"})", std::nullopt, R"({"label":"Lab"})", {}},
      {"both empty", "", "", "{}", {}},
      {"blank loser", "  ", R"({"a":1})", R"({"a":1})", {}},
      {"blank survivor with tabs and newlines", R"({"a":1})", "\t\n ", R"({"a":1})", {}},
      {"both valid",
       R"({"year":2001,"label":"Lab","n":{"x":1}})",
       R"({"year":1999,"n":{"y":2}})",
       R"({"year":1999,"label":"Lab","n":{"x":1,"y":2}})",
       {}},
  };
  // The attribute indexes refuse malformed text on write; they go here so
  // that the test can plant it, as a damaged catalogue could hold it. The
  // merge must not depend on them.
  for (const std::string& index :
       rows("SELECT name FROM sqlite_master WHERE type='index' AND tbl_name='entities' "
            "AND sql LIKE '%json_extract(attrs%'")) {
    // The statement needs the index name spliced in, since an identifier cannot be bound. The
    // names come from sqlite_master, so an index added later over json_extract(attrs is dropped as
    // well.
    exec("DROP INDEX " + index);
  }
  std::mutex mu;
  std::vector<std::string> logged;
  base::SetLogSinkForTest([&](std::string_view line) {
    // Other log lines may arrive while the merge runs. Only those with the merge's own prefix are
    // kept, so the count compared below is not disturbed by them.
    if (line.find("entity merge: ") == std::string_view::npos) return;
    std::lock_guard<std::mutex> l(mu);
    logged.emplace_back(line);
  });
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    // The ids differ only in their second letter, and "al0" sorts before "as0". With messages
    // written in id order, the loser's line comes first when both sides are invalid.
    const std::string l = "al" + std::to_string(i), s = "as" + std::to_string(i);
    entity(l, "music.album", "Loser " + std::to_string(i));
    entity(s, "music.album", "Survivor " + std::to_string(i));
    auto text = [](const std::optional<std::string>& v) { return v ? sql::Arg(*v) : sql::Arg(); };
    // A counted play of the loser: moving it runs the play-count triggers
    // over the loser's attrs, which must not meet text that is not JSON.
    exec(
        "INSERT INTO play_events(id,entity_id,profile_id,event_type,created_at) "
        "VALUES(?,?,'default','play','2024-01-01T00:00:00Z')",
        {"pe" + std::to_string(i), l});
    // The attributes are planted after the play event, so the insert still meets the text that
    // entity() stored. It also overwrites any count held there, which means that the playCount of
    // 1 checked below has to come from the merge.
    exec("UPDATE entities SET attrs=? WHERE id=?", {text(c.loser), l});
    exec("UPDATE entities SET attrs=? WHERE id=?", {text(c.survivor), s});
    {
      // The lock has its own block so that it is released before the merge. The sink takes the
      // same mutex when the merge logs, and a std::mutex held across that call would deadlock.
      std::lock_guard<std::mutex> lock(mu);
      logged.clear();
    }

    base::Error err = merge(l, s);
    ASSERT_FALSE(err) << err.message();

    // The survivor's attrs as merged, and the moved play counted.
    EXPECT_EQ(one("SELECT json_remove(attrs,'$.playCount') FROM entities WHERE id=?", {s}), c.want);
    EXPECT_EQ(one("SELECT json_extract(attrs,'$.playCount') FROM entities WHERE id=?", {s}), "1");
    EXPECT_EQ(one("SELECT COUNT(*) FROM entities WHERE id=?", {l}), "0");
    std::lock_guard<std::mutex> lock(mu);
    EXPECT_EQ(logged.size(), c.logged.size());
    // The loop below uses one index for both lists, so with different lengths it could read past
    // the end of the expected one. The mismatch has already been reported, and the remaining cases
    // still run.
    if (logged.size() != c.logged.size()) continue;
    // The whole message after the time: both ids, never the attribute text.
    for (size_t k = 0; k < logged.size(); ++k) {
      const std::string& side = c.logged[k];
      EXPECT_THAT(logged[k], ::testing::EndsWith(" entity merge: attrs of " + side + " " +
                                                 (side == "loser" ? l : s) +
                                                 " are not a JSON object, read as {} (merging " +
                                                 l + " into " + s + ")\n"));
    }
  }
  base::SetLogSinkForTest(nullptr);
}

TEST_F(EntityMergeTest, LocksMembershipsAndImportedStateMoveToTheSurvivor) {
  // The second pair is needed for the lock conflict, since S has no lock while S2 has one. It also
  // keeps v2 and v3 apart: S already holds a membership for fc in v2, so an L2 merged into S would
  // clash there.
  entity("L2", "music.artist", "Loser 2");
  entity("S2", "music.artist", "Survivor 2");
  exec(
      "INSERT INTO identity_locks(entity_id,source,locked_at) VALUES"
      "('L','owner','2024-01-01'),('L2','loser-lock','2024-01-02'),"
      "('S2','survivor-lock','2024-01-03')");

  addFile("fa");
  addFile("fb");
  addFile("fc");
  addFile("fd");
  entity("Y", "music.album", "Album Y");
  // v1: the loser's member moves with its id and stays primary.
  versionSet("v1", "track", {{"L", "fa"}, {"X", "fa"}});
  // v2: the set already names the survivor for another file: the loser's
  // member moves too, one membership per file.
  versionSet("v2", "track", {{"L", "fb"}, {"S", "fc"}, {"X", "fb"}});
  // v3: two loser members in one set, for two files: both move.
  versionSet("v3", "album", {{"L2", ""}, {"L2", "fc"}, {"X", ""}}, 1);
  // v4 and v5: the survivor already holds fd's membership (in v5), so the
  // loser's member of v4 for fd stays behind and goes with the loser; v4's
  // primary becomes its other member.
  versionSet("v4", "track", {{"L", "fd"}, {"X", "fd"}});
  versionSet("v5", "track", {{"S", "fd"}, {"Y", "fd"}});

  exec(
      "INSERT INTO import_runs(id,source_type,instance_id,snapshot_hash,adapter_version,"
      "normalizer_version,graph_revision,state,created_at,updated_at) "
      "VALUES('run','jf','i1','h','1','1',0,'applied','2024','2024')");
  // Both rows have the same source, instance and profile and differ in source_key, so they do not
  // conflict once both name the survivor. Each keeps its own rating.
  exec(
      "INSERT INTO import_user_state(source_type,instance_id,source_key,profile_id,entity_id,"
      "rating,applied_at,value_hash,run_id) VALUES"
      "('jf','i1','k1','default','L',4,'2024','h1','run'),"
      "('jf','i1','k2','default','S',2,'2024','h2','run')");

  ASSERT_FALSE(merge("L", "S"));
  ASSERT_FALSE(merge("L2", "S2"));

  EXPECT_THAT(rows("SELECT entity_id,source FROM identity_locks ORDER BY entity_id"),
              ElementsAre("S|owner", "S2|survivor-lock"));

  // Member ids follow the order given to versionSet, so v4-m0 is the loser's member for fd. Its
  // absence is the only loss; every other member is still there under its old id.
  EXPECT_THAT(rows("SELECT set_id,id,entity_id,COALESCE(file_id,'') FROM version_set_members "
                   "ORDER BY set_id,id"),
              ElementsAre("v1|v1-m0|S|fa", "v1|v1-m1|X|fa", "v2|v2-m0|S|fb", "v2|v2-m1|S|fc",
                          "v2|v2-m2|X|fb", "v3|v3-m0|S2|", "v3|v3-m1|S2|fc", "v3|v3-m2|X|",
                          "v4|v4-m1|X|fd", "v5|v5-m0|S|fd", "v5|v5-m1|Y|fd"));
  // v3 was created with its second member as primary, and v3-m1 is still primary after the move.
  // Only v4 has to choose a new one, because its primary member was removed.
  EXPECT_THAT(rows("SELECT id,primary_member_id FROM version_sets ORDER BY id"),
              ElementsAre("v1|v1-m0", "v2|v2-m0", "v3|v3-m1", "v4|v4-m1", "v5|v5-m0"));

  EXPECT_THAT(rows("SELECT source_key,entity_id,rating FROM import_user_state ORDER BY source_key"),
              ElementsAre("k1|S|4.0", "k2|S|2.0"));
}

// The three queues cover the three outcomes: a survivor job that is running, one that has failed,
// and no survivor job at all.
TEST_F(EntityMergeTest, QueueJobsFoldIntoTheSurvivorsJob) {
  queueJob("enrich_queue", "S", "running", 2, "boom");
  queueJob("enrich_queue", "L", "pending");
  queueJob("metadata_refresh_queue", "S", "failed", 3, "gone");
  queueJob("metadata_refresh_queue", "L", "pending");
  queueJob("online_enrich_queue", "L", "pending");
  exec("UPDATE online_enrich_queue SET priority=7 WHERE entity_id='L'");

  ASSERT_FALSE(merge("L", "S"));

  // A running job is not reset under its worker. It keeps its status, attempts and error, and the
  // loser's pending work is recorded as a request to run again.
  EXPECT_EQ(one("SELECT status,rerun_requested,attempts,last_error FROM enrich_queue "
                "WHERE entity_id='S'"),
            "running|1|2|boom");
  // A failed job is not in progress, so it takes on the pending work directly: status pending,
  // attempts from 3 back to 0, error cleared, and no rerun request needed.
  EXPECT_EQ(one("SELECT status,rerun_requested,attempts,last_error FROM metadata_refresh_queue "
                "WHERE entity_id='S'"),
            "pending|0|0|NULL");
  // Without a survivor job the loser's moves over unchanged.
  EXPECT_EQ(one("SELECT id,status,priority FROM online_enrich_queue WHERE entity_id='S'"),
            "online_enrich_queueL|pending|7");
  // A total of 3 means one row per queue, so the loser's jobs in the first two were folded away
  // and not left behind.
  EXPECT_EQ(one("SELECT (SELECT COUNT(*) FROM enrich_queue)+(SELECT COUNT(*) FROM "
                "metadata_refresh_queue)+(SELECT COUNT(*) FROM online_enrich_queue)"),
            "3");
}

TEST_F(EntityMergeTest, EvidenceAndClaimsMoveAndPlayCountsAreRecounted) {
  // "play" and "complete" count as plays and "skip" does not. After the move S has e1 and e3 as
  // counted events, which gives the 2 expected below.
  exec(
      "INSERT INTO play_events(id,entity_id,profile_id,event_type,created_at) VALUES"
      "('e1','L','default','play','2024-01-01'),('e2','L','default','skip','2024-01-01'),"
      "('e3','S','default','complete','2024-01-01')");
  exec(
      "INSERT INTO observations(id,subject_type,subject_id,namespace,key,text_value,source,"
      "created_at) VALUES"
      "('o1','entity','L','local.audio','bpm','120','a','2024'),"
      "('o2','entity','S','local.audio','bpm','99','a','2024'),"
      "('o3','entity','L','local.audio','key','C','a','2024')");
  // The two id columns are re-pointed independently. ic2 belongs to X and names the loser only as
  // its canonical entity, so an update that looked at entity_id alone would miss it.
  exec(
      "INSERT INTO identity_claims(id,provider,external_id,entity_id,canonical_entity_id,"
      "created_at,updated_at) VALUES('ic1','mb','1','L','L','2024','2024'),"
      "('ic2','mb','1','X','L','2024','2024')");
  // For "registry" the survivor's "not_found" stays although the loser has "ok". This table goes
  // by whose row it is, without preferring a better status or a later time.
  exec(
      "INSERT INTO entity_enrich(entity_id,source,status) VALUES('L','registry','ok'),"
      "('L','wiki','error'),('S','registry','not_found')");
  // Here the time of the attempt decides, whatever the status. For acoustid the loser's May
  // attempt replaces the survivor's from January; for lastfm the survivor's 2024 error beats the
  // loser's success of 2023.
  exec(
      "INSERT INTO enrich_provider_state(entity_id,provider,input_hash,provider_version,status,"
      "attempted_at) VALUES('L','acoustid','h-l','1','ok','2024-05-01T00:00:00.000000000Z'),"
      "('S','acoustid','h-s','1','not_found','2024-01-01T00:00:00.000000000Z'),"
      "('L','lastfm','h-l','1','ok','2023-01-01T00:00:00.000000000Z'),"
      "('S','lastfm','h-s','1','error','2024-01-01T00:00:00.000000000Z')");

  ASSERT_FALSE(merge("L", "S"));

  EXPECT_EQ(one("SELECT json_extract(attrs,'$.playCount') FROM entities WHERE id='S'"), "2");
  EXPECT_THAT(rows("SELECT key,text_value FROM observations ORDER BY key"),
              ElementsAre("bpm|99", "key|C"));
  EXPECT_EQ(one("SELECT COUNT(*) FROM observations WHERE subject_id='L'"), "0");
  EXPECT_THAT(rows("SELECT id,entity_id,canonical_entity_id FROM identity_claims ORDER BY id"),
              ElementsAre("ic1|S|S", "ic2|X|S"));
  EXPECT_THAT(rows("SELECT source,status FROM entity_enrich WHERE entity_id='S' ORDER BY source"),
              ElementsAre("registry|not_found", "wiki|error"));
  // The later attempt supplies the values.
  EXPECT_THAT(rows("SELECT provider,input_hash,status FROM enrich_provider_state "
                   "WHERE entity_id='S' ORDER BY provider"),
              ElementsAre("acoustid|h-l|ok", "lastfm|h-s|error"));
}

TEST_F(EntityMergeTest, FailedMergeLeavesBothEntitiesUntouched) {
  claim("X", "L", "music.by", "album_artist", "scan");
  artwork("al", "L", "photo", "scan", "file:///l.jpg");
  // A stored confidence outside 0..1 on a claimless edge fails the repair
  // claim, after the attributes and the first edge have been moved.
  exec(
      "INSERT INTO relationships(id,from_entity_id,to_entity_id,rel_type,role,source,"
      "confidence,created_at) VALUES('bad','L','X','music.member','','scan',5,"
      "'2024-01-01T00:00:00Z')");
  // The label gives the merge something to write into the survivor. Without it, unchanged
  // attributes at the end would not show that the write had been rolled back.
  exec(R"(UPDATE entities SET attrs='{"label":"Lab"}' WHERE id='L')");
  const std::string survivorBefore = one("SELECT attrs,updated_at FROM entities WHERE id='S'");

  base::Error err = merge("L", "S");
  ASSERT_TRUE(err);
  EXPECT_THAT(err.message(), ::testing::HasSubstr("outside 0..1"));

  EXPECT_EQ(one("SELECT attrs,updated_at FROM entities WHERE id='S'"), survivorBefore);
  EXPECT_EQ(one("SELECT COUNT(*) FROM entities WHERE id='L'"), "1");
  // The two edges are X to L and L to X. The first would already name the survivor if the earlier
  // steps had been kept.
  EXPECT_EQ(one("SELECT COUNT(*) FROM relationships WHERE from_entity_id='L' OR to_entity_id='L'"),
            "2");
  EXPECT_EQ(one("SELECT entity_id FROM artwork WHERE id='al'"), "L");
}

TEST(ExecMoveStmt, RefusesUnexpectedPlaceholderCounts) {
  // Checked before the statement reaches the database, so no store is needed
  // beyond a transaction of an in-memory pool.
  auto pool = sql::Pool::Create({.conn = {.filename = ":memory:"}});
  auto tx = pool->Begin(base::Context::Background());
  ASSERT_TRUE(tx);
  // The statement has four placeholders, and table t does not exist. Getting the count message,
  // not SQLite's complaint about a missing table, confirms that the check comes first. The message
  // quotes the whole statement so that the faulty one can be found among many.
  base::Error err = execMoveStmt(base::Context::Background(), *tx,
                                 "UPDATE t SET a=?,b=?,c=? WHERE d=?", "l", "s");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(),
            "unexpected placeholder count in \"UPDATE t SET a=?,b=?,c=? WHERE d=?\"");
}

}  // namespace
}  // namespace orvane::graph
