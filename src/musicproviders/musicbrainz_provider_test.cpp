/*
 * Runs the MusicBrainz metadata provider against a local fake that answers both the /ws/2 calls
 * and the artwork listings. A typical test scripts the fake with albums and extra routes, ties a
 * provider to it through providerFor, calls Enrich or EnrichExact, and then checks the outcome
 * together with the requests the fake recorded, so the order and number of requests are part of
 * the contract. An outcome takes one of three forms: an error, a success with found false, or a
 * success with a result, which the tests dereference only once found has been asserted. Requests
 * pile up in a fake until clearRequests, so a test that reuses one has to clear it before counting
 * afresh.
 */
#include "musicproviders/musicbrainz_provider.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <thread>

#include "enrich/secure_client.h"
#include "enrich/testing/recording_pacer.h"
#include "enrich/tracklist.h"
#include "musicproviders/testing/fake_musicbrainz.h"
#include "wikimedia/testing/fake_wikimedia.h"

namespace orvane::musicproviders {
namespace {
// The cases' own names, apart from the neighbouring test files' in a
// compiler batch.
namespace musicbrainz_provider {

using httpclient::testing::FakeRequest;
using httpclient::testing::FakeRoute;
using testing::FakeAlbum;
using testing::FakeMusicBrainz;

// The album with its default values. A fake built without arguments serves these same identifiers,
// which is why expectations can be written from kAlbum even when it was not passed in.
const FakeAlbum kAlbum{};

base::Context bg() { return base::Context::Background(); }

// Builds a provider that talks to the given fake. The fake must outlive the calls made through the
// provider, since it is what answers them.
std::shared_ptr<const enrich::Provider> providerFor(const FakeMusicBrainz& fake,
                                                    std::vector<enrich::MBOption> more = {}) {
  // The fake's own option goes first, so that those in more can undo what it set. The test that
  // clears httpClient depends on this order: the other way round, the fake's client would be put
  // back.
  std::vector<enrich::MBOption> options{fake.option()};
  for (auto& o : more) options.push_back(std::move(o));
  return NewMusicBrainzProvider(options);
}

// The capability pointer is dereferenced unchecked, so this is only for providers that do offer
// exact lookups. The reference does not keep the provider alive: the caller's shared_ptr must stay
// in scope while it is used.
const enrich::ExactMetadataProvider& exact(const std::shared_ptr<const enrich::Provider>& p) {
  return *enrich::CapabilityOf<enrich::ExactMetadataProvider>(*p);
}

// Builds an input of mode "music"; a test for another mode changes modeId afterwards.
enrich::Input input(std::string type, std::string title, std::string artist = "",
                    std::vector<core::ExternalID> ids = {}) {
  enrich::Input in;
  in.modeId = "music";
  in.entityType = std::move(type);
  in.title = std::move(title);
  // An empty artist leaves the attribute out altogether instead of storing "". A blank but
  // non-empty one, such as a zero-width space, is stored, so both kinds of absence can be tested.
  if (!artist.empty()) in.attrs["artist"] = artist;
  in.externalIds = std::move(ids);
  return in;
}

// An identifier the item already carries. Kind and value are passed on untrimmed and in their
// given case, because several tests check that the provider itself copes with blanks and capitals.
core::ExternalID held(std::string kind, std::string value) {
  core::ExternalID id;
  id.provider = std::move(kind);
  id.externalId = std::move(value);
  return id;
}

// Flattens the identifiers to "kind:value" and keeps their order, so comparing the list also pins
// the order in which the provider reports them.
std::vector<std::string> idsOf(const enrich::Result& r) {
  std::vector<std::string> out;
  for (const auto& id : r.externalIds) out.push_back(id.provider + ":" + id.externalId);
  return out;
}

// The recorded paths in order of arrival, without their query strings.
std::vector<std::string> pathsOf(const std::vector<FakeRequest>& reqs) {
  std::vector<std::string> out;
  for (const auto& r : reqs) out.push_back(r.path);
  return out;
}

std::string attr(const enrich::Result& r, std::string_view key) {
  auto it = r.attrs.find(key);
  if (it == r.attrs.end()) return "<none>";
  if (it->value().is_string()) return std::string(it->value().get_string());
  return base::ToJSON(it->value());
}

// Prefix of the web service's paths. The artwork listings sit on the same fake without it, and
// that is how tests tell the two kinds of request apart.
const std::string kWS = "/ws/2";

// The full search path for an album. The leading "1999 - " of the title must not reach the query,
// which asks for "Night Songs" alone.
TEST(MusicBrainzProviderTest, AlbumBySearch) {
  FakeMusicBrainz fake;
  auto out =
      providerFor(fake)->Enrich(bg(), input("music.album", "1999 - Night Songs", "Band Two"));
  // ASSERT rather than EXPECT, since the lines below dereference the outcome and would be
  // undefined on an error.
  ASSERT_TRUE(out) << out.error().message();
  ASSERT_TRUE(out->found);
  const auto& r = *out->result;
  EXPECT_EQ(idsOf(r), (std::vector<std::string>{
                          "musicbrainz:" + kAlbum.releaseGroupId,
                          "musicbrainz.release_group:" + kAlbum.releaseGroupId,
                          "musicbrainz.release:" + kAlbum.releaseId,
                      }));
  EXPECT_EQ(r.externalIds[1].url, "https://musicbrainz.org/release-group/" + kAlbum.releaseGroupId);
  EXPECT_EQ(r.year, 1999);
  EXPECT_EQ(r.genres, kAlbum.genres);
  EXPECT_EQ(r.labels, std::vector<std::string>{"Label One"});
  ASSERT_EQ(r.people.size(), 1u);
  EXPECT_EQ(r.people[0], (enrich::Credit{"Band Two", "performer", "", "musicbrainz"}));
  EXPECT_EQ(attr(r, "primaryType"), "Album");
  // The tracklist is stored inside the attributes, so it is read back with the same helper that
  // other code would use to decode it.
  auto tracks = enrich::tracklistFromAttrs(r.attrs);
  ASSERT_EQ(tracks.size(), 3u);
  // Disc and position count from 1: index 1 of the list is position 2 on disc 1.
  EXPECT_EQ(tracks[1], (enrich::MBTracklistEntry{.disc = 1,
                                                 .pos = 2,
                                                 .title = "Harbour Lights",
                                                 .lengthMs = 185000,
                                                 .recMbid = kAlbum.tracks[1].recordingId}));
  // The listing's plain-scheme picture addresses come back secure.
  ASSERT_EQ(r.artworkPaths.size(), 2u);
  const std::string pictures =
      "https://127.0.0.1:" + fake.origin().substr(fake.origin().rfind(':') + 1) + "/images/" +
      kAlbum.releaseGroupId;
  EXPECT_EQ(r.artworkPaths[0], (enrich::Art{.kind = "cover",
                                            .path = pictures + "-front.jpg",
                                            .caption = "Front",
                                            .sourceLabel = "Cover Art Archive"}));
  EXPECT_EQ(r.artworkPaths[1].kind, "backdrop");

  // One search (the phrase query was confident), the release listing and
  // one artwork listing (the release group's had pictures).
  auto reqs = fake.requests();
  EXPECT_EQ(pathsOf(reqs), (std::vector<std::string>{kWS + "/release-group", kWS + "/release",
                                                     "/release-group/" + kAlbum.releaseGroupId}));
  // The whole parameter map is compared, so an additional or dropped parameter fails the test too.
  EXPECT_EQ(reqs[0].query, (httpclient::testing::FakeValues{
                               {"fmt", "json"},
                               {"limit", "5"},
                               {"query", R"(releasegroup:"Night Songs" AND artist:"Band Two")"}}));
  EXPECT_EQ(reqs[1].query,
            (httpclient::testing::FakeValues{{"fmt", "json"},
                                             {"inc", "labels+recordings+artist-credits"},
                                             {"limit", "5"},
                                             {"release-group", kAlbum.releaseGroupId}}));
  // These hold for the artwork listing as well as for the web service calls.
  for (const auto& req : reqs) {
    SCOPED_TRACE(req.target);
    EXPECT_EQ(req.method, "GET");
    EXPECT_EQ(req.userAgent, enrich::kUserAgent);
    EXPECT_EQ(req.accept, "application/json");
  }
  // The plus signs of inc values and the query's quotes and colons travel
  // percent-encoded, a space as "+".
  EXPECT_NE(reqs[1].target.find("inc=labels%2Brecordings%2Bartist-credits"), std::string::npos)
      << reqs[1].target;
  // Checked on the raw target, because the parsed query values above would look the same however
  // they had been encoded.
  EXPECT_NE(reqs[0].target.find("query=releasegroup%3A%22Night+Songs%22+AND"), std::string::npos)
      << reqs[0].target;
}

// A held identifier replaces the search: the title "Whatever" and artist "Nobody" match nothing in
// the fake, yet the album is found.
TEST(MusicBrainzProviderTest, AlbumByIdentifier) {
  FakeMusicBrainz fake;
  auto p = providerFor(fake);
  // The second case shows that the kind is matched without regard to capitals and the value is
  // trimmed. The third puts a blank value first: it has to be passed over in favour of the next
  // identifier of the same kind, not end the lookup.
  struct Case {
    std::string name;
    std::vector<core::ExternalID> ids;
    // Chooses EnrichExact over Enrich; with an identifier at hand both must give the same result.
    bool exact;
  } cases[] = {
      {"release group kind", {held("musicbrainz.release_group", kAlbum.releaseGroupId)}, false},
      {"only the plain kind", {held("MusicBrainz", " " + kAlbum.releaseGroupId + " ")}, false},
      {"exact lookup",
       {held("musicbrainz.release_group", " "),
        held("musicbrainz.release_group", kAlbum.releaseGroupId)},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Fake and provider are shared by the cases, and the request checks below count from zero for
    // each.
    fake.clearRequests();
    auto in = input("music.album", "Whatever", "Nobody", c.ids);
    auto out = c.exact ? exact(p).EnrichExact(bg(), in) : p->Enrich(bg(), in);
    ASSERT_TRUE(out) << out.error().message();
    ASSERT_TRUE(out->found);
    const auto& r = *out->result;
    // The release group's identifiers are reported even though one of them was already held. The
    // discogs entry comes with this lookup; the search path, which skips the lookup, does not
    // report it.
    EXPECT_EQ(idsOf(r), (std::vector<std::string>{
                            "musicbrainz:" + kAlbum.releaseGroupId, "discogs:master/0b3a8c3e",
                            "musicbrainz.release_group:" + kAlbum.releaseGroupId,
                            "musicbrainz.release:" + kAlbum.releaseId}));
    ASSERT_EQ(r.externalLinks.size(), 1u);
    EXPECT_EQ(r.externalLinks[0].provider, "discogs");
    // No tracklist on the lookup path.
    EXPECT_EQ(attr(r, "mbTracklist"), "<none>");
    EXPECT_EQ(r.artworkPaths.size(), 2u);
    auto reqs = fake.requests();
    ASSERT_FALSE(reqs.empty());
    EXPECT_EQ(reqs[0].path, kWS + "/release-group/" + kAlbum.releaseGroupId);
    // The link relations asked for here are what the discogs link needs; the search path never
    // sends this request.
    EXPECT_EQ(reqs[0].query.at("inc"), "genres+tags+artist-credits+url-rels");
    EXPECT_EQ(reqs.size(), 3u);  // lookup, release listing, one artwork listing
  }
}

// Title and artist would be enough for Enrich to search. EnrichExact has no identifier to go by,
// so it must answer "not found", as a success, without falling back to a search.
TEST(MusicBrainzProviderTest, ExactLookupsNeverSearch) {
  FakeMusicBrainz fake;
  auto p = providerFor(fake);
  for (const char* type : {"music.album", "music.track", "music.artist", "music.composer"}) {
    SCOPED_TRACE(type);
    auto out = exact(p).EnrichExact(bg(), input(type, "Night Songs", "Band Two"));
    ASSERT_TRUE(out);
    EXPECT_FALSE(out->found);
  }
  // Checked once after the loop: requests accumulate, so a single one sent for one of the types
  // would show up here.
  EXPECT_TRUE(fake.requests().empty());
}

// Artwork is asked for at the release group first and at the release only if that gave no
// pictures. Trouble with either listing never turns a found album into an error.
TEST(MusicBrainzProviderTest, ArtworkFallsBackToTheRelease) {
  FakeAlbum noGroupArt;
  // Takes the release group's pictures out of the fake, so that the only listings on offer are
  // those a case adds.
  noGroupArt.withArtwork = false;
  // Three cases ask for both listings, whether the first one is absent, has no usable picture or
  // is one byte over the limit. In the last case the release has a blank identifier, so there is
  // nothing to ask a second listing for and only one request may go out.
  struct Case {
    std::string name;
    std::vector<FakeRoute> extra;
    std::vector<std::string> wantPaths;
    size_t wantArt;
  } cases[] = {
      {"group listing missing",
       {{.path = "/release/" + noGroupArt.releaseId, .file = "caa_release_listing.json"}},
       {"/release-group/" + noGroupArt.releaseGroupId, "/release/" + noGroupArt.releaseId},
       1},
      {"group listing unusable",
       {{.path = "/release-group/" + noGroupArt.releaseGroupId,
         .file = "caa_unusable_listing.json"},
        {.path = "/release/" + noGroupArt.releaseId, .file = "caa_release_listing.json"}},
       {"/release-group/" + noGroupArt.releaseGroupId, "/release/" + noGroupArt.releaseId},
       1},
      {"group listing too large",
       {{.path = "/release-group/" + noGroupArt.releaseGroupId,
         .body = wikimedia::testing::paddedJSON(kMusicBrainzMaxBytes + 1)}},
       {"/release-group/" + noGroupArt.releaseGroupId, "/release/" + noGroupArt.releaseId},
       0},
      {"no release: one listing only",
       {{.path = kWS + "/release", .body = R"({"releases":[{"id":" "}]})"}},
       {"/release-group/" + noGroupArt.releaseGroupId},
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The extra routes take precedence over the album's own answers, which lets the last case
    // replace the release listing.
    FakeMusicBrainz fake({noGroupArt}, c.extra);
    auto out = providerFor(fake)->Enrich(bg(), input("music.album", "Night Songs", "Band Two"));
    ASSERT_TRUE(out) << out.error().message();
    ASSERT_TRUE(out->found);
    EXPECT_EQ(out->result->artworkPaths.size(), c.wantArt);
    std::vector<std::string> listings;
    for (const auto& path : pathsOf(fake.requests())) {
      // Keeps the artwork requests only; the search and release calls begin with /ws/2.
      if (!path.starts_with(kWS)) listings.push_back(path);
    }
    EXPECT_EQ(listings, c.wantPaths);
  }
  // The first case's set-up again, this time to check the picture itself and not just how many
  // there are.
  FakeMusicBrainz fake({noGroupArt}, {{.path = "/release/" + noGroupArt.releaseId,
                                       .file = "caa_release_listing.json"}});
  auto out = providerFor(fake)->Enrich(bg(), input("music.album", "Night Songs", "Band Two"));
  ASSERT_TRUE(out && out->found);
  ASSERT_EQ(out->result->artworkPaths.size(), 1u);
  EXPECT_EQ(out->result->artworkPaths[0],
            (enrich::Art{.kind = "cover",
                         .path = "https://coverartarchive.org/release/x/3001-1200.jpg",
                         .caption = "Release front",
                         .sourceLabel = "Cover Art Archive"}));
}

// Up to three searches are made, from strict to loose: the exact phrase, the bare words, then the
// phrase with the primary artist only. For "Band Two feat. Guest" the words form is lower case
// without the dot, and the primary artist is what stands before "feat.".
TEST(MusicBrainzProviderTest, ReleaseGroupQueriesInOrder) {
  const std::string phrase = R"(releasegroup:"Night Songs" AND artist:"Band Two feat. Guest")";
  const std::string words = "releasegroup:(night songs) AND artist:(band two feat guest)";
  const std::string primary = R"(releasegroup:"Night Songs" AND artist:"Band Two")";
  const std::string none = R"({"release-groups":[]})";
  // The score of 100 and the right artist are not enough: the title differs, so the hit must not
  // be taken.
  const std::string unconfident =
      R"({"release-groups":[{"id":"x","title":"Other Songs","score":100,
          "artist-credit":[{"name":"Band Two"}]}]})";
  // In the first case the third query has no extra route, so the fake's own album answers it and
  // is found. In the second the 503 does not stop the later queries, but as none of them gives a
  // confident hit the 503 is returned. Answering "not found" there would hide that the best query
  // was never really answered.
  struct Case {
    std::string name;
    std::vector<FakeRoute> extra;
    std::vector<std::string> wantQueries;
    std::string wantError;  // "" for found
  } cases[] = {
      {"primary artist after phrase and words",
       {{.path = kWS + "/release-group", .query = {{"query", phrase}}, .body = none},
        {.path = kWS + "/release-group", .query = {{"query", words}}, .body = unconfident}},
       {phrase, words, primary},
       ""},
      {"a failure followed by nothing confident is reported",
       {{.path = kWS + "/release-group", .query = {{"query", phrase}}, .status = 503},
        {.path = kWS + "/release-group", .query = {{"query", words}}, .body = none},
        {.path = kWS + "/release-group", .query = {{"query", primary}}, .body = unconfident}},
       {phrase, words, primary},
       "musicbrainz http status 503"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeMusicBrainz fake({kAlbum}, c.extra);
    auto out = providerFor(fake)->Enrich(
        bg(), input("music.album", "Night Songs", "Band Two feat. Guest"));
    std::vector<std::string> queries;
    for (const auto& req : fake.requests()) {
      // Compares the whole path, so other calls, such as the release listing after a hit, are left
      // out.
      if (req.path == kWS + "/release-group") queries.push_back(req.query.at("query"));
    }
    EXPECT_EQ(queries, c.wantQueries);
    if (c.wantError.empty()) {
      ASSERT_TRUE(out) << out.error().message();
      EXPECT_TRUE(out->found);
    } else {
      ASSERT_FALSE(out);
      EXPECT_EQ(out.error().message(), c.wantError);
    }
  }
}

// Titles and artists written without Latin letters must neither produce empty queries nor match by
// accident.
TEST(MusicBrainzProviderTest, NamesInOtherScripts) {
  FakeMusicBrainz fake({}, {{.path = kWS + "/release-group", .body = R"({"release-groups":[]})"}});
  auto p = providerFor(fake);
  // The words form of the title is empty: only the phrase query is sent.
  auto album = p->Enrich(bg(), input("music.album", "\u6771\u4eac", "Band Two"));
  ASSERT_TRUE(album);
  EXPECT_FALSE(album->found);
  auto reqs = fake.requests();
  // One request shows that the empty words query was skipped, and that no primary artist query was
  // sent when it would merely repeat the first.
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].query.at("query"), "releasegroup:\"\u6771\u4eac\" AND artist:\"Band Two\"");

