// The diagnostics endpoints through the Server's route table.
#include "server/routes/routes_diag.h"

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "server/access/access_test_fixture.h"
#include "server/server.h"

namespace orvane::server {

using http::Handler;
using http::Request;

namespace {

class DiagRoutesTest : public testing::AccessTest {
 protected:
  // The base fixture comes first because the server is built on the store it opens. Requests then
  // pass through the Server's full handler, gates included.
  void SetUp() override {
    AccessTest::SetUp();
    server_ = New(store_.get(), nullptr, nullptr, nullptr, "test");
    handler_ = server_->Handler();
  }
  void TearDown() override {
    // The server holds a plain pointer to the base fixture's store, so it has to go before the
    // base tears that down.
    server_.reset();
    AccessTest::TearDown();
  }
  testing::ResponseRecorder serve(Request r) {
    testing::ResponseRecorder w;
    handler_(w, r);
    return w;
  }

  std::unique_ptr<Server> server_;
  Handler handler_;
};

TEST_F(DiagRoutesTest, StreamsForTheConsoleOnly) {
  // Asked before anything is recorded, to pin down that an empty ring reads as null and not as an
  // empty array.
  auto empty = serve(console("GET", "/api/diag/streams"));
  EXPECT_EQ(empty.code(), 200);
  EXPECT_EQ(empty.body(), "{\"events\":null}\n");
  EXPECT_EQ(empty.sent().Get("Cache-Control"), "no-store");

  // Two events, one with fields and one with none, to show below that empty fields are left out of
  // the event.
  server_->shared().recordStream("playback_plan", false, base::JsonObject{{"entity", "e1"}});
  server_->shared().recordStream("range", false, {});
  auto got = json(serve(console("GET", "/api/diag/streams")));
  const auto& events = got.at("events").as_array();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].at("kind").as_string(), "playback_plan");
  // Numbering starts at 1 for the first stream event, and the oldest event comes first in the
  // list.
  EXPECT_EQ(events[0].at("seq").as_int64(), 1);
  EXPECT_EQ(events[0].at("fields").at("entity").as_string(), "e1");
  EXPECT_FALSE(events[1].as_object().contains("fields"));

  // The owner's paired device passes the owner gate and is still refused.
  auto device = serve(AccessTest::device("GET", "/api/diag/streams"));
  EXPECT_EQ(device.code(), 403);
  EXPECT_EQ(device.body(), "{\"error\":\"forbidden\"}\n");
  EXPECT_EQ(device.sent().Get("Cache-Control"), "no-store");
  // The summary has a gate of its own to pass, so it is checked separately from the stream ring.
  EXPECT_EQ(serve(AccessTest::device("GET", "/api/diag")).code(), 403);
}

TEST_F(DiagRoutesTest, Summary) {
  // Goes into the diagnostic ring only, which is why streams is still expected to be null at the
  // end.
  server_->shared().recordDiag("scan_start", false, base::JsonObject{{"library", "lib1"}});
  auto w = serve(console("GET", "/api/diag"));
  ASSERT_EQ(w.code(), 200);
  auto got = json(w);
  const auto& o = got.as_object();
  // The server's own start-up tasks may have recorded events too.
  bool found = false;
  for (const auto& e : o.at("events").as_array()) {
    // Searches by kind instead of by position or count, as other events may stand before or after
    // this one.
    if (e.at("kind") == "scan_start") {
      found = true;
      EXPECT_EQ(e.at("fields").at("library").as_string(), "lib1");
    }
  }
  EXPECT_TRUE(found);
  EXPECT_TRUE(o.at("streams").is_null());
  // No session log is open in this fixture, so the diag object holds its default.
  EXPECT_EQ(o.at("diag").at("enabled").as_bool(), false);
  EXPECT_EQ(o.at("datasets").at("imdb").at("state").as_string(), "missing");
  EXPECT_TRUE(o.at("datasets").as_object().contains("discogs"));
  EXPECT_TRUE(o.at("datasets").as_object().contains("musicbrainz"));
  // Present because the store is open; the handler would omit the member if the source returned
  // nothing.
  EXPECT_TRUE(o.contains("queues"));
  EXPECT_TRUE(o.contains("scans"));
}

}  // namespace
}  // namespace orvane::server
