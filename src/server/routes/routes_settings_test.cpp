/*
 * Runs the settings endpoint and its small parsing helpers against a real Server over a store in a
 * temporary directory. A test writes its starting values straight into the store with seed, sends
 * GET or PUT through call, and compares the JSON answer with what settings reads back. Seeding
 * goes round the checks of PUT, so a test can start from a value that a patch would be refused
 * for. Tests that need environment or bundled keys use rebuild, which swaps the Server but keeps
 * the store and whatever was seeded. The Server works on the store in the background, so it has to
 * be gone before the store is closed.
 */
#include <algorithm>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.h"
#include "graph/queues/file_queues.h"
#include "graph/settings/settings.h"
#include "graph/store.h"
#include "graph/testing/test_store.h"
#include "modes/registry.h"
#include "server/enrich/presentation_rebuild.h"
#include "server/http/middleware.h"
#include "server/maintenance/startup_maintenance.h"
#include "server/routes/routes_settings.h"
#include "server/server.h"
#include "server/testing/console.h"
#include "server/testing/key_swap.h"
#include "server/testing/mode_provider.h"
#include "server/testing/owned_entities.h"
#include "server/testing/recorder.h"
#include "server/testing/wait_until.h"

namespace orvane::server {

using http::WithSession;
using maintenance::kArtworkMaterializationMarker;
using maintenance::kGenreEditorialMarker;
using pipeline::keySource;
using pipeline::keySourceWithBundled;
using pipeline::kPresentationRebuildMarker;
using pipeline::truthy;
using routes::countSMBShares;

namespace {

using testing::MakeRequest;
using testing::ResponseRecorder;

class SettingsTest : public ::testing::Test {
 protected:
  // A failed ASSERT here makes gtest skip the test body, so the bodies can use store_ and srv_
  // without checking them.
  void SetUp() override {
    auto opened = graph::OpenTestStore((dir_.path() / "library.db").string());
    ASSERT_TRUE(opened) << opened.error().message();
    store_ = std::move(*opened);
    srv_ = New(store_.get(), &registry_, nullptr, nullptr, "1.0.0");
  }
  void TearDown() override {
    // The Server goes first: it holds a plain pointer to the store, and its background maintenance
    // may still be using it until the Server is destroyed.
    srv_.reset();
    (void)store_->Close();
  }

  // Replaces the Server with one built with opts.
  void rebuild(const ServerOptions& opts) {
    // Without this reset the assignment below would build the new Server while the old one still
    // lives, and two of them would run maintenance on one store.
    srv_.reset();
    srv_ = NewWithOptions(store_.get(), &registry_, nullptr, nullptr, "1.0.0", opts);
  }

  // Sends one request as the local console. AsConsole supplies that standing; the bare handler
  // with a device session gets 403, as RemoteCallersAreRefused shows.
  ResponseRecorder call(const char* method, std::string body = "") {
    auto handler = testing::AsConsole(srv_->Handler());
    ResponseRecorder w;
    auto r = MakeRequest(method, "/api/settings", std::move(body));
    handler(w, r);
    return w;
  }

  // The stored settings, without the markers the server's start-up
  // maintenance writes in the background while a test runs.
  std::map<std::string, std::string> settings() {
    auto all = store_->settings().GetSettings(base::Context::Background());
    EXPECT_TRUE(all) << all.error().message();
    if (!all) return {};
    // When the markers appear depends on timing, so leaving them in would make the before and
    // after comparison in PutPatchTable fail at random.
    all->erase(std::string(kArtworkMaterializationMarker));
    all->erase(std::string(kGenreEditorialMarker));
    // The presentation rebuild's marker and cursors.
    std::erase_if(*all, [](const auto& kv) {
      // Matched by prefix, because the cursors are stored under keys that begin with the marker's
      // own name.
      return std::string_view(kv.first).starts_with(kPresentationRebuildMarker);
    });
    return *all;
  }

