/*
 * These tests build a small library of entities, each with its own gaps, and check which ones the
 * refresh candidate query returns, in what order and with which flags. The fixture's helpers write
 * database rows, and the tests join them into entities that own content, miss some metadata or
 * were fetched some time ago. The query runs through the public method at the fixture's clock, so
 * the ages written before it are exact. One test instead asks SQLite for the statement's query
 * plan.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "graph/enrich/enrich_queues.h"
#include "graph/enrich/refresh_candidates_sql.h"
#include "graph/queues.h"
#include "graph/refresh_test_fixture.h"
#include "graph/store.h"

namespace orvane::graph {
namespace {

using std::chrono::hours;

constexpr base::Duration kDay = hours(24);
// Sixty characters, over the 50 up to which a trimmed description counts as missing.
const std::string kLongText(60, 'd');

class CandidatesTest : public RefreshQueueTest {
 protected:
  void SetUp() override {
    RefreshQueueTest::SetUp();
    library_ = addLibrary("movies");
  }

  // Gives the entity a file of the library. Both the role and the scan status decide whether the
  // file counts as content: an "extra:trailer" role or a "missing" status leaves the entity
  // unowned.
  void link(const std::string& entity, const std::string& role,
            const std::string& status = "scanned") {
    FileFields f;
    f.scanStatus = status;
    const std::string file = addFile(library_, f);
    exec("INSERT INTO file_entities(file_id, entity_id, role) VALUES (?, ?, ?)",
         {file, entity, role});
  }

  // By default this misses identity, artwork and description, a need of 8 + 2 + 1 = 11. The rating
  // measure applies to albums only, so a film never misses one.
  std::string film(const std::string& description = "", const std::string& role = "main") {
    const std::string id = addEntity("movies.movie", "", description);
    link(id, role);
    return id;
  }

  // An album that owns one track with a present file.
  std::string album(const std::optional<std::string>& attrs = std::nullopt,
                    const std::string& fileStatus = "scanned") {
    const std::string id = addEntity("music.album", "", std::nullopt, attrs);
    const std::string track = addEntity("music.track");
    exec(
        "INSERT INTO relationships(id, from_entity_id, to_entity_id, rel_type, role, source, "
        "confidence, created_at) VALUES (?, ?, ?, 'music.has_track', '', 'scan', 1, ?)",
        {base::NewID(), id, track, nowText()});
    // The file hangs on the track, so the album is owned only through its has_track relationship.
    link(track, "track", fileStatus);
    return id;
  }

  void identity(const std::string& entity, const std::string& provider = "imdb",
                const std::string& externalId = "tt1") {
    exec("INSERT INTO external_ids(id, entity_id, provider, external_id) VALUES (?, ?, ?, ?)",
         {base::NewID(), entity, provider, externalId});
  }

  // The query counts only artwork marked materialized, so the flag must be set for the picture to
  // fill the gap.
  void picture(const std::string& entity, const std::string& kind) {
    ArtworkFields f;
    f.kind = kind;
    f.materialized = true;
    addArtwork(entity, f);
  }

  void describe(const std::string& entity, const std::string& text) {
    exec("UPDATE entities SET description = ? WHERE id = ?", {text, entity});
  }

  // Any status counts as an attempt, which the retry age of missing metadata is measured from;
  // "ok" and "partial" also count as a successful fetch, which is preferred as the fetch time.
  // Sources other than "registry" and "metadata_refresh" are ignored by the query.
  void fetched(const std::string& entity, base::Duration ago, const std::string& status = "ok",
               const std::string& source = "metadata_refresh") {
    exec("INSERT INTO entity_enrich(entity_id, source, fetched_at, status) VALUES (?, ?, ?, ?)",
         {entity, source, base::FormatNineTime(clock_.Add(-ago)), status});
  }

  // A film that misses nothing.
  std::string completeFilm() {
    const std::string id = film(kLongText);
    identity(id);
    picture(id, "poster");
    return id;
  }

  // What a test leaves out keeps these defaults. Without providers no retry is ever due, and the
  // limit 0 stands for 250.
  struct Args {
    bool ignoreAge = false;
    bool refreshComplete = false;
    std::vector<std::string> providers{};
    std::vector<std::string> modes{"movies", "music"};
    int64_t limit = 0;
  };

  std::vector<MetadataRefreshCandidate> candidates(const Args& a) {
    // The zero durations select the default ages: 30 days for complete entities, 7 days for those
    // that miss something.
    auto got = store().enrichQueues().MetadataRefreshCandidatesForProviders(
        ctx(), clock_, base::Duration::zero(), base::Duration::zero(), a.ignoreAge,
        a.refreshComplete, a.providers, a.modes, a.limit);
    EXPECT_TRUE(got) << got.error().message();
    return got ? *got : std::vector<MetadataRefreshCandidate>{};
  }

  std::vector<std::string> ids(const Args& a) {
    std::vector<std::string> out;
    for (const auto& c : candidates(a)) out.push_back(c.entityId);
    return out;
  }

  // The result points into the given list, so the list must be a named one that outlives it; null
  // when the id is absent.
  const MetadataRefreshCandidate* find(const std::vector<MetadataRefreshCandidate>& list,
                                       const std::string& id) {
    for (const auto& c : list) {
      if (c.entityId == id) return &c;
    }
    return nullptr;
  }

  std::string library_;
};

TEST_F(CandidatesTest, CoverageFlags) {
  // The two films sit on either side of the bound: 50 characters are still missing, 51 are not.
  const std::string desc50 = film(std::string(50, 'x'));
  identity(desc50);
  picture(desc50, "poster");
  const std::string desc51 = film(std::string(51, 'x'));
  identity(desc51);
  picture(desc51, "thumbnail");

  // A rating is missing only when it is zero or absent and the album has a Discogs release or
  // master to take it from. The upper-case "RELEASE/123" checks that the id's prefix is matched
  // without regard to case.
  const std::string ratingless = album(R"({"rating":0})");
  identity(ratingless, "discogs", "RELEASE/123");
  picture(ratingless, "cover");
  describe(ratingless, kLongText);
  const std::string rated = album(R"({"rating":4.5})");
  identity(rated, "discogs.master", "9");
  picture(rated, "cover");
  describe(rated, kLongText);
  // This album has no rating either, but without a Discogs id that is not reported as missing.
  const std::string noDiscogs = album();
  identity(noDiscogs, "musicbrainz.release", "mb");
  picture(noDiscogs, "poster");  // an album needs a cover
  describe(noDiscogs, kLongText);

  // Two of the entities miss nothing, and only refreshComplete brings those in; never fetched,
  // they are due at once.
  const auto got = candidates({.refreshComplete = true});
  struct Want {
    std::string id;
    bool identity, artwork, description, rating;
  };
  const Want wants[] = {
      {desc50, false, false, true, false},     {desc51, false, false, false, false},
      {ratingless, false, false, false, true}, {rated, false, false, false, false},
      {noDiscogs, false, true, false, false},
  };
  for (const auto& w : wants) {
    SCOPED_TRACE(w.id);
    const auto* c = find(got, w.id);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->missingIdentity, w.identity);
    EXPECT_EQ(c->missingArtwork, w.artwork);
    EXPECT_EQ(c->missingDescription, w.description);
    EXPECT_EQ(c->missingRating, w.rating);
    EXPECT_FALSE(c->lastFetchedAt);
  }
  EXPECT_EQ(find(got, desc50)->modeId, "movies");
  EXPECT_EQ(find(got, ratingless)->entityType, "music.album");
}

// A film with only a trailer, an album whose track's file is missing and a film without a file all
// lack metadata, yet none is a candidate.
TEST_F(CandidatesTest, OnlyOwnedEntitiesCount) {
  const std::string extra = film("", "extra:trailer");
  const std::string gone = album(std::nullopt, "missing");
  const std::string owned = film();
  const std::string lone = addEntity("movies.movie");
  EXPECT_EQ(ids({}), std::vector<std::string>{owned});
  (void)extra;
  (void)gone;
  (void)lone;
}

TEST_F(CandidatesTest, Eligibility) {
  // Missing artwork, attempted yesterday.
  const std::string recent = film(kLongText);
  identity(recent);
  fetched(recent, kDay, "error");
  // Missing artwork, attempted eight days ago.
  const std::string older = film(kLongText);
  identity(older);
  fetched(older, 8 * kDay, "error", "registry");
  // Nothing missing, fetched 40 and 10 days ago.
  const std::string stale = completeFilm();
  fetched(stale, 40 * kDay);
  const std::string fresh = completeFilm();
  fetched(fresh, 10 * kDay);
  // A provider retry is due, but nothing is missing.
  const std::string retryOnly = completeFilm();
  fetched(retryOnly, 2 * kDay);
  exec(
      "INSERT INTO enrich_provider_state(entity_id, provider, input_hash, provider_version, "
      "status, attempted_at, next_attempt_at) VALUES (?, 'tmdb', 'h', '1', 'error', ?, ?)",
      {retryOnly, nowText(), base::FormatNineTime(clock_.Add(-hours(1)))});

  EXPECT_EQ(ids({}), std::vector<std::string>{older});
  // Ignoring the age adds the film tried yesterday, but lifts only the 7-day wait of missing
  // metadata: the three complete films stay out.
  auto withIgnore = ids({.ignoreAge = true});
  EXPECT_EQ(withIgnore.size(), 2u);
  // The padded upper-case provider is trimmed and lowered, so the retry is seen as due, yet
  // retryOnly misses nothing and was fetched 2 days ago, within the 30.
  EXPECT_EQ(ids({.refreshComplete = true, .providers = {" TMDB "}}),
            (std::vector<std::string>{older, stale}));

  // The retry rule applies once something is missing.
  exec("DELETE FROM external_ids WHERE entity_id = ?", {retryOnly});
  // Tried 2 days ago, the film is inside the 7-day wait and gets in by its retry alone. Its need
  // of 16 + 8 = 24 puts it before the older film's 2.
  const auto got = candidates({.providers = {"tmdb"}});
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.front().entityId, retryOnly);
  EXPECT_TRUE(got.front().providerRetryDue);
  ASSERT_TRUE(got.front().lastFetchedAt);
  EXPECT_EQ(got.front().lastFetchedAt->Unix(), clock_.Add(-2 * kDay).Unix());
}

// All six miss only artwork, a need of 2, so the rank within the type decides and the types take
// turns. At equal rank the type name does: "movies.movie" sorts before "music.album".
TEST_F(CandidatesTest, OrderSpreadsOverTypes) {
  std::vector<std::string> films, albums;
  for (int i = 0; i < 3; ++i) {
    std::string f = film(kLongText);
    identity(f);
    films.push_back(f);
    std::string a = album();
    identity(a, "musicbrainz.release", "mb" + std::to_string(i));
    describe(a, kLongText);
    albums.push_back(a);
  }
  // Within a type the last tie-break is the id, so the expected lists are put in id order.
  std::sort(films.begin(), films.end());
  std::sort(albums.begin(), albums.end());
  const std::vector<std::string> want = {films[0],  albums[0], films[1],
                                         albums[1], films[2],  albums[2]};
  EXPECT_EQ(ids({}), want);
  EXPECT_EQ(ids({.limit = 2}), (std::vector<std::string>{films[0], albums[0]}));

  // Missing identity comes before everything else.
  exec("DELETE FROM external_ids WHERE entity_id = ?", {albums[2]});
  EXPECT_EQ(ids({}).front(), albums[2]);
}

// Entities without content never take a place or a turn, however many
// come first in the order.
TEST_F(CandidatesTest, EntitiesWithoutContentAheadInTheOrderAreSkipped) {
  std::vector<std::string> films;
  for (int i = 0; i < 3; ++i) {
    std::string f = film(kLongText);
    identity(f);
    films.push_back(f);
  }
  std::sort(films.begin(), films.end());
  // Missing everything, so first in the order were they owned.
  for (int i = 0; i < 150; ++i) addEntity("movies.movie");
  const std::string a = album();
  identity(a, "musicbrainz.release", "mb");
  describe(a, kLongText);
  EXPECT_EQ(ids({}), (std::vector<std::string>{films[0], a, films[1], films[2]}));
  EXPECT_EQ(ids({.limit = 2}), (std::vector<std::string>{films[0], a}));
}

// The candidate types' entities come from their measures' index, with or
// without statistics, never from a scan of every entity.
TEST_F(CandidatesTest, MeasuresComeFromTheirIndex) {
  for (int i = 0; i < 20; ++i) {
    film();
    album();
    addEntity("music.track");
  }
  // The order matters: once ANALYZE has run, its statistics stay for the rest of the test.
  for (bool analysed : {false, true}) {
    SCOPED_TRACE(analysed ? "with statistics" : "without statistics");
    if (analysed) exec("ANALYZE");
    std::vector<std::string> plan;
    // The values follow the placeholders: three times, the two switches, then one provider and two
    // modes, as the counts 1 and 2 passed below require.
    base::sqlite::Args args{nowText(),
                            nowText(),
                            nowText(),
                            int64_t{0},
                            int64_t{1},
                            std::string("tmdb"),
                            std::string("movies"),
                            std::string("music")};
    base::Error err = db().Query(ctx(), "EXPLAIN QUERY PLAN " + metadataRefreshCandidatesSQL(1, 2),
                                 args, [&](const base::sqlite::Row& r) {
                                   // The fourth column of EXPLAIN QUERY PLAN holds the step's
                                   // text.
                                   plan.push_back(r.Text(3));
                                   return base::Error();
                                 });
    ASSERT_FALSE(err) << err.message();
    bool fromIndex = false;
    for (const std::string& line : plan) {
      if (line.find("USING INDEX idx_entities_refresh_measures") != std::string::npos) {
        fromIndex = true;
      }
      // Searching backwards from position 0 tests only whether the line begins with the words.
      EXPECT_NE(line.rfind("SCAN entities", 0), 0u) << line;
    }
    EXPECT_TRUE(fromIndex) << ::testing::PrintToString(plan);
  }
}

TEST_F(CandidatesTest, LimitOutsideItsRangeMeans250) {
  // Ten more than the default, so a limit that fell back to 250 differs from 5000, the highest
  // accepted, which returns all 260.
  for (int i = 0; i < 260; ++i) film();
  const struct {
    int64_t limit;
    std::size_t want;
  } cases[] = {{0, 250}, {6000, 250}, {-1, 250}, {5000, 260}, {3, 3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.limit);
    EXPECT_EQ(candidates({.limit = c.limit}).size(), c.want);
  }
}

// Only the modes given (those that have providers) yield candidates, so
// entities nobody can fill never take a batch's places.
TEST_F(CandidatesTest, OnlyTheGivenModesCount) {
  const std::string movie = film();
  const std::string game = addEntity("games.game");
  link(game, "main");
  // The local variable hides the helper of the same name, hence the explicit this.
  const std::string album = this->album();
  // A blank mode id falls back to the type's first part.
  exec("UPDATE entities SET mode_id = '  ' WHERE id = ?", {album});
  struct Case {
    const char* name;
    std::vector<std::string> modes;
    std::vector<std::string> want;
  };
  // Modes are trimmed and blanks dropped; when none remains the answer is empty, not every mode.
  const Case cases[] = {
      {"films only", {"movies"}, {movie}},
      {"games and music, padded", {" games ", "music"}, {game, album}},
      {"every mode", {"movies", "games", "music"}, {movie, game, album}},
      {"no modes", {}, {}},
      {"blanks only", {" ", ""}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ids({.modes = c.modes});
    std::vector<std::string> want = c.want;
    // Only membership is checked here, so both sides are sorted.
    std::sort(got.begin(), got.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want);
  }
}

// A pending or running row in either queue keeps an entity out; one queue is tried with each
// status.
TEST_F(CandidatesTest, QueuedEntitiesAreLeftOut) {
  const std::string a = film();
  const std::string b = film();
  const std::string c = film();
  exec(
      "INSERT INTO enrich_queue(id, entity_id, status, created_at, updated_at) "
      "VALUES (?, ?, 'pending', ?, ?)",
      {base::NewID(), a, nowText(), nowText()});
  exec(
      "INSERT INTO metadata_refresh_queue(id, entity_id, status, created_at, updated_at) "
      "VALUES (?, ?, 'running', ?, ?)",
      {base::NewID(), b, nowText(), nowText()});
  EXPECT_EQ(ids({}), std::vector<std::string>{c});
}

}  // namespace
}  // namespace orvane::graph
