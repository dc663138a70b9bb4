// Plug-ins through the server as an owner meets them: a plug-in folder
// with a media mode and a theme, discovered at construction, enabled at
// the console (a remote device is refused), a library of the plug-in's
// mode scanned into items, and the theme's style sheet served.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.h"
#include "core/catalog.h"
#include "graph/catalog/catalog.h"
#include "graph/libraries/libraries.h"
#include "graph/store.h"
#include "graph/testing/test_store.h"
#include "modes/registry.h"
#include "server/http/session_context.h"
#include "server/server.h"
#include "server/testing/console.h"
#include "server/testing/library_scan_peer.h"
#include "server/testing/recorder.h"
#include "server/testing/wait_until.h"
#include "storage/file_uri.h"
#include "storage/local_provider.h"
#include "storage/resolver.h"

namespace orvane::server {
namespace {

namespace fs = std::filesystem;
using testing::MakeRequest;
using testing::ResponseRecorder;

// Creates the parent folders first, because opening an ofstream does not. An existing file is
// replaced, which the theme test relies on to change a manifest. The temporary stream closes at
// the end of its statement, so the text is written out before the caller goes on to a rescan.
void writeFile(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// Builds a server over a real store and real folders. The plug-in files must be written before the
// server is made, because its construction discovers them; plug-ins that a test adds later need a
// rescan request. Each test has its own temporary folder, store and registry.
class PluginServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = fs::canonical(tmp_.path());
    const fs::path plugins = base_ / "plugins";
    // The JSON escapes leave the pattern with \( and \d, so "Catan (1995)" gives the title "Catan"
    // and the year "1995", which the attrs template copies. The extension is declared as .BGG
    // while the files end in .bgg, so the scan test also needs matching that ignores case.
    writeFile(plugins / "boardgames" / "plugin.json", R"({
      "id": "boardgames", "name": "Board games", "version": "1.0", "type": "mode",
      "modes": [{"id": "boardgames", "name": "Board Games", "extensions": [".BGG"],
                 "entityTypes": [{"id": "boardgames.game", "name": "Board Game"}],
                 "scanner": {"titlePattern": "^(?P<title>.+?) \\((?P<year>\\d{4})\\)$",
                             "attrs": {"year": "{{year}}"}}}]})");
    writeFile(plugins / "paper" / "plugin.json", R"({
      "id": "paper", "name": "Paper", "version": "2", "type": "theme",
      "entry": {"css": "theme.css"}})");
    writeFile(plugins / "paper" / "theme.css", "body { background: ivory; }\n");
    writeFile(base_ / "games" / "Catan (1995).bgg", "x");
    // Lies one folder deeper than the other game, so it is found only if the scan descends into
    // subfolders.
    writeFile(base_ / "games" / "shelf" / "Azul (2017).bgg", "x");
    // Has an extension the mode does not declare and must not become an item.
    writeFile(base_ / "games" / "notes.txt", "x");

