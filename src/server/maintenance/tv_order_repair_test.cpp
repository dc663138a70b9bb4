// The TV episode IMDb ordering repair: its decisions over a recording fake
// of the catalogue and a fake IMDb dataset (corrections, removals, reviews,
// skips, the marker and the error paths), then the store-backed operations
// on a real catalogue.
#include "server/maintenance/tv_order_repair.h"

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/context.h"
#include "graph/store.h"
#include "graph/testing/test_store.h"
#include "server/kernel/services.h"
#include "server/testing/recorder.h"

namespace orvane::server {
namespace {
// The cases' own names, apart from the neighbouring test files' in a
// compiler batch.
namespace tv_order_repair {

using maintenance::IMDbEpisodeInput;
using maintenance::IMDbEpisodeResult;
using maintenance::IMDbLookup;
using maintenance::kTVEpisodeIMDbOrderRepairKey;
using maintenance::repairTVEpisodeIMDbOrdering;
using maintenance::resultExternalID;
using maintenance::StoreTVOrderRepairCatalog;
using maintenance::TVEpisodeIMDbOrderCandidate;
using maintenance::TVOrderRepair;
using maintenance::TVOrderRepairCatalog;
using maintenance::TVOrderRepairRun;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The function-local static is built on the first call and then shared, so no case depends on the
// order in which globals of other source files are initialised.
const base::Context& bg() {
  static const base::Context ctx = base::Context::Background();
  return ctx;
}

// An owned string rather than the header's view, because the cases use it as a map key, join it
// with other text and bind it as a query argument.
const std::string kMarker(kTVEpisodeIMDbOrderRepairKey);

// Answers of the dataset provider: resolved identifiers, or a review reason.
IMDbEpisodeResult withIDs(std::vector<core::ExternalID> ids) {
  IMDbEpisodeResult r;
  r.externalIDs = std::move(ids);
  return r;
}
IMDbEpisodeResult needingReview(std::string reason) {
  IMDbEpisodeResult r;
  r.needsReview = std::move(reason);
  return r;
}

// Answers by the episode's current identifier (the input's first); an
// episode without an answer gets none. Records every input.
class FakeIMDb final : public IMDbLookup {
 public:
  // One canned reply. Enrich looks at err first, so result counts only while err is empty; with
  // neither set the reply is an empty optional without an error.
  struct Answer {
    std::optional<IMDbEpisodeResult> result;
    base::Error err;
  };
  // Set to false to play a dataset that is present but not Ready, which is a different case from
  // passing a null pointer.
  bool ready = true;
  std::map<std::string, Answer> answers;
  std::vector<IMDbEpisodeInput> asked;

  bool Ready() override { return ready; }
  dumpingest::Status Status() override { return {}; }
  std::vector<enrich::Credit> Credits(const base::Context&, std::string_view, int64_t) override {
    return {};
  }
  // The look-up key is the first identifier of the input, so the fake works only while the repair
  // puts the episode's own identifier ahead of the show's. A question about "tt1" and "tt100"
  // finds the answer stored under "tt1".
  base::Result<std::optional<IMDbEpisodeResult>> Enrich(const base::Context&,
                                                        const IMDbEpisodeInput& in) override {
    // Recorded before any answer is chosen, so a question that ends in an error counts too: three
    // asked when the third one fails.
    asked.push_back(in);
    auto it = answers.find(in.externalIDs.empty() ? "" : in.externalIDs[0].externalId);
    if (it == answers.end()) return std::optional<IMDbEpisodeResult>();
    if (it->second.err) return it->second.err;
    return it->second.result;
  }

