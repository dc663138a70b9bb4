// Tests of the automatic version-set reconciliation against a real
// catalogue: the file records it loads, the sets it stores, that an
// unchanged catalogue is never rewritten (nor read, once a run recorded the
// input revision it saw), that every input of the grouping moves that
// revision and nothing else does, that the owner's decisions stay out, and
// that a write committed while it grouped is not lost.
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <re2/re2.h>

#include "graph/browse/version_set_writes.h"
#include "graph/browse/version_sets.h"
#include "graph/browse_index_test_fixture.h"
#include "graph/query_counter.h"
#include "testsupport/wait_until.h"

namespace orvane::graph {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

using Counts = VersionSetReconcileCounts;

// Builds small catalogues row by row through the fixture, runs the reconciliation and compares the
// stored rows as text. Identifiers are computed with the same functions the code uses, so the
// tests can name a set by its members.
class VersionSetReconcileTest : public BrowseIndexFixture {
 protected:
  void SetUp() override {
    BrowseIndexFixture::SetUp();
    waitForBackfill();
  }

  void album(const std::string& id, const std::string& title,
             const std::string& releaseGroup = "") {
    // The title goes into the JSON as it is, so it must hold no quote or backslash.
    entity(id, "music.album", title, R"({"title":")" + title + R"(","artist":"Artist"})");
    if (!releaseGroup.empty()) externalID(id, "musicbrainz.release_group", releaseGroup);
  }
  void track(const std::string& id, const std::string& title, int trackNo, int durationMs) {
    // The canonical name is the identifier and the title lives in the attributes, so a test sees
    // which of the two was used.
    entity(id, "music.track", id,
           R"({"title":")" + title + R"(","trackNo":)" + std::to_string(trackNo) +
               R"(,"durationMs":)" + std::to_string(durationMs) + "}");
  }
  // A file of the track on the album (its album source), the album listing
  // the track so that it has content in the browse index.
  void encode(const std::string& fileId, const std::string& trackId, const std::string& albumId,
              const std::string& ext, const std::string& status = "scanned",
              const std::string& role = "") {
    file(fileId, status, "lib1", ext);
    link(fileId, trackId, role);
    // Without an album the file gets no album source, and the loader falls back to the track's
    // attributes.
    if (!albumId.empty()) {
      exec(
          "INSERT INTO music_file_album_sources(file_id,album_entity_id,updated_at) "
          "VALUES(?,?,'t')",
          {fileId, albumId});
      // A second encode of the same track on the same album computes the same identifier, "AL>T1",
      // which OR IGNORE lets pass.
      exec(
          "INSERT OR IGNORE INTO relationships(id,from_entity_id,to_entity_id,rel_type,role,"
          "source,created_at) VALUES(?,?,?,'music.has_track','','scan','t')",
          {albumId + ">" + trackId, albumId, trackId});
    }
  }
  void externalID(const std::string& entityId, const std::string& provider,
                  const std::string& value) {
    // The provider is part of the row identifier because one entity may carry several identifiers,
    // as T1 does with a recording and an IMDb one.
    exec("INSERT INTO external_ids(id,entity_id,provider,external_id) VALUES(?,?,?,?)",
         {entityId + ":" + provider, entityId, provider, value});
  }

