/*
 * Runs the device handlers directly, without a route table or owner gate, against a real pairing
 * service on a temporary database. The handlers read that service through a pointer slot that
 * starts null, so a test first sees the unavailable answers or fills the slot itself. Devices are
 * created by claiming a pairing code, and their tokens are then used to check that a deletion ends
 * the sessions too.
 */
#include "server/routes/routes_devices.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "base/json.h"
#include "base/sqlite/sqlite.h"
#include "server/testing/pairing_db.h"
#include "server/testing/recorder.h"

namespace orvane::server {

using routes::DeviceRoutes;

namespace {

namespace sql = base::sqlite;
using testing::MakeRequest;
using testing::ResponseRecorder;
using testing::TempDir;

class DeviceRoutesTest : public ::testing::Test {
 protected:
  // Empties the slot before the fixture's members go, so it never points at a destroyed service.
  void TearDown() override { pairing_ = nullptr; }

  // Goes through both steps of pairing, issuing a code and claiming it. A failure is recorded
  // without stopping the test, and an empty result is returned.
  auth::ClaimResult pair(std::string_view name) {
    auto code = store_.pairing().NewPairingCode("console", "");
    EXPECT_TRUE(code);
    auto claimed = store_.pairing().Claim(ctx_, "device", code ? code->code : "", name, "");
    EXPECT_TRUE(claimed);
    return claimed ? *claimed : auth::ClaimResult{};
  }

  ResponseRecorder list() {
    auto r = MakeRequest("GET", "/api/devices");
    ResponseRecorder rec;
    routes_.listDevices(rec, r);
    return rec;
  }
  ResponseRecorder remove(const std::string& id) {
    auto r = MakeRequest("DELETE", "/api/devices/" + id);
    // No router parses the target here, so the id the handler reads with PathValue must be set by
    // hand.
    r.pathValues["id"] = id;
    ResponseRecorder rec;
    routes_.deleteDevice(rec, r);
    return rec;
  }

  // Members are built in this order: the database needs the directory, and routes_ binds to the
  // slot pairing_.
  TempDir dir_;
  testing::PairingDB store_{dir_.path()};
  auth::Auth* pairing_ = nullptr;  // the Server's slot, filled late
  DeviceRoutes routes_{{.pairing = &pairing_}};
  base::Context ctx_ = base::Context::Background();
};

TEST_F(DeviceRoutesTest, UnavailableWithoutPairingService) {
  for (auto rec : {list(), remove("x")}) {
    EXPECT_EQ(rec.code(), 503);
    EXPECT_EQ(rec.body(), "{\"error\":\"pairing unavailable\"}\n");
  }
}

TEST_F(DeviceRoutesTest, ListAndDelete) {
  pairing_ = &store_.pairing();
  auto rec = list();
  ASSERT_EQ(rec.code(), 200);
  EXPECT_EQ(rec.body(), "{\"devices\":[]}\n");

  auto tv = pair("tv");
  rec = list();
  ASSERT_EQ(rec.code(), 200);
  auto v = base::ParseJson(rec.body());
  ASSERT_TRUE(v);
  const auto& devices = v->as_object().at("devices").as_array();
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0].as_object().at("id").as_string(), tv.device.id);
  EXPECT_EQ(devices[0].as_object().at("name").as_string(), "tv");
  EXPECT_FALSE(devices[0].as_object().contains("kind"));

  rec = remove(tv.device.id);
  EXPECT_EQ(rec.code(), 200);
  EXPECT_EQ(rec.body(), "{\"deleted\":\"" + tv.device.id + "\"}\n");
  // Two levels again: the lookup itself must succeed, and the session inside must be absent.
  auto session = store_.pairing().Verify(ctx_, tv.token);
  ASSERT_TRUE(session);
  EXPECT_FALSE(session->has_value()) << "its sessions go with it";

  // Deleting the same id again is an error for the caller, not a silent success.
  rec = remove(tv.device.id);
  EXPECT_EQ(rec.code(), 404);
  EXPECT_EQ(rec.body(), "{\"error\":\"device not found\"}\n");
}

}  // namespace
}  // namespace orvane::server