  // Stores the answer for the episode that now holds current; the page address is derived from
  // resolved. Only result is overwritten, so an err set earlier for the same key would still win.
  void resolves(const std::string& current, const std::string& resolved) {
    answers[current].result = withIDs({{.provider = "imdb",
                                        .externalId = resolved,
                                        .url = "https://www.imdb.com/title/" + resolved + "/"}});
  }
  // The answer carries a reason and no identifiers, so the repair has nothing it could correct to.
  void reviews(const std::string& current, const std::string& reason) {
    answers[current].result = needingReview(reason);
  }
};

// Records every call as one line. Each identifier the repair may remove is
// in held (entity -> value); an operation named in fail answers that error.
class FakeCatalog final : public TVOrderRepairCatalog {
 public:
  std::map<std::string, std::string> settings;
  std::vector<TVEpisodeIMDbOrderCandidate> candidates;
  // RemoveExternalIDIfMatches compares against this map and does not change it. An entity without
  // an entry reads as "", so its removal is answered false; a case that wants a removal has to
  // fill it.
  std::map<std::string, std::string> held;
  // Keyed by the short words given to record ("get", "unlock", "review" and so on), not by method
  // names. An entry stays in force, so each later call of that operation fails as well.
  std::map<std::string, base::Error> fail;
  std::vector<std::string> calls;

  base::Result<std::string> GetSetting(const base::Context&, std::string_view key) override {
    if (auto err = record("get", key)) return err;
    // Indexing the map creates an empty value for a key that was never set, which gives the ""
    // that the interface promises for an unset key.
    return settings[std::string(key)];
  }
  base::Error SetSettings(const base::Context&,
                          const std::map<std::string, std::string>& values) override {
    // Pairs are joined without a separator, which is enough for the single pair of the marker: the
    // line becomes the key, "=" and "1", as in kSetMarker.
    std::string line;
    for (const auto& [k, v] : values) line += k + "=" + v;
    // The error returns before anything is stored, so a failed write leaves the marker as it was
    // and the error cases can check that it stays unset.
    if (auto err = record("set", line)) return err;
    for (const auto& [k, v] : values) settings[k] = v;
    return {};
  }
  base::Result<std::vector<TVEpisodeIMDbOrderCandidate>> TVEpisodeIMDbOrderCandidates(
      const base::Context&) override {
    // Empty arguments still leave the space after the operation's name, so the recorded line is
    // "candidates " with a trailing blank; writes() compares with exactly that text.
    if (auto err = record("candidates", "")) return err;
    return candidates;
  }
  base::Error ReplaceExternalID(const base::Context&, const core::ExternalID& id) override {
    return record("replace",
                  fmt::format("{} {} {} {}", id.entityId, id.provider, id.externalId, id.url));
  }
  base::Result<bool> ClearEntityIdentityLockIfSource(const base::Context&,
                                                     std::string_view entityId,
                                                     std::string_view source) override {
    if (auto err = record("unlock", fmt::format("{} {}", entityId, source))) return err;
    // Answered true whether or not the candidate had a lock. What the cases check is the log: an
    // episode without a lock must leave no "unlock" line.
    return true;
  }
  base::Error ClearEntityMatchReview(const base::Context&, std::string_view entityId) override {
    return record("unreview", entityId);
  }
  base::Result<bool> RemoveExternalIDIfMatches(const base::Context&, std::string_view entityId,
                                               std::string_view provider,
                                               std::string_view value) override {
    if (auto err = record("remove", fmt::format("{} {} {}", entityId, provider, value))) {
      return err;
    }
    // Models the conditional removal: with "tt7" held and "tt1" asked for, the answer is false and
    // the identifier counts as still there.
    return held[std::string(entityId)] == value;
  }
  base::Error MarkEntityMatchReview(const base::Context&, std::string_view entityId,
                                    std::string_view reason) override {
    return record("review", fmt::format("{} {}", entityId, reason));
  }
  base::Error EnqueueEnrichJobs(const base::Context&, const std::vector<std::string>& ids,
                                bool force) override {
    // The whole list goes into one line, so one call for two episodes ("ep1,ep2 force=true") can
    // be told from two calls with one episode each.
    return record("enqueue", fmt::format("{} force={}", fmt::join(ids, ","), force));
  }

