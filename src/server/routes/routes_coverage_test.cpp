// The metadata coverage route: the six entity types of an empty catalogue,
// a catalogue without the online queue, the store's failure, the missing
// store, the owner gate, and "Cache-Control: no-store" on every answer.
#include "server/routes/routes_coverage.h"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server/access/access_policy.h"
#include "server/access/access_test_fixture.h"

namespace orvane::server {

using access::AccessControl;
using http::Handler;
using routes::CoverageRoutes;

namespace {

using testing::ResponseRecorder;

class CoverageRoutesTest : public testing::AccessTest {
 protected:
  // Calls the handler directly as the console, so no owner gate takes part. The routes object
  // lives only for this call, which is enough because the answer is complete when the handler
  // returns.
  ResponseRecorder get(graph::Store* store) {
    CoverageRoutes routes(store);
    auto r = console("GET", "/api/metadata/coverage");
    ResponseRecorder w;
    routes.metadataCoverage(w, r);
    return w;
  }
  void exec(std::string_view q) {
    auto res = store_->DB().Exec(bg, q);
    // ASSERT_TRUE leaves only this helper: the calling test is marked failed but carries on.
    ASSERT_TRUE(res) << res.error().message();
  }
  // A callback that does nothing, there for AccessControl's constructor.
  std::function<void()> hook_ = [] {};
};

TEST_F(CoverageRoutesTest, EmptyCatalogueAnswersSixZeroEntries) {
  auto w = get(store_.get());
  ASSERT_EQ(w.code(), 200) << w.body();
  EXPECT_EQ(w.sent().Get("Cache-Control"), "no-store");
  auto report = json(w).as_object();
  const auto& types = report.at("entityTypes").as_array();
  std::vector<std::string> got;
  // Collects type and artwork kind as one string, such as "tv.show/poster", so that a single
  // comparison below checks names, pairing, order and count.
  for (const auto& t : types) {
    got.push_back(std::string(t.at("entityType").as_string()) + "/" +
                  std::string(t.at("primaryArtworkKind").as_string()));
    EXPECT_EQ(t.at("total"), 0);
    EXPECT_EQ(t.at("withDescription"), 0);
    EXPECT_EQ(t.at("browseOwned").at("total"), 0);
    EXPECT_EQ(t.at("contentReachable").at("total"), 0);
    EXPECT_EQ(t.at("presentation").at("displayReady"), 0);
  }
  EXPECT_EQ(got, (std::vector<std::string>{"music.artist/photo", "music.album/cover",
                                           "music.track/cover", "movies.movie/poster",
                                           "tv.show/poster", "tv.episode/thumbnail"}));
  // The contentReachable zeros above are therefore not counted: this flag tells a client that they
  // were left out.
  EXPECT_EQ(report.at("contentReachableIncluded"), false);
}

TEST_F(CoverageRoutesTest, AnswersWithoutTheOnlineQueueFailuresAndNoStore) {
  struct Case {
    std::string name;
    std::string sql;  // run on the catalogue first
    bool withStore;
    int status;
  };
  // In this order: each case changes the catalogue for those after it.
  const std::vector<Case> cases = {
      {"no store", "", false, 200},
      {"no online queue", "DROP TABLE online_enrich_queue", true, 200},
      {"failing count", "DROP TABLE entity_enrich", true, 500},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A dropped table stays dropped, so the last case runs without either table. The missing
    // online queue is tolerated, as the case before shows, so the 500 comes from entity_enrich.
    if (!c.sql.empty()) exec(c.sql);
    auto w = get(c.withStore ? store_.get() : nullptr);
    ASSERT_EQ(w.code(), c.status) << w.body();
    EXPECT_EQ(w.sent().Get("Cache-Control"), "no-store");
    // Parsed before the status is looked at, so the failure must answer with a JSON object too.
    auto body = json(w).as_object();
    if (c.status == 500) {
      EXPECT_FALSE(errorOf(w).empty());
      continue;
    }
    EXPECT_EQ(body.at("onlineEnrichQueue").at("total"), 0);
    EXPECT_TRUE(body.at("onlineEnrichScopes").is_null());
    // An existing store lists its six types even with nothing to count; the default report made
    // without a store lists none.
    EXPECT_EQ(body.at("entityTypes").as_array().size(), c.withStore ? 6u : 0u);
  }
}

TEST_F(CoverageRoutesTest, MembersAreRefusedByTheOwnerGate) {
  addUser("kid");
  AccessControl access(store_.get(), hook_);
  CoverageRoutes routes(store_.get());
  // The real handler stands behind the gate and would answer 200 for this store, so the 403 below
  // can only be the gate's.
  Handler gated =
      access.ownerOnly([&](ResponseWriter& w, Request& r) { routes.metadataCoverage(w, r); });
  auto r = account("GET", "/api/metadata/coverage", "kid");
  ResponseRecorder w;
  gated(w, r);
  EXPECT_EQ(w.code(), 403);
  EXPECT_EQ(errorOf(w), "owner access is required");
}

}  // namespace
}  // namespace orvane::server
