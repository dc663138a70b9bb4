/*
 * Runs the taste vectors against a store from the play-state fixture, with signals and vectors
 * inserted straight into the tables and a clock the tests move by hand. The helpers write
 * profiles, vectors, thumbs and play events under explicit times, then read back the resulting
 * taste row and the meta markers. The tests cover the weight of each signal, the sums per space
 * and model, the rebuild interval, the rollback of a failed rebuild and the query plan of the
 * currency check. Signal times and clock times are set independently, so a test can tell which of
 * them ended up in which marker.
 */
#include "graph/playstate/taste_vectors.h"

#include <chrono>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/float32_blob.h"
#include "graph/playstate/playstate_test_fixture.h"

namespace orvane::graph {
namespace {

using std::chrono::minutes;

// Later than the signal times used below, so a marker taken from the clock could not pass for one
// taken from a signal.
const base::Time kStart = base::Time::FromCivil({2026, 6, 15, 12, 0, 0});

class TasteVectorsTest : public PlayStateFixture {
 protected:
  // The fixture is set up first because tv() goes through its store. The lambda reads the member
  // at each call, so assigning clock_ in a test moves the time at once.
  void SetUp() override {
    PlayStateFixture::SetUp();
    clock_ = kStart;
    tv().SetClock([this] { return clock_; });
  }

  TasteVectors& tv() { return store().tasteVectors(); }

  void profile(const std::string& id) {
    exec("INSERT INTO profiles(id,user_id,name,created_at) VALUES(?,'owner',?,?)",
         {id, id, base::FormatNineTime(kStart)});
  }
  // A stored vector of an entity (audio space, local model, v1 unless told).
  void vec(const std::string& entity, const std::vector<float>& values,
           const std::string& space = "audio", const std::string& model = "local-audio-dsp",
           const std::string& at = "2026-01-01T00:00:00.000000000Z", int64_t dim = -1,
           std::string blob = "") {
    // An empty blob stands for "encode the values" and a negative dim for "their count"; passing
    // either explicitly makes a row whose blob and dimension disagree. The row id holds entity,
    // space and model but not the time, so two calls with the same three would share an id.
    if (blob.empty()) blob = base::EncodeFloat32Vector(values);
    exec(
        "INSERT INTO feature_vectors(id,subject_type,subject_id,space,model,model_version,dim,"
        "vector_blob,created_at) VALUES(?,'entity',?,?,?,'v1',?,?,?)",
        {"fv-" + entity + "-" + space + "-" + model, entity, space, model,
         dim < 0 ? static_cast<int64_t>(values.size()) : dim, base::sqlite::Blob{blob}, at});
  }
  // Shared by thumbs and play events, so ids stay distinct however a test mixes the two.
  int n_ = 0;
  // With num unset the value has to come from the text; with num set the text should not matter.
  void thumb(const std::string& entity, const std::string& profileId, std::optional<double> num,
             const std::string& text, const std::string& at, const std::string& version = "") {
    exec(
        "INSERT INTO observations(id,subject_type,subject_id,namespace,key,num_value,text_value,"
        "source,analyzer_version,created_at) VALUES(?,'entity',?,'agent.feedback','thumb',?,?,?,?,?)",
        {"th" + std::to_string(n_++), entity, num, text, "profile:" + profileId, version, at});
  }
  void play(const std::string& entity, const std::string& kind, const std::string& at,
            const std::string& profileId = "default") {
    event("pe" + std::to_string(n_++), entity, kind, 0, 0, at, profileId);
  }

  // A failed read is reported here and then looks like "no vector", so a test that expects none
  // still fails on an error.
  std::optional<core::TasteVector> taste(const std::string& profileId, const std::string& space = "",
                                         const std::string& model = "") {
    auto r = tv().TasteVector(ctx(), profileId, space, model);
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : std::nullopt;
  }
  std::vector<float> values(const core::TasteVector& v) {
    auto d = base::DecodeFloat32Vector(v.vectorBlob);
    EXPECT_TRUE(d) << d.error().message();
    return d ? *d : std::vector<float>{};
  }
  std::string meta(const std::string& key) {
    return one("SELECT value FROM meta WHERE key=?", {key});
  }

