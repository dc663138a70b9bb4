// The IMDb character backfill on a real catalogue with a fake IMDb dataset:
// which credits get a character, what stops a write, the marker, the error
// paths, and how many writer-lock takes the writes cost.
#include "server/maintenance/imdb_character_backfill.h"

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/context.h"
#include "base/json.h"
#include "graph/store.h"
#include "graph/testing/test_store.h"
#include "server/testing/recorder.h"

namespace orvane::server {
namespace {
// The cases' own names, apart from the neighbouring test files' in a
// compiler batch.
namespace imdb_character_backfill {

using maintenance::backfillIMDbPrincipalCharacters;
using maintenance::IMDbCharacterBackfill;
using maintenance::IMDbCharacterBackfillOptions;
using maintenance::IMDbCharacterBackfillRun;
using maintenance::IMDbEpisodeInput;
using maintenance::IMDbEpisodeResult;
using maintenance::IMDbLookup;
using maintenance::kIMDbCharacterBackfillKey;
using maintenance::kIMDbCharacterCreditLimit;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// One background context, built on first use and shared by the helpers and the runs. It has no
// canceller of its own, so checks made after a cancelled run can still query the catalogue.
const base::Context& backfillCtx() {
  static const base::Context ctx = base::Context::Background();
  return ctx;
}

// The setting's key as an owned string, bound as an SQL argument where the marker is read or
// deleted.
const std::string kBackfillMarker(kIMDbCharacterBackfillKey);

// Builds stored credits and index credits alike. Leaving out the character gives the blank part
// that the backfill looks for.
enrich::Credit personCredit(std::string name, std::string role, std::string character = "") {
  return enrich::Credit{.name = std::move(name),
                        .role = std::move(role),
                        .character = std::move(character),
                        .source = "tmdb"};
}

// The index's credits by title, already as people. Each lookup notes
// whether the writer lock was free at that moment (when asked to) and may
// run a hook first.
class IndexCredits final : public IMDbLookup {
 public:
  // SetUp points this at the catalogue under test. The case that counts lock takes clears it
  // again.
  graph::Store* store = nullptr;  // set: every lookup checks the writer lock
  bool ready = true;
  std::map<std::string, std::vector<enrich::Credit>> credits;
  // The titles in the order they were looked up, repeats included, so a case can check both which
  // titles were asked for and in what order.
  std::vector<std::string> asked;
  std::vector<int64_t> limits;
  int64_t askedUnderLock = 0;
  // Runs after the lock check and before the credits are handed back. That is after the page was
  // read and before its changes are written, so a case can rename an entity or cancel the run in
  // between.
  std::function<void(const std::string&)> onLookup;

