// The remote artwork cache against a local test server that stands in for
// the image hosts: which links are fetched, what an answer must be to become
// a cache file, and that nothing else leaves a file behind.
#include "server/artwork/remote_artwork.h"

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "artphash/testing/pictures.h"
#include "base/crypto.h"
#include "httpclient/testing/test_server.h"
#include "server/artwork/artwork_hashes.h"
#include "server/testing/artwork_cache.h"
#include "server/testing/recorder.h"

namespace orvane::server {

using artwork::artworkRedirectCheck;
using artwork::cachedRemoteArtwork;
using artwork::imageHostAllowed;
using artwork::kArtworkByteLimit;
using artwork::kErrArtworkRedirectNotAllowed;
using artwork::kErrArtworkTooManyRedirects;
using artwork::publishArtworkFile;
using artwork::remoteArtworkCachePath;
using artwork::remoteArtworkClientOptions;
using artwork::RemoteArtworkFetcher;

namespace {

namespace fs = std::filesystem;
using httpclient::testing::ServerRequest;
using httpclient::testing::ServerResponse;
using httpclient::testing::TestServer;

// The context is a function-local static, built on first use and kept until the program ends, so
// the reference stays valid for whoever holds it.
const base::Context& bg() {
  static const base::Context ctx = base::Context::Background();
  return ctx;
}

// A small real PNG picture.
std::string pngBytes(const std::string& dir) {
  // The file lands in dir itself, beside the cache root and not under it, so remoteFiles() never
  // lists it.
  artphash::testing::WriteBlackPNG(dir + "/small.png", 16, 16);
  return testing::cacheTestBytes(dir + "/small.png");
}

// The status is left at ServerResponse's default; a test that needs a failing answer overwrites it
// afterwards.
ServerResponse picture(std::string body, std::string type = "image/png") {
  ServerResponse r;
  r.headers = {{"Content-Type", std::move(type)}};
  r.body = std::move(body);
  return r;
}

// The target goes into Location as given, so callers pass an absolute link that carries the test
// server's port.
ServerResponse redirect(std::string to) {
  ServerResponse r;
  r.status = 302;
  r.reason = "Found";
  r.headers = {{"Location", std::move(to)}};
  return r;
}

// Runs two servers: the plain one answers from routes_ and logs in seen_, the TLS one has fixed
// answers and its own request count. The member order matters: destruction runs backwards, so the
// fetcher goes first, then the servers, and only then the mutex, routes and picture that their
// handlers use.
class RemoteArtworkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs on a
    // half-built fixture.
    ASSERT_EQ(artphash::testing::InitVips("test"), 0);
    // fs::canonical fails on a path that does not exist, so only the temporary folder is resolved
    // and the artwork part is appended as text.
    root_ = fs::canonical(tmp_.path()).string() + "/artwork";
    png_ = pngBytes(fs::canonical(tmp_.path()).string());
    // The request is logged before the route is looked up, so a target answered with 404 is in
    // seen_ as well.
    server_ = std::make_unique<TestServer>([this](const ServerRequest& req) {
      std::lock_guard lk(mu_);
      seen_.push_back(req);
      auto it = routes_.find(req.target);
      if (it == routes_.end()) {
        ServerResponse missing;
        missing.status = 404;
        missing.reason = "Not Found";
        return missing;
      }
      // The answer is copied while the lock is held, so one route can serve many requests and a
      // later route() call cannot change an answer being returned.
      return it->second;
    });
    // An image host over TLS: its picture, and a hop down to plain HTTP.
    tls_ = httpclient::testing::MakeSelfSignedCert(fs::canonical(tmp_.path()).string(),
                                                   {"image.tmdb.org"});
    // The handler calls url(), which needs server_ to exist already. The certificate files are
    // passed by address; tls_ is declared before tlsServer_ and so outlives it.
    tlsServer_ = std::make_unique<TestServer>(
        [this](const ServerRequest& req) {
          if (req.target == "/down.png") return redirect(url("image.tmdb.org", "/a.png"));
          // Every target but /down.png gets the picture, so links from secureURL() need no route.
          return picture(png_);
        },
        &tls_);
    // Built last, because options() reads the ports of both servers and the certificate's path.
    fetcher_ = std::make_unique<RemoteArtworkFetcher>(root_, options(true));
  }

