/*
 * Sends requests through Service::Ask and checks the plan, the answer and what reached the
 * collaborators behind it. The fixture supplies the service, a store filled by entity(), a
 * visibility filter and an engine that keeps the queries it was given and answers with preset
 * results or a preset error. A test arranges these first, then asks, then reads the returned plan
 * or the recorded calls. Name searches go to the store unless recordNameSearches() has put a
 * recording hook in its place, so a test that reads searched must install the hook before it asks.
 */
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "agentapi/service.h"
#include "agentapi/test_fixture.h"
#include "base/text.h"

namespace orvane::agentapi {
namespace {
namespace ask {

using V = std::vector<std::string>;

class AgentAsk : public testing::AgentFixture {
 protected:
  // The answer to the request; a failure is reported and gives an empty
  // answer.
  AskAnswer ask(std::string_view request) {
    // EXPECT and not ASSERT, because gtest's fatal assertions only compile in functions returning
    // void. The streamed message is evaluated only on failure, so error() is not touched when the
    // call succeeded.
    auto r = svc.Ask(ctx(), request);
    EXPECT_TRUE(r) << request << ": " << r.error().message();
    return r ? std::move(*r) : AskAnswer{};
  }
  // Success yields the text "no error", so a request that should have failed shows up as a plain
  // string mismatch against the expected message.
  std::string askError(std::string_view request) {
    auto r = svc.Ask(ctx(), request);
    return r ? "no error" : r.error().message();
  }
  // Every name search is recorded and answered with nameResults.
  void recordNameSearches() {
    // The hook holds this and reads nameResults and nameErr when it is called, so a test may set
    // either one after installing it. The query and limit are recorded before the error check, so
    // a failing search is still counted.
    svc.NameSearch = [this](const base::Context&, std::string_view q,
                            int64_t limit) -> base::Result<std::vector<graph::SearchGroup>> {
      searched.emplace_back(q);
      searchLimits.push_back(limit);
      if (nameErr) return nameErr;
      // The same group comes back whatever the query was. Ask has to drop hits whose names differ
      // by itself, and it does so by comparing names and not by the group's type or total.
      return std::vector<graph::SearchGroup>{
          graph::SearchGroup{.type = "music.album", .total = 1, .results = nameResults}};
    };
  }
  // The ids the plan's reference selector names; empty without one.
  static V referenceOf(const AskAnswer& a) {
    // Ask adds the "reference" selector only once an entity has been settled on, so an empty list
    // covers all of: no marker, no hit, and several candidates.
    for (const auto& s : a.plan.selectors) {
      if (s.id == "reference") return s.ids;
    }
    return {};
  }

