// The artist steps of the music repairs on small catalogues: tracks and
// albums written by the test catalogue builder, artists, composers,
// identifiers and extra edges added with plain SQL.
#include "graph/music/artist_repair.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "graph/music/music_store_test_fixture.h"
#include "graph/music/testing/music_catalog_builder.h"
#include "graph/music/testing/music_catalog_dump.h"
#include "graph/scan/group_commit.h"

namespace orvane::graph {
namespace {

namespace sql = base::sqlite;

using Names = std::vector<std::string>;
using Step = std::function<base::Error(const MusicRepairEnv&, MusicArtistRepairReport&)>;

// The counters a case looks at.
struct Counts {
  // The zero defaults let a case name just the counters it expects to move, as in Counts{.polluted
  // = 1, .deleted = 1}.
  int64_t polluted = 0, collaborations = 0, duplicates = 0, deleted = 0, created = 0, composers = 0;
  // Compares all six counters, so a case that expects one of them also asserts that the ones it
  // leaves out stayed at 0.
  bool operator==(const Counts&) const = default;
};

// The braces fill Counts by position and all six fields are int64_t, so a change in the field
// order of Counts must be made here too; the compiler would accept a swapped pair.
Counts countsOf(const MusicArtistRepairReport& r) {
  return Counts{r.pollutedArtists, r.collaborationArtists, r.duplicateArtists,
                r.deletedArtists,  r.createdArtists,       r.collaborationComposers};
}

// GoogleTest finds this operator by argument lookup and prints labelled counters when an EXPECT_EQ
// on Counts fails.
std::ostream& operator<<(std::ostream& os, const Counts& c) {
  return os << "polluted=" << c.polluted << " collaborations=" << c.collaborations
            << " duplicates=" << c.duplicates << " deleted=" << c.deleted
            << " created=" << c.created << " composers=" << c.composers;
}

// Adds the three report counters that Counts does not carry, so a run that merely added edges or
// composers does not pass as one that did nothing.
bool isZero(const MusicArtistRepairReport& r) {
  return countsOf(r) == Counts{} && r.relationshipsAdded == 0 && r.collaboratorEdges == 0 &&
         r.createdComposers == 0;
}

// An artist (or composer) row written with SQL.
struct Person {
  // Chosen by the test rather than generated, so assertions and edges can name the row directly.
  std::string id;
  std::string name;         // canonical_name
  // Pasted into a JSON string without escaping by add, so it must hold no quote or backslash.
  // Empty gives the attrs "{}".
  std::string attrsName{};  // attrs.name when set
  std::string mbid{};       // a "musicbrainz.artist" identifier when set
  // Stored as both created_at and updated_at. The values share one fixed-width UTC format, so they
  // sort as text in order of age.
  std::string created{"2024-01-01T00:00:00Z"};
  std::string type{"music.artist"};
};

// Adds a write batcher to the store fixture, plus helpers that insert raw rows and read results
// back as text. The tests arrange rows with add, edge, link and identifier, run one repair step,
// then check the report, the tables and, through expectSettled, that repeating the step is a
// no-op.
class ArtistRepairTest : public MusicStoreTest {
 protected:
  void SetUp() override {
    MusicStoreTest::SetUp();
    // The batcher is given a raw pointer to the store, so the base SetUp has to create the store
    // first.
    writes_ = std::make_unique<MetadataWriteBatcher>(store_.get(), ctx_);
  }
  void TearDown() override {
    // Released before the base TearDown, because the batcher still points to the store.
    writes_.reset();
    MusicStoreTest::TearDown();
  }

  // With the defaults the dataset has an empty check, which stands for having no dataset at all;
  // that differs from a check that knows no names. The result borrows the batcher, so it must not
  // be used after TearDown; cases that reset the store build a new one.
  MusicRepairEnv env(musicmeta::ArtistCheck known = {}, std::string version = "") {
    MusicRepairEnv e{*store_, writes_.get()};
    e.dataset.knownArtist = std::move(known);
    e.dataset.version = std::move(version);
    return e;
  }

  // A failed ASSERT leaves this helper alone and marks the test as failed; the calling test body
  // still goes on.
  void build(const MusicCatalogBuilder& b) {
    base::Error err = b.build(ctx_, *store_);
    ASSERT_FALSE(err) << err.message();
  }

  // Runs the statements in one exclusive write transaction of the store.
  void write(const std::vector<std::string>& statements, const sql::Args& args = {}) {
    // The lambda hands the first failing statement's error to the transaction runner, and later
    // statements are not executed.
    base::Error err = store_->RunExclusiveWriteTx(ctx_, [&](sql::Tx& tx) {
      for (const std::string& s : statements) {
        // Every statement gets the same args, so a call with several statements and arguments
        // needs placeholders that fit all of them.
        auto res = tx.Exec(ctx_, s, args);
        if (!res) return res.error();
      }
      return base::Error();
    });
    ASSERT_FALSE(err) << err.message();
  }

  // The row is written first and the identifier, if there is one, in a second transaction, so the
  // identifier refers to an entity that already exists.
  void add(const Person& p) {
    const std::string attrs = p.attrsName.empty() ? "{}" : "{\"name\":\"" + p.attrsName + "\"}";
    // Numbered placeholders are used twice: ?3 fills the canonical and sort names, ?5 both
    // timestamps.
    write({"INSERT INTO entities(id,type,canonical_name,sort_name,mode_id,attrs,created_at,"
           "updated_at) VALUES(?1,?2,?3,?3,'music',?4,?5,?5)"},
          {p.id, p.type, p.name, attrs, p.created});
    if (!p.mbid.empty()) identifier(p.id, "musicbrainz.artist", p.mbid);
  }