  // The artwork client's options, with the allowed names and one made-up
  // host resolving to the test server, and one allowed name to a private
  // address.
  httpclient::Options options(bool allowLoopback) {
    // Starting from the artwork client's own options keeps its rules under test; only name
    // resolution, the loopback allowance and the extra CA differ.
    httpclient::Options o = remoteArtworkClientOptions();
    o.test_allow_loopback = allowLoopback;
    const int port = server_->port();
    for (const char* host : {"image.tmdb.org", "assets.fanart.tv", "evil.example",
                             "coverartarchive.org", "archive.org", "ia800000.us.archive.org"}) {
      // Each entry pins a name for one port only. evil.example resolves too, so a refusal of it
      // has to come from the host rule and not from a failed lookup.
      o.test_resolve.push_back(fmt::format("{}:{}:127.0.0.1", host, port));
    }
    // This name passes the host list, so a fetch from it can only be refused because of the
    // address; the loopback allowance must not cover 10.0.0.5.
    o.test_resolve.push_back(fmt::format("upload.wikimedia.org:{}:10.0.0.5", port));
    // The same name is pinned again for the TLS port, so the port in a link chooses which server
    // answers.
    o.test_resolve.push_back(fmt::format("image.tmdb.org:{}:127.0.0.1", tlsServer_->port()));
    o.extra_ca_file = tls_.cert_pem;
    return o;
  }
  // The path follows the port directly, so it must begin with a slash.
  std::string url(std::string_view host, std::string_view path) {
    return fmt::format("http://{}:{}{}", host, server_->port(), path);
  }
  // The host is fixed because the test certificate is made for image.tmdb.org alone.
  std::string secureURL(std::string_view path) {
    return fmt::format("https://image.tmdb.org:{}{}", tlsServer_->port(), path);
  }
  // Setting a path again replaces its answer. The lock is needed because the server is already
  // running when tests add routes.
  void route(const std::string& path, ServerResponse r) {
    std::lock_guard lk(mu_);
    routes_[path] = std::move(r);
  }
  // Counts the plain server only, and each hop of a redirect chain by itself: a link with two
  // redirects adds three.
  int requests() { return server_->requests(); }
  // The names of the files in the remote cache folder.
  std::vector<std::string> remoteFiles() {
    std::vector<std::string> names;
    // With an error code, a missing folder gives an empty range instead of an exception, so a
    // folder that was never created reads as one without files.
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(root_ + "/remote", ec)) {
      names.push_back(e.path().filename().string());
    }
    return names;
  }

  server::testing::TempDir tmp_;
  std::string root_;
  std::string png_;
  std::mutex mu_;
  std::map<std::string, ServerResponse> routes_;  // guarded by mu_
  std::vector<ServerRequest> seen_;               // guarded by mu_
  std::unique_ptr<TestServer> server_;
  httpclient::testing::TlsFiles tls_;
  std::unique_ptr<TestServer> tlsServer_;
  std::unique_ptr<RemoteArtworkFetcher> fetcher_;
};

