// The download-folder artist credit repair: the normalisation of tag
// values, and the repair over small catalogues (whom each credit goes to,
// the entity's attributes and name, claims and attributes of the moved
// edges, the journal, the receipt, the re-read and the second run).
#include "graph/music/folder_credits.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "graph/catalog/catalog.h"
#include "graph/catalog/catalog_writer.h"
#include "graph/music/music_store_test_fixture.h"
#include "graph/music/testing/music_catalog_builder.h"
#include "graph/music/testing/music_catalog_dump.h"
#include "graph/scan/group_commit.h"

namespace orvane::graph {
namespace {

namespace sql = base::sqlite;

// Works on plain vectors without a catalogue. EXPECT_EQ compares element by element, so these
// cases pin the order of the names and the spelling that is kept, not just which names survive.
TEST(TaggedArtistCredits, Normalises) {
  struct Case {
    std::vector<std::string> values;
    std::vector<std::string> want;
  };
  // In the second case "Bob" is taken first; "Alice; bob" then adds "Alice", while "bob" shares
  // the lookup key already taken and is dropped, so the first spelling stays. A blank value still
  // yields "Unknown Artist" because the split supplies it, but an empty list has nothing to split
  // and gives no names.
  const Case cases[] = {
      {{"Alice; Bob"}, {"Alice", "Bob"}},
      {{"Bob", "Alice; bob"}, {"Bob", "Alice"}},
      {{"SOULSEEK", "Music", "downloads", "Download"}, {}},
      {{"soulseek; Carol"}, {"Carol"}},
      {{"   "}, {"Unknown Artist"}},
      {{}, {}},
  };
  for (const Case& c : cases) {
    // The empty list has no front(), so it gets an empty trace label instead.
    SCOPED_TRACE(c.values.empty() ? "" : c.values.front());
    EXPECT_EQ(normalizeTaggedArtistCredits(c.values), c.want);
  }
}

// Seeding order shared by the repair tests: build() writes the catalogue, artist() adds the folder
// artists, credit() links entities to them, and repair() runs on the result. The query helpers
// read the same store_ directly, so they see what the run committed.
class FolderCreditRepairTest : public MusicStoreTest {
 protected:
  // Returns void because ASSERT_* needs a void function. A failed assertion leaves this helper,
  // not the test that called it.
  void build(const MusicCatalogBuilder& b) {
    base::Error err = b.build(ctx_, *store_);
    ASSERT_FALSE(err) << err.message();
  }

  // An artist entity stored with exactly this name (no cleaning).
  void artist(const std::string& id, const std::string& name) {
    // Inserts the row itself, so a name such as "  SOULSEEK " keeps its spaces and case and can
    // exercise the repair's own trimming and lower-casing.
    base::Error err = store_->RunExclusiveWriteTx(ctx_, [&](sql::Tx& tx) {
      return insertEntityTx(
          ctx_, tx, id, "music.artist", name,
          EntityValues{.sortName = name, .description = "", .modeId = "music", .attrs = "{}"});
    });
    ASSERT_FALSE(err) << err.message();
  }

  // A scan credit of from to the artist; answers the relationship id.
  std::string credit(const std::string& from, const std::string& to) {
    auto id = store_->catalog().UpsertRelationship(core::Relationship{
        .fromEntityId = from, .toEntityId = to, .relType = "music.by", .source = "scan"});
    // EXPECT rather than ASSERT, since ASSERT_* can't be used in a function that returns a value;
    // on failure the caller gets an empty id.
    EXPECT_TRUE(id) << id.error().message();
    return id ? *id : "";
  }

