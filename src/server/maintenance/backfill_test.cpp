// The library backfill: the algorithm over scripted steps, the import
// queuing hooks, and Server::Backfill over a real catalogue on a temporary
// file with a scripted mode.
#include "server/maintenance/backfill.h"

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/sqlite/sqlite.h"
#include "core/sink.h"
#include "graph/catalog/catalog.h"
#include "graph/libraries/libraries.h"
#include "graph/store.h"
#include "graph/testing/test_store.h"
#include "modes/registry.h"
#include "server/scan/library_scan.h"
#include "server/server.h"
#include "server/testing/library_scan_peer.h"
#include "server/testing/recorder.h"
#include "storage/file_uri.h"
#include "storage/local_provider.h"
#include "storage/resolver.h"

namespace orvane::server {
namespace {
// The cases' own names, apart from the neighbouring test files' in a
// compiler batch.
namespace backfill {

using maintenance::analyzeOnImport;
using maintenance::ArtistRepairCounts;
using maintenance::artistRepairEventFields;
using maintenance::backfillLibraries;
using maintenance::BackfillReport;
using maintenance::BackfillServices;
using maintenance::enqueueEnrichJob;
using maintenance::enrichOnImport;
using maintenance::ImportQueueHooks;
using scan::LibraryScanServices;

namespace fs = std::filesystem;

// One context shared by all cases. It is never cancelled; a case that needs an ended context
// derives its own with WithCancel.
const base::Context& bg() {
  static const base::Context ctx = base::Context::Background();
  return ctx;
}

// A mode whose walk is the test's script; it keeps what each scan was given.
class ScriptedMode final : public core::ServerMode {
 public:
  using Script = std::function<base::Error(const base::Context&, const core::ScanContext&)>;
  // The id serves as the name too. A null script is allowed and makes Scan succeed without
  // reporting anything.
  ScriptedMode(std::string id, Script script) : id_(std::move(id)), script_(std::move(script)) {}

  std::vector<core::EntityTypeDef> EntityTypes() const override { return {}; }
  base::Result<std::vector<core::HomeCard>> HomeCards(const base::Context&,
                                                      const core::HomeContext&) override {
    return std::vector<core::HomeCard>{};
  }
  std::string ID() const override { return id_; }
  std::vector<core::LibraryTypeDef> LibraryTypes() const override { return {}; }
  std::string Name() const override { return id_; }
  std::vector<core::NavSection> Nav() const override { return {}; }
  bool Recognize(const core::File&) const override { return true; }
  std::vector<core::RelationshipTypeDef> RelationshipTypes() const override { return {}; }
  // What the scan was given is noted before the script runs, so a scan that fails still counts as
  // scanned. The lock is released first, which leaves the script free to take its time or to call
  // the getters below.
  base::Error Scan(const base::Context& ctx, const core::ScanContext& scan) override {
    {
      std::lock_guard lock(mu_);
      scanned_.push_back(scan.library.id);
      hadEnrich_[scan.library.id] = static_cast<bool>(scan.enrich);
      // Once true, this stays true over later scans, so one check at the end covers all scans of
      // the mode.
      hadMetadata_ = hadMetadata_ || static_cast<bool>(scan.metadata);
      hadFolderStatus_ = hadFolderStatus_ || static_cast<bool>(scan.folderStatus);
    }
    return script_ ? script_(ctx, scan) : base::Error();
  }
  base::Result<std::vector<core::Collection>> SmartCollections(const base::Context&) override {
    return std::vector<core::Collection>{};
  }

  std::vector<std::string> scanned() {
    std::lock_guard lock(mu_);
    return scanned_;
  }
  bool hadEnrich(const std::string& libraryId) {
    std::lock_guard lock(mu_);
    // The index operator adds a false entry for an unknown id, so false means either scanned
    // without the hook or never scanned.
    return hadEnrich_[libraryId];
  }
  bool hadMetadataOrFolderStatus() {
    std::lock_guard lock(mu_);
    return hadMetadata_ || hadFolderStatus_;
  }

