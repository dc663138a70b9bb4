#include "httpclient/httpclient.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "httpclient/testing/test_server.h"
#include "testsupport/wait_until.h"

namespace orvane::httpclient {
namespace {

using testing::ServerRequest;
using testing::ServerResponse;
using testing::TestServer;

std::string tempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "httpclient-XXXXXX").string();
  EXPECT_NE(mkdtemp(tmpl.data()), nullptr);
  return tmpl;
}

TEST(ClientTest, GetStreamsBodyAndReportsHead) {
  std::string big(3 << 20, 'x');
  for (size_t i = 0; i < big.size(); i += 4096) big[i] = static_cast<char>('a' + i % 26);
  std::string seen_agent, seen_custom;
  TestServer server([&](const ServerRequest& r) {
    seen_agent = r.Header("User-Agent");
    seen_custom = r.Header("X-Custom");
    ServerResponse resp;
    resp.headers.push_back({"X-Answer", "42"});
    resp.body = big;
    return resp;
  });
  Client client;
  std::string got;
  int chunks = 0;
  auto head = client.Do(base::Context::Background(),
                        Request{"GET", server.URL("/file"), {{"X-Custom", "yes"}}, ""},
                        [&](std::string_view chunk) {
                          got.append(chunk);
                          chunks++;
                          return base::Error();
                        });
  ASSERT_TRUE(head) << head.error().message();
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->status_text, "200 OK");
  EXPECT_EQ(head->Get("x-answer"), "42");
  EXPECT_EQ(head->content_length, static_cast<int64_t>(big.size()));
  EXPECT_EQ(got, big);
  EXPECT_GT(chunks, 1);  // streamed, not handed over at once
  EXPECT_EQ(seen_agent, "orvane");
  EXPECT_EQ(seen_custom, "yes");
}

TEST(ClientTest, MethodsSendTheirBody) {
  TestServer server([](const ServerRequest& r) {
    ServerResponse resp;
    resp.body = r.method + " " + r.target + " " + r.body;
    return resp;
  });
  Client client;
  struct Case {
    std::string method, body, want;
  } cases[] = {
      {"GET", "", "GET /p?q=1 "},
      {"POST", "a=b", "POST /p?q=1 a=b"},
      {"PUT", "{\"x\":1}", "PUT /p?q=1 {\"x\":1}"},
      {"POST", "", "POST /p?q=1 "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.body);
    auto resp = client.Fetch(base::Context::Background(),
                             Request{c.method, server.URL("/p?q=1"), {}, c.body});
    ASSERT_TRUE(resp) << resp.error().message();
    EXPECT_EQ(resp->body, c.want);
  }
}

TEST(ClientTest, AnyStatusIsAnAnswer) {
  TestServer server([](const ServerRequest&) {
    ServerResponse resp;
    resp.status = 404;
    resp.reason = "Not Found";
    resp.body = "nope";
    return resp;
  });
  Client client;
  auto resp = client.Fetch(base::Context::Background(), Request{"GET", server.URL("/x"), {}, ""});
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ(resp->head.status, 404);
  EXPECT_EQ(resp->head.status_text, "404 Not Found");
  EXPECT_EQ(resp->body, "nope");
}

TEST(ClientTest, HeadCheckAndSinkStopTheTransferWithTheirError) {
  TestServer server([](const ServerRequest&) {
    ServerResponse resp;
    resp.body = std::string(1 << 20, 'b');
    return resp;
  });
  Client client;
  const base::Error mine = base::Error::Sentinel("mine");

  int sink_calls = 0;
  auto head = client.Do(
      base::Context::Background(), Request{"GET", server.URL("/"), {}, ""},
      [&](std::string_view) {
        sink_calls++;
        return base::Error();
      },
      [&](const ResponseHead& h) { return h.status == 200 ? mine : base::Error(); });
  ASSERT_FALSE(head);
  EXPECT_TRUE(base::Is(head.error(), mine));
  EXPECT_EQ(sink_calls, 0);

  head = client.Do(base::Context::Background(), Request{"GET", server.URL("/"), {}, ""},
                   [&](std::string_view) { return mine; });
  ASSERT_FALSE(head);
  EXPECT_TRUE(base::Is(head.error(), mine));
}