  // Flattens each row to one string with "|" between columns, so ("Alice", "scan") becomes
  // "Alice|scan", and writes SQL NULL as "NULL". The result is sorted, which makes it independent
  // of row order; expected lists must therefore be in sorted order too.
  std::vector<std::string> lines(const std::string& query, const sql::Args& args = {}) {
    std::vector<std::string> out;
    base::Error err = store_->DB().Query(ctx_, query, args, [&](const sql::Row& row) {
      std::string line;
      for (int i = 0; i < row.ColumnCount(); ++i) {
        if (i > 0) line += "|";
        line += row.IsNull(i) ? "NULL" : row.Text(i);
      }
      out.push_back(std::move(line));
      return base::Error();
    });
    EXPECT_FALSE(err) << err.message();
    std::sort(out.begin(), out.end());
    return out;
  }

  // The first line after sorting, meant for queries with one row. No row gives "", while a NULL
  // column gives "NULL", so the two can be told apart.
  std::string value(const std::string& query, const sql::Args& args = {}) {
    std::vector<std::string> got = lines(query, args);
    return got.empty() ? "" : got.front();
  }

  // The names of the artists the entity is credited to ("music.by").
  std::vector<std::string> creditedTo(const std::string& entity) {
    return lines(
        "SELECT a.canonical_name FROM relationships r JOIN entities a ON a.id=r.to_entity_id "
        "WHERE r.from_entity_id=?1 AND r.rel_type='music.by'",
        {entity});
  }

  // A key missing from the attributes reads as "NULL"; a missing entity reads as "".
  std::string attr(const std::string& entity, const std::string& key) {
    return value("SELECT json_extract(attrs,'$.' || ?2) FROM entities WHERE id=?1", {entity, key});
  }

  // Each call gets its own batcher, declared before env because env holds its address. It lives
  // until the repair has returned, so every write task finds it alive. beforeTask lets a test
  // change the store between the plan and a task.
  base::Result<FolderArtistCreditRepair> repair(std::function<void()> beforeTask = {}) {
    MetadataWriteBatcher writes(store_.get(), ctx_);
    MusicRepairEnv env{.store = *store_, .writes = &writes, .beforeTask = std::move(beforeTask)};
    return RepairSoulseekMusicArtistCredits(ctx_, env);
  }

