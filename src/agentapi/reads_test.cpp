#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "agentapi/facet_cache.h"
#include "agentapi/service.h"
#include "agentapi/test_fixture.h"

namespace orvane::agentapi {
namespace {
namespace reads {

using V = std::vector<std::string>;

// Ten tracks t0..t9 by one artist, of which the odd ones are hidden.
class AgentVisibility : public testing::AgentFixture {
 protected:
  void SetUp() override {
    // The base fixture must be set up first, and the artist stored before the loop, since each
    // track is related to it.
    AgentFixture::SetUp();
    entity("artist", "music.artist", "Glow Artist");
    for (int i = 0; i < 10; ++i) {
      std::string id = "t" + std::to_string(i);
      // The doubled braces are fmt escapes, so track 3 gets the attributes {"genre":["pop","g3"]}:
      // one genre shared by all the tracks and one of its own.
      entity(id, "music.track", "Glow Track " + std::to_string(i),
             fmt::format(R"({{"genre":["pop","g{}"]}})", i));
      relate(id, "artist", "music.by");
      all.push_back(id);
      if (i % 2 == 0) visible.push_back(id);
      if (i % 2 == 1) hidden.push_back(id);
    }
    // The engine is given the hidden ids too, so keeping them out of an answer is left to the
    // service and the tests can see whether it does.
    engine.ids = all;
    // This list must name the same tracks as visible, plus the artist. If the loop's even and odd
    // split changes, change it here as well.
    hideAllBut({"artist", "t0", "t2", "t4", "t6", "t8"});
  }

  // The first hidden id the text names, or "".
  std::string leaked(const std::string& text) {
    for (const auto& id : hidden) {
      // The quotes make this match a whole JSON string, so t1 is not found inside a longer id such
      // as "t10", nor in a name like "Glow Track 1".
      if (text.find("\"" + id + "\"") != std::string::npos) return id;
    }
    return "";
  }