TEST(ClientTest, HeadCheckRunsForAnEmptyBody) {
  TestServer server([](const ServerRequest&) {
    ServerResponse resp;
    resp.status = 204;
    resp.reason = "No Content";
    return resp;
  });
  Client client;
  int status = 0;
  auto head = client.Do(base::Context::Background(), Request{"GET", server.URL("/"), {}, ""},
                        nullptr, [&](const ResponseHead& h) {
                          status = h.status;
                          return base::Error();
                        });
  ASSERT_TRUE(head) << head.error().message();
  EXPECT_EQ(status, 204);
}

TEST(ClientTest, FetchLimit) {
  struct Case {
    size_t body;
    bool close_delimited;
    int64_t max;
    bool ok;
  } cases[] = {
      {100, false, 100, true}, {101, false, 100, false}, {0, false, 0, true},
      {1, false, 0, false},    {101, true, 100, false},  {100, true, 100, true},
      {5000, false, -1, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.body << " bytes, max " << c.max
                                      << (c.close_delimited ? ", close-delimited" : ""));
    TestServer server([&](const ServerRequest&) {
      ServerResponse resp;
      resp.body = std::string(c.body, 'z');
      resp.close_delimited = c.close_delimited;
      return resp;
    });
    Client client;
    auto resp =
        client.Fetch(base::Context::Background(), Request{"GET", server.URL("/"), {}, ""}, c.max);
    if (c.ok) {
      ASSERT_TRUE(resp) << resp.error().message();
      EXPECT_EQ(resp->body.size(), c.body);
    } else {
      ASSERT_FALSE(resp);
      EXPECT_TRUE(base::Is(resp.error(), kErrTooLarge)) << resp.error().message();
    }
  }
}

TEST(ClientTest, FollowsRedirectsUpToTheLimit) {
  TestServer server([&](const ServerRequest& r) {
    ServerResponse resp;
    if (r.target == "/start") {
      resp.status = 302;
      resp.reason = "Found";
      resp.headers.push_back({"Location", "/end"});
      resp.body = "moved";
    } else if (r.target == "/loop") {
      resp.status = 302;
      resp.reason = "Found";
      resp.headers.push_back({"Location", "/loop"});
    } else {
      resp.headers.push_back({"X-Final", "1"});
      resp.body = "here";
    }
    return resp;
  });
  Options opts;
  opts.max_redirects = 3;
  Client client(opts);
  auto resp =
      client.Fetch(base::Context::Background(), Request{"GET", server.URL("/start"), {}, ""});
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ(resp->head.status, 200);
  EXPECT_EQ(resp->head.Get("X-Final"), "1");
  EXPECT_EQ(resp->head.Get("Location"), "");  // headers of the last answer only
  EXPECT_EQ(resp->head.url, server.URL("/end"));
  EXPECT_EQ(resp->body, "here");

  resp = client.Fetch(base::Context::Background(), Request{"GET", server.URL("/loop"), {}, ""});
  ASSERT_FALSE(resp);
  EXPECT_TRUE(base::Is(resp.error(), kErrTooManyRedirects)) << resp.error().message();
}

