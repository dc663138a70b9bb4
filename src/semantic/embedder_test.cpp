/*
 * Runs the text embedder against a fake HTTP service on the loopback address. A rig scripts the
 * service's routes and wires a client and an embedder to it; a test then calls EmbedText and looks
 * at the returned vector and model, the requests the service recorded, or the error. Error texts
 * are checked both for how they begin and for what they must not contain.
 */
#include "semantic/embedder.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.h"
#include "base/text.h"
#include "httpclient/testing/fake_service.h"

namespace orvane::semantic {
namespace {

using httpclient::testing::FakeAnswer;
using httpclient::testing::FakeRequest;
using httpclient::testing::FakeRoute;
using httpclient::testing::FakeService;

// A guarded client (as the server passes) admitted to the fake's loopback
// port, and an embedder posting to the fake's /embed.
struct EmbedderRig {
  explicit EmbedderRig(std::vector<FakeRoute> routes) : service(std::move(routes)) {
    httpclient::Options options;
    options.guarded = true;
    options.timeout = std::chrono::seconds(30);
    client = service.client(options);
    embedder.Endpoint = service.origin() + "/embed";
    embedder.APIKey = "sekrit-key";
    embedder.Model = "configured-model";
    embedder.Client = client.get();
  }
  FakeService service;
  // Owns the client that the embedder only points to. Members are destroyed in reverse order, so
  // the embedder goes first and the service last. A copy of the embedder that outlives the rig is
  // left with a dangling Client.
  std::shared_ptr<httpclient::Client> client;
  APIEmbedder embedder;
};

// The path has to match the one the rig puts in Endpoint.
FakeRoute answer(int status, std::string body) {
  return FakeRoute{.path = "/embed", .body = std::move(body), .status = status};
}

TEST(APIEmbedderTest, ReadsBothAnswerShapesInOrder) {
  struct Case {
    std::string name;
    std::string body;
    std::vector<float> vector;
    std::string model;
  };
  // An empty vector from the first shape sends the same body to the second. For m3 that finds 4
  // under "data"; for m4 there is no "data", so the answer is a success with the model name and no
  // vector. The configured model fills in only when the body names none.
  const std::vector<Case> cases = {
      {"shape one", R"({"model":"m1","embedding":[0.5,-1,2]})", {0.5f, -1.f, 2.f}, "m1"},
      {"shape two, first element",
       R"({"model":"m2","data":[{"embedding":[1,2]},{"embedding":[3]}]})",
       {1.f, 2.f},
       "m2"},
      {"empty shape one falls to data",
       R"({"model":"m3","embedding":[],"data":[{"embedding":[4]}]})",
       {4.f},
       "m3"},
      {"no model: the configured one", R"({"embedding":[1]})", {1.f}, "configured-model"},
      {"empty embedding: no vector", R"({"model":"m4","embedding":[]})", {}, "m4"},
      {"empty data: no vector", R"({"data":[]})", {}, "configured-model"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EmbedderRig rig({answer(200, c.body)});
    auto got = rig.embedder.EmbedText(base::Context::Background(), "slow jazz", "semantic");
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->vector, c.vector);
    EXPECT_EQ(got->model, c.model);
  }
}

TEST(APIEmbedderTest, SendsTheBodyAndHeaders) {
  EmbedderRig rig({answer(200, R"({"embedding":[1]})")});
  // The quotes in the text check that it is escaped when written into the JSON body.
  ASSERT_TRUE(rig.embedder.EmbedText(base::Context::Background(), "rainy \"day\"", "audio"));
  rig.embedder.APIKey = "";
  ASSERT_TRUE(rig.embedder.EmbedText(base::Context::Background(), "x", "semantic"));

  const std::vector<FakeRequest> reqs = rig.service.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].header("Content-Type"), "application/json");
  EXPECT_EQ(reqs[0].accept, "application/json");
  EXPECT_EQ(reqs[0].header("Authorization"), "Bearer sekrit-key");
  auto body = base::ParseJson(reqs[0].body);
  ASSERT_TRUE(body);
  // Compares parsed values, so spacing in the body does not matter.
  EXPECT_EQ(*body, base::ParseJson(
                       R"({"model":"configured-model","input":"rainy \"day\"","space":"audio"})")
                       .value());
  // A blank key sends no Authorization header at all.
  bool sawAuthorization = false;
  // Walks the header names themselves, ignoring case, so a header sent with an empty value would
  // be caught too.
  for (const auto& [name, value] : reqs[1].headers) {
    if (base::EqualFold(name, "Authorization")) sawAuthorization = true;
  }
  EXPECT_FALSE(sawAuthorization);
}

