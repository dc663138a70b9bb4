// Library scan runs end to end: a real catalogue on a temporary file, local
// folders, a scripted mode (and the music mode for its rescans), and the
// live frames and diagnostic events recorded on the way.
#include "server/scan/library_scan.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/json.h"
#include "base/sqlite/sqlite.h"
#include "base/sqlite/testing/full_disk.h"
#include "core/sink.h"
#include "graph/catalog/catalog.h"
#include "graph/libraries/libraries.h"
#include "graph/queues/file_queues.h"
#include "graph/store.h"
#include "graph/testing/catalogue_cap.h"
#include "graph/testing/test_store.h"
#include "mode/games/games.h"
#include "mode/music/music.h"
#include "modes/registry.h"
#include "server/scan/scan_folders.h"
#include "server/server.h"
#include "server/testing/console.h"
#include "server/testing/library_scan_peer.h"
#include "server/testing/recorder.h"
#include "storage/file_uri.h"
#include "storage/local_provider.h"
#include "storage/resolver.h"

namespace orvane::server {

namespace {
// The cases' own names, apart from the neighbouring test files' in a
// compiler batch.
namespace library_scan {

using http::Handler;
using scan::kErrLibraryModeNotInstalled;
using scan::kErrLibraryNotFound;
using scan::kErrScanPathOutsideLibrary;
using scan::kErrScanPathRequired;
using scan::LibraryScanServices;
using scan::newLibraryScanServices;

namespace fs = std::filesystem;
namespace sql = base::sqlite;
using testing::MakeRequest;
using testing::ResponseRecorder;

// One background context serves the direct store calls of the tests. It is a function-local
// static, so it is built on first use and the returned reference stays valid until the process
// ends.
const base::Context& bg() {
  static const base::Context ctx = base::Context::Background();
  return ctx;
}

// What the tests keep of one progress report. A field that was absent from the payload, or was not
// a string, reads as an empty string here, so the two cases cannot be told apart.
struct Frame {
  std::string phase;
  std::string message;
  std::string folderUri;
};

// Records the frames of the topic "scan" and lets a test wait for the end
// of a run.
class RecordingHub final : public LiveHub {
 public:
  // Runs on the scan's side while the test thread waits. Other topics leave before the payload is
  // read as an object, so theirs may have any shape. The texts are copied out of the payload, so a
  // stored frame does not depend on it after the call returns.
  void Publish(std::string_view topic, const base::JsonValue& data) override {
    if (topic != "scan") return;
    const auto& obj = data.as_object();
    auto text = [&obj](const char* key) {
      const auto* v = obj.if_contains(key);
      return v && v->is_string() ? std::string(v->as_string()) : std::string();
    };
    std::lock_guard lock(mu_);
    frames_.push_back({text("phase"), text("message"), text("folderUri")});
    cv_.notify_all();
  }
  void CloseAll() override {}

  // Has to come before a new request: waitEnded looks through the whole list, so the "done" of an
  // earlier run would end the next wait at once.
  void clear() {
    std::lock_guard lock(mu_);
    frames_.clear();
  }
  // The frames up to the first that ends a run. The bound only keeps a
  // broken run from hanging the test.
  std::vector<Frame> waitEnded() {
    // The predicate reads the stored list and not a signal, so a run that ended before this call
    // is noticed without waiting. The list is copied while the lock is still held.
    std::unique_lock lock(mu_);
    bool ended = cv_.wait_for(lock, std::chrono::seconds(60), [this] {
      for (const auto& f : frames_) {
        // A "partial" frame is not an end: a run with unreadable paths reports it and then still
        // goes on to "done".
        if (f.phase == "done" || f.phase == "error" || f.phase == "canceled") return true;
      }
      return false;
    });
    // After the bound the test is marked failed but goes on, and the caller gets the frames
    // recorded so far, possibly none.
    EXPECT_TRUE(ended) << "the scan never ended";
    return frames_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Frame> frames_;  // guarded by mu_
};

// One call of recordDiagEvent, with its kind copied into a string because the call hands over only
// a view.
struct Event {
  std::string kind;
  bool urgent = false;
  base::JsonObject fields;
};

// The neighbouring services, recorded.
class RecordingServices final : public LibraryScanServices {
 public:
  void invalidateMetadataFinalization() override { ++invalidations; }
  void publishImportQueueProgress(const base::Context&) override { ++queuePublications; }
  // Answers what the test put in soundtrackLinks. The run logs the links only for a number above
  // zero, so the default of 0 leaves no line in the log.
  base::Result<int64_t> linkSoundtracks(const base::Context&) override {
    ++soundtrackCalls;
    return soundtrackLinks;
  }
  base::Error recomputeAlbumTrackCounts(const base::Context&) override {
    ++trackCountCalls;
    return base::Error();
  }
  // Answers that nothing was queued, so the run writes no "queued ... enrichment job(s)" line. A
  // forced call would be recorded as "<id>:forced"; the scan passes false, so its entries are the
  // bare library ID.
  base::Result<int64_t> enqueueLibraryEnrichment(const base::Context&, bool force,
                                                 const core::Library& library) override {
    std::lock_guard lock(mu);
    enrichCalls.push_back(library.id + (force ? ":forced" : ""));
    return int64_t{0};
  }
  void recordDiagEvent(std::string_view kind, bool urgent, base::JsonObject fields) override {
    std::lock_guard lock(mu);
    events.push_back({std::string(kind), urgent, std::move(fields)});
  }

  // Hands out copies, so a test can look at the fields without holding mu while the server goes on
  // recording.
  std::vector<Event> eventsOf(std::string_view kind) {
    std::lock_guard lock(mu);
    std::vector<Event> out;
    for (const auto& e : events) {
      if (e.kind == kind) out.push_back(e);
    }
    return out;
  }
  // The kinds of the scan events, in order. The Server's scheduled
  // maintenance tasks record their runs through the same hook; they are not
  // the scan's.
  std::vector<std::string> kinds() {
    std::lock_guard lock(mu);
    std::vector<std::string> out;
    for (const auto& e : events) {
      if (e.kind != "scheduled_task") out.push_back(e.kind);
    }
    return out;
  }

  // The counters are atomic because the run raises them on its own thread while the test thread
  // resets and reads them without taking mu.
  std::atomic<int> invalidations{0};
  std::atomic<int> queuePublications{0};
  std::atomic<int> soundtrackCalls{0};
  std::atomic<int> trackCountCalls{0};
  // Not guarded: it has to be set before the scan is requested, and left alone while one runs.
  int64_t soundtrackLinks = 0;
  std::mutex mu;
  std::vector<std::string> enrichCalls;  // guarded by mu
  std::vector<Event> events;             // guarded by mu
};

// A mode whose walk is the test's script.
class ScriptedMode final : public core::ServerMode {
 public:
  using Script = std::function<base::Error(const base::Context&, const core::ScanContext&)>;
  // The ID doubles as the name. It must equal the modeId of the libraries the test creates, since
  // a request looks its mode up in the registry by that ID.
  explicit ScriptedMode(std::string id) : id_(std::move(id)) {}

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
  // The script is copied under the lock and run outside it. Scripts may block until the test
  // releases or cancels them, and calls(), lastLibrary() and setScript() must stay usable
  // meanwhile. With no script set the walk succeeds without seeing a single file.
  base::Error Scan(const base::Context& ctx, const core::ScanContext& scan) override {
    Script script;
    {
      std::lock_guard lock(mu_);
      ++calls_;
      // Recorded before the script runs, so lastLibrary() answers also for a walk that fails or is
      // still going on.
      libraries_.push_back(scan.library);
      script = script_;
    }
    return script ? script(ctx, scan) : base::Error();
  }
  base::Result<std::vector<core::Collection>> SmartCollections(const base::Context&) override {
    return std::vector<core::Collection>{};
  }

  // Takes effect with the next Scan; one already running keeps its own copy. What a script
  // captures by reference has to live until the last scan that uses it has ended.
  void setScript(Script s) {
    std::lock_guard lock(mu_);
    script_ = std::move(s);
  }
  int calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  // The library as the mode received it, that is after folder scans have narrowed its folders and
  // sparse folders have been moved forward. An empty library means that the mode was never called.
  core::Library lastLibrary() {
    std::lock_guard lock(mu_);
    return libraries_.empty() ? core::Library{} : libraries_.back();
  }

