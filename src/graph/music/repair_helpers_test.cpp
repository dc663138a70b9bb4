// The music repairs' shared helpers: the album and track name forms, the
// person lookup that finds an artist by exact name or lookup key and
// otherwise creates it once, the one-statement re-pointing of an album's
// tracks, and the small entity reads.
#include "graph/music/repair_helpers.h"

#include <functional>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "graph/browse_index_test_fixture.h"
#include "textnorm/textnorm.h"

namespace orvane::graph {
namespace {

namespace sql = base::sqlite;

// The updated_at that seeded rows start with. A row that still has it was not rewritten by the
// code under test.
constexpr const char* kSeededStamp = "2024-01-01T00:00:00Z";

TEST(MusicRepairNameFormsTest, PadsAndNames) {
  struct Case {
    const char* label;
    std::string got;
    std::string want;
  };
  // Each got value is computed while the table is built; the loop below only compares. The labels
  // tell the cases apart in a failure message.
  const std::vector<Case> cases = {
      {"pad 7", repairTrackPad(7), "007 "},
      {"pad 42", repairTrackPad(42), "042 "},
      {"pad 1234 stays whole", repairTrackPad(1234), "1234 "},
      {"pad negative as zero", repairTrackPad(-3), "000 "},
      {"pad zero", repairTrackPad(0), "000 "},
      {"track canonical", repairTrackCanonicalName("a1b2", 7, "Song"), "a1b2/007 Song"},
      {"track canonical long number", repairTrackCanonicalName("a1b2", 1234, "S"), "a1b2/1234 S"},
      {"sort name", repairTrackSortName(1, 7, "Song"), "1 007 Song"},
      {"sort name disc 2", repairTrackSortName(2, 42, "Song"), "2 042 Song"},
      {"sort name missing disc", repairTrackSortName(0, 7, "Song"), "0 007 Song"},
      {"sort name negative disc", repairTrackSortName(-1, 3, "Song"), "0 003 Song"},
      {"position disc 1", musicRepairTrackPositionRole(1, 7), "1 007 "},
      {"position disc 0", musicRepairTrackPositionRole(0, 12), "0 012 "},
      {"position negative track", musicRepairTrackPositionRole(3, -1), "3 000 "},
      {"position long number", musicRepairTrackPositionRole(1, 1234), "1 1234 "},
      {"position sort name trims", musicRepairTrackSortName(1, 7, " Title "), "1 007 Title"},
      {"album with artist", repairAlbumCanonicalName("Artist", "Title"), "Artist \u2014 Title"},
      {"album without artist", repairAlbumCanonicalName("", "Title"), "Title"},
      {"album with blank artist", repairAlbumCanonicalName("  ", "Title"), "Title"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(c.got, c.want);
  }
}

// Checks the split against names that hold the separator once, twice, or only something close to
// it. Without a full separator the whole name comes back, trimmed.
TEST(MusicRepairNameFormsTest, TitleFromAlbumCanonical) {
  struct Case {
    std::string name;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"Artist \u2014 Title", "Title"},
      {"Artist \u2014  Spaced Title  ", "Spaced Title"},
      {"A \u2014 B \u2014 C", "B \u2014 C"},  // only the first separator splits
      {"  Just A Title  ", "Just A Title"},
      {"Artist - Title", "Artist - Title"},          // a hyphen is no separator
      {"Artist \u2014Title", "Artist \u2014Title"},  // nor a dash without blanks
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(titleFromAlbumCanonical(c.name), c.want);
  }
  // The forms round-trip.
  EXPECT_EQ(titleFromAlbumCanonical(repairAlbumCanonicalName("Band", "Record")), "Record");
}

// Adds to the fixture a way to run the helpers as repairs do, inside an exclusive write
// transaction, and a shorthand for ensuring one person.
class MusicRepairHelpersTest : public BrowseIndexFixture {
 protected:
  // Runs fn in one write transaction under the writer lock.
  void inTx(const std::function<base::Error(sql::Tx&)>& fn) {
    // ASSERT_FALSE leaves only this function, not the test that called it, so a caller runs on
    // after a failed transaction with the failure recorded.
    base::Error err = store().RunExclusiveWriteTx(ctx(), fn);
    ASSERT_FALSE(err) << err.message();
  }

