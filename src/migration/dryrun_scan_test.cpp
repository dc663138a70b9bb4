// The dry run against a catalogue that the real import made of generated
// film clips: it changes nothing but the staging rows, repeats itself
// exactly, and listening meanwhile does not spoil it.
#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/text.h"
#include "graph/artwork/artworks.h"
#include "graph/testing/table_dump.h"
#include "graph/playstate/play_events.h"
#include "graph/playstate/playstate.h"
#include "migration/dryrun.h"
#include "mode/movies/movies.h"
#include "proc/process.h"
#include "server/scan/library_scan.h"
#include "server/testing/import_run.h"

namespace orvane::migration {
namespace {

namespace fs = std::filesystem;

using Dump = graph::testing::TableDump;

// The base fixture supplies the server, the scratch directory and the ffmpeg path. The test below
// is one long sequence, so each step works on the catalogue as the steps before it left it.
class DryRunScannedTest : public server::testing::ImportRunTest {
 protected:
  // A skip or fatal failure in the base SetUp ends just that function, so it is asked for here;
  // without the early return the lines below would run on a base that is not set up.
  void SetUp() override {
    ImportRunTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    fs::create_directories(dir_ / "films");
    registry_.Register(mode::movies::NewMode());
  }

  // ffmpeg draws a 32x32 test pattern of the given length in seconds, so no film is kept with the
  // test. The ASSERT leaves this helper, not the calling test.
  void makeFilm(const std::string& name, const std::string& duration) {
    proc::SpawnSpec spec;
    spec.path = ffmpeg_;
    spec.args = {"-v",   "error",
                 "-f",   "lavfi",
                 "-i",   "testsrc=size=32x32:rate=5:duration=" + duration,
                 "-c:v", "mpeg4",
                 "-y",   (dir_ / "films" / name).string()};
    auto ran = proc::Run(ctx_, spec, {});
    ASSERT_TRUE(ran && !ran->exit) << (ran ? ran->err : ran.error().message());
  }

  Dump dump() { return graph::testing::DumpTables(store_->DB(), ctx_); }

  // Each reading of the clock is one second later than the last, from 1800000001 on, so the times
  // written by two runs differ.
  base::Result<Report> dryRun(const Manifest& m, const std::vector<PathMap>& maps) {
    DryRunOptions opts;
    opts.clock = [this] { return base::Time::FromUnix(1800000000 + ++ticks_); };
    return DryRun(ctx_, *store_, maps, m, opts);
  }

  int64_t revision() {
    auto r = store_->MigrationGraphRevision(ctx_);
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : -1;
  }

