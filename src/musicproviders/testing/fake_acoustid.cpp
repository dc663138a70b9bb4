// The loopback AcoustID service; see fake_acoustid.h.
#include "musicproviders/testing/fake_acoustid.h"

#include "enrich/secure_client.h"

namespace orvane::musicproviders::testing {

// Points an acoustidProvider at a local service in three steps: options name the answer folder, a
// route ties the POST to a file, and the returned option swaps in the client and address.
httpclient::testing::FakeServiceOptions fakeAcoustIDOptions() {
  httpclient::testing::FakeServiceOptions options;
  options.testdata = "acoustid";
  return options;
}

httpclient::testing::FakeRoute acoustidLookupRoute(std::string file) {
  httpclient::testing::FakeRoute route;
  route.path = std::string(kAcoustIDLookupPath);
  route.method = "POST";
  route.file = std::move(file);
  return route;
}

AcoustIDOption useFakeAcoustID(const httpclient::testing::FakeService& fake) {
  auto client =
      fake.client(enrich::SecureClientOptions(kAcoustIDTimeout, enrich::SameHostRedirectPolicy));
  // baseURL is the whole endpoint here, built from the same constant as the route's path.
  std::string url = fake.origin() + std::string(kAcoustIDLookupPath);
  return [client, url](acoustidProvider& p) {
    p.httpClient = client;
    p.baseURL = url;
  };
}

}  // namespace orvane::musicproviders::testing
