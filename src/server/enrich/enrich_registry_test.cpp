/*
 * Checks how newEnrichRegistry turns settings, environment values, datasets and library folders
 * into an ordered list of metadata providers per mode, and which pictures it lets through. Tests
 * of the assembly compare provider ids in exact order and the secrets reported with the build.
 * They feed it through a `setting` lambda that reads a local map by reference, so changing the map
 * before the next build changes what that build sees. Tests of the wiring point the service
 * endpoints at a fake HTTP service, call providers directly and then read the recorded requests
 * back. The picture tests work on a real directory tree, because links and `..` have to resolve on
 * disk.
 */
#include "server/enrich/enrich_registry.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "base/context.h"
#include "enrich/secure_client.h"
#include "httpclient/testing/fake_service.h"
#include "server/testing/recorder.h"
#include "storage/file_uri.h"

namespace orvane::server {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// films/ is the library folder with a film and its sidecar; outside/ holds a
// picture no library has; films/Heat/link.jpg leads there; mnt/share is
// where the smb library is "mounted".
class EnrichRegistryTest : public ::testing::Test {
 protected:
  // The order matters: the folders have to exist before files are written into them, and the link
  // is made last, when its folder and its target are both there.
  void SetUp() override {
    // canonical resolves links in the temporary path itself, so the expected strings built from
    // base_ name the real location. It throws if the path does not exist, so it relies on tmp_
    // having made its directory already.
    base_ = fs::canonical(tmp_.path()).string();
    fs::create_directories(base_ + "/films/Heat");
    fs::create_directories(base_ + "/outside");
    fs::create_directories(base_ + "/mnt/share/Films");
    for (const char* f :
         {"/films/Heat/poster.jpg", "/outside/secret.jpg", "/mnt/share/Films/poster.jpg"}) {
      // The stream is a temporary that closes at the end of the statement, so the three bytes are
      // on disk before anything reads them. A path whose folder was missing would fail silently
      // here.
      std::ofstream(base_ + f) << "jpg";
    }
    // The first argument is the target and the second the new link. The target is a real file, so
    // a refusal of the link in the tests comes from where it leads and not from its being broken.
    fs::create_symlink(base_ + "/outside/secret.jpg", base_ + "/films/Heat/link.jpg");
  }

  // Stands in for the lookup of mounted shares: it knows exactly one folder, spelled without a
  // port, and answers nullopt for any other, which means "not mounted".
  nfo::MountedSMBPathFunc mounts() const {
    // Copies base_ into the closure, so the function does not depend on the fixture object after
    // it is returned.
    return [base = base_](std::string_view uri) -> std::optional<std::string> {
      if (uri == "smb://nas/share/Films") return base + "/mnt/share/Films";
      return std::nullopt;
    };
  }

  TempDir tmp_;
  // Resolved root of the temporary tree, without a trailing slash; each path in the tests is this
  // string plus one that starts with "/".
  std::string base_;
};

TEST_F(EnrichRegistryTest, PictureConfinement) {
  const auto roots = pictureRoots(
      {storage::FileURI(base_ + "/films"), "smb://nas/share/Films", "smb://nas/x"}, mounts());
  // The unmounted share stays an smb root; the mounted one adds its mount.
  ASSERT_EQ(roots, (std::vector<std::string>{base_ + "/films", "smb://nas:445/share/Films",
                                             "smb://nas:445/x", base_ + "/mnt/share/Films"}));
  // The refused locations "climbing out" and "a link inside leading outside" both begin with the
  // text of the films root and both lead to an existing file, so comparing prefixes of the
  // unresolved strings would accept them. films/Heat/../../outside/secret.jpg resolves to
  // outside/secret.jpg, which lies under none of the roots. "missing" lies inside a root and is
  // still refused, since the file has to exist.
  struct Case {
    const char* name;
    std::string location;
    bool want;
  } cases[] = {
      {"inside", base_ + "/films/Heat/poster.jpg", true},
      {"inside as a file URI", storage::FileURI(base_ + "/films/Heat/poster.jpg"), true},
      {"outside", base_ + "/outside/secret.jpg", false},
      {"a link inside leading outside", base_ + "/films/Heat/link.jpg", false},
      {"climbing out", base_ + "/films/Heat/../../outside/secret.jpg", false},
      {"missing", base_ + "/films/Heat/none.jpg", false},
      {"on the mounted share", base_ + "/mnt/share/Films/poster.jpg", true},
  };
  // The roots list is built once above and shared by the cases; the trace names the failing row,
  // as the check itself sits on one line for all of them.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(pictureWithinRoots(c.location, roots), c.want);
  }
  // Without a mount lookup only the listed roots count.
  EXPECT_EQ(pictureRoots({"smb://nas/share/Films"}, {}),
            (std::vector<std::string>{"smb://nas:445/share/Films"}));
}

