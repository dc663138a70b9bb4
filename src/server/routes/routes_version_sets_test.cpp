// The version-set routes against a real catalogue: grouping, removing a
// member and choosing a primary, with their request checks, and the switch
// that shows alternate versions.
#include "server/routes/routes_version_sets.h"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.h"
#include "base/sqlite/sqlite.h"
#include "graph/store.h"
#include "graph/testing/test_store.h"
#include "server/kernel/services.h"
#include "server/testing/recorder.h"

namespace orvane::server {

using routes::showHiddenTracksAndAlbums;
using routes::VersionSetRoutes;

namespace {

using testing::MakeRequest;
using testing::ResponseRecorder;

// Calls the version-set handlers directly, without the owner-only gate, on a store in a temporary
// directory that is new for each test. Three albums, A1 to A3, are the material for the sets. The
// group, remove and primary helpers build a request, fill in the path values and return the
// recorded answer, so a test can pass the ids from one answer into the next call.
class VersionSetRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto store = graph::OpenTestStore((tmp_.path() / "library.db").string());
    ASSERT_TRUE(store) << store.error().message();
    store_ = std::move(*store);
    routes_ = std::make_unique<VersionSetRoutes>(store_.get());
    // Written by plain SQL, so the tests know the ids in advance and need no other writer.
    exec(
        "INSERT INTO entities(id,type,canonical_name,mode_id,attrs,created_at,updated_at) "
        "VALUES('A1','music.album','One','music','{}','t','t'),"
        "('A2','music.album','Two','music','{}','t','t'),"
        "('A3','music.album','Three','music','{}','t','t')");
  }
  void TearDown() override {
    // TearDown also runs when SetUp stopped at a failed open, and store_ is then still null.
    if (store_) (void)store_->Close();
  }

  void exec(std::string_view q, const base::sqlite::Args& args = {}) {
    auto res = store_->DB().Exec(base::Context::Background(), q, args);
    ASSERT_TRUE(res) << res.error().message();
  }

  ResponseRecorder group(std::string body) {
    ResponseRecorder w;
    auto r = MakeRequest("POST", "/api/version-sets/group", std::move(body));
    routes_->groupAlternateVersions(w, r);
    return w;
  }
  ResponseRecorder remove(const std::string& setId, const std::string& memberId) {
    ResponseRecorder w;
    auto r = MakeRequest("DELETE", "/api/version-sets/x/members/y");
    // The handler reads only the path values, so the x and y in the URL have no effect.
    r.pathValues["setId"] = setId;
    r.pathValues["memberId"] = memberId;
    routes_->removeAlternateVersion(w, r);
    return w;
  }
  ResponseRecorder primary(const std::string& setId, std::string body) {
    ResponseRecorder w;
    auto r = MakeRequest("PUT", "/api/version-sets/x/primary", std::move(body));
    r.pathValues["setId"] = setId;
    routes_->makePrimaryVersion(w, r);
    return w;
  }

  // A body that is not an error object comes back whole between angle brackets. It then matches no
  // expected message, and the failed test prints what was really answered.
  static std::string errorOf(const ResponseRecorder& w) {
    auto v = base::ParseJson(w.body());
    if (!v || !v->is_object() || !v->as_object().contains("error")) return "<" + w.body() + ">";
    return std::string(v->at("error").as_string());
  }
  // A group of the given album identifiers.
  static std::string members(const std::vector<std::string>& ids) {
    base::JsonArray list;
    for (const auto& id : ids) list.push_back(base::JsonObject{{"entityId", id}});
    return base::ToJSON(base::JsonObject{{"members", list}});
  }

  // Declared first and so destroyed last: the directory must still be there while the store in it
  // is closed.
  testing::TempDir tmp_;
  std::unique_ptr<graph::Store> store_;
  std::unique_ptr<VersionSetRoutes> routes_;
};

