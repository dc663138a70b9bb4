// The metadata maintenance routes through the Server's route table: who
// may call them, the bodies a POST accepts, what a pass started by hand
// answers, and the refusal of a second pass while one runs.
#include "server/routes/routes_metadata_maintenance.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "enrich/registry.h"
#include "graph/settings/settings.h"
#include "server/access/access_test_fixture.h"
#include "server/maintenance/metadata_maintenance.h"
#include "server/routes/route_table.h"
#include "server/server.h"
#include "server/testing/held_registry.h"
#include "server/testing/mode_provider.h"
#include "server/testing/owned_entities.h"

namespace orvane::server {

using http::Request;
using http::Router;
using maintenance::MetadataMaintenance;
using maintenance::MetadataMaintenanceDeps;
using routes::MetadataMaintenanceRoutes;

namespace {

constexpr std::string_view kPath = "/api/metadata-maintenance";

// Each test gets a fresh Server over the fixture's store, so the passes of one test leave no
// running state or last-run values to the next.
class MetadataMaintenanceRoutesTest : public testing::AccessTest {
 protected:
  void SetUp() override {
    AccessTest::SetUp();
    // No import workers: the refresh task stays off, so no job the pass
    // queues is done (and its entity found incomplete again) before the
    // answer counts what was queued.
    ServerOptions opts;
    opts.ImportWorkers = -1;
    server_ = NewWithOptions(store_.get(), nullptr, nullptr, nullptr, "test", opts);
    server_->addEnrichProviderForTest(std::make_shared<testing::ModeProvider>(
        "films-test", std::set<std::string, std::less<>>{"movies"}));
    router_ = std::make_unique<Router>(server_->routes().BuildRouter());
  }
  // Takes things down in the reverse of their making: the router was built from the server's
  // routes, and the server was given the raw pointer store_.get(), so each goes before what it
  // depends on.
  void TearDown() override {
    router_.reset();
    server_.reset();
    AccessTest::TearDown();
  }

  // Sends the request through the router rather than to a handler, so the owner and console gates
  // can answer first; that is where the 403 cases get their status.
  testing::ResponseRecorder serve(Request r) {
    testing::ResponseRecorder w;
    router_->Serve(w, r);
    return w;
  }

