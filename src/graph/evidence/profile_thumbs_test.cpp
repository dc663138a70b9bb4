/*
 * Checks that a profile's thumbs are read as one signed value per entity, taken from its newest
 * observation. The fixture writes raw observation rows, which the tests read back through the
 * evidence store. The query plan is checked too, since the read depends on a named index, and the
 * mapping from words to values is tested without a database.
 */
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "graph/browse_index_test_fixture.h"
#include "graph/evidence/evidence.h"
#include "graph/testing/query_plan.h"

namespace orvane::graph {
namespace {

class ProfileThumbsTest : public BrowseIndexFixture {
 protected:
  int n_ = 0;
  // The counter gives each row its own id. An absent num is what makes the read fall back to the
  // text.
  void thumb(const std::string& entity, const std::string& source, std::optional<double> num,
             const std::string& text, const std::string& at, const std::string& key = "thumb",
             const std::string& version = "") {
    exec(
        "INSERT INTO observations(id,subject_type,subject_id,namespace,key,num_value,text_value,"
        "source,analyzer_version,created_at) VALUES(?,'entity',?,'agent.feedback',?,?,?,?,?,?)",
        {"th" + std::to_string(n_++), entity, key, num, text, source, version, at});
  }
};

TEST_F(ProfileThumbsTest, LatestPerEntityNewestFirst) {
  thumb("a", "profile:default", std::nullopt, "up", "2026-01-01T00:00:01Z");
  thumb("a", "profile:default", std::nullopt, " Thumbs_Down ", "2026-01-01T00:00:05Z", "thumb",
        "v2");
  thumb("b", "profile:default", 4, "down", "2026-01-01T00:00:03Z");  // the number wins, clamped
  thumb("c", "profile:default", std::nullopt, "meh", "2026-01-01T00:00:04Z");  // 0: left out
  thumb("d", "profile:other", 1, "", "2026-01-01T00:00:09Z");
  thumb("e", "profile:default", 1, "", "2026-01-01T00:00:09Z", "rating");

  // A blank profile id means the default profile. a's newest row, at second 5, reads as -1 and
  // precedes b at second 3; d has another profile and e another key.
  auto got = store().evidence().ProfileThumbs(ctx(), "  ", 10);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, (std::vector<ProfileThumb>{{"a", -1}, {"b", 1}}));

  // The limit cuts the newest-first list, so 1 keeps a.
  auto one = store().evidence().ProfileThumbs(ctx(), "default", 1);
  ASSERT_TRUE(one);
  EXPECT_EQ(*one, (std::vector<ProfileThumb>{{"a", -1}}));
  auto other = store().evidence().ProfileThumbs(ctx(), "other", 10);
  ASSERT_TRUE(other);
  EXPECT_EQ(*other, (std::vector<ProfileThumb>{{"d", 1}}));

  auto planned = QueryPlanUnbound(ctx(), db(), profileThumbsSQL());
  ASSERT_TRUE(planned) << planned.error().message();
  EXPECT_NE(planned->find("USING INDEX idx_obs_profile_thumbs (source=?)"), std::string::npos)
      << *planned;
}

TEST(ThumbTextValueTest, Words) {
  for (std::string_view up : {"+1", " UP", "like", "liked", "thumb_up", "Thumbs_Up"}) {
    EXPECT_EQ(ThumbTextValue(up), 1) << up;
  }
  for (std::string_view down :
       {"-1", "down ", "Dislike", "disliked", "thumb_down", "thumbs_down"}) {
    EXPECT_EQ(ThumbTextValue(down), -1) << down;
  }
  // Whole words are compared, so the beginning of a known word counts as 0.
  EXPECT_EQ(ThumbTextValue("thumbs"), 0);
}

}  // namespace
}  // namespace orvane::graph