  // Each call has its own transaction, committed on return, so a later read through ReadDB or
  // one() sees the result. On an error the default record comes back, with an empty id and created
  // false.
  MusicPerson ensure(const std::string& type, const std::string& name) {
    MusicPerson out;
    inTx([&](sql::Tx& tx) -> base::Error {
      auto got = ensureMusicPersonTx(ctx(), tx, type, name);
      if (!got) return got.error();
      out = std::move(*got);
      return base::Error();
    });
    return out;
  }
};

// Runs spellings that must all resolve to one of six seeded entities, through the exact name or
// through the key, without an insert.
TEST_F(MusicRepairHelpersTest, EnsurePersonFindsByExactNameThenLookupKey) {
  // Plain inserts leave lookup_key NULL, as other writers do.
  entity("a-bjork", "music.artist", "Bj\u00f6rk");
  entity("a-band", "music.artist", "The Band");
  // Has the same name as the artist a-bjork, so a lookup that ignored the type could return the
  // wrong one of the two.
  entity("c-bjork", "music.composer", "Bj\u00f6rk");
  // Two artists share a key; the smaller id is the match whatever the
  // insertion order.
  entity("a-z-abba", "music.artist", "ABBA");
  // With a-z-abba inserted first and a-m-abba second, "first inserted" and "smallest id" give
  // different answers, and only the second one passes.
  entity("a-m-abba", "music.artist", "Abba");
  entity("a-q-abba", "music.artist", "AbBa");

  struct Case {
    std::string type;
    std::string name;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"music.artist", "Bj\u00f6rk", "a-bjork"},
      {"music.artist", "BJ\u00d6RK", "a-bjork"},     // case
      {"music.artist", "bjo\u0308rk", "a-bjork"},    // decomposed diacritic
      {"music.artist", "  The   Band  ", "a-band"},  // cleaned to the exact name
      {"music.artist", "the band", "a-band"},
      {"music.artist", "The Band (2)", "a-band"},   // disambiguator dropped
      {"music.artist", "AbBa", "a-q-abba"},         // exact beats the key
      {"music.artist", "abba", "a-m-abba"},         // smallest id of the key
      {"music.composer", "BJ\u00d6RK", "c-bjork"},  // per type
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type + " " + c.name);
    // The ensure must come before the bare lookup. "BJÖRK" misses the exact name, so ensure fills
    // the artists' keys, and only then can findMusicPersonTx, which fills none, reach a-bjork by
    // key. The first case is an exact hit and needs no key.
    MusicPerson got = ensure(c.type, c.name);
    EXPECT_EQ(got.id, c.want);
    EXPECT_FALSE(got.created);
    // The lookup alone finds the same entity once the keys are filled.
    auto found = findMusicPersonTx(ctx(), store().ReadDB(), c.type, c.name);
    ASSERT_TRUE(found) << found.error().message();
    // value_or turns a miss into an empty string, which equals none of the wanted ids and so fails
    // as a plain mismatch.
    EXPECT_EQ(found->value_or(""), c.want);
  }
  // Still the six seeded rows: not one of the spellings above led to an insert.
  EXPECT_EQ(one("SELECT COUNT(*) FROM entities"), "6");
  // An unknown name is a successful result with an empty optional, and the count after it shows
  // that the lookup did not create the entity.
  auto none = findMusicPersonTx(ctx(), store().ReadDB(), "music.artist", "Nobody Here");
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_FALSE(none->has_value());
  EXPECT_EQ(one("SELECT COUNT(*) FROM entities"), "6");
}

