/*
 * Runs the provider against a fake LRCLIB service and checks both ends: the request that goes out
 * and the outcome made from the answer. A test sets up the fake with its routes, builds the
 * provider with an option that points it at that fake, calls Enrich and then reads the outcome and
 * the recorded requests. Tables of cases cover the query building, the content of answers and the
 * failures, with SCOPED_TRACE naming the case that broke. The hash and query functions are also
 * tested directly, without a service.
 */
#include "musicproviders/lrclib_provider.h"

#include <gtest/gtest.h>

#include "enrich/secure_client.h"
#include "httpclient/testing/fake_service.h"
#include "musicproviders/testing/fake_lrclib.h"
#include "musicproviders/testing/outcome_checks.h"
#include "musicproviders/testing/provider_checks.h"

namespace orvane::musicproviders {
namespace {

using httpclient::testing::FakeRoute;
using httpclient::testing::FakeService;
using testing::heldID;
using testing::musicInput;

// Given to the input as a held identifier and expected back unchanged as the lyric's
// recordingMbid.
constexpr std::string_view kLyricsRecording = "8f7e6d5c-4b3a-4291-8071-605f4e3d2c1b";

// A track of "The Lanterns" titled "Harbour Lights".
enrich::Input lyricsTrack() {
  enrich::Input in = musicInput("music.track", {heldID("musicbrainz.recording", kLyricsRecording)});
  in.attrs["artist"] = "The Lanterns";
  return in;
}

// Any lyrics request answered with body and status.
FakeRoute lyricsAnswer(std::string body, int status = 200) {
  FakeRoute route;
  route.path = "/api/get";
  route.body = std::move(body);
  route.status = status;
  return route;
}

TEST(LRCLIBProviderTest, FetchesTheLyricsOfATrack) {
  FakeService fake({testing::lrclibGetRoute({{"track_name", "Harbour Lights"},
                                             {"artist_name", "The Lanterns"},
                                             {"album_name", "Night Tide"},
                                             {"duration", "184"}},
                                            "harbour_lights.json")},
                   testing::fakeLRCLIBOptions());
  // The option runs after the defaults are set, so it can turn the provider from the public origin
  // to the fake. The fake is declared first and therefore outlives the provider.
  auto provider = NewLRCLIBProvider({testing::useFakeLRCLIB(fake)});
  EXPECT_EQ(provider->ID(), "lrclib");
  enrich::Input in = lyricsTrack();
  // Differs from the "title" attribute on purpose: the track_name in the request shows that the
  // attribute wins, and its outer spaces show the trimming.
  in.title = "Harbour Lights (file title)";
  in.attrs["title"] = " Harbour Lights ";
  in.attrs["album"] = "Night Tide";
  // 183.5 + 0.5 is cut to 184, the duration that the route and the request target below expect.
  in.attrs["duration_sec"] = 183.5;

  auto got = provider->Enrich(base::Context::Background(), in);
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_TRUE(got->found);
  const enrich::Result& r = *got->result;
  ASSERT_EQ(r.lyrics.size(), 1u);
  const core::Lyric& lyric = r.lyrics[0];
  const std::string plain = "Lights along the harbour\nCalling me home";
  const std::string synced = "[00:12.40] Lights along the harbour\n[00:18.90] Calling me home";
  EXPECT_EQ(lyric.provider, "lrclib");
  EXPECT_EQ(lyric.plainText, plain);
  EXPECT_EQ(lyric.lrcText, synced);
  EXPECT_TRUE(lyric.isSynced);
  // The provider hashes the texts as received, so this equality also needs fixture texts without
  // white space around them.
  EXPECT_EQ(lyric.hash, lyricHash({plain, synced}));
  EXPECT_EQ(lyric.recordingMbid, kLyricsRecording);
  // The provider does not set the identifier, language or offset; they must keep their defaults.
  EXPECT_TRUE(lyric.id.empty());
  EXPECT_TRUE(lyric.lang.empty());
  EXPECT_EQ(lyric.offsetMs, 0);
  // The exact count matters: a track that is not instrumental must not carry "instrumental" or
  // "vocal", not even as false.
  ASSERT_EQ(r.attrs.size(), 1u);
  EXPECT_EQ(r.attrs.at("hasLyrics"), true);
  EXPECT_TRUE(r.observations.empty());
  EXPECT_TRUE(r.overview.empty());

  auto requests = fake.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  // The parameters stand in alphabetical order because the query is a std::map, and form encoding
  // turns spaces into "+". A change of container would break this comparison.
  EXPECT_EQ(requests[0].target,
            "/api/get?album_name=Night+Tide&artist_name=The+Lanterns&duration=184&"
            "track_name=Harbour+Lights");
  EXPECT_EQ(requests[0].accept, "application/json");
  EXPECT_EQ(requests[0].userAgent, enrich::kUserAgent);
}

TEST(LRCLIBProviderTest, LyricHash) {
  // Pins the hash format with a fixed digest over five bytes: "abc", its zero byte, and the zero
  // byte of the empty second text. A change of separator or order would alter the hash of the same
  // lyrics.
  EXPECT_EQ(lyricHash({"abc", ""}),
            "0616290e0a45001015ac04f49716fbec564e5bd3301a9e8871c422ef5a691fc1");
  // The zero byte after each text keeps the boundary: "ab"+"c" is not
  // "a"+"bc".
  EXPECT_NE(lyricHash({"ab", "c"}), lyricHash({"a", "bc"}));
  EXPECT_EQ(lyricHash({"abc", ""}).size(), 64u);
}

TEST(LRCLIBProviderTest, QueryOfATrack) {
  using Query = std::map<std::string, std::string>;
  struct Case {
    std::string name;
    base::JsonObject attrs;
    std::string title;
    Query want;
  };
  const Query base{{"artist_name", "The Lanterns"}, {"track_name", "Harbour Lights"}};
  // Adds the expected extra parameters to the two that a complete track has. insert keeps existing
  // keys, so an extra can add a parameter but not replace one of the base.
  auto with = [&](Query extra) {
    Query q = base;
    q.insert(extra.begin(), extra.end());
    return q;
  };
  // An empty want means that the track is not looked up at all. The other rows expect the base
  // query, alone where an album or duration is unusable, or with the one parameter that the row is
  // about.
  const Case cases[] = {
      {"no artist", {{"title", "Harbour Lights"}}, "Harbour Lights", {}},
      {"blank artist", {{"artist", "  "}}, "Harbour Lights", {}},
      {"artist not a text", {{"artist", 7}}, "Harbour Lights", {}},
      {"no track name", {{"artist", "The Lanterns"}, {"title", " "}}, " ", {}},
      {"blank title attribute: the input title",
       {{"artist", "The Lanterns"}, {"title", "  "}},
       " Harbour Lights ",
       base},
      {"blank album left out",
       {{"artist", "The Lanterns"}, {"album", " "}},
       "Harbour Lights",
       base},
      {"duration rounded half up",
       {{"artist", "The Lanterns"}, {"duration_sec", 183.5}},
       "Harbour Lights",
       with({{"duration", "184"}})},
      {"duration rounded down",
       {{"artist", "The Lanterns"}, {"duration_sec", 183.4}},
       "Harbour Lights",
       with({{"duration", "183"}})},
      {"duration as a text",
       {{"artist", "The Lanterns"}, {"duration_sec", " 200 s"}},
       "Harbour Lights",
       with({{"duration", "200"}})},
      {"duration 0", {{"artist", "The Lanterns"}, {"duration_sec", 0}}, "Harbour Lights", base},
      {"negative duration",
       {{"artist", "The Lanterns"}, {"duration_sec", -3}},
       "Harbour Lights",
       base},
      {"infinite duration",
       {{"artist", "The Lanterns"}, {"duration_sec", "inf"}},
       "Harbour Lights",
       base},
      {"duration beyond any count",
       {{"artist", "The Lanterns"}, {"duration_sec", "1e999"}},
       "Harbour Lights",
       base},
      {"album",
       {{"artist", " The Lanterns "}, {"album", " Night Tide "}},
       "Harbour Lights",
       with({{"album_name", "Night Tide"}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    enrich::Input in = musicInput("music.track", {});
    in.title = c.title;
    // Replaces the whole attribute object, so nothing that musicInput may have set can leak into a
    // case.
    in.attrs = c.attrs;
    EXPECT_EQ(lrclibQuery(in), c.want);
  }
}

// Inputs that are not looked up: no request, nothing found, no error.
TEST(LRCLIBProviderTest, OutOfScopeInputsSendNothing) {
  // The prefix route "/" answers any path with real lyrics, so a request sent by mistake would
  // show up twice: as a find and in the request list.
  FakeService fake({FakeRoute{.path = "/", .file = "harbour_lights.json", .prefix = true}},
                   testing::fakeLRCLIBOptions());
  auto provider = NewLRCLIBProvider({testing::useFakeLRCLIB(fake)});
  // The provider is held as a plain enrich::Provider, so its filter side has to be looked up as a
  // capability.
  const auto* filter = enrich::CapabilityOf<enrich::InputFilter>(*provider);
  ASSERT_NE(filter, nullptr);

  enrich::Input noArtist = lyricsTrack();
  noArtist.attrs.erase("artist");
  enrich::Input album = lyricsTrack();
  album.entityType = "music.album";
  // The track has no "title" attribute to fall back from, so blanking the input title leaves no
  // track name.
  enrich::Input noTitle = lyricsTrack();
  noTitle.title = "  ";
  // The album is refused by its entity type; the other two pass that check and stop at the empty
  // query.
  for (const auto* in : {&noArtist, &album, &noTitle}) {
    auto got = provider->Enrich(base::Context::Background(), *in);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_FALSE(got->found);
  }
  EXPECT_TRUE(fake.requests().empty());

  // WantsInput looks at the entity type alone. A track without an artist would pass it too and be
  // turned away only inside Enrich.
  EXPECT_TRUE(filter->WantsInput(lyricsTrack()));
  EXPECT_FALSE(filter->WantsInput(album));
  EXPECT_TRUE(provider->ForMode("music"));
  EXPECT_FALSE(provider->ForMode("movies"));
}

TEST(LRCLIBProviderTest, WhatTheAnswerHolds) {
  // One answer body and what must come of it. When found is false the fields after it are not
  // checked; when lyric is false the texts and hashOf are not.
  struct Case {
    std::string name;
    std::string body;
    bool found;
    bool instrumental;
    bool lyric;
    std::string plain;
    std::string synced;
    std::string hashOf[2];  // the texts the hash is taken over
  };
  // The rows that find nothing leave Enrich at two places. "{}" has no identifier, text or flag
  // and stops at the first check; the two with "id":5 pass it and are stopped at the end, as their
  // blank texts add nothing to the result.
  const Case cases[] = {
      {"instrumental without lyrics",
       R"({"id":5,"instrumental":true,"plainLyrics":null,"syncedLyrics":null})",
       true,
       true,
       false,
       "",
       "",
       {}},
      {"instrumental with lyrics",
       R"({"id":5,"instrumental":true,"plainLyrics":"oh","syncedLyrics":""})",
       true,
       true,
       true,
       "oh",
       "",
       {"oh", ""}},
      {"only synced lyrics",
       R"({"id":5,"syncedLyrics":"[00:01.00] la\n"})",
       true,
       false,
       true,
       "",
       "[00:01.00] la",
       {"", "[00:01.00] la\n"}},
      {"plain lyrics trimmed, hashed as received",
       R"({"id":5,"plainLyrics":"  la la\n"})",
       true,
       false,
       true,
       "la la",
       "",
       {"  la la\n", ""}},
      {"lyrics without an identifier",
       R"({"plainLyrics":"la"})",
       true,
       false,
       true,
       "la",
       "",
       {"la", ""}},
      {"identifier only",
       R"({"id":5,"plainLyrics":"","syncedLyrics":null})",
       false,
       false,
       false,
       "",
       "",
       {}},
      {"white space only",
       R"({"id":5,"plainLyrics":" \n ","syncedLyrics":"\t"})",
       false,
       false,
       false,
       "",
       "",
       {}},
      {"empty answer", R"({})", false, false, false, "", "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeService fake({lyricsAnswer(c.body)}, testing::fakeLRCLIBOptions());
    auto provider = NewLRCLIBProvider({testing::useFakeLRCLIB(fake)});
    auto got = provider->Enrich(base::Context::Background(), lyricsTrack());
    ASSERT_TRUE(got) << got.error().message();
    ASSERT_EQ(got->found, c.found);
    if (!c.found) continue;
    const enrich::Result& r = *got->result;
    if (c.instrumental) {
      EXPECT_EQ(r.attrs.at("instrumental"), true);
      EXPECT_EQ(r.attrs.at("vocal"), "instrumental");
      ASSERT_EQ(r.observations.size(), 1u);
      const auto& o = r.observations[0];
      EXPECT_EQ(o.namespace_, "lyrics");
      EXPECT_EQ(o.key, "instrumental");
      EXPECT_EQ(o.valueType, "text");
      EXPECT_EQ(o.textValue, "true");
      EXPECT_EQ(o.source, "lrclib");
      EXPECT_EQ(o.analyzerVersion, "lrclib/v1");
      EXPECT_EQ(o.confidence, 0.9);
      // The value is carried as text, so the numeric field has to stay unset.
      EXPECT_FALSE(o.numValue);
    } else {
      EXPECT_FALSE(r.attrs.contains("instrumental"));
      EXPECT_FALSE(r.attrs.contains("vocal"));
      EXPECT_TRUE(r.observations.empty());
    }
    if (!c.lyric) {
      EXPECT_TRUE(r.lyrics.empty());
      // An instrumental track without texts has no "hasLyrics" at all, which differs from the
      // false it gets when texts came along.
      EXPECT_FALSE(r.attrs.contains("hasLyrics"));
      continue;
    }
    ASSERT_EQ(r.lyrics.size(), 1u);
    EXPECT_EQ(r.lyrics[0].plainText, c.plain);
    EXPECT_EQ(r.lyrics[0].lrcText, c.synced);
    EXPECT_EQ(r.lyrics[0].isSynced, !c.synced.empty());
    // Hashed from hashOf and not from the trimmed texts: for "  la la\n" the stored text is "la
    // la", yet the hash covers the spaces and the line break.
    EXPECT_EQ(r.lyrics[0].hash, lyricHash({c.hashOf[0], c.hashOf[1]}));
    // False for the instrumental case with "oh", although a lyric is stored for it.
    EXPECT_EQ(r.attrs.at("hasLyrics"), !c.instrumental);
  }
}

// A 404 is nothing found; every other failure is an error the job retries.
TEST(LRCLIBProviderTest, AnswersThatAreNotLyrics) {
  struct Case {
    std::string name;
    FakeRoute route;
    std::string wantError;  // empty: not found without error
  };
  // The JSON around the text takes 18 bytes, 16 before it and 2 after, so 2097152 - 18 = 2097134
  // letters make a body of exactly the limit.
  const std::string atLimit =
      R"({"plainLyrics":")" + std::string(kLRCLIBMaxBytes - 18, 'x') + R"("})";
  // The expected errors are parts of the messages: "not an object" is the end of ReadJSON's text.
  // The "too large" row adds one space to the body at the limit; that is still valid JSON, so only
  // the size can make it fail.
  const Case cases[] = {
      {"404", lyricsAnswer(R"({"code":404,"name":"TrackNotFound"})", 404), ""},
      {"403", lyricsAnswer("{}", 403), "lrclib http status 403"},
      {"429", lyricsAnswer("{}", 429), "lrclib http status 429"},
      {"500", lyricsAnswer("{}", 500), "lrclib http status 500"},
      {"too large", lyricsAnswer(atLimit + " "), "lrclib response too large"},
      {"not JSON", lyricsAnswer("<html>"), "json:"},
      {"not an object", lyricsAnswer("[]"), "not an object"},
      {"member of the wrong type", lyricsAnswer(R"({"instrumental":"yes"})"), "instrumental"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeService fake({c.route}, testing::fakeLRCLIBOptions());
    auto provider = NewLRCLIBProvider({testing::useFakeLRCLIB(fake)});
    auto got = provider->Enrich(base::Context::Background(), lyricsTrack());
    testing::expectNothingOrError(got, c.wantError);
    // One request for each case also shows that Enrich does not retry by itself after a failure.
    EXPECT_EQ(fake.requests().size(), 1u);
  }

  // An answer of exactly the limit is read.
  ASSERT_EQ(atLimit.size(), static_cast<std::size_t>(kLRCLIBMaxBytes));
  FakeService fake({lyricsAnswer(atLimit)}, testing::fakeLRCLIBOptions());
  auto provider = NewLRCLIBProvider({testing::useFakeLRCLIB(fake)});
  auto got = provider->Enrich(base::Context::Background(), lyricsTrack());
  ASSERT_TRUE(got) << got.error().message();
  // This body has no identifier; the plain text alone makes it a find.
  EXPECT_TRUE(got->found);
}

TEST(LRCLIBProviderTest, InstrumentalFixtureThroughTheRoute) {
  FakeService fake(
      {testing::lrclibGetRoute({{"track_name", "Harbour Lights"}}, "instrumental.json")},
      testing::fakeLRCLIBOptions());
  auto provider = NewLRCLIBProvider({testing::useFakeLRCLIB(fake)});
  auto got = provider->Enrich(base::Context::Background(), lyricsTrack());
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_TRUE(got->found);
  EXPECT_TRUE(got->result->lyrics.empty());
  EXPECT_EQ(got->result->attrs.at("vocal"), "instrumental");
}

// The request goes through the call's pacer, which sees the refusal.
TEST(LRCLIBProviderTest, RequestsAreTakenThroughThePacer) {
  // The expected "after 429 30" joins this status with the Retry-After value, so the pacer must be
  // told both.
  FakeRoute refused = lyricsAnswer("{}", 429);
  refused.headers = {{"Retry-After", "30"}};
  FakeService fake({refused}, testing::fakeLRCLIBOptions());
  auto provider = NewLRCLIBProvider({testing::useFakeLRCLIB(fake)});
  testing::expectRequestsPaced(*provider, lyricsTrack(), fake, "after 429 30");
}

}  // namespace
}  // namespace orvane::musicproviders
