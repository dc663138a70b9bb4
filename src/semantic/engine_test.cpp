/*
 * Runs whole searches against a real store in a temporary directory and checks the order, basis,
 * component values and errors that come out. The fixture's helpers write rows straight into the
 * tables, then search builds a new engine with default options for each query, and ok does the
 * same for queries that must succeed. All helpers go through the fixture's context, which some
 * tests replace to count statements or to make chosen ones fail. Rows therefore have to be written
 * before such a context is put in place, or the writes are counted or hit by the fault too.
 */
#include "semantic/engine.h"

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/crypto.h"
#include "base/float32_blob.h"
#include "base/sqlite/sqlite.h"
#include "graph/query_counter.h"
#include "graph/store.h"
#include "graph/testing/test_store.h"

namespace orvane::semantic {
namespace {

namespace sql = base::sqlite;

// An embedder that answers one vector, or fails.
class StubEmbedder : public Embedder {
 public:
  base::Result<Embedding> EmbedText(const base::Context&, std::string_view text,
                                    std::string_view space) override {
    // Recorded before the failure below, so failed calls show up as well. The form is text|space.
    asked.emplace_back(std::string(text) + "|" + std::string(space));
    if (fail) return base::Error::New("embedding http status 503 from embed.example");
    return Embedding{.vector = vector, .model = model};
  }
  // Empty until a test fills it, and the engine treats an empty embedding as no vector.
  std::vector<float> vector;
  std::string model = "text-embed";
  bool fail = false;
  std::vector<std::string> asked;
};

// A real catalogue on a temporary file, with helpers that write its rows.
class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A new id in the name gives each test a directory of its own, so no rows leak from one test
    // to another.
    dir_ = std::filesystem::temp_directory_path() / ("orvane-semantic-" + base::NewID());
    std::filesystem::create_directories(dir_);
    auto s = graph::OpenTestStore((dir_ / "library.db").string());
    ASSERT_TRUE(s) << s.error().message();
    store_ = std::move(*s);
  }
  void TearDown() override {
    // The store may be null here if SetUp failed. It is closed and released before its files are
    // deleted.
    if (store_) (void)store_->Close();
    store_.reset();
    std::filesystem::remove_all(dir_);
  }

  // A failed assertion in here marks the test as failed but returns from this helper alone; the
  // calling test runs on.
  void exec(std::string_view q, const sql::Args& args = {}) {
    auto r = store_->DB().Exec(ctx(), q, args);
    ASSERT_TRUE(r) << r.error().message() << " in " << q;
  }
  const base::Context& ctx() const { return ctx_; }

