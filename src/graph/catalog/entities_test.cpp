// Entity and relationship writes through the store: the matching rules of
// the entity upsert (id, exact name, lookup key; albums with an id), the
// lookup-key index against a plain walk over the type, the attribute merge,
// the file-role variants, relationship upserts and the clearing of a scan's
// edges.
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/json.h"
#include "base/text.h"
#include "graph/browse_index_test_fixture.h"
#include "graph/catalog/catalog.h"
#include "graph/catalog/catalog_writes.h"
#include "textnorm/textnorm.h"

namespace orvane::graph {
namespace {

namespace sql = base::sqlite;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

// Checks entity and relationship writes by sending them through the store and then reading the
// tables back with plain SQL. The two MergePatch tests call the merge functions directly; the
// others run on EntitiesTest, which gtest builds anew for each test. There rec makes an entity,
// upsert writes it, stored reads the row as one string, and updates counts the UPDATE statements
// seen by a trigger. The reference method works out the expected match by itself, so an indexed
// lookup can be held against it. This helper turns the literal texts into values and goes on with
// a default value after a parse failure.
base::JsonValue json(const std::string& text) {
  auto v = base::ParseJson(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : base::JsonValue();
}

// The text has to be a JSON object, as it is in each call here. The object is returned by value,
// so it outlives the temporary that json returns.
base::JsonObject attrs(const std::string& text) { return json(text).as_object(); }

TEST(MergePatch, FollowsRFC7396) {
  // All three texts are parsed before the comparison, so the cases pin down values and not
  // formatting. For example, {"a":{"b":"c"}} with the patch {"a":{"b":"d","c":null}} gives
  // {"a":{"b":"d"}}: nested objects merge, and a null for an absent member adds nothing. Arrays
  // are replaced whole, and a target that is not an object counts as an empty one.
  struct Case {
    std::string target;
    std::string patch;
    std::string want;
  };
  // The examples of the RFC's appendix, plus deeper nesting.
  const std::vector<Case> cases = {
      {R"({"a":"b"})", R"({"a":"c"})", R"({"a":"c"})"},
      {R"({"a":"b"})", R"({"b":"c"})", R"({"a":"b","b":"c"})"},
      {R"({"a":"b"})", R"({"a":null})", R"({})"},
      {R"({"a":"b","b":"c"})", R"({"a":null})", R"({"b":"c"})"},
      {R"({"a":["b"]})", R"({"a":"c"})", R"({"a":"c"})"},
      {R"({"a":"c"})", R"({"a":["b"]})", R"({"a":["b"]})"},
      {R"({"a":{"b":"c"}})", R"({"a":{"b":"d","c":null}})", R"({"a":{"b":"d"}})"},
      {R"({"a":[{"b":"c"}]})", R"({"a":[1]})", R"({"a":[1]})"},
      {R"(["a","b"])", R"(["c","d"])", R"(["c","d"])"},
      {R"({"a":"b"})", R"(["c"])", R"(["c"])"},
      {R"({"a":"foo"})", "null", "null"},
      {R"({"a":"foo"})", R"("bar")", R"("bar")"},
      {R"({"e":null})", R"({"a":1})", R"({"a":1,"e":null})"},
      {R"([1,2])", R"({"a":"b","c":null})", R"({"a":"b"})"},
      {R"({})", R"({"a":{"bb":{"ccc":null}}})", R"({"a":{"bb":{}}})"},
      {R"({"x":{"y":{"z":1,"w":2}},"k":3})", R"({"x":{"y":{"z":null,"v":[4]}}})",
       R"({"k":3,"x":{"y":{"v":[4],"w":2}}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target + " + " + c.patch);
    EXPECT_EQ(mergePatch(json(c.target), json(c.patch)), json(c.want));
  }
}

TEST(MergePatch, StoredAttributes) {
  struct Case {
    // No value stands for a NULL column. Both NULL and the empty string act as an object without
    // members.
    std::optional<std::string> stored;
    std::string patch;
    std::string wantText;
    // Tells whether the values changed, not the text. The stored { "z" : 1, "a" : {"y":true} }
    // comes back reordered and without spaces, yet counts as unchanged, and so does a null for a
    // key that was not there.
    bool wantChanged;
  };
  const std::vector<Case> cases = {
      {std::nullopt, "{}", "{}", false},
      {std::nullopt, R"({"b":1,"a":2})", R"({"a":2,"b":1})", true},
      {R"({ "z" : 1, "a" : {"y":true} })", "{}", R"({"a":{"y":true},"z":1})", false},
      {R"({"a":1})", R"({"a":1})", R"({"a":1})", false},
      {R"({"a":1,"b":2})", R"({"a":null})", R"({"b":2})", true},
      {R"({"a":1})", R"({"gone":null})", R"({"a":1})", false},
      {R"([1])", "{}", "{}", true},
      {"", R"({"a":"<b>"})", R"({"a":"\u003cb\u003e"})", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored.value_or("NULL") + " + " + c.patch);
    // The result is dereferenced below, so a failed merge has to end the test here.
    auto got = mergeStoredAttrs(c.stored, attrs(c.patch));
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->text, c.wantText);
    EXPECT_EQ(got->changed, c.wantChanged);
  }
  // Unreadable stored text is an error even when the patch is empty; it is not quietly replaced by
  // an empty object as the stored array [1] is.
  auto bad = mergeStoredAttrs(std::string("{not json"), {});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "malformed JSON");
}

// The checks in this fixture read the tables by SQL, so a wrong write cannot be hidden by a
// catalog read that is wrong in the same way.
class EntitiesTest : public BrowseIndexFixture {
 protected:
  // The base SetUp has to run first, because the trigger below is created on the entities table.
  void SetUp() override {
    BrowseIndexFixture::SetUp();
    exec("CREATE TABLE test_entity_updates(id TEXT)");
    // SQLite fires an UPDATE OF trigger when a statement names one of the columns, even if the
    // value stays the same. The log therefore counts writes, not differences. Inserts and
    // statements that set only lookup_key leave no entry.
    exec(
        "CREATE TRIGGER test_entity_updates_au AFTER UPDATE OF canonical_name, sort_name, "
        "description, mode_id, attrs, updated_at ON entities "
        "BEGIN INSERT INTO test_entity_updates VALUES(NEW.id); END");
  }