  // SetSettings returns an error that tests true on failure, hence ASSERT_FALSE. A failure ends
  // this helper but not the test that called it.
  void seed(const std::map<std::string, std::string>& values) {
    ASSERT_FALSE(store_->settings().SetSettings(base::Context::Background(), values));
  }

  // Uses EXPECT because gtest's ASSERT macros need a function returning void. An answer that is
  // not a JSON object is reported and comes back as an empty object.
  base::JsonObject getObject() {
    auto w = call("GET");
    EXPECT_EQ(w.code(), 200) << w.body();
    auto v = base::ParseJson(w.body());
    EXPECT_TRUE(v) << w.body();
    return v && v->is_object() ? v->as_object() : base::JsonObject{};
  }

  // Members are destroyed in reverse order, so the directory outlives the store whose file lies in
  // it, and registry_ outlives the Server that was given its address.
  testing::TempDir dir_;
  std::unique_ptr<graph::Store> store_;
  modes::Registry registry_;
  std::unique_ptr<Server> srv_;
};

TEST(SettingsHelpers, Truthy) {
  struct Case {
    const char* in;
    bool want;
  };
  // Words are matched whole, after trimming and without regard to case: " YeS " passes, while "y"
  // does not. "1" is the one number accepted here, so "2" is false although it is not zero.
  for (const auto& c : std::vector<Case>{{"1", true},
                                         {" YeS ", true},
                                         {"On", true},
                                         {"enabled", true},
                                         {"TRUE", true},
                                         {"2", false},
                                         {"", false},
                                         {"y", false},
                                         {"off", false}}) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(truthy(c.in), c.want);
  }
}

// Besides the share count this fixes the order in which a key's source is chosen: stored setting,
// then environment, then bundled default, then "none".
TEST(SettingsHelpers, CountSMBSharesAndSources) {
  EXPECT_EQ(countSMBShares(R"([{"host":"a"},{"host":"b"}])"), 2);
  // A single share that is not wrapped in an array counts as 0, not 1.
  EXPECT_EQ(countSMBShares(R"({"host":"a"})"), 0);
  EXPECT_EQ(countSMBShares("not json"), 0);
  EXPECT_EQ(countSMBShares("  "), 0);
  // A stored value of blanks counts as unset, so the choice falls through to the environment.
  EXPECT_EQ(keySource("   ", "env-key"), std::make_pair(true, std::string("env")));
  EXPECT_EQ(keySource("k", "env-key"), std::make_pair(true, std::string("settings")));
  // Blanks in the environment are passed over in the same way, which leaves the bundled key as the
  // source.
  EXPECT_EQ(keySourceWithBundled("", " ", "b"), std::make_pair(true, std::string("bundled")));
  EXPECT_EQ(keySourceWithBundled("", "", ""), std::make_pair(false, std::string("none")));
}

TEST_F(SettingsTest, GetShowsSourcesNeverValues) {
  ServerOptions opts;
  opts.ProviderKeys.LastFMAPIKey = "secret-env-value";
  opts.ProviderKeys.BundledAcoustIDKey = "secret-bundled-value";
  rebuild(opts);
  // The IGDB client id stands alone on purpose: half a credential must still read as not
  // configured. The scan hour of 30 can only get in this way, as PUT refuses anything above 23.
  seed({{"tmdb_api_key", "secret-tmdb-value"},
        {"igdb_client_id", "only-the-id"},
        {"allmusic_enabled", " Yes "},
        {"smb_shares", R"([{"host":"nas"},{"host":"pi"}])"},
        {"library_scan_hour", "30"}});

  auto w = call("GET");
  ASSERT_EQ(w.code(), 200);
  // Searches the raw text of the answer, so a value that leaked under an unexpected member name
  // would be caught too.
  for (const char* secret :
       {"secret-tmdb-value", "only-the-id", "secret-env-value", "secret-bundled-value"}) {
    EXPECT_EQ(w.body().find(secret), std::string::npos) << secret;
  }
  auto o = getObject();
  struct Want {
    const char* service;
    bool configured;
    const char* source;
  };
  for (const auto& c : std::vector<Want>{{"tmdb", true, "settings"},
                                         {"lastfm", true, "env"},
                                         {"acoustid", true, "bundled"},
                                         {"igdb", false, "none"},
                                         {"discogs", false, "none"},
                                         {"llm", false, "none"}}) {
    SCOPED_TRACE(c.service);
    // The member names are built from the service name: "tmdb" gives tmdbConfigured and
    // tmdbSource.
    EXPECT_EQ(o.at(std::string(c.service) + "Configured").as_bool(), c.configured);
    EXPECT_EQ(o.at(std::string(c.service) + "Source").as_string(), c.source);
  }
  EXPECT_TRUE(o.at("allmusicEnabled").as_bool());
  EXPECT_EQ(o.at("smbShareCount").as_int64(), 2);
  // A stored hour out of range shows the effective hour.
  EXPECT_EQ(o.at("libraryScan").as_object().at("hour").as_int64(), 4);
  // No maintenance setting was seeded, so the mode and the enabled flag checked here are the
  // defaults.
  const auto& mm = o.at("metadataMaintenance").as_object();
  EXPECT_EQ(mm.at("mode").as_string(), "scheduled");
  EXPECT_TRUE(mm.at("enabled").as_bool());
  // With no last run stored the member is left out altogether; it is not sent as null or as an
  // empty text.
  EXPECT_FALSE(mm.contains("lastRunAt"));
}

// The blocker must show exactly when none of the three key sources holds more than blanks.
TEST_F(SettingsTest, TMDBBlockerFollowsWhereAKeyComesFrom) {
  struct Case {
    const char* name;
    std::string stored, env, bundled;
    bool blocked;
  };
  const Case cases[] = {
      {"no key anywhere", "", "", "", true},
      {"blank everywhere", "  ", " ", "  ", true},
      {"a stored key", "k", "", "", false},
      {"the variable's value", "", "env-key", "", false},
      {"the installation default", "", "", "bundled-key", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServerOptions opts;
    opts.ProviderKeys.TMDBAPIKey = c.env;
    opts.ProviderKeys.BundledTMDBAPIKey = c.bundled;
    rebuild(opts);
    // The store is the same for all rows, so each row has to write its stored key, even an empty
    // one, to replace that of the row before.
    seed({{"tmdb_api_key", c.stored}});
    auto o = getObject();
    EXPECT_EQ(o.at("tmdbConfigured").as_bool(), !c.blocked);
    const auto& mm = o.at("metadataMaintenance").as_object();
    // Without a blocker the member itself is absent, so a client cannot count on finding an empty
    // list.
    EXPECT_EQ(mm.contains("blockers"), c.blocked);
    if (c.blocked) {
      // Compared as serialised text, which fixes the wording, the link target and the order of the
      // members together.
      EXPECT_EQ(base::SerializeJson(mm.at("blockers")),
                R"([{"code":"tmdb_not_configured","title":"Episode descriptions and stills are )"
                R"(limited","detail":"Configure TMDb to fill episode plots, still images, and )"
                R"(richer movie and TV metadata.","action":"#/settings/integrations"}])");
    }
  }
}