  // A hit credited only in another script never matches such an artist.
  FakeMusicBrainz scripts(
      {}, {{.path = kWS + "/recording",
            .body = R"({"recordings":[{"id":"r1","score":100,"title":"Blue Hour",
                        "artist-credit":[{"name":"\u30d0\u30f3\u30c9","artist":{"name":"\u30d0\u30f3\u30c9"}}]}]})"},
           {.path = kWS + "/release-group",
            .body = R"({"release-groups":[{"id":"g1","score":100,"title":"Night Songs",
                        "artist-credit":[{"name":"\u30d0\u30f3\u30c9"}]}]})"}});
  auto q = providerFor(scripts);
  // The credit equals the requested artist character for character and the score is 100, and still
  // the hit is refused.
  auto track = q->Enrich(bg(), input("music.track", "Blue Hour", "\u30d0\u30f3\u30c9"));
  ASSERT_TRUE(track);
  EXPECT_FALSE(track->found);
  // Here the artist also has a Latin word, "Band", which the credit lacks, so the two must not be
  // taken for the same.
  auto album2 = q->Enrich(bg(), input("music.album", "Night Songs", "\u30d0\u30f3\u30c9 Band"));
  ASSERT_TRUE(album2);
  EXPECT_FALSE(album2->found);
  // Phrase and words query; nothing confident, no lookups.
  for (const auto& req : scripts.requests()) {
    // Whole paths again: a lookup such as /ws/2/recording/r1 would fail this, and it would mean
    // that a hit had been accepted.
    EXPECT_TRUE(req.path == kWS + "/recording" || req.path == kWS + "/release-group") << req.path;
  }
}