    auto store = graph::OpenTestStore((base_ / "library.db").string());
    ASSERT_TRUE(store) << store.error().message();
    store_ = std::move(*store);
    local_ = storage::NewLocal(nullptr);
    resolver_ = storage::NewResolver({local_.get()});
    // The registry is passed by pointer, so a test sees in registry_ the modes that the server
    // registers or removes.
    server_ = NewWithOptions(store_.get(), &registry_, &resolver_, nullptr, "test",
                             ServerOptions{.PluginDir = plugins.string()});
    LibraryScanTestPeer::stopScheduledTasks(*server_);
  }

  void TearDown() override {
    // The server holds raw pointers to the store, registry and resolver, so it is destroyed before
    // the store is closed. The store may be null here if SetUp stopped at its assertion.
    server_.reset();
    if (store_) (void)store_->Close();
  }

  // Sends the request through the AsConsole wrapper, which stands for the owner at the machine
  // itself. The handler is called directly, without a socket, and the recorder is returned with
  // the answer.
  ResponseRecorder console(const char* method, const std::string& target) {
    auto handler = testing::AsConsole(server_->Handler());
    ResponseRecorder w;
    auto r = MakeRequest(method, target);
    handler(w, r);
    return w;
  }

  // Carries a signed-in session but no console wrapper, so a refusal comes from where the request
  // is made and not from a missing sign-in.
  ResponseRecorder device(const char* method, const std::string& target) {
    ResponseRecorder w;
    auto r = MakeRequest(method, target);
    r.ctx = http::WithSession(r.ctx, auth::Session{.id = "device-session", .userId = "owner"});
    server_->Handler()(w, r);
    return w;
  }

  // The plug-in's status in the list.
  std::string status(const std::string& id) {
    // The status is read through the public list route, as a client would see it. "unreadable" and
    // "absent" are the helper's own words, so a failed comparison tells a broken answer from a
    // plug-in that is not listed.
    auto w = console("GET", "/api/plugins");
    auto v = base::ParseJson(w.body());
    if (!v) return "unreadable";
    for (const auto& p : v->as_object().at("plugins").as_array()) {
      const auto& o = p.as_object();
      if (o.at("manifest").as_object().at("id").as_string() == id) {
        return std::string(o.at("status").as_string());
      }
    }
    return "absent";
  }

  // The defaulted comparison lets a test compare whole lists of items at once.
  struct Item {
    std::string name, sort, year;
    bool operator==(const Item&) const = default;
  };
  // Sorted by name, so the result does not depend on the order in which the scan stored the items.
  // The query error is checked with EXPECT because ASSERT cannot be used in a function that
  // returns a value.
  std::vector<Item> items() {
    std::vector<Item> out;
    base::Error err = store_->DB().Query(
        base::Context::Background(),
        "SELECT canonical_name, sort_name, json_extract(attrs, '$.year') FROM entities "
        "WHERE type = 'boardgames.game' ORDER BY canonical_name",
        {}, [&out](const base::sqlite::Row& r) {
          out.push_back({r.Text(0), r.Text(1), r.Text(2)});
          return base::Error();
        });
    EXPECT_FALSE(err) << err.message();
    return out;
  }

  testing::TempDir tmp_;
  fs::path base_;
  std::unique_ptr<graph::Store> store_;
  modes::Registry registry_;
  std::unique_ptr<storage::LocalProvider> local_;
  storage::Resolver resolver_;
  std::unique_ptr<Server> server_;
};

TEST_F(PluginServerTest, AModePluginEnabledAtTheConsoleScansItsLibraryIntoItems) {
  // Discovery alone lists the plug-in but registers none of its modes.
  EXPECT_EQ(status("boardgames"), "available");
  EXPECT_EQ(registry_.Get("boardgames"), nullptr);

  auto refused = device("POST", "/api/plugins/boardgames/enable");
  EXPECT_EQ(refused.code(), 403);
  // The refused request must also have left the state alone, not just answered 403.
  EXPECT_EQ(status("boardgames"), "available");

  auto w = console("POST", "/api/plugins/rescan");
  ASSERT_EQ(w.code(), 200) << w.body();
  w = console("POST", "/api/plugins/boardgames/enable");
  ASSERT_EQ(w.code(), 200) << w.body();
  EXPECT_EQ(status("boardgames"), "enabled");
  ASSERT_NE(registry_.Get("boardgames"), nullptr);

  core::Library lib{.name = "Games", .modeId = "boardgames", .type = "boardgames"};
  lib.folders.push_back(core::LibraryFolder{.uri = storage::FileURI((base_ / "games").string())});
  auto created = store_->libraries().CreateLibrary(base::Context::Background(), lib);
  ASSERT_TRUE(created) << created.error().message();
  w = console("POST", "/api/libraries/" + created->id + "/scan");
  // 202 means that the scan was accepted, not finished, so the items are polled for below.
  ASSERT_EQ(w.code(), 202) << w.body();
  ASSERT_TRUE(testing::WaitUntil([&] { return items().size() == 2; }));
  // Two items may be present while the scan still runs. Waiting for its end lets the comparison
  // catch a wrongly added third item, and keeps the disable step from overlapping the scan.
  ASSERT_TRUE(testing::WaitUntil([&] { return !LibraryScanTestPeer::active(*server_); }));
  EXPECT_EQ(items(), (std::vector<Item>{{"Azul", "Azul", "2017"}, {"Catan", "Catan", "1995"}}));

  // Disabled, the mode leaves the registry; the state survives a rescan.
  ASSERT_EQ(console("POST", "/api/plugins/boardgames/disable").code(), 200);
  EXPECT_EQ(registry_.Get("boardgames"), nullptr);
  ASSERT_EQ(console("POST", "/api/plugins/rescan").code(), 200);
  EXPECT_EQ(status("boardgames"), "available");
}

