// A loopback stand-in for the Wikimedia services in tests and benchmarks:
// answers requests by a table of routes with hand-written JSON files from
// testdata/wikimedia/ (or bodies given inline), and records each request so
// that tests can count them.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "httpclient/httpclient.h"
#include "httpclient/testing/test_server.h"
#include "wikimedia/access.h"

namespace orvane::wikimedia::testing {

// One answer: a request matches when its path (percent-decoded) equals path
// and every value of query equals the request's (form-decoded) value.
struct FakeRoute {
  std::string path;
  QueryValues query{};
  std::string file{};  // under testdata/wikimedia/; empty: body
  std::string body{};
  int status = 200;
};

// One request as received, decoded.
struct FakeRequest {
  std::string target;  // as sent
  std::string path;
  QueryValues query;
  std::string userAgent;
  std::string accept;
};

class FakeWikimedia {
 public:
  // Routes are tried in order; a request that matches none gets 404.
  // latency is waited before every answer.
  explicit FakeWikimedia(std::vector<FakeRoute> routes,
                         std::chrono::milliseconds latency = std::chrono::milliseconds(0));

  // "http://127.0.0.1:<port>": every origin of a provider record in tests.
  std::string origin() const;
  // The requests received so far, in order.
  std::vector<FakeRequest> requests() const;
  void clearRequests();

  // A record whose three origins are this fake's, with client().
  wikiProvider provider() const;

  // A guarded client as the providers use, with the loopback test allowance.
  static std::shared_ptr<httpclient::Client> client(std::chrono::milliseconds timeout);

 private:
  httpclient::testing::ServerResponse answer(const httpclient::testing::ServerRequest& req);

  std::vector<FakeRoute> routes_;
  std::chrono::milliseconds latency_;
  mutable std::mutex mu_;
  std::vector<FakeRequest> requests_;  // guarded by mu_
  std::unique_ptr<httpclient::testing::TestServer> server_;
};

// A JSON object of exactly size bytes ({"pad":"xxx…"}), for body limits.
std::string paddedJSON(std::size_t size);

}  // namespace orvane::wikimedia::testing