 private:
  const std::string id_;
  std::mutex mu_;
  Script script_;                         // guarded by mu_
  int calls_ = 0;                         // guarded by mu_
  std::vector<core::Library> libraries_;  // guarded by mu_
};

// Writes the named files of the library (URIs below the folder URIs) as a
// mode would: each upserted, linked to an entity of its own.
base::Error writeFiles(const core::ScanContext& scan, const std::vector<std::string>& uris) {
  // Works on URIs alone and does not look at the disk: the tests catalogue files that were never
  // created, and a file counts as present just because the script names it. The first error ends
  // the loop and becomes the result of the walk.
  for (const auto& uri : uris) {
    core::File f;
    f.libraryId = scan.library.id;
    f.uri = uri;
    f.path = storage::LocalPath(uri);
    f.size = 10;
    f.extension = "mkv";
    f.detectedType = "video";
    auto id = scan.sink->UpsertFile(f);
    if (!id) return id.error();
    core::Entity e;
    e.type = "movie";
    // The URI serves as the entity's name, so two files never ask for an entity of the same name.
    e.canonicalName = uri;
    e.modeId = scan.library.modeId;
    auto eid = scan.sink->UpsertEntity(e);
    if (!eid) return eid.error();
    if (auto err = scan.sink->LinkFileEntity(*id, *eid, "primary")) return err;
  }
  return base::Error();
}

std::vector<std::string> phases(const std::vector<Frame>& frames) {
  std::vector<std::string> out;
  for (const auto& f : frames) out.push_back(f.phase);
  return out;
}

// The first frame of that phase, or null. The pointer leads into the caller's vector and is valid
// only while that vector lives unchanged. Where a phase occurs twice, as "partial" can, the later
// one is not found this way.
const Frame* findPhase(const std::vector<Frame>& frames, std::string_view phase) {
  for (const auto& f : frames) {
    if (f.phase == phase) return &f;
  }
  return nullptr;
}

// The library's row in library_scan_state. The defaults stand for a library without a row, so an
// empty status means that no run was ever recorded as begun.
struct ScanState {
  std::string status;
  std::string lastError;
  std::string failedPaths;
  int64_t retryCount = 0;
  std::string nextRetryAt;
};

// A server over a real catalogue in which three parts are replaced: the modes are scripted, and
// the live hub and the neighbouring services record. A test sets a script, calls scan(), which
// returns once the run has ended, and then compares the frames, the events and the rows read by
// state() and files().
class LibraryScanTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The tests compare paths and URIs as strings, so symbolic links in the temporary path are
    // resolved once here, before anything is built from it.
    base_ = fs::canonical(tmp_.path()).string();
    // Only the folders exist on disk. Their presence decides whether unseen files may be marked
    // missing; the files in them are made up by the scripts.
    for (const char* d : {"A", "B", "C"}) fs::create_directories(base_ + "/" + d);
    auto store = graph::OpenTestStore(base_ + "/library.db");
    // A fatal failure here leaves SetUp and skips the test body, but TearDown still runs, which is
    // why TearDown checks store_ for null.
    ASSERT_TRUE(store) << store.error().message();
    store_ = std::move(*store);
    for (const char* id : {"movies", "music", "games"}) {
      // The registry and the map share one object, so a script set through mode() is the one the
      // server's scan runs.
      modes_[id] = std::make_shared<ScriptedMode>(id);
      registry_.Register(modes_[id]);
    }
    local_ = storage::NewLocal(nullptr);
    // The resolver is given a bare pointer to the provider. local_ is declared before it and
    // therefore destroyed after it.
    resolver_ = storage::NewResolver({local_.get()});
    server_ = New(store_.get(), &registry_, &resolver_, nullptr, "test");
    ownedHub_ = std::make_unique<RecordingHub>();
    hub_ = ownedHub_.get();
    LibraryScanTestPeer::setHub(*server_, hub_);
    auto services = std::make_unique<RecordingServices>();
    // The server takes ownership in setServices and services_ only borrows. It can be used as long
    // as the server holds these services, so a test that installs others must not touch it
    // afterwards.
    services_ = services.get();
    LibraryScanTestPeer::setServices(*server_, std::move(services));
    // A scan window commits early whenever another writer waits; the tests
    // decide what else writes while a scan runs.
    LibraryScanTestPeer::stopScheduledTasks(*server_);
  }

  // The server goes first, because its tasks work on the store, the registry, the resolver and the
  // hub. Only then is the catalogue closed.
  void TearDown() override {
    server_.reset();
    if (store_) (void)store_->Close();
  }

  // With an empty file name the result of uri() is the folder itself; uri("A", "sub/1.mkv") names
  // a file two levels below the base directory. Both build on dir(), so the paths and URIs of a
  // test agree.
  std::string dir(const std::string& name) const { return base_ + "/" + name; }
  std::string uri(const std::string& folder, const std::string& file = "") const {
    return storage::FileURI(dir(folder) + (file.empty() ? "" : "/" + file));
  }

  core::Library createLibrary(const std::string& modeId, const std::vector<std::string>& folders) {
    core::Library lib;
    lib.name = modeId + " library";
    lib.modeId = modeId;
    lib.type = modeId;
    for (const auto& f : folders) {
      core::LibraryFolder folder;
      folder.uri = uri(f);
      lib.folders.push_back(folder);
    }
    // The returned library is the stored one, with the IDs that the later requests and queries
    // need. If creation fails, the test is marked failed and an empty library comes back.
    auto created = store_->libraries().CreateLibrary(bg(), lib);
    EXPECT_TRUE(created) << created.error().message();
    return created ? *created : core::Library{};
  }

  // Uses at(), so an ID that SetUp did not register throws instead of adding an empty entry to the
  // map.
  ScriptedMode& mode(const std::string& id) { return *modes_.at(id); }

  // Requests a scan and waits for its end; answers the run's frames.
  std::vector<Frame> scan(const core::Library& lib, const std::string& reason = "scheduled",
                          const std::string& path = "") {
    hub_->clear();
    base::Error err = server_->scan().startLibraryScanPath(lib.id, reason, path);
    EXPECT_FALSE(err) << err.message();
    if (err) return {Frame{"request refused", err.message(), ""}};
    return hub_->waitEnded();
  }

  // Catalogues the files with a complete scan.
  void seed(const core::Library& lib, const std::vector<std::string>& uris) {
    // The list is captured by value because the script stays installed after seed() returns: a
    // later scan without a script of its own walks the same files again. The seed also leaves one
    // scan_start, one scan_done and one enrichment call behind, which the tests count in.
    mode(lib.modeId).setScript([uris](const base::Context&, const core::ScanContext& s) {
      return writeFiles(s, uris);
    });
    auto frames = scan(lib);
    ASSERT_FALSE(frames.empty());
    ASSERT_EQ(frames.back().phase, "done") << frames.back().message;
  }

  // Reads the row straight from the catalogue. A missing row is accepted and leaves the defaults;
  // any other query error fails the test.
  ScanState state(const std::string& libraryId) {
    ScanState st;
    base::Error err = store_->DB().QueryRow(
        bg(),
        "SELECT status, last_error, failed_paths_json, retry_count, next_retry_at "
        "FROM library_scan_state WHERE library_id=?",
        {libraryId}, [&st](const sql::Row& row) {
          st.status = row.Text(0);
          st.lastError = row.Text(1);
          st.failedPaths = row.Text(2);
          st.retryCount = row.Int(3);
          st.nextRetryAt = row.Text(4);
          return base::Error();
        });
    EXPECT_TRUE(!err || err.Is(sql::kErrNoRows)) << err.message();
    return st;
  }

  // File URI to scan status.
  std::map<std::string, std::string> files(const std::string& libraryId) {
    std::map<std::string, std::string> out;
    base::Error err =
        store_->DB().Query(bg(), "SELECT uri, scan_status FROM files WHERE library_id=?",
                           {libraryId}, [&out](const sql::Row& row) {
                             out[row.Text(0)] = row.Text(1);
                             return base::Error();
                           });
    EXPECT_FALSE(err) << err.message();
    return out;
  }

  // The assertion leaves only this helper, not the test that called it: after a refused statement
  // the test is marked failed but goes on.
  void exec(const std::string& statement) {
    auto res = store_->DB().Exec(bg(), statement);
    ASSERT_TRUE(res) << res.error().message();
  }

