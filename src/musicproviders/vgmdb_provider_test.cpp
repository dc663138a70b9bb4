/*
 * Tests run the provider in two ways: whole Enrich calls against a fake service, and direct calls
 * of the path, text and key functions on literal values. A calling test builds the fake with its
 * routes, hands it to NewVGMdbProvider as an option, and afterwards reads the requests the fake
 * recorded, so it checks what was sent as well as what came back. Most rules sit in tables of
 * named cases, whose name goes into the failure trace. Several literals are cut to the header's
 * limits (8 words, depth 6, 1 MiB), so changing a constant there means reworking the rows that sit
 * on its edge.
 */
#include "musicproviders/vgmdb_provider.h"

#include <gtest/gtest.h>

#include "enrich/secure_client.h"
#include "httpclient/testing/fake_service.h"
#include "musicproviders/testing/fake_vgmdb.h"
#include "musicproviders/testing/outcome_checks.h"
#include "musicproviders/testing/provider_checks.h"

namespace orvane::musicproviders {
namespace {

using httpclient::testing::FakeRoute;
using httpclient::testing::FakeService;
using testing::heldID;
using testing::musicInput;

// Exactly kVGMdbMinWords words: the shortest text that is taken. Dropping one word turns every
// expected hit built from it into a miss.
constexpr std::string_view kVGMdbEightWords = "one two three four five six seven eight";

// Sets the URL apart from the value, so a case can make the two disagree and show which one
// decides.
core::ExternalID vgmdbLinkedID(std::string provider, std::string_view value, std::string url) {
  core::ExternalID id = heldID(std::move(provider), value);
  id.url = std::move(url);
  return id;
}

// The plain input of the calling tests: a bare number under the kind "vgmdb" takes its prefix from
// the entity type, which gives "/album/79".
enrich::Input album79() { return musicInput("music.album", {heldID("vgmdb", "79")}); }

// Any request answered with body and status.
FakeRoute vgmdbAnswer(std::string body, int status = 200) {
  // The prefix match on "/" answers whatever record path is asked for, so a test on this route has
  // to check the target itself if it matters.
  return FakeRoute{.path = "/", .body = std::move(body), .status = status, .prefix = true};
}

// Follows one album through the entire call: identifier to path, path to request, answer to
// Result. The link points at the public web site although the request went to the fake, because
// the two bases are separate settings.
TEST(VGMdbProviderTest, DescribesAnAlbumFromItsRecord) {
  FakeService fake({testing::vgmdbRecordRoute("/album/79", "album_79.json")},
                   testing::fakeVGMdbOptions());
  auto provider = NewVGMdbProvider({testing::useFakeVGMdb(fake)});
  EXPECT_EQ(provider->ID(), "vgmdb");
  const auto* versioned = enrich::CapabilityOf<enrich::VersionedProvider>(*provider);
  ASSERT_NE(versioned, nullptr);
  EXPECT_EQ(versioned->ProviderVersion(), "2");
  // Its spacing is the pipeline's "vgmdb" bucket, not one of its own.
  EXPECT_EQ(enrich::CapabilityOf<enrich::RateLimitedProvider>(*provider), nullptr);

  auto got = provider->Enrich(base::Context::Background(), album79());
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_TRUE(got->found);
  const std::string want =
      "The reprint of the soundtrack & its booklet came out in 2009 with two bonus tracks.";
  const std::string page = "https://vgmdb.net/album/79";
  // The expected Result is built in full and compared as one value, rather than field by field.
  // The same text appears as the overview and as the text block, and the same page address in the
  // block and the link.
  enrich::Result r;
  r.overview = want;
  r.texts = {enrich::TextBlock{.kind = "review", .text = want, .source = "VGMdb", .url = page}};
  r.externalLinks = {enrich::ExternalLink{.label = "VGMdb", .url = page, .provider = "vgmdb"}};
  EXPECT_EQ(*got->result, r);

  auto requests = fake.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  // The record path goes unchanged onto the info origin; the query asks for JSON.
  EXPECT_EQ(requests[0].target, "/album/79?format=json");
  EXPECT_EQ(requests[0].accept, "application/json");
  EXPECT_EQ(requests[0].userAgent, enrich::kUserAgent);
}

// Covers the "bio" side, where artist and composer share one kind of text block, and the handling
// of the web base when the page link is made.
TEST(VGMdbProviderTest, DescribesAnArtistByTheURLItHolds) {
  FakeService fake({testing::vgmdbRecordRoute("/artist/12", "artist_12.json")},
                   testing::fakeVGMdbOptions());
  const std::string bio =
      "Mira Tanaka is a composer of game music who began writing for arcade machines in 1989.";
  struct Case {
    std::string name;
    std::string type;
    std::vector<VGMdbOption> options;
    std::string wantKind;
    std::string wantPage;
  };
  const Case cases[] = {
      {"composer",
       "music.composer",
       {testing::useFakeVGMdb(fake)},
       "bio",
       "https://vgmdb.net/artist/12"},
      {"artist, own web base",
       "music.artist",
       {testing::useFakeVGMdb(fake),
        [](vgmdbProvider& p) { p.webBaseURL = "https://mirror.example/"; }},
       "bio",
       "https://mirror.example/artist/12"},
      {"blank web base: the public site",
       "music.artist",
       {testing::useFakeVGMdb(fake), [](vgmdbProvider& p) { p.webBaseURL = "  "; }},
       "bio",
       "https://vgmdb.net/artist/12"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // All cases share one fake, so its record is emptied first; otherwise the count of one request
    // below would fail from the second case on.
    fake.clearRequests();
    auto provider = NewVGMdbProvider(c.options);
    // The URL names the record whatever the value or the kind say.
    auto got = provider->Enrich(
        base::Context::Background(),
        musicInput(c.type,
                   {vgmdbLinkedID("vgmdb.album", "999", " https://vgmdb.net/artist/12?x=1 ")}));
    ASSERT_TRUE(got) << got.error().message();
    ASSERT_TRUE(got->found);
    EXPECT_EQ(got->result->overview, bio);
    ASSERT_EQ(got->result->texts.size(), 1u);
    EXPECT_EQ(got->result->texts[0].kind, c.wantKind);
    EXPECT_EQ(got->result->texts[0].url, c.wantPage);
    ASSERT_EQ(got->result->externalLinks.size(), 1u);
    EXPECT_EQ(got->result->externalLinks[0].url, c.wantPage);
    ASSERT_EQ(fake.requests().size(), 1u);
    EXPECT_EQ(fake.requests()[0].target, "/artist/12?format=json");
  }
}

// Calls the path function directly, without a provider. Its answer decides the address of the
// request, so the refused forms matter as much as the accepted ones.
TEST(VGMdbProviderTest, RecordPathFromTheIdentifiers) {
  struct Case {
    std::string name;
    std::vector<core::ExternalID> ids;
    std::string type;
    std::string want;  // empty: none
  };
  // Three rules are easy to break here. The artist prefix is tried first, so "vgmdb.album" with 79
  // on an artist gives "/artist/79". An identifier that trims to nothing, such as " / ", is
  // skipped and the next one is tried. A non-blank identifier of a wrong form, such as "album/x",
  // ends the search with no path, even when a good one follows.
  const Case cases[] = {
      {"album by the kind vgmdb", {heldID("vgmdb", "79")}, "music.album", "/album/79"},
      {"the entity type before the album kind",
       {heldID("vgmdb.album", "79")},
       "music.artist",
       "/artist/79"},
      {"composer", {heldID("vgmdb", "79")}, "music.composer", "/artist/79"},
      {"artist kind on an album", {heldID("vgmdb.artist", "5")}, "music.album", "/artist/5"},
      {"album kind", {heldID("vgmdb.album", "5")}, "music.track", "/album/5"},
      {"no prefix for another type", {heldID("vgmdb", "79")}, "music.track", ""},
      {"blanks and slashes around", {heldID("vgmdb", " /album/79/ ")}, "music.artist", "/album/79"},
      {"other kinds of record", {heldID("vgmdb", "org/12")}, "music.album", "/org/12"},
      {"product", {heldID("vgmdb", "product/3")}, "music.album", "/product/3"},
      {"event", {heldID("vgmdb", "event/4")}, "music.album", "/event/4"},
      {"URL path",
       {vgmdbLinkedID("vgmdb", "79", "https://vgmdb.net/artist/12")},
       "music.album",
       "/artist/12"},
      {"URL without a path: the value",
       {vgmdbLinkedID("vgmdb", "79", "https://vgmdb.net/")},
       "music.album",
       "/album/79"},
      {"kind in other letter case ignored",
       {heldID("VGMDB.album", "1"), heldID("vgmdb", "79")},
       "music.album",
       "/album/79"},
      {"blank identifier skipped",
       {heldID("vgmdb", " / "), heldID("vgmdb.album", "8")},
       "music.album",
       "/album/8"},
      {"other services ignored",
       {heldID("discogs", "12"), heldID("vgmdb", "3")},
       "music.album",
       "/album/3"},
      {"climbing path", {heldID("vgmdb", "/../admin")}, "music.album", ""},
      {"climbing URL",
       {vgmdbLinkedID("vgmdb", "79", "https://vgmdb.net/album/../../admin")},
       "music.album",
       ""},
      {"number with letters", {heldID("vgmdb", "album/79x")}, "music.album", ""},
      {"letters only", {heldID("vgmdb", "abc")}, "music.album", ""},
      {"unknown record kind", {heldID("vgmdb", "song/5")}, "music.album", ""},
      {"longer path", {heldID("vgmdb", "album/79/tracks")}, "music.album", ""},
      {"no number", {heldID("vgmdb", "album/")}, "music.album", ""},
      {"escaped path",
       {vgmdbLinkedID("vgmdb", "79", "https://vgmdb.net/album/%37%39")},
       "music.album",
       ""},
      {"query in the value", {heldID("vgmdb", "album/79?format=xml")}, "music.album", ""},
      {"the first usable identifier decides",
       {heldID("vgmdb", "album/x"), heldID("vgmdb", "79")},
       "music.album",
       ""},
      {"none", {}, "music.album", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    VGMdbPath got = vgmdbPathFromIDs(c.ids, c.type);
    EXPECT_EQ(got.path, c.want);
    // The page address exists exactly when the path does, and uses the public site because this
    // function knows nothing of a provider's own web base.
    EXPECT_EQ(got.pageURL, c.want.empty() ? "" : "https://vgmdb.net" + c.want);
  }
}

// Inputs that are not looked up: no request, nothing found, no error.
TEST(VGMdbProviderTest, OutOfScopeInputsSendNothing) {
  // The fake would answer with a text long enough to be taken, so an input looked up by mistake
  // would show up as found and not merely as an extra request.
  const std::string body = R"({"notes":")" + std::string(kVGMdbEightWords) + R"("})";
  FakeService fake({vgmdbAnswer(body)}, testing::fakeVGMdbOptions());
  auto provider = NewVGMdbProvider({testing::useFakeVGMdb(fake)});
  const auto* filter = enrich::CapabilityOf<enrich::InputFilter>(*provider);
  ASSERT_NE(filter, nullptr);

  // A complete album input in which the mode alone is wrong. The track case does the same for the
  // type: its identifier does give a path, "/album/79", yet the provider has no use for tracks.
  enrich::Input otherMode = album79();
  otherMode.modeId = "movies";
  const enrich::Input cases[] = {
      otherMode,
      musicInput("music.track", {heldID("vgmdb.album", "79")}),
      musicInput("music.album", {}),
      musicInput("music.album", {heldID("vgmdb", "/../admin")}),
      musicInput("music.album", {heldID("vgmdb", "album/79x")}),
      musicInput("music.album", {heldID("vgmdb.Album", "79")}),
  };
  for (const auto& in : cases) {
    // These cases have no names, so the trace shows the identifier, or the entity type for the
    // input that holds none.
    SCOPED_TRACE(in.externalIds.empty() ? in.entityType : in.externalIds[0].externalId);
    auto got = provider->Enrich(base::Context::Background(), in);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_FALSE(got->found);
    // WantsInput has to agree with Enrich on each input: a filter that said yes here would pass on
    // work that can find nothing.
    EXPECT_FALSE(filter->WantsInput(in));
  }
  EXPECT_TRUE(fake.requests().empty());

  // The opposite answers, so that a filter refusing everything would not pass.
  EXPECT_TRUE(filter->WantsInput(album79()));
  EXPECT_TRUE(filter->WantsInput(musicInput("music.artist", {heldID("vgmdb.artist", "12")})));
  EXPECT_TRUE(provider->ForMode("music"));
  EXPECT_FALSE(provider->ForMode("movies"));
}

// Wraps value in depth objects under the key "x".
base::JsonValue vgmdbNested(base::JsonValue value, int depth) {
  // Each pass pushes the value one level down: after 6 passes it sits at level 6, with the
  // outermost object at level 0.
  for (int i = 0; i < depth; ++i) value = base::JsonObject{{"x", std::move(value)}};
  return value;
}

// Checks which text is picked and in which order, without any request.
TEST(VGMdbProviderTest, TextOfTheAnswer) {
  const std::string eight(kVGMdbEightWords);
  const std::string seven = "one two three four five six seven";
  const base::JsonValue leaf = base::JsonObject{{"description", eight}};
  struct Case {
    std::string name;
    base::JsonValue value;
    std::string want;
  };
  // The edge rows count levels from 0. A leaf under 6 objects is at level 6 and is read; under 7
  // it is not. With an array around the leaf, 5 objects put the array at level 5 and the leaf at
  // 6, while 6 objects push the leaf to 7. In the markup row the raw text has 7 blank-separated
  // pieces but 9 after cleaning, so it is found only if the words are counted on the cleaned text.
  const Case cases[] = {
      {"eight words", base::JsonObject{{"notes", eight}}, eight},
      {"seven words passed over", base::JsonObject{{"notes", seven}}, ""},
      {"words counted after cleaning",
       base::JsonObject{{"notes", "one <b>two</b> three four five six<br>seven"}}, ""},
      {"keys in any letter case, with _ - and blanks",
       base::JsonArray{base::JsonObject{{" Description_EN ", eight}},
                       base::JsonObject{{"notes-en", "x"}}},
       eight},
      {"notes-en", base::JsonObject{{"notes-en", eight}}, eight},
      {"every text key",
       base::JsonArray{base::JsonObject{{"bio", seven}}, base::JsonObject{{"Biography", seven}},
                       base::JsonObject{{"profile", seven}}, base::JsonObject{{"summary", seven}},
                       base::JsonObject{{"ABOUT", eight}}},
       eight},
      {"other keys not read", base::JsonObject{{"name", eight}, {"descriptions", eight}}, ""},
      {"a text key whose value is not a text", base::JsonObject{{"notes", 12}}, ""},
      {"depth 6 searched", vgmdbNested(leaf, 6), eight},
      {"depth 7 not searched", vgmdbNested(leaf, 7), ""},
      {"arrays count as a level", vgmdbNested(base::JsonArray{leaf}, 5), eight},
      {"arrays count as a level, too deep", vgmdbNested(base::JsonArray{leaf}, 6), ""},
      {"own members before the children",
       base::JsonObject{{"child", base::JsonObject{{"notes", "a child " + eight}}},
                        {"summary", "the top " + eight}},
       "the top " + eight},
      {"members in their order",
       base::JsonObject{{"summary", "first " + eight}, {"notes", "second " + eight}},
       "first " + eight},
      {"children in their order",
       base::JsonArray{base::JsonObject{{"a", seven}},
                       base::JsonObject{{"notes", "first " + eight}},
                       base::JsonObject{{"notes", "second " + eight}}},
       "first " + eight},
      {"a text alone", base::JsonValue(eight), ""},
      {"markup cleaned",
       base::JsonObject{
           {"notes", "Tom &amp; Jerry<br/>sing&nbsp;on <i>three</i> long tracks here"}},
       "Tom & Jerry sing on three long tracks here"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(extractVGMdbJSONText(c.value), c.want);
  }
}

TEST(VGMdbProviderTest, CleanText) {
  // The order of the steps shows in two rows. Tags go before references are decoded, so
  // "&lt;b&gt;" survives as a literal "<b>". A script element goes with its content, so the "<b>"
  // inside its string leaves nothing behind. A "<" without a closing ">" is no tag and stays.
  const std::pair<std::string, std::string> cases[] = {
      {"a &amp; b", "a & b"},
      {"line<br>break<BR/>again", "line break again"},
      {"no&nbsp;break\xC2\xA0space", "no break space"},
      {"<SCRIPT type=x>var a = '<b>';\n</script>kept<style>p{}</style> too", "kept too"},
      {"<p class=\"x\">para\ngraph</p>", "para graph"},
      {"  runs \t of\n\nspace  ", "runs of space"},
      {"&lt;b&gt; decoded after the tags", "<b> decoded after the tags"},
      {"unclosed <b tag", "unclosed <b tag"},
      {"", ""},
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(cleanVGMdbText(in), want);
  }
  // Trimmed and lowered this is "notes-en_x y"; dropping "-", "_" and the inner blank leaves
  // "notesenxy".
  EXPECT_EQ(normalizeVGMdbJSONKey(" Notes-EN_x y "), "notesenxy");
}

// A 404 or an answer without a text is nothing found; every other failure
// is an error the job retries.
TEST(VGMdbProviderTest, AnswersThatAreNotDescriptions) {
  struct Case {
    std::string name;
    FakeRoute route;
    std::string wantError;  // empty: not found without error
  };
  // The opening {"pad":" takes 8 bytes and the closing "} takes 2, hence the 10 taken off: the
  // answer is exactly kVGMdbMaxBytes long. One added blank keeps it valid JSON, so the size is the
  // one thing that can fail it.
  const std::string atLimit = R"({"pad":")" + std::string(kVGMdbMaxBytes - 10, 'x') + R"("})";
  const Case cases[] = {
      {"404", vgmdbAnswer(R"({"error":"not found"})", 404), ""},
      {"no text", vgmdbAnswer(R"({"name":"Harbour Lights"})"), ""},
      {"403", vgmdbAnswer("{}", 403), "vgmdb.info http status 403"},
      {"429", vgmdbAnswer("{}", 429), "vgmdb.info http status 429"},
      {"500", vgmdbAnswer("{}", 500), "vgmdb.info http status 500"},
      {"503", vgmdbAnswer("{}", 503), "vgmdb.info http status 503"},
      {"at the limit", vgmdbAnswer(atLimit), ""},
      {"too large", vgmdbAnswer(atLimit + " "), "vgmdb.info response too large"},
      {"not JSON", vgmdbAnswer("<html>"), "json:"},
  };
  // Guards the sum above: were the frame to change length, the two limit cases would no longer
  // test the limit.
  ASSERT_EQ(atLimit.size(), static_cast<std::size_t>(kVGMdbMaxBytes));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeService fake({c.route}, testing::fakeVGMdbOptions());
    auto provider = NewVGMdbProvider({testing::useFakeVGMdb(fake)});
    auto got = provider->Enrich(base::Context::Background(), album79());
    testing::expectNothingOrError(got, c.wantError);
    // One request even for a 429 or 503: a call does not repeat itself, it reports the failure.
    EXPECT_EQ(fake.requests().size(), 1u);
    if (!got) {
      // The error text may name the service but must not carry the address that was really
      // contacted.
      EXPECT_EQ(got.error().message().find("127.0.0.1"), std::string::npos);
    }
  }
}

// The scheme is checked before anything is sent, so the error comes with an empty request record.
TEST(VGMdbProviderTest, InfoBaseMustBeAWebAddress) {
  FakeService fake({vgmdbAnswer("{}")}, testing::fakeVGMdbOptions());
  auto provider = NewVGMdbProvider(
      {testing::useFakeVGMdb(fake), [](vgmdbProvider& p) { p.infoBaseURL = "file:///etc"; }});
  auto got = provider->Enrich(base::Context::Background(), album79());
  testing::expectNothingOrError(got, "vgmdb.info: unsupported URL scheme");
  EXPECT_TRUE(fake.requests().empty());
}

// The request goes through the call's pacer, which sees the refusal.
TEST(VGMdbProviderTest, RequestsAreTakenThroughThePacer) {
  FakeRoute refused = vgmdbAnswer("{}", 503);
  // The expected text "after 503 60" holds this status and this delay, so the refusal has to reach
  // the pacer with its header and not only as an error of the call.
  refused.headers = {{"Retry-After", "60"}};
  FakeService fake({refused}, testing::fakeVGMdbOptions());
  auto provider = NewVGMdbProvider({testing::useFakeVGMdb(fake)});
  testing::expectRequestsPaced(*provider, album79(), fake, "after 503 60");
}

}  // namespace
}  // namespace orvane::musicproviders
