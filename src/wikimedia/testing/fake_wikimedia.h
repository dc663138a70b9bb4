// A loopback stand-in for the Wikimedia services in tests and benchmarks:
// the generic fake service answering by a table of routes with hand-written
// JSON files from testdata/wikimedia/ (or bodies given inline), recording
// each request so that tests can count them.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "httpclient/httpclient.h"
#include "httpclient/testing/fake_service.h"
#include "wikimedia/access.h"

namespace orvane::wikimedia::testing {

// The routes and requests of the generic fake; a route's query is matched
// against the request's form-decoded values.
using FakeRoute = httpclient::testing::FakeRoute;
using FakeRequest = httpclient::testing::FakeRequest;

// The generic fake with the Wikimedia services' files and the provider
// record that reaches it.
class FakeWikimedia {
 public:
  // Routes are tried in order; a request that matches none gets 404. A
  // route file is read from testdata/wikimedia/. latency is waited before
  // every answer.
  explicit FakeWikimedia(std::vector<FakeRoute> routes,
                         std::chrono::milliseconds latency = std::chrono::milliseconds(0));

  // "http://127.0.0.1:<port>": every origin of a provider record in tests.
  std::string origin() const { return service_.origin(); }
  // The requests received so far, in order.
  std::vector<FakeRequest> requests() const { return service_.requests(); }
  void clearRequests() { service_.clearRequests(); }

  // A record whose three origins are this fake's, with client().
  wikiProvider provider() const;

  // A guarded client as the providers use, with the loopback test allowance.
  static std::shared_ptr<httpclient::Client> client(std::chrono::milliseconds timeout);

 private:
  httpclient::testing::FakeService service_;
};

// A JSON object of exactly size bytes ({"pad":"xxx…"}), for body limits.
std::string paddedJSON(std::size_t size);

}  // namespace orvane::wikimedia::testing
