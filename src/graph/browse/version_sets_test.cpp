// Tests of the version-set helpers and readers: member keys and stable
// identifiers, the set reader with its version facts, the sets of an
// entity, collapsing hidden versions, the playback primary, and the
// hidden-version flag of the browse index.
#include <map>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <re2/re2.h>

#include "base/json.h"
#include "graph/browse/browse_index.h"
#include "graph/browse/version_sets.h"
#include "graph/browse_index_test_fixture.h"

namespace orvane::graph {
namespace {

namespace sql = base::sqlite;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

TEST(VersionHelpersTest, MemberKeysAndIdentifiers) {
  // A file identifier made only of spaces trims to empty, so both sides are "e1" followed by the
  // zero byte.
  EXPECT_EQ(versionMemberKey(" e1 ", ""), versionMemberKey("e1", "  "));
  // The explicit length of 5 (two bytes, the zero byte, two bytes) is needed because a std::string
  // built from the bare literal would stop at the zero byte and hold only "e1".
  EXPECT_EQ(versionMemberKey("e1", " f1"), std::string("e1\0f1", 5));

  // The parts are named vectors because the function takes a non-const reference and sorts it, so
  // a temporary would not bind.
  std::vector<std::string> ab = {"b", "a"};
  std::vector<std::string> ba = {"a", "b"};
  const std::string id = stableVersionID("versions-track", ab);
  // The literal pins the exact bytes that are hashed. A changed separator or prefix would still
  // give equal results for both input orders, and only this line would notice.
  EXPECT_EQ(id, "versions-track-9015a9de05cb8149149f9df6");
  EXPECT_EQ(stableVersionID("versions-track", ba), id);
  EXPECT_THAT(ab, ElementsAre("a", "b"));  // sorted in place

  // Both identifiers carry a stray space, so the literal also depends on the member key being
  // trimmed before it is hashed.
  EXPECT_EQ(versionMemberID("set", " e", "f "), "vsm-f96e76de6966642026bdfc9e");
  EXPECT_NE(versionMemberID("other-set", "e", "f"), versionMemberID("set", "e", "f"));

  // The entity identifier leaves no trace in the field name; only the trimmed file identifier
  // does.
  EXPECT_EQ(versionField("e", " f1 "), "version_set:file:f1");
  EXPECT_EQ(versionField("e", " "), "version_set");
}

TEST(VersionHelpersTest, ReferenceAndTextListsAreCleaned) {
  // After trimming, "b" without a file and "a" with "f2" each occur twice and one reference has no
  // entity, so six references shrink to three.
  const std::vector<VersionMemberRef> refs = {{" b ", ""},  {"a", "f2"}, {"", "f9"},
                                              {"a", " f1"}, {"b", ""},   {"a", "f2 "}};
  EXPECT_EQ(uniqueVersionRefs(refs),
            (std::vector<VersionMemberRef>{{"a", "f1"}, {"a", "f2"}, {"b", ""}}));
  // This helper drops blanks but does not trim, so " b " and "b" count as two entities, and the
  // space sorts before "a". Callers that want clean identifiers pass the references through
  // uniqueVersionRefs first, as the next check does.
  EXPECT_THAT(versionEntityIDs(refs), ElementsAre(" b ", "a", "b"));
  EXPECT_THAT(versionEntityIDs(uniqueVersionRefs(refs)), ElementsAre("a", "b"));
  EXPECT_THAT(mapKeys({"z", " ", "", "a"}), ElementsAre("a", "z"));
  EXPECT_THAT(uniqueVersionStrings({" b", "a", "", "a ", "\t"}), ElementsAre("a", "b"));

  VersionMemberRef decoded;
  // A base::Error is true when it holds a failure, so ASSERT_FALSE means decoding succeeded. The
  // unknown key "other" is ignored.
  ASSERT_FALSE(base::FromJSON(R"({"entityId":"e","fileId":"f","other":1})", decoded));
  EXPECT_EQ(decoded, (VersionMemberRef{"e", "f"}));
  EXPECT_EQ(base::ToJSON(VersionMemberRef{"e", ""}), R"({"entityId":"e"})");
}

TEST(VersionHelpersTest, DetailJSONLeavesOutEmptyFacts) {
  VersionSetDetail set{
      .id = "vs", .mediaType = "album", .primaryMemberId = "m1", .provenance = "auto"};
  // An empty member list is still written as an array, so a reader finds the key in a set without
  // members.
  EXPECT_EQ(base::ToJSON(set),
            R"({"id":"vs","mediaType":"album","primaryMemberId":"m1","provenance":"auto",)"
            R"("members":[]})");
  VersionMemberDetail m{.id = "m1", .provenance = "auto"};
  m.entity.id = "e1";
  const std::string text = base::ToJSON(m);
  // The entity object is matched loosely, which keeps this test independent of the entity's own
  // encoding. What follows it is strict: no file key, no zero numbers and no empty texts may
  // appear, yet primary is written even when false.
  EXPECT_TRUE(RE2::FullMatch(text, R"(\{"id":"m1","entity":\{.*\},"provenance":"auto",)"
                                   R"("primary":false\})"))
      << text;
}

// Seeds one track set and one album set whose rows are chosen so that each precedence rule of the
// reader has a competing value that must lose. X belongs to no set and serves as the control.
class VersionSetsTest : public BrowseIndexFixture {
 protected:
  void SetUp() override {
    // The base has to run first: it opens the store and inserts the libraries that the file rows
    // below name.
    BrowseIndexFixture::SetUp();
    entity("artist", "music.artist", "Artist");
    musicAlbum("A1", "artist", {"t1"});
    musicAlbum("A2", "artist", {"t2"});
    // A1 gets an edition and A2 only a title, so the edition fact is tested both from its own
    // attribute and from the title that stands in for it.
    exec("UPDATE entities SET attrs='{\"edition\":\"Deluxe\"}' WHERE id='A1'");
    exec("UPDATE entities SET attrs='{\"title\":\"Album Two\"}' WHERE id='A2'");
    // The dot and the capitals are deliberate input for the format check, which expects "mp3".
    file("f-t1b", "scanned", "lib1", ".MP3");
    link("f-t1b", "t1");
    file("f-x", "scanned", "lib2");
    entity("X", "music.track", "Loose");
    link("f-x", "X");
    // f-t1b is left out on purpose, so its member has no source album to take an edition from.
    exec(
        "INSERT INTO music_file_album_sources(file_id,album_entity_id,updated_at) VALUES"
        "('f-t1','A1','t'),('f-t2','A2','t')");
    // For f-t1, s1 has the lowest index but comes from tags, so it must lose to the ffprobe
    // streams. Of those, s2 comes first and s3 has more channels, which separates the choice of
    // codec from the choice of channel layout.
    exec(
        "INSERT INTO file_streams(id,file_id,stream_index,stream_type,codec,bitrate,sample_rate,"
        "bit_depth,channels,channel_layout,duration_ms,source) VALUES"
        "('s1','f-t1',0,'audio','ALAC',800000,44100,16,2,'stereo',200000,'tag'),"
        "('s2','f-t1',1,'audio','FLAC',900000,96000,24,2,'stereo',201000,'ffprobe'),"
        "('s3','f-t1',2,'audio','flac',100,48000,16,6,'5.1',0,'ffprobe'),"
        "('s4','f-t2',0,'audio','mp3',320000,44100,NULL,2,NULL,198000,'ffprobe')");
    // Both rows disagree with the streams. For f-t2 the duration 199000 must beat the stream's
    // 198000, while the bitrate 321000 must lose to 320000. For f-t1 the zero duration must give
    // way to the stream's 201000.
    exec(
        "INSERT INTO file_media_info(file_id,duration_ms,bitrate,probed_at) VALUES"
        "('f-t2',199000,321000,'t'),('f-t1',0,5,'t')");
    exec(
        "INSERT INTO version_sets(id,media_type,primary_member_id,provenance,created_at,"
        "updated_at) VALUES('vs-track','track','mt1','auto','t','t'),"
        "('vs-album','album','ma1','owner','t','t')");
    // mt0 sorts before the primary mt1, so a reader that ordered by identifier alone would fail.
    // It also makes t1 both a primary and a non-primary member, through different files.
    exec(
        "INSERT INTO version_set_members(id,set_id,entity_id,file_id,provenance,added_at) "
        "VALUES('mt1','vs-track','t1','f-t1','auto','t'),('mt2','vs-track','t2','f-t2','auto','t'),"
        "('mt0','vs-track','t1','f-t1b','owner','t'),('ma1','vs-album','A1',NULL,'owner','t'),"
        "('ma2','vs-album','A2',NULL,'owner','t')");
  }

