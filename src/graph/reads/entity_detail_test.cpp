/*
 * Runs the entity detail read against rows seeded through the fixture and raw SQL, then checks the
 * returned lists, their order and the chosen file. A successful read holds an optional, so an
 * unknown id, a found entity and a failed read are three separate outcomes. Most tests seed rows
 * first and then go through one helper that unwraps both layers; tests about the wrapping call the
 * read directly. The last test needs no store and pins the JSON text of a file link.
 */
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.h"
#include "graph/reads/entity_reads.h"
#include "graph/reads/reads.h"
#include "graph/reads_test_fixture.h"
#include "graph/store.h"

namespace orvane::graph {
namespace {

class EntityDetailTest : public ReadsFixture {
 protected:
  // Unwraps the result and then the optional. Fatal assertions can't be used in a function that
  // returns a value, so a miss is recorded with ADD_FAILURE and an empty detail is returned; the
  // calling test keeps running, and its later checks then fail too. The error message is only
  // evaluated when the expectation fails, so a good result is never asked for its error.
  graph::EntityDetail detail(const std::string& id, const std::string& profile = "default") {
    auto d = store().reads().EntityDetail(ctx(), id, profile);
    EXPECT_TRUE(d) << d.error().message();
    if (!d || !d->has_value()) {
      ADD_FAILURE() << "no detail for " << id;
      return {};
    }
    return **d;
  }

