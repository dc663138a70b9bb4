// External identifiers: stored forms, the first value winning, the claim
// each identifier carries under its qualified provider, the explicit
// replacement, identity locks and match reviews.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/sqlite/sqlite.h"
#include "core/catalog.h"
#include "core/evidence.h"
#include "graph/browse_index_test_fixture.h"
#include "graph/catalog/catalog.h"
#include "graph/store.h"

namespace orvane::graph {
namespace {

// Builds the identifier the tests write. The values go in untrimmed, so a test can pass blanks,
// NUL bytes or odd letter case straight to the catalogue.
core::ExternalID xid(const std::string& entity, const std::string& provider,
                     const std::string& value, const std::string& url = "") {
  core::ExternalID x;
  // A marker value, not a usable id: StoresTrimmedFormsAndANewRowID checks that it does not reach
  // the stored row.
  x.id = "ignored";
  x.entityId = entity;
  x.provider = provider;
  x.externalId = value;
  x.url = url;
  return x;
}

// Pins the table that turns a provider and an entity type into the provider name a claim is filed
// under. Identity claims are matched on that name, so a changed result would separate new claims
// from those already stored.
TEST(NamespacedIdentityProviderTest, QualifiesByEntityType) {
  struct Case {
    std::string provider, type, want;
  };
  // The weight of the type differs by provider. For igdb both types here give "igdb.game", while
  // tmdb gives a different name for movies, shows and episodes. Where no qualified form fits, as
  // for "tv.season" or the whole of discogs, the result is the bare provider name and not an error
  // or an empty string.
  const std::vector<Case> cases = {
      {"igdb", "games.game", "igdb.game"},
      {"igdb", "music.album", "igdb.game"},
      {"imdb", "tv.show", "imdb.title"},
      {"tmdb", "movies.movie", "tmdb.movie"},
      {"tmdb", "movies.collection", "tmdb.movie"},
      {"tmdb", "tv.show", "tmdb.tv"},
      {"tmdb", "tv.episode", "tmdb.episode"},
      {"tmdb", "tv.season", "tmdb"},
      {"tmdb", "movie", "tmdb"},  // "movies." is a prefix, not a word
      {"tvdb", "tv.show", "tvdb.series"},
      {"tvdb", "movies.movie", "tvdb.movie"},
      {"audible", "audiobooks.book", "audible.asin"},
      {"wikidata", "music.artist", "wikidata.item"},
      {"comicvine", "comics.issue", "comicvine.issue"},
      {"comicvine", "comics.series", "comicvine.series"},
      {"musicbrainz", "music.album", "musicbrainz.release_group"},
      {"musicbrainz", "music.label", "musicbrainz.label"},
      {"musicbrainz", "music.track", "musicbrainz.recording"},
      {"musicbrainz", "music.artist", "musicbrainz.artist"},
      {"musicbrainz", "music.composer", "musicbrainz.artist"},
      {"musicbrainz", "music.genre", "musicbrainz"},
      {"discogs", "music.album", "discogs"},
      // Trimmed and lower-cased before the table; the type is exact.
      {"  TMDB\t", "tv.show", "tmdb.tv"},
      {"tmdb", "TV.Show", "tmdb"},
      {"MusicBrainz", "music.track", "musicbrainz.recording"},
      // Already qualified providers pass through lower-cased.
      {"MusicBrainz.Release_Group", "music.track", "musicbrainz.release_group"},
      {"tmdb.movie", "tv.show", "tmdb.movie"},
  };
  // The trace names the failing row, and EXPECT lets the remaining rows run after a mismatch.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.provider + " / " + c.type);
    EXPECT_EQ(Catalog::namespacedIdentityProvider(c.provider, c.type), c.want);
  }
}

// Trimming works on whole UTF-8 characters at both ends and treats NUL like white space. Input
// made up of nothing else becomes the empty string, which the writers take as a blank key.
TEST(NormalizeExternalIdentityTest, TrimsNulAndUnicodeSpace) {
  struct Case {
    std::string in, want;
  };
  // Inputs holding a NUL are built with an explicit length, because a plain literal would end at
  // the first NUL. The literal with the inner no-break space is split before "D", since D is a hex
  // digit and would otherwise be read as part of the \xA0 escape.
  const std::vector<Case> cases = {
      {"tt0133093", "tt0133093"},
      {"  tt0133093 ", "tt0133093"},
      {"\t\n\v\f\rX\r\n", "X"},
      {std::string("\0\0X\0", 4), "X"},
      {std::string(" \0 X \0", 6), "X"},
      {"\xC2\x85X\xC2\xA0", "X"},                      // U+0085, U+00A0
      {"\xE1\x9A\x80X\xE2\x80\x8A", "X"},              // U+1680, U+200A
      {"\xE2\x80\x80X\xE2\x80\xA8\xE2\x80\xA9", "X"},  // U+2000, U+2028, U+2029
      {"\xE2\x80\xAFX\xE2\x81\x9F\xE3\x80\x80", "X"},  // U+202F, U+205F, U+3000
      // Inner characters and letter case stay; a zero-width space is no space.
      {" Ab c\xC2\xA0"
       "D ",
       "Ab c\xC2\xA0"
       "D"},
      {std::string("a\0b", 3), std::string("a\0b", 3)},
      {"\xE2\x80\x8BX", "\xE2\x80\x8BX"},  // U+200B
      {" \t\xC2\xA0", ""},
      {std::string("\0", 1), ""},
  };
  for (const auto& c : cases) {
    // PrintToString escapes unprintable bytes, so a failing case can be told apart in the log.
    SCOPED_TRACE(testing::PrintToString(c.in));
    EXPECT_EQ(Catalog::normalizeExternalIdentity(c.in), c.want);
  }
}

class ExternalIDTest : public BrowseIndexFixture {
 protected:
  // The entities must exist before a test adds identifiers, because an identifier for an unknown
  // entity is refused. Two share the type movies.movie, so one tmdb value qualifies alike for both
  // and they can compete for it; the show and the composer lead to other qualified providers.
  void SetUp() override {
    BrowseIndexFixture::SetUp();
    entity("m1", "movies.movie", "The Matrix");
    entity("m2", "movies.movie", "The Matrix (again)");
    entity("s1", "tv.show", "Some Show");
    entity("c1", "music.composer", "Some Composer");
  }