  int ticks_ = 0;
  server::testing::ScanDoneHub hub_;  // outlives the server (the base's TearDown ends it)
};

TEST_F(DryRunScannedTest, ChangesOnlyStagingRowsRepeatsAndStaysCurrentThroughListening) {
  makeFilm("Heat (1995).mkv", "0.4");
  makeFilm("Alien (1979).mkv", "0.6");
  startServer(&hub_);
  const core::Library films = createLibrary("movies", "films");
  ASSERT_FALSE(server_->scan().startLibraryScanPath(films.id, "manual", ""));
  ASSERT_TRUE(hub_.waitScans(1));
  // waitScans covers the scan; the import work is awaited separately, and the server is dropped
  // after both so that its writes cannot fall between two dumps.
  ASSERT_TRUE(waitDrained()) << "the import never drained";
  // Nothing but this test writes the catalogue from here on.
  server_.reset();

  // A Plex manifest of the scanned films as a Windows server reports them,
  // one of them with a size that contradicts the file, and a playlist.
  Manifest m;
  m.source = {.type = "plex", .instanceId = "machine-1"};
  m.snapshotAt = base::Time::FromUnix(1700000000);
  std::vector<std::string> keys;
  // A tab parts path and size, and the order by path fixes the keys: Alien gets 100, Heat 101.
  for (const std::string& line :
       texts("SELECT f.path || char(9) || f.size FROM files f ORDER BY f.path")) {
    const auto tab = line.find('\t');
    const std::string path = line.substr(0, tab);
    Item it;
    it.key = std::to_string(100 + keys.size());
    it.type = "movie";
    it.title = fs::path(path).stem().string();
    const std::string name = fs::path(path).filename().string();
    // The name is put in lower case and the folder written as E:\PLEX\Films, while the map below
    // says e:\plex\films and the file on disk is Alien (1979).mkv. A match therefore needs both
    // the folder and the name compared without letter case.
    it.parts = {{.path = "E:\\PLEX\\Films\\" + base::AsciiLower(name),
                 .size = std::stoll(line.substr(tab + 1))}};
    keys.push_back(it.key);
    m.items.push_back(std::move(it));
  }
  ASSERT_EQ(m.items.size(), 2u);
  // The same path as item 100 with one byte more: the file is found but its size contradicts, so
  // this item stays unmatched.
  Item wrong = m.items[0];
  wrong.key = "199";
  wrong.parts[0].size += 1;
  m.items.push_back(wrong);
  m.collections = {{.key = "playlist:1", .name = "Both", .kind = "playlist", .itemKeys = keys}};
  // Seal comes after the last edit of m, since its hash covers the items and a later change would
  // make the dry run refuse the manifest.
  ASSERT_FALSE(Seal(m));
  const std::vector<PathMap> maps = {
      {.sourceRoot = "e:\\plex\\films", .orvaneRoot = (dir_ / "films").string()}};

  const Dump before = dump();
  auto first = dryRun(m, maps);
  ASSERT_TRUE(first) << first.error().message();
  const Dump after = dump();
  EXPECT_EQ(first->counts.at("automatic"), 2);
  // One item without a match counts twice, as the status and as the rule of that name, so the
  // single wrong item gives 2.
  EXPECT_EQ(first->counts.at("unmatched"), 2);
  EXPECT_EQ(first->counts.at("collection_ready"), 1);
  for (const auto& [table, lines] : after) {
    SCOPED_TRACE(table);
    if (table.starts_with("import_")) continue;
    EXPECT_EQ(lines, before.at(table));
  }
  for (const char* table : {"import_sources", "import_runs", "import_items", "import_parts",
                            "import_matches", "import_part_matches", "import_path_maps"}) {
    EXPECT_TRUE(before.at(table).empty()) << table;
    EXPECT_FALSE(after.at(table).empty()) << table;
  }

  // The staged rows that must stay put (times apart).
  const auto staged = [&] {
    Dump out = dump();
    Dump keep;
    for (const char* table :
         {"import_items", "import_parts", "import_matches", "import_part_matches"}) {
      keep[table] = out[table];
    }
    // updated_at moves when the run is repeated, so just the id, the state and the creation time
    // are compared.
    keep["import_runs"] = texts("SELECT id || state || created_at FROM import_runs");
    return keep;
  };
  const Dump stagedFirst = staged();
  const int64_t rev = revision();
  auto second = dryRun(m, maps);
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(second->runId, first->runId);
  EXPECT_EQ(staged(), stagedFirst);

  // Listening, progress and a new cover.
  const std::string entity = first->matches[0].orvaneEntityId;
  ASSERT_FALSE(entity.empty());
  graph::PlayEvent play{.entityId = entity, .eventType = "play", .positionSec = 0.2};
  ASSERT_TRUE(store_->playEvents().RecordPlayEvent(ctx_, play));
  play.eventType = "complete";
  ASSERT_TRUE(store_->playEvents().RecordPlayEvent(ctx_, play));
  core::PlaybackProgress progress;
  progress.entityId = entity;
  progress.positionSec = 0.1;
  progress.durationSec = 0.4;
  ASSERT_TRUE(store_->playState().UpsertProgress(ctx_, progress));
  ASSERT_FALSE(store_->artworks().AddArtwork(
      {.entityId = entity, .kind = "poster", .uri = "file:///covers/heat.jpg", .source = "user"}));
  const auto art = texts("SELECT id FROM artwork WHERE uri='file:///covers/heat.jpg'");
  ASSERT_EQ(art.size(), 1u);
  ASSERT_FALSE(store_->artworks().SetArtworkSelection(ctx_, entity, art[0], "owner"));
  // The plays were counted into the entity's attributes.
  EXPECT_EQ(
      count("SELECT json_extract(attrs,'$.playCount') > 0 FROM entities WHERE id='" + entity + "'"),
      1);
  EXPECT_EQ(revision(), rev);

  auto third = dryRun(m, maps);
  ASSERT_TRUE(third) << third.error().message();
  EXPECT_EQ(staged(), stagedFirst);
}

}  // namespace
}  // namespace orvane::migration