TEST_F(PluginServerTest, AnEnabledThemeIsServedAndAChangedManifestIsRefusedUntilEnabledAgain) {
  EXPECT_EQ(console("GET", "/plugins/paper/theme.css").code(), 404);  // not enabled
  ASSERT_EQ(console("POST", "/api/plugins/paper/enable").code(), 200);
  auto w = console("GET", "/plugins/paper/theme.css");
  ASSERT_EQ(w.code(), 200);
  EXPECT_EQ(w.sent().Get("Content-Type"), "text/css");
  EXPECT_EQ(w.body(), "body { background: ivory; }\n");
  auto list = base::ParseJson(console("GET", "/api/plugins").body());
  ASSERT_TRUE(list);
  const auto& clients = list->as_object().at("activeClientPlugins").as_array();
  ASSERT_EQ(clients.size(), 1u);
  // The list gives the path to fetch, built from the plug-in's id and the entry's file name, not
  // the bare "theme.css" of the manifest.
  EXPECT_EQ(clients[0].as_object().at("css").as_string(), "/plugins/paper/theme.css");

  // Only the version changes, from 2 to 3, and the style sheet stays the same; that is enough to
  // end the earlier enabling at the next rescan.
  writeFile(base_ / "plugins" / "paper" / "plugin.json", R"({
    "id": "paper", "name": "Paper", "version": "3", "type": "theme",
    "entry": {"css": "theme.css"}})");
  ASSERT_EQ(console("POST", "/api/plugins/rescan").code(), 200);
  EXPECT_EQ(status("paper"), "error");
  EXPECT_EQ(console("GET", "/plugins/paper/theme.css").code(), 404);
  // Enabling again accepts the manifest as it now stands, and the asset is served once more.
  ASSERT_EQ(console("POST", "/api/plugins/paper/enable").code(), 200);
  EXPECT_EQ(status("paper"), "enabled");
  EXPECT_EQ(console("GET", "/plugins/paper/theme.css").code(), 200);
}

// The ids of the providers the server's registry serves mode with.
std::vector<std::string> providerIDs(Server& s, std::string_view mode) {
  // The registry's order is kept, because the test checks positions as well as presence.
  std::vector<std::string> ids;
  for (const auto& p : s.enrichRegistry()->Providers(mode)) ids.push_back(p->ID());
  return ids;
}

TEST_F(PluginServerTest, AnEnabledProviderJoinsTheRegistryJustBeforeWikipedia) {
  writeFile(base_ / "plugins" / "boardwiki" / "plugin.json", R"({
    "id": "boardwiki", "name": "Board wiki", "version": "1", "type": "scraper",
    "permissions": ["network"], "entry": {"rules": "rules.json"}})");
  writeFile(base_ / "plugins" / "boardwiki" / "rules.json", R"({
    "urlTemplate": "https://boards.example/search?q={{title}}", "modes": ["games"],
    "fields": {"overview": {"jsonPath": "summary"}}})");
  ASSERT_EQ(console("POST", "/api/plugins/rescan").code(), 200);
  // Kept as the baseline: the list after disabling must equal it.
  auto before = providerIDs(*server_, "games");
  ASSERT_FALSE(before.empty());
  EXPECT_EQ(before.back(), "wikipedia");
  EXPECT_EQ(std::count(before.begin(), before.end(), "plugin.boardwiki"), 0);

  ASSERT_EQ(console("POST", "/api/plugins/boardwiki/enable").code(), 200);
  auto after = providerIDs(*server_, "games");
  // Asserted first, since size() - 2 would wrap round to a huge index on a shorter list.
  ASSERT_GE(after.size(), 2u);
  EXPECT_EQ(after[after.size() - 2], "plugin.boardwiki");
  EXPECT_EQ(after.back(), "wikipedia");
  // The rules name only the mode "games", so the provider must not appear for another mode.
  auto music = providerIDs(*server_, "music");
  EXPECT_EQ(std::count(music.begin(), music.end(), "plugin.boardwiki"), 0);

  ASSERT_EQ(console("POST", "/api/plugins/boardwiki/disable").code(), 200);
  // Comparing the whole list shows that disabling removes the one provider and leaves the others
  // in their order.
  EXPECT_EQ(providerIDs(*server_, "games"), before);
}

