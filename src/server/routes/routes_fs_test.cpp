// The local folder browser over a temporary tree with links.
#include "server/routes/routes_fs.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.h"
#include "server/http/session_context.h"
#include "server/server.h"
#include "server/testing/console.h"
#include "server/testing/recorder.h"
#include "storage/file_uri.h"

namespace orvane::server {

using access::consoleOnly;
using http::Request;
using http::ResponseWriter;
using http::WithConsole;
using http::WithSession;
using routes::FSRoutes;
using routes::localBrowseDir;

namespace {

namespace fs = std::filesystem;
using testing::MakeRequest;
using testing::ResponseRecorder;

// Runs the folder browser over a small temporary tree that holds plain folders, hidden ones, a
// file and symbolic links, rebuilt for each test. Some tests call the handler or the folder choice
// directly, one puts the console gate in front, and the last goes through the whole server. The
// answers are parsed back from the recorded JSON and compared with paths below root_, so root_ has
// to be canonical before anything is built on it.
class BrowseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The system's temporary folder may itself lie behind a link. The browser answers canonical
    // paths, so comparing with the raw one could fail.
    root_ = fs::canonical(tmp_.path()).string();
    fs::create_directories(root_ + "/home/b-folder");
    fs::create_directories(root_ + "/home/A-folder/inner");
    fs::create_directories(root_ + "/home/c-folder");
    fs::create_directories(root_ + "/home/.ssh");
    fs::create_directories(root_ + "/home/.cache/inner");
    fs::create_directories(root_ + "/elsewhere/deep");
    std::ofstream(root_ + "/home/file.txt") << "x";
    // Two links inside the listed folder, one to a folder and one to a file: neither may show up
    // in the entries.
    fs::create_directory_symlink(root_ + "/elsewhere", root_ + "/home/link-to-folder");
    fs::create_symlink(root_ + "/home/file.txt", root_ + "/home/link-to-file");
    // Lies beside home, not in it, so it leaves the listing of home alone. It serves both as a
    // link to refuse and as a linked parent to resolve.
    fs::create_directory_symlink(root_ + "/home", root_ + "/home-link");
  }

  // Calls the handler without the gate, on the routes that have no home folder. The path goes into
  // the query as it stands, so a caller must escape what needs it.
  ResponseRecorder browse(const std::string& path, bool query = true) {
    ResponseRecorder w;
    std::string target = "/api/fs/browse";
    if (query) target += "?path=" + path;
    auto r = MakeRequest("GET", target);
    r.ctx = WithConsole(r.ctx);
    routes_.browseFS(w, r);
    return w;
  }

  // A body that is no JSON object is recorded as a failure along with its text, and the caller
  // goes on with an empty object.
  static base::JsonObject parse(const ResponseRecorder& w) {
    auto v = base::ParseJson(w.body());
    EXPECT_TRUE(v && v->is_object()) << w.body();
    return v && v->is_object() ? v->as_object() : base::JsonObject();
  }

  // Keeps the order of the answer, so comparing the result checks the sorting as well.
  static std::vector<std::string> names(const base::JsonObject& answer) {
    std::vector<std::string> out;
    for (const auto& e : answer.at("entries").as_array()) {
      out.emplace_back(e.at("name").as_string());
    }
    return out;
  }

  testing::TempDir tmp_;
  std::string root_;
  // No home folder here; tests that need one build their own FSRoutes.
  FSRoutes routes_{""};
};

// Five ways to name the same folder must give one and the same answer. No console is set on these
// requests: the handler does not check for one itself.
TEST_F(BrowseTest, ListsSubFoldersSortedWithoutLinks) {
  FSRoutes routes(root_ + "/home");
  struct Case {
    std::string label;
    std::string path;
    bool query;
  };
  // "%20%20" decodes to two blanks, which are trimmed away and so mean the home folder. In the
  // plain path, "b-folder/.." cancels out and the trailing slash is dropped.
  const Case cases[] = {
      {"no path: the home folder", "", false},
      {"an empty path", "", true},
      {"a blank path", "%20%20", true},
      {"a plain path, cleaned", root_ + "/home/./b-folder/../", true},
      {"a file URI", storage::FileURI(root_ + "/home"), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ResponseRecorder w;
    std::string target = "/api/fs/browse";
    if (c.query) target += "?path=" + c.path;
    auto r = MakeRequest("GET", target);
    routes.browseFS(w, r);
    ASSERT_EQ(w.code(), 200) << w.body();
    auto answer = parse(w);
    EXPECT_EQ(answer.at("path").as_string(), root_ + "/home");
    EXPECT_EQ(answer.at("uri").as_string(), storage::FileURI(root_ + "/home"));
    EXPECT_EQ(answer.at("parent").as_string(), root_);
    // Case-blind order; hidden folders and the links to a folder and to a
    // file never show.
    EXPECT_EQ(names(answer), (std::vector<std::string>{"A-folder", "b-folder", "c-folder"}));
    const auto& first = answer.at("entries").as_array()[0].as_object();
    EXPECT_EQ(first.at("path").as_string(), root_ + "/home/A-folder");
    EXPECT_EQ(first.at("uri").as_string(), storage::FileURI(root_ + "/home/A-folder"));
    EXPECT_EQ(first.at("isDir").as_bool(), true);
  }
}

// Tests the choice alone, without a request. The linked cases show where the rule lies:
// "home-link/A-folder" is accepted and resolved to "home/A-folder", while "home-link" itself is
// refused.
TEST_F(BrowseTest, ChoosingTheFolder) {
  struct Case {
    std::string label;
    std::string value;
    std::string home;
    std::string want;  // the canonical folder, or the error after "error: "
  };
  const Case cases[] = {
      {"no home folder: the root", "", "", "/"},
      {"home", "", root_ + "/home", root_ + "/home"},
      {"through a linked parent", root_ + "/home-link/A-folder", "", root_ + "/home/A-folder"},
      {"an empty file URI path", "file:///", "", "/"},
      {"a file URI with a host", "file://nas/share", "",
       "error: file:// URIs with a host are not supported"},
      {"a relative path", "home/A-folder", "", "error: path must be absolute"},
      {"a relative home", "", "relative/home", "error: path must be absolute"},
      {"a drive letter", "C:\\Music", "", "error: path must be absolute"},
      {"the folder is a link", root_ + "/home-link", "",
       "error: symlink folders are not browsable"},
      {"a link with a trailing slash", root_ + "/home/link-to-folder/", "",
       "error: symlink folders are not browsable"},
      {"a file", root_ + "/home/file.txt", "", "error: not a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto got = localBrowseDir(c.value, c.home);
    if (c.want.starts_with("error: ")) {
      ASSERT_FALSE(got) << *got;
      // "error: " is seven characters long; what follows must equal the message exactly.
      EXPECT_EQ(got.error().message(), c.want.substr(7));
    } else {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, c.want);
    }
  }
  // Kept out of the table because only a part of the message is compared, not the whole text.
  auto missing = localBrowseDir(root_ + "/nope", "");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message().find("no such file or directory"), std::string::npos);
}