  void entity(const std::string& id, const std::string& attrs = "{}",
              const std::string& type = "music.track") {
    exec(
        "INSERT INTO entities(id,type,canonical_name,sort_name,mode_id,attrs,created_at,"
        "updated_at) VALUES(?,?,?,?,'music',?,'2026-01-01T00:00:00Z','2026-01-01T00:00:00Z')",
        {id, type, "Name " + id, id, attrs});
  }
  // The defaults are the space and model that a near_id probe without names falls back to. The row
  // id is made of the entity, the model and the time, so two spaces of one entity and model need
  // different times.
  void vec(const std::string& id, const std::vector<float>& v,
           const std::string& model = "local-audio-dsp", const std::string& space = "audio",
           const std::string& at = "2026-01-01T00:00:00.000000000Z") {
    exec(
        "INSERT INTO feature_vectors(id,subject_type,subject_id,space,model,model_version,dim,"
        "vector_blob,created_at) VALUES(?,'entity',?,?,?,'v1',?,?,?)",
        {"fv-" + id + "-" + model + "-" + at, id, space, model, static_cast<int64_t>(v.size()),
         sql::Blob{base::EncodeFloat32Vector(v)}, at});
  }
  // The number decides the value type: with nullopt the row is of type text and its number is
  // null.
  void feature(const std::string& id, const std::string& key, std::optional<double> num,
               const std::string& text = "") {
    exec(
        "INSERT INTO observations(id,subject_type,subject_id,namespace,key,value_type,num_value,"
        "text_value,source,created_at) VALUES(?,'entity',?,'local.audio',?,?,?,?,'local.audio',"
        "'2026-01-01T00:00:00Z')",
        {"obs-" + id + "-" + key, id, key, num ? "number" : "text", num,
         text.empty() ? sql::Arg() : sql::Arg(text)});
  }
  // The profile goes into the source column with a "profile:" prefix, and the one time fills both
  // the version and the creation column.
  void thumb(const std::string& id, std::optional<double> num, const std::string& text,
             const std::string& profile = "default",
             const std::string& at = "2026-02-01T00:00:00.000000000Z") {
    exec(
        "INSERT INTO observations(id,subject_type,subject_id,namespace,key,num_value,text_value,"
        "source,analyzer_version,created_at) VALUES(?,'entity',?,'agent.feedback','thumb',?,?,?,"
        "?,?)",
        {"th-" + id + "-" + at, id, num, text, "profile:" + profile, at, at});
  }
  // Takes the blob and the dimension apart, so that a test can store a vector that contradicts its
  // own record. The profile row is written first and left alone when it already exists.
  void taste(const std::string& profile, const std::string& blob, int64_t dim,
             const std::string& space = "audio", const std::string& model = "local-audio-dsp") {
    exec(
        "INSERT INTO profiles(id,user_id,name,created_at) VALUES(?,'owner',?,"
        "'2026-01-01T00:00:00Z') ON CONFLICT(id) DO NOTHING",
        {profile, profile});
    exec(
        "INSERT INTO taste_vectors(profile_id,space,model,model_version,dim,vector_blob,"
        "signal_count,total_weight,updated_at) VALUES(?,?,?,'v1',?,?,1,1,"
        "'2026-01-01T00:00:00Z')",
        {profile, space, model, dim, sql::Blob{blob}});
  }

  base::Result<Response> search(const Query& q, Embedder* embedder = nullptr) {
    Engine engine(store_.get(), embedder);
    return engine.Search(ctx(), q);
  }
  // For queries that must succeed. On an error the test is marked as failed and goes on with an
  // empty response, so a result looked up afterwards may be null.
  Response ok(const Query& q, Embedder* embedder = nullptr) {
    auto r = search(q, embedder);
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : Response{};
  }

  static std::vector<std::string> ids(const Response& r) {
    std::vector<std::string> out;
    for (const Result& x : r.results) out.push_back(x.id);
    return out;
  }
  // Points into the given response, which must outlive the pointer; null when the id is not among
  // the results.
  static const Result* find(const Response& r, std::string_view id) {
    for (const Result& x : r.results) {
      if (x.id == id) return &x;
    }
    return nullptr;
  }

  // Used by the helpers and by every search through the fixture. A test that replaces it changes
  // all the calls that follow.
  base::Context ctx_ = base::Context::Background();
  std::filesystem::path dir_;
  std::unique_ptr<graph::Store> store_;
};

// Fills the query's single probe and not its list, so the seed can also serve as the continuity
// reference.
Query nearQuery(std::string seed) {
  Query q;
  q.probe = Probe{.kind = "near_id", .seedId = std::move(seed)};
  return q;
}

