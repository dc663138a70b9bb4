// The agent tests' catalogue and ranking stand-in: a real test store in a
// temporary folder, a Searcher that records each query and answers canned
// results, and helpers that write rows and call tools.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "agentapi/service.h"
#include "base/context.h"
#include "base/json.h"
#include "graph/store.h"
#include "graph/testing/test_store.h"

namespace orvane::agentapi::testing {

// Records the queries it was given; answers one result per id of ids,
// then the results of results as they are.
class FakeSearcher final : public semantic::Searcher {
 public:
  base::Result<semantic::Response> Search(const base::Context&,
                                          const semantic::Query& query) override {
    queries.push_back(query);
    if (err) return err;
    semantic::Response r{.basis = "vector"};
    for (const auto& id : ids) {
      semantic::Result res{.id = id, .score = 0.5, .basis = "vector"};
      res.entity.id = id;
      if (auto it = features.find(id); it != features.end()) res.features = it->second;
      r.results.push_back(std::move(res));
    }
    r.results.insert(r.results.end(), results.begin(), results.end());
    return r;
  }

  std::vector<semantic::Query> queries;
  std::vector<std::string> ids;
  std::vector<semantic::Result> results;
  std::map<std::string, base::JsonObject> features;
  base::Error err;
};

class AgentFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string templ =
        (std::filesystem::temp_directory_path() / "orvane-agentapi-XXXXXX").string();
    ASSERT_NE(::mkdtemp(templ.data()), nullptr);
    dir_ = templ;
    auto opened = graph::OpenTestStore((dir_ / "catalogue.db").string());
    ASSERT_TRUE(opened) << opened.error().message();
    store_ = std::move(*opened);
    svc.store = store_.get();
    svc.engine = &engine;
  }
  void TearDown() override {
    if (store_) (void)store_->Close();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  const base::Context& ctx() { return ctx_; }
  graph::Store& store() { return *store_; }

  void exec(const std::string& sql, const base::sqlite::Args& args = {}) {
    auto r = store_->DB().Exec(ctx_, sql, args);
    ASSERT_TRUE(r) << sql << ": " << r.error().message();
  }
  int64_t count(const std::string& sql) {
    int64_t n = -1;
    auto err = store_->DB().QueryRow(ctx_, sql, {}, [&](const base::sqlite::Row& row) {
      n = row.Int(0);
      return base::Error();
    });
    EXPECT_FALSE(err) << err.message();
    return n;
  }
  void entity(const std::string& id, const std::string& type, const std::string& name,
              const std::string& attrs = "{}") {
    std::string mode = type.substr(0, type.find('.'));
    exec(
        "INSERT INTO entities(id,type,canonical_name,sort_name,mode_id,attrs,created_at,"
        "updated_at) VALUES(?,?,?,?,?,?,'2024-01-01T00:00:00Z','2024-01-01T00:00:00Z')",
        {id, type, name, name, mode, attrs});
  }
  void relate(const std::string& from, const std::string& to, const std::string& relType) {
    exec(
        "INSERT INTO relationships(id,from_entity_id,to_entity_id,rel_type,role,source,"
        "confidence,created_at) VALUES(?,?,?,?,'','test',1,'2024-01-01T00:00:00Z')",
        {from + ">" + to, from, to, relType});
  }
  // Only the ids in visible are visible from now on; each question is
  // counted.
  void hideAllBut(std::set<std::string> visible) {
    svc.VisibleIDs = [this, visible](const base::Context&, const std::vector<std::string>& ids)
        -> base::Result<std::set<std::string>> {
      ++visibilityCalls;
      std::set<std::string> out;
      for (const auto& id : ids) {
        if (visible.count(id) > 0) out.insert(id);
      }
      return out;
    };
  }

  // The tool's answer as JSON text in its members' own order, or "error: "
  // and its message.
  std::string call(std::string_view name, std::string_view args,
                   const ScopeSet& scopes = ScopeSet::All()) {
    auto r = svc.Call(ctx_, name, base::RawJson{std::string(args)}, scopes);
    if (!r) return "error: " + r.error().message();
    base::JsonWriter w;
    w.ValueOrdered(*r);
    return w.Take();
  }
  base::JsonValue callValue(std::string_view name, std::string_view args) {
    auto r = svc.Call(ctx_, name, base::RawJson{std::string(args)}, ScopeSet::All());
    EXPECT_TRUE(r) << name << ": " << r.error().message();
    return r ? *r : base::JsonValue();
  }

  FakeSearcher engine;
  Service svc;
  int visibilityCalls = 0;

 private:
  base::Context ctx_ = base::Context::Background();
  std::filesystem::path dir_;
  std::unique_ptr<graph::Store> store_;
};

}  // namespace orvane::agentapi::testing
