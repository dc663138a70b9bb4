/*
 * Runs the plug-in manager over real folders in a temporary directory, with its settings held in
 * an in-memory store. A typical test writes plug-in folders, calls Rescan so that the manager sees
 * them, enables some, and then reads the outcome through the views, the contributions, the served
 * files, the log or the raw stored settings. That order matters: the manager reads nothing until
 * Rescan, and edits on disk do not show until the next one. The fixture shares one folder, one
 * store and one manager between the helpers of a test, so the table tests reset the folder or the
 * settings at the start of each case.
 */
#include "server/plugins/manager.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/crypto.h"
#include "base/json.h"
#include "server/testing/recorder.h"

namespace orvane::server::plugins {
namespace manager_test {

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// The settings in memory, with failures on demand.
class FakeStore final : public ActivationStore {
 public:
  // Follows the interface's rule that a missing key reads as "", so a manager over a fresh store
  // sees blank state and not an error. getErr is tested first and fails the read of every key,
  // whatever values holds.
  base::Result<std::string> GetSetting(const base::Context&, std::string_view key) override {
    if (getErr) return getErr;
    auto it = values.find(std::string(key));
    return it == values.end() ? std::string() : it->second;
  }
  base::Error SetSetting(const base::Context&, std::string_view key,
                         std::string_view value) override {
    // The failure comes before the write, so a failed save leaves the stored text exactly as it
    // was.
    if (setErr) return setErr;
    values[std::string(key)] = std::string(value);
    return {};
  }
  // Public so that tests can seed raw JSON under the two setting keys and compare the exact text
  // the manager wrote.
  std::map<std::string, std::string> values;
  // A default Error converts to false and means no failure. Once set, it fails every read until
  // the test assigns an empty one again.
  base::Error getErr;
  base::Error setErr;
};

// Writes bytes at path with mode 0644 and the folders it creates 0755,
// whatever the umask of the test run.
void writeFile(const fs::path& path, std::string_view bytes) {
  // The missing folders must be collected before create_directories runs, since afterwards new and
  // old ones look alike. For "bad/img/deep/a.png" under an existing root the list is deep, img,
  // bad; the root is not in it and keeps its 0700.
  std::vector<fs::path> created;
  for (fs::path p = path.parent_path(); !fs::exists(p); p = p.parent_path()) created.push_back(p);
  fs::create_directories(path.parent_path());
  // Without this, a umask of 002 would give 0777 & ~002 = 0775, and the manager would report the
  // group-writable folder as "unsafe permissions" in tests about something else.
  for (const auto& p : created) fs::permissions(p, fs::perms(0755));
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // the mode is set and before a Rescan can read the file.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
  // Applies to a rewritten file too, so a test that wants another mode has to set it after the
  // last write.
  fs::permissions(path, fs::perms(0644));
}

// Doubled braces are literal ones for fmt; the three single pairs take the id twice and then
// extra. Since extra lands right after the entry object, it must be empty or begin with a comma,
// as in ,"enabledByDefault":true. The id is inserted without JSON escaping.
std::string themeJSON(std::string_view id, std::string_view extra = "") {
  return fmt::format(R"({{"id":"{}","name":"Theme {}","version":"1.0","type":"theme",)"
                     R"("entry":{{"css":"theme.css"}}{}}})",
                     id, id, extra);
}

// GoogleTest builds a new instance for each TEST_F, so no plug-in folder, stored flag or in-memory
// state passes from one test to another. Within a test the manager keeps its state between calls,
// which the tests with several Rescans depend on.
class ManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The folder exists before the first Rescan, with a fixed mode, so the umask cannot influence
    // the permission checks. Creation by the manager itself is covered by a test that does without
    // this fixture.
    fs::create_directories(root_);
    fs::permissions(root_, fs::perms(0700));
  }

  // A plug-in folder with its manifest and files (path to bytes).
  fs::path plugin(const std::string& folder, std::string_view manifest,
                  const std::map<std::string, std::string>& files = {}) {
    // Only adds or overwrites files: what an earlier call left in the same folder stays, hence the
    // remove_all calls in the looping tests. The manager learns of the folder at the next Rescan.
    const fs::path dir = root_ / folder;
    writeFile(dir / "plugin.json", manifest);
    for (const auto& [rel, bytes] : files) writeFile(dir / rel, bytes);
    return dir;
  }
  // The folder name equals the id, and the stylesheet is exactly "body{}"; the digest test hashes
  // those same bytes again, so changing them here means changing them there.
  fs::path theme(const std::string& id) {
    return plugin(id, themeJSON(id), {{"theme.css", "body{}"}});
  }