  // The row id is built from entity and provider: "a" with "musicbrainz" gives "a:musicbrainz",
  // distinct from the "a:musicbrainz.artist" that add writes. One artist can therefore hold the
  // same value under both providers.
  void identifier(const std::string& entity, const std::string& provider,
                  const std::string& value) {
    write({"INSERT INTO external_ids(id,entity_id,provider,external_id,url) "
           "VALUES(?1||':'||?2,?1,?2,?3,'')"},
          {entity, provider, value});
  }

  // The id is made of both ends and the type, for example "b>n0:music.genre". The role is not part
  // of it, so two edges that differ in role alone would get the same id.
  void edge(const std::string& from, const std::string& to, const std::string& type,
            const std::string& role = "") {
    write({"INSERT INTO relationships(id,from_entity_id,to_entity_id,rel_type,role,source,"
           "created_at) VALUES(?1||'>'||?2||':'||?3,?1,?2,?3,?4,'scan','2024-01-01T00:00:00Z')"},
          {from, to, type, role});
  }

  void link(const std::string& file, const std::string& entity, const std::string& role) {
    write({"INSERT INTO file_entities(file_id,entity_id,role) VALUES(?1,?2,?3)"},
          {file, entity, role});
  }

  // Returns the first column of the first row. No row gives "", while an SQL NULL gives the word
  // "NULL", so a missing entity and a missing attribute can be told apart.
  std::string text(const std::string& query, const sql::Args& args = {}) {
    std::string out;
    base::Error err = store_->DB().QueryRow(ctx_, query, args, [&](const sql::Row& r) {
      out = r.IsNull(0) ? "NULL" : r.Text(0);
      return base::Error();
    });
    // Finding no row is an ordinary answer here and has to be sorted out before the check that
    // treats other errors as failures.
    if (base::Is(err, sql::kErrNoRows)) return "";
    EXPECT_FALSE(err) << err.message() << "\n" << query;
    return out;
  }

  // std::stoll throws on "" and on "NULL", so the query must yield a numeric row. SELECT COUNT(*)
  // does so even when nothing matches.
  int64_t count(const std::string& query, const sql::Args& args = {}) {
    return std::stoll(text(query, args));
  }

  // The canonical names of the type's entities, sorted.
  Names names(const std::string& type = "music.artist") {
    // There is no DISTINCT in the query: two entities sharing a name appear twice, so comparing
    // with an expected list also catches a duplicate that a repair left behind.
    Names out;
    base::Error err = store_->DB().Query(
        ctx_, "SELECT canonical_name FROM entities WHERE type=? ORDER BY canonical_name", {type},
        [&](const sql::Row& r) {
          out.push_back(r.Text(0));
          return base::Error();
        });
    EXPECT_FALSE(err) << err.message();
    return out;
  }

  // Gives "" when no artist has the name. Where several share it, just one id comes back, so it is
  // meant for results whose names are unique.
  std::string artistId(const std::string& name) {
    return text("SELECT id FROM entities WHERE type='music.artist' AND canonical_name=?", {name});
  }

  // Reads one top-level key by building the JSON path from it: "artistId" becomes '$.artistId'. A
  // key that is absent reads as "NULL", an absent entity as "".
  std::string attr(const std::string& id, const std::string& key) {
    return text("SELECT json_extract(attrs,'$.'||?2) FROM entities WHERE id=?1", {id, key});
  }

  int64_t revision() { return count("SELECT revision FROM music_graph_revision"); }
  // A running total, so tests take it before and after a call and compare the two values.
  int64_t takes() { return store_->writerLockStats().takes; }

  // The dump without the repairs' skip markers, which a run that found
  // nothing writes.
  std::string dump() {
    // Filtering works on whole lines of the dump: a line that mentions the marker prefix anywhere
    // is dropped, the others are kept in order.
    std::istringstream in(musicCatalogDump(store_->DB()));
    std::string out, line;
    while (std::getline(in, line)) {
      if (line.find("music_repair_clean:") == std::string::npos) out += line + "\n";
    }
    return out;
  }

  // Runs step once more, which must change nothing, then a third time,
  // which must return at once without a writer-lock take.
  void expectSettled(const Step& step, const MusicRepairEnv& e) {
    // The state is captured before the second run, so both the revision and the full content are
    // compared across it. A change that leaves the counters at zero would still show in the dump.
    const std::string before = dump();
    const int64_t rev = revision();
    MusicArtistRepairReport second;
    base::Error err = step(e, second);
    ASSERT_FALSE(err) << err.message();
    EXPECT_TRUE(isZero(second)) << countsOf(second);
    EXPECT_EQ(revision(), rev);
    EXPECT_EQ(dump(), before);
    // Counted only from here because the second run may still take the lock to write its skip
    // marker. With that marker in place, the third run has no reason to lock.
    const int64_t takesBefore = takes();
    MusicArtistRepairReport third;
    err = step(e, third);
    ASSERT_FALSE(err) << err.message();
    EXPECT_TRUE(isZero(third));
    EXPECT_EQ(takes(), takesBefore);
  }

