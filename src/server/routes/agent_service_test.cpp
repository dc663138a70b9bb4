// The per-request agent service: the embedding settings and their
// environment fallback (seen at a loopback embedding endpoint), what the
// service knows of its caller, the caller's scopes, the players of the
// live hub and the list splitter.
#include "server/routes/agent_service.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.h"
#include "graph/settings/settings.h"
#include "graph/store.h"
#include "httpclient/httpclient.h"
#include "httpclient/testing/test_server.h"
#include "server/live/live_hub.h"
#include "server/routes/routes_playstate_test_fixture.h"

namespace orvane::server {

using http::Request;
using routes::AgentServices;
using routes::EmbeddingEnv;

// Helpers named after the file: the unity build puts its neighbours' own
// helpers in the same compiler run.
namespace agent_service_test {

using namespace std::chrono_literals;
namespace hts = httpclient::testing;

// Runs the agent services against the fixture's real store, access control and active profiles.
// Catalogue modes and the search index stay null in every test, so catalogue roles map to no
// entity types and NameSearch is left unset.
class AgentServiceTest : public testing::ListRoutesTest {
 protected:
  void SetUp() override {
    ListRoutesTest::SetUp();
    // The two tracks sit in different libraries so that a limited caller's view can differ from a
    // full one: the member below sees t1 but not h1.
    owned("t1", "music.track", "libA");
    owned("h1", "music.track", "libB");
  }

  // Services whose client maker counts its calls and keeps the time-out.
  std::unique_ptr<AgentServices> services(EmbeddingEnv env, live::Hub* hub = nullptr) {
    return std::make_unique<AgentServices>(
        AgentServices::Services{.store = store_.get(),
                                .access = access_.get(),
                                .active = active_.get(),
                                .hub = hub,
                                .embeddingEnv = std::move(env),
                                .makeClient = [this](base::Duration timeout) {
                                  ++clients_;
                                  timeout_ = timeout;
                                  // A real client, so that the embedder's call does reach the
                                  // loopback endpoint. The maker captures this fixture, which
                                  // therefore has to outlive the services.
                                  return std::make_unique<httpclient::Client>();
                                }});
  }
  void setting(std::string_view key, std::string_view value) {
    // SetSetting answers an error that tests false on success. A failed ASSERT leaves only this
    // helper, not the test that called it.
    ASSERT_FALSE(store_->settings().SetSetting(bg, key, value));
  }

