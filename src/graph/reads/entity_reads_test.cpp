/*
 * Runs the store's entity reads against a test database and pins down their results: page limits
 * and orders, hidden versions, related entities, artwork order and the choice of the file to play.
 * The tests on ReadsFixture insert rows through its helpers or raw SQL, call store().reads() and
 * compare what comes back, often as a list of ids whose sequence matters. EntityListOrderExprTest
 * needs no database and compares SQL text instead. Rows stay in place for the length of a test, so
 * later checks often depend on inserts and updates made earlier in the same test.
 */
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/sqlite/sqlite.h"
#include "graph/browse/collection_order.h"
#include "graph/reads/entity_reads.h"
#include "graph/reads/reads.h"
#include "graph/reads_test_fixture.h"
#include "graph/settings/settings.h"
#include "graph/store.h"

namespace orvane::graph {
namespace {

namespace sql = base::sqlite;

using EntityReadsTest = ReadsFixture;

// Blank keys fall back to name order and spaces around a key are trimmed. A leading minus changes
// nothing for recent and shuffle, but turns attrs.year to DESC. An attribute name with a dash and
// an unknown key both end in plain sort_name ASC, so neither reaches the SQL text.
TEST(EntityListOrderExprTest, Keys) {
  // The id closes the order so that rows with equal names keep one fixed sequence; without it,
  // pages cut by limit and offset could repeat or skip such rows.
  const std::string byName = "entities.sort_name COLLATE NOCASE ASC, entities.id ASC";
  const std::string recent = "entities.created_at DESC, entities.updated_at DESC, entities.id DESC";
  struct Case {
    std::string key;
    // For the shuffle cases: SQLite's substr counts from 1, so a rotation by 11 starts at
    // character 12 and then appends characters 1 to 11.
    std::string want;
  } cases[] = {
      {"", byName},
      {"-", byName},
      {"  ", byName},
      {"recent", recent},
      {"-recent", recent},
      {" recent ", recent},
      {"updated", "entities.updated_at DESC, entities.created_at DESC, entities.id DESC"},
      // The default seed rotates by 30, the seed "abc" by 11.
      {"shuffle", "substr(entities.id,31) || substr(entities.id,1,30), entities.id ASC"},
      {"-shuffle", "substr(entities.id,31) || substr(entities.id,1,30), entities.id ASC"},
      {"shuffle:abc", "substr(entities.id,12) || substr(entities.id,1,11), entities.id ASC"},
      {"canonical_name", "canonical_name ASC"},
      {"-attrs.year", "json_extract(attrs, '$.year') DESC"},
      {"attrs.bad-key", "sort_name ASC"},
      {"nonsense", "sort_name ASC"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(entityListOrderExpr(c.key), c.want);
  }
  // The known_for text is not compared in full; what must hold is that the id is in it as a
  // tie-breaker.
  EXPECT_NE(entityListOrderExpr("known_for").find("entities.id ASC"), std::string::npos);
}

// Bad or absent column values must not fail the read: NULL text becomes an empty string, an
// unparsable time the zero time, and attrs that are valid JSON but not an object an empty map. e1
// stores a JSON string there, e3 an array.
TEST_F(EntityReadsTest, EntityRowReaderIsLenient) {
  exec(
      "INSERT INTO entities(id,type,canonical_name,sort_name,description,mode_id,attrs,"
      "created_at,updated_at) VALUES"
      "('e1','music.artist','One',NULL,NULL,NULL,'\"text\"','yesterday',"
      "'2024-05-01T10:20:30.5Z'),"
      "('e2','music.artist','Two','two','desc','music','{\"year\":1999}',"
      "'2024-05-01T10:20:30Z','2024-05-01T10:20:30.123456789Z'),"
      "('e3','music.artist','Three','three',NULL,NULL,'[1,2]','2024-05-01T10:20:30Z','')");

  auto e1 = store().reads().Entity(ctx(), "e1");
  ASSERT_TRUE(e1) << e1.error().message();
  ASSERT_TRUE(e1->has_value());
  EXPECT_EQ((*e1)->canonicalName, "One");
  EXPECT_EQ((*e1)->sortName, "");
  EXPECT_EQ((*e1)->description, "");
  EXPECT_EQ((*e1)->modeId, "");
  EXPECT_TRUE((*e1)->attrs.empty());
  EXPECT_TRUE((*e1)->createdAt.IsZero());
  // The fraction .5 means half a second, hence 500 ms on top of the whole-second time, not 5.
  EXPECT_EQ((*e1)->updatedAt.UnixMilli(),
            base::Time::FromCivil({2024, 5, 1, 10, 20, 30}).UnixMilli() + 500);

  auto e2 = store().reads().Entity(ctx(), "e2");
  ASSERT_TRUE(e2 && e2->has_value());
  EXPECT_EQ((*e2)->attrs.at("year").as_int64(), 1999);
  // All nine fractional digits must survive the read, so the time is not cut to milliseconds.
  EXPECT_EQ((*e2)->updatedAt.Nanosecond(), 123456789);

  auto e3 = store().reads().Entity(ctx(), "e3");
  ASSERT_TRUE(e3 && e3->has_value());
  EXPECT_TRUE((*e3)->attrs.empty());  // not an object
  EXPECT_TRUE((*e3)->updatedAt.IsZero());

  // An unknown id is not an error: the outer result succeeds and the optional inside it is empty.
  // The file reads further down answer kErrNoRows instead.
  auto missing = store().reads().Entity(ctx(), "nope");
  ASSERT_TRUE(missing) << missing.error().message();
  EXPECT_FALSE(missing->has_value());
}

TEST_F(EntityReadsTest, PageLimitsAreClamped) {
  // 520 rows are more than the largest page of 500, so a full page proves the limit and not a lack
  // of rows. The zero-padded names make name order equal to insertion order.
  for (int i = 0; i < 520; ++i) {
    char name[16];
    snprintf(name, sizeof name, "Name %04d", i);
    entity("p" + std::to_string(i), "movies.movie", name);
  }
  struct Case {
    // A limit outside 1 to 500 gives the default page of 100. That includes 501, which is not cut
    // down to 500.
    int64_t limit;
    size_t want;
  } cases[] = {{0, 100}, {-1, 100}, {501, 100}, {500, 500}, {1, 1}, {7, 7}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.limit);
    auto page = store().reads().EntitiesByTypeOrdered(ctx(), "movies.movie", "", c.limit, 0);
    ASSERT_TRUE(page) << page.error().message();
    EXPECT_EQ(page->size(), c.want);
  }
  // Offset 510 of 520 rows leaves 10, the first being the row inserted with i = 510.
  auto tail = store().reads().EntitiesByTypeOrdered(ctx(), "movies.movie", "", 500, 510);
  ASSERT_TRUE(tail);
  ASSERT_EQ(tail->size(), 10u);
  EXPECT_EQ(tail->front().canonicalName, "Name 0510");
  // The type must match as a whole; a prefix of a stored type finds nothing.
  auto other = store().reads().EntitiesByTypeOrdered(ctx(), "movies.movi", "", 10, 0);
  ASSERT_TRUE(other);
  EXPECT_TRUE(other->empty());
}

TEST_F(EntityReadsTest, PageOrders) {
  exec(
      "INSERT INTO entities(id,type,canonical_name,sort_name,attrs,created_at,updated_at) VALUES"
      "('a2','tv.show','b','b','{\"year\":2001}','2024-01-03T00:00:00Z','2024-01-01T00:00:00Z'),"
      "('a1','tv.show','B','B','{\"year\":1999}','2024-01-01T00:00:00Z','2024-01-05T00:00:00Z'),"
      "('a3','tv.show','a','a','{\"year\":2010}','2024-01-02T00:00:00Z','2024-01-02T00:00:00Z'),"
      "('a4','tv.show','c',NULL,'{\"popularity\":2}','2024-01-02T00:00:00Z',"
      "'2024-01-02T00:00:00Z')");
  // A failed read is reported with EXPECT and yields an empty list, because a fatal ASSERT returns
  // without a value and cannot be used in a lambda that returns one.
  auto order = [&](std::string_view key) {
    auto page = store().reads().EntitiesByTypeOrdered(ctx(), "tv.show", key, 10, 0);
    EXPECT_TRUE(page) << page.error().message();
    return page ? ids(*page) : std::vector<std::string>{};
  };
  // Sort name ignoring case, then id; a NULL sort name first.
  EXPECT_EQ(order(""), (std::vector<std::string>{"a4", "a3", "a1", "a2"}));
  EXPECT_EQ(order("-"), order(""));
  // a3 and a4 share both timestamps, so the descending id decides and puts a4 first.
  EXPECT_EQ(order("recent"), (std::vector<std::string>{"a2", "a4", "a3", "a1"}));
  EXPECT_EQ(order("-recent"), order("recent"));
  EXPECT_EQ(order("updated"), (std::vector<std::string>{"a1", "a4", "a3", "a2"}));
  // a4 has no year; its NULL is the smallest value in SQLite and therefore comes last in a
  // descending order.
  EXPECT_EQ(order("-attrs.year"), (std::vector<std::string>{"a3", "a2", "a1", "a4"}));
  // No play events exist yet, so a4 leads through its popularity of 2 alone.
  EXPECT_EQ(order("known_for").front(), "a4");

  for (int i = 0; i < 2; ++i) {
    exec(
        "INSERT INTO play_events(id,entity_id,profile_id,event_type,created_at) "
        "VALUES(?,?,'default','play','2024-01-01T00:00:00Z')",
        {"ev" + std::to_string(i), "a2"});
  }
  exec(
      "INSERT INTO play_events(id,entity_id,profile_id,event_type,created_at) "
      "VALUES('ev-skip','a3','default','skip','2024-01-01T00:00:00Z')");
  // a2: 0 + 3*2 = 6 beats a4's popularity 2; skips do not count.
  EXPECT_EQ(order("known_for"), (std::vector<std::string>{"a2", "a4", "a1", "a3"}));
}

TEST_F(EntityReadsTest, ShuffleIsRepeatablePerKey) {
  // The ids come from NewID because short literals would defeat the test: with 11 characters or
  // fewer, both rotations leave the id unchanged, and the two shuffles would give the same order.
  for (int i = 0; i < 40; ++i) entity(base::NewID(), "music.artist", "Artist " + std::to_string(i));
  auto order = [&](std::string_view key) {
    auto page = store().reads().EntitiesByTypeOrdered(ctx(), "music.artist", key, 100, 0);
    EXPECT_TRUE(page) << page.error().message();
    return page ? ids(*page) : std::vector<std::string>{};
  };
  const auto plain = order("shuffle");
  const auto seeded = order("shuffle:abc");
  ASSERT_EQ(plain.size(), 40u);
  EXPECT_EQ(order("shuffle"), plain);
  EXPECT_EQ(order("shuffle:abc"), seeded);
  EXPECT_NE(plain, seeded);
}

// Listing a type leaves out the members of a version set other than its primary one, unless a
// setting shows them.
TEST_F(EntityReadsTest, HiddenVersionsLeftOutOfAlbumAndTrackPages) {
  entity("alb-main", "music.album", "Album");
  entity("alb-deluxe", "music.album", "Album (Deluxe)");
  entity("alb-other", "music.album", "Other");
  versionSet("vs1", "album", {{"alb-main", ""}, {"alb-deluxe", ""}});
  auto page = [&] {
    auto p = store().reads().EntitiesByTypeOrdered(ctx(), "music.album", "", 50, 0);
    EXPECT_TRUE(p) << p.error().message();
    return p ? ids(*p) : std::vector<std::string>{};
  };
  EXPECT_EQ(page(), (std::vector<std::string>{"alb-main", "alb-other"}));
  // Hiding concerns the listing; the same album is still found when read by its id.
  auto direct = store().reads().Entity(ctx(), "alb-deluxe");
  ASSERT_TRUE(direct && direct->has_value());

  // SetSetting returns an error that tests false on success. The next page must already follow the
  // new value, and "Yes" has to count as true whatever its case.
  ASSERT_FALSE(store().settings().SetSetting(ctx(), "show_hidden_tracks_albums", "Yes"));
  EXPECT_EQ(page(), (std::vector<std::string>{"alb-main", "alb-deluxe", "alb-other"}));
  ASSERT_FALSE(store().settings().SetSetting(ctx(), "show_hidden_tracks_albums", "off"));
  EXPECT_EQ(page(), (std::vector<std::string>{"alb-main", "alb-other"}));
}

// No entity is stored with the type music.composer: the page is made of artists with an outgoing
// music.composed link. bach has two such links and must appear once; anon has a link of another
// type and must not appear.
TEST_F(EntityReadsTest, ComposerPagesListArtistsThatComposed) {
  entity("bach", "music.artist", "Bach");
  entity("anon", "music.artist", "Anon");
  entity("w1", "music.work", "Work 1");
  entity("w2", "music.work", "Work 2");
  rel("bach", "w1", "music.composed");
  rel("bach", "w2", "music.composed");
  rel("anon", "w1", "music.performed");
  auto page = store().reads().EntitiesByTypeOrdered(ctx(), "music.composer", "", 0, 0);
  ASSERT_TRUE(page) << page.error().message();
  EXPECT_EQ(ids(*page), std::vector<std::string>{"bach"});
  // The order expressions are shared with ordinary pages, so their column names must resolve in
  // the composer statement as well.
  for (const char* key : {"known_for", "shuffle", "-attrs.year", "recent"}) {
    SCOPED_TRACE(key);
    auto p = store().reads().EntitiesByTypeOrdered(ctx(), "music.composer", key, 10, 0);
    ASSERT_TRUE(p) << p.error().message();
    EXPECT_EQ(ids(*p), std::vector<std::string>{"bach"});
  }
}

TEST_F(EntityReadsTest, RelatedAndRelatedDetails) {
  entity("album", "music.album", "Album");
  entity("t1", "music.track", "B track");
  entity("t2", "music.track", "A track");
  entity("artist", "music.artist", "Artist");
  rel("album", "t1", "music.has_track");
  rel("album", "t2", "music.has_track");
  rel("album", "artist", "music.by", "album_artist");
  rel("t1", "album", "music.on");

  // The last argument picks the direction: true follows links that start at the entity, false
  // those that end at it. Results are sorted by name, so "A track" (t2) precedes "B track" (t1).
  auto out = store().reads().Related(ctx(), "album", "music.has_track", true);
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(ids(*out), (std::vector<std::string>{"t2", "t1"}));
  // An empty link type means any type.
  auto all = store().reads().Related(ctx(), "album", "", true);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 3u);
  auto in = store().reads().Related(ctx(), "album", "", false);
  ASSERT_TRUE(in);
  EXPECT_EQ(ids(*in), std::vector<std::string>{"t1"});
  // Link types are compared with case, and a type that matches nothing gives an empty list, not an
  // error.
  auto wrongCase = store().reads().Related(ctx(), "album", "Music.Has_Track", true);
  ASSERT_TRUE(wrongCase);
  EXPECT_TRUE(wrongCase->empty());

