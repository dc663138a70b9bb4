// The unmatched-files report: which files are listed and counted, the
// reason and hint of each, the review override, the limit, the single-file
// read, the removal of an empty unlinked file's row and the owner's
// assignment of a file to an entity.
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/json.h"
#include "graph/libraries/libraries.h"
#include "graph/libraries/unmatched_files.h"
#include "graph/reads_test_fixture.h"

namespace orvane::graph {
namespace {

namespace sql = base::sqlite;
using ::testing::ElementsAre;

// The rows overlap on purpose, so their expected reasons fix the order of the checks: the flac of
// size 0 in a music library would also fit stale_unlinked_music_file, and so would the one with a
// scan error, yet size and scan status are looked at before library mode and extension.
TEST(ClassifyUnmatchedReason, FirstMatchingRowWins) {
  struct Case {
    std::string mode;
    core::File file;
    std::string reason;
    // An empty string means that no library mode is suggested, as for an empty file, a failed scan
    // or a video in a music library.
    std::string suggested;
  };
  // The row with ".FLAC" shows that a stored extension counts without its leading dot and in
  // either letter case. The two rows at the end take backslashes as separators too, and ignore a
  // dot in a folder name: "/Album.flac/cover" has no extension.
  const std::vector<Case> cases = {
      {"music", {.path = "/a.flac", .size = 0, .extension = "flac"}, "empty_file", ""},
      {"music",
       {.path = "/a.flac", .size = 5, .extension = "flac", .scanStatus = "error"},
       "scan_error",
       ""},
      {"music",
       {.path = "/a.flac", .size = 5, .extension = ".FLAC"},
       "stale_unlinked_music_file",
       "music"},
      {"audiobooks",
       {.path = "/a.m4b", .size = 5, .extension = "m4b"},
       "missing_audiobook_author_or_title",
       "audiobooks"},
      {"podcasts",
       {.path = "/a.mp3", .size = 5, .extension = "mp3"},
       "missing_podcast_episode_key",
       "podcasts"},
      {"movies",
       {.path = "/a.mp3", .size = 5, .extension = "mp3"},
       "audio_in_non_audio_library",
       "music"},
      {"tv", {.path = "/a.mkv", .size = 5, .extension = "mkv"}, "missing_episode_marker", "tv"},
      {"movies",
       {.path = "/a.mkv", .size = 5, .extension = "mkv"},
       "stale_unlinked_movie_file",
       "movies"},
      {"music",
       {.path = "/a.mkv", .size = 5, .extension = "mkv"},
       "video_in_non_video_library",
       ""},
      {"music", {.path = "/a.txt", .size = 5, .extension = "txt"}, "unlinked_file", ""},
      // Without a stored extension the path's last element decides.
      {"music", {.path = "C:\\Music\\Song.MP3", .size = 5}, "stale_unlinked_music_file", "music"},
      {"music", {.path = "/Album.flac/cover", .size = 5}, "unlinked_file", ""},
  };
  for (const Case& c : cases) {
    // Every row runs through the same expectations, so the trace of mode, path and extension is
    // what tells which row failed.
    SCOPED_TRACE(c.mode + " " + c.file.path + " " + c.file.extension);
    const UnmatchedReason got = classifyUnmatchedReason(c.mode, c.file);
    EXPECT_EQ(got.reason, c.reason);
    EXPECT_EQ(got.suggestedMode, c.suggested);
    // Each reason must come with a hint, but the table leaves the wording open; the full text is
    // compared just for the empty file, below.
    EXPECT_FALSE(got.hint.empty());
  }
  // Neither path nor extension is set here, so the size alone must lead to this hint.
  EXPECT_EQ(classifyUnmatchedReason("music", {.size = 0}).hint,
            "This file is 0 bytes \u2014 the rip or download failed. Replace the file; rescanning "
            "cannot fix it.");
}

class UnmatchedFilesTest : public ReadsFixture {};

// Seven files are stored and four must be listed. The linked one is out through its entity and
// "gone" through its status, while "gone2" stays because "Missing" is not the exact stored value
// "missing". The paths begin with a to f so that the expected order, which is by path, differs
// from the order of insertion.
TEST_F(UnmatchedFilesTest, ListsPresentUnlinkedAndReviewedFiles) {
  entity("t1", "music.track", "Linked");
  entity("m1", "movies.movie", "Reviewed");
  addFile("linked", {.path = "/m/b-linked.flac"});
  link("linked", "t1");
  addFile("gone", {.status = "missing", .path = "/m/c-gone.flac"});
  addFile("gone2", {.status = "Missing", .path = "/m/d-gone2.flac"});
  addFile("empty", {.size = 0, .path = "/m/a-empty.flac"});
  // A size that was never stored is reported like a size of 0, as empty_file.
  addFile("nosize", {.size = std::nullopt, .path = "/m/e-nosize.flac"});
  // An mp3 in a films library would by itself be audio_in_non_audio_library with the suggestion
  // music. The review on m1 replaces the reason and the hint, but the suggested mode still comes
  // from the file, hence "ambiguous_title|music" below.
  addFile("review", {.library = "lib2", .ext = "mp3", .path = "/v/f-review.mp3"});
  link("review", "m1");
  exec(
      "INSERT INTO match_reviews(entity_id,reason,created_at,updated_at) "
      "VALUES('m1','ambiguous_title','2024','2024')");

  // An empty library id covers all libraries, and a limit of 0 does not mean zero rows.
  auto all = store().libraries().UnmatchedFileDetails(ctx(), "", 0);
  ASSERT_TRUE(all) << all.error().message();
  std::vector<std::string> got;
  for (const auto& d : *all) got.push_back(d.file.id + "|" + d.reason + "|" + d.suggestedMode);
  EXPECT_THAT(got, ElementsAre("empty|empty_file|", "gone2|stale_unlinked_music_file|music",
                               "nosize|empty_file|", "review|ambiguous_title|music"));
  const UnmatchedFileDetail& review = all->back();
  EXPECT_EQ(review.hint, "Choose the correct title or add a trusted IMDb/TMDb/TVDb ID.");
  EXPECT_EQ(review.libraryName, "Films");
  EXPECT_EQ(review.libraryModeId, "movies");

  // The count must agree with the list above for the same filter: four files over all libraries,
  // one in lib2.
  auto count = store().libraries().CountUnmatched(ctx(), "");
  ASSERT_TRUE(count);
  EXPECT_EQ(*count, 4);
  auto lib2 = store().libraries().UnmatchedFileDetails(ctx(), "lib2", 5000);
  ASSERT_TRUE(lib2);
  ASSERT_EQ(lib2->size(), 1u);
  auto lib2Count = store().libraries().CountUnmatched(ctx(), "lib2");
  ASSERT_TRUE(lib2Count);
  EXPECT_EQ(*lib2Count, 1);

  // The two fragments fix the key names and which keys follow each other directly; the rest of the
  // object is left open.
  const std::string json = base::ToJSON(review);
  EXPECT_THAT(json, ::testing::HasSubstr(R"("id":"review","libraryId":"lib2")"));
  EXPECT_THAT(json,
              ::testing::HasSubstr(
                  R"("libraryName":"Films","libraryModeId":"movies","reason":"ambiguous_title")"));
}

// The kept rows after every kind of write that can change a file's
// standing, checked against the condition evaluated over every file.
TEST_F(UnmatchedFilesTest, KeptRowsFollowEveryWrite) {
  // Two tracks are needed so that a review and a link can each move from one entity to the other.
  // When the review goes from t1 to t2, file a drops out, being linked to t1; when its link then
  // follows to t2, it comes back.
  entity("t1", "music.track", "Track");
  entity("t2", "music.track", "Other");
  // The steps build on each other: each one starts from the rows the steps before it left, so
  // adding, removing or moving one changes what the later ones must expect.
  struct Step {
    std::string write;
    std::vector<std::string> want;  // "id|library|path", by id
  };
  const std::vector<Step> steps = {
      {"INSERT INTO files(id,library_id,uri,path,size,scan_status) "
       "VALUES('a','lib1','file:///m/a','/m/a',1,'scanned'),"
       "('b','lib1','file:///m/b','/m/b',1,'scanned')",
       {"a|lib1|/m/a", "b|lib1|/m/b"}},
      {"INSERT INTO file_entities(file_id,entity_id,role) VALUES('a','t1','primary')",
       {"b|lib1|/m/b"}},
      {"INSERT INTO match_reviews(entity_id,reason,created_at,updated_at) "
       "VALUES('t1','ambiguous','2024','2024')",
       {"a|lib1|/m/a", "b|lib1|/m/b"}},
      {"UPDATE match_reviews SET entity_id='t2' WHERE entity_id='t1'", {"b|lib1|/m/b"}},
      {"UPDATE file_entities SET entity_id='t2' WHERE file_id='a'",
       {"a|lib1|/m/a", "b|lib1|/m/b"}},
      {"DELETE FROM match_reviews", {"b|lib1|/m/b"}},
      {"UPDATE files SET path='/m/b2', library_id='lib2' WHERE id='b'", {"b|lib2|/m/b2"}},
      {"UPDATE files SET scan_status='missing' WHERE id='b'", {}},
      {"UPDATE files SET scan_status='scanned' WHERE id='b'", {"b|lib2|/m/b2"}},
      {"DELETE FROM file_entities WHERE file_id='a'", {"a|lib1|/m/a", "b|lib2|/m/b2"}},
      {"DELETE FROM files WHERE id='a'", {"b|lib2|/m/b2"}},
      {"UPDATE files SET id='c' WHERE id='b'", {"c|lib2|/m/b2"}},
      // A metadata job still to run (pending or running) keeps its file
      // out; a finished one (completed or failed) lets it back in.
      {"INSERT INTO metadata_queue(id,file_id,mode_id,request_json,created_at,updated_at) "
       "VALUES('j','c','music','{}','2024','2024')",
       {}},
      {"UPDATE metadata_queue SET status='running'", {}},
      {"UPDATE metadata_queue SET status='completed'", {"c|lib2|/m/b2"}},
      {"UPDATE metadata_queue SET status='pending'", {}},
      {"UPDATE metadata_queue SET status='failed'", {"c|lib2|/m/b2"}},
      {"UPDATE metadata_queue SET status='pending'", {}},
      {"DELETE FROM metadata_queue", {"c|lib2|/m/b2"}},
      {"DELETE FROM libraries WHERE id='lib2'", {}},
  };
  // What the triggers have kept, joined into one string per row so that a wrong library or path
  // shows up as well as a wrong id.
  const std::string kept =
      "SELECT file_id||'|'||library_id||'|'||path FROM unmatched_files ORDER BY file_id";
  // The same three columns, with the condition evaluated afresh over files. The macro is a string
  // literal and joins its neighbours at compile time; it refers to the alias f, so files must be
  // named f here.
  const std::string scanned = std::string(
      "SELECT f.id||'|'||f.library_id||'|'||f.path FROM files f WHERE " ORVANE_UNMATCHED_FILE_SQL
      " ORDER BY f.id");
  for (const Step& step : steps) {
    SCOPED_TRACE(step.write);
    exec(step.write);
    // The two checks fail for different causes: this one when a trigger missed the write or kept a
    // wrong row, the next one when the condition itself gives another answer than the step
    // expects.
    EXPECT_EQ(rows(kept), step.want);
    EXPECT_EQ(rows(scanned), step.want);
  }
}

// Four files cover the ways to be in or out: linked, loose, missing, and waiting for a metadata
// job. Only "loose" meets the condition.
TEST_F(UnmatchedFilesTest, MigrationFillsTheRowsOfAnOlderCatalogue) {
  entity("t1", "music.track", "Track");
  addFile("linked");
  link("linked", "t1");
  addFile("loose", {.path = "/m/loose.flac"});
  addFile("gone", {.status = "missing"});
  addFile("waiting", {.path = "/m/waiting.flac"});
  exec("INSERT INTO metadata_queue(id,file_id,mode_id,request_json,created_at,updated_at) "
       "VALUES('j','waiting','music','{}','2024','2024')");
  // Kept by the older rule, which counted a file whose tags were not read.
  exec("INSERT OR IGNORE INTO unmatched_files(file_id,library_id,path) "
       "VALUES('waiting','lib1','/m/waiting.flac')");
  // Without its mark in meta the catalogue looks like one that was never filled, or was filled by
  // the older rule, so the migration has work to do again.
  exec("DELETE FROM meta WHERE key='unmatched_files_filled_jobs'");
  ASSERT_FALSE(migrateUnmatchedFiles(store().DB()));
  // The row of "waiting" was already in the table and has to be gone now, so a migration that
  // merely added absent rows would fail here.
  EXPECT_EQ(rows("SELECT file_id FROM unmatched_files"), std::vector<std::string>{"loose"});
  // Once filled, it is not filled again.
  exec("DELETE FROM unmatched_files");
  // The first run set the mark again. The table therefore stays empty although "loose" still meets
  // the condition; a second fill would bring its row back.
  ASSERT_FALSE(migrateUnmatchedFiles(store().DB()));
  EXPECT_TRUE(rows("SELECT file_id FROM unmatched_files").empty());
}

// The recursive query makes 250 unlinked files, more than the 200 that may be listed, so that the
// cap shows. The number in the path is padded to three digits, which makes the order by text the
// order by number: 1 becomes "/m/001".
TEST_F(UnmatchedFilesTest, LimitOutsideTheRangeListsAtMostTwoHundred) {
  exec(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<250) "
      "INSERT INTO files(id,library_id,uri,path,size,extension,scan_status) "
      "SELECT 'f'||i,'lib1','file:///m/'||i,'/m/'||printf('%03d',i),1,'flac','scanned' FROM n");
  // None of these values may reach the SQL as it is: a LIMIT of 0 would list nothing, 5000 would
  // list all 250, and SQLite reads a negative LIMIT as no limit.
  for (int64_t limit : {0, 5000, -1}) {
    SCOPED_TRACE(limit);
    auto res = store().libraries().UnmatchedFileDetails(ctx(), "", limit);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->size(), 200u);
  }
  // A limit within the range is used unchanged, and the rows kept are the first ones by path.
  auto ten = store().libraries().UnmatchedFileDetails(ctx(), "", 10);
  ASSERT_TRUE(ten);
  ASSERT_EQ(ten->size(), 10u);
  EXPECT_EQ(ten->front().file.path, "/m/001");
}