TEST_F(EngineTest, NoStoreIsUnavailable) {
  Engine engine(nullptr, nullptr);
  auto r = engine.Search(ctx(), nearQuery("x"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->basis, "unavailable");
  EXPECT_TRUE(r->results.empty());
  EXPECT_EQ(engine.options().DefaultModel, "local-audio-dsp");
  EXPECT_EQ(engine.options().DefaultSpace, "semantic");
  EXPECT_EQ(engine.options().DefaultLimit, 25);
}

TEST_F(EngineTest, NearIDRanksNeighboursWithoutTheSeed) {
  entity("seed");
  entity("close");
  entity("far");
  vec("seed", {1, 0});
  vec("close", {0.9f, 0.1f});
  vec("far", {0, 1});
  // No space and no model: the default space finds nothing, so the seed's
  // audio vector of the default model is read, and its space named from
  // the model.
  Response r = ok(nearQuery(" seed "));
  EXPECT_EQ(r.basis, "vector");
  EXPECT_EQ(ids(r), (std::vector<std::string>{"close", "far"}));
  const Result* close = find(r, "close");
  ASSERT_NE(close, nullptr);
  EXPECT_EQ(close->basis, "vector");
  ASSERT_EQ(close->evidence.size(), 1u);
  EXPECT_EQ(close->evidence[0].space, "audio");
  EXPECT_EQ(close->evidence[0].model, "local-audio-dsp");
  // One probe of weight 1 found it, so the coverage is 1 / 1.
  EXPECT_DOUBLE_EQ(close->vectorCoverage, 1);
  EXPECT_GT(close->similarity, find(r, "far")->similarity);
  EXPECT_NEAR(find(r, "far")->similarity, 0.5, 1e-6);  // cosine 0

  // A seed without a vector falls back to the metadata ranking, which
  // leaves the seed out of its pool as well.
  entity("lonely");
  Response meta = ok(nearQuery("lonely"));
  EXPECT_EQ(meta.basis, "metadata");
  EXPECT_EQ(find(meta, "lonely"), nullptr);
  // The three left are seed, close and far: the earlier seed is an ordinary candidate for this
  // query.
  EXPECT_EQ(meta.results.size(), 3u);
}

TEST_F(EngineTest, TextProbesNeedAnEmbedder) {
  entity("a", R"({"genre":"jazz"})");
  entity("b", R"({"genre":"rock"})");
  // Stored under the stub's model name and the engine's default space, which is where a text probe
  // without names searches.
  vec("a", {1, 0}, "text-embed", "semantic");
  vec("b", {0, 1}, "text-embed", "semantic");
  Query q;
  q.probe = Probe{.kind = " TEXT ", .text = "jazz"};

  // Without an embedder the probe resolves to nothing, and its text is matched against the
  // attributes instead.
  Response meta = ok(q);
  EXPECT_EQ(meta.basis, "metadata");
  ASSERT_EQ(ids(meta).size(), 2u);
  EXPECT_EQ(meta.results[0].id, "a");
  EXPECT_DOUBLE_EQ(meta.results[0].similarity, 1);
  EXPECT_EQ(meta.results[0].basis, "metadata");

  StubEmbedder embedder;
  // Points at b, while the text favours a, so the first result tells which of the two rankings
  // ran.
  embedder.vector = {0, 1};
  Response vector = ok(q, &embedder);
  EXPECT_EQ(vector.basis, "vector");
  EXPECT_EQ(vector.results.front().id, "b");
  EXPECT_EQ(embedder.asked, (std::vector<std::string>{"jazz|semantic"}));

  // An embedder that names no model, for a probe that names none, resolves
  // nothing.
  embedder.model = "";
  EXPECT_EQ(ok(q, &embedder).basis, "metadata");

  embedder.fail = true;
  // A failing embedder ends the search with its own error. The metadata ranking does not step in,
  // unlike for a missing embedder.
  auto failed = search(q, &embedder);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "embedding http status 503 from embed.example");
}

