// A loopback stand-in for an outside web service in tests and benchmarks:
// answers requests by a table of canned routes (bodies inline, from files
// under a testdata sub-folder, or made per request) over plain HTTP or TLS,
// optionally after a fixed latency, and records every request it received
// (arrival time, method, path, decoded query, headers, body) so that tests
// can count them, check their pacing and read what was sent.
//
// Thread safety: requests are answered on the server's connection threads;
// requests() and clearRequests() are safe from any thread. A route's reply
// or respond function is called from those threads, one call per request,
// possibly several at once.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "httpclient/httpclient.h"
#include "httpclient/testing/test_server.h"

namespace orvane::httpclient::testing {

// Decoded query or form values: the last value of a name that repeats.
using FakeValues = std::map<std::string, std::string>;

// One request as received, decoded.
struct FakeRequest {
  std::string method;
  std::string target;  // as sent
  std::string path;    // percent-decoded
  FakeValues query;    // form-decoded ("+" as a space)
  std::vector<std::pair<std::string, std::string>> headers;  // as sent, in order
  std::string userAgent;
  std::string accept;
  std::string body;  // as sent
  // The body decoded as an HTML form, when the request said it was one
  // (Content-Type application/x-www-form-urlencoded); empty otherwise.
  FakeValues form;
  std::chrono::steady_clock::time_point arrivedAt{};  // when the fake read it

  // First value of a header (case-insensitive), "" when absent.
  std::string header(std::string_view name) const;
};

// A whole answer, made by a route's respond function.
struct FakeAnswer {
  int status = 200;
  // Sent besides the service's Content-Type; a Content-Type here replaces it.
  std::vector<std::pair<std::string, std::string>> headers{};
  std::string body{};
};

// One canned answer: a request matches when its path (percent-decoded)
// equals path (begins with it, with prefix), its method equals method (any
// method when empty) and every value of query equals the request's
// (form-decoded) value.
struct FakeRoute {
  std::string path;
  FakeValues query{};
  std::string file{};  // under the service's testdata folder; empty: body
  std::string body{};
  int status = 200;
  // Sent besides the service's Content-Type ("Retry-After" with a 429, say);
  // a Content-Type here replaces it.
  std::vector<std::pair<std::string, std::string>> headers{};
  bool prefix = false;
  // When set, the body made for the request (file and body are ignored):
  // the answers of a benchmark's many titles.
  std::function<std::string(const FakeRequest&)> reply{};
  std::string method{};
  // When set, the whole answer made for the request (status, headers, file,
  // body and reply are ignored): an answer that changes from one request to
  // the next, such as a refusal followed by success.
  std::function<FakeAnswer(const FakeRequest&)> respond{};
};

struct FakeServiceOptions {
  // The folder under testdata/ that route files are read from (the
  // environment's ORVANE_TESTDATA_DIR replaces testdata/ when set).
  std::string testdata{};
  // Waited before every answer.
  std::chrono::milliseconds latency{0};
  // Serves TLS with these files (MakeSelfSignedCert) when set.
  std::optional<TlsFiles> tls{};
  // The Content-Type of every answer unless its route sends one.
  std::string contentType = "application/json";
};

class FakeService {
 public:
  // Starts serving on a free loopback port. Routes are tried in order; a
  // request that matches none gets 404 with a small JSON body. A route file
  // that cannot be read gets 500 ("missing fixture <file>").
  explicit FakeService(std::vector<FakeRoute> routes, FakeServiceOptions options = {});
  ~FakeService();
  FakeService(const FakeService&) = delete;
  FakeService& operator=(const FakeService&) = delete;

  // "http://127.0.0.1:<port>" ("https://…" with TLS), without a final slash.
  std::string origin() const;
  // The requests received so far, in order of arrival.
  std::vector<FakeRequest> requests() const;
  void clearRequests();

  // A client with the given options that may dial this fake: loopback
  // admitted through the dial guard (guarded options stay guarded) and, with
  // TLS, the fake's certificate trusted.
  std::shared_ptr<Client> client(Options options) const;

 private:
  testing::ServerResponse answer(const testing::ServerRequest& req);

  std::vector<FakeRoute> routes_;
  FakeServiceOptions options_;
  mutable std::mutex mu_;
  std::vector<FakeRequest> requests_;  // guarded by mu_
  std::unique_ptr<TestServer> server_;
};

}  // namespace orvane::httpclient::testing