 private:
  const std::string id_;
  const Script script_;
  std::mutex mu_;
  std::vector<std::string> scanned_;       // guarded by mu_
  std::map<std::string, bool> hadEnrich_;  // guarded by mu_
  bool hadMetadata_ = false;               // guarded by mu_
  bool hadFolderStatus_ = false;           // guarded by mu_
};

// Builds a whole record so that the cases can compare with ==; the fields not named here keep
// their defaults on both sides.
core::ScanProgress progressOf(const std::string& libraryId, const std::string& phase, int64_t found,
                              int64_t processed) {
  core::ScanProgress p;
  p.libraryId = libraryId;
  p.phase = phase;
  p.found = found;
  p.processed = processed;
  return p;
}

// A script that reports walk and done for its library and asks for
// enrichment of one entity.
base::Error reportingScan(const base::Context& ctx, const core::ScanContext& scan) {
  const std::string& id = scan.library.id;
  // Two records with different processed counts show which one the report takes: the later one, 3
  // found and 2 processed.
  scan.progress(progressOf(id, "walk", 3, 0));
  scan.progress(progressOf(id, "done", 3, 2));
  // Asked in every mode. A music scan has no enrichment hook, and the request must then come back
  // without an error, or the run would fail there.
  return scan.RequestEnrichment(ctx, "entity-of-" + id);
}

// The scripted steps of a backfill and what was asked of them.
struct FakeSteps {
  std::vector<core::Library> libraries;
  // Held as the concrete type, so that a case can ask a mode afterwards what it was given.
  std::map<std::string, std::shared_ptr<ScriptedMode>> modes;
  base::Error listErr, repairErr, enrichErr, artworkErr;
  // Keeps the order of the repair, the library enrichment and the artwork step. The listing, the
  // mode lookup and the queue statistics leave no entry.
  std::vector<std::string> calls;
  std::vector<std::string> enriched;  // entity ids the enrichment hook got
  int64_t artworkEntities = 7;