  static core::Entity rec(const std::string& type, const std::string& name,
                          const std::string& id = "") {
    core::Entity e;
    e.id = id;
    e.type = type;
    e.canonicalName = name;
    // The mode is the part of the type before the first dot, so music.artist gives music. Without
    // a dot, find returns npos and the whole type is used.
    e.modeId = type.substr(0, type.find('.'));
    return e;
  }

  // A failed write is recorded as a test failure and yields an empty id, so the calling test
  // carries on. ASSERT macros cannot be used here, since they need a function that returns void.
  std::string upsert(const core::Entity& e) {
    auto id = store().catalog().UpsertEntity(e);
    EXPECT_TRUE(id) << id.error().message();
    return id ? *id : "";
  }

  // canonical_name|sort_name|description|mode_id|attrs
  std::string stored(const std::string& id) {
    // The columns are joined by bars, so an empty description shows as two bars side by side, as
    // in Queen|Renamed||music|{}.
    return one(
        "SELECT canonical_name, sort_name, description, mode_id, attrs FROM entities "
        "WHERE id=?",
        {id});
  }
  // Counts from SetUp onwards, so a test compares with the total so far and not with the last
  // call.
  int64_t updates() { return std::stoll(one("SELECT COUNT(*) FROM test_entity_updates")); }