  std::unique_ptr<MetadataWriteBatcher> writes_;
};

// The check is captured by value, so the returned step does not depend on the caller's argument.
// Callers pass the same check in the environment, since the repair receives it by both routes.
Step splitStep(musicmeta::ArtistCheck known = {}) {
  return [known](const MusicRepairEnv& e, MusicArtistRepairReport& r) {
    return repairPollutedAndCollaborativeArtists(base::Context::Background(), e, known, r);
  };
}

// Gives the duplicate merge the Step signature that expectSettled takes. It uses a background
// context because a free function has no access to the fixture's ctx_.
base::Error duplicates(const MusicRepairEnv& e, MusicArtistRepairReport& r) {
  return repairDuplicateMusicArtists(base::Context::Background(), e, r);
}

// The same adapter for the composer step.
base::Error composers(const MusicRepairEnv& e, MusicArtistRepairReport& r) {
  return repairCollaborativeComposers(base::Context::Background(), e, r);
}

// Builds an exact, case-sensitive check. knows({}) is a callable check that answers false for
// every name, which is not the same as an empty ArtistCheck: with it "Gamma & Sons" splits,
// without a check it stays.
musicmeta::ArtistCheck knows(std::set<std::string> names) {
  // The set has no transparent comparator, so the view is copied into a string for the lookup.
  return [names = std::move(names)](std::string_view n) { return names.count(std::string(n)) > 0; };
}

// Kept in lower case; the merge test pairs it with an upper-case spelling of the same value.
const std::string kMBID = "0b9b5d6e-1f1e-4c0a-9c58-0f7c1a2b3c4d";
const std::string kOtherMBID = "7d3f1c2e-5a6b-4c8d-9e0f-1a2b3c4d5e6f";

// A composite credit taken apart: every edge and file link on each member,
// the collaborators joined both ways, albums and tracks re-pointed, the
// identifiers and artwork on the first member, the composite gone and
// journalled.
TEST_F(ArtistRepairTest, DecomposesACollaborationCredit) {
  MusicCatalogBuilder b;
  // The attrs name the id "composite" before that entity exists; the add call further down creates
  // it under this id.
  const std::string album = b.addAlbum(
      {.title = "Record", .artist = "Alpha feat. Beta", .attrs = {{"artistId", "composite"}}});
  const std::string t1 = b.addTrack({.title = "One",
                                     .albumId = album,
                                     .artist = "Alpha feat. Beta",
                                     .trackNo = 1,
                                     .attrs = {{"artistId", "composite"}}});
  // Names the composite by id only; its artist text stays.
  const std::string t2 = b.addTrack({.title = "Two",
                                     .albumId = album,
                                     .artist = "Someone",
                                     .trackNo = 2,
                                     .attrs = {{"artistId", "composite"}}});
  const std::string f1 = b.addFile({.path = "/music/one.flac", .trackId = t1});
  build(b);
  add({.id = "composite", .name = "Alpha feat. Beta"});
  // The distinction matters because an artist identifier would keep the credit whole, as the "an
  // identified credit is never split" case shows.
  identifier("composite", "musicbrainz.recording", "rec-1");  // not an artist identifier
  // The composite's one incoming edge. It has to end up on both members with its role intact.
  edge(t1, "composite", "music.by", "track_artist");
  link(f1, "composite", "artist");
  write({"INSERT INTO artwork(id,entity_id,kind,uri) VALUES('art','composite','poster','u')"});

  MusicArtistRepairReport report;
  ASSERT_FALSE(repairPollutedAndCollaborativeArtists(ctx_, env(), {}, report));
  // Neither Alpha nor Beta existed, so two artists are created, and the composite is the one
  // deletion.
  EXPECT_EQ(countsOf(report), (Counts{.collaborations = 1, .deleted = 1, .created = 2}));
  EXPECT_EQ(report.collaboratorEdges, 2);
  EXPECT_EQ(report.relationshipsAdded, 4);  // the track's edge on each, two collaborator edges
  EXPECT_EQ(names(), (Names{"Alpha", "Beta"}));

  // The members are created during the repair under ids the test cannot know, so they are looked
  // up by name.
  const std::string alpha = artistId("Alpha"), beta = artistId("Beta");
  for (const std::string& member : {alpha, beta}) {
    SCOPED_TRACE(member);
    EXPECT_EQ(count("SELECT COUNT(*) FROM relationships WHERE from_entity_id=?1 AND "
                    "to_entity_id=?2 AND rel_type='music.by' AND role='track_artist'",
                    {t1, member}),
              1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM file_entities WHERE file_id=? AND entity_id=? AND "
                    "role='artist'",
                    {f1, member}),
              1);
  }
  // The condition accepts either direction of the pair, so 2 stands for the edge from Alpha to
  // Beta and the one back.
  EXPECT_EQ(count("SELECT COUNT(*) FROM relationships WHERE rel_type='music.collaborated_with' "
                  "AND ((from_entity_id=?1 AND to_entity_id=?2) OR (from_entity_id=?2 AND "
                  "to_entity_id=?1))",
                  {alpha, beta}),
            2);
  // The id follows the first name of the credit. The second track is included because its attrs
  // held the composite's id, whatever its text said.
  for (const std::string& id : {album, t1, t2}) EXPECT_EQ(attr(id, "artistId"), alpha) << id;
  // The text equalled the composite's name, so it is rewritten as the member names joined with a
  // comma and a blank.
  EXPECT_EQ(attr(album, "artist"), "Alpha, Beta");
  EXPECT_EQ(attr(t1, "artist"), "Alpha, Beta");
  EXPECT_EQ(attr(t2, "artist"), "Someone");
  // An identifier row names one entity, so unlike edges and file links it is moved to one member
  // and not copied to both.
  EXPECT_EQ(text("SELECT entity_id FROM external_ids WHERE provider='musicbrainz.recording'"),
            alpha);
  EXPECT_EQ(text("SELECT entity_id FROM artwork WHERE id='art'"), alpha);
  EXPECT_EQ(count("SELECT COUNT(*) FROM entities WHERE id='composite'"), 0);
  // In SQL a concatenation with a NULL part is NULL, so this match also shows that all six columns
  // were filled. The "{}" is the attrs value that add wrote.
  EXPECT_EQ(text("SELECT repair||'|'||action||'|'||entity_type||'|'||name||'|'||attrs_before||'|'||"
                 "survivor_id FROM music_repair_journal WHERE entity_id='composite'"),
            "artist_repair|decompose|music.artist|Alpha feat. Beta|{}|" + alpha);

