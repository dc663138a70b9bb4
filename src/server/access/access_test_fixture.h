// A catalogue on a temporary file with the household pieces the access
// tests need: libraries, entities with a file in a library, members with
// grants, and requests made as the console, a paired device or an account.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "auth/session.h"
#include "base/json.h"
#include "core/catalog.h"
#include "core/household.h"
#include "graph/catalog/catalog.h"
#include "graph/household/household.h"
#include "graph/libraries/libraries.h"
#include "graph/store.h"
#include "graph/testing/test_store.h"
#include "server/http/http.h"
#include "server/http/session_context.h"
#include "server/testing/recorder.h"

namespace orvane::server::testing {

// A failed ASSERT inside a void helper leaves that helper only, so the test body goes on after it
// and may fail again further down; the first message is the one to read. The request builders are
// static and never touch the store, so a user ID given to them need not exist.
class AccessTest : public ::testing::Test {
 public:
  // A fixture that overrides SetUp has to call this one before it uses household() or any add
  // helper, because store_ is null until the open succeeds.
  void SetUp() override {
    auto opened = graph::OpenTestStore((dir_.path() / "library.db").string());
    ASSERT_TRUE(opened) << opened.error().message();
    store_ = std::move(*opened);
  }
  // GoogleTest runs TearDown even after a fatal failure in SetUp, when store_ is still null, hence
  // the test. The result of Close is dropped on purpose: the test has already given its verdict.
  void TearDown() override {
    if (store_) (void)store_->Close();
  }

  graph::Household& household() { return store_->household(); }

  // The ID serves as the name too, and the folder URI is built from it, so two libraries never
  // share a folder. Grants and files refer to the library by this same ID.
  void addLibrary(const std::string& id) {
    core::Library lib;
    lib.id = id;
    lib.name = id;
    lib.modeId = "movies";
    core::LibraryFolder f;
    f.uri = "file:///nonexistent/" + id;
    lib.folders.push_back(f);
    auto created = store_->libraries().CreateLibrary(bg, lib);
    ASSERT_TRUE(created) << created.error().message();
  }

  // An entity with one file in the library; a missing file leaves it in no
  // library at all.
  void addEntity(const std::string& id, const std::string& libraryId,
                 std::string_view status = core::kScanStatusScanned) {
    core::Entity e;
    e.id = id;
    e.type = "movies.movie";
    e.modeId = "movies";
    e.canonicalName = id;
    auto entity = store_->catalog().UpsertEntity(e);
    ASSERT_TRUE(entity) << entity.error().message();
    // No ID is set on the file; the value that UpsertFile returns is what the link below uses, so
    // the file must be stored first.
    core::File f;
    f.libraryId = libraryId;
    f.uri = "file:///nonexistent/" + libraryId + "/" + id + ".mkv";
    f.path = "/nonexistent/" + libraryId + "/" + id + ".mkv";
    f.extension = "mkv";
    f.scanStatus = std::string(status);
    auto file = store_->catalog().UpsertFile(f);
    ASSERT_TRUE(file) << file.error().message();
    // Success is the false value here, an empty error, unlike the results above that are true on
    // success.
    ASSERT_FALSE(store_->catalog().LinkFileEntity(*file, *entity, ""));
  }

  // An entity without files; attrs is a JSON object's text.
  void addNamedEntity(const std::string& id, const std::string& type, const std::string& name,
                      const std::string& attrs = "{}", const std::string& sortName = "") {
    core::Entity e{.id = id, .type = type, .canonicalName = name, .sortName = sortName};
    // The mode is the part of the type before its first dot: "movies.movie" gives "movies". A type
    // without a dot is taken whole, since find then returns npos and substr runs to the end.
    e.modeId = type.substr(0, type.find('.'));
    auto parsed = base::ParseJson(attrs);
    // Text that is no JSON object stops the helper before anything is stored, and the message
    // shows the text.
    ASSERT_TRUE(parsed && parsed->is_object()) << attrs;
    e.attrs = parsed->as_object();
    auto made = store_->catalog().UpsertEntity(e);
    ASSERT_TRUE(made) << made.error().message();
  }

