// The loopback MusicBrainz and Cover Art Archive; see fake_musicbrainz.h.
#include "musicproviders/testing/fake_musicbrainz.h"

#include <utility>

#include "base/json.h"
#include "enrich/secure_client.h"
#include "musicproviders/musicbrainz_match.h"
#include "musicproviders/musicbrainz_provider.h"

namespace orvane::musicproviders::testing {

namespace {

using httpclient::testing::FakeAnswer;
using httpclient::testing::FakeRequest;
using httpclient::testing::FakeRoute;

// Turns each FakeAlbum into a linked set of JSON answers: searches, lookups by identifier and,
// with artwork, a picture listing. The small builders make the objects, addAlbumRoutes binds them
// to paths and queries, and the constructor collects the routes before it starts the service.
// Identifiers come from the album throughout, so an id found in a search leads to the lookup of
// the same object. Most bodies are written out once in advance; the picture listing is made per
// request.
std::string json(const base::JsonValue& v) { return base::ToJSON(v); }

base::JsonArray artistCredit(const FakeAlbum& a) {
  return {base::JsonObject{{"name", a.artist},
                           {"artist", base::JsonObject{{"id", a.artistId}, {"name", a.artist}}}}};
}

// Counts fall in the order of the genres, so the first one ranks highest: three genres get 4, 3
// and 2. No genres give an empty array.
base::JsonArray tags(const FakeAlbum& a) {
  base::JsonArray out;
  int64_t count = static_cast<int64_t>(a.genres.size()) + 1;
  for (const auto& g : a.genres) out.push_back(base::JsonObject{{"name", g}, {"count", count--}});
  return out;
}

// Serves both the search hit and the lookup; withLinks is true for the lookup, which alone carries
// the relations.
base::JsonObject releaseGroup(const FakeAlbum& a, bool withLinks) {
  base::JsonObject g{{"id", a.releaseGroupId},
                     {"title", a.title},
                     {"score", 100},
                     {"first-release-date", a.firstReleaseDate},
                     {"primary-type", "Album"},
                     {"tags", tags(a)},
                     {"artist-credit", artistCredit(a)}};
  if (withLinks) {
    // The link ends in the first eight characters of the group's id, so "1a2b3c4d-5e6f" gives
    // "/master/1a2b3c4d". A shorter id is used whole.
    g["relations"] = base::JsonArray{base::JsonObject{
        {"type", "discogs"},
        {"url", base::JsonObject{{"resource", "https://www.discogs.com/master/" +
                                                  a.releaseGroupId.substr(0, 8)}}}}};
  }
  return g;
}

// Puts all tracks on a single medium, numbered from 1 in the order of a.tracks. Title and length
// appear on both the track and its recording, with equal values, and the track credit is the
// album's artist.
base::JsonObject release(const FakeAlbum& a) {
  base::JsonArray tracks;
  int64_t pos = 1;
  for (const auto& t : a.tracks) {
    tracks.push_back(base::JsonObject{
        {"title", t.title},
        {"position", pos++},
        {"length", t.lengthMs},
        {"artist-credit", artistCredit(a)},
        {"recording",
         base::JsonObject{{"id", t.recordingId}, {"title", t.title}, {"length", t.lengthMs}}}});
  }
  return {{"id", a.releaseId},
          {"title", a.title},
          {"label-info", base::JsonArray{base::JsonObject{
                             {"label", base::JsonObject{{"id", "label-1"}, {"name", a.label}}}}}},
          {"media", base::JsonArray{base::JsonObject{{"position", 1}, {"tracks", tracks}}}}};
}

base::JsonObject recordingHit(const FakeAlbum& a, const FakeTrack& t) {
  return {{"id", t.recordingId},
          {"score", 100},
          {"title", t.title},
          {"length", t.lengthMs},
          {"artist-credit", artistCredit(a)}};
}

// The lookup form of a recording: unlike recordingHit it has no score or length, but adds the
// album's tags and a work. The work id takes eight characters of the recording id, so recordings
// that share those characters share a work id.
base::JsonObject recordingDetail(const FakeAlbum& a, const FakeTrack& t) {
  return {{"id", t.recordingId},
          {"title", t.title},
          {"artist-credit", artistCredit(a)},
          {"tags", tags(a)},
          {"relations", base::JsonArray{base::JsonObject{
                            {"type", "performance"},
                            {"work", base::JsonObject{{"id", "work-" + t.recordingId.substr(0, 8)},
                                                      {"title", t.title},
                                                      {"language", "eng"}}}}}}};
}

// Type, country, areas and begin year are the same for all albums; the id, name and tags vary.
base::JsonObject artistHit(const FakeAlbum& a) {
  return {{"id", a.artistId},
          {"name", a.artist},
          {"score", 100},
          {"type", "Group"},
          {"country", "GB"},
          {"area", base::JsonObject{{"name", "United Kingdom"}, {"type", "Country"}}},
          {"begin-area", base::JsonObject{{"name", "Example Town"}}},
          {"life-span", base::JsonObject{{"begin", "1990"}}},
          {"tags", tags(a)}};
}

// Starts from the search hit, so the two answers agree on the shared fields, and drops the score,
// which belongs to a search. Each link becomes an "official homepage" relation; without links the
// array is present but empty.
base::JsonObject artistDetail(const FakeAlbum& a) {
  base::JsonObject d = artistHit(a);
  d.erase("score");
  base::JsonArray relations;
  for (const auto& link : a.artistLinks) {
    relations.push_back(base::JsonObject{{"type", "official homepage"},
                                         {"url", base::JsonObject{{"resource", link}}}});
  }
  d["relations"] = std::move(relations);
  d["aliases"] = base::JsonArray{base::JsonObject{{"name", a.artist + " Band"}}};
  return d;
}

// The listing of the album: a front and a back picture on the fake itself.
base::JsonObject listing(const FakeAlbum& a, const FakeRequest& req, bool tls) {
  const std::string base = std::string(tls ? "https://" : "http://") + req.header("Host") +
                           "/images/" + a.releaseGroupId;
  return {{"images",
           base::JsonArray{
               base::JsonObject{{"id", 1},
                                {"front", true},
                                {"approved", true},
                                {"comment", "Front"},
                                {"image", base + "-front.jpg"}},
               base::JsonObject{
                   {"id", 2}, {"back", true}, {"approved", true}, {"image", base + "-back.jpg"}}}}};
}

// Writes the body out once, when the route is made. An empty query puts no condition on the
// request's query values.
FakeRoute fixed(std::string path, httpclient::testing::FakeValues query, base::JsonValue body) {
  FakeRoute r;
  r.path = std::move(path);
  r.query = std::move(query);
  r.body = json(body);
  return r;
}

// The search texts come from the shared query functions, not from strings spelled here, so the
// title and artist must produce the same text in the request. Any other text falls to the empty
// searches that the constructor adds.
void addAlbumRoutes(std::vector<FakeRoute>& routes, const FakeAlbum& a, bool tls) {
  const std::string ws = "/ws/2";
  routes.push_back(
      fixed(ws + "/release-group", {{"query", releaseGroupPhraseQuery(a.title, a.artist)}},
            base::JsonObject{{"release-groups", base::JsonArray{releaseGroup(a, false)}}}));
  routes.push_back(fixed(ws + "/release-group/" + a.releaseGroupId, {}, releaseGroup(a, true)));
  routes.push_back(fixed(ws + "/release", {{"release-group", a.releaseGroupId}},
                         base::JsonObject{{"releases", base::JsonArray{release(a)}}}));
  for (const auto& t : a.tracks) {
    routes.push_back(fixed(ws + "/recording", {{"query", recordingQuery(t.title, a.artist)}},
                           base::JsonObject{{"recordings", base::JsonArray{recordingHit(a, t)}}}));
    routes.push_back(fixed(ws + "/recording/" + t.recordingId, {}, recordingDetail(a, t)));
  }
  routes.push_back(fixed(ws + "/artist", {{"query", artistQuery(a.artist)}},
                         base::JsonObject{{"artists", base::JsonArray{artistHit(a)}}}));
  routes.push_back(fixed(ws + "/artist/" + a.artistId, {}, artistDetail(a)));
  // Skips the listing route alone, as the routes above are already in place. A route that does not
  // depend on artwork has to be added before this line.
  if (!a.withArtwork) return;
  FakeRoute caa;
  caa.path = "/release-group/" + a.releaseGroupId;
  // The album is captured by value because the reply runs on later requests, after the
  // constructor's albums are gone.
  caa.reply = [a, tls](const FakeRequest& req) { return json(listing(a, req, tls)); };
  routes.push_back(std::move(caa));
}

}  // namespace

FakeMusicBrainz::FakeMusicBrainz(std::vector<FakeAlbum> albums,
                                 std::vector<httpclient::testing::FakeRoute> extra,
                                 FakeMusicBrainzOptions options) {
  // The caller's extra routes come first in the list, ahead of those made from the albums.
  std::vector<FakeRoute> routes = std::move(extra);
  // Read now, since options.service is moved away at the end.
  const bool tls = options.service.tls.has_value();
  for (const auto& a : albums) addAlbumRoutes(routes, a, tls);
  // A search that matches none of the albums finds nothing, as the service
  // answers it.
  for (const char* kind : {"release-group", "release", "recording", "artist"}) {
    // The key is the plural of the path's last part: "/ws/2/artist" answers with an empty
    // "artists" array. These routes follow the album ones because they accept any query.
    routes.push_back(fixed(std::string("/ws/2/") + kind, {},
                           base::JsonObject{{std::string(kind) + "s", base::JsonArray{}}}));
  }
  // Without picture bytes there is no image route, though listings still name image addresses.
  if (!options.picture.empty()) {
    FakeRoute pictures;
    pictures.path = "/images/";
    // Matching by prefix lets one route serve the same bytes for the front and back pictures of
    // all albums.
    pictures.prefix = true;
    pictures.body = std::move(options.picture);
    pictures.headers = {{"Content-Type", "image/jpeg"}};
    routes.push_back(std::move(pictures));
  }
  // A folder chosen by the caller is kept; the default has to be filled in before the options are
  // moved into the service.
  if (options.service.testdata.empty()) options.service.testdata = "musicbrainz";
  service_ = std::make_unique<httpclient::testing::FakeService>(std::move(routes),
                                                                std::move(options.service));
}

// Both base addresses are worked out here and captured by value with the client, so the returned
// option does not refer back to this object when it is applied to a provider.
enrich::MBOption FakeMusicBrainz::option() const {
  auto client = service_->client(
      enrich::SecureClientOptions(kMusicBrainzTimeout, enrich::SameHostRedirectPolicy));
  return [client, mb = mbBase(), caa = caaBase()](enrich::mbProvider& p) {
    p.httpClient = client;
    p.mbBase = mb;
    p.caaBase = caa;
  };
}

}  // namespace orvane::musicproviders::testing
