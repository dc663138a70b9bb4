/*
 * Runs the chiptune import on small files built in memory and checks the entities, edges, file
 * links and follow-up requests it produces. The first fixture writes each file below a temporary
 * directory, whose folder names serve as fallback artist and album, and passes hooks that record
 * the requests in order. Its cases import into a recording sink, and one of them also swaps in a
 * provider that cannot open files and a context cancelled beforehand. The last case goes through a
 * catalog writer instead: the file has to be registered first to get its id, and the write
 * committed before the rows are queried.
 */
#include "mode/music/chiptune_import.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "graph/scan/scan_writers.h"
#include "mode/music/chiptune_test_util.h"
#include "mode/music/import_test_fixture.h"
#include "mode/music/import_test_sink.h"
#include "storage/file_uri.h"
#include "storage/local_provider.h"

namespace orvane::mode::music {
namespace {

using testing::FileRoleSink;
using testutil::chunk;
using testutil::gbs;
using testutil::gzip;
using testutil::nsf;
using testutil::spc;

// --- header bytes ---

std::string nsfe(int songs, std::string_view auth, std::string_view tlbl) {
  // Byte 8 of the INFO body holds the song count; the other bytes stay zero.
  std::string info(10, '\0');
  info[8] = static_cast<char>(songs);
  return "NSFE" + chunk("INFO", info) + chunk("auth", auth) + chunk("tlbl", tlbl) +
         chunk("NEND", "");
}

// A VGM file with a GD3 tag of the given strings (track, -, game, -, -, -,
// author), or the bare header without a tag.
std::string vgm(bool withGd3, std::u16string_view track = {}, std::u16string_view game = {},
                std::u16string_view author = {}) {
  // The helper appends a GD3 block even for an empty list, so the result is cut back to the 64
  // header bytes, with a tag offset of 0.
  if (!withGd3) return testutil::vgm({}, 0).substr(0, 64);
  return testutil::vgm(
      {std::u16string(track), u"", std::u16string(game), u"", u"", u"", std::u16string(author)});
}

// Gives each test its own directory, a local provider and two lists of recorded requests.
class ChiptuneImportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The fresh id in the name keeps tests that run at the same time out of each other's files.
    dir_ = std::filesystem::temp_directory_path() / ("orvane-chip-" + base::NewID());
    provider_ = storage::NewLocal(nullptr);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Writes the bytes below dir_ and describes them as the scan would. The folders in rel matter:
  // in "Art/Alb/plain.vgm" they supply the artist "Art" and the album "Alb" when the header has
  // none.
  core::File write(const std::string& rel, const std::string& bytes) {
    const auto path = dir_ / rel;
    std::filesystem::create_directories(path.parent_path());
    // The temporary stream closes at the end of this statement, so the bytes are written out
    // before the import opens the file.
    std::ofstream(path, std::ios::binary) << bytes;
    // rel needs a dot in its file name, since the extension is whatever follows the last one.
    const std::string ext = rel.substr(rel.rfind('.') + 1);
    return core::File{.uri = storage::FileURI(path.string()),
                      .path = path.string(),
                      .size = static_cast<int64_t>(bytes.size()),
                      .extension = ext,
                      .detectedType = "chiptune"};
  }

  // The hooks append to members of the fixture, so two imports within one test add up in the same
  // lists.
  base::Error import(core::ScanSink& sink, const core::File& file, const std::string& fileId,
                     const base::Context& ctx = base::Context::Background()) {
    core::ScanContext scan{
        .sink = &sink,
        .analyze =
            [&](const base::Context&, const core::ScanAnalysisRequest& r) {
              analyses_.push_back(r);
              return base::Error();
            },
        .enrich =
            [&](const base::Context&, const std::string& id) {
              enriched_.push_back(id);
              return base::Error();
            },
    };
    return importChiptune(ctx, provider_.get(), fileId, scan, file);
  }