  // A running count, so only the difference between two readings around a call means anything.
  int64_t takes() { return store_->writerLockStats().takes; }
};

// Each case is one credited entity of one catalogue, repaired in one run.
TEST_F(FolderCreditRepairTest, RepointsEachCreditToItsTaggedArtists) {
  // An empty wantFirst or an unset wantName skips that check, as albums are not checked for
  // artistId nor tracks for a new name. wantCredited is in credit order, not sorted.
  struct Case {
    std::string name;
    std::string entity;
    std::vector<std::string> wantCredited;
    std::string wantArtist;                 // the artist attribute
    std::string wantFirst;                  // the artistId attribute's artist (tracks)
    std::optional<std::string> wantName{};  // the album's canonical name after
  };
  MusicCatalogBuilder b;
  // Adds a track whose title is its id, with one file per tag set: two sets for "t-words" give
  // "t-words-f1" and "t-words-f2". A non-empty albumId is what lets an album's credits be read
  // from this track's files.
  auto track = [&](const std::string& id, const std::string& albumId,
                   std::vector<MusicCatalogTags> files, base::JsonObject attrs = {}) {
    b.addTrack({.id = id, .title = id, .albumId = albumId, .attrs = std::move(attrs)});
    for (std::size_t i = 0; i < files.size(); ++i) {
      const std::string file = id + "-f" + std::to_string(i + 1);
      b.addFile({.id = file, .path = "/music/" + file + ".flac", .trackId = id, .tags = files[i]});
    }
  };
  track("t-split", "", {{.artist = "Alice; Bob"}});
  // Each artist value here is an excluded word, in both files, so the primary key yields no name
  // and the album_artist value "Carol" is used.
  track("t-words", "",
        {{.artist = "Soulseek; DOWNLOADS", .albumArtist = "Carol"}, {.artist = "music"}});
  // Has a title tag but neither artist key, so it is the one credit that falls back to "Unknown
  // Artist".
  track("t-none", "", {{.title = "untagged"}});
  track("t-case", "", {{.artist = "Erin"}});
  // No file carries an album artist, and the artist tags give two names, Frank and Grace, which
  // together become "Various Artists".
  b.addAlbum({.id = "a-various", .title = "Mix", .canonicalName = "Soulseek — Mix"});
  track("t-various-1", "a-various", {{.artist = "Frank"}});
  track("t-various-2", "a-various", {{.artist = "Grace"}});
  // "Heidi" and "heidi" share a lookup key, so the album has one name and stays clear of the
  // "Various Artists" rule.
  b.addAlbum({.id = "a-one", .title = "Blue", .canonicalName = "Soulseek — Blue"});
  track("t-one-1", "a-one", {{.artist = "Heidi"}});
  track("t-one-2", "a-one", {{.artist = "heidi"}});
  // An album-artist value is present, so its two names stay as two credits instead of turning into
  // "Various Artists". The name has no " — ", so it must come through unchanged.
  b.addAlbum({.id = "a-plain", .title = "Plain", .canonicalName = "Plain"});
  track("t-plain", "a-plain", {{.artist = "Ivan", .albumArtist = "Ivan; Judy"}});
  build(b);
  artist("artist-folder", "Soulseek");
  // Matches only if the name is both trimmed and lower-cased before the comparison.
  artist("artist-folder-2", "  SOULSEEK ");
  // Attributes that are not a JSON object are read as {} (text that is not
  // JSON at all cannot be stored: the albumId expression index refuses it).
  exec("UPDATE entities SET attrs='[1,2]' WHERE id='t-none'");
  const std::vector<Case> cases = {
      {"one tag naming two artists", "t-split", {"Alice", "Bob"}, "Alice, Bob", "Alice"},
      {"excluded words give way to the album artist", "t-words", {"Carol"}, "Carol", "Carol"},
      {"no usable tags", "t-none", {"Unknown Artist"}, "Unknown Artist", "Unknown Artist"},
      {"folder name in other case", "t-case", {"Erin"}, "Erin", "Erin"},
      {"album of two artists",
       "a-various",
       {"Various Artists"},
       "Various Artists",
       "",
       "Various Artists — Mix"},
      {"album of one artist", "a-one", {"Heidi"}, "Heidi", "", "Heidi — Blue"},
      {"album name without separator", "a-plain", {"Ivan", "Judy"}, "Ivan, Judy", "", "Plain"},
  };
  // Taken before the run, since the repair rewrites these attributes. The journal must hold the
  // stored text as it was: for "t-none" that is "[1,2]", not the {} the repair works from.
  std::map<std::string, std::string> attrsBefore;
  for (const Case& c : cases) {
    credit(c.entity, c.entity == "t-case" ? "artist-folder-2" : "artist-folder");
    attrsBefore[c.entity] = value("SELECT attrs FROM entities WHERE id=?1", {c.entity});
  }

  auto got = repair();
  ASSERT_TRUE(got) << got.error().message();
  // Tracks such as "t-various-1" have no folder credit, so only the seven listed entities count.
  EXPECT_EQ(got->movedRelationships, static_cast<int64_t>(cases.size()));
  EXPECT_EQ(got->fallbackRelationships, 1);
  EXPECT_EQ(got->unresolvedRelationships, 0);
  // Albums first, by canonical name; then tracks.
  std::vector<std::string> order;
  // "Plain" sorts before "Soulseek — Blue" and "Soulseek — Mix", which puts "a-plain" first among
  // the albums. The tracks sort by title, which equals their id here.
  for (const MusicArtistCreditMove& m : got->changes) order.push_back(m.entityId);
  EXPECT_EQ(order, (std::vector<std::string>{"a-plain", "a-one", "a-various", "t-case", "t-none",
                                             "t-split", "t-words"}));

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // creditedTo() answers sorted names, so a sorted copy is compared; the unsorted list is kept
    // for toArtists below, where credit order matters.
    std::vector<std::string> want = c.wantCredited;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(creditedTo(c.entity), want);
    EXPECT_EQ(attr(c.entity, "artist"), c.wantArtist);
    if (!c.wantFirst.empty()) {
      // The artist's id is looked up by name because the run may have created that artist.
      EXPECT_EQ(attr(c.entity, "artistId"),
                value("SELECT id FROM entities WHERE type='music.artist' AND canonical_name=?1",
                      {c.wantFirst}));
    }
    if (c.wantName) {
      EXPECT_EQ(value("SELECT canonical_name FROM entities WHERE id=?1", {c.entity}), *c.wantName);
    }
    auto move =
        std::find_if(got->changes.begin(), got->changes.end(),
                     [&](const MusicArtistCreditMove& m) { return m.entityId == c.entity; });
    // ASSERT, because the iterator is dereferenced below.
    ASSERT_NE(move, got->changes.end());
    EXPECT_EQ(move->toArtists, c.wantCredited);
    EXPECT_EQ(value("SELECT count(*) FROM relationships WHERE id=?1", {move->relationshipId}), "0");
    // One expected line also proves there is exactly one journal row per entity. The last column
    // is 1 when the detail text contains the id of the deleted relationship.
    EXPECT_EQ(lines("SELECT repair,action,entity_type,COALESCE(attrs_before,'NULL'),"
                    "instr(detail,?2)>0 FROM music_repair_journal WHERE entity_id=?1",
                    {c.entity, move->relationshipId}),
              std::vector<std::string>{"folder_credit_repair|repoint|" + move->entityType + "|" +
                                       attrsBefore[c.entity] + "|1"});
    // The journal keeps the name from before the repair: "Soulseek — Blue" for "a-one", although
    // the entity is now "Heidi — Blue".
    EXPECT_EQ(value("SELECT name FROM music_repair_journal WHERE entity_id=?1", {c.entity}),
              move->entityName);
  }
  // The entity read as {} keeps only what the repair set.
  EXPECT_EQ(lines("SELECT json_group_array(key) FROM json_each((SELECT attrs FROM entities "
                  "WHERE id='t-none'))"),
            std::vector<std::string>{R"(["artist","artistId"])"});
  // The folder artists stay, without credits.
  EXPECT_EQ(value("SELECT count(*) FROM entities WHERE id IN ('artist-folder','artist-folder-2')"),
            "2");
  EXPECT_EQ(value("SELECT count(*) FROM relationships WHERE to_entity_id IN "
                  "('artist-folder','artist-folder-2')"),
            "0");
}

// The folder edge's claims go to every new edge; its attributes end on the
// edge to the first credited artist.
TEST_F(FolderCreditRepairTest, CarriesClaimsAndAttributes) {
  MusicCatalogBuilder b;
  b.addTrack({.id = "t-1", .title = "One"});
  b.addFile(
      {.id = "f-1", .path = "/music/1.flac", .trackId = "t-1", .tags = {.artist = "Alice; Bob"}});
  build(b);
  artist("artist-folder", "Soulseek");
  const std::string rel = credit("t-1", "artist-folder");
  // Asserts the same edge from another source, so the folder relationship carries two claims,
  // "scan" and "local.import".
  auto second = store_->catalog().AssertRelationship(
      ctx_, core::RelationshipClaim{.fromEntityId = "t-1",
                                    .toEntityId = "artist-folder",
                                    .relationshipType = "music.by",
                                    .source = "local.import",
                                    .confidence = 0.8});
  ASSERT_TRUE(second) << second.error().message();
  exec(
      "INSERT INTO relationship_attrs(id,relationship_id,key,text_value,source) "
      "VALUES('attr-1',?1,'joinPhrase',' & ','scan')",
      {rel});

  auto got = repair();
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(got->movedRelationships, 1);
  // Two claims copied to two artists make four rows. None may still point at the folder artist.
  EXPECT_EQ(lines("SELECT a.canonical_name,c.source FROM relationship_claims c "
                  "JOIN entities a ON a.id=c.to_entity_id WHERE c.from_entity_id='t-1'"),
            (std::vector<std::string>{"Alice|local.import", "Alice|scan", "Bob|local.import",
                                      "Bob|scan"}));
  // Reads every relationship attribute in the store, so a single row shows that the attribute was
  // moved to Alice's edge and not also copied to Bob's.
  EXPECT_EQ(lines("SELECT a.canonical_name,x.key,x.text_value FROM relationship_attrs x "
                  "JOIN relationships r ON r.id=x.relationship_id "
                  "JOIN entities a ON a.id=r.to_entity_id"),
            std::vector<std::string>{"Alice|joinPhrase| & "});
}

// The receipt of the run is stored; a second run finds nothing and keeps
// it, and the third returns at once.
TEST_F(FolderCreditRepairTest, StoresTheReceiptAndRunsOnceUntilTheCatalogueMoves) {
  MusicCatalogBuilder b;
  b.addTrack({.id = "t-1", .title = "One"});
  b.addFile({.id = "f-1", .path = "/music/1.flac", .trackId = "t-1", .tags = {.artist = "Alice"}});
  b.addTrack({.id = "t-2", .title = "Two"});
  // Given no tags, so the receipt also has a fallback credit to count.
  b.addFile({.id = "f-2", .path = "/music/2.flac", .trackId = "t-2"});
  build(b);
  artist("artist-folder", "Soulseek");
  credit("t-1", "artist-folder");
  credit("t-2", "artist-folder");

  auto first = repair();
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->movedRelationships, 2);
  EXPECT_FALSE(first->completedAt.IsZero());
  const std::string receipt =
      value("SELECT value FROM meta WHERE key=?1", {kMusicFolderArtistCreditReceiptKey});
  // Compares the whole text, so the stored receipt and the returned one must agree even on
  // completedAt.
  EXPECT_EQ(receipt, base::ToJSON(*first));
  auto parsed = base::ParseJson(receipt);
  ASSERT_TRUE(parsed) << parsed.error().message();
  const base::JsonObject& o = parsed->as_object();
  EXPECT_EQ(o.at("movedRelationships").as_int64(), 2);
  EXPECT_EQ(o.at("fallbackRelationships").as_int64(), 1);
  EXPECT_EQ(o.at("unresolvedRelationships").as_int64(), 0);
  // "One" sorts before "Two", so the first change is the one for "t-1".
  const base::JsonObject& change = o.at("changes").as_array().at(0).as_object();
  EXPECT_EQ(change.at("entityId").as_string(), "t-1");
  EXPECT_EQ(change.at("entityType").as_string(), "music.track");
  EXPECT_EQ(change.at("fromArtistId").as_string(), "artist-folder");
  EXPECT_EQ(change.at("fromArtist").as_string(), "Soulseek");
  EXPECT_EQ(change.at("toArtists").as_array().at(0).as_string(), "Alice");