TEST_F(PluginServerTest, AnEnabledSidecarProcessorsObservationsAreStored) {
  const fs::path dir = base_ / "plugins" / "tagger";
  writeFile(dir / "plugin.json", R"({
    "id": "tagger", "name": "Tagger", "version": "1", "type": "analyzer",
    "permissions": ["exec"], "entry": {"sidecar": "bin/tag.sh"}})");
  // The script drains its input and prints one JSON object in two pieces. The first observation
  // names no subject and claims the namespace "mine"; the second names a foreign entity as its
  // subject.
  writeFile(dir / "bin" / "tag.sh", R"sh(#!/bin/sh
cat > /dev/null
printf '{"observations":[{"key":"colour","textValue":"green","namespace":"mine"},'
printf '{"subjectType":"entity","subjectId":"someone-else","key":"x"}]}'
)sh");
  // A file written through ofstream has no execute permission, so it is added before the plug-in
  // is enabled and run.
  fs::permissions(dir / "bin" / "tag.sh", fs::perms(0755));
  ASSERT_EQ(console("POST", "/api/plugins/rescan").code(), 200);
  ASSERT_EQ(console("POST", "/api/plugins/tagger/enable").code(), 200);
  ASSERT_EQ(status("tagger"), "enabled");

  const base::Context ctx = base::Context::Background();
  core::Library lib;
  lib.name = "Games";
  lib.modeId = "games";
  lib.type = "games";
  lib.folders.push_back(core::LibraryFolder{.uri = storage::FileURI((base_ / "games").string())});
  auto created = store_->libraries().CreateLibrary(ctx, lib);
  ASSERT_TRUE(created) << created.error().message();
  const std::string path = (base_ / "games" / "Catan (1995).bgg").string();
  // The file is entered in the catalogue directly instead of by a scan, so the processor runs just
  // once, on a known file id.
  auto fileId = store_->catalog().UpsertFile(
      core::File{.libraryId = created->id, .uri = storage::FileURI(path), .path = path});
  ASSERT_TRUE(fileId) << fileId.error().message();
  core::ScanAnalysisRequest req;
  req.modeId = "games";
  req.fileId = *fileId;
  // The call returns an error value, so false means success. The rows are read straight
  // afterwards, without polling, so they must be stored by the time it returns.
  ASSERT_FALSE(server_->runPluginProcessors(ctx, req));

  std::vector<std::string> rows;
  // The one argument ?1 serves both comparisons, which SQLite returns as 1 or 0. The expected text
  // can thus be fixed although the file id is new on each run.
  base::Error err = store_->DB().Query(
      ctx,
      "SELECT o.subject_type,o.subject_id=?1,o.key,o.text_value,o.namespace,o.source,"
      "p.source_kind,p.file_id=?1 FROM observations o JOIN provenance p ON p.id=o.provenance_id "
      "WHERE p.analyzer='tagger'",
      {*fileId}, [&rows](const base::sqlite::Row& r) {
        std::string line;
        for (int i = 0; i < r.ColumnCount(); ++i) line += (i ? "|" : "") + r.Text(i);
        rows.push_back(std::move(line));
        return base::Error();
      });
  ASSERT_FALSE(err) << err.message();
  // The single row shows both rules: the observation without a subject is tied to the file and its
  // namespace "mine" is replaced by "plugin.tagger", while the one about "someone-else" is not
  // stored.
  EXPECT_EQ(rows, std::vector<std::string>{
                      "file|1|colour|green|plugin.tagger|plugin.tagger|plugin_processor|1"});
}

}  // namespace
}  // namespace orvane::server