TEST_F(EnrichRegistryTest, FilmSidecarThroughTheServerRegistry) {
  // The sidecar names four pictures: a plain relative one, the link, a relative path that climbs
  // out and, as fanart, an absolute path outside the library. `+` binds tighter than `<<`, so the
  // last piece is joined to one string with base_ before it is written.
  std::ofstream(base_ + "/films/Heat/movie.nfo")
      << "<movie><title>Heat</title><uniqueid type=\"imdb\">tt0113277</uniqueid>"
         "<thumb>poster.jpg</thumb><thumb>link.jpg</thumb><thumb>../../outside/secret.jpg</thumb>"
         "<fanart><thumb>" +
             base_ + "/outside/secret.jpg</thumb></fanart></movie>";
  // Only the registry is kept from the returned build; the rest of that temporary is dropped. The
  // folder callback reaches base_ through the fixture, so the registry may call it only while the
  // test is running.
  auto reg =
      newEnrichRegistry({.mountedSMBPath = mounts(),
                         .libraryFolders = [&]() -> base::Result<std::vector<std::string>> {
                           return std::vector<std::string>{storage::FileURI(base_ + "/films")};
                         }})
          .registry;
  ASSERT_NE(reg, nullptr);
  auto providers = reg->Providers("movies");
  // Has to be fatal, because the next line reads element 0.
  ASSERT_FALSE(providers.empty());
  EXPECT_EQ(providers[0]->ID(), "nfo");
  // No Heat.mkv is ever written: the path alone leads to movie.nfo, which lies in the same folder
  // under a different base name.
  auto got = reg->Enrich(base::Context::Background(),
                         {.modeId = "movies", .filePath = base_ + "/films/Heat/Heat.mkv"});
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_TRUE(got->found);
  // Shows that the imdb id in the sidecar fixes the film's identity and that the result records
  // which provider did so.
  EXPECT_EQ(got->result->identityLockSource, "nfo");
  // One of the four pictures is left. poster.jpg is resolved against the sidecar's folder and
  // comes back as a full path; the other three end at outside/secret.jpg and are dropped.
  ASSERT_EQ(got->result->artworkPaths.size(), 1u);
  EXPECT_EQ(got->result->artworkPaths[0].path, base_ + "/films/Heat/poster.jpg");

  // Without the library folders no picture is kept.
  auto bare = newEnrichRegistry({}).registry;
  // Same film and same sidecar as before, so the only difference is the empty set of dependencies.
  // The film is still found; just its pictures are gone, even the poster that was kept above.
  got = bare->Enrich(base::Context::Background(),
                     {.modeId = "movies", .filePath = base_ + "/films/Heat/Heat.mkv"});
  // The `&&` tests for an error first, so `found` is not read from a failed result.
  ASSERT_TRUE(got && got->found);
  EXPECT_TRUE(got->result->artworkPaths.empty());
}

// Keeps the order in which the registry returns the providers. The tests compare these lists
// whole, so an extra, missing or moved provider fails them.
std::vector<std::string> idsFor(const enrich::Registry& reg, std::string_view mode) {
  std::vector<std::string> ids;
  for (const auto& p : reg.Providers(mode)) ids.push_back(p->ID());
  return ids;
}

TEST(EnrichRegistryAssemblyTest, ProvidersInOrderFromSettingsAndEnvironment) {
  using Ids = std::vector<std::string>;
  // std::less<> lets find take the string_view key directly, without building a std::string for
  // each lookup.
  std::map<std::string, std::string, std::less<>> stored;
  bool failReads = false;
  // Captures by reference, so later changes to `stored` and `failReads` take effect without a new
  // reader. An absent key is an empty string and not an error; errors come only from failReads.
  ProviderSettingReader setting = [&](std::string_view key) -> base::Result<std::string> {
    if (failReads) return base::errorf("settings: {}: cannot open", key);
    auto it = stored.find(key);
    return it == stored.end() ? std::string() : it->second;
  };

  // Nothing configured: no tag normaliser, no secret.
  EnrichRegistryBuild none = newEnrichRegistry({.setting = setting});
  EXPECT_EQ(idsFor(*none.registry, "movies"), (Ids{"nfo", "imdbweb", "wikidata", "wikipedia"}));
  EXPECT_EQ(idsFor(*none.registry, "music"),
            (Ids{"nfo", "musicbrainz", "lrclib", "listenbrainz", "vgmdb", "theaudiodb", "deezer",
                 "itunes", "discogs", "wikidata", "wikigenre", "wikipedia"}));
  EXPECT_EQ(idsFor(*none.registry, "games"), (Ids{"mobygames", "wikipedia"}));
  EXPECT_TRUE(none.secrets.empty());
  // Each id appears once, although nfo, wikidata and wikipedia serve several modes. The music list
  // comes first in full, followed by the ids that music lacks, beginning with imdbweb from the
  // films.
  EXPECT_EQ(activeMetadataProviderIDs(none.registry.get()),
            (Ids{"nfo", "musicbrainz", "lrclib", "listenbrainz", "vgmdb", "theaudiodb", "deezer",
                 "itunes", "discogs", "wikidata", "wikigenre", "wikipedia", "imdbweb", "mobygames",
                 "gcd", "openlibrary", "podcastdirectory"}));
  EXPECT_TRUE(activeMetadataProviderIDs(nullptr).empty());

  // The environment's endpoint; the stored key wins over the environment's;
  // the tag normaliser comes after the Wikimedia providers and before
  // Wikipedia, and its key is a secret.
  stored = {{"llm_api_key", " stored-key "}};
  ProviderKeyEnv env{.LLMEndpoint = "https://llm.example/v1/chat", .LLMAPIKey = "env-key"};
  // Endpoint and key are resolved separately: the endpoint comes from the environment because none
  // is stored, while the key comes from the store with its blanks trimmed, " stored-key " becoming
  // "stored-key".
  EnrichRegistryBuild tag = newEnrichRegistry({.setting = setting, .env = env});
  EXPECT_EQ(idsFor(*tag.registry, "music"),
            (Ids{"nfo", "musicbrainz", "lrclib", "listenbrainz", "vgmdb", "theaudiodb", "deezer",
                 "itunes", "discogs", "wikidata", "wikigenre", "tagnorm", "wikipedia"}));
  EXPECT_EQ(idsFor(*tag.registry, "comics"), (Ids{"gcd", "tagnorm", "wikipedia"}));
  EXPECT_EQ(tag.secrets, (Ids{"stored-key"}));

  // A stored value of blanks, or one that cannot be read, counts as unset.
  stored = {{"llm_endpoint", "   "}, {"llm_api_key", "   "}};
  // Each blank value falls back by itself: the endpoint still comes from the environment, and the
  // secret is now env-key and not a string of blanks.
  EXPECT_EQ(newEnrichRegistry({.setting = setting, .env = env}).secrets, (Ids{"env-key"}));
  // From here each read returns an error. The build still succeeds, and tagnorm stays in the list
  // because the environment supplies its endpoint.
  failReads = true;
  EXPECT_EQ(idsFor(*newEnrichRegistry({.setting = setting, .env = env}).registry, "movies"),
            (Ids{"nfo", "imdbweb", "wikidata", "tagnorm", "wikipedia"}));

  // Rows are stored value, environment value and expected result. "  a  " against "b" gives "a",
  // trimmed; "   " against " b " is blank after trimming, so the environment's value is taken and
  // trimmed to "b".
  for (const auto& [storedValue, envValue, want] :
       std::vector<std::tuple<std::string, std::string, std::string>>{
           {"", "", ""}, {"  a  ", "b", "a"}, {"   ", " b ", "b"}, {"", "b", "b"}}) {
    // Undoes the failing reads set above. Otherwise the row with "  a  " would be read as unset
    // and give "b".
    failReads = false;
    stored = {{"k", storedValue}};
    EXPECT_EQ(providerSetting(setting, "k", envValue), want) << storedValue << "/" << envValue;
  }
  // An empty reader is allowed and means that nothing is stored; the environment's value is still
  // trimmed.
  EXPECT_EQ(providerSetting(nullptr, "k", " e "), "e");
}

