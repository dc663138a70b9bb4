// The enrichment routes through the Server's real handler: the owner's
// backfill of people without a photo, and the re-enrichment of a film
// library that a real scan catalogued.
#include "server/routes/routes_enrich.h"

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.h"
#include "graph/libraries/libraries.h"
#include "graph/store.h"
#include "graph/testing/test_store.h"
#include "mode/movies/movies.h"
#include "modes/registry.h"
#include "server/server.h"
#include "server/testing/console.h"
#include "server/testing/library_scan_peer.h"
#include "server/testing/recorder.h"
#include "server/testing/wait_until.h"
#include "storage/file_uri.h"
#include "storage/local_provider.h"
#include "storage/resolver.h"

namespace orvane::server {

using http::Handler;

namespace {

namespace fs = std::filesystem;
using testing::LogCapture;
using testing::MakeRequest;
using testing::ResponseRecorder;

// Shared by the database helpers below; it carries no deadline or cancellation.
const base::Context bg = base::Context::Background();

// The process log's lines of one diagnostic event kind.
std::vector<std::string> diagLines(const LogCapture& log, const std::string& kind) {
  std::vector<std::string> out;
  for (const auto& l : log.lines()) {
    // The closing quote is part of the search text, so a longer kind that merely starts with the
    // same word does not match.
    if (l.find(R"("kind":")" + kind + R"(")") != std::string::npos) out.push_back(l);
  }
  return out;
}

// Keeps the scan hub's records_.
class ScanRecords final : public LiveHub {
 public:
  // Called from the server's threads while the test thread waits or searches, hence the lock.
  // Topics other than "scan" are dropped.
  void Publish(std::string_view topic, const base::JsonValue& data) override {
    if (topic != "scan") return;
    std::lock_guard lock(mu_);
    records_.push_back(data.as_object());
    cv_.notify_all();
  }
  void CloseAll() override {}

  // Waits until a record of the library has the phase.
  bool waitPhase(const std::string& libraryId, const std::string& phase) {
    std::unique_lock lock(mu_);
    // The predicate runs with mu_ held, so it must use findLocked; calling find here would lock
    // the same mutex twice. Records that arrived before the wait count as well, because the
    // predicate is tested first.
    return cv_.wait_for(lock, testing::kPatience,
                        [&] { return findLocked(libraryId, phase).has_value(); });
  }
  std::optional<base::JsonObject> find(const std::string& libraryId, const std::string& phase) {
    std::lock_guard lock(mu_);
    return findLocked(libraryId, phase);
  }
  // Separates two runs in one test, so that a later search cannot match a phase left by the
  // earlier one.
  void clear() {
    std::lock_guard lock(mu_);
    records_.clear();
  }

 private:
  // The caller must hold mu_. Returns a copy of the oldest match, which stays valid after the lock
  // is released or the records are cleared.
  std::optional<base::JsonObject> findLocked(const std::string& libraryId,
                                             const std::string& phase) {
    for (const auto& r : records_) {
      const auto* lib = r.if_contains("libraryId");
      const auto* ph = r.if_contains("phase");
      // The kinds are checked before as_string, which throws on a value that is not a string. A
      // record without either member is skipped.
      if (lib && ph && lib->is_string() && ph->is_string() && lib->as_string() == libraryId &&
          ph->as_string() == phase) {
        return r;
      }
    }
    return std::nullopt;
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<base::JsonObject> records_;  // guarded by mu_
};

// Holds one store on a temporary directory and leaves starting the server to each test, so rows
// can be seeded or modes registered first.
class EnrichRouteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Resolves symbolic links in the temporary path, so paths built from base_ are in their final
    // form.
    base_ = fs::canonical(tmp_.path()).string();
    auto opened = graph::OpenTestStore(base_ + "/library.db");
    ASSERT_TRUE(opened) << opened.error().message();
    store_ = std::move(*opened);
  }
  void TearDown() override {
    // The server works on the store through a plain pointer, so it is destroyed before the store
    // is closed. The store is null when SetUp failed to open it.
    server_.reset();
    if (store_) (void)store_->Close();
  }