  // A new object for each call, so what one run passes on to the next has to come from the store.
  VersionSets sets() { return VersionSets(store()); }
  Counts reconcile() {
    auto c = sets().ReconcileMusicVersionSets(ctx());
    EXPECT_TRUE(c) << c.error().message();
    // A failed run gives -1, which no real count equals, so the comparison in the test fails as
    // well.
    return c ? *c : Counts{.albumSets = -1};
  }
  // The stored sets as "id|media|provenance|primary entity/file".
  std::vector<std::string> stored() {
    // The LEFT JOIN keeps a set whose primary has no member row and shows it as "-". The inner
    // COALESCE is needed because joining text with NULL gives NULL in SQL: an album member would
    // otherwise lose its entity too.
    return rows(
        "SELECT vs.id||'|'||vs.media_type||'|'||vs.provenance||'|'||"
        "COALESCE(p.entity_id||'/'||COALESCE(p.file_id,''),'-') FROM version_sets vs "
        "LEFT JOIN version_set_members p ON p.id=vs.primary_member_id ORDER BY vs.id");
  }
  std::vector<std::string> memberRows() {
    return rows(
        "SELECT set_id||'|'||entity_id||'/'||COALESCE(file_id,'')||'|'||provenance "
        "FROM version_set_members ORDER BY set_id, entity_id, file_id");
  }
  std::vector<std::string> hidden() {
    return rows("SELECT id FROM hydrate_index WHERE hidden_version=1 ORDER BY id");
  }
  // Repeats the recipe of autoVersionSetID for track sets, prefix included; if that recipe
  // changes, this must follow.
  static std::string trackSetID(const std::vector<VersionMemberRef>& members) {
    std::vector<std::string> keys;
    for (const auto& m : members) keys.push_back(versionMemberKey(m.entityId, m.fileId));
    return stableVersionID("versions-track", keys);
  }

