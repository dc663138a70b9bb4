// A loopback VGMdb information service for tests and benchmarks: its record
// routes over httpclient::testing::FakeService with answers from
// testdata/vgmdb/, and the provider option that points at it (its web base
// stays the public site).
#pragma once

#include <string>

#include "httpclient/testing/fake_service.h"
#include "musicproviders/vgmdb_provider.h"

namespace orvane::musicproviders::testing {

// The service's options: route files under testdata/vgmdb/.
httpclient::testing::FakeServiceOptions fakeVGMdbOptions();

// The record at path ("/album/79", "/artist/12") asked in JSON form,
// answered with file, e.g. "album_79.json": an album whose notes hold
// markup.
httpclient::testing::FakeRoute vgmdbRecordRoute(std::string path, std::string file);

// Sends the provider's requests to fake, through a guarded client that may
// dial it.
VGMdbOption useFakeVGMdb(const httpclient::testing::FakeService& fake);

}  // namespace orvane::musicproviders::testing
