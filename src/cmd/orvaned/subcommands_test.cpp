// The maintenance and dataset subcommands.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cmd/orvaned/datasets.h"
#include "imdbds/store.h"
#include "cmd/orvaned/maintenance.h"
#include "graph/libraries/libraries.h"
#include "graph/store.h"
#include "server/testing/recorder.h"
#include "storage/file_uri.h"

namespace orvane::orvaned {
namespace {
// The cases' own names, apart from the neighbouring test files' in a
// compiler batch.
namespace subcommands {

// The last of the backfill's own lines. The server under it may still log
// while it shuts down (import workers ending, a nightly maintenance task
// cancelled when the backfill ran inside its window).
std::string lastBackfillLine(const std::vector<std::string>& lines) {
  // Searches from the end, so the newest matching line wins and shutdown lines after it are
  // skipped. With no match the result is an empty string, which makes the caller's comparison fail
  // with a readable message.
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    // The trailing space is part of the match. Starting, progress, complete, done and failed lines
    // all carry this prefix, while "music repair" lines do not.
    if (it->starts_with("backfill ")) return *it;
  }
  return {};
}

using server::testing::LogCapture;
using server::testing::TempDir;

// The rows pin down how arguments become targets: pieces are split at commas, trimmed and matched
// without regard to case, "mb" and "mbds" both mean musicbrainz, and repeats are dropped with
// first-seen order kept. So "MB, discogs" then "imdb,all" gives musicbrainz, discogs, imdb, with
// "all" adding nothing new. No arguments selects all three, but an argument holding only
// separators is an error.
TEST(Datasets, TargetTable) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> want;
    // Empty means the row must succeed and want is compared; otherwise the row must fail with
    // exactly this text. An unknown name is quoted as typed, with its spaces and capitals.
    std::string err;
  };
  const std::vector<Case> cases = {
      {{}, {"imdb", "discogs", "musicbrainz"}, ""},
      {{"MB, discogs", "imdb,all"}, {"musicbrainz", "discogs", "imdb"}, ""},
      {{"mbds", "musicbrainz", " Mb "}, {"musicbrainz"}, ""},
      {{" , "}, {}, "no datasets selected"},
      {{"Discogs,films"}, {}, "unknown dataset \"films\""},
      {{"imdb", " Films "}, {}, "unknown dataset \" Films \""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    auto got = normalizeDatasetTargets(c.args);
    if (c.err.empty()) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, c.want);
    } else {
      // Must stop the test here, because the next line reads the error of a result that has to be
      // a failure.
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.err);
    }
  }
}

// Passes a fake preparer in place of the real one, so the order of targets and the stop on failure
// can be checked without any dump files.
TEST(Datasets, PreparationStopsAtTheFirstFailure) {
  TempDir dir;
  Config cfg;
  cfg.DBPath = (dir.path() / "data" / "library.db").string();
  std::vector<std::string> prepared;
  auto fake = [&](const base::Context&, const std::string& dataDir, const std::string& target) {
    // The data directory handed to the preparer is the parent of the database path, not a setting
    // of its own.
    EXPECT_EQ(dataDir, (dir.path() / "data").string());
    prepared.push_back(target);
    // A default-constructed Error means success, so imdb passes and discogs fails. "all" would go
    // on to musicbrainz, whose absence from prepared shows that the loop ended.
    return target == "discogs" ? base::Error::New("discogs: no dump set available") : base::Error();
  };
  LogCapture log;
  auto err = prepareDatasetsFromArgs(base::Context::Background(), {"all"}, cfg, fake);
  EXPECT_EQ(err.message(), "discogs: no dump set available");
  EXPECT_EQ(prepared, (std::vector<std::string>{"imdb", "discogs"}));
  // Each target is announced before its work and marked complete only on success, so the failing
  // target leaves just its opening line.
  EXPECT_EQ(log.lines(),
            (std::vector<std::string>{"datasets prepare: imdb", "datasets prepare: imdb complete",
                                      "datasets prepare: discogs"}));

  // An unknown name fails before anything is built.
  prepared.clear();
  // Discogs is valid and comes first, yet prepared stays empty: the whole list is resolved before
  // the first target runs.
  err = prepareDatasetsFromArgs(base::Context::Background(), {"Discogs,films"}, cfg, fake);
  EXPECT_EQ(err.message(), "unknown dataset \"films\"");
  EXPECT_TRUE(prepared.empty());
}

