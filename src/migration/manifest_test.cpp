/*
 * Pins the serialised bytes, digests and error texts of migration manifests to fixed literals, so
 * a change in any of them fails a test. Three builder functions return unsealed manifests. Most
 * manifest tests pass one to Seal, which normalises it in place and fills in defaults, counts and
 * hashes, and then compare fields, canonical JSON or the run ID. Seal has to come first there,
 * because it also sorts the lists that later lines index. The file tests add a temporary directory
 * and go through WriteManifest and ReadManifest on real files.
 */
#include "migration/manifest.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

namespace orvane::migration {
namespace manifest_test {

// The expected texts and digests below were written by hand and hashed
// with another SHA-256 implementation; the code under test never made them.

Manifest minimalPlex() {
  // Sets only the source and the time, so that what Seal fills in shows in the output: versions
  // "1", profile "default", four zero counts, and null for capabilities and items. The Unix time
  // is 2024-05-01T10:20:30Z.
  Manifest m;
  m.source = {.type = "plex", .instanceId = "srv-1"};
  m.snapshotAt = base::Time::FromUnix(1714558830);
  return m;
}

// Lists the items, collections, libraries and shares in the reverse of their sealed order, so the
// golden text also proves the sorting. Before Seal items[0] is the movie; afterwards it is the
// episode, because "e1" sorts before "m2".
Manifest fullPlex() {
  Manifest m;
  m.source = {.type = "plex", .instanceId = "srv-1", .apiVersion = "1.40.0.1"};
  m.snapshotAt = base::Time::FromUnix(1714558830, 500000000);
  m.capabilities = {{"userState", true}, {"externalIds", true}, {"artworkMaterialized", false}};
  m.targetProfileId = "kids";
  Item movie;
  // The spaces are deliberate: Seal trims the key to "m2", and that is also the form in which the
  // collection below refers to it.
  movie.key = " m2 ";
  movie.type = "movie";
  movie.title = "Tom & Jerry <1/2>";
  movie.year = 1999;
  movie.durationSec = 5400.25;
  movie.externalIds = {{"tmdb", "12"}, {"imdb", "tt01"}};
  // The second part sets nothing but a path, and its size, duration and hash are then left out of
  // the JSON instead of being written as zero or "".
  movie.parts = {
      {.path = "/media/m2.mkv", .size = 123456789012, .durationSec = 5400.25, .contentHash = "abc"},
      {.path = "C:\\Films\\m2 part2.mkv"}};
  // A rating of 0 and a watched flag of false are set values and must be written, unlike absent
  // ones. The offset of 19800 seconds is 5 h 30 min, so 22:13:20 UTC on 14 November appears as
  // 03:43:20+05:30 on the 15th.
  movie.userState = UserState{.rating = 0.0,
                              .watched = false,
                              .positionSec = 12.5,
                              .updatedAt = base::Time::FromUnix(1700000000, 123456789).In(19800)};
  movie.fieldPresent = {{"title", true}};
  Item episode;
  episode.key = "e1";
  episode.parentKey = "s1";
  episode.type = "episode";
  episode.title = "Pilot\u2028\b";
  episode.artist = "Show";
  episode.season = 1;
  episode.episode = 2;
  episode.durationSec = 1e-7;
  // An empty user state is still written, as an object with nothing but the zero time in
  // updatedAt. A state that is not set at all leaves the member out.
  episode.userState = UserState{};
  m.items = {movie, episode};
  // The playlist has no item keys and gets "itemKeys":null, while a library without folders omits
  // the member. The hashes cover this text, so the two conventions cannot be swapped.
  m.collections = {
      {.key = "playlist:9", .name = "Mix", .kind = "playlist"},
      {.key = "collection:1:5", .name = "Best", .kind = "collection", .itemKeys = {"m2", "e1"}}};
  m.libraries = {{.key = "2", .name = "TV", .type = "show"},
                 {.key = "1", .name = "Films", .type = "movie", .folders = {"/media/films"}}};
  m.shares = {{.email = "b@x.org", .libraryKeys = {"1"}}, {.externalId = "77", .username = "Al"}};
  return m;
}

Manifest roonWithZone() {
  Manifest m;
  m.source = {.type = "roon", .instanceId = "core-9"};
  // The time keeps its -07:00 offset when sealed, and the fraction .120 loses its trailing zero to
  // become .12.
  m.snapshotAt = *base::ParseRFC3339("2024-01-02T03:04:05.120-07:00");
  m.capabilities = {{"publicBrowse", true}, {"playlists", true}};
  Item track;
  track.key = "t1";
  track.type = "track";
  track.title = "Song";
  track.artist = "A";
  track.album = "B";
  track.disc = 1;
  track.track = 3;
  // The smallest power of ten written with an exponent, 1e+21. The genre's -0.000001 below sits at
  // the other limit and is still written plainly.
  track.durationSec = 1e21;
  track.fieldPresent = {{"title", true}, {"artist", true}, {"album", true},
                        {"disc", true},  {"track", true},  {"duration", true}};
  Item genre;
  genre.key = "g1";
  genre.type = "genre";
  genre.title = "Jazz";
  genre.durationSec = -0.000001;
  m.items = {track, genre};
  return m;
}

TEST(ManifestTest, GoldenCanonicalFormAndHashes) {
  struct Case {
    const char* name;
    Manifest m;
    const char* text;
    const char* snapshotHash;
    const char* runId;
  };
  const Case cases[] = {
      {"minimal plex", minimalPlex(),
       R"({"schemaVersion":1,"source":{"type":"plex","instanceId":"srv-1","adapterVersion":"1","normalizerVersion":"1"},"snapshotAt":"2024-05-01T10:20:30Z","capabilities":null,"targetProfileId":"default","items":null,"counts":{"collections":0,"items":0,"libraries":0,"shares":0},"snapshotHash":"c7276b21f94829e56b48a4bde1e707230f46fa4bd098c09e0c75ff9a75abce06"})",
       "c7276b21f94829e56b48a4bde1e707230f46fa4bd098c09e0c75ff9a75abce06",
       "5ddcbebab8fc9bef8d6004762db4202f"},
      {"every record and member", fullPlex(),
       R"({"schemaVersion":1,"source":{"type":"plex","instanceId":"srv-1","apiVersion":"1.40.0.1","adapterVersion":"1","normalizerVersion":"1"},"snapshotAt":"2024-05-01T10:20:30.5Z","capabilities":{"artworkMaterialized":false,"externalIds":true,"userState":true},"targetProfileId":"kids","items":[{"key":"e1","parentKey":"s1","type":"episode","title":"Pilot\u2028\u0008","artist":"Show","season":1,"episode":2,"durationSec":1e-7,"userState":{"updatedAt":"0001-01-01T00:00:00Z"},"payloadHash":"c4a3a81dea620d40b135db516673972d91430298c18def0a0d4e2f811ec08c4b"},{"key":"m2","type":"movie","title":"Tom \u0026 Jerry \u003c1/2\u003e","year":1999,"durationSec":5400.25,"externalIds":{"imdb":"tt01","tmdb":"12"},"parts":[{"path":"/media/m2.mkv","size":123456789012,"durationSec":5400.25,"contentHash":"abc"},{"path":"C:\\Films\\m2 part2.mkv"}],"userState":{"rating":0,"watched":false,"positionSec":12.5,"updatedAt":"2023-11-15T03:43:20.123456789+05:30"},"fieldPresent":{"title":true},"payloadHash":"0ac50d4315919cb30719715f1a1d0f2ff2e89c1aede3ba06d52ebd5a6aeeeeb2"}],"collections":[{"key":"collection:1:5","name":"Best","kind":"collection","itemKeys":["m2","e1"]},{"key":"playlist:9","name":"Mix","kind":"playlist","itemKeys":null}],"libraries":[{"key":"1","name":"Films","type":"movie","folders":["/media/films"]},{"key":"2","name":"TV","type":"show"}],"shares":[{"externalId":"77","username":"Al","libraryKeys":null},{"email":"b@x.org","libraryKeys":["1"]}],"counts":{"collections":2,"items":2,"libraries":2,"shares":2},"snapshotHash":"551e5fd1ebe3a9e457840c0d354194ed7d409475368a972cc633a50f48a18888"})",
       "551e5fd1ebe3a9e457840c0d354194ed7d409475368a972cc633a50f48a18888",
       "55005bcc81317bfe3d07aaae2e3124fa"},
      {"roon time keeps its zone", roonWithZone(), R"({"schemaVersion":1,"source":{"type":"roon","instanceId":"core-9","adapterVersion":"1","normalizerVersion":"1"},"snapshotAt":"2024-01-02T03:04:05.12-07:00","capabilities":{"playlists":true,"publicBrowse":true},"targetProfileId":"default","items":[{"key":"g1","type":"genre","title":"Jazz","durationSec":-0.000001,"payloadHash":"7affeae85f9cfecf304555956cb40283e14cd736b98ed7f0f0621eaacc0e8679"},{"key":"t1","type":"track","title":"Song","artist":"A","album":"B","disc":1,"track":3,"durationSec":1e+21,"fieldPresent":{"album":true,"artist":true,"disc":true,"duration":true,"title":true,"track":true},"payloadHash":"85659bad287d2f13440133ef561f01c2fc08dd54796cacde59d755b24caba27a"}],"counts":{"collections":0,"items":2,"libraries":0,"shares":0},"snapshotHash":"366fdb8274671cab14f9dd4210cfc38d87d8123fe3fdcfbc247c222736a705de"})",
       "366fdb8274671cab14f9dd4210cfc38d87d8123fe3fdcfbc247c222736a705de",
       "48a942229015a48cc9f2856bbbb30198"},
  };
  // Copies each case, because the table is const and Seal changes the manifest it is given.
  for (auto c : cases) {
    SCOPED_TRACE(c.name);
    // An error object converts to true, so ASSERT_FALSE means that sealing succeeded.
    ASSERT_FALSE(Seal(c.m));
    EXPECT_EQ(CanonicalJSON(c.m), c.text);
    EXPECT_EQ(c.m.snapshotHash, c.snapshotHash);
    EXPECT_EQ(RunID(c.m), c.runId);
    EXPECT_FALSE(Validate(c.m));
    // Sealing a sealed manifest changes nothing.
    Manifest again = c.m;
    // Reading depends on this: a manifest that has been written and read back must seal to the
    // same hash again.
    ASSERT_FALSE(Seal(again));
    EXPECT_EQ(again, c.m);
  }
}

// Magnitudes from 1e-6 up to but not including 1e21 are written plainly, others with an exponent.
// The pairs around the limits are 1e-6 with 9.99e-7 and 1e20 with 1e21. Exponents carry a sign in
// both directions and no padding zero, so it is 1e-7 and not 1e-07.
TEST(ManifestTest, RealsTakeTheShortestPlainOrExponentForm) {
  const std::pair<double, const char*> cases[] = {
      {0.1, "0.1"},
      {5400.25, "5400.25"},
      {1e-6, "0.000001"},
      {2.5e-6, "0.0000025"},
      {9.99e-7, "9.99e-7"},
      {1e-7, "1e-7"},
      {-1e-7, "-1e-7"},
      {1e-100, "1e-100"},
      {5e-324, "5e-324"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {-1.5e300, "-1.5e+300"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {123456789.125, "123456789.125"},
  };
  for (const auto& [v, want] : cases) {
    SCOPED_TRACE(want);
    // The item is never sealed, which is why the expected text ends in an empty payloadHash; unset
    // members such as year are left out.
    Item it{.key = "k", .type = "track", .title = "t", .durationSec = v};
    EXPECT_EQ(CanonicalJSON(it),
              std::string(R"({"key":"k","type":"track","title":"t","durationSec":)") + want +
                  R"(,"payloadHash":""})");
  }
}

// The fraction has as many digits as it needs, from none to nine, and a zero offset is written as
// Z even when the input said +00:00. A default time is the first instant of year 1.
TEST(ManifestTest, TimesKeepTheirZoneAndOnlyNeededFraction) {
  const std::pair<base::Time, const char*> cases[] = {
      {base::Time{}, "0001-01-01T00:00:00Z"},
      {base::Time::FromUnix(1700000000, 1), "2023-11-14T22:13:20.000000001Z"},
      {base::Time::FromUnix(1700000000, 120000000), "2023-11-14T22:13:20.12Z"},
      {base::Time::FromUnix(1700000000).In(-7 * 3600), "2023-11-14T15:13:20-07:00"},
      {*base::ParseRFC3339("2023-11-14T22:13:20.500+00:00"), "2023-11-14T22:13:20.5Z"},
      {*base::ParseRFC3339("2023-11-15T03:43:20+05:30"), "2023-11-15T03:43:20+05:30"},
  };
  for (const auto& [t, want] : cases) {
    SCOPED_TRACE(want);
    EXPECT_EQ(CanonicalJSON(UserState{.updatedAt = t}),
              std::string(R"({"updatedAt":")") + want + R"("})");
  }
}

TEST(ManifestTest, StringsUseTheCanonicalEscapes) {
  const std::pair<std::string, const char*> cases[] = {
      {"Tom & Jerry", R"("Tom \u0026 Jerry")"},
      {"a/b", R"("a/b")"},
      {"<i>", R"("\u003ci\u003e")"},
      {"q\"b\\", R"("q\"b\\")"},
      {"\n\r\t", R"("\n\r\t")"},
      {std::string("\b\f\x01\x1f", 4), R"("\u0008\u000c\u0001\u001f")"},
      {"\u2028\u2029", R"("\u2028\u2029")"},
      {"bad\xff", R"("bad\ufffd")"},
      {"caf\xc3\xa9\x7f", "\"caf\xc3\xa9\x7f\""},
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(want);
    Item it{.key = "k", .type = "album", .title = in};
    EXPECT_EQ(CanonicalJSON(it), std::string(R"({"key":"k","type":"album","title":)") + want +
                                     R"(,"payloadHash":""})");
  }
}

TEST(ManifestTest, CanonicalFormsOfPiecesTheDryRunStores) {
  // The manifest is not sealed, so index 0 is still the movie, the one item that has parts and
  // external IDs. The item is copied out because the manifest is a temporary.
  Item it = fullPlex().items[0];
  EXPECT_EQ(CanonicalJSONWithoutParts(it).find("parts"), std::string::npos);
  EXPECT_NE(CanonicalJSON(it).find(R"("parts":[)"), std::string::npos);
  EXPECT_EQ(CanonicalJSON(it.externalIds), R"({"imdb":"tt01","tmdb":"12"})");
  // Empty maps are written as null, not {}, in line with the null capabilities of the minimal
  // manifest.
  EXPECT_EQ(CanonicalJSON(std::map<std::string, std::string>{}), "null");
  EXPECT_EQ(CanonicalJSON(std::map<std::string, bool>{}), "null");
  EXPECT_EQ(CanonicalJSON(std::map<std::string, int64_t>{{"b", 2}, {"a", -1}}),
            R"({"a":-1,"b":2})");
  auto v = base::ParseJson(R"({"z":[1,2.5,{"y":"<","b":null}],"a":"\u0008"})");
  ASSERT_TRUE(v);
  // Object members are sorted at every depth, while array elements keep their order. The parsed
  // backspace and "<" are escaped again on output.
  EXPECT_EQ(CanonicalJSON(*v), R"({"a":"\u0008","z":[1,2.5,{"b":null,"y":"\u003c"}]})");
}

TEST(ManifestTest, Digests) {
  EXPECT_EQ(HashBytes("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(HashBytes(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // Zero bytes only between neighbours: an empty middle string gives two.
  EXPECT_EQ(TargetHash({"a", "", "b"}),
            "2d8dbcddf40617a662bcf1f1c70eb5232f26fa6055e7aa69a90432d2dd8a12b0");
  EXPECT_EQ(TargetHash(std::vector<std::string>{"a", "", "b"}), TargetHash({"a", "", "b"}));
  // With one string there is no neighbour and so no separator, and the result equals the plain
  // digest. An empty list hashes no bytes at all.
  EXPECT_EQ(TargetHash({"abc"}), HashBytes("abc"));
  EXPECT_EQ(TargetHash(std::vector<std::string>{}), HashBytes(""));
}

TEST(ManifestTest, SealFillsDefaultsFromTheClock) {
  Manifest m;
  m.source = {.type = "roon", .instanceId = "core"};
  // The clock is given an offset of one hour on purpose: a time taken from it must be stored in
  // UTC, unlike a time set by the caller, which keeps its zone.
  const base::Time now = base::Time::FromUnix(1800000000, 42).In(3600);
  ASSERT_FALSE(Seal(m, {.clock = [now] { return now; }}));
  EXPECT_EQ(m.schemaVersion, 1);
  EXPECT_EQ(m.source.adapterVersion, "1");
  EXPECT_EQ(m.source.normalizerVersion, "1");
  EXPECT_EQ(m.targetProfileId, "default");
  EXPECT_EQ(m.snapshotAt, now.UTC());
  EXPECT_EQ(m.snapshotAt.Offset(), 0);
  // The four counts are present even when their lists are empty.
  EXPECT_EQ(m.counts, (std::map<std::string, int64_t>{
                          {"items", 0}, {"collections", 0}, {"libraries", 0}, {"shares", 0}}));
  EXPECT_EQ(m.snapshotHash.size(), 64u);
}

TEST(ManifestTest, SealKeysAndDuplicates) {
  struct Case {
    const char* name;
    std::vector<Item> items;
    const char* wantErr;  // "" for success
    std::vector<std::string> wantKeys;
  };
  // Once trimmed, spacedA equals a and the two collapse into one item. otherA has the same trimmed
  // key but another title, so it conflicts, even with b standing between them.
  const Item a{.key = "a", .type = "movie", .title = "A"};
  Item spacedA = a;
  spacedA.key = " a ";
  Item otherA = spacedA;
  otherA.title = "Other";
  const Item b{.key = "b", .type = "movie", .title = "B"};
  const Item blank{.key = "   ", .type = "movie", .title = "x"};
  const Case cases[] = {
      {"equal duplicates collapse", {b, spacedA, a}, "", {"a", "b"}},
      {"conflicting duplicate",
       {a, b, otherA},
       R"(migration manifest: conflicting duplicate item "a")",
       {}},
      {"blank key", {a, blank}, "migration manifest: empty item key", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Manifest m = minimalPlex();
    m.items = c.items;
    auto err = Seal(m);
    // A successful Seal gives an empty message, so one comparison serves both outcomes.
    EXPECT_EQ(err.message(), c.wantErr);
    if (err) continue;
    std::vector<std::string> keys;
    for (const auto& it : m.items) keys.push_back(it.key);
    EXPECT_EQ(keys, c.wantKeys);
    // Counts are taken after duplicates collapse: three items go in and two are counted.
    EXPECT_EQ(m.counts["items"], static_cast<int64_t>(c.wantKeys.size()));
  }
}

TEST(ManifestTest, SealRefusesTheSourceLast) {
  // The type is matched with its letter case, so "Plex" is refused, and an instance made only of
  // white space counts as missing.
  const std::pair<Source, const char*> cases[] = {
      {{.type = "jellyfin", .instanceId = "x"},
       R"(migration manifest: unsupported source "jellyfin")"},
      {{.type = "Plex", .instanceId = "x"}, R"(migration manifest: unsupported source "Plex")"},
      {{.type = "plex", .instanceId = " \t"}, "migration manifest: source instance is required"},
  };
  for (const auto& [source, want] : cases) {
    SCOPED_TRACE(want);
    Manifest m = minimalPlex();
    m.source = source;
    // A Seal that fails here has already changed the manifest. Callers must not take an error to
    // mean that their manifest is untouched.
    EXPECT_EQ(Seal(m).message(), want);
    EXPECT_EQ(m.snapshotHash.size(), 64u);  // hashed before the source was tested
  }
}

TEST(ManifestTest, EveryMemberMovesTheSnapshotHashButAStoredPayloadHash) {
  Manifest base = fullPlex();
  // Must run before the cases, whose indexes rely on sealed order. In sealed order items[1] is the
  // movie with parts and a user state; unsealed, it would be the episode, and parts[0] would be
  // out of range.
  ASSERT_FALSE(Seal(base));
  struct Case {
    const char* name;
    std::function<void(Manifest&)> change;
    bool moves;
  };
  // Clearing the rating must move the hash, since absent and 0 are different facts. Changing only
  // the zone moves it too, although the instant is the same, because the written time carries the
  // offset. The last two cases edit values that Seal works out itself, so those edits must not
  // reach the hash.
  const Case cases[] = {
      {"item title", [](Manifest& m) { m.items[1].title += "!"; }, true},
      {"part size", [](Manifest& m) { m.items[1].parts[0].size++; }, true},
      {"rating absent instead of 0", [](Manifest& m) { m.items[1].userState->rating.reset(); },
       true},
      {"watched unknown", [](Manifest& m) { m.items[1].userState->watched.reset(); }, true},
      {"external id", [](Manifest& m) { m.items[1].externalIds["tvdb"] = "3"; }, true},
      {"collection item order",
       [](Manifest& m) { std::swap(m.collections[0].itemKeys[0], m.collections[0].itemKeys[1]); },
       true},
      {"library folder", [](Manifest& m) { m.libraries[0].folders.push_back("/more"); }, true},
      {"share email", [](Manifest& m) { m.shares[1].email = "c@x.org"; }, true},
      {"capability", [](Manifest& m) { m.capabilities["playlists"] = true; }, true},
      {"target profile", [](Manifest& m) { m.targetProfileId = "adults"; }, true},
      {"snapshot time", [](Manifest& m) { m.snapshotAt = m.snapshotAt.Add(base::Duration(1)); },
       true},
      {"snapshot zone", [](Manifest& m) { m.snapshotAt = m.snapshotAt.In(3600); }, true},
      {"stored payload hash", [](Manifest& m) { m.items[0].payloadHash = "0"; }, false},
      {"stored counts", [](Manifest& m) { m.counts["items"] = 7; }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh copy for each case keeps one edit from adding to the next.
    Manifest m = base;
    c.change(m);
    ASSERT_FALSE(Seal(m));
    EXPECT_EQ(m.snapshotHash != base.snapshotHash, c.moves);
  }
}

TEST(ManifestTest, RunIDFollowsTheTargetProfile) {
  Manifest kids = fullPlex();
  ASSERT_FALSE(Seal(kids));
  Manifest adults = fullPlex();
  adults.targetProfileId = "adults";
  ASSERT_FALSE(Seal(adults));
  EXPECT_EQ(RunID(kids).size(), 32u);
  EXPECT_NE(RunID(kids), RunID(adults));
  // Spells out the formula: source type, instance ID, snapshot hash and target profile, joined by
  // zero bytes and hashed, then cut to the first 32 of 64 hex digits. A change of any input gives
  // a new run ID.
  EXPECT_EQ(RunID(kids), TargetHash({"plex", "srv-1", kids.snapshotHash, "kids"}).substr(0, 32));
}

TEST(ManifestTest, ValidateInOrderAndWithoutChanges) {
  Manifest sealed = fullPlex();
  ASSERT_FALSE(Seal(sealed));
  struct Case {
    const char* name;
    std::function<void(Manifest&)> change;
    const char* want;
  };
  // The order of the checks is part of the contract: with both the schema and the source wrong,
  // the schema is reported. A missing snapshot hash counts as a mismatch. The blank key shows that
  // errors from sealing come back with their own text, ahead of any hash comparison.
  const Case cases[] = {
      {"sealed", [](Manifest&) {}, ""},
      {"schema 2 before the source",
       [](Manifest& m) {
         m.schemaVersion = 2;
         m.source.type = "nope";
       },
       "migration manifest: unsupported schema 2"},
      {"schema 0", [](Manifest& m) { m.schemaVersion = 0; },
       "migration manifest: unsupported schema 0"},
      {"source", [](Manifest& m) { m.source.type = "nope"; },
       R"(migration manifest: unsupported source "nope")"},
      {"instance", [](Manifest& m) { m.source.instanceId.clear(); },
       "migration manifest: source instance is required"},
      {"missing snapshot hash", [](Manifest& m) { m.snapshotHash.clear(); },
       "migration manifest: snapshot hash mismatch"},
      {"edited title", [](Manifest& m) { m.items[0].title = "Edited"; },
       "migration manifest: snapshot hash mismatch"},
      {"seal error of the copy", [](Manifest& m) { m.items.push_back({.key = " "}); },
       "migration manifest: empty item key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Manifest m = sealed;
    c.change(m);
    // Kept for comparison, because Validate must not pass on the changes that sealing makes, not
    // even when it fails.
    const Manifest before = m;
    EXPECT_EQ(Validate(m).message(), c.want);
    EXPECT_EQ(m, before);
  }
}

// Gives each test a directory of its own and removes it with its contents afterwards, so files
// left by one test cannot influence another.
class ManifestFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the six X characters in place, so it needs a writable buffer and not a
    // literal. Afterwards the string holds the real name.
    std::string tmpl = ::testing::TempDir() + "/manifest-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string path(const char* name) const { return (dir_ / name).string(); }
  // Reads in binary mode so that bytes are compared as stored. A file that cannot be opened yields
  // "".
  static std::string slurp(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // Replaces the content of an existing file but leaves its permission bits alone.
  static void put(const std::string& p, const std::string& text) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << text;
  }
  static mode_t mode(const std::string& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0);
    // Drops the file type bits and keeps the permissions: a regular file with 0100600 gives 0600.
    return st.st_mode & 07777;
  }

  std::filesystem::path dir_;
};

TEST_F(ManifestFileTest, WritesIndentedOwnerOnlyAndReadsBack) {
  const std::string p = path("run.json");
  put(p, "old content that is longer than nothing");
  // Starts from a file that others may read, to show that overwriting also narrows the mode to
  // 0600 and leaves nothing of the longer old content behind.
  ASSERT_EQ(::chmod(p.c_str(), 0644), 0);
  Manifest m = fullPlex();
  ASSERT_FALSE(WriteManifest(p, m));
  // WriteManifest seals the caller's manifest, so the hash is available here without a separate
  // call to Seal.
  EXPECT_EQ(m.snapshotHash, "551e5fd1ebe3a9e457840c0d354194ed7d409475368a972cc633a50f48a18888");
  EXPECT_EQ(mode(p), 0600u);
  EXPECT_EQ(slurp(p), IndentCanonicalJSON(CanonicalJSON(m)) + "\n");

  Manifest back;
  ASSERT_FALSE(ReadManifest(p, back));
  EXPECT_EQ(back, m);
  EXPECT_EQ(RunID(back), RunID(m));

  const std::string fresh = path("fresh.json");
  Manifest small = minimalPlex();
  ASSERT_FALSE(WriteManifest(fresh, small));
  EXPECT_EQ(mode(fresh), 0600u);
  EXPECT_EQ(slurp(fresh), R"({
  "schemaVersion": 1,
  "source": {
    "type": "plex",
    "instanceId": "srv-1",
    "adapterVersion": "1",
    "normalizerVersion": "1"
  },
  "snapshotAt": "2024-05-01T10:20:30Z",
  "capabilities": null,
  "targetProfileId": "default",
  "items": null,
  "counts": {
    "collections": 0,
    "items": 0,
    "libraries": 0,
    "shares": 0
  },
  "snapshotHash": "c7276b21f94829e56b48a4bde1e707230f46fa4bd098c09e0c75ff9a75abce06"
}
)");
}

TEST(ManifestTest, IndentKeepsStringsAndEmptyContainersWhole) {
  // The string value holds commas, braces, a colon and an escaped quote. The indenter has to copy
  // it unchanged and must not take \" for the end of the string.
  EXPECT_EQ(IndentCanonicalJSON(R"({"a":[],"b":{},"c":"x,{:}\"[","d":[1,{"e":null}]})"),
            "{\n  \"a\": [],\n  \"b\": {},\n  \"c\": \"x,{:}\\\"[\",\n  \"d\": [\n    1,\n"
            "    {\n      \"e\": null\n    }\n  ]\n}");
}

TEST_F(ManifestFileTest, ReadsNullsAsEmptyAndIgnoresUnknownMembers) {
  Manifest m = fullPlex();
  ASSERT_FALSE(Seal(m));
  std::string text = CanonicalJSON(m);
  // A member of a later format, at the top and inside an item.
  text.insert(1, R"("later":{"x":[1,2]},)");
  const std::string itemStart = R"({"key":"e1",)";
  text.replace(text.find(itemStart), itemStart.size(), R"({"unknown":true,"key":"e1",)");
  const std::string p = path("extra.json");
  put(p, text);
  Manifest back;
  ASSERT_FALSE(ReadManifest(p, back));
  EXPECT_EQ(back, m);
  EXPECT_TRUE(back.collections[1].itemKeys.empty());  // written as null
  EXPECT_TRUE(back.shares[0].libraryKeys.empty());

  Manifest bare = minimalPlex();  // capabilities and items written as null
  ASSERT_FALSE(Seal(bare));
  put(p, CanonicalJSON(bare));
  // The output still holds the full manifest from the first read, so the empty results below show
  // that reading replaces old content and does not merge with it.
  ASSERT_FALSE(ReadManifest(p, back));
  EXPECT_TRUE(back.capabilities.empty());
  EXPECT_TRUE(back.items.empty());
  Manifest resealed = back;
  ASSERT_FALSE(Seal(resealed));
  EXPECT_EQ(resealed.snapshotHash, bare.snapshotHash);
}

TEST_F(ManifestFileTest, ReadFailures) {
  Manifest m = fullPlex();
  ASSERT_FALSE(Seal(m));
  const std::string good = CanonicalJSON(m);
  struct Case {
    const char* name;
    std::string text;  // null-free; "<missing>" leaves the file out
    bool wantEmpty;    // the result is an empty manifest
    const char* wantPrefix;
  };
  std::string edited = good;
  // Keeps the JSON valid and changes one letter of the title, so the stored hash no longer fits.
  edited.replace(edited.find("Tom "), 4, "Tim ");
  std::string noHash = good;
  // Cuts from the comma before snapshotHash to the end. That is the last member, so a single brace
  // closes the object again.
  noHash.replace(noHash.find(R"(,"snapshotHash")"), std::string::npos, "}");
  const Case cases[] = {
      {"missing file", "<missing>", true, "open "},
      {"not JSON", "{", true, "json: "},
      {"wrong member type", R"({"schemaVersion":"1"})", true, "json: member schemaVersion"},
      {"edited content", edited, false, "migration manifest: snapshot hash mismatch"},
      {"no snapshot hash", noHash, false, "migration manifest: snapshot hash mismatch"},
      {"a folder", "<folder>", true, "migration manifest: not a regular file"},
      {"over the limit", "<big>", true, "migration manifest: file larger than 2 GiB"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string p = path(c.name);
    if (c.text == "<folder>") {
      ASSERT_TRUE(std::filesystem::create_directory(p));
    } else if (c.text == "<big>") {
      // Sparse: no bytes are written, and none are read before the refusal.
      put(p, good);
      // Extends the file to one byte more than the limit; the size alone must lead to the refusal.
      ASSERT_EQ(::truncate(p.c_str(), kManifestMaxBytes + 1), 0);
    } else if (c.text != "<missing>") {
      put(p, c.text);
    }
    // Starts from a filled manifest so that clearing it can be seen. Failures to open, accept or
    // decode the file leave an empty manifest, whereas a hash mismatch leaves the decoded one in
    // place together with the error.
    Manifest back = fullPlex();
    auto err = ReadManifest(p, back);
    ASSERT_TRUE(err);
    // Tests that the message starts with the prefix; what follows may depend on the path or the
    // system.
    EXPECT_EQ(err.message().rfind(c.wantPrefix, 0), 0u) << err.message();
    if (c.wantEmpty) {
      EXPECT_EQ(back, Manifest{});
    } else {
      EXPECT_EQ(back.source.instanceId, "srv-1");  // what the file held
    }
  }
}

TEST_F(ManifestFileTest, WriteFailuresLeaveNoFile) {
  Manifest bad = minimalPlex();
  bad.source.type = "nope";
  const std::string p = path("bad.json");
  // The refusal must come before the file is created, or a failed run would leave an empty or
  // partial file.
  EXPECT_EQ(WriteManifest(p, bad).message(), R"(migration manifest: unsupported source "nope")");
  EXPECT_FALSE(std::filesystem::exists(p));

  Manifest m = minimalPlex();
  auto err = WriteManifest(path("no/such/dir.json"), m);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message().rfind("open ", 0), 0u) << err.message();
}

}  // namespace manifest_test
}  // namespace orvane::migration