  std::optional<VersionSetDetail> set(const std::string& id) {
    // A failed read is recorded as a test failure here, so the nullopt returned afterwards cannot
    // pass for a missing set.
    auto s = BrowseIndexTestPeer::versionSetByID(store(), ctx(), id);
    EXPECT_TRUE(s) << s.error().message();
    return s ? *s : std::nullopt;
  }
  std::vector<std::string> collapse(const std::vector<std::string>& ids) {
    std::vector<core::Entity> in;
    // The "in " prefix marks what the caller supplied. In the output "X:in X" was passed through
    // unchanged, while "t1:t1" was loaded from the catalogue.
    for (const auto& id : ids) in.push_back(core::Entity{.id = id, .canonicalName = "in " + id});
    auto out = store().browse().CollapseVersionEntities(ctx(), in);
    EXPECT_TRUE(out) << out.error().message();
    std::vector<std::string> got;
    if (out) {
      for (const auto& e : *out) got.push_back(e.id + ":" + e.canonicalName);
    }
    return got;
  }
  VersionPrimary primary(const std::string& id, const std::map<std::string, bool>* allowed) {
    // A null map means no restriction by library, unlike an empty map, which permits none.
    auto p = store().browse().VersionPrimaryTarget(ctx(), id, allowed);
    EXPECT_TRUE(p) << p.error().message();
    return p ? *p : VersionPrimary{};
  }
  void refreshVisibility(const std::vector<std::string>& ids) {
    // The refresh works inside a transaction owned by its caller, which this helper supplies.
    ASSERT_FALSE(store().RunExclusiveWriteTx(
        ctx(), [&](sql::Tx& tx) { return refreshHydrateVersionVisibilityTx(ctx(), tx, ids); }));
  }
  std::vector<std::string> hidden() {
    return rows("SELECT id FROM hydrate_index WHERE hidden_version=1 ORDER BY id");
  }
};

TEST_F(VersionSetsTest, SetReaderListsThePrimaryFirstWithVersionFacts) {
  // An unknown identifier is an empty answer, not an error; the helper would have recorded an
  // error.
  EXPECT_FALSE(set("no-such-set").has_value());

  auto s = set("vs-track");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->mediaType, "track");
  EXPECT_EQ(s->provenance, "auto");
  ASSERT_EQ(s->members.size(), 3u);
  const auto& p = s->members[0];
  EXPECT_EQ(p.id, "mt1");
  EXPECT_TRUE(p.primary);
  EXPECT_EQ(p.entity.canonicalName, "t1");
  EXPECT_EQ(p.entity.type, "music.track");
  EXPECT_EQ(p.entity.attrs.at("albumId").as_string(), "A1");
  ASSERT_TRUE(p.file);
  EXPECT_EQ(p.file->libraryId, "lib1");
  EXPECT_EQ(p.file->scanStatus, "scanned");
  EXPECT_EQ(p.fileId, "f-t1");
  EXPECT_EQ(p.edition, "Deluxe");
  EXPECT_EQ(p.format, "flac");
  EXPECT_EQ(p.codec, "flac");  // the first ffprobe stream, lower-cased
  EXPECT_EQ(p.bitrate, 900000);
  EXPECT_EQ(p.sampleRate, 96000);
  EXPECT_EQ(p.bitDepth, 24);
  // Six channels come from s3, although the codec, bitrate, sample rate and bit depth above match
  // s2: one member's facts can be drawn from several streams.
  EXPECT_EQ(p.channels, 6);
  EXPECT_EQ(p.channelLayout, "5.1");  // ffprobe first, then most channels
  EXPECT_EQ(p.durationMs, 201000);    // a media-info duration of 0 does not count