  auto details = store().reads().RelatedDetails(ctx(), "album");
  ASSERT_TRUE(details) << details.error().message();
  // There is one row per link, not per entity: t1 appears twice, as the start of music.on and as
  // the target of music.has_track. Incoming links come first, then the outgoing ones by type.
  ASSERT_EQ(details->size(), 4u);
  EXPECT_EQ((*details)[0].direction, "incoming");
  EXPECT_EQ((*details)[0].entity->id, "t1");
  EXPECT_EQ((*details)[0].relationship.relType, "music.on");
  EXPECT_EQ((*details)[1].relationship.relType, "music.by");
  EXPECT_EQ((*details)[1].relationship.role, "album_artist");
  EXPECT_EQ((*details)[1].relationship.source, "scan");
  EXPECT_EQ((*details)[2].entity->id, "t2");  // by sort name within the type
  EXPECT_EQ((*details)[3].entity->id, "t1");
  for (const auto& d : *details) EXPECT_FALSE(d.relationship.createdAt.IsZero());
}

TEST_F(EntityReadsTest, ArtworkDisplayOrder) {
  entity("m", "movies.movie", "Movie");
  artwork("a-remote", "m", "poster", "tmdb", "https://img/p.jpg", 2000, 3000);
  artwork("a-user", "m", "backdrop", "user", "https://img/u.jpg");
  artwork("a-side", "m", "poster", "sidecar", "/media/m/poster.jpg", 500, 750);
  artwork("a-path", "m", "poster", "", "/media/m/folder.jpg", 100, 100);
  // Hides the ids helper used by the other tests. It reads the artwork anew on each call, so the
  // second check sees the update made in between.
  auto ids = [&] {
    auto art = store().reads().ArtworkFor(ctx(), "m");
    EXPECT_TRUE(art) << art.error().message();
    std::vector<std::string> out;
    if (art) {
      for (const auto& a : *art) out.push_back(a.id);
    }
    return out;
  };
  // The user's picture outranks the sidecar poster; a plain path is local
  // but ranks with unknown sources.
  EXPECT_EQ(ids(), (std::vector<std::string>{"a-user", "a-side", "a-path", "a-remote"}));

  // Being materialised is compared before local origin, so the remote poster moves from last to
  // first.
  exec("UPDATE artwork SET materialized=1 WHERE id='a-remote'");
  EXPECT_EQ(ids(), (std::vector<std::string>{"a-remote", "a-user", "a-side", "a-path"}));

  // The selection outranks even the materialised flag, which a-remote still has from the step
  // above.
  selectArtwork("m", "a-side", "owner");
  auto art = store().reads().ArtworkFor(ctx(), "m");
  ASSERT_TRUE(art);
  ASSERT_EQ(art->size(), 4u);
  EXPECT_EQ((*art)[0].id, "a-side");
  EXPECT_TRUE((*art)[0].selected);
  EXPECT_EQ((*art)[0].selectionSource, "owner");
  EXPECT_EQ((*art)[0].sourceUri, "");
  for (size_t i = 1; i < art->size(); ++i) EXPECT_FALSE((*art)[i].selected);
}

// z owns two pictures and is inserted before a, so the expected list shows both the removal of
// duplicates and the sorting.
TEST_F(EntityReadsTest, ArtworkEntityIDsAreDistinctAndSorted) {
  entity("z", "movies.movie", "Z");
  entity("a", "movies.movie", "A");
  artwork("1", "z", "poster", "", "p1");
  artwork("2", "z", "backdrop", "", "p2");
  artwork("3", "a", "poster", "", "p3");
  auto got = store().reads().ArtworkEntityIDs(ctx());
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, (std::vector<std::string>{"a", "z"}));
}