// Guards against a stale key: after a rename the entity must be found under its new name and no
// longer under the old one.
TEST_F(MusicRepairHelpersTest, EnsurePersonSeesRenamedEntitiesByTheirNewKey) {
  entity("a-1", "music.artist", "Old Name");
  // "old name" differs from the stored name in case, so the exact lookup misses and the key fill
  // runs. A call with "Old Name" would return before the fill and leave the test without a key to
  // go stale.
  ASSERT_FALSE(ensure("music.artist", "old name").created);  // keys are now filled
  // A plain UPDATE that sets only canonical_name, as a writer unaware of lookup keys would do it.
  exec("UPDATE entities SET canonical_name='N\u00e9w Name' WHERE id='a-1'");

  // The capitals rule out an exact match with "Néw Name", so only a key computed from the new name
  // can find a-1.
  MusicPerson got = ensure("music.artist", "N\u00c9W NAME");
  EXPECT_EQ(got.id, "a-1");
  EXPECT_FALSE(got.created);
  // The old name no longer finds it.
  EXPECT_TRUE(ensure("music.artist", "old name").created);
}

// Covers the insert: which values the new row gets, and that a repeat of the name or another
// spelling returns the same entity instead of a second one.
TEST_F(MusicRepairHelpersTest, EnsurePersonCreatesOnceThenFinds) {
  entity("a-other", "music.artist", "Somebody");
  struct Case {
    std::string type;
    std::string name;
    std::string again;  // another spelling that must find the created entity
    std::string canonical;
  };
  // "New  Artist (UK)" is stored as "New Artist", which "NEW ARTIST" then reaches by key. The
  // composer "Somebody" must be created although an artist of that name exists, because a person
  // is looked up within one type.
  const std::vector<Case> cases = {
      {"music.artist", "   ", "", "Unknown Artist"},
      {"music.artist", "New  Artist (UK)", "NEW ARTIST", "New Artist"},
      {"music.composer", "Somebody", "somebody", "Somebody"},  // another type's name
  };
  // The expected shape of a generated id: 32 lower-case hexadecimal digits with no dashes.
  const std::regex hex32("^[0-9a-f]{32}$");
  const std::regex seconds("^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z$");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type + " " + c.name);
    MusicPerson first = ensure(c.type, c.name);
    ASSERT_TRUE(first.created);
    EXPECT_TRUE(std::regex_match(first.id, hex32)) << first.id;
    // In SQL a NULL operand makes the whole || chain NULL, so this match also proves that no
    // listed column, lookup_key included, was left unset. The last part is 1 when created_at
    // equals updated_at.
    EXPECT_EQ(one("SELECT type||'|'||canonical_name||'|'||sort_name||'|'||mode_id||'|'||attrs||"
                  "'|'||lookup_key||'|'||(created_at=updated_at) FROM entities WHERE id=?",
                  {first.id}),
              c.type + "|" + c.canonical + "|" + c.canonical + "|music|{}|" +
                  textnorm::LookupKey(c.canonical) + "|1");
    EXPECT_TRUE(
        std::regex_match(one("SELECT created_at FROM entities WHERE id=?", {first.id}), seconds));

    // The first name goes the exact way, since its canonical form is now stored; the second
    // spelling of the last two cases needs the key.
    for (const std::string& name : {c.name, c.again}) {
      MusicPerson again = ensure(c.type, name);
      EXPECT_EQ(again.id, first.id) << name;
      EXPECT_FALSE(again.created) << name;
    }
    // Counts by canonical name, so a duplicate row would show even if the calls above had returned
    // the first id.
    EXPECT_EQ(one("SELECT COUNT(*) FROM entities WHERE type=? AND canonical_name=?",
                  {c.type, c.canonical}),
              "1");
  }
}

TEST_F(MusicRepairHelpersTest, EnsurePersonCreatedInARolledBackTransactionIsGone) {
  // Calls the store directly because inTx would report the deliberate error as a test failure.
  base::Error err = store().RunExclusiveWriteTx(ctx(), [&](sql::Tx& tx) -> base::Error {
    auto got = ensureMusicPersonTx(ctx(), tx, "music.artist", "Transient");
    if (!got) return got.error();
    EXPECT_TRUE(got->created);
    // Any error returned from the callback makes the store roll back, even though the insert
    // itself succeeded.
    return base::Error::New("caller gives up");
  });
  ASSERT_TRUE(err);
  // The created flag was true inside the transaction, yet no row remains. Callers must not use the
  // id after a rollback.
  EXPECT_EQ(one("SELECT COUNT(*) FROM entities WHERE canonical_name='Transient'"), "0");
}

