// The library and home endpoints against a real catalogue.
#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "base/json.h"
#include "graph/household/household.h"
#include "graph/store.h"
#include "graph/testing/test_store.h"
#include "modes/registry.h"
#include "server/http/middleware.h"
#include "server/server.h"
#include "server/testing/console.h"
#include "server/testing/fake_mode.h"
#include "server/testing/recorder.h"
#include "storage/file_uri.h"
#include "storage/local_provider.h"
#include "storage/resolver.h"

namespace orvane::server {

using http::Handler;
using http::WithSession;

namespace {

namespace fs = std::filesystem;
using testing::MakeRequest;
using testing::ResponseRecorder;
using testing::TempDir;

// Drives the library, home and mode navigation endpoints through the Server's complete handler, so
// routing, access checks and storage all take part. Each test starts with an empty catalogue in
// its own temporary directory, a small folder tree with a symlink, and one registered mode,
// "music". Requests go out through a shared helper that speaks as the local console by default,
// and the tests compare status codes, error texts and JSON bodies.
class LibraryRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The server stores resolved paths, so base_ must be resolved too: if the temporary directory
    // lay behind a symlink, the URIs expected below would not match.
    base_ = fs::canonical(tmp_.path()).string();
    fs::create_directories(base_ + "/Music/sub");
    // A second name for the same directory, used to show that folders are compared after symlinks
    // are resolved.
    fs::create_symlink(base_ + "/Music", base_ + "/music-link");
    auto store = graph::OpenTestStore(base_ + "/library.db");
    // A fatal failure here ends SetUp, and gtest then skips the test body, so no test runs with a
    // null store_.
    ASSERT_TRUE(store) << store.error().message();
    store_ = std::move(*store);
    // Creating a library needs a registered modeId. "music" is the one known here, which is why
    // "jazz" is refused further down.
    registry_.Register(std::make_shared<testing::FakeMode>(
        "music", "Music", std::vector<core::EntityTypeDef>{},
        std::vector<core::NavSection>{{"albums", "Albums", "#/music/albums", ""}}));
    local_ = storage::NewLocal(nullptr);
    // The resolver is given a bare pointer, so local_ keeps the ownership and has to live as long
    // as resolver_.
    resolver_ = storage::NewResolver({local_.get()});
    server_ = New(store_.get(), &registry_, &resolver_, nullptr, "test");
    handler_ = testing::AsConsole(server_->Handler());
  }

  // Runs one request synchronously and returns the recorded reply. With console false the request
  // carries another remote address and the owner's session, which has the owner's account but not
  // the console's right to manage libraries.
  ResponseRecorder call(const char* method, const std::string& target, std::string body = "",
                        bool console = true) {
    ResponseRecorder w;
    auto r = MakeRequest(method, target, std::move(body));
    if (!console) {
      // A paired device: the owner, from elsewhere.
      r.remoteAddr = "192.0.2.7:4000";
      r.ctx = WithSession(r.ctx, auth::Session{.id = "device-session", .userId = "owner"});
    }
    handler_(w, r);
    return w;
  }

  static base::JsonValue parse(const ResponseRecorder& w) {
    // EXPECT is used because ASSERT cannot return from a function with a value. A body that is not
    // JSON fails the test and yields a default value.
    auto v = base::ParseJson(w.body());
    EXPECT_TRUE(v) << w.body();
    return v ? *v : base::JsonValue();
  }

  // Declaration order matters, as members are destroyed in reverse: the handler and server go
  // before the resolver, registry and store they were given pointers to, and the directory holding
  // the database goes last.
  TempDir tmp_;
  std::string base_;
  std::unique_ptr<graph::Store> store_;
  modes::Registry registry_;
  std::unique_ptr<storage::LocalProvider> local_;
  storage::Resolver resolver_;
  std::unique_ptr<Server> server_;
  Handler handler_;
};