TEST_F(EngineTest, TwoProbesGiveMultiVectorAndCoverage) {
  for (const char* id : {"s1", "s2", "both", "one"}) entity(id);
  vec("s1", {1, 0}, "m-one", "semantic");
  vec("s2", {1, 0}, "m-two", "semantic");
  vec("both", {1, 0}, "m-one", "semantic");
  vec("both", {1, 0}, "m-two", "semantic");
  vec("one", {1, 0}, "m-one", "semantic");
  Query q;
  // Each probe names a model, so the fallback to the default audio vector is out, and each
  // searches only the vectors of its own model.
  q.probes = {Probe{.kind = "near_id", .seedId = "s1", .model = "m-one"},
              Probe{.kind = "near_id", .seedId = "s2", .model = "m-two"}};
  Response r = ok(q);
  EXPECT_EQ(r.basis, "multi_vector");
  ASSERT_NE(find(r, "both"), nullptr);
  ASSERT_NE(find(r, "one"), nullptr);
  EXPECT_EQ(find(r, "s1"), nullptr);
  EXPECT_EQ(find(r, "s2"), nullptr);
  EXPECT_DOUBLE_EQ(find(r, "both")->vectorCoverage, 1);
  EXPECT_EQ(find(r, "both")->evidence.size(), 2u);
  // Found by one of two probes that both weigh 1: 1 / 2.
  EXPECT_DOUBLE_EQ(find(r, "one")->vectorCoverage, 0.5);
  EXPECT_EQ(find(r, "one")->basis, "vector");
  // Found by one probe of two: its cosine 1 counts half, (0.5 + 1) / 2.
  EXPECT_DOUBLE_EQ(find(r, "one")->similarity, 0.75);
}

TEST_F(EngineTest, TasteProbesAndTheirBrokenVectors) {
  entity("a");
  entity("b");
  vec("a", {1, 0});
  vec("b", {0, 1});
  // The taste points along b's vector, so b has cosine 1 and a has cosine 0.
  taste("p1", base::EncodeFloat32Vector(std::vector<float>{0, 1}), 2);
  Query q;
  q.profileId = "p1";
  q.probe = Probe{.kind = "taste"};
  Response r = ok(q);
  EXPECT_EQ(r.basis, "vector");
  EXPECT_EQ(r.results.front().id, "b");

  // A blob of other than whole floats ends the search; one of another
  // length than its dimension is dropped.
  taste("p2", std::string(6, '\0'), 2);
  q.profileId = "p2";
  auto broken = search(q);
  ASSERT_FALSE(broken);
  EXPECT_TRUE(base::Is(broken.error(), base::kErrFloat32Misaligned));
  EXPECT_EQ(broken.error().message(), "vector blob length is not float32-aligned");
  // Two whole floats recorded with dimension 3: the blob decodes, but the sizes differ, so the
  // probe is dropped and no error is raised.
  taste("p3", base::EncodeFloat32Vector(std::vector<float>{0, 1}), 3);
  q.profileId = "p3";
  EXPECT_EQ(ok(q).basis, "metadata");

  // As the preference addition, a broken taste vector is left out.
  entity("seed");
  vec("seed", {1, 0});
  Query pref = nearQuery("seed");
  pref.profileId = "p2";
  pref.rank.preference = 0.5;
  Response withBroken = ok(pref);
  // Still vector and not multi_vector, which shows that the preference added no second probe.
  EXPECT_EQ(withBroken.basis, "vector");
  pref.profileId = "p1";
  Response withTaste = ok(pref);
  EXPECT_EQ(withTaste.basis, "multi_vector");
  ASSERT_NE(find(withTaste, "a"), nullptr);
  // The seed's probe weighs 1 and the preference 0.5. Both find a, so its coverage is 1.5 / 1.5.
  EXPECT_DOUBLE_EQ(find(withTaste, "a")->vectorCoverage, 1);
}

