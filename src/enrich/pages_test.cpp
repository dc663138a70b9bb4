#include "enrich/pages.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "base/crypto.h"
#include "enrich/schema.h"
#include "enrich/secure_client.h"
#include "enrich/testing/recording_pacer.h"
#include "httpclient/testing/test_server.h"

namespace orvane::enrich {
namespace {

using httpclient::testing::ServerRequest;
using httpclient::testing::ServerResponse;
using httpclient::testing::TestServer;
using namespace std::chrono_literals;

// A guarded client with the loopback test allowance, as a page provider's
// would be but able to reach the page fake.
std::shared_ptr<httpclient::Client> loopbackClient() {
  auto opts = SecureClientOptions(std::chrono::seconds(12), SameHostRedirectPolicy);
  opts.test_allow_loopback = true;
  return std::make_shared<httpclient::Client>(opts);
}

const std::string kFilmPage = R"html(<html><head><title>Film &amp; more</title>
<meta property="og:title" content="Early">
<script type="application/ld+json">[{"@type": "Movie", "name": "Outer",
  "@graph": [{"@type": "Person", "name": "One"}, {"@type": "Person", "name": "Two"}]}]</script>
<script type='application/ld+json'>{&quot;@type&quot;: &quot;Movie&quot;, &quot;name&quot;: &quot;Quoted&quot;}</script>
<meta name="OG:TITLE" content="Late">
</head></html>)html";

// The page fake: a film page, a 404, pages of exactly the size limit and one
// byte more, and a same-host redirect to the film page.
ServerResponse pages(const ServerRequest& r) {
  ServerResponse resp;
  resp.headers.push_back({"X-Seen", r.Header("Accept") + "|" + r.Header("User-Agent")});
  if (r.target == "/film") {
    resp.body = kFilmPage;
  } else if (r.target == "/edge") {
    resp.body = std::string(kStructuredWebMaxBytes, 'x');
  } else if (r.target == "/over") {
    resp.body = std::string(kStructuredWebMaxBytes + 1, 'x');
  } else if (r.target == "/moved") {
    resp.status = 301;
    resp.reason = "Moved";
    resp.headers.push_back({"Location", "/film"});
  } else {
    resp.status = 404;
    resp.reason = "Not Found";
    resp.body = "no such page";
  }
  return resp;
}

TEST(StructuredWebClientTest, FetchesAndReadsAPage) {
  TestServer server(pages);
  structuredWebClient fetcher(loopbackClient(), "", 0ns);
  EXPECT_EQ(fetcher.userAgent(), kUserAgent);

  auto page = fetcher.getHTML(base::Context::Background(), "  " + server.URL("/moved") + " ");
  ASSERT_TRUE(page) << page.error().message();
  EXPECT_EQ(page->finalURL, server.URL("/film"));
  StructuredPage read = parseStructuredPage(page->body);
  ASSERT_EQ(read.jsonLD.size(), 4u);
  EXPECT_EQ(schemaValueString(read.jsonLD[0].at("name")), "One");
  EXPECT_EQ(schemaValueString(read.jsonLD[1].at("name")), "Two");
  EXPECT_EQ(schemaValueString(read.jsonLD[2].at("name")), "Outer");
  EXPECT_EQ(schemaValueString(read.jsonLD[3].at("name")), "Quoted");
  EXPECT_EQ(read.metaTags.at("og:title"), "Late");
  EXPECT_EQ(read.title, "Film & more");
}

TEST(StructuredWebClientTest, StatusSizeAndURLErrors) {
  std::mutex mu;
  std::vector<std::string> seen;
  TestServer server([&](const ServerRequest& r) {
    std::lock_guard lock(mu);
    seen.push_back(r.Header("Accept") + " | " + r.Header("User-Agent"));
    return pages(r);
  });
  structuredWebClient fetcher(loopbackClient(), "PageBot/1.0 (test)", 0ns);
  struct Case {
    std::string url;
    const base::Error* want;  // null: the page comes back
    std::string message;
    size_t bytes;
  } cases[] = {
      {server.URL("/missing"), &kErrStructuredWebStatus, "structured web http status 404", 0},
      {server.URL("/edge"), nullptr, "", static_cast<size_t>(kStructuredWebMaxBytes)},
      {server.URL("/over"), &kErrStructuredWebTooLarge, "structured web response too large", 0},
      {"ftp://127.0.0.1/film", &kErrStructuredWebURLInvalid, "structured web url invalid", 0},
      {"http:///film", &kErrStructuredWebURLInvalid, "structured web url invalid", 0},
      {"  ", &kErrStructuredWebURLInvalid, "structured web url invalid", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto page = fetcher.getHTML(base::Context::Background(), c.url);
    if (c.want == nullptr) {
      ASSERT_TRUE(page) << page.error().message();
      EXPECT_EQ(page->body.size(), c.bytes);
      continue;
    }
    ASSERT_FALSE(page);
    EXPECT_TRUE(base::Is(page.error(), *c.want)) << page.error().message();
    EXPECT_EQ(page.error().message(), c.message);
  }
  std::lock_guard lock(mu);
  ASSERT_EQ(seen.size(), 3u);  // the invalid URLs sent nothing
  EXPECT_EQ(seen[0],
            "text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8 | PageBot/1.0 (test)");

  // A guarded client without the test allowance never reaches the fake.
  structuredWebClient guarded(nullptr, "", 0ns);
  auto page = guarded.getHTML(base::Context::Background(), server.URL("/film"));
  ASSERT_FALSE(page);
  EXPECT_TRUE(base::Is(page.error(), httpclient::kErrDialRefused)) << page.error().message();
}

// Time stands still unless a test moves it; sleeps are recorded and end at
// once (with the context's error when it is done).
struct FakeClock {
  std::mutex mu;
  std::chrono::steady_clock::time_point now{std::chrono::hours(1)};
  std::vector<std::chrono::nanoseconds> sleeps;

  PageClock clock() {
    return PageClock{
        .now =
            [this] {
              std::lock_guard lock(mu);
              return now;
            },
        .sleep =
            [this](const base::Context& ctx, std::chrono::nanoseconds d) {
              std::lock_guard lock(mu);
              sleeps.push_back(d);
              return ctx.Err();
            },
    };
  }
  void advance(std::chrono::nanoseconds d) {
    std::lock_guard lock(mu);
    now += d;
  }
};

TEST(StructuredWebClientTest, WaitHostSpacesRequestsPerHost) {
  struct Step {
    std::string host;
    std::chrono::milliseconds after;  // clock moved before the call
    bool cancelled = false;
  };
  struct Case {
    std::string name;
    std::chrono::milliseconds minDelay;
    std::vector<Step> steps;
    std::vector<std::chrono::nanoseconds> sleeps;
  } cases[] = {
      {"same host 100 ms apart", 250ms, {{"imdb.com", 0ms}, {"imdb.com", 100ms}}, {150ms}},
      {"other hosts", 250ms, {{"imdb.com", 0ms}, {"mobygames.com", 0ms}}, {}},
      {"no spacing", 0ms, {{"imdb.com", 0ms}, {"imdb.com", 0ms}}, {}},
      {"a slot long past", 250ms, {{"imdb.com", 0ms}, {"imdb.com", 300ms}}, {}},
      {"name case and spaces", 250ms, {{" IMDb.com ", 0ms}, {"imdb.com", 0ms}}, {250ms}},
      {"simultaneous waiters",
       250ms,
       {{"imdb.com", 0ms}, {"imdb.com", 0ms}, {"imdb.com", 0ms}, {"imdb.com", 0ms}},
       {250ms, 500ms, 750ms}},
      {"a cancelled wait gives its slot back",
       250ms,
       {{"imdb.com", 0ms}, {"imdb.com", 0ms, true}, {"imdb.com", 0ms}},
       {250ms, 250ms}},
      {"blank host", 250ms, {{" ", 0ms}, {"", 0ms}}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClock fake;
    structuredWebClient fetcher(loopbackClient(), "", c.minDelay, fake.clock());
    auto cancelled = base::WithCancel(base::Context::Background());
    cancelled.cancel();
    for (const auto& step : c.steps) {
      fake.advance(step.after);
      base::Error err =
          fetcher.waitHost(step.cancelled ? cancelled.ctx : base::Context::Background(), step.host);
      if (step.cancelled) {
        EXPECT_TRUE(base::Is(err, base::kErrCanceled)) << err.message();
      } else {
        EXPECT_FALSE(err) << err.message();
      }
    }
    EXPECT_EQ(fake.sleeps, c.sleeps);
  }
}

TEST(StructuredWebClientTest, CancelledWaitSendsNothing) {
  TestServer server(pages);
  FakeClock fake;
  structuredWebClient fetcher(loopbackClient(), "", 250ms, fake.clock());
  ASSERT_TRUE(fetcher.getHTML(base::Context::Background(), server.URL("/film")));
  auto cancelled = base::WithCancel(base::Context::Background());
  cancelled.cancel();
  auto page = fetcher.getHTML(cancelled.ctx, server.URL("/film"));
  ASSERT_FALSE(page);
  EXPECT_TRUE(base::Is(page.error(), base::kErrCanceled)) << page.error().message();
  EXPECT_EQ(server.requests(), 1);
}

TEST(StructuredWebClientTest, RequestsGoThroughTheCallsPacer) {
  TestServer server(pages);
  structuredWebClient fetcher(loopbackClient(), "", 0ns);
  testing::EventLog log;
  auto paced =
      WithRequestPacer(base::Context::Background(), std::make_shared<testing::RecordingPacer>(log));
  ASSERT_TRUE(fetcher.getHTML(paced, server.URL("/film")));
  EXPECT_FALSE(fetcher.getHTML(paced, server.URL("/gone")));
  EXPECT_EQ(log.events(),
            (std::vector<std::string>{"before", "after 200 ", "before", "after 404 "}));

  testing::EventLog refusing;
  auto refused =
      WithRequestPacer(base::Context::Background(),
                       std::make_shared<testing::RecordingPacer>(refusing, kErrPaceBeyondDeadline));
  auto page = fetcher.getHTML(refused, server.URL("/film"));
  ASSERT_FALSE(page);
  EXPECT_TRUE(base::Is(page.error(), kErrPaceBeyondDeadline));
  EXPECT_EQ(server.requests(), 2);
}

TEST(PageLooksLikeHTMLTest, ContentTypeAndBinaryBodies) {
  struct Case {
    std::string type;
    std::string body;
    bool want;
  };
  const std::vector<Case> cases = {
      {"", "<html></html>", true},
      {"text/html; charset=utf-8", "<html></html>", true},
      {"Application/XHTML+XML", "<html/>", true},
      {"text/xml", "<x/>", true},
      {"application/json", "{}", false},
      {"image/jpeg", "\xff\xd8", false},
      {"text/html", std::string("GIF89a\0\0", 8), false},
      {"", std::string(2000, 'a') + std::string(1, '\0'), true},  // past the first KiB
  };
  for (const Case& c : cases) {
    structuredWebClient::Page page{.body = c.body, .finalURL = "u", .contentType = c.type};
    EXPECT_EQ(pageLooksLikeHTML(page), c.want) << c.type;
  }
}

TEST(StructuredRawPayloadTest, Fields) {
  const std::string body = "<html>page</html>";
  core::RawPayload p =
      structuredRawPayload(" imdbweb ", " https://www.imdb.com/title/tt1/ ", "", body);
  EXPECT_EQ(p.source, "imdbweb");
  EXPECT_EQ(p.requestKey, "GET https://www.imdb.com/title/tt1/");
  EXPECT_EQ(p.urlRedacted, "https://www.imdb.com/title/tt1/");
  EXPECT_EQ(p.method, "GET");
  EXPECT_EQ(p.status, 200);
  EXPECT_EQ(p.contentType, "text/html");
  EXPECT_EQ(p.sha256, base::HexLower(base::Sha256(body)));
  EXPECT_EQ(p.bytes, static_cast<int64_t>(body.size()));
  EXPECT_EQ(p.bodyZstd, body);
  EXPECT_EQ(p.parserVersion, "r2.structured-web.v1");
  EXPECT_TRUE(p.id.empty());
  EXPECT_EQ(structuredRawPayload("", "u", " text/xml ", "").source, "structuredweb");
  EXPECT_EQ(structuredRawPayload("", "u", " text/xml ", "").contentType, "text/xml");
}

}  // namespace
}  // namespace orvane::enrich
