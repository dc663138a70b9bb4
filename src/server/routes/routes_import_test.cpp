// The import routes against a real catalogue, a loopback fake of a Plex
// server and of the Plex account service, and the private manifest store
// in the catalogue's folder.
#include "server/routes/routes_import.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.h"
#include "base/sqlite/sqlite.h"
#include "base/text.h"
#include "enrich/secure_client.h"
#include "graph/household/household.h"
#include "graph/libraries/libraries.h"
#include "graph/settings/settings.h"
#include "httpclient/httpclient.h"
#include "migration/testing/plex_fixture.h"
#include "modes/registry.h"
#include "server/access/access_test_fixture.h"
#include "server/server.h"
#include "server/testing/console.h"
#include "server/testing/fake_mode.h"
#include "server/testing/recorder.h"

namespace orvane::server {

using access::AccessControl;
using http::Request;
using http::ResponseWriter;
using routes::ImportRoutes;

namespace {

namespace fs = std::filesystem;
using migration::testing::FakePlex;
using migration::testing::FakePlexAccount;
using testing::ResponseRecorder;
using testing::TempDir;

// The hub's side: every event published, in order.
class RecordingHub final : public LiveHub {
 public:
  void Publish(std::string_view topic, const base::JsonValue& data) override {
    // The handlers may publish from any thread, so the list is locked, and events() hands out a
    // copy for the same reason.
    std::lock_guard lock(mu_);
    // Joining topic and JSON into one string lets a test compare a whole event at once, including
    // the order of its members.
    events_.push_back(std::string(topic) + " " + base::SerializeJson(data));
  }
  void CloseAll() override {}
  std::vector<std::string> events() const {
    std::lock_guard lock(mu_);
    return events_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> events_;
};

// A scan request the routes made.
struct StartedScan {
  std::string libraryId, reason, path;
};

int modeOf(const fs::path& p) {
  struct stat st {};
  // A missing path gives -1, which equals no real mode, so a check for 0700 or 0600 fails clearly
  // instead of reading an unset value.
  if (::stat(p.c_str(), &st) != 0) return -1;
  return static_cast<int>(st.st_mode & 0777);
}

class ImportRoutesTest : public testing::AccessTest {
 protected:
  using Method = void (ImportRoutes::*)(ResponseWriter&, Request&);

  // The order matters: the account service needs the token of the Plex fake, and the routes keep a
  // reference to the access control and pointers to the hub, the registry and the client. All of
  // these must exist before the routes are built.
  void SetUp() override {
    AccessTest::SetUp();
    // These are the names importModeFor maps source types to, so a confirmation without a modeId
    // finds its mode here.
    for (const char* mode : {"movies", "tv", "music"}) {
      registry_.Register(std::make_shared<testing::FakeMode>(mode, mode));
    }
    // The Plex library: films and series with their folders, music without.
    auto rows = migration::testing::SmallPlexLibrary();
    // With no folders of its own, the music library can be confirmed only when the entry names
    // one. ConfirmationRefusals relies on that.
    rows.sections[2].folders.clear();
    const std::string fixture = (plexDir_.path() / "plex.db").string();
    // The writer returns a base::Error, which tests true on failure; hence ASSERT_FALSE means it
    // worked.
    ASSERT_FALSE(migration::testing::WritePlexFixture(fixture, rows));
    auto plex = FakePlex::Open(fixture);
    ASSERT_TRUE(plex) << plex.error().message();
    plex_ = std::move(*plex);
    auto account = FakePlexAccount::Open(fixture, plex_->token());
    ASSERT_TRUE(account) << account.error().message();
    account_ = std::move(*account);
    httpclient::Options secure = enrich::SecureClientOptions(std::chrono::seconds(10), {});
    // The fake account service listens on loopback, which this client's options must explicitly
    // allow.
    secure.test_allow_loopback = true;
    accountClient_ = std::make_unique<httpclient::Client>(secure);

    access_ = std::make_unique<AccessControl>(store_.get(), hook_);
    routes_ = std::make_unique<ImportRoutes>(ImportRoutes::Services{
        .store = store_.get(),
        .access = access_.get(),
        .registry = &registry_,
        .hub = &hub_,
        .startScan =
            [this](const std::string& id, const std::string& reason, const std::string& path) {
              // Stands in for the scan starter: it records the request and reports success, so no
              // scan runs.
              std::lock_guard lock(mu_);
              scans_.push_back({id, reason, path});
              return base::Error();
            },
        .dataDir = dataDir(),
        .plexAccountServiceURL = account_->url(),
        .plexAccountClient = accountClient_.get()});
  }

  std::string dataDir() const { return dir_.path().string(); }
  fs::path manifestDir() const { return dir_.path() / "migration-manifests"; }

