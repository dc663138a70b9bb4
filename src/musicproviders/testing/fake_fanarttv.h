// A loopback fanart.tv web service for tests and benchmarks: its music
// routes over httpclient::testing::FakeService with answers from
// testdata/fanarttv/, and the provider option that points at it.
#pragma once

#include <string>
#include <string_view>

#include "httpclient/testing/fake_service.h"
#include "musicproviders/fanarttv_provider.h"

namespace orvane::musicproviders::testing {

// The service's options: route files under testdata/fanarttv/.
httpclient::testing::FakeServiceOptions fakeFanartTVOptions();

// The artist images of one MusicBrainz artist identifier answered with
// file, e.g. "artist.json", for any key.
httpclient::testing::FakeRoute fanartArtistRoute(std::string_view id, std::string file);

// The album images of one MusicBrainz release-group identifier answered
// with file, e.g. "album.json", for any key.
httpclient::testing::FakeRoute fanartAlbumRoute(std::string_view id, std::string file);

// Sends the provider's requests to fake's "/v3" base, through a guarded
// client that may dial it.
FanartTVOption useFakeFanartTV(const httpclient::testing::FakeService& fake);

}  // namespace orvane::musicproviders::testing
