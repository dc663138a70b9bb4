// A module provider's answers: bare results and envelopes, what counts as
// found, the envelope's error, decoding failures, the input document, and
// the artwork and identity fields a module may not set.
#include "server/plugins/wasm_provider.h"

#include <gtest/gtest.h>

#include <string>

#include "base/json.h"

namespace orvane::server::plugins {
namespace {

TEST(WASMProviderResult, EnvelopesAndBareResults) {
  struct Case {
    const char* label;
    std::string output;
    bool ok;
    bool found;
    std::string overview;  // the result's
    std::string error;     // when not ok
  };
  // Observations alone do not make a bare answer found, but the envelope's own "found" does, since
  // it is taken as given. The blank error is read as a bare result without data, so it is neither
  // a failure nor a find.
  const Case cases[] = {
      {"empty object: a bare, empty result", "{}", true, false, "", ""},
      {"bare result", R"({"Overview":"A film."})", true, true, "A film.", ""},
      {"lower-case member names", R"({"overview":"A film.","genres":["Drama"]})", true, true,
       "A film.", ""},
      {"found false keeps its result", R"({"found":false,"result":{"Overview":"x"}})", true, false,
       "x", ""},
      {"found true without a result", R"({"found":true})", true, true, "", ""},
      {"null result without found", R"({"result":null})", true, false, "", ""},
      {"error wins over found", R"({"error":"quota gone","found":true})", false, false, "",
       "quota gone"},
      {"blank error alone is no envelope", R"({"error":"  "})", true, false, "", ""},
      {"only observations: not found",
       R"({"Observations":[{"key":"k","valueType":"text","textValue":"v"}]})", true, false, "", ""},
      {"only observations in a found envelope",
       R"({"found":true,"result":{"Observations":[{"key":"k","valueType":"text","textValue":"v"}]}})",
       true, true, "", ""},
      {"envelope member names in any case", R"({"FOUND":true,"Result":{"Overview":"y"}})", true,
       true, "y", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto got = parseWASMProviderResult(c.output);
    if (!c.ok) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.error);
      // A failed answer has no result to compare, so the checks below must be skipped.
      continue;
    }
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->found, c.found);
    EXPECT_EQ(got->result.overview, c.overview);
  }
}

// Each output fails at a different step. The year is not a whole number, and "Genres" is text
// inside a valid envelope, which must not be read again as a bare result. "not json" does not
// parse at all, while "[1,2]" parses but is no object and fails when read as a result.
TEST(WASMProviderResult, UndecodableOutputsFail) {
  for (const char* output :
       {R"({"Year":1999.5})", R"({"found":true,"result":{"Genres":"x"}})", "not json", "[1,2]"}) {
    SCOPED_TRACE(output);
    EXPECT_FALSE(parseWASMProviderResult(output));
  }
}

// Covers all three places that hold artwork: the result, a related entity and an episode. Entries
// are removed, but the related entity and the episode that held them stay.
TEST(WASMProviderResult, OnlyWebArtworkAndNoIdentityLock) {
  auto got = parseWASMProviderResult(R"({
    "IdentityLockSource": "tmdb",
    "ExternalIDs": [{"provider": "tmdb", "externalId": "603"}],
    "ArtworkPaths": [{"Kind": "poster", "Path": "https://img.example/p.jpg"},
                     {"Kind": "poster", "Path": "/etc/passwd"},
                     {"Kind": "fanart", "Path": "HTTP://img.example/f.jpg"},
                     {"Kind": "poster", "Path": "file:///home/x.jpg"}],
    "Related": [{"Name": "Keanu", "ArtworkPaths": [{"Path": "../x.png"},
                                                   {"Path": "http://img.example/k.jpg"}]}],
    "TVEpisodes": [{"Season": 1, "Episode": 2, "ArtworkPaths": [{"Path": "C:\\x.jpg"}]}]})");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_TRUE(got->found);
  EXPECT_EQ(got->result.identityLockSource, "");
  ASSERT_EQ(got->result.artworkPaths.size(), 2u);
  EXPECT_EQ(got->result.artworkPaths[0].path, "https://img.example/p.jpg");
  EXPECT_EQ(got->result.artworkPaths[1].path, "HTTP://img.example/f.jpg");
  ASSERT_EQ(got->result.related.size(), 1u);
  ASSERT_EQ(got->result.related[0].artworkPaths.size(), 1u);
  EXPECT_EQ(got->result.related[0].artworkPaths[0].path, "http://img.example/k.jpg");
  ASSERT_EQ(got->result.tvEpisodes.size(), 1u);
  // The raw string holds a JSON escape, so the path is C:\x.jpg. Its drive letter and colon look
  // like a scheme but are not http or https.
  EXPECT_TRUE(got->result.tvEpisodes[0].artworkPaths.empty());
}