  // The returned Error is true on failure, so ASSERT_FALSE(enable(...)) asserts success. Passing
  // false for on disables the plug-in.
  base::Error enable(std::string_view id, bool on = true) {
    return manager_.SetEnabled(ctx_, id, on);
  }

  // The views by manifest id.
  std::map<std::string, PluginView> views() {
    // The key is read out of the manifest text, so every manifest, even the one made up for a
    // broken folder, has to parse and carry an id. Two views with one id would fall together here;
    // a test that counts duplicates must ask manager_.Views() directly.
    std::map<std::string, PluginView> out;
    for (auto& v : manager_.Views()) {
      auto parsed = base::ParseJson(v.manifest.text);
      EXPECT_TRUE(parsed);
      out[std::string(parsed->at("id").as_string())] = std::move(v);
    }
    return out;
  }
  // Joins state and error so that one comparison checks both: "enabled:" means enabled with an
  // empty error, "error:duplicate plugin id" gives the reason, and "missing" means that no view
  // has the id.
  std::string status(const std::string& id) {
    auto all = views();
    auto it = all.find(id);
    return it == all.end() ? "missing" : it->second.status + ":" + it->second.error;
  }

  // The request path is the same for every call; which file is wanted is told by the id and asset
  // arguments alone. That lets tests pass assets such as "" or "../outside.txt" without any URL
  // cleaning in between.
  testing::ResponseRecorder serve(std::string_view id, std::string_view asset,
                                  std::string_view method = "GET") {
    testing::ResponseRecorder w;
    auto r = testing::MakeRequest(method, "/plugins/x");
    manager_.ServeAsset(w, r, id, asset);
    return w;
  }

  // The declaration order is needed: root_ is computed from tmp_, and manager_ borrows the address
  // of store_. Members are destroyed in reverse, so the manager goes before the store it points
  // to, and the temporary folder goes after both.
  base::Context ctx_ = base::Context::Background();
  testing::TempDir tmp_;
  fs::path root_ = tmp_.path() / "plugins";
  FakeStore store_;
  Manager manager_{root_.string(), &store_};
};

// Both "state" and "plugins" are absent at first, so the test covers the mode of a created parent
// as well as that of the folder itself. The null store shows that a Rescan works without persisted
// state.
TEST(ManagerFolder, CreatesAMissingFolderPrivatelyAndFindsNothing) {
  testing::TempDir tmp;
  const fs::path dir = tmp.path() / "state" / "plugins";
  Manager m(dir.string(), nullptr);
  testing::LogCapture log;
  ASSERT_FALSE(m.Rescan(base::Context::Background()));
  // The mask with perms::all (0777) drops the set-id and sticky bits, which a parent directory may
  // pass on and which do not matter here.
  EXPECT_EQ(fs::status(dir).permissions() & fs::perms::all, fs::perms(0700));
  EXPECT_EQ(fs::status(dir.parent_path()).permissions() & fs::perms::all, fs::perms(0700));
  EXPECT_THAT(m.Views(), IsEmpty());
  // Found again as it is now: empty.
  ASSERT_FALSE(m.Rescan(base::Context::Background()));
  EXPECT_THAT(log.lines(), Contains("plugins: discovered 0 plugin(s) in " + dir.string()));
  // With nothing to offer the answer is nullopt, which callers can tell from an empty list.
  EXPECT_EQ(m.ActiveClientPlugins(), std::nullopt);

  // Two spaces trim to nothing, so the default name applies. Without a Rescan, no "plugins" folder
  // is created in the working directory.
  EXPECT_EQ(Manager("  ", nullptr).dir(), "plugins");
}

// Does without the fixture because its SetUp would already have made a directory at this path.
TEST(ManagerFolder, AFolderThatIsAFileFailsRescan) {
  testing::TempDir tmp;
  writeFile(tmp.path() / "plugins", "not a folder");
  Manager m((tmp.path() / "plugins").string(), nullptr);
  EXPECT_TRUE(m.Rescan(base::Context::Background()));
}