TEST_F(VersionSetRoutesTest, GroupAnswersTheNewSet) {
  // One body for several tolerances: an empty fileId, a space before A1 and an unknown member "x"
  // are all accepted.
  auto w = group(R"({"members":[{"entityId":"A2","fileId":""},{"entityId":" A1"}],"x":1})");
  ASSERT_EQ(w.code(), 200) << w.body();
  EXPECT_EQ(w.sent().Get("Content-Type"), "application/json");
  auto set = base::ParseJson(w.body());
  ASSERT_TRUE(set) << w.body();
  const auto& o = set->as_object();
  EXPECT_EQ(o.at("mediaType").as_string(), "album");
  EXPECT_EQ(o.at("provenance").as_string(), "owner");
  const auto& list = o.at("members").as_array();
  ASSERT_EQ(list.size(), 2u);
  // A2 was sent first, yet A1 leads the list and is the primary. The order of the request does not
  // choose the primary.
  EXPECT_EQ(list[0].at("id").as_string(), o.at("primaryMemberId").as_string());
  EXPECT_TRUE(list[0].at("primary").as_bool());
  EXPECT_EQ(list[0].at("entity").at("id").as_string(), "A1");
  EXPECT_EQ(list[1].at("entity").at("canonicalName").as_string(), "Two");
}

TEST_F(VersionSetRoutesTest, GroupRefusals) {
  std::vector<std::string> many(101, "A1");
  // With A2 among them the 101 references hold two distinct albums, so only the count as sent can
  // be the reason for the refusal.
  many[1] = "A2";
  // Longer than the 16384 bytes that are read of a body. The JSON is cut inside this string, which
  // is why the answer is a decoding error and not one about size.
  const std::string longId(17000, 'x');
  struct Case {
    std::string what;
    std::string body;
    std::string want;
  };
  // The cases follow the order of the checks: decoding, the type of "members", the count, then the
  // store. "{}" and "null" both decode to an object without members and fail at the count. "A1 "
  // passes the count but is trimmed to a second A1, which the store refuses.
  const Case cases[] = {
      {"empty body", "", "unexpected end of input"},
      {"cut off", R"({"members":[)", "unexpected end of input"},
      {"longer than 16 KiB", members({"A1", longId}), "unexpected end of input"},
      {"not an object", "[]", "json: request body is not an object"},
      {"members not a list", R"({"members":"A1"})", "json: member members is not a list"},
      {"no members", "{}", "provide between 2 and 100 version members"},
      {"null", "null", "provide between 2 and 100 version members"},
      {"one member", members({"A1"}), "provide between 2 and 100 version members"},
      {"101 members, most of them equal", members(many),
       "provide between 2 and 100 version members"},
      {"two equal members", members({"A1", "A1 "}), "at least two distinct versions are required"},
      {"an unknown entity", members({"A1", "nope"}), "version entity \"nope\" does not exist"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto w = group(c.body);
    EXPECT_EQ(w.code(), 400);
    EXPECT_EQ(errorOf(w), c.want);
  }
  // A hundred members pass the count (and 98 of them are one album).
  std::vector<std::string> hundred(100, "A3");
  // Leaves 98 references to A3, so the hundred hold three distinct albums. Repeats are allowed as
  // long as two different versions remain.
  hundred[0] = "A1";
  hundred[1] = "A2";
  auto w = group(members(hundred));
  EXPECT_EQ(w.code(), 200) << w.body();
}

TEST_F(VersionSetRoutesTest, RemoveAndPrimary) {
  auto created = group(members({"A1", "A2", "A3"}));
  ASSERT_EQ(created.code(), 200) << created.body();
  auto set = base::ParseJson(created.body());
  ASSERT_TRUE(set);
  const std::string id(set->at("id").as_string());
  const auto& list = set->at("members").as_array();
  // These are ids of members in the set, not of the albums; the remove and primary routes take the
  // former.
  const std::string first(list[0].at("id").as_string());
  const std::string second(list[1].at("id").as_string());

  struct Case {
    std::string what;
    ResponseRecorder w;
    std::string want;
  };
  // The requests run here, while the table is filled from top to bottom, and the loop only reads
  // the answers. All are refused, so the set is still complete for the edits after the loop. In
  // the last case the member id is real but the set id is not its own: the two must belong
  // together.
  const Case refusals[] = {
      {"remove: blank member", remove(id, "  "), "version set and member are required"},
      {"remove: blank set", remove("", second), "version set and member are required"},
      {"remove: not in the set", remove(id, "vsm-none"), "sql: no rows in result set"},
      {"primary: bad body before the empty set", primary("", "{"), "unexpected end of input"},
      {"primary: blank set", primary(" ", R"({"memberId":"m"})"),
       "version set and member are required"},
      {"primary: blank member", primary(id, R"({"memberId":" "})"),
       "version set and member are required"},
      {"primary: member not a text", primary(id, R"({"memberId":7})"),
       "json: member memberId is not a string"},
      {"primary: not in the set", primary("other-set", R"({"memberId":")" + second + "\"}"),
       "sql: no rows in result set"},
  };
  for (const Case& c : refusals) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.w.code(), 400);
    EXPECT_EQ(errorOf(c.w), c.want);
  }

  // Both ids carry spaces and the body has an extra member; the ids are trimmed and the extra is
  // ignored.
  auto chose = primary(" " + id + " ", R"({"memberId":" )" + second + R"( ","other":true})");
  EXPECT_EQ(chose.code(), 200);
  EXPECT_EQ(chose.body(), "{\"ok\":true}\n");
  // The second member was made primary just before, so the one removed is no longer the primary,
  // and two members remain.
  auto removed = remove(id, " " + first);
  EXPECT_EQ(removed.code(), 200);
  EXPECT_EQ(removed.body(), "{\"ok\":true}\n");
}