  // Members are destroyed from the bottom up, so the order matters: the server goes before the
  // hub, the resolver and the store it was given pointers to, and the temporary directory goes
  // last, after the catalogue file in it is no longer in use.
  testing::TempDir tmp_;
  std::string base_;
  std::unique_ptr<graph::Store> store_;
  modes::Registry registry_;
  std::map<std::string, std::shared_ptr<ScriptedMode>> modes_;
  std::unique_ptr<storage::LocalProvider> local_;
  storage::Resolver resolver_;
  // Outlives the server, whose scans publish to it until they end.
  std::unique_ptr<RecordingHub> ownedHub_;
  std::unique_ptr<Server> server_;
  RecordingHub* hub_ = nullptr;
  RecordingServices* services_ = nullptr;
};

// A request is checked before its scan_start event is recorded and before the hub hears of it. A
// refusal must therefore leave no event, no active scan and no call of the mode.
TEST_F(LibraryScanTest, RequestsThatCannotStart) {
  core::Library lib = createLibrary("movies", {"A"});
  core::Library orphan = createLibrary("movies", {"B"});
  // Only "movies", "music" and "games" are registered, so the library is found but the lookup of
  // its mode gives nothing.
  exec("UPDATE libraries SET mode_id='comics' WHERE id='" + orphan.id + "'");
  struct Case {
    std::string name;
    std::string libraryId;
    std::string path;
    base::Error want;
  };
  // The blank path is two spaces and not an empty string: an empty path asks for the whole
  // library, while this one goes to the folder check and is refused there. Folder B exists on disk
  // but does not belong to the library, which holds only A.
  const Case cases[] = {
      {"unknown library", "nope", "", kErrLibraryNotFound},
      {"mode not installed", orphan.id, "", kErrLibraryModeNotInstalled},
      {"blank folder path", lib.id, "  ", kErrScanPathRequired},
      {"folder outside the library", lib.id, dir("B"), kErrScanPathOutsideLibrary},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::Error err = server_->scan().startLibraryScanPath(c.libraryId, "manual", c.path);
    EXPECT_TRUE(err.Is(c.want)) << err.message();
  }
  EXPECT_EQ(kErrLibraryNotFound.message(), "library not found");
  EXPECT_EQ(kErrLibraryModeNotInstalled.message(), "library mode not installed");
  EXPECT_FALSE(LibraryScanTestPeer::active(*server_));
  EXPECT_EQ(mode("movies").calls(), 0);
  EXPECT_TRUE(services_->kinds().empty());
}

// Takes a whole-library run through its complete ending, with one file for each way a catalogued
// file can fare. It also pins the order of the frames and the counts in them.
TEST_F(LibraryScanTest, CompleteScanMarksUnseenFilesMissingAndEndsDone) {
  core::Library lib = createLibrary("movies", {"A", "B"});
  seed(lib, {uri("A", "1.mkv"), uri("A", "2.mkv"), uri("B", "3.mkv"), uri("B", "4.mkv")});
  exec("UPDATE files SET scan_status='missing' WHERE uri='" + uri("A", "2.mkv") + "'");

  // 1.mkv is found again as catalogued and skipped, 2.mkv comes back, 3.mkv
  // is written again; 4.mkv is gone.
  mode("movies").setScript([&](const base::Context& ctx, const core::ScanContext& s) {
    s.progress(core::ScanProgress{.phase = "walk", .message = "Scanning"});
    core::File known;
    known.libraryId = s.library.id;
    known.uri = uri("A", "1.mkv");
    // The lookup is an extra interface of the sink, reached by a cast. The null check turns its
    // absence into a failed walk with a clear message.
    auto* existing = dynamic_cast<core::ExistingLinkedFileSink*>(s.sink);
    if (existing == nullptr) return base::Error::New("no ExistingLinkedFile");
    // Looking the file up must also count it as seen. The script does not write 1.mkv again, and
    // yet the check below expects it to stay "scanned"; otherwise it would be marked missing like
    // 4.mkv.
    auto found = existing->ExistingLinkedFile(ctx, known);
    if (!found || !found->has_value()) return base::Error::New("catalogued file not found");
    if (auto err = writeFiles(s, {uri("A", "2.mkv"), uri("B", "3.mkv")})) return err;
    // Two requests for one file queue one job.
    for (const char* reason : {"import", "embedded_tags"}) {
      core::ScanAnalysisRequest req;
      req.fileId = (*found)->id;
      req.reason = reason;
      if (auto err = s.RequestMetadata(ctx, req)) return err;
    }
    // The mode says it is done while the run still has to commit, mark missing files and queue
    // enrichment. Clients must not take that for the end, so the frame is expected to arrive as
    // "finalizing", and the real "done" comes last.
    s.progress(core::ScanProgress{.phase = "done"});
    return base::Error();
  });
  auto frames = scan(lib, "manual");

  EXPECT_EQ(phases(frames), (std::vector<std::string>{"walk", "finalizing", "metadata", "analysis",
                                                      "enrichment", "done"}));
  ASSERT_EQ(frames.size(), 6u);
  // The count is of files with queued work, not of requests: the script asked twice for one file
  // and the frame says 1.
  EXPECT_EQ(frames[2].message, "Published embedded metadata for 1 files");
  EXPECT_EQ(frames[3].message, "Published local analysis for 0 files");
  EXPECT_EQ(frames[4].message, "Queueing metadata augmentation");

  EXPECT_EQ(files(lib.id), (std::map<std::string, std::string>{{uri("A", "1.mkv"), "scanned"},
                                                               {uri("A", "2.mkv"), "scanned"},
                                                               {uri("B", "3.mkv"), "scanned"},
                                                               {uri("B", "4.mkv"), "missing"}}));
  int64_t queued = -1;
  // The count starts at -1, so a callback that never ran cannot pass for an empty queue.
  ASSERT_FALSE(store_->DB().QueryRow(bg(), "SELECT COUNT(*) FROM metadata_queue", {},
                                     [&queued](const sql::Row& row) {
                                       queued = row.Int(0);
                                       return base::Error();
                                     }));
  EXPECT_EQ(queued, 1);
  ScanState st = state(lib.id);
  EXPECT_EQ(st.status, "done");
  EXPECT_EQ(st.lastError, "");

  auto done = services_->eventsOf("scan_done");
  ASSERT_EQ(done.size(), 2u);  // the seed's and this one
  EXPECT_FALSE(done.back().urgent);
  EXPECT_EQ(done.back().fields.at("library").as_string(), lib.id);
  EXPECT_EQ(done.back().fields.at("mode").as_string(), "movies");
  // Only the type is checked: a short run may well take 0 milliseconds.
  EXPECT_TRUE(done.back().fields.at("duration_ms").is_int64());
  auto start = services_->eventsOf("scan_start");
  ASSERT_EQ(start.size(), 2u);
  EXPECT_EQ(start.back().fields.at("reason").as_string(), "manual");
  EXPECT_EQ(start.back().fields.at("name").as_string(), "movies library");
  EXPECT_FALSE(start.back().fields.contains("path"));
  EXPECT_TRUE(services_->eventsOf("scan_error").empty());
  std::lock_guard lock(services_->mu);
  // Enrichment is asked for once per run, however many files were written: one entry comes from
  // the seed and one from this scan, neither forced.
  EXPECT_EQ(services_->enrichCalls, (std::vector<std::string>{lib.id, lib.id}));
}

// Two partial runs in a row. Each must leave the status of all files alone, although three of the
// four were not seen, and the second must continue the retry series that the first began.
TEST_F(LibraryScanTest, UnreadablePathEndsPartialWithARetryAndMarksNothing) {
  core::Library lib = createLibrary("movies", {"A", "B"});
  seed(lib, {uri("A", "1.mkv"), uri("A", "2.mkv"), uri("B", "3.mkv"), uri("B", "4.mkv")});
  mode("movies").setScript([&](const base::Context&, const core::ScanContext& s) {
    if (auto err = writeFiles(s, {uri("A", "1.mkv")})) return err;
    // The folder is in fact there and readable; the report alone makes the run incomplete. That is
    // enough for the run to skip the marking of missing files altogether.
    core::ReportScanFailure(*s.sink, dir("B"), base::Error::New("permission denied"));
    // The mode's own partial frame goes through unchanged, so the phase appears twice: first here
    // during the walk, then near the end from the run itself.
    s.progress(
        core::ScanProgress{.phase = "partial", .message = "Scan partial: 1 path(s) need retry"});
    return base::Error();
  });
  testing::LogCapture log;

  for (int64_t attempt = 1; attempt <= 2; ++attempt) {
    SCOPED_TRACE(attempt);
    const base::Time before = base::Time::Now();
    // The default reason is "scheduled". A manual whole-library scan would clear the series first,
    // and the attempt would be 1 both times.
    auto frames = scan(lib);
    const base::Time after = base::Time::Now();
    EXPECT_EQ(phases(frames), (std::vector<std::string>{"partial", "metadata", "analysis",
                                                        "enrichment", "partial", "done"}));
    ASSERT_EQ(frames.size(), 6u);
    EXPECT_EQ(frames[4].message, "1 path(s) need retry");

    // Nothing went missing, although three files were not seen.
    for (const auto& [u, status] : files(lib.id)) EXPECT_EQ(status, "scanned") << u;
    ScanState st = state(lib.id);
    EXPECT_EQ(st.status, "partial");
    EXPECT_EQ(st.retryCount, attempt);
    EXPECT_NE(st.failedPaths.find("permission denied"), std::string::npos) << st.failedPaths;
    EXPECT_NE(st.failedPaths.find(dir("B")), std::string::npos) << st.failedPaths;
    // One minute, doubled per attempt.
    auto retryAt = base::ParseRFC3339(st.nextRetryAt);
    ASSERT_TRUE(retryAt) << st.nextRetryAt;
    // The delay is 60 << 0 = 60 seconds for the first attempt and 60 << 1 = 120 seconds for the
    // second.
    const auto delay = std::chrono::seconds(60 << (attempt - 1));
    // The expected time is bracketed by the clock before and after the run. The lower bound is cut
    // to whole seconds because the stored time may have lost its fraction: a run begun at
    // 10:00:05.7 may hold 10:01:05 after the first attempt.
    EXPECT_FALSE(retryAt->Before(before.Add(delay).Truncate(std::chrono::seconds(1))));
    EXPECT_FALSE(retryAt->After(after.Add(delay)));

    auto partial = services_->eventsOf("scan_partial");
    ASSERT_EQ(partial.size(), static_cast<size_t>(attempt));
    EXPECT_TRUE(partial.back().urgent);
    EXPECT_EQ(partial.back().fields.at("failed_paths").as_int64(), 1);
    EXPECT_EQ(partial.back().fields.at("retry_attempt").as_int64(), attempt);
  }
  bool preserved = false;
  for (const auto& line : log.lines()) {
    preserved |= line == "scan " + lib.id + ": preserving unseen files because 1 path(s) failed";
  }
  EXPECT_TRUE(preserved);
}

// A mode can say that something was unreadable without naming it. The run then has no failed path
// to retry, and its end record lists every folder of the library instead.
TEST_F(LibraryScanTest, IncompleteWalkWithoutAPathRetriesEveryFolder) {
  core::Library lib = createLibrary("movies", {"A", "B"});
  mode("movies").setScript([](const base::Context&, const core::ScanContext& s) {
    // The cast to a reference throws if the sink lacks this interface, so the test cannot pass
    // without having marked the scan.
    dynamic_cast<core::MarkScanIncompleteSink&>(*s.sink).MarkScanIncomplete();
    return base::Error();
  });
  auto frames = scan(lib);
  const Frame* partial = findPhase(frames, "partial");
  ASSERT_NE(partial, nullptr);
  // The frame counts the paths the mode reported, which is none. The folders are filled in only
  // when the end is recorded, so the event further down says 2 for the same run.
  EXPECT_EQ(partial->message, "0 path(s) need retry");
  EXPECT_EQ(frames.back().phase, "done");
  ScanState st = state(lib.id);
  EXPECT_EQ(st.status, "partial");
  auto failed = base::ParseJson(st.failedPaths);
  ASSERT_TRUE(failed) << st.failedPaths;
  base::JsonArray want;
  // Neither folder holds a file, so ordering the folders by file count has to leave A before B.
  for (const char* f : {"A", "B"})
    want.push_back(base::JsonObject{{"path", uri(f)}, {"error", "scan incomplete"}});
  EXPECT_EQ(failed->as_array(), want);
  auto events = services_->eventsOf("scan_partial");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].fields.at("failed_paths").as_int64(), 2);
}