// The block is the maintenance view: the configuration, the last pass's
// figures, the queue's and the tasks, in the view's order.
TEST_F(SettingsTest, MaintenanceBlockIsTheMaintenanceView) {
  // The stored time is what brings lastRunAt into the answer. No TMDb key is set, which is why
  // "blockers" is in the expected list as well.
  seed({{"metadata_maintenance_last_run_at", "2026-03-10T03:00:00Z"}});
  // Taken as a copy: the object that getObject returns is gone at the end of this statement, and a
  // reference into it would dangle.
  const auto mm = getObject().at("metadataMaintenance").as_object();
  std::vector<std::string> members;
  for (const auto& m : mm) members.emplace_back(m.key());
  // Comparing vectors checks the order too, so a member added to the view or moved within it must
  // be changed here as well.
  EXPECT_EQ(members, (std::vector<std::string>{"mode",
                                               "fillMissingOnly",
                                               "enabled",
                                               "startHour",
                                               "endHour",
                                               "batchSize",
                                               "refreshDays",
                                               "missingArtworkRetryDays",
                                               "running",
                                               "lastRunAt",
                                               "lastQueued",
                                               "lastMissingArtwork",
                                               "lastMissingDescription",
                                               "lastMissingRating",
                                               "pending",
                                               "queueRunning",
                                               "failed",
                                               "providerRetriesDue",
                                               "blockers",
                                               "nextRunAt",
                                               "tasks"}));
  EXPECT_EQ(mm.at("lastRunAt").as_string(), "2026-03-10T03:00:00Z");
  EXPECT_FALSE(mm.at("tasks").as_array().empty());
}