// A search yields only an identifier to follow up, so it costs two requests, search and lookup. A
// held identifier goes straight to the lookup.
TEST(MusicBrainzProviderTest, TrackBySearchAndByIdentifier) {
  FakeMusicBrainz fake;
  auto p = providerFor(fake);
  const auto& rec = kAlbum.tracks[0];
  auto searched = p->Enrich(bg(), input("music.track", "Blue Hour", "Band Two"));
  ASSERT_TRUE(searched) << searched.error().message();
  ASSERT_TRUE(searched->found);
  EXPECT_EQ(idsOf(*searched->result),
            std::vector<std::string>{"musicbrainz.recording:" + rec.recordingId});
  EXPECT_EQ(searched->result->externalIds[0].url,
            "https://musicbrainz.org/recording/" + rec.recordingId);
  EXPECT_EQ(attr(*searched->result, "language"), "en");
  ASSERT_EQ(searched->result->observations.size(), 1u);
  auto reqs = fake.requests();
  ASSERT_EQ(reqs.size(), 2u);
  // Recordings are searched with a limit of 8, against 5 for release groups and 6 for artists.
  EXPECT_EQ(reqs[0].query.at("limit"), "8");
  EXPECT_EQ(reqs[1].path, kWS + "/recording/" + rec.recordingId);
  EXPECT_EQ(reqs[1].query.at("inc"), "genres+tags+artist-credits+work-rels");

  // Drops the two requests above, so that the list compared after the loop holds the lookups by
  // identifier alone.
  fake.clearRequests();
  // Without an artist a track cannot be searched for, so a find here can only come from the
  // identifier, whose kind is given with blanks and capitals.
  for (bool useExact : {false, true}) {
    SCOPED_TRACE(useExact);
    auto in =
        input("music.track", "Anything", "", {held(" MusicBrainz.Recording ", rec.recordingId)});
    auto byID = useExact ? exact(p).EnrichExact(bg(), in) : p->Enrich(bg(), in);
    ASSERT_TRUE(byID) << byID.error().message();
    ASSERT_TRUE(byID->found);
    EXPECT_TRUE(idsOf(*byID->result).empty());  // the held identifier is not repeated
    EXPECT_EQ(byID->result->genres, kAlbum.genres);
  }
  // The same path twice: the second call asks again instead of reusing the first answer.
  EXPECT_EQ(pathsOf(fake.requests()),
            (std::vector<std::string>{kWS + "/recording/" + rec.recordingId,
                                      kWS + "/recording/" + rec.recordingId}));
}