TEST_F(BrowseTest, AnswersAndRefusals) {
  FSRoutes routes(root_ + "/home");
  // prepare marks the request as coming from the console or from a device before the gate sees it.
  auto call = [&](const std::string& target, auto prepare) {
    ResponseRecorder w;
    auto r = MakeRequest("GET", target);
    prepare(r);
    // Through the console gate the route table puts in front of it.
    consoleOnly([&](ResponseWriter& w, Request& r) { routes.browseFS(w, r); },
                "local folder browse is restricted to the local console")(w, r);
    return w;
  };
  auto console = [](Request& r) { r.ctx = WithConsole(r.ctx); };

  auto rootList = call("/api/fs/browse?path=/", console);
  ASSERT_EQ(rootList.code(), 200) << rootList.body();
  EXPECT_EQ(parse(rootList).at("path").as_string(), "/");
  // The root has no parent, which the answer shows as an empty string.
  EXPECT_EQ(parse(rootList).at("parent").as_string(), "");

  auto empty = call("/api/fs/browse?path=" + root_ + "/home/c-folder", console);
  ASSERT_EQ(empty.code(), 200);
  // An empty folder answers 200 with an empty array, not null.
  EXPECT_TRUE(parse(empty).at("entries").as_array().empty());

  auto refused = call("/api/fs/browse?path=home", console);
  EXPECT_EQ(refused.code(), 400);
  EXPECT_EQ(parse(refused).at("error").as_string(), "path must be absolute");

  // A request with a session but no console mark. The 403 comes from the gate; the handler's own
  // refusals are 400.
  auto device = call("/api/fs/browse", [](Request& r) {
    r.remoteAddr = "192.0.2.7:4000";
    r.ctx = WithSession(r.ctx, auth::Session{.id = "device-session", .userId = "owner"});
  });
  EXPECT_EQ(device.code(), 403);
  EXPECT_EQ(parse(device).at("error").as_string(),
            "local folder browse is restricted to the local console");
}

TEST_F(BrowseTest, UnreadableFolderAnswers400) {
  // Permission bits do not stop root, so the listing would succeed.
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every folder";
  fs::permissions(root_ + "/home/b-folder", fs::perms::none);
  auto w = browse(root_ + "/home/b-folder");
  // Given back before the checks, so that the temporary tree can be removed whatever they find.
  fs::permissions(root_ + "/home/b-folder", fs::perms::owner_all);
  EXPECT_EQ(w.code(), 400);
  EXPECT_NE(parse(w).at("error").as_string().find("permission denied"), std::string::npos);
}

// Goes through the server's own handler, so a route that is not registered, or a home folder that
// is not handed on from the options, would show here.
TEST_F(BrowseTest, TheRouteTableServesIt) {
  ServerOptions opts;
  opts.ImportWorkers = -1;
  opts.HomeDir = root_ + "/home";
  auto srv = NewWithOptions(nullptr, nullptr, nullptr, nullptr, "test", opts);
  auto handler = testing::AsConsole(srv->Handler());
  ResponseRecorder w;
  auto r = MakeRequest("GET", "/api/fs/browse");
  handler(w, r);
  ASSERT_EQ(w.code(), 200) << w.body();
  EXPECT_EQ(parse(w).at("path").as_string(), root_ + "/home");
  EXPECT_EQ(names(parse(w)), (std::vector<std::string>{"A-folder", "b-folder", "c-folder"}));
}

}  // namespace
}  // namespace orvane::server
