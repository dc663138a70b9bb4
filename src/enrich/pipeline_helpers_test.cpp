/*
 * Checks the shared enrichment rules on small in-memory values, without network, files or a stored
 * catalogue. Each test builds its own data, so the tests can run in any order. The table-driven
 * ones open a SCOPED_TRACE per row, so a failed expectation tells which row it came from. Rules
 * that need a provider get stub providers, some of them held in real Registry objects, while
 * identifier rules get short lists built by hand.
 */
#include "enrich/pipeline_helpers.h"

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace orvane::enrich {
namespace {

using core::ExternalID;

// Takes both strings by value and moves them in. Other fields of the identifier keep their
// defaults, so a row depends on kind and value alone.
ExternalID xid(std::string provider, std::string value) {
  return {.provider = std::move(provider), .externalId = std::move(value)};
}

TEST(PipelineHelpersTest, TextsAndAttributes) {
  // Five texts become three: " a" and "a" are equal once trimmed, so the first position wins, the
  // empty text goes, and "A" stays because letter case counts.
  EXPECT_EQ(uniqueStrings({" a", "a", "", "b ", "A"}), (std::vector<std::string>{"a", "b", "A"}));

  const base::JsonObject attrs{{"i", 42}, {"f", -3.9}, {"s", "7"}, {"b", true}};
  EXPECT_EQ(attrInt(attrs, "i"), 42);
  // Cutting toward zero gives -3, where rounding down would give -4.
  EXPECT_EQ(attrInt(attrs, "f"), -3);
  // A text of digits is not parsed, and a boolean is not taken as 1.
  EXPECT_EQ(attrInt(attrs, "s"), 0);
  EXPECT_EQ(attrInt(attrs, "b"), 0);
  EXPECT_EQ(attrInt(attrs, "missing"), 0);
}

TEST(PipelineHelpersTest, EnrichmentInputTitle) {
  const struct {
    base::JsonObject attrs;
    std::string want;
  } cases[] = {
      {{{"title", " T "}, {"scanTitle", "S"}, {"name", "N"}}, "T"},
      {{{"title", 12}, {"scanTitle", "S"}}, "S"},  // a number is no title
      {{{"title", "  "}, {"name", "N"}}, "N"},
      {{}, "Canonical"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    // The canonical name is padded so that the row without attributes also proves the fallback is
    // trimmed. In the row before it a blank title and a missing scanTitle are both passed over to
    // reach "N".
    core::Entity e{.canonicalName = " Canonical ", .attrs = c.attrs};
    EXPECT_EQ(enrichmentInputTitle(e), c.want);
  }
}

TEST(PipelineHelpersTest, TrackIdentities) {
  auto id = [](std::string provider, std::string value) {
    core::ExternalID e;
    e.provider = std::move(provider);
    e.externalId = std::move(value);
    return e;
  };
  const struct {
    std::string name;
    std::vector<core::ExternalID> ids;
    // A recording identifier implies a track identity but not the reverse; the "deezer track" row
    // is the only one where the two flags differ.
    bool recording, track;
  } identities[] = {
      {"none", {}, false, false},
      {"recording", {id(" MusicBrainz.Recording ", "abc")}, true, true},
      {"bare musicbrainz", {id("musicbrainz", "abc")}, true, true},
      {"blank value", {id("musicbrainz", "  ")}, false, false},
      {"release is no recording", {id("musicbrainz.release", "abc")}, false, false},
      {"deezer track", {id("Deezer.Track", "42")}, false, true},
      {"deezer album", {id("deezer.album", "42")}, false, false},
  };
  for (const auto& c : identities) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(hasMBRecordingExternalID(c.ids), c.recording);
    EXPECT_EQ(hasTrackIdentity(c.ids), c.track);
  }
}

TEST(PipelineHelpersTest, ProviderClasses) {
  const struct {
    std::string id;
    // The flags are stated separately because the classes are not complements: "apple" and
    // "plugin" belong to none, so not being offline does not make a provider a network one. The
    // dot matters too, as "plugin." matches the prefix and "plugin" does not.
    bool offline, network, dataset;
  } cases[] = {
      {"acousticbrainz", true, false, false}, {" NFO ", true, false, false},
      {"localmusic", true, false, true},      {"imdb_datasets", true, false, true},
      {"plugin.", false, true, false},        {"Plugin.Lyrics", false, true, false},
      {"MusicBrainz", false, true, false},    {"podcastdirectory", false, true, false},
      {"apple", false, false, false},         {"plugin", false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(isOfflineProvider(c.id), c.offline);
    EXPECT_EQ(isNetworkProvider(c.id), c.network);
    EXPECT_EQ(isLocalDatasetProvider(c.id), c.dataset);
  }
  // Trimming must remove the trailing tab as well as the leading spaces.
  EXPECT_EQ(normalizeProviderID("  TheAudioDB\t"), "theaudiodb");
}

// The smallest provider a registry accepts: it never finds anything and only its identifier
// varies. It does not derive from VersionedProvider, so it also stands for a provider without a
// version.
class StubProvider : public Provider {
 public:
  explicit StubProvider(std::string id) : id_(std::move(id)) {}
  base::Result<Outcome> Enrich(const base::Context&, const Input&) const override {
    return NotFound();
  }
  // Serving a single mode lets the tests show that a registered network provider does not count
  // for other modes.
  bool ForMode(std::string_view mode) const override { return mode == "music"; }
  std::string ID() const override { return id_; }

 private:
  std::string id_;
};

// Derives publicly from both interfaces, which is what lets the dynamic_cast in CapabilityOf cross
// from Provider to VersionedProvider.
class VersionedStub : public StubProvider, public VersionedProvider {
 public:
  VersionedStub(std::string id, std::string version)
      : StubProvider(std::move(id)), version_(std::move(version)) {}
  std::string ProviderVersion() const override { return version_; }

 private:
  std::string version_;
};

TEST(PipelineHelpersTest, NetworkModesAndImplementationVersions) {
  Registry local;
  local.Register(std::make_shared<StubProvider>("nfo"));
  local.Register(std::make_shared<StubProvider>("localmusic"));
  EXPECT_FALSE(modeHasNetworkEnrich(&local, "music"));
  EXPECT_FALSE(modeHasNetworkEnrich(nullptr, "music"));
  // Starts from the two offline providers and adds one more, so the changed answer for "music" is
  // due to deezer alone.
  Registry online = local;
  online.Register(std::make_shared<StubProvider>("deezer"));
  EXPECT_TRUE(modeHasNetworkEnrich(&online, "music"));
  EXPECT_FALSE(modeHasNetworkEnrich(&online, "movies")) << "deezer serves music only";

  EXPECT_EQ(providerImplementationVersion(StubProvider("x")), "provider-cache.v1:1");
  // The version " 2 " is trimmed before it is appended; the blank one below falls back to "1", the
  // same text a provider without the capability gets.
  EXPECT_EQ(providerImplementationVersion(VersionedStub("x", " 2 ")), "provider-cache.v1:2");
  EXPECT_EQ(providerImplementationVersion(VersionedStub("x", "  ")), "provider-cache.v1:1");
}

TEST(PipelineHelpersTest, UsefulIdentity) {
  const struct {
    std::string type;
    std::vector<ExternalID> ids;
    // The same kind can count for one type and not for another: bare "musicbrainz" identifies a
    // track but neither an album nor a film.
    bool want;
  } cases[] = {
      {"movies.movie", {xid(" TMDB ", "603")}, true},
      {"movies.movie", {xid("tmdb", " ")}, false},
      {"movies.movie", {xid("musicbrainz", "x")}, false},
      {"tv.season", {xid("tmdb.tv", "1")}, true},
      {"music.album", {xid(" MusicBrainz.Release_Group ", "rg")}, true},
      {"music.album", {xid("musicbrainz.release_group", "  ")}, false},
      {"music.album", {xid("musicbrainz", "x")}, false},
      {"music.artist", {xid("theaudiodb.artist", "1")}, true},
      {"music.track", {xid("musicbrainz", "rec")}, true},
      {"music.track", {xid("deezer.track", "1")}, true},
      {"music.track", {xid("itunes.track", "1")}, true},
      {"music.track", {xid("discogs.release", "1")}, false},
      {"music.composer", {}, false},
      {"music.composer", {xid("anything", "1")}, true},
      {"games.game", {}, false},
      {"plugmode.thing", {}, true},  // a plug-in mode needs none
      {"nodot", {}, true},
  };
  for (const auto& c : cases) {
    // Types repeat across rows, so the trace adds the first identifier's kind; the empty check
    // keeps ids[0] from being read on an empty list.
    SCOPED_TRACE(c.type + (c.ids.empty() ? "" : " " + c.ids[0].provider));
    EXPECT_EQ(entityHasUsefulIdentity(c.type, c.ids), c.want);
  }
  // The wanted providers are normalised as well as the held kinds, so a padded upper-case " TMDB "
  // still matches.
  EXPECT_TRUE(hasAnyExternalID({xid("tmdb", "603")}, {" TMDB "}));
  EXPECT_FALSE(hasAnyExternalID({xid("tmdb", "")}, {"tmdb"}));
  EXPECT_FALSE(hasAnyExternalID({}, {}));
}

TEST(PipelineHelpersTest, LocalDatasetCoverage) {
  const struct {
    std::string type, kind;
    bool want;
  } cases[] = {
      {"movies.movie", "imdb", true},          {"tv.season", "imdb", false},
      {"music.album", "discogs.master", true}, {"music.album", "deezer.album", false},
      {"music.artist", "discogs", true},       {"games.game", "imdb", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type + " " + c.kind);
    // Every other field of the result stays at its default, so type and kind alone decide: "imdb"
    // covers a film but not a season.
    Result r{.externalIds = {xid(c.kind, "1")}};
    EXPECT_EQ(localDatasetCoverageSufficient(c.type, &r), c.want);
  }
  EXPECT_FALSE(localDatasetCoverageSufficient("movies.movie", nullptr));
}

TEST(PipelineHelpersTest, ArtworkDescriptionAndCredits) {
  Result poster{.artworkPaths = {{.kind = "poster", .path = "https://x/p.jpg"}}};
  EXPECT_TRUE(hasPrimaryImageArt("movies.movie", poster));
  EXPECT_FALSE(hasPrimaryImageArt("music.album", poster)) << "albums count covers only";
  EXPECT_FALSE(hasPrimaryImageArt("music.artist", Result{.artworkPaths = {{.kind = "cover"}}}));

  core::Artwork cover{.kind = "cover"};
  // The kind already fits; only the materialized flag, set on the next line, turns the answer to
  // true.
  EXPECT_FALSE(hasMaterializedPrimaryArtworkRows("music.album", {cover}));
  cover.materialized = true;
  EXPECT_TRUE(hasMaterializedPrimaryArtworkRows("music.album", {cover}));
  EXPECT_FALSE(hasMaterializedPrimaryArtworkRows("music.composer", {cover}));

  // The text is 53 characters long, but trimming leaves exactly 50, and the limit must be
  // exceeded; 51 is the shortest text that passes.
  EXPECT_FALSE(hasUsefulDescription("  " + std::string(50, 'a') + " "));
  EXPECT_TRUE(hasUsefulDescription(std::string(51, 'a')));
  // Code points, not bytes: 26 two-byte letters are 52 bytes.
  std::string umlauts;
  for (int i = 0; i < 26; ++i) umlauts += "\xc3\xa4";
  EXPECT_FALSE(hasUsefulDescription(umlauts));

  EXPECT_TRUE(entityTypeNeedsCredits("podcasts.episode"));
  EXPECT_FALSE(entityTypeNeedsCredits("music.album"));

  // A "cast" list is searched for a text, so numbers alone fail and a mixed list passes. A
  // "credits" list only has to be non-empty: one empty object inside is enough.
  const struct {
    std::string name;
    base::JsonObject attrs;
    bool want;
  } credits[] = {
      {"cast texts", {{"cast", base::JsonArray{"Ann"}}}, true},
      {"cast mixed", {{"cast", base::JsonArray{1, "Ann"}}}, true},
      {"cast numbers only", {{"cast", base::JsonArray{1, 2}}}, false},
      {"credits object", {{"credits", base::JsonObject{{"Name", "Ann"}}}}, true},
      {"credits empty list", {{"credits", base::JsonArray{}}}, false},
      {"credits list", {{"credits", base::JsonArray{base::JsonObject{}}}}, true},
      {"credits null", {{"credits", nullptr}}, false},
      {"nothing", {}, false},
  };
  for (const auto& c : credits) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(entityHasCredits(core::Entity{.attrs = c.attrs}), c.want);
  }
}

TEST(PipelineHelpersTest, MergeIdentifiersAndAttributes) {
  const auto merged =
      mergeExternalIDs({xid("musicbrainz.recording", "abc"), xid("tmdb", "1")},
                       {xid("MusicBrainz.recording", "abc"), xid("tmdb", "1"), xid("tmdb", "2")});
  // Five identifiers go in and one exact repeat, "tmdb" with "1", drops out. The ASSERT stops the
  // test on a wrong size, before the indexing below could run past the end.
  ASSERT_EQ(merged.size(), 4u);
  EXPECT_EQ(merged[2].provider, "MusicBrainz.recording") << "kinds compare exactly";
  EXPECT_EQ(merged[3].externalId, "2");

  EXPECT_TRUE(mergeAttrMaps({}, {}).empty());
  const base::JsonObject second{{"a", 1}, {"b", 2}};
  EXPECT_EQ(mergeAttrMaps({}, second), second);
  // A key holding null still counts as present, so the 1 of the second map does not replace it,
  // while the missing "b" is filled in.
  const base::JsonObject first{{"a", nullptr}};
  const base::JsonObject both = mergeAttrMaps(first, second);
  EXPECT_TRUE(both.at("a").is_null()) << "the first map wins, even with null";
  EXPECT_EQ(both.at("b"), 2);
  EXPECT_EQ(first.size(), 1u) << "inputs unchanged";
}

TEST(PipelineHelpersTest, ProviderTiming) {
  using std::chrono::microseconds;
  // Each 1600 microseconds shows as 1 ms, but the sum of 3200 is divided once and gives 3, not 1 +
  // 1 = 2. The empty reason leaves no "reason" member.
  const base::JsonObject t =
      providerTiming("TMDb", true, "error", "", microseconds(1600), microseconds(1600), false,
                     base::errorf("tmdb http status 500"));
  EXPECT_EQ(base::ToJSON(t),
            R"({"duration_ms":3,"error":"tmdb http status 500","found":false,)"
            R"("network":true,"provider":"TMDb","run_ms":1,"status":"error","wait_ms":1})");
  // A default Error means success, so no "error" member appears, even as an empty text.
  const base::JsonObject ok = providerTiming("nfo", false, "ok", "cached_result", {}, {}, true, {});
  EXPECT_EQ(ok.at("reason"), "cached_result");
  EXPECT_FALSE(ok.contains("error"));
  const base::JsonObject masked =
      providerTiming("tmdb", true, "error", "", {}, {}, false,
                     base::errorf("get /3/KEY123/movie: reset"), {"KEY123"});
  EXPECT_EQ(masked.at("error"), "get /3/[redacted]/movie: reset");
}

TEST(PipelineHelpersTest, MaskSecrets) {
  // The padded secret must match in its trimmed form, and the blank ones must be skipped, since an
  // empty search text would match at every position.
  const std::vector<std::string> secrets = {" k3y/Secret+1 ", "", "  ", "abc"};
  EXPECT_EQ(
      maskSecrets("GET https://api.example.com/json/k3y/Secret+1/search.php: status 500", secrets),
      "GET https://api.example.com/json/[redacted]/search.php: status 500");
  // A slash is encoded as %2F and a plus as %2B; the second copy uses lower-case hex digits and
  // must be masked too.
  EXPECT_EQ(maskSecrets("https://api.example.com/k3y%2FSecret%2B1/x and k3y%2fSecret%2b1", secrets),
            "https://api.example.com/[redacted]/x and [redacted]");
  // Adjacent occurrences are each replaced, not only the first.
  EXPECT_EQ(maskSecrets("abcabc", secrets), "[redacted][redacted]");
  EXPECT_EQ(maskSecrets("nothing here", {}), "nothing here");
}

}  // namespace
}  // namespace orvane::enrich