TEST_F(UnmatchedFilesTest, FileByIDAndDeletingEmptyUnlinkedRows) {
  entity("t1", "music.track", "Linked");
  addFile("empty-linked", {.size = 0});
  link("empty-linked", "t1");
  addFile("empty", {.size = 0});
  addFile("full");
  // The time is stored as text; reading it into modifiedAt and formatting it again must give the
  // same second.
  exec("UPDATE files SET modified_at='2024-05-06T07:08:09Z' WHERE id='full'");

  auto f = store().libraries().FileByID(ctx(), "full");
  ASSERT_TRUE(f) << f.error().message();
  EXPECT_EQ(f->size, 100);
  ASSERT_TRUE(f->modifiedAt);
  EXPECT_EQ(base::FormatSecondsTime(*f->modifiedAt), "2024-05-06T07:08:09Z");
  // An unknown id is an error for this read, kErrNoRows, and not a file with empty fields.
  auto none = store().libraries().FileByID(ctx(), "nope");
  ASSERT_FALSE(none);
  EXPECT_TRUE(base::Is(none.error(), sql::kErrNoRows));

  struct Case {
    std::string id;
    bool want;
  };
  // The order of these rows matters. " empty " is trimmed and deletes its row, so the same id
  // right after it finds nothing and gives false. A linked file, a blank id and a file with
  // content are also answered with false, not with an error.
  for (const Case& c : std::vector<Case>{{"empty-linked", false},
                                         {"  ", false},
                                         {"full", false},
                                         {" empty ", true},
                                         {"empty", false}}) {
    SCOPED_TRACE(c.id);
    auto res = store().libraries().DeleteUnlinkedZeroByteFile(ctx(), c.id);
    ASSERT_TRUE(res) << res.error().message();
    EXPECT_EQ(*res, c.want);
  }
  // Confirms on the table itself that the answers of false left their files in place.
  EXPECT_THAT(rows("SELECT id FROM files ORDER BY id"), ElementsAre("empty-linked", "full"));
}