  // Uses EXPECT rather than ASSERT, because a function that returns a value cannot contain an
  // ASSERT.
  core::User addUser(const std::string& id, std::string role = "member", bool disabled = false,
                     std::string accountId = "") {
    core::User u;
    u.id = id;
    u.displayName = id;
    u.role = std::move(role);
    u.disabled = disabled;
    u.accountId = std::move(accountId);
    auto created = household().CreateUser(bg, u);
    EXPECT_TRUE(created) << created.error().message();
    // After a failed creation the caller still gets the user it asked for, so code that reads its
    // ID keeps working while the test is already marked as failed.
    return created ? *created : u;
  }

  // Only builds the value; nothing is stored until setGrants receives it. With the defaults a
  // grant of view alone allows neither play nor transcode and names no quality.
  static core::LibraryGrant grant(std::string libraryId, bool view, bool play = false,
                                  bool transcode = false, std::string quality = "") {
    core::LibraryGrant g;
    g.libraryId = std::move(libraryId);
    g.canView = view;
    g.canPlay = play;
    g.allowTranscode = transcode;
    g.maxQuality = std::move(quality);
    return g;
  }

  void setGrants(const std::string& userId, std::vector<core::LibraryGrant> grants) {
    auto stored = household().ReplaceLibraryGrants(bg, userId, std::move(grants));
    ASSERT_TRUE(stored) << stored.error().message();
  }

  // Requests as the three kinds of caller.
  static http::Request console(std::string_view method, std::string_view target,
                               std::string body = "") {
    // The context is filled by hand the way AuthMiddleware fills it, so a handler can be tested
    // without the middleware in front of it.
    auto r = MakeRequest(method, target, std::move(body));
    r.ctx = http::WithConsole(r.ctx);
    return r;
  }
  static http::Request device(std::string_view method, std::string_view target,
                              std::string body = "") {
    auto r = MakeRequest(method, target, std::move(body));
    // The session ID is fixed, so all device requests count as one caller wherever state is kept
    // per session. No account ID is set, which tells this session from one made by account().
    r.ctx = http::WithSession(r.ctx, auth::Session{.id = "s-device", .userId = "owner"});
    return r;
  }
  static http::Request account(std::string_view method, std::string_view target, std::string userId,
                               std::string accountId = "acct-1", std::string body = "") {
    auto r = MakeRequest(method, target, std::move(body));
    // The ID has the shape accountSession gives: "account-" and twelve characters. It stays the
    // same whatever userId is passed, so two users simulated here share one session ID.
    r.ctx = http::WithSession(r.ctx, auth::Session{.id = "account-0123456789ab",
                                                   .userId = std::move(userId),
                                                   .accountId = std::move(accountId)});
    return r;
  }

  // The answer's JSON.
  static base::JsonValue json(const ResponseRecorder& w) {
    // An unreadable body marks the test as failed and yields a default value, so callers must
    // check the type before they look inside.
    auto v = base::ParseJson(w.body());
    EXPECT_TRUE(v) << w.body();
    return v ? *v : base::JsonValue();
  }
  // Returns "" both for an answer that is no object and for one without an "error" member, so
  // comparing with "" cannot tell these two apart.
  static std::string errorOf(const ResponseRecorder& w) {
    auto v = json(w);
    if (!v.is_object() || !v.get_object().contains("error")) return "";
    return std::string(v.get_object().at("error").get_string());
  }

  const base::Context bg = base::Context::Background();
  // Declared before store_, so it is destroyed after it: the store object goes away while its
  // directory object still exists.
  TempDir dir_;
  std::unique_ptr<graph::Store> store_;
};

}  // namespace orvane::server::testing