  const std::string revision = value("SELECT revision FROM music_graph_revision");
  // Leaves out the skip marker lines: the second run finds no folder credits and stores its
  // marker, which is the one difference allowed between the two dumps.
  auto dumpWithoutMarkers = [&] {
    std::string out;
    std::string text = musicCatalogDump(store_->DB());
    for (std::size_t start = 0; start < text.size();) {
      std::size_t end = text.find('\n', start);
      // A last line without a newline runs to the end of the text; start then passes the size and
      // the loop ends.
      if (end == std::string::npos) end = text.size();
      const std::string line = text.substr(start, end - start);
      if (line.find("music_repair_clean:") == std::string::npos) out += line + "\n";
      start = end + 1;
    }
    return out;
  };
  const std::string dump = dumpWithoutMarkers();

  auto second = repair();
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(second->movedRelationships, 0);
  EXPECT_TRUE(second->changes.empty());
  // Storing the skip marker must not advance the graph revision.
  EXPECT_EQ(value("SELECT revision FROM music_graph_revision"), revision);
  EXPECT_EQ(dumpWithoutMarkers(), dump);
  EXPECT_EQ(value("SELECT value FROM meta WHERE key=?1", {kMusicFolderArtistCreditReceiptKey}),
            receipt);

  // Read after the second run, which takes the writer lock to store its marker. The third run
  // finds that marker and must leave the count as it is.
  const int64_t before = takes();
  auto third = repair();
  ASSERT_TRUE(third) << third.error().message();
  EXPECT_EQ(third->movedRelationships, 0);
  EXPECT_EQ(takes(), before);
}

