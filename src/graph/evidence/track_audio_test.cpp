// A track's stored length and fingerprint, its analysis observations and
// the tests the analysis makes before it runs, from its local audio
// observations.
#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/sqlite/sqlite.h"
#include "graph/browse_index_test_fixture.h"
#include "graph/evidence/evidence.h"
#include "graph/store.h"

namespace orvane::graph {
namespace {

// obs() serves the length and fingerprint tests and leaves analyzer_version out of the insert.
// put() sets that column too, for the reads that return it or filter on it.
class TrackAudioTest : public BrowseIndexFixture {
 protected:
  // The value type follows from num: "number" when it is given, otherwise "text". An absent num or
  // text leaves its column without a value, which the reads treat differently from 0 or an empty
  // string.
  void obs(const std::string& subject, const std::string& key, const std::string& source,
           std::optional<double> num, std::optional<std::string> text = std::nullopt,
           const std::string& ns = "local.audio") {
    exec(
        "INSERT INTO observations(id,subject_type,subject_id,namespace,key,value_type,num_value,"
        "text_value,source,created_at) VALUES(?,'entity',?,?,?,?,?,?,?,'2024-01-01T00:00:00Z')",
        {base::NewID(), subject, ns, key, num ? "number" : "text",
         num ? base::sqlite::Arg(*num) : base::sqlite::Arg(),
         text ? base::sqlite::Arg(*text) : base::sqlite::Arg(), source});
  }
  // One observation row with every column the reads look at.
  struct obsRow {
    // Rows get a fresh id unless a test sets one, as the status cases do to control how ids sort.
    std::string id = base::NewID();
    std::string subjectType = "entity";
    std::string subject, key;
    std::string ns = "local.audio";
    // The optional fields can be stored without a value, whereas an unset version is stored as
    // empty text.
    std::optional<std::string> valueType, text;
    std::optional<double> num;
    std::string source = "local.audio", version;
    std::optional<std::string> json, unit;
  };
  void put(const obsRow& r) {
    exec(
        "INSERT INTO observations(id,subject_type,subject_id,namespace,key,value_type,num_value,"
        "text_value,json_value,unit,source,analyzer_version,created_at) "
        "VALUES(?,?,?,?,?,?,?,?,?,?,?,?,'2024-01-01T00:00:00Z')",
        {r.id, r.subjectType, r.subject, r.ns, r.key, r.valueType, r.num, r.text, r.json, r.unit,
         r.source, r.version});
  }
  // -1 marks a failed read, since 0 is already the answer for a track without a stored length.
  double duration(const std::string& id) {
    auto got = store().evidence().TrackDurationSec(ctx(), id);
    EXPECT_TRUE(got) << got.error().message();
    return got ? *got : -1;
  }
};

TEST_F(TrackAudioTest, DurationPrefersTheAnalysisThenTheTags) {
  entity("t1", "music.track", "T1");
  // The rows go in with the worst source first, so insertion order would give 9. The ranking puts
  // "local.audio" before "embedded_tag" before the rest, which gives 180.25.
  obs("t1", "duration_sec", "zzz", 9);
  obs("t1", "duration_sec", "embedded_tag", 181.5);
  obs("t1", "duration_sec", "local.audio", 180.25);
  // This row lies in another namespace, so the query never sees it.
  obs("t1", "duration_sec", "aaa", 7, std::string(), "elsewhere");
  EXPECT_EQ(duration("t1"), 180.25);

  entity("t2", "music.track", "T2");
  // With no analysis row the tag ranks first, ahead of zzz, although zzz was inserted earlier.
  obs("t2", "duration_sec", "zzz", 9);
  obs("t2", "duration_sec", "embedded_tag", 181.5);
  EXPECT_EQ(duration("t2"), 181.5);

  // A row without a number gives way to the next source.
  entity("t3", "music.track", "T3");
  // This row ranks first but has no number, so the reader passes over it and takes 42 from the
  // lower source.
  obs("t3", "duration_sec", "local.audio", std::nullopt, "long");
  obs("t3", "duration_sec", "other", 42);
  EXPECT_EQ(duration("t3"), 42);

  entity("t4", "music.track", "T4");
  // The track has an observation, but not of the wanted key. It answers 0 without an error, just
  // as an unknown track does, so a caller cannot tell the two apart.
  obs("t4", "bpm", "local.audio", 120);
  EXPECT_EQ(duration("t4"), 0);
  EXPECT_EQ(duration("missing"), 0);
}

TEST_F(TrackAudioTest, FingerprintTextAndItsDuration) {
  entity("t1", "music.track", "T1");
  // The lower-ranked source is inserted first, so the expected text shows that source order
  // decides. The text is trimmed, and the duration is picked from its own row, independently of
  // the text.
  obs("t1", "chromaprint", "other", std::nullopt, "OTHER");
  obs("t1", "chromaprint", "local.audio", std::nullopt, "  AQADtE  ");
  obs("t1", "chromaprint_duration_sec", "local.audio", 200);
  auto got = store().evidence().TrackFingerprint(ctx(), "t1");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, (StoredTrackFingerprint{.text = "AQADtE", .found = true, .durationSec = 200}));

