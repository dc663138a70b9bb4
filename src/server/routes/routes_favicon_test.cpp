/*
 * Drives the favicon route with made-up requests, while a client that is redirected to a local
 * test server does the fetching. Each test installs a handler that plays the remote site, sends
 * requests through the route and checks the recorded answer, the number of requests that reached
 * the server and the files left in the cache folder. The server runs the handler while the test
 * waits for its answer, so handlers may record what they saw for the test to compare afterwards. A
 * failed fetch shows as the arrow badge without a caching header.
 */
#include "server/routes/routes_favicon.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/crypto.h"
#include "enrich/secure_client.h"
#include "httpclient/testing/test_server.h"
#include "server/testing/recorder.h"
#include "server/testing/wait_until.h"

namespace orvane::server {

using routes::escapeSVGText;
using routes::FaviconOptions;
using routes::FaviconRoutes;
using routes::faviconSVG;

namespace {

namespace fs = std::filesystem;
using httpclient::testing::ServerRequest;
using httpclient::testing::ServerResponse;
using httpclient::testing::TestServer;
using testing::MakeRequest;
using testing::ResponseRecorder;
using testing::TempDir;

// Written out in full instead of calling faviconSVG, so that a change in the drawing makes the
// tests fail.
const std::string kArrowSVG =
    "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 32 32\"><rect width=\"32\" "
    "height=\"32\" rx=\"7\" fill=\"#2f3440\"/><text x=\"16\" y=\"20\" text-anchor=\"middle\" "
    "font-family=\"Arial,Helvetica,sans-serif\" font-size=\"24\" font-weight=\"700\" "
    "fill=\"#f4f6fb\">\u2197</text></svg>";

// The explicit length takes exactly the 8 magic bytes; with the 9 of "png-bytes" the whole is 17
// bytes, a number the size tests below rely on.
const std::string kPNG = std::string("\x89PNG\r\n\x1a\n", 8) + "png-bytes";
// The length 4 is needed here: without it the string would end at the first zero byte and the
// magic would be lost.
const std::string kICO = std::string("\x00\x00\x01\x00", 4) + "ico-bytes";

// Bytes are taken as unsigned so that isalnum gets a valid value and each escape has two digits: a
// space becomes "%20", and the two bytes of "é" become "%C3%A9".
std::string queryEscape(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_') {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

ServerResponse image(std::string type, std::string body) {
  ServerResponse resp;
  resp.headers.push_back({"Content-Type", std::move(type)});
  resp.body = std::move(body);
  return resp;
}

ServerResponse redirect(std::string location) {
  ServerResponse resp;
  resp.status = 302;
  resp.reason = "Found";
  resp.headers.push_back({"Location", std::move(location)});
  return resp;
}

// Repeats the route's naming rule without its lower-casing, so callers must pass the complete
// favicon address in lower case.
std::string cacheName(std::string_view faviconURL) {
  return base::HexLower(base::Sha256(faviconURL)) + ".ico";
}

// The fixture joins a route object, its client and the test server. A test sets the remote site's
// behaviour with serve, then calls get; with no handler set the server answers 404.
class FaviconRoutesTest : public ::testing::Test {
 protected:
  FaviconRoutesTest() {
    // Every host name and port reaches the loopback test server, through
    // the allowance that only tests set.
    auto opts = enrich::SecureClientOptions(std::chrono::seconds(8), nullptr);
    // The client must count as guarded, or fetchFavicon would return before any request; this
    // option then lets it reach the loopback server all the same.
    opts.test_allow_loopback = true;
    opts.test_connect_to = {"::127.0.0.1:" + std::to_string(server_.port())};
    client_ = std::make_unique<httpclient::Client>(opts);
    routes_ = std::make_unique<FaviconRoutes>(*client_, FaviconOptions{cacheDir_.string()});
  }

  // Takes the lock because the server may be reading handler_ at the same time. A test may call
  // this again to change the site's behaviour midway.
  void serve(std::function<ServerResponse(const ServerRequest&)> fn) {
    std::lock_guard lock(mu_);
    handler_ = std::move(fn);
  }

  // Takes the route object as a parameter so that tests can try other options or another client;
  // the shorter form uses the fixture's own.
  ResponseRecorder get(FaviconRoutes& routes, std::string_view provider, std::string_view url) {
    auto r = MakeRequest(
        "GET", "/api/favicon?provider=" + queryEscape(provider) + "&url=" + queryEscape(url));
    ResponseRecorder rec;
    routes.favicon(rec, r);
    return rec;
  }
  ResponseRecorder get(std::string_view provider, std::string_view url) {
    return get(*routes_, provider, url);
  }

  std::vector<std::string> cachedFiles() const {
    std::vector<std::string> out;
    // The route makes the folder only when it stores an icon, so a missing folder means that
    // nothing was cached.
    if (!fs::exists(cacheDir_)) return out;
    for (const auto& e : fs::directory_iterator(cacheDir_)) out.push_back(e.path().filename());
    // Directory order is unspecified; sorting lets the result be compared with a list.
    std::sort(out.begin(), out.end());
    return out;
  }

  static void expectArrow(const ResponseRecorder& rec) {
    EXPECT_EQ(rec.code(), 200);
    EXPECT_EQ(rec.sent().Get("Content-Type"), "image/svg+xml; charset=utf-8");
    // The missing header is what tells the fallback from a badge, which is answered with the same
    // status and type.
    EXPECT_FALSE(rec.sent().Has("Cache-Control"));
    EXPECT_EQ(rec.body(), kArrowSVG);
  }

  // The order of these members matters. cacheDir_ is built from dir_, and server_ uses mu_ and
  // handler_, so they come before it; on destruction the routes and the client go first, then the
  // server, then what its handler uses.
  TempDir dir_;
  const fs::path cacheDir_ = dir_.path() / "artwork" / "favicons";
  std::mutex mu_;
  std::function<ServerResponse(const ServerRequest&)> handler_;  // guarded by mu_
  TestServer server_{[this](const ServerRequest& r) {
    std::function<ServerResponse(const ServerRequest&)> fn;
    {
      std::lock_guard lock(mu_);
      // The handler is copied and run without the lock, so one that blocks, as in
      // OneFetchPerSiteAtATime, does not hold up serve or another request.
      fn = handler_;
    }
    return fn ? fn(r) : ServerResponse{404, "Not Found", {}, "", false, false};
  }};
  std::unique_ptr<httpclient::Client> client_;
  std::unique_ptr<FaviconRoutes> routes_;
};

TEST_F(FaviconRoutesTest, KnownProvidersGetTheirBadge) {
  struct Case {
    std::string provider, text, fontSize;
  } cases[] = {
      {" Spotify ", "SP", "24"}, {"imdb", "IMDb", "18"}, {"TMDB", "TMDb", "18"},
      {"facebook", "f", "24"},   {"vgmdb", "VGM", "18"}, {"apple_music", "AM", "24"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.provider);
    // The address is one that could be fetched, so the request count of 0 below shows that the
    // badge takes precedence.
    auto rec = get(c.provider, "http://icons.example/page");
    EXPECT_EQ(rec.code(), 200);
    EXPECT_EQ(rec.sent().Get("Content-Type"), "image/svg+xml; charset=utf-8");
    EXPECT_EQ(rec.sent().Get("Cache-Control"), "public, max-age=86400");
    EXPECT_EQ(rec.sent().Get("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(rec.sent().Get("Content-Security-Policy"), "default-src 'none'");
    EXPECT_EQ(rec.body(),
              "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 32 32\"><rect width=\"32\" "
              "height=\"32\" rx=\"7\" fill=\"#2f3440\"/><text x=\"16\" y=\"20\" "
              "text-anchor=\"middle\" font-family=\"Arial,Helvetica,sans-serif\" font-size=\"" +
                  c.fontSize + "\" font-weight=\"700\" fill=\"#f4f6fb\">" + c.text +
                  "</text></svg>");
  }
  EXPECT_EQ(server_.requests(), 0);  // known services never cause a fetch

  // The request as the web client sends it.
  auto r = MakeRequest("GET", "/api/favicon?provider=%20Spotify");
  ResponseRecorder rec;
  routes_->favicon(rec, r);
  EXPECT_NE(rec.body().find(">SP</text>"), std::string::npos);
}

TEST_F(FaviconRoutesTest, BadgeTextIsEscapedAndCountedInCharacters) {
  EXPECT_EQ(escapeSVGText(R"(a&b<c>"d')"), R"(a&amp;b&lt;c&gt;"d')");
  // Blank text is trimmed to nothing and replaced by the arrow, a single character, hence size 24.
  EXPECT_NE(faviconSVG("  ").find("font-size=\"24\" font-weight=\"700\" fill=\"#f4f6fb\">\u2197<"),
            std::string::npos);
  // Two characters of two bytes each are still fewer than three.
  EXPECT_NE(faviconSVG("éé").find("font-size=\"24\""), std::string::npos);
  // The size follows the two characters given, not the nine that escaping makes of them.
  EXPECT_NE(faviconSVG("<&").find("font-size=\"24\""), std::string::npos);
  EXPECT_NE(faviconSVG("<&").find(">&lt;&amp;</text>"), std::string::npos);
}

TEST_F(FaviconRoutesTest, UnknownProviderWithoutAddressIsNotFound) {
  // The blank address arrives as "%20%20%20" and is trimmed to nothing, so it is treated like an
  // absent one.
  for (const char* url : {"", "   "}) {
    SCOPED_TRACE(url);
    auto rec = get("myspace", url);
    EXPECT_EQ(rec.code(), 404);
    EXPECT_EQ(rec.sent().Get("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(rec.body(), "404 page not found\n");
  }
}

TEST_F(FaviconRoutesTest, AddressesThatMayNotBeFetched) {
  // The site would answer with a good icon, so an arrow can only mean that the address was refused
  // beforehand.
  serve([](const ServerRequest&) { return image("image/png", kPNG); });
  // Covers other schemes, missing hosts, addresses without a scheme, IP addresses in plain,
  // bracketed, decimal and hexadecimal form, ports other than 80 and 443, and host names with an
  // underscore, a leading hyphen or a closing dot.
  for (const char* url : {
           "ftp://icons.example/file",
           "http://",
           "http:///path",
           "icons.example/page",
           "mailto:someone@icons.example",
           "http://127.0.0.1/",
           "http://[::1]/",
           "http://2130706433/",
           "http://0x7f.1/",
           "http://icons.example:8080/",
           "http://icons.example:22/",
           "http://icons_x.example/",
           "http://-bad.example/",
           "http://icons.example./",
       }) {
    SCOPED_TRACE(url);
    expectArrow(get("", url));
  }
  EXPECT_EQ(server_.requests(), 0);
  EXPECT_TRUE(cachedFiles().empty());
}

TEST_F(FaviconRoutesTest, FailedFetchesGiveTheArrowAndCacheNothing) {
  struct Case {
    std::string name;
    std::function<ServerResponse(const ServerRequest&)> answer;
  } cases[] = {
      {"cross-host redirect",
       [](const ServerRequest&) { return redirect("http://elsewhere.example/favicon.ico"); }},
      {"sub-domain redirect",
       [](const ServerRequest& r) {
         // Even a sub-domain of the same site is refused, because the redirect check compares
         // whole host names.
         return redirect("http://cdn." + r.Header("Host") + "/favicon.ico");
       }},
      {"redirect to another port",
       [](const ServerRequest& r) {
         // The host is the same here; the port alone makes siteOf return nothing.
         return redirect("http://" + r.Header("Host") + ":8080/favicon.ico");
       }},
      {"four redirects",
       [](const ServerRequest& r) {
         if (r.target == "/favicon.ico") return redirect("/r1");
         if (r.target == "/r1") return redirect("/r2");
         if (r.target == "/r2") return redirect("/r3");
         // This fourth redirect is the one refused: the check then sees four earlier requests
         // against a limit of three, so the icon behind "/r4" is never asked for.
         if (r.target == "/r3") return redirect("/r4");
         return image("image/png", kPNG);
       }},
      {"status 404",
       [](const ServerRequest&) {
         // The body is a valid icon, so the status alone must cause the refusal.
         auto resp = image("image/png", kPNG);
         resp.status = 404;
         resp.reason = "Not Found";
         return resp;
       }},
      {"text/html", [](const ServerRequest&) { return image("text/html", kPNG); }},
      {"upper-case type", [](const ServerRequest&) { return image("Image/png", kPNG); }},
      {"empty body", [](const ServerRequest&) { return image("image/x-icon", ""); }},
      {"131073 bytes",
       [](const ServerRequest&) {
         // 17 bytes of kPNG and 131056 of filling make 131073, one more than the limit. The magic
         // is right, so only the size can fail.
         return image("image/png", kPNG + std::string(131073 - 17, 'x'));
       }},
      {"SVG",
       [](const ServerRequest&) {
         // The declared type passes the "image/" test; the bytes match no raster magic, and that
         // is what stops it.
         return image("image/svg+xml",
                      "<svg xmlns=\"http://www.w3.org/2000/svg\"><script>alert(1)</script></svg>");
       }},
      {"HTML sent as an image",
       [](const ServerRequest&) { return image("image/png", "<html><body>hi</body></html>"); }},
  };
  int site = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    serve(c.answer);
    int before = server_.requests();
    // Each case on a site of its own, so that no outcome can come from the
    // cache of another.
    expectArrow(get("", fmt::format("http://icons{}.example/some/page", ++site)));
    // Proves that the site was really asked, so the arrow comes from the answer and not from a
    // refused address.
    EXPECT_GT(server_.requests(), before);
    EXPECT_TRUE(cachedFiles().empty());
  }
  // A redirect that would escape was never followed.
  std::vector<std::string> hosts;
  serve([&](const ServerRequest& r) {
    hosts.push_back(r.Header("Host"));
    return redirect("http://elsewhere.example/favicon.ico");
  });
  expectArrow(get("", "http://icons.example/"));
  // Exactly one entry: the first request went out, and the other host was never contacted.
  EXPECT_EQ(hosts, (std::vector<std::string>{"icons.example"}));
}

TEST_F(FaviconRoutesTest, ThreeSameSiteRedirectsAndTheLargestIconAreFetched) {
  // Filled up to exactly 131072 bytes, the largest size accepted.
  const std::string largest = kPNG + std::string(131072 - kPNG.size(), 'x');
  serve([&](const ServerRequest& r) {
    // The three redirects use different spellings of one site: the host in upper case, a relative
    // path and the default port written out. Each must pass the host comparison.
    if (r.target == "/favicon.ico") return redirect("http://ICONS.example/r1");
    if (r.target == "/r1") return redirect("/r2");
    if (r.target == "/r2") return redirect("http://icons.example:80/r3");
    return image("image/png", largest);
  });
  auto rec = get("", "http://icons.example/");
  EXPECT_EQ(rec.code(), 200);
  EXPECT_EQ(rec.sent().Get("Content-Type"), "image/png");
  EXPECT_EQ(rec.body(), largest);
  // The first request and three redirects make four.
  EXPECT_EQ(server_.requests(), 4);
}

TEST_F(FaviconRoutesTest, FetchedIconsAreCachedPerSite) {
  std::vector<std::string> targets;
  serve([&](const ServerRequest& r) {
    // Records host, path and the two request headers in one string, so a single comparison checks
    // all that was sent.
    targets.push_back(r.Header("Host") + r.target + " " + r.Header("Accept") + " " +
                      r.Header("User-Agent"));
    // The parameter after the type must not hinder the prefix test, and the answer below says
    // plain "image/png" because the type is taken from the bytes.
    return image("image/png; charset=binary", kPNG);
  });
  // Upper-case scheme and host, a path, a query and a fragment must all reduce to the site's one
  // favicon address. The provider has no badge and so does not matter.
  auto rec = get("unknown", "HTTP://Icons.Example/artist/1?tab=2#top");
  EXPECT_EQ(rec.code(), 200);
  EXPECT_EQ(rec.sent().Get("Content-Type"), "image/png");
  EXPECT_EQ(rec.sent().Get("Cache-Control"), "public, max-age=86400");
  EXPECT_EQ(rec.sent().Get("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(rec.sent().Get("Content-Security-Policy"), "default-src 'none'");
  EXPECT_EQ(rec.body(), kPNG);
  EXPECT_EQ(targets, (std::vector<std::string>{
                         "icons.example/favicon.ico image/* Orvane/1.0 (+https://orvane.org/contact)"}));

  // The same site by another spelling, path or query: from the cache.
  for (const char* url : {"http://icons.example/other", "http://ICONS.EXAMPLE/?q=1"}) {
    SCOPED_TRACE(url);
    rec = get("", url);
    EXPECT_EQ(rec.code(), 200);
    EXPECT_EQ(rec.sent().Get("Content-Type"), "image/png");
    EXPECT_EQ(rec.body(), kPNG);
  }
  // Still one request after three views, so the later two were answered from the file.
  EXPECT_EQ(targets.size(), 1u);
  EXPECT_EQ(cachedFiles(),
            (std::vector<std::string>{cacheName("http://icons.example/favicon.ico")}));
  EXPECT_EQ(fs::status(cacheDir_).permissions(), fs::perms::owner_all);
  // Owner read and write is mode 0600, which writeFileAtomically sets on the temporary file before
  // moving it into place.
  EXPECT_EQ(fs::status(cacheDir_ / cachedFiles()[0]).permissions(),
            fs::perms::owner_read | fs::perms::owner_write);

  // An explicit port is another site address.
  rec = get("", "http://icons.example:80/");
  EXPECT_EQ(rec.body(), kPNG);
  EXPECT_EQ(targets.size(), 2u);
}

TEST_F(FaviconRoutesTest, ACachedFileThatIsNoIconIsFetchedAgain) {
  fs::create_directories(cacheDir_);
  const fs::path file = cacheDir_ / cacheName("http://icons.example/favicon.ico");
  // The stream is a temporary that closes at the end of the statement, so the content is on file
  // before the route reads it.
  std::ofstream(file) << "<svg/>";
  serve([](const ServerRequest&) { return image("image/vnd.microsoft.icon", kICO); });
  auto rec = get("", "http://icons.example/");
  // The declared type differs from the answered one, which shows again that the magic decides.
  EXPECT_EQ(rec.sent().Get("Content-Type"), "image/x-icon");
  EXPECT_EQ(rec.body(), kICO);
  EXPECT_EQ(server_.requests(), 1);
  std::ifstream in(file, std::ios::binary);
  // The stored file now holds the fetched bytes: the unusable one was replaced, not merely passed
  // over.
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), kICO);
}

TEST_F(FaviconRoutesTest, WithoutACacheFolderEveryViewFetches) {
  serve([](const ServerRequest&) { return image("image/gif", "GIF89a-bytes"); });
  // Default options leave cacheDir empty, so neither reading nor storing is tried and both views
  // reach the server.
  FaviconRoutes uncached(*client_, FaviconOptions{});
  for (int i = 0; i < 2; i++) {
    auto rec = get(uncached, "", "http://icons.example/");
    EXPECT_EQ(rec.sent().Get("Content-Type"), "image/gif");
  }
  EXPECT_EQ(server_.requests(), 2);
  EXPECT_FALSE(fs::exists(cacheDir_));
}

TEST_F(FaviconRoutesTest, TheCacheDropsItsOldestFilesBeyondItsSize) {
  serve([](const ServerRequest&) {
    // 100 bytes from every site.
    return image("image/jpeg", std::string("\xff\xd8\xff", 3) + std::string(97, 'j'));
  });
  // With 100 bytes each, two icons take 200 and fit under 250; the third makes 300, and deleting
  // one brings it back to 200.
  FaviconRoutes small(*client_, FaviconOptions{cacheDir_.string(), 250});
  // Sets the file's times back. Without this the icons, stored moments apart, might share a time,
  // and the order by path would decide which one goes.
  auto ageFile = [&](const std::string& site, int secondsAgo) {
    const fs::path p = cacheDir_ / cacheName("http://" + site + "/favicon.ico");
    struct timeval tv[2];
    ::gettimeofday(&tv[0], nullptr);
    tv[0].tv_sec -= secondsAgo;
    // utimes takes the access time first and the modification time second; trimCache reads the
    // second.
    tv[1] = tv[0];
    ASSERT_EQ(::utimes(p.c_str(), tv), 0) << p;
  };
  get(small, "", "http://a.example/");
  ageFile("a.example", 300);
  get(small, "", "http://b.example/");
  ageFile("b.example", 200);
  EXPECT_EQ(cachedFiles().size(), 2u);
  get(small, "", "http://c.example/");
  // a.example, aged by 300 seconds, is the oldest and must be the one gone. The names are hashes,
  // so the list is sorted before comparing.
  std::vector<std::string> want = {cacheName("http://b.example/favicon.ico"),
                                   cacheName("http://c.example/favicon.ico")};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(cachedFiles(), want);
}

TEST_F(FaviconRoutesTest, OneFetchPerSiteAtATime) {
  serve([this](const ServerRequest&) {
    // Runs until the other requests wait for it.
    EXPECT_TRUE(testing::WaitUntil([&] { return routes_->followersWaitingForTest() == 3; }))
        << routes_->followersWaitingForTest() << " of 3 requests wait for the running fetch";
    return image("image/png", kPNG);
  });
  std::vector<std::string> types(4);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < types.size(); i++) {
    // i is captured by value because the loop goes on changing it. Each thread writes its own
    // element of types, which is read only after the joins.
    threads.emplace_back([&, i] {
      auto rec = get("", "http://icons.example/");
      types[i] = rec.sent().Get("Content-Type");
    });
  }
  for (auto& t : threads) t.join();
  // One request for four answers: the three followers took the leader's icon.
  EXPECT_EQ(server_.requests(), 1);
  for (const auto& t : types) EXPECT_EQ(t, "image/png");
}

TEST_F(FaviconRoutesTest, AnUnguardedClientIsNeverUsed) {
  serve([](const ServerRequest&) { return image("image/png", kPNG); });
  httpclient::Options opts;
  // Connections would still lead to the test server, so the count of 0 below shows that the route
  // never used the client, not that the server was out of reach.
  opts.test_connect_to = {"::127.0.0.1:" + std::to_string(server_.port())};
  httpclient::Client plain(opts);
  FaviconRoutes routes(plain, FaviconOptions{cacheDir_.string()});
  expectArrow(get(routes, "", "http://icons.example/"));
  EXPECT_EQ(server_.requests(), 0);
}

}  // namespace
}  // namespace orvane::server