  // Calls the handler directly, past the routing table, so the path in a request made by these
  // tests selects nothing.
  ResponseRecorder call(Method m, Request r) {
    ResponseRecorder w;
    (routes_.get()->*m)(w, r);
    return w;
  }
  // A Plex request body for the fake, with extra members appended.
  std::string plexBody(std::string extra = "") const {
    // The extra text goes in just before the closing brace and must bring its own leading comma,
    // as in ,"includeShares":true.
    return R"({"baseURL":")" + plex_->url() + R"(","token":")" + plex_->token() + "\"" + extra +
           "}";
  }
  // Previews the fake's library as the console and returns the run.
  std::string preview(std::string extra = R"(,"includeShares":true)") {
    // Asks for shares unless told otherwise. A run with shares can be applied in full only after
    // their libraries are confirmed, so tests of apply alone pass "" to leave them out.
    auto w = call(&ImportRoutes::importPlexPreview,
                  console("POST", "/api/import/plex/preview", plexBody(extra)));
    EXPECT_EQ(w.code(), 200) << w.body();
    auto v = json(w);
    // A failed preview gives "", so callers check the length of 32 before they go on.
    if (!v.is_object()) return "";
    return std::string(v.at("run").at("runId").as_string());
  }
  ResponseRecorder apply(std::string_view runId, const char* route = "/api/import/apply") {
    // The identifier is put into the JSON as it is, without escaping, so a caller may pass JSON
    // escapes. Apply and resume share this handler; the route only labels the request.
    return call(&ImportRoutes::importApply,
                console("POST", route, R"({"runId":")" + std::string(runId) + "\"}"));
  }
  ResponseRecorder confirm(const std::string& entries) {
    return call(
        &ImportRoutes::importConfirmLibraries,
        console("POST", "/api/import/libraries/confirm", R"({"libraries":[)" + entries + "]}"));
  }
  // A confirmation entry of a source library of run, with extra members.
  static std::string entry(const std::string& run, const std::string& key,
                           const std::string& extra = "") {
    return R"({"runId":")" + run + R"(","sourceKey":")" + key + "\"" + extra + "}";
  }
  // A folder made for a confirmed library.
  std::string folder(const std::string& name) {
    const fs::path p = mediaDir_.path() / name;
    fs::create_directories(p);
    // The canonical path is returned because the routes answer canonical URIs, and a temporary
    // folder may itself be reached through a link.
    return fs::canonical(p).string();
  }
  std::vector<std::string> filesIn(const fs::path& dir) const {
    std::vector<std::string> out;
    std::error_code ec;
    // With the error code a missing folder yields an empty list instead of an exception, so "no
    // file kept" can be checked whether or not the store was ever made. Names that start with a
    // dot are listed too, so a leftover temporary file would show.
    for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename());
    return out;
  }
  std::vector<StartedScan> scans() {
    std::lock_guard lock(mu_);
    return scans_;
  }
  std::string setting(const std::string& key) {
    auto v = store_->settings().GetSetting(bg, key);
    // A setting that was never written reads as "" without an error, which is how the tests see
    // that a library is not confirmed.
    EXPECT_TRUE(v) << v.error().message();
    return v ? *v : "";
  }

  TempDir plexDir_;
  TempDir mediaDir_;
  modes::Registry registry_;
  std::unique_ptr<FakePlex> plex_;
  std::unique_ptr<FakePlexAccount> account_;
  std::unique_ptr<httpclient::Client> accountClient_;
  RecordingHub hub_;
  std::mutex mu_;
  std::vector<StartedScan> scans_;  // guarded by mu_
  std::function<void()> hook_ = [] {};
  std::unique_ptr<AccessControl> access_;
  // Declared last, so it is destroyed first, while everything it borrows is still there.
  std::unique_ptr<ImportRoutes> routes_;
};

TEST(ImportManifestPathTest, OnlyRunIdentifiersNameAFile) {
  // Mixes lower and upper case to show that both are accepted and that the name keeps the spelling
  // it was given.
  const std::string run = "0123456789abcdef0123456789ABCDEF";
  auto ok = routes::ImportManifestPath("/data/migration-manifests", run);
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, "/data/migration-manifests/" + run + ".json");
  // Covers the empty text, 31 and 33 characters, and wrong characters at the start, in the middle
  // and at the end. The last one has the right length but begins with a blank: this function does
  // not trim.
  const std::string refused[] = {
      "",
      run.substr(1),
      run + "0",
      "g" + run.substr(1),
      run.substr(0, 16) + "-" + run.substr(17),
      run.substr(0, 31) + "z",
      "../../../../etc/passwd/0123456789",
      " " + run.substr(1),
  };
  for (const auto& id : refused) {
    SCOPED_TRACE(id);
    auto got = routes::ImportManifestPath("/data", id);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), "invalid migration run");
  }
}

TEST(ImportLibrarySettingKeyTest, HexOfTheInstanceAndTheKey) {
  // The bytes of "ab" are 61 62 and that of "1" is 31.
  EXPECT_EQ(routes::ImportLibrarySettingKey("ab", "1"), "migration.plex.library.6162.31");
  // In UTF-8 "é." is c3 a9 2e and "x y" is 78 20 79. The dot of the instance becomes 2e, so it
  // can't be taken for the separator.
  EXPECT_EQ(routes::ImportLibrarySettingKey("é.", "x y"), "migration.plex.library.c3a92e.782079");
}