// The count of two is the real check: the dot folder and the plain file must not be listed at all,
// not even as plug-ins in error. The "enabledByDefault" member survives in the manifest text but
// does not enable anything.
TEST_F(ManagerTest, IgnoresDotFoldersPlainFilesAndDisablesByDefault) {
  theme("theme-a");
  plugin(".hidden", themeJSON(".hidden"), {{"theme.css", ""}});
  writeFile(root_ / "notes.txt", "hello");
  plugin("theme-b", themeJSON("theme-b", R"(,"enabledByDefault":true)"), {{"theme.css", ""}});
  testing::LogCapture log;
  ASSERT_FALSE(manager_.Rescan(ctx_));
  auto all = views();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(status("theme-a"), "available:");
  EXPECT_EQ(status("theme-b"), "available:");
  EXPECT_FALSE(all["theme-b"].enabled);
  EXPECT_THAT(all["theme-b"].manifest.text, HasSubstr(R"("enabledByDefault":true)"));
  EXPECT_THAT(log.lines(), Contains("plugins: discovered 2 plugin(s) in " + root_.string()));
}

// Each case breaks the folder "bad" in one way beside an intact "good", and expects Rescan itself
// to succeed. A broken plug-in is still listed, with its reason, and must not disturb its
// neighbour.
TEST_F(ManagerTest, FaultsOfOnePluginShowAsItsErrorOnly) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& dir)> make;  // makes the folder "bad"
    std::string want;                               // the error, or its beginning
  };
  // Valid JSON followed by as many spaces as the limit allows bytes, so the file exceeds the limit
  // by the length of the manifest. Trailing spaces are legal JSON, which leaves the size as the
  // only fault.
  const std::string big = themeJSON("bad") + std::string(kMaxRulesFileBytes, ' ');
  const Case cases[] = {
      {"no plugin.json", [](const fs::path& d) { writeFile(d / "readme", "x"); },
       "plugin.json: file does not exist"},
      {"malformed", [](const fs::path& d) { writeFile(d / "plugin.json", "{\"id\":"); },
       "plugin.json: json: "},
      {"oversized", [&](const fs::path& d) { writeFile(d / "plugin.json", big); },
       "plugin.json: file too large"},
      {"plugin.json links out",
       [&](const fs::path& d) {
         // The link's target is a valid manifest, so the error can only come from where the file
         // lies.
         writeFile(tmp_.path() / "elsewhere.json", themeJSON("bad"));
         fs::create_directories(d);
         fs::create_symlink(tmp_.path() / "elsewhere.json", d / "plugin.json");
       },
       "plugin.json: not a file inside the plugin folder"},
      {"invalid", [](const fs::path& d) { writeFile(d / "plugin.json", R"({"id":"bad"})"); },
       "name is required; version is required; unknown type "},
      {"rules without a name",
       [](const fs::path& d) {
         writeFile(d / "plugin.json", R"({"id":"bad","name":"B","version":"1","type":"mode",)"
                                      R"("entry":{"rules":"rules.json"}})");
         writeFile(d / "rules.json", R"([{"id":"comics"}])");
       },
       "mode rules: mode name is required"},
      {"rules file missing",
       [](const fs::path& d) {
         // No rules.json is written: a rules file that does not exist is expected to be reported
         // as a path that escapes the folder, not as an absent file.
         writeFile(d / "plugin.json", R"({"id":"bad","name":"B","version":"1","type":"mode",)"
                                      R"("entry":{"rules":"rules.json"}})");
       },
       "mode rules: rules path escapes plugin directory"},
      {"group-writable folder",
       [](const fs::path& d) {
         writeFile(d / "plugin.json", themeJSON("bad"));
         fs::permissions(d, fs::perms(0775));
       },
       "unsafe permissions"},
      {"world-writable entry file",
       [](const fs::path& d) {
         writeFile(d / "plugin.json", themeJSON("bad"));
         writeFile(d / "theme.css", "");
         // 0646 gives write permission to others but not to the group, so this case tests the
         // world-writable bit alone.
         fs::permissions(d / "theme.css", fs::perms(0646));
       },
       "unsafe permissions"},
      {"group-writable plugin.json",
       [](const fs::path& d) {
         writeFile(d / "plugin.json", themeJSON("bad"));
         fs::permissions(d / "plugin.json", fs::perms(0664));
       },
       "unsafe permissions"},
      {"group-writable folder below the assets",
       [](const fs::path& d) {
         writeFile(d / "plugin.json",
                   R"({"id":"bad","name":"B","version":"1","type":"content-pack",)"
                   R"("entry":{"assets":"img"}})");
         // Only the inner folder "deep" gets the loose mode; the plug-in folder and "img" stay
         // 0755. The check therefore has to walk the whole asset tree and look at folders as well
         // as files.
         writeFile(d / "img/deep/a.png", "png");
         fs::permissions(d / "img/deep", fs::perms(0775));
       },
       "unsafe permissions"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the files and modes of the previous case; the same manager is used throughout, and
    // each Rescan replaces its set.
    fs::remove_all(root_ / "bad");
    c.make(root_ / "bad");
    theme("good");
    ASSERT_FALSE(manager_.Rescan(ctx_));
    auto all = views();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all["bad"].status, "error");
    // A prefix is enough, since some wants, such as "plugin.json: json: ", are followed by the
    // parser's own detail.
    EXPECT_THAT(all["bad"].error, StartsWith(c.want));
    EXPECT_FALSE(all["bad"].enabled);
    EXPECT_EQ(status("good"), "available:");
    // A plug-in in error is never enabled.
    base::Error err = enable("bad");
    ASSERT_TRUE(err);
    EXPECT_EQ(err.message(), "plugin has errors: " + all["bad"].error);
  }
  // The minimal manifest names the folder.
  fs::remove_all(root_ / "bad");
  fs::create_directories(root_ / "bad");
  // create_directories is subject to the umask, so the mode is fixed here to keep the absent
  // plugin.json the only fault.
  fs::permissions(root_ / "bad", fs::perms(0755));
  ASSERT_FALSE(manager_.Rescan(ctx_));
  EXPECT_EQ(views()["bad"].manifest.text,
            R"({"id":"bad","name":"bad","version":"","type":"","entry":{}})");
}