TEST_F(SettingsTest, AllMusicFromEnvironmentWhenSettingEmpty) {
  ServerOptions opts;
  opts.ProviderKeys.AllMusicEnabled = "on";
  rebuild(opts);
  EXPECT_TRUE(getObject().at("allmusicEnabled").as_bool());
  // "2" is not a true word, but it is not empty either, so it overrides the "on" from the
  // environment and the answer turns false.
  seed({{"allmusic_enabled", "2"}});
  EXPECT_FALSE(getObject().at("allmusicEnabled").as_bool());
}

TEST_F(SettingsTest, RemoteCallersAreRefused) {
  for (const char* method : {"GET", "PUT"}) {
    SCOPED_TRACE(method);
    ResponseRecorder w;
    auto r = MakeRequest(method, "/api/settings", R"({"tmdbApiKey":"x"})");
    // The session carries the owner's user id, so the test shows that being the owner is not
    // enough away from the console.
    r.ctx = WithSession(r.ctx, auth::Session{.id = "device-session", .userId = "owner"});
    // Calls the handler directly, since call would wrap the request as the console's own.
    srv_->Handler()(w, r);
    EXPECT_EQ(w.code(), 403);
    EXPECT_EQ(w.body(), "{\"error\":\"settings are restricted to the local console\"}\n");
  }
  // The status alone would not prove that the refused PUT stopped before saving.
  EXPECT_EQ(settings().count("tmdb_api_key"), 0u);
}

