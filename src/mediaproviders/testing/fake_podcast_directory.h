// A loopback podcast directory for tests and benchmarks: its search route
// over httpclient::testing::FakeService with answers from
// testdata/podcastdirectory/, and the provider option that points at it.
#pragma once

#include <string>
#include <string_view>

#include "httpclient/testing/fake_service.h"
#include "mediaproviders/podcast_directory_provider.h"

namespace orvane::mediaproviders::testing {

// The service's options: route files under testdata/podcastdirectory/.
httpclient::testing::FakeServiceOptions fakePodcastDirectoryOptions();

// The podcast search for term answered with file, e.g. "search.json":
// shows for "Night Shift Radio" (collection 7301 is the show of that name).
httpclient::testing::FakeRoute podcastDirectorySearchRoute(std::string_view term, std::string file);

// Sends the provider's requests to fake, through a guarded client that may
// dial it.
PodcastDirectoryOption useFakePodcastDirectory(const httpclient::testing::FakeService& fake);

}  // namespace orvane::mediaproviders::testing
