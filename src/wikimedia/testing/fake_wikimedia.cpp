// The loopback Wikimedia stand-in; see fake_wikimedia.h.
#include "wikimedia/testing/fake_wikimedia.h"

#include "enrich/secure_client.h"

namespace orvane::wikimedia::testing {

FakeWikimedia::FakeWikimedia(std::vector<FakeRoute> routes, std::chrono::milliseconds latency)
    : service_(std::move(routes), {.testdata = "wikimedia", .latency = latency}) {}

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

std::string paddedJSON(std::size_t size) {
  std::string head = R"({"pad":")";
  std::string tail = R"("})";
  return head + std::string(size - head.size() - tail.size(), 'x') + tail;
}

}  // namespace orvane::wikimedia::testing
