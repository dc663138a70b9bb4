/*
 * Tests the Roon adapter end to end, through real files in a temporary folder that each test gets
 * for itself. One valid export serves as the base: the success test checks its manifest in detail,
 * and the refusal cases each alter it in one place and compare the exact message. A further group
 * hands over paths that fail before the records are checked against each other, such as a folder
 * or broken JSON. The failure tests start from a manifest with leftover content, so that they also
 * prove it is emptied.
 */
#include "migration/roon.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "base/json.h"

namespace orvane::migration {
namespace roon_test {

// A complete, consistent export: an album with two tracks, a composer and a
// genre, two playlists, and members the adapter does not read.
base::JsonObject validExport() {
  // The items stand in the order al1, tr1, tr2, co1, ge1, and other tests pick them by index, so
  // reordering them changes what those tests alter. The mixed case of the types, the differing
  // order of the two count maps and the zero duration of tr2 are deliberate inputs for the success
  // test.
  auto v = base::ParseJson(R"({
    "schemaVersion": 1, "instanceId": "core-1", "collectorVersion": "0.3",
    "apiVersion": "1.8", "complete": true,
    "snapshotAt": "2024-03-04T05:06:07.25+01:00",
    "countsBefore": {"albums": 1, "tracks": 2},
    "countsAfter": {"tracks": 2, "albums": 1},
    "items": [
      {"itemKey": "al1", "type": "Album", "title": "Kind of Blue", "artist": "Miles Davis",
       "year": 1959, "subtitle": "Miles Davis", "hint": "list", "imageKey": "img-1"},
      {"itemKey": "tr1", "parentKey": "al1", "type": "track", "title": "So What",
       "artist": "Miles Davis", "album": "Kind of Blue", "disc": 1, "track": 1,
       "durationSec": 562.5},
      {"itemKey": "tr2", "parentKey": "al1", "type": "TRACK", "title": "Freddie",
       "durationSec": 0},
      {"itemKey": "co1", "type": "Composer", "title": "Bach"},
      {"itemKey": "ge1", "type": "Genre", "title": "Jazz"}
    ],
    "playlists": [
      {"key": "p1", "name": "Late", "itemKeys": ["tr2", "tr1"]},
      {"key": "p0", "name": "Empty", "itemKeys": []}
    ],
    "collectorNotes": {"walkedSections": 2}
  })");
  EXPECT_TRUE(v) << v.error().message();
  return v->get_object();
}

// Returns a reference into ex, so assigning through it edits the export itself; index 3 is the
// composer and 4 the genre.
base::JsonObject& itemAt(base::JsonObject& ex, std::size_t i) {
  return ex["items"].get_array()[i].get_object();
}

class RoonExportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the unique name over the X characters in place, so it needs the string's own
    // writable buffer.
    std::string tmpl = ::testing::TempDir() + "/roon-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string write(const std::string& name, const std::string& text) {
    const std::string p = (dir_ / name).string();
    // The temporary stream closes at the end of this statement, so the file is complete when its
    // path is returned. An existing file is replaced, which lets the refusal cases share one name.
    std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
    return p;
  }
  std::string write(const std::string& name, const base::JsonObject& ex) {
    return write(name, base::SerializeJson(ex));
  }
  // A manifest that is not empty, to see that a failure empties it.
  static Manifest stale() {
    Manifest m;
    m.source.type = "plex";
    m.items.push_back({.key = "left over"});
    return m;
  }

  std::filesystem::path dir_;
};