  // The matching rule written out plainly: id and type; then, unless an
  // album carries an id, the exact name, then the first entity of the type
  // (in the order a plain read of the type returns them) whose name has the
  // same lookup key.
  std::optional<std::string> reference(const core::Entity& e) {
    const std::string id(base::TrimSpace(e.id));
    if (!id.empty()) {
      // An id held by an entity of another type is not a match, hence the type in the condition.
      auto r = rows("SELECT id FROM entities WHERE id=? AND type=?", {id, e.type});
      if (!r.empty()) return r.front();
      // Stopping here keeps two albums with one title apart when they carry different ids.
      if (e.type == "music.album") return std::nullopt;
    }
    // The cleaned name is compared with the stored text as it is. A row stored with extra spaces
    // is therefore missed by the exact step and can be reached only through its key.
    const std::string name = textnorm::Clean(e.canonicalName);
    auto exact = rows("SELECT id FROM entities WHERE type=? AND canonical_name=?", {e.type, name});
    if (!exact.empty()) return exact.front();
    const std::string key = textnorm::LookupKey(name);
    // Without this return, names that have no key would all match one another.
    if (key.empty()) return std::nullopt;
    std::optional<std::string> found;
    base::Error err = db().Query(ctx(), "SELECT id, canonical_name FROM entities WHERE type=?",
                                 {e.type}, [&](const sql::Row& row) {
                                   // The walk does not stop at the first hit, so the test on found
                                   // keeps later rows of the same key from replacing it.
                                   if (!found && textnorm::LookupKey(row.Text(1)) == key) {
                                     found = row.Text(0);
                                   }
                                   // An empty Error tells Query to go on with the next row.
                                   return base::Error();
                                 });
    EXPECT_FALSE(err) << err.message();
    return found;
  }
};

TEST_F(EntitiesTest, NameFormsOfOneEntity) {
  struct Case {
    std::string first;
    std::string second;
    bool same;
  };
  const std::vector<Case> cases = {
      {"Bj\u00f6rk", "BJ\u00d6RK", true},
      {"The  Beatles", " the beatles\t", true},
      {"Caf\u00e9 Tacuba", "Cafe\u0301 Tacuba", true},
      {"\u00c9cole", "\u00e9COLE", true},
      {"\u212Aelvin", "kelvin", true},  // the Kelvin sign lower-cases to k
      {"Caf\u00e9", "Cafe", false},     // accents are kept
      {"Stra\u00dfe", "STRASSE", false},
      {"Sigur R\u00f3s", "Sigur Ros", false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first + " / " + c.second);
    // Each case gets a type of its own, music.artist0, music.artist1 and so on, so that names from
    // one case cannot match rows left by another.
    const std::string type = "music.artist" + std::to_string(n++);
    const std::string first = upsert(rec(type, c.first));
    const std::string second = upsert(rec(type, c.second));
    EXPECT_EQ(first == second, c.same);
    // The first spelling stays the canonical name, in its cleaned form, even after a second
    // spelling has matched the entity.
    EXPECT_EQ(one("SELECT canonical_name FROM entities WHERE id=?", {first}),
              textnorm::Clean(c.first));
  }
}

TEST_F(EntitiesTest, LookupKeyMatchIsThePlainWalkOverTheType) {
  // Names as other writers leave them: not cleaned, decomposed, in several
  // letter cases, keys shared by several rows, one renamed behind the
  // store's back and one with no key at all.
  struct Row {
    std::string id;
    std::string name;
  };
  // In this test the name hides the fixture's stored method. The rows z9, a1 and m5 share the key
  // abba, and f6 and g7 share king, so the choice among several candidates is covered as well as
  // the plain match.
  const std::vector<Row> stored = {
      {"z9", "abba"},
      {"a1", "ABBA"},
      {"m5", "Abba"},
      {"b2", "  The   Band "},
      {"c3", "Cafe\u0301"},
      {"d4", "\u00c9COLE"},
      {"e5", "Zero\u200bWidth"},
      {"f6", "\u212Aing"},
      {"g7", "king"},
      {"h8", "Old Name"},
      {"i9", "\u200b"},
      {"j1", "Stra\u00dfe"},
  };
  for (const auto& r : stored) entity(r.id, "music.artist", r.name);
  // Keys are computed for every row now; the rename must not keep its old key.
  ASSERT_EQ(upsert(rec("music.artist", "THE BAND")), "b2");
  // From here on, old name must find nothing and NEW NAME must find h8.
  exec("UPDATE entities SET canonical_name='New Name' WHERE id='h8'");

  const std::vector<std::string> queries = {
      "aBBa",      "ABBA ",       "the band",  "caf\u00e9", "CAFE\u0301", "\u00e9cole",
      "zerowidth", "KING",        "\u212AING", "old name",  "NEW NAME",   "\u200b",
      "strasse",   "STRA\u00dfE", "nobody",    "Old Name",
  };
  for (const auto& q : queries) {
    SCOPED_TRACE(q);
    core::Entity e = rec("music.artist", q);
    // The expected match has to be worked out before the upsert. Afterwards a newly made entity
    // would be found by its exact name, and the branch for new entities would never run.
    const std::optional<std::string> want = reference(e);
    const std::string got = upsert(e);
    if (want) {
      EXPECT_EQ(got, *want);
    } else {
      // A new entity: take it away again so the next query sees the same
      // catalogue.
      EXPECT_EQ(one("SELECT COUNT(*) FROM entities WHERE id=?", {got}), "1");
      // The returned id must not be one of the prepared rows; otherwise a wrong match would pass
      // as a new entity.
      EXPECT_THAT(stored, ::testing::Not(::testing::Contains(::testing::Field(&Row::id, got))));
      // Left in place, the entity made for old name would be matched by the later query Old Name,
      // since both have one key.
      exec("DELETE FROM entities WHERE id=?", {got});
    }
  }
  // The ties between rows of one key were decided by the name index order.
  EXPECT_EQ(upsert(rec("music.artist", "abbA")), "a1");
  // This includes i9, whose name has no key, and h8, which was renamed by plain SQL.
  EXPECT_EQ(one("SELECT COUNT(*) FROM entities WHERE type='music.artist' AND lookup_key IS NULL"),
            "0");
}

TEST_F(EntitiesTest, MatchByIDAndAlbumsWithIDs) {
  // The spaces around the id are taken off before it is stored.
  const std::string artist = upsert(rec("music.artist", "Queen", " q1 "));
  EXPECT_EQ(artist, "q1");
  // The id decides before the name is looked at, so a different name still reaches q1.
  EXPECT_EQ(upsert(rec("music.artist", "Renamed", "q1")), "q1");
  // The entity passed in has no sort name, so its name, Renamed, becomes the sort name while
  // canonical_name remains Queen.
  EXPECT_EQ(stored("q1"), "Queen|Renamed||music|{}");  // the name is kept

  // Albums with ids are their own entities even with one name; an album
  // without id joins by name.
  EXPECT_EQ(upsert(rec("music.album", "Greatest Hits", "al1")), "al1");
  EXPECT_EQ(upsert(rec("music.album", "Greatest Hits", "al2")), "al2");
  EXPECT_EQ(upsert(rec("music.album", "greatest hits", "al1")), "al1");
  // Both al1 and al2 fit this name; the upsert settles on al1 and adds no third album.
  EXPECT_EQ(upsert(rec("music.album", "GREATEST HITS")), "al1");
  EXPECT_EQ(one("SELECT COUNT(*) FROM entities WHERE type='music.album'"), "2");

  // An id that belongs to another type fails on the primary key.
  auto clash = store().catalog().UpsertEntity(rec("music.album", "Queen", "q1"));
  ASSERT_FALSE(clash);
  // The lookup by id and type misses the artist q1, and the album rule rules out a match by name,
  // so an insert is tried and its error reaches the caller.
  EXPECT_TRUE(sql::IsUniqueConstraint(clash.error())) << clash.error().message();
}

TEST_F(EntitiesTest, UpdatesMergeAndWriteOnlyChanges) {
  core::Entity e = rec("music.artist", "  Nina   Simone ");
  e.description = "Singer";
  e.attrs = attrs(R"({"genre":"jazz","links":{"home":"h","wiki":"w"},"tags":["a","b"]})");
  const std::string id = upsert(e);
  // The name is stored with its spaces cleaned up, and the missing sort name is filled from that
  // cleaned name.
  EXPECT_EQ(stored(id), R"(Nina Simone|Nina Simone|Singer|music|)"
                        R"({"genre":"jazz","links":{"home":"h","wiki":"w"},"tags":["a","b"]})");
  EXPECT_EQ(one("SELECT created_at = updated_at FROM entities WHERE id=?", {id}), "1");

  // Empty description, no attributes, same sort name: nothing is written.
  core::Entity same = rec("music.artist", "nina simone");
  // Set on purpose: with an empty sort name the incoming nina simone would be taken instead, which
  // differs from the stored text and would cause a write.
  same.sortName = "Nina Simone";
  // A different mode alone does not make the plain upsert write the row.
  same.modeId = "other";
  EXPECT_EQ(upsert(same), id);
  EXPECT_EQ(updates(), 0);

  core::Entity patch = rec("music.artist", "Nina Simone");
  patch.sortName = "Simone, Nina";
  // One patch covers the four outcomes: genre is removed by null, links keeps home while wiki
  // changes, tags is replaced as a whole, and born is added.
  patch.attrs = attrs(R"({"genre":null,"links":{"wiki":"w2"},"tags":["c"],"born":1933})");
  EXPECT_EQ(upsert(patch), id);
  EXPECT_EQ(stored(id), R"(Nina Simone|Simone, Nina|Singer|music|)"
                        R"({"born":1933,"links":{"home":"h","wiki":"w2"},"tags":["c"]})");
  // The sort name and the attributes go out in a single statement; two statements would have left
  // two entries.
  EXPECT_EQ(updates(), 1);
}

TEST_F(EntitiesTest, FileRoleUpserts) {
  file("f1");
  // Holds the name that the linked track tries to take further down.
  entity("other", "music.track", "Taken");
  core::Entity first = rec("music.track", "Track One");
  first.modeId = "music";
  const std::string id = upsert(first);
  link("f1", id, "");
  // A link with a NULL role reads as the empty role.
  entity("older", "music.artist", "Artist", "{}");
  exec("INSERT INTO file_entities(file_id,entity_id,role) VALUES('f1','older',NULL)");

  auto found = store().catalog().EntityForFileRole(ctx(), "f1", "", "music.artist");
  ASSERT_TRUE(found) << found.error().message();
  ASSERT_TRUE(found->has_value());
  EXPECT_EQ((*found)->id, "older");
  // Nothing is linked in the role primary, which is a successful result without a value and not an
  // error.
  auto none = store().catalog().EntityForFileRole(ctx(), "f1", "primary", "music.track");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());