  static const core::Entity& album(const FileRoleSink& sink) {
    auto albums = sink.ofType("music.album");
    // EXPECT is used because gtest's ASSERT macros return without a value and do not compile in a
    // function that returns one.
    EXPECT_EQ(albums.size(), 1u);
    // The returned reference points to this shared copy, which the next call overwrites. A test
    // that needs the album for longer copies it.
    static core::Entity last;
    last = albums.empty() ? core::Entity{} : albums.front();
    return last;
  }
  // Track entities in song order (by their "subsong" attribute).
  static std::vector<core::Entity> tracks(const FileRoleSink& sink) {
    auto out = sink.ofType("music.track");
    // The sink's order is not relied on; sorting by index lets a test address song i as element i.
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
      return a.attrs.at("subsong").as_int64() < b.attrs.at("subsong").as_int64();
    });
    return out;
  }

  std::filesystem::path dir_;
  std::unique_ptr<storage::LocalProvider> provider_;
  std::vector<core::ScanAnalysisRequest> analyses_;
  std::vector<std::string> enriched_;
};

// The header names both game and composer, so the folders "Chips/Folder" must not show up in the
// album name.
TEST_F(ChiptuneImportTest, NSFThreeUnnamedSongs) {
  FileRoleSink sink;
  const core::File file = write("Chips/Folder/game.nsf", nsf(3, "Game", "Composer"));
  ASSERT_FALSE(import(sink, file, "f1"));

  const core::Entity a = album(sink);
  EXPECT_EQ(a.canonicalName, "Composer \u2014 Game");
  EXPECT_EQ(a.sortName, "Game");
  EXPECT_EQ(a.attrs.at("subsongs").as_int64(), 3);
  EXPECT_EQ(a.attrs.at("system").as_string(), "NES");
  EXPECT_TRUE(a.attrs.at("chiptune").as_bool());

  const auto ts = tracks(sink);
  ASSERT_EQ(ts.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const std::string n = std::to_string(i + 1);
    EXPECT_EQ(ts[i].canonicalName, "file:f1/subsong:" + std::to_string(i));
    // The padded number and its space come before the title, as in "001 Track 1".
    EXPECT_EQ(ts[i].sortName, "00" + n + " Track " + n);
    EXPECT_EQ(ts[i].attrs.at("title").as_string(), "Track " + n);
    EXPECT_EQ(ts[i].attrs.at("trackNo").as_int64(), i + 1);
    EXPECT_EQ(ts[i].attrs.at("albumId").as_string(), a.id);
    EXPECT_EQ(ts[i].attrs.at("ext").as_string(), "nsf");
  }
  std::vector<std::string> roles;
  for (const auto& [f, e, r] : sink.links) roles.push_back(r);
  EXPECT_EQ(roles, (std::vector<std::string>{"subsong:0", "subsong:1", "subsong:2"}));
  EXPECT_EQ(sink.albumSources["f1"], a.id);

  // The header artist is also the composer, one entity with the artist.
  EXPECT_EQ(sink.ofType("music.artist").size(), 1u);
  EXPECT_EQ(sink.count("music.composed"), 4u);  // album + three tracks
  EXPECT_EQ(sink.count("music.has_track"), 3u);
  // One artist is linked to the album and to three tracks, which makes four edges.
  EXPECT_EQ(sink.count("music.by"), 4u);

  const std::string artist = sink.idOf("music.artist", "Composer");
  const std::string format = sink.idOf("music.format", "nsf");
  ASSERT_EQ(analyses_.size(), 1u);
  EXPECT_EQ(analyses_[0].reason, "import");
  EXPECT_EQ(analyses_[0].modeId, "music");
  EXPECT_EQ(analyses_[0].fileId, "f1");
  // The analysis list has format and artist ahead of the tracks. The enrichment list below leaves
  // the format out and puts the artist last.
  EXPECT_EQ(analyses_[0].entityIds,
            (std::vector<std::string>{a.id, format, artist, ts[0].id, ts[1].id, ts[2].id}));
  EXPECT_EQ(enriched_, (std::vector<std::string>{a.id, ts[0].id, ts[1].id, ts[2].id, artist}));
}

TEST_F(ChiptuneImportTest, NSFeNamesWithAGap) {
  FileRoleSink sink;
  using namespace std::string_literals;
  // The s suffix keeps the embedded NULs, at which a plain literal would end. The doubled NUL
  // after "Opening" is an empty second name, so song 2 falls back to its number while song 3 keeps
  // its own name.
  const core::File file =
      write("x/y/t.nsfe", nsfe(3, "Title\0Author\0Copyright\0"s, "Opening\0\0Ending\0\0"s));
  ASSERT_FALSE(import(sink, file, "f1"));
  const auto ts = tracks(sink);
  ASSERT_EQ(ts.size(), 3u);
  EXPECT_EQ(ts[0].attrs.at("title").as_string(), "Opening");
  EXPECT_EQ(ts[1].attrs.at("title").as_string(), "Track 2");
  EXPECT_EQ(ts[2].attrs.at("title").as_string(), "Ending");
  EXPECT_EQ(album(sink).canonicalName, "Author \u2014 Title");
}