TEST(EnrichRegistryAssemblyTest, MusicProvidersFromTheirSettings) {
  using Ids = std::vector<std::string>;
  // Read by the lambda below at each lookup, so the loop can refill it for each case and keep
  // using the same reader.
  std::map<std::string, std::string, std::less<>> stored;
  ProviderSettingReader setting = [&](std::string_view key) -> base::Result<std::string> {
    auto it = stored.find(key);
    return it == stored.end() ? std::string() : it->second;
  };
  // The two lists differ in one entry: with a key, acoustid stands between nfo and musicbrainz,
  // and the rest keep their order.
  const Ids plain = {"nfo",    "musicbrainz", "lrclib",  "listenbrainz", "vgmdb",     "theaudiodb",
                     "deezer", "itunes",      "discogs", "wikidata",     "wikigenre", "wikipedia"};
  const Ids keyed = {"nfo",      "acoustid",   "musicbrainz", "lrclib", "listenbrainz",
                     "vgmdb",    "theaudiodb", "deezer",      "itunes", "discogs",
                     "wikidata", "wikigenre",  "wikipedia"};
  // The AcoustID key: the stored one, else the environment's, else the
  // installation default; a blank one registers nothing.
  struct KeyCase {
    const char* name;
    std::string storedKey, envKey, bundledKey;
    Ids want;
    Ids secrets;
  } keyCases[] = {
      {"none", "", "", "", plain, {}},
      {"blank everywhere", "  ", " ", "\t", plain, {}},
      {"bundled", "", "", " bundled-k ", keyed, {"bundled-k"}},
      {"environment over bundled", "", "env-k", "bundled-k", keyed, {"env-k"}},
      {"stored over both", " stored-k ", "env-k", "bundled-k", keyed, {"stored-k"}},
      {"blank stored", "   ", "env-k", "", keyed, {"env-k"}},
  };
  for (const auto& c : keyCases) {
    SCOPED_TRACE(c.name);
    // The key is present in each case, if only as an empty string, so "none" shows that a stored
    // empty value counts the same as an absent one.
    stored = {{"acoustid_api_key", c.storedKey}};
    ProviderKeyEnv env{.AcoustIDAPIKey = c.envKey, .BundledAcoustIDKey = c.bundledKey};
    EnrichRegistryBuild built = newEnrichRegistry({.setting = setting, .env = env});
    EXPECT_EQ(idsFor(*built.registry, "music"), c.want);
    // Only the key that won is reported. With all three sources set the list is just stored-k,
    // trimmed; the environment's and the bundled key do not appear.
    EXPECT_EQ(built.secrets, c.secrets);
    // AcoustID and the others serve music only.
    EXPECT_EQ(idsFor(*built.registry, "movies"), (Ids{"nfo", "imdbweb", "wikidata", "wikipedia"}));
  }

  // A dump path, stored or from the environment, puts the AcousticBrainz
  // provider among the local dataset providers.
  const Ids dumped = {"nfo",      "acousticbrainz", "musicbrainz", "lrclib", "listenbrainz",
                      "vgmdb",    "theaudiodb",     "deezer",      "itunes", "discogs",
                      "wikidata", "wikigenre",      "wikipedia"};
  // The blanks around the path do not stop it from counting as set. Nothing in this test writes
  // the dump file, so the provider's place in the list depends on the setting and not on opening
  // the data here.
  stored = {{"acousticbrainz_dump", " /data/ab.jsonl "}};
  EXPECT_EQ(idsFor(*newEnrichRegistry({.setting = setting}).registry, "music"), dumped);
  // Empties the store so that the path can come only from the environment in the next build.
  stored.clear();
  EXPECT_EQ(idsFor(*newEnrichRegistry(
                        {.setting = setting, .env = {.AcousticBrainzDump = "/data/ab.jsonl"}})
                        .registry,
                   "music"),
            dumped);
}