TEST_F(LibraryRoutesTest, OneFolderHoweverItIsWritten) {
  // Four spellings of one directory and an empty entry: a trailing slash, dot segments that step
  // into sub and back out, the symlink padded with blanks, and the plain file URI. All four
  // resolve to base_/Music and the empty entry is dropped, leaving one folder.
  const std::string body = base::ToJSON(base::JsonObject{
      {"name", ""},
      {"modeId", "music"},
      {"type", "music"},
      {"folders",
       base::JsonArray{base_ + "/Music/", "file://" + base_ + "/Music/./sub/..",
                       "  " + base_ + "/music-link  ", storage::FileURI(base_ + "/Music"), ""}},
  });
  auto w = call("POST", "/api/libraries", body);
  ASSERT_EQ(w.code(), 201) << w.body();
  auto lib = parse(w).as_object();
  // Creation accepts an empty name and stores it as it is; an update with a blank name is refused.
  EXPECT_EQ(lib.at("name").as_string(), "");
  EXPECT_EQ(lib.at("visibility").as_string(), "visible");
  const auto& folders = lib.at("folders").as_array();
  ASSERT_EQ(folders.size(), 1u);
  EXPECT_EQ(folders[0].at("uri").as_string(), storage::FileURI(base_ + "/Music"));
  EXPECT_EQ(folders[0].at("kind").as_string(), "local");

  auto list = call("GET", "/api/libraries");
  ASSERT_EQ(list.code(), 200);
  auto arr = parse(list).as_array();
  ASSERT_EQ(arr.size(), 1u);
  EXPECT_EQ(arr[0].at("reachable").as_bool(), true);
  EXPECT_FALSE(arr[0].as_object().contains("storageError"));

  const std::string id(lib.at("id").as_string());
  const std::string stored(folders[0].at("uri").as_string());
  // Sends the stored URI back as the folder, as a client editing the library would. The name is
  // trimmed to "Tunes", and "Hidden" with a capital H is answered as "visible".
  auto upd = call("PUT", "/api/libraries/" + id,
                  R"({"name":"  Tunes ","visibility":"Hidden","folders":[")" + stored + R"("]})");
  ASSERT_EQ(upd.code(), 200) << upd.body();
  EXPECT_EQ(parse(upd).at("name").as_string(), "Tunes");
  EXPECT_EQ(parse(upd).at("visibility").as_string(), "visible");

  EXPECT_EQ(call("DELETE", "/api/libraries/" + id).body(), "{\"deleted\":true}\n");
  EXPECT_EQ(call("GET", "/api/libraries").body(), "[]\n");
}

TEST_F(LibraryRoutesTest, AMemberSeesItsLibrariesWithoutTheServersFolders) {
  auto made = call("POST", "/api/libraries",
                   R"({"name":"Tunes","modeId":"music","type":"music","folders":[")" + base_ +
                       R"(/Music"]})");
  ASSERT_EQ(made.code(), 201) << made.body();
  const std::string id(parse(made).at("id").as_string());
  const base::Context ctx = base::Context::Background();
  ASSERT_TRUE(store_->household().CreateUser(ctx, core::User{.id = "m", .displayName = "M"}));
  // This grant is the member's only one, so the list it gets can hold just this library.
  ASSERT_TRUE(store_->household().ReplaceLibraryGrants(
      ctx, "m", {core::LibraryGrant{.libraryId = id, .canView = true}}));

  // Built by hand because the helper can sign in only the owner, and this request must come from
  // member "m".
  auto r = MakeRequest("GET", "/api/libraries");
  r.remoteAddr = "192.0.2.8:4000";
  r.ctx = WithSession(r.ctx, auth::Session{.id = "account-0123456789ab", .userId = "m"});
  ResponseRecorder w;
  handler_(w, r);
  ASSERT_EQ(w.code(), 200) << w.body();
  auto arr = parse(w).as_array();
  ASSERT_EQ(arr.size(), 1u);
  EXPECT_EQ(arr[0].at("id").as_string(), id);
  const auto& folders = arr[0].at("folders").as_array();
  ASSERT_EQ(folders.size(), 1u);
  EXPECT_EQ(folders[0].at("uri").as_string(), "");
  // Searches the whole body, so the server's path may not appear in any other field either.
  EXPECT_EQ(w.body().find(base_), std::string::npos) << w.body();

  // The owner still sees where they are.
  auto owner = call("GET", "/api/libraries", "", /*console=*/false);
  // This owner request comes from a device, not the console, so it is the account that decides
  // whether folder URIs are shown.
  EXPECT_EQ(parse(owner).as_array()[0].at("folders").as_array()[0].at("uri").as_string(),
            storage::FileURI(base_ + "/Music"));
}