// A credit whose relationship another writer deleted after the plan is
// skipped; the rest of its task goes on.
TEST_F(FolderCreditRepairTest, SkipsACreditGoneSinceThePlan) {
  MusicCatalogBuilder b;
  for (const std::string n : {"1", "2"}) {
    b.addTrack({.id = "t-" + n, .title = n});
    b.addFile({.id = "f-" + n,
               .path = "/music/" + n + ".flac",
               .trackId = "t-" + n,
               .tags = {.artist = "Alice"}});
  }
  build(b);
  artist("artist-folder", "Soulseek");
  const std::string gone = credit("t-1", "artist-folder");
  credit("t-2", "artist-folder");

  // Both credits fit in one task, so the hook deletes the first edge after the plan has listed it
  // and before the task reads it again.
  auto got = repair([&] { exec("DELETE FROM relationships WHERE id=?1", {gone}); });
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(got->changes.size(), 1u);
  EXPECT_EQ(got->changes[0].entityId, "t-2");
  // The skipped track gets no replacement credit, even though its tags name Alice.
  EXPECT_EQ(creditedTo("t-1"), std::vector<std::string>{});
  EXPECT_EQ(creditedTo("t-2"), std::vector<std::string>{"Alice"});
  // A skipped credit leaves no journal row either.
  EXPECT_EQ(lines("SELECT entity_id FROM music_repair_journal"), std::vector<std::string>{"t-2"});
}