  // A server without import workers, so that nothing but the test claims
  // a job.
  void startServer(const storage::Resolver* storage = nullptr) {
    ServerOptions opts;
    // Switches the import workers off. With them running, a job could leave the pending state
    // before the test reads the queue.
    opts.ImportWorkers = -1;
    server_ = NewWithOptions(store_.get(), &registry_, storage, nullptr, "dev", opts);
    // Wraps the handler so that plain requests count as coming from the local console, which
    // passes the owner gate.
    handler_ = testing::AsConsole(server_->Handler());
  }

  ResponseRecorder call(const std::string& method, const std::string& target, bool console = true) {
    ResponseRecorder w;
    auto r = MakeRequest(method, target);
    // A remote address takes the request out of the console role, so the owner gate refuses it.
    if (!console) r.remoteAddr = "192.0.2.7:4000";
    handler_(w, r);
    return w;
  }
  // Drops the one newline that ends a JSON answer, so expected bodies can be written without it.
  static std::string body(const ResponseRecorder& w) {
    std::string b = w.body();
    if (!b.empty() && b.back() == '\n') b.pop_back();
    return b;
  }

  void exec(std::string_view q, const base::sqlite::Args& args = {}) {
    auto res = store_->DB().Exec(bg, q, args);
    // Ends only this helper on failure; the calling test goes on, with the failure recorded.
    ASSERT_TRUE(res) << q << ": " << res.error().message();
  }
  // Collects the first column of every row as text, so queries join several values into one string
  // to compare them together.
  std::vector<std::string> column(std::string_view q) {
    std::vector<std::string> out;
    base::Error err = store_->DB().Query(bg, q, {}, [&](const base::sqlite::Row& row) {
      out.push_back(row.Text(0));
      return base::Error();
    });
    EXPECT_FALSE(err) << q << ": " << err.message();
    return out;
  }

  testing::TempDir tmp_;
  std::string base_;
  std::unique_ptr<graph::Store> store_;
  modes::Registry registry_;
  // The local storage and the scan records outlive the server, which reads
  // and publishes through them until it is gone.
  std::unique_ptr<storage::LocalProvider> local_ = storage::NewLocal(nullptr);
  storage::Resolver resolver_ = storage::NewResolver({local_.get()});
  ScanRecords records_;
  std::unique_ptr<Server> server_;
  Handler handler_;
};

// Seeds the people directly in the database. Two of the five rows meet every condition of the
// scope, and the others each miss exactly one.
class BackfillRouteTest : public EnrichRouteTest {
 protected:
  void SetUp() override {
    EnrichRouteTest::SetUp();
    // A fatal assertion in the base SetUp only returns from that function, so without this check
    // the inserts would run on a null store.
    if (HasFatalFailure()) return;
    exec(
        "INSERT INTO libraries(id,name,mode_id,library_type,created_at,updated_at) "
        "VALUES('lib','Films','movies','movies','2024-01-01T00:00:00Z','2024-01-01T00:00:00Z')");
    // Two people with a file and no photo, one with a photo, one without a
    // file; a film is no person.
    person("actor-a", "movies.actor", "Ann", true);
    // A person of another mode than the library's, showing that the scope is not tied to film
    // actors.
    person("artist-b", "music.artist", "Bea", true);
    person("actor-photo", "movies.actor", "Cat", true);
    exec(
        "INSERT INTO artwork(id,entity_id,kind,uri,materialized) "
        "VALUES('art','actor-photo','photo','x',0)");
    person("actor-nofile", "movies.actor", "Dan", false);
    person("film", "movies.movie", "Eve", true);
    // Started last, so the server never sees the rows half seeded.
    startServer();
  }

