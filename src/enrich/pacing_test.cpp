/*
 * Sends requests through the paced functions to a local test server and checks what the pacer was
 * told, in which order, and what the caller got back. The recording pacer writes its calls to an
 * event log, and in one test the server's handler writes arrivals to the same log, so a single
 * list shows that the pacer is asked before anything is sent and told afterwards. Where a handler
 * uses the log, the log is declared before the server and so outlives it.
 */
#include "enrich/pacing.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "enrich/testing/recording_pacer.h"
#include "httpclient/testing/test_server.h"

namespace orvane::enrich {
namespace {

using httpclient::testing::ServerRequest;
using httpclient::testing::ServerResponse;
using httpclient::testing::TestServer;

using testing::EventLog;
using testing::RecordingPacer;

// Without headers there is no Retry-After, and the pacer's event then ends in a blank after the
// status, as in "after 200 ".
ServerResponse answer(int status, std::string body,
                      std::vector<std::pair<std::string, std::string>> headers = {}) {
  ServerResponse r;
  r.status = status;
  r.reason = status == 200 ? "OK" : "Error";
  r.headers = std::move(headers);
  r.body = std::move(body);
  return r;
}

httpclient::Request get(std::string url) {
  httpclient::Request req;
  req.url = std::move(url);
  return req;
}

// A context is never changed by adding a pacer: root still has none after paced was made from it,
// while contexts derived from paced find the same pacer.
TEST(RequestPacerContextTest, CarriedByChildrenOnly) {
  EventLog log;
  auto pacer = std::make_shared<RecordingPacer>(log);
  auto root = base::Context::Background();
  auto paced = WithRequestPacer(root, pacer);
  auto child = base::WithTimeout(paced, std::chrono::hours(1));
  EXPECT_EQ(RequestPacerOf(root), nullptr);
  EXPECT_EQ(RequestPacerOf(paced), pacer.get());
  EXPECT_EQ(RequestPacerOf(child.ctx), pacer.get());
  // Cutting a context off from its parent's cancellation keeps the values it carries, so work that
  // outlives the call is still paced.
  EXPECT_EQ(RequestPacerOf(base::WithoutCancel(paced)), pacer.get());
  // A child given no pacer hides its parent's.
  EXPECT_EQ(RequestPacerOf(WithRequestPacer(paced, nullptr)), nullptr);
  // Ends the child now instead of leaving its one-hour timeout pending.
  child.cancel();
}

// One request through both paced forms: what the pacer and the server saw
// and what the caller got back.
TEST(PacedRequestTest, PacerWrapsEveryRequest) {
  EventLog log;
  TestServer server([&](const ServerRequest& r) {
    log.add("arrived " + r.target);
    if (r.target == "/busy") return answer(429, "slow down", {{"Retry-After", "7"}});
    if (r.target == "/big") return answer(200, std::string(64, 'x'));
    ServerResponse ok = answer(200, "fine");
    // A dropped request reaches the handler, so its arrival is logged, but the client gets no head
    // and the pacer hears of a failure.
    ok.drop = r.target == "/drop";
    return ok;
  });
  httpclient::Options opts;
  httpclient::Client client(opts);
  // The streamed form's caller refuses anything but 200 from the head.
  auto onlyOK = [](const httpclient::ResponseHead& h) -> base::Error {
    return h.status == 200 ? base::Error() : base::Error::New("refused " + std::to_string(h.status));
  };

  struct Case {
    std::string name;
    std::string path;
    bool streamed;
    std::vector<std::string> wantEvents;  // after "before" and the arrival
    std::string wantErr;                  // a part of the error; empty: none
    std::string wantBody;
  };
  const Case cases[] = {
      {"fetched", "/ok", false, {"after 200 "}, "", "fine"},
      {"fetched 429", "/busy", false, {"after 429 7"}, "", "slow down"},
      {"streamed", "/ok", true, {"after 200 "}, "", "fine"},
      {"streamed 429 refused by the check", "/busy", true, {"after 429 7"}, "refused 429", ""},
      {"dropped: no answer to tell", "/drop", false, {"failed"}, "", ""},
      {"fetched too large: no answer to tell", "/big", false, {"failed"}, "exceeds 10 bytes", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Log and server serve all rows, so events of the row before must go first.
    log.clear();
    auto ctx = WithRequestPacer(base::Context::Background(), std::make_shared<RecordingPacer>(log));
    httpclient::Request req = get(server.URL(c.path));
    // Stays empty for a head refused by the check, since the sink is then never given a chunk.
    std::string body;
    base::Error err;
    if (c.streamed) {
      auto head = PacedDo(ctx, client, req,
                          [&](std::string_view chunk) {
                            body.append(chunk);
                            return base::Error();
                          },
                          onlyOK);
      if (!head) err = head.error();
    } else {
      // The limit of 10 applies to the 64-byte answer only; -1 sets none. Fetch returns either a
      // whole response or an error, so for the oversized body the status 200 is lost and the pacer
      // is told of a failure. The streamed form notes the head as it passes and would still report
      // it.
      auto resp = PacedFetch(ctx, client, req, c.path == "/big" ? 10 : -1);
      if (resp) body = resp->body;
      if (!resp) err = resp.error();
    }
    // The fixed start of the list pins the order: the pacer's consent comes before the request
    // arrives at the server.
    std::vector<std::string> want = {"before", "arrived " + c.path};
    want.insert(want.end(), c.wantEvents.begin(), c.wantEvents.end());
    EXPECT_EQ(log.events(), want);
    // This row is judged by the kind of error, not its text; its empty wantErr would otherwise
    // mean that success is expected.
    if (c.path == "/drop") {
      EXPECT_TRUE(base::Is(err, httpclient::kErrTransport)) << err.message();
    } else if (c.wantErr.empty()) {
      EXPECT_FALSE(err) << err.message();
    } else {
      EXPECT_NE(err.message().find(c.wantErr), std::string::npos) << err.message();
    }
    EXPECT_EQ(body, c.wantBody);
  }
}

// The body of a service's answer by the common status and size rules; the
// pacer is told every answer, a 404 among them.
TEST(PacedRequestTest, PacedBodyReadsTheAnswer) {
  EventLog log;
  TestServer server([&](const ServerRequest& r) {
    if (r.target == "/missing") return answer(404, "no such thing");
    if (r.target == "/busy") return answer(429, "slow down", {{"Retry-After", "7"}});
    if (r.target == "/broken") return answer(500, "oops");
    // Eleven and ten bytes lie on either side of the limit of 10 passed below: the first is
    // refused, the second returned whole.
    if (r.target == "/big") return answer(200, std::string(11, 'x'));
    if (r.target == "/full") return answer(200, std::string(10, 'x'));
    return answer(204, "");
  });
  httpclient::Client client;
  struct Case {
    std::string path;
    std::string wantErr;  // the whole message; empty: none
    // An empty string is an answer without content, as for the 204; nullopt stands for the 404.
    // Rows with an error do not compare it.
    std::optional<std::string> wantBody;
    std::string wantAfter;
  };
  const Case cases[] = {
      {"/full", "", std::string(10, 'x'), "after 200 "},
      {"/empty", "", std::string(), "after 204 "},
      {"/missing", "", std::nullopt, "after 404 "},
      {"/busy", "svc http status 429", std::nullopt, "after 429 7"},
      {"/broken", "svc http status 500", std::nullopt, "after 500 "},
      {"/big", "svc response too large", std::nullopt, "after 200 "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    log.clear();
    auto ctx = WithRequestPacer(base::Context::Background(), std::make_shared<RecordingPacer>(log));
    auto got = PacedBody(ctx, client, get(server.URL(c.path)), "svc", 10);
    if (c.wantErr.empty()) {
      // A 404 passes here as well: PacedBody turns it into a success that holds no body.
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, c.wantBody);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.wantErr);
    }
    // This handler logs no arrivals, so two events are the whole list. For "/big" the pacer still
    // hears 200, because the head was seen before the sink refused the body.
    EXPECT_EQ(log.events(), (std::vector<std::string>{"before", c.wantAfter}));
  }
}

// A request to a host that takes no connection is told to the pacer as a
// failure of an unreachable host, in both forms.
TEST(PacedRequestTest, UnreachableHostIsToldAsAFailure) {
  std::string closed;
  {
    // The inner scope destroys the server, which leaves a well-formed address whose port no longer
    // listens.
    TestServer gone([](const ServerRequest&) { return answer(200, "fine"); });
    closed = gone.URL("/ok");
  }
  EventLog log;
  httpclient::Client client;
  auto ctx = WithRequestPacer(base::Context::Background(), std::make_shared<RecordingPacer>(log));
  auto fetched = PacedFetch(ctx, client, get(closed), -1);
  ASSERT_FALSE(fetched);
  EXPECT_TRUE(base::Is(fetched.error(), httpclient::kErrUnreachable));
  // PacedBody goes through PacedDo, so this covers the streamed path: no head was seen and the
  // call failed, which leads to AfterFailure. The transport error comes back as it was, without
  // the service's name.
  auto body = PacedBody(ctx, client, get(closed), "svc", 10);
  ASSERT_FALSE(body);
  EXPECT_TRUE(base::Is(body.error(), httpclient::kErrUnreachable));
  EXPECT_EQ(log.events(), (std::vector<std::string>{"before", "failed unreachable", "before",
                                                    "failed unreachable"}));
}

TEST(PacedRequestTest, RefusedRequestIsNotSent) {
  EventLog log;
  TestServer server([&](const ServerRequest&) { return answer(200, "fine"); });
  httpclient::Client client;
  auto ctx = WithRequestPacer(base::Context::Background(),
                              std::make_shared<RecordingPacer>(log, kErrPaceBeyondDeadline));
  httpclient::Request req = get(server.URL("/ok"));
  auto fetched = PacedFetch(ctx, client, req, -1);
  ASSERT_FALSE(fetched);
  EXPECT_TRUE(base::Is(fetched.error(), kErrPaceBeyondDeadline));
  auto streamed = PacedDo(ctx, client, req, [](std::string_view) { return base::Error(); });
  ASSERT_FALSE(streamed);
  EXPECT_TRUE(base::Is(streamed.error(), kErrPaceBeyondDeadline));
  EXPECT_EQ(server.requests(), 0);
  // One "before" for each call and nothing after it: a refused request was never sent, so the
  // pacer is told neither an answer nor a failure.
  EXPECT_EQ(log.events(), (std::vector<std::string>{"before", "before"}));
}

TEST(PacedRequestTest, WithoutPacerSendsAtOnce) {
  TestServer server([&](const ServerRequest&) { return answer(200, "fine"); });
  httpclient::Client client;
  httpclient::Request req = get(server.URL("/ok"));
  // The background context carries no pacer, so both forms go straight to the client, and a
  // missing pacer must not be called.
  auto fetched = PacedFetch(base::Context::Background(), client, req, -1);
  ASSERT_TRUE(fetched) << fetched.error().message();
  EXPECT_EQ(fetched->body, "fine");
  std::string body;
  auto streamed = PacedDo(base::Context::Background(), client, req, [&](std::string_view chunk) {
    body.append(chunk);
    return base::Error();
  });
  ASSERT_TRUE(streamed) << streamed.error().message();
  EXPECT_EQ(body, "fine");
  // Both calls reached the server, one request each.
  EXPECT_EQ(server.requests(), 2);
}

}  // namespace
}  // namespace orvane::enrich