// Two folders, "dup" and "dup2", claim one id. One entry remains, and being in error it can
// neither be enabled nor contribute, so a clash does not let either folder win. The count uses
// Views() because the views() helper would merge equal ids anyway.
TEST_F(ManagerTest, DuplicateIDKeepsTheLaterFolderInError) {
  theme("dup");
  plugin("dup2", themeJSON("dup"), {{"theme.css", ""}});
  ASSERT_FALSE(manager_.Rescan(ctx_));
  EXPECT_EQ(manager_.Views().size(), 1u);
  EXPECT_EQ(status("dup"), "error:duplicate plugin id");
  EXPECT_EQ(enable("dup").message(), "plugin has errors: duplicate plugin id");
  EXPECT_EQ(manager_.ActiveClientPlugins(), std::nullopt);
}

TEST_F(ManagerTest, EnableStatePersistsWithDigestsAndKeepsUninstalledMembers) {
  // "gone" has stored state but no folder. Each save below must carry its members along, so that a
  // plug-in whose folder is away for a while does not lose its flag and digests.
  store_.values[std::string(kEnabledSettingKey)] = R"({"gone":true})";
  store_.values[std::string(kDigestsSettingKey)] = R"({"gone":{"plugin.json":"00"}})";
  theme("theme-a");
  ASSERT_FALSE(manager_.Rescan(ctx_));
  EXPECT_EQ(enable("nope").message(), "plugin not found");

  testing::LogCapture log;
  // SetEnabled trims the id: the log line and the stored key are "theme-a" without the spaces.
  // ServeAsset does not trim, as the " ui-a" case of the serving test shows.
  ASSERT_FALSE(enable(" theme-a "));
  EXPECT_THAT(log.lines(), Contains("plugins: enabled theme-a"));
  EXPECT_EQ(status("theme-a"), "enabled:");
  EXPECT_EQ(store_.values[std::string(kEnabledSettingKey)], R"({"gone":true,"theme-a":true})");
  // The digests are of the raw file bytes, not of the parsed manifest, so the same text that
  // theme() wrote is hashed here.
  const std::string manifestHex = base::HexLower(base::Sha256(themeJSON("theme-a")));
  const std::string cssHex = base::HexLower(base::Sha256("body{}"));
  EXPECT_EQ(store_.values[std::string(kDigestsSettingKey)],
            R"({"gone":{"plugin.json":"00"},"theme-a":{"plugin.json":")" + manifestHex +
                R"(","theme.css":")" + cssHex + R"("}})");

  // Another manager over the same settings finds it enabled.
  Manager again(root_.string(), &store_);
  // The new manager starts with empty memory, so the enabled state can only have come from the
  // store, and its digests must match the files for the plug-in to count as enabled.
  ASSERT_FALSE(again.Rescan(ctx_));
  auto client = again.ActiveClientPlugins();
  ASSERT_TRUE(client);
  ASSERT_EQ(client->size(), 1u);
  EXPECT_EQ((*client)[0].id, "theme-a");

  ASSERT_FALSE(enable("theme-a", false));
  EXPECT_THAT(log.lines(), Contains("plugins: disabled theme-a"));
  EXPECT_EQ(status("theme-a"), "available:");
  // Disabling stores an explicit false and keeps the key, while the digest entry is removed
  // altogether.
  EXPECT_EQ(store_.values[std::string(kEnabledSettingKey)], R"({"gone":true,"theme-a":false})");
  EXPECT_EQ(store_.values[std::string(kDigestsSettingKey)], R"({"gone":{"plugin.json":"00"}})");
}