TEST_F(LibraryScanTest, FolderScanKeepsTheRetrySeriesManualScanClearsItFirst) {
  core::Library lib = createLibrary("movies", {"A", "B"});
  seed(lib, {uri("A", "1.mkv"), uri("B", "2.mkv")});
  const std::string failed = R"([{"path":"/x","error":"gone"}])";
  // Puts a retry series in place without running partial scans: one failed path, three attempts
  // and a due time whose text can be compared exactly afterwards.
  exec("UPDATE library_scan_state SET failed_paths_json='" + failed +
       "', retry_count=3, next_retry_at='2030-01-01T00:00:00Z' WHERE library_id='" + lib.id + "'");
  mode("movies").setScript([&](const base::Context&, const core::ScanContext& s) {
    return writeFiles(s, {uri("A", "1.mkv"), uri("B", "2.mkv")});
  });

  // A complete manual folder scan leaves the series as it is...
  auto frames = scan(lib, "manual", dir("A"));
  // The folder scan itself is complete and ends "done", yet the three retry columns must come out
  // as they went in, since the rest of the library was not looked at.
  ASSERT_EQ(frames.back().phase, "done");
  ScanState st = state(lib.id);
  EXPECT_EQ(st.status, "done");
  EXPECT_EQ(st.failedPaths, failed);
  EXPECT_EQ(st.retryCount, 3);
  EXPECT_EQ(st.nextRetryAt, "2030-01-01T00:00:00Z");

  // ...and a manual whole-library scan clears it before walking.
  std::string seenAtWalk;
  mode("movies").setScript([&](const base::Context&, const core::ScanContext& s) {
    // Read from inside the walk. A complete whole-library scan clears the series at its end too,
    // so a look afterwards could not show that it was already cleared before the mode started.
    seenAtWalk = state(lib.id).failedPaths + " " + std::to_string(state(lib.id).retryCount);
    return writeFiles(s, {uri("A", "1.mkv"), uri("B", "2.mkv")});
  });
  frames = scan(lib, "manual");
  ASSERT_EQ(frames.back().phase, "done");
  EXPECT_EQ(seenAtWalk, "[] 0");
  st = state(lib.id);
  EXPECT_EQ(st.retryCount, 0);
  EXPECT_EQ(st.nextRetryAt, "");
}

// A folder scan narrows three things, and all are checked: the folder list the mode receives, the
// frames sent to clients, and the files that may be marked missing.
TEST_F(LibraryScanTest, FolderScanWalksOneResolvedFolder) {
  core::Library lib = createLibrary("movies", {"A", "B"});
  fs::create_directories(dir("A") + "/sub");
  seed(lib, {uri("A", "sub/1.mkv"), uri("A", "sub/2.mkv"), uri("A", "3.mkv"), uri("B", "4.mkv")});
  mode("movies").setScript([&](const base::Context&, const core::ScanContext& s) {
    // This report has no message and the next one has. The first must be given "Scanning
    // <folder>", the second must keep its own text, and both must name the folder.
    s.progress(core::ScanProgress{.phase = "walk", .found = 1});
    s.progress(core::ScanProgress{.phase = "import", .message = "Importing"});
    return writeFiles(s, {uri("A", "sub/1.mkv")});
  });
  auto frames = scan(lib, "manual", "  sub ");  // relative to the folder A

  // The mode saw a copy of the library with the one folder, under its own
  // ID and with the resolved URI.
  core::Library walked = mode("movies").lastLibrary();
  ASSERT_EQ(walked.folders.size(), 1u);
  // The folder keeps the ID of library folder A while its URI is the narrower one, so a status the
  // mode reports by ID still belongs to a folder of the library.
  EXPECT_EQ(walked.folders[0].id, lib.folders[0].id);
  EXPECT_EQ(walked.folders[0].uri, uri("A", "sub"));
  EXPECT_EQ(walked.name, lib.name);

  ASSERT_GE(frames.size(), 2u);
  EXPECT_EQ(frames[0].phase, "walk");
  EXPECT_EQ(frames[0].message, "Scanning " + dir("A") + "/sub");
  EXPECT_EQ(frames[0].folderUri, uri("A", "sub"));
  EXPECT_EQ(frames[1].message, "Importing");
  EXPECT_EQ(frames[1].folderUri, uri("A", "sub"));
  EXPECT_EQ(frames.back().phase, "done");

  // Only the folder's unseen file went missing.
  EXPECT_EQ(files(lib.id), (std::map<std::string, std::string>{{uri("A", "sub/1.mkv"), "scanned"},
                                                               {uri("A", "sub/2.mkv"), "missing"},
                                                               {uri("A", "3.mkv"), "scanned"},
                                                               {uri("B", "4.mkv"), "scanned"}}));
  auto start = services_->eventsOf("scan_start");
  EXPECT_EQ(start.back().fields.at("path").as_string(), uri("A", "sub"));
}

