// The end-to-end import tests that act as a user through the real routes:
// the import setting (import_run.h) with a live hub that keeps every scan
// phase, the console's handler, and the calls and reads such tests share.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.h"
#include "mode/music/tags_test_util.h"
#include "server/live/live_hub.h"
#include "server/testing/console.h"
#include "server/testing/import_run.h"
#include "server/testing/recorder.h"
#include "server/testing/wait_until.h"

namespace orvane::server::testing {

// One phase a library's scan-hub record went through.
struct HubPhase {
  std::string libraryId;
  std::string phase;
  int64_t found = 0;
};

// The live hub of these tests: keeps every scan-hub record it is given.
class ScanPhaseRecorder final : public LiveHub {
 public:
  void Publish(std::string_view topic, const base::JsonValue& data) override {
    if (topic != "scan" || !data.is_object()) return;
    const auto& o = data.as_object();
    HubPhase p;
    if (const auto* v = o.if_contains("libraryId"); v != nullptr && v->is_string()) {
      p.libraryId = v->as_string();
    }
    if (const auto* v = o.if_contains("phase"); v != nullptr && v->is_string()) {
      p.phase = v->as_string();
    }
    if (const auto* v = o.if_contains("found"); v != nullptr && v->is_number()) {
      p.found = v->to_number<int64_t>();
    }
    std::lock_guard lock(mu_);
    phases_.push_back(std::move(p));
  }
  void CloseAll() override {}

  // The records of the library with that phase.
  std::vector<HubPhase> of(const std::string& libraryId, std::string_view phase) const {
    std::lock_guard lock(mu_);
    std::vector<HubPhase> out;
    for (const HubPhase& p : phases_) {
      if (p.libraryId == libraryId && p.phase == phase) out.push_back(p);
    }
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<HubPhase> phases_;  // guarded by mu_
};

class RouteImportRunTest : public ImportRunTest {
 protected:
  // The Server over the phase recorder, and the console's handler.
  void startRoutedServer() {
    startServer(&phases_);
    handler_ = AsConsole(server_->Handler());
  }

  ResponseRecorder call(const char* method, const std::string& target, std::string body = "") {
    ResponseRecorder w;
    auto r = MakeRequest(method, target, std::move(body));
    handler_(w, r);
    return w;
  }

  static base::JsonValue json(const ResponseRecorder& w) {
    auto parsed = base::ParseJson(w.body());
    EXPECT_TRUE(parsed) << w.body();
    return parsed ? *parsed : base::JsonValue();
  }

  // The entity's page (GET /api/entities/{id}), expected to answer 200; an
  // empty object when it is not an object.
  base::JsonObject page(const std::string& entityId) {
    ResponseRecorder w = call("GET", "/api/entities/" + entityId);
    EXPECT_EQ(w.code(), 200) << w.body();
    base::JsonValue v = json(w);
    return v.is_object() ? v.as_object() : base::JsonObject{};
  }

  // Creates the library of modeId over dir_/folder and scans it, both
  // through their routes, and waits for the scan's "done"; the library's
  // id.
  std::string addAndScan(const std::string& modeId, const std::string& folder) {
    base::JsonObject body{{"name", folder}, {"modeId", modeId}, {"type", modeId}};
    body["folders"] = base::JsonArray{(dir_ / folder).string()};
    ResponseRecorder made = call("POST", "/api/libraries", base::SerializeJson(body));
    EXPECT_EQ(made.code(), 201) << made.body();
    const base::JsonValue lib = json(made);
    const auto* id = lib.is_object() ? lib.as_object().if_contains("id") : nullptr;
    if (id == nullptr || !id->is_string()) {
      ADD_FAILURE() << "no library id in " << made.body();
      return "";
    }
    const std::string libraryId(id->as_string());
    ResponseRecorder scan = call("POST", "/api/libraries/" + libraryId + "/scan");
    EXPECT_EQ(scan.code(), 202) << scan.body();
    EXPECT_TRUE(WaitUntil([&] { return !phases_.of(libraryId, "done").empty(); }))
        << "the scan of " << folder << " never ended";
    return libraryId;
  }

  // The entity's online job status, "" while it has none.
  std::string onlineStatus(const std::string& entityId) {
    const auto s =
        texts("SELECT status FROM online_enrich_queue WHERE entity_id = '" + entityId + "'");
    return s.empty() ? "" : s[0];
  }
  // Waits until the entity's online job came and ended.
  bool waitOnlineDone(const std::string& entityId) {
    return WaitUntil([&] {
      const std::string s = onlineStatus(entityId);
      return s == "completed" || s == "failed";
    });
  }

  // A secret the owner saves: its member of the settings body, its value,
  // and the service whose source then reads "settings".
  struct SavedSecret {
    std::string member;
    std::string_view value;
    std::string service;
  };

  // Saves the secrets with PUT /api/settings and waits for the backfill
  // the new credentials start (so at least one of them must be a provider
  // credential whose value changes); neither that answer nor
  // GET /api/settings shows any of them.
  void saveSecrets(const std::vector<SavedSecret>& secrets);

  // Waits until the online job of each entity ended, and expects it
  // completed.
  void expectOnlineCompleted(const std::vector<std::string>& ids) {
    for (const std::string& id : ids) {
      ASSERT_TRUE(WaitUntil([&] { return !onlineStatus(id).empty(); }))
          << id << " never reached the online stage";
      ASSERT_TRUE(waitOnlineDone(id))
          << id << ": " << onlineStatus(id) << "; providers: "
          << ::testing::PrintToString(
                 texts("SELECT provider || ' ' || status || ' ' || COALESCE(last_error, '') "
                       "FROM enrich_provider_state WHERE entity_id = '" +
                       id + "'"));
      EXPECT_EQ(onlineStatus(id), "completed") << id;
    }
  }

