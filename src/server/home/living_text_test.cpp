// The living home's text forms: default texts of JSON values, elapsed-time
// texts, display titles and subtitles.
#include "server/home/living_text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "base/json.h"

namespace orvane::server::home {
namespace living_text_test {

using std::chrono::hours;

// Minutes and seconds are fixed at zero and the hour defaults to midnight, so a test names only
// the parts that matter to it.
base::Time at(int64_t y, int mo, int d, int h = 0) {
  return base::Time::FromCivil({y, mo, d, h, 0, 0});
}

// The id and type are filler, because the title and subtitle functions read only attrs and
// canonicalName. The default canonical name is the text the title cases expect when neither
// attribute can be shown.
core::Entity entity(base::JsonObject attrs, std::string canonical = "Canonical") {
  core::Entity e;
  e.id = "e1";
  e.type = "movies.movie";
  e.canonicalName = std::move(canonical);
  e.attrs = std::move(attrs);
  return e;
}

TEST(LivingTextTest, DefaultTextOfEveryKind) {
  struct Case {
    const char* name;
    base::JsonValue v;
    std::string want;
  };
  // The double rows sit on both sides of the switch to exponent form: 123456 has decimal exponent
  // 5 and stays plain, 1e6 has 6 and does not; 0.0001 has -4 and stays plain, 1.5e-5 has -5 and
  // does not. The padded string keeps its spaces because trimming happens later, in the title and
  // subtitle lookups.
  const Case cases[] = {
      {"null", nullptr, "<nil>"},
      {"string kept as is", "  Blue Note ", "  Blue Note "},
      {"empty string", "", ""},
      {"int", -42, "-42"},
      {"uint", std::numeric_limits<uint64_t>::max(), "18446744073709551615"},
      {"whole double", 1999.0, "1999"},
      {"fraction", 8.25, "8.25"},
      {"shortest digits", 0.1, "0.1"},
      {"zero", 0.0, "0"},
      {"negative zero", -0.0, "-0"},
      {"below a million", 123456.0, "123456"},
      {"a million", 1e6, "1e+06"},
      {"large", 1.5e21, "1.5e+21"},
      {"small plain", 0.0001, "0.0001"},
      {"small", 1.5e-5, "1.5e-05"},
      {"true", true, "true"},
      {"false", false, "false"},
      {"array", base::JsonArray{1, "a", nullptr}, "[1 a <nil>]"},
      {"object keys sorted", base::JsonObject{{"b", 1}, {"a", 2.5}}, "map[a:2.5 b:1]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(livingDefaultText(&c.v), c.want);
  }
  // A null pointer is what a lookup of a missing attribute yields. It takes a separate check from
  // the JSON null in the table, which arrives through a valid pointer.
  EXPECT_EQ(livingDefaultText(nullptr), "<nil>");
}

TEST(LivingTextTest, AgoInDaysWeeksAndMonths) {
  struct Case {
    base::Duration d;
    std::string want;
  };
  // Each division drops its remainder: 13 days 23 hours is 13 whole days, and 13 / 7 gives 1 week;
  // 89 / 30 gives 2 months and 400 / 30 gives 13. Weeks run up to day 59 (59 / 7 = 8) before
  // months take over at 60. A negative span counts as today, and so does one nanosecond short of
  // 24 hours, which must not round up to a day.
  const Case cases[] = {
      {hours(-50), "today"},
      {hours(0), "today"},
      {hours(23), "today"},
      {hours(24), "1d ago"},
      {hours(6 * 24 + 23), "6d ago"},
      {hours(7 * 24), "1w ago"},
      {hours(13 * 24 + 23), "1w ago"},
      {hours(14 * 24), "2w ago"},
      {hours(59 * 24), "8w ago"},
      {hours(60 * 24), "2mo ago"},
      {hours(89 * 24), "2mo ago"},
      {hours(400 * 24), "13mo ago"},
      {hours(24) - std::chrono::nanoseconds(1), "today"},
  };
  for (const Case& c : cases) {
    // The rows carry no name, so the expected text labels a failure.
    SCOPED_TRACE(c.want);
    EXPECT_EQ(livingAgo(c.d), c.want);
  }
}

TEST(LivingTextTest, TitleIsTheFirstShownOfTitleAndName) {
  struct Case {
    const char* name;
    base::JsonObject attrs;
    std::string want;
  };
  // A value is skipped by its trimmed text, not its JSON type, so the literal string "<nil>" is
  // passed over just like a null. A number is shown through its default text, hence 1999.0 gives
  // "1999".
  const Case cases[] = {
      {"title", {{"title", "Heat"}, {"name", "Other"}}, "Heat"},
      {"title trimmed", {{"title", "  Heat \n"}}, "Heat"},
      {"blank title, name", {{"title", "   "}, {"name", "Name"}}, "Name"},
      {"null title, name", {{"title", nullptr}, {"name", "Name"}}, "Name"},
      {"title that reads <nil>", {{"title", "<nil>"}, {"name", "Name"}}, "Name"},
      {"numeric title", {{"title", 1999.0}}, "1999"},
      {"neither shown", {{"title", ""}, {"name", " "}}, "Canonical"},
      {"no attributes", {}, "Canonical"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(livingEntityTitle(entity(c.attrs)), c.want);
  }
}

TEST(LivingTextTest, SubtitleTakesTheFirstRuleThatApplies) {
  const base::Time now = at(2025, 3, 1, 12);
  // 35 days / 7 gives the 5 weeks expected below. Passing now as an argument keeps the result
  // independent of the real clock.
  const base::Time fiveWeeksAgo = now.Add(hours(-35 * 24));
  struct Case {
    const char* name;
    base::Time last;
    LivingRanking kind;
    base::JsonObject attrs;
    std::string want;
  };
  // An empty last is the zero time, which makes rediscover fall through to the attributes. In the
  // top rated rows a number stored as text counts as 0: a text year is dropped after the star,
  // while a text rating drops the star altogether. With rating 0 the year still appears, but as a
  // plain attribute. The album artist row lists its attributes in reverse to show that the lookup
  // order decides, not the order in the object.
  const Case cases[] = {
      {"rediscover, last known",
       fiveWeeksAgo,
       LivingRanking::kRediscover,
       {{"artist", "Miles"}},
       "Last played 5w ago"},
      {"rediscover, never heard: attributes",
       {},
       LivingRanking::kRediscover,
       {{"artist", "Miles"}},
       "Miles"},
      {"last known, other ranking",
       fiveWeeksAgo,
       LivingRanking::kAdded,
       {{"artist", "Miles"}},
       "Miles"},
      {"rating and integer year",
       {},
       LivingRanking::kTopRated,
       {{"rating", 8.3}, {"year", 2004}},
       "\u2605 8.3 \u00b7 2004"},
      {"rating and double year",
       {},
       LivingRanking::kTopRated,
       {{"rating", 8.3}, {"year", 2004.0}},
       "\u2605 8.3 \u00b7 2004"},
      {"fractional year truncated",
       {},
       LivingRanking::kTopRated,
       {{"rating", 8.3}, {"year", 2004.9}},
       "\u2605 8.3 \u00b7 2004"},
      {"integer rating, no year", {}, LivingRanking::kTopRated, {{"rating", 7}}, "\u2605 7.0"},
      {"year as text",
       {},
       LivingRanking::kTopRated,
       {{"rating", 8.3}, {"year", "2004"}},
       "\u2605 8.3"},
      {"rating rounded to one place",
       {},
       LivingRanking::kTopRated,
       {{"rating", 8.26}},
       "\u2605 8.3"},
      {"rating as text: attributes",
       {},
       LivingRanking::kTopRated,
       {{"rating", "9"}, {"studio", "Ghibli"}},
       "Ghibli"},
      {"rating 0: attributes",
       {},
       LivingRanking::kTopRated,
       {{"rating", 0}, {"year", 2004}},
       "2004"},
      {"rating, other ranking",
       {},
       LivingRanking::kRotated,
       {{"rating", 8.3}, {"year", 1999.0}},
       "1999"},
      {"album artist first",
       {},
       LivingRanking::kAdded,
       {{"studio", "S"}, {"year", 1990}, {"artist", "A"}, {"albumArtist", "AA"}},
       "AA"},
      {"blank album artist skipped",
       {},
       LivingRanking::kAdded,
       {{"albumArtist", "  "}, {"artist", " A "}},
       "A"},
      {"null artist skipped",
       {},
       LivingRanking::kAdded,
       {{"artist", nullptr}, {"studio", "S"}},
       "S"},
      {"nothing", {}, LivingRanking::kAdded, {{"title", "T"}}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The entity has a canonical name here too, yet the last row expects an empty text: unlike the
    // title, the subtitle never falls back to it.
    EXPECT_EQ(livingSubtitle(c.last, c.kind, now, entity(c.attrs)), c.want);
  }
}

}  // namespace living_text_test
}  // namespace orvane::server::home