// Neither the title "<?>" nor the empty artist is usable, so both come from the folders. A folder
// artist is not a composer, hence no composed edges.
TEST_F(ChiptuneImportTest, EmptyHeaderTakesTheFolders) {
  FileRoleSink sink;
  const core::File file = write("Folder Artist/Folder Album/x.nsf", nsf(1, "<?>", ""));
  ASSERT_FALSE(import(sink, file, "f1"));
  EXPECT_EQ(album(sink).canonicalName, "Folder Artist \u2014 Folder Album");
  EXPECT_EQ(sink.count("music.composed"), 0u);
}

// The credit is split for the artists but kept whole for the composer, so a third artist entity
// named "Alpha feat. Beta" carries the composed edges.
TEST_F(ChiptuneImportTest, SplitCreditGivesTwoArtistsAndOneComposer) {
  FileRoleSink sink;
  const core::File file = write("a/b/g.gbs", gbs(1, "Pocket", "Alpha feat. Beta"));
  ASSERT_FALSE(import(sink, file, "f1"));
  const core::Entity a = album(sink);
  EXPECT_EQ(a.attrs.at("artist").as_string(), "Alpha, Beta");
  EXPECT_EQ(a.attrs.at("system").as_string(), "Game Boy");
  EXPECT_EQ(sink.count("music.collaborated_with"), 2u);
  const std::string composer = sink.idOf("music.artist", "Alpha feat. Beta");
  // Without a composer id the comparison in the loop below would mean nothing, so the test stops
  // here.
  ASSERT_FALSE(composer.empty());
  for (const auto& r : sink.rels) {
    if (r.relType == "music.composed") EXPECT_EQ(r.fromEntityId, composer);
  }
}

