/*
 * Checks how the reconcile loader turns the music tables of a SQLite store into one row per file
 * and track link, and how the album found for a file is written back. The first fixture inserts
 * rows by hand and keeps each loaded result alive, because the rows hold views into that result's
 * storage; several tests fill a table of cases, load once and look each case up by its file id.
 * The second fixture builds one fixed catalogue and compares a load limited to given tracks and
 * files with the same rows of the full load. Other tests make chosen SQL statements fail to follow
 * the error path, or check that stored texts survive growth and a move of their store.
 */
#include "graph/music/reconcile_inputs.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/crypto.h"
#include "base/sqlite/sqlite.h"
#include "base/text.h"
#include "graph/music/music_store_test_fixture.h"
#include "graph/music/reconcile_rows_test_support.h"
#include "graph/music/testing/music_catalog_builder.h"
#include "graph/store.h"
#include "graph/testing/test_store.h"

namespace orvane::graph {
namespace {

namespace sql = base::sqlite;

namespace ri_test {
constexpr const char* kStamp = "2025-01-01T00:00:00Z";
// The three differ in their last digit only, so their byte order is A, B, C, which the sorted
// lists expected below rely on. They contain letters, so folding to lower case can be tested with
// them.
constexpr const char* kRecA = "1a2b3c4d-0000-4000-8000-00000000000a";
constexpr const char* kRecB = "1a2b3c4d-0000-4000-8000-00000000000b";
constexpr const char* kRecC = "1a2b3c4d-0000-4000-8000-00000000000c";
}  // namespace ri_test

// A real catalogue on a temporary file, written with plain SQL.
class MusicReconcileInputsTest : public MusicStoreTest {
 protected:
  // The base fixture has to run first, since library() already writes to its store. A fatal
  // assertion in the base leaves only that function, hence the explicit check before going on.
  void SetUp() override {
    MusicStoreTest::SetUp();
    if (HasFatalFailure()) return;
    musicLib_ = library("music");
  }

  // The mode goes into both mode_id and library_type. The id is part of the name, so two libraries
  // of one mode still have different names.
  std::string library(const std::string& mode) {
    std::string id = base::NewID();
    exec(
        "INSERT INTO libraries(id,name,mode_id,library_type,created_at,updated_at) "
        "VALUES(?,?,?,?,?,?)",
        {id, "Library " + id, mode, mode, ri_test::kStamp, ri_test::kStamp});
    return id;
  }

  // Size, extension and hash do not depend on the real path: the size is 1234, the extension
  // "flac" and the hash "hash-" plus the path, so a test can predict them. Without a library the
  // file goes into the music library made in SetUp.
  std::string file(const std::string& path, const std::string& status = "scanned",
                   std::optional<std::string> lib = std::nullopt) {
    std::string id = base::NewID();
    exec(
        "INSERT INTO files(id,library_id,uri,path,size,content_hash,extension,scan_status) "
        "VALUES(?,?,?,?,?,?,?,?)",
        {id, lib ? *lib : musicLib_, "file://" + path, path, int64_t{1234}, "hash-" + path, "flac",
         status});
    return id;
  }

  // An absent sort name and an empty one are kept apart here, because the title rule treats them
  // differently. A caller passes its own id when the test depends on the order of ids; otherwise a
  // new one is made.
  std::string entity(const std::string& type, const std::string& name,
                     const std::optional<std::string>& attrs = std::nullopt,
                     const std::optional<std::string>& sortName = std::nullopt,
                     std::string id = {}) {
    if (id.empty()) id = base::NewID();
    exec(
        "INSERT INTO "
        "entities(id,type,canonical_name,sort_name,mode_id,attrs,created_at,updated_at) "
        "VALUES(?,?,?,?,'music',?,?,?)",
        {id, type, name, sql::Arg(sortName), sql::Arg(attrs), ri_test::kStamp, ri_test::kStamp});
    return id;
  }
  // The sort name is set to the name as well. A test that needs a track without a sort name, or
  // with another one, has to call entity() directly.
  std::string track(const std::string& name, const std::optional<std::string>& attrs = std::nullopt,
                    std::string id = {}) {
    return entity("music.track", name, attrs, name, std::move(id));
  }
  std::string album(const std::string& name, const std::optional<std::string>& attrs = std::nullopt,
                    std::string id = {}) {
    return entity("music.album", name, attrs, name, std::move(id));
  }

  void link(const std::string& fileId, const std::string& entityId,
            const std::optional<std::string>& role = std::nullopt) {
    exec("INSERT INTO file_entities(file_id,entity_id,role) VALUES(?,?,?)",
         {fileId, entityId, sql::Arg(role)});
  }

  // Relationship ids ascend in the order of the calls, so that the smallest
  // relationship id and the smallest album id can differ.
  void hasTrack(const std::string& albumId, const std::string& trackId) {
    // Starting at 1000000 keeps the numbers equally long, so text order equals call order:
    // "rel-1000009" sorts before "rel-1000010", while "rel-9" would sort after "rel-10".
    exec(
        "INSERT INTO relationships(id,from_entity_id,to_entity_id,rel_type,role,source,created_at) "
        "VALUES(?,?,?,'music.has_track','1 001 ','scan',?)",
        {"rel-" + std::to_string(1000000 + relSeq_++), albumId, trackId, ri_test::kStamp});
  }

  void albumSource(const std::string& fileId, const std::string& albumId,
                   const std::string& at = ri_test::kStamp) {
    exec("INSERT INTO music_file_album_sources(file_id,album_entity_id,updated_at) VALUES(?,?,?)",
         {fileId, albumId, at});
  }

  // Text and number are set independently, so a tag can carry either, both or neither. The subject
  // and the source file are the same file.
  void tag(const std::string& fileId, const std::string& container, const std::string& key,
           const std::optional<std::string>& text, std::optional<double> num = std::nullopt) {
    exec(
        "INSERT INTO media_tags(id,subject_type,subject_id,container,key,value_text,value_num,"
        "source_file_id) VALUES(?,'file',?,?,?,?,?,?)",
        {base::NewID(), fileId, container, key, sql::Arg(text), sql::Arg(num), fileId});
  }

  // The defaults describe a claim that the loader gathers for a track: read from an embedded tag
  // and active. Tests change one of source or status to get a claim that is left out. One time
  // serves as both created and updated time.
  void claim(const std::string& entityId, const std::string& provider, const std::string& ext,
             const std::string& source = "embedded_tag", const std::string& status = "active",
             std::optional<double> confidence = std::nullopt,
             const std::string& created = "2025-01-01T00:00:00.000000000Z") {
    exec(
        "INSERT INTO identity_claims(id,provider,external_id,entity_id,source,confidence,status,"
        "created_at,updated_at) VALUES(?,?,?,?,?,?,?,?,?)",
        {base::NewID(), provider, ext, entityId, source, sql::Arg(confidence), status, created,
         created});
  }