// Each patch runs against the same stored starting point; a refused patch
// must leave every setting as it was.
TEST_F(SettingsTest, PutPatchTable) {
  // "continuous" differs from the default mode "scheduled", so a row can tell a mode that was kept
  // from one that fell back to the default.
  const std::map<std::string, std::string> start = {
      {"metadata_maintenance_mode", "continuous"},
      {"tmdb_api_key", "old-key"},
      {"library_scan_hour", "2"},
  };
  // 20 * 1024 is 20,480 letters, more than the 16,384 bytes that are read, so the cut falls inside
  // the string and the parser reports an unexpected end.
  std::string big = R"({"llmModel":")" + std::string(20 * 1024, 'a') + R"("})";
  struct Case {
    const char* name;
    std::string body;
    int status;
    std::string error;                        // for refusals
    // Checked after refusals and successes alike. Keys not listed here go unchecked on success,
    // while a refusal has the whole map compared.
    std::map<std::string, std::string> want;  // keys after the call ("" = absent)
  };
  // Several refused rows pair a good tmdbApiKey with one bad member, to show that a patch is saved
  // whole or not at all. Faults inside ignored members count too, because the document must parse
  // first: 64 nested arrays exceed the 32 levels allowed, and the lone byte e9 is not valid UTF-8.
  // In the stray comma row the closing brace stands at offset 20, counted from zero. The enabled
  // flag and the mode are stored together, so disabling a continuous schedule also writes the mode
  // "off".
  const std::vector<Case> cases = {
      {"empty body", "", 400, "EOF", {}},
      {"hours equal with another member",
       R"({"tmdbApiKey":"new","metadataMaintenance":{"startHour":5,"endHour":5}})",
       400,
       "maintenance start and end hours must differ",
       {{"tmdb_api_key", "old-key"}}},
      {"batch size too small",
       R"({"metadataMaintenance":{"batchSize":10}})",
       400,
       "metadata batch size must be between 25 and 5000",
       {{"metadata_maintenance_batch_size", ""}}},
      {"hour out of range",
       R"({"metadataMaintenance":{"startHour":24}})",
       400,
       "maintenance hours must be between 0 and 23",
       {}},
      {"unknown maintenance mode is refused, not stored as another",
       R"({"metadataMaintenance":{"mode":"weekly"}})",
       400,
       "metadata maintenance mode must be off, continuous, or scheduled",
       {{"metadata_maintenance_mode", "continuous"}}},
      {"library scan hour out of range is refused",
       R"({"tmdbApiKey":"new","libraryScan":{"hour":30}})",
       400,
       "library scan hour must be between 0 and 23",
       {{"library_scan_hour", "2"}, {"tmdb_api_key", "old-key"}}},
      {"library scan interval out of range is refused",
       R"({"libraryScan":{"intervalHours":0}})",
       400,
       "library scan interval must be between 1 and 168 hours",
       {{"library_scan_interval_hours", ""}}},
      {"wrong member type",
       R"({"showHiddenTracksAndAlbums":1})",
       400,
       "json: member \"showHiddenTracksAndAlbums\" must be a boolean",
       {}},
      // The alternate-versions flag is stored only as "true" or "false".
      {"alternate versions from a padded word",
       R"({"showHiddenTracksAndAlbums":" Yes "})",
       200,
       "",
       {{"show_hidden_tracks_albums", "true"}}},
      {"alternate versions from an upper-case word",
       R"({"showHiddenTracksAndAlbums":"ENABLED"})",
       200,
       "",
       {{"show_hidden_tracks_albums", "true"}}},
      {"alternate versions from any other text",
       R"({"showHiddenTracksAndAlbums":"sometimes"})",
       200,
       "",
       {{"show_hidden_tracks_albums", "false"}}},
      {"alternate versions off",
       R"({"showHiddenTracksAndAlbums":false})",
       200,
       "",
       {{"show_hidden_tracks_albums", "false"}}},
      {"object cut off by the 16 KiB limit", big, 400, "unexpected EOF", {{"llm_model", ""}}},
      {"deeply nested ignored member",
       R"({"tmdbApiKey":"new","extra":)" + std::string(64, '[') + std::string(64, ']') + "}",
       400,
       "invalid JSON: nesting deeper than 32 levels",
       {{"tmdb_api_key", "old-key"}}},
      {"invalid UTF-8 in an ignored member",
       "{\"tmdbApiKey\":\"new\",\"note\":\"caf\xe9\"}",
       400,
       "invalid JSON: invalid UTF-8 in a string",
       {{"tmdb_api_key", "old-key"}}},
      {"stray comma", R"({"tmdbApiKey":"new",})", 400, "invalid JSON: syntax error at byte 20", {}},
      {"mode in upper case",
       R"({"metadataMaintenance":{"mode":" OFF "}})",
       200,
       "",
       {{"metadata_maintenance_mode", "off"}, {"metadata_maintenance_enabled", "false"}}},
      {"disabling switches a continuous schedule off",
       R"({"metadataMaintenance":{"enabled":false}})",
       200,
       "",
       {{"metadata_maintenance_mode", "off"}, {"metadata_maintenance_enabled", "false"}}},
      {"enabling keeps a running mode",
       R"({"metadataMaintenance":{"enabled":true}})",
       200,
       "",
       {{"metadata_maintenance_mode", "continuous"}, {"metadata_maintenance_enabled", "true"}}},
      {"library scan schedule",
       R"({"libraryScan":{"mode":"Daily","hour":7,"intervalHours":24}})",
       200,
       "",
       {{"library_scan_mode", "daily"},
        {"library_scan_hour", "7"},
        {"library_scan_interval_hours", "24"}}},
      {"texts are trimmed and empty clears",
       R"({"tmdbApiKey":"  new-key  ","llmEndpoint":"","showHiddenTracksAndAlbums":true})",
       200,
       "",
       {{"tmdb_api_key", "new-key"}, {"llm_endpoint", ""}, {"show_hidden_tracks_albums", "true"}}},
      {"clearing a key", R"({"tmdbApiKey":""})", 200, "", {{"tmdb_api_key", ""}}},
      {"data after the first value is not read",
       R"({"llmModel":"m1"} {"llmModel":"m2"} garbage)",
       200,
       "",
       {{"llm_model", "m1"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Back to the starting point.
    std::map<std::string, std::string> reset;
    // Blanks every key left by earlier rows before the starting values go on top; in the other
    // order the starting values would be wiped. The start-up markers are not in this list and stay
    // untouched.
    for (const auto& [k, v] : settings()) reset[k] = "";
    for (const auto& [k, v] : start) reset[k] = v;
    seed(reset);
    // Read back after seeding, so the comparison rests on what the store really returns and not on
    // the map that was written.
    const auto before = settings();

    auto w = call("PUT", c.body);
    // ASSERT ends the whole table at the first wrong status, so later rows do not run after such a
    // failure.
    ASSERT_EQ(w.code(), c.status) << w.body();
    auto after = settings();
    if (c.status != 200) {
      EXPECT_EQ(w.body(), base::ToJSON(base::JsonObject{{"error", c.error}}) + "\n");
      EXPECT_EQ(after, before) << "a refused patch changed settings";
    } else {
      auto v = base::ParseJson(w.body());
      ASSERT_TRUE(v && v->is_object()) << w.body();
      // A successful PUT answers with the settings view, not with an empty acknowledgement.
      EXPECT_TRUE(v->as_object().contains("metadataMaintenance"));
    }
    for (const auto& [key, value] : c.want) {
      auto it = after.find(key);
      // An absent key and an empty value are treated as the same, so a row need not know which of
      // the two clearing leaves behind.
      EXPECT_EQ(it == after.end() ? std::string() : it->second, value) << key;
    }
  }
}

// The PUT answers at once; the backfill that follows queues the incomplete
// entities and records what it queued. Only a changed, non-empty provider
// key starts one: once the backfills are joined, exactly one event came.
TEST_F(SettingsTest, OnlyANewCredentialQueuesMissingMetadata) {
  srv_->addEnrichProviderForTest(std::make_shared<testing::ModeProvider>(
      "films-test", std::set<std::string, std::less<>>{"movies"}));
  testing::AddOwnedEntities(*store_, "film-", "movies.movie", 3);
  // Both values are the baseline for the patches below: "same" is sent again with blanks around
  // it, and "old" is first cleared and later replaced.
  seed({{"tmdb_api_key", "same"}, {"discogs_token", "old"}});
  testing::LogCapture log;
  // Only the last body may start a backfill. " same " trims to the stored value, the empty token
  // is a removal, and llmApiKey is not a metadata provider's key.
  for (const char* body :
       {R"({"tmdbApiKey":" same "})", R"({"discogsToken":""})",
        R"({"llmApiKey":"not-a-provider-key"})", R"({"discogsToken":"new-Secret-0042"})"}) {
    SCOPED_TRACE(body);
    ASSERT_EQ(call("PUT", body).code(), 200);
  }
  // Reads the log afresh on each call, because the event is written by another task while
  // WaitUntil polls.
  auto events = [&log] {
    std::vector<std::string> out;
    for (const auto& line : log.lines()) {
      if (line.find(R"("kind":"metadata_credential_backfill")") != std::string::npos) {
        out.push_back(line);
      }
    }
    return out;
  };
  ASSERT_TRUE(testing::WaitUntil([&] { return !events().empty(); }));
  // Stopping joins the backfills still running, so a wrongly started second one has logged its
  // event before the count is taken. Counting right after the wait could miss it.
  srv_->maintenance().metadataMaintenance().stop();
  const auto seen = events();
  ASSERT_EQ(seen.size(), 1u);
  // Three is the number of entities added above, and the queue's own total must agree with the
  // event.
  EXPECT_NE(seen[0].find(R"("queued":3)"), std::string::npos) << seen[0];
  // The new token contains "Secret", so this shows that the credential did not reach the logged
  // event.
  EXPECT_EQ(seen[0].find("Secret"), std::string::npos) << seen[0];
  auto queued = store_->fileQueues().queueProgress(base::Context::Background(), "enrich_queue");
  ASSERT_TRUE(queued) << queued.error().message();
  EXPECT_EQ(queued->total, 3);
}

TEST_F(SettingsTest, PutAnswersWithTheFreshView) {
  auto w = call("PUT", R"({"discogsToken":"tok","metadataMaintenance":{"mode":"continuous"}})");
  ASSERT_EQ(w.code(), 200) << w.body();
  auto o = base::ParseJson(w.body())->as_object();
  EXPECT_EQ(o.at("discogsSource").as_string(), "settings");
  EXPECT_EQ(o.at("metadataMaintenance").as_object().at("mode").as_string(), "continuous");
  // The closing quote narrows the search to a JSON text ending in "tok", which is how the token
  // would appear as a value.
  EXPECT_EQ(w.body().find("tok\""), std::string::npos);
}

// Secrets sealed under a key the catalogue no longer has (restored without
// its key file): the document still answers, naming each such secret.
TEST_F(SettingsTest, SecretsThatCannotBeOpenedAreNamedNotFatal) {
  testing::KeySwap keys(*store_);
  keys.Bind('a');
  // Sealed under the first key. The share list is seeded with them to show that it still reads
  // normally after the key changes.
  seed({{"tmdb_api_key", "tmdb-under-the-lost-key"},
        {"llm_api_key", "llm-under-the-lost-key"},
        {"broker_secret", "made-by-the-server"},
        {"smb_shares", R"([{"host":"nas"}])"}});
  keys.Bind('b');  // the first key is lost

  auto w = call("GET");
  ASSERT_EQ(w.code(), 200) << w.body();
  auto o = base::ParseJson(w.body())->as_object();
  // The two API keys appear under the member names a PUT takes, so the client can match them to
  // its fields; broker_secret keeps its stored name.
  EXPECT_EQ(base::SerializeJson(o.at("unreadableSecrets")),
            R"({"broker_secret":"cannot be opened, enter it again",)"
            R"("llmApiKey":"cannot be opened, enter it again",)"
            R"("tmdbApiKey":"cannot be opened, enter it again"})");
  // A key that cannot be opened counts as no key at all, so the service shows as not configured.
  EXPECT_FALSE(o.at("tmdbConfigured").as_bool());
  EXPECT_EQ(o.at("tmdbSource").as_string(), "none");
  EXPECT_EQ(o.at("smbShareCount").as_int64(), 1);  // the rest answers as stored

  // Entering the secret again clears its entry; the others stay named.
  auto put = call("PUT", R"({"tmdbApiKey":"entered-again","metadataMaintenance":{"mode":"off"}})");
  ASSERT_EQ(put.code(), 200) << put.body();
  o = base::ParseJson(put.body())->as_object();
  // The value entered again is sealed under the current key and can be opened, so the source
  // returns to "settings" in the same answer.
  EXPECT_EQ(o.at("tmdbSource").as_string(), "settings");
  EXPECT_EQ(o.at("metadataMaintenance").as_object().at("mode").as_string(), "off");
  EXPECT_EQ(base::SerializeJson(o.at("unreadableSecrets")),
            R"({"broker_secret":"cannot be opened, enter it again",)"
            R"("llmApiKey":"cannot be opened, enter it again"})");

  // A catalogue whose secrets all open has no such member.
  seed({{"llm_api_key", ""}, {"broker_secret", ""}});
  // Empty values leave nothing to open, and the TMDb key was entered again above, so no entry
  // remains and the member is dropped.
  EXPECT_FALSE(getObject().contains("unreadableSecrets"));
}

}  // namespace
}  // namespace orvane::server
