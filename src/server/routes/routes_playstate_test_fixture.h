// Fixture of the list route tests (entity list, favourites, continue,
// watched): the access fixture's real catalogue with libraries libA and
// libB, the member "ana" who may view libA only, catalogue rows written
// with plain SQL, and readers of the answers.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/crypto.h"
#include "base/json.h"
#include "base/sqlite/sqlite.h"
#include "server/access/access_policy.h"
#include "server/access/access_test_fixture.h"
#include "server/access/active_profile.h"
#include "server/testing/recorder.h"

namespace orvane::server::testing {

class ListRoutesTest : public AccessTest {
 protected:
  void SetUp() override {
    AccessTest::SetUp();
    access_ = std::make_unique<access::AccessControl>(store_.get(), hook_);
    active_ = std::make_unique<access::ActiveProfiles>(store_.get());
    addLibrary("libA");
    addLibrary("libB");
    addUser("ana");
    setGrants("ana", {grant("libA", true, true)});
  }

  void exec(std::string_view q, const base::sqlite::Args& args = {}) {
    auto res = store_->DB().Exec(bg, q, args);
    ASSERT_TRUE(res) << q << ": " << res.error().message();
  }
  std::string one(std::string_view q, const base::sqlite::Args& args = {}) {
    std::string out = "<no row>";
    base::Error err = store_->DB().QueryRow(bg, q, args, [&](const base::sqlite::Row& row) {
      out = row.IsNull(0) ? "NULL" : row.Text(0);
      return base::Error();
    });
    EXPECT_TRUE(!err || base::Is(err, base::sqlite::kErrNoRows)) << err.message();
    return out;
  }

  void entity(const std::string& id, const std::string& type, const std::string& sortName = "",
              const std::string& attrs = "{}",
              const std::string& createdAt = "2024-01-01T00:00:00Z") {
    exec(
        "INSERT INTO entities(id,type,canonical_name,sort_name,mode_id,attrs,created_at,"
        "updated_at) VALUES(?,?,?,?,?,?,?,?)",
        {id, type, id, sortName.empty() ? id : sortName, type.substr(0, type.find('.')), attrs,
         createdAt, createdAt});
  }
  void file(const std::string& id, const std::string& library,
            const std::string& status = "scanned") {
    exec(
        "INSERT INTO files(id,library_id,uri,path,size,extension,scan_status) "
        "VALUES(?,?,?,?,100,'mkv',?)",
        {id, library, "file:///nonexistent/" + library + "/" + id + ".mkv",
         "/nonexistent/" + library + "/" + id + ".mkv", status});
  }
  void link(const std::string& fileId, const std::string& entityId) {
    exec("INSERT INTO file_entities(file_id,entity_id,role) VALUES(?,?,'')", {fileId, entityId});
  }
  void rel(const std::string& from, const std::string& to, const std::string& type) {
    exec(
        "INSERT INTO relationships(id,from_entity_id,to_entity_id,rel_type,source,created_at) "
        "VALUES(?,?,?,?,'scan','2024-01-01T00:00:00Z')",
        {from + ">" + type + ">" + to, from, to, type});
  }
  // An entity of the type with one live file in the library.
  void owned(const std::string& id, const std::string& type, const std::string& library,
             const std::string& sortName = "", const std::string& attrs = "{}",
             const std::string& createdAt = "2024-01-01T00:00:00Z") {
    entity(id, type, sortName, attrs, createdAt);
    file("f-" + id, library);
    link("f-" + id, id);
  }
  void artwork(const std::string& entityId) {
    exec("INSERT INTO artwork(id,entity_id,kind,uri) VALUES(?,?,'poster',?)",
         {"art-" + entityId, entityId, "file:///art/" + entityId + ".jpg"});
  }
  // A play event of the profile at the time given.
  void event(const std::string& entityId, const std::string& type, double pos, double dur,
             const std::string& createdAt, const std::string& profile = "default") {
    exec(
        "INSERT INTO play_events(id,entity_id,profile_id,event_type,position_sec,duration_sec,"
        "created_at) VALUES(?,?,?,?,?,?,?)",
        {base::NewID(), entityId, profile, type, pos, dur, createdAt});
  }

  // A request of the member "ana".
  static http::Request member(std::string_view method, std::string_view target,
                              std::string body = "") {
    return memberOf("ana", method, target, std::move(body));
  }
  // A request of the user, signed in (session "s-" and the user id).
  static http::Request memberOf(const std::string& user, std::string_view method,
                                std::string_view target, std::string body = "") {
    auto r = MakeRequest(method, target, std::move(body));
    auth::Session s;
    s.id = "s-" + user;
    s.userId = user;
    r.ctx = http::WithSession(r.ctx, s);
    return r;
  }

  // The text member name of every object of a JSON list; a list of texts
  // as it is; nothing for anything else.
  static std::vector<std::string> column(const base::JsonValue& list, std::string_view name) {
    std::vector<std::string> out;
    if (!list.is_array()) return out;
    for (const auto& v : list.get_array()) {
      out.emplace_back(v.is_string() ? std::string(v.get_string())
                                     : std::string(v.at(name).get_string()));
    }
    return out;
  }

  std::function<void()> hook_ = [] {};
  std::unique_ptr<access::AccessControl> access_;
  std::unique_ptr<access::ActiveProfiles> active_;
};

}  // namespace orvane::server::testing
