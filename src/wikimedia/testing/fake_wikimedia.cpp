// The loopback Wikimedia stand-in; see fake_wikimedia.h.
#include "wikimedia/testing/fake_wikimedia.h"

#include <boost/url/parse.hpp>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "enrich/secure_client.h"

namespace orvane::wikimedia::testing {

namespace {

std::string testdataDir() {
  if (const char* dir = std::getenv("ORVANE_TESTDATA_DIR"); dir && *dir) return dir;
  return ORVANE_TESTDATA_DIR;
}

}  // namespace

FakeWikimedia::FakeWikimedia(std::vector<FakeRoute> routes, std::chrono::milliseconds latency)
    : routes_(std::move(routes)), latency_(latency) {
  server_ = std::make_unique<httpclient::testing::TestServer>(
      [this](const httpclient::testing::ServerRequest& req) { return answer(req); });
}

std::string FakeWikimedia::origin() const { return server_->URL(""); }

std::vector<FakeRequest> FakeWikimedia::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

void FakeWikimedia::clearRequests() {
  std::lock_guard lock(mu_);
  requests_.clear();
}

std::shared_ptr<httpclient::Client> FakeWikimedia::client(std::chrono::milliseconds timeout) {
  auto opts = enrich::SecureClientOptions(timeout, enrich::SameHostRedirectPolicy);
  opts.test_allow_loopback = true;
  return std::make_shared<httpclient::Client>(opts);
}

wikiProvider FakeWikimedia::provider() const {
  wikiProvider p;
  p.httpClient = client(kWikiTimeout);
  p.baseURL = origin();
  p.wikidataBase = origin();
  p.commonsBase = origin();
  return p;
}

httpclient::testing::ServerResponse FakeWikimedia::answer(
    const httpclient::testing::ServerRequest& req) {
  FakeRequest got;
  got.target = req.target;
  // Path and query decoded ("+" in the query as a space); a target that
  // does not parse keeps its raw text as path.
  if (auto url = boost::urls::parse_origin_form(req.target)) {
    got.path = std::string(url->path());
    for (auto param : url->params()) got.query[param.key] = param.value;
  } else {
    got.path = req.target;
  }
  got.userAgent = req.Header("User-Agent");
  got.accept = req.Header("Accept");
  {
    std::lock_guard lock(mu_);
    requests_.push_back(got);
  }
  if (latency_.count() > 0) std::this_thread::sleep_for(latency_);

  httpclient::testing::ServerResponse resp;
  resp.headers = {{"Content-Type", "application/json"}};
  for (const auto& route : routes_) {
    if (route.path != got.path) continue;
    bool match = true;
    for (const auto& [k, v] : route.query) {
      auto it = got.query.find(k);
      match = match && it != got.query.end() && it->second == v;
    }
    if (!match) continue;
    resp.status = route.status;
    resp.reason = route.status == 200 ? "OK" : "Error";
    if (route.file.empty()) {
      resp.body = route.body;
    } else {
      std::ifstream in(testdataDir() + "/wikimedia/" + route.file, std::ios::binary);
      if (!in) {
        resp.status = 500;
        resp.reason = "Missing Fixture";
        resp.body = "missing fixture " + route.file;
        return resp;
      }
      std::ostringstream ss;
      ss << in.rdbuf();
      resp.body = ss.str();
    }
    return resp;
  }
  resp.status = 404;
  resp.reason = "Not Found";
  resp.body = R"({"error":"no route"})";
  return resp;
}

std::string paddedJSON(std::size_t size) {
  std::string head = R"({"pad":")";
  std::string tail = R"("})";
  return head + std::string(size - head.size() - tail.size(), 'x') + tail;
}

}  // namespace orvane::wikimedia::testing