  bool Ready() override { return ready; }
  dumpingest::Status Status() override { return {.state = "ready", .ready = ready}; }
  // Required by the interface. It answers with an empty optional, and no case here depends on it.
  base::Result<std::optional<IMDbEpisodeResult>> Enrich(const base::Context&,
                                                        const IMDbEpisodeInput&) override {
    return std::optional<IMDbEpisodeResult>();
  }
  std::vector<enrich::Credit> Credits(const base::Context&, std::string_view tconst,
                                      int64_t limit) override {
    asked.emplace_back(tconst);
    limits.push_back(limit);
    // The result of TryHoldWriter is a temporary that ends with this condition, so the probe does
    // not keep the lock while the hook below runs. An empty result means somebody else held the
    // lock during the lookup.
    if (store != nullptr && !store->TryHoldWriter().has_value()) ++askedUnderLock;
    if (onLookup) onLookup(std::string(tconst));
    auto it = credits.find(std::string(tconst));
    // A title without an entry yields an empty list, not an error.
    return it == credits.end() ? std::vector<enrich::Credit>{} : it->second;
  }
};

class IMDbCharacterBackfillTest : public ::testing::Test {
 protected:
  // A failed assertion leaves SetUp before store_ is set, which is why TearDown tests the pointer
  // first.
  void SetUp() override {
    auto store = graph::OpenTestStore((tmp_.path() / "library.db").string());
    ASSERT_TRUE(store) << store.error().message();
    store_ = std::move(*store);
    imdb_.store = store_.get();
  }
  void TearDown() override {
    if (store_) (void)store_->Close();
  }
  // The assertion ends this helper and not the calling case, which goes on with a failure
  // recorded.
  void exec(std::string_view q, const base::sqlite::Args& args = {}) {
    auto r = store_->DB().Exec(backfillCtx(), q, args);
    ASSERT_TRUE(r) << q << ": " << r.error().message();
  }
  // Takes the attributes as raw JSON so that a case can store credits that do not decode. The
  // canonical name becomes "Name of " and the id, and an update applies only while that name
  // stands.
  void entity(const std::string& id, const std::string& type, const std::string& attrs) {
    exec(
        "INSERT INTO entities(id,type,canonical_name,mode_id,description,attrs,created_at,"
        "updated_at) VALUES(?,?,?,'movies','About it',?,'2024','2024')",
        {id, type, "Name of " + id, attrs});
  }
  void withCredits(const std::string& id, const std::string& type,
                   const std::vector<enrich::Credit>& credits) {
    // The year stands beside the credits so that a case can see whether the write leaves the other
    // attributes alone.
    entity(id, type, R"({"year":1999,"credits":)" + base::ToJSON(credits) + "}");
  }
  void imdbID(const std::string& entityId, const std::string& tconst,
              const std::string& provider = "imdb") {
    // The row id joins entity and provider, for example "ep-imdb" and "ep-IMDb". One entity can so
    // carry two identifiers whose providers differ in case, while the same provider given twice
    // would produce the same id.
    exec("INSERT INTO external_ids(id,entity_id,provider,external_id) VALUES(?,?,?,?)",
         {entityId + "-" + provider, entityId, provider, tconst});
  }
  // A film identified with IMDb whose one actor lacks the character the
  // index gives him.
  void actorWithoutCharacter(const std::string& id) {
    withCredits(id, "movies.movie", {personCredit("Keanu Reeves", "actor")});
    imdbID(id, "tt0133093");
    // The map key has to equal the identifier stored above, since that is what the lookup
    // receives.
    imdb_.credits["tt0133093"] = {personCredit("Keanu Reeves", "actor", "Neo")};
  }
  // The first column of the query's one row.
  std::string value(std::string_view q, const base::sqlite::Args& args = {}) {
    std::string out;
    base::Error err =
        store_->DB().QueryRow(backfillCtx(), q, args, [&](const base::sqlite::Row& row) {
          out = row.Text(0);
          return base::Error();
        });
    // Records a failed query without stopping the case; the caller then gets an empty string.
    EXPECT_FALSE(err) << q << ": " << err.message();
    return out;
  }
  // The characters of the entity's stored credits, in order.
  std::vector<std::string> characters(const std::string& id) {
    auto parsed = base::ParseJson(
        value("SELECT json_extract(attrs,'$.credits') FROM entities WHERE id=?", {id}));
    EXPECT_TRUE(parsed && parsed->is_array()) << id;
    std::vector<std::string> out;
    // The expectation above does not stop the helper, so this keeps get_array from being called on
    // something that is not an array.
    if (!parsed || !parsed->is_array()) return out;
    for (const base::JsonValue& v : parsed->get_array()) {
      enrich::Credit c;
      EXPECT_FALSE(enrich::ReadJSON(v, c));
      out.push_back(c.character);
    }
    return out;
  }
  std::string marker() {
    // The aggregate yields one row even when no setting matches, so an unset marker reads as an
    // empty string instead of a missing row.
    return value("SELECT COALESCE(MAX(value),'') FROM settings WHERE key=?", {kBackfillMarker});
  }
  IMDbCharacterBackfillRun run(const IMDbCharacterBackfillOptions& opts = {}) {
    return backfillIMDbPrincipalCharacters(backfillCtx(), *store_, &imdb_, opts);
  }