  // No log line, ledger row or queue row holds any of the secrets.
  void expectSecretsNowhere(const std::vector<std::string>& logLines,
                            const std::vector<std::string_view>& secrets) {
    const std::vector<std::string> rows = texts(
        "SELECT COALESCE(last_error, '') || ' ' || status FROM enrich_provider_state "
        "UNION ALL SELECT COALESCE(last_error, '') FROM online_enrich_queue");
    for (std::string_view secret : secrets) {
      for (const auto& line : logLines) EXPECT_EQ(line.find(secret), std::string::npos) << line;
      for (const auto& row : rows) EXPECT_EQ(row.find(secret), std::string::npos) << row;
    }
  }

  // Neither the catalogue file nor its write-ahead log holds the secret's
  // bytes (the store needs a sealer bound for its secret settings).
  void expectSecretNotInCatalogueFiles(std::string_view secret) {
    for (const char* name : {"library.db", "library.db-wal"}) {
      std::ifstream in(dir_ / name, std::ios::binary);
      const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
      const std::size_t at = bytes.find(secret);
      EXPECT_EQ(at, std::string::npos)
          << name << " near: "
          << ::testing::PrintToString(at == std::string::npos
                                          ? std::string()
                                          : bytes.substr(at < 160 ? 0 : at - 160, 320));
    }
  }

  // The folder dir_/music: one artist (Lanterns), one album (Night Songs),
  // two tagged tracks (Harbour, Tide).
  void makeTaggedAlbum() {
    const std::filesystem::path spec = dir_ / "spec.json";
    std::ofstream(spec) << R"([
      {"path": "Lanterns/Night Songs/01 Harbour.flac", "format": "flac",
       "tags": {"title": "Harbour", "artist": "Lanterns", "album": "Night Songs", "track": "1"}},
      {"path": "Lanterns/Night Songs/02 Tide.flac", "format": "flac",
       "tags": {"title": "Tide", "artist": "Lanterns", "album": "Night Songs", "track": "2"}}
    ])";
    std::filesystem::create_directories(dir_ / "music");
    ASSERT_TRUE(mode::music::testutil::GenerateAudioFrom(dir_ / "music", spec))
        << "gen_audio.py failed";
  }

  std::string onlyEntity(const std::string& type) {
    const auto ids = texts("SELECT id FROM entities WHERE type = '" + type + "'");
    EXPECT_EQ(ids.size(), 1u) << type;
    return ids.empty() ? "" : ids[0];
  }

  ScanPhaseRecorder phases_;  // outlives the server (the base's TearDown ends it)
  http::Handler handler_;
};

inline std::vector<std::string> strings(const base::JsonValue* v) {
  std::vector<std::string> out;
  if (v == nullptr || !v->is_array()) return out;
  for (const auto& item : v->as_array()) {
    if (item.is_string()) out.emplace_back(item.as_string());
  }
  return out;
}

inline std::string member(const base::JsonObject& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  return v != nullptr && v->is_string() ? std::string(v->as_string()) : "";
}

// The objects of the list member key of o (other entries skipped).
inline std::vector<const base::JsonObject*> pageObjects(const base::JsonObject& o,
                                                        std::string_view key) {
  std::vector<const base::JsonObject*> out;
  const auto* v = o.if_contains(key);
  if (v == nullptr || !v->is_array()) return out;
  for (const auto& item : v->as_array()) {
    if (item.is_object()) out.push_back(&item.as_object());
  }
  return out;
}

// The value of the entity page's external identifier of that kind, "" when
// it has none.
inline std::string pageExternalID(const base::JsonObject& page, std::string_view kind) {
  for (const auto* id : pageObjects(page, "externalIds")) {
    if (member(*id, "provider") == kind) return member(*id, "externalId");
  }
  return "";
}

inline void RouteImportRunTest::saveSecrets(const std::vector<SavedSecret>& secrets) {
  base::JsonObject body;
  for (const SavedSecret& s : secrets) body[s.member] = std::string(s.value);
  // The newest backfill event's sequence number (0: none in the ring).
  auto lastBackfill = [this] {
    uint64_t seq = 0;
    for (const auto& e : server_->shared().events.diagEvents()) {
      if (e.kind == "metadata_credential_backfill") seq = e.seq;
    }
    return seq;
  };
  const uint64_t backfillBefore = lastBackfill();
  ResponseRecorder put = call("PUT", "/api/settings", base::SerializeJson(body));
  ASSERT_EQ(put.code(), 200) << put.body();
  // The backfill a saved credential starts has ended, so that it does not
  // queue again what the test imports afterwards.
  ASSERT_TRUE(WaitUntil([&] { return lastBackfill() > backfillBefore; }))
      << "the credential backfill never ended";
  ResponseRecorder settings = call("GET", "/api/settings");
  ASSERT_EQ(settings.code(), 200);
  const base::JsonValue view = json(settings);
  ASSERT_TRUE(view.is_object());
  for (const SavedSecret& s : secrets) {
    EXPECT_EQ(put.body().find(s.value), std::string::npos) << put.body();
    EXPECT_EQ(settings.body().find(s.value), std::string::npos) << settings.body();
    EXPECT_EQ(member(view.as_object(), s.service + "Source"), "settings") << settings.body();
  }
}

}  // namespace orvane::server::testing