TEST_F(ChiptuneImportTest, VGMVGZSPCAndMOD) {
  struct Case {
    std::string rel, bytes, albumName, firstTitle, system;
    size_t composed;
  };
  // composed is 2 where the header names an author, one edge for the album and one for the single
  // track, and 0 otherwise. The broken gzip file still imports as one track and keeps its system.
  const Case cases[] = {
      {"Art/Alb/plain.vgm", vgm(false), "Art \u2014 Alb", "Track 1", "VGM", 0},
      {"Art/Alb/tagged.vgz", gzip(vgm(true, u"Stage 1", u"Quest", u"Maker")), "Maker \u2014 Quest",
       "Stage 1", "VGM", 2},
      {"Art/Alb/broken.vgz", "not gzip at all", "Art \u2014 Alb", "Track 1", "VGM", 0},
      {"Art/Alb/s.spc", spc("Field", "Saga", "Writer"), "Writer \u2014 Saga", "Field", "SNES", 2},
      {"Art/Alb/song.mod", "M.K. whatever", "Art \u2014 Alb", "Track 1", "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rel);
    // A new sink for each case starts the counts at zero, although the file id is the same.
    FileRoleSink sink;
    ASSERT_FALSE(import(sink, write(c.rel, c.bytes), "f1"));
    const core::Entity a = album(sink);
    EXPECT_EQ(a.canonicalName, c.albumName);
    EXPECT_EQ(a.attrs.at("subsongs").as_int64(), 1);
    if (c.system.empty()) {
      EXPECT_FALSE(a.attrs.contains("system"));
    } else {
      EXPECT_EQ(a.attrs.at("system").as_string(), c.system);
    }
    const auto ts = tracks(sink);
    ASSERT_EQ(ts.size(), 1u);
    EXPECT_EQ(ts[0].attrs.at("title").as_string(), c.firstTitle);
    EXPECT_EQ(sink.count("music.composed"), c.composed);
  }
}

// The track names depend on file id and song index alone, so a second import under "f1" must
// update the two tracks instead of adding more.
TEST_F(ChiptuneImportTest, ReimportKeepsTrackIDs) {
  FileRoleSink sink;
  const core::File file = write("a/b/g.nsf", nsf(2, "G", "C"));
  ASSERT_FALSE(import(sink, file, "f1"));
  auto first = tracks(sink);
  ASSERT_FALSE(import(sink, file, "f1"));
  auto second = tracks(sink);
  ASSERT_EQ(second.size(), 2u);
  EXPECT_EQ(first[0].id, second[0].id);
  EXPECT_EQ(first[1].id, second[1].id);
}

// A provider whose files cannot be opened.
class UnreadableProvider final : public core::StorageProvider {
 public:
  std::unique_ptr<core::DirFS> FS(std::string_view) override { return nullptr; }
  std::string Join(std::string_view uri, const std::vector<std::string>&) const override {
    return std::string(uri);
  }
  base::Result<std::vector<core::DirEntry>> List(const base::Context&, std::string_view) override {
    return base::Error::New("no listing");
  }
  base::Result<std::unique_ptr<core::ReadSeekCloser>> Open(const base::Context&,
                                                           std::string_view) override {
    // The import takes this error as a file without a header and does not pass it on.
    return base::Error::New("permission denied");
  }
  std::string Scheme() const override { return "file"; }
  base::Result<core::FileStat> Stat(const base::Context&, std::string_view) override {
    return base::Error::New("no stat");
  }
};

// Covers two ways to end up without header tracks: a file that cannot be opened, which still
// succeeds, and a context cancelled before the start, which fails between the album and the first
// track.
TEST_F(ChiptuneImportTest, UnreadableFileAndCancellation) {
  FileRoleSink sink;
  UnreadableProvider unreadable;
  core::File missing{
      .uri = "file:///lib/A/B/gone.nsf", .path = "/lib/A/B/gone.nsf", .extension = "nsf"};
  // Neither hook is set, so this also shows that the import succeeds without them.
  core::ScanContext plain{.sink = &sink};
  ASSERT_FALSE(importChiptune(base::Context::Background(), &unreadable, "f1", plain, missing));
  EXPECT_EQ(album(sink).canonicalName, "A \u2014 B");
  EXPECT_EQ(tracks(sink).size(), 1u);

  FileRoleSink cancelled;
  auto cc = base::WithCancel(base::Context::Background());
  cc.cancel();
  base::Error err = import(cancelled, write("a/b/c.nsf", nsf(2, "G", "C")), "f2", cc.ctx);
  EXPECT_TRUE(err.Is(base::kErrCanceled));
  EXPECT_TRUE(cancelled.ofType("music.track").empty());
  EXPECT_EQ(cancelled.ofType("music.album").size(), 1u);  // written before, kept
}

class ChiptuneCatalogTest : public testing::CatalogFixture {};

// Checks against real tables that two songs of one file keep two links, told apart by their roles.
TEST_F(ChiptuneCatalogTest, OneLinkPerSubsong) {
  const auto path = dir_ / "Game Artist/Game/g.nsf";
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << nsf(2, "Game", "Game Artist");
  core::File file = fileAt(path.string());
  file.uri = storage::FileURI(path.string());
  auto provider = storage::NewLocal(nullptr);
  std::string fileId;
  auto w = store_->scanWriters().BeginScanWrite(ctx_);
  ASSERT_TRUE(w);
  // The file row has to exist first, because its id goes into the track names and the file links.
  auto id = (*w)->UpsertFile(file);
  ASSERT_TRUE(id);
  fileId = *id;
  core::ScanContext scan{.sink = w->get()};
  ASSERT_FALSE(importChiptune(ctx_, provider.get(), fileId, scan, file));
  ASSERT_FALSE((*w)->Commit(ctx_));

  EXPECT_EQ(rows("SELECT e.canonical_name, fe.role FROM file_entities fe JOIN entities e "
                 "ON e.id = fe.entity_id WHERE fe.file_id = ? ORDER BY fe.role",
                 {fileId}),
            (std::vector<std::string>{"file:" + fileId + "/subsong:0|subsong:0",
                                      "file:" + fileId + "/subsong:1|subsong:1"}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM entities WHERE type='music.album'"), 1);
  // The role of a has_track edge is the padded track number with its trailing space, so sorting by
  // role gives song order.
  EXPECT_EQ(rows("SELECT role FROM relationships WHERE rel_type='music.has_track' ORDER BY role"),
            (std::vector<std::string>{"001 ", "002 "}));
}

}  // namespace
}  // namespace orvane::mode::music