class AssignUnmatchedTest : public ReadsFixture {
 protected:
  base::Result<std::string> assign(const UnmatchedAssignment& a) {
    return store().libraries().AssignUnmatchedFile(ctx(), a);
  }
  // The attributes come as JSON text so that a test can write a null value, which stands for
  // removing a key.
  static core::Entity create(std::string type, std::string name, std::string attrsJSON = "{}",
                             std::string sortName = "") {
    core::Entity e;
    e.type = std::move(type);
    e.canonicalName = std::move(name);
    e.sortName = std::move(sortName);
    auto parsed = base::ParseJson(attrsJSON);
    // ASSERT needs a function that returns void, so this helper uses EXPECT, which carries on
    // after a failure; the condition on the next line then keeps it from reading an object that is
    // not there.
    EXPECT_TRUE(parsed && parsed->is_object());
    if (parsed && parsed->is_object()) e.attrs = parsed->get_object();
    return e;
  }
  // The entity id given here names no entity. The assignment must file the identifier under the
  // entity it picked itself, and the tests look for it there.
  static core::ExternalID xid(std::string provider, std::string value, std::string url = "") {
    return core::ExternalID{.entityId = "ignored",
                            .provider = std::move(provider),
                            .externalId = std::move(value),
                            .url = std::move(url)};
  }
  // Every row the assignment may write for the entity, one line each.
  std::vector<std::string> writtenFor(const std::string& entityId) {
    // The kinds are appended in a fixed order (links, identifiers, claims, locks, reviews),
    // whatever order they were written in, so a test can compare the whole list. A kind without a
    // line has no row for this entity.
    std::vector<std::string> out;
    // The role may be null, and joining null to text gives null in SQL, so it is spelled out as
    // NULL.
    for (const auto& r : rows("SELECT file_id||'/'||COALESCE(role,'NULL') FROM file_entities "
                              "WHERE entity_id=? ORDER BY file_id",
                              {entityId})) {
      out.push_back("link " + r);
    }
    for (const auto& r : rows("SELECT provider||'='||external_id FROM external_ids "
                              "WHERE entity_id=? ORDER BY provider",
                              {entityId})) {
      out.push_back("id " + r);
    }
    for (const auto& r : rows("SELECT provider||'='||external_id||' '||source||' '||status||' '||"
                              "canonical_entity_id FROM identity_claims WHERE entity_id=? "
                              "ORDER BY provider",
                              {entityId})) {
      out.push_back("claim " + r);
    }
    for (const auto& r : rows("SELECT source FROM identity_locks WHERE entity_id=?", {entityId})) {
      out.push_back("lock " + r);
    }
    for (const auto& r : rows("SELECT reason FROM match_reviews WHERE entity_id=?", {entityId})) {
      out.push_back("review " + r);
    }
    return out;
  }
};