// The plain "musicbrainz" kind is accepted for a track and looked up as a recording.
TEST(MusicBrainzProviderTest, TrackLanguageAndInstrumental) {
  const std::string quiet = "5e7e1b8a-7b52-4c8e-9d1c-000000000101";
  const std::string empty = "5e7e1b8a-7b52-4c8e-9d1c-000000000102";
  FakeMusicBrainz fake(
      {}, {{.path = kWS + "/recording/" + quiet, .file = "recording_instrumental.json"},
           {.path = kWS + "/recording/" + empty, .file = "recording_empty.json"}});
  auto p = providerFor(fake);
  auto out = p->Enrich(bg(), input("music.track", "Quiet Room", "", {held("musicbrainz", quiet)}));
  ASSERT_TRUE(out) << out.error().message();
  ASSERT_TRUE(out->found);
  const auto& r = *out->result;
  // The language is reported twice, as this attribute and as the observation checked below.
  EXPECT_EQ(attr(r, "language"), "jp");
  EXPECT_EQ(attr(r, "vocal"), "instrumental");
  EXPECT_EQ(attr(r, "instrumental"), "true");
  EXPECT_EQ(r.genres, (std::vector<std::string>{"ambient", "drone"}));
  ASSERT_EQ(r.observations.size(), 1u);  // the one-letter language gives none
  const auto& o = r.observations[0];
  EXPECT_EQ(o.valueType, "text");
  EXPECT_EQ(o.namespace_, "lyrics");
  EXPECT_EQ(o.key, "language");
  EXPECT_EQ(o.textValue, "jp");
  // Exact comparison is fine here, as 0.75 has an exact binary form.
  EXPECT_EQ(o.confidence, 0.75);
  EXPECT_EQ(o.source, "musicbrainz");
  EXPECT_EQ(o.analyzerVersion, "musicbrainz/v1");

  // A recording that adds nothing is nothing found.
  auto none = p->Enrich(bg(), input("music.track", "Nothing", "", {held("musicbrainz", empty)}));
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_FALSE(none->found);
}