TEST(RemoteArtworkHosts, AllowedHostsAndCachePaths) {
  struct HostCase {
    std::string host;
    bool want;
  };
  // Letter case and a port make no difference, but the match must fall on a dot:
  // ia800.us.archive.org passes, while fakearchive.org, which merely ends in the same letters,
  // does not. An allowed name at the front (image.tmdb.org.evil) or an allowed child of the name
  // (tmdb.org) does not help either.
  const std::vector<HostCase> hosts = {
      {"image.tmdb.org", true},
      {"IMAGE.TMDB.ORG", true},
      {"image.tmdb.org:8443", true},
      {"assets.fanart.tv", true},
      {"ia800.us.archive.org", true},
      {"ia800000.us.archive.org", true},
      {"archive.org", true},
      {"coverartarchive.org", true},
      {"CoverArtArchive.org:443", true},
      {"fakecoverartarchive.org", false},
      {"coverartarchive.org.evil", false},
      {"is3-ssl.mzstatic.com", true},
      {"upload.wikimedia.org", true},
      {"evil.example", false},
      {"fakearchive.org", false},
      {"image.tmdb.org.evil", false},
      {"tmdb.org", false},
      {"", false},
  };
  for (const auto& c : hosts) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(imageHostAllowed(c.host), c.want);
  }

  const std::string root = "/cache/art";
  struct PathCase {
    std::string url;
    std::optional<std::string> ext;  // nothing: no cache path
  };
  // The extension is lower-cased, taken without the query, and replaced by .jpg when it is missing
  // or, like .svg, not accepted. A host off the list, another scheme or text that is no link gives
  // no path at all.
  const std::vector<PathCase> paths = {
      {"https://image.tmdb.org/t/p/original/a.PNG", ".png"},
      {"https://image.tmdb.org/t/p/original/a", ".jpg"},  // no extension
      {"https://image.tmdb.org/t/p/a.svg", ".jpg"},
      {"http://image.tmdb.org:8080/t/p/a.webp?x=1", ".webp"},  // port ignored
      {"https://images.example/a.jpg", std::nullopt},
      {"ftp://image.tmdb.org/a.jpg", std::nullopt},
      {"file:///image.tmdb.org/a.jpg", std::nullopt},
      {"not a url", std::nullopt},
  };
  for (const auto& c : paths) {
    SCOPED_TRACE(c.url);
    auto got = remoteArtworkCachePath(root, c.url);
    // Once both sides agree on whether there is a value, a value in got means that c.ext can be
    // read too.
    ASSERT_EQ(got.has_value(), c.ext.has_value());
    if (got) {
      // The hash covers the link exactly as written, with its scheme, port, query and letter case,
      // so "a.PNG" is hashed with its capitals although the extension becomes .png.
      EXPECT_EQ(*got, root + "/remote/" + base::HexLower(base::Sha256(c.url)) + *c.ext);
    }
  }
  // An empty root gives no path even for an allowed link.
  EXPECT_FALSE(remoteArtworkCachePath("", "https://image.tmdb.org/a.jpg"));
  // The same picture behind two URLs has two cache files.
  EXPECT_NE(remoteArtworkCachePath(root, "https://image.tmdb.org/a.jpg"),
            remoteArtworkCachePath(root, "https://image.tmdb.org/a.jpg?v=2"));
}

TEST(RemoteArtworkHosts, RedirectRule) {
  auto req = [](std::string u) {
    httpclient::Request r;
    r.url = std::move(u);
    return r;
  };
  const std::vector<httpclient::Request> one = {req("https://image.tmdb.org/a.jpg")};
  // via holds the requests already made, so its size is the number of the redirect about to be
  // taken: with seven entries it is the seventh and passes, with eight it is refused. These chains
  // use http, so the rule against going from https to http cannot interfere with the count.
  std::vector<httpclient::Request> seven(7, req("http://image.tmdb.org/a.jpg"));
  std::vector<httpclient::Request> eight(8, req("http://image.tmdb.org/a.jpg"));
  struct Case {
    std::string next;
    const std::vector<httpclient::Request>* via;
    // An empty error means that the hop is allowed.
    base::Error want;
  };
  const std::vector<Case> cases = {
      {"https://assets.fanart.tv/b.jpg", &one, {}},
      {"https://ia600.us.archive.org/b.jpg", &one, {}},
      {"https://evil.example/b.jpg", &one, kErrArtworkRedirectNotAllowed},
      {"ftp://image.tmdb.org/b.jpg", &one, kErrArtworkRedirectNotAllowed},
      {"http://image.tmdb.org/b.jpg", &one, httpclient::kErrRedirectRefused},  // https to http
      {"http://image.tmdb.org/b.jpg", &seven, {}},
      {"http://image.tmdb.org/b.jpg", &eight, kErrArtworkTooManyRedirects},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.next + " after " + std::to_string(c.via->size()));
    base::Error got = artworkRedirectCheck(req(c.next), *c.via);
    if (c.want) {
      EXPECT_TRUE(got.Is(c.want)) << got.message();
    } else {
      EXPECT_FALSE(got) << got.message();
    }
  }
  EXPECT_EQ(kErrArtworkTooManyRedirects.message(), "too many redirects");
  EXPECT_EQ(kErrArtworkRedirectNotAllowed.message(), "redirect to non-allowlisted host");
}