  // Writes the entity and, if asked, a file linked to it. The mode is the part of the type before
  // the dot: "music.artist" gives "music".
  void person(const std::string& id, const std::string& type, const std::string& name,
              bool withFile) {
    exec(
        "INSERT INTO entities(id,type,canonical_name,sort_name,mode_id,attrs,created_at,"
        "updated_at) VALUES(?,?,?,?,?,'{}','2024-01-01T00:00:00Z','2024-01-01T00:00:00Z')",
        {id, type, name, name, type.substr(0, type.find('.'))});
    if (!withFile) return;
    exec(
        "INSERT INTO files(id,library_id,uri,path,size,extension,scan_status) "
        "VALUES(?,'lib',?,?,10,'mkv','scanned')",
        {"f-" + id, "file:///m/" + id, "/m/" + id});
    // This link is what makes the person count as having a file; the files row alone names no
    // entity.
    exec("INSERT INTO file_entities(file_id,entity_id,role) VALUES(?,?,'')", {"f-" + id, id});
  }
};

TEST_F(BackfillRouteTest, QueuesForcedJobsForThePeopleOfTheScope) {
  // A finished job of one of them is queued again, forced.
  exec(
      "INSERT INTO enrich_queue(id,entity_id,force,respect_window,rerun_requested,status,"
      "attempts,created_at,updated_at) VALUES('old','actor-a',0,0,0,'completed',2,"
      "'2024-01-01T00:00:00Z','2024-01-01T00:00:00Z')");
  // The scope decodes to " PEOPLE ", which tests trimming and letter case together. The answer
  // repeats it trimmed but still in capitals.
  auto w = call("POST", "/api/enrich/backfill?scope=%20PEOPLE%20");
  EXPECT_EQ(w.code(), 202) << w.body();
  EXPECT_EQ(body(w), R"({"scope":"PEOPLE","queued":2})");
  // The finished job is reused, not doubled: actor-a goes from completed, force 0 and attempts 2
  // to pending, force 1 and attempts 0.
  EXPECT_EQ(column("SELECT entity_id || ':' || status || ':' || force || ':' || attempts "
                   "FROM enrich_queue ORDER BY entity_id"),
            (std::vector<std::string>{"actor-a:pending:1:0", "artist-b:pending:1:0"}));

  // The second scope name picks the same two people. They are counted again although their jobs
  // are still pending.
  w = call("POST", "/api/enrich/backfill?scope=missing-art");
  EXPECT_EQ(w.code(), 202) << w.body();
  EXPECT_EQ(body(w), R"({"scope":"missing-art","queued":2})");
}

// Covers an absent scope, one of only a space and a tab, an unknown name, and a valid scope asked
// by someone who is not the owner.
TEST_F(BackfillRouteTest, RefusalsQueueNothing) {
  struct Case {
    std::string target;
    bool console;
    int status;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"/api/enrich/backfill", true, 400, R"({"error":"scope required"})"},
      {"/api/enrich/backfill?scope=%20%09", true, 400, R"({"error":"scope required"})"},
      {"/api/enrich/backfill?scope=artists", true, 400,
       R"({"error":"unknown enrich backfill scope \"artists\""})"},
      {"/api/enrich/backfill?scope=people", false, 403, R"({"error":"owner access is required"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto w = call("POST", c.target, c.console);
    EXPECT_EQ(w.code(), c.status);
    EXPECT_EQ(body(w), c.body);
  }
  // Checked once after all the cases, so a single job queued by any of them fails the test.
  EXPECT_TRUE(column("SELECT entity_id FROM enrich_queue").empty());
}

TEST_F(BackfillRouteTest, AFailedWriteAnswers500AndQueuesNoneOfTheScope) {
  // The second entity of the scope cannot be queued; the first, written
  // before it, must not stay queued either.
  exec(
      "CREATE TRIGGER test_refuse_artist BEFORE INSERT ON enrich_queue "
      "WHEN NEW.entity_id='artist-b' BEGIN SELECT RAISE(ABORT, 'refused by test'); END");
  auto w = call("POST", "/api/enrich/backfill?scope=people");
  EXPECT_EQ(w.code(), 500);
  // The trigger's own text must reach the answer, which shows that the 500 comes from the refused
  // insert and not from an earlier step.
  EXPECT_NE(body(w).find("refused by test"), std::string::npos) << body(w);
  // actor-a comes before artist-b, so an empty table means its insert was rolled back with the
  // failed one.
  EXPECT_TRUE(column("SELECT entity_id FROM enrich_queue").empty());
}