  // The others follow by identifier.
  EXPECT_EQ(s->members[1].id, "mt0");
  // f-t1b has no stream rows, so the format can only come from the ".MP3" it was stored with,
  // without the dot and in lower case.
  EXPECT_EQ(s->members[1].format, "mp3");
  EXPECT_EQ(s->members[1].edition, "");  // no album source, not an album
  EXPECT_EQ(s->members[1].provenance, "owner");
  const auto& m2 = s->members[2];
  EXPECT_EQ(m2.id, "mt2");
  EXPECT_FALSE(m2.primary);
  EXPECT_EQ(m2.edition, "Album Two");  // the source album's title
  EXPECT_EQ(m2.bitrate, 320000);       // streams before media info
  EXPECT_EQ(m2.durationMs, 199000);    // media info before streams
  // The stream's layout is NULL and reads as an empty text.
  EXPECT_EQ(m2.channelLayout, "");

  auto albums = set("vs-album");
  ASSERT_TRUE(albums);
  ASSERT_EQ(albums->members.size(), 2u);
  // Album members are stored with a NULL file_id, which gives no file and an empty identifier.
  EXPECT_FALSE(albums->members[0].file);
  EXPECT_EQ(albums->members[0].fileId, "");
  EXPECT_EQ(albums->members[1].edition, "Album Two");  // an album's own title
}

TEST_F(VersionSetsTest, SetsOfAnEntityIncludeTheTrackSetsOfAnAlbumsFiles) {
  auto ids = [&](const std::string& entity) {
    std::vector<std::string> out;
    auto sets = store().browse().VersionSetsForEntity(ctx(), entity);
    EXPECT_TRUE(sets) << sets.error().message();
    if (sets) {
      for (const auto& s : *sets) out.push_back(s.id);
    }
    return out;
  };
  // A1 is not itself a member of vs-track; that set is reached through f-t1, whose source album is
  // A1.
  EXPECT_THAT(ids("A1"), ElementsAre("vs-album", "vs-track"));
  // The lookup does not run the other way: t2 lies on A2, but the album set is not listed for it.
  EXPECT_THAT(ids("t2"), ElementsAre("vs-track"));
  EXPECT_THAT(ids("X"), IsEmpty());
}

TEST_F(VersionSetsTest, CollapseReplacesHiddenVersionsByTheirPrimary) {
  struct Case {
    std::vector<std::string> in;
    std::vector<std::string> want;
  };
  // Output keeps the place of the first occurrence. In the first case t2 becomes the loaded t1,
  // and the caller's own t1 that follows is dropped as a repeat. The third case also drops the
  // blank identifier and the second X.
  const Case cases[] = {
      {{"t2", "t1", "X"}, {"t1:t1", "X:in X"}},
      {{"t2"}, {"t1:t1"}},
      {{"X", "t2", "", "A2", "A1", "X"}, {"X:in X", "t1:t1", "A1:A1"}},
      {{}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.in));
    EXPECT_EQ(collapse(c.in), c.want);
  }
}