// The two promises hold the first run in the middle of its walk: one tells the test that the mode
// was entered, the other lets it go on. Without them the first run could end before the second
// request arrives.
TEST_F(LibraryScanTest, SecondRequestForARunningScanStartsNothing) {
  core::Library lib = createLibrary("movies", {"A"});
  std::promise<void> walking;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  mode("movies").setScript([&](const base::Context&, const core::ScanContext&) {
    walking.set_value();
    released.wait();
    return base::Error();
  });
  hub_->clear();
  ASSERT_FALSE(server_->scan().startLibraryScanPath(lib.id, "scheduled", ""));
  walking.get_future().wait();
  // The repeated request is not an error. It passes the checks and records its scan_start before
  // the hub finds the same library already running, hence two starts below but one walk and one
  // scan_done.
  EXPECT_FALSE(server_->scan().startLibraryScanPath(lib.id, "manual", ""));
  release.set_value();
  auto frames = hub_->waitEnded();
  EXPECT_EQ(frames.back().phase, "done");
  EXPECT_FALSE(LibraryScanTestPeer::active(*server_));
  EXPECT_EQ(mode("movies").calls(), 1);
  EXPECT_EQ(services_->eventsOf("scan_start").size(), 2u);
  EXPECT_EQ(services_->eventsOf("scan_done").size(), 1u);
}

TEST_F(LibraryScanTest, CancelledWalkRollsBackAndEndsCanceled) {
  core::Library lib = createLibrary("movies", {"A"});
  std::promise<void> walking;
  mode("movies").setScript([&](const base::Context& ctx, const core::ScanContext& s) {
    if (auto err = writeFiles(s, {uri("A", "1.mkv")})) return err;
    s.folderStatus(ctx, s.library.folders[0].id, "available");
    // Signalled only after the file and the folder status are in place, so the cancellation is
    // sure to find both and the test can tell what becomes of each.
    walking.set_value();
    // Blocks until the run's context is cancelled. The context's error then becomes the result of
    // the walk and the last_error of the run.
    ctx.Wait();
    return ctx.Err();
  });
  hub_->clear();
  ASSERT_FALSE(server_->scan().startLibraryScanPath(lib.id, "scheduled", ""));
  walking.get_future().wait();
  LibraryScanTestPeer::stop(*server_, lib.id);
  auto frames = hub_->waitEnded();

  EXPECT_EQ(frames.back().phase, "canceled");
  // A cancelled walk returns before the commit, so none of the frames that follow it are sent, and
  // the file written by the script is rolled back.
  EXPECT_EQ(findPhase(frames, "metadata"), nullptr);
  EXPECT_TRUE(files(lib.id).empty());
  ScanState st = state(lib.id);
  EXPECT_EQ(st.status, "canceled");
  EXPECT_EQ(st.lastError, base::kErrCanceled.message());
  auto errors = services_->eventsOf("scan_error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_TRUE(errors[0].urgent);
  EXPECT_EQ(errors[0].fields.at("error").as_string(), base::kErrCanceled.message());
  // The folder status of the walk is written with a fresh context.
  auto stored = store_->libraries().GetLibrary(bg(), lib.id);
  ASSERT_TRUE(stored && stored->has_value());
  // The status survives although the file did not: it was held in a buffer beside the scan
  // transaction and written after the rollback.
  EXPECT_EQ((*stored)->folders[0].availability, "available");
  EXPECT_TRUE((*stored)->folders[0].lastSeen.has_value());
}

// An ordinary walk error takes the same way out as a cancellation, but is recorded as "error"
// because the context was not cancelled. The file written before the error is rolled back, and the
// message reaches both the last frame and the stored state.
TEST_F(LibraryScanTest, FailedWalkEndsError) {
  core::Library lib = createLibrary("movies", {"A"});
  mode("movies").setScript([&](const base::Context&, const core::ScanContext& s) {
    if (auto err = writeFiles(s, {uri("A", "1.mkv")})) return err;
    return base::Error::New("walk exploded");
  });
  auto frames = scan(lib);
  EXPECT_EQ(frames.back().phase, "error");
  EXPECT_EQ(frames.back().message, "walk exploded");
  EXPECT_TRUE(files(lib.id).empty());
  ScanState st = state(lib.id);
  EXPECT_EQ(st.status, "error");
  EXPECT_EQ(st.lastError, "walk exploded");
  EXPECT_EQ(services_->eventsOf("scan_error").size(), 1u);
  EXPECT_TRUE(services_->eventsOf("scan_done").empty());
}

TEST_F(LibraryScanTest, UnreachableFolderKeepsUnseenFiles) {
  core::Library lib = createLibrary("movies", {"A", "C"});
  const std::vector<std::string> all = {uri("A", "1.mkv"), uri("A", "2.mkv"), uri("A", "3.mkv"),
                                        uri("C", "4.mkv")};
  seed(lib, all);
  // With one folder gone the marking is skipped for the whole library. The run still ends "done"
  // and not "partial", because the mode itself reported nothing unreadable.
  fs::remove_all(dir("C"));
  mode("movies").setScript([&](const base::Context&, const core::ScanContext& s) {
    return writeFiles(s, {all[0], all[1], all[2]});
  });
  auto frames = scan(lib);
  EXPECT_EQ(frames.back().phase, "done");
  EXPECT_EQ(state(lib.id).status, "done");
  EXPECT_EQ(files(lib.id).at(all[3]), "scanned");

  // Once the folder is back, the same walk marks the file.
  fs::create_directories(dir("C"));
  frames = scan(lib);
  EXPECT_EQ(files(lib.id).at(all[3]), "missing");
}

TEST_F(LibraryScanTest, FollowUpsByMode) {
  struct Case {
    std::string modeId;
    int soundtracks;
    int trackCounts;
  };
  // The expected calls per mode: soundtracks are linked after music and games scans, album track
  // counts are rewritten after music scans only, and a movies scan does neither.
  const Case cases[] = {{"music", 1, 1}, {"games", 1, 0}, {"movies", 0, 0}};
  services_->soundtrackLinks = 2;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.modeId);
    core::Library lib = createLibrary(c.modeId, {"A"});
    // All three cases share the recording services, so the counters are set back before each run.
    services_->soundtrackCalls = 0;
    services_->trackCountCalls = 0;
    testing::LogCapture log;
    auto frames = scan(lib);
    EXPECT_EQ(frames.back().phase, "done");
    EXPECT_EQ(services_->soundtrackCalls.load(), c.soundtracks);
    EXPECT_EQ(services_->trackCountCalls.load(), c.trackCounts);
    bool linked = false;
    // The 2 is the number set in soundtrackLinks above. For movies the question is never asked, so
    // the line must be absent.
    for (const auto& line : log.lines()) linked |= line == "linked 2 game soundtrack(s)";
    EXPECT_EQ(linked, c.soundtracks > 0);
  }
}

TEST_F(LibraryScanTest, SparseFoldersAreWalkedFirst) {
  core::Library lib = createLibrary("movies", {"A", "B", "C"});
  seed(lib, {uri("A", "1.mkv"), uri("A", "2.mkv"), uri("C", "3.mkv")});
  // Walks with the script left by the seed; only the folder order the mode receives matters. The
  // catalogue then holds two files in A, none in B and one in C, which gives B, C, A.
  scan(lib);
  std::vector<std::string> order;
  for (const auto& f : mode("movies").lastLibrary().folders) order.push_back(f.uri);
  EXPECT_EQ(order, (std::vector<std::string>{uri("B"), uri("C"), uri("A")}));
}

