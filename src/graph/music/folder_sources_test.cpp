// The folder album-source repairs: the plan over small catalogues, the
// apply and its guard on the current album, errors, and the title match.
#include "graph/music/folder_sources.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "graph/music/music_store_test_fixture.h"
#include "graph/music/testing/music_catalog_builder.h"
#include "musicmeta/musicmeta.h"

namespace orvane::graph {

// Runs the plan and the apply against small catalogues in a real test store and compares the
// planned moves, the counts and the stored album sources with expected values. Helpers put albums,
// tracks and files into a MusicCatalogBuilder; the fixture writes it to the store, plans on a read
// transaction and applies in an exclusive write transaction. The store and context come from the
// base fixture, and a catalogue has to be built before it is planned. Some tests wrap the context
// with a statement hook that counts, records or fails SQL by its text. The title test needs no
// store. The stream operator makes failed comparisons print as file, old album and new album.
std::ostream& operator<<(std::ostream& os, const MusicAlbumSourceRepairCandidate& c) {
  return os << c.fileId << ": " << c.currentId << " -> " << c.expectedId;
}

namespace {

namespace sql = base::sqlite;

namespace fsrc_test {

constexpr char kOwner[] = "Ann Arbor";
// Only its being recognised by musicmeta::MusicBrainzIDs matters: the plan drops a row as soon as
// that list is not empty and never compares the value.
constexpr char kRelease[] = "0f0e0d0c-1111-2222-3333-444455556666";

// The local album a file at path with these tags derives.
musicmeta::AlbumIdentity ownAlbum(const std::string& path, const std::string& owner,
                                  const std::string& album) {
  // The empty last argument matches the call in loadSourceRows, so the id and key here equal those
  // that the plan derives from a file's tags.
  return musicmeta::AlbumSourceIdentity(path, owner, album, "");
}

// sourceKey goes into the attributes, where the plan's SQL reads it; files on the album are
// planned only if it starts with "folder:". An untagged file is matched on title and artist.
void addAlbum(MusicCatalogBuilder& b, const std::string& id, const std::string& sourceKey,
              const std::string& title, const std::string& artist) {
  b.addAlbum({.id = id, .title = title, .artist = artist, .attrs = {{"sourceKey", sourceKey}}});
}

// The album that the tags (owner, title) of a file at path name, stored as
// that file's import would have made it.
std::string addTagAlbum(MusicCatalogBuilder& b, const std::string& path, const std::string& owner,
                        const std::string& title) {
  // The id and the key have to come from the same identity, because a target qualifies only when
  // the entity with the derived id also holds the derived key.
  const musicmeta::AlbumIdentity a = ownAlbum(path, owner, title);
  addAlbum(b, a.id, a.key, title, owner);
  return a.id;
}

// The plan takes a file as tagged only when album and owner are both present and not blank; with
// just one of them it is handled as untagged.
struct FileRecord {
  std::string id;
  std::string path;
  std::string albumId;  // its album source
  std::optional<std::string> album{};
  std::optional<std::string> owner{};
  std::vector<std::pair<std::string, std::string>> musicBrainzTags{};
  std::string scanStatus{"scanned"};
};

void addFile(MusicCatalogBuilder& b, const FileRecord& f) {
  // One track per file, with an id derived from the file's. The album is passed both to the track
  // and as the file's album source; the plan looks only at the latter.
  const std::string track = "track-" + f.id;
  b.addTrack({.id = track, .title = f.id, .albumId = f.albumId});
  b.addFile({.id = f.id,
             .path = f.path,
             .trackId = track,
             .scanStatus = f.scanStatus,
             .tags = {.album = f.album, .albumArtist = f.owner},
             .musicBrainzTags = f.musicBrainzTags,
             .albumSource = f.albumId});
}

// The trailing slash matters, since file names are appended directly.
constexpr char kBlue[] = "/music/Ann/Blue/";

// The Blue album of kBlue named by its tags, and a stray local album of the
// folder holding files f1 .. fN, each tagged for Blue. Answers Blue's id.
std::string strayFolder(MusicCatalogBuilder& b, int files) {
  // No file is put on Blue itself, so no row proves the target and the plan has to read the
  // entity. The tests of the entity read depend on this.
  const std::string own = addTagAlbum(b, std::string(kBlue) + "01.flac", kOwner, "Blue");
  // The key passes the "folder:" filter but is not one that the files' tags derive, so the album
  // is only ever a place to move away from.
  addAlbum(b, "album-stray", "folder:stray", "Blue", kOwner);
  for (int i = 1; i <= files; ++i) {
    const std::string id = "f" + std::to_string(i);
    addFile(b, {.id = id,
                .path = kBlue + id + ".flac",
                .albumId = "album-stray",
                .album = "Blue",
                .owner = kOwner});
  }
  return own;
}

}  // namespace fsrc_test

class FolderAlbumSourceRepairTest : public MusicStoreTest {
 protected:
  // ASSERT_FALSE returns from this helper only, not from the calling test, which goes on after a
  // failed build with the failure recorded.
  void build(const MusicCatalogBuilder& b) {
    base::Error err = b.build(ctx_, *store_);
    ASSERT_FALSE(err) << err.message();
  }