  void stream(const std::string& fileId, int64_t index, const std::string& type,
              std::optional<int64_t> durationMs, const std::string& source) {
    exec(
        "INSERT INTO file_streams(id,file_id,stream_index,stream_type,duration_ms,source) "
        "VALUES(?,?,?,?,?,?)",
        {base::NewID(), fileId, index, type, sql::Arg(durationMs), source});
  }

  // The rows of a load; their storage stays with the fixture.
  const std::vector<MusicReconcileTrack>& load(const base::Context& ctx) {
    // The slot is made before the query so that a failed load still has an empty row list to
    // return, after the failure has been recorded. A caller writing "const auto rows = load()"
    // copies the rows but not the texts they point to; those stay in this slot until the fixture
    // is destroyed.
    MusicReconcileRows& kept = loaded_.emplace_back();
    auto tx = store_->DB().Begin(ctx);
    EXPECT_TRUE(tx) << tx.error().message();
    if (!tx) return kept.rows;
    auto rows = loadMusicReconcileTracksTx(ctx, *tx);
    EXPECT_TRUE(rows) << rows.error().message();
    if (rows) kept = std::move(*rows);
    return kept.rows;
  }
  const std::vector<MusicReconcileTrack>& load() { return load(ctx_); }

  // The rows of one file, in load order.
  static std::vector<const MusicReconcileTrack*> rowsOf(
      const std::vector<MusicReconcileTrack>& rows, const std::string& fileId) {
    // The result points into the vector passed in, so it is valid only while that vector lives and
    // is not changed.
    std::vector<const MusicReconcileTrack*> out;
    for (const auto& r : rows) {
      if (r.fileId == fileId) out.push_back(&r);
    }
    return out;
  }
  static const MusicReconcileTrack& onlyRow(const std::vector<MusicReconcileTrack>& rows,
                                            const std::string& fileId) {
    // A function that returns a value cannot use the ASSERT macros, so a wrong count is recorded
    // with EXPECT and the function goes on. With no row it hands out a static empty one, which
    // lets the caller's field checks fail normally instead of dereferencing nothing; with several
    // it gives the first.
    auto of = rowsOf(rows, fileId);
    EXPECT_EQ(of.size(), 1u) << fileId;
    static const MusicReconcileTrack kEmpty;
    return of.empty() ? kEmpty : *of.front();
  }

  // Whether the write would change a source, read on the read pool.
  bool sourcesDiffer(const std::vector<MusicReconcileTrack>& rows) {
    // A failed query also returns false, but the EXPECT has marked the test as failed by then, so
    // false alone cannot pass for "nothing to write".
    auto differs = musicFileAlbumSourcesDifferTx(ctx_, store_->ReadDB(), rows);
    EXPECT_TRUE(differs) << differs.error().message();
    return differs && *differs;
  }

  base::Error persist(const std::vector<MusicReconcileTrack>& rows) {
    // An error converts to true when it holds a failure, so a failed write returns before the
    // commit. Callers read ASSERT_FALSE(persist(...)) as "the write succeeded".
    auto tx = store_->DB().Begin(ctx_);
    if (!tx) return tx.error();
    if (base::Error err = persistMusicFileAlbumSourcesTx(ctx_, *tx, rows)) return err;
    return tx->Commit();
  }

  // file id -> (album, updated_at) of every stored album source.
  std::map<std::string, std::pair<std::string, std::string>> sources() {
    std::map<std::string, std::pair<std::string, std::string>> out;
    // Returning an empty error from the callback tells the query to go on with the next row.
    base::Error err = store_->DB().Query(
        ctx_, "SELECT file_id,album_entity_id,updated_at FROM music_file_album_sources", {},
        [&](const sql::Row& r) {
          out[r.Text(0)] = {r.Text(1), r.Text(2)};
          return base::Error();
        });
    EXPECT_FALSE(err) << err.message();
    return out;
  }

  std::string musicLib_;
  int relSeq_ = 0;
  // Adding at the end of a deque leaves references to its elements valid, so rows from an earlier
  // load can still be read after a later one. A vector could move its elements when it grows.
  std::deque<MusicReconcileRows> loaded_;
};

TEST_F(MusicReconcileInputsTest, OneRowPerPresentFileTrackLinkInPathOrder) {
  // The fixed ids put t1 before t2 in any text order. The links of the shared file are inserted
  // the other way round, t2 first, so insertion order cannot produce the expected result by
  // chance.
  const std::string t1 = track("One", std::nullopt, std::string(32, '1'));
  const std::string t2 = track("Two", std::nullopt, std::string(32, '2'));
  const std::string both = file("/m/b.flac");    // linked to two tracks
  const std::string second = file("/m/a.flac");  // a second file of t2
  link(both, t2, "primary");
  link(both, t1);
  link(second, t2);
  // Not loaded: missing and failed files, files of other libraries, links
  // to entities that are not tracks.
  link(file("/m/0-missing.flac", "missing"), t1);
  // The paths starting with "0-" sort before "a.flac", so a row loaded by mistake would also shift
  // the rows compared by position below.
  link(file("/m/0-error.flac", "error"), t1);
  link(file("/m/0-movie.flac", "scanned", library("movies")), t1);
  link(file("/m/0-album.flac"), album("An album"));

  // Expected are a.flac with t2, then b.flac with t1, then b.flac with t2: the path decides first,
  // and within b.flac the t1 row comes first although its link was added last.
  const auto rows = load();
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].fileId, second);
  EXPECT_EQ(rows[0].trackId, t2);
  EXPECT_EQ(rows[1].fileId, both);
  EXPECT_EQ(rows[1].trackId, t1);
  // A link stored without a role is read as an empty text, not as an absent value.
  EXPECT_EQ(rows[1].fileRole, "");
  EXPECT_EQ(rows[2].fileId, both);
  EXPECT_EQ(rows[2].trackId, t2);
  EXPECT_EQ(rows[2].fileRole, "primary");
  EXPECT_EQ(rows[2].path, "/m/b.flac");
  EXPECT_EQ(rows[2].extension, "flac");
  EXPECT_EQ(rows[2].contentHash, "hash-/m/b.flac");
  EXPECT_EQ(rows[2].size, 1234);
}

