// Collaboration edges from shared credits: the role vocabulary, the
// selection and digest, and the run over small catalogues (what it writes,
// what it leaves to other sources, when it writes nothing).
#include "graph/music/collaborations.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "graph/music/music_store_test_fixture.h"
#include "graph/music/testing/music_catalog_builder.h"
#include "graph/music/testing/music_catalog_dump.h"
#include "graph/scan/group_commit.h"
#include "musicmeta/musicmeta.h"

namespace orvane::graph {
namespace {

namespace sql = base::sqlite;

// Each row compares the whole vector, so the order of the names counts as well as the names.
// "Guitar [Electric]; Backing Vocals/Producer" must split at the semicolon and the slash, lose the
// bracketed word and come out as Guitar, Vocals, Producer. The relationship type can outweigh the
// text: music.composed gives Composer although its role says "producer".
TEST(MusicCollaborationRolesTest, CreditRowsGiveRoleNames) {
  struct Case {
    const char* type;
    const char* role;
    // Empty means the credit text names no known role. Unknown words such as "tambourine" and text
    // of bare separators must end here and not in a default name.
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"music.credit",
       "Guitar [Electric]; Backing Vocals/Producer",
       {"Guitar", "Vocals", "Producer"}},
      {"music.credit", "voice", {"Vocals"}},
      {"music.credit", "voice-over", {}},
      {"music.credit", "", {}},
      {"music.credit", "  ,; / ", {}},
      {"music.composed", "producer", {"Composer"}},
      {"music.by", "", {"Featured artist"}},
      {"music.credit", "Featured", {"Featured artist"}},
      {"music.credit", "featuring", {}},  // no "feature" in it
      {"music.credit", "Music By", {"Composer"}},
      {"music.credit", "Written-By, Lyrics By", {"Songwriter"}},
      {"music.credit", "Remixed By", {"Remixer"}},  // before "mix"
      {"music.credit", "Mixed By", {"Mixing"}},
      {"music.credit", "Mastered By", {"Mastering"}},
      {"music.credit", "Recorded By", {"Engineer"}},
      {"music.credit", "Synthesizer Programming", {"Programming"}},
      {"music.credit", "synthesizer", {"Synthesizer"}},
      {"music.credit", "Orchestra", {"Performer"}},
      {"music.credit", "Arranged By; Conductor", {"Arranger", "Conductor"}},
      {"music.credit", "producer; co-producer / Producer", {"Producer"}},
      {"music.credit", "tambourine", {}},
  };
  for (const Case& c : cases) {
    // EXPECT lets the loop go on after a mismatch, so the trace has to say which row failed.
    SCOPED_TRACE(std::string(c.type) + " " + c.role);
    EXPECT_EQ(musicCollaborationRoles(c.type, c.role), c.want);
  }
}

TEST(MusicCollaborationRolesTest, InstrumentWordsAndTitleCase) {
  // Outer blanks are ignored and plurals count, but the rest must match as a whole phrase in lower
  // case. "electric guitar" and "Guitar" therefore both fail, and a caller has to lower the text
  // first.
  EXPECT_TRUE(isMusicInstrumentRole(" guitar "));
  EXPECT_TRUE(isMusicInstrumentRole("synthesizers"));
  EXPECT_FALSE(isMusicInstrumentRole("electric guitar"));
  EXPECT_FALSE(isMusicInstrumentRole("Guitar"));
  EXPECT_EQ(titleMusicCreditRole(" piano "), "Piano");
  EXPECT_EQ(titleMusicCreditRole("über"), "über");  // only an ASCII first byte changes
  EXPECT_EQ(titleMusicCreditRole(""), "");
}

// Rank comes before score: Composer with 1 point stands ahead of Producer with 5, and Mixing with
// 9 is dropped because at most two names are joined. Within one rank the higher score leads, and a
// tie goes to the name: Mastering 3 comes first, then Engineer 2 before Mixing 2.
TEST(MusicCollaborationRolesTest, BestRoleByRankThenScoreThenName) {
  struct Case {
    std::map<std::string, int64_t> scores;
    std::string want;
  };
  const Case cases[] = {
      {{{"Producer", 5}, {"Composer", 1}, {"Mixing", 9}}, "Composer, Producer"},
      {{}, ""},
      {{{"Guitar", 7}}, "Guitar"},
      {{{"Guitar", 3}, {"Vocals", 1}}, "Vocals, Guitar"},
      {{{"Mixing", 2}, {"Engineer", 2}, {"Mastering", 3}}, "Mastering, Engineer"},
      {{{"Songwriter", 1}, {"Composer", 4}, {"Producer", 9}}, "Composer, Songwriter"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(bestMusicCollaborationRole(c.scores), c.want);
  }
}

// Puts the whole score under a single role, so the pair's score and the sum of its role scores
// agree.
MusicCollaborationCandidate candidate(const std::string& from, const std::string& to, int64_t score,
                                      const std::string& role = "Producer") {
  return {from, to, score, {{role, score}}};
}

// A second candidate for the same pair replaces the first; scores are not added up here. The
// std::move is just a cast, so the key is still built from intact strings before the assignment
// takes them.
void add(MusicCollaborationCandidates& all, MusicCollaborationCandidate c) {
  all[musicCollaborationPairKey(c.from, c.to)] = std::move(c);
}

// The first point gives 0.70 and each further one adds 0.02: score 3 gives 0.74, and score 12
// gives 0.70 + 11 * 0.02 = 0.92. Score 20 stays at 0.92.
TEST(MusicCollaborationSelectTest, ConfidenceGrowsWithScoreUpToTwelve) {
  MusicCollaborationCandidates all;
  add(all, candidate("p", "a", 1));
  add(all, candidate("p", "b", 12));
  add(all, candidate("p", "c", 20));
  add(all, candidate("p", "d", 3));
  // With no artist entries there are no identity keys to compare, so the same-artist rule drops
  // nothing and the scores alone are tested.
  const auto edges = selectMusicCollaborationEdges(all, {});
  // A fatal check, because the lines below index into the vector.
  ASSERT_EQ(edges.size(), 4u);
  EXPECT_DOUBLE_EQ(edges[0].confidence, 0.70);
  EXPECT_DOUBLE_EQ(edges[1].confidence, 0.92);
  EXPECT_DOUBLE_EQ(edges[2].confidence, 0.92);
  EXPECT_DOUBLE_EQ(edges[3].confidence, 0.74);
  EXPECT_EQ(edges[3].to, "d");  // sorted by from, to
}

TEST(MusicCollaborationSelectTest, PrimaryKeepsItsTwelveStrongestPairs) {
  MusicCollaborationCandidates all;
  // Adding 100 keeps the ids at three digits, so their text order equals their number order and
  // the first and last edge can be named. The strongest twelve scores are 4 to 15, which are c104
  // to c115.
  for (int i = 1; i <= 15; ++i) add(all, candidate("p", "c" + std::to_string(100 + i), i));
  const auto edges = selectMusicCollaborationEdges(all, {});
  ASSERT_EQ(edges.size(), 12u);
  EXPECT_EQ(edges.front().to, "c104");  // scores 1..3 are dropped
  EXPECT_EQ(edges.back().to, "c115");
}

TEST(MusicCollaborationSelectTest, ContributorReceivesAtMostEightyEdgesByPrimaryName) {
  MusicCollaborationCandidates all;
  MusicCollaborationArtists artists;
  // A hundred primaries with one edge each stay far below the limit of twelve per primary, and the
  // equal scores leave the name as the deciding key for the contributor's limit.
  for (int i = 0; i < 100; ++i) {
    const std::string id = "p" + std::to_string(i);
    add(all, candidate(id, "star", 1));
    // Names run against the ids: the cap keeps the first 80 names.
    artists[id] = {"Name " + std::to_string(1000 - i), {}};
  }
  const auto edges = selectMusicCollaborationEdges(all, artists);
  ASSERT_EQ(edges.size(), 80u);
  std::set<std::string> primaries;
  // The edges come back ordered by id and not by name, so the test asks for membership instead of
  // positions.
  for (const auto& e : edges) primaries.insert(e.from);
  // Names sort as text: "Name 1000" first, then "Name 901" (p99) up to
  // "Name 979" (p21); "Name 980" (p20) and on are left out.
  EXPECT_TRUE(primaries.count("p0"));
  EXPECT_TRUE(primaries.count("p99"));
  EXPECT_TRUE(primaries.count("p21"));
  // p20 is "Name 980", the 81st name in text order: "Name 1000" is one, "Name 901" to "Name 979"
  // are 79 more.
  EXPECT_FALSE(primaries.count("p20"));
  EXPECT_FALSE(primaries.count("p1"));
}

TEST(MusicCollaborationSelectTest, OneArtistUnderTwoEntitiesGetsNoEdge) {
  MusicCollaborationCandidates all;
  add(all, candidate("a", "b", 4));
  add(all, candidate("a", "c", 4));
  add(all, candidate("a", "d", 4));
  MusicCollaborationArtists artists;
  // One shared key is enough to make two entities the same artist. Prince also carries the TAFKAP
  // key, so the pair a and b is dropped although their names differ.
  artists["a"] = {"Prince", {musicmeta::IdentityKey("Prince"), musicmeta::IdentityKey("TAFKAP")}};
  artists["b"] = {"TAFKAP", {musicmeta::IdentityKey("TAFKAP")}};
  artists["c"] = {"Someone", {musicmeta::IdentityKey("Someone")}};
  artists["d"] = {"", {}};  // no keys: never the same artist
  const auto edges = selectMusicCollaborationEdges(all, artists);
  ASSERT_EQ(edges.size(), 2u);
  EXPECT_EQ(edges[0].to, "c");
  EXPECT_EQ(edges[1].to, "d");
}

TEST(MusicCollaborationDigestTest, CoversEndpointsAndRoleOnly) {
  // An empty selection still has a full digest, so a stored result of "no edges" can be told from
  // a digest that was never stored.
  EXPECT_EQ(musicCollaborationDigest({}),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  const std::vector<MusicCollaborationEdge> one = {{"a", "b", "Producer", 0.7}};
  const std::vector<MusicCollaborationEdge> surer = {{"a", "b", "Producer", 0.9}};
  const std::vector<MusicCollaborationEdge> other = {{"a", "b", "Composer", 0.7}};
  // "ab" + "" and "a" + "b" must not meet.
  const std::vector<MusicCollaborationEdge> shifted = {{"ab", "", "Producer", 0.7}};
  // The pair differs in confidence alone, and the digest must not move. The run relies on this: a
  // stronger score with the same role does not cause a write.
  EXPECT_EQ(musicCollaborationDigest(one), musicCollaborationDigest(surer));
  EXPECT_NE(musicCollaborationDigest(one), musicCollaborationDigest(other));
  EXPECT_NE(musicCollaborationDigest(one), musicCollaborationDigest(shifted));
  EXPECT_EQ(musicCollaborationDigest(one).size(), 64u);
}

// --- the run over a catalogue ---

class MusicCollaborationRunTest : public MusicStoreTest {
 protected:
  // Albums and tracks as an import writes them: album al1 with tracks t1..t3,
  // album al2 with track t4.
  void SetUp() override {
    // The base class goes first because the build below uses ctx_ and store_.
    MusicStoreTest::SetUp();
    MusicCatalogBuilder b;
    b.addAlbum({.id = "al1", .title = "First"});
    b.addAlbum({.id = "al2", .title = "Second"});
    for (int i = 1; i <= 4; ++i) {
      const std::string id = "t" + std::to_string(i);
      // The album split matters to the tests: t1 to t3 take the credits of the shared set, while
      // t4 on al2 stays free for a case of its own.
      b.addTrack({.id = id, .title = "Song " + id, .albumId = i < 4 ? "al1" : "al2"});
      b.addFile({.path = "/music/" + id + ".flac", .trackId = id});
    }
    base::Error err = b.build(ctx_, *store_);
    // A fatal failure in SetUp keeps googletest from running the test body, so no test works on a
    // half-built catalogue.
    ASSERT_FALSE(err) << err.message();
  }

  // Statements in one exclusive write transaction of the store.
  void write(const std::vector<std::string>& statements) {
    // The first failing statement returns its error from the callback and the remaining ones are
    // not executed.
    base::Error err = store_->RunExclusiveWriteTx(ctx_, [&](sql::Tx& tx) {
      for (const std::string& s : statements) {
        if (auto r = tx.Exec(ctx_, s); !r) return r.error();
      }
      return base::Error();
    });
    // This ASSERT leaves just the helper; the calling test carries on with the failure recorded.
    ASSERT_FALSE(err) << err.message();
  }

  // The one name serves as canonical and sort name. Attrs is JSON text, which is where the
  // identity tests put their aliases.
  static std::string artist(const std::string& id, const std::string& name,
                            const std::string& attrs = "{}") {
    return "INSERT INTO entities(id,type,canonical_name,sort_name,mode_id,attrs,created_at,"
           "updated_at) VALUES('" +
           id + "','music.artist','" + name + "','" + name + "','music','" + attrs + "','t','t')";
  }

  // Direction depends on the type: music.by runs from the work to its artist, music.credit and
  // music.composed from the artist to the work. The row gets no confidence and no claim.
  static std::string edge(const std::string& id, const std::string& from, const std::string& to,
                          const std::string& type, const std::string& role) {
    return "INSERT INTO relationships(id,from_entity_id,to_entity_id,rel_type,role,source,"
           "created_at) VALUES('" +
           id + "','" + from + "','" + to + "','" + type + "','" + role + "','scan','t')";
  }

  // A caller may pass its own context, which is how a test injects statement faults into the run;
  // without one the fixture's context is used.
  base::Result<MusicCollaborationMaterialization> run(const base::Context* ctx = nullptr) {
    const base::Context& c = ctx != nullptr ? *ctx : ctx_;
    // A fresh batcher for each run, declared before env because env keeps a pointer to it.
    MetadataWriteBatcher writes(store_.get(), c);
    MusicRepairEnv env{*store_, &writes};
    return MaterializeMusicArtistCollaborations(c, env);
  }

  // The collaboration edges: "from>to role confidence source".
  std::set<std::string> edges() {
    // A set makes the comparison independent of row order. Two rows with identical text would
    // collapse into one, so tests that care about rows also count claims.
    std::set<std::string> out;
    base::Error err = store_->DB().Query(
        ctx_,
        "SELECT from_entity_id,to_entity_id,COALESCE(role,''),printf('%.2f',confidence),source "
        "FROM relationships WHERE rel_type='music.collaborated_with'",
        {}, [&](const sql::Row& r) {
          out.insert(r.Text(0) + ">" + r.Text(1) + " " + r.Text(2) + " " + r.Text(3) + " " +
                     r.Text(4));
          return base::Error();
        });
    EXPECT_FALSE(err) << err.message();
    return out;
  }

  std::string text(const std::string& query) {
    std::string out;
    base::Error err = store_->DB().QueryRow(ctx_, query, {}, [&](const sql::Row& r) {
      out = r.Text(0);
      return base::Error();
    });
    // No row reads as an empty string and is not a failure. The tests use this to show that a
    // digest was not stored.
    if (base::Is(err, sql::kErrNoRows)) return "";
    EXPECT_FALSE(err) << err.message();
    return out;
  }

  int64_t revision() { return std::stoll(text("SELECT revision FROM music_graph_revision")); }
  // Counts how often the writer lock was taken, which lets a test prove that a call did not even
  // try to write.
  int64_t takes() { return store_->writerLockStats().takes; }

  // The catalogue dump without the repairs' skip markers.
  std::string dump() {
    std::istringstream in(musicCatalogDump(store_->DB()));
    std::string out, line;
    while (std::getline(in, line)) {
      // A run that finds nothing to do may still store its marker; left in, that line would make
      // the dumps before and after differ although the catalogue is the same.
      if (!line.starts_with("meta: music_repair_clean:")) out += line + "\n";
    }
    return out;
  }

  // Runs until nothing changes: the run that writes, the run that proves it
  // (same revision and dump) and the call that returns at once.
  void expectSettled() {
    // Call this after a successful run: the values taken here are the state that the next two runs
    // must leave alone.
    const int64_t rev = revision();
    const std::string before = dump();
    auto second = run();
    ASSERT_TRUE(second) << second.error().message();
    EXPECT_FALSE(second->changed);
    EXPECT_EQ(revision(), rev);
    EXPECT_EQ(dump(), before);
    // Read after the second run, since that one may still take the writer lock. The third must
    // return without taking it at all.
    const int64_t was = takes();
    auto third = run();
    ASSERT_TRUE(third) << third.error().message();
    EXPECT_FALSE(third->changed);
    EXPECT_EQ(takes(), was);
  }

  // Artists A (track artist of t1..t3 and album artist of al1), D (second
  // track artist of t1), B (producer of t1 and t2), C (composer of t3).
  void credits() {
    // What follows from these rows: B shares t1 and t2 with A but just t1 with D, C shares t3 with
    // A, and A and D share t1 as track artists. That makes five directed pairs.
    write({artist("A", "Alpha"), artist("B", "Bravo"), artist("C", "Charlie"), artist("D", "Delta"),
           edge("r1", "t1", "A", "music.by", "track_artist"),
           edge("r2", "t2", "A", "music.by", "track_artist"),
           edge("r3", "t3", "A", "music.by", "track_artist"),
           edge("r4", "al1", "A", "music.by", "album_artist"),
           edge("r5", "t1", "D", "music.by", "track_artist"),
           edge("r6", "B", "t1", "music.credit", "Producer"),
           edge("r7", "B", "t2", "music.credit", "producer [co]"),
           edge("r8", "C", "t3", "music.composed", ""),
           // Not an artist: a credit from an album is no collaboration.
           edge("r9", "al2", "t1", "music.credit", "Producer")});
  }
};

TEST_F(MusicCollaborationRunTest, WritesTheEdgesOnceThenNothing) {
  credits();
  auto first = run();
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_TRUE(first->changed);
  // The pairs are A>B, A>C, A>D, D>A and D>B. Two track artists of one work give an edge in both
  // directions, while a credited artist gives one from the track artist to the contributor.
  EXPECT_EQ(first->pairs, 5);
  EXPECT_EQ(first->edges, 5);
  // B's two credit rows on two works both read as Producer: score 2.
  EXPECT_EQ(edges(), (std::set<std::string>{
                         "A>B Producer 0.72 music_credit_inferred",
                         "A>C Composer 0.70 music_credit_inferred",
                         "A>D Featured artist 0.70 music_credit_inferred",
                         "D>A Featured artist 0.70 music_credit_inferred",
                         "D>B Producer 0.70 music_credit_inferred",
                     }));
  // DISTINCT folds equal values together, so a single entry in the result proves that the claims
  // agree in source, evidence code, priority and status.
  EXPECT_EQ(text("SELECT group_concat(DISTINCT source||'/'||evidence_code||'/'||priority||'/'||"
                 "status) FROM relationship_claims WHERE rel_type='music.collaborated_with'"),
            "music_credit_inferred/shared_music_credit/20/accepted");
  EXPECT_EQ(text("SELECT value FROM meta WHERE key='music_credit_collaboration_digest_v1'").size(),
            64u);
  expectSettled();
}

// The shared credits are read from each credit edge outwards: the credited
// artist is sought by id from the edge, never paired with every artist.
TEST_F(MusicCollaborationRunTest, CandidateReadFollowsEachCreditEdge) {
  credits();
  std::vector<std::string> statements;
  // The fault hook serves as a recorder here: it notes the statement and returns no error, so the
  // read goes ahead as usual.
  const base::Context recording = sql::WithStatementFault(ctx_, [&](std::string_view q) {
    statements.emplace_back(q);
    return base::Error();
  });
  auto got = loadMusicCollaborationCandidates(recording, store_->ReadDB());
  ASSERT_TRUE(got) << got.error().message();
  // One statement must fetch the candidates, and the plan below is then checked for exactly that
  // text.
  ASSERT_EQ(statements.size(), 1u);
  std::string plan;
  ASSERT_FALSE(store_->ReadDB().Query(ctx_, "EXPLAIN QUERY PLAN " + statements[0], {},
                                      [&](const sql::Row& r) {
                                        // Column 3 of EXPLAIN QUERY PLAN holds the readable step,
                                        // such as "SEARCH ca USING INDEX ...".
                                        plan += r.Text(3) + "\n";
                                        return base::Error();
                                      }));
  // The artist row must be found by its id. A SCAN in this place would visit the entities table
  // for every credit edge, which grows with the catalogue.
  EXPECT_NE(plan.find("SEARCH ca USING INDEX sqlite_autoindex_entities_1 (id=?)"),
            std::string::npos)
      << plan;
  // The second lookup has to use both the type and the target entity, so it touches just the
  // credits of one work.
  EXPECT_NE(plan.find("SEARCH c USING INDEX idx_rel_type_to_from (rel_type=? AND to_entity_id=?)"),
            std::string::npos)
      << plan;
}

// A change of the credits clears the edges no longer selected and asserts
// the new ones; the edges that stay keep their rows and claims untouched.
TEST_F(MusicCollaborationRunTest, WritesOnlyTheDifference) {
  credits();
  ASSERT_TRUE(run());
  // Joins the row id with the claim's updated_at for the three edges that stay. Deleting and
  // inserting an edge again or refreshing its claim would show up as different text, and the inner
  // ORDER BY keeps the order stable.
  const std::string kept =
      "SELECT group_concat(x,',') FROM (SELECT r.id||c.updated_at AS x FROM relationships r "
      "JOIN relationship_claims c ON c.relationship_id=r.id WHERE "
      "r.rel_type='music.collaborated_with' AND r.from_entity_id||r.to_entity_id IN "
      "('AD','DA','DB') ORDER BY x)";
  const std::string before = text(kept);
  // C's composer credit goes; B also mixes t3: A>B becomes "Producer, Mixing".
  write({"DELETE FROM relationships WHERE id='r8'",
         edge("r10", "B", "t3", "music.credit", "Mixed By")});

  auto second = run();
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_TRUE(second->changed);
  EXPECT_EQ(second->edges, 4);
  EXPECT_EQ(edges(), (std::set<std::string>{
                         "A>B Producer, Mixing 0.74 music_credit_inferred",
                         "A>D Featured artist 0.70 music_credit_inferred",
                         "D>A Featured artist 0.70 music_credit_inferred",
                         "D>B Producer 0.70 music_credit_inferred",
                     }));
  EXPECT_EQ(text(kept), before);
  // Counting claims as well as edges shows that the claim of the dropped A>C went with it.
  EXPECT_EQ(text("SELECT COUNT(*) FROM relationship_claims WHERE source='music_credit_inferred'"),
            "4");
  expectSettled();
}

// The digest leaves confidences out: one more shared work of a pair whose
// role stays the same is not written.
TEST_F(MusicCollaborationRunTest, ConfidenceAloneIsNotWritten) {
  credits();
  ASSERT_TRUE(run());
  // A third shared work raises the score of A>B to 3, which would give 0.74. The role text stays
  // "Producer", so the digest is equal and the stored 0.72 remains.
  write({edge("r10", "B", "t3", "music.credit", "Producer")});
  auto second = run();
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_FALSE(second->changed);
  EXPECT_TRUE(edges().count("A>B Producer 0.72 music_credit_inferred"));
}

// An edge another source also claims survives the clearing with that
// source's values; one only this repair claimed is deleted.
TEST_F(MusicCollaborationRunTest, OtherSourcesKeepTheirClaims) {
  credits();
  ASSERT_TRUE(run());
  // The foreign claim is copied from the A>B edge first, while B's credits are deleted after it.
  // Both A>B and D>B then leave the selection, but just A>B has a second claim to live on.
  write(
      {"INSERT INTO relationship_claims(id,relationship_id,from_entity_id,to_entity_id,rel_type,"
       "role,source,confidence,priority,status,evidence_code,created_at,updated_at) "
       "SELECT 'scan-claim',id,from_entity_id,to_entity_id,rel_type,role,'scan',0.5,50,"
       "'accepted','tag','t','t' FROM relationships WHERE rel_type='music.collaborated_with' "
       "AND from_entity_id='A' AND to_entity_id='B'",
       "DELETE FROM relationships WHERE id IN ('r6','r7')"});
  auto second = run();
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_TRUE(second->changed);
  // A>B shows the 0.50 and the source of the scan claim, D>B is gone, and the other three are as
  // before.
  EXPECT_EQ(edges(), (std::set<std::string>{
                         "A>B Producer 0.50 scan",
                         "A>C Composer 0.70 music_credit_inferred",
                         "A>D Featured artist 0.70 music_credit_inferred",
                         "D>A Featured artist 0.70 music_credit_inferred",
                     }));
  EXPECT_EQ(text("SELECT group_concat(source) FROM relationship_claims WHERE from_entity_id='A' "
                 "AND to_entity_id='B'"),
            "scan");
  expectSettled();
}

// Without credits the first run deletes what earlier runs left (an inferred
// claim, an edge still showing the inferred source without one) and stores
// the digest of no edges.
TEST_F(MusicCollaborationRunTest, NoCreditsClearLeftovers) {
  // Three leftovers: old1 has an inferred claim, old2 shows the inferred source without a claim,
  // and keep belongs to the scan. The first two must go by different routes, the third must stay.
  write({artist("A", "Alpha"), artist("B", "Bravo"),
         "INSERT INTO relationships(id,from_entity_id,to_entity_id,rel_type,role,source,confidence,"
         "created_at) VALUES('old1','A','B','music.collaborated_with','Producer',"
         "'music_credit_inferred',0.7,'t'),('old2','B','A','music.collaborated_with','Vocals',"
         "'music_credit_inferred',0.7,'t'),('keep','B','A','music.collaborated_with','Guitar',"
         "'scan',1,'t')",
         "INSERT INTO relationship_claims(id,relationship_id,from_entity_id,to_entity_id,rel_type,"
         "role,source,confidence,priority,status,evidence_code,created_at,updated_at) VALUES"
         "('c1','old1','A','B','music.collaborated_with','Producer','music_credit_inferred',0.7,20,"
         "'accepted','shared_music_credit','t','t')"});
  auto first = run();
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_TRUE(first->changed);
  EXPECT_EQ(first->edges, 0);
  EXPECT_EQ(edges(), (std::set<std::string>{"B>A Guitar 1.00 scan"}));
  // The digest is written even though there are no edges; it is what lets the following runs see
  // that nothing changed.
  EXPECT_EQ(text("SELECT value FROM meta WHERE key='music_credit_collaboration_digest_v1'"),
            musicCollaborationDigest({}));
  expectSettled();
}

// A failing task ends the run with its error and stores no digest; the next
// run writes everything.
TEST_F(MusicCollaborationRunTest, FailedTaskStoresNoDigest) {
  credits();
  // The fault hits the claim insert, so it strikes in the middle of writing an edge and not before
  // the work has begun.
  const base::Context faulty =
      sql::WithStatementFault(ctx_, [](std::string_view statement) -> base::Error {
        if (statement.find("INSERT INTO relationship_claims") != std::string_view::npos) {
          return base::Error::New("disk on fire");
        }
        return base::Error();
      });
  auto failed = run(&faulty);
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().message().find("disk on fire"), std::string::npos);
  EXPECT_EQ(text("SELECT value FROM meta WHERE key='music_credit_collaboration_digest_v1'"), "");
  // An edge must not outlive its failed claim: no collaboration row may be left behind by the
  // broken run.
  EXPECT_TRUE(edges().empty());

  // The same catalogue with a working context. As no digest was stored, the run cannot mistake the
  // failed attempt for a finished one.
  auto again = run();
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_TRUE(again->changed);
  EXPECT_EQ(edges().size(), 5u);
  expectSettled();
}

TEST_F(MusicCollaborationRunTest, IdentitiesReadNamesAndTextAliases) {
  // A blank alias is skipped. A list with a non-text member is dropped whole, so Queen loses
  // "Freddie" too, and an aliases value that is a plain string or null adds nothing. The name's
  // own key remains in each case.
  write({artist("P", "Prince", R"({"aliases":["TAFKAP"," "]})"),
         artist("Q", "Queen", R"({"aliases":["Freddie",3]})"),
         artist("R", "Rush", R"({"aliases":"Geddy"})"),
         artist("S", "Sade", R"({"aliases":null})")});
  auto got = loadMusicArtistIdentities(ctx_, store_->DB(), {"P", "Q", "R", "S", "missing"});
  ASSERT_TRUE(got) << got.error().message();
  using Keys = std::set<std::string>;
  const std::map<std::string, Keys> want = {
      {"P", {musicmeta::IdentityKey("Prince"), musicmeta::IdentityKey("TAFKAP")}},
      {"Q", {musicmeta::IdentityKey("Queen")}},
      {"R", {musicmeta::IdentityKey("Rush")}},
      {"S", {musicmeta::IdentityKey("Sade")}},
  };
  // Equal sizes also show that the id "missing" got no entry, not even an empty one.
  ASSERT_EQ(got->size(), want.size());
  for (const auto& [id, keys] : want) {
    SCOPED_TRACE(id);
    // Fatal, because at() below throws for an absent id.
    ASSERT_TRUE(got->count(id));
    EXPECT_EQ(got->at(id).keys, keys);
  }
  EXPECT_EQ(got->at("P").name, "Prince");
}

// Two artist entities of one identity on one work get no edge.
TEST_F(MusicCollaborationRunTest, SameArtistUnderTwoEntitiesIsNoCollaboration) {
  // P lists "TAFKAP" as an alias and T has it as a name, so their key sets overlap. Both are track
  // artists of t4, which would otherwise link them in both directions.
  write({artist("P", "Prince", R"({"aliases":["TAFKAP"]})"), artist("T", "TAFKAP"),
         artist("U", "Ursula"), edge("r1", "t4", "P", "music.by", "track_artist"),
         edge("r2", "t4", "T", "music.by", "track_artist"),
         edge("r3", "U", "t4", "music.credit", "Vocals")});
  auto first = run();
  ASSERT_TRUE(first) << first.error().message();
  // Pairs are counted before the identity rule applies: four candidates, of which P>T and T>P fall
  // away and two become edges.
  EXPECT_EQ(first->pairs, 4);  // P>T, T>P, P>U, T>U
  EXPECT_EQ(edges(), (std::set<std::string>{"P>U Vocals 0.70 music_credit_inferred",
                                            "T>U Vocals 0.70 music_credit_inferred"}));
}

}  // namespace
}  // namespace orvane::graph