  std::atomic<int> clients_{0};
  // The time-out last handed to the maker, which agentService calls on the test's own thread.
  base::Duration timeout_{};
};

// What the embedding endpoint was asked.
struct SeenEmbed {
  std::string target;
  std::string authorization;
  std::string model;
};

TEST_F(AgentServiceTest, TheEmbedderFollowsTheSettingsElseTheEnvironment) {
  // The lock and the list are declared before the server so that they are destroyed after it; its
  // handler holds both by reference.
  std::mutex mu;
  std::vector<SeenEmbed> seen;  // guarded by mu
  hts::TestServer embed([&](const hts::ServerRequest& req) {
    // A body that does not parse becomes JSON null and is recorded with an empty model, so the
    // mismatch shows up in the comparison below.
    auto body = base::ParseJson(req.body).value_or(nullptr);
    std::lock_guard lk(mu);
    seen.push_back({req.target, req.Header("Authorization"),
                    body.is_object() && body.as_object().contains("model")
                        ? std::string(body.at("model").as_string())
                        : ""});
    return hts::ServerResponse{.body = R"({"model":"m","embedding":[0.5,0.5]})"};
  });
  struct Case {
    std::string name;
    std::optional<std::string> endpointSetting;
    std::optional<std::string> modelSetting;
    EmbeddingEnv env;
    std::optional<SeenEmbed> want;  // none: no embedder at all
  };
  // No case writes embedding_api_key, so the key comes from the environment even where the other
  // settings win. In the first case the endpoint setting of three blanks trims to nothing, the
  // padded environment URL is trimmed in its place, and " k-env " goes out as "Bearer k-env".
  const std::vector<Case> cases = {
      {"blank setting, environment used trimmed",
       "   ",
       std::nullopt,
       {.endpoint = "  " + embed.URL("/env") + " ", .apiKey = " k-env ", .model = "m-env"},
       SeenEmbed{"/env", "Bearer k-env", "m-env"}},
      {"setting wins",
       embed.URL("/setting"),
       " m-setting ",
       {.endpoint = embed.URL("/env"), .apiKey = "k-env", .model = "m-env"},
       SeenEmbed{"/setting", "Bearer k-env", "m-setting"}},
      {"no endpoint anywhere, a key alone makes none",
       std::nullopt,
       " m-setting ",
       {.apiKey = "k-env", .model = "m-env"},
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The store is kept from case to case, so an absent setting is written as an empty one to
    // clear the previous value; agentSettingOr treats blank as not set.
    setting("embedding_endpoint", c.endpointSetting.value_or(""));
    setting("embedding_model", c.modelSetting.value_or(""));
    {
      std::lock_guard lk(mu);
      seen.clear();
    }
    clients_ = 0;
    auto agents = services(c.env);
    // The settings are read and the client is made here, not at the search, so the settings must
    // be written before this call.
    auto req = agents->agentService(console("POST", "/"), nullptr);
    auto ranked = req->service.SemanticSearch(bg, {.text = "calm piano"});
    // Checked for every case: without an embedder the search must still succeed, only with no call
    // to the endpoint.
    ASSERT_TRUE(ranked) << ranked.error().message();
    std::lock_guard lk(mu);
    if (!c.want) {
      EXPECT_EQ(clients_.load(), 0);
      EXPECT_TRUE(seen.empty());
      continue;
    }
    EXPECT_EQ(clients_.load(), 1);
    EXPECT_EQ(timeout_, base::Duration(30s));
    // One query makes one embedding call. This is an ASSERT because the lines below index the
    // first entry.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].target, c.want->target);
    EXPECT_EQ(seen[0].authorization, c.want->authorization);
    EXPECT_EQ(seen[0].model, c.want->model);
  }
}

TEST_F(AgentServiceTest, TheServiceIsBoundToItsCaller) {
  addUser("bob");  // a member without any library
  auto agents = services({});

  struct Case {
    std::string name;
    Request r;
    bool policy;  // whether the caller's policy is passed
    bool all;
    std::set<std::string> sees;  // of t1, h1 and an unknown id
  };
  std::vector<Case> cases;
  cases.push_back({"console", console("GET", "/"), true, true, {"t1", "h1", "nope"}});
  // Without a policy the caller gets no player control and no AllLibraries, yet no visibility
  // filter is installed either. Every id asked about then comes back, even the unknown "nope",
  // because the catalogue is not consulted.
  cases.push_back({"no policy", console("GET", "/"), false, false, {"t1", "h1", "nope"}});
  cases.push_back({"member", member("GET", "/"), true, false, {"t1"}});
  cases.push_back({"member without libraries", memberOf("bob", "GET", "/"), true, false, {}});
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared per case and passed by pointer; an empty optional becomes the null policy.
    std::optional<access::AccessPolicy> policy;
    if (c.policy) {
      auto p = access_->accessPolicy(c.r);
      ASSERT_TRUE(p) << p.error().message();
      policy = *p;
    }
    auto req = agents->agentService(c.r, policy ? &*policy : nullptr);
    const agentapi::Service& svc = req->service;
    EXPECT_EQ(svc.AllowPlayerControl, c.all);
    EXPECT_EQ(svc.AllLibraries, c.all);
    EXPECT_EQ(svc.ProfileID, active_->activeProfileID(c.r));
    auto seen = req->service.visibleIDs(bg, {"t1", "h1", "nope"});
    ASSERT_TRUE(seen) << seen.error().message();
    EXPECT_EQ(*seen, c.sees);
  }
}

TEST_F(AgentServiceTest, ScopesComeFromTheSessionOnlyTheConsoleHoldsAll) {
  const auto withSession = [](std::string id, std::string scope) {
    auto r = testing::MakeRequest("GET", "/");
    // The session is put straight into the request's context, where requestScopes looks before it
    // asks whether the request is the console's.
    r.ctx = http::WithSession(
        r.ctx, auth::Session{.id = std::move(id), .userId = "owner", .scope = std::move(scope)});
    return r;
  };
  struct Case {
    std::string name;
    Request r;
    // False only for the console: All() reports itself as not present and grants every scope,
    // while a present set with no words grants none.
    bool present;
    std::set<std::string> words;
  };
  std::vector<Case> cases;
  cases.push_back({"console", console("GET", "/"), false, {}});
  cases.push_back({"no session", testing::MakeRequest("GET", "/"), true, {}});
  cases.push_back({"capital READ", withSession("s-1", "READ"), true, {"read"}});
  // Blanks and tabs both separate scope words, so " read\tplayback " gives two.
  cases.push_back(
      {"paired device", withSession("s-2", " read\tplayback "), true, {"playback", "read"}});
  cases.push_back({"account without scopes", withSession("account-1", ""), true, {}});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    agentapi::ScopeSet got = routes::requestScopes(c.r);
    EXPECT_EQ(got.present(), c.present);
    EXPECT_EQ(got.words(), c.words);
    EXPECT_EQ(got.Has("playback"), !c.present || c.words.contains("playback"));
  }
}

TEST_F(AgentServiceTest, PlayersFollowTheRegistryOrderAsCopies) {
  class Owner final : public live::ZoneClient {};
  live::Hub hub;
  std::vector<std::shared_ptr<live::ZoneClient>> owners;
  base::JsonObject playing;
  playing["entityId"] = "t1";
  const auto reg = [&](std::string id, std::string name, std::vector<std::string> caps,
                       const base::JsonObject& nowPlaying) {
    owners.push_back(std::make_shared<Owner>());
    ASSERT_TRUE(hub.zones().Register(owners.back(), id, name, caps, nowPlaying));
  };
  // Registered in the reverse of the expected order. "Alpha" and "alpha" are equal without regard
  // to case, so the id decides and z1 comes before z2; "beta" follows as z3.
  reg("z3", "beta", {}, {});
  reg("z2", "alpha", {"seek"}, playing);
  reg("z1", "Alpha", {}, {});
  auto agents = services({}, &hub);

  auto items = agents->agentPlayerItems();
  std::vector<std::string> ids;
  for (const auto& p : items) ids.push_back(p.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"z1", "z2", "z3"}));
  EXPECT_EQ(items[1].capabilities, (std::vector<std::string>{"seek"}));
  EXPECT_EQ(items[1].nowPlaying, playing);
  EXPECT_TRUE(items[0].nowPlaying.empty());

  // The variable hides the fixture's console() from its own initializer onwards, hence the
  // qualified call here and again below.
  auto console = agents->agentService(ListRoutesTest::console("GET", "/"), nullptr);
  EXPECT_EQ(console->service.PlayerCount(), 3);

  // Without a hub: nothing to count, list or publish to.
  auto none = services({});
  EXPECT_TRUE(none->agentPlayerItems().empty());
  // With no hub the call returns 0 before it builds the message, so the null id list is not looked
  // at.
  EXPECT_EQ(none->publishPlaybackCommand("play_now", nullptr, "", ""), 0);
  EXPECT_EQ(none->agentService(ListRoutesTest::console("GET", "/"), nullptr)->service.PlayerCount(),
            0);
}

TEST(SplitCSVLocal, TrimsAndDropsBlankPiecesInOrder) {
  struct Case {
    std::string in;
    std::vector<std::string> want;
  };
  // In the fourth case the empty piece between the two commas and the one after the last comma are
  // dropped. The last case keeps b before a: pieces are trimmed, not sorted.
  const std::vector<Case> cases = {
      {"", {}},
      {" , ,", {}},
      {"artwork", {"artwork"}},
      {" relationships , artwork,,features ,", {"relationships", "artwork", "features"}},
      {"\tb,a", {"b", "a"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(routes::splitCSVLocal(c.in), c.want);
  }
}

}  // namespace agent_service_test
}  // namespace orvane::server