TEST_F(RemoteArtworkTest, APictureIsFetchedOnceWithTheArtworkHeaders) {
  route("/t/p/poster.png", picture(png_));
  const std::string link = url("image.tmdb.org", "/t/p/poster.png");
  // This lookup does not fetch: the request count is still exactly one after the fetch that
  // follows.
  EXPECT_FALSE(cachedRemoteArtwork(root_, link));
  auto path = fetcher_->cacheRemoteArtwork(bg(), link);
  ASSERT_TRUE(path);
  EXPECT_EQ(*path, *remoteArtworkCachePath(root_, link));
  EXPECT_EQ(testing::cacheTestBytes(*path), png_);
  EXPECT_EQ(cachedRemoteArtwork(root_, link), path);
  // The mask keeps just the nine permission bits; the folder must be 0700, open to its owner
  // alone.
  EXPECT_EQ(fs::status(root_ + "/remote").permissions() & fs::perms::all, fs::perms::owner_all);
  // Fatal on purpose, since seen_[0] is read next.
  ASSERT_EQ(requests(), 1);
  {
    // The lock has to end with this block: route() and the server's handler both take mu_, so
    // holding it through the next fetch would block them.
    std::lock_guard lk(mu_);
    EXPECT_EQ(seen_[0].Header("Accept"), "image/*");
    EXPECT_EQ(seen_[0].Header("Accept-Encoding"), "identity");
    EXPECT_EQ(seen_[0].Header("User-Agent"), "Orvane/1.0 (+https://orvane.org/contact)");
  }
  // The second call is answered from the cache.
  EXPECT_EQ(fetcher_->cacheRemoteArtwork(bg(), link), path);
  EXPECT_EQ(requests(), 1);

  // Seven redirects on allowed hosts are followed.
  for (int i = 1; i <= 7; ++i) {
    // Odd hops lead to assets.fanart.tv and even ones to image.tmdb.org. /hop/1 leads to /hop/2
    // and so on until /hop/7 leads to the picture at /hop/8: eight requests, seven redirects.
    route(fmt::format("/hop/{}", i), redirect(url(i % 2 ? "assets.fanart.tv" : "image.tmdb.org",
                                                  fmt::format("/hop/{}", i + 1))));
  }
  route("/hop/8", picture(png_));
  EXPECT_TRUE(fetcher_->cacheRemoteArtwork(bg(), url("image.tmdb.org", "/hop/1")));

  // An image host over HTTPS.
  EXPECT_TRUE(fetcher_->cacheRemoteArtwork(bg(), secureURL("/poster.png")));
  EXPECT_EQ(tlsServer_->requests(), 1);

  // A picture of exactly the byte limit is kept.
  std::string exact = png_;
  // The real PNG stays at the front and zero bytes fill the rest, so only the size is at stake.
  exact.resize(static_cast<std::size_t>(kArtworkByteLimit), '\0');
  route("/exact.png", picture(exact));
  auto kept = fetcher_->cacheRemoteArtwork(bg(), url("image.tmdb.org", "/exact.png"));
  ASSERT_TRUE(kept);
  EXPECT_EQ(fs::file_size(*kept), exact.size());
}