  // Members are destroyed in reverse order, so the store goes before the temporary folder that
  // holds its database file.
  testing::TempDir tmp_;
  std::unique_ptr<graph::Store> store_;
  IndexCredits imdb_;
};

// Joins the counts as identified/updated/stamped, so one comparison covers all three: "4/2/3"
// means four candidates read, two entities written and three characters filled.
std::string backfillCounts(const IMDbCharacterBackfill& c) {
  return fmt::format("{}/{}/{}", c.identified, c.updated, c.stamped);
}

TEST_F(IMDbCharacterBackfillTest, FillsBlankActingCharactersByName) {
  struct Case {
    std::string name;
    std::vector<enrich::Credit> stored;
    std::vector<enrich::Credit> index;
    std::vector<std::string> want;
  };
  // Each case states the stored credits, the index's credits and the characters expected
  // afterwards, one per stored credit. Roles are compared trimmed and in lower case, so "ACTOR"
  // and " actress " count as acting, and an index character of one space counts as blank.
  const std::vector<Case> cases = {
      {"an acting role in capitals, a name differing in case",
       {personCredit("keanu REEVES", "ACTOR")},
       {personCredit("Keanu Reeves", "actor", "Neo")},
       {"Neo"}},
      {"a director stays blank though the index knows the name as cast",
       {personCredit("Lana Wachowski", "director")},
       {personCredit("Lana Wachowski", "actor", "Herself")},
       {""}},
      {"a character already there is kept",
       {personCredit("Carrie-Anne Moss", "cast", "Trinity")},
       {personCredit("Carrie-Anne Moss", "actor", "Someone Else")},
       {"Trinity"}},
      {"an index credit without a character fills nothing",
       {personCredit("Joe Pantoliano", "self")},
       {personCredit("Joe Pantoliano", "actor", " ")},
       {""}},
      {"a non-acting index credit fills nothing",
       {personCredit("Hugo Weaving", "actress")},
       {personCredit("Hugo Weaving", "writer", "Agent Smith")},
       {""}},
      {"the later of two index credits of one name wins, trimmed",
       {personCredit("Gloria Foster", " actress ")},
       {personCredit("Gloria Foster", "actor", "First"),
        personCredit("gloria foster", "actor", " Oracle ")},
       {"Oracle"}},
      {"only the named actors are filled",
       {personCredit("Marcus Chong", "actor"), personCredit("Nobody Known", "actor")},
       {personCredit("Marcus Chong", "actor", "Tank")},
       {"Tank", ""}},
  };
  // Every case becomes a film of its own, m0 with tt0000000, m1 with tt0000001 and so on. A single
  // run then handles them all, because the marker would stop a second one.
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const std::string id = fmt::format("m{}", i);
    withCredits(id, "movies.movie", cases[i].stored);
    imdbID(id, fmt::format("tt{:07}", i));
    imdb_.credits[fmt::format("tt{:07}", i)] = cases[i].index;
  }