TEST_F(MusicReconcileInputsTest, DurationPrefersProbedAudioThenLowestIndex) {
  struct Stream {
    int64_t index;
    std::string type;
    std::optional<int64_t> ms;
    std::string source;
  };
  struct Case {
    std::string name;
    std::vector<Stream> streams;
    int64_t want;
  };
  // Streams that are not audio or have no positive duration drop out first; then a stream from
  // ffprobe beats one from another source, and the lower index decides between equals. In the
  // second case index 3 with 2000 beats index 0 with 1000 because it was probed. In the last case
  // the three probed streams all drop out, which leaves the 5000 read by taglib. With no usable
  // stream the duration is 0.
  const std::vector<Case> cases = {
      {"none", {}, 0},
      {"probed wins over a lower index",
       {{0, "audio", 1000, "taglib"}, {3, "audio", 2000, "ffprobe"}},
       2000},
      {"lowest index among probed",
       {{2, "audio", 3000, "ffprobe"}, {1, "audio", 4000, "ffprobe"}},
       4000},
      {"zero and null durations and video skipped",
       {{0, "audio", 0, "ffprobe"},
        {1, "audio", std::nullopt, "ffprobe"},
        {2, "video", 9000, "ffprobe"},
        {5, "audio", 5000, "taglib"}},
       5000},
  };
  std::map<std::string, std::string> fileOf;
  for (const auto& c : cases) {
    // The case name serves as path and track name, so it has to be unique within the table. The
    // path order of the rows does not matter, as each is looked up by file id.
    const std::string f = file("/d/" + c.name);
    link(f, track(c.name));
    for (const auto& s : c.streams) stream(f, s.index, s.type, s.ms, s.source);
    fileOf[c.name] = f;
  }
  const auto rows = load();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(onlyRow(rows, fileOf[c.name]).durationMs, c.want);
  }
}

TEST_F(MusicReconcileInputsTest, AlbumAndTitleChoices) {
  const std::string sourceAlbum = album("Source", R"({"title":"Source Title"})");
  const std::string bareAlbum = album("Bare", "{}");
  // Fixed ids make Low the smaller album id, so a case can link High first and still expect Low.
  const std::string low = album("Low", std::nullopt, std::string(32, 'a'));
  const std::string high = album("High", std::nullopt, std::string(32, 'b'));
  struct Case {
    std::string name;
    // JSON text. In the raw strings below, \t is a backslash and a letter, which the JSON reader
    // turns into a tab, so trimming has to remove more than spaces.
    std::optional<std::string> trackAttrs;
    // Absent and empty lead to different titles: without a sort name the canonical name is used,
    // while an empty sort name is taken as it is and gives an empty title.
    std::optional<std::string> sortName;
    std::string canonical;
    std::string source;  // the file's album source, when any
    std::vector<std::string> hasTrackAlbums;
    std::string wantAlbumId;
    std::string wantAlbum;
    std::string wantTitle;
  };
  // The album is the file's own source if there is one, then the track's albumId attribute unless
  // blank, then the smallest album with a has_track link. The first case offers a different album
  // at each of these steps, so the result shows which one was taken. The album title comes from
  // the source album, else from the track's "album" attribute. The title is the track's title
  // attribute unless blank, then the sort name, then the canonical name. Attributes that are an
  // array, as in the last case, supply nothing.
  const std::vector<Case> cases = {
      {"album source first",
       R"({"albumId":")" + low + R"(","album":"Attr Album","title":"Attr Title"})",
       "Sort",
       "Canon 1",
       sourceAlbum,
       {high},
       sourceAlbum,
       "Source Title",
       "Attr Title"},
      {"source without title falls back to the track's album",
       R"({"album":"Attr Album"})",
       "Sort",
       "Canon 2",
       bareAlbum,
       {},
       bareAlbum,
       "Attr Album",
       "Sort"},
      // The relationship to high has the smaller id: the album id decides.
      {"blank albumId gives the smallest has_track album",
       R"({"albumId":"  ","title":"  "})",
       "Sort",
       "Canon 3",
       "",
       {high, low},
       low,
       "",
       "Sort"},
      {"albumId attribute is trimmed",
       R"({"albumId":"  )" + high + R"(\t"})",
       "Sort",
       "Canon 6",
       "",
       {low},
       high,
       "",
       "Sort"},
      // Without a sort name the canonical name is the title.
      {"albumId attribute",
       R"({"albumId":")" + high + R"("})",
       std::nullopt,
       "Canon 4",
       "",
       {low},
       high,
       "",
       "Canon 4"},
      {"none; an empty sort name stays", "[]", "", "Canon 5", "", {}, "", "", ""},
  };
  std::map<std::string, std::string> fileOf;
  for (const auto& c : cases) {
    // entity() is called directly because track() would fill in a sort name, and the fallback to
    // the canonical name could not be reached.
    const std::string t = entity("music.track", c.canonical, c.trackAttrs, c.sortName);
    const std::string f = file("/t/" + c.name);
    link(f, t);
    if (!c.source.empty()) albumSource(f, c.source);
    for (const auto& a : c.hasTrackAlbums) hasTrack(a, t);
    fileOf[c.name] = f;
  }
  const auto rows = load();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto& row = onlyRow(rows, fileOf[c.name]);
    EXPECT_EQ(row.albumId, c.wantAlbumId);
    EXPECT_EQ(row.album, c.wantAlbum);
    EXPECT_EQ(row.title, c.wantTitle);
  }
}