// A hit is judged by its score and, if the file's duration is known, by its length. When the full
// artist gives no acceptable hit, one more query is made with the primary artist.
TEST(MusicBrainzProviderTest, RecordingSearchRules) {
  const std::string full = R"(recording:"Blue Hour" AND artist:"Band Two feat. Guest")";
  const std::string primary = R"(recording:"Blue Hour" AND artist:"Band Two")";
  // An answer with one hit of the given score and length in milliseconds. Title and artist always
  // fit, so only these two numbers decide.
  auto hits = [](int64_t score, int64_t length) {
    return R"({"recordings":[{"id":"5e7e1b8a-7b52-4c8e-9d1c-000000000301","score":)" +
           std::to_string(score) + R"(,"title":"Blue Hour","length":)" + std::to_string(length) +
           R"(,"artist-credit":[{"name":"Band Two"}]}]})";
  };
  // A score of 95 passes and 89 does not. The tolerance on length is 5000 ms, inclusive: against
  // 200 s a hit of 205000 ms is accepted and one of 205001 ms refused. The latter equals the file
  // duration of 205.001 s exactly, which proves that the fingerprint's duration is preferred. A
  // fingerprint duration of 0 counts as unknown, and the file's may be text, as in "200".
  struct Case {
    std::string name;
    std::vector<FakeRoute> extra;
    base::JsonObject attrs;
    std::vector<std::string> wantQueries;
    bool wantFound;
  } cases[] = {
      {"second query for the primary artist",
       {{.path = kWS + "/recording", .query = {{"query", full}}, .body = R"({"recordings":[]})"}},
       {},
       {full, primary},
       true},
      {"first query accepted: no second",
       {{.path = kWS + "/recording", .query = {{"query", full}}, .body = hits(95, 0)}},
       {},
       {full},
       true},
      {"score 89 refused",
       {{.path = kWS + "/recording", .body = hits(89, 0)}},
       {},
       {full, primary},
       false},
      {"fingerprint duration first",
       {{.path = kWS + "/recording", .body = hits(100, 205001)}},
       {{"chromaprint_duration_sec", 200}, {"duration_sec", 205.001}},
       {full, primary},
       false},
      {"file duration when the fingerprint's is 0",
       {{.path = kWS + "/recording", .body = hits(100, 205000)}},
       {{"chromaprint_duration_sec", 0}, {"duration_sec", "200"}},
       {full},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto routes = c.extra;
    // Answers the lookup of whichever recording was accepted. The tag matters: a recording that
    // adds nothing counts as not found, which would make an accepted hit look like a refused one.
    routes.push_back({.path = kWS + "/recording/",
                      .body = R"({"tags":[{"name":"rock","count":1}]})",
                      .prefix = true});
    FakeMusicBrainz fake({kAlbum}, routes);
    auto in = input("music.track", "Blue Hour", "Band Two feat. Guest");
    for (const auto& kv : c.attrs) in.attrs[kv.key()] = kv.value();
    auto out = providerFor(fake)->Enrich(bg(), in);
    ASSERT_TRUE(out) << out.error().message();
    EXPECT_EQ(out->found, c.wantFound);
    std::vector<std::string> queries;
    for (const auto& req : fake.requests()) {
      // The lookup's path goes on after "/recording", so just the searches are collected.
      if (req.path == kWS + "/recording") queries.push_back(req.query.at("query"));
    }
    EXPECT_EQ(queries, c.wantQueries);
  }
}

// Input that gives no query is a success with nothing found, not an error, and must cost no
// request.
TEST(MusicBrainzProviderTest, NothingToSearchSendsNothing) {
  FakeMusicBrainz fake;
  auto p = providerFor(fake);
  // Blank covers zero-width spaces as well as ordinary ones. A composer is not searched for even
  // with title and artist present.
  struct Case {
    std::string name;
    enrich::Input in;
  } cases[] = {
      {"track without artist", input("music.track", "Blue Hour")},
      {"track without title", input("music.track", " \u200b ", "Band Two")},
      {"album without artist", input("music.album", "Night Songs", "\u200b")},
      {"artist without name", input("music.artist", "  ")},
      {"composer", input("music.composer", "Band Two", "Band Two")},
      {"other mode",
       [] {
         // Starts from an input that would be found in mode "music", so that the mode is the only
         // reason left for finding nothing.
         auto in = input("music.album", "Night Songs", "Band Two");
         in.modeId = "movies";
         return in;
       }()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = p->Enrich(bg(), c.in);
    ASSERT_TRUE(out) << out.error().message();
    EXPECT_FALSE(out->found);
  }
  EXPECT_TRUE(fake.requests().empty());
}

// The blanks around the name are trimmed before it goes into the query, and the hit is then looked
// up for its details.
TEST(MusicBrainzProviderTest, ArtistBySearch) {
  const std::string solo = "7a1f0d1e-8b2c-4d3e-9f40-000000000202";
  FakeMusicBrainz fake({}, {{.path = kWS + "/artist", .file = "artist_search_city.json"},
                            {.path = kWS + "/artist/" + solo, .file = "artist_person.json"}});
  auto out = providerFor(fake)->Enrich(bg(), input("music.artist", " Solo Singer "));
  ASSERT_TRUE(out) << out.error().message();
  ASSERT_TRUE(out->found);
  const auto& r = *out->result;
  EXPECT_EQ(attr(r, "artistType"), "Person");
  EXPECT_EQ(attr(r, "began"), "1970-02-03");
  EXPECT_EQ(attr(r, "city"), "Example Town");
  EXPECT_EQ(attr(r, "countryCode"), "GB");
  EXPECT_EQ(attr(r, "country"), "United Kingdom");
  // Joined from the city and the country name; the latter belongs to the code "GB" checked above.
  EXPECT_EQ(attr(r, "origin"), "Example Town, United Kingdom");
  EXPECT_EQ(attr(r, "subtitle"), "folk singer");
  EXPECT_EQ(r.genres, (std::vector<std::string>{"folk", "singer-songwriter"}));
  EXPECT_EQ(r.aliases, std::vector<std::string>{"S. Singer"});
  EXPECT_EQ(idsOf(r), (std::vector<std::string>{"musicbrainz:" + solo, "wikidata:Q42"}));
  ASSERT_EQ(r.externalLinks.size(), 2u);
  EXPECT_EQ(r.externalLinks[0].url, "https://solosinger.example");
  ASSERT_EQ(r.related.size(), 1u);
  EXPECT_EQ(r.related[0].name, "Band Two");
  EXPECT_FALSE(r.related[0].reverse);  // a person points to the band
  auto reqs = fake.requests();
  // One search and one lookup, no matter how many fields were filled.
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].query,
            (httpclient::testing::FakeValues{
                {"fmt", "json"}, {"limit", "6"}, {"query", R"(artist:"Solo Singer")"}}));
  EXPECT_EQ(reqs[1].query.at("inc"), "url-rels+artist-rels+tags+aliases");
}

