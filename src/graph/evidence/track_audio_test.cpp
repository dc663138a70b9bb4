// A track's stored length and fingerprint from its local audio observations.
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "graph/browse_index_test_fixture.h"
#include "graph/evidence/evidence.h"
#include "graph/store.h"

namespace orvane::graph {
namespace {

class TrackAudioTest : public BrowseIndexFixture {
 protected:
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
  double duration(const std::string& id) {
    auto got = store().evidence().TrackDurationSec(ctx(), id);
    EXPECT_TRUE(got) << got.error().message();
    return got ? *got : -1;
  }
};

TEST_F(TrackAudioTest, DurationPrefersTheAnalysisThenTheTags) {
  entity("t1", "music.track", "T1");
  obs("t1", "duration_sec", "zzz", 9);
  obs("t1", "duration_sec", "embedded_tag", 181.5);
  obs("t1", "duration_sec", "local.audio", 180.25);
  obs("t1", "duration_sec", "aaa", 7, std::string(), "elsewhere");
  EXPECT_EQ(duration("t1"), 180.25);

  entity("t2", "music.track", "T2");
  obs("t2", "duration_sec", "zzz", 9);
  obs("t2", "duration_sec", "embedded_tag", 181.5);
  EXPECT_EQ(duration("t2"), 181.5);

  // A row without a number gives way to the next source.
  entity("t3", "music.track", "T3");
  obs("t3", "duration_sec", "local.audio", std::nullopt, "long");
  obs("t3", "duration_sec", "other", 42);
  EXPECT_EQ(duration("t3"), 42);

  entity("t4", "music.track", "T4");
  obs("t4", "bpm", "local.audio", 120);
  EXPECT_EQ(duration("t4"), 0);
  EXPECT_EQ(duration("missing"), 0);
}

TEST_F(TrackAudioTest, FingerprintTextAndItsDuration) {
  entity("t1", "music.track", "T1");
  obs("t1", "chromaprint", "other", std::nullopt, "OTHER");
  obs("t1", "chromaprint", "local.audio", std::nullopt, "  AQADtE  ");
  obs("t1", "chromaprint_duration_sec", "local.audio", 200);
  auto got = store().evidence().TrackFingerprint(ctx(), "t1");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, (StoredTrackFingerprint{.text = "AQADtE", .found = true, .durationSec = 200}));

  // A blank text is no fingerprint; a duration alone is still read.
  entity("t2", "music.track", "T2");
  obs("t2", "chromaprint", "local.audio", std::nullopt, "   ");
  obs("t2", "chromaprint_duration_sec", "local.audio", 12);
  got = store().evidence().TrackFingerprint(ctx(), "t2");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, (StoredTrackFingerprint{.text = "", .found = false, .durationSec = 12}));

  got = store().evidence().TrackFingerprint(ctx(), "missing");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, StoredTrackFingerprint{});
}

}  // namespace
}  // namespace orvane::graph
