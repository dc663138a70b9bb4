// The provider outcome cache on a real catalogue and a fake clock: the
// input hash, the backoff of recorded outcomes, the lookup's reuse, skip
// and expiry rules, the adoption of earlier stored results, and secrets
// kept out of the ledger.
#include "server/enrich/provider_cache.h"

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server/enrich/enrich_test_fixture.h"

namespace orvane::server::testing {

using pipeline::isQuotaError;
using pipeline::kCacheReasonCachedResult;
using pipeline::kCacheReasonErrorBackoff;
using pipeline::kCacheReasonNoMissingCapability;
using pipeline::kCacheReasonNotFound;
using pipeline::persistProviderEvidenceSerialized;
using pipeline::ProviderCache;
using pipeline::ProviderCacheDecision;
using pipeline::ProviderCacheOptions;
using pipeline::providerInputHash;
using pipeline::ProviderNeeds;
using pipeline::providerNeedsForLocalPass;
using pipeline::providerNeedsForOnlineJob;
using pipeline::providerResultAddressesNeed;
using pipeline::providerResultCapabilities;

namespace {

using std::chrono::hours;
using std::chrono::minutes;

// Provider whose input revision follows one attribute, so a test can move between an empty and a
// non-empty revision under an unchanged identifier.
class InputRevisionStub : public NamedProvider, public enrich::InputRevisionProvider {
 public:
  using NamedProvider::NamedProvider;
  std::string ProviderInputRevision(const enrich::Input& in) const override {
    // The attribute has to hold a string: "a" gives the revision "rev-a", and an input without it
    // gives the empty one.
    return in.attrs.contains("sidecar") ? "rev-" + std::string(in.attrs.at("sidecar").as_string())
                                        : "";
  }
};

TEST(ProviderInputHashTest, WhatChangesTheHash) {
  const NamedProvider tmdb("tmdb");
  const NamedProvider nfo("nfo");
  // The year stands here twice, as a field and as an attribute; the "year attribute" case changes
  // only the attribute. "other" is an attribute the hash does not read.
  enrich::Input base{.entityId = "m1",
                     .modeId = "movies",
                     .entityType = "movies.movie",
                     .title = "Film",
                     .year = 1999,
                     .filePath = "/m/film.mkv",
                     .attrs = {{"year", 1999}, {"other", 1}},
                     .externalIds = {{.provider = "tmdb", .externalId = "603"},
                                     {.provider = "imdb", .externalId = "tt1"}}};
  const std::string h = providerInputHash(tmdb, base);
  EXPECT_EQ(h.size(), 64u);

  // Two expectations per change, because the file path enters the hash only for the provider
  // "nfo": the same change of path leaves the tmdb hash alone and alters the nfo one.
  const struct {
    std::string name;
    std::function<void(enrich::Input&)> change;
    bool sameForTmdb, sameForNfo;
  } cases[] = {
      {"identifiers reordered and padded",
       [](enrich::Input& in) {
         // Order, letter case and padding must all vanish in normalisation, and the third entry,
         // blank after trimming, must be dropped; if it were kept the hash would differ from the
         // base.
         in.externalIds = {{.provider = " IMDB ", .externalId = " tt1 "},
                           {.provider = "tmdb", .externalId = "603"},
                           {.provider = "tmdb", .externalId = " "}};
       },
       true, true},
      {"title padded", [](enrich::Input& in) { in.title = "  Film "; }, true, true},
      {"attribute outside the keys", [](enrich::Input& in) { in.attrs["other"] = 2; }, true, true},
      {"entity id", [](enrich::Input& in) { in.entityId = "m2"; }, true, true},
      {"year attribute", [](enrich::Input& in) { in.attrs["year"] = 2000; }, false, false},
      {"file path", [](enrich::Input& in) { in.filePath = "/m/other.mkv"; }, true, false},
      {"identifier added",
       [](enrich::Input& in) { in.externalIds.push_back({.provider = "x", .externalId = "1"}); },
       false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a fresh copy, so one change cannot carry over into the next
    // comparison.
    enrich::Input in = base;
    c.change(in);
    EXPECT_EQ(providerInputHash(tmdb, in) == h, c.sameForTmdb);
    // nfo is compared with its own hash of the base, not with h: the provider's identifier is
    // itself hashed, so hashes of two providers are not comparable.
    EXPECT_EQ(providerInputHash(nfo, in) == providerInputHash(nfo, base), c.sameForNfo);
  }

  // It shares the identifier "tmdb" with the plain provider, so with an empty revision the two
  // hashes must be equal. Rows already recorded for a provider thus stay valid when it reports no
  // revision.
  const InputRevisionStub sidecar("tmdb");
  enrich::Input withSidecar = base;
  EXPECT_EQ(providerInputHash(sidecar, withSidecar), h) << "an empty revision is left out";
  withSidecar.attrs["sidecar"] = "a";
  EXPECT_NE(providerInputHash(sidecar, withSidecar), h);
}

TEST(ProviderCacheRulesTest, QuotaErrors) {
  // The true cases cover the HTTP statuses, the message phrases in mixed case, and the identity
  // kErrProviderQuota kept under wrapping text. An empty error is no failure and must answer
  // false.
  const struct {
    base::Error err;
    bool quota;
  } cases[] = {
      {base::errorf("tmdb http status 429"), true},
      {base::errorf("theaudiodb http status 503"), true},
      {base::errorf("lastfm: Too Many Requests"), true},
      {base::errorf("discogs: Rate Limit exceeded"), true},
      {base::wrapf(enrich::kErrProviderQuota, "acoustid: daily limit: {}", "x"), true},
      {base::errorf("tmdb http status 500"), false},
      {base::errorf("tmdb response too large"), false},
      {base::Error(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err.message());
    EXPECT_EQ(isQuotaError(c.err), c.quota);
  }
}

TEST(ProviderCacheRulesTest, NeedsAndCapabilities) {
  const enrich::Result described{.overview = std::string(60, 'x')};
  const enrich::Result identified{.externalIds = {{.provider = "tmdb", .externalId = "1"}}};
  const enrich::Input movie{.entityType = "movies.movie"};

  ProviderNeeds local = providerNeedsForLocalPass("movies.movie", false, {}, movie);
  EXPECT_EQ(local, (ProviderNeeds{true, true, true, true}));
  local = providerNeedsForLocalPass("music.album", true, described, {.entityType = "music.album"});
  // Only identity is left: the entity has artwork, the accumulated result brings the description,
  // and an album asks for no credits although nobody supplied them.
  EXPECT_EQ(local, (ProviderNeeds{true, false, false, false}));

  // Online: the accumulated identifiers count, and so do the job's flags.
  const ProviderNeeds online = providerNeedsForOnlineJob(identified, movie, true, true, false);
  EXPECT_EQ(online, (ProviderNeeds{false, false, false, true}));

  // Needs not named in the braces stay false, so each call asks about a single need. The last call
  // sets all four to show that a missing result satisfies none.
  EXPECT_TRUE(providerResultAddressesNeed("movies.movie", &identified, {.identity = true}));
  EXPECT_FALSE(providerResultAddressesNeed("movies.movie", &identified, {.description = true}));
  EXPECT_FALSE(providerResultAddressesNeed("movies.movie", nullptr, {true, true, true, true}));

  // Each part supplies one capability: identifiers, artwork, overview and people. People are set
  // last and the overview first, while the expected text keeps its own fixed order.
  enrich::Result all = described;
  all.externalIds = identified.externalIds;
  all.artworkPaths = {{.kind = "poster", .path = "https://x.example.com/p.jpg"}};
  all.people = {{.name = "Ann"}};
  EXPECT_EQ(providerResultCapabilities("movies.movie", &all),
            "identity,artwork,description,credits");
  EXPECT_EQ(providerResultCapabilities("movies.movie", &described), "description");
  EXPECT_EQ(providerResultCapabilities("movies.movie", nullptr), "");
}

// Drives the cache against a real store with a clock that moves only when a test moves it, so
// expiry limits can be hit exactly. lookup and record share in_ and tmdb_; changing in_ therefore
// changes the hash for both. What one call leaves for the next lives in the store's rows, since
// every call builds a new cache.
class ProviderCacheTest : public EnrichUnitTest {
 protected:
  void SetUp() override {
    EnrichUnitTest::SetUp();
    entity("m1", "movies.movie");
    clock_ = base::Time::FromUnix(1'700'000'000);
  }

  ProviderCache cache() {
    // The clock hook reads clock_ at each call rather than copying it, so a cache built before
    // advance() still sees the new time.
    ProviderCacheOptions o{.store = &store(),
                           .now = [this] { return clock_; },
                           .secrets = [] { return std::vector<std::string>{"SECRETKEY123"}; }};
    return ProviderCache(std::move(o));
  }
  ProviderCacheDecision lookup(const ProviderNeeds& needs = {true, true, true, true},
                               bool bypass = false) {
    // The runner is needed even for a lookup, because adopting an earlier stored result writes a
    // row.
    return cache().Lookup(ctx(), &tmdb_, needs, in_, bypass, runner());
  }
  // Records one outcome of the provider as the lookup before it decided.
  void record(const enrich::Result* r, bool found, const base::Error& err, bool bypass = false) {
    // The decision carries the hash, the version and the earlier row from which attempts are
    // counted on. Its skip and reuse flags are not obeyed here, so a test can record several
    // outcomes in a row without waiting.
    const ProviderCacheDecision d = lookup({true, true, true, true}, bypass);
    auto ref = cache().RecordProviderAnswer(ctx(), runner(), &tmdb_, r, found, err, d, in_);
    // A failed assertion leaves only this helper; the calling test carries on.
    ASSERT_TRUE(ref) << ref.error().message();
  }
  std::string row() {
    // Gives "status|attempts|wait in minutes|error". The times differ in days, so six hours is
    // 0.25 * 1440 = 360. Rounding comes before the cast, which truncates: a floating-point 4.9999
    // would otherwise read as 4 instead of 5.
    return one(
        "SELECT status,attempts,"
        "CAST(ROUND((julianday(next_attempt_at)-julianday(attempted_at))*1440) AS INTEGER),"
        "COALESCE(last_error,'') FROM enrich_provider_state WHERE entity_id='m1' AND "
        "provider='tmdb'");
  }
  static std::string minutesRow(std::string status, int attempts, int mins,
                                std::string error = "") {
    return status + "|" + std::to_string(attempts) + "|" + std::to_string(mins) + "|" + error;
  }
  void advance(base::Duration d) { clock_ = clock_.Add(d); }

  base::Time clock_;
  NamedProvider tmdb_{"tmdb"};
  enrich::Input in_ = input("m1", "movies.movie");
};

TEST_F(ProviderCacheTest, OrdinaryFailuresBackOffAndSkipUntilDue) {
  const int waits[] = {1, 5, 15, 60, 60};
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    record(nullptr, false, base::errorf("tmdb http status 500"));
    EXPECT_EQ(row(), minutesRow("error", i + 1, waits[i], "tmdb http status 500"));
    const ProviderCacheDecision d = lookup();
    EXPECT_TRUE(d.skip);
    EXPECT_EQ(d.reason, kCacheReasonErrorBackoff);
    // The clock lands exactly on the next attempt, first 60 seconds after the start, and that
    // moment already counts as due. The following round then records with the same hash, so
    // attempts go on to i + 2.
    advance(minutes(waits[i]));
    EXPECT_FALSE(lookup().skip) << "due exactly at its retry time";
  }
}

TEST_F(ProviderCacheTest, QuotaFailuresByStatusBackOffForHours) {
  const int waits[] = {6 * 60, 6 * 60, 24 * 60};
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    record(nullptr, false, base::errorf("tmdb http status 429"));
    EXPECT_EQ(row(), minutesRow("error", i + 1, waits[i], "tmdb http status 429"));
    // A day is at least as long as every wait here, yet the third failure still counts as attempt
    // 3: a wait that has run out does not reset the count.
    advance(hours(24));
  }
}

TEST_F(ProviderCacheTest, KeyInAURLPathNeverReachesLastError) {
  // The key sits in the path, not in a named query parameter, so it can only be found by its
  // configured value.
  record(nullptr, false,
         base::errorf("theaudiodb: Get \"https://www.theaudiodb.com/api/v1/json/SECRETKEY123/"
                      "search.php\": connection reset"));
  const std::string r = row();
  EXPECT_EQ(r.find("SECRETKEY123"), std::string::npos) << r;
  // The text around the key must survive, which shows that masking replaces the value and does not
  // discard the message.
  EXPECT_NE(r.find("/json/[redacted]/search.php"), std::string::npos) << r;
}

TEST_F(ProviderCacheTest, NotFoundSkippedThirtyDaysUnlessTheInputChanges) {
  // Not found with an empty error is what makes the outcome "not_found" instead of "error".
  record(nullptr, false, {});
  EXPECT_EQ(row(), minutesRow("not_found", 1, 30 * 24 * 60));
  advance(hours(24 * 29));
  EXPECT_EQ(lookup().reason, kCacheReasonNotFound);
  // The year attribute is part of the hash, so the row, still a day short of its 30, no longer
  // decides anything. With an unchanged hash the next outcome would have been attempt 2.
  in_.attrs["year"] = 2001;
  const ProviderCacheDecision changed = lookup();
  EXPECT_FALSE(changed.skip);
  EXPECT_FALSE(changed.hasState);
  record(nullptr, false, {});
  EXPECT_EQ(row(), minutesRow("not_found", 1, 30 * 24 * 60)) << "attempts start again";
}

TEST_F(ProviderCacheTest, OkResultReusedWhileNeededSkippedUntilExpiryOtherwise) {
  const enrich::Result identified{.externalIds = {{.provider = "tmdb", .externalId = "603"}}};
  record(&identified, true, {});
  EXPECT_EQ(row(), minutesRow("ok", 1, 7 * 24 * 60));
  EXPECT_NE(one("SELECT result_payload_id FROM enrich_provider_state"), "NULL");
  // The lookup inside record adds no unit of its own, as there was no stored result to adopt yet.
  EXPECT_EQ(units(), 1) << "evidence, projection and row are one unit";

  // Far beyond the seven-day wait: a result that supplies a need is reused whatever its age, since
  // expiry matters only for one that supplies none.
  advance(hours(24 * 90));
  ProviderCacheDecision d = lookup({.identity = true});
  EXPECT_TRUE(d.reuse) << "months after its retry time";
  EXPECT_EQ(d.reason, kCacheReasonCachedResult);
  ASSERT_TRUE(d.result);
  EXPECT_EQ(d.result->externalIds, identified.externalIds);

  // A result that supplies nothing needed is skipped until it expires.
  record(&identified, true, {});
  // The second record was made on day 90, so its next attempt is day 97. Day 96 is still skipped;
  // one more day reaches the limit exactly and leaves the decision open, with the matching row
  // kept as state.
  advance(hours(24 * 6));
  d = lookup({.description = true});
  EXPECT_TRUE(d.skip);
  EXPECT_EQ(d.reason, kCacheReasonNoMissingCapability);
  advance(hours(24));
  d = lookup({.description = true});
  EXPECT_FALSE(d.skip || d.reuse);
  EXPECT_TRUE(d.hasState);

  // A row without a next attempt expires seven days after its attempt.
  exec("UPDATE enrich_provider_state SET next_attempt_at=NULL,attempted_at=?",
       {base::FormatNineTime(clock_.Add(-hours(24 * 6)))});
  // The attempt now lies six days back, so the fallback limit is one day ahead; after the next
  // advance it is reached exactly.
  EXPECT_TRUE(lookup({.description = true}).skip);
  advance(hours(24));
  EXPECT_FALSE(lookup({.description = true}).skip);
}

TEST_F(ProviderCacheTest, BypassAlwaysCallsAndStartsAtOne) {
  record(nullptr, false, base::errorf("tmdb http status 500"));
  // The clock has not moved, so this is recorded inside the first wait and still becomes attempt 2
  // with five minutes.
  record(nullptr, false, base::errorf("tmdb http status 500"));
  EXPECT_EQ(row(), minutesRow("error", 2, 5, "tmdb http status 500"));
  const ProviderCacheDecision d = lookup({true, true, true, true}, /*bypass=*/true);
  EXPECT_FALSE(d.skip || d.reuse || d.hasState);
  // A bypassed decision holds no earlier state, so the count restarts and the row of attempt 2 is
  // overwritten with attempt 1 and one minute.
  record(nullptr, false, base::errorf("tmdb http status 500"), /*bypass=*/true);
  EXPECT_EQ(row(), minutesRow("error", 1, 1, "tmdb http status 500"));
}

TEST_F(ProviderCacheTest, EarlierStoredResultIsAdopted) {
  const enrich::Result described{.overview = std::string(80, 'd')};
  // A result stored before any ledger row existed, three days ago.
  exec("DELETE FROM enrich_provider_state");
  // Storing the evidence directly, without recording an outcome, leaves a stored result that has
  // no ledger row.
  const std::string ref =
      persistProviderEvidenceSerialized(ctx(), runner(), "tmdb", &described, in_);
  ASSERT_FALSE(ref.empty());
  // The adopted row's age is counted from this time, not from the moment of adoption.
  exec("UPDATE raw_payloads SET fetched_at=? WHERE id=?",
       {base::FormatNineTime(clock_.Add(-hours(72))), ref});

  ProviderCacheDecision d = lookup({.description = true});
  EXPECT_TRUE(d.reuse) << "it supplies a need";
  EXPECT_EQ(one("SELECT status,capabilities,result_payload_id=?,attempts FROM "
                "enrich_provider_state",
                {ref}),
            "ok|description|1|1");

  // The lookup above wrote the adopted row; it is removed so that this lookup adopts again.
  exec("DELETE FROM enrich_provider_state");
  d = lookup({.identity = true});
  EXPECT_TRUE(d.skip) << "younger than seven days";

  exec("DELETE FROM enrich_provider_state");
  // Three days plus five make eight, beyond the seven-day limit. The row is adopted all the same,
  // hence hasState, but it no longer holds the call back.
  advance(hours(24 * 5));
  d = lookup({.identity = true});
  EXPECT_FALSE(d.skip || d.reuse) << "older: the provider is called";
  EXPECT_TRUE(d.hasState);
}

TEST_F(ProviderCacheTest, FailingProjectionLeavesTheEarlierRow) {
  record(nullptr, false, {});
  const std::string before = row();
  ProviderCacheOptions o{.store = &store(), .now = [this] { return clock_; }};
  // The projection fails after the evidence step has already run in the same unit, so the rollback
  // has something to undo.
  o.projection.artwork.addArtwork = [](const base::Context&, base::sqlite::Tx&,
                                       const core::Artwork&) {
    return base::errorf("artwork write failed");
  };
  const ProviderCache failing(std::move(o));
  const enrich::Result r{
      .artworkPaths = {{.kind = "poster", .path = "https://x.example.com/p.jpg"}}};
  // Beyond the 30 days of the not-found row, so the lookup does not skip.
  advance(hours(24 * 31));
  const ProviderCacheDecision d =
      failing.Lookup(ctx(), &tmdb_, {true, true, true, true}, in_, false, runner());
  auto ref = failing.RecordProviderAnswer(ctx(), runner(), &tmdb_, &r, true, {}, d, in_);
  ASSERT_FALSE(ref);
  EXPECT_EQ(ref.error().message(), "artwork write failed");
  EXPECT_EQ(row(), before);
  // The earlier not-found outcome had no result and stored no evidence, so a row here could only
  // come from the failed unit.
  EXPECT_EQ(one("SELECT COUNT(*) FROM raw_payloads"), "0") << "the evidence went with the unit";
}

TEST_F(ProviderCacheTest, CachedProviderResult) {
  EXPECT_FALSE(cache().CachedProviderResult(ctx(), "m1", "tmdb"));
  const enrich::Result r{.overview = "Stored"};
  record(&r, true, {});
  in_.attrs["year"] = 2005;  // hash and version are not compared
  // Both identifiers are padded and the provider is in upper case, so the call must normalise them
  // before it reads the row.
  auto got = cache().CachedProviderResult(ctx(), " m1 ", " TMDB ");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->overview, "Stored");
  // The not-found outcome takes the place of the "ok" row, and only an "ok" row gives a result
  // back.
  record(nullptr, false, {});
  EXPECT_FALSE(cache().CachedProviderResult(ctx(), "m1", "tmdb"));
}

}  // namespace
}  // namespace orvane::server::testing