TEST(Datasets, CommandLines) {
  TempDir dir;
  Config cfg;
  // The database sits directly in the temporary directory here, so the dataset folders named in
  // the messages are its immediate children.
  cfg.DBPath = (dir.path() / "library.db").string();
  struct Case {
    std::vector<std::string> args;
    bool refdata;
    std::string line;
  };
  // Shared by both commands: datasets prepare appends the hint to it, refdata reports it bare.
  const std::string noDiscogs =
      "discogs: no complete local dump set in " + dir.path().string() +
      "/discogs; the Discogs dump files read from there: discogs_<yyyymmdd>_artists.xml.gz, "
      "discogs_<yyyymmdd>_labels.xml.gz, discogs_<yyyymmdd>_masters.xml.gz and "
      "discogs_<yyyymmdd>_releases.xml.gz, all four of one date";
  // With downloads off, the preparation says how to turn them on.
  const std::string hint =
      " (downloads are off: put the files there, or set QUORVEX_DATASET_DOWNLOAD=1 to download "
      "what is missing; orvaned datasets --help tells more)";
  // The prepare rows expect downloads off, so they depend on the environment not setting
  // QUORVEX_DATASET_DOWNLOAD=1. "Prepare" yields the usage line because the subcommand, unlike
  // dataset names, is case-sensitive. In the last row the doubled "musicbrainz:" is expected: one
  // comes from the command's prefix, the other from the error itself.
  const std::vector<Case> cases = {
      {{"prepare", "bogus"}, false, "datasets prepare: unknown dataset \"bogus\""},
      {{"Prepare"},
       false,
       "usage: orvaned datasets prepare [-force] <imdb|discogs|musicbrainz|all>"},
      {{}, false, "usage: orvaned datasets prepare [-force] <imdb|discogs|musicbrainz|all>"},
      {{"prepare", "discogs"}, false, "datasets prepare: " + noDiscogs + hint},
      {{"prepare", "musicbrainz"},
       false,
       "datasets prepare: musicbrainz: no complete local dumps in " + dir.path().string() +
           "/musicbrainz (need at least artist.tar.xz)" + hint},
      {{"prepare", "imdb"},
       false,
       "datasets prepare: imdb: no title.basics.tsv.gz in " + dir.path().string() +
           "/imdb; the IMDb dataset files read from there: " + imdbds::dumpFilesText() + hint},
      {{},
       true,
       "usage: orvaned refdata <discogs|musicbrainz|all|match artist title [year] [tracks]>"},
      {{"imdb"}, true, "refdata: unknown subcommand \"imdb\""},
      {{"match", "Artist"}, true, "usage: orvaned refdata match <artist> <title> [year] [tracks]"},
      {{"all"}, true, "refdata: discogs: " + noDiscogs},
      {{"musicbrainz"},
       true,
       "refdata: musicbrainz: musicbrainz: no complete local dumps in " + dir.path().string() +
           "/musicbrainz (need at least artist.tar.xz)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    LogCapture log;
    int status = c.refdata ? runRefData(c.args, cfg) : runDatasets(c.args, cfg);
    EXPECT_EQ(status, 1);
    auto lines = log.lines();
    ASSERT_FALSE(lines.empty());
    // Only the final line is compared, since a prepare run also logs its opening line for the
    // target before the failure.
    EXPECT_EQ(lines.back(), c.line);
  }
}

TEST(Backfill, ProgressLines) {
  std::vector<std::string> got;
  // Import progress is thinned to multiples of 100, so 50 and 150 yield nothing while 100 is
  // printed. The 201 row shows that the done phase is printed whatever its count.
  for (auto [processed, phase] : std::vector<std::pair<int64_t, std::string>>{{0, "walk"},
                                                                              {50, "import"},
                                                                              {100, "import"},
                                                                              {150, "import"},
                                                                              {200, "done"},
                                                                              {201, "done"}}) {
    core::ScanProgress p;
    p.libraryId = "lib1";
    p.phase = phase;
    p.found = 250;
    p.processed = processed;
    if (auto line = backfillProgressLine(p)) got.push_back(*line);
  }
  EXPECT_EQ(got, (std::vector<std::string>{
                     "backfill lib1 phase=walk found=250 processed=0",
                     "backfill lib1 phase=import found=250 processed=100",
                     "backfill lib1 phase=done found=250 processed=200",
                     "backfill lib1 phase=done found=250 processed=201",
                 }));
}

TEST(Backfill, ReportLines) {
  server::maintenance::BackfillReport music;
  music.Name = "Music";
  music.ModeID = "music";
  music.Found = 12;
  music.Processed = 11;
  // Printed in seconds rounded to three decimals: 1234567 microseconds becomes 1.235s.
  music.Duration = std::chrono::microseconds(1234567);
  // The queue field shows unfinished over total, where unfinished is pending plus running: 3 + 1
  // of 9 prints as 4/9.
  music.AnalysisQueue.total = 9;
  music.AnalysisQueue.pending = 3;
  music.AnalysisQueue.running = 1;
  music.EnrichQueue.total = 5;
  music.ArtistRepair.PollutedArtists = 1;
  music.ArtistRepair.CollaborationComposers = 14;
  music.ArtworkRows = 7;
  // Copying keeps the non-zero repair counts, so the single line expected for films proves that
  // the repair line depends on the mode and not on the counts.
  server::maintenance::BackfillReport films = music;
  films.Name = "Films";
  films.ModeID = "movies";
  films.ArtworkRows = 3;

  EXPECT_EQ(backfillReportLines(films),
            (std::vector<std::string>{"backfill complete library=Films mode=movies found=12 "
                                      "processed=11 duration=1.235s analysis_queue=4/9 "
                                      "enrich_queue=0/5"}));
  auto lines = backfillReportLines(music);
  // Guards the index below; a missing repair line would otherwise be read out of bounds.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1],
            "music repair library=Music polluted_artists=1 collabs=0 duplicates=0 deleted=0 "
            "created=0 created_composers=0 rels_added=0 collab_edges=0 track_titles=0 "
            "album_titles=0 loose_single_albums=0 duplicate_tracks=0 duplicate_albums=0 "
            "composer_collabs=14");
  // Artwork counts are not added up across libraries: 7 and 3 give 7, not 10.
  EXPECT_EQ(backfillDoneLine({music, films}), "backfill done: 2 libraries artwork_entities=7");
  EXPECT_EQ(backfillDoneLine({}), "backfill done: 0 libraries artwork_entities=0");
}