TEST_F(EngineTest, FeedbackLiftsAndLowers) {
  // None of these has a vector, so nothing spreads between neighbours and each feedback value is
  // the entity's own.
  for (const char* id : {"liked", "disliked", "both", "neutral", "thumbed"}) entity(id);
  // With no number the text decides, and it is recognised despite its spaces and capitals.
  thumb("thumbed", std::nullopt, " Thumbs_Down ");
  thumb("neutral", 0, "up");  // a 0 number wins over the text and counts as none
  Query q;
  q.boostIds = {"liked", "both"};
  q.avoidIds = {" both"};  // the avoid list wins, and avoided ids are never candidates
  q.candidateIds = {"liked", "both", "neutral", "thumbed"};
  Response r = ok(q);
  EXPECT_EQ(r.basis, "metadata");
  EXPECT_EQ(find(r, "both"), nullptr);
  const Result* liked = find(r, "liked");
  const Result* neutral = find(r, "neutral");
  const Result* thumbed = find(r, "thumbed");
  ASSERT_TRUE(liked && neutral && thumbed);
  EXPECT_DOUBLE_EQ(liked->feedback, 1);
  EXPECT_DOUBLE_EQ(neutral->feedback, 0);
  EXPECT_DOUBLE_EQ(thumbed->feedback, -1);
  // The two entities differ in feedback alone, so the gap between their scores is what a feedback
  // of 1 adds to the blend.
  EXPECT_NEAR(liked->score - neutral->score, 0.22, 1e-9);
  // A full dislike takes 0.65 off, and the score stops at 0.
  EXPECT_NEAR(thumbed->score, std::max(0.0, neutral->score - 0.65), 1e-9);
  EXPECT_EQ(r.results.front().id, "liked");
}

TEST_F(EngineTest, FeedbackSpreadsToVectorNeighbours) {
  for (const char* id : {"seed", "fan", "near-fan", "near-hated", "hated", "plain"}) entity(id);
  // The seed stands at a right angle to fan, hated and their neighbours, so it brings them no
  // feedback of its own. The pairs near-fan with hated and near-hated with fan have a cosine of
  // about 0.51, below the floor of 0.72, so each neighbour feels one rating.
  vec("seed", {0, 0, 1});
  vec("fan", {1, 0, 0});
  vec("near-fan", {0.86f, 0.5103f, 0});  // cosine with fan 0.86
  vec("hated", {0, 1, 0});
  vec("near-hated", {0.5103f, 0.86f, 0});  // cosine with hated 0.86
  vec("plain", {0, 0, 1});
  thumb("fan", 1, "");
  // Named by both lists, it counts as disliked (and is no candidate).
  Query q = nearQuery("seed");
  q.boostIds = {"hated"};
  q.avoidIds = {"hated"};
  Response r = ok(q);
  EXPECT_EQ(find(r, "hated"), nullptr);
  ASSERT_TRUE(find(r, "near-fan") && find(r, "near-hated") && find(r, "plain"));
  // m = (0.86 - 0.72) / 0.28 = 0.5.
  EXPECT_NEAR(find(r, "near-fan")->feedback, 0.35 * 0.5, 1e-3);
  // The same closeness of 0.5 costs more on the disliked side: -0.375 against the 0.175 gained
  // beside fan.
  EXPECT_NEAR(find(r, "near-hated")->feedback, -0.75 * 0.5, 1e-3);
  // At a right angle to both rated entities, it has cosine 0 to each and takes nothing from them.
  EXPECT_DOUBLE_EQ(find(r, "plain")->feedback, 0);
  EXPECT_DOUBLE_EQ(find(r, "fan")->feedback, 1);
}

TEST_F(EngineTest, LimitsAndExplicitCandidates) {
  // Together with the album this makes 31 entities, more than the default limit, so the limit is
  // what cuts the list.
  for (int i = 0; i < 30; ++i) entity("t" + std::to_string(100 + i));
  entity("album", "{}", "music.album");
  // Neither 0 nor 300 is taken as given; both end at the default of 25.
  for (int64_t limit : {0, 300}) {
    SCOPED_TRACE(limit);
    Query q;
    q.limit = limit;
    EXPECT_EQ(ok(q).results.size(), 25u);
  }
  Query three;
  three.limit = 3;
  EXPECT_EQ(ok(three).results.size(), 3u);

  // Explicit candidates are the whole pool, filtered by type; unknown ids
  // are skipped.
  Query q;
  q.entityType = "music.track";
  q.candidateIds = {"t100", "album", "missing", "t101", "t100"};
  Response r = ok(q);
  std::vector<std::string> got = ids(r);
  // All scores are equal here, and the order among them is not what is tested.
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"t100", "t101"}));
}