// Errors block enabling but not disabling, so a plug-in that broke while enabled can still be
// switched off for good.
TEST_F(ManagerTest, DisablingAPluginInErrorIsStored) {
  plugin("bad", R"({"id":"bad","version":"1","type":"theme","entry":{"css":"t.css"}})");
  ASSERT_FALSE(manager_.Rescan(ctx_));
  EXPECT_EQ(enable("bad").message(), "plugin has errors: name is required");
  ASSERT_FALSE(enable("bad", false));
  EXPECT_EQ(store_.values[std::string(kEnabledSettingKey)], R"({"bad":false})");
}

// Each case enables the pack, changes one thing, and expects the next discovery to withdraw the
// plug-in: no client record, and 404 for its files. Enabling again must then be accepted despite
// the error and must store new digests. The added and removed assets show that the set of files
// counts, not just the bytes of the known ones.
TEST_F(ManagerTest, ChangedFilesPutAnEnabledPluginInErrorUntilEnabledAgain) {
  const std::string manifest = R"({"id":"pack","name":"Pack","version":"1","type":"content-pack",)"
                               R"("entry":{"assets":"img","css":"pack.css"}})";
  struct Case {
    const char* name;
    std::function<void(const fs::path& dir, FakeStore& store)> change;
  };
  const Case cases[] = {
      {"plugin.json edited",
       [&](const fs::path& d, FakeStore&) { writeFile(d / "plugin.json", manifest + " "); }},
      {"entry file edited",
       [](const fs::path& d, FakeStore&) { writeFile(d / "pack.css", "b{}"); }},
      {"asset edited",
       [](const fs::path& d, FakeStore&) { writeFile(d / "img/sub/a.png", "PNG2"); }},
      {"asset added", [](const fs::path& d, FakeStore&) { writeFile(d / "img/new.png", "n"); }},
      {"asset removed", [](const fs::path& d, FakeStore&) { fs::remove(d / "img/sub/a.png"); }},
      {"no digests stored",
       [](const fs::path&, FakeStore& s) { s.values.erase(std::string(kDigestsSettingKey)); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root_ / "pack");
    const fs::path dir = plugin("pack", manifest, {{"pack.css", "a{}"}, {"img/sub/a.png", "PNG"}});
    ASSERT_FALSE(manager_.Rescan(ctx_));
    // From the second case on, the stored digests are those of the previous case's altered files,
    // so the Rescan above can already have put the restored pack in error. Enabling accepts that
    // error and pins the original files again.
    ASSERT_FALSE(enable("pack"));
    // Unchanged files keep it enabled across a discovery.
    ASSERT_FALSE(manager_.Rescan(ctx_));
    ASSERT_EQ(status("pack"), "enabled:");

    c.change(dir, store_);
    ASSERT_FALSE(manager_.Rescan(ctx_));
    EXPECT_EQ(status("pack"), "error:files changed since enabled");
    EXPECT_FALSE(views()["pack"].enabled);
    EXPECT_EQ(manager_.ActiveClientPlugins(), std::nullopt);
    EXPECT_EQ(serve("pack", "pack.css").code(), 404);

    // Enabling pins the files as they are now.
    ASSERT_FALSE(enable("pack"));
    EXPECT_EQ(status("pack"), "enabled:");
    // Without this second discovery the test would only see the state in memory; it proves that
    // the renewed digests were saved and match the files.
    ASSERT_FALSE(manager_.Rescan(ctx_));
    EXPECT_EQ(status("pack"), "enabled:");
    EXPECT_EQ(serve("pack", "pack.css").code(), 200);
  }
}

TEST_F(ManagerTest, StoreFailures) {
  theme("theme-a");
  ASSERT_FALSE(manager_.Rescan(ctx_));
  const auto before = manager_.Views().size();
  // The folder is removed so that a Rescan that went through would find no plug-in. A count still
  // equal to before, which is 1, thus proves that the failed Rescan kept the old set.
  fs::remove_all(root_ / "theme-a");

  // A failing or undecodable state keeps the previous set.
  const struct {
    const char* name;
    const char* enabled;
    const char* digests;
    bool getFails;
  } cases[] = {
      {"read fails", "", "", true},
      {"state not json", "{", "", false},
      {"state not flags", R"({"theme-a":"yes"})", "", false},
      {"digests not an object", R"({"theme-a":true})", "[1]", false},
      {"digest not text", "", R"({"theme-a":{"plugin.json":1}})", false},
  };
  // Both settings and the read error are assigned anew for each case, so that only the fault named
  // by the case is present.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    store_.values[std::string(kEnabledSettingKey)] = c.enabled;
    store_.values[std::string(kDigestsSettingKey)] = c.digests;
    store_.getErr = c.getFails ? base::Error::New("disk gone") : base::Error();
    EXPECT_TRUE(manager_.Rescan(ctx_));
    EXPECT_EQ(manager_.Views().size(), before);
  }
  store_.getErr = {};
  // A setting of spaces or of nothing counts as no state, unlike the malformed texts above, so
  // this Rescan succeeds and at last notices that the folder is gone.
  store_.values[std::string(kEnabledSettingKey)] = "  ";
  store_.values[std::string(kDigestsSettingKey)] = "";
  ASSERT_FALSE(manager_.Rescan(ctx_));
  EXPECT_THAT(manager_.Views(), IsEmpty());

  // A failed save leaves the change in memory.
  theme("theme-b");
  ASSERT_FALSE(manager_.Rescan(ctx_));
  store_.setErr = base::Error::New("read-only");
  // The store's error is handed back as it is, yet the plug-in is enabled in memory, so a caller
  // must not read a failure as "nothing changed".
  EXPECT_EQ(enable("theme-b").message(), "read-only");
  EXPECT_EQ(status("theme-b"), "enabled:");
}