// The walk succeeds and only the record of its end is refused. The run must then end in error on
// the live topic, with a scan_error event and neither scan_done nor scan_partial.
TEST_F(LibraryScanTest, EndRecordFailures) {
  struct Case {
    std::string name;
    std::string refusedStatus;  // the end record the catalogue refuses
    bool incomplete;
    std::string wantStatus;  // what the row holds afterwards
    std::vector<std::string> wantEvents;
  };
  const Case cases[] = {
      // No second end record: the row stays as the run began it.
      {"complete", "done", false, "running", {"scan_start", "scan_error"}},
      {"partial", "partial", true, "error", {"scan_start", "scan_error"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    core::Library lib = createLibrary("movies", {"A"});
    // A trigger of its own per case: a pooled connection that last read the
    // schema while an earlier case's trigger existed would refuse to create
    // one of the same name ("already exists") without reading it again.
    const std::string trigger = "refuse_end_" + c.name;
    // Refuses just the one status. In the partial case the run falls back to an "error" record,
    // which the trigger lets through; in the complete case it makes no second attempt, so the row
    // keeps the "running" of the start.
    exec("CREATE TRIGGER " + trigger + " BEFORE UPDATE ON library_scan_state WHEN NEW.status='" +
         c.refusedStatus + "' BEGIN SELECT RAISE(ABORT, 'refused end'); END");
    mode("movies").setScript(
        [incomplete = c.incomplete](const base::Context&, const core::ScanContext& s) {
          if (incomplete) core::ReportScanFailure(*s.sink, "/x", base::Error::New("gone"));
          return base::Error();
        });
    {
      // Drops what the previous case recorded, since each case compares the complete list of
      // kinds.
      std::lock_guard lock(services_->mu);
      services_->events.clear();
    }
    auto frames = scan(lib);
    EXPECT_EQ(frames.back().phase, "error");
    EXPECT_NE(frames.back().message.find("refused end"), std::string::npos)
        << frames.back().message;
    EXPECT_EQ(services_->kinds(), c.wantEvents);
    EXPECT_EQ(state(lib.id).status, c.wantStatus);
    exec("DROP TRIGGER " + trigger);
  }
}

// A run that cannot be recorded as begun returns before the walk and before the finishing step. So
// the mode is not called, no scan_error event is recorded, and the error is seen only in the last
// frame.
TEST_F(LibraryScanTest, BeginFailureEndsTheRunWithoutAFinish) {
  core::Library lib = createLibrary("movies", {"A"});
  exec(
      "CREATE TRIGGER refuse_begin BEFORE INSERT ON library_scan_state "
      "BEGIN SELECT RAISE(ABORT, 'refused begin'); END");
  auto frames = scan(lib);
  EXPECT_EQ(frames.back().phase, "error");
  EXPECT_NE(frames.back().message.find("refused begin"), std::string::npos);
  EXPECT_EQ(mode("movies").calls(), 0);
  EXPECT_EQ(services_->kinds(), (std::vector<std::string>{"scan_start"}));
  // The new library had no row yet and the insert was refused, so the empty status stands for no
  // row at all.
  EXPECT_EQ(state(lib.id).status, "");
}

TEST_F(LibraryScanTest, ThisBuildsServicesSayWhatIsMissing) {
  // Every callback is empty. The recording services are replaced by this, so the test reads the
  // captured log and the catalogue and leaves services_ alone.
  LibraryScanTestPeer::setServices(*server_, newLibraryScanServices({}));
  // A music library takes the run through both calls that answer kErrNotAvailable here, the
  // soundtrack links and the track counts. Neither may keep the run from ending "done".
  core::Library lib = createLibrary("music", {"A"});
  testing::LogCapture log;
  auto frames = scan(lib);
  EXPECT_EQ(frames.back().phase, "done");
  EXPECT_EQ(state(lib.id).status, "done");
  // No enrichment provider serves any mode in this build: nothing is
  // queued and nothing is reported as failed.
  bool enrichLine = false;
  bool doneEvent = false;
  for (const auto& line : log.lines()) {
    enrichLine |= line.starts_with("enqueue enrich ") || line.starts_with("queued ");
    // With no callback for diagnostic events they go to the process log, where the kind appears in
    // the line's "event" field.
    doneEvent |= line.find("\"event\":\"scan_done\"") != std::string::npos;
  }
  EXPECT_FALSE(enrichLine);
  EXPECT_TRUE(doneEvent);
}

// A games library scanned with the games mode and this server's own scan
// services, beside a music album whose name one game carries.
TEST(GameSoundtrackScanTest, AGamesScanLinksTheGameToItsSoundtrackAlbum) {
  testing::TempDir tmp;
  const std::string base = fs::canonical(tmp.path()).string();
  fs::create_directories(base + "/games");
  // Only the first name matches the album created below once its region tag is set aside. The
  // second game has no album, so exactly one link is expected.
  for (const char* name : {"Some Disc (USA).nes", "Other Quest (USA).nes"}) {
    std::ofstream(base + "/games/" + name) << "rom bytes of " << name;
  }
  auto opened = graph::OpenTestStore(base + "/library.db");
  ASSERT_TRUE(opened) << opened.error().message();
  std::unique_ptr<graph::Store> store = std::move(*opened);
  auto album = store->catalog().UpsertEntity(core::Entity{
      .type = "music.album", .canonicalName = "Some Disc", .sortName = "Some Disc",
      .modeId = "music"});
  ASSERT_TRUE(album) << album.error().message();
  modes::Registry registry;
  registry.Register(mode::games::NewMode());
  auto local = storage::NewLocal(nullptr);
  storage::Resolver resolver = storage::NewResolver({local.get()});
  auto hub = std::make_unique<RecordingHub>();
  {
    // The server lives in an inner block, so it is gone before the links are read and the store is
    // closed. Its services are not replaced, because the link they make is what is tested; only
    // the hub is, to wait for the end.
    auto server = NewWithOptions(store.get(), &registry, &resolver, nullptr, "test",
                                 ServerOptions{.ImportWorkers = -1});
    LibraryScanTestPeer::setHub(*server, hub.get());
    LibraryScanTestPeer::stopScheduledTasks(*server);
    core::Library lib{.name = "Games", .modeId = "games", .type = "games"};
    lib.folders.push_back(core::LibraryFolder{.uri = storage::FileURI(base + "/games")});
    auto created = store->libraries().CreateLibrary(bg(), lib);
    ASSERT_TRUE(created) << created.error().message();

    testing::LogCapture log;
    ASSERT_FALSE(server->scan().startLibraryScanPath(created->id, "manual", ""));
    auto frames = hub->waitEnded();
    ASSERT_FALSE(frames.empty());
    EXPECT_EQ(frames.back().phase, "done") << frames.back().message;
    const auto lines = log.lines();
    EXPECT_NE(std::find(lines.begin(), lines.end(), "linked 1 game soundtrack(s)"), lines.end());
  }
  std::vector<std::string> links;
  ASSERT_FALSE(store->DB().Query(
      bg(),
      "SELECT g.sort_name||'>'||a.canonical_name||':'||r.source FROM relationships r "
      "JOIN entities g ON g.id=r.from_entity_id JOIN entities a ON a.id=r.to_entity_id "
      "WHERE r.rel_type='has_soundtrack'",
      {}, [&links](const sql::Row& row) {
        links.push_back(row.Text(0));
        return base::Error();
      }));
  // The link runs from the game to the album, and its source marks it as inferred.
  EXPECT_EQ(links, std::vector<std::string>{"Some Disc>Some Disc:crossmedia.inferred"});
  (void)store->Close();
}

// Rescans of an unchanged music folder with the music mode itself, once its
// files are imported: what a scan then writes and queues.
class MusicRescanTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = fs::canonical(tmp_.path()).string();
    for (const std::string& name : kTracks) {
      fs::create_directories(fs::path(track(name)).parent_path());
      // The contents are not real audio, but they differ from file to file. The scan only has to
      // find the files; what an import would have stored is written by importEverything.
      std::ofstream(track(name)) << "audio bytes of " << name;
    }
    auto store = graph::OpenTestStore(base_ + "/library.db");
    ASSERT_TRUE(store) << store.error().message();
    store_ = std::move(*store);
    registry_.Register(mode::music::NewMode());
    local_ = storage::NewLocal(nullptr);
    resolver_ = storage::NewResolver({local_.get()});
    // No import workers: the jobs a scan queues stay as it left them.
    server_ = NewWithOptions(store_.get(), &registry_, &resolver_, nullptr, "test",
                             ServerOptions{.ImportWorkers = -1});
    ownedHub_ = std::make_unique<RecordingHub>();
    hub_ = ownedHub_.get();
    LibraryScanTestPeer::setHub(*server_, hub_);
    LibraryScanTestPeer::setServices(*server_, std::make_unique<RecordingServices>());
    // No maintenance receipt makes a scan window commit early: the tests
    // count what the scan itself writes.
    LibraryScanTestPeer::stopScheduledTasks(*server_);

    core::Library lib{.name = "Music", .modeId = "music", .type = "music"};
    lib.folders.push_back(core::LibraryFolder{.uri = storage::FileURI(base_ + "/music")});
    auto created = store_->libraries().CreateLibrary(bg(), lib);
    ASSERT_TRUE(created) << created.error().message();
    lib_ = *created;
  }

  void TearDown() override {
    // As in the other fixture, the server has to be gone before the store it works on is closed.
    server_.reset();
    if (store_) (void)store_->Close();
  }

  std::string track(const std::string& name) const { return base_ + "/music/" + name; }

  // A whole-library scan; answers the messages of its frames.
  std::vector<std::string> scan() {
    hub_->clear();
    base::Error err = server_->scan().startLibraryScanPath(lib_.id, "manual", "");
    EXPECT_FALSE(err) << err.message();
    std::vector<std::string> out;
    for (const Frame& f : hub_->waitEnded()) out.push_back(f.phase + ": " + f.message);
    EXPECT_FALSE(out.empty());
    if (!out.empty()) EXPECT_TRUE(out.back().starts_with("done: ")) << out.back();
    return out;
  }

  // What the import leaves: each file linked to its track with its hash and
  // fingerprint, its metadata job completed and an analysis job queued by
  // that completion.
  void importEverything() {
    exec("UPDATE files SET content_hash='hash' || id");
    // The fingerprint row repeats the size and modification time that the scan stored for the
    // file, so it describes the file as it was catalogued.
    exec(
        "INSERT INTO music_file_fingerprints(file_id,algorithm,size,modified_at,fingerprint,"
        "updated_at) SELECT id,'chromaprint',size,modified_at,'fp' || id,modified_at FROM files");
    // The jobs are collected first and completed after the query has ended, so no job row is
    // changed while it is still being read.
    std::vector<std::pair<std::string, std::string>> jobs;  // job, file
    ASSERT_FALSE(store_->DB().Query(bg(), "SELECT id, file_id FROM metadata_queue", {},
                                    [&jobs](const sql::Row& r) {
                                      jobs.emplace_back(r.Text(0), r.Text(1));
                                      return base::Error();
                                    }));
    // The first scan must have queued exactly one metadata job per track. A missing job would
    // leave a file half imported and make the later comparisons meaningless.
    ASSERT_EQ(jobs.size(), kTracks.size());
    for (const auto& [job, file] : jobs) {
      auto track = store_->catalog().UpsertEntity(
          core::Entity{.type = "music.track", .canonicalName = "track " + file, .modeId = "music"});
      ASSERT_TRUE(track) << track.error().message();
      ASSERT_FALSE(store_->catalog().LinkFileEntity(file, *track, ""));
      core::ScanAnalysisRequest next{
          .modeId = "music", .reason = "metadata_complete", .fileId = file};
      ASSERT_FALSE(store_->fileQueues().CompleteMetadataJobAndEnsureAnalysis(bg(), job, next));
    }
  }

  // Counts from now on every row written to a table other than the scan's
  // own run records (its state, its folders' availability, the meta marker)
  // and the server's own background work (its scheduled task receipts and
  // settings, the search index its indexer keeps).
  void countCatalogueWrites() {
    // Call it after the import, or the import's own writes are counted too. The counting table is
    // left out of the list below, since a trigger on it would record its own entries.
    exec("CREATE TABLE test_writes(tbl TEXT, op TEXT)");
    std::vector<std::string> tables;
    ASSERT_FALSE(store_->DB().Query(
        bg(),
        "SELECT name FROM sqlite_master WHERE type='table' AND name NOT LIKE 'sqlite_%' "
        "AND sql NOT LIKE 'CREATE VIRTUAL%' AND name NOT LIKE 'orvane_entity_search%' "
        "AND name NOT IN ('test_writes','library_scan_state','library_folders','meta',"
        "'scheduled_task_receipts','settings')",
        {}, [&tables](const sql::Row& r) {
          tables.push_back(r.Text(0));
          return base::Error();
        }));
    for (const std::string& t : tables) {
      // SQLite triggers fire for each row, so the counts are of rows and not of statements. An
      // update that stores the same values again is counted as well, which is how a needless
      // rewrite shows up.
      for (const char* op : {"INSERT", "UPDATE", "DELETE"}) {
        exec(
            fmt::format("CREATE TRIGGER test_writes_{0}_{1} AFTER {1} ON \"{0}\" BEGIN "
                        "INSERT INTO test_writes VALUES('{0}','{1}'); END",
                        t, op));
      }
    }
  }

  // Answers lines such as "files UPDATE x1" and then empties the table, so each call covers the
  // writes since the call before. An empty list means that no counted table was touched.
  std::vector<std::string> catalogueWrites() {
    std::vector<std::string> out;
    EXPECT_FALSE(store_->DB().Query(bg(),
                                    "SELECT tbl || ' ' || op || ' x' || COUNT(*) FROM test_writes "
                                    "GROUP BY tbl, op ORDER BY tbl, op",
                                    {}, [&out](const sql::Row& r) {
                                      out.push_back(r.Text(0));
                                      return base::Error();
                                    }));
    exec("DELETE FROM test_writes");
    return out;
  }

  // File name (below the folder) to scan status, metadata and analysis job
  // status.
  std::map<std::string, std::string> states() {
    std::map<std::string, std::string> out;
    const std::string prefix = storage::FileURI(base_ + "/music/");
    // The outer joins keep files that have no job; a dash stands for the missing one. A fully
    // imported file reads "scanned completed pending": its scan status, its finished metadata job
    // and its waiting analysis job.
    EXPECT_FALSE(store_->DB().Query(
        bg(),
        "SELECT f.uri, f.scan_status, COALESCE(m.status,'-'), COALESCE(a.status,'-') FROM files f "
        "LEFT JOIN metadata_queue m ON m.file_id=f.id LEFT JOIN analysis_queue a "
        "ON a.file_id=f.id",
        {}, [&](const sql::Row& r) {
          out[r.Text(0).substr(prefix.size())] = r.Text(1) + " " + r.Text(2) + " " + r.Text(3);
          return base::Error();
        }));
    return out;
  }

  void exec(const std::string& statement) {
    auto res = store_->DB().Exec(bg(), statement);
    ASSERT_TRUE(res) << statement << ": " << res.error().message();
  }

  const std::vector<std::string> kTracks = {"A/one.flac", "A/two.flac", "B/three.mp3",
                                            "B/four.flac"};
  testing::TempDir tmp_;
  std::string base_;
  std::unique_ptr<graph::Store> store_;
  modes::Registry registry_;
  std::unique_ptr<storage::LocalProvider> local_;
  storage::Resolver resolver_;
  std::unique_ptr<RecordingHub> ownedHub_;
  std::unique_ptr<Server> server_;
  RecordingHub* hub_ = nullptr;
  core::Library lib_;
};

