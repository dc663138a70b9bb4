// The loopback service stand-in; see fake_service.h.
#include "httpclient/testing/fake_service.h"

#include <strings.h>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/url.h"
#include "testsupport/paths.h"

namespace orvane::httpclient::testing {

namespace {

std::string testdataDir() { return testsupport::TestdataDir().string(); }

bool sameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// The pairs of a query or form text, decoded with "+" as a space; pairs of
// a text that does not parse are dropped.
FakeValues decodeValues(std::string_view text) {
  FakeValues values;
  auto params = base::ParseQuery(text);
  if (!params) return values;
  for (auto& [key, value] : *params) values[std::move(key)] = std::move(value);
  return values;
}

bool matches(const FakeRoute& route, const FakeRequest& got) {
  if (route.prefix ? !got.path.starts_with(route.path) : route.path != got.path) return false;
  if (!route.method.empty() && route.method != got.method) return false;
  for (const auto& [k, v] : route.query) {
    auto it = got.query.find(k);
    if (it == got.query.end() || it->second != v) return false;
  }
  return true;
}

std::string reasonOf(int status) {
  switch (status) {
    case 200: return "OK";
    case 404: return "Not Found";
    case 429: return "Too Many Requests";
    case 503: return "Service Unavailable";
    default: return status < 400 ? "OK" : "Error";
  }
}

// Puts headers into resp, a Content-Type among them replacing the default.
void addHeaders(ServerResponse& resp,
                const std::vector<std::pair<std::string, std::string>>& headers) {
  for (const auto& [name, value] : headers) {
    if (sameName(name, "Content-Type")) {
      for (auto& h : resp.headers) {
        if (sameName(h.first, "Content-Type")) h.second = value;
      }
      continue;
    }
    resp.headers.emplace_back(name, value);
  }
}

}  // namespace

std::string FakeRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (sameName(k, name)) return v;
  }
  return {};
}

FakeService::FakeService(std::vector<FakeRoute> routes, FakeServiceOptions options)
    : routes_(std::move(routes)), options_(std::move(options)) {
  const TlsFiles* tls = options_.tls ? &*options_.tls : nullptr;
  server_ = std::make_unique<TestServer>(
      [this](const ServerRequest& req) { return answer(req); }, tls);
}

FakeService::~FakeService() {
  // The connection threads end before the routes and the log they use.
  server_.reset();
}

std::string FakeService::origin() const { return server_->URL(""); }

std::vector<FakeRequest> FakeService::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

void FakeService::clearRequests() {
  std::lock_guard lock(mu_);
  requests_.clear();
}

std::shared_ptr<Client> FakeService::client(Options options) const {
  options.test_allow_loopback = true;
  if (options_.tls) options.extra_ca_file = options_.tls->cert_pem;
  return std::make_shared<Client>(options);
}

ServerResponse FakeService::answer(const ServerRequest& req) {
  FakeRequest got;
  got.arrivedAt = std::chrono::steady_clock::now();
  got.method = req.method;
  got.target = req.target;
  // A target that does not parse keeps its raw text as path.
  if (auto url = base::Url::ParseTarget(req.target)) {
    got.path = url->Path();
    got.query = decodeValues(url->EncodedQuery());
  } else {
    got.path = req.target;
  }
  got.headers = req.headers;
  got.userAgent = req.Header("User-Agent");
  got.accept = req.Header("Accept");
  got.body = req.body;
  if (req.Header("Content-Type").starts_with("application/x-www-form-urlencoded")) {
    got.form = decodeValues(req.body);
  }
  {
    std::lock_guard lock(mu_);
    requests_.push_back(got);
  }
  if (options_.latency.count() > 0) std::this_thread::sleep_for(options_.latency);

  ServerResponse resp;
  // Kept open as the services keep their connections.
  resp.keep_open = true;
  resp.headers = {{"Content-Type", options_.contentType}};
  for (const auto& route : routes_) {
    if (!matches(route, got)) continue;
    if (route.respond) {
      FakeAnswer made = route.respond(got);
      resp.status = made.status;
      resp.reason = reasonOf(made.status);
      addHeaders(resp, made.headers);
      resp.body = std::move(made.body);
      return resp;
    }
    resp.status = route.status;
    resp.reason = reasonOf(route.status);
    addHeaders(resp, route.headers);
    if (route.reply) {
      resp.body = route.reply(got);
    } else if (route.file.empty()) {
      resp.body = route.body;
    } else {
      std::string dir = testdataDir();
      if (!options_.testdata.empty()) dir += "/" + options_.testdata;
      std::ifstream in(dir + "/" + route.file, std::ios::binary);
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

}  // namespace orvane::httpclient::testing