// Checks the exact JSON sent to the web client. The backslash in "styles\main.css" becomes a
// slash, "img/" and "img" both give a base with one trailing slash, and the type "Widget" is
// reported as "ui". A plug-in of type "mode" gets no client record.
TEST_F(ManagerTest, ClientRecords) {
  plugin("theme-a",
         R"({"id":"theme-a","name":"A","version":"1","type":"theme",)"
         R"("entry":{"css":"styles\\main.css"}})",
         {{"styles/main.css", ""}});
  plugin("pack-b",
         R"({"id":"pack-b","name":"B","version":"2","type":"content-pack",)"
         R"("entry":{"assets":"img/"}})",
         {{"img/a.png", ""}});
  plugin("pack-c",
         R"({"id":"pack-c","name":"C","version":"3","type":"content-pack",)"
         R"("entry":{"assets":"img"}})",
         {{"img/a.png", ""}});
  plugin("ui-d",
         R"({"id":"ui-d","name":"D","version":"4","type":"Widget","entry":{"js":"d.js"},)"
         R"("modes":[{"id":"m-one","name":"One"},{"id":"m-two","name":"Two"}]})",
         {{"d.js", ""}});
  plugin("modes-e", R"({"id":"modes-e","name":"E","version":"5","type":"mode",)"
                    R"("modes":[{"id":"m-three","name":"Three"}]})");
  ASSERT_FALSE(manager_.Rescan(ctx_));
  EXPECT_EQ(manager_.ActiveClientPlugins(), std::nullopt);
  // The ids are enabled in a jumbled order on purpose: the records must come out sorted by id, not
  // by the time of enabling.
  for (const char* id : {"ui-d", "theme-a", "pack-c", "modes-e", "pack-b"}) {
    ASSERT_FALSE(enable(id)) << id;
  }
  auto client = manager_.ActiveClientPlugins();
  ASSERT_TRUE(client);
  std::vector<std::string> lines;
  for (const auto& c : *client) lines.push_back(base::ToJSON(c));
  EXPECT_THAT(
      lines,
      ElementsAre(
          R"({"id":"pack-b","name":"B","version":"2","type":"content-pack","assetsBase":"/plugins/pack-b/img/"})",
          R"({"id":"pack-c","name":"C","version":"3","type":"content-pack","assetsBase":"/plugins/pack-c/img/"})",
          R"({"id":"theme-a","name":"A","version":"1","type":"theme","css":"/plugins/theme-a/styles/main.css"})",
          R"({"id":"ui-d","name":"D","version":"4","type":"ui","js":"/plugins/ui-d/d.js","modes":["m-one","m-two"]})"));
  auto all = views();
  EXPECT_FALSE(all["modes-e"].client);
  ASSERT_TRUE(all["ui-d"].client);
  ASSERT_FALSE(enable("ui-d", false));
  // The client record belongs to the enabled state; disabling takes it out of the view as well.
  EXPECT_FALSE(views()["ui-d"].client);
}