  // The calls other than the marker read and the candidate query.
  std::vector<std::string> writes() const {
    std::vector<std::string> out;
    for (const auto& c : calls) {
      if (c.rfind("get ", 0) != 0 && c != "candidates ") out.push_back(c);
    }
    return out;
  }

 private:
  // The line is added before the failure is looked up, so an attempted call shows in the log even
  // when it fails. An operation not listed in fail gets a default error, which means success.
  base::Error record(std::string_view op, std::string_view args) {
    calls.push_back(fmt::format("{} {}", op, args));
    auto it = fail.find(std::string(op));
    return it == fail.end() ? base::Error() : it->second;
  }
};

// Defaults describe an episode the repair has to look at: no lock and a number above 0. Season 1
// and the show "tt100" are the same for all, so cases differ only in what they pass.
TVEpisodeIMDbOrderCandidate episode(const std::string& id, const std::string& current,
                                    const std::string& lock = "", int64_t number = 2) {
  return {.entityID = id,
          .title = "Title of " + id,
          .season = 1,
          .episode = number,
          .episodeID = current,
          .showID = "tt100",
          .lockSource = lock};
}

// Fixed order for the short expectations: corrections, removals, review items, replays. "1/1/1/2"
// is one corrected and one removed episode, the latter also listed for review, and both queued
// again.
std::string counts(const TVOrderRepair& n) {
  return fmt::format("{}/{}/{}/{}", n.corrections, n.falseRemovals, n.reviewItems, n.replays);
}

// Exactly the line that SetSettings records for a finished pass. It has to stand below kMarker,
// since globals of one source file are initialised from top to bottom.
const std::string kSetMarker = "set " + kMarker + "=1";

// GoogleTest builds a new fixture for each case, so both fakes start empty; a case that loops over
// several inputs makes its own pair instead.
class TVOrderRepairTest : public ::testing::Test {
 protected:
  TVOrderRepairRun run() { return repairTVEpisodeIMDbOrdering(bg(), catalog_, &imdb_); }