TEST_F(EngineTest, AvoidedIDsAndDiversify) {
  // Three of one artist first by popularity, then others.
  entity("a1", R"({"artist":"A","popularity":1})");
  // The artist is spelled in three ways, "A", "a" and "A ", which the spreading must treat as one.
  entity("a2", R"({"artist":"a","popularity":0.9})");
  entity("a3", R"({"artist":"A ","popularity":0.8})");
  entity("b", R"({"artist":"B","popularity":0.5})");
  entity("c", R"({"artist":"C","popularity":0.4})");
  entity("gone", R"({"artist":"D","popularity":1})");
  Query q;
  // With popularity 1 it would compete for the first place if it stayed in the pool.
  q.avoidIds = {"gone"};
  q.rank.popularity = 1;
  q.limit = 4;
  Response plain = ok(q);
  EXPECT_EQ(plain.basis, "metadata");
  EXPECT_EQ(ids(plain), (std::vector<std::string>{"a1", "a2", "a3", "b"}));
  q.rank.diversify = true;
  // The third entity of the same artist gives way, which lets c in although its popularity is half
  // that of a3.
  EXPECT_EQ(ids(ok(q)), (std::vector<std::string>{"a1", "a2", "b", "c"}));
}

// Side data is read once for all ranked entities: a search of many results
// runs as many statements as one of few.
TEST_F(EngineTest, StatementsDoNotGrowWithTheResults) {
  entity("seed");
  vec("seed", {1, 0});
  feature("seed", "camelot", std::nullopt, "8A");
  // Without a rating feedbackScores returns early, and its read of the vectors would be missing
  // from the count.
  thumb("seed", 1, "");
  auto query = [&](int n) {
    Query q = nearQuery("seed");
    // The seed is listed as a candidate but excluded as the probe's seed, so n further ids give
    // exactly n results.
    q.candidateIds = {"seed"};
    for (int i = 0; i < n; ++i) q.candidateIds.push_back("n" + std::to_string(i));
    // Continuity makes the engine read the features of all ranked ids and not just of the kept
    // ones, which is the larger of the two reads.
    q.rank.continuityWeight = 1;
    q.rank.diversify = true;
    // Above the 60 results of the larger query, so nothing is cut and the two runs really differ
    // in size.
    q.limit = 100;
    return q;
  };
  for (int i = 0; i < 60; ++i) {
    const std::string id = "n" + std::to_string(i);
    entity(id, R"({"artist":"X"})");
    vec(id, {1, static_cast<float>(i)});
    feature(id, "bpm", 100 + i);
  }
  // Builds the neighbour index and its change table, then finds both ready.
  (void)ok(query(60));
  (void)ok(query(60));
  // Counts the statements of one search by giving the fixture a counting context for its duration.
  // The plain context is put back at once, so later calls are not counted.
  auto statements = [&](int n) {
    graph::CountedContext counted = graph::WithQueryCounter(base::Context::Background());
    ctx_ = counted.ctx;
    Response r = ok(query(n));
    ctx_ = base::Context::Background();
    EXPECT_EQ(r.results.size(), static_cast<size_t>(n));
    return graph::Count(counted.counter);
  };
  const int64_t few = statements(3);
  const int64_t many = statements(60);
  // One more at most: a write of the store's own background work between
  // the two makes the next neighbour search look at its change table again.
  EXPECT_LE(many, few + 1);
  // Holds the total down as well: two equally high counts would pass the comparison above.
  EXPECT_LE(many, 10);
}