// The file choice between competing links of one entity.
TEST_F(EntityReadsTest, FilePreferenceOrder) {
  struct Link {
    std::string role{};
    TestFile file{};
    std::vector<TestStream> streams{};
  };
  // In several cases a later criterion favours the losing file, to prove the sequence: the mp3 has
  // 9000 bytes against 10 for the flac and still loses. Roles are judged by the part before the
  // colon, in any case, and a blank role counts as plain. In the last case size is compared before
  // path, so the 50-byte file loses, provided the fixture's default size is larger.
  struct Case {
    std::string name;
    std::vector<Link> links;  // file ids f0, f1, ... in this order
    std::string want;         // "" for no file
  } cases[] = {
      {"flac over mp3",
       {{"", {.ext = "mp3", .size = 9000}}, {"", {.ext = "flac", .size = 10}}},
       "f1"},
      {"lossless by codec",
       {{"", {.ext = "m4a", .size = 10}, {{.codec = "ALAC"}}},
        {"", {.ext = "m4a", .size = 9000}, {{.codec = "aac"}}}},
       "f0"},
      {"larger frame wins over bytes",
       {{"",
         {.ext = "mkv", .detectedType = "video", .size = 9000},
         {{.type = "video", .width = 1280, .height = 720}}},
        {"",
         {.ext = "mkv", .detectedType = "video", .size = 10},
         {{.type = "video", .width = 3840, .height = 2160}}}},
       "f1"},
      {"extra in any case is never chosen", {{"Extra:trailer", {.ext = "flac"}}}, ""},
      {"missing in upper case is never chosen", {{"", {.status = "MISSING"}}}, ""},
      {"error file skipped", {{"", {.status = "error"}}, {"", {.ext = "mp3"}}}, "f1"},
      {"part2 before part:10", {{"part:10", {}}, {"part2", {}}}, "f1"},
      {"primary:disc1 beats version", {{"version", {}}, {"primary:disc1", {}}}, "f1"},
      {"version beats plain", {{"", {.size = 9000}}, {"version:remaster", {}}}, "f1"},
      {"plain beats other roles", {{"bonus", {.size = 9000}}, {" ", {}}}, "f1"},
      {"higher sample rate",
       {{"", {}, {{.codec = "flac", .sampleRate = 44100}}},
        {"", {}, {{.codec = "flac", .sampleRate = 96000}}}},
       "f1"},
      {"size then path",
       {{"", {.path = "/b/x.flac"}}, {"", {.path = "/A/x.flac"}}, {"", {.size = 50}}},
       "f1"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // All cases share one database, so entity and file ids carry the case number to stay distinct.
    const std::string entityId = "ent" + std::to_string(n++);
    entity(entityId, "music.track", c.name);
    std::string want;
    for (size_t i = 0; i < c.links.size(); ++i) {
      const std::string fileId = entityId + "-f" + std::to_string(i);
      addFile(fileId, c.links[i].file);
      for (const auto& s : c.links[i].streams) addStream(fileId, s);
      link(fileId, entityId, c.links[i].role);
      // Turns the short name of the case into the real id: "f1" in the first case becomes
      // "ent0-f1". If no link matches, want stays empty and the comparison below fails.
      if (c.want == "f" + std::to_string(i)) want = fileId;
    }
    auto got = store().reads().FileForEntityInLibraries(ctx(), entityId, nullptr);
    if (c.want.empty()) {
      ASSERT_FALSE(got);
      EXPECT_TRUE(base::Is(got.error(), sql::kErrNoRows)) << got.error().message();
    } else {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(got->id, want);
    }
  }
}

TEST_F(EntityReadsTest, FileRowAndAllowedLibraries) {
  entity("t", "music.track", "T");
  // Plain SQL is used here so that size and detected_type are really NULL; they must read back as
  // 0 and an empty string.
  exec(
      "INSERT INTO files(id,library_id,uri,path,size,modified_at,content_hash,extension,"
      "detected_type,scan_status) VALUES('f1','lib1','file:///m/t.flac','/m/t.flac',NULL,"
      "'2024-02-03T04:05:06Z','abc','flac',NULL,'scanned')");
  link("f1", "t");
  auto f = store().reads().FileForEntityInLibraries(ctx(), "t", nullptr);
  ASSERT_TRUE(f) << f.error().message();
  EXPECT_EQ(f->libraryId, "lib1");
  EXPECT_EQ(f->size, 0);
  ASSERT_TRUE(f->modifiedAt.has_value());
  EXPECT_EQ(f->modifiedAt->Unix(), base::Time::FromCivil({2024, 2, 3, 4, 5, 6}).Unix());
  EXPECT_EQ(f->contentHash, "abc");
  EXPECT_EQ(f->detectedType, "");

  struct Case {
    std::string name;
    // A library counts when its key is not blank and its flag is true. An empty map allows
    // nothing, in contrast to a null pointer, which allows every library.
    std::map<std::string, bool> allowed;
    bool found;
  } cases[] = {
      {"allowed", {{"lib1", true}}, true},
      {"other library only", {{"lib2", true}}, false},
      {"all flags false", {{"lib1", false}, {"lib2", false}}, false},
      {"blank keys", {{"", true}, {"  ", true}}, false},
      {"empty set", {}, false},
      {"mixed", {{"lib2", true}, {"lib1", true}, {" ", true}}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = store().reads().FileForEntityInLibraries(ctx(), "t", &c.allowed);
    EXPECT_EQ(got.ok(), c.found) << (got ? "" : got.error().message());
    if (!got) {
      EXPECT_TRUE(base::Is(got.error(), sql::kErrNoRows)) << got.error().message();
    }
    // Asking for a file by its id must obey the same restriction as choosing one.
    auto one = store().reads().FileForEntityFileInLibraries(ctx(), "t", "f1", &c.allowed);
    EXPECT_EQ(one.ok(), c.found);
  }

  // An unparsable time leaves modifiedAt absent but does not lose the row.
  exec("UPDATE files SET modified_at='garbage' WHERE id='f1'");
  auto g = store().reads().FileForEntityFileInLibraries(ctx(), "t", "f1", nullptr);
  ASSERT_TRUE(g) << g.error().message();
  EXPECT_FALSE(g->modifiedAt.has_value());
  // f1 exists but is not linked to this entity, so naming a file is not enough to get it.
  auto wrongEntity = store().reads().FileForEntityFileInLibraries(ctx(), "other", "f1", nullptr);
  EXPECT_TRUE(!wrongEntity && base::Is(wrongEntity.error(), sql::kErrNoRows));
  // An empty file id must find nothing here, although playableFile takes an empty one as no
  // condition on the file.
  auto noFile = store().reads().FileForEntityFileInLibraries(ctx(), "t", "", nullptr);
  EXPECT_TRUE(!noFile && base::Is(noFile.error(), sql::kErrNoRows));
}

TEST_F(EntityReadsTest, FileChoiceFollowsTrackVersionSets) {
  entity("orig", "music.track", "Song");
  entity("remaster", "music.track", "Song (Remaster)");
  entity("live", "music.track", "Song (Live)");
  addFile("f-orig", {.ext = "flac"});
  addFile("f-orig-2", {.ext = "flac", .size = 9000});
  addFile("f-remaster", {.ext = "mp3"});
  addFile("f-live", {.ext = "flac"});
  link("f-orig", "orig");
  link("f-orig-2", "orig");
  link("f-remaster", "remaster");
  link("f-live", "live");
  // The primary member designates the smaller of orig's files.
  versionSet("vs-a", "track", {{"orig", "f-orig"}, {"remaster", "f-remaster"}});

  // remaster has a file of its own, yet the read goes through the primary member orig. It returns
  // the designated f-orig, not the larger f-orig-2 that the preference order would pick.
  auto viaPrimary = store().reads().FileForEntityInLibraries(ctx(), "remaster", nullptr);
  ASSERT_TRUE(viaPrimary) << viaPrimary.error().message();
  EXPECT_EQ(viaPrimary->id, "f-orig");

  // The designated file is missing: no file, not the track's own.
  exec("UPDATE files SET scan_status='missing' WHERE id='f-orig'");
  auto none = store().reads().FileForEntityInLibraries(ctx(), "remaster", nullptr);
  ASSERT_FALSE(none);
  EXPECT_TRUE(base::Is(none.error(), sql::kErrNoRows));

  // A primary member without a file: its entity's best playable file.
  versionSet("vs-b", "track", {{"orig", ""}, {"live", "f-live"}});
  // orig belongs to both sets until this delete; afterwards vs-b is the one that remains for the
  // reads below.
  exec("DELETE FROM version_sets WHERE id='vs-a'");
  // f-orig is still marked missing from the step above, which leaves f-orig-2 as the playable file
  // of orig.
  auto viaEntity = store().reads().FileForEntityInLibraries(ctx(), "live", nullptr);
  ASSERT_TRUE(viaEntity) << viaEntity.error().message();
  EXPECT_EQ(viaEntity->id, "f-orig-2");
  // With a library restriction a primary without a file never matches, so
  // the track plays its own file.
  std::map<std::string, bool> lib1 = {{"lib1", true}};
  auto restricted = store().reads().FileForEntityInLibraries(ctx(), "live", &lib1);
  ASSERT_TRUE(restricted) << restricted.error().message();
  EXPECT_EQ(restricted->id, "f-live");
}

}  // namespace
}  // namespace orvane::graph