  // The linked entity is renamed and takes the new mode.
  core::Entity renamed = rec("music.track", "Track 1");
  // Unlike the plain upsert, the write through a file role does store a changed mode.
  renamed.modeId = "music2";
  renamed.attrs = attrs(R"({"n":1})");
  auto r = store().catalog().UpsertEntityForFileRole(ctx(), "f1", "", renamed);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, id);
  EXPECT_EQ(stored(id), R"(Track 1|Track 1||music2|{"n":1})");
  // The new name is found by its lookup key afterwards.
  EXPECT_EQ(upsert(rec("music.track", "TRACK 1")), id);

  // A name another track holds: the old name stays, the rest is written.
  core::Entity collide = rec("music.track", "Taken");
  collide.sortName = "Taken, sorted";
  collide.description = "d";
  r = store().catalog().UpsertEntityForFileRole(ctx(), "f1", "", collide);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, id);
  // The mode goes back to music because rec derived it from the type, and the attributes stay
  // because the patch had none.
  EXPECT_EQ(stored(id), R"(Track 1|Taken, sorted|d|music|{"n":1})");

  // Nothing linked in that role: a plain upsert that matches by name, and
  // no link is made.
  r = store().catalog().UpsertEntityForFileRole(ctx(), "f1", "primary",
                                                rec("music.track", "taken"));
  ASSERT_TRUE(r);
  // The name taken has the same key as Taken, so the upsert returns the existing track.
  EXPECT_EQ(*r, "other");
  EXPECT_EQ(one("SELECT COUNT(*) FROM file_entities WHERE entity_id='other'"), "0");
}