// One call goes through every kind of write. The blanks around the file id, role, provider and
// value are there to be trimmed, the run of spaces inside the name is to become one, and of the
// three identifiers two must be dropped, one for its empty provider and one for its blank value.
TEST_F(AssignUnmatchedTest, CreatesLinksIdentifiesAndLocks) {
  addFile("f1", {.ext = "mp3"});
  UnmatchedAssignment a{.fileId = " f1 ",
                        .libraryModeId = "music",
                        .create = create("music.track", "  New   Song ", R"({"albumId":"al1"})"),
                        .role = " primary ",
                        .externalIds = {xid(" MusicBrainz ", " rec-1 ", "https://mb/rec-1"),
                                        xid("", "dropped"), xid("discogs", "  ")}};
  // Stored before the assignment runs, so that the albumId of the new track names an entity that
  // exists.
  entity("al1", "music.album", "Album");
  auto id = assign(a);
  ASSERT_TRUE(id) << id.error().message();
  // No sort name was given, so the cleaned name "New Song" must stand in both columns.
  EXPECT_EQ(one("SELECT type||'|'||canonical_name||'|'||sort_name||'|'||mode_id FROM entities "
                "WHERE id=?",
                {*id}),
            "music.track|New Song|New Song|music");
  // The identifier keeps its provider as written, "MusicBrainz", while the claim is filed under
  // "musicbrainz.recording", the form that fits a track.
  EXPECT_THAT(
      writtenFor(*id),
      ElementsAre("link f1/primary", "id MusicBrainz=rec-1",
                  "claim musicbrainz.recording=rec-1 external_ids active " + *id, "lock manual"));
  // A track linked with an album records the file's album.
  EXPECT_EQ(one("SELECT album_entity_id FROM music_file_album_sources WHERE file_id='f1'"), "al1");
}