  // The plan, on a read snapshot as the driver makes it.
  std::vector<MusicAlbumSourceRepairCandidate> plan() {
    // EXPECT with an explicit return is used because the ASSERT macros cannot be used in a
    // function that returns a value.
    auto tx = store_->readDB().Begin(ctx_);
    EXPECT_TRUE(tx) << tx.error().message();
    if (!tx) return {};
    auto got = planFolderMusicAlbumSourceRepairsTx(ctx_, *tx);
    EXPECT_TRUE(got) << got.error().message();
    (void)tx->Rollback();
    // The candidates own their strings, so they stay valid after the rollback. A failed plan gives
    // an empty list, but the expectation above has already failed the test by then.
    return got ? *got : std::vector<MusicAlbumSourceRepairCandidate>{};
  }

  FolderAlbumSourceRepairCounts apply(const std::vector<MusicAlbumSourceRepairCandidate>& c) {
    FolderAlbumSourceRepairCounts counts;
    // The lambda hands the apply's error to the transaction runner, which decides between commit
    // and rollback; counts is filled by reference and outlives the transaction.
    base::Error err = store_->RunExclusiveWriteTx(ctx_, [&](sql::Tx& tx) {
      return applyFolderMusicAlbumSourceRepairsTx(ctx_, tx, c, counts);
    });
    EXPECT_FALSE(err) << err.message();
    return counts;
  }