// A file is served only if it is the "js" or "css" entry or lies below the "assets" folder of an
// enabled plug-in. "img2/c.png" guards against a plain prefix match on "img", and "plugin.json"
// shows that lying in the plug-in folder is not enough.
TEST_F(ManagerTest, ServesOnlyTheEntriesOfAnEnabledPlugin) {
  writeFile(tmp_.path() / "outside.txt", "secret");
  const fs::path dir =
      plugin("ui-a",
             R"({"id":"ui-a","name":"A","version":"1","type":"ui",)"
             R"("entry":{"js":"entry.js","css":"style/entry.css","assets":"img"}})",
             {{"entry.js", "export default 1;"},
              {"style/entry.css", "a{}"},
              {"img/a.png", "PNG"},
              {"img/deep/b.txt", "text"},
              {"img/page.html", "<p>x</p>"},
              {"img2/c.png", "C"}});
  // The link points out of the plug-in folder. It does not keep the plug-in from being enabled,
  // but a request for it has to end in 404.
  fs::create_symlink(tmp_.path() / "outside.txt", dir / "img/out.txt");
  plugin("ui-b", R"({"id":"ui-b","name":"B","version":"1","type":"ui","entry":{"js":"b.js"}})",
         {{"b.js", "1"}});
  ASSERT_FALSE(manager_.Rescan(ctx_));
  ASSERT_FALSE(enable("ui-a"));

  const struct {
    const char* id;
    const char* path;
    const char* method;
    int want;
    const char* type;  // checked when not null
    const char* body;
  } cases[] = {
      {"ui-a", "entry.js", "GET", 200, "text/javascript", "export default 1;"},
      {"ui-a", "style/entry.css", "GET", 200, "text/css", "a{}"},
      {"ui-a", "style\\entry.css", "GET", 200, "text/css", "a{}"},
      {"ui-a", "img/a.png", "GET", 200, "image/png", "PNG"},
      {"ui-a", "img/deep/../deep/b.txt", "GET", 200, nullptr, "text"},
      // Other assets keep the rule that runnable types are not run.
      {"ui-a", "img/page.html", "GET", 200, "application/octet-stream", "<p>x</p>"},
      {"ui-a", "entry.js", "HEAD", 200, "text/javascript", ""},
      {"ui-a", "plugin.json", "GET", 404, nullptr, nullptr},
      {"ui-a", "img2/c.png", "GET", 404, nullptr, nullptr},
      {"ui-a", "img/out.txt", "GET", 404, nullptr, nullptr},
      {"ui-a", "img/missing.png", "GET", 404, nullptr, nullptr},
      {"ui-a", "img", "GET", 404, nullptr, nullptr},
      {"ui-a", "../outside.txt", "GET", 404, nullptr, nullptr},
      {"ui-a", "img/../../outside.txt", "GET", 404, nullptr, nullptr},
      {"ui-a", "", "GET", 404, nullptr, nullptr},
      {"ui-b", "b.js", "GET", 404, nullptr, nullptr},  // disabled
      {" ui-a", "entry.js", "GET", 404, nullptr, nullptr},
      {"nope", "entry.js", "GET", 404, nullptr, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.id) + " " + c.path + " " + c.method);
    auto w = serve(c.id, c.path, c.method);
    EXPECT_EQ(w.code(), c.want);
    // Every refusal looks the same, whether the plug-in is unknown or disabled or the path is not
    // allowed, so the answer does not reveal which it was.
    if (c.want == 404) {
      EXPECT_EQ(w.body(), "404 page not found\n");
      EXPECT_THAT(w.sent().Get("Content-Type"), StartsWith("text/plain"));
      continue;
    }
    if (c.type) {
      EXPECT_EQ(w.sent().Get("Content-Type"), c.type);
    }
    EXPECT_EQ(w.body(), c.body);
  }
  // HEAD sends no body but still announces the length GET would send: "export default 1;" has 17
  // bytes.
  EXPECT_EQ(serve("ui-a", "entry.js", "HEAD").sent().Get("Content-Length"), "17");
}