  std::unique_ptr<Server> server_;
  std::unique_ptr<Router> router_;
};

TEST_F(MetadataMaintenanceRoutesTest, CallersAndBodies) {
  // The text is 9 + 5000 + 2 = 5011 bytes of valid JSON. Cut to 4096 bytes it ends 4087 letters
  // into the string, so the parser finds it incomplete and the handler answers "unexpected EOF"
  // instead of "invalid JSON".
  const std::string cutOff = R"({"note":")" + std::string(5000, 'a') + R"("})";
  struct Case {
    const char* name;
    Request request;
    int status;
    std::string error;  // for refusals
  };
  const std::string path(kPath);
  // The device's POST carries a valid body, so its 403 can come only from who is calling. The
  // three 202 cases each run a pass on the same server; a pass has ended when its answer is
  // written, so the next one does not meet a 409.
  Case cases[] = {
      {"a paired device may not look", device("GET", path), 403,
       "metadata maintenance is restricted to the local console"},
      {"a paired device may not start a pass", device("POST", path, R"({"ignoreAge":true})"), 403,
       "metadata maintenance is restricted to the local console"},
      {"the console looks", console("GET", path), 200, ""},
      {"an empty body", console("POST", path, "  "), 202, ""},
      {"null", console("POST", path, "null"), 202, ""},
      {"other members are ignored", console("POST", path, R"({"other":1})"), 202, ""},
      {"not JSON", console("POST", path, "{bad"), 400, "invalid JSON: syntax error at byte 1"},
      {"not an object", console("POST", path, "[true]"), 400, "json: body must be an object"},
      {"a flag that is text", console("POST", path, R"({"ignoreAge":"yes"})"), 400,
       "json: member \"ignoreAge\" must be a boolean"},
      {"cut off after 4096 bytes", console("POST", path, cutOff), 400, "unexpected EOF"},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto w = serve(std::move(c.request));
    EXPECT_EQ(w.code(), c.status) << w.body();
    // Only refusals carry an error text; the 200 and 202 cases leave the field empty and are
    // judged by status alone.
    if (c.status >= 400) EXPECT_EQ(errorOf(w), c.error);
  }
}

// With age ignored, the pass queues its batch and every other incomplete
// entity follows: 40 films, a batch of 25. The view never holds a key.
TEST_F(MetadataMaintenanceRoutesTest, PassStartedByHandAnswersRunAndStatus) {
  // With 40 films and a batch of 25, 15 are left for the backfill. A pass that stopped at its
  // batch would report 25 and fail the checks of queued and lastQueued.
  testing::AddOwnedEntities(*store_, "film-", "movies.movie", 40);
  testing::AddIdentities(*store_, "film-");
  // Maintenance off: no scheduled pass of the server's own runs beside the
  // owner's, whatever the hour.
  ASSERT_FALSE(store_->settings().SetSettings(bg, {{"metadata_maintenance_mode", "off"},
                                                   {"metadata_maintenance_batch_size", "25"},
                                                   {"tmdb_api_key", "tmdb-Secret-4711"}}));

  // The mode "off" does not stop a pass asked for by hand, so 202 is expected here.
  auto w = serve(console("POST", std::string(kPath), R"({"ignoreAge":true})"));
  ASSERT_EQ(w.code(), 202) << w.body();
  // The raw text is searched before it is parsed, so the key would be found under whatever member
  // it appeared.
  EXPECT_EQ(w.body().find("tmdb-Secret-4711"), std::string::npos);
  // The parsed answer needs a name of its own: run and status below are references into it and
  // would dangle if it were a temporary.
  const base::JsonValue answer = json(w);
  const auto& run = answer.at("run").as_object();
  EXPECT_EQ(run.at("trigger").as_string(), "manual");
  EXPECT_EQ(run.at("batchSize").as_int64(), 25);
  EXPECT_EQ(run.at("queued").as_int64(), 40);
  EXPECT_FALSE(run.at("startedAt").as_string().empty());
  const auto& status = answer.at("status").as_object();
  // The handler reads the status after the pass has returned, so it already shows the pass as
  // ended and its start time as the last run.
  EXPECT_FALSE(status.at("running").as_bool());
  EXPECT_EQ(status.at("lastQueued").as_int64(), 40);  // the batch and the rest
  EXPECT_EQ(status.at("lastRunAt").as_string(), run.at("startedAt").as_string());
  EXPECT_FALSE(status.contains("blockers"));  // a key is configured
  EXPECT_TRUE(status.at("tasks").is_array());

  auto view = serve(console("GET", std::string(kPath)));
  ASSERT_EQ(view.code(), 200) << view.body();
  EXPECT_EQ(view.body().find("tmdb-Secret-4711"), std::string::npos);
  const base::JsonValue viewed = json(view);
  const auto& v = viewed.as_object();
  // Checks that the members are present, not their values. EXPECT goes on after a failure, so one
  // run names each member that is missing.
  for (const char* member :
       {"mode", "fillMissingOnly", "enabled", "startHour", "endHour", "batchSize", "refreshDays",
        "missingArtworkRetryDays", "running", "lastStartedAt", "lastCompletedAt", "lastRunAt",
        "lastQueued", "pending", "queueRunning", "failed", "providerRetriesDue", "tasks"}) {
    EXPECT_TRUE(v.contains(member)) << member;
  }
}

// Calls the handlers directly, without a Server or its gates, so that the pass can be held in the
// middle through a registry the test controls.
TEST_F(MetadataMaintenanceRoutesTest, ASecondPassWhileOneRunsIsAConflict) {
  testing::HeldRegistry held;
  MetadataMaintenanceDeps d;
  d.store = store_.get();
  d.registry = held.source();
  // The declaration order matters: routes borrows maintenance, and maintenance works with the
  // source of held, so destruction in reverse order never leaves a borrower behind.
  MetadataMaintenance maintenance(std::move(d));
  MetadataMaintenanceRoutes routes(&maintenance);

  // The handler returns only once its pass has ended, so the held pass needs a thread of its own.
  std::thread first([&] {
    testing::ResponseRecorder w;
    Request r = console("POST", std::string(kPath));
    routes.runMetadataMaintenance(w, r);
    EXPECT_EQ(w.code(), 202) << w.body();
  });
  // Without this wait the second request could start its pass first and be held itself, on the
  // very thread that has to call release.
  held.waitEntered();
  testing::ResponseRecorder busy;
  // The body is valid, so the refusal comes from the running pass and not from decoding. The
  // checks up to the join are EXPECTs: leaving the test early with the thread still joinable would
  // terminate the program.
  Request again = console("POST", std::string(kPath), R"({"ignoreAge":true})");
  routes.runMetadataMaintenance(busy, again);
  EXPECT_EQ(busy.code(), 409);
  EXPECT_EQ(errorOf(busy), "metadata maintenance is already running");
  testing::ResponseRecorder view;
  Request look = console("GET", std::string(kPath));
  routes.getMetadataMaintenance(view, look);
  EXPECT_EQ(view.code(), 200);
  EXPECT_TRUE(json(view).at("running").as_bool());
  // The release has to come before the join, which would otherwise wait for a pass that is still
  // held.
  held.release();
  first.join();
}

}  // namespace
}  // namespace orvane::server