TEST_F(MusicReconcileInputsTest, NormalisedTagsOverlayEveryRowOfTheirFile) {
  struct Tag {
    std::string key;
    std::optional<std::string> text;
    std::optional<double> num;
  };
  struct Case {
    std::string name;
    std::vector<Tag> tags;  // in insertion order
    std::string wantTitle, wantAlbum, wantArtist, wantAlbumArtist;
    int64_t wantDisc, wantTrackNo;
  };
  // The disc is stored as a JSON number and the track number as a JSON text, and both have to
  // arrive as integers. There is no album artist here, so any value in that field comes from a
  // tag.
  const std::string attrs = R"({"title":"T0","album":"A0","artist":"R0","disc":1,"trackNo":"4"})";
  // Truncation is told apart from rounding down by the negative value: -3.7 gives -3, where
  // rounding down would give -4. A disc tag with text "7" but no number leaves the stored 1. In
  // the long case "Second" replaces "First" and the blank title after it is skipped. A blank album
  // artist does not replace "Crew" either, but when it is the only one it reaches the row
  // untrimmed, as a single space.
  const std::vector<Case> cases = {
      {"no tags", {}, "T0", "A0", "R0", "", 1, 4},
      {"numbers truncate toward zero",
       {{"disc", std::nullopt, 2.9}, {"track", std::nullopt, -3.7}},
       "T0",
       "A0",
       "R0",
       "",
       2,
       -3},
      {"a number tag without a number changes nothing",
       {{"disc", "7", std::nullopt}},
       "T0",
       "A0",
       "R0",
       "",
       1,
       4},
      {"blank texts are ignored, later tags win, texts are trimmed",
       {{"title", "First", std::nullopt},
        {"title", " Second ", std::nullopt},
        {"title", "   ", std::nullopt},
        {"album", "Tagged Album", std::nullopt},
        {"artist", "", std::nullopt},
        {"album_artist", " Crew ", std::nullopt},
        {"album_artist", "  ", std::nullopt}},
       "Second",
       "Tagged Album",
       "R0",
       "Crew",
       1,
       4},
      {"an only blank album artist stays as stored",
       {{"album_artist", " ", std::nullopt}},
       "T0",
       "A0",
       "R0",
       " ",
       1,
       4},
      {"other keys are not read", {{"genre", "Rock", std::nullopt}}, "T0", "A0", "R0", "", 1, 4},
  };
  std::map<std::string, std::string> fileOf;
  for (const auto& c : cases) {
    const std::string f = file("/n/" + c.name);
    // Two tracks on the file: the tags reach both rows.
    link(f, track(c.name + " 1", attrs));
    link(f, track(c.name + " 2", attrs));
    for (const auto& t : c.tags) tag(f, "tag.normalized", t.key, t.text, t.num);
    // A tag of another container never overlays.
    tag(f, "tag.raw", "title", "Raw Title");
    fileOf[c.name] = f;
  }
  const auto rows = load();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The file has two tracks and so two rows; onlyRow() would report that as a failure.
    const auto of = rowsOf(rows, fileOf[c.name]);
    ASSERT_EQ(of.size(), 2u);
    for (const auto* row : of) {
      EXPECT_EQ(row->title, c.wantTitle);
      EXPECT_EQ(row->album, c.wantAlbum);
      EXPECT_EQ(row->artist, c.wantArtist);
      EXPECT_EQ(row->albumArtist, c.wantAlbumArtist);
      EXPECT_EQ(row->disc, c.wantDisc);
      EXPECT_EQ(row->trackNo, c.wantTrackNo);
    }
  }
}

TEST_F(MusicReconcileInputsTest, RawTagsSplitAndWinOverTrackClaims) {
  const std::string t = track("Shared");
  // Claims of the track: two recordings (the better one is the single value
  // of rows without raw tags), one AcoustID, one release track; a claim of
  // another source and one not in force are not gathered.
  claim(t, "musicbrainz.recording", std::string("  ") + ri_test::kRecB + " ", "embedded_tag",
        "active", 0.5);
  // The claims in force here carry three different statuses: active, accepted and canonical. The
  // higher confidence of this one does not make it the single value, as the checks on the plain
  // file show.
  claim(t, "musicbrainz.recording", ri_test::kRecC, "embedded_tag", "accepted", 0.9);
  claim(t, "acoustid", "AC-CLAIM", "embedded_tag", "canonical");
  claim(t, "musicbrainz.release_track", "RT-CLAIM");
  claim(t, "musicbrainz.recording", "other-source", "local_dataset");
  claim(t, "acoustid", "superseded-one", "embedded_tag", "superseded");

  const std::string tagged = file("/r/tagged.flac");
  const std::string plain = file("/r/plain.flac");
  link(tagged, t);
  link(plain, t);
  // One identifier twice, upper and lower case, and a second one, split at
  // ";", "|" and ",".
  tag(tagged, "tag.musicbrainz", "musicbrainz_recordingid",
      std::string(ri_test::kRecA) + ";" + ri_test::kRecB + " | " +
          base::ToUpperSimple(ri_test::kRecA) + ",");
  tag(tagged, "tag.musicbrainz", "acoustid_id", " AC-RAW ");

  // Raw tags and claims are weighed separately for each kind of identifier. A raw tag shuts out
  // the track's claims of its own kind for that file only; the other kinds, and the other file of
  // the same track, still get the claims.
  const auto rows = load();
  const auto& taggedRow = onlyRow(rows, tagged);
  // The tag yields four pieces. They are trimmed and put in lower case, the empty piece after the
  // last comma is dropped, and the repeat of A in upper case falls together with the first,
  // leaving A and B.
  EXPECT_EQ(musicTestStrings(taggedRow.recordingIds),
            (std::vector<std::string>{ri_test::kRecA, ri_test::kRecB}));
  // The single value is set only when one identifier is left. With two different ones it stays
  // empty, so a reader of the row never gets an arbitrary pick.
  EXPECT_EQ(taggedRow.recordingId, "");
  // The raw AcoustID tag keeps the track's AcoustID claims out.
  EXPECT_EQ(musicTestStrings(taggedRow.acoustIds), (std::vector<std::string>{"ac-raw"}));
  EXPECT_EQ(taggedRow.acoustId, "ac-raw");
  // The file carried no release track tag, so the claim reaches it.
  EXPECT_EQ(musicTestStrings(taggedRow.releaseTrackIds), (std::vector<std::string>{"rt-claim"}));
  EXPECT_EQ(taggedRow.releaseTrackId, "rt-claim");
  EXPECT_EQ(taggedRow.strength, 4);

  const auto& plainRow = onlyRow(rows, plain);
  // The list is in byte order, not in order of confidence: B with 0.5 comes before C with 0.9. The
  // claim from the other source does not appear.
  EXPECT_EQ(musicTestStrings(plainRow.recordingIds),
            (std::vector<std::string>{ri_test::kRecB, ri_test::kRecC}));
  EXPECT_EQ(plainRow.recordingId, "");
  EXPECT_EQ(musicTestStrings(plainRow.acoustIds), (std::vector<std::string>{"ac-claim"}));
  EXPECT_EQ(plainRow.acoustId, "ac-claim");
  EXPECT_EQ(plainRow.releaseTrackId, "rt-claim");
}