  FakeCatalog catalog_;
  FakeIMDb imdb_;
};

TEST_F(TVOrderRepairTest, CorrectionTakesTheResolvedIdentifierWithItsPage) {
  // Only ep1 has a lock, and of the allowed source, so the expected calls contain an unlock for
  // ep1 and none for ep2.
  catalog_.candidates = {episode("ep1", "tt1", "external_id"), episode("ep2", "tt3")};
  imdb_.resolves("tt1", "tt2");
  // Provider and value as a provider might spell them.
  imdb_.answers["tt3"].result = withIDs(
      {{.provider = "tmdb", .externalId = "55"}, {.provider = " IMDb ", .externalId = " tt4 "}});

  TVOrderRepairRun r = run();
  ASSERT_FALSE(r.err) << r.err.message();
  EXPECT_EQ(counts(r.counts), "2/0/0/2");
  // The order matters: identifier, lock and match review per episode, then one enqueue for all,
  // and the marker last, so a pass that breaks off earlier runs again. The answer for ep2 had no
  // page, yet the expected line has one made from the trimmed "tt4".
  EXPECT_THAT(
      catalog_.writes(),
      ElementsAre("replace ep1 imdb tt2 https://www.imdb.com/title/tt2/", "unlock ep1 external_id",
                  "unreview ep1", "replace ep2 imdb tt4 https://www.imdb.com/title/tt4/",
                  "unreview ep2", "enqueue ep1,ep2 force=true", kSetMarker));

  ASSERT_EQ(imdb_.asked.size(), 2u);
  const IMDbEpisodeInput& in = imdb_.asked[0];
  EXPECT_EQ(in.modeId, "tv");
  EXPECT_EQ(in.entityType, "tv.episode");
  EXPECT_EQ(in.title, "Title of ep1");
  EXPECT_EQ(in.season, 1);
  EXPECT_EQ(in.episode, 2);
  // The episode's current identifier comes first and the show's second, both under the provider
  // "imdb"; FakeIMDb finds its answers by this order.
  ASSERT_EQ(in.externalIDs.size(), 2u);
  EXPECT_EQ(in.externalIDs[0].provider, "imdb");
  EXPECT_EQ(in.externalIDs[0].externalId, "tt1");
  EXPECT_EQ(in.externalIDs[1].provider, "imdb");
  EXPECT_EQ(in.externalIDs[1].externalId, "tt100");
}

TEST_F(TVOrderRepairTest, AFailedReviewClearDoesNotStopTheCorrection) {
  catalog_.candidates = {episode("ep1", "tt1")};
  imdb_.resolves("tt1", "tt2");
  // This is the one catalogue failure the pass has to survive: the correction is counted and the
  // marker is still written.
  catalog_.fail["unreview"] = base::Error::New("database is locked");

  TVOrderRepairRun r = run();
  ASSERT_FALSE(r.err) << r.err.message();
  EXPECT_EQ(counts(r.counts), "1/0/0/1");
  EXPECT_EQ(catalog_.settings[kMarker], "1");
}

TEST_F(TVOrderRepairTest, UntrustworthyIdentifierIsRemovedAndReviewed) {
  for (const std::string& reason :
       {std::string("ambiguous_episode_title"), std::string("episode_number_title_conflict")}) {
    SCOPED_TRACE(reason);
    // New fakes for each reason, because recorded calls and answers of the first round would
    // otherwise show up in the second.
    FakeCatalog catalog;
    FakeIMDb imdb;
    catalog.candidates = {episode("ep1", "tt1", "external_id")};
    catalog.held["ep1"] = "tt1";
    // The blanks around the reason check that it is trimmed both before it is recognised and
    // before it is stored: the expected "review" line has the bare reason.
    imdb.reviews("tt1", " " + reason + " ");

    TVOrderRepairRun r = repairTVEpisodeIMDbOrdering(bg(), catalog, &imdb);
    ASSERT_FALSE(r.err) << r.err.message();
    EXPECT_EQ(counts(r.counts), "0/1/1/1");
    EXPECT_THAT(catalog.writes(),
                ElementsAre("remove ep1 imdb tt1", "unlock ep1 external_id", "review ep1 " + reason,
                            "enqueue ep1 force=true", kSetMarker));
  }
}

TEST_F(TVOrderRepairTest, IdentifierChangedSinceTheQueryIsOnlyReviewed) {
  catalog_.candidates = {episode("ep1", "tt1", "external_id")};
  catalog_.held["ep1"] = "tt7";  // rewritten after the candidates were read
  imdb_.reviews("tt1", "ambiguous_episode_title");

  TVOrderRepairRun r = run();
  ASSERT_FALSE(r.err) << r.err.message();
  // The conditional removal answers false, so nothing was changed: no removal and no replay are
  // counted, the lock stays and no enrichment is queued. Only the match review is written.
  EXPECT_EQ(counts(r.counts), "0/0/1/0");
  EXPECT_THAT(catalog_.writes(),
              ElementsAre("remove ep1 imdb tt1", "review ep1 ambiguous_episode_title", kSetMarker));
}

TEST_F(TVOrderRepairTest, SkippedEpisodesAreNeitherAskedNorChanged) {
  catalog_.candidates = {episode("zero", "tt1", "", 0), episode("negative", "tt2", "", -1),
                         episode("manual", "tt3", "manual"),
                         episode("tagged", "tt4", "embedded_tags")};
  // Each of the four would be corrected to "tt9" if asked, so an episode that slips past the skip
  // rules shows up as a question and a replacement.
  for (const char* id : {"tt1", "tt2", "tt3", "tt4"}) imdb_.resolves(id, "tt9");

  TVOrderRepairRun r = run();
  ASSERT_FALSE(r.err) << r.err.message();
  EXPECT_EQ(counts(r.counts), "0/0/0/0");
  EXPECT_THAT(imdb_.asked, IsEmpty());
  // Skipped episodes do not hold the pass open: it finishes, and the marker is written even though
  // nothing changed.
  EXPECT_THAT(catalog_.writes(), ElementsAre(kSetMarker));
}

TEST_F(TVOrderRepairTest, AnswersThatChangeNothing) {
  struct Case {
    std::string label;
    std::optional<IMDbEpisodeResult> result;
  };
  // The padded " tt1 " must equal the current identifier once trimmed, or an unchanged episode
  // would be replaced and queued. The two conflict reasons come with a held identifier and a lock,
  // and must still lead to neither a removal nor a match review.
  const Case cases[] = {
      {"no answer", std::nullopt},
      {"the same identifier", withIDs({{.provider = "imdb", .externalId = " tt1 "}})},
      {"conflicting episode identifiers", needingReview("conflicting_episode_ids")},
      {"conflicting parent shows", needingReview("conflicting_parent_show_ids")},
      {"only another provider's identifier", withIDs({{.provider = "tmdb", .externalId = "tt2"}})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    FakeCatalog catalog;
    FakeIMDb imdb;
    catalog.candidates = {episode("ep1", "tt1", "external_id")};
    catalog.held["ep1"] = "tt1";
    // Without a result no entry is made, so Enrich takes its path for an unknown episode.
    if (c.result) imdb.answers["tt1"].result = c.result;

    TVOrderRepairRun r = repairTVEpisodeIMDbOrdering(bg(), catalog, &imdb);
    ASSERT_FALSE(r.err) << r.err.message();
    EXPECT_EQ(counts(r.counts), "0/0/0/0");
    // Unlike the skipped episodes, these are asked about once each; it is the answer that leaves
    // them alone.
    EXPECT_EQ(imdb.asked.size(), 1u);
    EXPECT_THAT(catalog.writes(), ElementsAre(kSetMarker));
  }
}

TEST_F(TVOrderRepairTest, FinishedOrWithoutADatasetNothingIsReadOrWritten) {
  catalog_.candidates = {episode("ep1", "tt1")};
  imdb_.resolves("tt1", "tt2");

  catalog_.settings[kMarker] = "1";
  TVOrderRepairRun r = run();
  EXPECT_FALSE(r.err);
  // The marker read is the only call: a finished repair does not even query the candidates.
  EXPECT_THAT(catalog_.calls, ElementsAre("get " + kMarker));

  catalog_.calls.clear();
  // The marker is reset so that only the dataset's state can stop the next two runs.
  catalog_.settings[kMarker] = "";
  imdb_.ready = false;
  r = run();
  EXPECT_FALSE(r.err);
  // Not even the marker is read, which shows that the dataset is checked before the catalogue is
  // touched.
  EXPECT_THAT(catalog_.calls, IsEmpty());

  r = repairTVEpisodeIMDbOrdering(bg(), catalog_, nullptr);
  EXPECT_FALSE(r.err);
  EXPECT_THAT(catalog_.calls, IsEmpty());
  EXPECT_THAT(imdb_.asked, IsEmpty());
  EXPECT_EQ(counts(r.counts), "0/0/0/0");
}

TEST_F(TVOrderRepairTest, AnOlderMarkerRunsThePass) {
  // Any value other than the current version counts as unfinished, so "0" runs the pass and is
  // then overwritten with "1".
  catalog_.settings[kMarker] = "0";
  catalog_.candidates = {episode("ep1", "tt1")};
  imdb_.resolves("tt1", "tt2");

  TVOrderRepairRun r = run();
  ASSERT_FALSE(r.err) << r.err.message();
  EXPECT_EQ(counts(r.counts), "1/0/0/1");
  EXPECT_EQ(catalog_.settings[kMarker], "1");
}

TEST_F(TVOrderRepairTest, ProviderErrorKeepsTheCountsSoFarAndTheMarkerUnset) {
  // ep1 is corrected, ep2 loses its identifier, ep3 fails and ep4 is there to show that nothing
  // after the failure is asked.
  catalog_.candidates = {episode("ep1", "tt1"), episode("ep2", "tt2"), episode("ep3", "tt3"),
                         episode("ep4", "tt4")};
  catalog_.held["ep2"] = "tt2";
  imdb_.resolves("tt1", "tt11");
  imdb_.reviews("tt2", "ambiguous_episode_title");
  const base::Error cause = base::Error::New("imdb index closed");
  imdb_.answers["tt3"].err = cause;
  imdb_.resolves("tt4", "tt44");

  TVOrderRepairRun r = run();
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err.message(), "resolve TV episode ep3: imdb index closed");
  // The message gains the entity's prefix, but the cause can still be found inside the wrapped
  // error.
  EXPECT_TRUE(r.err.Is(cause));
  EXPECT_EQ(counts(r.counts), "1/1/1/2");
  EXPECT_EQ(imdb_.asked.size(), 3u);
  EXPECT_EQ(catalog_.settings[kMarker], "");
  // The two episodes already changed are still queued.
  EXPECT_EQ(catalog_.writes().back(), "enqueue ep1,ep2 force=true");
}

TEST_F(TVOrderRepairTest, CatalogueErrorsEndThePass) {
  // ep1 is corrected and loses its lock, ep2 loses its identifier.
  struct Case {
    std::string op;
    std::string counts;
    std::string lastWrite;  // "" when nothing was written
  };
  // Counts follow each completed change. When "unlock" fails, ep1's identifier is already
  // replaced, so it counts as 1/0/0/1 and is queued; when "replace" fails nothing has changed and
  // nothing is queued. When "review" fails, ep2's removal counts but its review item does not:
  // 1/1/0/2.
  const Case cases[] = {
      {"get", "0/0/0/0", ""},
      {"candidates", "0/0/0/0", ""},
      {"replace", "0/0/0/0", "replace ep1 imdb tt11 https://www.imdb.com/title/tt11/"},
      {"unlock", "1/0/0/1", "enqueue ep1 force=true"},
      {"remove", "1/0/0/1", "enqueue ep1 force=true"},
      {"review", "1/1/0/2", "enqueue ep1,ep2 force=true"},
      {"enqueue", "1/1/1/2", "enqueue ep1,ep2 force=true"},
      {"set", "1/1/1/2", kSetMarker},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.op);
    FakeCatalog catalog;
    FakeIMDb imdb;
    // The lock on ep1 is needed to reach "unlock" at all; ep2 has none, so the failing unlock can
    // only be ep1's.
    catalog.candidates = {episode("ep1", "tt1", "external_id"), episode("ep2", "tt2")};
    catalog.held["ep2"] = "tt2";
    imdb.resolves("tt1", "tt11");
    imdb.reviews("tt2", "episode_number_title_conflict");
    const base::Error cause = base::Error::New("disk I/O error");
    catalog.fail[c.op] = cause;

    TVOrderRepairRun r = repairTVEpisodeIMDbOrdering(bg(), catalog, &imdb);
    EXPECT_EQ(r.err, cause);
    EXPECT_EQ(counts(r.counts), c.counts);
    EXPECT_EQ(catalog.settings[kMarker], "");
    const auto writes = catalog.writes();
    // back() on an empty vector is undefined, so the rows that fail before any write compare ""
    // instead.
    EXPECT_EQ(writes.empty() ? "" : writes.back(), c.lastWrite);
  }
}

TEST_F(TVOrderRepairTest, ACanceledPassStopsBeforeTheNextEpisode) {
  catalog_.candidates = {episode("ep1", "tt1")};
  imdb_.resolves("tt1", "tt2");
  base::CancelableContext cc = base::WithCancel(bg());
  // Cancelled before the run starts, so the check ahead of the first episode has to stop it; the
  // unset marker lets a later start try again.
  cc.cancel();

  TVOrderRepairRun r = repairTVEpisodeIMDbOrdering(cc.ctx, catalog_, &imdb_);
  EXPECT_TRUE(r.err.Is(base::kErrCanceled));
  EXPECT_THAT(imdb_.asked, IsEmpty());
  EXPECT_EQ(catalog_.settings[kMarker], "");
}

TEST(ResultExternalIDTest, FirstMatchingProviderTrimmed) {
  const std::vector<core::ExternalID> ids = {
      {.provider = "tmdb", .externalId = "1"},
      {.provider = " IMDB\t", .externalId = "  tt5 "},
      {.provider = "imdb", .externalId = "tt6"},
  };
  // The second entry wins over the third because the first match counts; its blanks and tab are
  // removed on both sides of the comparison and from the value.
  EXPECT_EQ(resultExternalID(ids, "imdb"), "tt5");
  EXPECT_EQ(resultExternalID(ids, "TMDB"), "1");
  EXPECT_EQ(resultExternalID(ids, "tvdb"), "");
  EXPECT_EQ(resultExternalID({}, "imdb"), "");
}

// --- over a real catalogue ---

class StoreTVOrderRepairTest : public ::testing::Test {
 protected:
  // Builds a show, a season and an episode linked upwards, with identifiers for the show and the
  // episode. ep1 also gets a dataset enrichment and an open match review, so the cases can see
  // whether the review is cleared or replaced.
  void SetUp() override {
    auto store = graph::OpenTestStore((tmp_.path() / "library.db").string());
    ASSERT_TRUE(store) << store.error().message();
    store_ = std::move(*store);
    entity("show", "tv.show");
    entity("s1", "tv.season");
    entity("ep1", "tv.episode", R"({"title":"Pilot","season":1,"episode":1})");
    rel("s1", "show", "tv.in_show");
    rel("ep1", "s1", "tv.in_season");
    exec(
        "INSERT INTO external_ids(id,entity_id,provider,external_id) VALUES"
        "('x1','show','imdb','tt100'),('x2','ep1','imdb','tt1')");
    exec("INSERT INTO entity_enrich(entity_id,source,status) VALUES('ep1','imdbdatasets','ok')");
    exec(
        "INSERT INTO match_reviews(entity_id,reason,created_at,updated_at) "
        "VALUES('ep1','episode_number_title_conflict','2024','2024')");
  }
  void TearDown() override {
    // The store is null when SetUp failed to open it; TearDown runs even then.
    if (store_) (void)store_->Close();
  }
  // The helpers return void because ASSERT_TRUE leaves the function with a plain return. It ends
  // only the helper, so the calling code goes on after a failed statement.
  void exec(std::string_view q) {
    auto r = store_->DB().Exec(bg(), q);
    ASSERT_TRUE(r) << q << ": " << r.error().message();
  }
  // The id also serves as the canonical name, so ep1 is named "ep1" while its title "Pilot" is in
  // the attributes.
  void entity(const std::string& id, const std::string& type, const std::string& attrs = "{}") {
    auto r = store_->DB().Exec(
        bg(),
        "INSERT INTO entities(id,type,canonical_name,mode_id,attrs,created_at,updated_at) "
        "VALUES(?,?,?,'tv',?,'2024','2024')",
        {id, type, id, attrs});
    ASSERT_TRUE(r) << r.error().message();
  }
  // The row's own id is from followed by type, for example "s1tv.in_show", so an entity can have
  // only one link of each type here.
  void rel(const std::string& from, const std::string& to, const std::string& type) {
    auto r = store_->DB().Exec(bg(),
                               "INSERT INTO relationships(id,from_entity_id,to_entity_id,rel_type,"
                               "created_at) VALUES(?,?,?,?,'2024')",
                               {from + type, from, to, type});
    ASSERT_TRUE(r) << r.error().message();
  }
  // The first row of the query, its columns joined by "|".
  std::string one(std::string_view q, const base::sqlite::Args& args = {}) {
    // All rows are read but only the first is returned, so queries should select a single row.
    // "<no row>" keeps an empty result apart from a row with empty text.
    std::vector<std::string> rows;
    base::Error err = store_->DB().Query(bg(), q, args, [&](const base::sqlite::Row& row) {
      std::string line;
      for (int i = 0; i < row.ColumnCount(); ++i) line += (i ? "|" : "") + row.Text(i);
      rows.push_back(std::move(line));
      return base::Error();
    });
    EXPECT_FALSE(err) << q << ": " << err.message();
    return rows.empty() ? "<no row>" : rows.front();
  }