  // A blank text is no fingerprint; a duration alone is still read.
  entity("t2", "music.track", "T2");
  // The text trims to nothing, so found stays false; a usable text from a later source would still
  // be taken.
  obs("t2", "chromaprint", "local.audio", std::nullopt, "   ");
  obs("t2", "chromaprint_duration_sec", "local.audio", 12);
  got = store().evidence().TrackFingerprint(ctx(), "t2");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, (StoredTrackFingerprint{.text = "", .found = false, .durationSec = 12}));

  // A track with no rows is not an error: the result keeps its default state.
  got = store().evidence().TrackFingerprint(ctx(), "missing");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, StoredTrackFingerprint{});
}

TEST_F(TrackAudioTest, LocalAudioObservationsReadTheTracksRowsOfTheNamespace) {
  put({.subject = "t1", .key = "bpm", .valueType = "number", .num = 120.054, .version = "v1"});
  put({.subject = "t1",
       .key = "camelot",
       .valueType = "text",
       .text = "8B",
       .source = "embedded_tag",
       .json = R"({"x":1})",
       .unit = "key"});
  // Nothing but the key: value type and text read empty, the number absent.
  put({.subject = "t1", .key = "status", .source = "local.audio"});
  // Not the track's "local.audio" rows.
  put({.subject = "t1", .key = "bpm", .ns = "enrichment", .num = 99});
  // Only the subject type sets this row apart from one that would be returned, so it tests that
  // filter alone.
  put({.subjectType = "file", .subject = "t1", .key = "status", .text = "ok"});
  put({.subject = "t2", .key = "bpm", .num = 98});

  auto got = store().evidence().LocalAudioObservations(ctx(), "t1");
  ASSERT_TRUE(got) << got.error().message();
  // The query promises no order, so the rows are sorted before the comparison. The three keys
  // differ, which makes the sorted order exact.
  std::sort(got->begin(), got->end(),
            [](const core::Observation& a, const core::Observation& b) { return a.key < b.key; });
  // Fills in the subject and namespace that the expected rows share, leaving the varying columns
  // to the caller.
  const auto want = [](std::string key, std::string valueType, std::optional<double> num,
                       std::string text, std::string source, std::string version) {
    return core::Observation{.subjectType = "entity",
                             .subjectId = "t1",
                             .namespace_ = "local.audio",
                             .key = std::move(key),
                             .valueType = std::move(valueType),
                             .numValue = num,
                             .textValue = std::move(text),
                             .source = std::move(source),
                             .analyzerVersion = std::move(version)};
  };
  // The tag's row is returned as well, because this read filters by namespace and not by source.
  // The json and unit set on it are not among the columns read.
  EXPECT_EQ(*got, (std::vector<core::Observation>{
                      want("bpm", "number", 120.054, "", "local.audio", "v1"),
                      want("camelot", "text", std::nullopt, "8B", "embedded_tag", ""),
                      want("status", "", std::nullopt, "", "local.audio", ""),
                  }));

  got = store().evidence().LocalAudioObservations(ctx(), "missing");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_TRUE(got->empty());
}

TEST_F(TrackAudioTest, LocalAudioObservationsAnswerTheReadError) {
  // The callback's error becomes the outcome of the statement, so a failing read can be tested
  // without damaging the database.
  const base::Context faulty = base::sqlite::WithStatementFault(
      ctx(), [](std::string_view) { return base::Error::New("read failed"); });
  auto got = store().evidence().LocalAudioObservations(faulty, "t1");
  ASSERT_FALSE(got);
  // The message must arrive as it was raised, with nothing put in front of it.
  EXPECT_EQ(got.error().message(), "read failed");
}