TEST_F(MusicReconcileInputsTest, RawTagsKeepTheirValueOrderAndClaimsAreSortedAndDistinct) {
  const std::string t = track("Ordered");
  // Claims inserted out of byte order, one of them twice in another case
  // and padded.
  claim(t, "musicbrainz.recording", ri_test::kRecC);
  // The padded B and the upper-case C show that claims are trimmed and folded before they are
  // compared, so three claims give two identifiers.
  claim(t, "musicbrainz.recording", std::string(" ") + ri_test::kRecB + " ");
  claim(t, "musicbrainz.recording", base::ToUpperSimple(ri_test::kRecC));
  const std::string tagged = file("/o/tagged.flac");
  const std::string plain = file("/o/plain.flac");
  link(tagged, t);
  link(plain, t);
  // Raw tags of one file come in byte order of their values ("B..." before
  // "a..."), each tag's pieces appended as they are, repeats kept.
  tag(tagged, "tag.musicbrainz", "musicbrainz_recordingid", "a-id");
  tag(tagged, "tag.musicbrainz", "musicbrainz_recordingid", "B-ID");
  tag(tagged, "tag.musicbrainz", "musicbrainz_recordingid", "a-id");

  const auto rows = load();
  // The sort sees the values as stored: "B-ID" comes before "a-id" because upper-case letters have
  // smaller byte values. Folding to lower case happens afterwards; folding first would put "a-id"
  // in front. The repeated value remains because it comes from a tag of its own, whereas a repeat
  // inside one tag is dropped.
  EXPECT_EQ(musicTestStrings(onlyRow(rows, tagged).recordingIds),
            (std::vector<std::string>{"b-id", "a-id", "a-id"}));
  EXPECT_EQ(onlyRow(rows, tagged).recordingId, "");
  EXPECT_EQ(musicTestStrings(onlyRow(rows, plain).recordingIds),
            (std::vector<std::string>{ri_test::kRecB, ri_test::kRecC}));
  EXPECT_EQ(onlyRow(rows, plain).recordingId, "");
}

TEST_F(MusicReconcileInputsTest, BestRecordingClaimIsTheSingleValue) {
  struct Case {
    std::string name;
    std::vector<std::string> claims;  // recordings, one claim each
    std::string rawTag;               // a raw recording tag of the file, when not empty
    std::string want;
  };
  // The third case has a claim for B and a raw tag for C. If the two were merged there would be
  // two identifiers and the single value would be empty, so getting C proves that the claim was
  // left out.
  const std::vector<Case> cases = {
      {"one claim, case folded", {"1A2B3C4D-0000-4000-8000-00000000000A"}, "", ri_test::kRecA},
      {"same identifier twice", {ri_test::kRecA, ri_test::kRecA}, "", ri_test::kRecA},
      {"raw tag alone decides", {ri_test::kRecB}, ri_test::kRecC, ri_test::kRecC},
      {"nothing", {}, "", ""},
  };
  std::map<std::string, std::string> fileOf;
  for (const auto& c : cases) {
    const std::string t = track(c.name);
    for (const auto& r : c.claims) claim(t, "musicbrainz.recording", r);
    const std::string f = file("/b/" + c.name);
    link(f, t);
    if (!c.rawTag.empty()) tag(f, "tag.musicbrainz", "musicbrainz_recordingid", c.rawTag);
    fileOf[c.name] = f;
  }
  const auto rows = load();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(onlyRow(rows, fileOf[c.name]).recordingId, c.want);
  }
}

TEST_F(MusicReconcileInputsTest, AlbumIdentitiesAndSharedMainArtists) {
  // The mbid is padded and in upper case to show that it is trimmed and folded, while names and
  // the join phrase keep their spelling and their spaces. The second artist has no mbid, which
  // must give an empty one and not reject the list.
  const std::string good = album(
      "Good", R"({"mainArtists":[{"mbid":" ABCDEF01-0000-4000-8000-000000000001 ","name":"Band"},)"
              R"({"name":"Guest","creditedName":"G.","joinPhrase":" & "}]})");
  // This and the next three albums are shapes that give no artist list at all: a member whose name
  // is not text, a member that is not an object, an empty array, and an object in place of the
  // array. One bad member is enough to drop the whole list.
  const std::string badMember = album("Bad member", R"({"mainArtists":[{"name":7}]})");
  const std::string notObject = album("Not object", R"({"mainArtists":["Band"]})");
  const std::string empty = album("Empty", R"({"mainArtists":[]})");
  const std::string notArray = album("Not array", R"({"mainArtists":{"name":"Band"}})");
  // The two spellings of rel-2 become one identifier. For albums a claim from local_dataset is
  // gathered too, unlike for tracks, but the one from external_ids is not. That leaves rel-1 and
  // rel-2, and with two of them the single release id is empty.
  claim(good, "musicbrainz.release", " REL-2 ", "embedded_tag");
  claim(good, "musicbrainz.release", "rel-1", "local_dataset", "canonical", 1.0);
  claim(good, "musicbrainz.release", "rel-2", "embedded_tag", "accepted");
  claim(good, "musicbrainz.release", "rel-x", "external_ids");
  claim(good, "musicbrainz.release_group", "RG-1", "local_dataset", "active", 1.0);
  // A rejected claim is not in force, so this album must end up without a release group.
  claim(badMember, "musicbrainz.release_group", "rg-9", "embedded_tag", "rejected");

  std::map<std::string, std::vector<std::string>> filesOf;
  for (const auto& a : {good, badMember, notObject, empty, notArray}) {
    for (int i = 0; i < 2; ++i) {
      const std::string f = file("/a/" + a + std::to_string(i));
      const std::string t = track(a + std::to_string(i));
      link(f, t);
      // The tracks carry no attributes and no has_track links, so this source is the only way from
      // the file to its album.
      albumSource(f, a);
      filesOf[a].push_back(f);
    }
  }
  const auto rows = load();
  const auto& g0 = onlyRow(rows, filesOf[good][0]);
  const auto& g1 = onlyRow(rows, filesOf[good][1]);
  EXPECT_EQ(musicTestStrings(g0.releaseIds), (std::vector<std::string>{"rel-1", "rel-2"}));
  EXPECT_EQ(g0.releaseId, "");
  EXPECT_EQ(musicTestStrings(g0.releaseGroupIds), (std::vector<std::string>{"rg-1"}));
  EXPECT_EQ(g0.releaseGroupId, "rg-1");
  // Must stop the test when it fails, since the list is dereferenced further down.
  ASSERT_NE(g0.mainArtists, nullptr);
  EXPECT_EQ(g0.mainArtists.get(), g1.mainArtists.get());  // one list per album
  // Comparing addresses, not contents, shows that the rows of one album share the stored
  // identifiers instead of each holding a copy.
  EXPECT_EQ(g0.releaseIds.data(), g1.releaseIds.data());
  EXPECT_EQ(g0.releaseGroupId.data(), g1.releaseGroupId.data());
  const std::vector<MusicMainArtist> want = {
      {.mbid = "abcdef01-0000-4000-8000-000000000001", .name = "Band"},
      {.name = "Guest", .creditedName = "G.", .joinPhrase = " & "}};
  EXPECT_EQ(*g0.mainArtists, want);

  for (const auto& a : {badMember, notObject, empty, notArray}) {
    SCOPED_TRACE(a);
    const auto& row = onlyRow(rows, filesOf[a][0]);
    // Unusable and empty lists both end as a null pointer, so code that reads a row has to test
    // the pointer before use.
    EXPECT_EQ(row.mainArtists, nullptr);
    EXPECT_TRUE(row.releaseGroupIds.empty());
    EXPECT_EQ(row.releaseGroupId, "");
  }
}