  // The hooks hold a pointer to this object, so it must stay in place while they are in use.
  // Storage, sink and analyze are left unset because the scripts run with these steps don't touch
  // them.
  BackfillServices services() {
    BackfillServices s;
    s.listLibraries = [this](const base::Context&) -> base::Result<std::vector<core::Library>> {
      if (listErr) return listErr;
      return libraries;
    };
    s.mode = [this](const std::string& id) -> std::shared_ptr<core::ServerMode> {
      auto it = modes.find(id);
      // An id without a mode gives null, which the backfill turns into its "mode not installed"
      // error.
      return it == modes.end() ? nullptr : it->second;
    };
    s.enrich = [this](const base::Context&, const std::string& id) {
      enriched.push_back(id);
      return base::Error();
    };
    s.repairMusicArtists = [this](const base::Context&) -> base::Result<ArtistRepairCounts> {
      // Noted before the error is returned, so a failing step still shows up in calls; the two
      // other recording steps do the same.
      calls.push_back("repair");
      if (repairErr) return repairErr;
      // Only the first and the last count are set, to values that differ from 0 and from each
      // other, so that a repair result is easy to tell from the zeros of a library that had none.
      return ArtistRepairCounts{.PollutedArtists = 2, .CollaborationComposers = 5};
    };
    s.enqueueLibraryEnrichment = [this](const base::Context&, const core::Library& lib) {
      calls.push_back("enrich " + lib.id);
      return enrichErr;
    };
    // The same figures on each call, whatever was queued; the cases check only that they reach the
    // report.
    s.queueStats = [](const base::Context&) -> base::Result<graph::ImportQueueStats> {
      graph::ImportQueueStats st;
      st.analysis.total = 4;
      st.analysis.pending = 3;
      st.enrich.total = 2;
      return st;
    };
    s.backfillArtworkHashes = [this](const base::Context&) -> base::Result<int64_t> {
      calls.push_back("artwork");
      if (artworkErr) return artworkErr;
      return artworkEntities;
    };
    return s;
  }
};

// One library of an ordinary mode before one of the music mode, so a single run covers both
// branches. Each call makes new modes, and with them empty scan records.
FakeSteps twoLibraries() {
  FakeSteps f;
  f.libraries = {{.id = "films", .name = "Films", .modeId = "movies"},
                 {.id = "tunes", .name = "Tunes", .modeId = "music"}};
  f.modes["movies"] = std::make_shared<ScriptedMode>("movies", reportingScan);
  f.modes["music"] = std::make_shared<ScriptedMode>("music", reportingScan);
  return f;
}

// Four runs over fresh steps: both libraries, one by its id, a mode that reports nothing, and an
// empty library list.
TEST(BackfillLibraries, ReportsEveryLibraryInOrder) {
  FakeSteps f = twoLibraries();
  std::vector<core::ScanProgress> seen;
  std::vector<BackfillReport> reports;
  ASSERT_FALSE(backfillLibraries(
      bg(), f.services(), "", [&](const core::ScanProgress& p) { seen.push_back(p); }, reports));

  ASSERT_EQ(reports.size(), 2u);
  const auto& films = reports[0];
  const auto& tunes = reports[1];
  EXPECT_EQ(films.LibraryID, "films");
  EXPECT_EQ(films.Name, "Films");
  EXPECT_EQ(films.ModeID, "movies");
  EXPECT_EQ(films.Found, 3);
  EXPECT_EQ(films.Processed, 2);
  EXPECT_EQ(films.AnalysisQueue.total, 4);
  EXPECT_EQ(films.AnalysisQueue.pending, 3);
  EXPECT_EQ(films.EnrichQueue.total, 2);
  // The repair answers 2 and 5, but it doesn't run for the films library, whose counts must stay
  // 0.
  EXPECT_EQ(films.ArtistRepair.PollutedArtists, 0);
  EXPECT_EQ(films.ArtistRepair.CollaborationComposers, 0);
  EXPECT_EQ(tunes.ArtistRepair.PollutedArtists, 2);
  EXPECT_EQ(tunes.ArtistRepair.CollaborationComposers, 5);
  // The artwork step ran once and handled 7 entities; both reports carry that same 7.
  EXPECT_EQ(films.ArtworkRows, 7);
  EXPECT_EQ(tunes.ArtworkRows, 7);

  // The music scan had no enrichment hook: only the film entity was queued.
  EXPECT_TRUE(f.modes["movies"]->hadEnrich("films"));
  EXPECT_FALSE(f.modes["music"]->hadEnrich("tunes"));
  EXPECT_EQ(f.enriched, std::vector<std::string>{"entity-of-films"});
  EXPECT_FALSE(f.modes["movies"]->hadMetadataOrFolderStatus());
  // The order matters: films has no repair, the repair comes before the enrichment of tunes, and
  // the artwork step follows once after both libraries.
  EXPECT_EQ(f.calls,
            (std::vector<std::string>{"enrich films", "repair", "enrich tunes", "artwork"}));

  // The modes' records unchanged, then one artwork record for all libraries.
  ASSERT_EQ(seen.size(), 5u);
  EXPECT_EQ(seen[0], progressOf("films", "walk", 3, 0));
  EXPECT_EQ(seen[1], progressOf("films", "done", 3, 2));
  EXPECT_EQ(seen[3], progressOf("tunes", "done", 3, 2));
  // The library id of this record is the filter, which is empty when the run covers all libraries.
  EXPECT_EQ(seen[4], progressOf("", "artwork", 7, 7));

  // One library by its exact id; its artwork record names it.
  f = twoLibraries();
  seen.clear();
  reports.clear();
  ASSERT_FALSE(backfillLibraries(
      bg(), f.services(), "tunes", [&](const core::ScanProgress& p) { seen.push_back(p); },
      reports));
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].LibraryID, "tunes");
  // The modes are new since the reassignment of f, so an empty list proves that the filter kept
  // the films library from being scanned in this run.
  EXPECT_EQ(f.modes["movies"]->scanned(), std::vector<std::string>{});
  EXPECT_EQ(seen.back(), progressOf("tunes", "artwork", 7, 7));

