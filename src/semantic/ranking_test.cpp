/*
 * Checks the ranking functions directly, mostly with tables of inputs and expected values that a
 * loop runs through. Features and attributes are written as JSON text and parsed by obj, while
 * artistResult and resultIds build results and reduce them to ids, so a whole order is compared at
 * once. SCOPED_TRACE names the failing case in most loops. Calculated scores are mostly compared
 * within 1e-9, and several expected values repeat the formula, so a changed weight or range in the
 * rules needs the matching change here.
 */
#include "semantic/ranking.h"

#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.h"

namespace orvane::semantic {
namespace {

// The text must hold a JSON object at its top level, since the result is taken as one.
base::JsonObject obj(std::string_view json) { return base::ParseJson(json).value().as_object(); }

TEST(RankingTest, CamelotKeyScores) {
  struct Case {
    std::string a, b;
    double want;
  };
  // The pairs with 12 and 1 or 11 and 1 cross the end of the wheel, at distances 1 and 2. "8A"
  // with "9B" shows that a neighbouring number earns nothing extra when the letter differs too.
  const std::vector<Case> cases = {
      {"8A", "8A", 1},     {"8A", "9A", 0.92}, {"8A", "7A", 0.92},   {"12A", "1A", 0.92},
      {"1B", "12B", 0.92}, {"8A", "8B", 0.88}, {"8A", "10A", 0.55},  {"11A", "1A", 0.55},
      {"8A", "9B", 0.15},  {"8A", "2A", 0.15}, {" 8a ", "9A", 0.92},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.a + " / " + c.b);
    auto a = parseCamelot(c.a);
    auto b = parseCamelot(c.b);
    // ASSERT ends the test here, so the empty optionals are not dereferenced below.
    ASSERT_TRUE(a && b);
    EXPECT_DOUBLE_EQ(camelotScore(*a, *b), c.want);
  }
  // These cover numbers outside 1..12, a wrong letter, and texts that are too short or too long.
  for (std::string bad : {"13A", "0A", "8C", "A", "123A", "", "8"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(parseCamelot(bad));
  }
}

TEST(RankingTest, TempoScores) {
  struct Case {
    double r, c, want;
  };
  // 124 differs by 3.3 % and still scores 1. For 90 the differences are 25 % as it is, 62.5 %
  // halved and 50 % doubled, so even the best lies past 18 % and gives 0.
  const std::vector<Case> cases = {
      {120, 120, 1},
      {120, 60, 1},
      {120, 240, 1},
      {120, 124, 1},
      {120, 100, 1 - (20.0 / 120) / 0.18},
      {120, 90, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.r) + " / " + std::to_string(c.c));
    EXPECT_NEAR(tempoScore(c.r, c.c), c.want, 1e-9);
  }
  // Repeats the 100 row with a plain figure, so that the expectation does not rest on the formula
  // alone.
  EXPECT_NEAR(tempoScore(120, 100), 0.074, 0.001);
}

TEST(RankingTest, ContinuityWeighsKeyAndTempo) {
  struct Case {
    std::string name, ref, cand;
    double want;
  };
  // With one comparable part, the expected value is that part's own score, not its weighted share.
  // With both, it is 0.528 for the key plus about 0.030 for the tempo.
  const std::vector<Case> cases = {
      {"empty candidate", R"({"camelot":"8A","bpm":120})", "{}", 0.5},
      {"nothing comparable", R"({"camelot":"8A"})", R"({"bpm":120})", 0.5},
      {"key only", R"({"camelot":"8A"})", R"({"camelot":"9A"})", 0.92},
      {"tempo only, as text", R"({"bpm":"120"})", R"({"bpm":60})", 1},
      {"both", R"({"camelot":"8A","bpm":120})", R"({"camelot":"8B","bpm":100})",
       (0.6 * 0.88 + 0.4 * (1 - (20.0 / 120) / 0.18)) / 1.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_NEAR(continuityScore(obj(c.ref), obj(c.cand)), c.want, 1e-9);
  }
}

TEST(RankingTest, BlendWeightsAndFeedback) {
  struct Case {
    std::string name;
    RankSpec rank;
    double continuityWeight;
    Components c;
    double want;
  };
  // The context fit is 0.5 while the other three are 1, so the expected blend shows which context
  // weight was used: 0.95 for "top", 0.9 for the plain defaults and 0.75 for the romantic ones.
  const Components top{.similarity = 1, .popularity = 1, .contextFit = 0.5, .novelty = 1};
  // In the zero total case the weights 1 and -1 cancel out but are not all 0, so the defaults stay
  // out and the similarity is returned. The clamped case reaches 1.12 before the bound.
  const std::vector<Case> cases = {
      {"top defaults", {.intent = "top"}, 0, top, 0.95},
      {"known_for in any case", {.intent = "Known_For"}, 0, top, 0.95},
      {"plain defaults", {}, 0, top, (0.55 + 0.15 + 0.1 + 0.1) / 1.0},
      {"romantic defaults", {.intent = "romantic_evening"}, 0, top, (0.35 + 0.05 + 0.25 + 0.1)},
      {"own weights and continuity",
       {.similarity = 1, .popularity = 1},
       2,
       {.similarity = 1, .popularity = 0, .continuity = 0.5},
       (1 + 0 + 2 * 0.5) / 4},
      {"zero total: the similarity",
       {.similarity = 1, .popularity = -1},
       0,
       {.similarity = 0.3},
       0.3},
      {"liked lifts by 0.22", {.similarity = 1}, 0, {.similarity = 0.5, .feedback = 1}, 0.72},
      {"disliked lowers by 0.65", {.similarity = 1}, 0, {.similarity = 0.9, .feedback = -1}, 0.25},
      {"clamped", {.similarity = 1}, 0, {.similarity = 0.9, .feedback = 1}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_NEAR(blendScore(c.rank, c.continuityWeight, c.c), c.want, 1e-9);
  }
}

TEST(RankingTest, ContextFitOfIntimateIntents) {
  struct Case {
    std::string name, intent, features, attrs;
    double want;
  };
  // An energy of 0 in the features gives way to the 0.5 in the attributes. The mood "calm" adds no
  // term, so the matching occasion alone gives 1. A tempo of 150 lies three half-widths from the
  // middle, which gives about 0.011.
  const std::vector<Case> cases = {
      {"other intent", "top", R"({"bpm":80})", "{}", 0.5},
      {"no values", "sex", "{}", "{}", 0.5},
      {"all inside", "SEX", R"({"bpm":80,"energy":0.4,"valence_proxy":0.5,"danceability":0.5})",
       "{}", 1},
      {"vocalness", "sex", R"({"vocalness":0.95})", "{}", 0.5},
      {"attributes fill in", "romantic_evening", R"({"energy":0})", R"({"energy":0.5})", 1},
      {"occasion list and mood", "sex", "{}",
       R"({"occasion":["party"," Romantic_Evening "],"mood":"calm"})", 1},
      {"tempo outside", "sex", R"({"bpm":150})", "{}",
       std::exp(-(150 - 82.5) * (150 - 82.5) / (22.5 * 22.5) / 2)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_NEAR(contextFit(c.intent, obj(c.features), obj(c.attrs)), c.want, 1e-9);
  }
}

TEST(RankingTest, MetadataTextScore) {
  core::Entity e{
      .canonicalName = "Blue Train", .sortName = "Blue Train", .description = "Hard bop classic"};
  e.attrs = obj(R"({"artist":"John Coltrane","year":1957})");
  EXPECT_DOUBLE_EQ(metadataTextScore("  ", e), 0.5);
  EXPECT_DOUBLE_EQ(metadataTextScore("blue!", e), 1);
  // The comma and question mark are stripped and case is ignored, so two of the three words are
  // found.
  EXPECT_DOUBLE_EQ(metadataTextScore("COLTRANE, bop? ballads", e), 2.0 / 3);
  EXPECT_DOUBLE_EQ(metadataTextScore("1957 reggae", e), 0.5);
}

Result artistResult(std::string id, std::string artist) {
  Result r;
  r.id = id;
  r.entity.id = id;
  // An empty artist leaves the attribute out, which diversify treats as no artist.
  if (!artist.empty()) r.entity.attrs["artist"] = artist;
  return r;
}

std::vector<std::string> resultIds(const std::vector<Result>& rs) {
  std::vector<std::string> out;
  for (const Result& r : rs) out.push_back(r.id);
  return out;
}

TEST(RankingTest, DiversifyHoldsBackAThirdOfOneArtist) {
  // "a " differs from "A" in case and spacing, yet has to count towards the same artist, or a3
  // would not be held back.
  std::vector<Result> rs = {artistResult("a1", "A"), artistResult("a2", "a "),
                            artistResult("a3", "A"), artistResult("b", "B"),
                            artistResult("c", "C"),  artistResult("d", "D")};
  std::vector<Result> got = diversify(rs, 5);
  // diversify returns all six results with a3 last; the resize makes the cut that a caller would
  // make.
  got.resize(5);
  EXPECT_EQ(resultIds(got), (std::vector<std::string>{"a1", "a2", "b", "c", "d"}));

  // Too few others: the held result fills the gap in its turn.
  std::vector<Result> short_ = {artistResult("a1", "A"), artistResult("a2", "A"),
                                artistResult("a3", "A"), artistResult("b", "B")};
  EXPECT_EQ(resultIds(diversify(short_, 5)), (std::vector<std::string>{"a1", "a2", "b", "a3"}));

  // No artist is never held back; fewer than three results never move.
  std::vector<Result> none = {artistResult("x", ""), artistResult("y", ""), artistResult("z", "")};
  EXPECT_EQ(resultIds(diversify(none, 2)), (std::vector<std::string>{"x", "y", "z"}));
  std::vector<Result> two = {artistResult("a1", "A"), artistResult("a2", "A")};
  EXPECT_EQ(resultIds(diversify(two, 1)), (std::vector<std::string>{"a1", "a2"}));
}

TEST(RankingTest, SortByScoreThenSortName) {
  // The input has the lowest score first and "b" before "B", so neither the input order nor
  // stability alone can produce the expected result.
  std::vector<Result> rs(3);
  rs[0].id = "low", rs[0].score = 0.1, rs[0].entity.sortName = "A";
  rs[1].id = "tie-b", rs[1].score = 0.5, rs[1].entity.sortName = "b";
  rs[2].id = "tie-B", rs[2].score = 0.5, rs[2].entity.sortName = "B";
  sortResults(rs);
  EXPECT_EQ(resultIds(rs), (std::vector<std::string>{"tie-B", "tie-b", "low"}));
}

TEST(RankingTest, LimitsAndConversions) {
  EXPECT_EQ(effectiveLimit(0, 25), 25);
  EXPECT_EQ(effectiveLimit(-3, 25), 25);
  // A limit above 200 becomes 25 instead of 200, and the last case shows the same for a default
  // that is too large.
  EXPECT_EQ(effectiveLimit(300, 25), 25);
  EXPECT_EQ(effectiveLimit(500, 25), 25);
  EXPECT_EQ(effectiveLimit(200, 25), 200);
  EXPECT_EQ(effectiveLimit(0, 400), 25);

  EXPECT_EQ(spaceForModel(" Local-Audio-DSP "), "audio");
  EXPECT_EQ(spaceForModel("acoustic-v2"), "audio");
  EXPECT_EQ(spaceForModel("openai-clip"), "visual");
  EXPECT_EQ(spaceForModel("text-embed-3"), "semantic");

  const base::JsonValue text(" 0.75 "), junk("fast"), num(3);
  EXPECT_DOUBLE_EQ(numberOf(&text), 0.75);
  EXPECT_DOUBLE_EQ(numberOf(&junk), 0);
  EXPECT_DOUBLE_EQ(numberOf(&num), 3);
  EXPECT_DOUBLE_EQ(numberOf(nullptr), 0);
  const base::JsonValue d(8.5);
  EXPECT_EQ(textForm(&d), "8.5");
  // " a" and "a " are equal once trimmed, so the second is dropped along with the two blanks.
  EXPECT_EQ(uniqueIDs({" a", "", "b", "a ", "  "}), (std::vector<std::string>{"a", "b"}));
}

}  // namespace
}  // namespace orvane::semantic