  expectSettled(splitStep(), env());
}

// Which artists the step splits, folds or leaves, with and without a
// check of known artists.
TEST_F(ArtistRepairTest, SplitsFoldsOrLeavesArtists) {
  struct Case {
    std::string label;
    std::vector<Person> artists;
    // Left empty for a run without a dataset; otherwise it goes to both the environment and the
    // step.
    musicmeta::ArtistCheck known;
    // Written in sorted order, as names() returns it.
    Names want;
    Counts counts;
  };
  // The created counter depends on who is already there: splitting "Alpha feat. Beta" creates 2
  // artists, but 1 when Alpha exists. Folding into an existing artist creates none, while folding
  // a digest name creates Unknown Artist and so counts 1. In the split and fold cases the original
  // row is the single deletion.
  const std::vector<Case> cases = {
      {"feat. splits",
       {{"a", "Alpha feat. Beta"}},
       {},
       {"Alpha", "Beta"},
       {.collaborations = 1, .deleted = 1, .created = 2}},
      {"an existing member is reused",
       {{"a", "Alpha feat. Beta"}, {"b", "Alpha"}},
       {},
       {"Alpha", "Beta"},
       {.collaborations = 1, .deleted = 1, .created = 1}},
      {"track number pollution folds",
       {{"a", "01 - Alpha Beta"}, {"b", "Alpha Beta"}},
       {},
       {"Alpha Beta"},
       {.polluted = 1, .deleted = 1}},
      {"a digest folds into Unknown Artist",
       {{"a", "0123456789abcdef0123456789abcdef"}},
       {},
       {"Unknown Artist"},
       {.polluted = 1, .deleted = 1, .created = 1}},
      {"a trailing disambiguator stays",
       {{"a", "Alpha Beta (UK)"}, {"b", "Alpha Beta"}},
       {},
       {"Alpha Beta", "Alpha Beta (UK)"},
       {}},
      {"an ampersand without a dataset stays",
       {{"a", "Mumford & Sons"}},
       {},
       {"Mumford & Sons"},
       {}},
      {"another ampersand without a dataset stays",
       {{"a", "Gamma & Sons"}},
       {},
       {"Gamma & Sons"},
       {}},
      {"an ampersand with a dataset that does not know the band splits",
       {{"a", "Gamma & Sons"}},
       knows({}),
       {"Gamma", "Sons"},
       {.collaborations = 1, .deleted = 1, .created = 2}},
      {"a band the dataset knows stays",
       {{"a", "Mumford & Sons"}},
       knows({"Mumford & Sons"}),
       {"Mumford & Sons"},
       {}},
      {"an identified band stays without a dataset",
       {{.id = "a", .name = "Mumford & Sons", .mbid = kMBID}},
       {},
       {"Mumford & Sons"},
       {}},
      {"an identified band stays with a dataset",
       {{.id = "a", .name = "Mumford & Sons", .mbid = kMBID}},
       knows({}),
       {"Mumford & Sons"},
       {}},
      {"an identified credit is never split",
       {{.id = "a", .name = "Alpha feat. Beta", .mbid = kMBID}},
       {},
       {"Alpha feat. Beta"},
       {}},
      {"an identified polluted name is never folded",
       {{.id = "a", .name = "01 - Alpha Beta", .mbid = kMBID}, {"b", "Alpha Beta"}},
       {},
       {"01 - Alpha Beta", "Alpha Beta"},
       {}},
      // attrs.name is the credit; its first name is the artist itself.
      {"a credit naming the artist itself stays",
       {{.id = "a", .name = "Alpha", .attrsName = "Alpha feat. Beta"}},
       {},
       {"Alpha"},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Each case needs an empty store. GoogleTest has already run SetUp once, so the loop tears
    // down first; the last SetUp is matched by the framework's own TearDown.
    TearDown();
    SetUp();
    for (const Person& p : c.artists) add(p);
    MusicArtistRepairReport report;
    base::Error err = repairPollutedAndCollaborativeArtists(ctx_, env(c.known), c.known, report);
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(names(), c.want);
    EXPECT_EQ(countsOf(report), c.counts);
    // One journal row is expected for each deleted artist, and none when the artists were left
    // alone.
    EXPECT_EQ(count("SELECT COUNT(*) FROM music_repair_journal"), c.counts.deleted);
    expectSettled(splitStep(c.known), env(c.known));
  }
}

// A folded artist's albums and tracks point to the artist it folded into,
// which keeps the identifiers and edges; the journal keeps what it was.
TEST_F(ArtistRepairTest, FoldsAPollutedArtistIntoTheNamedOne) {
  MusicCatalogBuilder b;
  const std::string t1 = b.addTrack(
      {.title = "One", .artist = "01 - Alpha Beta", .attrs = {{"artistId", "polluted"}}});
  build(b);
  // The attrs are set here so that the journal check below has a non-empty value to find.
  add({.id = "polluted", .name = "01 - Alpha Beta", .attrsName = "01 - Alpha Beta"});
  // Equals the polluted name once the leading "01 - " is gone, which makes it the target of the
  // fold.
  add({.id = "clean", .name = "Alpha Beta"});
  edge(t1, "polluted", "music.by", "track_artist");

  MusicArtistRepairReport report;
  ASSERT_FALSE(repairPollutedAndCollaborativeArtists(ctx_, env(), {}, report));
  // The target already exists, so created stays 0.
  EXPECT_EQ(countsOf(report), (Counts{.polluted = 1, .deleted = 1}));
  EXPECT_EQ(attr(t1, "artistId"), "clean");
  EXPECT_EQ(attr(t1, "artist"), "Alpha Beta");
  EXPECT_EQ(count("SELECT COUNT(*) FROM relationships WHERE from_entity_id=? AND "
                  "to_entity_id='clean' AND rel_type='music.by'",
                  {t1}),
            1);
  // The attrs are recorded as they were before the merge, so the deleted artist's old state can
  // still be read.
  EXPECT_EQ(text("SELECT action||'|'||name||'|'||attrs_before||'|'||survivor_id FROM "
                 "music_repair_journal WHERE entity_id='polluted'"),
            "merge|01 - Alpha Beta|{\"name\":\"01 - Alpha Beta\"}|clean");
  expectSettled(splitStep(), env());
}

// Artists sharing an identifier (in any letter case) merge into the most
// canonical one, then the one with more relationships, then the older.
TEST_F(ArtistRepairTest, MergesArtistsByMusicBrainzIdentifier) {
  struct Case {
    std::string label;
    std::vector<Person> artists;
    // The number of edges given to "b"; "a" has none, so a non-zero value always favours "b".
    int edgesOfB = 0;
    std::string survivor;
  };
  // The same identifier as kMBID in capitals. The first case also puts a blank in front, so
  // matching has to ignore both case and surrounding blanks.
  const std::string upper = "0B9B5D6E-1F1E-4C0A-9C58-0F7C1A2B3C4D";
  // Each case lets one criterion decide. In the first, names and edges tie and 2020 beats 2021. In
  // the second, "a" is older but "b" has 2 edges to 0. In the third, "b" is both older and better
  // connected, yet its "(UK)" suffix gives it a worse rank than the plain name.
  const std::vector<Case> cases = {
      {"the older survives",
       {{.id = "a", .name = "Gamma", .mbid = kMBID, .created = "2021-01-01T00:00:00Z"},
        {.id = "b", .name = "Delta", .mbid = " " + upper, .created = "2020-01-01T00:00:00Z"}},
       0,
       "b"},
      {"more relationships win over age",
       {{.id = "a", .name = "Gamma", .mbid = kMBID, .created = "2020-01-01T00:00:00Z"},
        {.id = "b", .name = "Delta", .mbid = upper, .created = "2021-01-01T00:00:00Z"}},
       2,
       "b"},
      {"the more canonical name wins over relationships",
       {{.id = "a", .name = "Gamma", .mbid = kMBID, .created = "2021-01-01T00:00:00Z"},
        {.id = "b", .name = "Gamma (UK)", .mbid = upper, .created = "2020-01-01T00:00:00Z"}},
       2,
       "a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TearDown();
    SetUp();
    for (const Person& p : c.artists) add(p);
    // A bystander with its own identifier, which must not be drawn into the group.
    add({.id = "x", .name = "Other", .mbid = kOtherMBID});
    for (int i = 0; i < c.edgesOfB; ++i) {
      // The targets are genres, so they add relationships to "b" without adding artists for the
      // step to compare.
      add({.id = "n" + std::to_string(i), .name = "N" + std::to_string(i), .type = "music.genre"});
      edge("b", "n" + std::to_string(i), "music.genre");
    }
    MusicArtistRepairReport report;
    ASSERT_FALSE(repairDuplicateMusicArtists(ctx_, env(), report));
    EXPECT_EQ(countsOf(report), (Counts{.duplicates = 1, .deleted = 1}));
    const std::string loser = c.survivor == "a" ? "b" : "a";
    EXPECT_EQ(count("SELECT COUNT(*) FROM entities WHERE id=?", {c.survivor}), 1);
    // Two ids are asked for and one row is expected: the bystander stays and the loser is gone.
    EXPECT_EQ(count("SELECT COUNT(*) FROM entities WHERE id IN (?, 'x')", {loser}), 1);
    EXPECT_EQ(text("SELECT survivor_id FROM music_repair_journal WHERE entity_id=?", {loser}),
              c.survivor);
    expectSettled(duplicates, env());
  }
}

// One artist holding an identifier under both providers is no group.
TEST_F(ArtistRepairTest, OneArtistUnderBothProvidersIsNoDuplicate) {
  add({.id = "a", .name = "Gamma", .mbid = kMBID});
  // The value now sits in two rows of one entity. Grouping must count distinct artists, or "a"
  // would be seen as its own duplicate.
  identifier("a", "musicbrainz", kMBID);
  MusicArtistRepairReport report;
  ASSERT_FALSE(repairDuplicateMusicArtists(ctx_, env(), report));
  EXPECT_TRUE(isZero(report)) << countsOf(report);
  EXPECT_EQ(names(), (Names{"Gamma"}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM music_repair_journal"), 0);
}

// Spellings of one name end as one artist; the disambiguated one, which the
// split leaves, merges into the plain one there, its tracks following.
TEST_F(ArtistRepairTest, MergesSpellingsByIdentityKey) {
  MusicCatalogBuilder b;
  const std::string t1 =
      b.addTrack({.title = "One", .artist = "Alpha Beta (UK)", .attrs = {{"artistId", "uk"}}});
  const std::string t2 =
      b.addTrack({.title = "Two", .artist = "alpha  beta", .attrs = {{"artistId", "lower"}}});
  build(b);
  // The newest of the three on purpose: if age decided, it would lose. Without identifiers the
  // ranks are 1 for the plain name, 4 for the lower-case one with two blanks and 16 for the "(UK)"
  // one, so it survives.
  add({.id = "plain", .name = "Alpha Beta", .created = "2022-01-01T00:00:00Z"});
  add({.id = "uk", .name = "Alpha Beta (UK)", .created = "2020-01-01T00:00:00Z"});
  add({.id = "lower", .name = "alpha  beta", .created = "2020-01-01T00:00:00Z"});
  add({.id = "other", .name = "Gamma"});

  // The split runs first to show that it leaves all of these spellings untouched, so the merge
  // below is the work of the duplicate step alone.
  MusicArtistRepairReport split;
  ASSERT_FALSE(repairPollutedAndCollaborativeArtists(ctx_, env(), {}, split));
  EXPECT_TRUE(isZero(split)) << countsOf(split);

  MusicArtistRepairReport report;
  ASSERT_FALSE(repairDuplicateMusicArtists(ctx_, env(), report));
  // Counts the artists merged away, not the groups: one group of three gives 2.
  EXPECT_EQ(countsOf(report), (Counts{.duplicates = 2, .deleted = 2}));
  EXPECT_EQ(names(), (Names{"Alpha Beta", "Gamma"}));
  for (const std::string& t : {t1, t2}) {
    EXPECT_EQ(attr(t, "artistId"), "plain") << t;
    EXPECT_EQ(attr(t, "artist"), "Alpha Beta") << t;
  }
  // The inner query sorts the names before they are joined, which keeps the expected text stable.
  EXPECT_EQ(text("SELECT group_concat(name,'|') FROM (SELECT name FROM music_repair_journal "
                 "WHERE action='merge' AND survivor_id='plain' ORDER BY name)"),
            "Alpha Beta (UK)|alpha  beta");
  expectSettled(duplicates, env());
}

// Two artists of one name with different MusicBrainz identifiers are two
// artists; one of that name without an identifier stays apart from both,
// since either could be it.
TEST_F(ArtistRepairTest, NameTwinsWithDifferentIdentifiersStayApart) {
  // The names differ only in letter case, so they would form one group if the identifiers did not
  // tell them apart.
  add({.id = "a", .name = "Nirvana", .mbid = kMBID});
  add({.id = "b", .name = "nirvana", .mbid = kOtherMBID});
  add({.id = "c", .name = "NIRVANA"});
  MusicArtistRepairReport report;
  ASSERT_FALSE(repairDuplicateMusicArtists(ctx_, env(), report));
  EXPECT_TRUE(isZero(report)) << countsOf(report);
  // Counted by type rather than listed by name, since the point is that all three rows remain.
  EXPECT_EQ(count("SELECT COUNT(*) FROM entities WHERE type='music.artist'"), 3);
  expectSettled(duplicates, env());
}

// Every composer becomes an artist: merged into one of its name, created,
// or decomposed into several.
TEST_F(ArtistRepairTest, FoldsComposersIntoArtists) {
  MusicCatalogBuilder b;
  const std::string t1 = b.addTrack({.title = "One"});
  build(b);
  // Shares its name with composer c1, so that one has an artist to merge into while the others do
  // not.
  add({.id = "artist-gamma", .name = "Gamma"});
  add({.id = "c1", .name = "Gamma", .type = "music.composer"});
  add({.id = "c2", .name = "Delta", .type = "music.composer"});
  add({.id = "c3", .name = "Eps feat. Zeta", .type = "music.composer"});
  edge(t1, "c1", "music.by", "composer");
  edge(t1, "c3", "music.by", "composer");

  MusicArtistRepairReport report;
  ASSERT_FALSE(repairCollaborativeComposers(ctx_, env(), report));
  // Delta, Eps and Zeta are new and Gamma is reused, hence 3 created. All three composers are
  // handled, hence 3 composers. Their removal is not counted under deleted, which stays 0.
  EXPECT_EQ(countsOf(report), (Counts{.created = 3, .composers = 3}));
  EXPECT_EQ(report.createdComposers, 0);
  EXPECT_EQ(names("music.composer"), Names{});
  EXPECT_EQ(names(), (Names{"Delta", "Eps", "Gamma", "Zeta"}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM relationships WHERE from_entity_id=? AND "
                  "to_entity_id='artist-gamma' AND role='composer'",
                  {t1}),
            1);
  // The composer's edge is repeated on both members, and the role stays "composer".
  for (const std::string& name : {"Eps", "Zeta"}) {
    EXPECT_EQ(count("SELECT COUNT(*) FROM relationships WHERE from_entity_id=? AND "
                    "to_entity_id=? AND role='composer'",
                    {t1, artistId(name)}),
              1)
        << name;
  }
  // Sorted by entity id, the actions belong to c1, c2 and c3. Delta had no artist before, yet c2
  // is journalled as a merge, into the artist created for it.
  EXPECT_EQ(text("SELECT group_concat(action,'|') FROM (SELECT action FROM music_repair_journal "
                 "WHERE entity_type='music.composer' ORDER BY entity_id)"),
            "merge|merge|decompose");
  expectSettled(composers, env());
}

// The verified split: nothing without a check, nothing a known act, and
// once per marker version.
TEST_F(ArtistRepairTest, VerifiedSplitRunsOncePerVersionWithACheck) {
  add({.id = "a", .name = "Alpha feat. Beta"});

  int64_t before = takes();
  // Without a check the split returns before it takes the writer lock.
  auto none = SplitVerifiedCompositeArtists(ctx_, env());
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_TRUE(isZero(*none));
  EXPECT_EQ(takes(), before);
  // No marker may be stored by a run without a check, or it would keep a later run that has one
  // from doing the work.
  EXPECT_EQ(text("SELECT value FROM meta WHERE key=?", {kVerifiedCompositeArtistSplitKey}), "");

  // The check knows the whole credit as one act, so the name stays in one piece even though it
  // contains "feat.".
  const MusicRepairEnv knowing = env(knows({"Alpha feat. Beta"}), "dataset-1");
  auto known = SplitVerifiedCompositeArtists(ctx_, knowing);
  ASSERT_TRUE(known) << known.error().message();
  EXPECT_TRUE(isZero(*known));
  EXPECT_EQ(names(), (Names{"Alpha feat. Beta"}));
  // The marker is written although nothing was split: having looked with a check is what counts as
  // done.
  EXPECT_EQ(text("SELECT value FROM meta WHERE key=?", {kVerifiedCompositeArtistSplitKey}),
            kVerifiedCompositeArtistSplitVersion);

  before = takes();
  // This check knows no names, so the credit would now qualify for splitting. The stored marker
  // alone prevents it, and the unchanged lock count shows that the call ended early.
  auto again = SplitVerifiedCompositeArtists(ctx_, env(knows({}), "dataset-1"));
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_TRUE(isZero(*again));
  EXPECT_EQ(takes(), before);
  EXPECT_EQ(names(), (Names{"Alpha feat. Beta"}));
}

// Knowing one member is not enough to protect a credit: the check has "Alpha" but not "Alpha feat.
// Beta", so the whole is taken apart.
TEST_F(ArtistRepairTest, VerifiedSplitDecomposesWhatTheCheckDoesNotKnow) {
  add({.id = "a", .name = "Alpha feat. Beta"});
  auto split = SplitVerifiedCompositeArtists(ctx_, env(knows({"Alpha"}), "dataset-1"));
  ASSERT_TRUE(split) << split.error().message();
  EXPECT_EQ(countsOf(*split), (Counts{.collaborations = 1, .deleted = 1, .created = 2}));
  EXPECT_EQ(names(), (Names{"Alpha", "Beta"}));
  // The journal names this repair "composite_split", whereas the general step writes
  // "artist_repair", so the two can be told apart afterwards.
  EXPECT_EQ(text("SELECT repair||'|'||action FROM music_repair_journal WHERE entity_id='a'"),
            "composite_split|decompose");
  EXPECT_EQ(text("SELECT value FROM meta WHERE key=?", {kVerifiedCompositeArtistSplitKey}),
            kVerifiedCompositeArtistSplitVersion);
}

// A task reads its candidates again: one deleted, renamed or identified after the plan
// is passed over without an error, and nothing is written for it.
TEST_F(ArtistRepairTest, TasksPassOverCandidatesChangedSincePlan) {
  struct Case {
    std::string label;
    // One SQL statement, run after the plan was made and before the first task writes.
    std::string change;
    Names want;
  };
  // Each change removes a different reason for the planned split: the row is gone, its name is no
  // longer a credit, or it now has an identifier. The last one uses the "musicbrainz" provider, so
  // that counts as identification as well as "musicbrainz.artist".
  const std::vector<Case> cases = {
      {"deleted", "DELETE FROM entities WHERE id='a'", {"Gamma"}},
      {"renamed", "UPDATE entities SET canonical_name='Delta' WHERE id='a'", {"Delta", "Gamma"}},
      {"identified",
       "INSERT INTO external_ids(id,entity_id,provider,external_id) "
       "VALUES('x','a','musicbrainz','" +
           kMBID + "')",
       {"Alpha feat. Beta", "Gamma"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TearDown();
    SetUp();
    add({.id = "a", .name = "Alpha feat. Beta"});
    add({.id = "g", .name = "Gamma"});
    MusicRepairEnv e = env();
    bool changed = false;
    // The flag limits the change to the first call, because the hook may run once per task and the
    // statements are meant to be applied once.
    e.beforeTask = [&] {
      if (changed) return;
      changed = true;
      write({c.change});
    };
    MusicArtistRepairReport report;
    base::Error err = repairPollutedAndCollaborativeArtists(ctx_, e, {}, report);
    ASSERT_FALSE(err) << err.message();
    // Without this check the test could pass with no task ever planned, since the report would be
    // empty then too.
    EXPECT_TRUE(changed);
    EXPECT_TRUE(isZero(report)) << countsOf(report);
    EXPECT_EQ(names(), c.want);
    EXPECT_EQ(count("SELECT COUNT(*) FROM music_repair_journal"), 0);
  }
}

// The writes go in tasks of a bounded number of candidates: a failing task
// returns its error, rolled back, while the tasks before it stay and are
// counted; the next run finishes the rest.
TEST_F(ArtistRepairTest, WritesInBoundedTasksAndKeepsThoseBeforeAFailure) {
  constexpr int kArtists = 25;
  for (int i = 0; i < kArtists; ++i) {
    // Two digits keep the text order of the ids equal to their numeric order, so c21 is sure to
    // fall in the batch from c16 to c23.
    const std::string n = (i < 10 ? "0" : "") + std::to_string(i);
    add({.id = "c" + n, .name = "Artist " + n + " feat. Guest " + n});
  }
  // Makes the deletion of one composite fail inside the third task. RAISE(ABORT) carries the
  // message that the returned error is checked for.
  write(
      {"CREATE TRIGGER keep_c21 BEFORE DELETE ON entities WHEN OLD.id='c21' "
       "BEGIN SELECT RAISE(ABORT,'c21 is kept'); END"});

  const int64_t before = takes();
  MusicArtistRepairReport report;
  base::Error err = repairPollutedAndCollaborativeArtists(ctx_, env(), {}, report);
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find("c21 is kept"), std::string::npos) << err.message();
  EXPECT_GE(takes() - before, 2);
  // A candidate without relationships costs a tenth of a task, so tasks of
  // eight: the first two tasks' candidates are done; the failed third one
  // (c16 to c23) left nothing.
  constexpr int kDone = 16;
  // The report holds the 8 + 8 candidates of the finished tasks. Those handled in the third task
  // before c21 must not be counted.
  EXPECT_EQ(report.collaborationArtists, kDone);
  // 25 - 16 leaves 9 credits: the eight of the failed task and c24, which was never reached.
  EXPECT_EQ(count("SELECT COUNT(*) FROM entities WHERE type='music.artist' AND "
                  "canonical_name LIKE '% feat. %'"),
            kArtists - kDone);
  EXPECT_EQ(count("SELECT COUNT(*) FROM music_repair_journal"), kDone);
  // c16 comes before c21 in the same task, so a Guest 16 here would mean that its writes survived
  // the failure.
  EXPECT_EQ(count("SELECT COUNT(*) FROM entities WHERE canonical_name='Guest 16'"), 0);

  write({"DROP TRIGGER keep_c21"});
  MusicArtistRepairReport rest;
  ASSERT_FALSE(repairPollutedAndCollaborativeArtists(ctx_, env(), {}, rest));
  // The second run plans from the current rows, so it finds just the 9 that are left.
  EXPECT_EQ(rest.collaborationArtists, kArtists - kDone);
  // Each of the 25 credits ends as an "Artist nn" and a "Guest nn", 50 artists in all.
  EXPECT_EQ(count("SELECT COUNT(*) FROM entities WHERE type='music.artist'"), 2 * kArtists);
  expectSettled(splitStep(), env());
}

// A duplicate group whose other member went away meanwhile merges nothing.
TEST_F(ArtistRepairTest, GroupMergePassesOverMembersGoneSincePlan) {
  // Differs from "b" in letter case alone, so the plan holds one group of two.
  add({.id = "a", .name = "Alpha Beta"});
  add({.id = "b", .name = "alpha beta"});
  MusicRepairEnv e = env();
  bool changed = false;
  // Deletes the other member between plan and task, which leaves a group of one.
  e.beforeTask = [&] {
    if (changed) return;
    changed = true;
    write({"DELETE FROM entities WHERE id='b'"});
  };
  MusicArtistRepairReport report;
  ASSERT_FALSE(repairDuplicateMusicArtists(ctx_, e, report));
  EXPECT_TRUE(changed);
  EXPECT_TRUE(isZero(report)) << countsOf(report);
  // The remaining artist is kept as it was, with no merge journalled for it.
  EXPECT_EQ(names(), (Names{"Alpha Beta"}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM music_repair_journal"), 0);
}

// The lookup compares whole names after trimming, looks at artists only and is a pure read, which
// the unchanged lock count at the end confirms.
TEST_F(ArtistRepairTest, ArtistExistsByNameIgnoresCaseAndBlanks) {
  add({.id = "a", .name = "Alpha"});
  add({.id = "c", .name = "Beta", .type = "music.composer"});
  struct Case {
    std::string name;
    bool want;
  };
  // "  aLPHA " matches "Alpha" once trimmed and compared without case; the prefix "Alph" does not.
  // Empty and all-blank names are answered with false.
  const std::vector<Case> cases = {
      {"Alpha", true}, {"  aLPHA ", true},
      {"Alph", false}, {"Beta", false},  // a composer, not an artist
      {"", false},     {"   ", false},
  };
  const int64_t before = takes();
  for (const Case& c : cases) {
    EXPECT_EQ(MusicArtistExistsByName(ctx_, *store_, c.name), c.want) << "'" << c.name << "'";
  }
  EXPECT_EQ(takes(), before);
}

// A lower rank is more canonical, and the duplicate merge prefers it. The values are pinned
// because a change in them can alter which artist survives.
TEST(CanonicalArtistRankTest, Table) {
  struct Case {
    std::string name;
    bool hasMBID;
    int want;
  };
  // An identifier improves the rank by 1: 0 against 1 for the plain name, 15 against 16 with
  // "(UK)". The spelling weighs more, so an identified "Alpha Beta (UK)" at 15 still loses to a
  // plain name without an identifier at 1.
  const std::vector<Case> cases = {
      {"Alpha Beta", true, 0},        {"Alpha Beta", false, 1},      {"alpha  beta", false, 4},
      {"Alpha Beta (UK)", false, 16}, {"Alpha Beta (UK)", true, 15}, {"Alpha feat. Beta", true, 10},
      {"01 - Alpha Beta", true, 10},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(canonicalArtistRank(c.name, c.hasMBID), c.want) << c.name << " " << c.hasMBID;
  }
}

}  // namespace
}  // namespace orvane::graph