  // A mode that reports nothing leaves the counts at 0; no callback is fine.
  f = twoLibraries();
  // A null script never calls the progress hook, so the recorder has no last record to copy from.
  f.modes["movies"] = std::make_shared<ScriptedMode>("movies", nullptr);
  reports.clear();
  ASSERT_FALSE(backfillLibraries(bg(), f.services(), "films", nullptr, reports));
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].Found, 0);
  EXPECT_EQ(reports[0].Processed, 0);

  // No libraries: no reports, no artwork backfill.
  f = twoLibraries();
  // With no filter an empty list is a success, unlike an id that matches nothing, which is an
  // error.
  f.libraries.clear();
  seen.clear();
  reports.clear();
  ASSERT_FALSE(backfillLibraries(
      bg(), f.services(), "", [&](const core::ScanProgress& p) { seen.push_back(p); }, reports));
  EXPECT_TRUE(reports.empty());
  EXPECT_TRUE(seen.empty());
  EXPECT_TRUE(f.calls.empty());
}

// Each case breaks one step and checks the message, which libraries were scanned and how many
// reports remain. The progress callback is empty throughout.
TEST(BackfillLibraries, FailuresEndTheRunAndKeepEarlierReports) {
  struct Case {
    std::string name;
    std::function<void(FakeSteps&)> arrange;
    std::string filter;
    std::string err;
    std::vector<std::string> scanned;  // library ids, in order
    // A report is added only after the scan, the repair and the enrichment queuing of its library
    // have passed, so this tells how far the run came.
    std::size_t reports;
  };
  // Only the music mode fails, so the films library is already done and its report must survive.
  auto failingScan = [](FakeSteps& f) {
    f.modes["music"] =
        std::make_shared<ScriptedMode>("music", [](const base::Context&, const core::ScanContext&) {
          return base::Error::New("walk failed");
        });
  };
  // The counts follow from where the run stops. Queuing the enrichment fails on films, the first
  // library, so no report exists yet: 0. The repair runs only for tunes, after films was reported:
  // 1. The artwork step comes after the loop, when both reports are made: 2.
  const std::vector<Case> cases = {
      {"list", [](FakeSteps& f) { f.listErr = base::Error::New("db gone"); }, "", "db gone", {}, 0},
      {"unknown id", [](FakeSteps&) {}, "Films", "library not found: Films", {}, 0},
      {"mode missing",
       [](FakeSteps& f) { f.modes.erase("music"); },
       "",
       "library tunes mode not installed: music",
       {"films"},
       1},
      {"scan", failingScan, "", "walk failed", {"films", "tunes"}, 1},
      {"repair",
       [](FakeSteps& f) { f.repairErr = base::Error::New("repair broke"); },
       "",
       "repair broke",
       {"films", "tunes"},
       1},
      {"enrichment",
       [](FakeSteps& f) { f.enrichErr = base::Error::New("queue full"); },
       "",
       "queue full",
       {"films"},
       0},
      {"artwork",
       [](FakeSteps& f) { f.artworkErr = base::Error::New("hash failed"); },
       "",
       "hash failed",
       {"films", "tunes"},
       2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSteps f = twoLibraries();
    // Taken before arrange, while music below is taken after it, because a case may replace or
    // remove the music mode and the check needs the one the run uses.
    auto movies = f.modes["movies"];
    c.arrange(f);
    // count comes first because the index operator would put a null entry into the map, where the
    // case wants none.
    auto music = f.modes.count("music") ? f.modes["music"] : nullptr;
    std::vector<BackfillReport> reports;
    base::Error err = backfillLibraries(bg(), f.services(), c.filter, nullptr, reports);
    EXPECT_EQ(err.message(), c.err);
    std::vector<std::string> scanned = movies->scanned();
    // Films is listed before tunes, so appending the music scans after the movie scans gives the
    // true order of the run.
    if (music) {
      for (const auto& id : music->scanned()) scanned.push_back(id);
    }
    EXPECT_EQ(scanned, c.scanned);
    EXPECT_EQ(reports.size(), c.reports);
  }
}

// The fake listing and mode lookup ignore the context, so the cancellation can only come back
// through the script, which returns the error of the context it was handed.
TEST(BackfillLibraries, TheContextReachesTheScan) {
  FakeSteps f = twoLibraries();
  f.modes["movies"] = std::make_shared<ScriptedMode>(
      "movies", [](const base::Context& ctx, const core::ScanContext&) { return ctx.Err(); });
  auto stop = base::WithCancel(bg());
  stop.cancel();
  std::vector<BackfillReport> reports;
  base::Error err = backfillLibraries(stop.ctx, f.services(), "", nullptr, reports);
  EXPECT_TRUE(err.Is(base::kErrCanceled));
  // The scan failed in the first library, before its report was made.
  EXPECT_TRUE(reports.empty());
}

TEST(BackfillLibraries, ArtistRepairEventFields) {
  // Filled in the order of the struct's declaration with 1 to 14. As no two counts are equal, two
  // swapped fields would show up as a wrong number.
  ArtistRepairCounts c{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14};
  const base::JsonObject fields = artistRepairEventFields(c);
  std::vector<std::string> names;
  // Rises by one with each member, so the loop checks the values and the order of the members
  // together: the first must be 1, the last 14.
  int64_t want = 1;
  for (const auto& member : fields) {
    names.emplace_back(member.key());
    EXPECT_EQ(member.value().as_int64(), want++);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"polluted_artists", "collabs", "duplicates", "deleted",
                                             "created", "created_composers", "relationships_added",
                                             "collab_edges", "track_titles", "album_titles",
                                             "loose_single_albums", "duplicate_tracks",
                                             "duplicate_albums", "composer_collabs"}));
}