TEST_F(RoonExportTest, ValidExportBecomesASealedManifest) {
  // An Error converts to true when it holds a failure, so ASSERT_FALSE demands success. Starting
  // from stale content shows that a success replaces it rather than adding to it.
  Manifest m = stale();
  ASSERT_FALSE(SnapshotRoonExport(write("ok.json", validExport()), "kids", m));
  EXPECT_FALSE(Validate(m));
  EXPECT_EQ(m.schemaVersion, 1);
  EXPECT_EQ(m.source, (Source{.type = "roon",
                              .instanceId = "core-1",
                              .apiVersion = "1.8",
                              .adapterVersion = "1",
                              .normalizerVersion = "1"}));
  // The fraction and the +01:00 offset must survive; the time is not turned into UTC.
  EXPECT_EQ(m.snapshotAt.FormatRFC3339Nano(), "2024-03-04T05:06:07.25+01:00");
  EXPECT_EQ(m.capabilities, (std::map<std::string, bool>{{"externalIds", false},
                                                         {"physicalParts", false},
                                                         {"playlists", true},
                                                         {"publicBrowse", true},
                                                         {"userState", false}}));
  EXPECT_EQ(m.targetProfileId, "kids");

  ASSERT_EQ(m.items.size(), 5u);
  Item album{.key = "al1",
             .type = "album",
             .title = "Kind of Blue",
             .artist = "Miles Davis",
             .year = 1959,
             .fieldPresent = {{"title", true}, {"artist", true}, {"year", true}}};
  Item composer{.key = "co1", .type = "artist", .title = "Bach", .fieldPresent = {{"title", true}}};
  Item genre{.key = "ge1", .type = "genre", .title = "Jazz", .fieldPresent = {{"title", true}}};
  Item first{.key = "tr1",
             .parentKey = "al1",
             .type = "track",
             .title = "So What",
             .artist = "Miles Davis",
             .album = "Kind of Blue",
             .disc = 1,
             .track = 1,
             .durationSec = 562.5,
             .fieldPresent = {{"title", true},
                              {"artist", true},
                              {"album", true},
                              {"disc", true},
                              {"track", true},
                              {"duration", true}}};
  // The export gives tr2 a durationSec of 0, which counts as absent, so only the title is marked.
  Item second{.key = "tr2",
              .parentKey = "al1",
              .type = "track",
              .title = "Freddie",
              .fieldPresent = {{"title", true}}};
  // The sealed order: the composer and the genre stand before the tracks, though the export lists
  // them last.
  const Item want[] = {album, composer, genre, first, second};
  for (std::size_t i = 0; i < 5; ++i) {
    SCOPED_TRACE(want[i].key);
    Item got = m.items[i];
    // The hash is checked by length alone and then cleared, since the expected items carry none.
    EXPECT_EQ(got.payloadHash.size(), 64u);
    got.payloadHash.clear();
    EXPECT_EQ(got, want[i]);
  }
  // The empty playlist p0 comes first although the export lists p1 first, while the entries inside
  // p1 keep their order, tr2 before tr1.
  EXPECT_EQ(
      m.collections,
      (std::vector<Collection>{
          {.key = "playlist:p0", .name = "Empty", .kind = "playlist"},
          {.key = "playlist:p1", .name = "Late", .kind = "playlist", .itemKeys = {"tr2", "tr1"}},
      }));
  EXPECT_TRUE(m.libraries.empty());
  EXPECT_TRUE(m.shares.empty());
}