TEST_F(TrackAudioTest, FingerprintBackfillFollowsTheNewestStatusRow) {
  // Ids are passed in so that a case can make their order run against the insertion order.
  const auto status = [](const std::string& track, const std::string& id,
                         std::optional<std::string> text, const std::string& source,
                         const std::string& ns = "local.audio") {
    return obsRow{.id = id,
                  .subject = track,
                  .key = "fingerprint_status",
                  .ns = ns,
                  .valueType = "text",
                  .text = std::move(text),
                  .source = source};
  };
  // The row with the highest rowid decides. In newer-tag that is a1, although z1 sorts after it
  // and comes from the analysis itself, so the answer is true. In no-text the newest row has no
  // text, and the older "fpcalc_unavailable" is not consulted. The first case also shows that
  // surrounding spaces and a line break are trimmed before the comparison.
  const struct {
    std::string track;
    std::vector<obsRow> rows;  // in insertion order
    bool want;
  } cases[] = {
      {"waiting", {status("waiting", "w1", "  fpcalc_unavailable\n", "local.audio")}, true},
      // The newest row decides, whatever its source and its id's order.
      {"newer-tag",
       {status("newer-tag", "z1", "ok", "local.audio"),
        status("newer-tag", "a1", "fpcalc_unavailable", "embedded_tag")},
       true},
      {"fingerprinted-since",
       {status("fingerprinted-since", "a2", "fpcalc_unavailable", "embedded_tag"),
        status("fingerprinted-since", "z2", "ok", "local.audio")},
       false},
      {"no-text",
       {status("no-text", "a3", "fpcalc_unavailable", "other"),
        status("no-text", "z3", std::nullopt, "local.audio")},
       false},
      {"other-namespace",
       {status("other-namespace", "a4", "fpcalc_unavailable", "local.audio", "enrichment")},
       false},
      {"none", {}, false},
  };
  // Each case's rows must go in as listed, because insertion order is what makes a row the newest.
  // They are all stored before the first check, so a status leaking from one track to another
  // would show.
  for (const auto& c : cases) {
    for (const obsRow& r : c.rows) put(r);
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.track);
    EXPECT_EQ(store().evidence().TrackNeedsFingerprintBackfill(ctx(), c.track), c.want);
  }
  // A failed read means nothing waits.
  const base::Context faulty = base::sqlite::WithStatementFault(
      ctx(), [](std::string_view) { return base::Error::New("read failed"); });
  // This track answers true above, so the false here can only come from the fault. The method
  // returns a plain bool and has no way to report the error.
  EXPECT_FALSE(store().evidence().TrackNeedsFingerprintBackfill(faulty, "waiting"));
}

TEST_F(TrackAudioTest, AnalysisIsCurrentForTheSameHashAndVersionOnly) {
  put({.subject = "t1",
       .key = "content_hash",
       .valueType = "text",
       .text = "abc123",
       .version = "local-audio-dsp/v1"});
  // Same track, key and version as the row before, but from the tags. The query accepts only rows
  // of source "local.audio", so this hash must never make the analysis current.
  put({.subject = "t1",
       .key = "content_hash",
       .valueType = "text",
       .text = "tagged",
       .source = "embedded_tag",
       .version = "local-audio-dsp/v1"});
  // The row exists but has no text. It is read as an empty string, which cannot equal a hash that
  // passed the blank check.
  put({.subject = "t2",
       .key = "content_hash",
       .valueType = "text",
       .version = "local-audio-dsp/v1"});

  // The hash is compared exactly as given. Trimming serves only to detect blank arguments, so "
  // abc123 " passes that check and then fails to match the stored "abc123".
  const struct {
    std::string name, track, hash, version;
    bool want;
  } cases[] = {
      {"same hash and version", "t1", "abc123", "local-audio-dsp/v1", true},
      {"hash with surrounding spaces", "t1", " abc123 ", "local-audio-dsp/v1", false},
      {"hash in other letter case", "t1", "ABC123", "local-audio-dsp/v1", false},
      {"other hash", "t1", "abc124", "local-audio-dsp/v1", false},
      {"other analyser version", "t1", "abc123", "local-audio-dsp/v2", false},
      {"hash of another source", "t1", "tagged", "local-audio-dsp/v1", false},
      {"stored row without text", "t2", "abc123", "local-audio-dsp/v1", false},
      {"no row", "t3", "abc123", "local-audio-dsp/v1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = store().evidence().AudioAnalysisCurrent(ctx(), c.track, c.hash, c.version);
    // A missing row has to arrive as a successful false, so an error in these cases stops the
    // test.
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, c.want);
  }

  // Blank arguments answer false without a query; a failed read its error.
  int statements = 0;
  // Counts each statement as it fails it, so a query made for a blank argument would show up both
  // as an error and in the count.
  const base::Context faulty = base::sqlite::WithStatementFault(ctx(), [&](std::string_view) {
    ++statements;
    return base::Error::New("read failed");
  });
  // Blanks one argument at a time, so each of the three checks is needed for its own entry. The
  // tab shows that whitespace other than a space counts as blank.
  const struct {
    std::string track, hash, version;
  } blanks[] = {{" ", "abc123", "v1"}, {"t1", "", "v1"}, {"t1", "abc123", "\t"}};
  for (const auto& b : blanks) {
    SCOPED_TRACE("'" + b.track + "' '" + b.hash + "' '" + b.version + "'");
    auto got = store().evidence().AudioAnalysisCurrent(faulty, b.track, b.hash, b.version);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_FALSE(*got);
  }
  // This has to be checked before the next call, which does reach the database and raises the
  // count.
  EXPECT_EQ(statements, 0);
  auto failed =
      store().evidence().AudioAnalysisCurrent(faulty, "t1", "abc123", "local-audio-dsp/v1");
  // With usable arguments the same fault comes back as an error. Only a missing row is turned into
  // false, so a caller can tell a failed read from an analysis that is out of date.
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "read failed");
}

}  // namespace
}  // namespace orvane::graph