// --- over a real catalogue ---

// The scan services with the library enrichment answered and counted.
class CountingScanServices final : public LibraryScanServices {
 public:
  void invalidateMetadataFinalization() override {}
  // A plain count of the calls; atomic, so it can be raised from several threads without the
  // mutex.
  void publishImportQueueProgress(const base::Context&) override { ++publications; }
  base::Result<int64_t> linkSoundtracks(const base::Context&) override { return int64_t{0}; }
  base::Error recomputeAlbumTrackCounts(const base::Context&) override { return base::Error(); }
  base::Result<int64_t> enqueueLibraryEnrichment(const base::Context&, bool force,
                                                 const core::Library& library) override {
    std::lock_guard lock(mu);
    // A forced call is marked with ":reset". A case that expects the bare library id therefore
    // also checks that force was false.
    enrichCalls.push_back(library.id + (force ? ":reset" : ""));
    // Returned after the call was noted, so a failing call is counted too.
    if (enrichErr) return enrichErr;
    return int64_t{0};
  }
  void recordDiagEvent(std::string_view, bool, base::JsonObject) override {}

  std::atomic<int> publications{0};
  std::mutex mu;
  std::vector<std::string> enrichCalls;  // guarded by mu
  // Set by the test between two backfills, not while one is running.
  base::Error enrichErr;
};

// Writes one file per name under the library's first folder, each linked to
// an entity of its own, and asks for its analysis and enrichment.
base::Error importFiles(const base::Context& ctx, const core::ScanContext& scan,
                        const std::vector<std::string>& names) {
  int64_t done = 0;
  for (const auto& name : names) {
    core::File f;
    f.libraryId = scan.library.id;
    f.uri = scan.library.folders.at(0).uri + "/" + name;
    f.path = storage::LocalPath(f.uri);
    f.size = 10;
    f.extension = "mkv";
    // The ids returned by the two upserts are needed for the link and for both requests, which
    // fixes the order of these steps.
    auto fileId = scan.sink->UpsertFile(f);
    if (!fileId) return fileId.error();
    auto entityId = scan.sink->UpsertEntity(core::Entity{.type = scan.library.modeId + ".item",
                                                         .canonicalName = name,
                                                         .modeId = scan.library.modeId});
    if (!entityId) return entityId.error();
    if (auto err = scan.sink->LinkFileEntity(*fileId, *entityId, "primary")) return err;
    // The request carries the new id separately, because f itself is not updated by the upsert
    // here.
    if (auto err = scan.RequestAnalysis(
            ctx, core::ScanAnalysisRequest{.reason = "import", .file = f, .fileId = *fileId})) {
      return err;
    }
    if (auto err = scan.RequestEnrichment(ctx, *entityId)) return err;
    // done is raised while the record is built, so two names give 1 of 2 and then 2 of 2.
    scan.progress(
        progressOf(scan.library.id, "import", static_cast<int64_t>(names.size()), ++done));
  }
  // The last record of the scan and so the one the report takes: found and processed both equal
  // the number of names.
  scan.progress(progressOf(scan.library.id, "done", static_cast<int64_t>(names.size()), done));
  return base::Error();
}

