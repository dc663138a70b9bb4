/*
 * Runs requests through ServeWebFiles into a ResponseRecorder and checks status, body and headers,
 * without a socket. The folder tests share a fixture that builds a small tree on disk, with links
 * leading out of it, and opens it through DirWebFiles. The remaining tests cover folders that
 * can't be opened and the built-in page. Because unknown paths answer 200 with the client's page,
 * the body, not the status, tells a fallback from a real hit.
 */
#include "server/web_files.h"

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "server/testing/recorder.h"

namespace orvane::server {
namespace {

namespace fs = std::filesystem;
using testing::MakeRequest;
using testing::ResponseRecorder;
using testing::TempDir;

// The temporary stream closes at the end of its statement, so the content is on disk before the
// next line runs.
void writeFile(const fs::path& p, const std::string& content) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
}

class DirWebFilesTest : public ::testing::Test {
 protected:
  // Lays out the served folder "web" inside the temporary folder, with secret.txt beside it, so
  // that a path escaping by one level would reach a real file.
  void SetUp() override {
    root_ = tmp_.path() / "web";
    writeFile(root_ / "index.html", "<p>client</p>");
    writeFile(root_ / "assets" / "app.js", "console.log(1)");
    writeFile(root_ / "docs" / "index.html", "<p>docs</p>");
    // Each digit equals its offset, so the range tests can read positions straight from the body.
    // The folder has no index.html on purpose.
    writeFile(root_ / "empty" / "note.txt", "0123456789");
    writeFile(tmp_.path() / "secret.txt", "secret");
    // Two ways out through links: one to a file, one to the whole parent folder. Both targets
    // exist, so only the check against the root can reject them.
    fs::create_symlink(tmp_.path() / "secret.txt", root_ / "leak.txt");
    fs::create_symlink(tmp_.path(), root_ / "up");
    auto files = DirWebFiles(root_.string());
    // A fatal failure here keeps the test bodies from running with a null files_.
    ASSERT_TRUE(files) << files.error().message();
    files_ = *files;
  }

  ResponseRecorder serve(Request r) {
    ResponseRecorder w;
    ServeWebFiles(*files_, w, r);
    return w;
  }
  ResponseRecorder get(const char* target) { return serve(MakeRequest("GET", target)); }

  TempDir tmp_;
  fs::path root_;
  std::shared_ptr<const WebFiles> files_;
};

TEST_F(DirWebFilesTest, PathsAndFallback) {
  struct Case {
    const char* target;
    int status;
    const char* body;
    const char* type;
  };
  const Case cases[] = {
      {"/", 200, "<p>client</p>", "text/html; charset=utf-8"},
      {"/assets/app.js", 200, "console.log(1)", "text/javascript; charset=utf-8"},
      {"/docs/", 200, "<p>docs</p>", "text/html; charset=utf-8"},
      {"/library/albums/42", 200, "<p>client</p>", "text/html; charset=utf-8"},
      {"/assets/../assets/./app.js", 200, "console.log(1)", "text/javascript; charset=utf-8"},
      // Never outside the folder: escapes and links out fall back to the client.
      {"/../secret.txt", 200, "<p>client</p>", "text/html; charset=utf-8"},
      {"/%2e%2e/secret.txt", 200, "<p>client</p>", "text/html; charset=utf-8"},
      {"/leak.txt", 200, "<p>client</p>", "text/html; charset=utf-8"},
      {"/up/secret.txt", 200, "<p>client</p>", "text/html; charset=utf-8"},
      // A folder without index.html is not listed.
      {"/empty/", 404, "404 page not found\n", "text/plain; charset=utf-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    // An escape that worked would show "secret" in the body instead of the client's page.
    auto w = get(c.target);
    EXPECT_EQ(w.code(), c.status);
    EXPECT_EQ(w.body(), c.body);
    EXPECT_EQ(w.sent().Get("Content-Type"), c.type);
  }
}

TEST_F(DirWebFilesTest, FolderWithoutSlashIsRedirected) {
  auto w = get("/docs?x=1");
  EXPECT_EQ(w.code(), 301);
  EXPECT_EQ(w.sent().Get("Location"), "/docs/?x=1");
  // The doubled slash is lost when the path is cleaned, before the redirect is built from it.
  w = get("//docs");
  EXPECT_EQ(w.code(), 301);
  EXPECT_EQ(w.sent().Get("Location"), "/docs/");  // never "//docs/", another host
}

TEST_F(DirWebFilesTest, RangesAndConditionalRequests) {
  struct Case {
    const char* range;
    int status;
    const char* body;
    const char* contentRange;
  };
  // Three outcomes against a 10-byte file: 206 with the part, 416 for a range that is malformed or
  // can't be met, and 200 with the whole file for a list of ranges or an unknown unit.
  const Case cases[] = {
      {"bytes=2-4", 206, "234", "bytes 2-4/10"},
      {"bytes=7-", 206, "789", "bytes 7-9/10"},
      {"bytes=-2", 206, "89", "bytes 8-9/10"},
      {"bytes=5-100", 206, "56789", "bytes 5-9/10"},
      {"bytes=0-1,4-5", 200, "0123456789", ""},
      {"bytes=10-", 416, "invalid range: failed to overlap\n", "bytes */10"},
      {"bytes=4-2", 416, "invalid range: failed to overlap\n", "bytes */10"},
      {"bytes=x-2", 416, "invalid range: failed to overlap\n", "bytes */10"},
      {"items=0-1", 200, "0123456789", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.range);
    auto r = MakeRequest("GET", "/empty/note.txt");
    r.headers.Set("Range", c.range);
    auto w = serve(r);
    EXPECT_EQ(w.code(), c.status);
    EXPECT_EQ(w.body(), c.body);
    EXPECT_EQ(w.sent().Get("Content-Range"), c.contentRange);
  }

  auto w = get("/empty/note.txt");
  std::string modified = w.sent().Get("Last-Modified");
  ASSERT_FALSE(modified.empty());
  EXPECT_EQ(w.sent().Get("Content-Length"), "10");
  auto r = MakeRequest("GET", "/empty/note.txt");
  // The file's own date sent back is the boundary case: equal times count as not modified.
  r.headers.Set("If-Modified-Since", modified);
  EXPECT_EQ(serve(r).code(), 304);

  auto head = serve(MakeRequest("HEAD", "/empty/note.txt"));
  EXPECT_EQ(head.code(), 200);
  EXPECT_EQ(head.body(), "");
  EXPECT_EQ(head.sent().Get("Content-Length"), "10");
}

// The two failures come from different checks: "nope" can't be resolved, while "file" resolves but
// is no folder.
TEST(DirWebFiles, MissingFolderFails) {
  TempDir tmp;
  EXPECT_FALSE(DirWebFiles((tmp.path() / "nope").string()));
  std::ofstream(tmp.path() / "file") << "x";
  EXPECT_FALSE(DirWebFiles((tmp.path() / "file").string()));
}

TEST(EmbeddedWebFiles, ServesTheRunningPage) {
  auto files = EmbeddedWebFiles();
  // Three routes to the same page: the root folder's index, the file by name, and the fallback.
  for (const char* target : {"/", "/index.html", "/anything/else"}) {
    SCOPED_TRACE(target);
    ResponseRecorder w;
    ServeWebFiles(*files, w, MakeRequest("GET", target));
    EXPECT_EQ(w.code(), 200);
    EXPECT_NE(w.body().find("server is running"), std::string::npos);
    // The built-in page has no modification time, so no date may be sent.
    EXPECT_FALSE(w.sent().Has("Last-Modified"));
  }
}

}  // namespace
}  // namespace orvane::server