// The music providers that a token, a key or a switch brings: each in its
// place, each secret among the build's secrets.
TEST(EnrichRegistryAssemblyTest, KeyedMusicProvidersTakeTheirPlaces) {
  using Ids = std::vector<std::string>;
  std::map<std::string, std::string, std::less<>> stored;
  ProviderSettingReader setting = [&](std::string_view key) -> base::Result<std::string> {
    auto it = stored.find(key);
    return it == stored.end() ? std::string() : it->second;
  };
  const Ids head = {"nfo",   "musicbrainz", "lrclib", "listenbrainz",
                    "vgmdb", "theaudiodb",  "deezer", "itunes"};
  const Ids tail = {"wikidata", "wikigenre", "wikipedia"};
  // Builds a full expected music list by placing the given ids between the fixed head and tail:
  // music({"discogs"}) is 8 + 1 + 3 = 12 ids. It works on a copy, so head stays unchanged between
  // cases.
  auto music = [&](Ids middle) {
    Ids out = head;
    out.insert(out.end(), middle.begin(), middle.end());
    out.insert(out.end(), tail.begin(), tail.end());
    return out;
  };
  // Discogs is listed in each case; a token changes only the secrets. The allmusic switch is
  // trimmed and ignores case, so " Yes " turns it on. A blank stored switch falls back to the
  // environment's "on", but a stored "no" is a set value and wins over it. The switch itself is
  // never a secret.
  struct Case {
    const char* name;
    std::map<std::string, std::string, std::less<>> stored;
    ProviderKeyEnv env;
    Ids want;
    Ids secrets;
  } cases[] = {
      {"nothing set: Discogs without a token", {}, {}, music({"discogs"}), {}},
      {"a stored Discogs token", {{"discogs_token", " tok "}}, {}, music({"discogs"}), {"tok"}},
      {"the environment's token over the bundled one",
       {},
       {.DiscogsToken = "env-tok", .BundledDiscogsToken = "bundled-tok"},
       music({"discogs"}),
       {"env-tok"}},
      {"the bundled token",
       {},
       {.BundledDiscogsToken = "bundled-tok"},
       music({"discogs"}),
       {"bundled-tok"}},
      {"every key and the switch",
       {{"lastfm_api_key", "lf"},
        {"fanarttv_api_key", "fa"},
        {"setlistfm_api_key", "sl"},
        {"allmusic_enabled", " Yes "}},
       {},
       music({"allmusic", "lastfm", "discogs", "fanarttv", "setlistfm"}),
       {"lf", "fa", "sl"}},
      {"keys and the switch from the environment",
       {{"allmusic_enabled", "  "}},
       {.LastFMAPIKey = "lf",
        .FanartTVAPIKey = "fa",
        .SetlistFMAPIKey = "sl",
        .AllMusicEnabled = "on"},
       music({"allmusic", "lastfm", "discogs", "fanarttv", "setlistfm"}),
       {"lf", "fa", "sl"}},
      {"a switch that is off",
       {{"allmusic_enabled", "no"}},
       {.AllMusicEnabled = "on"},
       music({"discogs"}),
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    stored = c.stored;
    EnrichRegistryBuild built = newEnrichRegistry({.setting = setting, .env = c.env});
    EXPECT_EQ(idsFor(*built.registry, "music"), c.want);
    // Both lists are copied and sorted before the comparison, so this test fixes which secrets are
    // reported but not their order.
    Ids secrets = built.secrets;
    Ids want = c.secrets;
    std::sort(secrets.begin(), secrets.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(secrets, want);
  }
}

// The TMDB key: the stored one, else the environment's, else the
// installation default; without one there is no "tmdb". It serves films,
// series and music persons after setlist.fm's place.
TEST(EnrichRegistryAssemblyTest, TMDbFromItsKey) {
  using Ids = std::vector<std::string>;
  std::map<std::string, std::string, std::less<>> stored;
  ProviderSettingReader setting = [&](std::string_view key) -> base::Result<std::string> {
    auto it = stored.find(key);
    return it == stored.end() ? std::string() : it->second;
  };
  const Ids without = {"nfo", "imdbweb", "wikidata", "wikipedia"};
  // With a key, tmdb stands after the IMDb pages and before wikidata; nothing else in the list
  // moves.
  const Ids with = {"nfo", "imdbweb", "tmdb", "wikidata", "wikipedia"};
  struct Case {
    const char* name;
    std::string storedKey;
    ProviderKeyEnv env;
    Ids want;
    Ids secrets;
  } cases[] = {
      {"none", "", {}, without, {}},
      {"blank everywhere", "  ", {.TMDBAPIKey = " ", .BundledTMDBAPIKey = "\t"}, without, {}},
      {"bundled", "", {.BundledTMDBAPIKey = " bundled-t "}, with, {"bundled-t"}},
      {"environment over bundled",
       "",
       {.TMDBAPIKey = "env-t", .BundledTMDBAPIKey = "bundled-t"},
       with,
       {"env-t"}},
      {"stored over both",
       " stored-t ",
       {.TMDBAPIKey = "env-t", .BundledTMDBAPIKey = "b"},
       with,
       {"stored-t"}},
      {"blank stored", "   ", {.TMDBAPIKey = "env-t"}, with, {"env-t"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    stored = {{"tmdb_api_key", c.storedKey}};
    EnrichRegistryBuild built = newEnrichRegistry({.setting = setting, .env = c.env});
    EXPECT_EQ(idsFor(*built.registry, "movies"), c.want);
    // Films and series are expected to have the same list, so one `want` serves both modes.
    EXPECT_EQ(idsFor(*built.registry, "tv"), c.want);
    EXPECT_EQ(built.secrets, c.secrets);
  }
  // The setlist.fm key is stored as well, so that its provider is present and the list can show
  // tmdb directly after it.
  stored = {{"tmdb_api_key", "t"}, {"setlistfm_api_key", "sl"}};
  EXPECT_EQ(idsFor(*newEnrichRegistry({.setting = setting}).registry, "music"),
            (Ids{"nfo", "musicbrainz", "lrclib", "listenbrainz", "vgmdb", "theaudiodb", "deezer",
                 "itunes", "discogs", "setlistfm", "tmdb", "wikidata", "wikigenre", "wikipedia"}));
}

TEST(EnrichRegistryAssemblyTest, TMDbReachesItsEndpointThroughTheGivenClient) {
  httpclient::testing::FakeService fake(std::vector<httpclient::testing::FakeRoute>{
      {.path = "/3/movie/603", .body = R"({"id":603})"}});
  // No setting reader is given, so the key comes from the environment values alone. The endpoints
  // point at the fake's origin and the client is the fake's own, so both have to reach the
  // provider for the request to arrive.
  EnrichRegistryBuild built =
      newEnrichRegistry({.env = {.TMDBAPIKey = "tmdb-k"},
                         .endpoints = serviceEndpointsAt(fake.origin()),
                         .client = fake.client(enrich::SecureClientOptions(
                             std::chrono::seconds(5), enrich::SameHostRedirectPolicy))});
  // Kept in a variable because `it` below points into this list and is used until the end of the
  // test.
  const auto providers = built.registry->Providers("movies");
  auto it = std::find_if(providers.begin(), providers.end(),
                         [](const auto& p) { return p->ID() == "tmdb"; });
  ASSERT_NE(it, providers.end());
  enrich::Input film{.modeId = "movies", .entityType = "movies.movie", .title = "Glass Harbour"};
  // The film already carries its TMDB id, so the provider goes straight to /3/movie/603 without
  // searching by title. That is why exactly one request is expected below.
  film.externalIds = {{.provider = "tmdb", .externalId = "603"}};
  auto got = (*it)->Enrich(base::Context::Background(), film);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_TRUE(got->found);
  // Fatal, as the next line reads request 0. There, at() throws if the api_key parameter is
  // missing, which also fails the test.
  ASSERT_EQ(fake.requests().size(), 1u);
  EXPECT_EQ(fake.requests()[0].query.at("api_key"), "tmdb-k");
}

TEST(EnrichRegistryAssemblyTest, MusicProvidersReachTheEndpointsThroughTheGivenClient) {
  using httpclient::testing::FakeRequest;
  // Used in the fake's route, in the album's external id and in the expected path; the three have
  // to agree for the statistics request to match its route.
  constexpr char kGroup[] = "0b3a8c3e-1d1f-4c55-9a53-5f2b8d9a0001";
  // The first two routes answer the AcoustID lookup and the ListenBrainz statistics. The last one
  // matches by prefix and gives an empty object for other paths, which is what the MusicBrainz
  // search receives.
  httpclient::testing::FakeService fake({
      {.path = "/v2/lookup", .body = R"({"status":"ok","results":[]})", .method = "POST"},
      {.path = std::string("/1/stats/release-group/") + kGroup,
       .body = R"({"payload":{"total_listen_count":10,"total_user_count":2}})"},
      {.path = "/", .body = "{}", .prefix = true},
  });
  EnrichRegistryBuild built =
      newEnrichRegistry({.env = {.AcoustIDAPIKey = "client-k"},
                         .endpoints = serviceEndpointsAt(fake.origin()),
                         .client = fake.client(enrich::SecureClientOptions(
                             std::chrono::seconds(5), enrich::SameHostRedirectPolicy))});
  // Returns a borrowed pointer, or null if the mode has no such provider. `built` owns the
  // registry and has to stay in scope while the pointers are in use.
  auto musicProviderOf = [&](std::string_view id) -> const enrich::Provider* {
    for (const auto& p : built.registry->Providers("music")) {
      if (p->ID() == id) return p.get();
    }
    return nullptr;
  };
  const auto* acoustid = musicProviderOf("acoustid");
  const auto* musicbrainz = musicProviderOf("musicbrainz");
  const auto* listenbrainz = musicProviderOf("listenbrainz");
  ASSERT_TRUE(acoustid != nullptr && musicbrainz != nullptr && listenbrainz != nullptr);
  const base::Context ctx = base::Context::Background();
  enrich::Input track{.modeId = "music", .entityType = "music.track", .title = "Blue Hour"};
  // The AcoustID provider works from the recording's fingerprint and its length in seconds, so the
  // track needs both attributes for a lookup to be sent.
  track.attrs["chromaprint"] = "AQAAT0mUaEkSRZEG";
  track.attrs["chromaprint_duration_sec"] = 201.4;
  enrich::Input album{.modeId = "music", .entityType = "music.album", .title = "Night Songs"};
  album.attrs["artist"] = "Band Two";
  // With the release group known, ListenBrainz can ask for its statistics directly, and the id
  // becomes the last part of the request path.
  album.externalIds = {{.provider = "musicbrainz.release_group", .externalId = kGroup}};
  // These calls check only that no error came back, not that anything was found: the AcoustID
  // answer has an empty result list. The order of the three calls fixes the request indexes
  // checked below.
  EXPECT_TRUE(acoustid->Enrich(ctx, track));
  EXPECT_TRUE(listenbrainz->Enrich(ctx, album));
  // The same album without its id, so MusicBrainz has only title and artist to go by and has to
  // search the release groups.
  enrich::Input unknown = album;
  unknown.externalIds.clear();
  EXPECT_TRUE(musicbrainz->Enrich(ctx, unknown));

  std::vector<std::string> paths;
  for (const FakeRequest& r : fake.requests()) {
    paths.push_back(r.method + " " + r.path);
    EXPECT_EQ(r.userAgent, std::string(enrich::kUserAgent)) << r.path;
  }
  // At least three and not exactly three: further requests after the first MusicBrainz one are
  // tolerated, and only the first three are compared.
  ASSERT_GE(paths.size(), 3u);
  EXPECT_EQ(paths[0], "POST /v2/lookup");
  // The AcoustID key travels as the form field "client" in the POST body, unlike the TMDB key,
  // which is a query parameter.
  EXPECT_EQ(fake.requests()[0].form.at("client"), "client-k");
  EXPECT_EQ(paths[1], std::string("GET /1/stats/release-group/") + kGroup);
  EXPECT_EQ(paths[2], "GET /ws/2/release-group");
}

}  // namespace
}  // namespace orvane::server

namespace orvane::server {
namespace {

TEST(EnrichRegistryAssemblyTest, IMDbDatasetsRightAfterNFOWhenTheServerHoldsTheIndex) {
  using Ids = std::vector<std::string>;
  // Declared first and so destroyed last, after the store and the registries that hold a share in
  // it; the folder outlives whatever was opened inside it.
  TempDir tmp;
  // A store without an index file: the provider is registered all the same
  // and answers nothing until an index is there.
  std::shared_ptr<imdbds::Store> store = imdbds::Store::Open((tmp.path() / "imdb.db").string());
  // A TMDB key is set so that the lists also show the dataset provider ahead of both imdbweb and
  // tmdb.
  ProviderKeyEnv env{.TMDBAPIKey = "t"};
  EnrichRegistryBuild with = newEnrichRegistry({.env = env, .imdb = store});
  EXPECT_EQ(idsFor(*with.registry, "movies"),
            (Ids{"nfo", "imdbdatasets", "imdbweb", "tmdb", "wikidata", "wikipedia"}));
  EXPECT_EQ(idsFor(*with.registry, "tv"),
            (Ids{"nfo", "imdbdatasets", "imdbweb", "tmdb", "wikidata", "wikipedia"}));
  // The IMDb index concerns films and series only: the music list has to equal that of a build
  // with the same environment but no store.
  EXPECT_EQ(idsFor(*with.registry, "music"),
            idsFor(*newEnrichRegistry({.env = env}).registry, "music"));

  EnrichRegistryBuild without = newEnrichRegistry({.env = env});
  EXPECT_EQ(idsFor(*without.registry, "movies"),
            (Ids{"nfo", "imdbweb", "tmdb", "wikidata", "wikipedia"}));
}

TEST(EnrichRegistryAssemblyTest, LocalMusicRightAfterNFOWhenTheServerHoldsAMusicIndex) {
  using Ids = std::vector<std::string>;
  TempDir tmp;
  auto music = [](const EnrichRegistryBuild& b) { return idsFor(*b.registry, "music"); };
  // The baseline is taken from a bare build and not written out, so this test fixes only where
  // localmusic goes and not the rest of the music order.
  const Ids plain = music(newEnrichRegistry({}));
  // Fatal because front() below, and the insertion at begin() + 1, need at least one element.
  ASSERT_FALSE(plain.empty());
  EXPECT_EQ(plain.front(), "nfo");
  EXPECT_EQ(std::count(plain.begin(), plain.end(), "localmusic"), 0);

  // Stores without index files: registered all the same, answering nothing
  // until an index is there; one of the two is enough.
  std::shared_ptr<mbds::Store> mb =
      mbds::Store::Open((tmp.path() / "mb.db").string(), (tmp.path() / "mbdumps").string());
  std::shared_ptr<discogsds::Store> discogs = discogsds::Store::Open(
      (tmp.path() / "discogs.db").string(), (tmp.path() / "discogsdumps").string());
  Ids want = plain;
  // Index 1 is directly after nfo, which was checked above to be the first entry.
  want.insert(want.begin() + 1, "localmusic");
  // Three builds: MusicBrainz alone, Discogs alone and both. The expected list is the same each
  // time, so two stores still give a single localmusic entry. Designated initialisers have to
  // follow the order in which the members are declared, hence discogs before mb.
  for (const EnrichRegistryDeps& deps :
       {EnrichRegistryDeps{.mb = mb}, EnrichRegistryDeps{.discogs = discogs},
        EnrichRegistryDeps{.discogs = discogs, .mb = mb}}) {
    const EnrichRegistryBuild with = newEnrichRegistry(deps);
    EXPECT_EQ(music(with), want);
    // The music stores must leave the film list as it is in a build without them.
    EXPECT_EQ(idsFor(*with.registry, "movies"), idsFor(*newEnrichRegistry({}).registry, "movies"));
  }
}

}  // namespace
}  // namespace orvane::server

namespace orvane::server {
namespace {
namespace media_registry_test {

using Ids = std::vector<std::string>;

// The page, book and podcast providers are always there, each for its
// modes; IGDB only with both credentials, each stored or else from the
// environment, after TMDB's place, its secret among the build's secrets.
TEST(EnrichRegistryAssemblyTest, MediaProvidersTakeTheirPlaces) {
  std::map<std::string, std::string, std::less<>> stored;
  ProviderSettingReader setting = [&](std::string_view key) -> base::Result<std::string> {
    auto it = stored.find(key);
    return it == stored.end() ? std::string() : it->second;
  };
  // A build with nothing stored and no environment, so these lists show the providers that need no
  // configuration.
  EnrichRegistryBuild plain = newEnrichRegistry({.setting = setting});
  EXPECT_EQ(idsFor(*plain.registry, "movies"), (Ids{"nfo", "imdbweb", "wikidata", "wikipedia"}));
  EXPECT_EQ(idsFor(*plain.registry, "tv"), (Ids{"nfo", "imdbweb", "wikidata", "wikipedia"}));
  EXPECT_EQ(idsFor(*plain.registry, "comics"), (Ids{"gcd", "wikipedia"}));
  EXPECT_EQ(idsFor(*plain.registry, "audiobooks"), (Ids{"openlibrary", "wikipedia"}));
  EXPECT_EQ(idsFor(*plain.registry, "podcasts"), (Ids{"podcastdirectory", "wikipedia"}));

  const Ids without = {"mobygames", "wikipedia"};
  const Ids with = {"mobygames", "igdb", "wikipedia"};
  // The id and the secret are looked up separately, so a stored id can pair with the environment's
  // secret. Only the secret is reported, never the id, and only if the provider is registered:
  // "the secret alone" has a secret in both sources and still expects an empty list.
  struct Case {
    const char* name;
    std::map<std::string, std::string, std::less<>> stored;
    ProviderKeyEnv env;
    Ids want;
    Ids secrets;
  } cases[] = {
      {"none", {}, {}, without, {}},
      {"the id alone", {{"igdb_client_id", "id"}}, {}, without, {}},
      {"the secret alone",
       {{"igdb_client_secret", "sec"}},
       {.IGDBClientSecret = "env-sec"},
       without,
       {}},
      {"both stored",
       {{"igdb_client_id", " id "}, {"igdb_client_secret", " sec "}},
       {},
       with,
       {"sec"}},
      {"both from the environment",
       {},
       {.IGDBClientID = "eid", .IGDBClientSecret = "esec"},
       with,
       {"esec"}},
      {"a stored id, the environment's secret",
       {{"igdb_client_id", "id"}, {"igdb_client_secret", "  "}},
       {.IGDBClientSecret = "esec"},
       with,
       {"esec"}},
      {"blank everywhere",
       {{"igdb_client_id", " "}},
       {.IGDBClientID = "\t", .IGDBClientSecret = "s"},
       without,
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    stored = c.stored;
    EnrichRegistryBuild built = newEnrichRegistry({.setting = setting, .env = c.env});
    EXPECT_EQ(idsFor(*built.registry, "games"), c.want);
    EXPECT_EQ(built.secrets, c.secrets);
  }
  // Within a mode the registration order holds: the IMDb pages before
  // TMDB.
  stored = {{"tmdb_api_key", "t"}};
  EXPECT_EQ(idsFor(*newEnrichRegistry({.setting = setting}).registry, "movies"),
            (Ids{"nfo", "imdbweb", "tmdb", "wikidata", "wikipedia"}));
}

// The page providers fetch from their endpoints, IGDB asks its token and
// games there, and Open Library and the podcast directory search there, all
// through the given client. Each service has a path of its own on the one
// fake, so that a swapped endpoint shows in the list of requests, and a
// provider left on its own guarded client refuses the loopback fake.
TEST(EnrichRegistryAssemblyTest, MediaProvidersReachTheEndpointsThroughTheGivenClient) {
  using httpclient::testing::FakeRequest;
  // Sent with the routes that return pages; the JSON routes leave the headers at their default.
  const std::vector<std::pair<std::string, std::string>> html = {{"Content-Type", "text/html"}};
  httpclient::testing::FakeService fake({
      {.path = "/imdb/title/tt0990603/",
       .body = R"(<html><head><meta property="og:description" content="Tides."></head></html>)",
       .headers = html},
      {.path = "/twitch/oauth2/token",
       .body = R"({"access_token":"tok","expires_in":3600})",
       .method = "POST"},
      {.path = "/igdb/v4/games", .body = R"([{"id":7,"name":"Star Harbour"}])", .method = "POST"},
      {.path = "/moby/search/",
       .body = R"(<html><body><a href="/moby/game/7/x">Star Harbour</a></body></html>)",
       .headers = html},
      {.path = "/moby/game/7/x",
       .body = R"(<html><head><meta property="og:description" content="Rafts."></head></html>)",
       .headers = html},
      {.path = "/gcd/searchNew/",
       .body = R"(<html><body><a href="/gcd/series/9/">Star Harbour</a></body></html>)",
       .headers = html},
      {.path = "/gcd/series/9/",
       .body = R"(<html><head><meta property="og:description" content="Panels."></head></html>)",
       .headers = html},
      {.path = "/ol/search.json",
       .body = R"({"docs":[{"key":"/works/OL1W","title":"Star Harbour",)"
               R"("author_name":["Mara Quill"],"first_publish_year":1999}]})"},
      {.path = "/ol/works/OL1W.json", .body = R"({"description":"A drowned city."})"},
      {.path = "/pod/search",
       .body = R"({"results":[{"collectionId":5,"collectionName":"Star Harbour",)"
               R"("artistName":"Mara Quill","feedUrl":"https://feeds.example.org/sh"}]})"},
  });
  // First points the services at the fake's origin, then gives the seven used here a path of their
  // own. The provider appends its usual path to the base: "/imdb" and "/title/tt0990603/" make the
  // first route.
  ServiceEndpoints endpoints = serviceEndpointsAt(fake.origin());
  endpoints.imdbweb = fake.origin() + "/imdb";
  endpoints.twitch = fake.origin() + "/twitch";
  endpoints.igdb = fake.origin() + "/igdb";
  endpoints.mobygames = fake.origin() + "/moby";
  endpoints.gcd = fake.origin() + "/gcd";
  endpoints.openlibrary = fake.origin() + "/ol";
  endpoints.podcastdirectory = fake.origin() + "/pod";
  EnrichRegistryBuild built =
      newEnrichRegistry({.env = {.IGDBClientID = "cid", .IGDBClientSecret = "csec"},
                         .endpoints = endpoints,
                         .client = fake.client(enrich::SecureClientOptions(
                             std::chrono::seconds(5), enrich::SameHostRedirectPolicy))});
  // Looks a provider up within one mode and returns a borrowed pointer, or null if it is not
  // registered there; the loop below checks for null before calling it.
  auto providerOf = [&](std::string_view mode, std::string_view id) -> const enrich::Provider* {
    for (const auto& p : built.registry->Providers(mode)) {
      if (p->ID() == id) return p.get();
    }
    return nullptr;
  };
  enrich::Input film{.modeId = "movies", .entityType = "movies.movie", .title = "Glass Harbour"};
  // Carries the IMDb id, so the title page is fetched directly; the other inputs have only a title
  // and have to be searched for.
  film.externalIds = {{.provider = "imdb", .externalId = "tt0990603"}};
  const enrich::Input game{.modeId = "games", .entityType = "games.game", .title = "Star Harbour"};
  // The order of the rows is the order of the requests compared at the end, so moving a row means
  // moving its entries in that list too.
  const struct {
    std::string mode, id;
    enrich::Input in;
    std::string overview;  // empty: not compared
  } calls[] = {
      {"movies", "imdbweb", film, "Tides."},
      {"games", "igdb", game, ""},
      {"games", "mobygames", game, "Rafts."},
      {"comics",
       "gcd",
       {.modeId = "comics", .entityType = "comics.series", .title = "Star Harbour"},
       "Panels."},
      {"audiobooks",
       "openlibrary",
       {.modeId = "audiobooks", .entityType = "audiobooks.book", .title = "Star Harbour"},
       "A drowned city."},
      {"podcasts",
       "podcastdirectory",
       {.modeId = "podcasts", .entityType = "podcasts.podcast", .title = "Star Harbour"},
       ""},
  };
  const base::Context ctx = base::Context::Background();
  for (const auto& c : calls) {
    SCOPED_TRACE(c.id);
    const enrich::Provider* provider = providerOf(c.mode, c.id);
    ASSERT_NE(provider, nullptr);
    auto got = provider->Enrich(ctx, c.in);
    // Fatal checks, because the result is read right after them; an error or a miss must not be
    // dereferenced.
    ASSERT_TRUE(got) << got.error().message();
    ASSERT_TRUE(got->found);
    // The expected text is the description served by the fake's detail page or record, so a match
    // shows that the provider went past the search result and read the second answer where there
    // is one.
    if (!c.overview.empty()) EXPECT_EQ(got->result->overview, c.overview);
  }

  std::vector<std::string> paths;
  for (const FakeRequest& r : fake.requests()) paths.push_back(r.method + " " + r.path);
  // Compared whole, so an extra request fails as well as a missing one. IGDB fetches its token
  // before asking for games. MobyGames, the comics database and Open Library each take two
  // requests, a search and then the entry found; the podcast directory needs only its search. That
  // makes 1 + 2 + 2 + 2 + 2 + 1 = 10.
  EXPECT_EQ(paths, (Ids{"GET /imdb/title/tt0990603/", "POST /twitch/oauth2/token",
                        "POST /igdb/v4/games", "GET /moby/search/", "GET /moby/game/7/x",
                        "GET /gcd/searchNew/", "GET /gcd/series/9/", "GET /ol/search.json",
                        "GET /ol/works/OL1W.json", "GET /pod/search"}));
}

}  // namespace media_registry_test
}  // namespace
}  // namespace orvane::server