  // Filled in ascending id order. GetEntityIncludes relies on that when it compares a sorted list
  // with visible.
  V all, visible, hidden;
};

TEST_F(AgentVisibility, NoToolAnswersAHiddenID) {
  svc.AllowPlayerControl = true;
  svc.AllLibraries = true;
  struct Case {
    std::string tool;
    std::string args;
  };
  // Hidden ids are tried both as direct input (ids, avoidIds, boostIds) and as things a search, a
  // graph step or a facet could come upon. In the query plan, c steps on from what b reached, so a
  // hidden track could also come in through the graph.
  const std::vector<Case> cases = {
      {"search_library", R"({"q":"Glow"})"},
      {"search_library", R"({"q":"glow","type":"music.track"})"},
      {"search_library", R"({})"},
      {"semantic_search", R"({"text":"glow","ids":["t1","t2"],"avoidIds":["t3"]})"},
      {"find_similar", R"({"seedId":"t0","boostIds":["t5","t6"]})"},
      {"traverse_graph", R"({"startIds":["artist"],"steps":[{"direction":"incoming"}]})"},
      {"execute_query_plan",
       R"({"selectors":[{"id":"a","query":"Glow Track","limit":50}],)"
       R"("traversals":[{"id":"b","from":"a","steps":[{}]},{"id":"c","from":"b","steps":[{}]}],)"
       R"("similarity":{"seedSource":"a","candidateSource":"c"}})"},
      {"facet_browse", R"({"facet":"genre","limit":100})"},
      {"get_entity", R"({"id":"artist","include":["relationships"]})"},
      {"build_playlist", R"({"intent":"glow","ids":["t1","t2"]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool + " " + c.args);
    std::string got = call(c.tool, c.args);
    // An error text would name no hidden id and so pass the next check for nothing. rfind with
    // position 0 tests only the start of the text: it gives 0 for an answer beginning with "error"
    // and npos otherwise.
    ASSERT_EQ(got.rfind("error", 0), std::string::npos) << got;
    EXPECT_EQ(leaked(got), "") << got;
    // Every visible id still reaches an answer that lists them.
    if (c.tool == "search_library" || c.tool == "semantic_search") {
      // t8 is the last visible track, so finding it shows that the answer is neither empty nor cut
      // short by the filtering.
      EXPECT_NE(got.find("\"t8\""), std::string::npos) << got;
    }
  }
  // Nor do the engine's inputs name a hidden id.
  for (const auto& q : engine.queries) {
    for (const auto* list : {&q.candidateIds, &q.avoidIds, &q.boostIds}) {
      // leaked looks for quoted ids, so a bare id is wrapped in quotes before it is passed.
      for (const auto& id : *list) EXPECT_EQ(leaked("\"" + id + "\""), "") << id;
    }
    for (const auto& p : q.probes) EXPECT_EQ(leaked("\"" + p.seedId + "\""), "") << p.seedId;
  }
}

// A hidden id and one that does not exist must give the same error text, otherwise a caller could
// tell from the wording that the entity is there.
TEST_F(AgentVisibility, HiddenEntitiesAreNotFound) {
  svc.AllowPlayerControl = true;
  struct Case {
    std::string tool;
    std::string args;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"get_entity", R"({"id":"t1"})", "error: entity not found"},
      {"get_entity", R"({"id":"missing"})", "error: entity not found"},
      {"features", R"({"id":"t3"})", "error: entity not found"},
      {"find_similar", R"({"seedId":"t5"})", "error: seed entity not found"},
      {"find_similar", R"({"seedId":"missing"})", "error: seed entity not found"},
      {"semantic_search", R"({"seedId":"t7"})", "error: entity not found"},
      {"semantic_search", R"({"probes":[{"kind":" NEAR_ID ","seedId":"t9"}]})",
       "error: entity not found"},
      {"playback", R"({"action":"play_now","ids":["t0","t1"]})", "error: entity not found"},
      {"radio_feedback", R"({"id":"t1","thumb":"up"})", "error: entity not found"},
  };
  int published = 0;
  // Counts the commands that get as far as being published, and reports one player reached for
  // each.
  svc.PublishPlayback = [&](const base::Context&, const PlaybackCommand&) {
    ++published;
    return int64_t{1};
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool + " " + c.args);
    EXPECT_EQ(call(c.tool, c.args), c.want);
  }
  // The play_now case mixes visible t0 with hidden t1. One hidden id refuses the whole command, so
  // not even t0 is sent.
  EXPECT_EQ(published, 0);
  // The refusals come before any work: no query reached the engine, and below, no feedback row was
  // stored for t1.
  EXPECT_TRUE(engine.queries.empty());
  EXPECT_EQ(count("SELECT COUNT(*) FROM observations WHERE namespace='agent.feedback'"), 0);
}

// The counts cover the whole filtered set, not a first page of it, and a
// visibility callback is asked once for it.
TEST_F(AgentVisibility, FacetCountsCoverTheVisibleSet) {
  // The albums fall into three groups of 80: a list of mixed values, a single padded string, and
  // an object. The object is there to show that neither its keys nor its values become buckets.
  for (int i = 0; i < 240; ++i) {
    std::string attrs = i % 3 == 0   ? R"({"genre":[" rock ","jazz",5,true,null,{"a":1},""]})"
                        : i % 3 == 1 ? R"({"genre":"  rock  "})"
                                     : R"({"genre":{"rock":"rock"},"other":1})";
    std::string id = fmt::format("a{:03}", i);
    entity(id, "music.album", "Album " + id, attrs);
    visible.push_back(id);
  }
  // The shown set holds 246 ids: 5 even tracks, 240 albums and the artist.
  std::set<std::string> shown(visible.begin(), visible.end());
  shown.insert("artist");
  hideAllBut(shown);
  // Reset here so that the check below counts only the calls made by the next request.
  visibilityCalls = 0;
  auto got =
      call("facet_browse", R"({"facet":" GENRE ","mode":"music",)"
                           R"("filters":[{"attr":"type","op":"eq","value":"music.album"}]})");
  // rock is trimmed and counted from the list and from the plain string, 80 + 80 = 160. The number
  // and the boolean count as text, while null, the nested object and the empty string give no
  // bucket. Equal counts are ordered by value: 5, jazz, true.
  EXPECT_EQ(got, R"({"facet":"genre","buckets":[{"value":"rock","count":160},)"
                 R"({"value":"5","count":80},{"value":"jazz","count":80},)"
                 R"({"value":"true","count":80}]})");
  EXPECT_EQ(visibilityCalls, 1);

  // Tracks: t0..t9 carry pop and their own genre; only the even ones count.
  EXPECT_EQ(call("facet_browse", R"({"facet":"genre","limit":2,)"
                                 R"("filters":[{"attr":"type","op":"eq","value":"music.track"}]})"),
            R"({"facet":"genre","buckets":[{"value":"pop","count":5},{"value":"g0","count":1}]})");
  // The buckets add up to the 246 visible entities; the five odd tracks are missing from the
  // total.
  EXPECT_EQ(call("facet_browse", R"({"facet":"type"})"),
            R"({"facet":"type","buckets":[{"value":"music.album","count":240},)"
            R"({"value":"music.track","count":5},{"value":"music.artist","count":1}]})");
  // Without a callback every entity counts.
  svc.VisibleIDs = nullptr;
  // 240 albums, 10 tracks and the artist make 251. A limit of 0 still returns buckets, so it does
  // not mean none.
  EXPECT_EQ(call("facet_browse", R"({"facet":"mode","limit":0})"),
            R"({"facet":"mode","buckets":[{"value":"music","count":251}]})");
  // An unknown facet is answered with an empty list rather than an error, and the quote in its
  // name comes back escaped.
  EXPECT_EQ(call("facet_browse", R"({"facet":"a\"b"})"), R"({"facet":"a\"b","buckets":[]})");
}

TEST_F(AgentVisibility, SearchLibraryModes) {
  // The album added next is not in the set SetUp admitted, so with the callback in place it would
  // stay hidden.
  svc.VisibleIDs = nullptr;
  entity("alb", "music.album", "Quiet Album", R"({"label":"Glowing Records"})");
  auto search = callValue("search_library", R"({"q":"Glow","mode":"tv"})");
  ASSERT_TRUE(search.is_object());
  EXPECT_EQ(search.as_object().at("query").as_string(), "Glow");
  EXPECT_TRUE(search.as_object().contains("groups"));
  EXPECT_FALSE(search.as_object().contains("items"));

  // A type turns on filter mode, where the attributes are searched too.
  auto filtered = callValue("search_library", R"({"q":" GLOWING ","type":"music.album"})");
  // Only the label holds the word, as the name is "Quiet Album". The match also shows that the
  // query is trimmed and its case ignored.
  ASSERT_TRUE(filtered.is_object());
  EXPECT_EQ(base::ToJSON(filtered.as_object().at("count")), "1");
  EXPECT_EQ(filtered.as_object().at("items").as_array()[0].as_object().at("id").as_string(), "alb");

  auto listed = callValue("search_library", R"({"q":"  ","limit":3,"orderBy":"canonical_name"})");
  ASSERT_TRUE(listed.is_object());
  // The catalogue holds twelve entities here, so count is the number of items returned under the
  // limit, not the number that matched.
  EXPECT_EQ(base::ToJSON(listed.as_object().at("count")), "3");
}

TEST_F(AgentVisibility, GetEntityIncludes) {
  exec(
      "INSERT INTO observations(id,subject_type,subject_id,namespace,key,value_type,num_value,"
      "source,created_at) VALUES('o1','entity','t0','local.audio','energy','number',0.25,"
      "'local.audio','2024-01-01T00:00:00Z')");
  // Include names are accepted with padding and in any case. Artwork was asked for and there is
  // none, hence an empty list, while features was not asked for and has no member at all.
  auto got = callValue("get_entity", R"({"id":"artist","include":[" Artwork ","RELATIONSHIPS"]})");
  ASSERT_TRUE(got.is_object());
  const auto& o = got.as_object();
  EXPECT_EQ(base::ToJSON(o.at("artwork")), "[]");
  EXPECT_FALSE(o.contains("features"));
  V neighbours;
  for (const auto& r : o.at("relationships").as_array()) {
    neighbours.push_back(std::string(r.as_object().at("entity").as_object().at("id").as_string()));
  }
  // Sorted so that the test does not depend on the order in which relationships are returned.
  std::sort(neighbours.begin(), neighbours.end());
  EXPECT_EQ(neighbours, visible);

  EXPECT_EQ(call("features", R"({"id":"t0"})"),
            R"({"id":"t0","available":true,"features":{"energy":0.25},)"
            R"("vector":{"available":false,"spaces":[]},"waveform":{"available":false}})");
  // t2 has no observation, so its features are null, whereas t0 above reports the stored energy.
  EXPECT_EQ(call("features", R"({"id":"t2"})"),
            R"({"id":"t2","available":false,"features":null,)"
            R"("vector":{"available":false,"spaces":[]},"waveform":{"available":false}})");
  auto withFeatures = callValue("get_entity", R"({"id":"t0","include":["features"]})");
  ASSERT_TRUE(withFeatures.is_object());
  EXPECT_EQ(base::ToJSON(withFeatures.as_object().at("features").as_object().at("available")),
            "true");
}

// A waveform alone makes features available; a stored vector lists its
// space.
TEST_F(AgentVisibility, FeaturesOfWaveformsAndVectors) {
  exec(
      "INSERT INTO libraries(id,name,mode_id,library_type,created_at,updated_at) "
      "VALUES('lib','Music','music','music','2024-01-01T00:00:00Z','2024-01-01T00:00:00Z')");
  exec("INSERT INTO files(id,library_id,uri,path) VALUES('f','lib','file:///a.flac','/a.flac')");
  // The three blob bytes 01 02 ff come back in the answer as the base64 text "AQL/".
  exec(
      "INSERT INTO waveform_peaks(id,file_id,entity_id,resolution,channels,sample_count,"
      "duration_ms,format,blob,analyzer_version) VALUES('w','f','t4',100,2,50,1000,'u8',"
      "X'0102ff','wf-1')");
  exec(
      "INSERT INTO feature_vectors(id,subject_type,subject_id,space,model,model_version,dim,"
      "vector_blob,created_at) VALUES('v','entity','t6','audio','clap','2',3,X'00',"
      "'2024-01-01T00:00:00Z')");
  EXPECT_EQ(call("features", R"({"id":"t4"})"),
            R"({"id":"t4","available":true,"features":null,)"
            R"("vector":{"available":false,"spaces":[]},"waveform":{"available":true,)"
            R"("resolution":100,"channels":2,"sampleCount":50,"durationMs":1000,"format":"u8",)"
            R"("analyzerVersion":"wf-1","data":"AQL/"}})");
  // features is null for t6, yet available is true: the stored vector is enough for that.
  EXPECT_EQ(call("features", R"({"id":"t6"})"),
            R"({"id":"t6","available":true,"features":null,"vector":{"available":true,)"
            R"("spaces":[{"space":"audio","model":"clap","version":"2","dim":3}]},)"
            R"("waveform":{"available":false}})");
}

// find_similar's two ways of probing, and the seed's mode when asked.
TEST_F(AgentVisibility, FindSimilarQueries) {
  svc.ProfileID = "p1";
  ASSERT_EQ(call("find_similar", R"({"seedId":"t0","by":"Metadata","sameMode":true,)"
                                 R"("continuityWeight":0.4,"profileId":"other"})")
                .rfind("error", 0),
            std::string::npos);
  ASSERT_EQ(call("find_similar", R"({"seedId":"t2"})").rfind("error", 0), std::string::npos);
  ASSERT_EQ(engine.queries.size(), 2u);
  const auto& meta = engine.queries[0];
  EXPECT_EQ(meta.modeId, "music");
  // The service's own profile wins over the "other" sent in the request.
  EXPECT_EQ(meta.profileId, "p1");
  EXPECT_EQ(meta.probe.kind, "text");
  // Probing by metadata builds the text from the seed's name, a space and its attributes as JSON.
  EXPECT_EQ(meta.probe.text, R"(Glow Track 0 {"genre":["pop","g0"]})");
  EXPECT_EQ(meta.probe.seedId, "t0");
  EXPECT_EQ(meta.probe.space, "audio");
  EXPECT_EQ(meta.rank, (semantic::RankSpec{.similarity = 0.8,
                                           .popularity = 0.1,
                                           .novelty = 0.1,
                                           .continuityWeight = 0.4,
                                           .diversify = true}));
  const auto& near = engine.queries[1];
  // Without sameMode the query is not limited to the seed's mode, and without "by" the probe is
  // the seed id alone.
  EXPECT_EQ(near.modeId, "");
  EXPECT_EQ(near.probe, (semantic::Probe{.kind = "near_id", .seedId = "t2"}));
  EXPECT_EQ(near.rank, (semantic::RankSpec{.similarity = 0.8,
                                           .popularity = 0.05,
                                           .context = 0.05,
                                           .novelty = 0.1,
                                           .diversify = true}));
}

// A kept count is served without a statement while the catalogue is
// unchanged, and counted again after a write.
TEST_F(AgentVisibility, FacetCountsKeptPerGeneration) {
  FacetCache cache;
  svc.facetCache = &cache;
  const FacetRequest req{.facet = "genre", .limit = 3};
  // Any statement run under this context fails with the given message, so a successful answer
  // under it can only have come from the cache.
  auto noStatement = base::sqlite::WithStatementFault(
      ctx(), [](std::string_view) { return base::Error::New("no statement expected"); });
  svc.VisibleIDs = nullptr;
  auto first = svc.FacetBrowse(ctx(), req);
  ASSERT_TRUE(first) << first.error().message();
  auto kept = svc.FacetBrowse(noStatement, req);
  ASSERT_TRUE(kept) << kept.error().message();
  EXPECT_EQ(kept->buckets, first->buckets);
  entity("new", "music.track", "New", R"({"genre":"pop"})");
  // The write above made the kept count stale, so the service has to count again and runs into the
  // failing statement.
  EXPECT_EQ(svc.FacetBrowse(noStatement, req).error().message(), "no statement expected");
  auto counted = svc.FacetBrowse(ctx(), req);
  ASSERT_TRUE(counted) << counted.error().message();
  // Ten tracks plus the new one, as no callback hides the odd ones here.
  EXPECT_EQ(counted->buckets.at(0), (FacetBucket{"pop", 11}));

  // Callers who see different ids never share a kept count.
  hideAllBut({"t0", "t2"});
  auto two = svc.FacetBrowse(ctx(), req);
  ASSERT_TRUE(two) << two.error().message();
  EXPECT_EQ(two->buckets.at(0), (FacetBucket{"pop", 2}));
  hideAllBut({"t4"});
  auto one = svc.FacetBrowse(ctx(), req);
  ASSERT_TRUE(one) << one.error().message();
  // Both counts are 1, so the order is by value, and g4 comes before pop.
  EXPECT_EQ(one->buckets, (std::vector<FacetBucket>{{"g4", 1}, {"pop", 1}}));
}

}  // namespace reads
}  // namespace
}  // namespace orvane::agentapi