TEST_F(RemoteArtworkTest, ACoverArtArchiveLinkFollowsTheArchiveHopsOnce) {
  // The archive's answer to a cover: its download folder, then the storage
  // node that holds the file.
  route("/release/76df3287-6cda-33eb-8e9a-044b5e15ffdd/front-500",
        redirect(url("archive.org", "/download/mbid-76df3287/mbid-76df3287-829.jpg")));
  route("/download/mbid-76df3287/mbid-76df3287-829.jpg",
        redirect(url("ia800000.us.archive.org", "/6/items/mbid-76df3287/829_thumb500.jpg")));
  route("/6/items/mbid-76df3287/829_thumb500.jpg", picture(png_, "image/jpeg"));
  const std::string link =
      url("coverartarchive.org", "/release/76df3287-6cda-33eb-8e9a-044b5e15ffdd/front-500");
  auto path = fetcher_->cacheRemoteArtwork(bg(), link);
  ASSERT_TRUE(path);
  // Kept under the link as the provider gave it, not the node's address.
  EXPECT_EQ(*path, *remoteArtworkCachePath(root_, link));
  // The link ends in "front-500", which has no extension, so the name falls back to .jpg although
  // the bytes are a PNG.
  EXPECT_TRUE(path->ends_with(".jpg"));
  EXPECT_EQ(testing::cacheTestBytes(*path), png_);
  // One request for the link itself and one for each of the two hops.
  EXPECT_EQ(requests(), 3);
  // The second request is the cache's.
  EXPECT_EQ(fetcher_->cacheRemoteArtwork(bg(), link), path);
  EXPECT_EQ(requests(), 3);
}