  // One album "AL" with track T1 as a FLAC and an MP3.
  void flacAndMP3() {
    album("AL", "Album");
    track("T1", "Song", 1, 200000);
    encode("FA", "T1", "AL", "flac");
    encode("FB", "T1", "AL", "mp3");
  }
};

TEST_F(VersionSetReconcileTest, LoadsOneRecordPerPlayableTrackFile) {
  // The title differs from the "Attr Album" of the track below, so the expected "Source Title"
  // proves that the album source comes first. The same goes for the albumId "OTHER".
  entity("AL", "music.album", "AL", R"({"title":"Source Title","artist":"Source Artist"})");
  externalID("AL", "musicbrainz.release_group", "rg-1");
  // The numbers cover three forms: text with spaces around it (2), a real cut to 3, and an integer
  // duration that has to lose to the streams.
  entity("T1", "music.track", "T1",
         R"({"title":"Song","albumId":"OTHER","album":"Attr Album","disc":" 2 ","trackNo":3.7,)"
         R"("durationMs":1234})");
  externalID("T1", "musicbrainz.recording", "rec-1");
  // The extension has a dot and capitals, to be loaded as "flac".
  encode("F1", "T1", "AL", ".FLAC");
  // The values are spread so that each rule picks a different stream. The codec and the layout
  // come from s2, which is from ffprobe, although s1 has the lower index. The bitrate comes from
  // s1, as that of s2 is NULL, and the duration too, as that of s2 is 0. The video bitrate of
  // 9000000 is the largest and must not count.
  exec(
      "INSERT INTO file_streams(id,file_id,stream_index,stream_type,codec,bitrate,sample_rate,"
      "bit_depth,channels,channel_layout,duration_ms,source) VALUES"
      "('s1','F1',0,'audio','ALAC',800000,44100,16,2,'stereo',200000,'tag'),"
      "('s2','F1',1,'audio','FLAC',NULL,96000,24,6,'5.1',0,'ffprobe'),"
      "('s3','F1',2,'video','mjpeg',9000000,NULL,NULL,NULL,NULL,NULL,'ffprobe')");
  // Both values have to lose: the duration because it is 0, the bitrate of 5 because the file has
  // audio streams.
  exec("INSERT INTO file_media_info(file_id,duration_ms,bitrate,probed_at) VALUES('F1',0,5,'t')");

  // T2 has no title, so the sort name is next in line before the canonical name. Its disc is not a
  // number and its duration is digits in text.
  entity("T2", "music.track", "T2 name",
         R"({"albumId":"AL2","album":"Attr Album","disc":"x","durationMs":"4321"})", "Sort T2");
  encode("F2", "T2", "", "mp3");
  exec(
      "INSERT INTO file_media_info(file_id,duration_ms,bitrate,probed_at) "
      "VALUES('F2',0,128000,'t')");

  // Not playable, or not a track: no record.
  encode("Fm", "T1", "AL", "flac", "MISSING");
  encode("Fe", "T1", "AL", "flac", "Error");
  encode("Fx", "T1", "AL", "flac", "scanned", " Extra:bonus ");
  // This file is linked to the album entity alone, and the loader joins entities of type
  // music.track.
  file("Fa");
  link("Fa", "AL");
  // Two links of one file: one record.
  encode("F7", "T1", "AL", "flac");
  // The second link differs in its role, so the join gives two rows, equal in the selected
  // columns.
  link("F7", "T1", "primary");

  base::Result<std::vector<musicVersionFile>> loaded = std::vector<musicVersionFile>{};
  // An error converts to true, so ASSERT_FALSE means success. The result is carried out through
  // the captured variable.
  ASSERT_FALSE(store().RunExclusiveWriteTx(ctx(), [&](base::sqlite::Tx& tx) {
    loaded = loadMusicVersionFiles(ctx(), tx);
    return loaded ? base::Error() : loaded.error();
  }));
  std::vector<std::string> ids;
  for (const auto& f : *loaded) ids.push_back(f.entityId + "/" + f.fileId);
  // This must be an ASSERT, since the records are taken by position below. The order is by track
  // and then by path.
  ASSERT_THAT(ids, ElementsAre("T1/F1", "T1/F7", "T2/F2"));

  const musicVersionFile& f1 = (*loaded)[0];
  EXPECT_EQ(f1, (musicVersionFile{
                    .entityId = "T1",
                    .fileId = "F1",
                    .albumId = "AL",
                    .albumTitle = "Source Title",
                    .albumArtist = "Source Artist",
                    .albumGroupId = "rg-1",
                    .trackTitle = "Song",
                    .recordingId = "rec-1",
                    .path = "/m/F1..FLAC",
                    .extension = "flac",
                    .codec = "flac",  // the ffprobe stream first
                    .disc = 2,
                    .trackNo = 3,
                    .durationMs = 200000,  // a media-info duration of 0 does not count
                    .bitrate = 800000,     // the largest stream bitrate
                    .sampleRate = 96000,
                    .bitDepth = 24,
                    .channels = 6,
                    .channelLayout = "5.1",
                    .size = 100,
                    .lossless = true,
                }));
  // The last record, whose file has no streams and no album source, so the fallbacks are what is
  // checked here.
  const musicVersionFile& f2 = (*loaded)[2];
  EXPECT_EQ(f2.albumId, "AL2");  // no album source: the track's attribute
  EXPECT_EQ(f2.albumTitle, "Attr Album");
  EXPECT_EQ(f2.albumArtist, "");
  EXPECT_EQ(f2.trackTitle, "Sort T2");
  EXPECT_EQ(f2.disc, 1);  // not a number
  EXPECT_EQ(f2.trackNo, 0);
  EXPECT_EQ(f2.durationMs, 4321);
  EXPECT_EQ(f2.bitrate, 128000);  // no streams: the media-info bitrate
  EXPECT_EQ(f2.codec, "");
  EXPECT_FALSE(f2.lossless);
}

// Covers the simplest set, and that a second run leaves it alone.
TEST_F(VersionSetReconcileTest, EncodesOfOneTrackBecomeOneAutomaticSetWithTheFlacPrimary) {
  flacAndMP3();
  EXPECT_EQ(reconcile(),
            (Counts{.albumSets = 0, .trackSets = 1, .albumMembers = 0, .trackMembers = 2}));
  // The expected identifier is built from the members, so a match also proves which files the set
  // was made from.
  const std::string id = trackSetID({{"T1", "FA"}, {"T1", "FB"}});
  EXPECT_THAT(stored(), ElementsAre(id + "|track|auto|T1/FA"));
  EXPECT_THAT(memberRows(), ElementsAre(id + "|T1/FA|auto", id + "|T1/FB|auto"));
  // The stamp has nine digits after the point and ends in Z.
  EXPECT_TRUE(RE2::FullMatch(one("SELECT created_at FROM version_sets"),
                             R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{9}Z)"));
  EXPECT_THAT(hidden(), IsEmpty());  // the primary is one of T1's own files

  // A second run over the unchanged catalogue writes nothing.
  const uint64_t generation = store().WriteGeneration();
  // Taken after the first run, so the comparison covers the second run alone.
  const int64_t rev = revision();
  const auto before = rows("SELECT * FROM version_sets");
  // These counts come from the record of the first run, not from a new grouping.
  EXPECT_EQ(reconcile(), (Counts{.trackSets = 1, .trackMembers = 2}));
  EXPECT_EQ(store().WriteGeneration(), generation);
  EXPECT_EQ(revision(), rev);
  EXPECT_EQ(rows("SELECT * FROM version_sets"), before);
}

TEST_F(VersionSetReconcileTest, AlbumsOfOneReleaseGroupBecomeOneAutomaticAlbumSet) {
  // The release group is written once as "rg-9" and once as " RG-9 ": spaces and letter case must
  // not keep the two albums apart.
  album("AS", "Album", "rg-9");
  album("AD", "Album (Deluxe Edition)", " RG-9 ");
  track("TS1", "Song", 1, 200000);
  // 400 ms longer than TS1, and still the same song; the bonus track has no counterpart on the
  // other album and so joins no set.
  track("TD1", "Song", 1, 200400);
  track("TD2", "Bonus", 2, 100000);
  encode("fs1", "TS1", "AS", "mp3");
  encode("fd1", "TD1", "AD", "mp3");
  encode("fd2", "TD2", "AD", "mp3");
  EXPECT_EQ(reconcile(),
            (Counts{.albumSets = 1, .trackSets = 1, .albumMembers = 2, .trackMembers = 2}));
  // Albums are members as a whole, hence the empty file part of their keys.
  std::vector<std::string> albumKeys = {versionMemberKey("AD", ""), versionMemberKey("AS", "")};
  const std::string albumSet = stableVersionID("versions-album", albumKeys);
  const std::string trackSet = trackSetID({{"TD1", "fd1"}, {"TS1", "fs1"}});
  EXPECT_THAT(stored(),
              ElementsAre(albumSet + "|album|auto|AD/", trackSet + "|track|auto|TD1/fd1"));
  // The entities that are not primary are hidden, the album as well as the track. TD2 is in no set
  // and stays visible.
  EXPECT_THAT(hidden(), ElementsAre("AS", "TS1"));
}

TEST_F(VersionSetReconcileTest, AnotherEncodeReplacesTheSet) {
  flacAndMP3();
  reconcile();
  const auto first = stored();
  encode("FC", "T1", "AL", "wav");
  EXPECT_EQ(reconcile(), (Counts{.trackSets = 1, .trackMembers = 3}));
  // A third member gives another identifier, so the old set is replaced and not extended. One
  // stored row proves that it went.
  const std::string id = trackSetID({{"T1", "FA"}, {"T1", "FB"}, {"T1", "FC"}});
  EXPECT_THAT(stored(), ElementsAre(id + "|track|auto|T1/FA"));  // FLAC by path before WAV
  EXPECT_NE(stored(), first);
}

TEST_F(VersionSetReconcileTest, ADeletedPrimaryFileEndsTheSetAndShowsTheOtherTrack) {
  album("AL", "Album");
  track("T1", "Song", 1, 200000);
  track("T2", "Song", 1, 200000);
  // The files belong to two tracks here, unlike in the encode test, so the track that is not
  // primary can be hidden as a whole.
  encode("FA", "T1", "AL", "flac");
  encode("FB", "T2", "AL", "mp3");
  reconcile();
  // Without this the last check would pass even if nothing had ever been hidden.
  ASSERT_THAT(hidden(), ElementsAre("T2"));
  exec("DELETE FROM files WHERE id='FA'");
  // One file is left and makes no set. T2 is in no new set, but it belonged to the one that went,
  // so its flag is recomputed and it shows again.
  EXPECT_EQ(reconcile(), Counts{});
  EXPECT_THAT(stored(), IsEmpty());
  EXPECT_THAT(hidden(), IsEmpty());
}

TEST_F(VersionSetReconcileTest, TheOwnersDecisionsStayOut) {
  // A file the owner removed from an automatic set never returns.
  flacAndMP3();
  // Three encodes, so that two are left to form a set after one has been removed.
  encode("FC", "T1", "AL", "wav");
  reconcile();
  const std::string id = trackSetID({{"T1", "FA"}, {"T1", "FB"}, {"T1", "FC"}});
  ASSERT_FALSE(sets().RemoveVersionMember(ctx(), id, versionMemberID(id, "T1", "FB")));
  // FB is still a playable file of T1, yet the run must not bring it back: FA and FC form a set of
  // their own, under a new identifier.
  EXPECT_EQ(reconcile(), (Counts{.trackSets = 1, .trackMembers = 2}));
  const std::string without = trackSetID({{"T1", "FA"}, {"T1", "FC"}});
  EXPECT_THAT(stored(), ElementsAre(without + "|track|auto|T1/FA"));
  const uint64_t generation = store().WriteGeneration();
  EXPECT_EQ(reconcile(), (Counts{.trackSets = 1, .trackMembers = 2}));
  EXPECT_EQ(store().WriteGeneration(), generation);

  // Once the owner chose the primary of an automatic album set, it is an
  // owner set: the next run leaves it alone and proposes no album set with
  // its albums.
  album("AS", "Other", "rg-5");
  album("AD", "Other (Deluxe)", "rg-5");
  track("TS", "Tune", 1, 100000);
  track("TD", "Tune", 1, 100000);
  encode("fs", "TS", "AS", "mp3");
  encode("fd", "TD", "AD", "flac");
  // Two track sets of two members each: FA with FC from above, and TS with TD.
  EXPECT_EQ(reconcile(),
            (Counts{.albumSets = 1, .trackSets = 2, .albumMembers = 2, .trackMembers = 4}));
  std::vector<std::string> albumKeys = {versionMemberKey("AD", ""), versionMemberKey("AS", "")};
  const std::string albumSet = stableVersionID("versions-album", albumKeys);
  // The owner picks AS, so that a later run which undid the choice would show.
  ASSERT_FALSE(sets().MakePrimaryVersion(ctx(), albumSet, versionMemberID(albumSet, "AS", "")));
  // Their tracks were grouped as positions of matching albums only.
  EXPECT_EQ(reconcile(), (Counts{.trackSets = 1, .trackMembers = 2}));
  // The owner set is still stored, though the counts above leave it out, as they cover automatic
  // sets.
  EXPECT_THAT(rows("SELECT id||'|'||provenance FROM version_sets WHERE media_type='album'"),
              ElementsAre(albumSet + "|owner"));
  // The members became the owner's along with the set.
  EXPECT_THAT(rows("SELECT entity_id||'|'||provenance FROM version_set_members WHERE set_id=? "
                   "ORDER BY entity_id",
                   {albumSet}),
              ElementsAre("AD|owner", "AS|owner"));
  // AD is hidden behind the chosen AS. TS and TD are both visible again because their automatic
  // set is gone.
  EXPECT_THAT(hidden(), ElementsAre("AD"));
}

TEST_F(VersionSetReconcileTest, AnUnchangedCatalogueIsAnsweredFromTheLastRunWithoutTheLock) {
  flacAndMP3();
  const Counts want{.trackSets = 1, .trackMembers = 2};
  EXPECT_EQ(reconcile(), want);
  // The recorded revision equals the current one although the run itself wrote sets: it was read
  // again after the write. Were the earlier one recorded, this comparison would give 0.
  ASSERT_EQ(one("SELECT (input_revision=(SELECT revision FROM version_set_inputs)) || '|' || "
                "grouping || '|' || track_sets || '|' || track_members "
                "FROM version_set_reconciled"),
            "1|grouping-v1|1|2");

  // The next run reads the two revision rows on the read pool and takes no
  // lock: it answers even while another writer holds it.
  WriterLock& lock = BrowseIndexTestPeer::writerLock(store());
  // Held by this very thread, so a run that wanted the lock would hang here instead of failing a
  // check.
  lock.lock();
  CountedContext counted = WithQueryCounter(ctx());
  auto answered = sets().ReconcileMusicVersionSets(counted.ctx);
  // Released before the checks, because a failed ASSERT leaves the function at once.
  lock.unlock();
  ASSERT_TRUE(answered) << answered.error().message();
  EXPECT_EQ(*answered, want);
  // One query for the input revision and one for the recorded run.
  EXPECT_EQ(counted.counter->Count(), 2);

  // A run recorded under other grouping rules counts as stale.
  exec("UPDATE version_set_reconciled SET grouping='older-rules', track_sets=9");
  // The false count of 9 stored above must not come back as the answer, and the revision did not
  // move, so the other grouping name alone has to cause the full run.
  const uint64_t generation = store().WriteGeneration();
  EXPECT_EQ(reconcile(), want);
  // The sets are the same and are not written, but the record is.
  EXPECT_NE(store().WriteGeneration(), generation);  // the run is recorded again
  EXPECT_EQ(one("SELECT grouping||'|'||track_sets FROM version_set_reconciled"), "grouping-v1|1");
}

TEST_F(VersionSetReconcileTest, EveryInputOfTheGroupingMovesTheInputRevision) {
  // The rows made here are what the cases below change. For most kinds of row there is one the
  // grouping reads and one it does not, such as the track and the film, or the recording and the
  // IMDb identifier.
  album("AL", "Album", "rg-1");
  track("T1", "Song", 1, 200000);
  encode("FA", "T1", "AL", "flac");
  entity("M1", "movies.movie", "Film", R"({"title":"Film"})");
  exec("INSERT INTO file_streams(id,file_id,stream_index,stream_type,codec) "
       "VALUES('sv','FA',0,'video','mjpeg')");
  externalID("T1", "musicbrainz.recording", "rec-1");
  externalID("T1", "imdb", "tt1");
  exec("INSERT INTO file_media_info(file_id,duration_ms,bitrate,container,probed_at) "
       "VALUES('FA',200000,900,'flac','t')");
  auto inputs = [&] { return std::stoll(one("SELECT revision FROM version_set_inputs")); };

  // A statement for each case and whether it has to move the revision. Cases that expect no move
  // matter as much: a revision that moved too often would make an idle server read its whole
  // catalogue again.
  const struct {
    const char* what;
    const char* change;
    bool moves;
  } cases[] = {
      {"track attributes", "UPDATE entities SET attrs='{\"title\":\"Other\"}' WHERE id='T1'",
       true},
      {"track sort name", "UPDATE entities SET sort_name='s' WHERE id='T1'", true},
      {"album title", "UPDATE entities SET attrs='{\"title\":\"B\"}' WHERE id='AL'", true},
      {"a track entity's other column", "UPDATE entities SET updated_at='u' WHERE id='T1'", false},
      {"a film", "UPDATE entities SET attrs='{}' WHERE id='M1'", false},
      {"new track", "INSERT INTO entities(id,type,canonical_name,created_at,updated_at) "
                    "VALUES('T9','music.track','T9','t','t')",
       true},
      {"a film becomes a track", "UPDATE entities SET type='music.track' WHERE id='M1'", true},
      {"file path", "UPDATE files SET path='/m/other.flac' WHERE id='FA'", true},
      {"file size", "UPDATE files SET size=5 WHERE id='FA'", true},
      {"file extension", "UPDATE files SET extension='wav' WHERE id='FA'", true},
      {"file status", "UPDATE files SET scan_status='missing' WHERE id='FA'", true},
      {"file hash", "UPDATE files SET content_hash='h' WHERE id='FA'", false},
      {"file link role", "UPDATE file_entities SET role='extra' WHERE file_id='FA'", true},
      {"album source", "UPDATE music_file_album_sources SET updated_at='u' WHERE file_id='FA'",
       true},
      {"probed duration", "UPDATE file_media_info SET duration_ms=1 WHERE file_id='FA'", true},
      {"probed container", "UPDATE file_media_info SET container='ogg' WHERE file_id='FA'", false},
      {"new audio stream", "INSERT INTO file_streams(id,file_id,stream_index,stream_type,codec) "
                           "VALUES('sa','FA',1,'audio','flac')",
       true},
      {"audio stream codec", "UPDATE file_streams SET codec='alac' WHERE id='sa'", true},
      {"video stream codec", "UPDATE file_streams SET codec='png' WHERE id='sv'", false},
      {"recording id", "UPDATE external_ids SET external_id='rec-2' WHERE entity_id='T1' "
                       "AND provider='musicbrainz.recording'",
       true},
      {"release group", "DELETE FROM external_ids WHERE provider='musicbrainz.release_group'",
       true},
      {"other identifier", "UPDATE external_ids SET external_id='tt2' WHERE provider='imdb'",
       false},
      {"owner lock", "INSERT INTO entity_field_candidates(id,entity_id,field,source,value_json,"
                     "value_hash,locked,selected_at) VALUES('c1','T1','version_set:file:FA',"
                     "'owner','null','h',1,'t')",
       true},
      {"other field choice", "INSERT INTO entity_field_candidates(id,entity_id,field,source,"
                             "value_json,value_hash,locked,selected_at) VALUES('c2','T1',"
                             "'title','owner','null','h',1,'t')",
       false},
      {"progress of a film", "INSERT INTO playback_progress(id,entity_id,position_sec,updated_at) "
                             "VALUES('pp','M1',5,'t')",
       false},
      {"stored set", "INSERT INTO version_sets(id,media_type,primary_member_id,provenance,"
                     "created_at,updated_at) VALUES('vs','track','p','owner','t','t')",
       true},
      {"stored member", "INSERT INTO version_set_members(id,set_id,entity_id,file_id,"
                        "provenance,added_at) VALUES('p','vs','T1','FA','owner','t')",
       true},
      {"deleted file", "DELETE FROM files WHERE id='FA'", true},
  };
  // The cases run in order on one catalogue and build on each other: the audio stream is inserted
  // before its codec changes, the film is edited before it becomes a track, the set exists before
  // its member, and the file is deleted last.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const int64_t before = inputs();
    exec(c.change);
    // Checks whether the revision moved, not by how much, so a change may raise it by more than
    // one.
    EXPECT_EQ(inputs() != before, c.moves);
  }
}

TEST_F(VersionSetReconcileTest, AWriteCommittedWhileGroupingIsNotLost) {
  album("AL", "Album");
  // With FA alone there is nothing to group, so a set in the result can come only from the write
  // made during the run.
  track("T1", "Song", 1, 200000);
  encode("FA", "T1", "AL", "flac");

  // The run loads without the writer lock; the test holds the lock until
  // that load is under way, then adds a second encode and lets the run on.
  WriterLock& lock = BrowseIndexTestPeer::writerLock(store());
  // The run reads without this lock but needs it to write, so it can load and then has to wait.
  lock.lock();
  CountedContext counted = WithQueryCounter(ctx());
  // Written by the thread and read after the join, so it needs no lock of its own.
  base::Result<Counts> result = Counts{};
  std::thread run([&] { result = sets().ReconcileMusicVersionSets(counted.ctx); });
  // The first two queries read the input revision and the last run, so the third belongs to the
  // load. By then the snapshot stands at the old revision, and a later write cannot be part of it.
  testsupport::WaitUntil([&] { return counted.counter->Count() >= 3; }, std::chrono::seconds(120),
                         std::chrono::milliseconds(5));
  // An EXPECT and not an ASSERT: returning here would destroy a thread that was not joined, which
  // ends the whole program.
  EXPECT_GE(counted.counter->Count(), 3) << "the run's load never got under way";
  // Moves the input revision behind the run's back. Once it gets the lock, the run finds another
  // revision than it planned with, drops the plan and loads again.
  encode("FB", "T1", "AL", "mp3");
  lock.unlock();
  run.join();
  ASSERT_TRUE(result) << result.error().message();
  // Two members prove the second load; the first plan held no set.
  EXPECT_EQ(*result, (Counts{.trackSets = 1, .trackMembers = 2}));
  EXPECT_THAT(stored(),
              ElementsAre(trackSetID({{"T1", "FA"}, {"T1", "FB"}}) + "|track|auto|T1/FA"));
}

}  // namespace
}  // namespace orvane::graph
