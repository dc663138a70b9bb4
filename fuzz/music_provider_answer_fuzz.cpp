// Answers of any shape from the online music services, read by each music
// provider's own decoding over loopback (provider_answers.h): MusicBrainz
// with the Cover Art Archive, ListenBrainz, AcoustID, TheAudioDB, Discogs,
// fanart.tv, Deezer, iTunes, Last.fm, LRCLIB, VGMdb and setlist.fm. A call
// answers an outcome or an error, never a crash, and a found outcome holds
// its result.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "enrich/secure_client.h"
#include "fuzz/provider_answers.h"
#include "musicproviders/acoustid_provider.h"
#include "musicproviders/deezer_provider.h"
#include "musicproviders/discogs_provider.h"
#include "musicproviders/fanarttv_provider.h"
#include "musicproviders/itunes_provider.h"
#include "musicproviders/lastfm_provider.h"
#include "musicproviders/listenbrainz_provider.h"
#include "musicproviders/lrclib_provider.h"
#include "musicproviders/musicbrainz_provider.h"
#include "musicproviders/setlistfm_provider.h"
#include "musicproviders/testing/fake_acoustid.h"
#include "musicproviders/testing/fake_deezer.h"
#include "musicproviders/testing/fake_discogs.h"
#include "musicproviders/testing/fake_fanarttv.h"
#include "musicproviders/testing/fake_itunes.h"
#include "musicproviders/testing/fake_lastfm.h"
#include "musicproviders/testing/fake_listenbrainz.h"
#include "musicproviders/testing/fake_lrclib.h"
#include "musicproviders/testing/fake_setlistfm.h"
#include "musicproviders/testing/fake_theaudiodb.h"
#include "musicproviders/testing/fake_vgmdb.h"
#include "musicproviders/theaudiodb_provider.h"
#include "musicproviders/vgmdb_provider.h"

namespace {

using namespace orvane;
using namespace orvane::musicproviders;
using fuzz::AnswerService;
using fuzz::Entity;
using fuzz::ID;

// One factory for each music service, built on the first call and then shared by all later inputs.
// A factory holds no state, so the provider it makes depends only on the service passed in. To add
// a service, add a factory that points every address its provider uses at s; one left out could
// send requests beyond loopback.
const std::vector<fuzz::ProviderFactory>& factories() {
  static const std::vector<fuzz::ProviderFactory> all = {
      [](const AnswerService& s) {
        // MusicBrainz is the one provider here wired by hand, so its client is made explicitly
        // from the service's fake, with the secure client options and redirects held to the same
        // host.
        auto client = s.fake().client(
            enrich::SecureClientOptions(std::chrono::seconds(15), enrich::SameHostRedirectPolicy));
        // The option copies the client pointer and the origin into itself, so it needs neither the
        // local variable nor s once it has been made.
        return NewMusicBrainzProvider({[client, origin = s.origin()](enrich::mbProvider& p) {
          p.httpClient = client;
          // Two services sit behind this provider, and both bases lead to the same origin:
          // database requests go below "/ws/2", cover art requests start at the root. The fuzzed
          // answers therefore reach the decoding of both.
          p.mbBase = origin + "/ws/2";
          p.caaBase = origin;
        }});
      },
      [](const AnswerService& s) {
        return NewListenBrainzProvider({testing::useFakeListenBrainz(s.fake())});
      },
      [](const AnswerService& s) {
        return NewAcoustIDProvider("key", {testing::useFakeAcoustID(s.fake())});
      },
      [](const AnswerService& s) {
        return NewTheAudioDBProvider({testing::useFakeTheAudioDB(s.fake())});
      },
      [](const AnswerService& s) {
        return NewDiscogsProvider("token", {testing::useFakeDiscogs(s.fake())});
      },
      [](const AnswerService& s) {
        return NewFanartTVProvider("key", {testing::useFakeFanartTV(s.fake())});
      },
      [](const AnswerService& s) { return NewDeezerProvider({testing::useFakeDeezer(s.fake())}); },
      [](const AnswerService& s) { return NewITunesProvider({testing::useFakeITunes(s.fake())}); },
      [](const AnswerService& s) {
        return NewLastFMProvider("key", {testing::useFakeLastFM(s.fake())});
      },
      [](const AnswerService& s) { return NewLRCLIBProvider({testing::useFakeLRCLIB(s.fake())}); },
      [](const AnswerService& s) { return NewVGMdbProvider({testing::useFakeVGMdb(s.fake())}); },
      [](const AnswerService& s) {
        return NewSetlistFMProvider("key", {testing::useFakeSetlistFM(s.fake())});
      },
  };
  return all;
}

// The entities looked up: albums, artists, tracks and a composer, mostly in pairs of one with few
// or no ids and one with them, so that a lookup by name and one by id can both be reached.
const std::vector<enrich::Input>& entities() {
  // One well-formed UUID serves as release group, release, artist and recording id alike. It is a
  // plain local, made on each call but read only while the static list below is first built.
  const std::string mbid = "0b2a9e3c-5b7f-4d4e-9f4a-1c2d3e4f5a6b";
  // The first track carries a fingerprint and a duration, the two things an AcoustID lookup needs;
  // the second has neither, but a recording id instead. The duration, 201.5, is fractional on
  // purpose of coverage: code that handles whole seconds has to convert it.
  static const std::vector<enrich::Input> all = {
      Entity("music", "music.album", "Harbour Lights", {{"artist", "Marlow Reed"}}),
      Entity("music", "music.album", "Harbour Lights", {{"artist", "Marlow Reed"}},
             {ID("musicbrainz.release_group", mbid), ID("musicbrainz.release", mbid),
              ID("discogs.master", "1440"), ID("discogs.release", "2880"),
              ID("deezer.album", "302127"), ID("vgmdb.album", "79")}),
      Entity("music", "music.artist", "Marlow Reed"),
      Entity("music", "music.artist", "Marlow Reed", {},
             {ID("musicbrainz.artist", mbid), ID("discogs.artist", "77"), ID("deezer.artist", "27"),
              ID("vgmdb.artist", "12"), ID("lastfm", "Marlow Reed")}),
      Entity("music", "music.track", "Blue Hour",
             {{"artist", "Marlow Reed"},
              {"album", "Harbour Lights"},
              {"chromaprint", "AQADtEmUJEqS"},
              {"duration_sec", 201.5}}),
      Entity("music", "music.track", "Blue Hour", {{"artist", "Marlow Reed"}},
             {ID("musicbrainz.recording", mbid)}),
      Entity("music", "music.composer", "Clara Vey", {}, {ID("musicbrainz.artist", mbid)}),
  };
  return all;
}

}  // namespace

// The input goes on whole and its length is not checked here, so RunProviderAnswer has to cope
// with empty and one-byte inputs itself. Both lists are const and outlive the call, so one input
// cannot change what the next one is run against.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::RunProviderAnswer("music_provider_answer_fuzz", data, size, factories(), entities());
  return 0;
}