// Follows one library from a real scan to a forced re-enrichment, and checks the queue, the scan
// records and the log on the way.
TEST_F(EnrichRouteTest, ForcedReEnrichmentOfAScannedFilmLibraryQueuesItsFilms) {
  // Three files of two films.
  for (const char* name :
       {"Two Versions (2001)/Two Versions (2001) 1080p.mkv",
        "Two Versions (2001)/Two Versions (2001) 2160p.mkv", "Night Harbor (1995).mkv"}) {
    const fs::path p = fs::path(base_) / "films" / name;
    fs::create_directories(p.parent_path());
    // The temporary stream closes at the end of this statement, so the file is complete before the
    // scan reads it. The name in the content makes each file different.
    std::ofstream(p) << "video bytes of " << name;
  }
  registry_.Register(mode::movies::NewMode());
  startServer(&resolver_);
  // Has to happen before the scan starts, or its records would go to another hub and the wait
  // below would time out.
  LibraryScanTestPeer::setHub(*server_, &records_);

  core::Library lib;
  lib.name = "Films";
  lib.modeId = "movies";
  lib.folders = {core::LibraryFolder{.uri = storage::FileURI(base_ + "/films")}};
  auto created = store_->libraries().CreateLibrary(bg, lib);
  ASSERT_TRUE(created) << created.error().message();
  const std::string id = created->id;

  ASSERT_FALSE(server_->scan().startLibraryScanPath(id, "manual", ""));
  // The scan runs in the background, so its last phase is awaited before the queue is read.
  ASSERT_TRUE(records_.waitPhase(id, "done")) << "the scan never ended";
  // The scan's end queued the two films.
  EXPECT_EQ(column("SELECT e.canonical_name || ':' || q.force FROM enrich_queue q "
                   "JOIN entities e ON e.id=q.entity_id ORDER BY 1"),
            (std::vector<std::string>{"Night Harbor (1995):0", "Two Versions (2001):0"}));

  // The scan's own records go, and the log is captured only from here on, so whatever is found
  // below belongs to the re-enrichment.
  records_.clear();
  LogCapture log;
  auto w = call("POST", "/api/libraries/" + id + "/enrich?force=1");
  EXPECT_EQ(w.code(), 202) << w.body();
  // The 202 only says that the work was accepted. The done line in the log marks its end, and the
  // checks after it rely on that.
  ASSERT_TRUE(testing::WaitUntil([&] { return !diagLines(log, "reenrich_done").empty(); }))
      << "the re-enrichment never ended";
  EXPECT_TRUE(diagLines(log, "reenrich_error").empty());
  auto queued = records_.find(id, "queued");
  ASSERT_TRUE(queued) << "no queued phase";
  // Two films, not three files: both versions of one film share a single entity.
  EXPECT_EQ(queued->at("found").to_number<int64_t>(), 2);
  const auto resets = diagLines(log, "enrich_reset");
  // Exactly one reset line covers both jobs, so the reset is reported for the library as a whole
  // and not film by film.
  ASSERT_EQ(resets.size(), 1u);
  EXPECT_NE(resets[0].find(R"("jobs":2)"), std::string::npos) << resets[0];
  // Grouping folds equal rows together, so a single "pending:1" means that every job in the queue
  // is pending and forced. After the scan the same jobs had force 0.
  EXPECT_EQ(column("SELECT status || ':' || force FROM enrich_queue GROUP BY 1"),
            std::vector<std::string>{"pending:1"});
}

}  // namespace
}  // namespace orvane::server