TEST_F(ImportRoutesTest, EveryRouteAsksForTheOwner) {
  addUser("kid");
  const Method all[] = {&ImportRoutes::importPlexValidate,    &ImportRoutes::importPlexPreview,
                        &ImportRoutes::importRoonValidate,    &ImportRoutes::importRoonPreview,
                        &ImportRoutes::importApply,           &ImportRoutes::importStatus,
                        &ImportRoutes::importConfirmLibraries};
  for (std::size_t i = 0; i < std::size(all); i++) {
    SCOPED_TRACE(i);
    // The same Plex body is sent to each route, although it fits only two of them. The answer is
    // still 403, which shows that the owner is checked before the body.
    auto w = call(all[i], account("POST", "/api/import/x", "kid", "acct-1", plexBody()));
    EXPECT_EQ(w.code(), 403);
    EXPECT_EQ(errorOf(w), "owner access is required");
  }
  // The refusal comes before any request to Plex and before any event.
  EXPECT_TRUE(plex_->requests().empty());
  EXPECT_TRUE(hub_.events().empty());
}

// A paired device of the owner reads Plex, but paths on the server's own
// disks are only for the local console.
TEST_F(ImportRoutesTest, APairedOwnerDeviceReadsPlexButNotTheServersPaths) {
  struct Case {
    Method method;
    std::string body;
    int want;
    std::string error;
  };
  // A well-formed identifier that no preview ever had. The confirmation answers 403 and not 404,
  // so the device is refused before the run is looked up.
  const std::string run = "0123456789abcdef0123456789abcdef";
  const std::string roon = "Roon export paths are restricted to the local console";
  const Case cases[] = {
      {&ImportRoutes::importPlexValidate, plexBody(), 200, ""},
      {&ImportRoutes::importPlexPreview, plexBody(), 200, ""},
      {&ImportRoutes::importRoonValidate, R"({"path":"/etc/passwd"})", 403, roon},
      {&ImportRoutes::importRoonPreview, R"({"path":"/etc/passwd"})", 403, roon},
      {&ImportRoutes::importConfirmLibraries,
       R"({"libraries":[)" + entry(run, "1", R"(,"folders":["/"])") + "]}", 403,
       "library path confirmation is restricted to the local console"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto w = call(c.method, device("POST", "/api/import/x", c.body));
    EXPECT_EQ(w.code(), c.want) << w.body();
    // An empty error marks the cases that succeed and have no error to compare.
    if (!c.error.empty()) {
      EXPECT_EQ(errorOf(w), c.error);
    }
  }
  auto libs = store_->libraries().ListLibraries(bg);
  ASSERT_TRUE(libs);
  EXPECT_TRUE(libs->empty());
}

TEST_F(ImportRoutesTest, BadBodiesAreRefusedBeforePlexIsAsked) {
  // Blanks inside a list are valid JSON, so the body made from them below is refused for its size
  // alone.
  const std::string big(9000, ' ');
  // In order: an unknown member, an unknown member in a path map, path maps that are no list, a
  // text for a list, a text for a flag, a body over the limit, a body that is no object, and one
  // cut short.
  const std::string bodies[] = {
      plexBody(R"(,"password":"x")"),
      plexBody(R"(,"pathMaps":[{"sourceRoot":"/a","orvaneRoot":"/b","extra":1}])"),
      plexBody(R"(,"pathMaps":{"sourceRoot":"/a"})"),
      plexBody(R"(,"sections":"1")"),
      plexBody(R"(,"includeShares":"yes")"),
      plexBody(R"(,"pathMaps":[)" + big + "]"),
      "[1]",
      plexBody().substr(0, 20),
  };
  for (Method m : {&ImportRoutes::importPlexValidate, &ImportRoutes::importPlexPreview}) {
    for (const auto& body : bodies) {
      SCOPED_TRACE(body.substr(0, 120));
      auto w = call(m, console("POST", "/api/import/plex/validate", body));
      EXPECT_EQ(w.code(), 400);
      EXPECT_EQ(errorOf(w), "bad request body");
    }
  }
  EXPECT_TRUE(plex_->requests().empty()) << "Plex was asked";
  // Unknown members are refused inside an entry and at the top of the body, and so is an entry
  // that is no object.
  for (const std::string body : {R"({"libraries":[{"runId":"x","sourceKey":"1","owner":"me"}]})",
                                 R"({"libraries":[1]})", R"({"libraries":[],"runId":"x"})"}) {
    SCOPED_TRACE(body);
    auto w = call(&ImportRoutes::importConfirmLibraries,
                  console("POST", "/api/import/libraries/confirm", body));
    EXPECT_EQ(w.code(), 400);
    EXPECT_EQ(errorOf(w), "bad request body");
  }
  // The run "x" would give 404 if it were looked up. The 400 shows that the unknown member is
  // found first.
  auto w = call(&ImportRoutes::importApply,
                console("POST", "/api/import/apply", R"({"runId":"x","force":true})"));
  EXPECT_EQ(w.code(), 400);
  EXPECT_EQ(errorOf(w), "bad request body");
  EXPECT_TRUE(hub_.events().empty());
}

TEST_F(ImportRoutesTest, ValidateShowsOnlyTheSafeSnapshot) {
  auto w = call(&ImportRoutes::importPlexValidate,
                console("POST", "/api/import/plex/validate", plexBody(R"(,"includeShares":true)")));
  ASSERT_EQ(w.code(), 200) << w.body();
  EXPECT_EQ(w.body().find(plex_->token()), std::string::npos) << "the token was answered";
  const auto v = json(w);
  const auto& snap = v.as_object();
  std::vector<std::string> keys;
  for (const auto& m : snap) keys.emplace_back(m.key());
  // Compares the complete list of members, so a new member of the snapshot fails here until
  // someone decides that it may leave the server.
  EXPECT_EQ(keys,
            (std::vector<std::string>{"source", "capabilities", "counts", "libraries", "shares"}));
  EXPECT_EQ(
      base::SerializeJson(snap.at("source")),
      R"({"type":"plex","instanceId":"fixture-machine-0001","apiVersion":"1.40.0.0000-fixture","adapterVersion":"1","normalizerVersion":"1"})");
  EXPECT_TRUE(snap.at("capabilities").at("shares").as_bool());
  EXPECT_EQ(snap.at("counts").at("shares").as_int64(), 2);
  EXPECT_EQ(snap.at("counts").at("libraries").as_int64(), 3);
  EXPECT_GT(snap.at("counts").at("items").as_int64(), 0);
  // The folder is the one Plex reports. Validate does not check that it exists on this machine;
  // only confirmation does.
  EXPECT_EQ(base::SerializeJson(snap.at("libraries").at(0)),
            R"({"key":"1","name":"Movies","type":"movie","folders":["/media/movies"]})");
  // The folders member is left out, not written as an empty list.
  EXPECT_EQ(base::SerializeJson(snap.at("libraries").at(2)),
            R"({"key":"3","name":"Music","type":"artist"})");
  // Each share by its first hint: the e-mail, else the user name.
  EXPECT_EQ(base::SerializeJson(snap.at("shares")),
            R"([{"hint":"cousin","libraryKeys":["3"]},)"
            R"({"hint":"friend@example.com","libraryKeys":["1","2"]}])");
  EXPECT_TRUE(hub_.events().empty()) << "validate is no preview";
  // Validate does not even create the store folder.
  EXPECT_FALSE(fs::exists(manifestDir()));

  // Without shares asked for, none are read or shown.
  w = call(&ImportRoutes::importPlexValidate,
           console("POST", "/api/import/plex/validate", plexBody()));
  ASSERT_EQ(w.code(), 200) << w.body();
  // Counts aside, the member is absent and not empty, as writeSafeSnapshot leaves out an empty
  // list of shares.
  EXPECT_FALSE(json(w).as_object().contains("shares"));
  EXPECT_TRUE(account_->requests().size() == 1) << "only the first validate asked for shares";

  // The snapshot's own refusals are 400 with its message.
  w = call(&ImportRoutes::importPlexValidate,
           console("POST", "/api/import/plex/validate",
                   R"({"baseURL":")" + plex_->url() + R"(","token":"wrong"})"));
  // The wrong token passes the body checks and fails at the Plex fake, so the message is the
  // adapter's own.
  EXPECT_EQ(w.code(), 400);
  EXPECT_EQ(errorOf(w), "plex: API status 401");
}

TEST_F(ImportRoutesTest, PreviewKeepsTheManifestPrivately) {
  const std::string body =
      plexBody(R"(,"includeShares":true,"pathMaps":[{"sourceRoot":"/media","orvaneRoot":"/srv"}])");
  auto w =
      call(&ImportRoutes::importPlexPreview, console("POST", "/api/import/plex/preview", body));
  ASSERT_EQ(w.code(), 200) << w.body();
  EXPECT_EQ(w.body().find(plex_->token()), std::string::npos);
  const auto v = json(w);
  const std::string run(v.at("run").at("runId").as_string());
  ASSERT_EQ(run.size(), 32u);
  EXPECT_EQ(v.at("snapshot").at("source").at("type").as_string(), "plex");
  EXPECT_FALSE(v.at("snapshot").as_object().contains("items"));

  // One file per run, owner-only, in an owner-only folder; no temporary
  // file left; no token in it.
  EXPECT_EQ(filesIn(manifestDir()), std::vector<std::string>{run + ".json"});
  EXPECT_EQ(modeOf(manifestDir()), 0700);
  EXPECT_EQ(modeOf(manifestDir() / (run + ".json")), 0600);
  // The file is read as raw text, so the search for the token below covers all of it and not only
  // the members a reader would know.
  std::ifstream in(manifestDir() / (run + ".json"));
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("\"fixture-machine-0001\""), std::string::npos);
  EXPECT_EQ(text.find(plex_->token()), std::string::npos);

  // The request's path maps went to the dry run, which stages them.
  std::string maps;
  // group_concat folds the rows into one, so a single map reads "/media=/srv" and a second one
  // would show up after a comma.
  ASSERT_FALSE(store_->DB().QueryRow(
      bg, "SELECT group_concat(source_root || '=' || orvane_root) FROM import_path_maps", {},
      [&](const base::sqlite::Row& row) {
        maps = row.Text(0);
        return base::Error();
      }));
  EXPECT_EQ(maps, "/media=/srv");

  const auto events = hub_.events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0], R"(migration {"stage":"matching","source":"plex"})");
  // The event carries the same counts as the answer, so a listener needs no second request.
  EXPECT_EQ(events[1], "migration {\"stage\":\"previewed\",\"runId\":\"" + run +
                           "\",\"counts\":" + base::SerializeJson(v.at("run").at("counts")) + "}");

  // Every use sets the folder back to owner-only. Another profile's
  // preview is another run, with a file of its own.
  ASSERT_EQ(::chmod(manifestDir().c_str(), 0755), 0);
  const std::string again = preview(R"(,"profileId":"kids")");
  ASSERT_NE(again, run);
  EXPECT_EQ(modeOf(manifestDir()), 0700);
  EXPECT_EQ(modeOf(manifestDir() / (again + ".json")), 0600);
  auto files = filesIn(manifestDir());
  // A directory lists its files in no fixed order, so both sides are sorted before they are
  // compared.
  std::sort(files.begin(), files.end());
  auto want = std::vector<std::string>{run + ".json", again + ".json"};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(files, want);
}