TEST(ClientTest, ContextEndsAHangingRequest) {
  TestServer server([](const ServerRequest&) {
    ServerResponse resp;
    resp.hang = true;
    return resp;
  });
  Client client;

  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::thread canceller([&, cancel = cancel] {
    // Cancels once the request has reached the server (the deadline only
    // guards a hang).
    testsupport::WaitUntil([&] { return server.requests() != 0; }, std::chrono::seconds(120),
                           std::chrono::milliseconds(5));
    EXPECT_GT(server.requests(), 0) << "the request never reached the server";
    cancel();
  });
  auto resp = client.Fetch(ctx, Request{"GET", server.URL("/"), {}, ""});
  canceller.join();
  ASSERT_FALSE(resp);
  EXPECT_TRUE(base::Is(resp.error(), base::kErrCanceled)) << resp.error().message();

  auto timed = base::WithTimeout(base::Context::Background(), std::chrono::milliseconds(50));
  resp = client.Fetch(timed.ctx, Request{"GET", server.URL("/"), {}, ""});
  timed.cancel();
  ASSERT_FALSE(resp);
  EXPECT_TRUE(base::Is(resp.error(), base::kErrDeadlineExceeded)) << resp.error().message();
}

TEST(ClientTest, DoneContextSendsNothing) {
  TestServer server([](const ServerRequest&) { return ServerResponse{}; });
  Client client;
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  auto resp = client.Fetch(ctx, Request{"GET", server.URL("/"), {}, ""});
  ASSERT_FALSE(resp);
  EXPECT_TRUE(base::Is(resp.error(), base::kErrCanceled));
  EXPECT_EQ(server.requests(), 0);
}

TEST(ClientTest, RequestAndTransportErrors) {
  Client client;
  for (const char* url : {"", "not a url", "ftp://127.0.0.1/x", "file:///etc/passwd"}) {
    SCOPED_TRACE(url);
    auto resp = client.Fetch(base::Context::Background(), Request{"GET", url, {}, ""});
    ASSERT_FALSE(resp);
    EXPECT_TRUE(base::Is(resp.error(), kErrInvalidRequest)) << resp.error().message();
  }
  auto resp =
      client.Fetch(base::Context::Background(), Request{"BAD METHOD", "http://127.0.0.1/", {}, ""});
  ASSERT_FALSE(resp);
  EXPECT_TRUE(base::Is(resp.error(), kErrInvalidRequest));

  std::string closed;
  {
    TestServer gone([](const ServerRequest&) { return ServerResponse{}; });
    closed = gone.URL("/");
  }
  // A refused connection is an unreachable host, for a guarded client too,
  // and still a transport error.
  Options guardedOpts;
  guardedOpts.guarded = true;
  guardedOpts.test_allow_loopback = true;
  Client guarded(guardedOpts);
  for (Client* c : {&client, &guarded}) {
    resp = c->Fetch(base::Context::Background(), Request{"GET", closed, {}, ""});
    ASSERT_FALSE(resp);
    EXPECT_TRUE(base::Is(resp.error(), kErrTransport)) << resp.error().message();
    EXPECT_TRUE(base::Is(resp.error(), kErrUnreachable)) << resp.error().message();
  }
}

TEST(ClientTest, HttpsTrustsOnlyWhatItIsTold) {
  std::string dir = tempDir();
  auto tls = testing::MakeSelfSignedCert(dir);
  TestServer server(
      [](const ServerRequest&) {
        ServerResponse resp;
        resp.body = "secure";
        return resp;
      },
      &tls);

  Options opts;
  opts.extra_ca_file = tls.cert_pem;
  Client trusting(opts);
  auto resp = trusting.Fetch(base::Context::Background(), Request{"GET", server.URL("/"), {}, ""});
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ(resp->body, "secure");

  Client plain;
  resp = plain.Fetch(base::Context::Background(), Request{"GET", server.URL("/"), {}, ""});
  ASSERT_FALSE(resp);
  EXPECT_TRUE(base::Is(resp.error(), kErrTransport)) << resp.error().message();
  // The host was reached: a refused certificate is no outage.
  EXPECT_FALSE(base::Is(resp.error(), kErrUnreachable)) << resp.error().message();

  std::filesystem::remove_all(dir);
}

ServerResponse redirectTo(int status, std::string location, std::string body = "moved") {
  ServerResponse resp;
  resp.status = status;
  resp.reason = "Redirect";
  resp.headers.push_back({"Location", std::move(location)});
  resp.body = std::move(body);
  return resp;
}