// The first scan and the import bring every file to its finished state. The second scan finds the
// same sizes and times, so it must queue nothing, write to no counted table and leave every status
// as it was.
TEST_F(MusicRescanTest, UnchangedRescanQueuesNoJobAndWritesNoCatalogueRow) {
  scan();
  importEverything();
  const auto imported = states();
  ASSERT_EQ(imported.size(), kTracks.size());
  for (const auto& [name, state] : imported) EXPECT_EQ(state, "scanned completed pending") << name;
  countCatalogueWrites();

  const auto frames = scan();
  EXPECT_EQ(catalogueWrites(), std::vector<std::string>{});
  EXPECT_NE(
      std::find(frames.begin(), frames.end(), "metadata: Published embedded metadata for 0 files"),
      frames.end());
  EXPECT_NE(
      std::find(frames.begin(), frames.end(), "analysis: Published local analysis for 0 files"),
      frames.end());
  EXPECT_EQ(states(), imported);
}

TEST_F(MusicRescanTest, TouchedFileIsQueuedAgainAndRemovedFileMarkedMissing) {
  scan();
  importEverything();
  countCatalogueWrites();

  // A new modification time: the file is read again, the others are left.
  fs::last_write_time(track("A/two.flac"),
                      fs::last_write_time(track("A/two.flac")) + std::chrono::seconds(30));
  auto frames = scan();
  EXPECT_NE(
      std::find(frames.begin(), frames.end(), "metadata: Published embedded metadata for 1 files"),
      frames.end());
  // Its row, its two jobs (with the cached counts of their states) and the
  // catalogue's two revisions, nothing else.
  EXPECT_EQ(catalogueWrites(),
            (std::vector<std::string>{
                "analysis_queue UPDATE x1", "files UPDATE x1", "metadata_queue UPDATE x1",
                "migration_graph_revision UPDATE x1", "music_graph_revision UPDATE x1",
                "queue_status_counts UPDATE x2"}));
  // The touched file goes from "completed" back to "pending" in its metadata job. It stays there,
  // because this server has no import worker to take the job.
  EXPECT_EQ(states(),
            (std::map<std::string, std::string>{{"A/one.flac", "scanned completed pending"},
                                                {"A/two.flac", "scanned pending pending"},
                                                {"B/four.flac", "scanned completed pending"},
                                                {"B/three.mp3", "scanned completed pending"}}));

  // A file gone from disk is marked missing; the rest stay as they are.
  fs::remove(track("B/four.flac"));
  scan();
  // Marking a file missing changes its scan status only: its completed metadata job and its
  // waiting analysis job are still there.
  EXPECT_EQ(states(),
            (std::map<std::string, std::string>{{"A/one.flac", "scanned completed pending"},
                                                {"A/two.flac", "scanned pending pending"},
                                                {"B/four.flac", "missing completed pending"},
                                                {"B/three.mp3", "scanned completed pending"}}));
}