// Runs both statements behind the function, the retitle for an empty new id and the move for a
// given one, over the same five rows.
TEST_F(MusicRepairHelpersTest, ReplaceAlbumTrackAttrsTouchesOnlyTheAlbumsTracks) {
  struct Case {
    std::string label;
    std::string newAlbumId;
    std::string title;
    std::string wantAlbumId;
  };
  const std::vector<Case> cases = {
      {"retitle", "", "New Title", "alb-1"},
      {"move", "alb-9", "Moved \u2014 Title", "alb-9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // The cases seed the same ids, so the rows of the previous case have to go first.
    exec("DELETE FROM entities");
    // Carries an extra attribute, artistId, to show that json_set changes the album fields and
    // keeps the rest of the object.
    entity("t-1", "music.track", "t-1", R"({"albumId":"alb-1","album":"Old","artistId":"x"})");
    entity("t-2", "music.track", "t-2", R"({"albumId":"alb-1","album":"Old"})");
    // The next three rows each miss one condition: t-3 has another album id, t-4 has none, so its
    // comparison with NULL is not true, and v-1 has the right id but is not a track.
    entity("t-3", "music.track", "t-3", R"({"albumId":"alb-2","album":"Other"})");
    entity("t-4", "music.track", "t-4", R"({"album":"Old"})");
    entity("v-1", "movies.movie", "v-1", R"({"albumId":"alb-1","album":"Old"})");

    inTx([&](sql::Tx& tx) {
      return replaceAlbumTrackAttrsTx(ctx(), tx, "alb-1", c.newAlbumId, c.title);
    });

    const std::string touched = c.wantAlbumId + "|" + c.title;
    EXPECT_EQ(one("SELECT json_extract(attrs,'$.albumId')||'|'||json_extract(attrs,'$.album') "
                  "FROM entities WHERE id='t-1'"),
              touched);
    EXPECT_EQ(one("SELECT json_extract(attrs,'$.albumId')||'|'||json_extract(attrs,'$.album') "
                  "FROM entities WHERE id='t-2'"),
              touched);
    EXPECT_EQ(one("SELECT json_extract(attrs,'$.artistId') FROM entities WHERE id='t-1'"), "x");
    // The new stamp is the current time and cannot be predicted, so the check is only that both
    // rows left the seeded one.
    EXPECT_EQ(one("SELECT COUNT(*) FROM entities WHERE id IN ('t-1','t-2') AND updated_at<>?",
                  {kSeededStamp}),
              "2");
    // Other albums' tracks, tracks without an album and other types stay.
    EXPECT_EQ(one("SELECT group_concat(id||'='||attrs||'@'||updated_at,';') FROM "
                  "(SELECT * FROM entities WHERE id IN ('t-3','t-4','v-1') ORDER BY id)"),
              std::string(R"(t-3={"albumId":"alb-2","album":"Other"}@)") + kSeededStamp +
                  R"(;t-4={"album":"Old"}@)" + kSeededStamp +
                  R"(;v-1={"albumId":"alb-1","album":"Old"}@)" + kSeededStamp);
  }
}

TEST_F(MusicRepairHelpersTest, EntityExistsAndExactCanonicalLookup) {
  // The larger id goes in first, so that returning the first inserted row would fail the lookup of
  // the smallest id below.
  entity("al-b", "music.album", "Artist \u2014 Record");
  entity("al-a", "music.album", "Artist \u2014 Record");  // albums may share a name
  entity("ar-1", "music.artist", "Artist");

  struct Case {
    std::string id;
    bool want;
  };
  // An empty id is treated like an unknown one: false, not an error.
  for (const Case& c :
       std::vector<Case>{{"ar-1", true}, {"al-a", true}, {"missing", false}, {"", false}}) {
    SCOPED_TRACE(c.id);
    inTx([&](sql::Tx& tx) -> base::Error {
      auto got = entityExistsTx(ctx(), tx, c.id);
      if (!got) return got.error();
      EXPECT_EQ(*got, c.want);
      return base::Error();
    });
  }

  struct Lookup {
    std::string type;
    std::string name;
    std::optional<std::string> want;
  };
  // The lower-case album name passes the NOCASE part of the query and is dropped by the plain
  // comparison. "Artist " misses because this lookup does not trim its argument, unlike the person
  // lookups, which canonicalise first.
  const std::vector<Lookup> lookups = {
      {"music.album", "Artist \u2014 Record", "al-a"},  // smallest id
      {"music.album", "artist \u2014 record", std::nullopt},
      {"music.artist", "Artist", "ar-1"},
      {"music.artist", "Artist ", std::nullopt},
      {"music.composer", "Artist", std::nullopt},
  };
  for (const Lookup& l : lookups) {
    SCOPED_TRACE(l.type + " " + l.name);
    inTx([&](sql::Tx& tx) -> base::Error {
      auto got = findEntityByTypeAndCanonicalTx(ctx(), tx, l.type, l.name);
      if (!got) return got.error();
      // Compares optional with optional, so a wanted nullopt matches only a real miss, not an
      // empty id.
      EXPECT_EQ(*got, l.want);
      return base::Error();
    });
  }
}

// Gives each of three artists a different mix of name, edges and identifiers, then checks each
// record field by field.
TEST_F(MusicRepairHelpersTest, LoadRepairEntitiesReadsNamesEdgesAndIdentifiers) {
  entity("a-2", "music.artist", "Beta", R"({"name":"  Beta Shown  "})", "Beta Sort");
  // A name of blanks counts as absent, so the record must show the canonical name "Alpha".
  entity("a-1", "music.artist", "Alpha", R"({"name":"   "})");
  entity("a-3", "music.artist", "Gamma");
  // With attrs NULL, json_valid yields NULL and the CASE gives no name, so "Gamma" comes from
  // canonical_name. The NULL sort_name is expected back as an empty string.
  exec("UPDATE entities SET sort_name=NULL,attrs=NULL WHERE id='a-3'");
  entity("x-1", "music.album", "Album");
  // One edge in each direction for a-1: one counted at the "from" end and one at the "to" end, 2
  // in all.
  rel("x-1", "a-1", "music.by", "album_artist");
  rel("a-1", "x-1", "music.on");
  // Counted at the "from" end only; the second count skips rows whose two ends are equal, so a-2
  // has 1 edge and not 2.
  rel("a-2", "a-2", "music.related");  // a self edge counts once
  // Only e1 may set the flag. The value of e2 is blank once blanks and tabs are trimmed, e3 has a
  // provider that does not count, and e4 belongs to the album, not to an artist.
  exec(
      "INSERT INTO external_ids(id,entity_id,provider,external_id) VALUES "
      "('e1','a-1','musicbrainz.artist','0383dadf-2a4e-4d10-a46a-e9e041da8eb3'),"
      "('e2','a-2','musicbrainz',' \t '),('e3','a-3','discogs','123'),"
      "('e4','x-1','musicbrainz','0383dadf-2a4e-4d10-a46a-e9e041da8eb3')");

  std::vector<RepairArtist> got;
  inTx([&](sql::Tx& tx) -> base::Error {
    auto rows = loadRepairEntitiesByTypeTx(ctx(), tx, "music.artist");
    if (!rows) return rows.error();
    got = std::move(*rows);
    return base::Error();
  });
  // Each record becomes one line of text, so a single comparison covers values and order, and a
  // failure prints readable rows.
  std::vector<std::string> lines;
  for (const RepairArtist& a : got) {
    lines.push_back(a.id + "|" + a.name + "|" + std::to_string(a.edges) + "|" +
                    (a.hasMBID ? "mbid" : "-") + "|" + a.created + "|" + a.sortName);
  }
  // Ordered by canonical name, Alpha, Beta, Gamma, although a-2 was inserted before a-1.
  EXPECT_EQ(lines, (std::vector<std::string>{
                       std::string("a-1|Alpha|2|mbid|") + kSeededStamp + "|Alpha",
                       std::string("a-2|Beta Shown|1|-|") + kSeededStamp + "|Beta Sort",
                       std::string("a-3|Gamma|0|-|") + kSeededStamp + "|",
                   }));
}

}  // namespace
}  // namespace orvane::graph