// A Server over a real store in a temporary folder, with two scripted modes. Movies imports two
// files and music one, and the cases below count on these numbers.
class ServerBackfillTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The canonical path has its symbolic links resolved, so the folder URIs and local paths built
    // from it agree on systems where the temporary folder is itself a link.
    base_ = fs::canonical(tmp_.path()).string();
    for (const char* d : {"films", "tunes"}) fs::create_directories(base_ + "/" + d);
    auto store = graph::OpenTestStore(base_ + "/library.db");
    ASSERT_TRUE(store) << store.error().message();
    store_ = std::move(*store);
    // The lambda ignores which library it is given, so each library of this mode receives the same
    // two names under its own folder.
    registry_.Register(std::make_shared<ScriptedMode>(
        "movies", [](const base::Context& ctx, const core::ScanContext& scan) {
          return importFiles(ctx, scan, {"a.mkv", "b.mkv"});
        }));
    registry_.Register(std::make_shared<ScriptedMode>(
        "music", [](const base::Context& ctx, const core::ScanContext& scan) {
          return importFiles(ctx, scan, {"song.flac"});
        }));
    local_ = storage::NewLocal(nullptr);
    // The resolver gets a bare pointer; local_ keeps the provider and is declared before
    // resolver_, so it is destroyed after it.
    resolver_ = storage::NewResolver({local_.get()});
    ServerOptions opts;
    opts.ImportWorkers = -1;  // the queued jobs stay for the test to see
    // The server is given plain pointers to the store, the registry and the resolver, all of which
    // must outlive it.
    server_ = NewWithOptions(store_.get(), &registry_, &resolver_, nullptr, "test", opts);
  }
  void TearDown() override {
    // The server is shut down and destroyed before the store it works on is closed. The null tests
    // cover a SetUp that stopped early, since TearDown runs even then.
    if (server_) server_->Shutdown();
    server_.reset();
    if (store_) (void)store_->Close();
  }

  // Returns the id the store assigned, which the cases use as the filter. A failure is noted with
  // EXPECT, as the ASSERT macros can't be used in a function that returns a value.
  std::string addLibrary(const std::string& name, const std::string& modeId,
                         const std::string& folder) {
    core::Library lib{.name = name,
                      .modeId = modeId,
                      .type = modeId,
                      .folders = {{.uri = storage::FileURI(base_ + "/" + folder)}}};
    auto created = store_->libraries().CreateLibrary(bg(), lib);
    EXPECT_TRUE(created) << created.error().message();
    return created ? created->id : "";
  }
  int64_t count(const std::string& query, const std::string& arg) {
    // Starts at -1, so a query that hands over no row can't pass for a count of 0.
    int64_t n = -1;
    auto err = store_->DB().QueryRow(bg(), query, {arg}, [&n](const base::sqlite::Row& r) {
      n = r.Int(0);
      return base::Error();
    });
    EXPECT_FALSE(err) << err.message();
    return n;
  }
  // The join to files limits the count to one library, and only jobs still pending are counted.
  int64_t analysisJobs(const std::string& libraryId) {
    return count(
        "SELECT COUNT(*) FROM analysis_queue q JOIN files f ON f.id = q.file_id "
        "WHERE f.library_id = ? AND q.status = 'pending'",
        libraryId);
  }
  // Counted by the entity's mode and not by library, so two libraries of the same mode would be
  // added together.
  int64_t enrichJobs(const std::string& modeId) {
    return count(
        "SELECT COUNT(*) FROM enrich_queue q JOIN entities e ON e.id = q.entity_id "
        "WHERE e.mode_id = ? AND q.status = 'pending'",
        modeId);
  }

  // Declared first and so destroyed last, after the store whose database file lies in this folder.
  server::testing::TempDir tmp_;
  std::string base_;
  std::unique_ptr<graph::Store> store_;
  modes::Registry registry_;
  std::unique_ptr<storage::LocalProvider> local_;
  storage::Resolver resolver_;
  std::unique_ptr<Server> server_;
};