TEST_F(VersionSetRoutesTest, WithoutAStoreEditsAreNotAvailable) {
  // Replaces the routes built in SetUp; store_ itself stays open for TearDown to close.
  routes_ = std::make_unique<VersionSetRoutes>(nullptr);
  auto w = group(members({"A1", "A2"}));
  EXPECT_EQ(w.code(), 400);
  EXPECT_EQ(errorOf(w), kErrNotAvailable.message());
  // The ids must not be blank here, because blank ids are refused before the missing store is
  // noticed.
  EXPECT_EQ(errorOf(remove("s", "m")), kErrNotAvailable.message());
  EXPECT_EQ(errorOf(primary("s", R"({"memberId":"m"})")), kErrNotAvailable.message());
  // The request checks come first.
  EXPECT_EQ(errorOf(group("{}")), "provide between 2 and 100 version members");
}

TEST_F(VersionSetRoutesTest, ShowingHiddenVersions) {
  const base::Context ctx = base::Context::Background();
  // A missing store reads as "not shown", without touching the context.
  EXPECT_FALSE(showHiddenTracksAndAlbums(nullptr, ctx));
  EXPECT_FALSE(showHiddenTracksAndAlbums(store_.get(), ctx));  // no setting
  struct Case {
    std::string value;
    bool want;
  };
  // The first value shows that spaces and letter case do not matter. An empty value counts as off,
  // like a setting that was never stored.
  const Case cases[] = {{" Yes ", true}, {"true", true}, {"on", true}, {"no", false},
                        {"0", false},    {"off", false}, {"", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    // REPLACE overwrites the row of the previous case, so each pass of the loop reads its own
    // value under the same key.
    exec("INSERT OR REPLACE INTO settings(key,value,updated_at) VALUES(?,?,'t')",
         {"show_hidden_tracks_albums", c.value});
    EXPECT_EQ(showHiddenTracksAndAlbums(store_.get(), ctx), c.want);
  }
}

}  // namespace
}  // namespace orvane::server
