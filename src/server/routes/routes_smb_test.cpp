// The SMB routes through the Server's route table: the console-only
// refusals, request checks, and browsing a real loopback smbd with the
// credentials stored through the routes.
#include "server/routes/routes_smb.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>

#include "base/crypto.h"
#include "base/json.h"
#include "graph/settings/settings.h"
#include "graph/store.h"
#include "graph/testing/test_store.h"
#include "modes/registry.h"
#include "secrets/sealer.h"
#include "server/http/session_context.h"
#include "server/routes/smb_secret_store.h"
#include "server/routes/smb_shares.h"
#include "server/server.h"
#include "server/testing/console.h"
#include "server/testing/recorder.h"
#include "storage/resolver.h"
#include "storage/smb_provider.h"
#include "storage/testutil/smbd_server.h"

namespace orvane::server {

using http::Handler;
using http::WithSession;
using routes::CatalogueSMBSecretStore;
using routes::kSMBSharesSetting;
using routes::SMBShares;

namespace {

namespace fs = std::filesystem;
using storage::testutil::SmbdServer;
using testing::MakeRequest;
using testing::ResponseRecorder;

// Wires a test catalogue, its secret store, the share list, an SMB provider and a Server together,
// then calls the Server's handler directly, without a listening socket. Shares posted through the
// routes are the ones the provider reads back when a browse runs. The order of the members
// matters: they are destroyed in reverse, so the Server goes before the resolver, provider, share
// list and store it was given pointers to, and the store goes before the sealer.
class SMBRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto store = graph::OpenTestStore((tmp_.path() / "library.db").string());
    ASSERT_TRUE(store) << store.error().message();
    store_ = std::move(*store);
    // The backend the program binds: the catalogue's sealed secrets.
    auto sealer = secrets::NewAESGCMSealer(base::RandomBytes(32));
    ASSERT_TRUE(sealer) << sealer.error().message();
    sealer_ = std::move(*sealer);
    // The store gets a bare pointer, so sealer_ keeps ownership and has to outlive store_.
    store_->BindSecretSealer(sealer_.get());
    secrets_ = std::make_unique<CatalogueSMBSecretStore>(store_->secrets());
    shares_ = std::make_unique<SMBShares>(*store_, *secrets_);
    // The provider gets a callback instead of a fixed list. A share added through the routes after
    // set-up is therefore found by the same provider, which the loopback browse test depends on.
    // The {} is an empty set of retry delays.
    smb_ = storage::NewSMBWithRetryDelays(
        [this] { return shares_->LoadSMBShares(base::Context::Background()); }, {});
    resolver_ = storage::NewResolver({smb_.get()});
    server_ = New(store_.get(), &registry_, &resolver_, nullptr, "test");
    // The routes and the provider's callback share this one SMBShares object.
    server_->Hooks.SMB = shares_.get();
    // With this wrapper a request counts as the console's unless call() gives it another address
    // and a session.
    handler_ = testing::AsConsole(server_->Handler());
  }

  ResponseRecorder call(const char* method, const std::string& target, std::string body = "",
                        bool console = true) {
    ResponseRecorder w;
    auto r = MakeRequest(method, target, std::move(body));
    if (!console) {
      // The owner's own paired device, from elsewhere.
      r.remoteAddr = "192.0.2.7:4000";
      r.ctx = WithSession(r.ctx, auth::Session{.id = "device-session", .userId = "owner"});
    }
    handler_(w, r);
    return w;
  }

  // Malformed JSON marks the test as failed but does not stop it; the caller goes on with a
  // default value.
  static base::JsonValue parse(const ResponseRecorder& w) {
    auto v = base::ParseJson(w.body());
    EXPECT_TRUE(v) << w.body();
    return v ? *v : base::JsonValue();
  }
  // Gives "" for a body that is no object or has no "error" member, so a comparison with "" tells
  // whether the route sent a message at all.
  static std::string errorOf(const ResponseRecorder& w) {
    auto v = parse(w);
    if (!v.is_object() || !v.as_object().contains("error")) return "";
    return std::string(v.as_object().at("error").as_string());
  }