  // Keeps order and duplicates, so a file linked twice shows up twice.
  static std::vector<std::string> fileIds(const graph::EntityDetail& d) {
    std::vector<std::string> out;
    for (const auto& f : d.files) out.push_back(f.id);
    return out;
  }
  // Joins id and role with a slash, which tells two links to one file apart. An empty role leaves
  // the slash at the end, as in "f-small/".
  static std::vector<std::string> selectedIds(const graph::EntityDetail& d) {
    std::vector<std::string> out;
    for (const auto& f : d.files) {
      if (f.selected) out.push_back(f.id + "/" + f.role);
    }
    return out;
  }
};

TEST_F(EntityDetailTest, UnknownEntityAnswersNone) {
  for (const char* profile : {"default", "", "nobody"}) {
    SCOPED_TRACE(profile);
    auto d = store().reads().EntityDetail(ctx(), "nope", profile);
    // Must be fatal: the next line dereferences the result. Success with an empty optional is what
    // separates "no such entity" from a read error.
    ASSERT_TRUE(d) << d.error().message();
    EXPECT_FALSE(d->has_value());
  }
}

TEST_F(EntityDetailTest, BareEntityHasEmptyLists) {
  // Names neither sort_name nor attrs, so the checks below cover how unset columns read: an empty
  // string and an empty object. The fraction .5 in updated_at must survive as 500000000
  // nanoseconds.
  exec(
      "INSERT INTO entities(id,type,canonical_name,created_at,updated_at) VALUES"
      "('e','music.artist','Solo','2024-01-01T00:00:00Z','2024-01-02T00:00:00.5Z')");
  auto d = detail("e");
  EXPECT_EQ(d.entity.id, "e");
  EXPECT_EQ(d.entity.sortName, "");
  EXPECT_TRUE(d.entity.attrs.empty());
  EXPECT_EQ(d.entity.updatedAt.Nanosecond(), 500000000);
  EXPECT_TRUE(d.outgoing.empty());
  EXPECT_TRUE(d.incoming.empty());
  EXPECT_TRUE(d.artwork.empty());
  EXPECT_TRUE(d.externalIds.empty());
  EXPECT_TRUE(d.relationships.empty());
  EXPECT_TRUE(d.files.empty());
  EXPECT_TRUE(d.chapters.empty());
  EXPECT_FALSE(d.file.has_value());
  EXPECT_FALSE(d.favorite);
}

TEST_F(EntityDetailTest, FullDetail) {
  entity("album", "music.album", "Album", R"({"year":1999,"tags":["a"]})");
  entity("artist", "music.artist", "Artist");
  // Stored and linked before t1 but with the later sort name, so insertion order can't pass for
  // the expected order.
  entity("t2", "music.track", "Two", "{}", "b");
  entity("t1", "music.track", "One", "{}", "a");
  rel("album", "t2", "music.has_track");
  rel("album", "t1", "music.has_track");
  rel("album", "artist", "music.by", "album_artist");
  // Points back at the album, which puts t1 in both the outgoing and the incoming list.
  rel("t1", "album", "music.on");
  exec("UPDATE relationships SET confidence=0.5 WHERE rel_type='music.by'");
  artwork("art-remote", "album", "cover", "deezer", "https://x/c.jpg", 1000, 1000);
  artwork("art-side", "album", "cover", "sidecar", "/m/cover.jpg", 500, 500);
  selectArtwork("album", "art-remote", "owner");
  // x2 goes in first yet is expected second, and its NULL url must read as an empty string.
  exec(
      "INSERT INTO external_ids(id,entity_id,provider,external_id,url) VALUES"
      "('x2','album','musicbrainz.release','mb-1',NULL),"
      "('x1','album','discogs.master','d-9','https://discogs/d-9')");
  exec(
      "INSERT INTO favorites(entity_id,profile_id,created_at) "
      "VALUES('album','default','2024-01-01T00:00:00Z')");

  auto d = detail("album");
  EXPECT_EQ(d.entity.canonicalName, "Album");
  EXPECT_EQ(d.entity.attrs.at("year").as_int64(), 1999);
  ASSERT_EQ(d.outgoing.size(), 3u);
  // Sort names compared byte by byte: "Artist", "a", "b".
  EXPECT_EQ(d.outgoing[0].id, "artist");
  EXPECT_EQ(d.outgoing[1].id, "t1");
  EXPECT_EQ(d.outgoing[2].id, "t2");
  ASSERT_EQ(d.incoming.size(), 1u);
  EXPECT_EQ(d.incoming[0].id, "t1");

  ASSERT_EQ(d.artwork.size(), 2u);
  EXPECT_EQ(d.artwork[0].id, "art-remote");
  EXPECT_TRUE(d.artwork[0].selected);
  EXPECT_EQ(d.artwork[0].selectionSource, "owner");
  EXPECT_EQ(d.artwork[0].width, 1000);
  EXPECT_FALSE(d.artwork[1].selected);
  EXPECT_EQ(d.artwork[1].selectionSource, "");

  ASSERT_EQ(d.externalIds.size(), 2u);
  EXPECT_EQ(d.externalIds[0].provider, "discogs.master");
  EXPECT_EQ(d.externalIds[0].url, "https://discogs/d-9");
  EXPECT_EQ(d.externalIds[1].url, "");

  // By relationship type, then id; no entity embedded.
  ASSERT_EQ(d.relationships.size(), 4u);
  // The four rows sort as music.by, music.has_track twice, then music.on. Direction is relative to
  // the album, so only the link from t1 is incoming.
  EXPECT_EQ(d.relationships[0].relationship.relType, "music.by");
  EXPECT_EQ(d.relationships[0].relationship.role, "album_artist");
  EXPECT_DOUBLE_EQ(d.relationships[0].relationship.confidence, 0.5);
  EXPECT_EQ(d.relationships[0].direction, "outgoing");
  EXPECT_EQ(d.relationships[1].relationship.toEntityId, "t1");
  EXPECT_EQ(d.relationships[2].relationship.toEntityId, "t2");
  EXPECT_EQ(d.relationships[3].relationship.relType, "music.on");
  EXPECT_EQ(d.relationships[3].direction, "incoming");
  for (const auto& r : d.relationships) {
    EXPECT_FALSE(r.entity.has_value());
    EXPECT_FALSE(r.relationship.createdAt.IsZero());
  }
  EXPECT_TRUE(d.favorite);

  // Favorites belong to a profile: the row above is for "default", so another profile sees the
  // same album without the mark.
  auto other = store().reads().EntityDetail(ctx(), "album", "someone-else");
  ASSERT_TRUE(other && other->has_value());
  EXPECT_FALSE((*other)->favorite);
}

TEST_F(EntityDetailTest, FilesAndChapters) {
  entity("movie", "movies.movie", "Movie");
  // Size and frame disagree on purpose: f-small has 10 bytes but a 3840x2160 stream, f-big 9000
  // bytes at 1920x1080.
  addFile("f-small", {.library = "lib2", .ext = "mkv", .detectedType = "video", .size = 10});
  addFile("f-big", {.library = "lib2", .ext = "mkv", .detectedType = "video", .size = 9000});
  addFile("f-extra", {.library = "lib2", .ext = "mkv", .detectedType = "video"});
  addFile("f-gone", {.library = "lib2", .ext = "mkv", .status = "missing"});
  addStream("f-small", {.type = "video", .width = 3840, .height = 2160, .bitrate = 40000});
  // A second, smaller video stream on the same file; the link must still report 3840x2160 and the
  // 40000 bitrate.
  addStream("f-small", {.type = "video", .width = 640, .height = 360});
  addStream("f-big", {.type = "video", .width = 1920, .height = 1080});
  // Links are added roughly worst first, so the expected order has to come from the read. f-small
  // is linked twice, once without a role and once as a version.
  link("f-extra", "movie", "extra:trailer");
  link("f-gone", "movie");
  link("f-big", "movie");
  link("f-small", "movie");
  link("f-small", "movie", "version");
  // Covers the odd values: a NULL end reads as 0, and attrs that don't parse read as "{}". c3 sits
  // on the missing file, whose chapters are still listed.
  exec(
      "INSERT INTO file_chapters(id,file_id,chapter_index,start_ms,end_ms,title,source,attrs) "
      "VALUES('c2','f-small',1,60000,NULL,'Two','embedded',NULL),"
      "('c1','f-small',0,0,60000,'One','embedded','{\"k\":1}'),"
      "('c3','f-gone',0,30000,40000,NULL,'','not json')");

  auto d = detail("movie");
  ASSERT_TRUE(d.file.has_value());
  EXPECT_EQ(d.file->id, "f-small");  // larger frame, although smaller in bytes
  // Playable links first in preference order (a version role before a
  // plain one), then the missing file and the extra.
  EXPECT_EQ(fileIds(d),
            (std::vector<std::string>{"f-small", "f-small", "f-big", "f-gone", "f-extra"}));
  ASSERT_EQ(d.files.size(), 5u);
  EXPECT_EQ(d.files[0].role, "version");
  EXPECT_EQ(d.files[1].role, "");
  EXPECT_EQ(d.files[0].videoWidth, 3840);
  EXPECT_EQ(d.files[0].videoHeight, 2160);
  EXPECT_EQ(d.files[0].videoBitrate, 40000);
  EXPECT_EQ(d.files[2].videoBitrate, 0);
  EXPECT_TRUE(d.files[0].playable && d.files[1].playable && d.files[2].playable);
  EXPECT_FALSE(d.files[3].playable);
  EXPECT_FALSE(d.files[4].playable);
  EXPECT_EQ(d.files[3].scanStatus, "missing");
  EXPECT_EQ(d.files[4].role, "extra:trailer");
  // The chosen file is marked on every link that carries it.
  EXPECT_EQ(selectedIds(d), (std::vector<std::string>{"f-small/version", "f-small/"}));

  // A file linked twice contributes its chapters twice.
  ASSERT_EQ(d.chapters.size(), 5u);
  // c1 and c2 come twice through the two f-small links and c3 once, giving five. Start times run
  // 0, 0, 30000, 60000, 60000, so chapters of different files are interleaved, not grouped by
  // file.
  EXPECT_EQ(d.chapters[0].id, "c1");
  EXPECT_EQ(d.chapters[0].attrs.text, R"({"k":1})");
  EXPECT_EQ(d.chapters[1].id, "c1");
  EXPECT_EQ(d.chapters[2].id, "c3");
  EXPECT_EQ(d.chapters[2].attrs.text, "{}");
  EXPECT_EQ(d.chapters[3].id, "c2");
  EXPECT_EQ(d.chapters[3].endMs, 0);
  EXPECT_EQ(d.chapters[3].title, "Two");
}

TEST_F(EntityDetailTest, FileFollowsTrackVersionSet) {
  entity("orig", "music.track", "Song");
  entity("remaster", "music.track", "Song (Remaster)");
  addFile("f-orig", {.ext = "flac"});
  addFile("f-rem", {.ext = "mp3"});
  link("f-orig", "orig");
  link("f-rem", "remaster");
  // Puts both tracks in one set with orig as the primary, each paired with its own file.
  versionSet("vs", "track", {{"orig", "f-orig"}, {"remaster", "f-rem"}});

  auto d = detail("remaster");
  ASSERT_TRUE(d.file.has_value());
  // The chosen file can come from another member of the set. The files list still holds only the
  // remaster's own link, so no entry in it is marked selected.
  EXPECT_EQ(d.file->id, "f-orig");
  EXPECT_EQ(fileIds(d), std::vector<std::string>{"f-rem"});
  EXPECT_TRUE(selectedIds(d).empty());

  // With the primary's file gone the statement's own choice stays.
  exec("UPDATE files SET scan_status='missing' WHERE id='f-orig'");
  d = detail("remaster");
  ASSERT_TRUE(d.file.has_value());
  EXPECT_EQ(d.file->id, "f-rem");
  EXPECT_EQ(selectedIds(d), std::vector<std::string>{"f-rem/"});
}

TEST_F(EntityDetailTest, TrackShowsOneStoredLyricRow) {
  entity("t", "music.track", "Sung");
  entity("bare", "music.track", "Bare");
  entity("album", "music.album", "Album");
  // l3 holds only blank text under a provider name that sorts first, so neither blank rows nor
  // name order may win. l4 hangs on an album, which must show no lyrics even though a row exists.
  exec(
      "INSERT INTO lyrics(id,entity_id,provider,is_synced,offset_ms,plain_text,lrc_text) VALUES"
      "('l1','t','embedded',0,NULL,'plain words',NULL),"
      "('l2','t','sidecar',1,-250,NULL,'[00:01.00]timed'),"
      "('l3','t','aaa',0,NULL,' ',''),"
      "('l4','album','embedded',0,NULL,'album words',NULL)");
  struct Case {
    const char* id;
    bool has;
    const char* provider;
    const char* lrc;
    const char* plain;
    int64_t offsetMs;
  } cases[] = {
      {"t", true, "sidecar", "[00:01.00]timed", "", -250},
      {"bare", false, "", "", "", 0},
      {"album", false, "", "", "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    const auto d = detail(c.id);
    // Fatal, because the checks below dereference the lyrics.
    ASSERT_EQ(d.lyrics.has_value(), c.has);
    if (!c.has) continue;
    EXPECT_EQ(d.lyrics->provider, c.provider);
    EXPECT_EQ(d.lyrics->lrcText, c.lrc);
    EXPECT_EQ(d.lyrics->plainText, c.plain);
    EXPECT_EQ(d.lyrics->offsetMs, c.offsetMs);
  }
  // Without the synced row the choice falls to l1, the remaining row with real words, and not to
  // the blank l3.
  exec("DELETE FROM lyrics WHERE id='l2'");
  EXPECT_EQ(detail("t").lyrics->plainText, "plain words");
}

TEST_F(EntityDetailTest, AttributesThatAreNotAnObjectReadEmpty) {
  // The attrs value is valid JSON but an array. The entity must still load, with its attributes
  // empty.
  exec(
      "INSERT INTO entities(id,type,canonical_name,attrs,created_at,updated_at) VALUES"
      "('e','movies.movie','List','[1,2]','2024-01-01T00:00:00Z','2024-01-01T00:00:00Z')");
  auto d = detail("e");
  EXPECT_EQ(d.entity.id, "e");
  EXPECT_TRUE(d.entity.attrs.empty());
}

TEST_F(EntityDetailTest, MalformedTimeIsADecodingError) {
  // Unlike bad attributes, an unreadable timestamp fails the whole read: the result itself is
  // false, not a success with an empty optional.
  exec(
      "INSERT INTO entities(id,type,canonical_name,created_at,updated_at) VALUES"
      "('e','movies.movie','Bad time','last tuesday','2024-01-01T00:00:00Z')");
  auto d = store().reads().EntityDetail(ctx(), "e", "default");
  EXPECT_FALSE(d);
}

TEST(EntityFileLinkJSONTest, FileMembersAtTopLevel) {
  EntityFileLink link;
  link.id = "f";
  link.libraryId = "lib";
  link.uri = "file:///x.mkv";
  link.path = "/x.mkv";
  link.scanStatus = "scanned";
  link.videoHeight = 1080;
  // The comparison is on exact text, so member order counts. Unset size, role and selected are
  // left out, while playable is written even when false.
  EXPECT_EQ(base::ToJSON(link),
            R"({"id":"f","libraryId":"lib","uri":"file:///x.mkv","path":"/x.mkv",)"
            R"("scanStatus":"scanned","videoHeight":1080,"playable":false})");
  link.role = "version";
  link.playable = true;
  link.selected = true;
  // Set last, yet size is expected between path and scanStatus: output order doesn't depend on
  // assignment order.
  link.size = 5;
  EXPECT_EQ(base::ToJSON(link),
            R"({"id":"f","libraryId":"lib","uri":"file:///x.mkv","path":"/x.mkv","size":5,)"
            R"("scanStatus":"scanned","role":"version","videoHeight":1080,"playable":true,)"
            R"("selected":true})");
}

}  // namespace
}  // namespace orvane::graph