TEST_F(VersionSetsTest, PrimaryTargetFollowsTheTrackSetWithinAllowedLibraries) {
  const VersionPrimary viaT1{.entityId = "t1", .fileId = "f-t1", .found = true};
  const std::map<std::string, bool> none;
  const std::map<std::string, bool> lib1{{"lib1", true}, {"lib2", false}};
  // The primary's file is in lib1, listed here with the value false. A check for the key alone
  // would wrongly accept it, so the value has to be read too.
  const std::map<std::string, bool> lib2{{"lib2", true}, {"lib1", false}};
  const std::map<std::string, bool> blank{{" ", true}};
  struct Case {
    const char* what;
    const char* entity;
    const std::map<std::string, bool>* allowed;
    VersionPrimary want;
  };
  // The library that counts is that of the primary's file, f-t1 in lib1. When it is not allowed
  // the answer is empty and found stays false, with no fallback to another member.
  const Case cases[] = {
      {"any library", "t2", nullptr, viaT1},
      {"the primary's library", "t2", &lib1, viaT1},
      {"another library", "t2", &lib2, {}},
      {"no allowed library", "t2", &none, {}},
      {"blank library", "t2", &blank, {}},
      {"the primary itself", "t1", nullptr, viaT1},
      {"album sets are not used", "A2", nullptr, {}},
      {"not a member", "X", nullptr, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(primary(c.entity, c.allowed), c.want);
  }
}

TEST_F(VersionSetsTest, HiddenVersionsAndAVanishedPrimary) {
  refreshVisibility({});
  // t1 is the primary through one of its files; its other file's member does
  // not hide it.
  EXPECT_THAT(hidden(), ElementsAre("A2", "t2"));

  // A named refresh recomputes only its own rows.
  exec("UPDATE hydrate_index SET hidden_version=1 WHERE id IN ('X','A1')");
  // Together with the update before it, this plants three wrong flags: X and A1 hidden, A2 shown.
  exec("UPDATE hydrate_index SET hidden_version=0 WHERE id='A2'");
  // " A1" and "A1" name the same row. A1 and X are corrected, while A2 keeps its planted 0 because
  // it was not named, which leaves only t2 hidden.
  refreshVisibility({" A1", "X", "A1"});
  EXPECT_THAT(hidden(), ElementsAre("t2"));
  refreshVisibility({});
  EXPECT_THAT(hidden(), ElementsAre("A2", "t2"));
  // The setting shows every version; removing it hides them again.
  exec("INSERT INTO settings(key,value,updated_at) VALUES('show_hidden_tracks_albums','on','t')");
  refreshVisibility({});
  EXPECT_THAT(hidden(), IsEmpty());
  // No refresh is called before the next check, so the delete itself must bring the flags back.
  exec("DELETE FROM settings WHERE key='show_hidden_tracks_albums'");
  EXPECT_THAT(hidden(), ElementsAre("A2", "t2"));

  // The primary's file goes: its member row goes by cascade, nobody in the
  // set is hidden any more and no playback redirect happens.
  exec("DELETE FROM files WHERE id='f-t1'");
  refreshVisibility({"t1", "t2"});
  // A2 stays hidden because the album set still has its primary; only the track set lost one.
  EXPECT_THAT(hidden(), ElementsAre("A2"));
  auto s = set("vs-track");
  ASSERT_TRUE(s);
  // mt0 and mt2 remain, and neither is promoted to primary.
  ASSERT_EQ(s->members.size(), 2u);
  for (const auto& m : s->members) EXPECT_FALSE(m.primary) << m.id;
  EXPECT_EQ(primary("t2", nullptr), VersionPrimary{});
  // Without a primary to stand in for it, t2 comes back as the caller passed it.
  EXPECT_THAT(collapse({"t2"}), ElementsAre("t2:in t2"));

  // A set whose members were all cascaded away has no members.
  exec("DELETE FROM entities WHERE id IN ('A1','A2')");
  // The set row outlives its members, so the reader answers with an empty set, not with nullopt.
  auto albums = set("vs-album");
  ASSERT_TRUE(albums);
  EXPECT_THAT(albums->members, IsEmpty());
}

}  // namespace
}  // namespace orvane::graph