TEST(RedirectCheckTest, FollowsHopByHopThroughTheCheck) {
  TestServer server([&](const ServerRequest& r) {
    if (r.target == "/a") return redirectTo(302, "b?x=1");
    if (r.target == "/b?x=1") return redirectTo(307, server.URL("/c"));
    ServerResponse resp;
    resp.body = r.method + " " + r.target;
    return resp;
  });
  struct Seen {
    std::string next;
    std::vector<std::string> via;
  };
  std::vector<Seen> seen;
  Options opts;
  opts.redirect_check = [&](const Request& next, const std::vector<Request>& via) {
    Seen s{next.url, {}};
    for (const auto& v : via) s.via.push_back(v.url);
    seen.push_back(s);
    return base::Error();
  };
  Client client(opts);
  std::string body;
  auto head = client.Do(base::Context::Background(), Request{"GET", server.URL("/a"), {}, ""},
                        [&](std::string_view chunk) {
                          body.append(chunk);
                          return base::Error();
                        });
  ASSERT_TRUE(head) << head.error().message();
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(body, "GET /c");  // no redirect body reaches the sink
  EXPECT_EQ(head->url, server.URL("/c"));
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].next, server.URL("/b?x=1"));
  EXPECT_EQ(seen[0].via, (std::vector<std::string>{server.URL("/a")}));
  EXPECT_EQ(seen[1].next, server.URL("/c"));
  EXPECT_EQ(seen[1].via, (std::vector<std::string>{server.URL("/a"), server.URL("/b?x=1")}));
}

TEST(RedirectCheckTest, ACheckErrorStopsTheChain) {
  TestServer server([&](const ServerRequest& r) {
    if (r.target == "/a") return redirectTo(301, "/b");
    return ServerResponse{};
  });
  const base::Error mine = base::Error::Sentinel("mine");
  Client client;
  Request req{"GET", server.URL("/a"), {}, ""};
  req.redirect_check = [&](const Request&, const std::vector<Request>&) { return mine; };
  auto resp = client.Fetch(base::Context::Background(), req);
  ASSERT_FALSE(resp);
  EXPECT_TRUE(base::Is(resp.error(), mine));
  EXPECT_EQ(resp.error().message(), "GET " + server.URL("/b") + ": mine");
  EXPECT_EQ(server.requests(), 1);
}

TEST(RedirectCheckTest, GuardedWithoutACheckAnswersTheRedirect) {
  TestServer server([&](const ServerRequest&) { return redirectTo(302, "/elsewhere", "see"); });
  Options opts;
  opts.guarded = true;
  opts.test_allow_loopback = true;
  Client client(opts);
  auto resp = client.Fetch(base::Context::Background(), Request{"GET", server.URL("/"), {}, ""});
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ(resp->head.status, 302);
  EXPECT_EQ(resp->head.Get("Location"), "/elsewhere");
  EXPECT_EQ(resp->body, "see");
  EXPECT_EQ(server.requests(), 1);
}