  IMDbCharacterBackfillRun r = run();
  ASSERT_FALSE(r.err) << r.err.message();
  // Seven films are read. Those of the first, sixth and seventh cases change, with one character
  // each: "Neo", "Oracle" and "Tank". The other four are looked up but not written.
  EXPECT_EQ(backfillCounts(r.counts), "7/3/3");
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_THAT(characters(fmt::format("m{}", i)), ElementsAreArray(cases[i].want))
        << cases[i].name;
  }
  EXPECT_THAT(imdb_.limits, ::testing::Each(kIMDbCharacterCreditLimit));
  // The fixture gave the fake index the store, so each lookup really tried the writer lock.
  EXPECT_EQ(imdb_.askedUnderLock, 0);
  // The write merges the credits into the attributes and leaves the rest.
  EXPECT_EQ(value("SELECT description || '|' || json_extract(attrs,'$.year') FROM entities "
                  "WHERE id='m0'"),
            "About it|1999");
  EXPECT_EQ(marker(), "1");
}

TEST_F(IMDbCharacterBackfillTest, CandidatesAreIdentifiedVideoTitlesWithCredits) {
  withCredits("show", "tv.show", {personCredit("Bryan Cranston", "actor")});
  imdbID("show", "tt0903747");
  imdb_.credits["tt0903747"] = {personCredit("Bryan Cranston", "actor", "Walter White")};
  // Two identifiers of one episode (read in the order of their rows): each
  // fills its own actor.
  withCredits("ep", "tv.episode",
              {personCredit("Aaron Paul", "actor"), personCredit("Anna Gunn", "actor")});
  imdbID("ep", "tt1", "imdb");
  // The other spelling shows that the provider is matched without regard to case. In byte order
  // "ep-IMDb" comes before "ep-imdb", which agrees with tt2 being expected ahead of tt1 although
  // it was inserted later.
  imdbID("ep", "tt2", "IMDb");
  imdb_.credits["tt1"] = {personCredit("Aaron Paul", "actor", "Jesse")};
  imdb_.credits["tt2"] = {personCredit("Anna Gunn", "actor", "Skyler")};
  // Identified but without credits: read and counted, never looked up.
  entity("bare", "movies.movie", R"({"credits":null})");
  imdbID("bare", "tt3");
  // Not a video title, or not identified with IMDb: no candidate.
  withCredits("album", "music.album", {personCredit("Someone", "actor")});
  imdbID("album", "tt4");
  withCredits("tmdb-only", "movies.movie", {personCredit("Someone", "actor")});
  imdbID("tmdb-only", "603", "tmdb");

  IMDbCharacterBackfillRun r = run();
  ASSERT_FALSE(r.err) << r.err.message();
  // Four candidates: one row each for "bare" and "show", and two for "ep". Two entities are
  // written, as "ep" counts once, and three characters are filled: Jesse, Skyler and Walter White.
  EXPECT_EQ(backfillCounts(r.counts), "4/2/3");
  // The lookups follow the entity order "bare", "ep", "show", with "bare" missing because it has
  // no credits to fill.
  EXPECT_THAT(imdb_.asked, ElementsAre("tt2", "tt1", "tt0903747"));
  EXPECT_THAT(characters("show"), ElementsAre("Walter White"));
  // Both names survive, so what the second identifier fills must not overwrite what the first one
  // filled.
  EXPECT_THAT(characters("ep"), ElementsAre("Jesse", "Skyler"));
  EXPECT_THAT(characters("album"), ElementsAre(""));
}

TEST_F(IMDbCharacterBackfillTest, WithoutAReadyIndexNothingIsReadOrWritten) {
  // This film could be filled, so the zero counts below come from the missing or unready index and
  // not from a lack of work.
  actorWithoutCharacter("m");

  IMDbCharacterBackfillRun none = backfillIMDbPrincipalCharacters(backfillCtx(), *store_, nullptr);
  ASSERT_FALSE(none.err) << none.err.message();
  EXPECT_EQ(backfillCounts(none.counts), "0/0/0");
  imdb_.ready = false;
  IMDbCharacterBackfillRun unready = run();
  ASSERT_FALSE(unready.err) << unready.err.message();
  EXPECT_EQ(backfillCounts(unready.counts), "0/0/0");

  EXPECT_THAT(imdb_.asked, IsEmpty());
  EXPECT_THAT(characters("m"), ElementsAre(""));
  // The marker stays unset, which lets a later start with a ready index do the backfill.
  EXPECT_EQ(marker(), "");
}

TEST_F(IMDbCharacterBackfillTest, AnEntityRenamedSinceItWasReadIsNotUpdated) {
  actorWithoutCharacter("m");
  // The rename falls between reading the page and writing it. The entity was read as "Name of m",
  // so the update's condition on the canonical name no longer holds.
  imdb_.onLookup = [this](const std::string&) {
    exec("UPDATE entities SET canonical_name='The Matrix (1999)' WHERE id='m'");
  };

  IMDbCharacterBackfillRun r = run();
  ASSERT_FALSE(r.err) << r.err.message();
  EXPECT_EQ(backfillCounts(r.counts), "1/0/0");
  EXPECT_THAT(characters("m"), ElementsAre(""));
  // An entity passed over in this way is no error, so the run still counts as finished.
  EXPECT_EQ(marker(), "1");
}

TEST_F(IMDbCharacterBackfillTest, AFinishedBackfillDoesNotRunAgain) {
  actorWithoutCharacter("m");
  ASSERT_FALSE(run().err);
  ASSERT_EQ(imdb_.asked.size(), 1u);

  // Blanks the filled character again. Without the marker a second run would find work here, so
  // the zero counts and the unchanged number of lookups show that it stopped at the setting.
  exec(R"(UPDATE entities SET attrs=json_set(attrs,'$.credits[0].Character','') WHERE id='m')");
  IMDbCharacterBackfillRun again = run();
  ASSERT_FALSE(again.err) << again.err.message();
  EXPECT_EQ(backfillCounts(again.counts), "0/0/0");
  EXPECT_EQ(imdb_.asked.size(), 1u);
  EXPECT_THAT(characters("m"), ElementsAre(""));
}

TEST_F(IMDbCharacterBackfillTest, CreditsThatAreNoListEndTheRunWithTheMarkerUnset) {
  withCredits("a", "movies.movie", {personCredit("Keanu Reeves", "actor")});
  imdbID("a", "tt1");
  imdb_.credits["tt1"] = {personCredit("Keanu Reeves", "actor", "Neo")};
  // Valid JSON, but a string where a list of credits belongs.
  entity("b", "movies.movie", R"({"credits":"Keanu Reeves"})");
  imdbID("b", "tt2");
  // This one is a list, but its entry has a number as the name, so decoding fails one level
  // deeper.
  entity("c", "movies.movie", R"({"credits":[{"Name":7}]})");
  imdbID("c", "tt3");

  // With one candidate to a page, "a" is written before "b" is read. On a shared page the bad
  // credits would end the run before any write, because lookups precede the writes.
  IMDbCharacterBackfillRun r = run({.pageSize = 1});
  ASSERT_TRUE(r.err);
  EXPECT_THAT(r.err.message(), HasSubstr("decode credits for b: "));
  // The page before the bad one was written and counted.
  EXPECT_EQ(backfillCounts(r.counts), "2/1/1");
  EXPECT_THAT(characters("a"), ElementsAre("Neo"));
  EXPECT_EQ(marker(), "");

  // An empty list decodes and has nothing to fill, so the next run gets past "b" and ends at "c".
  exec(R"(UPDATE entities SET attrs='{"credits":[]}' WHERE id='b')");
  r = run();
  ASSERT_TRUE(r.err);
  EXPECT_THAT(r.err.message(), HasSubstr("decode credits for c: "));
  EXPECT_EQ(marker(), "");
}

TEST_F(IMDbCharacterBackfillTest, ACanceledRunStopsAndLeavesTheMarkerUnset) {
  actorWithoutCharacter("m");
  base::CancelableContext c = base::WithCancel(backfillCtx());
  // Cancels during the page's lookup. The run notices before its first take, so a character that
  // was already found is not written.
  imdb_.onLookup = [&c](const std::string&) { c.cancel(); };

  IMDbCharacterBackfillRun r = backfillIMDbPrincipalCharacters(c.ctx, *store_, &imdb_);
  ASSERT_TRUE(r.err);
  EXPECT_TRUE(r.err.Is(base::kErrCanceled)) << r.err.message();
  // The helper reads with the shared background context, which the cancellation does not reach.
  EXPECT_THAT(characters("m"), ElementsAre(""));
  EXPECT_EQ(marker(), "");
}

// The writes of a page share writer-lock takes; a take stops adding updates
// once its hold budget is spent, after its first.
TEST_F(IMDbCharacterBackfillTest, ManyUpdatesShareFewWriterLockTakes) {
  struct Case {
    std::string name;
    int entities;
    IMDbCharacterBackfillOptions opts;
    int64_t takes;  // writes plus the marker
  };
  // With an ample budget the page size bounds a take: 450 films in pages of 200 make pages of 200,
  // 200 and 50, so three takes and one for the marker. With a budget of zero a take ends after its
  // guaranteed first update, so five films need five takes and one for the marker.
  const std::vector<Case> cases = {
      {"an ample budget: one take per page",
       450,
       {.pageSize = 200, .holdBudget = std::chrono::hours(1)},
       3 + 1},
      {"a spent budget: one update per take", 5, {.pageSize = 200, .holdBudget = {}}, 5 + 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one catalogue, so the previous films, identifiers and marker have to go. A
    // marker left behind would turn the second run into a no-op.
    exec("DELETE FROM external_ids");
    exec("DELETE FROM entities");
    exec("DELETE FROM settings WHERE key=?", {kBackfillMarker});
    imdb_.store = nullptr;  // its check would count as takes
    imdb_.credits.clear();
    for (int i = 0; i < c.entities; ++i) {
      const std::string id = fmt::format("m{:04}", i);
      const std::string tconst = fmt::format("tt{:07}", i);
      withCredits(id, "movies.movie", {personCredit("Keanu Reeves", "actor")});
      imdbID(id, tconst);
      imdb_.credits[tconst] = {personCredit("Keanu Reeves", "actor", "Neo")};
    }
    // Read after the films are stored, so that only the takes of the run count in the difference.
    const int64_t before = store_->writerLockStats().takes;

    IMDbCharacterBackfillRun r = run(c.opts);
    ASSERT_FALSE(r.err) << r.err.message();
    EXPECT_EQ(r.counts.updated, c.entities);
    EXPECT_EQ(store_->writerLockStats().takes - before, c.takes);
    EXPECT_EQ(value("SELECT COUNT(*) FROM entities "
                    "WHERE json_extract(attrs,'$.credits[0].Character')='Neo'"),
              std::to_string(c.entities));
  }
}

}  // namespace imdb_character_backfill
}  // namespace
}  // namespace orvane::server