  base::Time clock_;
};

// The signal weight of one entity, seen through the taste vector of its
// one unit vector: the total weight is its size, the sign of the vector's
// only element its sign.
TEST_F(TasteVectorsTest, SignalWeightsOfPlaysAndThumbs) {
  const double ln2 = std::log(2.0);
  struct Case {
    std::string name;
    std::vector<std::string> kinds;  // play events, oldest first
    std::vector<std::pair<std::optional<double>, std::string>> thumbs;  // oldest first
    double want;  // 0: no taste vector
  };
  // The mixed case works out as 0.03 * ln 2 + 0.12 * ln 3 + ln 2 = 0.021 + 0.132 + 0.693 = 0.846.
  // Counting the four events together would give another number.
  const std::vector<Case> cases = {
      {"one complete adds 0.6 ln 2", {"complete"}, {}, 0.6 * ln2},
      {"three skips add -0.5 ln 4", {"skip", "skip", "skip"}, {}, -0.5 * std::log(4.0)},
      {"kinds add up, each by its own count",
       {"start", "play", "play", "repeat"},
       {},
       0.03 * ln2 + 0.12 * std::log(3.0) + 1 * ln2},
      {"a progress or pause weighs nothing", {"progress", "pause"}, {}, 0},
      {"thumbs_down in mixed case and spaces adds -3", {}, {{std::nullopt, "  Thumbs_Down "}}, -3},
      {"liked adds 3", {}, {{std::nullopt, "liked"}}, 3},
      {"a text outside the table adds 0", {}, {{std::nullopt, "meh"}}, 0},
      {"a number 2 adds 6 whatever the text", {}, {{2.0, "down"}}, 6},
      {"only the latest thumb counts", {}, {{1.0, "up"}, {-1.0, "down"}}, -3},
      {"a complete and a thumb down", {"complete"}, {{std::nullopt, "-1"}}, 0.6 * ln2 - 3},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case has its own profile and entity, so signals of one case cannot reach the sums of
    // the next.
    const std::string p = "p" + std::to_string(n), e = "e" + std::to_string(n);
    ++n;
    profile(p);
    entity(e, "music.track", "Track " + e);
    // Not of unit length on purpose: the total weight must come from the signals and not from the
    // 0.5.
    vec(e, {0.5f, 0});
    // Runs on from the events into the thumbs, so the times rise in the order listed and the last
    // thumb is the newest. The day is a single digit after "0", which holds for up to nine signals
    // in a case.
    int t = 0;
    for (const auto& k : c.kinds) {
      play(e, k, "2026-06-0" + std::to_string(1 + t++) + "T00:00:00.000000000Z", p);
    }
    int v = 0;
    for (const auto& [num, text] : c.thumbs) {
      // Two thumbs of one profile on one entity differ in their analyser version.
      thumb(e, p, num, text, "2026-06-0" + std::to_string(1 + t++) + "T00:00:00.000000000Z",
            std::to_string(v++));
    }
    // The blanks around the id check the trimming: the signals are stored under the bare id and
    // would not be found otherwise.
    ASSERT_FALSE(tv().RefreshTasteVectors(ctx(), "  " + p + " "));
    auto got = taste(p);
    // A weight of 0 drops the entity before the sum, so there is no row at all, not a row of
    // zeros.
    if (c.want == 0) {
      EXPECT_FALSE(got.has_value());
      continue;
    }
    ASSERT_TRUE(got.has_value());
    EXPECT_NEAR(got->totalWeight, std::fabs(c.want), 1e-9);
    EXPECT_EQ(got->signalCount, 1);
    // With one entity the size of the weight vanishes in the normalisation and its sign remains:
    // -3 gives {-1, 0}, just as -0.5 ln 4 does.
    EXPECT_EQ(values(*got), (std::vector<float>{c.want > 0 ? 1.0f : -1.0f, 0}));
  }
}

// One rebuild over several spaces, with vectors that must be left out mixed among those that
// count.
TEST_F(TasteVectorsTest, SumsUnitVectorsPerSpaceModelAndVersion) {
  for (const std::string e : {"a", "b", "c", "d", "x", "y"}) entity(e, "music.track", "T " + e);
  // a: two repeats (ln 3); b: one repeat (ln 2); c..y one repeat each.
  play("a", "repeat", "2026-06-01T00:00:00.000000000Z");
  play("a", "repeat", "2026-06-02T00:00:00.000000000Z");
  for (const std::string e : {"b", "c", "d", "x", "y"}) {
    play(e, "repeat", "2026-06-03T00:00:00.000000000Z");
  }
  vec("a", {3, 4});   // unit 0.6, 0.8
  vec("b", {0, -2});  // unit 0, -1
  vec("c", {1, 1, 1});  // another dimension than a's, met first: skipped
  vec("d", {1, 0}, "audio", "local-audio-dsp", "2026-01-01T00:00:00.000000000Z", 2,
      std::string(6, '\1'));  // six bytes: not whole floats, skipped
  // The same entity counts with its full weight in each space it has a vector in, here ln 3 once
  // more.
  vec("a", {1, 0, 0}, "semantic", "text-embed");
  // x and y cancel exactly: no row of their space.
  vec("x", {1, 0}, "zero", "m");
  vec("y", {-1, 0}, "zero", "m");
  ASSERT_FALSE(tv().RefreshTasteVectors(ctx(), ""));

  // The audio count is 2, for a and b: the skipped vectors of c and d must not be counted as
  // signals. The space of x and y is missing although both have a weight.
  EXPECT_EQ(rows("SELECT space, model, model_version, dim, signal_count FROM taste_vectors "
                 "WHERE profile_id='default' ORDER BY space"),
            (std::vector<std::string>{"audio|local-audio-dsp|v1|2|2", "semantic|text-embed|v1|3|1"}));
  auto audio = taste("", "audio", "local-audio-dsp");
  ASSERT_TRUE(audio.has_value());
  const double wa = std::log(3.0), wb = std::log(2.0);
  // The sum is (0.659, 0.186) with length 0.685, so the stored direction is about (0.963, 0.271).
  const double sx = wa * 0.6, sy = wa * 0.8 - wb;
  const double len = std::sqrt(sx * sx + sy * sy);
  const std::vector<float> got = values(*audio);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_NEAR(got[0], sx / len, 1e-6);
  EXPECT_NEAR(got[1], sy / len, 1e-6);
  // The weights of c and d, ln 2 each, would show up here if a skipped vector still added its
  // weight.
  EXPECT_NEAR(audio->totalWeight, wa + wb, 1e-9);
  EXPECT_EQ(audio->dim, 2);
  EXPECT_EQ(audio->modelVersion, "v1");
  EXPECT_EQ(audio->updatedAt, kStart);
  // The blob is the 32-bit little-endian floats of the stored row.
  EXPECT_EQ(audio->vectorBlob, base::EncodeFloat32Vector(got));
  // Two floats of four bytes each.
  EXPECT_EQ(one("SELECT length(vector_blob) FROM taste_vectors WHERE space='audio'"), "8");

  // Blank space and model: the greatest total weight (audio's ln 6 over ln 3).
  auto best = taste(" ", "");
  ASSERT_TRUE(best.has_value());
  EXPECT_EQ(best->space, "audio");
  auto semantic = taste("default", "semantic");
  ASSERT_TRUE(semantic.has_value());
  EXPECT_EQ(values(*semantic), (std::vector<float>{1, 0, 0}));
  // This space and this model both exist, but in different rows; the two filters must hold for the
  // same row.
  EXPECT_FALSE(taste("default", "audio", "text-embed").has_value());
  EXPECT_FALSE(taste("nobody").has_value());
}

// The currency check: nothing without signals; a rebuild when the marker
// is missing or older than a signal, but within ten minutes of the last
// rebuild only for a newer thumb.
TEST_F(TasteVectorsTest, TheCurrencyCheckRebuildsAtMostOnceInTenMinutesUnlessAThumbIsNewer) {
  const std::string marker = "taste_vectors_refreshed:default";
  const std::string rebuilt = "taste_vectors_rebuilt:default";
  entity("a", "music.track", "A");
  entity("b", "music.track", "B");
  // Older than any play or thumb below, so the vectors do not set the marker until the update near
  // the end.
  vec("a", {1, 0}, "audio", "local-audio-dsp", "2026-05-01T00:00:00.000000000Z");
  vec("b", {0, 1}, "audio", "local-audio-dsp", "2026-05-01T00:00:00.000000000Z");
  auto ensure = [&] {
    base::Error err = tv().EnsureTasteVectorsCurrent(ctx(), "");
    EXPECT_FALSE(err) << err.message();
  };

  ensure();
  EXPECT_EQ(meta(marker), "<no row>") << "no signal, no rebuild";

  // The marker must take the time of this event, while the rebuild time takes the clock's.
  play("a", "complete", "2026-06-01T00:00:00.000000000Z");
  ensure();
  EXPECT_EQ(meta(marker), "2026-06-01T00:00:00.000000000Z");
  EXPECT_EQ(meta(rebuilt), base::FormatNineTime(kStart));
  ASSERT_TRUE(taste("").has_value());
  EXPECT_EQ(taste("")->signalCount, 1);

  clock_ = kStart.Add(minutes(1));
  ensure();
  EXPECT_EQ(meta(rebuilt), base::FormatNineTime(kStart)) << "nothing newer: no rebuild";

  // Newer than the marker, but the last rebuild was at the start and the clock stands nine minutes
  // later.
  play("b", "complete", "2026-06-02T00:00:00.000000000Z");
  clock_ = kStart.Add(minutes(9));
  ensure();
  EXPECT_EQ(meta(marker), "2026-06-01T00:00:00.000000000Z") << "a play within ten minutes waits";
  EXPECT_EQ(taste("")->signalCount, 1);

  // The clock has not moved since the check that waited, so the thumb alone makes the difference.
  // The rebuild reads all signals, so it also takes in the play of b that was held back.
  thumb("b", "default", 1, "up", "2026-06-03T00:00:00.000000000Z");
  ensure();
  EXPECT_EQ(meta(marker), "2026-06-03T00:00:00.000000000Z") << "a newer thumb rebuilds at once";
  EXPECT_EQ(meta(rebuilt), base::FormatNineTime(kStart.Add(minutes(9))));
  EXPECT_EQ(taste("")->signalCount, 2);

  play("a", "repeat", "2026-06-04T00:00:00.000000000Z");
  // The last rebuild ran at minute 9, so nine minutes have passed here; at minute 19 it is exactly
  // ten, which is no longer inside the interval.
  clock_ = kStart.Add(minutes(18));
  ensure();
  EXPECT_EQ(meta(marker), "2026-06-03T00:00:00.000000000Z") << "nine minutes after the last";
  // An older thumb than the marker does not force it.
  thumb("a", "default", 1, "up", "2026-06-02T12:00:00.000000000Z");
  ensure();
  EXPECT_EQ(meta(marker), "2026-06-03T00:00:00.000000000Z");
  clock_ = kStart.Add(minutes(19));
  ensure();
  EXPECT_EQ(meta(marker), "2026-06-04T00:00:00.000000000Z") << "ten minutes after the last";
  EXPECT_EQ(meta(rebuilt), base::FormatNineTime(kStart.Add(minutes(19))));

  // A newer vector of an entity with a signal is a signal too.
  exec("UPDATE feature_vectors SET created_at='2026-06-05T00:00:00.000000000Z' WHERE subject_id='a'");
  // Twenty-one minutes after the last rebuild, so the interval cannot hide the newer vector. No
  // play or thumb was added, so the vector's time alone must move the marker.
  clock_ = kStart.Add(minutes(40));
  ensure();
  EXPECT_EQ(meta(marker), "2026-06-05T00:00:00.000000000Z");
  // A rebuild on demand does not wait.
  clock_ = kStart.Add(minutes(41));
  // One minute after the last rebuild and with nothing newer: the currency check would do nothing
  // here, the direct call still runs.
  ASSERT_FALSE(tv().RefreshTasteVectors(ctx(), "default"));
  EXPECT_EQ(meta(rebuilt), base::FormatNineTime(kStart.Add(minutes(41))));
}

TEST_F(TasteVectorsTest, AFailedRebuildKeepsThePreviousRowsAndMarker) {
  entity("a", "music.track", "A");
  entity("b", "music.track", "B");
  vec("a", {1, 0});
  // b has no signal yet, so the first rebuild writes the audio row of a and nothing for this
  // space.
  vec("b", {0, 1}, "semantic", "m");
  play("a", "complete", "2026-06-01T00:00:00.000000000Z");
  ASSERT_FALSE(tv().RefreshTasteVectors(ctx(), ""));
  const auto before = rows("SELECT space, hex(vector_blob), updated_at FROM taste_vectors");
  ASSERT_EQ(before.size(), 1u);

  // The second row's insert fails: the deletion and the first insert go too.
  play("b", "complete", "2026-06-02T00:00:00.000000000Z");
  // Rows are inserted in key order and "audio" sorts before "semantic", so the failure comes after
  // the deletion and one successful insert. That leaves real work to roll back.
  exec("CREATE TRIGGER fail_semantic BEFORE INSERT ON taste_vectors WHEN NEW.space='semantic' "
       "BEGIN SELECT RAISE(ABORT, 'no semantic taste'); END");
  // Moved on so that a rewritten audio row would carry another updated_at and differ from the
  // saved one.
  clock_ = kStart.Add(minutes(30));
  base::Error err = tv().RefreshTasteVectors(ctx(), "");
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find("no semantic taste"), std::string::npos) << err.message();
  EXPECT_EQ(rows("SELECT space, hex(vector_blob), updated_at FROM taste_vectors"), before);
  // Still the first play's time: had the marker moved on to the second, the currency check would
  // take b's play as already summed.
  EXPECT_EQ(meta("taste_vectors_refreshed:default"), "2026-06-01T00:00:00.000000000Z");
  EXPECT_EQ(meta("taste_vectors_rebuilt:default"), base::FormatNineTime(kStart));
}

// The check before every ranking seeks indexes only: the profile's latest
// event, its thumbs by their partial index, the vectors of its entities.
TEST_F(TasteVectorsTest, TheCurrencyCheckSeeksIndexes) {
  entity("a", "music.track", "A");
  play("a", "complete", "2026-06-01T00:00:00.000000000Z");
  // Entity observations that are not thumbs, all of one subject type. A plan that looks rows up by
  // subject type alone would have to read through them.
  for (int i = 0; i < 30; ++i) {
    exec("INSERT INTO observations(id,subject_type,subject_id,namespace,key,source,created_at) "
         "VALUES(?,'entity','a','local.audio',?,'s','2026-01-01T00:00:00Z')",
         {"o" + std::to_string(i), "k" + std::to_string(i)});
  }
  thumb("a", "default", 1, "up", "2026-06-02T00:00:00.000000000Z");
  // The planner chooses differently with and without table statistics, so the plan is checked in
  // both states.
  for (bool analysed : {false, true}) {
    SCOPED_TRACE(analysed ? "analysed" : "no statistics");
    if (analysed) exec("ANALYZE");
    std::string plan;
    base::Error err = db().Query(ctx(), "EXPLAIN QUERY PLAN " + latestTasteSignalSQL(),
                                 {"default", "profile:default", "default", "profile:default"},
                                 [&](const base::sqlite::Row& row) {
                                   // Column 3 of EXPLAIN QUERY PLAN is the readable detail of a
                                   // step.
                                   plan += row.Text(3) + "\n";
                                   return base::Error();
                                 });
    ASSERT_FALSE(err) << err.message();
    // The outer SELECT has no FROM, which SQLite may list as SCAN CONSTANT ROW; no table is read
    // for it. The first SCAN found must be that step, or there must be none.
    EXPECT_EQ(plan.find("SCAN"), plan.find("SCAN CONSTANT ROW")) << plan;
    // Looks for a second SCAN after that step. Without such a step npos + 1 wraps to 0 and the
    // whole plan is searched.
    EXPECT_EQ(plan.find("SCAN", plan.find("SCAN CONSTANT ROW") + 1), std::string::npos) << plan;
    EXPECT_NE(plan.find("SEARCH observations USING INDEX idx_obs_profile_thumbs"), std::string::npos)
        << plan;
    // This text would mean an index lookup by subject type alone, which is still a SEARCH and so
    // would pass the checks above.
    EXPECT_EQ(plan.find("(subject_type=?)"), std::string::npos) << plan;
  }
}

}  // namespace
}  // namespace orvane::graph