TEST_F(RemoteArtworkTest, RefusedAnswersLeaveNoFile) {
  std::string over = png_;
  over.resize(static_cast<std::size_t>(kArtworkByteLimit) + 1, '\0');
  route("/over.png", picture(over));
  ServerResponse overUnsized = picture(over);
  // The body ends when the connection closes, so no header announces the size and the extra byte
  // shows only as data arrives.
  overUnsized.close_delimited = true;
  route("/over-unsized.png", overUnsized);
  route("/page.png", picture("<html><body>not found</body></html>", "text/html"));
  // The label claims a JPEG, so only a look at the bytes can refuse this one.
  route("/fake.jpg", picture("<!DOCTYPE html><html>hello</html>", "image/jpeg"));
  route("/vector.svg", picture("<svg xmlns='http://www.w3.org/2000/svg'/>", "image/svg+xml"));
  route("/empty.png", picture(""));
  ServerResponse gone = picture(png_);
  // The body and its type are those of a good picture, which leaves the status as the only ground
  // for refusal.
  gone.status = 500;
  gone.reason = "Server Error";
  route("/error.png", gone);
  // The target resolves to this same server and has a picture, so following the redirect would
  // succeed and leave a trace in seen_.
  route("/off-list.png", redirect(url("evil.example", "/a.png")));
  route("/a.png", picture(png_));
  // Every one of /far/1 to /far/8 redirects, so the picture at /far/9 is eight redirects away, one
  // more than is followed.
  for (int i = 1; i <= 8; ++i) {
    route(fmt::format("/far/{}", i),
          redirect(url("image.tmdb.org", fmt::format("/far/{}", i + 1))));
  }
  route("/far/9", picture(png_));

  struct Case {
    std::string name;
    std::string link;
    // Whether the plain server sees a request. It is false for links refused before connecting,
    // and for the https link, whose request goes to tlsServer_.
    bool reachesServer;
  };
  const std::vector<Case> cases = {
      {"unlisted host", url("evil.example", "/a.png"), false},
      {"redirect off the list", url("image.tmdb.org", "/off-list.png"), true},
      {"eighth redirect", url("image.tmdb.org", "/far/1"), true},
      {"text/html", url("image.tmdb.org", "/page.png"), true},
      {"markup labelled image/jpeg", url("image.tmdb.org", "/fake.jpg"), true},
      {"svg", url("image.tmdb.org", "/vector.svg"), true},
      {"one byte over, sized", url("image.tmdb.org", "/over.png"), true},
      {"one byte over, unsized", url("image.tmdb.org", "/over-unsized.png"), true},
      {"empty body", url("image.tmdb.org", "/empty.png"), true},
      {"status 500", url("image.tmdb.org", "/error.png"), true},
      {"missing", url("image.tmdb.org", "/missing.png"), true},
      {"allowed name on a private address", url("upload.wikimedia.org", "/a.png"), false},
      {"https to http", secureURL("/down.png"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The count runs on through the loop, so each case compares with its own start; a case with
    // redirects adds more than one.
    const int before = requests();
    EXPECT_FALSE(fetcher_->cacheRemoteArtwork(bg(), c.link));
    EXPECT_EQ(requests() > before, c.reachesServer);
    EXPECT_FALSE(cachedRemoteArtwork(root_, c.link));
  }
  {
    std::lock_guard lk(mu_);
    // The unlisted host, the redirect to it, the private address and the step down from https all
    // point at /a.png, so this one check covers them.
    for (const auto& req : seen_) EXPECT_NE(req.target, "/a.png");  // never reached off the list
  }

  EXPECT_EQ(tlsServer_->requests(), 1);  // the https answer was the redirect, never followed

  // A loopback address is refused without the tests' allowance.
  RemoteArtworkFetcher strict(root_, options(false));
  const int before = requests();
  EXPECT_FALSE(strict.cacheRemoteArtwork(bg(), url("image.tmdb.org", "/a.png")));
  EXPECT_EQ(requests(), before);

  // Listing the folder also shows leftovers under other names, which the lookups by link cannot
  // see.
  EXPECT_EQ(remoteFiles(), std::vector<std::string>{});
}

TEST_F(RemoteArtworkTest, AHugeBodyIsCutAtTheLimit) {
  ServerResponse huge = picture(png_);
  // The body is 100 MiB and has to stay well above the limit plus the slack allowed below, or the
  // upper bound would prove nothing.
  huge.body.resize(std::size_t{100} << 20, '\0');
  huge.close_delimited = true;  // no Content-Length to refuse it early
  route("/huge.png", std::move(huge));
  EXPECT_FALSE(fetcher_->cacheRemoteArtwork(bg(), url("image.tmdb.org", "/huge.png")));
  // The transfer stops within one network chunk of the limit.
  EXPECT_GT(fetcher_->bodyBytesReceived(), kArtworkByteLimit);
  // The slack is the one byte that reveals the excess plus 1 MiB (1 << 20) for the chunk in
  // flight.
  EXPECT_LE(fetcher_->bodyBytesReceived(), kArtworkByteLimit + 1 + (1 << 20));
  EXPECT_EQ(remoteFiles(), std::vector<std::string>{});
}

TEST_F(RemoteArtworkTest, OnlyAcceptedPictureHeadersArePublished) {
  // The content decides and not the name: markup is refused although its target ends in .jpg.
  EXPECT_FALSE(publishArtworkFile(root_ + "/remote", "dl", "<svg/>", root_ + "/remote/x.jpg"));
  EXPECT_TRUE(publishArtworkFile(root_ + "/remote", "dl", png_, root_ + "/remote/x.png"));
  // Comparing the whole listing shows that neither call left anything besides x.png.
  EXPECT_EQ(remoteFiles(), std::vector<std::string>{"x.png"});
}

}  // namespace
}  // namespace orvane::server