  // searched and searchLimits grow together, one entry per search. nameResults starts empty, so by
  // default a search runs but finds nothing.
  V searched;
  std::vector<int64_t> searchLimits;
  std::vector<graph::SearchResult> nameResults;
  base::Error nameErr;
};

TEST_F(AgentAsk, MediaTargetFromKeywords) {
  struct Case {
    std::string request;
    std::string mode;
    std::string type;
  };
  // Matching is by whole words: "musical" and "gamers" contain keywords but name no target.
  // "TV-Shows" splits into "tv" and "shows", and the first decides. The café literal is written in
  // two pieces because a "b" straight after \xa9 would be read as another hex digit of the escape.
  const std::vector<Case> cases = {
      {"recommend some albums", "music", "music.album"},
      {"TV-Shows please", "tv", "tv.show"},
      {"the last episodes", "tv", "tv.episode"},
      // The generic word gives way to a precise one of its mode, later on.
      {"some music, albums only", "music", "music.album"},
      {"music", "music", "music.track"},
      // ... but not to one of another mode.
      {"music podcasts", "music", "music.track"},
      // The first precise word wins.
      {"a film about an album", "movies", "movies.movie"},
      {"albums with music", "music", "music.album"},
      // Digits and non-ASCII letters split words; no keyword, no target.
      {"podcasts2episodes", "podcasts", "podcasts.podcast"},
      {"caf\xc3\xa9"
       "books",
       "audiobooks", "audiobooks.book"},
      {"12345", "", ""},
      {"musical gamers", "", ""},
  };
  for (const auto& c : cases) {
    // Names the request in any failure below, since all the cases share the same assertion lines.
    SCOPED_TRACE(c.request);
    auto a = ask(c.request);
    ASSERT_TRUE(a.plan.similarity);
    EXPECT_EQ(a.plan.similarity->mode, c.mode);
    EXPECT_EQ(a.plan.similarity->entityType, c.type);
  }
}

TEST_F(AgentAsk, ReferenceName) {
  recordNameSearches();
  struct Case {
    std::string request;
    std::string name;  // "" when no search runs
  };
  // Markers and ends are found in a lower-cased copy but the name is cut from the request, so its
  // capitals survive. In "albums like 'Blue Train'?" the "?" ends the name first and the quotes
  // are trimmed after. In "(Blue Train)." nothing ends the name, and the dot and parentheses go in
  // the one trim. "albums like   ?" leaves "?", whose end marker is at position 0, so the name is
  // empty and no search runs.
  const std::vector<Case> cases = {
      {"albums like Blue Train", "Blue Train"},
      {"albums LIKE Blue Train, but louder", "Blue Train"},
      {"albums like \"Blue Train\"", "Blue Train"},
      {"albums like (Blue Train).", "Blue Train"},
      {"albums like 'Blue Train'?", "Blue Train"},
      {"something similar to Kind of Blue but not jazz", "Kind of Blue"},
      {"films in the vein of Alien WITHOUT gore", "Alien"},
      {"songs like Heroes; loud", "Heroes"},
      {"songs like Heroes with the strings", "Heroes"},
      {"songs like Heroes except the live ones", "Heroes"},
      // The earliest marker counts; later ones are part of the name.
      {"music in the vein of Low like Heroes", "Low like Heroes"},
      {"music like Low similar to Heroes", "Low similar to Heroes"},
      // A marker needs its blanks; an empty name searches nothing.
      {"like Heroes", ""},
      {"songs unlike Heroes", ""},
      {"albums like \"\"", ""},
      {"albums like   ?", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    // The fixture lives for the whole loop, so the records are emptied to keep one case's search
    // out of the next.
    searched.clear();
    searchLimits.clear();
    auto a = ask(c.request);
    if (c.name.empty()) {
      EXPECT_EQ(searched, V{});
    } else {
      EXPECT_EQ(searched, V{c.name});
      EXPECT_EQ(searchLimits, std::vector<int64_t>{25});
    }
    EXPECT_EQ(referenceOf(a), V{}) << "nothing is named so";
  }
}

TEST_F(AgentAsk, ReferenceResolvesToOneVisibleEntity) {
  entity("a1", "music.album", "Blue Train");
  entity("a2", "music.album", "Blue Train Live");
  entity("t1", "music.track", "Blues");
  // The name cut out is "blue train". The comparison ignores case but needs the whole name, so
  // "Blue Train" matches and "Blue Train Live" does not, even if the search returns both.
  auto a = ask("albums like blue train, please");
  EXPECT_EQ(referenceOf(a), V{"a1"});
  ASSERT_TRUE(a.plan.similarity);
  EXPECT_EQ(a.plan.similarity->entityType, "music.album");
  EXPECT_EQ(a.plan.similarity->seedSource, "reference");
  EXPECT_TRUE(a.plan.similarity->excludeSeeds);
  EXPECT_EQ(a.sets["reference"], V{"a1"});
  // The ranking is seeded by the album in its default spaces and avoids it.
  ASSERT_EQ(engine.queries.size(), 1u);
  // q refers into the engine's list of queries, so it is used up before the next ask can grow that
  // list.
  const auto& q = engine.queries[0];
  EXPECT_EQ(q.avoidIds, V{"a1"});
  V seeds;
  for (const auto& p : q.probes) {
    // Keeps only the probes seeded by an entity; the probe for the request text is passed over.
    // The comparison below also fixes the order of the spaces.
    if (p.kind == semantic::kProbeNearID) seeds.push_back(p.seedId + "/" + p.space);
  }
  EXPECT_EQ(seeds, (V{"a1/semantic", "a1/audio"}));

  // A catalogue-ranked result names the reference.
  engine.results = {semantic::Result{
      .entity = {.id = "a2", .type = "music.album", .modeId = "music"}, .id = "a2"}};
  // The preset result has no evidence and no name, description or attributes, so neither of the
  // first two explanations applies and the sentence falls back to the catalogue ranking.
  // "music.album" loses its mode prefix and becomes "album".
  a = ask("albums like Blue Train");
  ASSERT_EQ(a.results.size(), 1u);
  EXPECT_EQ(a.results[0].explanation,
            "A catalog-ranked album for \"Blue Train\"; richer similarity signals are still being "
            "built.");
}

TEST_F(AgentAsk, AmbiguousOrHiddenReference) {
  entity("a1", "music.album", "Blue Train");
  entity("a2", "music.album", "Blue Train");
  entity("s1", "tv.show", "Blue Train");
  // Three of that name and no mode: none is the reference.
  auto a = ask("something like Blue Train");
  // Without a mode the pick needs exactly one candidate in all, and there are three.
  EXPECT_EQ(referenceOf(a), V{});
  ASSERT_TRUE(a.plan.similarity);
  EXPECT_EQ(a.plan.similarity->seedSource, "");
  EXPECT_TRUE(a.plan.selectors.empty());
  // The only one of the asked mode is.
  EXPECT_EQ(referenceOf(ask("a tv show like Blue Train")), V{"s1"});
  // Two albums of the mode are still ambiguous.
  EXPECT_EQ(referenceOf(ask("albums like Blue Train")), V{});
  // A candidate the caller may not see does not count.
  hideAllBut({"a2", "s1"});
  // Visibility is applied before the pick: with a1 hidden, a2 is the one music candidate left,
  // although s1 is still visible.
  EXPECT_EQ(referenceOf(ask("albums like Blue Train")), V{"a2"});
  hideAllBut({"a2"});
  EXPECT_EQ(referenceOf(ask("something like Blue Train")), V{"a2"});
}

TEST_F(AgentAsk, GenericTargetTakesTheReferenceType) {
  entity("ar", "music.artist", "Miles Davis");
  entity("sh", "tv.show", "Twin Peaks");
  struct Case {
    std::string request;
    V reference;
    std::string mode;
    std::string type;
  };
  // Only the generic word "music" adopts the reference's type, and only within the same mode;
  // "tracks" is precise and stays music.track. Twin Peaks is not of the mode music, but as the
  // only candidate it is still picked.
  const std::vector<Case> cases = {
      {"music like Miles Davis", {"ar"}, "music", "music.artist"},
      {"tracks like Miles Davis", {"ar"}, "music", "music.track"},
      // A reference of another mode seeds the ranking but keeps the target.
      {"music like Twin Peaks", {"sh"}, "music", "music.track"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    auto a = ask(c.request);
    EXPECT_EQ(referenceOf(a), c.reference);
    ASSERT_TRUE(a.plan.similarity);
    EXPECT_EQ(a.plan.similarity->mode, c.mode);
    EXPECT_EQ(a.plan.similarity->entityType, c.type);
  }
}

TEST_F(AgentAsk, PlanAndAnswer) {
  engine.ids = {"x1"};
  auto a = ask("  ambient music  ");
  // The whole text is compared, so field names, their order and the omission of unset fields are
  // all fixed here. No selectors, seedSource or excludeSeeds appear because the request names no
  // reference.
  EXPECT_EQ(base::ToJSON(a.plan),
            R"({"version":1,"similarity":{"text":"ambient music",)"
            R"("textSpaces":[{"space":"semantic","weight":1}],"mode":"music",)"
            R"("entityType":"music.track","rank":{"similarity":0.75,"popularity":0.05,)"
            R"("context":0.05,"novelty":0.15,"preference":0.2,"diversify":true},"limit":20},)"
            R"("return":"results"})");
  // Only the start, the joint between basis and results, and the end are checked, which leaves the
  // content of the result itself open.
  std::string json = base::ToJSON(a);
  EXPECT_TRUE(json.starts_with(R"({"plan":{"version":1,)")) << json;
  EXPECT_NE(json.find(R"(},"basis":"vector","results":[{"entity":)"), std::string::npos) << json;
  EXPECT_TRUE(json.ends_with(R"(],"sets":{},"paths":{}})")) << json;
  ASSERT_EQ(engine.queries.size(), 1u);
  EXPECT_EQ(engine.queries[0].limit, 20);
}

TEST_F(AgentAsk, Explanations) {
  using Ev = semantic::VectorEvidence;
  struct Case {
    std::string name;
    std::string request;
    semantic::Result result;
    std::string want;
  };
  // Has no name, description or attributes, so a case using it unchanged can match no request
  // word.
  const core::Entity album{.id = "r", .type = "music.album", .modeId = "music"};
  auto described = [&](std::string description) {
    core::Entity e = album;
    e.description = std::move(description);
    return e;
  };
  // Evidence is tried first, then metadata words, then the catalogue sentence. An evidence entry
  // without a space still counts as evidence and reads "indexed similarity". For "drone, drone
  // piano ambient" the repeated "drone" is skipped, "piano" is the second word taken, and the
  // limit of two stops the scan before "ambient". With mode "tv" the prefix "tv." does not fit
  // "music.album", so the full type is shown.
  const std::vector<Case> cases = {
      {"two spaces",
       "x",
       {.entity = album,
        .id = "r",
        .similarity = 0.874,
        .evidence = {Ev{.space = "semantic"}, Ev{.space = "audio"}}},
       "A 87% semantic and audio similarity match for your request."},
      {"half rounds up",
       "x",
       {.entity = album, .id = "r", .similarity = 0.865, .evidence = {Ev{.space = "semantic"}}},
       "A 87% semantic similarity match for your request."},
      {"below half rounds down",
       "x",
       {.entity = album, .id = "r", .similarity = 0.864, .evidence = {Ev{.space = "semantic"}}},
       "A 86% semantic similarity match for your request."},
      {"spaces distinct and trimmed",
       "x",
       {.entity = album,
        .id = "r",
        .similarity = 1,
        .evidence = {Ev{.space = " audio "}, Ev{.space = "audio"}, Ev{.space = " "}}},
       "A 100% audio similarity match for your request."},
      {"no space named",
       "x",
       {.entity = album, .id = "r", .similarity = 0.5, .evidence = {Ev{}}},
       "A 50% indexed similarity match for your request."},
      {"evidence beats metadata",
       "ambient",
       {.entity = described("ambient"),
        .id = "r",
        .similarity = 0.2,
        .evidence = {Ev{.space = "semantic"}}},
       "A 20% semantic similarity match for your request."},
      {"one metadata word",
       "some Ambient music for reading",
       {.entity = described("Soft AMBIENT drones"), .id = "r"},
       "Matches \"ambient\" in its local catalog metadata."},
      {"two words at most, in request order",
       "drone, drone piano ambient",
       {.entity = described("ambient drone piano"), .id = "r"},
       "Matches \"drone\" and \"piano\" in its local catalog metadata."},
      {"attributes and names count",
       "jazz like Coltrane",
       {.entity = {.id = "r",
                   .type = "music.album",
                   .canonicalName = "Blue Train",
                   .modeId = "music",
                   .attrs = {{"artist", "John Coltrane"}}},
        .id = "r"},
       "Matches \"coltrane\" in its local catalog metadata."},
      {"short and stop words are not named",
       "recommend similar music for me, ok",
       {.entity = described("recommend similar music for me, ok"), .id = "r"},
       "A catalog-ranked album; richer similarity signals are still being built."},
      {"kind without a mode id",
       "x",
       {.entity = {.id = "r", .type = "music.album"}, .id = "r"},
       "A catalog-ranked album; richer similarity signals are still being built."},
      {"kind of another mode's type",
       "x",
       {.entity = {.id = "r", .type = "music.album", .modeId = "tv"}, .id = "r"},
       "A catalog-ranked music.album; richer similarity signals are still being built."},
      {"kind without a type",
       "x",
       {.entity = {.id = "r"}, .id = "r"},
       "A catalog-ranked item; richer similarity signals are still being built."},
      {"digits only",
       "1234 5678",
       {.entity = described("1234 5678"), .id = "r"},
       "A catalog-ranked album; richer similarity signals are still being built."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    engine.results = {c.result};
    auto a = ask(c.request);
    // Fatal, because the next line indexes the first result.
    ASSERT_EQ(a.results.size(), 1u);
    EXPECT_EQ(a.results[0].explanation, c.want);
  }
}

TEST_F(AgentAsk, Errors) {
  // Blank input is turned down after trimming, before any search or ranking takes place.
  EXPECT_EQ(askError(""), "request required");
  EXPECT_EQ(askError(" \t\n "), "request required");
  // The name search's error fails the request as it is.
  recordNameSearches();
  nameErr = base::Error::New("index closed");
  EXPECT_EQ(askError("albums like Blue Train"), "index closed");
  nameErr = {};
  // So does the ranking's.
  engine.err = base::Error::New("ranking down");
  EXPECT_EQ(askError("albums"), "ranking down");
  // Comes last because the service has no engine from here on. The different message shows that
  // the absence is reported without a ranking being tried.
  svc.engine = nullptr;
  EXPECT_EQ(askError("albums"), "agent query service unavailable");
}

TEST_F(AgentAsk, LongTextsAreCutAtACharacterBoundary) {
  recordNameSearches();
  // 1 + 2 * 1500 bytes; 2000 bytes would end inside a character.
  std::string wide = "x";
  for (int i = 0; i < 1500; ++i) wide += "\xc3\xa9";
  // The "x" shifts every two-byte character to an odd offset, so a character boundary falls after
  // each odd number of bytes: 1 + 2 * 999 = 1999 is the last one within 2000.
  const std::string want = wide.substr(0, 1999);

  auto a = ask(wide);
  ASSERT_TRUE(a.plan.similarity);
  EXPECT_EQ(a.plan.similarity->text, want);

  // A request of a million bytes is answered, from its first 2000.
  std::string huge = "albums like Blue Train ";
  while (huge.size() < 1000000) huge += "ambient ";
  huge.resize(1000000);
  a = ask(huge);
  ASSERT_TRUE(a.plan.similarity);
  EXPECT_EQ(a.plan.similarity->text, base::TrimSpace(std::string_view(huge).substr(0, 2000)));
  // The reference name comes from the cut text too.
  const std::string_view afterMarker = std::string_view(huge).substr(12, 2000 - 12);
  EXPECT_EQ(searched.back(), base::TrimSpace(afterMarker));
}

// The texts of the ranking and the library search are cut the same way.
TEST_F(AgentAsk, RankingAndSearchTextsAreCut) {
  recordNameSearches();
  std::string wide = "x";
  for (int i = 0; i < 1500; ++i) wide += "\xc3\xa9";
  const std::string want = wide.substr(0, 1999);

  SemanticRequest req{.text = wide};
  // The cut has to reach the request's own text and each probe's text separately; "short" shows
  // that a text under the limit passes unchanged.
  req.probes = {semantic::Probe{.kind = "text", .text = wide, .space = "semantic"},
                semantic::Probe{.kind = "text", .text = "short", .space = "audio"}};
  ASSERT_TRUE(svc.SemanticSearch(ctx(), req));
  ASSERT_EQ(engine.queries.size(), 1u);
  const auto& q = engine.queries[0];
  EXPECT_EQ(q.probe.text, want);
  ASSERT_EQ(q.probes.size(), 2u);
  EXPECT_EQ(q.probes[0].text, want);
  EXPECT_EQ(q.probes[1].text, "short");

  auto found = svc.SearchLibrary(ctx(), SearchRequest{.q = wide});
  ASSERT_TRUE(found) << found.error().message();
  EXPECT_EQ(searched, V{want});
  // The answer echoes the text that was searched for, not the longer one the caller sent.
  EXPECT_EQ(found->query, want);
}

// With NameSearch set, the library search, the plan selectors and the
// reference of a request all search through it and never the store.
TEST_F(AgentAsk, NameSearchIsTheSearchUsed) {
  entity("a1", "music.album", "Stored Name");
  recordNameSearches();
  // The hook gives a1 another name than the store does, so each lookup below shows which of the
  // two searches answered it.
  nameResults = {graph::SearchResult{
      .id = "a1", .type = "music.album", .canonicalName = "Indexed Name", .modeId = "music"}};

  auto found = svc.SearchLibrary(ctx(), SearchRequest{.q = "Indexed", .limit = 7});
  ASSERT_TRUE(found) << found.error().message();
  ASSERT_EQ(found->groups.size(), 1u);
  EXPECT_EQ(found->groups[0].results, nameResults);

  QueryPlan plan{.selectors = {PlanSelector{.id = "s", .query = " Indexed ", .limit = 5}}};
  auto ran = svc.ExecuteQueryPlan(ctx(), plan);
  ASSERT_TRUE(ran) << ran.error().message();
  EXPECT_EQ(ran->sets["s"], V{"a1"});

  // The name is compared with the search hit, and the entity is then loaded by id. That is why a1
  // is accepted although its stored name differs.
  auto a = ask("albums like Indexed Name");
  EXPECT_EQ(referenceOf(a), V{"a1"});

  // One entry per caller, in call order: library search, plan selector, reference. The selector's
  // query " Indexed " arrives trimmed, and each caller passes its own limit, 25 being the one Ask
  // uses for references.
  EXPECT_EQ(searched, (V{"Indexed", "Indexed", "Indexed Name"}));
  EXPECT_EQ(searchLimits, (std::vector<int64_t>{7, 5, 25}));

  // Without it, the store's search: the stored name is found, the other
  // is not.
  svc.NameSearch = nullptr;
  EXPECT_EQ(referenceOf(ask("albums like Indexed Name")), V{});
  EXPECT_EQ(referenceOf(ask("albums like Stored Name")), V{"a1"});
}

}  // namespace ask
}  // namespace
}  // namespace orvane::agentapi