TEST_F(ServerBackfillTest, ReimportsStraightIntoTheCatalogue) {
  const std::string films = addLibrary("Films", "movies", "films");
  auto services = std::make_unique<CountingScanServices>();
  // Ownership passes to the server in the next statement; this plain pointer serves to read the
  // counters and set the error, and is good only while the server keeps the object.
  CountingScanServices* svc = services.get();
  LibraryScanTestPeer::setServices(*server_, std::move(services));

  std::vector<core::ScanProgress> seen;
  auto reports = server_->maintenance().Backfill(
      bg(), "", [&](const core::ScanProgress& p) { seen.push_back(p); });
  ASSERT_TRUE(reports) << reports.error().message();
  // Only Films exists here. The music mode is registered, but without a library of its own it
  // takes no part.
  ASSERT_EQ(reports->size(), 1u);
  const auto& r = (*reports)[0];
  EXPECT_EQ(r.Name, "Films");
  EXPECT_EQ(r.Found, 2);
  EXPECT_EQ(r.Processed, 2);
  // Every file queued for analysis and every entity for enrichment at once.
  EXPECT_EQ(analysisJobs(films), 2);
  // These jobs come from the scan's own requests: the replaced library-wide step queues nothing
  // and only notes its call.
  EXPECT_EQ(enrichJobs("movies"), 2);
  EXPECT_EQ(r.AnalysisQueue.total, 2);
  EXPECT_EQ(r.EnrichQueue.total, 2);
  // The imported entities are given no artwork, so the last step has nothing to handle.
  EXPECT_EQ(r.ArtworkRows, 0);
  // Two files with one analysis and one enrichment request each make four publications; more are
  // allowed.
  EXPECT_GE(svc->publications.load(), 4);
  {
    std::lock_guard lock(svc->mu);
    // The bare id: the library-wide step ran once and was not asked to reset earlier jobs.
    EXPECT_EQ(svc->enrichCalls, std::vector<std::string>{films});
  }
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back(), progressOf("", "artwork", 0, 0));
  // No scan run is recorded: the backfill goes around the scan hub.
  EXPECT_EQ(count("SELECT COUNT(*) FROM library_scan_state WHERE library_id = ?", films), 0);

  // A second pass finds the same files and queues nothing new.
  reports = server_->maintenance().Backfill(bg(), films, nullptr);
  ASSERT_TRUE(reports) << reports.error().message();
  // The same URIs are upserted again, so the row count stays at 2 instead of growing to 4.
  EXPECT_EQ(count("SELECT COUNT(*) FROM files WHERE library_id = ?", films), 2);
  EXPECT_EQ(analysisJobs(films), 2);

  // The library enrichment's own failure ends the backfill.
  svc->enrichErr = base::Error::New("enrich queue broke");
  reports = server_->maintenance().Backfill(bg(), films, nullptr);
  ASSERT_FALSE(reports);
  // The message arrives unchanged, although the scan before it went through.
  EXPECT_EQ(reports.error().message(), "enrich queue broke");

  reports = server_->maintenance().Backfill(bg(), "no-such-library", nullptr);
  ASSERT_FALSE(reports);
  EXPECT_EQ(reports.error().message(), "library not found: no-such-library");
}

TEST_F(ServerBackfillTest, WithoutEnrichmentProvidersThenTheMusicRepair) {
  // The Server's own scan services: no enrichment provider serves any mode
  // in this build, so the library-wide step queues nothing.
  const std::string films = addLibrary("Films", "movies", "films");
  // The filter limits this run to one library; the run further down takes both, so films is then
  // scanned a second time.
  auto reports = server_->maintenance().Backfill(bg(), films, nullptr);
  ASSERT_TRUE(reports) << reports.error().message();
  EXPECT_EQ(reports->size(), 1u);

  // A music library is scanned, then the artist repair runs over the
  // catalogue; a freshly scanned file leaves it nothing to mend.
  const std::string tunes = addLibrary("Tunes", "music", "tunes");
  reports = server_->maintenance().Backfill(bg(), "", nullptr);
  ASSERT_TRUE(reports) << reports.error().message();
  ASSERT_EQ(reports->size(), 2u);
  for (const BackfillReport& r : *reports) {
    SCOPED_TRACE(r.Name);
    // Going through the event fields covers all fourteen counts without naming them, and a failure
    // prints the key concerned.
    const base::JsonObject counts = artistRepairEventFields(r.ArtistRepair);
    for (const auto& kv : counts) EXPECT_EQ(kv.value(), base::JsonValue(0)) << kv.key();
  }
  // The music script imports one file. Analysis is still queued by the scan itself; only the
  // enrichment hook is withheld.
  EXPECT_EQ(analysisJobs(tunes), 1);
  EXPECT_EQ(enrichJobs("music"), 0);  // a music scan gets no enrichment hook
}