TEST(APIEmbedderTest, FailuresNameTheHostOnly) {
  std::string body(kEmbeddingMaxBody + 1, ' ');
  struct Case {
    std::string name;
    FakeRoute route;
    std::string wantPrefix;
  };
  // 204 lies within 200..299, so its empty body reaches the JSON parser and fails there.
  // {"data":"nope"} passes the first shape with no vector, then fails the second because "data" is
  // not an array. The oversized body is reported as a failed exchange, not as bad JSON, since
  // reading stops at the cap.
  const std::vector<Case> cases = {
      {"401", answer(401, R"({"error":"bad key"})"), "embedding http status 401 from 127.0.0.1"},
      {"500", answer(500, ""), "embedding http status 500 from 127.0.0.1"},
      {"204 empty is no JSON", answer(204, ""), "json: "},
      {"not an accepted shape", answer(200, R"({"data":"nope"})"), "json: "},
      {"one byte above the cap", answer(200, body), "embedding request to 127.0.0.1: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EmbedderRig rig({c.route});
    auto got = rig.embedder.EmbedText(base::Context::Background(), "secret words", "semantic");
    ASSERT_FALSE(got);
    const std::string msg = got.error().message();
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(msg.rfind(c.wantPrefix, 0), 0u) << msg;
    EXPECT_EQ(msg.find("secret words"), std::string::npos) << msg;
    EXPECT_EQ(msg.find("sekrit-key"), std::string::npos) << msg;
  }
}

TEST(APIEmbedderTest, ABodyOfExactlyTheCapIsRead) {
  std::string body = R"({"embedding":[1]})";
  // Pads 17 bytes of JSON with spaces to exactly 8388608, the largest body accepted.
  body.append(static_cast<size_t>(kEmbeddingMaxBody) - body.size(), ' ');
  EmbedderRig rig({answer(200, body)});
  auto got = rig.embedder.EmbedText(base::Context::Background(), "x", "semantic");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->vector, std::vector<float>{1.f});
}

TEST(APIEmbedderTest, ATransportFailureIsWrappedWithItsIdentity) {
  APIEmbedder embedder;
  {
    EmbedderRig rig({});
    // Copies the settings, including an endpoint with the port of a service about to go away.
    embedder = rig.embedder;
  }
  // The fake is gone: nothing listens on its port any more.
  FakeService other({});
  httpclient::Options options;
  options.guarded = true;
  auto client = other.client(options);
  // Must come before the call: the copied pointer refers to the client released with the rig.
  // Endpoint still names the old port, so the new client has nothing to reach there.
  embedder.Client = client.get();
  auto got = embedder.EmbedText(base::Context::Background(), "x", "semantic");
  ASSERT_FALSE(got);
  EXPECT_TRUE(base::Is(got.error(), httpclient::kErrTransport)) << got.error().message();
  EXPECT_EQ(got.error().message().rfind("embedding request to 127.0.0.1: ", 0), 0u);
}

TEST(APIEmbedderTest, NoEndpointOrClientMakesNoVectorAndNoError) {
  EmbedderRig rig({answer(200, R"({"embedding":[1]})")});
  APIEmbedder blank = rig.embedder;
  blank.Endpoint = "  ";
  APIEmbedder noClient = rig.embedder;
  noClient.Client = nullptr;
  for (APIEmbedder* e : {&blank, &noClient}) {
    auto got = e->EmbedText(base::Context::Background(), "x", "semantic");
    ASSERT_TRUE(got);
    EXPECT_TRUE(got->vector.empty());
  }
  // Both calls returned before sending anything, although the service was up and had a valid
  // answer ready.
  EXPECT_TRUE(rig.service.requests().empty());
}

}  // namespace
}  // namespace orvane::semantic