// Once the search has identified the artist, a failing lookup only makes the result poorer. What
// the hit itself carried is kept, here the identifier and the genre "folk", while the lookup would
// also have given "singer-songwriter". A lookup by held identifier has no such hit to fall back
// on.
TEST(MusicBrainzProviderTest, ArtistDetailFailureAfterSearchIsNotReported) {
  const std::string solo = "7a1f0d1e-8b2c-4d3e-9f40-000000000202";
  FakeMusicBrainz fake({}, {{.path = kWS + "/artist", .file = "artist_search_city.json"},
                            {.path = kWS + "/artist/" + solo, .status = 500}});
  auto out = providerFor(fake)->Enrich(bg(), input("music.artist", "Solo Singer"));
  ASSERT_TRUE(out) << out.error().message();
  ASSERT_TRUE(out->found);
  EXPECT_EQ(idsOf(*out->result), std::vector<std::string>{"musicbrainz:" + solo});
  EXPECT_EQ(out->result->genres, std::vector<std::string>{"folk"});
}

// An artist fetched by identifier through EnrichExact, and then an answer whose own identifier is
// blank.
TEST(MusicBrainzProviderTest, ExactArtist) {
  FakeMusicBrainz fake({kAlbum}, {{.path = kWS + "/artist/missing-id", .body = R"({"id":" "})"}});
  auto p = providerFor(fake);
  auto out = exact(p).EnrichExact(
      bg(), input("music.artist", "Whoever", "", {held("musicbrainz.artist", kAlbum.artistId)}));
  ASSERT_TRUE(out) << out.error().message();
  ASSERT_TRUE(out->found);
  const auto& r = *out->result;
  EXPECT_EQ(attr(r, "artistType"), "Group");
  EXPECT_EQ(attr(r, "country"), "United Kingdom");
  EXPECT_EQ(attr(r, "origin"), "Example Town, United Kingdom");
  EXPECT_EQ(idsOf(r), (std::vector<std::string>{"musicbrainz:" + kAlbum.artistId,
                                                "discogs:artist/123-Band-Two"}));
  EXPECT_EQ(r.aliases, std::vector<std::string>{"Band Two Band"});
  // An answer without identifier is nothing found.
  auto none =
      p->Enrich(bg(), input("music.artist", "Band Two", "", {held("musicbrainz", "missing-id")}));
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_FALSE(none->found);
  // The second call's name, "Band Two", could have been searched for. An identifier that leads
  // nowhere must not be followed by a search, which might return a different artist.
  for (const auto& req : fake.requests()) EXPECT_NE(req.path, kWS + "/artist");
}