TEST_F(ServerBackfillTest, QueuingHooks) {
  const std::string films = addLibrary("Films", "movies", "films");
  // Only the row is needed: no such file is created, and its analysis is queued but never run, as
  // the server has no import workers.
  core::File f{.libraryId = films, .uri = storage::FileURI(base_ + "/films/x.mkv"), .path = "x"};
  auto fileId = store_->catalog().UpsertFile(f);
  ASSERT_TRUE(fileId) << fileId.error().message();
  auto entityId = store_->catalog().UpsertEntity(
      core::Entity{.type = "movies.movie", .canonicalName = "X", .modeId = "movies"});
  ASSERT_TRUE(entityId) << entityId.error().message();

  int wakes = 0, publications = 0;
  // The functions hold the two counters by reference, and both are declared before q, so they
  // outlive it.
  const ImportQueueHooks q{.store = store_.get(),
                           .wakeWorkers = [&] { ++wakes; },
                           .publishProgress = [&](const base::Context&) { ++publications; }};
  const core::ScanAnalysisRequest req{.modeId = "movies", .fileId = *fileId};
  auto stop = base::WithCancel(bg());
  stop.cancel();

  // An ended context, a request without file, an entity without id and a
  // missing catalogue queue nothing and wake nobody.
  EXPECT_TRUE(analyzeOnImport(q, stop.ctx, req).Is(base::kErrCanceled));
  EXPECT_TRUE(enrichOnImport(q, stop.ctx, *entityId).Is(base::kErrCanceled));
  // An error converts to true, so EXPECT_FALSE means that the request was skipped silently, not
  // that it failed.
  EXPECT_FALSE(analyzeOnImport(q, bg(), core::ScanAnalysisRequest{.modeId = "movies"}));
  EXPECT_FALSE(enrichOnImport(q, bg(), ""));
  // Without a store the hooks return before they reach the wake call, so a raised counter would
  // show that the check was passed.
  const ImportQueueHooks none{.store = nullptr, .wakeWorkers = [&] { ++wakes; }};
  EXPECT_FALSE(analyzeOnImport(none, bg(), req));
  EXPECT_FALSE(enqueueEnrichJob(none, bg(), *entityId, true));
  // Checked once after all six calls, so it covers each way of doing nothing.
  EXPECT_EQ(wakes, 0);
  EXPECT_EQ(analysisJobs(films), 0);
  EXPECT_EQ(enrichJobs("movies"), 0);

  EXPECT_FALSE(analyzeOnImport(q, bg(), req));
  EXPECT_EQ(analysisJobs(films), 1);
  // Calls enqueueEnrichJob directly, as enrichOnImport always passes false; the stored force
  // column must then be 1.
  EXPECT_FALSE(enqueueEnrichJob(q, bg(), *entityId, true));
  EXPECT_EQ(enrichJobs("movies"), 1);
  EXPECT_EQ(count("SELECT force FROM enrich_queue WHERE entity_id = ?", *entityId), 1);
  // One wake and one publication for each of the two successful calls. The counters are read
  // before the call below, because a hook whose enqueue returns no error wakes the workers even if
  // no row was added.
  EXPECT_EQ(wakes, 2);
  EXPECT_EQ(publications, 2);
  // An entity that does not exist is not queued.
  EXPECT_FALSE(enrichOnImport(q, bg(), "no-such-entity"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM enrich_queue WHERE entity_id = ?", "no-such-entity"), 0);
}

}  // namespace backfill
}  // namespace
}  // namespace orvane::server