TEST(WASMProviderInput, NamesTheRecordsFields) {
  enrich::Input in;
  in.entityId = "e1";
  in.modeId = "movies";
  in.entityType = "movies.movie";
  in.title = "The Matrix";
  in.year = 1999;
  // The whole text is compared, which fixes the member names and their order. Empty strings are
  // written as "", while empty attributes and external ids become null.
  EXPECT_EQ(
      wasmEnrichInput(in),
      R"({"EntityID":"e1","ModeID":"movies","EntityType":"movies.movie","Title":"The Matrix",)"
      R"("Year":1999,"FilePath":"","DirPath":"","Attrs":null,"ExternalIDs":null})");
  // With one entry each, both members must change from null to an object and an array. The
  // document is parsed this time, so the check does not depend on how the nested values are laid
  // out.
  in.attrs["runtime"] = 136;
  in.externalIds.push_back({.provider = "imdb", .externalId = "tt0133093"});
  auto v = base::ParseJson(wasmEnrichInput(in));
  ASSERT_TRUE(v);
  const auto& o = v->as_object();
  EXPECT_EQ(o.at("Attrs").as_object().at("runtime").as_int64(), 136);
  EXPECT_EQ(o.at("ExternalIDs").as_array().at(0).as_object().at("externalId").as_string(),
            "tt0133093");
}

TEST(WASMProvider, EnrichThroughTheCall) {
  Plugin plugin;
  plugin.manifest.id = "films";
  std::string seen;
  auto provider = newWASMProvider(plugin, [&](const base::Context&, std::string_view input) {
    // The view points into a document that lives only as long as the call, so the text is copied
    // to be checked afterwards.
    seen = std::string(input);
    return base::Result<std::string>(std::string(R"({"found":true,"result":{"Year":1999}})"));
  });
  EXPECT_EQ(provider->ID(), "plugin.films");
  // The mode is arbitrary, since a module provider accepts every one.
  EXPECT_TRUE(provider->ForMode("music"));
  enrich::Input in;
  in.title = "The Matrix";
  auto out = provider->Enrich(base::Context::Background(), in);
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_TRUE(out->found);
  // The result is optional in an outcome, so it is checked before its year is read.
  ASSERT_TRUE(out->result);
  EXPECT_EQ(out->result->year, 1999);
  EXPECT_NE(seen.find(R"("Title":"The Matrix")"), std::string::npos);

  auto empty = newWASMProvider(plugin, [](const base::Context&, std::string_view) {
    return base::Result<std::string>(std::string());
  });
  // An empty output is a success that carries no result at all, which differs from a result
  // without data such as the one "{}" gives.
  auto none = empty->Enrich(base::Context::Background(), in);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->found);
  EXPECT_FALSE(none->result);

  auto failing = newWASMProvider(plugin, [](const base::Context&, std::string_view) {
    return base::Result<std::string>(base::Error::New("wasm result too large"));
  });
  auto err = failing->Enrich(base::Context::Background(), in);
  ASSERT_FALSE(err);
  // The error of the call comes through Enrich unchanged, so the caller sees the host's own
  // message.
  EXPECT_EQ(err.error().message(), "wasm result too large");
}

}  // namespace
}  // namespace orvane::server::plugins