TEST_F(RoonExportTest, RefusedExports) {
  struct Case {
    const char* name;
    std::function<void(base::JsonObject&)> change;
    const char* want;
  };
  // The order of roonBuild's checks decides the message. A vanished section fails the lookup,
  // while an added one fails only the size comparison. In the last case " co1 " differs from "co1"
  // for roonBuild, so it is Seal that finds the clash between Bach and Jazz, and the message
  // carries the manifest's prefix.
  const Case cases[] = {
      {"not complete", [](base::JsonObject& ex) { ex["complete"] = false; },
       "roon browse export: incomplete or unsupported export"},
      {"no complete member", [](base::JsonObject& ex) { ex.erase("complete"); },
       "roon browse export: incomplete or unsupported export"},
      {"schema 2", [](base::JsonObject& ex) { ex["schemaVersion"] = 2; },
       "roon browse export: incomplete or unsupported export"},
      {"blank instance", [](base::JsonObject& ex) { ex["instanceId"] = " "; },
       "roon browse export: instance and collector version required"},
      {"no collector version", [](base::JsonObject& ex) { ex.erase("collectorVersion"); },
       "roon browse export: instance and collector version required"},
      {"a count moved", [](base::JsonObject& ex) { ex["countsAfter"].get_object()["albums"] = 2; },
       "roon browse export: section count changed"},
      {"a section vanished",
       [](base::JsonObject& ex) { ex["countsAfter"].get_object().erase("tracks"); },
       "roon browse export: section count changed"},
      {"a section appeared",
       [](base::JsonObject& ex) { ex["countsAfter"].get_object()["genres"] = 5; },
       "roon browse export: section set changed"},
      {"duplicate key", [](base::JsonObject& ex) { itemAt(ex, 4)["itemKey"] = "co1"; },
       "roon browse export: duplicate item key"},
      {"playlist item", [](base::JsonObject& ex) { itemAt(ex, 3)["type"] = "Playlist"; },
       "roon browse export: invalid item classification"},
      {"no type", [](base::JsonObject& ex) { itemAt(ex, 3).erase("type"); },
       "roon browse export: invalid item classification"},
      {"blank key", [](base::JsonObject& ex) { itemAt(ex, 3)["itemKey"] = "  "; },
       "roon browse export: invalid item classification"},
      {"parent not exported", [](base::JsonObject& ex) { itemAt(ex, 2)["parentKey"] = "al9"; },
       "roon browse export: missing parent context"},
      {"playlist without key",
       [](base::JsonObject& ex) { ex["playlists"].get_array()[1].get_object()["key"] = ""; },
       "roon browse export: playlist key required"},
      {"playlist of an unexported item",
       [](base::JsonObject& ex) {
         ex["playlists"].get_array()[0].get_object()["itemKeys"].get_array().push_back("tr9");
       },
       "roon browse export: playlist references unknown item"},
      {"keys equal once trimmed, content differs",
       [](base::JsonObject& ex) { itemAt(ex, 4)["itemKey"] = " co1 "; },
       R"(migration manifest: conflicting duplicate item "co1")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::JsonObject ex = validExport();
    c.change(ex);
    Manifest m = stale();
    EXPECT_EQ(SnapshotRoonExport(write("case.json", ex), "default", m).message(), c.want);
    EXPECT_EQ(m, Manifest{});
  }
}

TEST_F(RoonExportTest, KeysEqualOnceTrimmedWithEqualContentBecomeOneItem) {
  base::JsonObject ex = validExport();
  // A copy, not a reference: changing the key through a reference would rename co1 itself instead
  // of adding a second record.
  base::JsonObject copy = itemAt(ex, 3);
  copy["itemKey"] = " co1";
  ex["items"].get_array().push_back(copy);
  Manifest m;
  ASSERT_FALSE(SnapshotRoonExport(write("dup.json", ex), "default", m));
  // Six records go in. roonBuild sees " co1" and "co1" as two keys, and sealing folds them into
  // one, which leaves five.
  EXPECT_EQ(m.items.size(), 5u);
  EXPECT_EQ(m.counts["items"], 5);
}

TEST_F(RoonExportTest, RefusedFiles) {
  const std::string dirPath = (dir_ / "a-folder").string();
  ASSERT_TRUE(std::filesystem::create_directory(dirPath));
  const std::string fifo = (dir_ / "a-fifo").string();
  // A blocking open would wait here for a writer; the test finishes because a read with a limit
  // opens without blocking.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Sparse: no bytes are written, and none are read before the refusal.
  const std::string big = write("big.json", "{}");
  // One byte over the limit, 268435457 bytes, is the smallest size that is refused.
  ASSERT_EQ(::truncate(big.c_str(), kRoonExportMaxBytes + 1), 0);
  struct Case {
    const char* name;
    std::string path;
    const char* wantPrefix;
  };
  // Only beginnings are compared, because the rest may hold a path, a system reason or the
  // parser's own words. The year case lacks most members of an export, yet it fails in decoding,
  // before roonBuild could refuse it for that.
  const Case cases[] = {
      {"a folder", dirPath, "roon browse export: not a regular file"},
      {"a FIFO without a writer", fifo, "roon browse export: not a regular file"},
      {"over 256 MiB", big, "roon browse export: file larger than 256 MiB"},
      {"missing", (dir_ / "missing.json").string(), "open "},
      {"not JSON", write("bad.json", "{\"items\": ["), "roon browse export: invalid JSON: "},
      {"a list", write("list.json", "[]"), "roon browse export: invalid JSON: "},
      {"a text year", write("year.json", R"({"items":[{"itemKey":"a","year":"1959"}]})"),
       "roon browse export: invalid JSON: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Manifest m = stale();
    auto err = SnapshotRoonExport(c.path, "default", m);
    ASSERT_TRUE(err);
    // rfind from position 0 can match only at the very start, so a result of 0 means the message
    // begins with the prefix.
    EXPECT_EQ(err.message().rfind(c.wantPrefix, 0), 0u) << err.message();
    EXPECT_EQ(m, Manifest{});
  }
}

}  // namespace roon_test
}  // namespace orvane::migration