TEST(RedirectCheckTest, MethodsBodiesAndCredentialsAcrossHops) {
  std::string seenAuth = "unset";
  TestServer other([&](const ServerRequest& r) {
    seenAuth = r.Header("Authorization");
    return ServerResponse{};
  });
  TestServer server([&](const ServerRequest& r) {
    if (r.target == "/303") return redirectTo(303, "/end");
    if (r.target == "/307") return redirectTo(307, "/end");
    if (r.target == "/other") return redirectTo(302, other.URL("/"));
    ServerResponse resp;
    resp.body = r.method + " " + r.body + " " + r.Header("Authorization");
    return resp;
  });
  Options opts;
  opts.redirect_check = [](const Request&, const std::vector<Request>&) { return base::Error(); };
  Client client(opts);
  struct Case {
    std::string path, want;
  } cases[] = {
      {"/303", "GET  secret"},
      {"/307", "POST data secret"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto resp =
        client.Fetch(base::Context::Background(),
                     Request{"POST", server.URL(c.path), {{"Authorization", "secret"}}, "data"});
    ASSERT_TRUE(resp) << resp.error().message();
    EXPECT_EQ(resp->body, c.want);
  }
  auto resp = client.Fetch(base::Context::Background(),
                           Request{"GET", server.URL("/other"), {{"Authorization", "secret"}}, ""});
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ(seenAuth, "");  // another port is another origin
}

TEST(RedirectCheckTest, RefusedTargetsAndTheHopLimit) {
  std::string dir = tempDir();
  auto tls = testing::MakeSelfSignedCert(dir);
  TestServer plain([&](const ServerRequest& r) {
    if (r.target == "/ftp") return redirectTo(302, "ftp://127.0.0.1/x");
    if (r.target == "/loop") return redirectTo(302, "/loop");
    return ServerResponse{};
  });
  TestServer secure([&](const ServerRequest&) { return redirectTo(302, plain.URL("/")); }, &tls);

  Options opts;
  opts.extra_ca_file = tls.cert_pem;
  opts.max_redirects = 3;
  opts.redirect_check = [](const Request&, const std::vector<Request>&) { return base::Error(); };
  Client client(opts);
  struct Case {
    std::string url;
    const base::Error& want;
  } cases[] = {
      {plain.URL("/ftp"), kErrRedirectRefused},
      {secure.URL("/"), kErrRedirectRefused},
      {plain.URL("/loop"), kErrTooManyRedirects},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto resp = client.Fetch(base::Context::Background(), Request{"GET", c.url, {}, ""});
    ASSERT_FALSE(resp);
    EXPECT_TRUE(base::Is(resp.error(), c.want)) << resp.error().message();
  }
  // The https answer's downgrade was never followed; the loop was cut after
  // three redirects (four requests).
  EXPECT_EQ(plain.requests(), 1 + 4);
  std::filesystem::remove_all(dir);
}

TEST(ErrorTextTest, QuoteNoQueryUserOrFragment) {
  TestServer server([&](const ServerRequest& r) {
    if (r.target.rfind("/hop", 0) == 0) return redirectTo(302, "ftp://h/next?token=SECRET");
    ServerResponse resp;
    resp.body = std::string(64, 'z');
    return resp;
  });
  Options opts;
  opts.redirect_check = [](const Request&, const std::vector<Request>&) { return base::Error(); };
  Client client(opts);
  const std::string query = "?api_key=SECRET&x=1#SECRET";
  struct Case {
    std::string name;
    Request req;
    int64_t max;
    std::string want;  // the request as the error quotes it
  } cases[] = {
      {"invalid URL", Request{"GET", "ftp://user:SECRET@files.example/dir/f" + query, {}, ""}, -1,
       "GET ftp://files.example/dir/f: "},
      {"unparseable URL", Request{"GET", "http://user:SECRET@[bad/p" + query, {}, ""}, -1,
       "GET [bad/p: "},
      {"body too large", Request{"POST", server.URL("/big") + query, {}, ""}, 8,
       "POST " + server.URL("/big") + ": "},
      {"named port", Request{"GET", "ftp://h:2121/p" + query, {}, ""}, -1, "GET ftp://h:2121/p: "},
      {"redirect refused", Request{"GET", server.URL("/hop") + query, {}, ""}, -1,
       "GET ftp://h/next: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto resp = client.Fetch(base::Context::Background(), c.req, c.max);
    ASSERT_FALSE(resp);
    const std::string text = resp.error().message();
    EXPECT_EQ(text.find("SECRET"), std::string::npos) << text;
    EXPECT_EQ(text.find("api_key"), std::string::npos) << text;
    EXPECT_EQ(text.rfind(c.want, 0), 0u) << text;
  }
}

}  // namespace
}  // namespace orvane::httpclient