TEST_F(EntitiesTest, FileRolePrefersTheEntityWithTheName) {
  file("f1");
  // Inserted by SQL so that created_at can be chosen for each row. The links below are made in a
  // different order, with the oldest entity last.
  exec(
      "INSERT INTO entities(id,type,canonical_name,created_at,updated_at) VALUES"
      "('early','music.track','Early','2024-01-01T00:00:00Z','2024-01-01T00:00:00Z'),"
      "('named','music.track','Wanted','2024-02-01T00:00:00Z','2024-02-01T00:00:00Z'),"
      "('late','music.track','Late','2024-03-01T00:00:00Z','2024-03-01T00:00:00Z')");
  link("f1", "late", "part");
  link("f1", "named", "part");
  link("f1", "early", "part");
  core::Entity e = rec("music.track", "Wanted");
  e.description = "x";
  auto r = store().catalog().UpsertEntityForFileRole(ctx(), "f1", "part", e);
  ASSERT_TRUE(r);
  // The entity that already has the wanted name wins over early, which is older.
  EXPECT_EQ(*r, "named");
  e.canonicalName = "Other";
  r = store().catalog().UpsertEntityForFileRole(ctx(), "f1", "part", e);
  ASSERT_TRUE(r);
  // None of the three is called Other, so the choice falls to the entity with the earliest
  // created_at.
  EXPECT_EQ(*r, "early");
}