TEST_F(LibraryRoutesTest, Refusals) {
  // The folders argument is raw JSON text, brackets and quotes included, so a case can send any
  // list it likes.
  auto create = [&](const std::string& folders, const char* mode = "music") {
    return call(
        "POST", "/api/libraries",
        std::string(R"({"name":"x","modeId":")") + mode + R"(","folders":)" + folders + "}");
  };
  struct Case {
    std::string label;
    ResponseRecorder w;
    int status;
    std::string error;
  };
  // The requests run while this array is being initialised, in the order written; the loop
  // afterwards only checks the recorded replies. Each case has one thing wrong: "/" is an existing
  // folder, for example, so "jazz" is refused for its mode alone. A list of blanks is refused like
  // an empty one, since blank entries are dropped before the count.
  Case cases[] = {
      {"missing folder", create(R"([")" + base_ + R"(/nope"])"), 400,
       "invalid folder " + base_ + "/nope: realpath " + base_ + "/nope: no such file or directory"},
      {"smb climbs above its share", create(R"(["smb://nas/share/../../x"])"), 400,
       "invalid smb folder smb://nas/share/../../x: smb path escapes share root"},
      {"file uri with a host", create(R"(["file://nas/share"])"), 400,
       "invalid folder file://nas/share: file:// URIs with a host are not supported"},
      {"relative folder", create(R"(["media/films"])"), 400,
       "invalid folder media/films: folder must be an absolute path"},
      {"folder under the home shorthand", create(R"(["~/Music"])"), 400,
       "invalid folder ~/Music: folder must be an absolute path"},
      {"no folders", create("[]"), 400, "at least one folder is required"},
      {"only blank folders", create(R"(["  "])"), 400, "at least one folder is required"},
      {"unknown mode", create(R"(["/"])", "jazz"), 400, "unknown mode jazz"},
      {"not the console",
       call("POST", "/api/libraries", R"({"modeId":"music","folders":["/"]})", false), 403,
       "library management is restricted to the local console"},
      {"update unknown", call("PUT", "/api/libraries/none", R"({"name":"a","folders":["/"]})"), 404,
       "library not found"},
      {"delete unknown", call("DELETE", "/api/libraries/none"), 404, "library not found"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(c.w.code(), c.status);
    EXPECT_EQ(std::string(parse(c.w).at("error").as_string()), c.error);
  }
  // Truncated JSON; only the status is checked, not the wording of the parser's message.
  EXPECT_EQ(call("POST", "/api/libraries", "{").code(), 400);
  EXPECT_EQ(call("GET", "/api/libraries").body(), "[]\n");  // nothing was stored

  auto made = call("POST", "/api/libraries", R"({"modeId":"music","folders":["/"]})");
  ASSERT_EQ(made.code(), 201);
  const std::string id(parse(made).at("id").as_string());
  // Three blanks trim to nothing, so the update is refused although the folder is valid.
  auto blank = call("PUT", "/api/libraries/" + id, R"({"name":"   ","folders":["/"]})");
  EXPECT_EQ(blank.code(), 400);
  EXPECT_EQ(parse(blank).at("error").as_string(), "library name is required");
}

TEST_F(LibraryRoutesTest, HomeAndModeNav) {
  auto home = call("GET", "/api/home");
  EXPECT_EQ(home.code(), 200);
  // With no cards the member is null, not an empty array, and clients see that difference.
  EXPECT_EQ(home.body(), "{\"cards\":null}\n");
  auto nav = call("GET", "/api/mode/music/nav");
  EXPECT_EQ(nav.code(), 200);
  // Compares the exact text, so member order and the closing newline are part of what is checked.
  EXPECT_EQ(nav.body(), R"({"id":"music","name":"Music","nav":[{"id":"albums","label":"Albums",)"
                        R"("route":"#/music/albums"}]})"
                        "\n");
  auto missing = call("GET", "/api/mode/jazz/nav");
  EXPECT_EQ(missing.code(), 404);
  EXPECT_EQ(missing.body(), "{\"error\":\"mode not found\"}\n");
}

}  // namespace
}  // namespace orvane::server