  // Declared first and so destroyed last: the folder has to be there as long as the store has its
  // database file open in it.
  testing::TempDir tmp_;
  std::unique_ptr<secrets::Sealer> sealer_;
  std::unique_ptr<graph::Store> store_;
  std::unique_ptr<CatalogueSMBSecretStore> secrets_;
  std::unique_ptr<SMBShares> shares_;
  std::unique_ptr<storage::SMBProvider> smb_;
  storage::Resolver resolver_;
  modes::Registry registry_;
  std::unique_ptr<Server> server_;
  Handler handler_;
};

TEST_F(SMBRoutesTest, PairedDevicesAreRefused) {
  struct Case {
    const char* method;
    const char* target;
    std::string body;
    const char* error;
  };
  // The requests are well formed, so a 403 can only come from the console check and not from a
  // complaint about the body or the query. Browse has its own wording, apart from the three
  // configuration calls.
  const Case cases[] = {
      {"GET", "/api/smb/shares", "", "SMB configuration is restricted to the local console"},
      {"POST", "/api/smb/shares", R"({"host":"nas","share":"m"})",
       "SMB configuration is restricted to the local console"},
      {"DELETE", "/api/smb/shares?host=nas&share=m", "",
       "SMB configuration is restricted to the local console"},
      {"GET", "/api/smb/browse?uri=smb://nas/m", "",
       "SMB browse is restricted to the local console"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto w = call(c.method, c.target, c.body, false);
    EXPECT_EQ(w.code(), 403);
    EXPECT_EQ(errorOf(w), c.error);
  }
  // Nothing was stored by the refused add; the console sees the list.
  auto listed = call("GET", "/api/smb/shares");
  EXPECT_EQ(listed.code(), 200);
  EXPECT_EQ(listed.body(), "{\"shares\":[]}\n");
}

TEST_F(SMBRoutesTest, ConsoleChangesShares) {
  // Host, share and user are padded with blanks and "extra" is a member the route does not know.
  // The answer shows the three trimmed, drops "extra", and reports the password only as
  // hasPassword.
  auto added = call("POST", "/api/smb/shares",
                    R"({"host":" NAS ","share":" Media ","user":" u ","password":" pw ",)"
                    R"("domain":"","extra":1})");
  ASSERT_EQ(added.code(), 200) << added.body();
  EXPECT_EQ(
      added.body(),
      R"({"shares":[{"host":"NAS","share":"Media","user":"u","domain":"","hasPassword":true}]})"
      "\n");
  // The password is kept as typed, blanks included, and never shown.
  EXPECT_EQ(shares_->LoadSMBShares(base::Context::Background())[0].password, " pw ");
  EXPECT_EQ(call("GET", "/api/smb/shares").body(), added.body());

  // The host matches but the share does not. Removing something that is not in the list still
  // answers 200, with the list unchanged.
  auto kept = call("DELETE", "/api/smb/shares?host=nas&share=films");
  EXPECT_EQ(kept.code(), 200);
  EXPECT_EQ(kept.body(), added.body());
  // "%20nas%20" decodes to " nas ", is trimmed to "nas" and matches the stored "NAS"; "MEDIA"
  // matches "Media" likewise. Removal compares both parts without regard to case.
  auto gone = call("DELETE", "/api/smb/shares?host=%20nas%20&share=MEDIA");
  EXPECT_EQ(gone.code(), 200);
  EXPECT_EQ(gone.body(), "{\"shares\":[]}\n");
}

TEST_F(SMBRoutesTest, BadRequests) {
  struct Case {
    const char* label;
    const char* method;
    std::string target;
    std::string body;
    std::string error;  // empty: any decoder message
  };
  const Case cases[] = {
      {"empty host", "POST", "/api/smb/shares", R"({"host":"  ","share":"m"})", "host is required"},
      {"no body", "POST", "/api/smb/shares", "", ""},
      {"not an object", "POST", "/api/smb/shares", "[1]", ""},
      {"host of the wrong kind", "POST", "/api/smb/shares", R"({"host":5})", ""},
      {"body over 16384 bytes", "POST", "/api/smb/shares",
       R"({"host":"nas","user":")" + std::string(16384, 'u') + R"("})",
       "http: request body too large"},
      {"delete without host", "DELETE", "/api/smb/shares?share=m", "", "host is required"},
      {"browse scheme in capitals", "GET", "/api/smb/browse?uri=SMB://nas/m", "",
       "uri must be an smb:// path"},
      {"browse without uri", "GET", "/api/smb/browse", "", "uri must be an smb:// path"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto w = call(c.method, c.target, c.body);
    // Every case answers 400, the oversized body included; there is no separate status for it.
    EXPECT_EQ(w.code(), 400) << w.body();
    // The decoder's own wording is not pinned down, only that some message reaches the caller.
    if (!c.error.empty()) {
      EXPECT_EQ(errorOf(w), c.error);
    } else {
      EXPECT_NE(errorOf(w), "");
    }
  }
  // A body of exactly the limit is read whole.
  std::string atLimit = R"({"host":"nas","user":")";
  // The opening text is 22 bytes and the closing quote and brace are 2, which leaves 16360 letters
  // to reach 16384.
  atLimit += std::string(16384 - atLimit.size() - 2, 'u') + "\"}";
  ASSERT_EQ(atLimit.size(), 16384u);
  // The body names no share, so this also shows that a host alone is enough for an add.
  EXPECT_EQ(call("POST", "/api/smb/shares", atLimit).code(), 200);
}

TEST_F(SMBRoutesTest, StoreFailuresAnswer500) {
  // SetSetting returns an error value, so false means the write succeeded. It puts text that is
  // not JSON under the shares' key, past the checks of the routes.
  ASSERT_FALSE(
      store_->settings().SetSetting(base::Context::Background(), kSMBSharesSetting, "not json"));
  auto w = call("GET", "/api/smb/shares");
  EXPECT_EQ(w.code(), 500);
  EXPECT_EQ(errorOf(w), "SMB share settings could not be read");
  // An add has to read the present list before it can extend it, so it fails with the read's
  // message instead of replacing a list it could not understand.
  auto add = call("POST", "/api/smb/shares", R"({"host":"nas"})");
  EXPECT_EQ(add.code(), 500);
  EXPECT_EQ(errorOf(add), "SMB share settings could not be read");
}

TEST_F(SMBRoutesTest, BrowseListsTheFoldersOfALoopbackShare) {
  if (!SmbdServer::Available()) GTEST_SKIP() << "smbd is not installed";
  auto smbd = SmbdServer::Start();
  ASSERT_TRUE(smbd) << smbd.error().message();
  const fs::path root = (*smbd)->sharePath();
  // Inner should appear only when Albums itself is browsed, and note.txt not at all, since a
  // browse lists folders.
  fs::create_directories(root / "Films");
  fs::create_directories(root / "Albums" / "Inner");
  std::ofstream(root / "note.txt") << "not a folder";

  // Without credentials the share refuses.
  const std::string base = (*smbd)->uri(SmbdServer::kShare);
  auto refused = call("GET", "/api/smb/browse?uri=" + base);
  EXPECT_EQ(refused.code(), 502) << refused.body();

  // The host is stored together with its port, because the browse finds its credentials by the
  // host and share named in the URI.
  auto added = call("POST", "/api/smb/shares",
                    base::ToJSON(base::JsonObject{{"host", (*smbd)->hostPort()},
                                                  {"share", SmbdServer::kShare},
                                                  {"user", SmbdServer::kUser},
                                                  {"password", SmbdServer::kPassword}}));
  ASSERT_EQ(added.code(), 200) << added.body();

  // The encoded blanks around the URI are trimmed, and the answer repeats the URI without them.
  auto w = call("GET", "/api/smb/browse?uri=%20" + base + "%20");
  ASSERT_EQ(w.code(), 200) << w.body();
  // Albums comes before Films although it was created second. Each entry carries a full URI that
  // can be handed back to browse, as the next call does for Albums.
  EXPECT_EQ(w.body(), "{\"uri\":\"" + base + "\",\"entries\":[" +
                          R"({"name":"Albums","isDir":true,"uri":")" + base + R"(/Albums"},)" +
                          R"({"name":"Films","isDir":true,"uri":")" + base + R"(/Films"}]})" +
                          "\n");
  auto inner = call("GET", "/api/smb/browse?uri=" + base + "/Albums");
  ASSERT_EQ(inner.code(), 200) << inner.body();
  EXPECT_EQ(parse(inner).at("entries").as_array().size(), 1u);

  // The password went to the sealed secrets: neither the catalogue file nor
  // its log holds it, while the store is open or after it closed.
  auto holdsPassword = [&] {
    // SQLite puts recent changes into the -wal file first, so the database file alone would not
    // prove anything. A file that does not exist reads as empty and counts as not holding the
    // password.
    for (const fs::path& file : {tmp_.path() / "library.db", tmp_.path() / "library.db-wal"}) {
      std::ifstream in(file, std::ios::binary);
      std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (bytes.find(SmbdServer::kPassword) != std::string::npos) return true;
    }
    return false;
  };
  EXPECT_FALSE(holdsPassword());
  // The Server holds a pointer to the store, so it goes first. Closing can copy the log into the
  // database file, which is why the bytes are searched a second time afterwards.
  server_.reset();
  ASSERT_FALSE(store_->Close());
  EXPECT_FALSE(holdsPassword());
}

TEST_F(SMBRoutesTest, BrowseOfAnUnreachableHostAnswers502) {
  // Storing a share does not contact its host: the add succeeds although nothing is expected to
  // listen on port 1. The failure appears only at the browse.
  ASSERT_EQ(
      call("POST", "/api/smb/shares", R"({"host":"127.0.0.1:1","share":"m","user":"g"})").code(),
      200);
  auto w = call("GET", "/api/smb/browse?uri=smb://127.0.0.1:1/m");
  EXPECT_EQ(w.code(), 502) << w.body();
  EXPECT_NE(errorOf(w), "");
}

// A catalogue from before the secret store, with an SMB password and a
// service key in plain text: after the start-up steps neither lies in the
// file or its log, and both still serve.
TEST_F(SMBRoutesTest, LegacyPlainSecretsLeaveTheCatalogueFile) {
  const base::Context ctx = base::Context::Background();
  for (auto [key, value] : {std::pair<const char*, const char*>{
                                "smb_shares",
                                R"([{"host":"nas","share":"m","user":"u","domain":"",)"
                                R"("password":"legacy-smb-pw"}])"},
                            {"tmdb_api_key", "legacy-tmdb-key"}}) {
    // Raw SQL writes the values as plain text, past the settings code that might seal them. Exec's
    // error is false on success.
    ASSERT_FALSE(store_->DB()
                     .Exec(ctx,
                           "INSERT OR REPLACE INTO settings(key,value,updated_at) "
                           "VALUES(?,?,'2024-01-01T00:00:00Z')",
                           {key, value})
                     .error());
  }
  auto holds = [&](std::string_view text) {
    for (const fs::path& file : {tmp_.path() / "library.db", tmp_.path() / "library.db-wal"}) {
      std::ifstream in(file, std::ios::binary);
      std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (bytes.find(text) != std::string::npos) return true;
    }
    return false;
  };
  ASSERT_TRUE(holds("legacy-smb-pw"));  // the fixture shows the fault

  // The checks that follow search raw bytes, so text left behind in a freed page or in the log
  // would count just as much as a live row.
  ASSERT_FALSE(store_->settings().SealPlainSecretSettings(ctx));
  ASSERT_FALSE(shares_->PrepareSMBShares(ctx));
  EXPECT_FALSE(holds("legacy-smb-pw"));
  EXPECT_FALSE(holds("legacy-tmdb-key"));

  // Both values must still come back through the ordinary calls; removing them from the file is
  // not enough.
  auto loaded = shares_->LoadSMBShares(ctx);
  ASSERT_EQ(loaded.size(), 1u);
  EXPECT_EQ(loaded[0].password, "legacy-smb-pw");
  auto key = store_->settings().GetSetting(ctx, "tmdb_api_key");
  ASSERT_TRUE(key) << key.error().message();
  EXPECT_EQ(*key, "legacy-tmdb-key");

  server_.reset();
  ASSERT_FALSE(store_->Close());
  EXPECT_FALSE(holds("legacy-smb-pw"));
  EXPECT_FALSE(holds("legacy-tmdb-key"));
}

}  // namespace
}  // namespace orvane::server