TEST(Backfill, EmptyCatalogueAndUnknownLibrary) {
  TempDir dir;
  Config cfg;
  cfg.DBPath = (dir.path() / "data" / "library.db").string();
  // Paths that do not exist keep the outcome independent of media tools installed on the machine.
  cfg.FFmpegBinary = cfg.FFprobeBinary = cfg.FPcalcBinary = "/nonexistent/tool";
  {
    LogCapture log;
    // A blank library argument counts as no filter, logged as library=all, and an empty catalogue
    // is still a success.
    EXPECT_EQ(runBackfill("  ", cfg), 0);
    auto lines = log.lines();
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "backfill starting (db=" + cfg.DBPath + ", library=all)"),
              lines.end());
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lastBackfillLine(lines), "backfill done: 0 libraries artwork_entities=0");
  }
  {
    // A fresh capture for the second run, so the first run's done line cannot be mistaken for its
    // result.
    LogCapture log;
    EXPECT_EQ(runBackfill("lib-x", cfg), 1);
    auto lines = log.lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lastBackfillLine(lines), "backfill failed: library not found: lib-x");
  }
}

TEST(Backfill, ReimportsAFilmLibrary) {
  TempDir dir;
  Config cfg;
  cfg.DBPath = (dir.path() / "data" / "library.db").string();
  cfg.FFmpegBinary = cfg.FFprobeBinary = cfg.FPcalcBinary = "/nonexistent/tool";
  // With no job being taken, both films are still waiting when the report is built, which makes
  // the 2/2 expected below exact instead of dependent on timing.
  cfg.AnalysisWorkers = -1;  // the queued analysis stays queued
  const auto films = dir.path() / "films";
  std::filesystem::create_directories(films);
  for (const char* name : {"Heat (1995).mkv", "Alien (1979).mkv"}) {
    // The temporary stream closes at the end of the statement, so the file is on disk before the
    // backfill walks the folder. The content is not valid video, yet both files must count as
    // processed.
    std::ofstream(films / name, std::ios::binary) << "not really a film";
  }
  {
    std::filesystem::create_directories(dir.path() / "data");
    auto store = graph::Store::Open(cfg.DBPath);
    ASSERT_TRUE(store) << store.error().message();
    core::Library lib{.name = "Films",
                      .modeId = "movies",
                      .type = "movies",
                      .folders = {{.uri = storage::FileURI(films.string())}}};
    auto created = (*store)->libraries().CreateLibrary(base::Context::Background(), lib);
    ASSERT_TRUE(created) << created.error().message();
    // The store is closed before the backfill opens the same database path; a returned Error that
    // tests true means the close failed.
    ASSERT_FALSE((*store)->Close());
  }

  LogCapture log;
  ASSERT_EQ(runBackfill("", cfg), 0);
  auto lines = log.lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lastBackfillLine(lines), "backfill done: 1 libraries artwork_entities=0");
  auto complete = std::find_if(lines.begin(), lines.end(), [](const std::string& l) {
    // The prefix stops before the duration, which differs from run to run.
    return l.starts_with("backfill complete library=Films mode=movies found=2 processed=2 ");
  });
  // Has to end the test on a miss, since the iterator is dereferenced next.
  ASSERT_NE(complete, lines.end()) << testing::PrintToString(lines);
  // Both films wait for their analysis; the catalogue keeps them.
  EXPECT_NE(complete->find(" analysis_queue=2/2 "), std::string::npos) << *complete;
  // The two spaces are intended: the artwork phase belongs to no single library, so its library id
  // is empty.
  EXPECT_NE(std::find(lines.begin(), lines.end(), "backfill  phase=artwork found=0 processed=0"),
            lines.end());
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "data" / "secret.key"));
}

}  // namespace subcommands
}  // namespace
}  // namespace orvane::orvaned
