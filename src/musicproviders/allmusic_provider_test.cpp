#include "musicproviders/allmusic_provider.h"

#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "enrich/pacing.h"
#include "enrich/secure_client.h"
#include "enrich/testing/recording_pacer.h"
#include "httpclient/testing/fake_service.h"
#include "musicproviders/testing/fake_allmusic.h"
#include "musicproviders/testing/outcome_checks.h"
#include "musicproviders/testing/provider_checks.h"

namespace orvane::musicproviders {
namespace {

using httpclient::testing::FakeRoute;
using testing::FakeAllMusic;
using testing::heldID;
using testing::musicInput;

constexpr std::string_view kAlbumPath = "/album/harbour-lights-mw0001";

// Builds an input whose page address comes from the attribute; ids can add identifiers beside it.
enrich::Input withPage(std::string type, std::string url, std::vector<core::ExternalID> ids = {}) {
  enrich::Input in = musicInput(std::move(type), std::move(ids));
  in.attrs["allmusic_url"] = url;
  return in;
}

// An absent key and an empty list both give an empty vector, so tests that care about absence also
// check the size of attrs.
std::vector<std::string> attrList(const enrich::Result& r, std::string_view key) {
  std::vector<std::string> out;
  auto it = r.attrs.find(key);
  if (it == r.attrs.end()) return out;
  for (const auto& v : it->value().as_array()) out.emplace_back(v.as_string());
  return out;
}

FakeRoute pageBody(std::string_view path, std::string body, int status = 200) {
  FakeRoute route;
  route.path = std::string(path);
  route.body = std::move(body);
  route.status = status;
  return route;
}

TEST(AllMusicProviderTest, ReadsTheMoodsAndThemesOfAPage) {
  FakeAllMusic site({testing::allMusicPageRoute(std::string(kAlbumPath), "album.html"),
                     testing::allMusicPageRoute("/song/lantern-song-mt0002", "themes_only.html")});
  auto provider = NewAllMusicProvider(true, {site.use()});
  EXPECT_EQ(provider->ID(), "allmusic");
  auto bg = base::Context::Background();

  // The blanks around the address must be trimmed: the recorded target below is compared with the
  // bare path.
  auto got = provider->Enrich(
      bg, withPage("music.album", "  " + site.origin() + std::string(kAlbumPath) + " "));
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_TRUE(got->found);
  const enrich::Result& r = *got->result;
  // Repeats ignoring case, an absolute address, a blank label and the genre
  // and style links are left out; only the four references are decoded.
  EXPECT_EQ(attrList(r, "moods"),
            (std::vector<std::string>{"Brooding", "Wistful", "Bittersweet & Warm",
                                      "Caf&#233; Reflective"}));
  EXPECT_EQ(attrList(r, "themes"), (std::vector<std::string>{"Late Night", "Rainy Day's Walk"}));
  // The page supplies these two attributes and nothing else; identifiers and genres stay empty.
  EXPECT_EQ(r.attrs.size(), 2u);
  EXPECT_TRUE(r.externalIds.empty());
  EXPECT_TRUE(r.genres.empty());

  // A track by its identifier, relative to the site: themes alone.
  auto track = provider->Enrich(
      bg, musicInput("music.track", {heldID("AllMusic", " /song/lantern-song-mt0002/ ")}));
  ASSERT_TRUE(track) << track.error().message();
  ASSERT_TRUE(track->found);
  EXPECT_EQ(attrList(*track->result, "themes"), (std::vector<std::string>{"Road Trip"}));
  // A size of 1 shows that "moods" is left out altogether rather than stored as an empty list.
  EXPECT_EQ(track->result->attrs.size(), 1u);

  auto requests = site.service().requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target, kAlbumPath);
  EXPECT_EQ(requests[0].accept, "text/html,application/xhtml+xml");
  EXPECT_EQ(requests[0].userAgent, enrich::kUserAgent);
  EXPECT_EQ(requests[1].target, "/song/lantern-song-mt0002");
}

TEST(AllMusicProviderTest, PageAddress) {
  const std::string site = "https://www.allmusic.com";
  struct Case {
    std::string name;
    std::string attr;  // "allmusic_url"; empty: none
    std::vector<core::ExternalID> ids;
    std::string want;
  };
  // The refused attributes each break one rule or imitate the site. In the user information case
  // the text before "@" looks like the site, but the host is evil.example. In the long identifier
  // case four values are passed over, for being empty, on another host, plain http and of another
  // kind, before the fifth is taken.
  const Case cases[] = {
      {"attribute", site + "/album/a-mw1", {}, site + "/album/a-mw1"},
      {"attribute trimmed, scheme and host in capitals",
       " HTTPS://WWW.AllMusic.com/album/a-mw1 ",
       {},
       "HTTPS://WWW.AllMusic.com/album/a-mw1"},
      {"ftp attribute", "ftp://x/y", {}, ""},
      {"another host", "https://evil.example/x", {}, ""},
      {"plain http on the site", "http://www.allmusic.com/", {}, ""},
      {"another port", "https://www.allmusic.com:8443/album/a-mw1", {}, ""},
      {"user information", "https://www.allmusic.com@evil.example/album/a", {}, ""},
      {"host as a prefix", "https://www.allmusic.com.evil.example/album/a", {}, ""},
      {"relative identifier",
       "",
       {heldID("AllMusic", "album/some-title-mw01")},
       site + "/album/some-title-mw01"},
      {"refused attribute, then the identifier",
       "https://evil.example/x",
       {heldID("allmusic", "album/b-mw2")},
       site + "/album/b-mw2"},
      {"identifier on the site",
       "",
       {heldID("ALLMUSIC", site + "/song/c-mt3")},
       site + "/song/c-mt3"},
      {"identifiers passed over until one is allowed",
       "",
       {heldID("allmusic", " // "), heldID("allmusic", "https://evil.example/album/x"),
        heldID("allmusic", "http://www.allmusic.com/album/x"),
        heldID("allmusic.album", "album/not-this-kind"), heldID("allmusic", "album/d-mw4")},
       site + "/album/d-mw4"},
      {"a value that makes no URL", "", {heldID("allmusic", "album/with space")}, ""},
      {"nothing", "", {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    enrich::Input in = musicInput("music.album", c.ids);
    // An empty attr means the attribute is not set at all, so only the identifiers can give an
    // address.
    if (!c.attr.empty()) in.attrs["allmusic_url"] = c.attr;
    // The origin is passed with a trailing slash, so the relative identifiers also prove that the
    // joined address has a single slash.
    EXPECT_EQ(allMusicURL(site + "/", in), c.want);
  }
}

// Inputs that are not looked up: no request, nothing found, no error.
TEST(AllMusicProviderTest, OutOfScopeInputsSendNothing) {
  FakeAllMusic site({testing::allMusicPageRoute("/", "album.html")});
  // The record starts empty, so the check at the end counts only what the two providers send.
  site.service().clearRequests();
  auto provider = NewAllMusicProvider(true, {site.use()});
  auto disabled = NewAllMusicProvider(false, {site.use()});
  // The factory returns the plain Provider interface; the filter has to be asked for as a
  // capability. It points into the provider, which must stay alive while it is used.
  const auto* filter = enrich::CapabilityOf<enrich::InputFilter>(*provider);
  ASSERT_NE(filter, nullptr);
  const auto* disabledFilter = enrich::CapabilityOf<enrich::InputFilter>(*disabled);
  ASSERT_NE(disabledFilter, nullptr);

  // The site's host and port over plain http, and another host.
  std::string plain = site.origin();
  // Replaces the five letters of "https" and keeps host and port, so the scheme is the only thing
  // wrong with this address.
  plain.replace(0, 5, "http");
  const enrich::Input good = withPage("music.album", site.origin() + std::string(kAlbumPath));
  enrich::Input otherMode = good;
  // Only the mode differs from the good input, so nothing else can be the cause of the refusal.
  otherMode.modeId = "movies";
  struct Case {
    std::string name;
    enrich::Input in;
  };
  const Case cases[] = {
      {"another host", withPage("music.album", "https://evil.example/x")},
      {"plain http on the site", withPage("music.track", plain + "/")},
      {"ftp and no identifier", withPage("music.album", "ftp://x/y")},
      {"identifier on another host",
       musicInput("music.album", {heldID("allmusic", "https://evil.example/album/x")})},
      {"no address", musicInput("music.album", {})},
      {"artist", withPage("music.artist", site.origin() + std::string(kAlbumPath))},
      {"another mode", otherMode},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = provider->Enrich(base::Context::Background(), c.in);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_FALSE(got->found);
    // The filter must agree with Enrich for each case; otherwise a caller would queue inputs that
    // can give nothing.
    EXPECT_FALSE(filter->WantsInput(c.in));
  }
  // Disabled: no mode, no input, no request even for a good address.
  auto off = disabled->Enrich(base::Context::Background(), good);
  ASSERT_TRUE(off) << off.error().message();
  EXPECT_FALSE(off->found);
  EXPECT_FALSE(disabledFilter->WantsInput(good));
  EXPECT_FALSE(disabled->ForMode("music"));
  // Covers both providers and all inputs above. The good input is given only to the disabled one,
  // so an empty record also shows that disabling stops the request.
  EXPECT_TRUE(site.service().requests().empty());

  EXPECT_TRUE(filter->WantsInput(good));
  EXPECT_TRUE(
      filter->WantsInput(musicInput("music.track", {heldID("AllMusic", "song/some-title-mt01")})));
  EXPECT_TRUE(provider->ForMode("music"));
  EXPECT_FALSE(provider->ForMode("movies"));
}

// Puts i in both address and text, so different numbers give different labels: 1 gives "Mood 1" at
// "/mood/m1".
std::string moodLink(int i) {
  return "<a href=\"/mood/m" + std::to_string(i) + "\">Mood " + std::to_string(i) + "</a>\n";
}

TEST(AllMusicProviderTest, LabelsOfAPage) {
  std::string many;
  // Six anchors more than the limit of 64; "Mood 65" to "Mood 70" must not appear.
  for (int i = 1; i <= 70; ++i) many += moodLink(i);
  std::vector<std::string> first64;
  for (int i = 1; i <= 64; ++i) first64.push_back("Mood " + std::to_string(i));
  // Repeats count toward the 64 anchors read.
  std::string repeated;
  for (int i = 0; i < 64; ++i) repeated += moodLink(1);
  // "Mood 2" is the 65th anchor. Were the limit counted in distinct labels, it would be found.
  repeated += moodLink(2);

  struct Case {
    std::string name;
    std::string page;
    std::vector<std::string> want;
  };
  // The tag name cases show where letter case matters: "<A" is not matched, while "</A>" is, since
  // only the part from the address on ignores case. In the references case "&amp;amp;" loses one
  // level and becomes "&amp;", and "&#8217;" stays as written.
  const Case cases[] = {
      {"repeats ignoring case",
       R"(<a href="/mood/b">Brooding</a><a href="/mood/b2">brooding</a>)",
       {"Brooding"}},
      {"/moods/ and /Mood/ addresses, single quotes",
       R"(<a href='/moods/x'>One</a> <a class="m" href="/Mood/y" title="t">Two</a>)",
       {"One", "Two"}},
      {"absolute address", R"(<a href="https://www.allmusic.com/mood/x">Far</a>)", {}},
      {"address that only holds the word", R"(<a href="/album/mood/x">Inner</a>)", {}},
      {"nothing after the list word", R"(<a href="/mood/">Bare</a>)", {}},
      {"tag name in capitals", R"(<A href="/mood/x">Upper</A>)", {}},
      {"closing tag in capitals", R"(<a href="/mood/x">Upper</A>)", {"Upper"}},
      {"markup inside the link", R"(<a href="/mood/x"><span>Hidden</span></a>)", {}},
      {"references",
       R"(<a href="/mood/x">Rock &amp;amp; Roll&nbsp;&#8217;s &quot;Q&quot;</a>)",
       {"Rock &amp; Roll &#8217;s \"Q\""}},
      {"the 65th link and later", many, first64},
      {"the 64 read are one repeated label", repeated, {"Mood 1"}},
      {"bytes that are not UTF-8", "<a href=\"/mood/x\">Caf\xE9</a>", {"Caf\xE9"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(extractAllMusicList(c.page, kAllMusicMoodLinks, "mood"), c.want);
  }
  // The required word is looked for in the whole anchor, in lower case.
  const std::string tagged = R"(<a href="/theme/x" data-kind="THEME">Night</a>)"
                             R"(<a href="/theme/y">Day</a>)";
  // Only the first anchor contains "kind", and only in an attribute name, so the word is searched
  // beyond the address and the label.
  EXPECT_EQ(extractAllMusicList(tagged, kAllMusicThemeLinks, "kind"),
            (std::vector<std::string>{"Night"}));
  // An empty word switches the filter off, and both anchors count.
  EXPECT_EQ(extractAllMusicList(tagged, kAllMusicThemeLinks, ""),
            (std::vector<std::string>{"Night", "Day"}));
  // Both addresses begin with "/theme/", so the mood pattern matches neither.
  EXPECT_TRUE(extractAllMusicList(tagged, kAllMusicMoodLinks, "mood").empty());
}

TEST(AllMusicProviderTest, HtmlUnescape) {
  // "&amp;quot;" must end as "&quot;": a second pass would turn it into a quote. The last "&amp"
  // has no semicolon and so is not a reference.
  const std::pair<std::string, std::string> cases[] = {
      {"A &amp; B", "A & B"},
      {"&#39;s &quot;x&quot;&nbsp;y", "'s \"x\" y"},
      {"&amp;quot;", "&quot;"},
      {"&#233; &eacute; &lt; &amp", "&#233; &eacute; &lt; &amp"},
      {"", ""},
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(htmlUnescape(in), want);
  }
}

// Only a 404 or a page without labels is nothing found; every other
// failure is an error the job retries, 403 and 429 as quota failures.
TEST(AllMusicProviderTest, AnswersThatAreNotLabels) {
  struct Case {
    std::string name;
    FakeRoute route;
    std::string wantError;  // empty: not found without error
    bool quota;
  };
  // The label stands at the very start and the padding alone fills the limit, so the page is over
  // it by the length of the anchor. The error expected below shows that a cut-off page is not
  // searched for labels.
  const std::string big = "<a href=\"/mood/x\">Big</a>" + std::string(kAllMusicMaxBytes, ' ');
  // The refusals carry a mood link in their body, so a provider that read the body in spite of the
  // status would wrongly report a label.
  const Case cases[] = {
      {"404", pageBody(kAlbumPath, "<html>gone</html>", 404), "", false},
      {"404 with a body over the limit", pageBody(kAlbumPath, big, 404), "", false},
      {"no labels", testing::allMusicPageRoute(std::string(kAlbumPath), "no_labels.html"), "",
       false},
      {"403", pageBody(kAlbumPath, moodLink(1), 403), "allmusic http status 403", true},
      {"429", pageBody(kAlbumPath, moodLink(1), 429), "allmusic http status 429", true},
      {"500", pageBody(kAlbumPath, moodLink(1), 500), "allmusic http status 500", false},
      {"301 without a location", pageBody(kAlbumPath, "", 301), "allmusic http status 301", false},
      {"too large", pageBody(kAlbumPath, big), "allmusic response too large", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeAllMusic site({c.route});
    auto provider = NewAllMusicProvider(true, {site.use()});
    auto got = provider->Enrich(base::Context::Background(),
                                withPage("music.album", site.origin() + std::string(kAlbumPath)));
    testing::expectNothingOrError(got, c.wantError);
    if (!got) {
      // The quota mark is checked by identity, because the text has the same form for 403 and 500.
      EXPECT_EQ(got.error().Is(enrich::kErrProviderQuota), c.quota) << got.error().message();
      // The message must not repeat the address that was asked.
      EXPECT_EQ(got.error().message().find(site.origin()), std::string::npos);
    }
    // One request even when the answer is a failure: the provider does not retry within a call.
    EXPECT_EQ(site.service().requests().size(), 1u);
  }
  // Exactly at the limit is a page.
  const std::string atLimit =
      moodLink(1) + std::string(kAllMusicMaxBytes - moodLink(1).size(), ' ');
  // The link is padded with blanks to 2,097,152 bytes in all. One byte more would be refused, so
  // this pins the limit as inclusive.
  FakeAllMusic site({pageBody(kAlbumPath, atLimit)});
  auto provider = NewAllMusicProvider(true, {site.use()});
  auto got = provider->Enrich(base::Context::Background(),
                              withPage("music.album", site.origin() + std::string(kAlbumPath)));
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_TRUE(got->found);
}

// The request goes through the call's pacer, which sees each refusal.
TEST(AllMusicProviderTest, RequestsAreTakenThroughThePacer) {
  struct Case {
    int status;
    std::string retryAfter;
    std::string wantAfter;
  };
  // The expected text joins the status and the Retry-After value; without that header nothing
  // follows the last blank, hence "after 403 " with its trailing space.
  const Case cases[] = {{429, "12", "after 429 12"}, {403, "", "after 403 "}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    FakeRoute refused = pageBody(kAlbumPath, "", c.status);
    // The header is set only when the case has a value, so an absent header is tested and not an
    // empty one.
    if (!c.retryAfter.empty()) refused.headers = {{"Retry-After", c.retryAfter}};
    FakeAllMusic site({refused});
    auto provider = NewAllMusicProvider(true, {site.use()});
    testing::expectRequestsPaced(*provider,
                                 withPage("music.album", site.origin() + std::string(kAlbumPath)),
                                 site.service(), c.wantAfter);
  }
}

// A redirect is followed only to an https address of the site: the same
// host over plain http or on another port is refused like another host.
TEST(AllMusicProviderTest, RedirectsStayOnTheSite) {
  // How a refused redirect fails.
  enum class Want { kFollowed, kRefusedBySite, kRefusedByClient };
  struct Case {
    std::string name;
    // The Location of the redirect, given the Host the request was sent to.
    std::function<std::string(const std::string& host)> location;
    Want want;
  };
  const std::string moved = "/album/moved-mw0002";
  const Case cases[] = {
      {"a page of the site", [&](const std::string& host) { return "https://" + host + moved; },
       Want::kFollowed},
      {"relative", [&](const std::string&) { return moved; }, Want::kFollowed},
      // The client itself refuses to leave https.
      {"plain http on the site", [&](const std::string& host) { return "http://" + host + moved; },
       Want::kRefusedByClient},
      {"another port", [&](const std::string&) { return "https://127.0.0.1:1" + moved; },
       Want::kRefusedBySite},
      {"another host",
       [&](const std::string& host) {
         return "https://localhost" + host.substr(host.rfind(':')) + moved;
       },
       Want::kRefusedBySite},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeRoute redirect;
    redirect.path = std::string(kAlbumPath);
    redirect.respond = [&c](const httpclient::testing::FakeRequest& req) {
      httpclient::testing::FakeAnswer answer;
      answer.status = 301;
      answer.headers = {{"Location", c.location(req.header("Host"))}};
      return answer;
    };
    // The redirect's target is served as well, so a followed redirect ends in a page with labels.
    FakeAllMusic site({redirect, testing::allMusicPageRoute(moved, "album.html")});
    auto provider = NewAllMusicProvider(true, {site.use()});
    auto got = provider->Enrich(base::Context::Background(),
                                withPage("music.album", site.origin() + std::string(kAlbumPath)));
    if (c.want == Want::kFollowed) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_TRUE(got->found);
      // The first request gets the redirect and the second the page it points to.
      EXPECT_EQ(site.service().requests().size(), 2u);
      continue;
    }
    ASSERT_FALSE(got);
    // Tells the two refusals apart: the provider's own check gives kErrCrossHostRedirect, while
    // the client's refusal of plain http must be some other error.
    EXPECT_EQ(got.error().Is(enrich::kErrCrossHostRedirect), c.want == Want::kRefusedBySite)
        << got.error().message();
    // Only the original request arrived; the refused address was not asked on this service.
    EXPECT_EQ(site.service().requests().size(), 1u);
  }
}

// An option that removes the client leaves the provider its own guarded
// one, shared by concurrent calls: it refuses the loopback stand-in, which
// shows it was made and used.
TEST(AllMusicProviderTest, ClientMadeWhenAnOptionRemovedIt) {
  FakeAllMusic site({testing::allMusicPageRoute(std::string(kAlbumPath), "album.html")});
  auto provider =
      NewAllMusicProvider(true, {site.use(), [](allMusicProvider& p) { p.httpClient = nullptr; }});
  const enrich::Input in = withPage("music.album", site.origin() + std::string(kAlbumPath));
  std::vector<std::thread> threads;
  // One slot for each thread, sized before any of them starts. The vector does not grow and no two
  // threads write the same slot, so no lock is needed.
  std::vector<base::Error> errors(4);
  for (std::size_t i = 0; i < errors.size(); ++i) {
    // i is captured by value because the loop goes on changing it; everything else is shared by
    // reference and outlives the threads, which are joined below.
    threads.emplace_back([&, i] {
      auto got = provider->Enrich(base::Context::Background(), in);
      // A success is stored as an empty error, which then fails the check for a refused dial.
      errors[i] = got ? base::Error() : got.error();
    });
  }
  // All threads must have ended before their slots are read.
  for (auto& t : threads) t.join();
  for (const auto& err : errors) EXPECT_TRUE(err.Is(httpclient::kErrDialRefused)) << err.message();
  EXPECT_TRUE(site.service().requests().empty());
}

}  // namespace
}  // namespace orvane::musicproviders
