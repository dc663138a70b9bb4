// The loopback VGMdb information service; see fake_vgmdb.h.
#include "musicproviders/testing/fake_vgmdb.h"

#include "enrich/secure_client.h"

namespace orvane::musicproviders::testing {

// Lets the VGMdb provider run against a loopback fake: the options name the folder of answer
// files, the routes tie a record's path to one of them, and the last function redirects a provider
// to the fake.
httpclient::testing::FakeServiceOptions fakeVGMdbOptions() {
  httpclient::testing::FakeServiceOptions options;
  options.testdata = "vgmdb";
  return options;
}

httpclient::testing::FakeRoute vgmdbRecordRoute(std::string path, std::string file) {
  httpclient::testing::FakeRoute route;
  route.path = std::move(path);
  // Part of the match, in addition to path and method.
  route.query = {{"format", "json"}};
  route.method = "GET";
  route.file = std::move(file);
  return route;
}

VGMdbOption useFakeVGMdb(const httpclient::testing::FakeService& fake) {
  auto client =
      fake.client(enrich::SecureClientOptions(kVGMdbTimeout, enrich::SameHostRedirectPolicy));
  std::string url = fake.origin();
  return [client, url](vgmdbProvider& p) {
    p.httpClient = client;
    // The information base alone is redirected; the option leaves the other settings as they are.
    p.infoBaseURL = url;
  };
}

}  // namespace orvane::musicproviders::testing