  std::string sourceOf(const std::string& fileId) {
    std::string album;
    // Reads outside the plan and apply transactions, so it sees committed state. A file with no
    // album source gives an error, which fails the expectation, and an empty id.
    base::Error err = store_->DB().QueryRow(
        ctx_, "SELECT album_entity_id FROM music_file_album_sources WHERE file_id=?", {fileId},
        [&](const sql::Row& row) {
          album = row.Text(0);
          return base::Error();
        });
    EXPECT_FALSE(err) << err.message();
    return album;
  }
};

// Each case is one folder-sized catalogue, its plan and what applying it
// counts.
TEST_F(FolderAlbumSourceRepairTest, PlansAndAppliesPerFolder) {
  using fsrc_test::addAlbum;
  using fsrc_test::addFile;
  using fsrc_test::addTagAlbum;
  using fsrc_test::kOwner;
  const std::string blue = fsrc_test::kBlue;
  struct Case {
    const char* label;
    std::function<void(MusicCatalogBuilder&)> catalogue;
    std::vector<MusicAlbumSourceRepairCandidate> want;  // "own" stands for blue's tag album
    int64_t albumsRepaired = 0;
    // For states set directly in the tables after the build, such as a library's mode or an
    // entity's type.
    std::vector<std::string> sql{};  // run once the catalogue is built
  };
  // Ids can be computed before any store exists because they depend only on path, owner and title.
  // Blue and Live differ in title alone, which makes them two targets of one folder.
  const std::string own = fsrc_test::ownAlbum(blue + "01.flac", kOwner, "Blue").id;
  const std::string live = fsrc_test::ownAlbum(blue + "01.flac", kOwner, "Live").id;
  // A tagged file already on its album, and the stray local album.
  auto base = [&](MusicCatalogBuilder& b) {
    // Because f1 already sits on the album its tags name, its row marks Blue as qualifying without
    // an entity read, and f1 itself is never a candidate.
    addTagAlbum(b, blue + "01.flac", kOwner, "Blue");
    addAlbum(b, "album-stray", "folder:stray", "Blue", kOwner);
    addFile(
        b,
        {.id = "f1", .path = blue + "01.flac", .albumId = own, .album = "Blue", .owner = kOwner});
  };
  // The second file of the folder, tagged for Blue, on album.
  auto blueF2 = [&](const std::string& album) {
    return fsrc_test::FileRecord{
        .id = "f2", .path = blue + "02.flac", .albumId = album, .album = "Blue", .owner = kOwner};
  };
  // The folder's Live album named by the tags of the file fileId on it.
  auto liveAlbum = [&](MusicCatalogBuilder& b, const std::string& fileId) {
    // The file id is a parameter because a catalogue that also uses base already has an f1.
    addTagAlbum(b, blue + "01.flac", kOwner, "Live");
    addFile(b, {.id = fileId,
                .path = blue + fileId + ".flac",
                .albumId = live,
                .album = "Live",
                .owner = kOwner});
  };
  const std::vector<Case> cases = {
      {"tagged files move to their album, the old album counts once",
       [&](MusicCatalogBuilder& b) {
         base(b);
         // The tag is trimmed before the identity is derived, so " Blue " names the same album as
         // "Blue".
         addFile(b, {.id = "f2",
                     .path = blue + "02.flac",
                     .albumId = "album-stray",
                     .album = " Blue ",
                     .owner = kOwner});
         // The expected move to own holds only if a path in the disc subfolder derives the same
         // album id as one directly in the folder.
         addFile(b, {.id = "f3",
                     .path = blue + "CD 2/03.flac",
                     .albumId = "album-stray",
                     .album = "Blue",
                     .owner = kOwner});
       },
       {{"f2", own, "album-stray"}, {"f3", own, "album-stray"}},
       1},
      {"a MusicBrainz release tag keeps the file",
       [&](MusicCatalogBuilder& b) {
         base(b);
         // Without the release tag this file would move to Blue. With it, the row is dropped
         // before it can name a target or become a candidate.
         fsrc_test::FileRecord f2 = blueF2("album-stray");
         f2.musicBrainzTags = {{"musicbrainz_albumid", fsrc_test::kRelease}};
         addFile(b, f2);
       },
       {}},
      {"an album that is not folder-keyed keeps the file",
       [&](MusicCatalogBuilder& b) {
         base(b);
         // The SQL compares the first seven characters of the key: "release" is not "folder:", so
         // the row never reaches the callback.
         addAlbum(b, "album-release", "release:x", "Blue", kOwner);
         addFile(b, blueF2("album-release"));
       },
       {}},
      {"a tag album with another source key is no target",
       [&](MusicCatalogBuilder& b) {
         // The entity has the id that f2's tags derive but another key, so the read rejects it. No
         // file sits on it, which leaves the decision to that read.
         addAlbum(b, own, "folder:other", "Blue", kOwner);
         addAlbum(b, "album-stray", "folder:stray", "Blue", kOwner);
         addFile(b, blueF2("album-stray"));
       },
       {}},
      {"a tag album that does not exist is skipped",
       [&](MusicCatalogBuilder& b) {
         // The entity read finds no row; AlbumReader keeps that as "no album" and the target is
         // rejected without an error.
         addAlbum(b, "album-stray", "folder:stray", "Blue", kOwner);
         addFile(b, blueF2("album-stray"));
       },
       {}},
      {"an untagged file joins the one target when artist and title match",
       [&](MusicCatalogBuilder& b) {
         // f1 makes Live the folder's sole target. f2 has an album tag but no album artist, so it
         // counts as untagged and is matched through its current album: "ann arbor" equals the
         // owner by lookup key, and "2003 – Live" equals "Live" once the year is off.
         liveAlbum(b, "f1");
         addAlbum(b, "album-stray", "folder:stray", "2003 \u2013 Live", "ann arbor");
         addFile(b,
                 {.id = "f2", .path = blue + "02.flac", .albumId = "album-stray", .album = "Live"});
       },
       {{"f2", live, "album-stray"}},
       1},
      {"an untagged file stays when the artist differs",
       [&](MusicCatalogBuilder& b) {
         liveAlbum(b, "f1");
         // The title matches Live, so the artist alone keeps the file in place.
         addAlbum(b, "album-stray", "folder:stray", "Live", "Someone Else");
         addFile(b, {.id = "f2", .path = blue + "02.flac", .albumId = "album-stray"});
       },
       {}},
      {"an untagged file stays when the folder has two targets",
       [&](MusicCatalogBuilder& b) {
         // Blue qualifies first and becomes the sole target, then Live turns the folder's entry
         // into kMany. The negative value stops f2 even though its album matches Blue in artist
         // and title.
         base(b);
         liveAlbum(b, "f4");
         addFile(b, {.id = "f2", .path = blue + "02.flac", .albumId = "album-stray"});
       },
       {}},
      {"a file of a library of another mode is not read",
       [&](MusicCatalogBuilder& b) {
         base(b);
         addFile(b, blueF2("album-stray"));
       },
       {},
       0,
       {"UPDATE libraries SET mode_id='movies'"}},
      {"a current album of another type is not read",
       [&](MusicCatalogBuilder& b) {
         // Only the row of f2 is filtered out by the type change; f1 is on another album and is
         // still read.
         base(b);
         addFile(b, blueF2("album-stray"));
       },
       {},
       0,
       {"UPDATE entities SET type='music.single' WHERE id='album-stray'"}},
      {"a tag album of another type is no target",
       [&](MusicCatalogBuilder& b) {
         // base is left out so that no row is on Blue. The entity read then finds the right key on
         // the wrong type, and the target is rejected.
         addTagAlbum(b, blue + "01.flac", kOwner, "Blue");
         addAlbum(b, "album-stray", "folder:stray", "Blue", kOwner);
         addFile(b, blueF2("album-stray"));
       },
       {},
       0,
       {"UPDATE entities SET type='music.single' WHERE id='" + own + "'"}},
      {"an untagged file stays when the title differs",
       [&](MusicCatalogBuilder& b) {
         liveAlbum(b, "f1");
         // The artist matches the target's owner, so the title alone decides.
         addAlbum(b, "album-stray", "folder:stray", "Blue", kOwner);
         addFile(b, {.id = "f2", .path = blue + "02.flac", .albumId = "album-stray"});
       },
       {}},
      {"a file that is missing is not read",
       [&](MusicCatalogBuilder& b) {
         base(b);
         // Artist and title of the current album match the sole target Blue, so only the scan
         // status keeps f2 from moving.
         addFile(b, {.id = "f2",
                     .path = blue + "02.flac",
                     .albumId = "album-stray",
                     .scanStatus = "missing"});
       },
       {}},
      {"a target of another folder does not count",
       [&](MusicCatalogBuilder& b) {
         base(b);
         // Sole targets are kept per folder: the other folder has none, although the file's
         // current album would match Blue.
         addFile(b, {.id = "f2", .path = "/music/Ann/Other/02.flac", .albumId = "album-stray"});
       },
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // The test framework has already run SetUp once for the whole test. Resetting here gives each
    // case an empty store, and the framework's own final TearDown pairs with the last SetUp.
    TearDown();
    SetUp();
    MusicCatalogBuilder b;
    c.catalogue(b);
    build(b);
    for (const std::string& statement : c.sql) exec(statement);
    const auto got = plan();
    EXPECT_EQ(got, c.want);
    const FolderAlbumSourceRepairCounts counts = apply(got);
    EXPECT_EQ(counts.filesReassigned, static_cast<int64_t>(c.want.size()));
    EXPECT_EQ(counts.albumsRepaired, c.albumsRepaired);
    for (const auto& want : c.want) EXPECT_EQ(sourceOf(want.fileId), want.expectedId);
    // Applied, the catalogue plans nothing more.
    EXPECT_TRUE(plan().empty());
  }
}

// The latest album and album-artist tag rows of a file decide, and a
// release identifier in any of its MusicBrainz album tags keeps it local
// no more.
TEST_F(FolderAlbumSourceRepairTest, ReadsLatestTagRowsAndEveryReleaseTag) {
  const std::string blue = fsrc_test::kBlue;
  MusicCatalogBuilder b;
  const std::string own = fsrc_test::addTagAlbum(b, blue + "01.flac", fsrc_test::kOwner, "Blue");
  // Title and artist differ from Blue, so f2 cannot reach it through the untagged match; a move
  // has to come from its tags.
  fsrc_test::addAlbum(b, "album-stray", "folder:stray", "Red", "Nobody");
  fsrc_test::addFile(b, {.id = "f1",
                         .path = blue + "01.flac",
                         .albumId = own,
                         .album = "Blue",
                         .owner = fsrc_test::kOwner});
  // The first tag values sort after the later ones as text ("Red" after "Blue"). The query still
  // picks the later row because each value is prefixed with its zero-padded rowid: ...05Red is
  // less than ...09Blue.
  fsrc_test::addFile(b, {.id = "f2",
                         .path = blue + "02.flac",
                         .albumId = "album-stray",
                         .album = "Red",
                         .owner = "Nobody"});
  // Its album tags name Blue, so f3 would move if only the first release tag, which holds no
  // identifier, were looked at.
  fsrc_test::addFile(b, {.id = "f3",
                         .path = blue + "03.flac",
                         .albumId = "album-stray",
                         .album = "Blue",
                         .owner = fsrc_test::kOwner,
                         .musicBrainzTags = {{"musicbrainz_albumid", "not an id"}}});
  build(b);
  // ?2 fills both the subject and the source file id; the plan groups tags by the latter. The row
  // id is built from file and key, so each pair can be added only once.
  auto tag = [&](const char* file, const char* container, const char* key, const char* value) {
    exec(
        "INSERT INTO media_tags(id,subject_type,subject_id,container,key,value_text,"
        "source_file_id) VALUES(?1,'file',?2,?3,?4,?5,?2)",
        {std::string("late-") + file + "-" + key, file, container, key, value});
  };
  // f2's later rows name the Blue album; f3's second release tag holds an id.
  tag("f2", "tag.normalized", "album", "Blue");
  tag("f2", "tag.normalized", "album_artist", fsrc_test::kOwner);
  tag("f3", "tag.musicbrainz", "musicbrainz_albumid", fsrc_test::kRelease);
  const std::vector<MusicAlbumSourceRepairCandidate> want = {{"f2", own, "album-stray"}};
  EXPECT_EQ(plan(), want);
}

// A second apply of one plan finds every file moved and changes nothing;
// so does a candidate whose file left its planned album meanwhile.
TEST_F(FolderAlbumSourceRepairTest, ApplyOnlyMovesFilesStillOnTheirAlbum) {
  MusicCatalogBuilder b;
  const std::string own = fsrc_test::strayFolder(b, 2);
  // Any album other than the stray one will do here; f2 is moved to it between plan and apply.
  fsrc_test::addAlbum(b, "album-elsewhere", "folder:elsewhere", "Blue", fsrc_test::kOwner);
  build(b);
  const auto candidates = plan();
  ASSERT_EQ(candidates.size(), 2u);

  // The plan still names album-stray as f2's current album, so the update's condition matches no
  // row and f2 is neither moved nor counted.
  exec("UPDATE music_file_album_sources SET album_entity_id='album-elsewhere' WHERE file_id='f2'");
  FolderAlbumSourceRepairCounts first = apply(candidates);
  EXPECT_EQ(first.filesReassigned, 1);
  EXPECT_EQ(first.albumsRepaired, 1);
  EXPECT_EQ(sourceOf("f1"), own);
  EXPECT_EQ(sourceOf("f2"), "album-elsewhere");

  // The catalogue's revision counter moves with every album-source write.
  auto readRevision = [&] {
    int64_t value = -1;
    base::Error err = store_->DB().QueryRow(
        ctx_, "SELECT revision FROM migration_graph_revision WHERE singleton=1", {},
        [&](const sql::Row& row) {
          value = row.Int(0);
          return base::Error();
        });
    EXPECT_FALSE(err) << err.message();
    return value;
  };
  // Taken after the first apply, so an equal value later proves that the second run wrote no album
  // source, which zero counts alone would not.
  const int64_t revision = readRevision();
  FolderAlbumSourceRepairCounts second = apply(candidates);
  EXPECT_EQ(second.filesReassigned, 0);
  EXPECT_EQ(second.albumsRepaired, 0);
  EXPECT_EQ(readRevision(), revision);
  EXPECT_EQ(sourceOf("f1"), own);
  EXPECT_EQ(sourceOf("f2"), "album-elsewhere");
}

// An empty plan runs no statement at all.
TEST_F(FolderAlbumSourceRepairTest, EmptyPlanRunsNothing) {
  int statements = 0;
  // Returning an empty error lets a statement proceed. Only the apply gets this context; the
  // transaction itself runs on ctx_, so its statements are not counted.
  const base::Context counting = sql::WithStatementFault(ctx_, [&](std::string_view) {
    ++statements;
    return base::Error();
  });
  // Starting from 7 shows that the counts are reset even when the apply returns early.
  FolderAlbumSourceRepairCounts counts{.filesReassigned = 7, .albumsRepaired = 7};
  base::Error err = store_->RunExclusiveWriteTx(ctx_, [&](sql::Tx& tx) {
    return applyFolderMusicAlbumSourceRepairsTx(counting, tx, {}, counts);
  });
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(statements, 0);
  EXPECT_EQ(counts.filesReassigned, 0);
  EXPECT_EQ(counts.albumsRepaired, 0);
}

// A failing statement's error comes back unchanged: the plan's row query,
// its entity read, and the apply's update (with the count reached).
TEST_F(FolderAlbumSourceRepairTest, ReturnsFailingStatementErrorUnchanged) {
  MusicCatalogBuilder b;
  fsrc_test::strayFolder(b, 2);
  build(b);
  const base::Error injected = base::errorf("disk on fire");

  struct Case {
    const char* label;
    // Has to match the SQL text in the implementation and occur in only one of the two queries.
    // The row query joins entities with ON, so it does not contain the second part.
    const char* sqlPart;  // the statement to fail
  };
  for (const Case& c : {Case{"row query", "FROM music_file_album_sources s"},
                        Case{"entity read", "FROM entities a WHERE a.id=?"}}) {
    SCOPED_TRACE(c.label);
    const base::Context faulty = sql::WithStatementFault(ctx_, [&](std::string_view text) {
      return text.find(c.sqlPart) != std::string_view::npos ? injected : base::Error();
    });
    // Begins on the plain context, so that only the plan's own statements can fail.
    auto tx = store_->readDB().Begin(ctx_);
    ASSERT_TRUE(tx) << tx.error().message();
    auto got = planFolderMusicAlbumSourceRepairsTx(faulty, *tx);
    (void)tx->Rollback();
    ASSERT_FALSE(got);
    EXPECT_TRUE(base::Is(got.error(), injected)) << got.error().message();
    // Checked besides base::Is so that an error with added text would be noticed too.
    EXPECT_EQ(got.error().message(), "disk on fire");
  }

  const auto candidates = plan();
  ASSERT_EQ(candidates.size(), 2u);
  int updates = 0;
  const base::Context faulty = sql::WithStatementFault(ctx_, [&](std::string_view text) {
    if (!text.starts_with("UPDATE music_file_album_sources")) return base::Error();
    // Only album-source updates are counted. The first goes through and moves f1, the second
    // fails, so the counts stop at one file and one album.
    return ++updates == 2 ? injected : base::Error();
  });
  FolderAlbumSourceRepairCounts counts;
  base::Error err = store_->RunExclusiveWriteTx(ctx_, [&](sql::Tx& tx) {
    return applyFolderMusicAlbumSourceRepairsTx(faulty, tx, candidates, counts);
  });
  EXPECT_TRUE(base::Is(err, injected)) << err.message();
  EXPECT_EQ(counts.filesReassigned, 1);
  EXPECT_EQ(counts.albumsRepaired, 1);
  // The caller's transaction rolled back: nothing moved.
  EXPECT_EQ(sourceOf("f1"), "album-stray");
}

// The plan's statements as SQLite runs them over the catalogue's schema:
// the tags come from one pass over the tag table, never a subquery per
// row, and an album is read by its id.
TEST_F(FolderAlbumSourceRepairTest, QueriesReadTagsOnceAndAlbumsById) {
  MusicCatalogBuilder b;
  fsrc_test::strayFolder(b, 1);
  build(b);
  std::vector<std::string> statements;
  const base::Context recording = sql::WithStatementFault(ctx_, [&](std::string_view text) {
    // Copied into strings because the view does not own its text and the statements are used after
    // the plan has ended.
    statements.emplace_back(text);
    return base::Error();
  });
  auto tx = store_->readDB().Begin(ctx_);
  ASSERT_TRUE(tx) << tx.error().message();
  auto got = planFolderMusicAlbumSourceRepairsTx(recording, *tx);
  ASSERT_TRUE(got) << got.error().message();
  // f1 is on the stray album, so its target Blue is still undecided after the row query and costs
  // exactly one entity read.
  ASSERT_EQ(statements.size(), 2u);  // the rows, one album read

  auto planOf = [&](const std::string& text, const sql::Args& args) {
    std::string all;
    // Runs on ctx_ rather than the recording context; otherwise the hook would append to
    // statements while text refers to one of its elements. Column 3 of EXPLAIN QUERY PLAN is the
    // detail text.
    base::Error err = tx->Query(ctx_, "EXPLAIN QUERY PLAN " + text, args, [&](const sql::Row& row) {
      all += row.Text(3) + "\n";
      return base::Error();
    });
    EXPECT_FALSE(err) << err.message();
    return all;
  };
  const std::string rows = planOf(statements[0], {});
  EXPECT_EQ(rows.find("CORRELATED"), std::string::npos) << rows;
  // The newline that planOf adds anchors the end of the step: a scan of m through an index would
  // have more text after the name and not match.
  EXPECT_NE(rows.find("SCAN m\n"), std::string::npos) << rows;
  EXPECT_EQ(rows.find("SEARCH m "), std::string::npos) << rows;
  const std::string album = planOf(statements[1], {"x"});
  // Shows a lookup by id; the bound "x" need not exist, since the statement is only explained.
  EXPECT_NE(album.find("(id=?)"), std::string::npos) << album;
  EXPECT_EQ(album.find("SCAN"), std::string::npos) << album;
  (void)tx->Rollback();
}

TEST(FolderAlbumTitlesTest, MatchesTitlesWithAndWithoutLeadingYear) {
  struct Case {
    const char* a;
    const char* b;
    bool want;
  };
  // Both titles lose their year before the second comparison, so "1999 - Blue" and "2001 - Blue"
  // match. Titles with an empty lookup key are refused first, since two empty keys would otherwise
  // compare equal.
  const std::vector<Case> cases = {
      {"Blue", "Blue", true},
      {"Blue", "  BLUE ", true},
      {"1999 - Blue", "Blue", true},
      {"Blue", "1999 - Blue", true},
      {"1999 - Blue", "2001 - Blue", true},
      {"1999 Blue", "Blue", false},    // no separator
      {"2101 - Blue", "Blue", false},  // year out of range
      {"1799 - Blue", "Blue", false},
      {"1800 - Blue", "Blue", true},
      {"2099_ Blue", "Blue", true},
      {"1999. Blue", "Blue", true},
      {"1999 -Blue", "Blue", false},  // no white space after the separator
      {"1999 -   Blue  ", "Blue", true},
      {"2003 \u2013 Live", "Live", true},  // en dash
      {"2003 \u2014 Live", "Live", true},  // em dash
      {"2003 / Live", "Live", false},
      {"Blue", "Red", false},
      {"", "", false},
      {"", "Blue", false},
      {"Blue", "", false},
      {"   ", "   ", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " | " + c.b);
    EXPECT_EQ(compatibleFolderAlbumTitles(c.a, c.b), c.want);
  }
}

}  // namespace
}  // namespace orvane::graph