TEST_F(EngineTest, ContinuityWithTheSeedsFeatures) {
  for (const char* id : {"seed", "match", "clash"}) entity(id);
  vec("seed", {1, 0});
  vec("match", {1, 0.2f});
  // The same vector as match, so continuity alone puts the two in order.
  vec("clash", {1, 0.2f});
  feature("seed", "camelot", std::nullopt, "8A");
  feature("seed", "bpm", 120);
  feature("match", "camelot", std::nullopt, "9A");
  feature("match", "bpm", 60);
  feature("clash", "camelot", std::nullopt, "3B");
  feature("clash", "bpm", 90);
  Query q = nearQuery("seed");
  q.rank.continuityWeight = 1;
  Response r = ok(q);
  ASSERT_EQ(ids(r), (std::vector<std::string>{"match", "clash"}));
  // The key counts 0.6 and the tempo 0.4. 8A to 9A scores 0.92, and 60 against 120, half the
  // tempo, scores in full: 0.552 + 0.4 = 0.952.
  EXPECT_NEAR(find(r, "match")->continuity, (0.6 * 0.92 + 0.4) / 1.0, 1e-9);
  // 90 against 120 earns nothing for the tempo, which leaves the key's part: 0.6 x 0.15 = 0.09.
  EXPECT_NEAR(find(r, "clash")->continuity, 0.6 * 0.15, 1e-9);
  EXPECT_EQ(base::SerializeJson(find(r, "match")->features), R"({"bpm":6E1,"camelot":"9A"})")
      << "features carried as read";

  // Listed probes never supply the reference.
  Query listed;
  listed.probes = {q.probe};
  listed.rank.continuityWeight = 1;
  Response r2 = ok(listed);
  // The features are there, but the query's single probe is empty and names no seed to compare
  // with.
  EXPECT_DOUBLE_EQ(find(r2, "match")->continuity, 0);
}

TEST_F(EngineTest, StoreErrorsEndTheSearchSideDataFailuresDoNot) {
  entity("seed");
  entity("a");
  vec("seed", {1, 0});
  vec("a", {1, 0});
  feature("a", "bpm", 100);
  const base::Error boom = base::Error::New("disk on fire");
  // Makes a context in which a statement containing the needle fails with boom, while the others
  // run as usual. The inner function captures by value, because the context keeps it after this
  // call has returned.
  auto failing = [&](std::string needle) {
    return sql::WithStatementFault(base::Context::Background(), [=](std::string_view q) {
      return q.find(needle) != std::string_view::npos ? boom : base::Error();
    });
  };
  // The collection query of the pool.
  ctx_ = failing("ORDER BY (COALESCE(");
  // Without a pool there is nothing to rank, so the store's own error comes back unchanged.
  auto r = search(nearQuery("seed"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), boom));
  // The features' read: the ranking stands without them.
  ctx_ = failing("namespace='local.audio'");
  Response without = ok(nearQuery("seed"));
  // The neighbour search is untouched by this fault, and the seed stays out as usual.
  ASSERT_EQ(ids(without), (std::vector<std::string>{"a"}));
  EXPECT_TRUE(without.results[0].features.empty());
}

// Features come with the kept results whether or not the scores read them
// (an intimate intent reads them for every ranked id; others only after
// the cut).
TEST_F(EngineTest, ResultsCarryTheirFeatures) {
  entity("seed");
  entity("a");
  vec("seed", {1, 0});
  vec("a", {1, 0});
  feature("a", "bpm", 100);
  // The empty intent takes the read after the cut, the romantic one the read before scoring. Both
  // must leave the same features on the result.
  for (const char* intent : {"", "romantic_evening"}) {
    SCOPED_TRACE(intent);
    Query q = nearQuery("seed");
    q.rank.intent = intent;
    Response r = ok(q);
    ASSERT_EQ(ids(r), (std::vector<std::string>{"a"}));
    ASSERT_TRUE(r.results[0].features.contains("bpm"));
    EXPECT_DOUBLE_EQ(r.results[0].features.at("bpm").to_number<double>(), 100);
  }
}

}  // namespace
}  // namespace orvane::semantic