  // Declared before store_ and therefore destroyed after it, so the folder outlives the database
  // opened inside it.
  testing::TempDir tmp_;
  std::unique_ptr<graph::Store> store_;
  FakeIMDb imdb_;
};

TEST_F(StoreTVOrderRepairTest, CorrectsTheEpisodeOnce) {
  imdb_.resolves("tt1", "tt2");
  StoreTVOrderRepairCatalog catalog(*store_);

  TVOrderRepairRun r = repairTVEpisodeIMDbOrdering(bg(), catalog, &imdb_);
  ASSERT_FALSE(r.err) << r.err.message();
  EXPECT_EQ(counts(r.counts), "1/0/0/1");
  // One question for three entities: the show, which has an IMDb identifier too, is not taken for
  // a candidate.
  ASSERT_EQ(imdb_.asked.size(), 1u);
  // The title comes from the episode's attributes, not from its canonical name, which is "ep1".
  EXPECT_EQ(imdb_.asked[0].title, "Pilot");
  EXPECT_EQ(one("SELECT external_id, url FROM external_ids WHERE entity_id='ep1'"),
            "tt2|https://www.imdb.com/title/tt2/");
  // The match review that SetUp opened is gone, since the corrected identifier settles it.
  EXPECT_EQ(one("SELECT COUNT(*) FROM match_reviews WHERE entity_id='ep1'"), "0");
  EXPECT_EQ(one("SELECT force, status FROM enrich_queue WHERE entity_id='ep1'"), "1|pending");
  EXPECT_EQ(one("SELECT value FROM settings WHERE key=?", {kMarker}), "1");

  r = repairTVEpisodeIMDbOrdering(bg(), catalog, &imdb_);
  ASSERT_FALSE(r.err) << r.err.message();
  EXPECT_EQ(imdb_.asked.size(), 1u);  // the marker ends the second run
}

TEST_F(StoreTVOrderRepairTest, RemovesAnAmbiguousIdentifierWithItsLock) {
  // The lock's source is "external_id"; with any other source the episode would be skipped and
  // keep its identifier.
  exec(
      "INSERT INTO identity_locks(entity_id,source,locked_at) "
      "VALUES('ep1','external_id','2024')");
  imdb_.reviews("tt1", "ambiguous_episode_title");
  StoreTVOrderRepairCatalog catalog(*store_);

  TVOrderRepairRun r = repairTVEpisodeIMDbOrdering(bg(), catalog, &imdb_);
  ASSERT_FALSE(r.err) << r.err.message();
  EXPECT_EQ(counts(r.counts), "0/1/1/1");
  EXPECT_EQ(one("SELECT COUNT(*) FROM external_ids WHERE entity_id='ep1'"), "0");
  EXPECT_EQ(one("SELECT COUNT(*) FROM identity_locks WHERE entity_id='ep1'"), "0");
  // SetUp left a match review with another reason, so this shows that the new reason replaces the
  // old one.
  EXPECT_EQ(one("SELECT reason FROM match_reviews WHERE entity_id='ep1'"),
            "ambiguous_episode_title");
  EXPECT_EQ(one("SELECT force, status FROM enrich_queue WHERE entity_id='ep1'"), "1|pending");
  // Removing an identifier is a normal outcome, not an error, so the pass still counts as
  // finished.
  EXPECT_EQ(one("SELECT value FROM settings WHERE key=?", {kMarker}), "1");
}

}  // namespace tv_order_repair
}  // namespace
}  // namespace orvane::server