// A dry run that fails answers 409 with its message cut to 300 bytes and
// keeps no manifest; nothing is announced as previewed.
TEST_F(ImportRoutesTest, AFailedDryRunKeepsNoManifest) {
  // 17 characters of text and 400 times "x" make 417 bytes, well over the limit of 300.
  const std::string refusal = "staging refused: " + std::string(400, 'x');
  // The trigger makes SQLite abort the insert of the run, so the dry run fails inside the
  // catalogue while the snapshot before it succeeds.
  ASSERT_TRUE(store_->DB().Exec(bg,
                                "CREATE TRIGGER refuse_runs BEFORE INSERT ON import_runs "
                                "BEGIN SELECT RAISE(ABORT, '" +
                                    refusal + "'); END"));
  auto w = call(&ImportRoutes::importPlexPreview,
                console("POST", "/api/import/plex/preview", plexBody()));
  EXPECT_EQ(w.code(), 409);
  const std::string error = errorOf(w);
  // The message is plain ASCII here, so the cut falls at exactly 300 bytes.
  EXPECT_EQ(error.size(), routes::kImportErrorBytes);
  EXPECT_NE(error.find("staging refused: xxxx"), std::string::npos) << error;
  // The manifest is kept only after a dry run that succeeded, so this one never reaches the store.
  EXPECT_TRUE(filesIn(manifestDir()).empty());
  EXPECT_EQ(hub_.events(),
            std::vector<std::string>{R"(migration {"stage":"matching","source":"plex"})"});
}