namespace orvane::httpclient {
namespace {

TEST(ConnectionPoolTest, OnlyReadsAreSentAgainAfterAKeptConnectionGaveNothing) {
  // A first GET leaves its connection in the pool. The server then drops
  // the next request on that connection without answering, as a server
  // does with a connection it closed while idle. A GET or HEAD is sent
  // once more on a new connection; any other method never went over the
  // kept connection and is sent once only, even when its own connection
  // gives nothing.
  struct Case {
    std::string method;
    bool second_also_dropped;
    bool ok;
    std::vector<std::string> seen;  // "method connection/place" after the warm-up
  } cases[] = {
      {"GET", false, true, {"GET 1/2", "GET 2/1"}}, {"HEAD", false, true, {"HEAD 1/2", "HEAD 2/1"}},
      {"GET", true, false, {"GET 1/2", "GET 2/1"}},  // one more attempt, never two
      {"POST", false, false, {"POST 2/1"}},         {"PUT", false, false, {"PUT 2/1"}},
      {"DELETE", false, false, {"DELETE 2/1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + (c.second_also_dropped ? " (dropped twice)" : ""));
    std::mutex mu;
    std::vector<std::string> seen;
    TestServer server([&](const ServerRequest& r) {
      ServerResponse resp;
      resp.keep_open = true;
      if (r.target == "/warm") return resp;
      {
        std::lock_guard lock(mu);
        seen.push_back(fmt::format("{} {}/{}", r.method, r.connection, r.on_connection));
      }
      const bool read = r.method == "GET" || r.method == "HEAD";
      resp.drop = !read || r.connection == 1 || c.second_also_dropped;
      resp.body = "answered";
      return resp;
    });
    Options opts;
    opts.idle_timeout = std::chrono::seconds(25);
    Client client(opts);
    auto warm =
        client.Fetch(base::Context::Background(), Request{"GET", server.URL("/warm"), {}, ""});
    ASSERT_TRUE(warm) << warm.error().message();

    auto resp = client.Fetch(base::Context::Background(),
                             Request{c.method, server.URL("/again"), {}, "payload"});
    EXPECT_EQ(static_cast<bool>(resp), c.ok) << (resp ? "" : resp.error().message());
    if (resp) {
      EXPECT_EQ(resp->head.status, 200);
    }
    std::lock_guard lock(mu);
    EXPECT_EQ(seen, c.seen);
  }
}

TEST(ConnectionPoolTest, KeptConnectionsServeLaterCalls) {
  // Three GETs: a pooling client sends them over one connection, a client
  // without a pool opens one per call.
  for (const int idle : {25, 0}) {
    SCOPED_TRACE(idle);
    TestServer server([](const ServerRequest& r) {
      ServerResponse resp;
      resp.keep_open = true;
      resp.body = fmt::format("{}/{}", r.connection, r.on_connection);
      return resp;
    });
    Options opts;
    opts.idle_timeout = std::chrono::seconds(idle);
    Client client(opts);
    std::string last;
    for (int i = 0; i < 3; i++) {
      auto resp =
          client.Fetch(base::Context::Background(), Request{"GET", server.URL("/"), {}, ""});
      ASSERT_TRUE(resp) << resp.error().message();
      last = resp->body;
    }
    EXPECT_EQ(last, idle > 0 ? "1/3" : "3/1");
  }
}

TEST(ConnectionPoolTest, ManyThreadsShareOneClient) {
  // Each call runs on a pooled multi handle of its own; none is used by two
  // threads at once, so every call gets its own answer.
  TestServer server([](const ServerRequest& r) {
    ServerResponse resp;
    resp.keep_open = true;
    resp.body = r.target;
    return resp;
  });
  Options opts;
  opts.idle_timeout = std::chrono::seconds(25);
  Client client(opts);
  std::atomic<int> right{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; t++) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; i++) {
        const std::string path = fmt::format("/{}/{}", t, i);
        auto resp =
            client.Fetch(base::Context::Background(), Request{"GET", server.URL(path), {}, ""});
        if (resp && resp->body == path) right++;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(right.load(), 60);
  EXPECT_EQ(server.requests(), 60);
}

}  // namespace
}  // namespace orvane::httpclient