// The tagged credits of an entity: a track's own files, an album's tracks'
// files found by their albumId, and no names for another type.
TEST_F(FolderCreditRepairTest, ReadsTaggedCredits) {
  MusicCatalogBuilder b;
  b.addAlbum({.id = "a-1", .title = "Blue"});
  b.addTrack({.id = "t-1", .title = "One", .albumId = "a-1"});
  b.addFile({.id = "f-1",
             .path = "/music/1.flac",
             .trackId = "t-1",
             .tags = {.artist = "Alice", .albumArtist = "Band"}});
  b.addTrack({.id = "t-2", .title = "Two", .albumId = "a-1"});
  b.addFile({.id = "f-2", .path = "/music/2.flac", .trackId = "t-2", .tags = {.artist = "Bob"}});
  build(b);
  struct Case {
    std::string id, type;
    std::vector<std::string> want;
  };
  // The album takes "Band" from the only file with an album artist, so "Alice" and "Bob" are not
  // consulted. The last case passes the id of a tagged track under another type, which shows that
  // the type argument decides, not the stored entity.
  const Case cases[] = {
      {"t-1", "music.track", {"Alice"}},
      {"a-1", "music.album", {"Band"}},
      {"t-1", "music.artist", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id + " " + c.type);
    // Reads straight from the store's database; no batcher or repair run is involved.
    auto got = taggedArtistCreditsForEntity(ctx_, store_->DB(), c.id, c.type);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, c.want);
  }
}

}  // namespace
}  // namespace orvane::graph