TEST_F(MusicReconcileInputsTest, FailingQueryReturnsItsErrorAndNoRows) {
  const std::string f = file("/f/x.flac");
  // The track names no album and the file has no album source, so finding an album for this row
  // comes down to the has_track links, whose query is one of the marked ones.
  link(f, track("X"));
  tag(f, "tag.musicbrainz", "musicbrainz_recordingid", ri_test::kRecA);
  // One marker per statement of the load: the track count, the rows, the
  // album sources and their titles, the has_track albums, the durations,
  // the tags, the claims, the albums.
  for (const char* marker :
       {"COUNT(*)", "'$.trackNo'", "SELECT s.file_id", "'$.title') FROM entities a",
        "music.has_track", "file_streams", "tag.normalized", "tag.musicbrainz",
        "c.entity_id, c.provider, c.external_id FROM", "mainArtists",
        "musicbrainz.release_group"}) {
    SCOPED_TRACE(marker);
    const base::Error fault = base::errorf("injected fault");
    // The callback sees the text of each statement run under this context; a non-empty error makes
    // that statement fail, an empty one lets it run. A marker that matches no statement lets the
    // load succeed and the test fail, so changing the SQL of the load can mean changing the
    // markers.
    const base::Context faulty = sql::WithStatementFault(ctx_, [&](std::string_view text) {
      return text.find(marker) != std::string_view::npos ? fault : base::Error();
    });
    // Begins under the plain context, so the fault can hit only statements of the load itself.
    auto tx = store_->DB().Begin(ctx_);
    ASSERT_TRUE(tx) << tx.error().message();
    auto rows = loadMusicReconcileTracksTx(faulty, *tx);
    ASSERT_FALSE(rows);
    EXPECT_EQ(rows.error().message(), "injected fault");
  }
}

TEST_F(MusicReconcileInputsTest, PersistWritesOnlyAgreeingChangedSources) {
  const std::string a1 = album("A1");
  const std::string a2 = album("A2");
  // Exists as an entity but is a track, so it must be refused as an album source just like an id
  // that does not exist.
  const std::string notAlbum = track("Not an album");
  const std::string fresh = file("/p/fresh");
  const std::string same = file("/p/same");
  const std::string moved = file("/p/moved");
  const std::string split = file("/p/split");
  const std::string absent = file("/p/absent");
  const std::string wrongType = file("/p/wrong-type");
  const std::string blank = file("/p/blank");
  // An old time on the existing sources shows whether a row was rewritten: it stays if the row was
  // left alone and changes if it was written.
  const std::string old = "2020-01-01T00:00:00Z";
  albumSource(same, a1, old);
  albumSource(moved, a1, old);
  albumSource(split, a1, old);

  // The row's fields are views, and the padded ids passed in below are temporaries that die at the
  // end of their expression. The texts therefore go through musicTestText instead of being
  // assigned directly.
  auto row = [](const std::string& f, const std::string& a) {
    MusicReconcileTrack r;
    r.fileId = musicTestText(f);
    r.albumId = musicTestText(a);
    return r;
  };
  // The rows are judged per file, after trimming: blank album ids do not count, and the remaining
  // ones must agree on one existing album. The moved file has a2 and a blank, so a2 is written
  // over a1. The split file has a1 and a2, so its stored a1 stays. The checks below pick rows by
  // index, so a new row belongs at the end.
  const std::vector<MusicReconcileTrack> rows = {
      row(" " + fresh + " ", " " + a1),
      row(same, a1),
      row(moved, a2),
      row(moved, "  "),
      row(split, a1),
      row(split, a2),
      row(absent, std::string(32, 'f')),
      row(wrongType, notAlbum),
      row(blank, ""),
      row("", a1),
  };
  EXPECT_FALSE(sourcesDiffer({}));
  // Only the rows that leave everything as it is: nothing to write.
  EXPECT_FALSE(sourcesDiffer({rows[1], rows[4], rows[5], rows[6], rows[7], rows[8], rows[9]}));
  // The file id and the album id are padded here, so trimming has to happen before the lookup for
  // this to count as one new source.
  EXPECT_TRUE(sourcesDiffer({rows[0]}));
  EXPECT_TRUE(sourcesDiffer({rows[2], rows[3]}));
  ASSERT_FALSE(persist({}));
  ASSERT_FALSE(persist(rows));
  // After the write, the check that looks for differences must agree that nothing is left to do,
  // including for the rows that were skipped.
  EXPECT_FALSE(sourcesDiffer(rows));
  auto got = sources();
  // Fresh, same, moved and split remain. The count is checked first because operator[] on a map
  // adds an entry for a key it does not find; for the same reason the refused files are looked up
  // with contains().
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[fresh].first, a1);
  EXPECT_NE(got[fresh].second, "");
  EXPECT_EQ(got[same], std::make_pair(a1, old));  // unchanged: not rewritten
  EXPECT_EQ(got[moved].first, a2);
  EXPECT_NE(got[moved].second, old);
  EXPECT_EQ(got[split], std::make_pair(a1, old));  // two albums: left alone
  EXPECT_FALSE(got.contains(absent));
  EXPECT_FALSE(got.contains(wrongType));

  // A second write of the same rows changes nothing, times included.
  const auto firstWrite = sources();
  ASSERT_FALSE(persist(rows));
  EXPECT_EQ(sources(), firstWrite);
}

TEST_F(MusicReconcileInputsTest, PersistReturnsTheFailingStatementsError) {
  const std::string a1 = album("A1");
  MusicReconcileTrack r;
  r.fileId = musicTestText(file("/p/x"));
  // A plain assignment is enough here because a1 lives until the end of the test. The file id
  // above comes from a temporary and needs text that lasts longer.
  r.albumId = a1;
  const base::Error fault = base::errorf("write refused");
  const base::Context faulty = sql::WithStatementFault(ctx_, [&](std::string_view text) {
    // Matches on the table name, so any statement that mentions the table fails, whether it reads
    // or writes.
    return text.find("music_file_album_sources") != std::string_view::npos ? fault : base::Error();
  });
  auto tx = store_->DB().Begin(ctx_);
  ASSERT_TRUE(tx) << tx.error().message();
  base::Error err = persistMusicFileAlbumSourcesTx(faulty, *tx, {r});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "write refused");
}