// The music library of MusicRescanTest rescanned while the catalogue has no
// room for a new file: the run ends in its error phase with the catalogue's
// error, in the scan status and on the live topic, and once room returns
// the next scan imports the file.
class FullCatalogueScanTest : public MusicRescanTest {
 protected:
  // The catalogue opens before the folder to fill is known: the layer that
  // can fill it must be in place first.
  static void SetUpTestSuite() { base::sqlite::testing::FullDisk::Install(); }

  void SetUp() override {
    // A fatal failure in the base SetUp leaves only that function. The wrapper ends this one too,
    // so the lines below do not work with a server that was never made.
    ASSERT_NO_FATAL_FAILURE(MusicRescanTest::SetUp());
    disk_ = std::make_unique<base::sqlite::testing::FullDisk>(base_);
    handler_ = testing::AsConsole(server_->Handler());
  }

  void TearDown() override {
    // Gives the room back first, so that the server's shutdown and the closing of the catalogue do
    // not run on a full disk.
    disk_->Free();
    MusicRescanTest::TearDown();
  }

  // A new file whose path (over 1 KiB) is too long to be kept whole in an
  // index page: the entries of its path and URI need overflow pages, which
  // a catalogue that cannot grow does not have.
  void addDeepFile(const std::string& name) {
    std::string dir = base_ + "/music";
    // Five directory names of 230 letters with their slashes add 5 x 231 = 1155 characters to the
    // path, while each single name stays below the usual limit of 255. The cases share the
    // directories and differ only in the file name.
    for (char c : std::string("abcde")) dir += "/" + std::string(230, c);
    fs::create_directories(dir);
    std::ofstream(dir + "/" + name + ".flac") << "audio bytes of " << name;
  }

  // Hands the request straight to the server's handler and returns the recorded response; no
  // socket is involved.
  ResponseRecorder call(const char* method, const std::string& target) {
    ResponseRecorder w;
    auto r = MakeRequest(method, target);
    handler_(w, r);
    return w;
  }

  // Asks for a scan through the route and waits for its end; the frames.
  std::vector<Frame> scanByRoute() {
    hub_->clear();
    auto w = call("POST", "/api/libraries/" + lib_.id + "/scan");
    // The route answers 202 as soon as the scan is accepted, so the outcome has to be read from
    // the live frames.
    EXPECT_EQ(w.code(), 202) << w.body();
    return hub_->waitEnded();
  }

  // The library's record in the scan status.
  base::JsonObject status() {
    auto w = call("GET", "/api/scans");
    EXPECT_EQ(w.code(), 200) << w.body();
    auto v = base::ParseJson(w.body());
    // Failing here with the whole body is clearer than the exception a lookup of the missing key
    // would throw.
    if (!v || !v->is_object() || !v->as_object().contains(lib_.id)) {
      ADD_FAILURE() << "no record of the library: " << w.body();
      return {};
    }
    return v->as_object().at(lib_.id).as_object();
  }

  // The query must have exactly one placeholder, which takes the library's ID. The start value of
  // -1 keeps a failed query from looking like a count of zero.
  int64_t count(const std::string& query) {
    int64_t n = -1;
    base::Error err = store_->DB().QueryRow(bg(), query, {lib_.id}, [&n](const sql::Row& r) {
      n = r.Int(0);
      return base::Error();
    });
    EXPECT_FALSE(err) << err.message();
    return n;
  }
  int64_t files() { return count("SELECT COUNT(*) FROM files WHERE library_id=?"); }
  // Counts waiting jobs only. With no import worker each file imported by a scan keeps its job
  // waiting, so the number must equal the number of files.
  int64_t queued() {
    return count(
        "SELECT COUNT(*) FROM metadata_queue m JOIN files f ON f.id=m.file_id "
        "WHERE f.library_id=? AND m.status='pending'");
  }

  std::unique_ptr<base::sqlite::testing::FullDisk> disk_;
  Handler handler_;
};

TEST_F(FullCatalogueScanTest, ScanWithoutRoomEndsInErrorAndTheNextImportsTheRest) {
  std::vector<Frame> frames = scanByRoute();
  ASSERT_FALSE(frames.empty());
  ASSERT_EQ(frames.back().phase, "done") << frames.back().message;
  // The expected number of catalogued files, carried through the cases: 4 after this first scan, 5
  // after the first case and 6 after the second.
  int64_t stored = files();
  ASSERT_EQ(stored, static_cast<int64_t>(kTracks.size()));

  struct Case {
    std::string name;
    std::function<void(bool full)> room;
  };
  const Case cases[] = {
      // A write that needs a new page fails as it runs; the rest pass.
      {"capped", [this](bool full) { ASSERT_FALSE(graph::CapCatalogueGrowth(*store_, full)); }},
      // Every write to the disk fails, the commits included.
      {"full",
       [this](bool full) {
         if (full) {
           disk_->Fill();
         } else {
           disk_->Free();
         }
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The file is made while there is still room, so it is certainly on disk when the scan runs
    // short.
    addDeepFile(c.name);
    ASSERT_NO_FATAL_FAILURE(c.room(true));
    frames = scanByRoute();
    // Room is given back before anything is checked, so a failed check cannot leave the disk full,
    // and the reads below work on an ordinary catalogue.
    ASSERT_NO_FATAL_FAILURE(c.room(false));
    ASSERT_FALSE(frames.empty());
    // The error of the catalogue has to win over whatever the mode made of the failed write: the
    // run may not end "done" or "partial" with the file left out.
    EXPECT_EQ(frames.back().phase, "error") << frames.back().message;
    EXPECT_NE(frames.back().message.find("database or disk is full"), std::string::npos)
        << frames.back().message;
    base::JsonObject record = status();
    EXPECT_EQ(record["phase"].as_string(), "error");
    EXPECT_EQ(record["message"].as_string(), frames.back().message);
    // The transaction was rolled back, so there is no trace of the new file. That is what makes
    // the next scan treat it as new and not as catalogued and unchanged.
    EXPECT_EQ(files(), stored);

    frames = scanByRoute();
    ASSERT_FALSE(frames.empty());
    EXPECT_EQ(frames.back().phase, "done") << frames.back().message;
    EXPECT_EQ(status()["phase"].as_string(), "done");
    // Exactly one file more than before, the one that failed. The raised number is then the base
    // for the next case and for the count of waiting jobs below.
    EXPECT_EQ(files(), ++stored);
    EXPECT_EQ(queued(), stored);
  }
}

}  // namespace library_scan
}  // namespace
}  // namespace orvane::server