TEST_F(AssignUnmatchedTest, CreateReusesTheEntityOfThatTypeAndName) {
  entity("known", "music.artist", "Beyoncé", R"({"keep":1,"drop":2})");
  addFile("f1");
  addFile("f2");
  struct Case {
    std::string name;
    std::string type;
    bool reused;
  };
  // Reuse takes type and name together: the third row has the known name but another type, and
  // must lead to a new entity.
  const std::vector<Case> cases = {
      {"Beyoncé", "music.artist", true},
      // The lookup key ignores letter case.
      {"BEYONCÉ", "music.artist", true},
      {"Beyoncé", "music.album", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + " " + c.type);
    // The attributes are merged into the stored ones: {"keep":1,"drop":2} with
    // {"drop":null,"new":true} gives {"keep":1,"new":true}. A null removes its key, and a key that
    // is not named stays.
    auto id = assign({.fileId = "f1",
                      .libraryModeId = "music",
                      .create = create(c.type, c.name, R"({"drop":null,"new":true})", "Knowles")});
    ASSERT_TRUE(id) << id.error().message();
    EXPECT_EQ(*id == "known", c.reused);
  }
  EXPECT_EQ(one("SELECT sort_name||'|'||attrs FROM entities WHERE id='known'"),
            R"(Knowles|{"keep":1,"new":true})");
  // Two assignments asked for this artist, and neither may have added a second one.
  EXPECT_EQ(one("SELECT COUNT(*) FROM entities WHERE type='music.artist'"), "1");

  // An entity id wins over create, which is then not written at all.
  auto byId = assign({.fileId = "f2",
                      .libraryModeId = "music",
                      .entityId = " known ",
                      .create = create("music.artist", "Someone Else")});
  ASSERT_TRUE(byId) << byId.error().message();
  EXPECT_EQ(*byId, "known");
  EXPECT_EQ(one("SELECT COUNT(*) FROM entities WHERE canonical_name='Someone Else'"), "0");
}