// The snapshot adapters' errors are cut too, and never inside a character.
TEST_F(ImportRoutesTest, LongErrorsAreCutAtACharacter) {
  // The path has 13 bytes and then 200 characters of two bytes each, 413 in all, so the cut falls
  // among the two-byte characters.
  std::string path = "/nonexistent/";
  for (int i = 0; i < 200; i++) path += "é";
  for (Method m : {&ImportRoutes::importRoonValidate, &ImportRoutes::importRoonPreview}) {
    auto w = call(m, console("POST", "/api/import/roon/validate",
                             R"({"path":")" + path + R"(","profileId":"default"})"));
    EXPECT_EQ(w.code(), 400);
    const std::string error = errorOf(w);
    EXPECT_LE(error.size(), routes::kImportErrorBytes);
    // If byte 300 is the first half of an "é", that character goes and 299 bytes remain; otherwise
    // all 300 are used.
    EXPECT_GE(error.size(), routes::kImportErrorBytes - 1);
    EXPECT_TRUE(base::IsValidUtf8(error)) << error;
    EXPECT_NE(error.find("/nonexistent/éé"), std::string::npos) << error;
  }
}

TEST_F(ImportRoutesTest, TheConsolePreviewsARoonExport) {
  const fs::path exportFile = mediaDir_.path() / "roon.json";
  // The stream is a temporary and closes at the end of this statement, so the export is completely
  // written before the route reads it.
  std::ofstream(exportFile) << R"({
    "schemaVersion": 1, "instanceId": "core-1", "collectorVersion": "0.3", "apiVersion": "1.8",
    "complete": true,
    "snapshotAt": "2024-03-04T05:06:07Z",
    "countsBefore": {"albums": 1, "tracks": 1}, "countsAfter": {"albums": 1, "tracks": 1},
    "items": [
      {"itemKey": "al1", "type": "Album", "title": "Kind of Blue", "artist": "Miles Davis"},
      {"itemKey": "tr1", "parentKey": "al1", "type": "track", "title": "So What",
       "album": "Kind of Blue", "disc": 1, "track": 1}
    ],
    "playlists": []
  })";
  const std::string body = R"({"path":")" + exportFile.string() + R"("})";
  auto w =
      call(&ImportRoutes::importRoonValidate, console("POST", "/api/import/roon/validate", body));
  ASSERT_EQ(w.code(), 200) << w.body();
  EXPECT_EQ(json(w).at("source").at("instanceId").as_string(), "core-1");
  // This export yields no libraries, so the member is left out of the snapshot.
  EXPECT_FALSE(json(w).as_object().contains("libraries"));
  w = call(&ImportRoutes::importRoonPreview, console("POST", "/api/import/roon/preview", body));
  ASSERT_EQ(w.code(), 200) << w.body();
  const std::string run(json(w).at("run").at("runId").as_string());
  EXPECT_TRUE(fs::exists(manifestDir() / (run + ".json")));
  EXPECT_EQ(hub_.events().front(), R"(migration {"stage":"matching","source":"roon"})");
}

