// A loopback stand-in for the MusicBrainz web service and the Cover Art
// Archive in tests and benchmarks: one FakeService that answers the
// searches, lookups, release listing and artwork listing of the albums it
// is given (their release group, first release with its tracks, the
// recordings, the artist with its web links, a front and a back picture),
// after any extra routes; a search that matches none of them finds nothing
// (an empty list, as the service answers). Every request is recorded.
//
// Both services share the fake's origin: the web service under "/ws/2",
// the archive's listings at "/release-group/<id>" and "/release/<id>", and
// the pictures the listings name at "/images/<release-group id>-front.jpg"
// and "-back.jpg" (answered with FakeMusicBrainzOptions::picture when set).
//
// Thread safety: as FakeService.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "enrich/mb_options.h"
#include "httpclient/testing/fake_service.h"

namespace orvane::musicproviders::testing {

struct FakeTrack {
  std::string title;
  std::string recordingId;
  int64_t lengthMs = 0;
};

// One album and its artist. Identifiers are UUIDs as the service writes
// them; the defaults make a complete album.
struct FakeAlbum {
  std::string title = "Night Songs";
  std::string artist = "Band Two";
  std::string releaseGroupId = "0b3a8c3e-1d1f-4c55-9a53-5f2b8d9a0001";
  std::string releaseId = "0b3a8c3e-1d1f-4c55-9a53-5f2b8d9a0002";
  std::string artistId = "0b3a8c3e-1d1f-4c55-9a53-5f2b8d9a0003";
  std::string firstReleaseDate = "1999-05-01";
  std::string label = "Label One";
  std::vector<std::string> genres = {"rock", "dream pop"};
  std::vector<FakeTrack> tracks = {
      {"Blue Hour", "0b3a8c3e-1d1f-4c55-9a53-5f2b8d9a0011", 201000},
      {"Harbour Lights", "0b3a8c3e-1d1f-4c55-9a53-5f2b8d9a0012", 185000},
      {"Last Tram", "0b3a8c3e-1d1f-4c55-9a53-5f2b8d9a0013", 240000},
  };
  // The artist's web links (URL relations).
  std::vector<std::string> artistLinks = {"https://www.discogs.com/artist/123-Band-Two",
                                          "https://bandtwo.example/"};
  bool withArtwork = true;  // false: the listings answer 404
};

struct FakeMusicBrainzOptions {
  // The route files of extra routes come from testdata/musicbrainz/ unless
  // service.testdata names another folder.
  httpclient::testing::FakeServiceOptions service{};
  std::string picture{};  // the bytes of every picture; empty: pictures 404
};

class FakeMusicBrainz {
 public:
  // extra routes are tried before the albums' own.
  explicit FakeMusicBrainz(std::vector<FakeAlbum> albums = {FakeAlbum{}},
                           std::vector<httpclient::testing::FakeRoute> extra = {},
                           FakeMusicBrainzOptions options = {});

  std::string origin() const { return service_->origin(); }
  std::string mbBase() const { return origin() + "/ws/2"; }
  std::string caaBase() const { return origin(); }

  std::vector<httpclient::testing::FakeRequest> requests() const { return service_->requests(); }
  void clearRequests() { service_->clearRequests(); }

  // Points a MusicBrainz provider at this fake: both bases and a guarded
  // client (15 s) that may dial it.
  enrich::MBOption option() const;

 private:
  std::unique_ptr<httpclient::testing::FakeService> service_;
};

}  // namespace orvane::musicproviders::testing