TEST_F(AssignUnmatchedTest, RefusalsAndFailuresLeaveNothingBehind) {
  entity("film", "movies.movie", "A Film", R"({"year":1999})");
  entity("track", "music.track", "A Track");
  exec(
      "INSERT INTO match_reviews(entity_id,reason,created_at,updated_at) "
      "VALUES('track','ambiguous_title','2024','2024')");
  addFile("song", {.ext = "mp3"});
  addFile("other", {.ext = "mp3"});
  link("other", "track", "primary");
  // Taken after the setup and before the first assignment. Compared again after all the failures,
  // it shows that no entity was added and no attribute changed, such as the film's year going from
  // 1999 to 2000.
  const std::string before = one("SELECT group_concat(id||attrs,';') FROM entities");

  struct Case {
    std::string name;
    UnmatchedAssignment a;
    base::Error want;
  };
  const std::vector<Case> cases = {
      {"music file to a film",
       {.fileId = "song", .libraryModeId = "music", .entityId = "film"},
       kErrAssignModeMismatch},
      // The existing film is found by name, its attributes would change,
      // and the mode check then undoes that too.
      {"create matching a film",
       {.fileId = "song",
        .libraryModeId = "music",
        .create = create("movies.movie", "A Film", R"({"year":2000})")},
       kErrAssignModeMismatch},
      {"unknown target",
       {.fileId = "song", .libraryModeId = "music", .entityId = "ghost"},
       kErrAssignEntityNotFound},
      {"neither", {.fileId = "song", .libraryModeId = "music"}, kErrAssignEntityNotFound},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = assign(c.a);
    ASSERT_FALSE(got);
    EXPECT_TRUE(base::Is(got.error(), c.want)) << got.error().message();
  }
  // An unknown library mode checks nothing.
  auto anyMode = assign({.fileId = "other", .entityId = "film"});
  ASSERT_TRUE(anyMode) << anyMode.error().message();
  // The accepted assignment wrote a link and a lock; both are removed so that the steps below
  // start without them.
  exec("DELETE FROM file_entities WHERE entity_id='film'");
  exec("DELETE FROM identity_locks");

  // A failure after the entity, the link and an identifier were written
  // takes all of them back.
  exec(
      "CREATE TRIGGER refuse_lock BEFORE INSERT ON identity_locks "
      "BEGIN SELECT RAISE(ABORT,'lock refused'); END");
  auto failed = assign({.fileId = "song",
                        .libraryModeId = "music",
                        .create = create("music.track", "Brand New"),
                        .externalIds = {xid("musicbrainz", "rec-9")}});
  ASSERT_FALSE(failed);
  // The message of the trigger must reach the caller, which also proves that the call got as far
  // as the lock and did not fail earlier.
  EXPECT_THAT(failed.error().message(), ::testing::HasSubstr("lock refused"));
  EXPECT_EQ(one("SELECT COUNT(*) FROM entities WHERE canonical_name='Brand New'"), "0");
  EXPECT_EQ(one("SELECT COUNT(*) FROM file_entities WHERE file_id='song'"), "0");
  // The assignments before this one carried no identifiers, so the whole table can be counted
  // instead of the rows of one entity.
  EXPECT_EQ(one("SELECT COUNT(*) FROM external_ids"), "0");
  EXPECT_EQ(one("SELECT COUNT(*) FROM identity_claims"), "0");
  EXPECT_EQ(one("SELECT group_concat(id||attrs,';') FROM entities"), before);
  // Must go before the next assignments, since each of them writes a lock and would be refused as
  // well.
  exec("DROP TRIGGER refuse_lock");

  // Linking again in the same role keeps the one link; other links stay;
  // the review is cleared.
  auto again = assign({.fileId = "other", .entityId = "track", .role = "primary"});
  ASSERT_TRUE(again) << again.error().message();
  auto more = assign({.fileId = "song", .entityId = "track", .role = "primary"});
  ASSERT_TRUE(more) << more.error().message();
  // No "review" line is left, so the review stored at the start is cleared, and two assignments to
  // the same entity leave one lock.
  EXPECT_THAT(writtenFor("track"),
              ElementsAre("link other/primary", "link song/primary", "lock manual"));
}

}  // namespace
}  // namespace orvane::graph