// Only an identifier of exactly 32 hexadecimal characters names a preview;
// surrounding blanks are trimmed first.
TEST_F(ImportRoutesTest, ApplyFindsTheRunByItsExactIdentifier) {
  const std::string run = preview("");
  ASSERT_EQ(run.size(), 32u);
  // "../" and the last 29 characters of the run make 32 again, so the length check alone would let
  // it pass; the characters refuse it. The last identifier is well formed but has no file.
  std::vector<std::string> refused = {"", run.substr(0, 31), run + "a", "../" + run.substr(3),
                                      "0123456789abcdef0123456789abcdef"};
  // Puts one wrong character first, in the middle and last, so a check that looks at only part of
  // the identifier would be noticed.
  for (std::size_t at : {std::size_t{0}, std::size_t{15}, std::size_t{31}}) {
    std::string bad = run;
    bad[at] = 'g';
    refused.push_back(bad);
  }
  for (const auto& id : refused) {
    SCOPED_TRACE(id);
    auto w = apply(id);
    EXPECT_EQ(w.code(), 404);
    EXPECT_EQ(errorOf(w), "migration preview not found; preview again");
  }
  // The two events are those of the preview; a 404 comes before "applying" is published.
  EXPECT_EQ(hub_.events().size(), 2u) << "nothing was applied";

  // The doubled backslash reaches the body as the JSON escape for a tab, so blanks and a tab
  // around the identifier are trimmed.
  auto w = apply("  " + run + "\\t ");
  ASSERT_EQ(w.code(), 200) << w.body();
  EXPECT_EQ(json(w).at("result").at("runId").as_string(), run);
  EXPECT_FALSE(json(w).at("result").at("alreadyApplied").as_bool());
  // The preview was made without shares, so there is nothing to mirror and no library has to be
  // confirmed first.
  EXPECT_EQ(json(w).at("invitations").as_int64(), 0);
  const auto events = hub_.events();
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[2], R"(migration {"stage":"applying","runId":")" + run + "\"}");
  EXPECT_EQ(events[3], R"(migration {"stage":"applied","runId":")" + run + "\"}");
}

// An apply the catalogue refuses answers 409 and leaves the run previewed
// with its manifest in place; a fresh preview applies.
TEST_F(ImportRoutesTest, ARefusedApplyKeepsThePreview) {
  const std::string run = preview("");
  ASSERT_EQ(run.size(), 32u);
  // Changes the catalogue between preview and apply, which is what makes the apply refuse the run.
  addLibrary("films");
  addEntity("film-1", "films");  // a scan's new file, after the preview
  auto w = apply(run);
  EXPECT_EQ(w.code(), 409);
  EXPECT_EQ(errorOf(w), "migration: graph changed after preview; run dry-run again");
  EXPECT_TRUE(fs::is_regular_file(manifestDir() / (run + ".json")));
  // "applying" goes out before the catalogue is asked, so it is the last event of a refused apply.
  EXPECT_EQ(hub_.events().back(), R"(migration {"stage":"applying","runId":")" + run + "\"}");
  w = call(&ImportRoutes::importStatus, console("GET", "/api/import/status"));
  ASSERT_EQ(w.code(), 200) << w.body();
  EXPECT_EQ(json(w).at("runs").at(0).at("state").as_string(), "previewed");

  // The new preview matches against the changed catalogue, and so its run can be applied.
  w = apply(preview(""));
  EXPECT_EQ(w.code(), 200) << w.body();
}

