// The reference datasets' status views and their route (the route through
// a whole Server: server_imdb_test.cpp).
#include "server/routes/routes_datasets.h"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.h"
#include "base/time.h"
#include "server/testing/recorder.h"

namespace orvane::server {
namespace {
// The cases' own names, apart from the neighbouring test files' in a
// compiler batch.
namespace routes_datasets {

using http::Request;
using routes::DatasetRoutes;
using routes::datasetStatus;
using routes::datasetStatusView;

// A dataset that reports a fixed status.
class FixedDataset final : public DatasetStore {
 public:
  // Takes the status by value and moves it in, so a case's table entry is copied once by the
  // caller and stays intact.
  explicit FixedDataset(dumpingest::Status st) : st_(std::move(st)) {}
  // Returns a copy, so repeated calls give the same answer whatever the view moves out of its own.
  dumpingest::Status Status() override { return st_; }

 private:
  dumpingest::Status st_;
};

// A whole second, which is why the expected lastBuilt text carries no fraction although the view
// formats with nanosecond precision.
const base::Time kBuilt = base::Time::FromUnix(1714543200);  // 2024-05-01T06:00:00Z

// Compares the serialized text and not single members, so a wrong order, an extra member or an
// empty one that was not left out fails the case too.
TEST(DatasetStatusView, MembersFollowTheStateInOrder) {
  struct Case {
    std::string name;
    std::string dataset;
    std::optional<dumpingest::Status> status;  // none: the Server holds no store
    std::string want;
  };
  // Between them the cases reach every branch of the hint: no message, a message alone, and a
  // message with the command. Row counts are given as titles then akas but expected as akas then
  // titles, because the status holds them sorted by table name.
  const std::vector<Case> cases = {
      {"a ready index: no message, no command", "imdb",
       dumpingest::Status{.state = "ready",
                          .ready = true,
                          .lastBuilt = kBuilt,
                          .schema = "3",
                          .rowCounts = {{"titles", 12}, {"akas", 3}}},
       R"({"name":"imdb","state":"ready","ready":true,"stale":false,)"
       R"("lastBuilt":"2024-05-01T06:00:00Z","schema":"3","rowCounts":{"akas":3,"titles":12}})"},
      {"an index being rebuilt: the message alone", "musicbrainz",
       dumpingest::Status{.state = "building",
                          .ready = true,
                          .lastBuilt = kBuilt,
                          .schema = "6",
                          .sourceVersion = "20240501-001",
                          .ingested = {"artist", "release-group"}},
       R"({"name":"musicbrainz","state":"building","ready":true,"stale":false,)"
       R"("lastBuilt":"2024-05-01T06:00:00Z","schema":"6","sourceVersion":"20240501-001",)"
       R"("ingested":["artist","release-group"],"message":"index is building"})"},
      {"a stale index names the command", "discogs",
       dumpingest::Status{
           .state = "stale", .ready = true, .stale = true, .schema = "1", .sourceVersion = "x"},
       R"({"name":"discogs","state":"stale","ready":true,"stale":true,"schema":"1",)"
       R"("sourceVersion":"x","message":"index is stale; run orvaned datasets prepare discogs",)"
       R"("prepareCommand":"orvaned datasets prepare discogs"})"},
      {"a store without an index", "imdb", dumpingest::Status{.state = "missing"},
       R"({"name":"imdb","state":"missing","ready":false,"stale":false,)"
       R"("message":"index is missing; run orvaned datasets prepare imdb",)"
       R"("prepareCommand":"orvaned datasets prepare imdb"})"},
      {"a dataset the Server does not hold", "discogs", std::nullopt,
       R"({"name":"discogs","state":"missing","ready":false,"stale":false,)"
       R"("message":"index is missing; run orvaned datasets prepare discogs",)"
       R"("prepareCommand":"orvaned datasets prepare discogs"})"},
  };
  for (const Case& c : cases) {
    std::unique_ptr<FixedDataset> store;
    // Without a status the pointer stays null, and store.get() then passes the null store that
    // stands for a dataset the Server does not hold. It must give the same kind of view as a store
    // reporting "missing".
    if (c.status) store = std::make_unique<FixedDataset>(*c.status);
    // The view is wrapped in a JsonValue because the serializer is given a value here, not a bare
    // object.
    EXPECT_EQ(base::SerializeJson(base::JsonValue(datasetStatusView(c.dataset, store.get()))),
              c.want)
        << c.name;
  }
}

// One real store beside two null ones shows that each argument lands under its own key and that a
// null store still gets an entry.
TEST(DatasetStatusView, TheMapHoldsTheThreeDatasetsInOrder) {
  FixedDataset imdb(dumpingest::Status{.state = "ready", .ready = true});
  const base::JsonObject all = datasetStatus(&imdb, nullptr, nullptr);
  std::vector<std::string> keys;
  for (const auto& kv : all) keys.emplace_back(kv.key());
  // Compared as a list, so the order of the keys counts as well as their presence.
  EXPECT_EQ(keys, (std::vector<std::string>{"imdb", "discogs", "musicbrainz"}));
  EXPECT_EQ(all.at("imdb").at("state").as_string(), "ready");
  EXPECT_EQ(all.at("discogs").at("state").as_string(), "missing");
  EXPECT_EQ(all.at("musicbrainz").at("name").as_string(), "musicbrainz");
}

TEST(DatasetRoutes, WithoutAStatusSourceEveryDatasetIsMissing) {
  // The inner braces make an empty std::function, which sends the handler to its fallback instead
  // of a status source.
  DatasetRoutes routes{{}};
  testing::ResponseRecorder w;
  Request r = testing::MakeRequest("GET", "/api/datasets", "");
  routes.datasets(w, r);
  ASSERT_EQ(w.code(), 200);
  auto got = base::ParseJson(w.body());
  // Stops here on a body that does not parse, since the next line dereferences the result.
  ASSERT_TRUE(got) << w.body();
  EXPECT_EQ(got->at("datasets").at("musicbrainz").at("state").as_string(), "missing");
}

}  // namespace routes_datasets
}  // namespace
}  // namespace orvane::server