namespace ri_scoped_test {

// Every field of a row as one text, so that two loads compare field by
// field with a readable difference.
std::string rowText(const MusicReconcileTrack& r) {
  // A field that is not added here is not compared by the scoped load test, so a new field of the
  // row needs a line below.
  std::string out;
  const auto field = [&](std::string_view name, std::string_view value) {
    out.append(name).append("=").append(value).append(" ");
  };
  const auto number = [&](std::string_view name, int64_t value) {
    field(name, std::to_string(value));
  };
  const auto list = [&](std::string_view name, MusicReconcileTrack::Ids ids) {
    std::string joined = "[";
    // Each identifier is followed by ";", so an empty list, "[]", differs from a list holding one
    // empty text, "[;]".
    for (std::string_view id : ids) joined.append(id).append(";");
    field(name, joined + "]");
  };
  field("file", r.fileId);
  field("role", r.fileRole);
  field("path", r.path);
  field("ext", r.extension);
  field("track", r.trackId);
  field("albumId", r.albumId);
  field("album", r.album);
  field("title", r.title);
  field("artist", r.artist);
  field("albumArtist", r.albumArtist);
  number("disc", r.disc);
  number("trackNo", r.trackNo);
  number("strength", r.strength);
  field("rec", r.recordingId);
  list("recs", r.recordingIds);
  field("acoust", r.acoustId);
  list("acousts", r.acoustIds);
  field("rt", r.releaseTrackId);
  list("rts", r.releaseTrackIds);
  field("rel", r.releaseId);
  list("rels", r.releaseIds);
  field("rg", r.releaseGroupId);
  list("rgs", r.releaseGroupIds);
  field("hash", r.contentHash);
  number("size", r.size);
  number("ms", r.durationMs);
  std::string main = "[";
  // A null list and an empty one both print as "[]", so this text cannot tell them apart.
  if (r.mainArtists) {
    for (const auto& a : *r.mainArtists) {
      main += a.mbid + "/" + a.name + "/" + a.creditedName + "/" + a.joinPhrase + ";";
    }
  }
  field("main", main + "]");
  return out;
}

// Three albums by the three ways a row finds its album (attribute, explicit
// source, has_track only), tags, raw MusicBrainz tags, claims on tracks and
// albums, streams and main artists; a track with two files, a file linked
// to two tracks, and a missing file.
void describe(MusicCatalogBuilder& b) {
  const std::string blue = b.addAlbum(
      {.id = "album-blue", .title = "Blue", .mainArtists = {{.mbid = "mb-joni", .name = "Joni"}}});
  const std::string court = b.addAlbum({.id = "album-court", .title = "Court"});
  const std::string edge = b.addAlbum({.id = "album-edge", .title = "Edge"});
  b.addTrack({.id = "track-1", .title = "One", .albumId = blue, .artist = "Joni", .trackNo = 1});
  b.addTrack({.id = "track-2", .title = "Two", .albumId = blue, .trackNo = 2});
  // The attribute points to Court, but file-3 names Blue as its own album source. The row of
  // file-3 therefore has Blue, while other files of this track follow the attribute.
  b.addTrack({.id = "track-3", .title = "Three", .albumId = court});
  b.addTrack({.id = "track-4", .title = "Four"});
  b.addFile({.id = "file-1",
             .path = "/m/blue/1.flac",
             .trackId = "track-1",
             .tags = {.album = "Blue (tag)", .title = "One!", .albumArtist = "Joni", .track = 1},
             .claims = {.recordings = {"rec-1"}, .releases = {"rel-blue"}},
             .durationMs = 200'000});
  // "1 again.flac" sorts before "1.flac" because a space is smaller than a dot, so path order
  // differs from the order of ids and of insertion for this track.
  b.addFile({.id = "file-1b",
             .path = "/m/blue/1 again.flac",
             .trackId = "track-1",
             .claims = {.acoustIds = {"ac-1"}, .releaseGroups = {"rg-blue"}},
             .durationMs = 199'000});
  // The raw tag splits into two recordings and keeps the claim "rec-ignored" off this file's row.
  b.addFile({.id = "file-2",
             .path = "/m/blue/2.flac",
             .trackId = "track-2",
             .musicBrainzTags = {{"musicbrainz_recordingid", "REC-2;rec-2b"}},
             .claims = {.recordings = {"rec-ignored"}}});
  b.addFile({.id = "file-3",
             .path = "/m/court/3.flac",
             .trackId = "track-3",
             .claims = {.releaseTracks = {"rt-3"}},
             .albumSource = blue});
  b.addFile({.id = "file-4", .path = "/m/edge/4.flac", .trackId = "track-4", .durationMs = 1'000});
  b.addFile(
      {.id = "file-gone", .path = "/m/gone.flac", .trackId = "track-3", .scanStatus = "missing"});
  b.addHasTrack({.albumId = edge, .trackId = "track-4"});
}

}  // namespace ri_scoped_test

class MusicReconcileScopedLoadTest : public MusicStoreTest {
 protected:
  void SetUp() override {
    MusicStoreTest::SetUp();
    if (HasFatalFailure()) return;
    MusicCatalogBuilder b;
    ri_scoped_test::describe(b);
    // build() returns an error, so false means success. The catalogue has to be stored first, as
    // the link added next refers to a file and a track in it.
    ASSERT_FALSE(b.build(ctx_, *store_));
    // file-2 is also linked to track-3, as a file of two songs is.
    exec("INSERT INTO file_entities(file_id,entity_id,role) VALUES('file-2','track-3','second')");
  }

  // Keeps the order of the rows, so comparing two results also compares their order.
  std::vector<std::string> texts(const std::vector<MusicReconcileTrack>& rows) {
    std::vector<std::string> out;
    for (const auto& r : rows) out.push_back(ri_scoped_test::rowText(r));
    return out;
  }
};

TEST_F(MusicReconcileScopedLoadTest, ScopedRowsAreTheWholeLoadsRowsOfTheScope) {
  // Both kinds of load run in one transaction, so they read the same state of the store.
  auto tx = store_->DB().Begin(ctx_);
  ASSERT_TRUE(tx) << tx.error().message();
  auto whole = loadMusicReconcileTracksTx(ctx_, *tx);
  ASSERT_TRUE(whole) << whole.error().message();
  // One row each for file-1, file-1b, file-3 and file-4 and two for file-2 make six; the file
  // marked as missing has none.
  ASSERT_EQ(whole->rows.size(), 6u);

  struct Case {
    const char* label;
    MusicReconcileScope scope;
    std::size_t rows;
  };
  // The scope is a union. Track-2 has only file-2, and naming file-2 adds that file's second row
  // for track-3, so the case naming both gives two rows, not three: the shared link counts once.
  // Track-3 gives file-2 and file-3 but not its missing file, and naming that file directly does
  // not bring it in either.
  const std::vector<Case> cases = {
      {"a track with two files", {.trackIds = {"track-1"}}, 2},
      {"a file of one track", {.fileIds = {"file-3"}}, 1},
      {"a file of two tracks", {.fileIds = {"file-2"}}, 2},
      {"a track sharing a file", {.trackIds = {"track-3"}}, 2},
      {"a has_track-only track and a file", {.trackIds = {"track-4"}, .fileIds = {"file-1b"}}, 2},
      {"both naming the same link", {.trackIds = {"track-2"}, .fileIds = {"file-2"}}, 2},
      {"everything", {.trackIds = {"track-1", "track-2", "track-3", "track-4"}}, 6},
      {"unknown and missing", {.trackIds = {"nope"}, .fileIds = {"file-gone"}}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::vector<MusicReconcileTrack> want;
    // The expected rows are picked from the full load by the same either-or rule. A row must look
    // the same in both, so the scoped load may not lose tags, claims or albums that lie outside
    // the named ids.
    for (const auto& r : whole->rows) {
      const auto named = [](const std::vector<std::string>& ids, std::string_view id) {
        return std::find(ids.begin(), ids.end(), id) != ids.end();
      };
      if (named(c.scope.trackIds, r.trackId) || named(c.scope.fileIds, r.fileId)) {
        want.push_back(r);
      }
    }
    auto got = loadMusicReconcileTracksScopedTx(ctx_, *tx, c.scope);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->rows.size(), c.rows);
    EXPECT_EQ(texts(got->rows), texts(want));
  }
  ASSERT_FALSE(tx->Rollback());
}

TEST_F(MusicReconcileScopedLoadTest, EveryScopedQuerySeeksAnIndex) {
  std::vector<std::string> statements;
  // Used as a recorder here: the callback notes each statement and returns no error, so everything
  // runs normally.
  const base::Context seen = sql::WithStatementFault(ctx_, [&](std::string_view text) {
    statements.emplace_back(text);
    return base::Error();
  });
  auto tx = store_->DB().Begin(ctx_);
  ASSERT_TRUE(tx) << tx.error().message();
  // An empty scope must return without running any statement, which is why the list is checked
  // before the next load adds to it.
  auto none = loadMusicReconcileTracksScopedTx(seen, *tx, {});
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_TRUE(none->rows.empty());
  EXPECT_TRUE(statements.empty()) << statements.front();

  // track-4 has no album of its own, so the has_track query runs too.
  auto rows = loadMusicReconcileTracksScopedTx(
      seen, *tx, {.trackIds = {"track-1", "track-4"}, .fileIds = {"file-2"}});
  ASSERT_TRUE(rows) << rows.error().message();
  // Two files of track-1, one of track-4 and the two rows of file-2.
  ASSERT_EQ(rows->rows.size(), 5u);
  // Pins the number of statements, so adding, merging or skipping a query in the scoped load
  // changes this value. The has_track query is among them.
  ASSERT_EQ(statements.size(), 10u);
  for (const std::string& text : statements) {
    SCOPED_TRACE(text);
    // The ids arrive as one JSON array in a single parameter, so the statement text does not grow
    // with the number of ids.
    EXPECT_NE(text.find("json_each(?1)"), std::string::npos);
    // Empty lists are enough, because EXPLAIN QUERY PLAN describes a statement without running it.
    sql::Args args{"[]"};
    if (text.find("?2") != std::string::npos) args.emplace_back("[]");
    std::vector<std::string> plan;
    // Uses the plain context on purpose: under the recording one, each EXPLAIN would be appended
    // to the vector this loop walks over and could invalidate its references.
    base::Error err = tx->Query(ctx_, "EXPLAIN QUERY PLAN " + text, args, [&](const sql::Row& r) {
      // Column 3 holds the readable description of the step, which starts with SCAN for a full
      // walk and SEARCH for a lookup.
      plan.push_back(r.Text(3));
      return base::Error();
    });
    ASSERT_FALSE(err) << err.message();
    for (const std::string& step : plan) {
      // A table is only ever searched; the bound lists are the only scans.
      if (step.starts_with("SCAN ")) EXPECT_NE(step.find("json_each"), std::string::npos) << step;
    }
  }
  ASSERT_FALSE(tx->Rollback());
}

TEST(MusicReconcileTextStoreTest, ViewsOutliveTheirSourcesGrowthAndMoves) {
  MusicReconcileTextStore store;
  EXPECT_TRUE(store.text("").empty());
  EXPECT_TRUE(store.list({}).empty());
  // Short texts over several blocks, texts longer than a block, and lists
  // of copies whose sources are gone by the time they are read.
  std::vector<std::pair<std::string_view, std::string>> kept;
  std::vector<std::pair<MusicReconcileTrack::Ids, std::vector<std::string>>> lists;
  for (int i = 0; i < 40000; ++i) {
    std::string text = "text-" + std::to_string(i);
    // Happens for i = 0, 9973, 19946, 29919 and 39892, so five texts exceed 300 KiB, spread among
    // the short ones. Each is filled with a different letter, so mixed-up blocks would show.
    if (i % 9973 == 0) text.append(300 * 1024, static_cast<char>('a' + i % 26));
    // The source text ends with this pass of the loop, so the view must point to the store's own
    // copy. The second member is an independent copy to compare with.
    kept.emplace_back(store.text(text), text);
    if (i % 1000 == 0) {
      // The empty text in the middle must keep its place in the list. Both the strings and the
      // array of views are gone after this block, so the store has to own both.
      std::vector<std::string> ids = {"id-" + std::to_string(i), "", "id-x"};
      const std::vector<std::string_view> views(ids.begin(), ids.end());
      lists.emplace_back(store.list(views), ids);
    }
  }
  const std::vector<std::string_view> many(3000, "same");
  const MusicReconcileTrack::Ids longList = store.views(many);
  // Views handed out before the move must stay valid, so moving has to pass on the memory blocks
  // themselves and not copy their contents. From here on only the new store is used.
  MusicReconcileTextStore moved = std::move(store);
  // ASSERT stops at the first difference; otherwise one fault could print thousands of failures.
  for (const auto& [view, text] : kept) ASSERT_EQ(view, text);
  for (const auto& [view, ids] : lists) {
    ASSERT_EQ(std::vector<std::string>(view.begin(), view.end()), ids);
  }
  ASSERT_EQ(longList.size(), many.size());
  EXPECT_TRUE(std::all_of(longList.begin(), longList.end(),
                          [](std::string_view v) { return v == "same"; }));
  // The five long texts alone come to 5 * 307200 = 1536000 bytes, so the bound of 1228800 leaves
  // room for how the store counts.
  EXPECT_GE(moved.bytes(), 4u * 300 * 1024);
}

}  // namespace
}  // namespace orvane::graph