  // provider|external_id|canonical|source|confidence|status of the entity's
  // claims, by provider then id.
  std::vector<std::string> claims(const std::string& entity) {
    // COALESCE turns NULL into the text 'NULL', so an unset canonical entity or confidence shows
    // up in the compared string. Sorting by source last fixes the order when two sources claim the
    // same identifier for one entity.
    return rows(
        "SELECT provider,external_id,COALESCE(canonical_entity_id,'NULL'),source,"
        "COALESCE(confidence,'NULL'),status FROM identity_claims WHERE entity_id=? "
        "ORDER BY provider,external_id,source",
        {entity});
  }
};

// An entity holds one value per provider through AddExternalID: a second, different value is
// dropped without an error, and changing it takes ReplaceExternalID.
TEST_F(ExternalIDTest, FirstValueWinsAndRepeatsOnlyRestoreTheClaim) {
  // An Error tests true when it holds a failure, so ASSERT_FALSE here demands success.
  ASSERT_FALSE(
      store().catalog().AddExternalID(xid("m1", "tmdb", "603", "https://tmdb.example/603")));
  // Reported as success although nothing is stored: neither 604 nor its URL replaces what the
  // first call wrote, and no claim for 604 appears.
  ASSERT_FALSE(
      store().catalog().AddExternalID(xid("m1", "tmdb", "604", "https://tmdb.example/604")));
  EXPECT_EQ(rows("SELECT provider,external_id,url FROM external_ids WHERE entity_id='m1'"),
            std::vector<std::string>{"tmdb|603|https://tmdb.example/603"});
  // The claim's provider is "tmdb.movie" because m1 is a movies.movie. With no earlier holder of
  // 603, m1 is its own canonical entity.
  EXPECT_EQ(claims("m1"), std::vector<std::string>{"tmdb.movie|603|m1|external_ids|1.0|active"});

  // The same value again adds nothing while its claim exists...
  ASSERT_FALSE(store().catalog().AddExternalID(xid("m1", "tmdb", " 603 ")));
  // The padded " 603 " is trimmed before it is compared with the stored value, so it counts as a
  // repeat and not as a second value.
  EXPECT_EQ(claims("m1").size(), 1u);
  // ...and restores the claim when it went missing.
  exec("DELETE FROM identity_claims");
  // The identifier row is still there, so this call can add no row; what it has to do is write the
  // claim back from the stored identifier.
  ASSERT_FALSE(store().catalog().AddExternalID(xid("m1", "tmdb", "603")));
  EXPECT_EQ(claims("m1"), std::vector<std::string>{"tmdb.movie|603|m1|external_ids|1.0|active"});
  EXPECT_EQ(one("SELECT COUNT(*) FROM external_ids"), "1");
}

TEST_F(ExternalIDTest, StoresTrimmedFormsAndANewRowID) {
  // The length 7 covers the two bytes of U+00A0, the tab, the three digits and the closing NUL,
  // all of which but the digits must be trimmed away.
  ASSERT_FALSE(store().catalog().AddExternalID(
      xid(" m1 ", " TMDB ", std::string("\xC2\xA0\t603\0", 7), "  kept as given ")));
  // Entity, provider and value are trimmed, but the URL keeps its leading spaces and the provider
  // its capitals.
  EXPECT_EQ(one("SELECT entity_id||'|'||provider||'|'||external_id||'|'||url FROM external_ids"),
            "m1|TMDB|603|  kept as given ");
  EXPECT_NE(one("SELECT id FROM external_ids"), "ignored");
  // The claim provider is lower-cased and qualified; the identifier row keeps
  // the given case.
  EXPECT_EQ(claims("m1"), std::vector<std::string>{"tmdb.movie|603|m1|external_ids|1.0|active"});
  // Thirty characters is a UTC time with nine fractional digits, such as
  // 2020-01-01T00:00:00.000000000Z.
  EXPECT_EQ(one("SELECT length(created_at) FROM identity_claims"), "30");

  // The caller passes no type: the qualified provider follows from the stored entity, so the same
  // "tmdb" that gave tmdb.movie for m1 gives tmdb.tv for s1.
  ASSERT_FALSE(store().catalog().AddExternalID(xid("s1", "tmdb", "1399")));
  ASSERT_FALSE(store().catalog().AddExternalID(xid("c1", "musicbrainz", "mbid-1")));
  EXPECT_EQ(claims("s1"), std::vector<std::string>{"tmdb.tv|1399|s1|external_ids|1.0|active"});
  EXPECT_EQ(claims("c1"),
            std::vector<std::string>{"musicbrainz.artist|mbid-1|c1|external_ids|1.0|active"});
}

TEST_F(ExternalIDTest, BlankKeysWriteNothing) {
  // Each case blanks one of the three keys and keeps the other two valid, so a missing check on
  // any single key shows up. The last value is a space, a NUL and a no-break space, blank only
  // after full trimming.
  const std::vector<core::ExternalID> blanks = {
      xid("", "tmdb", "603"),
      xid("m1", " ", "603"),
      xid("m1", "tmdb", std::string(" \0\xC2\xA0", 4)),
  };
  for (const auto& x : blanks) {
    SCOPED_TRACE(testing::PrintToString(x.entityId + "|" + x.provider + "|" + x.externalId));
    // A blank key is a quiet no-op for both writers: they return no error, so a caller cannot tell
    // it from a write.
    EXPECT_FALSE(store().catalog().AddExternalID(x));
    EXPECT_FALSE(store().catalog().ReplaceExternalID(ctx(), x));
  }
  EXPECT_EQ(one("SELECT COUNT(*) FROM external_ids"), "0");
  EXPECT_EQ(one("SELECT COUNT(*) FROM identity_claims"), "0");
}

TEST_F(ExternalIDTest, UnknownEntityFailsWithForeignKeyError) {
  // The ids are well formed here, so the failure comes from the database constraint and not from
  // the blank-key check.
  base::Error err = store().catalog().AddExternalID(xid("nobody", "tmdb", "603"));
  ASSERT_TRUE(err);
  // This is the primary result code; SQLite's extended code for a foreign key failure is 787,
  // which would not compare equal.
  EXPECT_EQ(base::sqlite::ResultCode(err), 19);  // SQLITE_CONSTRAINT
  EXPECT_EQ(one("SELECT COUNT(*) FROM external_ids"), "0");
}

TEST_F(ExternalIDTest, LaterEntitiesClaimTheFirstEntityAsCanonical) {
  ASSERT_FALSE(store().catalog().AddExternalID(xid("m1", "tmdb", "603")));
  ASSERT_FALSE(store().catalog().AddExternalID(xid("m2", "tmdb", "603")));
  // m2 keeps its own claim row, but the canonical entity is m1, which held tmdb.movie 603 first.
  // This is how two entities with one identifier are tied together.
  EXPECT_EQ(claims("m2"), std::vector<std::string>{"tmdb.movie|603|m1|external_ids|1.0|active"});
}

TEST_F(ExternalIDTest, ReplaceChangesInPlaceAndReplacesOnlyItsOwnClaim) {
  ASSERT_FALSE(store().catalog().AddExternalID(xid("m1", "tmdb", "603", "old-url")));
  // Kept to show that the replacement updates this row and does not delete and insert another.
  const std::string rowId = one("SELECT id FROM external_ids");
  // A claim of the same identifier from another source, with canonical entity and confidence left
  // out, so both read back as NULL. The replacement has to leave it alone.
  exec(
      "INSERT INTO identity_claims(id,provider,external_id,entity_id,source,status,created_at,"
      "updated_at) VALUES('other','tmdb.movie','603','m1','scan','active',"
      "'2020-01-01T00:00:00.000000000Z','2020-01-01T00:00:00.000000000Z')");
  // m2 already holds 604, so the replaced claim elects it.
  ASSERT_FALSE(store().catalog().AddExternalID(xid("m2", "tmdb", "604")));

  // AddExternalID would keep 603 here; the replacement overwrites both value and URL, after
  // trimming the value to 604.
  ASSERT_FALSE(store().catalog().ReplaceExternalID(ctx(), xid("m1", "tmdb", " 604 ", "new-url")));
  EXPECT_EQ(rows("SELECT id,external_id,url FROM external_ids WHERE entity_id='m1'"),
            std::vector<std::string>{rowId + "|604|new-url"});
  // Of the two claims on 603, the one with source external_ids is gone and the scan's remains. The
  // new claim on 604 names m2 as canonical, since m2 held that value before m1 took it.
  EXPECT_EQ(claims("m1"), (std::vector<std::string>{"tmdb.movie|603|NULL|scan|NULL|active",
                                                    "tmdb.movie|604|m2|external_ids|1.0|active"}));

  // Without a stored value the replacement inserts one.
  ASSERT_FALSE(store().catalog().ReplaceExternalID(ctx(), xid("s1", "tmdb", "1399")));
  EXPECT_EQ(claims("s1"), std::vector<std::string>{"tmdb.tv|1399|s1|external_ids|1.0|active"});
}

TEST_F(ExternalIDTest, ReplaceOnMissingEntityLeavesNothing) {
  // The failure differs from AddExternalID's: an unknown entity gives kErrNoRows here, not a
  // constraint error, so callers must test for each separately.
  base::Error err = store().catalog().ReplaceExternalID(ctx(), xid("nobody", "tmdb", "603"));
  EXPECT_TRUE(base::Is(err, base::sqlite::kErrNoRows)) << err.message();
  EXPECT_EQ(one("SELECT COUNT(*) FROM external_ids"), "0");
  EXPECT_EQ(one("SELECT COUNT(*) FROM identity_claims"), "0");
}

TEST_F(ExternalIDTest, ReplaceWithCancelledContextChangesNothing) {
  ASSERT_FALSE(store().catalog().AddExternalID(xid("m1", "tmdb", "603")));
  // The derived context is cancelled before the call, while the fixture's own context stays usable
  // for the queries that follow.
  auto cancelled = base::WithCancel(ctx());
  cancelled.cancel();
  // EXPECT_TRUE asks for an error here; returning success without writing would fail the test.
  EXPECT_TRUE(store().catalog().ReplaceExternalID(cancelled.ctx, xid("m1", "tmdb", "604")));
  EXPECT_EQ(one("SELECT external_id FROM external_ids"), "603");
  EXPECT_EQ(claims("m1"), std::vector<std::string>{"tmdb.movie|603|m1|external_ids|1.0|active"});
}

TEST_F(ExternalIDTest, ExternalIDsForListsByProvider) {
  // tmdb is added before imdb, so the expected order can come only from sorting by provider and
  // not from insertion. The row for m2 checks that other entities are left out.
  ASSERT_FALSE(store().catalog().AddExternalID(xid("m1", "tmdb", "603")));
  ASSERT_FALSE(
      store().catalog().AddExternalID(xid("m1", "imdb", "tt0133093", "https://imdb.example")));
  ASSERT_FALSE(store().catalog().AddExternalID(xid("m2", "imdb", "tt9")));
  auto ids = store().catalog().ExternalIDsFor(ctx(), "m1");
  ASSERT_TRUE(ids) << ids.error().message();
  ASSERT_EQ(ids->size(), 2u);
  EXPECT_EQ((*ids)[0].provider, "imdb");
  EXPECT_EQ((*ids)[0].externalId, "tt0133093");
  EXPECT_EQ((*ids)[0].url, "https://imdb.example");
  EXPECT_EQ((*ids)[0].entityId, "m1");
  EXPECT_EQ((*ids)[0].id.size(), 32u);
  EXPECT_EQ((*ids)[1].provider, "tmdb");
  EXPECT_EQ((*ids)[1].url, "");

  // An unknown entity gives an empty list, not an error.
  auto none = store().catalog().ExternalIDsFor(ctx(), "nobody");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST_F(ExternalIDTest, ManualLockReplacesOtherSourcesAndIsNeverReplaced) {
  // Both arguments are padded; the lock is stored under the trimmed entity and source.
  ASSERT_FALSE(store().catalog().LockEntityIdentity(ctx(), " m1 ", " scan "));
  // Remembered because a later change of source must not move the time the entity was first
  // locked.
  const std::string lockedAt = one("SELECT locked_at FROM identity_locks WHERE entity_id='m1'");
  EXPECT_EQ(one("SELECT source FROM identity_locks"), "scan");

  // Between two sources that are not manual the first stays: enrich succeeds but leaves scan in
  // place.
  ASSERT_FALSE(store().catalog().LockEntityIdentity(ctx(), "m1", "enrich"));
  EXPECT_EQ(one("SELECT source FROM identity_locks"), "scan");
  ASSERT_FALSE(store().catalog().LockEntityIdentity(ctx(), "m1", "manual"));
  EXPECT_EQ(one("SELECT source FROM identity_locks"), "manual");
  // A weaker request against a manual lock is ignored, not refused, so the caller gets success.
  ASSERT_FALSE(store().catalog().LockEntityIdentity(ctx(), "m1", "scan"));
  EXPECT_EQ(rows("SELECT source,locked_at FROM identity_locks"),
            std::vector<std::string>{"manual|" + lockedAt});

  // A blank source or entity writes no lock and reports no error.
  EXPECT_FALSE(store().catalog().LockEntityIdentity(ctx(), "m2", " "));
  EXPECT_FALSE(store().catalog().LockEntityIdentity(ctx(), "", "manual"));
  EXPECT_EQ(one("SELECT COUNT(*) FROM identity_locks"), "1");
}

// The calls of the TV episode ordering repair: the false IMDb identifier
// goes with the claim it produced (under "imdb.title", the provider
// qualified for the episode), the scan's own claim of it and the episode's
// other identifiers stay, and the lock the identifier brought is released.
TEST_F(ExternalIDTest, OrderingRepairTakesBackAFalseEpisodeIdentifier) {
  entity("ep", "tv.episode", "Pilot");
  ASSERT_FALSE(store().catalog().AddExternalID(xid("ep", "imdb", "tt1")));
  ASSERT_FALSE(store().catalog().AddExternalID(xid("ep", "tmdb", "62085")));
  // The scan files its claim directly under the qualified name, so it shares provider and value
  // with the claim from the imdb identifier and differs from it in source alone.
  core::IdentityClaim scan;
  scan.entityId = "ep";
  scan.provider = "imdb.title";
  scan.externalId = "tt1";
  scan.source = "scan";
  // The outcome comes back in a struct, so the error has to be read from its err field.
  Catalog::IdentityClaimWrite w = store().catalog().AddIdentityClaim(ctx(), scan);
  ASSERT_FALSE(w.err) << w.err.message();
  // The source text has to equal the one given to ClearEntityIdentityLockIfSource below, which
  // releases a lock only on a match.
  ASSERT_FALSE(store().catalog().LockEntityIdentity(ctx(), "ep", "external_id"));
  ASSERT_EQ(claims("ep"),
            (std::vector<std::string>{"imdb.title|tt1|ep|external_ids|1.0|active",
                                      "imdb.title|tt1|ep|scan|NULL|active",
                                      "tmdb.episode|62085|ep|external_ids|1.0|active"}));

  // The provider is the plain "imdb" stored in external_ids, not "imdb.title"; the call itself
  // finds the qualified claim that belongs to it.
  auto removed = store().catalog().RemoveExternalIDIfMatches(ctx(), "ep", "imdb", "tt1");
  ASSERT_TRUE(removed) << removed.error().message();
  // There are two layers to check: the Result tells whether the call worked, the bool inside
  // whether anything was removed.
  EXPECT_TRUE(*removed);
  auto cleared = store().catalog().ClearEntityIdentityLockIfSource(ctx(), "ep", "external_id");
  ASSERT_TRUE(cleared) << cleared.error().message();
  EXPECT_TRUE(*cleared);

  EXPECT_EQ(rows("SELECT provider,external_id FROM external_ids WHERE entity_id='ep'"),
            std::vector<std::string>{"tmdb|62085"});
  EXPECT_EQ(claims("ep"),
            (std::vector<std::string>{"imdb.title|tt1|ep|scan|NULL|active",
                                      "tmdb.episode|62085|ep|external_ids|1.0|active"}));
  EXPECT_EQ(one("SELECT COUNT(*) FROM identity_locks WHERE entity_id='ep'"), "0");

  // Run again, the repair finds nothing left to take back.
  auto again = store().catalog().RemoveExternalIDIfMatches(ctx(), "ep", "imdb", "tt1");
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_FALSE(*again);
  // With no lock left the answer is false and not an error, which lets the repair be repeated.
  auto clearedAgain = store().catalog().ClearEntityIdentityLockIfSource(ctx(), "ep", "external_id");
  ASSERT_TRUE(clearedAgain) << clearedAgain.error().message();
  EXPECT_FALSE(*clearedAgain);
}

TEST_F(ExternalIDTest, MatchReviewKeepsOneRowWithLatestReason) {
  ASSERT_FALSE(store().catalog().MarkEntityMatchReview(ctx(), "m1", "ambiguous title"));
  // Read before the second mark, to show that a repeat updates the row and keeps its first
  // creation time.
  const std::string createdAt = one("SELECT created_at FROM match_reviews");
  ASSERT_FALSE(store().catalog().MarkEntityMatchReview(ctx(), " m1 ", " two candidates "));
  EXPECT_EQ(rows("SELECT reason,created_at FROM match_reviews"),
            std::vector<std::string>{"two candidates|" + createdAt});
  // This compares text, which follows time order for UTC stamps of one fixed form. Equality is
  // allowed because both writes may carry the same instant.
  EXPECT_GE(one("SELECT updated_at FROM match_reviews"), createdAt);

  // A blank reason marks nothing and is not an error.
  EXPECT_FALSE(store().catalog().MarkEntityMatchReview(ctx(), "m2", "  "));
  EXPECT_EQ(one("SELECT COUNT(*) FROM match_reviews"), "1");

  ASSERT_FALSE(store().catalog().ClearEntityMatchReview(ctx(), " m1 "));
  EXPECT_EQ(one("SELECT COUNT(*) FROM match_reviews"), "0");
  // Clearing an entity that has no review succeeds.
  EXPECT_FALSE(store().catalog().ClearEntityMatchReview(ctx(), "m1"));
}

}  // namespace
}  // namespace orvane::graph
