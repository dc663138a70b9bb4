#include "server/routes_devices.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "base/json.h"
#include "base/sqlite/sqlite.h"
#include "server/testing/recorder.h"

namespace orvane::server {
namespace {

namespace sql = base::sqlite;
using testing::MakeRequest;
using testing::ResponseRecorder;
using testing::TempDir;

class DeviceRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sql::PoolOptions o;
    o.conn.filename = (dir_.path() / "library.db").string();
    o.conn.pragmas = {"PRAGMA busy_timeout=30000", "PRAGMA journal_mode=WAL",
                      "PRAGMA foreign_keys=ON"};
    db_ = sql::Pool::Create(o);
    auto a = auth::Auth::New(db_.get());
    ASSERT_TRUE(a) << a.error().message();
    owned_ = std::move(*a);
  }
  void TearDown() override {
    pairing_ = nullptr;
    owned_.reset();
    (void)db_->Close();
  }

  auth::ClaimResult pair(std::string_view name) {
    auto code = owned_->NewPairingCode("console", "");
    EXPECT_TRUE(code);
    auto claimed = owned_->Claim(ctx_, "device", code ? code->code : "", name, "");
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
    r.pathValues["id"] = id;
    ResponseRecorder rec;
    routes_.deleteDevice(rec, r);
    return rec;
  }

  TempDir dir_;
  std::unique_ptr<sql::Pool> db_;
  std::unique_ptr<auth::Auth> owned_;
  auth::Auth* pairing_ = nullptr;  // the Server's slot, filled late
  DeviceRoutes routes_{pairing_};
  base::Context ctx_ = base::Context::Background();
};

TEST_F(DeviceRoutesTest, UnavailableWithoutPairingService) {
  for (auto rec : {list(), remove("x")}) {
    EXPECT_EQ(rec.code(), 503);
    EXPECT_EQ(rec.body(), "{\"error\":\"pairing unavailable\"}\n");
  }
}

TEST_F(DeviceRoutesTest, ListAndDelete) {
  pairing_ = owned_.get();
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
  auto session = owned_->Verify(ctx_, tv.token);
  ASSERT_TRUE(session);
  EXPECT_FALSE(session->has_value()) << "its sessions go with it";

  rec = remove(tv.device.id);
  EXPECT_EQ(rec.code(), 404);
  EXPECT_EQ(rec.body(), "{\"error\":\"device not found\"}\n");
}

}  // namespace
}  // namespace orvane::server