// A share whose library is not confirmed fails the mirror after the run
// was applied; confirming and resuming creates the invitations, and a
// further resume finds them all.
TEST_F(ImportRoutesTest, SharesBecomeInvitationsOnceTheirLibrariesAreConfirmed) {
  const std::string run = preview();
  ASSERT_EQ(run.size(), 32u);
  auto w = apply(run);
  EXPECT_EQ(w.code(), 500) << w.body();
  EXPECT_EQ(errorOf(w), "media import applied but invitation mirror failed");
  // No "applied" event follows, although the status below already lists the run as applied: the
  // event also waits for the shares.
  EXPECT_EQ(hub_.events().back(), R"(migration {"stage":"applying","runId":")" + run + "\"}");

  w = call(&ImportRoutes::importStatus, console("GET", "/api/import/status"));
  ASSERT_EQ(w.code(), 200) << w.body();
  ASSERT_EQ(json(w).at("runs").as_array().size(), 1u);
  EXPECT_EQ(json(w).at("runs").at(0).at("runId").as_string(), run);
  EXPECT_EQ(json(w).at("runs").at(0).at("state").as_string(), "applied");

  const std::string films = folder("films"), shows = folder("shows"), music = folder("music");
  // The first entry names one folder twice, the second time with a trailing slash and blank. The
  // second entry uses a file URI. The third has blanks around its key and name and sets its own
  // mode and type.
  w = confirm(entry(run, "1", R"(,"folders":[")" + films + R"("," )" + films + R"(/ "])") + "," +
              entry(run, "2", R"(,"folders":["file://)" + shows + R"("])") + "," +
              entry(run, " 3 ",
                    R"(,"name":" Songs ","modeId":"music","type":"albums","folders":[")" + music +
                        R"("])"));
  ASSERT_EQ(w.code(), 201) << w.body();
  const auto confirmed = json(w);
  const auto& libs = confirmed.at("libraries").as_array();
  ASSERT_EQ(libs.size(), 3u);
  struct Want {
    std::string name, mode, type, folder;
  };
  // The first two take name and type from the source, and their modes come from importModeFor:
  // "movie" gives "movies" and "show" gives "tv". In the third the type "albums" replaces the
  // source's "artist".
  const Want want[] = {{"Movies", "movies", "movie", films},
                       {"TV Shows", "tv", "show", shows},
                       {"Songs", "music", "albums", music}};
  std::vector<std::string> ids;
  for (std::size_t i = 0; i < 3; i++) {
    SCOPED_TRACE(want[i].name);
    const auto& lib = libs[i].as_object();
    ids.emplace_back(lib.at("id").as_string());
    EXPECT_EQ(lib.at("name").as_string(), want[i].name);
    EXPECT_EQ(lib.at("modeId").as_string(), want[i].mode);
    EXPECT_EQ(lib.at("libraryType").as_string(), want[i].type);
    ASSERT_EQ(lib.at("folders").as_array().size(), 1u) << "one folder written two ways is one";
    EXPECT_EQ(lib.at("folders").at(0).at("uri").as_string(), "file://" + want[i].folder);
    EXPECT_EQ(lib.at("folders").at(0).at("kind").as_string(), "local");
    // The source keys are "1" to "3", in the order of the entries, so the index plus one is the
    // key.
    EXPECT_EQ(
        setting(routes::ImportLibrarySettingKey("fixture-machine-0001", std::to_string(i + 1))),
        ids.back());
  }
  const auto started = scans();
  ASSERT_EQ(started.size(), 3u);
  for (std::size_t i = 0; i < 3; i++) {
    // The scans start in the order of the entries, each with the identifier of the library just
    // created.
    EXPECT_EQ(started[i].libraryId, ids[i]);
    EXPECT_EQ(started[i].reason, "migration");
    EXPECT_EQ(started[i].path, "") << "the whole library";
  }

  w = apply(run, "/api/import/resume");
  ASSERT_EQ(w.code(), 200) << w.body();
  // The media were applied by the first call, so this one has only the shares left to do.
  EXPECT_TRUE(json(w).at("result").at("alreadyApplied").as_bool());
  EXPECT_EQ(json(w).at("invitations").as_int64(), 2);
  EXPECT_EQ(hub_.events().back(), R"(migration {"stage":"applied","runId":")" + run + "\"}");
  auto invitations = household().ListInvitations(bg, "");
  ASSERT_TRUE(invitations) << invitations.error().message();
  ASSERT_EQ(invitations->size(), 2u);
  std::map<std::string, core::Invitation> byPlex;
  // Keyed by the Plex user name, since one of the two shares has no e-mail.
  for (const auto& inv : *invitations) byPlex[inv.hintPlex] = inv;
  // If the name were missing, the lookup would insert an empty invitation and the expectations
  // below would fail. The reference stays valid through later lookups, because a std::map does not
  // move its elements.
  const core::Invitation& friendInv = byPlex["friend"];
  EXPECT_EQ(friendInv.hintEmail, "friend@example.com");
  EXPECT_EQ(friendInv.inviterId, "owner");
  EXPECT_EQ(friendInv.status, "pending");
  ASSERT_EQ(friendInv.grants.size(), 2u);
  for (const auto& g : friendInv.grants) {
    // The grants may come back in either order, so each is checked against both libraries.
    EXPECT_TRUE(g.libraryId == ids[0] || g.libraryId == ids[1]) << g.libraryId;
    EXPECT_TRUE(g.canView);
    EXPECT_TRUE(g.canPlay);
    EXPECT_FALSE(g.canDownload);
    EXPECT_TRUE(g.allowTranscode);
    EXPECT_EQ(g.maxQuality, "original");
    EXPECT_EQ(g.ratingCeiling, "");
  }
  const core::Invitation& cousinInv = byPlex["cousin"];
  EXPECT_EQ(cousinInv.hintEmail, "");
  ASSERT_EQ(cousinInv.grants.size(), 1u);
  EXPECT_EQ(cousinInv.grants[0].libraryId, ids[2]);

  w = apply(run, "/api/import/resume");
  ASSERT_EQ(w.code(), 200) << w.body();
  EXPECT_TRUE(json(w).at("result").at("alreadyApplied").as_bool());
  // Both shares now find a matching invitation, so none is created a second time.
  EXPECT_EQ(json(w).at("invitations").as_int64(), 0);
  EXPECT_EQ(household().ListInvitations(bg, "")->size(), 2u);

  // A revoked invitation no longer stands for its share.
  ASSERT_FALSE(household().RevokeInvitation(bg, byPlex["cousin"].id));
  w = apply(run, "/api/import/resume");
  ASSERT_EQ(w.code(), 200) << w.body();
  // Only the revoked share gets a new invitation; the other still matches its old one.
  EXPECT_EQ(json(w).at("invitations").as_int64(), 1);
}