TEST_F(EntitiesTest, Relationships) {
  for (const char* id : {"album", "artist", "other"}) entity(id, "music.artist", id);
  exec("UPDATE entities SET type='music.album', canonical_name='Album' WHERE id='album'");
  exec("UPDATE entities SET canonical_name='The Artist' WHERE id='artist'");
  core::Relationship rel{.fromEntityId = "album",
                         .toEntityId = "artist",
                         .relType = "music.by",
                         .role = "album_artist",
                         .source = "scan",
                         .confidence = 0.5};
  auto first = store().catalog().UpsertRelationship(rel);
  ASSERT_TRUE(first) << first.error().message();
  auto second = store().catalog().UpsertRelationship(rel);
  ASSERT_TRUE(second);
  // Writing the same relationship again gives back the first id, so a repeated scan makes no
  // duplicate.
  EXPECT_EQ(*first, *second);

  core::Relationship self = rel;
  self.toEntityId = "album";
  auto refused = store().catalog().UpsertRelationship(self);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "self relationships are not allowed");

  struct Case {
    std::string relType, targetType, name;
    bool want;
  };
  // The target's name is compared as exact text: neither letter case nor outer spaces are evened
  // out, unlike in the entity upsert. Each of the last two rows changes one other condition, the
  // target type and the relationship type.
  const std::vector<Case> cases = {
      {"music.by", "music.artist", "The Artist", true},
      {"music.by", "music.artist", "the artist", false},
      {"music.by", "music.artist", " The Artist", false},
      {"music.by", "music.album", "The Artist", false},
      {"music.on", "music.artist", "The Artist", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.relType + " " + c.targetType + " " + c.name);
    auto has = store().catalog().HasRelationshipToNamedEntity(ctx(), "album", c.relType,
                                                              c.targetType, c.name);
    ASSERT_TRUE(has) << has.error().message();
    EXPECT_EQ(*has, c.want);
  }
}

TEST_F(EntitiesTest, ClearScanRelationshipsForEntity) {
  for (const char* id : {"t", "album", "artist", "genre", "x"}) entity(id, "music.artist", id);
  // The lambda returns nothing, as ASSERT_TRUE requires of the function it is used in.
  auto claim = [&](const std::string& from, const std::string& to, const std::string& type,
                   const std::string& source) {
    core::RelationshipClaim c;
    c.fromEntityId = from;
    c.toEntityId = to;
    c.relationshipType = type;
    c.source = source;
    ASSERT_TRUE(store().catalog().AssertRelationship(ctx(), c));
  };
  claim("t", "album", "music.on", "scan");
  claim("album", "t", "music.has_track", "scan");
  claim("album", "t", "music.has_track", "nfo");
  claim("t", "artist", "music.by", "scan");
  claim("t", "genre", "music.genre", "scan");
  claim("x", "album", "music.on", "scan");
  const std::string before = one("SELECT COUNT(*) FROM relationships");

  // An empty list, or one with only blank types, means no type at all. Were it taken as every
  // type, the call would wipe the entity's scan edges.
  for (const auto& types : std::vector<std::vector<std::string>>{{}, {" ", ""}}) {
    auto n = store().catalog().ClearScanRelationshipsForEntity(ctx(), "t", types);
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, 0);
  }
  auto blank = store().catalog().ClearScanRelationshipsForEntity(ctx(), " ", {"music.on"});
  ASSERT_TRUE(blank);
  EXPECT_EQ(*blank, 0);
  EXPECT_EQ(one("SELECT COUNT(*) FROM relationships"), before);

  // The id and the types are trimmed, and music.on given twice is counted once.
  auto n = store().catalog().ClearScanRelationshipsForEntity(
      ctx(), " t ", {"music.on", " music.has_track", "music.by", "music.on"});
  ASSERT_TRUE(n) << n.error().message();
  // The three are t to album, album to t and t to artist, so edges are cleared in both directions.
  EXPECT_EQ(*n, 3);
  // The nfo edge stays for its source, the genre edge because its type was not listed, and the
  // edge from x because t is not at either end.
  EXPECT_THAT(rows("SELECT from_entity_id||'>'||rel_type||'>'||to_entity_id||':'||source "
                   "FROM relationships"),
              UnorderedElementsAre("album>music.has_track>t:nfo", "t>music.genre>genre:scan",
                                   "x>music.on>album:scan"));
}

TEST_F(EntitiesTest, LookupKeysSurviveReopening) {
  const std::string id = upsert(rec("music.artist", "Motörhead"));
  reopen();
  // The key is kept in the row itself: lower case, with the accent preserved.
  EXPECT_EQ(one("SELECT lookup_key FROM entities WHERE id=?", {id}), "mot\u00f6rhead");
  EXPECT_EQ(upsert(rec("music.artist", "MOT\u00d6RHEAD")), id);
}

}  // namespace
}  // namespace orvane::graph