// The modes come in order of plug-in id and, within one plug-in, in declared order, though modes-b
// is enabled before modes-a. modes-c stays disabled, so "m-four" must not appear.
TEST_F(ManagerTest, ActiveModesComeFromEnabledModePlugins) {
  plugin("modes-a", R"({"id":"modes-a","name":"A","version":"1","type":"mode",)"
                    R"("modes":[{"id":"m-one","name":"One"},{"id":"m-two","name":"Two"}]})");
  plugin("modes-b",
         R"({"id":"modes-b","name":"B","version":"1","type":"mode","entry":{"rules":"r.json"}})",
         {{"r.json", R"({"modes":[{"id":"m-three","name":"Three"}]})"}});
  plugin("modes-c", R"({"id":"modes-c","name":"C","version":"1","type":"mode",)"
                    R"("modes":[{"id":"m-four","name":"Four"}]})");
  ASSERT_FALSE(manager_.Rescan(ctx_));
  EXPECT_THAT(manager_.ActiveModes(), IsEmpty());
  ASSERT_FALSE(enable("modes-b"));
  ASSERT_FALSE(enable("modes-a"));
  std::vector<std::string> ids;
  for (const auto& mode : manager_.ActiveModes()) ids.push_back(mode->ID());
  EXPECT_THAT(ids, ElementsAre("m-one", "m-two", "m-three"));
  // The rules file's declarations are the listed manifest's.
  EXPECT_THAT(views()["modes-b"].manifest.text, HasSubstr(R"("modes":[{"id":"m-three")"));
}

// One provider that cannot be built is logged and left out without costing the others. prov-w
// needs a module runner, and the fixture's manager has none because its options are the defaults;
// prov-a works from its rules file and is built even with a null client.
TEST_F(ManagerTest, ActiveProvidersLeaveOutThoseThatCannotBeBuilt) {
  plugin("prov-a",
         R"({"id":"prov-a","name":"A","version":"1","type":"scraper","entry":{"rules":"p.json"}})",
         {{"p.json", R"({"urlTemplate":"https://example.test/?q={{title}}"})"}});
  plugin("prov-w",
         R"({"id":"prov-w","name":"W","version":"1","type":"provider","entry":{"wasm":"p.wasm"}})",
         {{"p.wasm", "\0asm"}});
  ASSERT_FALSE(manager_.Rescan(ctx_));
  ASSERT_FALSE(enable("prov-a"));
  ASSERT_FALSE(enable("prov-w"));
  testing::LogCapture log;
  auto providers = manager_.ActiveProviders(nullptr);
  ASSERT_EQ(providers.size(), 1u);
  // The provider's id is the plug-in's id with "plugin." in front.
  EXPECT_EQ(providers[0]->ID(), "plugin.prov-a");
  EXPECT_THAT(log.lines(), Contains(StartsWith("plugins: provider prov-w unavailable: ")));
  // Neither enabled plug-in is a processor, so there is nothing to run and the answer is empty.
  EXPECT_THAT(manager_.RunProcessors(ctx_, {}), IsEmpty());
}

}  // namespace manager_test
}  // namespace orvane::server::plugins