// A held identifier is escaped before it joins the path. Sent raw, the slash in "../a b?c" would
// lead to another resource and the question mark would start the query string.
TEST(MusicBrainzProviderTest, IdentifiersTravelAsOnePathSegment) {
  FakeMusicBrainz fake;
  auto out = providerFor(fake)->Enrich(
      bg(), input("music.artist", "x", "", {held("musicbrainz.artist", "../a b?c")}));
  // The fake has no answer for this identifier, so the call fails; what counts is the target it
  // was sent to.
  ASSERT_FALSE(out);
  auto reqs = fake.requests();
  ASSERT_EQ(reqs.size(), 1u);
  // Cuts the target at the first raw "?", where the real query begins; the escaped one reads %3F
  // and is not hit. A space in the path becomes %20, unlike the "+" used in query values.
  EXPECT_EQ(reqs[0].target.substr(0, reqs[0].target.find('?')), kWS + "/artist/..%2Fa%20b%3Fc");
}

// A lookup that could not be completed must stay distinguishable from "MusicBrainz knows nothing",
// or a passing outage would be taken for a final answer.
TEST(MusicBrainzProviderTest, FailuresAreErrorsNotNothingFound) {
  const std::string id = kAlbum.tracks[0].recordingId;
  // The pacer hears the status and the Retry-After value, "after 503 7"; without that header the
  // text ends in a blank, "after 429 ". A body that is unreadable or too large is still reported
  // with its status of 200, because the pacer is concerned with the server's answer and not with
  // its content.
  struct Case {
    std::string name;
    FakeRoute route;
    std::string want;       // the error's text; empty: any error
    std::string wantAfter;  // what the pacer was told of the answer
  } cases[] = {
      {"unavailable",
       {.path = kWS + "/recording/" + id, .status = 503, .headers = {{"Retry-After", "7"}}},
       "musicbrainz http status 503",
       "after 503 7"},
      {"rate limited",
       {.path = kWS + "/recording/" + id, .status = 429},
       "musicbrainz http status 429",
       "after 429 "},
      {"not JSON",
       {.path = kWS + "/recording/" + id, .body = "<html>busy</html>"},
       "",
       "after 200 "},
      {"too large",
       {.path = kWS + "/recording/" + id,
        .body = wikimedia::testing::paddedJSON(kMusicBrainzMaxBytes + 1)},
       "musicbrainz response too large",
       "after 200 "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeMusicBrainz fake({kAlbum}, {c.route});
    enrich::testing::EventLog log;
    auto ctx = enrich::WithRequestPacer(base::Context::Background(),
                                        std::make_shared<enrich::testing::RecordingPacer>(log));
    auto out =
        providerFor(fake)->Enrich(ctx, input("music.track", "x", "", {held("musicbrainz", id)}));
    ASSERT_FALSE(out);
    if (!c.want.empty()) {
      EXPECT_EQ(out.error().message(), c.want);
    }
    // A single before and after pair also shows that a failed request is not repeated within the
    // call.
    EXPECT_EQ(log.events(), (std::vector<std::string>{"before", c.wantAfter}));
  }
}

// With the fake on https the listed picture addresses already have the right scheme, so they stay
// as they are and can really be fetched.
TEST(MusicBrainzProviderTest, FakeOverTLSServesItsPictures) {
  auto dir = std::filesystem::temp_directory_path() / "fake-musicbrainz-XXXXXX";
  // mkdtemp replaces the X characters in place, so it needs a writable buffer. Afterwards tmpl
  // holds the name of the directory it created, which is used for the certificate and for the
  // removal at the end.
  std::string tmpl = dir.string();
  ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
  {
    testing::FakeMusicBrainzOptions options;
    options.service.tls = httpclient::testing::MakeSelfSignedCert(tmpl);
    options.picture = "picture bytes";
    FakeMusicBrainz fake({kAlbum}, {}, options);
    ASSERT_TRUE(fake.origin().starts_with("https://"));
    auto out = providerFor(fake)->Enrich(bg(), input("music.album", "Night Songs", "Band Two"));
    ASSERT_TRUE(out) << out.error().message();
    ASSERT_TRUE(out->found);
    ASSERT_EQ(out->result->artworkPaths.size(), 2u);
    const std::string& cover = out->result->artworkPaths[0].path;
    EXPECT_EQ(cover, fake.origin() + "/images/" + kAlbum.releaseGroupId + "-front.jpg");

    httpclient::Request req;
    req.url = cover;
    // Applying the fake's option to a bare record is a way to get at the HTTP client it installs,
    // the same one the provider was given, and so to reach the fake with its self-signed
    // certificate.
    enrich::mbProvider record;
    fake.option()(record);
    auto picture = record.httpClient->Fetch(bg(), req, 1 << 20);
    ASSERT_TRUE(picture) << picture.error().message();
    EXPECT_EQ(picture->head.status, 200);
    EXPECT_EQ(picture->head.Get("Content-Type"), "image/jpeg");
    EXPECT_EQ(picture->body, "picture bytes");
  }
  // Comes after the inner block, so the fake is gone before its certificate directory is.
  std::filesystem::remove_all(tmpl);
}

// The limit is inclusive: kMusicBrainzMaxBytes bytes are decoded, while one byte more gives the
// "too large" error tested above. The outcome must therefore be a success, if an empty one.
TEST(MusicBrainzProviderTest, BodyOfExactlyTheLimitIsDecoded) {
  const std::string id = kAlbum.tracks[0].recordingId;
  FakeMusicBrainz fake({}, {{.path = kWS + "/recording/" + id,
                             .body = wikimedia::testing::paddedJSON(kMusicBrainzMaxBytes)}});
  auto out =
      providerFor(fake)->Enrich(bg(), input("music.track", "x", "", {held("musicbrainz", id)}));
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_FALSE(out->found);  // decoded: a recording without anything
}

// Three requests go out but only two pass the pacer, each with its own before and after.
TEST(MusicBrainzProviderTest, EveryMusicBrainzRequestIsPacedTheArchiveRidesOnTheCall) {
  FakeMusicBrainz fake;
  enrich::testing::EventLog log;
  auto ctx = enrich::WithRequestPacer(base::Context::Background(),
                                      std::make_shared<enrich::testing::RecordingPacer>(log));
  auto out = providerFor(fake)->Enrich(ctx, input("music.album", "Night Songs", "Band Two"));
  ASSERT_TRUE(out && out->found);
  // The search and the release listing; the artwork listing was asked for
  // without a slot of the MusicBrainz bucket.
  EXPECT_EQ(log.events(),
            (std::vector<std::string>{"before", "after 200 ", "before", "after 200 "}));
  int listings = 0;
  // The search path begins with /ws/2, so this prefix counts artwork listings only.
  for (const auto& r : fake.requests()) listings += r.path.starts_with("/release-group/") ? 1 : 0;
  EXPECT_EQ(listings, 1);

  // A pacer that refuses stops the call before anything is sent.
  fake.clearRequests();
  // A log of its own keeps the refusing pacer's events out of the one already checked.
  enrich::testing::EventLog refusals;
  auto refused = enrich::WithRequestPacer(
      base::Context::Background(),
      std::make_shared<enrich::testing::RecordingPacer>(refusals, enrich::kErrPaceBeyondDeadline));
  auto none = providerFor(fake)->Enrich(
      refused, input("music.album", "x", "", {held("musicbrainz", kAlbum.releaseGroupId)}));
  ASSERT_FALSE(none);
  // The pacer's error has to remain recognisable through Is, so that a caller can tell a refused
  // slot from a failed request.
  EXPECT_TRUE(none.error().Is(enrich::kErrPaceBeyondDeadline));
  EXPECT_TRUE(fake.requests().empty());
}

// The context is cancelled before the call starts. The provider must return the cancellation as an
// error, not as "not found", and send nothing.
TEST(MusicBrainzProviderTest, CancelledContext) {
  FakeMusicBrainz fake;
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  auto out = providerFor(fake)->Enrich(ctx, input("music.album", "Night Songs", "Band Two"));
  ASSERT_FALSE(out);
  EXPECT_TRUE(out.error().Is(base::kErrCanceled));
  EXPECT_TRUE(fake.requests().empty());
}

// The four calls race for the first use of one shared provider, so creating the client has to work
// from several threads at once.
TEST(MusicBrainzProviderTest, ClientMadeOnFirstUseWhenAnOptionRemovedIt) {
  FakeMusicBrainz fake;
  // The client made by the provider is the guarded production one: it
  // refuses the loopback fake, which shows it was made and used.
  auto p = providerFor(fake, {[](enrich::mbProvider& mb) { mb.httpClient = nullptr; }});
  std::vector<std::thread> threads;
  // Sized before the threads start and never resized: each thread writes its own element, and the
  // elements are read only after the joins, so no lock is needed.
  std::vector<base::Error> errors(4);
  for (std::size_t i = 0; i < errors.size(); ++i) {
    // The index is captured by value because the loop goes on changing it while the threads run.
    threads.emplace_back([&, i] {
      auto out = p->Enrich(bg(), input("music.artist", "Band Two"));
      // A success is stored as an empty error, which fails the check for kErrDialRefused below
      // instead of passing unnoticed.
      errors[i] = out ? base::Error() : out.error();
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& err : errors) EXPECT_TRUE(err.Is(httpclient::kErrDialRefused)) << err.message();
  EXPECT_TRUE(fake.requests().empty());
}

// Covers what the provider says about itself: its name, modes, input types and optional
// capabilities, and then the User-Agent it sends.
TEST(MusicBrainzProviderTest, IdentityAndScope) {
  auto p = NewMusicBrainzProvider();
  EXPECT_EQ(p->ID(), "musicbrainz");
  EXPECT_TRUE(p->ForMode("music"));
  EXPECT_FALSE(p->ForMode("movies"));
  // The mode is compared with regard to capitals.
  EXPECT_FALSE(p->ForMode("Music"));
  const auto* filter = enrich::CapabilityOf<enrich::InputFilter>(*p);
  ASSERT_NE(filter, nullptr);
  for (const char* type : {"music.album", "music.track", "music.artist"}) {
    // No artist is given and still the input is wanted: the filter goes by the entity type and
    // does not check whether there is enough to search for.
    auto in = input(type, "x");
    in.modeId = "movies";  // the mode is not looked at
    EXPECT_TRUE(filter->WantsInput(in)) << type;
  }
  EXPECT_FALSE(filter->WantsInput(input("music.composer", "x")));
  // A null pointer means the capability is not offered. Code that asks for rate limits or versions
  // has to manage without them for this provider.
  EXPECT_EQ(enrich::CapabilityOf<enrich::RateLimitedProvider>(*p), nullptr);
  EXPECT_EQ(enrich::CapabilityOf<enrich::VersionedProvider>(*p), nullptr);

  // A blank User-Agent falls back to the product's.
  FakeMusicBrainz fake;
  auto blank = providerFor(fake, {[](enrich::mbProvider& mb) { mb.userAgent = "  "; }});
  ASSERT_TRUE(blank->Enrich(bg(), input("music.artist", "Band Two")));
  auto custom = providerFor(fake, {[](enrich::mbProvider& mb) { mb.userAgent = " Tester/2 "; }});
  ASSERT_TRUE(custom->Enrich(bg(), input("music.artist", "Band Two")));
  auto reqs = fake.requests();
  // Two requests per call, a search and a lookup. Index 0 thus belongs to the blank User-Agent and
  // index 3 to the custom one, which is sent trimmed.
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_EQ(reqs[0].userAgent, enrich::kUserAgent);
  EXPECT_EQ(reqs[3].userAgent, "Tester/2");
}

}  // namespace musicbrainz_provider
}  // namespace
}  // namespace orvane::musicproviders