TEST_F(ImportRoutesTest, ConfirmationRefusals) {
  const std::string run = preview("");
  ASSERT_EQ(run.size(), 32u);
  const std::string films = folder("films");
  // The data folder is given in canonical form, the form in which the route compares it.
  const fs::path data = fs::canonical(dir_.path());
  struct Case {
    std::string entry;
    int want;
    std::string error;
  };
  // The first two cases give the same 404 for different reasons: a well-formed run without a file,
  // and a text that is no run at all. In the mode case the folder is valid, so only the mode can
  // be at fault.
  const Case cases[] = {
      {entry("0123456789abcdef0123456789abcdef", "1"), 404, "migration preview not found"},
      {entry("not-a-run", "1"), 404, "migration preview not found"},
      {entry(run, "9"), 400, "unknown source library"},
      {entry(run, "1", R"(,"modeId":"podcasts","folders":[")" + films + R"("])"), 400,
       "unknown library mode"},
      {entry(run, "1", R"(,"folders":["/"])"), 400,
       "invalid confirmed folder: folder is the filesystem root"},
      {entry(run, "1", R"(,"folders":["/tmp/../"])"), 400,
       "invalid confirmed folder: folder is the filesystem root"},
      {entry(run, "1", R"(,"folders":[")" + data.string() + R"("])"), 400,
       "invalid confirmed folder: folder holds the server's data directory"},
      {entry(run, "1", R"(,"folders":[")" + data.parent_path().string() + R"("])"), 400,
       "invalid confirmed folder: folder holds the server's data directory"},
      {entry(run, "1", R"(,"folders":["smb://nas/media"])"), 400,
       "invalid confirmed folder: unsupported folder scheme"},
      {entry(run, "1", R"(,"folders":["file://nas/media"])"), 400,
       "invalid confirmed folder: file:// URIs with a host are not supported"},
      // The source library's own folders do not exist here.
      {entry(run, "1"), 400, "invalid confirmed folder: "},
      {entry(run, "3", R"(,"folders":[" "])"), 400, "confirmed library needs a folder"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry);
    auto w = confirm(c.entry);
    EXPECT_EQ(w.code(), c.want) << w.body();
    // Only the start is compared, because for folders that don't exist the rest of the message
    // comes from the resolving step.
    EXPECT_TRUE(errorOf(w).starts_with(c.error)) << errorOf(w);
  }
  auto libs = store_->libraries().ListLibraries(bg);
  ASSERT_TRUE(libs);
  // In each of these cases the refusal comes before CreateLibrary, so no library, setting or scan
  // is left behind.
  EXPECT_TRUE(libs->empty());
  EXPECT_TRUE(scans().empty());

  // Entries are confirmed in order: one that fails leaves the ones before
  // it created. The music library lists no folder of its own.
  auto w = confirm(entry(run, "1", R"(,"folders":[")" + films + R"("])") + "," + entry(run, "3"));
  EXPECT_EQ(w.code(), 400);
  EXPECT_EQ(errorOf(w), "confirmed library needs a folder");
  libs = store_->libraries().ListLibraries(bg);
  ASSERT_TRUE(libs);
  ASSERT_EQ(libs->size(), 1u);
  EXPECT_EQ(libs->front().name, "Movies");
  EXPECT_EQ(scans().size(), 1u);
  // The setting of the first entry is stored before the second entry is looked at, so it survives
  // the 400.
  EXPECT_EQ(setting(routes::ImportLibrarySettingKey("fixture-machine-0001", "1")),
            libs->front().id);
  EXPECT_EQ(setting(routes::ImportLibrarySettingKey("fixture-machine-0001", "3")), "");
}

// The Server hands the routes its data folder, and the table behind its
// handler serves them.
TEST(ImportServerTest, TheServerKeepsPreviewsInItsDataFolder) {
  // Declared before the store, so the folder is removed only after the store that lives in it is
  // gone.
  TempDir dir, plexDir;
  auto opened = graph::OpenTestStore((dir.path() / "library.db").string());
  ASSERT_TRUE(opened) << opened.error().message();
  std::unique_ptr<graph::Store> store = std::move(*opened);
  const std::string fixture = (plexDir.path() / "plex.db").string();
  ASSERT_FALSE(
      migration::testing::WritePlexFixture(fixture, migration::testing::SmallPlexLibrary()));
  auto plex = FakePlex::Open(fixture);
  ASSERT_TRUE(plex) << plex.error().message();
  {
    // The inner block ends the life of the server and its registry before the store is closed
    // below.
    modes::Registry registry;
    ServerOptions opts;
    opts.DataDir = dir.path().string();
    auto srv = NewWithOptions(store.get(), &registry, nullptr, nullptr, "test", opts);
    auto handler = testing::AsConsole(srv->Handler());
    ResponseRecorder w;
    // Here the path does matter: the request goes through the server's own handler and routing
    // table, unlike in the fixture above.
    auto r = testing::MakeRequest(
        "POST", "/api/import/plex/preview",
        R"({"baseURL":")" + (*plex)->url() + R"(","token":")" + (*plex)->token() + "\"}");
    handler(w, r);
    ASSERT_EQ(w.code(), 200) << w.body();
    auto v = base::ParseJson(w.body());
    ASSERT_TRUE(v);
    const std::string run(v->at("run").at("runId").as_string());
    // Only DataDir was given to the server, so the file's place shows that the option reached the
    // import routes.
    EXPECT_TRUE(fs::is_regular_file(dir.path() / "migration-manifests" / (run + ".json")));
  }
  ASSERT_FALSE(store->Close());
}

}  // namespace
}  // namespace orvane::server
